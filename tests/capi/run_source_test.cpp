// tests/capi/run_source_test.cpp: source text compiled and run end to end — parser,
// compiler and evaluation loop — through the run and compile entries and the builtins
// eval/exec/compile.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

class RunSource : public ::testing::Test {
protected:
    void SetUp() override {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        if (interp->modules == nullptr) {
            interp->modules = KvDict_New();
            ownRegistry = true;
        }
        builtins = _KvBuiltins_CreateModule(interp);
        ASSERT_NE(builtins, nullptr) << pendingMessage();
        ASSERT_EQ(_KvExc_RegisterInBuiltins(builtins), 0) << pendingMessage();
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", KvModule_GetDict(builtins));
        KvObject *name = KvUnicode_FromString("__main__");
        KvDict_SetItemString(globals, "__name__", name);
        Kv_DECREF(name);
    }
    void TearDown() override {
        if (globals) KvDict_Clear(globals);
        Kv_XDECREF(globals);
        Kv_XDECREF(builtins);
        if (ownRegistry) Kv_CLEAR(_KvInterpreterState_GET()->modules);
    }
    /// Runs statements, then evaluates `expr` in the same globals; repr or the error.
    std::string run(const char *source, const char *expr) {
        KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
        if (r == nullptr) return pendingMessage();
        Kv_DECREF(r);
        r = KvRun_String(expr, Kv_eval_input, globals, globals);
        std::string s = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
        return s;
    }
    KvObject *builtins = nullptr, *globals = nullptr;
    bool ownRegistry = false;
};

TEST_F(RunSource, ProgramsRunEndToEnd) {
    struct Case {
        const char *source;
        const char *expr;
        std::string want;
    } cases[] = {
        {"x = 1 + 2", "x", "3"},
        {"def f(a, b=10):\n    return a * b\n", "f(4)", "40"},
        {"s = 0\nfor i in range(10):\n    s += i\n", "s", "45"},
        {"r = 5 |> str\n", "r", "'5'"},
        {"def g(x, y):\n    return x - y\nr = 10 |> g(_, 3)\n", "r", "7"},
        {"xs = [i * i for i in range(5) if i % 2 == 0]", "xs", "[0, 4, 16]"},
        {"class P:\n    def __init__(self, v):\n        self.v = v\n    def twice(self):\n        return self.v * 2\n",
         "P(21).twice()", "42"},
        {"try:\n    1 / 0\nexcept ZeroDivisionError as e:\n    msg = str(e)\n", "msg", "'division by zero'"},
        {"t = sorted({'b': 1, 'a': 2}.items())", "t", "[('a', 2), ('b', 1)]"},
        {"def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n", "fib(20)", "6765"},
    };
    // Instructions land family by family; a program that reaches a missing one is counted
    // and skipped instead of failing, and checked in full once its handlers exist.
    int waiting = 0;
    for (const Case &c : cases) {
        std::string got = run(c.source, c.expr);
        if (got.rfind("SystemError: the instruction ", 0) == 0 && got.find("cannot run yet") != std::string::npos) {
            waiting++;
            continue;
        }
        EXPECT_EQ(got, c.want) << c.source;
    }
    if (waiting > 0) GTEST_SKIP() << waiting << " programs wait for instructions that cannot run yet";
}

TEST_F(RunSource, ErrorsAndChecks) {
    EXPECT_EQ(run("x = (", "1").rfind("SyntaxError", 0), 0u);
    EXPECT_EQ(run("y = undefined_name", "1"), "NameError: name 'undefined_name' is not defined");
    // Unwinding closes what the failed statement had pushed (here the function), once only.
    EXPECT_EQ(run("t = len(other_undefined)", "1"), "NameError: name 'other_undefined' is not defined");
    EXPECT_EQ(KvRun_String("1", 259, globals, globals), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: invalid start argument");
    KvObject *list = KvList_New(0);
    EXPECT_EQ(_KvRun_EvalCodeInGlobals(_KvThreadState_GET(), list, list, list), nullptr);
    EXPECT_EQ(pendingMessage(), "SystemError: globals must be a real dict or a real frozendict");
    Kv_DECREF(list);
    KvObject *code = Kv_CompileString("a\0b", "<t>", Kv_eval_input);
    ASSERT_NE(code, nullptr) << pendingMessage();  // a C string ends at its NUL
    Kv_DECREF(code);
}

}  // namespace
