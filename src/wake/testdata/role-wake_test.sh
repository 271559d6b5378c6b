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

# The scripts are checked once, by the first of the table's shards.
if [ "${GTEST_SHARD_INDEX:-0}" = 0 ]; then
  bash -n "$SCRIPT" || { echo "FAIL: bash -n"; exit 1; }
  (cd "$TOOLING" && shellcheck -x role-wake.sh wake-role.sh role-wake-tick.sh) || { echo "FAIL: shellcheck"; exit 1; }
fi

setup() {
  H=$(mktemp -d)
  BIN=$H/.local/bin
  FX=$H/fx
  mkdir -p "$BIN" "$FX" "$H/tmux"
  cp "$SCRIPT" "$BIN/role-wake.sh"
  cat >"$BIN/wake-role.sh" <<'W'
wake_role() {
  local rc=0 kind=wake
  [ "${WAKE_PROBE_ONLY:-}" = 1 ] && kind=probe
  [ "$2" = /clear ] && kind=clear
  printf '%s [%s scope=%s frozen=%s]\n' "$*" "$kind" "${WAKE_SUBMIT_SCOPE:-}" "${WAKE_REFUSE_FROZEN:-}" >>"$HOME/wake.log"
  [ -f "$HOME/wake.rc" ] && rc=$(cat "$HOME/wake.rc")
  [ -f "$HOME/$kind.rc" ] && rc=$(cat "$HOME/$kind.rc")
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
  "board "*)
    if [[ $* == *claimed* ]]; then [ -f "$fx/claimed.out" ] || exit 1; cat "$fx/claimed.out"; exit; fi
    [ -f "$fx/board.out" ] || exit 1; cat "$fx/board.out" ;;
  "inbox --ids")
    [ -f "$fx/inbox.err" ] && cat "$fx/inbox.err" >&2
    cat "$fx/inbox.out" 2>/dev/null
    exit "$(cat "$fx/inbox.rc" 2>/dev/null || echo 0)" ;;
  "workers ") [ -f "$fx/workers.out" ] || exit 1; cat "$fx/workers.out" ;;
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
  # Ready once the pane has drawn (a busy machine takes its time).
  local i
  for i in $(seq 300); do
    [ -n "$(TMUX_TMPDIR=$H/tmux tmux capture-pane -p -t zk-test 2>/dev/null | tr -d '[:space:]')" ] && break
    sleep 0.1
  done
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

# The restart's own pauses (for the new session to come up, for a typed
# notice to show) are bounds a loaded machine's python3 start can exceed:
# here a pause lasts until the pane has drawn and then stood still for a
# moment, up to a minute.
settling_sleep() {
  cat >"$BIN/sleep" <<'S'
#!/usr/bin/env bash
prev="" i
for i in $(seq 600); do
  now=$(tmux capture-pane -p -t zk-test 2>/dev/null)
  if [ -n "${now//[[:space:]]/}" ] && [ "$now" = "$prev" ]; then exit 0; fi
  prev=$now
  /bin/sleep 0.1
done
S
}

case_tmux_dead_manager_restarted() {
  roster "NAME   ROLE     HOST  CAPS" "mgr    manager  h1    plan"
  env_set ROLE_NAME=manager "ROLE_WAKE_START_CMD='python3 $HERE/fakeagent.py'"
  settling_sleep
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

# ---- the clear-between-tasks gate (B is offered; A was woken for before)

OWED=.role-wake.coder.task-owed
MARKER=.role-wake.coder.lesson-done

gate_seat() {
  env_set CLEAR_BETWEEN_TASKS=1
  printf 'ID    NAME      STATUS      AGE   ROLE   CAPS\nw-9   seat-b    idle        now   coder  go\nw-1   seat-a    turn 3/40   now   coder  go\n' >"$FX/workers.out"
  printf 'ALL PROJECTS\nID                PRI  TYPE  STATUS   QUEUED(created)  BRIEF\n' >"$FX/claimed.out"
  queued $B
  task $B "id: $B" "status: queued" "required caps: go"
}
owe() { echo "$1" >"$H/$OWED"; }
lessons() { printf '%s\n' "$@" >>"$H/$MARKER"; }
calls_of() { grep -c "\[$1 " "$H/wake.log" 2>/dev/null; }
expect_calls() { # expect_calls <probes> <clears> <wakes>
  local got
  got="$(calls_of probe) $(calls_of clear) $(calls_of wake)"
  [ "$got" = "$*" ] || fail "probe/clear/wake calls: $got, want $*"$'\n'"$(cat "$H/wake.log" 2>/dev/null)"
}

case_gate_off_unless_exactly_1() {
  env_set CLEAR_BETWEEN_TASKS=yes
  gate_seat
  sed -i '$d' "$H/.role-wake.env"
  owe $A
  task $A "status: done" "assigned worker: w-1"
  tick
  expect_rc 0
  expect_calls "0 0 1"
  expect_no_log "clear-between-tasks"
  expect_file "$H/$OWED" $A
}

case_gate_nothing_owed() {
  gate_seat
  tick
  expect_rc 0
  expect_log "clear-between-tasks: no earlier task wake is owed a clear, so $B is woken from the current context"
  expect_calls "0 0 1"
  expect_file "$H/$OWED" $B
}

case_gate_done_with_lesson_clears_then_wakes() {
  gate_seat
  owe $A
  lessons $C $A cccccccccccccccd
  task $A "status: done" "assigned worker: w-1" "" "status: claimed"
  tick
  expect_rc 0
  expect_log "clear-between-tasks: task $A is done and its lesson is recorded; clearing the context before waking for $B"
  expect_log "clear-between-tasks: context cleared after $A"
  expect_woken "coder /clear [clear scope=input-box frozen=1]"
  expect_woken "coder queued task $B — claim and start [wake scope= frozen=]"
  expect_calls "0 1 1"
  expect_file "$H/$OWED" $B
}

case_gate_run_together_ids() {
  gate_seat
  owe $A
  lessons "$C$A"
  task $A "status: failed" "assigned worker: w-1"
  tick
  expect_log "context cleared after $A"
}

case_gate_other_claims_keep_the_context() {
  gate_seat
  owe $A
  lessons $A
  task $A "status: done" "assigned worker: w-1"
  printf '%s  5  execute  claimed  —  other\n' $C >>"$FX/claimed.out"
  task $C "status: claimed" "assigned worker: w-1"
  tick
  expect_rc 0
  expect_log "clear-between-tasks: task $A is done and its lesson is recorded, but this seat still holds $C, whose context a /clear would lose. No /clear; $B is woken from the current context"
  expect_calls "0 0 1"
}

case_gate_claims_unreadable() {
  gate_seat
  owe $A
  lessons $A
  task $A "status: done" "assigned worker: w-1"
  printf 'PROJECT default  (--all for every project)\n' >"$FX/claimed.out"
  tick
  expect_log "clear-between-tasks: task $A is done and its lesson is recorded, but the tasks this seat still holds cannot be read. No /clear; $B is woken from the current context"
  expect_calls "0 0 1"
}

case_gate_clear_refused_frozen() {
  gate_seat
  owe $A
  lessons $A
  task $A "status: done" "assigned worker: w-1"
  echo 5 >"$H/clear.rc"
  tick
  expect_rc 0
  expect_log "but the pane reads FROZEN, which is not idle. No /clear; $B gets the wake a seat without the key would get, and once it is delivered the clear is owed after $B instead"
  expect_log "clear-between-tasks: one clear skipped. The clear after $A was refused on a FROZEN pane and $B was woken from the current context; the clear is now owed after $B"
  expect_file "$H/$OWED" $B
}

case_gate_clear_declined_busy() {
  gate_seat
  owe $A
  lessons $A
  task $A "status: done" "assigned worker: w-1"
  echo 3 >"$H/clear.rc"
  tick
  expect_rc 3
  expect_log "clear-between-tasks: /clear was not delivered (rc=3); no task wake this tick, and the clear is retried next tick"
  expect_calls "0 1 0"
  expect_file "$H/$OWED" $A
}

case_gate_status_unreadable_holds() {
  gate_seat
  owe $A
  tick
  expect_rc 3
  expect_log "clear-between-tasks: HOLDING. The status of task $A cannot be read, so the seat may still be working on it. No /clear and no wake for $B."
  expect_calls "1 0 0"
  expect_file "$H/$OWED.holds" "$A 1"
}

case_gate_requeued_owed_task_offered_again() {
  gate_seat
  owe $B
  tick
  expect_rc 0
  expect_log "clear-between-tasks: task $B is queued again and is the task being offered, so it is woken for without a clear"
  expect_calls "0 0 1"
  expect_file "$H/$OWED" $B
}

case_gate_no_assigned_worker_gives_up() {
  gate_seat
  owe $A
  task $A "status: cancelled"
  tick
  expect_log "clear-between-tasks: task $A is cancelled with no assigned worker, so whether this seat held it cannot be read"
  expect_calls "0 0 1"
  expect_file "$H/$OWED" $B
}

case_gate_own_id_unreadable_holds() {
  gate_seat
  owe $A
  task $A "status: done" "assigned worker: w-1"
  rm "$FX/workers.out"
  tick
  expect_rc 3
  expect_log "clear-between-tasks: HOLDING. Task $A is done, held by worker w-1, and this seat's own worker id cannot be read from 'zelto workers' (name 'seat-a'). No /clear and no wake for $B."
}

case_gate_held_by_another_worker() {
  gate_seat
  owe $A
  task $A "status: claimed" "assigned worker: w-9"
  tick
  expect_log "clear-between-tasks: task $A is claimed and held by worker w-9, not this seat (w-1), so no lesson is owed here."
  expect_calls "0 0 1"
}

case_gate_missing_lesson_six_holds_then_escalates() {
  gate_seat
  owe $A
  lessons $C
  task $A "status: done" "assigned worker: w-1"
  local i
  for i in 1 2 3 4 5 6; do
    tick
    expect_rc 3
  done
  expect_log "clear-between-tasks: HOLDING. Task $A is done but its lesson step is not recorded ($H/$MARKER does not list $A; its last line is '$C'). No /clear and no wake for $B until the seat appends $A there."
  expect_file "$H/$OWED.holds" "$A 6"
  tick
  expect_rc 0
  expect_log "clear-between-tasks: ESCALATED. The seat has been held on task $A for 7 ticks, the last with an idle pane (CLEAR_HOLD_MAX_TICKS=6). No /clear; the clear is given up and $B gets the wake a seat without the key would get"
  expect_calls "7 0 1"
  expect_file "$H/$OWED" $B
  [ ! -e "$H/$OWED.holds" ] || fail "hold record kept"
}

case_gate_own_claim_busy_ticks_uncounted() {
  gate_seat
  owe $A
  task $A "status: claimed" "assigned worker: w-1"
  echo 3 >"$H/probe.rc"
  tick
  expect_rc 3
  expect_log "clear-between-tasks: HOLDING. Task $A is 'claimed' and held by this seat, so the seat may still be working on it. No /clear and no wake for $B."
  [ ! -e "$H/$OWED.holds" ] || fail "busy own hold counted"
  rm "$H/probe.rc"
  tick
  expect_rc 3
  expect_file "$H/$OWED.holds" "$A 1"
  echo 3 >"$H/probe.rc"
  tick
  expect_file "$H/$OWED.holds" "$A 1"
}

case_gate_other_busy_hold_counted_to_the_bound() {
  gate_seat
  env_set CLEAR_HOLD_MAX_TICKS=1
  owe $A
  task $A "status: done" "assigned worker: w-1"
  echo 3 >"$H/probe.rc"
  tick
  expect_rc 3
  expect_file "$H/$OWED.holds" "$A 1"
  tick
  expect_rc 3
  expect_log "clear-between-tasks: ESCALATED. The seat has been held on task $A for 2 ticks, the last with a busy pane (CLEAR_HOLD_MAX_TICKS=1). No /clear; the clear is given up, and the next idle tick wakes the seat for $B as a seat without the key would be woken"
  expect_calls "2 0 0"
  expect_file "$H/$OWED" ""
}

case_gate_frozen_rescue_then_the_clear_moves() {
  gate_seat
  owe $A
  task $A "status: claimed" "assigned worker: w-1"
  echo 5 >"$H/probe.rc"
  tick
  expect_rc 0
  expect_log "clear-between-tasks: the pane reads FROZEN while the seat is held; sending the wake a seat without the key would get"
  expect_file "$H/$OWED" $A
  expect_file "$H/$OWED.rescued" $B
  # A done with its lesson; the clear moves to the rescued B.
  rm "$H/probe.rc" "$H/wake.log"
  task $A "status: done" "assigned worker: w-1"
  task $B "status: done" "assigned worker: w-1" "required caps: go"
  lessons $A $B
  tick
  expect_log "clear-between-tasks: task $A is done and its lesson is recorded, and the seat was since woken for $B as a frozen-pane rescue, so the clear is now owed after $B"
  expect_log "context cleared after $B"
  expect_calls "0 1 1"
}

case_gate_moved_past_the_owed_task() {
  gate_seat
  owe $A
  echo $C >"$H/$OWED.rescued"
  lessons $C
  task $A "status: done" "assigned worker: w-1"
  tick
  expect_log "clear-between-tasks: task $A is done, and $H/$MARKER lists $C, a task this seat was woken for as a frozen-pane rescue while it held $A, but not $A, so the seat has moved past $A without recording its lesson."
  expect_calls "0 0 1"
}

case_gate_two_rows_one_role_stands_aside() {
  gate_seat
  roster "NAME       ROLE      HOST   STATUS     LAST-SEEN  MAX-TIER  CAPS" \
    "seat-a     coder     h1     idle       now        -         go" \
    "seat-c     coder     h2     idle       now        -         go"
  owe $A
  tick
  expect_log "clear-between-tasks: standing aside this tick. 2 sessions share role coder, so this seat's own row cannot be told apart; no /clear, and $B is woken from the current context"
  expect_calls "0 0 1"
  expect_file "$H/$OWED" $B
}

case_gate_lock_held_exits_3() {
  gate_seat
  owe $A
  lessons $A
  task $A "status: done" "assigned worker: w-1"
  # Held until the tick has run, from before it starts.
  flock -o "$H/$OWED.lock" sh -c 'touch "$1"; exec sleep 120' sh "$H/held" &
  local holder=$!
  local i
  for i in $(seq 300); do
    [ -e "$H/held" ] && break
    sleep 0.1
  done
  tick
  pkill -P "$holder"
  wait "$holder" 2>/dev/null
  expect_rc 3
  expect_log "clear-between-tasks: another tick holds $H/$OWED.lock, so this one types nothing and leaves $B to it"
  expect_not_woken
}

case_gate_prunes_a_long_marker() {
  gate_seat
  owe $A
  task $A "status: done" "assigned worker: w-1"
  local i
  for i in $(seq 1000 1064); do printf '%016d\n' "$i" >>"$H/$MARKER"; done
  lessons $A $A
  tick
  expect_log "clear-between-tasks: pruned $H/$MARKER from 67 lines to the 1 still relevant"
  expect_file "$H/$MARKER" $A
  expect_log "context cleared after $A"
  ls "$H"/.role-wake.coder.lesson-done.prune.* >/dev/null 2>&1 && fail "prune temp left"
}

# ---- the mail trigger

inbox() { printf '%s\n' "$@" >"$FX/inbox.out"; }
ids() { # ids <from> <to>: 16-hex ids, newest first as the inbox lists them
  local i
  for i in $(seq "$2" -1 "$1"); do printf '%016x\t%s\n' "$i" "${SENDER:-peer}"; done
}

case_mail_25_named_20_then_5() {
  ids 1 25 >"$FX/inbox.out"
  tick
  expect_rc 0
  expect_woken "coder new mail (0000000000000001) + 19 more: 0000000000000002"
  expect_woken "0000000000000014 (+5 more unseen, not named this tick — run \`zelto inbox --ids\`)"
  expect_log "stamp advanced after delivered wake for role coder"
  [ "$(grep -c . "$H/.role-wake.coder.seen")" = 20 ] || fail "seen: $(cat "$H/.role-wake.coder.seen")"
  : >"$H/wake.log"
  tick
  expect_woken "coder new mail (0000000000000015) + 4 more: 0000000000000016 0000000000000017 0000000000000018 0000000000000019 [wake"
  [ "$(grep -c . "$H/.role-wake.coder.seen")" = 25 ] || fail "seen after the second"
  : >"$H/wake.log"
  tick
  expect_rc 3
  expect_not_woken
}

case_mail_self_sent_wakes_nobody() {
  SENDER=seat-a ids 1 1 >"$FX/inbox.out"
  tick
  expect_rc 3
  expect_not_woken
  ids 2 2 >>"$FX/inbox.out"
  tick
  expect_woken "coder new mail (0000000000000002) [wake"
  expect_file "$H/.role-wake.coder.seen" "0000000000000001
0000000000000002"
}

case_mail_system_sender_never_filtered() {
  printf '%016x\t\n' 7 >"$FX/inbox.out"
  roster "NAME   ROLE   HOST  CAPS" "       coder  h1    go"
  tick
  expect_woken "new mail (0000000000000007)"
}

case_mail_bad_caps_warn_and_use_20() {
  local cap
  for cap in abc 0 -1; do
    rm -f "$H/.role-wake.coder.seen" "$H/wake.log"
    sed -i '/^MAIL_WAKE_NAME_MAX/d' "$H/.role-wake.env"
    env_set "MAIL_WAKE_NAME_MAX=$cap"
    ids 1 21 >"$FX/inbox.out"
    tick
    expect_rc 0
    expect_woken "+ 19 more"
    expect_woken "(+1 more unseen"
  done
  expect_log "WARNING: MAIL_WAKE_NAME_MAX=\"-1\" is not a non-negative integer. A non-numeric cap makes awk compare NR <= n as strings"
  OUT=""
  env_set MAIL_WAKE_NAME_MAX=0
  rm -f "$H/.role-wake.coder.seen"
  tick
  expect_log "WARNING: MAIL_WAKE_NAME_MAX=0 names no ids at all, so every tick would wake this seat with an empty id list and stamp nothing, forever — using the default of 20 for this tick."
}

case_mail_young_waits_behind_a_task_and_the_cap_is_not_read() {
  queued $A
  env_set MAIL_WAKE_NAME_MAX=abc
  ids 1 2 >"$FX/inbox.out"
  tick
  expect_rc 0
  expect_woken "queued task $A — claim and start"
  expect_no_log "MAIL_WAKE_NAME_MAX"
  [ ! -e "$H/.role-wake.coder.seen" ] || fail "stamped by a task wake"
  expect_file "$H/.role-wake.coder.first-seen" "0000000000000001 $NOW
0000000000000002 $NOW"
  # 30 minutes on, the same mail outranks the task.
  NOW=$((NOW + 1800))
  : >"$H/wake.log"
  tick
  expect_woken "new mail (0000000000000001) + 1 more: 0000000000000002 — unread 30m, ahead of queued work"
  expect_file "$H/.role-wake.coder.seen" "0000000000000001
0000000000000002"
  expect_file "$H/.role-wake.coder.task-picks" "$A 1 $T0"
}

case_mail_stale_zero_always_first_and_bad_stale_warns() {
  queued $A
  env_set MAIL_STALE_MIN=0
  ids 1 1 >"$FX/inbox.out"
  tick
  expect_woken "new mail (0000000000000001) — unread 0m, ahead of queued work"
  sed -i '/^MAIL_STALE_MIN/d' "$H/.role-wake.env"
  env_set MAIL_STALE_MIN=x
  ids 2 2 >"$FX/inbox.out"
  tick
  expect_log "WARNING: MAIL_STALE_MIN=x is not a non-negative integer, so how stale unread mail must be before it outranks a queued task cannot be read from it — using the default of 30 minutes for this tick. Mail and task wakes both still fire."
}

case_mail_failed_read_is_not_an_empty_inbox() {
  echo 1 >"$FX/inbox.rc"
  printf 'zelto inbox: coordinator unreachable\nmore\n' >"$FX/inbox.err"
  tick
  expect_rc 3
  expect_log "inbox read FAILING (rc=1): zelto inbox: coordinator unreachable — new mail is NOT being detected; this is a failed read, not an empty inbox"
}

case_mail_junk_suppresses() {
  inbox "ID  FROM  SUBJECT" "$(printf '%016x\tpeer' 1)"
  tick
  expect_rc 3
  expect_log "inbox --ids returned 1 line(s) that are not id records, first: ID  FROM  SUBJECT — MAIL WAKE SUPPRESSED this tick, and the seen stamp is left untouched."
  [ ! -e "$H/.role-wake.coder.seen" ] || fail "stamp touched"
}

case_mail_busy_decline_keeps_the_ids() {
  ids 1 2 >"$FX/inbox.out"
  echo 3 >"$H/wake.rc"
  tick
  expect_rc 3
  [ ! -e "$H/.role-wake.coder.seen" ] || fail "stamped after a decline"
  ls "$H"/.role-wake.coder.seen.* >/dev/null 2>&1 && fail "staged union left"
  rm "$H/wake.rc"
  : >"$H/wake.log"
  tick
  expect_woken "new mail (0000000000000001) + 1 more: 0000000000000002"
}

case_mail_two_roles_one_home() {
  ids 1 1 >"$FX/inbox.out"
  tick
  expect_woken "coder new mail (0000000000000001)"
  roster "NAME   ROLE    HOST  CAPS" "rv     review  h1    go"
  env_set ROLE_NAME=review
  : >"$H/wake.log"
  tick
  expect_woken "review new mail (0000000000000001)"
  [ -e "$H/.role-wake.review.seen" ] || fail "no review stamp"
}

case_mail_off() {
  env_set MAIL_WAKE=0
  ids 1 1 >"$FX/inbox.out"
  tick
  expect_rc 3
  expect_no_zelto "inbox"
}

cases=$(declare -F | awk '{print $3}' | grep '^case_')
# CTest may run the table in shards side by side, as GoogleTest's sharding
# variables say: this one runs every n-th case.
shards=${GTEST_TOTAL_SHARDS:-1} shard=${GTEST_SHARD_INDEX:-0} n=0 count=0
for CASE in $cases; do
  n=$((n + 1))
  [ $(((n - 1) % shards)) = "$shard" ] || continue
  count=$((count + 1))
  setup
  EXTRA_ENV=""
  OUT="" RC=""
  "$CASE"
  teardown
done
if [ "$failures" -gt 0 ]; then
  echo "role-wake: $failures failure(s) in $count cases"
  exit 1
fi
echo "role-wake: $count cases passed"
