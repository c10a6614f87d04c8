"""Starts api_test_server on free loopback ports for a test and stops it with SIGTERM; encodes
messages for the "protobuf" subprotocol with protoc."""

import functools
import os
import select
import signal
import socket
import subprocess

SOURCE_DIR = os.environ.get("NIMBRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../../.."))


def free_port_pair():
    """Two consecutive free loopback ports (free when asked; the test takes them at once)."""
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            first = probe.getsockname()[1]
        if first >= 65535:
            continue
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", first))
                b.bind(("127.0.0.1", first + 1))
            return first
        except OSError:
            continue


def written_so_far(log):
    """What a server has written so far to log, the file this process gave it as standard error.
    Read at offsets: the server writes through the same open file, so a seek would move its write
    position too, and its next lines would overwrite the start of the log."""
    data = b""
    while True:
        part = os.pread(log.fileno(), 1 << 20, len(data))
        if not part:
            return data
        data += part


def occupy(port):
    """A socket listening on the port, so that a server cannot bind it."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", port))
    taken.listen(1)
    return taken


class ApiServer:
    """api_test_server with the given ranges; ws_port and http_port are the bound ones (0 while
    every port is taken: wait_listening reads the ports once one frees). log, a file, receives
    the server's log (its standard error)."""

    def __init__(self, program, ws_range=None, http_range=None, debug_origins=False, env=None, log=None):
        if ws_range is None:
            first = free_port_pair()
            ws_range = (first, first + 1)
        if http_range is None:
            first = free_port_pair()
            http_range = (first, first + 1)
        args = [program, *map(str, ws_range), *map(str, http_range)]
        if debug_origins:
            args.append("debug-origins")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, env={**os.environ, **(env or {})})
        self._read_ports()

    def _read_ports(self):
        line = self.process.stdout.readline().decode()
        if not line:
            raise RuntimeError("api_test_server ended before it listened")
        self.ws_port, self.http_port = map(int, line.split())
        self.url = "ws://127.0.0.1:%d" % self.ws_port

    def wait_listening(self, seconds=20):
        """Reads the ports the server prints once a port of its range frees."""
        if not select.select([self.process.stdout], [], [], seconds)[0]:
            raise RuntimeError("api_test_server did not listen within %d s" % seconds)
        self._read_ports()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=30)
        self.process.stdout.close()
        return status


@functools.lru_cache(maxsize=None)
def protoc_encode(text):
    """The vexo.protocol.Message of protoc's text form, serialised."""
    return subprocess.run(
        ["protoc", "--encode=vexo.protocol.Message", "-I" + SOURCE_DIR, "-I/usr/include",
         "vexo/protocol/message.proto", "vexo/protocol/util.proto", "vexo/protocol/api.proto"],
        input=text.encode(), capture_output=True, check=True).stdout
