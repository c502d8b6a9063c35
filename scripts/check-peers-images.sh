#!/bin/bash
# Thousands of seeded valid pictures, each decoded by the bitmap library and by its peer
# (imagefiles/tests/peer_pictures.py): a table of form, cases, agree and disagree, the first
# disagreements, exit 1 when any. Usage: scripts/check-peers-images.sh [build folder] [cases] [seed]
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 2
KELO_BUILD_DIR="$build" exec /usr/bin/python3 "$here/imagefiles/tests/peer_pictures.py" --cases "${2:-4000}" --seed "${3:-1}"
