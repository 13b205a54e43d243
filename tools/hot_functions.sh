#!/usr/bin/env bash
# tools/hot_functions.sh: writes tools/hot_functions.txt, the core library's functions that
# start-up and the benchmark programs run, one linker-level name a line, in the order the
# build lays them out at the front of the library's code (see CMakeLists.txt). A process maps
# the library's code in 64 KiB runs around every page it touches; with the few hundred KiB
# that start-up runs packed together, it maps that much instead of nearly all of the code.
#
#   tools/hot_functions.sh [ULMAR]    (default: build-bench/bin/ulmar, a Release build)
#
# Order: what `ulmar -S -c pass` runs, then what `ulmar -c pass` adds, then what the
# programs in bench/kavrel add, the functions most programs share first. A stale list costs
# memory, never correctness: names it holds that no longer exist are ignored.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
ulmar=${1:-$root/build-bench/bin/ulmar}
[ -x "$ulmar" ] || { echo "hot_functions.sh: $ulmar is missing (bench/run.sh builds it)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "hot_functions.sh: valgrind is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The library's own functions: a run's profile names every function it executed, by the
# object it was in, but the profiler does not count code outside the library's .text as
# the library's, so the names are matched against the library's symbol table instead.
lib=$(ls "$(dirname "$ulmar")"/../lib/libkavrel*.so | grep -v frozen | head -n 1)
nm --defined-only "$lib" | awk '$2 ~ /^[tTW]$/ { print $3 }' | sort -u >"$work/library"

# The library's functions one run executes, sorted, one a line.
functions_of() {   # name command...
    local name=$1; shift
    valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$work/$name.out" "$@" >/dev/null 2>&1 </dev/null
    awk '/^fn=/ { name = substr($0, 4); sub(/\047[0-9]+$/, "", name); print name }' \
        "$work/$name.out" | sort -u | comm -12 - "$work/library" >"$work/$name.fns"
}

functions_of bare "$ulmar" -S -c pass
functions_of site "$ulmar" -c pass
programs=()
for f in "$root"/bench/kavrel/*.kv; do
    p=$(basename "$f" .kv)
    programs+=("$p")
    functions_of "prog-$p" "$ulmar" "$f" &
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
done
wait

{
    cat "$work/bare.fns"
    comm -23 "$work/site.fns" "$work/bare.fns"
    sort -u "$work/bare.fns" "$work/site.fns" >"$work/seen"
    for p in "${programs[@]}"; do comm -23 "$work/prog-$p.fns" "$work/seen"; done |
        sort | uniq -c | sort -k1,1nr -k2,2 | awk '{ print $2 }'
} |
    # A constructor or destructor runs under its complete-object name, but its code sits in a
    # section named after the base-object one: list both.
    awk '{ print } /C1E|D1Ev$/ { t = $0; sub(/C1E/, "C2E", t); sub(/D1Ev$/, "D2Ev", t); print t }' >"$root/tools/hot_functions.txt"
echo "hot_functions.sh: $(wc -l <"$root/tools/hot_functions.txt") functions in tools/hot_functions.txt"
