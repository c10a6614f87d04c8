"""nimbra_updater under load: 100 clients sending 1,000 requests each while an update downloads,
every reply received once, with its request's msgId and path, and the update still ready.

Usage: load_test.py <nimbra_updater> [unittest args]
"""

import asyncio
import itertools
import json
import os
import signal
import sys
import tempfile
import unittest

import websockets

from service_fixture import UpdaterCase
from throttled_channel import PLAN, ThrottledHost
from update_client import connect, follow_update

PROGRAM = None

CLIENTS, REQUESTS, WINDOW = 100, 1000, 64
# What a hub asks all the time; the list of routes (about 10 kB) now and then.
PATHS = ["/updates/status"] * 6 + ["/updates/next/info", "/updates/channel", "/updates/periodic_check",
                                   "/remote_router_connections"] * 2 + ["/routes"]


class LoadTest(unittest.TestCase):
    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        # Slow enough that the download outlasts a good part of the load.
        self.host = ThrottledHost(tempfile.mkdtemp(prefix="nimbra_load_host."), pace=(2048, 0.01))
        self.host.configure(self.case.root, self.host.make_channel(PLAN))

    def tearDown(self):
        if self.case.process.poll() is not None and self.case.process.returncode != 0:
            # The service ended under the load: its last words say why.
            print("the service ended with %d:" % self.case.process.returncode, file=sys.stderr)
            print("\n".join(self.case.log()[-150:]), file=sys.stderr)
        self.case.kill()
        self.case.remove()
        self.host.close()

    @staticmethod
    async def connect_client(port):
        # No keepalive pings: under a sanitizer the pong can wait behind a long queue of replies.
        ws = await websockets.connect("ws://127.0.0.1:%d" % port, subprotocols=["json"], open_timeout=120,
                                      ping_interval=None)
        await ws.recv()  # the greeting
        return ws

    async def client(self, ws, index):
        """Sends the requests with at most WINDOW unanswered; the problems found, as texts."""
        pending = {}
        problems = []
        room = asyncio.Semaphore(WINDOW)

        async def send():
            for n, path in zip(range(REQUESTS), itertools.cycle(PATHS[index % len(PATHS):] + PATHS)):
                await room.acquire()
                message_id = "%d-%d" % (index, n)
                pending[message_id] = path
                await ws.send(json.dumps({"verb": "GET", "path": path, "msgId": message_id}))
        sender = asyncio.create_task(send())
        answered = 0
        while answered < REQUESTS:
            reply = json.loads(await ws.recv())
            path = pending.pop(reply.get("msgId"), None)
            if path is None:
                problems.append("unexpected reply %.200s" % reply)
                continue
            answered += 1
            room.release()
            if reply.get("path") != path or reply.get("result", {}).get("code") != "SUCCESS":
                problems.append("reply to %s: %.200s" % (path, reply))
        await sender
        await ws.close()
        return problems

    def test_every_reply_arrives_while_an_update_downloads(self):
        self.case.start("--run-as-service")
        port = self.case.ws_port()

        async def run():
            # All connected first, one after another: the load is the requests, not the handshakes.
            clients = [await self.connect_client(port) for _ in range(CLIENTS)]
            follower = await connect(port)
            downloading = asyncio.Event()

            def on_state(state, _):
                if state == "UPDATE_DOWNLOADING":
                    downloading.set()
            road = asyncio.create_task(follow_update(follower, on_state))
            await asyncio.wait_for(downloading.wait(), 60)
            problems = await asyncio.gather(*(self.client(ws, i) for i, ws in enumerate(clients)))
            ready_during_load = road.done()
            states = await road
            await follower.close()
            return problems, states, ready_during_load

        problems, states, ready_during_load = asyncio.run(asyncio.wait_for(run(), 600))
        for index, found in enumerate(problems):
            self.assertEqual(found, [], "client %d" % index)
        self.assertEqual(states[-1], "UPDATE_READY", states)
        print("update ready %s the load ended" % ("before" if ready_during_load else "after"), file=sys.stderr)
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
