"""The bridge library between two processes over real ZeroMQ.

A C++ test host (tests/host) loads libkelocefapi.so by path and runs commands; the
interface application is either the kelozoui stand-in or a Python peer placed at its
path beside a copy of the library, which checks the bridge's messages byte for byte.
Python also plays the bridge's side against kelozoui, so the stand-in is checked too.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import zmq

BUILD = os.environ.get("KELO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
BIN = os.path.join(BUILD, "bin")
HOST = os.path.join(BUILD, "tests", "kelocefapi", "kelocef_test_host")
LIBRARY = os.path.join(BIN, "libkelocefapi.so")
KELOZOUI = os.path.join(BIN, "kelozoui-linux-x64", "kelozoui")
KELOCEF_DLL = os.path.join(BUILD, "platform-test", "libkelocef_dll.so")


class Host:
    """The C++ host as a child process: one command in, one line out."""

    def __init__(self, library, env, args_after=()):
        self.proc = subprocess.Popen([HOST, library] + list(args_after), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, encoding="latin-1")
        self.events = []
        first = self.proc.stdout.readline().strip()
        assert first.startswith("bound "), first
        self.bound = int(first.split()[1])

    def run(self, command, timeout=40):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("host ended: " + self.proc.stderr.read())
            line = line.rstrip("\n")
            if line.startswith("event "):
                self.events.append(line)
                continue
            return line

    def close(self):
        try:
            self.run("quit")
        except Exception:
            pass
        code = self.proc.wait(timeout=10)
        self.stderr = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stdin.close()
        # Under the sanitizers a report (a leak once the library is unloaded, too) fails the host.
        for report in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
            assert report not in self.stderr, self.stderr
        assert code == 0, "host exit %d: %s" % (code, self.stderr)


def with_sanitizer_options(env):
    """The environment with the sanitizers' options of this run (their suppressions among them)."""
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LD_PRELOAD"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


def host_env(home, **extra):
    env = with_sanitizer_options({"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                                  "KELO_DEBUG_OUTPUT": "stderr"})
    env.update(extra)
    return env


def read_log(path, until=lambda entries: len(entries) > 0, timeout=10):
    """The stand-in's log, once it holds what until asks for (it writes as it goes)."""
    end = time.time() + timeout
    while True:
        entries = []
        if os.path.exists(path):
            with open(path, "rb") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        if until(entries) or time.time() > end:
            return entries
        time.sleep(0.02)


# The Python peer that stands where kelozoui would: it reports, sends a script of raw
# requests (lists of parts, as latin-1 texts) and records the raw bytes of every reply
# and action. A step {"waitAction": name} waits until that action has come. The script's
# "hold" {"name", "arg"} leaves that action unanswered until the test creates the file
# "release" in the peer's folder (at most 20 s), so the bridge's client is known to wait.
PEER = textwrap.dedent(r'''
    #!/usr/bin/python3
    import json, os, sys, time, zmq
    record_path = os.path.join(os.environ["PEER_DIR"], "record.json")
    script = json.load(open(os.path.join(os.environ["PEER_DIR"], "script.json")))
    record = {"argv": sys.argv, "cwd": os.getcwd(),
              "env": {k: v for k, v in os.environ.items() if k.startswith("KELOCEF_") or k == "PATH"},
              "replies": [], "actions": []}
    def save():
        with open(record_path + ".tmp", "w") as f:
            json.dump(record, f)
        os.replace(record_path + ".tmp", record_path)
    ctx = zmq.Context()
    rep = ctx.socket(zmq.REP); rep.setsockopt(zmq.LINGER, 0)
    port = rep.bind_to_random_port("tcp://127.0.0.1")
    req = ctx.socket(zmq.REQ); req.setsockopt(zmq.LINGER, 0)
    req.connect("tcp://127.0.0.1:" + os.environ["KELOCEF_SCENE_PORT"])
    hold = script.get("hold")
    def held(raw):
        m = json.loads(raw)
        return hold is not None and m["msgName"] == hold["name"] and m["msgArgs"] == [hold["arg"]]
    def serve(deadline):
        while time.time() < deadline:
            if rep.poll(5):
                raw = rep.recv()
                record["actions"].append(raw.decode("latin-1")); save()
                if held(raw):
                    release = os.path.join(os.environ["PEER_DIR"], "release")
                    end = time.time() + 20
                    while not os.path.exists(release) and time.time() < end:
                        time.sleep(0.005)
                if b'"shutdown"' in raw and json.loads(raw)["msgName"] == "shutdown":
                    rep.send(b'{"msgArgs":[],"msgName":"shutdownOK"}')
                    return "shutdown"
                rep.send(b'{"msgArgs":[],"msgName":":resp"}')
            if os.getppid() == 1:
                return "orphan"
        return None
    if not script.get("silent"):
        steps = [{"send": ['{"msgName":"kelocefLaunched","msgArgs":["%d"]}' % port]}] + script["steps"]
    else:
        steps = []
    for step in steps:
        if "send" in step:
            parts = [p.encode("latin-1") for p in step["send"]]
            req.send_multipart(parts)
            while not req.poll(5):
                if serve(time.time() + 0.005) in ("shutdown", "orphan"):
                    sys.exit(0)
            record["replies"].append(req.recv().decode("latin-1")); save()
        elif "waitAction" in step:
            def seen(a):
                m = json.loads(a)
                return m["msgName"] == step["waitAction"] and ("arg" not in step or m["msgArgs"] == [step["arg"]])
            while not any(seen(a) for a in record["actions"]):
                if serve(time.time() + 0.005) in ("shutdown", "orphan"):
                    sys.exit(0)
    save()
    while serve(time.time() + 3600) is None:
        pass
''').lstrip()


class PeerFolder:
    """A copy of the library beside a Python peer at the interface application's path."""

    def __init__(self, steps, silent=False, with_dll=False, hold=None, with_converter=False):
        self.root = tempfile.mkdtemp(prefix="kelocef_peer_")
        shutil.copy(LIBRARY, self.root)
        if with_converter:
            shutil.copy(os.path.join(BUILD, "platform-test", "libklmatconvert.so"), self.root)
        shutil.copy(os.path.join(BIN, "libkelowindowsystem.so"), self.root)
        shutil.copy(os.path.join(BIN, "KeloPlugins.json"), self.root)
        os.makedirs(os.path.join(self.root, "kelozoui-linux-x64"))
        self.program = os.path.join(self.root, "kelozoui-linux-x64", "kelozoui")
        with open(self.program, "w") as f:
            f.write(PEER.replace("/usr/bin/python3", sys.executable if sys.executable else "/usr/bin/python3"))
        os.chmod(self.program, 0o755)
        with open(os.path.join(self.root, "script.json"), "w") as f:
            json.dump({"steps": steps, "silent": silent, "hold": hold}, f)
        self.library = os.path.join(self.root, "libkelocefapi.so")

    def record(self, wait_for=lambda r: True, timeout=20):
        path = os.path.join(self.root, "record.json")
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(path):
                with open(path) as f:
                    r = json.load(f)
                if wait_for(r):
                    return r
            time.sleep(0.02)
        raise AssertionError("the peer did not get there: " + (open(path).read() if os.path.exists(path) else "-"))

    def env(self, home, **extra):
        return host_env(home, PEER_DIR=self.root, **extra)

    def release(self):
        open(os.path.join(self.root, "release"), "w").close()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def child_processes(pid):
    """The processes whose parent is pid, with their states ("Z": ended but not collected)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found[int(entry)] = fields[0]
    return found


def names(messages):
    return [json.loads(m)["msgName"] for m in messages]


def ask_once(port, request=b'{"msgArgs":[],"msgName":"getSceneId"}', timeout_ms=20000):
    """One request as a process of this user sends it; the reply, or None when none comes."""
    ctx = zmq.Context()
    try:
        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.connect("tcp://127.0.0.1:%d" % port)
        req.send(request)
        return req.recv() if req.poll(timeout_ms) else None
    finally:
        ctx.destroy(linger=0)


def resp(*args):
    return json.dumps({"msgArgs": list(args), "msgName": ":resp"}, separators=(",", ":")).replace("/", "\\/")


def error_(*args):
    return json.dumps({"msgArgs": list(args), "msgName": ":error"}, separators=(",", ":")).replace("/", "\\/")


class BridgeWithKelozoui(unittest.TestCase):
    """The library as it ships: the stand-in interface application beside it."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelocef_home_")
        self.log = os.path.join(self.home, "ui.log")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_start_actions_and_shutdown(self):
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertEqual(host.bound, 136)
            cwd = host.run("cwd")
            line = host.run("init %s -" % BIN)
            self.assertTrue(line.startswith("init 1"), line)
            self.assertLess(int(line.split("ms=")[1]), 15000)
            self.assertEqual(host.run("cwd"), cwd)
            self.assertEqual(host.run("init %s -" % BIN).split()[1], "1")  # a second init: at once
            start = read_log(self.log)[0]["start"]
            self.assertEqual(start["argv"], [KELOZOUI, os.path.join(BIN, "content")])
            self.assertEqual(os.path.realpath(start["cwd"]), os.path.realpath(os.path.dirname(KELOZOUI)))
            env = start["env"]
            self.assertEqual(env["KELOCEF_HOST_APP"], "unknown_hostapp")
            self.assertEqual(env["KELOCEF_PARENT_PID"], str(host.proc.pid))
            self.assertEqual(os.path.realpath(env["KELOCEF_ROOT_FOLDER"]), os.path.realpath(BIN))
            self.assertGreaterEqual(int(env["KELOCEF_SCENE_PORT"]), 45454)
            cache = os.path.join(self.home, ".local/share/Marvane/unknown_hostapp/cache")
            self.assertEqual(env["KELOCEF_CACHE_FOLDER"], cache)
            self.assertTrue(os.path.isdir(cache))

            host.run("show main")
            host.run("sendMessage main msg -")  # a null payload posts nothing
            host.run("loadURL main http://127.0.0.1/x")
            host.run("sleep 300")
            pumped = int(host.run("pumpcount").split()[1])
            self.assertGreater(pumped, 0)
            self.assertEqual(len(child_processes(host.proc.pid)), 1)
            line = host.run("shutdown")
            self.assertLess(int(line.split("ms=")[1]), 2000)
            # The interface confirmed and ended: its exit was collected, nothing defunct stays.
            self.assertEqual(child_processes(host.proc.pid), {})
            self.assertEqual(host.run("sdkbound"), "sdkbound 0")
            self.assertGreater(int(host.run("pumpcount").split()[1]), pumped)
            self.assertEqual(host.run("shutdown").split()[0], "shutdown")  # does nothing
            log = read_log(self.log, lambda l: len([e for e in l if "action" in e]) >= 3)
            actions = [e["action"] for e in log if "action" in e]
            self.assertEqual(actions, [{"msgArgs": ["main"], "msgName": "windowShow"},
                                       {"msgArgs": ["main", "http://127.0.0.1/x"], "msgName": "windowLoadURL"},
                                       {"msgArgs": [], "msgName": "shutdown"}])
            launched = [e for e in log if "request" in e][0]
            self.assertEqual(launched["request"]["msgName"], "kelocefLaunched")
        finally:
            host.close()

    def test_the_reply_socket_lies_in_a_folder_of_the_user_alone_until_the_end(self):
        # The port is the library's own; the reply socket behind it listens in a folder of the
        # host's user, made under XDG_RUNTIME_DIR (here the home), and gone once the host ends.
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log, XDG_RUNTIME_DIR=self.home))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            folders = [f for f in os.listdir(self.home) if f.startswith("kelocef-")]
            self.assertEqual(len(folders), 1, folders)
            folder = os.path.join(self.home, folders[0])
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
            self.assertEqual(os.listdir(folder), ["reply"])
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            self.assertEqual(ask_once(port), resp("").encode())
            host.run("shutdown")
        finally:
            host.close()
        self.assertFalse(os.path.exists(folder))

    def test_a_later_start_removes_the_socket_folder_of_a_killed_host_only(self):
        # A host killed by SIGKILL leaves its folder; the next start of the same user removes
        # it (and says so), and leaves a running host's folder and a link of that name alone.
        env = dict(KELO_FAKEUI_LOG=self.log, XDG_RUNTIME_DIR=self.home)
        folders = lambda: sorted(f for f in os.listdir(self.home) if f.startswith("kelocef-"))
        target = os.path.join(self.home, "target")
        os.mkdir(target, 0o700)
        os.symlink(target, os.path.join(self.home, "kelocef-Linked"))
        killed = Host(LIBRARY, host_env(self.home, **env))
        live = Host(LIBRARY, host_env(self.home, **env))
        debug = os.path.join(self.home, "debug.txt")
        later = None
        try:
            self.assertTrue(killed.run("init %s -" % BIN).startswith("init 1"))
            left = folders()
            self.assertTrue(live.run("init %s -" % BIN).startswith("init 1"))
            running = sorted(set(folders()) - set(left))
            killed.proc.send_signal(signal.SIGKILL)
            killed.proc.wait()
            for pipe in (killed.proc.stdin, killed.proc.stdout, killed.proc.stderr):
                pipe.close()
            self.assertEqual(len(running), 1)
            later = Host(LIBRARY, host_env(self.home, KELO_DEBUG_OUTPUT=debug, **env))
            self.assertTrue(later.run("init %s -" % BIN).startswith("init 1"))
            now = folders()
            for name in left:
                if name != "kelocef-Linked":
                    self.assertNotIn(name, now)
                    with open(debug) as f:
                        self.assertIn("The socket folder %s of a host that has ended is removed"
                                      % os.path.join(self.home, name), f.read())
            self.assertIn(running[0], now)
            self.assertIn("kelocef-Linked", now)
            self.assertTrue(os.path.isdir(target))
        finally:
            if later:
                later.close()
            live.close()

    def test_the_reply_socket_takes_no_connection_but_the_relays(self):
        # A client of the host's own user that finds the reply socket's folder and connects to
        # it past the relay would reach ZeroMQ unguarded: a retrying request socket with its own
        # heartbeat, gone while the request thread is busy, made it abort the host. Only the
        # host's process (its relay) gets through; the port serves on.
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log, XDG_RUNTIME_DIR=self.home))
        ctx = zmq.Context()
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            folder = [f for f in os.listdir(self.home) if f.startswith("kelocef-")][0]
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            for kind in (zmq.REQ, zmq.DEALER):
                client = ctx.socket(kind)
                client.setsockopt(zmq.LINGER, 0)
                client.setsockopt(zmq.HEARTBEAT_IVL, 20)
                monitor = client.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED | zmq.EVENT_DISCONNECTED)
                client.connect("ipc://" + os.path.join(self.home, folder, "reply"))
                client.send_multipart([b"", b'{"msgArgs":[],"msgName":"getSceneId"}'] if kind == zmq.DEALER
                                      else [b'{"msgArgs":[],"msgName":"getSceneId"}'])
                # ZeroMQ tries again and again: the first event tells whether it got through.
                self.assertTrue(monitor.poll(20000))
                event = struct.unpack("=hi", monitor.recv_multipart()[0])[0]
                self.assertEqual(event, zmq.EVENT_DISCONNECTED)
                client.close()
                monitor.close()
            self.assertEqual(ask_once(port), resp("").encode())
            host.run("shutdown")
        finally:
            ctx.destroy(linger=0)
            host.close()

    def test_a_client_that_correlates_its_retries_gets_the_answer_to_its_last(self):
        # The retry form of the request pattern: ZMQ_REQ_RELAXED with ZMQ_REQ_CORRELATE, whose
        # requests carry an id before the empty frame. It asks while the request thread is busy,
        # asks again, and takes only the answer to its last try.
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        ctx = zmq.Context()
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            self.assertEqual(host.run("scene s"), "scene 1")
            client = ctx.socket(zmq.REQ)
            client.setsockopt(zmq.LINGER, 0)
            client.setsockopt(zmq.REQ_RELAXED, 1)
            client.setsockopt(zmq.REQ_CORRELATE, 1)
            client.connect("tcp://127.0.0.1:%d" % port)
            client.send(b'{"msgArgs":[],"msgName":"getSceneId"}')
            self.assertTrue(client.poll(20000))
            self.assertEqual(client.recv(), resp("s").encode())
            self.assertEqual(host.run("gate G held"), "gated")
            client.send(b'{"msgArgs":[],"msgName":"held"}')
            end = time.time() + 30
            while not any(e.startswith("event G ") for e in host.events) and time.time() < end:
                host.run("sleep 10")
            self.assertTrue(any(e.startswith("event G ") for e in host.events))
            client.send(b'{"msgArgs":[],"msgName":"getSceneId"}')
            self.assertEqual(host.run("open G"), "opened")
            self.assertTrue(client.poll(20000))
            self.assertEqual(client.recv(), resp("s").encode())
            client.close()
            host.run("shutdown")
        finally:
            ctx.destroy(linger=0)
            host.close()

    def test_an_interface_that_cannot_confirm_is_ended_and_collected(self):
        # A stopped interface confirms nothing and ignores SIGTERM until it runs again:
        # after the handshake's time-out it is killed and its exit collected.
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            children = child_processes(host.proc.pid)
            self.assertEqual(len(children), 1)
            stopped = list(children)[0]
            os.kill(stopped, signal.SIGSTOP)
            try:
                line = host.run("shutdown")
                left = child_processes(host.proc.pid)
            finally:
                # One left behind would hold the host's output open and the test with it.
                if stopped in child_processes(host.proc.pid):
                    os.kill(stopped, signal.SIGKILL)
            ms = int(line.split("ms=")[1])
            self.assertTrue(2900 <= ms < 8000, line)
            self.assertEqual(left, {})
        finally:
            host.close()

    def test_an_interface_killed_midway_leaves_nothing(self):
        # Killed while the host runs on: its exit is collected at once rather than at the
        # host's shutdown, and the host keeps no more threads or descriptors for it.
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            children = child_processes(host.proc.pid)
            self.assertEqual(len(children), 1)

            def counts():
                return (len(os.listdir("/proc/%d/task" % host.proc.pid)),
                        len(os.listdir("/proc/%d/fd" % host.proc.pid)))

            threads, descriptors = counts()

            def settled():
                now = counts()
                return now[0] <= threads and now[1] <= descriptors

            os.kill(list(children)[0], signal.SIGKILL)
            # The thread and descriptors that served the interface go once its exit is
            # collected, each a moment after it: the test waits for the counts to come
            # back (a leak keeps them up for good) rather than reading them once.
            end = time.time() + 30
            while (child_processes(host.proc.pid) or not settled()) and time.time() < end:
                time.sleep(0.02)
            self.assertEqual(child_processes(host.proc.pid), {})
            self.assertLessEqual(counts()[0], threads)
            self.assertLessEqual(counts()[1], descriptors)
            # Nothing confirms the shutdown now: it waits its time and has nothing to end.
            self.assertEqual(host.run("shutdown").split()[0], "shutdown")
            self.assertEqual(child_processes(host.proc.pid), {})
        finally:
            host.close()

    def test_a_held_port_is_skipped(self):
        # Hold the first port from 45454 that is free now; the bridge must take a later one.
        held = socket.socket()
        port = 45454
        while True:
            try:
                held.bind(("127.0.0.1", port))
                held.listen(1)
                break
            except OSError:
                port += 1
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s host" % BIN).startswith("init 1"))
            scene_port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            # Other test runs on this machine may take ports too: the held one is never given.
            self.assertNotEqual(scene_port, port)
            self.assertGreaterEqual(scene_port, 45454)
            # Only the loopback serves it.
            addresses = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
            for address in addresses:
                if address.startswith("127.") or ":" in address:
                    continue
                probe = socket.socket()
                probe.settimeout(2)
                self.assertNotEqual(probe.connect_ex((address, scene_port)), 0)
                probe.close()
            probe = socket.create_connection(("127.0.0.1", scene_port), timeout=2)
            probe.close()
            self.assertTrue(os.path.isdir(os.path.join(self.home, ".local/share/Marvane/host/cache")))
        finally:
            host.run("shutdown")
            host.close()
            held.close()

    def test_sdk_folder_without_the_library(self):
        empty = tempfile.mkdtemp(prefix="kelocef_nosdk_")
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            cwd = host.run("cwd")
            self.assertTrue(host.run("init %s -" % empty).startswith("init 0"))
            self.assertEqual(host.run("cwd"), cwd)
            # Again: the bind is tried again and fails again; nothing else starts twice.
            self.assertTrue(host.run("init %s -" % empty).startswith("init 0"))
            self.assertEqual(host.run("sdkbound"), "sdkbound 0")
            # The server and the launch ran all the same.
            self.assertTrue(any("request" in e for e in read_log(self.log, lambda l: any("request" in e for e in l))))
            self.assertLess(int(host.run("shutdown").split("ms=")[1]), 100)  # nothing bound: nothing done
            host.run("sleep 100")
            self.assertFalse(any("action" in e for e in read_log(self.log)))
            # With the right folder the library is bound; the interface already runs.
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("sdkbound"), "sdkbound 1")
            self.assertEqual(len([e for e in read_log(self.log) if "start" in e]), 1)
            self.assertEqual(len(child_processes(host.proc.pid)), 1)
            host.run("shutdown")
        finally:
            host.close()
            shutil.rmtree(empty)
        self.assertIn("libKeloSDKLibrary.so", host.stderr)

    def test_init_after_shutdown_starts_again(self):
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            host.run("shutdown")
            self.assertEqual(child_processes(host.proc.pid), {})
            self.assertEqual(host.run("sdkbound"), "sdkbound 0")
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("sdkbound"), "sdkbound 1")
            starts = [e["start"] for e in read_log(self.log, lambda l: len([e for e in l if "start" in e]) >= 2)
                      if "start" in e]
            self.assertEqual(len(starts), 2)
            self.assertEqual(len(child_processes(host.proc.pid)), 1)
            # The new interface application is served, and its shutdown confirmed and collected.
            port = int(starts[1]["env"]["KELOCEF_SCENE_PORT"])
            self.assertEqual(ask_once(port), resp("").encode())
            host.run("show main")
            self.assertLess(int(host.run("shutdown").split("ms=")[1]), 2000)
            self.assertEqual(child_processes(host.proc.pid), {})
            launches = [e for e in read_log(self.log) if "request" in e and e["request"]["msgName"] == "kelocefLaunched"]
            self.assertEqual(len(launches), 2)
            actions = [e["action"]["msgName"] for e in read_log(self.log) if "action" in e]
            self.assertEqual(actions, ["shutdown", "windowShow", "shutdown"])
        finally:
            host.close()

    def test_inits_at_once_start_up_once(self):
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertEqual(host.run("inits 4 %s" % BIN), "inits 4")
            self.assertEqual(len(child_processes(host.proc.pid)), 1)
            self.assertEqual(len([e for e in read_log(self.log) if "start" in e]), 1)
            host.run("shutdown")
            self.assertEqual(child_processes(host.proc.pid), {})
        finally:
            host.close()

    def test_a_forked_child_ends_at_once_and_leaves_the_host_serving(self):
        # The child has none of the library's threads: its exit waits for none of them, takes
        # none of their locks and leaves the host's socket folder alone. A child that waited
        # for them would take three of the library's 2 s waits (or hang on a lock a thread of
        # the parent held), so it is known by its end coming later than 5 s; it takes
        # milliseconds.
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log, XDG_RUNTIME_DIR=self.home))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            folders = [f for f in os.listdir(self.home) if f.startswith("kelocef-")]
            for _ in range(5):
                line = host.run("fork")
                self.assertTrue(line.startswith("fork exit 0"), line)
                self.assertLess(int(line.split("ms=")[1]), 5000, line)
            self.assertEqual([f for f in os.listdir(self.home) if f.startswith("kelocef-")], folders)
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            self.assertEqual(ask_once(port), resp("").encode())
            host.run("shutdown")
        finally:
            host.close()

    def test_no_cache_folder_without_home(self):
        env = host_env(self.home, KELO_FAKEUI_LOG=self.log)
        del env["HOME"]
        host = Host(LIBRARY, env)
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(read_log(self.log)[0]["start"]["env"]["KELOCEF_CACHE_FOLDER"], "")
            host.run("shutdown")
        finally:
            host.close()
        self.assertIn("No cache file", host.stderr)

    def test_standalone_mode_passes_the_host_arguments(self):
        for mode, expected in (("1", ["-a", "b c"]), ("true", [])):
            log = self.log + mode
            host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=log, ZOUI_STANDALONE_MODE=mode),
                        args_after=["-a", "b c"])
            try:
                self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
                argv = read_log(log)[0]["start"]["argv"]
                # Every argument of the host after its program, the library path included.
                self.assertEqual(argv, [KELOZOUI, os.path.join(BIN, "content")] + ([LIBRARY] if expected else [])
                                 + expected)
                host.run("shutdown")
            finally:
                host.close()


# A peer that runs as "nobody", the other user of the machine (the tests run as root): it
# connects to the bridge's port, sends one raw request and prints what became of it: the
# reply, or "dropped" once its connection went.
FOREIGN_PEER = textwrap.dedent(r'''
    import os, sys, zmq
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
    ctx = zmq.Context()
    req = ctx.socket(zmq.REQ); req.setsockopt(zmq.LINGER, 0)
    monitor = req.get_monitor_socket(zmq.EVENT_DISCONNECTED)
    req.connect("tcp://127.0.0.1:" + sys.argv[1])
    req.send(sys.argv[2].encode())
    poller = zmq.Poller()
    poller.register(req, zmq.POLLIN)
    poller.register(monitor, zmq.POLLIN)
    ready = dict(poller.poll(60000))
    if req in ready:
        print("reply " + req.recv().decode())
    elif monitor in ready:
        print("dropped")
    else:
        print("nothing")
''').lstrip()


# A reply socket of "nobody" where the interface application's would be: it prints its port,
# then "got" and each message that reaches it.
FOREIGN_LISTENER = textwrap.dedent(r'''
    import os, sys, zmq
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
    ctx = zmq.Context()
    rep = ctx.socket(zmq.REP); rep.setsockopt(zmq.LINGER, 0)
    print(rep.bind_to_random_port("tcp://127.0.0.1"), flush=True)
    while True:
        if rep.poll(100):
            print("got " + rep.recv().decode(), flush=True)
            rep.send(b'{"msgArgs":[],"msgName":":resp"}')
''').lstrip()


# A raw ZMTP peer of "nobody" that has its request queued before the bridge refuses its
# connection: it first fills /proc/net/tcp with listening sockets (so that placing a peer
# takes the bridge a while), does the handshake, sends one request and waits until its
# connection is closed. It prints "closed" then.
FOREIGN_QUEUED = textwrap.dedent(r"""
    import os, resource, socket, struct, sys
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
    # Listening sockets that make /proc/net/tcp long, so that placing a peer takes the bridge a
    # while. On an address of their own they take no port another test binds on 127.0.0.1, and
    # fewer of them (ports in use elsewhere) only make the wait shorter.
    keep = []
    for i in range(8000):
        l = socket.socket()
        try:
            l.bind(("127.0.0.2", 0)); l.listen(1)
        except OSError:
            l.close()
            break
        keep.append(l)
    def frame(data, more=False, cmd=False):
        flags = (1 if more else 0) | (4 if cmd else 0)
        if len(data) > 255:
            return bytes([flags | 2]) + struct.pack(">Q", len(data)) + data
        return bytes([flags, len(data)]) + data
    ready = frame(b"\x05READY\x0bSocket-Type" + struct.pack(">I", 3) + b"REQ", cmd=True)
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"\xff" + b"\x00" * 8 + b"\x7f\x03\x00NULL" + b"\x00" * 48 + ready)
    got = b""
    try:
        while len(got) < 66 or len(got) < 66 + got[65]:
            c = s.recv(4096)
            if not c:
                break
            got += c
        s.sendall(frame(b"", more=True) + frame(sys.argv[2].encode()))
        while s.recv(4096):
            pass
    except OSError:
        pass
    print("closed", flush=True)
""").lstrip()


def task_masks(pid):
    """The blocked signals of each thread of the process, by thread id."""
    masks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("SigBlk:"):
                        masks[int(tid)] = int(line.split()[1], 16)
        except OSError:
            pass
    return masks


class BridgeAgainstHostileSides(unittest.TestCase):
    """Another user's process at the bridge's port, a host that unloads the library under a
    busy request, a host handler that throws, and the signals the library's threads leave
    to the host."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelocef_home_")
        os.chmod(self.home, 0o700)
        self.log = os.path.join(self.home, "ui.log")
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.cleanup()
        shutil.rmtree(self.home, ignore_errors=True)

    def foreign_request(self, port, text):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a peer as another user")
        script = os.path.join(self.home, "foreign.py")
        with open(script, "w") as f:
            f.write(FOREIGN_PEER)
        os.chmod(script, 0o644)
        return subprocess.run(["/usr/bin/python3", script, str(port), text], capture_output=True, text=True,
                              timeout=120, cwd="/").stdout.strip()

    def test_a_peer_of_another_user_is_refused(self):
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            self.assertEqual(host.run("scene s"), "scene 1")
            self.assertEqual(host.run("plugin /M MtlSingleBRDF"), "plugin /M")
            target = os.path.join(self.home, "secret.klmat")
            with open(target, "w") as f:
                f.write("mine")
            os.chmod(target, 0o600)
            for text in ('{"msgArgs":["/M","%s"],"msgName":"saveKLMat"}' % target,
                         '{"msgArgs":["intruder"],"msgName":"newScene"}'):
                outcome = self.foreign_request(port, text)
                # Dropped at its connection, or (had it been quicker) answered with the refusal.
                self.assertTrue(outcome == "dropped" or ("only processes of its own user" in outcome
                                                         and outcome.startswith('reply {"msgArgs"')), outcome)
            with open(target) as f:
                self.assertEqual(f.read(), "mine")
            # A process of the host's user is served as before.
            self.assertEqual(ask_once(port), resp("s").encode())
            host.run("shutdown")
        finally:
            host.close()
        self.assertIn("is refused: the peer is a process of user 65534, and the bridge serves only processes of its "
                      "own user (0)", host.stderr)

    def test_a_refused_request_left_under_a_descriptor_taken_again(self):
        # ZeroMQ keeps a message of a connection that has gone, and names its connection by
        # the descriptor alone. Another user's request waits while a host handler holds the
        # server; its connection is refused and closed, and a connection of the host's user
        # takes the descriptor: the waiting request must not pass as that one's.
        if os.geteuid() != 0:
            self.skipTest("needs root to run a peer as another user")
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        script = os.path.join(self.home, "queued.py")
        with open(script, "w") as f:
            f.write(FOREIGN_QUEUED)
        os.chmod(script, 0o644)
        ctx = zmq.Context()
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            self.assertEqual(host.run("scene s"), "scene 1")
            self.assertEqual(host.run("plugin /M MtlSingleBRDF"), "plugin /M")
            target = os.path.join(self.home, "secret.klmat")
            with open(target, "w") as f:
                f.write("mine")
            os.chmod(target, 0o600)
            self.assertEqual(host.run("gate G held"), "gated")
            busy = ctx.socket(zmq.REQ)
            busy.setsockopt(zmq.LINGER, 0)
            busy.connect("tcp://127.0.0.1:%d" % port)
            busy.send(b'{"msgArgs":[],"msgName":"held"}')
            end = time.time() + 30
            while not any(e.startswith("event G ") for e in host.events) and time.time() < end:
                host.run("sleep 10")
            self.assertTrue(any(e.startswith("event G ") for e in host.events))
            foreign = subprocess.run(["/usr/bin/python3", script, str(port),
                                      '{"msgArgs":["/M","%s"],"msgName":"saveKLMat"}' % target],
                                     capture_output=True, text=True, timeout=120, cwd="/")
            self.assertEqual(foreign.stdout.strip(), "closed", foreign.stderr)
            # The host's user connects again (the interface application after a restart).
            again = ctx.socket(zmq.REQ)
            again.setsockopt(zmq.LINGER, 0)
            again.setsockopt(zmq.REQ_RELAXED, 1)
            monitor = again.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
            again.connect("tcp://127.0.0.1:%d" % port)
            self.assertTrue(monitor.poll(20000))  # the bridge has taken the connection
            self.assertEqual(host.run("open G"), "opened")
            self.assertTrue(busy.poll(20000))
            self.assertEqual(busy.recv(), resp().encode())
            # The new connection is served (its first request may be refused while the
            # refused one's is still waiting: the two cannot be told apart until then).
            replies = []
            for attempt in range(3):
                again.send(b'{"msgArgs":[],"msgName":"getSceneId"}')
                self.assertTrue(again.poll(20000))
                replies.append(again.recv().decode())
                if replies[-1] == resp("s"):
                    break
            self.assertEqual(replies[-1], resp("s"), replies)
            with open(target) as f:
                self.assertEqual(f.read(), "mine")
            host.run("shutdown")
        finally:
            ctx.destroy(linger=0)
            host.close()

    def test_an_interface_of_another_user_gets_no_action(self):
        # A process of the host's user points the actions at a port where another user's
        # process listens (the interface's own port, taken after it ended, would be the
        # same): the library places the far end and sends it nothing.
        if os.geteuid() != 0:
            self.skipTest("needs root to run a peer as another user")
        debug = os.path.join(self.home, "debug.txt")
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log, KELO_DEBUG_OUTPUT=debug))
        script = os.path.join(self.home, "listener.py")
        with open(script, "w") as f:
            f.write(FOREIGN_LISTENER)
        os.chmod(script, 0o644)
        listener = subprocess.Popen(["/usr/bin/python3", script], stdout=subprocess.PIPE, text=True, cwd="/")
        ctx = zmq.Context()
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])
            foreign = int(listener.stdout.readline())
            req = ctx.socket(zmq.REQ)
            req.setsockopt(zmq.LINGER, 0)
            req.connect("tcp://127.0.0.1:%d" % port)
            req.send(('{"msgArgs":["%d"],"msgName":"kelocefLaunched"}' % foreign).encode())
            self.assertTrue(req.poll(20000))
            self.assertEqual(req.recv(), resp().encode())
            host.run("show secret")
            refusal = ("is refused: the peer is a process of user 65534, and the bridge serves only processes of its "
                       "own user (0)")
            def written():
                if not os.path.exists(debug):
                    return ""
                with open(debug, errors="replace") as f:
                    return f.read()
            end = time.time() + 60
            while refusal not in written() and time.time() < end:
                time.sleep(0.02)
            self.assertIn(refusal, written())
        finally:
            ctx.destroy(linger=0)
            listener.kill()
            got = listener.communicate()[0]
            host.close()
        self.assertNotIn("got", got)

    def test_a_request_that_runs_out_of_memory_is_answered(self):
        # The host is given 250 MiB of address space beyond what it holds: a request within
        # the bounds (2.5 million arguments, about 120 MiB parsed) whose handling then needs
        # more is answered ":error" "out of memory", and the next request is served.
        if "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ:
            self.skipTest("the sanitizers reserve address space of their own")
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        ctx = zmq.Context()
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("register A big"), "registered big")
            with open("/proc/%d/status" % host.proc.pid) as f:
                size = [int(line.split()[1]) for line in f if line.startswith("VmSize:")][0]
            subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--as=%d" % ((size << 10) + (250 << 20))],
                           check=True)
            port = int(read_log(self.log)[0]["start"]["env"]["KELOCEF_SCENE_PORT"])

            def ask(text):
                req = ctx.socket(zmq.REQ)
                req.setsockopt(zmq.LINGER, 0)
                req.connect("tcp://127.0.0.1:%d" % port)
                req.send(text)
                self.assertTrue(req.poll(120000))
                return json.loads(req.recv())
            reply = ask(b'{"msgName":"big","msgArgs":[' + b",".join([b'"' + b"a" * 16 + b'"'] * 2500000) + b']}')
            self.assertEqual(reply["msgName"], ":error")
            self.assertIn("out of memory", reply["msgArgs"][0])
            self.assertEqual(ask(b'{"msgName":"getSceneId","msgArgs":[]}'), {"msgArgs": [""], "msgName": ":resp"})
        finally:
            ctx.destroy(linger=0)
            host.close()

    def test_the_library_threads_leave_the_ending_signals_to_the_host(self):
        host = Host(LIBRARY, host_env(self.home, KELO_FAKEUI_LOG=self.log))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            host.run("show w")  # the action client's thread and its connection
            read_log(self.log, lambda l: any("action" in e for e in l))
            masks = task_masks(host.proc.pid)
            self.assertGreaterEqual(len(masks), 3)  # the host's thread, the request and action threads
            self.assertEqual(masks.pop(host.proc.pid) & (1 << (signal.SIGTERM - 1)), 0)
            ending = sum(1 << (sig - 1) for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE,
                                                     signal.SIGTERM))
            for tid, mask in masks.items():
                self.assertEqual(mask & ending, ending, "thread %d blocks %x" % (tid, mask))
            host.run("shutdown")
        finally:
            host.close()

    def test_unloading_the_library_under_a_busy_request(self):
        # The host's handler holds the request thread; the host unloads the library meanwhile
        # and then lets the handler return: the thread goes on in mapped code and answers.
        peer = PeerFolder([{"waitAction": "registerEvent", "arg": "held"},
                           {"send": ['{"msgArgs":[],"msgName":"held"}']},
                           {"send": ['{"msgArgs":[],"msgName":"getSceneId"}']}])
        self.peers.append(peer)
        host = Host(peer.library, peer.env(self.home))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("gate G held"), "gated")
            end = time.time() + 30
            while not any(e.startswith("event G ") for e in host.events) and time.time() < end:
                host.run("sleep 10")
            self.assertTrue(any(e.startswith("event G ") for e in host.events))
            self.assertEqual(host.run("unload"), "unload 0 mapped=1")
            self.assertEqual(host.run("open G"), "opened")
            rec = peer.record(lambda r: len(r["replies"]) == 3)
            self.assertEqual(rec["replies"][1:], [resp(), resp("")])
        finally:
            host.close()

    def test_a_handler_that_throws_an_int(self):
        peer = PeerFolder([{"waitAction": "registerEvent", "arg": "boom"},
                           {"send": ['{"msgArgs":["x"],"msgName":"boom"}']},
                           {"send": ['{"msgArgs":[],"msgName":"getSceneId"}']}])
        self.peers.append(peer)
        host = Host(peer.library, peer.env(self.home))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("thrower T boom"), "thrower")
            rec = peer.record(lambda r: len(r["replies"]) == 3)
            self.assertEqual(rec["replies"][1:], [error_('The request "boom" failed: an unknown error'), resp("")])
            # The host's own raise of it: the export returns, nothing reaches the host.
            self.assertEqual(host.run("call1 boom y"), "called")
            host.run("shutdown")
        finally:
            host.close()
        self.assertIn("KeloCef_handlerCall1: an unknown error", host.stderr)


class BridgeWithPythonPeer(unittest.TestCase):
    """Python in the interface application's place: the bridge's bytes, exactly."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelocef_home_")
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.cleanup()
        shutil.rmtree(self.home, ignore_errors=True)

    def peer(self, steps, **kw):
        p = PeerFolder(steps, **kw)
        self.peers.append(p)
        return p

    def test_messages_and_the_skeleton_rows(self):
        send = lambda *parts: {"send": list(parts)}
        odd = 's/1\x7f\\"\\\\\\n\\t\\u0001\u00e9'  # JSON text of: s/1 DEL " \ LF TAB 0x01 e-acute
        peer = self.peer([
            {"waitAction": "registerEvent", "arg": "ready"},
            send('{"msgArgs":["a","b"],"msgName":"probe"}'),
            send('{"msgName":"probe","msgArgs":["a","b"]}'),
            send('{"msgName":"probe","msgArgs":[1,true,null,"x",0.5,[1],{"a":1},false]}'),
            send('{"msgName":"probe","msgArgs":"text"}'),
            send('{"msgName":"get', 'Names","msgArgs":["split"]}'),
            send('not json'),
            send('{"msgName":"probe"}'),
            send('{"msgArgs":["one"],"msgName":"unheard"}'),
            send('{"msgArgs":[],"msgName":"newScene"}'),
            send('{"msgArgs":[],"msgName":"getSceneId"}'),
            send('{"msgArgs":["s1"],"msgName":"newScene"}'),
            send('{"msgArgs":[],"msgName":"getSceneId"}'),
            send('{"msgArgs":["0"],"msgName":"kelocefLaunched"}'),
            send('{"msgArgs":["70000"],"msgName":"kelocefLaunched"}'),
            send('{"msgArgs":["12ab"],"msgName":"kelocefLaunched"}'),
            send('{"msgArgs":["1;tcp://127.0.0.1:1"],"msgName":"kelocefLaunched"}'),
            send('{"msgArgs":[],"msgName":"kelocefLaunched"}'),
            send('{"msgArgs":[],"msgName":"query"}'),
            send('{"msgArgs":["nobody"],"msgName":"query"}'),
            send('{"msgArgs":["ask","extra"],"msgName":"query"}'),
            send('{"msgArgs":["%s"],"msgName":"newScene"}' % odd),
            send('{"msgArgs":[],"msgName":"getSceneId"}'),
        ])
        host = Host(peer.library, peer.env(self.home))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            host.run("register A probe")
            host.run("register B probe")
            host.run("register G getNames")
            host.run("register U unheard")
            host.run("register N newScene")
            host.run("register Q ask r1 r2")
            host.run("register Z ready")
            rec = peer.record(lambda r: len(r["replies"]) == 23 and
                              sum(1 for a in r["actions"] if "queryRespond" in a) >= 2)
            host.run("sleep 50")
            replies = rec["replies"]
            self.assertEqual(replies[0], resp())  # kelocefLaunched carried out, with no scene too
            self.assertEqual(replies[1:5], [resp()] * 4)  # unrecognised requests: ":resp", no scene needed
            # A request of two parts is refused before any of it reaches the bridge.
            self.assertEqual(replies[5], error_("The request is refused: a request of more than one part"))
            self.assertEqual(replies[6], error_("The request is not a bridge message: the request is not a JSON "
                                                "text: byte 0 is not a value"))
            self.assertEqual(replies[7], error_('The request is not a bridge message: the request has no '
                                                '"msgArgs" member'))
            self.assertEqual(replies[8], resp())
            self.assertTrue(replies[9].startswith('{"msgArgs":["Failed assertion: \\"msg.args.size() == 1\\" at: '),
                            replies[9])
            self.assertEqual(replies[10], resp(""))
            self.assertEqual(replies[11], resp())
            self.assertEqual(replies[12], resp("s1"))
            for i, port in zip(range(13, 17), ("0", "70000", "12ab", "1;tcp://127.0.0.1:1")):  # bad ports
                self.assertEqual(replies[i], error_('"%s" is not a port number from 1 to 65535' % port))
            # The argument-less kelocefLaunched and query.
            self.assertEqual(replies[17], error_("kelocefLaunched needs the port of the interface application's "
                                                 "reply socket"))
            self.assertEqual(replies[18], error_("query needs the name of the event it asks"))
            self.assertEqual(replies[19:22], [resp()] * 3)
            self.assertEqual(json.loads(replies[22])["msgArgs"], [json.loads('"%s"' % odd)])
            # Byte for byte: msgArgs first, no blanks, "/" and 0x7F escaped as picojson does.
            for raw in replies + rec["actions"]:
                value = json.loads(raw)
                self.assertEqual(raw, json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
                                 .replace("/", "\\/").replace("\x7f", "\\u007f"))
            self.assertIn("\\u007f", replies[22])

            events = host.events
            probe_a = [e for e in events if e.startswith("event A ")]
            probe_b = [e for e in events if e.startswith("event B ")]
            self.assertEqual(len(probe_a), 4)
            self.assertEqual(len(probe_b), 4)
            self.assertLess(events.index(probe_a[0]), events.index(probe_b[0]))
            args = [e.split(" args=")[1].split(" mainthread=")[0] for e in probe_a]
            self.assertEqual(args, ['["a","b"]', '["a","b"]',
                                    '["1","true","null","x","0.5","array","object","false"]', '[]'])
            self.assertTrue(all(e.endswith("mainthread=0") for e in events), events)
            self.assertEqual(len([e for e in events if e.startswith("event G ")]), 0)
            self.assertIn('args=["one"]', [e for e in events if e.startswith("event U ")][0])
            # newScene without its argument raised nothing; the two good ones did.
            self.assertEqual(len([e for e in events if e.startswith("event N ")]), 2)
            ask = [e for e in events if e.startswith("event Q ")]
            self.assertEqual(len(ask), 1)
            self.assertIn('"ask" wait=0 args=["extra"]', ask[0])
            actions = rec["actions"]
            self.assertEqual(names(actions)[:7], ["registerEvent"] * 7)
            self.assertIn('{"msgArgs":["nobody"],"msgName":"queryRespond"}', actions)
            self.assertIn('{"msgArgs":["ask","r1","r2"],"msgName":"queryRespond"}', actions)
        finally:
            host.run("shutdown")
            host.close()
        self.assertIn('Failed assertion: "msg.args.size() == 1" at: ', host.stderr)

    def test_actions_order_refresh_and_shutdown(self):
        peer = self.peer([{"waitAction": "registerEvent", "arg": "ready"},
                          {"send": ['{"msgArgs":["mat"],"msgName":"newScene"}']}],
                         hold={"name": "registerEvent", "arg": "ready"})
        host = Host(peer.library, peer.env(self.home))
        try:
            self.assertEqual(host.run("select /x"), "select 0")  # no scene yet
            host.run("show early")  # before the launch: dropped for good
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            host.run("register Z ready")
            # The peer has "registerEvent" and holds its reply until released.
            peer.record(lambda r: "registerEvent" in names(r["actions"]))
            for command in ("refresh", "show w", "refresh", "hide w", "refresh", "showInactive w",
                            "devTools w", "sendMessage w m p", "loadURL w u", "show -"):
                host.run(command)
            peer.release()
            rec = peer.record(lambda r: len(r["actions"]) >= 8)
            # The last refresh replaced the two queued before it and stands where it was posted.
            self.assertEqual(names(rec["actions"]), ["registerEvent", "windowShow", "windowHide", "refreshUI",
                                                     "windowShowInactive", "showDevTools", "windowSendMessage",
                                                     "windowLoadURL"])
            self.assertEqual(json.loads(rec["actions"][6])["msgArgs"], ["w", "m", "p"])
            self.assertEqual(host.run("select /nothing"), "select 0")
            line = host.run("shutdown")
            self.assertLess(int(line.split("ms=")[1]), 2000)
            self.assertEqual(names(peer.record(lambda r: "shutdown" in names(r["actions"]))["actions"])[-1],
                             "shutdown")
        finally:
            host.close()

    def test_host_events_and_queries(self):
        peer = self.peer([{"waitAction": "registerEvent", "arg": "b"},
                          {"send": ['{"msgArgs":["b"],"msgName":"query"}']},
                          {"send": ['{"msgArgs":["a"],"msgName":"query"}']}])
        host = Host(peer.library, peer.env(self.home))
        try:
            self.assertEqual(host.run("register H a r"), "registered a")  # before the launch: not sent
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("register H b r"), "registered b")  # the last name wins
            host.run("call2 b x y")
            host.run("call1 b -")  # a null text raises nothing
            host.run("call3 b 1 2 3")
            # Both queries are performed without a scene too (answered "No active scene"), and H
            # stays registered under "a": each of the four events is answered with H's last name.
            peer.record(lambda r: len(r["replies"]) == 3 and len(r["actions"]) >= 5)
            host.run("sleep 100")
            rec = peer.record()
            self.assertEqual(rec["actions"], ['{"msgArgs":["b"],"msgName":"registerEvent"}'] +
                             ['{"msgArgs":["b","r"],"msgName":"queryRespond"}'] * 4)
            self.assertEqual(rec["replies"][1:], [error_("No active scene")] * 2)
            calls = [e for e in host.events if e.endswith("mainthread=1")]
            self.assertEqual(calls, ['event H "b" wait=0 args=["x","y"] mainthread=1',
                                     'event H "b" wait=0 args=["1","2","3"] mainthread=1'])
            queries = [e for e in host.events if e.endswith("mainthread=0")]
            self.assertEqual(queries, ['event H "b" wait=0 args=[] mainthread=0'] * 2)
        finally:
            host.run("shutdown")
            host.close()

    def test_the_material_converter_beside_the_library(self):
        material = ('<klmat><Asset url="/Old"><plugin><keloplugin version="8" name="TexNoise"/></plugin>'
                    '</Asset></klmat>').encode()
        old = os.path.join(self.home, "old.klmat")
        with open(old, "wb") as f:
            f.write(bytes(b ^ 0x5A for b in material))  # the stand-in converter's own format
        plain = os.path.join(self.home, "plain.klmat")
        with open(plain, "wb") as f:
            f.write(material.replace(b"/Old", b"/Plain"))
        for with_converter, wanted in ((True, "/Old"), (False, "-")):
            peer = self.peer([], with_converter=with_converter)
            host = Host(peer.library, peer.env(self.home))
            try:
                self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
                self.assertEqual(host.run("scene s"), "scene 1")
                self.assertEqual(host.run("loadxmlfile " + old), "loadxmlfile " + wanted)
                self.assertEqual(host.run("loadxmlfile " + plain), "loadxmlfile /Plain")
                host.run("shutdown")
                # The converter is freed at shutdown; XML files still read.
                self.assertEqual(host.run("loadxmlfile " + old), "loadxmlfile -")
                self.assertEqual(host.run("loadxmlfile " + plain), "loadxmlfile /Plain#1")
            finally:
                host.close()

    def test_a_silent_interface_and_shutdown_without_reply(self):
        peer = self.peer([], silent=True)
        host = Host(peer.library, peer.env(self.home))
        try:
            before = int(host.run("pumpcount").split()[1])
            line = host.run("init %s -" % BIN, timeout=60)
            ms = int(line.split("ms=")[1])
            self.assertTrue(19500 <= ms < 30000, line)
            during = int(host.run("pumpcount").split()[1])
            self.assertGreater(during - before, 1000)
            host.run("show w")
            line = host.run("shutdown")
            ms = int(line.split("ms=")[1])
            self.assertTrue(2900 <= ms < 6000, line)
            self.assertEqual(peer.record()["actions"], [])
            # It never confirmed: it was ended and its exit collected.
            self.assertEqual(child_processes(host.proc.pid), {})
        finally:
            host.close()


class RenderSetupThroughTheHost(unittest.TestCase):
    """The host builds a scene through the exports and hands its own renderer (its own copy
    of the binding, the one stand-in library) to KeloCef_sceneSetupLumkitRender."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelocef_home_")
        cache = os.path.join(self.home, ".local/share/Marvane/unknown_hostapp/cache")
        os.makedirs(cache)
        hosts = {"Host0": {"enabled": "1", "ip": "10.0.0.1", "name": "a"},
                 "Host1": {"enabled": "0", "ip": "10.0.0.2", "name": "b"},
                 "Host2": {"enabled": "1", "ip": "10.0.0.3", "name": "c"}}
        with open(os.path.join(cache, "zoui-cache.json"), "w") as f:
            json.dump({"drManagerState": {"hosts": hosts, "mode": 1}, "other": True}, f)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_scene_into_the_hosts_renderer(self):
        host = Host(LIBRARY, host_env(self.home))
        try:
            self.assertTrue(host.run("init %s -" % BIN).startswith("init 1"))
            self.assertEqual(host.run("sdk %s" % BIN), "sdk 1")
            self.assertEqual(host.run("scene render"), "scene 1")
            for name, cls in (("/Node", "Node"), ("/Mat", "BRDFKeloMtl"), ("/Tex", "TexCombineColor"),
                              ("/Settings", "SettingsRTEngine"), ("/Hidden", "TexNoise noexport")):
                self.assertEqual(host.run("plugin %s %s" % (name, cls)), "plugin " + name)
            for command in ("param /Node material /Mat",
                            "param /Node transform Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), "
                            "Vector(0, 0, 1)), Vector(0, 0, 5))",
                            "param /Mat diffuse /Tex", "param /Mat bump_map /Hidden",
                            "param /Tex color Color(1, 0.5, 0)", "param /Settings undersampling 2"):
                self.assertEqual(host.run(command), "param 1", command)
            # Read on the first call from the stored state, as the export reads it.
            self.assertEqual(host.run("drmode"), "drmode 1")
            self.assertEqual(host.run("drhosts"), "drhosts 1 10.0.0.1;10.0.0.3")
            self.assertEqual(host.run("setup"), "setup")
            self.assertEqual(host.run("hosts"), "hosts 10.0.0.1;10.0.0.3")
            self.assertEqual(host.run("setup"), "setup")  # the earlier hosts are removed first
            self.assertEqual(host.run("hosts"), "hosts 10.0.0.1;10.0.0.3")

            def words(plugin, prop):
                data = bytes.fromhex(host.run("words %s %s" % (plugin, prop)).split()[1])
                return data
            color = words("/Tex", "color")
            self.assertEqual(struct.unpack("<ifff", color), (5, 1.0, 0.5, 0.0))
            code, ref = struct.unpack("<ii", words("/Node", "material"))
            self.assertEqual(code, 10)
            self.assertGreater(ref, 0)
            self.assertEqual(struct.unpack("<ii", words("/Settings", "undersampling")), (0, 4))
            self.assertEqual(struct.unpack("<i", words("SettingsJPEG@1", "quality")[:4]), (0,))
            self.assertEqual(struct.unpack("<ii", words("SettingsJPEG@1", "quality")), (0, 100))

            dump = os.path.join(self.home, "scene.dump")
            self.assertEqual(host.run("dump " + dump), "dumped 1")
            with open(dump, encoding="utf-8") as f:
                got = f.read().split("\n", 1)[1]
            golden = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "render_setup_host.dump")
            if os.environ.get("KELO_WRITE_GOLDEN"):
                with open(golden, "w", encoding="utf-8") as f:
                    f.write(got)
            with open(golden, encoding="utf-8") as f:
                self.assertEqual(got, f.read())
            # The no-export plugin was made (empty) because /Mat refers to it.
            self.assertIn("\n/Hidden\tTexNoise\n", "\n" + got)

            self.assertEqual(host.run("renderplugin /Mat"), "renderplugin 0")  # its closure holds /Hidden
            self.assertEqual(host.run("renderplugin /Tex"), "renderplugin 1")
            self.assertEqual(host.run("renderplugin /none"), "renderplugin 0")
            host.run("shutdown")
            # After shutdown the bridge's binding is gone: nothing is set, nothing crashes.
            self.assertEqual(host.run("setup"), "setup")
            self.assertEqual(host.run("renderplugin /Tex"), "renderplugin 0")
        finally:
            host.close()


class KelozouiAgainstPython(unittest.TestCase):
    """Python plays the bridge's side against the stand-in."""

    def bridge_side(self):
        """A scratch folder and the bridge's reply socket on a free port, both gone after the test."""
        folder = tempfile.mkdtemp(prefix="kelozoui_")
        self.addCleanup(shutil.rmtree, folder)
        ctx = zmq.Context()
        self.addCleanup(ctx.destroy, linger=0)
        rep = ctx.socket(zmq.REP)
        rep.setsockopt(zmq.LINGER, 0)
        return folder, ctx, rep, rep.bind_to_random_port("tcp://127.0.0.1")

    def start_standin(self, args, env, folder):
        """The stand-in, ended after the test (before the socket and folder go) if it still runs."""
        proc = subprocess.Popen(args, env=with_sanitizer_options(dict(env)), cwd=folder)

        def end():
            if proc.poll() is None:
                proc.kill()
                proc.wait()

        self.addCleanup(end)
        return proc

    def test_protocol_script_and_log(self):
        folder, ctx, rep, port = self.bridge_side()
        script = os.path.join(folder, "script")
        with open(script, "w") as f:
            f.write('{"msgName":"getSceneId","msgArgs":[]}\n{"msgName":"newScene","msgArgs":["x"]}\n')
        log = os.path.join(folder, "log")
        env = {"PATH": "/usr/bin:/bin", "KELOCEF_SCENE_PORT": str(port), "KELOCEF_PARENT_PID": str(os.getpid()),
               "KELO_FAKEUI_SCRIPT": script, "KELO_FAKEUI_LOG": log, "KELOCEF_HOST_APP": "h"}
        proc = self.start_standin([KELOZOUI, "content"], env, folder)
        self.assertTrue(rep.poll(10000))
        launched = json.loads(rep.recv())
        self.assertEqual(launched["msgName"], "kelocefLaunched")
        ui_port = int(launched["msgArgs"][0])
        rep.send(b'{"msgArgs":[],"msgName":":resp"}')
        req = ctx.socket(zmq.REQ)
        req.setsockopt(zmq.LINGER, 0)
        req.connect("tcp://127.0.0.1:%d" % ui_port)
        req.send(b'{"msgArgs":["w"],"msgName":"windowShow"}')
        self.assertTrue(req.poll(5000))
        self.assertEqual(req.recv(), b'{"msgArgs":[],"msgName":":resp"}')
        for expected in ("getSceneId", "newScene"):
            self.assertTrue(rep.poll(5000))
            self.assertEqual(json.loads(rep.recv())["msgName"], expected)
            rep.send(b'{"msgArgs":["r"],"msgName":":resp"}')
        req.send(b'{"msgArgs":[],"msgName":"shutdown"}')
        self.assertTrue(req.poll(5000))
        self.assertEqual(json.loads(req.recv())["msgName"], "shutdownOK")
        self.assertEqual(proc.wait(timeout=10), 0)
        entries = read_log(log)
        self.assertEqual(entries[0]["start"]["argv"], [KELOZOUI, "content"])
        self.assertEqual(entries[0]["start"]["env"]["KELOCEF_HOST_APP"], "h")
        kinds = [list(e)[0] if len(e) == 1 else "request" for e in entries[1:]]
        self.assertEqual(sorted(kinds), ["action", "action", "request", "request", "request"])
        self.assertEqual([e["reply"]["msgArgs"] for e in entries if "reply" in e], [[], ["r"], ["r"]])

    def test_leaves_when_its_parent_is_gone(self):
        # A parent that ends at once: the stand-in notices and leaves by itself.
        folder, ctx, rep, port = self.bridge_side()
        parent = subprocess.Popen(["/bin/true"])
        parent.wait()
        env = {"PATH": "/usr/bin:/bin", "KELOCEF_SCENE_PORT": str(port), "KELOCEF_PARENT_PID": str(parent.pid)}
        proc = self.start_standin([KELOZOUI], env, folder)
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_refuses_a_port_that_is_not_a_number(self):
        for value in ("12ab", "0", "70000", "", "1;2"):
            proc = subprocess.run([KELOZOUI], env={"KELOCEF_SCENE_PORT": value}, capture_output=True, timeout=10)
            self.assertEqual(proc.returncode, 2, value)


if __name__ == "__main__":
    unittest.main()
