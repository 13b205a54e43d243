#!/bin/sh
# An interrupt during time.sleep on the main thread: with the default handler the sleep ends
# at once with the KeyboardInterrupt traceback; with a handler that returns, the sleep goes on
# to the due time it was armed with. Usage: sleep_interrupt.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Starts ulmar on the program, waits until it says it is about to sleep, lets it sleep for a
# second, interrupts it and waits for its end. Sets status and elapsed (milliseconds).
run_interrupted() {
    "$ULMAR" -c "$1" >"$dir/out" 2>"$dir/err" &
    pid=$!
    tries=0
    until grep -q ready "$dir/out" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then echo "never ready"; kill -9 $pid; exit 1; fi
        sleep 0.05
    done
    start=$(date +%s%N)
    sleep 1
    kill -INT $pid
    wait $pid
    status=$?
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
}

run_interrupted "import sys, time; print('ready', flush=True); time.sleep(30)"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || ! grep -q '^Traceback' "$dir/err" ||
   [ $elapsed -gt 10000 ]; then
    echo "default handler: status $status after ${elapsed}ms"; cat "$dir/err"; exit 1
fi

run_interrupted "import _signal, time
hits = []
_signal.signal(_signal.SIGINT, lambda signum, frame: hits.append(signum))
start = time.monotonic()
print('ready', flush=True)
time.sleep(3)
print('slept', len(hits), time.monotonic() - start >= 2.99)"
if [ $status -ne 0 ] || ! grep -q '^slept 1 True' "$dir/out"; then
    echo "returning handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi
echo ok
