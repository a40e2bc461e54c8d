#!/usr/bin/python3
"""A small HTTP camera (and forward proxy) for the network camera tests.

Binds 127.0.0.1 (or --host, "::1" for IPv6) on a free port and prints
"PORT <n>" on its first line. Paths choose the behaviour; /stats answers with
the counters as text.

--digest user:password asks for Digest login (RFC 7616, qop=auth) with
--algorithm MD5 or SHA-256; --nonce-uses N makes a nonce stale after N
requests (the next one gets 401 with stale=true). Counters: "unauthorized",
"stale", "digest_ok", "basic_seen" (requests that carried Basic credentials
to a Digest camera), "nc_errors" (a nonce count that did not go up).
"""
import argparse
import base64
import hashlib
import os
import socket
import socketserver
import sys
import threading
import time

args = None
stats = {"connections": 0, "requests": 0, "proxied": 0, "unauthorized": 0, "stale": 0,
         "digest_ok": 0, "basic_seen": 0, "nc_errors": 0}
nonces = {}  # nonce -> [uses, last nc]
lock = threading.Lock()


def count(key):
    with lock:
        stats[key] += 1


def picture(n):
    """Alternates between the two pictures every --switch requests."""
    if args.jpeg2 and args.switch and (n // args.switch) % 2 == 1:
        return open(args.jpeg2, "rb").read()
    return open(args.jpeg, "rb").read()


def read_request(f):
    line = f.readline()
    if not line:
        return None, None, {}
    headers = {}
    while True:
        h = f.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    parts = line.decode("latin-1").split()
    return parts[1] if len(parts) > 1 else "", parts[2] if len(parts) > 2 else "", headers


class Camera(socketserver.StreamRequestHandler):
    def handle(self):
        count("connections")
        served = 0
        while True:
            try:
                target, version, headers = read_request(self.rfile)
            except OSError:
                return
            if target is None:
                return
            count("requests")
            keep = headers.get("connection", "").lower() == "keep-alive"
            if target == "/stats":
                self.serve(target, False, served)
                return
            if args.proxy:
                self.proxy(target)
                return
            if args.digest and not self.digest_ok(target, headers):
                return
            if args.auth:
                want = "Basic " + base64.b64encode(args.auth.encode("latin-1")).decode()
                if headers.get("authorization") != want:
                    count("unauthorized")
                    self.wfile.write(b"HTTP/1.0 401 Unauthorized\r\n"
                                     b"WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                     b"Content-Length: 0\r\n\r\n")
                    return
            path = target.split("?")[0]
            if not self.serve(path, keep, served):
                return
            served += 1
            if not keep:
                return

    def digest_ok(self, target, headers):
        """Checks the Digest answer; sends a 401 and returns False when it fails."""
        got = headers.get("authorization", "")
        if got.startswith("Basic "):
            count("basic_seen")
        stale = False
        if got.startswith("Digest "):
            p = parse_params(got[7:])
            user, _, password = args.digest.partition(":")
            h = hashlib.sha256 if args.algorithm == "SHA-256" else hashlib.md5

            def H(x):
                return h(x.encode("utf-8")).hexdigest()
            nonce = p.get("nonce", "")
            with lock:
                known = nonces.get(nonce)
            if known is not None and p.get("username") == user and p.get("uri") == target:
                ha1 = H("%s:%s:%s" % (user, "cam", password))
                ha2 = H("GET:" + p.get("uri", ""))
                want = H(":".join([ha1, nonce, p.get("nc", ""), p.get("cnonce", ""), "auth", ha2]))
                if p.get("response") == want and p.get("qop") == "auth":
                    nc = int(p.get("nc", "0"), 16)
                    with lock:
                        if nc <= known[1]:
                            stats["nc_errors"] += 1
                        known[1] = nc
                        known[0] += 1
                        used = known[0]
                    if args.nonce_uses and used > args.nonce_uses:
                        stale = True
                    else:
                        count("digest_ok")
                        return True
        count("unauthorized")
        if stale:
            count("stale")
        nonce = os.urandom(12).hex()
        with lock:
            nonces[nonce] = [0, 0]
        self.wfile.write(b"HTTP/1.0 401 Unauthorized\r\n"
                         b"WWW-Authenticate: Basic realm=\"cam\"\r\n"
                         b"WWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", "
                         b"algorithm=%s, nonce=\"%s\", opaque=\"x1\"%s\r\n"
                         b"Content-Length: 0\r\n\r\n"
                         % (args.algorithm.encode(), nonce.encode(),
                            b", stale=true" if stale else b""))
        return False

    def proxy(self, target):
        if not target.startswith("http://"):
            self.wfile.write(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            return
        count("proxied")
        rest = target[len("http://"):]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        with socket.create_connection((host, int(port or 80))) as up:
            up.sendall(("GET /%s HTTP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n"
                        % (path, hostport)).encode())
            while True:
                data = up.recv(65536)
                if not data:
                    break
                self.wfile.write(data)

    def serve(self, path, keep, served):
        w = self.wfile
        n = stats["requests"]
        if path == "/stats":
            body = "".join("%s %d\n" % kv for kv in sorted(stats.items())).encode()
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                    % len(body) + body)
            return False
        if path == "/single.jpg":
            pic = picture(n)
            head = b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n" % len(pic)
            if keep:
                if args.keepalive_max and served + 1 >= args.keepalive_max:
                    head += b"Connection: close\r\n"
                    keep = False
                else:
                    head += b"Keep-Alive: timeout=5, max=100\r\nConnection: Keep-Alive\r\n"
            else:
                head += b"Connection: close\r\n"
            w.write(head + b"\r\n" + pic)
            w.flush()
            return keep
        if path == "/nolength.jpg":
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + picture(n))
            return False
        if path == "/longlength.jpg":
            pic = picture(n)
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                    % (len(pic) + 5000) + pic)
            return False
        if path == "/hugelength.jpg":
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n"
                    b"Content-Length: 999999999999\r\n\r\n" + picture(n))
            return False
        if path == "/truncated.jpg":
            pic = picture(n)
            pic = pic[: len(pic) * 2 // 3]
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + pic)
            return False
        if path == "/wrongtype":
            # A type we do not read, continued on a second header line as if
            # to start a log line of its own.
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n [0] forged line\r\n\r\n"
                    + picture(n))
            return False
        if path == "/garbage":
            w.write(b"\x00\xff garbage \x01\x02\r\nmore: \xfe\xfd\r\n\r\n" + b"\x00" * 3000)
            return False
        if path == "/endless":
            w.write(b"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n")
            try:
                for i in range(200000):
                    w.write(b"X-Filler-%d: %s\r\n" % (i, b"y" * 200))
            except OSError:
                pass
            return False
        if path == "/longline":
            w.write(b"HTTP/1.0 200 OK\r\nX-Long: ")
            try:
                for i in range(10000):
                    w.write(b"z" * 4096)
            except OSError:
                pass
            return False
        if path == "/silent":
            time.sleep(30)
            return False
        if path in ("/stream", "/noboundary", "/stall"):
            w.write(b"HTTP/1.0 200 OK\r\n"
                    b"Content-Type: multipart/x-mixed-replace; boundary=\"camframe\"\r\n\r\n")
            try:
                i = 0
                while True:
                    if path == "/stall" and i >= 2:
                        time.sleep(30)
                    if path == "/noboundary" and i >= 2:
                        w.write(b"\xff\xd8 no boundary here \x00" * 512)
                    else:
                        pic = picture(i)
                        w.write(b"--camframe\r\nContent-Type: image/jpeg\r\n"
                                b"Content-Length: %d\r\n\r\n" % len(pic) + pic + b"\r\n")
                    w.flush()
                    i += 1
                    time.sleep(0.05)
            except OSError:
                pass
            return False
        w.write(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return False


def parse_params(text):
    """name=value and name="value" pairs of an Authorization header."""
    out = {}
    i = 0
    while i < len(text):
        while i < len(text) and text[i] in " ,":
            i += 1
        j = text.find("=", i)
        if j < 0:
            break
        name = text[i:j].strip()
        i = j + 1
        if i < len(text) and text[i] == '"':
            k = i + 1
            v = ""
            while k < len(text) and text[k] != '"':
                if text[k] == "\\":
                    k += 1
                v += text[k]
                k += 1
            i = k + 1
        else:
            k = text.find(",", i)
            k = len(text) if k < 0 else k
            v = text[i:k].strip()
            i = k
        out[name] = v
    return out


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--jpeg")
    p.add_argument("--jpeg2")
    p.add_argument("--switch", type=int, default=0)
    p.add_argument("--auth")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--keepalive-max", type=int, default=0)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--digest")
    p.add_argument("--algorithm", default="MD5")
    p.add_argument("--nonce-uses", type=int, default=0)
    args = p.parse_args()
    srv = (Server6 if ":" in args.host else Server)((args.host, args.port), Camera)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
