#!/usr/bin/python3
"""pyftpdlib FTP server for the network camera tests: one user whose home
is the given folder. Prints "PORT <n>" once it listens on 127.0.0.1."""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    user, password, home = sys.argv[1:4]
    logging.basicConfig(level=logging.ERROR)
    auth = DummyAuthorizer()
    auth.add_user(user, password, home, perm="elr")
    handler = FTPHandler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    main()
