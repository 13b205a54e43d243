#!/bin/sh
# Ctrl+C while a read of a text-mode pipe waits for the byte after a trailing CR, the writer
# still holding its end open: the read must end with the signal's handler, once, and the CR
# must not be lost to later reads. Each program is interrupted once.
# Usage: text_read_interrupt.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/../interrupt_helpers.sh"
setup="
import _signal, msvcrt, os
r, w = os.pipe()
msvcrt.setmode(r, os.O_TEXT)
"

# The CR alone is left to read: the read itself raises KeyboardInterrupt, and the CR is still
# there for the next read, where CR LF reads as LF.
run_interrupted "$setup
os.write(w, b'line')
assert os.read(r, 100) == b'line'
os.write(w, b'\r')
print('ready', flush=True)
try:
    os.read(r, 100)
    print('read returned')
except KeyboardInterrupt:
    print('interrupted')
os.write(w, b'\nnext')
os.close(w)
rest = b''
while chunk := os.read(r, 100):
    rest += chunk
print('rest', rest)"
if [ $status -ne 0 ] || ! grep -q '^interrupted' "$dir/out" || ! grep -q "^rest b'\\\\nnext'" "$dir/out"; then
    echo "CR alone: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi

# "line\r" in one read, with the default handler: the program stops with KeyboardInterrupt.
run_interrupted "$setup
os.write(w, b'line\r')
print('ready', flush=True)
while True:
    os.read(r, 100)"
if [ $status -ne 58 ] || [ "$(grep -c '^KeyboardInterrupt' "$dir/err")" -ne 1 ]; then
    echo "default handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi

# With a handler that returns (once, and sends the LF the read waits for), the data comes
# through whole.
run_interrupted "$setup
hits = []
def handler(signum, frame):
    hits.append(signum)
    os.write(w, b'\n')
_signal.signal(_signal.SIGINT, handler)
os.write(w, b'line\r')
print('ready', flush=True)
data = b''
while not data.endswith(b'\n'):
    data += os.read(r, 100)
print('got', data, len(hits))"
if [ $status -ne 0 ] || ! grep -q "^got b'line\\\\n' 1[^0-9]*$" "$dir/out"; then
    echo "returning handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi

# Bytes before the CR, taken by the same read: the read itself raises KeyboardInterrupt,
# returning nothing, and every byte it took still comes, in order, to the reads after it.
# check_kept HELD SIZE WANT: the pipe holds HELD (a Kavrel expression) at the interrupt, the
# reads after it take SIZE bytes each, and in all they give WANT once "\nmore" follows.
check_kept() {
    run_interrupted "$setup
os.write(w, $1)
print('ready', flush=True)
got = []
try:
    got.append(os.read(r, 100))
    print('read returned', got)
except KeyboardInterrupt:
    print('interrupted', got)
os.write(w, b'\nmore')
os.close(w)
while chunk := os.read(r, $2):
    got.append(chunk)
print('all', b''.join(got) == $3, got)"
    if [ $status -ne 0 ] || ! grep -q '^interrupted \[\]' "$dir/out" || ! grep -q '^all True' "$dir/out"; then
        echo "bytes before the CR ($1): status $status"; cat "$dir/out" "$dir/err"; exit 1
    fi
}
check_kept "b'line\\r'" 100 "b'line\\nmore'"
# Too long to be kept inline; reads of 3 end on CRs whose LF was kept with them.
check_kept "b'ab\\r\\n' * 10 + b'c\\r'" 3 "b'ab\\n' * 10 + b'c\\nmore'"

# Read loops that collect several reads before they return: a KeyboardInterrupt while a later
# read waits must leave every byte the earlier ones took for the reads after it, in order.
# check_collected SETUP READ FINAL WANT: SETUP makes f over r (the pipe holds "first part", or
# its text-mode form, and the writer stays open), READ is interrupted, then "rest" and the end
# of the pipe follow, and FINAL must give WANT (a Kavrel literal).
check_collected() {
    run_interrupted "import _signal, msvcrt, os
r, w = os.pipe()
$1
print('ready', flush=True)
try:
    print('read returned', $2)
except KeyboardInterrupt:
    print('interrupted')
os.write(w, b'rest')
os.close(w)
print('all', repr($3))"
    if [ $status -ne 0 ] || ! grep -q '^interrupted' "$dir/out" || ! tr -d "\r" <"$dir/out" | grep -qxF "all $4"; then
        echo "collected ($1 / $2): status $status, want $4"; cat "$dir/out" "$dir/err"; exit 1
    fi
}
raw="f = open(r, 'rb', buffering=0)
os.write(w, b'first part')"
buffered="f = open(r, 'rb')
os.write(w, b'first part')"
# A text-mode descriptor: FileIO makes its descriptor binary, so the mode comes after. The
# bytes go back as the read gave them, and must not be translated again (CR CR LF reads as
# CR LF once, as LF twice).
text="f = open(r, 'rb', buffering=0)
msvcrt.setmode(r, os.O_TEXT)
os.write(w, b'first\\r\\r\\npart')"
check_collected "$raw" "f.readall()" "f.readall()" "b'first partrest'"
check_collected "$raw" "f.read()" "os.read(r, 100) + os.read(r, 100)" "b'first partrest'"
check_collected "$text" "f.readall()" "f.readall()" "b'first\\r\\npartrest'"
check_collected "$buffered" "f.read()" "f.read()" "b'first partrest'"
check_collected "$buffered" "f.read(100000)" "f.read()" "b'first partrest'"
check_collected "$buffered" "f.readinto(bytearray(100000))" "f.read()" "b'first partrest'"
check_collected "$buffered" "f.readline()" "f.read()" "b'first partrest'"
# What the buffer held before the raw read comes first: "first " is read ahead by peek, "part"
# by the interrupted read.
check_collected "f = open(r, 'rb')
os.write(w, b'first ')
f.peek()
os.write(w, b'part')" "f.read()" "f.read()" "b'first partrest'"
text_file="f = open(r, 'r', encoding='latin-1', newline='')
os.write(w, b'first part')"
check_collected "$text_file" "f.read()" "f.read()" "'first partrest'"
check_collected "$text_file" "f.read(100000)" "f.read()" "'first partrest'"
check_collected "$text_file" "f.readline()" "f.read()" "'first partrest'"
# A handler whose own failed read leaves EAGAIN behind: its exception is no "no data now".
check_collected "f = open(r, 'rb', buffering=0)
q, z = os.pipe()
os.set_blocking(q, False)
def handler(signum, frame):
    try:
        os.read(q, 1)
    except BlockingIOError:
        pass
    raise KeyboardInterrupt
_signal.signal(_signal.SIGINT, handler)
os.write(w, b'first part')" "f.readall()" "f.readall()" "b'first partrest'"
echo ok
