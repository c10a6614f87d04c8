"""The command lines of run.sh and test.sh, and the package list they install from: their own
usage on --help, unknown options refused before anything is installed or built.

Usage: scripts_test.py <source folder> [unittest args]
"""

import os
import subprocess
import sys
import unittest

SOURCE = None


def run(*arguments):
    """(exit code, standard output, standard error) of a command run in the source folder."""
    done = subprocess.run(list(arguments), cwd=SOURCE, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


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
