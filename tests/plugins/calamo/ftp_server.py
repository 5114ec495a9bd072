"""A small FTP server for the card-writer tests (Debian's python3-pyftpdlib).

Serves one folder on 127.0.0.1 with two accounts: one that may write and one that may only
read. Prints "listening on 127.0.0.1:<port>" once it accepts connections, and ends by itself
when its standard input closes (its parent is gone), after --lifetime seconds, or on SIGTERM.

    /usr/bin/python3 ftp_server.py --root DIR --port 21 --writer USER PASSWORD \
        --reader USER PASSWORD [--lifetime 300]
"""
import argparse
import logging
import os
import select
import signal
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=21)
    parser.add_argument("--writer", nargs=2, required=True, metavar=("USER", "PASSWORD"))
    parser.add_argument("--reader", nargs=2, required=True, metavar=("USER", "PASSWORD"))
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    # Only warnings and errors: the tests read the first line of the output.
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.writer[0], args.writer[1], args.root, perm="elradfmw")
    authorizer.add_user(args.reader[0], args.reader[1], args.root, perm="elr")

    handler = FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0  # a refused login is answered at once
    handler.banner = "card test server ready"

    server = FTPServer(("127.0.0.1", args.port), handler)
    server.max_cons = 32
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("listening on 127.0.0.1:%d" % server.address[1], flush=True)

    deadline = time.monotonic() + args.lifetime
    stdin = sys.stdin.fileno()
    while time.monotonic() < deadline:
        server.serve_forever(timeout=0.05, blocking=False)
        readable, _, _ = select.select([stdin], [], [], 0)
        if readable and not os.read(stdin, 4096):
            break
    server.close_all()


if __name__ == "__main__":
    main()
