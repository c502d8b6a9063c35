#!/usr/bin/env bash
# scripts/build.sh <build-dir> [cmake options...] [--target <targets...>]: configures (once)
# and builds the tree, or only the targets named after --target, with $JOBS jobs at a time
# (every core when JOBS is not set).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"; shift
options=()
targets=()
while [[ $# -gt 0 ]]; do
  if [[ "$1" == --target ]]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" "${gen[@]}" "${options[@]}"
else
  cmake "$build" "${options[@]}" >/dev/null
fi
jobs="${JOBS:-$(nproc)}"
if [[ ${#targets[@]} -gt 0 ]]; then
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$build" -j "$jobs"
fi
