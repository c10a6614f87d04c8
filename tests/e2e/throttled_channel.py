"""An update host on the loopback address whose depot downloads can be slowed down, for tests that
need an update road to last long enough to act during it, and whose files can be made hostile.

The channel is made by scripts/make_update_channel.py with the depots' URLs under "/slow/": the
host serves those in small pieces with a pause between them, everything else at once. A path
named in the host's `hostile` map gets that hostile answer instead ("endless", "stall" or
"trickle <n>", as the downloader tests' update host gives them).
"""

import functools
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
sys.path.insert(0, os.path.join(SCRIPTS, "..", "vexo", "downloader", "test", "data"))
import serve_update_channel  # noqa: E402  (the settings writer the run script uses too)
from update_host import answer_hostile  # noqa: E402

# Two required depots (one encrypted) large enough that a slowed download lasts a while.
PLAN = {"channel": "public", "offer": 200, "builds": [
    {"build_id": 100, "version": "1.0.0", "depots": [
        {"name": "core", "required": True, "files": {"bin/app.txt": "1.0.0\n"}}]},
    {"build_id": 200, "version": "2.0.0", "depots": [
        {"name": "core", "required": True,
         "files": {"bin/app.txt": "2.0.0\n",
                   "data/table.bin": {"size": 2 << 20, "seed": 7, "compressible": True}}},
        {"name": "extras", "files": {"readme.txt": "extras\n"}},
        {"name": "secure", "required": True, "encrypted": True,
         "files": {"secret/config.json": "{\"demo\": true}\n", "blob": {"size": 1 << 19, "seed": 3}}}]}]}
REQUIRED = ["core", "secure"]

SLOW_PREFIX = "/slow"


class ThrottledHandler(http.server.SimpleHTTPRequestHandler):
    # Set on the server: pace, (bytes per piece, seconds between pieces); hostile, answers by path.
    def do_GET(self):
        answer = self.server.hostile.get(self.path)
        if answer is None:
            return super().do_GET()
        answer_hostile(self, answer)

    def translate_path(self, path):
        if path.startswith(SLOW_PREFIX + "/"):
            path = path[len(SLOW_PREFIX):]
        return super().translate_path(path)

    def copyfile(self, source, destination):
        if not self.path.startswith(SLOW_PREFIX + "/"):
            return super().copyfile(source, destination)
        piece, pause = self.server.pace
        try:
            while True:
                data = source.read(piece)
                if not data:
                    return
                destination.write(data)
                destination.flush()
                time.sleep(pause)
        except ConnectionError:
            pass  # the client went away (or was killed) during the transfer

    def log_message(self, format, *args):
        pass


class ThrottledHost:
    """Serves folder on 127.0.0.1; pace = (bytes per piece, pause) for the slow paths."""

    def __init__(self, folder, pace=(16384, 0.01)):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        handler = functools.partial(ThrottledHandler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.server.pace = pace
        self.server.hostile = {}
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def make_channel(self, plan):
        """Writes the plan's channel into the folder, its depots under the slow path; the channel
        summary (channel.json of make_update_channel.py)."""
        plan_file = os.path.join(self.folder, "plan.json")
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_update_channel.py"), self.folder,
                        "--plan", plan_file, "--base-url", self.url, "--depot-base-url", self.url + SLOW_PREFIX],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.folder, "channel.json")) as f:
            return json.load(f)

    def configure(self, machine_root, channel):
        serve_update_channel.configure(machine_root, self.url, channel["public_key"])

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
