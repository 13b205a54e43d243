// tests/capi/eval_entry_test.cpp: binding call arguments into a Kavrel function's frame: defaults,
// keyword arguments, extra positional/keyword collectors, and every binding error message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "compile.h"
#include "internal/arena.h"
#include "internal/eval_entry.h"
#include "internal/parser.h"
#include "test_support.h"

namespace {

/// The function named `name` defined at the top of src, built from its compiled code object.
/// New reference, or null (the test then fails with the pending error).
KvObject *function(const char *src, const char *name, KvObject *defaults = nullptr, KvObject *kwdefaults = nullptr) {
    // The source is only parsed and compiled; the module body never runs. The function is
    // therefore assembled by hand from its code object, and default values written in the source
    // have no effect unless the caller passes them in as well.
    KvArena *arena = _KvArena_New();
    KvObject *filename = KvUnicode_FromString("<t>");
    KvAstMod *mod = _KvParser_ParseString(src, Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
    KvObject *module = mod ? _KvAST_Compile(mod, filename, nullptr, 0, arena, nullptr) : nullptr;
    // The tree is needed until compiling ends, so the arena goes only now. This also covers the
    // failure path, where module is null.
    _KvArena_Free(arena);
    Kv_DECREF(filename);
    if (!module) return nullptr;
    // These are borrowed from module, as is the code object found below, so module must stay alive
    // until the function has been built.
    KvObject *consts = reinterpret_cast<KvCodeObj *>(module)->co_consts;
    KvObject *code = nullptr;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(consts); i++) {
        KvObject *c = KvTuple_GET_ITEM(consts, i);
        // Constants can be of other types, so the type test has to come before the cast. Comparing
        // with the type of module works because module is itself a code object.
        if (KV_TYPE(c) == KV_TYPE(module) && KvUnicode_CompareWithASCIIString(reinterpret_cast<KvCodeObj *>(c)->co_name, name) == 0)
            code = c;
    }
    KvObject *result = nullptr;
    if (code) {
        KvObject *globals = KvDict_New();
        KvObject *builtins = KvDict_New();
        KvObject *qualname = KvUnicode_FromString(name);
        // Globals and builtins are empty dictionaries, so a source given to this helper should use
        // nothing beyond its own parameters and constants. The one string serves two of the name
        // slots.
        KvFrameConstructor desc{globals, builtins, qualname, qualname, code, defaults, kwdefaults, nullptr};
        result = reinterpret_cast<KvObject *>(_KvFunction_NewFromParts(&desc));
        // Only references made here are dropped; defaults and kwdefaults still belong to the
        // caller.
        Kv_DECREF(globals);
        Kv_DECREF(builtins);
        Kv_DECREF(qualname);
    }
    Kv_DECREF(module);
    return result;
}

/// Calls func with positional ints and keyword ints; the result's repr or "TypeError: ...".
std::string call(KvObject *func, std::vector<long> pos, std::vector<std::pair<const char *, long>> kws = {}) {
    // One flat array holds the positional values first and the keyword values after them, with
    // kwnames naming that tail. For example, positional {1} with keyword a=2 gives args [1, 2] and
    // kwnames ("a").
    std::vector<KvObject *> args;
    for (long v : pos) args.push_back(KvLong_FromLong(v));
    KvObject *kwnames = nullptr;
    if (!kws.empty()) {
        kwnames = KvTuple_New(static_cast<Kv_ssize_t>(kws.size()));
        for (size_t i = 0; i < kws.size(); i++) {
            // The tuple takes over each new name, so releasing the tuple later is enough.
            KvTuple_SET_ITEM(kwnames, static_cast<Kv_ssize_t>(i), KvUnicode_FromString(kws[i].first));
            args.push_back(KvLong_FromLong(kws[i].second));
        }
    }
    // The count passed is that of the positional values alone; adding the keyword values to it
    // would bind them by position. With no keywords, kwnames stays null rather than being an empty
    // tuple.
    KvObject *r = _KvEval_RunFunctionVector(_KvThreadState_GET(), func, nullptr, args.data(), pos.size(), kwnames);
    for (KvObject *a : args) Kv_DECREF(a);
    Kv_XDECREF(kwnames);
    // Success and failure both end up as one string, so a test can compare either with a literal.
    std::string out = r ? kvtest::repr(r) : kvtest::pendingMessage();
    Kv_XDECREF(r);
    return out;
}

// Owns one function reference for the length of a test, even when an ASSERT returns early. Null is
// accepted, so a failed build can be wrapped first and checked after. Do not copy an Fn: both
// copies would release the same reference.
struct Fn {
    KvObject *f;
    explicit Fn(KvObject *obj) : f(obj) {}
    ~Fn() { Kv_XDECREF(f); }
};

TEST(EvalEntry, DefaultsKeywordsAndCollectors) {
    // Holds the value for b, since the "b=5" in the source is never evaluated. A tuple of one
    // default applies to the last parameter.
    KvObject *defs = Kv_BuildValue("(i)", 5);
    Fn f{function("def f(a, b=5):\n    return b\n", "f", defs)};
    // Dropped before any call, so the first check below also relies on the function holding its
    // own reference to the tuple.
    Kv_DECREF(defs);
    ASSERT_NE(f.f, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(call(f.f, {1}), "5");
    EXPECT_EQ(call(f.f, {1, 2}), "2");
    // No positional values here: args is [1, 7] with a count of 0, and both parameters are filled
    // by name.
    EXPECT_EQ(call(f.f, {}, {{"a", 1}, {"b", 7}}), "7");
    Fn g{function("def g(a, *rest, **kw):\n    return rest\n", "g")};
    ASSERT_NE(g.f, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(call(g.f, {1}), "()");
    // The 1 binds to a, 2 and 3 overflow into rest, and z goes to kw without disturbing rest.
    EXPECT_EQ(call(g.f, {1, 2, 3}, {{"z", 1}}), "(2, 3)");
    Fn h{function("def h(**kw):\n    return kw\n", "h")};
    ASSERT_NE(h.f, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(call(h.f, {}, {{"z", 1}}), "{'z': 1}");
}

TEST(EvalEntry, BindingErrors) {
    KvObject *defs = Kv_BuildValue("(i)", 1);
    // Gives d a default from outside the source, so of the two keyword-only parameters of h only k
    // can be reported missing.
    KvObject *kwdefs = Kv_BuildValue("{s:i}", "d", 2);
    Fn three{function("def f(a, b, c):\n    pass\n", "f")};
    Fn two{function("def f(a, b):\n    pass\n", "f")};
    Fn dflt{function("def f(a, b=1):\n    pass\n", "f", defs)};
    Fn posonly{function("def g(a, /, b):\n    pass\n", "g")};
    Fn kwonly{function("def h(*, k, d):\n    pass\n", "h", nullptr, kwdefs)};
    Fn kwonly2{function("def k(a, *, x, y):\n    pass\n", "k")};
    Kv_DECREF(defs);
    Kv_DECREF(kwdefs);
    ASSERT_TRUE(three.f && two.f && dflt.f && posonly.f && kwonly.f && kwonly2.f) << kvtest::pendingMessage();
    // The next three checks cover each form of the name list: commas with a final "and" for three,
    // a bare "and" for two, and the singular "argument" for one.
    EXPECT_EQ(call(three.f, {}), "TypeError: f() missing 3 required positional arguments: 'a', 'b', and 'c'");
    EXPECT_EQ(call(three.f, {1}), "TypeError: f() missing 2 required positional arguments: 'b' and 'c'");
    EXPECT_EQ(call(three.f, {1, 2}), "TypeError: f() missing 1 required positional argument: 'c'");
    EXPECT_EQ(call(two.f, {1, 2, 3}), "TypeError: f() takes 2 positional arguments but 3 were given");
    // Two parameters with one default give the range 1 to 2; without defaults, as in the check
    // above, a single number is reported.
    EXPECT_EQ(call(dflt.f, {1, 2, 3}), "TypeError: f() takes from 1 to 2 positional arguments but 3 were given");
    // The positional 1 has already filled a when the keyword a=2 arrives.
    EXPECT_EQ(call(two.f, {1}, {{"a", 2}}), "TypeError: f() got multiple values for argument 'a'");
    EXPECT_EQ(call(two.f, {1, 2}, {{"x", 2}}), "TypeError: f() got an unexpected keyword argument 'x'");
    // Here a stands before the slash, so its name cannot be used as a keyword and only it is
    // listed; b is accepted.
    EXPECT_EQ(call(posonly.f, {}, {{"a", 1}, {"b", 2}}),
              "TypeError: g() got some positional-only arguments passed as keyword arguments: 'a'");
    EXPECT_EQ(call(kwonly.f, {}), "TypeError: h() missing 1 required keyword-only argument: 'k'");
    // When keyword-only arguments accompany surplus positional ones, the message counts the two
    // kinds separately.
    EXPECT_EQ(call(kwonly.f, {1}, {{"k", 1}}),
              "TypeError: h() takes 0 positional arguments but 1 positional argument (and 1 keyword-only argument) "
              "were given");
    EXPECT_EQ(call(kwonly2.f, {1}), "TypeError: k() missing 2 required keyword-only arguments: 'x' and 'y'");
}

TEST(EvalCalls, DepthBudgetAndLimitChanges) {
    // The depth state belongs to the running thread and is shared with later tests, so it is saved
    // here and put back at the end. The checks are all EXPECT, which lets the restoring lines run
    // even after a failure.
    KvThreadState *tstate = _KvThreadState_GET();
    int saved = Kv_GetRecursionLimit();
    int remaining = tstate->recursion_remaining;
    Kv_SetRecursionLimit(saved + 100);
    EXPECT_EQ(Kv_GetRecursionLimit(), saved + 100);
    EXPECT_EQ(tstate->recursion_remaining, remaining + 100);   // running frames keep their count
    Kv_SetRecursionLimit(saved);
    EXPECT_EQ(tstate->recursion_remaining, remaining);

    // With a budget of one, the first entry uses it up and returns 0; the second returns 1 and
    // leaves the error pending.
    tstate->recursion_remaining = 1;
    EXPECT_EQ(_Kv_EnterFrameDepth(tstate), 0);
    EXPECT_EQ(_Kv_EnterFrameDepth(tstate), 1);
    EXPECT_EQ(kvtest::pendingMessage(), "RecursionError: maximum recursion depth exceeded");
    tstate->recursion_headroom = 1;   // while the error is being raised, frames may still run
    EXPECT_EQ(_Kv_EnterFrameDepth(tstate), 0);
    tstate->recursion_headroom = 0;
    // Undoes the entries made above, which have no matching exits.
    tstate->recursion_remaining = remaining;
}

TEST(EvalCalls, StackReferenceArraysAndCalls) {
    // Eleven slots are one spare at the front plus ten arguments, which is why a result that fits
    // begins at scratch + 1.
    KvObject *scratch[11];
    std::vector<KvTaggedRef> words;
    for (int i = 0; i < 12; i++) words.push_back(_KvRef_FromNewRef(KvLong_FromLong(i)));
    KvObject **small = _KvObjectArray_FromStackRefArray(words.data(), 10, scratch);
    EXPECT_EQ(small, scratch + 1);   // ten arguments fit the caller's array
    // Eleven arguments are one too many for scratch, so the result must lie elsewhere.
    KvObject **big = _KvObjectArray_FromStackRefArray(words.data(), 11, scratch);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big, scratch + 1);
    EXPECT_EQ(KvLong_AsLong(big[10]), 10);
    // Both arrays go through the same call with scratch beside them, whether or not scratch holds
    // the arguments.
    _KvObjectArray_Free(big, scratch);
    _KvObjectArray_Free(small, scratch);

    // dict of pairs, consuming the words
    KvObject *map = _Kv_BuildMap_StackRefSteal(words.data(), 2);
    EXPECT_EQ(kvtest::repr(map), "{0: 1, 2: 3}");
    Kv_XDECREF(map);
    EXPECT_TRUE(kvRefIsNull(words[0]));
    // The two pairs consumed words 0 to 3; the remaining eight are still owned here.
    for (size_t i = 4; i < words.size(); i++) _KvRef_Close(words[i]);

    KvObject *pairs = Kv_BuildValue("[i]", 7);
    KvTaggedRef arg = _KvRef_FromNewRef(pairs);
    KvObject *copyMethod = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvList_Type), "copy");
    ASSERT_NE(copyMethod, nullptr) << kvtest::pendingMessage();
    // The method was fetched from the type, so the list travels as its first argument. Callable
    // and argument are both consumed, hence no release of either afterwards.
    KvObject *copy = _Kv_VectorCall_StackRefSteal(_KvRef_FromNewRef(copyMethod), &arg, 1, kvRefNull);
    EXPECT_EQ(kvtest::repr(copy), "[7]");
    Kv_XDECREF(copy);
}


// Native entries the tests call through the fast helpers: each returns (self, count, first or None).
KvObject *echoFast(KvObject *self, KvObject *const *args, Kv_ssize_t n) {
    // A null self is shown as None, and args[0] is read only when there is at least one argument.
    return Kv_BuildValue("(OnO)", self ? self : Kv_None, n, n > 0 ? args[0] : Kv_None);
}
KvObject *echoFastKw(KvObject *self, KvObject *const *args, Kv_ssize_t n, KvObject *kwnames) {
    // Makes the call fail if a helper passes names when there are no keywords.
    if (kwnames) return KvErr_Format(KvExc_AssertionError, "keyword names were passed");
    return echoFast(self, args, n);
}

TEST(EvalCalls, StackReferenceHelpersForNativeCallers) {
    auto word = [](KvObject *o) { return _KvRef_FromNewRef(o); };
    // Strings joined, the words consumed.
    KvTaggedRef parts[] = {word(KvUnicode_FromString("ab")), word(KvUnicode_FromString("")),
                           word(KvUnicode_FromString("cd"))};
    // The empty middle part checks that it adds nothing to the result yet is consumed like the
    // others.
    KvObject *joined = _Kv_BuildString_StackRefSteal(parts, 3);
    EXPECT_EQ(kvtest::repr(joined), "'abcd'");
    Kv_XDECREF(joined);
    for (KvTaggedRef w : parts) EXPECT_TRUE(kvRefIsNull(w));

    // Built-in functions: self is the bound object, or null for a static entry; the words stay.
    static KvMethodEntry fastDef = {"echo", KV_CFUNC(echoFast), METH_VECTOR, nullptr};
    static KvMethodEntry kwDef = {"echo", KV_CFUNC(echoFastKw), METH_VECTOR | METH_KWARGS, nullptr};
    static KvMethodEntry staticDef = {"echo", KV_CFUNC(echoFast), METH_VECTOR | METH_STATIC, nullptr};
    KvObject *owner = KvUnicode_FromString("owner");
    KvObject *fast = KvCFunction_NewEx(&fastDef, owner, nullptr);
    KvObject *fastKw = KvCFunction_NewEx(&kwDef, owner, nullptr);
    KvObject *fastStatic = KvCFunction_NewEx(&staticDef, nullptr, nullptr);
    ASSERT_TRUE(fast && fastKw && fastStatic) << kvtest::pendingMessage();
    KvTaggedRef args[] = {word(KvLong_FromLong(5)), word(KvLong_FromLong(6))};
    // The five calls run while this table is being built and share the same args, which works only
    // because these helpers leave the words alone. In the first descriptor row, 5 is left out of
    // the count, so echoFast sees one argument, 6.
    const struct {
        KvObject *result;
        const char *want;
    } calls[] = {
        {_Kv_BuiltinCallFast_StackRef(_KvRef_Borrow(fast), args, 2), "('owner', 2, 5)"},
        {_Kv_BuiltinCallFastWithKeywords_StackRef(_KvRef_Borrow(fastKw), args, 2), "('owner', 2, 5)"},
        {_Kv_BuiltinCallFast_StackRef(_KvRef_Borrow(fastStatic), args, 0), "(None, 0, None)"},
        // Method descriptors take the first word as self and pass the rest.
        {_KvCallMethodDescriptorFast_StackRef(_KvRef_Borrow(fast), echoFast, owner, args, 2), "('owner', 1, 6)"},
        {_KvCallMethodDescriptorFastWithKeywords_StackRef(_KvRef_Borrow(fast), echoFastKw, owner, args, 1),
         "('owner', 0, None)"},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(c.result ? kvtest::repr(c.result) : kvtest::pendingMessage(), c.want);
        Kv_XDECREF(c.result);
    }
    EXPECT_EQ(KvLong_AsLong(kvRefObject(args[1])), 6);  // left to the caller
    for (KvTaggedRef w : args) _KvRef_Close(w);

    // A built-in class through its own vector entry.
    ASSERT_NE(KvLong_Type.tp_vectorcall, nullptr);
    KvTaggedRef text = word(KvUnicode_FromString("42"));
    KvObject *number = _Kv_CallBuiltinClass_StackRef(_KvRef_Borrow(reinterpret_cast<KvObject *>(&KvLong_Type)), &text, 1);
    EXPECT_EQ(number ? kvtest::repr(number) : kvtest::pendingMessage(), "42");
    Kv_XDECREF(number);
    _KvRef_Close(text);

    // The instrumented call without instrumentation is the plain call, and consumes its words.
    KvTaggedRef one = word(KvLong_FromLong(1));
    // The callable is consumed too, so an extra reference is passed and fast stays valid until the
    // end of the test.
    KvObject *viaInstr = _Kv_VectorCallInstrumentation_StackRefSteal(word(Kv_NewRef(fast)), &one, 1, kvRefNull, 0,
                                                                     nullptr, nullptr, _KvThreadState_GET());
    EXPECT_EQ(viaInstr ? kvtest::repr(viaInstr) : kvtest::pendingMessage(), "('owner', 1, 1)");
    Kv_XDECREF(viaInstr);
    EXPECT_TRUE(kvRefIsNull(one));

    // Method-form loads: a method comes back unbound with the owner; any other attribute alone.
    KvObject *list = Kv_BuildValue("[i]", 3);
    const struct {
        const char *name;
        const char *attr;  // repr of what lands in out, or the pending error
        bool ownerBack;
    } loads[] = {
        {"append", "<method 'append' of 'list' objects>", true},
        {"__class__", "<class 'list'>", false},
        {"nope", "AttributeError: 'list' object has no attribute 'nope'", false},
    };
    for (const auto &l : loads) {
        KvObject *name = KvUnicode_InternFromString(l.name);
        // Starts as the error marker, so a load that never wrote to out could not pass for one
        // that set it to null.
        KvTaggedRef out = kvRefError;
        // The load consumes its owner word, so every round hands over a fresh reference to list.
        KvTaggedRef self = _Kv_LoadAttr_StackRefSteal(_KvThreadState_GET(), word(Kv_NewRef(list)), name, &out);
        EXPECT_EQ(kvRefIsNull(out) ? kvtest::pendingMessage() : kvtest::repr(kvRefObject(out)), l.attr) << l.name;
        EXPECT_EQ(!kvRefIsNull(self), l.ownerBack) << l.name;
        if (!kvRefIsNull(self)) EXPECT_EQ(kvRefObject(self), list);
        if (!kvRefIsNull(out)) _KvRef_Close(out);
        if (!kvRefIsNull(self)) _KvRef_Close(self);
        Kv_DECREF(name);
    }
    // Back to the single reference held here: neither the method, the plain attribute nor the
    // failed lookup kept or lost one.
    EXPECT_EQ(Kv_REFCNT(list), 1);
    Kv_DECREF(list);

    _Kv_RequireThreadState(_KvThreadState_GET());  // a live thread state passes
    for (KvObject *o : {fast, fastKw, fastStatic, owner}) Kv_DECREF(o);
}
}  // namespace
