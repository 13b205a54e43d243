#!/bin/sh
# A daemon thread holds the stdout buffer's lock, blocked writing to a pipe nobody reads yet.
# Another daemon thread takes the text that the main thread printed last out of the text
# layer's queue and waits for that lock; then the exit goes on to stop them. The reader
# starts only once the exit is under way, so that both daemon threads are stopped for good
# with the main thread's line still in the waiting thread's hands: it must come out all the
# same, after the blocked writer's block, with the program's status and no fatal error.
# Usage: exit_stranded_write.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/stranded.kv" <<'KV'
import _thread, atexit, sys, time
marker = sys.argv[1]
state = []
def blocked_writer():
    state.append('blocked')
    print('B' * 1000000)   # far more than the pipe holds: stays in the raw write
def taker():
    state.append('taker')
    # A piece bigger than the text layer's chunk: the queue, which holds the main thread's
    # line, is handed to the buffer first, and that waits for the blocked writer's lock.
    sys.stdout.write('T' * 20000 + '\n')
def at_exit():
    # Runs after the streams were flushed for the end of the program and before the other
    # threads are stopped.
    _thread.start_new_thread(blocked_writer, ())
    while not state:
        time.sleep(0.001)
    time.sleep(0.2)
    print('the main thread ends here')
    _thread.start_new_thread(taker, ())
    while len(state) < 2:
        time.sleep(0.001)
    time.sleep(0.2)
    open(marker, 'w').close()
atexit.register(at_exit)
sys.exit(3)
KV

i=0
while [ $i -lt 5 ]; do
    i=$((i + 1))
    rm -f "$dir/marker"
    { timeout -s KILL 20 "$ULMAR" "$dir/stranded.kv" "$dir/marker" 2>&1; echo $? >"$dir/status"; } |
        (n=0; while [ ! -e "$dir/marker" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
         sleep 0.1; cat >"$dir/out")
    status=$(cat "$dir/status")
    # The blocked writer's block went out whole, then the main thread's line; the waiting
    # thread's own piece was never queued.
    if [ "$status" -ne 3 ] || grep -a -q -i "fatal" "$dir/out" ||
       [ "$(tr -d "\r\n" <"$dir/out" | tr -s B | tr -s T)" != "Bthe main thread ends here" ] ||
       [ "$(tr -c -d B <"$dir/out" | wc -c)" -ne 1000000 ]; then
        echo "run $i ended with status $status"; tr -d "\r" <"$dir/out" | cut -c1-200 | tail -20; exit 1
    fi
done
echo ok
