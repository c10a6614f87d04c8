#!/usr/bin/python3
"""Follows an update of the running service the way the hub does, and prints what it sees.

Usage: follow_update.py [--port PORT] [--timeout SECONDS] [--no-install]
       follow_update.py [--port PORT] [--timeout SECONDS] --installed BUILD

Connects to the service's API on ws://127.0.0.1:PORT (by default the first port of 9100-9109
that accepts), prints the installed build, asks for a check, for the download once an update is
offered, follows each state to a ready update, then asks for the install and waits for the
hand-off to the new build's installer program (the service takes no new connections after it).
Exits 0 when the update was handed off (or is ready, with --no-install, or none is offered), 1 on
an error of the service or the connection, 2 when SECONDS (default 300) pass first.

With --installed BUILD it only checks, after an install: exits 0 when the service runs BUILD and
offers nothing newer, 1 otherwise.

Needs Debian's python3-websockets.
"""

import argparse
import asyncio
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import update_client  # noqa: E402


def say(text):
    print(text, flush=True)


def show_state(state, status):
    progress = status.get("progress", {})
    if state == update_client.DOWNLOADING and progress.get("percent"):
        say("  %s (%.0f %%)" % (state, progress["percent"]))
    elif state == update_client.ERROR:
        say("  %s: %s" % (state, status.get("errorMessage", "")))
    else:
        say("  %s" % state)


def build_of(reply):
    payload = reply.get("payload", {})
    return str(payload.get("buildId", "")), payload.get("version", "")


def first_listening_port():
    for port in range(9100, 9110):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return port
        except OSError:
            continue
    return None


async def follow(port, install, installed):
    ws = await update_client.connect(port)
    try:
        current = build_of(await update_client.request(ws, {"verb": "GET", "path": "/updates/info", "msgId": "info"}))
        say("installed: build %s (%s)" % (current[0] or "none", current[1] or "-"))
        states = await update_client.follow_update(ws, on_state=show_state)
        if installed is not None:
            if current[0] == installed and states[-1] == update_client.NO_UPDATES:
                say("build %s is installed and up to date" % installed)
                return 0
            say("expected build %s installed with nothing newer offered" % installed)
            return 1
        if states[-1] == update_client.NO_UPDATES:
            say("no update offered")
            return 0
        offered = build_of(await update_client.request(ws, {"verb": "GET", "path": "/updates/next/info",
                                                            "msgId": "next"}))
        say("ready: build %s (%s)" % offered)
        if not install:
            return 0
        await update_client.install_update(ws, on_state=show_state)
        say("handed off: the installer of build %s (%s) took over" % offered)
        return 0
    finally:
        await ws.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--no-install", action="store_true")
    parser.add_argument("--installed", metavar="BUILD")
    arguments = parser.parse_args()
    port = arguments.port or first_listening_port()
    if port is None:
        say("no service listening on 127.0.0.1:9100-9109")
        return 1
    try:
        return asyncio.run(asyncio.wait_for(follow(port, not arguments.no_install, arguments.installed),
                                            arguments.timeout))
    except asyncio.TimeoutError:
        say("timed out after %g s" % arguments.timeout)
        return 2
    except (update_client.UpdateFailed, OSError, update_client.websockets.exceptions.WebSocketException) as error:
        say("failed: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
