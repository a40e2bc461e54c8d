#!/usr/bin/python3
"""An HTTPS camera for the tests: TLS with the certificate it is given,
serving the JPEG files of a folder in turn.

Binds 127.0.0.1 (on --port, or a free port) and prints "PORT <n>" on its first line.
  /stream    a multipart/x-mixed-replace stream, --fps pictures a second
  /snap.jpg  one picture per request (the next file each time)
"""
import argparse
import glob
import itertools
import socketserver
import ssl
import sys
import threading
import time

args = None
pictures = []
snap_counter = itertools.count()
lock = threading.Lock()


class Camera(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        while True:
            h = self.rfile.readline()
            if not h or h in (b"\r\n", b"\n"):
                break
        parts = line.decode("latin-1").split()
        path = parts[1] if len(parts) > 1 else ""
        try:
            if path == "/stream":
                self.stream()
            elif path == "/snap.jpg":
                with lock:
                    n = next(snap_counter)
                data = pictures[n % len(pictures)]
                self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n"
                                 b"Content-Length: %d\r\n\r\n" % len(data) + data)
            else:
                self.wfile.write(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass

    def stream(self):
        self.wfile.write(b"HTTP/1.0 200 OK\r\n"
                         b"Content-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n")
        for n in itertools.count():
            data = pictures[n % len(pictures)]
            self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(data) + data + b"\r\n")
            self.wfile.flush()
            time.sleep(1.0 / args.fps)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(10)
        try:
            return self.context.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            # A client that refuses our certificate ends the handshake.
            sock.close()
            raise


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--fps", type=float, default=10)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    for name in sorted(glob.glob(args.dir + "/*.jpg")):
        with open(name, "rb") as f:
            pictures.append(f.read())
    if not pictures:
        print("no pictures", file=sys.stderr)
        return 1
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), Camera, context)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
