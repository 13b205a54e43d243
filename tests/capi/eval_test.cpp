// tests/capi/eval_test.cpp: the evaluation loop on hand-written code: name and local
// instructions, constants, conditional jumps, returns into the entry frame, exception-table
// unwinding into a handler, and the unknown/unimplemented opcode errors. Also the frame
// primitives (tagged references, set-up and clearing on the thread's data stack).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/code.h"
#include "internal/frame.h"
#include "internal/opcode.h"
#include "internal/state.h"
#include "test_support.h"

namespace Op = kv::Op;

namespace {

struct Program {
    std::vector<uint8_t> units;
    kv::TableWriter handlers;
    int unitCount() const { return static_cast<int>(units.size() / 2); }
    Program &op(int opcode, int arg = 0) {
        units.push_back(static_cast<uint8_t>(opcode));
        units.push_back(static_cast<uint8_t>(arg));
        for (int c = 0; c < _KvOpcode_Caches[opcode]; ++c) units.insert(units.end(), {0, 0});
        return *this;
    }
    // Units [start, end) are covered by a handler at target entered with depth items kept.
    Program &handler(int start, int end, int target, int depth) {
        EXPECT_EQ(kv::writeExceptionEntry(handlers, start, end, target, depth + 1, 0), 0);
        return *this;
    }

    /// Runs the program as module code with fresh globals (and locals = globals unless
    /// `optimized`); returns repr of the result or "<error: ...>".
    std::string run(std::vector<const char *> names, std::vector<const char *> varnames = {}, bool optimized = false,
                    KvObject *globals = nullptr) {
        KvObject *code = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(units.data()),
                                                   static_cast<Kv_ssize_t>(units.size()));
        KvObject *table = handlers.toBytes();
        KvObject *lines = KvBytes_FromStringAndSize("", 0);
        KvObject *nameTuple = KvTuple_New(static_cast<Kv_ssize_t>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) KvTuple_SET_ITEM(nameTuple, i, KvUnicode_FromString(names[i]));
        KvObject *vars = KvTuple_New(static_cast<Kv_ssize_t>(varnames.size()));
        for (size_t i = 0; i < varnames.size(); ++i) KvTuple_SET_ITEM(vars, i, KvUnicode_FromString(varnames[i]));
        KvObject *consts = Kv_BuildValue("(si)", "const0", 1234);
        KvObject *empty = KvTuple_New(0), *fn = KvUnicode_FromString("prog.kv");
        KvCodeObj *co = KvUnstable_Code_New(0, 0, static_cast<int>(varnames.size()), 8,
                                            optimized ? KV_CO_OPTIMIZED : 0, code, consts, nameTuple, vars, empty,
                                            empty, fn, fn, fn, 1, lines, table);
        std::string result;
        if (co == nullptr) {
            result = "<code: " + kvtest::pendingMessage() + ">";
        } else {
            KvObject *g = globals ? Kv_NewRef(globals) : KvDict_New();
            KvThreadState *ts = KvThreadState_Get();
            auto *f = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(ts, static_cast<size_t>(co->co_framesize)));
            _KvFrame_Setup(ts, f, _KvRef_Borrow(Kv_None), optimized ? nullptr : Kv_NewRef(g), co, 0, ts->current_frame);
            f->frame_globals = g;
            f->frame_builtins = nullptr;
            KvEvalFrame *before = ts->current_frame;
            KvObject *r = _KvEval_EvalFrameDefault(ts, f, 0);
            EXPECT_EQ(ts->current_frame, before);
            result = kvtest::repr(r);
            Kv_XDECREF(r);
            Kv_DECREF(g);
            Kv_DECREF(co);
        }
        for (KvObject *o : {code, table, lines, nameTuple, vars, consts, empty, fn}) Kv_DECREF(o);
        return result;
    }
};

TEST(EvalLoop, NamesConstantsAndLocals) {
    {
        Program p;
        p.op(Op::RESUME).op(Op::LOAD_SMALL_INT, 7).op(Op::STORE_NAME, 0).op(Op::LOAD_CONST, 0).op(Op::STORE_GLOBAL, 1);
        p.op(Op::LOAD_NAME, 0).op(Op::LOAD_GLOBAL, (1 << 1) | 1).op(Op::POP_TOP).op(Op::POP_TOP).op(Op::RETURN_VALUE);
        EXPECT_EQ(p.run({"x", "y"}), "7");
    }
    {
        Program p;  // fast locals: store, copy through a superinstruction, delete, reload
        p.op(Op::RESUME).op(Op::LOAD_SMALL_INT, 3).op(Op::STORE_FAST, 0).op(Op::LOAD_FAST_LOAD_FAST, 0x00);
        p.op(Op::STORE_FAST_STORE_FAST, 0x10).op(Op::DELETE_FAST, 0).op(Op::LOAD_FAST_CHECK, 1).op(Op::RETURN_VALUE);
        EXPECT_EQ(p.run({}, {"a", "b"}, true), "3");
    }
    {
        Program p;
        p.op(Op::RESUME).op(Op::LOAD_FAST_CHECK, 1).op(Op::RETURN_VALUE);
        EXPECT_EQ(p.run({}, {"a", "b"}, true),
                  "<error: UnboundLocalError: cannot access local variable 'b' where it is not associated with a value>");
    }
    {
        Program p;
        p.op(Op::RESUME).op(Op::LOAD_NAME, 0).op(Op::RETURN_VALUE);
        EXPECT_EQ(p.run({"missing"}), "<error: NameError: name 'missing' is not defined>");
    }
    {
        Program p;  // a null stored to a global deletes it; deleting again is a NameError
        p.op(Op::RESUME).op(Op::LOAD_SMALL_INT, 1).op(Op::STORE_GLOBAL, 0).op(Op::PUSH_NULL).op(Op::STORE_GLOBAL, 0);
        p.op(Op::PUSH_NULL).op(Op::STORE_GLOBAL, 0).op(Op::LOAD_SMALL_INT, 0).op(Op::RETURN_VALUE);
        EXPECT_EQ(p.run({"g"}), "<error: NameError: name 'g' is not defined>");
    }
    for (const char *name : {"k", "nope"}) {
        Program p;  // a class-body style lookup: the namespace mapping first, then the globals
        p.op(Op::RESUME).op(Op::LOAD_LOCALS).op(Op::LOAD_FROM_DICT_OR_GLOBALS, 0).op(Op::RETURN_VALUE);
        KvObject *g = Kv_BuildValue("{si}", "k", 5);
        EXPECT_EQ(p.run({name}, {}, false, g),
                  std::string(name) == "k" ? "5" : "<error: NameError: name 'nope' is not defined>");
        Kv_DECREF(g);
    }
    {
        Program p;
        p.op(Op::RESUME).op(Op::LOAD_COMMON_CONSTANT, kv::CONSTANT_MINUS_ONE).op(Op::RETURN_VALUE);
        EXPECT_EQ(p.run({}), "-1");
    }
}

TEST(EvalLoop, JumpsAndExtendedArgs) {
    for (bool flag : {false, true}) {
        Program p;  // if flag: return 1 else return 2
        p.op(Op::RESUME).op(Op::LOAD_NAME, 0).op(Op::TO_BOOL).op(Op::POP_JUMP_IF_FALSE, 3).op(Op::NOT_TAKEN);
        p.op(Op::LOAD_SMALL_INT, 1).op(Op::RETURN_VALUE).op(Op::LOAD_SMALL_INT, 2).op(Op::RETURN_VALUE);
        KvObject *g = KvDict_New();
        KvDict_SetItemString(g, "flag", flag ? Kv_True : Kv_False);
        EXPECT_EQ(p.run({"flag"}, {}, false, g), flag ? "1" : "2");
        Kv_DECREF(g);
    }
    Program p;  // EXTENDED_ARG widens the next argument: jump over 256 NOPs
    p.op(Op::RESUME).op(Op::EXTENDED_ARG, 1).op(Op::JUMP_FORWARD, 0);
    for (int i = 0; i < 256; ++i) p.op(Op::NOP);
    p.op(Op::LOAD_SMALL_INT, 5).op(Op::RETURN_VALUE);
    EXPECT_EQ(p.run({}), "5");
}

TEST(EvalLoop, ErrorsUnwindThroughTheExceptionTable) {
    Program p;
    // 0 RESUME(+cache) 2 LOAD_SMALL_INT 3 LOAD_SMALL_INT 4 LOAD_NAME(raises) 5 RETURN_VALUE
    // handler at 6: the exception is on top of the one kept item: drop it, return 42.
    p.op(Op::RESUME).op(Op::LOAD_SMALL_INT, 9).op(Op::LOAD_SMALL_INT, 8).op(Op::LOAD_NAME, 0).op(Op::RETURN_VALUE);
    p.op(Op::POP_TOP).op(Op::POP_TOP).op(Op::LOAD_SMALL_INT, 42).op(Op::RETURN_VALUE);
    p.handler(2, 6, 6, 1);
    EXPECT_EQ(p.run({"missing"}), "42");

    Program unknown;
    unknown.op(Op::RESUME).op(Op::NOP).op(120);
    EXPECT_EQ(unknown.run({}), "<error: SystemError: prog.kv:-1: unknown opcode 120>");
}

TEST(Frames, TaggedReferences) {
    KvObject *o = KvList_New(0);
    Kv_ssize_t base = Kv_REFCNT(o);
    KvTaggedRef counted = _KvRef_FromObjNew(o);
    EXPECT_FALSE(kvRefIsBorrowed(counted));
    EXPECT_EQ(Kv_REFCNT(o), base + 1);
    KvTaggedRef borrowed = _KvRef_Borrow(o);
    EXPECT_TRUE(kvRefIsBorrowed(borrowed));
    KvTaggedRef owned = _KvRef_MakeOwned(borrowed);
    EXPECT_FALSE(kvRefIsBorrowed(owned));
    EXPECT_EQ(Kv_REFCNT(o), base + 2);
    _KvRef_Close(owned);
    _KvRef_Close(counted);
    _KvRef_Close(borrowed);  // borrowed words are never released
    EXPECT_EQ(Kv_REFCNT(o), base);
    EXPECT_TRUE(kvRefIsBorrowed(_KvRef_FromObjNew(Kv_None)));  // immortal: no count taken
    KvTaggedRef i = kvRefFromTaggedInt(-5);
    EXPECT_TRUE(kvRefIsTaggedInt(i));
    EXPECT_EQ(kvRefTaggedIntValue(i), -5);
    KvTaggedRef slots[3] = {_KvRef_FromObjNew(o), kvRefNull, i};
    _KvRef_ClearRange(slots, 3);
    EXPECT_TRUE(kvRefIsNull(slots[0]) && kvRefIsNull(slots[2]));
    EXPECT_EQ(Kv_REFCNT(o), base);
    Kv_DECREF(o);
}

}  // namespace

#include "kvrun.h"

namespace {

// Source text through the parser, the compiler and the loop.
TEST(EvalLoop, RunsCompiledSource) {
    struct Case {
        const char *src;
        const char *name;
        const char *expected;
    } cases[] = {
        {"x = 6\ny = x\n", "y", "6"},
        {"a = ''\nif a:\n    b = 1\nelse:\n    b = 2\n", "b", "2"},
        {"x = nope\n", nullptr, "<error: NameError: name 'nope' is not defined>"},
        // Chained comparisons as branch conditions keep the middle operand exactly once.
        {"t = 70\nr = 0\nif 65 <= t <= 90:\n    r = 1\n", "r", "1"},
        {"t = 10\nr = 0\nif 65 <= t <= 90:\n    r = 1\n", "r", "0"},
        {"c = 70\nwhile 65 <= c <= 90:\n    c = c - 100\n", "c", "-30"},
        {"r = 0\nif not (1 < 3 < 2 < 4):\n    r = 5\n", "r", "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        KvObject *globals = KvDict_New();
        KvObject *r = nullptr;
        KvObject *code = Kv_CompileString(c.src, "<src>", 257);
        if (code != nullptr) {
            auto *co = reinterpret_cast<KvCodeObj *>(code);
            KvThreadState *ts = KvThreadState_Get();
            auto *f = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(ts, static_cast<size_t>(co->co_framesize)));
            _KvFrame_Setup(ts, f, _KvRef_Borrow(Kv_None), Kv_NewRef(globals), co, 0, ts->current_frame);
            f->frame_globals = globals;
            f->frame_builtins = nullptr;
            r = _KvEval_EvalFrameDefault(ts, f, 0);
            Kv_DECREF(code);
        }
        if (c.name == nullptr) {
            EXPECT_EQ(kvtest::repr(r), c.expected);
        } else {
            EXPECT_EQ(r, Kv_None) << kvtest::pendingMessage();
            EXPECT_EQ(kvtest::repr(KvDict_GetItemString(globals, c.name)), c.expected);
        }
        Kv_XDECREF(r);
        Kv_DECREF(globals);
    }
}

}  // namespace

namespace {

// The opcodes of a code object's instructions as they now stand, cache units skipped.
std::vector<int> adaptiveOps(KvObject *function) {
    auto *co = reinterpret_cast<KvCodeObj *>(reinterpret_cast<KvFunctionObj *>(function)->func_code);
    std::vector<int> ops;
    for (Kv_ssize_t i = 0; i < co->ob_base.ob_size; i += 1 + _KvOpcode_Caches[_KvOpcode_Deopt[co->co_code_adaptive[i] & 0xFF]])
        ops.push_back(co->co_code_adaptive[i] & 0xFF);
    return ops;
}

bool hasOp(const std::vector<int> &ops, int op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

// With the interpreter's JIT switch on, a backward jump and a function's resume take their
// _JIT forms, which behave exactly as the plain ones; with it off they never appear.
TEST(EvalLoop, JitSwitchChoosesTheJitFormsOfJumpAndResume) {
    const char *src =
        "def f(n):\n"
        "    t = 0\n"
        "    for i in range(n):\n"
        "        t += i\n"
        "    return t\n"
        "r = [f(10) for _ in range(3)]\n";
    for (int jit : {1, 0}) {
        SCOPED_TRACE(jit);
        KvInterpreterState *interp = _KvInterpreterState_GET();
        int32_t saved = interp->jit_enabled;
        interp->jit_enabled = jit;
        KvObject *globals = KvDict_New();
        KvObject *r = KvRun_String(src, Kv_file_input, globals, globals);
        interp->jit_enabled = saved;
        ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
        Kv_DECREF(r);
        EXPECT_EQ(kvtest::repr(KvDict_GetItemString(globals, "r")), "[45, 45, 45]");
        std::vector<int> ops = adaptiveOps(KvDict_GetItemString(globals, "f"));
        auto has = [&](int op) { return hasOp(ops, op); };
        EXPECT_EQ(has(Op::JUMP_BACKWARD_JIT), jit == 1);
        EXPECT_EQ(has(Op::RESUME_CHECK_JIT), jit == 1);
        EXPECT_EQ(has(Op::JUMP_BACKWARD_NO_JIT), jit == 0);
        EXPECT_EQ(has(Op::RESUME_CHECK), jit == 0);
        Kv_DECREF(globals);
    }
}

}  // namespace

namespace {

std::vector<std::string> storeEvents;

int recordStore(KvDict_WatchEvent ev, KvObject *, KvObject *key, KvObject *value) {
    storeEvents.push_back(std::to_string(ev) + ":" + kvtest::repr(key) + "=" + kvtest::repr(value));
    return 0;
}

// An instance dict with a watcher sees every attribute store, before and after the store
// has warmed up into its specialised form; a store of the value already there sends nothing.
TEST(EvalLoop, WatchedInstanceDictSeesEverySpecialisedStore) {
    KvObject *globals = KvDict_New();
    KvObject *r = KvRun_String(
        "class P:\n    pass\n"
        "p = P()\np.__dict__ = {'x': 0}\n"
        "def setx(o, v):\n    o.x = v\n",
        Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    Kv_DECREF(r);
    KvObject *p = KvDict_GetItemString(globals, "p");
    KvObject *dict = KvObject_GetAttrString(p, "__dict__");
    ASSERT_NE(dict, nullptr);
    int id = KvDict_AddWatcher(recordStore);
    ASSERT_GE(id, 0);
    ASSERT_EQ(KvDict_Watch(id, dict), 0);
    storeEvents.clear();
    r = KvRun_String("for i in range(1, 6):\n    setx(p, i)\nsetx(p, 5)\n", Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    Kv_DECREF(r);
    EXPECT_EQ(storeEvents, (std::vector<std::string>{"1:'x'=1", "1:'x'=2", "1:'x'=3", "1:'x'=4", "1:'x'=5"}));
    EXPECT_EQ(KvDict_Unwatch(id, dict), 0);
    EXPECT_EQ(KvDict_ClearWatcher(id), 0);
    // Unwatched again, the store specialises on this dict.
    r = KvRun_String("for i in range(3):\n    setx(p, i)\n", Kv_file_input, globals, globals);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    Kv_DECREF(r);
    EXPECT_TRUE(hasOp(adaptiveOps(KvDict_GetItemString(globals, "setx")), Op::STORE_ATTR_WITH_HINT));
    EXPECT_EQ(kvtest::repr(dict), "{'x': 2}");
    Kv_DECREF(dict);
    Kv_DECREF(globals);
}

}  // namespace
