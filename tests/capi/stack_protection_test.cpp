// tests/capi/stack_protection_test.cpp: declaring another native stack for a thread state and
// returning to the system stack's bounds.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/state.h"

namespace {

std::string pendingMessage() {
    KvObject *exc = KvErr_GetRaisedException();
    if (exc == nullptr) return "";
    KvObject *s = KvObject_Str(exc);
    std::string text = s ? KvUnicode_AsUTF8(s) : "";
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    return text;
}

TEST(StackProtection, DeclaredStackSetsBothLimitsFromItsStart) {
    KvThreadState *ts = _KvThreadState_GET();
    ASSERT_NE(ts, nullptr);
    const uintptr_t initBase = ts->c_stack_init_base, initTop = ts->c_stack_init_top;
    const uintptr_t startSoft = ts->c_stack_soft_limit, startHard = ts->c_stack_hard_limit;
    ASSERT_NE(initTop, 0u);
    static char region[1 << 20];
    auto start = reinterpret_cast<uintptr_t>(region);
    for (size_t size : {size_t{49152}, size_t{1} << 20}) {
        ASSERT_EQ(KvUnstable_ThreadState_SetStackProtection(ts, region, size), 0);
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        EXPECT_EQ(ts->c_stack_top, start + size);
        EXPECT_EQ(ts->c_stack_hard_limit, start + 16384);
        EXPECT_EQ(ts->c_stack_soft_limit, start + 32768);
        // The system's bounds are kept for the reset.
        EXPECT_EQ(ts->c_stack_init_base, initBase);
        EXPECT_EQ(ts->c_stack_init_top, initTop);
    }
    // The reset returns to the margins the thread started with.
    KvUnstable_ThreadState_ResetStackProtection(ts);
    EXPECT_EQ(ts->c_stack_top, initTop);
    EXPECT_EQ(ts->c_stack_hard_limit, startHard);
    EXPECT_EQ(ts->c_stack_soft_limit, startSoft);
    EXPECT_EQ(ts->c_stack_hard_limit, initBase + 32768);
    EXPECT_EQ(ts->c_stack_soft_limit, initBase + 98304);
    // The running thread is within its restored bounds again.
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    EXPECT_GT(here, ts->c_stack_soft_limit);
    EXPECT_LT(here, ts->c_stack_top);
}

TEST(StackProtection, TooSmallStackIsRefusedAndChangesNothing) {
    KvThreadState *ts = _KvThreadState_GET();
    const uintptr_t top = ts->c_stack_top, soft = ts->c_stack_soft_limit, hard = ts->c_stack_hard_limit;
    static char region[49152];
    for (size_t size : {size_t{0}, size_t{5}, size_t{49151}}) {
        EXPECT_EQ(KvUnstable_ThreadState_SetStackProtection(ts, region, size), -1);
        ASSERT_EQ(KvErr_Occurred(), KvExc_ValueError);
        EXPECT_EQ(pendingMessage(), "stack_size must be at least 49152 bytes");
        EXPECT_EQ(ts->c_stack_top, top);
        EXPECT_EQ(ts->c_stack_soft_limit, soft);
        EXPECT_EQ(ts->c_stack_hard_limit, hard);
    }
}

TEST(StackProtection, ResetWithoutKnownBoundsAsksTheSystem) {
    KvThreadState *ts = _KvThreadState_GET();
    const uintptr_t initBase = ts->c_stack_init_base, initTop = ts->c_stack_init_top;
    const uintptr_t startSoft = ts->c_stack_soft_limit, startHard = ts->c_stack_hard_limit;
    ts->c_stack_init_base = ts->c_stack_init_top = 0;
    KvUnstable_ThreadState_ResetStackProtection(ts);
    EXPECT_EQ(ts->c_stack_init_top, initTop);
    EXPECT_EQ(ts->c_stack_init_base, initBase);
    EXPECT_EQ(ts->c_stack_top, initTop);
    EXPECT_EQ(ts->c_stack_soft_limit, startSoft);
    EXPECT_EQ(ts->c_stack_hard_limit, startHard);
}

// A native recursion deeper than the stack (the repr of a deeply nested tuple) raises
// RecursionError on the thread's own stack, whether its bounds come from start-up, from a reset
// after a declared stack, or from a reset alone. It runs on a thread of 1 MiB, so the depth
// reached stays small.
struct DeepRun {
    KvObject *nested = nullptr;
    std::vector<std::string> seen;
};

void *deepRecursions(void *arg) {
    auto *run = static_cast<DeepRun *>(arg);
    KvGILState_STATE gil = KvGILState_Ensure();
    KvThreadState *ts = _KvThreadState_GET();
    static char region[1 << 16];
    for (const char *how : {"start-up", "declared then reset", "reset"}) {
        if (std::strcmp(how, "declared then reset") == 0) {
            if (KvUnstable_ThreadState_SetStackProtection(ts, region, sizeof region) < 0) KvErr_Clear();
            KvUnstable_ThreadState_ResetStackProtection(ts);
        } else if (std::strcmp(how, "reset") == 0) {
            KvUnstable_ThreadState_ResetStackProtection(ts);
        }
        KvObject *text = KvObject_Repr(run->nested);
        Kv_XDECREF(text);
        bool recursion = text == nullptr && KvErr_ExceptionMatches(KvExc_RecursionError);
        run->seen.push_back(std::string(how) + ": " + (recursion ? "" : "no RecursionError ") + pendingMessage());
    }
    KvGILState_Release(gil);
    return nullptr;
}

TEST(StackProtection, DeepNativeRecursionRaisesAfterAReset) {
    DeepRun run;
    run.nested = KvTuple_New(0);
    for (int i = 0; i < 300000 && run.nested; i++) {
        KvObject *outer = KvTuple_Pack(1, run.nested);
        Kv_DECREF(run.nested);
        run.nested = outer;
    }
    ASSERT_NE(run.nested, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{1} << 20);
    pthread_t thread;
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = pthread_create(&thread, &attr, deepRecursions, &run);
    if (rc == 0) pthread_join(thread, nullptr);
    Kv_END_ALLOW_THREADS
    pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(run.seen.size(), 3u);
    for (const std::string &line : run.seen)
        EXPECT_NE(line.find(": Stack overflow (used "), std::string::npos) << line;
    Kv_DECREF(run.nested);
}

// A stack pointer more than a unit below the hard limit is on a stack the bounds do not
// describe: the check lets it run, without an error and without stopping the process.
TEST(StackProtection, AStackBelowTheDeclaredOneIsNeverChecked) {
    KvThreadState *ts = _KvThreadState_GET();
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    ASSERT_EQ(KvUnstable_ThreadState_SetStackProtection(ts, reinterpret_cast<void *>(here + (1 << 20)), 1 << 20), 0);
    EXPECT_EQ(Kv_EnterRecursiveCall(" in a test"), 0);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvUnstable_ThreadState_ResetStackProtection(ts);
}

}  // namespace
