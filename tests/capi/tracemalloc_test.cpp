// tests/capi/tracemalloc_test.cpp: the allocation tracer (start/stop, sizes and peak
// over the three domains, native domains, object tracebacks, the fatal-error dump, a
// start that fails half-way) and the _tracemalloc module.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "internal/state.h"
#include "internal/tracemalloc.h"
#include "../../windows/winapi.h"

// The tests drive the tracer in two ways: straight through its C functions and, in the Module
// fixture, through callables looked up on the module object. The fixture tests share a base that
// records the three domain allocators first and afterwards stops tracing, compares the allocators
// with those records and checks that no exception is pending. Size checks usually start from a
// base total read just before the allocation, because the interpreter's own work is traced too
// while the hooks are in. For the same reason totals are read before any repr or call that could
// allocate.
extern "C" KvObject *KvInit__tracemalloc(void);

namespace {

// A failing repr becomes a marker text and its exception is cleared, so the comparison fails on
// the text and the pending-exception check in TearDown does not fail as well. The characters are
// copied into the std::string before the object that supplies them is released.
std::string repr(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    if (r == nullptr) {
        KvErr_Clear();
        return "<repr failed>";
    }
    std::string s = KvUnicode_AsUTF8(r);
    Kv_DECREF(r);
    return s;
}

// "<ExcType>: <message>" of the raised exception, which is cleared.
std::string takeError() {
    // The raised exception is taken out of the error state and owned here, hence the release at
    // the end. If its str() gives null, the message part is "?", so the type name is still
    // reported.
    KvObject *exc = KvErr_GetRaisedException();
    if (exc == nullptr) return "<no exception>";
    KvObject *s = KvObject_Str(exc);
    std::string r = std::string(KV_TYPE(exc)->tp_name) + ": " + (s ? KvUnicode_AsUTF8(s) : "?");
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    return r;
}

// The context counts as well as the four functions: a record with the right functions but another
// ctx is a different allocator.
bool sameRecord(const KvAllocatorRecord &a, const KvAllocatorRecord &b) {
    return a.ctx == b.ctx && a.malloc == b.malloc && a.calloc == b.calloc && a.realloc == b.realloc &&
           a.free == b.free;
}

size_t traced() {
    size_t t = 0, p = 0;
    _KvTraceMalloc_GetTracedMemory(&t, &p);
    return t;
}

size_t peak() {
    size_t t = 0, p = 0;
    _KvTraceMalloc_GetTracedMemory(&t, &p);
    return p;
}

// Tests may start and stop the tracer as they like, but must leave the allocators as they found
// them. A test derived from this fixture that overrides SetUp or TearDown has to call the versions
// here.
class Tracer : public ::testing::Test {
protected:
    void SetUp() override {
        // The records must be taken while tracing is off. Taken later they would hold the hooks,
        // and the comparisons with them would prove nothing.
        for (int d = 0; d < 3; d++) KvMem_GetAllocator(static_cast<KvMemAllocatorDomain>(d), &original[d]);
    }
    void TearDown() override {
        // Stopping comes first because the hooks stay in the domains as long as tracing is on. It
        // also runs after tests that have already stopped, or that ended early on a failed ASSERT.
        _KvTraceMalloc_End();
        EXPECT_FALSE(_KvTraceMalloc_IsTracing());
        expectOriginalAllocators();
        EXPECT_FALSE(KvErr_Occurred());
    }
    void expectOriginalAllocators() {
        for (int d = 0; d < 3; d++) {
            KvAllocatorRecord now;
            KvMem_GetAllocator(static_cast<KvMemAllocatorDomain>(d), &now);
            EXPECT_TRUE(sameRecord(now, original[d])) << "domain " << d;
        }
    }
    // Indexed by the numeric value of the allocator domain, 0 to 2, the same index the tracer uses
    // for its saved records.
    KvAllocatorRecord original[3];
};

TEST_F(Tracer, StartStopAndFrameLimit) {
    // 0 and 65536 lie one step outside the two ends of the accepted range. takeError clears the
    // exception, so the next round starts without one pending.
    for (int bad : {0, -1, 65536}) {
        EXPECT_EQ(_KvTraceMalloc_Begin(bad), -1);
        EXPECT_EQ(takeError(), "ValueError: the number of frames must be in range [1; 65535]") << bad;
        EXPECT_FALSE(_KvTraceMalloc_IsTracing());
    }
    ASSERT_EQ(_KvTraceMalloc_Begin(5), 0);
    EXPECT_TRUE(_KvTraceMalloc_IsTracing());
    EXPECT_EQ(_KvTraceMalloc_GetState()->frame_limit, 5);
    // every domain now goes through a hook whose context is the record saved for it
    for (int d = 0; d < 3; d++) {
        KvAllocatorRecord now;
        KvMem_GetAllocator(static_cast<KvMemAllocatorDomain>(d), &now);
        EXPECT_EQ(now.ctx, &_KvTraceMalloc_GetState()->saved[d]);
        EXPECT_TRUE(sameRecord(_KvTraceMalloc_GetState()->saved[d], original[d]));
    }
    // starting again while tracing changes nothing, the limit included
    ASSERT_EQ(_KvTraceMalloc_Begin(3), 0);
    EXPECT_EQ(_KvTraceMalloc_GetState()->frame_limit, 5);
    // This block is kept across the stop on purpose, so that it is allocated through the hook and
    // freed through the restored allocator.
    void *p = KvMem_Malloc(64);
    EXPECT_GT(traced(), 0u);
    _KvTraceMalloc_End();
    EXPECT_FALSE(_KvTraceMalloc_IsTracing());
    expectOriginalAllocators();
    EXPECT_EQ(traced(), 0u);
    KvMem_Free(p);   // allocated under the hooks, freed after them: same underlying allocator
    // a new start begins with empty tables
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    EXPECT_EQ(_Kv_hashtable_len(_KvTraceMalloc_GetState()->traces), 0u);
}

// The four allocation functions of one domain as plain pointers, so that one test body can run
// unchanged over the three domains.
struct DomainFns {
    const char *name;
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
};

// The names only label failures through SCOPED_TRACE. The test does not depend on the order of the
// entries.
const DomainFns kDomains[] = {
    {"raw", KvMem_RawMalloc, KvMem_RawCalloc, KvMem_RawRealloc, KvMem_RawFree},
    {"mem", KvMem_Malloc, KvMem_Calloc, KvMem_Realloc, KvMem_Free},
    {"object", KvObject_Malloc, KvObject_Calloc, KvObject_Realloc, KvObject_Free},
};

TEST_F(Tracer, TracksEveryDomainWithPeak) {
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    for (const DomainFns &d : kDomains) {
        SCOPED_TRACE(d.name);
        // The total is shared by the domains and is read afresh in each round, so anything left
        // from the round before does not disturb the sums.
        size_t base = traced();
        void *p = d.malloc(100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(traced(), base + 100);
        d.free(p);
        EXPECT_EQ(traced(), base);
        // Only a lower bound holds, since the peak carries over between rounds: the raw round
        // reaches at least its base + 5000, far above the 100 bytes checked when the mem round
        // gets here.
        EXPECT_GE(peak(), base + 100);

        // The traced size is the product of count and element size, 10 * 30 = 300.
        void *z = d.calloc(10, 30);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(traced(), base + 300);
        // growing may move the block: either way only the new size stays traced
        void *g = d.realloc(z, 5000);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(traced(), base + 5000);
        // Shrinking must update the trace even if the block stays where it is: the total falls
        // from base + 5000 to base + 10.
        void *s = d.realloc(g, 10);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(traced(), base + 10);
        // a reallocation of null is an allocation
        void *n = d.realloc(nullptr, 40);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(traced(), base + 50);
        d.free(n);
        d.free(s);
        d.free(nullptr);
        EXPECT_EQ(traced(), base);
    }
    // reset_peak and clear_traces
    void *p = KvMem_RawMalloc(1000);
    KvMem_RawFree(p);
    EXPECT_GE(peak(), traced() + 1000);
    _KvTraceMalloc_ResetPeak();
    EXPECT_EQ(peak(), traced());
    void *kept = KvMem_RawMalloc(77);
    // Clearing expects the caller to hold the tracer's lock. The lock is released before the
    // totals are read again.
    _KvTraceMalloc_Lock();
    _KvTraceMalloc_ClearTraces();
    _KvTraceMalloc_Unlock();
    EXPECT_EQ(traced(), 0u);
    EXPECT_EQ(peak(), 0u);
    KvMem_RawFree(kept);   // its trace is gone already: nothing goes negative
    EXPECT_EQ(traced(), 0u);
}

TEST_F(Tracer, TrackAndUntrackNativeDomains) {
    // A stack variable serves as the block: tracking records just an address and a size, so the
    // memory need not come from a traced allocator.
    int block = 0;
    auto addr = reinterpret_cast<uintptr_t>(&block);
    // With tracing off both calls return -2 and set no exception, which TearDown confirms.
    EXPECT_EQ(KvTraceMalloc_Track(7, addr, 50), -2);
    EXPECT_EQ(KvTraceMalloc_Untrack(7, addr), -2);

    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    KvTraceMallocState *st = _KvTraceMalloc_GetState();
    size_t base = traced();
    // The table for a native domain is made on first use: looking up domain 7 gives null before
    // the first Track and a table after it.
    EXPECT_EQ(_Kv_hashtable_get(st->domains, reinterpret_cast<void *>(7)), nullptr);
    EXPECT_EQ(KvTraceMalloc_Track(7, addr, 50), 0);
    EXPECT_NE(_Kv_hashtable_get(st->domains, reinterpret_cast<void *>(7)), nullptr);
    EXPECT_EQ(traced(), base + 50);
    // the same address again replaces the trace
    EXPECT_EQ(KvTraceMalloc_Track(7, addr, 20), 0);
    // The old 50 bytes are taken off before the 20 are added, giving base + 20 and not base + 70.
    EXPECT_EQ(traced(), base + 20);
    // domains are separate: the same address in domain 8 is another block
    EXPECT_EQ(KvTraceMalloc_Track(8, addr, 5), 0);
    EXPECT_EQ(traced(), base + 25);

    KvObject *tb = _KvTraceMalloc_GetTraceback(7, addr);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(repr(tb), "(('<unknown>', 0),)");
    Kv_DECREF(tb);

    KvObject *traces = _KvTraceMalloc_GetTraces();
    ASSERT_NE(traces, nullptr);
    // The snapshot may also hold blocks of the interpreter's own, so the two expected records are
    // searched for and counted instead of comparing the whole list.
    int found = 0;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(traces); i++) {
        std::string r = repr(KvList_GET_ITEM(traces, i));
        if (r == "(7, 20, (('<unknown>', 0),), 1)" || r == "(8, 5, (('<unknown>', 0),), 1)") found++;
    }
    EXPECT_EQ(found, 2);
    Kv_DECREF(traces);
    // The two native blocks are still tracked, 20 + 5 = 25 bytes, so subtracting 25 gives the
    // total that must remain once both are untracked.
    base = traced() - 25;   // the reprs above may have left traced blocks behind

    EXPECT_EQ(KvTraceMalloc_Untrack(7, addr + 1), 0);   // no trace there: still 0
    EXPECT_EQ(traced(), base + 25);
    EXPECT_EQ(KvTraceMalloc_Untrack(7, addr), 0);
    EXPECT_EQ(KvTraceMalloc_Untrack(8, addr), 0);
    EXPECT_EQ(traced(), base);
    // An address without a trace gives None, not null and an exception.
    tb = _KvTraceMalloc_GetTraceback(7, addr);
    EXPECT_EQ(tb, Kv_None);
    Kv_XDECREF(tb);
}

TEST_F(Tracer, ObjectTracebacks) {
    KvObject *before = KvUnicode_FromString("an object made before tracing started");
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    KvObject *after = KvUnicode_FromString("an object made while tracing is on");
    KvObject *list = KvTuple_New(25);   // collectable, too long for a free list: its block starts before the object
    ASSERT_NE(after, nullptr);
    ASSERT_NE(list, nullptr);
    // Traces are keyed by the start of the memory block. For a collectable object that is below
    // the object pointer, so lookups go through _KvTraceMalloc_ObjectBlock and not through the
    // object's own address.
    EXPECT_LT(_KvTraceMalloc_ObjectBlock(list), reinterpret_cast<uintptr_t>(list));
    for (KvObject *o : {after, list}) {
        // Allocator blocks are looked up in trace domain 0. That number is not the allocator
        // domain: raw blocks in later tests are found under 0 as well.
        KvObject *tb = _KvTraceMalloc_GetTraceback(0, _KvTraceMalloc_ObjectBlock(o));
        ASSERT_NE(tb, nullptr);
        // no interpreter frames exist yet: the empty traceback
        EXPECT_EQ(repr(tb), "(('<unknown>', 0),)");
        Kv_DECREF(tb);
    }
    // The hooks never saw this object's allocation, so there is no trace to find, although the
    // object is alive while tracing is on.
    KvObject *tb = _KvTraceMalloc_GetTraceback(0, _KvTraceMalloc_ObjectBlock(before));
    EXPECT_EQ(tb, Kv_None);
    Kv_XDECREF(tb);
    Kv_DECREF(list);
    Kv_DECREF(after);
    Kv_DECREF(before);
}

// Captures what the dump writes to a descriptor by giving it the write end of a pipe. The text is
// written in full before any of it is read, so it has to fit in the pipe's buffer.
std::string dump(const void *ptr) {
    int fds[2];
    if (kv::win::crtPipe(fds) != 0) return "<pipe failed>";   // the dump writes to C-runtime descriptors
    _KvTraceMalloc_DumpTraceback(fds[1], ptr);
    // The write end must be closed before the loop below, which ends when a read returns 0. With
    // the end still open the last read would wait for more data.
    kv::win::crtClose(fds[1]);
    std::string out;
    char buf[256];
    int n;
    while ((n = kv::win::crtRead(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    kv::win::crtClose(fds[0]);
    return out;
}

// Three outcomes are told apart: a hint when tracing is off, no output at all when it is on but
// the address has no trace, and the traceback for a traced block.
TEST_F(Tracer, FatalErrorDump) {
    int block = 0;
    EXPECT_EQ(dump(&block), "Enable tracemalloc to get the memory block allocation traceback\n\n");
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    EXPECT_EQ(dump(&block), "");
    void *p = KvMem_Malloc(24);
    EXPECT_EQ(dump(p), "Memory block allocated at (most recent call first):\n  File \"<unknown>\", line 0\n\n");
    KvMem_Free(p);
}

// The debug hooks' diagnosis of a damaged block goes on to say where the block was made.
TEST(TracerDeathTest, DamagedBlockDiagnosisNamesWhereItWasAllocated) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, so it does not depend on threads or state in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The debug hooks go in before the tracer, so the tracer wraps them and the trace still exists
    // when the free finds the damage. Ten bytes are requested, so p[10] is the first byte behind
    // them, reported as tail+0. If the start fails, the abort prints none of the expected text and
    // the test fails.
    EXPECT_DEATH(
        {
            KvMem_SetupDebugHooks();
            if (_KvTraceMalloc_Begin(1) != 0) std::abort();
            auto *p = static_cast<unsigned char *>(KvMem_Malloc(10));
            p[10] = 0;
            KvMem_Free(p);
        },
        "at tail\\+0: 0x00 \\*\\*\\* OUCH(.|\n)*Memory block allocated at \\(most recent call first\\):\n"
        "  File \"<unknown>\", line 0\n(.|\n)*bad trailing pad byte");
    // a failed assertion about a live object asks the tracer before dumping the object
    EXPECT_DEATH(
        {
            KvObject *list = KvList_New(0);
            _KvObject_AssertFailed(list, "x", "broken", "file", 7, "fn");
        },
        "file:7: fn: Assertion \"x\" failed: broken\n"
        "Enable tracemalloc to get the memory block allocation traceback\n\n"
        "object address  : (.|\n)*object type name: list");
}

// Switches the refusal on only while a test wants it. It has to be false again before another
// tracer is to take over, or that start fails too.
bool failReplacement = false;
// Agrees to whatever it is told except being replaced while the flag is set. Returning -1 with an
// exception set is how it refuses.
int objectionableTracer(KvObject *, KvRefTracerEvent event, void *) noexcept {
    if (event == KvRefTracer_REPLACED && failReplacement) {
        KvErr_SetString(KvExc_RuntimeError, "tracer refuses to go");
        return -1;
    }
    return 0;
}

TEST_F(Tracer, FailedStartLeavesNothingInstalled) {
    // Starting the tracer also installs a reference tracer of its own, which means replacing this
    // one. That gives the test a way to make a start fail after its arguments have been accepted.
    ASSERT_EQ(KvRefTracer_SetTracer(objectionableTracer, nullptr), 0);
    failReplacement = true;
    EXPECT_EQ(_KvTraceMalloc_Begin(1), -1);
    // The refusal's own exception comes through unchanged as the reason for the failed start.
    EXPECT_EQ(takeError(), "RuntimeError: tracer refuses to go");
    EXPECT_FALSE(_KvTraceMalloc_IsTracing());
    expectOriginalAllocators();
    EXPECT_EQ(_KvTraceMalloc_GetState()->traceback_buffer, nullptr);

    // a second start saves the real allocators, not hooks wrapping themselves
    failReplacement = false;
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    for (int d = 0; d < 3; d++) EXPECT_TRUE(sameRecord(_KvTraceMalloc_GetState()->saved[d], original[d]));
    size_t base = traced();
    void *p = KvMem_Malloc(100);
    EXPECT_EQ(traced(), base + 100);   // traced once, not twice
    KvMem_Free(p);
    EXPECT_EQ(traced(), base);
    _KvTraceMalloc_End();
    // Stopping leaves no reference tracer at all: the one that was replaced does not come back.
    EXPECT_EQ(KvRefTracer_GetTracer(nullptr), nullptr);
}

// --- the module --------------------------------------------------------------------------------

TEST(ModuleInit, NeedsTheModulesMapping) {
    // The Module fixture creates the mapping and leaves it in place, so this check is possible
    // only if it runs before those tests. In another order it skips.
    if (_KvInterpreterState_GET()->modules != nullptr) GTEST_SKIP() << "modules mapping already exists";
    EXPECT_EQ(KvInit__tracemalloc(), nullptr);
    EXPECT_EQ(takeError(), "SystemError: Kavrel import machinery not initialized");
}

// Adds a fresh module object to the tracer fixture, so the same stop and allocator checks cover
// what is done through the module.
class Module : public Tracer {
protected:
    void SetUp() override {
        Tracer::SetUp();
        // creating a module from its definition needs the import machinery's modules mapping
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // The new dict is handed to the interpreter state and not taken out in TearDown, so later
        // tests find it there and reuse it.
        if (interp->modules == nullptr) interp->modules = KvDict_New();
        mod = KvInit__tracemalloc();
        // A fatal failure here keeps the test body from running, but TearDown still runs, which is
        // why the module is released there with a null-tolerant call.
        ASSERT_NE(mod, nullptr) << takeError();
    }
    void TearDown() override {
        // The module goes before the base TearDown, so an exception left by its release is still
        // noticed by the checks there.
        Kv_XDECREF(mod);
        Tracer::TearDown();
    }
    // repr of mod.<name>(args...), or "<ExcType>: <message>"
    std::string call(const char *name, const char *fmt = "()", int a = 0, int b = 0) {
        KvObject *f = KvObject_GetAttrString(mod, name);
        if (f == nullptr) return takeError();
        KvObject *args = Kv_BuildValue(fmt, a, b);
        // If the arguments cannot be built there is no call, and the exception raised while
        // building them is reported in the same way as one from the function.
        KvObject *r = args ? KvObject_Call(f, args, nullptr) : nullptr;
        Kv_XDECREF(args);
        Kv_DECREF(f);
        if (r == nullptr) return takeError();
        std::string s = repr(r);
        Kv_DECREF(r);
        return s;
    }
    KvObject *mod = nullptr;
};

TEST_F(Module, StartArgumentsAndStop) {
    struct {
        const char *fmt;
        int a, b;
        const char *expected;
    } cases[] = {
        {"(i)", 0, 0, "ValueError: the number of frames must be in range [1; 65535]"},
        {"(i)", 65536, 0, "ValueError: the number of frames must be in range [1; 65535]"},
        {"(i)", -1, 0, "ValueError: the number of frames must be in range [1; 65535]"},
        {"(ii)", 1, 2, "TypeError: start expected at most 1 argument, got 2"},
        {"(s)", 0, 0, "TypeError"},
    };
    for (const auto &c : cases) {
        std::string got = c.fmt[1] == 's' ? call("start", "(s)", 0) : call("start", c.fmt, c.a, c.b);
        // Only as many characters as the expected text has are compared, so a bare "TypeError"
        // accepts any message.
        EXPECT_EQ(got.substr(0, std::strlen(c.expected)), c.expected) << c.fmt << " " << c.a;
        // Checked after each rejected call, so a start that reports an error but leaves tracing on
        // is caught at the case that caused it.
        EXPECT_EQ(call("is_tracing"), "False");
    }
    EXPECT_EQ(call("start"), "None");
    EXPECT_EQ(call("is_tracing"), "True");
    EXPECT_EQ(call("get_traceback_limit"), "1");
    EXPECT_EQ(call("start", "(i)", 9), "None");   // already tracing: the limit stays
    EXPECT_EQ(call("get_traceback_limit"), "1");
    EXPECT_NE(call("get_tracemalloc_memory"), "0");
    EXPECT_EQ(call("stop"), "None");
    EXPECT_EQ(call("is_tracing"), "False");
    EXPECT_EQ(call("_get_traces"), "[]");
    EXPECT_EQ(call("get_traced_memory"), "(0, 0)");
    EXPECT_EQ(call("get_tracemalloc_memory"), "0");
    EXPECT_EQ(call("stop"), "None");   // stopping twice is harmless
    EXPECT_EQ(call("start", "(i)", 4), "None");
    EXPECT_EQ(call("get_traceback_limit"), "4");
}

TEST_F(Module, SizesTracesAndObjects) {
    ASSERT_EQ(call("start"), "None");
    // 80 + 8 * 16 buckets for each of filenames, tracebacks and traces, plus 32 per trace
    size_t traces = _Kv_hashtable_len(_KvTraceMalloc_GetState()->traces);
    // An empty table counts 80 + 8 * 16 = 208 bytes, so filenames and tracebacks give 416. The
    // equality holds only while those two tables are empty, as they are without interpreter
    // frames.
    EXPECT_EQ(_KvTraceMalloc_GetMemory(), 2 * (80 + 8 * 16) + _Kv_hashtable_size(_KvTraceMalloc_GetState()->traces));
    // A lower bound, because the traces table may have grown beyond 16 buckets. With 3 traces it
    // is at least 208 + 96 = 304.
    EXPECT_GE(_Kv_hashtable_size(_KvTraceMalloc_GetState()->traces), 80 + 8 * 16 + 32 * traces);

    // An unusual size makes this block's record easy to recognise among those of the interpreter.
    void *p = KvMem_RawMalloc(12345);
    KvObject *list = _KvTraceMalloc_GetTraces();
    ASSERT_NE(list, nullptr);
    bool found = false;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list); i++)
        found |= repr(KvList_GET_ITEM(list, i)) == "(0, 12345, (('<unknown>', 0),), 1)";
    EXPECT_TRUE(found);
    // equal tracebacks share one tuple in a snapshot
    if (KvList_GET_SIZE(list) >= 2) {
        // Pointers are compared, not contents: two separate but equal tuples would fail here.
        EXPECT_EQ(KvTuple_GET_ITEM(KvList_GET_ITEM(list, 0), 2), KvTuple_GET_ITEM(KvList_GET_ITEM(list, 1), 2));
    }
    Kv_DECREF(list);
    KvMem_RawFree(p);

    // Only the shape is checked, since the call itself allocates and the figures cannot be known
    // in advance.
    std::string mem = call("get_traced_memory");
    EXPECT_EQ(mem.front(), '(');
    EXPECT_EQ(call("reset_peak"), "None");
    size_t t = 0, pk = 0;
    _KvTraceMalloc_GetTracedMemory(&t, &pk);
    EXPECT_EQ(t, pk);
    // Called directly and not through call(), which goes on working with objects after the
    // function returns and could change the totals before they are read.
    KvObject *clear = KvObject_GetAttrString(mod, "clear_traces");
    ASSERT_NE(clear, nullptr);
    KvObject *none = KvObject_CallNoArgs(clear);
    EXPECT_EQ(none, Kv_None);
    EXPECT_EQ(traced(), 0u);   // read at once: later calls allocate traced blocks again
    EXPECT_EQ(peak(), 0u);
    Kv_XDECREF(none);
    Kv_DECREF(clear);

    KvObject *f = KvObject_GetAttrString(mod, "_get_object_traceback");
    ASSERT_NE(f, nullptr);
    KvObject *obj = KvUnicode_FromString("traced through the module");
    KvObject *tb = KvObject_CallOneArg(f, obj);
    ASSERT_NE(tb, nullptr) << takeError();
    EXPECT_EQ(repr(tb), "(('<unknown>', 0),)");
    Kv_DECREF(tb);
    Kv_DECREF(obj);
    ASSERT_EQ(call("stop"), "None");
    // The function object was fetched while tracing was on and still works after the stop. It then
    // gives None, here for the module itself.
    tb = KvObject_CallOneArg(f, mod);
    EXPECT_EQ(tb, Kv_None);
    Kv_XDECREF(tb);
    Kv_DECREF(f);
}

TEST_F(Module, Documentation) {
    KvObject *doc = KvObject_GetAttrString(mod, "__doc__");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(doc), "Debug module to trace memory blocks allocated by Kavrel.");
    Kv_DECREF(doc);
    for (const char *name : {"is_tracing", "clear_traces", "_get_traces", "_get_object_traceback", "start",
                             "stop", "get_traceback_limit", "get_tracemalloc_memory", "get_traced_memory",
                             "reset_peak"}) {
        KvObject *f = KvObject_GetAttrString(mod, name);
        EXPECT_NE(f, nullptr) << name;
        // The failed lookup is already reported by the expectation above. Clearing its exception
        // lets the loop go on to the other names.
        if (f == nullptr) KvErr_Clear();
        Kv_XDECREF(f);
    }
}

}  // namespace

namespace {

// Raw-domain allocations from threads without a thread state, all at once: the lock keeps
// the sizes exact and each block gets the empty traceback.
TEST_F(Tracer, ThreadsWithoutThreadState) {
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    size_t base = traced();
    void *kept[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it. Each thread writes only its own slot
        // of kept, and the slots are read after the joins.
        threads.emplace_back([t, &kept] {
            for (int i = 0; i < 5000; i++) {
                // Sizes run from 1 to 300 and are never zero: with t = 1 and i = 50, (350 + 1) %
                // 300 + 1 = 52, which the next line reallocates to 1 byte.
                void *p = KvMem_RawMalloc(static_cast<size_t>(1 + (i * 7 + t) % 300));
                // A moved block gives up its old address, which another thread may receive at
                // once. The trace has to move in step with the block, or the totals drift.
                void *q = KvMem_RawRealloc(p, static_cast<size_t>(1 + i % 50));
                KvMem_RawFree(q);
            }
            kept[t] = KvMem_RawMalloc(1000);
        });
    }
    for (auto &th : threads) th.join();
    // The 20000 blocks of the loops cancel out, leaving one block of 1000 bytes per thread, 4 *
    // 1000.
    EXPECT_EQ(traced(), base + 4000);
    EXPECT_GE(peak(), base + 4000);
    // The traceback has to be fetched while the block is live. Its repr waits until the total has
    // been compared, since making it may leave traced blocks behind, and the null check waits
    // until the blocks are freed.
    KvObject *tb = _KvTraceMalloc_GetTraceback(0, reinterpret_cast<uintptr_t>(kept[2]));
    for (void *p : kept) KvMem_RawFree(p);
    EXPECT_EQ(traced(), base);
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(repr(tb), "(('<unknown>', 0),)");
    Kv_DECREF(tb);
}

}  // namespace

namespace {

// Finalisation drops everything; a later start initialises the tracer again.
TEST_F(Tracer, FinalizeThenStartAgain) {
    ASSERT_EQ(_KvTraceMalloc_Begin(2), 0);
    void *p = KvMem_Malloc(10);
    // Called with tracing still on and a traced block alive, so finalising has to do the work of a
    // stop too. The block is freed afterwards through the original allocator.
    _KvTraceMalloc_Fini();
    KvTraceMallocState *st = _KvTraceMalloc_GetState();
    // The state object itself survives finalisation and is used again by the next start:
    // init_state is 2 here and 1 once tracing has begun anew.
    EXPECT_EQ(st->init_state, 2);
    EXPECT_FALSE(_KvTraceMalloc_IsTracing());
    EXPECT_EQ(st->traces, nullptr);
    EXPECT_EQ(st->empty_traceback, nullptr);
    expectOriginalAllocators();
    KvMem_Free(p);
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    EXPECT_EQ(st->init_state, 1);
    size_t base = traced();
    p = KvMem_Malloc(10);
    EXPECT_EQ(traced(), base + 10);
    KvMem_Free(p);
}

// Ordinary object work (containers, text, a collection) with the hooks in: the sizes
// follow the blocks, and what the work frees leaves the totals.
TEST_F(Tracer, ObjectWorkload) {
    ASSERT_EQ(_KvTraceMalloc_Begin(1), 0);
    size_t base = traced();
    KvObject *d = KvDict_New();
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 2000; i++) {
        KvObject *k = KvUnicode_FromFormat("key number %d of the workload", i);
        KvObject *v = KvList_New(0);
        ASSERT_TRUE(k && v);
        ASSERT_EQ(KvList_Append(v, k), 0);
        // The dict holds the list and the list holds the dict, so dropping the last outside
        // reference frees nothing by itself. The collection further down has to break the 2000
        // cycles.
        ASSERT_EQ(KvList_Append(v, d), 0);   // a cycle through the dict
        ASSERT_EQ(KvDict_SetItem(d, k, v), 0);
        // The dict and the list keep their own references, so after these releases only the cycle
        // keeps the key and the list alive.
        Kv_DECREF(k);
        Kv_DECREF(v);
    }
    size_t built = traced();
    // A deliberately low bound of 80000 bytes, 40 for each round's key and list together.
    EXPECT_GT(built, base + 2000 * 40);
    Kv_DECREF(d);
    KvGC_Collect();
    // Up to a tenth of the growth may stay behind, since the interpreter can hold on to some
    // blocks: if building added 500000 bytes, fewer than 50000 may remain.
    EXPECT_LT(traced(), base + (built - base) / 10);
    EXPECT_GE(peak(), built);
    EXPECT_FALSE(KvErr_Occurred());
}

}  // namespace
