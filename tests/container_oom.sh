#!/usr/bin/env bash
# tests/container_oom.sh ULMAR: runs programs under an address-space limit that start-up fits in
# but that a container of the runtime, grown by an amount the program decides, does not. Each
# program ends with an uncaught exception; running out of memory on the way must show as a
# MemoryError (or a shorter report), never as the process ending on a signal.
set -u
ulmar="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv_container_oom.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
limit_kib=90000
failed=0

# The runtime must start and fail normally under the limit, or the cases below prove nothing.
( ulimit -v "$limit_kib"; "$ulmar" -c 'raise ValueError("small")' ) >/dev/null 2>err.txt
if [ $? -ne 1 ] || ! grep -q 'ValueError: small' err.txt; then
    echo "the runtime does not run under a limit of $limit_kib KiB:"; cat err.txt
    exit 1
fi

# run NAME PATTERN ARGS...: the program must exit with 1 and its report must match PATTERN.
run() {
    local name="$1" pattern="$2"
    shift 2
    ( ulimit -v "$limit_kib"; "$ulmar" "$@" ) >out.txt 2>err.txt
    local status=$?
    if [ $status -ne 1 ] || ! grep -q "$pattern" err.txt || grep -q 'terminate called' err.txt; then
        echo "$name: exit status $status"; head -c 2000 err.txt; echo
        failed=1
    fi
}

# Traceback printing reads the failing line of the source file: here 60 MB long.
printf '# a source file with one very long line\n' > long_line.kv
head -c 60000000 /dev/zero | tr '\0' 'x' >> long_line.kv
printf '\n' >> long_line.kv
cat > traceback.kv <<'PROGRAM'
import sys
exec(compile("\nraise ValueError('deep')", sys.argv[1], "exec"))
PROGRAM
run traceback_source_line 'ValueError: deep' traceback.kv "$work/long_line.kv"

# A syntax error's report underlines the columns it names, as wide as its text.
cat > caret.kv <<'PROGRAM'
n = 30_000_000
raise SyntaxError("wide", ("<wide>", 1, n, "x" * n, 1, n + 1))
PROGRAM
run syntax_error_caret 'SyntaxError' caret.kv

exit $failed
