#!/usr/bin/env bash
# scripts/check-format.sh: fails, naming the places, when clang-format would change any C++ file of
# the tree (the style is .clang-format's; `make format` applies it).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (make deps installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 -r -n 200 clang-format --dry-run -Werror
else
  find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 -r -n 200 clang-format --dry-run -Werror
fi
