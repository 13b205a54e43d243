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

# The registry stand-in keeps its tree in containers as large as the names and data it is
# given, and reports running out of memory as Windows error 8, which winreg raises as OSError
# (a copy in winreg itself gives MemoryError). Either way the registry stays usable: its lock
# is released and a value that could not be replaced keeps its old data.
cat > registry.kv <<'PROGRAM'
import winreg
root = winreg.HKEY_CURRENT_USER

def out_of_memory(call, *args):
    try:
        call(*args)
    except MemoryError:
        return
    except OSError as e:
        assert e.winerror == 8, e
        return
    raise AssertionError(f"{call.__name__} did not run out of memory")

winreg.SetValueEx(root, "kept", 0, winreg.REG_BINARY, b"small")
out_of_memory(winreg.CreateKey, root, "k" * 15_000_000)
out_of_memory(winreg.SetValueEx, root, "kept", 0, winreg.REG_BINARY, b"x" * 30_000_000)
out_of_memory(winreg.ExpandEnvironmentStrings, "x" * 10_000_000)
assert winreg.QueryValueEx(root, "kept") == (b"small", winreg.REG_BINARY)
with winreg.CreateKey(root, "after") as key:
    winreg.SetValue(key, None, winreg.REG_SZ, "fine")
assert winreg.QueryValue(root, "after") == "fine"
raise ValueError("registry still usable")
PROGRAM
run registry 'ValueError: registry still usable' registry.kv

# A WMI query is copied whole for the worker thread that runs it.
cat > wmi.kv <<'PROGRAM'
import _wmi
_wmi.exec_query("SELECT " + "x" * 20_000_000)
PROGRAM
run wmi_query 'MemoryError' wmi.kv

# The C runtime's time formatting rewrites the whole format in host wide characters first.
cat > strftime.kv <<'PROGRAM'
import time
time.strftime("x" * 6_000_000)
PROGRAM
run strftime_format 'MemoryError' strftime.kv

# Each directive is rewritten into the host's spelling as the format is copied.
cat > strftime_directives.kv <<'PROGRAM'
import time
time.strftime("%Y" * 6_000_000)
PROGRAM
run strftime_directives 'MemoryError' strftime_directives.kv

# C++ extension modules copy what Kavrel code gives them into standard containers too, and
# catch running out of memory with the shared C++ runtime's type: a database path, and a
# certificate file's path.
cat > sqlite_path.kv <<'PROGRAM'
import _sqlite3
_sqlite3.connect("C:\\tmp\\" + "x" * 30_000_000)
PROGRAM
run sqlite_path 'MemoryError' sqlite_path.kv

cat > ssl_path.kv <<'PROGRAM'
import _ssl
_ssl._SSLContext(_ssl.PROTOCOL_TLS_CLIENT).load_verify_locations("C:\\tmp\\" + "x" * 20_000_000)
PROGRAM
run ssl_path 'MemoryError' ssl_path.kv

exit $failed
