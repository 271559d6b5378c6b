#!/usr/bin/env python3
"""A stand-in for the agent tool in a tmux pane: a prompt that echoes what is
typed, or (with "trust") a start-up prompt the role-wake check must read as
not ready."""
import sys

if len(sys.argv) > 1 and sys.argv[1] == "trust":
    print("Do you trust this folder? Enter to confirm", flush=True)
else:
    print("> ready", flush=True)
for line in sys.stdin:
    print("echo: " + line.rstrip("\n"), flush=True)
