"""Two services on one machine root: a second `--run-as-service` started while the first one
downloads says so on its standard error stream and exits non-zero, before it sweeps or writes
anything, so the first one's download goes on to a ready update. And the start-up sweep waits
while an install holds the installation record's lock.

Usage: second_service_test.py <nimbra_updater> [unittest args]
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from service_fixture import UpdaterCase
from throttled_channel import PLAN, ThrottledHost
import update_client

PROGRAM = None


def wait_until(condition, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s" % timeout)
        time.sleep(0.05)


class SecondServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # About 20 kB a second: the encrypted depot takes about 25 s to arrive.
        cls.host = ThrottledHost(tempfile.mkdtemp(prefix="nimbra_second_host."), pace=(1024, 0.05))
        cls.channel = cls.host.make_channel(PLAN)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        self.host.configure(self.case.root, self.channel)

    def tearDown(self):
        self.case.kill()
        self.case.remove()

    def second_service(self):
        return subprocess.run([self.case.program, "--run-as-service"], env=self.case.env, cwd=self.case.folder,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)

    def downloads(self):
        try:
            return set(os.listdir(self.case.downloads))
        except FileNotFoundError:
            return set()

    def test_a_second_service_on_the_same_root_leaves_the_first_ones_download_alone(self):
        self.case.start("--run-as-service")
        port = self.case.ws_port()
        road = {}
        follower = threading.Thread(target=lambda: road.update(
            states=update_client.with_connection(port, update_client.follow_update)))
        follower.start()
        try:
            wait_until(lambda: self.downloads())
            before = self.downloads()
            second = self.second_service()
            self.assertNotEqual(second.returncode, 0)
            self.assertIn("a service already runs on the machine root " + self.case.root, second.stderr)
            self.assertLessEqual(before, self.downloads(), "nothing of the first one swept")
        finally:
            follower.join(300)
        self.assertEqual(road.get("states", [None])[-1], update_client.READY, road)

    def test_the_sweep_waits_for_an_install_that_holds_the_record(self):
        storage = os.path.join(self.case.root, "C", "ProgramData", "NIMBRA")
        os.makedirs(self.case.downloads)
        os.makedirs(storage, exist_ok=True)
        # A download file of a killed run, in the downloader's name pattern and mode.
        leftover = os.path.join(self.case.downloads, "0123-4567-89ab-cdef")
        with open(os.open(leftover, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("x")
        with open(os.path.join(storage, "installation.json.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.case.start("--run-as-service")
            with self.assertRaises(AssertionError):
                self.case.wait_for_line(r"Server now listening on port", timeout=3)
            self.assertTrue(os.path.exists(leftover), "nothing swept while the record is held")
        self.case.ws_port()
        self.assertFalse(os.path.exists(leftover))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
