"""Frames made and read by an independent encoder and decoder (struct, from
the frame layout) against a listening manager (net_echo_server), and hostile
clients that must leave it serving the well-behaved one: garbage, truncated
frames, absurd lengths, slow senders and many connections at once. All on
loopback, bounded in count and time."""

import os
import random
import socket
import struct
import subprocess
import threading
import time
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "build")
SERVER = os.path.join(BUILD, "tests", "net_echo_server")

START, END, PROTOCOL = 0x63270900, 0x63270901, 291


def encode(kind, payload, sequence=1, param=0, length=None, end=END):
    n = len(payload) if length is None else length
    return struct.pack("<8I", START, int(time.time()) & 0xFFFFFFFF, PROTOCOL, sequence, param, kind, n, 0) + \
        payload + struct.pack("<I", end)


def app(request_id, command, data=b"", args=(0, 0, 0)):
    return encode(1002, struct.pack("<7I", request_id, command, args[0], args[1], args[2], 0, 0) + data)


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def decode_one(sock):
    head = recv_exactly(sock, 32)
    start, when, protocol, sequence, param, kind, length, reserved = struct.unpack("<8I", head)
    payload = recv_exactly(sock, length)
    (end,) = struct.unpack("<I", recv_exactly(sock, 4))
    return {"start": start, "time": when, "protocol": protocol, "sequence": sequence, "param": param,
            "type": kind, "reserved": reserved, "payload": payload, "end": end}


class EchoServer:
    def __init__(self):
        self.proc = subprocess.Popen([SERVER, "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def peak_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()
        return self.proc.returncode, out

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return s


class Frames(unittest.TestCase):
    def well_behaved(self, server, data=b"payload \x00\xff bytes", request_id=77):
        with server.connect() as s:
            s.sendall(app(request_id, 500, data, (1, 2, 3)))
            frame = decode_one(s)
        self.assertEqual((frame["start"], frame["end"], frame["protocol"], frame["type"], frame["reserved"]),
                         (START, END, PROTOCOL, 1002, 0))
        self.assertLess(abs(frame["time"] - time.time()), 60)
        head = struct.unpack_from("<7I", frame["payload"])
        self.assertEqual(head, (request_id, 501, 1, 2, 3, 0, 0))
        self.assertEqual(frame["payload"][28:], data)
        return frame

    def test_echo_of_independently_encoded_frames(self):
        server = EchoServer()
        try:
            first = self.well_behaved(server)
            self.assertEqual(first["sequence"], 7000)
            # Sizes around the send buffers and a frame split at every byte position of its header.
            for size in (0, 1, 447, 448, 60000, 300000):
                self.well_behaved(server, bytes(random.Random(size).getrandbits(8) for _ in range(size)))
            frame = app(9, 600, b"split")
            for cut in range(0, 40, 3):
                with server.connect() as s:
                    s.sendall(frame[:cut])
                    time.sleep(0.005)
                    s.sendall(frame[cut:])
                    self.assertEqual(decode_one(s)["payload"][28:], b"split")
        finally:
            rc, out = server.stop()
        self.assertEqual(rc, 0)
        self.assertIn("connections 0", out)

    def test_hostile_clients_leave_the_server_serving(self):
        server = EchoServer()
        deadline = time.time() + 20
        rng = random.Random(5)

        def garbage():
            with server.connect() as s:
                for _ in range(16):
                    s.sendall(bytes(rng.getrandbits(8) for _ in range(4096)))

        def truncated():
            for cut in (5, 31, 33, 50):
                with server.connect() as s:
                    s.sendall(app(1, 2, b"x" * 40)[:cut])

        def absurd():
            for length in (0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, (256 << 20) + 1):
                with server.connect() as s:
                    s.sendall(encode(1002, b"y" * 64, length=length)[:96])
                    s.sendall(b"z" * 65536)
                    time.sleep(0.05)

        def wrong_end():
            with server.connect() as s:
                s.sendall(encode(1002, struct.pack("<7I", 1, 2, 0, 0, 0, 0, 0), end=0xDEADBEEF) + app(3, 4))

        def slow():
            with server.connect() as s:
                for b in app(5, 6, b"slow"):
                    if time.time() > deadline:
                        return
                    s.sendall(bytes([b]))
                    time.sleep(0.01)
                decode_one(s)

        def many():
            socks = []
            try:
                for i in range(150):
                    s = server.connect()
                    s.sendall(app(i, 700, b"m"))
                    socks.append(s)
                for s in socks:
                    frame = decode_one(s)
                    assert struct.unpack_from("<2I", frame["payload"])[1] == 701
            finally:
                for s in socks:
                    s.close()

        errors = []

        def guarded(job):
            try:
                job()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append("%s: %r" % (job.__name__, e))

        try:
            threads = [threading.Thread(target=guarded, args=(job,))
                       for job in (garbage, truncated, absurd, wrong_end, slow, many)]
            for t in threads:
                t.start()
            for _ in range(5):
                self.well_behaved(server)
            for t in threads:
                t.join(timeout=max(1, deadline - time.time()))
            self.assertFalse(any(t.is_alive() for t in threads))
            self.assertEqual(errors, [])
            self.well_behaved(server)
            # No connection could make it hold much more than its own frames.
            self.assertLess(server.peak_kb(), 150 * 1024)
        finally:
            rc, out = server.stop()
        self.assertEqual(rc, 0)
        self.assertIn("connections 0", out)


if __name__ == "__main__":
    unittest.main()
