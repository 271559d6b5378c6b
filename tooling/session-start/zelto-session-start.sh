#!/usr/bin/env bash
# The agent tool's session-start hook. This payload does not carry it yet:
# it registers nothing, prints nothing and never blocks a session start.
exit 0
