#!/usr/bin/env bash
# lenscal's correction of a 24-megapixel float image (fast bilinear, backward
# bilinear, area) against a lensfun harness (lensfun's coordinate map, the
# same bilinear sampling) and OpenCV's cv2.remap with a map of the same lens,
# one thread each, in one run; times per image and the ratios.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
exe="$build/bench/lenscal_distort_bench"
[[ -x "$exe" ]] || { echo "lenscal_distort_bench: $exe is not built" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$exe" --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json > /dev/null
/usr/bin/python3 - "$work/ours.json" <<'PY'
import json, sys, time
import numpy as np
import cv2
cv2.setNumThreads(1)
w, h = 6000, 4000
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
src = np.dstack([0.5 + 0.4 * np.sin(x * 0.01), 0.5 + 0.4 * np.cos(y * 0.013),
                 np.full_like(x, 0.5), np.ones_like(x)]).astype(np.float32)
hd = np.float32(np.hypot(w / 2, h / 2))
nx, ny = (x - w / 2) / hd, (y - h / 2) / hd
r2 = nx * nx + ny * ny
f = 0.97 + 0.06 * r2 + 0.02 * r2 * r2
mapx, mapy = (nx * f * hd + w / 2).astype(np.float32), (ny * f * hd + h / 2).astype(np.float32)
best = 1e9
for _ in range(2):
    t0 = time.perf_counter()
    cv2.remap(src, mapx, mapy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    best = min(best, time.perf_counter() - t0)
ours = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
lensfun = ours["BM_LensfunHarness"]
print("24 MP float RGBA, one thread, ms per image:")
for name in ("BM_FastBilinear", "BM_BackwardBilinear", "BM_Area", "BM_LensfunHarness"):
    print("  %-20s %9.0f   ratio to lensfun harness %.2f" % (name[3:], ours[name], ours[name] / lensfun))
print("  %-20s %9.0f   ratio to lensfun harness %.2f" % ("cv2.remap", best * 1000, best * 1000 / lensfun))
print("fast bilinear / lensfun harness: %.2f (expected within about 1.5)" % (ours["BM_FastBilinear"] / lensfun))
PY
