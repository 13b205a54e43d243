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

root=$(cd "$(dirname "$0")/.." && pwd)
ulmar=${1:-$root/build-bench/bin/ulmar}
[ -x "$ulmar" ] || { echo "hot_functions.sh: $ulmar is missing (bench/run.sh builds it)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "hot_functions.sh: valgrind is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The core library's functions one run executes, sorted, one a line.
functions_of() {   # name command...
    local name=$1; shift
    valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$work/$name.out" "$@" >/dev/null 2>&1 </dev/null
    awk '/^ob=/ { lib = ($0 ~ /libkavrel[0-9]*\.so/) }
         /^fn=/ && lib { name = substr($0, 4); sub(/\047[0-9]+$/, "", name);
                         if (name !~ /^0x/) print name }' "$work/$name.out" | sort -u >"$work/$name.fns"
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
} >"$root/tools/hot_functions.txt"
echo "hot_functions.sh: $(wc -l <"$root/tools/hot_functions.txt") functions in tools/hot_functions.txt"
