"""A loopback SMTP submission server for the mail tests (Debian's aiosmtpd).

Usage: smtpserver.py --log FILE --user U --password P [--mode MODE]
                     [--cert CERT --key KEY] [--host ADDR]

Modes: plain, starttls (STARTTLS required before AUTH and MAIL), implicit
(TLS from the first byte), refuse-rcpt (plain, every RCPT refused).
Binds ADDR (127.0.0.1 by default) port 0, prints the port on the first line of standard output,
appends one JSON object per event to FILE and ends when standard input closes.
"""

import argparse
import asyncio
import json
import logging
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--mode", default="plain",
                   choices=["plain", "starttls", "implicit", "refuse-rcpt"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--host", default="127.0.0.1")
    a = p.parse_args()
    # aiosmtpd's own log notes refused handshakes and deprecations on stderr.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    log = open(a.log, "a", buffering=1)

    def record(session, event, **fields):
        fields["event"] = event
        fields["session"] = id(session)
        # An implicit-TLS session never sets session.ssl.
        fields["tls"] = a.mode == "implicit" or session.ssl is not None
        log.write(json.dumps(fields, sort_keys=True) + "\n")

    tls = None
    if a.mode in ("starttls", "implicit"):
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == a.user
              and auth_data.password.decode() == a.password)
        # The password is never logged, right or wrong.
        login = auth_data.login.decode() if isinstance(auth_data, LoginPassword) else ""
        record(session, "auth", mechanism=mechanism, login=login, ok=ok)
        # handled=False: the server answers the refusal itself.
        return AuthResult(success=ok, handled=ok)

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            record(session, "ehlo", hostname=hostname)
            return responses

        # Called without await, once the handshake is done.
        def handle_STARTTLS(self, server, session, envelope):
            record(session, "starttls")
            return True

        async def handle_MAIL(self, server, session, envelope, address, options):
            record(session, "mail", address=address)
            envelope.mail_from = address
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            record(session, "rcpt", address=address)
            if a.mode == "refuse-rcpt":
                return "550 5.1.1 mailbox unavailable"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record(session, "data", mail_from=envelope.mail_from,
                   rcpt_tos=envelope.rcpt_tos,
                   data=envelope.original_content.decode("utf-8", "replace"))
            return "250 Message accepted"

    handler = Handler()

    def factory():
        kwargs = dict(authenticator=authenticator, auth_require_tls=False,
                      hostname="mail.test")
        if a.mode == "starttls":
            kwargs.update(tls_context=tls, require_starttls=True,
                          auth_require_tls=True)
        return SMTP(handler, **kwargs)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            factory, host=a.host, port=0,
            ssl=tls if a.mode == "implicit" else None)
        print(server.sockets[0].getsockname()[1], flush=True)
        # Standard input closing is the signal to stop.
        await loop.run_in_executor(None, sys.stdin.buffer.read)
        server.close()
        await server.wait_closed()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
