"""The API server routing between hostile local clients: what becomes of a payload on a route
that declares no type, who gives a BROADCAST path its type, whose answer reaches whom when callers
use the same msgId, and which unfinished message is closed to make room for the others.

The clients are the plain-socket clients of websocket_hostile_clients_test.py, against a server
with small bounds (NIMBRA_API_TEST_BOUNDS).

Usage: websocket_routing_test.py <api_test_server> [unittest args]
"""

import json
import sys
import threading
import time
import unittest

import websocket_hostile_clients_test as hostile
from websocket_hostile_clients_test import HostileCase, RawClient, echo, eventually, tcp_connections

STRING_LIST = "vexo.protocol.util.StringList"
ROUTES = "vexo.protocol.Routes"


class RoutingCase(HostileCase):
    def announced(self, name):
        """A client announced as the peer router name."""
        peer = self.client()
        peer.send({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": name,
                   "payload": {"uid": name, "serviceId": "svc"}})
        return peer

    def register(self, peer, name, verb, path, payload_type):
        """Registers the route; None when taken, else the refusal's result (its frames are handled
        in order, so the echo after it tells that nothing came back)."""
        peer.send({"verb": "BROADCAST", "path": "/register_remote_route", "origin": name, "msgId": "route",
                   "payload": {"route": [{"verb": verb, "path": path, "payload": payload_type}]}})
        peer.send(echo("registered", "registered"))
        answer = peer.read()
        if answer["msgId"] == "registered":
            return None
        self.assertEqual(answer["msgId"], "route")
        self.assertEqual(peer.read()["msgId"], "registered")
        return answer["result"]

    def invalid_message_answered(self, client):
        answer = client.read()
        return answer["path"] == "INVALID_MESSAGE_RECEIVED" and answer["result"]["code"] == "INVALID_ARG"


class UntypedPayloadTest(RoutingCase):
    def test_a_payload_on_a_route_without_a_type_is_refused_and_an_empty_one_taken(self):
        client = self.client()
        # GET /test/origin declares no payload type.
        cases = [
            ({"values": ["x"]}, True),
            ({"@type": "type.googleapis.com/" + STRING_LIST, "values": ["x"]}, True),
            ([], True),
            ("x", True),
            (0, True),
            (None, False),
            ({}, False),
            ({"@type": "type.googleapis.com/" + STRING_LIST}, False),
        ]
        for payload, refused in cases:
            with self.subTest(payload=payload):
                client.send({"verb": "GET", "path": "/test/origin", "msgId": "o", "payload": payload})
                if refused:
                    self.assertTrue(self.invalid_message_answered(client))
                else:
                    answer = client.read()
                    self.assertEqual((answer["msgId"], answer["result"]["code"]), ("o", "SUCCESS"))
        self.assert_served(client)

    def test_an_answer_with_a_payload_on_a_route_without_a_type_fails_its_caller(self):
        peer = self.peer("agent/plain")
        caller = self.client()
        caller.send({"verb": "GET", "path": "agent/plain", "msgId": "plain"})
        asked = peer.read()
        peer.send({"verb": "GET", "path": "agent/plain", "msgId": asked["msgId"], "result": {"code": "SUCCESS"},
                   "payload": {"values": ["lost"]}})
        self.assertTrue(self.invalid_message_answered(peer))
        answer = caller.read()
        self.assertEqual((answer["msgId"], answer["result"]),
                         ("plain", {"code": "FAULTED", "what": "the client's answer could not be read."}))


class BroadcastTypeTest(RoutingCase):
    def test_a_subscription_before_the_hub_leaves_the_type_to_the_hub(self):
        listener = self.client()
        listener.send({"verb": "SUBSCRIBE", "path": "hub/news"})
        self.assert_served(listener, "subscribed")
        hub = self.announced("hub")
        self.assertIsNone(self.register(hub, "hub", "BROADCAST", "hub/news", STRING_LIST))
        broadcaster = self.client()
        for subprotocol in ("json", "protobuf"):
            with self.subTest(broadcaster=subprotocol):
                if subprotocol == "json":
                    broadcaster.send({"verb": "BROADCAST", "path": "hub/news", "msgId": "b",
                                      "payload": {"values": ["typed"]}})
                    self.assertEqual(broadcaster.read()["result"]["code"], "SUCCESS")
                else:
                    binary = self.client(subprotocol="protobuf")
                    binary.send_frame(hostile.protoc_encode(
                        'verb: BROADCAST path: "hub/news" msg_id: "b" payload { [type.googleapis.com/%s] '
                        '{ values: "typed" } }' % STRING_LIST), opcode=2)
                    self.assertEqual(binary.read_frame()[0], 2)
                for receiver in (hub, listener):
                    delivered = receiver.read()
                    self.assertEqual((delivered["verb"], delivered["path"]), ("BROADCAST", "hub/news"))
                    self.assertEqual(delivered["payload"],
                                     {"@type": "type.googleapis.com/" + STRING_LIST, "values": ["typed"]})

        # The type goes with the hub: the listener alone holds an untyped path again, and another
        # type may come.
        hub.close()
        self.assertTrue(eventually(lambda: self._broadcast_refused(broadcaster)))
        squatter = self.announced("squatter")
        self.assertIsNone(self.register(squatter, "squatter", "BROADCAST", "hub/news", ROUTES))

    def _broadcast_refused(self, broadcaster):
        broadcaster.send({"verb": "BROADCAST", "path": "hub/news", "msgId": "b", "payload": {"values": ["x"]}})
        answer = broadcaster.read()
        return answer["path"] == "INVALID_MESSAGE_RECEIVED"

    def test_a_typed_registration_of_another_type_is_refused_with_its_reason(self):
        squatter = self.announced("squatter")
        self.assertIsNone(self.register(squatter, "squatter", "BROADCAST", "hub/news", ROUTES))
        hub = self.announced("hub")
        refused = {"code": "INVALID_ARG", "what": "the path carries payloads of type %s." % ROUTES}
        self.assertEqual(self.register(hub, "hub", "BROADCAST", "hub/news", STRING_LIST), refused)
        self.assertEqual(self.register(hub, "hub", "SUBSCRIBE", "hub/news", STRING_LIST), refused)
        # The same type, or none, joins; a path an endpoint of the service typed keeps that type.
        self.assertIsNone(self.register(hub, "hub", "BROADCAST", "hub/news", ""))
        self.assertIsNone(self.register(hub, "hub", "BROADCAST", "/test/news", STRING_LIST))
        self.assertEqual(self.register(hub, "hub", "BROADCAST", "/test/deactivated", STRING_LIST),
                         {"code": "INVALID_ARG",
                          "what": "the path carries payloads of type vexo.protocol.integrations.InstanceInfo."})
        # The type is first come while its registrant holds the path.
        squatter.close()
        self.assertTrue(eventually(lambda: self.register(hub, "hub", "BROADCAST", "hub/news", STRING_LIST) is None))


class SameMsgIdTest(RoutingCase):
    BOUNDS = "answer_ms=1000"

    def test_callers_with_one_msg_id_each_get_their_own_answer(self):
        peer = self.peer("agent/ask", STRING_LIST)
        callers = [self.client(), self.client()]
        asked = []
        for n, caller in enumerate(callers):
            caller.send({"verb": "GET", "path": "agent/ask", "msgId": "7", "payload": {"values": ["caller%d" % n]}})
            asked.append(peer.read())
        self.assertNotEqual(asked[0]["msgId"], asked[1]["msgId"])
        # Answered in the other order, each answer names the request it answers.
        for request in reversed(asked):
            peer.send({"verb": "GET", "path": "agent/ask", "msgId": request["msgId"], "result": {"code": "SUCCESS"},
                       "payload": {"values": [request["payload"]["values"][0] + " answered"]}})
        for n, caller in enumerate(callers):
            answer = caller.read()
            self.assertEqual((answer["msgId"], answer["result"]["code"], answer["payload"]["values"]),
                             ("7", "SUCCESS", ["caller%d answered" % n]))

    def test_a_late_answer_reaches_no_later_request_of_the_same_msg_id(self):
        peer = self.peer("agent/ask", STRING_LIST)
        caller = self.client()
        caller.send({"verb": "GET", "path": "agent/ask", "msgId": "7"})
        first = peer.read()
        self.assertEqual(caller.read()["result"], {"code": "UNREACHABLE", "what": "the client did not answer in time."})
        caller.send({"verb": "GET", "path": "agent/ask", "msgId": "7"})
        second = peer.read()
        for request, value in ((first, "late"), (second, "fresh")):
            peer.send({"verb": "GET", "path": "agent/ask", "msgId": request["msgId"], "result": {"code": "SUCCESS"},
                       "payload": {"values": [value]}})
        # The late answer is a message of the peer's own, refused for its result.
        refused = peer.read()
        self.assertEqual((refused["msgId"], refused["result"]["code"]), (first["msgId"], "INVALID_ARG"))
        answer = caller.read()
        self.assertEqual((answer["msgId"], answer["payload"]["values"]), ("7", ["fresh"]))


class StalledUnfinishedTest(RoutingCase):
    # Seven messages of 138,000 bytes fit the total; with one of 600,000 they do not.
    BOUNDS = "message=655360,unfinished=1048576"

    def test_stalled_unfinished_messages_make_room_for_an_arriving_one(self):
        self._stalled_beside_an_honest_one(None)

    def test_a_trickle_keeps_no_stalled_message_ahead_of_an_arriving_one(self):
        # A byte every 5 ms on each: never a read's worth between two measurements.
        self._stalled_beside_an_honest_one(0.005)

    def _stalled_beside_an_honest_one(self, trickle):
        stalled = []
        for _ in range(7):
            client = self.client()
            text = json.dumps(echo("stalled", "")).encode()
            frame = RawClient.masked_frame(text[:-4] + b"s" * (138000 - len(text)) + text[-4:])
            self.assertEqual(len(frame), 138000 + 14)
            client.sock.sendall(frame[:14 + 1000])
            stalled.append((client, frame[14 + 1000:]))
        ports = {client.sock.getsockname()[1] for client, _ in stalled}
        # Each has been read by the server up to where it stalls.
        self.assertTrue(eventually(lambda: all(
            unread == 0 for local, remote, _, _, unread in tcp_connections()
            if local == self.server.ws_port and remote in ports)))
        done = threading.Event()
        trickler = threading.Thread(target=self._trickle, args=(stalled, trickle, done))
        if trickle:
            trickler.start()
        try:
            honest = self.client()
            self.assertEqual(honest.request(echo("honest", "h" * 600000))["payload"]["values"], ["h" * 600000])
        finally:
            done.set()
            if trickle:
                trickler.join()
        # Enough of the stalled ones made room (four of 138,000 bytes), and only they.
        self.assertGreaterEqual(self.logged("Closing a client connection (1009): too many unfinished messages"), 4)
        self.assert_served(honest)

    @staticmethod
    def _trickle(stalled, period, done):
        sent = 0
        while not done.wait(period):
            for client, rest in stalled:
                try:
                    client.sock.send(rest[sent:sent + 1])
                except OSError:
                    pass  # closed to make room
            sent += 1


if __name__ == "__main__":
    hostile.PROGRAM = sys.argv.pop(1)
    unittest.main()
