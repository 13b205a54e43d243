#!/bin/sh
# Ctrl+C while a long SQLite statement runs on the main thread: the statement stops at once
# and the program ends with the KeyboardInterrupt traceback, whether SQLite is in its own
# loop or in a function of the program that the statement calls. Usage:
# statement_interrupt.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Starts ulmar on the program, waits until it says it is about to run the statement, lets it
# run for half a second, interrupts it and waits at most 20 seconds for its end. Sets status
# and elapsed (milliseconds from the interrupt).
run_interrupted() {
    "$ULMAR" -c "$1" >"$dir/out" 2>"$dir/err" &
    pid=$!
    tries=0
    until grep -q ready "$dir/out" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then echo "never ready"; kill -9 $pid; exit 1; fi
        sleep 0.05
    done
    sleep 0.5
    start=$(date +%s%N)
    kill -INT $pid
    tries=0
    while kill -0 $pid 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 400 ]; then echo "still running 20 s after the interrupt"; kill -9 $pid; exit 1; fi
        sleep 0.05
    done
    wait $pid
    status=$?
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
}

endless="with recursive r(i) as (select 1 union all select i + 1 from r) select count(*) from r"
run_interrupted "import _sqlite3
c = _sqlite3.connect(':memory:')
print('ready', flush=True)
c.execute('$endless')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || [ $elapsed -gt 5000 ]; then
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
   [ $elapsed -gt 5000 ]; then
    echo "in a function: status $status after ${elapsed}ms"; cat "$dir/err"; exit 1
fi
echo ok
