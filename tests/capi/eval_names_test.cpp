// tests/capi/eval_names_test.cpp: name lookup for the evaluation loop (names, globals,
// stores and deletes), from-import errors, lazy-module lists, builtins of globals, the
// frame accessors without a running frame, and the small evaluation services.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "internal/eval_names.h"
#include "internal/frame.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

/// A dict built from "key", value pairs (values are ints).
KvObject *dictOf(std::initializer_list<std::pair<const char *, long>> items) {
    // Each value is released once the dict holds it, so the returned dict, owned by the caller, is
    // the sole holder of the pairs made here.
    KvObject *d = KvDict_New();
    for (const auto &[k, v] : items) {
        KvObject *val = KvLong_FromLong(v);
        KvDict_SetItemString(d, k, val);
        Kv_DECREF(val);
    }
    return d;
}

// Consumes the reference. The object is taken out as a counted reference of its own before r is
// closed, so it stays alive for the repr. A null reference becomes the pending error's text, which
// lets the callers compare results and failures as plain strings.
std::string takeRef(KvTaggedRef r) {
    if (kvRefIsNull(r)) return "<null: " + kvtest::pendingMessage() + ">";
    KvObject *o = _KvRef_AsNewObject(r);
    _KvRef_Close(r);
    std::string s = kvtest::repr(o);
    Kv_DECREF(o);
    return s;
}

// Each name sits in one scope fewer than the one before: "a" is in all three dicts and must give
// the locals' 1, "b" gives the globals' 3, "c" is found only in the builtins as 6, and "d" is
// nowhere.
TEST(EvalNames, LoadNameSearchesLocalsGlobalsBuiltins) {
    KvObject *locals = dictOf({{"a", 1}});
    KvObject *globals = dictOf({{"a", 2}, {"b", 3}});
    KvObject *builtinsDict = dictOf({{"a", 4}, {"b", 5}, {"c", 6}});
    // Builtins that are not a dict are read as a mapping.
    KvObject *builtins = KvDictProxy_New(builtinsDict);
    ASSERT_NE(builtins, nullptr) << kvtest::pendingMessage();
    // The lookup only needs the three namespace fields, so a zeroed block stands in for a frame
    // that is never run or pushed. The alignas is required because a plain unsigned char array may
    // be aligned too loosely for KvEvalFrame.
    alignas(KvEvalFrame) unsigned char storage[sizeof(KvEvalFrame)] = {};
    auto *frame = reinterpret_cast<KvEvalFrame *>(storage);
    frame->frame_locals = locals;
    frame->frame_globals = globals;
    frame->frame_builtins = builtins;
    KvThreadState *ts = _KvThreadState_GET();
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {{"a", "1"}, {"b", "3"}, {"c", "6"}, {"d", "<error: NameError: name 'd' is not defined>"}};
    for (const auto &c : cases) {
        KvObject *n = KvUnicode_FromString(c.name);
        KvObject *v = _KvEval_LoadName(ts, frame, n);
        EXPECT_EQ(kvtest::repr(v), c.expected) << c.name;
        // v is null for "d", hence the null-tolerant release.
        Kv_XDECREF(v);
        Kv_DECREF(n);
    }
    // Missing locals are an error in themselves: "a" is still in the globals and the builtins, yet
    // the lookup must not fall through to them.
    frame->frame_locals = nullptr;
    KvObject *n = KvUnicode_FromString("a");
    EXPECT_EQ(_KvEval_LoadName(ts, frame, n), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: no locals found");
    for (KvObject *o : {n, locals, globals, builtinsDict, builtins}) Kv_DECREF(o);
}

TEST(EvalNames, LoadGlobalThroughDictsAndMappings) {
    KvObject *globals = dictOf({{"g", 1}});
    KvObject *builtinsDict = dictOf({{"b", 2}});
    KvObject *proxy = KvDictProxy_New(builtinsDict);
    // The same three lookups run with the builtins as a real dict and then as a mapping proxy over
    // it; values and message must not differ.
    for (KvObject *builtins : {builtinsDict, proxy}) {
        const struct {
            const char *name;
            const char *expected;
        } cases[] = {{"g", "1"}, {"b", "2"}, {"zz", "<null: NameError: name 'zz' is not defined>"}};
        for (const auto &c : cases) {
            KvObject *n = KvUnicode_FromString(c.name);
            // Starts as null so that a failed lookup, which must leave no value in the slot,
            // reaches the error branch of takeRef.
            KvTaggedRef out = kvRefNull;
            _KvEval_LoadGlobalStackRef(globals, builtins, n, &out);
            EXPECT_EQ(takeRef(out), c.expected) << c.name;
            Kv_DECREF(n);
        }
    }
    for (KvObject *o : {globals, builtinsDict, proxy}) Kv_DECREF(o);
}

TEST(EvalNames, StoreAndDeleteNames) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *locals = KvDict_New();
    KvObject *n = KvUnicode_FromString("x"), *v = KvLong_FromLong(7);
    EXPECT_EQ(_KvEval_StoreName(ts, v, n, locals), 0);
    EXPECT_EQ(kvtest::repr(locals), "{'x': 7}");
    // A null value means delete. The first delete removes the 'x' stored above, so the second
    // finds nothing and must fail.
    EXPECT_EQ(_KvEval_StoreName(ts, nullptr, n, locals), 0);
    EXPECT_NE(_KvEval_StoreName(ts, nullptr, n, locals), 0);
    EXPECT_EQ(kvtest::pendingMessage(), "NameError: name 'x' is not defined")
        << "the KeyError of the mapping is replaced";
    // With no namespace at all the call fails before any mapping is touched, and the value
    // argument decides the wording: non-null says storing, null says deleting.
    EXPECT_NE(_KvEval_StoreName(ts, v, n, nullptr), 0);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: no locals found when storing 'x'");
    EXPECT_NE(_KvEval_StoreName(ts, nullptr, n, nullptr), 0);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: no locals found when deleting 'x'");
    for (KvObject *o : {locals, n, v}) Kv_DECREF(o);
}

TEST(EvalNames, ImportFromMissingNameMessages) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *mod = KvModule_New("pkg");
    KvObject *present = KvLong_FromLong(1);
    KvObject_SetAttrString(mod, "here", present);
    KvObject *here = KvUnicode_FromString("here"), *missing = KvUnicode_FromString("missing");
    KvObject *v = _KvEval_ImportFrom(ts, mod, here);
    EXPECT_EQ(kvtest::repr(v), "1");
    Kv_XDECREF(v);
    // The module has no __file__ yet, so the message falls back to "unknown location". Setting
    // __file__ below and repeating the same import shows the path in its place.
    EXPECT_EQ(_KvEval_ImportFrom(ts, mod, missing), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ImportError: cannot import name 'missing' from 'pkg' (unknown location)");
    KvObject *file = KvUnicode_FromString("/src/pkg.kv");
    KvObject_SetAttrString(mod, "__file__", file);
    EXPECT_EQ(_KvEval_ImportFrom(ts, mod, missing), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ImportError: cannot import name 'missing' from 'pkg' (/src/pkg.kv)");
    for (KvObject *o : {mod, present, here, missing, file}) Kv_DECREF(o);
}

TEST(EvalNames, LazyModuleLists) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *globals = KvDict_New();
    KvObject *lazyList = Kv_BuildValue("[s]", "x");
    KvDict_SetItemString(globals, "__lazy_modules__", lazyList);
    KvObject *zero = KvLong_FromLong(0);
    const struct {
        const char *name;
        int expected;
    } cases[] = {{"x", 1}, {"y", 0}};
    for (const auto &c : cases) {
        KvObject *n = KvUnicode_FromString(c.name);
        EXPECT_EQ(_KvEval_ModuleListsLazy(ts, globals, n, zero), c.expected) << c.name;
        Kv_DECREF(n);
    }
    // An empty name is rejected with -1 only when the globals carry a __lazy_modules__ list. The
    // same empty string gives 0 for globals without the list and for null globals, so those cases
    // are settled before the name is examined.
    KvObject *empty = KvUnicode_FromString("");
    EXPECT_EQ(_KvEval_ModuleListsLazy(ts, globals, empty, zero), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: Empty module name");
    KvObject *plain = KvDict_New();
    EXPECT_EQ(_KvEval_ModuleListsLazy(ts, plain, empty, zero), 0) << "no __lazy_modules__";
    EXPECT_EQ(_KvEval_ModuleListsLazy(ts, nullptr, empty, zero), 0);
    for (KvObject *o : {globals, lazyList, zero, empty, plain}) Kv_DECREF(o);
}

TEST(EvalNames, BuiltinsOfGlobals) {
    KvObject *globals = KvDict_New();
    // Null without a pending error means the globals simply have no builtins entry; a caller has
    // to check the error state to tell that from a failure.
    EXPECT_EQ(_KvGlobals_LookupBuiltins(globals), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvObject *b = dictOf({{"len", 1}});
    EXPECT_EQ(_KvGlobals_StoreBuiltins(globals, b), 0);
    KvObject *found = _KvGlobals_LookupBuiltins(globals);
    EXPECT_EQ(found, b);
    // The lookup hands out a new reference, even though it is the very object that was stored.
    Kv_XDECREF(found);
    KvObject *other = KvDict_New();
    EXPECT_EQ(_KvEval_SetDefaultBuiltins(_KvThreadState_GET(), other), 0);
    for (KvObject *o : {globals, b, other}) Kv_DECREF(o);
}

TEST(EvalNames, AccessorsWithoutAFrame) {
    ASSERT_EQ(_KvEval_CurrentCompleteFrame(), nullptr) << "tests run outside the loop";
    EXPECT_EQ(KvEval_GetGlobals(), nullptr);
    EXPECT_EQ(KvEval_GetFrame(), nullptr);
    EXPECT_EQ(KvEval_GetFrameGlobals(), nullptr);
    // Checked before the locals accessors run, because those raise when there is no frame, while
    // the three calls above return null silently.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // Without a frame the builtins come from the interpreter state.
    EXPECT_EQ(KvEval_GetBuiltins(), _KvInterpreterState_GET()->builtins);
    EXPECT_EQ(KvEval_GetLocals(), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: frame does not exist");
    EXPECT_EQ(KvEval_GetFrameLocals(), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: frame does not exist");
    KvCompileOptions flags = {0, 16};
    // No frame can contribute flags here, so the result depends on the struct alone: 0 as
    // initialised, 1 once flags holds KvCF_ONLY_AST.
    EXPECT_EQ(KvEval_MergeCompilerFlags(&flags), 0);
    flags.flags = KvCF_ONLY_AST;
    EXPECT_EQ(KvEval_MergeCompilerFlags(&flags), 1);
}

TEST(EvalServices, SliceIndicesFuncNamesAndExtraIndices) {
    const struct {
        KvObject *start, *stop;
        // Negative indices count from the end and are then clamped to the length. For length 5, -3
        // becomes 2 and a None stop becomes 5; -10 becomes -5 and is clamped to 0, while 99 is
        // clamped to 5; a stop of -1 becomes 4.
        Kv_ssize_t length, s, e;
    } cases[] = {
        {KvLong_FromLong(-3), Kv_NewRef(Kv_None), 5, 2, 5},
        {KvLong_FromLong(-10), KvLong_FromLong(99), 5, 0, 5},
        {Kv_NewRef(Kv_None), KvLong_FromLong(-1), 5, 0, 4},
    };
    for (const auto &c : cases) {
        // -7 is not an expected result in any row, so a call that reports success without writing
        // its outputs is caught.
        Kv_ssize_t s = -7, e = -7;
        EXPECT_EQ(_KvEval_UnpackIndices(c.start, c.stop, c.length, &s, &e), 1);
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(e, c.e);
        Kv_DECREF(c.start);
        Kv_DECREF(c.stop);
    }
    Kv_ssize_t s, e;
    // A return of 0 has two meanings: a negative length gives it with no error set, and an
    // unusable index gives it with a TypeError pending.
    EXPECT_EQ(_KvEval_UnpackIndices(Kv_None, Kv_None, -1, &s, &e), 0);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvObject *bad = KvUnicode_FromString("x");
    EXPECT_EQ(_KvEval_UnpackIndices(bad, Kv_None, 3, &s, &e), 0);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: slice indices must be integers or have an __index__ method");

    // For an object that is not callable the name is its type's name, and the description begins
    // with a space so that the two join into "str object".
    EXPECT_STREQ(KvEval_GetFuncName(bad), "str");
    EXPECT_STREQ(KvEval_GetFuncDesc(bad), " object");
    Kv_DECREF(bad);

    Kv_ssize_t last = -1;
    int handed = 0;
    // 300 requests are more than the index range can satisfy, so the loop ends on a refusal. The
    // highest index handed out is 253, and a further request gets -1 without raising.
    for (int i = 0; i < 300; i++) {
        Kv_ssize_t idx = KvUnstable_Eval_RequestCodeExtraIndex(nullptr);
        if (idx < 0) break;
        last = idx;
        handed++;
    }
    EXPECT_EQ(last, 253);
    EXPECT_EQ(KvUnstable_Eval_RequestCodeExtraIndex(nullptr), -1);
    EXPECT_EQ(KvErr_Occurred(), nullptr);

    KvThreadState *ts = _KvThreadState_GET();
    // Tracing is a nesting count, not a flag, so the checks are relative to the value found on
    // entry.
    int before = ts->tracing;
    KvThreadState_EnterTracing(ts);
    EXPECT_EQ(ts->tracing, before + 1);
    KvThreadState_LeaveTracing(ts);
    EXPECT_EQ(ts->tracing, before);
    KvObject *hook = KvLong_FromLong(1);
    EXPECT_EQ(_KvEval_ReplaceAsyncGenFirstIterHook(hook), 0);
    EXPECT_EQ(ts->async_gen_firstiter, hook);
    // Passing null removes the hook, so the thread state no longer points at this test's object
    // when it is released below.
    EXPECT_EQ(_KvEval_ReplaceAsyncGenFirstIterHook(nullptr), 0);
    EXPECT_EQ(ts->async_gen_firstiter, nullptr);
    Kv_DECREF(hook);
}

}  // namespace

namespace {

// A module whose __spec__ has a true _initializing attribute is still being imported. A missing
// name then gets the circular-import hint in place of the location shown for a finished module.
TEST(EvalNames, ImportFromAPartiallyInitialisedModule) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *mod = KvModule_New("half");
    KvObject *kwds = Kv_BuildValue("{sO}", "_initializing", Kv_True);
    // The dict's entries become attributes of the namespace object, which is all the spec this
    // check needs.
    KvObject *spec = _KvNamespace_New(kwds);
    ASSERT_NE(spec, nullptr) << kvtest::pendingMessage();
    KvObject_SetAttrString(mod, "__spec__", spec);
    KvObject *missing = KvUnicode_FromString("later");
    EXPECT_EQ(_KvEval_ImportFrom(ts, mod, missing), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(),
              "ImportError: cannot import name 'later' from partially initialized module 'half' "
              "(most likely due to a circular import)");
    for (KvObject *o : {mod, kwds, spec, missing}) Kv_DECREF(o);
}

}  // namespace
