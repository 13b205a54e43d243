#!/usr/bin/env bash
# ./test.sh: set up, build, and run every test through CTest.
# ./test.sh --sanitize: the same in build-asan/, built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, the runtime on the C allocator so that every heap block is
# checked, and leak detection on. Other arguments go to ctest.
# Either way the run fails when the tests leave behind a process they started, a holder of
# shared sockets, a /dev/shm name that nobody holds, a pipe file whose server is gone, a new
# entry at the root of the file system or anything in the temporary folder the run gives them;
# what programs run beside the tests hold, and the name and pipe files they leave when they are
# killed, are not counted (tools/leftovers.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

run_ctest() {
  local own before mark group temp status=0
  # The run's own files, gone with it also when a signal stops it.
  own="$(mktemp -d "${TMPDIR:-/tmp}/kvtests.XXXXXX")"
  trap 'rm -rf "$own"' EXIT
  before="$own/before"
  group="$own/group"
  # The tests' temporary folder (TMPDIR): one of the run's own, which nothing beside the run
  # writes in, so whatever stays in it is what the tests left. Programs a test runs as another
  # user reach the folders it makes there.
  temp="$own/temp"
  mkdir "$temp"
  chmod 755 "$own" "$temp"
  "$here/tools/leftovers.sh" list >"$before"
  # Every process the tests start inherits the mark and no program beside the run has it:
  # whatever still runs with it afterwards, the tests left.
  mark="$$-$(date +%s%N)"
  # ctest and the tests run in a process group of their own (job control makes one, and
  # gives it the terminal's Ctrl+C), which the pipe files of programs that ended name: what
  # a program beside the run leaves when it is killed is not the run's.
  set -m
  TMPDIR="$temp" KV_LEFTOVERS_MARK="$mark" sh -c 'echo "$$" >"$0"; exec "$@"' "$group" \
    ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@" || status=$?
  set +m
  "$here/tools/leftovers.sh" check "$before" "$mark" "$(cat "$group")" "$temp" || status=$((status ? status : 1))
  rm -rf "$own"
  trap - EXIT
  return "$status"
}

if [ "${1:-}" != --sanitize ]; then
  "$here/tools/setup.sh"
  cd "$here/build"
  run_ctest "$@"
  exit
fi
shift
"$here/tools/setup.sh" --packages-only
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
tree="$here/build-asan"
if [ ! -f "$tree/build.ninja" ] || ! grep -q '^KV_FUZZ:BOOL=ON' "$tree/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_SANITIZE=ON -DKV_FUZZ=ON >/dev/null
fi
cmake --build "$tree" -j "$(nproc)"
cd "$tree"
# The first error ends the test that made it.
# The sanitizer does not track each thread's dynamic TLS blocks itself: where such a block
# starts 16 bytes past a page boundary, it reads the allocator's chunk header as the C
# library's block header, and its leak check then scans from a made-up address and dies.
# The blocks are still scanned: the dynamic linker allocates them, and its blocks are roots.
export KAVRELMALLOC=malloc
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
run_ctest "$@"
