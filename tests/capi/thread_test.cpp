// tests/capi/thread_test.cpp: native threads, thread-specific storage, the simple thread
// lock, and the ways a thread gets the interpreter lock: the GIL-state and ensure
// interfaces, pending calls and asynchronous exceptions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Kavrel.h"
#include "internal/gil.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using Clock = std::chrono::steady_clock;

// Gives up the interpreter lock for a scope: construction detaches the calling thread's state and
// keeps it, destruction attaches that same state again. Tests open one around starting and joining
// a thread that calls an ensure function. Joining with the lock still held would hang, as the
// worker waits for the lock while this thread waits for the worker.
struct WithoutGil {
    KvThreadState *saved = KvEval_SaveThread();
    ~WithoutGil() { KvEval_RestoreThread(saved); }
};

// The id is learned twice, once from the start call and once by the new thread asking for its own,
// and the two must agree. The plain fields of the box need no atomics because they are read only
// after the join.
TEST(NativeThread, JoinableThreadRunsWithItsOwnId) {
    struct Box {
        Kv_ulong ident = 0;
        int ran = 0;
    } box;
    uint64_t ident = 0;
    KvThreadHandleOS handle = 0;
    auto body = [](void *arg) {
        auto *b = static_cast<Box *>(arg);
        b->ident = KvThread_get_thread_ident();
        b->ran = 1;
    };
    ASSERT_EQ(KvThread_start_joinable_thread(body, &box, &ident, &handle), 0);
    EXPECT_EQ(KvThread_join_thread(handle), 0);
    EXPECT_EQ(box.ran, 1);
    EXPECT_EQ(box.ident, ident);
    EXPECT_NE(ident, KvThread_get_thread_ident());
}

TEST(NativeThread, TssKeysHoldOneValuePerThread) {
    KvThreadTssKey key = KV_tss_NEEDS_INIT;
    KvThread_tss_delete(&key);   // never created: nothing happens
    ASSERT_EQ(KvThread_tss_create(&key), 0);
    uint32_t index = key._key;
    // Creating a key that already exists succeeds and keeps its index, so values stored under it
    // stay reachable.
    ASSERT_EQ(KvThread_tss_create(&key), 0);
    EXPECT_EQ(key._key, index);
    int mine = 1, theirs = 2;
    ASSERT_EQ(KvThread_tss_set(&key, &mine), 0);
    // Starts out non-null, so the null expected below can only come from the other thread reading
    // its own, still empty slot.
    void *seenThere = &mine;
    std::thread([&] {
        seenThere = KvThread_tss_get(&key);
        KvThread_tss_set(&key, &theirs);
    }).join();
    EXPECT_EQ(seenThere, nullptr);
    EXPECT_EQ(KvThread_tss_get(&key), &mine);
    KvThread_tss_delete(&key);
    EXPECT_FALSE(KvThread_tss_is_created(&key));

    KvThreadTssKey *heap = KvThread_tss_alloc();
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(KvThread_tss_is_created(heap));
    ASSERT_EQ(KvThread_tss_create(heap), 0);
    // The key is still created here, so the free covers a live key, and the next line covers null.
    KvThread_tss_free(heap);
    KvThread_tss_free(nullptr);
}

TEST(NativeThread, SimpleLockTimesOutAndAnyThreadMayRelease) {
    KvThreadLock lock = KvThread_allocate_lock();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(KvThread_acquire_lock(lock, 1), 1);
    // Timeouts are in microseconds: 0 only polls, 1 barely waits and 15000 waits 15 ms. The bound
    // below is 14 because duration_cast drops the fraction, so 14.9 ms would count as 14.
    auto start = Clock::now();
    EXPECT_EQ(KvThread_acquire_lock_timed(lock, 0, 0), KV_LOCK_FAILURE);
    EXPECT_EQ(KvThread_acquire_lock_timed(lock, 1, 0), KV_LOCK_FAILURE);
    EXPECT_EQ(KvThread_acquire_lock_timed(lock, 15000, 0), KV_LOCK_FAILURE);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 14);
    // The lock has no owner: this thread took it and another one gives it back. The acquire that
    // follows does not wait, so it succeeds only if that release took effect.
    std::thread([&] { KvThread_release_lock(lock); }).join();
    EXPECT_EQ(KvThread_acquire_lock(lock, 0), 1);
    KvThread_release_lock(lock);
    KvThread_free_lock(lock);
}

TEST(NativeThread, StackSizeAcceptsZeroOrTheWindowsRange) {
    struct Case {
        size_t size;
        int result;
    };
    // Both ends of the range are tested from inside and outside: 32768 and 268435455 pass, their
    // outer neighbours fail. The order matters, since the last, refused size must leave 268435455
    // in force for the getter below.
    const Case cases[] = {{32767, -1}, {32768, 0}, {0, 0}, {268435455, 0}, {268435456, -1}};
    for (const Case &c : cases) EXPECT_EQ(KvThread_set_stacksize(c.size), c.result) << c.size;
    EXPECT_EQ(KvThread_get_stacksize(), 268435455u);
    // Goes back to 0 so that the large size is not left behind for threads started later.
    KvThread_set_stacksize(0);
}

TEST(NativeThread, ThreadInfoNamesTheImplementation) {
    KvObject *info = KvThread_GetInfo();
    EXPECT_EQ(kvtest::repr(info), "sys.thread_info(name='nt', lock='kvmutex', version=None)");
    Kv_XDECREF(info);
}

// ---- the interpreter lock ----

TEST(GilState, ForeignThreadGetsAFreshStateEachOutermostEnsure) {
    EXPECT_EQ(KvGILState_Check(), 1);
    EXPECT_EQ(KvGILState_GetThisThreadState(), KvThreadState_Get());
    // The results start at values the checks below would refuse, so a step that never ran cannot
    // pass. In particular afterRelease starts as a non-null dummy, because null is the expected
    // answer.
    struct Seen {
        int first = -1, nested = -1, check = -1, again = -1;
        uint64_t idA = 0, idB = 0;
        std::string value;
        KvThreadState *afterRelease = reinterpret_cast<KvThreadState *>(1);
    } seen;
    {
        WithoutGil released;
        std::thread([&] {
            seen.first = KvGILState_Ensure();
            seen.check = KvGILState_Check();
            // The two states are told apart by id, not by address, since a new state may be given
            // the memory of one already freed.
            seen.idA = KvThreadState_GetID(KvThreadState_Get());
            seen.nested = KvGILState_Ensure();
            KvObject *globals = KvDict_New();
            KvObject *r = KvRun_String("sum(range(10))", Kv_eval_input, globals, globals);
            seen.value = kvtest::repr(r);
            Kv_XDECREF(r);
            // Objects must be dropped before the release below, while this thread still holds the
            // lock.
            Kv_DECREF(globals);
            // Releases run in reverse order, each with the value its own ensure returned. The
            // nested one got LOCKED, so its release keeps the state; the outer one got UNLOCKED,
            // so its release drops the state and the lookup after it gives null.
            KvGILState_Release(static_cast<KvGILState_STATE>(seen.nested));
            KvGILState_Release(static_cast<KvGILState_STATE>(seen.first));
            seen.afterRelease = KvGILState_GetThisThreadState();
            seen.again = KvGILState_Ensure();
            seen.idB = KvThreadState_GetID(KvThreadState_Get());
            KvGILState_Release(static_cast<KvGILState_STATE>(seen.again));
        }).join();
    }
    EXPECT_EQ(seen.first, KvGILState_UNLOCKED);
    EXPECT_EQ(seen.nested, KvGILState_LOCKED);
    EXPECT_EQ(seen.check, 1);
    EXPECT_EQ(seen.value, "45");
    EXPECT_EQ(seen.afterRelease, nullptr);
    EXPECT_EQ(seen.again, KvGILState_UNLOCKED);
    EXPECT_NE(seen.idA, seen.idB);
}

TEST(GilStateDeathTest, ReleaseWithoutAStateIsFatal) {
    // A new std::thread has no thread state, so the release ends the process. EXPECT_DEATH runs
    // the statement in a child process and matches the text against its error output.
    EXPECT_DEATH(std::thread([] { KvGILState_Release(KvGILState_LOCKED); }).join(),
                 "auto-releasing thread-state, but no thread-state for this thread");
}

TEST(GilState, TwoThreadsTakeTurnsWhileComputing) {
    // Each thread counts its own progress; a switch interval of 1 ms forces hand-overs
    // while both run Kavrel loops.
    KvInterpreterState *interp = KvInterpreterState_Get();
    uint32_t interval = _KvEval_GetSwitchInterval(interp);
    _KvEval_SetSwitchInterval(interp, 1000);
    // The counter runs on across tests, so only its growth from here is compared.
    uint64_t switches = _KvEval_GilSwitchCount(interp);
    std::atomic<int> done{0};
    auto worker = [&] {
        KvGILState_STATE s = KvGILState_Ensure();
        // Each worker has its own globals; with shared ones both loops would write the same n and
        // i.
        KvObject *globals = KvDict_New();
        KvObject *r = KvRun_String("n = 0\nfor i in range(300000):\n    n += i\n", Kv_file_input, globals, globals);
        Kv_XDECREF(r);
        Kv_DECREF(globals);
        done++;
        KvGILState_Release(s);
    };
    {
        WithoutGil released;
        std::thread a(worker), b(worker);
        a.join();
        b.join();
    }
    EXPECT_EQ(done.load(), 2);
    EXPECT_GT(_KvEval_GilSwitchCount(interp) - switches, 2u);
    _KvEval_SetSwitchInterval(interp, interval);
}

TEST(Ensure, GuardsAndEnsureFromAForeignThread) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    ASSERT_NE(guard, nullptr);
    // The countdown follows the open guards: 1 while this one is held, and 0 again after the close
    // at the end.
    EXPECT_EQ(_KvInterpreterState_GuardCountdown(interp), 1);
    KvInterpreterView *gone = KvInterpreterView_FromMain();
    // Overwrites the view's first eight bytes, which hold the interpreter id. The lookup then
    // fails with null alone and sets no exception.
    reinterpret_cast<int64_t *>(gone)[0] = 12345;   // an id no interpreter has
    EXPECT_EQ(KvInterpreterGuard_FromView(gone), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    KvInterpreterView_Close(gone);

    bool sameState = false, noPrevious = false;
    std::string value;
    {
        WithoutGil released;
        std::thread([&] {
            // The outermost call has no earlier state to hand back, yet returns a non-null value
            // that differs from the thread's state. The nested call returns the state already
            // attached. Each result goes to its own release, innermost first.
            KvThreadState *prev = KvThreadState_Ensure(guard);
            KvThreadState *inner = KvThreadState_Ensure(guard);
            sameState = inner == KvThreadState_Get();
            noPrevious = prev != nullptr && prev != inner;
            KvObject *v = KvLong_FromLong(42);
            value = kvtest::repr(v);
            Kv_XDECREF(v);
            KvThreadState_Release(inner);
            KvThreadState_Release(prev);
        }).join();
    }
    EXPECT_TRUE(sameState);
    EXPECT_TRUE(noPrevious);
    EXPECT_EQ(value, "42");
    KvInterpreterGuard_Close(guard);
    EXPECT_EQ(_KvInterpreterState_GuardCountdown(interp), 0);
}

TEST(EnsureDeathTest, ReleaseMoreThanEnsureIsFatal) {
    // The main thread has a state but no ensure outstanding, so a single release is already one
    // too many.
    EXPECT_DEATH(KvThreadState_Release(nullptr), "called more times than KvThreadState_Ensure");
}

// ---- pending calls and asynchronous exceptions ----

int countCall(void *arg) {
    ++*static_cast<int *>(arg);
    // Zero reports success and lets servicing go on to the next queued call.
    return 0;
}

// Fails the way a pending call must: an exception is set and the result is -1.
int failingCall(void *) {
    KvErr_SetString(KvExc_ValueError, "pending call failed");
    return -1;
}

TEST(PendingCalls, RingsHaveFixedCapacityAndBatches) {
    int ran = 0;
    // The first ring takes 32 calls and refuses the 33rd; the interpreter's own ring below takes
    // 300 and refuses the 301st.
    for (int i = 0; i < 32; i++) ASSERT_EQ(Kv_AddPendingCall(countCall, &ran), 0) << i;
    EXPECT_EQ(Kv_AddPendingCall(countCall, &ran), -1);
    KvInterpreterState *interp = KvInterpreterState_Get();
    int interpRan = 0;
    for (int i = 0; i < 300; i++) ASSERT_EQ(_KvEval_AddPendingCall(interp, countCall, &interpRan, 0), 0) << i;
    EXPECT_EQ(_KvEval_AddPendingCall(interp, countCall, &interpRan, 0), -1);
    EXPECT_TRUE(KvThreadState_Get()->eval_breaker & kKvCallsToDoBit);

    // One pass empties the first ring but runs at most 100 calls of the interpreter's ring. With
    // 200 left the breaker bit stays set, and two more passes of the loop below finish them.
    ASSERT_EQ(Kv_MakePendingCalls(), 0) << pendingMessage();
    EXPECT_EQ(ran, 32);
    EXPECT_EQ(interpRan, 100);
    EXPECT_TRUE(KvThreadState_Get()->eval_breaker & kKvCallsToDoBit);
    while (interpRan < 300) ASSERT_EQ(Kv_MakePendingCalls(), 0);
    EXPECT_EQ(interpRan, 300);
}

TEST(PendingCalls, AFailingCallStopsServicingButLaterCallsStillRun) {
    int ran = 0;
    ASSERT_EQ(Kv_AddPendingCall(failingCall, nullptr), 0);
    ASSERT_EQ(Kv_AddPendingCall(countCall, &ran), 0);
    // The failing call leaves the queue as it runs, and the one behind it stays queued. So ran is
    // still 0 here, and the next pass brings it to 1.
    EXPECT_EQ(Kv_MakePendingCalls(), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: pending call failed");
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(Kv_MakePendingCalls(), 0);
    EXPECT_EQ(ran, 1);

    int other = 0;
    ASSERT_EQ(Kv_AddPendingCall(countCall, &ran), 0);
    {
        WithoutGil released;
        std::thread([&] {
            KvGILState_STATE s = KvGILState_Ensure();
            // Tells three outcomes apart: 1 for success, -1 for failure, and 0 if the thread never
            // got here. The queued call stays in place, so ran becomes 2 only when the main thread
            // services it below.
            other = Kv_MakePendingCalls() == 0 ? 1 : -1;   // not the main thread: runs nothing
            KvGILState_Release(s);
        }).join();
    }
    EXPECT_EQ(other, 1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(Kv_MakePendingCalls(), 0);
    EXPECT_EQ(ran, 2);
}

TEST(AsyncExc, ScheduledExceptionIsRaisedAtTheNextSafePointOrCancelled) {
    KvThreadState *tstate = KvThreadState_Get();
    // The result is the number of thread states matched, so an id that belongs to no thread gives
    // 0 and not an error.
    EXPECT_EQ(KvThreadState_SetAsyncExc(0xFFFFFFF0u, KvExc_ValueError), 0);
    ASSERT_EQ(KvThreadState_SetAsyncExc(tstate->thread_id, KvExc_ValueError), 1);
    // A null exception withdraws the one just scheduled, and still returns 1 because the thread
    // was found. The loop run next must therefore finish normally.
    ASSERT_EQ(KvThreadState_SetAsyncExc(tstate->thread_id, nullptr), 1);
    KvObject *globals = KvDict_New();
    KvObject *r = KvRun_String("for i in range(10): pass\n", Kv_file_input, globals, globals);
    EXPECT_NE(r, nullptr) << pendingMessage();
    Kv_XDECREF(r);
    ASSERT_EQ(KvThreadState_SetAsyncExc(tstate->thread_id, KvExc_ValueError), 1);
    r = KvRun_String("for i in range(10): pass\n", Kv_file_input, globals, globals);
    EXPECT_EQ(r, nullptr);
    // Nothing follows the colon because only the class was scheduled, so the exception is raised
    // without arguments.
    EXPECT_EQ(pendingMessage(), "ValueError: ");
    Kv_DECREF(globals);
}

// ---- the innermost frame of a thread ----

struct FrameSeen {
    bool same = false;     // two asks gave the one frame object
    bool counted = false;  // and each ask added a reference
} frameSeen;

// Called from Kavrel code to look at its caller's frame. The frame goes back as the result, while
// the two checks on identity and reference count go out through frameSeen.
KvObject *frameOfCaller(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    KvFrameObj *first = KvThreadState_GetFrame(tstate);
    if (!first) {
        KvErr_SetString(KvExc_RuntimeError, "no frame while Kavrel code runs");
        return nullptr;
    }
    // Read between the two asks: the count already includes the first reference, so the second ask
    // must bring it to exactly refs + 1.
    Kv_ssize_t refs = Kv_REFCNT(reinterpret_cast<KvObject *>(first));
    KvFrameObj *second = KvThreadState_GetFrame(tstate);
    frameSeen.same = second == first;
    frameSeen.counted = second && Kv_REFCNT(reinterpret_cast<KvObject *>(second)) == refs + 1;
    Kv_XDECREF(second);
    return reinterpret_cast<KvObject *>(first);  // the first reference is the result
}

TEST(ThreadFrame, NullWithoutAFrameElseANewReferenceToTheInnermostOne) {
    // Native code with no Kavrel code running, and a thread state that never ran any.
    KvThreadState *tstate = KvThreadState_Get();
    EXPECT_EQ(KvThreadState_GetFrame(tstate), nullptr);
    // This state is never attached to a thread; it is cleared first and then deleted.
    KvThreadState *fresh = _KvThreadState_New(KvInterpreterState_Get(), 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(KvThreadState_GetFrame(fresh), nullptr);
    KvThreadState_Clear(fresh);
    KvThreadState_Delete(fresh);
    EXPECT_FALSE(KvErr_Occurred());
    KvObject *frames = _KvThread_CurrentFrames();
    ASSERT_NE(frames, nullptr) << pendingMessage();
    KvObject *me = KvLong_FromUnsignedLong(tstate->thread_id);
    // The dictionary is keyed by thread id, and a thread without a frame has no entry. Comparing
    // with 0 also catches a failed lookup, which would give -1.
    EXPECT_EQ(KvDict_Contains(frames, me), 0);
    Kv_DECREF(me);
    Kv_DECREF(frames);

    static KvMethodEntry def = {"frame_of_caller", KV_CFUNC(frameOfCaller), METH_ZEROARGS, nullptr};
    KvObject *fn = KvCFunction_New(&def, nullptr);
    ASSERT_NE(fn, nullptr);
    KvObject *globals = KvDict_New();
    ASSERT_EQ(KvDict_SetItemString(globals, "frame_of_caller", fn), 0);
    Kv_DECREF(fn);
    // A native function has no frame of its own, so the innermost frame is the one of inner, not
    // of frame_of_caller. The script stores it in globals, which keeps it alive after inner
    // returns.
    KvObject *r = KvRun_String("def inner():\n    return frame_of_caller()\nframe = inner()\n", Kv_file_input, globals,
                               globals);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    // Runs after both inner and the module code have ended, so it also shows that the kept frame
    // still knows its code and its link back to the module's frame.
    r = KvRun_String("(frame.f_code.co_name, frame.f_back.f_code.co_name)", Kv_eval_input, globals, globals);
    EXPECT_EQ(kvtest::repr(r), "('inner', '<module>')") << pendingMessage();
    Kv_XDECREF(r);
    EXPECT_TRUE(frameSeen.same);
    EXPECT_TRUE(frameSeen.counted);
    Kv_DECREF(globals);
}

}  // namespace
