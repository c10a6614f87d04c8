"""A hub's side of an update, over the service's WebSocket API with Debian's python3-websockets.

follow_update asks the running service for a check, asks for the download once an update is
offered and follows the status broadcasts to a ready update; install_update asks for the install
and waits for the hand-off ("/updates/restart_incoming"), after which the installer program of the
new build takes over. Used by the end-to-end tests and by scripts/follow_update.py.
"""

import asyncio
import json

import websockets

# The states of "/updates/status", as the JSON form of the messages names them.
CHECKING = "CHECKING_FOR_UPDATES"
NO_UPDATES = "NO_UPDATES"
AVAILABLE = "UPDATE_AVAILABLE"
DOWNLOADING = "UPDATE_DOWNLOADING"
READY = "UPDATE_READY"
INSTALLING = "UPDATE_INSTALLING"
ERROR = "UPDATER_ERROR"


def run(coroutine, limit=240):
    """Runs the coroutine to its end; the limit is a safety net, never a pace: sanitizer builds on
    a busy machine are slow."""
    return asyncio.run(asyncio.wait_for(coroutine, limit))


def with_connection(port, work):
    """Runs the coroutine work(ws) on a fresh connection to the service's API on 127.0.0.1:port,
    closed afterwards; its result."""
    async def session():
        ws = await connect(port)
        try:
            return await work(ws)
        finally:
            await ws.close()
    return run(session())


class UpdateFailed(Exception):
    """The service reported an error, refused a request, or the update could not go on."""


async def connect(port, open_timeout=120):
    """A connection to the service's API on 127.0.0.1:port, past its greeting. Handshakes may wait
    behind other clients' requests on the server's one I/O thread: hence the long default."""
    ws = await websockets.connect("ws://127.0.0.1:%d" % port, subprotocols=["json"], open_timeout=open_timeout)
    await ws.recv()  # the greeting
    return ws


async def request(ws, message):
    """Sends the request and returns its reply; other messages that arrive meanwhile are dropped."""
    await ws.send(json.dumps(message))
    while True:
        reply = json.loads(await ws.recv())
        if reply.get("msgId") == message["msgId"]:
            return reply


def _succeeded(reply):
    return reply.get("result", {}).get("code") == "SUCCESS"


async def _status_changes(ws, states, on_state, replies):
    """The next change of "/updates/status" (appended to states, passed to on_state), with the
    replies to the ids in `replies` (the dict is filled in) and the broadcasts of other paths
    (by path) noted on the way; returns (state, status payload) or (None, message) for those."""
    while True:
        message = json.loads(await ws.recv())
        identifier = message.get("msgId")
        if identifier in replies:
            replies[identifier] = message
            return None, message
        if message.get("verb") != "BROADCAST":
            continue
        if message.get("path") != "/updates/status":
            return None, message
        status = message.get("payload", {})
        state = status.get("state", "INVALID")
        if states and states[-1] == state:
            continue
        states.append(state)
        if on_state is not None:
            on_state(state, status)
        return state, status


async def follow_update(ws, on_state=None):
    """Drives one update from the check to a ready build: asks for a check, and for the download
    once an update is offered. on_state(state, status payload) is called for every change of
    state. Returns the states seen in order, ending with UPDATE_READY, or with NO_UPDATES when
    nothing is offered. Raises UpdateFailed when the service reports an error or refuses the check;
    the caller bounds the time (asyncio.wait_for)."""
    await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": "/updates/status"}))
    await ws.send(json.dumps({"verb": "SET", "path": "/updates/check_now", "msgId": "check"}))
    states = []
    replies = {"check": None, "download": None}
    download_asked = False
    while True:
        state, status = await _status_changes(ws, states, on_state, replies)
        if state is None:
            if status.get("msgId") == "check" and not _succeeded(status):
                raise UpdateFailed("the service refused the check: %s" % status.get("result"))
            # A download asked for after the service started one by itself is refused harmlessly.
            continue
        # What was there before the check (an earlier error, say) does not end this one.
        if CHECKING not in states and state != READY:
            continue
        if state == ERROR:
            raise UpdateFailed("the update failed: %s (%s)" % (status.get("errorMessage", ""),
                                                                status.get("errorCode", 0)))
        if state in (NO_UPDATES, READY):
            return states
        if state == AVAILABLE and not download_asked:
            download_asked = True
            await ws.send(json.dumps({"verb": "SET", "path": "/updates/download", "msgId": "download"}))


async def install_update(ws, on_state=None):
    """Asks the service to install the ready update and waits for the hand-off: the broadcast
    "/updates/restart_incoming" and the request's success. From then on the new build's installer
    program works on its own and the service takes no new connections. Returns the states seen.
    Raises UpdateFailed when the request is refused."""
    await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": "/updates/status"}))
    await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": "/updates/restart_incoming"}))
    await ws.send(json.dumps({"verb": "SET", "path": "/updates/install", "msgId": "install"}))
    states = []
    replies = {"install": None}
    handed_off = False
    while True:
        state, message = await _status_changes(ws, states, on_state, replies)
        if state is not None:
            continue
        if message.get("path") == "/updates/restart_incoming" and message.get("verb") == "BROADCAST":
            handed_off = True
        reply = replies["install"]
        if reply is not None and not _succeeded(reply):
            raise UpdateFailed("the service refused the install: %s" % reply.get("result"))
        if reply is not None and handed_off:
            return states
