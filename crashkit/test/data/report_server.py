#!/usr/bin/env python3
"""Report service for the kit's tests: takes envelope POSTs on a free loopback port.

Usage: report_server.py <folder>. Prints "<port> <pid>" once listening. Each request is decoded
here, independently of the kit, and stored as <folder>/<number>.json:
{"path", "auth", "content_type", "status", "envelope": {"header", "items": [{"header",
"payload_base64", "json"}]}, "error"}. How to answer comes from <folder>/behaviour.json, read
per request: {"status": 200, "delay": 0.0} (seconds before answering).
"""
import base64
import http.server
import json
import os
import sys
import threading
import time

folder = sys.argv[1]
lock = threading.Lock()
count = 0


def decode(body):
    """The protocol's envelope: a JSON header line, then items of header line and payload."""
    newline = body.find(b"\n")
    if newline < 0:
        newline = len(body)
    envelope = {"header": json.loads(body[:newline]), "items": []}
    pos = newline + 1
    while pos < len(body):
        end = body.index(b"\n", pos)
        header = json.loads(body[pos:end])
        pos = end + 1
        if "length" in header:
            length = header["length"]
            payload = body[pos:pos + length]
            if len(payload) != length:
                raise ValueError("payload shorter than its length")
            pos += length
            if pos < len(body):
                if body[pos:pos + 1] != b"\n":
                    raise ValueError("no line end after a payload")
                pos += 1
        else:
            end = body.find(b"\n", pos)
            end = len(body) if end < 0 else end
            payload = body[pos:end]
            pos = end + 1
        item = {"header": header, "payload_base64": base64.b64encode(payload).decode()}
        if header.get("type") == "event":
            item["json"] = json.loads(payload)
        envelope["items"].append(item)
    return envelope


def behaviour():
    try:
        with open(os.path.join(folder, "behaviour.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        wanted = behaviour()
        time.sleep(float(wanted.get("delay", 0)))
        status = int(wanted.get("status", 200))
        record = {"path": self.path, "auth": self.headers.get("X-Sentry-Auth"),
                  "content_type": self.headers.get("Content-Type"), "status": status}
        try:
            record["envelope"] = decode(body)
        except (ValueError, KeyError) as problem:
            record["error"] = str(problem)
        # Stored before the answer, so a client that has its answer finds the record.
        with lock:
            count += 1
            name = os.path.join(folder, "%06d.json" % count)
            with open(name + ".tmp", "w") as f:
                json.dump(record, f)
            os.replace(name + ".tmp", name)
        try:
            self.send_response(status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        except OSError:
            pass  # the client gave up waiting

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
