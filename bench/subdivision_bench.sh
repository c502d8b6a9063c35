#!/usr/bin/env bash
# The subdivision benchmark with one worker (the binary itself runs with all of them).
set -euo pipefail
KELO_NUM_THREADS=1 "${KELO_BUILD_DIR:-build-bench}/bench/subdivision_bench"
