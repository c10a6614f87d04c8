"""The API server against hostile local clients: each holds on to something the server gives or
takes (descriptors, requests in flight, unsent replies, unfinished messages, subscriptions, a
forged origin), and the server must refuse it at its bound and go on serving everyone else.

The clients here are plain sockets that speak WebSocket frames themselves, so that they read only
when a case says so. The server runs with small bounds (NIMBRA_API_TEST_BOUNDS).

Usage: websocket_hostile_clients_test.py <api_test_server> [unittest args]
"""

import asyncio
import base64
import contextlib
import importlib
import json
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

from fixture import SOURCE_DIR, ApiServer, protoc_encode, written_so_far

PROGRAM = None


class RawClient:
    """A WebSocket client ("json", or "protobuf" to send binary frames that it encodes itself) on
    a plain blocking socket; it reads only when asked."""

    def __init__(self, port, receive_buffer=None, subprotocol="json"):
        self.subprotocol = subprotocol
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        try:
            self._handshake(port)
        except BaseException:
            self.sock.close()
            raise

    def _handshake(self, port):
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n"
                           % (port, key, self.subprotocol)).encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            part = self.sock.recv(1)
            if not part:
                raise ConnectionError("closed during the handshake")
            head += part
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head.decode(errors="replace"))
        self.greeting = self.read() if self.subprotocol == "json" else self.read_frame()

    def send_frame(self, payload, opcode=1, fin=True):
        self.sock.sendall(self.masked_frame(payload, opcode, fin))

    @staticmethod
    def masked_frame(payload, opcode=1, fin=True):
        header = bytes([(0x80 if fin else 0) | opcode])
        size = len(payload)
        if size < 126:
            header += bytes([0x80 | size])
        elif size < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", size)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", size)
        mask = os.urandom(4)
        return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send(self, message):
        self.send_frame(json.dumps(message).encode())

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            part = self.sock.recv(count - len(data))
            if not part:
                raise ConnectionError("closed")
            data += part
        return data

    def read_frame(self):
        """(opcode, payload) of the next frame."""
        first, second = self._exactly(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._exactly(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._exactly(8))[0]
        return first & 0x0F, self._exactly(size)

    def read(self):
        """The next message, as JSON; ConnectionError when the server closed."""
        opcode, payload = self.read_frame()
        if opcode == 8:
            raise ConnectionError("closed by the server with %d" % struct.unpack("!H", payload[:2])[0])
        return json.loads(payload)

    def request(self, message):
        """Sends a request and reads up to its answer (same msgId)."""
        self.send(message)
        while True:
            answer = self.read()
            if answer.get("msgId") == message["msgId"] and answer["verb"] != "BROADCAST":
                return answer

    def close_code(self):
        """Reads on until the server's close frame (its code) or the end of the stream (None); a
        connection that stays open raises socket.timeout."""
        try:
            while True:
                opcode, payload = self.read_frame()
                if opcode == 8:
                    return struct.unpack("!H", payload[:2])[0]
        except ConnectionError:
            return None

    def close(self):
        self.sock.close()


def echo(msg_id, value="x"):
    return {"verb": "SET", "path": "/test/echo", "msgId": msg_id, "payload": {"values": [value]}}


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


# The sanitizers the server was built with (NIMBRA_SANITIZE, as CMake passes it): their
# runtimes keep freed memory aside and need descriptors of their own (a pipe to probe memory),
# so memory and descriptor limits do not measure the server there.
SANITIZED = os.environ.get("NIMBRA_SANITIZE", "") != ""


def tcp_connections():
    """The loopback connections of this network namespace: (local port, remote port, state, bytes
    unsent, bytes unread)."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            unsent, unread = (int(part, 16) for part in fields[4].split(":"))
            yield int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16), fields[3], unsent, unread


def send_buffer():
    """The most a socket's send buffer grows to: what the kernel takes of a client that does not read."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as sizes:
        return int(sizes.read().split()[2])


def eventually(done, seconds=10):
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@contextlib.contextmanager
def flooding(clients, frame):
    """Each client sends the frame over and over, from a thread of its own, until the block ends
    or the server ends its connection."""
    batch = frame * 256
    stop = threading.Event()

    def flood(client):
        try:
            while not stop.is_set():
                client.sock.sendall(batch)
        except OSError:
            pass  # its connection ended

    threads = [threading.Thread(target=flood, args=(client,)) for client in clients]
    for thread in threads:
        thread.start()
    try:
        yield
    finally:
        stop.set()
        for thread in threads:
            thread.join()


class HostileCase(unittest.TestCase):
    BOUNDS = ""
    ENV = {}

    def setUp(self):
        self.log = tempfile.TemporaryFile()
        self.server = ApiServer(PROGRAM, log=self.log, env={"NIMBRA_API_TEST_BOUNDS": self.BOUNDS, **self.ENV})
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        status = self.server.stop()
        self.log.close()
        self.assertEqual(status, 0)

    def client(self, **options):
        made = RawClient(self.server.ws_port, **options)
        self.clients.append(made)
        return made

    def logged(self, text):
        return written_so_far(self.log).decode(errors="replace").count(text)

    def assert_served(self, client, msg_id="still"):
        self.assertEqual(client.request(echo(msg_id, msg_id))["payload"]["values"], [msg_id])

    def peer(self, route, payload_type="", subprotocol="json", name="agent"):
        """A client announced as the peer router name (one connection may hold a name at a time),
        holding the remote GET route; returned once the server has taken the route (its frames
        are handled in order)."""
        peer = self.client(subprotocol=subprotocol)
        if subprotocol == "json":
            peer.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": name,
                       "payload": {"uid": name, "serviceId": "svc"}})
            peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": name, "msgId": "route",
                       "payload": {"route": [{"verb": "GET", "path": route, "payload": payload_type}]}})
            self.assert_served(peer, "registered")
            return peer
        for text in ('verb: BROADCAST path: "/remote_router_hello" origin: "%s" payload { '
                     '[type.googleapis.com/vexo.protocol.api.remote_router_connection] { uid: "%s" '
                     'service_id: "svc" } }' % (name, name),
                     'verb: BROADCAST path: "/register_remote_route" origin: "%s" msg_id: "route" payload { '
                     '[type.googleapis.com/vexo.protocol.Routes] { route { verb: GET path: "%s" payload: "%s" } } }'
                     % (name, route, payload_type),
                     'verb: GET path: "/routes" msg_id: "registered"'):
            peer.send_frame(protoc_encode(text), opcode=2)
        self.assertEqual(peer.read_frame()[0], 2)
        return peer


class DescriptorTest(HostileCase):
    BOUNDS = "connections=6"

    def test_connections_past_the_bound_are_refused_when_each_holds_something(self):
        admitted = [self.client() for _ in range(6)]
        for n, client in enumerate(admitted):
            client.send({"verb": "SUBSCRIBE", "path": "/test/news"})
            self.assert_served(client, "subscribed-%d" % n)
        for _ in range(3):
            with self.assertRaises((ConnectionError, OSError)):
                self.client()
        for n, client in enumerate(admitted):
            self.assert_served(client, "admitted-%d" % n)
        admitted.pop().close()
        # The connection that left frees its place once the server has let it go.
        self.assertTrue(eventually(lambda: self._admits()))
        self.assertEqual(self.logged("Refusing connections: 6 are open, the most allowed"), 1, "once per episode")

    def test_the_descriptor_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.prlimit(self.server.process.pid, resource.RLIMIT_NOFILE)
        self.assertEqual(soft, hard)

    def _admits(self):
        try:
            self.assert_served(self.client(), "newcomer")
            return True
        except (ConnectionError, OSError):
            return False


def ended(sock):
    """Whether the server has closed or reset the socket (nothing unread is waiting before that)."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


class HoldersTest(HostileCase):
    """Clients that only hold sockets: past the bounds they make room instead of keeping others out."""
    IDLE_MS = 3000
    BOUNDS = "connections=6,handshakes=4,idle_ms=%d" % IDLE_MS

    def refused(self):
        with self.assertRaises(ConnectionError) as refusal:
            self.client()
        return str(refusal.exception)

    def test_newcomers_close_silent_connections_then_long_idle_ones_and_never_holders(self):
        holding = [
            # (what it holds, the message that makes it hold it)
            ("a subscription", {"verb": "SUBSCRIBE", "path": "/test/news"}),
            ("a request in flight", {"verb": "SET", "path": "/test/hold", "msgId": "held"}),
            ("a peer name", {"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent",
                             "payload": {"uid": "agent", "serviceId": "svc"}}),
        ]
        holders = []
        for what, message in holding:
            holder = self.client()
            holder.send(message)
            self.assert_served(holder, what)
            holders.append(holder)
        spoken = self.client()
        self.assert_served(spoken, "spoke")
        silent = [self.client() for _ in range(2)]
        # Connections that never sent a message make room first, oldest first, however recently
        # the others spoke.
        newcomers = []
        for n, closed in enumerate(silent):
            newcomers.append(self.client())
            self.assert_served(newcomers[-1], "newcomer-%d" % n)
            with self.subTest(closed="silent-%d" % n):
                self.assertEqual(closed.close_code(), 1013)
        # Each open connection has spoken within the floor, or holds something: a newcomer is
        # refused, and no one is closed.
        talkers = [spoken] + newcomers
        for n, talker in enumerate(talkers):
            self.assert_served(talker, "again-%d" % n)
        self.assertIn("503", self.refused())
        # Past the floor, the one idle longest that holds nothing makes room; the holders, idle
        # longer still, stay.
        time.sleep(self.IDLE_MS / 1000 + 0.5)
        for n, closed in enumerate(talkers[:2]):
            late = self.client()
            self.assert_served(late, "late-%d" % n)
            with self.subTest(closed="idle-%d" % n):
                self.assertEqual(closed.close_code(), 1013)
        for (what, _), holder in zip(holding, holders):
            with self.subTest(kept=what):
                self.assert_served(holder, "kept")
        self.assert_served(talkers[2], "kept")
        self.assertEqual(self.logged("each new one closes the oldest that has sent nothing, or one idle for 3000 ms"), 1)
        self.assertEqual(self.logged("Refusing connections: 6 are open, the most allowed"), 1)

    def test_handshakes_that_never_finish_do_not_keep_others_out(self):
        half_open = []
        try:
            for n in range(12):
                sock = socket.create_connection(("127.0.0.1", self.server.ws_port), timeout=10)
                if n % 2:
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # a head that never ends
                half_open.append(sock)
            newcomer = self.client()
            self.assert_served(newcomer)
            # The oldest were closed to make room: at most 4 handshakes are under way at once.
            self.assertTrue(eventually(lambda: all(ended(sock) for sock in half_open[:9])))
            self.assertEqual(self.logged("12 connections are in their opening handshake"), 0)
            self.assertEqual(self.logged("4 connections are in their opening handshake, the most allowed"), 1)
        finally:
            for sock in half_open:
                sock.close()


def handshake_request(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json\r\n\r\n"
            % (port, key)).encode()


class ConnectLoopTest(HostileCase):
    """A process that opens connections as fast as it can and never reads or sends on them."""
    BOUNDS = "connections=24"
    RATE = 300
    SECONDS = 8

    def connect_loop(self, stop, opened):
        """Opens RATE connections a second until stopped; each sends its handshake's request and
        is left alone until the server has closed it (its side is closed then)."""
        live = {}
        ended = select.poll()
        request = handshake_request(self.server.ws_port)
        try:
            while not stop.is_set():
                started = time.monotonic()
                try:
                    sock = socket.create_connection(("127.0.0.1", self.server.ws_port), timeout=5)
                    sock.sendall(request)
                    live[sock.fileno()] = sock
                    ended.register(sock, select.POLLRDHUP)
                    opened.append(started)
                except OSError:
                    pass
                for descriptor, _ in ended.poll(0):
                    ended.unregister(descriptor)
                    live.pop(descriptor).close()
                stop.wait(max(0.0, 1 / self.RATE - (time.monotonic() - started)))
        finally:
            for sock in live.values():
                sock.close()

    async def poll(self, period):
        """GET /routes every period seconds for SECONDS on one connection (a websockets client);
        the number of answers. Raises when the server closes the connection."""
        async with websockets.connect("ws://127.0.0.1:%d" % self.server.ws_port, subprotocols=["json"],
                                      ping_interval=None) as ws:
            json.loads(await ws.recv())  # the greeting
            answered = 0
            deadline = time.monotonic() + self.SECONDS
            while time.monotonic() < deadline:
                await ws.send(json.dumps({"verb": "GET", "path": "/routes", "msgId": "poll%d" % answered}))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
                self.assertEqual((reply["msgId"], reply["result"]["code"]), ("poll%d" % answered, "SUCCESS"))
                answered += 1
                await asyncio.sleep(period)
            return answered

    def test_a_connect_loop_closes_no_client_that_polls(self):
        stop = threading.Event()
        opened = []
        loop = threading.Thread(target=self.connect_loop, args=(stop, opened))

        async def pollers():
            polling = [asyncio.ensure_future(self.poll(period)) for period in (1, 3)]
            await asyncio.sleep(0.5)
            loop.start()
            try:
                return await asyncio.gather(*polling)
            finally:
                stop.set()
        try:
            answered = asyncio.run(pollers())
        finally:
            stop.set()
            if loop.ident is not None:
                loop.join()
        self.assertGreaterEqual(answered[0], self.SECONDS - 1)
        self.assertGreaterEqual(answered[1], self.SECONDS // 3)
        # The loop went on making room: it was never refused.
        self.assertGreater(len(opened), 10 * 24)
        self.assertEqual(self.logged("Refusing connections"), 0)
        self.assertEqual(self.logged("each new one closes the oldest that has sent nothing"), 1)


class BusyConnectionsTest(HostileCase):
    """Connections that all send a cheap message every 100 ms: newcomers are refused, and a client
    that polls less often is never closed for them."""
    BOUNDS = "connections=16"

    def test_busy_connections_keep_newcomers_out_and_close_no_poller(self):
        busy = [self.client() for _ in range(15)]
        poller = self.client()
        cheap = RawClient.masked_frame(json.dumps({"verb": "UNSUBSCRIBE", "path": "/never/held"}).encode())
        stop = threading.Event()

        def keep_busy():
            while not stop.is_set():
                for each in busy:
                    each.sock.sendall(cheap)
                stop.wait(0.1)
        sender = threading.Thread(target=keep_busy)
        sender.start()
        try:
            time.sleep(0.3)
            # A newcomer every 50 ms, a poll every 200 ms, for 3 s.
            for tick in range(60):
                if tick % 4 == 0:
                    self.assert_served(poller, "poll%d" % tick)
                with self.subTest(newcomer=tick):
                    with self.assertRaises(ConnectionError) as refusal:
                        RawClient(self.server.ws_port).close()
                    self.assertIn("503", str(refusal.exception))
                time.sleep(0.05)
        finally:
            stop.set()
            sender.join()
        self.assert_served(poller, "survived")
        self.assertEqual(self.logged("Refusing connections: 16 are open, the most allowed"), 1)


class DescriptorsRunOutTest(HostileCase):
    BOUNDS = "connections=1000"

    @unittest.skipIf(SANITIZED, "the sanitizer's runtime needs descriptors of its own")
    def test_accepting_pauses_while_descriptors_are_out_and_resumes(self):
        pid = self.server.process.pid
        before = self.client()
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # Three more descriptors, then none: the next accepts fail.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_descriptors(pid) + 3, hard))
        try:
            waiting = []
            admitted = []
            for _ in range(8):
                sock = socket.create_connection(("127.0.0.1", self.server.ws_port))
                waiting.append(sock)
            busy_from = cpu_seconds(pid)
            time.sleep(1)
            busy = cpu_seconds(pid) - busy_from
            self.assertLess(busy, 0.5, "the accept loop must not spin while descriptors are out")
            self.assert_served(before)
            self.assertEqual(self.logged("Accepting a connection failed"), 1, "one line for the episode")
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        # Descriptors are back: the connections that waited are taken in.
        for sock in waiting:
            sock.close()
        self.assertTrue(eventually(lambda: self.logged("Accepting connections again") == 1))
        admitted.append(self.client())
        self.assert_served(admitted[-1], "after")


class FloodTest(HostileCase):
    BOUNDS = "in_flight=8"

    def test_a_flood_is_held_at_its_bound_and_others_are_served(self):
        flooder = self.client()
        watcher = self.client()
        for n in range(60):
            flooder.send({"verb": "SET", "path": "/test/hold", "msgId": "h%d" % n})
        answered = []
        rounds = 0
        while len(answered) < 60:
            rounds += 1
            self.assertLess(rounds, 100)
            # The server stops reading the flooder at its bound: never more of its requests are held.
            self.assertTrue(eventually(lambda: self._held(watcher) == min(8, 60 - len(answered))))
            time.sleep(0.05)
            self.assertEqual(self._held(watcher), min(8, 60 - len(answered)))
            self.assertEqual(watcher.request({"verb": "SET", "path": "/test/release",
                                              "msgId": "r%d" % rounds})["result"]["code"], "SUCCESS")
            while len(answered) < 60 and len(answered) < 8 * rounds:
                answered.append(flooder.read()["msgId"])
        self.assertEqual(answered, ["h%d" % n for n in range(60)])

    def test_a_peer_at_its_bound_still_has_its_answers_read(self):
        peer = self.client()
        peer.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent",
                   "payload": {"uid": "agent", "serviceId": "svc"}})
        peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": "agent", "msgId": "route",
                   "payload": {"route": [{"verb": "GET", "path": "agent/ask"}]}})
        watcher = self.client()
        # The peer's own requests fill its bound and more wait behind them; its answer comes last.
        for n in range(20):
            peer.send({"verb": "SET", "path": "/test/hold", "msgId": "h%d" % n})
        self.assertTrue(eventually(lambda: self._held(watcher) == 8))
        watcher.send({"verb": "GET", "path": "agent/ask", "msgId": "ask"})
        forwarded = peer.read()
        self.assertEqual((forwarded["verb"], forwarded["path"]), ("GET", "agent/ask"))
        peer.send({"verb": "GET", "path": "agent/ask", "msgId": forwarded["msgId"], "result": {"code": "SUCCESS"}})
        answer = watcher.read()
        self.assertEqual((answer["msgId"], answer["result"]["code"]), ("ask", "SUCCESS"))
        # Its requests past the bound were held, not lost, and are answered in order.
        self.assertEqual(self._held(watcher), 8)
        answered = []
        while len(answered) < 20:
            watcher.request({"verb": "SET", "path": "/test/release", "msgId": "r%d" % len(answered)})
            answered += [peer.read()["msgId"] for _ in range(min(8, 20 - len(answered)))]
        self.assertEqual(answered, ["h%d" % n for n in range(20)])

    def test_a_peer_that_floods_while_awaited_is_held_to_a_size(self):
        peer = self.client()
        peer.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent",
                   "payload": {"uid": "agent", "serviceId": "svc"}})
        peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": "agent", "msgId": "route",
                   "payload": {"route": [{"verb": "GET", "path": "agent/ask"}]}})
        watcher = self.client()
        for n in range(8):
            peer.send({"verb": "SET", "path": "/test/hold", "msgId": "h%d" % n})
        self.assertTrue(eventually(lambda: self._held(watcher) == 8))
        watcher.send({"verb": "GET", "path": "agent/ask", "msgId": "ask"})
        self.assertEqual(peer.read()["path"], "agent/ask")
        # Instead of answering, the peer floods: the server reads on while it awaits the answer,
        # but holds at most 1 MiB of the requests, then stops reading; the rest stays in the socket.
        frame = json.dumps({"verb": "SET", "path": "/test/hold", "msgId": "f" * 16000}).encode()
        mask = os.urandom(4)
        masked = bytes([0x81, 0x80 | 126]) + struct.pack("!H", len(frame)) + mask + bytes(
            b ^ mask[i % 4] for i, b in enumerate(frame))
        chunk = masked * 64
        offered = 64 << 20
        sent = 0
        peer.sock.setblocking(False)
        stalled_since = None
        while sent < offered:
            try:
                sent += peer.sock.send(chunk[sent % len(chunk):])
                stalled_since = None
            except BlockingIOError:
                stalled_since = stalled_since or time.monotonic()
                if time.monotonic() - stalled_since > 1:
                    break
                time.sleep(0.01)
        peer.sock.setblocking(True)
        self.assertLess(sent, 16 << 20, "the server read on without bound")
        self.assert_served(watcher)

    def _held(self, watcher):
        return int(watcher.request({"verb": "GET", "path": "/test/held", "msgId": "held"})["payload"]["values"][0])


def masked_frame(payload, opcode=1):
    """A client frame, masked (quickly: the mask applied to the whole payload as one number)."""
    size = len(payload)
    if size < 126:
        header = bytes([0x80 | opcode, 0x80 | size])
    elif size < 65536:
        header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack("!H", size)
    else:
        header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack("!Q", size)
    mask = os.urandom(4)
    repeated = (mask * (size // 4 + 1))[:size]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(size, "big")
    return header + mask + masked


class PeerAnswerTest(HostileCase):
    """A peer router answers requests forwarded to it through its remote routes: early, twice,
    or for a client message that took several routes. The server's refusals of the answers that
    come early never close the peer here: it reads them as fast as it can."""

    BOUNDS = "in_flight=8,unsent=67108864"

    def test_a_peer_that_answers_before_it_is_asked_leaves_the_server_standing(self):
        # A forwarded request goes under an id of the server's own, the requests it hands out
        # numbered from 1: a peer that knows the next answers while the server is still writing the
        # request to it, and goes on answering.
        self.handed_out = 0
        for subprotocol in ("json", "protobuf"):
            with self.subTest(subprotocol=subprotocol):
                self._answer_early(subprotocol)

    def _answer_early(self, subprotocol):
        # A peer of its own each time: the one before may still hold its name.
        name = subprotocol + "-agent"
        route = name + "/ask"
        peer = self.peer(route, "vexo.protocol.util.StringList", subprotocol, name)
        threading.Thread(target=self._drain, args=(peer,), daemon=True).start()
        asker = self.client()
        # Each answer waits behind the flood's refusals: slow on a loaded machine or a sanitized server.
        asker.sock.settimeout(120)
        payload = "x" * 1750000
        for n in range(4):
            msg_id = "early-%d" % n
            self.handed_out += 1
            if subprotocol == "json":
                early = masked_frame(json.dumps({"verb": "GET", "path": route, "msgId": str(self.handed_out),
                                                 "result": {"code": "SUCCESS"}}).encode())
            else:
                early = masked_frame(protoc_encode('verb: GET path: "%s" msg_id: "%d" result { code: SUCCESS }'
                                                   % (route, self.handed_out)), opcode=2)
            answered = threading.Event()
            flood = threading.Thread(target=self._flood, args=(peer, early * 16, answered), daemon=True)
            flood.start()
            try:
                asker.sock.sendall(masked_frame(json.dumps({"verb": "GET", "path": route, "msgId": msg_id,
                                                            "payload": {"values": [payload]}}).encode()))
                answer = asker.read()
            finally:
                answered.set()
                flood.join()
            self.assertEqual((answer["msgId"], answer["result"]["code"]), (msg_id, "SUCCESS"))
        self.assert_served(asker)
        self.assertEqual(self.server.process.poll(), None)

    def test_a_broadcast_with_two_receivers_takes_one_place_in_flight(self):
        peer = self.peer("agent/ask")
        client = self.client()
        # The client's own subscription and the test server's make two receivers of each BROADCAST.
        client.send({"verb": "SUBSCRIBE", "path": "/test/twice"})
        for n in range(20):
            client.send({"verb": "BROADCAST", "path": "/test/twice", "msgId": "b%d" % n})
            client.send({"verb": "GET", "path": "agent/ask", "msgId": "g%d" % n})
        # The server hands them out under ids of its own, numbered in order.
        asked = [peer.read()["msgId"] for _ in range(8)]
        self.assertEqual(asked, [str(n) for n in range(1, 9)])
        # None is answered: the client has 8 requests in flight, and no more reach the peer.
        peer.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            peer.read()
        peer.sock.settimeout(10)
        # Answered, the others come in order, each once; the client gets every answer.
        waiting = list(asked)
        while waiting:
            msg_id = waiting.pop(0)
            peer.send({"verb": "GET", "path": "agent/ask", "msgId": msg_id, "result": {"code": "SUCCESS"}})
            if len(asked) < 20:
                asked.append(peer.read()["msgId"])
                waiting.append(asked[-1])
        self.assertEqual(asked, [str(n) for n in range(1, 21)])
        got = []
        while len(got) < 20:
            answer = client.read()
            if answer["verb"] == "GET":
                self.assertEqual(answer["result"]["code"], "SUCCESS")
                got.append(answer["msgId"])
        self.assertEqual(sorted(got), sorted("g%d" % n for n in range(20)))

    @staticmethod
    def _flood(peer, answers, answered):
        while not answered.is_set():
            peer.sock.sendall(answers)

    @staticmethod
    def _drain(peer):
        try:
            while peer.sock.recv(1 << 16):
                pass
        except OSError:
            pass


class SilentPeerTest(HostileCase):
    BOUNDS = "in_flight=8,answer_ms=1000"

    def test_requests_to_a_silent_peer_fail_at_their_deadline_and_the_caller_goes_on(self):
        peer = self.peer("agent/ask")
        client = self.client()
        for n in range(10):
            client.send({"verb": "GET", "path": "agent/ask", "msgId": "g%d" % n})
        client.send(echo("after", "after"))
        answers = {}
        while len(answers) < 11:
            answer = client.read()
            self.assertNotIn(answer["msgId"], answers)
            answers[answer["msgId"]] = answer
        for n in range(10):
            self.assertEqual(answers["g%d" % n]["result"], {"code": "UNREACHABLE",
                                                            "what": "the client did not answer in time."})
        self.assertEqual(answers["after"]["payload"]["values"], ["after"])
        self.assertEqual(self.logged("A client has not answered a request handed to it within 1000 ms"), 1)
        # An answer after the deadline reaches no one; the peer is still served.
        peer.send({"verb": "GET", "path": "agent/ask", "msgId": "g0", "result": {"code": "SUCCESS"}})
        self.assert_served(peer)


class NonReaderTest(HostileCase):
    BOUNDS = "unsent=262144"

    def test_a_subscriber_that_never_reads_is_closed_and_the_others_served(self):
        pid = self.server.process.pid
        reader = self.client()
        reader.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        stalled = self.client(receive_buffer=4096)
        stalled.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        broadcaster = self.client()
        self.assert_served(broadcaster, "subscribed")
        start = resident_bytes(pid)
        padding = "p" * 16384
        for n in range(400):
            answer = broadcaster.request({"verb": "SET", "path": "/test/broadcast", "msgId": "b%d" % n,
                                          "payload": {"values": [str(n), padding]}})
            self.assertEqual(answer["result"]["code"], "SUCCESS")
            self.assertEqual(reader.read()["payload"]["values"][0], str(n))
        # 6.5 MB went to each subscriber; the one that does not read held at most its bound.
        if not SANITIZED:
            self.assertLess(resident_bytes(pid) - start, 16 << 20)
        self.assertEqual(self.logged("Closing a client connection (1008): the client does not read its messages"), 1)
        # Its close frame waits behind what it did not read: it may be dropped before it reads that.
        self.assertIn(stalled.close_code(), (1008, None))

    def test_a_client_that_never_reads_its_replies_is_closed(self):
        stalled = self.client(receive_buffer=4096)
        try:
            for n in range(1000):
                stalled.send(echo("s%d" % n, "r" * 8192))
        except OSError:
            pass  # closed by the server meanwhile
        other = self.client()
        self.assertTrue(eventually(lambda: self.logged("Closing a client connection (1008)") == 1))
        self.assert_served(other)
        # What it sent after the close began is not a log line a frame.
        self.assertLessEqual(self.logged("got non-close frame while closing"), 1)

    def test_a_request_for_a_peer_closing_for_its_bound_is_answered_at_once(self):
        peer = self.client(receive_buffer=4096)
        hello(peer, "agent")
        register_routes(peer, "agent", [{"verb": "GET", "path": "agent/ask"}])
        self.assert_served(peer, "registered")
        with flooding([peer], RawClient.masked_frame(json.dumps({"verb": "GET", "path": "/routes"}).encode())):
            self.assertTrue(eventually(lambda: self.logged("Closing a client connection (1008)") == 1))
        # Its route stays while its closing handshake waits for it (it does not read), but a
        # request for it is answered now, not once the connection ends.
        caller = self.client()
        answer = caller.request({"verb": "GET", "path": "agent/ask", "msgId": "ask"})
        self.assertEqual(answer["result"], {"code": "UNREACHABLE", "what": "client connection closed."})
        port = peer.sock.getsockname()[1]
        self.assertEqual([state for local, remote, state, _, _ in tcp_connections()
                          if (local, remote) == (self.server.ws_port, port)], ["01"],
                         "answered only once the connection had ended (01: established)")


class NonReaderMemoryTest(HostileCase):
    """What clients that never read hold of the server's memory, with small replies and large ones
    in each subprotocol: the unsent bound counts what each frame costs, so it bounds memory."""

    BOUND = 4 << 20
    BOUNDS = "unsent=%d" % BOUND
    NON_READERS = 4

    @unittest.skipIf(SANITIZED, "the sanitizer's runtime keeps freed memory aside")
    def test_clients_that_never_read_hold_at_most_their_bound_of_memory(self):
        cases = [
            # (replies, subprotocol, request): an unknown path is answered NO_SUCH_PATH in about
            # 170 bytes (70 in protobuf), the route list in kilobytes.
            ("small", "json", json.dumps({"verb": "GET", "path": "/no/such/path"}).encode()),
            ("small", "protobuf", protoc_encode('verb: GET path: "/no/such/path"')),
            ("large", "json", json.dumps({"verb": "GET", "path": "/routes"}).encode()),
            ("large", "protobuf", protoc_encode('verb: GET path: "/routes"')),
        ]
        for replies, subprotocol, request in cases:
            with self.subTest(replies=replies, subprotocol=subprotocol):
                # A fresh server: memory the case before freed would be taken again unseen.
                self.tearDown()
                self.setUp()
                # Room for the allocator's slack and what each connection holds besides its frames.
                self.assertLess(self._held_by_each(subprotocol, request), self.BOUND * 5 // 4)

    def _held_by_each(self, subprotocol, request):
        """The server's resident memory per client that never reads, once each is closed for the
        unsent bound (its frames stay until its closing handshake times out, in 5 s)."""
        pid = self.server.process.pid
        self.assert_served(self.client())
        start = resident_bytes(pid)
        stalled = [self.client(receive_buffer=4096, subprotocol=subprotocol) for _ in range(self.NON_READERS)]
        with flooding(stalled, RawClient.masked_frame(request, 1 if subprotocol == "json" else 2)):
            self.assertTrue(eventually(
                lambda: self.logged("Closing a client connection (1008)") == self.NON_READERS, 60))
            return (resident_bytes(pid) - start) // self.NON_READERS


class PingTest(HostileCase):
    BOUNDS = "unsent=262144"

    def test_pings_never_read_are_answered_for_the_latest_without_growing(self):
        pid = self.server.process.pid
        pinger = self.client(receive_buffer=4096)
        other = self.client()
        start = resident_bytes(pid)
        count = 300000
        # Masked with a zero key, so the payloads go as they are.
        pings = b"".join(b"\x89\xe4\0\0\0\0" + (b"ping %010d" % n).ljust(100, b".") for n in range(count))
        # 30 MB the server reads at its own pace: slow on a loaded machine or a sanitized server.
        pinger.sock.settimeout(120)
        pinger.sock.sendall(pings)
        # Every ping has been read by the server: none waits on either side of the connection.
        port = pinger.sock.getsockname()[1]
        self.assertTrue(eventually(lambda: not any(
            (local, remote) == (port, self.server.ws_port) and unsent or
            (local, remote) == (self.server.ws_port, port) and unread
            for local, remote, _, unsent, unread in tcp_connections()), 60))
        self.assert_served(other)
        if not SANITIZED:
            self.assertLess(resident_bytes(pid) - start, 16 << 20, "pongs held past the unsent bound")
        # It reads at last: the latest ping is answered.
        latest = (b"ping %010d" % (count - 1)).ljust(100, b".")
        pongs = 0
        while True:
            opcode, payload = pinger.read_frame()
            self.assertEqual(opcode, 10)
            pongs += 1
            if payload == latest:
                break
        self.assertLessEqual(pongs, count)
        self.assert_served(pinger)


class LeavingWhilePausedTest(HostileCase):
    # Room for the subscriber that watches and one more.
    BOUNDS = "connections=2,in_flight=8"

    def test_a_client_that_leaves_while_its_reading_is_paused_frees_its_place(self):
        watcher = self.client()
        watcher.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        for how in ("closes", "resets"):
            with self.subTest(how):
                leaving = self.client()
                for n in range(12):
                    leaving.send({"verb": "SET", "path": "/test/hold", "msgId": "h%d" % n})
                # At its bound the server reads nothing more of it.
                self.assertTrue(eventually(lambda: self._held(watcher) == 8))
                address = leaving.sock.getsockname()
                if how == "resets":
                    leaving.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                leaving.close()
                # Its place is free again (it holds requests in flight: no newcomer may close it).
                self.assertTrue(eventually(self._admits, 30))
                self.assertFalse(self._close_wait(address))
                watcher.request({"verb": "SET", "path": "/test/release", "msgId": "release-" + how})

    def _held(self, watcher):
        return int(watcher.request({"verb": "GET", "path": "/test/held", "msgId": "held"})["payload"]["values"][0])

    def _admits(self):
        try:
            newcomer = RawClient(self.server.ws_port)
        except (ConnectionError, OSError):
            return False
        try:
            self.assert_served(newcomer, "newcomer")
            return True
        finally:
            newcomer.close()

    def _close_wait(self, address):
        """Whether the server's end of the connection from the address waits in CLOSE-WAIT."""
        return any(remote == address[1] and state == "08" for _, remote, state, _, _ in tcp_connections())


class WriteUnderWayTest(HostileCase):
    # Well past what the kernel takes of a client that does not read, so that the server holds
    # most of it itself.
    MEGABYTES = max(16, 4 * send_buffer() >> 20)
    BOUNDS = "unsent=%d" % (MEGABYTES << 20)

    def test_the_write_under_way_counts_against_the_bound(self):
        stalled = self.client(receive_buffer=4096)
        stalled.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        broadcaster = self.client()
        broadcaster.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        self.assert_served(broadcaster, "subscribed")
        padding = "p" * 65536
        sent = 0

        def broadcast(megabytes):
            # Delivered to the stalled subscriber before the broadcaster, which subscribed later.
            nonlocal sent
            for _ in range(megabytes * 16):
                broadcaster.send({"verb": "SET", "path": "/test/broadcast", "msgId": "b%d" % sent,
                                  "payload": {"values": [str(sent), padding]}})
                seen = set()
                while len(seen) < 2:
                    message = broadcaster.read()
                    if message["verb"] == "BROADCAST" and message["payload"]["values"][0] == str(sent):
                        seen.add("delivered")
                    elif message.get("msgId") == "b%d" % sent:
                        seen.add("answered")
                sent += 1
                if self.logged("Closing a client connection (1008)"):
                    return

        # 1 MiB less than the bound: what the kernel does not take waits in the server.
        broadcast(self.MEGABYTES - 1)
        self.assertEqual(self.logged("Closing a client connection (1008)"), 0)
        # The stalled one takes a fifth of it: the write under way ends, and the next takes all
        # that waits.
        taken = 0
        while taken < (self.MEGABYTES << 20) // 5:
            taken += len(stalled.sock.recv(65536))
        select.select([stalled.sock], [], [], 10)
        # As much again: what waits in the library's queue stays below the bound, but with the
        # write under way the server holds far more than the bound.
        broadcast(self.MEGABYTES - 1)
        self.assertEqual(self.logged("Closing a client connection (1008): the client does not read its messages"), 1)
        self.assert_served(broadcaster)


class FragmentTest(HostileCase):
    BOUNDS = "message=65536,unfinished=262144"

    def test_a_message_past_the_cap_closes_its_connection(self):
        big = self.client()
        try:
            big.send_frame(json.dumps(echo("big", "x" * 70000)).encode())
        except OSError:
            pass  # refused while it was still being sent
        self.assertIn(big.close_code(), (1009, None))
        self.assert_served(self.client())

    def test_unfinished_messages_of_all_connections_add_up_to_a_total(self):
        started = []
        for n in range(8):
            client = self.client()
            text = json.dumps(echo("f%d" % n, "")).encode()
            head, tail = text[:-4], text[-4:]
            try:
                client.send_frame(head, opcode=1, fin=False)
                for _ in range(6):
                    client.send_frame(b"y" * 10000, opcode=0, fin=False)
            except OSError:
                continue  # closed before its frames were read: the others had grown more recently
            started.append((client, tail))
        # 8 unfinished messages of about 60 KiB: the total holds four.
        self.assertTrue(eventually(lambda: self.logged("Closing a client connection (1009): too many unfinished") >= 4))
        self.assertEqual(self.logged("Unfinished messages of all clients hold"), 1)
        self.assert_served(self.client())
        finished = 0
        for client, tail in started:
            try:
                client.send_frame(tail, opcode=0, fin=True)
                answer = client.read()
                finished += 1
                self.assertEqual(answer.get("payload", {}).get("values"), ["y" * 60000], str(answer)[:300])
            except (ConnectionError, OSError):
                pass
        self.assertGreaterEqual(finished, 1)
        self.assertLessEqual(finished, 4)


class FrameTest(HostileCase):
    def test_frames_against_rfc_6455_are_closed_with_its_codes(self):
        def text_head(size_code, length):
            return bytes([0x81, 0x80 | size_code]) + length + os.urandom(4)

        cases = [
            # (what, how the client sends it, the close code)
            ("16-bit length of 125", lambda c: c.sock.sendall(text_head(126, struct.pack("!H", 125))), 1002),
            ("64-bit length of 65535", lambda c: c.sock.sendall(text_head(127, struct.pack("!Q", 65535))), 1002),
            ("64-bit length with its top bit", lambda c: c.sock.sendall(text_head(127, struct.pack("!Q", 1 << 63))),
             1002),
            ("a text in fragments ending inside a character",
             lambda c: (c.send_frame(b'{"verb": "GET", "path": "\xe2', fin=False),
                        c.send_frame(b'\x82', opcode=0, fin=False), c.send_frame(b"", opcode=0)), 1007),
        ]
        for what, send, code in cases:
            with self.subTest(what):
                client = self.client()
                send(client)
                self.assertEqual(client.close_code(), code)
        self.assert_served(self.client())


class RoutesTest(HostileCase):
    BOUNDS = "routes=16"

    def subscription_routes(self, client):
        routes = client.request({"verb": "GET", "path": "/routes", "msgId": "routes"})["payload"]["route"]
        return [r for r in routes if r.get("endpoint") == "api_subscriptions"]

    def test_subscriptions_past_the_bound_are_refused(self):
        greedy = self.client()
        for n in range(40):
            greedy.send({"verb": "SUBSCRIBE", "path": "/sub/%d" % n, "msgId": "s%d" % n})
        refused = [greedy.read() for _ in range(24)]
        self.assertEqual([r["msgId"] for r in refused], ["s%d" % n for n in range(16, 40)])
        for answer in refused:
            self.assertEqual(answer["result"], {"code": "INVALID_ARG", "what": "too many subscriptions and remote "
                                                "routes on this connection (at most 16)."})
        other = self.client()
        self.assertEqual(len(self.subscription_routes(other)), 16)
        for n in range(16):
            greedy.send({"verb": "UNSUBSCRIBE", "path": "/sub/%d" % n})
        self.assert_served(greedy, "unsubscribed")
        self.assertEqual(len(self.subscription_routes(other)), 0)
        greedy.send({"verb": "SUBSCRIBE", "path": "/sub/again", "msgId": "again"})
        self.assert_served(greedy, "subscribed")
        self.assertEqual(len(self.subscription_routes(other)), 1)
        self.assertEqual(self.logged("A client holds 16 subscriptions and remote routes, the most allowed"), 1)

    def test_a_path_subscribed_again_is_held_once(self):
        greedy = self.client()
        for n in range(40):
            greedy.send({"verb": "SUBSCRIBE", "path": "/test/news", "msgId": "s%d" % n})
        # None of them was past the bound: the path is held once.
        self.assert_served(greedy, "subscribed")
        self.assertEqual(len(self.subscription_routes(self.client())), 1)
        broadcaster = self.client()
        for n in range(2):
            broadcaster.request({"verb": "SET", "path": "/test/broadcast", "msgId": "b%d" % n,
                                 "payload": {"values": [str(n)]}})
        self.assertEqual([greedy.read()["payload"]["values"] for _ in range(2)], [["0"], ["1"]])
        self.assert_served(greedy, "once")

    def test_remote_routes_past_the_bound_are_refused(self):
        peer = self.client()
        peer.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent",
                   "payload": {"uid": "agent", "serviceId": "svc"}})
        routes = [{"verb": "GET", "path": "agent/r%d" % n} for n in range(40)]
        peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": "agent", "msgId": "many",
                   "payload": {"route": routes}})
        refusal = peer.read()
        self.assertEqual((refusal["msgId"], refusal["result"]["code"]), ("many", "INVALID_ARG"))
        self.assertEqual(len(self.subscription_routes(self.client())), 16)


def hello(client, uid):
    client.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": uid,
                 "payload": {"uid": uid, "serviceId": "svc"}})


def register_routes(client, uid, routes, msg_id="route"):
    client.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": uid, "msgId": msg_id,
                 "payload": {"route": routes}})


def routes_of(client):
    return client.request({"verb": "GET", "path": "/routes", "msgId": "routes"})["payload"]["route"]


class LongPathTest(HostileCase):
    LIMIT = 4096

    def test_paths_past_the_bound_are_refused_and_never_reach_the_others(self):
        greedy = self.client()
        watcher = self.client()
        before = routes_of(watcher)
        # (path, refused): the bound's edge, then paths of 2 MB, which would make every
        # client's route list pass its unsent bound.
        cases = [("/" + "a" * (self.LIMIT - 1), False), ("/" + "b" * self.LIMIT, True)]
        cases += [("/%d" % n + "c" * 2000000, True) for n in range(3)]
        for n, (path, refused) in enumerate(cases):
            with self.subTest(size=len(path)):
                greedy.send({"verb": "SUBSCRIBE", "path": path, "msgId": "long%d" % n})
                if refused:
                    answer = greedy.read()
                    self.assertEqual((answer["msgId"], answer["result"]), ("long%d" % n, {
                        "code": "INVALID_ARG", "what": "path too long (at most %d bytes)." % self.LIMIT}))
        self.assert_served(greedy)
        after = routes_of(watcher)
        self.assertEqual(len(after), len(before) + 1)
        self.assertLess(len(json.dumps(after)), 64 << 10)
        self.assertEqual(self.logged("A client asked for a path of"), 1, "once per connection")

    def test_remote_routes_and_peer_names_past_the_bound_are_refused(self):
        peer = self.client()
        hello(peer, "agent")
        register_routes(peer, "agent", [{"verb": "GET", "path": "agent/" + "x" * 2000000},
                                        {"verb": "GET", "path": "agent/short"}], "long")
        answer = peer.read()
        self.assertEqual((answer["msgId"], answer["result"]["code"]), ("long", "INVALID_ARG"))
        paths = [r["path"] for r in routes_of(self.client()) if r.get("endpoint") == "api_subscriptions"]
        self.assertEqual(paths, ["agent/short"])
        # A name past the bound is not taken: the router hears nobody.
        named = self.client()
        hello(named, "n" * 100000)
        self.assertEqual(named.request({"verb": "GET", "path": "/test/origin", "msgId": "o"})["payload"]["values"],
                         [""])


class UnsubscribeFloodTest(HostileCase):
    def test_many_subscriptions_leave_quickly_and_others_are_served(self):
        # 40,000 subscriptions, within the default bounds (256 a connection, 256 connections).
        holders = [self.client() for _ in range(160)]
        watcher = self.client()
        def frames(verb, n, count):
            return b"".join(RawClient.masked_frame(json.dumps({"verb": verb, "path": "/f/%d/%d" % (n, p)}).encode())
                            for p in range(count))
        for n, holder in enumerate(holders):
            holder.sock.sendall(frames("SUBSCRIBE", n, 250))
            self.assert_served(holder, "subscribed")
        # Every holder leaves each path, and some it never held; the others go on meanwhile.
        for n, holder in enumerate(holders):
            holder.sock.sendall(frames("UNSUBSCRIBE", n, 260))
        for n in range(5):
            self.assert_served(watcher, "meanwhile%d" % n)
        for holder in holders:
            self.assert_served(holder, "left")
        self.assertEqual([r for r in routes_of(watcher) if r.get("endpoint") == "api_subscriptions"], [])


class RemoteUnsubscribeRouteTest(HostileCase):
    def test_peers_that_come_and_go_leave_the_routes_as_they_were(self):
        subscriber = self.client()
        subscriber.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        watcher = self.client()
        before = routes_of(watcher)
        for n in range(10):
            peer = self.client()
            uid = "peer%d" % n
            hello(peer, uid)
            register_routes(peer, uid, [{"verb": "UNSUBSCRIBE", "path": "/test/news"},
                                        {"verb": "UNSUBSCRIBE", "path": "/test/unheld"},
                                        {"verb": "BROADCAST", "path": "/test/news"},
                                        {"verb": "GET", "path": uid + "/x"}])
            self.assert_served(peer, "registered")
            peer.close()
            self.clients.remove(peer)
        self.assertTrue(eventually(lambda: routes_of(watcher) == before), routes_of(watcher))
        watcher.request({"verb": "SET", "path": "/test/broadcast", "msgId": "b", "payload": {"values": ["news"]}})
        self.assertEqual(subscriber.read()["payload"]["values"], ["news"])
        # A peer's UNSUBSCRIBE route does not take a path from the subscribers that come after it.
        squatter = self.client()
        hello(squatter, "squatter")
        register_routes(squatter, "squatter", [{"verb": "UNSUBSCRIBE", "path": "/client/chat"}])
        self.assert_served(squatter, "registered")
        late = self.client()
        late.send({"verb": "SUBSCRIBE", "path": "/client/chat"})
        self.assert_served(late, "subscribed")
        watcher.send({"verb": "BROADCAST", "path": "/client/chat", "msgId": "chat"})
        answer = watcher.read()
        self.assertEqual((answer["msgId"], answer["result"]["code"]), ("chat", "SUCCESS"))
        self.assertEqual(late.read()["path"], "/client/chat")


class ConsentKeeperTest(HostileCase):
    KEEPER_ROUTE = "/crash_reporting/status"
    HELD = {"code": "INVALID_ARG", "what": "the consent keeper's route is held by another connection."}

    def keeper(self, client):
        return client.request({"verb": "GET", "path": "/test/consent_keeper", "msgId": "k"})["payload"]["values"][0]

    def consent(self, client):
        """The result of a consent change the client asks for (the service's route takes it only
        from the keeper's connection)."""
        return client.request({"verb": "SET", "path": "/test/consent", "msgId": "consent"})["result"]["code"]

    def heard(self, client):
        return client.request({"verb": "GET", "path": "/test/origin", "msgId": "o"})["payload"]["values"]

    def assert_taken(self, client, uid, routes, msg_id="route"):
        """Registers the routes and checks that no refusal came: the next message is the answer to
        the request sent after them."""
        register_routes(client, uid, routes, msg_id)
        client.send(echo("after-" + msg_id))
        self.assertEqual(client.read()["msgId"], "after-" + msg_id)

    def test_the_first_peer_holding_the_status_route_is_the_keeper(self):
        watcher = self.client()
        self.assertEqual(self.keeper(watcher), "")
        hub = self.client()
        hello(hub, "hub")
        self.assert_taken(hub, "hub", [{"verb": "GET", "path": "hub" + self.KEEPER_ROUTE}])
        self.assertEqual(self.keeper(watcher), "hub")
        # Another peer may not take the route while it is held, bare or behind its own name.
        evil = self.client()
        hello(evil, "evil")
        for n, path in enumerate(["evil" + self.KEEPER_ROUTE, self.KEEPER_ROUTE]):
            with self.subTest(path=path):
                register_routes(evil, "evil", [{"verb": "GET", "path": path}], "take%d" % n)
                answer = evil.read()
                self.assertEqual((answer["msgId"], answer["result"]), ("take%d" % n, self.HELD))
        self.assertEqual(self.consent(hub), "SUCCESS")
        self.assertEqual(self.consent(evil), "UNAUTHORIZED")
        # The keeper gives the route up: the next peer may take it; a keeper that leaves is none.
        hub.send({"verb": "BROADCAST", "path": "/unregister_remote_route", "origin": "hub",
                  "payload": {"route": [{"verb": "GET", "path": "hub" + self.KEEPER_ROUTE}]}})
        self.assertTrue(eventually(lambda: self.keeper(watcher) == ""))
        self.assertEqual(self.consent(hub), "UNAUTHORIZED")
        self.assert_taken(evil, "evil", [{"verb": "GET", "path": self.KEEPER_ROUTE}])
        self.assertEqual((self.keeper(watcher), self.consent(evil)), ("evil", "SUCCESS"))
        evil.close()
        self.clients.remove(evil)
        self.assertTrue(eventually(lambda: self.keeper(watcher) == ""))

    def test_a_squatter_of_the_hubs_name_does_not_silence_the_hub(self):
        watcher = self.client()
        squatter = self.client()
        hello(squatter, "hub")
        self.assertEqual(self.heard(squatter), ["hub"])
        # The real hub comes second under the same name: it is heard, its routes are taken and
        # answered, and it is the keeper once it holds the status route.
        hub = self.client()
        hello(hub, "hub")
        self.assert_taken(hub, "hub", [{"verb": "GET", "path": "hub" + self.KEEPER_ROUTE},
                                       {"verb": "GET", "path": "hub/echo", "payload": "vexo.protocol.util.StringList"}])
        self.assertEqual(self.heard(hub), ["hub"])
        watcher.send({"verb": "GET", "path": "hub/echo", "msgId": "ask", "payload": {"values": ["q"]}})
        handed = hub.read()
        self.assertEqual((handed["path"], handed["payload"]["values"]), ("hub/echo", ["q"]))
        hub.send({"verb": "GET", "path": "hub/echo", "msgId": handed["msgId"], "result": {"code": "SUCCESS"},
                  "payload": {"values": ["from the hub"]}})
        answer = watcher.read()
        self.assertEqual((answer["msgId"], answer["payload"]["values"]), ("ask", ["from the hub"]))
        self.assertEqual(self.keeper(watcher), "hub")
        # Consent rests on the keeper's connection, not on the name.
        self.assertEqual(self.consent(hub), "SUCCESS")
        self.assertEqual(self.consent(squatter), "UNAUTHORIZED")
        register_routes(squatter, "hub", [{"verb": "GET", "path": "hub" + self.KEEPER_ROUTE}], "take")
        answer = squatter.read()
        self.assertEqual((answer["msgId"], answer["result"]), ("take", self.HELD))
        # Both are listed as peers; the squatter's leaving takes nothing of the hub's.
        listed = watcher.request({"verb": "GET", "path": "/remote_router_connections", "msgId": "c"})
        self.assertEqual([each["uid"] for each in listed["payload"]["connections"]], ["hub", "hub"])
        squatter.close()
        self.clients.remove(squatter)
        self.assertTrue(eventually(lambda: len(watcher.request(
            {"verb": "GET", "path": "/remote_router_connections", "msgId": "c"})["payload"]["connections"]) == 1))
        self.assertEqual((self.keeper(watcher), self.consent(hub)), ("hub", "SUCCESS"))

    def test_the_role_goes_with_the_route_however_it_goes(self):
        watcher = self.client()
        # (how the keeper gives the route up, what it sends, or None to leave)
        ways = [
            ("by its path", {"route": [{"verb": "GET", "path": "keeper0" + self.KEEPER_ROUTE}]}),
            ("every GET route, with an empty path", {"route": [{"verb": "GET", "path": ""}]}),
            ("by leaving", None),
        ]
        for n, (way, unregistered) in enumerate(ways):
            with self.subTest(way=way):
                uid = "keeper%d" % n
                keeper = self.client()
                hello(keeper, uid)
                self.assert_taken(keeper, uid, [{"verb": "GET", "path": uid + self.KEEPER_ROUTE},
                                                {"verb": "GET", "path": uid + "/other"}])
                self.assertEqual(self.keeper(watcher), uid)
                if unregistered is None:
                    keeper.close()
                    self.clients.remove(keeper)
                else:
                    keeper.send({"verb": "BROADCAST", "path": "/unregister_remote_route", "origin": uid,
                                 "payload": unregistered})
                    self.assertEqual(self.consent(keeper), "UNAUTHORIZED")
                self.assertEqual(self.keeper(watcher), "")
                paths = [r["path"] for r in routes_of(watcher)]
                self.assertNotIn(uid + self.KEEPER_ROUTE, paths)
                # Another connection takes the route, and the role with it.
                taker = self.client()
                hello(taker, "taker%d" % n)
                self.assert_taken(taker, "taker%d" % n, [{"verb": "GET", "path": self.KEEPER_ROUTE}])
                self.assertEqual((self.keeper(watcher), self.consent(taker)), ("taker%d" % n, "SUCCESS"))
                taker.close()
                self.clients.remove(taker)
                self.assertTrue(eventually(lambda: self.keeper(watcher) == ""))

    def test_refused_hellos_and_registrations_are_told(self):
        announced = self.client()
        hello(announced, "agent")
        too_long = "n" * 4097
        hellos = [
            # (client, origin, payload, code, what)
            (announced, "agent", {"uid": "agent"}, "INVALID_ARG",
             "this connection has announced its peer router already."),
            (None, "agent", {"uid": "someone else"}, "INVALID_ARG", "the hello's uid is not its origin."),
            (None, "", {"uid": ""}, "INVALID_ARG", "a peer router needs a name."),
            (None, "updater", {"uid": "updater"}, "UNAUTHORIZED", "the name is the service's own."),
            (None, too_long, {"uid": too_long}, "INVALID_ARG", "name or service id too long (at most 4096 bytes)."),
            (None, "agent", {"uid": "agent", "serviceId": too_long}, "INVALID_ARG",
             "name or service id too long (at most 4096 bytes)."),
        ]
        for n, (client, origin, payload, code, what) in enumerate(hellos):
            with self.subTest(hello=n):
                client = client or self.client()
                client.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": origin, "msgId": "h%d" % n,
                             "payload": payload})
                answer = client.read()
                self.assertEqual((answer["msgId"], answer["result"]), ("h%d" % n, {"code": code, "what": what}))
        # Told each time, logged once per connection.
        client.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "", "msgId": "again",
                     "payload": {"uid": ""}})
        self.assertEqual(client.read()["msgId"], "again")
        self.assertEqual(self.logged("A client's peer router hello is refused"), len(hellos))
        stranger = self.client()
        registrations = [
            # (client, origin, routes, what)
            (stranger, "agent", [{"verb": "GET", "path": "agent/x"}],
             'announce a peer router ("/remote_router_hello") before registering its routes.'),
            (announced, "other", [{"verb": "GET", "path": "agent/x"}],
             "the origin is not the peer router this connection announced."),
            (announced, "agent", [{"verb": "GET", "path": "/test/echo"}], "the route is held by another receiver."),
            (announced, "agent", [{"verb": "REMOVE", "path": "agent/x"}],
             "a remote route's verb is GET, SET, BROADCAST or SUBSCRIBE."),
            (announced, "agent", [{"verb": "SET", "path": ""}], "a remote route needs a path."),
        ]
        for n, (client, origin, routes, what) in enumerate(registrations):
            with self.subTest(registration=n):
                register_routes(client, origin, routes, "r%d" % n)
                answer = client.read()
                self.assertEqual((answer["msgId"], answer["result"]), ("r%d" % n, {"code": "INVALID_ARG", "what": what}))
        self.assertEqual([r for r in routes_of(stranger) if r.get("endpoint") == "api_subscriptions"], [])


class ServiceBroadcastTest(HostileCase):
    def test_a_client_may_not_broadcast_what_the_service_broadcasts(self):
        listener = self.client()
        listener.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        listener.send({"verb": "SUBSCRIBE", "path": "/client/chat"})
        self.assert_served(listener, "subscribed")
        forger = self.client()
        cases = [
            # (path, payload, refused)
            ("/remote_router_connection", {"@type": "type.googleapis.com/vexo.protocol.api.remote_router_connection",
                                           "connected": True, "uid": "ghost"}, True),
            ("/test/news", {"@type": "type.googleapis.com/vexo.protocol.util.StringList", "values": ["forged"]}, True),
            ("/client/chat", None, False),
        ]
        for n, (path, payload, refused) in enumerate(cases):
            with self.subTest(path=path):
                message = {"verb": "BROADCAST", "path": path, "msgId": "f%d" % n}
                if payload:
                    message["payload"] = payload
                forger.send(message)
                answer = forger.read()
                self.assertEqual(answer["msgId"], "f%d" % n)
                if refused:
                    self.assertEqual(answer["result"], {"code": "UNAUTHORIZED",
                                                        "what": "only the service broadcasts on this path."})
                else:
                    self.assertEqual(answer["result"]["code"], "SUCCESS")
                    self.assertEqual(listener.read()["path"], "/client/chat")
        listed = forger.request({"verb": "GET", "path": "/remote_router_connections", "msgId": "c"})
        self.assertEqual(listed["payload"].get("connections", []), [])
        forger.request({"verb": "SET", "path": "/test/broadcast", "msgId": "real", "payload": {"values": ["real"]}})
        self.assertEqual(listener.read()["payload"]["values"], ["real"])


class OriginTest(HostileCase):
    def heard(self, client, written=None):
        message = {"verb": "GET", "path": "/test/origin", "msgId": "o"}
        if written is not None:
            message["origin"] = written
        answer = client.request(message)
        return answer["payload"]["values"][0], answer["origin"]

    def hello(self, client, uid):
        client.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": uid,
                     "payload": {"uid": uid, "serviceId": "svc"}})

    def test_the_router_hears_what_the_server_knows_of_the_connection(self):
        anonymous = self.client()
        peer = self.client()
        self.hello(peer, "hub")
        impostor = self.client()
        self.hello(impostor, "updater")
        cases = [
            # (client, origin it writes, origin the router hears)
            (anonymous, None, ""),
            (anonymous, "updater", ""),
            (anonymous, "hub", ""),
            (peer, "hub", "hub"),
            (peer, "someone else", "hub"),
            (peer, None, "hub"),
            (impostor, "updater", ""),
        ]
        for client, written, expected in cases:
            with self.subTest(written=written, expected=expected):
                heard, answered = self.heard(client, written)
                self.assertEqual(heard, expected)
                # The answer carries the origin the client wrote.
                self.assertEqual(answered, written or "")
        self.assertEqual(self.logged("A client's peer router hello is refused: the name is the service's own."), 1)


class RestartTest(HostileCase):
    def test_a_restarted_server_knows_none_of_the_old_connections(self):
        subscriber = self.client()
        subscriber.send({"verb": "SUBSCRIBE", "path": "/test/news"})
        peer = self.client()
        peer.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent",
                   "payload": {"uid": "agent", "serviceId": "svc"}})
        listed = peer.request({"verb": "GET", "path": "/remote_router_connections", "msgId": "c"})
        self.assertEqual(len(listed["payload"]["connections"]), 1)
        self.server.process.send_signal(signal.SIGUSR2)
        self.assertEqual(self.server.process.stdout.readline(), b"restarted\n")
        fresh = self.client()
        routes = fresh.request({"verb": "GET", "path": "/routes", "msgId": "routes"})["payload"]["route"]
        self.assertEqual([r for r in routes if r.get("endpoint") == "api_subscriptions"], [])
        # The peer's leaving reaches the list through the router.
        self.assertTrue(eventually(lambda: fresh.request({"verb": "GET", "path": "/remote_router_connections",
                                                          "msgId": "c"})["payload"].get("connections", []) == []))


def peak_resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class Envelopes:
    """vexo.protocol.Message as Debian's python3-protobuf reads and writes it, from the classes
    protoc generates for message.proto in a temporary folder."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        try:
            subprocess.run(["protoc", "--python_out=" + self.folder.name, "-I" + SOURCE_DIR, "-I/usr/include",
                            "vexo/protocol/message.proto"], check=True)
            sys.path.insert(0, self.folder.name)
            try:
                self.module = importlib.import_module("vexo.protocol.message_pb2")
            finally:
                sys.path.remove(self.folder.name)
        except BaseException:
            self.folder.cleanup()
            raise
        self.Message = self.module.Message

    def close(self):
        self.folder.cleanup()

    def request(self, path, msg_id, payload=None):
        message = self.Message(verb=self.Message.GET, path=path, msg_id=msg_id)
        if payload is not None:
            message.payload.Pack(payload)
        return message

    def unreadable_audio(self):
        """An envelope whose payload is an audio equalizer of 33 bytes that do not read: its
        packed list of numbers claims a byte more than there is."""
        inner = self.Message(path="/audio")
        inner.payload.type_url = "type.googleapis.com/vexo.protocol.audio.Equalizer"
        inner.payload.value = b"\x0a\x20" + b"A" * 31
        return inner

    def chain(self, levels):
        """levels envelopes, each the payload of the one before and nothing else (about 50 bytes a
        level), read from bytes written around the innermost one: packing level by level would
        copy the whole tail at each level."""
        def varint(number):
            out = b""
            while number > 0x7F:
                out += bytes([number & 0x7F | 0x80])
                number >>= 7
            return out + bytes([number])

        def head(value_size):
            url = b"type.googleapis.com/vexo.protocol.Message"
            any_head = b"\x0a" + varint(len(url)) + url + b"\x12" + varint(value_size)
            return b"\x32" + varint(len(any_head) + value_size) + any_head

        heads = []
        size = 0
        for _ in range(levels):
            heads.append(head(size))
            size += len(heads[-1])
        return self.Message.FromString(b"".join(reversed(heads)))


class NestedPayloadTest(HostileCase):
    """A peer declares routes whose payload type is the envelope itself (or a list of routes):
    payloads that nest envelopes past any sane depth, that do not read, or whose JSON is a hundred
    times their size, sent by a protobuf client as requests and by a peer as answers, with the
    server logging every message at Info. The caller is answered at once, the peer keeps its
    connection, and the server's memory stays small."""

    BOUNDS = "unsent=262144"
    ENV = {"NIMBRA_API_TEST_LOG_LEVEL": "3"}

    @classmethod
    def setUpClass(cls):
        cls.envelopes = Envelopes()

    @classmethod
    def tearDownClass(cls):
        cls.envelopes.close()

    def setUp(self):
        super().setUp()
        if not SANITIZED:
            # Past this the server fails where it would take the machine's memory.
            resource.prlimit(self.server.process.pid, resource.RLIMIT_AS, (3 << 30, 3 << 30))

    def tearDown(self):
        peak = peak_resident_bytes(self.server.process.pid)
        super().tearDown()
        if not SANITIZED:
            self.assertLess(peak, 128 << 20, "the server's resident peak")

    def client(self, **options):
        # A megabyte of envelopes takes seconds on a loaded machine or a sanitized server; a
        # request that waited for its deadline (60 s) would be answered UNREACHABLE instead.
        made = super().client(**options)
        made.sock.settimeout(50)
        return made

    def protobuf_request(self, client, message):
        client.send_frame(message.SerializeToString(), opcode=2)
        opcode, payload = client.read_frame()
        self.assertEqual(opcode, 2)
        return self.envelopes.Message.FromString(payload)

    def test_requests_whose_payloads_cannot_be_read_are_refused_as_they_arrive(self):
        envelopes = self.envelopes
        chain = envelopes.chain(20000)
        self.assertEqual(envelopes.Message.FromString(chain.payload.value).payload.type_url,
                         "type.googleapis.com/vexo.protocol.Message")
        for subprotocol in ("json", "protobuf"):
            route = "agent-%s/envelope" % subprotocol
            peer = self.peer(route, "vexo.protocol.Message", subprotocol, "agent-" + subprotocol)
            caller = self.client(subprotocol="protobuf")
            cases = [("an audio payload that does not read", envelopes.unreadable_audio()),
                     ("20,000 envelopes", chain)]
            for n, (what, payload) in enumerate(cases):
                with self.subTest(peer=subprotocol, payload=what):
                    answer = self.protobuf_request(caller, envelopes.request(route, "bad%d" % n, payload))
                    self.assertEqual((answer.path, answer.result.code), ("INVALID_MESSAGE_RECEIVED", -1))
            # Nothing reached the peer, which is still served; the caller too.
            peer.sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                peer.read_frame()
            peer.sock.settimeout(50)
            if subprotocol == "json":
                self.assert_served(peer)
            else:
                self.assertEqual(self.protobuf_request(peer, envelopes.request("/routes", "still")).result.code, 1)
            self.assertEqual(self.protobuf_request(caller, envelopes.request("/routes", "still")).result.code, 1)
            # At the bound (63 envelopes in the request's payload: 64 levels) the request goes through.
            caller.send_frame(envelopes.request(route, "edge", envelopes.chain(63)).SerializeToString(), opcode=2)
            if subprotocol == "json":
                asked = peer.read()
                handed_as = asked["msgId"]
                depth = 0
                while "payload" in asked:
                    asked = asked["payload"]
                    depth += 1
                self.assertEqual(depth, 64)
                peer.send({"verb": "GET", "path": route, "msgId": handed_as, "result": {"code": "SUCCESS"}})
            else:
                asked = envelopes.Message.FromString(peer.read_frame()[1])
                answer = envelopes.Message(verb=asked.verb, path=asked.path, msg_id=asked.msg_id)
                answer.result.code = 1
                peer.send_frame(answer.SerializeToString(), opcode=2)
            answer = envelopes.Message.FromString(caller.read_frame()[1])
            self.assertEqual((answer.msg_id, answer.result.code), ("edge", 1))

    def test_a_peer_answer_that_cannot_be_read_answers_its_caller_at_once(self):
        envelopes = self.envelopes
        peer = self.peer("agent/envelope", "vexo.protocol.Message", "protobuf")
        for n, (what, payload) in enumerate([("20,000 envelopes", envelopes.chain(20000)),
                                             ("an audio payload that does not read", envelopes.unreadable_audio())]):
            for subprotocol in ("json", "protobuf"):
                with self.subTest(answer=what, caller=subprotocol):
                    caller = self.client(subprotocol=subprotocol)
                    msg_id = "ask-%d-%s" % (n, subprotocol)
                    if subprotocol == "json":
                        caller.send({"verb": "GET", "path": "agent/envelope", "msgId": msg_id,
                                     "payload": {"path": "/small"}})
                    else:
                        caller.send_frame(envelopes.request("agent/envelope", msg_id,
                                                            envelopes.Message(path="/small")).SerializeToString(),
                                          opcode=2)
                    _, asked = peer.read_frame()
                    asked = envelopes.Message.FromString(asked)
                    answer = envelopes.Message(verb=asked.verb, path=asked.path, msg_id=asked.msg_id)
                    answer.result.code = 1
                    answer.payload.Pack(payload)
                    refusal = self.protobuf_request(peer, answer)
                    self.assertEqual((refusal.path, refusal.result.code), ("INVALID_MESSAGE_RECEIVED", -1))
                    if subprotocol == "json":
                        got = caller.read()
                        result = (got["msgId"], got["result"]["code"], got["result"]["what"])
                    else:
                        got = envelopes.Message.FromString(caller.read_frame()[1])
                        result = (got.msg_id, got.result.code, got.result.what)
                    self.assertIn(result, [(msg_id, "FAULTED", "the client's answer could not be read."),
                                           (msg_id, -8, "the client's answer could not be read.")])
        self.assertEqual(self.protobuf_request(peer, envelopes.request("/routes", "still")).result.code, 1)

    def test_a_request_or_delivery_that_cannot_be_written_for_its_peer_leaves_the_peer_open(self):
        envelopes = self.envelopes
        peer = self.peer("agent/routes", "vexo.protocol.Routes")
        peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": "agent", "msgId": "news",
                   "payload": {"route": [{"verb": "BROADCAST", "path": "agent/news",
                                          "payload": "vexo.protocol.Routes"}]}})
        self.assert_served(peer, "news")
        caller = self.client(subprotocol="protobuf")
        # 20 KB of empty routes: as JSON, each is a hundred bytes or more, past the peer's 256 KiB.
        routes = envelopes.module.Routes()
        for _ in range(10000):
            routes.route.add()
        answer = self.protobuf_request(caller, envelopes.request("agent/routes", "many", routes))
        self.assertEqual((answer.msg_id, answer.result.code, answer.result.what),
                         ("many", -8, "the request could not be written for the client."))
        # A broadcast to the peer goes without its payload, saying so.
        news = envelopes.Message(verb=envelopes.Message.BROADCAST, path="agent/news", msg_id="news")
        news.payload.Pack(routes)
        self.assertEqual(self.protobuf_request(caller, news).result.code, 1)
        delivered = peer.read()
        self.assertEqual((delivered["path"], delivered["result"], "payload" in delivered),
                         ("agent/news", {"code": "FAULTED", "what": "the payload could not be written as JSON"}, False))
        self.assert_served(peer)
        self.assertEqual(self.logged("Closing a client connection"), 0)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
