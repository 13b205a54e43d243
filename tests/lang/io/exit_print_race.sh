#!/bin/sh
# Daemon threads keep writing long lines to stdout and stderr, and threads that fail print
# their tracebacks, while the main thread ends the program. The output goes to a pipe that is
# read late, so that threads are stopped by the exit while they hold a stream's lock: every
# run must end by itself with the program's status, and what the main thread wrote last must
# come out.
# Usage: exit_print_race.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/chatter.kv" <<'KV'
import _thread, sys, time
started = []
def fail(k):
    raise ValueError('a traceback from daemon thread %d' % k)
def chatter(k):
    # Lines shorter and longer than the stream's buffer.
    line = ('%d' % k) * (3000 if k % 2 else 20000)
    started.append(k)
    for n in range(10000000):
        if n % 2:
            sys.stderr.write(line + '\n')
        else:
            print(line)
        if n % 5 == 0:
            _thread.start_new_thread(fail, (n,))
for k in range(4):
    _thread.start_new_thread(chatter, (k,))
while len(started) < 4:
    time.sleep(0.001)
time.sleep(0.05)
print('the main thread ends here')
sys.exit(3)
KV

i=0
while [ $i -lt 30 ]; do
    i=$((i + 1))
    { timeout -s KILL $((60 * ${KV_TEST_TIME_SCALE:-1})) "$ULMAR" "$dir/chatter.kv" 2>&1; echo $? >"$dir/status"; } | (sleep 0.2; cat >"$dir/out")
    status=$(cat "$dir/status")
    if [ "$status" -ne 3 ] || grep -a -q -i "fatal" "$dir/out" || ! grep -a -q "the main thread ends here" "$dir/out"; then
        echo "run $i ended with status $status"; tr -d "\r" <"$dir/out" | grep -a -v "^[0-9]*$" | cut -c1-200 | tail -20; exit 1
    fi
done
echo ok
