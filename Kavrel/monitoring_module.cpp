// Kavrel/monitoring_module.cpp: the two front ends of execution monitoring. The module
// sys.monitoring lets programs claim tool ids, register callbacks and switch events on; the
// native firing functions let tools written in native code report events for code-like
// objects of their own. Both sit on the engine in Kavrel/instrumentation.cpp.

#include <stdio.h>

#include "Kavrel.h"
#include "internal/code.h"
#include "internal/monitoring_engine.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "monitoring.h"

namespace kv {
namespace {

// Turns an event number into its mask, so event 3 becomes 8. Functions here take either numbers or
// masks, and the two must not be mixed.
constexpr uint32_t bit(int event) { return 1u << event; }
constexpr uint32_t kCallTrio =
    bit(KV_MONITORING_EVENT_CALL) | bit(KV_MONITORING_EVENT_C_RETURN) | bit(KV_MONITORING_EVENT_C_RAISE);
constexpr uint32_t kBranchPair = bit(KV_MONITORING_EVENT_BRANCH_LEFT) | bit(KV_MONITORING_EVENT_BRANCH_RIGHT);

// ---- the branch handler: BRANCH registered once, reported as BRANCH_LEFT and BRANCH_RIGHT ----

struct BranchHandler {
    // Must stay the first member, because the code casts between KvObject pointers and
    // BranchHandler pointers.
    KvObject ob_base;
    // Found through tp_vectorcall_off in the type, so it has to be set before the object is
    // called.
    KvVectorcallFn vectorcall;
    KvObject *handler;  // the callable registered for BRANCH
    // Nonzero in the wrapper stored for BRANCH_RIGHT, zero in the one for BRANCH_LEFT; it tells
    // which half is the other one.
    uint8_t right;
    // The tool's number, not its mask; disableOtherBranch shifts it.
    int32_t tool;
};

/// When the wrapped callable disables one branch of an instruction, the other branch of
/// that instruction is disabled too, so the tool hears nothing more from it.
void disableOtherBranch(BranchHandler *self, KvCodeObj *co, Kv_ssize_t index) {
    // The low byte of a code unit is the opcode. The base unit is asked for because the live code
    // may hold an instrumented opcode that matches none of the cases.
    int base = _Kv_GetBaseCodeUnit(co, index) & 0xFF;
    // The engine call takes a set of tools, so tool 2 is passed as 4.
    int tool = 1 << self->tool;
    switch (base) {
        case Op::FOR_ITER:
            // Here both events belong to the same index. Disabling the left branch of a loop
            // leaves its right event in place.
            if (self->right) _KvMonitoring_RemoveTools(co, index, KV_MONITORING_EVENT_BRANCH_LEFT, tool);
            break;
        case Op::POP_JUMP_IF_FALSE: case Op::POP_JUMP_IF_NONE: case Op::POP_JUMP_IF_NOT_NONE:
        case Op::POP_JUMP_IF_TRUE:
            if (self->right) {
                // For conditional jumps the left event sits two code units after the jump: a jump
                // at index 10 has it at 12. The bound keeps that index inside the code. The right
                // event sits on the jump itself.
                if (index + 2 < co->ob_base.ob_size)
                    _KvMonitoring_RemoveTools(co, index + 2, KV_MONITORING_EVENT_BRANCH_LEFT, tool);
            } else {
                _KvMonitoring_RemoveTools(co, index, KV_MONITORING_EVENT_BRANCH_RIGHT, tool);
            }
            break;
        default: break;
    }
}

// Runs when either half of a BRANCH registration fires. For a real code object it first checks
// that the instruction is still instrumented, then forwards the arguments unchanged to the wrapped
// callable, and extends a DISABLE answer to the opposite branch.
KvObject *branchHandlerCall(KvObject *callable, KvObject *const *args, size_t nargsf, KvObject *kwnames) {
    auto *self = reinterpret_cast<BranchHandler *>(callable);
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    KvCodeObj *co = nullptr;
    Kv_ssize_t index = -1;
    // Native tools pass code-like objects of their own: those go straight through.
    if (nargs >= 2 && KvCode_Check(args[0])) {
        int overflow = 0;
        Kv_long offset = KvLong_AsLongAndOverflow(args[1], &overflow);
        if (overflow) KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
        // Covers the overflow error set above as well as a failed conversion, such as an offset
        // that is not an int.
        if (KvErr_Occurred()) return nullptr;
        co = reinterpret_cast<KvCodeObj *>(args[0]);
        // Offsets count bytes and a code unit has two, so offset 20 is index 10.
        index = offset / 2;
        // An offset outside the code has no instruction to report, so the callable is not run and
        // DISABLE is returned at once.
        if (index < 0 || index >= co->ob_base.ob_size) return Kv_NewRef(&_KvInstrumentation_DISABLE);
        int op = co->co_code_adaptive[index] & 0xFF;
        // An opcode outside the instrumented range means the instruction no longer carries events;
        // the callable is skipped and the event turned off.
        if (op < Op::kMinInstrumented || op > Op::INSTRUMENTED_LINE) return Kv_NewRef(&_KvInstrumentation_DISABLE);
    }
    KvObject *res = KvObject_Vectorcall(self->handler, args, nargsf, kwnames);
    // The half being reported is left to the caller, which receives DISABLE as the result. Here co
    // is null for code-like objects, which have no instructions to change.
    if (res == &_KvInstrumentation_DISABLE && co != nullptr) disableOtherBranch(self, co, index);
    return res;
}

// Releases the reference that newBranchHandler took on the callable.
void branchHandlerDealloc(KvObject *self) {
    Kv_XDECREF(reinterpret_cast<BranchHandler *>(self)->handler);
    KvObject_Free(self);
}

// Readied on first use in newBranchHandler. Ordinary calls go through KvVectorcall_Call, which
// uses the same function pointer as vectorcalls.
KvTypeObject branchHandlerType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "sys.monitoring.branch_event_handler",
    .tp_basicsize = sizeof(BranchHandler),
    .tp_dealloc = branchHandlerDealloc,
    .tp_vectorcall_off = offsetof(BranchHandler, vectorcall),
    .tp_call = KvVectorcall_Call,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_VECTORCALL,
};

// Accepts null, so the content of an empty slot can be passed directly.
bool isBranchHandler(KvObject *o) { return o != nullptr && KV_TYPE(o) == &branchHandlerType; }

// Creates the wrapper for one half. It holds its own reference to the callable, so the left and
// right wrappers can be released independently.
KvObject *newBranchHandler(KvObject *handler, bool right, int tool) {
    if (!(branchHandlerType.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&branchHandlerType) < 0) return nullptr;
    auto *h = KvObject_New(BranchHandler, &branchHandlerType);
    if (h == nullptr) return nullptr;
    h->vectorcall = branchHandlerCall;
    h->handler = Kv_NewRef(handler);
    h->right = right;
    h->tool = tool;
    return reinterpret_cast<KvObject *>(h);
}

// ---- module functions ----

// The functions convert all their integer arguments before checking any of them, so an
// argument of the wrong kind is reported ahead of a tool id out of range.
int intArgument(KvObject *arg, int *value) {
    int v = KvLong_AsInt(arg);
    // -1 may be a genuine argument, so it counts as failure when an exception is pending.
    if (v == -1 && KvErr_Occurred()) return -1;
    *value = v;
    return 0;
}

// Writes *tool after the range check has passed; on failure the output is left unset and must not
// be used.
int checkTool(int t, int *tool) {
    if (t < 0 || t >= kKvMonitoringProgramTools) {
        KvErr_Format(KvExc_ValueError, "invalid tool %d (must be between 0 and 5)", t);
        return -1;
    }
    *tool = t;
    return 0;
}

// Converts and checks in one step, for functions with a single integer argument. Those with more
// call intArgument and checkTool separately to keep the error order described above.
int toolArgument(KvObject *arg, int *tool) {
    int t;
    return intArgument(arg, &t) < 0 ? -1 : checkTool(t, tool);
}

// The pointer returned is borrowed from the argument and lives as long as the caller's arguments
// do.
int codeArgument(KvObject *arg, KvCodeObj **code) {
    if (!KvCode_Check(arg)) {
        KvErr_SetString(KvExc_TypeError, "code must be a code object");
        return -1;
    }
    *code = reinterpret_cast<KvCodeObj *>(arg);
    return 0;
}

/// An event set as a program gives it: C_RETURN and C_RAISE only with CALL (and then
/// implied by it), BRANCH as its two halves.
int normaliseEvents(uint32_t *events) {
    // If either C event is present, all three bits must be. CALL alone passes, CALL with C_RETURN
    // fails, and the full trio passes and is reduced to CALL at the end.
    if ((*events & (bit(KV_MONITORING_EVENT_C_RETURN) | bit(KV_MONITORING_EVENT_C_RAISE))) &&
        (*events & kCallTrio) != kCallTrio) {
        KvErr_SetString(KvExc_ValueError, "cannot set C_RETURN or C_RAISE events independently");
        return -1;
    }
    // The engine sees the two halves, which matches how _KvMonitoring_SetToolCallback stores a
    // BRANCH callback.
    if (*events & bit(KV_MONITORING_EVENT_BRANCH)) *events = (*events & ~bit(KV_MONITORING_EVENT_BRANCH)) | kBranchPair;
    *events &= ~(bit(KV_MONITORING_EVENT_C_RETURN) | bit(KV_MONITORING_EVENT_C_RAISE));
    return 0;
}

// Negative numbers turn into large unsigned ones: -1 becomes 0xFFFFFFFF, which the callers' upper
// limits then refuse.
int eventSetArgument(KvObject *arg, uint32_t *events) {
    int v = KvLong_AsInt(arg);
    if (v == -1 && KvErr_Occurred()) return -1;
    *events = static_cast<uint32_t>(v);
    return 0;
}

// The format must contain one unsigned conversion such as %x. Returning null lets callers raise
// and return in one statement.
KvObject *formatValueError(const char *format, uint32_t value) {
    char text[64];
    snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    KvErr_SetString(KvExc_ValueError, text);
    return nullptr;
}

// Relies on a parameter called nargs and returns from the enclosing function. Passing n as both
// minimum and maximum demands an exact count.
#define CHECK_ARGS(name, n)                                          \
    do {                                                             \
        if (!_KvArg_CheckPositional(name, nargs, (n), (n))) return nullptr; \
    } while (0)

// Claims a tool id. A non-null name marks the id as taken, and the reference stored here is kept
// until free_tool_id.
KvObject *useToolId(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("use_tool_id", 2);
    int tool;
    if (toolArgument(args[0], &tool) < 0) return nullptr;
    if (!KvUnicode_Check(args[1])) {
        KvErr_SetString(KvExc_ValueError, "tool name must be a str");
        return nullptr;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->monitoring_tool_names[tool] != nullptr) {
        KvErr_Format(KvExc_ValueError, "tool %d is already in use", tool);
        return nullptr;
    }
    interp->monitoring_tool_names[tool] = Kv_NewRef(args[1]);
    return Kv_NewRef(Kv_None);
}

// Resets the tool in the engine but keeps its name, so the id stays claimed. An id that is not in
// use is silently accepted.
KvObject *clearToolId(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("clear_tool_id", 1);
    int tool;
    if (toolArgument(args[0], &tool) < 0) return nullptr;
    if (_KvInterpreterState_GET()->monitoring_tool_names[tool] && _KvMonitoring_ClearTool(tool) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *freeToolId(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("free_tool_id", 1);
    int tool;
    if (toolArgument(args[0], &tool) < 0) return nullptr;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->monitoring_tool_names[tool]) {
        // Cleared before the name is dropped: if this fails, the id remains claimed and the call
        // can be repeated.
        if (_KvMonitoring_ClearTool(tool) < 0) return nullptr;
        Kv_CLEAR(interp->monitoring_tool_names[tool]);
    }
    return Kv_NewRef(Kv_None);
}

KvObject *getTool(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("get_tool", 1);
    int tool;
    if (toolArgument(args[0], &tool) < 0) return nullptr;
    KvObject *name = _KvInterpreterState_GET()->monitoring_tool_names[tool];
    // An unclaimed id is reported as None.
    return Kv_NewRef(name ? name : Kv_None);
}

// Installs or removes the callback for one event and returns the previous one, or None. The event
// comes as a mask with one bit set, which is turned into the number that indexes the callback
// table.
KvObject *registerCallback(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("register_callback", 3);
    int toolId, tool, event;
    if (intArgument(args[0], &toolId) < 0 || intArgument(args[1], &event) < 0 || checkTool(toolId, &tool) < 0)
        return nullptr;
    // The event is a 32-bit set: its sign bit is one event bit like any other.
    if (__builtin_popcount(static_cast<unsigned>(event)) != 1) {
        KvErr_SetString(KvExc_ValueError, "The callback can only be set for one event at a time");
        return nullptr;
    }
    // The index of the single set bit: mask 8 gives event 3.
    int number = __builtin_ctz(static_cast<unsigned>(event));
    if (number >= kKvMonitoringEvents) {
        KvErr_Format(KvExc_ValueError, "invalid event %d", event);
        return nullptr;
    }
    KvObject *func = args[2];
    // Audit hooks run before anything is changed, so a hook that raises prevents the registration.
    if (KvSys_Audit("sys.monitoring.register_callback", "O", func) < 0) return nullptr;
    // None as the function means unregister, which the engine table expresses as null.
    KvObject *previous = _KvMonitoring_SetToolCallback(tool, number, func == Kv_None ? nullptr : func);
    if (previous == nullptr) {
        // Null can mean that there was no earlier callback or that the wrappers could not be
        // created; the pending exception tells them apart.
        if (KvErr_Occurred()) return nullptr;
        return Kv_NewRef(Kv_None);
    }
    // The reference from the table passes to the caller, so no new one is taken.
    return previous;
}

KvObject *getEvents(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("get_events", 1);
    int tool;
    if (toolArgument(args[0], &tool) < 0) return nullptr;
    return KvLong_FromUnsignedLong(_KvMonitoring_GetGlobalEvents(tool));
}

KvObject *setEvents(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("set_events", 2);
    int toolId, tool;
    uint32_t events;
    if (intArgument(args[0], &toolId) < 0 || eventSetArgument(args[1], &events) < 0 || checkTool(toolId, &tool) < 0)
        return nullptr;
    // Bits 0 to 18 are allowed. The raw value is checked before normalising, so the message shows
    // what the program passed.
    if (events > 0x7FFFF) return formatValueError("invalid event set 0x%x", events);
    // If normalising fails the engine is not called, and the tool's event set stays as it was.
    if (normaliseEvents(&events) < 0 || _KvMonitoring_SetGlobalEvents(tool, events) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Reads the events set for one tool on one code object, as opposed to the global set that
// get_events returns.
KvObject *getLocalEvents(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("get_local_events", 2);
    KvCodeObj *code;
    int toolId, tool;
    if (intArgument(args[0], &toolId) < 0 || codeArgument(args[1], &code) < 0 || checkTool(toolId, &tool) < 0)
        return nullptr;
    return KvLong_FromUnsignedLong(_KvMonitoring_GetCodeEvents(code, tool));
}

KvObject *setLocalEvents(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    CHECK_ARGS("set_local_events", 3);
    KvCodeObj *code;
    int toolId, tool;
    uint32_t events;
    // All conversions and the code type check come ahead of the tool range, which keeps the order
    // of errors stated above intArgument.
    if (intArgument(args[0], &toolId) < 0 || eventSetArgument(args[2], &events) < 0 ||
        codeArgument(args[1], &code) < 0 || checkTool(toolId, &tool) < 0)
        return nullptr;
    if (normaliseEvents(&events) < 0) return nullptr;
    // Local sets are limited to bits 0 to 15. The test comes after normalising, when BRANCH has
    // become its two halves and C_RETURN and C_RAISE have been folded into CALL.
    if (events > 0xFFFF) return formatValueError("invalid local event set 0x%x", events);
    if (_KvMonitoring_SetCodeEvents(code, tool, events) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *restartEvents(KvObject *, KvObject *const *, Kv_ssize_t nargs) {
    CHECK_ARGS("restart_events", 0);
    if (_KvMonitoring_Restart() < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Returns a dict from event name to the set of tools monitoring it, covering the local events.
// With tools 0 and 2 active on an event, its value is 5.
KvObject *allEvents(KvObject *, KvObject *const *, Kv_ssize_t nargs) {
    CHECK_ARGS("_all_events", 0);
    Ref result(KvDict_New());
    if (!result) return nullptr;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    for (int e = 0; e < kKvMonitoringLocalEvents; ++e) {
        // Events without tools are left out instead of appearing as 0.
        if (interp->monitors[e] == 0) continue;
        Ref mask(KvLong_FromLong(interp->monitors[e]));
        if (!mask || KvDict_SetItemString(result.get(), _KvMonitoring_EventName(e), mask.get()) < 0) return nullptr;
    }
    return result.release();
}

#undef CHECK_ARGS

// The null entry at the end terminates the table for KvModule_AddFunctions.
KvMethodEntry monitoringMethods[] = {
    {"use_tool_id", KV_CFUNC(useToolId), METH_VECTOR, nullptr},
    {"clear_tool_id", KV_CFUNC(clearToolId), METH_VECTOR, nullptr},
    {"free_tool_id", KV_CFUNC(freeToolId), METH_VECTOR, nullptr},
    {"get_tool", KV_CFUNC(getTool), METH_VECTOR, nullptr},
    {"register_callback", KV_CFUNC(registerCallback), METH_VECTOR, nullptr},
    {"get_events", KV_CFUNC(getEvents), METH_VECTOR, nullptr},
    {"set_events", KV_CFUNC(setEvents), METH_VECTOR, nullptr},
    {"get_local_events", KV_CFUNC(getLocalEvents), METH_VECTOR, nullptr},
    {"set_local_events", KV_CFUNC(setLocalEvents), METH_VECTOR, nullptr},
    {"restart_events", KV_CFUNC(restartEvents), METH_VECTOR, nullptr},
    {"_all_events", KV_CFUNC(allEvents), METH_VECTOR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Maps event names to masks with the same layout as bit(), so a program can combine them with |
// and pass the result to set_events.
KvObject *makeEventsNamespace() {
    Ref names(KvDict_New());
    if (!names) return nullptr;
    for (int e = 0; e < kKvMonitoringEvents; ++e) {
        Ref value(KvLong_FromLong(1L << e));
        if (!value || KvDict_SetItemString(names.get(), _KvMonitoring_EventName(e), value.get()) < 0) return nullptr;
    }
    // Lets a program switch its events off by name; an empty set passes normaliseEvents unchanged.
    Ref zero(KvLong_FromLong(0));
    if (!zero || KvDict_SetItemString(names.get(), "NO_EVENTS", zero.get()) < 0) return nullptr;
    return _KvNamespace_New(names.get());
}

// ---- native tools ----

int checkOffset(int32_t offset) {
    // Applied by the native firing functions before any object is created or callback run.
    if (offset < 0) {
        KvErr_SetString(KvExc_ValueError, "offset must be non-negative");
        return -1;
    }
    return 0;
}

/// Calls the state's tools with (code-like, offset or line, extra arguments...).
int fireNative(KvNativeToolState *state, KvObject *codelike, int32_t offset, int event, KvObject *const *extra,
               int nextra, int32_t second) {
    // This is the line number for LINE events and the offset for the others.
    KvObject *secondObj = KvLong_FromLong(second);
    if (secondObj == nullptr) return -1;
    // Missing extras are null, but the count 2 + nextra passed below keeps them out of the call.
    KvObject *args[4] = {codelike, secondObj, nextra > 0 ? extra[0] : nullptr, nextra > 1 ? extra[1] : nullptr};
    KvThreadState *tstate = _KvThreadState_GET();
    KvInterpreterState *interp = tstate->interp;
    int rc = 0;
    // Works on a copy of the tool set, because state->active can change inside the loop.
    int tools = state->active;
    (void)offset;
    while (tools) {
        // Picks the highest tool number first: for the set 5 it is tool 2, then tool 0.
        int tool = 31 - __builtin_clz(static_cast<unsigned>(tools));
        tools &= ~(1 << tool);
        int r = _KvMonitoring_CallOne(interp, tstate, args, 2 + nextra, tool, event);
        // Zero means carry on, a negative result an exception, and a positive one that the
        // callback asked to be disabled.
        if (r == 0) continue;
        if (r < 0) {
            rc = -1;
            // The remaining tools are skipped once a callback has raised.
            break;
        }
        if (event < kKvMonitoringInstructionEvents) {
            // Removes the tool from this state alone, so the same event in other code-like objects
            // still reaches it. The bit comes back when KvMonitoring_EnterScope refreshes the
            // state.
            state->active &= static_cast<uint8_t>(~(1 << tool));
        } else {
            KvErr_Format(KvExc_ValueError, "Cannot disable %s events. Callback removed.", _KvMonitoring_EventName(event));
            // Events that are not tied to an instruction cannot be turned off in one place. The
            // callback is removed from the interpreter's table, and the firing fails with
            // ValueError.
            Kv_CLEAR(interp->monitoring_callables[tool][event]);
            rc = -1;
            break;
        }
    }
    Kv_DECREF(secondObj);
    return rc;
}

int fireSimple(KvNativeToolState *state, KvObject *codelike, int32_t offset, int event, KvObject *a = nullptr,
               KvObject *b = nullptr) {
    if (checkOffset(offset) < 0) return -1;
    KvObject *extra[2] = {a, b};
    // The arguments are positional, so b counts just when it is given and implies that a is
    // present.
    int n = b ? 2 : a ? 1 : 0;
    return fireNative(state, codelike, offset, event, extra, n, offset);
}

/// Exception events take the pending exception as their third argument and leave it
/// pending when every callback succeeded.
int fireWithException(KvNativeToolState *state, KvObject *codelike, int32_t offset, int event) {
    if (checkOffset(offset) < 0) return -1;
    // Takes ownership of the exception and leaves none pending, so an error found after a callback
    // is the callback's own.
    KvObject *exc = KvErr_GetRaisedException();
    // Firing an exception event without a pending exception is a caller error and raises
    // ValueError.
    if (exc == nullptr) {
        KvErr_Format(KvExc_ValueError, "Firing event %d with no exception set", event);
        return -1;
    }
    int rc = fireNative(state, codelike, offset, event, &exc, 1, offset);
    // Putting the exception back hands over the reference. On failure the callback's error is the
    // pending one, and the original is released.
    if (rc == 0) KvErr_SetRaisedException(exc);
    else Kv_DECREF(exc);
    return rc;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Stores a callable, or null to unregister, and returns the previous one as an owned reference.
// Null is returned for an empty slot as well as for a failure, so callers have to look at the
// pending exception.
KvObject *_KvMonitoring_SetToolCallback(int tool, int event, KvObject *callable) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvObject **slots = interp->monitoring_callables[tool];
    KvObject *previous;
    if (event == KV_MONITORING_EVENT_BRANCH) {
        KvObject *right = nullptr, *left = nullptr;
        if (callable) {
            // Both wrappers are made before a slot is touched, so running out of memory leaves the
            // earlier registration intact.
            right = newBranchHandler(callable, true, tool);
            left = right ? newBranchHandler(callable, false, tool) : nullptr;
            if (left == nullptr) {
                Kv_XDECREF(right);
                return nullptr;
            }
        }
        // The two halves may hold different callables if they were registered separately. The
        // right one is released here, and the left one is what the caller gets back.
        Kv_XDECREF(slots[KV_MONITORING_EVENT_BRANCH_RIGHT]);
        slots[KV_MONITORING_EVENT_BRANCH_RIGHT] = right;
        previous = slots[KV_MONITORING_EVENT_BRANCH_LEFT];
        slots[KV_MONITORING_EVENT_BRANCH_LEFT] = left;
    } else {
        previous = slots[event];
        slots[event] = Kv_XNewRef(callable);
    }
    // The program should get back the callable it registered, not the internal wrapper. This also
    // applies when a plain BRANCH_LEFT or BRANCH_RIGHT registration replaces one half of a BRANCH.
    if (isBranchHandler(previous)) {
        // The reference is taken before the wrapper goes, since the wrapper may hold the last one.
        KvObject *inner = Kv_NewRef(reinterpret_cast<BranchHandler *>(previous)->handler);
        Kv_DECREF(previous);
        previous = inner;
    }
    return previous;
}

// Builds the module in one pass; if a step fails, the Ref objects release what was made so far and
// null is returned.
KvObject *_KvMonitoring_CreateModule(void) KV_NOEXCEPT {
    Ref module(KvModule_New("sys.monitoring"));
    if (!module || KvModule_AddFunctions(module.get(), monitoringMethods) < 0) return nullptr;
    Ref events(makeEventsNamespace());
    // KvModule_AddObjectRef does not take over the reference, so events is still released by its
    // Ref, and the DISABLE and MISSING objects can be passed by address.
    if (!events || KvModule_AddObjectRef(module.get(), "events", events.get()) < 0 ||
        KvModule_AddObjectRef(module.get(), "DISABLE", &_KvInstrumentation_DISABLE) < 0 ||
        KvModule_AddObjectRef(module.get(), "MISSING", &_KvInstrumentation_MISSING) < 0 ||
        KvModule_AddIntConstant(module.get(), "DEBUGGER_ID", 0) < 0 ||
        KvModule_AddIntConstant(module.get(), "COVERAGE_ID", 1) < 0 ||
        KvModule_AddIntConstant(module.get(), "PROFILER_ID", 2) < 0 ||
        KvModule_AddIntConstant(module.get(), "OPTIMIZER_ID", 5) < 0)
        return nullptr;
    return module.release();
}

// Refreshes the per-event tool sets of a code-like object; states and events are parallel arrays
// of the given length. Native code calls it before firing, as the firing functions read their
// tools from states[i].active.
int KvMonitoring_EnterScope(KvNativeToolState *states, uint64_t *version, const uint8_t *events,
                            Kv_ssize_t length) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    uint64_t current = interp->instrumentation_version.load();
    // With an unchanged version the states are kept, including tools that were removed by DISABLE.
    // A new version reloads them all and so brings those tools back.
    if (*version == current) return 0;
    for (Kv_ssize_t i = 0; i < length; ++i) {
        int e = events[i];
        // Numbers past the local events, except the last, use the tools of CALL. This fits
        // normaliseEvents, which drops C_RETURN and C_RAISE and lets CALL imply them.
        if (e >= kKvMonitoringLocalEvents && e < kKvMonitoringEvents - 1) e = KV_MONITORING_EVENT_CALL;
        states[i].active = e < kKvMonitoringLocalEvents ? interp->monitors[e] : 0;
    }
    *version = current;
    return 0;
}

// Entering a scope leaves nothing to undo, so this just reports success.
int KvMonitoring_ExitScope(void) KV_NOEXCEPT { return 0; }

int _KvMonitoring_FireKvStartEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_KV_START);
}
int _KvMonitoring_FireKvResumeEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_KV_RESUME);
}
// The returned value becomes the third callback argument.
int _KvMonitoring_FireKvReturnEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *v) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_KV_RETURN, v);
}
int _KvMonitoring_FireKvYieldEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *v) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_KV_YIELD, v);
}
int _KvMonitoring_FireCallEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *callable,
                                KvObject *arg0) KV_NOEXCEPT {
    // Without a first argument the MISSING object is passed, so callbacks for CALL receive four
    // arguments either way.
    return fireSimple(s, c, o, KV_MONITORING_EVENT_CALL, callable, arg0 ? arg0 : &_KvInstrumentation_MISSING);
}
// The callback gets the line number where other events have the offset; the offset is still
// required to be non-negative.
int _KvMonitoring_FireLineEvent(KvNativeToolState *s, KvObject *c, int32_t o, int lineno) KV_NOEXCEPT {
    if (checkOffset(o) < 0) return -1;
    return fireNative(s, c, o, KV_MONITORING_EVENT_LINE, nullptr, 0, lineno);
}
int _KvMonitoring_FireJumpEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *t) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_JUMP, t);
}
int _KvMonitoring_FireBranchLeftEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *t) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_BRANCH_LEFT, t);
}
int _KvMonitoring_FireBranchRightEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *t) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_BRANCH_RIGHT, t);
}
// Reported as BRANCH_RIGHT, so the state passed in should be the one filled for that event.
int _KvMonitoring_FireBranchEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *t) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_BRANCH_RIGHT, t);
}
int _KvMonitoring_FireCReturnEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *v) KV_NOEXCEPT {
    return fireSimple(s, c, o, KV_MONITORING_EVENT_C_RETURN, v);
}
// Like the other exception events below, it needs a pending exception on entry and keeps it
// pending on success.
int _KvMonitoring_FireKvThrowEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireWithException(s, c, o, KV_MONITORING_EVENT_KV_THROW);
}
int _KvMonitoring_FireRaiseEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireWithException(s, c, o, KV_MONITORING_EVENT_RAISE);
}
int _KvMonitoring_FireReraiseEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireWithException(s, c, o, KV_MONITORING_EVENT_RERAISE);
}
int _KvMonitoring_FireExceptionHandledEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireWithException(s, c, o, KV_MONITORING_EVENT_EXCEPTION_HANDLED);
}
int _KvMonitoring_FireCRaiseEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireWithException(s, c, o, KV_MONITORING_EVENT_C_RAISE);
}
int _KvMonitoring_FireKvUnwindEvent(KvNativeToolState *s, KvObject *c, int32_t o) KV_NOEXCEPT {
    return fireWithException(s, c, o, KV_MONITORING_EVENT_KV_UNWIND);
}
// Takes the plain value and wraps it in a StopIteration instance for the callbacks. Unlike the
// events built on fireWithException, it neither needs a pending exception nor leaves one on
// success.
int _KvMonitoring_FireStopIterationEvent(KvNativeToolState *s, KvObject *c, int32_t o, KvObject *value) KV_NOEXCEPT {
    if (checkOffset(o) < 0) return -1;
    KvObject *stop = KvObject_CallOneArg(KvExc_StopIteration, value);
    if (stop == nullptr) return -1;
    int rc = fireNative(s, c, o, KV_MONITORING_EVENT_STOP_ITERATION, &stop, 1, o);
    // The instance was made for this call, so it is released whether or not a callback failed.
    Kv_DECREF(stop);
    return rc;
}

}  // extern "C"
