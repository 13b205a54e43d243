#!/usr/bin/env bash
# tests/leftovers_pipes.sh SOURCE: the suite's leftovers check counts a named pipe's socket
# file that a server left in the user's pipe folder, and names it. Other tests' pipes may
# come and go meanwhile: only this probe's own file is looked for.
set -u
tool="$1/tools/leftovers.sh"
folder="/tmp/kv-pipes-$(id -u)"
probe="kv-leftovers-probe-$$"
work="$(mktemp -d)"
before="$work/before"
report="$work/report"
trap 'rm -f "$folder/$probe"; rm -rf "$work"' EXIT
mkdir -p -m 700 "$folder" || exit 1
"$tool" list >"$before" || exit 1
# A plain file stands for the socket: the check goes by the names in the folder. It holds
# bytes no record starts with: a pipe program looking at the folder meanwhile removes an empty
# file, as a record whose maker ended, but leaves a file of another layout alone. It is
# written in a folder beside the pipe folder (on the same file system) and moved in whole, so
# that no look finds it empty.
stage="$(mktemp -d -p "$(dirname "$folder")")"
trap 'rm -f "$folder/$probe"; rm -rf "$work" "$stage"' EXIT
staged="$stage/probe"
printf 'not a pipe record' >"$staged"
mv "$staged" "$folder/$probe"
if ! "$tool" list | grep -qxF "pipe $probe"; then
  echo "the list misses a pipe file"
  exit 1
fi
if "$tool" check "$before" 2>"$report"; then
  echo "the check passed with a pipe file left behind"
  exit 1
fi
if ! grep -qF "pipe $probe" "$report"; then
  echo "the check did not name the pipe file:"
  cat "$report"
  exit 1
fi
echo ok
