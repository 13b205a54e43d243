#!/usr/bin/env bash
# ./test.sh: set up, build, and run every test through CTest.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh"
cd "$here/build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
