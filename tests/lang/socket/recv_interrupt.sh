#!/bin/sh
# An interrupt during a blocking socket call on the main thread: with a handler that returns,
# the call is made again and gets the data that arrives later; with a handler that raises,
# the call ends with that exception at once; with a timeout, the wait resumes with the time
# left. Usage: recv_interrupt.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/../interrupt_helpers.sh"

setup='
import _socket, _signal, _thread, time
a = _socket.socket(_socket.AF_INET, _socket.SOCK_DGRAM)
a.bind(("127.0.0.1", 0))
b = _socket.socket(_socket.AF_INET, _socket.SOCK_DGRAM)
seen = []
def later():
    # Sends only once the interrupt has been handled, however slowly the machine runs.
    for _ in range(600):
        if seen:
            break
        time.sleep(0.05)
    time.sleep(0.2)
    b.sendto(b"late", a.getsockname())
'

run_interrupted "$setup
_signal.signal(_signal.SIGINT, lambda signum, frame: seen.append(signum))
_thread.start_new_thread(later, ())
print('ready', flush=True)
data = a.recvfrom(10)[0]
print(data, seen, flush=True)"
if [ $status -ne 0 ] || ! grep -q "^b'late' \[2\]" "$dir/out"; then
    echo "returning handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi

run_interrupted "$setup
class Stop(Exception):
    pass
def stop(signum, frame):
    raise Stop
_signal.signal(_signal.SIGINT, stop)
a.settimeout(60)
start = time.monotonic()
try:
    print('ready', flush=True)
    a.recvfrom(10)
except Stop:
    print('stopped', time.monotonic() - start < 30, flush=True)"
if [ $status -ne 0 ] || ! grep -q "^stopped True" "$dir/out"; then
    echo "raising handler: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi

run_interrupted "$setup
_signal.signal(_signal.SIGINT, lambda signum, frame: seen.append(signum))
a.settimeout(10)
print('ready', flush=True)
start = time.monotonic()
try:
    a.recvfrom(10)
except TimeoutError as e:
    print(e, seen, 9.7 < time.monotonic() - start < 60, flush=True)"
if [ $status -ne 0 ] || ! grep -q "^timed out \[2\] True" "$dir/out"; then
    echo "timeout: status $status"; cat "$dir/out" "$dir/err"; exit 1
fi
echo ok
