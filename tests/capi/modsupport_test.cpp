// tests/capi/modsupport_test.cpp: value building, module population, the ABI record
// check, module definitions (single- and multi-phase), module objects and capsules.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/module.h"
#include "internal/state.h"

namespace {

// Looks the function up in the running process by name, so that tests needing integers can be
// skipped or cut short when that part is absent.
bool haveInts() { return dlsym(RTLD_DEFAULT, "KvLong_FromLong") != nullptr; }
bool haveLists() { return dlsym(RTLD_DEFAULT, "KvList_New") != nullptr; }

// Returns a new reference, which the caller has to drop.
KvObject *str(const char *s) { return KvUnicode_FromString(s); }

// Copies the text, so the result outlives the object. It does not consume the reference. A null
// object and a failed conversion both give "<null>", which makes a comparison fail with a readable
// value instead of crashing.
std::string utf8(KvObject *o) {
    const char *s = o ? KvUnicode_AsUTF8(o) : nullptr;
    return s ? s : "<null>";
}

std::string reprOf(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    // The text is copied out before the repr object is dropped, since the pointer read by `utf8`
    // belongs to that object. A failed repr also has its error cleared, so that it does not trip
    // the check in `TearDown`.
    std::string out = utf8(r);
    Kv_XDECREF(r);
    if (!r) KvErr_Clear();
    return out;
}

// Checks the pending error and consumes it, so a test can go on to provoke the next one. The class
// must match exactly; a subclass does not pass. The message is the exception's `str()`, which for
// a KeyError is the quoted key.
void expectError(KvObject *cls, const std::string &message) {
    // A fatal assertion in a helper returns from the helper alone. The calling test carries on
    // after a missing error.
    ASSERT_NE(KvErr_Occurred(), nullptr) << "expected: " << message;
    EXPECT_EQ(KvErr_Occurred(), cls) << message;
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *s = KvObject_Str(exc);
    EXPECT_EQ(utf8(s), message);
    Kv_XDECREF(s);
    Kv_DECREF(exc);
}

class ModSupport : public ::testing::Test {
protected:
    void SetUp() override {
        // creation from a definition needs the import machinery's modules mapping
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // The mapping is created just once, by the first test that finds it missing, and is then
        // kept for the tests that follow.
        if (interp->modules == nullptr) interp->modules = KvDict_New();
    }
    void TearDown() override {
        // A test that provokes an error must consume it, usually through `expectError`. Clearing
        // afterwards keeps a leftover error from failing the next test as well.
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        KvErr_Clear();
    }
};

// ---- value building ----

TEST_F(ModSupport, BuildValueShapes) {
    // The number of top-level items decides the shape: none gives None, one gives the bare object,
    // and two or more give a tuple. Parentheses force a tuple, so "(s)" yields one of size 1 where
    // "s" yields a string.
    KvObject *v = Kv_BuildValue("");
    EXPECT_EQ(v, Kv_None);
    v = Kv_BuildValue("s", "one");
    EXPECT_EQ(utf8(v), "one");
    Kv_DECREF(v);

    v = Kv_BuildValue("ss", "a", "b");
    ASSERT_TRUE(v && KvTuple_Check(v));
    EXPECT_EQ(KvTuple_GET_SIZE(v), 2);
    Kv_DECREF(v);

    v = Kv_BuildValue("(s)", "a");
    ASSERT_TRUE(v && KvTuple_Check(v));
    EXPECT_EQ(KvTuple_GET_SIZE(v), 1);
    Kv_DECREF(v);

    // Colons, commas and spaces separate items without producing any. The six strings make two
    // entries: "k" to "v", and "t" to the tuple ("x", "y").
    v = Kv_BuildValue("{s:s, s:(s,s)}", "k", "v", "t", "x", "y");
    ASSERT_TRUE(v && KvDict_Check(v));
    EXPECT_EQ(KvDict_GET_SIZE(v), 2);
    Kv_DECREF(v);

    v = Kv_BuildValue("{}");
    ASSERT_TRUE(v && KvDict_Check(v));
    EXPECT_EQ(KvDict_GET_SIZE(v), 0);
    Kv_DECREF(v);

    if (haveLists()) {
        v = Kv_BuildValue("[]");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(KvObject_Size(v), 0);
        Kv_DECREF(v);
    }
}

TEST_F(ModSupport, BuildValueTexts) {
    // "z" accepts a null pointer and turns it into None.
    KvObject *v = Kv_BuildValue("z", nullptr);
    EXPECT_EQ(v, Kv_None);
    // "s#" reads a length after the pointer. A length of 3 takes "abc" from "abcdef", while -1
    // means that the text is measured up to its terminating zero.
    v = Kv_BuildValue("s#", "abcdef", static_cast<Kv_ssize_t>(3));
    EXPECT_EQ(utf8(v), "abc");
    Kv_DECREF(v);
    v = Kv_BuildValue("s#", "abcdef", static_cast<Kv_ssize_t>(-1));
    EXPECT_EQ(utf8(v), "abcdef");
    Kv_DECREF(v);
    // U+00E9 becomes the two bytes C3 A9 in UTF-8, so the expected text is three bytes long for
    // two characters.
    const Kv_wchar wide[] = {u'h', u'\u00e9', 0};
    v = Kv_BuildValue("u", wide);
    EXPECT_EQ(utf8(v), "h\xc3\xa9");
    Kv_DECREF(v);
    // The byte FF cannot occur in UTF-8, so building the string fails with a decode error. The
    // call returns null and does not substitute a character.
    EXPECT_EQ(Kv_BuildValue("s", "\xff"), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_UnicodeDecodeError));
    KvErr_Clear();
}

TEST_F(ModSupport, BuildValueFormatErrors) {
    struct Case {
        const char *format;
        const char *message;
    };
    // The rows cover an unknown letter, a parenthesis that is not closed, a dict with a key but no
    // value, and a "#" with no text code before it. Each one is a SystemError, as the mistake lies
    // in the calling code and not in the data.
    const Case cases[] = {
        {"Q", "bad format char passed to Kv_BuildValue"},
        {"(s", "unmatched paren in format"},
        {"{s}", "Bad dict format"},
        {"#s", "bad format char passed to Kv_BuildValue"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Kv_BuildValue(c.format, "x"), nullptr) << c.format;
        expectError(KvExc_SystemError, c.message);
    }
}

// Stands in for an "O&" converter that fails properly, with an exception set and null returned.
KvObject *failingConverter(void *) {
    KvErr_SetString(KvExc_ValueError, "no");
    return nullptr;
}

// With "N" the caller gives its reference away whatever the outcome. If building stopped at the
// first failure without visiting the remaining items, that reference would leak.
TEST_F(ModSupport, BuildValueConsumesHandedOverReferencesOnFailure) {
    KvObject *owned = str("kept");
    Kv_INCREF(owned);  // one reference for us, one handed over with "N"
    Kv_ssize_t before = KV_REFCNT(owned);
    // The converter fails on the first item, yet the "N" item after it must still be consumed. The
    // count goes from 2 to 1, and the one left is the test's own.
    EXPECT_EQ(Kv_BuildValue("(O&N)", failingConverter, nullptr, owned), nullptr);
    expectError(KvExc_ValueError, "no");
    EXPECT_EQ(KV_REFCNT(owned), before - 1);
    Kv_DECREF(owned);

    // A null object usually means that the call producing it has failed, so an error already
    // pending is kept. When none is pending, as in the second call, a SystemError is raised
    // instead.
    KvErr_SetString(KvExc_KeyError, "first");
    EXPECT_EQ(Kv_BuildValue("O", nullptr), nullptr);
    expectError(KvExc_KeyError, "'first'");
    EXPECT_EQ(Kv_BuildValue("O", nullptr), nullptr);
    expectError(KvExc_SystemError, "NULL object passed to Kv_BuildValue");
}

TEST_F(ModSupport, BuildAndParseRoundTrip) {
    KvObject *obj = str("object");
    // The embedded zero in "a\0b" survives because its length of 3 travels with it. A length
    // measured by the terminator would give 1.
    KvObject *built = Kv_BuildValue("(sz(Os#))", "text", nullptr, obj, "a\0b", static_cast<Kv_ssize_t>(3));
    ASSERT_NE(built, nullptr);
    const char *text = nullptr;
    // Starts as a non-null pointer so that the test can see the parser storing null for the None
    // item.
    const char *none = "x";
    KvObject *back = nullptr;
    const char *data = nullptr;
    Kv_ssize_t len = 0;
    // Parsing hands out pointers into the tuple's items and a borrowed object, so nothing is
    // released for them. They are read before `built` is dropped.
    ASSERT_EQ(KvArg_ParseTuple(built, "sz(Os#)", &text, &none, &back, &data, &len), 1);
    EXPECT_STREQ(text, "text");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(back, obj);
    EXPECT_EQ(std::string(data, len), std::string("a\0b", 3));
    Kv_DECREF(built);
    Kv_DECREF(obj);
}

TEST_F(ModSupport, BuildValueNumbers) {
    if (!haveInts()) GTEST_SKIP() << "integers not built";
    // The values sit near the edges of their types. 4000000000 is above the signed 32-bit maximum
    // of 2147483647, -(1LL << 40) does not fit 32 bits, and ~0ULL is the largest unsigned 64-bit
    // value. Reading them with the wrong width or sign would change them.
    KvObject *v = Kv_BuildValue("(iIkLKnp)", -5, 4000000000u, 7u, -(1LL << 40), ~0ULL, static_cast<Kv_ssize_t>(9), 2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(KvLong_AsLong(KvTuple_GET_ITEM(v, 0)), -5);
    EXPECT_EQ(KvLong_AsUnsignedLong(KvTuple_GET_ITEM(v, 1)), 4000000000u);
    EXPECT_EQ(KvLong_AsLongLong(KvTuple_GET_ITEM(v, 3)), -(1LL << 40));
    EXPECT_EQ(KvLong_AsUnsignedLongLong(KvTuple_GET_ITEM(v, 4)), ~0ULL);
    // "p" converts by truth value, so 2 becomes the True object and not the number 2.
    EXPECT_EQ(KvTuple_GET_ITEM(v, 6), Kv_True);
    Kv_DECREF(v);
}

TEST_F(ModSupport, BuildStackUsesTheCallersArrayForFewItems) {
    KvObject *small[5];
    Kv_ssize_t n = -1;
    // The function takes a `va_list`, so this variadic lambda packs the arguments for it. The
    // format and the count come back through the captured `small` and `n`.
    auto build = [&](const char *format, ...) {
        va_list va;
        va_start(va, format);
        KvObject **r = _Kv_VaBuildStack(small, format, va, &n);
        va_end(va);
        return r;
    };
    KvObject **stack = build("ss", "a", "b");
    // Two items fit into the five places of `small`, so the result is that very array and must not
    // be freed. The items still carry references that the caller has to drop.
    ASSERT_EQ(stack, small);
    EXPECT_EQ(n, 2);
    for (Kv_ssize_t i = 0; i < n; i++) Kv_DECREF(stack[i]);
    stack = build("ssssss", "1", "2", "3", "4", "5", "6");
    ASSERT_NE(stack, nullptr);
    // Six items are more than `small` can hold, so the result is an allocated array. The caller
    // then drops the items and also frees the array, which is why the two pointers have to be
    // compared.
    EXPECT_NE(stack, small);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(utf8(stack[5]), "6");
    for (Kv_ssize_t i = 0; i < n; i++) Kv_DECREF(stack[i]);
    KvMem_Free(stack);
}

// ---- module population ----

TEST_F(ModSupport, AddingToModules) {
    KvObject *m = KvModule_New("pop");
    ASSERT_NE(m, nullptr);
    KvObject *value = str("a mortal value");
    ASSERT_EQ(KvModule_AddObjectRef(m, "x", value), 0);
    ASSERT_EQ(KvModule_AddStringConstant(m, "s", "text"), 0);
    KvObject *got = KvObject_GetAttrString(m, "s");
    EXPECT_EQ(utf8(got), "text");
    Kv_XDECREF(got);

    KvObject *notModule = str("no");
    // Traces who owns the extra reference on failure. Starting from n, the increment makes n + 1;
    // `KvModule_AddObject` fails and leaves n + 1; `KvModule_Add` fails too but consumes it, which
    // brings the count back to n.
    Kv_ssize_t before = KV_REFCNT(value);
    Kv_INCREF(value);
    EXPECT_EQ(KvModule_AddObject(notModule, "x", value), -1);  // caller keeps its reference
    expectError(KvExc_TypeError, "KvModule_AddObjectRef() first argument must be a module");
    EXPECT_EQ(KV_REFCNT(value), before + 1);
    EXPECT_EQ(KvModule_Add(notModule, "x", value), -1);  // always consumed
    expectError(KvExc_TypeError, "KvModule_AddObjectRef() first argument must be a module");
    EXPECT_EQ(KV_REFCNT(value), before);
    // A null value is taken as the failed result of an earlier call, which should have left an
    // exception. With none pending, the function reports that misuse itself.
    EXPECT_EQ(KvModule_AddObjectRef(m, "y", nullptr), -1);
    expectError(KvExc_SystemError, "KvModule_AddObjectRef() must be called with an exception raised if value is NULL");

    ASSERT_EQ(KvModule_AddType(m, &KvCapsule_Type), 0);
    // The attribute name comes from the type, as `KvModule_AddType` is given no name.
    KvObject *type = KvObject_GetAttrString(m, "KvCapsule");
    EXPECT_EQ(type, reinterpret_cast<KvObject *>(&KvCapsule_Type));
    Kv_XDECREF(type);
    Kv_DECREF(notModule);
    Kv_DECREF(value);
    Kv_DECREF(m);
}

TEST_F(ModSupport, OptionalIndexConverters) {
    Kv_ssize_t target = 42;
    // None means "not given": the conversion succeeds and leaves the target alone, so whatever the
    // caller stored beforehand, here 42, acts as the default.
    EXPECT_EQ(_Kv_convert_optional_to_ssize_t(Kv_None, &target), 1);
    EXPECT_EQ(target, 42);
    KvObject *s = str("1");
    EXPECT_EQ(_Kv_convert_optional_to_ssize_t(s, &target), 0);
    expectError(KvExc_TypeError, "argument should be integer or None, not 'str'");
    Kv_DECREF(s);
    if (!haveInts()) return;
    KvObject *neg = KvLong_FromLong(-3);
    EXPECT_EQ(_Kv_convert_optional_to_ssize_t(neg, &target), 1);
    EXPECT_EQ(target, -3);
    // The same -3 that the first converter accepts is refused by the non-negative one, with a
    // ValueError because the type is right and the value is not.
    EXPECT_EQ(_Kv_convert_optional_to_non_negative_ssize_t(neg, &target), 0);
    expectError(KvExc_ValueError, "argument cannot be negative");
    Kv_DECREF(neg);
}

// ---- ABI records and versions ----

TEST_F(ModSupport, AbiRecordCheck) {
    // The version packs one byte each for major, minor and micro, then four bits each for level
    // and serial: 3, 16, 0, 15 and 0 give 03 10 00 F0. The short form fills just the two top
    // bytes.
    EXPECT_EQ(Kv_PACK_FULL_VERSION(3, 16, 0, 15, 0), Kv_Version);
    EXPECT_EQ(Kv_Version, 0x031000F0u);
    EXPECT_EQ(Kv_PACK_VERSION(3, 1), 0x03010000u);
    struct Case {
        KvABIInfo info;
        const char *message;  // null: accepted
    };
    // A record whose first number is 0 passes even with the free-threaded flag, which is refused
    // once that number is 1. A stable record is limited to a range of versions, and 0 leaves the
    // version open. The internal flag demands the full version: 0x3100000 fails against 0x31000f0
    // although both are 3.16.
    const Case cases[] = {
        {{0, 0, KvABIInfo_FREETHREADED, 0, 1}, nullptr},
        {{2, 0, 0, 0, 0}, "mod: KvABIInfo version too high"},
        {{1, 0, KvABIInfo_STABLE, 0, Kv_PACK_VERSION(3, 1)}, "mod: invalid stable ABI version (3.1)"},
        {{1, 0, KvABIInfo_STABLE, 0, Kv_PACK_VERSION(3, 17)}, "mod: incompatible future stable ABI version (3.17)"},
        {{1, 0, KvABIInfo_STABLE, 0, 0}, nullptr},
        {{1, 0, KvABIInfo_STABLE | KvABIInfo_INTERNAL, 0, 0}, "mod: cannot use both internal and stable ABI"},
        {{1, 0, KvABIInfo_INTERNAL, 0, 0x03100000}, "mod: incompatible internal ABI (0x3100000 != 0x31000f0)"},
        {{1, 0, 0, 0, Kv_PACK_VERSION(3, 15)}, "mod: incompatible ABI version (3.15)"},
        {{1, 0, KvABIInfo_FREETHREADED, 0, 0}, "mod: only compatible with free-threaded Tolvane"},
        {{1, 0, KvABIInfo_FREETHREADING_AGNOSTIC, 0, Kv_PACK_VERSION(3, 16)}, nullptr},
    };
    for (const Case &c : cases) {
        int rc = KvABIInfo_Check(&c.info, "mod");
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -1);
            expectError(KvExc_ImportError, c.message);
        }
    }
    // Both the record and the module name may be null; the message then carries no module prefix.
    EXPECT_EQ(KvABIInfo_Check(nullptr, nullptr), -1);
    expectError(KvExc_ImportError, "NULL KvABIInfo");
}

// ---- module definitions ----

KvObject *modGreet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    // returns (self, nargs, number of keywords) as a text, to check the binding
    return KvUnicode_FromFormat("%s:%zd:%zd", KvModule_GetName(self), nargs,
                                kwnames ? KvTuple_GET_SIZE(kwnames) : static_cast<Kv_ssize_t>(0));
}

// Returns its own `self` as a new reference, so a caller can tell which object the function was
// bound to.
KvObject *modNothing(KvObject *self, KvObject *) { return Kv_NEWREF(self); }

// Shared by the single-phase and the multi-phase definitions. The entry with a null name ends the
// table.
KvMethodEntry moduleMethods[] = {
    {"greet", KV_CFUNC(modGreet), METH_VECTOR | METH_KWARGS, "greet(*args, **kw)\n--\n\nSay hello."},
    {"me", KV_CFUNC(modNothing), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Asks for 16 bytes of module state. The definition is static and used by two tests, so the index
// stored in it on first use persists from one to the other.
KvModuleDef singleDef = {KvModuleDef_HEAD_INIT, "single", "A test module.", 16, moduleMethods, nullptr,
                         nullptr, nullptr, nullptr};

TEST_F(ModSupport, SinglePhaseModuleWithMethods) {
    KvObject *m = KvModule_Create(&singleDef);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(KvModule_GetDef(m), &singleDef);
    EXPECT_NE(KvModule_GetState(m), nullptr);
    // Reads the last of the 16 state bytes, which shows that the whole block is zeroed and not
    // just its start.
    EXPECT_EQ(static_cast<char *>(KvModule_GetState(m))[15], 0);
    EXPECT_STREQ(KvModule_GetName(m), "single");
    KvObject *doc = KvObject_GetAttrString(m, "__doc__");
    EXPECT_EQ(utf8(doc), "A test module.");
    Kv_XDECREF(doc);

    KvObject *greet = KvObject_GetAttrString(m, "greet");
    ASSERT_NE(greet, nullptr);
    EXPECT_EQ(reprOf(greet), "<built-in function greet>");
    // A module function is bound to its module, which is how `modGreet` can ask its `self` for the
    // module name.
    EXPECT_EQ(KvCFunction_GetSelf(greet), m);
    KvObject *a = str("a");
    KvObject *kwnames = KvTuple_Pack(1, a);
    KvObject *args[] = {a, a, a};
    // The count of 2 covers the positional arguments only. The third value belongs to the one name
    // in `kwnames`, so the array holds 2 + 1 entries and the reply is "single:2:1".
    KvObject *r = KvObject_Vectorcall(greet, args, 2, kwnames);
    EXPECT_EQ(utf8(r), "single:2:1");
    Kv_XDECREF(r);
    Kv_DECREF(kwnames);
    Kv_DECREF(a);
    Kv_DECREF(greet);

    KvObject *me = KvObject_GetAttrString(m, "me");
    r = KvObject_CallNoArgs(me);
    EXPECT_EQ(r, m);
    Kv_XDECREF(r);
    Kv_XDECREF(me);
    Kv_DECREF(m);

    // the index is assigned once
    Kv_ssize_t index = singleDef.m_base.m_index;
    EXPECT_GT(index, 0);
    // Initialising a definition again must not give it a new index, since the index identifies the
    // definition from then on.
    KvModuleDef_Init(&singleDef);
    EXPECT_EQ(singleDef.m_base.m_index, index);
}

TEST_F(ModSupport, SinglePhaseTakesTheDottedNameFromThePackageContext) {
    // The definition knows only the short name "single". The full dotted name is passed on the
    // side, through this context, and replaces it.
    const char *old = _KvImport_SwapPackageContext("pkg.single");
    KvObject *m = KvModule_Create(&singleDef);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(KvModule_GetName(m), "pkg.single");
    // Restores the previous context and checks at the same time that creation has used up the one
    // set above, so it cannot name a second module.
    EXPECT_EQ(_KvImport_SwapPackageContext(old), nullptr);  // consumed
    Kv_DECREF(m);
}

KvMethodEntry staticMethods[] = {
    {"bad", KV_CFUNC(modNothing), METH_ZEROARGS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TEST_F(ModSupport, ModuleFunctionsCannotBeStatic) {
    // Kept static because creating a module can write to its definition, as with the index in
    // `m_base`. The same holds for the other local definitions in these tests.
    static KvModuleDef def = {KvModuleDef_HEAD_INIT, "bad", nullptr, -1, staticMethods, nullptr,
                              nullptr, nullptr, nullptr};
    EXPECT_EQ(KvModule_Create(&def), nullptr);
    expectError(KvExc_ValueError, "module functions cannot set METH_CLASS or METH_STATIC");
}

// Records the order in which the exec functions ran. It is global, as those functions get nothing
// but the module, so a test has to clear it before executing.
std::vector<int> execRuns;
int execFirst(KvObject *m) {
    execRuns.push_back(1);
    return KvModule_AddStringConstant(m, "first", "yes");
}
int execSecond(KvObject *) {
    execRuns.push_back(2);
    return 0;
}
// Reports failure without setting an exception, which breaks the calling convention on purpose;
// `MultiPhaseErrors` checks how that is turned into an error.
int execSilentFailure(KvObject *) { return -1; }

KvObject *makeSpec(const char *name) {
    KvObject *spec = KvModule_New("spec");  // any object with a "name" attribute will do
    KvObject *n = str(name);
    KvObject_SetAttrString(spec, "name", n);
    Kv_DECREF(n);
    return spec;
}

TEST_F(ModSupport, MultiPhaseDefinitionRunsEveryExecSlotInOrder) {
    static KvSlotEntry slots[] = {
        {Kv_mod_exec, reinterpret_cast<void *>(execFirst)},
        {Kv_mod_exec, reinterpret_cast<void *>(execSecond)},
        {0, nullptr},
    };
    static KvModuleDef def = {KvModuleDef_HEAD_INIT, "multi", nullptr, 0, moduleMethods, slots,
                              nullptr, nullptr, nullptr};
    KvObject *spec = makeSpec("multi");
    // The first phase only builds the module object. Its exec slots run in `KvModule_Exec`, so the
    // state pointer is still null here.
    KvObject *m = KvModule_FromDefAndSpec(&def, spec);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(KvModule_GetState(m), nullptr);  // created, not executed
    execRuns.clear();
    ASSERT_EQ(KvModule_Exec(m), 0);
    EXPECT_EQ(execRuns, (std::vector<int>{1, 2}));
    void *state = KvModule_GetState(m);
    EXPECT_NE(state, nullptr);  // zero-size state still marks execution
    // Executing a module a second time succeeds and keeps the same state block, so pointers into
    // the state stay valid.
    ASSERT_EQ(KvModule_Exec(m), 0);
    EXPECT_EQ(KvModule_GetState(m), state);
    KvObject *first = KvObject_GetAttrString(m, "first");
    EXPECT_EQ(utf8(first), "yes");
    Kv_XDECREF(first);
    Kv_DECREF(m);
    Kv_DECREF(spec);
}

TEST_F(ModSupport, MultiPhaseErrors) {
    KvObject *spec = makeSpec("broken");
    static KvSlotRecord noAbi[] = {{Kv_mod_name, 0, {0}}, {0, 0, {0}}};
    // The pointer is set here because the braces in the initialiser fill the first member of the
    // record's value, which need not be the pointer.
    noAbi[0].sl_ptr = const_cast<char *>("broken");
    EXPECT_EQ(KvModule_FromSlotsAndSpec(noAbi, spec), nullptr);
    expectError(KvExc_SystemError,
                "module broken does not define Kv_mod_abi, which is mandatory for modules defined from slots only.");
    // Without a name record the message names the module by its spec.
    static KvSlotRecord execOnly[2] = {};
    execOnly[0].sl_id = Kv_mod_exec;
    execOnly[0].sl_ptr = reinterpret_cast<void *>(execFirst);
    KvObject *other = makeSpec("specname");
    EXPECT_EQ(KvModule_FromSlotsAndSpec(execOnly, other), nullptr);
    Kv_DECREF(other);
    expectError(KvExc_SystemError,
                "module specname does not define Kv_mod_abi, which is mandatory for modules defined from slots only.");
    // The second exec slot is refused where it stands, before the missing record is noticed.
    static KvSlotRecord twoExecNoAbi[3] = {};
    twoExecNoAbi[0].sl_id = Kv_mod_exec;
    twoExecNoAbi[0].sl_ptr = reinterpret_cast<void *>(execFirst);
    twoExecNoAbi[1] = twoExecNoAbi[0];
    EXPECT_EQ(KvModule_FromSlotsAndSpec(twoExecNoAbi, spec), nullptr);
    expectError(KvExc_SystemError, "module broken has multiple Kv_mod_exec slots");

    static const char otherName[] = "multi";
    // The slot's text equals `m_name`, but it lives in an array of its own, and the definition is
    // refused all the same. Equal text is not enough.
    static KvSlotEntry nameSlot[] = {{Kv_mod_name, const_cast<char *>(otherName)}, {0, nullptr}};
    static KvModuleDef def = {KvModuleDef_HEAD_INIT, "multi", nullptr, 0, nullptr, nameSlot,
                              nullptr, nullptr, nullptr};
    EXPECT_EQ(KvModule_FromDefAndSpec(&def, spec), nullptr);
    expectError(KvExc_SystemError, "module broken: Kv_mod_name conflicts with KvModuleDef.m_name");

    static KvSlotEntry failing[] = {{Kv_mod_exec, reinterpret_cast<void *>(execSilentFailure)}, {0, nullptr}};
    static KvModuleDef failDef = {KvModuleDef_HEAD_INIT, "broken", nullptr, 0, nullptr, failing,
                                  nullptr, nullptr, nullptr};
    KvObject *m = KvModule_FromDefAndSpec(&failDef, spec);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(KvModule_Exec(m), -1);
    // The exec function failed without an exception, so the library supplies a SystemError.
    // Otherwise the caller would see -1 with nothing to explain it.
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    KvErr_Clear();
    Kv_DECREF(m);

    static KvModuleDef withSlots = {KvModuleDef_HEAD_INIT, "ws", nullptr, 0, nullptr, failing,
                                    nullptr, nullptr, nullptr};
    // Single-phase creation has no later step in which exec slots could run, so a definition with
    // slots is turned down.
    EXPECT_EQ(KvModule_Create(&withSlots), nullptr);
    expectError(KvExc_SystemError, "module ws: KvModule_Create is incompatible with m_slots");
    Kv_DECREF(spec);
}

// ---- module objects ----

TEST_F(ModSupport, NewModuleDictAndMissingAttributes) {
    KvObject *m = KvModule_New("m");
    ASSERT_NE(m, nullptr);
    // The dict is borrowed from the module and is valid only while `m` is alive, so it is not
    // released here.
    KvObject *dict = KvModule_GetDict(m);
    for (const char *key : {"__doc__", "__package__", "__loader__", "__spec__"}) {
        KvObject *v = nullptr;
        ASSERT_EQ(KvDict_GetItemStringRef(dict, key, &v), 1) << key;
        EXPECT_EQ(v, Kv_None) << key;
        Kv_DECREF(v);
    }
    EXPECT_EQ(KvObject_GetAttrString(m, "missing"), nullptr);
    expectError(KvExc_AttributeError, "module 'm' has no attribute 'missing'");
    // Building the message for a missing attribute must not depend on `__spec__`: with the key
    // gone, the text stays the same.
    KvDict_DelItemString(dict, "__spec__");
    EXPECT_EQ(KvObject_GetAttrString(m, "missing"), nullptr);
    expectError(KvExc_AttributeError, "module 'm' has no attribute 'missing'");
    EXPECT_EQ(reprOf(m), "<module 'm'>");
    EXPECT_EQ(KvModule_GetFilenameObject(m), nullptr);
    expectError(KvExc_SystemError, "module filename missing");
    char buffer[257];
    // The two ways of asking for the file name treat a missing one differently. The function above
    // raises, while this one returns 0 and writes an empty string.
    EXPECT_EQ(_KvModule_CopyFileName(m, buffer), 0);
    EXPECT_STREQ(buffer, "");
    // 257 characters and the terminating zero need 258 bytes, one more than the buffer has. The
    // name is refused and not cut short.
    KvObject *file = str(std::string(257, 'f').c_str());
    KvDict_SetItemString(dict, "__file__", file);
    EXPECT_EQ(_KvModule_CopyFileName(m, buffer), -1);
    expectError(KvExc_ValueError, "__file__ too long");
    Kv_DECREF(file);
    Kv_DECREF(m);

    KvObject *s = str("x");
    EXPECT_EQ(KvModule_GetNameObject(s), nullptr);
    expectError(KvExc_TypeError, "bad argument type for built-in operation");
    Kv_ssize_t size = 0;
    EXPECT_EQ(KvModule_GetStateSize(s, &size), -1);
    expectError(KvExc_TypeError, "expected module, got str");
    // The size is set to -1 on failure, so it does not keep the 0 that it was given above.
    EXPECT_EQ(size, -1);
    Kv_DECREF(s);
}

// Puts the requested name into its reply, which shows that the hook received the attribute name
// and that its result is what the lookup returned.
KvObject *getattrHook(KvObject *, KvObject *name) { return KvUnicode_FromFormat("hooked %U", name); }
KvMethodEntry hookEntry = {"__getattr__", KV_CFUNC(getattrHook), METH_ONEARG, nullptr};

TEST_F(ModSupport, ModuleLevelGetattrHook) {
    KvObject *m = KvModule_New("hooked");
    KvObject *hook = KvCFunction_New(&hookEntry, nullptr);
    ASSERT_EQ(KvModule_AddObjectRef(m, "__getattr__", hook), 0);
    KvObject *v = KvObject_GetAttrString(m, "anything");
    EXPECT_EQ(utf8(v), "hooked anything");
    Kv_XDECREF(v);
    KvObject *present = str("here");
    KvModule_AddObjectRef(m, "present", present);
    v = KvObject_GetAttrString(m, "present");  // the hook is consulted only after a miss
    EXPECT_EQ(v, present);
    Kv_XDECREF(v);
    Kv_DECREF(present);
    Kv_DECREF(hook);
    Kv_DECREF(m);
}

// Wiping replaces values with None and leaves the keys in place, so the lookups below still find
// them and return 1. `__builtins__` keeps its value, as code that runs late in shutdown still
// needs the built-in names.
TEST_F(ModSupport, ShutdownWipeKeepsBuiltins) {
    KvObject *d = KvDict_New();
    KvObject *v = str("value");
    // The keys cover names with one leading underscore, with two, and with none.
    for (const char *k : {"_a", "__b", "c", "__builtins__"}) KvDict_SetItemString(d, k, v);
    _KvModule_WipeDict(d);
    for (const char *k : {"_a", "__b", "c"}) {
        KvObject *got = nullptr;
        ASSERT_EQ(KvDict_GetItemStringRef(d, k, &got), 1);
        EXPECT_EQ(got, Kv_None) << k;
        Kv_DECREF(got);
    }
    KvObject *got = nullptr;
    ASSERT_EQ(KvDict_GetItemStringRef(d, "__builtins__", &got), 1);
    EXPECT_EQ(got, v);
    Kv_DECREF(got);
    Kv_DECREF(v);
    Kv_DECREF(d);
}

TEST_F(ModSupport, AnnotationsAndAnnotate) {
    KvObject *m = KvModule_New("ann");
    KvObject *s = str("not callable");
    EXPECT_EQ(KvObject_SetAttrString(m, "__annotate__", s), -1);
    expectError(KvExc_TypeError, "__annotate__ must be callable or None");
    // Nothing has set annotations on this module, yet reading them gives a dict and not an error.
    KvObject *ann = KvObject_GetAttrString(m, "__annotations__");
    ASSERT_NE(ann, nullptr);
    EXPECT_TRUE(KvDict_Check(ann));
    Kv_DECREF(ann);
    // A null value means deletion. The first one removes the dict that the read produced; the
    // second finds nothing left and raises.
    EXPECT_EQ(KvObject_SetAttrString(m, "__annotations__", nullptr), 0);
    EXPECT_EQ(KvObject_SetAttrString(m, "__annotations__", nullptr), -1);
    expectError(KvExc_AttributeError, "__annotations__");
    Kv_DECREF(s);
    Kv_DECREF(m);
}

// ---- capsules ----

int destructorRuns = 0;
void countingDestructor(KvObject *) { destructorRuns++; }
// Visits nothing and returns 0, which lets a traversal go on. Like `capClear`, it exists to give
// the capsule a non-null callback.
int capTraverse(KvObject *, KvVisitFn, void *) { return 0; }
int capClear(KvObject *) { return 0; }

TEST_F(ModSupport, CapsuleNamesAndValidity) {
    static int payload = 7;
    // A null pointer cannot be stored, because `KvCapsule_GetPointer` uses null to signal failure.
    EXPECT_EQ(KvCapsule_New(nullptr, "n", nullptr), nullptr);
    expectError(KvExc_ValueError, "KvCapsule_New called with null pointer");

    KvObject *unnamed = KvCapsule_New(&payload, nullptr, nullptr);
    ASSERT_NE(unnamed, nullptr);
    // The name must match the one given at creation, and null matches only an unnamed capsule.
    // Asking for "x" here fails, as does asking the named capsule for null further down.
    EXPECT_EQ(KvCapsule_GetPointer(unnamed, nullptr), &payload);
    EXPECT_EQ(KvCapsule_GetPointer(unnamed, "x"), nullptr);
    expectError(KvExc_ValueError, "KvCapsule_GetPointer called with incorrect name");
    EXPECT_EQ(KvCapsule_GetName(unnamed), nullptr);
    // Null is a legitimate name, so the return value alone does not tell success from failure. The
    // absence of a pending error does.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // `rfind` with position 0 tests for a prefix. The rest of the text is an address, which
    // changes from run to run.
    EXPECT_EQ(reprOf(unnamed).rfind("<capsule object NULL at ", 0), 0u);

    KvObject *named = KvCapsule_New(&payload, "m.c", countingDestructor);
    EXPECT_TRUE(KvCapsule_IsValid(named, "m.c"));
    EXPECT_FALSE(KvCapsule_IsValid(named, "m.d"));
    EXPECT_FALSE(KvCapsule_IsValid(named, nullptr));
    EXPECT_EQ(reprOf(named).rfind("<capsule object \"m.c\" at ", 0), 0u);
    EXPECT_EQ(KvCapsule_SetPointer(named, nullptr), -1);
    expectError(KvExc_ValueError, "KvCapsule_SetPointer called with null pointer");
    EXPECT_EQ(KvCapsule_SetContext(named, &payload), 0);
    EXPECT_EQ(KvCapsule_GetContext(named), &payload);

    KvObject *notCapsule = str("x");
    // The validity check answers no for a foreign object without raising, unlike the accessors in
    // the table below.
    EXPECT_FALSE(KvCapsule_IsValid(notCapsule, nullptr));
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    struct Case {
        int (*call)(KvObject *);
        const char *message;
    };
    // The lambdas turn a null result into -1, so getters and setters can share one loop. The
    // setters are also given null arguments in places, and the expected messages show that the
    // object is checked before its arguments.
    const Case cases[] = {
        {[](KvObject *o) { return KvCapsule_GetPointer(o, "n") ? 0 : -1; },
         "KvCapsule_GetPointer called with invalid KvCapsule object"},
        {[](KvObject *o) { return KvCapsule_GetName(o) ? 0 : -1; },
         "KvCapsule_GetName called with invalid KvCapsule object"},
        {[](KvObject *o) { return KvCapsule_GetContext(o) ? 0 : -1; },
         "KvCapsule_GetContext called with invalid KvCapsule object"},
        {[](KvObject *o) { return KvCapsule_SetPointer(o, nullptr); },
         "KvCapsule_SetPointer called with invalid KvCapsule object"},
        {[](KvObject *o) { return KvCapsule_SetName(o, "n"); },
         "KvCapsule_SetName called with invalid KvCapsule object"},
        {[](KvObject *o) { return _KvCapsule_SetTraverse(o, nullptr, nullptr); },
         "_KvCapsule_SetTraverse called with invalid KvCapsule object"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(notCapsule), -1);
        expectError(KvExc_ValueError, c.message);
    }
    // Both callbacks are required: one without the other is refused, and the capsule can still be
    // given a full pair afterwards.
    EXPECT_EQ(_KvCapsule_SetTraverse(named, capTraverse, nullptr), -1);
    expectError(KvExc_ValueError, "_KvCapsule_SetTraverse() called with NULL callback");
    ASSERT_EQ(_KvCapsule_SetTraverse(named, capTraverse, capClear), 0);
    ASSERT_EQ(_KvCapsule_SetTraverse(named, capTraverse, capClear), 0);  // tracked only once
    EXPECT_TRUE(KvObject_GC_IsTracked(named));

    destructorRuns = 0;
    Kv_DECREF(named);
    EXPECT_EQ(destructorRuns, 1);
    Kv_DECREF(unnamed);
    Kv_DECREF(notCapsule);
}

}  // namespace

namespace {

TEST_F(ModSupport, CallingTheModuleType) {
    KvObject *type = reinterpret_cast<KvObject *>(&KvModule_Type);
    KvObject *name = str("made");
    // Calling the type from native code takes the same path as `module("made")` would. With no
    // second argument, `__doc__` is None.
    KvObject *m = KvObject_CallOneArg(type, name);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(KvModule_CheckExact(m));
    EXPECT_STREQ(KvModule_GetName(m), "made");
    KvObject *doc = KvObject_GetAttrString(m, "__doc__");
    EXPECT_EQ(doc, Kv_None);
    Kv_XDECREF(doc);
    Kv_DECREF(m);
    Kv_DECREF(name);

    // An empty tuple serves as a value that is certainly not a string. The message names the type
    // it found.
    KvObject *notText = KvTuple_New(0);
    EXPECT_EQ(KvObject_CallOneArg(type, notText), nullptr);
    expectError(KvExc_TypeError, "module() argument 'name' must be str, not tuple");
    Kv_DECREF(notText);
}

TEST_F(ModSupport, CapsuleImportNeedsADottedPathToACapsule) {
    // The path has to name a module and an attribute within it. Without a dot there is no
    // attribute part, so the call fails with an AttributeError.
    EXPECT_EQ(KvCapsule_Import("nodots", 0), nullptr);
    expectError(KvExc_AttributeError, "KvCapsule_Import \"nodots\" is not valid");
}

}  // namespace

namespace {

TEST_F(ModSupport, DefinitionIndicesAndInterfaceVersions) {
    static KvModuleDef a = {KvModuleDef_HEAD_INIT, "idx_a", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    static KvModuleDef b = {KvModuleDef_HEAD_INIT, "idx_b", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    KvModuleDef_Init(&a);
    KvModuleDef_Init(&b);
    // Indices are handed out in sequence, and nothing else is initialised between the two calls,
    // so they differ by exactly 1.
    EXPECT_EQ(b.m_base.m_index, a.m_base.m_index + 1);
    EXPECT_EQ(KV_TYPE(reinterpret_cast<KvObject *>(&a)), &KvModuleDef_Type);

    // an unknown interface version only warns
    KvObject *m = KvModule_Create2(&a, 1012);
    ASSERT_NE(m, nullptr);
    Kv_ssize_t size = 0;
    ASSERT_EQ(KvModule_GetStateSize(m, &size), 0);
    // A state size of -1 in the definition means that the module has no state of its own. The size
    // is reported unchanged and the state pointer stays null.
    EXPECT_EQ(size, -1);
    EXPECT_EQ(KvModule_GetState(m), nullptr);
    Kv_DECREF(m);
}

}  // namespace

namespace {

int slotsExecCount = 0;
// Counts its runs and leaves an attribute on the module. The count is reset before execution, so
// it shows a single run and none during creation.
int slotsExec(KvObject *m) {
    slotsExecCount++;
    return KvModule_AddStringConstant(m, "ran", "yes");
}

TEST_F(ModSupport, SlotsOnlyModuleWithToken) {
    // A module built from slots alone has to bring this record; `MultiPhaseErrors` shows the
    // refusal without it. Its version, 3.16, matches the running one.
    static KvABIInfo abi = {1, 0, KvABIInfo_GIL, 0, Kv_PACK_VERSION(3, 16)};
    static int token;
    static KvSlotRecord slots[6] = {};  // the last one stays the terminator
    slots[0].sl_id = Kv_mod_abi;
    slots[0].sl_ptr = &abi;
    slots[1].sl_id = Kv_mod_exec;
    slots[1].sl_ptr = reinterpret_cast<void *>(slotsExec);
    slots[2].sl_id = Kv_mod_token;
    slots[2].sl_ptr = &token;
    slots[3].sl_id = Kv_mod_state_size;
    slots[3].sl_size = 8;
    KvObject *spec = makeSpec("slotted");
    KvObject *m = KvModule_FromSlotsAndSpec(slots, spec);
    ASSERT_NE(m, nullptr);
    void *got = nullptr;
    ASSERT_EQ(KvModule_GetToken(m, &got), 0);
    EXPECT_EQ(got, &token);
    // There is no definition behind such a module, so null is the right answer and no error is
    // set. The token takes over the job of identifying it.
    EXPECT_EQ(KvModule_GetDef(m), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    slotsExecCount = 0;
    ASSERT_EQ(KvModule_Exec(m), 0);
    EXPECT_EQ(slotsExecCount, 1);
    Kv_ssize_t size = 0;
    KvModule_GetStateSize(m, &size);
    // The size given in the slot is available after execution, together with a state block that
    // creation from a definition would take from `m_size`.
    EXPECT_EQ(size, 8);
    EXPECT_NE(KvModule_GetState(m), nullptr);
    Kv_DECREF(m);

    // Fills the fifth of six places, so the zeroed sixth still ends the array. With a definition,
    // two exec slots are fine and run in order.
    slots[4] = slots[1];  // a second exec slot is refused without a definition
    EXPECT_EQ(KvModule_FromSlotsAndSpec(slots, spec), nullptr);
    expectError(KvExc_SystemError, "module slotted has multiple Kv_mod_exec slots");
    EXPECT_EQ(KvModule_FromSlotsAndSpec(nullptr, spec), nullptr);
    expectError(KvExc_SystemError, "KvModule_FromSlotsAndSpec called with NULL slots");
    Kv_DECREF(spec);
}

}  // namespace
