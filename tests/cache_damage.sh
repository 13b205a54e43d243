#!/usr/bin/env bash
# tests/cache_damage.sh ULMAR: damages a small module's bytecode cache one byte at a time
# (all bits flipped at even offsets, the next value at odd ones) and imports the module in a
# fresh process for each change. Every run must end normally: the altered code passes the
# check and runs (a changed constant is still a program and may raise), or the cache is
# refused and the module compiled again. A signal, an abort, a sanitizer report or a hang
# fails the test; the change that caused it is printed.
set -u
ulmar="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/kv_cache_damage.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
# A sanitizer report exits with its own status, so that it is not taken for an exception.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=99"

# Small, but with a loop, a handler and a comprehension.
cat > probe.kv <<'EOF'
def total(n):
    t = 0
    for i in range(n):
        try:
            t += {0: 1}[i]
        except KeyError:
            t += i
    return t

result = total(4), [c for c in 'ab']
EOF
# Only the probe's cache is written and read: start-up imports the library's modules from the
# source tree, which stays as it is.
export KAVRELDONTWRITEBYTECODE=1
program='import sys
sys.dont_write_bytecode = False
try:
    import probe
finally:
    sys.dont_write_bytecode = True
print(probe.result)'
run() { timeout -s KILL $((60 * ${KV_TEST_TIME_SCALE:-1})) "$ulmar" -S -c "$program" >out.txt 2>err.txt; }

# Worker w tries the bytes at w, w + workers, ... in a folder of its own, with a cache of its
# own that names the module file there.
workers=4
sweep() {
  local w=$1 pos byte new hex status outcome expected cache size bytes
  used=0 raised=0 recompiled=0 failed=0
  cd "w$w"
  run || { echo "the undamaged module fails:"; cat err.txt; exit 1; }
  expected="$(cat out.txt)"
  cache="$(ls __kvcache__/probe.*.kvc)"
  cp "$cache" pristine.kvc
  # Every byte of the file, read once: the loop forks only the copy, the write, the run and
  # the comparison.
  read -r -a bytes <<<"$(od -An -v -tu1 pristine.kvc | tr -s " \n" "  ")"
  size=${#bytes[@]}
  for ((pos = w; pos < size; pos += workers)); do
    cp pristine.kvc "$cache"
    byte=${bytes[pos]}
    if ((pos % 2 == 0)); then new=$((byte ^ 255)); else new=$(((byte + 1) & 255)); fi
    printf -v hex %02x "$new"
    printf "\\x$hex" | dd of="$cache" bs=1 seek="$pos" conv=notrunc status=none
    run
    status=$?
    if cmp -s "$cache" pristine.kvc; then
      outcome=recompiled
    elif ((status == 0)); then
      outcome=used
    else
      outcome=raised
    fi
    if ((status != 0 && status != 1)); then
      echo "byte $pos changed from $byte to $new: exit status $status"
      tail -n 20 err.txt
      failed=$((failed + 1))
      continue
    fi
    if [ "$outcome" = recompiled ] && { ((status != 0)) || [ "$(cat out.txt)" != "$expected" ]; }; then
      echo "byte $pos changed from $byte to $new: recompiled, but the module did not run as before"
      tail -n 20 err.txt
      failed=$((failed + 1))
      continue
    fi
    eval "$outcome=\$(($outcome + 1))"
  done
  echo "$size $used $raised $recompiled $failed" >"../counts.$w"
}
for ((w = 0; w < workers; w++)); do
  mkdir "w$w"
  cp -p probe.kv "w$w"/
  sweep "$w" &
done
wait
used=0 raised=0 recompiled=0 failed=0
for ((w = 0; w < workers; w++)); do
  read -r size u r c f <"counts.$w" || { echo "worker $w ended early"; exit 1; }
  used=$((used + u)) raised=$((raised + r)) recompiled=$((recompiled + c)) failed=$((failed + f))
done
echo "cache of $size bytes: $used runs used the altered code, $raised raised, $recompiled recompiled, $failed failed"
((failed == 0))
