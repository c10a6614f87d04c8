#!/usr/bin/env python3
"""WebSocket server for the client's tests, on Debian's python3-websockets.

Usage: websocket_server.py <folder> <mode>... where each mode is "refuse" (the port is held but
not listening, so connections are refused), "reject" (the handshake is answered 503) or "accept".
The modes take consecutive free loopback ports; prints "<first port> <pid>" once all are ready.
Accepted connections take the subprotocols "protobuf" and "json" and echo every message; the text
message "close" makes the server close the connection instead. Events are appended to
<folder>/events.jsonl, one JSON object a line with its "event" and "port": "rejected"; "open"
with "subprotocol"; "message" with "binary" and "data" (base64); "closed".
"""
import asyncio
import base64
import functools
import http
import json
import os
import random
import socket
import sys

import websockets

folder = sys.argv[1]
modes = sys.argv[2:]
events = open(os.path.join(folder, "events.jsonl"), "a", buffering=1)


def record(event, port, **fields):
    events.write(json.dumps(dict(event=event, port=port, **fields)) + "\n")


def bind_consecutive(count):
    """count sockets bound to consecutive free loopback ports."""
    for _ in range(200):
        first = random.randrange(20000, 60000 - count)
        sockets = []
        try:
            for port in range(first, first + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sockets.append(s)
                s.bind(("127.0.0.1", port))
            return first, sockets
        except OSError:
            for s in sockets:
                s.close()
    raise RuntimeError("no free ports")


async def echo(port, websocket):
    record("open", port, subprotocol=websocket.subprotocol)
    try:
        async for message in websocket:
            binary = isinstance(message, bytes)
            data = message if binary else message.encode()
            record("message", port, binary=binary, data=base64.b64encode(data).decode())
            if message == "close":
                await websocket.close(1000)
            else:
                await websocket.send(message)
    except websockets.ConnectionClosed:
        pass
    record("closed", port)


async def reject(port, path, headers):
    record("rejected", port)
    return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b""


async def main():
    first, sockets = bind_consecutive(len(modes))
    servers = []
    for port, mode, sock in zip(range(first, first + len(modes)), modes, sockets):
        if mode == "refuse":
            continue
        process_request = functools.partial(reject, port) if mode == "reject" else None
        servers.append(await websockets.serve(functools.partial(echo, port), sock=sock,
                                              subprotocols=["protobuf", "json"],
                                              process_request=process_request))
    print(first, os.getpid(), flush=True)
    await asyncio.Future()


asyncio.run(main())
