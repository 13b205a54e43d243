// tests/capi/monitoring_test.cpp: the native tools' side of execution monitoring: scopes
// that cache the listening tools, the firing functions with their checks, and what they
// leave pending.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "monitoring.h"
#include "test_support.h"

namespace {

// Fires monitoring events through the native entry points and checks what callbacks written in
// Kavrel code received. SetUp claims tool 0 and defines two callbacks that append their arguments
// to a shared list, listen binds one of them to a single event, and each test then compares the
// list's repr with the calls it expects. Most tests skip the scope functions and hand the firing
// functions a state of {1, 0}, in which the 1 marks tool 0 as listening.
class NativeTool : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(KvRun_SimpleString("import sys\n"
                                     "mon = sys.monitoring\n"
                                     "seen = []\n"
                                     "mon.use_tool_id(0, 'native')\n"
                                     "def keep(*args):\n"
                                     "    seen.append(args)\n"
                                     "def refuse(*args):\n"
                                     "    seen.append(args)\n"
                                     "    return mon.DISABLE\n"),
                  0);
        main_ = KvImport_AddModule("__main__");
        ASSERT_NE(main_, nullptr);
        // A plain string stands where a code object would go; the callbacks get it back as their
        // first argument, which is why the expected tuples start with 'my code'.
        code_ = KvUnicode_FromString("my code");
    }
    void TearDown() override {
        Kv_XDECREF(code_);
        // Events go off before the id is given up, so the next SetUp can claim tool 0 again.
        EXPECT_EQ(KvRun_SimpleString("mon.set_events(0, 0)\nmon.free_tool_id(0)\nseen.clear()\n"), 0);
    }
    /// Registers keep (or refuse) for one event and switches it on for tool 0.
    void listen(const char *event, const char *callback = "keep") {
        // For "RAISE" this registers keep under mon.events.RAISE and then passes that one event as
        // tool 0's whole event set.
        std::string src = std::string("mon.register_callback(0, mon.events.") + event + ", " + callback + ")\n" +
                          "mon.set_events(0, mon.events." + event + ")\n";
        ASSERT_EQ(KvRun_SimpleString(src.c_str()), 0);
    }
    std::string seen() {
        KvObject *list = KvObject_GetAttrString(main_, "seen");
        std::string text = kvtest::repr(list);
        Kv_XDECREF(list);
        return text;
    }

    KvObject *main_ = nullptr;  // borrowed
    KvObject *code_ = nullptr;
};

TEST_F(NativeTool, ScopeCachesTheToolsOfEachEvent) {
    listen("RAISE");
    KvNativeToolState states[2] = {};
    const uint8_t events[2] = {KV_MONITORING_EVENT_RAISE, KV_MONITORING_EVENT_LINE};
    // Zero makes the first EnterScope fill the states; it also stores a non-zero version for the
    // next call to compare.
    uint64_t version = 0;
    ASSERT_EQ(KvMonitoring_EnterScope(states, &version, events, 2), 0);
    EXPECT_EQ(states[0].active, 1);
    EXPECT_EQ(states[1].active, 0);
    EXPECT_NE(version, 0u);
    // An unchanged version leaves the states alone.
    states[0].active = 0;
    // The state was zeroed by hand, so a refresh would bring back 1 for RAISE; a 0 afterwards
    // shows that the refresh was skipped.
    ASSERT_EQ(KvMonitoring_EnterScope(states, &version, events, 2), 0);
    EXPECT_EQ(states[0].active, 0);
    EXPECT_EQ(KvMonitoring_ExitScope(), 0);
}

TEST_F(NativeTool, FiringChecksItsArguments) {
    listen("KV_START");
    KvNativeToolState state = {1, 0};
    EXPECT_EQ(_KvMonitoring_FireKvStartEvent(&state, code_, -1), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: offset must be non-negative");
    EXPECT_EQ(_KvMonitoring_FireRaiseEvent(&state, code_, 4), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: Firing event 11 with no exception set");
    // Both refused calls failed before reaching the callback, so nothing was recorded.
    EXPECT_EQ(seen(), "[]");
    ASSERT_EQ(_KvMonitoring_FireKvStartEvent(&state, code_, 6), 0);
    ASSERT_EQ(_KvMonitoring_FireLineEvent(&state, code_, 6, 42), 0);  // no LINE callback: nothing
    EXPECT_EQ(seen(), "[('my code', 6)]");
}

TEST_F(NativeTool, ExceptionEventsKeepThePendingException) {
    listen("RAISE");
    KvNativeToolState state = {1, 0};
    KvErr_SetString(KvExc_KeyError, "k");
    KvObject *before = KvErr_GetRaisedException();
    // Getting the exception took it out of the pending slot, and setting it hands over a
    // reference; the extra one keeps `before` alive for the pointer comparison below.
    KvErr_SetRaisedException(Kv_NewRef(before));
    ASSERT_EQ(_KvMonitoring_FireRaiseEvent(&state, code_, 8), 0);
    KvObject *after = KvErr_GetRaisedException();
    EXPECT_EQ(after, before);
    Kv_XDECREF(after);
    Kv_DECREF(before);
    EXPECT_EQ(seen(), "[('my code', 8, KeyError('k'))]");
}

TEST_F(NativeTool, StopIterationLeavesNothingPending) {
    listen("STOP_ITERATION");
    KvNativeToolState state = {1, 0};
    KvObject *value = KvLong_FromLong(7);
    // The callback is given an exception wrapped around the value, so 7 arrives as
    // StopIteration(7), and that exception must not stay pending afterwards.
    ASSERT_EQ(_KvMonitoring_FireStopIterationEvent(&state, code_, 2, value), 0);
    Kv_DECREF(value);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(seen(), "[('my code', 2, StopIteration(7))]");
}

TEST_F(NativeTool, DisableSwitchesOffOnlyInstructionEvents) {
    listen("JUMP", "refuse");
    KvNativeToolState state = {1, 0};
    KvObject *target = KvLong_FromLong(10);
    // refuse returns DISABLE, which clears tool 0 from the state: active goes from 1 to 0, and the
    // second firing succeeds without a call.
    ASSERT_EQ(_KvMonitoring_FireJumpEvent(&state, code_, 2, target), 0);
    EXPECT_EQ(state.active, 0);
    ASSERT_EQ(_KvMonitoring_FireJumpEvent(&state, code_, 2, target), 0);  // no tool left
    Kv_DECREF(target);
    EXPECT_EQ(seen(), "[('my code', 2, 10)]");

    listen("RAISE", "refuse");
    // The JUMP part left active at 0, and with no tool marked the RAISE callback would not run at
    // all.
    state.active = 1;
    KvErr_SetString(KvExc_KeyError, "k");
    EXPECT_EQ(_KvMonitoring_FireRaiseEvent(&state, code_, 0), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: Cannot disable RAISE events. Callback removed.");
    // register_callback returns the callback it replaces, so None here proves that the failed
    // DISABLE really removed refuse.
    ASSERT_EQ(KvRun_SimpleString("assert mon.register_callback(0, mon.events.RAISE, None) is None\n"), 0);
}

}  // namespace
