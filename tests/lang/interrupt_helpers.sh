# tests/lang/interrupt_helpers.sh: sourced by the shell tests that interrupt a running ulmar
# ("$ULMAR" set first). Every wait is bounded, so a program that never gets ready or never
# ends fails the test instead of hanging it. The program's output goes to $dir/out and
# $dir/err; $dir goes when the test ends.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Starts ulmar on the program and waits until it prints "ready". Sets pid.
start_program() {
    # A previous program's "ready" must not pass for this one's: under load the shell may
    # not have opened the new output yet when the first check runs.
    rm -f "$dir/out" "$dir/err"
    "$ULMAR" -c "$1" >"$dir/out" 2>"$dir/err" &
    pid=$!
    tries=0
    until grep -q ready "$dir/out" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then echo "never ready"; cat "$dir/err"; kill -9 $pid; exit 1; fi
        sleep 0.05
    done
}

# Waits at most 20 seconds for the program to end. Sets status.
wait_end() {
    tries=0
    while kill -0 $pid 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 400 ]; then echo "still running 20 s after the interrupt"; kill -9 $pid; exit 1; fi
        sleep 0.05
    done
    wait $pid
    status=$?
}

# run_interrupted PROGRAM [PAUSE]: starts the program, lets it run PAUSE seconds (half a
# second by default) after it is ready, interrupts it once and waits for its end. Sets status
# and elapsed (milliseconds from the interrupt).
run_interrupted() {
    start_program "$1"
    sleep "${2:-0.5}"
    start=$(date +%s%N)
    kill -INT $pid
    wait_end
    elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
}
