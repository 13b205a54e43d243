// tests/capi/lifecycle_test.cpp: version texts, the state records after start-up, thread
// state lists and ids, the data stack's chunk sizes, and the fatal-error report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/frame.h"
#include "internal/state.h"
#include "tolvane/crossinterp.h"

namespace {

TEST(LifecycleTest, VersionAndBuildTextsAreFixed) {
    const char *v = Kv_GetVersion();
    // Compares pointers, not texts: repeated calls must hand out the same buffer, so callers may
    // keep the result.
    EXPECT_EQ(v, Kv_GetVersion());
    std::string version = v;
    // rfind() with position 0 can match at the start alone, which makes this a "starts with" test.
    // The next check takes the last characters of the text, as many as the suffix has.
    EXPECT_EQ(version.rfind("Ulmar 1.0.0 (", 0), 0u);
    EXPECT_EQ(version.substr(version.size() - std::strlen("[Windows/MSVC]")), "[Windows/MSVC]");
    EXPECT_EQ(Kv_GetBuildInfo(), Kv_GetBuildInfo());
    EXPECT_STREQ(Kv_GetBuildInfo(), "heads/ulmar-dirty:bcba58f, Oct 30 2026, 19:11:32");
    EXPECT_EQ(_Kv_GetBuiltWithAssert(), 0);
}

TEST(LifecycleTest, StartUpLeavesOneMainInterpreterWithOneThread) {
    EXPECT_EQ(Kv_IsInitialized(), 1);
    EXPECT_EQ(Kv_IsFinalizing(), 0);
    Kv_Initialize();   // a second call changes nothing
    KvThreadState *tstate = KvThreadState_Get();
    KvInterpreterState *interp = KvInterpreterState_Get();
    EXPECT_EQ(interp, KvInterpreterState_Main());
    EXPECT_EQ(interp, KvInterpreterState_Head());
    // The main interpreter's record is a member of the runtime record, which is why its address
    // can be compared directly and stays the same over a restart.
    EXPECT_EQ(interp, &_KvRuntime.main_interpreter);
    EXPECT_EQ(KvInterpreterState_Next(interp), nullptr);
    EXPECT_EQ(KvInterpreterState_GetID(interp), 0);
    EXPECT_EQ(KvThreadState_GetInterpreter(tstate), interp);
    EXPECT_EQ(KvThreadState_GetID(tstate), 1u);
    EXPECT_EQ(tstate, &interp->initial_thread);   // the first thread state needs no allocation
    EXPECT_EQ(KvInterpreterState_ThreadHead(interp), tstate);
    EXPECT_EQ(KvThreadState_Next(tstate), nullptr);
    EXPECT_EQ(_KvInterpreterState_IsReady(interp), 1);
    EXPECT_EQ(_KvInterpreterState_GetWhence(interp), 1);
    EXPECT_NE(tstate->c_stack_soft_limit, 0u);
    // The stack grows downwards, so a usable limit lies below the address of the frame that is
    // running now.
    EXPECT_LT(tstate->c_stack_soft_limit, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));

    // A null interpreter gives -1 and a pending RuntimeError. The error is cleared because the
    // thread state is shared with the tests that follow.
    EXPECT_EQ(KvInterpreterState_GetID(nullptr), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_RuntimeError);
    KvErr_Clear();
}

// New states are linked in at the head, so after both calls the list reads b, a, main. Removing a
// takes an entry out of the middle and removing b takes out the head, which covers both ways of
// unlinking.
TEST(LifecycleTest, NewThreadStatesGetIncreasingIdsAtTheListHead) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvThreadState *main = KvThreadState_Get();
    KvThreadState *a = _KvThreadState_New(interp, 0);
    KvThreadState *b = _KvThreadState_New(interp, 0);
    ASSERT_TRUE(a && b);
    EXPECT_GT(KvThreadState_GetID(b), KvThreadState_GetID(a));
    EXPECT_GT(KvThreadState_GetID(a), KvThreadState_GetID(main));
    EXPECT_EQ(KvInterpreterState_ThreadHead(interp), b);
    EXPECT_EQ(KvThreadState_Next(b), a);
    EXPECT_EQ(a->exc_info, &a->exc_state);
    // Clear comes before Delete: the first drops what the state holds, the second takes it off the
    // list and ends its life, so the pointer may not be used after it.
    KvThreadState_Clear(a);
    KvThreadState_Delete(a);
    EXPECT_EQ(KvThreadState_Next(b), main);
    KvThreadState_Clear(b);
    KvThreadState_Delete(b);
    EXPECT_EQ(KvInterpreterState_ThreadHead(interp), main);
}

TEST(LifecycleTest, PreallocatedThreadStateIsUnboundWithOriginZero) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvThreadState *t = _KvThreadState_Prealloc(interp);
    ASSERT_NE(t, nullptr);
    // The state is already linked into the interpreter's list although it is not bound to a thread
    // yet, so code that walks the list can meet unbound states.
    EXPECT_EQ(KvInterpreterState_ThreadHead(interp), t);
    EXPECT_EQ(t->origin, 0);
    EXPECT_EQ(t->status & kKvTstateBound, 0u);
    KvThreadState_Clear(t);
    KvThreadState_Delete(t);
}

// With verbose output, clearing a thread state that still holds an exception, a frame or a
// handled-exception item other than its own says so; quietly it says nothing.
TEST(LifecycleTest, VerboseClearWarnsAboutWhatTheThreadStillHolds) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    const int savedVerbose = interp->config.verbose;
    // Both rounds use a new thread state with the same leftovers, so the verbose setting is the
    // one difference between silence and the warnings.
    for (int verbose : {0, 1}) {
        interp->config.verbose = verbose;
        KvThreadState *t = _KvThreadState_New(interp, 0);
        ASSERT_NE(t, nullptr);
        KvObject *message = KvUnicode_FromString("left behind");
        ASSERT_NE(message, nullptr);
        // The field takes over the new reference that the call returns. It is not released here;
        // that is left to KvThreadState_Clear.
        t->current_exception = KvObject_CallOneArg(KvExc_ValueError, message);
        Kv_DECREF(message);
        ASSERT_NE(t->current_exception, nullptr);
        // An exception item on this function's stack stands in for a generator's. Pointing
        // exc_info anywhere but at the state's own exc_state is what sets off the generator
        // warning.
        KvErrStackItem outer{};
        t->exc_info = &outer;
        // The capture encloses the clearing alone, so the empty text expected in the quiet round
        // cannot be spoilt by output from other steps.
        testing::internal::CaptureStderr();
        KvThreadState_Clear(t);
        std::string err = testing::internal::GetCapturedStderr();
        // Points back to the state's own item before the deletion, as outer ceases to exist at the
        // end of this round.
        t->exc_info = &t->exc_state;
        KvThreadState_Delete(t);
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        if (!verbose) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_NE(err.find("KvThreadState_Clear: warning: thread has an exception set\n"), std::string::npos) << err;
        EXPECT_NE(err.find("ValueError: left behind"), std::string::npos) << err;
        EXPECT_NE(err.find("KvThreadState_Clear: warning: thread still has a generator\n"), std::string::npos) << err;
        // No frame was pushed on this state, so the third kind of warning must be absent.
        EXPECT_EQ(err.find("still has a frame"), std::string::npos) << err;
    }
    // The configuration belongs to the interpreter that the other tests use as well.
    interp->config.verbose = savedVerbose;
}

TEST(LifecycleTest, DataStackChunksGrowByPowersOfTwoAndKeepASpare) {
    KvThreadState *t = _KvThreadState_New(KvInterpreterState_Get(), 0);
    ASSERT_NE(t, nullptr);
    // 1,048 words fit a 16 KiB chunk (8 x (1048 + 1000) bytes); 1,049 do not.
    KvObject **f1 = _KvThreadState_PushFrame(t, 1048);
    ASSERT_NE(f1, nullptr);
    KvDataStackChunk *root = t->datastack_chunk;
    EXPECT_EQ(root->size, 16384u);
    EXPECT_EQ(f1, root->data + 1);   // the root chunk skips one slot
    KvObject **f2 = _KvThreadState_PushFrame(t, 1049);
    ASSERT_NE(f2, nullptr);
    KvDataStackChunk *second = t->datastack_chunk;
    EXPECT_NE(second, root);
    // 8 x (1049 + 1000) is 16,392 bytes, 8 more than 16,384, so the size doubles once to 32,768.
    EXPECT_EQ(second->size, 32768u);
    EXPECT_EQ(f2, second->data);
    KvObject **f3 = _KvThreadState_PushFrame(t, 10);   // fits the current chunk
    // Frames in one chunk lie next to each other: the new frame begins where the 1,049 words of
    // the previous one end.
    EXPECT_EQ(f3, f2 + 1049);
    // Frames are popped in the reverse order of pushing. Popping sets the top back to the start of
    // the popped frame, so popping an older frame first would also give up the newer ones.
    _KvThreadState_PopFrame(t, f3);
    EXPECT_EQ(t->datastack_top, f3);
    // Popping the only frame of a non-root chunk keeps that chunk as the spare.
    _KvThreadState_PopFrame(t, f2);
    EXPECT_EQ(t->datastack_chunk, root);
    EXPECT_EQ(t->datastack_cached_chunk, second);
    // Going back to the root chunk brings back the top it had when it was left, just behind the
    // 1,048 words of f1.
    EXPECT_EQ(t->datastack_top, f1 + 1048);
    // Crossing the boundary again reuses the spare instead of allocating.
    KvObject **f4 = _KvThreadState_PushFrame(t, 2000);
    EXPECT_EQ(t->datastack_chunk, second);
    EXPECT_EQ(f4, second->data);
    EXPECT_EQ(t->datastack_cached_chunk, nullptr);
    _KvThreadState_PopFrame(t, f4);
    _KvThreadState_PopFrame(t, f1);
    KvThreadState_Clear(t);
    KvThreadState_Delete(t);
}

TEST(LifecycleTest, RunningMainIsRecordedOnce) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    EXPECT_EQ(_KvInterpreterState_IsRunningMain(interp), 0);
    ASSERT_EQ(_KvInterpreterState_SetRunningMain(interp), 0);
    EXPECT_EQ(_KvThreadState_RunsMainProgram(KvThreadState_Get()), 1);
    // A second claim is refused with an exception and does not disturb the first, so one matching
    // reset is enough at the end.
    EXPECT_EQ(_KvInterpreterState_SetRunningMain(interp), -1);
    // Takes the exception out of the thread state. The reference now belongs to the test and
    // nothing stays pending.
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    // Compares the exact type, so a subclass of InterpreterError would not pass.
    EXPECT_EQ(Kv_TYPE(exc), reinterpret_cast<KvTypeObject *>(KvExc_InterpreterError));
    KvObject *text = KvObject_Str(exc);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(text), "interpreter already running");
    Kv_DECREF(text);
    Kv_DECREF(exc);
    // Gives the mark back; the interpreter is shared, and a later claim would otherwise fail.
    _KvInterpreterState_SetNotRunningMain(interp);
    EXPECT_EQ(_KvInterpreterState_IsRunningMain(interp), 0);
}

TEST(LifecycleTest, DefaultFrameEvaluatorStandsForNoHook) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    void *core = reinterpret_cast<void *>(&_KvEval_EvalFrameDefault);
    // With no hook installed the core's own loop is reported, never a null pointer.
    EXPECT_EQ(_KvInterpreterState_GetEvalFrameFunc(interp), core);
    // Installing the core's loop is the same as installing nothing: specialisation stays on.
    _KvInterpreterState_SetEvalFrameFunc(interp, core);
    EXPECT_EQ(_KvInterpreterState_IsSpecializationEnabled(interp), 1);
    EXPECT_EQ(_KvInterpreterState_GetEvalFrameFunc(interp), core);
    // A null pointer is accepted as well and means the same as the core's loop.
    _KvInterpreterState_SetEvalFrameFunc(interp, nullptr);
    EXPECT_EQ(_KvInterpreterState_GetEvalFrameFunc(interp), core);
}

TEST(LifecycleDeathTest, FatalErrorsWriteHeaderAndRuntimeState) {
    // This style starts the test program anew for the child and runs this one test in it, instead
    // of continuing in a forked copy of a process with a live runtime.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Kv_FatalError("boom"), "Fatal Kavrel error: boom\nKavrel runtime state: initialized");
    EXPECT_DEATH(_Kv_FatalErrorFunc("some_func", "went wrong"), "Fatal Kavrel error: some_func: went wrong");
    EXPECT_DEATH(KvThreadState_Delete(KvThreadState_Get()), "is still current");
    // The expected text is a regular expression. The two dots match any two characters, which lets
    // them cover a pair of parentheses without escaping.
    EXPECT_DEATH(_KvThreadState_Init(), "_KvThreadState_Init: _KvThreadState_Init.. is for internal use only");
}

}  // namespace

namespace {

// In a child process: the parent's runtime stays up for the other tests.
void finalizeAndStartAgain() {
    // Taken before the first finalisation, to be compared with the values after the restart. Each
    // step that can fail exits with its own status from 10 to 17, so the status reported by the
    // parent names the step.
    const char *version = Kv_GetVersion();
    KvInterpreterState *first = KvInterpreterState_Main();
    if (Kv_FinalizeEx() != 0) std::exit(10);
    if (Kv_IsInitialized() != 0 || KvInterpreterState_Head() != nullptr) std::exit(11);
    if (Kv_FinalizeEx() != 0) std::exit(12);   // a second finalisation does nothing
    Kv_Initialize();
    if (!Kv_IsInitialized()) std::exit(13);
    // The main interpreter must come back at the same address and with ID 0, since its record is
    // part of the runtime and is not allocated.
    if (KvInterpreterState_Main() != first || KvInterpreterState_GetID(first) != 0) std::exit(14);
    if (Kv_GetVersion() != version) std::exit(15);
    // Raising an exception is a small test that the built-in types work again after they were torn
    // down.
    KvErr_SetString(KvExc_ValueError, "after restart");
    if (KvErr_Occurred() != KvExc_ValueError) std::exit(16);
    KvErr_Clear();
    // The second runtime must finalise as well: 0 is the success that the parent expects, 17 a
    // failure in this last step.
    std::exit(Kv_FinalizeEx() == 0 ? 0 : 17);
}

TEST(LifecycleDeathTest, FinalizeThenInitializeAgainGivesAFreshRuntime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(finalizeAndStartAgain(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(LifecycleTest, CurrentExceptionsMapsEachThreadToItsHandledException) {
    KvObject *exc = KvObject_CallNoArgs(KvExc_ValueError);
    ASSERT_NE(exc, nullptr);
    // Marks the exception as being handled, as inside an except block. That is separate from a
    // pending exception, so KvErr_Occurred plays no part here.
    KvErr_SetHandledException(exc);
    KvObject *map = _KvThread_CurrentExceptions();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(KvDict_Size(map), 1);
    // The keys are the thread identifiers from thread_id, not the small running numbers of
    // KvThreadState_GetID.
    KvObject *key = KvLong_FromUnsignedLong(KvThreadState_Get()->thread_id);
    KvObject *value = nullptr;
    // The result 1 means found, and value is then a new reference that has to be released.
    ASSERT_EQ(KvDict_GetItemRef(map, key, &value), 1);
    EXPECT_EQ(value, exc);
    Kv_XDECREF(value);
    KvObject *info = _KvErr_ExcInfoTupleOfStackEntry(_KvErr_GetTopmostException(KvThreadState_Get()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(KvTuple_GET_ITEM(info, 0), KvExc_ValueError);
    EXPECT_EQ(KvTuple_GET_ITEM(info, 1), exc);
    // The exception was made by calling its type and was not raised, so it has no traceback and
    // the third place holds None.
    EXPECT_EQ(KvTuple_GET_ITEM(info, 2), Kv_None);
    Kv_DECREF(info);
    // Ends the handled state before the test gives up its own reference, so later tests start
    // without one.
    KvErr_SetHandledException(nullptr);
    Kv_DECREF(key);
    Kv_DECREF(map);
    Kv_DECREF(exc);
}

}  // namespace

namespace {

// Fetches and thereby clears the pending exception, and returns its text without the type name.
// kvtest::pendingMessage(), used further down, puts the type in front, as in "TypeError: dict
// expected".
std::string pendingMessage() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    KvObject *s = KvObject_Str(exc);
    // s is tested first, because converting the exception to text can itself fail.
    std::string out = s && KvUnicode_AsUTF8(s) ? KvUnicode_AsUTF8(s) : "<error>";
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    return out;
}

TEST(LifecycleTest, InterpreterIdsFromObjects) {
    KvObject *zero = KvLong_FromLong(0);
    KvObject *minus = KvLong_FromLong(-1);
    KvObject *big = KvLong_FromLong(12345);
    KvObject *real = KvFloat_FromDouble(1.5);
    EXPECT_EQ(_KvInterpreterState_LookUpIDObject(zero), KvInterpreterState_Main());
    // -1 is the failure value, and here it is also the value passed in. The message is what shows
    // that the number was refused and not handed through.
    EXPECT_EQ(_KvInterpreterState_ObjectToID(minus), -1);
    EXPECT_EQ(pendingMessage(), "interpreter ID must be a non-negative int, got -1");
    EXPECT_EQ(_KvInterpreterState_ObjectToID(real), -1);
    EXPECT_EQ(pendingMessage(), "interpreter ID must be an int, got float");
    // 12345 is a well-formed ID, so the conversion succeeds and the failure comes from the search
    // for an interpreter that has it.
    EXPECT_EQ(_KvInterpreterState_LookUpIDObject(big), nullptr);
    EXPECT_EQ(pendingMessage(), "unrecognized interpreter ID 12345");
    KvObject *id = _KvInterpreterState_GetIDObject(KvInterpreterState_Main());
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(KvLong_AsLong(id), 0);
    for (KvObject *o : {zero, minus, big, real, id}) Kv_DECREF(o);
}

}  // namespace

// ---- start-up sequence, path calculation, exit helpers ----------------------------------

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/lifecycle.h"
#include "internal/obmalloc.h"
#include "internal/pathconfig.h"
#include "test_support.h"

namespace {

// The source tree: this file lies in its tests/capi folder.
const std::string kSourceDir = [] {
    // KV_SOURCE_DIR is a macro supplied by the build. It must not end in a slash, since the tests
    // append "/Lib" to it and compare whole strings.
    return std::string(KV_SOURCE_DIR);
}();

std::string utf8(KvObject *s) { return s && KvUnicode_Check(s) ? KvUnicode_AsUTF8(s) : std::string("<none>"); }

std::string wide(const Kv_wchar *w) {
    if (!w) return "<null>";
    KvObject *s = KvUnicode_FromWideChar(w, -1);
    std::string r = utf8(s);
    Kv_XDECREF(s);
    return r;
}

// The calculation reports paths in the platform's notation ("C:\dir"); the expectations
// below name host folders.
std::string hostForm(std::string s) {
    // Drops the two characters "C:" and keeps the backslash, which the loop then turns into the
    // leading slash: "C:\dir\x" becomes "/dir/x". Other drive letters are left in place, so a
    // wrong drive still fails the comparison.
    if (s.rfind("C:\\", 0) == 0) s.erase(0, 2);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

// The other way: each ";"-separated absolute piece goes on drive C:, and every "/" becomes a
// backslash, as the calculation's inputs name paths.
std::string windowsForm(const std::string &s) {
    // "/a;/b" becomes "C:\a;C:\b", while a relative piece such as "prog.exe" gets no drive. Empty
    // pieces are kept, so the number of separators does not change and an empty text stays empty.
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(';', start);
        std::string piece = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty() && piece[0] == '/') piece = "C:" + piece;
        for (char &c : piece)
            if (c == '/') c = '\\';
        out += piece;
        // The last piece has no separator behind it, so the function returns before adding one.
        if (end == std::string::npos) return out;
        out += ';';
        start = end + 1;
    }
}

TEST(LifecycleStartUp, ModulesBuiltinsSysAndMainArePresent) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    ASSERT_NE(interp->modules, nullptr);
    ASSERT_NE(interp->sysdict, nullptr);
    ASSERT_NE(interp->builtins, nullptr);
    // The dictionary lookups in this test return borrowed references, so none of them is released.
    for (const char *name : {"sys", "builtins", "__main__"})
        EXPECT_NE(KvDict_GetItemString(interp->modules, name), nullptr) << name;
    for (const char *name : {"len", "print", "ValueError", "ExceptionGroup", "IOError"})
        EXPECT_NE(KvDict_GetItemString(interp->builtins, name), nullptr) << name;
    KvObject *mainDict = KvModule_GetDict(KvDict_GetItemString(interp->modules, "__main__"));
    // In __main__ the name refers to the builtins module itself, not to the module's dictionary,
    // which is what interp->builtins holds.
    EXPECT_EQ(KvDict_GetItemString(mainDict, "__builtins__"), KvDict_GetItemString(interp->modules, "builtins"));
    for (const char *name : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        KvObject *stream = KvDict_GetItemString(interp->sysdict, name);
        ASSERT_NE(stream, nullptr) << name;
        EXPECT_NE(stream, Kv_None) << name;
    }
    // Both names must refer to one stream object; the dunder names are what a program uses to get
    // back a stream it has replaced.
    EXPECT_EQ(KvDict_GetItemString(interp->sysdict, "stdout"), KvDict_GetItemString(interp->sysdict, "__stdout__"));
    // The table stores tagged words: the address of None with its lowest bit set. A comparison
    // with the plain pointer would fail.
    EXPECT_EQ(interp->common_consts[7], reinterpret_cast<uintptr_t>(Kv_None) | 1u);
    // The interpreter keeps a direct pointer to len, which has to be the very object found in the
    // builtins dictionary.
    EXPECT_EQ(interp->callable_len, KvDict_GetItemString(interp->builtins, "len"));
    // Changes of the builtins dict are counted for cached look-ups.
    uint8_t before = interp->counters.builtins_changes;
    // Adds a name and removes it again. That changes the dictionary enough to be counted and
    // leaves it with the names it had before.
    ASSERT_EQ(KvDict_SetItemString(interp->builtins, "_lifecycle_probe", Kv_None), 0);
    ASSERT_EQ(KvDict_DelItemString(interp->builtins, "_lifecycle_probe"), 0);
    EXPECT_GT(interp->counters.builtins_changes, before);
}

TEST(LifecycleStartUp, BuildTreeFindsTheSourceLibFolder) {
    // The test programs sit next to a kvbuilddir.txt, so this is a build-tree start-up.
    const KvConfig *config = &KvInterpreterState_Get()->config;
    EXPECT_EQ(config->_is_kavrel_build, 1);
    std::string stdlib = hostForm(wide(config->stdlib_dir));
    EXPECT_EQ(stdlib, kSourceDir + "/Lib");
    EXPECT_EQ(hostForm(wide(config->prefix)), kSourceDir);
    ASSERT_EQ(config->module_search_paths_set, 1);
    bool hasLib = false;
    // The entries are brought into host form before comparing, because the configuration stores
    // them with a drive and backslashes.
    for (Kv_ssize_t i = 0; i < config->module_search_paths.count; i++)
        hasLib = hasLib || hostForm(wide(config->module_search_paths.entries[i])) == stdlib;
    EXPECT_TRUE(hasLib);
    // The process-wide settings report what the runtime uses, joined with ";".
    std::string path = wide(Kv_GetPath());
    // Kv_GetPath returns one text with the entries joined, so this looks for the library folder
    // inside it, in the platform's notation on both sides.
    EXPECT_NE(path.find(wide(config->stdlib_dir)), std::string::npos) << path;
    EXPECT_EQ(hostForm(wide(Kv_GetPrefix())), kSourceDir);
}

// A scratch folder tree for the path calculation.
class PathCalc : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the X characters in place, so it needs this writable string. The
        // finished name is read back from it.
        std::string tmpl = kvtest::tempPath("kvpathXXXXXX");
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // The quotes keep a folder name with spaces in one piece for the shell.
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Makes each folder on the way down: "src/Lib/importlib" makes src, then src/Lib, then
    // src/Lib/importlib below root. The result of mkdir() is ignored because several files of a
    // test may share a folder.
    void mkdirs(const std::string &rel) {
        std::string path = root;
        size_t i = 0;
        while (i <= rel.size()) {
            size_t j = rel.find('/', i);
            // The last part has no slash behind it, so its end is the end of the text. i then
            // becomes size + 1, which ends the loop.
            if (j == std::string::npos) j = rel.size();
            path += "/" + rel.substr(i, j - i);
            ::mkdir(path.c_str(), 0755);
            i = j + 1;
        }
    }
    void file(const std::string &rel, const std::string &text = "", bool exec = false) {
        // Without a slash rfind() gives npos and substr() returns the whole name. dir then equals
        // rel, which means that the file lies directly in root and no folder is needed.
        std::string dir = rel.substr(0, rel.rfind('/'));
        if (dir != rel) mkdirs(dir);
        std::ofstream(root + "/" + rel) << text;
        if (exec) ::chmod((root + "/" + rel).c_str(), 0755);
    }
    // Runs the calculation; inputs not named are None. Inputs are written as host paths and
    // handed over in the platform's notation. Returns the config dict (owned).
    KvObject *calc(const std::vector<std::pair<const char *, std::string>> &inputs,
                   const std::vector<std::pair<const char *, std::string>> &config = {}) {
        // globals is the namespace that the calculation runs in, with the configuration reachable
        // in it as "config". Inputs go into the outer dictionary, settings and results into the
        // inner one.
        KvObject *globals = KvDict_New();
        KvObject *cdict = KvDict_New();
        // The dictionary takes a reference of its own, so cdict still belongs to this function and
        // outlives globals.
        KvDict_SetItemString(globals, "config", cdict);
        KvObject *zero = KvLong_FromLong(0);
        KvObject *warn = KvLong_FromLong(warnings ? 1 : 0);
        KvDict_SetItemString(cdict, "pathconfig_warnings", warn);
        Kv_DECREF(warn);
        KvDict_SetItemString(cdict, "_is_kavrel_build", zero);   // the program only ever sets it
        Kv_DECREF(zero);
        for (auto &kv : inputs) setText(globals, kv.first, windowsForm(kv.second));
        for (auto &kv : config) setText(cdict, kv.first, windowsForm(kv.second));
        int rc = _KvGetpath_Run(globals);
        // Empties the namespace before letting go of it: functions defined in it refer back to it,
        // and the cycle would keep it alive past the release.
        KvDict_Clear(globals);
        Kv_DECREF(globals);
        // The exception stays pending on this path, so the caller can read it with
        // kvtest::pendingMessage().
        if (rc < 0) {
            Kv_DECREF(cdict);
            return nullptr;
        }
        return cdict;
    }
    // Makes the string, stores it and releases its own reference; the dictionary keeps the value
    // alive.
    static void setText(KvObject *d, const char *key, const std::string &v) {
        KvObject *s = KvUnicode_FromString(v.c_str());
        KvDict_SetItemString(d, key, s);
        Kv_DECREF(s);
    }
    // Turns a result into comparable text: numbers in decimal, lists joined with ";", paths in
    // host form. A missing key gives "<missing>" and a None value "None", so the two can be told
    // apart in a failure.
    static std::string get(KvObject *d, const char *key) {
        KvObject *v = KvDict_GetItemString(d, key);
        if (!v) return "<missing>";
        if (v == Kv_None) return "None";
        if (KvLong_Check(v)) return std::to_string(KvLong_AsLong(v));
        if (KvList_Check(v)) {
            std::string out;
            for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(v); i++)
                out += (i ? ";" : "") + hostForm(utf8(KvList_GET_ITEM(v, i)));
            return out;
        }
        return hostForm(utf8(v));
    }
    std::string root;
    bool warnings = false;   // the program's warn() writes to standard error
};

TEST_F(PathCalc, InstalledTreeIsFoundFromTheExecutableByItsLandmark) {
    // Long folder names: nothing in the calculation may depend on a fixed buffer size.
    std::string deep = "inst/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(120, 'f');
    // The tree holds what the search needs: an executable in bin and the file Lib/os.kv that marks
    // the folder above as the prefix.
    file(deep + "/bin/ulmar", "", true);
    file(deep + "/Lib/os.kv");
    std::string prefix = root + "/" + deep;
    KvObject *c = calc({{"real_executable", prefix + "/bin/ulmar"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(get(c, "prefix"), prefix);
    EXPECT_EQ(get(c, "exec_prefix"), prefix);
    EXPECT_EQ(get(c, "base_prefix"), prefix);
    EXPECT_EQ(get(c, "stdlib_dir"), prefix + "/Lib");
    EXPECT_EQ(get(c, "executable"), prefix + "/bin/ulmar");
    EXPECT_EQ(get(c, "_is_kavrel_build"), "0");
    // The order is part of the result: the zip beside the program, the prefix, its Lib folder, the
    // program's own folder. The zip is listed although this test makes no such file.
    EXPECT_EQ(get(c, "module_search_paths"),
              prefix + "/bin/kavrel316.zip;" + prefix + ";" + prefix + "/Lib;" + prefix + "/bin");
    EXPECT_EQ(get(c, "module_search_paths_set"), "1");
    Kv_DECREF(c);
}

TEST_F(PathCalc, BuildTreeUsesKvbuilddirTxtAndTheSourceLib) {
    // The tree has no Lib/os.kv, the file that marks the installed tree above, so the prefix has
    // to come by way of kvbuilddir.txt.
    file("src/Lib/importlib/__init__.kv");
    file("src/build-x/bin/ulmar", "", true);
    file("src/build-x/bin/kvbuilddir.txt", ".\n");
    KvObject *c = calc({{"real_executable", root + "/src/build-x/bin/ulmar"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    // The program lies in src/build-x/bin, and the prefix is src, two folders further up, where
    // the Lib folder is.
    EXPECT_EQ(get(c, "prefix"), root + "/src");
    EXPECT_EQ(get(c, "stdlib_dir"), root + "/src/Lib");
    EXPECT_EQ(get(c, "_is_kavrel_build"), "1");
    Kv_DECREF(c);
}

TEST_F(PathCalc, StepsSeenFromOutside) {
    // One row per step whose effect a program sees: files to make, inputs, configuration,
    // the result looked at, and a text the warnings must hold ("": not looked at).
    struct Case {
        // The first text of a pair is a path below root. Inputs and config hold host paths, which
        // calc() translates, and want is compared after the result was translated back.
        std::vector<std::pair<std::string, std::string>> files;   // path -> text
        std::vector<std::pair<const char *, std::string>> inputs, config;
        const char *key;
        std::string want, errHas;
    } cases[] = {
        // A program name that names an existing "<name>.exe" takes the suffix: the platform
        // goes by the suffix, so no permission bit is needed.
        {{{"a/prog.exe", ""}}, {{"real_executable", root + "/a/prog.exe"}}, {{"program_name", root + "/a/prog"}},
         "program_name", root + "/a/prog.exe", ""},
        // Without any other hint the executable is looked for along PATH, split at ";".
        {{{"p1/other", ""}, {"p2/prog.exe", ""}}, {{"ENV_PATH", root + "/p1;" + root + "/p2"}},
         {{"program_name", "prog.exe"}}, "executable", root + "/p2/prog.exe", ""},
        // Only "exe" and "dll" names lose their extension before "._pth" is added.
        {{{"lib/core.so", ""}, {"lib/core._pth", "wrong\n"}, {"lib/core.so._pth", "right\n"}},
         {{"library", root + "/lib/core.so"}}, {}, "module_search_paths", root + "/lib/right", ""},
        {{{"lib/core.DLL", ""}, {"lib/core._pth", "right\n"}}, {{"library", root + "/lib/core.DLL"}}, {},
         "module_search_paths", root + "/lib/right", ""},
        // A name that merely ends in those letters keeps them: there is no extension to lose.
        {{{"lib/coredll", ""}, {"lib/coredll._pth", "right\n"}, {"._pth", "wrong\n"}}, {{"library", root + "/lib/coredll"}},
         {}, "module_search_paths", root + "/lib/right", ""},
        // The hints quote the home as its representation.
        {{{"inst/Lib/os.kv", ""}, {"inst/bin/ulmar", ""}}, {{"real_executable", root + "/inst/bin/ulmar"}},
         {{"home", root + "/inst;" + root + "/gone"}}, "exec_prefix", root + "/gone",
         "WARN: Could not find the platform standard library directory! The Kavrel 'home' directory was set to '" +
             [&] {
                 // A representation doubles its backslashes, so "C:\x" has to be looked for as
                 // "C:\\x".
                 std::string s = windowsForm(root + "/inst;" + root + "/gone"), out;
                 for (char ch : s) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
                 return out;
             }() +
             "', is this correct?\n"},
        // Nothing found: the current folder is the prefix, and the warning names no value.
        {{{"bare/bin/ulmar", ""}}, {{"real_executable", root + "/bare/bin/ulmar"}}, {}, "prefix", root,
         "Could not find platform independent libraries <prefix>\n"},
    };
    // Remembers the working folder, which the test changes for the whole process.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(root.c_str()), 0);   // the folder the last row falls back on
    // Makes calc() set pathconfig_warnings to 1, as the last two rows look for a warning on
    // standard error.
    warnings = true;
    int row = 0;
    for (const Case &c : cases) {
        // The row number goes into each failure message, since the rows share the checks below.
        SCOPED_TRACE("row " + std::to_string(row++));
        // The files are made without the executable bit, so a row that finds a program does so by
        // its name.
        for (const auto &f : c.files) file(f.first, f.second);
        // Just the calculation is captured. The text is fetched before the assertion on d, so the
        // capture has ended even when the row fails there.
        testing::internal::CaptureStderr();
        KvObject *d = calc(c.inputs, c.config);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(d, nullptr) << kvtest::pendingMessage();
        EXPECT_EQ(get(d, c.key), c.want);
        if (!c.errHas.empty()) EXPECT_NE(err.find(c.errHas), std::string::npos) << err;
        Kv_DECREF(d);
        // The star stands outside the quotes so that the shell expands it. root itself has to
        // stay, as it is the current folder during the loop.
        std::string cmd = "rm -rf '" + root + "'/*";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Leaves the scratch folder before TearDown() removes it.
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(PathCalc, ExplicitSettingsWin) {
    file("inst/bin/ulmar", "", true);
    file("inst/Lib/os.kv");
    std::string exe = root + "/inst/bin/ulmar";
    // A search path set by the embedder is final; no prefix is looked for.
    KvObject *c = calc({{"real_executable", exe}, {"kv_setpath", "/a;/b"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(get(c, "module_search_paths"), "/a;/b");
    EXPECT_EQ(get(c, "prefix"), "");
    Kv_DECREF(c);
    // A home names the prefix, and "prefix;exec_prefix" splits.
    c = calc({{"real_executable", exe}}, {{"home", "/h1;/h2"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(get(c, "prefix"), "/h1");
    EXPECT_EQ(get(c, "exec_prefix"), "/h2");
    EXPECT_EQ(get(c, "stdlib_dir"), "/h1/Lib");
    Kv_DECREF(c);
    // KAVRELPATH entries come first, made absolute.
    c = calc({{"real_executable", exe}}, {{"kavrelpath_env", "/p1;/p2/../p3"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(get(c, "module_search_paths").rfind("/p1;/p3;", 0), 0u) << get(c, "module_search_paths");
    Kv_DECREF(c);
}

TEST_F(PathCalc, VirtualEnvironmentReportsItsOwnPrefix) {
    file("inst/bin/ulmar", "", true);
    file("inst/Lib/os.kv");
    file("venv/bin/ulmar", "", true);
    // The home line names the folder that holds the base program, not the prefix; base_prefix is
    // then the folder above, inst.
    file("venv/kvvenv.cfg", "include-system-site = false\nhome = " + root + "/inst/bin\n");
    // The real executable is the installed program, while the environment names the one in the
    // virtual environment. The file beside that second one decides about prefix and executable.
    KvObject *c = calc({{"real_executable", root + "/inst/bin/ulmar"}, {"ENV_KAVRELEXECUTABLE", root + "/venv/bin/ulmar"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(get(c, "prefix"), root + "/venv");
    EXPECT_EQ(get(c, "base_prefix"), root + "/inst");
    EXPECT_EQ(get(c, "executable"), root + "/venv/bin/ulmar");
    Kv_DECREF(c);
}

TEST_F(PathCalc, PthFileIsolatesAndListsTheWholeSearchPath) {
    file("app/ulmar", "", true);
    // Covers the kinds of line in one file: a plain entry, a comment, "import site", which turns
    // site_import on, another import, which adds no entry, and an entry with blanks and a trailing
    // comment to be cut off.
    file("app/ulmar._pth", "one\n# a comment\nimport site\nimport other\n  two  # trailing\n");
    KvObject *c = calc({{"real_executable", root + "/app/ulmar"}});
    ASSERT_NE(c, nullptr) << kvtest::pendingMessage();
    // The entries are relative to the folder of the path file. The usual zip and Lib entries are
    // absent, as the file replaces the search path as a whole.
    EXPECT_EQ(get(c, "module_search_paths"), root + "/app/one;" + root + "/app/two");
    EXPECT_EQ(get(c, "isolated"), "1");
    EXPECT_EQ(get(c, "use_environment"), "0");
    EXPECT_EQ(get(c, "site_import"), "1");
    EXPECT_EQ(get(c, "safe_path"), "1");
    Kv_DECREF(c);
    // A path file of 32 KiB is refused.
    file("big/ulmar", "", true);
    // 32,768 bytes is the smallest size that is refused; NativeHelpers reads a file of 32,767
    // bytes successfully.
    file("big/ulmar._pth", std::string(32768, 'x'));
    // calc() returns null here and has already released its dictionaries, so there is nothing to
    // give back.
    EXPECT_EQ(calc({{"real_executable", root + "/big/ulmar"}}), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "MemoryError: cannot read file larger than 32KB during initialization");
}

TEST_F(PathCalc, RegistryEntriesFollowTheZipWhenTheEnvironmentCounts) {
    // The default value of each subkey of the per-version key adds its entries; the key's
    // own value (empty here for the current user's key, which has none) only counts when
    // neither a home nor a standard library is known.
    const char *setUp =
        "import winreg\n"
        "K = r'SOFTWARE\\Kavrel\\KavrelCore\\3.16\\KavrelPath'\n"
        "winreg.SetValue(winreg.HKEY_CURRENT_USER, K + r'\\extra', winreg.REG_SZ, r'C:\\r1;C:\\r2')\n"
        "winreg.SetValue(winreg.HKEY_LOCAL_MACHINE, K, winreg.REG_SZ, r'C:\\core')\n";
    // The keys are deleted from the innermost outwards, because a key that still has subkeys
    // cannot be deleted. The try lets the loop pass over keys that one of the two roots does not
    // have.
    const char *tearDown =
        "import winreg\n"
        "K = r'SOFTWARE\\Kavrel\\KavrelCore\\3.16\\KavrelPath'\n"
        "winreg.DeleteKey(winreg.HKEY_CURRENT_USER, K + r'\\extra')\n"
        "for root in (winreg.HKEY_CURRENT_USER, winreg.HKEY_LOCAL_MACHINE):\n"
        "    for k in (K, r'SOFTWARE\\Kavrel\\KavrelCore\\3.16', r'SOFTWARE\\Kavrel\\KavrelCore', r'SOFTWARE\\Kavrel'):\n"
        "        try:\n"
        "            winreg.DeleteKey(root, k)\n"
        "        except OSError:\n"
        "            pass\n";
    ASSERT_EQ(KvRun_SimpleString(setUp), 0);
    file("app/bin/ulmar", "", true);
    file("app/bin/kavrel316.zip");   // the prefix, without a standard library folder
    const std::string bin = root + "/app/bin";
    // The first case shows both sources of entries, and the empty piece in ";;" is the current
    // user's key without a value of its own. With a home, /core drops out but the subkey's entries
    // stay. With use_environment at 0 the registry adds nothing.
    struct Case {
        std::vector<std::pair<const char *, std::string>> config;
        std::string want;
    } cases[] = {
        {{}, bin + "/kavrel316.zip;/r1;/r2;;/core;" + bin + ";" + bin + "/Lib"},
        {{{"home", root + "/h"}}, bin + "/kavrel316.zip;/r1;/r2;" + root + "/h;" + root + "/h/Lib;" + bin},
        {{{"use_environment", ""}}, bin + "/kavrel316.zip;" + bin + ";" + bin + "/Lib"},
    };
    // The calculation gets the module through its namespace. calc() does not put it there, so the
    // loop below builds the two dictionaries itself.
    KvObject *winreg = KvImport_ImportModule("winreg");
    ASSERT_NE(winreg, nullptr) << kvtest::pendingMessage();
    for (const Case &c : cases) {
        KvObject *globals = KvDict_New();
        KvObject *cdict = KvDict_New();
        KvDict_SetItemString(globals, "config", cdict);
        KvDict_SetItemString(globals, "winreg", winreg);
        setText(globals, "real_executable", windowsForm(bin + "/ulmar"));
        KvObject *zero = KvLong_FromLong(0);
        KvDict_SetItemString(cdict, "pathconfig_warnings", zero);
        for (auto &kv : c.config) {
            // An empty text in the table stands for the number 0, since use_environment is a
            // number and the table's fields are texts.
            if (kv.second.empty())
                KvDict_SetItemString(cdict, kv.first, zero);
            else
                setText(cdict, kv.first, windowsForm(kv.second));
        }
        Kv_DECREF(zero);
        int rc = _KvGetpath_Run(globals);
        // Checks in this loop are not fatal, so a failing case still gets to the registry clean-up
        // after it.
        EXPECT_EQ(rc, 0) << kvtest::pendingMessage();
        if (rc == 0) EXPECT_EQ(get(cdict, "module_search_paths"), c.want);
        KvDict_Clear(globals);
        Kv_DECREF(globals);
        Kv_DECREF(cdict);
    }
    Kv_DECREF(winreg);
    ASSERT_EQ(KvRun_SimpleString(tearDown), 0);
}

TEST_F(PathCalc, NativeHelpers) {
    KvObject *g = KvDict_New();
    // Puts the helpers into a plain dictionary, so they can be called one at a time without
    // running the calculation.
    ASSERT_EQ(_KvGetpath_InstallNatives(g, 0), 0);
    // Takes over the references in args: KvTuple_SET_ITEM steals them and releasing the tuple
    // drops them. The arguments of a table row can therefore be used for one call.
    auto call = [&](const char *name, std::vector<KvObject *> args) {
        KvObject *f = KvDict_GetItemString(g, name);
        KvObject *t = KvTuple_New(static_cast<Kv_ssize_t>(args.size()));
        for (size_t i = 0; i < args.size(); i++) KvTuple_SET_ITEM(t, static_cast<Kv_ssize_t>(i), args[i]);
        KvObject *r = KvObject_Call(f, t, nullptr);
        Kv_DECREF(t);
        // A string result is compared as it is, any other by its representation, and a failure as
        // "Type: message", so that one text column can hold all three.
        std::string s = r ? (KvUnicode_Check(r) ? utf8(r) : kvtest::repr(r)) : kvtest::pendingMessage();
        Kv_XDECREF(r);
        return s;
    };
    auto str = [](const char *s) { return KvUnicode_FromString(s); };
    file("f32767", std::string(32767, 'a'));
    // Mixes both line endings, a blank line and a last line without an ending, which must still
    // count: four lines in total.
    file("lines", "a\r\nb\n\nc");
    file("bytes", "ok\xff\n\n");
    file("prog.exe", "");
    file("prog", "");
    ASSERT_EQ(::symlink((root + "/prog").c_str(), (root + "/link").c_str()), 0);
    // Opening a pipe for reading waits until somebody opens it for writing. A helper that opened
    // it before checking the file type would hang the test.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    const std::string longPart(32767, 'a');
    // Makes a new string with the platform's name of something below root; the table row that uses
    // it owns the reference.
    auto w = [&](const std::string &rel) { return str(windowsForm(root + "/" + rel).c_str()); };
    struct Case {
        const char *fn;
        std::vector<KvObject *> args;
        std::string want;   // a trailing "*": the result only starts with the text before it
    } cases[] = {
        // Joining starts at the last absolute part, skips None and normalises the result.
        {"joinpath", {str("C:\\a"), Kv_NewRef(Kv_None), str("b"), str("C:\\c"), str("d")}, "C:\\c\\d"},
        {"joinpath", {str("C:\\a"), str("D:\\b"), str("c")}, "D:\\b\\c"},
        {"joinpath", {str("C:\\v\\bin"), str("..\\b")}, "C:\\v\\b"},
        {"joinpath", {str("C:\\v\\bin"), str("\\x/y")}, "C:\\x\\y"},
        {"joinpath", {}, ""},
        {"joinpath", {str("a"), KvLong_FromLong(1)}, "TypeError: all arguments to joinpath() must be str or None"},
        // Past the longest path the system combines the join fails; one long part alone is kept.
        {"joinpath", {str(("C:\\" + longPart).c_str()), str("x")}, "SystemError: failed to join paths"},
        {"joinpath", {str(longPart.c_str())}, longPart},
        // Only a backslash separates here.
        {"dirname", {str("C:\\x\\y\\z")}, "C:\\x\\y"},
        {"dirname", {str("C:\\")}, "C:"},
        {"dirname", {str("C:")}, ""},
        {"dirname", {str("C:\\x/y")}, "C:"},
        {"basename", {str("C:\\x\\y/z")}, "y/z"},
        {"basename", {str("z")}, "z"},
        {"basename", {Kv_NewRef(Kv_None)}, "TypeError: basename() argument must be str, not None"},
        {"hassuffix", {str("A.EXE"), str(".exe")}, "True"},
        {"hassuffix", {str("PROGRAMM.ÄXE"), str(".äxe")}, "True"},
        {"hassuffix", {str("a.ex"), str(".exe")}, "False"},
        {"hassuffix", {str("a")}, "TypeError: hassuffix expected 2 arguments, got 1"},
        {"isabs", {str("rel\\x")}, "False"},
        {"isabs", {str("\\rooted")}, "False"},
        {"isabs", {str("C:\\x")}, "True"},
        {"isxfile", {w("prog.exe")}, "True"},
        {"isxfile", {w("prog")}, "False"},
        {"isfile", {w("prog")}, "True"},
        {"isdir", {str(windowsForm(root).c_str())}, "True"},
        {"abspath", {str("C:\\a\\.\\b\\..\\c")}, "C:\\a\\c"},
        {"readlines", {w("lines")}, "['a', 'b', '', 'c']"},
        {"readlines", {w("bytes")}, "['ok\\udcff', '']"},
        // Only a regular file is read: a pipe nobody writes is refused at once, as a folder is.
        {"readlines", {w("fifo")}, "PermissionError: [Errno 13]*"},
        {"readlines", {str(windowsForm(root).c_str())}, "PermissionError: [Errno 13]*"},
        // A link resolves to its target, named without the long-path prefix.
        {"realpath", {w("link")}, windowsForm(root + "/prog")},
        {"realpath", {w("missing")}, "FileNotFoundError*"},
        {"realpath", {KvUnicode_FromStringAndSize("C:\\a\0b", 6)}, "ValueError: path contains embedded nulls"},
    };
    for (Case &c : cases) {
        std::string got = call(c.fn, c.args);
        // The star form is for system errors, whose text goes on after the type or number with
        // details this table does not fix.
        if (!c.want.empty() && c.want.back() == '*')
            EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.fn;
        else
            EXPECT_EQ(got, c.want) << c.fn;
    }
    // The largest accepted file has no line ending, so it comes back as one line. It is checked by
    // count, as its text would be a very long table entry.
    KvObject *path = w("f32767");
    KvObject *r = KvObject_CallOneArg(KvDict_GetItemString(g, "readlines"), path);
    Kv_DECREF(path);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(KvList_GET_SIZE(r), 1);
    Kv_DECREF(r);
    KvDict_Clear(g);
    Kv_DECREF(g);
}

TEST(LifecyclePaths, SettersGettersAndTheFirstSearchPathEntry) {
    // Written out unit by unit with their terminating zeros. Being static they last as long as the
    // process, so it does not matter whether a setter copies its argument.
    static const Kv_wchar kHome[] = {'/', 'h', 0}, kPath[] = {'/', 'x', ';', '/', 'y', 0}, kEmpty[] = {0};
    Kv_SetKavrelHome(kHome);
    Kv_SetPath(kPath);
    EXPECT_EQ(wide(Kv_GetPath()), "/x;/y");
    // With a home set, Kv_SetPath reports the home itself as the library folder: "/h", without
    // "/Lib" added.
    EXPECT_EQ(wide(_Kv_GetStdlibDir()), "/h");
    EXPECT_EQ(wide(Kv_GetPrefix()), "");
    // An empty home counts as none, so the getter gives null and not an empty text.
    Kv_SetKavrelHome(kEmpty);
    EXPECT_EQ(Kv_GetKavrelHome(), nullptr);
    Kv_SetKavrelHome(nullptr);
    Kv_SetPath(kPath);
    EXPECT_EQ(_Kv_GetStdlibDir(), nullptr);   // stored empty without a home
    // Start-up's results are what the getters report again after an update.
    ASSERT_EQ(_KvPathConfig_UpdateGlobal(&KvInterpreterState_Get()->config).kind, 0);
    EXPECT_NE(wide(Kv_GetPath()), "/x;/y");

    std::string tmpl = kvtest::tempPath("kvfirstXXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::string script = std::string(tmpl) + "/s.kv";
    std::ofstream(script) << "";
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Entries come in the platform's notation: drive C: and backslashes.
    auto win = [](std::string p) {
        for (char &ch : p)
            if (ch == '/') ch = '\\';
        return "C:" + p;
    };
    // The full path is taken before the split, so a "/" inside the folder part becomes a
    // backslash and ".." is resolved: C:\tmp/kvfirstX\s.kv gives C:\tmp\kvfirstX.
    std::string mixed = win(tmpl);
    // Swaps the last separator for a slash, so the folder part itself holds both kinds.
    mixed[mixed.rfind('\\')] = '/';
    // The folder's own name, used below to leave the folder with ".." and enter it again.
    std::string name = std::string(tmpl).substr(std::string(tmpl).rfind('/') + 1);
    // With -m the entry is the working folder and with -c it is empty. A script gives its folder
    // whether or not it exists, and for a script in the root the backslash is kept: "C:\", not
    // "C:".
    struct Case {
        std::string arg;
        std::string want;   // "<none>": no entry
    } cases[] = {{"-m", win(cwd)},
                 {"-c", ""},
                 {script, win(tmpl)},
                 {"no-such-script", win(cwd)},
                 {"/s.kv", "C:\\"},
                 {mixed + "\\s.kv", win(tmpl)},
                 {win(tmpl) + "\\..\\" + name + "\\s.kv", win(tmpl)},
                 {win(tmpl) + "/s.kv", win(tmpl)}};
    for (const Case &c : cases) {
        KvObject *s = KvUnicode_FromString(c.arg.c_str());
        // The wide copy is allocated for the caller and freed with KvMem_Free below. argv merely
        // points at it, so it has to last until the call is over.
        Kv_wchar *w = KvUnicode_AsWideCharString(s, nullptr);
        KvWideStringList argv{1, &w};
        KvObject *entry = nullptr;
        int rc = _KvPathConfig_FirstPathEntry(&argv, &entry);
        EXPECT_EQ(rc, 1) << c.arg;
        EXPECT_EQ(utf8(entry), c.want) << c.arg;
        Kv_XDECREF(entry);
        KvMem_Free(w);
        Kv_DECREF(s);
    }
    KvWideStringList none{0, nullptr};
    KvObject *entry = nullptr;
    // An empty argument list gives 0, meaning that there is no entry, in contrast to the 1 with an
    // empty text that "-c" gives.
    EXPECT_EQ(_KvPathConfig_FirstPathEntry(&none, &entry), 0);
    // The script goes first, because rmdir() removes empty folders only.
    std::remove(script.c_str());
    ::rmdir(tmpl.c_str());
}

// Folders deeper than the classic 260-character path buffer still give their entry, for a
// script and for -m alike: dropping the entry would leave a module beside the program, or in
// the working directory, unimportable.
TEST(LifecyclePathConfig, FirstEntryOfLongFolders) {
    std::string tmpl = kvtest::tempPath("kvlongXXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::vector<std::string> made;
    std::string dir = tmpl;
    // Each round adds 41 characters until the path has at least 300, so the list holds folders on
    // both sides of the 260 limit. Each level is made separately, since mkdir() does not make
    // parents.
    while (dir.size() < 300) {
        dir += "/" + std::string(40, 'd');
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        made.push_back(dir);
    }
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    auto entryFor = [](const std::string &arg) {
        KvObject *s = KvUnicode_FromString(arg.c_str());
        Kv_wchar *w = KvUnicode_AsWideCharString(s, nullptr);
        KvWideStringList argv{1, &w};
        KvObject *entry = nullptr;
        int rc = _KvPathConfig_FirstPathEntry(&argv, &entry);
        std::string out = rc == 1 ? utf8(entry) : "<none>";
        Kv_XDECREF(entry);
        KvMem_Free(w);
        Kv_DECREF(s);
        return out;
    };
    auto win = [](std::string p) {
        for (char &ch : p)
            if (ch == '/') ch = '\\';
        return "C:" + p;
    };
    for (const std::string &folder : made) {
        // The length in the platform's notation, two more than the host path because of "C:".
        SCOPED_TRACE(folder.size() + 2);
        EXPECT_EQ(entryFor(folder + "/s.kv"), win(folder));
        ASSERT_EQ(::chdir(folder.c_str()), 0);
        // The working folder counts only while it fits the classic 260-unit buffer with its NUL.
        EXPECT_EQ(entryFor("-m"), win(folder).size() < 260 ? win(folder) : "<none>");
        // A relative script name is resolved against the working folder by another route, which
        // gives an entry at the lengths where "-m" has none.
        EXPECT_EQ(entryFor("s.kv"), win(folder));
        ASSERT_EQ(::chdir(cwd), 0);
    }
    // Deepest first, since a folder must be empty before it can be removed.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(tmpl.c_str());
}

TEST(LifecycleInterpConfig, DictRoundTripAndErrors) {
    KvInterpreterConfig config{};
    ASSERT_EQ(_KvInterpreterConfig_InitFromState(&config, KvInterpreterState_Get()), 0);
    // The number 2 is what the dictionary below spells as 'own'; further down 1 corresponds to
    // 'shared'.
    EXPECT_EQ(config.gil, 2);
    KvObject *d = _KvInterpreterConfig_AsDict(&config);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kvtest::repr(d),
              "{'use_main_obmalloc': True, 'allow_fork': True, 'allow_exec': True, 'allow_threads': True, "
              "'allow_daemon_threads': True, 'check_multi_interp_extensions': False, 'gil': 'own'}");
    // Starts from zeros, so the values checked afterwards must have come from the dictionary.
    KvInterpreterConfig back{};
    ASSERT_EQ(_KvInterpreterConfig_InitFromDict(&back, d), 0);
    EXPECT_EQ(back.allow_fork, 1);
    EXPECT_EQ(back.gil, 2);
    // Returns a changed copy of the valid dictionary and takes over the reference to value. d
    // itself stays intact for the other rows.
    auto withItem = [&](const char *key, KvObject *value) {
        KvObject *copy = KvDict_Copy(d);
        KvDict_SetItemString(copy, key, value);
        Kv_DECREF(value);
        return copy;
    };
    // The table owns its dictionaries and the loop releases them. The first row shows that the
    // number 1 does not pass for True, the third that names are matched with their case.
    struct Case {
        KvObject *dict;
        int update;
        std::string want;
    } cases[] = {
        {withItem("allow_fork", KvLong_FromLong(1)), 0, "TypeError: invalid config type: allow_fork"},
        {withItem("extra", KvLong_FromLong(1)), 0, "ValueError: config dict has 1 extra item ({'extra': 1})"},
        {withItem("gil", KvUnicode_FromString("Own")), 0, "ValueError: unsupported interpreter config .gil value 'Own'"},
        {KvDict_New(), 0, "ValueError: missing config key: use_main_obmalloc"},
        {KvList_New(0), 0, "TypeError: dict expected"},
    };
    for (Case &c : cases) {
        // A new record for each row, so that values from one failed conversion cannot carry over
        // to the next.
        KvInterpreterConfig tmp{};
        EXPECT_EQ(_KvInterpreterConfig_InitFromDict(&tmp, c.dict), -1);
        EXPECT_EQ(kvtest::pendingMessage(), c.want);
        Kv_DECREF(c.dict);
    }
    // An update touches only the keys it names.
    KvObject *onlyGil = KvDict_New();
    KvObject *shared = KvUnicode_FromString("shared");
    KvDict_SetItemString(onlyGil, "gil", shared);
    ASSERT_EQ(_KvInterpreterConfig_UpdateFromDict(&back, onlyGil), 0);
    EXPECT_EQ(back.gil, 1);
    // Still 1 from the first conversion, which shows that the missing key was not reset to zero.
    EXPECT_EQ(back.allow_fork, 1);
    EXPECT_EQ(_KvInterpreterConfig_GilName(7), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: invalid interpreter config 'gil' value");
    for (KvObject *o : {onlyGil, shared, d}) Kv_DECREF(o);
}

TEST(LifecycleExit, SignalWrappersAndInteractivity) {
    // Windows numbering: exactly 2, 4, 8, 11, 15, 21 (SIGBREAK) and 22 (SIGABRT) are known;
    // the host's own numbers (6 is its abort signal) are not.
    const int known[] = {2, 4, 8, 11, 15, 21, 22};
    // Runs from -1 past the highest known number, so negative, zero and unassigned signals are
    // covered too.
    for (int sig = -1; sig < 40; sig++) {
        bool isKnown = std::find(std::begin(known), std::end(known), sig) != std::end(known);
        KvOS_sighandler_t before = KvOS_getsig(sig);
        EXPECT_EQ(before != SIG_ERR, isKnown) << sig;
        if (isKnown) EXPECT_EQ(KvOS_getsig(sig), before) << sig;   // the probe put the handler back
    }
    // setsig speaks the same numbers: a handler set for 22 is what getsig(22) reports.
    KvOS_sighandler_t previous = KvOS_setsig(22, SIG_IGN);
    ASSERT_NE(previous, SIG_ERR);
    EXPECT_EQ(KvOS_getsig(22), SIG_IGN);
    // Setting returns the handler it replaces, so this one call both restores the old one and
    // confirms the one set before.
    EXPECT_EQ(KvOS_setsig(22, previous), SIG_IGN);
    EXPECT_EQ(KvOS_setsig(6, SIG_IGN), SIG_ERR);
    // A pipe is not a terminal, so the answers below can come from the configuration and the file
    // name alone.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE *fp = ::fdopen(fds[0], "r");
    KvConfig *config = &KvInterpreterState_Get()->config;
    int saved = config->interactive;
    config->interactive = 1;
    EXPECT_EQ(Kv_FdIsInteractive(fp, nullptr), 1);
    EXPECT_EQ(Kv_FdIsInteractive(fp, "<stdin>"), 1);
    EXPECT_EQ(Kv_FdIsInteractive(fp, "???"), 1);
    EXPECT_EQ(Kv_FdIsInteractive(fp, "file.kv"), 0);
    config->interactive = 0;
    EXPECT_EQ(Kv_FdIsInteractive(fp, nullptr), 0);
    config->interactive = saved;
    // Closing the stream also closes fds[0], so just the other end is left to close.
    std::fclose(fp);
    ::close(fds[1]);
}

// Both write to standard error, which is where the parent of a death test looks for the expected
// text.
void exitFunctionA() { std::fputs("exit A\n", stderr); }
void exitFunctionB() { std::fputs("exit B\n", stderr); }

// Children: each ends the process itself.
void registerExitFunctionsAndFinalize() {
    // Two functions here and 30 in the loop, for i from 2 to 31, fill the 32 places. The parent
    // expects B before A, so they run in the reverse order of registration.
    if (Kv_AtExit(exitFunctionA) != 0 || Kv_AtExit(exitFunctionB) != 0) std::exit(20);
    for (int i = 2; i < 32; i++)
        if (Kv_AtExit(+[] {}) != 0) std::exit(21);
    if (Kv_AtExit(exitFunctionA) != -1) std::exit(22);   // the 33rd is refused
    std::exit(Kv_FinalizeEx() == 0 ? 0 : 23);
}

void cycleThreeTimes() {
    // One figure per cycle, taken between finalising and starting again, so it counts just the
    // blocks that outlived a runtime.
    int64_t counts[3];
    for (int i = 0; i < 3; i++) {
        if (Kv_FinalizeEx() != 0) std::exit(30 + i);
        counts[i] = _KvMem_CountAllBlocks(nullptr);
        Kv_Initialize();
        KvInterpreterState *interp = KvInterpreterState_Get();
        if (!interp->modules || !KvDict_GetItemString(interp->modules, "sys") ||
            !KvDict_GetItemString(interp->modules, "builtins") || !KvDict_GetItemString(interp->builtins, "ValueError"))
            std::exit(40 + i);
        // Kavrel code runs in every new runtime.
        KvObject *g = KvDict_New();
        // Code run in a dictionary of the test's own finds ValueError and len through this entry.
        KvDict_SetItemString(g, "__builtins__", interp->builtins);
        KvObject *r = KvRun_String("class C(ValueError): pass\nx = len([C()])\n", Kv_file_input, g, g);
        if (!r) std::exit(50 + i);
        Kv_DECREF(r);
        // The class keeps references into the namespace it was made in, so the dictionary is
        // emptied first and the cycle cannot keep it alive into the next count.
        KvDict_Clear(g);
        Kv_DECREF(g);
    }
    std::fprintf(stderr, "blocks %lld %lld %lld\n", static_cast<long long>(counts[0]),
                 static_cast<long long>(counts[1]), static_cast<long long>(counts[2]));
    // Each runtime leaves the same small remainder: nothing accumulates per cycle.
    if (counts[2] - counts[1] > counts[1] - counts[0] + 2) std::exit(60);
    std::exit(Kv_FinalizeEx() == 0 ? 0 : 61);
}

TEST(LifecycleExitDeathTest, StatusesExitCodesAndExitFunctions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first field selects the kind: 2 ends the process with the code in the last field, 1
    // reports an error and ends with 1, and 0, a success, is itself a fatal error here.
    EXPECT_EXIT(Kv_ExitStatusException(KvStatus{2, nullptr, nullptr, 3}), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(Kv_ExitStatusException(KvStatus{1, "some_step", "it failed", 0}), ::testing::ExitedWithCode(1),
                "Fatal Kavrel error: some_step: it failed\nKavrel runtime state: initialized");
    EXPECT_DEATH(Kv_ExitStatusException(KvStatus{0, nullptr, nullptr, 0}),
                 "Kv_ExitStatusException\\(\\) must not be called on success");
    EXPECT_EXIT(Kv_Exit(7), ::testing::ExitedWithCode(7), "");
    // The 30 empty functions run as well but print nothing, so the two texts follow each other
    // directly.
    EXPECT_EXIT(registerExitFunctionsAndFinalize(), ::testing::ExitedWithCode(0), "exit B\nexit A\n");
    EXPECT_DEATH(Kv_FatalError(nullptr), "Fatal Kavrel error: <message not set>");
    EXPECT_DEATH(_Kv_FatalRefcountErrorFunc("f", "m"),
                 "Fatal Kavrel error: f: m: bug likely caused by a refcount error in a C extension");
}

// The strings an attached debugger would have received, read from the sink file that the
// debugger-output stand-in writes (each string ends with a NUL there).
std::vector<std::string> debuggerStrings(const std::string &path) {
    // A missing file gives an empty list, the same as a file without strings. A string counts once
    // its NUL is read; an unfinished rest is dropped.
    std::vector<std::string> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    std::string cur;
    // c is an int so that EOF stays distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    std::fclose(f);
    return out;
}

TEST(LifecycleExitDeathTest, FatalErrorsCopyTheMessageToADebugger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child of a death test runs this body again from the start: it keeps the sink that
    // the parent chose and handed down.
    std::string path;
    if (const char *given = std::getenv("KAVREL_DEBUG_SINK")) {
        // Skips "C:" and turns the backslashes round, which undoes the translation made in the
        // other branch.
        path = given + 2;
        std::replace(path.begin(), path.end(), '\\', '/');
    } else {
        std::string name = kvtest::tempPath("kv_debugger_XXXXXX");
        // mkstemp() creates the file and opens it. Just the name is needed, as the sink is opened
        // anew by its path.
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        std::string windowsPath = "C:" + path;
        std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
        // The child inherits the environment, which is how it learns the path that the parent
        // chose.
        setenv("KAVREL_DEBUG_SINK", windowsPath.c_str(), 1);
    }
    // 127 + 127 + 4 characters: two full pieces and a short rest.
    const std::string longMessage = std::string(127, 'a') + std::string(127, 'b') + "tail";
    const std::string prefix = "Fatal Kavrel error: ";
    struct Case {
        const char *name;
        // A plain function pointer is enough, since the lambdas capture nothing; what varies is
        // passed as message.
        void (*die)(const char *);
        const char *message;
        std::vector<std::string> sent;
    } cases[] = {
        {"plain", [](const char *m) { Kv_FatalError(m); }, "boom", {prefix, "boom", "\n"}},
        {"no message", [](const char *m) { Kv_FatalError(m); }, nullptr, {prefix, "\n"}},
        // Pieces of 127 bytes; a byte is widened as it is, not decoded (0xE9 arrives as U+00E9).
        {"long", [](const char *m) { Kv_FatalError(m); }, longMessage.c_str(),
         {prefix, std::string(127, 'a'), std::string(127, 'b'), "tail", "\n"}},
        {"latin-1 byte", [](const char *m) { Kv_FatalError(m); }, "caf\xe9", {prefix, "caf\xc3\xa9", "\n"}},
        // The debugger gets the message alone, without the function name.
        {"named", [](const char *m) { _Kv_FatalErrorFunc("some_func", m); }, "went wrong", {prefix, "went wrong", "\n"}},
        // The formatted variant passes no message on.
        {"formatted", [](const char *m) { _Kv_FatalErrorPrintf("f", "%s", m); }, "x", {prefix, "\n"}},
        {"status", [](const char *m) { Kv_ExitStatusException(KvStatus{1, "step", m, 0}); }, "it failed",
         {prefix, "it failed", "\n"}},
        {"exit status", [](const char *) { Kv_ExitStatusException(KvStatus{2, nullptr, nullptr, 3}); }, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the sink, so that the strings read after the child has ended come from this case
        // alone.
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        // Accepts any way of ending, because the cases differ in it. What is tested is the content
        // of the sink.
        EXPECT_EXIT(c.die(c.message), [](int) { return true; }, "");
        EXPECT_EQ(debuggerStrings(path), c.sent);
    }
    // Stops children of later tests from writing to a file that is about to be removed.
    unsetenv("KAVREL_DEBUG_SINK");
    unlink(path.c_str());
}

TEST(LifecycleExitDeathTest, InitializeFinalizeCyclesLeaveNothingBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 0 shows that no step failed, and the word "blocks" that the child got as far as
    // printing its three counts.
    EXPECT_EXIT(cycleThreeTimes(), ::testing::ExitedWithCode(0), "blocks");
}

}  // namespace
