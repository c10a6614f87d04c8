"""nimbra_updater as a process: the service driven by Debian's python3-websockets client and
stopped by signals, the command line's switches, and the --shadow copy.

Usage: service_test.py <nimbra_updater> [unittest args]
"""

import asyncio
import fcntl
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

from service_fixture import LOGGED_CHANNELS, UpdaterCase
from update_client import connect, request, run

PROGRAM = None

START_PENDING, RUNNING, STOP_PENDING, STOPPED = 2, 4, 3, 1

STARTUP_LOG = ["starting up...", "starting up router..."]
SHUTDOWN_LOG = ["shutting down...", "stopping API server acceptance of new connections...",
                "shutting down router...", "stopping all background threads...",
                "delete all singletons...", "shut down completed... exiting."]


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


class Case(unittest.TestCase):
    def setUp(self):
        self.case = UpdaterCase(PROGRAM)

    def tearDown(self):
        self.case.kill()
        self.case.remove()

    def fresh_case(self):
        self.tearDown()
        self.setUp()


class ServiceTest(Case):
    def test_serves_clients_and_stops_cleanly_on_each_control_signal(self):
        cases = [(signal.SIGTERM, "SERVICE_CONTROL_STOP", [(START_PENDING, 1), (RUNNING, 0), (STOP_PENDING, 2),
                                                           (STOPPED, 0)]),
                 (signal.SIGINT, "SERVICE_CONTROL_STOP", [(START_PENDING, 1), (RUNNING, 0), (STOP_PENDING, 2),
                                                          (STOPPED, 0)]),
                 (signal.SIGPWR, "SERVICE_CONTROL_SHUTDOWN", [(START_PENDING, 1), (RUNNING, 0), (STOPPED, 0)])]
        for number, control, states in cases:
            with self.subTest(signal=number.name):
                self.fresh_case()
                self.case.start("--run-as-service")
                port = self.case.ws_port()
                self.assertTrue(9100 <= port <= 9109, port)

                async def talk():
                    ws = await connect(port)
                    reply = await request(ws, {"verb": "GET", "path": "/routes", "msgId": "r"})
                    await ws.close()
                    return reply
                reply = run(talk())
                self.assertEqual(reply["result"]["code"], "SUCCESS", reply)
                endpoints = {route.get("endpoint") for route in reply["payload"]["route"]}
                self.assertLessEqual({"api", "crash_reporting_updater", "driver_registry"}, endpoints)

                self.case.signal(number)
                self.assertEqual(self.case.wait(), 0)
                reports = self.case.status_reports()
                self.assertEqual([(r["current_state"], r["check_point"]) for r in reports], states)
                for r in reports:
                    self.assertEqual((r["controls_accepted"], r["win32_exit_code"], r["wait_hint"]),
                                     (0x85, 0, 0))
                    self.assertEqual(r["pid"], self.case.process.pid)
                messages = self.case.messages()
                self.assertIn(control, messages)
                core = [m for m in messages if m in STARTUP_LOG + SHUTDOWN_LOG]
                self.assertEqual(core, STARTUP_LOG + SHUTDOWN_LOG)
                self.assertTrue(refused(port))

    def test_every_client_gets_every_reply(self):
        self.case.start("--run-as-service")
        port = self.case.ws_port()
        clients, requests = 20, 50

        async def client(ws, index):
            for n in range(requests):
                await ws.send(json.dumps({"verb": "GET", "path": "/routes", "msgId": "%d-%d" % (index, n)}))
            answered = set()
            while len(answered) < requests:
                reply = json.loads(await ws.recv())
                if reply.get("path") == "/routes":
                    self.assertEqual(reply["result"]["code"], "SUCCESS")
                    answered.add(reply["msgId"])
            await ws.close()
            return answered

        async def load():
            # All connected first: the load is the requests, not the handshakes.
            connections = [await connect(port) for _ in range(clients)]
            return await asyncio.gather(*(client(ws, i) for i, ws in enumerate(connections)))
        for index, answered in enumerate(run(load())):
            self.assertEqual(answered, {"%d-%d" % (index, n) for n in range(requests)})
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)
        self.assertEqual(self.case.status_reports()[-1]["current_state"], STOPPED)


    def test_only_the_consent_keeper_changes_crash_reporting_consent(self):
        # The service keeps no backend of its own and no peer holds the backend's status route:
        # no client may change consent, whatever origin it writes or name it announces.
        self.case.start("--run-as-service")
        port = self.case.ws_port()
        consent = {"verb": "SET", "path": "/crash_reporting/updater/status",
                   "payload": {"enabled": True, "userPrompted": True, "versionNumber": "2020.03"}}

        async def attempt(origin, announced):
            ws = await connect(port)
            if announced is not None:
                await ws.send(json.dumps({"verb": "BROADCAST", "path": "/remote_router_hello", "origin": announced,
                                          "payload": {"uid": announced, "serviceId": "svc"}}))
            message = dict(consent, msgId="c")
            if origin is not None:
                message["origin"] = origin
            reply = await request(ws, message)
            await ws.close()
            return reply["result"]["code"]
        cases = [(None, None), ("updater", None), ("hub", None), ("updater", "updater"), ("hub", "hub")]
        for origin, announced in cases:
            with self.subTest(origin=origin, announced=announced):
                self.assertEqual(run(attempt(origin, announced)), "UNAUTHORIZED")
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)


class CommandLineTest(Case):
    HELP_FIRST = "To debug the updater in the development environment:"
    HELP_LAST = "5. Start NIMBRAUpdaterService."

    def record_installed_file(self):
        """A product file that the installation record lists, as an earlier install leaves it."""
        product = os.path.join(self.case.root, "C", "Program Files", "NIMBRA")
        installed = os.path.join(product, "bin", "installed.txt")
        os.makedirs(os.path.dirname(installed))
        with open(installed, "w") as f:
            f.write("installed")
        record = os.path.join(self.case.root, "C", "ProgramData", "NIMBRA", "installation.json")
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, "w") as f:
            json.dump({"files": [{"path": installed}]}, f)
        return installed

    def test_switches(self):
        help_first = self.HELP_FIRST
        # (arguments, the installer's action: None, "install" or "uninstall")
        cases = [([], None), (["--full"], None), (["--Install"], None), (["-install"], None),
                 (["--install=yes"], None), (["--install"], "install"),
                 (["--full", "--uninstall"], "uninstall"), (["--install", "--uninstall"], "uninstall"),
                 (["--uninstall"], "uninstall")]
        for arguments, action in cases:
            with self.subTest(arguments=arguments):
                self.fresh_case()
                installed = self.record_installed_file()
                got, _ = self.case.run(*arguments)
                messages = self.case.messages()
                self.assertEqual(got, 0, messages)
                self.assertIn("argv [0]: %s" % self.case.program, messages)
                for i, argument in enumerate(arguments):
                    self.assertIn("argv [%d]: %s" % (i + 1, argument), messages)
                # Only an uninstall takes the recorded file away.
                self.assertEqual(os.path.exists(installed), action != "uninstall", messages)
                if action is None:
                    # Six lines in a row (the other channels' lines of the way out may follow).
                    help_lines = messages[messages.index(help_first):]
                    self.assertEqual(help_lines[5:6], [self.HELP_LAST], help_lines)
                else:
                    self.assertNotIn(help_first, messages)
                self.assertFalse(os.path.exists(os.path.join(self.case.root, "services", "status_reports")))


class ShadowTest(Case):
    def test_copy_runs_from_a_private_folder_with_the_remaining_arguments(self):
        # The crash handler beside the program goes along with the copy.
        with open(os.path.join(os.path.dirname(self.case.program), "vexo_crashpad_handler.exe"), "w") as f:
            f.write("crash handler")
        self.case.start("--shadow", "--run-as-service", "--shadow")
        # The copy writes to the same stream: only the first process's end is waited for.
        self.assertEqual(self.case.wait(whole_log=False), 0)
        port = self.case.ws_port()
        pid = None
        deadline = time.monotonic() + 30
        while pid is None and time.monotonic() < deadline:
            try:
                reports = self.case.status_reports()
                pid = reports[-1]["pid"] if reports and reports[-1]["current_state"] == RUNNING else None
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        self.assertIsNotNone(pid)
        try:
            copy = os.readlink("/proc/%d/exe" % pid)
            folder = os.path.dirname(copy)
            self.assertEqual(os.path.dirname(folder), self.case.temp)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            with open(copy, "rb") as a, open(self.case.program, "rb") as b:
                self.assertEqual(a.read(), b.read())
            with open(os.path.join(folder, "vexo_crashpad_handler.exe")) as f:
                self.assertEqual(f.read(), "crash handler")
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            self.assertEqual(argv, [copy.encode(), self.case.program.encode(), b"--run-as-service"])
            self.assertFalse(refused(port))
        finally:
            os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.case.status_reports()[-1]["current_state"] != STOPPED:
            time.sleep(0.1)
        self.assertEqual(self.case.status_reports()[-1]["current_state"], STOPPED)

    def test_copy_that_cannot_be_made_starts_nothing(self):
        # A temporary folder below a file: no private folder can be made there.
        blocker = os.path.join(self.case.folder, "blocker")
        open(blocker, "w").close()
        self.case.env["TMPDIR"] = os.path.join(blocker, "tmp")
        code, _ = self.case.run("--shadow", "--run-as-service")
        self.assertEqual(code, 1)
        self.assertTrue(any(m.startswith("Failed to copy ourself to temp. Error: ") for m in self.case.messages()),
                        self.case.messages())
        self.assertFalse(os.path.exists(os.path.join(self.case.root, "services", "status_reports")))


class KilledInstallTest(Case):
    """An --install killed half way, finished when the program next starts as the service."""

    def setUp(self):
        super().setUp()
        # The installer's own messages tell where the install is.
        logging_json = os.path.join(self.case.root, "C", "ProgramData", "Vexo", "logging.json")
        with open(logging_json, "w") as f:
            json.dump({"console": LOGGED_CHANNELS + ["installer"]}, f)
        self.storage = os.path.join(self.case.root, "C", "ProgramData", "NIMBRA")
        self.product = os.path.join(self.case.root, "C", "Program Files", "NIMBRA")
        depot = os.path.join(self.case.folder, "depots", "main")
        files = ["manifest.json", "lib/x.dll"] + ["bin/file%02d.txt" % i for i in range(20)]
        for name in files[1:]:
            os.makedirs(os.path.dirname(os.path.join(depot, name)), exist_ok=True)
            with open(os.path.join(depot, name), "w") as f:
                f.write("content of " + name)
        with open(os.path.join(depot, "manifest.json"), "w") as f:
            json.dump({"installer": {"files": [
                {"source": "bin", "destination": "{frontend_root}"},
                {"source": "lib/x.dll", "destination": "{frontend_root}\\lib\\x.dll", "registerLibrary": True}]}}, f)
        os.makedirs(self.storage, exist_ok=True)
        with open(os.path.join(self.storage, "next.json"), "w") as f:
            json.dump({"version": "2.0", "buildId": "build-2.0", "depots": [
                {"name": "main", "state": "PRESENT", "localFolder": depot, "files": files}]}, f)

    def read_json(self, *parts):
        with open(os.path.join(*parts)) as f:
            return json.load(f)

    def test_an_install_killed_half_way_is_finished_at_the_next_start(self):
        marker = os.path.join(self.storage, "installation.json.installing")
        library = os.path.join(self.product, "lib", "x.dll")
        # The library registration waits while this test holds its lock: the install stops there,
        # every product file copied, nothing after them done, the record not saved.
        lock_path = os.path.join(self.case.root, "winsys", "regsvr32.lock")
        os.makedirs(os.path.dirname(lock_path), exist_ok=True)
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.case.start("--install")
            self.case.wait_for_line(r"Launching command: '\"regsvr32\.exe\" /s \"%s\"'" % re.escape(library))
            self.case.kill()
        self.case.reader.join(30)
        self.case.lines = []
        self.assertTrue(os.path.exists(marker))
        self.assertTrue(os.path.exists(os.path.join(self.product, "bin", "file19.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.storage, "installation.json")))
        # The killed install had made its build the current one.
        self.assertEqual(self.read_json(self.storage, "current.json")["buildId"], "build-2.0")

        self.case.start("--run-as-service")
        port = self.case.ws_port()
        messages = self.case.messages()
        resumed = messages.index("An earlier install did not finish: installing again")
        listening = next(i for i, m in enumerate(messages) if m.startswith("Server now listening on port"))
        self.assertLess(resumed, listening, messages)
        self.assertFalse(os.path.exists(marker))
        record = self.read_json(self.storage, "installation.json")
        self.assertEqual(sorted(entry["path"] for entry in record["files"]),
                         sorted([library] + [os.path.join(self.product, "bin", "file%02d.txt" % i) for i in range(20)]))
        self.assertEqual(self.read_json(self.case.root, "winsys", "registered_libraries.json")["libraries"], [library])
        self.assertFalse(refused(port))
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)


class UpdateRoadTest(Case):
    SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                         "serve_update_channel.py")

    def setUp(self):
        super().setUp()
        self.host = subprocess.Popen(
            [sys.executable, self.SERVE, self.case.root, os.path.join(self.case.folder, "host")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.host.stdout.readline()
        self.assertTrue(line.startswith("serving "), line)

    def tearDown(self):
        self.host.terminate()
        self.host.wait()
        self.host.stdout.close()
        super().tearDown()

    def test_check_download_and_ready_followed_by_the_hub(self):
        self.case.start("--run-as-service")
        port = self.case.ws_port()

        async def follow():
            ws = await connect(port)
            await ws.send(json.dumps({"verb": "SUBSCRIBE", "path": "/updates/status"}))
            await ws.send(json.dumps({"verb": "SET", "path": "/updates/check_now", "msgId": "check"}))
            states = []
            while states[-1:] not in (["UPDATE_READY"], ["UPDATER_ERROR"]):
                message = json.loads(await ws.recv())
                if message.get("msgId") == "check":
                    self.assertEqual(message["result"]["code"], "SUCCESS", message)
                if message.get("verb") != "BROADCAST" or message.get("path") != "/updates/status":
                    continue
                state = message["payload"].get("state", "INVALID")
                if not states or states[-1] != state:
                    states.append(state)
                if state == "UPDATE_AVAILABLE":
                    # Downloads that wait for the hub start on its word.
                    await ws.send(json.dumps({"verb": "SET", "path": "/updates/download", "msgId": "download"}))
            status = await request(ws, {"verb": "GET", "path": "/updates/status", "msgId": "status"})
            next_info = await request(ws, {"verb": "GET", "path": "/updates/next/info", "msgId": "next"})
            await ws.close()
            return states, status, next_info

        states, status, next_info = run(follow())
        self.assertEqual(states[-1], "UPDATE_READY", states)
        self.assertEqual(states[0], "CHECKING_FOR_UPDATES", states)
        self.assertIn("UPDATE_DOWNLOADING", states)
        self.assertEqual(status["payload"]["state"], "UPDATE_READY", status)
        self.assertEqual(str(next_info["payload"]["buildId"]), "200", next_info)
        # The offered build's required depots, the encrypted one too, arrived verified and unpacked;
        # the optional one waits until asked for.
        depots = os.path.join(self.case.root, "C", "ProgramData", "NIMBRA", "depots", "200")
        self.assertEqual(sorted(os.listdir(depots)), ["core", "secure"])
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
