#!/usr/bin/env bash
# xvfb-run on a display number that no other run of this script holds; the
# arguments are xvfb-run's (without -a or -n).
#
# xvfb-run -a takes the first display without a lock file, so two runs that
# start together can take the same number: the second server fails to start,
# and its command goes on talking to the first run's server until that one
# exits. The test suite starts several virtual X servers at once, so each run
# here first holds an exclusive lock on its number for as long as it runs.
set -u

# The server must not reset when its last client leaves: a test polls the display (xdotool,
# xwininfo) while the program under test starts, and a connection that arrives while the server
# resets is dropped, so the program finds no display (under load, one start in twenty).
args=()
server_args_seen=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    -s|--server-args) args+=("$1" "$2 -noreset"); server_args_seen=1; shift 2 ;;
    -e|-f|-p|-w|--error-file|--auth-file|--xauth-protocol|--wait) args+=("$1" "$2"); shift 2 ;;
    --) shift; break ;;
    -*) args+=("$1"); shift ;;
    *) break ;;
  esac
done
# xvfb-run's own default screen, when the caller names no server arguments.
[[ $server_args_seen == 1 ]] || args+=(-s "-screen 0 1280x1024x8 -noreset")
set -- "${args[@]}" "$@"

# From 300 on: other tools on the machine start their own servers on the first free numbers
# above 99 without this script's locks.
for n in $(seq 300 999); do
  exec {fd}>> "/tmp/.kelo-xvfb-$n.lock" || continue
  if flock -n "$fd" && [[ ! -e "/tmp/.X$n-lock" && ! -e "/tmp/.X11-unix/X$n" ]]; then
    # What the server and xauth say goes to a file of this run's own, shown only when
    # there is something in it: a program that finds no display then shows why.
    log=$(mktemp "${TMPDIR:-/tmp}/.kelo-xvfb-$n.XXXXXX.log")
    xvfb-run -n "$n" -e "$log" "$@"
    status=$?
    # A server that another program started on the number after the look above: the command
    # has not run (xvfb-run stops before it), so the next number is tried.
    if grep -qE "Server is already active for display|server already running" "$log"; then
      rm -f "$log"
      exec {fd}>&-
      continue
    fi
    if [[ -s "$log" ]]; then
      echo "xvfb-run-free.sh: the virtual X server on :$n said:" >&2
      sed 's/^/  /' "$log" >&2
    fi
    rm -f "$log"
    exit $status
  fi
  exec {fd}>&-
done
echo "xvfb-run-free.sh: no free display number" >&2
exit 1
