"""The audio device settings routes called by Debian's python3-websockets client through the API
server, over a machine root with a headset and a microphone.

Usage: websocket_client_test.py <driver_registry_server> [unittest args]
The API server's client fixture is found under $NIMBRA_SOURCE_DIR.
"""

import asyncio
import json
import os
import sys
import tempfile
import unittest

import websockets

SOURCE_DIR = os.environ.get("NIMBRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../../../.."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "vexo/api/test/clients"))
from fixture import ApiServer  # noqa: E402

PROGRAM = None
HEADSET = "{0.0.0.00000000}.{8a1f7c52-3d0e-4b6a-9c21-5e7f0a9b1d34}"
MICROPHONE = "{0.0.1.00000000}.{2b6e9d10-71c4-4f38-a5e2-0c9d8b7a6f51}"
FIRST_SET = "{ba8caf9f-6b5a-4dde-830b-29e9eaf6e293}"
EQUALIZER_SET = "{4c4338da-9899-4709-a311-ab9cac0ea7b6}"
DEVICES = {"devices": [
    {"id": HEADSET, "flow": "render"},
    {"id": MICROPHONE, "flow": "capture",
     "properties": {FIRST_SET + ",100": {"i4": 1}, FIRST_SET + ",102": {"r4": 0.75}}},
]}


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


async def exchange(server, messages):
    async with websockets.connect(server.url, subprotocols=["json"]) as ws:
        await ws.recv()  # the greeting
        replies = []
        for message in messages:
            await ws.send(json.dumps(message))
            replies.append(json.loads(await ws.recv()))
        return replies


class DriverRegistryClient(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.root.name, "core_audio"))
        with open(os.path.join(self.root.name, "core_audio/devices.json"), "w") as out:
            json.dump(DEVICES, out)
        self.server = ApiServer(PROGRAM, env={"NIMBRA_MACHINE_ROOT": self.root.name})

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0)
        self.root.cleanup()

    def devices(self):
        with open(os.path.join(self.root.name, "core_audio/devices.json")) as file:
            return {device["id"]: device.get("properties", {}) for device in json.load(file)["devices"]}

    def test_voice_settings_round_trip(self):
        voice = "type.googleapis.com/vexo.protocol.microphone.ToviVoice.Update"
        replies = run(exchange(self.server, [
            {"verb": "GET", "path": "/driver_registry/tovi_voice", "msgId": "g1",
             "payload": {"@type": voice, "endpointId": MICROPHONE}},
            {"verb": "SET", "path": "/driver_registry/tovi_voice", "msgId": "s1",
             "payload": {"@type": voice, "endpointId": MICROPHONE, "enabled": True,
                         "settings": {"volume": 0.75, "voiceEq": {"mid": {"width": 2.5}}}}},
            {"verb": "GET", "path": "/driver_registry/tovi_voice", "msgId": "g2",
             "payload": {"@type": voice, "endpointId": "{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"}},
        ]))
        self.assertEqual(replies[0]["result"]["code"], "SUCCESS")
        reply = replies[0]["payload"]
        self.assertEqual((reply["@type"], reply["endpointId"], reply["enabled"]), (voice, MICROPHONE, True))
        self.assertEqual(reply["settings"]["volume"], 0.75)
        self.assertFalse(reply["settings"].get("balance") or reply["settings"].get("voiceEq"))
        self.assertEqual(replies[1]["result"]["code"], "SUCCESS")
        self.assertEqual(self.devices()[MICROPHONE][FIRST_SET + ",506"], {"r4": 2.5})
        self.assertEqual(replies[2]["result"], {"code": "INVALID_DEVICE", "what": "Couldn't find the audio device"})

    def test_equalizer_and_refusals(self):
        acoustics = "type.googleapis.com/vexo.protocol.audio.ElevatedAcoustics"
        replies = run(exchange(self.server, [
            {"verb": "SET", "path": "/driver_registry/equalizer", "msgId": "e1",
             "payload": {"@type": acoustics, "endpointId": HEADSET,
                         "equalizer": {"deviceType": "HEADSET", "type": "SIMPLE", "simple": [1, 0]}}},
            {"verb": "SET", "path": "/driver_registry/equalizer", "msgId": "e2",
             "payload": {"@type": acoustics, "endpointId": HEADSET + "\\..",
                         "equalizer": {"deviceType": "HEADSET", "type": "SIMPLE", "simple": [1, 0]}}},
            {"verb": "SET", "path": "/driver_registry/equalizer", "msgId": "e3",
             "payload": {"@type": acoustics, "endpointId": HEADSET,
                         "equalizer": {"deviceType": "SPEAKER", "type": "SIMPLE", "simple": ["NaN", 0]}}},
            {"verb": "GET", "path": "/driver_registry/equalizer", "msgId": "e4"},
        ]))
        self.assertEqual(replies[0]["result"]["code"], "SUCCESS")
        self.assertEqual(self.devices()[HEADSET][EQUALIZER_SET + ",10"], {"ui4": 0})
        self.assertEqual(replies[1]["result"], {"code": "INVALID_ARG", "what": "Invalid endpoint id"})
        self.assertEqual(replies[2]["result"],
                         {"code": "INVALID_ARG", "what": "Invalid value of vexo.protocol.audio.Equalizer.simple"})
        self.assertEqual(replies[3]["result"]["code"], "INVALID_ARG")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
