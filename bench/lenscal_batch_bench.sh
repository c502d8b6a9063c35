#!/usr/bin/env bash
# lenscal's correction batch (`lensprobe batch`) over eight 24-megapixel JPEGs
# with one thread and with all threads, against a C++ harness doing the same
# work with libjpeg-turbo and lensfun's coordinate map on as many threads
# (bench-tools/lenscal_batch_peer) and against the codec floor of the same
# files (djpeg and cjpeg, one process per image, as many at once as threads);
# images per second, peak memory and the ratios, in one run, with the goals:
# at least 0.8 of the harness's rate with every thread, and a peak of at most
# one 8-bit source and one destination image per worker.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
probe="$build/bin/lensprobe"
peer="$build/bench-tools/lenscal_batch_peer"
for exe in "$probe" "$peer"; do
  [[ -x "$exe" ]] || { echo "lenscal_batch_bench: $exe is not built" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
threads="$(nproc)"
/usr/bin/python3 - "$work" <<'PY'
import os, sys
import numpy as np
from PIL import Image
w, h = (int(v) for v in os.environ.get("LENSCAL_BENCH_SIZE", "6000x4000").split("x"))
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
for i in range(8):
    rgb = np.dstack([128 + 100 * np.sin(x * 0.01 + i), 128 + 100 * np.cos(y * 0.013), (x + y) % 256])
    Image.fromarray(rgb.astype(np.uint8)).save("%s/photo%d.jpg" % (sys.argv[1], i), quality=90)
PY
cat > "$work/lens.kllens" <<'KLLENS'
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=chart.jpg
focalLength=50.000
k0=0.9700000
k1=0.0600000
k2=0.0200000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
KLLENS
run() {  # run NAME COMMAND...: seconds and peak memory (kB) into $work/NAME.time
  /usr/bin/time -f "%e %M" -o "$work/$1.time" "${@:2}" > /dev/null
}
for n in 1 "$threads"; do
  rm -rf "$work/out$n" && mkdir "$work/out$n"
  run "ours$n" "$probe" batch "$work/lens.kllens" "$work/out$n" --threads "$n" --format 6 --jpeg-quality 90 \
    "$work"/photo?.jpg
done
for n in 1 "$threads"; do
  rm -rf "$work/peerout$n" && mkdir "$work/peerout$n"
  run "peer$n" "$peer" "$n" "$work/peerout$n" "$work"/photo?.jpg
done
codec() {  # decode and encode every photo, $1 at once
  ls "$work"/photo?.jpg | xargs -P "$1" -I{} sh -c 'djpeg "$1" | cjpeg -quality 90 > "$1.floor.jpg"' _ {}
}
export -f codec
run floor1 bash -c "work=$work; $(declare -f codec); codec 1"
run "floor$threads" bash -c "work=$work; $(declare -f codec); codec $threads"
size="${LENSCAL_BENCH_SIZE:-6000x4000}"
/usr/bin/python3 - "$work" "$threads" "$size" <<'PY'
import os, sys
work, threads, size = sys.argv[1], sys.argv[2], sys.argv[3]
w, h = (int(v) for v in size.split("x"))
GOAL_RATE_RATIO = 0.8  # lenscal's images/s over the harness's, with every thread
def read(name):
    s, kb = open("%s/%s.time" % (work, name)).read().split()
    return float(s), int(kb) / 1024.0
def verdict(ok):
    return "met" if ok else "NOT met"
print("eight %.0f MP JPEGs corrected (bilinear) and written as JPEG (quality 90):" % (w * h / 1e6))
for n in ("1", threads):
    ours, mem = read("ours" + n)
    peer, peermem = read("peer" + n)
    floor, _ = read("floor" + n)
    print("  %3s threads: lenscal %.2f images/s (peak %.0f MB); libjpeg-turbo+lensfun harness %.2f images/s"
          " (peak %.0f MB), rate ratio %.2f; djpeg+cjpeg floor %.2f images/s, rate ratio %.2f"
          % (n, 8 / ours, mem, 8 / peer, peermem, peer / ours, 8 / floor, floor / ours))
# With every thread: the rate against the harness's, and the peak against one
# 8-bit RGB source and one destination image per worker (what the harness
# holds).
ours, mem = read("ours" + threads)
peer, _ = read("peer" + threads)
workers = min(int(threads), 8)  # eight images: no more workers than that get one
budget = workers * 2 * w * h * 3 / 1048576.0
rate = peer / ours
print("  goal: rate ratio >= %.1f (%s threads): %s (%.2f)"
      % (GOAL_RATE_RATIO, threads, verdict(rate >= GOAL_RATE_RATIO), rate))
print("  goal: peak <= one source + one destination per worker (%d x 2 x %dx%d x 3 bytes = %.0f MB): %s (%.0f MB, %.2f)"
      % (workers, w, h, budget, verdict(mem <= budget), mem, mem / budget))
PY
