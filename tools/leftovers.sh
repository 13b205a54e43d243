#!/usr/bin/env bash
# tools/leftovers.sh: what a test run may leave behind on the machine: holders of shared
# sockets (live processes named kvhold-<sharer>), names in /dev/shm owned by this user, and
# the files of named pipes (records and sockets) in the user's pipe folder.
#   tools/leftovers.sh list           one line per item now present
#   tools/leftovers.sh check BEFORE   lists the items present now that BEFORE (an earlier
#                                     list) lacks, and fails when there are any
# A holder ends a moment after the last of its targets, so the check gives new items a few
# seconds to go before it counts them.
set -euo pipefail

list() {
  local stat line pid comm state
  for stat in /proc/[0-9]*/stat; do
    # The name sits in parentheses and may hold spaces; the state follows the last ')'.
    { read -r line <"$stat"; } 2>/dev/null || continue
    comm="${line#*(}"; comm="${comm%)*}"
    state="${line##*) }"; state="${state%% *}"
    case "$comm" in kvhold-*) ;; *) continue ;; esac
    case "$state" in Z|X) continue ;; esac   # ended, holding nothing
    pid="${stat#/proc/}"; pid="${pid%/stat}"
    echo "process $pid $comm"
  done
  if [ -d /dev/shm ]; then
    find /dev/shm -mindepth 1 -maxdepth 1 -user "$(id -u)" -printf 'shm %f\n' 2>/dev/null || true
  fi
  # A named pipe is a record file and a socket per serving program in the user's pipe
  # folder; a server that ended without removing its own leaves them there.
  local pipes="/tmp/kv-pipes-$(id -u)"
  if [ -d "$pipes" ]; then
    find "$pipes" -mindepth 1 -maxdepth 1 -printf 'pipe %f\n' 2>/dev/null || true
  fi
}

new_items() {
  list | sort | comm -13 <(sort "$1") -
}

case "${1:-}" in
  list) list ;;
  check)
    before="${2:?usage: $0 check BEFORE}"
    left=""
    for _ in $(seq 50); do
      left="$(new_items "$before")"
      [ -z "$left" ] && exit 0
      sleep 0.2
    done
    echo "The tests left these behind:" >&2
    sed 's/^/  /' <<<"$left" >&2
    exit 1
    ;;
  *) echo "usage: $0 list | check BEFORE" >&2; exit 2 ;;
esac
