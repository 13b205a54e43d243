#!/bin/sh
# tests/build_config.sh BUILD_DIR SOURCE_DIR BUILD_TYPE: the build users run is optimised the way
# bench/ measures it (-O3), and, where ccache compiles, every clone of the tree shares one cache:
# paths are hashed relative to the source folder and the working folder is not hashed.
build="$1" source="$2" type="$3"
rules="$build/CMakeFiles/rules.ninja"
fail() { echo "build_config: $*" >&2; exit 1; }
[ -f "$rules" ] || { echo "build_config: no $rules (not a Ninja build); skipped"; exit 77; }
if [ "$type" = RelWithDebInfo ]; then
  grep -q '^  FLAGS = -O3 ' "$build/build.ninja" || fail "RelWithDebInfo does not compile at -O3"
fi
if command -v ccache >/dev/null 2>&1; then
  grep -q "CCACHE_BASEDIR=$source CCACHE_NOHASHDIR=true .*ccache " "$rules" ||
    fail "compilations do not hash paths relative to $source"
fi
echo ok
