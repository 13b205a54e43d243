#!/bin/sh
# Runs a Kavrel script (named with the console program) on a private X display: an Xvfb
# server started here, on a display number of its own, and stopped afterwards. Without Xvfb,
# or when it does not come up, the test is skipped (status 77) and says why.
ulmar=$1
script=$2
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "skipped: Xvfb is not installed"
  exit 77
fi
n=$((100 + $$ % 20000))
tries=0
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do
  n=$((n + 1))
  tries=$((tries + 1))
  if [ $tries -gt 50 ]; then
    echo "skipped: no free display number near $n"
    exit 77
  fi
done
Xvfb ":$n" -nolisten tcp -screen 0 640x480x24 >/dev/null 2>&1 &
xvfb=$!
waited=0
while [ ! -S "/tmp/.X11-unix/X$n" ]; do
  if ! kill -0 $xvfb 2>/dev/null || [ $waited -ge 600 ]; then
    kill $xvfb 2>/dev/null
    wait $xvfb 2>/dev/null
    echo "skipped: Xvfb did not start on display :$n"
    exit 77
  fi
  sleep 0.1
  waited=$((waited + 1))
done
DISPLAY=":$n" "$ulmar" "$script"
status=$?
kill $xvfb
wait $xvfb 2>/dev/null
exit $status
