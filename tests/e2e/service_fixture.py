"""nimbra_updater run as a real process in a machine root of its own.

The program is copied into <case>/bin, with <case>/features.cfg turning logging on, and the
machine root's logging.json sending the service's channels to the console, so that the test
reads the service's log from its standard error stream.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import json

SERVICE_NAME = "NIMBRAUpdaterService"
LOGGED_CHANNELS = ["service_windows", "updater_core", "vexo_api"]
# "<channel> <level> <date> <time> [<process>:<thread>] <process start> [<up time>] "
ONE_LINE_HEADER = re.compile(r"^\S+ (Error|Warning|Info|Debug|Development) \w{3} .*?\[\d+:\d+\] .*?\[[^\]]*\] ")


class UpdaterCase:
    def __init__(self, program):
        self.folder = tempfile.mkdtemp(prefix="nimbra_e2e.")
        self.root = os.path.join(self.folder, "root")
        self.temp = os.path.join(self.folder, "tmp")
        # The service's own folder of download files.
        self.downloads = os.path.join(self.root, "C", "Windows", "Temp", "com.vexo.updater.downloads")
        os.makedirs(os.path.join(self.folder, "bin"))
        os.makedirs(self.temp)
        self.program = os.path.join(self.folder, "bin", "nimbra_updater")
        shutil.copy2(program, self.program)
        features = os.path.join(self.folder, "features.cfg")
        with open(features, "w") as f:
            f.write("logging_enabled = true\n")
        os.chmod(features, 0o644)
        logging_json = os.path.join(self.root, "C", "ProgramData", "Vexo", "logging.json")
        os.makedirs(os.path.dirname(logging_json))
        with open(logging_json, "w") as f:
            json.dump({"console": LOGGED_CHANNELS}, f)
        self.env = {**os.environ, "NIMBRA_MACHINE_ROOT": self.root, "TMPDIR": self.temp}
        self.process = None
        self.lines = []
        self.changed = threading.Condition()
        self.reader = None

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, *arguments):
        self.process = subprocess.Popen([self.program, *arguments], stderr=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, env=self.env, cwd=self.folder)
        self.reader = threading.Thread(target=self._read, args=(self.process.stderr,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for raw in stream:
            with self.changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # the end of the stream
            self.changed.notify_all()

    def wait_for_line(self, pattern, timeout=30):
        """The first match of the regular expression in a logged line."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line is not None:
                        found = expression.search(line)
                        if found:
                            return found
                if None in self.lines:
                    raise AssertionError("the service's log ended without %r" % pattern)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r within %d s" % (pattern, timeout))
                self.changed.wait(left)

    def run(self, *arguments, timeout=60):
        """Runs the program to its end: (exit code, log lines)."""
        self.start(*arguments)
        return self.wait(timeout), self.log()

    def log(self):
        with self.changed:
            return [line for line in self.lines if line is not None]

    def messages(self):
        """The log's messages, without the entries' headers and separators; a message repeated
        on consecutive lines is taken once. A header begins its message's line (the logging
        set-up's decorations), or has lines of its own when something logged before the set-up
        and the logger kept its first decorations."""
        messages = []
        for line in self.log():
            if (not line or line.startswith("*****")
                    or re.match(r"^(Error|Warning|Info|Debug|Development) \w{3} ", line)
                    or re.match(r"^\S+\.(cpp|h):\S+:\d+ \(", line)):
                continue
            line = ONE_LINE_HEADER.sub("", line, count=1)
            if not messages or messages[-1] != line:
                messages.append(line)
        return messages

    def ws_port(self):
        return int(self.wait_for_line(r"Server now listening on port (\d+)\.\.\.").group(1))

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=60, whole_log=True):
        """The exit code; with whole_log, once the log has been read to its end too (which a
        child that inherited the stream may hold open)."""
        code = self.process.wait(timeout=timeout)
        if whole_log:
            self.reader.join(timeout)
        if code != 0:
            # What the service wrote last is what explains an unexpected end.
            print("\n".join(self.log()[-200:]), file=sys.stderr)
        return code

    def status_reports(self):
        path = os.path.join(self.root, "services", "status_reports", SERVICE_NAME + ".jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f]

    def kill(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.process.stderr.close()
