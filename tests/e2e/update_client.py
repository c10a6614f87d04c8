"""A hub's side of an update, over the service's WebSocket API with Debian's python3-websockets.

follow_update asks the running service for a check, asks for the download once an update is
offered, follows the status broadcasts to a ready update and, when asked to, through the install
request to the hand-off ("/updates/restart_incoming"), after which the installer program of the
new build takes over. Used by the end-to-end tests and by scripts/follow_update.py.
"""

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


async def follow_update(ws, install=False, on_state=None):
    """Drives one update from the check to a ready build (and, with install, to the hand-off).

    on_state(state, status payload) is called for every change of state. Returns the states seen
    in order, ending with UPDATE_READY (or UPDATE_INSTALLING with install), or with NO_UPDATES when
    nothing is offered. Raises UpdateFailed when the service reports an error or refuses a step;
    the caller bounds the time (asyncio.wait_for)."""
    for path in ("/updates/status", "/updates/restart_incoming"):
        await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": path}))
    await ws.send(json.dumps({"verb": "SET", "path": "/updates/check_now", "msgId": "check"}))
    states = []
    asked = set()
    handed_off = False
    while True:
        message = json.loads(await ws.recv())
        identifier = message.get("msgId")
        if identifier in ("check", "download", "install") and not _succeeded(message):
            # A download asked for after the service started one by itself is refused harmlessly.
            if identifier != "download":
                raise UpdateFailed("the service refused %s: %s" % (identifier, message.get("result")))
        if identifier == "install" and _succeeded(message) and handed_off:
            return states
        if message.get("verb") != "BROADCAST":
            continue
        if message.get("path") == "/updates/restart_incoming":
            handed_off = True
            continue
        if message.get("path") != "/updates/status":
            continue
        status = message.get("payload", {})
        state = status.get("state", "INVALID")
        if states and states[-1] == state:
            continue
        states.append(state)
        if on_state is not None:
            on_state(state, status)
        # What was there before the check (an earlier error, say) does not end this one.
        if CHECKING not in states and state != READY:
            continue
        if state == ERROR:
            raise UpdateFailed("the update failed: %s (%s)" % (status.get("errorMessage", ""),
                                                                status.get("errorCode", 0)))
        if state == NO_UPDATES:
            return states
        if state == AVAILABLE and "download" not in asked:
            asked.add("download")
            await ws.send(json.dumps({"verb": "SET", "path": "/updates/download", "msgId": "download"}))
        if state == READY:
            if not install:
                return states
            if "install" not in asked:
                asked.add("install")
                await ws.send(json.dumps({"verb": "SET", "path": "/updates/install", "msgId": "install"}))
