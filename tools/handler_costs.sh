#!/usr/bin/env bash
# tools/handler_costs.sh: the instructions a program runs in each handler of the evaluation
# loop, and, for one handler, its machine code with the count of every instruction.
#
#   tools/handler_costs.sh BUILD PROGRAM.kv               per-handler totals, largest first
#   tools/handler_costs.sh BUILD PROGRAM.kv HANDLER       HANDLER's instructions, in address order
#
# BUILD is a Release build with line tables that the profiler can read and without the
# hot-code section (the profiler does not map code outside .text back to its source):
#
#   cmake -S . -B build-prof -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=-g -gdwarf-4" \
#         "-DCMAKE_C_FLAGS=-g -gdwarf-4" -DKV_LINKER_TAKES_HOT_TEXT=OFF && ninja -C build-prof ulmar
#
# An instruction counts for the handler whose body holds its outermost source line (code of
# inlined helpers included); code shared by several handlers shows as [eval_loop.cpp]. Two
# builds compared handler by handler tell a change's own effect from the effect of the
# register allocation of the whole loop, which any edit can shift: a handler such as
# LOAD_FAST_BORROW growing by one instruction per run usually means that a register the
# dispatch keeps (the oparg, the next-instruction pointer) now lives on the stack.
set -euo pipefail
export LC_ALL=C

build=${1:?build directory}
program=${2:?program}
handler=${3:-}
lib=$build/lib/libkavrel316.so
handlers=$build/generated/opcode_handlers.inc
[ -f "$lib" ] && [ -f "$handlers" ] || { echo "handler_costs.sh: $build is not a built tree" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

KAVRELHASHSEED=0 valgrind --tool=callgrind --dump-instr=yes --callgrind-out-file="$work/profile" \
    "$build/bin/ulmar" "$program" >/dev/null 2>"$work/valgrind"

# Self cost of every instruction of the loop (both of its builds), from the profile's
# compressed positions: "0x..." absolute, "+n"/"-n" relative, "*" the same; the line after a
# calls= line is the call's inclusive cost and is skipped.
awk '
function hex(s,   i, v) {
  if (substr(s, 1, 2) != "0x") return s + 0;
  v = 0; s = tolower(substr(s, 3));
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1;
  return v;
}
function pos(tok, prev) {
  if (tok == "*") return prev;
  if (substr(tok, 1, 1) == "+") return prev + hex(substr(tok, 2));
  if (substr(tok, 1, 1) == "-") return prev - hex(substr(tok, 2));
  return hex(tok);
}
function name(s,   id) {
  if (match(s, /^\([0-9]+\) /)) { id = substr(s, 1, RLENGTH - 1); names[id] = substr(s, RLENGTH + 1); return names[id] }
  if (match(s, /^\([0-9]+\)$/)) return names[s];
  return s;
}
/^cfn=/ { s = $0; sub(/^cfn=/, "", s); name(s); next }
/^fn=/ { s = $0; sub(/^fn=/, "", s); inloop = (name(s) ~ /^_KvEval_EvalFrameDefault/); next }
/^calls=/ { skip = 1; next }
/^(0x|\+|-|\*)/ { addr = pos($1, addr); if (skip) { skip = 0; next } if (inloop) cost[addr] += $3; next }
END { for (a in cost) printf "%x %d\n", a, cost[a] }
' "$work/profile" | sort >"$work/costs"

# Where each handler's body starts in the generated file.
awk '/^KV_(INSTRUMENTED_)?INSTRUCTION\(/ { s = $0; sub(/^[A-Z_]*\(/, "", s); sub(/,.*/, "", s); print NR, s }' \
    "$handlers" >"$work/starts"

# Each address with its handler (by the outermost line of its inline chain) and innermost line.
cut -d' ' -f1 "$work/costs" | sed 's/^/0x/' | addr2line -i -a -e "$lib" | awk -v starts="$work/starts" '
BEGIN { while ((getline l < starts) > 0) { split(l, p, " "); n++; line[n] = p[1]; hname[n] = p[2] } }
function flush(   f, ln, i, h, inner) {
  if (cur == "") return;
  f = last; sub(/ \(discriminator.*/, "", f);
  if (f ~ /opcode_handlers\.inc:/) { ln = f; sub(/.*:/, "", ln); ln += 0; h = "?"; for (i = 1; i <= n && line[i] <= ln; i++) h = hname[i] }
  else { h = f; sub(/.*\//, "", h); sub(/:.*/, "", h); h = "[" h "]" }
  inner = first; sub(/.*\//, "", inner); sub(/ \(discriminator.*/, "", inner);
  print cur, h, inner
}
/^0x/ { flush(); cur = $1; sub(/^0x0*/, "", cur); first = ""; last = ""; next }
{ if (first == "") first = $0; last = $0 }
END { flush() }' >"$work/where"

if [ -z "$handler" ]; then
  join "$work/costs" <(sort "$work/where") | awk '{ t[$3] += $2 } END { for (h in t) printf "%10d %s\n", t[h], h }' | sort -rn
  exit 0
fi
join "$work/costs" <(sort "$work/where") | awk -v h="$handler" '$3 == h { print $1, $2, $4 }' | sort >"$work/mine"
[ -s "$work/mine" ] || { echo "handler_costs.sh: no instruction of $handler ran" >&2; exit 1; }
lo=$(head -n 1 "$work/mine" | cut -d' ' -f1); hi=$(tail -n 1 "$work/mine" | cut -d' ' -f1)
objdump -d --no-show-raw-insn --start-address=0x"$lo" --stop-address=$(printf '0x%x' $((0x$hi + 16))) "$lib" |
  awk -F'\t' 'NR == FNR { split($0, p, " "); c[p[1]] = p[2]; s[p[1]] = p[3]; next }
              /^ *[0-9a-f]+:/ { a = $1; sub(/^ */, "", a); sub(/:$/, "", a); if (a in c) printf "%10d %s  %-56s %s\n", c[a], a, $2, s[a] }' \
      "$work/mine" -
