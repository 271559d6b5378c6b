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
MAIL_SEEN_STAMP=${MAIL_SEEN_STAMP:-$HOME/.role-wake.$ROLE_NAME.mail-seen}
CLEAR_BETWEEN_TASKS=${CLEAR_BETWEEN_TASKS:-0}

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
while IFS= read -r row; do
  [ "$found" -eq 0 ] || continue # read on to the end
  cell=$(trim "${row:role_off:role_end-role_off}")
  if [ "$cell" = "$ROLE_NAME" ]; then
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

# The mail trigger stages the seen stamp a delivered mail wake advances; this
# payload carries none, so mail never takes a tick here.
MAIL_STAGED=""
if ! declare -F role_wake_mail >/dev/null; then
  role_wake_mail() { :; }
fi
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

# ---- 14. Delivery

log "waking $ROLE_NAME: $REASON — proceeding to check tmux"
rc=1
# shellcheck source=wake-role.sh
if ! . "$SCRIPT_DIR/wake-role.sh"; then
  log "ERROR: cannot source $SCRIPT_DIR/wake-role.sh"
elif [ "$CLEAR_BETWEEN_TASKS" = 1 ] && [ -n "$PICKED" ] && [ "$REASON" = "$TASK_REASON" ] &&
  declare -F role_wake_clear_gate >/dev/null; then
  role_wake_clear_gate "$ROLE_NAME" "$REASON"
  rc=$?
else
  wake_role "$ROLE_NAME" "$REASON"
  rc=$?
fi

# ---- 15. Outcome

discard_staged() { [ -z "$MAIL_STAGED" ] || rm -f "$MAIL_STAGED"; }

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
