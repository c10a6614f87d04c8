#!/usr/bin/env python3
"""A peer written on Debian's python3-websockets and python3-protobuf, for the remote router's and
the endpoint proxy's tests: it greets every connection like an API server does and then sends the
frames a broken or hostile peer could send.

Usage: fake_peer.py <source dir> <work dir> <mode> [router name]. Binds a free loopback port and
prints "port <n>"; then one line per event: "open", "closed", and for every frame received
"frame <verb> <path> <msg_id> <origin> <result code>".
Modes:
  router  greets with OPTIONS "/"; once the router announced GET <name>/x it sends an empty frame,
          undecodable bytes, GET paths that do not name the router (shorter, same length, the
          bare name), a reply with the router's origin and an id that matches nothing, a
          broadcast from the peer on a path without local route, then GET <name>/x with msg_id
          "peer-1", and prints "answered <code>" when its answer comes. A GET "/no-code" from the
          router is answered with its msg_id and origin but without a result code.
  site    greets with OPTIONS "/" (origin "fake-site"); every GET or SET it receives is answered
          with bad replies first (empty, undecodable, msg_id absent, "abc", "-1", "1x", a number
          beyond 64 bits, an unknown number) and then with its own msg_id and SUCCESS; after each
          answer it closes the connection, so the next request comes over a new one.
"""
import asyncio
import os
import subprocess
import sys

import websockets

source, work, mode = sys.argv[1], sys.argv[2], sys.argv[3]
name = sys.argv[4] if len(sys.argv) > 4 else ""

subprocess.run(["protoc", "-I" + source, "-I/usr/include", "--python_out=" + work,
                "vexo/protocol/message.proto", "vexo/protocol/api.proto", "vexo/protocol/util.proto"], check=True)
sys.path.insert(0, work)
from vexo.protocol import message_pb2  # noqa: E402

Message = message_pb2.Message
Result = message_pb2.Result


def say(*words):
    print(*words, flush=True)


def message(verb, path, msg_id="", origin="", code=None):
    m = Message(verb=verb, path=path, msg_id=msg_id, origin=origin)
    if code is not None:
        m.result.code = code
    return m.SerializeToString()


def describe(frame):
    m = Message()
    try:
        m.ParseFromString(frame)
    except Exception:
        return "frame undecodable"
    return "frame %s %s %s %s %s" % (Message.Verb.Name(m.verb), m.path or "-", m.msg_id or "-", m.origin or "-",
                                     Result.Code.Name(m.result.code))


async def router_peer(websocket):
    say("open")
    tried = False
    await websocket.send(message(Message.OPTIONS, "/", origin="fake-peer"))
    async for frame in websocket:
        say(describe(frame))
        m = Message()
        m.ParseFromString(frame)
        if m.path == "/register_remote_route":
            routes = message_pb2.Routes()
            m.payload.Unpack(routes)
            if not tried and any(r.verb == Message.GET and r.path == name + "/x" for r in routes.route):
                tried = True
                for bad in [b"", b"\xff\xfe\x00 not a message", message(Message.GET, name[:2], "bad-1"),
                            message(Message.GET, "z" * len(name) + "/x", "bad-2"),
                            message(Message.GET, name, "bad-3"), message(Message.SET, "", "bad-4"),
                            message(Message.GET, name + "/x", "no-such-request", origin=name,
                                    code=Result.SUCCESS),
                            message(Message.BROADCAST, "/nowhere", "bad-5", origin="fake-peer")]:
                    await websocket.send(bad)
                await websocket.send(message(Message.GET, name + "/x", "peer-1", origin="fake-peer"))
        if m.msg_id == "peer-1":
            say("answered", Result.Code.Name(m.result.code))
        if m.verb == Message.GET and m.path == "/no-code":
            await websocket.send(message(Message.GET, m.path, m.msg_id, origin=m.origin))
    say("closed")


async def site(websocket):
    say("open")
    await websocket.send(message(Message.OPTIONS, "/", origin="fake-site"))
    async for frame in websocket:
        say(describe(frame))
        m = Message()
        m.ParseFromString(frame)
        if m.verb not in (Message.GET, Message.SET):
            continue
        for bad_id in ["abc", "-1", "1x", "18446744073709551616", "987654"]:
            await websocket.send(message(Message.GET, m.path, bad_id, code=Result.SUCCESS))
        await websocket.send(b"")
        await websocket.send(b"\x08\x96\x01\xff garbage")
        await websocket.send(message(Message.GET, m.path, "", code=Result.SUCCESS))
        await websocket.send(message(m.verb, m.path, m.msg_id, origin=m.origin, code=Result.SUCCESS))
        await websocket.close()
    say("closed")


async def main():
    handler = router_peer if mode == "router" else site
    server = await websockets.serve(handler, "127.0.0.1", 0, subprotocols=["protobuf"])
    say("port", server.sockets[0].getsockname()[1])
    await asyncio.Future()


asyncio.run(main())
