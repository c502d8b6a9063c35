#!/usr/bin/env bash
# The manual analysis's edge map of a 24-megapixel photo, 6000 x 4000 (or
# LENSCAL_BENCH_SIZE), from its pixels in memory: resize to 1600 x 1066, grey,
# two Sobel passes, magnitude, two blur passes; against OpenCV doing the same
# steps on the same pixels at its best thread count, in one run; and what a
# thread pool made per filter call would cost.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
exe="$build/bench/lenscal_edge_map_bench"
[[ -x "$exe" ]] || { echo "lenscal_edge_map_bench: $exe is not built" >&2; exit 1; }
/usr/bin/python3 -c "import cv2" 2> /dev/null || { echo "lenscal_edge_map_bench: python3-opencv is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/lenscal_edge_map_peer.py" make "$work"
LENSCAL_BENCH_DATA="$work" "$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=false \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json > /dev/null
/usr/bin/python3 "$root/bench/lenscal_edge_map_peer.py" compare "$work"
