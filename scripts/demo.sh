#!/usr/bin/env bash
# Runs the suite's main jobs on small examples made on the spot.
set -euo pipefail
build="${1:-build}"
bin="$build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "Built: $(ls "$bin" | tr '\n' ' ')"
