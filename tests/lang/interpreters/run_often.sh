# tests/lang/interpreters/run_often.sh: sourced by the exit-race tests ("$ULMAR" set first).
# Programs are written to $dir, which goes when the test ends.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# run_often NAME RUNS: runs $dir/NAME.kv RUNS times, each bounded to two minutes (times
# KV_TEST_TIME_SCALE, which the sanitizer tree sets), which only a run that hangs reaches on a
# loaded machine; every run must end by itself with status 0 and print no fatal error or
# traceback.
run_often() {
    name="$1"; runs="$2"
    i=0
    while [ $i -lt "$runs" ]; do
        i=$((i + 1))
        timeout -s KILL $((120 * ${KV_TEST_TIME_SCALE:-1})) "$ULMAR" "$dir/$name.kv" >"$dir/out" 2>"$dir/err"
        status=$?
        if [ $status -ne 0 ] || grep -q -i -e fatal -e traceback "$dir/err"; then
            echo "$name: run $i ended with status $status"; cat "$dir/err"; exit 1
        fi
    done
}
