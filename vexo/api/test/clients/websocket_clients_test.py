"""The API server driven by Debian's python3-websockets client, curl, protoc and raw sockets.

Usage: websocket_clients_test.py <api_test_server> [unittest args]
The schema files are found under $NIMBRA_SOURCE_DIR.
"""

import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

from fixture import ApiServer, free_port_pair, occupy

PROGRAM = None
SOURCE_DIR = os.environ.get("NIMBRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../../.."))


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


def protoc(mode, data):
    """protoc --encode/--decode=vexo.protocol.Message with the project's schema files."""
    result = subprocess.run(
        ["protoc", "--%s=vexo.protocol.Message" % mode, "-I" + SOURCE_DIR, "-I/usr/include",
         "vexo/protocol/message.proto", "vexo/protocol/util.proto"],
        input=data, capture_output=True, check=True)
    return result.stdout


async def connect(server, subprotocols=("json",), origin=None):
    """A connection past its greeting, which is returned with it."""
    ws = await websockets.connect(server.url, subprotocols=list(subprotocols), origin=origin)
    greeting = await ws.recv()
    return ws, greeting


async def request(ws, message):
    await ws.send(json.dumps(message))
    return json.loads(await ws.recv())


async def no_message(ws, seconds=0.3):
    try:
        got = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError("unexpected message: %r" % got)


def raw_http(port, chunks, pause=0.0):
    """Sends the chunks on one connection (pausing between them) and reads the reply to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        for chunk in chunks:
            s.sendall(chunk)
            time.sleep(pause)
        reply = b""
        while True:
            part = s.recv(65536)
            if not part:
                return reply
            reply += part


class ServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ApiServer(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        if status != 0:
            raise AssertionError("api_test_server exited with %d" % status)


class HandshakeTest(ServerCase):
    def test_origins(self):
        cases = [(None, True), ("file://", True), ("file:///home/user/page.html", True),
                 ("http://127.0.0.1", False), ("https://localhost:9100", False),
                 ("http://example.com", False), ("FILE://x", False)]
        for origin, admitted in cases:
            with self.subTest(origin=origin):
                async def attempt():
                    try:
                        ws, _ = await connect(self.server, origin=origin)
                        await ws.close()
                        return True
                    except websockets.exceptions.InvalidStatusCode as refused:
                        self.assertEqual(refused.status_code, 403)
                        return False
                self.assertEqual(run(attempt()), admitted)

    def test_refusal_names_its_reason(self):
        reply = raw_http(self.server.ws_port, [(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: json\r\nOrigin: http://evil.example\r\n\r\n" % self.server.ws_port).encode()])
        self.assertTrue(reply.startswith(b"HTTP/1.1 403 unable to connect from remote origin\r\n"), reply)

    def test_subprotocol_follows_the_clients_order(self):
        cases = [(["protobuf", "json"], "protobuf"), (["json", "protobuf"], "json"),
                 (["chat", "json"], "json"), (["Protobuf", "protobuf"], "protobuf"),
                 (["chat"], None), ([], None)]
        for offered, chosen in cases:
            with self.subTest(offered=offered):
                async def attempt():
                    try:
                        ws, _ = await connect(self.server, subprotocols=offered)
                    except websockets.exceptions.InvalidStatus:
                        return None
                    except websockets.exceptions.InvalidHandshake:
                        return None
                    selected = ws.subprotocol
                    await ws.close()
                    return selected
                self.assertEqual(run(attempt()), chosen)

    def test_greeting(self):
        async def attempt():
            ws, greeting = await connect(self.server)
            await ws.close()
            return greeting
        greeting = run(attempt())
        self.assertIsInstance(greeting, str)
        message = json.loads(greeting)
        self.assertEqual(message["verb"], "OPTIONS")
        self.assertEqual(message["path"], "/")
        self.assertEqual(message["origin"], "updater")
        self.assertEqual(message["msgId"], "")
        self.assertNotIn("result", message)
        self.assertNotIn("payload", message)


class MessageTest(ServerCase):
    def test_routes_in_json(self):
        async def attempt():
            ws, _ = await connect(self.server)
            reply = await request(ws, {"verb": "get", "path": "/routes", "msgId": "r1"})
            await ws.close()
            return reply
        reply = run(attempt())
        self.assertEqual((reply["verb"], reply["path"], reply["msgId"]), ("GET", "/routes", "r1"))
        self.assertEqual(reply["result"]["code"], "SUCCESS")
        self.assertEqual(reply["payload"]["@type"], "type.googleapis.com/vexo.protocol.Routes")
        paths = {(r["verb"], r["path"]) for r in reply["payload"]["route"]}
        self.assertIn(("GET", "/test/echo"), paths)
        self.assertIn(("GET", "/remote_router_connections"), paths)

    def test_routes_in_binary_decoded_by_protoc(self):
        wire = protoc("encode", b'verb: GET path: "/routes" msg_id: "b1"')

        async def attempt():
            ws, greeting = await connect(self.server, subprotocols=("protobuf",))
            await ws.send(wire)
            reply = await ws.recv()
            await ws.close()
            return greeting, reply
        greeting, reply = run(attempt())
        self.assertIsInstance(greeting, bytes)
        self.assertIn(b'verb: OPTIONS', protoc("decode", greeting))
        self.assertIsInstance(reply, bytes)
        text = protoc("decode", reply).decode()
        # protoc prints the payload's bytes: the route list is in them.
        for part in ['msg_id: "b1"', "verb: GET", 'path: "/routes"', "code: SUCCESS",
                     'type_url: "type.googleapis.com/vexo.protocol.Routes"', "/test/echo"]:
            self.assertIn(part, text)

    def test_echo_carries_the_payload_typed_by_the_route(self):
        string_list = "type.googleapis.com/vexo.protocol.util.StringList"
        # (values sent, payload answered): a list with no item holds no field on the wire, and is
        # answered as its type alone, as the protocol library writes it.
        cases = [(["a", "\u00e9"], {"@type": string_list, "values": ["a", "\u00e9"]}),
                 ([], {"@type": string_list})]

        async def attempt():
            ws, _ = await connect(self.server)
            replies = []
            for verb in ("GET", "SET"):
                for values, _ in cases:
                    replies.append(await request(ws, {"verb": verb, "path": "/test/echo", "msgId": verb,
                                                      "payload": {"@type": "type.googleapis.com/wrong.Type",
                                                                  "values": values}}))
            await ws.close()
            return replies
        for reply, (_, payload) in zip(run(attempt()), cases * 2):
            self.assertEqual(reply["result"]["code"], "SUCCESS")
            self.assertEqual(reply["payload"], payload)

    def test_unknown_path_gets_the_routers_answer(self):
        async def attempt():
            ws, _ = await connect(self.server)
            reply = await request(ws, {"verb": "GET", "path": "/nowhere", "msgId": "n"})
            await ws.close()
            return reply
        reply = run(attempt())
        self.assertEqual(reply["result"]["code"], "NO_SUCH_PATH")
        self.assertEqual(reply["msgId"], "n")

    def test_garbage_is_answered_and_the_connection_stays(self):
        cases = [("not json", "not json"),
                 ('{"verb": "INVALID", "path": "/routes"}', '{"verb": "INVALID", "path": "/routes"}'),
                 ('{"verb": "GET", "path": ""}', '{"verb": "GET", "path": ""}'),
                 (b'\xff\xfe"\\\x01', '\\xff\\xfe"\\\\\\x01'),
                 ("x" * 1000, "x" * 256 + "...")]
        for sent, excerpt in cases:
            with self.subTest(sent=sent[:20]):
                async def attempt():
                    ws, _ = await connect(self.server)
                    await ws.send(sent)
                    reply = json.loads(await ws.recv())
                    after = await request(ws, {"verb": "GET", "path": "/test/echo", "msgId": "again"})
                    await ws.close()
                    return reply, after
                reply, after = run(attempt())
                self.assertEqual(reply["verb"], "OPTIONS")
                self.assertEqual(reply["path"], "INVALID_MESSAGE_RECEIVED")
                self.assertEqual(reply["result"], {"code": "INVALID_ARG", "what": excerpt})
                self.assertEqual(after["result"]["code"], "SUCCESS")

    def test_subscribers_receive_broadcasts_without_replies(self):
        async def attempt():
            a, _ = await connect(self.server)
            b, _ = await connect(self.server, subprotocols=("protobuf",))
            # Subscribing again holds the path once: one broadcast, once.
            await a.send(json.dumps({"verb": "SUBSCRIBE", "path": "/test/news"}))
            await a.send(json.dumps({"verb": "SUBSCRIBE", "path": "/test/news"}))
            await b.send(protoc("encode", b'verb: SUBSCRIBE path: "/test/news"'))
            await no_message(a)
            await a.send(json.dumps({"verb": "SET", "path": "/test/broadcast", "msgId": "s",
                                     "payload": {"values": ["news"]}}))
            received = [json.loads(await a.recv()) for _ in range(2)]
            await no_message(a)
            reply = next(m for m in received if m["verb"] == "SET")
            news = [m for m in received if m["verb"] != "SET"]
            binary = protoc("decode", await b.recv()).decode()
            await a.send(json.dumps({"verb": "UNSUBSCRIBE", "path": "/test/news"}))
            await no_message(a)
            await request(a, {"verb": "SET", "path": "/test/broadcast", "msgId": "t",
                              "payload": {"values": ["later"]}})
            later = protoc("decode", await b.recv()).decode()
            await no_message(a)
            await a.close()
            await b.close()
            return reply, news, binary, later
        reply, news, binary, later = run(attempt())
        self.assertEqual(reply["result"]["code"], "SUCCESS")
        self.assertEqual(len(news), 1)
        for each in news:
            self.assertEqual((each["verb"], each["path"]), ("BROADCAST", "/test/news"))
            self.assertEqual(each["payload"]["values"], ["news"])
        self.assertIn("verb: BROADCAST", binary)
        self.assertIn('value: "\\n\\004news"', binary)
        self.assertIn('\\005later', later)


class StopAcceptingTest(unittest.TestCase):
    def test_established_connections_stay_while_new_ones_are_refused(self):
        server = ApiServer(PROGRAM)
        try:
            async def attempt():
                ws, _ = await connect(server)
                server.process.send_signal(signal.SIGUSR1)
                self.assertEqual(server.process.stdout.readline(), b"not accepting\n")
                with self.assertRaises(OSError):
                    await connect(server)
                reply = await request(ws, {"verb": "GET", "path": "/test/echo", "msgId": "still"})
                await ws.close()
                return reply
            self.assertEqual(run(attempt())["result"]["code"], "SUCCESS")
        finally:
            self.assertEqual(server.stop(), 0)


class IntegrationTest(ServerCase):
    def test_closing_deactivates_the_first_activated_instance(self):
        first = {"integrationGuid": "g-1", "instanceGuid": "i-1", "sdkType": "LIGHTING"}
        cases = [("complete", [first, {**first, "instanceGuid": "i-2"}], first),
                 ("no sdk type", [{"integrationGuid": "g-1", "instanceGuid": "i-1"}], None),
                 ("identifier instead of guid", [{"integrationIdentifier": "x", "instanceGuid": "i-1",
                                                  "sdkType": "LCD"}], None)]
        for name, activations, deactivated in cases:
            with self.subTest(name):
                async def attempt():
                    watcher, _ = await connect(self.server)
                    await watcher.send(json.dumps({"verb": "SUBSCRIBE", "path": "/test/deactivated"}))
                    client, _ = await connect(self.server)
                    for n, info in enumerate(activations):
                        reply = await request(client, {"verb": "SET", "path": "/api/v1/integration/activate",
                                                       "msgId": str(n), "payload": info})
                        self.assertEqual(reply["result"]["code"], "SUCCESS")
                    await client.close()
                    try:
                        got = json.loads(await asyncio.wait_for(watcher.recv(), 1))
                    except asyncio.TimeoutError:
                        got = None
                    await watcher.close()
                    return got
                got = run(attempt())
                if deactivated is None:
                    self.assertIsNone(got)
                else:
                    self.assertEqual(got["path"], "/test/deactivated")
                    payload = dict(got["payload"])
                    del payload["@type"]
                    self.assertEqual(payload, deactivated)

    def test_client_leaving_before_the_activation_reply_is_deactivated(self):
        infos = [{"integrationGuid": "g-%d" % n, "instanceGuid": "i-%d" % n, "sdkType": "LIGHTING"} for n in range(5)]

        async def attempt():
            watcher, _ = await connect(self.server)
            await watcher.send(json.dumps({"verb": "SUBSCRIBE", "path": "/test/deactivated"}))
            await no_message(watcher, 0.1)
            for n, info in enumerate(infos):
                client, _ = await connect(self.server)
                await client.send(json.dumps({"verb": "SET", "path": "/api/v1/integration/activate",
                                              "msgId": str(n), "payload": info}))
                # Gone with a reset before the reply can reach it.
                client.transport.get_extra_info("socket").setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.transport.abort()
            got = []
            try:
                while len(got) < len(infos):
                    got.append(json.loads(await asyncio.wait_for(watcher.recv(), 5)))
            except asyncio.TimeoutError:
                pass
            await watcher.close()
            return got
        got = run(attempt())
        deactivated = []
        for each in got:
            payload = dict(each["payload"])
            del payload["@type"]
            deactivated.append(payload)
        self.assertCountEqual(deactivated, infos)


class PeerRouterTest(ServerCase):
    """A client announcing itself as a peer router and serving a remote route."""

    async def peer(self):
        ws, _ = await connect(self.server)
        await ws.send(json.dumps({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent/x",
                                  "payload": {"uid": "agent/x", "serviceId": "svc"}}))
        await ws.send(json.dumps({"verb": "BROADCAST", "path": "/register_remote_route", "origin": "agent/x",
                                  "payload": {"route": [{"verb": "GET", "path": "/peer/echo",
                                                         "payload": "vexo.protocol.util.StringList"}]}}))
        return ws

    async def connections(self, ws):
        reply = await request(ws, {"verb": "GET", "path": "/remote_router_connections", "msgId": "c"})
        return reply["payload"].get("connections", [])

    def test_answers_only_from_the_connection_asked(self):
        async def attempt():
            peer = await self.peer()
            asker, _ = await connect(self.server)
            forger, _ = await connect(self.server)
            # The peer's route is registered once the listing shows the peer.
            listed = []
            for _ in range(100):
                listed = await self.connections(asker)
                if listed:
                    break
                await asyncio.sleep(0.05)
            await asker.send(json.dumps({"verb": "GET", "path": "/peer/echo", "msgId": "ask",
                                         "payload": {"values": ["q"]}}))
            handed = json.loads(await peer.recv())
            # A forged answer with the same msg_id from another connection is no answer.
            await forger.send(json.dumps({"verb": "GET", "path": "/peer/echo", "msgId": handed["msgId"],
                                          "result": {"code": "SUCCESS"}, "payload": {"values": ["forged"]}}))
            await no_message(asker)
            await peer.send(json.dumps({"verb": "GET", "path": "/peer/echo", "msgId": handed["msgId"],
                                        "result": {"code": "SUCCESS", "what": "ok"},
                                        "payload": {"values": ["genuine"]}}))
            answer = json.loads(await asker.recv())
            # The peer goes with a request still pending on it.
            await asker.send(json.dumps({"verb": "GET", "path": "/peer/echo", "msgId": "ask2",
                                         "payload": {"values": ["q2"]}}))
            await peer.recv()
            await peer.close()
            unreachable = json.loads(await asker.recv())
            after = await self.connections(asker)
            await asker.close()
            await forger.close()
            return listed, handed, answer, unreachable, after
        listed, handed, answer, unreachable, after = run(attempt())
        self.assertEqual(listed, [{"connected": True, "uid": "agent/x", "serviceId": "svc"}])
        self.assertEqual((handed["verb"], handed["path"]), ("GET", "/peer/echo"))
        self.assertEqual(handed["payload"]["values"], ["q"])
        self.assertEqual(answer["result"], {"code": "SUCCESS", "what": "ok"})
        self.assertEqual(answer["payload"]["values"], ["genuine"])
        self.assertEqual(answer["msgId"], "ask")
        self.assertEqual(unreachable["msgId"], "ask2")
        self.assertEqual(unreachable["result"], {"code": "UNREACHABLE", "what": "client connection closed."})
        self.assertEqual(after, [])

    def test_hello_with_another_uid_is_refused_and_told(self):
        async def attempt():
            ws, _ = await connect(self.server)
            await ws.send(json.dumps({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": "agent/y",
                                      "msgId": "hello", "payload": {"uid": "agent/z"}}))
            answer = json.loads(await ws.recv())
            listed = await self.connections(ws)
            await ws.close()
            return answer, listed
        answer, listed = run(attempt())
        self.assertEqual((answer["msgId"], answer["result"]),
                         ("hello", {"code": "INVALID_ARG", "what": "the hello's uid is not its origin."}))
        self.assertEqual(listed, [])


class PortTest(unittest.TestCase):
    def test_taken_ports_are_skipped(self):
        ws_first, http_first = free_port_pair(), free_port_pair()
        taken = [occupy(ws_first), occupy(http_first)]
        try:
            server = ApiServer(PROGRAM, (ws_first, ws_first + 1), (http_first, http_first + 1))
            self.assertEqual((server.ws_port, server.http_port), (ws_first + 1, http_first + 1))
            self.assertEqual(server.stop(), 0)
        finally:
            for each in taken:
                each.close()

    def test_every_port_taken_the_search_goes_on_until_one_frees(self):
        first = free_port_pair()
        taken = [occupy(first), occupy(first + 1)]
        with tempfile.TemporaryFile() as log:
            try:
                server = ApiServer(PROGRAM, (first, first + 1), log=log,
                                   env={"NIMBRA_API_TEST_BOUNDS": "listen_retry_ms=50"})
                self.assertEqual(server.ws_port, 0)
                # Rounds over the taken range go by; then a port frees.
                time.sleep(0.3)
                taken.pop().close()
                server.wait_listening()
                self.assertEqual(server.ws_port, first + 1)

                async def attempt():
                    ws, _ = await connect(server)
                    reply = await request(ws, {"verb": "GET", "path": "/test/echo", "msgId": "up"})
                    await ws.close()
                    return reply
                self.assertEqual(run(attempt())["result"]["code"], "SUCCESS")
                self.assertEqual(server.stop(), 0)
            finally:
                for each in taken:
                    each.close()
            log.seek(0)
            self.assertEqual(log.read().count(b"listening failed, retrying on port"), 1, "once for the whole search")

    def test_debug_flag_admits_every_origin(self):
        server = ApiServer(PROGRAM, debug_origins=True)
        try:
            async def attempt():
                ws, _ = await connect(server, origin="http://example.com")
                await ws.close()
            run(attempt())
        finally:
            self.assertEqual(server.stop(), 0)


class HttpTest(ServerCase):
    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--path-as-is", "-D", "-", *args], capture_output=True, check=True).stdout

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.http_port, path)

    def test_registered_file_and_data(self):
        file_reply = self.curl(self.url("/test/file.bin?x=1"))
        body = b"file served by api_test_server\n"
        self.assertEqual(file_reply, b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
                                     b"Access-Control-Allow-Origin: *\r\n\r\n" % len(body) + body)
        data_reply = self.curl("-X", "POST", self.url("/test/data.json"))
        self.assertEqual(data_reply, b'HTTP/1.0 200 OK\r\nContent-Length: 16\r\nContent-Type: text/json\r\n'
                                     b'Access-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\n\r\n{"served": true}')

    def test_standard_replies(self):
        not_found = (b"HTTP/1.0 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\n\r\n"
                     b"<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>")
        bad = (b"HTTP/1.0 400 Bad Request\r\nContent-Length: 89\r\nContent-Type: text/html\r\n\r\n"
               b"<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>")
        host = ("Host: 127.0.0.1:%d\r\n" % self.server.http_port).encode()
        cases = [
            ("unregistered", [b"GET /nothing HTTP/1.1\r\n" + host + b"\r\n"], not_found),
            ("percent-encoded slash", [b"GET /test%2Ffile.bin HTTP/1.1\r\n" + host + b"\r\n"], not_found),
            ("control byte in the method", [b"G\x01T / HTTP/1.0\r\n\r\n"], bad),
            ("version without digits", [b"GET / HTTP/x.y\r\n\r\n"], bad),
            ("wrong host", [b"GET /test/file.bin HTTP/1.1\r\nHost: evil.example:%d\r\n\r\n" % self.server.http_port],
             bad),
            ("no host", [b"GET /test/file.bin HTTP/1.0\r\n\r\n"], bad),
            ("host on another port", [b"GET /test/file.bin HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"], bad),
        ]
        for name, chunks, expected in cases:
            with self.subTest(name):
                self.assertEqual(raw_http(self.server.http_port, chunks), expected)

    def test_split_request_and_trailing_bytes(self):
        host = ("Host: localhost:%d\r\n" % self.server.http_port).encode()
        reply = raw_http(self.server.http_port,
                         [b"GET /test/da", b"ta.json HTTP/1.1\r\n", host, b"Accept: */*\r\n\r\nignored bytes"], 0.05)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply)
        self.assertTrue(reply.endswith(b'{"served": true}'))

    def test_wrong_host_with_curl(self):
        reply = self.curl("-H", "Host: rebound.example:%d" % self.server.http_port, self.url("/test/file.bin"))
        self.assertTrue(reply.startswith(b"HTTP/1.0 400 Bad Request\r\n"), reply)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
