#!/usr/bin/env bash
# role-wake tick: runs the role-wake check once, arms a one-shot follow-up
# about a minute later when the check delivered a wake, then refreshes the
# payload. The 5-minute timer is the floor, so every failure here is
# swallowed and the tick always exits 0. Sourced, it only defines its
# functions.
set -u

# 0 (a wake was delivered) -> 60 s; anything else -> no follow-up.
role_wake_tick_delay() {
  if [ "$1" -eq 0 ]; then echo 60; else echo 0; fi
}

# Whether this process is the follow-up unit itself: stopping that unit
# would kill this tick before its converge.
role_wake_tick_is_unit() {
  local id
  [ -n "${INVOCATION_ID:-}" ] || return 1
  id=$(systemctl --user show -p InvocationID --value "$1.service" 2>/dev/null) || return 1
  [ "$id" = "$INVOCATION_ID" ]
}

role_wake_tick() {
  local dir rc delay unit
  # A timer's shell reads no profile.
  export PATH="$HOME/.local/bin:$HOME/.cargo/bin:/usr/local/go/bin:$PATH"
  dir=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
  # Through bash: a copy that lost its execute bit still gives the check's
  # real status.
  bash "$dir/role-wake.sh"
  rc=$?
  delay=$(role_wake_tick_delay "$rc")
  if [ "$delay" -gt 0 ]; then
    # One name per role, so a new follow-up replaces a pending one.
    unit=role-wake-soon-${ROLE_NAME:-unknown}
    if ! role_wake_tick_is_unit "$unit"; then
      systemctl --user stop "$unit.service" 2>/dev/null
      systemctl --user reset-failed "$unit.service" 2>/dev/null
    fi
    systemd-run --user --quiet --unit="$unit" --on-active="${delay}s" "$dir/role-wake-tick.sh" 2>/dev/null
  fi
  # After the check, never before: a converge may replace role-wake.sh, and
  # a new copy takes effect at the next tick.
  if command -v zelto >/dev/null 2>&1; then
    timeout 20 zelto role-wake converge >/dev/null
  fi
  return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  role_wake_tick
  exit 0
fi
