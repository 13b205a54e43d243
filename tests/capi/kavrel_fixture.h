// tests/capi/kavrel_fixture.h: a test fixture that runs Kavrel source in a fresh module
// namespace with its own builtins, and tables of expressions checked against the repr of
// their value (or "Type: message" of their error).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "test_support.h"

namespace kvtest {

class KavrelCode : public ::testing::Test {
public:
    void SetUp() override {
        KvInterpreterState *interp = _KvInterpreterState_GET();
        if (interp->modules == nullptr) {
            interp->modules = KvDict_New();
            ownRegistry_ = true;
        }
        builtins_ = _KvBuiltins_CreateModule(interp);
        ASSERT_NE(builtins_, nullptr) << pendingMessage();
        ASSERT_EQ(_KvExc_RegisterInBuiltins(builtins_), 0) << pendingMessage();
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", KvModule_GetDict(builtins_));
    }
    void TearDown() override {
        if (globals) KvDict_Clear(globals);
        Kv_XDECREF(globals);
        Kv_XDECREF(builtins_);
        if (ownRegistry_) Kv_CLEAR(_KvInterpreterState_GET()->modules);
    }
    /// The repr of an expression's value, or "Type: message" of its error.
    std::string eval(const char *expr) {
        KvObject *r = KvRun_String(expr, Kv_eval_input, globals, globals);
        std::string s = r ? repr(r) : pendingMessage();
        Kv_XDECREF(r);
        return s;
    }
    /// Like eval, for a case that may start with statements: every line but the last is
    /// executed first; a case ending in a newline is all statements and gives "None".
    std::string run(const char *text) {
        std::string src(text);
        size_t cut = src.rfind('\n');
        if (cut == std::string::npos) return eval(text);
        KvObject *r = KvRun_String(src.substr(0, cut + 1).c_str(), Kv_file_input, globals, globals);
        if (!r) return pendingMessage();
        Kv_DECREF(r);
        return cut + 1 == src.size() ? "None" : eval(src.substr(cut + 1).c_str());
    }
    void exec(const char *source) {
        KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
        ASSERT_NE(r, nullptr) << pendingMessage();
        Kv_DECREF(r);
    }
    /// Sets the namespace's __name__ (code defined in it then belongs to that module).
    void nameModule(const char *name) {
        KvObject *text = KvUnicode_FromString(name);
        ASSERT_NE(text, nullptr) << pendingMessage();
        KvDict_SetItemString(globals, "__name__", text);
        Kv_DECREF(text);
    }

    struct Case {
        const char *expr;
        const char *want;
    };
    /// Runs each case through run() and compares with its expected text.
    template <size_t N>
    void runTable(const Case (&cases)[N]) {
        for (const Case &c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr;
    }

    KvObject *globals = nullptr;

private:
    KvObject *builtins_ = nullptr;
    bool ownRegistry_ = false;
};

}  // namespace kvtest
