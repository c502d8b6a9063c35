#!/usr/bin/env bash
# The preview simplifiers (clustering, edge collapse, combined) against meshoptimizer's
# meshopt_simplifySloppy and meshopt_simplify at the same target, on the Stanford bunny of
# Debian's libcgal-demo refined by midpoint subdivision to about a million triangles.
# Each method runs in a process of its own: wall time of the simplification, peak memory
# of the process; quality as symmetric RMS and Hausdorff distance between the input and
# output surfaces, computed here with numpy and scipy's cKDTree over dense surface samples
# (in units of the input's bounding-box diagonal). Usage:
#   KELO_BUILD_DIR=build-bench bench/preview_bench.sh [triangles] [target]   (1000000, 9973)
set -euo pipefail

build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
tool="$build/bench-tools/preview_peers"
triangles="${1:-1000000}"
target="${2:-9973}"
python=/usr/bin/python3
[[ -x "$tool" ]] || { echo "preview_peers not found under $build/bench-tools (needs libmeshoptimizer-dev)"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/preview-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The bunny, refined: every triangle into four through its edge midpoints (shared between
# neighbours), until there are at least the asked-for triangles.
"$python" - "$work/in.mesh" "$triangles" <<'PY'
import sys, tarfile
import numpy as np
path, wanted = sys.argv[1], int(sys.argv[2])
with tarfile.open("/usr/share/doc/libcgal-dev/data.tar.gz") as tar:
    words = tar.extractfile("data/meshes/bunny00.off").read().decode().split()
nv, nf = int(words[1]), int(words[2])
v = np.array(words[4:4 + 3 * nv], dtype=np.float64).reshape(nv, 3)
rows = np.array(words[4 + 3 * nv:], dtype=np.int64).reshape(nf, 4)
f = rows[:, 1:]
while len(f) < wanted:
    edges = np.sort(np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]]), axis=1)
    unique, inverse = np.unique(edges, axis=0, return_inverse=True)
    mid = len(v) + inverse.reshape(3, -1)
    v = np.concatenate([v, (v[unique[:, 0]] + v[unique[:, 1]]) / 2])
    a, b, c = f[:, 0], f[:, 1], f[:, 2]
    ab, bc, ca = mid[0], mid[1], mid[2]
    f = np.concatenate([np.stack([a, ab, ca], 1), np.stack([ab, b, bc], 1), np.stack([ca, bc, c], 1),
                        np.stack([ab, bc, ca], 1)])
with open(path, "wb") as out:
    np.array([len(v), len(f)], "<i4").tofile(out)
    v.astype("<f4").tofile(out)
    f.astype("<i4").tofile(out)
print("input: %d vertices, %d triangles" % (len(v), len(f)))
PY
echo "target: $target faces"

methods=(combined clustering edge_collapse meshopt_simplify meshopt_sloppy)
for m in "${methods[@]}"; do
  /usr/bin/time -f "%M" -o "$work/$m.mem" "$tool" "$m" "$work/in.mesh" "$work/$m.mesh" "$target" > "$work/$m.time"
done

"$python" - "$work" "${methods[@]}" <<'PY'
import sys
import numpy as np
from scipy.spatial import cKDTree

work, methods = sys.argv[1], sys.argv[2:]

def load(path):
    with open(path, "rb") as f:
        nv, nf = np.fromfile(f, "<i4", 2)
        v = np.fromfile(f, "<f4", 3 * nv).reshape(nv, 3).astype(np.float64)
        t = np.fromfile(f, "<i4", 3 * nf).reshape(nf, 3)
    return v, t

def samples(v, t, n, rng):
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    pick = rng.choice(len(t), size=n, p=area / area.sum())
    r1, r2 = rng.random(n), rng.random(n)
    s = np.sqrt(r1)
    return (1 - s)[:, None] * a[pick] + (s * (1 - r2))[:, None] * b[pick] + (s * r2)[:, None] * c[pick]

rng = np.random.default_rng(1)
vin, tin = load(work + "/in.mesh")
diag = np.linalg.norm(vin.max(0) - vin.min(0))
n = 400000
pin = samples(vin, tin, n, rng)
tree_in = cKDTree(pin)
rows = {}
for m in methods:
    v, t = load("%s/%s.mesh" % (work, m))
    seconds = float(open("%s/%s.time" % (work, m)).read())
    memory = int(open("%s/%s.mem" % (work, m)).read().split()[-1]) / 1024
    pout = samples(v, t, n, rng)
    d1, _ = cKDTree(pout).query(pin)
    d2, _ = tree_in.query(pout)
    rms = np.sqrt((np.sum(d1 ** 2) + np.sum(d2 ** 2)) / (len(d1) + len(d2))) / diag
    hausdorff = max(d1.max(), d2.max()) / diag
    rows[m] = (len(t), seconds, memory, rms, hausdorff)
print("%-17s %9s %9s %10s %12s %12s" % ("method", "faces", "time s", "peak MB", "RMS/diag", "Hausdorff"))
for m in methods:
    faces, seconds, memory, rms, h = rows[m]
    print("%-17s %9d %9.3f %10.1f %12.6f %12.6f" % (m, faces, seconds, memory, rms, h))
ref = rows["meshopt_simplify"]
print("ratios to meshopt_simplify (time, peak memory, RMS, Hausdorff):")
for m in ("combined", "clustering", "edge_collapse", "meshopt_sloppy"):
    r = rows[m]
    print("  %-15s %6.2fx %6.2fx %6.2fx %6.2fx" % (m, r[1] / ref[1], r[2] / ref[2], r[3] / ref[3], r[4] / ref[4]))
sl = rows["meshopt_sloppy"]
c = rows["combined"]
print("combined against meshopt_simplifySloppy: time %.2fx, RMS %.2fx" % (c[1] / sl[1], c[3] / sl[3]))
PY

# The same mesh with one polygon of 100,000 corners beside it, as a fan from its first
# corner (a converted n-gon): the hub vertex has 99,998 faces. Every method must stay
# about as fast as on the plain mesh; the edge collapse once took time cubic in n here.
"$python" - "$work/in.mesh" "$work/hub.mesh" 100000 <<'PY'
import sys
import numpy as np
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(src, "rb") as f:
    nv, nf = np.fromfile(f, "<i4", 2)
    v = np.fromfile(f, "<f4", 3 * nv).reshape(nv, 3)
    t = np.fromfile(f, "<i4", 3 * nf).reshape(nf, 3)
lo, hi = v.min(0), v.max(0)
a = np.linspace(0, 2 * np.pi, n, endpoint=False)
r = 0.5 * (hi - lo).max()
ring = np.stack([hi[0] + r * (1.2 + np.cos(a)), lo[1] + r * (1 + np.sin(a)), lo[2] + 0.05 * r * np.sin(7 * a)], 1)
k = np.arange(1, n - 1)
fan = np.stack([np.zeros_like(k), k, k + 1], 1) + nv
v = np.concatenate([v, ring.astype("<f4")])
t = np.concatenate([t, fan.astype("<i4")])
with open(dst, "wb") as out:
    np.array([len(v), len(t)], "<i4").tofile(out)
    v.astype("<f4").tofile(out)
    t.astype("<i4").tofile(out)
print("with one %d-corner polygon: %d vertices, %d triangles" % (n, len(v), len(t)))
PY
printf "%-17s %9s %9s\n" method faces "time s"
for m in combined clustering edge_collapse meshopt_simplify; do
  "$tool" "$m" "$work/hub.mesh" "$work/hub_$m.mesh" "$target" > "$work/hub_$m.time"
  faces=$("$python" -c "import numpy as np, sys; print(np.fromfile(sys.argv[1], '<i4', 2)[1])" "$work/hub_$m.mesh")
  printf "%-17s %9s %9.3f\n" "$m" "$faces" "$(cat "$work/hub_$m.time")"
done
