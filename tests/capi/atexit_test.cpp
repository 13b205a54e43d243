// tests/capi/atexit_test.cpp: exit callbacks — the atexit module seen from Kavrel code
// (order, arguments, unregistering, failing callbacks, changes made while the callbacks
// run) and the native callback chain that runs when an interpreter state is cleared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/atexit.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

class AtExit : public kvtest::KavrelCode {
public:
    void SetUp() override {
        KavrelCode::SetUp();
        exec("import atexit\natexit._clear()\nlog = []\n");
    }
    void TearDown() override {
        KvObject *r = KvRun_String("atexit._clear()", Kv_eval_input, globals, globals);
        if (!r) KvErr_Clear();
        Kv_XDECREF(r);
        KavrelCode::TearDown();
    }
};

TEST_F(AtExit, RunsNewestFirstWithTheRegisteredArguments) {
    exec(
        "def make(tag):\n"
        "    def f(*a, **k):\n"
        "        log.append((tag, a, k))\n"
        "    return f\n"
        "f, g, h = make('f'), make('g'), make('h')\n"
        "atexit.register(f)\n"
        "atexit.register(g, 1, 2)\n"
        "atexit.register(h, 3, x=4)\n");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "3");
    exec("atexit._run_exitfuncs()\n");
    EXPECT_EQ(eval("log"), "[('h', (3,), {'x': 4}), ('g', (1, 2), {}), ('f', (), {})]");
    // The run empties the list, so nothing runs twice.
    EXPECT_EQ(eval("atexit._ncallbacks()"), "0");
    exec("atexit._run_exitfuncs()\n");
    EXPECT_EQ(eval("len(log)"), "3");
}

TEST_F(AtExit, RegisterArgumentsAndResult) {
    const struct {
        const char *expr, *want;
    } cases[] = {
        {"atexit.register()", "TypeError: register expected at least 1 argument, got 0"},
        {"atexit.register(42)", "TypeError: the first argument must be callable"},
        {"atexit.register(42, 1, k=2)", "TypeError: the first argument must be callable"},
        {"atexit.register(len) is len", "True"},
        {"atexit.unregister()", "TypeError: atexit.unregister() takes exactly one argument (0 given)"},
        {"atexit._ncallbacks(1)", "TypeError: atexit._ncallbacks() takes no arguments (1 given)"},
    };
    for (const auto &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
    // Usable as a decorator; the stored keywords do not follow later changes of the caller's dict.
    exec(
        "atexit._clear()\n"   // drops the len registered above
        "kw = {'a': 1}\n"
        "@atexit.register\n"
        "def deco():\n"
        "    log.append('deco')\n"
        "def show(**k):\n"
        "    log.append(k)\n"
        "atexit.register(show, **kw)\n"
        "kw['b'] = 2\n"
        "atexit._run_exitfuncs()\n");
    EXPECT_EQ(eval("log"), "[{'a': 1}, 'deco']");
}

TEST_F(AtExit, UnregisterRemovesEveryEqualRegistration) {
    exec(
        "def f(): log.append('f')\n"
        "def g(): log.append('g')\n"
        "atexit.register(f)\n"
        "atexit.register(g)\n"
        "atexit.register(f)\n"
        "atexit.unregister(f)\n"
        "atexit.unregister(print)\n");   // never registered: nothing happens
    EXPECT_EQ(eval("atexit._ncallbacks()"), "1");
    exec("atexit._run_exitfuncs()\n");
    EXPECT_EQ(eval("log"), "['g']");

    // Equality decides, with the argument as the left operand.
    exec(
        "class Everything:\n"
        "    def __eq__(self, other): return True\n"
        "atexit.register(f)\n"
        "atexit.register(g)\n"
        "atexit.unregister(Everything())\n");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "0");

    // A comparison that fails stops the removal and propagates.
    exec(
        "class Broken:\n"
        "    def __eq__(self, other): raise KeyError('cmp')\n"
        "atexit.register(f)\n");
    EXPECT_EQ(eval("atexit.unregister(Broken())"), "KeyError: 'cmp'");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "1");
}

TEST_F(AtExit, ComparisonsThatChangeTheListAreSurvived) {
    // The comparison empties or refills the list under unregister's feet.
    exec(
        "def f(): pass\n"
        "class Clears:\n"
        "    def __eq__(self, other):\n"
        "        atexit._clear()\n"
        "        return True\n"
        "class Grows:\n"
        "    def __eq__(self, other):\n"
        "        if atexit._ncallbacks() < 6: atexit.register(f)\n"
        "        return False\n"
        "for i in range(3): atexit.register(f)\n"
        "atexit.unregister(Clears())\n");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "0");
    exec(
        "for i in range(3): atexit.register(f)\n"
        "atexit.unregister(Grows())\n");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "6");
}

TEST_F(AtExit, FailingCallbacksAreReportedAndTheRestStillRun) {
    exec(
        "import sys\n"
        "reports = []\n"
        "def hook(u): reports.append((u.err_msg, type(u.exc_value).__name__))\n"
        "saved, sys.unraisablehook = sys.unraisablehook, hook\n"
        "def first(): log.append('first')\n"
        "def bad(): raise ValueError('boom')\n"
        "def last(): log.append('last')\n"
        "atexit.register(first)\n"
        "atexit.register(bad)\n"
        "atexit.register(last)\n"
        "try:\n"
        "    atexit._run_exitfuncs()\n"
        "finally:\n"
        "    sys.unraisablehook = saved\n");
    EXPECT_EQ(eval("log"), "['last', 'first']");
    EXPECT_EQ(eval("len(reports)"), "1");
    EXPECT_EQ(eval("reports[0][0] == 'Exception ignored in atexit callback %r' % bad"), "True");
    EXPECT_EQ(eval("reports[0][1]"), "'ValueError'");
    EXPECT_FALSE(KvErr_Occurred());
}

TEST_F(AtExit, ChangesMadeDuringARunApplyToTheListNotTheRun) {
    exec(
        "def late(): log.append('late')\n"
        "def victim(): log.append('victim')\n"
        "def adds(): atexit.register(late); log.append('adds')\n"
        "def removes(): atexit.unregister(victim); log.append('removes')\n"
        "atexit.register(victim)\n"
        "atexit.register(adds)\n"
        "atexit.register(removes)\n"
        "atexit._run_exitfuncs()\n");
    // The run works on a copy: the removed one still runs, and the one added during the run
    // is dropped unrun when the list is emptied at its end.
    EXPECT_EQ(eval("log"), "['removes', 'adds', 'victim']");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "0");
    exec("atexit._run_exitfuncs()\n");
    EXPECT_EQ(eval("len(log)"), "3");
}

std::vector<int> gNativeCalls;
KvInterpreterState *gNativeInterp = nullptr;

void recordCall(void *data) { gNativeCalls.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data))); }

// Registers another callback while the chain runs: it must wait for the next clearing.
void registersAnother(void *data) {
    recordCall(data);
    EXPECT_EQ(KvUnstable_AtExit(gNativeInterp, recordCall, reinterpret_cast<void *>(intptr_t{99})), 0);
}

TEST_F(AtExit, NativeCallbacksRunNewestFirstWhenTheStateIsCleared) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    gNativeInterp = interp;
    gNativeCalls.clear();
    for (intptr_t i = 0; i < 10; ++i)
        ASSERT_EQ(KvUnstable_AtExit(interp, i == 4 ? registersAnother : recordCall, reinterpret_cast<void *>(i)), 0);
    exec("def f(): log.append('f')\natexit.register(f)\n");

    _KvAtExit_Fini(interp);
    EXPECT_EQ(gNativeCalls, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    // Language-level functions are dropped, not run, by the clearing step.
    EXPECT_EQ(eval("log"), "[]");
    EXPECT_EQ(interp->atexit_callbacks, nullptr);

    gNativeCalls.clear();
    _KvAtExit_Fini(interp);
    EXPECT_EQ(gNativeCalls, (std::vector<int>{99}));
    EXPECT_EQ(interp->atexit_native_callbacks, nullptr);
    // The module makes a new list on its next use.
    EXPECT_EQ(eval("atexit.register(len) is len"), "True");
    EXPECT_EQ(eval("atexit._ncallbacks()"), "1");
}

}  // namespace
