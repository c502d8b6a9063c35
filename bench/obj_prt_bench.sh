#!/usr/bin/env bash
# ply2klmesh on a large OBJ file and on a large PRT particle file, against peers on the same
# data, in one run:
#   - OBJ: assimp importing the file with triangulation alone (bench/assimp_import_peer.cpp) and tinyobjloader loading it
#     (the parse floor); the goal is a whole conversion no slower than assimp's import and
#     at most half its peak memory.
#   - PRT: zlib's inflate of the file's particle stream, the floor of reading it.
# Prints wall times, peak memory and the ratios. Usage:
#   KELO_BUILD_DIR=build-bench bench/obj_prt_bench.sh [triangles] [particles]
#   (defaults 5000000 triangles and 10000000 particles)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
converter="$build/bin/ply2klmesh"
peers="$build/bench-tools/obj_prt_peers"
triangles="${1:-5000000}"
particles="${2:-10000000}"
python=/usr/bin/python3
[[ -x "$converter" ]] || { echo "ply2klmesh not found under $build/bin (set KELO_BUILD_DIR)"; exit 1; }
[[ -x "$peers" ]] || { echo "obj_prt_peers not found under $build/bench-tools (libtinyobjloader-dev)"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/obj-prt-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# A wavy grid of n x n quads with texture coordinates and normals; the left half is one
# material, the right half another.
"$python" - "$work/grid.obj" "$triangles" <<'PY'
import math, sys
import numpy as np
path, triangles = sys.argv[1], int(sys.argv[2])
n = max(1, math.ceil(math.sqrt(triangles / 2)))
ys, xs = np.meshgrid(np.arange(n + 1, dtype=np.float64), np.arange(n + 1, dtype=np.float64), indexing="ij")
zs = np.sin(xs * 0.05) * np.cos(ys * 0.03) * 10
v = np.stack([xs.ravel(), ys.ravel(), zs.ravel()], 1)
t = np.stack([xs.ravel() / n, ys.ravel() / n], 1)
nz = np.stack([np.zeros(len(v)), np.zeros(len(v)), np.ones(len(v))], 1)
a = (np.arange(n)[None, :] + np.arange(n)[:, None] * (n + 1)).ravel() + 1
quads = np.stack([a, a + 1, a + n + 2, a + n + 1], 1)
left = (np.arange(n)[None, :].repeat(n, 0).ravel() < n // 2)
with open(path + ".mtl", "w") as f:
    f.write("newmtl left\nnewmtl right\n")
with open(path, "w") as f:
    f.write("mtllib grid.mtl\n")
    np.savetxt(f, v, fmt="v %.6f %.6f %.6f")
    np.savetxt(f, t, fmt="vt %.6f %.6f")
    np.savetxt(f, nz, fmt="vn %.1f %.1f %.1f")
    corner = lambda q: np.stack([q, q, q], 2).reshape(len(q), -1)
    for name, sel in (("left", left), ("right", ~left)):
        f.write("usemtl %s\n" % name)
        np.savetxt(f, corner(quads[sel]), fmt="f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d")
print("%d vertices, %d triangles" % (len(v), 2 * len(quads)), file=sys.stderr)
PY
mv "$work/grid.obj.mtl" "$work/grid.mtl"

# Particles on a grid with single-precision positions, half-precision velocities and sizes.
"$python" - "$work/cloud.prt" "$particles" <<'PY'
import struct, sys, zlib
import numpy as np
path, n = sys.argv[1], int(sys.argv[2])
rec = np.zeros(n, dtype=[("p", "<f4", 3), ("v", "<f2", 3), ("s", "<f2")])
i = np.arange(n)
rec["p"] = np.stack([i % 1000, (i // 1000) % 1000, i // 1000000], 1).astype(np.float32) * 0.01
rec["v"] = np.stack([np.sin(i * 0.001), np.cos(i * 0.001), np.zeros(n)], 1).astype(np.float16)
rec["s"] = 0.005
chans = [("Position", 4, 3, 0), ("Velocity", 3, 3, 12), ("Size", 3, 1, 18)]
with open(path, "wb") as f:
    f.write(struct.pack("<8si32siq", b"\xc0PRT\r\n\x1a\n", 56, b"Extensible Particle Format", 1, n))
    f.write(struct.pack("<iii", 4, len(chans), 44))
    for name, t, arity, off in chans:
        f.write(struct.pack("<32siii", name.encode(), t, arity, off))
    f.write(zlib.compress(rec.tobytes(), 6))
PY
prt_offset=$("$python" -c "print(56 + 12 + 3 * 44)")

source "$root/bench/measure.sh"

read -r conv_s conv_kb < <(measure "$converter" "$work/grid.obj" "$work/grid.klmesh")
read -r tiny_s tiny_kb < <(measure "$peers" tinyobj "$work/grid.obj")
assimp_s="" assimp_kb=""
if [[ -x "$build/bench-tools/assimp_import_peer" ]]; then
  read -r assimp_s assimp_kb < <(measure "$build/bench-tools/assimp_import_peer" "$work/grid.obj") || true
else
  echo "assimp_import_peer is not built under $build/bench-tools (libassimp-dev): no assimp figure" >&2
fi
read -r prt_s prt_kb < <(measure "$converter" "$work/cloud.prt" "$work/cloud.klmesh")
read -r infl_s infl_kb < <(measure "$peers" inflate "$work/cloud.prt" "$prt_offset")

echo "OBJ input: $triangles triangles or a few more, $(du -m "$work/grid.obj" | cut -f1) MB with vt, vn and two materials"
printf "%-36s %9s s %9s MB peak\n" "ply2klmesh convert" "$conv_s" "$((conv_kb / 1024))"
[[ -n "$assimp_s" ]] && printf "%-36s %9s s %9s MB peak\n" "assimp import (triangulate)" "$assimp_s" "$((assimp_kb / 1024))"
printf "%-36s %9s s %9s MB peak\n" "tinyobjloader load (parse floor)" "$tiny_s" "$((tiny_kb / 1024))"
awk -v c="$conv_s" -v a="${assimp_s:-0}" -v t="$tiny_s" -v ck="$conv_kb" -v ak="${assimp_kb:-0}" -v tk="$tiny_kb" 'BEGIN{
  if (a > 0) printf "ratio ply2klmesh / assimp:        time %.2f, peak memory %.2f (goals: <= 1.00, <= 0.50)\n", c / a, ck / ak;
  printf "ratio ply2klmesh / tinyobjloader: time %.2f, peak memory %.2f\n", c / t, ck / tk }'
echo "PRT input: $particles particles, $(du -m "$work/cloud.prt" | cut -f1) MB"
printf "%-36s %9s s %9s MB peak\n" "ply2klmesh convert" "$prt_s" "$((prt_kb / 1024))"
printf "%-36s %9s s %9s MB peak\n" "zlib inflate of the stream" "$infl_s" "$((infl_kb / 1024))"
awk -v c="$prt_s" -v z="$infl_s" 'BEGIN{ printf "ratio ply2klmesh / inflate:        time %.2f\n", c / z }'
