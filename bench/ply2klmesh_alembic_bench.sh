#!/usr/bin/env bash
# ply2klmesh on a large Alembic archive (the reading benchmark's wavy grid, one sample),
# against the same mesh written as binary PLY and converted in the same run (both end in
# the same voxel splitting and zlib work), and against the zlib floor: level 6 over the
# bytes of the output's channels. Prints wall times, peak memory and the ratios. Usage:
#   KELO_BUILD_DIR=build-bench bench/ply2klmesh_alembic_bench.sh [triangles]   (default 3000000)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
converter="$build/bin/ply2klmesh"
triangles="${1:-3000000}"
python=/usr/bin/python3
[[ -x "$converter" ]] || { echo "ply2klmesh not found under $build/bin (set KELO_BUILD_DIR)"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ply2klmesh-alembic-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

"$python" "$root/bench/alembic_bench_writer.py" "$work/grid.abc" "$triangles" 1
# The same grid (its first sample) as binary PLY triangles.
"$python" "$root/bench/ply_grid_writer.py" "$work/grid.ply" "$triangles" y

source "$root/bench/measure.sh"

read -r abc_s abc_kb < <(measure "$converter" "$work/grid.abc" "$work/abc.klmesh")
read -r ply_s ply_kb < <(measure "$converter" "$work/grid.ply" "$work/ply.klmesh")
read -r zlib_s zlib_mb < <("$python" "$root/bench/klmesh_zlib_floor.py" "$work/abc.klmesh" "$root")
echo "input: $(du -m "$work/grid.abc" | cut -f1) MB archive, $(du -m "$work/grid.ply" | cut -f1) MB binary PLY"
printf "%-34s %9s s %9s MB peak\n" "ply2klmesh grid.abc" "$abc_s" "$((abc_kb / 1024))"
printf "%-34s %9s s %9s MB peak\n" "ply2klmesh grid.ply" "$ply_s" "$((ply_kb / 1024))"
printf "%-34s %9s s %9s MB data\n" "zlib -6 of the channel data" "$zlib_s" "$zlib_mb"
awk -v a="$abc_s" -v p="$ply_s" -v z="$zlib_s" -v ak="$abc_kb" -v pk="$ply_kb" 'BEGIN{
  printf "ratio Alembic / PLY conversion: time %.2f, peak memory %.2f\n", a / p, ak / pk;
  printf "ratio Alembic conversion / zlib: time %.2f\n", a / z }'
