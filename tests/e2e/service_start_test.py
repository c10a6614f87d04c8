"""The service's start, from outside: a one-service lock that cannot be taken ends the start with
its file and the reason on the standard error stream and a non-zero exit, before anything is
swept or served; and a stop (SIGTERM) at any early moment of the start, or while the start
waits for the installation record's lock, ends the service in order, so that its lock is free
and the next start serves.

Usage: service_start_test.py <nimbra_updater> [unittest args]
"""

import fcntl
import os
import signal
import subprocess
import sys
import time
import unittest

from service_fixture import UpdaterCase

PROGRAM = None
# The file under the machine root that stands for the service's single-instance mutex.
LOCK = os.path.join("named_mutexes", "6e696d62-7261-4d1a-9c52-736572766963")
WAITING = r"Waiting for the installation file '.*installation\.json', which an install or an uninstall holds"


def leave_a_download(case):
    """A download file of a killed run, in the downloader's name pattern and mode."""
    os.makedirs(case.downloads)
    leftover = os.path.join(case.downloads, "0123-4567-89ab-cdef")
    with open(os.open(leftover, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("x")
    return leftover


class ServiceLockTest(unittest.TestCase):
    def test_a_lock_that_cannot_be_taken_ends_the_start_with_its_file_and_reason(self):
        def folder(path, outside):
            os.makedirs(path)

        def link(path, outside):
            os.makedirs(os.path.dirname(path))
            with open(outside, "w") as f:
                f.write("kept")
            os.symlink(outside, path)

        def dangling_link(path, outside):
            os.makedirs(os.path.dirname(path))
            os.symlink(outside, path)

        def folder_a_file(path, outside):
            with open(os.path.dirname(path), "w") as f:
                f.write("x")

        def folder_a_link(path, outside):
            os.makedirs(outside)
            os.symlink(outside, os.path.dirname(path))

        cases = [("the lock file a folder", folder, "Access is denied."),
                 ("the lock file a link to a file", link, "The name of the file cannot be resolved by the system."),
                 ("the lock file a link to nothing", dangling_link,
                  "The name of the file cannot be resolved by the system."),
                 ("its folder a plain file", folder_a_file, "The system cannot find the path specified."),
                 ("its folder a link", folder_a_link, "The system cannot find the path specified.")]
        if os.geteuid() != 0:
            # Root opens any file.
            def unreadable(path, outside):
                os.makedirs(os.path.dirname(path))
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o000))
            cases.append(("a lock file the user may not open", unreadable, "Access is denied."))
        for what, make, reason in cases:
            with self.subTest(what):
                case = UpdaterCase(PROGRAM)
                try:
                    path = os.path.join(case.root, LOCK)
                    outside = os.path.join(case.folder, "outside")
                    make(path, outside)
                    leftover = leave_a_download(case)
                    try:
                        ended = subprocess.run([case.program, "--run-as-service"], env=case.env, cwd=case.folder,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                               timeout=60)
                    except subprocess.TimeoutExpired:
                        self.fail("the service ran without its lock")
                    self.assertEqual(ended.returncode, 1, ended.stderr)
                    self.assertIn("nimbra_updater: the service's lock %s cannot be taken: %s (error " % (path, reason),
                                  ended.stderr)
                    self.assertTrue(os.path.exists(leftover), "nothing swept")
                    self.assertFalse(os.path.exists(os.path.join(case.root, "services")), "nothing served")
                    self.assertFalse(os.path.exists(os.path.join(outside, os.path.basename(LOCK))))
                    if os.path.isfile(outside):
                        with open(outside) as f:
                            self.assertEqual(f.read(), "kept")
                finally:
                    case.remove()


class StopDuringStartTest(unittest.TestCase):
    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        self.addCleanup(self.case.remove)
        self.addCleanup(self.case.kill)

    def start_again(self):
        """Starts the service anew on the same root, with a log of its own."""
        self.case.kill()
        self.case.lines = []
        self.case.start("--run-as-service")

    def assert_the_next_start_serves(self):
        self.start_again()
        self.case.ws_port()
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(60), 0)

    def assert_stopped_in_order(self):
        try:
            code = self.case.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("the stop was lost: the service still runs")
        if code == -signal.SIGTERM:
            # Only a process that had not begun yet may end by the signal itself: it had taken
            # nothing, its lock included.
            self.assertFalse(os.path.exists(os.path.join(self.case.root, LOCK)), "ended by the signal after its start")
        else:
            self.assertEqual(code, 0)

    def test_a_stop_at_any_early_moment_ends_the_service_in_order(self):
        for delay in (0, 0.02, 0.05, 0.1, 0.2, 0.4):
            with self.subTest(after_seconds=delay):
                # Each run shows by its own lock file whether it began.
                if os.path.exists(os.path.join(self.case.root, LOCK)):
                    os.remove(os.path.join(self.case.root, LOCK))
                self.start_again()
                time.sleep(delay)
                self.case.signal(signal.SIGTERM)
                self.assert_stopped_in_order()
        self.assert_the_next_start_serves()

    def test_a_stop_once_the_start_logs_ends_the_service_in_order(self):
        # The first lines come once logging is set up, after the console's own hook is.
        for line in (r"updater_storage_directory: ", r"argv \[1\]: --run-as-service"):
            with self.subTest(line):
                self.start_again()
                self.case.wait_for_line(line)
                self.case.signal(signal.SIGTERM)
                self.assert_stopped_in_order()
                self.assertIn("shut down completed... exiting.", self.case.messages())
        self.assert_the_next_start_serves()

    def test_a_stop_while_the_start_waits_for_the_record_ends_the_service_once_it_is_free(self):
        storage = os.path.join(self.case.root, "C", "ProgramData", "NIMBRA")
        os.makedirs(storage, exist_ok=True)
        with open(os.path.join(storage, "installation.json.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.case.start("--run-as-service")
            self.case.wait_for_line(WAITING)
            self.case.signal(signal.SIGTERM)
            time.sleep(0.5)
            self.assertIsNone(self.case.process.poll(), "it waits for the install that holds the record")
        self.assert_stopped_in_order()
        self.assertIn("shut down completed... exiting.", self.case.messages())
        self.assert_the_next_start_serves()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
