// tests/capi/import_test.cpp: the native import system: the built-in module table,
// built-in module creation, frozen lookups and frozen imports (with the test modules the
// build freezes), the _imp module, the core import entry's errors and relative names,
// lazy import objects, and extension loading of the kvtest_ext.kvd fixture.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/eval_names.h"
#include "internal/import.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Calls the native import functions inside a live interpreter and compares results as repr strings
// or as "Type: message" text. The fixture supplies a module dict if the interpreter has none, and
// its static helpers build specs and call _imp functions. Module entries, the frozen override, the
// import lock, the trace settings and the running-main flag belong to the interpreter, so they
// outlast a test. Tests that change them therefore put them back or delete what they added, and a
// new test must do the same. Tests that need the installed import machinery or an extension
// fixture are skipped or compiled out without it.
class Import : public ::testing::Test {
protected:
    void SetUp() override {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // A dict that already exists belongs to the interpreter. ownModules records that this
        // fixture made one, so that TearDown drops its own dict and leaves the interpreter's
        // alone.
        if (interp->modules == nullptr) {
            interp->modules = KvDict_New();
            ownModules = true;
        }
    }
    void TearDown() override {
        // Clears first, so that an error left by a failed test neither reaches the next one nor is
        // pending while the module dict is released.
        KvErr_Clear();
        if (ownModules) Kv_CLEAR(_KvInterpreterState_GET()->modules);
    }
    static KvObject *str(const char *s) { return KvUnicode_FromString(s); }
    /// repr of a new reference, which it releases.
    static std::string reprOwned(KvObject *o) {
        // `o` may be null after a failed call: tests then expect the error as "<error: Type:
        // message>", which lets one comparison cover success and failure. Kv_XDECREF accepts the
        // null.
        std::string s = repr(o);
        Kv_XDECREF(o);
        return s;
    }
    /// A spec-like namespace with `name` (and `origin` when given).
    static KvObject *spec(const char *name, const char *origin = nullptr) {
        KvObject *attrs = KvDict_New();
        KvObject *n = str(name);
        KvDict_SetItemString(attrs, "name", n);
        // The dict takes its own reference, so the one from str() has to be released here.
        Kv_DECREF(n);
        // The extension tests pass the library path as origin; built-in modules are found by name
        // and need none.
        if (origin) {
            KvObject *o = str(origin);
            KvDict_SetItemString(attrs, "origin", o);
            Kv_DECREF(o);
        }
        KvObject *ns = _KvNamespace_New(attrs);
        Kv_DECREF(attrs);
        return ns;
    }
    /// The _imp module, created natively from its table row.
    static KvObject *impModule() {
        // Creating and executing are separate steps. If the second fails, the module is dropped
        // and null is returned with the error still pending for the caller to report.
        KvObject *s = spec("_imp");
        KvObject *m = _KvImport_CreateBuiltin(_KvThreadState_GET(), nullptr, s, nullptr);
        Kv_DECREF(s);
        if (m != nullptr && _KvImport_ExecBuiltinOrDynamic(m) < 0) Kv_CLEAR(m);
        return m;
    }
    /// repr of `imp.<fn>(args...)` built with Kv_BuildValue's format, or the error.
    static std::string callImp(const char *fn, const char *fmt, ...) {
        KvObject *imp = impModule();
        if (imp == nullptr) return "<no _imp: " + pendingMessage() + ">";
        va_list va;
        va_start(va, fmt);
        // The format needs its outer parentheses, as in "(s)" or "()", because KvObject_Call takes
        // the arguments as a tuple.
        KvObject *args = Kv_VaBuildValue(fmt, va);
        va_end(va);
        KvObject *f = KvObject_GetAttrString(imp, fn);
        // If the attribute is missing or the arguments could not be built, no call is made and the
        // text returned is that earlier error.
        KvObject *r = (f && args) ? KvObject_Call(f, args, nullptr) : nullptr;
        std::string s = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
        Kv_XDECREF(f);
        Kv_XDECREF(args);
        Kv_DECREF(imp);
        return s;
    }
    bool ownModules = false;
};

// ---- the built-in module table ----

TEST_F(Import, InittabCannotBeExtendedAfterStartUp) {
    if (_KvImport_InittabCopy() == nullptr) GTEST_SKIP() << "start-up did not copy the table";
    // The statement runs in a child process, so the fatal exit it expects does not end the test
    // program. The message is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(KvImport_AppendInittab("late", nullptr),
                 "KvImport_AppendInittab\\(\\) may not be called after Kv_Initialize\\(\\)");
}

// These two are not called by the test. Their addresses show that each name was stored with its
// own init function.
KvObject *fixtureInitA(void) noexcept { return nullptr; }
KvObject *fixtureInitB(void) noexcept { return nullptr; }

// Runs in the child process of the test below and reports through its exit code: 2 to 5 name the
// append or extend call that failed, 1 means wrong table contents and 0 means success.
[[noreturn]] void appendBeforeStartUp() {
    _KvImport_Fini();
    KvInittab *before = KvImport_Inittab;
    // Counts the rows up to the null name that ends the table, so the new rows are expected at n,
    // n + 1 and n + 2.
    size_t n = 0;
    while (before[n].name) n++;
    if (KvImport_AppendInittab("first_added", fixtureInitA) != 0) std::exit(2);
    if (KvImport_AppendInittab("second_added", fixtureInitB) != 0) std::exit(3);
    KvInittab more[] = {{"third_added", nullptr}, {nullptr, nullptr}};
    if (KvImport_ExtendInittab(more) != 0) std::exit(4);
    // Extending by a list that holds just the end marker must succeed and add no row, so the end
    // of the table stays at n + 3.
    KvInittab empty[] = {{nullptr, nullptr}};
    if (KvImport_ExtendInittab(empty) != 0) std::exit(5);
    // The pointer is read again because extending may have moved the table to new memory.
    const KvInittab *t = KvImport_Inittab;
    bool ok = std::string(t[n].name) == "first_added" && t[n].initfunc == fixtureInitA &&
              std::string(t[n + 1].name) == "second_added" && t[n + 1].initfunc == fixtureInitB &&
              std::string(t[n + 2].name) == "third_added" && t[n + 3].name == nullptr &&
              std::string(t[0].name) == before[0].name;
    // Resetting must bring back the very table that was in place before the first append, not an
    // equal copy.
    _KvImport_ResetInittab();
    ok = ok && KvImport_Inittab == before;
    std::exit(ok ? 0 : 1);
}

TEST_F(Import, AppendAndExtendBeforeStartUpKeepOrder) {
    // In a child process the runtime's copy is dropped to reach "before start-up".
    EXPECT_EXIT(appendBeforeStartUp(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Import, BuiltinTableNamesAndKinds) {
    KvObject *names = _KvImport_BuiltinModuleNames();
    ASSERT_NE(names, nullptr) << pendingMessage();
    for (const char *n : {"gc", "marshal", "_imp", "builtins", "sys", "_weakref"}) {
        KvObject *s = str(n);
        EXPECT_EQ(KvSequence_Contains(names, s), 1) << n;
        Kv_DECREF(s);
    }
    Kv_DECREF(names);
    struct {
        const char *name;
        // 1 is a row with an init function, -1 a row without one, such as sys, and 0 means that
        // the table has no such row.
        int want;
    } cases[] = {{"sys", -1}, {"builtins", -1}, {"gc", 1}, {"_imp", 1}, {"no_such_module", 0}, {"", 0}};
    for (auto &c : cases) {
        KvObject *s = str(c.name);
        EXPECT_EQ(_KvImport_IsBuiltin(s), c.want) << c.name;
        Kv_DECREF(s);
    }
}

TEST_F(Import, CreateBuiltinByName) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *s = spec("gc");
    KvObject *gc = _KvImport_CreateBuiltin(ts, nullptr, s, nullptr);
    Kv_DECREF(s);
    ASSERT_NE(gc, nullptr) << pendingMessage();
    EXPECT_EQ(_KvImport_ExecBuiltinOrDynamic(gc), 0) << pendingMessage();
    KvObject *collect = KvObject_GetAttrString(gc, "collect");
    EXPECT_NE(collect, nullptr) << pendingMessage();
    Kv_XDECREF(collect);
    EXPECT_EQ(_KvImport_ExecBuiltinOrDynamic(gc), 0);  // already executed: nothing to do
    Kv_DECREF(gc);

    s = spec("no_such_builtin");
    EXPECT_EQ(_KvImport_CreateBuiltin(ts, nullptr, s, nullptr), nullptr);
    Kv_DECREF(s);
    // Takes the exception out of the thread state and hands over a reference, so it must be
    // released below and nothing stays pending for the next calls.
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    // Compares the exact type, because a plain ImportError with the same text would not be enough.
    EXPECT_EQ(KV_TYPE(exc), reinterpret_cast<KvTypeObject *>(KvExc_ModuleNotFoundError));
    KvObject *text = KvObject_Str(exc);
    EXPECT_EQ(repr(text), "'no_such_builtin module not found'");
    Kv_XDECREF(text);
    KvObject *name = KvObject_GetAttrString(exc, "name");
    EXPECT_EQ(repr(name), "'no_such_builtin'");
    Kv_XDECREF(name);
    Kv_DECREF(exc);

    // A table row without an init function hands out the module already registered.
    KvObject *fake = KvModule_New("sys");
    // Registers a module that calls itself "sys" under another key. The lookup must go by the key
    // "sys" and not be misled by this module's own name.
    KvDict_SetItemString(_KvInterpreterState_GET()->modules, "sys-probe", fake);
    KvObject *sysname = str("sys");
    KvObject *registered = nullptr;
    // Fetched before the call, so that the identity check compares with the module that was
    // registered beforehand. It stays null if there is none, and then just the type is checked.
    KvMapping_GetOptionalItem(_KvInterpreterState_GET()->modules, sysname, &registered);
    s = spec("sys");
    KvObject *made = _KvImport_CreateBuiltin(ts, nullptr, s, nullptr);
    ASSERT_NE(made, nullptr) << pendingMessage();
    if (registered != nullptr) {
        EXPECT_EQ(made, registered);
    }
    EXPECT_TRUE(KvModule_Check(made));
    Kv_XDECREF(registered);
    Kv_DECREF(made);
    Kv_DECREF(s);
    Kv_DECREF(sysname);
    KvDict_DelItemString(_KvInterpreterState_GET()->modules, "sys-probe");
    Kv_DECREF(fake);
}

// ---- frozen modules ----

TEST_F(Import, FrozenLookupStatusesAndRecords) {
    struct Case {
        const char *name;
        int status;
        int package;
        // 1 in the rows where the recorded origin differs from the name looked up or is null, and
        // 0 where the two are equal.
        int alias;
        // Compared literally, so the leading "<" in the __init__ row is part of the recorded name.
        // __phello_alias__ shows that the package flag belongs to the name: it is a package
        // although __hello__, its origin, is not.
        const char *origname;  // "~" for null
    } cases[] = {
        {"_frozen_importlib", KV_FROZEN_OKAY, 0, 1, "importlib._bootstrap"},
        {"__hello__", KV_FROZEN_OKAY, 0, 0, "__hello__"},
        {"__hello_alias__", KV_FROZEN_OKAY, 0, 1, "__hello__"},
        {"__phello_alias__", KV_FROZEN_OKAY, 1, 1, "__hello__"},
        {"__phello__", KV_FROZEN_OKAY, 1, 0, "__phello__"},
        {"__phello__.__init__", KV_FROZEN_OKAY, 0, 1, "<__phello__"},
        {"__phello__.grault", KV_FROZEN_OKAY, 1, 0, "__phello__.grault"},
        {"__hello_only__", KV_FROZEN_OKAY, 0, 1, "~"},
        {"no.such.frozen", KV_FROZEN_NOT_FOUND, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        KvObject *n = str(c.name);
        KvFrozenInfo info;
        // `info` is meaningful just for KV_FROZEN_OKAY, which is why the checks on it are guarded
        // by the status.
        int status = _KvImport_FindFrozen(n, &info);
        EXPECT_EQ(status, c.status) << c.name;
        if (status == KV_FROZEN_OKAY) {
            EXPECT_EQ(info.is_package, c.package) << c.name;
            EXPECT_EQ(info.is_alias, c.alias) << c.name;
            if (std::string(c.origname) == "~") {
                EXPECT_EQ(info.origname, nullptr) << c.name;
            } else {
                ASSERT_NE(info.origname, nullptr) << c.name;
                EXPECT_STREQ(info.origname, c.origname) << c.name;
            }
            // Every record is one module code object of exactly the recorded size, and passes the
            // bytecode check that the trusted start-up path skips.
            KvObject *co = _KvImport_UnmarshalFrozen(&info, 0);
            ASSERT_NE(co, nullptr) << c.name << ": " << pendingMessage();
            EXPECT_EQ(repr(reinterpret_cast<KvCodeObj *>(co)->co_name), "'<module>'") << c.name;
            Kv_DECREF(co);
        }
        Kv_DECREF(n);
    }
    // The info pointer may be null when the status is enough. Bad names are reported through the
    // status alone, with no exception set, as checked below.
    EXPECT_EQ(_KvImport_FindFrozen(Kv_None, nullptr), KV_FROZEN_BAD_NAME);
    EXPECT_EQ(_KvImport_FindFrozen(nullptr, nullptr), KV_FROZEN_BAD_NAME);
    // Nine characters, a NUL and an "x" make 11. The explicit length keeps the part after the NUL,
    // which a plain C string comparison would drop and so wrongly match __hello__.
    KvObject *nul = KvUnicode_FromStringAndSize("__hello__\0x", 11);
    EXPECT_EQ(_KvImport_FindFrozen(nul, nullptr), KV_FROZEN_BAD_NAME);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(nul);
}

TEST_F(Import, FrozenFileNamesAndSharedData) {
    struct {
        const char *name;
        // The file name comes from the code object, so an alias shows the module it was frozen
        // from. __hello_only__ has one even though its recorded origin is null.
        const char *filename;
    } cases[] = {{"__hello__", "'<frozen __hello__>'"},
                 {"__hello_alias__", "'<frozen __hello__>'"},
                 {"__hello_only__", "'<frozen frozen_only>'"},
                 {"_frozen_importlib", "'<frozen importlib._bootstrap>'"}};
    for (auto &c : cases) {
        KvObject *n = str(c.name);
        KvFrozenInfo info;
        ASSERT_EQ(_KvImport_FindFrozen(n, &info), KV_FROZEN_OKAY) << c.name;
        KvObject *co = _KvImport_UnmarshalFrozen(&info, 1);
        ASSERT_NE(co, nullptr) << pendingMessage();
        EXPECT_EQ(repr(reinterpret_cast<KvCodeObj *>(co)->co_filename), c.filename) << c.name;
        Kv_DECREF(co);
        Kv_DECREF(n);
    }
    KvObject *a = str("__hello__"), *b = str("__phello_alias__.quux");
    KvFrozenInfo ia, ib;
    ASSERT_EQ(_KvImport_FindFrozen(a, &ia), KV_FROZEN_OKAY);
    ASSERT_EQ(_KvImport_FindFrozen(b, &ib), KV_FROZEN_OKAY);
    // Compares addresses, not bytes: an alias inside a package must point to the same frozen data
    // as __hello__.
    EXPECT_EQ(ia.data, ib.data);  // shared, never copied
    EXPECT_EQ(ia.size, ib.size);
    Kv_DECREF(a);
    Kv_DECREF(b);
}

TEST_F(Import, FrozenOverrideHidesStdlibAndTestTablesOnly) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The override applies to the whole interpreter, so the old value is kept and put back at the
    // end.
    int saved = interp->imports.override_frozen_modules;
    // -1 hides the standard library and test tables. The bootstrap module must still be found,
    // since imports depend on it.
    _KvImport_SetFrozenModulesOverride(interp, -1);
    KvObject *hello = str("__hello__"), *boot = str("_frozen_importlib");
    EXPECT_EQ(_KvImport_FindFrozen(hello, nullptr), KV_FROZEN_NOT_FOUND);
    EXPECT_EQ(_KvImport_FindFrozen(boot, nullptr), KV_FROZEN_OKAY);
    KvObject *names = _KvImport_FrozenModuleNames();
    ASSERT_NE(names, nullptr);
    // The list of names must follow the same override as the lookup, or callers would be offered
    // modules they cannot find.
    EXPECT_EQ(KvSequence_Contains(names, hello), 0);
    EXPECT_EQ(KvSequence_Contains(names, boot), 1);
    Kv_DECREF(names);
    // 1 makes the hidden module visible again, whatever the interpreter's own setting was.
    _KvImport_SetFrozenModulesOverride(interp, 1);
    EXPECT_EQ(_KvImport_FindFrozen(hello, nullptr), KV_FROZEN_OKAY);
    _KvImport_SetFrozenModulesOverride(interp, saved);
    Kv_DECREF(hello);
    Kv_DECREF(boot);
}

TEST_F(Import, FrozenErrorsNameTheModule) {
    struct {
        int status;
        const char *want;
    } cases[] = {{KV_FROZEN_NOT_FOUND, "ImportError: No such frozen object named 'x.y'"},
                 {KV_FROZEN_EXCLUDED, "ImportError: Excluded frozen object named 'x.y'"},
                 {KV_FROZEN_INVALID, "ImportError: Frozen object named 'x.y' is invalid"}};
    KvObject *n = str("x.y");
    for (auto &c : cases) {
        _KvImport_RaiseFrozenError(c.status, n);
        EXPECT_EQ(pendingMessage(), c.want);
    }
    // A success status must raise nothing, so callers may pass on any status without testing it
    // first.
    _KvImport_RaiseFrozenError(KV_FROZEN_OKAY, n);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(n);
}

TEST_F(Import, ImportFrozenModulesNatively) {
    KvObject *modules = _KvInterpreterState_GET()->modules;
    struct {
        const char *name;
        const char *origname;
        bool package;
    } cases[] = {{"__phello__", "'__phello__'", true},
                 {"__hello_only__", "None", false},
                 {"__hello_alias__", "'__hello__'", false},
                 {"__phello__.quux", "'__phello__.quux'", false}};
    for (auto &c : cases) {
        // 1 means imported and 0, as checked after the loop, means that there is no such frozen
        // module, with no exception set.
        ASSERT_EQ(KvImport_ImportFrozenModule(c.name), 1) << c.name << ": " << pendingMessage();
        KvObject *m = nullptr;
        KvObject *n = str(c.name);
        ASSERT_EQ(KvMapping_GetOptionalItem(modules, n, &m), 1) << c.name;
        // The dict and the items read from it are borrowed, so none of them is released here, and
        // `m` must stay alive until the last check.
        KvObject *d = KvModule_GetDict(m);
        EXPECT_EQ(repr(KvDict_GetItemString(d, "__origname__")), c.origname) << c.name;
        // The module body sets this name, so finding it shows that the code ran and not just that
        // a module was created.
        EXPECT_EQ(repr(KvDict_GetItemString(d, "initialized")), "True") << c.name;
        KvObject *path = KvDict_GetItemString(d, "__path__");
        // A package gets an empty list as __path__; a plain module must have no such entry at all.
        if (c.package) EXPECT_EQ(repr(path), "[]") << c.name;
        else EXPECT_EQ(path, nullptr) << c.name;
        // Only the body ran: no file, spec or loader.
        EXPECT_EQ(KvDict_GetItemString(d, "__file__"), nullptr) << c.name;
        // Removes the module so that later tests import it afresh instead of finding this bare
        // version.
        KvObject_DelItem(modules, n);
        Kv_DECREF(n);
        Kv_DECREF(m);
    }
    EXPECT_EQ(KvImport_ImportFrozenModule("not_frozen_anywhere"), 0);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
}

TEST_F(Import, FrozenModuleClassesKeepNonAsciiDocs) {
    ASSERT_EQ(KvImport_ImportFrozenModule("__hello__"), 1) << pendingMessage();
    // Returns the entry that the import has just registered rather than making a new module.
    KvObject *m = KvImport_AddModuleRef("__hello__");
    ASSERT_NE(m, nullptr);
    for (const char *cls : {"TestFrozenUtf8_1", "TestFrozenUtf8_2", "TestFrozenUtf8_4"}) {
        KvObject *c = KvObject_GetAttrString(m, cls);
        ASSERT_NE(c, nullptr) << cls;
        KvObject *doc = KvObject_GetAttrString(c, "__doc__");
        ASSERT_NE(doc, nullptr) << cls;
        // A length of one together with a code point of at least 0x80 shows that a multi-byte
        // UTF-8 sequence was read as one character. Undecoded bytes would give a longer string.
        EXPECT_EQ(KvUnicode_GetLength(doc), 1) << cls;
        EXPECT_GE(KvUnicode_ReadChar(doc, 0), 0x80u) << cls;
        Kv_DECREF(doc);
        Kv_DECREF(c);
    }
    Kv_DECREF(m);
    KvDict_DelItemString(_KvInterpreterState_GET()->modules, "__hello__");
}

// ---- the _imp module ----

TEST_F(Import, ImpFunctions) {
    struct {
        const char *fn;
        const char *fmt;
        const char *arg;
        // Holds either the repr of the result or the error text, as callImp returns both the same
        // way. The rows also fix which functions raise for an unknown name: is_frozen gives False
        // and find_frozen None, while is_frozen_package and get_frozen_object raise ImportError.
        std::string want;
    } cases[] = {
        {"is_builtin", "(s)", "sys", "-1"},
        {"is_builtin", "(s)", "gc", "1"},
        {"is_builtin", "(s)", "math_not_here", "0"},
        {"is_frozen", "(s)", "__hello__", "True"},
        {"is_frozen", "(s)", "nope", "False"},
        {"find_frozen", "(s)", "__hello_alias__", "(None, False, '__hello__')"},
        {"find_frozen", "(s)", "__hello_only__", "(None, False, None)"},
        {"find_frozen", "(s)", "__phello__", "(None, True, '__phello__')"},
        {"find_frozen", "(s)", "nope", "None"},
        {"is_frozen_package", "(s)", "__phello__", "True"},
        {"is_frozen_package", "(s)", "__hello__", "False"},
        {"is_frozen_package", "(s)", "nope", "ImportError: No such frozen object named 'nope'"},
        {"get_frozen_object", "(s)", "nope", "ImportError: No such frozen object named 'nope'"},
        {"extension_suffixes", "()", nullptr, "['.tl316-win_amd64.kvd', '.kvd']"},
        {"release_lock", "()", nullptr, "RuntimeError: not holding the import lock"},
        {"lock_held", "()", nullptr, "False"},
        {"init_frozen", "(s)", "nope", "None"},
    };
    for (auto &c : cases) {
        // Rows without an argument use the format "()" and must not pass one, so the call is made
        // in two forms.
        std::string got = c.arg ? callImp(c.fn, c.fmt, c.arg) : callImp(c.fn, c.fmt);
        EXPECT_EQ(got, c.want) << c.fn << "(" << (c.arg ? c.arg : "") << ")";
    }
    EXPECT_EQ(callImp("get_frozen_object", "(sy#)", "x", "", 0), "ImportError: Frozen object named 'x' is invalid");
    // No frozen module is called x, yet the error is about the type: the second argument is
    // checked before anything is looked up.
    EXPECT_EQ(callImp("get_frozen_object", "(si)", "x", 1),
              "TypeError: get_frozen_object() argument 2 must be bytes, not int");
}

// Two acquires by one thread need two releases. The lock is still held after the first release and
// free after the second, and a third is an error. The calls balance, so later tests find the lock
// free.
TEST_F(Import, ImpLockIsRecursive) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    EXPECT_EQ(callImp("acquire_lock", "()"), "None");
    EXPECT_EQ(callImp("acquire_lock", "()"), "None");
    EXPECT_EQ(callImp("lock_held", "()"), "True");
    EXPECT_EQ(callImp("release_lock", "()"), "None");
    EXPECT_EQ(_KvImport_LockHeld(interp), 1);
    EXPECT_EQ(callImp("release_lock", "()"), "None");
    EXPECT_EQ(_KvImport_LockHeld(interp), 0);
    EXPECT_EQ(callImp("release_lock", "()"), "RuntimeError: not holding the import lock");
}

TEST_F(Import, ImpFindFrozenWithDataAndModuleAttributes) {
    KvObject *imp = impModule();
    ASSERT_NE(imp, nullptr) << pendingMessage();
    // Without the keyword the call must still work; the _imp table test shows that the data item
    // is then None.
    KvObject *r = KvObject_CallMethod(imp, "find_frozen", "s", "__hello__");
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    KvObject *f = KvObject_GetAttrString(imp, "find_frozen");
    KvObject *args = Kv_BuildValue("(s)", "__hello__");
    // The "O" format takes its own reference to Kv_True, so releasing `kw` leaves the count
    // balanced.
    KvObject *kw = Kv_BuildValue("{s:O}", "withdata", Kv_True);
    // KvObject_Call is used because the method helper above has no way to pass keyword arguments.
    r = KvObject_Call(f, args, kw);
    ASSERT_NE(r, nullptr) << pendingMessage();
    KvFrozenInfo info;
    KvObject *n = str("__hello__");
    ASSERT_EQ(_KvImport_FindFrozen(n, &info), KV_FROZEN_OKAY);
    // Item 0 holds the frozen bytes when data is requested, and its length must match the size in
    // the native record.
    EXPECT_EQ(KvObject_Size(KvTuple_GET_ITEM(r, 0)), info.size);
    Kv_DECREF(n);
    Kv_DECREF(r);
    Kv_DECREF(kw);
    Kv_DECREF(args);
    Kv_DECREF(f);
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(imp, "kvc_magic_number_token")), "168627834");
    KvObject *mode = KvObject_GetAttrString(imp, "check_hash_based_kvcs");
    // Checks the type alone and leaves the actual mode open.
    EXPECT_TRUE(mode != nullptr && KvUnicode_Check(mode)) << pendingMessage();
    Kv_XDECREF(mode);
    Kv_DECREF(imp);
    // The C function must report the same number as the _imp attribute, so the two have to change
    // together.
    EXPECT_EQ(KvImport_GetMagicNumber(), 168627834);
    EXPECT_STREQ(KvImport_GetMagicTag(), "tolvane-316");
}

TEST_F(Import, ImpSourceHashIsKeyedAndStable) {
    std::string a = callImp("source_hash", "(iy)", 1, "print(1)\n");
    std::string b = callImp("source_hash", "(iy)", 1, "print(1)\n");
    std::string c = callImp("source_hash", "(iy)", 2, "print(1)\n");
    std::string d = callImp("source_hash", "(iy)", 1, "print(2)\n");
    // Two identical error messages would also compare equal. The b' prefix shows that a bytes
    // result came back, which gives the comparisons below their meaning.
    EXPECT_EQ(a.rfind("b'", 0), 0u) << a;
    EXPECT_EQ(a, b);
    // Changing either the key, here from 1 to 2, or the source text must change the hash.
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    KvObject *imp = impModule();
    ASSERT_NE(imp, nullptr);
    KvObject *h = KvObject_CallMethod(imp, "source_hash", "iy", 7, "x");
    ASSERT_NE(h, nullptr) << pendingMessage();
    EXPECT_EQ(KvBytes_GET_SIZE(h), 8);
    Kv_DECREF(h);
    Kv_DECREF(imp);
}

TEST_F(Import, ImpFixCoFilenameRenamesNestedCode) {
    // The body of f is compiled to a code object of its own, stored among the constants of the
    // module's code. That gives the rename something nested to reach.
    KvObject *co = Kv_CompileString("def f():\n    return 1\n", "old.kv", Kv_file_input);
    ASSERT_NE(co, nullptr) << pendingMessage();
    KvObject *imp = impModule();
    ASSERT_NE(imp, nullptr);
    KvObject *r = KvObject_CallMethod(imp, "_fix_co_filename", "Os", co, "new.kv");
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    KvCodeObj *c = reinterpret_cast<KvCodeObj *>(co);
    EXPECT_EQ(repr(c->co_filename), "'new.kv'");
    // Without this flag the loop would pass unnoticed if the constants held no code object.
    bool sawNested = false;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(c->co_consts); i++) {
        KvObject *k = KvTuple_GET_ITEM(c->co_consts, i);
        if (KvCode_Check(k)) {
            sawNested = true;
            EXPECT_EQ(repr(reinterpret_cast<KvCodeObj *>(k)->co_filename), "'new.kv'");
        }
    }
    EXPECT_TRUE(sawNested);
    EXPECT_EQ(reprOwned(KvObject_CallMethod(imp, "_fix_co_filename", "ss", "x", "y")),
              "<error: TypeError: _fix_co_filename() argument 1 must be code, not str>");
    Kv_DECREF(imp);
    Kv_DECREF(co);
}

// ---- the core entry ----

TEST_F(Import, CoreEntryArgumentErrors) {
    KvObject *globals = KvDict_New();
    KvObject *empty = str(""), *rel = str("x"), *num = KvLong_FromLong(3);
    struct {
        KvObject *name;
        KvObject *globals;
        // 0 asks for an absolute import and positive values for a relative one. Negative values
        // are rejected.
        int level;
        const char *want;
    } cases[] = {
        {nullptr, nullptr, 0, "ValueError: Empty module name"},
        {num, nullptr, 0, "TypeError: module name must be a string"},
        {rel, nullptr, -1, "ValueError: level must be >= 0"},
        {empty, nullptr, 0, "ValueError: Empty module name"},
        {rel, nullptr, 1, "KeyError: \"'__name__' not in globals\""},
        {rel, num, 1, "TypeError: globals must be a dict or a frozendict"},
    };
    for (auto &c : cases) {
        // Each case must return null, and the message then tells which check stopped it. The
        // relative rows show that globals are examined only once the name and level are
        // acceptable.
        EXPECT_EQ(KvImport_ImportModuleLevelObject(c.name, c.globals, nullptr, nullptr, c.level), nullptr);
        EXPECT_EQ(pendingMessage(), c.want);
    }
    Kv_DECREF(globals);
    Kv_DECREF(empty);
    Kv_DECREF(rel);
    Kv_DECREF(num);
}

TEST_F(Import, RelativeNameResolution) {
    KvThreadState *ts = _KvThreadState_GET();
    struct {
        // When set, this alone decides the base package. Null here is stored as None, which makes
        // the resolver fall back on __name__ and __path__.
        const char *package;  // __package__, or null
        const char *modname;  // __name__
        bool isPackage;       // __path__ present
        const char *name;
        // Level 1 stays in the package and each further level drops one trailing component: from
        // p.q, level 2 gives p and so p.x. From p, level 2 has nothing left to drop and fails.
        int level;
        const char *want;
    } cases[] = {
        {"p.q", "p.q.m", false, "x", 1, "'p.q.x'"},
        {"p.q", "p.q.m", false, "", 1, "'p.q'"},
        {"p.q", "p.q.m", false, "x", 2, "'p.x'"},
        {"p", "p.m", false, "x", 2, "ImportError: attempted relative import beyond top-level package"},
        {"", "m", false, "x", 1, "ImportError: attempted relative import with no known parent package"},
        {nullptr, "a.b.c", false, "x", 1, "'a.b.x'"},
        {nullptr, "a.b", true, "x", 1, "'a.b.x'"},
        {nullptr, "top", false, "x", 1, "ImportError: attempted relative import with no known parent package"},
    };
    for (auto &c : cases) {
        KvObject *g = KvDict_New();
        KvObject *mn = str(c.modname);
        KvDict_SetItemString(g, "__name__", mn);
        Kv_DECREF(mn);
        if (c.package) {
            KvObject *p = str(c.package);
            KvDict_SetItemString(g, "__package__", p);
            Kv_DECREF(p);
        } else {
            KvDict_SetItemString(g, "__package__", Kv_None);
        }
        // Without __path__ the last part of __name__ is dropped, so a.b.c resolves against a.b.
        // With it, a.b is itself the package. Both give a.b.x, but "top" has no parent and fails.
        if (c.isPackage) {
            // An empty list will do, because the presence of __path__ is what marks a package
            // here.
            KvObject *l = KvList_New(0);
            KvDict_SetItemString(g, "__path__", l);
            Kv_DECREF(l);
        }
        KvObject *n = str(c.name);
        KvObject *r = _KvImport_ResolveRelativeName(ts, n, g, c.level);
        EXPECT_EQ(r ? repr(r) : pendingMessage(), c.want) << c.modname << " level " << c.level;
        KvErr_Clear();  // the fallback on __name__ may have warned
        Kv_XDECREF(r);
        Kv_DECREF(n);
        Kv_DECREF(g);
    }
}

TEST_F(Import, ModulesMappingHelpers) {
    KvObject *m = KvImport_AddModuleRef("kvtest.added");
    ASSERT_NE(m, nullptr) << pendingMessage();
    // A second request for the same name must return the existing module, with a new reference of
    // its own to release.
    KvObject *again = KvImport_AddModuleRef("kvtest.added");
    EXPECT_EQ(m, again);
    Kv_DECREF(again);
    KvObject *name = str("kvtest.added");
    KvObject *got = KvImport_GetModule(name);
    EXPECT_EQ(got, m);
    Kv_XDECREF(got);
    // A None entry reads back as None; an absent name as null without an error.
    KvDict_SetItem(_KvInterpreterState_GET()->modules, name, Kv_None);
    got = KvImport_GetModule(name);
    EXPECT_EQ(got, Kv_None);
    Kv_XDECREF(got);
    _KvImport_DropModule(_KvThreadState_GET(), name);
    EXPECT_EQ(KvImport_GetModule(name), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // Dropping keeps a pending exception.
    KvErr_SetString(KvExc_ValueError, "kept");
    // The name has already been removed, so this also shows that dropping an absent module does
    // not replace the pending error with one of its own.
    _KvImport_DropModule(_KvThreadState_GET(), name);
    EXPECT_EQ(pendingMessage(), "ValueError: kept");
    Kv_DECREF(name);
    Kv_DECREF(m);
}

TEST_F(Import, ImportsTestModulesThroughTheCoreEntry) {
    // Returns the innermost module, __phello__.quux, unlike the call with a null from-list further
    // down.
    KvObject *m = KvImport_ImportModule("__phello__.quux");
    if (m == nullptr) {
        std::string why = pendingMessage();
        // Skips rather than fails when the machinery is not ready, and keeps the reason in the
        // output.
        GTEST_SKIP() << "the import machinery cannot import yet: " << why;
    }
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(m, "initialized")), "True");
    Kv_DECREF(m);
    KvObject *name = str("__phello__.quux");
    // With no from-list the result is what "import a.b" would bind: the package a and not the
    // submodule.
    KvObject *top = KvImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(top, nullptr) << pendingMessage();
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(top, "__name__")), "'__phello__'");  // binds the top level
    Kv_DECREF(top);
    Kv_DECREF(name);
    KvObject *missing = KvImport_ImportModule("kvtest_no_such_module");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(pendingMessage(), "ModuleNotFoundError: No module named 'kvtest_no_such_module'");
}

TEST_F(Import, PathImporterCacheAndHooks) {
    KvObject *cache = KvDict_New(), *hooks = KvList_New(0);
    KvObject *path = str("/kvtest/nowhere");
    // With no hook to accept the path the answer is None. It is stored as well, so a later lookup
    // need not try the hooks again.
    KvObject *r = _KvImport_PathImporterFor(_KvInterpreterState_GET(), cache, hooks, path);
    EXPECT_EQ(r, Kv_None) << pendingMessage();
    Kv_XDECREF(r);
    EXPECT_EQ(repr(cache), "{'/kvtest/nowhere': None}");
    // Passes the path string where the hook list belongs. The path is already cached by now, so
    // the type of the hooks is checked before the cache can answer.
    EXPECT_EQ(_KvImport_PathImporterFor(_KvInterpreterState_GET(), cache, path, path), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: sys.path_hooks is not a list");
    // Passes a list as the cache, which must be refused by name rather than indexed.
    EXPECT_EQ(_KvImport_PathImporterFor(_KvInterpreterState_GET(), hooks, hooks, path), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: sys.path_importer_cache is not a dict");
    Kv_DECREF(path);
    Kv_DECREF(hooks);
    Kv_DECREF(cache);
}

// ---- lazy imports ----

TEST_F(Import, LazyImportObjects) {
    // Left empty on purpose: the lazy objects can be created and printed, but resolving one needs
    // an __import__ that is not there.
    KvObject *builtins = KvDict_New();
    KvObject *ab = str("a.b"), *a = str("a"), *x = str("x");
    KvObject *plain = _KvLazyImport_New(nullptr, builtins, ab, nullptr);
    ASSERT_NE(plain, nullptr) << pendingMessage();
    EXPECT_EQ(repr(plain), "<lazy_import 'a.b'>");
    KvObject *fromlist = KvTuple_Pack(1, x);
    // A tuple as from-list names possibly several attributes, so the repr ends in "..." instead of
    // choosing one.
    KvObject *from = _KvLazyImport_New(nullptr, builtins, a, fromlist);
    EXPECT_EQ(repr(from), "<lazy_import 'a...'>");
    // Starting from a lazy object with a string as the attribute gives one named 'a.x', with no
    // builtins passed.
    KvObject *chained = _KvLazyImport_New(nullptr, nullptr, from, x);
    EXPECT_EQ(repr(chained), "<lazy_import 'a.x'>");
    // Reading an unknown attribute must fail without resolving the import, and the message names
    // the module that is still pending.
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(plain, "nope")),
              "<error: AttributeError: cannot access attribute 'nope' on unresolved lazy import 'a.b'>");
    KvObject *num = KvLong_FromLong(1);
    EXPECT_EQ(_KvLazyImport_New(nullptr, builtins, num, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: expected str or lazy_import for name");
    EXPECT_EQ(_KvLazyImport_New(nullptr, builtins, a, num), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: lazy_import: fromlist must be None, a string, or a tuple");
    // Without an __import__ in its builtins, resolution says so.
    EXPECT_EQ(_KvImport_LoadLazyImportTstate(_KvThreadState_GET(), plain), nullptr);
    EXPECT_EQ(pendingMessage(), "ImportError: __import__ not found");
    // Refused with -1 because an integer cannot be called.
    EXPECT_EQ(KvImport_SetLazyImportsFilter(num), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: filter provided but is not callable");
    // Called straight from C++, with no module body running, so the deferral must be refused as
    // not being at module level.
    EXPECT_EQ(_KvImport_DeferModuleImport(_KvThreadState_GET(), a, builtins, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(pendingMessage(), "SyntaxError: 'lazy import' is only allowed at module level");
    for (KvObject *o : {plain, from, chained, fromlist, num, ab, a, x, builtins}) Kv_DECREF(o);
}

// ---- extension modules ----

#ifdef KV_TEST_EXT_PATH
TEST_F(Import, ExtensionModulesLoadFromKvd) {
    KvObject *s = spec("kvtest_multi", KV_TEST_EXT_PATH);
    // The last part of the spec's name selects the init function inside the library, so one
    // library file can serve many test modules.
    KvObject *m = _KvImport_CreateDynamic(s, nullptr);
    ASSERT_NE(m, nullptr) << pendingMessage();
    // Creation alone does not finish this module: the value below is read after the execute step.
    EXPECT_EQ(_KvImport_ExecBuiltinOrDynamic(m), 0) << pendingMessage();
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(m, "answer")), "42");
    Kv_DECREF(m);
    Kv_DECREF(s);

    s = spec("pkg.kvtest_single", KV_TEST_EXT_PATH);
    m = _KvImport_CreateDynamic(s, nullptr);
    ASSERT_NE(m, nullptr) << pendingMessage();
    // No execute call comes before this, so the value must be ready as soon as the module is
    // created.
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(m, "value")), "7");
    // The init function is found by "kvtest_single", but the module must keep the full dotted name
    // from the spec.
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(m, "__name__")), "'pkg.kvtest_single'");
    // Both sides go through repr, so backslashes in a Windows path are escaped alike.
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(m, "__file__")), reprOwned(KvUnicode_FromString(KV_TEST_EXT_PATH)));
    KvModuleDef *def = KvModule_GetDef(m);
    ASSERT_NE(def, nullptr);
    // Looking a module up by its definition must return this same object. The result is not
    // released here.
    EXPECT_EQ(KvState_FindModule(def), m);
    // A second load is served from the extension cache: no second init call.
    KvObject *m2 = _KvImport_CreateDynamic(s, nullptr);
    ASSERT_NE(m2, nullptr) << pendingMessage();
    // The fixture's counter stays at 1, which proves that the second module was made without
    // running init again.
    EXPECT_EQ(reprOwned(KvObject_CallMethod(m2, "init_count", nullptr)), "1");
    Kv_DECREF(m2);
    Kv_DECREF(m);
    Kv_DECREF(s);

    s = spec("kvtest-dash", KV_TEST_EXT_PATH);
    m = _KvImport_CreateDynamic(s, nullptr);
    // A hyphen cannot occur in a C function name. The loader looks for the symbol with "_"
    // instead, as the encoding check in the next test shows.
    EXPECT_NE(m, nullptr) << pendingMessage();
    Kv_XDECREF(m);
    Kv_DECREF(s);

    s = spec("kvtest_export", KV_TEST_EXT_PATH);
    m = _KvImport_CreateDynamic(s, nullptr);
    EXPECT_NE(m, nullptr) << pendingMessage();
    Kv_XDECREF(m);
    Kv_DECREF(s);
}

TEST_F(Import, ExtensionLoadFailuresAreWorded) {
    struct {
        const char *name;
        const char *path;
        // Expected wording for distinct failures: no matching symbol, null with no exception, an
        // exception passed through unchanged, a module returned although an exception is set, and
        // a result that is not a module.
        std::string want;
    } cases[] = {
        {"kvtest_missing", KV_TEST_EXT_PATH,
         "ImportError: dynamic module does not define module export function (KvModExport_kvtest_missing or "
         "KvInit_kvtest_missing)"},
        {"kvtest_null", KV_TEST_EXT_PATH,
         "SystemError: initialization of kvtest_null failed without raising an exception"},
        {"kvtest_raises", KV_TEST_EXT_PATH, "ValueError: fixture refuses"},
        {"kvtest_unreported", KV_TEST_EXT_PATH,
         "SystemError: initialization of kvtest_unreported raised unreported exception"},
        {"kvtest_notmodule", KV_TEST_EXT_PATH,
         "SystemError: initialization of kvtest_notmodule did not return an extension module"},
        {"kvtest_exportnull", KV_TEST_EXT_PATH,
         "SystemError: module export hook for module 'kvtest_exportnull' failed without setting an exception"},
    };
    for (auto &c : cases) {
        KvObject *s = spec(c.name, c.path);
        EXPECT_EQ(_KvImport_CreateDynamic(s, nullptr), nullptr) << c.name;
        EXPECT_EQ(pendingMessage(), c.want) << c.name;
        Kv_DECREF(s);
    }
    KvObject *s = spec("kvtest_absent", "/kvtest/no/such/file.kvd");
    EXPECT_EQ(_KvImport_CreateDynamic(s, nullptr), nullptr);
    std::string msg = pendingMessage();
    // Just the start is compared, because the rest of the text comes from the operating system.
    EXPECT_EQ(msg.rfind("ImportError: DLL load failed while importing kvtest_absent: ", 0), 0u) << msg;
    // The file argument is opened first: a missing file fails before any load.
    KvObject *file = str("ignored");
    // Uses the same absent path, but passing a file object changes the error to FileNotFoundError.
    EXPECT_EQ(_KvImport_CreateDynamic(s, file), nullptr);
    EXPECT_EQ(pendingMessage().rfind("FileNotFoundError", 0), 0u);
    Kv_DECREF(file);
    Kv_DECREF(s);
#ifdef KV_TEST_CONFLICT_PATH
    // The name is the one that loads from the normal fixture, so the refusal is due to the library
    // file and not to the module name.
    s = spec("kvtest_multi", KV_TEST_CONFLICT_PATH);
    EXPECT_EQ(_KvImport_CreateDynamic(s, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "ImportError: Module use of libkavrel315.so conflicts with this version of Kavrel.");
    Kv_DECREF(s);
#endif
    // Symbol names: the last name component, "-" written as "_".
    const char *const *prefixes = nullptr;
    KvObject *n = str("a.b.my-mod");
    // Returns the symbol suffix as bytes and points `prefixes` at the two beginnings to join it
    // with. From "a.b.my-mod" the last part is "my-mod", which becomes "my_mod".
    KvObject *enc = _KvExtLoader_EncodedName(n, &prefixes);
    EXPECT_EQ(repr(enc), "b'my_mod'");
    EXPECT_STREQ(prefixes[0], "KvInit");
    EXPECT_STREQ(prefixes[1], "KvModExport");
    Kv_XDECREF(enc);
    Kv_DECREF(n);
}
#endif

}  // namespace

namespace {

/// Runs statements in a fresh module namespace and returns repr(eval(expr)) or the error.
std::string runKavrel(const char *source, const char *expr) {
    KvObject *g = KvDict_New();
    // Hands the interpreter's builtins to the new namespace so that the snippet can use names such
    // as ImportError and type.
    KvDict_SetItemString(g, "__builtins__", _KvInterpreterState_GET()->builtins);
    KvObject *name = KvUnicode_FromString("__kvtest__");
    KvDict_SetItemString(g, "__name__", name);
    Kv_DECREF(name);
    // The same dict serves as globals and locals, so the source runs as a module body does and its
    // functions can see the names it assigns.
    KvObject *r = KvRun_String(source, Kv_file_input, g, g);
    std::string out;
    if (r == nullptr) {
        out = pendingMessage();
    } else {
        Kv_DECREF(r);
        r = KvRun_String(expr, Kv_eval_input, g, g);
        out = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
    }
    // Functions defined by the source refer to this dict as their globals while the dict holds
    // them. Clearing it breaks that cycle; releasing the reference alone would leave both alive.
    // The result text has already been taken.
    KvDict_Clear(g);
    Kv_DECREF(g);
    return out;
}

TEST_F(Import, FailedImportsHideTheMachineryFrames) {
    if (_KvInterpreterState_GET()->imports.importlib == nullptr) GTEST_SKIP() << "no import machinery installed";
    // Collects the file name of each frame in the traceback. A single '<string>' means that just
    // the importing snippet is shown and the import system's own frames were cut away.
    const char *src =
        "files = []\n"
        "try:\n"
        "    import kvtest_not_there\n"
        "except ImportError as e:\n"
        "    err = e\n"
        "    tb = e.__traceback__\n"
        "    while tb is not None:\n"
        "        files.append(tb.tb_frame.f_code.co_filename)\n"
        "        tb = tb.tb_next\n";
    EXPECT_EQ(runKavrel(src, "(type(err).__name__, str(err), files)"),
              "('ModuleNotFoundError', \"No module named 'kvtest_not_there'\", ['<string>'])");
}

TEST_F(Import, PathHooksAreTriedInOrderAndCached) {
    const char *src =
        "calls = []\n"
        "def refuse(p):\n"
        "    calls.append('refuse')\n"
        "    raise ImportError('not mine')\n"
        "def accept(p):\n"
        "    calls.append('accept')\n"
        "    return ('finder', p)\n"
        "hooks = [refuse, accept]\n"
        "cache = {}\n";
    KvObject *g = KvDict_New();
    KvDict_SetItemString(g, "__builtins__", _KvInterpreterState_GET()->builtins);
    KvObject *r = KvRun_String(src, Kv_file_input, g, g);
    ASSERT_NE(r, nullptr) << pendingMessage();
    Kv_DECREF(r);
    // Both are borrowed from the namespace, so they stay valid only until it is cleared at the
    // end.
    KvObject *hooks = KvDict_GetItemString(g, "hooks"), *cache = KvDict_GetItemString(g, "cache");
    KvObject *path = KvUnicode_FromString("/kvtest/p");
    // The first hook raises ImportError, which means "not mine" and moves on to the next one. The
    // second returns a finder, which is stored in the cache.
    KvObject *f1 = _KvImport_PathImporterFor(_KvInterpreterState_GET(), cache, hooks, path);
    EXPECT_EQ(repr(f1), "('finder', '/kvtest/p')");
    KvObject *f2 = _KvImport_PathImporterFor(_KvInterpreterState_GET(), cache, hooks, path);
    EXPECT_EQ(f1, f2);  // from the cache
    // Still two entries after two lookups, so the second one ran no hook.
    EXPECT_EQ(repr(KvDict_GetItemString(g, "calls")), "['refuse', 'accept']");
    Kv_XDECREF(f1);
    Kv_XDECREF(f2);
    Kv_DECREF(path);
    // The hook functions and this dict refer to each other, so it is cleared before the last
    // reference goes.
    KvDict_Clear(g);
    Kv_DECREF(g);
}

TEST_F(Import, ImportTimeTrace) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The trace level lives in the configuration record, which has to be initialised before it can
    // be changed.
    if (interp->config._config_init == 0) GTEST_SKIP() << "no configuration record";
    int saved = interp->config.import_time;
    int savedHeader = interp->imports.header_pending;
    // The parents must go too: a package still registered would not be loaded again and would have
    // no timing line. Deleting an absent name raises an error, which is cleared.
    for (const char *n : {"__phello__.grault.corge", "__phello__.grault", "__phello__"})
        if (KvDict_DelItemString(interp->modules, n) < 0) KvErr_Clear();  // import afresh
    KvObject *name = KvUnicode_FromString("__phello__.grault.corge");

    interp->config.import_time = 1;
    // Asks for the header line again, since an earlier traced import may already have printed it.
    interp->imports.header_pending = 1;
    testing::internal::CaptureStderr();
    KvObject *m = KvImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0);
    std::string first = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr) << pendingMessage();
    Kv_DECREF(m);
    EXPECT_EQ(first.rfind("import time: self [us] | cumulative | imported package\n", 0), 0u) << first;
    // Parents load inside the requested import, so they come first and deeper.
    EXPECT_NE(first.find(" |     __phello__\n"), std::string::npos) << first;
    // Each level of nesting adds two spaces after the bar: corge has one space, grault three and
    // __phello__ five.
    EXPECT_NE(first.find(" |   __phello__.grault\n"), std::string::npos) << first;
    EXPECT_NE(first.find(" | __phello__.grault.corge\n"), std::string::npos) << first;

    // Level 2 also reports modules that are already loaded, which is why the same import now gives
    // a "cached" line.
    interp->config.import_time = 2;
    testing::internal::CaptureStderr();
    m = KvImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0);
    std::string again = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr) << pendingMessage();
    Kv_DECREF(m);
    EXPECT_NE(again.find("import time: cached    | cached     | __phello__.grault.corge\n"), std::string::npos)
        << again;
    EXPECT_EQ(again.find("imported package"), std::string::npos);  // the header is printed once

    // Inside a nested import the cached name is right-aligned in a field twice the depth wide.
    KvObject *sysName = KvUnicode_FromString("sys");
    int savedDepth = interp->imports.import_depth;
    // Pretends to be three imports deep. The field is then 2 * 3 = 6 wide, so "sys" gets three
    // spaces of padding after the usual single one.
    interp->imports.import_depth = 3;
    testing::internal::CaptureStderr();
    m = KvImport_ImportModuleLevelObject(sysName, nullptr, nullptr, nullptr, 0);
    std::string nested = testing::internal::GetCapturedStderr();
    // Restored before the assertion below, so that a failure there cannot leave the false depth in
    // place.
    interp->imports.import_depth = savedDepth;
    ASSERT_NE(m, nullptr) << pendingMessage();
    Kv_DECREF(m);
    Kv_DECREF(sysName);
    EXPECT_EQ(nested, "import time: cached    | cached     |    sys\n") << nested;

    interp->config.import_time = saved;
    interp->imports.header_pending = savedHeader;
    // The modules were imported just for the trace; removing them lets other tests load them for
    // the first time again.
    for (const char *n : {"__phello__.grault.corge", "__phello__.grault", "__phello__"})
        if (KvDict_DelItemString(interp->modules, n) < 0) KvErr_Clear();
    Kv_DECREF(name);
}

}  // namespace

namespace {

TEST_F(Import, ExecCodeModuleRegistersAndCleansUp) {
    if (_KvInterpreterState_GET()->imports.importlib == nullptr) GTEST_SKIP() << "no import machinery installed";
    KvObject *co = Kv_CompileString("x = 41 + 1\n", "kvtest_exec.kv", Kv_file_input);
    ASSERT_NE(co, nullptr) << pendingMessage();
    KvObject *m = KvImport_ExecCodeModuleEx("kvtest_exec", co, "/kvtest/kvtest_exec.kv");
    ASSERT_NE(m, nullptr) << pendingMessage();
    EXPECT_EQ(reprOwned(KvObject_GetAttrString(m, "x")), "42");
    KvObject *registered = KvImport_AddModuleRef("kvtest_exec");
    // The module returned must be the very object registered under the name, not a second one.
    EXPECT_EQ(registered, m);
    Kv_XDECREF(registered);
    Kv_DECREF(m);
    Kv_DECREF(co);
    // A body that fails leaves no half-made module behind.
    co = Kv_CompileString("raise ValueError('body fails')\n", "kvtest_bad.kv", Kv_file_input);
    ASSERT_NE(co, nullptr);
    // The body raises after the module was set up. The checks below confirm that its original
    // error survives and that the name is gone from the module dict.
    EXPECT_EQ(KvImport_ExecCodeModule("kvtest_bad", co), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: body fails");
    KvObject *name = KvUnicode_FromString("kvtest_bad");
    EXPECT_EQ(KvImport_GetModule(name), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(name);
    Kv_DECREF(co);
    // The successful module stays registered until it is removed by hand.
    KvDict_DelItemString(_KvInterpreterState_GET()->modules, "kvtest_exec");
}

}  // namespace

namespace {

TEST_F(Import, LazyImportsResolveOnUse) {
    if (_KvInterpreterState_GET()->imports.importlib == nullptr) GTEST_SKIP() << "no import machinery installed";
    // The test observes the moment when these are loaded, so none of them may be left over from an
    // earlier test.
    for (const char *n : {"__phello__.grault.corge", "__phello__.grault", "__phello__"})
        if (KvDict_DelItemString(_KvInterpreterState_GET()->modules, n) < 0) KvErr_Clear();
    // In peek() the tuple is built first, so it records the unloaded state before lz.resolve()
    // starts the import. The second lazy import is made when the package is already loaded, and
    // `pending` shows that it still did not load corge. The last line does so through attribute
    // access.
    const char *src =
        "import sys\n"
        "lazy import __phello__.grault\n"
        "def peek():\n"  // a local holds the lazy object without resolving it
        "    lz = globals()['__phello__']\n"
        "    return ('__phello__.grault' in sys.modules, type(lz).__name__), lz.resolve()\n"
        "before, pkg = peek()\n"
        "lazy import __phello__.grault.corge\n"
        "pending = '__phello__.grault.corge' in sys.modules\n"
        "corge = pkg.grault.corge\n";  // attribute lookup completes the pending submodule
    EXPECT_EQ(runKavrel(src, "(before, pkg.__name__, pending, corge.__name__)"),
              "((False, 'lazy_import'), '__phello__', False, '__phello__.grault.corge')");
    for (const char *n : {"__phello__.grault.corge", "__phello__.grault", "__phello__"})
        if (KvDict_DelItemString(_KvInterpreterState_GET()->modules, n) < 0) KvErr_Clear();
}

}  // namespace

namespace {

TEST_F(Import, MainModuleChecks) {
    KvObject *num = KvLong_FromLong(1), *mod = KvModule_New("__main__");
    // None stands for "not found" and gets the "no module" error, whereas an object of the wrong
    // type gets the "invalid" one.
    EXPECT_EQ(_KvImport_ValidateMainModule(Kv_None), -1);
    EXPECT_EQ(pendingMessage().rfind("ModuleNotFoundError: ", 0), 0u);
    EXPECT_EQ(_KvImport_ValidateMainModule(num), -1);
    EXPECT_EQ(pendingMessage(), "ImportError: invalid __main__ module");
    EXPECT_EQ(_KvImport_ValidateMainModule(mod), 0);
    // A failed lookup leaves its own error in place: the "no module" error must not replace it.
    for (KvObject *missing : {static_cast<KvObject *>(nullptr), Kv_None}) {
        KvErr_SetString(KvExc_ValueError, "lookup failed");
        EXPECT_EQ(_KvImport_ValidateMainModule(missing), -1);
        EXPECT_EQ(pendingMessage(), "ValueError: lookup failed");
    }
    // The import error names the module it was about.
    EXPECT_EQ(_KvImport_ValidateMainModule(num), -1);
    // Takes the exception itself, because the message text alone does not show its name attribute.
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    KvObject *name = KvObject_GetAttrString(exc, "name");
    ASSERT_NE(name, nullptr) << pendingMessage();
    EXPECT_EQ(repr(name), "'__main__'");
    Kv_DECREF(name);
    Kv_DECREF(exc);
    KvObject *fetched = _KvImport_FetchMainModule(_KvThreadState_GET());
    ASSERT_NE(fetched, nullptr) << pendingMessage();
    // The result depends on how the test program was started, so either None or a module is
    // accepted, but never null.
    EXPECT_TRUE(fetched == Kv_None || KvModule_Check(fetched));
    Kv_DECREF(fetched);
    // Without a module dict there is no __main__ either: None, not an error.
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvObject *modules = interp->modules;
    interp->modules = nullptr;
    KvObject *none = _KvImport_FetchMainModule(_KvThreadState_GET());
    // Put back straight after the call, before anything else can need the module dict.
    interp->modules = modules;
    EXPECT_EQ(none, Kv_None) << pendingMessage();
    Kv_XDECREF(none);
    // The main program's globals come through the same fetch and check, errors included.
    KvObject *saved = nullptr;
    // Keeps a reference to the current __main__, or null if there is none, so that the entry can
    // be replaced below and restored afterwards.
    ASSERT_GE(KvDict_GetItemStringRef(modules, "__main__", &saved), 0);
    bool running = _KvInterpreterState_IsRunningMain(interp);
    // The globals are handed out just while the interpreter is marked as running its main program.
    // The mark is set here if needed and taken back at the end only in that case.
    if (!running) ASSERT_EQ(_KvInterpreterState_SetRunningMain(interp), 0);
    ASSERT_EQ(KvDict_SetItemString(modules, "__main__", mod), 0);
    // Must return the module's own dict, not a copy, so the addresses are compared.
    EXPECT_EQ(_KvEval_MainGlobalsIfRunningMain(), KvModule_GetDict(mod)) << pendingMessage();
    ASSERT_EQ(KvDict_SetItemString(modules, "__main__", num), 0);
    EXPECT_EQ(_KvEval_MainGlobalsIfRunningMain(), nullptr);
    EXPECT_EQ(pendingMessage(), "ImportError: invalid __main__ module");
    // Now the entry is absent rather than invalid, so the error must change to the "no module"
    // one.
    ASSERT_EQ(KvDict_DelItemString(modules, "__main__"), 0);
    EXPECT_EQ(_KvEval_MainGlobalsIfRunningMain(), nullptr);
    EXPECT_EQ(pendingMessage(), "ModuleNotFoundError: No module named '__main__'");
    // If there was no __main__ at the start, leaving the entry deleted already restores the old
    // state.
    if (saved) EXPECT_EQ(KvDict_SetItemString(modules, "__main__", saved), 0);
    Kv_XDECREF(saved);
    if (!running) _KvInterpreterState_SetNotRunningMain(interp);
    Kv_DECREF(mod);
    Kv_DECREF(num);
}

}  // namespace
