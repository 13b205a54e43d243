#!/bin/sh
# A daemon thread holds the stdout buffer's lock, blocked writing to a pipe nobody reads yet.
# Another daemon thread takes the text that the main thread printed last out of the text
# layer's queue and waits for that lock. The reader starts only from the exit's own flush of
# sys.stdout, so that the blocked writer comes back only to be stopped for good, and the
# waiting thread never gets the lock: the main thread's line must come out all the same,
# with the program's status and no fatal error.
# Usage: exit_stranded_write.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/stranded.kv" <<'KV'
import _thread, atexit, sys, time
marker = sys.argv[1]
out = sys.stdout
state = []


class ExitMark:
    # Stands in for sys.stdout at the exit: its flush lets the reader start once the other
    # threads can no longer run.
    def write(self, text):
        return out.write(text)

    def flush(self):
        if sys.is_finalizing():
            open(marker, 'w').close()
        out.flush()


def blocked_writer():
    state.append('blocked')
    out.write('B' * 1000000 + '\n')   # far more than the pipe holds: stays in the raw write


def taker():
    state.append('taker')
    # A piece bigger than the text layer's chunk: the queue, which holds the main thread's
    # line, is handed to the buffer first, and that waits for the blocked writer's lock.
    out.write('T' * 20000 + '\n')


def at_exit():
    # Runs after the streams were flushed for the end of the program and before the other
    # threads are stopped.
    _thread.start_new_thread(blocked_writer, ())
    while not state:
        time.sleep(0.001)
    time.sleep(0.2)
    out.write('the main thread ends here\n')
    _thread.start_new_thread(taker, ())
    while len(state) < 2:
        time.sleep(0.001)
    time.sleep(0.2)
    sys.stdout = ExitMark()


atexit.register(at_exit)
sys.exit(3)
KV

i=0
while [ $i -lt 5 ]; do
    i=$((i + 1))
    rm -f "$dir/marker"
    { timeout -s KILL $((60 * ${KV_TEST_TIME_SCALE:-1})) "$ULMAR" "$dir/stranded.kv" "$dir/marker" 2>&1; echo $? >"$dir/status"; } |
        (n=0; while [ ! -e "$dir/marker" ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n + 1)); done
         cat >"$dir/out")
    status=$(cat "$dir/status")
    # The main thread's line came out once, and each daemon thread's block whole or not at
    # all: under load the threads may not get as far as planned, and the order may differ.
    lines=$(grep -a -o "the main thread ends here" "$dir/out" | wc -l)
    bs=$(tr -c -d B <"$dir/out" | wc -c)
    ts=$(tr -c -d T <"$dir/out" | wc -c)
    if [ "$status" -ne 3 ] || grep -a -q -i "fatal" "$dir/out" || [ "$lines" -ne 1 ] ||
       { [ "$bs" -ne 0 ] && [ "$bs" -ne 1000000 ]; } || { [ "$ts" -ne 0 ] && [ "$ts" -ne 20000 ]; }; then
        echo "run $i ended with status $status: $(tr -d "\r\n" <"$dir/out" | tr -s BT | cut -c1-300)"; exit 1
    fi
done
echo ok
