// Modules/_internalprobe/interp.cpp: creates, runs and ends interpreters by each creation reason,
// identifies interpreters by their id objects, makes cross-interpreter data in each mode,
// schedules pending calls, and checks the interpreter guard and view counters.
#include "internalprobe.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "internal/crossinterp.h"
#include "internal/gil.h"
#include "internal/state.h"
#include "tolvane/crossinterp.h"
#include "tolvane/initconfig.h"

using namespace kv::internalprobe;

namespace {

// Creation reasons createInterpreter accepts. The value 1 has no constant here, so whence=1 falls
// through to the "unsupported whence" ValueError.
constexpr long kWhenceUnknown = 0, kWhenceLegacyCapi = 2, kWhenceCapi = 3, kWhenceXi = 4;

// The isolated configuration: threads allowed, daemon threads not, a lock of its own.
constexpr KvInterpreterConfig kIsolatedConfig = {0, 0, 0, 1, 0, 1, 2};

// Fills out from the attributes in the object's __dict__ and returns false with an error set
// otherwise. An object without a __dict__ gets a TypeError that names it, in place of the
// AttributeError a caller could not connect with its config argument.
bool configFromObject(KvObject *config, KvInterpreterConfig *out) noexcept {
    KvObject *dict = KvObject_GetAttrString(config, "__dict__");
    if (dict == nullptr) {
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "bad config %R", config);
        return false;
    }
    int rc = _KvInterpreterConfig_InitFromDict(out, dict);
    Kv_DECREF(dict);
    return rc >= 0;
}

// Makes an interpreter by the route whence names and returns its id object. The routes leave
// either interp set, or interp null with the reason in the pending error or in taken, and the code
// after them treats all routes alike.
KvObject *createInterpreter(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"config", "whence", nullptr};
    KvObject *configObj = nullptr;
    Kv_long whence = kWhenceXi;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O$l:create_interpreter", keywords, &configObj, &whence))
        return nullptr;
    if (configObj == Kv_None) configObj = nullptr;

    // The isolated settings stand when no config, or None, is given. The unknown and legacy routes
    // take no configuration at all, so a config passed with them is refused instead of being
    // silently ignored.
    KvInterpreterConfig config = kIsolatedConfig;
    if (whence == kWhenceUnknown || whence == kWhenceLegacyCapi) {
        if (configObj != nullptr) {
            KvErr_SetString(KvExc_ValueError, "got unexpected config");
            return nullptr;
        }
    } else if (configObj != nullptr && !configFromObject(configObj, &config)) {
        return nullptr;
    }

    // taken holds the exception made from a failed status until the common failure branch below
    // can chain it. It stays null on the other routes, which leave their reason as the pending
    // error.
    KvInterpreterState *interp = nullptr;
    KvObject *taken = nullptr;
    if (whence == kWhenceXi) {
        int32_t w = static_cast<int32_t>(whence);
        interp = _KvXI_NewInterpreter(&config, &w, nullptr, nullptr);
        if (interp == nullptr) return nullptr;
    } else if (whence == kWhenceUnknown) {
        interp = KvInterpreterState_New();
    } else if (whence == kWhenceLegacyCapi || whence == kWhenceCapi) {
        // The caller's thread state is set aside while the new interpreter is created, and must be
        // current again before anything here raises an exception or returns.
        KvThreadState *saved = KvThreadState_Swap(nullptr);
        KvThreadState *tstate = nullptr;
        KvStatus status = KvStatus_Ok();
        if (whence == kWhenceLegacyCapi)
            tstate = Kv_NewInterpreter();
        else
            status = Kv_NewInterpreterFromConfig(&tstate, &config);
        // The refusal becomes an exception only once a thread state is current again.
        KvThreadState_Swap(saved);
        if (KvStatus_Exception(status)) {
            _KvErr_SetFromKvStatus(status);
            taken = KvErr_GetRaisedException();
        }
        // Only the interpreter is wanted, not the thread state that came with it. The state is
        // cleared while it is current, so that the objects it holds are dropped inside their own
        // interpreter, and deleted once the caller's state is back and it is no longer in use.
        if (tstate != nullptr) {
            interp = KvThreadState_GetInterpreter(tstate);
            KvThreadState_Swap(tstate);
            KvThreadState_Clear(tstate);
            KvThreadState_Swap(saved);
            KvThreadState_Delete(tstate);
        }
    } else {
        KvErr_Format(KvExc_ValueError, "unsupported whence %ld", static_cast<long>(whence));
        return nullptr;
    }
    // Whatever the route, the caller sees one InterpreterError. The underlying reason, from taken
    // or from the pending error, is lifted out first because setting the new error would replace
    // it, and is then chained to the new one. With no reason at hand the InterpreterError stands
    // alone.
    if (interp == nullptr) {
        if (taken) KvErr_SetRaisedException(taken);
        KvObject *cause = KvErr_Occurred() ? KvErr_GetRaisedException() : nullptr;
        KvErr_SetString(KvExc_InterpreterError, "sub-interpreter creation failed");
        if (cause) _KvErr_ChainExceptions1(cause);
        return nullptr;
    }
    Kv_XDECREF(taken);
    KvObject *id = _KvInterpreterState_GetIDObject(interp);
    // Without an id object the caller would have no handle to destroy the interpreter with, so it
    // is ended here and null is returned.
    if (id == nullptr) _KvXI_EndInterpreter(interp, nullptr, nullptr);
    return id;
}

/// Whether some thread is running code in the interpreter: ending it then would tear it down under
/// that thread.
bool runsCode(KvInterpreterState *interp) noexcept {
    // A thread counts as running code when its current_frame has moved off its base_frame. The
    // runtime's mutex is held because the walk follows the linked list of thread states; an
    // interpreter with no thread states gives false.
    bool running = false;
    _KvRuntime.interpreters_mutex.lock();
    for (KvThreadState *t = interp->threads_head; t && !running; t = t->next)
        running = t->current_frame != t->base_frame;
    _KvRuntime.interpreters_mutex.unlock();
    return running;
}

// Ends the interpreter with the given id, after refusing the current one, the main one and one
// that is running code. basic chooses between Kv_EndInterpreter, called from a thread state made
// here, and the cross-interpreter routine that needs none from the caller.
KvObject *destroyInterpreter(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"id", "basic", nullptr};
    KvObject *id = nullptr;
    int basic = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|p:destroy_interpreter", keywords, &id, &basic)) return nullptr;
    KvInterpreterState *interp = _KvInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) return nullptr;
    // Ending the interpreter this call runs in, or the main one, would pull the ground from under
    // the running program; both are refused as the interpreters module refuses them.
    if (interp == KvInterpreterState_Get()) {
        KvErr_SetString(KvExc_InterpreterError, "cannot destroy the current interpreter");
        return nullptr;
    }
    if (interp == _KvInterpreterState_Main() || runsCode(interp)) {
        KvErr_SetString(KvExc_InterpreterError, "interpreter running");
        return nullptr;
    }
    if (basic) {
        // An interpreter with an empty thread list gets two thread states here, so the one it is
        // ended from is not the only one it has.
        if (interp->threads_head == nullptr) KvThreadState_New(interp);
        KvThreadState *tstate = KvThreadState_New(interp);
        KvThreadState *saved = KvThreadState_Swap(tstate);
        Kv_EndInterpreter(tstate);
        KvThreadState_Swap(saved);
    } else {
        _KvXI_EndInterpreter(interp, nullptr, nullptr);
    }
    Kv_RETURN_NONE;
}

/// An error raised while a thread state of another interpreter is current. Its exception object
/// comes from that interpreter's allocator and must die there, so only its type (when static,
/// and so shared by every interpreter) and its text cross over, to be raised again once the
/// caller's thread state is back.
class CarriedError {
public:
    // Copying is ruled out because text_ is owned: two copies would free the same buffer.
    CarriedError() = default;
    CarriedError(const CarriedError &) = delete;
    CarriedError &operator=(const CarriedError &) = delete;
    ~CarriedError() { KvMem_RawFree(text_); }

    /// Takes the pending error of the current thread state and drops it there.
    void take() noexcept {
        // Must run while the other interpreter's thread state is still current, since it makes a
        // string and drops the exception there. With no error pending both fields stay null, which
        // raise() reports as a SystemError.
        KvObject *exc = KvErr_GetRaisedException();
        if (exc == nullptr) return;
        KvTypeObject *type = KV_TYPE(exc);
        // A heap type belongs to one interpreter, so InterpreterError takes its place. The type is
        // read before the exception is released, because the exception is what keeps a heap type
        // alive; type_ itself needs no reference, as it ends up naming a static type.
        type_ = (type->tp_flags & Kv_TPFLAGS_HEAPTYPE) ? KvExc_InterpreterError : reinterpret_cast<KvObject *>(type);
        if (KvObject *str = KvObject_Str(exc)) {
            Kv_ssize_t size = 0;
            if (const char *utf8 = KvUnicode_AsUTF8AndSize(str, &size)) {
                // The buffer comes from the raw allocator, which belongs to no interpreter, so the
                // destructor can free it after the switch back. The extra byte carries the
                // terminating null: a text of 5 bytes copies 6.
                text_ = static_cast<char *>(KvMem_RawMalloc(static_cast<size_t>(size) + 1));
                if (text_) std::memcpy(text_, utf8, static_cast<size_t>(size) + 1);
            }
            Kv_DECREF(str);
        }
        // Drops an error that making the text may have raised, so that the other interpreter is
        // left with none pending. text_ is then null and the type is raised without a message.
        KvErr_Clear();
        Kv_DECREF(exc);
    }

    /// Raises it in the current thread state.
    void raise() noexcept {
        // Called once the caller's thread state is current again, so that the new exception object
        // is created in the caller's interpreter.
        if (type_ == nullptr) {
            KvErr_SetString(KvExc_SystemError, "error return without exception set");
            return;
        }
        if (text_) KvErr_SetString(type_, text_);
        else KvErr_SetNone(type_);
    }

private:
    KvObject *type_ = nullptr;
    char *text_ = nullptr;
};

// Runs source text in an existing interpreter through a temporary thread state and returns the
// run's result code. With main set, the interpreter is also marked as running its main program for
// the length of the run.
KvObject *execInterpreter(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"id", "code", "main", nullptr};
    KvObject *id = nullptr;
    const char *code = nullptr;
    int runMain = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "Os|$p:exec_interpreter", keywords, &id, &code, &runMain))
        return nullptr;
    KvInterpreterState *interp = _KvInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) return nullptr;
    KvThreadState *tstate = _KvThreadState_NewBound(interp, 5);
    if (tstate == nullptr) return KvErr_NoMemory();
    KvThreadState *saved = KvThreadState_Swap(tstate);
    if (runMain && _KvInterpreterState_SetRunningMain(interp) < 0) {
        // The refusal was raised in the target interpreter. The order matters: take it while that
        // interpreter is current, clear the thread state there, switch back, delete it, and only
        // then raise the error again for the caller.
        CarriedError refusal;
        refusal.take();
        KvThreadState_Clear(tstate);
        KvThreadState_Swap(saved);
        KvThreadState_Delete(tstate);
        refusal.raise();
        return nullptr;
    }
    KvCompileFlags flags = {0, 0};
    int rc = KvRun_SimpleStringFlags(code, &flags);
    // An error still pending belongs to the target interpreter and could not follow the switch
    // back, so it is printed there. The caller learns of it through rc alone.
    if (KvErr_Occurred()) KvErr_PrintEx(0);
    // The mark is withdrawn while the target's thread state is still current, and only when this
    // call set it.
    if (runMain) _KvInterpreterState_SetNotRunningMain(interp);
    KvThreadState_Clear(tstate);
    KvThreadState_Swap(saved);
    KvThreadState_Delete(tstate);
    return KvLong_FromLong(rc);
}

// Creates an interpreter from config, runs the code in it and ends it again, all in one call. xi
// selects the cross-interpreter routines, which do the thread state switching themselves;
// otherwise the switching is done here by hand.
KvObject *runInSubinterpWithConfig(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"code", "config", "xi", nullptr};
    const char *code = nullptr;
    KvObject *configObj = nullptr;
    int xi = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "sO|$p:run_in_subinterp_with_config", keywords, &code,
                                     &configObj, &xi))
        return nullptr;
    KvInterpreterConfig config{};
    // Unlike in createInterpreter, config is required and there is no isolated default to fall
    // back on: None is passed on like any other object.
    if (!configFromObject(configObj, &config)) return nullptr;
    KvCompileFlags flags = {0, 0};
    if (xi) {
        KvThreadState *tstate = nullptr, *saved = nullptr;
        // The call hands back the new thread state and the caller's saved one, and both must be
        // given to _KvXI_EndInterpreter so that it can undo the switch.
        KvInterpreterState *interp = _KvXI_NewInterpreter(&config, nullptr, &tstate, &saved);
        if (interp == nullptr) return nullptr;
        int rc = KvRun_SimpleStringFlags(code, &flags);
        _KvXI_EndInterpreter(interp, tstate, saved);
        return KvLong_FromLong(rc);
    }
    KvThreadState *saved = KvThreadState_Swap(nullptr);
    KvThreadState *tstate = nullptr;
    KvStatus status = Kv_NewInterpreterFromConfig(&tstate, &config);
    // The caller's thread state returns first, because the exceptions made from the status must
    // belong to the caller's interpreter. The status error is lifted out and then chained to the
    // general InterpreterError, as in createInterpreter.
    if (KvStatus_Exception(status)) {
        KvThreadState_Swap(saved);
        _KvErr_SetFromKvStatus(status);
        KvObject *cause = KvErr_GetRaisedException();
        KvErr_SetString(KvExc_InterpreterError, "sub-interpreter creation failed");
        _KvErr_ChainExceptions1(cause);
        return nullptr;
    }
    int rc = KvRun_SimpleStringFlags(code, &flags);
    // The interpreter is ended while its own thread state is current; the caller's is put back
    // afterwards, before the result object is made.
    Kv_EndInterpreter(tstate);
    KvThreadState_Swap(saved);
    return KvLong_FromLong(rc);
}

KvInterpreterState *lookUp(KvObject *id) noexcept { return _KvInterpreterState_LookUpIDObject(id); }

KvObject *normalizeInterpId(KvObject *, KvObject *id) noexcept {
    // A negative number marks a failed conversion, so it is turned into a null return and never
    // handed out as an id.
    int64_t n = _KvInterpreterState_ObjectToID(id);
    return n < 0 ? nullptr : KvLong_FromLongLong(n);
}

KvObject *nextInterpreterId(KvObject *, KvObject *) noexcept {
    // Reads the runtime's counter without advancing it, so asking does not use up an id.
    return KvLong_FromLongLong(_KvRuntime.interpreters_next_id);
}

KvObject *unusedInterpreterId(KvObject *, KvObject *) noexcept {
    // While the counter is below INT64_MAX, no interpreter numbered from it can have that id,
    // which lets tests use it as one that is surely unknown.
    KV_INTERNALPROBE_ASSERT(_KvRuntime.interpreters_next_id < INT64_MAX);
    return KvLong_FromLongLong(INT64_MAX);
}

KvObject *interpreterExists(KvObject *, KvObject *id) noexcept {
    if (lookUp(id) != nullptr) Kv_RETURN_TRUE;
    // Only the not-found error means False. Any other failure of the lookup is left set and
    // reaches the caller as an exception.
    if (!KvErr_ExceptionMatches(KvExc_InterpreterNotFoundError)) return nullptr;
    KvErr_Clear();
    Kv_RETURN_FALSE;
}

KvObject *getInterpreterRefcount(KvObject *, KvObject *id) noexcept {
    KvInterpreterState *interp = lookUp(id);
    return interp ? KvLong_FromLongLong(interp->id_refcount.load()) : nullptr;
}

KvObject *linkInterpreterRefcount(KvObject *, KvObject *id) noexcept {
    KvInterpreterState *interp = lookUp(id);
    if (interp == nullptr) return nullptr;
    // Linking and unlinking are the same call with 1 and 0; interpreterRefcountLinked reads the
    // setting back.
    _KvInterpreterState_RequireIDRef(interp, 1);
    Kv_RETURN_NONE;
}

KvObject *unlinkInterpreterRefcount(KvObject *, KvObject *id) noexcept {
    KvInterpreterState *interp = lookUp(id);
    if (interp == nullptr) return nullptr;
    _KvInterpreterState_RequireIDRef(interp, 0);
    Kv_RETURN_NONE;
}

KvObject *interpreterRefcountLinked(KvObject *, KvObject *id) noexcept {
    KvInterpreterState *interp = lookUp(id);
    return interp ? KvBool_FromLong(_KvInterpreterState_RequiresIDRef(interp)) : nullptr;
}

// ---- cross-interpreter data ----

void xidataCapsuleDestructor(KvObject *capsule) noexcept {
    // Runs when a capsule from getCrossinterpData dies. The name is null here and in
    // restoreCrossinterpData because the capsule is created without one, and the two must agree.
    // The contents are released before the container that holds them is freed, and a failed
    // release ends the process, as a destructor has no caller to report to.
    auto *data = static_cast<KvXIData *>(KvCapsule_GetPointer(capsule, nullptr));
    int rc = _KvXIData_Release(data);
    KV_INTERNALPROBE_ASSERT(rc == 0);
    _KvXIData_Free(data);
}

// Converts obj to cross-interpreter data in the way mode names and returns it in a capsule, which
// from then on owns the data. Until the capsule exists, each failure path has to free the data
// itself.
KvObject *getCrossinterpData(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"obj", "mode", nullptr};
    KvObject *obj = nullptr, *modeObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:get_crossinterp_data", keywords, &obj, &modeObj))
        return nullptr;
    const char *mode = "xidata";
    // A missing mode, None and the empty string all mean "xidata". The text borrowed from modeObj
    // stays valid for the call because the argument tuple keeps that object alive.
    if (modeObj != nullptr && modeObj != Kv_None) {
        if (!KvUnicode_Check(modeObj)) {
            KvErr_Format(KvExc_TypeError, "expected mode str, got %R", modeObj);
            return nullptr;
        }
        mode = KvUnicode_AsUTF8(modeObj);
        if (mode == nullptr) return nullptr;
        if (*mode == '\0') mode = "xidata";
    }
    KvXIData *data = _KvXIData_New();
    if (data == nullptr) return nullptr;
    KvThreadState *tstate = _KvThreadState_GET();
    int rc;
    std::string_view m(mode);
    if (m == "xidata") rc = _KvObject_GetXIDataNoFallback(tstate, obj, data);
    else if (m == "fallback") rc = _KvObject_GetXIData(tstate, obj, kKvXIDataFullFallback, data);
    else if (m == "pickle") rc = _KvPickle_GetXIData(tstate, obj, data);
    else if (m == "marshal") rc = _KvMarshal_GetXIData(tstate, obj, data);
    else if (m == "code") rc = _KvCode_GetXIData(tstate, obj, data);
    else if (m == "func") rc = _KvFunction_GetXIData(tstate, obj, data);
    else if (m == "script") rc = _KvCode_GetScriptXIData(tstate, obj, data);
    else if (m == "script-pure") rc = _KvCode_GetPureScriptXIData(tstate, obj, data);
    else {
        // modeObj cannot be null here: without it the mode is "xidata", which the first comparison
        // accepts. Setting rc to -1 sends an unknown mode through the same cleanup as a failed
        // conversion.
        KvErr_Format(KvExc_ValueError, "unsupported mode %R", modeObj);
        rc = -1;
    }
    if (rc < 0) {
        _KvXIData_Free(data);
        return nullptr;
    }
    KvObject *capsule = KvCapsule_New(data, nullptr, xidataCapsuleDestructor);
    // Here the conversion has succeeded but no capsule took ownership, so its destructor's two
    // steps are done by hand. The failed conversion above needs only the free.
    if (capsule == nullptr) {
        _KvXIData_Release(data);
        _KvXIData_Free(data);
    }
    return capsule;
}

KvObject *restoreCrossinterpData(KvObject *, KvObject *args) noexcept {
    KvObject *capsule = nullptr;
    if (!KvArg_ParseTuple(args, "O:restore_crossinterp_data", &capsule)) return nullptr;
    auto *data = static_cast<KvXIData *>(KvCapsule_GetPointer(capsule, nullptr));
    // The data is only borrowed: the capsule keeps it and its destructor still releases it.
    return data ? _KvXIData_NewObject(data) : nullptr;
}

// ---- pending calls ----

int callPending(void *arg) noexcept {
    // Each scheduled call comes with one reference to the callable, given up here whether the call
    // succeeds or fails. On failure the exception stays set and -1 passes it to whatever runs the
    // pending calls.
    auto *callable = static_cast<KvObject *>(arg);
    KvObject *r = KvObject_CallNoArgs(callable);
    Kv_DECREF(callable);
    if (r == nullptr) return -1;
    Kv_DECREF(r);
    return 0;
}

// Schedules the callback num times in the current interpreter and returns how many calls were
// accepted. Without ensure_added the first refusal stops the loop; with it, each call is tried
// again until it is accepted.
KvObject *pendingThreadfunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"callback", "num", "blocking", "ensure_added", nullptr};
    KvObject *callback = nullptr;
    unsigned int num = 1;
    int blocking = 0, ensureAdded = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|I$pp:pending_threadfunc", keywords, &callback, &num,
                                     &blocking, &ensureAdded))
        return nullptr;
    KvInterpreterState *interp = KvInterpreterState_Get();
    // One reference per planned call is taken before the thread lets go of the interpreter,
    // because reference counts must not be touched while it is detached, and a scheduled call may
    // run and drop its reference before the loop ends.
    for (unsigned int i = 0; i < num; ++i) Kv_INCREF(callback);
    // blocking keeps the thread attached during the scheduling. A null saved records that, so the
    // restore below is skipped.
    KvThreadState *saved = blocking ? nullptr : KvEval_SaveThread();
    unsigned int scheduled = 0;
    for (; scheduled < num; ++scheduled) {
        int rc = _KvEval_AddPendingCall(interp, callPending, callback, 0);
        if (ensureAdded) {
            while (rc == -1) rc = _KvEval_AddPendingCall(interp, callPending, callback, 0);
            KV_INTERNALPROBE_ASSERT(rc == 0);
        } else if (rc < 0) {
            break;
        }
    }
    if (saved) KvEval_RestoreThread(saved);
    // Gives back the references of calls that were never scheduled. With num=5 and the third
    // attempt refused, scheduled is 2, the loop drops the references for 2, 3 and 4, and the
    // result is 2.
    for (unsigned int i = scheduled; i < num; ++i) Kv_DECREF(callback);
    return KvLong_FromUnsignedLong(scheduled);
}

// The answer passed from identify to pendingIdentify, with -1 for none yet. It is shared by the
// whole process, so it is reset before a request and again once the answer has been read.
std::atomic<int64_t> identifiedId{-1};

int identify(void *lock) noexcept {
    // Runs as a pending call of the target interpreter. The id is stored before the lock is
    // released, since the release is what wakes the waiting thread to read it.
    KV_INTERNALPROBE_ASSERT(identifiedId.load() == -1);
    identifiedId.store(KvInterpreterState_GetID(KvThreadState_GetInterpreter(_KvThreadState_GET())));
    KvThread_release_lock(static_cast<KvThreadLock>(lock));
    return 0;
}

// Waits for the target interpreter to answer with the lock released, so that the thread that
// runs the target's pending calls can take its turn. The probe's own interpreter could only
// answer on this very thread, so it is refused.
KvObject *pendingIdentify(KvObject *, KvObject *args) noexcept {
    KvObject *id = nullptr;
    if (!KvArg_ParseTuple(args, "O:pending_identify", &id)) return nullptr;
    KvInterpreterState *interp = lookUp(id);
    if (interp == nullptr) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "interpreter not found");
        return nullptr;
    }
    if (interp == KvInterpreterState_Get()) {
        KvErr_SetString(KvExc_ValueError, "pending_identify cannot wait for its own interpreter");
        return nullptr;
    }
    identifiedId.store(-1);
    KvThreadLock lock = KvThread_allocate_lock();
    if (lock == nullptr) return KvErr_NoMemory();
    // The lock serves as a signal. Taking it now makes the second acquire below block until
    // identify, on another thread, releases it.
    KvThread_acquire_lock(lock, 1);
    int rc;
    // A result of -1 means the call was not accepted, so it is tried again. The interpreter is let
    // go around each attempt, which gives other threads a chance to run between tries.
    do {
        KvThreadState *saved = KvEval_SaveThread();
        rc = _KvEval_AddPendingCall(interp, identify, lock, 0);
        KvEval_RestoreThread(saved);
    } while (rc == -1);
    KV_INTERNALPROBE_ASSERT(rc == 0);
    KvThreadState *saved = KvEval_SaveThread();
    KvThread_acquire_lock(lock, 1);
    KvEval_RestoreThread(saved);
    // The second acquire left the lock held by this thread again, so it is released before being
    // freed. By then identify has made its last use of it.
    KvThread_release_lock(lock);
    KvThread_free_lock(lock);
    KvObject *result = KvLong_FromLongLong(identifiedId.load());
    identifiedId.store(-1);
    return result;
}

KvObject *simplePendingCall(KvObject *, KvObject *callable) noexcept {
    Kv_INCREF(callable);
    if (_KvEval_AddPendingCall(KvInterpreterState_Get(), callPending, callable, 0) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// ---- guards and views ----

constexpr int kGuards = 100;

// Checks in a fresh interpreter that each open guard is counted once. Opening takes the count from
// 0 to 100, one at a time; closing takes it from 99 after the first to 0 after the last. A wrong
// count ends the process, so the failures need no cleanup.
KvObject *testInterpGuardCountdown(KvObject *, KvObject *) noexcept {
    KvThreadState *saved = KvThreadState_Swap(nullptr);
    KvThreadState *tstate = Kv_NewInterpreter();
    KV_INTERNALPROBE_ASSERT(tstate != nullptr);
    KvInterpreterState *interp = KvThreadState_GetInterpreter(tstate);
    KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == 0);
    KvInterpreterGuard *guards[kGuards];
    for (int i = 0; i < kGuards; ++i) {
        guards[i] = KvInterpreterGuard_FromCurrent();
        KV_INTERNALPROBE_ASSERT(guards[i] != nullptr);
        KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == i + 1);
    }
    for (int i = 0; i < kGuards; ++i) {
        KvInterpreterGuard_Close(guards[i]);
        KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == kGuards - i - 1);
    }
    // All guards are closed by now, and the interpreter is ended from its own thread state before
    // the caller's returns.
    Kv_EndInterpreter(tstate);
    KvThreadState_Swap(saved);
    Kv_RETURN_NONE;
}

// The same count, but for guards made through a view and in the caller's own interpreter. It
// therefore needs that interpreter to have no guard open at the start; the first assertion also
// shows that the view itself is not counted.
KvObject *testInterpViewCountdown(KvObject *, KvObject *) noexcept {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvInterpreterView *view = KvInterpreterView_FromCurrent();
    if (view == nullptr) return nullptr;
    KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == 0);
    KvInterpreterGuard *guards[kGuards];
    for (int i = 0; i < kGuards; ++i) {
        guards[i] = KvInterpreterGuard_FromView(view);
        KV_INTERNALPROBE_ASSERT(guards[i] != nullptr);
        KV_INTERNALPROBE_ASSERT(_KvInterpreterGuard_GetInterpreter(guards[i]) == interp);
        KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == i + 1);
    }
    for (int i = 0; i < kGuards; ++i) {
        KvInterpreterGuard_Close(guards[i]);
        KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == kGuards - i - 1);
    }
    KvInterpreterView_Close(view);
    Kv_RETURN_NONE;
}

// Checks that ensuring a thread state from a view holds one guard until the release, and that the
// release brings back exactly what was current before: the caller's thread state in the first
// round, none in the second.
KvObject *testThreadStateEnsureFromViewInterpSwitch(KvObject *, KvObject *) noexcept {
    KvInterpreterState *interp = KvInterpreterState_Get();
    KvInterpreterView *view = KvInterpreterView_FromCurrent();
    KV_INTERNALPROBE_ASSERT(view != nullptr);
    KvThreadState *current = _KvThreadState_GET();
    KvThreadState *token = KvThreadState_EnsureFromView(view);
    KV_INTERNALPROBE_ASSERT(token != nullptr && _KvInterpreterState_GuardCountdown(interp) == 1);
    KvThreadState_Release(token);
    KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == 0 && _KvThreadState_GET() == current);

    // Second round, with no thread state current. The caller's is put back only after the release
    // has been seen to leave none.
    KvThreadState *saved = KvThreadState_Swap(nullptr);
    token = KvThreadState_EnsureFromView(view);
    KV_INTERNALPROBE_ASSERT(token != nullptr && _KvInterpreterState_GuardCountdown(interp) == 1);
    KvThreadState_Release(token);
    KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == 0 && _KvThreadState_GET() == nullptr);
    KvThreadState_Swap(saved);

    // After both rounds a guard taken from the current thread state must still count against the
    // same interpreter, which shows that the switches left the thread attached where it began.
    KvInterpreterGuard *guard = KvInterpreterGuard_FromCurrent();
    KV_INTERNALPROBE_ASSERT(guard != nullptr && _KvInterpreterState_GuardCountdown(interp) == 1);
    KvInterpreterGuard_Close(guard);
    KV_INTERNALPROBE_ASSERT(_KvInterpreterState_GuardCountdown(interp) == 0);
    KvInterpreterView_Close(view);
    Kv_RETURN_NONE;
}

// Functions that take a kwargs parameter carry METH_KWARGS, and flag and signature must change
// together. Each name here must also stand in kMainOrder in internalprobemodule.cpp: fillMainTable
// compares the totals and looks up every listed name, and on a mismatch the module's import fails
// with SystemError. The null entry ends its walk.
KvMethodEntry methods[] = {
    {"pending_threadfunc", KV_CFUNC(pendingThreadfunc), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"pending_identify", KV_CFUNC(pendingIdentify), METH_ARGTUPLE, nullptr},
    {"create_interpreter", KV_CFUNC(createInterpreter), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"destroy_interpreter", KV_CFUNC(destroyInterpreter), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"exec_interpreter", KV_CFUNC(execInterpreter), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"run_in_subinterp_with_config", KV_CFUNC(runInSubinterpWithConfig), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"normalize_interp_id", KV_CFUNC(normalizeInterpId), METH_ONEARG, nullptr},
    {"next_interpreter_id", KV_CFUNC(nextInterpreterId), METH_ZEROARGS, nullptr},
    {"unused_interpreter_id", KV_CFUNC(unusedInterpreterId), METH_ZEROARGS, nullptr},
    {"interpreter_exists", KV_CFUNC(interpreterExists), METH_ONEARG, nullptr},
    {"get_interpreter_refcount", KV_CFUNC(getInterpreterRefcount), METH_ONEARG, nullptr},
    {"link_interpreter_refcount", KV_CFUNC(linkInterpreterRefcount), METH_ONEARG, nullptr},
    {"unlink_interpreter_refcount", KV_CFUNC(unlinkInterpreterRefcount), METH_ONEARG, nullptr},
    {"interpreter_refcount_linked", KV_CFUNC(interpreterRefcountLinked), METH_ONEARG, nullptr},
    {"get_crossinterp_data", KV_CFUNC(getCrossinterpData), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"restore_crossinterp_data", KV_CFUNC(restoreCrossinterpData), METH_ARGTUPLE, nullptr},
    {"simple_pending_call", KV_CFUNC(simplePendingCall), METH_ONEARG, nullptr},
    {"test_interp_guard_countdown", KV_CFUNC(testInterpGuardCountdown), METH_ZEROARGS, nullptr},
    {"test_interp_view_countdown", KV_CFUNC(testInterpViewCountdown), METH_ZEROARGS, nullptr},
    {"test_thread_state_ensure_from_view_interp_switch", KV_CFUNC(testThreadStateEnsureFromViewInterpSwitch),
     METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const KvMethodEntry *internalprobe_interp_methods() noexcept { return methods; }
