#!/usr/bin/env bash
# kdenoise on the processor against OpenCV's fastNlMeansDenoisingColored, each as
# the whole process a user runs, on noisy synthetic renders of 1920 x 1080,
# 3840 x 2160 and 6000 x 4000 (24 MP, where the peak memory goal is set), with
# 1, 4 and all threads (kdenoise_bench.py says how). KDENOISE_BENCH_SIZES,
# KDENOISE_BENCH_THREADS and KDENOISE_BENCH_ROUNDS (one count per size, the last
# for the rest; five for the two smaller sizes by default: one run of either side
# moves by a quarter on a shared machine, and a median of two or three still
# follows a slow minute; three at 24 MP, where one round on one thread takes
# five minutes) change what is run.
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
[[ -x "$build/bin/kdenoise" ]] || { echo "kdenoise_bench: $build/bin/kdenoise is not built" >&2; exit 1; }
root="$(cd "$(dirname "$0")/.." && pwd)"
exec /usr/bin/python3 "$root/bench/kdenoise_bench.py" "$build/bin/kdenoise" \
  "${KDENOISE_BENCH_SIZES:-1920x1080,3840x2160,6000x4000}" "${KDENOISE_BENCH_THREADS:-1,4,all}" "${KDENOISE_BENCH_ROUNDS:-5,5,3}"
