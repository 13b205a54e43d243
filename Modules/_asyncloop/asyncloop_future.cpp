// Modules/_asyncloop/asyncloop_future.cpp: the Future type and its iterator. A future is
// pending until a result, an exception or a cancellation finishes it; its done-callbacks
// are then handed to the loop's call_soon, first callback0, then the list in order.
#include "asyncloop_internal.h"

#include "internal/freelist.h"
#include "internal/typing.h"

namespace kv::asyncloop {

namespace {

// Method and attribute names used from C. Where _KvUnicode_FromId turns one into a string object,
// the code here treats the result as borrowed and never releases it.
KvIdentifierRecord idCallSoon = KV_IDENTIFIER_INIT("call_soon");
KvIdentifierRecord idGetDebug = KV_IDENTIFIER_INIT("get_debug");
KvIdentifierRecord idGetLoop = KV_IDENTIFIER_INIT("get_loop");
KvIdentifierRecord idLoopAttr = KV_IDENTIFIER_INIT("_loop");
KvIdentifierRecord idCallExceptionHandler = KV_IDENTIFIER_INIT("call_exception_handler");

// The limit iterDealloc gives the free list; an iterator that the list does not accept is freed in
// the normal way.
constexpr int64_t kFutureIterFreeMax = 255;

const char kNotInitialized[] = "Future object is not initialized.";

// Returns null so that pointer-returning methods can end with it directly; functions that return
// int call it and then return -1 themselves. A null loop field is the test for an uninitialized
// future throughout.
KvObject *notInitialized() noexcept {
    KvErr_SetString(KvExc_RuntimeError, kNotInitialized);
    return nullptr;
}

// Raises the exception class held in the module state, so the state must have been found before
// this can be called.
KvObject *invalidState(ModuleState *st, const char *message) noexcept {
    KvErr_SetString(st->invalid_state_error_class, message);
    return nullptr;
}

ModuleState *stateOf(KvObject *op) noexcept { return stateOfType(KV_TYPE(op)); }

}  // namespace

ModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<ModuleState *>(KvModule_GetState(module));
}

// Finds the state through the module that defined the type. Null means failure, and callers return
// at once without setting an error of their own.
ModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    return module ? stateOfModule(module) : nullptr;
}

// Calls loop.call_soon(callback[, arg][, context=ctx]) and drops the returned handle. All
// arguments stay owned by the caller; a null arg or ctx is left out of the call altogether.
int callSoon(ModuleState *st, KvObject *loop, KvObject *callback, KvObject *arg, KvObject *ctx) noexcept {
    KvObject *name = _KvUnicode_FromId(&idCallSoon);
    if (!name) return -1;
    KvObject *stack[4];
    size_t n = 0;
    stack[n++] = loop;
    stack[n++] = callback;
    if (arg) stack[n++] = arg;
    KvObject *handle;
    if (ctx) {
        // The context is a keyword argument, so its value sits after the positional ones and is
        // not counted in n. With arg present, n is 3 and ctx goes to stack[3], the last of the
        // four places.
        stack[n] = ctx;
        handle = KvObject_VectorcallMethod(name, stack, n, st->context_kwnames);
    } else {
        handle = KvObject_VectorcallMethod(name, stack, n, nullptr);
    }
    if (!handle) return -1;
    Kv_DECREF(handle);
    return 0;
}

int futureInit(ModuleState *st, FutureObj *fut, KvObject *loop) noexcept {
    // A set loop marks a future that has been initialized. A second init is refused, as it would
    // reset the state while callbacks and a result might already be stored.
    if (fut->loop) {
        KvErr_Format(KvExc_RuntimeError, "%T object is already initialized", obj(fut));
        return -1;
    }
    fut->flags &= ~(kLogTraceback | kBlocking);
    fut->state = kPending;
    fut->is_task = 0;
    fut->awaited_by_is_set = 0;
    if (loop == Kv_None) {
        // With no loop given, the loop running on this thread is preferred, and the get_event_loop
        // function is called only when there is none. Both ways, and the branch for an explicit
        // loop, leave loop holding one owned reference, which fut->loop then takes over.
        KvObject *running = _KvThreadState_GET()->asyncloop_running_loop;
        loop = running ? Kv_NewRef(running) : KvObject_CallNoArgs(st->get_event_loop_fn);
        if (!loop) return -1;
    } else {
        Kv_INCREF(loop);
    }
    fut->loop = loop;
    KvObject *debug = callMethodId(loop, &idGetDebug);
    if (!debug) return -1;
    int on = KvObject_IsTrue(debug);
    Kv_DECREF(debug);
    if (on < 0) return -1;
    // The creation stack is captured only for a loop in debug mode, and not while the interpreter
    // is finalizing. futureFinalize later adds it to its report as source_traceback.
    if (on && !_Kv_IsInterpreterFinalizing(_KvInterpreterState_GET())) {
        KvObject *stack = KvObject_CallNoArgs(st->extract_stack_fn);
        if (!stack) return -1;
        Kv_XSETREF(fut->source_tb, stack);
    }
    return 0;
}

// Returns a new reference. A stored cancelled_exc is handed over with its ownership and the field
// emptied, so a later call builds a fresh exception, with the cancel message if there is one other
// than None.
KvObject *makeCancelledError(ModuleState *st, FutureObj *fut) noexcept {
    if (fut->cancelled_exc) {
        KvObject *exc = fut->cancelled_exc;
        fut->cancelled_exc = nullptr;
        return exc;
    }
    if (fut->cancel_msg && fut->cancel_msg != Kv_None)
        return KvObject_CallOneArg(st->cancelled_error_class, fut->cancel_msg);
    return KvObject_CallNoArgs(st->cancelled_error_class);
}

// Hands every callback to the loop exactly once. Callers must already have moved the state away
// from pending, because that makes futureAddDoneCallback schedule directly instead of storing into
// fields being emptied here.
int scheduleCallbacks(ModuleState *st, FutureObj *fut) noexcept {
    // A finished task is taken off its list of linked tasks first; the check for being linked
    // avoids unlinking one that is not there.
    if (isTask(st, obj(fut)) && taskLinked(reinterpret_cast<TaskObj *>(fut)))
        unlinkTask(reinterpret_cast<TaskObj *>(fut));
    if (fut->callback0) {
        KvObject *cb = fut->callback0;
        KvObject *ctx = fut->context0;
        // The fields are emptied before call_soon runs, since that may be Python code that comes
        // back to this future. The local variables now own both references.
        fut->callback0 = nullptr;
        fut->context0 = nullptr;
        int rc = callSoon(st, fut->loop, cb, obj(fut), ctx);
        Kv_DECREF(cb);
        Kv_XDECREF(ctx);
        if (rc < 0) {
            // If the first callback cannot be scheduled, the others are dropped as well, so none
            // of them remains stored on a future that is no longer pending.
            Kv_CLEAR(fut->callbacks);
            return -1;
        }
    }
    KvObject *list = fut->callbacks;
    if (!list) return 0;
    // The list is detached first, so code run by call_soon cannot reach or alter it through the
    // future, and the local reference keeps the pairs alive for the length of the loop.
    fut->callbacks = nullptr;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list); i++) {
        KvObject *pair = KvList_GET_ITEM(list, i);
        // A pair stored without a context holds None in its second place, so call_soon receives
        // context=None for it.
        if (callSoon(st, fut->loop, KvTuple_GET_ITEM(pair, 0), obj(fut), KvTuple_GET_ITEM(pair, 1)) < 0) {
            Kv_DECREF(list);
            return -1;
        }
    }
    Kv_DECREF(list);
    return 0;
}

KvObject *futureSetResult(ModuleState *st, FutureObj *fut, KvObject *res) noexcept {
    if (!fut->loop) return notInitialized();
    if (fut->state != kPending) return invalidState(st, "invalid state");
    // The result is in place before the state changes and before callbacks are scheduled, so a
    // callback or waiter that sees a finished future also finds its value.
    Kv_XSETREF(fut->result, Kv_NewRef(res));
    fut->state = kFinished;
    if (scheduleCallbacks(st, fut) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Accepts an exception class or instance. The instance is built and checked in full before the
// future is touched, so an invalid argument leaves it pending.
KvObject *futureSetException(ModuleState *st, FutureObj *fut, KvObject *exc) noexcept {
    if (!fut->loop) return notInitialized();
    if (fut->state != kPending) return invalidState(st, "invalid state");
    KvObject *inst;
    if (KvExceptionClass_Check(exc)) {
        inst = KvObject_CallNoArgs(exc);
        if (!inst) return nullptr;
        // Calling the class may run Python code that finishes this future. Without the second
        // check, that outcome would be overwritten and the callbacks scheduled again.
        if (fut->state != kPending) {
            Kv_DECREF(inst);
            return invalidState(st, "invalid state");
        }
    } else {
        inst = Kv_NewRef(exc);
    }
    if (!KvExceptionInstance_Check(inst)) {
        Kv_DECREF(inst);
        KvErr_SetString(KvExc_TypeError, "invalid exception object");
        return nullptr;
    }
    // StopIteration is how iterStep reports a finished await, so raising a stored one would look
    // like a normal return. It is replaced by a RuntimeError that keeps the original as cause and
    // context.
    if (KvErr_GivenExceptionMatches(inst, KvExc_StopIteration)) {
        KvObject *replaced = KvObject_CallFunction(
            KvExc_RuntimeError, "s",
            "StopIteration interacts badly with generators and cannot be raised into a Future");
        if (!replaced) {
            Kv_DECREF(inst);
            return nullptr;
        }
        // Each call takes over one reference: the cause gets a new one and the context gets the
        // one inst was holding, which is why inst can be reassigned without a release.
        KvException_SetCause(replaced, Kv_NewRef(inst));
        KvException_SetContext(replaced, inst);
        inst = replaced;
    }
    Kv_XSETREF(fut->exception, inst);
    // The traceback is kept apart from the exception so that futureGetResult can put it back
    // before each raise.
    Kv_XSETREF(fut->exception_tb, KvException_GetTraceback(inst));
    fut->state = kFinished;
    if (scheduleCallbacks(st, fut) < 0) return nullptr;
    // Marks the exception as not yet looked at. Reading it, cancelling, or setting _log_traceback
    // to False clears the mark; if it is still set when the future dies, futureFinalize reports
    // the exception.
    fut->flags |= kLogTraceback;
    Kv_RETURN_NONE;
}

KvObject *futureCancel(ModuleState *st, FutureObj *fut, KvObject *msg) noexcept {
    if (!fut->loop) return notInitialized();
    // Done before the state test, so even a cancel() that returns False for a finished future
    // silences the report about an unread exception.
    fut->flags &= ~kLogTraceback;
    if (fut->state != kPending) Kv_RETURN_FALSE;
    // The state and message are set before scheduling, so a callback sees the future as cancelled.
    fut->state = kCancelled;
    Kv_XSETREF(fut->cancel_msg, Kv_XNewRef(msg));
    if (scheduleCallbacks(st, fut) < 0) return nullptr;
    Kv_RETURN_TRUE;
}

// Returns 0 with a value in *out, 1 with the stored exception in *out but not raised, and -1 with
// an error set. In the first two cases the caller owns *out. The caller must have checked that the
// future is initialized.
int futureGetResult(ModuleState *st, FutureObj *fut, KvObject **out) noexcept {
    *out = nullptr;
    if (fut->state == kCancelled) {
        KvObject *exc = makeCancelledError(st, fut);
        if (exc) KvErr_SetObject(st->cancelled_error_class, exc);
        Kv_XDECREF(exc);
        return -1;
    }
    if (fut->state != kFinished) {
        invalidState(st, "Result is not set.");
        return -1;
    }
    fut->flags &= ~kLogTraceback;
    if (fut->exception) {
        // Raising an exception adds frames to its traceback. Restoring the saved one each time
        // stops repeated result() calls from building up an ever longer trace.
        if (KvException_SetTraceback(fut->exception, fut->exception_tb ? fut->exception_tb : Kv_None) < 0)
            return -1;
        *out = Kv_NewRef(fut->exception);
        return 1;
    }
    *out = Kv_NewRef(fut->result ? fut->result : Kv_None);
    return 0;
}

int futureAddDoneCallback(ModuleState *st, FutureObj *fut, KvObject *cb, KvObject *ctx) noexcept {
    if (!fut->loop) {
        KvErr_SetString(KvExc_RuntimeError, "uninitialized Future object");
        return -1;
    }
    // On a future that is already done, the callback goes to the loop at once, so it still runs
    // later from the loop and not inside this call.
    if (fut->state != kPending) return callSoon(st, fut->loop, cb, obj(fut), ctx);
    // The first callback is kept in two fields, saving a list and a tuple in the common case. Both
    // places must be empty: if callback0 was removed while the list still holds B, a new C has to
    // go behind B, or it would run first.
    if (!fut->callbacks && !fut->callback0) {
        fut->callback0 = Kv_NewRef(cb);
        fut->context0 = Kv_XNewRef(ctx);
        return 0;
    }
    KvObject *pair = _KvTuple_FromPair(cb, ctx ? ctx : Kv_None);
    if (!pair) return -1;
    if (!fut->callbacks) {
        fut->callbacks = KvList_New(0);
        if (!fut->callbacks) {
            Kv_DECREF(pair);
            return -1;
        }
    }
    int rc = KvList_Append(fut->callbacks, pair);
    Kv_DECREF(pair);
    return rc;
}

// One waiter is stored as a bare reference; a set is built only when a second call arrives.
// awaited_by_is_set tells which of the two forms the field holds and must change together with it.
int futureAwaitedByAdd(FutureObj *fut, KvObject *waiter) noexcept {
    if (!fut->awaited_by) {
        fut->awaited_by = Kv_NewRef(waiter);
        return 0;
    }
    if (fut->awaited_by_is_set) return KvSet_Add(fut->awaited_by, waiter);
    KvObject *set = KvSet_New(nullptr);
    if (!set) return -1;
    // The new set is filled completely before it replaces the single reference, so on failure the
    // old waiter is still recorded.
    if (KvSet_Add(set, waiter) < 0 || KvSet_Add(set, fut->awaited_by) < 0) {
        Kv_DECREF(set);
        return -1;
    }
    Kv_SETREF(fut->awaited_by, set);
    fut->awaited_by_is_set = 1;
    return 0;
}

// Removing a waiter that is not recorded is not an error. A set that becomes empty is kept as a
// set, so the flag remains correct.
int futureAwaitedByDiscard(FutureObj *fut, KvObject *waiter) noexcept {
    if (!fut->awaited_by) return 0;
    if (fut->awaited_by == waiter) {
        Kv_CLEAR(fut->awaited_by);
        return 0;
    }
    if (fut->awaited_by_is_set) return KvSet_Discard(fut->awaited_by, waiter) < 0 ? -1 : 0;
    return 0;
}

// Returns a new reference to the loop of any future-like object. An exact Future is read directly;
// others are asked through get_loop(), and only when that attribute is missing is _loop used. An
// error while looking up get_loop is passed on.
KvObject *getFutureLoop(ModuleState *st, KvObject *fut) noexcept {
    if (isExactFuture(st, fut)) return Kv_XNewRef(asFuture(fut)->loop ? asFuture(fut)->loop : Kv_None);
    KvObject *name = _KvUnicode_FromId(&idGetLoop);
    if (!name) return nullptr;
    KvObject *method = nullptr;
    if (KvObject_GetOptionalAttr(fut, name, &method) < 0) return nullptr;
    if (method) {
        KvObject *loop = KvObject_CallNoArgs(method);
        Kv_DECREF(method);
        return loop;
    }
    KvObject *attr = _KvUnicode_FromId(&idLoopAttr);
    return attr ? KvObject_GetAttr(fut, attr) : nullptr;
}

// Visits each object field for the cycle collector. A field missing here could hide a reference
// cycle, so a new one must be added both here and in futureClearFields. The type is not visited
// here: futureTraverse does that.
int futureTraverseFields(FutureObj *fut, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(fut->loop);
    Kv_VISIT(fut->callback0);
    Kv_VISIT(fut->context0);
    Kv_VISIT(fut->callbacks);
    Kv_VISIT(fut->exception);
    Kv_VISIT(fut->exception_tb);
    Kv_VISIT(fut->result);
    Kv_VISIT(fut->source_tb);
    Kv_VISIT(fut->cancel_msg);
    Kv_VISIT(fut->cancelled_exc);
    Kv_VISIT(fut->awaited_by);
    return KvObject_VisitManagedDict(obj(fut), visit, arg);
}

// Drops everything the future owns; used by the collector and by deallocation. Clearing loop also
// makes the object count as uninitialized for later method calls, and the set flag is reset along
// with the field it describes.
void futureClearFields(FutureObj *fut) noexcept {
    Kv_CLEAR(fut->loop);
    Kv_CLEAR(fut->callback0);
    Kv_CLEAR(fut->context0);
    Kv_CLEAR(fut->callbacks);
    Kv_CLEAR(fut->exception);
    Kv_CLEAR(fut->exception_tb);
    Kv_CLEAR(fut->result);
    Kv_CLEAR(fut->source_tb);
    Kv_CLEAR(fut->cancel_msg);
    Kv_CLEAR(fut->cancelled_exc);
    Kv_CLEAR(fut->awaited_by);
    fut->awaited_by_is_set = 0;
    KvObject_ClearManagedDict(obj(fut));
}

// Reports an exception that nobody retrieved to the loop's call_exception_handler, passing a dict
// with message, exception, future and, if captured, source_traceback.
void futureFinalize(KvObject *op) noexcept {
    FutureObj *fut = asFuture(op);
    if (!(fut->flags & kLogTraceback) || !fut->loop) return;
    // Cleared before any Python code runs, so a future that survives its finalizer is not reported
    // twice for the same exception.
    fut->flags &= ~kLogTraceback;
    // Finalizers can run while an exception is in flight. It is set aside here and put back at the
    // end, so the reporting neither disturbs nor loses it.
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *context = KvDict_New();
    KvObject *message = KvUnicode_FromFormat("%s exception was never retrieved", _KvType_Name(KV_TYPE(op)));
    KvObject *name = _KvUnicode_FromId(&idCallExceptionHandler);
    KvObject *handler = nullptr;
    if (context && message && name && KvDict_SetItemString(context, "message", message) == 0 &&
        KvDict_SetItemString(context, "exception", fut->exception ? fut->exception : Kv_None) == 0 &&
        KvDict_SetItemString(context, "future", op) == 0 &&
        (!fut->source_tb || KvDict_SetItemString(context, "source_traceback", fut->source_tb) == 0)) {
        handler = KvObject_GetAttr(fut->loop, name);
        if (handler) {
            KvObject *res = KvObject_CallOneArg(handler, context);
            if (res) Kv_DECREF(res);
            else KvErr_FormatUnraisable("Exception ignored while calling asyncloop function %R", handler);
        }
    }
    // Errors from building the dict or finding the handler are discarded, because a finalizer has
    // no caller to receive them; only a failing handler call has been reported above.
    KvErr_Clear();
    Kv_XDECREF(handler);
    Kv_XDECREF(message);
    Kv_XDECREF(context);
    KvErr_SetRaisedException(saved);
}

// ---- the future iterator -------------------------------------------------------------

namespace {

FutureIterObj *asIter(KvObject *op) noexcept { return reinterpret_cast<FutureIterObj *>(op); }

// Serves both iteration and await. It takes an iterator from the interpreter's free list if one is
// there and allocates otherwise, then gives it a strong reference to the future.
KvObject *newFutureIter(KvObject *op) noexcept {
    FutureObj *fut = asFuture(op);
    if (!fut->loop) return notInitialized();
    ModuleState *st = stateOf(op);
    if (!st) return nullptr;
    KvTypeObject *type = st->future_iter_type;
    KvFreeList *fl = &_KvInterpreterState_GET()->freelists.future_iters;
    KvObject *it = static_cast<KvObject *>(kv::freeListPop(fl));
    if (it) {
        // A pooled iterator still owns a reference to its type. If the types match, that reference
        // is simply reused; if not, the new type is referenced before the old one is released.
        if (it->ob_type != type) {
            KvTypeObject *old = it->ob_type;
            it->ob_type = reinterpret_cast<KvTypeObject *>(Kv_NewRef(obj(type)));
            Kv_DECREF(obj(old));
        }
        // Brings the pooled object back to life with a fresh reference count, which a newly
        // allocated object already has.
        _Kv_NewReference(it);
    } else {
        it = _KvObject_GC_New(type);
        if (!it) return nullptr;
    }
    asIter(it)->future = reinterpret_cast<FutureObj *>(Kv_NewRef(op));
    // Tracking comes last, when the future field is valid, because the collector may visit the
    // object from then on. On a pooled or new object that field must not be read before it is set.
    KvObject_GC_Track(it);
    return it;
}

// Untracks first, so the collector cannot meet a half-dismantled iterator, and releases the future
// before pooling, so an idle iterator keeps nothing but its type alive.
void iterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asIter(op)->future);
    // A pooled object returns here without releasing its type; newFutureIter relies on that
    // reference. Only an object that is really freed gives it up below.
    if (kv::freeListPush(&_KvInterpreterState_GET()->freelists.future_iters, op, kFutureIterFreeMax)) return;
    KvTypeObject *type = KV_TYPE(op);
    type->tp_free(op);
    Kv_DECREF(obj(type));
}

// Instances own a reference to their type, so the type is visited as well as the future.
int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(obj(KV_TYPE(op)));
    Kv_VISIT(obj(asIter(op)->future));
    return 0;
}

int iterClear(KvObject *op) noexcept {
    Kv_CLEAR(asIter(op)->future);
    return 0;
}

/// One step of awaiting: yields the pending future once, then returns its outcome.
int iterSend(KvObject *op, KvObject *, KvObject **result) noexcept {
    *result = nullptr;
    // The future is missing once close() or throw() has dropped it or the collector has cleared
    // it; the step then returns None at once.
    FutureObj *fut = asIter(op)->future;
    if (!fut) {
        *result = Kv_NewRef(Kv_None);
        return KV_SEND_RETURN;
    }
    if (fut->state == kPending) {
        // The flag set by the previous step is still there, so whoever received the future did not
        // acknowledge it by clearing _asyncloop_future_blocking. A plain generator loop driving
        // the await ends up here.
        if (fut->flags & kBlocking) {
            KvErr_SetString(KvExc_RuntimeError, "await wasn't used with future");
            return KV_SEND_ERROR;
        }
        // Tells the receiver that this future came from an await and not from a bare yield.
        // Clearing the flag allows another step, which yields the future again if it is still
        // pending.
        fut->flags |= kBlocking;
        *result = Kv_NewRef(obj(fut));
        return KV_SEND_NEXT;
    }
    ModuleState *st = stateOf(obj(fut));
    if (!st) return KV_SEND_ERROR;
    KvObject *out;
    int kind = futureGetResult(st, fut, &out);
    if (kind < 0) return KV_SEND_ERROR;
    if (kind == 1) {
        // Raising takes over the reference in out, so there is nothing to release on this path.
        KvErr_SetRaisedException(out);
        return KV_SEND_ERROR;
    }
    *result = out;
    return KV_SEND_RETURN;
}

/// The step as an iterator protocol call: a return becomes StopIteration with its value.
KvObject *iterStep(KvObject *op, bool stopWithoutValue) noexcept {
    KvObject *res;
    int rc = iterSend(op, Kv_None, &res);
    if (rc == KV_SEND_NEXT) return res;
    if (rc == KV_SEND_RETURN) {
        // Without a future there is no result to carry, so send() raises a bare StopIteration and
        // the None from iterSend is released.
        if (!asIter(op)->future && stopWithoutValue) {
            Kv_DECREF(res);
            KvErr_SetNone(KvExc_StopIteration);
            return nullptr;
        }
        // Sets StopIteration with the result as its value through a helper instead of raising the
        // class with it, because a result that is itself a tuple or an exception would otherwise
        // be taken for constructor arguments or the exception itself.
        _KvGen_SetStopIterationValue(res);
        Kv_DECREF(res);
    }
    return nullptr;
}

KvObject *iterNext(KvObject *op) noexcept {
    // Null with no exception set is the iterator protocol's plain end of iteration, which avoids
    // creating a StopIteration object.
    if (!asIter(op)->future) return nullptr;
    return iterStep(op, false);
}

// The value sent in is ignored, since a future has no use for it. The true flag makes an iterator
// without a future raise StopIteration, as a method may not return null without an error.
KvObject *iterSendMethod(KvObject *op, KvObject *) noexcept { return iterStep(op, true); }

// Checks the one to three arguments, turns them into a single exception, drops the future and
// raises. Bad arguments return early and leave the iterator usable.
KvObject *iterThrow(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs < 1 || nargs > 3) {
        KvErr_Format(KvExc_TypeError,
                     nargs < 1 ? "throw expected at least 1 argument, got %zd"
                               : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    KvObject *type = args[0];
    KvObject *val = nargs > 1 ? args[1] : nullptr;
    KvObject *tb = nargs > 2 ? args[2] : nullptr;
    // Only the form with two or three arguments is deprecated. If warnings are configured as
    // errors, the warning itself is raised and nothing is thrown.
    if (nargs > 1 &&
        KvErr_WarnEx(KvExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    // None for the value or traceback means the same as leaving it out, so both are reduced to
    // null before the checks.
    if (val == Kv_None) val = nullptr;
    if (tb == Kv_None) tb = nullptr;
    if (tb && !KV_IS_TYPE(tb, &KvTraceBack_Type)) {
        KvErr_SetString(KvExc_TypeError, "throw() third argument must be a traceback");
        return nullptr;
    }
    KvObject *exc;
    if (KvExceptionClass_Check(type)) {
        // Normalised first: a given instance of a subclass is thrown as it is, not wrapped in
        // a new instance of the class.
        KvObject *ntype = Kv_NewRef(type), *nval = Kv_XNewRef(val), *ntb = Kv_XNewRef(tb);
        KvErr_NormalizeException(&ntype, &nval, &ntb);
        KvErr_Restore(ntype, nval, ntb);
        exc = KvErr_GetRaisedException();
        if (!exc) return nullptr;
    } else if (KvExceptionInstance_Check(type)) {
        // An instance already carries its value, so a second one would be ambiguous; a traceback
        // is still allowed and replaces the one on the instance.
        if (val) {
            KvErr_SetString(KvExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Kv_NewRef(type);
        if (tb && KvException_SetTraceback(exc, tb) < 0) {
            Kv_DECREF(exc);
            return nullptr;
        }
    } else {
        KvErr_SetString(KvExc_TypeError,
                        "exceptions must be classes deriving BaseException or instances of such a class");
        return nullptr;
    }
    // The await is over once an exception has been thrown in, so later steps find no future. The
    // raise below then takes over the reference to exc.
    Kv_CLEAR(asIter(op)->future);
    KvErr_SetRaisedException(exc);
    return nullptr;
}

KvObject *iterClose(KvObject *op, KvObject *) noexcept {
    Kv_CLEAR(asIter(op)->future);
    Kv_RETURN_NONE;
}

KvObject *iterGetFuture(KvObject *op, void *) noexcept {
    FutureObj *fut = asIter(op)->future;
    return Kv_NewRef(fut ? obj(fut) : Kv_None);
}

KvMethodEntry iterMethods[] = {
    {"send", KV_CFUNC(iterSendMethod), METH_ONEARG, nullptr},
    {"throw", KV_CFUNC(iterThrow), METH_VECTOR, nullptr},
    {"close", KV_CFUNC(iterClose), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry iterGetSet[] = {
    {"fi_future", iterGetFuture, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvObject *selfIter(KvObject *op) noexcept { return Kv_NewRef(op); }

KvSlotEntry iterSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iterDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iterTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(iterClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(selfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iterNext)},
    {Kv_tp_methods, iterMethods},
    {Kv_tp_getset, iterGetSet},
    {Kv_am_send, reinterpret_cast<void *>(iterSend)},
    {0, nullptr},
};

// ---- Future methods ------------------------------------------------------------------

FutureObj *self(KvObject *op) noexcept { return asFuture(op); }

// Declares st in the calling function and returns null when the state cannot be found, so it fits
// only functions that return a pointer; futureInitSlot does the same steps by hand to return -1.
#define KV_FUTURE_STATE(op)                  \
    ModuleState *st = stateOf(op);           \
    if (!st) return nullptr;

int futureInitSlot(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"loop", nullptr};
    KvObject *loop = Kv_None;
    // The $ in the format makes loop keyword-only. Left out, it stays None, which futureInit takes
    // as a request to find the loop itself.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|$O:Future", const_cast<char **>(keywords), &loop)) return -1;
    ModuleState *st = stateOf(op);
    if (!st) return -1;
    return futureInit(st, self(op), loop);
}

KvObject *futureResult(KvObject *op, KvObject *) noexcept {
    KV_FUTURE_STATE(op);
    // Here and in exception() an uninitialized future raises the invalid-state class, whereas most
    // other methods raise RuntimeError through notInitialized.
    if (!self(op)->loop) return invalidState(st, kNotInitialized);
    KvObject *out;
    int kind = futureGetResult(st, self(op), &out);
    if (kind < 0) return nullptr;
    if (kind == 1) {
        KvErr_SetRaisedException(out);
        return nullptr;
    }
    return out;
}

// Returns the stored exception rather than raising it, or None for a plain result. A cancelled
// future does raise, and a pending one is an invalid state.
KvObject *futureException(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "exception() takes no arguments");
        return nullptr;
    }
    KV_FUTURE_STATE(op);
    FutureObj *fut = self(op);
    if (!fut->loop) return invalidState(st, kNotInitialized);
    if (fut->state == kCancelled) {
        KvObject *exc = makeCancelledError(st, fut);
        if (exc) KvErr_SetObject(st->cancelled_error_class, exc);
        Kv_XDECREF(exc);
        return nullptr;
    }
    if (fut->state == kPending) return invalidState(st, "Exception is not set.");
    // Looking at the exception counts as retrieving it, so futureFinalize will not report it.
    fut->flags &= ~kLogTraceback;
    return Kv_NewRef(fut->exception ? fut->exception : Kv_None);
}

KvObject *futureSetResultMethod(KvObject *op, KvObject *res) noexcept {
    KV_FUTURE_STATE(op);
    return futureSetResult(st, self(op), res);
}

KvObject *futureSetExceptionMethod(KvObject *op, KvObject *exc) noexcept {
    KV_FUTURE_STATE(op);
    return futureSetException(st, self(op), exc);
}

KvObject *futureAddDoneCallbackMethod(KvObject *op, KvObject *const *args, Kv_ssize_t nargs,
                                      KvObject *kwnames) noexcept {
    // The empty first name makes the callback positional-only. The parser accepts exactly one
    // positional argument, so context can be given only by keyword.
    static const char *const keywords[] = {"", "context", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "add_done_callback", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, 0, buf);
    if (!argv) return nullptr;
    KV_FUTURE_STATE(op);
    // An explicit context, None included, is stored and handed on to call_soon as given.
    KvObject *ctx = (kwnames && KvTuple_GET_SIZE(kwnames)) ? argv[1] : nullptr;
    int rc;
    if (ctx) {
        rc = futureAddDoneCallback(st, self(op), argv[0], ctx);
    } else {
        // Without an explicit context, the callback is to run in a copy of the one current now,
        // not the one current when the future finishes. The future takes its own reference, so the
        // copy is released here in every case.
        KvObject *copy = KvContext_CopyCurrent();
        if (!copy) return nullptr;
        rc = futureAddDoneCallback(st, self(op), argv[0], copy);
        Kv_DECREF(copy);
    }
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

/// 1 when the (callback, context) entry's callback equals fn, 0 when not, -1 on error.
int entryMatches(KvObject *entry, KvObject *fn) noexcept {
    // The comparison can run Python code, so the callback is held by its own reference while it
    // lasts.
    KvObject *cb = Kv_NewRef(KvTuple_GET_ITEM(entry, 0));
    int cmp = KvObject_RichCompareBool(cb, fn, KvCmp_EQUAL);
    Kv_DECREF(cb);
    return cmp;
}

// Removes every callback equal to fn from callback0 and from the list, and returns how many were
// removed. Equality is tested with ==, not identity, so two bound methods of the same object and
// function match.
KvObject *futureRemoveDoneCallback(KvObject *op, KvObject *fn) noexcept {
    FutureObj *fut = self(op);
    if (!fut->loop) return notInitialized();
    Kv_ssize_t cleared = 0;
    if (fut->callback0) {
        // Held across the comparison, because __eq__ may run code that removes this very callback
        // from the future.
        KvObject *cb0 = Kv_NewRef(fut->callback0);
        int cmp = KvObject_RichCompareBool(cb0, fn, KvCmp_EQUAL);
        Kv_DECREF(cb0);
        if (cmp < 0) return nullptr;
        if (cmp == 1) {
            Kv_CLEAR(fut->callback0);
            Kv_CLEAR(fut->context0);
            cleared = 1;
        }
    }
    if (!fut->callbacks) return KvLong_FromSsize_t(cleared);
    Kv_ssize_t size = KvList_GET_SIZE(fut->callbacks);
    if (size == 0) {
        Kv_CLEAR(fut->callbacks);
        return KvLong_FromSsize_t(cleared);
    }
    // A single entry needs no second list: either it matches and the whole list goes, or nothing
    // changes.
    if (size == 1) {
        KvObject *entry = Kv_NewRef(KvList_GET_ITEM(fut->callbacks, 0));
        int cmp = entryMatches(entry, fn);
        Kv_DECREF(entry);
        if (cmp < 0) return nullptr;
        if (cmp == 1) {
            Kv_CLEAR(fut->callbacks);
            cleared++;
        }
        return KvLong_FromSsize_t(cleared);
    }
    // Entries that do not match are collected in a new list and written back only at the end. For
    // callbacks [a, b, a] and fn a, kept becomes [b] and cleared rises by 2. If a comparison
    // fails, the stored list is left as it was.
    KvObject *kept = KvList_New(0);
    if (!kept) return nullptr;
    // A comparison may run code that changes the list: it is re-read after each one.
    for (Kv_ssize_t i = 0; fut->callbacks && i < KvList_GET_SIZE(fut->callbacks); i++) {
        KvObject *entry = Kv_NewRef(KvList_GET_ITEM(fut->callbacks, i));
        int cmp = entryMatches(entry, fn);
        if (cmp == 1) cleared++;
        int rc = cmp == 0 ? KvList_Append(kept, entry) : 0;
        Kv_DECREF(entry);
        if (cmp < 0 || rc < 0) {
            Kv_DECREF(kept);
            return nullptr;
        }
    }
    Kv_ssize_t nkept = KvList_GET_SIZE(kept);
    if (nkept == 0) {
        Kv_CLEAR(fut->callbacks);
    } else if (fut->callbacks && nkept != KvList_GET_SIZE(fut->callbacks)) {
        if (KvList_SetSlice(fut->callbacks, 0, KvList_GET_SIZE(fut->callbacks), kept) < 0) {
            Kv_DECREF(kept);
            return nullptr;
        }
    }
    Kv_DECREF(kept);
    return KvLong_FromSsize_t(cleared);
}

const char *const kMsgKeywords[] = {"msg", nullptr};

KvObject *futureCancelMethod(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kMsgKeywords, "cancel", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    // buf entries of omitted arguments are not relied on: argv[0] is read only when an argument
    // was actually passed. None is stored as the message otherwise, and makeCancelledError treats
    // that as no message.
    KvObject *msg = (nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0)) ? argv[0] : Kv_None;
    KV_FUTURE_STATE(op);
    return futureCancel(st, self(op), msg);
}

KvObject *futureCancelled(KvObject *op, KvObject *) noexcept {
    // An uninitialized future answers False here and in done() instead of raising.
    return KvBool_FromLong(self(op)->loop && self(op)->state == kCancelled);
}

KvObject *futureDone(KvObject *op, KvObject *) noexcept {
    return KvBool_FromLong(self(op)->loop && self(op)->state != kPending);
}

KvObject *futureGetLoopMethod(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "get_loop() takes no arguments");
        return nullptr;
    }
    if (!self(op)->loop) return notInitialized();
    return Kv_NewRef(self(op)->loop);
}

KvObject *futureMakeCancelledError(KvObject *op, KvObject *) noexcept {
    // Has the same effect as a raise inside the module: a stored cancelled_exc is given away by
    // the call, so the next one creates a new exception.
    KV_FUTURE_STATE(op);
    return makeCancelledError(st, self(op));
}

// ---- Future attributes ---------------------------------------------------------------

KvObject *getState(KvObject *op, void *) noexcept {
    FutureObj *fut = self(op);
    if (!fut->loop) return notInitialized();
    // The three states are exhaustive: whatever is neither pending nor cancelled is reported as
    // finished, with a result or an exception alike.
    const char *name = fut->state == kPending ? "PENDING" : fut->state == kCancelled ? "CANCELLED" : "FINISHED";
    return KvUnicode_InternFromString(name);
}

KvObject *getBlocking(KvObject *op, void *) noexcept {
    return KvBool_FromLong(self(op)->loop && (self(op)->flags & kBlocking));
}

// A null value in a setter means the attribute is being deleted. The setters test this first,
// since they would otherwise use the null pointer as a value.
int cannotDelete(KvObject *op, const char *attr) noexcept {
    KvErr_Format(KvExc_AttributeError, "attribute '%s' of '%.100s' objects cannot be deleted", attr,
                 KV_TYPE(op)->tp_name);
    return -1;
}

int setBlocking(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "_asyncloop_future_blocking");
    if (!self(op)->loop) {
        notInitialized();
        return -1;
    }
    // The truth test may run Python code and fail, so the flag is changed only after it has
    // succeeded.
    int on = KvObject_IsTrue(value);
    if (on < 0) return -1;
    if (on) self(op)->flags |= kBlocking;
    else self(op)->flags &= ~kBlocking;
    return 0;
}

KvObject *getLoopAttr(KvObject *op, void *) noexcept {
    return Kv_NewRef(self(op)->loop ? self(op)->loop : Kv_None);
}

// Builds a new list of (callback, context) pairs in the order they would be scheduled, callback0
// first. Changing the returned list does not affect the future; with no callbacks the answer is
// None.
KvObject *getCallbacks(KvObject *op, void *) noexcept {
    FutureObj *fut = self(op);
    if (!fut->loop) return notInitialized();
    // The list may exist and yet be empty, so its size is checked as well as the pointer.
    if (!fut->callback0 && (!fut->callbacks || KvList_GET_SIZE(fut->callbacks) == 0)) Kv_RETURN_NONE;
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    if (fut->callback0) {
        KvObject *pair = _KvTuple_FromPair(fut->callback0, fut->context0 ? fut->context0 : Kv_None);
        int rc = pair ? KvList_Append(list, pair) : -1;
        Kv_XDECREF(pair);
        if (rc < 0) {
            Kv_DECREF(list);
            return nullptr;
        }
    }
    if (fut->callbacks) {
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(fut->callbacks); i++) {
            if (KvList_Append(list, KvList_GET_ITEM(fut->callbacks, i)) < 0) {
                Kv_DECREF(list);
                return nullptr;
            }
        }
    }
    return list;
}

// Reads the field without raising and without touching the unread-exception mark, so inspecting a
// future this way does not count as retrieving its outcome.
KvObject *getResultAttr(KvObject *op, void *) noexcept {
    if (!self(op)->loop) return notInitialized();
    return Kv_NewRef(self(op)->result ? self(op)->result : Kv_None);
}

KvObject *getExceptionAttr(KvObject *op, void *) noexcept {
    if (!self(op)->loop) return notInitialized();
    return Kv_NewRef(self(op)->exception ? self(op)->exception : Kv_None);
}

KvObject *getLogTraceback(KvObject *op, void *) noexcept {
    if (!self(op)->loop) return notInitialized();
    return KvBool_FromLong(self(op)->flags & kLogTraceback);
}

int setLogTraceback(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "_log_traceback");
    int on = KvObject_IsTrue(value);
    if (on < 0) return -1;
    // Only futureSetException may turn the mark on, as it belongs to a stored exception. From
    // Python it can only be switched off.
    if (on) {
        KvErr_SetString(KvExc_ValueError, "_log_traceback can only be set to False");
        return -1;
    }
    self(op)->flags &= ~kLogTraceback;
    return 0;
}

KvObject *getSourceTraceback(KvObject *op, void *) noexcept {
    FutureObj *fut = self(op);
    return Kv_NewRef(fut->loop && fut->source_tb ? fut->source_tb : Kv_None);
}

KvObject *getCancelMessage(KvObject *op, void *) noexcept {
    return Kv_NewRef(self(op)->cancel_msg ? self(op)->cancel_msg : Kv_None);
}

int setCancelMessage(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "_cancel_message");
    // The message can be replaced at any time, also after cancelling; the next exception built by
    // makeCancelledError uses the new one.
    Kv_XSETREF(self(op)->cancel_msg, Kv_NewRef(value));
    return 0;
}

KvObject *getAwaitedBy(KvObject *op, void *) noexcept {
    FutureObj *fut = self(op);
    if (!fut->awaited_by) Kv_RETURN_NONE;
    // Returns a frozen copy, so callers cannot change the future's own set. A single waiter is
    // packed into a tuple first because the constructor expects an iterable, not the element
    // itself.
    if (fut->awaited_by_is_set) return KvFrozenSet_New(fut->awaited_by);
    KvObject *one = KvTuple_Pack(1, fut->awaited_by);
    if (!one) return nullptr;
    KvObject *set = KvFrozenSet_New(one);
    Kv_DECREF(one);
    return set;
}

KvObject *futureRepr(KvObject *op) noexcept {
    if (!self(op)->loop) return notInitialized();
    KV_FUTURE_STATE(op);
    // The text is produced by a function held in the module state, which receives the future
    // itself.
    return KvObject_CallOneArg(st->future_repr_fn, op);
}

int futureTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // The type is visited here, apart from the shared field visitor, because each instance owns a
    // reference to it, released at the end of futureDealloc.
    Kv_VISIT(obj(KV_TYPE(op)));
    return futureTraverseFields(self(op), visit, arg);
}

int futureClear(KvObject *op) noexcept {
    futureClearFields(self(op));
    return 0;
}

void futureDealloc(KvObject *op) noexcept {
    // The finalizer hands the future to Python code, which may store it somewhere. A negative
    // result means it is alive again, so nothing may be torn down.
    if (KvObject_CallFinalizerFromDealloc(op) < 0) return;
    // From here the order matters: the collector must no longer see the object, then weak
    // references are cut, and only then are the fields dropped, which can run arbitrary code.
    KvObject_GC_UnTrack(op);
    KvObject_ClearWeakRefs(op);
    futureClearFields(self(op));
    // The type is read before the memory is freed and released after it, since tp_free belongs to
    // the type.
    KvTypeObject *type = KV_TYPE(op);
    type->tp_free(op);
    Kv_DECREF(obj(type));
}

}  // namespace

// Methods flagged VECTOR with KWARGS receive keyword names as a separate tuple and must check them
// themselves, as exception() and get_loop() do. The null row ends the table.
KvMethodEntry futureMethods[] = {
    {"result", KV_CFUNC(futureResult), METH_ZEROARGS,
     "result($self, /)\n--\n\nReturn the result this future represents."},
    {"exception", KV_CFUNC(futureException), METH_VECTOR | METH_KWARGS,
     "exception($self, /)\n--\n\nReturn the exception that was set on this future."},
    {"set_result", KV_CFUNC(futureSetResultMethod), METH_ONEARG,
     "set_result($self, result, /)\n--\n\nMark the future done and set its result."},
    {"set_exception", KV_CFUNC(futureSetExceptionMethod), METH_ONEARG,
     "set_exception($self, exception, /)\n--\n\nMark the future done and set an exception."},
    {"add_done_callback", KV_CFUNC(futureAddDoneCallbackMethod), METH_VECTOR | METH_KWARGS,
     "add_done_callback($self, fn, /, *, context=<unrepresentable>)\n--\n\n"
     "Add a callback to be run when the future becomes done."},
    {"remove_done_callback", KV_CFUNC(futureRemoveDoneCallback), METH_ONEARG,
     "remove_done_callback($self, fn, /)\n--\n\nRemove all instances of a callback from the \"call when done\" list."},
    {"cancel", KV_CFUNC(futureCancelMethod), METH_VECTOR | METH_KWARGS,
     "cancel($self, /, msg=None)\n--\n\nCancel the future and schedule callbacks."},
    {"cancelled", KV_CFUNC(futureCancelled), METH_ZEROARGS,
     "cancelled($self, /)\n--\n\nReturn True if the future was cancelled."},
    {"done", KV_CFUNC(futureDone), METH_ZEROARGS, "done($self, /)\n--\n\nReturn True if the future is done."},
    {"get_loop", KV_CFUNC(futureGetLoopMethod), METH_VECTOR | METH_KWARGS,
     "get_loop($self, /)\n--\n\nReturn the event loop the Future is bound to."},
    {"_make_cancelled_error", KV_CFUNC(futureMakeCancelledError), METH_ZEROARGS,
     "_make_cancelled_error($self, /)\n--\n\nCreate the CancelledError to raise if the Future is cancelled."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Futures are generic over the type of their results"},
    {nullptr, nullptr, 0, nullptr},
};

// A row without a setter is read-only from Python. Only the blocking flag, the traceback mark and
// the cancel message can be written.
KvGetSetEntry futureGetSet[] = {
    {"_state", getState, nullptr, nullptr, nullptr},
    {"_asyncloop_future_blocking", getBlocking, setBlocking, nullptr, nullptr},
    {"_loop", getLoopAttr, nullptr, nullptr, nullptr},
    {"_callbacks", getCallbacks, nullptr, nullptr, nullptr},
    {"_result", getResultAttr, nullptr, nullptr, nullptr},
    {"_exception", getExceptionAttr, nullptr, nullptr, nullptr},
    {"_log_traceback", getLogTraceback, setLogTraceback, nullptr, nullptr},
    {"_source_traceback", getSourceTraceback, nullptr, nullptr, nullptr},
    {"_cancel_message", getCancelMessage, setCancelMessage, nullptr, nullptr},
    {"_asyncloop_awaited_by", getAwaitedBy, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Iteration and await share newFutureIter, so "yield from fut" and "await fut" behave alike.
// Construction is the generic one, which is why the methods have to cope with an object whose init
// never ran.
KvSlotEntry futureSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(futureDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(futureRepr)},
    {Kv_tp_doc, const_cast<char *>("Future(*, loop=None)\n--\n\n"
                                   "This class is *almost* compatible with concurrent.futures.Future.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(futureTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(futureClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(newFutureIter)},
    {Kv_tp_methods, futureMethods},
    {Kv_tp_getset, futureGetSet},
    {Kv_tp_init, reinterpret_cast<void *>(futureInitSlot)},
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_finalize, reinterpret_cast<void *>(futureFinalize)},
    {Kv_am_await, reinterpret_cast<void *>(newFutureIter)},
    {0, nullptr},
};

}  // namespace

// BASETYPE allows Python subclasses, so code that needs the exact layout and behaviour checks for
// an exact Future first. The instance dict and weak references are managed by the runtime and have
// no fields in FutureObj.
KvType_Spec futureSpec = {"_asyncloop.Future", static_cast<int32_t>(sizeof(FutureObj)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE |
                              Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF,
                          futureSlots};

// There is no BASETYPE flag here, so the iterator cannot be subclassed. All instances therefore
// have one size, which lets the free list reuse any of them.
KvType_Spec futureIterSpec = {"_asyncloop.FutureIter", static_cast<int32_t>(sizeof(FutureIterObj)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, iterSlots};

// Stops the build when the record changes size. Whoever adds an object field has to update this
// number and also the visiting and clearing functions above.
static_assert(sizeof(FutureObj) == 120, "the future record");

}  // namespace kv::asyncloop
