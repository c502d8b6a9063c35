"""Peers that stall at the bridge's reply socket, over raw ZMTP: a peer that sends part of a
large frame and stops, and one that completes the handshake and then says nothing, are both
dropped after the socket's time-out (about ten seconds; slow for that), and the memory the
partial frames took goes with them. A peer that speaks keeps being served meanwhile.
"""

import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_process_test import BIN, LIBRARY, Host, host_env, read_log, resp  # noqa: E402


def zmtp_peer(port):
    """A raw TCP peer that has done ZMTP 3.1's greeting and handshake as a REQ socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    greeting = b"\xff" + b"\x00" * 8 + b"\x7f" + bytes([3, 1]) + b"NULL".ljust(20, b"\x00") + b"\x00" + b"\x00" * 31
    s.sendall(greeting)
    got = b""
    while len(got) < 64:
        chunk = s.recv(64 - len(got))
        if not chunk:
            raise RuntimeError("the server closed during the greeting")
        got += chunk
    body = b"\x05READY" + bytes([11]) + b"Socket-Type" + struct.pack(">I", 3) + b"REQ"
    s.sendall(bytes([0x04, len(body)]) + body)
    return s


def closed_by_server(s, deadline):
    """True once the server has closed the connection (what it sends meanwhile, pings, is read)."""
    s.settimeout(0.2)
    while time.time() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class StalledPeers(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelocef_home_")
        self.log = os.path.join(self.home, "ui.log")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_stalled_peers_are_dropped_and_their_memory_goes(self):
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            before = resident_kib(host.proc.pid)
            stalled = []
            for _ in range(4):
                s = zmtp_peer(port)
                # A delimiter, then a long frame of 64 MiB of which 48 MiB come.
                s.sendall(bytes([0x01, 0]) + bytes([0x02]) + struct.pack(">Q", 64 << 20))
                s.sendall(b"x" * (48 << 20))
                stalled.append(s)
            silent = zmtp_peer(port)
            started = time.time()
            # A peer that speaks is served meanwhile.
            ctx = zmq.Context()
            req = ctx.socket(zmq.REQ)
            req.setsockopt(zmq.LINGER, 0)
            req.connect("tcp://127.0.0.1:%d" % port)
            req.send(b'{"msgArgs":[],"msgName":"getSceneId"}')
            self.assertTrue(req.poll(20000))
            self.assertEqual(req.recv(), resp("").encode())
            during = resident_kib(host.proc.pid)
            deadline = time.time() + 60
            for s in stalled + [silent]:
                self.assertTrue(closed_by_server(s, deadline))
                s.close()
            dropped_after = time.time() - started
            end = time.time() + 30
            while resident_kib(host.proc.pid) > before + 64 * 1024 and time.time() < end:
                time.sleep(0.1)
            after = resident_kib(host.proc.pid)
            sys.stderr.write("stalled peers dropped after %.1f s; resident %d KiB before, %d while they stall, "
                             "%d after\n" % (dropped_after, before, during, after))
            # The speaking peer is still served.
            req.send(b'{"msgArgs":[],"msgName":"getSceneId"}')
            self.assertTrue(req.poll(20000))
            self.assertEqual(req.recv(), resp("").encode())
            ctx.destroy(linger=0)
            self.assertLess(after, before + 64 * 1024)
            host.run("shutdown")
        finally:
            host.close()


if __name__ == "__main__":
    unittest.main()
