#!/usr/bin/python3
"""Serves a demo update channel on the loopback address and points a machine root's service at it.

Usage: serve_update_channel.py MACHINE_ROOT FOLDER [--port PORT] [--updater PROGRAM]

Writes the demo channel of make_update_channel.py (builds 100 and 200, signed with a key made
for it) into FOLDER, serves FOLDER on 127.0.0.1 (PORT, or a free port when 0; a channel that FOLDER
already holds for that address is served again as it is), and writes the
service's settings under MACHINE_ROOT: the update host ("pipelineHost") and the channel's public
key ("depotPublicKey1", "depotPublicKey2"). Other settings already stored there are kept. Prints
"serving <url>" once ready and serves until SIGTERM or SIGINT. With --updater, the builds can be
installed by the service, PROGRAM standing in for each build's own updater (make_update_channel.py).
"""

import argparse
import functools
import http.server
import json
import os
import pwd
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def settings_file(machine_root):
    """The service's settings file in the machine root: the local application data of the user
    the service runs as (the one running this script)."""
    user = pwd.getpwuid(os.geteuid()).pw_name
    return os.path.join(machine_root, "C", "Users", user, "AppData", "Local", "NIMBRA", "settings.db")


def configure(machine_root, host_url, public_key):
    path = settings_file(machine_root)
    settings = {}
    if os.path.exists(path):
        with open(path) as f:
            settings = json.load(f)
    settings.setdefault("settings_transferred", True)
    settings.update({"pipelineHost": host_url, "depotPublicKey1": public_key, "depotPublicKey2": public_key})
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Whole or not at all, readable by its owner only, like the service's own writes.
    temporary = path + ".new"
    with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(settings, f, indent=1)
    os.replace(temporary, path)


def made_channel(folder):
    """The channel written into folder before, or None."""
    try:
        with open(os.path.join(folder, "channel.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        sys.stderr.write("update host: %s\n" % (format % args))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("machine_root")
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--updater", default="")
    arguments = parser.parse_args()
    updater = os.path.abspath(arguments.updater) if arguments.updater else ""

    handler = functools.partial(QuietHandler, directory=arguments.folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", arguments.port), handler)
    url = "http://127.0.0.1:%d" % server.server_address[1]
    channel = made_channel(arguments.folder)
    if channel is None or channel.get("pipeline_host") != url or channel.get("updater", "") != updater:
        subprocess.run([sys.executable, os.path.join(HERE, "make_update_channel.py"), arguments.folder,
                        "--base-url", url] + (["--updater", updater] if updater else []),
                       check=True, stdout=subprocess.DEVNULL)
        channel = made_channel(arguments.folder)
    configure(arguments.machine_root, url, channel["public_key"])

    def stop(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    print("serving %s" % url, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
