// Modules/_internalprobe/test_lock.cpp: self-tests of the lightweight mutex, the once-flag, the
// reader-writer and recursive mutexes from several native threads, and a lock benchmark.
#include "internalprobe.h"

#include "internal/lock.h"

using namespace kv::internalprobe;

namespace {

// In these tests 0 means free, 1 locked, and 3 locked with a thread parked on the mutex.
uint8_t mutexBits(KvMutex *m) noexcept { return __atomic_load_n(&m->_bits, __ATOMIC_SEQ_CST); }

// The fast path takes a free mutex by changing 0 to 1 in one atomic step. Any other value, such as
// 1 or 3, makes the exchange fail and leaves the waiting to KvMutex_Lock. Acquire order pairs with
// the release in unlock, so the new holder sees what the previous one wrote.
void lock(KvMutex *m) noexcept {
    uint8_t expected = 0;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        KvMutex_Lock(m);
}

// Only the exact value 1 is cleared here. With a parked thread the bits are 3, the exchange fails,
// and KvMutex_Unlock must deal with the waiter; simply storing 0 would lose the mark that someone
// is parked.
void unlock(KvMutex *m) noexcept {
    uint8_t expected = 1;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        KvMutex_Unlock(m);
}

KvObject *testLockBasic(KvObject *, KvObject *) noexcept {
    KvMutex m{};
    lock(&m);
    KV_INTERNALPROBE_ASSERT(mutexBits(&m) == 1);
    unlock(&m);
    KV_INTERNALPROBE_ASSERT(mutexBits(&m) == 0);
    Kv_RETURN_NONE;
}

struct TwoThreads {
    KvMutex m;
    KvEvent done;
    int started;
};

// The mutex is held by the starting thread when this begins, so lock is expected to park. After
// unlock the bits must be 0, which holds because no other thread takes the mutex again.
void lockTwoThreadsWorker(void *arg) noexcept {
    auto *t = static_cast<TwoThreads *>(arg);
    __atomic_exchange_n(&t->started, 1, __ATOMIC_SEQ_CST);
    lock(&t->m);
    uint8_t bits = mutexBits(&t->m);
    KV_INTERNALPROBE_ASSERT(bits == 1 || bits == 3);
    unlock(&t->m);
    KV_INTERNALPROBE_ASSERT(mutexBits(&t->m) == 0);
    _KvEvent_Notify(&t->done);
}

KvObject *testLockTwoThreads(KvObject *, KvObject *) noexcept {
    TwoThreads t{};
    lock(&t.m);
    KV_INTERNALPROBE_ASSERT(mutexBits(&t.m) == 1);
    KvThread_start_new_thread(lockTwoThreadsWorker, &t);
    // Until the other thread has parked on the mutex.
    uint8_t bits = 0;
    // Polls for at most 200 rounds of 10 ms, about two seconds. This thread holds the mutex
    // throughout, so only 1 (nobody parked yet) and 3 (the worker parked) are valid.
    for (int i = 0; i < 200; ++i) {
        sleepMs(10);
        bits = mutexBits(&t.m);
        KV_INTERNALPROBE_ASSERT(bits == 1 || bits == 3);
        if (bits == 3) break;
    }
    KV_INTERNALPROBE_ASSERT(bits == 3);
    unlock(&t.m);
    // The structure is on this stack and the worker still uses it after getting the mutex, so the
    // wait must come before the return.
    KvEvent_Wait(&t.done);
    KV_INTERNALPROBE_ASSERT(mutexBits(&t.m) == 0);
    Kv_RETURN_NONE;
}

// The counter is a plain integer, guarded by the mutex alone. iterations and slow are set before
// the threads start and are only read afterwards.
struct CounterData {
    KvMutex m;
    int64_t counter;
    int iterations;
    bool slow;
};

struct CounterThread {
    CounterData *data;
    KvEvent done;
};

void counterWorker(void *arg) noexcept {
    auto *t = static_cast<CounterThread *>(arg);
    for (int i = 0; i < t->data->iterations; ++i) {
        lock(&t->data->m);
        // Sleeping while holding the mutex forces the other threads to queue up. With 100
        // iterations this happens at i = 0, 7, ..., 98, which is 15 times in each thread.
        if (t->data->slow && i % 7 == 0) sleepMs(2);
        t->data->counter++;
        unlock(&t->data->m);
    }
    _KvEvent_Notify(&t->done);
}

KvObject *runCounter(int iterations, bool slow) noexcept {
    CounterData data{};
    data.iterations = iterations;
    data.slow = slow;
    CounterThread threads[5] = {};
    for (auto &t : threads) {
        t.data = &data;
        KvThread_start_new_thread(counterWorker, &t);
    }
    for (auto &t : threads) KvEvent_Wait(&t.done);
    // Any increment lost through two threads being inside the lock together makes the total too
    // small. The expected value is 50000 for 10000 iterations and 500 for the slow run of 100.
    KV_INTERNALPROBE_ASSERT(data.counter == 5 * iterations);
    Kv_RETURN_NONE;
}

KvObject *testLockCounter(KvObject *, KvObject *) noexcept { return runCounter(10000, false); }
KvObject *testLockCounterSlow(KvObject *, KvObject *) noexcept { return runCounter(100, true); }

// ---- the benchmark ----

struct BenchShared {
    int stop;
    int work_inside;
    int work_outside;
    int num_acquisitions;
    int random_locks;
    Kv_ssize_t total_iters;
    Kv_ssize_t num_locks;
    struct BenchLock *locks;
};

struct BenchLock {
    char spacer[200];   // keeps each lock on its own cache lines
    KvMutex m;
    double value;
};

struct BenchThread {
    BenchShared *shared;
    BenchLock *lock;
    uint64_t random_state;
    Kv_ssize_t iters;
    KvEvent done;
};

// Advances the caller's state and returns a mixed 64-bit value. Each thread keeps its own state,
// so drawing a number needs no locking.
uint64_t splitmix64(uint64_t *state) noexcept {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void benchWorker(void *arg) noexcept {
    auto *t = static_cast<BenchThread *>(arg);
    BenchShared *s = t->shared;
    double r = 1.0, local = 0.0;
    Kv_ssize_t iters = 0;
    // A total of zero means running until stop is set; otherwise each thread runs to that count by
    // itself. The test is made between batches, so a total of 10 with 4 acquisitions per batch
    // ends at 12.
    while (s->total_iters == 0 ? !__atomic_load_n(&s->stop, __ATOMIC_RELAXED) : iters < s->total_iters) {
        BenchLock *l = t->lock;
        if (s->random_locks) {
            uint64_t z = splitmix64(&t->random_state);
            // Scales the low 32 random bits to an index without a division. With 4 locks and low
            // bits 0xC0000000 the product shifted right by 32 gives 3; as the bits stay below
            // 2^32, the result stays below num_locks.
            l = &s->locks[(static_cast<uint64_t>(s->num_locks) * (z & 0xFFFFFFFFu)) >> 32];
        }
        for (int a = 0; a < s->num_acquisitions; ++a) {
            lock(&l->m);
            for (int w = 0; w < s->work_inside; ++w) {
                // Each step feeds r into the next, and value is shared between the threads using
                // this lock, so it may only be touched while the lock is held.
                l->value += r;
                r = l->value;
            }
            unlock(&l->m);
        }
        for (int w = 0; w < s->work_outside; ++w) {
            local += r;
            r = local;
        }
        iters += s->num_acquisitions;
    }
    // The count is stored before the event is set, because the starting thread reads it, and frees
    // this record, once its waits are over.
    t->iters = iters;
    _KvEvent_Notify(&t->done);
}

// A missing argument counts as success and leaves the default in *out. Since -1 is also a valid
// value, it is an error only when an exception is set.
bool intArg(KvObject *const *args, Kv_ssize_t nargs, Kv_ssize_t i, int *out) noexcept {
    if (i >= nargs) return true;
    int v = KvLong_AsInt(args[i]);
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

bool sizeArg(KvObject *const *args, Kv_ssize_t nargs, Kv_ssize_t i, Kv_ssize_t *out) noexcept {
    if (i >= nargs) return true;
    KvObject *index = _KvNumber_Index(args[i]);
    if (index == nullptr) return false;
    Kv_ssize_t v = KvLong_AsSsize_t(index);
    // The converted index is a reference owned here, so it is dropped before either return below.
    Kv_DECREF(index);
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

KvObject *benchmarkLocks(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("benchmark_locks", nargs, 1, 8)) return nullptr;
    Kv_ssize_t numThreads = 0, totalIters = 0, numLocks = 1;
    int workInside = 1, workOutside = 0, timeMs = 1000, numAcquisitions = 1, randomLocks = 0;
    if (!sizeArg(args, nargs, 0, &numThreads) || !intArg(args, nargs, 1, &workInside) ||
        !intArg(args, nargs, 2, &workOutside) || !intArg(args, nargs, 3, &timeMs) ||
        !intArg(args, nargs, 4, &numAcquisitions) || !sizeArg(args, nargs, 5, &totalIters) ||
        !sizeArg(args, nargs, 6, &numLocks))
        return nullptr;
    if (nargs > 7) {
        randomLocks = KvObject_IsTrue(args[7]);
        if (randomLocks < 0) return nullptr;
    }
    // Counts that would size an array negatively or pick a lock modulo zero are refused.
    if (numThreads <= 0 || numLocks <= 0) {
        KvErr_SetString(KvExc_ValueError, "num_threads and num_locks must be positive");
        return nullptr;
    }
    // The threads run until the wait is over: a negative one would never end.
    if (timeMs < 0) {
        KvErr_SetString(KvExc_ValueError, "time_ms must not be negative");
        return nullptr;
    }
    BenchShared shared{0, workInside, workOutside, numAcquisitions, randomLocks, totalIters, numLocks, nullptr};
    // Zeroed memory provides the starting state the workers rely on: mutex bits 0 mean unlocked,
    // and the values and counts begin at 0.
    shared.locks = static_cast<BenchLock *>(KvMem_Calloc(static_cast<size_t>(numLocks), sizeof(BenchLock)));
    auto *threads = static_cast<BenchThread *>(KvMem_Calloc(static_cast<size_t>(numThreads), sizeof(BenchThread)));
    KvObject *counts = nullptr;
    KvTime_t start = 0;
    // Every failure in this chain ends with counts null: it stays null when an allocation fails
    // and is cleared when the clock cannot be read. The single check below can then free both
    // arrays before any thread has seen them.
    if (shared.locks == nullptr || threads == nullptr) {
        KvErr_NoMemory();
    } else if ((counts = KvList_New(numThreads)) != nullptr && KvTime_PerfCounter(&start) < 0) {
        Kv_CLEAR(counts);
    }
    if (counts == nullptr) {
        KvMem_Free(shared.locks);
        KvMem_Free(threads);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < numThreads; ++i) {
        threads[i].shared = &shared;
        // Threads share the locks in turn: 5 threads on 2 locks get 0, 1, 0, 1, 0. With
        // random_locks the worker picks another one for each batch instead.
        threads[i].lock = &shared.locks[i % numLocks];
        // Seeds 1, 2, 3 and so on give each thread a different sequence that is the same in every
        // run.
        threads[i].random_state = static_cast<uint64_t>(i) + 1;
        KvThread_start_new_thread(benchWorker, &threads[i]);
    }
    if (totalIters == 0) {
        KvThreadState *saved = KvEval_SaveThread();
        sleepMs(timeMs);
        KvEval_RestoreThread(saved);
        __atomic_exchange_n(&shared.stop, 1, __ATOMIC_SEQ_CST);
    }
    Kv_ssize_t sum = 0;
    // All workers must be finished before their counts are read and the arrays freed. The end time
    // is taken afterwards, so it includes the last batches run after stop was set.
    for (Kv_ssize_t i = 0; i < numThreads; ++i) KvEvent_Wait(&threads[i].done);
    KvTime_t end = 0;
    KvTime_PerfCounter(&end);
    KV_INTERNALPROBE_ASSERT(end != start);
    bool ok = true;
    for (Kv_ssize_t i = 0; i < numThreads; ++i) {
        KvObject *n = KvLong_FromSsize_t(threads[i].iters);
        if (n == nullptr) ok = false;
        // The list takes over the reference. None fills the place of a number that could not be
        // created, so the list is complete when it is dropped below.
        KvList_SET_ITEM(counts, i, n ? n : Kv_NewRef(Kv_None));
        sum += threads[i].iters;
    }
    KvMem_Free(shared.locks);
    KvMem_Free(threads);
    if (!ok) {
        Kv_DECREF(counts);
        return nullptr;
    }
    KvTime_t elapsed = end - start;
    // The elapsed time is in nanoseconds, so the factor 1e9 gives acquisitions per second: 200 in
    // 100000000 ns make 2000. The assertion above keeps the divisor from being zero.
    double rate = static_cast<double>(sum) * 1e9 / static_cast<double>(elapsed);
    return Kv_BuildValue("(dNL)", rate, counts, static_cast<long long>(elapsed));
}

KvObject *testLockBenchmark(KvObject *m, KvObject *) noexcept {
    // One thread, one step of work inside the lock, none outside, for 100 ms. If any of these
    // objects could not be created the benchmark is skipped and null is returned.
    KvObject *args[] = {KvLong_FromLong(1), KvLong_FromLong(1), KvLong_FromLong(0), KvLong_FromLong(100)};
    KvObject *r = nullptr;
    if (args[0] && args[1] && args[2] && args[3]) r = benchmarkLocks(m, args, 4);
    for (KvObject *a : args) Kv_XDECREF(a);
    if (r == nullptr) return nullptr;
    Kv_DECREF(r);
    Kv_RETURN_NONE;
}

// Fails on the first four calls and succeeds on the fifth. A sixth call would trip the assertion,
// which shows that a finished flag must not run its callback again.
int onceCallback(void *arg) noexcept {
    int *counter = static_cast<int *>(arg);
    int before = (*counter)++;
    if (before < 4) return -1;
    KV_INTERNALPROBE_ASSERT(*counter == 5);
    return 0;
}

KvObject *testLockOnce(KvObject *, KvObject *) noexcept {
    _KvOnceFlag flag{};
    int counter = 0;
    for (int i = 0; i < 10; ++i) {
        // Once the flag reads 4 the callback is skipped and the result is 0. Rounds 0 to 3 fail
        // and leave the flag open for another try, round 4 succeeds, and rounds 5 to 9 must leave
        // the counter at 5.
        int r = __atomic_load_n(&flag.v, __ATOMIC_ACQUIRE) == 4 ? 0 : _KvOnceFlag_CallOnceSlow(&flag, onceCallback, &counter);
        if (i < 4) {
            KV_INTERNALPROBE_ASSERT(r == -1);
        } else {
            KV_INTERNALPROBE_ASSERT(r == 0 && counter == 5);
        }
    }
    Kv_RETURN_NONE;
}

struct RWData {
    int64_t countdown;
    _KvRWMutex rw;
    KvEvent step1, step2, step3, done;
};

void rwDone(RWData *d) noexcept {
    if (__atomic_sub_fetch(&d->countdown, 1, __ATOMIC_SEQ_CST) == 0) _KvEvent_Notify(&d->done);
}

// Takes the read lock twice: the first hold lasts until step1, the second until step3. The second
// request is made while the writer is queued or holding the lock, so it has to wait for its turn.
void rwReader(void *arg) noexcept {
    auto *d = static_cast<RWData *>(arg);
    _KvRWMutex_RLock(&d->rw);
    KvEvent_Wait(&d->step1);
    _KvRWMutex_RUnlock(&d->rw);
    _KvRWMutex_RLock(&d->rw);
    KvEvent_Wait(&d->step3);
    _KvRWMutex_RUnlock(&d->rw);
    rwDone(d);
}

void rwWriter(void *arg) noexcept {
    auto *d = static_cast<RWData *>(arg);
    _KvRWMutex_Lock(&d->rw);
    KvEvent_Wait(&d->step2);
    _KvRWMutex_Unlock(&d->rw);
    rwDone(d);
}

// Polls for up to about two seconds and then asserts. It only sees samples 10 ms apart, so each
// awaited value must be one that stays until the next event is set.
void waitForBits(_KvRWMutex *rw, uintptr_t value) noexcept {
    uintptr_t bits = 0;
    for (int i = 0; i < 200; ++i) {
        sleepMs(10);
        bits = __atomic_load_n(&rw->bits, __ATOMIC_SEQ_CST);
        if (bits == value) break;
    }
    KV_INTERNALPROBE_ASSERT(bits == value);
}

KvObject *testLockRwlock(KvObject *, KvObject *) noexcept {
    RWData d{};
    d.countdown = 3;
    _KvRWMutex_Lock(&d.rw);
    KV_INTERNALPROBE_ASSERT(d.rw.bits == 1);
    _KvRWMutex_Unlock(&d.rw);
    KV_INTERNALPROBE_ASSERT(d.rw.bits == 0);
    // The values below add up from 1 for a writer, 2 for parked threads and 4 for each reader: two
    // readers give 8, with the writer parked 10, and the writer holding it with readers parked 3.
    // Each step event is set only after the expected state has been seen, which fixes the order of
    // the threads.
    KvThreadState *saved = KvEval_SaveThread();
    KvThread_start_new_thread(rwReader, &d);
    KvThread_start_new_thread(rwReader, &d);
    waitForBits(&d.rw, 8);            // two readers
    KvThread_start_new_thread(rwWriter, &d);
    waitForBits(&d.rw, 10);           // and the writer parked
    _KvEvent_Notify(&d.step1);
    waitForBits(&d.rw, 3);            // the writer holds it, the readers wait
    _KvEvent_Notify(&d.step2);
    waitForBits(&d.rw, 8);
    _KvEvent_Notify(&d.step3);
    waitForBits(&d.rw, 0);
    // Bits of 0 show only that the lock is free. The threads still use the structure in rwDone, so
    // this wait is needed before it goes out of scope.
    KvEvent_Wait(&d.done);
    KvEval_RestoreThread(saved);
    Kv_RETURN_NONE;
}

KvObject *testLockRecursive(KvObject *, KvObject *) noexcept {
    _KvRecursiveMutex m{};
    KV_INTERNALPROBE_ASSERT(!_KvRecursiveMutex_IsLockedByCurrentThread(&m));
    _KvRecursiveMutex_Lock(&m);
    // The level counts only the repeated locks: it is 0 after the first and 1 after the second.
    // The first unlock undoes the repeat, and the second clears the owner and frees the inner
    // mutex.
    KV_INTERNALPROBE_ASSERT(m.thread == KvThread_get_thread_ident_ex() && mutexBits(&m.mutex) & 1 && m.level == 0);
    _KvRecursiveMutex_Lock(&m);
    KV_INTERNALPROBE_ASSERT(m.level == 1);
    _KvRecursiveMutex_Unlock(&m);
    _KvRecursiveMutex_Unlock(&m);
    KV_INTERNALPROBE_ASSERT(m.thread == 0 && mutexBits(&m.mutex) == 0 && m.level == 0);
    Kv_RETURN_NONE;
}

// benchmark_locks is registered as METH_VECTOR because its function takes an argument array and a
// count; the flag and the signature must be changed together.
KvMethodEntry methods[] = {
    {"test_lock_basic", KV_CFUNC(testLockBasic), METH_ZEROARGS, nullptr},
    {"test_lock_two_threads", KV_CFUNC(testLockTwoThreads), METH_ZEROARGS, nullptr},
    {"test_lock_counter", KV_CFUNC(testLockCounter), METH_ZEROARGS, nullptr},
    {"test_lock_counter_slow", KV_CFUNC(testLockCounterSlow), METH_ZEROARGS, nullptr},
    {"benchmark_locks", KV_CFUNC(benchmarkLocks), METH_VECTOR,
     "benchmark_locks($module, num_threads, work_inside=1, work_outside=0,\n                time_ms=1000, "
     "num_acquisitions=1, total_iters=0,\n                num_locks=1, random_locks=False, /)\n--\n\n"},
    {"test_lock_benchmark", KV_CFUNC(testLockBenchmark), METH_ZEROARGS, nullptr},
    {"test_lock_once", KV_CFUNC(testLockOnce), METH_ZEROARGS, nullptr},
    {"test_lock_rwlock", KV_CFUNC(testLockRwlock), METH_ZEROARGS, nullptr},
    {"test_lock_recursive", KV_CFUNC(testLockRecursive), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_test_lock(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }
