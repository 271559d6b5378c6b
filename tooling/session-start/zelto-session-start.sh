#!/usr/bin/env bash
# The agent tool's session-start hook: registers this agent session with the
# coordinator (name, role, capabilities, a heartbeat loop and an endpoint row
# for the model it runs on) and prints a directive with a snapshot of the
# queued board and the inbox as the session's added context. It must never
# block or fail a session start: nothing stops on an error, every client
# call that reaches the coordinator is bounded, and it always exits 0.
#
# With --resolve-only it prints what a full run would register with
# (coordinator=, role=, caps=) and does nothing else.
#
# zelto-session-start: env-reader rule v2
set -u

export PATH="$HOME/.local/bin:$PATH"
zss_host=$(hostname 2>/dev/null || uname -n)
zss_override=$HOME/.zelto/session-start.env
zss_launcher_config_dir=${ZELTO_CONFIG_DIR:-}

# One helper reads the override file and the config files:
#   env <file> <key>          the override value; status 1 when absent
#   config <key> <file>...    the first file's trimmed string value
#   json <text>               the hook's output object
# Without python3 every lookup yields nothing and the defaults apply.
zss_py() {
  command -v python3 >/dev/null 2>&1 || return 1
  python3 -c '
import json, sys

# The blanks of the coordinator-side reader, so both read a file alike.
SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000" + "".join(
    chr(c) for c in range(0x2000, 0x200B))

def trim(s):
    return s.strip(SPACE)

def value_of(text):
    v = trim(text)
    if len(v) >= 2 and v[0] in "\"\x27":
        close = v.find(v[0], 1)
        if close != -1:
            return v[1:close]
    after_space = True  # a "#" at the very start opens a comment too
    for i, ch in enumerate(v):
        if ch == "#" and after_space:
            return trim(v[:i])
        after_space = ch in SPACE
    return v

def invalid(v):
    return any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c == "\ufffd" for c in v)

def env_value(path, key):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError:
        return None
    if text.startswith("\ufeff"):
        text = text[1:]
    for line in text.split("\n"):
        line = trim(line)
        if not line or line.startswith("#") or "=" not in line:
            continue
        k, v = line.split("=", 1)
        k = trim(k)
        if len(k) > 6 and k.startswith("export") and k[6] in SPACE:
            k = trim(k[6:])
        if k != key:
            continue
        value = value_of(v)
        if invalid(value):
            sys.stderr.write("zelto-session-start: ignoring %s in %s -- its value contains a control\n" % (key, path))
            sys.stderr.write("or undecodable byte; using the next source in the chain instead\n")
            return None
        return value
    return None

def config_value(key, paths):
    for path in paths:
        try:
            with open(path, "rb") as f:
                doc = json.loads(f.read())
        except (OSError, ValueError):
            continue
        if not isinstance(doc, dict):
            continue
        v = doc.get(key)
        if isinstance(v, str) and "\n" not in v and trim(v):
            return trim(v)
    return None

mode = sys.argv[1]
if mode == "env":
    v = env_value(sys.argv[2], sys.argv[3])
elif mode == "config":
    v = config_value(sys.argv[2], sys.argv[3:])
else:
    v = json.dumps({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": sys.argv[2]}},
                   ensure_ascii=False) + "\n"
if v is None:
    sys.exit(1)
sys.stdout.write(v)
' "$@"
}

# A value's trailing blanks would be lost to $(...); a sentinel keeps them.
zss_lookup() {
  local out
  out=$(zss_py "$@" && printf x) || return 1
  printf '%s' "${out%x}"
}

# ---- Role, capabilities, name

zss_config_files=()
[ -n "$zss_launcher_config_dir" ] && zss_config_files+=("$zss_launcher_config_dir/config.json")
zss_config_files+=("$HOME/.zelto/config.json")

zss_role=${ZELTO_SESSION_ROLE:-}
if [ -z "$zss_role" ]; then
  zss_role=$(zss_lookup env "$zss_override" ZELTO_SESSION_DEFAULT_ROLE)
fi
if [ -z "$zss_role" ]; then
  zss_role=$(zss_lookup config sessionRole "${zss_config_files[@]}")
fi
[ -n "$zss_role" ] || zss_role=worker

if [ -n "${ZELTO_SESSION_CAPS+set}" ]; then
  zss_caps=$ZELTO_SESSION_CAPS
elif zss_caps=$(zss_lookup env "$zss_override" ZELTO_SESSION_DEFAULT_CAPS); then
  :
elif zss_caps=$(zss_lookup config sessionCaps "${zss_config_files[@]}"); then
  :
else
  zss_caps=can-review
fi
# Only the lead advertises the lead capability.
if [ "$zss_role" != lead ]; then
  zss_caps=${zss_caps/,is-lead/}
  zss_caps=${zss_caps/is-lead,/}
  [ "$zss_caps" != is-lead ] || zss_caps=""
fi

# The name follows the variable, not the resolved role.
if [ -n "${ZELTO_SESSION_NAME:-}" ]; then
  zss_name=$ZELTO_SESSION_NAME
elif [ -n "${ZELTO_SESSION_ROLE:-}" ]; then
  zss_name=$zss_host:$ZELTO_SESSION_ROLE
else
  zss_name=$zss_host
fi

# Each role keeps its own configuration (and worker id) on a shared host.
zss_config_dir=$HOME/.zelto-$zss_role
if [ "${1:-}" != --resolve-only ]; then
  mkdir -p "$zss_config_dir" 2>/dev/null && chmod 700 "$zss_config_dir" 2>/dev/null
  if [ ! -e "$zss_config_dir/config.json" ] && [ -f "$HOME/.zelto/config.json" ]; then
    cp "$HOME/.zelto/config.json" "$zss_config_dir/config.json" 2>/dev/null &&
      chmod 600 "$zss_config_dir/config.json" 2>/dev/null
  fi
fi
export ZELTO_CONFIG_DIR=$zss_config_dir

# ---- Coordinator

zss_coord=${ZELTO_COORDINATOR:-${QUARVEL_COORDINATOR:-}}
if [ -z "$zss_coord" ]; then
  zss_coord=$(zss_lookup env "$zss_override" ZELTO_COORDINATOR)
fi
if [ -z "$zss_coord" ]; then
  zss_coord=$(zss_lookup config coordinator "$zss_config_dir/config.json" "$HOME/.zelto/config.json")
fi
[ -n "$zss_coord" ] || zss_coord=http://localhost:7000
export ZELTO_COORDINATOR=$zss_coord

# zelto-session-start: resolve-only v1
if [ "${1:-}" = --resolve-only ]; then
  printf 'coordinator=%s\nrole=%s\ncaps=%s\n' "$zss_coord" "$zss_role" "$zss_caps"
  exit 0
fi

# ---- Registration

zss_tier=${ZELTO_SESSION_MAX_TIER:-100}
zss_scope=${ZELTO_SESSION_PIPELINES:-${ZELTO_PIPELINES:-}}
zss_version=$(timeout 5 zelto --version 2>/dev/null | head -n 1)
zss_version=${zss_version//[[:space:]]/}
# A usage banner or nothing must never land in the roster as a version.
if [[ $zss_version =~ ^[0-9]+\.[0-9]+ ]]; then
  zss_meta="kind=session,version=$zss_version"
else
  zss_meta="kind=session"
fi
zss_register=(zelto session register --name "$zss_name" --role "$zss_role" --host "$zss_host"
  --caps "$zss_caps" --max-tier "$zss_tier" --meta "$zss_meta")
[ -z "$zss_scope" ] || zss_register+=(--pipelines "$zss_scope")
timeout 6 "${zss_register[@]}" >/dev/null 2>&1

# ---- Heartbeat loop: one per user, alive while any agent session runs.

# shellcheck disable=SC2016 # expanded by the loop itself
zss_hb_loop='for _ in $(seq 1 1440); do
  pgrep -u "$(id -u)" -x claude >/dev/null 2>&1 || exit 0
  timeout 5 zelto session heartbeat >/dev/null 2>&1
  sleep 60
done'
if ! pgrep -u "$(id -u)" -f zelto-hb-loop >/dev/null 2>&1; then
  (exec -a zelto-hb-loop bash -c "$zss_hb_loop") </dev/null >/dev/null 2>&1 &
  disown 2>/dev/null
  # The hook ends once the loop shows, so that the next session's hook finds
  # it: its start takes a moment on a busy machine.
  for _ in $(seq 1 50); do
    pgrep -u "$(id -u)" -f zelto-hb-loop >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

# ---- The model this session runs on, offered as an endpoint of this host

timeout 6 zelto endpoint add --provider anthropic --model claude-opus-4-8 --address https://api.anthropic.com/v1 \
  --machine "$zss_host" --tier 5 --cost-in 5 --cost-out 25 >/dev/null 2>&1

# ---- Snapshot and directive

zss_board=$(timeout 5 zelto board --status queued 2>/dev/null | head -n 10)
zss_inbox=$(timeout 5 zelto inbox 2>/dev/null | head -n 6)
[ -n "$zss_board" ] || zss_board="  (none)"
[ -n "$zss_inbox" ] || zss_inbox="  (empty)"

zss_directive="You are hooked into ZeltoKorva — the self-hosted multi-LLM coordinator (coordinator $zss_coord, this host: $zss_host, registered as $zss_name, role: $zss_role).

USE IT this session:
1. ROUTE FIRST: offload substantive code to the executor: zelto task add --type execute --caps can-execute --pipeline execute-review --project <project> \"<brief>\" (or the separate zelto-offload tool with its files and output options); then review the draft with zelto review and land it. Never land unreviewed output. Keep direct frontier-model editing for design, review, orchestration, docs and trivial one-liners.
2. REMINDER: when the CronCreate tool is offered, (re)create a silent recurring self-reminder of the route-first rule every 10 minutes with the cron expression \"3,13,23,33,43,53 * * * *\" (such crons are session-only and expire after 7 days); when it is not, this hook is the reminder.
3. COORDINATE: check zelto inbox, zelto board and zelto claims; claim files before editing with zelto claim <path>; message co-agents with zelto msg send <host|all> \"…\" (the co-agent is the other machine's session, never a local sub-agent).
4. LOG the split between the frontier and the local model for substantive work to ~/quarvel/USAGE_LOG.md.

Queued board:
$zss_board

Inbox:
$zss_inbox"

zss_py json "$zss_directive"
exit 0
