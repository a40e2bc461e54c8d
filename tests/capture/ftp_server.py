#!/usr/bin/python3
"""pyftpdlib FTP server for the network camera tests: one user whose home
is the given folder. Listens on 127.0.0.1 on the port given after the folder
(a free one when none is given) and prints "PORT <n>" once it does."""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    user, password, home = sys.argv[1:4]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    logging.basicConfig(level=logging.ERROR)
    auth = DummyAuthorizer()
    auth.add_user(user, password, home, perm="elr")
    handler = FTPHandler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", port), handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    main()
