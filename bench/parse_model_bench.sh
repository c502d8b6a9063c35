#!/usr/bin/env bash
# Kelo.parse_model against the floor of the same mesh-helper calls made directly in C++
# (bench/parse_model_bench.rb).
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
for f in bin/KfS2017.so bin/host-api/sketchup_standin.so bench-tools/parse_model_floor.so; do
  [[ -f "$build/$f" ]] || { echo "parse_model_bench: $build/$f is not built" >&2; exit 1; }
done
exec ruby "$(dirname "$0")/parse_model_bench.rb"
