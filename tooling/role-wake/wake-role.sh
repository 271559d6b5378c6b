#!/usr/bin/env bash
# Wake delivery, sourced by role-wake.sh (or on its own):
#   wake_role <role> <message>
# finds the role's tmux session, refuses to interrupt a working agent, types
# the message into the active pane, submits it with a separate Enter and
# verifies that the submit really happened. It never creates a session and
# never starts an agent. Declining is the safe direction: a declined wake is
# retried next tick, a wake typed into a working pane interrupts it.
#
# Returns 0 delivered (with WAKE_PROBE_ONLY=1: the pane is not busy, nothing
# typed); 1 an error; 3 declined, the agent is busy; 5 (probe-only or
# WAKE_REFUSE_FROZEN=1 only) the pane reads frozen and nothing was typed.
# shellcheck shell=bash

if ! declare -F log >/dev/null; then
  log() { printf '[wake-role] %s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*"; }
fi

# wake_sleep_secs <variable> <default>: seconds to sleep. Its standard output
# is the value, so its warnings go to standard error.
if ! declare -F wake_sleep_secs >/dev/null; then
  wake_sleep_secs() {
    local name=$1 default=$2 value
    if [ -z "${!name+set}" ]; then
      printf '%s\n' "$default"
      return
    fi
    value=${!name}
    if [[ ! $value =~ ^[0-9]+$ ]] || [[ $value =~ ^0[0-9] ]]; then
      log "WARNING: $name='$value' is not a non-negative integer — falling back to default ($default)" >&2
      printf '%s\n' "$default"
    elif [ "${#value}" -gt 2 ] || [ "$((10#$value))" -gt 10 ]; then
      log "WARNING: $name=$value exceeds the maximum of 10s — clamping to 10" >&2
      printf '10\n'
    else
      printf '%s\n' "$((10#$value))"
    fi
  }
fi

# The text with trailing blank rows dropped, then its last $1 rows. Trimming
# first matters: a fresh session's content sits at the top of the screen.
wake_bottom_rows() {
  awk -v n="$1" '{ row[NR] = $0 } NF { last = NR }
    END { s = last - n + 1; if (s < 1) s = 1; for (i = s; i <= last; i++) print row[i] }'
}

# The first 40 characters of a text; the last 40 (the whole text when it is
# no longer). Only probes are cut, never the typed text.
wake_head_probe() { printf '%s' "${1:0:40}"; }
wake_tail_probe() {
  if [ "${#1}" -le 40 ]; then printf '%s' "$1"; else printf '%s' "${1: -40}"; fi
}
# Only ASCII letters and digits survive: wrapping, borders, indentation and
# the prompt marker cannot hide the text.
wake_alnum() {
  local s=$1
  printf '%s' "${s//[^A-Za-z0-9]/}"
}

# The rows strictly between the last two separator rows of a screen, when
# the first of them begins with the prompt marker; status 1 when there is no
# such box. A separator row, blanks removed, is ten or more "─", an optional
# label, then "─" again (the tool writes the seat's name into its top one).
wake_input_box() {
  local rows=() seps=() squeezed i first
  local sep_re='^(─){10}(─)*[[:alnum:]_.:-]*(─)*$'
  mapfile -t rows
  for i in "${!rows[@]}"; do
    squeezed=${rows[i]//[[:space:]]/}
    [[ $squeezed =~ $sep_re ]] && seps+=("$i")
  done
  [ "${#seps[@]}" -ge 2 ] || return 1
  local top=${seps[${#seps[@]} - 2]} bottom=${seps[${#seps[@]} - 1]}
  [ "$((bottom - top))" -ge 2 ] || return 1
  first=${rows[top + 1]}
  first=${first#"${first%%[![:space:]]*}"}
  [[ $first == "❯"* ]] || return 1
  for ((i = top + 1; i < bottom; i++)); do printf '%s\n' "${rows[i]}"; done
}

wake_box_empty() { [[ $1 != *[A-Za-z0-9]* ]]; }

# A failed sample capture: counted, and at exactly the alert threshold one
# alert to the log, the alert log and the manager.
wake_capture_failed() {
  local role=$1 target=$2 rc=$3 n="" k text tmp
  local stamp=${CAPTURE_FAIL_STAMP:-$HOME/.role-wake.capture-fails}
  local alerts=${CAPTURE_ALERT_LOG:-$HOME/.role-wake.capture-alert}
  [ -r "$stamp" ] && IFS= read -r n <"$stamp"
  [[ $n =~ ^[0-9]{1,9}$ ]] || n=0
  n=$((10#$n + 1))
  echo "$n" >"$stamp" 2>/dev/null
  log "WARNING: tmux capture FAILED for $role in $target (rc=$rc) — reading BUSY (fail safe), consecutive capture failures: $n"
  k=${CAPTURE_FAIL_ALERT_K:-3}
  [[ $k =~ ^[0-9]{1,9}$ ]] || k=3
  [ "$n" -eq "$((10#$k))" ] || return 0
  text="[role-wake ALERT] seat $role: tmux capture has FAILED $n consecutive times (last rc=$rc, target $target). Every wake since has been DECLINED as fail-safe BUSY, so this seat is going DARK rather than being interrupted. Check the tmux server and the pane target."
  log "ALERT: $text"
  printf '[%s] %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$text" >>"$alerts" 2>/dev/null
  [ -n "${ZELTO_BIN:-}" ] || return 0
  if tmp=$(mktemp 2>/dev/null) && printf '%s\n' "$text" >"$tmp" &&
    "$ZELTO_BIN" msg send "${ROLE_WAKE_MANAGER_ADDR:-manager}" --file "$tmp" >/dev/null 2>&1; then
    :
  else
    log "WARNING: could not deliver the capture ALERT to the manager — it is recorded in $alerts"
  fi
  [ -z "${tmp:-}" ] || rm -f "$tmp"
  return 0
}

wake_role() {
  local role=${1:?wake_role: role name required}
  local msg=${2:?wake_role: message required}
  # Offsets, probes and character classes count characters.
  local LC_ALL=C.UTF-8
  local session=${TMUX_SESSION:-claude}
  local pattern=${BUSY_PATTERN-'[^[:space:]][[:space:]]+[A-Za-z]+…[[:space:]]*\(|◯ .*[0-9]+m [0-9]+s'}
  local lines=${BUSY_LINES:-12}
  [[ $lines =~ ^[0-9]{1,4}$ ]] || lines=12
  lines=$((10#$lines))
  local scope=${WAKE_SUBMIT_SCOPE:-}
  local clock_re='([0-9]+h[[:space:]]+)?[0-9]+m[[:space:]]+[0-9]+s'
  local rc target panes line

  # 1-3. Checks before anything reaches the pane.
  if ! command -v tmux >/dev/null 2>&1; then
    log "ERROR: tmux not on PATH — cannot deliver"
    return 1
  fi
  if [[ $msg == *[[:cntrl:]]* ]]; then
    log "ERROR: message contains control characters (newlines, tabs, etc.) — refusing to deliver to prevent prompt injection"
    return 1
  fi
  grep -Eiq -- "$pattern" </dev/null
  rc=$?
  if [ "$rc" -gt 1 ]; then
    log "ERROR: BUSY_PATTERN is not a valid extended regex (grep rc=$rc): '$pattern' — refusing to deliver rather than risk waking a working agent"
    return 1
  fi

  # 4-5. The session and its active pane.
  if ! tmux has-session -t "=$session" 2>/dev/null; then
    log "ERROR: no tmux session '$session' for role $role — refusing to create one; start the role's session first"
    return 1
  fi
  target=""
  panes=$(tmux list-panes -s -t "=$session" -F '#{session_name}:#{window_index}.#{pane_index} #{?pane_active,active,}' 2>/dev/null)
  while IFS= read -r line; do
    if [ -z "$target" ] && [[ $line == *" active" ]]; then target=${line%% *}; fi
  done <<<"$panes"
  if [ -z "$target" ]; then
    log "ERROR: session '$session' has no active pane — refusing to guess a target"
    return 1
  fi

  # 6. Sampling bounds; length first, so an overlong number never wraps.
  local samples=${BUSY_SAMPLES-3} interval=${BUSY_SAMPLE_INTERVAL-2}
  if [[ ! $samples =~ ^[1-9][0-9]*$ ]]; then
    log "WARNING: BUSY_SAMPLES='$samples' is not a positive integer — falling back to default (3)"
    samples=3
  elif [ "${#samples}" -gt 2 ] || [ "$samples" -gt 10 ]; then
    log "WARNING: BUSY_SAMPLES=$samples exceeds the maximum of 10 — clamping to 10 (a longer run would stall this seat's 5-minute tick)"
    samples=10
  fi
  if [[ ! $interval =~ ^[0-9]+$ ]] || [[ $interval =~ ^0[0-9] ]]; then
    log "WARNING: BUSY_SAMPLE_INTERVAL='$interval' is not a non-negative integer — falling back to default (2)"
    interval=2
  elif [ "${#interval}" -gt 2 ] || [ "$((10#$interval))" -gt 10 ]; then
    log "WARNING: BUSY_SAMPLE_INTERVAL=$interval exceeds the maximum of 10s — clamping to 10 (see the tick budget above)"
    interval=10
  fi
  interval=$((10#$interval))

  # 7. Sampling: any busy sample makes the pane busy; a failed capture is no
  # evidence of idleness.
  local i text region matched busy=0 readings=0 clocks=() times=() list
  for ((i = 1; i <= samples; i++)); do
    text=$(tmux capture-pane -p -t "$target" 2>/dev/null)
    rc=$?
    if [ "$rc" -ne 0 ]; then
      wake_capture_failed "$role" "$target" "$rc"
      busy=1
      break
    fi
    rm -f "${CAPTURE_FAIL_STAMP:-$HOME/.role-wake.capture-fails}"
    region=$(wake_bottom_rows "$lines" <<<"$text")
    if matched=$(grep -Ei -- "$pattern" <<<"$region"); then
      busy=1
      list=""
      while IFS= read -r line; do
        if [[ $line =~ $clock_re ]]; then list+="${BASH_REMATCH[0]}"$'\n'; else list+=$'NOCLOCK\n'; fi
      done <<<"$matched"
      clocks+=("$list")
      times+=("$(date +%s)")
      readings=$((readings + 1))
      [ "$readings" -lt 2 ] || break
    fi
    [ "$i" -ge "$samples" ] || sleep "$interval"
  done

  # 8. Frozen: two busy readings a second or more apart whose every clock
  # stood still. A clock that moved anywhere is a live turn; a marker
  # without a clock never proves a freeze.
  local frozen=0
  if [ "$readings" -ge 2 ] && [ "$interval" -ge 1 ] && [ "$((times[1] - times[0]))" -ge 1 ] &&
    [ -n "${clocks[0]}" ] && [[ $'\n'"${clocks[0]}" != *$'\nNOCLOCK\n'* ]] &&
    [[ $'\n'"${clocks[1]}" != *$'\nNOCLOCK\n'* ]] && [ "${clocks[0]}" = "${clocks[1]}" ]; then
    frozen=1
  fi

  # 9-12. The verdict.
  if [ "$busy" -eq 1 ] && [ "$frozen" -eq 0 ]; then
    log "role $role is BUSY in $target — not interrupting"
    return 3
  fi
  if [ "${WAKE_PROBE_ONLY:-}" = 1 ]; then
    if [ "$frozen" -eq 1 ]; then
      log "probe only: $role appears FROZEN in $target; nothing was typed"
      return 5
    fi
    log "probe only: $role is not busy in $target; nothing was typed"
    return 0
  fi
  if [ "$frozen" -eq 1 ]; then
    if [ "${WAKE_REFUSE_FROZEN:-}" = 1 ]; then
      log "role $role appears FROZEN in $target; this text goes only to an idle pane, so nothing was typed"
      return 5
    fi
    local shown=${clocks[0]%$'\n'}
    log "role $role appears FROZEN in $target: EVERY busy line's clock stayed identical across $readings samples ${interval}s apart (clocks: ${shown//$'\n'/ }) — DELIVERING the wake rather than declining forever (forge #1194)"
  fi

  # 13. In input-box scope the text goes only into an empty box: Enter would
  # submit it joined to whatever already sat there.
  local box
  if [ "$scope" = input-box ]; then
    if ! box=$(wake_input_box <<<"$region"); then
      log "ERROR: no input box found in $target before typing '$msg' — not sending it"
      return 1
    fi
    if ! wake_box_empty "$box"; then
      log "ERROR: the input box in $target already holds unsent text — not typing '$msg' into it"
      return 1
    fi
  fi

  # 14. Type literally, then Enter as its own key press: a newline in the
  # same write can be swallowed by a redrawing screen.
  if ! tmux send-keys -t "$target" -l -- "$msg" 2>/dev/null; then
    log "ERROR: send-keys failed for $target"
    return 1
  fi
  sleep "$(wake_sleep_secs WAKE_SUBMIT_BEAT_SECS 1)"
  if ! tmux send-keys -t "$target" Enter 2>/dev/null; then
    log "ERROR: submit (Enter) failed for $target"
    return 1
  fi

  # 15. Verification: two passes of five polls, one more Enter between them.
  local poll_secs pass joined width window searched head tail probe_head probe_tail flat found
  poll_secs=$(wake_sleep_secs WAKE_VERIFY_POLL_SECS 1)
  head=$(wake_head_probe "$msg")
  tail=$(wake_tail_probe "$msg")
  probe_head=$(wake_alnum "$head")
  probe_tail=$(wake_alnum "$tail")
  for pass in 1 2; do
    for _ in 1 2 3 4 5; do
      sleep "$poll_secs"
      text=$(tmux capture-pane -p -t "$target" 2>/dev/null)
      rc=$?
      if [ "$rc" -ne 0 ]; then
        log "WARNING: tmux capture FAILED while verifying delivery to $target (rc=$rc) — cannot confirm the submit from this sample"
        continue
      fi
      # On a frozen pane the busy marker proves nothing, and a slash
      # command starts no turn.
      if [ "$frozen" -eq 0 ] && [ "$scope" != input-box ] &&
        wake_bottom_rows "$lines" <<<"$text" | grep -Eiq -- "$pattern"; then
        log "delivered to $role in $target — agent is now working"
        return 0
      fi
      joined=$(tmux capture-pane -p -J -t "$target" 2>/dev/null)
      rc=$?
      if [ "$rc" -ne 0 ]; then
        log "WARNING: tmux joined capture FAILED while verifying delivery to $target (rc=$rc) — cannot confirm the submit from this sample"
        continue
      fi
      width=$(tmux display-message -p -t "$target" '#{pane_width}' 2>/dev/null)
      [[ $width =~ ^[1-9][0-9]{0,5}$ ]] || width=80
      window=$(wake_bottom_rows "$(((${#msg} * 2) / width + 4 + lines))" <<<"$joined")
      searched=$window
      if [ "$scope" = input-box ]; then
        if ! box=$(wake_input_box <<<"$window"); then
          log "WARNING: no input box (two separator rows around the prompt) found in $target — cannot confirm the submit from this sample"
          continue
        fi
        if wake_box_empty "$box"; then
          log "delivered to $role in $target — the input box is empty (submitted)"
          return 0
        fi
        searched=$box
      fi
      if [ -z "$probe_head" ] && [ -z "$probe_tail" ]; then
        log "WARNING: the wake text for $target carries no alphanumeric character, so no wrap-proof probe can be built — cannot confirm the submit from this sample"
        continue
      fi
      flat=$(wake_alnum "$searched")
      if [ -z "$flat" ]; then
        log "WARNING: the joined capture of $target is empty once decoration is removed — cannot confirm the submit from this sample"
        continue
      fi
      # An empty probe is skipped, never counted as absent.
      found=0
      if [ -n "$probe_head" ] && [[ $flat == *"$probe_head"* ]]; then found=1; fi
      if [ -n "$probe_tail" ] && [[ $flat == *"$probe_tail"* ]]; then found=1; fi
      if [ "$found" -eq 0 ]; then
        log "delivered to $role in $target — wake text left the prompt (submitted)"
        return 0
      fi
    done
    if [ "$pass" -eq 1 ]; then
      log "WARNING: wake text still sitting in the prompt at $target — retrying Enter once"
      tmux send-keys -t "$target" Enter 2>/dev/null
    fi
  done
  log "ERROR: wake typed into $target but the agent never started working — the prompt is unsent"
  return 1
}
