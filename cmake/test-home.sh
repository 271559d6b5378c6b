#!/usr/bin/env bash
# test-home.sh <home> <command>...: runs one CTest entry in an empty home of
# its own. A test sees neither the developer's profile scripts (a login shell
# reads them, and what they print or wait for is not the test's) nor their
# git identity or configuration, as on a fresh machine.
set -eu
home=$1
shift
rm -rf "$home"
mkdir -p "$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
HOME=$home exec "$@"
