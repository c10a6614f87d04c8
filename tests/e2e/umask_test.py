"""nimbra_updater started under umask 000, as a careless service manager might start it: every
folder and file it makes gets its own mode all the same. The settings (which name the update host
and the depot keys), the downloads, the cache and the logs are its own alone; the storage root
and the unpacked depots are readable by all and written by the service only. Nothing it makes is
open for another user to write, but the folders and files whose purpose is to be shared by all
users (the registry's per-user hives, the named events).

Usage: umask_test.py <nimbra_updater> [unittest args]
"""

import os
import pwd
import signal
import stat
import sys
import tempfile
import time
import unittest

from service_fixture import UpdaterCase
from throttled_channel import ThrottledHost
import update_client

PROGRAM = None

# One build of two required depots, one encrypted, with a program among the files.
PLAN = {"channel": "public", "offer": 200, "builds": [
    {"build_id": 200, "version": "2.0.0", "depots": [
        {"name": "core", "required": True,
         "files": {"bin/app.txt": "2.0.0\n", "bin/run": {"text": "#!/bin/sh\n", "mode": 0o755}}},
        {"name": "secure", "required": True, "encrypted": True,
         "files": {"secret/config.json": "{\"demo\": true}\n"}}]}]}

# What the machine's users share on purpose: writable by all, but (sticky) nobody may remove or
# replace another's entry; and the named events' shared wake-up word.
SHARED = {"registry/HKEY_CURRENT_USER": 0o1777, "named_events/Local": 0o1777, "named_events/wake": 0o666}


def wait_until(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s" % timeout)
        time.sleep(0.05)


class UmaskTest(unittest.TestCase):
    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        with open(os.path.join(self.case.folder, "features.cfg"), "a") as f:
            f.write("logging_to_file_enabled = true\n")
        self.host = ThrottledHost(tempfile.mkdtemp(prefix="nimbra_umask_host."), pace=(1 << 20, 0))
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.made_by_test = set()

    def tearDown(self):
        self.case.kill()
        self.case.remove()
        self.host.close()

    def path(self, relative):
        return os.path.join(self.case.root, relative)

    def start_under_umask_000(self):
        with self.case.changed:
            self.case.lines = []  # the log of this start alone: an earlier one's port may be gone
        previous = os.umask(0)
        try:
            self.case.start("--run-as-service")
        finally:
            os.umask(previous)
        return self.case.ws_port()

    def stop(self):
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)
        self.case.kill()

    def assert_modes(self, table):
        for relative, mode in table:
            with self.subTest(path=relative):
                info = os.lstat(self.path(relative))
                self.assertEqual(stat.S_IMODE(info.st_mode), mode, "%s is %o" % (relative, info.st_mode))

    def assert_none_open_to_others(self):
        """Nothing the service made under the machine root may be written by another user, or
        read when it is the service's own, but what the users share on purpose."""
        for folder, names, files in os.walk(self.case.root):
            for name in names + files:
                full = os.path.join(folder, name)
                relative = os.path.relpath(full, self.case.root)
                if relative in self.made_by_test:
                    continue
                mode = stat.S_IMODE(os.lstat(full).st_mode)
                with self.subTest(path=relative):
                    if relative in SHARED:
                        self.assertEqual(mode, SHARED[relative], "%s is %o" % (relative, mode))
                    else:
                        self.assertEqual(mode & 0o022, 0, "%s is %o" % (relative, mode))

    def test_what_the_service_makes_gets_its_own_mode_under_umask_000(self):
        for made in os.walk(self.case.root):
            self.made_by_test.add(os.path.relpath(made[0], self.case.root))
            self.made_by_test.update(os.path.relpath(os.path.join(made[0], name), self.case.root)
                                     for name in made[2])
        local = "C/Users/%s/AppData/Local" % self.user
        # A fresh machine: the service makes its folders, and its settings at the first write.
        self.start_under_umask_000()
        settings = self.path(local + "/NIMBRA/settings.db")
        wait_until(lambda: os.path.exists(settings))
        self.stop()
        logs = "C/Windows/Temp/com.vexo.kelda.updater.logs"
        log_files = os.listdir(self.path(logs))
        self.assertEqual(len(log_files), 1, log_files)
        self.assert_modes([
            (local + "/NIMBRA", 0o700),
            (local + "/NIMBRA/settings.db", 0o600),
            (local, 0o755),
            ("C/ProgramData/NIMBRA", 0o755),
            ("C/ProgramData/NIMBRA/cache", 0o700),
            ("C/ProgramData/NIMBRA/periodic_check.json", 0o600),
            ("C/ProgramData/NIMBRA/installation.json.lock", 0o600),
            ("C/Windows/Temp", 0o700),
            ("C/Windows/Temp/com.vexo.updater.downloads", 0o700),
            (logs, 0o700),
            (logs + "/" + log_files[0], 0o600),
        ])
        self.assert_none_open_to_others()

        # The update road, started again under umask 000: the unpacked depots are readable by
        # all (the installer copies them with their modes), the cache and the state files are not.
        self.host.configure(self.case.root, self.host.make_channel(PLAN))
        port = self.start_under_umask_000()
        states = update_client.with_connection(port, update_client.follow_update)
        self.assertEqual(states[-1], update_client.READY, states)
        self.stop()
        cache = os.listdir(self.path("C/ProgramData/NIMBRA/cache"))
        self.assertTrue(cache)
        self.assert_modes([
            ("C/ProgramData/NIMBRA/depots", 0o755),
            ("C/ProgramData/NIMBRA/depots/200", 0o755),
            ("C/ProgramData/NIMBRA/depots/200/core", 0o755),
            ("C/ProgramData/NIMBRA/depots/200/core/bin", 0o755),
            ("C/ProgramData/NIMBRA/depots/200/core/bin/app.txt", 0o644),
            ("C/ProgramData/NIMBRA/depots/200/core/bin/run", 0o755),
            ("C/ProgramData/NIMBRA/depots/200/secure/secret", 0o755),
            ("C/ProgramData/NIMBRA/depots/200/secure/secret/config.json", 0o644),
            ("C/ProgramData/NIMBRA/next.json", 0o600),
            ("data_protection", 0o700),
            ("data_protection/machine.key", 0o600),
        ] + [("C/ProgramData/NIMBRA/cache/" + entry, 0o600) for entry in cache])
        self.made_by_test.add(local + "/NIMBRA/settings.db")  # written again by the channel's set-up
        self.assert_none_open_to_others()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
