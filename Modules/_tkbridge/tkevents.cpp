// Modules/_tkbridge/tkevents.cpp: Tcl commands whose bodies are Kavrel callables, one-shot
// timers, the event loop, the hook that keeps Tcl's events flowing while the interactive
// prompt waits for a line, and the module itself.
#include "tkbridge.h"
#include "kvrun.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace kv::tkbridge {
namespace {

TkappObject *asApp(KvObject *op) noexcept { return reinterpret_cast<TkappObject *>(op); }

/// Keeps what a failing callback raised for mainloop (which raises it) or the input hook
/// (which prints it).
void storeCallbackError() noexcept {
    // Both event loops test this flag after each event. A second failure before either loop looks
    // replaces the stored exception, so only the latest one is reported.
    g.commandError = 1;
    Kv_XSETREF(g.storedError, KvErr_GetRaisedException());
}

// ---- commands ----

struct CommandData {
    TkappObject *self;  // not counted: the command goes with the interpreter
    // One reference, taken in appCreateCommand. commandDeleteProc drops it, or appCreateCommand
    // itself when the command never came to exist.
    KvObject *func;
};

// Tcl calls this when a script runs the command. The exception cannot travel through Tcl, so on
// failure it is parked in g and Tcl only sees TCL_ERROR, which unwinds the script; the event loop
// picks the exception up afterwards.
int commandProc(ClientData data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *d = static_cast<CommandData *>(data);
    TkappObject *self = d->self;
    // Everything below touches Kavrel objects and needs the interpreter lock. The returned flag
    // has to reach leaveKavrel on both exits.
    bool entered = enterKavrel();
    // objv[0] is the command's own name and is left out: with objc 3 the tuple has 2 slots, and
    // objv[1] goes to slot 0.
    KvObject *args = KvTuple_New(objc > 0 ? objc - 1 : 0);
    for (int i = 1; args != nullptr && i < objc; i++) {
        // Only wantobjects of 2 or more gives the callable converted values; below that each word
        // arrives as text.
        KvObject *word = self->wantobjects >= 2 ? fromTcl(self, objv[i]) : textFromTclObject(self, objv[i]);
        if (word == nullptr) {
            // Drops the partly filled tuple, and the null it leaves behind makes the call below be
            // skipped.
            Kv_CLEAR(args);
            break;
        }
        KvTuple_SET_ITEM(args, i - 1, word);
    }
    KvObject *result = args != nullptr ? KvObject_Call(d->func, args, nullptr) : nullptr;
    Kv_XDECREF(args);
    Tcl_Obj *value = result != nullptr ? toTcl(result) : nullptr;
    Kv_XDECREF(result);
    // A word that did not convert, a callable that raised and a result Tcl cannot hold all end
    // here, each with value null.
    if (value == nullptr) {
        storeCallbackError();
        leaveKavrel(entered);
        return TCL_ERROR;
    }
    // Tcl_SetObjResult takes its own reference to the value, so no count is adjusted here.
    Tcl_SetObjResult(interp, value);
    leaveKavrel(entered);
    return TCL_OK;
}

// Tcl calls this once the command goes away: deleted by name, replaced by a new one of the same
// name, or taken down with its interpreter. Releasing the callable can run arbitrary destructors,
// hence the interpreter lock.
void commandDeleteProc(ClientData data) {
    auto *d = static_cast<CommandData *>(data);
    bool entered = enterKavrel();
    Kv_XDECREF(d->func);
    KvMem_Free(d);
    leaveKavrel(entered);
}

// A request queued to the interpreter's thread. The Tcl_Event must stay the first member, because
// Tcl hands back a pointer to it and serveCommand casts that to the whole record. name, status and
// h point into the requester's memory, which stays valid because the requester waits until it is
// notified.
struct CommandRequest {
    Tcl_Event ev;
    Tcl_Interp *interp;
    const char *name;
    int create;
    int *status;
    CommandData *data;
    Handshake *h;
};

// Runs on the interpreter's thread, out of its event queue. The status is 0 or 1 for a creation,
// and 0 or -1 for a deletion.
int serveCommand(Tcl_Event *event, int) {
    auto *r = reinterpret_cast<CommandRequest *>(event);
    if (r->create)
        *r->status = Tcl_CreateObjCommand(r->interp, r->name, commandProc, r->data, commandDeleteProc) == nullptr;
    else
        *r->status = Tcl_DeleteCommand(r->interp, r->name);
    // Must come after the status is written: once woken, the requester returns, and the status and
    // handshake on its stack are gone.
    notify(r->h, &commandMutex);
    // 1 tells Tcl that the event is finished, and Tcl then frees the record; 0 would leave it in
    // the queue to be served again.
    return 1;
}

/// Creates or deletes a command from another thread; the status Tcl gave, or -2 with
/// MemoryError set.
int commandFromElsewhere(TkappObject *self, const char *name, int create, CommandData *data) noexcept {
    // Tcl frees a served event with its own allocator, so the record must come from there too. The
    // Attempt form returns null where the plain one would abort the process.
    auto *r = reinterpret_cast<CommandRequest *>(Tcl_AttemptAlloc(sizeof(CommandRequest)));
    if (r == nullptr) {
        KvErr_NoMemory();
        // Distinct from the 0, 1 and -1 that serveCommand can store, so callers can tell that
        // nothing was queued.
        return -2;
    }
    int status = 0;
    Handshake h;
    r->ev.proc = serveCommand;
    r->interp = self->interp;
    r->name = name;
    r->create = create;
    r->status = &status;
    r->data = data;
    r->h = &h;
    handOverAndWait(self, &r->ev, &commandMutex, &h);
    return status;
}

// ---- timers ----

TimerTokenObject *asToken(KvObject *op) noexcept { return reinterpret_cast<TimerTokenObject *>(op); }

// Fires once, from inside Tcl's event handling. The callable moves into a local and both fields
// are cleared before the call, so a callback that deletes its own token finds nothing left to
// cancel and the pending reference is not dropped twice.
void timerProc(ClientData data) {
    TimerTokenObject *v = static_cast<TimerTokenObject *>(data);
    KvObject *func = v->func;
    if (func == nullptr) return;
    v->func = nullptr;
    v->token = nullptr;
    bool entered = enterKavrel();
    KvObject *result = KvObject_CallNoArgs(func);
    Kv_DECREF(func);
    // The token may be freed here if nobody else kept it, so nothing below touches v.
    Kv_DECREF(reinterpret_cast<KvObject *>(v));  // the pending timer's own reference
    if (result == nullptr)
        storeCallbackError();
    else
        Kv_DECREF(result);
    leaveKavrel(entered);
}

// Cancels a pending timer. After a first call, or once the timer has fired, both fields are null
// and the call does nothing.
KvObject *tokenDelete(KvObject *op, KvObject *) noexcept {
    TimerTokenObject *v = asToken(op);
    if (v->token != nullptr) {
        Tcl_DeleteTimerHandler(v->token);
        v->token = nullptr;
    }
    // A callable still in place means the timer has not fired, and so the token still holds the
    // reference to itself that has to be given back.
    if (v->func != nullptr) {
        Kv_CLEAR(v->func);
        Kv_DECREF(op);  // the pending timer's own reference
    }
    Kv_RETURN_NONE;
}

// A timer that has fired shows the same suffix as a deleted one, since timerProc clears func as
// well.
KvObject *tokenRepr(KvObject *op) noexcept {
    return KvUnicode_FromFormat("<tktimertoken at %p%s>", static_cast<void *>(op),
                                asToken(op)->func == nullptr ? ", handler deleted" : "");
}

void tokenDealloc(KvObject *op) noexcept {
    TimerTokenObject *v = asToken(op);
    KvTypeObject *type = KV_TYPE(op);
    // Untracked first, so that the collector does not visit a token whose fields are being torn
    // down.
    KvObject_GC_UnTrack(op);
    if (v->token != nullptr) Tcl_DeleteTimerHandler(v->token);
    Kv_CLEAR(v->func);
    type->tp_free(op);
    // Released last: the type's tp_free is still needed to free the instance, which holds a
    // reference to its type.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Reports the type and the callable. The extra reference a pending timer holds on its token is not
// reported, as no object owns it.
int tokenTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asToken(op)->func);
    return 0;
}

int tokenClear(KvObject *op) noexcept {
    Kv_CLEAR(asToken(op)->func);
    return 0;
}

KvMethodEntry tokenMethods[] = {
    {"deletetimerhandler", KV_CFUNC(tokenDelete), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry tokenSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(tokenDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(tokenRepr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(tokenTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(tokenClear)},
    {Kv_tp_methods, tokenMethods},
    {0, nullptr},
};

// Tokens cannot be made by calling the type; appCreateTimerHandler allocates them directly through
// tp_alloc.
KvType_Spec tokenSpec = {"_tkbridge.tktimertoken", static_cast<int32_t>(sizeof(TimerTokenObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_DISALLOW_INSTANTIATION |
                             Kv_TPFLAGS_IMMUTABLETYPE,
                         tokenSlots};

// ---- the input hook ----

/// Whether a line may be waiting on standard input. Whatever cannot be asked (a closed
/// descriptor, a failed query) counts as ready: the reader then finds out for itself, and
/// the hook never waits on something that cannot become ready.
bool inputReady() noexcept {
    pollfd p{0, POLLIN, 0};
    // A timeout of 0 makes this a query that returns at once.
    int r = poll(&p, 1, 0);
    // An interrupted query says nothing about the input, so it counts as not ready and the next
    // pass of the hook asks again.
    if (r < 0) return errno != EINTR;
    // poll also counts a descriptor that reports only a hang-up or an error, so end of input ends
    // the hook too.
    return r > 0;
}

// Dispatches Tcl events one at a time until input is ready. It takes the interpreter lock with the
// saved thread state on entry and gives it up again after the loop, so it leaves the lock as it
// found it.
void eventHook() {
    // The hook serves the prompt of the thread that installed it; another thread's prompt
    // has no interpreter of its own to dispatch and must not borrow that thread's state.
    if (g.hookState == nullptr || g.hookThread != Tcl_GetCurrentThread()) return;
    KvEval_RestoreThread(g.hookState);
    // Forgets a failure left over from before this prompt; only errors raised while the hook runs
    // are printed by it.
    g.commandError = 0;
    for (;;) {
        if (inputReady()) break;
        enterTcl();
        // Must not block: a waiting call would not notice a typed line until the next Tcl event.
        int result = Tcl_DoOneEvent(TCL_DONT_WAIT);
        int pause = g.busyWait;
        // Sleeps only when there was no event to handle, and before leaveTcl, so other threads can
        // use the interpreter lock meanwhile. With the default of 20 the pause is 20000
        // microseconds, about 50 checks a second; 0 means checking without a pause.
        if (result == 0 && pause > 0) usleep(static_cast<useconds_t>(pause) * 1000);
        leaveTcl();
        if (g.commandError) {
            g.commandError = 0;
            KvErr_SetRaisedException(g.storedError);
            // The reference went to the error indicator above, so the pointer is reset without
            // releasing it.
            g.storedError = nullptr;
            KvErr_Print();
        }
        if (result < 0) break;
    }
    (void)KvEval_SaveThread();
}

}  // namespace

// An input hook already in place is left alone, whoever set it. If it is this one, it goes on
// serving the thread that installed it first.
void installInputHook() noexcept {
    if (KvOS_InputHook != nullptr) return;
    KvOS_InputHook = eventHook;
    g.hookState = KvThreadState_Get();
    g.hookThread = Tcl_GetCurrentThread();
}

// Takes away only this module's own hook, and only when Tk has no main window left in the calling
// thread.
void removeInputHookIfIdle() noexcept {
    if (Tk_GetNumMainWindows() == 0 && KvOS_InputHook == eventHook) KvOS_InputHook = nullptr;
}

// ---- the interpreter's methods of this part ----

KvObject *appCreateCommand(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TkappObject *self = asApp(op);
    if (!_KvArg_CheckPositional("createcommand", nargs, 2, 2)) return nullptr;
    const char *name = strArgument(args[0], "createcommand", "argument 1");
    if (name == nullptr || !shortEnough(name)) return nullptr;
    KvObject *func = args[1];
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "command not callable");
        return nullptr;
    }
    // A command has to be made on the interpreter's own thread. A request queued to a thread that
    // dispatches no events would never be answered, so this first waits for its main loop.
    bool elsewhere = otherApartment(self, false);
    if (elsewhere && !waitForMainloop(self)) return nullptr;
    // The trace runs before anything is allocated, so when it fails there is nothing to undo.
    if (self->trace != nullptr && !callTrace(self, Kv_BuildValue("((ss()O))", "proc", name, func))) return nullptr;
    auto *data = static_cast<CommandData *>(KvMem_Malloc(sizeof(CommandData)));
    if (data == nullptr) return KvErr_NoMemory();
    data->self = self;
    data->func = Kv_NewRef(func);
    int failed;
    if (elsewhere) {
        failed = commandFromElsewhere(self, name, 1, data);
        // The request was never queued, so Tcl knows nothing of the record and it is released
        // here, with MemoryError already set.
        if (failed == -2) {
            Kv_DECREF(func);
            KvMem_Free(data);
            return nullptr;
        }
    } else {
        // If the name is taken, Tcl deletes the old command inside this call and commandDeleteProc
        // runs at once, taking the interpreter lock back itself. That works only because enterTcl
        // has given it up.
        enterTcl();
        failed = Tcl_CreateObjCommand(self->interp, name, commandProc, data, commandDeleteProc) == nullptr;
        leaveTcl();
    }
    if (failed) {
        Kv_DECREF(func);
        KvMem_Free(data);
        KvErr_SetString(g.TclError, "can't create Tcl command");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *appDeleteCommand(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    const char *name = strArgument(arg, "deletecommand", "argument");
    if (name == nullptr || !shortEnough(name)) return nullptr;
    // Traced as rename to an empty name, which is how a Tcl script deletes a command.
    if (self->trace != nullptr && !callTrace(self, Kv_BuildValue("((sss))", "rename", name, "")))
        return nullptr;
    int status;
    if (otherApartment(self, false)) {
        status = commandFromElsewhere(self, name, 0, nullptr);
        if (status == -2) return nullptr;
    } else {
        enterTcl();
        // commandDeleteProc runs inside this call and releases the callable.
        status = Tcl_DeleteCommand(self->interp, name);
        leaveTcl();
    }
    // Tcl gives -1 when no command has that name.
    if (status == -1) {
        KvErr_SetString(g.TclError, "can't delete Tcl command");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *appCreateTimerHandler(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TkappObject *self = asApp(op);
    if (!_KvArg_CheckPositional("createtimerhandler", nargs, 2, 2)) return nullptr;
    int ms = KvLong_AsInt(args[0]);
    if (ms == -1 && KvErr_Occurred()) return nullptr;
    KvObject *func = args[1];
    if (!KvCallable_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "bad argument list");
        return nullptr;
    }
    // Tcl timers belong to the thread that creates them, so a call from another thread is refused
    // here, not handed over.
    if (otherApartment(self, true)) return nullptr;
    if (self->trace != nullptr && !callTrace(self, Kv_BuildValue("((siO))", "after", ms, func))) return nullptr;
    auto *v = asToken(g.timerType->tp_alloc(g.timerType, 0));
    if (v == nullptr) return nullptr;
    v->token = nullptr;
    v->func = Kv_NewRef(func);
    // The token now has two references, the caller's and the timer's, so the timer still fires
    // when the caller throws the token away. timerProc or tokenDelete gives the second one back.
    Kv_INCREF(reinterpret_cast<KvObject *>(v));  // held while the timer is pending
    v->token = Tcl_CreateTimerHandler(ms, timerProc, v);
    return reinterpret_cast<KvObject *>(v);
}

// Dispatches events until the number of main windows falls to the threshold, quit is called or a
// callback fails. The default 0 runs until the last window closes, 1 returns while one is still
// open, and -1 does not end on the window count at all.
KvObject *appMainloop(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TkappObject *self = asApp(op);
    if (!_KvArg_CheckPositional("mainloop", nargs, 0, 1)) return nullptr;
    int threshold = 0;
    if (nargs == 1) {
        threshold = KvLong_AsInt(args[0]);
        if (threshold == -1 && KvErr_Occurred()) return nullptr;
    }
    if (otherApartment(self, true)) return nullptr;
    // A quit from before this loop started must not end it.
    g.quit = 0;
    self->dispatching = 1;
    // commandError is not reset before the loop, so an error kept by an earlier callback ends it
    // at once and is raised below.
    while (Tk_GetNumMainWindows() > threshold && !g.quit && !g.commandError) {
        enterTcl();
        // Without flags Tcl blocks here until there is an event; enterTcl has given up the
        // interpreter lock, so other threads run meanwhile.
        int result = Tcl_DoOneEvent(0);
        leaveTcl();
        // Lets a pending signal, such as an interrupt from the keyboard, raise its exception
        // between two events.
        if (KvErr_CheckSignals() < 0) {
            self->dispatching = 0;
            return nullptr;
        }
        if (result < 0) break;
    }
    self->dispatching = 0;
    // Used up by this loop: in nested main loops one quit ends only the inner one.
    g.quit = 0;
    if (g.commandError) {
        g.commandError = 0;
        KvErr_SetRaisedException(g.storedError);
        g.storedError = nullptr;
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// Handles at most one event of the calling thread's queue and returns Tcl's own result, 0 when
// nothing was done. An exception from a callback is not raised here but stays stored for mainloop.
KvObject *appDoOneEvent(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("dooneevent", nargs, 0, 1)) return nullptr;
    int flags = 0;
    if (nargs == 1) {
        flags = KvLong_AsInt(args[0]);
        if (flags == -1 && KvErr_Occurred()) return nullptr;
    }
    enterTcl();
    int result = Tcl_DoOneEvent(flags);
    leaveTcl();
    return KvLong_FromLong(result);
}

KvObject *appQuit(KvObject *, KvObject *) noexcept {
    // Only sets a flag. The loop reads it between events, so a main loop blocked in Tcl ends after
    // its next event.
    g.quit = 1;
    Kv_RETURN_NONE;
}

KvTypeObject *makeTimerType() noexcept { return reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&tokenSpec)); }

// ---- module functions ----

namespace {

bool isSequence(KvObject *op) noexcept { return KvTuple_Check(op) || KvList_Check(op); }

/// Appends the items of `item` to `*result` (holding `*count` of its capacity).
bool flattenInto(KvObject **result, Kv_ssize_t *count, KvObject *item, int depth) noexcept {
    // Depth starts at 0, so 1001 levels pass. The limit also stops a list that contains itself.
    if (depth > 1000) {
        KvErr_SetString(KvExc_ValueError, "nesting too deep in _flatten");
        return false;
    }
    if (!isSequence(item)) {
        KvErr_SetString(KvExc_TypeError, "argument must be sequence");
        return false;
    }
    Kv_ssize_t size = KvSequence_Size(item);
    if (size < 0) return false;
    // Grows to at least double, to keep repeated resizing rare: capacity 3 with need 4 gives 6,
    // capacity 2 with need 7 gives 7.
    auto grow = [&](Kv_ssize_t need) {
        Kv_ssize_t capacity = KvTuple_GET_SIZE(*result);
        if (capacity >= need) return true;
        return _KvTuple_Resize(result, capacity * 2 > need ? capacity * 2 : need) == 0;
    };
    // Reserves a slot for each direct item. Nested sequences can use up more than their one slot,
    // so room is checked again before each store.
    if (!grow(*count + size)) return false;
    for (Kv_ssize_t i = 0; i < size; i++) {
        KvObject *o = KvTuple_Check(item) ? KvTuple_GET_ITEM(item, i) : KvList_GET_ITEM(item, i);
        if (isSequence(o)) {
            // Keeps the nested sequence alive while its items are being read.
            Kv_INCREF(o);
            bool ok = flattenInto(result, count, o, depth + 1);
            Kv_DECREF(o);
            if (!ok) return false;
        } else if (o != Kv_None) {
            if (!grow(*count + 1)) return false;
            KvTuple_SET_ITEM(*result, *count, Kv_NewRef(o));
            (*count)++;
        }
    }
    return true;
}

// Flattens nested tuples and lists into one tuple. For ((1, None), [2, (3,)]) the capacity starts
// at 2, grows to 4 when the list needs 1 + 2 slots, and is cut to the 3 items stored: (1, 2, 3).
KvObject *moduleFlatten(KvObject *, KvObject *item) noexcept {
    Kv_ssize_t size = KvSequence_Size(item);
    if (size < 0) return nullptr;
    // Whatever has size 0 gives an empty tuple here, before flattenInto tests for a tuple or list.
    if (size == 0) return KvTuple_New(0);
    KvObject *result = KvTuple_New(size);
    if (result == nullptr) return nullptr;
    Kv_ssize_t count = 0;
    if (!flattenInto(&result, &count, item, 0)) {
        Kv_XDECREF(result);
        return nullptr;
    }
    if (_KvTuple_Resize(&result, count) < 0) return nullptr;
    return result;
}

KvObject *moduleCreate(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return createInterpreter(module, args, nargs);
}

KvObject *moduleSetBusyWait(KvObject *, KvObject *arg) noexcept {
    int value = KvLong_AsInt(arg);
    // -1 is both the failure value and a valid int, so the error indicator decides; a real -1 is
    // refused below as negative.
    if (value == -1 && KvErr_Occurred()) return nullptr;
    if (value < 0) {
        KvErr_SetString(KvExc_ValueError, "busywaitinterval must be >= 0");
        return nullptr;
    }
    g.busyWait = value;
    Kv_RETURN_NONE;
}

KvObject *moduleGetBusyWait(KvObject *, KvObject *) noexcept { return KvLong_FromLong(g.busyWait); }

KvMethodEntry moduleMethods[] = {
    {"_flatten", KV_CFUNC(moduleFlatten), METH_ONEARG,
     "_flatten($module, item, /)\n--\n\n"},
    {"create", KV_CFUNC(moduleCreate), METH_VECTOR,
     "create($module, screenName=None, baseName='', className='Tk',\n"
     "       interactive=False, wantobjects=0, wantTk=True, sync=False,\n       use=None, /)\n--\n\n"},
    {"setbusywaitinterval", KV_CFUNC(moduleSetBusyWait), METH_ONEARG,
     "setbusywaitinterval($module, new_val, /)\n--\n\n"
     "Set the busy-wait interval in milliseconds between successive calls to Tcl_DoOneEvent in a threaded "
     "Kavrel interpreter.\n\nIt should be set to a divisor of the maximum time between frames in an animation."},
    {"getbusywaitinterval", KV_CFUNC(moduleGetBusyWait), METH_ZEROARGS,
     "getbusywaitinterval($module, /)\n--\n\nReturn the current busy-wait interval between successive calls to "
     "Tcl_DoOneEvent in a threaded Kavrel interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

// The module's objects live in g and not in per-module memory, so they are reported from there.
int moduleTraverse(KvObject *, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(g.TclError);
    Kv_VISIT(reinterpret_cast<KvObject *>(g.tkappType));
    Kv_VISIT(reinterpret_cast<KvObject *>(g.timerType));
    Kv_VISIT(reinterpret_cast<KvObject *>(g.valueType));
    return 0;
}

int moduleClear(KvObject *) noexcept {
    Kv_CLEAR(g.TclError);
    Kv_CLEAR(g.tkappType);
    Kv_CLEAR(g.timerType);
    Kv_CLEAR(g.valueType);
    return 0;
}

// Clearing twice is harmless, since each pointer is null after the first time.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_tkbridge", nullptr, -1, moduleMethods,
                         nullptr,                moduleTraverse, moduleClear, moduleFree};

KvABIInfo abiInfo = {1, 0, KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

bool addType(KvObject *module, const char *name, KvTypeObject **slot, KvTypeObject *type) noexcept {
    if (type == nullptr) return false;
    // The slot keeps the reference that came with the new type, and the module gets one of its own
    // below.
    Kv_XSETREF(*slot, type);
    return KvModule_AddObjectRef(module, name, reinterpret_cast<KvObject *>(type)) == 0;
}

/// Tells Tcl where the program lives, which is also where Tcl starts looking for its script
/// library; the library found here is offered to it only for that one call.
bool findExecutable() noexcept {
    KvObject *executable = nullptr;
    if (KvSys_GetOptionalAttrString("executable", &executable) < 0) return false;
    // Without a usable program path Tcl is simply told nothing; that is not an error.
    if (executable == nullptr || !KvUnicode_Check(executable)) {
        Kv_XDECREF(executable);
        return true;
    }
    char *host = hostPathOf(executable);
    Kv_DECREF(executable);
    if (host == nullptr) return false;
    bool ok = true;
    // A TCL_LIBRARY set by the user wins and is left untouched.
    if (std::getenv("TCL_LIBRARY") == nullptr) {
        KvObject *library = tclLibraryPath();
        if (library == nullptr) {
            ok = false;
        } else if (library == Kv_None) {
            Tcl_FindExecutable(host);
        } else {
            char *hostLibrary = hostPathOf(library);
            if (hostLibrary == nullptr) {
                ok = false;
            } else {
                setenv("TCL_LIBRARY", hostLibrary, 1);
                Tcl_FindExecutable(host);
                // Removed again at once, so that child processes do not inherit it.
                unsetenv("TCL_LIBRARY");
                std::free(hostLibrary);
            }
        }
        Kv_XDECREF(library);
    } else {
        Tcl_FindExecutable(host);
    }
    std::free(host);
    return ok;
}

}  // namespace

KvObject *initModule() noexcept {
    if (KvABIInfo_Check(&abiInfo, "_tkbridge") < 0) return nullptr;
    // The Tcl lock is dropped once it is not needed, so a null lock alone does not mean a first
    // start. The missing type shows that no module has been set up yet.
    if (g.tclLock == nullptr && g.tkappType == nullptr) {
        g.tclLock = KvThread_allocate_lock();
        if (g.tclLock == nullptr) return KvErr_NoMemory();
    }
    KvObject *module = KvModule_Create2(&moduleDef, 1013);
    if (module == nullptr) return nullptr;
    int major = 0, minor = 0, patch = 0, kind = 0;
    // Asks the library that is loaded; the TK_ and TCL_VERSION constants below come from the
    // headers used to build. Version 8, 6 and patch 13 give "8.6.13".
    Tcl_GetVersion(&major, &minor, &patch, &kind);
    char tclPatch[32];
    std::snprintf(tclPatch, sizeof tclPatch, "%d.%d.%d", major, minor, patch);
    KvObject *error = KvErr_NewException("_tkbridge.TclError", nullptr, nullptr);
    bool ok = error != nullptr;
    if (ok) {
        Kv_XSETREF(g.TclError, error);
        ok = KvModule_AddObjectRef(module, "TclError", error) == 0;
    }
    struct IntConstant {
        const char *name;
        int value;
    };
    static const IntConstant ints[] = {
        {"READABLE", TCL_READABLE},         {"WRITABLE", TCL_WRITABLE},       {"EXCEPTION", TCL_EXCEPTION},
        {"WINDOW_EVENTS", TCL_WINDOW_EVENTS}, {"FILE_EVENTS", TCL_FILE_EVENTS}, {"TIMER_EVENTS", TCL_TIMER_EVENTS},
        {"IDLE_EVENTS", TCL_IDLE_EVENTS},   {"ALL_EVENTS", TCL_ALL_EVENTS},   {"DONT_WAIT", TCL_DONT_WAIT},
    };
    // From here on each step runs only while ok holds, so the first failure keeps its error and
    // skips the rest.
    for (const IntConstant &c : ints)
        if (ok) ok = KvModule_AddIntConstant(module, c.name, c.value) == 0;
    if (ok) ok = KvModule_AddStringConstant(module, "TK_VERSION", TK_VERSION) == 0;
    if (ok) ok = KvModule_AddStringConstant(module, "TCL_VERSION", TCL_VERSION) == 0;
    if (ok) ok = KvModule_AddStringConstant(module, "TK_PATCH_LEVEL", TK_PATCH_LEVEL) == 0;
    if (ok) ok = KvModule_AddStringConstant(module, "TCL_PATCH_LEVEL", tclPatch) == 0;
    if (ok) ok = addType(module, "TkappType", &g.tkappType, makeTkappType());
    if (ok) ok = addType(module, "TkttType", &g.timerType, makeTimerType());
    if (ok) ok = addType(module, "Tcl_Obj", &g.valueType, makeValueType());
    if (ok) ok = findExecutable();
    // Also catches an error left set by a step that reported success.
    if (!ok || KvErr_Occurred()) {
        Kv_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace kv::tkbridge

// The entry point needs C linkage and default visibility so that it can be looked up by its plain
// name in the shared library.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__tkbridge(void) noexcept {
    return kv::tkbridge::initModule();
}
