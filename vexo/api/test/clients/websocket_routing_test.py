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


if __name__ == "__main__":
    hostile.PROGRAM = sys.argv.pop(1)
    unittest.main()
