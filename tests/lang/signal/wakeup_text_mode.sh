#!/bin/sh
# Signals that arrive while the main thread reads a descriptor in text mode, with a wakeup
# descriptor set: the wakeup byte goes out from inside the signal handler, which must not wait
# for anything the interrupted read holds. The program reads for a few seconds while this
# script interrupts it every 20 ms; it must end on its own, having seen the signals.
# Usage: wakeup_text_mode.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/../interrupt_helpers.sh"
start_program "
import _signal, msvcrt, nt, time
hits = []
_signal.signal(_signal.SIGINT, lambda signum, frame: hits.append(signum))
r, w = nt.pipe()
nt.set_blocking(w, False)
nt.set_blocking(r, False)
_signal.set_wakeup_fd(w, warn_on_full_buffer=False)
path = r'$dir/text'
with open(path, 'wb') as f:
    f.write(b'ab\r\n' * 4096)
fd = nt.open(path, nt.O_RDONLY)
msvcrt.setmode(fd, nt.O_TEXT)
print('ready', flush=True)
end = time.monotonic() + 4
while time.monotonic() < end:
    if not nt.read(fd, 1):
        nt.lseek(fd, 0, 0)
    try:
        nt.read(r, 4096)
    except BlockingIOError:
        pass
# This script goes on signalling until the program has ended: from here on a signal must
# not find the handler already put back to the default action by the exit.
_signal.signal(_signal.SIGINT, _signal.SIG_IGN)
print('read on', len(hits) > 0)
"
i=0
while [ $i -lt 150 ] && kill -INT $pid 2>/dev/null; do
    sleep 0.02
    i=$((i + 1))
done
wait_end
if [ $status -ne 0 ] || ! grep -q "^read on True" "$dir/out"; then
    echo "status $status"; cat "$dir/out" "$dir/err"; exit 1
fi
echo ok
