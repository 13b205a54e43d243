#!/usr/bin/env bash
# tests/leftovers_beside.sh SOURCE ULMAR: the suite's leftovers check counts only what the run
# left. A program started beside the run (during it, without the run's mark, in a process
# group of its own) that holds a named object and a pipe is not reported, nor are the name and
# pipe files another such program leaves when it is killed; a name that nobody holds and a pipe
# file whose server is gone (a program of the run, in the run's process group, killed while
# it held them), and a process of the run still running, are. Other tests' items may come
# and go meanwhile: only this probe's own are looked for, and the pipe records of the killed
# programs are kept locked (as a stopped program would keep them) so that other programs'
# looks at the pipe folder leave them, and the sockets they name, for the check to see; so
# are the gates of their names, which other programs' sweeps of unheld names then leave.
set -u
source="$1"
tool="$1/tools/leftovers.sh"
ulmar="$2"
holder="$1/tests/leftovers_holder.kv"
uid="$(id -u)"
pipes="/tmp/kv-pipes-$uid"
mark="leftovers-probe-$$"
beside="kv-leftovers-beside-$$"
left="kv-leftovers-left-$$"
gone="kv-leftovers-gone-$$"
work="$(mktemp -d)"
before="$work/before"
report="$work/report"
pids=()
besidePid=0
leftPid=0
gonePid=0

# The /dev/shm file of a name: its UTF-16 units in hex. No command substitution per unit: on a
# busy machine each fork costs tens of milliseconds, and the names are long.
shm_of() {
  local s="$1" i h hex=""
  for ((i = 0; i < ${#s}; i++)); do printf -v h "%04x" "'${s:i:1}"; hex+="$h"; done
  echo "kvname-$uid-$hex"
}

cleanup() {
  # What is left running at the end is killed, and the shell would report each such end on
  # its error output, which the test's output is matched with.
  exec 2>/dev/null
  : >"$work/stop"
  local p _
  # The program beside ends by itself once STOP is there, and takes its files with it; so do
  # the locks' holders. A loaded machine may take a while to run it that far: a minute ends
  # only a hang.
  for _ in $(seq 600); do
    [ "$besidePid" -gt 0 ] && kill -0 "$besidePid" 2>/dev/null || break
    sleep 0.1
  done
  # Only those still this shell's children (running, or ended and not yet reaped): the id of
  # one reaped already, by a wait above or as it ended, may by now be another program's, and
  # on a busy machine the ids come round again within seconds.
  for p in "${pids[@]}"; do
    [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ] && kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  # Killed, a holder leaves its files (a pipe's record and its instance's socket): this
  # probe's own leftovers are not the run's.
  rm -f "/dev/shm/$(shm_of "$left")" "$pipes/$left" "/dev/shm/$(shm_of "$beside")" "$pipes/$beside" \
    "/dev/shm/$(shm_of "$gone")" "$pipes/$gone"
  for p in "$besidePid" "$leftPid" "$gonePid"; do rm -f "$pipes/%sock-$p-"*; done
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

# Keeps a shared lock on the file until STOP appears (five minutes at most); false when the
# lock is not held within a minute.
keep_locked() {
  local held="$work/locked-${#pids[@]}" _
  flock -s "$1" sh -c ': >"$1"; for _ in $(seq 3000); do [ -e "$0" ] && exit 0; sleep 0.1; done' \
    "$work/stop" "$held" &
  pids+=("$!")
  ready "$held"
}

# Keeps the gate of the name's file locked until STOP appears, so that no other program's
# sweep removes the name once its holder is killed; false when the lock is not held within a
# minute.
keep_gate() {
  local held="$work/gate-${#pids[@]}"
  env -u KV_LEFTOVERS_MARK "$ulmar" "$1/tests/leftovers_gate.kv" "$2" "$held" "$work/stop" &
  pids+=("$!")
  ready "$held"
}

"$tool" list >"$before" || exit 1

# A program the user runs beside the run: started during it, without its mark, in a session
# of its own.
env -u KV_LEFTOVERS_MARK setsid "$ulmar" "$holder" "$beside" "$work/beside-ready" "$work/stop" &
besidePid=$!
pids+=("$besidePid")
# Another one, killed while it holds its name and serves a pipe: what it leaves is not the
# run's either.
env -u KV_LEFTOVERS_MARK setsid "$ulmar" "$holder" "$gone" "$work/gone-ready" "$work/stop" &
gonePid=$!
pids+=("$gonePid")
# A program of the run, in a group of its own that stands for the run's, killed while it
# holds its name and pipe: both stay behind.
KV_LEFTOVERS_MARK="$mark" setsid "$ulmar" "$holder" "$left" "$work/left-ready" "$work/stop" &
leftPid=$!
pids+=("$leftPid")
for r in beside gone left; do
  if ! ready "$work/$r-ready"; then
    echo "the $r holder did not start"
    exit 1
  fi
done
group="$(ps -o pgid= -p "$leftPid" | tr -d ' ')"
if [ -z "$group" ] || [ "$group" = "$(ps -o pgid= -p "$gonePid" | tr -d ' ')" ]; then
  echo "no group of its own for the run's program: '$group'"
  exit 1
fi
for r in "$left" "$gone"; do
  if ! keep_locked "$pipes/$r"; then
    echo "no lock on $pipes/$r"
    exit 1
  fi
  if ! keep_gate "$source" "/dev/shm/$(shm_of "$r")"; then
    echo "no lock on the gate of $r"
    exit 1
  fi
done
kill -9 "$leftPid" "$gonePid"
wait "$leftPid" "$gonePid" 2>/dev/null
for item in "/dev/shm/$(shm_of "$beside")" "$pipes/$beside" "/dev/shm/$(shm_of "$left")" "$pipes/$left" \
  "/dev/shm/$(shm_of "$gone")" "$pipes/$gone"; do
  if [ ! -e "$item" ]; then
    echo "no $item to look for"
    exit 1
  fi
done
for p in "$leftPid" "$gonePid"; do
  if ! compgen -G "$pipes/%sock-$p-*" >/dev/null; then
    echo "no socket of $p to look for"
    exit 1
  fi
done
# A process of the run that is still running.
KV_LEFTOVERS_MARK="$mark" sleep 600 &
sleeper=$!
pids+=("$sleeper")

if "$tool" check "$before" "$mark" "$group" 2>"$report"; then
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
if ! grep -qF "  pipe %sock-$leftPid-" "$report"; then
  echo "the check did not name the socket of the run's killed program"
  status=1
fi
for unwanted in "shm $(shm_of "$beside")" "pipe $beside" "process $besidePid " "pipe $gone" "%sock-$gonePid-" \
  "shm $(shm_of "$gone")"; do
  if grep -qF "$unwanted" "$report"; then
    echo "the check named what a program beside the run holds or left: $unwanted"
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
if ! "$tool" check "$before" "$mark" "$group" 2>"$report" &&
  grep -qF -e "$beside" -e "$left" -e "$gone" -e "process $sleeper " -e "process $besidePid " "$report"; then
  echo "the check named this probe's items after the leftovers went:"
  cat "$report"
  exit 1
fi
if ! kill -0 "$besidePid" 2>/dev/null; then
  echo "the program beside the run ended early"
  exit 1
fi
echo ok
