#!/usr/bin/env bash
# lenscal's grid fit (1,225 points of one photo, six parameters) and edge fit
# (20 edges of 100 points) against OpenCV's cv2.calibrateCamera fitting its
# radial model (k1, k2; focal length and pose) to the same correspondences,
# in one run. The data come from the tests' independent lens model.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
exe="$build/bench/lenscal_fit_bench"
[[ -x "$exe" ]] || { echo "lenscal_fit_bench: $exe is not built" >&2; exit 1; }
/usr/bin/python3 -c "import cv2" 2> /dev/null || { echo "lenscal_fit_bench: python3-opencv is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/lenscal_fit_peer.py" make "$work"
LENSCAL_BENCH_DATA="$work" "$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/ours.json" --benchmark_out_format=json > /dev/null
/usr/bin/python3 "$root/bench/lenscal_fit_peer.py" compare "$work"
