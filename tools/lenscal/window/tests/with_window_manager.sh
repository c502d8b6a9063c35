#!/bin/sh
# Runs a command on the current (virtual) display with openbox managing it,
# for window tests that need a window manager (maximising). The command sees
# KELO_TEST_WINDOW_MANAGER=1; openbox is stopped afterwards.
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The manager announces itself on the root window.
tries=0
while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "openbox did not start" >&2
    kill "$wm" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
KELO_TEST_WINDOW_MANAGER=1 "$@"
rc=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $rc
