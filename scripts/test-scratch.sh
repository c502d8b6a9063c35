#!/usr/bin/env bash
# scripts/test-scratch.sh setup|cleanup DIR: the scratch folder of a test run. Every test runs
# with TMPDIR=DIR and XDG_RUNTIME_DIR=DIR/runtime (cmake/KeloHelpers.cmake); the run's first test
# makes the folder afresh and its last removes it, with whatever the tests and the programs they
# started left there: also a test that failed, a program it killed, or a run cut short before
# (its folder is removed by the next run's first test).
set -u
mode="$1"
dir="$2"

remove() {
  if [[ -L "$dir" ]]; then
    rm -f -- "$dir"
  elif [[ -e "$dir" ]]; then
    # Tests make folders that nobody may enter or change: opened up first, links not followed.
    chmod -R u+rwx -- "$dir" 2>/dev/null
    rm -rf -- "$dir"
  fi
  [[ ! -e "$dir" && ! -L "$dir" ]]
}

case "$mode" in
setup)
  remove || { echo "test-scratch.sh: cannot remove the old $dir" >&2; exit 1; }
  # Like /tmp: every user may make files there (some cases run as another user), none
  # may remove another's. The runtime folder is the user's own, as a login's is.
  mkdir -m 1777 -- "$dir" && mkdir -m 0700 -- "$dir/runtime" || exit 1
  echo "scratch folder of this run: $dir"
  ;;
cleanup)
  if [[ -d "$dir" && ! -L "$dir" ]]; then
    left=$(find "$dir" -mindepth 1 -maxdepth 2 ! -path "$dir/runtime" | sed "s|^$dir/||" | sort)
    if [[ -n "$left" ]]; then
      echo "left in the scratch folder (removed now):"
      echo "$left" | head -40 | sed 's/^/  /'
    fi
  fi
  remove || { echo "test-scratch.sh: cannot remove $dir" >&2; exit 1; }
  ;;
*)
  echo "usage: test-scratch.sh setup|cleanup DIR" >&2
  exit 2
  ;;
esac
