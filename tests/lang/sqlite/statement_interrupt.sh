#!/bin/sh
# Ctrl+C while a long SQLite statement runs on the main thread: the statement stops at once
# and the program ends with the KeyboardInterrupt traceback, whether SQLite is in its own
# loop or in a function of the program that the statement calls. Usage:
# statement_interrupt.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/../interrupt_helpers.sh"

endless="with recursive r(i) as (select 1 union all select i + 1 from r) select count(*) from r"
run_interrupted "import _sqlite3
c = _sqlite3.connect(':memory:')
print('ready', flush=True)
c.execute('$endless')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || [ $elapsed -gt 15000 ]; then
    echo "in SQLite: status $status after ${elapsed}ms"; cat "$dir/err"; exit 1
fi

run_interrupted "import _sqlite3, time
c = _sqlite3.connect(':memory:')
def slow(i):
    time.sleep(0.001)
    return i
c.create_function('slow', 1, slow)
print('ready', flush=True)
c.execute('$endless'.replace('count(*)', 'count(slow(i))'))"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || grep -q OperationalError "$dir/err" ||
   [ $elapsed -gt 15000 ]; then
    echo "in a function: status $status after ${elapsed}ms"; cat "$dir/err"; exit 1
fi
echo ok
