#!/usr/bin/env bash
# Writes a large animated polygon-mesh archive with bench/alembic_bench_writer.py, then runs
# alembic_read_bench on it (the reader against read(2) of the same file). Usage:
#   KELO_BUILD_DIR=build-bench bench/alembic_read_bench.sh [triangles] [samples]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
bench="$build/bench/alembic_read_bench"
[[ -x "$bench" ]] || { echo "alembic_read_bench not found under $build/bench (build with -DKELO_BENCH=ON)"; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/alembic-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/alembic_bench_writer.py" "$work/mesh.abc" "${1:-3000000}" "${2:-5}"
ls -l "$work/mesh.abc" | awk '{printf "%.1f MB archive\n", $5 / 1e6}'
"$bench" "$work/mesh.abc"
