"""The running service against a hostile update host, as a hub sees it: files without end (a depot
in every form, the details) and depots that stall or trickle in under the floor rate. Each update
fails within seconds (the time bounds made small through the service's settings) with the download
status in "/updates/status", and the service keeps neither the bytes in memory nor a file in its
temporary folder.

Usage: hostile_host_test.py <nimbra_updater> [unittest args]
"""

import json
import os
import sys
import tempfile
import time
import unittest

from service_fixture import UpdaterCase
from throttled_channel import ThrottledHost
import serve_update_channel
import update_client

PROGRAM = None

PLAN = {"channel": "public", "offer": 200, "builds": [
    {"build_id": 200, "version": "2.0.0", "depots": [
        {"name": "app", "required": True,
         "files": {"bin/app.txt": "2.0.0\n", "data/table.bin": {"size": 40000, "seed": 3}}}]}]}

WRITE_FAILED, TOO_LARGE, TOO_SLOW = 5, 10, 11
DEPOT = "/slow/depots/200/app"
DETAILS = "/pipeline/v1/update/kelda7/win/public/details.json"


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class HostileHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = ThrottledHost(tempfile.mkdtemp(prefix="nimbra_hostile_host."))
        cls.channel = cls.host.make_channel(PLAN)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        self.host.configure(self.case.root, self.channel)
        # Every download may take 1 s plus its size at 100 kB/s: the depot's xz form, at most about
        # 106 kB, 2 s; a description, at most 4 MiB, 43 s.
        self.settings(downloadFloorRate=100000, downloadTimeAllowance=1)

    def settings(self, **values):
        path = serve_update_channel.settings_file(self.case.root)
        with open(path) as f:
            settings = json.load(f)
        settings.update(values)
        with open(path, "w") as f:
            json.dump(settings, f)

    def nearly_full_disk(self):
        # The machine root's volume described with 64 KiB free: less than the depot in any form.
        with open(os.path.join(self.case.root, "disk_space.json"), "w") as f:
            json.dump({"free": 64 << 10}, f)

    def tearDown(self):
        self.host.server.hostile = {}
        self.case.kill()
        self.case.remove()

    def test_each_hostile_answer_fails_the_update_with_its_status(self):
        # (case, hostile answers by path, status code, start of the status's text, set-up)
        endless_depot = {DEPOT + ".xz": "endless", DEPOT: "endless"}
        cases = [("a depot without end in every form", endless_depot, TOO_LARGE,
                  "Received more data than the file can have", None),
                 ("details without end", {DETAILS: "endless"}, TOO_LARGE, "Failed to download update details!", None),
                 ("a depot at 25 bytes a second", {DEPOT + ".xz": "trickle 25"}, TOO_SLOW,
                  "The download was slower than the slowest rate allowed", None),
                 ("a depot host that stalls", {DEPOT + ".xz": "stall"}, TOO_SLOW,
                  "The download was slower than the slowest rate allowed", None),
                 # Refused before it is asked for: the endless depot is never fetched.
                 ("a depot larger than the free space", endless_depot, WRITE_FAILED, "Failed to write data to disk",
                  self.nearly_full_disk)]
        for name, answers, code, message, prepare in cases:
            with self.subTest(case=name):
                if name != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                if prepare is not None:
                    prepare()
                self.host.server.hostile = answers
                self.case.start("--run-as-service")
                port = self.case.ws_port()
                resident = memory_kib(self.case.process.pid, "VmRSS")
                started = time.monotonic()
                with self.assertRaises(update_client.UpdateFailed):
                    update_client.with_connection(port, update_client.follow_update)
                took = time.monotonic() - started
                status = update_client.with_connection(port, lambda ws: update_client.request(
                    ws, {"verb": "GET", "path": "/updates/status", "msgId": "status"}))["payload"]
                self.assertEqual(status.get("state"), update_client.ERROR, status)
                self.assertEqual(status.get("errorCode"), code, status)
                self.assertTrue(status.get("errorMessage", "").startswith(message), status)
                # Far below the minutes (or for ever) an unbounded road takes, and loose on a busy machine.
                self.assertLess(took, 60)
                # At most the 4 MiB of a description held, not the 256 MiB sent.
                self.assertLess(memory_kib(self.case.process.pid, "VmHWM") - resident, 64 << 10)
                def kept():
                    return os.listdir(self.case.temp) + os.listdir(self.case.downloads)
                deadline = time.monotonic() + 30
                while kept() and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(kept(), [], "the refused bytes stay nowhere")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
