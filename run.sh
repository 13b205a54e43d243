#!/usr/bin/env bash
# ./run.sh [ulmar arguments]: set up, build, and run ulmar (no arguments: the interactive prompt).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh" --runtime >&2
exec "$here/build/bin/ulmar" "$@"
