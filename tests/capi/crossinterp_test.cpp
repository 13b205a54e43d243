// tests/capi/crossinterp_test.cpp: cross-interpreter data records: round trips of the
// shareable built-in values, refusals and their error chains, the handler registry (counts
// and classes that die), the marshal/code/function/script/pickle forms, releasing records,
// and the exception classes start-up makes.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "internal/crossinterp.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/gil.h"
#include "internal/lifecycle.h"
#include "internal/state.h"
#include "internal/thread.h"
#include "fail_alloc.h"
#include "kavrel_fixture.h"
#include "test_support.h"

namespace {

KvThreadState *tstate() { return _KvThreadState_GET(); }

/// "Type: message", followed by " <- Type: message" for each __cause__ in turn. Takes the
/// pending exception.
std::string errorChain() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    std::string s;
    for (KvObject *e = exc; e;) {
        if (!s.empty()) s += " <- ";
        s += std::string(KV_TYPE(e)->tp_name) + ": ";
        KvObject *str = KvObject_Str(e);
        s += str ? KvUnicode_AsUTF8(str) : "?";
        Kv_XDECREF(str);
        KvObject *cause = KvException_GetCause(e);
        if (e != exc) Kv_DECREF(e);
        e = cause;
    }
    Kv_DECREF(exc);
    return s;
}

bool cleared(const KvXIData &x) { return x.data == nullptr && x.obj == nullptr; }

/// Makes a record of obj in the given mode, rebuilds it (checking that it equals obj and
/// has its type, when `equal`) and releases it. The rebuilt object's repr, or the error chain.
std::string roundTrip(KvObject *obj, int fallback = kKvXIDataOnly, bool equal = true) {
    KvXIData x{};
    if (_KvObject_GetXIData(tstate(), obj, fallback, &x) < 0) {
        EXPECT_TRUE(cleared(x));
        return errorChain();
    }
    EXPECT_EQ(x.interpid, tstate()->interp->id);
    KvObject *back = _KvXIData_NewObject(&x);
    std::string s = back ? kvtest::repr(back) : errorChain();
    if (back && equal) {
        EXPECT_EQ(KV_TYPE(back), KV_TYPE(obj)) << s;
        EXPECT_EQ(KvObject_RichCompareBool(back, obj, KvCmp_EQUAL), 1) << s;
    }
    Kv_XDECREF(back);
    EXPECT_EQ(_KvXIData_Release(&x), 0);
    EXPECT_TRUE(cleared(x));
    return s;
}

class CrossInterp : public kvtest::KavrelCode {
protected:
    /// Evaluates an expression (new reference; fails the test on error).
    KvObject *value(const char *expr) {
        KvObject *r = KvRun_String(expr, Kv_eval_input, globals, globals);
        EXPECT_NE(r, nullptr) << expr << ": " << kvtest::pendingMessage();
        return r;
    }
    std::string shareAs(const char *expr, int fallback) {
        KvObject *obj = value(expr);
        if (!obj) return "<no value>";
        std::string s = roundTrip(obj, fallback);
        Kv_DECREF(obj);
        return s;
    }
};

// ---- the exception classes ------------------------------------------------------------------

TEST_F(CrossInterp, ExceptionClassesExistAfterStartUp) {
    KvObject *notShareable = _KvXIData_GetNotShareableErrorType(tstate());
    ASSERT_NE(notShareable, nullptr);
    struct Case {
        KvObject *cls;
        const char *qualified;
        KvObject *base;
    } cases[] = {
        {KvExc_InterpreterError, "concurrent.interpreters.InterpreterError", KvExc_Exception},
        {KvExc_InterpreterNotFoundError, "concurrent.interpreters.InterpreterNotFoundError", KvExc_InterpreterError},
        {notShareable, "concurrent.interpreters.NotShareableError", KvExc_TypeError},
    };
    for (const Case &c : cases) {
        KvObject *name = KvType_GetFullyQualifiedName(reinterpret_cast<KvTypeObject *>(c.cls));
        ASSERT_NE(name, nullptr) << kvtest::pendingMessage();
        EXPECT_STREQ(KvUnicode_AsUTF8(name), c.qualified);
        Kv_DECREF(name);
        auto *type = reinterpret_cast<KvTypeObject *>(c.cls);
        EXPECT_EQ(reinterpret_cast<KvObject *>(type->tp_base), c.base) << c.qualified;
        EXPECT_TRUE(KvExceptionClass_Check(c.cls)) << c.qualified;
        // Instances work like any exception: raised, caught by a base, shown with their text.
        KvErr_SetString(c.cls, "boom");
        EXPECT_TRUE(KvErr_ExceptionMatches(c.base));
        KvObject *exc = KvErr_GetRaisedException();
        EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), c.cls);
        EXPECT_EQ(kvtest::repr(exc), std::string(strrchr(c.qualified, '.') + 1) + "('boom')");
        Kv_DECREF(exc);
    }
    EXPECT_TRUE(reinterpret_cast<KvTypeObject *>(KvExc_InterpreterError)->tp_flags & Kv_TPFLAGS_HAVE_GC);
    EXPECT_STREQ(reinterpret_cast<KvTypeObject *>(KvExc_InterpreterNotFoundError)->tp_doc,
                 "An interpreter was not found");
}

// ---- round trips of the built-in shareable values -----------------------------------------

TEST_F(CrossInterp, BuiltinValuesRebuildEqual) {
    struct Case {
        const char *expr;
        const char *want;
    } cases[] = {
        {"None", "None"},
        {"True", "True"},
        {"False", "False"},
        {"0", "0"},
        {"-7", "-7"},
        {"2**63 - 1", "9223372036854775807"},
        {"-2**63", "-9223372036854775808"},
        {"1.5", "1.5"},
        {"-0.0", "-0.0"},
        {"float('inf')", "inf"},
        {"''", "''"},
        {"'abc'", "'abc'"},
        {"'h\\xe9llo'", "'h\xc3\xa9llo'"},
        {"'\\u20ac\\U0001F600'", "'\xe2\x82\xac\xf0\x9f\x98\x80'"},
        {"b''", "b''"},
        {"b'a\\x00b'", "b'a\\x00b'"},
        {"()", "()"},
        {"(1, 'a', (None, 2.5, (b'x',)))", "(1, 'a', (None, 2.5, (b'x',)))"},
    };
    for (const Case &c : cases) EXPECT_EQ(shareAs(c.expr, kKvXIDataOnly), c.want) << c.expr;
}

TEST_F(CrossInterp, EveryAllocationFailureIsAMemoryError) {
    KvObject *t = value("(1, 'a\\u20ac', 2.5, (b'x', None, True))");
    ASSERT_NE(t, nullptr);
    for (int n = 1;; n++) {
        KvXIData x{};
        KvObject *back = nullptr;
        bool fired;
        {
            kvtest::FailNthAllocation fail(n, {KvMemDomain_Raw, KvMemDomain_Mem, KvMemDomain_Object});
            if (_KvObject_GetXIData(tstate(), t, kKvXIDataOnly, &x) == 0) back = _KvXIData_NewObject(&x);
            fired = fail.fired();
        }
        if (!fired) {
            EXPECT_GT(n, 10);   // the walk went through the record's own allocations
            EXPECT_EQ(kvtest::repr(back), "(1, 'a\xe2\x82\xac', 2.5, (b'x', None, True))");
            Kv_XDECREF(back);
            EXPECT_EQ(_KvXIData_Release(&x), 0);
            break;
        }
        if (back) {
            Kv_DECREF(back);
        } else {
            // Either plain, or as the cause somewhere below the not-shareable errors.
            EXPECT_NE(errorChain().find("MemoryError"), std::string::npos) << n;
        }
        EXPECT_EQ(_KvXIData_Release(&x), 0) << n;
        EXPECT_TRUE(cleared(x)) << n;
    }
    Kv_DECREF(t);
}

TEST_F(CrossInterp, StrAndBytesPointIntoTheSourceUntilReleased) {
    KvObject *s = value("'x' * 100");
    ASSERT_NE(s, nullptr);
    KvXIData x{};
    ASSERT_EQ(_KvObject_GetXIData(tstate(), s, kKvXIDataOnly, &x), 0) << kvtest::pendingMessage();
    EXPECT_EQ(x.obj, s);   // the record keeps the source alive
    Kv_ssize_t before = Kv_REFCNT(s);
    ASSERT_EQ(_KvXIData_Release(&x), 0);
    EXPECT_EQ(Kv_REFCNT(s), before - 1);
    Kv_DECREF(s);
}

// ---- refusals ----------------------------------------------------------------------------------

TEST_F(CrossInterp, UnshareableValuesRaiseNotShareableError) {
    exec("class I(int): pass\n");
    struct Case {
        const char *expr;
        const char *want;
        const char *pickled;   // under full fallback
    } cases[] = {
        {"[1]", "NotShareableError: [1] does not support cross-interpreter data", "[1]"},
        {"2**63",
         "NotShareableError: 9223372036854775808 does not support cross-interpreter data"
         " <- OverflowError: try sending as bytes",
         "9223372036854775808"},
        {"(1, [2])",
         "NotShareableError: (1, [2]) does not support cross-interpreter data"
         " <- NotShareableError: [2] does not support cross-interpreter data",
         "(1, [2])"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(shareAs(c.expr, kKvXIDataOnly), c.want) << c.expr;
        EXPECT_EQ(shareAs(c.expr, kKvXIDataFullFallback), c.pickled) << c.expr;
    }
    // A subclass of a shareable type is refused by the handlers, whose error stands when
    // pickling cannot find the class either.
    EXPECT_EQ(shareAs("I(3)", kKvXIDataOnly), "NotShareableError: 3 does not support cross-interpreter data");
    std::string pickled = shareAs("I(3)", kKvXIDataFullFallback);
    EXPECT_TRUE(pickled == "3" || pickled == "NotShareableError: 3 does not support cross-interpreter data") << pickled;
}

TEST_F(CrossInterp, MisuseOfTheRecordAndModes) {
    KvObject *one = value("1");
    KvXIData x{};
    EXPECT_EQ(_KvObject_GetXIData(tstate(), one, 2, &x), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: unsupported xidata fallback option");
    x.obj = one;
    EXPECT_EQ(_KvObject_GetXIData(tstate(), one, kKvXIDataOnly, &x), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: xidata not cleared");
    x.obj = nullptr;
    EXPECT_EQ(_KvObject_CheckXIData(tstate(), one), 0);
    KvObject *list = value("[]");
    EXPECT_EQ(_KvObject_CheckXIData(tstate(), list), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "NotShareableError: [] does not support cross-interpreter data");
    _KvXIData_FormatNotShareableError(tstate(), "no %d", 5);
    EXPECT_EQ(kvtest::pendingMessage(), "NotShareableError: no 5");
    Kv_DECREF(list);
    Kv_DECREF(one);
}

TEST_F(CrossInterp, DeeplyNestedTupleFailsCleanlyAndQuickly) {
    exec("t = ()\nfor i in range(200000): t = (t,)\n");
    KvObject *t = KvDict_GetItemString(globals, "t");
    ASSERT_NE(t, nullptr);
    KvXIData x{};
    ASSERT_EQ(_KvObject_GetXIData(tstate(), t, kKvXIDataOnly, &x), -1);
    EXPECT_TRUE(cleared(x));
    // The stack guard's RecursionError is raised, or is the cause of the not-shareable error
    // (when the deep repr for its message could be made).
    std::string chain = errorChain();
    EXPECT_NE(chain.find("RecursionError: "), std::string::npos) << chain.substr(0, 200);
    EXPECT_EQ(chain.find("NotShareableError: ((((", 1), std::string::npos) << "wrapped at every level";
    KvDict_DelItemString(globals, "t");
}

// ---- the registry ------------------------------------------------------------------------------

int pointShared(KvThreadState *ts, KvObject *obj, KvXIData *x) {
    _KvXIData_Init(x, ts->interp, nullptr, obj, [](KvXIData *d) -> KvObject * {
        return KvUnicode_FromString("rebuilt point");
    });
    return 0;
}

int entryCount(KvInterpreterState *interp) {
    int n = 0;
    for (KvXIRegistryEntry *e = _KvXI_GetState(interp)->registry.head; e; e = e->next) n++;
    return n;
}

TEST_F(CrossInterp, RegistrationsAreCounted) {
    exec("class Point: pass\np = Point()\n");
    KvObject *cls = KvDict_GetItemString(globals, "Point");
    KvObject *p = KvDict_GetItemString(globals, "p");
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    const KvXIDataGetData getdata{pointShared, nullptr};

    EXPECT_EQ(_KvObject_CheckXIData(tstate(), p), -1);
    KvErr_Clear();
    ASSERT_EQ(_KvXIData_RegisterClass(tstate(), type, getdata), 0);
    ASSERT_EQ(_KvXIData_RegisterClass(tstate(), type, getdata), 0);
    EXPECT_EQ(roundTrip(p, kKvXIDataOnly, false), "'rebuilt point'");
    EXPECT_EQ(_KvXIData_UnregisterClass(tstate(), type), 1);
    EXPECT_EQ(_KvObject_CheckXIData(tstate(), p), 0);   // one registration left
    EXPECT_EQ(_KvXIData_UnregisterClass(tstate(), type), 1);
    EXPECT_EQ(_KvObject_CheckXIData(tstate(), p), -1);
    KvErr_Clear();
    EXPECT_EQ(_KvXIData_UnregisterClass(tstate(), type), 0);

    // Static classes go to the shared registry and are looked up by exact type.
    EXPECT_NE(_KvXIData_Lookup(tstate(), Kv_None).basic, nullptr);
    EXPECT_EQ(_KvXIData_Lookup(tstate(), globals).basic, nullptr);
    EXPECT_NE(_KvXIData_Lookup(tstate(), KvTuple_New(0)).fallback, nullptr);

    EXPECT_EQ(_KvXIData_RegisterClass(tstate(), reinterpret_cast<KvTypeObject *>(p), getdata), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: only classes may be registered");
    EXPECT_EQ(_KvXIData_RegisterClass(tstate(), type, KvXIDataGetData{nullptr, nullptr}), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: missing 'getdata' func");
}

TEST_F(CrossInterp, EntryOfADeadClassIsDroppedOnTheNextWalk) {
    exec("class Kept: pass\nclass Gone: pass\nk = Kept()\n");
    KvInterpreterState *interp = tstate()->interp;
    int start = entryCount(interp);
    const KvXIDataGetData getdata{pointShared, nullptr};
    // Gone is registered last so that it lies ahead of Kept in the walk.
    ASSERT_EQ(_KvXIData_RegisterClass(tstate(), reinterpret_cast<KvTypeObject *>(KvDict_GetItemString(globals, "Kept")),
                                      getdata), 0);
    ASSERT_EQ(_KvXIData_RegisterClass(tstate(), reinterpret_cast<KvTypeObject *>(KvDict_GetItemString(globals, "Gone")),
                                      getdata), 0);
    EXPECT_EQ(entryCount(interp), start + 2);
    exec("del Gone\nimport gc\ngc.collect()\n");
    EXPECT_EQ(entryCount(interp), start + 2);   // nothing walks the registry by itself
    EXPECT_NE(_KvXIData_Lookup(tstate(), KvDict_GetItemString(globals, "k")).basic, nullptr);
    EXPECT_EQ(entryCount(interp), start + 1);
    EXPECT_EQ(_KvXIData_UnregisterClass(tstate(),
                                        reinterpret_cast<KvTypeObject *>(KvDict_GetItemString(globals, "Kept"))), 1);
    EXPECT_EQ(entryCount(interp), start);
}

// ---- serialised forms ----------------------------------------------------------------------

TEST_F(CrossInterp, MarshalAndCodeForms) {
    KvObject *v = value("[1, {'a': (2, 3.5)}, b'z']");
    KvXIData x{};
    ASSERT_EQ(_KvMarshal_GetXIData(tstate(), v, &x), 0) << errorChain();
    KvObject *back = _KvXIData_NewObject(&x);
    EXPECT_EQ(kvtest::repr(back), "[1, {'a': (2, 3.5)}, b'z']");
    EXPECT_NE(back, v);
    Kv_XDECREF(back);
    EXPECT_EQ(_KvXIData_Release(&x), 0);
    Kv_DECREF(v);

    KvObject *mod = value("__builtins__");
    EXPECT_EQ(_KvMarshal_GetXIData(tstate(), mod, &x), -1);
    EXPECT_EQ(errorChain().rfind("NotShareableError: object could not be marshalled <- ValueError: ", 0), 0u);
    EXPECT_TRUE(cleared(x));
    Kv_DECREF(mod);

    KvObject *code = value("compile('y = 6 * 7', 's', 'exec')");
    ASSERT_EQ(_KvCode_GetXIData(tstate(), code, &x), 0) << errorChain();
    back = _KvXIData_NewObject(&x);
    ASSERT_NE(back, nullptr) << errorChain();
    EXPECT_EQ(KV_TYPE(back), &KvCode_Type);
    KvObject *r = KvEval_EvalCode(back, globals, globals);
    Kv_XDECREF(r);
    EXPECT_EQ(eval("y"), "42");
    Kv_DECREF(back);
    EXPECT_EQ(_KvXIData_Release(&x), 0);
    Kv_DECREF(code);

    KvObject *one = value("1");
    EXPECT_EQ(_KvCode_GetXIData(tstate(), one, &x), -1);
    EXPECT_EQ(errorChain(), "NotShareableError: expected code, got 1");
    Kv_DECREF(one);
}

TEST_F(CrossInterp, FunctionForm) {
    exec("def plain():\n    return 40 + 2\n"
         "def withDefault(a=1):\n    return a\n");
    KvObject *plain = KvDict_GetItemString(globals, "plain");
    KvXIData x{};
    ASSERT_EQ(_KvFunction_GetXIData(tstate(), plain, &x), 0) << errorChain();
    KvObject *f = _KvXIData_NewObject(&x);
    ASSERT_NE(f, nullptr) << errorChain();
    EXPECT_NE(f, plain);
    KvObject *r = KvObject_CallNoArgs(f);
    EXPECT_EQ(kvtest::repr(r), "42");
    Kv_XDECREF(r);
    Kv_DECREF(f);
    EXPECT_EQ(_KvXIData_Release(&x), 0);

    EXPECT_EQ(_KvFunction_GetXIData(tstate(), KvDict_GetItemString(globals, "withDefault"), &x), -1);
    EXPECT_EQ(errorChain(), "NotShareableError: only stateless functions are shareable"
                            " <- ValueError: defaults not supported");
    EXPECT_EQ(_KvFunction_GetXIData(tstate(), globals, &x), -1);
    EXPECT_EQ(errorChain().rfind("NotShareableError: expected a function, got {", 0), 0u);

    // Full fallback takes the function form for functions that have no handler.
    EXPECT_EQ(roundTrip(plain, kKvXIDataFullFallback, false).find("<function plain"), 0u);
}

TEST_F(CrossInterp, ScriptForms) {
    exec("def one(x):\n    pass\ndef withDefault(a=1):\n    pass\n");
    struct Case {
        const char *expr;
        bool pure;
        const char *cause;   // null when accepted; else the cause chain of "object not a valid script"
    } cases[] = {
        {"'def f(x):\\n    pass\\n'", false, nullptr},
        {"b'a = 1\\n'", false, nullptr},
        {"compile('a = 1', 's', 'exec')", false, nullptr},
        {"'return'", false, "SyntaxError: "},
        {"one.__code__", false, "ValueError: code with args not supported"},
        {"one", false, "ValueError: code with args not supported"},
        {"(lambda: 1).__code__", false, "ValueError: code that returns a value is not a script"},
        {"42", false, "TypeError: unsupported script 42"},
        // Pure scripts: functions are checked as shareable functions first, text as code.
        {"'a = 1'", true, nullptr},
        {"withDefault", true, "ValueError: defaults not supported"},
        {"withDefault", false, "ValueError: code with args not supported"},
    };
    for (const Case &c : cases) {
        KvObject *obj = value(c.expr);
        ASSERT_NE(obj, nullptr);
        KvXIData x{};
        std::string got;
        int made = c.pure ? _KvCode_GetPureScriptXIData(tstate(), obj, &x) : _KvCode_GetScriptXIData(tstate(), obj, &x);
        if (made == 0) {
            KvObject *code = _KvXIData_NewObject(&x);
            got = code && KV_TYPE(code) == &KvCode_Type ? "ok" : kvtest::repr(code);
            Kv_XDECREF(code);
            EXPECT_EQ(_KvXIData_Release(&x), 0);
        } else {
            got = errorChain();
            EXPECT_TRUE(cleared(x));
        }
        std::string want = c.cause ? std::string("NotShareableError: object not a valid script <- ") + c.cause : "ok";
        if (want.back() == ' ') got = got.substr(0, want.size());   // the syntax error's text varies
        EXPECT_EQ(got, want) << c.expr << (c.pure ? " (pure)" : "");
        Kv_DECREF(obj);
    }
}

TEST_F(CrossInterp, PickleFormFailsCleanlyWithoutAPickleModule) {
    if (KvObject *m = KvImport_ImportModule("pickle")) {
        Kv_DECREF(m);
        GTEST_SKIP() << "a pickle module exists";
    }
    KvErr_Clear();
    KvObject *v = value("[1, 2]");
    KvXIData x{};
    EXPECT_EQ(_KvPickle_GetXIData(tstate(), v, &x), -1);
    std::string chain = errorChain();
    EXPECT_EQ(chain.rfind("NotShareableError: object could not be pickled <- ModuleNotFoundError: ", 0), 0u) << chain;
    EXPECT_TRUE(cleared(x));
    Kv_DECREF(v);
}

// A stand-in pickle module: dumps marshals, loads gives back what it unmarshals, except
// that a str is a name looked up in whatever __main__ is installed, failing the way
// unpickling a class of a missing script does.
constexpr const char kStandInPickle[] =
    "import marshal, sys\n"
    "def dumps(obj):\n"
    "    return marshal.dumps(obj)\n"
    "def loads(data):\n"
    "    name = marshal.loads(bytes(data))\n"
    "    if not isinstance(name, str):\n"
    "        return name\n"
    "    main = sys.modules['__main__']\n"
    "    if not hasattr(main, name):\n"
    "        raise AttributeError(\"module '__main__' has no attribute '%s'\" % name)\n"
    "    return getattr(main, name)\n";

TEST_F(CrossInterp, UnpicklingRunsTheSendersScriptOnceAsASubstituteMain) {
    // Earlier tests may have cached the real pickle functions.
    KvXIState *cache = _KvXI_GetState(tstate()->interp);
    Kv_CLEAR(cache->pickle_dumps);
    Kv_CLEAR(cache->pickle_loads);
    std::string script = testing::TempDir() + "xidata_sender_main.kv";
    FILE *fp = fopen(script.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs("import builtins\nbuiltins.xidata_runs = getattr(builtins, 'xidata_runs', 0) + 1\n"
          "class Thing:\n    pass\nwhere = __name__\n",
          fp);
    fclose(fp);
    KvObject *path = KvUnicode_FromString(script.c_str());
    KvDict_SetItemString(globals, "script", path);
    Kv_DECREF(path);
    exec("import sys\nModuleType = type(sys)\n"
         "saved = {k: sys.modules.get(k) for k in ('pickle', '__main__')}\n"
         "fake_pickle = ModuleType('pickle')\n");
    KvObject *fakePickle = KvDict_GetItemString(globals, "fake_pickle");
    KvObject *r = KvRun_String(kStandInPickle, Kv_file_input, KvModule_GetDict(fakePickle),
                               KvModule_GetDict(fakePickle));
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    Kv_DECREF(r);
    exec("sys.modules['pickle'] = fake_pickle\n"
         "sender_main = ModuleType('__main__')\n"
         "sender_main.__file__ = script\n"
         "sys.modules['__main__'] = sender_main\n");

    // Under full fallback what the handlers refuse is pickled, also inside a tuple.
    KvXIData x{};
    for (const char *expr : {"[1, 'b']", "(1, [2])", "2**64"}) {
        KvObject *obj = value(expr);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(roundTrip(obj, kKvXIDataFullFallback, false), kvtest::repr(obj)) << expr;
        Kv_DECREF(obj);
    }
    KvObject *name = value("'Thing'");
    ASSERT_EQ(_KvPickle_GetXIData(tstate(), name, &x), 0) << errorChain();
    Kv_DECREF(name);

    for (int round = 0; round < 2; round++) {
        KvObject *thing = _KvXIData_NewObject(&x);
        ASSERT_NE(thing, nullptr) << errorChain();
        EXPECT_EQ(kvtest::repr(thing), "<class '<fake __main__>.Thing'>");
        Kv_DECREF(thing);
        EXPECT_EQ(eval("(__import__('builtins').xidata_runs, sys.modules['__main__'] is sender_main)"),
                  "(1, True)")
            << round;
    }
    // A name the script does not define fails as unpickling does, the first error as cause.
    EXPECT_EQ(_KvXIData_Release(&x), 0);
    name = value("'Missing'");
    ASSERT_EQ(_KvPickle_GetXIData(tstate(), name, &x), 0) << errorChain();
    Kv_DECREF(name);
    EXPECT_EQ(_KvXIData_NewObject(&x), nullptr);
    EXPECT_EQ(errorChain(), "NotShareableError: object could not be unpickled"
                            " <- AttributeError: module '__main__' has no attribute 'Missing'");
    EXPECT_EQ(_KvXIData_Release(&x), 0);

    exec("for k, m in saved.items():\n"
         "    if m is None: sys.modules.pop(k, None)\n"
         "    else: sys.modules[k] = m\n"
         "import builtins\ndel builtins.xidata_runs\n");
    KvXIState *st = _KvXI_GetState(tstate()->interp);
    Kv_CLEAR(st->pickle_dumps);
    Kv_CLEAR(st->pickle_loads);
    KvDict_DelItemString(KvInterpreterState_GetDict(tstate()->interp), "CACHED_MODULE_NS___main__");
    remove(script.c_str());
}

// ---- bytes helpers and releasing -------------------------------------------------------------

TEST_F(CrossInterp, WrappedBytesChecksItsArguments) {
    KvObject *b = value("b'abc'");
    KvObject *s = value("'abc'");
    KvXIData x{};
    struct Case {
        KvObject *obj;
        size_t size;
        KvXIData_NewObjectFn fn;
        const char *want;
    } cases[] = {
        {s, 16, _KvBytes_FromXIData, "TypeError: expected bytes, got 'abc'"},
        {b, 8, _KvBytes_FromXIData, "ValueError: expected size >= 16, got 8"},
        {b, 16, nullptr, "ValueError: missing new_object func"},
        {b, 40, nullptr, "b'abc'"},
        {b, 16, _KvBytes_FromXIData, "b'abc'"},
    };
    for (const Case &c : cases) {
        std::string got;
        if (_KvBytes_GetXIDataWrapped(tstate(), c.obj, c.size, c.fn, &x)) {
            KvObject *back = _KvXIData_NewObject(&x);
            got = kvtest::repr(back);
            Kv_XDECREF(back);
            EXPECT_EQ(_KvXIData_Release(&x), 0);
        } else {
            got = kvtest::pendingMessage();
        }
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(cleared(x));
    }
    Kv_DECREF(b);
    Kv_DECREF(s);
}

TEST_F(CrossInterp, ReleaseWithAMissingOwnerLeavesTheRecordAlone) {
    KvObject *b = value("b'kept'");
    KvXIData *x = _KvXIData_New();
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(_KvBytes_GetXIData(tstate(), b, x), 0);
    x->interpid = 987654;
    EXPECT_EQ(_KvXIData_Release(x), -1);
    EXPECT_NE(kvtest::pendingMessage().find("unrecognized interpreter ID 987654"), std::string::npos);
    EXPECT_EQ(x->obj, b);
    EXPECT_NE(x->data, nullptr);
    // Back in the owner it can be released and freed.
    x->interpid = tstate()->interp->id;
    EXPECT_EQ(_KvXIData_ReleaseAndRawFree(x), 0);

    // Records without anything to release need no owner at all.
    KvXIData *empty = _KvXIData_New();
    ASSERT_NE(empty, nullptr);
    empty->interpid = 987654;
    EXPECT_EQ(_KvXIData_ReleaseAndRawFree(empty), 0);
    EXPECT_FALSE(KvErr_Occurred());
    Kv_DECREF(b);
}

// ---- across interpreters ----------------------------------------------------------------------

TEST_F(CrossInterp, RecordsCrossASubInterpreterAndAreReleasedByTheirOwners) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvObject *v = value("(1, 'two', b'three', 4.5, None, True)");
    ASSERT_NE(v, nullptr);
    KvXIData fromMain{};
    ASSERT_EQ(_KvObject_GetXIData(mainTs, v, kKvXIDataOnly, &fromMain), 0) << errorChain();

    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    KvObject *subError = _KvXIData_GetNotShareableErrorType(sub);
    ASSERT_NE(subError, nullptr);
    EXPECT_NE(subError, _KvXIData_GetNotShareableErrorType(mainTs));   // each interpreter its own
    // The static exception classes are readied for the sub-interpreter as well.
    KvErr_SetString(KvExc_InterpreterNotFoundError, "gone");
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_InterpreterError));
    EXPECT_EQ(kvtest::pendingMessage(), "concurrent.interpreters.InterpreterNotFoundError: gone");
    KvObject *back = _KvXIData_NewObject(&fromMain);
    EXPECT_EQ(kvtest::repr(back), "(1, 'two', b'three', 4.5, None, True)");
    EXPECT_NE(back, v);
    Kv_XDECREF(back);
    // Released from the sub-interpreter: handed to the main interpreter, nothing touched yet.
    EXPECT_EQ(_KvXIData_Release(&fromMain), 0);
    EXPECT_EQ(fromMain.data != nullptr, true);

    KvObject *text = KvUnicode_FromString("made in the sub-interpreter");
    KvXIData *fromSub = _KvXIData_New();
    ASSERT_NE(fromSub, nullptr);
    ASSERT_EQ(_KvObject_GetXIData(sub, text, kKvXIDataOnly, fromSub), 0) << errorChain();
    Kv_DECREF(text);
    EXPECT_EQ(fromSub->interpid, sub->interp->id);
    KvObject *list = KvList_New(0);
    EXPECT_EQ(_KvObject_CheckXIData(sub, list), -1);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), subError);
    Kv_XDECREF(exc);
    Kv_DECREF(list);

    KvThreadState_Swap(mainTs);
    ASSERT_EQ(_KvEval_MakePendingCalls(mainTs), 0);
    EXPECT_TRUE(cleared(fromMain));
    back = _KvXIData_NewObject(fromSub);
    EXPECT_EQ(kvtest::repr(back), "'made in the sub-interpreter'");
    Kv_XDECREF(back);
    // A full pending-call ring does not turn the release away: it waits for the owner.
    int queued = 0;
    while (queued < 1000 && _KvEval_AddPendingCall(sub->interp, [](void *) { return 0; }, nullptr, 0) == 0) queued++;
    EXPECT_LT(queued, 1000);
    EXPECT_EQ(_KvXIData_ReleaseAndRawFree(fromSub), 0) << kvtest::pendingMessage();
    Kv_DECREF(v);

    KvThreadState_Swap(sub);
    for (int i = 0; i < 10; i++) ASSERT_EQ(_KvEval_MakePendingCalls(sub), 0);
    int64_t subId = sub->interp->id;
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(mainTs);

    // A record whose owner has ended stays as it is.
    KvObject *b = value("b'orphan'");
    KvXIData orphan{};
    ASSERT_EQ(_KvBytes_GetXIData(mainTs, b, &orphan), 0);
    orphan.interpid = subId;
    EXPECT_EQ(_KvXIData_Release(&orphan), -1);
    EXPECT_NE(kvtest::pendingMessage().find("InterpreterNotFoundError"), std::string::npos);
    EXPECT_EQ(orphan.obj, b);
    _KvXIData_Clear(nullptr, &orphan);
    Kv_DECREF(b);
}

// Records released from elsewhere go back to their owner however long it does not look: a
// full pending-call ring turns none away, its threads are asked to look, and nothing of the
// records is touched before one of them does.
TEST_F(CrossInterp, ReleasesWaitForABusyOwnerAndAreNeverTurnedAway) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    constexpr int kRecords = 1000;   // more than the ring holds
    KvObject *text = KvUnicode_FromString("lent to the main interpreter");
    ASSERT_NE(text, nullptr);
    Kv_ssize_t before = Kv_REFCNT(text);
    std::vector<KvXIData *> records;
    for (int i = 0; i < kRecords; i++) {
        KvXIData *x = _KvXIData_New();
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(_KvObject_GetXIData(sub, text, kKvXIDataOnly, x), 0) << errorChain();
        records.push_back(x);
    }
    while (_KvEval_AddPendingCall(sub->interp, [](void *) { return 0; }, nullptr, 0) == 0) {
    }
    _KvThreadState_UnsetBreakerBits(sub, kKvCallsToDoBit);

    KvThreadState_Swap(mainTs);
    for (KvXIData *x : records) {
        KvObject *got = nullptr;
        ASSERT_EQ(_KvXIData_NewObjectThenRelease(x, &got), 1) << kvtest::pendingMessage();
        EXPECT_EQ(kvtest::repr(got), "'lent to the main interpreter'");
        Kv_DECREF(got);
    }
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(Kv_REFCNT(text), before + kRecords);
    EXPECT_NE(__atomic_load_n(&sub->eval_breaker, __ATOMIC_SEQ_CST) & kKvCallsToDoBit, 0u);

    KvThreadState_Swap(sub);
    ASSERT_EQ(_KvEval_MakePendingCalls(sub), 0);
    EXPECT_EQ(Kv_REFCNT(text), before);
    EXPECT_EQ(sub->interp->deferred_count.load(), 0);
    Kv_DECREF(text);
    for (int i = 0; i < 10; i++) ASSERT_EQ(_KvEval_MakePendingCalls(sub), 0);
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(mainTs);
}

// An owner that another thread has claimed for ending may free its objects once its end has
// run what was handed to it: a record of it is never read, but goes back to it for release.
// One still being made, or past that point, takes nothing: the record stays as it is. A
// destroy that has not decided yet waits for the caller instead, and an interpreter's own
// thread releases its records even after it was claimed.
int rebuiltCount = 0;

KvObject *countingRebuild(KvXIData *) {
    rebuiltCount++;
    return KvUnicode_FromString("rebuilt");
}

TEST_F(CrossInterp, AnOwnerBeingEndedIsNotReadButTakesItsRecordsBack) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    KvInterpreterState *owner = sub->interp;
    KvObject *text = KvUnicode_FromString("owned by the sub-interpreter");
    ASSERT_NE(text, nullptr);
    Kv_ssize_t before = Kv_REFCNT(text);
    KvThreadState_Swap(mainTs);
    auto makeInOwner = [&]() -> KvXIData * {
        KvThreadState_Swap(sub);
        KvXIData *x = _KvXIData_New();
        if (x && _KvObject_GetXIData(sub, text, kKvXIDataOnly, x) < 0) {
            KvErr_Clear();
            KvMem_RawFree(x);
            x = nullptr;
        }
        KvThreadState_Swap(mainTs);
        if (x) x->new_object = countingRebuild;
        return x;
    };
    auto runOwnersCalls = [&]() {
        KvThreadState_Swap(sub);
        EXPECT_EQ(_KvEval_MakePendingCalls(sub), 0);
        KvThreadState_Swap(mainTs);
    };
    const std::string gone = "concurrent.interpreters.InterpreterNotFoundError: unrecognized interpreter ID " +
                             std::to_string(owner->id);

    // Claimed: the value is not rebuilt, yet the record is released by the owner's own thread.
    KvXIData *x = makeInOwner();
    ASSERT_NE(x, nullptr);
    owner->end_claimed = kKvEndFinal;
    rebuiltCount = 0;
    KvObject *got = nullptr;
    EXPECT_EQ(_KvXIData_NewObjectThenRelease(x, &got), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(KvErr_Occurred()) << kvtest::pendingMessage();
    EXPECT_EQ(rebuiltCount, 0);
    EXPECT_EQ(owner->outside_passes, 0);
    EXPECT_EQ(Kv_REFCNT(text), before + 1);
    runOwnersCalls();
    EXPECT_EQ(Kv_REFCNT(text), before);
    owner->end_claimed = 0;

    struct Case {
        const char *what;
        int32_t creating, claimed, closed;
    } goneCases[] = {{"being made", 1, 0, 0}, {"past its last call", 0, kKvEndFinal, 1}};
    for (const Case &c : goneCases) {
        x = makeInOwner();
        ASSERT_NE(x, nullptr);
        KvObject *obj = x->obj;
        owner->creating = c.creating;
        owner->end_claimed = c.claimed;
        if (c.closed) {
            ASSERT_EQ(_KvEval_CloseDeferredCalls(owner), 1);
        }
        // A copy, since the record is freed; its rebuild must not even run.
        KvXIData *copy = _KvXIData_New();
        ASSERT_NE(copy, nullptr);
        *copy = *x;
        rebuiltCount = 0;
        EXPECT_EQ(_KvXIData_NewObjectThenRelease(copy, &got), 0) << c.what;
        EXPECT_FALSE(KvErr_Occurred()) << c.what << ": " << kvtest::pendingMessage();
        EXPECT_EQ(rebuiltCount, 0) << c.what;
        EXPECT_EQ(_KvXIData_Release(x), -1) << c.what;
        EXPECT_EQ(kvtest::pendingMessage(), gone) << c.what;
        EXPECT_EQ(x->obj, obj) << c.what;   // left as it was
        EXPECT_NE(x->data, nullptr) << c.what;
        EXPECT_EQ(owner->outside_passes, 0) << c.what;
        owner->creating = 0;
        owner->end_claimed = 0;
        owner->deferred_closed = 0;
        EXPECT_EQ(_KvXIData_ReleaseAndRawFree(x), 0) << c.what << ": " << kvtest::pendingMessage();
        runOwnersCalls();
        EXPECT_EQ(Kv_REFCNT(text), before) << c.what;
    }

    // A destroy still deciding: the value comes through, and the pass it waits for goes.
    x = makeInOwner();
    ASSERT_NE(x, nullptr);
    owner->end_claimed = kKvEndTentative;
    rebuiltCount = 0;
    EXPECT_EQ(_KvXIData_NewObjectThenRelease(x, &got), 1) << kvtest::pendingMessage();
    EXPECT_EQ(kvtest::repr(got), "'rebuilt'");
    Kv_XDECREF(got);
    EXPECT_EQ(rebuiltCount, 1);
    EXPECT_EQ(owner->outside_passes, 0);

    // Claimed, yet its own thread releases what it made, at once.
    x = makeInOwner();
    ASSERT_NE(x, nullptr);
    owner->end_claimed = kKvEndFinal;
    KvThreadState_Swap(sub);
    EXPECT_EQ(_KvXIData_Release(x), 0) << kvtest::pendingMessage();
    EXPECT_TRUE(cleared(*x));
    KvMem_RawFree(x);
    owner->end_claimed = 0;
    ASSERT_EQ(_KvEval_MakePendingCalls(sub), 0);   // the releases handed over above
    EXPECT_EQ(Kv_REFCNT(text), before);
    Kv_DECREF(text);
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(mainTs);
}

// A thread that finalisation parks for good never drops what it holds: its passes go back as
// it parks, or the interpreter they are on could never be ended.
std::atomic<uint64_t> parkedTid{0};

TEST_F(CrossInterp, AThreadParkedForGoodGivesBackItsPasses) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    KvInterpreterState *owner = sub->interp;
    KvThreadState_Swap(mainTs);
    static int64_t ownerId;
    ownerId = owner->id;
    std::thread([] {
        int passed = 0;
        for (int k = 0; k < 2; k++) (void)_KvInterpreterState_HoldID(ownerId, &passed);
        parkedTid.store(static_cast<uint64_t>(syscall(SYS_gettid)));
        _KvThread_HangForever();
    }).detach();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !(parkedTid.load() && _KvThread_IsParkedForever(parkedTid.load())) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(_KvThread_IsParkedForever(parkedTid.load()));
    EXPECT_FALSE(_KvThread_IsParkedForever(static_cast<uint64_t>(syscall(SYS_gettid))));
    EXPECT_EQ(owner->outside_passes, 0);
    // So a destroy can claim it at once.
    EXPECT_EQ(_KvInterpreterState_ClaimEnd(owner, 0, 0), 1);
    owner->end_claimed = 0;
    KvThreadState_Swap(sub);
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(mainTs);
}

}  // namespace
