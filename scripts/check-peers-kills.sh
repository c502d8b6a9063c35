#!/bin/bash
# Every program that writes a file killed outright (SIGKILL) at seeded moments over many runs
# (utils/tests/random_kills.py): no output name may hold anything but its old content or the
# whole new one, and the next run leaves nothing beside its outputs. Prints the seed and a table
# writer x runs x killed x outputs seen old, new or absent x faults; exit 1 on any fault.
# Usage: scripts/check-peers-kills.sh [build folder] [runs per writer] [seed]
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 2
KELO_BUILD_DIR="$build" exec /usr/bin/python3 "$here/utils/tests/random_kills.py" --runs "${2:-25}" --seed "${3:-1}"
