#!/usr/bin/env bash
# bench/run.sh: runs the benchmark programs on Ulmar and its peer runtimes (Lua 5.4, Ruby,
# Perl) side by side and prints, per program, the median wall time of each runtime, the
# ratio Ulmar/peer and the peak resident memory; the last rows give the geometric mean of
# the ratios per peer. Every runtime must print the same checksum lines before anything
# is timed.
#
#   bench/run.sh [--program NAME]... [--peer lua|ruby|perl]... [--runs N] [--no-build] [--native]
# --native also builds and runs the Google Benchmark timings of a few native hot paths, of
# making handles among many live ones, of waits that another process ends and of opening
# and closing a file, which each open weighs against the opens of the file already there, of
# listing a folder and reading the status of a name, through the Windows calls and nt, of
# making, opening and waiting for a named pipe while many other names are served, of a
# call on a named event or pipe while another program holds many live names, of compiling
# a sequence pattern that captures hundreds of names, and of removals and renames that ask
# what is in use beside many other processes.
# ULMAR=/path/to/ulmar times that binary instead of building one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-bench"
runs=5
programs=()
peers=()
do_build=1
native=OFF

while [ $# -gt 0 ]; do
    case "$1" in
        --program) programs+=("$2"); shift 2 ;;
        --peer) peers+=("$2"); shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --no-build) do_build=0; shift ;;
        --native) native=ON; shift ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
case "$runs" in ''|*[!0-9]*|0) echo "bench/run.sh: --runs needs a positive number" >&2; exit 2 ;; esac

if [ ${#programs[@]} -eq 0 ]; then
    for f in "$here"/kavrel/*.kv; do programs+=("$(basename "$f" .kv)"); done
    programs+=(startup)
fi
[ ${#peers[@]} -eq 0 ] && peers=(lua ruby perl)

apt_updated=0
need_pkg() {   # command package
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        if [ "$apt_updated" -eq 0 ]; then apt-get update -qq >/dev/null; apt_updated=1; fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null
    fi
    command -v "$1" >/dev/null 2>&1 || { echo "bench/run.sh: $1 is missing (package $2)" >&2; exit 1; }
}
need_pkg /usr/bin/time time
for p in "${peers[@]}"; do
    case "$p" in
        lua) need_pkg lua5.4 lua5.4 ;;
        ruby) need_pkg ruby ruby ;;
        perl) need_pkg perl perl ;;
        *) echo "bench/run.sh: unknown peer $p" >&2; exit 2 ;;
    esac
done

if [ "$do_build" -eq 1 ] && [ -z "${ULMAR:-}" ]; then
    "$root/tools/setup.sh" --packages-only
    targets=(ulmar)
    [ "$native" = ON ] && targets+=(hot_paths handle_table process_waits file_open file_listing pipe_names name_sweeps compile_patterns in_use)
    mkdir -p "$build"
    if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
               -DKV_BUILD_BENCHMARKS=$native && cmake --build "$build" --target "${targets[@]}"; } \
            >"$build/bench-build.log" 2>&1; then
        tail -n 30 "$build/bench-build.log" >&2
        echo "bench/run.sh: the build failed (whole log: $build/bench-build.log)" >&2
        exit 1
    fi
fi
ulmar="${ULMAR:-$build/bin/ulmar}"
[ -x "$ulmar" ] || { echo "bench/run.sh: $ulmar is missing (run without --no-build)" >&2; exit 1; }

# The command line of one runtime for one program.
command_for() {   # runtime program
    local rt=$1 prog=$2
    if [ "$prog" = startup ]; then
        case "$rt" in
            ulmar) echo "$ulmar -c pass" ;;
            ulmar-S) echo "$ulmar -S -c pass" ;;
            lua) echo "lua5.4 -e ''" ;;
            ruby) echo "ruby -e ''" ;;
            perl) echo "perl -e ''" ;;
        esac
        return
    fi
    case "$rt" in
        ulmar) echo "$ulmar $here/kavrel/$prog.kv" ;;
        lua) echo "lua5.4 $here/lua/$prog.lua" ;;
        ruby) echo "ruby $here/ruby/$prog.rb" ;;
        perl) echo "perl $here/perl/$prog.pl" ;;
    esac
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One timed run: prints "<milliseconds> <peak KiB>".
time_once() {   # command
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$tmp/rss" bash -c "$1" >/dev/null 2>"$tmp/err" ||
        { echo "bench/run.sh: '$1' failed:" >&2; cat "$tmp/err" >&2; exit 1; }
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 )) $(tail -n 1 "$tmp/rss")"
}

# Median time and the largest peak memory of `runs` runs: "<ms> <KiB>".
measure() {   # command
    local i
    : > "$tmp/samples"
    for ((i = 0; i < runs; i++)); do time_once "$1" >> "$tmp/samples"; done
    local ms kib
    ms=$(cut -d' ' -f1 "$tmp/samples" | sort -n | awk -v n="$runs" '{ a[NR] = $1 } END {
        if (n % 2) print a[(n + 1) / 2]; else print int((a[n / 2] + a[n / 2 + 1]) / 2) }')
    kib=$(cut -d' ' -f2 "$tmp/samples" | sort -n | tail -n 1)
    echo "$ms $kib"
}

runtimes=(ulmar "${peers[@]}")
printf '%-14s' program
for rt in "${runtimes[@]}"; do printf '%16s' "$rt ms/MiB"; done
for rt in "${peers[@]}"; do printf '%12s' "ulmar/$rt"; done
echo

declare -A logsum count
for rt in "${peers[@]}"; do logsum[$rt]=0; count[$rt]=0; done

for prog in "${programs[@]}"; do
    if [ "$prog" != startup ]; then
        [ -f "$here/kavrel/$prog.kv" ] || { echo "bench/run.sh: no program $prog" >&2; exit 2; }
        # Outputs must agree before anything is timed.
        # Ulmar ends its text lines the Windows way (CR LF); the checksums are what count.
        bash -c "$(command_for ulmar "$prog")" | tr -d '\r' > "$tmp/ulmar.out"
        for rt in "${peers[@]}"; do
            bash -c "$(command_for "$rt" "$prog")" > "$tmp/$rt.out"
            if ! cmp -s "$tmp/ulmar.out" "$tmp/$rt.out"; then
                echo "bench/run.sh: $prog: ulmar and $rt print different checksums:" >&2
                diff "$tmp/ulmar.out" "$tmp/$rt.out" >&2 || true
                exit 1
            fi
        done
    fi
    declare -A ms=()
    printf '%-14s' "$prog"
    for rt in "${runtimes[@]}"; do
        read -r t k < <(measure "$(command_for "$rt" "$prog")")
        ms[$rt]=$t
        printf '%16s' "$t/$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1024 }')"
    done
    for rt in "${peers[@]}"; do
        ratio=$(awk -v a="${ms[ulmar]}" -v b="${ms[$rt]}" 'BEGIN { if (b < 1) b = 1; if (a < 1) a = 1; printf "%.2f", a / b }')
        printf '%12s' "$ratio"
        logsum[$rt]=$(awk -v s="${logsum[$rt]}" -v r="$ratio" 'BEGIN { printf "%.6f", s + log(r) }')
        count[$rt]=$(( count[$rt] + 1 ))
    done
    echo
    if [ "$prog" = startup ]; then
        read -r t k < <(measure "$(command_for ulmar-S startup)")
        printf '%-14s%16s\n' "startup -S" "$t/$(awk -v k="$k" 'BEGIN { printf "%.1f", k / 1024 }')"
    fi
done

printf '%-14s' "geomean"
for rt in "${runtimes[@]}"; do printf '%16s' ""; done
for rt in "${peers[@]}"; do
    awk -v s="${logsum[$rt]}" -v n="${count[$rt]}" 'BEGIN { printf "%12.2f", n ? exp(s / n) : 0 }'
done
echo

if [ "$native" = ON ]; then
    echo
    "$build/bin/hot_paths" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/handle_table" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/process_waits" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/file_open" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/file_listing" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/pipe_names" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/name_sweeps"
    "$build/bin/compile_patterns" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
    "$build/bin/in_use"
fi
