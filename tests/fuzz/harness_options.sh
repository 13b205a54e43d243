#!/bin/sh
# The libFuzzer options tools/fuzz.sh gives each harness of its own accord. The harnesses
# that run a whole Kavrel script per input lose most of their time to entropic scheduling's
# bookkeeping: they turn it off. Usage: harness_options.sh SOURCE_DIR
script="$1/tools/fuzz.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
functions="$work/functions"
# Only the function: the rest of the script would build and fuzz.
sed -n '/^harness_options() {/,/^}/p' "$script" >"$functions"
. "$functions"
for case in "compile -entropic=0 -max_len=4096" "tokenize -entropic=0" "codecs -entropic=0" "number -entropic=0" \
            "marshal " "sre "; do
    name="${case%% *}"
    want="${case#* }"
    got="$(harness_options "$name")"
    if [ "$got" != "$want" ]; then
        echo "$name: '$got', expected '$want'"
        exit 1
    fi
done
echo ok
