#!/usr/bin/env bash
# tests/leftovers_beside.sh SOURCE ULMAR: the suite's leftovers check counts only what the run
# left. A program started beside the run (during it, without the run's mark) that holds a
# named object and a pipe is not reported; a name that nobody holds and a pipe file whose
# server is gone (a program of the run killed while it held them), and a process of the run
# still running, are. Other tests' items may come and go meanwhile: only this probe's own
# are looked for.
set -u
tool="$1/tools/leftovers.sh"
ulmar="$2"
holder="$1/tests/leftovers_holder.kv"
uid="$(id -u)"
pipes="/tmp/kv-pipes-$uid"
mark="leftovers-probe-$$"
beside="kv-leftovers-beside-$$"
left="kv-leftovers-left-$$"
work="$(mktemp -d)"
before="$work/before"
report="$work/report"
pids=()
besidePid=0
leftPid=0

# The /dev/shm file of a name: its UTF-16 units in hex.
shm_of() {
  local s="$1" i hex=""
  for ((i = 0; i < ${#s}; i++)); do hex+="$(printf '%04x' "'${s:i:1}")"; done
  echo "kvname-$uid-$hex"
}

cleanup() {
  : >"$work/stop"
  local p _
  # The program beside ends by itself once STOP is there, and takes its files with it.
  for _ in $(seq 50); do
    kill -0 "$besidePid" 2>/dev/null || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  # Killed, a holder leaves its files (a pipe's record and its program's socket): this
  # probe's own leftovers are not the run's.
  rm -f "/dev/shm/$(shm_of "$left")" "$pipes/$left" "/dev/shm/$(shm_of "$beside")" "$pipes/$beside"
  for p in "$besidePid" "$leftPid"; do rm -f "$pipes/%sock-$p-"*; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for a holder's READY file; false when it does not come within a minute.
ready() {
  local _
  for _ in $(seq 600); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

"$tool" list >"$before" || exit 1

# A program the user runs beside the run: started during it, without its mark.
env -u KV_LEFTOVERS_MARK "$ulmar" "$holder" "$beside" "$work/beside-ready" "$work/stop" &
besidePid=$!
pids+=("$besidePid")
# A program of the run, killed while it holds its name and pipe: both stay behind.
KV_LEFTOVERS_MARK="$mark" "$ulmar" "$holder" "$left" "$work/left-ready" "$work/stop" &
leftPid=$!
pids+=("$leftPid")
if ! ready "$work/beside-ready" || ! ready "$work/left-ready"; then
  echo "a holder did not start"
  exit 1
fi
kill -9 "$leftPid"
wait "$leftPid" 2>/dev/null
for item in "/dev/shm/$(shm_of "$beside")" "$pipes/$beside" "/dev/shm/$(shm_of "$left")" "$pipes/$left"; do
  if [ ! -e "$item" ]; then
    echo "no $item to look for"
    exit 1
  fi
done
# A process of the run that is still running.
KV_LEFTOVERS_MARK="$mark" sleep 600 &
sleeper=$!
pids+=("$sleeper")

if "$tool" check "$before" "$mark" 2>"$report"; then
  echo "the check passed with a run's leftovers behind"
  exit 1
fi
status=0
for wanted in "shm $(shm_of "$left")" "pipe $left" "process $sleeper sleep"; do
  if ! grep -qxF "  $wanted" "$report"; then
    echo "the check did not name: $wanted"
    status=1
  fi
done
for unwanted in "shm $(shm_of "$beside")" "pipe $beside" "process $besidePid "; do
  if grep -qF "$unwanted" "$report"; then
    echo "the check named what a program beside the run holds: $unwanted"
    status=1
  fi
done
if [ "$status" != 0 ]; then
  cat "$report"
  exit 1
fi

# With the leftovers gone, nothing of this probe's is named while the program beside still
# holds its name and pipe (other tests' items may still make the check fail).
kill -9 "$sleeper"
wait "$sleeper" 2>/dev/null
rm -f "/dev/shm/$(shm_of "$left")" "$pipes/$left" "$pipes/%sock-$leftPid-"*
if ! "$tool" check "$before" "$mark" 2>"$report" && grep -qF -e "$beside" -e "$left" -e "process $sleeper " -e "process $besidePid " "$report"; then
  echo "the check named this probe's items after the leftovers went:"
  cat "$report"
  exit 1
fi
if ! kill -0 "$besidePid" 2>/dev/null; then
  echo "the program beside the run ended early"
  exit 1
fi
echo ok
