#!/bin/bash
# The mesh readers against what the valid-files generator put in and against assimp, at scale:
# thousands of seeded PLY, OBJ and Alembic files (meshimport/tests/valid_files_generator.py).
# Usage: scripts/check-peers-meshes.sh [BUILD] [COUNT] [SEED], BUILD the build folder or its bin;
# prints the table form x cases x agree x disagree; exit 1 on any disagreement. The system python3
# (the scene writer of the tests needs numpy).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build}
[ -d "$bin/bin" ] && bin=$bin/bin
bin=$(cd "$bin" && pwd) || exit 2
export KELO_BIN_DIR="$bin" KELO_BUILD_DIR="$(dirname "$bin")"
exec "${PYTHON:-/usr/bin/python3}" "$here/meshimport/tests/valid_files_generator.py" --count "${2:-2000}" --seed "${3:-1000}" --assimp
