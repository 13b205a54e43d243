// Kavrel/lifecycle_fini.cpp: tearing the runtime down. Kavrel code may still run during
// the first steps (thread shutdown, exit callbacks, stream flushes); after that the
// modules are emptied, collected and wiped in an order that lets finalisers see as much
// as possible, and finally every per-interpreter object and the types are released so
// that a later start-up finds nothing left over. Ending a sub-interpreter takes the same
// road without the process-wide steps.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "Kavrel.h"
#include "fileobject.h"
#include "moduleobject.h"
#include "sysmodule.h"
#include "internal/ast_objects.h"
#include "internal/abstract.h"
#include "internal/atexit.h"
#include "internal/errors.h"
#include "internal/faulthandler.h"
#include "internal/floatobj.h"
#include "internal/gc.h"
#include "internal/getargs.h"
#include "internal/import.h"
#include "internal/codecs.h"
#include "internal/crossinterp.h"
#include "internal/datetime.h"
#include "internal/gil.h"
#include "internal/typeslots.h"
#include "internal/typing.h"
#include "internal/warnings.h"
#include "internal/lifecycle.h"
#include "internal/long.h"
#include "internal/obmalloc.h"
#include "internal/parking_lot.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "internal/sysmodule.h"
#include "internal/thread.h"
#include "internal/traceback.h"
#include "internal/tracemalloc.h"
#include "internal/unicode.h"

// The type layer's cache of interned attribute names (Objects/typeobject.cpp).
extern "C" KV_EXPORT void _KvType_ClearNameCache(void) KV_NOEXCEPT;

namespace kv {
namespace {


// Reports the pending exception as unraisable with a message.
void reportUnraisable(const char *format, const char *arg = nullptr) noexcept {
    if (!KvErr_Occurred()) return;
    KvErr_FormatUnraisable(format, arg);
}

void verboseLine(const char *format, KvObject *arg = nullptr) noexcept {
    if (arg) {
        KvSys_FormatStderr(format, arg);
    } else {
        KvSys_WriteStderr("%s", format);
    }
}

int configVerbose(KvInterpreterState *interp) noexcept { return interp->config.verbose > 0 ? interp->config.verbose : 0; }

// A borrowed sys attribute straight from the dict (null when missing; never raises).
KvObject *sysItem(KvInterpreterState *interp, const char *name) noexcept {
    if (!interp->sysdict) return nullptr;
    KvObject *v = nullptr;
    if (KvDict_GetItemStringRef(interp->sysdict, name, &v) < 0) {
        KvErr_Clear();
        return nullptr;
    }
    if (v) Kv_DECREF(v);   // the sys dict keeps it alive
    return v;
}

int flushOne(KvInterpreterState *interp, const char *name, bool report) noexcept {
    KvObject *stream = sysItem(interp, name);
    if (!stream || stream == Kv_None || _KvFinalize_StreamIsClosed(stream)) return 0;
    Kv_INCREF(stream);
    int rc = _KvFile_CallFlush(stream);
    Kv_DECREF(stream);
    if (rc < 0) {
        if (report)
            reportUnraisable("Exception ignored while flushing sys.%s", name);
        else
            KvErr_Clear();
        return -1;
    }
    return 0;
}


void finalizeSubinterpreters() noexcept;

// The other thread states of the interpreter leave its list, are marked shutting down
// (their threads park for good at their next lock take) and are released; finalisation's
// hold on the pending calls ends once they can no longer run.
void shutDownOtherThreadStates(KvThreadState *tstate) noexcept {
    KvInterpreterState *interp = tstate->interp;
    _KvEval_UnlockPendingCalls(interp);
    _KvThreadState_ShutdownOthers(tstate);
}

// Objects a sub-interpreter on the main allocator still tracks when it ends are alive because
// something outside it holds them (such interpreters share one object space): they move
// to the main interpreter's oldest generation instead of being left on lists that are
// about to be freed.
void appendGCList(KvGCLink *from, KvGCLink *to) noexcept {
    if (from->gc_next == 0 || from->gc_next == reinterpret_cast<uintptr_t>(from)) return;
    auto *first = reinterpret_cast<KvGCLink *>(from->gc_next);
    auto *last = reinterpret_cast<KvGCLink *>(from->gc_prev & ~KV_GC_PREV_FLAGS);
    auto *toLast = reinterpret_cast<KvGCLink *>(to->gc_prev & ~KV_GC_PREV_FLAGS);
    toLast->gc_next = reinterpret_cast<uintptr_t>(first);
    first->gc_prev = reinterpret_cast<uintptr_t>(toLast) | (first->gc_prev & KV_GC_PREV_FLAGS);
    last->gc_next = reinterpret_cast<uintptr_t>(to);
    to->gc_prev = reinterpret_cast<uintptr_t>(last) | (to->gc_prev & KV_GC_PREV_FLAGS);
    from->gc_next = from->gc_prev = reinterpret_cast<uintptr_t>(from);
}

// An interpreter with its own allocator runs beside the main one and its objects live in its
// own arenas, which no other interpreter may free into: what its collector still tracks at
// this point (mostly what the static types' records hold until they are released) stays
// with it. Releasing the collector's state leaves those objects linked to each other only,
// so their later deallocation still unlinks them safely.
void handTrackedObjectsToMain(KvInterpreterState *interp) noexcept {
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (!main || interp == main || main->gc.young_head == nullptr) return;
    if (!interp->use_main_obmalloc) return;
    KvGCLink *oldest = &main->gc.generations[2].head;
    for (KvGCGeneration &gen : interp->gc.generations) {
        appendGCList(&gen.head, oldest);
        gen.count = 0;
    }
    appendGCList(&interp->gc.permanent.head, &main->gc.permanent.head);
}
void runNativeExitFunctions() noexcept {
    KvProcessRuntime *runtime = &_KvRuntime;
    for (;;) {
        while (runtime->atexit_lock.exchange(1, std::memory_order_acquire)) {
        }
        if (runtime->atexit_count == 0) {
            runtime->atexit_lock.store(0, std::memory_order_release);
            break;
        }
        void (*func)(void) = runtime->atexit_funcs[--runtime->atexit_count];
        runtime->atexit_funcs[runtime->atexit_count] = nullptr;
        // Called unlocked, so that it may register another function.
        runtime->atexit_lock.store(0, std::memory_order_release);
        if (func) func();
    }
    std::fflush(stdout);
    std::fflush(stderr);
}


// Waits for the non-daemon threads through the threading module, or through _thread when
// threading was never imported.
void shutDownThreads(KvInterpreterState *interp) noexcept {
    if (!interp->modules || !KvDict_Check(interp->modules)) return;
    KvObject *threading = nullptr;
    if (KvDict_GetItemStringRef(interp->modules, "threading", &threading) < 0) {
        reportUnraisable("Exception ignored on threading shutdown");
        return;
    }
    KvObject *owner = threading;
    if (!owner) {
        if (KvDict_GetItemStringRef(interp->modules, "_thread", &owner) < 0) {
            reportUnraisable("Exception ignored on threading shutdown");
            return;
        }
    }
    if (owner && owner != Kv_None) {
        KvObject *r = KvObject_CallMethod(owner, "_shutdown", nullptr);
        if (!r) reportUnraisable("Exception ignored on threading shutdown");
        Kv_XDECREF(r);
    }
    Kv_XDECREF(owner);
}

void printException(int set_sys_last_vars) noexcept {
    KvErr_PrintEx(set_sys_last_vars);
}

// Gives the lock away for a moment, so that a thread this one waits for can finish.
void letOthersRun() noexcept {
    KvThreadState *saved = KvEval_SaveThread();
    struct timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    KvEval_RestoreThread(saved);
}

void drainPendingCalls(KvThreadState *tstate) noexcept {
    while (_KvEval_PendingCallsQueued(tstate)) {
        if (_KvEval_ServicePendingCalls(tstate) < 0) {
            // A pending call has nobody to report to: say where it failed, keep its error
            // as the cause.
            _KvErr_FormatFromCause(KvExc_SystemError, "%s:%d: bad argument to internal function", "ceval_gil",
                                   1018);
            printException(1);
            continue;
        }
        // Another thread is running the calls: let it get on.
        if (_KvEval_PendingCallsQueued(tstate)) letOthersRun();
    }
}

bool nonDaemonThreadsLeft(KvThreadState *tstate) noexcept {
    for (KvThreadState *t = tstate->interp->threads_head; t; t = t->next) {
        if (t != tstate && t->origin == 3) return true;
    }
    return false;
}

// The first interpreter other than the main one; the caller holds the runtime lock.
KvInterpreterState *firstSubinterpreterLocked() noexcept {
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    for (KvInterpreterState *i = _KvRuntime.interpreters_head; i; i = i->next)
        if (i != main) return i;
    return nullptr;
}

bool subinterpretersListed() noexcept { return firstSubinterpreterLocked() != nullptr; }

// Ends the sub-interpreters still listed. Each is claimed first, so that a thread that is
// destroying one meanwhile keeps it and this one waits for it to leave the list; one that
// is being made, or that a thread holds a pass on, is waited for in the same way.
void finalizeSubinterpreters() noexcept {
    int listed = 0;
    KvInterpreterState *interp = _KvInterpreterState_ClaimNextSub(&listed);
    if (!listed) return;
    // Those that threads are destroying right now were closed, if late: no warning for them.
    if (interp &&
        KvErr_WarnEx(KvExc_RuntimeWarning, "remaining subinterpreters; close them with Interpreter.close()", 0) < 0)
        reportUnraisable("Exception ignored while finalizing subinterpreters");
    KvThreadState *save = _KvThreadState_GET();
    if (save) _KvThreadState_Detach(save);
    while (listed) {
        if (interp) {
            KvThreadState *tstate = _KvThreadState_New(interp, 2);
            if (!tstate) _Kv_FatalErrorFunc("finalize_subinterpreters", "thread state allocation failed");
            _KvThreadState_Bind(tstate);
            _KvThreadState_Attach(tstate);
            Kv_EndInterpreter(tstate);
        } else {
            struct timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        interp = _KvInterpreterState_ClaimNextSub(&listed);
    }
    if (save) _KvThreadState_Attach(save);
}

// No new guard is given once the countdown is -1; until then wait for the open ones.
void waitForGuards(KvInterpreterState *interp) noexcept {
    for (;;) {
        int64_t open = interp->finalization_guards.load();
        if (open <= 0) return;
        int rc = _KvParkingLot_Park(&interp->finalization_guards, &open, sizeof open, -1, nullptr, 1);
        if (rc != kKvParkIntr || KvErr_CheckSignals() == 0) continue;
        bool interrupted = KvErr_ExceptionMatches(KvExc_KeyboardInterrupt);
        reportUnraisable("Exception ignored while waiting on finalization guards");
        if (interrupted) {
            std::fputs("Interrupted while waiting on finalization guards\n", stderr);
            std::exit(1);
        }
    }
}

// Finalisation runs on a thread state of the main interpreter: on another thread a new
// one, on the main thread the first one.
KvThreadState *finalizingThreadState() noexcept {
    KvProcessRuntime *runtime = &_KvRuntime;
    runtime->thread_support_initialized = 1;
    KvThreadState *current = _KvThreadState_GET();
    KvInterpreterState *main = runtime->interpreters_main;
    if (_KvThread_CurrentId() != runtime->main_thread) {
        if (current && current->interp == main) return current;
        KvThreadState *fresh = main ? _KvThreadState_New(main, 2) : nullptr;
        if (!fresh) return current;
        _KvThreadState_Bind(fresh);
        if (current) _KvThreadState_Detach(current);
        _KvThreadState_Attach(fresh);
        return fresh;
    }
    KvThreadState *first = runtime->main_tstate;
    if (current != first && first) {
        if (current) _KvThreadState_Detach(current);
        _KvThreadState_Attach(first);
        return first;
    }
    return current;
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvFinalize_StreamIsClosed(KvObject *stream) KV_NOEXCEPT {
    KvObject *closed = nullptr;
    if (KvObject_GetOptionalAttrString(stream, "closed", &closed) < 0) {
        KvErr_Clear();
        return 0;
    }
    if (!closed) return 0;
    int truth = KvObject_IsTrue(closed);
    Kv_DECREF(closed);
    if (truth < 0) {
        KvErr_Clear();
        return 0;
    }
    return truth;
}

int _KvFinalize_FlushStdStreams(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return 0;
    int rc = 0;
    if (kv::flushOne(tstate->interp, "stdout", true) < 0) rc = -1;
    if (kv::flushOne(tstate->interp, "stderr", false) < 0) rc = -1;
    return rc;
}

void _KvFinalize_DrainBeforeShutdown(KvThreadState *tstate, int include_subinterpreters) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    KvProcessRuntime *runtime = &_KvRuntime;
    for (;;) {
        kv::shutDownThreads(interp);
        kv::drainPendingCalls(tstate);
        _KvAtExit_RunCallbacks(interp);
        if (include_subinterpreters) kv::finalizeSubinterpreters();
        kv::waitForGuards(interp);

        // The decision is taken with the pending calls and the interpreter list locked, so
        // that nothing new can be queued or created between the checks and the closing of
        // the guards.
        _KvEval_LockPendingCalls(interp);
        runtime->interpreters_mutex.lock();
        bool threads = kv::nonDaemonThreadsLeft(tstate);
        bool again = threads || _KvEval_PendingCallsQueued(tstate);
        if (!again) {
            again = _KvAtExit_HasCallbacks(interp);
        }
        if (!again && include_subinterpreters) again = kv::subinterpretersListed();
        if (!again) {
            int64_t expected = 0;
            again = !interp->finalization_guards.compare_exchange_strong(expected, -1) && expected != -1;
        }
        runtime->interpreters_mutex.unlock();
        if (!again) return;   // the pending-call lock stays with the caller
        _KvEval_UnlockPendingCalls(interp);
        // A thread that is about to end needs the lock to finish.
        if (threads) kv::letOthersRun();
    }
}

void _KvFinalize_ResetSpecialNames(KvThreadState *tstate, int verbose) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    if (interp->builtins) {
        if (verbose) kv::verboseLine("# clear builtins._\n");
        if (KvDict_SetItemString(interp->builtins, "_", Kv_None) < 0)
            kv::reportUnraisable("Exception ignored while setting builtin variable _");
    }
    if (!interp->sysdict) return;
    static const char *const names[] = {"path",      "argv",       "ps1",           "ps2",
                                        "last_exc",  "last_type",  "last_value",    "last_traceback",
                                        "__interactivehook__",      "meta_path"};
    for (const char *name : names) {
        if (verbose) {
            char line[64];
            std::snprintf(line, sizeof line, "# clear sys.%s\n", name);
            kv::verboseLine(line);
        }
        if (KvDict_SetItemString(interp->sysdict, name, Kv_None) < 0)
            kv::reportUnraisable("Exception ignored while clearing sys.%s", name);
    }
    static const char *const streams[][2] = {{"stdin", "__stdin__"}, {"stdout", "__stdout__"},
                                             {"stderr", "__stderr__"}};
    for (const auto &pair : streams) {
        if (verbose) {
            char line[64];
            std::snprintf(line, sizeof line, "# restore sys.%s\n", pair[0]);
            kv::verboseLine(line);
        }
        KvObject *saved = nullptr;
        if (KvDict_GetItemStringRef(interp->sysdict, pair[1], &saved) < 0) {
            kv::reportUnraisable("Exception ignored while restoring sys.%s", pair[0]);
            continue;
        }
        if (KvDict_SetItemString(interp->sysdict, pair[0], saved ? saved : Kv_None) < 0)
            kv::reportUnraisable("Exception ignored while restoring sys.%s", pair[0]);
        Kv_XDECREF(saved);
    }
}

KvObject *_KvFinalize_ReplaceModulesWithNone(KvObject *modules, int verbose) KV_NOEXCEPT {
    KvObject *weaklist = KvList_New(0);
    if (!weaklist) kv::reportUnraisable("Exception ignored while removing modules");
    auto handle = [&](KvObject *name, KvObject *mod) {
        if (!KvModule_Check(mod)) return;
        if (verbose && KvUnicode_Check(name)) kv::verboseLine("# cleanup[2] removing %U\n", name);
        if (weaklist) {
            KvObject *wr = KvWeakref_NewRef(mod, nullptr);
            KvObject *pair = wr ? KvTuple_Pack(2, name, wr) : nullptr;
            if (!pair || KvList_Append(weaklist, pair) < 0)
                kv::reportUnraisable("Exception ignored while removing modules");
            Kv_XDECREF(pair);
            Kv_XDECREF(wr);
        }
        if (KvObject_SetItem(modules, name, Kv_None) < 0)
            kv::reportUnraisable("Exception ignored while removing modules");
    };
    // Snapshot the items first: storing None while walking a dict changes nothing in its
    // layout, but a general mapping may not tolerate it.
    KvObject *items = KvDict_CheckExact(modules) ? KvDict_Items(modules) : KvMapping_Items(modules);
    if (!items) {
        kv::reportUnraisable("Exception ignored while removing modules");
        return weaklist;
    }
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(items); i++) {
        KvObject *item = KvList_GET_ITEM(items, i);
        if (KvTuple_Check(item) && KvTuple_GET_SIZE(item) == 2)
            handle(KvTuple_GET_ITEM(item, 0), KvTuple_GET_ITEM(item, 1));
    }
    Kv_DECREF(items);
    return weaklist;
}

void _KvFinalize_TearDownModules(KvThreadState *tstate) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    int verbose = kv::configVerbose(interp);
    if (interp->builtins && KvDict_Unwatch(0, interp->builtins) < 0) KvErr_Clear();
    KvObject *modules = interp->modules;
    if (!modules) return;
    _KvFinalize_ResetSpecialNames(tstate, verbose);
    KvObject *weaklist = _KvFinalize_ReplaceModulesWithNone(modules, verbose);
    if (KvDict_CheckExact(modules)) {
        KvDict_Clear(modules);
    } else {
        KvObject *r = KvObject_CallMethod(modules, "clear", nullptr);
        if (!r) kv::reportUnraisable("Exception ignored while clearing sys.modules");
        Kv_XDECREF(r);
    }
    if (interp->builtins && interp->builtins_copy) {
        KvObject *current = KvDict_Copy(interp->builtins);
        if (!current) {
            kv::reportUnraisable("Exception ignored while restoring builtins");
        } else {
            KvDict_Clear(interp->builtins);
            if (KvDict_Merge(interp->builtins, interp->builtins_copy, 1) < 0)
                kv::reportUnraisable("Exception ignored while restoring builtins");
            Kv_DECREF(current);
        }
    }
    _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_SHUTDOWN);
    _KvGC_ReportShutdownGarbage(interp);
    if (weaklist) {
        for (Kv_ssize_t i = KvList_GET_SIZE(weaklist); i-- > 0;) {
            KvObject *pair = KvList_GET_ITEM(weaklist, i);
            KvObject *name = KvTuple_GET_ITEM(pair, 0);
            KvObject *mod = KvWeakref_GetObject(KvTuple_GET_ITEM(pair, 1));
            if (!mod || mod == Kv_None) continue;
            KvObject *dict = KvModule_GetDict(mod);
            if (!dict || dict == interp->builtins || dict == interp->sysdict) continue;
            if (verbose && KvUnicode_Check(name)) kv::verboseLine("# cleanup[3] wiping %U\n", name);
            Kv_INCREF(mod);
            _KvModule_WipeDict(dict);
            Kv_DECREF(mod);
        }
        Kv_DECREF(weaklist);
    }
    if (KvErr_Occurred()) KvErr_Clear();
    if (interp->sysdict) {
        if (verbose) kv::verboseLine("# cleanup[3] wiping sys\n");
        _KvModule_WipeDict(interp->sysdict);
    }
    if (interp->builtins) {
        if (verbose) kv::verboseLine("# cleanup[3] wiping builtins\n");
        _KvModule_WipeDict(interp->builtins);
    }
    _KvImport_EmptyModuleIndexList(interp);
    Kv_CLEAR(interp->modules);
    _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_SHUTDOWN);
}

void _KvFinalize_InterpreterObjects(KvInterpreterState *interp) KV_NOEXCEPT {
    _KvSys_FiniStructSeqTypes(interp);
    _KvXI_FiniTypes(interp);
    _KvExc_Fini(interp);
    _KvFloat_FiniInfoType(interp);
    _KvLong_FiniInfoType(interp);
    _KvErr_FiniTypes(interp);
    _KvDateTime_FiniTypes(interp);
    _KvTypes_FiniTypes(interp);
    if (interp == _KvRuntime.interpreters_main) {
        _KvType_ClearNameCache();
    }
    // The type-name cache holds interned names: it lets go of them before the interned
    // table frees what is left.
    if (interp == _KvRuntime.interpreters_main) _KvSlot_KeepNamesAcrossFinalization();
    _KvUnicode_ReleaseInterned(interp);
    _KvUnicode_Fini(interp);
    _KvObject_DrainFreeLists(&interp->freelists, 1);
}

void _KvFinalize_ClearInterpreter(KvThreadState *tstate) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    _KvXI_Fini(interp);
    _KvAtExit_Fini(interp);
    // Other interpreters may take values this one lent them until the clean-up of the
    // channels and queues above has run: what they hand back is released now, while its
    // objects still live, and from here on nothing more is taken.
    _KvEval_FinishDeferredCalls(interp);
    _KvImport_ReleaseCoreRefs(interp);
    Kv_CLEAR(interp->builtins_copy);
    // Heap classes and sys state held here take part in cycles: release them before the
    // last collection so that it can free them.
    Kv_CLEAR(interp->exc_state.exception_group_type);
    _KvTyping_ClearInterpTypes(interp);
    _KvAST_FiniState(interp);
    _KvSys_ClearInterpreterState(interp);
    interp->callable_isinstance = interp->callable_len = nullptr;
    interp->callable_list_append = interp->callable_object_getattribute = nullptr;
    std::memset(interp->common_consts, 0, sizeof interp->common_consts);
    _KvCodec_ClearInterpreter(interp);
    KvInterpreterState_Clear(interp);
    _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_SHUTDOWN);
    kv::handTrackedObjectsToMain(interp);
    _KvGC_ReleaseState(interp);
    if (interp == _KvRuntime.interpreters_main) {
        if (tstate == _KvRuntime.main_tstate) {
            if (interp->config.verbose > 0) std::fputs("# clear sys.audit hooks\n", stderr);
            _KvSys_ClearAuditHooks(tstate);
            if (KvErr_Occurred()) KvErr_Clear();
        }
        // Prepared argument parsers and the file-system codec outlive any one thread.
        _KvArg_Fini();
        _Kv_FreeFsEncodingGlobals();
    }
    _KvFinalize_InterpreterObjects(interp);
    _KvDtoa_ReleaseCaches(interp);
    KvConfig_Clear(&interp->config);
}

int64_t _KvFinalize_LeftoverBlocks(void) KV_NOEXCEPT { return _KvMem_CountAllBlocks(nullptr); }

int Kv_FinalizeEx(void) KV_NOEXCEPT {
    KvProcessRuntime *runtime = &_KvRuntime;
    if (!runtime->initialized.load()) return 0;
    KvThreadState *tstate = kv::finalizingThreadState();
    if (!tstate) return 0;
    KvInterpreterState *interp = tstate->interp;

    _KvFinalize_DrainBeforeShutdown(tstate, 1);

    // The configuration is gone by the time the statistics are printed.
    int mallocStats = interp->config.malloc_stats > 0;
    interp->finalizing_tstate.store(tstate);
    interp->finalizing_id = tstate->thread_id;
    interp->finalizing = 1;
    runtime->finalizing.store(tstate);
    runtime->finalizing_id = tstate->thread_id;
    runtime->initialized.store(0);
    runtime->core_initialized.store(0);
    kv::shutDownOtherThreadStates(tstate);

    int flushA = _KvFinalize_FlushStdStreams();
    _KvSignal_RestoreAndRelease();
    _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_SHUTDOWN);
    _KvImport_ShutdownPathHooks(interp);
    _KvFinalize_TearDownModules(tstate);
    int flushB = _KvFinalize_FlushStdStreams();
    _KvImport_ShutdownCore(interp);
    _KvImport_Fini();
    _KvFaulthandler_Shutdown();
    _KvFinalize_ClearInterpreter(tstate);
    if (mallocStats) _KvObject_DebugMallocStats(stderr);

    runtime->gilstate_interp = nullptr;
    KvInterpreterState_Delete(interp);
    _KvTraceMalloc_Fini();
    _KvMem_RecordFinalBlocks();
    kv::runNativeExitFunctions();
    _KvRuntimeState_Fini(runtime);
    runtime->finalizing.store(nullptr);
    _KvLifecycle_MarkRuntimeNotReady();
    _Kv_tss_gilstate = nullptr;
    return (flushA < 0 || flushB < 0) ? -1 : 0;
}

void Kv_EndInterpreter(KvThreadState *tstate) KV_NOEXCEPT {
    if (!tstate || tstate != _KvThreadState_GET()) _Kv_FatalErrorFunc("Kv_EndInterpreter", "thread is not current");
    if (tstate->current_frame != tstate->base_frame) _Kv_FatalErrorFunc("Kv_EndInterpreter", "thread still has a frame");
    KvInterpreterState *interp = tstate->interp;
    interp->finalizing = 1;

    _KvFinalize_DrainBeforeShutdown(tstate, 0);

    interp->finalizing_tstate.store(tstate);
    interp->finalizing_id = tstate->thread_id;
    kv::shutDownOtherThreadStates(tstate);

    _KvImport_ShutdownPathHooks(interp);
    _KvFinalize_TearDownModules(tstate);
    _KvImport_ShutdownCore(interp);
    _KvFinalize_ClearInterpreter(tstate);
    if (interp == _KvRuntime.interpreters_main) _KvRuntime.gilstate_interp = nullptr;
    KvInterpreterState_Delete(interp);
}

void Kv_Finalize(void) KV_NOEXCEPT { (void)Kv_FinalizeEx(); }

int _Kv_IsInterpreterFinalizing(KvInterpreterState *interp) KV_NOEXCEPT {
    if (_KvRuntime.finalizing.load()) return 1;
    return interp && interp->finalizing_tstate.load() != nullptr;
}

}  // extern "C"
