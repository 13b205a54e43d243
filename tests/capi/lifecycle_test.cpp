// tests/capi/lifecycle_test.cpp: version texts, the state records after start-up, thread
// state lists and ids, the data stack's chunk sizes, and the fatal-error report.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"

namespace {

TEST(LifecycleTest, VersionAndBuildTextsAreFixed) {
    const char *v = Kv_GetVersion();
    EXPECT_EQ(v, Kv_GetVersion());
    std::string version = v;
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
    EXPECT_LT(tstate->c_stack_soft_limit, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));

    EXPECT_EQ(KvInterpreterState_GetID(nullptr), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_RuntimeError);
    KvErr_Clear();
}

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
    KvThreadState_Clear(a);
    KvThreadState_Delete(a);
    EXPECT_EQ(KvThreadState_Next(b), main);
    KvThreadState_Clear(b);
    KvThreadState_Delete(b);
    EXPECT_EQ(KvInterpreterState_ThreadHead(interp), main);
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
    EXPECT_EQ(second->size, 32768u);
    EXPECT_EQ(f2, second->data);
    KvObject **f3 = _KvThreadState_PushFrame(t, 10);   // fits the current chunk
    EXPECT_EQ(f3, f2 + 1049);
    _KvThreadState_PopFrame(t, f3);
    EXPECT_EQ(t->datastack_top, f3);
    // Popping the only frame of a non-root chunk keeps that chunk as the spare.
    _KvThreadState_PopFrame(t, f2);
    EXPECT_EQ(t->datastack_chunk, root);
    EXPECT_EQ(t->datastack_cached_chunk, second);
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
    EXPECT_EQ(_KvInterpreterState_SetRunningMain(interp), -1);
    EXPECT_NE(KvErr_Occurred(), nullptr);
    KvErr_Clear();
    _KvInterpreterState_SetNotRunningMain(interp);
    EXPECT_EQ(_KvInterpreterState_IsRunningMain(interp), 0);
}

TEST(LifecycleDeathTest, FatalErrorsWriteHeaderAndRuntimeState) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Kv_FatalError("boom"), "Fatal Kavrel error: boom\nKavrel runtime state: initialized");
    EXPECT_DEATH(_Kv_FatalErrorFunc("some_func", "went wrong"), "Fatal Kavrel error: some_func: went wrong");
    EXPECT_DEATH(KvThreadState_Delete(KvThreadState_Get()), "is still current");
}

}  // namespace

namespace {

// In a child process: the parent's runtime stays up for the other tests.
void finalizeAndStartAgain() {
    const char *version = Kv_GetVersion();
    KvInterpreterState *first = KvInterpreterState_Main();
    if (Kv_FinalizeEx() != 0) std::exit(10);
    if (Kv_IsInitialized() != 0 || KvInterpreterState_Head() != nullptr) std::exit(11);
    if (Kv_FinalizeEx() != 0) std::exit(12);   // a second finalisation does nothing
    Kv_Initialize();
    if (!Kv_IsInitialized()) std::exit(13);
    if (KvInterpreterState_Main() != first || KvInterpreterState_GetID(first) != 0) std::exit(14);
    if (Kv_GetVersion() != version) std::exit(15);
    KvErr_SetString(KvExc_ValueError, "after restart");
    if (KvErr_Occurred() != KvExc_ValueError) std::exit(16);
    KvErr_Clear();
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
    KvErr_SetHandledException(exc);
    KvObject *map = _KvThread_CurrentExceptions();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(KvDict_Size(map), 1);
    KvObject *key = KvLong_FromUnsignedLong(KvThreadState_Get()->thread_id);
    KvObject *value = nullptr;
    ASSERT_EQ(KvDict_GetItemRef(map, key, &value), 1);
    EXPECT_EQ(value, exc);
    Kv_XDECREF(value);
    KvObject *info = _KvErr_ExcInfoTupleOfStackEntry(_KvErr_GetTopmostException(KvThreadState_Get()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(KvTuple_GET_ITEM(info, 0), KvExc_ValueError);
    EXPECT_EQ(KvTuple_GET_ITEM(info, 1), exc);
    EXPECT_EQ(KvTuple_GET_ITEM(info, 2), Kv_None);
    Kv_DECREF(info);
    KvErr_SetHandledException(nullptr);
    Kv_DECREF(key);
    Kv_DECREF(map);
    Kv_DECREF(exc);
}

}  // namespace

namespace {

std::string pendingMessage() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    KvObject *s = KvObject_Str(exc);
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
    EXPECT_EQ(_KvInterpreterState_ObjectToID(minus), -1);
    EXPECT_EQ(pendingMessage(), "interpreter ID must be a non-negative int, got -1");
    EXPECT_EQ(_KvInterpreterState_ObjectToID(real), -1);
    EXPECT_EQ(pendingMessage(), "interpreter ID must be an int, got float");
    EXPECT_EQ(_KvInterpreterState_LookUpIDObject(big), nullptr);
    EXPECT_EQ(pendingMessage(), "unrecognized interpreter ID 12345");
    KvObject *id = _KvInterpreterState_GetIDObject(KvInterpreterState_Main());
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(KvLong_AsLong(id), 0);
    for (KvObject *o : {zero, minus, big, real, id}) Kv_DECREF(o);
}

}  // namespace
