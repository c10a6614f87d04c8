"""An update host that replays an older build's genuine descriptions: with build 200 installed and
build 100's depots still cached (as after any update), the host offers build 100's summary and
details again, its signed depots beside them. The service must refuse the older build (603) and
fetch nothing of it, and build 200 stays installed.

Usage: rollback_test.py <nimbra_updater> [unittest args]
"""

import os
import subprocess
import sys
import unittest

import update_client
import update_matrix_test
from update_matrix_test import CHANNEL, PRODUCT, UpdateRoadCase, build


class RollbackReplayTest(UpdateRoadCase):
    def test_a_replayed_older_build_is_refused(self):
        plan = {"channel": CHANNEL, "product": PRODUCT, "offer": 100, "updater": self.case.program,
                "builds": [build(100, "1.0.0", ["plain", "xz"], False), build(200, "2.0.0", ["xz"], False)]}
        self.make_channel(plan)
        self.set_features(False)
        port = self.start_service()
        self.update_and_install(port, "1.0.0")
        self.stop_service()
        self.host.offer(200)
        port = self.start_service()
        self.update_and_install(port, "2.0.0")
        self.stop_service()
        self.assert_installed(200, "2.0.0")

        # The replay: build 100's own update.json and details.json, as the host served them once.
        self.host.offer(100)
        before = len(self.host.server.requests)
        port = self.start_service()

        async def hub():
            ws = await update_client.connect(port)
            try:
                await update_client.follow_update(ws)
            finally:
                await ws.close()
        with self.assertRaises(update_client.UpdateFailed) as refused:
            update_client.run(hub())
        self.assertEqual(str(refused.exception),
                         "the update failed: The build (100) offered on this channel (public) is older than the "
                         "installed build (200). (603)")
        status, next_info, install = self.api(port, {"verb": "GET", "path": "/updates/status"},
                                              {"verb": "GET", "path": "/updates/next/info"},
                                              {"verb": "SET", "path": "/updates/install"})
        self.assertEqual(status["payload"].get("state"), update_client.ERROR, status)
        self.assertEqual(status["payload"].get("errorCode"), 603, status)
        self.assertEqual(next_info["payload"].get("buildId", ""), "", next_info)
        self.assertNotEqual(install["result"]["code"], "SUCCESS", install)
        # The summary alone was asked for: no details, depot or signature of the older build.
        asked = [path for path, _ in self.host.server.requests[before:]]
        self.assertEqual(asked, ["/pipeline/v1/update/%s/win/%s/update.json" % (PRODUCT, CHANNEL)])
        self.stop_service()
        self.assertEqual(self.recorded_version(), "2.0.0")
        self.assert_installed(200, "2.0.0")


if __name__ == "__main__":
    update_matrix_test.PROGRAM = os.path.abspath(sys.argv.pop(1))
    update_matrix_test.KEY = os.path.join(os.environ.get("TMPDIR", "/tmp"), "nimbra_rollback_key.%d.pem" % os.getpid())
    subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
                    "-out", update_matrix_test.KEY], check=True)
    try:
        unittest.main()
    finally:
        os.remove(update_matrix_test.KEY)
