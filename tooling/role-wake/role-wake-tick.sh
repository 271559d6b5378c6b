#!/usr/bin/env bash
# The role-wake tick. This payload does not carry it yet: the timer's
# service runs it and it does nothing.
exit 0
