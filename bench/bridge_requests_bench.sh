#!/usr/bin/env bash
# Request round trips through the bridge library's reply server against a python3-zmq
# reply socket that echoes without pausing, in the same run and from the same client
# (a REQ socket of python3-zmq sending "getSceneId" and waiting for each reply).
# The bridge is started as a host starts it (ctypes loads libkelocefapi.so and calls
# KeloCef_init with the build's bin/ folder, which launches the kelozoui stand-in). The
# echo socket runs in a process of its own; the ratio is the bridge's time per request over
# the echo's. Usage:
#   KELO_BUILD_DIR=build-bench bench/bridge_requests_bench.sh [requests]   (300)
set -euo pipefail

build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
bin="$(cd "$build/bin" && pwd)"
requests="${1:-300}"
[[ -f "$bin/libkelocefapi.so" ]] || { echo "libkelocefapi.so not found under $bin"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bridge-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

XDG_DATA_HOME="$work/data" KELO_FAKEUI_LOG="$work/ui.log" /usr/bin/python3 - "$bin" "$requests" "$work" <<'PY'
import ctypes, json, subprocess, sys, time
import zmq

bin_folder, count, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
REQUEST = b'{"msgArgs":[],"msgName":"getSceneId"}'


def round_trips(port):
    ctx = zmq.Context()
    req = ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.connect("tcp://127.0.0.1:%d" % port)
    for _ in range(5):  # connection and first replies out of the timing
        req.send(REQUEST)
        req.recv()
    start = time.perf_counter()
    for _ in range(count):
        req.send(REQUEST)
        reply = req.recv()
    elapsed = time.perf_counter() - start
    req.close()
    ctx.term()
    return count / elapsed, reply


# The peer: a reply socket of its own process that answers each request at once.
echo = subprocess.Popen([sys.executable, "-c", r'''
import sys, zmq
ctx = zmq.Context(); rep = ctx.socket(zmq.REP)
print(rep.bind_to_random_port("tcp://127.0.0.1"), flush=True)
while True:
    message = rep.recv()
    if message == b"stop":
        rep.send(b""); break
    rep.send(b'{"msgArgs":[""],"msgName":":resp"}')
'''], stdout=subprocess.PIPE, text=True)
echo_port = int(echo.stdout.readline())

library = ctypes.CDLL(bin_folder + "/libkelocefapi.so")
library.KeloCef_init.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
library.KeloCef_init.restype = ctypes.c_bool
if not library.KeloCef_init(bin_folder.encode(), b"bench", 0):
    sys.exit("KeloCef_init failed")
with open(work + "/ui.log") as f:
    scene_port = int(json.loads(f.readline())["start"]["env"]["KELOCEF_SCENE_PORT"])

bridge_rate, bridge_reply = round_trips(scene_port)
echo_rate, _ = round_trips(echo_port)
library.KeloCef_shutdown()
stop = zmq.Context().socket(zmq.REQ)
stop.connect("tcp://127.0.0.1:%d" % echo_port)
stop.send(b"stop")
stop.recv()
echo.wait()

print("%d getSceneId round trips each (reply %s)" % (count, bridge_reply.decode()))
print("bridge reply server: %8.1f requests/s (%.3f ms each)" % (bridge_rate, 1000.0 / bridge_rate))
print("python3-zmq echo:    %8.1f requests/s (%.3f ms each)" % (echo_rate, 1000.0 / echo_rate))
print("ratio bridge/echo, time per request (below 1: ours is faster): %.2f" % (echo_rate / bridge_rate))
PY
