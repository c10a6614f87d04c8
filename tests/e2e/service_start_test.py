"""The service's start, from outside: a one-service lock that cannot be taken ends the start with
its file and the reason on the standard error stream and a non-zero exit, before anything is
swept or served.

Usage: service_start_test.py <nimbra_updater> [unittest args]
"""

import os
import subprocess
import sys
import unittest

from service_fixture import UpdaterCase

PROGRAM = None
# The file under the machine root that stands for the service's single-instance mutex.
LOCK = os.path.join("named_mutexes", "6e696d62-7261-4d1a-9c52-736572766963")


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


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
