#!/usr/bin/env bash
# role-wake: once per tick, decides whether this seat's agent session must be
# woken, and why: a queued task its role can claim, unseen mail, or a duty
# that is due. The wake itself is wake_role (wake-role.sh beside this file).
# It also heartbeats the seat only while its tmux session is alive, restarts
# a dead session of a restart-eligible role, and keeps its memory between
# ticks in small files ~/.role-wake.*. It never claims a task.
#
# Exit status: 0 a wake was delivered; 3 nothing to wake for, the pane was
# busy, or the clear gate held the seat; 1 an error.
# shellcheck source-path=SCRIPTDIR
set -uo pipefail

# Column offsets below are character offsets, whatever the caller's locale.
export LC_ALL=C.UTF-8

log() { printf '[role-wake] %s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*"; }
die() {
  log "ERROR: $*"
  exit 1
}

trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  s=${s%"${s##*[![:space:]]}"}
  printf '%s' "$s"
}

is_decimal() { [[ $1 =~ ^[0-9]+$ ]]; }
is_task_id() { grep -Eqx '[0-9a-f]{16}' <<<"$1"; }

# The decimal number a state file holds, read in base 10; empty when it holds
# none.
read_num() {
  local v=""
  [ -r "$1" ] && IFS= read -r v <"$1"
  v=$(trim "$v")
  if is_decimal "$v" && [ "${#v}" -le 18 ]; then
    printf '%s' "$((10#$v))"
  fi
}

# ---- 1. Configuration

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ENV_FILE=${ROLE_WAKE_ENV:-$HOME/.role-wake.env}
if [ -f "$ENV_FILE" ]; then
  set -a
  # shellcheck source=/dev/null
  . "$ENV_FILE"
  set +a
fi
# Per-call flags of the delivery: never set by the env file or the caller.
unset WAKE_PROBE_ONLY WAKE_REFUSE_FROZEN
export PATH="$HOME/.local/bin:$HOME/.cargo/bin:/usr/local/go/bin:$PATH"

: "${ROLE_NAME:?ROLE_NAME must be set in $ENV_FILE or environment}"
TMUX_SESSION=${TMUX_SESSION:-claude}
BUSY_PATTERN=${BUSY_PATTERN-'[^[:space:]][[:space:]]+[A-Za-z]+…[[:space:]]*\(|◯ .*[0-9]+m [0-9]+s'}
ZELTO_BIN=${ZELTO_BIN:-zelto}
TASK_PICK_STAMP=${TASK_PICK_STAMP:-$HOME/.role-wake.$ROLE_NAME.task-picks}
DUTY_EVERY=${DUTY_EVERY:-}
DUTY_TIME=${DUTY_TIME:-}
ROLE_WAKE_RESTART_ROLES=${ROLE_WAKE_RESTART_ROLES-manager}
ROLE_WAKE_START_CMD=${ROLE_WAKE_START_CMD:-claude --continue}
# Role addresses `msg send` resolves: where a seat hung mid-turn is reported.
ROLE_WAKE_MANAGER_ADDR=${ROLE_WAKE_MANAGER_ADDR:-manager}
ROLE_WAKE_LEAD_ADDR=${ROLE_WAKE_LEAD_ADDR:-lead}
MAIL_WAKE=${MAIL_WAKE:-1}
MAIL_SEEN_STAMP=${MAIL_SEEN_STAMP:-$HOME/.role-wake.$ROLE_NAME.seen}
MAIL_FIRST_SEEN_STAMP=${MAIL_FIRST_SEEN_STAMP:-$HOME/.role-wake.$ROLE_NAME.first-seen}
CLEAR_BETWEEN_TASKS=${CLEAR_BETWEEN_TASKS:-0}
LESSON_MARKER=${LESSON_MARKER:-$HOME/.role-wake.$ROLE_NAME.lesson-done}
TASK_OWED_STAMP=${TASK_OWED_STAMP:-$HOME/.role-wake.$ROLE_NAME.task-owed}
TASK_RESCUED_STAMP=${TASK_RESCUED_STAMP:-$TASK_OWED_STAMP.rescued}

# A numeric tunable that does not read falls back to its default.
num_knob() {
  local name=$1 default=$2 value
  value=${!name-}
  if [ -z "$value" ]; then
    printf -v "$name" '%s' "$default"
  elif is_decimal "$value" && [ "${#value}" -le 5 ]; then
    printf -v "$name" '%s' "$((10#$value))"
  else
    log "WARNING: $name=$value is not a short non-negative integer — using the default of $default"
    printf -v "$name" '%s' "$default"
  fi
}
num_knob DUTY_BACKOFF_CAP 4
num_knob BUSY_STUCK_MINUTES 45
num_knob BUSY_EPISODE_GAP_MINUTES 15
num_knob BUSY_LINES 12

FAILS_FILE=$HOME/.role-wake.fails
DUTY_RUN_FILE=$HOME/.role-wake.duty-run
DUTY_DAY_FILE=$HOME/.role-wake.duty-day
BUSY_FILE=$HOME/.role-wake.busy-since
RESTARTS_FILE=$HOME/.role-wake.restarts
RESTART_LOG=$HOME/.role-wake.restart-log

# ---- 2. The busy pattern must compile: a bad one must never read as idle.

grep -Eiq -- "$BUSY_PATTERN" </dev/null
rc=$?
if [ "$rc" -gt 1 ]; then
  die "BUSY_PATTERN is not a valid extended regex (grep rc=$rc): '$BUSY_PATTERN' — refusing to run rather than risk waking a working agent"
fi

NOW=$(date +%s)

# ---- 3. Liveness, readiness and the heartbeat

session_alive() {
  local dead
  tmux has-session -t "=$TMUX_SESSION" 2>/dev/null || return 1
  dead=$(tmux list-panes -s -t "=$TMUX_SESSION" -F '#{pane_dead}' 2>/dev/null) || return 1
  ! grep -qx 1 <<<"$dead"
}

session_ready() {
  local text
  tmux has-session -t "=$TMUX_SESSION" 2>/dev/null || return 1
  text=$(tmux capture-pane -p -t "=$TMUX_SESSION:" 2>/dev/null) || return 1
  [ -n "$(trim "$text")" ] || return 1
  case $text in
    *"trust this folder"* | *"Resume from summary"* | *"Resuming the full session"* | *"Enter to confirm"*) return 1 ;;
  esac
  return 0
}

restart_eligible() {
  local roles=${ROLE_WAKE_RESTART_ROLES//[[:blank:]]/,}
  [[ ",$roles," == *",$ROLE_NAME,"* ]]
}

heartbeat() { "$ZELTO_BIN" session heartbeat >/dev/null 2>&1; }

# The active pane, "<session>:0.0" when none is marked.
active_pane() {
  local panes line target="$TMUX_SESSION:0.0"
  panes=$(tmux list-panes -s -t "=$TMUX_SESSION" -F '#{session_name}:#{window_index}.#{pane_index} #{?pane_active,active,}' 2>/dev/null)
  while IFS= read -r line; do
    if [[ $line == *" active" ]]; then
      target=${line%% *}
      break
    fi
  done <<<"$panes"
  printf '%s' "$target"
}

# The bottom rows of a pane, trailing blank rows dropped.
pane_tail() {
  local text
  text=$(tmux capture-pane -p -t "$1" 2>/dev/null) || return 1
  printf '%s\n' "$text" | tail -n "$BUSY_LINES"
}

deliver_notice() {
  local target=$1 notice=$2 attempt=$3 try
  for try in 1 2 3; do
    sleep 2
    tmux send-keys -t "$target" -l -- "$notice" 2>/dev/null
    sleep 1
    tmux send-keys -t "$target" Enter 2>/dev/null
    sleep 2
    if pane_tail "$target" | grep -qF "[role-wake NOTICE]"; then
      log "restart notice DELIVERED to $target for role $ROLE_NAME (attempt $attempt/$DUTY_BACKOFF_CAP)"
      return 0
    fi
  done
  log "WARNING: could not confirm delivery of the restart notice to $target for role $ROLE_NAME after $try tries — the session is running but may be unaware it died; $RESTART_LOG is the durable record"
  return 1
}

# ---- 4. Restart of a dead session (restart-eligible roles only)

restart_session() {
  local count attempt i waited=0 dead_for since notice target
  count=$(read_num "$RESTARTS_FILE")
  count=${count:-0}
  if [ "$count" -ge "$DUTY_BACKOFF_CAP" ]; then
    log "ERROR: restart cap reached ($count >= $DUTY_BACKOFF_CAP) for role $ROLE_NAME — NOT restarting, going stale on purpose to prevent crash-loop token burn."
    return
  fi
  attempt=$((count + 1))
  log "session '$TMUX_SESSION' for role $ROLE_NAME is dead — killing husk and restarting (attempt $attempt/$DUTY_BACKOFF_CAP)"
  # A session whose pane exited still answers has-session, and a new
  # session of the same name would fail.
  tmux kill-session -t "=$TMUX_SESSION" 2>/dev/null
  tmux new-session -d -s "$TMUX_SESSION" "$ROLE_WAKE_START_CMD" 2>/dev/null
  local up=0
  for i in 1 2 3 4 5; do
    sleep 1
    waited=$i
    if session_alive; then
      up=1
      break
    fi
  done
  if [ "$up" -ne 1 ]; then
    log "ERROR: restart of '$TMUX_SESSION' for role $ROLE_NAME FAILED — session not alive after ${waited}s; recording attempt $attempt and giving up."
    echo "$attempt" >"$RESTARTS_FILE"
    return
  fi
  if session_ready; then
    echo 0 >"$RESTARTS_FILE"
    heartbeat || log "WARNING: post-restart heartbeat failed"
  else
    log "ERROR: '$TMUX_SESSION' for role $ROLE_NAME started but is NOT READY — NOT heartbeating, counter NOT reset. Attempt $attempt."
    echo "$attempt" >"$RESTARTS_FILE"
  fi
  since=$(read_num "$DUTY_RUN_FILE")
  if [ -n "$since" ]; then dead_for="$((NOW - since))s"; else dead_for=unknown; fi
  notice="[role-wake NOTICE] Session DIED and was AUTO-RESTARTED by role-wake. Was dead for $dead_for. This is restart attempt $attempt out of $DUTY_BACKOFF_CAP before role-wake stops trying to prevent crash-loop burn."
  printf '[%s] RESTART role=%s session=%s attempt=%s/%s dead_for=%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    "$ROLE_NAME" "$TMUX_SESSION" "$attempt" "$DUTY_BACKOFF_CAP" "$dead_for" >>"$RESTART_LOG" 2>/dev/null
  target=$(active_pane)
  deliver_notice "$target" "$notice" "$attempt"
  log "role $ROLE_NAME session '$TMUX_SESSION' successfully restarted (attempt $attempt/$DUTY_BACKOFF_CAP)."
}

if session_alive; then
  if restart_eligible && ! session_ready; then
    log "ERROR: session '$TMUX_SESSION' for role $ROLE_NAME EXISTS but is NOT READY (blocked on a prompt) — NOT heartbeating and NOT resetting the restart counter, so last-seen goes stale on purpose."
  else
    heartbeat || log "WARNING: session heartbeat failed"
    if [ -n "$(read_num "$RESTARTS_FILE")" ]; then echo 0 >"$RESTARTS_FILE"; fi
  fi
elif restart_eligible; then
  restart_session
else
  log "ERROR: no live tmux session '$TMUX_SESSION' for role $ROLE_NAME — NOT heartbeating, so last-seen will go stale on purpose. The session needs starting; this timer will not create one."
fi

# ---- 5. Roster: the role's capabilities and the seat's own session name

roster=$("$ZELTO_BIN" sessions 2>/dev/null) || die "cannot list sessions via '$ZELTO_BIN sessions'"
header=${roster%%$'\n'*}
offset_of() {
  local before=${header%%"$1"*}
  if [ "$before" = "$header" ]; then echo -1; else echo "${#before}"; fi
}
name_off=$(offset_of NAME)
role_off=$(offset_of ROLE)
host_off=$(offset_of HOST)
caps_off=$(offset_of CAPS)
role_end=$host_off
[ "$host_off" -gt "$role_off" ] || role_end=$caps_off

found=0
CAPS=""
SELF_NAME=""
# Without ROLE and CAPS columns no row can match.
if [ "$role_off" -lt 0 ] || [ "$caps_off" -lt 0 ]; then found=2; fi
ROLE_ROWS=0
while IFS= read -r row; do
  [ "$found" -ne 2 ] || continue # read on to the end
  cell=$(trim "${row:role_off:role_end-role_off}")
  [ "$cell" = "$ROLE_NAME" ] || continue
  ROLE_ROWS=$((ROLE_ROWS + 1))
  if [ "$found" -eq 0 ]; then
    found=1
    CAPS=${row:caps_off}
    CAPS=${CAPS%"${CAPS##*[![:space:]]}"}
    if [ "$name_off" -ge 0 ] && [ "$name_off" -lt "$role_off" ]; then
      SELF_NAME=$(trim "${row:name_off:role_off-name_off}")
    fi
  fi
done < <(tail -n +2 <<<"$roster")
if [ "$found" -ne 1 ]; then
  die "no worker in the roster has role \"$ROLE_NAME\"; refusing to wake (a lookup miss must never masquerade as empty caps / an idle fleet)"
fi
export ROLE_WAKE_SELF_NAME=$SELF_NAME
log "role=$ROLE_NAME capabilities=[$CAPS]"

# ---- 6. Queued tasks, in board order

board=$("$ZELTO_BIN" board --status queued --all 2>/dev/null) || die "cannot read the board via '$ZELTO_BIN board'"
candidates=()
while read -r first _; do
  if [ -n "${first:-}" ] && is_task_id "$first"; then candidates+=("$first"); fi
done <<<"$board"

# ---- 7. Repeat-wake knobs

repick_knob() {
  local name=$1 default=$2 what=$3 value
  value=${!name-$default}
  if [[ $value =~ ^[0-9]{1,5}$ ]]; then
    printf -v "$name" '%s' "$((10#$value))"
  else
    log "WARNING: $name=$value is not a short non-negative integer, so $what cannot be read from it — using the default of $default for this tick. Task wakes still fire."
    printf -v "$name" '%s' "$default"
  fi
}
repick_knob TASK_REPICK_MAX 3 "the repeat-wake threshold"
TASK_REPICK_TTL_MIN=${TASK_REPICK_TTL_MIN-60}
if [[ ! $TASK_REPICK_TTL_MIN =~ ^[0-9]{1,5}$ ]]; then
  log "WARNING: TASK_REPICK_TTL_MIN=$TASK_REPICK_TTL_MIN is not a short non-negative integer, so how long a repeat-wake record survives cannot be read from it — using the default of 60 minutes for this tick. Task wakes still fire."
  TASK_REPICK_TTL_MIN=60
fi
TASK_REPICK_TTL_MIN=$((10#$TASK_REPICK_TTL_MIN))

# ---- 8. Repeat-wake pruning

is_candidate() {
  local c
  for c in "${candidates[@]}"; do [ "$c" = "$1" ] && return 0; done
  return 1
}

new_temp_beside() { mktemp "$1.XXXXXX" 2>/dev/null || mktemp 2>/dev/null; }

records=""
if [ "$TASK_REPICK_MAX" -ne 0 ]; then
  raw=""
  [ -r "$TASK_PICK_STAMP" ] && raw=$(cat "$TASK_PICK_STAMP" 2>/dev/null)
  oldest=$((NOW - TASK_REPICK_TTL_MIN * 60))
  while read -r id count when _; do
    [ -n "${id:-}" ] || continue
    if ! is_task_id "$id" || ! is_candidate "$id"; then continue; fi
    if ! is_decimal "${count:-}" || ! is_decimal "${when:-}"; then continue; fi
    [ "${#when}" -le 18 ] || continue
    if [ "$((10#$when))" -ge "$oldest" ] && [ "$((10#$when))" -le "$((NOW + 300))" ]; then
      records+="$id $count $when"$'\n'
    fi
  done <<<"$raw"
  if [ -e "$TASK_PICK_STAMP" ]; then
    if tmp=$(new_temp_beside "$TASK_PICK_STAMP"); then
      if printf '%s' "$records" >"$tmp" && mv -f "$tmp" "$TASK_PICK_STAMP"; then
        :
      else
        rm -f "$tmp"
        log "WARNING: cannot rewrite $TASK_PICK_STAMP, so repeat-wake records are not pruned this tick; the pick is unaffected"
      fi
    else
      log "WARNING: cannot create a temporary file beside $TASK_PICK_STAMP; repeat-wake records are not pruned this tick"
    fi
  fi
fi

record_count() {
  local id count _rest
  while read -r id count _rest; do
    if [ "${id:-}" = "$1" ]; then
      if [[ ${count:-} =~ ^[0-9]{1,5}$ ]]; then echo "$((10#$count))"; else echo 0; fi
      return
    fi
  done <<<"$records"
  echo 0
}

# ---- 9. Pick the first claimable task

has_caps() {
  local have=",${CAPS// /}," need cap
  IFS=, read -ra need <<<"$1"
  for cap in "${need[@]}"; do
    [ -n "$cap" ] || continue
    [[ $have == *",$cap,"* ]] || return 1
  done
  return 0
}

REASON=""
PICKED=""
for id in "${candidates[@]}"; do
  if [ "$TASK_REPICK_MAX" -ne 0 ]; then
    count=$(record_count "$id")
    if [ "$count" -ge "$TASK_REPICK_MAX" ]; then
      log "skipping $id: woken $count times in the last ${TASK_REPICK_TTL_MIN}m and still queued (probably refused to this seat; the coordinator's reason is in 'zelto task show $id' and the claim error)"
      continue
    fi
  fi
  show=$("$ZELTO_BIN" task show "$id" 2>/dev/null) || show=""
  # Only the header decides: a brief's text may hold any line at all.
  required="" pipeline="" seen_req=0 seen_pipe=0
  while IFS= read -r line; do
    [ -n "$(trim "$line")" ] || break
    if [ "$seen_req" -eq 0 ] && [[ $line == "required caps:"* ]]; then
      seen_req=1
      [[ $line == *": "* ]] && required=${line#*: }
      required=${required// /}
    elif [ "$seen_pipe" -eq 0 ] && [[ $line == "pipeline id:"* ]]; then
      seen_pipe=1
      [[ $line == *": "* ]] && pipeline=$(trim "${line#*: }")
    fi
  done <<<"$show"
  # A pipeline parent is never dispatched to a seat.
  [ -z "$pipeline" ] || continue
  if [ -z "$required" ]; then
    # A role without capabilities (read-only) takes no work at all.
    [ -n "${CAPS// /}" ] || continue
  else
    has_caps "$required" || continue
  fi
  PICKED=$id
  REASON="queued task $id — claim and start"
  break
done
TASK_REASON=$REASON

# ---- 10. Mail

# Ids are read byte-wise: a record is "<16-hex id><blank><sender>" and
# nothing else. Sets REASON when unseen mail takes this tick, and stages the
# next seen stamp in MAIL_STAGED for step 15.
MAIL_STAGED=""
role_wake_mail() {
  local LC_ALL=C out errf rc first_err records junk ids fresh selfs="" order n m
  local stale cap age oldest announced first others k reason tmp id t line rebuilt old=""
  local record_re='^[0-9a-f]{16}[[:space:]][^[:space:]]*$'
  errf=$(mktemp 2>/dev/null) || errf=/dev/null
  out=$("$ZELTO_BIN" inbox --ids 2>"$errf")
  rc=$?
  first_err=""
  [ "$errf" = /dev/null ] || { IFS= read -r first_err <"$errf"; rm -f "$errf"; }
  if [ "$rc" -ne 0 ]; then
    log "inbox read FAILING (rc=$rc): $first_err — new mail is NOT being detected; this is a failed read, not an empty inbox"
    return
  fi
  records=$(grep -E -- "$record_re" <<<"$out")
  junk=$(grep -Ev -- "$record_re" <<<"$out" | grep -v '^[[:space:]]*$')
  if [ -n "$junk" ]; then
    n=$(grep -c '' <<<"$junk")
    log "inbox --ids returned $n line(s) that are not id records, first: ${junk%%$'\n'*} — MAIL WAKE SUPPRESSED this tick, and the seen stamp is left untouched. An older client ignores --ids and prints its rendered table, which is never parsed for ids."
    return
  fi
  [ -n "$records" ] || return
  ids=$(awk '!seen[$1]++ { print $1 }' <<<"$records")
  if [ -f "$MAIL_SEEN_STAMP" ]; then
    fresh=$(grep -vxF -f "$MAIL_SEEN_STAMP" <<<"$ids")
  else
    fresh=$ids
  fi
  [ -n "$fresh" ] || return
  # Mail the seat sent itself (a broadcast to "all") never wakes it; it is
  # stamped with the next delivered mail wake.
  if [ -n "$SELF_NAME" ]; then
    selfs=$(while IFS= read -r line; do
      [ "${line:17}" != "$SELF_NAME" ] || printf '%s\n' "${line:0:16}"
    done <<<"$records")
    [ -z "$selfs" ] || fresh=$(grep -vxF -e "$selfs" <<<"$fresh")
  fi
  [ -n "$fresh" ] || return
  order=$(tac <<<"$fresh") # oldest sent first

  stale=${MAIL_STALE_MIN-30}
  if [[ ! $stale =~ ^[0-9]+$ ]]; then
    log "WARNING: MAIL_STALE_MIN=$stale is not a non-negative integer, so how stale unread mail must be before it outranks a queued task cannot be read from it — using the default of 30 minutes for this tick. Mail and task wakes both still fire."
    stale=30
  fi
  stale=${stale#"${stale%%[!0]*}"}
  [ "${#stale}" -le 12 ] || stale=999999999999
  stale=$((10#${stale:-0}))

  # First-seen times: no field the client prints says how long a message
  # has waited, so the seat remembers when it first saw each id.
  [ -r "$MAIL_FIRST_SEEN_STAMP" ] && old=$(cat "$MAIL_FIRST_SEEN_STAMP" 2>/dev/null)
  rebuilt=$(awk -v now="$NOW" 'NR == FNR { if (!($1 in t)) t[$1] = $2; next }
    { v = t[$0]; if (v !~ /^[0-9]+$/ || length(v) > 18) v = now; print $0 " " v }' \
    <(printf '%s\n' "$old") <(printf '%s\n' "$order"))
  oldest=$NOW
  while read -r id t; do
    t=$((10#$t))
    [ "$t" -ge "$oldest" ] || oldest=$t
  done <<<"$rebuilt"
  if tmp=$(new_temp_beside "$MAIL_FIRST_SEEN_STAMP"); then
    { printf '%s\n' "$rebuilt" >"$tmp" && mv -f "$tmp" "$MAIL_FIRST_SEEN_STAMP"; } || rm -f "$tmp"
  fi
  age=$(((NOW - oldest) / 60))
  [ "$age" -ge 0 ] || age=0
  local promoted=0
  if [ "$stale" -eq 0 ] || [ "$age" -ge "$stale" ]; then promoted=1; fi
  [ -z "$TASK_REASON" ] || [ "$promoted" -eq 1 ] || return

  # The cap is read only now: a bad one never stops a task wake.
  cap=${MAIL_WAKE_NAME_MAX-20}
  if [[ ! $cap =~ ^[0-9]+$ ]]; then
    log "WARNING: MAIL_WAKE_NAME_MAX=\"$cap\" is not a non-negative integer. A non-numeric cap makes awk compare NR <= n as strings, which names EVERY unseen id instead of this many, so the announce cap would not be enforced at all — using the default of 20 for this tick."
    cap=20
  elif [ "${#cap}" -le 9 ] && [ "$((10#$cap))" -lt 1 ]; then
    log "WARNING: MAIL_WAKE_NAME_MAX=$cap names no ids at all, so every tick would wake this seat with an empty id list and stamp nothing, forever — using the default of 20 for this tick."
    cap=20
  fi
  [ "${#cap}" -le 9 ] || cap=999999999
  cap=$((10#$cap))
  n=$(grep -c '' <<<"$order")
  announced=$(awk -v n="$cap" 'NR <= n + 0' <<<"$order")
  k=$(grep -c '' <<<"$announced")
  first=${announced%%$'\n'*}
  reason="new mail ($first)"
  if [ "$k" -gt 1 ]; then
    others=$(tail -n +2 <<<"$announced")
    reason+=" + $((k - 1)) more: ${others//$'\n'/ }"
  fi
  m=$((n - k))
  [ "$m" -le 0 ] || reason+=" (+$m more unseen, not named this tick — run \`zelto inbox --ids\`)"
  if [ -n "$TASK_REASON" ]; then reason+=" — unread ${age}m, ahead of queued work"; fi
  REASON=$reason

  # The next seen stamp; it replaces the stamp only after a delivered wake.
  if tmp=$(new_temp_beside "$MAIL_SEEN_STAMP"); then
    if { cat "$MAIL_SEEN_STAMP" 2>/dev/null; printf '%s\n' "$announced"; [ -z "$selfs" ] || printf '%s\n' "$selfs"; } |
      grep -v '^$' | sort -u >"$tmp"; then
      MAIL_STAGED=$tmp
    else
      rm -f "$tmp"
    fi
  fi
}
if [ "$MAIL_WAKE" != 0 ]; then
  role_wake_mail
fi

# ---- 11. Duty sweep

FAILS=$(read_num "$FAILS_FILE")
FAILS=${FAILS:-0}
if [ -z "$REASON" ] && [ -n "$DUTY_EVERY" ]; then
  base=""
  if [[ $DUTY_EVERY =~ ^([0-9]{1,6})h$ ]]; then
    base=$((10#${BASH_REMATCH[1]} * 3600))
  elif [[ $DUTY_EVERY =~ ^([0-9]{1,6})m?$ ]]; then
    base=$((10#${BASH_REMATCH[1]} * 60))
  else
    log "WARNING: DUTY_EVERY=$DUTY_EVERY is not a number of minutes (m) or hours (h) — no scheduled sweep this tick"
  fi
  if [ -n "$base" ]; then
    shift_by=$FAILS
    [ "$shift_by" -le "$DUTY_BACKOFF_CAP" ] || shift_by=$DUTY_BACKOFF_CAP
    [ "$shift_by" -le 30 ] || shift_by=30
    effective=$((base << shift_by))
    last=$(read_num "$DUTY_RUN_FILE")
    if [ "$FAILS" -gt 0 ]; then
      log "WARNING: $FAILS consecutive failed wakes — interval backed off from ${base}s to ${effective}s"
    fi
    if [ "$((NOW - ${last:-0}))" -ge "$effective" ]; then
      REASON="scheduled sweep (every $DUTY_EVERY)"
    fi
  fi
fi

# ---- 12. Daily duty

if [ -z "$REASON" ] && [ -n "$DUTY_TIME" ]; then
  if [[ $DUTY_TIME =~ ^[0-9]{1,2}:[0-9]{2}$ ]]; then
    hhmm=$(date -d "@$NOW" +%H%M)
    today=$(date -d "@$NOW" +%F)
    done_day=""
    [ -r "$DUTY_DAY_FILE" ] && IFS= read -r done_day <"$DUTY_DAY_FILE"
    if [ "$((10#$hhmm))" -ge "$((10#${DUTY_TIME//:/}))" ] && [ "$done_day" != "$today" ]; then
      REASON="daily duty ($DUTY_TIME)"
    fi
  else
    log "WARNING: DUTY_TIME=$DUTY_TIME is not a time written HH:MM — no daily duty this tick"
  fi
fi

# ---- 13. Nothing to do

if [ -z "$REASON" ]; then
  log "nothing to do (no claimable task for role $ROLE_NAME (caps=[$CAPS]), no duty due)"
  exit 3
fi

discard_staged() { [ -z "$MAIL_STAGED" ] || rm -f "$MAIL_STAGED"; }

# ---- The clear-between-tasks gate (CLEAR_BETWEEN_TASKS=1)

# Before a task wake it types "/clear", but only once the task last woken
# for is done or failed and its lesson is in the marker: clearing destroys
# the context a lesson is written from, so whatever cannot be read either
# holds (types nothing) or gives the clear up (wakes as without the gate).
GATE_RESCUE=0        # the wake goes out as a frozen-pane rescue while held
GATE_FROZEN_AFTER="" # the owed task whose clear was refused on a frozen pane

gate_knob() {
  local name=$1 default=$2 value
  value=${!name-}
  if [[ $value =~ ^[0-9]{1,9}$ ]]; then printf '%s' "$((10#$value))"; else printf '%s' "$default"; fi
}

# The distinct 16-hex first fields of a file, in order.
gate_ids_of() {
  [ -r "$1" ] || return 0
  awk '{ print $1 }' "$1" 2>/dev/null | grep -Ex '[0-9a-f]{16}' | awk '!seen[$0]++'
}

# The marker's ids: a first field of lower-case hex whose length is a
# multiple of 16 yields each 16-character slice (appends that lost their
# newline run together).
gate_marker_ids() {
  [ -r "$LESSON_MARKER" ] || return 0
  awk '{ print $1 }' "$LESSON_MARKER" 2>/dev/null | grep -Ex '([0-9a-f]{16})+' | fold -w 16
}

gate_release() {
  : >"$TASK_OWED_STAMP" 2>/dev/null
  gate_remove_rescued
}

gate_remove_rescued() {
  if [ -e "$TASK_RESCUED_STAMP" ] && ! rm -f "$TASK_RESCUED_STAMP"; then
    log "WARNING: cannot remove $TASK_RESCUED_STAMP"
  fi
}

# "status" and "assigned worker" from the header block of `task show`: the
# brief after the first blank line may hold such lines too.
gate_show() {
  local show line
  GATE_STATUS="" GATE_WORKER=""
  show=$("$ZELTO_BIN" task show "$1" 2>/dev/null) || show=""
  local seen_status=0 seen_worker=0
  while IFS= read -r line; do
    [ -n "$(trim "$line")" ] || break
    if [ "$seen_status" -eq 0 ] && [[ $line == "status:"* ]]; then
      seen_status=1
      GATE_STATUS=$(trim "${line#status:}")
    elif [ "$seen_worker" -eq 0 ] && [[ $line == "assigned worker:"* ]]; then
      seen_worker=1
      GATE_WORKER=$(trim "${line#assigned worker:}")
    fi
  done <<<"$show"
}

# This seat's worker id: the ID cell of the first `zelto workers` row whose
# NAME cell is this seat's session name.
OWN_ID=""
OWN_ID_READ=0
gate_own_id() {
  local table header id_off name_off status_off row cell
  if [ "$OWN_ID_READ" -eq 0 ]; then
    OWN_ID_READ=1
    if [ -n "$SELF_NAME" ] && table=$("$ZELTO_BIN" workers 2>/dev/null); then
      header=${table%%$'\n'*}
      id_off=${header%%ID*}
      name_off=${header%%NAME*}
      status_off=${header%%STATUS*}
      if [ "$id_off" != "$header" ] && [ "$name_off" != "$header" ] && [ "$status_off" != "$header" ]; then
        id_off=${#id_off} name_off=${#name_off} status_off=${#status_off}
        while IFS= read -r row; do
          [ -z "$OWN_ID" ] || continue # read on to the end
          cell=$(trim "${row:name_off:status_off-name_off}")
          [ "$cell" = "$SELF_NAME" ] && OWN_ID=$(trim "${row:id_off:name_off-id_off}")
        done < <(tail -n +2 <<<"$table")
      fi
    fi
  fi
  [ -n "$OWN_ID" ]
}

# The claimed tasks assigned to this seat, into GATE_CLAIMS; status 1 when
# any part cannot be read.
gate_claims() {
  local board first id _ status
  GATE_CLAIMS=""
  gate_own_id || return 1
  board=$("$ZELTO_BIN" board --status claimed --all 2>/dev/null) || return 1
  first=${board%%$'\n'*}
  [ "${first%"${first##*[![:space:]]}"}" = "ALL PROJECTS" ] || return 1
  while read -r id _; do
    if [ -z "${id:-}" ] || ! is_task_id "$id"; then continue; fi
    gate_show "$id"
    status=$GATE_STATUS
    [ -n "$status" ] || return 1
    if [ "$status" = claimed ] && [ "$GATE_WORKER" = "$OWN_ID" ]; then GATE_CLAIMS+="$id "; fi
  done <<<"$board"
  GATE_CLAIMS=${GATE_CLAIMS% }
  return 0
}

# Keeps the marker short: past the limit only the ids still relevant stay.
# An id the seat appends between the read and the rename is lost; the hold
# bound limits the wait that causes.
gate_prune_marker() {
  local owed=$1 max lines keep tmp k
  max=$(gate_knob CLEAR_MARKER_MAX 64)
  [ -r "$LESSON_MARKER" ] || return 0
  lines=$(grep -c '' "$LESSON_MARKER" 2>/dev/null) || lines=0
  [ "$lines" -gt "$max" ] || return 0
  keep=$(gate_marker_ids | grep -xF -e "$owed" -e "${GATE_RESCUED:-$owed}" | awk '!seen[$0]++')
  k=0
  [ -z "$keep" ] || k=$(grep -c '' <<<"$keep")
  tmp=$LESSON_MARKER.prune.$$
  if { [ -z "$keep" ] || printf '%s\n' "$keep"; } >"$tmp" 2>/dev/null && mv -f "$tmp" "$LESSON_MARKER" 2>/dev/null; then
    log "clear-between-tasks: pruned $LESSON_MARKER from $lines lines to the $k still relevant"
  else
    rm -f "$tmp"
    log "WARNING: cannot prune $LESSON_MARKER ($lines lines)"
  fi
}

in_list() { grep -qxF -- "$1" <<<"$2"; }

# The decision for the owed task: GATE_RESULT is proceed, hold, frozen or a
# delivery status; GATE_OWN marks a hold on the seat's own claim.
gate_decide() {
  local task=$1 moved=${2:-} owed="" marker last rescued n ids first_rescued r
  GATE_OWN=0
  [ -r "$TASK_OWED_STAMP" ] && read -r owed _ <"$TASK_OWED_STAMP"
  GATE_OWED=""
  if ! is_task_id "${owed:-x}"; then
    log "clear-between-tasks: no earlier task wake is owed a clear, so $task is woken from the current context"
    GATE_RESULT=proceed
    return
  fi
  GATE_OWED=$owed
  gate_show "$owed"
  local status=$GATE_STATUS worker=$GATE_WORKER
  if [ -z "$status" ]; then
    log "clear-between-tasks: HOLDING. The status of task $owed cannot be read, so the seat may still be working on it. No /clear and no wake for $task."
    GATE_RESULT=hold
    return
  fi
  rescued=$(gate_ids_of "$TASK_RESCUED_STAMP")
  GATE_RESCUED=$rescued
  gate_prune_marker "$owed"
  marker=$(gate_marker_ids)
  last=${marker##*$'\n'}
  local finished=0 recorded=0
  case $status in done | failed) finished=1 ;; esac
  in_list "$owed" "$marker" && recorded=1

  if [ "$finished" -eq 1 ] && [ "$recorded" -eq 1 ] && [ -n "$rescued" ]; then
    n=$(grep -c '' <<<"$rescued")
    ids=${rescued//$'\n'/ }
    if [ "$n" -gt 1 ]; then
      gate_release
      log "clear-between-tasks: task $owed is $status and its lesson is recorded, but the seat was since woken for $ids as frozen-pane rescues, and one marker cannot say which of them are finished. No /clear; $task is woken from the current context"
      GATE_RESULT=proceed
      return
    fi
    if [ -n "$moved" ]; then
      gate_release
      log "clear-between-tasks: GIVING UP. The clear was already moved once this tick, from $moved to $owed, and $TASK_RESCUED_STAMP still names $rescued, so it could not be removed. No /clear; the clear is given up and $task is woken from the current context"
      GATE_RESULT=proceed
      return
    fi
    if ! echo "$rescued" >"$TASK_OWED_STAMP" 2>/dev/null; then
      log "clear-between-tasks: HOLDING. Cannot move $TASK_OWED_STAMP to $rescued. No /clear and no wake for $task."
      GATE_RESULT=hold
      return
    fi
    gate_remove_rescued
    log "clear-between-tasks: task $owed is $status and its lesson is recorded, and the seat was since woken for $rescued as a frozen-pane rescue, so the clear is now owed after $rescued"
    gate_decide "$task" "$owed"
    return
  fi

  if [ "$finished" -eq 1 ] && [ "$recorded" -eq 1 ]; then
    if ! gate_claims; then
      log "clear-between-tasks: task $owed is $status and its lesson is recorded, but the tasks this seat still holds cannot be read. No /clear; $task is woken from the current context"
      GATE_RESULT=proceed
      return
    fi
    if [ -n "$GATE_CLAIMS" ]; then
      log "clear-between-tasks: task $owed is $status and its lesson is recorded, but this seat still holds $GATE_CLAIMS, whose context a /clear would lose. No /clear; $task is woken from the current context"
      GATE_RESULT=proceed
      return
    fi
    log "clear-between-tasks: task $owed is $status and its lesson is recorded; clearing the context before waking for $task"
    WAKE_REFUSE_FROZEN=1 WAKE_SUBMIT_SCOPE=input-box wake_role "$ROLE_NAME" /clear
    r=$?
    if [ "$r" -eq 5 ]; then
      log "clear-between-tasks: task $owed is $status and its lesson is recorded, but the pane reads FROZEN, which is not idle. No /clear; $task gets the wake a seat without the key would get, and once it is delivered the clear is owed after $task instead"
      GATE_RESULT=frozen
    elif [ "$r" -ne 0 ]; then
      log "clear-between-tasks: /clear was not delivered (rc=$r); no task wake this tick, and the clear is retried next tick"
      GATE_RESULT=$r
    else
      gate_release
      log "clear-between-tasks: context cleared after $owed"
      GATE_RESULT=proceed
    fi
    return
  fi

  if [ -z "$worker" ]; then
    if [ "$status" = queued ] && [ "$owed" = "$task" ]; then
      log "clear-between-tasks: task $owed is queued again and is the task being offered, so it is woken for without a clear (nothing is inherited from another task)"
    else
      gate_release
      log "clear-between-tasks: task $owed is $status with no assigned worker, so whether this seat held it cannot be read (a release or preemption empties the field). No /clear without its lesson marker; the clear is given up and $task is woken from the current context"
    fi
    GATE_RESULT=proceed
    return
  fi
  if ! gate_own_id; then
    log "clear-between-tasks: HOLDING. Task $owed is $status, held by worker $worker, and this seat's own worker id cannot be read from 'zelto workers' (name '${SELF_NAME:-unknown}'). No /clear and no wake for $task."
    GATE_RESULT=hold
    return
  fi
  if [ "$worker" != "$OWN_ID" ]; then
    gate_release
    log "clear-between-tasks: task $owed is $status and held by worker $worker, not this seat ($OWN_ID), so no lesson is owed here. The clear is given up and $task is woken from the current context"
    GATE_RESULT=proceed
    return
  fi
  if [ "$finished" -eq 1 ]; then
    first_rescued=""
    while IFS= read -r r; do
      if [ -n "$r" ] && in_list "$r" "$marker"; then
        first_rescued=$r
        break
      fi
    done <<<"$rescued"
    if [ -n "$first_rescued" ]; then
      gate_release
      log "clear-between-tasks: task $owed is $status, and $LESSON_MARKER lists $first_rescued, a task this seat was woken for as a frozen-pane rescue while it held $owed, but not $owed, so the seat has moved past $owed without recording its lesson. No /clear: the clear is given up and $task is woken from the current context"
      GATE_RESULT=proceed
      return
    fi
    log "clear-between-tasks: HOLDING. Task $owed is $status but its lesson step is not recorded ($LESSON_MARKER does not list $owed; its last line is '$last'). No /clear and no wake for $task until the seat appends $owed there."
    GATE_RESULT=hold
    return
  fi
  log "clear-between-tasks: HOLDING. Task $owed is '$status' and held by this seat, so the seat may still be working on it. No /clear and no wake for $task."
  GATE_OWN=1
  GATE_RESULT=hold
}

# Counts a held tick on the owed task; status 1 when the bound is reached
# (a hold that cannot be counted cannot be bounded either). GATE_COUNT is
# this tick's count.
gate_count_hold() {
  local holds=$TASK_OWED_STAMP.holds max id="" count=""
  max=$(gate_knob CLEAR_HOLD_MAX_TICKS 6)
  [ -r "$holds" ] && read -r id count _ <"$holds"
  if [ "${id:-}" != "$GATE_OWED" ] || [[ ! ${count:-} =~ ^[0-9]{1,9}$ ]]; then count=0; fi
  GATE_COUNT=$((10#$count + 1))
  if [ "$GATE_COUNT" -gt "$max" ]; then
    rm -f "$holds"
    return 1
  fi
  if ! echo "$GATE_OWED $GATE_COUNT" >"$holds" 2>/dev/null; then
    log "WARNING: cannot write $holds, so this hold cannot be counted"
    return 1
  fi
  return 0
}

# The gate in front of a task wake: returns the delivery status, or exits 3
# when another tick holds the lock or the seat is held on an idle pane.
role_wake_clear_gate() {
  local role=$1 reason=$2 task=$PICKED lock=$TASK_OWED_STAMP.lock fd max probe
  # Held to the end of the process, so it covers the bookkeeping too.
  if ! { exec {fd}>>"$lock"; } 2>/dev/null; then
    log "clear-between-tasks: standing aside this tick. $lock cannot be opened, so the stamp cannot be kept consistent; no /clear, and $task is woken from the current context"
    wake_role "$role" "$reason"
    return
  fi
  if ! flock -n "$fd"; then
    log "clear-between-tasks: another tick holds $lock, so this one types nothing and leaves $task to it"
    discard_staged
    exit 3
  fi
  if [ "$ROLE_ROWS" -gt 1 ]; then
    log "clear-between-tasks: standing aside this tick. $ROLE_ROWS sessions share role $role, so this seat's own row cannot be told apart; no /clear, and $task is woken from the current context"
    wake_role "$role" "$reason"
    return
  fi
  gate_decide "$task"
  [ "$GATE_RESULT" = hold ] || rm -f "$TASK_OWED_STAMP.holds"
  case $GATE_RESULT in
    proceed)
      wake_role "$role" "$reason"
      return
      ;;
    frozen)
      GATE_FROZEN_AFTER=$GATE_OWED
      wake_role "$role" "$reason"
      return
      ;;
    hold) ;;
    *) return "$GATE_RESULT" ;;
  esac

  # Held: nothing of its own is typed, but the pane is still sampled, so a
  # hung seat reaches the busy bookkeeping and a frozen one is rescued.
  max=$(gate_knob CLEAR_HOLD_MAX_TICKS 6)
  WAKE_PROBE_ONLY=1 wake_role "$role" "$reason"
  probe=$?
  case $probe in
    0)
      : >"$BUSY_FILE"
      if gate_count_hold; then
        discard_staged
        exit 3
      fi
      gate_release
      log "clear-between-tasks: ESCALATED. The seat has been held on task $GATE_OWED for $GATE_COUNT ticks, the last with an idle pane (CLEAR_HOLD_MAX_TICKS=$max). No /clear; the clear is given up and $task gets the wake a seat without the key would get"
      wake_role "$role" "$reason"
      return
      ;;
    5)
      log "clear-between-tasks: the pane reads FROZEN while the seat is held; sending the wake a seat without the key would get"
      GATE_RESCUE=1
      wake_role "$role" "$reason"
      return
      ;;
  esac
  if [ "$probe" -eq 3 ] && [ "$GATE_OWN" -eq 1 ]; then return 3; fi
  if ! gate_count_hold; then
    gate_release
    log "clear-between-tasks: ESCALATED. The seat has been held on task $GATE_OWED for $GATE_COUNT ticks, the last with a busy pane (CLEAR_HOLD_MAX_TICKS=$max). No /clear; the clear is given up, and the next idle tick wakes the seat for $task as a seat without the key would be woken"
  fi
  return "$probe"
}

# After a delivered task wake: the task just woken for owes the next clear,
# unless it went out as a rescue while the seat was held.
role_wake_clear_bookkeeping() {
  local task=$PICKED
  if [ "$GATE_RESCUE" -eq 1 ]; then
    if ! grep -qxF -- "$task" "$TASK_RESCUED_STAMP" 2>/dev/null; then
      echo "$task" >>"$TASK_RESCUED_STAMP" 2>/dev/null ||
        log "WARNING: cannot write $TASK_RESCUED_STAMP, so the rescue of $task is not recorded"
    fi
    return
  fi
  if ! echo "$task" >"$TASK_OWED_STAMP" 2>/dev/null; then
    log "WARNING: cannot write $TASK_OWED_STAMP, so no clear will be owed for $task"
    return
  fi
  gate_remove_rescued
  if [ -n "$GATE_FROZEN_AFTER" ]; then
    log "clear-between-tasks: one clear skipped. The clear after $GATE_FROZEN_AFTER was refused on a FROZEN pane and $task was woken from the current context; the clear is now owed after $task"
  fi
}

# ---- 14. Delivery

log "waking $ROLE_NAME: $REASON — proceeding to check tmux"
rc=1
GATED=0
if [ "$CLEAR_BETWEEN_TASKS" = 1 ] && [ -n "$PICKED" ] && [ "$REASON" = "$TASK_REASON" ]; then GATED=1; fi
# shellcheck source=wake-role.sh
if ! . "$SCRIPT_DIR/wake-role.sh"; then
  log "ERROR: cannot source $SCRIPT_DIR/wake-role.sh"
elif [ "$GATED" -eq 1 ]; then
  role_wake_clear_gate "$ROLE_NAME" "$REASON"
  rc=$?
else
  wake_role "$ROLE_NAME" "$REASON"
  rc=$?
fi

# ---- 15. Outcome

bump_record() {
  local tmp line id count when _rest out="" bumped=0
  while read -r id count when _rest; do
    [ -n "${id:-}" ] || continue
    if [ "$id" = "$PICKED" ] && [ "$bumped" -eq 0 ]; then
      if [[ ${count:-} =~ ^[0-9]{1,5}$ ]]; then count=$((10#$count + 1)); else count=1; fi
      out+="$id $count $NOW"$'\n'
      bumped=1
    else
      out+="$id $count $when"$'\n'
    fi
  done <<<"$records"
  [ "$bumped" -eq 1 ] || out+="$PICKED 1 $NOW"$'\n'
  if [ -z "$out" ]; then
    log "WARNING: cannot build the repeat-wake record for $PICKED; this delivered wake is not counted"
    return
  fi
  if ! tmp=$(new_temp_beside "$TASK_PICK_STAMP"); then
    log "WARNING: cannot create a temporary file beside $TASK_PICK_STAMP; this delivered wake for $PICKED is not counted"
    return
  fi
  if ! { printf '%s' "$out" >"$tmp" && mv -f "$tmp" "$TASK_PICK_STAMP"; }; then
    rm -f "$tmp"
    log "WARNING: cannot update $TASK_PICK_STAMP; this delivered wake for $PICKED is not counted"
  fi
}

busy_episode() {
  local since="" last="" escalated="" minutes recipient text
  if [ -r "$BUSY_FILE" ]; then read -r since last escalated _ <"$BUSY_FILE"; fi
  is_decimal "${since:-}" || since=""
  is_decimal "${last:-}" || last=""
  [ "${escalated:-}" = 1 ] || escalated=0
  if [ -n "$since" ] && [ -z "$last" ]; then
    log "$ROLE_NAME busy stamp is the pre-episode format — starting a fresh episode"
    since="" escalated=0
  elif [ -n "$last" ] && [ "$((NOW - 10#$last))" -gt "$((BUSY_EPISODE_GAP_MINUTES * 60))" ]; then
    log "$ROLE_NAME busy episode reset: $(((NOW - 10#$last) / 60))m since the last busy reading"
    since="" escalated=0
  fi
  if [ -z "$since" ]; then
    echo "$NOW $NOW 0" >"$BUSY_FILE"
    return
  fi
  since=$((10#$since))
  minutes=$(((NOW - since) / 60))
  echo "$since $NOW $escalated" >"$BUSY_FILE"
  [ "$minutes" -ge "$BUSY_STUCK_MINUTES" ] || return
  log "WARNING: $ROLE_NAME has read BUSY for ${minutes}m — a session hung mid-turn blocks every wake; check the pane"
  [ "$escalated" = 1 ] && return
  # A stuck manager is never told about itself.
  recipient=$ROLE_WAKE_MANAGER_ADDR
  [ "$ROLE_NAME" != manager ] || recipient=$ROLE_WAKE_LEAD_ADDR
  text="ROLE-WAKE ESCALATION: $ROLE_NAME has read BUSY for ${minutes}m (threshold ${BUSY_STUCK_MINUTES}m) in $TMUX_SESSION. A session hung mid-turn blocks every wake to that seat and clears only by hand. Check the pane. Sent once per continuous busy episode; an episode ends after ${BUSY_EPISODE_GAP_MINUTES}m with no busy reading."
  if "$ZELTO_BIN" msg send "$recipient" "$text" >/dev/null 2>&1; then
    echo "$since $NOW 1" >"$BUSY_FILE"
  else
    log "WARNING: could not send the busy escalation for $ROLE_NAME — will retry next tick"
  fi
}

case $rc in
  0)
    echo 0 >"$FAILS_FILE"
    : >"$BUSY_FILE"
    case $REASON in
      "scheduled sweep ("*) echo "$NOW" >"$DUTY_RUN_FILE" ;;
      "daily duty ("*) date -d "@$NOW" +%F >"$DUTY_DAY_FILE" ;;
      "new mail ("*)
        if [ -n "$MAIL_STAGED" ] && mv -f "$MAIL_STAGED" "$MAIL_SEEN_STAMP"; then
          log "stamp advanced after delivered wake for role $ROLE_NAME"
        fi
        ;;
    esac
    if [ "$GATED" -eq 1 ]; then role_wake_clear_bookkeeping; fi
    if [ "$TASK_REPICK_MAX" -ne 0 ] && [ -n "$PICKED" ] && [ "$REASON" = "$TASK_REASON" ]; then bump_record; fi
    ;;
  3)
    busy_episode
    discard_staged
    ;;
  *)
    FAILS=$((FAILS + 1))
    echo "$FAILS" >"$FAILS_FILE"
    echo "$NOW" >"$DUTY_RUN_FILE"
    log "WARNING: wake FAILED (rc=$rc), $FAILS consecutive — next scheduled wake is backed off"
    discard_staged
    ;;
esac
exit "$rc"
