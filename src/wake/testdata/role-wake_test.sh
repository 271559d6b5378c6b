#!/usr/bin/env bash
# The role-wake decision script's table of cases: bash -n, shellcheck, then
# each case in a temporary home with a scripted zelto, a scripted delivery,
# a sleep that runs ten times faster, a settable clock and a real tmux on a
# private socket directory.
set -uo pipefail

SCRIPT=${1:?usage: role-wake_test.sh <role-wake.sh>}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOOLING=$(cd "$(dirname "$SCRIPT")" && pwd)
failures=0
T0=1746100800 # 2025-05-01T12:00:00Z

bash -n "$SCRIPT" || { echo "FAIL: bash -n"; exit 1; }
(cd "$TOOLING" && shellcheck -x role-wake.sh wake-role.sh role-wake-tick.sh) || { echo "FAIL: shellcheck"; exit 1; }

setup() {
  H=$(mktemp -d)
  BIN=$H/.local/bin
  FX=$H/fx
  mkdir -p "$BIN" "$FX" "$H/tmux"
  cp "$SCRIPT" "$BIN/role-wake.sh"
  cat >"$BIN/wake-role.sh" <<'W'
wake_role() {
  printf '%s\n' "$*" >>"$HOME/wake.log"
  local rc=0
  [ -f "$HOME/wake.rc" ] && rc=$(cat "$HOME/wake.rc")
  return "$rc"
}
W
  cat >"$BIN/zelto" <<'Z'
#!/usr/bin/env bash
printf '%s\n' "$*" >>"$HOME/zelto.log"
fx=$HOME/fx
case "$1 ${2:-}" in
  "session heartbeat") exit "$(cat "$fx/heartbeat.rc" 2>/dev/null || echo 0)" ;;
  "sessions "*) [ -f "$fx/sessions.out" ] || exit 1; cat "$fx/sessions.out" ;;
  "board "*) [ -f "$fx/board.out" ] || exit 1; cat "$fx/board.out" ;;
  "task show") [ -f "$fx/task-$3" ] || exit 1; cat "$fx/task-$3" ;;
  "msg send") exit "$(cat "$fx/msg.rc" 2>/dev/null || echo 0)" ;;
esac
Z
  cat >"$BIN/sleep" <<'S'
#!/usr/bin/env bash
exec /bin/sleep "$(awk -v s="$1" 'BEGIN { print s / 10 }')"
S
  cat >"$BIN/date" <<'D'
#!/usr/bin/env bash
for a in "$@"; do case $a in -d | --date* | -d*) exec /bin/date "$@" ;; esac; done
[ -n "${FAKE_NOW:-}" ] && exec /bin/date -d "@$FAKE_NOW" "$@"
exec /bin/date "$@"
D
  chmod +x "$BIN"/*
  printf 'ROLE_NAME=coder\nTMUX_SESSION=zk-test\n' >"$H/.role-wake.env"
  roster "NAME       ROLE      HOST   STATUS     LAST-SEEN  MAX-TIER  CAPS" \
    "seat-a     coder     h1     turn 27/40 now        -         go,sh"
  printf 'ID                STATUS  TITLE\n' >"$FX/board.out"
  NOW=$T0
}

teardown() {
  TMUX_TMPDIR=$H/tmux tmux kill-server 2>/dev/null
  rm -rf "$H"
}

roster() { printf '%s\n' "$@" >"$FX/sessions.out"; }
env_set() { printf '%s\n' "$@" >>"$H/.role-wake.env"; }
queued() {
  local id
  for id in "$@"; do printf '%s  queued  a task\n' "$id" >>"$FX/board.out"; done
}
task() { # task <id> <header lines...>
  local id=$1
  shift
  printf '%s\n' "$@" >"$FX/task-$id"
}

tick() {
  OUT=$(cd / && env -i HOME="$H" PATH="/usr/bin:/bin" TMUX_TMPDIR="$H/tmux" FAKE_NOW="$NOW" TZ=UTC \
    ${EXTRA_ENV:-} bash "$BIN/role-wake.sh" 2>&1)
  RC=$?
}

fail() {
  echo "FAIL [$CASE]: $*"
  printf '  | %s\n' "${OUT//$'\n'/$'\n'  | }"
  failures=$((failures + 1))
}
expect_rc() { [ "$RC" = "$1" ] || fail "exit $RC, want $1"; }
expect_log() { [[ $OUT == *"$1"* ]] || fail "no log line with: $1"; }
expect_no_log() { [[ $OUT != *"$1"* ]] || fail "unexpected log line with: $1"; }
expect_woken() { grep -qF -- "$1" "$H/wake.log" 2>/dev/null || fail "not woken with: $1"; }
expect_not_woken() { [ ! -s "$H/wake.log" ] || fail "woken: $(cat "$H/wake.log")"; }
expect_file() { [ "$(cat "$1" 2>/dev/null)" = "$2" ] || fail "$1 holds '$(cat "$1" 2>/dev/null)', want '$2'"; }
expect_zelto() { grep -qF -- "$1" "$H/zelto.log" 2>/dev/null || fail "zelto not run with: $1"; }
expect_no_zelto() { ! grep -qF -- "$1" "$H/zelto.log" 2>/dev/null || fail "zelto run with: $1"; }

A=aaaaaaaaaaaaaaaa
B=bbbbbbbbbbbbbbbb
C=cccccccccccccccc

# ---- roster

case_roster_columns_by_offset() {
  roster "NAME       ROLE      HOST   STATUS     LAST-SEEN  MAX-TIER  CAPS" \
    "reader     reviewer  h1     idle       now        -" \
    "séat-ä     coder     h1     turn 27/40 now        -         go, sh"
  queued $A
  task $A "required caps: go,sh"
  tick
  expect_rc 0
  expect_log "role=coder capabilities=[go, sh]"
  expect_woken "coder queued task $A — claim and start"
}

case_roster_capless_role_is_read_only() {
  roster "NAME       ROLE      HOST   STATUS     LAST-SEEN  MAX-TIER  CAPS" \
    "seat-a     coder     h1     idle       now        -"
  queued $A
  task $A "title: no caps needed"
  tick
  expect_rc 3
  expect_log "role=coder capabilities=[]"
  expect_log "nothing to do (no claimable task for role coder (caps=[]), no duty due)"
  expect_not_woken
}

case_roster_missing_role_exits_1() {
  roster "NAME       ROLE      HOST   STATUS     LAST-SEEN  MAX-TIER  CAPS" \
    "seat-b     coderx    h1     idle       now        -         go"
  tick
  expect_rc 1
  expect_log "ERROR: no worker in the roster has role \"coder\"; refusing to wake (a lookup miss must never masquerade as empty caps / an idle fleet)"
}

case_roster_unreadable_exits_1() {
  rm "$FX/sessions.out"
  tick
  expect_rc 1
  expect_log "ERROR: cannot list sessions via 'zelto sessions'"
}

case_board_unreadable_exits_1() {
  rm "$FX/board.out"
  tick
  expect_rc 1
  expect_log "ERROR: cannot read the board via 'zelto board'"
}

# ---- picks

case_pick_skips_pipeline_parents_and_missing_caps() {
  queued $A $B $C
  task $A "required caps: go" "pipeline id: pl-1"
  task $B "required caps: go,rust"
  task $C "required caps:  sh "
  tick
  expect_rc 0
  expect_woken "queued task $C"
}

case_pick_reads_the_header_only() {
  # Mend: a brief's own lines never decide a wake.
  queued $A $B
  task $A "title: a" "" "pipeline id: pl-9" "required caps: rust"
  task $B "title: b"
  tick
  expect_rc 0
  expect_woken "queued task $A"
}

case_pick_vanished_task_does_not_stop_the_tick() {
  queued $A $B
  task $B "required caps: go"
  tick
  expect_rc 0
  expect_woken "queued task $A"
}

case_pick_ids_by_shape() {
  printf 'ID STATUS\nAAAAAAAAAAAAAAAA queued\naaaaaaaaaaaaaaa queued\n%s queued\n' $B >"$FX/board.out"
  task $B "required caps: go"
  tick
  expect_rc 0
  expect_woken "queued task $B"
}

# ---- repeat-wake records

case_repeat_three_wakes_skip() {
  queued $A $B
  printf '%s 3 %s\n' $A $((NOW - 60)) >"$H/.role-wake.coder.task-picks"
  tick
  expect_rc 0
  expect_log "skipping $A: woken 3 times in the last 60m and still queued"
  expect_woken "queued task $B"
  expect_no_zelto "task show $A"
  expect_file "$H/.role-wake.coder.task-picks" "$A 3 $((NOW - 60))
$B 1 $NOW"
}

case_repeat_expired_record_is_pruned() {
  queued $A
  printf '%s 3 %s\n%s 1 %s\n' $A $((NOW - 3601)) $C $((NOW - 10)) >"$H/.role-wake.coder.task-picks"
  echo 3 >"$H/wake.rc"
  tick
  expect_rc 3
  expect_woken "queued task $A"
  # Expired, and a task no longer queued: both gone; a busy decline counts nothing.
  expect_file "$H/.role-wake.coder.task-picks" ""
}

case_repeat_count_09_is_nine() {
  queued $A
  env_set TASK_REPICK_MAX=10
  printf '%s 09 %s\n' $A $((NOW - 5)) >"$H/.role-wake.coder.task-picks"
  tick
  expect_rc 0
  expect_file "$H/.role-wake.coder.task-picks" "$A 10 $NOW"
}

case_repeat_future_record_dropped() {
  queued $A
  printf '%s 3 %s\n' $A $((NOW + 301)) >"$H/.role-wake.coder.task-picks"
  tick
  expect_rc 0
  expect_no_log "skipping"
  expect_file "$H/.role-wake.coder.task-picks" "$A 1 $NOW"
}

case_repeat_max_zero_never_touches_the_record() {
  queued $A
  env_set TASK_REPICK_MAX=0
  printf '%s 9 %s\n' $A $NOW >"$H/.role-wake.coder.task-picks"
  chmod 000 "$H/.role-wake.coder.task-picks"
  tick
  chmod 600 "$H/.role-wake.coder.task-picks"
  expect_rc 0
  expect_woken "queued task $A"
  expect_file "$H/.role-wake.coder.task-picks" "$A 9 $NOW"
}

case_knob_warnings() {
  queued $A
  env_set TASK_REPICK_MAX=abc TASK_REPICK_TTL_MIN=123456 BUSY_STUCK_MINUTES=x
  tick
  expect_rc 0
  expect_log "WARNING: TASK_REPICK_MAX=abc is not a short non-negative integer, so the repeat-wake threshold cannot be read from it — using the default of 3 for this tick. Task wakes still fire."
  expect_log "WARNING: TASK_REPICK_TTL_MIN=123456 is not a short non-negative integer, so how long a repeat-wake record survives cannot be read from it — using the default of 60 minutes for this tick. Task wakes still fire."
  expect_log "WARNING: BUSY_STUCK_MINUTES=x"
  expect_woken "queued task $A"
}

# ---- duties

case_backoff_due_at_20_not_19() {
  env_set DUTY_EVERY=5m
  echo 2 >"$H/.role-wake.fails"
  echo $((NOW - 19 * 60)) >"$H/.role-wake.duty-run"
  tick
  expect_rc 3
  expect_log "WARNING: 2 consecutive failed wakes — interval backed off from 300s to 1200s"
  NOW=$((NOW + 60))
  tick
  expect_rc 0
  expect_woken "scheduled sweep (every 5m)"
  expect_file "$H/.role-wake.fails" 0
  expect_file "$H/.role-wake.duty-run" "$NOW"
}

case_failed_wake_restarts_the_sweep_clock() {
  queued $A
  echo 1 >"$H/wake.rc"
  echo 1 >"$H/.role-wake.fails"
  tick
  expect_rc 1
  expect_log "WARNING: wake FAILED (rc=1), 2 consecutive — next scheduled wake is backed off"
  expect_file "$H/.role-wake.fails" 2
  expect_file "$H/.role-wake.duty-run" "$NOW"
}

case_delivered_task_wake_keeps_the_sweep_clock() {
  queued $A
  env_set DUTY_EVERY=1h
  echo 123 >"$H/.role-wake.duty-run"
  tick
  expect_rc 0
  expect_file "$H/.role-wake.duty-run" 123
}

case_daily_duty() {
  env_set DUTY_TIME=12:30
  NOW=$((T0 + 29 * 60)) # 12:29
  tick
  expect_rc 3
  NOW=$((T0 + 30 * 60))
  tick
  expect_rc 0
  expect_woken "daily duty (12:30)"
  expect_file "$H/.role-wake.duty-day" 2025-05-01
  rm "$H/wake.log"
  tick
  expect_rc 3
  expect_not_woken
}

# ---- busy episodes

case_busy_first_reading() {
  queued $A
  echo 3 >"$H/wake.rc"
  tick
  expect_rc 3
  expect_file "$H/.role-wake.busy-since" "$NOW $NOW 0"
}

case_busy_gap_resets_the_episode() {
  queued $A
  echo 3 >"$H/wake.rc"
  echo "$((NOW - 7200)) $((NOW - 1200)) 0" >"$H/.role-wake.busy-since"
  tick
  expect_rc 3
  expect_log "coder busy episode reset: 20m since the last busy reading"
  expect_no_zelto "msg send"
  expect_file "$H/.role-wake.busy-since" "$NOW $NOW 0"
}

case_busy_old_form_starts_fresh() {
  queued $A
  echo 3 >"$H/wake.rc"
  echo "$((NOW - 7200))" >"$H/.role-wake.busy-since"
  tick
  expect_log "coder busy stamp is the pre-episode format — starting a fresh episode"
  expect_no_zelto "msg send"
  expect_file "$H/.role-wake.busy-since" "$NOW $NOW 0"
}

case_busy_escalates_once_to_manager() {
  queued $A
  echo 3 >"$H/wake.rc"
  echo "$((NOW - 46 * 60)) $((NOW - 60)) 0" >"$H/.role-wake.busy-since"
  tick
  expect_log "WARNING: coder has read BUSY for 46m — a session hung mid-turn blocks every wake; check the pane"
  expect_zelto "msg send manager ROLE-WAKE ESCALATION: coder has read BUSY for 46m (threshold 45m) in zk-test."
  expect_file "$H/.role-wake.busy-since" "$((NOW - 46 * 60)) $NOW 1"
  : >"$H/zelto.log"
  NOW=$((NOW + 60))
  tick
  expect_no_zelto "msg send"
}

case_busy_manager_escalates_to_lead() {
  roster "NAME   ROLE     HOST  CAPS" "mgr    manager  h1    plan"
  env_set ROLE_NAME=manager ROLE_WAKE_RESTART_ROLES=none DUTY_EVERY=1
  echo 3 >"$H/wake.rc"
  echo "$((NOW - 50 * 60)) $((NOW - 60)) 0" >"$H/.role-wake.busy-since"
  echo 1 >"$FX/msg.rc"
  tick
  expect_zelto "msg send lead ROLE-WAKE ESCALATION: manager has read BUSY for 50m"
  expect_log "WARNING: could not send the busy escalation for manager — will retry next tick"
  expect_file "$H/.role-wake.busy-since" "$((NOW - 50 * 60)) $NOW 0"
}

case_delivered_wake_clears_busy() {
  queued $A
  echo "$((NOW - 60)) $((NOW - 60)) 0" >"$H/.role-wake.busy-since"
  tick
  expect_rc 0
  expect_file "$H/.role-wake.busy-since" ""
}

# ---- configuration

case_bad_pattern_refuses() {
  env_set "BUSY_PATTERN='(unclosed'"
  tick
  expect_rc 1
  expect_log "ERROR: BUSY_PATTERN is not a valid extended regex (grep rc=2): '(unclosed' — refusing to run rather than risk waking a working agent"
}

case_no_role_name() {
  printf 'TMUX_SESSION=zk-test\n' >"$H/.role-wake.env"
  tick
  expect_rc 1
  expect_log "ROLE_NAME must be set in $H/.role-wake.env or environment"
}

case_probe_only_cleared() {
  queued $A
  env_set WAKE_PROBE_ONLY=1 WAKE_REFUSE_FROZEN=1
  cat >>"$BIN/wake-role.sh" <<'W'
wake_role() { echo "probe=${WAKE_PROBE_ONLY-unset} frozen=${WAKE_REFUSE_FROZEN-unset}" >>"$HOME/wake.log"; }
W
  EXTRA_ENV="WAKE_PROBE_ONLY=1" tick
  expect_rc 0
  expect_woken "probe=unset frozen=unset"
}

# ---- tmux

start_agent() { TMUX_TMPDIR=$H/tmux tmux new-session -d -s zk-test "python3 $HERE/fakeagent.py $*"; }

case_tmux_live_seat_heartbeats() {
  start_agent
  echo 2 >"$H/.role-wake.restarts"
  sleep 0.3
  tick
  expect_zelto "session heartbeat"
  expect_file "$H/.role-wake.restarts" 0
}

case_tmux_dead_not_eligible() {
  tick
  expect_rc 3
  expect_log "ERROR: no live tmux session 'zk-test' for role coder — NOT heartbeating"
  expect_no_zelto "session heartbeat"
}

case_tmux_dead_manager_restarted() {
  roster "NAME   ROLE     HOST  CAPS" "mgr    manager  h1    plan"
  env_set ROLE_NAME=manager "ROLE_WAKE_START_CMD='python3 $HERE/fakeagent.py'"
  echo $((NOW - 90)) >"$H/.role-wake.duty-run"
  tick
  expect_log "session 'zk-test' for role manager is dead — killing husk and restarting (attempt 1/4)"
  expect_log "restart notice DELIVERED to zk-test:0.0 for role manager (attempt 1/4)"
  expect_log "role manager session 'zk-test' successfully restarted (attempt 1/4)."
  expect_file "$H/.role-wake.restarts" 0
  expect_zelto "session heartbeat"
  grep -q "RESTART role=manager session=zk-test attempt=1/4 dead_for=90s" "$H/.role-wake.restart-log" ||
    fail "restart log: $(cat "$H/.role-wake.restart-log" 2>/dev/null)"
  TMUX_TMPDIR=$H/tmux tmux capture-pane -p -t zk-test | grep -qF "[role-wake NOTICE] Session DIED" ||
    fail "notice not in the pane"
}

case_tmux_restart_cap_reached() {
  roster "NAME   ROLE     HOST  CAPS" "mgr    manager  h1    plan"
  env_set ROLE_NAME=manager
  echo 4 >"$H/.role-wake.restarts"
  tick
  expect_log "ERROR: restart cap reached (4 >= 4) for role manager — NOT restarting"
  expect_file "$H/.role-wake.restarts" 4
}

case_tmux_restarted_but_not_ready() {
  roster "NAME   ROLE     HOST  CAPS" "mgr    manager  h1    plan"
  env_set ROLE_NAME=manager "ROLE_WAKE_START_CMD='python3 $HERE/fakeagent.py trust'"
  echo 1 >"$H/.role-wake.restarts"
  tick
  expect_log "ERROR: 'zk-test' for role manager started but is NOT READY — NOT heartbeating, counter NOT reset. Attempt 2."
  expect_file "$H/.role-wake.restarts" 2
  expect_no_zelto "session heartbeat"
  : >"$H/zelto.log"
  tick
  expect_log "EXISTS but is NOT READY (blocked on a prompt)"
  expect_no_zelto "session heartbeat"
  expect_file "$H/.role-wake.restarts" 2
}

cases=$(declare -F | awk '{print $3}' | grep '^case_')
for CASE in $cases; do
  setup
  EXTRA_ENV=""
  OUT="" RC=""
  "$CASE"
  teardown
done
count=$(wc -w <<<"$cases")
if [ "$failures" -gt 0 ]; then
  echo "role-wake: $failures failure(s) in $count cases"
  exit 1
fi
echo "role-wake: $count cases passed"
