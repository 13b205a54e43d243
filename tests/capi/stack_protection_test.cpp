// tests/capi/stack_protection_test.cpp: declaring another native stack for a thread state and
// returning to the system stack's bounds.

#include <gtest/gtest.h>

#include <cstring>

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
    KvUnstable_ThreadState_ResetStackProtection(ts);
    EXPECT_EQ(ts->c_stack_top, initTop);
    EXPECT_EQ(ts->c_stack_hard_limit, initBase + 16384);
    EXPECT_EQ(ts->c_stack_soft_limit, initBase + 32768);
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
    ts->c_stack_init_base = ts->c_stack_init_top = 0;
    KvUnstable_ThreadState_ResetStackProtection(ts);
    EXPECT_EQ(ts->c_stack_init_top, initTop);
    EXPECT_EQ(ts->c_stack_init_base, initBase);
    EXPECT_EQ(ts->c_stack_top, initTop);
}

}  // namespace
