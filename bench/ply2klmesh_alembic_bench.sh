#!/usr/bin/env bash
# ply2klmesh on a large Alembic archive (the reading benchmark's wavy grid, one sample),
# against the same mesh written as binary PLY and converted in the same run (both end in
# the same voxel splitting and zlib work), and against the zlib floor: level 6 over the
# bytes of the output's channels. Prints wall times, peak memory and the ratios. Usage:
#   KELO_BUILD_DIR=build-bench bench/ply2klmesh_alembic_bench.sh [triangles]   (default 3000000)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:-build}"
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

measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" > "$work/out.log" 2>&1 || { echo "failed: $*"; tail -5 "$work/out.log"; return 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$log" | awk -F: '{s=0; for(i=1;i<=NF;i++) s=s*60+$i; print s}')
  rss=$(awk -F': ' '/Maximum resident set size/{print $2}' "$log")
  echo "$wall $rss"
}

read -r abc_s abc_kb < <(measure "$converter" "$work/grid.abc" "$work/abc.klmesh")
read -r ply_s ply_kb < <(measure "$converter" "$work/grid.ply" "$work/ply.klmesh")
read -r zlib_s zlib_mb < <("$python" - "$work/abc.klmesh" "$root" <<'PY'
import sys, time, zlib
sys.path.insert(0, sys.argv[2] + "/meshfile/tests")
import klmesh_format as kf
blocks = [c.data for _f, _fl, _b, chs in kf.validate(open(sys.argv[1], "rb").read())["voxels"] for c in chs]
start = time.perf_counter()
for b in blocks:
    zlib.compress(b, 6)
print("%.3f %.1f" % (time.perf_counter() - start, sum(len(b) for b in blocks) / 1e6))
PY
)
echo "input: $(du -m "$work/grid.abc" | cut -f1) MB archive, $(du -m "$work/grid.ply" | cut -f1) MB binary PLY"
printf "%-34s %9s s %9s MB peak\n" "ply2klmesh grid.abc" "$abc_s" "$((abc_kb / 1024))"
printf "%-34s %9s s %9s MB peak\n" "ply2klmesh grid.ply" "$ply_s" "$((ply_kb / 1024))"
printf "%-34s %9s s %9s MB data\n" "zlib -6 of the channel data" "$zlib_s" "$zlib_mb"
awk -v a="$abc_s" -v p="$ply_s" -v z="$zlib_s" -v ak="$abc_kb" -v pk="$ply_kb" 'BEGIN{
  printf "ratio Alembic / PLY conversion: time %.2f, peak memory %.2f\n", a / p, ak / pk;
  printf "ratio Alembic conversion / zlib: time %.2f\n", a / z }'
