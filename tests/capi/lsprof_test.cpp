// tests/capi/lsprof_test.cpp: the profiler's records when memory runs out: each allocation
// of a recorded call fails in turn; the call goes unrecorded (or is recorded without its
// caller statistics), nothing raises while recording, and the next getstats reports it once.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "fail_alloc.h"
#include "internal/ref.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::FailNthAllocation;
using kvtest::pendingMessage;

class Lsprof : public kvtest::KavrelCode {};

TEST_F(Lsprof, AllocationFailureIsReportedOnceByGetstats) {
    // A stand-in for sys.monitoring while the profiler is made: it only needs MISSING.
    exec("import sys, _lsprof\n"
         "class FakeMonitoring:\n"
         "    MISSING = object()\n"
         "saved = sys.__dict__.get('monitoring')\n"
         "sys.monitoring = FakeMonitoring\n"
         "p = _lsprof.Profiler(iter(range(1000)).__next__, 1.0)\n"
         "if saved is None:\n"
         "    del sys.monitoring\n"
         "else:\n"
         "    sys.monitoring = saved\n"
         "codes = [compile('pass', 'f%d' % i, 'exec') for i in range(100)]\n"
         "outer = compile('pass', 'outer', 'exec')\n");
    KvObject *p = KvDict_GetItemString(globals, "p");
    KvObject *codes = KvDict_GetItemString(globals, "codes");
    ASSERT_TRUE(p && codes);
    int failures = 0, recordedDespiteFailure = 0;
    KvObject *outer = KvDict_GetItemString(globals, "outer");
    for (int n = 1; n < 100; ++n) {
        KvObject *code = KvList_GetItem(codes, n);
        // Each call has an open caller, so that its caller record is made too.
        kv::Ref open{KvObject_CallMethod(p, "_kvstart_callback", "Oi", outer, 0)};
        ASSERT_TRUE(open) << pendingMessage();
        bool fired, called;
        {
            FailNthAllocation fail(n, {KvMemDomain_Mem});
            kv::Ref start{KvObject_CallMethod(p, "_kvstart_callback", "Oi", code, 0)};
            kv::Ref stop{KvObject_CallMethod(p, "_kvreturn_callback", "OiO", code, 0, Kv_None)};
            fired = fail.fired();
            called = start && stop;
        }
        kv::Ref close{KvObject_CallMethod(p, "_kvreturn_callback", "OiO", outer, 0, Kv_None)};
        ASSERT_TRUE(close) << pendingMessage();
        if (!called) {  // the call machinery itself ran out, not the profiler
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << pendingMessage();
            KvErr_Clear();
            continue;
        }
        if (!fired) break;
        kv::Ref stats{KvObject_CallMethod(p, "getstats", nullptr)};
        if (stats) continue;  // the failure hit something outside the profiler's records
        EXPECT_EQ(pendingMessage(), "MemoryError: memory was exhausted while profiling") << n;
        ++failures;
        stats.reset(KvObject_CallMethod(p, "getstats", nullptr));
        ASSERT_TRUE(stats) << pendingMessage();
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(stats.get()); ++i)
            if (KvStructSequence_GetItem(KvList_GET_ITEM(stats.get(), i), 0) == code) ++recordedDespiteFailure;
    }
    // The function's record, the open-call record and the caller record each failed once;
    // at least the last leaves the call itself recorded.
    EXPECT_EQ(failures, 3);
    EXPECT_GE(recordedDespiteFailure, 1);
    kv::Ref stats{KvObject_CallMethod(p, "getstats", nullptr)};
    ASSERT_TRUE(stats) << pendingMessage();
}

}  // namespace
