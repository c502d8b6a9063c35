#!/usr/bin/env bash
# kdenoise on one noisy synthetic render (3840 x 2160 by default; WIDTH HEIGHT
# as arguments), on the processor with default options, against OpenCV's
# fastNlMeansDenoisingColored on the same image in 8-bit sRGB, in one run.
# KDENOISE_BENCH_THREADS=n limits both to n threads (default: every core).
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
[[ -x "$build/bin/kdenoise" ]] || { echo "kdenoise_bench: $build/bin/kdenoise is not built" >&2; exit 1; }
root="$(cd "$(dirname "$0")/.." && pwd)"
exec /usr/bin/python3 "$root/bench/kdenoise_bench.py" "$build/bin/kdenoise" "${1:-3840}" "${2:-2160}"
