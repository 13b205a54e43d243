// tests/capi/sys_test.cpp: the sys module as a program sees it (attributes, records,
// functions, hooks), the copy of the configuration into it, audit hooks from native code
// and from Kavrel, and the native writers to the standard streams.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "internal/sysmodule.h"
#include "internal/traceback.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// ---- a native audit hook that stays installed for the whole program ----

// Native hooks cannot be removed, so this one only records while a test asks it to.
bool recordEvents = false;
// Holds one text per event that nativeHook kept, in call order, so a test can compare the whole
// vector with the events it expects. TearDown empties it between tests.
std::vector<std::string> recorded;
std::string refuseEvent;          // fail with ValueError for this event

// Follows the audit hook contract used here: 0 lets the event pass, and -1 with an exception set
// makes it fail. userData is read as a C string once an event is recorded, so a hook installed
// with a null tag must not see an event while recordEvents is on.
int nativeHook(const char *event, KvObject *args, void *userData) {
    // This check comes first, so refuseEvent has no effect while recordEvents is off. A test that
    // wants a refusal has to switch recording on as well.
    if (!recordEvents) return 0;
    // Running test source raises compile/exec events of its own: keep only ours.
    std::string name = event;
    // rfind with start position 0 can match only at the front, which makes it a prefix test:
    // "sys.settrace" gives 0 and is kept, while "compile" gives npos and is let through
    // unrecorded.
    if (name.rfind("sys.", 0) != 0 && name.rfind("test.", 0) != 0) return 0;
    std::string e = event;
    // The repr of the argument tuple supplies the parentheses. With the tag "n", event
    // "test.event" and arguments (1, 'two') the entry is "n:test.event(1, 'two')"; an empty tuple
    // gives "n:sys.settrace()".
    std::string entry = std::string(static_cast<const char *>(userData)) + ":" + e + repr(args);
    // A probe event shows the tracing counter the dispatcher left for the calling hook.
    if (e == "test.probe") entry += "@" + std::to_string(_KvThreadState_GET()->tracing);
    // The entry is stored before the refusal check, so a refused event still shows up in recorded.
    recorded.push_back(entry);
    if (e == refuseEvent) {
        KvErr_SetString(KvExc_ValueError, "refused by native hook");
        return -1;
    }
    return 0;
}

// Installs nativeHook at most once per process, however many tests ask for it, since a second
// installation would record events twice. ASSERT_EQ returns from this helper alone when it fails;
// installed then stays false and the calling test goes on.
void ensureNativeHook() {
    static char tag[] = "n";
    static bool installed = false;
    if (installed) return;
    bool wasRecording = recordEvents;
    // Recording pauses so that events raised by the installation itself cannot land in recorded,
    // even when the caller switched recording on beforehand.
    recordEvents = false;
    // The hook gets the tag pointer back on later calls, for as long as the process runs, so the
    // tag needs static storage rather than a local buffer.
    ASSERT_EQ(KvSys_AddAuditHook(nativeHook, tag), 0);
    recordEvents = wasRecording;
    installed = true;
}

// Fixture that shares one sys and one builtins module across the suite and gives each test its own
// globals dictionary. Tests drive the module through run and eval, which turn results and
// exceptions alike into text. Changes a test makes to sys itself outlive that test unless it puts
// the old values back.
class Sys : public ::testing::Test {
protected:
    // Works in two situations: if the interpreter has no sys dictionary yet, the suite creates sys
    // and must later dismantle it; otherwise it takes the registered module and leaves the
    // interpreter's own state in place.
    static void SetUpTestSuite() {
        KvThreadState *tstate = _KvThreadState_GET();
        KvInterpreterState *interp = tstate->interp;
        if (interp->sysdict == nullptr) {
            // The status message may be null, hence the fallback to an empty text in the failure
            // output. ownSys is set after the check, so a failed creation is not treated as
            // something the suite owns.
            KvStatus st = _KvSys_Create(tstate, &sysmod);
            ASSERT_EQ(st.kind, 0) << (st.message ? st.message : "") << " " << pendingMessage();
            ownSys = true;
        } else {
            KvObject *m = nullptr;
            // A result of 1 means the name was found. The reference stored through m moves into
            // sysmod and is released in TearDownTestSuite, just like the one from _KvSys_Create.
            ASSERT_EQ(KvDict_GetItemStringRef(interp->modules, "sys", &m), 1);
            sysmod = m;
        }
        builtins = _KvBuiltins_CreateModule(interp);
        ASSERT_NE(builtins, nullptr) << pendingMessage();
        // Test sources name exceptions such as KeyError and SystemExit directly, and they resolve
        // through this module's dictionary, so the exception types have to be registered before a
        // test runs.
        ASSERT_EQ(_KvExc_RegisterInBuiltins(builtins), 0) << pendingMessage();
        // The display hook test reads sys.modules['builtins'], so the entry must exist when the
        // suite built the module table itself. A table that was there before is left untouched.
        if (ownSys) {
            ASSERT_EQ(KvDict_SetItemString(interp->modules, "builtins", builtins), 0);
        }
    }
    // Releases in dependency order: audit hooks first, then the suite's two module references,
    // then, if the suite created sys, the interpreter fields that came with it.
    static void TearDownTestSuite() {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        Kv_CLEAR(interp->audit_hooks);
        Kv_CLEAR(builtins);
        Kv_CLEAR(sysmod);
        if (ownSys) {
            // Undo what creating sys made, so the runtime finalises as it would without it.
            KvDict_Clear(interp->sysdict);
            Kv_CLEAR(interp->sysdict);
            Kv_CLEAR(interp->sysdict_copy);
            // The module table refers to the sys module, and sys in turn exposes the table as
            // sys.modules. Emptying the dictionary before dropping its reference breaks that
            // cycle; the release alone could leave both alive.
            KvDict_Clear(interp->modules);
            Kv_CLEAR(interp->modules);
            Kv_CLEAR(interp->lazy_import_pending);
            Kv_CLEAR(interp->lazy_modules);
            Kv_CLEAR(interp->lazy_imports_filter);
            // The record types go last, after the dictionaries holding records such as sys.flags
            // and sys.version_info have been emptied.
            _KvSys_FiniStructSeqTypes(interp);
        }
    }
    // Builds a fresh namespace per test, so names defined by one test's source cannot leak into
    // the next. The __builtins__ entry makes names like len and ValueError resolve to the module
    // prepared for the suite.
    void SetUp() override {
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", KvModule_GetDict(builtins));
        KvDict_SetItemString(globals, "sys", sysmod);
        KvObject *name = KvUnicode_FromString("__main__");
        KvDict_SetItemString(globals, "__name__", name);
        Kv_DECREF(name);
    }
    // Resets the hook controls before the globals are destroyed, so events raised during that
    // destruction are not recorded. A test must consume the exceptions it provokes, through
    // pendingMessage, run or KvErr_Clear, because one still pending at the end fails the test
    // here.
    void TearDown() override {
        recordEvents = false;
        recorded.clear();
        refuseEvent.clear();
        // Drops the hooks added by Kavrel code, which would otherwise see the events of later
        // tests and could refuse them. The hook from ensureNativeHook is unaffected and stays
        // quiet through recordEvents.
        Kv_CLEAR(_KvInterpreterState_GET()->audit_hooks);
        // Functions defined by a test refer back to this dictionary as their globals, so it is
        // emptied first to break the cycle and then released.
        KvDict_Clear(globals);
        Kv_CLEAR(globals);
        EXPECT_EQ(KvErr_Occurred(), nullptr) << pendingMessage();
    }
    /// Runs statements (may be empty), then evaluates expr; its repr or "Type: message".
    std::string run(const char *source, const char *expr) {
        if (source[0] != '\0') {
            KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
            // If the statements fail, expr is not evaluated and the error text is returned
            // instead. A broken setup therefore appears as a readable mismatch in the caller's
            // comparison.
            if (r == nullptr) return pendingMessage();
            Kv_DECREF(r);
        }
        // Uses the same dictionary as the statements, so expr sees the names they assigned. Those
        // names also persist into later run and eval calls of the same test.
        KvObject *r = KvRun_String(expr, Kv_eval_input, globals, globals);
        std::string s = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
        return s;
    }
    std::string eval(const char *expr) { return run("", expr); }

    // Reference owned by the suite, not by a single test; the same holds for builtins below.
    static inline KvObject *sysmod = nullptr;
    static inline KvObject *builtins = nullptr;
    // True when SetUpTestSuite created sys. It decides both whether builtins is registered in the
    // module table and whether the interpreter fields are torn down again.
    static inline bool ownSys = false;
    // An instance member, since the framework builds a new fixture object per test; SetUp fills it
    // and TearDown releases it.
    KvObject *globals = nullptr;
};

// Pairs an expression with the exact text run should return. That text is a repr, so an expected
// string carries its own quotes, as in "'win32'", and an expected failure is written as "Type:
// message".
struct Case {
    const char *expr;
    std::string want;
};

// Pins values that programs may rely on. The hexadecimal version ties in with version_info:
// 51380464 is 0x031000F0, that is 3, then 16 (0x10), then 0, then F for 'final' and 0 for the
// serial. The maxsize value is 2**63 - 1, and the hash modulus 2305843009213693951 is 2**61 - 1.
TEST_F(Sys, FixedAttributesAndRecords) {
    const Case cases[] = {
        {"sys.platform", "'win32'"},
        {"sys.maxsize", "9223372036854775807"},
        {"sys.hexversion", "51380464"},
        {"sys.maxunicode", "1114111"},
        {"sys.api_version", "1013"},
        {"(sys.EXIT_SUCCESS, sys.EXIT_FAILURE)", "(0, 1)"},
        {"(sys.byteorder, sys.winver, sys._vpath, sys.float_repr_style)", "('little', '3.16', '..\\\\..', 'short')"},
        {"sys._git", "('Tolvane', 'heads/ulmar-dirty', 'bcba58f')"},
        {"sys._framework", "''"},
        {"sys.modules['sys'] is sys", "True"},
        {"type(sys.lazy_modules).__name__", "'set'"},
        {"(type(sys.meta_path), type(sys.path_hooks), type(sys.path_importer_cache))",
         "(<class 'list'>, <class 'list'>, <class 'dict'>)"},
        {"tuple(sys.version_info)", "(3, 16, 0, 'final', 0)"},
        {"sys.version_info.releaselevel", "'final'"},
        {"(sys.implementation.name, sys.implementation.cache_tag, sys.implementation.hexversion)",
         "('tolvane', 'tolvane-316', 51380464)"},
        {"sys.implementation.version is sys.version_info", "True"},
        {"sys.implementation.supports_isolated_interpreters", "True"},
        {"(sys.abi_info.pointer_bits, sys.abi_info.free_threaded, sys.abi_info.debug, sys.abi_info.byteorder)",
         "(64, False, False, 'little')"},
        {"tuple(sys.hash_info)", "(64, 2305843009213693951, 314159, 0, 1000003, 'siphash13', 64, 128, 0)"},
        {"len(sys.flags)", "18"},
        {"(sys.flags.gil, type(sys.flags.dev_mode).__name__, type(sys.flags.safe_path).__name__)",
         "(1, 'bool', 'bool')"},
        {"len(tuple(sys.flags))", "18"},
        {"sys.__displayhook__ is sys.displayhook and sys.__excepthook__ is sys.excepthook", "True"},
        {"sys.__breakpointhook__ is sys.breakpointhook and sys.__unraisablehook__ is sys.unraisablehook", "True"},
        {"list(sys.builtin_module_names) == sorted(sys.builtin_module_names)", "True"},
        {"type(sys.builtin_module_names).__name__", "'tuple'"},
        {"('sys' in sys.stdlib_module_names, type(sys.stdlib_module_names).__name__)", "(True, 'frozenset')"},
        {"sys.float_info.radix", "2"},
        {"sys.float_info.mant_dig", "53"},
        {"sys.dllhandle > 0", "True"},
        {"(sys._jit.is_available(), sys._jit.is_enabled(), sys._jit.is_active())", "(False, False, False)"},
        {"type(sys.stderr).__name__", "'TextIOWrapper'"},
        {"sys.__stderr__ is sys.stderr", "True"},
    };
    // The expression is streamed into the failure text because the comparison alone would not tell
    // which row failed. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

// Three record types refuse to be instantiated from Kavrel code. hash_info is the contrast: its
// type accepts a sequence of nine items, and width, the first field, then reads 1.
TEST_F(Sys, RecordTypesThatCannotBeCalled) {
    const Case cases[] = {
        {"type(sys.flags)()", "TypeError: cannot create 'sys.flags' instances"},
        {"type(sys.version_info)((3, 16, 0, 'final', 0))", "TypeError: cannot create 'sys.version_info' instances"},
        {"type(sys.getwindowsversion())()", "TypeError: cannot create 'sys.getwindowsversion' instances"},
        {"type(sys.hash_info)((1,) * 9).width", "1"},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST_F(Sys, VersionTexts) {
    EXPECT_STREQ(Kv_GetPlatform(), "win32");
    EXPECT_STREQ(Kv_GetCompiler(), "[MSC v.1944 64 bit (AMD64)]");
    // Both arguments are plain character pointers, so this compares addresses: repeated calls must
    // hand out the same buffer rather than build a new text.
    EXPECT_EQ(Kv_GetVersion(), Kv_GetVersion());
    EXPECT_NE(std::string(Kv_GetVersion()).rfind("3.", 0), 0u);
    KvObject *version = KvSys_GetObject("version");
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(version), Kv_GetVersion());
    KvObject *copyright = KvSys_GetObject("copyright");
    ASSERT_NE(copyright, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(copyright), Kv_GetCopyright());
}

// Fills the live interpreter configuration with known values, applies it, and reads the result
// back through sys. The old configuration is put back and applied again at the end.
TEST_F(Sys, ConfigurationIsCopiedIntoSys) {
    KvThreadState *tstate = _KvThreadState_GET();
    KvConfig &c = tstate->interp->config;
    // A plain struct copy: it saves the pointers in the configuration, not the texts and lists
    // they point to.
    KvConfig saved = c;
    static Kv_wchar arg0[] = u"prog.kv";
    static Kv_wchar arg1[] = u"-x";
    static Kv_wchar opt1[] = u"dev";
    static Kv_wchar opt2[] = u"a=b=c";
    static Kv_wchar exe[] = u"C:\\ulmar\\ulmar.exe";
    // The configuration fields will point straight at these local arrays and static texts, without
    // owning them, so they must stay valid for as long as the test's values are in place.
    Kv_wchar *argv[] = {arg0, arg1};
    Kv_wchar *xopts[] = {opt1, opt2};
    c.argv = KvWideStringList{2, argv};
    // Shares the array with argv but has length 1, so sys.orig_argv must come out as ['prog.kv']
    // alone. This shows that the two lists are copied separately and that the stated length is
    // respected.
    c.orig_argv = KvWideStringList{1, argv};
    c.xoptions = KvWideStringList{2, xopts};
    c.warnoptions = KvWideStringList{0, nullptr};
    c.module_search_paths_set = 0;
    c.executable = exe;
    // Null is treated differently per field, as the table below shows: a null prefix leaves
    // sys.prefix as it was, whereas null kvcache_prefix and stdlib_dir are stored as None.
    c.prefix = nullptr;
    c.kvcache_prefix = nullptr;
    c.stdlib_dir = nullptr;
    c.write_bytecode = 0;
    c.dev_mode = 1;
    c.safe_path = 0;
    c.verbose = 2;
    c.optimization_level = 1;
    // Ellipsis serves as a marker that no text field could produce, so finding it afterwards
    // proves that prefix was skipped and not overwritten with an equal value.
    ASSERT_EQ(KvSys_SetObject("prefix", Kv_Ellipsis), 0);

    // Covers how the flag follows from two fields: without a fixed seed it is 1, with the fixed
    // seed 0 it is 0, and with another fixed seed such as 7 it is 1 again.
    struct HashCase {
        int32_t useSeed;
        Kv_ulong seed;
        const char *want;
    } hashCases[] = {{0, 0, "1"}, {1, 0, "0"}, {1, 7, "1"}};
    // Other fields keep the same values through the three passes, so the table that follows reads
    // what the last pass stored.
    for (const HashCase &h : hashCases) {
        c.use_hash_seed = h.useSeed;
        c.hash_seed = h.seed;
        ASSERT_EQ(_KvSys_ApplyConfig(tstate), 0) << pendingMessage();
        EXPECT_EQ(eval("sys.flags.hash_randomization"), h.want) << h.useSeed << "/" << h.seed;
    }
    const Case cases[] = {
        {"sys.argv", "['prog.kv', '-x']"},
        {"sys.orig_argv", "['prog.kv']"},
        {"sorted(sys._xoptions.items())", "[('a', 'b=c'), ('dev', True)]"},
        {"sys.warnoptions", "[]"},
        {"sys.executable", "'C:\\\\ulmar\\\\ulmar.exe'"},
        {"sys.prefix", "Ellipsis"},   // an unset field leaves the earlier value
        {"sys.kvcache_prefix", "None"},
        {"sys._stdlib_dir", "None"},
        {"sys.dont_write_bytecode", "True"},
        {"(sys.flags.dont_write_bytecode, sys.flags.dev_mode, sys.flags.safe_path)", "(1, True, False)"},
        {"(sys.flags.verbose, sys.flags.optimize)", "(2, 1)"},
    };
    for (const Case &cs : cases) EXPECT_EQ(eval(cs.expr), cs.want) << cs.expr;

    // Each update stores a new record: a program's reference keeps the old values.
    ASSERT_EQ(run("old = sys.flags", "old.verbose"), "2");
    c.verbose = 0;
    ASSERT_EQ(_KvSys_ApplyConfig(tstate), 0) << pendingMessage();
    EXPECT_EQ(eval("(old.verbose, sys.flags.verbose, old is sys.flags)"), "(2, 0, False)");

    // Index 8 is the position of verbose in the flags record. The object is stored as given, so
    // the field reads True and not 1, while optimize and gil keep their values.
    ASSERT_EQ(_KvSys_ReplaceFlagField(8, Kv_True), 0);
    EXPECT_EQ(eval("(sys.flags.verbose, sys.flags.optimize, sys.flags.gil)"), "(True, 1, 1)");
    // Restoring the struct changes nothing in sys by itself; the second apply is what carries the
    // saved values back into the module.
    c = saved;
    ASSERT_EQ(_KvSys_ApplyConfig(tstate), 0) << pendingMessage();
}

// The rows depend on their order, since a reading row checks what the setting row before it
// stored. The limit 639 is one below the smallest accepted value 640, while 0 is accepted and
// switches the limit off. The getter and the flags record must agree after a change.
TEST_F(Sys, IntMaxStrDigits) {
    const Case cases[] = {
        {"sys.set_int_max_str_digits(639)", "ValueError: maxdigits must be >= 640 or 0 for unlimited"},
        {"sys.set_int_max_str_digits(maxdigits=640)", "None"},
        {"(sys.get_int_max_str_digits(), sys.flags.int_max_str_digits)", "(640, 640)"},
        {"sys.set_int_max_str_digits(0)", "None"},
        {"(sys.get_int_max_str_digits(), sys.flags.int_max_str_digits)", "(0, 0)"},
        {"sys.set_int_max_str_digits(4300)", "None"},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
    // The setter also writes through to the interpreter configuration, so a later
    // _KvSys_ApplyConfig would not bring an outdated limit back.
    EXPECT_EQ(_KvInterpreterState_GET()->config.int_max_str_digits, 4300);
}

// The overflow rows sit right at the edges of a 32-bit int: 2 ** 31 and -2 ** 31 - 1 fail, while 2
// ** 31 - 1 is accepted and read back. A switch interval of 0.0000005 passes the positive check
// yet reads back as 0.0, because it is stored in a coarser unit. The count of None can be compared
// exactly because None is immortal.
TEST_F(Sys, FunctionsAndTheirErrors) {
    // Rows that change interpreter settings put them back within the same tuple or in a following
    // row: the tracking depth returns to 0, the lazy import mode to 'normal', and the switch
    // interval is left at 0.005.
    const Case cases[] = {
        {"sys.exit(1, 2)", "TypeError: exit expected at most 1 argument, got 2"},
        {"sys.getdefaultencoding()", "'utf-8'"},
        {"sys.getrecursionlimit() > 0", "True"},
        {"sys.setrecursionlimit(0)", "ValueError: recursion limit must be greater or equal than 1"},
        {"sys.setrecursionlimit('x')", "TypeError: setrecursionlimit() argument must be int, not str"},
        {"sys.setrecursionlimit(2 ** 40)", "OverflowError: Kavrel int too large to convert to C int"},
        // Every argument taken as a C int names that type when it overflows, either way.
        {"sys.remote_exec(2 ** 31, 'x')", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys.remote_exec(-2 ** 31 - 1, 'x')", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys.set_coroutine_origin_tracking_depth(2 ** 31)", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys.set_coroutine_origin_tracking_depth(depth=-2 ** 31 - 1)",
         "OverflowError: Kavrel int too large to convert to C int"},
        {"sys.set_coroutine_origin_tracking_depth('1')", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"(sys.set_coroutine_origin_tracking_depth(2 ** 31 - 1), sys.get_coroutine_origin_tracking_depth(),"
         " sys.set_coroutine_origin_tracking_depth(0))",
         "(None, 2147483647, None)"},
        {"sys.set_int_max_str_digits(2 ** 31)", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys.set_int_max_str_digits(maxdigits=-2 ** 31 - 1)", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys._getframe(2 ** 31)", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys._getframemodulename(-2 ** 31 - 1)", "OverflowError: Kavrel int too large to convert to C int"},
        {"sys.setswitchinterval(0)", "ValueError: switch interval must be strictly positive"},
        {"sys.setswitchinterval(-1.0)", "ValueError: switch interval must be strictly positive"},
        {"(sys.setswitchinterval(0.0000005), sys.getswitchinterval())", "(None, 0.0)"},
        {"(sys.setswitchinterval(0.005), sys.getswitchinterval())", "(None, 0.005)"},
        {"sys.intern(1)", "TypeError: intern() argument must be str, not int"},
        {"sys._is_interned(None)", "TypeError: _is_interned() argument must be str, not None"},
        {"sys._is_interned(sys.intern('some' + ' text'))", "True"},
        {"sys._is_immortal(None)", "True"},
        {"sys.getrefcount(None)", "3221225472"},
        {"sys.is_finalizing()", "False"},
        {"sys.get_lazy_imports()", "'normal'"},
        {"sys.set_lazy_imports('none')", "ValueError: mode must be 'normal' or 'all'"},
        {"sys.set_lazy_imports(None)", "TypeError: mode must be a string: 'normal' or 'all'"},
        {"(sys.set_lazy_imports('all'), sys.get_lazy_imports(), sys.set_lazy_imports(mode='normal'))",
         "(None, 'all', None)"},
        {"sys.get_lazy_imports_filter()", "None"},
        {"sys.activate_stack_trampoline('perf')", "ValueError: perf trampoline not available"},
        {"sys.activate_stack_trampoline(3)", "TypeError: activate_stack_trampoline() argument must be str, not int"},
        {"(sys.deactivate_stack_trampoline(), sys.is_stack_trampoline_active())", "(None, False)"},
        {"(sys._is_gil_enabled(), sys._clear_internal_caches())", "(True, None)"},
        {"sys.set_coroutine_origin_tracking_depth(-1)", "ValueError: depth must be >= 0"},
        {"(sys.set_coroutine_origin_tracking_depth(3), sys.get_coroutine_origin_tracking_depth(),"
         " sys.set_coroutine_origin_tracking_depth(0))",
         "(None, 3, None)"},
        {"sys._getframe(1, 2)", "TypeError: _getframe expected at most 1 argument, got 2"},
        {"sys._getframe(100000)", "ValueError: call stack is not deep enough"},
        {"sys.excepthook(1, 2)", "TypeError: excepthook expected 3 arguments, got 2"},
        {"sys.unraisablehook(object())", "TypeError: sys.unraisablehook argument type must be UnraisableHookArgs"},
        {"sys.exception()", "None"},
        {"sys.exc_info()", "(None, None, None)"},
        {"sys.getfilesystemencoding() is sys.getfilesystemencoding()", "True"},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST_F(Sys, FunctionsThatNeedStatements) {
    // Adds a statement part to the pattern of Case, for checks that need a class, a function or a
    // try block. The rows share the test's globals, so a name like r is simply overwritten by the
    // next row that assigns it.
    const struct {
        const char *source;
        const char *expr;
        std::string want;
    } cases[] = {
        {"try:\n    sys.exit()\nexcept SystemExit as e:\n    r = e.code\n", "r", "None"},
        {"try:\n    sys.exit(3)\nexcept SystemExit as e:\n    r = e.code\n", "r", "3"},
        {"try:\n    raise KeyError(5)\nexcept KeyError:\n    r = (repr(sys.exception()), sys.exc_info()[0].__name__)\n", "r",
         "('KeyError(5)', 'KeyError')"},
        {"class S(str): pass\n", "sys.intern(S('x'))", "TypeError: can't intern S"},
        {"class Bad:\n    def __sizeof__(self):\n        raise TypeError('no size')\n", "sys.getsizeof(Bad(), 42)", "42"},
        {"class Worse:\n    def __sizeof__(self):\n        raise KeyError('k')\n", "sys.getsizeof(Worse(), 42)", "KeyError: 'k'"},
        {"class Neg:\n    def __sizeof__(self):\n        return -1\n", "sys.getsizeof(Neg())",
         "ValueError: __sizeof__() should return >= 0"},
        {"", "sys.getsizeof([]) - [].__sizeof__()", "16"},
        {"", "sys.getsizeof(int) == type.__sizeof__(int)", "True"},
        {"w = sys.getwindowsversion()\n", "(w is sys.getwindowsversion(), len(w), w.device_family)", "(True, 5, 'Desktop')"},
        {"w = sys.getwindowsversion()\nsys._cached_windows_version = 'other'\n",
         "(sys.getwindowsversion() is w, sys.getwindowsversion() is sys._cached_windows_version)", "(False, True)"},
        {"def f(a, b):\n    return a + b\n", "sys.call_tracing(f, (1, 2))", "3"},
        {"", "sys.call_tracing(len, [1])", "TypeError: call_tracing() argument 2 must be tuple, not list"},
        {"", "sys.set_asyncgen_hooks(firstiter=1)", "TypeError: callable firstiter expected, got int"},
        {"", "sys.set_asyncgen_hooks(finalizer=1)", "TypeError: callable finalizer expected, got int"},
        {"h = sys.get_asyncgen_hooks()\n", "(h.firstiter, h.finalizer, len(h))", "(None, None, 2)"},
        {"sys.set_asyncgen_hooks(firstiter=len, finalizer=repr)\nh = sys.get_asyncgen_hooks()\n"
         "sys.set_asyncgen_hooks(None, None)\n",
         "(h.firstiter is len, h.finalizer is repr, tuple(sys.get_asyncgen_hooks()))", "(True, True, (None, None))"},
    };
    // In the getsizeof rows the default 42 replaces a TypeError from __sizeof__, but a KeyError
    // passes through and a negative size becomes a ValueError. For a list, getsizeof adds 16 bytes
    // to what __sizeof__ reports. The Windows version rows show that the function returns whatever
    // sys._cached_windows_version currently holds.
    for (const auto &c : cases) EXPECT_EQ(run(c.source, c.expr), c.want) << c.source << c.expr;
}

// The call must fail before it opens the named file for writing. A file with known content is
// created first, since merely opening it for output would truncate it and lose the four bytes.
TEST_F(Sys, DumpTraceletsLeavesTheFileAlone) {
    std::string path = kvtest::tempPath("kv_sys_tracelets_XXXXXX");
    // mkstemp replaces the X characters in place, so it needs the writable buffer from data(), and
    // path names the real file afterwards.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    // The path is pasted into a quoted literal in Kavrel source, which works as long as it
    // contains no quote or backslash.
    std::string src = std::string("sys._dump_tracelets('") + path + "')";
    EXPECT_EQ(eval(src.c_str()), "NotImplementedError: No JIT available");
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "keep");
    std::remove(path.c_str());
}

// ---- hooks ----

constexpr const char *kCollector =
    "class Collector:\n"
    "    def __init__(self):\n"
    "        self.parts = []\n"
    "    def write(self, s):\n"
    "        self.parts.append(s)\n"
    "        return len(s)\n"
    "    def flush(self):\n"
    "        pass\n"
    "    def text(self):\n"
    "        return ''.join(self.parts)\n";

// Follows the display hook's protocol with a stream that collects its writes: None is ignored
// completely, another value is printed and then stored as the underscore name in builtins.
TEST_F(Sys, DisplayHook) {
    KvObject *savedOut = KvSys_GetObject("stdout");
    // The lookup lends its reference, and assigning sys.stdout drops the one sys holds, so the old
    // stream needs an extra reference to survive until it is put back.
    Kv_XINCREF(savedOut);
    ASSERT_EQ(run(kCollector, "None"), "None");
    ASSERT_EQ(run("out = Collector()\nsys.stdout = out\nimport_builtins = sys.modules['builtins']\n"
                  "import_builtins._ = 'previous'\n",
                  "sys.displayhook(None)"),
              "None");
    // None must neither print nor disturb the stored result, so the text is empty and 'previous'
    // is still there.
    EXPECT_EQ(eval("(out.text(), import_builtins._)"), "('', 'previous')");
    // The object's __repr__ looks at the underscore name while it is being printed. It finds None
    // there, which shows that the hook resets the name before calling repr and stores the new
    // value after the output.
    EXPECT_EQ(run("class Seen:\n    def __repr__(self):\n        global during\n"
                  "        during = import_builtins._\n        return 'seen'\n"
                  "s = Seen()\nsys.displayhook(s)\n",
                  "(out.text(), during, import_builtins._ is s)"),
              "('seen\\n', None, True)");
    EXPECT_EQ(run("sys.stdout = None\n", "sys.displayhook(5)"), "RuntimeError: lost sys.stdout");
    // Setting a null value deletes the name, so the case where sys had no stdout at all is
    // restored too.
    if (savedOut) KvSys_SetObject("stdout", savedOut);
    else KvSys_SetObject("stdout", nullptr);
    Kv_XDECREF(savedOut);
}

// Redirects sys.stderr to a collector and checks both default hooks for the parts that matter, not
// for the full text, because a traceback report may contain more lines.
TEST_F(Sys, ExceptAndUnraisableHooksWriteToStderr) {
    KvObject *savedErr = KvSys_GetObject("stderr");
    Kv_XINCREF(savedErr);
    ASSERT_EQ(run(kCollector, "None"), "None");
    ASSERT_EQ(run("err = Collector()\nsys.stderr = err\n", "sys.excepthook(ValueError, ValueError('shown'), None)"),
              "None");
    EXPECT_EQ(eval("'ValueError: shown' in err.text()"), "True") << eval("err.text()");

    // A real hook argument record goes to the default writer.
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *value = KvObject_CallOneArg(KvExc_KeyError, Kv_None);
    ASSERT_NE(value, nullptr);
    KvObject *msg = KvUnicode_FromString("Exception ignored in the sys test");
    // The record is built natively because the hook accepts nothing but an UnraisableHookArgs
    // instance; an ordinary object is rejected with a TypeError, as FunctionsAndTheirErrors shows.
    KvObject *args = _KvErr_MakeUnraisableHookArgs(tstate, reinterpret_cast<KvObject *>(Kv_TYPE(value)), value,
                                                   nullptr, msg, nullptr);
    ASSERT_NE(args, nullptr) << pendingMessage();
    KvObject *hook = KvSys_GetObject("unraisablehook");
    ASSERT_NE(hook, nullptr);
    KvObject *r = KvObject_CallOneArg(hook, args);
    EXPECT_EQ(repr(r), "None");
    Kv_XDECREF(r);
    EXPECT_EQ(eval("'Exception ignored in the sys test' in err.text() and 'KeyError' in err.text()"), "True")
        << eval("err.text()");
    // The record, message and exception value were created here, so this test releases its
    // references. The hook object came from a borrowed lookup and is not released.
    Kv_DECREF(args);
    Kv_DECREF(msg);
    Kv_DECREF(value);
    EXPECT_EQ(eval("type(sys._current_exceptions()).__name__"), "'dict'");
    KvSys_SetObject("stderr", savedErr);
    Kv_XDECREF(savedErr);
}

// Shows how the variable selects the function: "0" disables the hook, a name without a dot is
// looked up among the builtins, and a dotted name is split into module and attribute. Arguments
// are passed on, so "len" with [1, 2, 3] gives 3. Names that cannot be resolved give None instead
// of an exception.
TEST_F(Sys, BreakpointHook) {
    KvConfig &c = _KvInterpreterState_GET()->config;
    int32_t savedUseEnv = c.use_environment;
    // The hook consults the variable only when the configuration permits use of the environment,
    // so the setting is forced on for the table and restored at the end.
    c.use_environment = 1;
    const struct {
        const char *env;
        const char *expr;
        std::string want;
    } cases[] = {
        {"0", "sys.breakpointhook()", "None"},
        {"len", "sys.breakpointhook([1, 2, 3])", "3"},
        {"builtins.max", "sys.breakpointhook(1, 5, key=None)", "5"},
        {".hidden", "sys.breakpointhook()", "None"},
        {"builtins.no_such_function", "sys.breakpointhook()", "None"},
    };
    for (const auto &cs : cases) {
        // The final 1 overwrites the previous row's value. Changing the variable between calls
        // works because the hook reads it when called, not once at startup.
        setenv("KAVRELBREAKPOINT", cs.env, 1);
        EXPECT_EQ(eval(cs.expr), cs.want) << cs.env;
        KvErr_Clear();
    }
    // With the environment ignored the variable has no say.
    c.use_environment = 0;
    setenv("KAVRELBREAKPOINT", "len", 1);
    // Had the variable been honoured, len would have returned 1. What the default hook does
    // instead is deliberately not pinned down, and an exception it may leave is cleared next.
    EXPECT_NE(eval("sys.breakpointhook([1])"), "1");
    KvErr_Clear();
    unsetenv("KAVRELBREAKPOINT");
    c.use_environment = savedUseEnv;
}

// Checks that installing and removing a trace or profile function raises an audit event, and that
// such an event can block the change.
TEST_F(Sys, TraceAndProfileFunctions) {
    recordEvents = true;
    ensureNativeHook();
    // Functions that take the three arguments and do nothing: installed ones are called.
    ASSERT_EQ(run("def quiet(frame, event, arg):\n    pass\n", "None"), "None");
    // Discards what was recorded during preparation, so the comparison below starts from an empty
    // list.
    recorded.clear();
    const Case cases[] = {
        {"(sys.settrace(quiet), sys.gettrace() is quiet)", "(None, True)"},
        {"(sys.settrace(None), sys.gettrace())", "(None, None)"},
        {"(sys.setprofile(quiet), sys.getprofile() is quiet)", "(None, True)"},
        {"(sys.setprofile(None), sys.getprofile())", "(None, None)"},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
    // Four setter calls give four entries with empty argument tuples. The getters in the same rows
    // add nothing, and neither the function nor None is passed to the audit hook.
    std::vector<std::string> want = {"n:sys.settrace()", "n:sys.settrace()", "n:sys.setprofile()",
                                     "n:sys.setprofile()"};
    EXPECT_EQ(recorded, want);
    // A refusing audit hook keeps the old function in place.
    refuseEvent = "sys.settrace";
    EXPECT_EQ(eval("sys.settrace(quiet)"), "ValueError: refused by native hook");
    // The previous function was None, so reading None here shows that the event is raised before
    // the new function is installed.
    EXPECT_EQ(eval("sys.gettrace()"), "None");
}

// Event numbers reach the Kavrel functions as names. The calls here show 0 as 'call', 1 as
// 'exception', 2 as 'line', 3 as 'return', 4 as 'c_call' and 6 as 'c_return'.
TEST_F(Sys, TrampolinesCallTheKavrelFunctions) {
    // The trampolines reach the frame only through its f_trace attribute, so a stand-in
    // object with that attribute shows the protocol without a running tracer.
    ASSERT_EQ(run("class Frame:\n    f_trace = None\n"
                  "calls = []\n"
                  "def local(frame, event, arg):\n    calls.append(('local', event, arg))\n"
                  "def tracer(frame, event, arg):\n    calls.append(('global', event, arg))\n    return local\n"
                  "def boom(frame, event, arg):\n    raise LookupError(event)\n"
                  "frame = Frame()\n",
                  "None"),
              "None");
    // These three lookups lend references; the objects stay alive because the globals dictionary
    // holds them until TearDown.
    KvObject *frame = KvDict_GetItemString(globals, "frame");
    KvObject *tracer = KvDict_GetItemString(globals, "tracer");
    KvObject *boom = KvDict_GetItemString(globals, "boom");
    ASSERT_TRUE(frame && tracer && boom);
    KvObject *seven = KvLong_FromLong(7);

    // "call" goes to the global function, whose result becomes the local one; later events
    // go to the local function, and its None result keeps it in place.
    EXPECT_EQ(_KvSys_TraceTrampoline(tracer, frame, 0, nullptr), 0);
    // A null argument arrives as None in the Kavrel function. The event goes to local because the
    // preceding call event stored it in frame.f_trace.
    EXPECT_EQ(_KvSys_TraceTrampoline(tracer, frame, 2, nullptr), 0);
    EXPECT_EQ(_KvSys_TraceTrampoline(tracer, frame, 3, seven), 0);
    EXPECT_EQ(eval("(calls, frame.f_trace is local)"),
              "([('global', 'call', None), ('local', 'line', None), ('local', 'return', 7)], True)");

    // A failing trace function is removed from the thread and from the frame.
    ASSERT_EQ(eval("sys.settrace(tracer)"), "None");
    // Written as a setattr call because eval accepts an expression, not an assignment. Placing
    // boom in f_trace makes the next non-call event fail.
    ASSERT_EQ(eval("setattr(frame, 'f_trace', boom)"), "None");
    EXPECT_EQ(_KvSys_TraceTrampoline(tracer, frame, 1, seven), -1);
    EXPECT_EQ(pendingMessage(), "LookupError: exception");
    // Both places are reset, so a broken trace function reports its error once and is not called
    // again for later events.
    EXPECT_EQ(eval("(sys.gettrace(), frame.f_trace)"), "(None, None)");
    // Without a local function nothing but "call" reaches Kavrel code.
    EXPECT_EQ(_KvSys_TraceTrampoline(boom, frame, 2, nullptr), 0);

    // Installed from here, and read from here: Kavrel code run meanwhile would be profiled.
    ASSERT_EQ(eval("calls.clear()"), "None");
    ASSERT_EQ(_KvEval_SetProfile(_KvThreadState_GET(), _KvSys_ProfileTrampoline, tracer), 0);
    // As the monitoring core does, the tracing counter keeps the profiler off its own frames.
    ++_KvThreadState_GET()->tracing;
    EXPECT_EQ(_KvSys_ProfileTrampoline(tracer, frame, 4, seven), 0);
    --_KvThreadState_GET()->tracing;
    // Read through the dictionary API, since evaluating an expression would run code under the
    // installed profiler and append further entries to calls.
    EXPECT_EQ(repr(KvDict_GetItemString(globals, "calls")), "[('global', 'c_call', 7)]");
    // The failure removes the thread's profile function even though the installed one is tracer
    // and the failing one is boom, as the getprofile check then confirms.
    EXPECT_EQ(_KvSys_ProfileTrampoline(boom, frame, 6, nullptr), -1);
    EXPECT_EQ(pendingMessage(), "LookupError: c_return");
    EXPECT_EQ(eval("sys.getprofile()"), "None");
    Kv_DECREF(seven);
}

// ---- audit hooks ----

TEST_F(Sys, AuditHooksFromNativeAndKavrel) {
    // The native hook has to be in place before the events below, because the test compares what
    // it recorded with what the Kavrel hooks saw. Those hooks skip 'compile' and 'exec', which
    // running test source raises by itself.
    ensureNativeHook();
    recordEvents = true;
    recorded.clear();
    ASSERT_EQ(run("seen = []\n"
                  "own = lambda e: e not in ('compile', 'exec')\n"
                  "def first(event, args):\n    own(event) and seen.append(('first', event, args))\n"
                  "def second(event, args):\n    own(event) and seen.append(('second', event, args))\n"
                  "    if event == 'test.fail':\n        raise KeyError('stop')\n"
                  "def third(event, args):\n    own(event) and seen.append(('third', event))\n"
                  "sys.addaudithook(first)\nsys.addaudithook(hook=second)\nsys.addaudithook(third)\n",
                  "len(seen)"),
              "3");   // first saw the two later installations, second saw the last one
    // The list is emptied first, so the installation events do not mix with this one. first and
    // second store the argument tuple as they received it; third stores only the event name.
    ASSERT_EQ(run("del seen[:]\nsys.audit('test.event', 1, 'two')\n", "seen"),
              "[('first', 'test.event', (1, 'two')), ('second', 'test.event', (1, 'two')), ('third', 'test.event')]");
    // Native hooks run first, in installation order, with the same argument tuple.
    EXPECT_EQ(recorded.back(), "n:test.event(1, 'two')");

    // A failing hook fails the event; later hooks are not called.
    EXPECT_EQ(run("del seen[:]\n", "sys.audit('test.fail')"), "KeyError: 'stop'");
    // second appends its entry before raising, so it is listed. third is missing because the
    // KeyError ended the dispatch.
    EXPECT_EQ(eval("[s[0] for s in seen]"), "['first', 'second']");
    refuseEvent = "test.native";
    EXPECT_EQ(run("del seen[:]\n", "sys.audit('test.native')"), "ValueError: refused by native hook");
    // Empty, since the native hook refused the event before a Kavrel hook was reached.
    EXPECT_EQ(eval("seen"), "[]");

    // From native code: formats, the tuple form, and the pending exception kept across.
    recorded.clear();
    // An exception that is already pending must neither stop the hooks from running nor be lost.
    // It is read back right after the audit call.
    KvErr_SetString(KvExc_IndexError, "pending before");
    // The format letters build the argument tuple: "i" takes 7 and "s" takes "x", giving (7, 'x').
    EXPECT_EQ(KvSys_Audit("test.native2", "is", 7, "x"), 0);
    EXPECT_EQ(pendingMessage(), "IndexError: pending before");
    // A single format letter still reaches the hooks as a tuple, here (9,), not as the bare value
    // 9.
    EXPECT_EQ(KvSys_Audit("test.single", "i", 9), 0);
    KvObject *t = Kv_BuildValue("(ii)", 1, 2);
    EXPECT_EQ(KvSys_AuditTuple("test.tuple", t), 0);
    // A non-tuple is rejected before dispatch, which is why the expected list below has just three
    // entries.
    EXPECT_EQ(KvSys_AuditTuple("test.tuple", Kv_None), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: args must be tuple, got NoneType");
    Kv_DECREF(t);
    std::vector<std::string> want = {"n:test.native2(7, 'x')", "n:test.single(9,)", "n:test.tuple(1, 2)"};
    EXPECT_EQ(recorded, want);
    // The Kavrel hooks received the same three events with the same arguments. The slice removes
    // the leading 'first' marker; the list was last emptied before the refused event.
    EXPECT_EQ(eval("[s[1:] for s in seen if s[0] == 'first']"),
              "[('test.native2', (7, 'x')), ('test.single', (9,)), ('test.tuple', (1, 2))]");
}

// Covers argument checks first, then the two ways an existing hook can turn a newcomer away: a
// RuntimeError is swallowed and the hook is just not added, while another exception reaches the
// caller.
TEST_F(Sys, AuditArgumentsAndRefusedInstallations) {
    // The embedded null is rejected because the event name is handed to hooks as a C string, which
    // would end at that character. The doubled backslash leaves the escape for Kavrel's parser.
    const Case cases[] = {
        {"sys.audit()", "TypeError: audit expected at least 1 argument, got 0"},
        {"sys.audit(5)", "TypeError: audit() argument 1 must be str, not int"},
        {"sys.audit(None)", "TypeError: audit() argument 1 must be str, not None"},
        {"sys.audit('a\\0b')", "ValueError: embedded null character"},
        {"sys.addaudithook()", "TypeError: addaudithook() missing required argument 'hook' (pos 1)"},
    };
    // With only an unrelated (recording-off) native hook these still validate first.
    for (const Case &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;

    // A hook that answers "sys.addaudithook" with RuntimeError refuses newcomers silently.
    ASSERT_EQ(run("calls = []\n"
                  "def gate(event, args):\n    if event == 'sys.addaudithook':\n"
                  "        raise RuntimeError('closed')\n"
                  "def late(event, args):\n    calls.append(event)\n"
                  "sys.addaudithook(gate)\nr = sys.addaudithook(late)\nsys.audit('x.y')\n",
                  "(r, calls)"),
              "(None, [])");
    // Removes gate before the second half. It would otherwise answer first with its RuntimeError,
    // and the ValueError from gate2 would not be seen.
    Kv_CLEAR(_KvInterpreterState_GET()->audit_hooks);
    ASSERT_EQ(run("def gate2(event, args):\n    if event == 'sys.addaudithook':\n"
                  "        raise ValueError('no')\n"
                  "sys.addaudithook(gate2)\n",
                  "sys.addaudithook(late)"),
              "ValueError: no");
    // The native installer answers the same way: refused without error, or the error.
    EXPECT_EQ(KvSys_AddAuditHook(nativeHook, nullptr), -1);
    // The refused call registers nothing, so the null tag passed with it does not reach
    // nativeHook.
    EXPECT_EQ(pendingMessage(), "ValueError: no");
}

TEST_F(Sys, CantraceDecidesWhetherHooksAreTraced) {
    // Each hook raises a probe event; the native hook records the tracing counter seen
    // there: suspended (1) for a plain hook, running (0) for one whose __cantrace__ is true.
    ensureNativeHook();
    // The probe is raised from inside the hook, so it reaches both Hook objects again. They return
    // at once for 'test.probe', which ends the recursion. The event 't.e' lacks the prefixes
    // nativeHook accepts, so only the probes are recorded.
    ASSERT_EQ(run("class Hook:\n    def __init__(self, name, cantrace):\n        self.__cantrace__ = cantrace\n"
                  "        self.name = name\n        self.events = []\n"
                  "    def __call__(self, event, args):\n        if event in ('compile', 'exec', 'test.probe'):\n"
                  "            return\n        self.events.append(event)\n"
                  "        if event == 't.e':\n            sys.audit('test.probe', self.name)\n"
                  "plain = Hook('plain', False)\ntraced = Hook('traced', 1)\n"
                  "sys.addaudithook(plain)\nsys.addaudithook(traced)\n",
                  "None"),
              "None");
    // Switched on after the hooks are installed, otherwise their 'sys.addaudithook' events would
    // appear in the list.
    recordEvents = true;
    recorded.clear();
    EXPECT_EQ(eval("sys.audit('t.e')"), "None");
    recordEvents = false;
    std::vector<std::string> want = {"n:test.probe('plain',)@1", "n:test.probe('traced',)@0"};
    EXPECT_EQ(recorded, want);
    // The dispatcher must leave the counter balanced; a leftover count would keep tracing
    // suspended for the thread.
    EXPECT_EQ(_KvThreadState_GET()->tracing, 0);
    // plain was installed first and so saw the installation of traced; traced was told of nothing
    // before 't.e'.
    EXPECT_EQ(eval("(plain.events, traced.events)"), "(['sys.addaudithook', 't.e'], ['t.e'])");
    EXPECT_EQ(run("class BadFlag:\n    @property\n    def __cantrace__(self):\n        raise OSError('flag')\n"
                  "    def __call__(self, e, a):\n        pass\n"
                  "sys.addaudithook(BadFlag())\n",
                  "sys.audit('t.f')"),
              "OSError: flag");
    // The counter is checked again because this time dispatch ended early, with the error raised
    // while reading __cantrace__.
    EXPECT_EQ(_KvThreadState_GET()->tracing, 0);
}

// ---- native access and writers ----

TEST_F(Sys, WritersUseTheSysStreamsWithATruncationMark) {
    KvObject *savedOut = KvSys_GetObject("stdout");
    KvObject *savedErr = KvSys_GetObject("stderr");
    Kv_XINCREF(savedOut);
    Kv_XINCREF(savedErr);
    ASSERT_EQ(run(kCollector, "None"), "None");
    ASSERT_EQ(run("out = Collector()\nerr = Collector()\nsys.stdout = out\nsys.stderr = err\n", "None"), "None");

    // Both writers run Kavrel code in the stream's write method, so the pending exception has to
    // be set aside during the call and restored after it.
    KvErr_SetString(KvExc_KeyError, "kept");
    KvSys_WriteStdout("%d-%s", 12, "ab");
    // Unlike the C-style writer, this one also accepts object formats: %R inserts the repr of its
    // argument, here None.
    KvSys_FormatStdout("|%R|%d", Kv_None, 7);
    EXPECT_EQ(pendingMessage(), "KeyError: 'kept'");
    EXPECT_EQ(eval("out.text()"), "'12-ab|None|7'");

    // Longer than the 1000 characters that KvSys_WriteStderr passes on. It writes the first 1000
    // and then the mark as a second write, while KvSys_FormatStderr delivers the full 1500 in one
    // piece.
    std::string longText(1500, 'z');
    KvSys_WriteStderr("%s", longText.c_str());
    EXPECT_EQ(eval("(len(err.parts), len(err.parts[0]), err.parts[1])"), "(2, 1000, '... truncated')");
    KvSys_FormatStderr("%s", longText.c_str());
    EXPECT_EQ(eval("len(err.parts[2])"), "1500");

    // A stream without write falls back to the C stream without raising.
    ASSERT_EQ(KvSys_SetObject("stderr", Kv_None), 0);
    KvSys_WriteStderr("%s", "");
    KvSys_FormatStderr("%s", "");
    EXPECT_EQ(KvErr_Occurred(), nullptr);

    KvSys_SetObject("stdout", savedOut);
    KvSys_SetObject("stderr", savedErr);
    Kv_XDECREF(savedOut);
    Kv_XDECREF(savedErr);
}

TEST_F(Sys, OptionsPathAndArgv) {
    // The option is split at the first equals sign, so "a=b=c" becomes the key 'a' with the value
    // 'b=c'. An option without one is stored as True.
    KvSys_AddXOption(u"a=b=c");
    KvSys_AddXOption(u"dev");
    KvObject *x = KvSys_GetXOptions();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(eval("(sys._xoptions['a'], sys._xoptions['dev'])"), "('b=c', True)");

    // Removes the list altogether, to show that the query copes with a missing attribute and that
    // adding an option creates the list anew.
    ASSERT_EQ(KvSys_SetObject("warnoptions", nullptr), 0);
    EXPECT_EQ(KvSys_HasWarnOptions(), 0);
    KvSys_AddWarnOption(u"ignore");
    EXPECT_EQ(KvSys_HasWarnOptions(), 1);
    ASSERT_EQ(run("w = sys.warnoptions\n", "w"), "['ignore']");
    // Empties the existing list instead of replacing it, so code that kept a reference, such as w
    // here, sees the reset too.
    KvSys_ResetWarnOptions();
    EXPECT_EQ(eval("(sys.warnoptions, sys.warnoptions is w)"), "([], True)");

    // The text is split at semicolons and empty pieces are kept, so "a;;b" yields three entries
    // and an empty text yields one empty entry.
    KvSys_SetPath(u"a;;b");
    EXPECT_EQ(eval("sys.path"), "['a', '', 'b']");
    KvSys_SetPath(u"");
    EXPECT_EQ(eval("sys.path"), "['']");

    // With no arguments sys.argv still gets one empty string, so code that reads sys.argv[0] finds
    // an entry.
    KvSys_SetArgvEx(0, nullptr, 0);
    EXPECT_EQ(eval("sys.argv"), "['']");
    Kv_wchar a0[] = u"one";
    Kv_wchar a1[] = u"t\u00e9";
    Kv_wchar *args[] = {a0, a1};
    KvSys_SetArgvEx(2, args, 0);
    EXPECT_EQ(eval("sys.argv"), "['one', 't\u00e9']");
    // With the update flag the first path entry for "-c" (the empty text) goes in front.
    KvSys_SetPath(u"x");
    Kv_wchar dashC[] = u"-c";
    Kv_wchar *cargs[] = {dashC};
    KvSys_SetArgvEx(1, cargs, 1);
    EXPECT_EQ(eval("(sys.argv, sys.path)"), "(['-c'], ['', 'x'])");
}

// Simulates the phase before a thread state exists, then checks order and ownership of the stored
// options.
TEST_F(Sys, PreinitListsKeepOrderUntilTaken) {
    // Before the runtime: no thread state, so the options wait in the process lists.
    KvThreadState *tstate = _Kv_tss_tstate;
    // With the thread state hidden, the add functions cannot reach sys and use the process lists.
    // No call that needs a running interpreter may come between this line and the restore below.
    _Kv_tss_tstate = nullptr;
    KvSys_AddWarnOption(u"first");
    KvSys_AddWarnOption(u"second");
    KvSys_AddXOption(u"k=v");
    _Kv_tss_tstate = tstate;
    // Taking a list detaches it and hands the entries to the caller. A second take therefore
    // returns null, as checked below, and the caller has to free what it received.
    KvPreinitEntry *warn = _KvSys_TakePreinitWarnOptions();
    KvPreinitEntry *xo = _KvSys_TakePreinitXOptions();
    ASSERT_NE(warn, nullptr);
    ASSERT_NE(warn->next, nullptr);
    EXPECT_EQ(std::u16string(warn->value), u"first");
    EXPECT_EQ(std::u16string(warn->next->value), u"second");
    EXPECT_EQ(warn->next->next, nullptr);
    ASSERT_NE(xo, nullptr);
    EXPECT_EQ(std::u16string(xo->value), u"k=v");
    EXPECT_EQ(_KvSys_TakePreinitWarnOptions(), nullptr);
    _KvSys_FreePreinitEntries(warn);
    _KvSys_FreePreinitEntries(xo);
}

}  // namespace
