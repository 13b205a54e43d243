#!/usr/bin/env bash
# tools/leftovers.sh: what a test run may leave behind on the machine: holders of shared
# sockets (live processes named kvhold-<sharer>), names in /dev/shm owned by this user, the
# records of temporary files in the user's register there, the socket files of named pipes in
# the user's pipe folder, new entries at the root of the file system, what is left in the
# run's temporary folder, and processes the tests started.
#   tools/leftovers.sh list                lists the items present now, one a line
#   tools/leftovers.sh check BEFORE [MARK [GROUP [TEMP]]]
#                                          lists what the run left behind and fails when it
#                                          left anything
# BEFORE is a list made before the run. MARK is the value the run gave the variable
# KV_LEFTOVERS_MARK in the environment of the processes it started (test.sh gives ctest one),
# which its descendants inherit and programs beside the run lack. GROUP is the process group
# the run's programs ran in (test.sh runs ctest in a group of its own): a program that has
# ended is known by what it left, and its pipe files say its group. TEMP is the folder the run
# gave its programs as TMPDIR (test.sh makes one for each run): no program beside the run writes
# there, so whatever is still in it is the run's.
#
# The user may run other programs of ours while the tests run, so an item that is new since
# BEFORE counts only when the run is what left it:
#   - a name in /dev/shm that no live process holds: a name's holders keep a lock on its
#     first byte while they hold it, and the kernel drops the lock when a holder ends; with
#     GROUP, only one that a program of the run's group made (its record says the group); a
#     file that is not a name counts when no process has it open or mapped;
#   - a record of temporary files in the user's register (/dev/shm/kvtemp-<uid>) that no
#     process has open: its program ended without letting go of the files it lists, which
#     stay until a later program sweeps them; with GROUP, only one of the run's group;
#   - a named pipe's files, a record per name and a socket per instance: a socket that no
#     live socket is bound to (its server is gone), asked of the kernel's socket table, never
#     by connecting, which a live server would take for a client; a record that lists no live
#     program; with GROUP, only those of programs of the run's group (a program beside the
#     run may be killed meanwhile); another file there counts when no process has it open;
#   - an entry at the root of the file system that is still there (tests write only inside
#     folders they make and remove);
#   - any entry in TEMP;
#   - a holder of shared sockets that carries MARK or whose sharer has ended;
#   - any live process that carries MARK.
# A holder ends a moment after the last of its targets, so the check gives new items a few
# seconds to go before it counts them.
set -euo pipefail

pipes="/tmp/kv-pipes-$(id -u)"
run_group=""
run_temp=""

list() {
  local file pid comm
  # One read of every process's name; only the holders' states are looked at.
  grep -s '^kvhold-' /proc/[0-9]*/comm | while IFS=: read -r file comm; do
    pid="${file#/proc/}"; pid="${pid%/comm}"
    alive "$pid" && echo "process $pid $comm"   # an ended one holds nothing
  done || true
  # The user's sharing gate (kvshare-<uid>, see windows/winapi_share.cpp) is one file made once
  # for good, which nothing needs to remove: no leftover. So is the register of temporary files
  # (kvtemp-<uid>, see windows/winapi_temporary.h), a folder of one record per program with the
  # count of listed files that programs share there, the places where the looks for leftovers
  # stopped (kvsweep-<uid>, see windows/winapi_sweep_cursor.h), and the register of programs
  # (kvprog-<uid>, see windows/winapi_programs.h), whose places the host lets go of as their
  # programs end, with what they publish beside it (kvpub-<uid>), the gate that orders folder
  # renames against opens below them (kvgate-<uid>) and the notes of held files moved into
  # other folders (kvmoved-<uid>), which the in-use checks clear as they find them gone.
  if [ -d /dev/shm ]; then
    find /dev/shm -mindepth 1 -maxdepth 1 -user "$(id -u)" ! -name "kvshare-$(id -u)" ! -name "kvtemp-$(id -u)" ! -name "kvsweep-$(id -u)" ! -name "kvprog-$(id -u)" ! -name "kvpub-$(id -u)" ! -name "kvgate-$(id -u)" ! -name "kvmoved-$(id -u)" -printf 'shm %f\n' 2>/dev/null || true
    find "/dev/shm/kvtemp-$(id -u)" -mindepth 1 -maxdepth 1 -user "$(id -u)" ! -name .changes -printf "shm kvtemp-$(id -u)/%f\n" 2>/dev/null || true
  fi
  # A named pipe is a record file and a socket per serving program in the user's pipe
  # folder; a server that ended without removing its own leaves them there.
  if [ -d "$pipes" ]; then
    find "$pipes" -mindepth 1 -maxdepth 1 -printf 'pipe %f\n' 2>/dev/null || true
  fi
  # Tests write only inside folders they make and remove: an entry new at the root of the
  # file system is one a test made there and left.
  find / -mindepth 1 -maxdepth 1 -printf 'root %f\n' 2>/dev/null || true
}

# Whether the process lives (a zombie holds nothing and runs nothing).
alive() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  line="${line##*) }"
  case "${line%% *}" in Z|X) return 1 ;; esac
}

# The live processes that carry the mark, one id a line.
marked() {
  local file pid
  [ -n "$mark" ] || return 0
  # -z reads the environment's NUL-ended strings as lines.
  grep -lzxF "KV_LEFTOVERS_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | while read -r file; do
    pid="${file#/proc/}"; pid="${pid%/environ}"
    [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && alive "$pid" && echo "$pid"
  done || true
}

# Whether some process has the file open or mapped. The path is matched whole: escaped for
# find's pattern and for grep's expression, and at the end of a map's line.
in_use() {
  local glob regex
  glob="$(sed 's/[][*?\\]/\\&/g' <<<"$1")"
  regex="$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$1")"
  [ -n "$(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -lname "$glob" -print -quit 2>/dev/null)" ] && return 0
  grep -qsE " $regex( \(deleted\))?\$" /proc/[0-9]*/maps
}

# The files of which some open keeps a lock that starts at their first byte, as the lock table
# names them (major:minor:inode), read once for all the names a check goes through: a read of
# the table holds up every lock call of every program while it lasts, and with many locks
# (every name holds a few) it takes seconds.
declare -A held_ids=()
held_ids_read=0
read_held_ids() {
  local id
  # "N: KIND ADVISORY|MANDATORY READ|WRITE PID ID START END"; a waiter's line has "->"
  # after N and holds nothing.
  while read -r id; do held_ids[$id]=1; done < <(awk '$2 != "->" && $7 == 0 { print $6 }' /proc/locks)
  held_ids_read=1
}

# Whether a live process holds the name whose file is $1: some open of it keeps a lock that
# starts at its first byte. The lock table gives the file as major:minor:inode, in hex and
# decimal, from the device number that stat gives in decimal.
name_held() {
  local dev ino id
  read -r dev ino < <(stat -c '%d %i' "$1" 2>/dev/null) || return 1
  id="$(printf '%02x:%02x:%s' $(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) )) \
        $(( (dev & 0xff) | ((dev >> 12) & ~0xff) )) "$ino")"
  [ "$held_ids_read" = 1 ] || read_held_ids
  [ -n "${held_ids[$id]:-}" ]
}

# Whether the name file, or the record of temporary files, was made by a program of the run's
# group (each keeps its maker's group at byte 8); without GROUP every one is the run's.
name_ours() {
  [ -z "$run_group" ] && return 0
  [ "$(od -An -t d4 -j 8 -N 4 "$1" 2>/dev/null | tr -d ' ')" = "$run_group" ]
}

# The inodes of the files that live sockets are bound to, one a line: "ino:" in the socket
# table's extended listing is the bound file's inode, unlike the socket's own number.
bound_inodes() {
  ss -xaeH 2>/dev/null | grep -o 'ino:[0-9]*' | sed 's/^ino://' || true
}

# When the process started, in clock ticks since boot (the twentieth field after its name),
# or nothing when it is gone or a zombie.
started() {
  local line fields
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  line="${line##*) }"
  read -r -a fields <<<"$line"
  case "${fields[0]}" in Z|X) return 0 ;; esac
  echo "${fields[19]}"
}

# Whether a pipe name's record is one the run left: it lists no program that still runs
# and, with GROUP, one of the run's group. The record is a head of six 32-bit words, the last
# the number of entries, then 24-byte entries, one per instance, that each begin with the
# program's id (32 bits), a serial (32 bits) and its start (64 bits), so that a later program
# with the same id is not taken for it, and end with the program's process group (32 bits).
record_left() {
  local count i pid start group ours=""
  count="$(od -An -t u4 -j 20 -N 4 "$1" 2>/dev/null | tr -d ' ')"
  [ -n "$count" ] || { [ -z "$run_group" ]; return; }
  for ((i = 0; i < count; i++)); do
    pid="$(od -An -t d4 -j $((24 + 24 * i)) -N 4 "$1" 2>/dev/null | tr -d ' ')"
    start="$(od -An -t u8 -j $((32 + 24 * i)) -N 8 "$1" 2>/dev/null | tr -d ' ')"
    group="$(od -An -t d4 -j $((44 + 24 * i)) -N 4 "$1" 2>/dev/null | tr -d ' ')"
    [ -n "$pid" ] && [ -n "$start" ] && [ "$(started "$pid")" = "$start" ] && return 1
    [ "$group" = "$run_group" ] && ours=1
  done
  [ -z "$run_group" ] || [ -n "$ours" ]
}

# Whether the socket file "%sock-PID-START-SERIAL-GROUP" was made by a program of the run's
# group; without GROUP every socket is the run's.
socket_ours() {
  [ -z "$run_group" ] && return 0
  local fields
  IFS=- read -r -a fields <<<"$1"
  [ "${#fields[@]}" -ge 5 ] && [ "${fields[4]}" = "$run_group" ]
}

# Whether an item new since BEFORE is the run's leftover.
left() {
  local kind="$1" rest="$2" path pid comm sharer
  case "$kind" in
    process)
      pid="${rest%% *}"; comm="${rest#* }"
      sharer="${comm#kvhold-}"
      grep -qxF "$pid" <<<"$marks" && return 0
      [ -n "$sharer" ] && alive "$sharer" && return 1
      return 0
      ;;
    shm)
      path="/dev/shm/$rest"
      [ -e "$path" ] || return 1
      case "$rest" in
        kvname-*) ! name_held "$path" && name_ours "$path" ;;
        kvtemp-*/*) ! in_use "$path" && name_ours "$path" ;;
        *) ! in_use "$path" ;;
      esac
      ;;
    root) [ -e "/$rest" ] || [ -L "/$rest" ] ;;
    pipe)
      path="$pipes/$rest"
      [ -e "$path" ] || return 1
      if [ -S "$path" ]; then
        # Without the socket table nothing tells a live server's file from a dead one's:
        # it counts, as it did before the table was asked.
        command -v ss >/dev/null || { socket_ours "$rest"; return; }
        ! grep -qxF "$(stat -c %i "$path" 2>/dev/null)" <<<"$bound" && socket_ours "$rest"
      elif [ -f "$path" ] && [[ $rest != %* ]]; then
        record_left "$path"
      else
        ! in_use "$path"
      fi
      ;;
    *) return 0 ;;
  esac
}

leftovers() {
  local item kind rest pid
  marks="$(marked)"
  bound="$(bound_inodes)"
  {
    list | sort | comm -13 <(sort "$before") - | while read -r kind rest; do
      left "$kind" "$rest" && echo "$kind $rest"
    done
    if [ -n "$run_temp" ]; then
      find "$run_temp" -mindepth 1 -maxdepth 1 -printf 'temp %f\n' 2>/dev/null || true
    fi
    for pid in $marks; do
      echo "process $pid $(cat "/proc/$pid/comm" 2>/dev/null || echo '?')"
    done
  } | sort -u
}

case "${1:-}" in
  list) list ;;
  check)
    before="${2:?usage: $0 check BEFORE [MARK [GROUP [TEMP]]]}"
    mark="${3:-}"
    run_group="${4:-}"
    run_temp="${5:-}"
    # Ten seconds, however long one look takes on a loaded machine.
    end=$((SECONDS + 10))
    while :; do
      left="$(leftovers)"
      [ -z "$left" ] && exit 0
      [ "$SECONDS" -lt "$end" ] || break
      sleep 0.2
    done
    echo "The tests left these behind:" >&2
    sed 's/^/  /' <<<"$left" >&2
    exit 1
    ;;
  *) echo "usage: $0 list | check BEFORE [MARK [GROUP [TEMP]]]" >&2; exit 2 ;;
esac
