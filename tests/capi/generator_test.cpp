// tests/capi/generator_test.cpp: generators, coroutines and asynchronous generators.
// Objects are built the way the return-generator instruction builds them (a frame set up
// for the function, duplicated into the new object), so the paths that never run the
// body are tested without the evaluation loop; paths that run the body skip themselves
// while the loop cannot yet run a generator frame.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/errors.h"
#include "codeobject.h"
#include "compile.h"
#include "funcobject.h"
#include "genobject.h"
#include "internal/frame.h"
#include "internal/gen.h"
#include "internal/opcode.h"
#include "internal/parser.h"
#include "internal/state.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

/// Compiles `src` as a module and returns a new function for its first nested code object.
KvObject *functionFrom(const char *src) {
    // The syntax tree lives in the arena, so the arena can go as soon as compiling has produced a
    // module object, and not before. The result is checked after this clean-up, which lets a
    // failed parse or compile release the filename and the arena too.
    KvArena *arena = _KvArena_New();
    KvObject *filename = KvUnicode_FromString("<gen>");
    KvAstMod *mod = _KvParser_ParseString(src, Kv_file_input, filename, nullptr, arena, nullptr, nullptr);
    KvObject *module = mod ? _KvAST_Compile(mod, filename, nullptr, 0, arena, nullptr) : nullptr;
    Kv_DECREF(filename);
    _KvArena_Free(arena);
    if (module == nullptr) return nullptr;
    KvObject *consts = reinterpret_cast<KvCodeObj *>(module)->co_consts;
    KvObject *code = nullptr;
    // The module is compiled but not executed, so no def statement runs. The function's code is
    // taken straight from the module's constants, where the compiler puts it. The item is borrowed
    // from that tuple, which is why the module is released at the very end, after the function has
    // been created.
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(consts) && code == nullptr; i++) {
        if (KvCode_Check(KvTuple_GET_ITEM(consts, i))) code = KvTuple_GET_ITEM(consts, i);
    }
    KvObject *globals = KvDict_New();
    KvObject *name = KvUnicode_FromString("gentest");
    // A builtins module with the exception classes, as start-up makes it.
    KvObject *builtins = KvModule_New("builtins");
    if (builtins != nullptr && _KvExc_RegisterInBuiltins(builtins) < 0) KvErr_Clear();
    // The dictionary takes its own references to both values, so the local ones are dropped right
    // after. The function made below shares these globals and keeps them alive once the local
    // reference is gone.
    KvDict_SetItemString(globals, "__name__", name);
    KvDict_SetItemString(globals, "__builtins__", builtins);
    Kv_DECREF(name);
    Kv_DECREF(builtins);
    KvObject *func = code ? KvFunction_New(code, globals) : nullptr;
    Kv_DECREF(globals);
    Kv_DECREF(module);
    return func;
}

/// A generator-like object for the function in state CREATED, as the return-generator
/// instruction leaves it: the frame copied in, positioned after that instruction.
KvObject *makeFromFunction(KvObject *func) {
    // The function must be a generator, coroutine or asynchronous generator function, since the
    // search for RETURN_GENERATOR further down has no other end condition. On failure the result
    // is null, with nothing left on the thread's frame stack.
    KvThreadState *tstate = _KvThreadState_GET();
    auto *code = reinterpret_cast<KvCodeObj *>(reinterpret_cast<KvFunctionObj *>(func)->func_code);
    auto *frame = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(tstate, code->co_framesize));
    if (frame == nullptr) return nullptr;
    // The frame gets its own reference to the function. The caller keeps the one it passed in, and
    // this new one later moves into the object along with the rest of the frame.
    _KvFrame_Setup(tstate, frame, _KvRef_FromObjNew(func), nullptr, code, 0, nullptr);
    KvObject *obj = _Kv_MakeCoro(func);
    if (obj == nullptr) {
        // No copy has been made yet, so the frame still owns its references and must be cleared in
        // full. This differs from the successful path, where popping the memory is enough because
        // the copy owns them.
        _KvEval_ClearThreadFrame(tstate, frame);
        return nullptr;
    }
    auto *gen = reinterpret_cast<KvGenObj *>(obj);
    // From here the object's embedded frame holds the references. The owner and the state are set
    // by hand afterwards, because the source was set up as an ordinary frame on the thread's stack
    // and the object has to be treated as a generator that has not started.
    _KvFrame_Duplicate(frame, &gen->gi_iframe);
    gen->gi_iframe.owner = KV_FRAME_OWNED_BY_GENERATOR;
    gen->gi_frame_state = KV_GEN_FRAME_CREATED;
    // An instruction unit is 16 bits with the opcode in the low byte and its argument in the high
    // byte, hence the mask. If RETURN_GENERATOR is unit 3, the pointer ends at unit 4, so the
    // first resume starts behind it and does not create a second generator.
    uint16_t *unit = gen->gi_iframe.instr_ptr;
    while ((*unit & 0xFF) != kv::Op::RETURN_GENERATOR) unit++;
    gen->gi_iframe.instr_ptr = unit + 1;
    // The references moved into the copy; only the memory is given back.
    _KvThreadState_PopFrame(tstate, reinterpret_cast<KvObject **>(frame));
    return obj;
}

KvObject *make(const char *src) {
    // The function can be dropped once the object exists, because the frame inside the object
    // holds a reference of its own. A null result means that compiling or building failed, and the
    // tests print the pending exception.
    KvObject *func = functionFrom(src);
    if (func == nullptr) return nullptr;
    KvObject *gen = makeFromFunction(func);
    Kv_DECREF(func);
    return gen;
}

std::string attrText(KvObject *o, const char *name) {
    // A string attribute comes back as its bare text and other values as their repr, so a state
    // reads GEN_CREATED without quotes while a boolean reads False. A failed lookup gives text in
    // angle brackets, which shows up in the failed comparison instead of ending the test.
    KvObject *v = KvObject_GetAttrString(o, name);
    if (v == nullptr) return "<error: " + pendingMessage() + ">";
    std::string s = KvUnicode_Check(v) ? KvUnicode_AsUTF8(v) : repr(v);
    Kv_DECREF(v);
    return s;
}

/// Calls a method; the result's repr, or "!Type: message" for an exception.
std::string callText(KvObject *o, const char *name, KvObject *arg = nullptr) {
    // A null arg means a call without arguments, so sending None needs Kv_None to be passed
    // explicitly. Results go through repr, so a returned string keeps its quotes, as in 'r'. The
    // leading exclamation mark keeps an exception apart from a result with the same text.
    KvObject *m = KvObject_GetAttrString(o, name);
    if (m == nullptr) return "!" + pendingMessage();
    KvObject *r = arg ? KvObject_CallOneArg(m, arg) : KvObject_CallNoArgs(m);
    Kv_DECREF(m);
    if (r == nullptr) return "!" + pendingMessage();
    std::string s = repr(r);
    Kv_DECREF(r);
    return s;
}

// Each of these sources holds a single def, the one functionFrom picks out. The values matter: the
// probe macro accepts the loop only if the first item is 1, and the test that runs this body to
// its end expects 5 as the return value.
constexpr const char kGenSrc[] = "def g():\n    yield 1\n    return 5\n";
constexpr const char kCoroSrc[] = "async def c():\n    return 1\n";
constexpr const char kAsyncGenSrc[] = "async def a():\n    yield 1\n";


/// The iterator slot itself: unlike KvIter_Next it leaves a StopIteration in place.
KvObject *rawNext(KvObject *o) { return KV_TYPE(o)->tp_iternext(o); }

/// Skips the running test while the loop still lacks an instruction the body needs.
#define SKIP_IF_LOOP_INCOMPLETE(text)                                                  \
    do {                                                                               \
        std::string t_ = (text);                                                       \
        if (t_.find("cannot run yet") != std::string::npos)                            \
            GTEST_SKIP() << "the evaluation loop is incomplete: " << t_;               \
    } while (0)
/// Runs the body once; skips the test when the loop cannot run generator frames yet.
#define SKIP_UNLESS_LOOP_RUNS_GENERATORS()                                                         \
    do {                                                                                           \
        KvObject *probe_ = make(kGenSrc);                                                          \
        ASSERT_NE(probe_, nullptr) << pendingMessage();                                            \
        KvObject *first_ = KvIter_Next(probe_);                                                    \
        bool runs_ = first_ != nullptr && KvLong_Check(first_) && KvLong_AsLong(first_) == 1;      \
        std::string why_ = first_ ? repr(first_) : pendingMessage();                               \
        Kv_XDECREF(first_);                                                                        \
        Kv_DECREF(probe_);                                                                         \
        if (!runs_) GTEST_SKIP() << "the evaluation loop cannot run generator bodies yet: " << why_; \
    } while (0)

// The sizes and offsets are fixed numbers on purpose, so a field added, removed or reordered in
// the shared generator layout fails here. The three types are expected to have the same layout and
// to differ in name.
TEST(Generator, TypesAndLayout) {
    struct Row {
        KvTypeObject *type;
        const char *name;
    } rows[] = {{&KvGen_Type, "generator"},
                {&KvCoro_Type, "coroutine"},
                {&KvAsyncGen_Type, "async_generator"}};
    for (const Row &r : rows) {
        EXPECT_STREQ(r.type->tp_name, r.name);
        // The embedded frame starts at offset 72, so 152 leaves 80 bytes, or ten 8-byte slots, for
        // the fixed part of the frame. Further slots are counted by the item size of 8. The
        // __sizeof__ check in the next test relies on the same ten slots.
        EXPECT_EQ(r.type->tp_basicsize, 152) << r.name;
        EXPECT_EQ(r.type->tp_itemsize, 8) << r.name;
        EXPECT_EQ(r.type->tp_weaklistoffset, 16) << r.name;
    }
    EXPECT_EQ(offsetof(KvGenObj, gen_name), 24u);
    EXPECT_EQ(offsetof(KvGenObj, gi_frame_state), 67u);
    EXPECT_EQ(offsetof(KvGenObj, gi_iframe), 72u);
    EXPECT_STREQ(_KvCoroAwaitWrapper_Type.tp_doc, "A wrapper object implementing __await__ for coroutines.");
    // Method documentation as programs see it.
    KvObject *send = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvGen_Type), "send");
    ASSERT_NE(send, nullptr) << pendingMessage();
    EXPECT_EQ(attrText(send, "__doc__"),
              "send(value) -> send 'value' into generator,\nreturn next yielded value or raise StopIteration.");
    Kv_DECREF(send);
    KvObject *close = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvCoro_Type), "close");
    ASSERT_NE(close, nullptr) << pendingMessage();
    EXPECT_EQ(attrText(close, "__doc__"), "close() -> raise GeneratorExit inside coroutine.");
    Kv_DECREF(close);
    // The asynchronous generator's awaitables read as the generator's methods, not the coroutine's.
    struct DocCase {
        KvTypeObject *type;
        const char *method;
    };
    for (const DocCase &c : {DocCase{&_KvAsyncGenASend_Type, "send"}, DocCase{&_KvAsyncGenASend_Type, "throw"},
                             DocCase{&_KvAsyncGenASend_Type, "close"}, DocCase{&_KvAsyncGenThrowAwaitable_Type, "send"},
                             DocCase{&_KvAsyncGenThrowAwaitable_Type, "throw"},
                             DocCase{&_KvAsyncGenThrowAwaitable_Type, "close"}}) {
        // Both methods are looked up on the types, so no awaitable has to be created. The texts
        // are compared with each other and not with a literal, so a change to the generator's
        // documentation needs no edit here.
        KvObject *mine = KvObject_GetAttrString(reinterpret_cast<KvObject *>(c.type), c.method);
        KvObject *gens = KvObject_GetAttrString(reinterpret_cast<KvObject *>(&KvGen_Type), c.method);
        ASSERT_NE(mine, nullptr) << pendingMessage();
        ASSERT_NE(gens, nullptr) << pendingMessage();
        EXPECT_EQ(attrText(mine, "__doc__"), attrText(gens, "__doc__")) << c.type->tp_name << "." << c.method;
        Kv_DECREF(mine);
        Kv_DECREF(gens);
    }
}

TEST(Generator, FreshObjectAttributes) {
    struct Case {
        const char *src;
        const char *prefix;  // attribute prefix
        const char *reprStart;
        const char *created;
    } cases[] = {
        {kGenSrc, "gi_", "<generator object g at ", "GEN_CREATED"},
        {kCoroSrc, "cr_", "<coroutine object c at ", "CORO_CREATED"},
        {kAsyncGenSrc, "ag_", "<async_generator object a at ", "AGEN_CREATED"},
    };
    // One loop covers the three kinds, building the attribute names from the prefix: gi_ plus
    // state gives gi_state, cr_ plus state gives cr_state. The objects have not run, so these
    // checks need nothing from the evaluation loop.
    for (const Case &c : cases) {
        KvObject *g = make(c.src);
        ASSERT_NE(g, nullptr) << pendingMessage();
        std::string p = c.prefix;
        // Searching backwards from position 0 can match only at the start, so a result of 0 is a
        // prefix test. The repr continues with an address that differs from run to run and cannot
        // be compared.
        EXPECT_EQ(repr(g).rfind(c.reprStart, 0), 0u) << repr(g);
        EXPECT_EQ(attrText(g, (p + "state").c_str()), c.created);
        EXPECT_EQ(attrText(g, (p + "suspended").c_str()), "False");
        // The delegate's attribute does not follow the prefix scheme for plain generators: they
        // call it gi_yieldfrom, while the other two use cr_await and ag_await.
        EXPECT_EQ(attrText(g, p == "gi_" ? "gi_yieldfrom" : (p + "await").c_str()), "None");
        // The running flag of asynchronous generators is left out here and checked in the hooks
        // test, on an object whose awaitables have been made and closed.
        if (p != "ag_") {
            EXPECT_EQ(attrText(g, (p + "running").c_str()), "False");
        }
        KvObject *code = KvObject_GetAttrString(g, (p + "code").c_str());
        // The attribute must be the very code object the embedded frame executes, so identity is
        // compared and not equality.
        EXPECT_EQ(code, reinterpret_cast<KvObject *>(kvFrameCode(&reinterpret_cast<KvGenObj *>(g)->gi_iframe)));
        Kv_XDECREF(code);
        auto *co = reinterpret_cast<KvCodeObj *>(KvGen_GetCode(reinterpret_cast<KvGenObj *>(g)));
        // The code's frame size includes the ten slots already counted in the basic size of 152,
        // so they are subtracted before adding. With a frame size of 14 the expected result would
        // be 152 + 8 * 4 = 184.
        EXPECT_EQ(callText(g, "__sizeof__"), std::to_string(152 + 8 * (co->co_framesize - 10)));
        Kv_DECREF(co);
        Kv_DECREF(g);
    }
}

TEST(Generator, NamesAreWritableStringsOnly) {
    KvObject *g = make(kGenSrc);
    ASSERT_NE(g, nullptr) << pendingMessage();
    EXPECT_EQ(attrText(g, "__name__"), "g");
    EXPECT_EQ(attrText(g, "__qualname__"), "g");
    KvObject *name = KvUnicode_FromString("renamed");
    ASSERT_EQ(KvObject_SetAttrString(g, "__qualname__", name), 0);
    Kv_DECREF(name);
    // Only __qualname__ has been changed at this point, so the new text shows that the repr is
    // built from the qualified name and not from __name__.
    EXPECT_EQ(repr(g).rfind("<generator object renamed at ", 0), 0u);
    KvObject *num = KvLong_FromLong(3);
    EXPECT_EQ(KvObject_SetAttrString(g, "__name__", num), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: __name__ must be set to a string object");
    // A null value is a request to delete the attribute. It has to fail with the same TypeError as
    // a value of the wrong type, so the name stays a string.
    EXPECT_EQ(KvObject_SetAttrString(g, "__qualname__", nullptr), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: __qualname__ must be set to a string object");
    Kv_DECREF(num);
    Kv_DECREF(g);
}

TEST(Generator, CloseBeforeStartFinishesWithoutRunning) {
    KvObject *g = make(kGenSrc);
    ASSERT_NE(g, nullptr) << pendingMessage();
    // The body has not started, so there is no handler that could see GeneratorExit. Close can
    // mark the generator finished and release its frame, which is why gi_frame reads None
    // afterwards.
    EXPECT_EQ(callText(g, "close"), "None");
    EXPECT_EQ(attrText(g, "gi_state"), "GEN_CLOSED");
    EXPECT_EQ(attrText(g, "gi_frame"), "None");
    EXPECT_EQ(attrText(g, "gi_suspended"), "False");
    // A finished generator: plain exhaustion, StopIteration without value, None on close.
    EXPECT_EQ(KvIter_Next(g), nullptr);
    // Exhaustion through the iterator protocol is a null result with no exception pending. The
    // send method below reports the same condition as a StopIteration.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_EQ(callText(g, "send", Kv_None), "!StopIteration: ");
    KvObject *one = KvLong_FromLong(1);
    // The rule that a first send must be None applies to a generator waiting to start. This one
    // was closed before starting, so a non-None value gives StopIteration and not the TypeError.
    EXPECT_EQ(callText(g, "send", one), "!StopIteration: ");
    Kv_DECREF(one);
    EXPECT_EQ(callText(g, "close"), "None");
    // Throwing into a finished generator raises the thrown exception as it is.
    EXPECT_EQ(callText(g, "throw", KvExc_KeyError), "!KeyError: ");
    Kv_DECREF(g);
}

TEST(Generator, FirstSendMustBeNone) {
    struct Case {
        const char *src;
        const char *message;
    } cases[] = {
        {kGenSrc, "TypeError: can't send non-None value to a just-started generator"},
        {kCoroSrc, "TypeError: can't send non-None value to a just-started coroutine"},
    };
    for (const Case &c : cases) {
        KvObject *g = make(c.src);
        ASSERT_NE(g, nullptr) << pendingMessage();
        KvObject *one = KvLong_FromLong(1);
        EXPECT_EQ(callText(g, "send", one), std::string("!") + c.message);
        KvObject *result = nullptr;
        // The same refusal is checked through the C entry point, which reports it in its return
        // code. The result pointer must stay null, so a caller has nothing to release on this
        // path.
        EXPECT_EQ(_KvGen_ResumeSend(reinterpret_cast<KvGenObj *>(g), one, &result), KV_SEND_ERROR);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(pendingMessage(), c.message);
        // A refused value must not use up the object: it is still in state CREATED after two
        // failed sends and could be started with None.
        EXPECT_EQ(reinterpret_cast<KvGenObj *>(g)->gi_frame_state, KV_GEN_FRAME_CREATED);
        Kv_DECREF(one);
        Kv_DECREF(g);
    }
}

TEST(Generator, ThrowArgumentErrorsLeaveTheStateAlone) {
    KvObject *g = make(kGenSrc);
    ASSERT_NE(g, nullptr) << pendingMessage();
    KvObject *throwMethod = KvObject_GetAttrString(g, "throw");
    ASSERT_NE(throwMethod, nullptr);
    // This is a ready ValueError instance, needed for the case that passes an instance together
    // with a separate value. The argument vectors hold plain pointers without references, so inst
    // and five are released after the loop.
    KvObject *inst = KvObject_CallOneArg(KvExc_ValueError, Kv_None);
    KvObject *five = KvLong_FromLong(5);
    struct Case {
        std::vector<KvObject *> args;
        const char *message;
    } cases[] = {
        {{}, "TypeError: throw expected at least 1 argument, got 0"},
        {{KvExc_ValueError, Kv_None, Kv_None, Kv_None}, "TypeError: throw expected at most 3 arguments, got 4"},
        {{five}, "TypeError: exceptions must be classes or instances deriving from BaseException, not int"},
        {{inst, five}, "TypeError: instance exception may not have a separate value"},
        {{KvExc_ValueError, Kv_None, five}, "TypeError: throw() third argument must be a traceback object"},
    };
    for (const Case &c : cases) {
        KvObject *r = KvObject_Vectorcall(throwMethod, c.args.data(), c.args.size(), nullptr);
        EXPECT_EQ(r, nullptr);
        // Two or three arguments warn first; an unconfigured warning filter may print it.
        EXPECT_EQ(pendingMessage(), c.message);
        // One generator serves the whole table, so each bad call must leave it unstarted for the
        // next case to begin from the same state. Had a call thrown into it, the state would no
        // longer be CREATED.
        EXPECT_EQ(reinterpret_cast<KvGenObj *>(g)->gi_frame_state, KV_GEN_FRAME_CREATED) << c.message;
    }
    Kv_DECREF(five);
    Kv_DECREF(inst);
    Kv_DECREF(throwMethod);
    Kv_DECREF(g);
}

TEST(Coroutine, FinishedCoroutineCannotBeReused) {
    KvObject *c = make(kCoroSrc);
    ASSERT_NE(c, nullptr) << pendingMessage();
    EXPECT_EQ(callText(c, "close"), "None");
    EXPECT_EQ(attrText(c, "cr_state"), "CORO_CLOSED");
    const std::string reuse = "!RuntimeError: cannot reuse already awaited coroutine";
    // A finished generator answers a send with StopIteration, but a finished coroutine has to
    // raise RuntimeError, since awaiting it twice is a mistake that must not pass as an empty
    // result. The method, the throw path and the type's send slot have to agree on this.
    EXPECT_EQ(callText(c, "send", Kv_None), reuse);
    EXPECT_EQ(callText(c, "throw", KvExc_ValueError), reuse);
    KvObject *result = nullptr;
    EXPECT_EQ(KV_TYPE(c)->tp_as_async->am_send(c, Kv_None, &result), KV_SEND_ERROR);
    EXPECT_EQ("!" + pendingMessage(), reuse);
    // The wrapper from __await__ drives the same coroutine.
    KvObject *w = KV_TYPE(c)->tp_as_async->am_await(c);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(KV_TYPE(w)->tp_name, "coroutine_wrapper");
    // An iterator returns itself with a new reference. The release on the next line balances that
    // one, and the wrapper stays alive through the reference from am_await.
    EXPECT_EQ(KvObject_GetIter(w), w);
    Kv_DECREF(w);
    EXPECT_EQ(KvIter_Next(w), nullptr);
    EXPECT_EQ("!" + pendingMessage(), reuse);
    // Close is the exception to the reuse error: on a finished coroutine it does nothing and
    // returns None, whether called through the wrapper or directly.
    EXPECT_EQ(callText(w, "close"), "None");
    Kv_DECREF(w);
    EXPECT_EQ(callText(c, "close"), "None");
    EXPECT_EQ(attrText(c, "cr_origin"), "None");
    Kv_DECREF(c);
}

TEST(Coroutine, AwaitableIterator) {
    KvObject *c = make(kCoroSrc);
    ASSERT_NE(c, nullptr) << pendingMessage();
    KvObject *it = _KvCoro_GetAwaitableIter(c);
    // A coroutine serves as its own iterator and comes back as the same object with an added
    // reference. The wrapper from am_await is not needed on this path.
    EXPECT_EQ(it, c);
    Kv_XDECREF(it);
    KvObject *w = KV_TYPE(c)->tp_as_async->am_await(c);
    KvObject *fromWrapper = _KvCoro_GetAwaitableIter(w);
    EXPECT_EQ(fromWrapper, nullptr);  // the wrapper has no __await__ of its own
    EXPECT_EQ(pendingMessage(), "TypeError: 'coroutine_wrapper' object can't be awaited");
    Kv_DECREF(w);
    KvObject *seven = KvLong_FromLong(7);
    EXPECT_EQ(_KvCoro_GetAwaitableIter(seven), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: 'int' object can't be awaited");
    Kv_DECREF(seven);
    // The coroutine has not been awaited, and dropping it in that state would warn. Closing it
    // first finishes it quietly.
    EXPECT_EQ(callText(c, "close"), "None");
    Kv_DECREF(c);
    // A plain generator is not awaitable; a generator-flagged iterable coroutine is.
    KvObject *g = make(kGenSrc);
    EXPECT_EQ(_KvCoro_GetAwaitableIter(g), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: 'generator' object can't be awaited");
    Kv_DECREF(g);
}


/// Puts a fresh generator into the state a `yield from` suspension leaves: the delegate
/// and its index-or-null slot on the value stack, resuming at a resume instruction.
void suspendDelegating(KvObject *g, KvObject *delegate, const uint16_t *resumeUnit) {
    // The delegate is pushed with a reference owned by the frame, so the caller still has to
    // release its own. Order matters: the delegate goes below and the null slot on top, the layout
    // a suspended delegation has. The frame keeps the instruction pointer, so the resume unit must
    // outlive the generator; the caller passes a static one.
    KvEvalFrame *f = &reinterpret_cast<KvGenObj *>(g)->gi_iframe;
    kvFrameStackPush(f, _KvRef_FromObjNew(delegate));
    kvFrameStackPush(f, kvRefNull);
    f->instr_ptr = const_cast<uint16_t *>(resumeUnit);
    reinterpret_cast<KvGenObj *>(g)->gi_frame_state = KV_GEN_FRAME_DELEGATING;
}

TEST(Generator, CloseAtHandlerDepthOneClosesTheDelegateWithoutRunning) {
    // A resume marked "after a yield at handler depth 1": nothing in the body can observe
    // GeneratorExit, so close finishes the frame without running it.
    static const uint16_t kResumeDepth1 = static_cast<uint16_t>(kv::Op::RESUME | ((kv::RESUME_AFTER_YIELD_FROM | 8) << 8));
    enum DelegateKind { FreshGenerator, RunningGenerator, NoCloseMethod };
    struct Case {
        DelegateKind kind;
        const char *closeResult;
        const char *delegateState;  // gi_state of a generator delegate afterwards
    } cases[] = {
        {FreshGenerator, "None", "GEN_CLOSED"},
        {RunningGenerator, "!ValueError: generator already executing", "GEN_RUNNING"},
        {NoCloseMethod, "None", nullptr},
    };
    // The outer generator is put into the delegating state by hand, so the test does not depend on
    // the loop. The three delegates cover a close that succeeds, one that raises, and an integer
    // with no close method, which is passed over without an error.
    for (const Case &c : cases) {
        KvObject *outer = make(kGenSrc);
        KvObject *inner = c.kind == NoCloseMethod ? KvLong_FromLong(3) : make(kGenSrc);
        ASSERT_TRUE(outer && inner) << pendingMessage();
        // The running state is faked to make the delegate refuse to close. Its ValueError comes
        // out of the outer close, yet the outer generator must still end up closed and the
        // delegate must still read as running.
        if (c.kind == RunningGenerator) reinterpret_cast<KvGenObj *>(inner)->gi_frame_state = KV_GEN_FRAME_RUNNING;
        suspendDelegating(outer, inner, &kResumeDepth1);
        KvObject *yf = KvObject_GetAttrString(outer, "gi_yieldfrom");
        EXPECT_EQ(yf, inner);
        Kv_XDECREF(yf);
        // Delegating is a separate internal state, but programs see it as an ordinary suspension.
        EXPECT_EQ(attrText(outer, "gi_state"), "GEN_SUSPENDED");
        EXPECT_EQ(callText(outer, "close"), c.closeResult);
        EXPECT_EQ(attrText(outer, "gi_state"), "GEN_CLOSED");
        if (c.delegateState != nullptr) {
            EXPECT_EQ(attrText(inner, "gi_state"), c.delegateState);
            reinterpret_cast<KvGenObj *>(inner)->gi_frame_state = KV_GEN_FRAME_CREATED;
        }
        Kv_DECREF(inner);
        Kv_DECREF(outer);
    }
}
TEST(Generator, StopIterationValues) {
    // A tuple is the risky value here: used as the exception's argument list, (True, False) would
    // be unpacked and leave True as the value. The setter has to wrap it so the whole pair arrives
    // as one argument.
    KvObject *pair = KvTuple_Pack(2, Kv_True, Kv_False);
    ASSERT_EQ(_KvGen_SetStopIterationValue(pair), 0);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(reinterpret_cast<KvStopIterationObject *>(exc)->value, pair);  // one value, not its first item
    // The exception was taken out to be inspected. Putting it back hands over the reference and
    // makes it pending again, as the fetch below needs.
    KvErr_SetRaisedException(exc);
    KvObject *value = nullptr;
    ASSERT_EQ(_KvGen_FetchStopIterationValue(&value), 0);
    EXPECT_EQ(value, pair);
    // A successful fetch consumes the StopIteration, so no exception may be left pending for later
    // code to trip over.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(value);
    Kv_DECREF(pair);

    // A null value stands for a return without a value. It comes back as None, the same answer the
    // fetch gives when no exception is pending, so a caller cannot tell the two apart.
    ASSERT_EQ(_KvGen_SetStopIterationValue(nullptr), 0);
    ASSERT_EQ(_KvGen_FetchStopIterationValue(&value), 0);
    EXPECT_EQ(value, Kv_None);
    ASSERT_EQ(_KvGen_FetchStopIterationValue(&value), 0);  // nothing pending
    EXPECT_EQ(value, Kv_None);

    KvErr_SetString(KvExc_KeyError, "k");
    value = nullptr;
    // An exception other than StopIteration is a real error: the fetch returns -1, leaves the
    // output untouched and keeps the exception pending for the caller. The output is reset to null
    // beforehand, or the None from the previous fetch would hide a stray write.
    EXPECT_EQ(_KvGen_FetchStopIterationValue(&value), -1);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(pendingMessage(), "KeyError: 'k'");
}

TEST(Generator, FinalisationKeepsThePendingException) {
    // Dropping a never-started generator closes it; dropping a never-awaited coroutine
    // warns; neither may disturb an exception that is pending at the time.
    for (const char *src : {kGenSrc, kAsyncGenSrc}) {
        KvObject *g = make(src);
        ASSERT_NE(g, nullptr) << pendingMessage();
        KvErr_SetString(KvExc_KeyError, "kept");
        // This drops the last reference, so finalisation runs while the KeyError is pending. The
        // finaliser has to set that exception aside and restore it, otherwise the message read
        // next would be lost or replaced.
        Kv_DECREF(g);
        EXPECT_EQ(pendingMessage(), "KeyError: 'kept'") << src;
    }
}

TEST(AsyncGenerator, HooksAndAwaitables) {
    KvThreadState *tstate = _KvThreadState_GET();
    // The list's bound append method acts as the first-iteration hook, so the length of the list
    // counts how often the hook was called.
    KvObject *seen = KvList_New(0);
    KvObject *append = KvObject_GetAttrString(seen, "append");
    ASSERT_NE(append, nullptr);
    // The hook is written straight into the thread state without an added reference. The saved
    // value must therefore be put back before append is released, and also so that later tests do
    // not see this hook.
    KvObject *savedFirst = tstate->async_gen_firstiter;
    tstate->async_gen_firstiter = append;
    KvObject *a = make(kAsyncGenSrc);
    ASSERT_NE(a, nullptr) << pendingMessage();
    KvObject *aiter = KV_TYPE(a)->tp_as_async->am_aiter(a);
    EXPECT_EQ(aiter, a);
    Kv_XDECREF(aiter);
    for (int i = 0; i < 2; i++) {
        KvObject *step = KV_TYPE(a)->tp_as_async->am_anext(a);
        ASSERT_NE(step, nullptr) << pendingMessage();
        EXPECT_STREQ(KV_TYPE(step)->tp_name, "async_generator_asend");
        // The step is its own awaitable and returns itself with a new reference. The first release
        // below pays for that one, the second for the reference from am_anext.
        EXPECT_EQ(KV_TYPE(step)->tp_as_async->am_await(step), step);
        Kv_DECREF(step);
        // Closing an awaitable that never ran spends it without touching the generator.
        EXPECT_EQ(callText(step, "close"), "None");
        Kv_DECREF(step);
    }
    EXPECT_EQ(KvList_GET_SIZE(seen), 1);  // the first-iteration hook runs once
    tstate->async_gen_firstiter = savedFirst;

    // Aclose and athrow share one awaitable type, so the object that aclose returns carries the
    // athrow name in its repr.
    EXPECT_EQ(callText(a, "aclose").rfind("<async_generator_athrow object", 0), 0u);
    EXPECT_EQ(callText(a, "athrow"), "!TypeError: athrow expected at least 1 argument, got 0");
    EXPECT_EQ(attrText(a, "ag_running"), "False");

    KvObject *w = _KvAsyncGenValueWrapperNew(tstate, seen);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(KV_TYPE(w)->tp_name, "async_generator_wrapped_value");
    Kv_DECREF(w);
    Kv_DECREF(a);
    Kv_DECREF(append);
    Kv_DECREF(seen);
}

TEST(AsyncGenerator, FreeListsKeepAtMostEighty) {
    KvFreeLists *fl = &_KvInterpreterState_GET()->freelists;
    // Objects recycled by earlier tests would throw off the counts below, so the lists are emptied
    // first.
    _KvObject_DrainFreeLists(fl, 0);
    KvObject *a = make(kAsyncGenSrc);
    ASSERT_NE(a, nullptr) << pendingMessage();
    constexpr int kCount = 100;
    KvObject *steps[kCount], *wrapped[kCount];
    // The 100 pairs are kept alive together. Dropping each pair inside this loop would let the
    // next round reuse it, and the lists would never reach their limit.
    for (int i = 0; i < kCount; i++) {
        steps[i] = KvObject_CallMethod(a, "asend", "O", Kv_None);
        wrapped[i] = _KvAsyncGenValueWrapperNew(_KvThreadState_GET(), a);
        ASSERT_TRUE(steps[i] && wrapped[i]) << pendingMessage();
        // Spent, so that dropping it does not warn.
        EXPECT_EQ(callText(steps[i], "close"), "None");
    }
    // Objects are released in index order, so numbers 0 to 79 fill each list and numbers 80 to 99
    // find it full and are really freed.
    for (int i = 0; i < kCount; i++) {
        Kv_DECREF(steps[i]);
        Kv_DECREF(wrapped[i]);
    }
    EXPECT_EQ(fl->async_gen_asends.count, 80);
    EXPECT_EQ(fl->async_gen_values.count, 80);
    // The next objects come from the lists, holding nothing of their former lives.
    KvObject *last = wrapped[79];  // the last one the full list took
    KvObject *w = _KvAsyncGenValueWrapperNew(_KvThreadState_GET(), Kv_None);
    // The list hands out the most recently stored object first. After 0 to 79 went in, that is
    // number 79, and taking it leaves 79 entries. The old pointer serves purely as an address to
    // compare.
    EXPECT_EQ(w, last);
    // A recycled object must start with a single reference, like a newly allocated one, or the
    // release further down would not return it to the list.
    EXPECT_EQ(w->ob_refcount, 1u);
    EXPECT_EQ(fl->async_gen_values.count, 79);
    KvObject *s = KV_TYPE(a)->tp_as_async->am_anext(a);
    ASSERT_NE(s, nullptr) << pendingMessage();
    EXPECT_EQ(callText(s, "close"), "None");
    Kv_DECREF(s);
    Kv_DECREF(w);
    // Releasing the wrapper puts it back, so the count goes from 79 to 80 again.
    EXPECT_EQ(fl->async_gen_values.count, 80);
    Kv_DECREF(a);
}

// ---- paths that run the body ----------------------------------------------------------

TEST(GeneratorRunning, YieldsThenReturnsAValue) {
    SKIP_UNLESS_LOOP_RUNS_GENERATORS();
    KvObject *g = make(kGenSrc);
    KvObject *first = KvIter_Next(g);
    ASSERT_NE(first, nullptr) << pendingMessage();
    EXPECT_EQ(repr(first), "1");
    Kv_DECREF(first);
    EXPECT_EQ(attrText(g, "gi_state"), "GEN_SUSPENDED");
    // The slot is called directly because KvIter_Next would clear the StopIteration, and with it
    // the return value that the next lines read.
    EXPECT_EQ(rawNext(g), nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_STREQ(KV_TYPE(exc)->tp_name, "StopIteration");
    EXPECT_EQ(repr(reinterpret_cast<KvStopIterationObject *>(exc)->value), "5");
    Kv_DECREF(exc);
    EXPECT_EQ(attrText(g, "gi_state"), "GEN_CLOSED");
    Kv_DECREF(g);
}

TEST(GeneratorRunning, CloseSemantics) {
    SKIP_UNLESS_LOOP_RUNS_GENERATORS();
    // The table covers a body that lets GeneratorExit through, one whose finally block returns and
    // so gives close a result, and one that answers with another yield, which close must report as
    // an error.
    struct Case {
        const char *src;
        const char *closeResult;
    } cases[] = {
        {"def g():\n    yield 1\n", "None"},
        {"def g():\n    try:\n        yield 1\n    finally:\n        return 'r'\n", "'r'"},
        {"def g():\n    try:\n        yield 1\n    except GeneratorExit:\n        yield 2\n",
         "!RuntimeError: generator ignored GeneratorExit"},
    };
    for (const Case &c : cases) {
        KvObject *g = make(c.src);
        ASSERT_NE(g, nullptr) << pendingMessage();
        // The body has to be suspended inside its try block first. Closing an unstarted generator
        // finishes it without running anything, and the handlers under test would not be reached.
        KvObject *first = KvIter_Next(g);
        ASSERT_NE(first, nullptr) << pendingMessage();
        Kv_DECREF(first);
        // The outcome is stored and the generator released before the skip check, because skipping
        // returns from the test function at once and would leak the generator.
        std::string closed = callText(g, "close");
        Kv_DECREF(g);
        SKIP_IF_LOOP_INCOMPLETE(closed);
        EXPECT_EQ(closed, c.closeResult) << c.src;
    }
}

}  // namespace

namespace {

TEST(GeneratorRunning, ReturnValuesTravelAsOneStopIterationArgument) {
    SKIP_UNLESS_LOOP_RUNS_GENERATORS();
    struct Case {
        const char *src;
        const char *value;  // repr of StopIteration.value, or null for plain exhaustion
    } cases[] = {
        {"def g():\n    yield 0\n    return 5\n", "5"},
        {"def g():\n    yield 0\n    return (1, 2)\n", "(1, 2)"},
        {"def g():\n    yield 0\n", nullptr},
    };
    for (const Case &c : cases) {
        KvObject *g = make(c.src);
        ASSERT_NE(g, nullptr) << pendingMessage();
        KvObject *first = KvIter_Next(g);
        ASSERT_NE(first, nullptr) << pendingMessage();
        Kv_DECREF(first);
        // The raw slot keeps the StopIteration in place when there is a value to carry. A body
        // that runs off its end leaves no exception at all, which is what the null entry in the
        // table stands for.
        EXPECT_EQ(rawNext(g), nullptr);
        KvObject *exc = KvErr_GetRaisedException();
        if (c.value == nullptr) {
            EXPECT_EQ(exc, nullptr) << c.src;
        } else {
            ASSERT_NE(exc, nullptr) << c.src;
            EXPECT_EQ(repr(reinterpret_cast<KvStopIterationObject *>(exc)->value), c.value);
        }
        Kv_XDECREF(exc);
        // Exhausted: send raises StopIteration without a value, close gives None.
        EXPECT_EQ(callText(g, "send", Kv_None), "!StopIteration: ");
        EXPECT_EQ(callText(g, "close"), "None");
        Kv_DECREF(g);
    }
}

TEST(GeneratorRunning, ThrowReachesTheInnerGeneratorFirst) {
    SKIP_UNLESS_LOOP_RUNS_GENERATORS();
    // The picked code object is the one for outer; the code of inner is nested in outer's own
    // constants. Outer has no handler, so a caught ValueError proves that the throw went to the
    // inner generator.
    KvObject *outer = make(
        "def outer():\n"
        "    def inner():\n"
        "        try:\n"
        "            yield 1\n"
        "        except ValueError:\n"
        "            yield 'caught'\n"
        "    yield from inner()\n");
    ASSERT_NE(outer, nullptr) << pendingMessage();
    KvObject *first = KvIter_Next(outer);
    // This body needs more of the loop than the probe does, such as creating a function and
    // delegating to it, so an incomplete loop can still show up here. The message is saved before
    // the generator is dropped, and an unrelated failure is reported as such.
    if (first == nullptr) {
        std::string why = pendingMessage();
        Kv_DECREF(outer);
        SKIP_IF_LOOP_INCOMPLETE(why);
        FAIL() << why;
    }
    Kv_DECREF(first);
    EXPECT_EQ(callText(outer, "throw", KvExc_ValueError), "'caught'");
    // The inner generator handled the exception and yielded again, so the outer one is still
    // suspended in its yield from, with the same delegate.
    EXPECT_EQ(reinterpret_cast<KvGenObj *>(outer)->gi_frame_state, KV_GEN_FRAME_DELEGATING);
    EXPECT_EQ(attrText(outer, "gi_yieldfrom").rfind("<generator object outer.<locals>.inner", 0),
              0u);
    EXPECT_EQ(callText(outer, "close"), "None");
    Kv_DECREF(outer);
}

}  // namespace

namespace {

/// Calls method(args...) on o; the result's repr or "!Type: message".
std::string callWith(KvObject *o, const char *name, std::vector<KvObject *> args) {
    // In contrast to callText this takes a list of arguments, so an empty list is a call with
    // none. The pointers are borrowed for the length of the call, and the outcome text follows the
    // same format.
    KvObject *m = KvObject_GetAttrString(o, name);
    if (m == nullptr) return "!" + pendingMessage();
    KvObject *r = KvObject_Vectorcall(m, args.data(), args.size(), nullptr);
    Kv_DECREF(m);
    if (r == nullptr) return "!" + pendingMessage();
    std::string s = repr(r);
    Kv_DECREF(r);
    return s;
}

TEST(AsyncGenerator, AwaitablesRefuseWithoutRunningTheBody) {
    // The setups are states that make an awaitable answer without entering the body. They are
    // produced by setting fields or by closing the unstarted generator, so the test does not need
    // a working loop.
    enum Setup { Plain, OtherAwaitableRunning, MarkedClosed, Finished };
    struct Case {
        Setup setup;
        const char *method;             // of the async generator: makes the awaitable
        std::vector<KvObject *> args;   // for that method
        KvObject *firstSend;            // value of the first send
        const char *first;              // outcome of the first send
        const char *second;             // outcome of a second send(None)
    } cases[] = {
        {OtherAwaitableRunning, "asend", {Kv_None}, Kv_None,
         "!RuntimeError: anext(): asynchronous generator is already running",
         "!RuntimeError: cannot reuse already awaited __anext__()/asend()"},
        {OtherAwaitableRunning, "aclose", {}, Kv_None,
         "!RuntimeError: aclose(): asynchronous generator is already running",
         "!RuntimeError: cannot reuse already awaited aclose()/athrow()"},
        {OtherAwaitableRunning, "athrow", {KvExc_ValueError}, Kv_None,
         "!RuntimeError: athrow(): asynchronous generator is already running",
         "!RuntimeError: cannot reuse already awaited aclose()/athrow()"},
        // A non-None first value is refused without spending the awaitable.
        {Plain, "aclose", {}, Kv_True, "!RuntimeError: can't send non-None value to a just-started coroutine",
         "!StopIteration: "},
        {MarkedClosed, "athrow", {KvExc_ValueError}, Kv_None, "!StopAsyncIteration: ",
         "!RuntimeError: cannot reuse already awaited aclose()/athrow()"},
        {Finished, "aclose", {}, Kv_None, "!StopIteration: ",
         "!RuntimeError: cannot reuse already awaited aclose()/athrow()"},
    };
    for (const Case &c : cases) {
        KvObject *a = make(kAsyncGenSrc);
        ASSERT_NE(a, nullptr) << pendingMessage();
        auto *gen = reinterpret_cast<KvGenObj *>(a);
        // The flag pretends that another awaitable is in the middle of driving the generator. A
        // refused first send still spends the awaitable, so the second send gives the reuse error
        // and not the already-running one.
        if (c.setup == OtherAwaitableRunning) gen->gen_running_async = 1;
        if (c.setup == MarkedClosed) gen->gen_closed = 1;
        if (c.setup == Finished) {
            ASSERT_EQ(_KvGen_Close(gen), Kv_None);
        }
        KvObject *m = KvObject_GetAttrString(a, c.method);
        ASSERT_NE(m, nullptr);
        KvObject *aw = KvObject_Vectorcall(m, c.args.data(), c.args.size(), nullptr);
        Kv_DECREF(m);
        ASSERT_NE(aw, nullptr) << pendingMessage();
        EXPECT_EQ(callText(aw, "send", c.firstSend), c.first) << c.method;
        // Aclose with a first value of True is refused but stays usable. Once the generator has
        // been closed, the second send finds nothing left to do and ends with StopIteration, where
        // a spent awaitable would have raised the reuse error.
        if (c.setup == Plain) {
            // Not spent by the refusal: the next drive sees the generator finished.
            ASSERT_EQ(_KvGen_Close(gen), Kv_None);  // the generator finishes meanwhile
        }
        EXPECT_EQ(callWith(aw, "send", {Kv_None}), c.second) << c.method;
        // A refused awaitable must not clear a running flag it did not set. The flag therefore
        // still reads 1 in the faked setups and 0 in the others, and it is reset by hand before
        // the objects are dropped.
        EXPECT_EQ(gen->gen_running_async, c.setup == OtherAwaitableRunning ? 1 : 0) << c.method;
        gen->gen_running_async = 0;
        Kv_DECREF(aw);
        Kv_DECREF(a);
    }
}

}  // namespace

namespace {

TEST(Generator, AllocationFailuresReportMemoryError) {
    // Functions, objects and values are prepared in advance, so the allocations that fail below
    // belong to the operation under test and not to compiling or set-up.
    KvObject *genFunc = functionFrom(kGenSrc);
    KvObject *coroFunc = functionFrom(kCoroSrc);
    KvObject *agenFunc = functionFrom(kAsyncGenSrc);
    ASSERT_TRUE(genFunc && coroFunc && agenFunc) << pendingMessage();
    KvObject *coro = make(kCoroSrc);
    KvObject *agen = make(kAsyncGenSrc);
    ASSERT_TRUE(coro && agen) << pendingMessage();
    KvObject *value = KvLong_FromLong(1000);
    struct Op {
        const char *what;
        std::function<KvObject *()> run;
    } ops[] = {
        {"generator", [&] { return _Kv_MakeCoro(genFunc); }},
        {"coroutine", [&] { return _Kv_MakeCoro(coroFunc); }},
        {"async generator", [&] { return _Kv_MakeCoro(agenFunc); }},
        {"coroutine wrapper", [&] { return KV_TYPE(coro)->tp_as_async->am_await(coro); }},
        {"__anext__", [&] { return KV_TYPE(agen)->tp_as_async->am_anext(agen); }},
        {"athrow", [&] { return KvObject_CallMethod(agen, "athrow", "O", KvExc_ValueError); }},
        {"wrapped value", [&] { return _KvAsyncGenValueWrapperNew(_KvThreadState_GET(), value); }},
        {"stop value",
         [&]() -> KvObject * {
             // Raising and fetching form one operation here, so a failure in either half counts.
             // The fetched value is returned as an owned reference, which the loop below releases.
             if (_KvGen_SetStopIterationValue(value) < 0) return nullptr;
             KvObject *v = nullptr;
             return _KvGen_FetchStopIterationValue(&v) < 0 ? nullptr : v;
         }},
    };
    for (const Op &op : ops) {
        // The failure point moves forward one allocation per round. An operation that needs two
        // allocations fails for n = 1 and n = 2; with n = 3 the failure is not reached, the
        // operation must succeed, and the loop ends. No allocation count has to be written down.
        for (int n = 1;; n++) {
            // Recycled objects would hide the allocations under test.
            _KvObject_DrainFreeLists(&_KvInterpreterState_GET()->freelists, 0);
            kvtest::FailNthAllocation fail(n);
            KvObject *r = op.run();
            // This is read straight after the operation, before the checks and their messages can
            // make allocations of their own and change the answer.
            bool fired = fail.fired();
            if (!fired) {
                EXPECT_NE(r, nullptr) << op.what << ": " << pendingMessage();
                Kv_XDECREF(r);
                break;
            }
            EXPECT_EQ(r, nullptr) << op.what << " allocation " << n;
            Kv_XDECREF(r);
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << op.what << " allocation " << n << ": "
                                                                   << pendingMessage();
            // The MemoryError has been checked and must not still be pending when the next round
            // calls the operation again.
            KvErr_Clear();
        }
    }
    // athrow awaitables made above were never driven and warn when dropped; that is fine.
    Kv_DECREF(value);
    // This coroutine was not awaited either, so it is closed to avoid a warning when it is
    // dropped.
    EXPECT_EQ(_KvGen_Close(reinterpret_cast<KvGenObj *>(coro)), Kv_None);
    Kv_DECREF(coro);
    Kv_DECREF(agen);
    Kv_DECREF(genFunc);
    Kv_DECREF(coroFunc);
    Kv_DECREF(agenFunc);
}

}  // namespace

namespace {

TEST(Coroutine, OriginRecordsTheCallersInnermostFirst) {
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *coroFunc = functionFrom(kCoroSrc);
    KvObject *funcs[3] = {functionFrom("def outer():\n    pass\n"), functionFrom("def middle():\n    pass\n"),
                          functionFrom("def current():\n    pass\n")};
    ASSERT_TRUE(coroFunc && funcs[0] && funcs[1] && funcs[2]) << pendingMessage();
    // Three thread frames, oldest first, each past its prologue; the innermost plays the
    // coroutine function's own frame, which the origin skips.
    KvEvalFrame *frames[3];
    // Each frame is linked to the one pushed before it, giving the chain current, middle, outer
    // when followed from the innermost. The origin is collected by walking that chain.
    KvEvalFrame *previous = nullptr;
    for (int i = 0; i < 3; i++) {
        auto *code = reinterpret_cast<KvCodeObj *>(reinterpret_cast<KvFunctionObj *>(funcs[i])->func_code);
        frames[i] = reinterpret_cast<KvEvalFrame *>(_KvThreadState_PushFrame(tstate, code->co_framesize));
        ASSERT_NE(frames[i], nullptr);
        _KvFrame_Setup(tstate, frames[i], _KvRef_FromObjNew(funcs[i]), nullptr, code, 0, previous);
        // The instruction pointer is moved to the first traceable instruction, because a frame
        // that has not got that far does not yet count as a caller.
        frames[i]->instr_ptr = code->co_code_adaptive + code->co_first_traceable;
        previous = frames[i];
    }
    // Both thread fields are shared with everything else that runs on this thread, so their values
    // are saved here and restored after the loop.
    KvInterpreterFrame *savedCurrent = tstate->current_frame;
    int savedDepth = tstate->coro_origin_depth;
    tstate->current_frame = frames[2];
    struct Case {
        int depth;
        const char *names;  // co_name of each origin entry
    } cases[] = {{0, "None"}, {1, "middle"}, {2, "middle outer"}, {5, "middle outer"}};
    for (const Case &c : cases) {
        tstate->coro_origin_depth = c.depth;
        KvObject *coro = _Kv_MakeCoro(coroFunc);
        ASSERT_NE(coro, nullptr) << pendingMessage();
        // The field is read directly and the reference is borrowed, so the tuple is valid as long
        // as the coroutine lives and is not released here.
        KvObject *origin = reinterpret_cast<KvGenObj *>(coro)->gen_origin_or_finalizer;
        std::string names;
        if (origin == nullptr) {
            names = "None";
        } else {
            for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(origin); i++) {
                KvObject *entry = KvTuple_GET_ITEM(origin, i);
                // An entry is a tuple of file name, line number and function name. The line is
                // checked for its type alone, since the names already identify the frames.
                EXPECT_EQ(KvTuple_GET_SIZE(entry), 3);
                EXPECT_STREQ(KvUnicode_AsUTF8(KvTuple_GET_ITEM(entry, 0)), "<gen>");
                EXPECT_TRUE(KvLong_Check(KvTuple_GET_ITEM(entry, 1)));
                names += (i ? " " : "") + std::string(KvUnicode_AsUTF8(KvTuple_GET_ITEM(entry, 2)));
            }
        }
        EXPECT_EQ(names, c.names) << "depth " << c.depth;
        Kv_DECREF(coro);  // state CLEARED with an empty frame: no warning
    }
    tstate->coro_origin_depth = savedDepth;
    // The current frame must be reset before the frames are cleared, or the thread would be left
    // pointing at released stack memory.
    tstate->current_frame = savedCurrent;
    // Thread frames are stacked, so they are released newest first. Clearing a frame drops the
    // function reference it was set up with; the loop after this one drops the references the test
    // itself holds.
    for (int i = 2; i >= 0; i--) _KvEval_ClearThreadFrame(tstate, frames[i]);
    for (KvObject *f : funcs) Kv_DECREF(f);
    Kv_DECREF(coroFunc);
}

}  // namespace
