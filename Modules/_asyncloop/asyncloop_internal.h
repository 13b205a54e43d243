// Modules/_asyncloop/asyncloop_internal.h: what the parts of the _asyncloop extension share:
// the future and task records (whose layout other processes read through the debug record),
// the module state, and the future operations that tasks build on.
#ifndef KV_ASYNCLOOP_INTERNAL_H
#define KV_ASYNCLOOP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "Kavrel.h"
#include "internal/asyncloop_debug.h"
#include "internal/state.h"

namespace kv::asyncloop {

enum FutureState : int32_t { kPending = 0, kCancelled = 1, kFinished = 2 };

// Bits of the flag word of futures and tasks.
constexpr uint32_t kLogTraceback = 0x1;
constexpr uint32_t kBlocking = 0x2;
constexpr uint32_t kMustCancel = 0x4;       // tasks only
constexpr uint32_t kLogDestroyPending = 0x8;  // tasks only

// The fields every future and task record begins with. Object fields are strong references.
#define KV_ASYNCLOOP_FUTURE_FIELDS                                                              \
    KvObject ob_base;                                                                          \
    KvObject *loop;                /* null until __init__ has run */                           \
    KvObject *callback0;           /* first done-callback, kept out of the list */             \
    KvObject *context0;                                                                        \
    KvObject *callbacks;           /* list of (callback, context) tuples, or null */           \
    KvObject *exception;                                                                       \
    KvObject *exception_tb;                                                                    \
    KvObject *result;                                                                          \
    KvObject *source_tb;                                                                       \
    KvObject *cancel_msg;                                                                      \
    KvObject *cancelled_exc;       /* handed out once by the cancelled-error maker */          \
    KvObject *awaited_by;          /* null, one waiter, or a set of waiters */                 \
    int32_t state;                                                                             \
    uint8_t is_task;                                                                           \
    uint8_t awaited_by_is_set;                                                                 \
    uint32_t flags;

struct FutureObj {
    KV_ASYNCLOOP_FUTURE_FIELDS
};

struct TaskObj {
    KV_ASYNCLOOP_FUTURE_FIELDS
    int32_t cancel_requests;
    KvObject *fut_waiter;
    KvObject *coro;                // null once an eagerly started task has finished
    KvObject *name;                // an int until first asked for, then a str
    KvObject *context;
    KvTaskLink node;               // both null while unlinked
};

struct FutureIterObj {
    KvObject ob_base;
    FutureObj *future;             // null once closed or thrown into
};

struct StepWrapperObj {
    KvObject ob_base;
    TaskObj *task;
    KvObject *arg;                 // the exception to throw in, or null
};

/// The record published in the module image for readers in other processes.
using DebugRecord = KvAsyncloopDebugRecord;

struct ModuleState {
    KvTypeObject *future_iter_type;
    KvTypeObject *step_wrapper_type;
    KvTypeObject *future_type;
    KvTypeObject *task_type;
    KvObject *asyncloop_package;
    KvObject *context_kwnames;
    KvObject *foreign_tasks;
    KvObject *eager_tasks;
    KvObject *coroutine_type_cache;
    KvObject *get_event_loop_fn;
    KvObject *future_repr_fn;
    KvObject *cancelled_error_class;
    KvObject *invalid_state_error_class;
    KvObject *task_get_stack_fn;
    KvObject *task_print_stack_fn;
    KvObject *task_repr_fn;
    KvObject *iscoroutine_fn;
    KvObject *extract_stack_fn;
    uint64_t task_name_counter;
    const DebugRecord *debug_record;
};

extern KvModuleDef moduleDef;
extern KvType_Spec futureSpec, futureIterSpec, taskSpec, stepWrapperSpec;

inline FutureObj *asFuture(KvObject *op) noexcept { return reinterpret_cast<FutureObj *>(op); }
inline TaskObj *asTask(KvObject *op) noexcept { return reinterpret_cast<TaskObj *>(op); }
inline KvObject *obj(void *p) noexcept { return static_cast<KvObject *>(p); }

/// obj.name() or obj.name(arg), the name an identifier cached per interpreter.
inline KvObject *callMethodId(KvObject *o, KvIdentifierRecord *id, KvObject *arg = nullptr) noexcept {
    KvObject *name = _KvUnicode_FromId(id);
    if (!name) return nullptr;
    KvObject *stack[2] = {o, arg};
    return KvObject_VectorcallMethod(name, stack, arg ? 2 : 1, nullptr);
}

ModuleState *stateOfModule(KvObject *module) noexcept;
ModuleState *stateOfType(KvTypeObject *type) noexcept;

/// Exactly Future or Task of this module: their fields are read directly.
inline bool isExactFuture(ModuleState *st, KvObject *op) noexcept {
    return KV_TYPE(op) == st->future_type || KV_TYPE(op) == st->task_type;
}
/// A Future or Task of this module, subclasses included.
inline bool isInstance(KvObject *op, KvTypeObject *type) noexcept {
    return KV_TYPE(op) == type || KvType_IsSubtype(KV_TYPE(op), type);
}
inline bool isFuture(ModuleState *st, KvObject *op) noexcept { return isInstance(op, st->future_type); }
inline bool isTask(ModuleState *st, KvObject *op) noexcept { return isInstance(op, st->task_type); }

// ---- future operations used by tasks -------------------------------------------------
int futureInit(ModuleState *st, FutureObj *fut, KvObject *loop) noexcept;
/// The cancelled error to raise for this future (new reference), or null with an error.
KvObject *makeCancelledError(ModuleState *st, FutureObj *fut) noexcept;
int scheduleCallbacks(ModuleState *st, FutureObj *fut) noexcept;
KvObject *futureSetResult(ModuleState *st, FutureObj *fut, KvObject *res) noexcept;
KvObject *futureSetException(ModuleState *st, FutureObj *fut, KvObject *exc) noexcept;
KvObject *futureCancel(ModuleState *st, FutureObj *fut, KvObject *msg) noexcept;
/// 0 with a result in *out, 1 with an exception in *out (new references); -1 with an error.
int futureGetResult(ModuleState *st, FutureObj *fut, KvObject **out) noexcept;
int futureAddDoneCallback(ModuleState *st, FutureObj *fut, KvObject *cb, KvObject *ctx) noexcept;
/// loop.call_soon(callback, arg, context=ctx); arg and ctx may be null.
int callSoon(ModuleState *st, KvObject *loop, KvObject *callback, KvObject *arg, KvObject *ctx) noexcept;
int futureAwaitedByAdd(FutureObj *fut, KvObject *waiter) noexcept;
int futureAwaitedByDiscard(FutureObj *fut, KvObject *waiter) noexcept;
/// The loop of a future-like object: get_loop() when it has one, else its _loop.
KvObject *getFutureLoop(ModuleState *st, KvObject *fut) noexcept;
int futureTraverseFields(FutureObj *fut, KvVisitFn visit, void *arg) noexcept;
void futureClearFields(FutureObj *fut) noexcept;
/// The finaliser of futures: reports an exception nobody retrieved.
void futureFinalize(KvObject *op) noexcept;
extern KvMethodEntry futureMethods[];
extern KvGetSetEntry futureGetSet[];

// ---- tasks ---------------------------------------------------------------------------
void unlinkTask(TaskObj *task) noexcept;
void linkTask(KvThreadState *ts, TaskObj *task) noexcept;
inline bool taskLinked(TaskObj *task) noexcept { return task->node.next != nullptr; }

// Module functions defined with the tasks.
extern KvMethodEntry registryFunctions[];

}  // namespace kv::asyncloop

#endif  // KV_ASYNCLOOP_INTERNAL_H
