#!/bin/sh
# An interrupt during time.sleep on the main thread: with the default handler the sleep ends
# at once with the KeyboardInterrupt traceback; with a handler that returns, the sleep goes on
# to the due time it was armed with. The sleep is long enough that a loaded machine still
# delivers the interrupt while it runs. Usage: sleep_interrupt.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/../interrupt_helpers.sh"

run_interrupted "import sys, time; print('ready', flush=True); time.sleep(30)" 1
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || ! grep -q '^Traceback' "$dir/err" ||
   [ $elapsed -gt 15000 ]; then
    echo "default handler: status $status after ${elapsed}ms"; cat "$dir/err"; exit 1
fi

run_interrupted "import _signal, time
hits = []
_signal.signal(_signal.SIGINT, lambda signum, frame: hits.append(signum))
start = time.monotonic()
print('ready', flush=True)
time.sleep(8)
print('slept', len(hits), time.monotonic() - start >= 7.99)" 1
if [ $status -ne 0 ] || ! grep -q '^slept 1 True' "$dir/out"; then
    echo "returning handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi
echo ok
