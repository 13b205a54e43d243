// Include/internal/call.h: inline helpers of the call protocol for runtime code, and the
// native-stack guard shared by the calls and the abstract operations.
#pragma once

#include <cstring>

#include "object.h"
#include "../abstract.h"   // the public header, not internal/abstract.h
#include "internal/state.h"

extern "C" {
/// 0 to let a guarded call proceed; -1 after raising RecursionError
/// "Stack overflow (used %d kB)<suffix>". Call only when kv::stackBelowSoftLimit() holds.
KV_EXPORT int _Kv_CheckRecursiveCall(KvThreadState *tstate, const char *where) KV_NOEXCEPT;
}

namespace kv {

/// True when the calling frame's stack address lies below the thread's soft limit.
/// A thread state whose limits are not set up (0) never trips.
inline bool stackBelowSoftLimit(KvThreadState *tstate) noexcept {
    char here;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    return tstate != nullptr && sp < tstate->c_stack_soft_limit;
}

/// The native-stack guard: 0 to go on, -1 with RecursionError set. Nothing to undo.
inline int stackGuard(KvThreadState *tstate, const char *where) noexcept {
    if (stackBelowSoftLimit(tstate)) return _Kv_CheckRecursiveCall(tstate, where);
    return 0;
}

/// The guard at the top of every native step that calls the step of another iterator
/// (map, zip, the itertools wrappers, ...). A program can nest such wrappers a million deep,
/// and the first next() would then recurse off the machine stack. On the way in the check costs
/// a thread-state load and one compare, cheap enough for every step. 0 to go on, -1 with
/// RecursionError.
inline int iteratorStackGuard() noexcept {
    return stackGuard(_KvThreadState_GET(), " while getting the next item of an iterator");
}

/// The instance's vectorcall pointer, or null when its type lacks the flag or the
/// instance has none. Reads the pointer without assuming alignment.
inline KvVectorcallFn vectorcallFunction(KvObject *callable) noexcept {
    KvTypeObject *tp = KV_TYPE(callable);
    if (!(tp->tp_flags & Kv_TPFLAGS_HAVE_VECTORCALL) || tp->tp_vectorcall_off <= 0) return nullptr;
    KvVectorcallFn fn;
    std::memcpy(&fn, reinterpret_cast<char *>(callable) + tp->tp_vectorcall_off, sizeof fn);
    return fn;
}

/// Vectorcall on a known thread: the instance's entry when it has one (result checked
/// against the thread's error state), else through tp_call. New reference or null.
/// Runs Kavrel code.
inline KvObject *vectorcall(KvThreadState *tstate, KvObject *callable, KvObject *const *args,
                            size_t nargsf, KvObject *kwnames) noexcept {
    if (KvVectorcallFn fn = vectorcallFunction(callable)) {
        KvObject *res = fn(callable, args, nargsf, kwnames);
        return _Kv_CheckFunctionResult(tstate, callable, res, nullptr);
    }
    return _KvObject_MakeTpCall(tstate, callable, args, KvVectorcall_NARGS(nargsf), kwnames);
}

/// The same on the current thread.
inline KvObject *vectorcall(KvObject *callable, KvObject *const *args, size_t nargsf,
                            KvObject *kwnames) noexcept {
    return vectorcall(_KvThreadState_GET(), callable, args, nargsf, kwnames);
}

/// callable() — new reference or null. Runs Kavrel code.
inline KvObject *callNoArgs(KvObject *callable) noexcept {
    return vectorcall(callable, nullptr, 0, nullptr);
}

/// callable(arg) — new reference or null. Runs Kavrel code.
inline KvObject *callOneArg(KvObject *callable, KvObject *arg) noexcept {
    KvObject *stack[2] = {nullptr, arg};
    return vectorcall(callable, stack + 1, 1 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

/// obj.name() by method lookup, without a bound-method object. Runs Kavrel code.
inline KvObject *callMethodNoArgs(KvObject *obj, KvObject *name) noexcept {
    KvObject *stack[1] = {obj};
    return KvObject_VectorcallMethod(name, stack, 1 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

/// obj.name(arg) by method lookup. Runs Kavrel code.
inline KvObject *callMethodOneArg(KvObject *obj, KvObject *name, KvObject *arg) noexcept {
    KvObject *stack[2] = {obj, arg};
    return KvObject_VectorcallMethod(name, stack, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

/// SystemError "null argument to internal routine" unless an error is already pending.
/// Returns null so callers can `return kv::nullArgument();`.
KvObject *nullArgument() noexcept;
/// The same, returning -1.
inline int nullArgumentInt() noexcept {
    nullArgument();
    return -1;
}

}  // namespace kv
