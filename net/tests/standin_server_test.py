#!/usr/bin/env python3
"""kelodr_check against the C++ stand-in server: the socket and the shared
memory transport between two processes (channel names, modes and removal, a
second client, a client that dies), and stream transfers across processes
driven by a Python client that speaks the frames itself, with hostile peers.

The shared-memory cases need the service ports 20206/20207/20214 (CTest
holds a resource lock for them); the stream cases use a free port."""
import contextlib
import ctypes
import fcntl
import json
import mmap
import os
import shutil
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
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
PY_SERVER = os.path.join(SOURCE, "platform", "dr-server", "dr_server.py")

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


def service_entries(port):
    """Every shared-memory object of this user for the service port."""
    marker = "_%d.%d." % (port, os.geteuid())
    return sorted(name for name in os.listdir("/dev/shm") if marker in name)


def wait_until(condition, limit=20):
    """Whether the condition comes true (the limit only ends a failing test)."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return condition()
        time.sleep(0.02)
    return True


class PyServer:
    """dr_server.py: a server that never opens a client's channels."""

    def __init__(self, port, behaviour="noreply", seconds=30):
        self.proc = subprocess.Popen([sys.executable, PY_SERVER, "--port", str(port), "--behaviour", behaviour,
                                      "--seconds", str(seconds)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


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

    def test_channel_names_go_once_both_sides_hold_them(self):
        # The server removes the six names as soon as it has opened the client's objects:
        # the connection runs through shared memory without them, and nothing is left to
        # remove whichever side is killed later.
        server = Server(20214, "1", delay=1500)
        try:
            check = subprocess.Popen([CHECK, "-host=127.0.0.1", "-port=20214"], stdout=subprocess.PIPE,
                                     text=True, env=env_with("1"))
            line = server.wait_line("connection ", 5)
            self.assertIn("shared memory", line)
            self.assertEqual(channel_entries(20214, [client_port(line)]), [])
            out, _ = check.communicate(timeout=20)
            self.assertEqual(out, READY_LINES)
            self.assertIsNotNone(server.wait_line("closed ", 5))
            self.assertEqual(channel_entries(20214, [client_port(line)]), [])
        finally:
            server.stop()

    def test_every_wait_of_the_client_ends_within_its_five_seconds(self):
        # A server that does not use shared memory reads nothing of what the
        # client puts into its channels: the client's requests wait, each no
        # longer than the five seconds of the answer (it took 35 s, and 55 s
        # against a server that keeps the connection and reads nothing).
        for make in (lambda: Server(20207, None), lambda: PyServer(20207)):
            server = make()
            try:
                start = time.monotonic()
                result = run_check(20207, "1")
                took = time.monotonic() - start
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertGreater(took, 4.5)
                self.assertLess(took, 20)  # catches the old waits, not the machine's speed
            finally:
                server.stop()
            self.assertTrue(wait_until(lambda: service_entries(20207) == []), service_entries(20207))

    def test_a_killed_client_leaves_no_channel_for_good(self):
        # Killed while connected to a server that never opens its channels
        # (one without the setting): nobody else knows them, so the server
        # removes them once it sees the connection end, and a next client
        # finds none of them.
        server = Server(20207, None, delay=3000)
        try:
            check = subprocess.Popen([CHECK, "-host=127.0.0.1", "-port=20207"], stdout=subprocess.DEVNULL,
                                     env=env_with("1"))
            self.assertTrue(wait_until(lambda: len(service_entries(20207)) == 6), service_entries(20207))
            left = service_entries(20207)
            # Made private: this user's, for nobody else to open.
            for name in left:
                st = os.stat(os.path.join("/dev/shm", name))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, name)
                self.assertEqual(st.st_uid, os.geteuid())
            check.send_signal(signal.SIGKILL)
            check.wait(5)
            self.assertTrue(wait_until(lambda: service_entries(20207) == []), service_entries(20207))
            result = run_check(20207, "1")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(service_entries(20207), [])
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
            line = server.wait_line("connection ", 5)
            self.assertIn("shared memory", line)
            check.send_signal(signal.SIGKILL)
            check.wait(5)
            # The server's reader sees the TCP connection gone and ends it; the names went
            # when it opened the objects, so the dead client leaves none.
            self.assertIsNotNone(server.wait_line("closed ", 8))
            self.assertEqual(channel_entries(20207, [client_port(line)]), [])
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


class OutOfMemory(unittest.TestCase):
    """A request the server has no memory for is answered, or ends its
    connection: the peer never waits for a reply that will not come."""

    def test_an_echo_the_server_cannot_hold_twice_ends_its_connection(self):
        sys.path.insert(0, os.path.join(SOURCE, "utils", "tests"))
        import limited_run
        if limited_run.sanitized(SERVER):
            self.skipTest("no address-space limit under the address sanitizer")
        import resource
        # Room for the message once or twice, not for its copy and the
        # reply's frame besides (whichever of them fails, the peer must hear).
        limit = 700 << 20
        proc = subprocess.Popen([SERVER, "-port=0", "-seconds=60"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        try:
            port = int(proc.stdout.readline().rsplit(":", 1)[1])
            size = 200 << 20
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            head = struct.pack("<7I", 3, 600, 0, 0, 0, 0, 0)
            try:
                sock.sendall(frame(1002, head + bytes(size)))
            except OSError:
                pass  # dropped while it came in: heard
            # What comes back: the echo, or the end of the connection; never
            # silence while the connection stays (the limit ends a failing test).
            sock.settimeout(60)
            got = 0
            try:
                while got < size + 28 + 36:
                    data = sock.recv(1 << 20)
                    if not data:
                        break
                    got += len(data)
                heard = True
            except socket.timeout:
                heard = False
            except OSError:
                heard = True
            sock.close()
            self.assertTrue(heard, "no reply and the connection still open after 60 s (%d bytes came)" % got)
            # The server serves on.
            self.assertEqual(run_check(port).stdout, READY_LINES)
        finally:
            proc.kill()
            proc.wait(10)
            proc.stdout.close()
            proc.stderr.close()


def bring_loopback_up():
    """In a network namespace of its own the loopback interface starts down."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def fill_shm(leave):
    """Fills /dev/shm up to `leave` free bytes (a page at most less)."""
    path = "/dev/shm/filler"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    st = os.statvfs("/dev/shm")
    room = st.f_bavail * st.f_frsize - leave
    with open(path, "wb") as f:
        while room > 0:
            try:
                f.write(b"\0" * min(room, 65536))
                f.flush()
            except OSError:
                break
            room -= 65536


def frame_bytes(kind, payload, sequence=5000):
    head = struct.pack("<8I", START_TAG, 0, PROTOCOL, sequence, 0, kind, len(payload), 0)
    return head + payload + struct.pack("<I", END_TAG)


def sparse_peer_is_refused(uid):
    """A peer that makes its channels without backing them (all but the page
    of its own request) and leaves no byte free: the server must refuse it,
    not die by SIGBUS when it writes its reply. True when the server closed
    the peer's connection."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    libc.sem_post.argtypes = [ctypes.c_void_p]
    peer = socket.socket()
    peer.bind(("127.0.0.1", 0))
    suffix = "_20207.%d.%d" % (uid, peer.getsockname()[1])
    sems = {}
    for stem in ("TNetDataReadyEvent", "TNetBufferBusyEvent"):
        for channel in (0, 1):
            sems[stem, channel] = libc.sem_open(("/%s%d%s" % (stem, channel, suffix)).encode(), os.O_CREAT,
                                                0o600, 0 if stem == "TNetDataReadyEvent" else 1)
    views = []
    for channel in (0, 1):
        fd = os.open("/dev/shm/TNetIPCBuffer%d%s" % (channel, suffix), os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, 0x100100)
        views.append(mmap.mmap(fd, 0x100100))
        os.close(fd)
    request = frame_bytes(1002, struct.pack("<7I", 9, 4112, 0, 0, 0, 0, 1))
    views[1][0:4 + len(request)] = struct.pack("<I", len(request)) + request
    fill_shm(0)
    libc.sem_post(sems["TNetDataReadyEvent", 1])
    peer.connect(("127.0.0.1", 20207))
    peer.settimeout(20)
    try:
        closed = peer.recv(1) == b""
    except OSError:
        closed = True
    peer.close()
    return closed


def inside_full_shm():
    """Run in a mount and network namespace of its own, with a small tmpfs on
    /dev/shm: prints what each case gave as JSON."""
    bring_loopback_up()
    results = {}
    server = Server(20207, "1")
    try:
        results["sparse peer refused"] = sparse_peer_is_refused(os.geteuid())
        results["server alive"] = server.proc.poll() is None
        for leave in (0, 12 << 10, 16 << 10, 20 << 10, 1100 << 10):
            fill_shm(leave)
            result = run_check(20207, "1")
            results["free %d" % leave] = [result.returncode, result.stdout, result.stderr,
                                          sorted(n for n in os.listdir("/dev/shm") if "TNet" in n)]
        result = run_check(20207, None)
        results["socket client"] = [result.returncode, result.stdout]
        results["server alive at the end"] = server.proc.poll() is None
    finally:
        server.stop()
    print(json.dumps(results))


class FullSharedMemory(unittest.TestCase):
    """/dev/shm nearly full, in namespaces of the test's own: a small tmpfs
    of its own on /dev/shm, and a loopback of its own for the service port."""

    def test_a_full_dev_shm_is_an_error_with_its_reason_when_the_channel_is_made(self):
        prefix = ["unshare", "-mn"] if os.geteuid() == 0 else ["unshare", "-rmn"]
        if not shutil.which("unshare") or subprocess.run(prefix + ["true"]).returncode != 0:
            self.skipTest("no mount namespace of our own")
        script = 'mount -t tmpfs -o size=4m tmpfs /dev/shm && exec "$0" "$1" --inside-full-shm'
        out = subprocess.run(prefix + ["sh", "-c", script, sys.executable, os.path.abspath(__file__)],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        results = json.loads(out.stdout.splitlines()[-1])
        self.assertTrue(results["sparse peer refused"])
        self.assertTrue(results["server alive"])
        for leave in (0, 12 << 10, 16 << 10, 20 << 10, 1100 << 10):
            rc, stdout, stderr, left = results["free %d" % leave]
            with self.subTest(free=leave):
                # Exit 1 with the reason, never a signal, never 0 without a word.
                self.assertEqual((rc, stdout), (1, ""))
                self.assertEqual(stderr, "Failed to connect to server 127.0.0.1:20207: cannot make its shared-memory "
                                         "channel (No space left on device)\n")
                # Nothing of the client's is left (the server removed the
                # refused peer's channels with its connection).
                self.assertEqual(left, [])
        self.assertEqual(results["socket client"], [0, READY_LINES])
        self.assertTrue(results["server alive at the end"])


if __name__ == "__main__":
    if sys.argv[1:] == ["--inside-full-shm"]:
        inside_full_shm()
        sys.exit(0)
    unittest.main(verbosity=2)
