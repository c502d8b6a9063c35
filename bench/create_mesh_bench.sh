#!/usr/bin/env bash
# Kelo.create_mesh of a two-million-triangle template against a plain copy of the same table
# bytes (bench/create_mesh_bench.rb).
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
for f in bin/KfS2017.so bin/host-api/sketchup_standin.so bench-tools/create_mesh_floor.so; do
  [[ -f "$build/$f" ]] || { echo "create_mesh_bench: $build/$f is not built" >&2; exit 1; }
done
exec ruby "$(dirname "$0")/create_mesh_bench.rb"
