#!/usr/bin/python3
"""Network cameras and FTP servers that misbehave, for the end-to-end tests.

    bad_camera.py MODE --port N --jpeg FILE --events FILE [--good K] [--interval S]

Listens on 127.0.0.1:N. Every connection, login and request is appended as a
line to the events file ("connect", "login", "retr", "picture", "trickle").
The first K answers (pictures, downloads) are good; after them the server
misbehaves as MODE says:

  http-trickle    single-picture HTTP camera whose answer then comes one byte
                  every S seconds (K = 0: the status line already)
  stream-trickle  multipart stream whose next part then comes one byte every
                  S seconds
  ftp-greeting    FTP server whose greeting never ends (continuation lines)
  ftp-line        FTP server whose greeting is one line that never ends
  ftp-slow-data   FTP server whose downloads then come one byte every S
                  seconds
  ftp-one-write   well-behaved FTP server that, like fast servers in passive
                  mode, sends the "150" and the "226" reply in one write after
                  the data
"""
import argparse
import socket
import socketserver
import threading
import time

args = None
lock = threading.Lock()
served = {"answers": 0}


def event(text):
    with lock:
        with open(args.events, "a") as f:
            f.write(text + "\n")


def next_answer_is_good():
    """True for the first --good answers of the whole run."""
    with lock:
        served["answers"] += 1
        return served["answers"] <= args.good


def picture():
    with open(args.jpeg, "rb") as f:
        return f.read()


def trickle(sock, data):
    event("trickle")
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        time.sleep(args.interval)


def flood(sock, first, line):
    """Sends first, then line over and over, never the end of the reply."""
    sock.sendall(first)
    chunk = line * max(1, 4096 // len(line))
    while True:
        sock.sendall(chunk)
        time.sleep(0.001)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        event("connect")
        try:
            if args.mode.startswith("ftp"):
                self.ftp()
            else:
                self.http()
        except OSError:
            pass

    # HTTP cameras

    def read_request(self, f):
        line = f.readline()
        if not line:
            return False
        while True:
            h = f.readline()
            if not h or h in (b"\r\n", b"\n"):
                break
        return True

    def http(self):
        f = self.request.makefile("rb")
        if not self.read_request(f):
            return
        pic = picture()
        if args.mode == "http-trickle":
            answer = (b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(pic) + pic)
            if next_answer_is_good():
                event("picture")
                self.request.sendall(answer)
            else:
                trickle(self.request, answer)
            return
        self.request.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                             b"boundary=camframe\r\n\r\n")
        while True:
            part = (b"--camframe\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                    % len(pic) + pic + b"\r\n")
            if not next_answer_is_good():
                trickle(self.request, part)
                return
            event("picture")
            self.request.sendall(part)
            time.sleep(0.2)

    # FTP servers

    def say(self, text):
        self.request.sendall(text.encode())

    def ftp(self):
        if args.mode == "ftp-greeting":
            flood(self.request, b"220-Welcome\r\n", b"220-still welcoming you\r\n")
        if args.mode == "ftp-line":
            flood(self.request, b"220 Welcome", b"and more welcome ")
        self.say("220 ready\r\n")
        f = self.request.makefile("rb")
        data_listener = None
        while True:
            line = f.readline()
            if not line:
                return
            cmd = line.decode("latin-1").strip().split(" ", 1)
            verb = cmd[0].upper()
            if verb == "USER":
                self.say("331 password please\r\n")
            elif verb == "PASS":
                event("login")
                self.say("230 logged in\r\n")
            elif verb == "TYPE":
                self.say("200 type set\r\n")
            elif verb == "PASV":
                if data_listener:
                    data_listener.close()
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                p = data_listener.getsockname()[1]
                self.say("227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (p >> 8, p & 255))
            elif verb == "RETR" and data_listener:
                event("retr")
                data_listener.settimeout(10)
                try:
                    data, _ = data_listener.accept()
                except OSError:
                    self.say("425 no data connection\r\n")
                    continue
                finally:
                    data_listener.close()
                    data_listener = None
                pic = picture()
                if args.mode == "ftp-one-write":
                    data.sendall(pic)
                    data.close()
                    self.say("150 Opening BINARY mode data connection\r\n"
                             "226 Transfer complete\r\n")
                elif next_answer_is_good():
                    self.say("150 here it comes\r\n")
                    data.sendall(pic)
                    data.close()
                    self.say("226 Transfer complete\r\n")
                else:
                    self.say("150 here it comes, slowly\r\n")
                    try:
                        trickle(data, pic)
                    finally:
                        data.close()
                    self.say("226 Transfer complete\r\n")
            elif verb == "QUIT":
                self.say("221 bye\r\n")
                return
            else:
                self.say("502 not here\r\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--jpeg", required=True)
    p.add_argument("--events", required=True)
    p.add_argument("--good", type=int, default=0)
    p.add_argument("--interval", type=float, default=1.0)
    args = p.parse_args()
    srv = Server(("127.0.0.1", args.port), Handler)
    srv.serve_forever()


if __name__ == "__main__":
    main()
