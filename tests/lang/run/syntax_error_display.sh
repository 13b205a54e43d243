#!/bin/sh
# What a user sees when a script or a command does not parse: the file and line, the whole
# source line with a caret under the error, and the message alone on the last line (the
# "(file, line n)" of the exception's str() would only repeat the line above). Errors found
# by the tokenizer and by the parser, on the first line and on later ones, in scripts and
# in -c commands. Usage: syntax_error_display.sh ULMAR
ULMAR="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
# The folder as the runtime names it: on drive C:, with backslashes.
DIR_SHOWN="C:$(printf '%s' "$dir" | tr / '\\')"
export DIR_SHOWN
failures=0

# check NAME: runs ulmar with the remaining arguments and compares its standard error,
# with the folder's name replaced by DIR and its Windows line ends by plain ones, to standard
# input; the exit status must be 1.
check() {
    name="$1"
    shift
    cat >"$dir/want"
    "$ULMAR" "$@" >/dev/null 2>"$dir/err"
    status=$?
    awk '{ sub(/\r$/, "")
           p = ENVIRON["DIR_SHOWN"]
           while ((i = index($0, p)) > 0) $0 = substr($0, 1, i - 1) "DIR" substr($0, i + length(p))
           print }' "$dir/err" >"$dir/got"
    if [ $status -ne 1 ] || ! cmp -s "$dir/want" "$dir/got"; then
        echo "FAIL $name (exit status $status)"
        echo "--- want"; cat "$dir/want"; echo "--- got"; cat "$dir/got"
        failures=$((failures + 1))
    fi
}

printf 'print(1X234)\n' >se1.kv
check tokenizer_first_line se1.kv <<'EOF'
  File "DIR\se1.kv", line 1
    print(1X
           ^
SyntaxError: invalid decimal literal
EOF

printf 'x = 1\ny = 2\nz = 0b102 + 1\n' >se2.kv
check tokenizer_later_line se2.kv <<'EOF'
  File "DIR\se2.kv", line 3
    z = 0b102
            ^
SyntaxError: invalid digit '2' in binary literal
EOF

# Columns count characters, not bytes; the line is quoted as far as the bad character.
printf 'a = 1\nb = "\342\202\254" + 1\342\202\2542 + 3\n' >se3.kv
check tokenizer_wide_character se3.kv <<'EOF'
  File "DIR\se3.kv", line 2
    b = "€" + 1€
               ^
SyntaxError: invalid character '€' (U+20AC)
EOF

printf "a = 1\nb = 'abc\n" >se4.kv
check unterminated_string se4.kv <<'EOF'
  File "DIR\se4.kv", line 2
    b = 'abc
        ^
SyntaxError: unterminated string literal (detected at line 2)
EOF

printf 'if x\n    pass\n' >se5.kv
check parser_first_line se5.kv <<'EOF'
  File "DIR\se5.kv", line 1
    if x
        ^
SyntaxError: expected ':'
EOF

printf 'a = 1\nfor i in range(3) pass\n' >se6.kv
check parser_later_line se6.kv <<'EOF'
  File "DIR\se6.kv", line 2
    for i in range(3) pass
                      ^^^^
SyntaxError: invalid syntax
EOF

printf 'a = 1\n  b = 2\n' >se7.kv
check indentation se7.kv <<'EOF'
  File "DIR\se7.kv", line 2
    b = 2
    ^
IndentationError: unexpected indent
EOF

check command_tokenizer -c 'print(1X234)' <<'EOF'
  File "<string>", line 1
    print(1X
           ^
SyntaxError: invalid decimal literal
EOF

check command_later_line -c 'x = 1
y = [1, 2
z = 3' <<'EOF'
  File "<string>", line 2
    y = [1, 2
        ^
SyntaxError: '[' was never closed
EOF

# Raised by a program, the error shows the same way below its traceback.
check raised -c 'raise SyntaxError("bad thing", ("f.kv", 3, 2, "abc\n", 3, 3))' <<'EOF'
Traceback (most recent call last):
  File "<string>", line 1, in <module>
  File "f.kv", line 3
    abc
     ^
SyntaxError: bad thing
EOF


# When the traceback module cannot be had, the runtime's own plainer report stands in: a
# syntax error gets its file line and then its str(), which says where; no source line or
# caret, and no name suggestions.
check fallback_syntax_error -c 'import sys; sys.modules["traceback"] = None; compile("x = = 1", "fn.kv", "exec")' <<'EOF'
Traceback (most recent call last):
  File "<string>", line 1, in <module>
  File "fn.kv", line 1
SyntaxError: invalid syntax (fn.kv, line 1)
EOF

check fallback_name_error -c 'import sys; sys.modules["traceback"] = None
valeu = 1
vale' <<'EOF'
Traceback (most recent call last):
  File "<string>", line 3, in <module>
NameError: name 'vale' is not defined
EOF

# The plain report gives up on a MemoryError, which only the raw dump shows.
"$ULMAR" -c 'import sys; sys.modules["traceback"] = None; raise MemoryError("big")' >/dev/null 2>"$dir/err"
if [ $? -ne 1 ] || ! grep -q '^object repr     : MemoryError(.big.)' "$dir/err" || ! grep -q '^lost sys.stderr' "$dir/err"; then
    echo "FAIL fallback_memory_error"; cat "$dir/err"
    failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo ok
