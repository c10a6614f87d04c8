"""An update host whose build ids cannot be trusted (the summary and details are not signed): with
build 200 installed, the host replays build 100's genuine descriptions, and the service installs
build 100 again, as a vendor's revert of a bad release would; then the host offers build 200's
genuine depots under an invented, largest build id, which installs too; and the next genuine build
after it, 300, still installs: one forged offer does not hold back the channel.

Usage: rollback_test.py <nimbra_updater> [unittest args]
"""

import json
import os
import subprocess
import sys
import unittest

import update_matrix_test
from update_matrix_test import CHANNEL, PRODUCT, UpdateRoadCase, build

FORGED = 2147483647


class RollbackReplayTest(UpdateRoadCase):
    def offered(self):
        return os.path.join(self.host.folder, "pipeline", "v1", "update", PRODUCT, "win", CHANNEL)

    def forge(self, build_id):
        """The offered build's own descriptions, its id replaced."""
        for name in ("update.json", "details.json"):
            path = os.path.join(self.offered(), name)
            with open(path) as f:
                description = json.load(f)
            description["buildId"] = build_id
            with open(path, "w") as f:
                json.dump(description, f)

    def installed_build(self):
        with open(self.storage("current.json")) as f:
            return json.load(f)["buildId"]

    def update_to(self, build_id, version):
        port = self.start_service()
        self.update_and_install(port, version)
        self.stop_service()
        self.assertEqual(self.installed_build(), str(build_id))

    def test_a_replayed_older_build_and_a_forged_id_do_not_stop_the_next_build(self):
        plan = {"channel": CHANNEL, "product": PRODUCT, "offer": 100, "updater": self.case.program,
                "builds": [build(100, "1.0.0", ["xz"], False), build(200, "2.0.0", ["xz"], False),
                           build(300, "3.0.0", ["xz"], False)]}
        self.make_channel(plan)
        self.set_features(False)
        self.update_to(100, "1.0.0")
        self.host.offer(200)
        self.update_to(200, "2.0.0")
        self.assert_installed(200, "2.0.0")

        # The replay: build 100's own update.json and details.json, as the host served them once.
        self.host.offer(100)
        self.update_to(100, "1.0.0")
        self.assert_installed(100, "1.0.0")

        # Build 200's genuine depots under an id no build has.
        self.host.offer(200)
        self.forge(FORGED)
        self.update_to(FORGED, "2.0.0")

        # The next genuine build, though its id is below the forged one.
        self.host.offer(300)
        self.update_to(300, "3.0.0")
        self.assert_installed(300, "3.0.0")


if __name__ == "__main__":
    update_matrix_test.PROGRAM = os.path.abspath(sys.argv.pop(1))
    update_matrix_test.KEY = os.path.join(os.environ.get("TMPDIR", "/tmp"), "nimbra_rollback_key.%d.pem" % os.getpid())
    subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
                    "-out", update_matrix_test.KEY], check=True)
    try:
        unittest.main()
    finally:
        os.remove(update_matrix_test.KEY)
