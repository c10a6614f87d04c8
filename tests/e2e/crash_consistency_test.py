"""nimbra_updater killed with SIGKILL at seeded random points of an update road (a time into the
road, or right after a chosen file event: a download's temporary file, a decrypted or
decompressed depot, an unpacking folder, a cache entry, a write of the pipeline's state),
restarted on the same machine root until the hub sees the update ready; then every file the
service stores must be whole, nothing stored before may be lost, and no temporary file of a
killed run may be left.

Usage: crash_consistency_test.py <nimbra_updater> [unittest args]
Environment: NIMBRA_CRASH_SEEDS=<first>:<count> chooses the seeds (default 1:24).
"""

import asyncio
import contextlib
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

from service_fixture import UpdaterCase
import throttled_channel
from throttled_channel import PLAN, REQUIRED, ThrottledHost, sha256_of
from update_matrix_test import files_below, read_capsule
from update_client import connect, follow_update

PROGRAM = None

# Kill points: a file event (inotifywait's "<events> <path>") and how many of those the road
# makes, at most, before it ends.
EVENT_POINTS = {
    "download": (r"^CREATE /.*/com\.vexo\.updater\.downloads/[0-9a-f]{4}(-[0-9a-f]{4}){3}$", 2),
    "decoded": (r"^CLOSE_WRITE\S* .*\.(decrypted|decompressed)$", 2),
    # An unpacking folder made, or moved into place.
    "unpack": (r"^(CREATE\S* .*/depots/200/\.(core|secure)-|MOVED_TO,ISDIR .*/depots/200/(core|secure)$)", 4),
    "cache": (r"^CREATE .*/cache/\.[0-9a-f]{64}\.tmp-", 1),
    "state": (r"^(CREATE|MOVED_TO) .*/NIMBRA/\.?next\.json", 8),
}
KINDS = ["time"] + sorted(EVENT_POINTS)
# The installer's kill points: a product file or the installation record written (of about 20).
INSTALL_EVENTS = (r"^(CREATE|MOVED_TO|CLOSE_WRITE)\S* .*/(Program Files/NIMBRA/|NIMBRA/\.?installation\.json)", 18)
ROAD_SECONDS = 1.5


def seeds():
    first, count = os.environ.get("NIMBRA_CRASH_SEEDS", "1:24").split(":")
    return range(int(first), int(first) + int(count))


def kill_points(seed, rng):
    """One or two (kind, detail): a seconds offset for "time", else the number of matching
    events to let pass. The seed picks the first kind in turn, so every kind gets its runs."""
    kinds = [KINDS[seed % len(KINDS)]] + [rng.choice(KINDS) for _ in range(rng.randint(0, 1))]
    return [(kind, rng.uniform(0.0, ROAD_SECONDS) if kind == "time" else rng.randint(1, EVENT_POINTS[kind][1]))
            for kind in kinds]


class FileEvents:
    """inotifywait watching the machine root and the temporary folder; calls on_line for each
    event line from its own thread."""

    def __init__(self, folders, on_line):
        self.process = subprocess.Popen(
            ["inotifywait", "-m", "-r", "-e", "create,moved_to,close_write", "--format", "%e %w%f", *folders],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Events count only once every watch is set.
        for line in self.process.stderr:
            if "Watches established" in line:
                break
        self.thread = threading.Thread(target=self._read, args=(on_line,), daemon=True)
        self.thread.start()

    def _read(self, on_line):
        for line in self.process.stdout:
            on_line(line.rstrip("\n"))

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.thread.join()
        self.process.stdout.close()
        self.process.stderr.close()


class Killer:
    """Sends SIGKILL to the service at its kill point, at most once; killed tells whether it did."""

    def __init__(self, case, point, rng, pattern=None):
        self.case = case
        self.kind, self.detail = point
        self.pattern = pattern or (None if self.kind == "time" else EVENT_POINTS[self.kind][0])
        self.delay = rng.uniform(0.0, 0.005)
        self.seen = 0
        self.killed = False
        self.cancelled = False
        self.lock = threading.Lock()
        self.timer = None

    def road_started(self):
        if self.kind == "time":
            self.timer = threading.Timer(self.detail, self._kill)
            self.timer.start()

    def on_event(self, line):
        if self.pattern is None or not re.search(self.pattern, line):
            return
        with self.lock:
            self.seen += 1
            if self.seen != self.detail:
                return
        time.sleep(self.delay)
        self._kill()

    def _kill(self):
        with self.lock:
            if self.killed or self.cancelled or self.case.process.poll() is not None:
                return
            self.case.process.send_signal(signal.SIGKILL)
            self.killed = True

    def has_killed(self):
        """Read under the lock: the road's end may be seen between the signal and the mark."""
        with self.lock:
            return self.killed

    def cancel(self):
        with self.lock:
            self.cancelled = True
        if self.timer is not None:
            self.timer.cancel()


def restart_log(case):
    """Forgets the ended process's log so the next start's lines are read afresh."""
    case.reader.join(30)
    case.process.stderr.close()
    case.lines = []


def leftovers(case):
    """Temporary files and folders a kill left behind, by where they are."""
    found = {}
    for base, folders, files in os.walk(case.root):
        for name in folders + files:
            if name.startswith(".") or re.search(r"\.tmp|\.[A-Za-z0-9]{6}$", name):
                found.setdefault(os.path.relpath(base, case.root), []).append(name)
    temporary = os.listdir(case.temp)
    if temporary:
        found["TMPDIR"] = temporary
    if os.path.isdir(case.downloads) and os.listdir(case.downloads):
        found["downloads"] = os.listdir(case.downloads)
    return found


@contextlib.contextmanager
def seeded_case(seed, points, road):
    """A machine root of its own for the seed's run; a failure names the seed to run again."""
    case = UpdaterCase(PROGRAM)
    try:
        yield case
        print("%s seed %d: left over:" % (road, seed), leftovers(case), file=sys.stderr)
    except BaseException:
        print("\ncrash consistency: %s seed %d failed (kill points %r); rerun with "
              "NIMBRA_CRASH_SEEDS=%d:1" % (road, seed, points, seed), file=sys.stderr)
        raise
    finally:
        case.kill()
        case.remove()


class CrashConsistencyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = ThrottledHost(tempfile.mkdtemp(prefix="nimbra_crash_host."), pace=(8192, 0.01))
        # The first depot installs itself with the program under test.
        cls.channel = cls.host.make_channel(dict(PLAN, updater=PROGRAM))
        capsules = os.path.join(cls.host.folder, "capsules")
        cls.expected = {}
        for name in REQUIRED:
            with open(os.path.join(capsules, "200", name), "rb") as f:
                cls.expected[name] = read_capsule(f.read())
        cls.earlier_capsule = os.path.join(capsules, "100", "core")

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def prepare_root(self, case):
        """What the machine root holds before the road: the service's settings (with a value of
        another component) and a cache entry of an earlier build."""
        self.host.configure(case.root, self.channel)
        settings_file = throttled_channel.serve_update_channel.settings_file(case.root)
        with open(settings_file) as f:
            settings = json.load(f)
        settings["hubTheme"] = "dark"
        with open(settings_file, "w") as f:
            json.dump(settings, f)
        earlier = {"settings": settings}
        cache = os.path.join(case.root, "C", "ProgramData", "NIMBRA", "cache")
        os.makedirs(cache)
        mac = sha256_of(self.earlier_capsule)
        shutil.copyfile(self.earlier_capsule, os.path.join(cache, mac))
        earlier["cache_entry"] = mac
        return earlier

    def run_road(self, case, killer):
        """Starts the service and follows the road until it ends or the service is killed: the
        states seen, and whether the road ended. A kill may come as early as the start-up."""
        case.start("--run-as-service")

        def on_state(state, _):
            if state == "CHECKING_FOR_UPDATES" and killer is not None:
                killer.road_started()

        async def follow():
            ws = await connect(case.ws_port())
            try:
                return await follow_update(ws, on_state), True
            finally:
                await ws.close()
        try:
            return asyncio.run(asyncio.wait_for(follow(), 180))
        except (AssertionError, OSError, websockets.ConnectionClosed):
            if killer is None or not killer.has_killed():
                raise
            return [], False

    def check_stored_files(self, case, earlier, holder="next.json"):
        """holder: the depository file of build 200, "next.json" until it is installed."""
        storage = os.path.join(case.root, "C", "ProgramData", "NIMBRA")
        # The pipeline's state: whole JSON documents, the offered build with its required depots present.
        for name in ["current.json", "next.json", "pipeline.json", "periodic_check.json"]:
            path = os.path.join(storage, name)
            if name == holder or os.path.exists(path):
                with open(path) as f:
                    document = json.load(f)
                if name == holder:
                    offered = document
        self.assertEqual(offered["buildId"], "200")
        depots = {depot["name"]: depot for depot in offered["depots"]}
        for name in REQUIRED:
            self.assertEqual(depots[name]["state"], "PRESENT", depots[name])
            self.assertEqual(depots[name]["localFolder"], os.path.join(storage, "depots", "200", name))
        # Unpacked depots hold exactly their capsule's files; an unfinished unpacking is never
        # under a depot's name.
        build = os.path.join(storage, "depots", "200")
        self.assertEqual(sorted(n for n in os.listdir(build) if not n.startswith(".")), REQUIRED)
        for name in REQUIRED:
            found = files_below(os.path.join(build, name))
            self.assertEqual(sorted(found), sorted(self.expected[name]), name)
            for file_name, content in self.expected[name].items():
                self.assertTrue(found[file_name] == content, "%s/%s differs" % (name, file_name))
        # Every cache entry is whole: its name is its content's SHA-256; the earlier one is kept.
        cache = os.path.join(storage, "cache")
        entries = [n for n in os.listdir(cache) if not n.startswith(".")]
        for name in entries:
            self.assertRegex(name, r"^[0-9a-f]{64}$")
            self.assertEqual(sha256_of(os.path.join(cache, name)), name)
        self.assertIn(earlier["cache_entry"], entries)
        # The settings, another component's value among them, and the service's status reports.
        with open(throttled_channel.serve_update_channel.settings_file(case.root)) as f:
            settings = json.load(f)
        for key, value in earlier["settings"].items():
            self.assertEqual(settings.get(key), value, key)
        with open(os.path.join(case.root, "services", "status_reports", "NIMBRAUpdaterService.jsonl")) as f:
            for line in f:
                json.loads(line)

    def test_update_survives_kills_at_random_points(self):
        landed = set()
        for seed in seeds():
            rng = random.Random(seed)
            points = kill_points(seed, rng)
            with self.subTest(seed=seed, points=points), seeded_case(seed, points, "update") as case:
                earlier = self.prepare_root(case)
                hits = self._kill_and_finish(case, points, rng, landed)
                self.check_stored_files(case, earlier)
                # Each start removed what the kill before it left behind.
                self.assertEqual(leftovers(case), {})
                print("update seed %d: %s" % (seed, ", ".join("%s %s" % (kind, "landed" if hit else "missed")
                                                              for (kind, _), hit in zip(points, hits))),
                      file=sys.stderr)
        # Each kind of kill point hit the service in the middle of a road at least once (when
        # the seeds give every kind its turn).
        if len(seeds()) >= len(KINDS):
            self.assertEqual(landed, set(KINDS), landed)

    def _kill_and_finish(self, case, points, rng, landed):
        """Runs the road once per kill point and once more without one: whether each kill came
        in the middle of a road."""
        hits = []
        for point in points + [None]:
            killer = None if point is None else Killer(case, point, rng)
            events = FileEvents([case.root, case.temp], killer.on_event) if killer else None
            try:
                states, ended = self.run_road(case, killer)
            finally:
                if killer:
                    killer.cancel()
                if events:
                    events.close()
            if killer and killer.killed:
                case.process.wait(30)
                hits.append(not ended)
                if not ended:
                    landed.add(point[0])
                restart_log(case)
                continue
            self.assertTrue(ended)
            self.assertEqual(states[-1], "UPDATE_READY", states)
            case.signal(signal.SIGTERM)
            self.assertEqual(case.wait(), 0)
            return hits + [False] * (len(points) - len(hits))

    def check_installed(self, case):
        """The product's folder holds exactly the installable depot's files (its manifest aside),
        and the installation record lists each with its digest."""
        product = os.path.join(case.root, "C", "Program Files", "NIMBRA")
        expected = {name: data for name, data in self.expected[REQUIRED[0]].items() if name != "manifest.json"}
        found = files_below(product)
        self.assertEqual(sorted(found), sorted(expected))
        for name, data in expected.items():
            self.assertTrue(found[name] == data, "%s differs" % name)
        with open(os.path.join(case.root, "C", "ProgramData", "NIMBRA", "installation.json")) as f:
            record = json.load(f)
        self.assertEqual({entry["path"]: entry["sha256"] for entry in record["files"]},
                         {os.path.join(product, name): hashlib.sha256(data).hexdigest()
                          for name, data in expected.items()})
        self.assertEqual(record["product"]["version"], "2.0.0")

    def test_install_survives_kills_at_random_points(self):
        landed = 0
        for seed in seeds()[:8]:
            rng = random.Random(seed)
            points = [("install", rng.randint(1, INSTALL_EVENTS[1])) for _ in range(rng.randint(1, 2))]
            with self.subTest(seed=seed, points=points), seeded_case(seed, points, "install") as case:
                earlier = self.prepare_root(case)
                self._kill_and_finish(case, [], rng, set())
                restart_log(case)
                for point in points + [None]:
                    killer = point and Killer(case, point, rng, INSTALL_EVENTS[0])
                    events = killer and FileEvents([case.root], killer.on_event)
                    case.start("--install")
                    try:
                        code = case.process.wait(120)
                    finally:
                        if killer:
                            killer.cancel()
                            events.close()
                    if killer and killer.killed:
                        landed += 1
                        restart_log(case)
                        continue
                    self.assertEqual(code, 0, case.log()[-50:])
                    break
                self.check_installed(case)
                self.check_stored_files(case, earlier, "current.json")
        self.assertGreater(landed, 0)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
