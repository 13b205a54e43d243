// Kavrel/eval_calls.cpp: handing the loop's tagged stack operands to native callables, and the
// guards against runaway recursion: the per-thread frame-depth budget and the machine-stack check.
// The stack check itself (_Kv_CheckRecursiveCall) lives with the call protocol in Objects/call.cpp.

#include <assert.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/eval_entry.h"
#include "internal/frame.h"
#include "internal/monitoring_engine.h"
#include "internal/state.h"
#include "internal/typeobject.h"

namespace kv {
namespace {

constexpr uintptr_t kStackUnit = 0x4000;   // 16 KiB: the margin unit of the machine-stack bounds
constexpr int kScratchWords = 11;          // one spare word and up to 10 arguments

uintptr_t stackPointer() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The margins of a thread's own stack, measured from its base: the hard limit two units up and
// the soft limit six. One native step between two checks (a repr or a comparison of nested
// containers goes through several helper frames) can take more than one unit of stack, so the
// band in which a check raises is four units wide; a narrower one lets a step jump over it into
// the band where no handler can run any more.
constexpr uintptr_t kSystemHardMargin = 2 * kStackUnit;
constexpr uintptr_t kSystemSoftMargin = 6 * kStackUnit;

void applySystemBounds(KvThreadState *tstate) {
    tstate->c_stack_top = tstate->c_stack_init_top;
    tstate->c_stack_hard_limit = tstate->c_stack_init_base + kSystemHardMargin;
    tstate->c_stack_soft_limit = tstate->c_stack_init_base + kSystemSoftMargin;
}

void clearWords(KvTaggedRef *words, Kv_ssize_t n) {
    for (Kv_ssize_t i = n - 1; i >= 0; i--) {
        KvTaggedRef w = words[i];
        words[i] = kvRefNull;
        if (!kvRefIsNull(w) && w.bits != 0) _KvRef_Close(w);
    }
}

// Runs call(objects) over borrowed pointers to the n words, in the caller's scratch array or a
// heap block; null with MemoryError when the block cannot be had. The words stay as they are.
template <class Call>
KvObject *withObjects(KvTaggedRef *words, Kv_ssize_t n, Call &&call) {
    KvObject *scratch[kScratchWords];
    KvObject **objs = _KvObjectArray_FromStackRefArray(words, n, scratch);
    if (!objs) return nullptr;
    KvObject *result = call(objs);
    _KvObjectArray_Free(objs, scratch);
    return result;
}

// A built-in function's native entry as the calling convention its flags promise.
template <class Entry>
Entry builtinEntry(KvObject *func) {
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(KvCFunction_GetFunction(func)));
}

}  // namespace
}  // namespace kv

extern "C" {

// ---- the frame-depth budget ----

int _Kv_CheckRecursiveCallKv(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate->recursion_headroom) {
        // a RecursionError is on its way: its construction may go a little deeper
        if (tstate->recursion_remaining < -50)
            _Kv_FatalErrorFunc("_Kv_CheckRecursiveCallKv", "Cannot recover from Kavrel stack overflow.");
        return 0;
    }
    if (tstate->recursion_remaining >= 1) return 0;
    tstate->recursion_headroom = 1;
    KvErr_SetString(KvExc_RecursionError, "maximum recursion depth exceeded");
    tstate->recursion_headroom = 0;
    return -1;
}

int _Kv_EnterFrameDepth(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate->recursion_remaining-- <= 0 && _Kv_CheckRecursiveCallKv(tstate) < 0) return 1;
    return 0;
}

void _Kv_LeaveFrameDepth(KvThreadState *tstate) KV_NOEXCEPT { tstate->recursion_remaining++; }

int Kv_GetRecursionLimit(void) KV_NOEXCEPT { return _KvInterpreterState_GET()->recursion_limit; }

void Kv_SetRecursionLimit(int limit) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    interp->recursion_limit = limit;
    // running frames keep counting against the new limit: shift every budget by the change
    _KvRuntime.interpreters_mutex.lock();
    for (KvThreadState *t = interp->threads_head; t; t = t->next) {
        t->recursion_remaining += limit - t->recursion_limit;
        t->recursion_limit = limit;
    }
    _KvRuntime.interpreters_mutex.unlock();
}

// ---- the machine-stack guard ----

void _Kv_InitializeRecursionLimits(KvThreadState *tstate) KV_NOEXCEPT {
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &low, &size) != 0) low = nullptr;
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
    if (!low || size == 0) {
        // Unknown: assume 1 MiB below the current frame.
        size = size_t{1} << 20;
        low = reinterpret_cast<void *>(kv::stackPointer() - size + 4096);
        guard = 0;
    }
    tstate->c_stack_init_base = reinterpret_cast<uintptr_t>(low) + guard;
    tstate->c_stack_init_top = reinterpret_cast<uintptr_t>(low) + size;
    kv::applySystemBounds(tstate);
}

constexpr size_t kMinDeclaredStack = 3 * kv::kStackUnit;   // 48 KiB: the two margins and room to run

int KvUnstable_ThreadState_SetStackProtection(KvThreadState *tstate, void *stack_start_addr,
                                              size_t stack_size) KV_NOEXCEPT {
    if (stack_size < kMinDeclaredStack) {
        KvErr_Format(KvExc_ValueError, "stack_size must be at least %zu bytes", kMinDeclaredStack);
        return -1;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(stack_start_addr);
    tstate->c_stack_top = start + stack_size;
    tstate->c_stack_hard_limit = start + kv::kStackUnit;
    tstate->c_stack_soft_limit = start + 2 * kv::kStackUnit;
    return 0;
}

void KvUnstable_ThreadState_ResetStackProtection(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate->c_stack_init_top == 0) {
        _Kv_InitializeRecursionLimits(tstate);
        return;
    }
    kv::applySystemBounds(tstate);
}

int _Kv_BelowSoftStackLimit(KvThreadState *tstate) KV_NOEXCEPT {
    return tstate && kv::stackPointer() < tstate->c_stack_soft_limit;
}

int _Kv_GuardNativeRecursion(KvThreadState *tstate, const char *where) KV_NOEXCEPT {
    if (!tstate || kv::stackPointer() >= tstate->c_stack_soft_limit) return 0;
    return _Kv_CheckRecursiveCall(tstate, where) < 0 ? 1 : 0;
}

int Kv_EnterRecursiveCall(const char *where) KV_NOEXCEPT {
    return _Kv_GuardNativeRecursion(_KvThreadState_GET(), where ? where : "");
}

void Kv_LeaveRecursiveCall(void) KV_NOEXCEPT {}

int _Kv_ReachedRecursionLimitWithMargin(KvThreadState *tstate, int margin) KV_NOEXCEPT {
    uintptr_t here = kv::stackPointer();
    uintptr_t edge = tstate->c_stack_soft_limit + static_cast<uintptr_t>(margin) * kv::kStackUnit;
    if (here > edge) return 0;
    if (tstate->c_stack_hard_limit == 0) {
        _Kv_InitializeRecursionLimits(tstate);
        edge = tstate->c_stack_soft_limit + static_cast<uintptr_t>(margin) * kv::kStackUnit;
    }
    return here <= edge && here >= tstate->c_stack_soft_limit - 2 * kv::kStackUnit;
}

// ---- stack references to object arrays ----

KvObject **_KvObjectArray_FromStackRefArray(KvTaggedRef *words, Kv_ssize_t n, KvObject **scratch) KV_NOEXCEPT {
    KvObject **block = scratch;
    if (n >= kv::kScratchWords) {
        if (static_cast<size_t>(n) > (SIZE_MAX - sizeof(KvObject *)) / sizeof(KvObject *) ||
            static_cast<size_t>(n) * sizeof(KvObject *) + sizeof(KvObject *) > static_cast<size_t>(KV_SSIZE_T_MAX)) {
            KvErr_NoMemory();
            return nullptr;
        }
        block = static_cast<KvObject **>(KvMem_Malloc((static_cast<size_t>(n) + 1) * sizeof(KvObject *)));
        if (!block) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    block[0] = nullptr;
    block[1] = nullptr;   // an empty call passes an array holding 0
    for (Kv_ssize_t i = 0; i < n; i++) {
        assert(!kvRefIsTaggedInt(words[i]));  // the callers box tagged ints first
        block[i + 1] = kvRefObject(words[i]);
    }
    return block + 1;
}

void _KvObjectArray_Free(KvObject **args, KvObject **scratch) KV_NOEXCEPT {
    if (args && args - 1 != scratch) KvMem_Free(args - 1);
}

KvObject *_Kv_VectorCall_StackRefSteal(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total,
                                       KvTaggedRef kwnames) KV_NOEXCEPT {
    return _Kv_VectorCallInstrumentation_StackRefSteal(callable, args, total, kwnames, 0, nullptr, nullptr,
                                                       _KvThreadState_GET());
}

KvObject *_Kv_BuildMap_StackRefSteal(KvTaggedRef *args, Kv_ssize_t n) KV_NOEXCEPT {
    KvObject *result = nullptr;
    if (n & (Kv_ssize_t{1} << 30)) {
        KvErr_NoMemory();
    } else {
        result = kv::withObjects(args, 2 * n,
                                 [n](KvObject **objs) { return _KvDict_FromItems(objs, 2, objs + 1, 2, n); });
    }
    kv::clearWords(args, 2 * n);
    return result;
}

// ---- the other stack-reference helpers ----
// The loop does this work in line; these give native callers the same operations on words.

KvObject *_Kv_VectorCallInstrumentation_StackRefSteal(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total,
                                                      KvTaggedRef kwnames, int instrumented, KvEvalFrame *frame,
                                                      uint16_t *instr, KvThreadState *tstate) KV_NOEXCEPT {
    KvObject *names = kvRefIsNull(kwnames) || kwnames.bits == 0 ? nullptr : kvRefObject(kwnames);
    KvObject *func = kvRefObject(callable);
    KvObject *result = kv::withObjects(args, total, [&](KvObject **objs) {
        Kv_ssize_t positional = total - (names ? KvTuple_GET_SIZE(names) : 0);
        KvObject *res = _KvObject_VectorcallWithThread(
            tstate, func, objs, static_cast<size_t>(positional) | KV_VECTORCALL_OFFSET_FLAG, names);
        // The events see the arguments, so they fire before the words are let go.
        if (instrumented) {
            KvObject *arg0 = total > 0 ? objs[0] : &_KvInstrumentation_MISSING;
            if (res == nullptr) {
                _Kv_call_instrumentation_exc2(tstate, KV_MONITORING_EVENT_C_RAISE, frame, instr, func, arg0);
            } else if (_Kv_call_instrumentation_2args(tstate, KV_MONITORING_EVENT_C_RETURN, frame, instr, func,
                                                      arg0) < 0) {
                Kv_CLEAR(res);
            }
        }
        return res;
    });
    if (names) _KvRef_Close(kwnames);
    kv::clearWords(args, total);
    _KvRef_Close(callable);
    return result;
}

KvObject *_Kv_BuiltinCallFast_StackRef(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total) KV_NOEXCEPT {
    KvObject *func = kvRefObject(callable);
    auto cfunc = kv::builtinEntry<KvCFunctionFast>(func);
    KvObject *self = KvCFunction_GetSelf(func);
    return kv::withObjects(args, total, [&](KvObject **objs) { return cfunc(self, objs, total); });
}

KvObject *_Kv_BuiltinCallFastWithKeywords_StackRef(KvTaggedRef callable, KvTaggedRef *args,
                                                   Kv_ssize_t total) KV_NOEXCEPT {
    KvObject *func = kvRefObject(callable);
    auto cfunc = kv::builtinEntry<KvCFunctionFastWithKeywords>(func);
    KvObject *self = KvCFunction_GetSelf(func);
    return kv::withObjects(args, total, [&](KvObject **objs) { return cfunc(self, objs, total, nullptr); });
}

KvObject *_KvCallMethodDescriptorFast_StackRef(KvTaggedRef callable, KvCFunctionFast cfunc, KvObject *self,
                                               KvTaggedRef *args, Kv_ssize_t total) KV_NOEXCEPT {
    return kv::withObjects(args, total, [&](KvObject **objs) { return cfunc(self, objs + 1, total - 1); });
}

KvObject *_KvCallMethodDescriptorFastWithKeywords_StackRef(KvTaggedRef callable, KvCFunctionFastWithKeywords cfunc,
                                                           KvObject *self, KvTaggedRef *args,
                                                           Kv_ssize_t total) KV_NOEXCEPT {
    return kv::withObjects(args, total,
                           [&](KvObject **objs) { return cfunc(self, objs + 1, total - 1, nullptr); });
}

KvObject *_Kv_CallBuiltinClass_StackRef(KvTaggedRef callable, KvTaggedRef *args, Kv_ssize_t total) KV_NOEXCEPT {
    KvObject *cls = kvRefObject(callable);
    return kv::withObjects(args, total, [&](KvObject **objs) {
        auto *type = reinterpret_cast<KvTypeObject *>(cls);
        return type->tp_vectorcall(cls, objs, static_cast<size_t>(total) | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    });
}

KvObject *_Kv_BuildString_StackRefSteal(KvTaggedRef *args, Kv_ssize_t n) KV_NOEXCEPT {
    KvObject *result = kv::withObjects(args, n, [n](KvObject **objs) -> KvObject * {
        KvObject *empty = KvUnicode_New(0, 0);
        KvObject *joined = empty ? _KvUnicode_JoinArray(empty, objs, n) : nullptr;
        Kv_XDECREF(empty);
        return joined;
    });
    kv::clearWords(args, n);
    return result;
}

KvTaggedRef _Kv_LoadAttr_StackRefSteal(KvThreadState *tstate, KvTaggedRef owner, KvObject *name,
                                       KvTaggedRef *out) KV_NOEXCEPT {
    // The lookup takes a counted owner and keeps it only when it found a method.
    KvObject *self = Kv_NewRef(kvRefObject(owner));
    _KvRef_Close(owner);
    KvObject *method = nullptr;
    int found = _KvObject_LookupMethodRef(tstate, &self, name, &method);
    *out = method ? KvTaggedRef{reinterpret_cast<uintptr_t>(method)} : kvRefNull;
    if (found == 1) return KvTaggedRef{reinterpret_cast<uintptr_t>(self)};
    return kvRefNull;
}

void _Kv_RequireThreadState(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate == nullptr)
        _Kv_FatalErrorFunc("_KvEval_EvalFrameDefault",
                           "the function must be called with the GIL held, after Kavrel initialization and before "
                           "Kavrel finalization, but the GIL is released (the current Kavrel thread state is NULL)");
}
}  // extern "C"
