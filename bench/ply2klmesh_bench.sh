#!/usr/bin/env bash
# ply2klmesh on a large binary PLY, against two peers on the same data:
#   - assimp importing the same file with triangulation alone (bench/assimp_import_peer.cpp,
#     not `assimp info`, which runs its whole post-processing), the importer most tools use;
#   - zlib (level 6, what the .klmesh writer uses) compressing as many bytes of raw
#     channel data as the output's channels hold, the floor of the writing side.
# ply2klmesh runs twice: with the thread setting of the run (KELO_NUM_THREADS, else every
# core: the pieces are compressed on the pool) and with one worker (every piece compressed
# in turn). assimp's import runs on one thread, so the ratio beside it is ply2klmesh's on one
# worker. Medians of interleaved rounds; prints wall times, peak memory, the ratios, the cores
# and the load. Usage:
#   KELO_BUILD_DIR=build-bench bench/ply2klmesh_bench.sh [triangles]   (default 5000000)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:-build}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
converter="$build/bin/ply2klmesh"
triangles="${1:-5000000}"
python=/usr/bin/python3
[[ -x "$converter" ]] || { echo "ply2klmesh not found under $build/bin (set KELO_BUILD_DIR)"; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ply2klmesh-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
# A wavy grid of n x n quads, two triangles each, written as binary little endian.
"$python" "$root/bench/ply_grid_writer.py" "$work/grid.ply" "$triangles"
read -r vertices faces < <(head -c 300 "$work/grid.ply" | awk '/^element vertex/{v=$3} /^element face/{f=$3} END{print v, f}')

source "$root/bench/measure.sh"

have_assimp=0
if [[ -x "$build/bench-tools/assimp_import_peer" ]]; then
  have_assimp=1
else
  echo "assimp_import_peer is not built under $build/bench-tools (libassimp-dev): no assimp figure" >&2
fi
# PLY2KLMESH_BENCH_ROUNDS (default 3) interleaved rounds of the three runs, medians: one run
# moves by a quarter on a shared machine. The file records its command line, so both runs of
# ply2klmesh write the same name.
rounds="${PLY2KLMESH_BENCH_ROUNDS:-3}"
one=() one_m=() conv=() conv_m=() imp=() imp_m=()
for ((round = 0; round < rounds; ++round)); do
  read -r s kb < <(KELO_NUM_THREADS=1 measure "$converter" "$work/grid.ply" "$work/grid.klmesh")
  one+=("$s") one_m+=("$kb")
  mv "$work/grid.klmesh" "$work/grid1.klmesh"
  if (( have_assimp )); then
    read -r s kb < <(measure "$build/bench-tools/assimp_import_peer" "$work/grid.ply")
    imp+=("$s") imp_m+=("$kb")
  fi
  read -r s kb < <(measure "$converter" "$work/grid.ply" "$work/grid.klmesh")
  conv+=("$s") conv_m+=("$kb")
  cmp -s "$work/grid.klmesh" "$work/grid1.klmesh" || { echo "the files of one and of several workers differ"; exit 1; }
done
one_s=$(median "${one[@]}") one_kb=$(median "${one_m[@]}") conv_s=$(median "${conv[@]}") conv_kb=$(median "${conv_m[@]}")
"$python" - "$work/grid.klmesh" "$faces" "$root" <<'EOF'
import sys
sys.path.insert(0, sys.argv[3] + "/meshfile/tests")
try:
    import klmesh_format as kf
except ImportError:
    sys.exit(0)
s = kf.validate(open(sys.argv[1], "rb").read())
t = sum(c.count for _f, fl, _b, chs in s["voxels"] if fl == 1 for c in chs if c.id == 1)
assert t == int(sys.argv[2]), (t, sys.argv[2])
EOF

assimp_s="" assimp_kb=""
if (( have_assimp )); then
  assimp_s=$(median "${imp[@]}") assimp_kb=$(median "${imp_m[@]}")
fi

# zlib over the raw bytes of the output's channels (every piece's vertices and triangles,
# the preview).
read -r zlib_s zlib_mb < <("$python" "$root/bench/klmesh_zlib_floor.py" "$work/grid.klmesh" "$root")

expected_mb=$(awk -v v="$vertices" -v f="$faces" 'BEGIN{printf "%.0f", (12*v + 12*f + 10485760) / 1048576}')
# Every worker keeps two pieces in flight; a piece of 10000 faces holds at most 30000
# vertices and its faces (1.5 x its raw size with the compressed payload beside it).
workers="${KELO_NUM_THREADS:-$(nproc)}"
inflight_mb=$(awk -v w="$workers" 'BEGIN{printf "%.0f", 2 * w * 1.5 * (12*30000 + 12*10000) / 1048576}')
model_mb=$((expected_mb + inflight_mb))
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "input: $vertices vertices, $faces triangles ($(du -m "$work/grid.ply" | cut -f1) MB binary PLY)"
echo "cores: $(nproc), workers: $workers, load average before: $load_before"
printf "%-34s %9s s %9s MB peak\n" "ply2klmesh convert" "$conv_s" "$((conv_kb / 1024))"
printf "%-34s %9s s %9s MB peak\n" "ply2klmesh convert, one worker" "$one_s" "$((one_kb / 1024))"
[[ -n "$assimp_s" ]] && printf "%-34s %9s s %9s MB peak\n" "assimp import (triangulate)" "$assimp_s" "$((assimp_kb / 1024))"
printf "%-34s %9s s %9s MB data\n" "zlib -6 of the channel data" "$zlib_s" "$zlib_mb"
echo "memory model: vertices + one face block + read buffer = $expected_mb MB, + pieces in flight $inflight_mb MB = $model_mb MB"
awk -v c="$conv_s" -v o="$one_s" -v a="${assimp_s:-0}" -v z="$zlib_s" -v ck="$conv_kb" -v ak="${assimp_kb:-0}" -v e="$model_mb" 'BEGIN{
  # assimp imports on one thread: the like-for-like ratio is ply2klmesh on one worker; the
  # import reads alone, ply2klmesh also compresses and writes its file.
  if (a > 0) printf "ratio ply2klmesh / assimp import: time on one thread %.2f (every worker %.2f), peak memory %.2f (assimp reads only; ply2klmesh reads, compresses and writes)\n", o / a, c / a, ck / ak;
  printf "ratio ply2klmesh / zlib:        time %.2f (one worker %.2f)\n", c / z, o / z;
  printf "ratio peak memory / model:      %.2f\n", ck / 1024 / e }'
