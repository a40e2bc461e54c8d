#!/usr/bin/python3
"""pyftpdlib FTP server for the network camera tests: one user whose home
is the given folder. Listens on 127.0.0.1 (or --host, "::1" for IPv6) on the
port given after the folder (a free one when none is given) and prints
"PORT <n>" once it does.

pyftpdlib answers PASV and PORT over IPv4 and EPSV and EPRT over either
family. --no-passive refuses PASV and EPSV, so a client must use active
mode; --commands FILE appends the name of every command it gets to FILE."""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("user")
    ap.add_argument("password")
    ap.add_argument("home")
    ap.add_argument("port", nargs="?", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--no-passive", action="store_true")
    ap.add_argument("--commands")
    args = ap.parse_args()
    logging.basicConfig(level=logging.ERROR)

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if args.commands:
                with open(args.commands, "a") as f:
                    f.write(cmd + "\n")
            if args.no_passive and cmd in ("PASV", "EPSV"):
                self.respond("502 Passive mode not offered here.")
                return
            super().pre_process_command(line, cmd, arg)

    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.home, perm="elr")
    Handler.authorizer = auth
    server = FTPServer((args.host, args.port), Handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(timeout=0.2)


if __name__ == "__main__":
    main()
