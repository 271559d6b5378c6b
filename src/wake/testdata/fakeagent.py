#!/usr/bin/env python3
"""A stand-in for the agent tool in a tmux pane.

Without arguments: a prompt that echoes each line typed; with "trust": a
start-up prompt the role-wake check must read as not ready.

With "--state <file> [label]": the tool's screen as the wake scripts read it,
redrawn five times a second: a transcript, a top separator labelled with the
seat's name, the input box ("❯ " and what is typed so far, its last five
rows), a bottom separator and a footer. The first word of the state file
sets the behaviour, read at every redraw (and written to "<file>.seen" once
it is acted on):
  idle          a submit takes the text out of the box
  work          a submit takes the text out and starts a turn (busy)
  echo          a submit takes the text out and echoes it in the transcript
  busy          a live turn: "✻ Working… (0m Ns)" ticking
  frozen        a hung turn: "✻ Working… (21m 48s)" still
  subagent      a still sub-agent clock above a ticking spinner
  ignore-enter  Enter does nothing; the text stays in the box
"/clear" empties the transcript (and, in echo mode, echoes itself).
"""
import codecs
import os
import select
import shutil
import sys
import termios
import time
import tty

BOX_ROWS = 5  # the box shows the last rows of a long text, as the tool does


def legacy(trust):
    if trust:
        print("Do you trust this folder? Enter to confirm", flush=True)
    else:
        print("> ready", flush=True)
    for line in sys.stdin:
        print("echo: " + line.rstrip("\n"), flush=True)


def wrap(text, width):
    rows = []
    while len(text) > width:
        rows.append(text[:width])
        text = text[width:]
    rows.append(text)
    return rows


def screen(state_file, label):
    fd = sys.stdin.fileno()
    tty.setraw(fd)
    decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
    transcript = ["● Earlier answer, line %d" % i for i in range(1, 4)]
    typed = ""
    turn_started = None
    last_state = None
    t0 = time.time()
    while True:
        try:
            with open(state_file) as f:
                words = f.read().split()
            state = words[0] if words else "idle"
        except OSError:
            state = "idle"
        if state != last_state:
            turn_started = None
            last_state = state
            # What the test waits for: input from here on meets this state.
            with open(state_file + ".seen.tmp", "w") as f:
                f.write(state)
            os.replace(state_file + ".seen.tmp", state_file + ".seen")
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            data = os.read(fd, 4096)
            if not data:
                return
            for ch in decoder.decode(data):
                if ch in "\r\n":
                    if state == "ignore-enter" or not typed:
                        continue
                    if typed == "/clear":
                        transcript = []
                    if state == "echo":
                        transcript.append("> " + typed)
                    elif typed != "/clear":
                        transcript.append("● (prompt received)")
                    if state == "work" and typed != "/clear":
                        turn_started = time.time()
                    typed = ""
                elif ch == "\x7f":
                    typed = typed[:-1]
                elif ch >= " ":
                    typed += ch
        cols, rows = shutil.get_terminal_size((80, 24))
        width = cols
        lines = list(transcript)
        live = int(time.time() - t0)
        if state == "busy" or turn_started is not None:
            lines.append("✻ Working… (0m %ds · esc to interrupt)" % live)
        elif state == "frozen":
            lines.append("✻ Working… (21m 48s · esc to interrupt)")
        elif state == "subagent":
            lines.append("  ◯ research agent (3m 10s)")
            lines.append("✻ Working… (0m %ds · esc to interrupt)" % live)
        box = wrap("❯ " + typed, width)[-BOX_ROWS:]
        top = "─" * 10 + " " + label + " "
        top += "─" * max(0, width - len(top))
        bottom = "─" * width
        tail = [top] + box + [bottom, "  ? for shortcuts"]
        lines = lines[-max(0, rows - len(tail)):] if rows > len(tail) else []
        out = "\x1b[H\x1b[2J" + "\r\n".join(lines + tail)
        sys.stdout.write(out)
        sys.stdout.flush()


def main():
    args = sys.argv[1:]
    if args and args[0] == "--state":
        label = args[2] if len(args) > 2 else "seat"
        attrs = termios.tcgetattr(sys.stdin.fileno())
        try:
            screen(args[1], label)
        finally:
            termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, attrs)
    else:
        legacy(bool(args) and args[0] == "trust")


if __name__ == "__main__":
    main()
