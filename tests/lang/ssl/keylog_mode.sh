#!/bin/sh
# The key log holds session secrets: a file it creates is readable and writable by its owner
# only, whatever the umask, while a file that exists already keeps its permissions.
# Usage: keylog_mode.sh ULMAR (run from tests/lang/ssl).
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
umask 022
"$ULMAR" _keylog_mode.kv "$dir/new.log" | grep -q done || { echo "run failed"; exit 1; }
[ "$(stat -c %a "$dir/new.log")" = 600 ] || { echo "new file mode $(stat -c %a "$dir/new.log")"; exit 1; }
grep -q "^# TLS secrets log file" "$dir/new.log" || { echo "no header"; exit 1; }
[ "$(grep -c _SECRET "$dir/new.log")" = 5 ] || { echo "wrong line count"; exit 1; }
: > "$dir/old.log"
chmod 644 "$dir/old.log"
"$ULMAR" _keylog_mode.kv "$dir/old.log" | grep -q done || { echo "run failed"; exit 1; }
[ "$(stat -c %a "$dir/old.log")" = 644 ] || { echo "existing file mode changed"; exit 1; }
echo ok
