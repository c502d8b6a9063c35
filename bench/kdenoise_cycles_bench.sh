#!/usr/bin/env bash
# kdenoise against OpenCV's fastNlMeansDenoisingColored on real renders: Blender's Cycles
# (Debian's blender package) renders a small scene at 16 and 128 samples and a reference at
# 2048; PSNR and SSIM of each denoiser at its defaults and at its best setting are printed.
# Without blender the benchmark says so and ends.
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
[[ -x "$build/bin/kdenoise" ]] || { echo "kdenoise_cycles_bench: $build/bin/kdenoise is not built" >&2; exit 1; }
blender="$(command -v blender || true)"
[[ -n "$blender" ]] || { echo "kdenoise_cycles_bench: blender is not installed (apt-get install blender); skipped"; exit 0; }
root="$(cd "$(dirname "$0")/.." && pwd)"
exec /usr/bin/python3 "$root/bench/kdenoise_cycles_bench.py" "$build/bin/kdenoise" "$blender"
