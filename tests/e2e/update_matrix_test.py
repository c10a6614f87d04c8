"""A whole update of the running service, as a hub and a user see it: build 100 installed the way
a user gets it, then build 200 checked, downloaded in each form the update host offers (plain, xz,
delta from build 100, an encrypted depot), verified, unpacked, made ready and installed by the new
build's installer program; at the end `--uninstall --full` takes everything away.

Usage: update_matrix_test.py <nimbra_updater> [unittest args]
"""

import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from service_fixture import LOGGED_CHANNELS, UpdaterCase
import update_client

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import make_update_channel  # noqa: E402
import serve_update_channel  # noqa: E402

PROGRAM = None
KEY = None  # one signing key for every case: making an RSA-4096 key takes seconds

PRODUCT = "kelda7"
CHANNEL = "public"


def build(build_id, version, forms, encrypted):
    files = {
        "app/readme.txt": "Nimbra %s\n" % version,
        "app/data/table.bin": {"size": 300000, "seed": 5, "compressible": True,
                               "edits": [[1000, "build %s" % version]]},
    }
    if build_id == 100:
        files["app/only_in_100.txt"] = "gone with 200\n"
    else:
        files["app/new_in_200.txt"] = "new\n"
    # Not "core": the service keeps no cached copy of that depot, so it never gets a delta.
    return {"build_id": build_id, "version": version, "branch": "main", "depots": [
        {"name": "hub", "required": True, "encrypted": encrypted, "forms": forms, "files": files}]}


def installer_processes(program):
    """The copies of the program started with --install that are still running."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) != program:
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if b"--install" in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_for_installers(program, timeout=120):
    deadline = time.monotonic() + timeout
    while installer_processes(program) and time.monotonic() < deadline:
        time.sleep(0.1)


def read_capsule(data):
    """The capsule's files by name: the magic, the JSON header, then each entry's size and bytes."""
    magic, length = struct.unpack_from("<II", data)
    assert magic == make_update_channel.CAPSULE_MAGIC
    header = json.loads(data[8:8 + length])
    at, files = 8 + length, {}
    for entry in header["files"]:
        size, = struct.unpack_from("<I", data, at)
        files[entry["name"]] = data[at + 4:at + 4 + size]
        at += 4 + size
    assert at == len(data)
    return files


def files_below(folder):
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(parent, name), "rb") as f:
                found[os.path.relpath(os.path.join(parent, name), folder)] = f.read()
    return found


class RecordingHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the channel's folder and records each request's path and answer."""

    def log_message(self, format, *args):
        pass

    def log_request(self, code="-", size="-"):
        self.server.requests.append((self.path, int(code) if str(code).isdigit() else code))


class UpdateHost:
    def __init__(self, folder):
        self.folder = folder
        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(RecordingHandler, directory=folder))
        self.server.requests = []
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def offer(self, build_id):
        """Offers another build of the channel, as the host's operators do: its summary and details
        copied into the channel's place."""
        target = os.path.join(self.folder, "pipeline", "v1", "update", PRODUCT, "win", CHANNEL)
        for name in ("update.json", "details.json"):
            shutil.copyfile(os.path.join(self.folder, "builds", str(build_id), name), os.path.join(target, name))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class UpdateRoadCase(unittest.TestCase):
    """A machine root with the service, an update host of its own and the hub's and user's steps."""

    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        self.host = None
        # The installer's and the pipeline's own words explain a road that stopped short.
        logging_json = os.path.join(self.case.root, "C", "ProgramData", "Vexo", "logging.json")
        with open(logging_json, "w") as f:
            json.dump({"console": LOGGED_CHANNELS + ["installer", "pipeline", "provider_updates"]}, f)

    def tearDown(self):
        self.case.kill()
        wait_for_installers(self.case.program)
        if self.host is not None:
            self.host.stop()
        self.case.remove()

    # -- the machine

    def storage(self, *parts):
        return os.path.join(self.case.root, "C", "ProgramData", "NIMBRA", *parts)

    def product(self, *parts):
        return os.path.join(self.case.root, "C", "Program Files", "NIMBRA", *parts)

    def set_features(self, delta):
        with open(os.path.join(self.case.folder, "features.cfg"), "w") as f:
            f.write("logging_enabled = true\n")
            f.write("xdelta_enabled = %s\n" % ("true" if delta else "false"))

    def make_channel(self, plan):
        folder = os.path.join(self.case.folder, "host")
        os.makedirs(folder)
        self.host = UpdateHost(folder)
        plan_file = os.path.join(self.case.folder, "plan.json")
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_update_channel.py"), folder, "--plan", plan_file,
                        "--base-url", self.host.url, "--key", KEY], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, "channel.json")) as f:
            channel = json.load(f)
        serve_update_channel.configure(self.case.root, self.host.url, channel["public_key"])
        return channel

    # -- the service

    def start(self, *arguments):
        """Starts the program again in the same machine root, with a fresh log."""
        if self.case.process is not None:
            self.case.process.stderr.close()  # the last run's, read to its end
        self.case.lines.clear()
        self.case.start(*arguments)

    def start_service(self):
        self.start("--run-as-service")
        return self.case.ws_port()

    def stop_service(self):
        self.case.signal(signal.SIGTERM)
        self.assertEqual(self.case.wait(), 0)

    def recorded_version(self):
        try:
            with open(self.storage("installation.json")) as f:
                return json.load(f).get("product", {}).get("version")
        except (OSError, ValueError):
            return None

    def update_and_install(self, port, version):
        """A hub follows the update to the hand-off; then the installer program that took over
        runs to its end. Returns the states the hub saw."""
        async def hub():
            ws = await update_client.connect(port)
            try:
                states = await update_client.follow_update(ws)
                if states[-1] != update_client.READY:
                    return states
                return states + await update_client.install_update(ws)
            finally:
                await ws.close()
        states = update_client.run(hub())
        # The installer runs detached, its output gone: its record tells when it is through.
        deadline = time.monotonic() + 120
        while self.recorded_version() != version or installer_processes(self.case.program):
            if time.monotonic() > deadline:
                print("\n".join(self.case.log()[-150:]), file=sys.stderr)
                self.fail("build %s was not installed" % version)
            time.sleep(0.1)
        return states

    def api(self, port, *requests):
        async def ask():
            ws = await update_client.connect(port)
            try:
                return [await update_client.request(ws, dict(message, msgId=str(i)))
                        for i, message in enumerate(requests)]
            finally:
                await ws.close()
        return update_client.run(ask())

    def no_update(self, port):
        async def hub():
            ws = await update_client.connect(port)
            try:
                return await update_client.follow_update(ws)
            finally:
                await ws.close()
        return update_client.run(hub())

    # -- what a build leaves

    def assert_installed(self, build_id, version):
        """The build's depot, as the host packed it, unpacked in the depots folder and installed
        below the product's folder (its manifest aside), and nothing else there; the record lists
        exactly what was installed."""
        with open(os.path.join(self.host.folder, "capsules", str(build_id), "hub"), "rb") as f:
            capsule = f.read()
        packed = read_capsule(capsule)
        expected = {name: data for name, data in packed.items() if name != "manifest.json"}
        self.assertIn("bin/nimbra_updater", expected)
        self.assertEqual(files_below(self.storage("depots", str(build_id), "hub")), packed)
        self.assertEqual(files_below(self.product()), expected)
        with open(self.storage("installation.json")) as f:
            record = json.load(f)
        recorded = {entry["path"]: entry["sha256"] for entry in record["files"]}
        self.assertEqual(recorded, {self.product(name): hashlib.sha256(data).hexdigest()
                                    for name, data in expected.items()})
        self.assertEqual(record["product"]["version"], version)
        self.assertEqual(record["uninstaller"]["arguments"], ["--uninstall"])
        # The verified capsule is kept by its digest, for the next build's delta.
        with open(self.storage("cache", hashlib.sha256(capsule).hexdigest()), "rb") as f:
            self.assertEqual(f.read(), capsule)

    def depot_requests(self, build_id):
        """The downloads of build_id's depot that the host served, by path."""
        prefix = "/depots/%d/hub" % build_id
        return sorted(path for path, code in self.host.server.requests
                      if path.startswith(prefix) and not path.endswith(".sig") and code == 200)


class UpdateMatrixTest(UpdateRoadCase):
    def test_build_1_then_2_in_each_form_then_full_uninstall(self):
        # (form, the forms the host offers for build 200, encrypted, deltas on, the file fetched)
        cases = [("plain", ["plain"], False, False, ""),
                 ("xz", ["xz"], False, False, ".xz"),
                 ("delta", ["delta"], False, True, ".delta-{older}"),
                 ("encrypted", ["xz"], True, False, ".xz")]
        for form, forms, encrypted, delta, fetched in cases:
            with self.subTest(form=form):
                if form != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                # The depots carry a manifest that installs them and names the program under test
                # (through a small script) as each build's installer and uninstaller.
                plan = {"channel": CHANNEL, "product": PRODUCT, "offer": 100, "updater": self.case.program,
                        "builds": [build(100, "1.0.0", ["plain", "xz"], False), build(200, "2.0.0", forms, encrypted)]}
                channel = self.make_channel(plan)
                self.set_features(delta)
                capsules = channel["builds"]

                # A user's first install: the service offers build 100, the hub takes it.
                port = self.start_service()
                states = self.update_and_install(port, "1.0.0")
                self.assertEqual(states[0], update_client.CHECKING, states)
                self.assertIn(update_client.READY, states)
                self.stop_service()
                self.assert_installed(100, "1.0.0")

                # Build 200 comes out; the service, started again on build 100, takes it.
                self.host.offer(200)
                port = self.start_service()
                info, = self.api(port, {"verb": "GET", "path": "/updates/info"})
                self.assertEqual((str(info["payload"]["buildId"]), info["payload"]["version"]), ("100", "1.0.0"), info)
                states = self.update_and_install(port, "2.0.0")
                self.assertEqual(states[0], update_client.CHECKING, states)
                self.assertIn(update_client.DOWNLOADING, states)
                self.assertIn(update_client.READY, states)
                self.stop_service()
                self.assertEqual(self.depot_requests(200),
                                 ["/depots/200/hub" + fetched.format(older=capsules["100"]["hub"]["mac"])])
                self.assert_installed(200, "2.0.0")
                self.assertFalse(os.path.exists(self.storage("depots", "100")))

                # The service on build 200: nothing newer is offered.
                port = self.start_service()
                info, status = self.api(port, {"verb": "GET", "path": "/updates/info"},
                                        {"verb": "GET", "path": "/updates/status"})
                self.assertEqual((str(info["payload"]["buildId"]), info["payload"]["version"]), ("200", "2.0.0"), info)
                self.assertEqual(status["payload"].get("state"), update_client.NO_UPDATES, status)
                self.assertEqual(self.no_update(port)[-1], update_client.NO_UPDATES)
                self.stop_service()

                # The user takes the product away, with everything the service kept.
                self.start("--uninstall", "--full")
                self.assertEqual(self.case.wait(), 0)
                self.assertFalse(os.path.exists(self.product()))
                self.assertFalse(os.path.exists(self.storage()))
                self.assertFalse(os.path.exists(serve_update_channel.settings_file(self.case.root)))



class DiskSpaceTest(UpdateRoadCase):
    """Updates on a disk with little room: the machine root's volume is described to the service
    ("disk_space.json" under the root) with the free space, and the size, each case needs."""

    def describe_volume(self, **space):
        with open(os.path.join(self.case.root, "disk_space.json"), "w") as f:
            json.dump(space, f)

    def set_reserve(self, reserve):
        path = serve_update_channel.settings_file(self.case.root)
        with open(path) as f:
            settings = json.load(f)
        settings["downloadDiskReserve"] = reserve
        with open(path, "w") as f:
            json.dump(settings, f)

    def install_first_build(self, forms_of_200, delta):
        plan = {"channel": CHANNEL, "product": PRODUCT, "offer": 100, "updater": self.case.program,
                "builds": [build(100, "1.0.0", ["plain", "xz"], False), build(200, "2.0.0", forms_of_200, False)]}
        channel = self.make_channel(plan)
        self.set_features(delta)
        port = self.start_service()
        self.assertIn(update_client.READY, self.update_and_install(port, "1.0.0"))
        self.stop_service()
        return channel

    def test_a_delta_is_fetched_by_its_length_and_falls_over_to_xz_without_room(self):
        # (case, the delta replaced by one as long as its bound allows, the forms fetched)
        cases = [("a delta whose bound has no room, its length has", False, ["delta"]),
                 ("a delta longer than the room, the xz form's bound has", True, ["delta", ".xz"])]
        for name, padded, fetched in cases:
            with self.subTest(case=name):
                if name != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                channel = self.install_first_build(["delta", "xz", "plain"], delta=True)
                size = channel["builds"]["200"]["hub"]["size"]
                older_mac = channel["builds"]["100"]["hub"]["mac"]
                delta_file = os.path.join(self.host.folder, "depots", "200", "hub.delta-" + older_mac)
                delta_bound = 2 * size + (64 << 10)
                xz_bound = size + size // 64 + (64 << 10)
                if padded:
                    # Longer than the xz form's bound: the disk has room for that form only.
                    with open(delta_file, "wb") as f:
                        f.write(b"d" * delta_bound)
                delta_length = os.path.getsize(delta_file)
                reserve = 1 << 20
                self.set_reserve(reserve)
                # Room for the decoded copy and the reserve, and half-way between the delta's and
                # the xz form's bound, or for the delta as it is and a little more.
                room = (xz_bound + delta_length) // 2 if padded else delta_length + (64 << 10)
                self.assertLess(room, delta_bound)
                self.describe_volume(free=reserve + size + room)
                self.host.offer(200)
                port = self.start_service()
                self.assertIn(update_client.READY, self.update_and_install(port, "2.0.0"))
                messages = self.case.messages()
                refused = ("Failed to download 'hub' with code 5: the free space is too short.",
                           "Failover (from differential depot) to uncompressed assets triggered for depot hub")
                for said in refused:
                    self.assertEqual(said in messages, padded, "logged or not: " + said)
                self.assertEqual(bool([line for line in messages if "XDelta3 patching" in line]), False)
                self.stop_service()
                self.assertEqual(self.depot_requests(200),
                                 ["/depots/200/hub" + (".delta-" + older_mac if form == "delta" else form)
                                  for form in fetched])
                self.assert_installed(200, "2.0.0")

    def test_a_small_volume_still_takes_a_build_that_fits(self):
        # The reserve keeps at most a sixteenth of the volume free, not all of it.
        def small_volume():
            # 64 MiB, nearly all free, and the default reserve of 64 MiB.
            self.describe_volume(size=64 << 20, free=int(63.98 * (1 << 20)))

        def reserve_past_the_disk():
            # The machine's own volume, with a reserve set larger than the whole of it.
            volume = os.statvfs(self.case.root)
            if volume.f_bavail * volume.f_frsize < volume.f_blocks * volume.f_frsize // 16 + (64 << 20):
                self.skipTest("the disk has less than a sixteenth of it free")
            self.set_reserve(volume.f_blocks * volume.f_frsize + (1 << 40))

        cases = [("a 64 MiB volume", small_volume), ("a reserve larger than the disk", reserve_past_the_disk)]
        for name, prepare in cases:
            with self.subTest(case=name):
                if name != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                plan = {"channel": CHANNEL, "product": PRODUCT, "offer": 100, "updater": self.case.program,
                        "builds": [build(100, "1.0.0", ["xz"], False)]}
                self.make_channel(plan)
                self.set_features(False)
                prepare()
                port = self.start_service()
                self.assertIn(update_client.READY, self.update_and_install(port, "1.0.0"))
                self.stop_service()
                self.assertEqual(self.depot_requests(100), ["/depots/100/hub.xz"])
                self.assert_installed(100, "1.0.0")


class FollowUpdateScriptTest(unittest.TestCase):
    """scripts/follow_update.py, the demo's client, against the service on the demo channel."""

    def setUp(self):
        self.case = UpdaterCase(PROGRAM)
        self.host = subprocess.Popen(
            [sys.executable, os.path.join(SCRIPTS, "serve_update_channel.py"), self.case.root,
             os.path.join(self.case.folder, "host"), "--updater", self.case.program],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.host.stdout.readline()
        self.assertTrue(line.startswith("serving "), line)
        self.silent = None

    def tearDown(self):
        self.case.kill()
        wait_for_installers(self.case.program)  # a handed-off install goes on by itself
        self.host.terminate()
        self.host.wait()
        self.host.stdout.close()
        if self.silent is not None:
            self.silent.close()
        self.case.remove()

    def settings(self, **values):
        path = serve_update_channel.settings_file(self.case.root)
        with open(path) as f:
            settings = json.load(f)
        settings.update(values)
        with open(path, "w") as f:
            json.dump(settings, f)

    def wrong_key(self):
        key = os.path.join(self.case.folder, "other.pem")
        subprocess.run(["openssl", "pkey", "-in", KEY, "-pubout", "-out", key], check=True)
        with open(key) as f:
            other = f.read()
        self.settings(depotPublicKey1=other, depotPublicKey2=other)

    def silent_host(self):
        # Takes connections and never answers: the check waits for ever.
        self.silent = socket.socket()
        self.silent.bind(("127.0.0.1", 0))
        self.silent.listen()
        self.settings(pipelineHost="http://127.0.0.1:%d" % self.silent.getsockname()[1])

    def test_exit_codes_and_what_it_prints(self):
        script = os.path.join(SCRIPTS, "follow_update.py")
        # (case, set-up, arguments, exit code, the last line printed)
        cases = [("installs", None, [], 0, "handed off: the installer of build 200 (2.0.0) took over"),
                 ("ready only", None, ["--no-install"], 0, "ready: build 200 (2.0.0)"),
                 ("depots not signed by the configured key", self.wrong_key, [], 1, "failed: the update failed: "),
                 ("update host never answers", self.silent_host, ["--timeout", "3"], 2, "timed out after 3 s")]
        for name, prepare, arguments, code, last in cases:
            with self.subTest(case=name):
                if name != cases[0][0]:
                    self.tearDown()
                    self.setUp()
                if prepare is not None:
                    prepare()
                self.case.start("--run-as-service")
                port = self.case.ws_port()
                done = subprocess.run(["/usr/bin/python3", script, "--port", str(port), *arguments],
                                      stdout=subprocess.PIPE, text=True, timeout=300)
                lines = done.stdout.splitlines()
                self.assertEqual(done.returncode, code, lines)
                self.assertTrue(lines[-1].startswith(last), lines)
                self.assertEqual(lines[0], "installed: build none (-)")
                if code == 0:
                    self.assertIn("  " + update_client.READY, lines)

    def test_no_service(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        listener.close()  # a port nothing listens on
        done = subprocess.run(["/usr/bin/python3", os.path.join(SCRIPTS, "follow_update.py"), "--port", str(port)],
                              stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stdout.startswith("failed: "), done.stdout)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    KEY = os.path.join(os.environ.get("TMPDIR", "/tmp"), "nimbra_matrix_key.%d.pem" % os.getpid())
    subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
                    "-out", KEY], check=True)
    try:
        unittest.main()
    finally:
        os.remove(KEY)
