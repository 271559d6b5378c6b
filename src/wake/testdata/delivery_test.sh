#!/usr/bin/env bash
# wake-role.sh, role-wake-tick.sh and the two units: syntax and shellcheck,
# then wake_role against the fake agent in a real tmux on a private socket
# directory (fixed 80x24 screen), the tick against recording systemctl and
# systemd-run stubs, and systemd-analyze on the units.
set -uo pipefail

TOOLING=$(cd "${1:?usage: delivery_test.sh <tooling/role-wake>}" && pwd)
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0

# The scripts are checked once, by the first of the table's shards.
if [ "${GTEST_SHARD_INDEX:-0}" = 0 ] && [ -z "${ONLY_CASE:-}" ]; then
  for f in wake-role.sh role-wake-tick.sh role-wake.sh ../session-start/zelto-session-start.sh; do
    bash -n "$TOOLING/$f" || { echo "FAIL: bash -n $f"; exit 1; }
  done
  (cd "$TOOLING" && shellcheck -x wake-role.sh role-wake-tick.sh role-wake.sh ../session-start/zelto-session-start.sh) ||
    { echo "FAIL: shellcheck"; exit 1; }
fi

setup() {
  H=$(mktemp -d)
  BIN=$H/.local/bin
  mkdir -p "$BIN" "$H/tmux"
  cp "$TOOLING/wake-role.sh" "$TOOLING/role-wake-tick.sh" "$BIN/"
  export HOME=$H TMUX_TMPDIR=$H/tmux TMUX_SESSION=zk-test
  STATE=$H/agent.state
  echo idle >"$STATE"
  # Fast knobs: a delivery's pauses are not what these cases test.
  export BUSY_SAMPLE_INTERVAL=0 WAKE_SUBMIT_BEAT_SECS=0 WAKE_VERIFY_POLL_SECS=0
  unset BUSY_SAMPLES BUSY_LINES WAKE_PROBE_ONLY WAKE_REFUSE_FROZEN WAKE_SUBMIT_SCOPE ZELTO_BIN
  unset CAPTURE_FAIL_ALERT_K
}

teardown() {
  tmux kill-server 2>/dev/null
  rm -rf "$H"
}

# Waits for a command to succeed, up to 30 s: a redraw, or a process starting
# or ending, takes longer on a busy machine than on a quiet one.
await() {
  local i
  for i in $(seq 300); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
pane() { tmux capture-pane -p -t zk-test; }
pane_has() { tmux capture-pane -p -t zk-test 2>/dev/null | grep -qF -- "$1"; }
seen() { [ "$(cat "$STATE.seen" 2>/dev/null)" = "$1" ]; }

# The fake agent in a fixed-size pane; waits for its first drawing.
agent() {
  local w=${1:-80} h=${2:-24}
  tmux new-session -d -s zk-test -x "$w" -y "$h" "python3 $HERE/fakeagent.py --state $STATE seat-a"
  await pane_has '❯' || fail "the fake agent never drew its prompt"
}
# Sets the fake agent's behaviour and waits until it acts on it and, for a
# turn, until the pane shows it.
state() {
  echo "$1" >"$STATE"
  await seen "$1" || fail "the fake agent never read the state $1"
  case $1 in
    busy | subagent) await pane_has "· esc to interrupt" ;;
    frozen) await pane_has "21m 48s" ;;
  esac || fail "the pane never showed the state $1"
}

# wake_role in a subshell with wake-role.sh sourced; OUT and RC.
wake() {
  OUT=$(
    # shellcheck source=/dev/null
    . "$BIN/wake-role.sh"
    wake_role "$@" 2>&1
  )
  RC=$?
}

fail() {
  echo "FAIL [$CASE]: $*"
  printf '  | %s\n' "${OUT//$'\n'/$'\n'  | }"
  failures=$((failures + 1))
}
expect_rc() { [ "$RC" = "$1" ] || fail "status $RC, want $1"; }
expect_log() { [[ $OUT == *"$1"* ]] || fail "no log line with: $1"; }
expect_no_log() { [[ $OUT != *"$1"* ]] || fail "unexpected log line with: $1"; }
# The agent redraws after the text has left the prompt, when wake has
# already returned: what it draws is waited for.
expect_pane() { await pane_has "$1" || fail "pane lacks: $1"$'\n'"$(pane)"; }
expect_no_pane() { ! pane | grep -qF -- "$1" || fail "pane shows: $1"$'\n'"$(pane)"; }

MSG="queued task aaaaaaaaaaaaaaaa — claim and start"

# ---- the pane table

case_idle_pane_submit_leaves_the_prompt() {
  agent
  wake coder "$MSG"
  expect_rc 0
  expect_log "[wake-role] "
  expect_log "delivered to coder in zk-test:0.0 — wake text left the prompt (submitted)"
  expect_pane "● (prompt received)"
}

case_working_agent_confirms_by_busy_marker() {
  agent
  state work
  wake coder "$MSG"
  expect_rc 0
  expect_log "delivered to coder in zk-test:0.0 — agent is now working"
}

case_busy_pane_declined() {
  agent
  state busy
  wake coder "$MSG"
  expect_rc 3
  expect_log "role coder is BUSY in zk-test:0.0 — not interrupting"
  expect_no_pane "claim and start"
}

case_busy_at_the_top_of_a_tall_screen() {
  # Two content rows at the top of a 24-row screen, the second a spinner.
  tmux new-session -d -s zk-test -x 80 -y 24 "printf 'hello\n✻ Thinking… (0m 3s)\n'; sleep 60"
  await pane_has "Thinking" || fail "no drawing"
  wake coder "$MSG"
  expect_rc 3
}

case_frozen_pane_delivered_and_confirmed_by_the_text_leaving() {
  agent
  state frozen
  BUSY_SAMPLE_INTERVAL=1 wake coder "$MSG"
  expect_rc 0
  expect_log "role coder appears FROZEN in zk-test:0.0: EVERY busy line's clock stayed identical across 2 samples 1s apart (clocks: 21m 48s) — DELIVERING the wake rather than declining forever (forge #1194)"
  expect_log "wake text left the prompt (submitted)"
  expect_no_log "agent is now working"
}

case_frozen_needs_an_interval() {
  agent
  state frozen
  wake coder "$MSG"
  expect_rc 3
}

case_still_subagent_clock_over_a_live_spinner_is_busy() {
  agent
  state subagent
  BUSY_SAMPLE_INTERVAL=1 wake coder "$MSG"
  expect_rc 3
  expect_no_log "FROZEN"
}

case_marker_without_clock_never_frozen() {
  tmux new-session -d -s zk-test -x 80 -y 24 "printf '✻ Thinking… (esc to interrupt)\n'; sleep 60"
  await pane_has "Thinking" || fail "no drawing"
  BUSY_SAMPLE_INTERVAL=1 wake coder "$MSG"
  expect_rc 3
}

case_probe_only() {
  agent
  WAKE_PROBE_ONLY=1 wake coder "$MSG"
  expect_rc 0
  expect_log "probe only: coder is not busy in zk-test:0.0; nothing was typed"
  state frozen
  WAKE_PROBE_ONLY=1 BUSY_SAMPLE_INTERVAL=1 wake coder "$MSG"
  expect_rc 5
  expect_log "probe only: coder appears FROZEN in zk-test:0.0; nothing was typed"
  expect_no_pane "claim and start"
}

case_refuse_frozen() {
  agent
  state frozen
  WAKE_REFUSE_FROZEN=1 BUSY_SAMPLE_INTERVAL=1 wake coder /clear
  expect_rc 5
  expect_log "role coder appears FROZEN in zk-test:0.0; this text goes only to an idle pane, so nothing was typed"
}

case_ignored_enter_retried_once_then_fails() {
  agent
  state ignore-enter
  wake coder "$MSG"
  expect_rc 1
  expect_log "WARNING: wake text still sitting in the prompt at zk-test:0.0 — retrying Enter once"
  expect_log "ERROR: wake typed into zk-test:0.0 but the agent never started working — the prompt is unsent"
}

case_input_box_scope_clear() {
  # The transcript echoes "/clear"; only the emptied box confirms it.
  agent
  state echo
  WAKE_SUBMIT_SCOPE=input-box wake coder /clear
  expect_rc 0
  expect_log "delivered to coder in zk-test:0.0 — the input box is empty (submitted)"
  expect_pane "> /clear"
  expect_no_pane "Earlier answer"
}

case_input_box_holding_text_refused() {
  agent
  tmux send-keys -t zk-test -l -- "half typed"
  await pane_has "half typed" || fail "the typing never showed"
  WAKE_SUBMIT_SCOPE=input-box wake coder /clear
  expect_rc 1
  expect_log "ERROR: the input box in zk-test:0.0 already holds unsent text — not typing '/clear' into it"
  expect_no_pane "/clear"
}

case_no_input_box_refused() {
  tmux new-session -d -s zk-test -x 80 -y 24 "printf 'plain shell\n'; sleep 60"
  await pane_has "plain shell" || fail "no drawing"
  WAKE_SUBMIT_SCOPE=input-box wake coder /clear
  expect_rc 1
  expect_log "ERROR: no input box found in zk-test:0.0 before typing '/clear' — not sending it"
}

case_long_reason_in_a_small_pane_by_the_tail_probe() {
  # 20 ids in a 40x12 pane: the box shows only its last rows, so the head
  # probe has scrolled away; the tail probe decides.
  local ids="" i
  for i in $(seq 10 29); do ids+="00000000000000$i "; done
  agent 40 12
  state ignore-enter
  wake coder "new mail (0000000000000010 + 19 more: ${ids% })"
  expect_rc 1
  expect_no_log "(submitted)"
  tmux kill-session -t zk-test
  echo idle >"$STATE"
  agent 40 12
  wake coder "new mail (0000000000000010 + 19 more: ${ids% })"
  expect_rc 0
  expect_log "wake text left the prompt (submitted)"
}

case_text_starting_with_a_dash_is_typed() {
  agent
  state echo
  wake coder "-n looks like a flag"
  expect_pane "> -n looks like a flag"
}

case_no_session() {
  wake coder "$MSG"
  expect_rc 1
  expect_log "ERROR: no tmux session 'zk-test' for role coder — refusing to create one; start the role's session first"
}

case_control_characters_type_nothing() {
  agent
  wake coder $'two\nlines'
  expect_rc 1
  expect_log "ERROR: message contains control characters (newlines, tabs, etc.) — refusing to deliver to prevent prompt injection"
  wake coder $'a\tb'
  expect_rc 1
  expect_no_pane "two"
}

case_arguments_required() {
  wake "" x
  [ "$RC" != 0 ] || fail "no role accepted"
  expect_log "wake_role: role name required"
  wake coder ""
  expect_log "wake_role: message required"
}

case_bad_pattern() {
  agent
  BUSY_PATTERN='(x' wake coder "$MSG"
  expect_rc 1
  expect_log "ERROR: BUSY_PATTERN is not a valid extended regex (grep rc=2): '(x' — refusing to deliver rather than risk waking a working agent"
}

case_knobs() {
  agent
  BUSY_SAMPLES=08 wake coder "$MSG"
  expect_log "WARNING: BUSY_SAMPLES='08' is not a positive integer — falling back to default (3)"
  BUSY_SAMPLES=25 wake coder "$MSG"
  expect_log "WARNING: BUSY_SAMPLES=25 exceeds the maximum of 10 — clamping to 10 (a longer run would stall this seat's 5-minute tick)"
  # One sample: the default interval it falls back to is never slept.
  BUSY_SAMPLES=1 BUSY_SAMPLE_INTERVAL=012 wake coder "$MSG"
  expect_log "WARNING: BUSY_SAMPLE_INTERVAL='012' is not a non-negative integer — falling back to default (2)"
  # An empty beat warns (on standard error) and uses 1.
  OUT=$(
    # shellcheck source=/dev/null
    . "$BIN/wake-role.sh"
    WAKE_SUBMIT_BEAT_SECS="" wake_role coder "$MSG" 2>&1 >/dev/null
  )
  expect_log "WARNING: WAKE_SUBMIT_BEAT_SECS='' is not a non-negative integer — falling back to default (1)"
  OUT=$(
    # shellcheck source=/dev/null
    . "$BIN/wake-role.sh"
    WAKE_VERIFY_POLL_SECS=999 wake_sleep_secs WAKE_VERIFY_POLL_SECS 1 2>/dev/null
  )
  [ "$OUT" = 10 ] || fail "999 reads as $OUT, want 10"
}

case_caller_log_and_reader_kept() {
  OUT=$(
    log() { echo "caller: $*"; }
    wake_sleep_secs() { echo 0; }
    # shellcheck source=/dev/null
    . "$BIN/wake-role.sh"
    wake_role coder "$MSG"
  )
  expect_log "caller: ERROR: no tmux session"
}

# ---- capture failures

# A tmux wrapper whose capture-pane fails while the flag file exists.
capture_wrapper() {
  mkdir -p "$H/wrap"
  cat >"$H/wrap/tmux" <<W
#!/usr/bin/env bash
if [ "\$1" = capture-pane ] && [ -e "$H/capture.fail" ]; then exit 7; fi
exec $(command -v tmux) "\$@"
W
  cat >"$H/wrap/zelto" <<W
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$H/zelto.log"
[ "\$1 \$2" = "msg send" ] && [ "\$4" = --file ] && cat "\$5" >>"$H/sent.txt"
W
  chmod +x "$H/wrap/tmux" "$H/wrap/zelto"
}

case_capture_failures_alert_once_at_k() {
  agent
  capture_wrapper
  touch "$H/capture.fail"
  local n
  for n in 1 2 3 4; do
    OUT=$(
      PATH=$H/wrap:$PATH ZELTO_BIN=zelto
      # shellcheck source=/dev/null
      . "$BIN/wake-role.sh"
      wake_role coder "$MSG" 2>&1
    )
    RC=$?
    expect_rc 3
    expect_log "WARNING: tmux capture FAILED for coder in zk-test:0.0 (rc=7) — reading BUSY (fail safe), consecutive capture failures: $n"
    if [ "$n" = 3 ]; then
      expect_log "ALERT: [role-wake ALERT] seat coder: tmux capture has FAILED 3 consecutive times (last rc=7, target zk-test:0.0). Every wake since has been DECLINED as fail-safe BUSY"
    else
      expect_no_log "ALERT"
    fi
  done
  [ "$(grep -c 'role-wake ALERT' "$H/.role-wake.capture-alert")" = 1 ] || fail "alert log: $(cat "$H/.role-wake.capture-alert")"
  grep -q '^msg send manager --file ' "$H/zelto.log" || fail "no alert message: $(cat "$H/zelto.log")"
  grep -qF "[role-wake ALERT] seat coder" "$H/sent.txt" || fail "alert text not sent"
  [ "$(grep -c . "$H/zelto.log")" = 1 ] || fail "more than one message"
  # A success resets the count.
  rm "$H/capture.fail"
  wake coder "$MSG"
  [ ! -e "$H/.role-wake.capture-fails" ] || fail "counter kept after a good capture"
}

case_capture_alert_without_client() {
  agent
  capture_wrapper
  touch "$H/capture.fail"
  echo 2 >"$H/.role-wake.capture-fails"
  OUT=$(
    PATH=$H/wrap:$PATH
    # shellcheck source=/dev/null
    . "$BIN/wake-role.sh"
    wake_role coder "$MSG" 2>&1
  )
  expect_log "ALERT: [role-wake ALERT]"
  [ ! -e "$H/zelto.log" ] || fail "a message without ZELTO_BIN"
}

# ---- the tick

# Recording stubs; role-wake.sh answers with the status in check.rc.
tick_stubs() {
  cat >"$BIN/role-wake.sh" <<'R'
echo "check ran" >>"$HOME/calls.log"
exit "$(cat "$HOME/check.rc" 2>/dev/null || echo 0)"
R
  for cmd in systemctl systemd-run zelto; do
    cat >"$BIN/$cmd" <<S
#!/usr/bin/env bash
echo "$cmd \$*" >>"\$HOME/calls.log"
if [ "$cmd" = systemctl ] && [ "\$2" = show ]; then cat "\$HOME/own.id" 2>/dev/null; fi
exit "\$(cat "\$HOME/$cmd.rc" 2>/dev/null || echo 0)"
S
    chmod +x "$BIN/$cmd"
  done
}

run_tick() {
  OUT=$(env -i HOME="$H" PATH=/usr/bin:/bin ${TICK_ENV:-} bash "${TICK:-$BIN/role-wake-tick.sh}" 2>&1)
  RC=$?
  CALLS=$(cat "$H/calls.log" 2>/dev/null)
  : >"$H/calls.log"
}
expect_calls() { [ "$CALLS" = "$1" ] || fail "calls:"$'\n'"$CALLS"$'\n'"want:"$'\n'"$1"; }

case_tick_delivered_arms_the_follow_up() {
  tick_stubs
  TICK_ENV="ROLE_NAME=coder" run_tick
  expect_rc 0
  expect_calls "check ran
systemctl --user stop role-wake-soon-coder.service
systemctl --user reset-failed role-wake-soon-coder.service
systemd-run --user --quiet --unit=role-wake-soon-coder --on-active=60s $BIN/role-wake-tick.sh
zelto role-wake converge"
}

case_tick_other_statuses_arm_nothing() {
  tick_stubs
  local s
  for s in 3 1 x; do
    echo "$s" >"$H/check.rc"
    run_tick
    expect_rc 0
    expect_calls "check ran
zelto role-wake converge"
  done
}

case_tick_failures_swallowed() {
  tick_stubs
  echo 1 >"$H/systemctl.rc"
  echo 1 >"$H/systemd-run.rc"
  echo 1 >"$H/zelto.rc"
  run_tick
  expect_rc 0
  expect_calls "check ran
systemctl --user stop role-wake-soon-unknown.service
systemctl --user reset-failed role-wake-soon-unknown.service
systemd-run --user --quiet --unit=role-wake-soon-unknown --on-active=60s $BIN/role-wake-tick.sh
zelto role-wake converge"
}

case_tick_without_zelto() {
  tick_stubs
  rm "$BIN/zelto"
  run_tick
  expect_rc 0
  [[ $CALLS != *zelto* ]] || fail "converge without zelto"
}

case_tick_check_without_execute_bit() {
  tick_stubs
  chmod 644 "$BIN/role-wake.sh"
  run_tick
  [[ $CALLS == *"systemd-run"* ]] || fail "no follow-up from a copy without its x bit"
}

case_tick_through_a_link() {
  tick_stubs
  mkdir -p "$H/elsewhere"
  ln -s "$BIN/role-wake-tick.sh" "$H/elsewhere/tick"
  TICK=$H/elsewhere/tick run_tick
  expect_rc 0
  [[ $CALLS == "check ran"* ]] || fail "check not found through the link"
}

case_tick_never_stops_its_own_unit() {
  tick_stubs
  echo 0123abcd >"$H/own.id"
  TICK_ENV="ROLE_NAME=coder INVOCATION_ID=0123abcd" run_tick
  expect_rc 0
  expect_calls "check ran
systemctl --user show -p InvocationID --value role-wake-soon-coder.service
systemd-run --user --quiet --unit=role-wake-soon-coder --on-active=60s $BIN/role-wake-tick.sh
zelto role-wake converge"
  # Started by the floor timer: another invocation, so it replaces.
  TICK_ENV="ROLE_NAME=coder INVOCATION_ID=ffff" run_tick
  [[ $CALLS == *"systemctl --user stop role-wake-soon-coder.service"* ]] || fail "floor tick did not replace"
}

case_tick_sourced_defines_only() {
  tick_stubs
  OUT=$(
    # shellcheck source=/dev/null
    . "$BIN/role-wake-tick.sh"
    declare -F role_wake_tick
  )
  [ "$OUT" = role_wake_tick ] || fail "not defined: $OUT"
  [ ! -s "$H/calls.log" ] || fail "sourcing ran: $(cat "$H/calls.log")"
}

# ---- the session-start hook's full run against a recording zelto

hook_seat() {
  mkdir -p "$H/hooks"
  cp "$TOOLING/../session-start/zelto-session-start.sh" "$H/hooks/"
  cat >"$BIN/zelto" <<'Z'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$HOME/zelto.log"
case "$1" in
  --version) cat "$HOME/version.out" 2>/dev/null || echo "0.1.0+42.abc1234" ;;
  board) echo "ALL PROJECTS" ;;
esac
exit 0
Z
  chmod +x "$BIN/zelto"
}
run_hook() {
  OUT=$(cd / && env -i HOME="$H" PATH="${HOOK_PATH:-/usr/bin:/bin}" ${HOOK_ENV:-} bash "$H/hooks/zelto-session-start.sh" "$@" 2>/dev/null)
  RC=$?
}
# The loop is found by its command line; kill only the one this case started.
# A loop's child between its fork and its exec still reads as the loop, and a
# loaded machine stretches that moment: a process whose parent is a loop is
# not one.
hook_loops() { pgrep -u "$(id -u)" -f "zelto-hb-loop -c for _ in" | while read -r p; do
  grep -qz "HOME=$H" "/proc/$p/environ" 2>/dev/null || continue
  pp=$(awk '/^PPid:/ { print $2 }' "/proc/$p/status" 2>/dev/null)
  tr '\0' ' ' <"/proc/$pp/cmdline" 2>/dev/null | grep -q "^zelto-hb-loop -c for _ in" && continue
  echo "$p"; done; }

case_hook_registers_with_metadata_and_the_endpoint() {
  hook_seat
  HOOK_ENV="ZELTO_SESSION_ROLE=reviewer ZELTO_SESSION_CAPS=can-review,is-lead ZELTO_PIPELINES=solo" run_hook
  expect_rc 0
  local host
  host=$(hostname)
  grep -qxF "session register --name $host:reviewer --role reviewer --host $host --caps can-review --max-tier 100 --meta kind=session,version=0.1.0+42.abc1234 --pipelines solo" "$H/zelto.log" ||
    fail "register: $(cat "$H/zelto.log")"
  grep -qxF "endpoint add --provider anthropic --model claude-opus-4-8 --address https://api.anthropic.com/v1 --machine $host --tier 5 --cost-in 5 --cost-out 25" "$H/zelto.log" ||
    fail "endpoint: $(cat "$H/zelto.log")"
  grep -qxF "board --status queued" "$H/zelto.log" || fail "no board snapshot"
  python3 -c 'import json,sys; o=json.loads(sys.argv[1]); assert o["hookSpecificOutput"]["hookEventName"]=="SessionStart"' "$OUT" ||
    fail "not one JSON object"
  [ "$(stat -c %a "$H/.zelto-reviewer")" = 700 ] || fail "config dir mode"
}

case_hook_usage_banner_is_no_version() {
  hook_seat
  printf 'usage: zelto <command>\n' >"$H/version.out"
  HOOK_ENV="ZELTO_SESSION_CAPS=" run_hook
  grep -q -- "--caps  --max-tier 100 --meta kind=session$" "$H/zelto.log" || fail "register: $(cat "$H/zelto.log")"
}

# A client that hangs on --version is cut off after 5 s: the hook goes on,
# registers without a version and still prints its object. The outer
# timeout only keeps a regression from stalling the suite for an hour.
case_hook_hanging_version_query_cut_off() {
  hook_seat
  cat >"$BIN/zelto" <<'Z'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$HOME/zelto.log"
if [ "$1" = --version ]; then
  trap 'echo TERM >>"$HOME/version.killed"; exit 143' TERM
  sleep 3600 &
  wait
fi
exit 0
Z
  OUT=$(cd / && timeout 120 env -i HOME="$H" PATH=/usr/bin:/bin ZELTO_SESSION_CAPS= \
    bash "$H/hooks/zelto-session-start.sh" 2>/dev/null)
  RC=$?
  expect_rc 0
  [ "$(cat "$H/version.killed" 2>/dev/null)" = TERM ] || fail "the version query was not cut off"
  grep -q -- "--caps  --max-tier 100 --meta kind=session$" "$H/zelto.log" || fail "register: $(cat "$H/zelto.log")"
  python3 -c 'import json,sys; o=json.loads(sys.argv[1]); assert o["hookSpecificOutput"]["hookEventName"]=="SessionStart"' "$OUT" ||
    fail "not one JSON object"
}

case_hook_seeds_the_role_config() {
  hook_seat
  mkdir -p "$H/.zelto"
  echo '{"coordinator":"http://c:1"}' >"$H/.zelto/config.json"
  run_hook --resolve-only
  [ ! -e "$H/.zelto-worker" ] || fail "resolve-only created the role directory"
  [ ! -e "$H/zelto.log" ] || fail "resolve-only ran zelto"
  [ "$OUT" = $'coordinator=http://c:1\nrole=worker\ncaps=can-review' ] || fail "resolved: $OUT"
  run_hook
  [ "$(stat -c %a "$H/.zelto-worker/config.json")" = 600 ] || fail "seeded config mode"
}

# Answers 0 inside a PID namespace of the case's own; elsewhere runs the
# calling case again inside one (its result joins this run's) and answers 1.
# Where no such namespace can be made, the case runs here.
in_own_pids() {
  [ -n "${ZK_OWN_PIDS:-}" ] && return 0
  local ns=(--pid --fork --mount-proc)
  [ "$(id -u)" = 0 ] || ns=(--user --map-root-user "${ns[@]}")
  unshare "${ns[@]}" true 2>/dev/null || return 0
  OUT=$(ZK_OWN_PIDS=1 ONLY_CASE=$CASE unshare "${ns[@]}" bash "${BASH_SOURCE[0]}" "$TOOLING" 2>&1) ||
    fail "in a PID namespace of its own"
  return 1
}

case_hook_one_loop_per_user_ending_after_the_last_claude() {
  # The hook keeps one loop per user, found by pgrep across the machine: the
  # loops of other runs beside this one stay out of sight.
  in_own_pids || return 0
  hook_seat
  cat >"$BIN/sleep" <<'S'
#!/usr/bin/env bash
exec /bin/sleep 0.2
S
  chmod +x "$BIN/sleep"
  # A "claude" process of this user keeps the loop alive.
  mkdir -p "$H/agent"
  cp /bin/sleep "$H/agent/claude"
  "$H/agent/claude" 600 &
  local claude=$!
  run_hook
  run_hook
  await grep -q "session heartbeat" "$H/zelto.log" || fail "loop did not heartbeat"
  local loops
  loops=$(hook_loops)
  [ "$(grep -c . <<<"$loops")" = 1 ] || fail "loops: $loops"
  kill "$claude"
  wait "$claude" 2>/dev/null
  no_loop() { [ -z "$(hook_loops)" ]; }
  await no_loop
  loops=$(hook_loops)
  [ -z "$loops" ] || { fail "loop outlived claude"; kill $loops; }
}

case_hook_without_python3() {
  hook_seat
  mkdir -p "$H/nopy"
  local t
  for t in bash hostname uname mkdir chmod cp timeout head pgrep id seq sleep cat env; do
    ln -s "$(command -v "$t")" "$H/nopy/$t"
  done
  HOOK_PATH=$H/nopy run_hook
  expect_rc 0
  [ -z "$OUT" ] || fail "output without python3: $OUT"
  grep -q "^session register .* --role worker .* --caps can-review " "$H/zelto.log" || fail "register: $(cat "$H/zelto.log")"
}

# ---- the units

case_units_verify() {
  local d=$H/units
  mkdir -p "$d"
  sed "s|%h|$H|" "$TOOLING/systemd/role-wake.service" >"$d/role-wake.service"
  cp "$TOOLING/systemd/role-wake.timer" "$d/"
  OUT=$(systemd-analyze verify "$d/role-wake.service" "$d/role-wake.timer" 2>&1)
  [ -z "$OUT" ] || fail "verify"
  OUT=$(systemd-analyze calendar "$(sed -n 's/^OnCalendar=//p' "$d/role-wake.timer")" 2>&1) || fail "calendar"
  expect_log "Normalized form: *-*-* *:00/5:00"
  local svc=$TOOLING/systemd/role-wake.service
  head -n 1 "$svc" | grep -q '^#' || fail "service has no comment header"
  head -n 1 "$TOOLING/systemd/role-wake.timer" | grep -q '^#' || fail "timer has no comment header"
  ! grep -q '^Environment' "$svc" || fail "service sets an environment"
  ! grep -q '^\[Install\]' "$svc" || fail "service has an install section"
  grep -qx 'ExecStart=%h/.local/bin/role-wake-tick.sh' "$svc" || fail "ExecStart"
  grep -qx 'SuccessExitStatus=3' "$svc" || fail "SuccessExitStatus"
  grep -qx 'Persistent=true' "$TOOLING/systemd/role-wake.timer" || fail "Persistent"
}

cases=$(declare -F | awk '{print $3}' | grep '^case_')
# CTest may run the table in shards side by side, as GoogleTest's sharding
# variables say: this one runs every n-th case.
shards=${GTEST_TOTAL_SHARDS:-1} shard=${GTEST_SHARD_INDEX:-0} n=0 count=0
if [ -n "${ONLY_CASE:-}" ]; then cases=$ONLY_CASE shards=1 shard=0; fi
for CASE in $cases; do
  n=$((n + 1))
  [ $(((n - 1) % shards)) = "$shard" ] || continue
  count=$((count + 1))
  setup
  OUT="" RC=""
  "$CASE"
  teardown
done
if [ "$failures" -gt 0 ]; then
  echo "delivery: $failures failure(s) in $count cases"
  exit 1
fi
echo "delivery: $count cases passed"
