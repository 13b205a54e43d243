// Modules/_internalprobe/test_critical_sections.cpp: with the global interpreter lock a
// per-object critical section is empty, so these keep the objects, threads, waits and sleeps of
// the scenarios and check that the thread and stop-the-world machinery around them works.
#include "internalprobe.h"

#include "internal/gil.h"
#include "internal/lock.h"
#include "internal/state.h"

using namespace kv::internalprobe;

namespace {

// Both dictionaries are live when the thread state is checked, so creating them must leave no
// critical section recorded on it.
KvObject *testCriticalSections(KvObject *, KvObject *) noexcept {
    KvObject *a = KvDict_New();
    KV_INTERNALPROBE_ASSERT(a != nullptr);
    KvObject *b = KvDict_New();
    KV_INTERNALPROBE_ASSERT(b != nullptr);
    KV_INTERNALPROBE_ASSERT(_KvThreadState_GET()->critical_section == nullptr);
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_RETURN_NONE;
}

KvObject *testCriticalSectionsNest(KvObject *, KvObject *) noexcept {
    KvObject *a = KvDict_New();
    KvObject *b = KvDict_New();
    KV_INTERNALPROBE_ASSERT(a != nullptr && b != nullptr);
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_RETURN_NONE;
}

// KvEval_SaveThread gives up the interpreter lock and returns the thread state. That same pointer
// has to go back to KvEval_RestoreThread before the dictionary is released, because reference
// counts may only be changed while attached.
KvObject *testCriticalSectionsSuspend(KvObject *, KvObject *) noexcept {
    KvObject *a = KvDict_New();
    KV_INTERNALPROBE_ASSERT(a != nullptr);
    KvThreadState *saved = KvEval_SaveThread();
    KvEval_RestoreThread(saved);
    Kv_DECREF(a);
    Kv_RETURN_NONE;
}

// Lives on the stack of the starting function, so that function may not return before done is set.
// The countdown starts at the number of workers, and the worker that brings it to zero sets the
// event.
struct ThreadsData {
    int countdown;
    KvEvent done;
};

void switchingWorker(void *arg) noexcept {
    auto *d = static_cast<ThreadsData *>(arg);
    KvGILState_STATE g = KvGILState_Ensure();
    // Each round offers the interpreter lock to the other threads. With four workers this makes
    // 800 detach and attach pairs competing with each other.
    for (int i = 0; i < 200; ++i) {
        KvThreadState *saved = KvEval_SaveThread();
        KvEval_RestoreThread(saved);
    }
    KvGILState_Release(g);
    // The thread state is released first, so a worker has finished with the interpreter before it
    // is counted as done. The decrement is atomic because the lock no longer orders the workers
    // here.
    if (__atomic_sub_fetch(&d->countdown, 1, __ATOMIC_SEQ_CST) == 0) _KvEvent_Notify(&d->done);
}

KvObject *testCriticalSectionsThreads(KvObject *, KvObject *) noexcept {
    KvObject *dicts[3] = {KvDict_New(), KvDict_New(), KvDict_New()};
    for (KvObject *d : dicts) KV_INTERNALPROBE_ASSERT(d != nullptr);
    // The 4 must match the number of threads started below: a larger countdown would leave the
    // wait without an end, a smaller one would end it early.
    ThreadsData data{4, {}};
    for (int i = 0; i < 4; ++i) KvThread_start_new_thread(switchingWorker, &data);
    KvEvent_Wait(&data.done);
    for (KvObject *d : dicts) Kv_DECREF(d);
    Kv_RETURN_NONE;
}

struct GcData {
    KvObject *dict;
    int threads;
    int started;
    int countdown;
    KvEvent done;
    KvEvent ready;
};

void gcWorker(void *arg) noexcept {
    auto *d = static_cast<GcData *>(arg);
    KvGILState_STATE g = KvGILState_Ensure();
    // Hands out 0, 1 and 2 in order of arrival. With three threads the one that gets 2 sets ready,
    // and the others wait for it, so no worker goes on until all have attached. That wait is made
    // while attached and relies on KvEvent_Wait letting the remaining workers in.
    int index = __atomic_fetch_add(&d->started, 1, __ATOMIC_SEQ_CST);
    if (index + 1 == d->threads) {
        _KvEvent_Notify(&d->ready);
    } else {
        KvEvent_Wait(&d->ready);
    }
    KvThreadState *saved = KvEval_SaveThread();
    // The sleeps spread the workers around the collection: index 0 collects after about 5 ms,
    // index 1 comes back after about 2 ms and index 2 after about 7 ms, so one reattaches before
    // it and one near or after it.
    if (index == 0) {
        sleepMs(5);
        KvEval_RestoreThread(saved);
        KvGC_Collect();
    } else {
        sleepMs(index == 1 ? 1 : 6);
        sleepMs(1);
        KvEval_RestoreThread(saved);
    }
    KvGILState_Release(g);
    if (__atomic_sub_fetch(&d->countdown, 1, __ATOMIC_SEQ_CST) == 0) _KvEvent_Notify(&d->done);
}

KvObject *testCriticalSectionsGc(KvObject *, KvObject *) noexcept {
    GcData data{KvDict_New(), 3, 0, 3, {}, {}};
    KV_INTERNALPROBE_ASSERT(data.dict != nullptr);
    for (int i = 0; i < data.threads; ++i) KvThread_start_new_thread(gcWorker, &data);
    KvEvent_Wait(&data.done);
    Kv_DECREF(data.dict);
    Kv_RETURN_NONE;
}

struct StwData {
    int threads;
    int started;
    KvEvent ready;
};

void stwWorker(void *arg) noexcept {
    auto *d = static_cast<StwData *>(arg);
    KvGILState_STATE g = KvGILState_Ensure();
    int index = __atomic_fetch_add(&d->started, 1, __ATOMIC_SEQ_CST);
    if (index + 1 == d->threads) _KvEvent_Notify(&d->ready);
    KvThreadState *saved = KvEval_SaveThread();
    sleepMs(10);
    KvEval_RestoreThread(saved);
    KvGILState_Release(g);
}

KvObject *testCriticalSectionsStw(KvObject *, KvObject *) noexcept {
    KvObject *dict = KvDict_New();
    if (dict == nullptr) return nullptr;
    StwData data{2, 0, {}};
    KvThreadHandleOS handles[2] = {};
    uint64_t idents[2] = {};
    for (int i = 0; i < 2; ++i) KvThread_start_joinable_thread(stwWorker, &data, &idents[i], &handles[i]);
    // Both workers have attached at least once when this returns, since only the second arrival
    // sets the event.
    KvEvent_Wait(&data.ready);
    // The workers sleep detached for 10 ms and this thread for 5 ms, so the world is normally
    // stopped while they are still detached, and they try to reattach around that time.
    KvThreadState *saved = KvEval_SaveThread();
    sleepMs(5);
    KvEval_RestoreThread(saved);
    KvInterpreterState *interp = KvInterpreterState_Get();
    _KvEval_StopTheWorld(interp);
    _KvEval_StartTheWorld(interp);
    // The workers must reattach before they can end. Joining them while holding the interpreter
    // lock could therefore deadlock, so this thread detaches for the joins.
    saved = KvEval_SaveThread();
    for (KvThreadHandleOS h : handles) KvThread_join_thread(h);
    KvEval_RestoreThread(saved);
    Kv_DECREF(dict);
    Kv_RETURN_NONE;
}

KvMethodEntry methods[] = {
    {"test_critical_sections", KV_CFUNC(testCriticalSections), METH_ZEROARGS, nullptr},
    {"test_critical_sections_nest", KV_CFUNC(testCriticalSectionsNest), METH_ZEROARGS, nullptr},
    {"test_critical_sections_suspend", KV_CFUNC(testCriticalSectionsSuspend), METH_ZEROARGS, nullptr},
    {"test_critical_sections_threads", KV_CFUNC(testCriticalSectionsThreads), METH_ZEROARGS, nullptr},
    {"test_critical_sections_gc", KV_CFUNC(testCriticalSectionsGc), METH_ZEROARGS, nullptr},
    {"test_critical_sections_stw", KV_CFUNC(testCriticalSectionsStw), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_test_critical_sections(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }
