"""The API server against payloads whose objects would cost hundreds of times their size: a
million empty entries of a repeated message field (2 bytes each on the wire, "{}," in JSON), sent
by protobuf and JSON clients as requests to a peer's route, as a peer's answers, as broadcasts to
several JSON subscribers, and logged at Info as they go; an invalid byte at the bottom of a deep
chain of messages. Each is refused where it is read, at a small multiple of its size in the
server's memory, which it gives back; an honest client's round trips go on meanwhile. The figures
measured are printed beside the results.

Usage: websocket_wide_payload_test.py <api_test_server> [unittest args]
"""

import json
import socket
import sys
import threading
import time
import unittest

import websocket_hostile_clients_test as hostile
from websocket_hostile_clients_test import (SANITIZED, Envelopes, HostileCase, cpu_seconds, eventually,
                                            masked_frame, peak_resident_bytes, resident_bytes)

INTEGRATIONS = "vexo.protocol.integrations.Integrations"
INTEGRATIONS_URL = "type.googleapis.com/" + INTEGRATIONS
# A 1.9 MiB frame: a million empty entries in binary, 690,000 in JSON.
WIDE_ENTRIES = {"protobuf": 1000000, "json": 690000}
# The reply to a frame refused as it is read, in either form.
REFUSALS = [("INVALID_MESSAGE_RECEIVED", "INVALID_ARG"), ("INVALID_MESSAGE_RECEIVED", -1)]


def wide_json(verb, path, msg_id, entries):
    """A JSON frame whose payload lists entries empty integrations."""
    return ('{"verb": "%s", "path": "%s", "msgId": "%s", "payload": {"integrations": [%s{}]}}'
            % (verb, path, msg_id, "{}," * (entries - 1))).encode()


def reset_peak(pid):
    """The process's resident peak starts again from its resident size now."""
    with open("/proc/%d/clear_refs" % pid, "w") as refs:
        refs.write("5")


def report(what, **figures):
    print("  %s: %s" % (what, ", ".join("%s %s" % item for item in figures.items())), file=sys.stderr)


ENVELOPES = None


def setUpModule():
    global ENVELOPES
    ENVELOPES = Envelopes()


def tearDownModule():
    ENVELOPES.close()


class WidePayloadCase(HostileCase):
    # Every message is logged at Info as it is sent.
    ENV = {"NIMBRA_API_TEST_LOG_LEVEL": "3"}

    @property
    def envelopes(self):
        return ENVELOPES

    def client(self, **options):
        made = super().client(**options)
        # Seconds on a loaded machine or a sanitized server, never the requests' deadline.
        made.sock.settimeout(50)
        return made

    def wide_binary(self, verb, path, msg_id, entries, result=None):
        message = self.envelopes.Message(verb=verb, path=path, msg_id=msg_id)
        if result is not None:
            message.result.code = result
        message.payload.type_url = INTEGRATIONS_URL
        message.payload.value = b"\x0a\x00" * entries
        return message.SerializeToString()

    def wide_frame(self, subprotocol, verb, path, msg_id, entries=None):
        entries = entries or WIDE_ENTRIES[subprotocol]
        if subprotocol == "json":
            return masked_frame(wide_json(verb, path, msg_id, entries), 1)
        return masked_frame(self.wide_binary(getattr(self.envelopes.Message, verb), path, msg_id, entries), 2)

    def refusal(self, client):
        """The next reply of the client, which must be the INVALID_MESSAGE_RECEIVED one."""
        if client.subprotocol == "json":
            reply = client.read()
            return reply["path"], reply["result"]["code"]
        opcode, payload = client.read_frame()
        self.assertEqual(opcode, 2)
        reply = self.envelopes.Message.FromString(payload)
        return reply.path, reply.result.code

    def assert_refused(self, client):
        self.assertIn(self.refusal(client), REFUSALS)

    def round_trip(self, client, msg_id):
        start = time.monotonic()
        self.assert_served(client, msg_id)
        return time.monotonic() - start

    def assert_small(self, peak_growth, sent):
        """Whatever the frames' shape, the server's peak rose by a small multiple of one frame."""
        if not SANITIZED:
            self.assertLess(peak_growth, 48 << 20, "the server's resident peak rose by %d bytes for %d sent"
                            % (peak_growth, sent))


class WideRequestTest(WidePayloadCase):
    def test_wide_requests_are_refused_as_they_arrive_and_an_honest_client_goes_on(self):
        pid = self.server.process.pid
        peer = self.peer("agent/integrations", INTEGRATIONS)
        honest = self.client()
        alone = sorted(self.round_trip(honest, "alone-%d" % n) for n in range(5))[2]
        for subprotocol in ("protobuf", "json"):
            with self.subTest(sender=subprotocol):
                senders = [self.client(subprotocol=subprotocol) for _ in range(4)]
                start = resident_bytes(pid)
                reset_peak(pid)
                cpu = cpu_seconds(pid)
                frames = [self.wide_frame(subprotocol, "GET", "agent/integrations", "wide-%d" % n) for n in range(4)]
                # Four connections send four frames each while the honest client goes on.
                threads = [threading.Thread(target=sender.sock.sendall, args=(b"".join(frames),)) for sender in senders]
                for thread in threads:
                    thread.start()
                during = [self.round_trip(honest, "during-%d" % n) for n in range(10)]
                for thread in threads:
                    thread.join()
                replies = [self.refusal(sender) for sender in senders for _ in frames]
                cpu = cpu_seconds(pid) - cpu
                growth = peak_resident_bytes(pid) - start
                report("16 wide requests (%s)" % subprotocol, peak_growth_mib=growth >> 20, server_cpu_s=round(cpu, 2),
                       honest_round_trip_ms_alone=round(alone * 1000, 1),
                       honest_round_trip_ms_worst_during=round(max(during) * 1000, 1))
                for reply in replies:
                    self.assertIn(reply, REFUSALS)
                self.assert_small(growth, 16 * len(frames[0]))
                if not SANITIZED:
                    # Before: 4 to 9 s of the I/O thread for each.
                    self.assertLess(cpu / 16, 0.25, "server CPU seconds a wide frame")
                # Nothing reached the peer, and everyone is still served.
                peer.sock.settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    peer.read()
                peer.sock.settimeout(50)
                self.assert_served(peer)
                self.assert_served(honest, "after-" + subprotocol)
                # The memory the frames took goes back.
                if not SANITIZED:
                    self.assertTrue(eventually(lambda: resident_bytes(pid) < start + (16 << 20), 10),
                                    "the server kept %d bytes" % (resident_bytes(pid) - start))


class WideAnswerTest(WidePayloadCase):
    def test_a_wide_answer_fails_its_request_at_once(self):
        pid = self.server.process.pid
        for subprotocol in ("protobuf", "json"):
            with self.subTest(peer=subprotocol):
                route = "agent-%s/integrations" % subprotocol
                peer = self.peer(route, INTEGRATIONS, subprotocol, "agent-" + subprotocol)
                caller = self.client()
                start = resident_bytes(pid)
                reset_peak(pid)
                caller.send({"verb": "GET", "path": route, "msgId": "ask"})
                if subprotocol == "json":
                    msg_id = peer.read()["msgId"]
                else:
                    msg_id = self.envelopes.Message.FromString(peer.read_frame()[1]).msg_id
                peer.sock.sendall(self.wide_frame(subprotocol, "GET", route, msg_id))
                self.assert_refused(peer)
                answer = caller.read()
                self.assertEqual((answer["msgId"], answer["result"]["code"], answer["result"]["what"]),
                                 ("ask", "FAULTED", "the client's answer could not be read."))
                growth = peak_resident_bytes(pid) - start
                report("a wide answer (%s)" % subprotocol, peak_growth_mib=growth >> 20)
                self.assert_small(growth, len(self.wide_frame(subprotocol, "GET", route, msg_id)))
                self.assert_served(caller)


class WideBroadcastTest(WidePayloadCase):
    SUBSCRIBERS = 10

    def test_a_wide_broadcast_reaches_no_subscriber_and_costs_no_more_than_a_request(self):
        pid = self.server.process.pid
        peer = self.peer("agent/integrations", INTEGRATIONS)
        peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": "agent", "msgId": "news",
                   "payload": {"route": [{"verb": "BROADCAST", "path": "agent/news", "payload": INTEGRATIONS}]}})
        self.assert_served(peer, "news")
        subscribers = [self.client() for _ in range(self.SUBSCRIBERS)]
        for n, subscriber in enumerate(subscribers):
            subscriber.send({"verb": "SUBSCRIBE", "path": "agent/news"})
            self.assert_served(subscriber, "subscribed-%d" % n)
        for subprotocol in ("protobuf", "json"):
            with self.subTest(sender=subprotocol):
                sender = self.client(subprotocol=subprotocol)
                start = resident_bytes(pid)
                reset_peak(pid)
                cpu = cpu_seconds(pid)
                sender.sock.sendall(self.wide_frame(subprotocol, "BROADCAST", "agent/news", "wide"))
                refusal = self.refusal(sender)
                cpu = cpu_seconds(pid) - cpu
                growth = peak_resident_bytes(pid) - start
                report("a wide broadcast to %d JSON subscribers (%s)" % (self.SUBSCRIBERS, subprotocol),
                       peak_growth_mib=growth >> 20, server_cpu_s=round(cpu, 2))
                self.assertIn(refusal, REFUSALS)
                # An honest broadcast right after reaches every subscriber, and nothing came before it.
                started = time.monotonic()
                sender.sock.sendall(masked_frame(json.dumps(
                    {"verb": "BROADCAST", "path": "agent/news", "msgId": "honest",
                     "payload": {"integrations": [{"name": "honest"}]}}).encode(), 1)
                    if subprotocol == "json" else masked_frame(self.honest_binary_broadcast(), 2))
                for subscriber in subscribers:
                    delivered = subscriber.read()
                    self.assertEqual((delivered["msgId"], delivered["payload"]["integrations"][0]["name"]),
                                     ("honest", "honest"))
                report("then an honest broadcast", delivered_to_all_ms=round((time.monotonic() - started) * 1000, 1))
                self.assert_small(growth, len(self.wide_frame(subprotocol, "BROADCAST", "agent/news", "wide")))
                if not SANITIZED:
                    # Before: 6.5 s for the ten.
                    self.assertLess(cpu, 0.5, "server CPU seconds for the broadcast")

    def honest_binary_broadcast(self):
        message = self.envelopes.Message(verb=self.envelopes.Message.BROADCAST, path="agent/news", msg_id="honest")
        message.payload.type_url = INTEGRATIONS_URL
        # One integration named "honest" (field 4 of Integration).
        entry = b"\x22\x06honest"
        message.payload.value = b"\x0a" + bytes([len(entry)]) + entry
        return message.SerializeToString()


class MendedChainTest(WidePayloadCase):
    """A peer's route carries the envelope itself; a protobuf client sends it an envelope holding a
    chain of integration parameters, each the only parameter of the one before, whose innermost id
    is a 2 MB string with one byte that is not UTF-8."""

    PARAMETER_URL = "type.googleapis.com/vexo.protocol.integrations.Integration.Action.Parameter"

    @staticmethod
    def varint(number):
        out = b""
        while number > 0x7F:
            out += bytes([number & 0x7F | 0x80])
            number >>= 7
        return out + bytes([number])

    def chain(self, levels, bottom):
        """The binary form of levels parameters around the innermost, whose id is bottom."""
        heads = [b"\x0a" + self.varint(len(bottom))]
        size = len(heads[0]) + len(bottom)
        for _ in range(levels - 1):
            heads.append(b"\xa2\x01" + self.varint(size))
            size += len(heads[-1])
        return b"".join(reversed(heads)) + bottom

    def test_a_byte_to_mend_below_a_deep_chain_costs_a_small_multiple_of_its_size(self):
        pid = self.server.process.pid
        peer = self.peer("agent/envelope", "vexo.protocol.Message")
        caller = self.client(subprotocol="protobuf")
        # 2 MB, within the message bound with the chain around it.
        bottom = b"b" * 1000000 + b"\xff" + b"b" * 999999
        # The envelope's payload is the first level and the chain's top the second: 63 levels fit.
        for levels in (99, 60):
            with self.subTest(levels=levels):
                inner = self.envelopes.Message(path="/inner")
                inner.payload.type_url = self.PARAMETER_URL
                inner.payload.value = self.chain(levels, bottom)
                frame = self.envelopes.request("agent/envelope", "chain-%d" % levels, inner).SerializeToString()
                start = resident_bytes(pid)
                reset_peak(pid)
                caller.sock.sendall(masked_frame(frame, 2))
                if levels > 63:
                    self.assert_refused(caller)
                else:
                    asked = peer.read()
                    parameter = asked["payload"]["payload"]
                    for _ in range(levels - 1):
                        parameter = parameter["parameters"][0]
                    self.assertEqual(parameter["parameterId"], "b" * 1000000 + "\ufffd" + "b" * 999999)
                    peer.send({"verb": "GET", "path": "agent/envelope", "msgId": asked["msgId"],
                               "result": {"code": "SUCCESS"}})
                    answer = self.envelopes.Message.FromString(caller.read_frame()[1])
                    self.assertEqual((answer.msg_id, answer.result.code), ("chain-%d" % levels, 1))
                growth = peak_resident_bytes(pid) - start
                report("a byte to mend below %d levels" % levels, peak_growth_mib=growth >> 20)
                if not SANITIZED:
                    # Before: 200 MiB at 99 levels, a copy of the rest of the chain at each level.
                    self.assertLess(growth, 12 * len(frame))


class HeldFrameTest(WidePayloadCase):
    BOUNDS = "in_flight=8"
    ENV = {}

    def test_a_frame_held_while_an_answer_is_awaited_is_read_once(self):
        peer = self.peer("agent/ask")
        watcher = self.client()
        # The peer's own requests fill its bound; then the server hands it a request to answer.
        for n in range(8):
            peer.send({"verb": "SET", "path": "/test/hold", "msgId": "h%d" % n})
        self.assertTrue(eventually(lambda: self.held(watcher) == 8))
        watcher.send({"verb": "GET", "path": "agent/ask", "msgId": "ask"})
        self.assertEqual(peer.read()["path"], "agent/ask")
        # A frame that does not read waits behind the peer's requests, read once as it arrives
        # (it might have been the answer), and not again when its turn comes.
        peer.send_frame(b'{"verb": "GET", "path": "agent/ask", "msgId": "late"')
        self.assertTrue(eventually(lambda: self.logged("invalid json") == 1))
        watcher.request({"verb": "SET", "path": "/test/release", "msgId": "release"})
        replies = [peer.read() for _ in range(9)]
        self.assertIn(("INVALID_MESSAGE_RECEIVED", "INVALID_ARG"), [(r["path"], r["result"]["code"]) for r in replies])
        self.assert_served(peer)
        self.assertEqual(self.logged("invalid json"), 1)

    # The number of requests /test/held holds, as the flood cases ask it.
    held = hostile.FloodTest._held


if __name__ == "__main__":
    hostile.PROGRAM = sys.argv.pop(1)
    unittest.main()
