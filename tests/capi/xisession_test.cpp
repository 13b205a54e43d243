// tests/capi/xisession_test.cpp: sessions in another interpreter: entering without a
// switch, values that cannot be bound, errors left in the target, preserved values that
// come back pickled or not at all, and snapshots of exceptions.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/crossinterp.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// Looks in whichever interpreter is current at the call, so the same helper reaches the caller's
// __main__ before a switching _KvXI_Enter and the target's after it. Null when there is no
// __main__.
KvObject *mainDict() {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvObject *mod = KvDict_GetItemString(interp->modules, "__main__");
    return mod ? KvModule_GetDict(mod) : nullptr;
}

/// Evaluates an expression in the current interpreter's __main__ (new reference or null).
KvObject *value(const char *expr) { return KvRun_String(expr, Kv_eval_input, mainDict(), mainDict()); }

// Runs statements for their effect. Success gives ""; a failure gives "Type: message" and leaves
// no exception pending, because pendingMessage takes it.
std::string run(const char *source) {
    KvObject *r = KvRun_String(source, Kv_file_input, mainDict(), mainDict());
    if (!r) return pendingMessage();
    Kv_DECREF(r);
    return "";
}

/// A sub-interpreter from the isolated configuration, the caller's thread state current.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        caller = KvThreadState_Get();
        sub = _KvXI_NewInterpreter(nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(sub, nullptr) << pendingMessage();
        ASSERT_EQ(KvThreadState_Get(), caller);
        ASSERT_EQ(_KvInterpreterState_GetWhence(sub), 4);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when sub is still null.
        if (sub) _KvXI_EndInterpreter(sub, nullptr, nullptr);
        // The next test's SetUp reads the current thread state, so the caller's must be back by
        // now.
        EXPECT_EQ(KvThreadState_GetUnchecked(), caller);
    }
    KvThreadState *caller = nullptr;
    KvInterpreterState *sub = nullptr;
    // One session and one result serve several rounds within a test; a filled result is cleared
    // before the next _KvXI_Enter.
    KvXISession session{};
    KvXISessionResult result{};
};

TEST_F(Session, EnteringTheCurrentInterpreterDoesNotSwitch) {
    // An interpreter already running its main program is busy.
    bool wasRunning = _KvInterpreterState_IsRunningMain(caller->interp);
    // Mark the interpreter as running only if it isn't already; the flag lets the end of the test
    // put back the state it found.
    if (!wasRunning) {
        ASSERT_EQ(_KvInterpreterState_SetRunningMain(caller->interp), 0);
    }
    ASSERT_EQ(_KvXI_Enter(&session, caller->interp, nullptr, &result), -1);
    EXPECT_EQ(pendingMessage(), "concurrent.interpreters.InterpreterError: interpreter already running");
    // Without this the second _KvXI_Enter would be refused like the first. The refused one opened
    // no session, so it needs no _KvXI_Exit.
    _KvInterpreterState_SetNotRunningMain(caller->interp);
    ASSERT_EQ(_KvXI_Enter(&session, caller->interp, nullptr, &result), 0) << pendingMessage();
    EXPECT_EQ(session.switched, 0);
    EXPECT_EQ(session.init_tstate, caller);
    KvObject *list = value("[1, 2]");
    ASSERT_EQ(_KvXI_Preserve(&session, "kept", list, nullptr), 0);
    ASSERT_EQ(_KvXI_Exit(&session, nullptr, &result), 0) << pendingMessage();
    EXPECT_EQ(KvThreadState_Get(), caller);
    KvObject *kept = _KvXI_GetPreserved(&result, "kept");
    EXPECT_EQ(kept, list);   // not switched: the very object comes back
    Kv_XDECREF(kept);
    // The test's own reference is held until after the comparison, so the address can't have been
    // reused by another object.
    Kv_DECREF(list);
    _KvXI_ClearResult(&result);
    if (wasRunning) {
        ASSERT_EQ(_KvInterpreterState_SetRunningMain(caller->interp), 0);
    }
}

TEST_F(Session, ValuesThatCannotBeBoundFailInTheCaller) {
    // The key is the integer 1, not a string. This fails with a different code from a value that
    // can't be shared, as below.
    KvObject *badKey = value("{1: 2}");
    EXPECT_EQ(_KvXI_Enter(&session, sub, badKey, &result), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: bad argument type for built-in operation");
    EXPECT_EQ(result.errcode, kKvXIApplyNsFailure);
    EXPECT_EQ(KvThreadState_Get(), caller);
    Kv_DECREF(badKey);

    // 'ok' could be shared by itself; the list under 'bad' makes the whole call fail.
    KvObject *unshareable = value("{'ok': 1, 'bad': [1]}");
    EXPECT_EQ(_KvXI_Enter(&session, sub, unshareable, &result), -1);
    EXPECT_EQ(pendingMessage(), "NotShareableError: [1] does not support cross-interpreter data");
    EXPECT_EQ(result.errcode, kKvXINotShareable);
    Kv_DECREF(unshareable);
    // Nothing was bound over there.
    ASSERT_EQ(_KvXI_Enter(&session, sub, nullptr, &result), 0);
    KvObject *okInSub = value("'ok' in globals()");
    EXPECT_EQ(kvtest::repr(okInSub), "False");
    // The object was made in the target, so it is released before _KvXI_Exit switches back.
    Kv_XDECREF(okInSub);
    ASSERT_EQ(_KvXI_Exit(&session, nullptr, &result), 0);
}

TEST_F(Session, ErrorsLeftInTheTargetComeBackAsSnapshotsOrErrors) {
    ASSERT_EQ(_KvXI_Enter(&session, sub, nullptr, &result), 0);
    EXPECT_EQ(session.switched, 1);
    EXPECT_EQ(KvThreadState_Get(), session.init_tstate);
    EXPECT_EQ(run("raise ValueError('x')\n"), "ValueError: x");   // takes it; raise again
    // run() has already consumed its exception, so a new one is left pending for _KvXI_Exit to
    // find.
    KvErr_SetString(KvExc_ValueError, "x");
    KvXIFailure failure{kKvXIUncaughtException, nullptr, 0};
    EXPECT_EQ(_KvXI_Exit(&session, &failure, &result), -1);
    // For an uncaught exception the caller gets -1 and a snapshot in result.excinfo, with nothing
    // raised.
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(KvThreadState_Get(), caller);
    EXPECT_EQ(result.errcode, kKvXIUncaughtException);
    ASSERT_NE(result.excinfo, nullptr);
    KvObject *formatted = KvObject_GetAttrString(result.excinfo, "formatted");
    EXPECT_EQ(kvtest::repr(formatted), "'ValueError: x'");
    Kv_XDECREF(formatted);
    _KvXI_ClearResult(&result);

    // A MemoryError left over there is not success.
    ASSERT_EQ(_KvXI_Enter(&session, sub, nullptr, &result), 0);
    // No KvXIFailure is passed this time: _KvXI_Exit works out the code from the pending error,
    // and here the caller does get an exception.
    KvErr_NoMemory();
    EXPECT_EQ(_KvXI_Exit(&session, nullptr, &result), -1);
    EXPECT_EQ(result.errcode, kKvXINoMemory);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError));
    KvErr_Clear();
    _KvXI_ClearResult(&result);

    // A failure code with a snapshot: the snapshot becomes the context.
    ASSERT_EQ(_KvXI_Enter(&session, sub, nullptr, &result), 0);
    KvErr_SetString(KvExc_KeyError, "k");
    // The KeyError becomes a snapshot, while the code and text given here decide what the caller
    // sees raised: InterpreterError('custom').
    KvXIFailure other{kKvXIOtherError, "custom", 0};
    EXPECT_EQ(_KvXI_Exit(&session, &other, &result), -1);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(kvtest::repr(exc), "InterpreterError('custom')");
    KvObject *context = KvException_GetContext(exc);
    ASSERT_NE(context, nullptr);
    // The context is itself an InterpreterError standing for the snapshot, not the KeyError raised
    // in the target.
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(context)), KvExc_InterpreterError);
    Kv_DECREF(context);
    Kv_DECREF(exc);
    _KvXI_ClearResult(&result);
}

TEST_F(Session, PreservedValuesArePickledAcross) {
    ASSERT_EQ(_KvXI_Enter(&session, sub, nullptr, &result), 0);
    KvObject *list = value("[1, 'two', (3.0,)]");
    ASSERT_NE(list, nullptr) << pendingMessage();
    ASSERT_EQ(_KvXI_Preserve(&session, "kept", list, nullptr), 0);
    // Dropped while the target is still current; the preserved value must survive without this
    // reference.
    Kv_DECREF(list);
    ASSERT_EQ(_KvXI_Exit(&session, nullptr, &result), 0) << pendingMessage();
    KvObject *kept = _KvXI_GetPreserved(&result, "kept");
    // Compared by repr, not by address: after a switch the caller receives an equal copy.
    EXPECT_EQ(kvtest::repr(kept), "[1, 'two', (3.0,)]");
    Kv_XDECREF(kept);
    _KvXI_ClearResult(&result);

    // What cannot be pickled cannot be kept.
    ASSERT_EQ(_KvXI_Enter(&session, sub, nullptr, &result), 0);
    KvObject *fn = value("(x for x in ())");
    // Preserving a generator succeeds here; the failure only shows at _KvXI_Exit.
    ASSERT_EQ(_KvXI_Preserve(&session, "fn", fn, nullptr), 0);
    Kv_DECREF(fn);
    EXPECT_EQ(_KvXI_Exit(&session, nullptr, &result), -1);
    EXPECT_EQ(result.errcode, kKvXINotShareable);
    EXPECT_TRUE(KvErr_ExceptionMatches(_KvXIData_GetNotShareableErrorType(caller)));
    KvErr_Clear();
    _KvXI_ClearResult(&result);
}

TEST(Snapshot, FormattedForms) {
    ASSERT_EQ(run("class Err(Exception): pass\nErr.__module__ = 'mod'\n"), "");
    // The expected text is the repr of the formatted string, hence the inner quotes. KeyError()
    // has an empty message but keeps the separator, giving 'KeyError: '.
    struct Case {
        const char *expr;
        const char *formatted;
    } cases[] = {
        {"Err('x')", "'mod.Err: x'"},
        {"KeyError()", "'KeyError: '"},
        {"ValueError('v')", "'ValueError: v'"},
        {"MemoryError()", "None"},   // out of memory: nothing is recorded
    };
    for (const Case &c : cases) {
        KvObject *exc = value(c.expr);
        ASSERT_NE(exc, nullptr) << pendingMessage();
        KvXIExcInfo *info = _KvXI_NewExcInfo(exc);
        ASSERT_NE(info, nullptr) << pendingMessage();
        KvObject *formatted = _KvXI_FormatExcInfo(info);
        EXPECT_EQ(kvtest::repr(formatted), c.formatted) << c.expr;
        Kv_XDECREF(formatted);
        // The snapshot is freed separately from the exception it was made from, which still has
        // its own reference to drop.
        _KvXI_FreeExcInfo(info);
        Kv_DECREF(exc);
    }
    EXPECT_EQ(_KvXI_NewExcInfo(Kv_None), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: missing exc");
    // A snapshot object makes a snapshot too; a missing attribute is named.
    KvObject *bad = value("type('S', (), {'type': None})()");
    // The object has 'type' but no 'msg', so the error names 'msg'.
    EXPECT_EQ(_KvXI_NewExcInfo(bad), nullptr);
    EXPECT_EQ(pendingMessage(), "Exception: exception snapshot missing 'msg' attribute");
    Kv_DECREF(bad);
}

}  // namespace
