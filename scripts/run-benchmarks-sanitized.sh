#!/usr/bin/env bash
# Runs what scripts/run-benchmarks.sh runs against a build with the address and
# undefined-behaviour sanitizers (make bench-asan), at sizes small enough for them: every
# benchmark alone, with a TMPDIR of its own that must be empty when it ends, the sanitizers'
# reports kept in files (a script may throw away the output of the programs it times), and
# leaks checked against scripts/lsan.supp. Ends with one line per benchmark and fails when
# any benchmark failed, reported or left something in its TMPDIR. Usage:
#   scripts/run-benchmarks-sanitized.sh [build folder (build-bench-asan)] [output folder]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build-bench-asan}" && pwd)"
out="${2:-$build/bench-sanitized}"
rm -rf "$out"
mkdir -p "$out"

# Small sizes through each script's own arguments and variables; a benchmark not named here
# runs at its defaults.
declare -A args=(
  [alembic_read_bench]="20000 2" [ply2klmesh_bench]="400000" [ply2klmesh_alembic_bench]="400000"
  [point_size_bench]="300000" [obj_prt_bench]="400000 400000" [preview_bench]="20000 500"
  [bridge_requests_bench]="30" [kdenoise_ocl_bench]="160 90"
)
export LENSCAL_BENCH_SIZE=600x400 LENSCAL_BENCH_THREADS=1,4
export IMAGE_BENCH_SIZE=256 IMAGE_BENCH_RUNS=1
export KDENOISE_BENCH_SIZES=320x180 KDENOISE_BENCH_THREADS=1,4 KDENOISE_BENCH_ROUNDS=1
export KLIMG2EXR_BENCH_THREADS=1,4 KLIMG2EXR_BENCH_ROUNDS=1
export CREATE_MESH_BENCH_SIDE=100 CREATE_MESH_BENCH_RUNS=1
export PARSE_MODEL_BENCH_DEFINITIONS=20 PARSE_MODEL_BENCH_QUADS=50
# Google Benchmark's shortest measuring time, for every benchmark binary.
export BENCHMARK_MIN_TIME=0.01
# These load our libraries into python3 or ruby, which are not instrumented: the sanitizer's
# runtime is preloaded, and leaks are not checked in the interpreter's process (it keeps its
# own heap until it ends; the libraries' tests check theirs).
declare -A hosted=([bridge_requests_bench]=1 [create_mesh_bench]=1 [parse_model_bench]=1)

export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
preload="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so.6)"
failed=0
summary=()
run() {  # run NAME COMMAND...
  local name="$1" dir="$out/$1"
  shift
  mkdir -p "$dir/tmp" "$dir/reports"
  echo "== $name"
  local asan="detect_leaks=1" env=()
  # Ruby gives its threads signal stacks of its own, which the sanitizer must not unmap.
  [[ -n "${hosted[$name]:-}" ]] && { asan="detect_leaks=0:use_sigaltstack=0"; env=(LD_PRELOAD="$preload"); }
  env "${env[@]}" TMPDIR="$dir/tmp" ASAN_OPTIONS="$asan:log_path=$dir/reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$dir/reports/ubsan" \
    "$@" > "$dir/log" 2>&1
  local rc=$? reports left
  # A report of suppressed leaks alone lists only the suppressions used. Beside the address
  # sanitizer, the undefined-behaviour sanitizer writes to standard error whatever log_path
  # says; it ends the program (halt_on_error), whose exit status fails the script, and its
  # report is counted here when the script let it through to the log.
  reports=$(( $(grep -l "ERROR:" "$dir"/reports/* 2> /dev/null | wc -l) + $(grep -c "runtime error:" "$dir/log") ))
  left=$(find "$dir/tmp" -mindepth 1 | wc -l)
  if (( rc != 0 || reports != 0 || left != 0 )); then
    failed=1
    summary+=("$(printf '%-28s FAILED: exit %d, %d report(s), %d name(s) left in TMPDIR (%s)' "$name" "$rc" "$reports" "$left" "$dir")")
  else
    summary+=("$(printf '%-28s clean' "$name")")
  fi
}
for exe in "$build"/bench/*; do
  [[ -x "$exe" && -f "$exe" ]] || continue
  [[ -f "$root/bench/$(basename "$exe").sh" ]] && continue
  run "$(basename "$exe")" "$exe"
done
for script in "$root"/bench/*.sh; do
  [[ -f "$script" ]] || continue
  name="$(basename "$script" .sh)"
  # shellcheck disable=SC2086 # the arguments are words
  run "$name" env KELO_BUILD_DIR="$build" bash "$script" ${args[$name]:-}
done
printf '%s\n' "${summary[@]}"
exit "$failed"
