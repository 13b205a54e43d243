// tests/capi/subinterp_test.cpp: sub-interpreters (creation, isolation of their modules,
// imports, ending them, switching back), their configuration statuses, and the loop that
// runs before finalisation (pending calls, exit callbacks, remaining sub-interpreters).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/gil.h"
#include "internal/import.h"
#include "internal/lifecycle.h"
#include "internal/obmalloc.h"
#include "internal/state.h"
#include "internal/thread.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// The __main__ dict of the current interpreter (borrowed), or null.
KvObject *mainDict() {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvObject *mod = interp->modules ? KvDict_GetItemString(interp->modules, "__main__") : nullptr;
    return mod ? KvModule_GetDict(mod) : nullptr;
}

// Runs statements in the current interpreter's __main__; "" or the error text.
std::string exec(const char *source) {
    KvObject *globals = mainDict();
    if (!globals) return "no __main__";
    KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
    if (!r) return pendingMessage();
    Kv_DECREF(r);
    return "";
}

// The repr of an expression evaluated in the current interpreter's __main__.
std::string eval(const char *expr) {
    KvObject *globals = mainDict();
    if (!globals) return "no __main__";
    KvObject *r = KvRun_String(expr, Kv_eval_input, globals, globals);
    std::string s = r ? kvtest::repr(r) : pendingMessage();
    Kv_XDECREF(r);
    return s;
}

int countInterpreters() {
    int n = 0;
    for (KvInterpreterState *i = KvInterpreterState_Head(); i; i = KvInterpreterState_Next(i)) n++;
    return n;
}

// Ends a sub-interpreter whose thread state is current and makes `back` current again.
void endAndReturn(KvThreadState *sub, KvThreadState *back) {
    Kv_EndInterpreter(sub);
    EXPECT_EQ(KvThreadState_GetUnchecked(), nullptr);
    KvThreadState_Swap(back);
}

TEST(SubinterpTest, RunsCodeWithItsOwnModulesBuiltinsAndMain) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvInterpreterState *mainInterp = mainTs->interp;
    ASSERT_EQ(exec("marker = 'main'\n"), "");

    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(KvThreadState_GetUnchecked(), sub);
    KvInterpreterState *interp = sub->interp;
    EXPECT_NE(interp, mainInterp);
    EXPECT_GT(KvInterpreterState_GetID(interp), 0);
    EXPECT_EQ(KvInterpreterState_Head(), interp);   // the newest interpreter heads the list
    EXPECT_EQ(_KvInterpreterState_GetWhence(interp), 2);
    EXPECT_EQ(_KvInterpreterState_IsReady(interp), 1);
    EXPECT_EQ(mainTs->attach_state, kKvTstateDetached);
    EXPECT_NE(interp->modules, mainInterp->modules);
    EXPECT_NE(interp->builtins, mainInterp->builtins);
    EXPECT_NE(interp->sysdict, mainInterp->sysdict);

    EXPECT_EQ(eval("__name__"), "'__main__'");
    EXPECT_EQ(eval("'marker' in globals()"), "False");
    ASSERT_EQ(exec("import sys, builtins\nmarker = 'sub'\nbuiltins.only_here = 1\n"
                   "sys.modules['planted'] = sys\n"),
              "");
    EXPECT_EQ(eval("(marker, only_here, sys.modules['__main__'].marker)"), "('sub', 1, 'sub')");
    EXPECT_EQ(eval("len(sum([[1], [2]], [])) + abs(-3)"), "5");
    EXPECT_EQ(eval("(sys.stdout.write(''), sys.stderr.fileno())"), "(0, 2)");
    EXPECT_NE(KvDict_GetItemString(interp->sysdict, "stdout"), KvDict_GetItemString(mainInterp->sysdict, "stdout"));
    EXPECT_EQ(eval("str(ValueError('v')) + type(KeyError()).__name__"), "'vKeyError'");

    endAndReturn(sub, mainTs);
    EXPECT_EQ(countInterpreters(), 1);
    EXPECT_EQ(KvInterpreterState_Get(), mainInterp);
    EXPECT_EQ(eval("marker"), "'main'");
    EXPECT_EQ(eval("'only_here' in __builtins__.__dict__ if hasattr(__builtins__, '__dict__') "
                   "else 'only_here' in __builtins__"),
              "False");
    EXPECT_EQ(exec("import sys\nassert 'planted' not in sys.modules\n"), "");
    // The sub-interpreter's streams are gone; the main ones still write to the same files.
    EXPECT_EQ(eval("(sys.stdout.write(''), sys.stderr.fileno(), sys.stdout.closed)"), "(0, 2, False)");
}

TEST(SubinterpTest, ModulesImportInBothInterpreters) {
    KvThreadState *mainTs = KvThreadState_Get();
    // Frozen, source, built-in and single-phase built-in modules; each interpreter gets
    // its own module objects.
    const char *load =
        "import codecs, encodings, os, stat, _io, _thread, _warnings, sys\n"
        "mods = [codecs, encodings, os, stat, _io, _thread, _warnings]\n"
        "ids = [id(m) for m in mods]\n";
    ASSERT_EQ(exec(load), "");
    KvObject *mainIds = KvDict_GetItemString(mainDict(), "ids");
    ASSERT_NE(mainIds, nullptr);
    Kv_INCREF(mainIds);

    for (int round = 0; round < 2; round++) {
        KvThreadState *sub = Kv_NewInterpreter();
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(exec(load), "") << "round " << round;
        EXPECT_EQ(eval("codecs.lookup('utf-8').name"), "'utf-8'");
        EXPECT_EQ(eval("b'\\xc3\\xa9'.decode('utf-8') + os.path.join('a', 'b')[:1]"), "'\xc3\xa9" "a'");
        EXPECT_EQ(eval("callable(_thread.get_ident) and _io.StringIO('x').read()"), "'x'");
        KvObject *subIds = KvDict_GetItemString(mainDict(), "ids");
        ASSERT_NE(subIds, nullptr);
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(subIds); i++)
            EXPECT_NE(KvLong_AsLongLong(KvList_GET_ITEM(subIds, i)), KvLong_AsLongLong(KvList_GET_ITEM(mainIds, i)))
                << "module " << i << " is shared";
        endAndReturn(sub, mainTs);
    }
    Kv_DECREF(mainIds);
    EXPECT_EQ(eval("codecs.lookup('latin-1').name + str(len(mods))"), "'iso8859-17'");
}

// The extension fixture the import tests build next to the test programs, or "".
std::string extensionFixture() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/')) + "/ext/kvtest_ext.kvd";
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

TEST(SubinterpTest, SinglePhaseExtensionLoadsInBothThroughTheCache) {
    std::string path = extensionFixture();
    if (path.empty()) GTEST_SKIP() << "extension fixture not built";
    std::string load = "import _imp\n"
                       "class Spec:\n    pass\n"
                       "spec = Spec()\nspec.name = 'kvtest_single'\nspec.origin = '" + path + "'\n"
                       "ext = _imp.create_dynamic(spec)\n";
    KvThreadState *mainTs = KvThreadState_Get();
    ASSERT_EQ(exec(load.c_str()), "");
    EXPECT_EQ(eval("(ext.value, ext.init_count())"), "(7, 1)");

    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(exec(load.c_str()), "");
    // A copy of the first load's dict: the module's init function is not run again.
    EXPECT_EQ(eval("(ext.value, ext.init_count(), ext.__name__)"), "(7, 1, 'kvtest_single')");
    endAndReturn(sub, mainTs);

    // An interpreter that checks extensions refuses a single-phase one.
    const KvInterpreterConfig strict{1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(Kv_NewInterpreterFromConfig(&sub, &strict).kind, 0);
    EXPECT_EQ(exec(load.c_str()).rfind("ImportError: ", 0), 0u);
    endAndReturn(sub, mainTs);
    EXPECT_EQ(eval("ext.init_count()"), "1");
}


// The multi-phase probe library, built into the console program's folder, or "".
std::string multiphaseProbe() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/')) + "/../bin/_multiphaseprobe.kvd";
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

TEST(SubinterpTest, IsolatedConfigRefusesModulesThatDoNotSupportIt) {
    std::string path = multiphaseProbe();
    if (path.empty()) GTEST_SKIP() << "multi-phase probe library not built";
    KvThreadState *mainTs = KvThreadState_Get();
    const KvInterpreterConfig isolated{0, 0, 0, 1, 0, 1, 2};
    KvThreadState *sub = nullptr;
    ASSERT_EQ(Kv_NewInterpreterFromConfig(&sub, &isolated).kind, 0);
    std::string prelude = "import _imp\n"
                          "class Spec:\n    pass\n"
                          "def load(name):\n"
                          "    spec = Spec()\n    spec.name = name\n    spec.origin = r'" + path + "'\n"
                          "    mod = _imp.create_dynamic(spec)\n"
                          "    _imp.exec_dynamic(mod)\n"
                          "    return mod\n";
    ASSERT_EQ(exec(prelude.c_str()), "");
    ASSERT_EQ(sub->interp->own_gil, 1);
    std::string err = exec("load('_test_non_isolated')\n");
    EXPECT_EQ(err, "ImportError: module _test_non_isolated does not support loading in subinterpreters");
    // A module that supports sub-interpreters only under the main lock is refused too.
    EXPECT_EQ(exec("load('_test_shared_gil_only')\n"),
              "ImportError: module _test_shared_gil_only does not support loading in subinterpreters");
    EXPECT_EQ(eval("load('_multiphaseprobe').int_const"), "1969");
    endAndReturn(sub, mainTs);
}
TEST(SubinterpTest, CreatingAndEndingDoesNotAccumulateBlocks) {
    KvThreadState *mainTs = KvThreadState_Get();
    auto cycle = [&]() {
        KvThreadState *sub = Kv_NewInterpreter();
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(exec("import codecs\nclass C: pass\nx = [C() for _ in range(10)]\nx.append(x)\n"), "");
        endAndReturn(sub, mainTs);
    };
    for (int i = 0; i < 3; i++) cycle();   // caches of the main interpreter fill up first
    KvGC_Collect();
    int64_t before = _KvMem_CountAllBlocks(nullptr);
    for (int i = 0; i < 10; i++) cycle();
    KvGC_Collect();
    int64_t after = _KvMem_CountAllBlocks(nullptr);
    EXPECT_LE(after - before, 50) << "before " << before << " after " << after;
}

TEST(SubinterpTest, EndingWaitsForItsNonDaemonThreads) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(exec("import _thread\n"
                   "log = []\n"
                   "def worker():\n"
                   "    pause = _thread.allocate_lock()\n"
                   "    pause.acquire()\n"
                   "    pause.acquire(timeout=0.1)\n"
                   "    log.append('done')\n"
                   "_thread.start_joinable_thread(worker, daemon=False)\n"),
              "");
    KvObject *log = KvDict_GetItemString(mainDict(), "log");
    ASSERT_NE(log, nullptr);
    Kv_INCREF(log);
    endAndReturn(sub, mainTs);
    EXPECT_EQ(kvtest::repr(log), "['done']");
    Kv_DECREF(log);
}

TEST(SubinterpTest, ObjectsOutlivingTheirInterpreterStayCollectable) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(exec("class Node:\n    pass\nn = Node()\nn.me = n\nkeep = [n, {'k': n}]\n"), "");
    KvObject *keep = KvDict_GetItemString(mainDict(), "keep");
    ASSERT_NE(keep, nullptr);
    Kv_INCREF(keep);
    KvObject *probe = KvWeakref_NewRef(KvList_GET_ITEM(keep, 0), nullptr);
    ASSERT_NE(probe, nullptr) << pendingMessage();
    endAndReturn(sub, mainTs);

    // The survivors now belong to the main interpreter's collector: collecting keeps them
    // while referenced and frees the cycle once they are not.
    KvGC_Collect();
    EXPECT_EQ(KvList_GET_SIZE(keep), 2);
    EXPECT_NE(KvWeakref_GetObject(probe), Kv_None);
    KvObject *again = KvDict_GetItemString(KvList_GET_ITEM(keep, 1), "k");
    EXPECT_EQ(again, KvList_GET_ITEM(keep, 0));
    Kv_DECREF(keep);
    KvGC_Collect();
    EXPECT_EQ(KvWeakref_GetObject(probe), Kv_None);
    Kv_DECREF(probe);
}

TEST(SubinterpTest, ConfigurationStatuses) {
    KvThreadState *mainTs = KvThreadState_Get();
    struct Case {
        KvInterpreterConfig config;
        const char *message;
    };
    const Case bad[] = {
        {{1, 1, 1, 1, 1, 0, 3}, "invalid interpreter config 'gil' value"},
        {{1, 1, 1, 1, 1, 0, -1}, "invalid interpreter config 'gil' value"},
        {{0, 1, 1, 1, 1, 0, 1}, "per-interpreter obmalloc does not support single-phase init extension modules"},
    };
    for (const Case &c : bad) {
        KvThreadState *out = reinterpret_cast<KvThreadState *>(1);
        KvStatus st = Kv_NewInterpreterFromConfig(&out, &c.config);
        EXPECT_EQ(st.kind, 1);
        EXPECT_STREQ(st.origin, "init_interp_settings");
        EXPECT_STREQ(st.message, c.message);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(KvThreadState_GetUnchecked(), mainTs);   // the caller's state is back
        EXPECT_EQ(countInterpreters(), 1);
        EXPECT_EQ(KvErr_Occurred(), nullptr);
    }

    // An isolated configuration is accepted: its own allocator, interned strings and lock.
    const KvInterpreterConfig isolated{0, 0, 0, 1, 0, 1, 2};
    KvThreadState *sub = nullptr;
    KvStatus st = Kv_NewInterpreterFromConfig(&sub, &isolated);
    ASSERT_EQ(st.kind, 0) << (st.message ? st.message : "");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(_KvInterpreterState_GetWhence(sub->interp), 3);
    EXPECT_EQ(sub->interp->feature_flags, KV_FEATURE_THREADS | KV_FEATURE_CHECK_MULTI_INTERP_EXTENSIONS);
    EXPECT_EQ(sub->interp->use_main_obmalloc, 0);
    EXPECT_NE(sub->interp->obmalloc, mainTs->interp->obmalloc);
    EXPECT_EQ(sub->interp->own_gil, 1);
    EXPECT_NE(sub->interp->gil, mainTs->interp->gil);
    KvInterpreterConfig back{};
    ASSERT_EQ(_KvInterpreterConfig_InitFromState(&back, sub->interp), 0);
    EXPECT_EQ(back.gil, 2);
    EXPECT_EQ(back.use_main_obmalloc, 0);
    EXPECT_EQ(back.allow_fork, 0);
    EXPECT_EQ(eval("__import__('sys').modules['__main__'].__name__"), "'__main__'");
    endAndReturn(sub, mainTs);
    EXPECT_EQ(countInterpreters(), 1);

    // An own lock over the main allocator is not granted: the lock stays the main one.
    const KvInterpreterConfig ownLockMainAllocator{1, 0, 0, 1, 0, 1, 2};
    ASSERT_EQ(Kv_NewInterpreterFromConfig(&sub, &ownLockMainAllocator).kind, 0);
    EXPECT_EQ(sub->interp->own_gil, 0);
    EXPECT_EQ(sub->interp->gil, mainTs->interp->gil);
    EXPECT_EQ(sub->interp->obmalloc, mainTs->interp->obmalloc);
    ASSERT_EQ(_KvInterpreterConfig_InitFromState(&back, sub->interp), 0);
    EXPECT_EQ(back.gil, 1);
    endAndReturn(sub, mainTs);
}

// A built-in module's init function, which records the interpreter it ran in.
KvInterpreterState *initRanIn = nullptr;
KvSlotEntry whereSlots[] = {{Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED}, {0, nullptr}};
KvModuleDef whereDef = {KvModuleDef_HEAD_INIT, "kvtest_where", nullptr, 0, nullptr, whereSlots, nullptr, nullptr, nullptr};
KvObject *whereInit(void) noexcept {
    initRanIn = KvInterpreterState_Get();
    return KvModuleDef_Init(&whereDef);
}

TEST(SubinterpTest, BuiltinInitFunctionsRunInTheMainInterpreter) {
    KvThreadState *mainTs = KvThreadState_Get();
    const KvInterpreterConfig legacy{1, 1, 1, 1, 1, 0, 1};
    const KvInterpreterConfig isolated{0, 0, 0, 1, 0, 1, 2};
    for (const KvInterpreterConfig *config : {&legacy, &isolated}) {
        KvThreadState *sub = nullptr;
        ASSERT_EQ(Kv_NewInterpreterFromConfig(&sub, config).kind, 0);
        ASSERT_EQ(exec("class Spec:\n    pass\nspec = Spec()\nspec.name = 'kvtest_where'\n"), "");
        KvObject *name = KvUnicode_FromString("kvtest_where");
        KvObject *spec = KvDict_GetItemString(mainDict(), "spec");
        initRanIn = nullptr;
        KvObject *mod = _KvImport_CreateBuiltin(sub, name, spec, whereInit);
        EXPECT_NE(mod, nullptr) << pendingMessage();
        EXPECT_EQ(initRanIn, mainTs->interp) << "own lock " << sub->interp->own_gil;
        // The module itself is made in the importing interpreter, on its own thread state.
        EXPECT_EQ(KvThreadState_GetUnchecked(), sub);
        if (mod) EXPECT_EQ(KvModule_GetDef(mod), &whereDef);
        Kv_XDECREF(mod);
        Kv_DECREF(name);
        endAndReturn(sub, mainTs);
    }
}

TEST(SubinterpTest, OwnLockInterpreterRunsWhileTheMainLockIsHeld) {
    KvThreadState *mainTs = KvThreadState_Get();
    ASSERT_EQ(_KvEval_GilHeld(mainTs->interp), 1);
    std::atomic<int> stage{0};  // 1 created, 2 go on, 3 done
    std::string created, ran, interned;
    int ownGil = -1;
    std::thread worker([&] {
        const KvInterpreterConfig isolated{0, 0, 0, 1, 0, 1, 2};
        KvThreadState *sub = nullptr;
        KvStatus st = Kv_NewInterpreterFromConfig(&sub, &isolated);
        created = st.kind == 0 && sub ? "" : (st.message ? st.message : "no thread state");
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
        if (created.empty()) {
            ownGil = sub->interp->own_gil;
            ran = eval("(sum(i * i for i in range(1000)), sorted({'b': 1, 'a': 2}, reverse=True), "
                       "str(int.__subclasses__())[:1], b'ab'.hex(sep=':'), 'a b c'.rsplit(maxsplit=1))");
            interned = eval("__import__('sys').intern('own' + 'lock') is __import__('sys').intern('ownlock')");
            Kv_EndInterpreter(sub);
        }
        stage.store(3);
    });
    // Creation runs the built-in modules' init functions in the main interpreter, so the
    // main lock is free meanwhile; running code in the new interpreter needs only its own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    KvThreadState *saved = KvEval_SaveThread();
    while (stage.load() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KvEval_RestoreThread(saved);
    stage.store(2);
    // This thread keeps the main lock from here on: the worker must not need it.
    while (stage.load() != 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool finished = stage.load() == 3;
    if (finished) {
        worker.join();
    } else {
        // Let a worker that waits for the main lock end, so that the failure is reported.
        stage.store(2);
        saved = KvEval_SaveThread();
        worker.join();
        KvEval_RestoreThread(saved);
    }
    EXPECT_TRUE(finished) << "the sub-interpreter waited for the main lock";
    EXPECT_EQ(created, "");
    EXPECT_EQ(ownGil, 1);
    EXPECT_EQ(ran, "(332833500, ['b', 'a'], '[', '61:62', ['a b', 'c'])");
    EXPECT_EQ(interned, "True");
    EXPECT_EQ(KvThreadState_GetUnchecked(), mainTs);
    EXPECT_EQ(countInterpreters(), 1);
}

TEST(SubinterpTest, AFailingMainPhaseEndsTheHalfMadeInterpreter) {
    // The new interpreter copies the current one's configuration, including a setting
    // that its main phase refuses.
    KvThreadState *mainTs = KvThreadState_Get();
    KvConfig *config = &mainTs->interp->config;
    int saved = config->lazy_imports;
    config->lazy_imports = 0;
    KvThreadState *sub = nullptr;
    const KvInterpreterConfig legacy{1, 1, 1, 1, 1, 0, 1};
    KvStatus st = Kv_NewInterpreterFromConfig(&sub, &legacy);
    config->lazy_imports = saved;
    EXPECT_EQ(st.kind, 1);
    EXPECT_STREQ(st.origin, "init_interp_main");
    EXPECT_STREQ(st.message, "KvConfig.lazy_imports=0 is not supported");
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(KvThreadState_GetUnchecked(), mainTs);
    EXPECT_EQ(countInterpreters(), 1);
    EXPECT_EQ(eval("6 * 7"), "42");
}

TEST(SubinterpTest, CreationIsAuditedAndAHookCanRefuseIt) {
    KvThreadState *mainTs = KvThreadState_Get();
    ASSERT_EQ(exec("import sys\n"
                   "audit_seen = []\n"
                   "audit_refuse = [False]\n"
                   "def audit_hook(event, args):\n"
                   "    if event == 'tolvane.KvInterpreterState_New':\n"
                   "        audit_seen.append(event)\n"
                   "        if audit_refuse[0]:\n"
                   "            raise RuntimeError('refused')\n"
                   "sys.addaudithook(audit_hook)\n"),
              "");
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    endAndReturn(sub, mainTs);
    EXPECT_EQ(eval("len(audit_seen)"), "1");

    ASSERT_EQ(exec("audit_refuse[0] = True\n"), "");
    const KvInterpreterConfig legacy{1, 1, 1, 1, 1, 0, 1};
    KvStatus st = Kv_NewInterpreterFromConfig(&sub, &legacy);
    EXPECT_EQ(st.kind, 1);
    EXPECT_STREQ(st.origin, "_KvInterpreterState_New");
    EXPECT_STREQ(st.message, "sys.audit failed");
    EXPECT_EQ(KvThreadState_GetUnchecked(), mainTs);
    EXPECT_EQ(countInterpreters(), 1);
    EXPECT_EQ(pendingMessage(), "RuntimeError: refused");
    ASSERT_EQ(exec("audit_refuse[0] = False\n"), "");
}

TEST(SubinterpTest, LastIdReferenceEndsAnInterpreterThatRequiresThem) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    KvInterpreterState *interp = sub->interp;
    _KvInterpreterState_RequireIDRef(interp, 1);
    _KvInterpreterState_IDIncref(interp);
    _KvInterpreterState_IDIncref(interp);
    KvThreadState_Swap(mainTs);
    _KvInterpreterState_IDDecref(interp);
    EXPECT_EQ(countInterpreters(), 2);
    _KvInterpreterState_IDDecref(interp);   // the last one: the interpreter ends
    EXPECT_EQ(countInterpreters(), 1);
    EXPECT_EQ(KvThreadState_GetUnchecked(), mainTs);
    EXPECT_EQ(eval("1 + 1"), "2");
}

// Children of the death tests: each ends the process itself.

KvObject *endCurrentInterpreter(KvObject *, KvObject *) noexcept {
    Kv_EndInterpreter(KvThreadState_Get());
    return nullptr;
}

KvMethodEntry endMethod = {"end_here", KV_CFUNC(endCurrentInterpreter), METH_ZEROARGS, nullptr};

void endInterpreterFromKavrelCode() {
    KvThreadState *sub = Kv_NewInterpreter();
    KvObject *f = KvCFunction_New(&endMethod, nullptr);
    KvDict_SetItemString(mainDict(), "end_here", f);
    Kv_DECREF(f);
    exec("end_here()\n");
    std::exit(sub ? 2 : 3);
}

void endInterpreterNotCurrent() {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    KvThreadState_Swap(mainTs);
    Kv_EndInterpreter(sub);
    std::exit(2);
}

TEST(SubinterpDeathTest, EndInterpreterMisuseIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(endInterpreterNotCurrent(), "Fatal Kavrel error: Kv_EndInterpreter: thread is not current");
    EXPECT_DEATH(endInterpreterFromKavrelCode(), "Fatal Kavrel error: Kv_EndInterpreter: thread still has a frame");
}

// Finalises with a sub-interpreter still alive; its thread state is current unless
// `backToMain`, in which case finalisation must first return to the main thread state.
void finalizeWithLiveSubinterpreter(bool backToMain) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    if (!sub) std::exit(2);
    if (!exec("import atexit, sys\natexit.register(lambda: sys.stderr.write('sub exit callback\\n'))\n").empty())
        std::exit(3);
    if (backToMain) KvThreadState_Swap(mainTs);
    if (countInterpreters() != 2) std::exit(4);
    int rc = Kv_FinalizeEx();
    std::fflush(stderr);
    std::exit(rc == 0 && _KvRuntime.interpreters_head == nullptr ? 0 : 5);
}

TEST(SubinterpDeathTest, FinalizingWarnsAboutAndEndsARemainingSubinterpreter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool backToMain : {true, false})
        EXPECT_EXIT(finalizeWithLiveSubinterpreter(backToMain), ::testing::ExitedWithCode(0),
                    "RuntimeWarning: remaining subinterpreters; close them with Interpreter.close\\(\\)"
                    "(.|\n)*sub exit callback")
            << "back to main: " << backToMain;
}

// Finalises from a second OS thread while the main thread waits with the lock released.
void finalizeFromAnotherThread() {
    KvThreadState *saved = KvEval_SaveThread();
    int rc = -2;
    bool initializedAfter = true;
    std::thread other([&] {
        rc = Kv_FinalizeEx();
        initializedAfter = Kv_IsInitialized() != 0;
    });
    other.join();
    (void)saved;   // shut down with its interpreter; never attached again
    std::exit(rc == 0 && !initializedAfter ? 0 : 2);
}

TEST(SubinterpDeathTest, FinalizingFromAnotherThreadUsesAThreadStateOfItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finalizeFromAnotherThread(), ::testing::ExitedWithCode(0), "");
}

// Finalisation waits for an open finalisation guard, closed later by another thread; no
// new guard can be had afterwards, and no new interpreter.
void finalizeWhileAGuardIsOpen() {
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    if (!guard) std::exit(2);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = true;
        KvInterpreterGuard_Close(guard);
    });
    int rc = Kv_FinalizeEx();
    bool waited = closed.load();
    closer.join();
    KvThreadState *sub = nullptr;
    const KvInterpreterConfig legacy{1, 1, 1, 1, 1, 0, 1};
    KvStatus st = Kv_NewInterpreterFromConfig(&sub, &legacy);
    bool refused = st.kind == 1 && std::string(st.origin) == "new_interpreter" &&
                   std::string(st.message) == "Kv_Initialize must be called first";
    std::exit(rc == 0 && waited && refused ? 0 : 3);
}

TEST(SubinterpDeathTest, FinalizationWaitsForOpenGuards) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finalizeWhileAGuardIsOpen(), ::testing::ExitedWithCode(0), "");
}

// No thread goes over to the main interpreter from one whose end is claimed: it would come
// back to an interpreter that may be gone. It stays where it was, with nothing held.
TEST(SubinterpTest, EnteringMainFromAnInterpreterBeingEndedIsRefused) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(_KvInterpreterState_ClaimEnd(sub->interp, 0, 0), 1);
    KvMainInterpreterStay stay{};
    EXPECT_EQ(_KvThreadState_EnterMain(sub, &stay), -1);
    EXPECT_EQ(pendingMessage(),
              "KavrelFinalizationError: cannot enter the main interpreter at interpreter finalization");
    EXPECT_EQ(stay.temp, nullptr);
    EXPECT_EQ(KvThreadState_GetUnchecked(), sub);
    EXPECT_EQ(sub->interp->outside_passes, 0);
    endAndReturn(sub, mainTs);
}

enum class Listing { gone, unclaimed, claimed };

// Whether `interp` is still listed, and whether its end is claimed; only a listed record is read.
Listing listing(KvInterpreterState *interp) {
    KvProcessRuntime *runtime = &_KvRuntime;
    runtime->interpreters_mutex.lock();
    Listing found = Listing::gone;
    for (KvInterpreterState *i = runtime->interpreters_head; i; i = i->next)
        if (i == interp) found = i->end_claimed == 0 ? Listing::unclaimed : Listing::claimed;
    runtime->interpreters_mutex.unlock();
    return found;
}

// Whether a thread state of `interp` other than `except` waits for its lock.
bool anotherWaitsForTheLock(KvInterpreterState *interp, KvThreadState *except) {
    KvProcessRuntime *runtime = &_KvRuntime;
    runtime->interpreters_mutex.lock();
    bool waiting = false;
    for (KvThreadState *t = interp->threads_head; t; t = t->next)
        if (t != except && __atomic_load_n(&t->gil_requested, __ATOMIC_ACQUIRE)) waiting = true;
    runtime->interpreters_mutex.unlock();
    return waiting;
}

// A thread of a sub-interpreter with a lock of its own goes over to the main interpreter (as
// for an extension's init function) and waits there for the main lock when the main thread
// finalises. The sub-interpreter must still be there, unclaimed, when that thread gets the
// lock, and the thread must get back into it; only then is it ended. The thread, which let
// the lock go meanwhile, asks for it once the interpreter is gone and must be shut out: its
// thread state is the record built into the interpreter, which must outlive that request.
void finalizeWhileASubinterpreterThreadIsInMain() {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *first = nullptr;
    const KvInterpreterConfig isolated{0, 0, 0, 1, 0, 1, 2};
    if (Kv_NewInterpreterFromConfig(&first, &isolated).kind != 0) std::exit(2);
    KvInterpreterState *sub = first->interp;
    // The thread's own state takes the place of the first one, inside the interpreter's record.
    KvThreadState_Swap(mainTs);
    KvThreadState_Clear(first);
    KvThreadState_Delete(first);
    std::atomic<int> seen{0};   // 1 the sub-interpreter was there, 2 it was claimed or gone
    std::atomic<bool> back{false};
    std::atomic<uint64_t> awayId{0};
    std::thread away([&] {
        awayId = _KvThread_CurrentId();
        KvThreadState *own = KvThreadState_New(sub);
        KvEval_RestoreThread(own);
        KvMainInterpreterStay stay{};
        if (_KvThreadState_EnterMain(own, &stay) < 0) std::exit(3);
        if (listing(sub) != Listing::unclaimed) {
            // Nothing of the sub-interpreter may be touched any more.
            seen = 2;
            KvEval_SaveThread();
            _KvThread_HangForever();
        }
        seen = 1;
        _KvThreadState_LeaveMain(&stay);
        back = true;
        // Away from the lock (as in a blocking call) until finalisation has ended the
        // interpreter; asking for it again must shut the thread out.
        KvEval_SaveThread();
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (listing(sub) != Listing::gone) {
            if (std::chrono::steady_clock::now() > limit) std::exit(6);
            std::this_thread::yield();
        }
        KvEval_RestoreThread(own);
        std::exit(7);
    });
    away.detach();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!anotherWaitsForTheLock(mainTs->interp, mainTs)) {
        if (std::chrono::steady_clock::now() > deadline) std::exit(4);
        std::this_thread::yield();
    }
    int rc = Kv_FinalizeEx();
    // The thread reads its state once more on its way to hanging: let it get there.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!_KvThread_IsParkedForever(awayId)) {
        if (std::chrono::steady_clock::now() > deadline) std::exit(5);
        std::this_thread::yield();
    }
    std::exit(rc == 0 && seen == 1 && back ? 0 : 10 + seen);
}

TEST(SubinterpDeathTest, FinalizationWaitsForAThreadAwayInTheMainInterpreter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finalizeWhileASubinterpreterThreadIsInMain(), ::testing::ExitedWithCode(0), "");
}

// Sub-interpreters in two runtimes of one process: ids start again, code runs in both.
void subinterpretersAcrossRuntimes() {
    for (int round = 0; round < 2; round++) {
        KvThreadState *mainTs = KvThreadState_Get();
        KvThreadState *sub = Kv_NewInterpreter();
        if (!sub || KvInterpreterState_GetID(sub->interp) != 1) std::exit(10 + round);
        if (!exec("import codecs\nclass K(dict): pass\nk = K(a=codecs.lookup('ascii').name)\n").empty() ||
            eval("k['a']") != "'ascii'")
            std::exit(20 + round);
        endAndReturn(sub, mainTs);
        if (Kv_FinalizeEx() != 0) std::exit(30 + round);
        Kv_Initialize();
    }
    std::exit(Kv_FinalizeEx() == 0 ? 0 : 40);
}

TEST(SubinterpDeathTest, SubinterpretersWorkInASecondRuntime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(subinterpretersAcrossRuntimes(), ::testing::ExitedWithCode(0), "");
}

void finalizeWithMallocStats() {
    KvInterpreterState_Get()->config.malloc_stats = 1;
    std::exit(Kv_FinalizeEx() == 0 ? 0 : 2);
}

TEST(SubinterpDeathTest, MallocStatsArePrintedAtTheEndOfFinalization) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The small-object allocator and mimalloc report their state; the C allocator keeps
    // none to report, so the run ends quietly there (the sanitizer build runs on it).
    const char *name = _KvMem_GetCurrentAllocatorName();
    ASSERT_NE(name, nullptr);
    bool cAllocator = std::string(name).rfind("malloc", 0) == 0;
    EXPECT_EXIT(finalizeWithMallocStats(), ::testing::ExitedWithCode(0),
                cAllocator ? "^$" : "Small block threshold = ");
}

int pendingNote(void *arg) noexcept {
    KvSys_WriteStderr("pending call %s ran\n", static_cast<const char *>(arg));
    return 0;
}

int pendingFailure(void *) noexcept {
    KvErr_SetString(KvExc_ValueError, "from the pending call");
    return -1;
}

KvObject *secondCallback(KvObject *, KvObject *) noexcept {
    KvSys_WriteStderr("second callback\n");
    Kv_RETURN_NONE;
}

KvMethodEntry secondMethod = {"second", KV_CFUNC(secondCallback), METH_ZEROARGS, nullptr};

// A pending call that registers one more exit callback: the loop before finalisation
// must run the exit callbacks again for it.
int pendingRegister(void *) noexcept {
    KvSys_WriteStderr("pending call B ran\n");
    KvObject *atexit = KvImport_ImportModule("atexit");
    KvObject *second = atexit ? KvCFunction_New(&secondMethod, nullptr) : nullptr;
    KvObject *r = second ? KvObject_CallMethod(atexit, "register", "O", second) : nullptr;
    Kv_XDECREF(second);
    Kv_XDECREF(atexit);
    Kv_XDECREF(r);
    return r ? 0 : -1;
}

// An exit callback that queues pending calls (one failing); native, so that no bytecode
// runs them before the loop does.
KvObject *firstCallback(KvObject *, KvObject *) noexcept {
    KvSys_WriteStderr("first callback\n");
    if (Kv_AddPendingCall(pendingNote, const_cast<char *>("A")) < 0) return nullptr;
    KvInterpreterState *interp = KvInterpreterState_Get();
    if (_KvEval_AddPendingCall(interp, pendingFailure, nullptr, 0) < 0) return nullptr;
    if (_KvEval_AddPendingCall(interp, pendingRegister, nullptr, 0) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry firstMethod = {"first", KV_CFUNC(firstCallback), METH_ZEROARGS, nullptr};

void finalizeWithLateWork() {
    KvObject *f = KvCFunction_New(&firstMethod, nullptr);
    KvDict_SetItemString(mainDict(), "first", f);
    Kv_DECREF(f);
    if (!exec("import atexit\natexit.register(first)\n").empty()) std::exit(2);
    std::fflush(stderr);
    std::exit(Kv_FinalizeEx() == 0 ? 0 : 3);
}

TEST(SubinterpDeathTest, WorkQueuedDuringFinalizationStillRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The order between the pending calls and the second callback is not fixed: one
    // expectation each.
    const char *const wanted[] = {
        "first callback(.|\n)*pending call B ran(.|\n)*second callback",
        "first callback(.|\n)*pending call A ran",
        ("ValueError: from the pending call(.|\n)*The above exception was the direct cause(.|\n)*"
         "SystemError: ceval_gil:1018: bad argument to internal function"),
    };
    for (const char *want : wanted) EXPECT_EXIT(finalizeWithLateWork(), ::testing::ExitedWithCode(0), want);
}

}  // namespace
