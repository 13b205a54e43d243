// Modules/_asyncloop/asyncloop_task.cpp: the Task type, its step wrapper, and the module
// functions behind each thread's running loop, running task and list of pending tasks.
// A task steps its coroutine on its loop: each step sends a value or throws an exception
// in, and what the coroutine yields decides when the next step runs.
#include "asyncloop_internal.h"

#include <cstdarg>
#include <vector>

#include "internal/alloc_guard.h"
#include "internal/context.h"
#include "internal/gil.h"
#include "internal/typing.h"

namespace kv::asyncloop {

namespace {

// Names used for attribute lookups and method calls. The strings that _KvUnicode_FromId returns
// for them are borrowed: the code below checks them for null but never releases them.
KvIdentifierRecord idThrow = KV_IDENTIFIER_INIT("throw");
KvIdentifierRecord idCancel = KV_IDENTIFIER_INIT("cancel");
KvIdentifierRecord idResult = KV_IDENTIFIER_INIT("result");
KvIdentifierRecord idDone = KV_IDENTIFIER_INIT("done");
KvIdentifierRecord idIsRunning = KV_IDENTIFIER_INIT("is_running");
KvIdentifierRecord idAdd = KV_IDENTIFIER_INIT("add");
KvIdentifierRecord idDiscard = KV_IDENTIFIER_INIT("discard");
KvIdentifierRecord idBlocking = KV_IDENTIFIER_INIT("_asyncloop_future_blocking");
KvIdentifierRecord idAddDoneCallback = KV_IDENTIFIER_INIT("add_done_callback");
KvIdentifierRecord idCallExceptionHandler = KV_IDENTIFIER_INIT("call_exception_handler");

// Finds the module state through the object's type, so slots and methods need no module argument.
// Callers treat null as an error that is already set.
ModuleState *stateOf(KvObject *op) noexcept { return stateOfType(KV_TYPE(op)); }

// Steps back from the embedded link to the task holding it, so the lists need no separate nodes.
// Valid only for a node inside a TaskObj, never for a list head.
TaskObj *taskOfNode(KvTaskLink *node) noexcept {
    return reinterpret_cast<TaskObj *>(reinterpret_cast<char *>(node) - offsetof(TaskObj, node));
}

KvObject *noRunningLoop() noexcept {
    KvErr_SetString(KvExc_RuntimeError, "no running event loop");
    return nullptr;
}

int notRunningLoop(KvObject *loop) noexcept {
    KvErr_Format(KvExc_RuntimeError, "loop %R is not the running loop", loop);
    return -1;
}

// ---- entering and leaving --------------------------------------------------------------

int enterTask(KvThreadState *ts, KvObject *loop, KvObject *task) noexcept {
    // Loops are compared by identity with the one this thread is running, so a task cannot be
    // entered from a thread that runs another loop or none.
    if (ts->asyncloop_running_loop != loop) return notRunningLoop(loop);
    // Tasks do not nest: the previous one has to be left first. Code that must interrupt a running
    // task uses a swap instead, as eagerStart does.
    if (ts->asyncloop_running_task) {
        KvErr_Format(KvExc_RuntimeError, "Cannot enter into task %R while another task %R is being executed.",
                     task, ts->asyncloop_running_task);
        return -1;
    }
    // The slot owns this reference until leaveTask clears it.
    ts->asyncloop_running_task = Kv_NewRef(task);
    return 0;
}

int leaveTask(KvThreadState *ts, KvObject *loop, KvObject *task) noexcept {
    if (ts->asyncloop_running_loop != loop) return notRunningLoop(loop);
    // Catches unbalanced calls: only the task that was entered can be left. The slot may be empty
    // here, so the message shows None in that case.
    if (ts->asyncloop_running_task != task) {
        KvObject *current = ts->asyncloop_running_task;
        KvErr_Format(KvExc_RuntimeError, "Invalid attempt to leave task %R while task %R is entered.", task,
                     current ? current : Kv_None);
        return -1;
    }
    Kv_CLEAR(ts->asyncloop_running_task);
    return 0;
}

/// Stores task (None: nothing) as the running task and returns the previous one (None when
/// there was none), or null with an error.
KvObject *swapCurrentTask(KvThreadState *ts, KvObject *loop, KvObject *task) noexcept {
    if (ts->asyncloop_running_loop != loop) {
        notRunningLoop(loop);
        return nullptr;
    }
    // The slot's reference to the previous task passes to the caller, so it is not counted again;
    // only the None returned for an empty slot needs a new reference.
    KvObject *prev = ts->asyncloop_running_task;
    ts->asyncloop_running_task = task == Kv_None ? nullptr : Kv_NewRef(task);
    return prev ? prev : Kv_NewRef(Kv_None);
}

// ---- scheduling steps -----------------------------------------------------------------

StepWrapperObj *asWrapper(KvObject *op) noexcept { return reinterpret_cast<StepWrapperObj *>(op); }

// Wraps the task and `arg` in a callable and queues it on the task's loop, in the task's context.
// When the loop calls it, wrapperCall runs taskStep. A null `arg` resumes the coroutine normally;
// otherwise `arg` is the exception to throw in.
int scheduleStep(ModuleState *st, TaskObj *task, KvObject *arg) noexcept {
    auto *w = reinterpret_cast<StepWrapperObj *>(_KvObject_GC_New(st->step_wrapper_type));
    if (!w) return -1;
    w->task = reinterpret_cast<TaskObj *>(Kv_NewRef(obj(task)));
    w->arg = Kv_XNewRef(arg);
    // Tracking comes after both fields are set, since the collector may traverse the wrapper from
    // this point on and would read them.
    KvObject_GC_Track(w);
    int rc = callSoon(st, task->loop, obj(w), nullptr, task->context);
    // This function's own reference goes whether or not queuing worked; after a failure that
    // leaves no wrapper behind.
    Kv_DECREF(obj(w));
    return rc;
}

/// Raises nothing now: makes the exception and schedules a step that throws it in.
KvObject *setErrorSoon(ModuleState *st, TaskObj *task, KvObject *cls, const char *format, ...) noexcept {
    // Returns None when the step is queued, so the current step counts as successful and the
    // coroutine gets a chance to catch the exception at its yield. Null means the exception could
    // not be built or scheduled.
    va_list va;
    va_start(va, format);
    KvObject *message = KvUnicode_FromFormatV(format, va);
    va_end(va);
    if (!message) return nullptr;
    KvObject *exc = KvObject_CallOneArg(cls, message);
    Kv_DECREF(message);
    if (!exc) return nullptr;
    int rc = scheduleStep(st, task, exc);
    Kv_DECREF(exc);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Declared early because of a cycle: handleYield registers the wakeup, the wakeup calls taskStep,
// and taskStep leads back to handleYield.
KvObject *taskWakeup(KvObject *task, KvObject *fut) noexcept;
KvMethodEntry wakeupDef = {"task_wakeup", KV_CFUNC(taskWakeup), METH_ONEARG, nullptr};

/// The coroutine yielded `result` (stolen): decide how and when the task goes on.
KvObject *handleYield(ModuleState *st, TaskObj *task, KvObject *result) noexcept {
    // Each path either releases `result` or, at `waiting`, moves it into fut_waiter. A misuse of
    // yield is reported to the coroutine through setErrorSoon; null is returned only when the
    // machinery itself fails.
    KvObject *self = obj(task);
    KvObject *out = nullptr;
    // Waiting here could never end: the task would be woken by its own completion, which needs it
    // to run first.
    if (result == self) {
        out = setErrorSoon(st, task, KvExc_RuntimeError, "Task cannot await on itself: %R", self);
        Kv_DECREF(result);
        return out;
    }
    // For the exact type the fields are read straight from the struct. Everything else that
    // behaves like a future takes the attribute-based path further down, with the same checks in
    // the same order.
    if (isExactFuture(st, result)) {
        FutureObj *fut = asFuture(result);
        if (fut->loop != task->loop) {
            // The blocking flag marks a future that was handed over by an await or yield from. If
            // it is clear, the coroutine used a bare yield.
            out = setErrorSoon(st, task, KvExc_RuntimeError, "Task %R got Future %R attached to a different loop",
                               self, result);
        } else if (!(fut->flags & kBlocking)) {
            out = setErrorSoon(st, task, KvExc_RuntimeError,
                               "yield was used instead of yield from in task %R with %R", self, result);
        } else {
            // Records this task as a waiter on the future; taskWakeup removes the entry again when
            // the future is done.
            if (futureAwaitedByAdd(fut, self) < 0) {
                Kv_DECREF(result);
                return nullptr;
            }
            // The mark is used up here, so the next wait on the same future has to set it afresh.
            fut->flags &= ~kBlocking;
            // The callback is bound to the task, and so keeps it alive for as long as the future
            // holds the callback.
            KvObject *wakeup = KvCFunction_New(&wakeupDef, self);
            int rc = wakeup ? futureAddDoneCallback(st, fut, wakeup, task->context) : -1;
            Kv_XDECREF(wakeup);
            if (rc < 0) {
                Kv_DECREF(result);
                return nullptr;
            }
            goto waiting;
        }
        Kv_DECREF(result);
        return out;
    }
    // A bare yield of None gives up one turn: the task waits for nothing and is queued again at
    // once.
    if (result == Kv_None) {
        Kv_DECREF(result);
        if (scheduleStep(st, task, nullptr) < 0) return nullptr;
        Kv_RETURN_NONE;
    }
    {
        KvObject *blockingName = _KvUnicode_FromId(&idBlocking);
        KvObject *blocking = nullptr;
        // A missing attribute is not an error: the call succeeds and leaves `blocking` null, which
        // leads to the bad-yield branch below.
        if (!blockingName || KvObject_GetOptionalAttr(result, blockingName, &blocking) < 0) {
            Kv_DECREF(result);
            return nullptr;
        }
        // Missing or None means the object is no future at all. A false value still means a
        // future, but one that was yielded without yield from, which is reported separately below.
        if (blocking && blocking != Kv_None) {
            int on = KvObject_IsTrue(blocking);
            Kv_DECREF(blocking);
            if (on < 0) {
                Kv_DECREF(result);
                return nullptr;
            }
            KvObject *loop = getFutureLoop(st, result);
            if (!loop) {
                Kv_DECREF(result);
                return nullptr;
            }
            // The reference can go before the comparison, since only the address is compared and
            // the object is not read.
            Kv_DECREF(loop);
            if (loop != task->loop) {
                out = setErrorSoon(st, task, KvExc_RuntimeError,
                                   "Task %R got Future %R attached to a different loop", self, result);
                Kv_DECREF(result);
                return out;
            }
            if (!on) {
                out = setErrorSoon(st, task, KvExc_RuntimeError,
                                   "yield was used instead of yield from in task %R with %R", self, result);
                Kv_DECREF(result);
                return out;
            }
            // Other future-like objects keep no record of their waiters, so this step applies to
            // real futures and subclasses only.
            if (isFuture(st, result) && futureAwaitedByAdd(asFuture(result), self) < 0) {
                Kv_DECREF(result);
                return nullptr;
            }
            // The attribute form of clearing kBlocking in the branch above, done before the
            // callback is added.
            if (KvObject_SetAttr(result, blockingName, Kv_False) < 0) {
                Kv_DECREF(result);
                return nullptr;
            }
            KvObject *wakeup = KvCFunction_New(&wakeupDef, self);
            KvObject *name = _KvUnicode_FromId(&idAddDoneCallback);
            KvObject *res = nullptr;
            if (wakeup && name) {
                // Laid out for result.add_done_callback(wakeup, context=ctx): the count of 2
                // covers `result` as self and `wakeup`, and the third entry is the value for the
                // one name in context_kwnames.
                KvObject *stack[3] = {result, wakeup, task->context};
                res = KvObject_VectorcallMethod(name, stack, 2, st->context_kwnames);
            }
            Kv_XDECREF(wakeup);
            if (!res) {
                Kv_DECREF(result);
                return nullptr;
            }
            Kv_DECREF(res);
            goto waiting;
        }
        Kv_XDECREF(blocking);
        if (KvGen_Check(result)) {
            out = setErrorSoon(st, task, KvExc_RuntimeError,
                               "yield was used instead of yield from for generator in task %R with %R", self, result);
        } else {
            out = setErrorSoon(st, task, KvExc_RuntimeError, "Task got bad yield: %R", result);
        }
        Kv_DECREF(result);
        return out;
    }

waiting:
    // Takes over the stolen reference to `result`. From now on taskCancel can pass a cancellation
    // on to this object.
    Kv_XSETREF(task->fut_waiter, result);
    // A cancel() made while the coroutine was running found no waiter and could only set the flag,
    // so it is passed on now. If the future refuses, the flag stays set and the next stepBody
    // throws the cancellation in.
    if (task->flags & kMustCancel) {
        KvObject *r = callMethodId(result, &idCancel, task->cancel_msg ? task->cancel_msg : Kv_None);
        if (!r) return nullptr;
        int accepted = KvObject_IsTrue(r);
        Kv_DECREF(r);
        if (accepted < 0) return nullptr;
        if (accepted) task->flags &= ~kMustCancel;
    }
    Kv_RETURN_NONE;
}

/// One step of the coroutine without the enter/leave bookkeeping; `exc` may be null.
KvObject *stepBody(ModuleState *st, TaskObj *task, KvObject *exc) noexcept {
    KvObject *self = obj(task);
    // A finished task must not run again: its result is settled. This can happen when a step was
    // still queued as the task ended.
    if (task->state != kPending) {
        KvErr_Format(st->invalid_state_error_class, "__step(): already done: %R %R", self, exc ? exc : Kv_None);
        return nullptr;
    }
    KvObject *owned = Kv_XNewRef(exc);
    // A requested cancellation replaces whatever was to be delivered. For example, if the awaited
    // future failed with ValueError, the coroutine sees CancelledError instead. An exception that
    // is already a cancellation, KeyboardInterrupt or SystemExit is kept as it is.
    if (task->flags & kMustCancel) {
        if (!owned || !(KvErr_GivenExceptionMatches(owned, st->cancelled_error_class) ||
                        KvErr_GivenExceptionMatches(owned, KvExc_KeyboardInterrupt) ||
                        KvErr_GivenExceptionMatches(owned, KvExc_SystemExit))) {
            Kv_XDECREF(owned);
            owned = makeCancelledError(st, asFuture(self));
            if (!owned) return nullptr;
        }
        task->flags &= ~kMustCancel;
    }
    // Cleared before the coroutine runs, so a cancel() made from inside it sets kMustCancel and
    // does not go to a future that is no longer being waited for.
    Kv_CLEAR(task->fut_waiter);
    if (!task->coro) {
        Kv_XDECREF(owned);
        KvErr_SetString(KvExc_RuntimeError, "uninitialized Task object");
        return nullptr;
    }
    KvObject *result = nullptr;
    int outcome;  // 1 yielded, 0 returned, -1 raised
    if (owned) {
        // throw() reports through its return: a value means the coroutine yielded again,
        // StopIteration means it returned, and any other exception means it failed.
        result = callMethodId(task->coro, &idThrow, owned);
        Kv_DECREF(owned);
        if (result) {
            outcome = 1;
        } else if (KvErr_ExceptionMatches(KvExc_StopIteration)) {
            // Takes the return value out of the StopIteration, which brings this case in line with
            // what KvIter_Send reports directly.
            outcome = _KvGen_FetchStopIterationValue(&result) < 0 ? -1 : 0;
        } else {
            outcome = -1;
        }
    } else {
        outcome = KvIter_Send(task->coro, Kv_None, &result);
    }
    // handleYield takes over the reference to `result`, so it is not released here.
    if (outcome == 1) return handleYield(st, task, result);
    if (outcome == 0) {
        KvObject *r;
        // The coroutine returned although a cancellation came in during this last step. With no
        // later step to throw it into, the task ends as cancelled and the return value is dropped.
        if (task->flags & kMustCancel) {
            task->flags &= ~kMustCancel;
            r = futureCancel(st, asFuture(self), task->cancel_msg);
        } else {
            r = futureSetResult(st, asFuture(self), result);
        }
        Kv_DECREF(result);
        return r;
    }
    KvObject *raised = KvErr_GetRaisedException();
    if (!raised) return nullptr;
    // The exception object itself is kept in cancelled_exc, which takes over the reference, and
    // the task then ends as cancelled rather than failed.
    if (KvErr_GivenExceptionMatches(raised, st->cancelled_error_class)) {
        Kv_XSETREF(task->cancelled_exc, raised);
        return futureCancel(st, asFuture(self), nullptr);
    }
    KvObject *r = futureSetException(st, asFuture(self), raised);
    if (!r) {
        Kv_DECREF(raised);
        return nullptr;
    }
    // These two are stored on the task like other exceptions and raised again as well, so that
    // they also reach whoever called the step. The reference to `raised` passes to the error
    // state.
    if (KvErr_GivenExceptionMatches(raised, KvExc_KeyboardInterrupt) ||
        KvErr_GivenExceptionMatches(raised, KvExc_SystemExit)) {
        Kv_DECREF(r);
        KvErr_SetRaisedException(raised);
        return nullptr;
    }
    Kv_DECREF(raised);
    return r;
}

KvObject *taskStep(ModuleState *st, TaskObj *task, KvObject *exc) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *self = obj(task);
    // If entering fails, the coroutine has not been touched and the task stays pending.
    if (enterTask(ts, task->loop, self) < 0) return nullptr;
    KvObject *res = stepBody(st, task, exc);
    if (!res) {
        // The error is set aside so that leaveTask runs with no exception pending. If leaving
        // fails too, the two are chained and neither is lost.
        KvObject *bodyError = KvErr_GetRaisedException();
        if (leaveTask(ts, task->loop, self) < 0) _KvErr_ChainExceptions1(bodyError);
        else KvErr_SetRaisedException(bodyError);
        return nullptr;
    }
    // A successful step still fails as a whole when the running task was changed underneath it.
    if (leaveTask(ts, task->loop, self) < 0) {
        Kv_DECREF(res);
        return nullptr;
    }
    return res;
}

KvObject *taskWakeup(KvObject *self, KvObject *fut) noexcept {
    ModuleState *st = stateOf(self);
    if (!st) return nullptr;
    TaskObj *task = asTask(self);
    // Undoes the entry made in handleYield, before the step runs, because the coroutine may go on
    // to wait for the same future again.
    if (isFuture(st, fut) && futureAwaitedByDiscard(asFuture(fut), self) < 0) return nullptr;
    if (isExactFuture(st, fut)) {
        KvObject *out;
        // Zero means the future holds a result, a positive value that `out` is its exception, and
        // a negative one that an error was raised, which is then fetched and thrown in just the
        // same.
        int kind = futureGetResult(st, asFuture(fut), &out);
        if (kind == 0) {
            // The value is not sent in: the resumed coroutine reads it from the future itself.
            // Only the fact that there was no exception matters here.
            Kv_DECREF(out);
            return taskStep(st, task, nullptr);
        }
        if (kind < 0) out = KvErr_GetRaisedException();
        KvObject *r = taskStep(st, task, out);
        Kv_XDECREF(out);
        return r;
    }
    // Other future-like objects are asked through result(). Its value is dropped for the same
    // reason, and what it raises becomes the exception for the step.
    KvObject *res = callMethodId(fut, &idResult);
    if (res) {
        Kv_DECREF(res);
        return taskStep(st, task, nullptr);
    }
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *r = taskStep(st, task, exc);
    Kv_XDECREF(exc);
    return r;
}

// ---- the step wrapper -------------------------------------------------------------------

KvObject *wrapperCall(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    // The loop calls the wrapper without arguments; all that the step needs was stored by
    // scheduleStep. An empty keyword dictionary is let through.
    if (kwargs && KvDict_GET_SIZE(kwargs)) {
        KvErr_SetString(KvExc_TypeError, "function takes no keyword arguments");
        return nullptr;
    }
    if (args && KvTuple_GET_SIZE(args)) {
        KvErr_SetString(KvExc_TypeError, "function takes no positional arguments");
        return nullptr;
    }
    StepWrapperObj *w = asWrapper(op);
    ModuleState *st = stateOf(obj(w->task));
    if (!st) return nullptr;
    return taskStep(st, w->task, w->arg);
}

void wrapperDealloc(KvObject *op) noexcept {
    // Untracked first, so that the collector cannot traverse the object while its fields are being
    // dropped.
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asWrapper(op)->task);
    Kv_CLEAR(asWrapper(op)->arg);
    KvTypeObject *type = KV_TYPE(op);
    type->tp_free(op);
    // Each instance holds a reference to its heap type, which wrapperTraverse also reports. It is
    // dropped last, because tp_free is read from the type.
    Kv_DECREF(obj(type));
}

int wrapperTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(obj(KV_TYPE(op)));
    Kv_VISIT(obj(asWrapper(op)->task));
    Kv_VISIT(asWrapper(op)->arg);
    return 0;
}

int wrapperClear(KvObject *op) noexcept {
    Kv_CLEAR(asWrapper(op)->task);
    Kv_CLEAR(asWrapper(op)->arg);
    return 0;
}

KvObject *wrapperSelf(KvObject *op, void *) noexcept {
    // The task is null once the collector has cleared the wrapper, and None stands in for it.
    TaskObj *task = asWrapper(op)->task;
    return Kv_NewRef(task ? obj(task) : Kv_None);
}

KvGetSetEntry wrapperGetSet[] = {
    {"__self__", wrapperSelf, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry wrapperSlots[] = {
    {Kv_tp_getset, wrapperGetSet},
    {Kv_tp_dealloc, reinterpret_cast<void *>(wrapperDealloc)},
    {Kv_tp_call, reinterpret_cast<void *>(wrapperCall)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(wrapperTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(wrapperClear)},
    {0, nullptr},
};

// ---- initialisation ---------------------------------------------------------------------

/// 1 for a coroutine (or an object iscoroutine accepts), 0 for anything else, -1 on error.
int isCoroutine(ModuleState *st, KvObject *coro) noexcept {
    // The exact coroutine type is settled without a call; other types go through the cache and
    // then through the Python-level iscoroutine.
    if (KvCoro_CheckExact(coro)) return 1;
    int cached = KvSet_Contains(st->coroutine_type_cache, obj(KV_TYPE(coro)));
    // Returns both a hit (1) and a lookup error (-1); only a miss goes on to ask.
    if (cached != 0) return cached;
    KvObject *answer = KvObject_CallOneArg(st->iscoroutine_fn, coro);
    if (!answer) return -1;
    int yes = KvObject_IsTrue(answer);
    Kv_DECREF(answer);
    // Only positive answers are remembered, by type, and no more once the set holds 100. Later
    // types still work, but each check then costs a call.
    if (yes == 1 && KvSet_Size(st->coroutine_type_cache) < 100 &&
        KvSet_Add(st->coroutine_type_cache, obj(KV_TYPE(coro))) < 0)
        return -1;
    return yes;
}

/// Runs the first step at once, on the caller's stack, with the task as the running task.
int eagerStart(ModuleState *st, TaskObj *task) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *self = obj(task);
    // The step runs right here, so the task's loop must be the one this thread is running, just as
    // enterTask demands for queued steps.
    if (ts->asyncloop_running_loop != task->loop) return notRunningLoop(task->loop);
    // The slot's reference moves into `prev` without a new count and goes back in swapBack. Until
    // then it belongs to this function, so each exit has to swap back.
    KvObject *prev = ts->asyncloop_running_task;
    ts->asyncloop_running_task = Kv_NewRef(self);
    // Linked before the first step, so that code run by the coroutine already finds the task in
    // all_tasks.
    if (!taskLinked(task)) linkTask(ts, task);
    auto swapBack = [&] {
        KvObject *mine = ts->asyncloop_running_task;
        ts->asyncloop_running_task = prev;
        Kv_XDECREF(mine);
    };
    // A queued step is given its context through callSoon. Here nobody else enters it, so it is
    // done by hand and left again below.
    if (_KvContext_Enter(ts, task->context) < 0) {
        // The task never ran and its construction fails, so the warning about a destroyed pending
        // task is turned off and the task is taken off the list again.
        task->flags &= ~kLogDestroyPending;
        swapBack();
        unlinkTask(task);
        return -1;
    }
    // Calls stepBody and not taskStep, whose enterTask would refuse whenever another task is
    // already running, as it is when a task creates this one.
    KvObject *res = stepBody(st, task, nullptr);
    int rc = res ? 0 : -1;
    Kv_XDECREF(res);
    swapBack();
    if (_KvContext_Exit(ts, task->context) < 0) rc = -1;
    // The coroutine finished within its first step and is not needed again, so it is released now
    // and not when the task dies. get_coro() returns None from here on.
    if (task->state != kPending) Kv_CLEAR(task->coro);
    return rc;
}

int taskInitSlot(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"coro", "loop", "name", "context", "eager_start", nullptr};
    // The parsed values are borrowed from the arguments. In the format, `$` makes everything after
    // coro keyword-only.
    KvObject *coro, *loop = Kv_None, *name = Kv_None, *context = Kv_None, *eager = Kv_False;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:Task", const_cast<char **>(keywords), &coro, &loop,
                                     &name, &context, &eager))
        return -1;
    ModuleState *st = stateOf(op);
    if (!st) return -1;
    TaskObj *task = asTask(op);
    // The future part comes first, because it sets the loop that the steps below use.
    if (futureInit(st, asFuture(op), loop) < 0) return -1;
    task->is_task = 1;
    int ok = isCoroutine(st, coro);
    if (ok <= 0) {
        // A task rejected here is still destroyed later. Without clearing the flag, taskFinalize
        // could report it as a pending task that was lost.
        task->flags &= ~kLogDestroyPending;
        if (ok == 0) KvErr_Format(KvExc_TypeError, "a coroutine was expected, got %R", coro);
        return -1;
    }
    KvObject *ctx;
    // Without a given context the task gets a copy of the current one, so variables it changes do
    // not leak into its creator. A context passed in is shared, not copied.
    if (context == Kv_None) {
        ctx = KvContext_CopyCurrent();
        if (!ctx) return -1;
    } else if (KV_IS_TYPE(context, &KvContext_Type)) {
        ctx = Kv_NewRef(context);
    } else {
        task->flags &= ~kLogDestroyPending;
        KvErr_Format(KvExc_TypeError, "a contextvars.Context was expected, got %T", context);
        return -1;
    }
    // Old values are released and not just overwritten, because __init__ can be called again on an
    // existing task.
    Kv_XSETREF(task->context, ctx);
    Kv_CLEAR(task->fut_waiter);
    task->flags &= ~kMustCancel;
    task->flags |= kLogDestroyPending;
    task->cancel_requests = 0;
    Kv_XSETREF(task->coro, Kv_NewRef(coro));
    KvObject *taskName;
    // A default name is stored as a bare number and only turned into text by taskGetName, so tasks
    // whose name is never asked for skip the formatting.
    if (name == Kv_None) taskName = KvLong_FromUnsignedLongLong(++st->task_name_counter);
    else if (KvUnicode_CheckExact(name)) taskName = Kv_NewRef(name);
    else taskName = KvObject_Str(name);
    if (!taskName) return -1;
    Kv_XSETREF(task->name, taskName);
    int eagerOn = KvObject_IsTrue(eager);
    if (eagerOn < 0) return -1;
    if (eagerOn) {
        KvObject *running = callMethodId(task->loop, &idIsRunning);
        if (!running) return -1;
        Kv_DECREF(running);
        // Only the True object itself counts; any other answer falls through to the queued start.
        // The reference was dropped above, but just the address is compared.
        if (running == Kv_True) return eagerStart(st, task);
    }
    if (scheduleStep(st, task, nullptr) < 0) return -1;
    // The check keeps a second __init__ from linking the same node twice, which would break the
    // list.
    if (!taskLinked(task)) linkTask(_KvThreadState_GET(), task);
    return 0;
}

// ---- Task methods -------------------------------------------------------------------

KvObject *taskSetResult(KvObject *, KvObject *) noexcept {
    // A task's outcome comes from its coroutine alone. stepBody stores it with futureSetResult and
    // futureSetException directly, so these overrides do not get in its way.
    KvErr_SetString(KvExc_RuntimeError, "Task does not support set_result operation");
    return nullptr;
}

KvObject *taskSetException(KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "Task does not support set_exception operation");
    return nullptr;
}

const char *const kMsgKeywords[] = {"msg", nullptr};

KvObject *taskCancel(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kMsgKeywords, "cancel", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    // argv[0] is read only if something was passed, by position or by keyword; otherwise the
    // message is None.
    KvObject *msg = (nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0)) ? argv[0] : Kv_None;
    TaskObj *task = asTask(op);
    // Done before the state check, so cancelling a task that has already failed also turns off the
    // log of its unretrieved exception.
    task->flags &= ~kLogTraceback;
    if (task->state != kPending) Kv_RETURN_FALSE;
    // Counted even when the request is passed on to the awaited future, so that cancelling() and
    // uncancel() see each request.
    task->cancel_requests++;
    if (task->fut_waiter) {
        KvObject *r = callMethodId(task->fut_waiter, &idCancel, msg);
        if (!r) return nullptr;
        int accepted = KvObject_IsTrue(r);
        Kv_DECREF(r);
        if (accepted < 0) return nullptr;
        // The future accepted, and its completion will wake the task with the cancellation.
        // Setting kMustCancel as well would deliver it a second time.
        if (accepted) Kv_RETURN_TRUE;
    }
    // Nothing to wait for, or the future refused: the next stepBody turns the flag into a
    // CancelledError, or handleYield offers it to the next future.
    task->flags |= kMustCancel;
    Kv_XSETREF(task->cancel_msg, Kv_NewRef(msg));
    Kv_RETURN_TRUE;
}

KvObject *taskCancelling(KvObject *op, KvObject *) noexcept { return KvLong_FromLong(asTask(op)->cancel_requests); }

KvObject *taskUncancel(KvObject *op, KvObject *) noexcept {
    TaskObj *task = asTask(op);
    // The count stops at zero. With two requests, the first call leaves 1 and keeps a cancellation
    // that is still to be delivered; the second reaches 0 and withdraws it.
    if (task->cancel_requests > 0) {
        task->cancel_requests--;
        if (task->cancel_requests == 0) task->flags &= ~kMustCancel;
    }
    return KvLong_FromLong(task->cancel_requests);
}

KvObject *taskGetStack(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"limit", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "get_stack", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 0, 0, 0, buf);
    if (!argv) return nullptr;
    if (nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0) == 0) argv = buf;  // nothing given: all absent
    ModuleState *st = stateOf(op);
    if (!st) return nullptr;
    KvObject *limit = argv[0] ? argv[0] : Kv_None;
    return KvObject_CallFunctionObjArgs(st->task_get_stack_fn, op, limit, nullptr);
}

KvObject *taskPrintStack(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"limit", "file", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "print_stack", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 0, 0, 0, buf);
    if (!argv) return nullptr;
    if (nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0) == 0) argv = buf;  // nothing given: all absent
    ModuleState *st = stateOf(op);
    if (!st) return nullptr;
    KvObject *limit = argv[0] ? argv[0] : Kv_None;
    KvObject *file = argv[1] ? argv[1] : Kv_None;
    return KvObject_CallFunctionObjArgs(st->task_print_stack_fn, op, limit, file, nullptr);
}

KvObject *taskGetName(KvObject *op, KvObject *) noexcept {
    TaskObj *task = asTask(op);
    if (!task->name) Kv_RETURN_NONE;
    // A number is the unformatted default from taskInitSlot: 7 becomes "Task-7". The text replaces
    // the number, so this happens once per task.
    if (KvLong_CheckExact(task->name)) {
        KvObject *text = KvUnicode_FromFormat("Task-%S", task->name);
        if (!text) return nullptr;
        Kv_SETREF(task->name, text);
    }
    return Kv_NewRef(task->name);
}

KvObject *taskSetName(KvObject *op, KvObject *value) noexcept {
    // Anything but an exact string is converted, so set_name(7) stores the text "7" and
    // taskGetName does not mistake it for a default number.
    KvObject *text = KvUnicode_CheckExact(value) ? Kv_NewRef(value) : KvObject_Str(value);
    if (!text) return nullptr;
    Kv_XSETREF(asTask(op)->name, text);
    Kv_RETURN_NONE;
}

KvObject *taskGetCoro(KvObject *op, KvObject *) noexcept {
    // The coroutine is null after an eager start that finished at once, or after the collector
    // cleared the task.
    return Kv_NewRef(asTask(op)->coro ? asTask(op)->coro : Kv_None);
}

KvObject *taskGetContext(KvObject *op, KvObject *) noexcept {
    return Kv_NewRef(asTask(op)->context ? asTask(op)->context : Kv_None);
}

// The flags fix each handler's signature: METH_VECTOR | METH_KWARGS handlers receive an argument
// array and keyword names, METH_ZEROARGS ones a null argument. The null row ends the table.
KvMethodEntry taskMethods[] = {
    {"set_result", KV_CFUNC(taskSetResult), METH_ONEARG, nullptr},
    {"set_exception", KV_CFUNC(taskSetException), METH_ONEARG, nullptr},
    {"cancel", KV_CFUNC(taskCancel), METH_VECTOR | METH_KWARGS,
     "cancel($self, /, msg=None)\n--\n\nRequest that this task cancel itself."},
    {"cancelling", KV_CFUNC(taskCancelling), METH_ZEROARGS,
     "cancelling($self, /)\n--\n\nReturn the count of the task's cancellation requests."},
    {"uncancel", KV_CFUNC(taskUncancel), METH_ZEROARGS,
     "uncancel($self, /)\n--\n\nDecrement the task's count of cancellation requests."},
    {"get_stack", KV_CFUNC(taskGetStack), METH_VECTOR | METH_KWARGS,
     "get_stack($self, /, *, limit=None)\n--\n\nReturn the list of stack frames for this task's coroutine."},
    {"print_stack", KV_CFUNC(taskPrintStack), METH_VECTOR | METH_KWARGS,
     "print_stack($self, /, *, limit=None, file=None)\n--\n\nPrint the stack or traceback for this task's coroutine."},
    {"get_name", KV_CFUNC(taskGetName), METH_ZEROARGS, nullptr},
    {"set_name", KV_CFUNC(taskSetName), METH_ONEARG, nullptr},
    {"get_coro", KV_CFUNC(taskGetCoro), METH_ZEROARGS, nullptr},
    {"get_context", KV_CFUNC(taskGetContext), METH_ZEROARGS, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Tasks are generic over the return type of their wrapped coroutines"},
    {nullptr, nullptr, 0, nullptr},
};

KvObject *getLogDestroyPending(KvObject *op, void *) noexcept {
    return KvBool_FromLong(asTask(op)->flags & kLogDestroyPending);
}

int setLogDestroyPending(KvObject *op, KvObject *value, void *) noexcept {
    // A null value is how the setter is told of a `del`, which is refused because the flag has no
    // absent state.
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute '_log_destroy_pending' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    int on = KvObject_IsTrue(value);
    if (on < 0) return -1;
    if (on) asTask(op)->flags |= kLogDestroyPending;
    else asTask(op)->flags &= ~kLogDestroyPending;
    return 0;
}

KvObject *getMustCancel(KvObject *op, void *) noexcept { return KvBool_FromLong(asTask(op)->flags & kMustCancel); }
KvObject *getCoroAttr(KvObject *op, void *) noexcept { return taskGetCoro(op, nullptr); }
KvObject *getFutWaiter(KvObject *op, void *) noexcept {
    return Kv_NewRef(asTask(op)->fut_waiter ? asTask(op)->fut_waiter : Kv_None);
}

KvGetSetEntry taskGetSet[] = {
    {"_log_destroy_pending", getLogDestroyPending, setLogDestroyPending, nullptr, nullptr},
    {"_must_cancel", getMustCancel, nullptr, nullptr, nullptr},
    {"_coro", getCoroAttr, nullptr, nullptr, nullptr},
    {"_fut_waiter", getFutWaiter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvObject *taskRepr(KvObject *op) noexcept {
    ModuleState *st = stateOf(op);
    if (!st) return nullptr;
    return KvObject_CallOneArg(st->task_repr_fn, op);
}

void taskFinalize(KvObject *op) noexcept {
    TaskObj *task = asTask(op);
    // Reports a task that dies before finishing. The loop is checked first, because it is null
    // when __init__ never got far enough and there would be no handler to call.
    if (task->loop && task->state == kPending && (task->flags & kLogDestroyPending)) {
        // A finalizer can run while another exception is on its way, so that one is put aside here
        // and restored at the end.
        KvObject *saved = KvErr_GetRaisedException();
        KvObject *context = KvDict_New();
        KvObject *message = KvUnicode_FromString("Task was destroyed but it is pending!");
        KvObject *name = _KvUnicode_FromId(&idCallExceptionHandler);
        KvObject *handler = nullptr;
        // Each step runs only if the one before worked. Putting the task into the dictionary adds
        // a reference, so a handler that keeps the dictionary brings the task back to life;
        // taskDealloc checks for that.
        if (context && message && name && KvDict_SetItemString(context, "message", message) == 0 &&
            KvDict_SetItemString(context, "task", op) == 0 &&
            (!task->source_tb || KvDict_SetItemString(context, "source_traceback", task->source_tb) == 0)) {
            handler = KvObject_GetAttr(task->loop, name);
            if (handler) {
                KvObject *res = KvObject_CallOneArg(handler, context);
                if (res) Kv_DECREF(res);
                else KvErr_FormatUnraisable("Exception ignored while calling asyncloop function %R", handler);
            }
        }
        // Drops what a failed step above left behind, since a finalizer has nobody to report to.
        KvErr_Clear();
        Kv_XDECREF(handler);
        Kv_XDECREF(message);
        Kv_XDECREF(context);
        KvErr_SetRaisedException(saved);
    }
    // The future's own finalizer runs in each case, whether or not the warning was given.
    futureFinalize(op);
}

int taskTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    TaskObj *task = asTask(op);
    // Visits the type, since the instance owns a reference to it, then the fields that Task adds.
    // The future's fields, including the loop, are left to futureTraverseFields.
    Kv_VISIT(obj(KV_TYPE(op)));
    Kv_VISIT(task->context);
    Kv_VISIT(task->coro);
    Kv_VISIT(task->name);
    Kv_VISIT(task->fut_waiter);
    return futureTraverseFields(asFuture(op), visit, arg);
}

int taskClear(KvObject *op) noexcept {
    // Shared by the collector and taskDealloc. Kv_CLEAR leaves null behind, so running it a second
    // time finds nothing left to drop in the fields below.
    TaskObj *task = asTask(op);
    futureClearFields(asFuture(op));
    Kv_CLEAR(task->context);
    Kv_CLEAR(task->coro);
    Kv_CLEAR(task->name);
    Kv_CLEAR(task->fut_waiter);
    return 0;
}

void taskDealloc(KvObject *op) noexcept {
    // A negative result means the finalizer brought the task back to life. It has to stay intact
    // then, so the return comes before anything is taken apart, and the task also stays on its
    // list.
    if (KvObject_CallFinalizerFromDealloc(op) < 0) return;
    KvObject_GC_UnTrack(op);
    // The node is part of the memory about to be freed; left linked, the neighbouring tasks would
    // point into freed memory.
    if (taskLinked(asTask(op))) unlinkTask(asTask(op));
    KvObject_ClearWeakRefs(op);
    taskClear(op);
    KvTypeObject *type = KV_TYPE(op);
    type->tp_free(op);
    Kv_DECREF(obj(type));
}

KvSlotEntry taskSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(taskDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(taskRepr)},
    {Kv_tp_doc, const_cast<char *>("Task(coro, *, loop=None, name=None, context=None, eager_start=False)\n--\n\n"
                                   "A coroutine wrapped in a Future.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(taskTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(taskClear)},
    {Kv_tp_methods, taskMethods},
    {Kv_tp_getset, taskGetSet},
    {Kv_tp_init, reinterpret_cast<void *>(taskInitSlot)},
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_finalize, reinterpret_cast<void *>(taskFinalize)},
    {0, nullptr},
};

// ---- module functions -------------------------------------------------------------------

KvObject *runningLoopOrError() noexcept {
    // Returns a borrowed reference, or null with RuntimeError set. Callers that hand the loop out
    // take their own.
    KvObject *loop = _KvThreadState_GET()->asyncloop_running_loop;
    return loop ? loop : noRunningLoop();
}

KvObject *getRunningLoop(KvObject *, KvObject *) noexcept {
    KvObject *loop = runningLoopOrError();
    return Kv_XNewRef(loop);
}

KvObject *getRunningLoopOrNone(KvObject *, KvObject *) noexcept {
    KvObject *loop = _KvThreadState_GET()->asyncloop_running_loop;
    return Kv_NewRef(loop ? loop : Kv_None);
}

KvObject *setRunningLoop(KvObject *, KvObject *loop) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    // The slot owns the loop. None is stored as null, which is what the readers of this slot test
    // for.
    Kv_XSETREF(ts->asyncloop_running_loop, loop == Kv_None ? nullptr : Kv_NewRef(loop));
    Kv_RETURN_NONE;
}

KvObject *getEventLoop(KvObject *module, KvObject *) noexcept {
    // Inside a running loop the Python-level function is not called at all; it is the fallback for
    // a thread that runs none.
    KvObject *loop = _KvThreadState_GET()->asyncloop_running_loop;
    if (loop) return Kv_NewRef(loop);
    return KvObject_CallNoArgs(stateOfModule(module)->get_event_loop_fn);
}

/// The one optional `loop` argument of current_task and all_tasks, None when absent.
KvObject *loopArgument(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The buffer is local, but the value returned is borrowed from the caller's own arguments and
    // so outlives it.
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    if (nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0) == 0) return Kv_None;
    return argv[0] ? argv[0] : Kv_None;
}

const char *const kLoopKeywords[] = {"loop", nullptr};

KvObject *currentTask(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kLoopKeywords, "current_task", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *loop = loopArgument(&parser, args, nargs, kwnames);
    if (!loop) return nullptr;
    KvThreadState *ts = _KvThreadState_GET();
    if (loop == Kv_None && !(loop = runningLoopOrError())) return nullptr;
    // The loop runs on this thread, so its own slot can be read without stopping anything.
    if (loop == ts->asyncloop_running_loop) {
        KvObject *task = ts->asyncloop_running_task;
        return Kv_NewRef(task ? task : Kv_None);
    }
    KvInterpreterState *interp = ts->interp;
    KvObject *found = nullptr;
    // Other threads change their slots without a lock, so they are all paused while the slots are
    // read. The mutex keeps the list of threads itself from changing.
    _KvEval_StopTheWorld(interp);
    interp->runtime->interpreters_mutex.lock();
    for (KvThreadState *t = interp->threads_head; t; t = t->next) {
        if (t->asyncloop_running_loop == loop) {
            // The reference is taken while the world is still stopped; afterwards the owning
            // thread could drop the task at any moment.
            found = Kv_XNewRef(t->asyncloop_running_task);
            break;
        }
    }
    interp->runtime->interpreters_mutex.unlock();
    _KvEval_StartTheWorld(interp);
    // Covers both a loop that no thread is running and a loop that is between tasks.
    return found ? found : Kv_NewRef(Kv_None);
}

/// Takes a reference to every task of a list whose count has not dropped to zero. The program
/// decides how many there are: false with MemoryError set when they do not fit (the references
/// taken so far stay in out).
bool collectList(KvTaskLink *head, std::vector<KvObject *> &out) {
    // A head whose links are still null has never been used: linkTask sets it up on first use.
    // Walking it would follow a null pointer.
    if (head->next == nullptr) return true;
    for (KvTaskLink *n = head->next; n != head; n = n->next) {
        KvObject *task = obj(taskOfNode(n));
        // Such a task is already being destroyed but has not yet unlinked itself. A new reference
        // could not save it.
        if (Kv_REFCNT(task) <= 0) continue;
        // The slot is added before the count goes up, so when memory runs out there is no
        // reference that nobody would release.
        if (!kv::growOrNoMemory([&] { out.push_back(task); })) return false;
        Kv_INCREF(task);
    }
    return true;
}

/// Appends the members of a set-like object to the list.
int appendMembers(KvObject *list, KvObject *container) noexcept {
    KvObject *it = KvObject_GetIter(container);
    if (!it) return -1;
    while (KvObject *item = KvIter_Next(it)) {
        int rc = KvList_Append(list, item);
        Kv_DECREF(item);
        if (rc < 0) {
            Kv_DECREF(it);
            return -1;
        }
    }
    Kv_DECREF(it);
    // KvIter_Next returns null both at the end and on an error, and only the error indicator tells
    // them apart.
    return KvErr_Occurred() ? -1 : 0;
}

KvObject *allTasks(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kLoopKeywords, "all_tasks", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *loop = loopArgument(&parser, args, nargs, kwnames);
    if (!loop) return nullptr;
    KvThreadState *ts = _KvThreadState_GET();
    if (loop == Kv_None && !(loop = runningLoopOrError())) return nullptr;
    ModuleState *st = stateOfModule(module);
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    // These two containers are iterated through Python-level calls, so this is done before the
    // native lists are walked. The list holds its own references, which keeps weakly held tasks
    // alive while they are filtered.
    if (appendMembers(list, st->eager_tasks) < 0 || appendMembers(list, st->foreign_tasks) < 0) {
        Kv_DECREF(list);
        return nullptr;
    }
    // The lists are read into references first: nothing may run while they are walked.
    std::vector<KvObject *> native;
    bool collected = true;
    // For the loop of this thread only this thread's list is read, and no other thread has to be
    // paused.
    if (loop == ts->asyncloop_running_loop) {
        collected = collectList(&ts->asyncloop_tasks_head, native);
    } else {
        KvInterpreterState *interp = ts->interp;
        // For another loop the interpreter's own list and the lists of all its threads are
        // gathered; the filter below sorts out which tasks belong to the loop.
        _KvEval_StopTheWorld(interp);
        KvMutex_Lock(&interp->asyncloop_tasks_mutex);
        collected = collectList(&interp->asyncloop_tasks_head, native);
        KvMutex_Unlock(&interp->asyncloop_tasks_mutex);
        interp->runtime->interpreters_mutex.lock();
        // Running out of memory ends the walk but not the function: the mutex must be released and
        // the threads restarted first.
        for (KvThreadState *t = interp->threads_head; t && collected; t = t->next)
            collected = collectList(&t->asyncloop_tasks_head, native);
        interp->runtime->interpreters_mutex.unlock();
        _KvEval_StartTheWorld(interp);
    }
    int rc = collected ? 0 : -1;
    // Each collected reference is released here even after a failure; only the appending stops. A
    // release may destroy a task and run its finalizer, which is why it waits until the threads
    // run again.
    for (KvObject *task : native) {
        if (rc == 0) rc = KvList_Append(list, task);
        Kv_DECREF(task);
    }
    // The list may name a task twice, for example when it was registered by hand as well; the set
    // removes such duplicates.
    KvObject *result = rc == 0 ? KvSet_New(nullptr) : nullptr;
    for (Kv_ssize_t i = 0; result && i < KvList_GET_SIZE(list); i++) {
        KvObject *item = KvList_GET_ITEM(list, i);
        int include;
        // The exact type cannot override done() or its loop, so its fields are read directly.
        // Subclasses and foreign tasks are asked through their methods.
        if (KV_TYPE(item) == st->task_type) {
            include = asFuture(item)->state == kPending && asFuture(item)->loop == loop;
        } else {
            KvObject *done = callMethodId(item, &idDone);
            if (!done) {
                Kv_CLEAR(result);
                break;
            }
            Kv_DECREF(done);
            include = 0;
            // Only the True object counts as done. The loop is looked up for unfinished tasks
            // alone, so a finished one cannot fail the call here.
            if (done != Kv_True) {
                KvObject *itemLoop = getFutureLoop(st, item);
                if (!itemLoop) {
                    Kv_CLEAR(result);
                    break;
                }
                include = itemLoop == loop;
                Kv_DECREF(itemLoop);
            }
        }
        // Clearing `result` also ends the loop through its condition, and the function then
        // returns null with the error set.
        if (include && KvSet_Add(result, item) < 0) Kv_CLEAR(result);
    }
    Kv_DECREF(list);
    return result;
}

const char *const kTaskKeywords[] = {"task", nullptr};

/// The one `task` argument of the register functions, or null with an error.
KvObject *taskArgument(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // One argument is required, by position or by name. As in loopArgument, the result is borrowed
    // from the caller's arguments.
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 1, 1, 0, 0, buf);
    return argv ? argv[0] : nullptr;
}

KvObject *registerTaskFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kTaskKeywords, "_register_task", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *task = taskArgument(&parser, args, nargs, kwnames);
    if (!task) return nullptr;
    ModuleState *st = stateOfModule(module);
    // Native tasks, subclasses included, go on the calling thread's list through their embedded
    // node. The check makes registering twice harmless to the list, since a node can be in one
    // place only.
    if (isTask(st, task)) {
        if (!taskLinked(asTask(task))) linkTask(_KvThreadState_GET(), asTask(task));
        Kv_RETURN_NONE;
    }
    // Other task objects have no node and are kept in the WeakSet, so registering does not prolong
    // their lives.
    KvObject *r = callMethodId(st->foreign_tasks, &idAdd, task);
    if (!r) return nullptr;
    Kv_DECREF(r);
    Kv_RETURN_NONE;
}

KvObject *registerEagerTaskFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kTaskKeywords, "_register_eager_task", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
    KvObject *task = taskArgument(&parser, args, nargs, kwnames);
    if (!task) return nullptr;
    ModuleState *st = stateOfModule(module);
    if (isTask(st, task)) {
        if (!taskLinked(asTask(task))) linkTask(_KvThreadState_GET(), asTask(task));
        Kv_RETURN_NONE;
    }
    // This set holds strong references, so a foreign eager task stays alive until
    // _unregister_eager_task is called for it.
    if (KvSet_Add(st->eager_tasks, task) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *unregisterTaskFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kTaskKeywords, "_unregister_task", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *task = taskArgument(&parser, args, nargs, kwnames);
    if (!task) return nullptr;
    ModuleState *st = stateOfModule(module);
    if (isTask(st, task)) {
        // unlinkTask follows the node's pointers without checking them, so a task that is on no
        // list must not reach it.
        if (taskLinked(asTask(task))) unlinkTask(asTask(task));
        Kv_RETURN_NONE;
    }
    // discard and not remove: unregistering a task that was never registered is no error.
    KvObject *r = callMethodId(st->foreign_tasks, &idDiscard, task);
    if (!r) return nullptr;
    Kv_DECREF(r);
    Kv_RETURN_NONE;
}

KvObject *unregisterEagerTaskFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs,
                                KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kTaskKeywords, "_unregister_eager_task", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
    KvObject *task = taskArgument(&parser, args, nargs, kwnames);
    if (!task) return nullptr;
    ModuleState *st = stateOfModule(module);
    if (isTask(st, task)) {
        if (taskLinked(asTask(task))) unlinkTask(asTask(task));
        Kv_RETURN_NONE;
    }
    // A task missing from the set gives 0, not a negative value, so only real failures, such as an
    // unhashable object, are reported.
    if (KvSet_Discard(st->eager_tasks, task) < 0) return nullptr;
    Kv_RETURN_NONE;
}

const char *const kLoopTaskKeywords[] = {"loop", "task", nullptr};

/// The (loop, task) arguments of the enter, leave and swap functions; false with an error.
bool loopAndTask(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                 KvObject **loop, KvObject **task) noexcept {
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 2, 2, 0, 0, buf);
    // On failure *loop and *task stay unset, so callers must test the result before using them.
    if (!argv) return false;
    *loop = argv[0];
    *task = argv[1];
    return true;
}

KvObject *enterTaskFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kLoopTaskKeywords, "_enter_task", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *loop, *task;
    if (!loopAndTask(&parser, args, nargs, kwnames, &loop, &task)) return nullptr;
    if (enterTask(_KvThreadState_GET(), loop, task) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *leaveTaskFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kLoopTaskKeywords, "_leave_task", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *loop, *task;
    if (!loopAndTask(&parser, args, nargs, kwnames, &loop, &task)) return nullptr;
    if (leaveTask(_KvThreadState_GET(), loop, task) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *swapCurrentTaskFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kLoopTaskKeywords, "_swap_current_task", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
    KvObject *loop, *task;
    if (!loopAndTask(&parser, args, nargs, kwnames, &loop, &task)) return nullptr;
    // The previous task's reference, or None, goes straight to the caller, who can pass it back in
    // later to restore it.
    return swapCurrentTask(_KvThreadState_GET(), loop, task);
}

KvObject *awaitedByFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, bool add,
                      const char *fname) noexcept {
    // Checked by hand, because these functions take positional arguments only and do not go
    // through the argument parser. `fname` puts the right name into the message.
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "%s expected 2 arguments, got %zd", fname, nargs);
        return nullptr;
    }
    ModuleState *st = stateOfModule(module);
    KvObject *fut = args[0], *waiter = args[1];
    // If either object is not a native future the call does nothing and still returns None, so
    // callers need not check the types first.
    if (isFuture(st, fut) && isFuture(st, waiter)) {
        int rc = add ? futureAwaitedByAdd(asFuture(fut), waiter) : futureAwaitedByDiscard(asFuture(fut), waiter);
        if (rc < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *addToAwaitedBy(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return awaitedByFn(module, args, nargs, true, "future_add_to_awaited_by");
}

KvObject *discardFromAwaitedBy(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return awaitedByFn(module, args, nargs, false, "future_discard_from_awaited_by");
}

}  // namespace

void linkTask(KvThreadState *ts, TaskObj *task) noexcept {
    // Appends to a circular list whose head is a marker and not a task. The task must not be
    // linked yet. The list holds no reference: taskDealloc takes the node out.
    KvTaskLink *head = &ts->asyncloop_tasks_head;
    if (head->next == nullptr) _KvTaskLink_InitHead(head);
    KvTaskLink *node = &task->node;
    node->prev = head->prev;
    node->next = head;
    // Must come before head->prev is changed, as it still needs the old last node. In an empty
    // list that node is the head itself, so this sets head->next.
    head->prev->next = node;
    head->prev = node;
}

void unlinkTask(TaskObj *task) noexcept {
    // Needs no list head, since the node knows both neighbours. The node must be linked: its
    // pointers are reset to null at the end, and a second call would follow them.
    KvTaskLink *node = &task->node;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

// The module's function table, shared with the module definition. The two awaited-by entries lack
// METH_KWARGS because their handlers take no keyword names.
KvMethodEntry registryFunctions[] = {
    {"get_running_loop", KV_CFUNC(getRunningLoop), METH_ZEROARGS,
     "get_running_loop($module, /)\n--\n\nReturn the running event loop.  Raise a RuntimeError if there is none."},
    {"_get_running_loop", KV_CFUNC(getRunningLoopOrNone), METH_ZEROARGS,
     "_get_running_loop($module, /)\n--\n\nReturn the running event loop or None."},
    {"_set_running_loop", KV_CFUNC(setRunningLoop), METH_ONEARG,
     "_set_running_loop($module, loop, /)\n--\n\nSet the running event loop."},
    {"get_event_loop", KV_CFUNC(getEventLoop), METH_ZEROARGS,
     "get_event_loop($module, /)\n--\n\nReturn an asyncloop event loop."},
    {"current_task", KV_CFUNC(currentTask), METH_VECTOR | METH_KWARGS,
     "current_task($module, /, loop=None)\n--\n\nReturn a currently executed task."},
    {"all_tasks", KV_CFUNC(allTasks), METH_VECTOR | METH_KWARGS,
     "all_tasks($module, /, loop=None)\n--\n\nReturn a set of all tasks for the loop."},
    {"_register_task", KV_CFUNC(registerTaskFn), METH_VECTOR | METH_KWARGS,
     "_register_task($module, /, task)\n--\n\nRegister a new task in asyncloop as executed by loop."},
    {"_register_eager_task", KV_CFUNC(registerEagerTaskFn), METH_VECTOR | METH_KWARGS,
     "_register_eager_task($module, /, task)\n--\n\nRegister a new task in asyncloop as executed by loop."},
    {"_unregister_task", KV_CFUNC(unregisterTaskFn), METH_VECTOR | METH_KWARGS,
     "_unregister_task($module, /, task)\n--\n\nUnregister a task."},
    {"_unregister_eager_task", KV_CFUNC(unregisterEagerTaskFn), METH_VECTOR | METH_KWARGS,
     "_unregister_eager_task($module, /, task)\n--\n\nUnregister a task."},
    {"_enter_task", KV_CFUNC(enterTaskFn), METH_VECTOR | METH_KWARGS,
     "_enter_task($module, /, loop, task)\n--\n\nEnter into task execution or resume suspended task."},
    {"_leave_task", KV_CFUNC(leaveTaskFn), METH_VECTOR | METH_KWARGS,
     "_leave_task($module, /, loop, task)\n--\n\nLeave task execution or suspend a task."},
    {"_swap_current_task", KV_CFUNC(swapCurrentTaskFn), METH_VECTOR | METH_KWARGS,
     "_swap_current_task($module, /, loop, task)\n--\n\nTemporarily swap in the supplied task and return the original one."},
    {"future_add_to_awaited_by", KV_CFUNC(addToAwaitedBy), METH_VECTOR,
     "future_add_to_awaited_by($module, fut, waiter, /)\n--\n\nRecord that `fut` is awaited on by `waiter`."},
    {"future_discard_from_awaited_by", KV_CFUNC(discardFromAwaitedBy), METH_VECTOR,
     "future_discard_from_awaited_by($module, fut, waiter, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Subclassing is allowed, which is why allTasks compares the exact type before reading fields. The
// size comes from TaskObj, so the node and the other C fields are part of each instance.
KvType_Spec taskSpec = {"_asyncloop.Task", static_cast<int32_t>(sizeof(TaskObj)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF,
                        taskSlots};

// Without the base-type flag the wrapper cannot be subclassed, so wrapperCall can count on the
// plain StepWrapperObj layout.
KvType_Spec stepWrapperSpec = {"_asyncloop.TaskStepMethWrapper", static_cast<int32_t>(sizeof(StepWrapperObj)), 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, wrapperSlots};

// The positions readers in other processes rely on.
static_assert(sizeof(TaskObj) == 168, "the task record");
// Pins the layout to exact numbers: the node at 152 with its two 8-byte links ends at 168, the
// size of the whole record. Moving or adding a field breaks the build here, before a reader picks
// up a wrong position.
static_assert(offsetof(TaskObj, awaited_by) == 96 && offsetof(TaskObj, is_task) == 108 &&
                  offsetof(TaskObj, awaited_by_is_set) == 109 && offsetof(TaskObj, coro) == 128 &&
                  offsetof(TaskObj, name) == 136 && offsetof(TaskObj, node) == 152,
              "the task record's published fields");

}  // namespace kv::asyncloop
