#!/usr/bin/env bash
# lenscal's correction batch (`lensprobe batch`) over eight 24-megapixel JPEG photos
# with 1, 2, 4, 8 and all threads, against a C++ harness doing the same work with
# libjpeg-turbo, lensfun's coordinate map computed once per size (in bands of rows on
# its threads) and OpenCV's cv::remap (16-bit fixed-point maps, bilinear) on as many
# threads, one photo per thread (bench-tools/lenscal_batch_peer, built for this
# processor) and against the codec
# floor of the same files (djpeg and cjpeg, one process per image, as many at once
# as threads); interleaved, nine rounds with the order of the two swapped each round,
# the median of each with the spread of the rounds (the same for both: on a shared
# machine one run of either varies by more than a tenth). Images per second, peak
# memory and the ratios, with the goals: at least the harness's rate at every thread
# count, and a peak of at most one 8-bit source and one destination image per worker.
# LENSCAL_BENCH_SIZE (6000x4000), LENSCAL_BENCH_THREADS (1,2,4,8,all) and
# LENSCAL_BENCH_ROUNDS (9) change the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
probe="$build/bin/lensprobe"
peer="$build/bench-tools/lenscal_batch_peer"
for exe in "$probe" "$peer"; do
  [[ -x "$exe" ]] || { echo "lenscal_batch_bench: $exe is not built" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/lenscal-batch-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
all="$(/usr/bin/python3 -c 'import os; print(len(os.sched_getaffinity(0)))')"
counts="${LENSCAL_BENCH_THREADS:-1,2,4,8,all}"
counts="${counts//all/$all}"
rounds="${LENSCAL_BENCH_ROUNDS:-9}"
# Photos as a camera gives them: four sample photographs scaled up to the size, with
# the fine grain of a sensor's noise, saved at quality 90.
/usr/bin/python3 - "$work" <<'PY'
import os, sys
import numpy as np
from PIL import Image
import skimage.data
w, h = (int(v) for v in os.environ.get("LENSCAL_BENCH_SIZE", "6000x4000").split("x"))
rng = np.random.default_rng(5)
names = ["astronaut", "coffee", "chelsea", "rocket"]
for i in range(8):
    photo = Image.fromarray(getattr(skimage.data, names[i % 4])()).convert("RGB").resize((w, h), Image.BILINEAR)
    pixels = np.asarray(photo, dtype=np.float32) + rng.normal(0.0, 3.0, (h, w, 1)).astype(np.float32)
    Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save("%s/photo%d.jpg" % (sys.argv[1], i), quality=90)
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
run() {  # run NAME COMMAND...: seconds and peak memory (kB) appended to $work/NAME.time
  /usr/bin/time -f "%e %M" -a -o "$work/$1.time" "${@:2}" > /dev/null
}
codec() {  # decode and encode every photo, $1 at once
  ls "$work"/photo?.jpg | xargs -P "$1" -I{} sh -c 'djpeg "$1" | cjpeg -quality 90 > "$1.floor.jpg"' _ {}
}
ours() {
  rm -rf "$work/out$1" && mkdir "$work/out$1"
  run "ours$1" "$probe" batch "$work/lens.kllens" "$work/out$1" --threads "$1" --format 6 --jpeg-quality 90 \
    "$work"/photo?.jpg
}
harness() {
  rm -rf "$work/peerout$1" && mkdir "$work/peerout$1"
  run "peer$1" "$peer" "$1" "$work/peerout$1" "$work"/photo?.jpg
}
# Each round puts the other one first, so that neither always runs right after
# the other: a process that takes a gigabyte can run faster right after another
# gave one back (the first touch of fresh memory is slow on a virtual machine).
for round in $(seq "$rounds"); do
  for n in ${counts//,/ }; do
    if (( round % 2 )); then ours "$n"; harness "$n"; else harness "$n"; ours "$n"; fi
    run "floor$n" bash -c "work=$work; $(declare -f codec); codec $n"
  done
done
size="${LENSCAL_BENCH_SIZE:-6000x4000}"
/usr/bin/python3 - "$work" "$counts" "$size" "$all" <<'PY'
import os, sys
work, counts, size, every = sys.argv[1], sys.argv[2].split(","), sys.argv[3], int(sys.argv[4])
w, h = (int(v) for v in size.split("x"))
GOAL = 1.0  # lenscal's images/s over the harness's, at every thread count
def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
def runs(name):  # the median time, the fastest and slowest, the peak memory (MB)
    times = [line.split() for line in open("%s/%s.time" % (work, name)) if line.strip()]
    seconds = [float(s) for s, _ in times]
    return median(seconds), min(seconds), max(seconds), max(int(kb) for _, kb in times) / 1024.0
rounds = sum(1 for line in open("%s/ours%s.time" % (work, counts[0])) if line.strip())
print("eight %.0f MP JPEG photos corrected (bilinear) and written as JPEG (quality 90); harness: libjpeg-turbo, "
      "lensfun's map once per size (in bands on its threads) and OpenCV's cv::remap (16-bit fixed-point maps, bilinear), built with -O3 "
      "-march=native, one photo per thread, as many threads as lenscal (all = %d); the median of %d rounds "
      "(slowest-fastest):" % (w * h / 1e6, every, rounds))
print("  %-8s %-30s %-30s %-11s %-22s %s" % ("threads", "lenscal images/s (MB)", "harness images/s (MB)", "rate ratio",
                                            "codec floor images/s", "lenscal over the floor"))
met = True
for n in counts:
    ours, ofast, oslow, mem = runs("ours" + n)
    peer, pfast, pslow, peermem = runs("peer" + n)
    floor, _, _, _ = runs("floor" + n)
    met = met and peer / ours >= GOAL
    print("  %-8s %6.2f (%5.2f-%5.2f, %5.0f)   %6.2f (%5.2f-%5.2f, %5.0f)   %-11.2f %6.2f               %.2f x its time"
          % (n, 8 / ours, 8 / oslow, 8 / ofast, mem, 8 / peer, 8 / pslow, 8 / pfast, peermem, peer / ours, 8 / floor,
             ours / floor))
print("  goal: rate ratio (of the medians) >= %.1f at every thread count: %s" % (GOAL, "met" if met else "NOT met"))
_, _, _, mem = runs("ours" + counts[-1])
workers = min(int(counts[-1]), 8)  # eight images: no more workers than that get one
budget = workers * 2 * w * h * 3 / 1048576.0
print("  goal: peak <= one source + one destination per worker (%d x 2 x %dx%d x 3 bytes = %.0f MB): %s (%.0f MB, %.2f)"
      % (workers, w, h, budget, "met" if mem <= budget else "NOT met", mem, mem / budget))
PY
