#!/usr/bin/env bash
# Runs every benchmark that was built (those with a bench/NAME.sh through it), then every
# bench/*.sh script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-bench}"
for exe in "$build"/bench/*; do
  [[ -x "$exe" && -f "$exe" ]] || continue
  # A benchmark with a script of its name is run by the script, beside its peer.
  [[ -f "$root/bench/$(basename "$exe").sh" ]] && continue
  echo "== $(basename "$exe")"
  "$exe"
done
for script in "$root"/bench/*.sh; do
  [[ -f "$script" ]] || continue
  echo "== $(basename "$script")"
  KELO_BUILD_DIR="$build" bash "$script"
done
