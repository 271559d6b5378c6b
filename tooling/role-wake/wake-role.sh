#!/usr/bin/env bash
# Wake delivery, sourced by role-wake.sh: wake_role <role> <reason>.
# This payload does not carry the delivery yet, so every wake fails loudly
# rather than pretending to have reached the pane.

wake_role() {
  printf '[role-wake] %s ERROR: wake delivery is not built into this payload yet\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  return 1
}
