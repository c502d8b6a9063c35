#!/usr/bin/env bash
# The extra time that -pointSize (point-cloud levels with every mesh piece) adds to
# converting a mesh of a million triangles: ply2klmesh on the wavy PLY grid (spacing 1)
# without and with -pointSize 1, wall times, output sizes and the ratio. Usage:
#   KELO_BUILD_DIR=build-bench bench/point_size_bench.sh [triangles] [point size]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
converter="$build/bin/ply2klmesh"
triangles="${1:-1000000}"
size="${2:-1}"
[[ -x "$converter" ]] || { echo "ply2klmesh not found under $build/bin (set KELO_BUILD_DIR)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/point-size-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/ply_grid_writer.py" "$work/grid.ply" "$triangles"

# Wall seconds of the best of three runs.
best() {
  /usr/bin/python3 - "$@" <<'PY'
import subprocess, sys, time
times = []
for _ in range(3):
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    times.append(time.perf_counter() - start)
print("%.3f" % min(times))
PY
}

plain=$(best "$converter" "$work/grid.ply" "$work/plain.klmesh")
levels=$(best "$converter" "$work/grid.ply" "$work/levels.klmesh" -pointSize "$size")
/usr/bin/python3 - "$triangles" "$size" "$plain" "$levels" "$work/plain.klmesh" "$work/levels.klmesh" <<'PY'
import os, sys
tri, size, plain, levels = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
mb = [os.path.getsize(p) / 1048576 for p in sys.argv[5:7]]
print("ply2klmesh, %s triangles:        %8.2f s  %7.1f MB" % (tri, plain, mb[0]))
print("with -pointSize %s:                %8.2f s  %7.1f MB" % (size, levels, mb[1]))
print("extra time of the point-cloud levels: %.2f s (ratio %.2f)" % (levels - plain, levels / plain))
PY
