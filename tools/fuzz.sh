#!/usr/bin/env bash
# tools/fuzz.sh [-j N] TARGET SECONDS [libFuzzer options...]: a fuzzing campaign of SECONDS
# for one harness (compile, marshal, codecs, formats, zlib, pickle, sre, json, struct,
# decimal, lzma, bz2, zstd, zip, datetime, number), for several (TARGET a comma-separated
# list) or for every harness (TARGET "all"), at most N at once (-j N, else $FUZZ_JOBS, else
# one per core): the rest wait in order for a free slot, so the whole takes SECONDS times
# the number of batches. It builds the sanitizer tree that ./test.sh --sanitize uses
# (build-asan/: clang, address and undefined-behaviour sanitizers, libFuzzer), then fuzzes
# each harness from its generated seeds into build-asan/fuzz/corpus/TARGET, logging to
# build-asan/fuzz/logs/TARGET.log. At the end it prints one line per harness: executions,
# their rate, corpus size and the outcome. A crasher is written to
# build-asan/fuzz/TARGET-crash-* (or -leak-, -timeout-, -oom-); keep it under
# tests/fuzz/regressions/TARGET/ once fixed. The exit status is 1 when any harness found
# something.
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

cd "$tree/fuzz"
mkdir -p logs
# The runtime keeps caches alive between inputs: leak checks per input would only report those.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# Each run leaves its exit status in logs/TARGET.status.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$limit" ]; do
    wait -n || true
  done
  mkdir -p "corpus/$name"
  rm -f "logs/$name.status"
  (
    status=0
    "./fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$tree/fuzz/$name-" "$@" "corpus/$name" "seeds/$name" >"logs/$name.log" 2>&1 || status=$?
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
  if [ "$code" = 0 ]; then
    outcome=clean
  else
    outcome="FOUND (exit $code): $(grep -o 'Test unit written to .*' "logs/$name.log" | tail -n 1 || echo "see logs/$name.log")"
    status=1
  fi
  field() { grep -m1 "^stat::$1:" "logs/$name.log" | awk '{print $2}'; }
  printf '%-9s %12s %9s %8s  %s\n' "$name" "$(field number_of_executed_units)" \
    "$(field average_exec_per_sec)" "$(ls "corpus/$name" | wc -l)" "$outcome"
done
exit $status
