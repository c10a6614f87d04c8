"""The command lines of run.sh and test.sh, and the package list they install from: their own
usage on --help, unknown options refused before anything is installed or built; what CI runs
where a machine cannot hide its id.

Usage: scripts_test.py <source folder> [unittest args]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None


def run(*arguments):
    """(exit code, standard output, standard error) of a command run in the source folder."""
    done = subprocess.run(list(arguments), cwd=SOURCE, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def stub(folder, name, body):
    """An executable shell script `name` in `folder`."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def stub_id(folder):
    """id -u answers $STUB_UID, so either branch runs whoever runs the test."""
    stub(folder, "id", '[ "$1" = -u ] && echo "$STUB_UID"')


class CommandLineTest(unittest.TestCase):
    def test_help_is_the_scripts_own_usage(self):
        for script, options in [("./run.sh", ["--demo-client", "--install", "--uninstall", "--full",
                                              "--run-as-service", "--shadow"]),
                                ("./test.sh", ["--asan", "--tsan", "--fuzz", "ctest"])]:
            for flag in ["--help", "-h"]:
                with self.subTest(script=script, flag=flag):
                    code, out, err = run(script, flag)
                    self.assertEqual(code, 0, err)
                    self.assertTrue(out.startswith("Usage: " + script), out)
                    for option in options:
                        self.assertIn(option, out)
                    # Not the program's Windows debugging steps.
                    self.assertNotIn("Task Manager", out + err)
        code, out, _ = run("env", "NIMBRA_MACHINE_ROOT=/some/root", "./run.sh", "--help")
        self.assertIn("/some/root", out)

    def test_unknown_options_are_refused_with_the_usage(self):
        cases = [(["./run.sh", "--bogus"], "unknown option: --bogus"),
                 (["./run.sh", "bogus"], "unknown option: bogus"),
                 (["./run.sh", "--install", "--bogus"], "--install takes no further options"),
                 (["./run.sh", "--uninstall", "--fool"], "--uninstall takes only --full"),
                 (["./run.sh", "--demo-client", "--install"], "--demo-client takes no further options"),
                 (["./test.sh", "--bogus"], "unknown option: --bogus"),
                 (["./test.sh", "--asan", "-R", "x", "--bogus=1"], "unknown option: --bogus=1"),
                 (["./test.sh", "-R", "x", "--asan"], "--asan must come first")]
        for command, message in cases:
            with self.subTest(command=command):
                code, out, err = run(*command)
                self.assertEqual(code, 2, out + err)
                self.assertIn(command[0][2:] + ": " + message + "\n", err)
                self.assertIn("Usage: " + command[0], err)
                self.assertEqual(out, "")

    def test_ctest_options_are_known_with_their_values(self):
        def first_unknown(*arguments):
            return run("bash", "-c", 'source scripts/ctest_run.sh && nimbra_unknown_ctest_option "$@"', "check",
                       *arguments)[:2]
        self.assertEqual(first_unknown("-j8", "-j", "8", "-R", "^Settings", "-E", "-slow", "-LE", "slow",
                                       "--output-on-failure", "--timeout", "60", "--repeat", "until-fail:2",
                                       "--no-tests=error", "-VV"), (0, ""))
        for unknown in ["--bogus", "-bogus", "--asan", "-Z"]:
            with self.subTest(option=unknown):
                self.assertEqual(first_unknown("-R", "x", unknown), (1, unknown + "\n"))


class PackagesTest(unittest.TestCase):
    def test_each_package_is_listed_once(self):
        code, out, err = run("bash", "-c", 'source scripts/packages.sh && printf "%s\\n" "${nimbra_packages[@]}"')
        self.assertEqual(code, 0, err)
        packages = out.split()
        self.assertIn("python3-websockets", packages)
        self.assertEqual(sorted(packages), sorted(set(packages)))

    def test_apt_is_told_it_is_not_interactive_also_through_sudo(self):
        """Stand-ins for dpkg-query (every package missing), sudo (which, like sudo's env_reset,
        keeps only PATH) and apt-get (which logs what it was given)."""
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "log")
            stub_id(folder)
            stub(folder, "dpkg-query", "exit 1")
            stub(folder, "sudo", 'echo sudo >> "$LOG"; exec env -i PATH="$PATH" LOG="$LOG" "$@"')
            stub(folder, "apt-get", 'echo "apt-get $1 ${DEBIAN_FRONTEND:-asking}" >> "$LOG"')
            env = dict(os.environ, PATH=folder + ":" + os.environ["PATH"], LOG=log)
            env.pop("DEBIAN_FRONTEND", None)
            for uid, sudo in [("0", []), ("1000", ["sudo"])]:
                with self.subTest(uid=uid):
                    done = subprocess.run(["bash", "-c", "source scripts/packages.sh && nimbra_install_packages"],
                                          cwd=SOURCE, capture_output=True, text=True, timeout=60,
                                          env=dict(env, STUB_UID=uid))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(log) as f:
                        calls = f.read().split("\n")[:-1]
                    os.remove(log)
                    self.assertEqual(calls, sudo + ["apt-get update asking"] + sudo +
                                     ["apt-get install noninteractive"])


class CiTest(unittest.TestCase):
    """.ci/run copied into a tree of its own whose test.sh is a stand-in ending with $SUITE, beside
    stand-ins for id and unshare. The stand-in unshare makes no namespace and runs nothing: it logs
    its arguments (a line a call) and fails with $REFUSED, else answers its calls with the statuses
    in $ANSWERS."""

    IDS = [path for path in ["/etc/machine-id", "/var/lib/dbus/machine-id"]
           if os.path.exists(path) and os.path.getsize(path) > 0]

    def run_ci(self, uid, suite=0, refused="", answers="0 0"):
        with tempfile.TemporaryDirectory() as tree:
            os.mkdir(os.path.join(tree, ".ci"))
            shutil.copy(os.path.join(SOURCE, ".ci", "run"), os.path.join(tree, ".ci", "run"))
            stub(tree, "test.sh", 'echo "The suite ran."; exit "$SUITE"')
            stubs = os.path.join(tree, "stubs")
            os.mkdir(stubs)
            stub_id(stubs)
            log = os.path.join(tree, "unshare.log")
            stub(stubs, "unshare", 'echo "$*" | tr "\\n" " " >> "$LOG"; echo >> "$LOG"\n'
                                   'if [ -n "$REFUSED" ]; then echo "$REFUSED" >&2; exit 1; fi\n'
                                   'answers=($ANSWERS); calls=$(grep -c "" "$LOG")\n'
                                   'exit "${answers[$((calls - 1))]}"')
            done = subprocess.run([os.path.join(tree, ".ci", "run")], cwd=tree, capture_output=True, text=True,
                                  timeout=60, env=dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], LOG=log,
                                                       STUB_UID=uid, SUITE=str(suite), REFUSED=refused,
                                                       ANSWERS=answers))
            calls = []
            if os.path.exists(log):
                with open(log) as f:
                    calls = [call.strip() for call in f.read().split("\n")[:-1]]
            return done.returncode, done.stdout, done.stderr, calls

    def test_a_failing_suite_ends_the_run_with_its_status(self):
        code, out, err, calls = self.run_ci("0", suite=3)
        self.assertEqual((code, out, calls), (3, "The suite ran.\n", []), err)

    def test_the_second_run_hides_the_ids_where_it_can_else_says_why_not(self):
        """Its status counts where it runs; where it cannot, the suite's green stands. A machine
        without an id needs no second run."""
        ids = " ".join(self.IDS)
        not_run = "The run without a machine id was not run: no mount namespace can be made here to hide " + ids
        chroot = "unshare: cannot change root filesystem propagation: Invalid argument"
        container = "unshare: unshare failed: Operation not permitted"
        again = "The suite again, without a machine id:\n"
        cases = [  # uid, what unshare refuses with, its answers; the status and a line expected
            ("1000", "", "0 0", 0, "The run without a machine id needs root to hide " + ids + ": not run.\n"),
            ("0", chroot, "", 0, not_run + " (" + chroot + ").\n"),
            ("0", container, "", 0, not_run + " (" + container + ").\n"),
            ("0", "", "0 0", 0, again),
            ("0", "", "0 8", 8, again)]
        for uid, refused, answers, status, line in cases:
            with self.subTest(uid=uid, refused=refused, answers=answers):
                code, out, err, calls = self.run_ci(uid, refused=refused, answers=answers)
                if not self.IDS:
                    self.assertEqual((code, calls), (0, []), out + err)
                    self.assertIn("This machine has no machine id, so the suite above ran without one: "
                                  "no second run needed.\n", out)
                    continue
                self.assertEqual(code, status, out + err)
                self.assertIn(line, out)
                self.assertEqual(again in out, line == again, out)
                for call in calls:
                    self.assertTrue(call.startswith("-m bash -c "), call)
                    self.assertTrue(call.endswith(" hide " + ids), call)


class TemporaryFolderTest(unittest.TestCase):
    def test_what_a_test_leaves_fails_the_run_and_is_removed(self):
        """A stand-in for ctest, which leaves a file or not, run by the suite's own runner."""
        script = ('source scripts/ctest_run.sh\n'
                  'ctest() { [ -z "$LEAVE" ] || touch "$TMPDIR/$LEAVE"; echo "$TMPDIR" > "$OUT"; }\n'
                  'nimbra_ctest_in_own_temp build')
        for leave, expected in [("", 0), ("key.pem", 1)]:
            with self.subTest(leave=leave):
                out_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), "scripts_test.%d" % os.getpid())
                try:
                    done = subprocess.run(["bash", "-c", script], cwd=SOURCE, capture_output=True, text=True,
                                          env=dict(os.environ, LEAVE=leave, OUT=out_file), timeout=60)
                    with open(out_file) as f:
                        temp = f.read().strip()
                finally:
                    if os.path.exists(out_file):
                        os.remove(out_file)
                self.assertEqual(done.returncode, expected, done.stderr)
                self.assertFalse(os.path.exists(temp), temp)
                if leave:
                    self.assertIn(leave, done.stderr)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
