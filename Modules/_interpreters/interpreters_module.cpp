// Modules/_interpreters/interpreters_module.cpp: the built-in module _interpreters, the
// primitive operations on sub-interpreters: configurations, creating, listing and
// destroying them, running code and calls in them, and snapshots of exceptions.
// Every switch into another interpreter goes through a cross-interpreter session; this
// module only prepares the values and reads the results.

#include <cstring>

#include "Kavrel.h"
#include "internal/module_slots.h"
#include "internal/crossinterp.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/gil.h"
#include "internal/lifecycle.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv::interpmod {
namespace {

// Must equal the value moduleExec publishes as WHENCE_STDLIB. create stamps it on what it makes,
// and the `restrict` checks compare against it, so an interpreter made through any other route is
// refused when restrict is set.
constexpr int32_t kWhenceStdlib = 5;

/// The common "argument must be" TypeError.
void badArgument(const char *func, const char *what, const char *expected, KvObject *given) noexcept {
    // The precisions cap each inserted string, so a very long type name cannot swell the message.
    // None is spelled out by itself: run_string with None as script gives "run_string() argument
    // 'script' must be str, not None".
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", func, what, expected,
                 given == Kv_None ? "None" : KV_TYPE(given)->tp_name);
}

// Builds the (ID, whence) pair that list_all, get_current and get_main hand out. Returns a new
// reference, or null with the error set when either number or the tuple cannot be made.
KvObject *summary(int64_t id, int32_t whence) noexcept {
    Ref idObj{KvLong_FromLongLong(id)};
    Ref whenceObj{KvLong_FromLong(whence)};
    if (!idObj || !whenceObj) return nullptr;
    return KvTuple_Pack(2, idObj.get(), whenceObj.get());
}

// Takes no pass: its two callers give it the current interpreter and the main one, not one looked
// up by id.
KvObject *summaryOf(KvInterpreterState *interp) noexcept { return summary(interp->id, interp->whence); }

/// A pass on an interpreter found by id: another thread may end it at any time, but frees
/// it only once no pass is out.
class Pass {
public:
    Pass() = default;
    explicit Pass(KvInterpreterState *interp) noexcept : interp_(interp) {}
    // Emptying the source is what keeps the count right: one pass taken means one drop, however
    // often the object is moved.
    Pass(Pass &&other) noexcept : interp_(other.release()) {}
    Pass &operator=(Pass &&other) noexcept {
        // On a self-move the code below would drop the pass and then store the same pointer again,
        // so the destructor would drop it a second time.
        if (this != &other) {
            // The pass held so far goes back before the new one is stored. enteredWith relies on
            // this: assigning an empty Pass is how it gives one up.
            if (interp_) _KvInterpreterState_DropPass(interp_);
            interp_ = other.release();
        }
        return *this;
    }
    // Gives the pass back on each early return of the functions below, which is why none of them
    // drops it by hand.
    ~Pass() {
        if (interp_) _KvInterpreterState_DropPass(interp_);
    }
    // The pointer is borrowed. It can be relied on while the pass is held, or while the thread is
    // switched into the interpreter.
    KvInterpreterState *get() const noexcept { return interp_; }
    explicit operator bool() const noexcept { return interp_ != nullptr; }
    /// Hands the pass to someone else (a claim, or a switch into the interpreter).
    KvInterpreterState *release() noexcept {
        KvInterpreterState *interp = interp_;
        // With the pointer gone the destructor does nothing, so whoever receives the result now
        // has to see to the pass.
        interp_ = nullptr;
        return interp;
    }

private:
    KvInterpreterState *interp_ = nullptr;
};

/// Once switched into the interpreter the thread is one of its own, and whoever ends it
/// deals with it as with any other: the pass goes.
void enteredWith(Pass &pass) noexcept { pass = Pass{}; }

/// Before switching back out, a pass again. Without one the interpreter has been claimed by
/// finalisation, which owns this thread's state now too: the thread lets the interpreter's
/// lock go and stays here for good, as threads do that finalisation leaves behind.
void leavingWith(Pass &pass, KvInterpreterState *interp) noexcept {
    // Has to run while the thread is still inside the interpreter. The new pass lands in the
    // caller's object, whose destructor drops it once the run is over.
    if (_KvInterpreterState_TakeLeavingPass(interp)) {
        pass = Pass{interp};
        return;
    }
    // Detaching comes first, since a thread that hung with the lock held would stop finalisation
    // from going on. Control does not come back from here: no session is closed and no destructor
    // further up the stack runs.
    _KvThreadState_Detach(_KvThreadState_GET());
    _KvThread_HangForever();
}

/// The interpreter named by `idobj`, checked as `verb` needs; empty with the error set.
Pass resolve(KvObject *idobj, int restricted, const char *verb, bool needReady) noexcept {
    // A negative result means the object was no usable ID, with the error already set by the
    // conversion.
    int64_t id = _KvInterpreterState_ObjectToID(idobj);
    if (id < 0) return Pass{};
    // Lookup and pass come from one call, so there is no gap in which another thread could free
    // the interpreter between finding it and holding it.
    Pass pass{_KvInterpreterState_LookUpIDWithPass(id)};
    KvInterpreterState *interp = pass.get();
    if (!interp) return Pass{};
    // Callers that only inspect or end an interpreter (destroy, get_config, whence) pass needReady
    // as false and so also reach one that is not ready. The returns below drop the pass through
    // its destructor.
    if (needReady && !interp->ready) {
        KvErr_Format(KvExc_InterpreterError, "cannot %s interpreter %R (not ready)", verb, idobj);
        return Pass{};
    }
    // Applies only when the caller asked for `restrict`. It comes after the readiness check, so an
    // interpreter failing both is reported as not ready.
    if (restricted && interp->whence != kWhenceStdlib) {
        KvErr_Format(KvExc_InterpreterError, "cannot %s unrecognized interpreter %R", verb, idobj);
        return Pass{};
    }
    // The caller gets the pass along with the pointer and must keep this object alive for as long
    // as it uses the pointer.
    return pass;
}

/// Fills a named configuration; -1 with ValueError for an unknown name.
int namedConfig(const char *name, KvInterpreterConfig *config) noexcept {
    // A missing name, an empty one, "default" and "isolated" all give the same values. The braced
    // lists are positional, so they depend on the order in which KvInterpreterConfig declares its
    // fields; reordering those would silently change the presets.
    if (!name || !*name || std::strcmp(name, "default") == 0 || std::strcmp(name, "isolated") == 0) {
        *config = KvInterpreterConfig{0, 0, 0, 1, 0, 1, 2};
    } else if (std::strcmp(name, "legacy") == 0) {
        *config = KvInterpreterConfig{1, 1, 1, 1, 1, 0, 1};
    } else if (std::strcmp(name, "empty") == 0) {
        *config = KvInterpreterConfig{};
    } else {
        // `config` is left as it was, and callers give up on -1 without reading it.
        KvErr_Format(KvExc_ValueError, "unsupported config name '%s'", name);
        return -1;
    }
    return 0;
}

// Goes through a dict because the namespace is built from one. Returns a new reference, or null
// with the error set by whichever step failed.
KvObject *configAsNamespace(const KvInterpreterConfig *config) noexcept {
    Ref dict{_KvInterpreterConfig_AsDict(config)};
    if (!dict) return nullptr;
    return _KvNamespace_New(dict.get());
}

// ---- configurations, creation and lookup ---------------------------------------------------------

KvObject *newConfig(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    const char *name = nullptr;
    // Only the positional arguments are parsed here. The keywords are all kept as field overrides,
    // so a keyword called `name` would be treated as a field and not as the name of the preset.
    if (!KvArg_ParseTuple(args, "|s:new_config", &name)) return nullptr;
    KvInterpreterConfig config{};
    if (namedConfig(name, &config) < 0) return nullptr;
    // The overrides go on top of the preset chosen above, so a field that is not mentioned keeps
    // the preset's value. Doing this before namedConfig would lose them, as the preset overwrites
    // the whole struct.
    if (kwargs && KvDict_Check(kwargs) && KvDict_Size(kwargs) > 0) {
        if (_KvInterpreterConfig_UpdateFromDict(&config, kwargs) < 0) return nullptr;
    }
    return configAsNamespace(&config);
}

/// A configuration from create's argument: a name, None, or an object whose __dict__ holds
/// every field.
int configFromObject(KvObject *obj, KvInterpreterConfig *config) noexcept {
    // Leaving the argument out and passing None both end at the isolated preset.
    if (!obj || obj == Kv_None) return namedConfig(nullptr, config);
    if (KvUnicode_Check(obj)) {
        const char *name = KvUnicode_AsUTF8(obj);
        // The conversion can fail for a str that has no UTF-8 form; its own error is passed on.
        if (!name) return -1;
        return namedConfig(name, config);
    }
    KvObject *dict = nullptr;
    // There are two separate outcomes to tell apart: a negative return is a lookup that raised,
    // while success with a null `dict` means the object has no __dict__ and gets the TypeError
    // below.
    if (KvObject_GetOptionalAttrString(obj, "__dict__", &dict) < 0) return -1;
    if (!dict) {
        KvErr_Format(KvExc_TypeError, "bad config %R", obj);
        return -1;
    }
    // Owns the looked-up reference until the fields have been read, on failure as well as success.
    Ref hold{dict};
    return _KvInterpreterConfig_InitFromDict(config, dict);
}

KvObject *create(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"config", "reqrefs", nullptr};
    KvObject *configObj = nullptr;
    int reqrefs = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O$p:create", const_cast<char **>(keywords), &configObj,
                                     &reqrefs)) {
        return nullptr;
    }
    KvInterpreterConfig config{};
    if (configFromObject(configObj, &config) < 0) return nullptr;
    // Recorded at creation, so that a later call with restrict=True accepts this interpreter.
    const int32_t whence = kWhenceStdlib;
    // Marked as being made until its id object exists: no other thread can end it before.
    KvInterpreterState *interp = _KvXI_NewInterpreterMarked(&config, &whence, nullptr, nullptr);
    if (!interp) {
        // The cause of the failure is taken off the thread first and then chained to the
        // InterpreterError, so the caller sees one exception type and can still find the reason
        // behind it.
        KvThreadState *tstate = _KvThreadState_GET();
        KvObject *context = _KvErr_GetRaisedException(tstate);
        KvErr_SetString(KvExc_InterpreterError, "interpreter creation failed");
        if (context) _KvErr_ChainContextOnThread(tstate, context);
        return nullptr;
    }
    // The ID object is the function's result. Without it nobody could name the new interpreter, so
    // a failure here has to end it again.
    KvObject *id = _KvInterpreterState_GetIDObject(interp);
    if (!id) {
        // The error is set aside while the interpreter is torn down and put back afterwards, so
        // the caller gets the original reason and not something left by the teardown.
        KvObject *exc = KvErr_GetRaisedException();
        _KvXI_EndInterpreter(interp, nullptr, nullptr);
        KvErr_SetRaisedException(exc);
        return nullptr;
    }
    // Must come before the mark is lifted. This function holds no pass, so after
    // _KvInterpreterState_FinishCreating another thread may end the interpreter, and `interp` is
    // not touched again.
    if (reqrefs) _KvInterpreterState_RequireIDRef(interp, 1);
    _KvInterpreterState_FinishCreating(interp);
    return id;
}

KvObject *destroy(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "restrict", nullptr};
    KvObject *id = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$p:destroy", const_cast<char **>(keywords), &id, &restricted)) {
        return nullptr;
    }
    // Readiness is not asked for, so an interpreter that never became ready can still be ended.
    Pass pass = resolve(id, restricted, "destroy", false);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    // The calling thread is running inside this interpreter, so ending it would pull the state out
    // from under the call.
    if (interp == KvInterpreterState_Get()) {
        KvErr_SetString(KvExc_InterpreterError, "cannot destroy the current interpreter");
        return nullptr;
    }
    // The main interpreter is refused whatever it is doing, with the same message as a busy one.
    if (interp == _KvInterpreterState_Main()) {
        KvErr_SetString(KvExc_InterpreterError, "interpreter running");
        return nullptr;
    }
    // From the claim on this thread alone ends it; finalisation, or another destroy, that
    // got there first owns it instead, and to this caller it is gone.
    switch (_KvInterpreterState_ClaimEnd(interp, 1, 1)) {
    case 1:
        // The claim has taken over the pass, so it is let go without a drop. In the two other
        // cases the destructor drops it as usual.
        pass.release();
        break;
    case 0:
        // Nothing was claimed: the interpreter stays as it is and the caller may try again later.
        KvErr_SetString(KvExc_InterpreterError, "interpreter running");
        return nullptr;
    default:
        KvErr_Format(KvExc_InterpreterNotFoundError, "unrecognized interpreter ID %R", id);
        return nullptr;
    }
    // Reached only with the claim in hand. `interp` must not be used after this call.
    _KvXI_EndInterpreter(interp, nullptr, nullptr);
    Kv_RETURN_NONE;
}

KvObject *listAll(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"require_ready", nullptr};
    int requireReady = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|$p:list_all", const_cast<char **>(keywords), &requireReady)) {
        return nullptr;
    }
    // The walk only copies numbers: no object is made while the list is locked.
    struct Row {
        // Plain copies of the two fields, so the rows stay usable after unlocking even if an
        // interpreter is freed meanwhile.
        int64_t id;
        int32_t whence;
    };
    Row *rows = nullptr;
    size_t n = 0;
    // Counting and copying share one hold of the lock. If it were let go in between, a new
    // interpreter could make the list longer than the array sized for it.
    _KvRuntime.interpreters_mutex.lock();
    size_t total = 0;
    for (KvInterpreterState *i = _KvRuntime.interpreters_head; i; i = i->next) total++;
    // Sized for all interpreters, though require_ready may leave some slots unused; `n` counts the
    // filled ones and cannot pass `total`. Raw memory is used because it needs no object machinery
    // under the lock.
    rows = static_cast<Row *>(KvMem_RawMalloc(total * sizeof(Row)));
    // When the allocation failed the walk starts at null and does nothing, so the unlock below is
    // still reached; the MemoryError is raised only after that.
    for (KvInterpreterState *i = rows ? _KvRuntime.interpreters_head : nullptr; i; i = i->next) {
        if (requireReady && !i->ready) continue;
        rows[n++] = Row{i->id, i->whence};
    }
    _KvRuntime.interpreters_mutex.unlock();
    struct Freer {
        // Frees the array on each way out below, including the error returns in the loop. It may
        // hold null.
        Row *p;
        ~Freer() { KvMem_RawFree(p); }
    } freer{rows};
    if (!rows) return KvErr_NoMemory();
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    // The list runs newest first; the result runs from the oldest.
    for (size_t k = n; k-- > 0;) {
        Ref item{summary(rows[k].id, rows[k].whence)};
        // A failure part-way drops the list built so far along with the current pair.
        if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

KvObject *getCurrent(KvObject *, KvObject *) noexcept { return summaryOf(KvInterpreterState_Get()); }

KvObject *getMain(KvObject *, KvObject *) noexcept { return summaryOf(_KvInterpreterState_Main()); }

KvObject *isRunning(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "restrict", nullptr};
    KvObject *id = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$p:is_running", const_cast<char **>(keywords), &id,
                                     &restricted)) {
        return nullptr;
    }
    Pass pass = resolve(id, restricted, "check if running for", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    // The main interpreter counts as running no matter what the first test says. For the others
    // the answer may be out of date as soon as it is returned.
    return KvBool_FromLong(_KvInterpreterState_IsRunningMain(interp) || interp == _KvInterpreterState_Main());
}

KvObject *getConfig(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "restrict", nullptr};
    KvObject *id = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$p:get_config", const_cast<char **>(keywords), &id,
                                     &restricted)) {
        return nullptr;
    }
    Pass pass;
    // `restrict` is passed as 0 here because the check is made below, where it also covers None.
    // None stands for the current interpreter and needs no pass, as this thread is running in it.
    if (id != Kv_None) pass = resolve(id, 0, "get the config of", false);
    KvInterpreterState *interp = id == Kv_None ? KvInterpreterState_Get() : pass.get();
    // Null can only come from a failed resolve, which has set the error.
    if (!interp) return nullptr;
    if (restricted && interp->whence != kWhenceStdlib) {
        KvErr_Format(KvExc_InterpreterError, "cannot %s unrecognized interpreter %R", "get the config of", id);
        return nullptr;
    }
    KvInterpreterConfig config{};
    // The fields are read back from the live interpreter, not from the configuration it was
    // created with.
    if (_KvInterpreterConfig_InitFromState(&config, interp) < 0) return nullptr;
    return configAsNamespace(&config);
}

KvObject *whence(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", nullptr};
    KvObject *id = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:whence", const_cast<char **>(keywords), &id)) return nullptr;
    // There is no `restrict` option, and readiness is not required: a caller can ask the origin of
    // any interpreter it can name.
    Pass pass = resolve(id, 0, "get the origin of", false);
    if (!pass) return nullptr;
    return KvLong_FromLong(pass.get()->whence);
}

// ---- running in another interpreter ---------------------------------------------------------------

/// A call made in the target: its parts, each a record made in the caller (null when absent).
struct CallRecord {
    // Each pointer is set only once its record below is filled, and it points into this same
    // object. A CallRecord must therefore not be copied or moved: the copy's pointers would lead
    // to the original, and both destructors would clear the same records.
    KvXIData *func = nullptr;
    KvXIData *args = nullptr;
    KvXIData *kwargs = nullptr;
    KvXIData funcData{};
    KvXIData argsData{};
    KvXIData kwargsData{};

    ~CallRecord() {
        // Only parts that were filled are cleared, so packCall can stop half-way and leave the
        // cleaning up to this.
        for (KvXIData *x : {func, args, kwargs}) {
            if (x) _KvXIData_Clear(nullptr, x);
        }
    }
};

int packCall(KvThreadState *tstate, KvObject *callable, KvObject *args, KvObject *kwargs, CallRecord *rec) noexcept {
    // Checked in the caller, so a wrong argument raises a plain TypeError here and does not become
    // a snapshot from the other side.
    if (!KvCallable_Check(callable)) {
        KvErr_Format(KvExc_TypeError, "expected a callable, got %R", callable);
        return -1;
    }
    // Two ways are tried in turn: the function's own form, then pickling. Only when both fail does
    // the call fail.
    if (_KvFunction_GetXIData(tstate, callable, &rec->funcData) < 0) {
        // The first error is kept aside because it is the one to report if pickling fails too; the
        // pickling error is then dropped. If pickling works, the first error is simply released.
        KvObject *first = _KvErr_GetRaisedException(tstate);
        if (_KvPickle_GetXIData(tstate, callable, &rec->funcData) < 0) {
            _KvErr_Clear(tstate);
            _KvErr_SetRaisedException(tstate, first);
            return -1;
        }
        Kv_XDECREF(first);
    }
    rec->func = &rec->funcData;
    // No arguments and an empty tuple are treated alike: the part stays null and makeCall makes a
    // fresh empty tuple in the target.
    if (args && KvTuple_GET_SIZE(args) > 0) {
        // On failure the destructor of `rec` still clears the callable packed above.
        if (_KvObject_GetXIData(tstate, args, kKvXIDataFullFallback, &rec->argsData) < 0) return -1;
        rec->args = &rec->argsData;
    }
    // An empty dict is left out as well, and the call is then made with null for its keywords.
    if (kwargs && KvDict_GET_SIZE(kwargs) > 0) {
        if (_KvObject_GetXIData(tstate, kwargs, kKvXIDataFullFallback, &rec->kwargsData) < 0) return -1;
        rec->kwargs = &rec->kwargsData;
    }
    return 0;
}

/// Rebuilds one part of a call in the target; null with the error set (a not-shareable
/// error is renamed after the part).
KvObject *unpackPart(KvThreadState *tstate, KvXIData *xidata, const char *part) noexcept {
    KvObject *obj = _KvXIData_NewObject(xidata);
    // Only a not-shareable error is reworded, for example to "args not shareable" with the
    // original as its cause. Other errors, such as one raised while unpickling, pass through
    // unchanged.
    if (!obj && KvErr_GivenExceptionMatches(tstate->current_exception, _KvXIData_GetNotShareableErrorType(tstate))) {
        KvObject *cause = _KvErr_GetRaisedException(tstate);
        xiRaiseNotShareable(tstate, cause, "%s not shareable", part);
    }
    return obj;
}

/// Makes the call in the target; new reference, or null with the failure recorded.
KvObject *makeCall(KvThreadState *tstate, CallRecord *rec, KvXIFailure *failure) noexcept {
    // Runs inside the target, so the objects built here belong to it. Each part is tried only if
    // the ones before it worked, which keeps a second step from running with an error pending.
    Ref func{unpackPart(tstate, rec->func, "func")};
    Ref args, kwargs;
    if (func) args.reset(rec->args ? unpackPart(tstate, rec->args, "args") : KvTuple_New(0));
    if (func && args && rec->kwargs) kwargs.reset(unpackPart(tstate, rec->kwargs, "kwargs"));
    // Null `kwargs` is a failure only if there was a record to rebuild; otherwise it just means
    // that none were given.
    if (!func || !args || (rec->kwargs && !kwargs)) {
        // Failing to rebuild a part is recorded as a different kind from an exception raised by
        // the callable itself.
        _KvXI_InitFailureUTF8(failure, kKvXIOtherError, nullptr);
        if (_KvXI_UnwrapNotShareableError(tstate, failure) < 0) _KvErr_Clear(tstate);
        return nullptr;
    }
    KvObject *result = KvObject_Call(func.get(), args.get(), kwargs.get());
    // Only the kind is recorded. The exception itself stays pending in the target for the session
    // to deal with on the way out.
    if (!result) _KvXI_InitFailureUTF8(failure, kKvXIUncaughtException, nullptr);
    return result;
}

struct RunResult {
    // Both members are owned references without a destructor, so whoever declares a RunResult must
    // hand on or release them. A successful call sets `result`, a failure with a snapshot sets
    // `excinfo`, and an error pending in the caller leaves both null.
    KvObject *result = nullptr;
    KvObject *excinfo = nullptr;
};

/// Runs prepared code or a call in `interp`. 0; or -1 with either an error pending in the
/// caller or a snapshot in `runres`.
int runInInterpreter(Pass &pass, KvInterpreterState *interp, KvXIData *code, CallRecord *call, KvObject *shared,
                     RunResult *runres) noexcept {
    // Kept because entering the session changes the thread's current state. The checks after
    // leaving must look at this one, not at the target's.
    KvThreadState *caller = _KvThreadState_GET();
    // Both records are allocated before the switch, so running out of memory is an ordinary error
    // in the caller.
    KvXIFailure *failure = _KvXI_NewFailure();
    if (!failure) return -1;
    KvXISession *session = _KvXI_NewSession();
    if (!session) {
        _KvXI_FreeFailure(failure);
        return -1;
    }
    KvXISessionResult result{};
    // On failure the thread is still in the caller with the error pending there, and `pass` is
    // untouched, so the owner's destructor drops it.
    if (_KvXI_Enter(session, interp, shared, &result) < 0) {
        _KvXI_FreeSession(session);
        _KvXI_FreeFailure(failure);
        _KvXI_ClearResult(&result);
        return -1;
    }
    enteredWith(pass);
    // Read again on purpose: it is now the state of this thread in the target.
    KvThreadState *tstate = _KvThreadState_GET();
    if (code) {
        KvObject *ns = _KvXI_GetMainNamespace(session, failure);
        if (ns) {
            // The code object and the result of the evaluation live in inner scopes, so they are
            // released while the thread is still in the interpreter they belong to. Moving them
            // out to function scope would release them after the switch back.
            Ref codeObj{_KvXIData_NewObject(code)};
            if (!codeObj) {
                _KvXI_InitFailureUTF8(failure, kKvXINotShareable, nullptr);
            } else {
                // The same dict serves as globals and locals, so names the code assigns land in
                // the target's __main__ and are still there for the next run. The value itself is
                // thrown away.
                Ref res{KvEval_EvalCode(codeObj.get(), ns, ns)};
                if (!res) _KvXI_InitFailureUTF8(failure, kKvXIUncaughtException, nullptr);
            }
        }
    } else {
        Ref res{makeCall(tstate, call, failure)};
        // The object cannot be carried over directly, so it is left with the session under a name
        // and fetched by that name after leaving. If this fails, `failure` tells the exit.
        if (res) (void)_KvXI_Preserve(session, "resobj", res.get(), failure);
    }
    // Comes before the exit: once outside, only a pass keeps `interp` from being freed. The call
    // may not return if finalisation has claimed the interpreter.
    leavingWith(pass, interp);
    // Reads `failure`, so that is freed only afterwards. Anything raised in the target is turned
    // into `result` here, or into an error pending in the caller.
    int status = _KvXI_Exit(session, failure, &result);
    _KvXI_FreeSession(session);
    _KvXI_FreeFailure(failure);
    // A signal's handler that ran while the code ran there (on the main thread) raises here:
    // an interrupted run ends the caller's code too.
    if (!caller->current_exception) (void)KvErr_CheckSignals();
    // An error pending in the caller outranks whatever the run produced: the result is thrown away
    // and the return is negative even if the code finished well.
    if (caller->current_exception) {
        _KvXI_ClearResult(&result);
        return status < 0 ? status : -1;
    }
    if (status < 0) {
        // A reference of our own, because _KvXI_ClearResult below gives up the one held by
        // `result`.
        runres->excinfo = Kv_XNewRef(result.excinfo);
        status = -1;
    } else {
        runres->result = _KvXI_GetPreserved(&result, "resobj");
        // Null alone is no failure: plain code runs preserve nothing. It counts as one only if
        // fetching the value raised.
        if (!runres->result && caller->current_exception) status = -1;
    }
    _KvXI_ClearResult(&result);
    return status;
}

/// Prepares code for exec, run_string and run_func and runs it: None or the snapshot.
KvObject *runCode(Pass &pass, KvInterpreterState *interp, KvObject *script, KvObject *shared) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvXIData code{};
    // Turns the script into data that can cross. On failure nothing has been entered yet, and a
    // not-shareable wrapper is peeled off so that the caller sees the underlying error.
    if (_KvCode_GetScriptXIData(tstate, script, &code) < 0) {
        (void)_KvXI_UnwrapNotShareableError(tstate, nullptr);
        return nullptr;
    }
    RunResult runres;
    int status = runInInterpreter(pass, interp, &code, nullptr, shared, &runres);
    // Releasing the code could disturb or be confused by an error from the run, so that error is
    // set aside first. A failure in the release is only reported, and the run's outcome stands.
    KvObject *pending = _KvErr_GetRaisedException(tstate);
    if (_KvXIData_Release(&code) < 0) KvErr_FormatUnraisable("Exception ignored while releasing the code");
    _KvErr_SetRaisedException(tstate, pending);
    Kv_XDECREF(runres.result);
    // A snapshot is returned as an ordinary value and not raised: code that raises ValueError over
    // there makes exec return an object describing it.
    if (status < 0) return runres.excinfo;   // null when an error is pending
    Kv_RETURN_NONE;
}

/// Checks an optional dict argument (`shared`, `updates`, `kwargs`).
bool checkDict(const char *func, const char *what, KvObject *obj) noexcept {
    // Null means the argument was left out. An explicit None is not a dict and gets the TypeError.
    if (!obj || KvDict_Check(obj)) return true;
    badArgument(func, what, "dict", obj);
    return false;
}

KvObject *execFunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "code", "shared", "restrict", nullptr};
    KvObject *id = nullptr, *code = nullptr, *shared = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O$p:exec", const_cast<char **>(keywords), &id, &code, &shared,
                                     &restricted)) {
        return nullptr;
    }
    // Arguments are checked before the interpreter is looked up, so a wrong type is reported even
    // when the ID is bad too.
    if (!checkDict("exec", "argument 'shared'", shared)) return nullptr;
    Pass pass = resolve(id, restricted, "exec code for", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    // The pass goes by reference because the run gives it up on entering and puts a new one in the
    // same object before leaving. No type check is made on `code` here; runCode's conversion
    // decides what is accepted.
    return runCode(pass, interp, code, shared);
}

KvObject *runString(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "script", "shared", "restrict", nullptr};
    KvObject *id = nullptr, *script = nullptr, *shared = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O$p:run_string", const_cast<char **>(keywords), &id, &script,
                                     &shared, &restricted)) {
        return nullptr;
    }
    // Narrower than exec, which leaves the choice to the conversion; here a code object or a
    // function is refused.
    if (!KvUnicode_Check(script)) {
        badArgument("run_string", "argument 'script'", "str", script);
        return nullptr;
    }
    if (!checkDict("run_string", "argument 'shared'", shared)) return nullptr;
    Pass pass = resolve(id, restricted, "run a string in", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    return runCode(pass, interp, script, shared);
}

KvObject *runFunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "func", "shared", "restrict", nullptr};
    KvObject *id = nullptr, *func = nullptr, *shared = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O$p:run_func", const_cast<char **>(keywords), &id, &func,
                                     &shared, &restricted)) {
        return nullptr;
    }
    if (!checkDict("run_func", "argument 'shared'", shared)) return nullptr;
    Pass pass = resolve(id, restricted, "run a function in", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    KvObject *code = nullptr;
    // The types are compared exactly. Only the code object travels, so the function's defaults and
    // closure cells are left behind. The pointer is borrowed from `func`, which the caller's
    // arguments keep alive during the run.
    if (KV_TYPE(func) == &KvFunction_Type) {
        code = reinterpret_cast<KvFunctionObj *>(func)->func_code;
    } else if (KV_TYPE(func) == &KvCode_Type) {
        code = func;
    } else {
        badArgument("_interpreters.run_func", "argument 2", "a function", func);
        return nullptr;
    }
    return runCode(pass, interp, code, shared);
}

KvObject *callFunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "callable", "args", "kwargs", "preserve_exc", "restrict", nullptr};
    KvObject *id = nullptr, *callable = nullptr, *callArgs = nullptr, *callKwargs = nullptr;
    int preserveExc = 0, restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|OO$pp:call", const_cast<char **>(keywords), &id, &callable,
                                     &callArgs, &callKwargs, &preserveExc, &restricted)) {
        return nullptr;
    }
    // A list is refused too, as the size check and the call itself work on a tuple.
    if (callArgs && !KvTuple_Check(callArgs)) {
        badArgument("call", "argument 'args'", "tuple", callArgs);
        return nullptr;
    }
    if (!checkDict("call", "argument 'kwargs'", callKwargs)) return nullptr;
    Pass pass = resolve(id, restricted, "make a call in", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    // Declared after `pass`, so it is destroyed first: the records are cleared in the caller while
    // the interpreter is still held.
    CallRecord rec;
    if (packCall(_KvThreadState_GET(), callable, callArgs, callKwargs, &rec) < 0) return nullptr;
    RunResult runres;
    int status = runInInterpreter(pass, interp, nullptr, &rec, nullptr, &runres);
    // No snapshot means an error is pending in the caller, which is raised as it is. With a
    // snapshot the call itself succeeds and the failure goes into the pair.
    if (status < 0 && !runres.excinfo) return nullptr;
    // Takes over the reference from the run, or stands in None. A callable that returned None
    // therefore gives (None, None), and the second item is what tells success from failure.
    Ref result = runres.result ? Ref{runres.result} : Ref::borrow(Kv_None);
    Ref excinfo = runres.excinfo ? Ref{runres.excinfo} : Ref::borrow(Kv_None);
    return KvTuple_Pack(2, result.get(), excinfo.get());
}

KvObject *setMainAttrs(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "updates", "restrict", nullptr};
    KvObject *id = nullptr, *updates = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|$p:set___main___attrs", const_cast<char **>(keywords), &id,
                                     &updates, &restricted)) {
        return nullptr;
    }
    if (!checkDict("set___main___attrs", "argument 'updates'", updates)) return nullptr;
    Pass pass = resolve(id, restricted, "update __main__ for", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    // Tested after the lookup, so a bad ID is reported before an empty dict. The size macro relies
    // on the dict check above.
    if (KvDict_GET_SIZE(updates) == 0) {
        KvErr_SetString(KvExc_ValueError, "arg 2 must be a non-empty dict");
        return nullptr;
    }
    KvXISession *session = _KvXI_NewSession();
    if (!session) return nullptr;
    // The updates travel as the session's shared values and are put into __main__ by the act of
    // entering, so there is no code to run. The pass stays held throughout.
    if (_KvXI_Enter(session, interp, updates, nullptr) < 0) {
        _KvXI_FreeSession(session);
        return nullptr;
    }
    // Leaves straight away. With no failure record or result passed in, an error can only show as
    // the status and a pending exception.
    int status = _KvXI_Exit(session, nullptr, nullptr);
    _KvXI_FreeSession(session);
    if (status < 0) {
        // Makes sure that returning null comes with an exception even if the exit failed without
        // setting one.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "unresolved error");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// ---- references, sharing and snapshots --------------------------------------------------------------

KvObject *incref(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "implieslink", "restrict", nullptr};
    KvObject *id = nullptr;
    int implieslink = 0, restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$pp:incref", const_cast<char **>(keywords), &id, &implieslink,
                                     &restricted)) {
        return nullptr;
    }
    Pass pass = resolve(id, restricted, "incref", true);
    KvInterpreterState *interp = pass.get();
    if (!interp) return nullptr;
    // The link between references and lifetime is switched on before the count goes up, so the
    // reference added next already counts under it.
    if (implieslink) _KvInterpreterState_RequireIDRef(interp, 1);
    _KvInterpreterState_IDIncref(interp);
    Kv_RETURN_NONE;
}

KvObject *decref(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "restrict", nullptr};
    KvObject *id = nullptr;
    int restricted = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$p:decref", const_cast<char **>(keywords), &id, &restricted)) {
        return nullptr;
    }
    Pass pass = resolve(id, restricted, "decref", true);
    if (!pass) return nullptr;
    // A nonzero result means the pass has been used up by the call, so it must be let go here
    // without a drop. Otherwise the destructor drops it as usual.
    if (_KvInterpreterState_IDDecrefHolding(pass.get(), 1)) pass.release();
    Kv_RETURN_NONE;
}

KvObject *isShareable(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"obj", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:is_shareable", const_cast<char **>(keywords), &obj)) {
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // Zero means the object can be shared. Any error from the check is cleared and answered with
    // False, so the caller cannot tell an unsupported type from a check that failed for another
    // reason.
    if (_KvObject_CheckXIData(tstate, obj) == 0) Kv_RETURN_TRUE;
    _KvErr_Clear(tstate);
    Kv_RETURN_FALSE;
}

KvObject *captureException(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"exc", nullptr};
    KvObject *exc = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O:capture_exception", const_cast<char **>(keywords), &exc)) {
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *taken = nullptr;
    if (!exc || exc == Kv_None) {
        // Taking the exception clears it from the thread, so the snapshot below is made with none
        // pending. `taken` owns it, and `exc` merely points at it.
        taken = _KvErr_GetRaisedException(tstate);
        if (!taken) Kv_RETURN_NONE;
        exc = taken;
    } else if (!KvExceptionInstance_Check(exc)) {
        KvErr_Format(KvExc_TypeError, "expected exception, got %R", exc);
        return nullptr;
    }
    // Stays null unless all the steps below succeed, in which case the error from the failing one
    // is pending.
    KvObject *result = nullptr;
    if (KvXIExcInfo *info = _KvXI_NewExcInfo(exc)) {
        Ref obj{_KvXI_ExcInfoAsObject(info)};
        Ref formatted;
        if (obj) formatted.reset(_KvXI_FormatExcInfo(info));
        // The object is handed over only once its `formatted` attribute is in place; otherwise
        // `obj` releases it.
        if (formatted && KvObject_SetAttrString(obj.get(), "formatted", formatted.get()) == 0) result = obj.release();
        _KvXI_FreeExcInfo(info);
    }
    if (taken) {
        // An exception that was taken is put back as pending, unless making the snapshot raised
        // one of its own. One passed in as an argument skips this, since the caller still owns it.
        if (tstate->current_exception) {
            Kv_DECREF(taken);   // the new error replaces it
        } else {
            _KvErr_SetRaisedException(tstate, taken);
        }
    }
    return result;
}

// ---- memoryviews shared between interpreters ------------------------------------------------------

struct ModState {
    // Owned by the module's state. Null before moduleExec creates it and after moduleClear, so
    // memoryviewFromShared tests it.
    KvObject *bufview_type;            // CrossInterpreterBufferView
};

ModState *stateOf(KvObject *module) noexcept { return static_cast<ModState *>(KvModule_GetState(module)); }

/// A buffer exported in its owner, shown to another interpreter. It holds the only copy of
/// the request, released in the owner when the object dies.
struct BufferViewObj {
    KvObject ob_base;
    KvBufferView *view;                // raw domain; null when there is nothing to release
    int64_t interpid;                  // the owner of the exported buffer
};

/// Data of a shared memoryview: the owner's request, and whether a buffer-view object took
/// it over (it is then that object's to release).
struct SharedBuffer {
    KvBufferView view;
    int32_t used;
};

// Runs in the owner's interpreter, since that is where the exporting object lives. The raw memory
// of the view is not freed here.
int releaseInOwner(void *arg) noexcept {
    KvBuffer_Release(static_cast<KvBufferView *>(arg));
    return 0;
}

void bufviewDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<BufferViewObj *>(op);
    // Read now because `op` is gone by the time the type's reference is dropped at the end.
    KvTypeObject *type = KV_TYPE(op);
    if (KvBufferView *view = self->view) {
        self->view = nullptr;
        // An object can die while an exception is on its way up, and the code below sets and
        // clears errors itself, so the pending one is put aside and restored.
        KvObject *pending = KvErr_GetRaisedException();
        if (_KvInterp_CallThenRawFree(self->interpid, releaseInOwner, view) < 0) {
            if (KvErr_ExceptionMatches(KvExc_InterpreterNotFoundError)) {
                // The owner's objects are gone with it: nothing may be released.
                KvErr_Clear();
                KvMem_RawFree(view);
            } else {
                KvErr_FormatUnraisable("Exception ignored while releasing a shared buffer");
            }
        }
        KvErr_SetRaisedException(pending);
    }
    // An instance of a type made at run time holds a reference to that type, so it is given back
    // after the memory is freed.
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

int bufviewGetBuffer(KvObject *op, KvBufferView *view, int) noexcept {
    auto *self = reinterpret_cast<BufferViewObj *>(op);
    if (!self->view) {
        KvErr_SetString(KvExc_ValueError, "the buffer was already released");
        return -1;
    }
    // The memoryview takes over the creator's reference: it holds the only one.
    *view = *self->view;
    // Naming this object as the exporter means that giving up the memoryview ends in
    // bufviewDealloc, which releases the buffer in its owner. Keeping the copied `obj` would
    // release a foreign object in the wrong interpreter.
    view->obj = op;
    view->private_slot = nullptr;
    return 0;
}

KvSlotEntry bufviewSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(bufviewDealloc)},
    {Kv_bf_getbuffer, reinterpret_cast<void *>(bufviewGetBuffer)},
    {0, nullptr},
};

// Scripts cannot make instances; memoryviewFromShared allocates them directly and fills in the
// view and the owner's id.
KvType_Spec bufviewSpec = {"_interpreters.CrossInterpreterBufferView", static_cast<int32_t>(sizeof(BufferViewObj)),
                           0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_DISALLOW_INSTANTIATION | Kv_TPFLAGS_IMMUTABLETYPE |
                               Kv_TPFLAGS_BASETYPE,
                           bufviewSlots};

// Used both for the request in the owner and for the view made in the receiver, so the second asks
// for nothing the first did not.
constexpr int kSharedBufferFlags = 0x11C;

void freeSharedBuffer(void *data) noexcept {
    auto *shared = static_cast<SharedBuffer *>(data);
    // Exactly one side releases the buffer: this function while `used` is 0, the buffer-view
    // object once it is 1. The struct itself is freed here in both cases.
    if (!shared->used) KvBuffer_Release(&shared->view);
    KvMem_RawFree(shared);
}

KvObject *memoryviewFromShared(KvXIData *xidata) noexcept {
    auto *shared = static_cast<SharedBuffer *>(xidata->data);
    // Runs in the receiver, so the import gives that interpreter's own module and with it its own
    // class.
    Ref module{KvImport_ImportModule("_interpreters")};
    if (!module) return nullptr;
    KvObject *type = stateOf(module.get())->bufview_type;
    if (!type) {
        KvErr_SetString(KvExc_RuntimeError, "the buffer-view class is missing");
        return nullptr;
    }
    // The view needs memory of its own because `shared` is freed with the cross-interpreter data,
    // possibly long before the memoryview dies.
    auto *copy = static_cast<KvBufferView *>(KvMem_RawMalloc(sizeof(KvBufferView)));
    if (!copy) return KvErr_NoMemory();
    *copy = shared->view;
    auto *obj = reinterpret_cast<BufferViewObj *>(
        reinterpret_cast<KvTypeObject *>(type)->tp_alloc(reinterpret_cast<KvTypeObject *>(type), 0));
    if (!obj) {
        KvMem_RawFree(copy);
        return KvErr_NoMemory();
    }
    obj->view = copy;
    // Remembers where the buffer came from, so that bufviewDealloc can go back there.
    obj->interpid = xidata->interpid;
    // On success the memoryview has taken over the reference to `obj`, so it is not dropped here.
    KvObject *mv = _KvMemoryView_ViewOfObject(reinterpret_cast<KvObject *>(obj), kSharedBufferFlags);
    if (!mv) {
        // Not taken over: the shared data's free function still releases the buffer.
        obj->view = nullptr;
        // With `view` set to null above, the deallocation started by the next line skips the
        // release and frees just the object.
        KvMem_RawFree(copy);
        Kv_DECREF(reinterpret_cast<KvObject *>(obj));
        return nullptr;
    }
    // Set last, once the new object really has charge of the release. Setting it before a step
    // that can fail would leave the buffer exported for good.
    shared->used = 1;
    return mv;
}

int shareMemoryview(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    // Zeroed memory matters: `used` starts as 0, meaning that the free function must release the
    // buffer.
    auto *shared = static_cast<SharedBuffer *>(KvMem_RawCalloc(1, sizeof(SharedBuffer)));
    if (!shared) {
        KvErr_NoMemory();
        return -1;
    }
    // The export lasts until the shared data or the receiver's object releases it, which may be
    // after this call's memoryview is gone.
    if (KvObject_GetBuffer(obj, &shared->view, kSharedBufferFlags) < 0) {
        KvMem_RawFree(shared);
        return -1;
    }
    _KvXIData_Init(xidata, tstate->interp, shared, nullptr, memoryviewFromShared);
    // From here on `xidata` owns `shared`, and this hook decides at the end whether the buffer is
    // still to be released.
    xidata->free = freeSharedBuffer;
    return 0;
}

// ---- the module ------------------------------------------------------------------------------------

#define KV_KWFUNC(fn) reinterpret_cast<KvCFunction>(reinterpret_cast<void (*)()>(fn))

// The flags must match the signatures: functions with a keyword parameter are cast to the
// two-argument pointer type, and METH_KWARGS is what gets them called with three. get_current and
// get_main have the plain signature and need no cast. The null entry ends the table.
KvMethodEntry methods[] = {
    {"new_config", KV_KWFUNC(newConfig), METH_ARGTUPLE | METH_KWARGS,
     "new_config($module, name='isolated', /, **overrides)\n--\n\n"
     "A configuration namespace: the named one (isolated, legacy or empty; default is\n"
     "isolated) with the keyword arguments replacing its fields."},
    {"create", KV_KWFUNC(create), METH_ARGTUPLE | METH_KWARGS,
     "create($module, /, config='isolated', *, reqrefs=False)\n--\n\n"
     "Make a sub-interpreter and return its ID."},
    {"destroy", KV_KWFUNC(destroy), METH_ARGTUPLE | METH_KWARGS,
     "destroy($module, /, id, *, restrict=False)\n--\n\n"
     "End the interpreter."},
    {"list_all", KV_KWFUNC(listAll), METH_ARGTUPLE | METH_KWARGS,
     "list_all($module, /, *, require_ready=False)\n--\n\n"
     "List (ID, whence) of every interpreter, oldest first."},
    {"get_current", getCurrent, METH_ZEROARGS,
     "get_current($module, /)\n--\n\n(ID, whence) of this interpreter."},
    {"get_main", getMain, METH_ZEROARGS, "get_main($module, /)\n--\n\n(ID, whence) of the main interpreter."},
    {"is_running", KV_KWFUNC(isRunning), METH_ARGTUPLE | METH_KWARGS,
     "is_running($module, /, id, *, restrict=False)\n--\n\n"
     "Whether the interpreter is running its main program."},
    {"get_config", KV_KWFUNC(getConfig), METH_ARGTUPLE | METH_KWARGS,
     "get_config($module, /, id, *, restrict=False)\n--\n\n"
     "The interpreter's configuration as a namespace."},
    {"whence", KV_KWFUNC(whence), METH_ARGTUPLE | METH_KWARGS,
     "whence($module, /, id)\n--\n\nThe WHENCE_* code of how the interpreter was made."},
    {"exec", KV_KWFUNC(execFunc), METH_ARGTUPLE | METH_KWARGS,
     "exec($module, /, id, code, shared={}, *, restrict=False)\n--\n\n"
     "Run source text, a code object or a function's body in the interpreter's __main__:\n"
     "None, or a snapshot of the exception it raised."},
    {"call", KV_KWFUNC(callFunc), METH_ARGTUPLE | METH_KWARGS,
     "call($module, /, id, callable, args=(), kwargs={}, *, preserve_exc=False, restrict=False)\n--\n\n"
     "Call the callable over there: (result, None), or (None, snapshot) when it raised."},
    {"run_string", KV_KWFUNC(runString), METH_ARGTUPLE | METH_KWARGS,
     "run_string($module, /, id, script, shared={}, *, restrict=False)\n--\n\n"
     "Run source text in the interpreter's __main__."},
    {"run_func", KV_KWFUNC(runFunc), METH_ARGTUPLE | METH_KWARGS,
     "run_func($module, /, id, func, shared={}, *, restrict=False)\n--\n\n"
     "Run a function's body in the interpreter's __main__."},
    {"set___main___attrs", KV_KWFUNC(setMainAttrs), METH_ARGTUPLE | METH_KWARGS,
     "set___main___attrs($module, /, id, updates, *, restrict=False)\n--\n\n"
     "Set names in the interpreter's __main__."},
    {"incref", KV_KWFUNC(incref), METH_ARGTUPLE | METH_KWARGS,
     "incref($module, /, id, *, implieslink=False, restrict=False)\n--\n\n"},
    {"decref", KV_KWFUNC(decref), METH_ARGTUPLE | METH_KWARGS, "decref($module, /, id, *, restrict=False)\n--\n\n"},
    {"is_shareable", KV_KWFUNC(isShareable), METH_ARGTUPLE | METH_KWARGS,
     "is_shareable($module, /, obj)\n--\n\n"
     "Whether the object can cross to another interpreter as it is."},
    {"capture_exception", KV_KWFUNC(captureException), METH_ARGTUPLE | METH_KWARGS,
     "capture_exception($module, /, exc=None)\n--\n\n"
     "A snapshot of the exception (the pending one when none is given), like the ones\n"
     "exec returns."},
    {nullptr, nullptr, 0, nullptr},
};

int moduleExec(KvObject *module) noexcept {
    // The number for WHENCE_STDLIB has to stay the same as kWhenceStdlib, which create records and
    // `restrict` tests.
    const struct {
        const char *name;
        int value;
    } whences[] = {{"WHENCE_UNKNOWN", 0}, {"WHENCE_RUNTIME", 1}, {"WHENCE_LEGACY_CAPI", 2},
                   {"WHENCE_CAPI", 3},    {"WHENCE_XI", 4},      {"WHENCE_STDLIB", 5}};
    for (const auto &w : whences) {
        if (KvModule_AddIntConstant(module, w.name, w.value) < 0) return -1;
    }
    if (KvModule_AddObjectRef(module, "InterpreterError", KvExc_InterpreterError) < 0 ||
        KvModule_AddObjectRef(module, "InterpreterNotFoundError", KvExc_InterpreterNotFoundError) < 0) {
        return -1;
    }
    // This type belongs to the running interpreter, unlike the two exceptions above, so it is
    // looked up at each initialisation.
    KvObject *notShareable = _KvXIData_GetNotShareableErrorType(_KvThreadState_GET());
    if (!notShareable) {
        KvErr_SetString(KvExc_RuntimeError, "the interpreter has no NotShareableError");
        return -1;
    }
    if (KvModule_AddObjectRef(module, "NotShareableError", notShareable) < 0) return -1;
    ModState *st = stateOf(module);
    // The reference stays in the module's state for memoryviewFromShared; adding the type to the
    // module only makes it visible by name.
    st->bufview_type = KvType_FromModuleAndSpec(module, &bufviewSpec, nullptr);
    if (!st->bufview_type || KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(st->bufview_type)) < 0) {
        return -1;
    }
    // Comes last because sharing a memoryview needs the class stored above. Its result is also the
    // result of the initialisation.
    return _KvXIData_RegisterClass(_KvThreadState_GET(), &KvMemoryView_Type, {shareMemoryview, nullptr});
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModState *>(KvModule_GetState_DuringGC(module));
    // Shows the collector the one object held by the state, so that cycles through the class can
    // be found. The state may not exist yet when this runs.
    if (st) Kv_VISIT(st->bufview_type);
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // Clearing also sets the field to null, so a second run through moduleFree does nothing more.
    if (auto *st = stateOf(module)) Kv_CLEAR(st->bufview_type);
    return 0;
}

void moduleFree(void *module) noexcept { (void)moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *slots = standardModuleSlots<moduleExec>;

// The size given for the state gives each module object its own ModState, so interpreters do not
// share the buffer-view class.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT,
                         "_interpreters",
                         "This module provides primitive operations to manage Kavrel interpreters.\n"
                         "The 'interpreters' module provides a more convenient interface.",
                         sizeof(ModState),
                         methods,
                         slots,
                         moduleTraverse,
                         moduleClear,
                         moduleFree};

}  // namespace
}  // namespace kv::interpmod

// The import system finds this by name: "KvInit_" followed by "_interpreters", hence the double
// underscore. It returns the definition; moduleExec fills in the module afterwards.
extern "C" KV_EXPORT KvObject *KvInit__interpreters(void) noexcept {
    return KvModuleDef_Init(&kv::interpmod::moduleDef);
}
