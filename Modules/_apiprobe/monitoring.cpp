// Modules/_apiprobe/monitoring.cpp: the monitoring area of _apiprobe: a code-like type that
// owns per-event tool states and a scope version, and one function per event kind that fires
// the event from native code the way a foreign code object would.
#include "apiprobe.h"

namespace {

// The cast between KvObject * and this struct works only because ob_base is the first member.
// codeLikeNew creates the array and the counters together, fireEvent hands one element of the
// array to the core, and monitoring_enter_scope hands over the whole array with the address of
// version. codeLikeDealloc ends the array's life.
struct CodeLikeObject {
    KvObject ob_base;
    // Owned array of num_events zero-initialised elements. It may be null only when num_events is
    // 0, since the allocator is allowed to return null for a zero-sized request.
    KvNativeToolState *monitoring_states;
    // Starts at 0 and is passed by address to KvMonitoring_EnterScope, so it has to live as long
    // as the object's states do.
    uint64_t version;
    // Length of monitoring_states, fixed at construction. Each index or count that reaches the
    // array is checked against it first.
    int32_t num_events;
};

// Builds the object from one integer. The states are allocated before the object, so a failure of
// the second allocation has just a plain block to release and codeLikeDealloc never sees a
// half-filled object. The keyword argument is ignored.
KvObject *codeLikeNew(KvTypeObject *type, KvObject *args, KvObject *) noexcept {
    int count;
    if (!KvArg_ParseTuple(args, "i", &count)) return nullptr;
    // This must come before the cast to size_t below: -1 would turn into a huge unsigned element
    // count.
    if (count < 0) {
        KvErr_SetString(KvExc_ValueError, "the number of events must not be negative");
        return nullptr;
    }
    auto *states = static_cast<KvNativeToolState *>(KvMem_Calloc(static_cast<size_t>(count), sizeof(KvNativeToolState)));
    // A null result is an error only for a non-zero count; with count 0 it is accepted and stored
    // as it is.
    if (!states && count > 0) return KvErr_NoMemory();
    KvObject *obj = type->tp_alloc(type, 0);
    if (!obj) {
        // No object has taken over the array yet, so it is released here.
        KvMem_Free(states);
        return nullptr;
    }
    auto *self = reinterpret_cast<CodeLikeObject *>(obj);
    self->monitoring_states = states;
    self->version = 0;
    self->num_events = count;
    return obj;
}

// Releases the states before the object itself, because the pointer to them is stored in the
// memory that tp_free gives back.
void codeLikeDealloc(KvObject *obj) noexcept {
    auto *self = reinterpret_cast<CodeLikeObject *>(obj);
    if (self->monitoring_states) KvMem_Free(self->monitoring_states);
    Kv_TYPE(obj)->tp_free(obj);
}

// Lists the active value of each state after a fixed head, which lets a test see the effect of
// entering a scope. The pieces are gathered in a list and joined with ": ", and each number
// carries its own leading space, so two states with active 0 and 1 give "KvCodeLikeObject:  0:
// 1", with two spaces before each number.
KvObject *codeLikeStr(KvObject *obj) noexcept {
    auto *self = reinterpret_cast<CodeLikeObject *>(obj);
    if (!self->monitoring_states) {
        KvErr_SetString(KvExc_ValueError, "the code-like object has no event states");
        return nullptr;
    }
    KvObject *parts = KvList_New(0);
    if (!parts) return nullptr;
    KvObject *head = KvUnicode_FromString("KvCodeLikeObject");
    // ok carries the outcome through the rest of the function: once it is false the loop does not
    // run on and no join is tried, yet the list is still released at the end.
    bool ok = head && KvList_Append(parts, head) >= 0;
    // The local reference is dropped whether or not the append worked; the X form is needed
    // because head is null when the string could not be made.
    Kv_XDECREF(head);
    for (int32_t i = 0; ok && i < self->num_events; i++) {
        KvObject *item = KvUnicode_FromFormat(" %d", self->monitoring_states[i].active);
        ok = item && KvList_Append(parts, item) >= 0;
        Kv_XDECREF(item);
    }
    // Stays null on any failure above, with the error left as the failing call set it.
    KvObject *result = nullptr;
    if (ok) {
        KvObject *sep = KvUnicode_FromString(": ");
        if (sep) {
            result = KvUnicode_Join(sep, parts);
            Kv_DECREF(sep);
        }
    }
    Kv_DECREF(parts);
    return result;
}

// The type pointer in the head is null here, so KvType_Ready has to run on this object before the
// type is used; apiprobe_init_monitoring does that. tp_basicsize makes tp_alloc reserve room for
// the extra fields, not just for the object head.
KvTypeObject codeLikeType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "monitoring.CodeLike",
    .tp_basicsize = sizeof(CodeLikeObject),
    .tp_dealloc = codeLikeDealloc,
    .tp_str = codeLikeStr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "CodeLike objects",
    .tp_new = codeLikeNew,
};

// Guards the reinterpret_cast: the fields behind the head exist only in objects of this type. The
// type pointer is compared directly, so an instance of a derived type would be refused too. On a
// mismatch it sets TypeError and returns null, which callers pass straight on.
CodeLikeObject *asCodeLike(KvObject *obj) noexcept {
    if (Kv_TYPE(obj) != &codeLikeType) {
        KvErr_Format(KvExc_TypeError, "expected a code-like, got %T", obj);
        return nullptr;
    }
    return reinterpret_cast<CodeLikeObject *>(obj);
}

/// One firing: set-up, the call when some tool listens, tear-down. `fire` runs the core
/// function; the result is the record's active flag.
template <typename Fire>
KvObject *fireEvent(KvObject *codelike, int offset, KvObject *exception, Fire fire) noexcept {
    // The type check comes first, since num_events can be read only from a real code-like object.
    CodeLikeObject *cl = asCodeLike(codelike);
    if (!cl) return nullptr;
    // An offset outside the states would read and write past the array.
    if (offset < 0 || offset >= cl->num_events) {
        KvErr_SetString(KvExc_IndexError, "offset out of range");
        return nullptr;
    }
    // From here on, null means the event carries no exception, and the checks after the firing
    // depend on that.
    if (exception == Kv_None) exception = nullptr;
    // The exception events take no exception argument; it is put in place as the current error
    // before the call. The extra reference is handed over to the error state, leaving the caller's
    // own reference untouched.
    if (exception) KvErr_SetRaisedException(Kv_NewRef(exception));
    KvNativeToolState *state = &cl->monitoring_states[offset];
    // Copied before the call, so the result tells what the flag was when the event was fired, even
    // if a tool's callback changes it.
    int active = state->active;
    // With active 0 the core function is not called at all and the result is 0. A return of -1
    // means the firing failed: the error stays set and null goes back to the caller.
    if (active && fire(state, codelike, offset) == -1) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    // A successful firing must leave the error state as it found it: the given exception still
    // current for exception events, and nothing current for the others. This is checked for
    // inactive states as well.
    if (exception) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(reinterpret_cast<KvObject *>(Kv_TYPE(exception))));
    } else {
        KV_APIPROBE_ASSERT(!KvErr_Occurred());
    }
    // Removes the exception set above. Without this the function would return a value while an
    // error is still pending.
    KvErr_Clear();
    return KvLong_FromLong(active);
}

using PlainFire = int (*)(KvNativeToolState *, KvObject *, int32_t);
using ObjectFire = int (*)(KvNativeToolState *, KvObject *, int32_t, KvObject *);

// Parses (codelike, offset) for events without an operand. The lambda only adapts fn to the
// three-argument call that fireEvent makes, so fireEvent need not know the different signatures of
// the core functions.
KvObject *firePlain(KvObject *args, PlainFire fn) noexcept {
    KvObject *codelike;
    int offset;
    if (!KvArg_ParseTuple(args, "Oi", &codelike, &offset)) return nullptr;
    return fireEvent(codelike, offset, nullptr,
                     [fn](KvNativeToolState *s, KvObject *c, int32_t o) { return fn(s, c, o); });
}

// Parses (codelike, offset, operand) and captures the operand in the lambda. The operand goes to
// the core function unchanged, so None arrives there as None and not as null.
KvObject *fireWithObject(KvObject *args, ObjectFire fn) noexcept {
    KvObject *codelike, *operand;
    int offset;
    if (!KvArg_ParseTuple(args, "OiO", &codelike, &offset, &operand)) return nullptr;
    return fireEvent(codelike, offset, nullptr,
                     [fn, operand](KvNativeToolState *s, KvObject *c, int32_t o) { return fn(s, c, o, operand); });
}

// Parses the same three arguments as fireWithObject, but the third one goes to fireEvent and not
// to fn: the core function finds it as the current error. Passing None fires the event with no
// error set.
KvObject *fireException(KvObject *args, PlainFire fn) noexcept {
    KvObject *codelike, *exception;
    int offset;
    if (!KvArg_ParseTuple(args, "OiO", &codelike, &offset, &exception)) return nullptr;
    return fireEvent(codelike, offset, exception,
                     [fn](KvNativeToolState *s, KvObject *c, int32_t o) { return fn(s, c, o); });
}

KvObject *fire_event_kv_start(KvObject *, KvObject *args) noexcept {
    return firePlain(args, _KvMonitoring_FireKvStartEvent);
}
KvObject *fire_event_kv_resume(KvObject *, KvObject *args) noexcept {
    return firePlain(args, _KvMonitoring_FireKvResumeEvent);
}
KvObject *fire_event_kv_return(KvObject *, KvObject *args) noexcept {
    return fireWithObject(args, _KvMonitoring_FireKvReturnEvent);
}
KvObject *fire_event_c_return(KvObject *, KvObject *args) noexcept {
    return fireWithObject(args, _KvMonitoring_FireCReturnEvent);
}
KvObject *fire_event_kv_yield(KvObject *, KvObject *args) noexcept {
    return fireWithObject(args, _KvMonitoring_FireKvYieldEvent);
}
KvObject *fire_event_jump(KvObject *, KvObject *args) noexcept {
    return fireWithObject(args, _KvMonitoring_FireJumpEvent);
}
KvObject *fire_event_branch_left(KvObject *, KvObject *args) noexcept {
    return fireWithObject(args, _KvMonitoring_FireBranchLeftEvent);
}
KvObject *fire_event_branch_right(KvObject *, KvObject *args) noexcept {
    return fireWithObject(args, _KvMonitoring_FireBranchRightEvent);
}

// Has its own parser because the core function takes two operands, the callable and its first
// argument, after the usual codelike and offset.
KvObject *fire_event_call(KvObject *, KvObject *args) noexcept {
    KvObject *codelike, *callable, *arg0;
    int offset;
    if (!KvArg_ParseTuple(args, "OiOO", &codelike, &offset, &callable, &arg0)) return nullptr;
    return fireEvent(codelike, offset, nullptr, [callable, arg0](KvNativeToolState *s, KvObject *c, int32_t o) {
        return _KvMonitoring_FireCallEvent(s, c, o, callable, arg0);
    });
}

// The line number is captured as a plain int and handed on without a check; only the offset is
// bounded, by fireEvent.
KvObject *fire_event_line(KvObject *, KvObject *args) noexcept {
    KvObject *codelike;
    int offset, lineno;
    if (!KvArg_ParseTuple(args, "Oii", &codelike, &offset, &lineno)) return nullptr;
    return fireEvent(codelike, offset, nullptr, [lineno](KvNativeToolState *s, KvObject *c, int32_t o) {
        return _KvMonitoring_FireLineEvent(s, c, o, lineno);
    });
}

KvObject *fire_event_kv_throw(KvObject *, KvObject *args) noexcept {
    return fireException(args, _KvMonitoring_FireKvThrowEvent);
}
KvObject *fire_event_raise(KvObject *, KvObject *args) noexcept {
    return fireException(args, _KvMonitoring_FireRaiseEvent);
}
KvObject *fire_event_c_raise(KvObject *, KvObject *args) noexcept {
    return fireException(args, _KvMonitoring_FireCRaiseEvent);
}
KvObject *fire_event_reraise(KvObject *, KvObject *args) noexcept {
    return fireException(args, _KvMonitoring_FireReraiseEvent);
}
KvObject *fire_event_exception_handled(KvObject *, KvObject *args) noexcept {
    return fireException(args, _KvMonitoring_FireExceptionHandledEvent);
}
KvObject *fire_event_kv_unwind(KvObject *, KvObject *args) noexcept {
    return fireException(args, _KvMonitoring_FireKvUnwindEvent);
}

// The value is an operand here and no exception is set, so fireEvent expects a clear error state
// after the call.
KvObject *fire_event_stop_iteration(KvObject *, KvObject *args) noexcept {
    KvObject *codelike, *value;
    int offset;
    if (!KvArg_ParseTuple(args, "OiO", &codelike, &offset, &value)) return nullptr;
    // The core function receives null for None, unlike the operands that go through
    // fireWithObject.
    if (value == Kv_None) value = nullptr;
    return fireEvent(codelike, offset, nullptr, [value](KvNativeToolState *s, KvObject *c, int32_t o) {
        return _KvMonitoring_FireStopIterationEvent(s, c, o, value);
    });
}

// Takes one or two events after the code-like object and lets the core refresh that many states,
// from the start of the array.
KvObject *monitoring_enter_scope(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t nargs = KvTuple_Size(args);
    KvObject *codelike;
    int event1 = 0, event2 = 0;
    // Only exactly three arguments take this path. Any other number goes to the two-argument
    // format, whose parser reports a wrong count.
    if (nargs == 3) {
        if (!KvArg_ParseTuple(args, "Oii", &codelike, &event1, &event2)) return nullptr;
    } else if (!KvArg_ParseTuple(args, "Oi", &codelike, &event1)) {
        return nullptr;
    }
    CodeLikeObject *cl = asCodeLike(codelike);
    if (!cl) return nullptr;
    // The second slot holds 0 when only one event was given; count then keeps it out of the range
    // passed on.
    uint8_t events[2] = {static_cast<uint8_t>(event1), static_cast<uint8_t>(event2)};
    // With (codelike, 1, 2) nargs is 3 and count is 2, so an object made with one state is refused
    // below, while (codelike, 1) gives count 1 and is accepted.
    Kv_ssize_t count = nargs == 3 ? 2 : 1;
    // The core refreshes one state per listed event: the object must have that many.
    if (count > cl->num_events) {
        KvErr_SetString(KvExc_ValueError, "more events than the code-like object has states");
        return nullptr;
    }
    KvMonitoring_EnterScope(cl->monitoring_states, &cl->version, events, count);
    Kv_RETURN_NONE;
}

// Takes no code-like object, because KvMonitoring_ExitScope has no parameters; the arguments are
// ignored.
KvObject *monitoring_exit_scope(KvObject *, KvObject *) noexcept {
    KvMonitoring_ExitScope();
    Kv_RETURN_NONE;
}

// The functions unpack a tuple themselves, which is why the rows use METH_ARGTUPLE. The row of
// nulls ends the table and must stay last.
KvMethodEntry monitoringMethods[] = {
    {"fire_event_kv_start", KV_CFUNC(fire_event_kv_start), METH_ARGTUPLE, nullptr},
    {"fire_event_kv_resume", KV_CFUNC(fire_event_kv_resume), METH_ARGTUPLE, nullptr},
    {"fire_event_kv_return", KV_CFUNC(fire_event_kv_return), METH_ARGTUPLE, nullptr},
    {"fire_event_c_return", KV_CFUNC(fire_event_c_return), METH_ARGTUPLE, nullptr},
    {"fire_event_kv_yield", KV_CFUNC(fire_event_kv_yield), METH_ARGTUPLE, nullptr},
    {"fire_event_call", KV_CFUNC(fire_event_call), METH_ARGTUPLE, nullptr},
    {"fire_event_line", KV_CFUNC(fire_event_line), METH_ARGTUPLE, nullptr},
    {"fire_event_jump", KV_CFUNC(fire_event_jump), METH_ARGTUPLE, nullptr},
    {"fire_event_branch_left", KV_CFUNC(fire_event_branch_left), METH_ARGTUPLE, nullptr},
    {"fire_event_branch_right", KV_CFUNC(fire_event_branch_right), METH_ARGTUPLE, nullptr},
    {"fire_event_kv_throw", KV_CFUNC(fire_event_kv_throw), METH_ARGTUPLE, nullptr},
    {"fire_event_raise", KV_CFUNC(fire_event_raise), METH_ARGTUPLE, nullptr},
    {"fire_event_c_raise", KV_CFUNC(fire_event_c_raise), METH_ARGTUPLE, nullptr},
    {"fire_event_reraise", KV_CFUNC(fire_event_reraise), METH_ARGTUPLE, nullptr},
    {"fire_event_exception_handled", KV_CFUNC(fire_event_exception_handled), METH_ARGTUPLE, nullptr},
    {"fire_event_kv_unwind", KV_CFUNC(fire_event_kv_unwind), METH_ARGTUPLE, nullptr},
    {"fire_event_stop_iteration", KV_CFUNC(fire_event_stop_iteration), METH_ARGTUPLE, nullptr},
    {"monitoring_enter_scope", KV_CFUNC(monitoring_enter_scope), METH_ARGTUPLE, nullptr},
    {"monitoring_exit_scope", KV_CFUNC(monitoring_exit_scope), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Readies the type before it is published in the module, so no caller can reach it unprepared.
// Returns -1 at the first step that fails; otherwise the result of adding the functions is passed
// on.
int apiprobe_init_monitoring(KvObject *m) noexcept {
    if (KvType_Ready(&codeLikeType) < 0) return -1;
    if (KvModule_AddObjectRef(m, "CodeLike", reinterpret_cast<KvObject *>(&codeLikeType)) < 0) return -1;
    return KvModule_AddFunctions(m, monitoringMethods);
}
