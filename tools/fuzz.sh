#!/usr/bin/env bash
# tools/fuzz.sh TARGET SECONDS [libFuzzer options...]: a long fuzzing campaign for one
# harness (compile, marshal, codecs or formats). It builds the harness in the sanitizer tree
# that ./test.sh --sanitize uses (build-asan/: clang, address and undefined-behaviour
# sanitizers, libFuzzer), then fuzzes from the generated seeds into
# build-asan/fuzz/corpus/TARGET. A crasher is written to build-asan/fuzz/crash-*; keep it
# under tests/fuzz/regressions/TARGET/ once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: tools/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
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
ASAN_OPTIONS=detect_leaks=0 cmake --build "$tree" -j "$(nproc)" --target "fuzz_$target" fuzz_seeds
corpus="$tree/fuzz/corpus/$target"
mkdir -p "$corpus"
cd "$tree/fuzz"
# The runtime keeps caches alive between inputs: leak checks per input would only report those.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
exec "./fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  "$@" "$corpus" "$tree/fuzz/seeds/$target"
