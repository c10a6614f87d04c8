"""Hostile local clients against the HTTP file server (raw sockets and curl) and the WebSocket API
(python3-websockets): heads that never end, requests that trickle in, connections held idle past
the bound, replies never read, descriptors used up, and JSON nested far past any sane depth.
After each attack the server still answers an ordinary request.

Usage: hostile_clients_test.py <http_test_server> <api_test_server> [unittest args]
"""

import asyncio
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

from fixture import ApiServer, free_port_pair, written_so_far

HTTP_PROGRAM = None
API_PROGRAM = None

# Small bounds, so that each attack crosses them quickly.
BOUNDS = {"max_head_size": 4096, "max_headers": 50, "request_timeout_ms": 1500, "write_timeout_ms": 1500,
          "max_connections": 16, "accept_retry_ms": 100}


class HttpServer:
    """http_test_server with the given bounds; its log (standard error) goes to a file."""

    def __init__(self, bounds, descriptors=None):
        first = free_port_pair()
        self.log = tempfile.TemporaryFile()
        limit = None if descriptors is None else (lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                             (descriptors, descriptors)))
        self.process = subprocess.Popen(
            [HTTP_PROGRAM, str(first), str(first + 1), *("%s=%d" % item for item in bounds.items())],
            stdout=subprocess.PIPE, stderr=self.log, preexec_fn=limit)
        line = self.process.stdout.readline().decode()
        if not line:
            raise RuntimeError("http_test_server ended before it listened")
        self.port = int(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        self.process.stdout.close()
        self.lines = self.log_lines()
        self.log.close()
        return status

    def log_lines(self):
        if self.log.closed:
            return self.lines
        return written_so_far(self.log).decode(errors="replace").splitlines()

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / 100.0


def request_bytes(port, path="/data.json"):
    return b"GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port)


def read_to_end(s, limit=None):
    """Everything the server sends until it closes (a reset after data counts as the end)."""
    reply = b""
    while limit is None or len(reply) < limit:
        try:
            part = s.recv(65536)
        except ConnectionResetError:
            return reply
        if not part:
            return reply
        reply += part
    return reply


def ordinary_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request_bytes(port))
        return read_to_end(s)


def flood(port, head, chunk):
    """Sends head, then chunk again and again until the server stops taking it (at most 64 MiB);
    returns what the server answered and how much was sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        sent = 0
        try:
            s.sendall(head)
            while sent < 64 << 20:
                s.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        return read_to_end(s), sent


DATA_REPLY = (b"HTTP/1.0 200 OK\r\nContent-Length: 16\r\nContent-Type: text/json\r\n"
              b"Access-Control-Allow-Origin: *\r\n\r\n{\"served\": true}")
TOO_LARGE = b"HTTP/1.0 431 Request Header Fields Too Large\r\n"
BAD = b"HTTP/1.0 400 Bad Request\r\n"


class HttpBoundsTest(unittest.TestCase):
    def setUp(self):
        self.server = HttpServer(BOUNDS)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

    def test_heads_past_the_bound_are_refused_without_growing(self):
        port = self.server.port
        rss_before = self.server.rss_kib()
        cases = [
            ("endless header", b"GET /data.json HTTP/1.0\r\nX: ", b"v" * 65536),
            ("many tiny headers", b"GET /data.json HTTP/1.0\r\n", b"a: \r\n" * 13000),
            ("endless request line", b"GET /", b"a" * 65536),
            ("endless method", b"", b"G" * 65536),
        ]
        for name, head, chunk in cases:
            with self.subTest(name):
                reply, _ = flood(port, head, chunk)
                self.assertTrue(reply.startswith(TOO_LARGE), reply[:100])
                self.assertEqual(ordinary_request(port), DATA_REPLY)
        # Each attack stopped at the bound: no copy of what they sent stays or was made.
        self.assertLess(self.server.rss_kib() - rss_before, 8 << 10)

    def test_versions_that_do_not_fit_are_refused(self):
        for version in (b"999999999999.1", b"1.99999999999", b"2147483648.0"):
            with self.subTest(version):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
                    s.sendall(b"GET /data.json HTTP/" + version + b"\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.server.port)
                    self.assertTrue(read_to_end(s).startswith(BAD))

    def test_large_header_with_curl(self):
        url = "http://127.0.0.1:%d/data.json" % self.server.port
        refused = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", "X-Big: " + "b" * 8192, url],
                                 capture_output=True)
        self.assertTrue(refused.stdout.startswith(TOO_LARGE), refused)
        served = subprocess.run(["curl", "-sS", url], capture_output=True, check=True)
        self.assertEqual(served.stdout, b'{"served": true}')

    def test_a_request_that_trickles_in_is_closed_at_the_time_out(self):
        # Slowloris: a byte at a time, each in time for an idle time-out, never the whole head.
        request = request_bytes(self.server.port)
        # Timed from before the connection exists: the server may accept it (and start its clock)
        # before create_connection returns here.
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            sent = 0
            try:
                while sent < len(request) - 1:
                    s.sendall(request[sent:sent + 1])
                    sent += 1
                    time.sleep(0.1)
                    if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        break
            except BlockingIOError:
                pass  # nothing to read yet: still open
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertEqual(read_to_end(s), b"")
            elapsed = time.monotonic() - began
        self.assertLess(sent, len(request) - 1)
        self.assertGreaterEqual(elapsed, BOUNDS["request_timeout_ms"] / 1000.0)

    def test_idle_connections_past_the_bound_do_not_keep_others_out(self):
        port = self.server.port
        idle = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(3 * BOUNDS["max_connections"])]
        try:
            # A new client still gets its reply: it closes the oldest idle connection.
            self.assertEqual(ordinary_request(port), DATA_REPLY)
            for s in idle:
                self.assertEqual(read_to_end(s), b"")  # closed: by a newer one or at the time-out
        finally:
            for s in idle:
                s.close()
        warnings = [line for line in self.server.log_lines() if "connections, its most" in line]
        self.assertEqual(len(warnings), 1, self.server.log_lines())

    def test_a_reply_never_read_is_dropped_and_others_are_served(self):
        port = self.server.port
        with socket.create_connection(("127.0.0.1", port), timeout=20) as stalled:
            stalled.sendall(request_bytes(port, "/big.bin"))
            # Served meanwhile: the stalled writer holds no thread.
            self.assertEqual(ordinary_request(port), DATA_REPLY)
            time.sleep(2 * BOUNDS["write_timeout_ms"] / 1000.0)
            received = read_to_end(stalled)
        self.assertTrue(received.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertLess(len(received), 32 << 20)


class HttpSlowReadersTest(unittest.TestCase):
    # A reader need only take a third of the server's send buffer (up to 4 MiB) within the write
    # time-out to keep its place; the transfer deadline of 32 MiB is then about 21 s.
    SLOW_BOUNDS = dict(BOUNDS, write_timeout_ms=20000, min_write_rate=32 << 20)

    def setUp(self):
        self.server = HttpServer(self.SLOW_BOUNDS)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)

    def test_slow_readers_of_a_large_file_are_cut_at_the_transfer_deadline(self):
        port = self.server.port
        readers = []
        try:
            for _ in range(BOUNDS["max_connections"]):
                reader = socket.create_connection(("127.0.0.1", port), timeout=20)
                reader.sendall(request_bytes(port, "/big.bin"))
                reader.setblocking(False)
                readers.append(reader)
            # Each takes about 200 KiB a second: enough for the write time-out, 32 MiB in minutes.
            received = [0] * len(readers)
            reading = set(range(len(readers)))
            began = time.monotonic()
            while reading and time.monotonic() - began < 90:
                for n in list(reading):
                    try:
                        part = readers[n].recv(8192)
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        part = b""
                    if part:
                        received[n] += len(part)
                    else:
                        reading.discard(n)
                time.sleep(0.04)
            self.assertEqual(reading, set(), "readers still hold their places")
            for count in received:
                self.assertGreater(count, 0)
                self.assertLess(count, 32 << 20)
            self.assertEqual(ordinary_request(port), DATA_REPLY)
        finally:
            for reader in readers:
                reader.close()


def accept_episodes(lines):
    """The server's lines on failing accepts, in order: "cannot" when it ran out, "again" when it
    accepted again."""
    marks = {"Webserver cannot accept connections (Too many open files); trying again every 100 ms.": "cannot",
             "Webserver accepts connections again.": "again"}
    return [mark for line in lines for text, mark in marks.items() if text in line]


class HttpDescriptorsTest(unittest.TestCase):
    # UBSan checks a type it has not met yet by writing the memory to a pipe, which it cannot open
    # once the descriptors are used up: it then reports every such check as a fault.
    @unittest.skipIf("undefined" in os.environ.get("NIMBRA_SANITIZE", ""), "UBSan needs descriptors of its own")
    def test_running_out_of_descriptors_neither_spins_nor_floods_the_log(self):
        # Room for the server's own descriptors and a few connections; the connection bound is
        # not what stops the clients here.
        server = HttpServer(dict(BOUNDS, max_connections=1000, request_timeout_ms=60000), descriptors=24)
        clients = []
        try:
            for _ in range(40):
                clients.append(socket.create_connection(("127.0.0.1", server.port), timeout=20))
            deadline = time.monotonic() + 20
            while not accept_episodes(server.log_lines()) and time.monotonic() < deadline:
                time.sleep(0.05)
            # Out of descriptors with none freed: it neither spins nor repeats itself.
            cpu_before = server.cpu_seconds()
            time.sleep(2)
            self.assertLess(server.cpu_seconds() - cpu_before, 0.5)
            held = server.log_lines()
            self.assertEqual(accept_episodes(held), ["cannot"], held)
            for s in clients:
                s.close()
            clients = []
            # Queued connections are taken once descriptors are free again.
            self.assertEqual(ordinary_request(server.port), DATA_REPLY)
        finally:
            for s in clients:
                s.close()
            self.assertEqual(server.stop(), 0)
        # While the clients close, the server may take queued connections they still hold and run
        # out again: each such episode is one warning, ended by the recovery line.
        lines = server.log_lines()
        episodes = accept_episodes(lines)
        self.assertEqual(episodes, ["cannot", "again"] * (len(episodes) // 2), lines)


def nested(depth):
    """An array of objects of arrays ... depth levels deep around 1."""
    return "".join("[" if i % 2 == 0 else '{"a":' for i in range(depth)) + "1" + \
        "".join("]" if i % 2 == 0 else "}" for i in reversed(range(depth)))


class DeepJsonTest(unittest.TestCase):
    def test_deep_frames_are_refused_and_the_server_keeps_serving(self):
        server = ApiServer(API_PROGRAM)
        deep = 100000
        cases = [
            ("deep arrays", "[" * deep + "]" * deep),
            ("deep objects", '{"a":' * deep + "1" + "}" * deep),
            ("deep payload", '{"verb":"SET","path":"/test/echo","payload":{"values":%s}}' % nested(deep)),
            ("deep unknown member", '{"verb":"GET","path":"/test/echo","extra":%s}' % nested(deep)),
        ]
        try:
            for name, frame in cases:
                with self.subTest(name):
                    async def attempt():
                        async with websockets.connect(server.url, subprotocols=["json"], max_size=None) as ws:
                            await ws.recv()  # greeting
                            await ws.send(frame)
                            refused = json.loads(await ws.recv())
                            await ws.send(json.dumps({"verb": "SET", "path": "/test/echo", "msgId": "after",
                                                      "payload": {"values": ["still here"]}}))
                            return refused, json.loads(await ws.recv())
                    refused, after = asyncio.run(asyncio.wait_for(attempt(), 30))
                    self.assertEqual(refused["path"], "INVALID_MESSAGE_RECEIVED")
                    self.assertEqual(refused["result"]["code"], "INVALID_ARG")
                    self.assertEqual(after["result"]["code"], "SUCCESS")
                    self.assertEqual(after["payload"]["values"], ["still here"])
            # The API's HTTP server has the same head bound (16 KiB by default).
            url = "http://127.0.0.1:%d/test/data.json" % server.http_port
            refused = subprocess.run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-H", "X-Big: " + "b" * 17000, url],
                                     capture_output=True)
            self.assertTrue(refused.stdout.startswith(TOO_LARGE), refused)
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    HTTP_PROGRAM = sys.argv.pop(1)
    API_PROGRAM = sys.argv.pop(1)
    unittest.main()
