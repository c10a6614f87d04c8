#!/usr/bin/env python3
"""Update host stand-in for the downloader's tests, on a free loopback port.

Usage: update_host.py <folder>. Prints "<port> <pid>" once listening. Files are served from
<folder>/files; every request is appended to <folder>/requests.log as one JSON line
{"path", "range", "user_agent"}. The path chooses the behaviour, route first, then a file name (which may hold folders):
  /files/<name>            the file, honouring "Range: bytes=N-" with 206 (416 past the end)
  /norange/<name>          the whole file with 200, whatever Range asks
  /status/<code>/<name>    an error page with that status
  /drop/<name>             the first request gets half the body, then the connection drops;
                           later ones are served as /files
  /dropnorange/<name>      the same, but later ones ignore Range like /norange
  /flaky/<n>/<name>        the first n requests get 503, later ones are served as /files
  /slow/<name>             the file in 1 KiB pieces, 100 ms apart (honours Range)
A leading /bucket, /cdnok, /cdn500 or /cdn404 segment stands for a host: /bucket and /cdnok are
dropped, /cdn500 and /cdn404 answer with that status.
A file whose content is "@" and a hostile answer of answer_hostile ("@endless", "@stall",
"@trickle <n>") gets that answer instead, whatever the route. The end-to-end tests' host imports
answer_hostile from here.
"""
import http.server
import json
import os
import select
import socket
import sys
import threading
import time

lock = threading.Lock()
seen = {}
ENDLESS_LIMIT = 256 << 20


def count(path):
    with lock:
        seen[path] = seen.get(path, 0) + 1
        return seen[path]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write(json.dumps({"path": self.path, "range": self.headers.get("Range", ""),
                                      "user_agent": self.headers.get("User-Agent", "")}) + "\n")
        parts = self.path.strip("/").split("/")
        if parts and parts[0] in ("bucket", "cdnok"):
            parts = parts[1:]
        elif parts and parts[0] in ("cdn500", "cdn404"):
            return self.error_page(int(parts[0][3:]))
        route, rest = parts[0], parts[1:]
        # A name may have folders: everything after the route's own segments.
        if route == "status":
            return self.error_page(int(rest[0]))
        if route == "flaky":
            if count(self.path) <= int(rest[0]):
                return self.error_page(503)
            return self.serve("/".join(rest[1:]), ranges=True)
        name = "/".join(rest)
        if route in ("drop", "dropnorange"):
            if count(self.path) == 1:
                return self.serve(name, ranges=False, drop=True)
            return self.serve(name, ranges=route == "drop")
        if route == "norange":
            return self.serve(name, ranges=False)
        if route == "slow":
            return self.serve(name, ranges=True, slow=True)
        return self.serve(name, ranges=True)

    def error_page(self, status):
        body = ("error page %d" % status).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self, name, ranges, drop=False, slow=False):
        try:
            with open(os.path.join(folder, "files", name), "rb") as f:
                data = f.read()
        except OSError:
            return self.error_page(404)
        if data.startswith(b"@"):
            return answer_hostile(self, data[1:].decode())
        start = 0
        asked = self.headers.get("Range", "")
        if ranges and asked.startswith("bytes="):
            start = int(asked[6:].split("-")[0])
            if start >= len(data):
                return self.error_page(416)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if drop:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if slow:
            for at in range(0, len(body), 1024):
                self.wfile.write(body[at:at + 1024])
                self.wfile.flush()
                time.sleep(0.1)
            return
        self.wfile.write(body)


def answer_hostile(handler, answer):
    """Answers the handler's request as a hostile host does, with 200 and no length, so that only
    what arrives tells: "endless", bytes without end (until the client goes, or ENDLESS_LIMIT bytes
    are sent); "stall", nothing until the client goes; "trickle <n>", n bytes a second until the
    client goes."""
    words = answer.split()
    handler.send_response(200)
    handler.end_headers()
    handler.wfile.flush()
    try:
        if words[0] == "endless":
            piece = os.urandom(65536)
            for _ in range(ENDLESS_LIMIT // len(piece)):
                handler.wfile.write(piece)
        elif words[0] == "stall":
            client_gone(handler.connection, 3600)
        else:
            while not client_gone(handler.connection, 1):
                handler.wfile.write(b"x" * int(words[1]))
                handler.wfile.flush()
    except OSError:
        pass  # the client gave up: what a hostile host is for
    handler.close_connection = True


def client_gone(connection, seconds):
    """Waits up to seconds; true once the client has closed its end."""
    readable, _, _ = select.select([connection], [], [], seconds)
    return bool(readable) and not connection.recv(1, socket.MSG_PEEK)


if __name__ == "__main__":
    folder = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], os.getpid(), flush=True)
    server.serve_forever()
