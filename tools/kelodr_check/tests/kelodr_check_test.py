"""kelodr_check end to end against the status-server stand-in
(platform/dr-server/dr_server.py, written from the frame layout, not from our
code): standard output, standard error and exit code for each behaviour of
the server and for the command lines. The slow cases (a run that waits the
full five seconds) run at the same time."""

import concurrent.futures
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("KELO_BIN_DIR", "")
SRC = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TOOL = os.path.join(BIN, "kelodr_check")
SERVER = os.path.join(SRC, "platform", "dr-server", "dr_server.py")

USAGE = "Usage: kelodr_check -host=ip -port=num\n"
PARSE_ERROR = "Error parsing command line\n" + USAGE
VERSION = "Kelo core version:3.50.04\n"
READY = "Status:ready\nNum processors:16\n" + VERSION


class StandIn:
    """One run of the stand-in server with a behaviour."""

    def __init__(self, behaviour, workdir):
        self.log = os.path.join(workdir, "requests-%s.jsonl" % behaviour)
        self.proc = subprocess.Popen([sys.executable, SERVER, "--behaviour", behaviour, "--log", self.log],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1])

    def finish(self):
        self.proc.wait(timeout=15)
        self.proc.stdout.close()
        with open(self.log) as f:
            return [json.loads(line) for line in f]


def run_check(args, env=None, prefix=()):
    start = time.time()
    full_env = dict(os.environ)
    full_env.pop("KELO_DR_CONTROLPORT", None)
    full_env.update(env or {})
    proc = subprocess.Popen(list(prefix) + [TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=full_env)
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out.decode(), err.decode(), time.time() - start


def run_check_rusage(args):
    """Like run_check, also the child's peak resident size in kB."""
    start = time.time()
    proc = subprocess.Popen([TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out.decode(), err.decode(), time.time() - start, usage.ru_maxrss


BEHAVIOURS = [
    # behaviour, standard output, waits the full five seconds
    ("ready", READY, False),
    ("busy", "Status:busy\nConnected:192.168.5.77\nNum processors:8\n" + VERSION, False),
    ("error", "Status:error\nNum processors:4\n" + VERSION, False),
    ("status3", "Num processors:12\n" + VERSION, False),
    ("exact52", READY, False),
    ("revision", READY + "Kelo revision info: r1234 test build\n", False),
    ("revision_nonul", READY + "Kelo revision info: r77 no end\n", False),
    # The server's text neither adds lines nor reaches the terminal as control bytes.
    ("revision_control", READY + "Kelo revision info: r9?[31m red?Status:error???\u00e9\n", False),
    ("short", "status:Protocol error\n", False),
    ("split", READY, False),
    ("trickle", READY, False),
    ("garbage", READY, False),
    ("othercmd", READY, False),
    ("hostname", READY, False),
    # Only one whole reply to the program's own request is printed.
    ("many", READY, False),
    ("otherid", READY, False),
    ("broadcast", READY, False),
    ("noendtag", "", True),
    ("noreply", "", True),
    ("close", "", True),
    ("truncated", "", True),
    ("absurd", "", True),
    ("badend", "", True),
]


class ServerBehaviours(unittest.TestCase):
    def test_every_behaviour(self):
        with tempfile.TemporaryDirectory() as work:
            def one(case):
                behaviour = case[0]
                server = StandIn(behaviour, work)
                result = run_check_rusage(["-host=127.0.0.1", "-port=%d" % server.port])
                return case, result, server.finish()

            with concurrent.futures.ThreadPoolExecutor(len(BEHAVIOURS)) as pool:
                results = list(pool.map(one, BEHAVIOURS))
        for (behaviour, expected, waits), (rc, out, err, seconds, peak_kb), requests in results:
            with self.subTest(behaviour=behaviour):
                self.assertEqual((rc, out, err), (0, expected, ""))
                # Runs without an answer wait the full five seconds (only a lower bound
                # holds on a loaded machine; the upper one catches a hang).
                if waits:
                    self.assertGreater(seconds, 4.5)
                self.assertLess(seconds, 30)
                # An announced length of 4 GB must not make the program allocate it.
                self.assertLess(peak_kb, 200 * 1024)
                if behaviour not in ("close",):
                    self.check_requests(requests)

    def check_requests(self, requests):
        """The status request (sequence 7000), then the host-name request (7001)."""
        self.assertGreaterEqual(len(requests), 1)
        first = requests[0]
        self.assertEqual((first["type"], first["sequence"], first["protocol"], first["length"]), (1002, 7000, 291, 28))
        request_id = first["head"][0]
        self.assertEqual(request_id % 2, 1)
        self.assertEqual(first["head"], [request_id, 4112, 0, 0, 0, 0, 1])
        if len(requests) > 1:
            second = requests[1]
            self.assertEqual((second["type"], second["sequence"], second["length"]), (1008, 7001, 0))


class StatusOutput(unittest.TestCase):
    def test_a_status_that_cannot_be_written_is_a_failure(self):
        """The status text is the program's whole output: into a full device the run
        fails with the reason on standard error; into a pipe the same run succeeds."""
        args = [TOOL, "-host=127.0.0.1"]
        env = dict(os.environ)
        env.pop("KELO_DR_CONTROLPORT", None)
        with tempfile.TemporaryDirectory() as work:
            server = StandIn("ready", work)
            with open("/dev/full", "wb") as full:
                proc = subprocess.run(args + ["-port=%d" % server.port], stdout=full, stderr=subprocess.PIPE,
                                      env=env, timeout=30)
            # The server was asked: what failed is the output, not the connection.
            self.check_status_request(server.finish())
            self.assertEqual((proc.returncode, proc.stderr.decode()),
                             (1, "kelodr_check: Cannot write the output: No space left on device\n"))

            server = StandIn("ready", work)
            rc, out, err, _ = run_check(args[1:] + ["-port=%d" % server.port])
            self.check_status_request(server.finish())
            self.assertEqual((rc, out, err), (0, READY, ""))

    def check_status_request(self, requests):
        self.assertGreaterEqual(len(requests), 1)
        self.assertEqual((requests[0]["type"], requests[0]["head"][1]), (1002, 4112))


class ClosedDescriptors(unittest.TestCase):
    def test_started_with_descriptors_closed_the_server_receives_only_requests(self):
        """Started with standard input, output or error closed (">&-"), the socket does not
        take the closed descriptor's place: the server receives whole frames and nothing
        else, and a status that cannot be printed is a failure with its reason."""
        sys.path.insert(0, os.path.dirname(SERVER))
        import dr_server
        for closed in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                listener.settimeout(30)  # only turns a program that never connects into a failure
                received = bytearray()

                def serve():
                    conn, _ = listener.accept()
                    reader = dr_server.FrameReader()
                    answered = False
                    with conn:
                        while True:
                            data = conn.recv(65536)
                            if not data:
                                return
                            received.extend(data)
                            for f in reader.feed(data):
                                if not answered and f["type"] == dr_server.APP_MESSAGE and len(f["payload"]) >= 28:
                                    request_id = struct.unpack_from("<I", f["payload"])[0]
                                    conn.sendall(dr_server.reply_bytes("ready", request_id))
                                    answered = True

                server = threading.Thread(target=serve)
                server.start()
                env = dict(os.environ)
                env.pop("KELO_DR_CONTROLPORT", None)
                proc = subprocess.run([TOOL, "-host=127.0.0.1", "-port=%d" % listener.getsockname()[1]],
                                      stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30,
                                      preexec_fn=lambda: [os.close(fd) for fd in closed])
                server.join()
                listener.close()
                frames = dr_server.FrameReader().feed(bytes(received))
                self.assertGreaterEqual(len(frames), 1)
                self.assertEqual(sum(36 + f["length"] for f in frames), len(received), bytes(received))
                if 1 in closed:
                    self.assertEqual(proc.returncode, 1)
                    if 2 not in closed:
                        self.assertEqual(proc.stderr, b"kelodr_check: Cannot write the output: Bad file descriptor\n")
                else:
                    self.assertEqual((proc.returncode, proc.stdout.decode()), (0, READY))


class CommandLines(unittest.TestCase):
    def test_bad_command_lines(self):
        cases = [
            ([], "", USAGE),
            (["-host=127.0.0.5"], "", "kelodr_check: No port parameter specified or the port is not number.\n" + PARSE_ERROR),
            (["-host=127.0.0.5", "-port="], "",
             "kelodr_check: No port parameter specified or the port is not number.\n" + PARSE_ERROR),
            (["-port=20204"], "", "kelodr_check: No host parameter specified.\n" + PARSE_ERROR),
            (["-host=127.0.0.5", "-port=x"], "",
             'kelodr_check: -port "x": No port parameter specified or the port is not number.\n' + PARSE_ERROR),
            (["-host=127.0.0.5", "-port=70000"], "",
             'kelodr_check: -port "70000": No port parameter specified or the port is not number.\n' + PARSE_ERROR),
            (["-host=127.0.0.5", "-port=-5"], "",
             'kelodr_check: -port "-5": No port parameter specified or the port is not number.\n' + PARSE_ERROR),
            (["host=1"], "", 'kelodr_check: "host=1" is no option (options are written -name=value)\n' + PARSE_ERROR),
            # A port is the whole value, and no other option is taken.
            (["-host=127.0.0.5", "-port=20204x"], "",
             'kelodr_check: -port "20204x": No port parameter specified or the port is not number.\n' + PARSE_ERROR),
            (["-host=127.0.0.5", "-port=20204", "-prot=1"], "", 'kelodr_check: unknown option "-prot=1"\n' + PARSE_ERROR),
            (["-host=127.0.0.5", "-port=20204", "--"], "", 'kelodr_check: unknown option "--"\n' + PARSE_ERROR),
            (["-host=127.0.0.1", "-port=1", "extra"], "",
             'kelodr_check: "extra" is no option (options are written -name=value)\n' + PARSE_ERROR),
            (["-host=127.0.0.1", "-port", "1", "2"], "",
             'kelodr_check: "2" is no option (options are written -name=value)\n' + PARSE_ERROR),
            (["-host=127.0.0.5", "-port", "x"], "",
             'kelodr_check: -port "x": No port parameter specified or the port is not number.\n' + PARSE_ERROR),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                rc, o, e, seconds = run_check(args)
                self.assertEqual((rc, o, e), (1, out, err))
        # Port 0 is the environment's control port: one that is no port is refused, not replaced.
        for value in ("70000", "2020x", "0"):
            with self.subTest(KELO_DR_CONTROLPORT=value):
                rc, o, e, _ = run_check(["-host=127.0.0.5", "-port=0"], {"KELO_DR_CONTROLPORT": value})
                self.assertEqual((rc, o, e), (1, "", 'kelodr_check: KELO_DR_CONTROLPORT "%s" is no port from 1 to '
                                                     '65535\n' % value))
        # --help, -h and --version are answered on standard output.
        for args, out in ((["--help"], USAGE), (["-h"], USAGE), (["-host=1", "--help"], USAGE)):
            with self.subTest(args=args):
                self.assertEqual(run_check(args)[:3], (0, out, ""))
        rc, o, e, _ = run_check(["--version"])
        self.assertEqual((rc, e), (0, ""))
        self.assertRegex(o, r"^kelodr_check \d+\.\d+\.\d+\n$")

    def test_option_forms_that_reach_the_server(self):
        with tempfile.TemporaryDirectory() as work:
            forms = [
                lambda p: (["-host=127.0.0.1", "-port=0"], {"KELO_DR_CONTROLPORT": str(p)}),
                lambda p: (["-HOST=127.0.0.1", "--Port=%d" % p], {}),  # names without case
                lambda p: (["--host", "127.0.0.1", "-port", str(p)], {}),  # the value as the next word
            ]

            def one(form):
                server = StandIn("ready", work)
                args, env = form(server.port)
                result = run_check(args, env)
                server.finish()
                return args, result

            with concurrent.futures.ThreadPoolExecutor(len(forms)) as pool:
                for args, (rc, out, err, _) in pool.map(one, forms):
                    with self.subTest(args=args):
                        self.assertEqual((rc, out, err), (0, READY, ""))

    def test_no_thread_for_the_connection_says_so(self):
        # Under a limit of one task (the program's own thread) the connection
        # cannot even be tried: the reason is the program's, not the server's.
        # Needs a pids control group of our own (root with cgroup v1 pids).
        root = "/sys/fs/cgroup/pids"
        if not os.access(root, os.W_OK):
            self.skipTest("no pids control group to make")
        group = os.path.join(root, "kelodr_check_test.%d" % os.getpid())
        os.mkdir(group)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(5)
        port = listener.getsockname()[1]
        try:
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write("1")
            # (The leak checker of a sanitized build needs a thread of its own.)
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            proc = subprocess.run(["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, TOOL,
                                   "-host=127.0.0.1", "-port=%d" % port], capture_output=True, text=True, timeout=60,
                                  env=env)
            self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                             (1, "", "Failed to connect to server 127.0.0.1:%d: Could not create thread\n" % port))
        finally:
            listener.close()
            os.rmdir(group)

    def test_refused_connection(self):
        # A bound socket that does not listen refuses connections.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        try:
            rc, out, err, seconds = run_check(["-host=127.0.0.1", "-port=%d" % port])
            self.assertEqual((rc, out, err), (1, "", "Failed to connect to server 127.0.0.1:%d\n" % port))
            self.assertLess(seconds, 4.5)  # refused at once, not after the five-second wait
            # Port 0 takes the control port from the environment; the message names that port.
            rc, out, err, _ = run_check(["-host=127.0.0.1", "-port=0"], {"KELO_DR_CONTROLPORT": str(port)})
            # The port the connection went to, not the 0 that asked for it.
            self.assertEqual((rc, out, err), (1, "", "Failed to connect to server 127.0.0.1:%d\n" % port))
        finally:
            holder.close()

    def test_connect_not_accepted_in_time(self):
        # A listener whose backlog is full and that never accepts: the handshake
        # does not complete, and the program gives up after five seconds.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            for _ in range(3):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                fillers.append(s)
            # The backlog is full once the first filler's handshake has completed: the
            # listener's queue holds it, and the later ones wait unanswered.
            _, writable, _ = select.select([], [fillers[0]], [], 60)
            self.assertEqual(writable, [fillers[0]])
            self.assertEqual(fillers[0].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
            rc, out, err, seconds = run_check(["-host=127.0.0.1", "-port=%d" % port])
            self.assertEqual((rc, out, err), (1, "", "Failed to connect to server 127.0.0.1:%d\n" % port))
            self.assertGreater(seconds, 4.5)
            self.assertLess(seconds, 30)
        finally:
            for s in fillers:
                s.close()
            listener.close()

    def test_unknown_host_name(self):
        # In a network namespace of its own no lookup can leave the machine.
        if subprocess.run(["unshare", "-rn", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("unshare -rn is not allowed here")
        for host in ("no-such-host.invalid", "two words"):
            with self.subTest(host=host):
                rc, out, err, _ = run_check(["-host=%s" % host, "-port=1"], prefix=("unshare", "-rn"))
                self.assertEqual((rc, out, err), (2, "", "Error resolving host: %s\n" % host))


if __name__ == "__main__":
    unittest.main()
