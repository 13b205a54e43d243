#!/bin/sh
# Ctrl+C while the main thread runs code in a sub-interpreter: that code stops at once, and
# the main interpreter's handler decides the rest: the default one ends the program with the
# KeyboardInterrupt traceback, one that returns lets the code run on; a wait there ends as on
# the main interpreter. Usage: exec_interrupt.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Starts ulmar on the program, waits until it says it is about to switch, lets it run for
# half a second, interrupts it and waits at most 20 seconds for its end. Sets status and
# elapsed (milliseconds from the interrupt).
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

run_interrupted "import _interpreters as I
s = I.create()
print('ready', flush=True)
I.exec(s, 'while True: pass')
print('not reached')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || grep -q 'not reached' "$dir/out" ||
   [ $elapsed -gt 5000 ]; then
    echo "default handler: status $status after ${elapsed}ms"; cat "$dir/out" "$dir/err"; exit 1
fi

# A wait there ends too.
run_interrupted "import _interpreters as I
s = I.create()
print('ready', flush=True)
I.exec(s, 'import time; time.sleep(60)')
print('not reached')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || grep -q 'not reached' "$dir/out" ||
   [ $elapsed -gt 5000 ]; then
    echo "sleeping: status $status after ${elapsed}ms"; cat "$dir/out" "$dir/err"; exit 1
fi

# One sub-interpreter running code in another, in a loop: every one of them stops.
run_interrupted "import _interpreters as I
s = I.create()
print('ready', flush=True)
I.exec(s, '''import _interpreters as I
t = I.create()
while True:
    I.exec(t, 'while True: pass')
''')
print('not reached')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || grep -q 'not reached' "$dir/out" ||
   [ $elapsed -gt 5000 ]; then
    echo "nested: status $status after ${elapsed}ms"; cat "$dir/out" "$dir/err"; exit 1
fi

run_interrupted "import _interpreters as I, _signal
hits = []
_signal.signal(_signal.SIGINT, lambda signum, frame: hits.append(signum))
s = I.create()
print('ready', flush=True)
I.exec(s, 'import time\nstart = time.monotonic()\nwhile time.monotonic() - start < 2: pass')
print('ran on', hits)
I.destroy(s)"
if [ $status -ne 0 ] || ! grep -q '^ran on \[2\]' "$dir/out"; then
    echo "returning handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi
echo ok
