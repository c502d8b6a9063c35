#!/usr/bin/env python3
"""kelodr_check against the C++ stand-in server: the socket and the shared
memory transport between two processes (channel names, modes and removal, a
second client, a client that dies), and stream transfers across processes
driven by a Python client that speaks the frames itself, with hostile peers.

The shared-memory cases need the service ports 20206/20207/20214 (CTest
holds a resource lock for them); the stream cases use a free port."""
import contextlib
import fcntl
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

BIN = os.environ.get("KELO_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
SERVER = os.path.join(BIN, "kelodr_standin_server")
CHECK = os.path.join(BIN, "kelodr_check")

START_TAG, END_TAG, PROTOCOL = 0x63270900, 0x63270901, 291
STREAM_REQUEST, STREAM_END, STREAM_NEXT, STREAM_DATA, STREAM_FAILED = 1004, 1005, 1006, 1007, 1010
READY_LINES = "Status:ready\nNum processors:16\nKelo core version:3.50.04\n"


def env_with(ipc):
    env = dict(os.environ)
    env.pop("KELO_RT_USE_IPC", None)
    if ipc is not None:
        env["KELO_RT_USE_IPC"] = ipc
    return env


class Server:
    """The stand-in, its lines read on a thread."""

    def __init__(self, port, ipc=None, delay=0, seconds=20):
        self.proc = subprocess.Popen([SERVER, "-port=%d" % port, "-seconds=%d" % seconds, "-delay=%d" % delay],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env_with(ipc))
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.wait_line("listening on ", 10)
        if first is None:
            self.stop()
            raise RuntimeError("stand-in did not listen: " + self.proc.stderr.read())
        self.port = int(first.rsplit(":", 1)[1])

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, prefix, timeout, count=1):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [line for line in self.lines if line.startswith(prefix)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stderr.close()


def channel_entries(port, client_ports):
    """The shared-memory objects of this user for the service port and these clients."""
    markers = ["_%d.%d.%s" % (port, os.geteuid(), client) for client in client_ports]
    return sorted(name for name in os.listdir("/dev/shm") if any(name.endswith(m) for m in markers))


def client_port(line):
    return line.rsplit(" ", 1)[1]


@contextlib.contextmanager
def service_ports():
    """The service ports are one per machine: test runs of other checkouts wait too."""
    with open(os.path.join("/tmp", "kelo-dr-service-ports-%d.lock" % os.geteuid()), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def run_check(port, ipc=None):
    return subprocess.run([CHECK, "-host=127.0.0.1", "-port=%d" % port], capture_output=True, text=True,
                          env=env_with(ipc), timeout=30)


class SharedMemoryEndToEnd(unittest.TestCase):
    def run(self, result=None):
        with service_ports():
            return super().run(result)

    def test_socket_without_the_variable_and_shared_memory_with_it(self):
        for ipc, port, expected in ((None, 20207, "the socket"), ("1", 20207, "shared memory"),
                                    ("1", 20204, "the socket"), ("0", 20206, "the socket")):
            with self.subTest(ipc=ipc, port=port):
                server = Server(port, ipc)
                try:
                    result = run_check(port, ipc)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, READY_LINES)
                    line = server.wait_line("connection ", 5)
                    self.assertTrue(line and ("through %s from" % expected) in line, line)
                finally:
                    server.stop()
        # Only the server has the variable: the client makes no channels, so
        # the server speaks over the socket too.
        server = Server(20207, "1")
        try:
            result = run_check(20207, None)
            self.assertEqual((result.returncode, result.stdout), (0, READY_LINES), result.stderr)
            self.assertIn("through the socket", server.wait_line("connection ", 5))
        finally:
            server.stop()
        # A port outside the three, with the variable set.
        server = Server(0, "1")
        try:
            result = run_check(server.port, "1")
            self.assertEqual(result.stdout, READY_LINES)
            self.assertIn("through the socket", server.wait_line("connection ", 5))
        finally:
            server.stop()

    def test_channel_objects_exist_private_while_the_connection_lasts_and_go_after(self):
        server = Server(20214, "1", delay=1500)
        try:
            check = subprocess.Popen([CHECK, "-host=127.0.0.1", "-port=20214"], stdout=subprocess.PIPE,
                                     text=True, env=env_with("1"))
            port = client_port(server.wait_line("connection ", 5))
            time.sleep(0.3)
            entries = channel_entries(20214, [port])
            uid = os.geteuid()
            self.assertEqual(entries, sorted(["%s%d_20214.%d.%s" % (stem, ch, uid, port)
                                              for stem in ("TNetIPCBuffer", "sem.TNetDataReadyEvent",
                                                           "sem.TNetBufferBusyEvent") for ch in (0, 1)]))
            for name in entries:
                st = os.stat(os.path.join("/dev/shm", name))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, name)
                self.assertEqual(st.st_uid, uid)
            out, _ = check.communicate(timeout=20)
            self.assertEqual(out, READY_LINES)
            self.assertIsNotNone(server.wait_line("closed ", 5))
            deadline = time.monotonic() + 5
            while channel_entries(20214, [port]) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(channel_entries(20214, [port]), [])
        finally:
            server.stop()

    def test_two_clients_get_channels_of_their_own(self):
        server = Server(20206, "1", delay=1200)
        try:
            checks = [subprocess.Popen([CHECK, "-host=127.0.0.1", "-port=20206"], stdout=subprocess.PIPE,
                                       text=True, env=env_with("1")) for _ in range(2)]
            self.assertIsNotNone(server.wait_line("connection ", 5, count=2))
            ports = {client_port(server.wait_line("connection ", 1, count=i)) for i in (1, 2)}
            self.assertEqual(len(ports), 2)
            time.sleep(0.3)
            self.assertEqual(len(channel_entries(20206, ports)), 12)
            for check in checks:
                out, _ = check.communicate(timeout=20)
                self.assertEqual(out, READY_LINES)
            self.assertTrue(all("shared memory" in server.wait_line("connection ", 1, count=i) for i in (1, 2)))
        finally:
            server.stop()

    def test_a_reader_whose_peer_dies_ends_its_connection(self):
        server = Server(20207, "1", delay=3000)
        try:
            check = subprocess.Popen([CHECK, "-host=127.0.0.1", "-port=20207"], stdout=subprocess.PIPE,
                                     text=True, env=env_with("1"))
            port = client_port(server.wait_line("connection ", 5))
            time.sleep(0.2)
            self.assertEqual(len(channel_entries(20207, [port])), 6)
            check.send_signal(signal.SIGKILL)
            check.wait(5)
            # The server's reader sees the TCP connection gone, ends it and
            # removes the names (the dead client could not).
            self.assertIsNotNone(server.wait_line("closed ", 8))
            deadline = time.monotonic() + 5
            while channel_entries(20207, [port]) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(channel_entries(20207, [port]), [])
        finally:
            server.stop()


def frame(kind, payload, param=0, sequence=1):
    head = struct.pack("<8I", START_TAG, int(time.time()) & 0xFFFFFFFF, PROTOCOL, sequence, param, kind,
                       len(payload), 0)
    return head + payload + struct.pack("<I", END_TAG)


class FrameClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def send(self, kind, payload, param=0):
        self.sock.sendall(frame(kind, payload, param))

    def receive(self, timeout=10):
        """The next frame as (type, payload), or None when nothing comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 32:
                start, _, _, _, _, kind, length, _ = struct.unpack_from("<8I", self.buffer)
                assert start == START_TAG
                if len(self.buffer) >= length + 36:
                    payload = self.buffer[32:32 + length]
                    self.buffer = self.buffer[length + 36:]
                    if kind == 1008:  # the manager asks every new peer for its name
                        continue
                    return kind, payload
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data

    def close(self):
        self.sock.close()


def pattern_crc(size):
    i = bytes(range(256))
    crc = 0
    position = 0
    while position < size:
        n = min(size - position, 1 << 16)
        chunk = bytes(((p * 7 + (p >> 9)) & 255) for p in range(position, position + n))
        crc = zlib.crc32(chunk, crc)
        position += n
    return crc


def request(client, request_id, kind, index, data=None, announced=None):
    head = struct.pack("<6I", request_id, kind, 0xFFFFFFFF, index, 0, 0)
    if data is None:
        client.send(STREAM_REQUEST, head)
    else:
        client.send(STREAM_REQUEST, head + struct.pack("<I", len(data) if announced is None else announced) + data,
                    param=1)


class StreamsAcrossProcesses(unittest.TestCase):
    def setUp(self):
        self.server = Server(0)

    def tearDown(self):
        self.server.stop()

    def test_chunks_each_after_its_own_request_then_the_end(self):
        client = FrameClient(self.server.port)
        request(client, 77, 1, 5, struct.pack("<I", 2500000))
        sizes, crc = [], 0
        while True:
            got = client.receive()
            self.assertIsNotNone(got)
            kind, payload = got
            head = struct.unpack_from("<6I", payload)
            self.assertEqual((head[0], head[1], head[3]), (77, 1, 5))
            if kind == STREAM_END:
                self.assertEqual(head[5], 2500000)
                break
            self.assertEqual(kind, STREAM_DATA)
            sizes.append(len(payload) - 24)
            crc = zlib.crc32(payload[24:], crc)
            # The next chunk comes only when asked for.
            self.assertIsNone(client.receive(0.05))
            client.send(STREAM_NEXT, payload[:24])
        self.assertEqual(sizes, [1000000, 1000000, 500000])
        self.assertEqual(crc, pattern_crc(2500000))
        # An empty stream ends at once without a chunk; refused kinds end
        # with 1005, kind 8192 with 1010.
        for kind, data, expected in ((1, struct.pack("<I", 0), STREAM_END), (2, b"", STREAM_END),
                                     (8192, b"", STREAM_FAILED)):
            request(client, 90 + kind, kind, 1, data)
            got = client.receive()
            self.assertEqual(got[0], expected, (kind, got))
        client.close()

    def test_hostile_peers_are_ignored_and_the_honest_transfer_continues(self):
        honest = FrameClient(self.server.port)
        hostile = FrameClient(self.server.port)
        request(honest, 5, 1, 0, struct.pack("<I", 3000000))
        kind, first = honest.receive()
        self.assertEqual(kind, STREAM_DATA)
        serving_index = struct.unpack_from("<6I", first)[2]
        # Another connection names the honest transfer's index and request id.
        hostile.send(STREAM_NEXT, first[:24])
        hostile.send(STREAM_END, first[:24])
        # Chunks for transfers that do not exist or have ended.
        hostile.send(STREAM_DATA, struct.pack("<6I", 5, 1, serving_index, 0, 0, 0) + b"x" * 100)
        hostile.send(STREAM_NEXT, struct.pack("<6I", 5, 1, 1000000, 0, 0, 0))
        # Request data announced far longer than the payload.
        request(hostile, 6, 1, 0, b"\x10", announced=0x7FFFFFFF)
        got = hostile.receive(2)
        self.assertEqual(got[0], STREAM_END)  # 1 byte is no length: refused, nothing else
        self.assertIsNone(hostile.receive(0.3))
        self.assertIsNone(honest.receive(0.3))
        # The honest transfer goes on from where it was.
        honest.send(STREAM_NEXT, first[:24])
        position = 1000000
        while True:
            kind, payload = honest.receive()
            head = struct.unpack_from("<6I", payload)
            if kind == STREAM_END:
                self.assertEqual(head[5], 3000000)
                break
            position += len(payload) - 24
            self.assertEqual(head[5], position)
            honest.send(STREAM_NEXT, payload[:24])
        honest.close()
        hostile.close()
        self.assertIsNone(self.server.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
