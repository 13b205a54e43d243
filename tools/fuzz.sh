#!/usr/bin/env bash
# tools/fuzz.sh [-j N] TARGET SECONDS [libFuzzer options...]: a fuzzing campaign of SECONDS
# for one harness (compile, marshal, codecs, formats, zlib, pickle, sre, json, struct,
# decimal, lzma, bz2, zstd, zip, datetime, number, xml, sample, tokenize), for several
# (TARGET a comma-separated list) or for every harness (TARGET "all"), at most N at once
# (-j N, else $FUZZ_JOBS, else one per core): the rest wait in order for a free slot, so
# the whole takes SECONDS times the number of batches. It builds the sanitizer tree that
# ./test.sh --sanitize uses (build-asan/: clang, address and undefined-behaviour
# sanitizers, libFuzzer), then fuzzes each harness from its generated seeds into
# build-asan/fuzz/corpus/TARGET, logging to build-asan/fuzz/logs/TARGET.log. libFuzzer
# runs in fork mode: the inputs run in a child process, so that a slow input (over the
# 10-second limit) or one that runs out of memory is written to
# build-asan/fuzz/TARGET-timeout-* or -oom-* and the campaign goes on, while a crash or a
# sanitizer report (TARGET-crash-*, -leak-) ends it. At the end it prints one line per
# harness: executions, their rate, corpus size and the outcome, with every input written;
# keep each under tests/fuzz/regressions/TARGET/ once fixed. The exit status is 1 when any
# harness found something. Options given after SECONDS come after the harness's own
# defaults below and override them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
limit="${FUZZ_JOBS:-$(nproc)}"
if [ "${1:-}" = -j ]; then
  limit="${2:-}"
  shift 2 || true
fi
if [ $# -lt 2 ] || ! [ "$limit" -ge 1 ] 2>/dev/null; then
  echo "usage: tools/fuzz.sh [-j N] TARGET[,TARGET...]|all SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
"$here/tools/setup.sh" --packages-only
tree="$here/build-asan"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The same configuration as ./test.sh --sanitize, so that both share one tree.
if [ ! -f "$tree/build.ninja" ] || ! grep -q '^KV_FUZZ:BOOL=ON' "$tree/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_SANITIZE=ON -DKV_FUZZ=ON >/dev/null
fi
if [ "$target" = all ]; then
  ASAN_OPTIONS=detect_leaks=0 cmake --build "$tree" -j "$(nproc)"
  targets=()
  for binary in "$tree"/fuzz/fuzz_*; do
    name="${binary##*/fuzz_}"
    case "$name" in *_replay) continue ;; esac
    targets+=("$name")
  done
else
  IFS=, read -r -a targets <<<"$target"
  ASAN_OPTIONS=detect_leaks=0 cmake --build "$tree" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" fuzz_seeds
fi

# libFuzzer options of one harness, before the caller's. Entropic scheduling, libFuzzer's
# default, weighs every input by its rarest coverage features; on the harnesses that run
# much of the runtime for each input that bookkeeping takes most of the time, and turning it
# off gave from 1.7 to 22 times the executions in the same 45 seconds, with more coverage,
# not less (README, "Fuzzing"). The others keep it. The compiler's seeds are whole library
# modules of up to 44 KB as well, and compiling them is most of what is left: its inputs
# are cut to 4 KB.
harness_options() {
  case "$1" in
    compile) echo "-entropic=0 -max_len=4096" ;;
    codecs | formats | pickle | json | decimal | zip | datetime | number | tokenize) echo "-entropic=0" ;;
  esac
}

cd "$tree/fuzz"
mkdir -p logs
# The runtime keeps caches alive between inputs: leak checks per input would only report those.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# Each run leaves its exit status in logs/TARGET.status, and logs/TARGET.start marks its
# start, so that the inputs it wrote are those newer than the mark.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$limit" ]; do
    wait -n || true
  done
  mkdir -p "corpus/$name"
  rm -f "logs/$name.status"
  touch "logs/$name.start"
  read -r -a own <<<"$(harness_options "$name")"
  (
    status=0
    "./fuzz_$name" -fork=1 -ignore_timeouts=1 -ignore_ooms=1 -ignore_crashes=0 -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$tree/fuzz/$name-" \
      ${own[@]+"${own[@]}"} "$@" "corpus/$name" "seeds/$name" >"logs/$name.log" 2>&1 || status=$?
    echo "$status" >"logs/$name.status"
  ) &
  if [ ${#targets[@]} -eq 1 ]; then
    tail -f --pid=$! "logs/$name.log" || true
  fi
done
wait

status=0
printf '%-9s %12s %9s %8s  %s\n' harness executions exec/s corpus outcome
for name in "${targets[@]}"; do
  code="$(cat "logs/$name.status" 2>/dev/null || echo lost)"
  # Every input the run wrote: crashers, and in fork mode the slow and the greedy ones too.
  written="$(find "$tree/fuzz" -maxdepth 1 -type f -name "$name-*" -newer "logs/$name.start" | sort | tr '\n' ' ')"
  written="${written% }"
  if [ "$code" != 0 ]; then
    outcome="FOUND (exit $code): $(grep -o 'Test unit written to .*' "logs/$name.log" | tail -n 1 || echo "see logs/$name.log")"
    status=1
  elif [ -n "$written" ]; then
    outcome="FOUND, went on: $written"
    status=1
  else
    outcome=clean
  fi
  # The fork-mode parent's last progress line ("#N: cov: ... time: Ts"), else the final
  # statistics of a run without fork mode.
  progress="$(grep -E '^#[0-9]+: cov:' "logs/$name.log" | tail -n 1 || true)"
  if [ -n "$progress" ]; then
    runs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$progress")"
    took="$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$progress")"
    rate=$((runs / (took > 0 ? took : 1)))
  else
    field() { grep -m1 "^stat::$1:" "logs/$name.log" | awk '{print $2}'; }
    runs="$(field number_of_executed_units)"
    rate="$(field average_exec_per_sec)"
  fi
  printf '%-9s %12s %9s %8s  %s\n' "$name" "$runs" "$rate" "$(ls "corpus/$name" | wc -l)" "$outcome"
done
exit $status
