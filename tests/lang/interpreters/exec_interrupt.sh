#!/bin/sh
# Ctrl+C while the main thread runs code in a sub-interpreter: that code stops at once, and
# the main interpreter's handler decides the rest: the default one ends the program with the
# KeyboardInterrupt traceback, one that returns lets the code run on; a wait there ends as on
# the main interpreter. Usage: exec_interrupt.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/../interrupt_helpers.sh"

run_interrupted "import _interpreters as I
s = I.create()
print('ready', flush=True)
I.exec(s, 'while True: pass')
print('not reached')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || grep -q 'not reached' "$dir/out" ||
   [ $elapsed -gt 15000 ]; then
    echo "default handler: status $status after ${elapsed}ms"; cat "$dir/out" "$dir/err"; exit 1
fi

# A wait there ends too.
run_interrupted "import _interpreters as I
s = I.create()
print('ready', flush=True)
I.exec(s, 'import time; time.sleep(60)')
print('not reached')"
if [ $status -ne 58 ] || ! grep -q '^KeyboardInterrupt' "$dir/err" || grep -q 'not reached' "$dir/out" ||
   [ $elapsed -gt 15000 ]; then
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
   [ $elapsed -gt 15000 ]; then
    echo "nested: status $status after ${elapsed}ms"; cat "$dir/out" "$dir/err"; exit 1
fi

run_interrupted "import _interpreters as I, _signal
hits = []
_signal.signal(_signal.SIGINT, lambda signum, frame: hits.append(signum))
s = I.create()
print('ready', flush=True)
I.exec(s, 'import time\nstart = time.monotonic()\nwhile time.monotonic() - start < 6: pass')
print('ran on', hits)
I.destroy(s)"
if [ $status -ne 0 ] || ! grep -q '^ran on \[2\]' "$dir/out"; then
    echo "returning handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi
# Code there that catches KeyboardInterrupt and goes on has dealt with the signal: each
# further Ctrl+C stops it again, as it would in the main interpreter, and once its loop ends
# `exec` returns as usual; no signal raises a second time in the main interpreter. The same
# holds for code one sub-interpreter runs in another. Each Ctrl+C goes out only once the code
# says it waits inside its try block, and again only when it went unanswered for seconds.
CATCHER="import _interpreters as I
CATCHER = '''n = 0
while n < 3:
    try:
        print('armed', n, flush=True)
        while True: pass
    except KeyboardInterrupt:
        n += 1
        print('caught', n, flush=True)
'''
s = I.create()
print('ready', flush=True)"
for run in "print('exec gave', I.exec(s, CATCHER), flush=True)" \
           "print('exec gave', I.exec(s, 'import _interpreters as I\nprint(\"inner exec gave\", I.exec(I.create(), code), flush=True)', {'code': CATCHER}), flush=True)"; do
    start_program "$CATCHER
$run"
    for n in 0 1 2; do
        tries=0
        until grep -q "armed $n" "$dir/out" 2>/dev/null || [ $tries -gt 400 ]; do
            tries=$((tries + 1)); sleep 0.05
        done
        tries=0
        until grep -q "caught $((n + 1))" "$dir/out" 2>/dev/null || [ $tries -gt 400 ]; do
            [ $((tries % 100)) -eq 0 ] && kill -INT $pid 2>/dev/null
            tries=$((tries + 1)); sleep 0.05
        done
    done
    wait_end
    if [ $status -ne 0 ] || ! grep -q '^caught 3' "$dir/out" || ! grep -q '^exec gave None' "$dir/out" ||
       grep 'exec gave' "$dir/out" | grep -qv 'gave None' || grep -q KeyboardInterrupt "$dir/err"; then
        echo "caught there: status $status"; cat "$dir/out" "$dir/err"; exit 1
    fi
done
# Code there that caught its KeyboardInterrupt and then runs code in yet another interpreter
# runs that code to its end: the signal was dealt with before that code began, so neither it
# nor the code that caught it is stopped again, and the main interpreter raises nothing. The
# signal may come while the catching code waits itself or while code it runs elsewhere waits.
for wait in "while True: pass" "I.exec(t, \"while True: pass\")\n    while True: pass"; do
    start_program "import _interpreters as I
s = I.create()
print('ready', flush=True)
print('exec gave', I.exec(s, '''import _interpreters as I
t = I.create()
try:
    print(\"armed\", flush=True)
    $wait
except KeyboardInterrupt:
    print(\"caught\", flush=True)
print(\"then gave\", I.exec(t, \"n = 0\\\\nfor i in range(300000): n += i\"), flush=True)
'''), flush=True)"
    tries=0
    until grep -q armed "$dir/out" 2>/dev/null || [ $tries -gt 400 ]; do
        tries=$((tries + 1)); sleep 0.05
    done
    tries=0
    until grep -q caught "$dir/out" 2>/dev/null || [ $tries -gt 400 ]; do
        [ $((tries % 100)) -eq 0 ] && kill -INT $pid 2>/dev/null
        tries=$((tries + 1)); sleep 0.05
    done
    wait_end
    if [ $status -ne 0 ] || ! grep -q '^then gave None' "$dir/out" || ! grep -q '^exec gave None' "$dir/out" ||
       grep -q KeyboardInterrupt "$dir/err"; then
        echo "caught, then ran elsewhere: status $status"; cat "$dir/out" "$dir/err"; exit 1
    fi
done
echo ok
