#!/usr/bin/env python3
"""A stand-in for the maker's brand endpoint on 127.0.0.1: prints its port, then answers
/brand/<case> with the answer the case names until it is killed."""
import http.server
import sys
import time

ANSWERS = {
    "ok": (200, b"Corvella\n"),
    "padded": (200, b" \t Corvanta \r\n"),
    "spaces": (200, b"   "),
    "empty": (200, b""),
    "two_lines": (200, b"Corv\nella"),
    "folder": (200, b"..\\Corvella"),
    "unknown": (200, b"Elsewhere"),
    "missing": (404, b"Corvella"),
    "huge": (200, b"Corvella" + b" " * 100000),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        case = self.path.rsplit("/", 1)[-1]
        if case == "slow":
            time.sleep(5)
            status, body = 200, b"Corvella"
        else:
            status, body = ANSWERS.get(case, (500, b""))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
