"""Clients that leave abruptly while the API server broadcasts to them and answers them.

Debian's python3-websockets clients subscribe to a busy broadcast, keep echo requests in flight
and then go without a closing handshake: a reset, a plain end of stream, or their process killed.
The server must go on serving the clients that stay (every broadcast and every reply reaches
them), close every socket of the clients that left, and end cleanly (under the thread sanitizer a
reported race makes the exit status non-zero).

Usage: leaving_clients_test.py <api_test_server> [unittest args]
"""

import asyncio
import json
import os
import random
import signal
import socket
import struct
import sys
import time
import unittest

import websockets

from fixture import ApiServer, protoc_encode

PROGRAM = None

ROUNDS = 6
LEAVERS_PER_ROUND = 12
# Broadcasts in flight from the broadcasting client; each carries this much text.
BROADCASTS_IN_FLIGHT = 8
BROADCAST_SIZE = 2000
# Requests sent to a leaving peer router, and how many of them it answers before it goes.
PEER_ASKS = 40
PEER_ANSWERS = 10


def echo_json(msg_id):
    return json.dumps({"verb": "SET", "path": "/test/echo", "msgId": msg_id, "payload": {"values": [msg_id]}})


SUBSCRIBE_JSON = json.dumps({"verb": "SUBSCRIBE", "path": "/test/news"})
# An echo request in protoc's text form.
ECHO_PROTOBUF = ('verb: SET path: "/test/echo" msg_id: "p" payload '
                 '{ [type.googleapis.com/vexo.protocol.util.StringList] { values: "p" } }')

# A client in a process of its own, killed by the test once broadcasts reach it.
KILLED_CLIENT = r"""
import asyncio, json, sys, websockets
async def main():
    ws = await websockets.connect(sys.argv[1], subprotocols=["json"])
    await ws.recv()
    await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": "/test/news"}))
    for n in range(200):
        await ws.send(json.dumps({"verb": "SET", "path": "/test/echo", "msgId": "k%d" % n,
                                  "payload": {"values": ["k"]}}))
    while "BROADCAST" not in str(await ws.recv()):
        pass
    print("ready", flush=True)
    await asyncio.sleep(60)
asyncio.run(main())
"""


def open_sockets(pid):
    """The number of sockets the process holds open."""
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                count += 1
        except FileNotFoundError:
            pass
    return count


async def connect(url, subprotocol="json"):
    ws = await websockets.connect(url, subprotocols=[subprotocol], max_queue=None)
    await ws.recv()
    return ws


async def reset(ws):
    """Leaves with a TCP reset: no closing handshake, unread data dropped."""
    ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.transport.abort()


async def end_stream(ws):
    """Leaves with a plain end of stream and no closing handshake; the server drops the rest."""
    ws.transport.get_extra_info("socket").shutdown(socket.SHUT_WR)
    await ws.wait_closed()


class Steady:
    """A client that stays: subscribed to the news, with echo requests in flight all along."""

    def __init__(self, ws):
        self.ws = ws
        self.news = []
        self.replies = {}
        self.sent = []

    async def read(self):
        async for text in self.ws:
            message = json.loads(text)
            if message["verb"] == "BROADCAST":
                self.news.append(message["payload"]["values"][0])
            else:
                self.replies[message["msgId"]] = message

    async def ask(self, stop):
        n = 0
        while not stop.is_set():
            msg_id = "steady-%d" % n
            self.sent.append(msg_id)
            await self.ws.send(echo_json(msg_id))
            n += 1
            await asyncio.sleep(0.002)


class Broadcaster:
    """Keeps broadcasts in flight, each with a sequence number; sequence numbers answered SUCCESS."""

    def __init__(self, ws):
        self.ws = ws
        self.done = []

    async def run(self, stop):
        in_flight = asyncio.Semaphore(BROADCASTS_IN_FLIGHT)
        answered = {}
        padding = "p" * BROADCAST_SIZE

        async def read():
            async for text in self.ws:
                message = json.loads(text)
                answered[message["msgId"]].set_result(message["result"]["code"])

        reader = asyncio.ensure_future(read())
        waiting = []
        n = 0
        while not stop.is_set():
            await in_flight.acquire()
            seq = str(n)
            answered[seq] = asyncio.get_running_loop().create_future()
            answered[seq].add_done_callback(lambda _: in_flight.release())
            await self.ws.send(json.dumps({"verb": "SET", "path": "/test/broadcast", "msgId": seq,
                                           "payload": {"values": [seq, padding]}}))
            waiting.append(seq)
            n += 1
        for seq in waiting:
            if await answered[seq] == "SUCCESS":
                self.done.append(seq)
        reader.cancel()


async def leave_in_process(url):
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", KILLED_CLIENT, url,
                                                 stdout=asyncio.subprocess.PIPE)
    try:
        await child.stdout.readline()
    finally:
        child.send_signal(signal.SIGKILL)
        await child.wait()


async def leave_in_place(url, subprotocol, how, requests):
    ws = await connect(url, subprotocol)
    json_form = subprotocol == "json"
    await ws.send(SUBSCRIBE_JSON if json_form else protoc_encode('verb: SUBSCRIBE path: "/test/news"'))
    for n in range(requests):
        await ws.send(echo_json("l%d" % n) if json_form else protoc_encode(ECHO_PROTOBUF))
    # Broadcasts are on their way to this client (some already read) when it goes.
    await ws.recv()
    await asyncio.sleep(random.uniform(0, 0.02))
    await how(ws)


async def sync(ws, msg_id):
    """Returns once the server has handled everything the client sent before: it serves one
    connection's messages in order."""
    await ws.send(json.dumps({"verb": "GET", "path": "/remote_router_connections", "msgId": msg_id}))
    while json.loads(await ws.recv()).get("msgId") != msg_id:
        pass


async def peer_leaves(url, n):
    """A peer router serving a remote route leaves, without a closing handshake, while requests to
    it are in flight; the asker's replies by msgId, the msgIds the peer answered, and how many
    requests were refused as they arrived once the route had gone with its payload type."""
    uid, path = "agent/leaver-%d" % n, "/peer/%d/echo" % n
    peer = await connect(url)
    await peer.send(json.dumps({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": uid,
                                "payload": {"uid": uid, "serviceId": "svc"}}))
    await peer.send(json.dumps({"verb": "BROADCAST", "path": "/register_remote_route", "origin": uid,
                                "payload": {"route": [{"verb": "GET", "path": path,
                                                       "payload": "vexo.protocol.util.StringList"}]}}))
    await sync(peer, "registered")
    asker = await connect(url)
    for i in range(PEER_ASKS):
        await asker.send(json.dumps({"verb": "GET", "path": path, "msgId": "a%d" % i, "payload": {"values": ["a%d" % i]}}))
    answered = []
    for _ in range(PEER_ANSWERS):
        handed = json.loads(await peer.recv())
        answered.append(handed["payload"]["values"][0])
        await peer.send(json.dumps({"verb": "GET", "path": path, "msgId": handed["msgId"],
                                    "result": {"code": "SUCCESS"}, "payload": handed["payload"]}))
    # A reset drops what the peer has not sent yet: its answers must have arrived.
    await sync(peer, "answered")
    await reset(peer)
    replies = {}
    refused = 0
    while len(replies) + refused < PEER_ASKS:
        reply = json.loads(await asyncio.wait_for(asker.recv(), 20))
        if reply["path"] == "INVALID_MESSAGE_RECEIVED":
            refused += 1
        else:
            replies[reply["msgId"]] = reply
    await asker.close()
    return replies, answered, refused


LEAVINGS = [
    # (name, subprotocol, how, echo requests in flight)
    ("reset", "json", reset, 50),
    ("reset", "protobuf", reset, 50),
    ("end of stream", "json", end_stream, 50),
    ("end of stream", "protobuf", end_stream, 0),
    ("reset before any reply", "json", reset, 0),
]


async def churn(url):
    stop = asyncio.Event()
    steady = Steady(await connect(url))
    await steady.ws.send(SUBSCRIBE_JSON)
    await asyncio.sleep(0.2)
    broadcaster = Broadcaster(await connect(url))
    tasks = [asyncio.ensure_future(steady.read()), asyncio.ensure_future(steady.ask(stop)),
             asyncio.ensure_future(broadcaster.run(stop))]
    peers = []
    for round_number in range(ROUNDS):
        leavers = []
        for n in range(LEAVERS_PER_ROUND):
            if n % 6 == 5:
                leavers.append(leave_in_process(url))
            else:
                _, subprotocol, how, requests = LEAVINGS[n % len(LEAVINGS)]
                leavers.append(leave_in_place(url, subprotocol, how, requests))
        peer = asyncio.ensure_future(peer_leaves(url, round_number))
        await asyncio.gather(*leavers)
        peers.append(await peer)
    stop.set()
    await tasks[2]
    await tasks[1]
    # The last replies and broadcasts reach the steady client.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (set(steady.sent) - set(steady.replies) or
                                           len(steady.news) < len(broadcaster.done)):
        await asyncio.sleep(0.05)
    await steady.ws.close()
    await broadcaster.ws.close()
    tasks[0].cancel()
    return steady, broadcaster, peers


class LeavingClientsTest(unittest.TestCase):
    def test_server_keeps_serving_the_others_and_closes_what_left(self):
        server = ApiServer(PROGRAM)
        try:
            idle = open_sockets(server.process.pid)
            steady, broadcaster, peers = asyncio.run(asyncio.wait_for(churn(server.url), 240))

            self.assertGreater(len(broadcaster.done), 100)
            # Each broadcast reached the client that stayed, once.
            self.assertEqual(sorted(steady.news, key=int), sorted(broadcaster.done, key=int))
            self.assertEqual(set(steady.replies), set(steady.sent))
            for msg_id, reply in steady.replies.items():
                self.assertEqual((reply["result"]["code"], reply["payload"]["values"]), ("SUCCESS", [msg_id]))

            # Each request to a peer router that left is answered once: with the peer's answer
            # when it gave one, and as a failure otherwise (refused as it arrives, when its payload
            # came after the route, and the route's type, had gone).
            for replies, answered, refused in peers:
                self.assertLessEqual(set(replies), {"a%d" % i for i in range(PEER_ASKS)})
                self.assertLessEqual(set(answered), set(replies))
                self.assertEqual(len(replies) + refused, PEER_ASKS)
                for msg_id, reply in replies.items():
                    if msg_id in answered:
                        self.assertEqual((reply["result"]["code"], reply["payload"]["values"]), ("SUCCESS", [msg_id]))
                    else:
                        self.assertNotEqual(reply["result"]["code"], "SUCCESS", reply)

            # Every connection's socket is closed once its client has gone.
            deadline = time.monotonic() + 20
            while open_sockets(server.process.pid) > idle and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(open_sockets(server.process.pid), idle)

            async def still_serving():
                ws = await connect(server.url)
                await ws.send(echo_json("after"))
                reply = json.loads(await ws.recv())
                await ws.close()
                return reply
            self.assertEqual(asyncio.run(asyncio.wait_for(still_serving(), 20))["result"]["code"], "SUCCESS")
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
