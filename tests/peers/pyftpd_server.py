"""pyftpdlib on a loopback address with per-folder rights and scripted replies.

For the FTP tests that need more than `python3 -m pyftpdlib` offers: folders where the
account may only list and enter (no upload, no new folder), and commands answered with a
fixed reply (which may quote the command's argument, as some servers do). Prints the same ready line as the module's own command line:
">>> starting FTP server on 127.0.0.1:PORT, pid=N <<<" (on standard error).

Run with Debian's /usr/bin/python3 (python3-pyftpdlib).
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-i", "--interface", default="127.0.0.1")
    ap.add_argument("-p", "--port", type=int, default=0)
    ap.add_argument("-d", "--directory", required=True)
    ap.add_argument("-u", "--username", required=True)
    ap.add_argument("-P", "--password", required=True)
    ap.add_argument("-n", "--nat-address", default=None)
    ap.add_argument("-D", "--debug", action="store_true")
    ap.add_argument("--auth-failed-delay", type=float, default=None,
                    help="seconds before a failed login is answered (pyftpdlib waits 3)")
    ap.add_argument("--read-only", action="append", default=[],
                    help="folder below the root where the account may only list and enter")
    ap.add_argument("--reply", action="append", default=[],
                    help="CMD=TEXT: answer CMD with TEXT instead of carrying it out; "
                         "{arg} in TEXT stands for the command's argument as received")
    opts = ap.parse_args()

    if not opts.interface.startswith("127."):
        raise SystemExit("loopback addresses only")
    if opts.debug:
        config_logging(level=logging.DEBUG)

    authorizer = DummyAuthorizer()
    authorizer.add_user(opts.username, opts.password, opts.directory, perm="elradfmwMT")
    for rel in opts.read_only:
        path = os.path.join(opts.directory, rel)
        os.makedirs(path, exist_ok=True)
        authorizer.override_perm(opts.username, path, perm="elr", recursive=True)

    class Handler(FTPHandler):
        pass

    for spec in opts.reply:
        cmd, text = spec.split("=", 1)

        def scripted(self, line="", *args, _text=text, **kwargs):
            # Servers quote what they were sent, a password included.
            self.respond(_text.replace("{arg}", line or ""))

        setattr(Handler, "ftp_" + cmd.upper(), scripted)

    if opts.auth_failed_delay is not None:
        Handler.auth_failed_timeout = opts.auth_failed_delay
    Handler.authorizer = authorizer
    Handler.masquerade_address = opts.nat_address
    server = FTPServer((opts.interface, opts.port), Handler)
    try:
        server.serve_forever()
    finally:
        server.close_all()


if __name__ == "__main__":
    main()
