// tests/capi/legacy_tracing_test.cpp: native trace and profile functions: the event codes
// they receive, the profiler and tracer tools they switch on and off, and the failures the
// public installers report as unraisable.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "kvtrace.h"
#include "internal/monitoring_engine.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

// One event as record() received it. The name is copied out as text, so an entry holds no
// reference to a frame or function that may be gone by the time a test compares it.
struct Seen {
    int what;
    std::string name;  // the frame's function, or the called built-in for C events
};

// Shared by the callback and the tests: record() appends, SetUp() clears. It is a global because
// the tests install record() with a null argument object, so the callback has no other place to
// put its results.
std::vector<Seen> seen;

// Returns "?" and clears the error when the attribute is missing, so that a lookup made inside a
// trace callback leaves no exception pending in the code being traced. The new reference from the
// lookup is released here.
std::string nameOf(KvObject *o, const char *attr) {
    KvObject *v = KvObject_GetAttrString(o, attr);
    if (v == nullptr) {
        KvErr_Clear();
        return "?";
    }
    std::string s = KvUnicode_Check(v) ? KvUnicode_AsUTF8(v) : kvtest::repr(v);
    Kv_DECREF(v);
    return s;
}

// Built-in events carry the callable in value, the others are named through the frame's code
// object. The range test relies on the C event codes lying next to each other, from KvTrace_C_CALL
// to KvTrace_C_RETURN.
int record(KvObject *, KvObject *frame, int what, KvObject *value) {
    if (what >= KvTrace_C_CALL && what <= KvTrace_C_RETURN) {
        seen.push_back({what, nameOf(value, "__name__")});
    } else {
        KvObject *code = KvObject_GetAttrString(frame, "f_code");
        seen.push_back({what, code ? nameOf(code, "co_name") : "?"});
        Kv_XDECREF(code);
    }
    return 0;
}

// Gate for refusingHook(). The hook stays installed once added, so this flag confines the refusal
// to the two installer calls that are meant to fail.
bool refuseSetTrace = false;

// Vetoes just "sys.settrace", and does so with an exception set and -1 returned; other events pass
// with 0.
int refusingHook(const char *event, KvObject *, void *) {
    if (refuseSetTrace && std::strcmp(event, "sys.settrace") == 0) {
        KvErr_SetString(KvExc_PermissionError, "no tracing here");
        return -1;
    }
    return 0;
}

class LegacyTracing : public ::testing::Test {
public:
    void SetUp() override {
        // The code runs in __main__, so inner(), outer() and the sys import stay available to the
        // later KvRun_SimpleString calls of the test body.
        ASSERT_EQ(KvRun_SimpleString("import sys\n"
                                     "def inner():\n"
                                     "    return len([])\n"
                                     "def outer():\n"
                                     "    return inner()\n"),
                  0);
        seen.clear();
    }
};

TEST_F(LegacyTracing, ProfileFunctionSeesCallsOfKavrelAndBuiltIns) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvEval_SetProfile(record, nullptr);
    EXPECT_EQ(interp->profiling_threads, 1);
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringProfilerTool), 0x601Fu);
    ASSERT_EQ(KvRun_SimpleString("outer()\n"), 0);
    KvEval_SetProfile(nullptr, nullptr);
    EXPECT_EQ(interp->profiling_threads, 0);
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringProfilerTool), 0u);
    // The module code run by KvRun_SimpleString reports its own start and return (what the
    // runner does before it is its own affair).
    std::vector<std::pair<int, std::string>> got, want = {
        {KvTrace_CALL, "<module>"},    {KvTrace_CALL, "outer"},      {KvTrace_CALL, "inner"},
        {KvTrace_C_CALL, "len"},       {KvTrace_C_RETURN, "len"},    {KvTrace_RETURN, "inner"},
        {KvTrace_RETURN, "outer"},     {KvTrace_RETURN, "<module>"},
    };
    bool started = false;
    for (const Seen &s : seen) {
        started = started || s.name == "<module>";
        if (started) got.emplace_back(s.what, s.name);
    }
    EXPECT_EQ(got, want);
    // Removed: nothing more arrives.
    seen.clear();
    ASSERT_EQ(KvRun_SimpleString("outer()\n"), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(LegacyTracing, TraceFunctionSeesLinesAndItsHandlersAreLegacyHandlers) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvEval_SetTrace(record, nullptr);
    EXPECT_EQ(interp->tracing_threads, 1);
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringTracerTool), 0x6CAFu);
    // The table is indexed first by tool and then by event; the entry is a borrowed pointer and is
    // not released.
    KvObject *handler = interp->monitoring_callables[kKvMonitoringTracerTool][KV_MONITORING_EVENT_KV_START];
    ASSERT_NE(handler, nullptr);
    EXPECT_STREQ(KV_TYPE(handler)->tp_name, "sys.legacy_event_handler");
    ASSERT_EQ(KvRun_SimpleString("inner()\n"), 0);
    KvEval_SetTrace(nullptr, nullptr);
    EXPECT_EQ(interp->tracing_threads, 0);
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringTracerTool), 0u);
    std::vector<int> whats;
    // The surrounding module code is traced too, so the events are filtered by name. The body of
    // inner() is one line, which gives one LINE between CALL and RETURN.
    for (const Seen &s : seen)
        if (s.name == "inner") whats.push_back(s.what);
    EXPECT_EQ(whats, (std::vector<int>{KvTrace_CALL, KvTrace_LINE, KvTrace_RETURN}));
}

TEST_F(LegacyTracing, AllThreadsInstallersCountEveryThreadOnce) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvEval_SetProfileAllThreads(record, nullptr);
    KvEval_SetProfileAllThreads(record, nullptr);  // replacing keeps the count
    int64_t threads = 0;
    // Counts the thread states instead of assuming one, since the installer covers the whole list.
    for (KvThreadState *t = interp->threads_head; t != nullptr; t = t->next) ++threads;
    EXPECT_EQ(interp->profiling_threads, threads);
    // Removes the function from the calling thread alone: with one thread in the list the count
    // goes from 1 to 0. The all-threads removal below must then not count this thread down a
    // second time.
    KvEval_SetProfile(nullptr, nullptr);
    EXPECT_EQ(interp->profiling_threads, threads - 1);
    KvEval_SetProfileAllThreads(nullptr, nullptr);
    EXPECT_EQ(interp->profiling_threads, 0);
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringProfilerTool), 0u);
}

TEST_F(LegacyTracing, RefusedInstallationIsReportedAsUnraisable) {
    // Static, so that running the test again in the same process does not add a second hook.
    static bool hookAdded = false;
    if (!hookAdded) {
        ASSERT_EQ(KvSys_AddAuditHook(refusingHook, nullptr), 0);
        hookAdded = true;
    }
    // Keeps the exception's type and not the exception itself, so the list holds no traceback or
    // frames alive.
    ASSERT_EQ(KvRun_SimpleString("reports = []\n"
                                 "sys.unraisablehook = lambda u: reports.append((u.err_msg, type(u.exc_value)))\n"),
              0);
    refuseSetTrace = true;
    KvEval_SetTrace(record, nullptr);
    KvEval_SetTraceAllThreads(record, nullptr);
    refuseSetTrace = false;
    // The installers return nothing, so a refusal must reach the hook as a report and leave
    // neither a pending exception nor a half-installed function behind.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_EQ(_KvThreadState_GET()->c_tracefunc, nullptr);
    KvObject *main = KvImport_AddModule("__main__");
    KvObject *reports = KvObject_GetAttrString(main, "reports");
    EXPECT_EQ(kvtest::repr(reports),
              "[('Exception ignored in KvEval_SetTrace', <class 'PermissionError'>), "
              "('Exception ignored in KvEval_SetTraceAllThreads', <class 'PermissionError'>)]");
    Kv_XDECREF(reports);
    // The hook belongs to the interpreter the tests share, so the default one is put back.
    ASSERT_EQ(KvRun_SimpleString("sys.unraisablehook = sys.__unraisablehook__\n"), 0);
}

}  // namespace

namespace {

TEST_F(LegacyTracing, ThreadEndingWithATraceFunctionNoLongerCounts) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The second acquire() waits until body() has installed both functions. The lock is released
    // while the thread is still running, so the loop then waits for _thread._count() to reach
    // zero; without it the counters could be read before the thread state is gone.
    ASSERT_EQ(KvRun_SimpleString("import _thread, time\n"
                                 "finished = _thread.allocate_lock()\n"
                                 "finished.acquire()\n"
                                 "def body():\n"
                                 "    sys.settrace(lambda *a: None)\n"
                                 "    sys.setprofile(lambda *a: None)\n"
                                 "    finished.release()\n"
                                 "_thread.start_new_thread(body, ())\n"
                                 "finished.acquire()\n"
                                 "while _thread._count():\n"
                                 "    time.sleep(0.001)\n"),
              0);
    EXPECT_EQ(interp->tracing_threads, 0);
    EXPECT_EQ(interp->profiling_threads, 0);
    // The last one to trace or profile took the tools' events with it.
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringTracerTool), 0u);
    EXPECT_EQ(_KvMonitoring_GetGlobalEvents(kKvMonitoringProfilerTool), 0u);
}

}  // namespace
