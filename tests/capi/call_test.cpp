// tests/capi/call_test.cpp: the call protocol and the convenience calls: what a vectorcall
// callee receives (arrays, count word, offset flag, keyword names), the tp_call bridge,
// result validation, the not-callable texts, keyword unpacking, calls with an added first
// argument, format and object-list calls, method calls by name and the stack guard.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/state.h"

namespace {

// A null object or a failed conversion gives "<error>". No exception is cleared here, so one that
// is pending stays visible to TearDown.
std::string utf8(KvObject *s) {
    const char *u = s ? KvUnicode_AsUTF8(s) : nullptr;
    return u ? u : "<error>";
}

// Returns an independent copy, made before the temporary str is released. A failing str() is
// cleared here, so the caller sees a text mismatch and not a second pending exception.
std::string strOf(KvObject *o) {
    KvObject *s = KvObject_Str(o);
    if (!s) {
        KvErr_Clear();
        return "<error>";
    }
    std::string out = utf8(s);
    Kv_DECREF(s);
    return out;
}

// Compares the pending class by identity, so a subclass of cls does not match. Fetching the
// exception also takes it out of the thread state, which TearDown relies on. The ASSERT leaves
// this helper alone; the calling test runs on after a mismatch.
void expectRaised(KvObject *cls, const std::string &message) {
    ASSERT_EQ(KvErr_Occurred(), cls) << "expected: " << message;
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(strOf(exc), message);
    Kv_XDECREF(exc);
}

// ---- a callable with its own vectorcall entry; it records what it receives --------------

struct Received {
    // The raw count word with the flag bit still in it, so a test can tell 2 from 2 |
    // KV_VECTORCALL_OFFSET_FLAG.
    size_t nargsf = 0;
    // Borrowed pointers, compared by identity; no reference is taken, so they must not be followed
    // once the caller has released the objects.
    std::vector<KvObject *> args;   // positional, then keyword values
    // Kept for address comparison after the call, when the array itself may be gone.
    KvObject *const *array = nullptr;
    KvObject *slotBefore = nullptr;  // args[-1] while the offset flag is set
    std::vector<std::string> kwnames;
    int calls = 0;
};
// Shared by recordingCall, tupleCall and recordingMethod, and reset in SetUp. Each call overwrites
// the arguments of the one before while the call counter adds up.
Received got;

// The two modes besides Normal break the calling contract on purpose, one in each direction: a
// result together with an exception, or no result and no exception.
enum class Mode { Normal, ResultWithError, NullWithoutError };
Mode mode = Mode::Normal;

KvObject *recordingCall(KvObject *callable, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    got.calls++;
    got.nargsf = nargsf;
    got.array = args;
    // Strips the flag bit from the count word; used raw as a length, a flagged word would run far
    // past the array.
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positionals in the same array and the count word leaves them out.
    // With the array {a, b, c}, a count of 2 and one keyword name, 2 + 1 = 3 entries are copied.
    got.args.assign(args, args + nargs + nkw);
    got.kwnames.clear();
    for (Kv_ssize_t i = 0; i < nkw; i++) got.kwnames.push_back(utf8(KvTuple_GET_ITEM(kwnames, i)));
    // The slot before the array belongs to the call only while the flag is set; without it,
    // args[-1] may lie outside the caller's memory.
    got.slotBefore = (nargsf & KV_VECTORCALL_OFFSET_FLAG) ? args[-1] : nullptr;
    switch (mode) {
    case Mode::ResultWithError:
        KvErr_SetString(KvExc_ValueError, "left over");
        return Kv_NEWREF(Kv_None);
    case Mode::NullWithoutError:
        return nullptr;
    default:
        return Kv_NEWREF(Kv_None);
    }
}

// The header must stay the first member, because vecObj is made by casting the struct's address to
// KvObject *. The entry point is stored per object and found through the offset in the type.
struct VecObject {
    KvObject ob_base;
    KvVectorcallFn vectorcall;
};

// The flag and the offset go together: the flag announces a vectorcall entry, the offset says
// where in the object it is. KvVectorcall_Call in tp_call leads tuple-and-dict calls to the same
// entry.
KvTypeObject VecType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                        .tp_name = "Vec",
                        .tp_basicsize = sizeof(VecObject),
                        .tp_vectorcall_off = offsetof(VecObject, vectorcall),
                        .tp_call = KvVectorcall_Call,
                        .tp_flags = Kv_TPFLAGS_HAVE_VECTORCALL};
VecObject vec = {KvObject_HEAD_INIT(&VecType), recordingCall};
KvObject *const vecObj = reinterpret_cast<KvObject *>(&vec);

// ---- a callable through tp_call only ------------------------------------------------------

KvObject *tupleCall(KvObject *self, KvObject *args, KvObject *kwargs) {
    got.calls++;
    // Records the positionals alone, so a keyword value does not show up in got.args for this
    // callable.
    got.args.assign(KvTuple_ITEMS(args), KvTuple_ITEMS(args) + KvTuple_GET_SIZE(args));
    return Kv_NEWREF(Kv_None);
}
// Without the vectorcall flag, an array call has to be turned into a tuple and a dict before it
// can reach tupleCall.
KvTypeObject TupleCallType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                              .tp_name = "TupleCall",
                              .tp_basicsize = sizeof(KvObject),
                              .tp_call = tupleCall};
KvObject tupleCallObj = KvObject_HEAD_INIT(&TupleCallType);

// Has neither tp_call nor a vectorcall entry, which makes its instance the plain non-callable
// case.
KvTypeObject PlainType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                          .tp_name = "Plain",
                          .tp_basicsize = sizeof(KvObject)};
KvObject plainObj = KvObject_HEAD_INIT(&PlainType);

// ---- methods ---------------------------------------------------------------------------------

KvObject *methodSelf = nullptr;
// Here nargs is a plain count with no flag bit, unlike the count word recordingCall receives.
// Returning True and not None lets a test tell this callee's result from the others'.
KvObject *recordingMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    methodSelf = self;
    got.calls++;
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    got.args.assign(args, args + nargs + nkw);
    got.kwnames.clear();
    for (Kv_ssize_t i = 0; i < nkw; i++) got.kwnames.push_back(utf8(KvTuple_GET_ITEM(kwnames, i)));
    return Kv_NEWREF(Kv_True);
}
// The flags must agree with the function's signature, since KV_CFUNC hides its type from the
// compiler. The row of nulls ends the table.
KvMethodEntry withMethods[] = {
    {"m", KV_CFUNC(recordingMethod), METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvTypeObject WithMethodType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                               .tp_name = "WithMethod",
                               .tp_basicsize = sizeof(KvObject),
                               .tp_methods = withMethods};
KvObject withMethodObj = KvObject_HEAD_INIT(&WithMethodType);

/// Every attribute of a NonCallableAttr object is an empty tuple.
KvObject *tupleAttr(KvObject *, KvObject *) { return KvTuple_New(0); }
// Attribute lookup succeeds for any name and yields a tuple, so a method call on this object gets
// as far as the callable check and fails there.
KvTypeObject NonCallableAttrType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                                    .tp_name = "NonCallableAttr",
                                    .tp_basicsize = sizeof(KvObject),
                                    .tp_getattro = tupleAttr};
KvObject nonCallableAttrObj = KvObject_HEAD_INIT(&NonCallableAttrType);

// The static types are readied once for the suite, before a test uses their instances. The
// recorder, the mode and the three strings are renewed for each test.
struct CallTest : ::testing::Test {
    static void SetUpTestSuite() {
        for (KvTypeObject *t : {&VecType, &TupleCallType, &PlainType, &WithMethodType, &NonCallableAttrType})
            ASSERT_EQ(KvType_Ready(t), 0) << t->tp_name;
    }
    void SetUp() override {
        got = Received{};
        mode = Mode::Normal;
        methodSelf = nullptr;
        a = KvUnicode_FromString("a");
        b = KvUnicode_FromString("b");
        c = KvUnicode_FromString("c");
    }
    void TearDown() override {
        Kv_DECREF(a);
        Kv_DECREF(b);
        Kv_DECREF(c);
        // The check comes before the clear: a leftover exception fails the test that caused it and
        // does not leak into the next one.
        EXPECT_EQ(KvErr_Occurred(), nullptr) << "a test left an exception pending";
        KvErr_Clear();
    }
    /// Checks and drops a result that must be None.
    static void expectNone(KvObject *r) {
        // Takes over the caller's reference. The null-tolerant release matters when the call
        // failed and r is null.
        EXPECT_EQ(r, Kv_None);
        Kv_XDECREF(r);
    }
    KvObject *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(CallTest, TupleCallReachesVectorcallWithTheTuplesOwnArray) {
    KvObject *args = KvTuple_Pack(2, a, b);
    KvObject *empty = KvDict_New();
    expectNone(KvObject_Call(vecObj, args, empty));
    // Equal addresses show that the tuple's items were passed without a copy. The empty dict
    // counts as no keywords: no names arrive and the count word is a bare 2.
    EXPECT_EQ(got.array, KvTuple_ITEMS(args));
    EXPECT_EQ(got.nargsf, 2u);
    EXPECT_TRUE(got.kwnames.empty());

    // With keywords: the values follow the positionals and the spare slot is lent.
    KvObject *kw = KvDict_New();
    KvDict_SetItemString(kw, "key", c);
    expectNone(KvObject_Call(vecObj, args, kw));
    EXPECT_EQ(got.nargsf, 2u | KV_VECTORCALL_OFFSET_FLAG);
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b, c}));
    EXPECT_EQ(got.kwnames, (std::vector<std::string>{"key"}));

    // KvObject_VectorcallDict takes the same route from an array.
    KvObject *arr[2] = {a, b};
    // The count is 1 although the array holds two objects, so b must not be passed: the callee
    // sees a, then the keyword value c.
    expectNone(KvObject_VectorcallDict(vecObj, arr, 1, kw));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, c}));
    Kv_DECREF(kw);
    Kv_DECREF(empty);
    Kv_DECREF(args);
}

TEST_F(CallTest, VectorcallToTpCallBuildsTupleAndDict) {
    KvObject *arr[3] = {a, b, c};
    KvObject *kwnames = KvTuple_Pack(1, KvUnicode_FromString("key"));
    expectNone(KvObject_Vectorcall(&tupleCallObj, arr, 2, kwnames));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b}));
    // KvTuple_Pack took its own reference to the name, so the one from its creation is still owed.
    // It is reached through the tuple and therefore has to be dropped before the tuple is.
    Kv_DECREF(KvTuple_GET_ITEM(kwnames, 0));
    Kv_DECREF(kwnames);
}

TEST_F(CallTest, BuiltinFunctionReceivesKeywordNames) {
    static KvMethodEntry def = {"f", KV_CFUNC(recordingMethod), METH_VECTOR | METH_KWARGS, nullptr};
    KvObject *f = KvCFunction_New(&def, Kv_None);
    ASSERT_NE(f, nullptr);
    KvObject *kwnames = KvTuple_New(1);
    // KvTuple_SET_ITEM takes over the new reference, so releasing the tuple later is enough for
    // the name.
    KvTuple_SET_ITEM(kwnames, 0, KvUnicode_FromString("key"));
    KvObject *arr[3] = {a, b, c};
    KvObject *r = KvObject_Vectorcall(f, arr, 2, kwnames);
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    EXPECT_EQ(methodSelf, Kv_None);
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b, c}));
    EXPECT_EQ(got.kwnames, (std::vector<std::string>{"key"}));

    // The same through a tuple and a dict.
    KvObject *args = KvTuple_Pack(1, a);
    KvObject *kw = KvDict_New();
    KvDict_SetItemString(kw, "key", b);
    r = KvObject_Call(f, args, kw);
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b}));
    EXPECT_EQ(got.kwnames, (std::vector<std::string>{"key"}));
    Kv_DECREF(kw);
    Kv_DECREF(args);

    // Messages name a callable by its qualified name; a function bound to None has no module.
    KvObject *name = _KvObject_FunctionStr(f);
    EXPECT_EQ(utf8(name), "NoneType.f()");
    Kv_XDECREF(name);
    Kv_DECREF(kwnames);
    Kv_DECREF(f);
}

TEST_F(CallTest, ResultsAreCheckedAgainstTheErrorState) {
    mode = Mode::ResultWithError;
    // The callee returns None with a ValueError pending. The caller must get null and a
    // SystemError, with the ValueError kept as its cause.
    EXPECT_EQ(KvObject_CallNoArgs(vecObj), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    KvObject *exc = KvErr_GetRaisedException();
    std::string text = strOf(exc);
    EXPECT_NE(text.find(" returned a result with an exception set"), std::string::npos) << text;
    KvObject *cause = KvException_GetCause(exc);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(KV_TYPE(cause), reinterpret_cast<KvTypeObject *>(KvExc_ValueError));
    Kv_DECREF(cause);
    Kv_DECREF(exc);

    mode = Mode::NullWithoutError;
    EXPECT_EQ(KvObject_CallNoArgs(vecObj), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    exc = KvErr_GetRaisedException();
    text = strOf(exc);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The object's address varies from run to run, hence the check in two pieces.
    EXPECT_EQ(text.rfind("<Vec object at ", 0), 0u) << text;
    EXPECT_NE(text.find("> returned NULL without setting an exception"), std::string::npos) << text;
    Kv_DECREF(exc);
}

TEST_F(CallTest, NotCallableAndNoVectorcallTexts) {
    EXPECT_EQ(KvObject_CallNoArgs(Kv_None), nullptr);
    expectRaised(KvExc_TypeError, "'NoneType' object is not callable");
    EXPECT_EQ(KvObject_CallOneArg(&plainObj, a), nullptr);
    expectRaised(KvExc_TypeError, "'Plain' object is not callable");
    KvObject *args = KvTuple_New(0);
    // Calls the bridge directly on a type without the vectorcall flag. It must report that and not
    // fall back to the type's tp_call.
    EXPECT_EQ(KvVectorcall_Call(&tupleCallObj, args, nullptr), nullptr);
    expectRaised(KvExc_TypeError, "'TupleCall' object does not support vectorcall");
    KvObject *notATuple = KvDict_New();
    EXPECT_EQ(KvObject_CallObject(vecObj, notATuple), nullptr);
    Kv_DECREF(notATuple);
    expectRaised(KvExc_TypeError, "argument list must be a tuple");
    // The empty tuple is valid as arguments but is passed as the keywords too, so the second check
    // is the one that trips.
    EXPECT_EQ(KvEval_CallObjectWithKeywords(vecObj, args, args), nullptr);
    expectRaised(KvExc_TypeError, "keyword list must be a dictionary");
    expectNone(KvObject_CallObject(vecObj, nullptr));
    EXPECT_EQ(got.nargsf, 0u);
    Kv_DECREF(args);
}

TEST_F(CallTest, KeywordDictWithANonStrKeyFailsWithoutLeaks) {
    KvObject *value = KvUnicode_FromString("value");
    Kv_ssize_t before = KV_REFCNT(value);
    KvObject *kw = KvDict_New();
    KvDict_SetItemString(kw, "ok", value);
    KvDict_SetItem(kw, Kv_None, value);
    // The dict holds the value under two keys, hence plus two. The failed call must leave exactly
    // that count: a reference it took and forgot would show as a third.
    EXPECT_EQ(KV_REFCNT(value), before + 2);
    KvObject *args = KvTuple_Pack(1, a);
    EXPECT_EQ(KvObject_Call(vecObj, args, kw), nullptr);
    expectRaised(KvExc_TypeError, "keywords must be strings");
    EXPECT_EQ(got.calls, 0);
    EXPECT_EQ(KV_REFCNT(value), before + 2);
    Kv_DECREF(args);
    Kv_DECREF(kw);
    Kv_DECREF(value);
}

TEST_F(CallTest, PrependingAFirstArgumentRestoresTheLentSlot) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *guard = KvUnicode_FromString("guard");
    KvObject *arr[3] = {guard, a, b};
    // Passing arr + 1 with the flag lends arr[0]. The callee's array being arr itself proves c was
    // written into that slot instead of into a copy, and guard must be back there afterwards.
    expectNone(_KvObject_VectorcallWithFirst(ts, vecObj, c, arr + 1, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{c, a, b}));
    EXPECT_EQ(got.array, arr);
    EXPECT_EQ(arr[0], guard);

    // Without the flag the callee gets a copy; the caller's array is left alone.
    expectNone(_KvObject_VectorcallWithFirst(ts, vecObj, c, arr + 1, 2, nullptr));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{c, a, b}));
    EXPECT_NE(got.array, arr);
    EXPECT_EQ(arr[0], guard);
    EXPECT_EQ(arr[1], a);

    // Six positionals plus the first one leave the on-stack array.
    KvObject *many[6] = {a, b, c, a, b, c};
    expectNone(_KvObject_VectorcallWithFirst(ts, vecObj, guard, many, 6, nullptr));
    EXPECT_EQ(got.args.size(), 7u);
    EXPECT_EQ(got.args[0], guard);
    EXPECT_EQ(got.args[6], c);

    KvObject *tuple = KvTuple_Pack(2, a, b);
    // The tuple form must deliver the same three arguments as the array form: c ahead of a and b.
    expectNone(_KvObject_CallWithFirst(ts, vecObj, c, tuple, nullptr));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{c, a, b}));
    Kv_DECREF(tuple);
    Kv_DECREF(guard);
}

TEST_F(CallTest, FormatAndObjectListCalls) {
    expectNone(KvObject_CallFunction(vecObj, "(OO)", a, b));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b}));
    KvObject *t = KvTuple_Pack(3, a, b, c);
    expectNone(KvObject_CallFunction(vecObj, "O", t));   // one tuple is spread
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b, c}));
    Kv_DECREF(t);
    // A null format and an empty one both mean a call without arguments.
    expectNone(KvObject_CallFunction(vecObj, nullptr));
    EXPECT_TRUE(got.args.empty());
    expectNone(KvObject_CallFunction(vecObj, ""));
    EXPECT_TRUE(got.args.empty());

    // The trailing null ends the variable argument list, so a null cannot itself be passed as an
    // argument in this form.
    expectNone(KvObject_CallFunctionObjArgs(vecObj, a, b, c, a, b, c, nullptr));
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b, c, a, b, c}));
    EXPECT_EQ(KvObject_CallFunctionObjArgs(nullptr, a, nullptr), nullptr);
    expectRaised(KvExc_SystemError, "null argument to internal routine");
}

// Every shortcut answers a null callable, receiver or name with the SystemError instead of
// following the pointer; an error already pending is kept.
TEST_F(CallTest, ShortcutsRefuseNullCallablesAndReceivers) {
    struct Case {
        const char *name;
        KvObject *(*call)(KvObject *arg);
    } cases[] = {
        {"CallNoArgs", [](KvObject *) { return KvObject_CallNoArgs(nullptr); }},
        {"CallOneArg", [](KvObject *arg) { return KvObject_CallOneArg(nullptr, arg); }},
        {"CallObject", [](KvObject *) { return KvObject_CallObject(nullptr, nullptr); }},
        {"CallObjectWithKeywords", [](KvObject *) { return KvEval_CallObjectWithKeywords(nullptr, nullptr, nullptr); }},
        {"VectorcallMethod receiver", [](KvObject *arg) {
             // The receiver of a method call is the first array entry, so a null there stands for
             // a missing object, not a missing argument.
             KvObject *arr[1] = {nullptr};
             return KvObject_VectorcallMethod(arg, arr, 1, nullptr);
         }},
        {"VectorcallMethod name", [](KvObject *arg) {
             KvObject *arr[1] = {arg};
             return KvObject_VectorcallMethod(nullptr, arr, 1, nullptr);
         }},
    };
    KvObject *name = KvUnicode_FromString("m");
    // Each shortcut runs twice: first with a clean error state, where the SystemError must appear,
    // then with a KeyError pending, which must survive. Inside the loop, c is the table row and
    // hides the fixture's string.
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(name), nullptr) << c.name;
        expectRaised(KvExc_SystemError, "null argument to internal routine");
        KvErr_SetString(KvExc_KeyError, "pending");
        EXPECT_EQ(c.call(name), nullptr) << c.name;
        // The extra quotes belong to KeyError, whose text is the repr of its single argument.
        expectRaised(KvExc_KeyError, "'pending'");
    }
    Kv_DECREF(name);
}

TEST_F(CallTest, MethodCallsByName) {
    KvObject *name = KvUnicode_FromString("m");
    KvObject *arr[2] = {&withMethodObj, a};
    // The count covers the receiver: 2 stands for the object plus a. The method then gets the
    // object as self and a as its one argument.
    KvObject *r = KvObject_VectorcallMethod(name, arr, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    EXPECT_EQ(methodSelf, &withMethodObj);
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a}));

    r = KvObject_CallMethodObjArgs(&withMethodObj, name, a, b, nullptr);
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    EXPECT_EQ(got.args, (std::vector<KvObject *>{a, b}));

    r = KvObject_CallMethod(&withMethodObj, "m", "(OO)", b, c);
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    EXPECT_EQ(got.args, (std::vector<KvObject *>{b, c}));

    EXPECT_EQ(KvObject_CallMethod(&nonCallableAttrObj, "anything", "(O)", a), nullptr);
    expectRaised(KvExc_TypeError, "attribute of type 'tuple' is not callable");
    KvObject *missing = KvUnicode_FromString("missing");
    // Earlier calls in this test raised the counter; from zero, it proves that the failed lookup
    // called nothing.
    got.calls = 0;
    EXPECT_EQ(KvObject_CallMethodObjArgs(&withMethodObj, missing, a, nullptr), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_AttributeError);
    KvErr_Clear();
    EXPECT_EQ(got.calls, 0);
    Kv_DECREF(missing);
    Kv_DECREF(name);
}

TEST_F(CallTest, NativeStackGuardTripsBeforeTpCall) {
    KvThreadState *ts = _KvThreadState_GET();
    uintptr_t soft = ts->c_stack_soft_limit, hard = ts->c_stack_hard_limit;
    // Pretend the soft limit lies above us; the hard limit stays far below.
    ts->c_stack_soft_limit = UINTPTR_MAX;
    ts->c_stack_hard_limit = 0;
    KvObject *r = KvObject_CallNoArgs(&tupleCallObj);
    // The limits go back before any check, because a failing ASSERT leaves the test at once and
    // strOf below makes calls that would meet the altered limits.
    ts->c_stack_soft_limit = soft;
    ts->c_stack_hard_limit = hard;
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_RecursionError);
    KvObject *exc = KvErr_GetRaisedException();
    std::string text = strOf(exc);
    EXPECT_EQ(text.rfind("Stack overflow (used ", 0), 0u) << text;
    EXPECT_NE(text.find(" kB) while calling a Kavrel object"), std::string::npos) << text;
    EXPECT_EQ(got.calls, 0);
    Kv_DECREF(exc);
}

}  // namespace
