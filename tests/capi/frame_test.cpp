// tests/capi/frame_test.cpp: frame objects seen from Kavrel code and from native code, the
// write-through locals proxy, clear(), and jumping by assigning f_lineno.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/frameobject.h"
#include "internal/opcode.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// here() is the frame object of its caller: taken from a traceback, so no sys is needed.
const char *kPrelude =
    "def here():\n"
    "    try:\n"
    "        raise ValueError\n"
    "    except ValueError as e:\n"
    "        return e.__traceback__.tb_frame.f_back\n"
    "def err(f, *a, **k):\n"
    "    try:\n"
    "        f(*a, **k)\n"
    "    except BaseException as e:\n"
    "        return type(e).__name__ + ': ' + str(e)\n"
    "    return 'no error'\n";

class Frames : public kvtest::KavrelCode {
protected:
    void SetUp() override {
        KavrelCode::SetUp();
        nameModule("__main__");
        // Runs in the same globals as the test sources, which puts here() and err() within their
        // reach. The base set-up has to come first, as it provides those globals.
        exec(kPrelude);
    }
    void TearDown() override {
        KvErr_Clear();
        KavrelCode::TearDown();
    }
    /// Runs statements, then the repr of `r`, or the error.
    std::string run(const char *source) {
        // globals serves as both namespaces, so the source runs like a module body and its names
        // remain for get() and for later runs in the same test.
        KvObject *res = KvRun_String(source, Kv_file_input, globals, globals);
        if (res == nullptr) return pendingMessage();
        Kv_DECREF(res);
        std::string out = repr(KvDict_GetItemString(globals, "r"));
        // Removes r so that a later source that sets none cannot report the previous answer. In
        // that case the deletion itself raises, which the clear below covers.
        KvDict_DelItemString(globals, "r");
        KvErr_Clear();
        return out;
    }
    // Borrowed from the dict: callers must not release it, and may use it only while something
    // still holds the object.
    KvObject *get(const char *name) { return KvDict_GetItemString(globals, name); }
};

// A name assigned anywhere in f is a local with a slot. It is missing from the proxy while
// unbound, and it cannot be deleted through it. Other keys land in the extra dict and can be
// removed again, so 'extra' can go while 'x' cannot.
TEST_F(Frames, ProxyReadsAndWritesTheSlotsOfTheFrame) {
    // In the merge row M supplies 'aa' for a and 'mm' for m; the proxy comes second and puts 1
    // over 'aa'. In the row with 'later', e is no key either, because an except clause unbinds its
    // name when it ends. Reversal gives the extra key z first and then the locals backwards.
    struct Case {
        const char *source;
        const char *want;
    } cases[] = {
        {"def f():\n    x = 1\n    here().f_locals['x'] = 2\n    return x\nr = f()\n", "2"},
        // A name that is no local goes to the extra dict; the code does not see it.
        {"def f():\n    p = here().f_locals\n    p['y'] = 3\n    return ('y' in p, p['y'], sorted(p.keys()), "
         "p.get('zz', 9))\nr = f()\n",
         "(True, 3, ['p', 'y'], 9)"},
        // Captured cell: the inner function sees the write.
        {"def f():\n    c = 1\n    def g():\n        return c\n    here().f_locals['c'] = 5\n    return g()\nr = f()\n",
         "5"},
        // Unbound locals are not keys.
        {"def f():\n    p = here().f_locals\n    try:\n        p['later']\n    except KeyError as e:\n        m = e.args[0]\n"
         "    out = ('later' in p, sorted(p), len(p), m)\n    later = 1\n    return out\nr = f()\n",
         "(False, ['m', 'p'], 2, \"local variable ''later'' is not defined\")"},
        {"def f():\n    x = 1\n    p = here().f_locals\n    def d():\n        del p['x']\n"
         "    return (err(d), err(p.pop, 'x'), err(p.pop), err(p.pop, 1, 2, 3))\nr = f()\n",
         "('ValueError: cannot remove local variables from FrameLocalsProxy', "
         "'ValueError: cannot remove local variables from FrameLocalsProxy', "
         "'TypeError: pop expected at least 1 argument, got 0', 'TypeError: pop expected at most 2 arguments, got 3')"},
        {"def f():\n    p = here().f_locals\n    p['extra'] = 1\n    del p['extra']\n"
         "    return ('extra' in p, p.pop('gone', 'dflt'), p.setdefault('s', 4), p['s'])\nr = f()\n",
         "(False, 'dflt', 4, 4)"},
        // Two proxies of one frame compare equal; against a dict the contents count.
        {"def f():\n    a = 1\n    fr = here()\n    p, q = fr.f_locals, fr.f_locals\n"
         "    return (p == q, p != q, p == {'a': 1, 'fr': fr, 'p': p, 'q': q}, p == {'a': 2})\nr = f()\n",
         "(True, False, True, False)"},
        {"def f():\n    a = 1\n    b = 2\n    p = here().f_locals\n    p['z'] = 0\n    return p.__reversed__()\nr = f()\n",
         "['z', 'p', 'b', 'a']"},
        {"def f():\n    a = 1\n    p = here().f_locals\n    p.update({'a': 7, 'n': 8})\n"
         "    return (a, p['n'], err(p.update, 5), sorted((p | {'q': 1}).keys()))\nr = f()\n",
         "(7, 8, 'TypeError: update() argument must be dict or another FrameLocalsProxy', ['a', 'n', 'p', 'q'])"},
        // With the proxy on the right of |, a mapping that is no dict on the left is merged first
        // (the proxy overrides it); a left operand that is no mapping fails in that merge.
        {"class M:\n    def keys(self):\n        return ['a', 'm']\n    def __getitem__(self, k):\n        return k * 2\n"
         "def f():\n    a = 1\n    p = here().f_locals\n    return (M() | p, err(lambda: 1 | p))\nr = f()\n",
         "({'a': 1, 'm': 'mm', 'p': {'a': 1, 'p': {...}}}, \"AttributeError: 'int' object has no attribute 'keys'\")"},
        {"def f():\n    fr = here()\n    P = type(fr.f_locals)\n"
         "    return (err(P, 1), err(P, fr, fr), err(P, fr, x=1), P.__name__)\nr = f()\n",
         "('TypeError: expect frame, not int', 'TypeError: FrameLocalsProxy expected 1 argument, got 2', "
         "'TypeError: FrameLocalsProxy takes no keyword arguments', 'FrameLocalsProxy')"},
        // locals() of a function is a snapshot: writing to it changes no local.
        {"def f():\n    x = 1\n    snap = locals()\n    snap['x'] = 5\n    return (snap, x)\nr = f()\n", "({'x': 5}, 1)"},
        // Module frames are not optimised: their locals are the globals dict itself.
        {"r = here().f_locals is globals()\n", "True"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.source), c.want) << c.source;
}

// A frame object outlives its call: g() has returned when fr is examined, yet its code, line and
// back link still answer. here().f_back is None because here() gives the module frame, which has
// no caller.
TEST_F(Frames, AttributesOfLiveAndFinishedFrames) {
    // The repr row compares only the part from ', file' on, as the beginning holds an address that
    // changes between runs.
    struct Case {
        const char *source;
        const char *want;
    } cases[] = {
        {"def g():\n    return here()\nfr = g()\n"
         "r = (fr.f_code.co_name, fr.f_lineno, fr.f_back.f_code.co_name, fr.f_globals is globals(), "
         "type(fr.f_builtins) is dict, fr.f_lasti >= 0, fr.f_generator, fr.f_trace, fr.f_trace_lines, "
         "fr.f_trace_opcodes)\n",
         "('g', 2, '<module>', True, True, True, None, None, True, False)"},
        // The activation ended while the object was held: its locals moved into it.
        {"def g():\n    v = 'kept'\n    return here()\nr = g().f_locals['v']\n", "'kept'"},
        {"r = here().f_back\n", "None"},
        {"def gen():\n    yield here()\nit = gen()\nfr = next(it)\nr = (fr.f_generator is it, fr.f_code.co_name)\n",
         "(True, 'gen')"},
        {"fr = here()\nt = repr(fr)\nr = t[t.index(', file'):] if t.startswith('<frame at ') else t\n",
         "\", file '<string>', line 2, code <module>>\""},
        {"def g():\n    return here()\nfr = g()\n"
         "r = (err(setattr, fr, 'f_trace_opcodes', 1), err(delattr, fr, 'f_trace_opcodes'), "
         "err(delattr, fr, 'f_lineno'), err(setattr, fr, 'f_lineno', 3))\n",
         "('TypeError: attribute value type must be bool', "
         "\"AttributeError: attribute 'f_trace_opcodes' of 'frame' objects cannot be deleted\", "
         "\"AttributeError: attribute 'f_lineno' of 'frame' objects cannot be deleted\", "
         "'ValueError: f_lineno can only be set in a trace function')"},
        {"def g():\n    return here()\nfr = g()\nfr.f_trace = len\nfr.f_trace_opcodes = True\n"
         "r = (fr.f_trace is len, fr.f_trace_opcodes)\nfr.f_trace = None\nr = r + (fr.f_trace,)\n",
         "(True, True, None)"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.source), c.want) << c.source;
}

// The state of the activation decides. Running and suspended frames are refused, a finished one
// loses its locals and accepts a second clear, and a generator not yet started may be cleared,
// after which next() finds it exhausted.
TEST_F(Frames, ClearRefusesRunningFramesAndEmptiesFinishedOnes) {
    struct Case {
        const char *source;
        const char *want;
    } cases[] = {
        {"def g():\n    return err(here().clear)\nr = g()\n", "'RuntimeError: cannot clear an executing frame'"},
        {"def g():\n    v = [1]\n    return here()\nfr = g()\nfr.clear()\nfr.clear()\nr = dict(fr.f_locals)\n",
         "{}"},
        {"def gen():\n    yield here()\nit = gen()\nfr = next(it)\nr = err(fr.clear)\n",
         "'RuntimeError: cannot clear an suspended frame'"},
        {"def gen():\n    yield 1\nit = gen()\nfr = it.gi_frame\nfr.clear()\nr = (err(next, it), fr.clear())\n",
         "('StopIteration: ', None)"},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.source), c.want) << c.source;
}

TEST_F(Frames, NativeInterface) {
    // Both inner and outer have returned when fr is used, so the lookups below read what the frame
    // object kept. local is an ordinary variable and free comes through a closure cell, yet both
    // are found by name.
    ASSERT_EQ(run("def outer():\n    free = 'cell value'\n    def inner():\n        local = 41\n"
                  "        return (here(), free)\n    return inner()\nfr = outer()[0]\nr = 0\n"),
              "0");
    auto *fr = reinterpret_cast<KvFrameObj *>(get("fr"));
    ASSERT_TRUE(fr && KvFrame_Check(reinterpret_cast<KvObject *>(fr)));
    KvObject *v = KvFrame_GetVarString(fr, "local");
    EXPECT_EQ(repr(v), "41");
    Kv_XDECREF(v);
    v = KvFrame_GetVarString(fr, "free");
    EXPECT_EQ(repr(v), "'cell value'");
    Kv_XDECREF(v);
    EXPECT_EQ(KvFrame_GetVarString(fr, "nope"), nullptr);
    EXPECT_EQ(pendingMessage(), "NameError: variable 'nope' does not exist");
    EXPECT_EQ(KvFrame_GetVar(fr, Kv_None), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: name must be str, not NoneType");
    EXPECT_EQ(KvFrame_GetLineNumber(fr), 5);
    KvCodeObj *code = KvFrame_GetCode(fr);
    EXPECT_EQ(repr(code->co_name), "'inner'");
    KvFrameObj *back = KvFrame_GetBack(fr);
    ASSERT_NE(back, nullptr);
    KvCodeObj *backCode = KvFrame_GetCode(back);
    EXPECT_EQ(repr(backCode->co_name), "'outer'");
    Kv_DECREF(reinterpret_cast<KvObject *>(backCode));
    Kv_DECREF(reinterpret_cast<KvObject *>(back));

    // A frame made from a code object runs it.
    KvObject *src = Kv_CompileString("result = 6 * 7\n", "<made>", Kv_file_input);
    ASSERT_NE(src, nullptr) << pendingMessage();
    KvObject *ns = KvDict_New();
    KvDict_SetItemString(ns, "__builtins__", KvDict_GetItemString(globals, "__builtins__"));
    // One dict acts as globals and locals, as for a module body, so the assignment to result can
    // be read from ns afterwards.
    KvFrameObj *made = KvFrame_New(KvThreadState_Get(), reinterpret_cast<KvCodeObj *>(src), ns, ns);
    ASSERT_NE(made, nullptr) << pendingMessage();
    // It counts as started: one unit past its first traceable instruction.
    EXPECT_EQ(KvFrame_GetLasti(made), 2 * (reinterpret_cast<KvCodeObj *>(src)->co_first_traceable + 1));
    KvObject *res = KvEval_EvalFrame(made);
    EXPECT_EQ(repr(res), "None");
    Kv_XDECREF(res);
    EXPECT_EQ(repr(KvDict_GetItemString(ns, "result")), "42");
    KvObject *sz = KvObject_CallMethod(reinterpret_cast<KvObject *>(made), "__sizeof__", nullptr);
    // The size grows by eight bytes for each unit of co_framesize above 10, so a frame size of 14
    // adds 32 bytes to the basic size.
    EXPECT_EQ(KvLong_AsSsize_t(sz), KvFrame_Type.tp_basicsize + 8 * (reinterpret_cast<KvCodeObj *>(src)->co_framesize - 10));
    Kv_XDECREF(sz);
    Kv_DECREF(reinterpret_cast<KvObject *>(made));
    KvDict_Clear(ns);
    Kv_DECREF(ns);
    Kv_DECREF(src);
    Kv_DECREF(reinterpret_cast<KvObject *>(code));
}

TEST_F(Frames, ValuesReplacedThroughTheProxyStayAliveWithTheFrame) {
    // Each of the three writes through p displaces a Box, the first being the one f stored itself,
    // and the frame must go on holding them all.
    ASSERT_EQ(run("class Box:\n    pass\n"
                  "def f():\n    x = Box()\n    fr = here()\n    p = fr.f_locals\n    p['x'] = Box()\n    p['x'] = Box()\n"
                  "    p['x'] = 5\n    return fr\nfr = f()\nr = 0\n"),
              "0");
    auto *fr = reinterpret_cast<KvFrameObj *>(get("fr"));
    ASSERT_NE(fr->overwritten_locals, nullptr);
    // Three Box instances were replaced; the int 5 is the current value.
    EXPECT_EQ(KvTuple_GET_SIZE(fr->overwritten_locals), 3);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(fr->overwritten_locals); ++i)
        EXPECT_STREQ(KV_TYPE(KvTuple_GET_ITEM(fr->overwritten_locals, i))->tp_name, "Box");
}

TEST_F(Frames, FrameThatHoldsItselfIsCollected) {
    // The finished frame keeps its locals, one of which is the frame object: a cycle.
    ASSERT_EQ(run("def f():\n    fr = here()\n    keep = [fr]\n    return fr\nfr = f()\nr = 0\n"), "0");
    // Borrowed from globals, so it must not be used once the name is deleted below; from then on
    // the weak reference is the one to ask.
    KvObject *fr = get("fr");
    KvObject *ref = KvWeakref_NewRef(fr, nullptr);
    ASSERT_NE(ref, nullptr) << pendingMessage();
    // Drops the reference from outside. The frame still lives, since its own locals fr and keep
    // lead back to it, and reference counts alone cannot free such a cycle; hence the explicit
    // collection.
    KvDict_DelItemString(globals, "fr");
    KvGC_Collect();
    EXPECT_EQ(KvWeakref_GetObject(ref), Kv_None);
    Kv_DECREF(ref);
}

TEST_F(Frames, SpecialisedFormsRunAsTheirBaseInstruction) {
    // Needs one attribute store, one attribute load and one addition, the three instructions that
    // the loop replaces; 20 + 22 gives the 42 expected at the end.
    KvObject *code = Kv_CompileString("class C:\n    pass\no = C()\no.a = 20\nr = o.a + 22\n", "<spec>", Kv_file_input);
    ASSERT_NE(code, nullptr) << pendingMessage();
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    int replaced = 0;
    for (Kv_ssize_t i = 0; i < co->ob_base.ob_size; ++i) {
        uint16_t &unit = co->co_code_adaptive[i];
        // The low byte of a unit is the opcode and the high byte its argument, which the
        // replacement keeps.
        int op = unit & 0xFF;
        // BINARY_OP becomes the int addition without a look at its argument, which holds here
        // because + is the only operator in the source.
        int special = op == kv::Op::LOAD_ATTR    ? kv::Op::LOAD_ATTR_INSTANCE_VALUE
                      : op == kv::Op::STORE_ATTR ? kv::Op::STORE_ATTR_INSTANCE_VALUE
                      : op == kv::Op::BINARY_OP  ? kv::Op::BINARY_OP_ADD_INT
                                                 : -1;
        if (special < 0) continue;
        unit = static_cast<uint16_t>((unit & 0xFF00) | special);
        ++replaced;
        // Skips the inline cache units behind the replaced instruction, which are data and must
        // not be read as opcodes. The count is looked up with op, the base opcode, as the unit
        // itself now holds the special one.
        i += _KvOpcode_Caches[op];
    }
    // Without this, a source compiled to other opcodes would pass with nothing replaced.
    EXPECT_GE(replaced, 3);
    KvObject *res = KvEval_EvalCode(code, globals, globals);
    EXPECT_EQ(repr(res), "None");
    Kv_XDECREF(res);
    EXPECT_EQ(repr(get("r")), "42");
    Kv_DECREF(code);
}

TEST_F(Frames, JumpingChecksTheTraceEventAndTheTargetStack) {
    ASSERT_EQ(run("def j():\n    a = 1\n    b = here()\n    c = 3\n    return b\nfr = j()\n"
                  "def k():\n    fr = here()\n    for i in range(2):\n        pass\n    return fr\nfk = k()\nr = 0\n"),
              "0");
    KvThreadState *tstate = KvThreadState_Get();
    int savedEvent = tstate->what_event;
    struct Case {
        int event;
        const char *frame;
        const char *value;
        const char *want;  // error, or "ok <f_lineno after>"
    } cases[] = {
        {-1, "fr", "4", "ValueError: f_lineno can only be set in a trace function"},
        {0, "fr", "4", "ValueError: can't jump from the 'call' trace event of a new frame"},
        {2, "fr", "4", "ValueError: can only jump from a 'line' trace event"},
        {4, "fr", "4", "ValueError: can't jump during a call"},
        {10, "fr", "4", "SystemError: unexpected event type"},
        {5, "fr", "True", "ValueError: lineno must be an integer"},
        {5, "fr", "0", "ValueError: line 0 comes before the current code block"},
        {5, "fr", "100", "ValueError: line 100 comes after the current code block"},
        {5, "fk", "10", "ValueError: can't jump into the body of a for loop"},
        {5, "fr", "4", "ok 4"},
    };
    for (const Case &c : cases) {
        KvObject *frame = get(c.frame);
        // Evaluated before the event is faked, so that the assignment alone runs under it. Being
        // source text, a row can pass True, which is refused although bool is a kind of int.
        KvObject *value = KvRun_String(c.value, Kv_eval_input, globals, globals);
        ASSERT_NE(value, nullptr);
        // Takes the place of a real trace callback, as the setter decides by this field whether a
        // jump is allowed. In this table only event 5 gets as far as the checks on the line
        // number.
        tstate->what_event = c.event;
        int rc = KvObject_SetAttrString(frame, "f_lineno", value);
        tstate->what_event = savedEvent;
        // Reading the line back from the frame catches a setter that reports success without
        // moving it.
        std::string got = rc == 0 ? "ok " + std::to_string(KvFrame_GetLineNumber(reinterpret_cast<KvFrameObj *>(frame)))
                                  : pendingMessage();
        EXPECT_EQ(got, c.want) << c.event << " " << c.value;
        Kv_DECREF(value);
    }
}

// The data stack of a fresh thread: the size of its first chunk, the strict room test that
// starts a new chunk when a frame would end exactly at the chunk's end, and the one spare
// chunk kept for reuse, of which only as much is in use as the push asked for.
TEST(DataStack, ChunkSizesStrictRoomAndTheSpare) {
    // Sizes are in pointer-sized words, eight bytes on a 64-bit platform. 1048 words get 16384
    // bytes and one word more gets twice that, although 1049 * 8 is only 8392: a chunk is chosen
    // with room beyond the frame that asks for it.
    struct Case {
        size_t words;
        uint64_t firstChunk;
    } cases[] = {{1048, 16384}, {1049, 32768}, {2000, 32768}};
    // Gives up the interpreter lock; otherwise the new thread would wait for it in
    // KvGILState_Ensure while this one waits in join().
    KvThreadState *saved = KvEval_SaveThread();
    for (const Case &c : cases) {
        // A new thread for each case gets a thread state with no data stack yet. Joining at once
        // keeps the captured references valid.
        std::thread([&] {
            KvGILState_STATE g = KvGILState_Ensure();
            KvThreadState *t = KvThreadState_Get();
            EXPECT_EQ(t->datastack_chunk, nullptr);
            KvObject **f = _KvThreadState_PushFrame(t, c.words);
            KvDataStackChunk *root = t->datastack_chunk;
            EXPECT_EQ(root->size, c.firstChunk) << c.words;
            EXPECT_EQ(f - root->data, 1) << "the root chunk's first frame starts one word in";
            _KvThreadState_PopFrame(t, f);
            EXPECT_EQ(t->datastack_chunk, root) << "popping never gives the root chunk back";

            // Stays pushed until the end, so the root chunk is never empty while the others come
            // and go.
            KvObject **low = _KvThreadState_PushFrame(t, 10);
            // Exactly the words left between top and limit. The room test wants at least one word
            // to spare, so with 100 left, 99 would fit and 100 would not.
            size_t rest = static_cast<size_t>(t->datastack_limit - t->datastack_top);
            KvObject **high = _KvThreadState_PushFrame(t, rest);
            KvDataStackChunk *second = t->datastack_chunk;
            EXPECT_NE(second, root) << "a frame that would fill the chunk exactly takes a new one";
            EXPECT_EQ(high, second->data);
            // high was the only frame in the second chunk, so popping it makes the root current
            // again and puts the emptied chunk aside.
            _KvThreadState_PopFrame(t, high);
            EXPECT_EQ(t->datastack_chunk, root);
            EXPECT_EQ(t->datastack_cached_chunk, second);

            // A frame of 10 words that needs a chunk again takes the spare, larger than the
            // 16384 bytes it asks for, and leaves the excess idle.
            rest = static_cast<size_t>(t->datastack_limit - t->datastack_top);
            // One word less than the rest still fits in the root chunk and leaves a single word,
            // too little for the next 10.
            KvObject **filler = _KvThreadState_PushFrame(t, rest - 1);
            KvObject **again = _KvThreadState_PushFrame(t, 10);
            EXPECT_EQ(t->datastack_chunk, second);
            EXPECT_EQ(t->datastack_cached_chunk, nullptr);
            EXPECT_EQ(reinterpret_cast<char *>(t->datastack_limit) - reinterpret_cast<char *>(second), 16384);
            // Frames are popped in the reverse order of their pushes, which is what lets a pop
            // simply move the top back.
            _KvThreadState_PopFrame(t, again);
            _KvThreadState_PopFrame(t, filler);
            _KvThreadState_PopFrame(t, low);
            KvGILState_Release(g);
        }).join();
    }
    KvEval_RestoreThread(saved);
}

}  // namespace
