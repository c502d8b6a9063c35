#!/usr/bin/env bash
# kdenoise's processor engine against its OpenCL engine on PoCL's processor
# device, on the same noisy render (1920 x 1080 by default; WIDTH HEIGHT as
# arguments), with equal thread counts (KDENOISE_BENCH_THREADS, default the
# processor count): single pass and multipass, one and three frames, strips
# 1 and 30 (PoCL takes minutes a run at 4K). The outputs are checked to agree
# before times are compared.
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
[[ -x "$build/bin/kdenoise" ]] || { echo "kdenoise_ocl_bench: $build/bin/kdenoise is not built" >&2; exit 1; }
root="$(cd "$(dirname "$0")/.." && pwd)"
exec /usr/bin/python3 "$root/bench/kdenoise_ocl_bench.py" "$build/bin/kdenoise" "${1:-1920}" "${2:-1080}"
