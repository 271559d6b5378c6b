"""A small loopback IMAP server for what dovecot will not do: it has no MOVE
and refuses every CREATE. Python's standard library only.

Usage: imapfake.py --log FILE --user U --password P

Mailboxes INBOX and Archive exist and start empty; Sent does not. Binds
127.0.0.1 port 0, prints the port on the first line of standard output,
appends one JSON object per command to FILE ({"command": verb, "args":
rest}, LOGIN's arguments left out) and ends when standard input closes.
"""

import argparse
import json
import re
import socketserver
import sys
import threading
import time


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.boxes = {"INBOX": [], "Archive": []}
        self.next_uid = 1

    def add(self, box, data, flags):
        uid = self.next_uid
        self.next_uid += 1
        self.boxes[box].append({"uid": uid, "data": data, "flags": set(flags), "date": time.time()})


def header_of(data):
    end = data.find(b"\r\n\r\n")
    return data[: end + 4] if end >= 0 else data


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    args = p.parse_args()
    store = Store()
    log_lock = threading.Lock()

    def log(verb, rest):
        with log_lock, open(args.log, "a") as f:
            f.write(json.dumps({"command": verb, "args": rest}) + "\n")

    class Handler(socketserver.StreamRequestHandler):
        def send(self, line):
            self.wfile.write(line if isinstance(line, bytes) else line.encode())
            self.wfile.flush()

        def handle(self):
            selected = None
            self.send("* OK [CAPABILITY IMAP4rev1] fake ready\r\n")
            while True:
                raw = self.rfile.readline()
                if not raw:
                    return
                line = raw.decode(errors="replace").rstrip("\r\n")
                tag, _, rest = line.partition(" ")
                verb, _, rest = rest.partition(" ")
                verb = verb.upper()
                if verb == "UID":
                    sub, _, rest = rest.partition(" ")
                    verb = "UID " + sub.upper()
                log(verb, "" if verb == "LOGIN" else rest)
                with store.lock:
                    reply = self.command(tag, verb, rest, selected)
                if isinstance(reply, tuple):
                    selected, reply = reply
                self.send(reply)
                if verb == "LOGOUT":
                    return

        def command(self, tag, verb, rest, selected):
            if verb == "CAPABILITY":
                return "* CAPABILITY IMAP4rev1\r\n%s OK done\r\n" % tag
            if verb in ("NOOP", "CHECK"):
                return "%s OK done\r\n" % tag
            if verb == "LOGOUT":
                return "* BYE bye\r\n%s OK done\r\n" % tag
            if verb == "LOGIN":
                user, password = [s.strip('"') for s in rest.split(" ", 1)]
                if (user, password) == (args.user, args.password):
                    return "%s OK logged in\r\n" % tag
                return "%s NO [AUTHENTICATIONFAILED] wrong\r\n" % tag
            if verb in ("SELECT", "EXAMINE"):
                box = rest.strip('"')
                if box not in store.boxes:
                    return None, "%s NO [NONEXISTENT] Mailbox doesn't exist: %s\r\n" % (tag, box)
                msgs = store.boxes[box]
                return box, "* %d EXISTS\r\n%s OK [READ-WRITE] done\r\n" % (len(msgs), tag)
            if verb == "CREATE":
                return "%s NO [NOPERM] Creating mailboxes is not allowed here\r\n" % tag
            if verb == "APPEND":
                m = re.match(r'"?([^" ]+)"? (\([^)]*\) )?\{(\d+)\}$', rest)
                if not m:
                    return "%s BAD bad append\r\n" % tag
                self.send("+ go ahead\r\n")
                data = self.rfile.read(int(m.group(3)))
                self.rfile.readline()
                box = m.group(1)
                if box not in store.boxes:
                    return "%s NO [TRYCREATE] Mailbox doesn't exist: %s\r\n" % (tag, box)
                flags = (m.group(2) or "").strip().strip("()").split()
                store.add(box, data, flags)
                return "%s OK appended\r\n" % tag
            if selected is None:
                return "%s BAD No mailbox selected\r\n" % tag
            msgs = store.boxes[selected]
            if verb == "UID SEARCH":
                m = re.match(r'HEADER Message-ID "(.*)"$', rest, re.I)
                hits = [x["uid"] for x in msgs
                        if rest.upper() == "ALL" or (m and m.group(1).encode() in header_of(x["data"]))]
                return "* SEARCH%s\r\n%s OK done\r\n" % ("".join(" %d" % u for u in hits), tag)
            uid_set, _, items = rest.partition(" ")
            chosen = [x for x in msgs if str(x["uid"]) in uid_set.split(",")]
            if verb == "UID FETCH":
                out = ""
                for i, x in enumerate(msgs):
                    if x in chosen:
                        out += "* %d FETCH (UID %d FLAGS (%s))\r\n" % (i + 1, x["uid"], " ".join(sorted(x["flags"])))
                return out + "%s OK done\r\n" % tag
            if verb == "STORE":  # by sequence number, "*" the last
                chosen = msgs[-1:] if uid_set == "*" else [msgs[int(n) - 1] for n in uid_set.split(",")]
            if verb in ("UID STORE", "STORE"):
                m = re.match(r"([+-])FLAGS(\.SILENT)? \(([^)]*)\)$", items, re.I)
                for x in chosen:
                    if m.group(1) == "+":
                        x["flags"] |= set(m.group(3).split())
                    else:
                        x["flags"] -= set(m.group(3).split())
                return "%s OK stored\r\n" % tag
            if verb == "UID COPY":
                box = items.strip('"')
                if box not in store.boxes:
                    return "%s NO [TRYCREATE] Mailbox doesn't exist: %s\r\n" % (tag, box)
                for x in chosen:
                    store.add(box, x["data"], x["flags"] - {"\\Deleted"})
                return "%s OK copied\r\n" % tag
            if verb == "EXPUNGE":
                store.boxes[selected] = [x for x in msgs if "\\Deleted" not in x["flags"]]
                return "%s OK expunged\r\n" % tag
            return "%s BAD Unknown command %s\r\n" % (tag, verb)

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.buffer.read()
    server.shutdown()


if __name__ == "__main__":
    main()
