#!/bin/sh
# Values cross channels and queues while the interpreters that made them are destroyed by
# other threads, and the program ends in the middle of it all: every run must end by itself
# with status 0, whichever thread gets to a value or an interpreter first.
# Usage: transfer_race.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/run_often.sh"

# Short-lived interpreters send and put values that need releasing in their maker (bytes,
# str, lists that are pickled), receivers in the main interpreter and in sub-interpreters
# take them, a thread destroys whatever sub-interpreter it finds, and the main thread sends
# values of its own until it ends.
cat >"$dir/transfer.kv" <<'KV'
import _thread, time, _interpreters as I, _interpchannels as C, _interpqueues as Q
chans = [C.create(op) for op in (1, 2, 3)]
queues = [Q.create(0, op) for op in (1, 2, 3)]
shared = {'chans': tuple(chans), 'queues': tuple(queues)}
started = []
SEND = '''
import _interpchannels as C, _interpqueues as Q
for i in range(30):
    for c in chans:
        C.send(c, ('s', i, b'x' * 64, [i]), blocking=False)
    for q in queues:
        Q.put(q, ('q', i, 'y' * 64, [i]))
'''
RECV = '''
import _interpchannels as C, _interpqueues as Q
for i in range(200000):
    for c in chans:
        try:
            C.recv(c)
        except Exception:
            pass
    for q in queues:
        try:
            Q.get(q)
        except Exception:
            pass
'''
def producer(k):
    started.append(k)
    for n in range(100000):
        try:
            s = I.create()
            I.exec(s, SEND, shared)
            I.destroy(s)
        except BaseException:
            pass
def consumer(k):
    started.append(k)
    for n in range(10000000):
        for c in chans:
            try:
                C.recv(c)
            except BaseException:
                pass
        for q in queues:
            try:
                Q.get(q)
            except BaseException:
                pass
def subConsumer(k):
    try:
        s = I.create()
        started.append(k)
        I.exec(s, RECV, shared)
    except BaseException:
        pass
def destroyer(k):
    started.append(k)
    main = I.get_main()[0]
    for n in range(10000000):
        for sid, whence in I.list_all():
            if sid != main:
                try:
                    I.destroy(sid)
                except BaseException:
                    pass
        time.sleep(0.0005)
for k, f in enumerate((producer, producer, consumer, consumer, subConsumer, subConsumer, destroyer)):
    _thread.start_new_thread(f, (k,))
while len(started) < 7:
    time.sleep(0.001)
for i in range(60):
    for c in chans:
        try:
            C.send(c, ('m', i, [i]), blocking=False)
        except Exception:
            pass
    time.sleep(0.005)
KV

run_often transfer 30
echo ok
