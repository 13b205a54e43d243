#!/usr/bin/env bash
# bench/instruction_counts.sh: the instructions each benchmark program runs, counted by
# callgrind, with loop counts cut down so that the whole set takes a few minutes. Counts
# barely move from run to run (the hash seed is fixed), so two builds compared this way show
# a change's cost where wall times are too noisy to.
#
#   bench/instruction_counts.sh [ULMAR] [PROGRAM...]
#
# ULMAR defaults to build-bench/bin/ulmar (a Release build, as bench/run.sh makes it).
# Prints "program instructions" a line, in program order.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
ulmar=${1:-$root/build-bench/bin/ulmar}
[ $# -gt 0 ] && shift
[ -x "$ulmar" ] || { echo "instruction_counts.sh: $ulmar is missing (bench/run.sh builds it)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instruction_counts.sh: valgrind is missing" >&2; exit 1; }
ulmar="$(cd "$(dirname "$ulmar")" && pwd)/$(basename "$ulmar")"  # the runs start in another folder

# The smaller run of each program: one sed script over its source.
reduce() {   # program
    case "$1" in
        binarytrees) echo 's/^main(12)$/main(10)/' ;;
        fannkuch) echo 's/= fannkuch(9)/= fannkuch(8)/' ;;
        fib) echo 's/fib(32)/fib(26)/' ;;
        loop) echo 's/run(6000000)/run(300000)/' ;;
        methods) echo 's/range(3000)/range(300)/' ;;
        modloop) echo 's/^n = 3000000$/n = 150000/' ;;
        nbody) echo 's/advance(bodies, 0.01, 50000)/advance(bodies, 0.01, 2500)/' ;;
        nqueens) echo 's/range(4, 12)/range(4, 10)/' ;;
        richards) echo 's/^for _ in range(10):$/for _ in range(1):/; s/run_once(10000)/run_once(3000)/' ;;
        spectralnorm) echo 's/spectral(250)/spectral(60)/' ;;
        text) echo 's/run(3000)/run(300)/' ;;
        wideint) echo 's/range(3000000)/range(300000)/' ;;
        wordcount) echo 's/range(100000)/range(5000)/' ;;
        wordfreq) echo 's/words(300000)/words(15000)/' ;;
        *) echo '' ;;
    esac
}

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
    for f in "$here"/kavrel/*.kv; do programs+=("$(basename "$f" .kv)"); done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for p in "${programs[@]}"; do
    src="$here/kavrel/$p.kv"
    [ -f "$src" ] || { echo "instruction_counts.sh: no program $p" >&2; exit 2; }
    script=$(reduce "$p")
    if [ -n "$script" ]; then sed "$script" "$src" >"$work/$p.kv"; else cp "$src" "$work/$p.kv"; fi
    (
        cd "$work"
        KAVRELHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file="$work/$p.out" \
            "$ulmar" "$work/$p.kv" >"$work/$p.stdout" 2>"$work/$p.valgrind" </dev/null ||
            { echo "instruction_counts.sh: $p failed" >&2; tail -5 "$work/$p.valgrind" >&2; }
    ) &
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n || true; done
done
wait

for p in "${programs[@]}"; do
    count=$(awk '/^summary:/ { print $2 }' "$work/$p.out" 2>/dev/null || true)
    echo "$p ${count:-failed}"
done
