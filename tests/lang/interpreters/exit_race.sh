#!/bin/sh
# The program ends while other threads create, run in and destroy sub-interpreters: every
# run must end by itself with status 0, whichever thread gets to an interpreter first.
# Usage: exit_race.sh ULMAR
ULMAR="$1"
. "$(dirname "$0")/run_often.sh"

# Threads still destroying their interpreters when the main program ends.
cat >"$dir/destroying.kv" <<'KV'
import _thread, time, _interpreters as I
outs = []
def sub(k):
    s = I.create(); I.exec(s, 'x = 1'); outs.append(1); I.destroy(s)
for k in range(3): _thread.start_new_thread(sub, (k,))
while len(outs) < 3: time.sleep(0.001)
KV
run_often destroying 40

# Threads that keep creating, running in and destroying interpreters, a thread that keeps
# running short code in one, and one that never comes back from its interpreter.
cat >"$dir/busy.kv" <<'KV'
import _thread, time, _interpreters as I
started = []
def cycle(k):
    started.append(k)
    while True:
        try:
            s = I.create()
            I.exec(s, 'x = 1')
            I.destroy(s)
        except BaseException:
            pass
def again(k):
    try:
        s = I.create()
        started.append(k)
        while True:
            I.exec(s, 'y = sum(range(1000))')
    except BaseException:
        pass
def forever(k):
    try:
        s = I.create()
        started.append(k)
        I.exec(s, 'while True: pass')
    except BaseException:
        pass
for k, f in enumerate((cycle, cycle, again, again, forever)):
    _thread.start_new_thread(f, (k,))
while len(started) < 5: time.sleep(0.001)
time.sleep(0.02)
KV
run_often busy 20
echo ok
