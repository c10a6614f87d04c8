"""The /updates routes driven by Debian's python3-websockets client through the API server.

Usage: updates_clients_test.py <updates_test_server> [unittest args]
"""

import asyncio
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../api/test/clients"))
from fixture import ApiServer  # noqa: E402

PROGRAM = None


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


async def connect(server):
    ws = await websockets.connect(server.url, subprotocols=["json"])
    await ws.recv()  # the greeting
    return ws


async def request(ws, message):
    """Sends the request and returns (the reply, the other messages that came before it)."""
    await ws.send(json.dumps(message))
    before = []
    while True:
        got = json.loads(await ws.recv())
        if got.get("msgId") == message["msgId"] and got["verb"] == message["verb"]:
            return got, before
        before.append(got)


async def subscribe(ws, *paths):
    """Subscribes, then drops what the server's own start may still have been broadcasting."""
    for path in paths:
        await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": path}))
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 0.3)
    except asyncio.TimeoutError:
        pass


class UpdatesCase(unittest.TestCase):
    launch = "started"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="updates_clients.")
        self.server = ApiServer(PROGRAM, env={"NIMBRA_MACHINE_ROOT": self.root,
                                              "NIMBRA_UPDATES_TEST_LAUNCH": self.launch})

    def tearDown(self):
        status = self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        self.assertEqual(status, 0)


class RoutesTest(UpdatesCase):
    def test_answers_and_failures_as_the_hub_sees_them(self):
        async def attempt():
            ws = await connect(self.server)
            replies = {}
            for key, message in [
                    ("status", {"verb": "GET", "path": "/updates/status"}),
                    ("info", {"verb": "GET", "path": "/updates/next/info"}),
                    ("bad channel", {"verb": "SET", "path": "/updates/channel", "payload": {"name": "Beta-1"}}),
                    ("remove channel", {"verb": "REMOVE", "path": "/updates/channel"}),
                    ("unknown depot", {"verb": "GET", "path": "/updates/depot/info",
                                       "payload": {"name": "nope"}}),
                    ("channel", {"verb": "GET", "path": "/updates/channel"})]:
                reply, _ = await request(ws, {**message, "msgId": key})
                replies[key] = reply
            await ws.close()
            return replies
        replies = run(attempt())
        self.assertEqual(replies["status"]["result"]["code"], "SUCCESS")
        self.assertEqual(replies["status"]["payload"]["state"], "UPDATE_READY")
        depots = replies["info"]["payload"]["depots"]
        self.assertEqual([d["name"] for d in depots], ["core"])
        self.assertEqual((depots[0].get("key", ""), depots[0].get("iv", "")), ("", ""))
        self.assertEqual(replies["bad channel"]["result"], {"code": "INVALID_ARG", "what": ""})
        self.assertEqual(replies["remove channel"]["result"], {"code": "INVALID_ARG", "what": "Invalid verb"})
        self.assertEqual(replies["unknown depot"]["result"],
                         {"code": "INVALID_ARG", "what": "Could not find depot with name 'nope'!"})
        self.assertEqual(replies["channel"]["payload"]["name"], "public")

    def test_status_broadcasts_arrive_in_order(self):
        resets = 15

        async def attempt():
            ws = await connect(self.server)
            await subscribe(ws, "/updates/status")
            states = []
            for n in range(resets):
                reply, before = await request(ws, {"verb": "SET", "path": "/updates/reset", "msgId": str(n)})
                self.assertEqual(reply["result"]["code"], "SUCCESS")
                states += [m["payload"].get("state", "INVALID") for m in before]
            while len(states) < 2 * resets:
                states.append(json.loads(await ws.recv())["payload"].get("state", "INVALID"))
            await ws.close()
            return states
        # Each reset stops the pipeline and starts it again with the update still ready.
        self.assertEqual(run(attempt()), ["NO_UPDATES", "UPDATE_READY"] * resets)


class HandOffTest(UpdatesCase):
    def test_restart_is_announced_before_the_reply_and_new_clients_are_refused(self):
        async def attempt():
            ws = await connect(self.server)
            await subscribe(ws, "/updates/restart_incoming", "/updates/status")
            began = time.monotonic()
            reply, before = await request(ws, {"verb": "SET", "path": "/updates/install", "msgId": "i"})
            elapsed = time.monotonic() - began
            self.assertEqual(self.server.process.stdout.readline(), b"launched\n")
            late = None
            for _ in range(3):
                try:
                    await connect(self.server)
                except (OSError, websockets.exceptions.InvalidHandshake) as refused:
                    # Refused, or reset when it was still waiting in the listening queue.
                    late = refused
                    break
                await asyncio.sleep(0.2)
            again, _ = await request(ws, {"verb": "SET", "path": "/updates/install", "msgId": "j"})
            await ws.close()
            return reply, before, elapsed, late, again
        reply, before, elapsed, late, again = run(attempt())
        self.assertEqual(reply["result"]["code"], "SUCCESS")
        self.assertGreaterEqual(elapsed, 0.5)
        self.assertIn(("BROADCAST", "/updates/restart_incoming"), [(m["verb"], m["path"]) for m in before])
        self.assertIsNotNone(late, "the API server stopped accepting new connections")
        self.assertEqual(again["result"], {"code": "FAULTED", "what": "Unable to validate the current state!"})


class FailedHandOffTest(UpdatesCase):
    launch = "none"

    def test_update_is_ready_again_when_nothing_was_launched(self):
        async def install_until_ready(ws, msg_id):
            """The reply and the status broadcasts up to the update being ready again."""
            reply, before = await request(ws, {"verb": "SET", "path": "/updates/install", "msgId": msg_id})
            states = [m["payload"].get("state") for m in before if m["path"] == "/updates/status"]
            while states[-1:] != ["UPDATE_READY"]:
                states.append(json.loads(await ws.recv())["payload"].get("state"))
            return reply, states

        async def attempt():
            ws = await connect(self.server)
            await subscribe(ws, "/updates/status")
            first = await install_until_ready(ws, "i")
            again = await install_until_ready(ws, "j")
            await ws.close()
            return first, again
        for reply, states in run(attempt()):
            self.assertEqual(reply["result"]["code"], "SUCCESS")
            self.assertEqual(states, ["UPDATE_INSTALLING", "UPDATE_READY"])
        self.assertEqual(self.server.process.stdout.readline(), b"launched\n")
        self.assertEqual(self.server.process.stdout.readline(), b"launched\n")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
