// Modules/_tkbridge/tkapp.cpp: the Tcl interpreter object. Every interpreter belongs to the
// thread that made it: some operations refuse other threads, the rest hand their work to the
// interpreter's thread through Tcl's event queue and wait until it has run there.
#include "tkbridge.h"
#include "internal/fileutils.h"
#include "winapi.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace kv::tkbridge {

// Runs Tcl on behalf of Kavrel code while keeping two locks apart: the runtime's own, and an
// optional one around Tcl. A typical method checks its arguments and thread, reports to the trace
// function, calls enterTcl, runs Tcl, uses retakeInsideTcl to turn the result into an object, and
// finishes with leaveTclKeepingLock. Callbacks out of Tcl use the reverse pair, enterKavrel and
// leaveKavrel. Calls and variable access from a foreign thread become queued events whose results
// return through pointers into the waiting caller's stack; script evaluation and expressions raise
// there instead.
ModuleWide g;

namespace {

// Key of a per-thread pointer holding the thread state saved while that thread is inside Tcl. Tcl
// zeroes the storage on first use, so a thread that has not entered Tcl reads null.
Tcl_ThreadDataKey slotKey;
// Guards the handshakes of queued calls; varMutex does the same for queued variable access. The
// waiting side and the serving side must name the same mutex.
Tcl_Mutex callMutex;
Tcl_Mutex varMutex;

KvThreadState **slot() noexcept {
    return static_cast<KvThreadState **>(Tcl_GetThreadData(&slotKey, static_cast<int>(sizeof(KvThreadState *))));
}

TkappObject *asApp(KvObject *op) noexcept { return reinterpret_cast<TkappObject *>(op); }

}  // namespace

Tcl_Mutex commandMutex;

// The runtime lock is given up before the Tcl lock is awaited. In the other order, this thread
// could wait for the Tcl lock while its holder waits in retakeInsideTcl for the runtime lock, and
// neither would move.
void enterTcl() noexcept {
    KvThreadState *ts = KvEval_SaveThread();
    if (g.tclLock) KvThread_acquire_lock(g.tclLock, 1);
    *slot() = ts;
}

// Undoes enterTcl when there is no result to read. The slot is emptied while the Tcl lock is still
// held, and only then is the runtime lock awaited.
void leaveTcl() noexcept {
    KvThreadState **s = slot();
    KvThreadState *ts = *s;
    *s = nullptr;
    if (g.tclLock) KvThread_release_lock(g.tclLock);
    KvEval_RestoreThread(ts);
}

// Takes the runtime lock back without letting go of the Tcl lock, so the interpreter's result can
// be turned into an object before another thread replaces it. The slot stays filled;
// leaveTclKeepingLock must follow.
void retakeInsideTcl() noexcept { KvEval_RestoreThread(*slot()); }

// Second half of the exit begun by retakeInsideTcl: it empties the slot and frees the Tcl lock,
// while the runtime lock, already regained, stays with the caller.
void leaveTclKeepingLock() noexcept {
    *slot() = nullptr;
    if (g.tclLock) KvThread_release_lock(g.tclLock);
}

// For code that Tcl calls back. Returns whether it took the runtime lock, and that answer must be
// handed to leaveKavrel. Emptying the slot lets the callback call enterTcl again, and makes a
// nested enterKavrel see that the lock is already held.
bool enterKavrel() noexcept {
    KvThreadState **s = slot();
    KvThreadState *ts = *s;
    if (ts == nullptr) return false;  // called back while the lock is held already
    *s = nullptr;
    if (g.tclLock) KvThread_release_lock(g.tclLock);
    KvEval_RestoreThread(ts);
    return true;
}

void leaveKavrel(bool entered) noexcept {
    // Nothing was taken, so nothing is given back: the code that called Tcl still holds the
    // runtime lock.
    if (!entered) return;
    KvThreadState *ts = KvEval_SaveThread();
    if (g.tclLock) KvThread_acquire_lock(g.tclLock, 1);
    *slot() = ts;
}

// True when the caller is not on the interpreter's thread. With `refuse` set it also raises, for
// operations that cannot be handed over; without it the caller is expected to queue the work.
bool otherApartment(TkappObject *self, bool refuse) noexcept {
    if (!self->threaded || self->thread_id == Tcl_GetCurrentThread()) return false;
    if (refuse) KvErr_SetString(KvExc_RuntimeError, "Calling Tcl from different apartment");
    return true;
}

// An event queued before the interpreter's thread dispatches would leave the caller waiting, so
// this allows ten pauses of 100 ms, about one second, for `dispatching` to be set.
bool waitForMainloop(TkappObject *self) noexcept {
    for (int i = 0; i < 10; i++) {
        if (self->dispatching) return true;
        // The runtime lock is given up during the pause because the interpreter's thread needs it
        // to run the code that sets `dispatching`.
        KvThreadState *ts = KvEval_SaveThread();
        usleep(100 * 1000);
        KvEval_RestoreThread(ts);
    }
    // One more look after the tenth pause, which the loop itself does not follow with a test.
    if (self->dispatching) return true;
    KvErr_SetString(KvExc_RuntimeError, "main thread is not in main loop");
    return false;
}

// Wakes the thread in handOverAndWait. The handshake lives on that thread's stack and may vanish
// once the mutex is unlocked, so nothing may touch it afterwards.
void notify(Handshake *h, Tcl_Mutex *mutex) noexcept {
    Tcl_MutexLock(mutex);
    h->done = 1;
    Tcl_ConditionNotify(&h->cond);
    Tcl_MutexUnlock(mutex);
}

void handOverAndWait(TkappObject *self, Tcl_Event *event, Tcl_Mutex *mutex, Handshake *h) noexcept {
    // The runtime lock must go first: the handler on the interpreter's thread needs it to build
    // the result, and would otherwise never reach notify.
    KvThreadState *ts = KvEval_SaveThread();
    Tcl_MutexLock(mutex);
    // Queued with the mutex held, so the handler cannot signal before this thread is waiting. The
    // event now belongs to Tcl, which frees it after the handler returns 1; the caller must not
    // use it again.
    Tcl_ThreadQueueEvent(self->thread_id, event, TCL_QUEUE_TAIL);
    // Wakes the interpreter's thread if it is asleep waiting for events; queueing alone does not.
    Tcl_ThreadAlert(self->thread_id);
    while (!h->done) Tcl_ConditionWait(&h->cond, mutex, nullptr);
    Tcl_MutexUnlock(mutex);
    KvEval_RestoreThread(ts);
    // Done after the mutex is released and `done` has been seen, when the handler no longer uses
    // the condition.
    Tcl_ConditionFinalize(&h->cond);
}

// ---- results and errors ----

KvObject *raiseTclError(Tcl_Interp *interp) noexcept {
    int size = 0;
    const char *s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &size);
    KvObject *text = textFromTclBytes(s, size);
    // If the message cannot be converted, that conversion's own exception stays set instead of a
    // TclError. Null is returned either way, so callers can write `return raiseTclError(...)`.
    if (text != nullptr) {
        KvErr_SetObject(g.TclError, text);
        Kv_DECREF(text);
    }
    return nullptr;
}

KvObject *stringResult(TkappObject *self) noexcept { return textFromTclObject(self, Tcl_GetObjResult(self->interp)); }

// Must run while the interpreter's result is still in place, that is between retakeInsideTcl and
// leaveTclKeepingLock, or inside a served call.
KvObject *objectResult(TkappObject *self) noexcept {
    if (!self->wantobjects) return stringResult(self);
    Tcl_Obj *result = Tcl_GetObjResult(self->interp);
    // Holds the object through the conversion, even if the interpreter's result is replaced
    // meanwhile.
    Tcl_IncrRefCount(result);
    KvObject *converted = fromTcl(self, result);
    Tcl_DecrRefCount(result);
    return converted;
}

// Takes over the reference to `args`, so callers can pass Kv_BuildValue directly; a null from it
// counts as failure with its error already set. False means an exception is pending and the traced
// operation must not go ahead.
bool callTrace(TkappObject *self, KvObject *args) noexcept {
    if (args == nullptr) return false;
    KvObject *r = KvObject_CallObject(self->trace, args);
    Kv_DECREF(args);
    if (r == nullptr) return false;
    Kv_DECREF(r);
    return true;
}

const char *strArgument(KvObject *arg, const char *fname, const char *what) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument(fname, what, "str", arg);
        return nullptr;
    }
    Kv_ssize_t size = 0;
    const char *s = KvUnicode_AsUTF8AndSize(arg, &size);
    // Tcl is handed zero-terminated text, so a null inside would silently cut it short. For "a\0b"
    // the size is 3 but strlen gives 1, and the call is refused.
    if (s != nullptr && static_cast<Kv_ssize_t>(std::strlen(s)) != size) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    return s;
}

// Tcl's string lengths are ints. A text of INT_MAX bytes or more is refused; the longest accepted
// is INT_MAX - 1.
bool shortEnough(const char *text) noexcept {
    if (std::strlen(text) < static_cast<size_t>(INT_MAX)) return true;
    KvErr_SetString(KvExc_OverflowError, "string is too long");
    return false;
}

// The returned path is released with std::free, not KvMem_Free. Null means an exception is set.
char *hostPathOf(KvObject *path) noexcept {
    Kv_wchar *wide = KvUnicode_AsWideCharString(path, nullptr);
    if (wide == nullptr) return nullptr;
    char *host = win::HostPathFromWide(wide);
    // KvMem_Free may change errno, so the conversion's error is kept here and put back before the
    // OSError is built from it.
    int err = errno;
    KvMem_Free(wide);
    if (host == nullptr) {
        errno = err;
        KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, path);
    }
    return host;
}

// ---- the Tcl script library ----

namespace {

/// 1 found, 0 not there, -1 failed with an error set.
int existsAt(KvObject *path) noexcept {
    KvStatRecord st;
    int r = _Kv_stat(path, &st);
    if (r == 0) return 1;
    // -2 is the result that leaves an exception set. Other failures count as absent, and errno is
    // cleared so the miss is not mistaken for an error later.
    if (r == -2) return -1;
    errno = 0;
    return 0;
}

}  // namespace

// Returns a new reference to the path, or None when neither folder exists; null means an error.
// Either finished answer is remembered, so the disk is searched once, but a missing base_prefix or
// an error is not, and the next call tries again.
KvObject *tclLibraryPath() noexcept {
    if (g.libraryKnown) return Kv_NewRef(g.libraryPath ? g.libraryPath : Kv_None);
    KvObject *prefix = nullptr;
    if (KvSys_GetOptionalAttrString("base_prefix", &prefix) < 0) return nullptr;
    if (prefix == nullptr) Kv_RETURN_NONE;  // asked again next time
    // With base_prefix C:\Kavrel this gives C:\Kavrel\tcl\tcl8.6. The shared folder below is tried
    // only if this one is absent.
    KvObject *path = KvUnicode_FromFormat("%S\\tcl\\tcl8.6", prefix);
    Kv_DECREF(prefix);
    if (path == nullptr) return nullptr;
    int found = existsAt(path);
    if (found == 0) {
        Kv_DECREF(path);
        path = KvUnicode_FromString("C:\\usr\\share\\tcltk\\tcl8.6");
        if (path == nullptr) return nullptr;
        found = existsAt(path);
    }
    if (found < 0) {
        Kv_DECREF(path);
        return nullptr;
    }
    // Set only after the errors have returned. With `libraryKnown` true and `libraryPath` still
    // null, later calls answer None.
    g.libraryKnown = true;
    if (found == 0) {
        Kv_DECREF(path);
        Kv_RETURN_NONE;
    }
    // The remembered path keeps the reference made above, and the caller gets one of its own.
    g.libraryPath = path;
    return Kv_NewRef(path);
}

int startTk(Tcl_Interp *interp) noexcept {
    // Tk's script library is read from its installed folder, which Tk finds by itself.
    return Tk_Init(interp);
}

// ---- creating the interpreter ----

namespace {

// None succeeds with `out` left null, so the bool is what tells an absent value from a refused
// one.
bool optionalStr(KvObject *arg, const char *what, const char **out) noexcept {
    *out = nullptr;
    if (arg == Kv_None) return true;
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("create", what, "str or None", arg);
        return false;
    }
    *out = strArgument(arg, "create", what);
    return *out != nullptr;
}

}  // namespace

// Takes up to eight positional arguments, all optional. Everything is checked before the
// interpreter exists; after that, each failure drops `op`, and appDealloc deletes the interpreter.
KvObject *createInterpreter(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("create", nargs, 0, 8)) return nullptr;
    const char *screenName = nullptr, *baseName = "", *className = "Tk", *use = nullptr;
    int interactive = 0, wantobjects = 0, wantTk = 1, sync = 0;
    if (nargs > 0 && !optionalStr(args[0], "argument 1", &screenName)) return nullptr;
    if (nargs > 1 && !(baseName = strArgument(args[1], "create", "argument 2"))) return nullptr;
    if (nargs > 2 && !(className = strArgument(args[2], "create", "argument 3"))) return nullptr;
    if (nargs > 3 && (interactive = KvObject_IsTrue(args[3])) < 0) return nullptr;
    if (nargs > 4) {
        wantobjects = KvLong_AsInt(args[4]);
        // -1 is also a legitimate value, so only a pending exception marks a failure.
        if (wantobjects == -1 && KvErr_Occurred()) return nullptr;
    }
    if (nargs > 5 && (wantTk = KvObject_IsTrue(args[5])) < 0) return nullptr;
    if (nargs > 6 && (sync = KvObject_IsTrue(args[6])) < 0) return nullptr;
    if (nargs > 7 && !optionalStr(args[7], "argument 8", &use)) return nullptr;
    // One check for the four texts, since their lengths matter to Tcl; null stands for an argument
    // left out or None.
    for (const char *text : {screenName, baseName, className, use})
        if (text != nullptr && !shortEnough(text)) return nullptr;

    auto *self = asApp(g.tkappType->tp_alloc(g.tkappType, 0));
    if (self == nullptr) return nullptr;
    KvObject *op = reinterpret_cast<KvObject *>(self);
    self->interp = Tcl_CreateInterp();
    self->wantobjects = wantobjects;
    self->threaded = 1;
    // Fixes the thread this interpreter belongs to. otherApartment compares later callers with it.
    self->thread_id = Tcl_GetCurrentThread();
    self->dispatching = 0;
    self->trace = nullptr;
    // The interpreter is marked as threaded and guarded by thread ownership, so the lock around
    // Tcl is dropped. From then on the enter and leave functions find it null and deal with the
    // runtime lock alone.
    if (g.tclLock) {
        KvThread_free_lock(g.tclLock);
        g.tclLock = nullptr;
    }
    fillCachedTypes(self);
    Tcl_Interp *interp = self->interp;
    // Kavrel programs end the process their own way, never through Tcl.
    Tcl_DeleteCommand(interp, "exit");
    if (screenName != nullptr) Tcl_SetVar2(interp, "env", "DISPLAY", screenName, TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp, "tcl_interactive", interactive ? "1" : "0", TCL_GLOBAL_ONLY);
    size_t classSize = std::strlen(className) + 1;
    auto *argv0 = static_cast<char *>(KvMem_Malloc(classSize));
    if (argv0 == nullptr) {
        Kv_DECREF(op);
        return KvErr_NoMemory();
    }
    std::memcpy(argv0, className, classSize);
    // argv0 is the class name with its first letter in lower case, so "Tk" becomes "tk". Only A to
    // Z is changed.
    if (argv0[0] >= 'A' && argv0[0] <= 'Z') argv0[0] = static_cast<char>(argv0[0] - 'A' + 'a');
    Tcl_SetVar(interp, "argv0", argv0, TCL_GLOBAL_ONLY);
    KvMem_Free(argv0);
    // The wish to go without Tk is kept in a Tcl variable, which is read back after Tcl_Init to
    // decide whether to start Tk.
    if (!wantTk) Tcl_SetVar(interp, "_tkbridge_skip_tk_init", "1", TCL_GLOBAL_ONLY);
    if (sync || use != nullptr) {
        // "-sync", "-use <use>" or both, blank-separated.
        size_t size = (sync ? 5 : 0) + (sync && use ? 1 : 0) + (use ? 5 + std::strlen(use) : 0) + 1;
        // With `sync` set and use "0x1a" the size is 5 + 1 + 9 + 1 = 16: the 15 characters of
        // "-sync -use 0x1a" and the terminator.
        auto *argv = static_cast<char *>(KvMem_Malloc(size));
        if (argv == nullptr) {
            Kv_DECREF(op);
            return KvErr_NoMemory();
        }
        std::snprintf(argv, size, "%s%s%s%s", sync ? "-sync" : "", sync && use ? " " : "", use ? "-use " : "",
                      use ? use : "");
        // Has to be set before Tk starts, since Tk_Init reads its options from argv.
        Tcl_SetVar(interp, "argv", argv, TCL_GLOBAL_ONLY);
        KvMem_Free(argv);
    }
    // A TCL_LIBRARY set by the user wins, and no search is made. Otherwise tcl_library must be in
    // place before Tcl_Init, which looks for its startup script there.
    if (std::getenv("TCL_LIBRARY") == nullptr) {
        KvObject *library = tclLibraryPath();
        if (library == nullptr) {
            Kv_DECREF(op);
            return nullptr;
        }
        // None means no folder was found. Tcl_Init is then left to its own search, and its
        // failure, if any, is reported below.
        if (library != Kv_None) {
            char *host = hostPathOf(library);
            Kv_DECREF(library);
            if (host == nullptr) {
                Kv_DECREF(op);
                return nullptr;
            }
            Tcl_SetVar(interp, "tcl_library", host, TCL_GLOBAL_ONLY);
            std::free(host);
        } else {
            Kv_DECREF(library);
        }
    }
    if (Tcl_Init(interp) == TCL_ERROR) {
        // The message lives in the interpreter, so it must be read before dropping `op` deletes
        // it.
        raiseTclError(interp);
        Kv_DECREF(op);
        return nullptr;
    }
    const char *skip = Tcl_GetVar2(interp, "_tkbridge_skip_tk_init", nullptr, TCL_GLOBAL_ONLY);
    if (skip == nullptr || std::strcmp(skip, "1") != 0) {
        if (startTk(interp) == TCL_ERROR) {
            raiseTclError(interp);
            Kv_DECREF(op);
            return nullptr;
        }
        (void)Tk_MainWindow(interp);
    }
    installInputHook();
    return op;
}

// ---- evaluation ----

namespace {

// The words are run as given without being compiled to bytecode first, and at global level even
// when the call comes from inside a Tcl procedure.
constexpr int kDirectCallFlags = TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL;
constexpr int kLocalWords = 64;

/// The words of a call as Tcl objects, each holding a reference; `local` serves up to 64
/// words. Null with an error set on failure.
Tcl_Obj **callWords(KvObject *args, Tcl_Obj **local, int *count) noexcept {
    // The words stop at the first None: ("set", "x", None, "y") becomes two. An empty tuple gives
    // `local` with a count of 0, so null always means an error.
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    *count = 0;
    if (n > 0x1FFFFFFF) {
        KvErr_SetString(KvExc_OverflowError, "tuple is too long");
        return nullptr;
    }
    Tcl_Obj **words = local;
    // Only tuples longer than 64 items need the heap. releaseWords tells the two cases apart by
    // comparing pointers, so it must be given the same `local`.
    if (n > kLocalWords) {
        words = static_cast<Tcl_Obj **>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(Tcl_Obj *)));
        if (words == nullptr) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *item = KvTuple_GET_ITEM(args, i);
        if (item == Kv_None) break;
        Tcl_Obj *word = toTcl(item);
        if (word == nullptr) {
            // Only the words already stored hold references; the item that failed produced none.
            for (int j = 0; j < *count; j++) Tcl_DecrRefCount(words[j]);
            if (words != local) KvMem_Free(words);
            *count = 0;
            return nullptr;
        }
        // A new Tcl object starts with no references. Without this one, evaluation could free the
        // word while the array still points at it.
        Tcl_IncrRefCount(word);
        words[(*count)++] = word;
    }
    return words;
}

// Every successful callWords must be paired with one call here, after the evaluation has finished.
void releaseWords(Tcl_Obj **words, Tcl_Obj **local, int count) noexcept {
    for (int i = 0; i < count; i++) Tcl_DecrRefCount(words[i]);
    if (words != local) KvMem_Free(words);
}

// `ev` must stay the first member, because Tcl is given its address and serveCall casts that back
// to the whole request. `result`, `exc` and `h` point into the stack frame of the waiting appCall.
struct CallRequest {
    Tcl_Event ev;
    TkappObject *self;
    KvObject *args;
    int flags;
    KvObject **result;
    KvObject **exc;
    Handshake *h;
};

// Runs on the interpreter's thread from Tcl's event loop. Exceptions raised here belong to the
// wrong thread, so they are taken out and carried to the caller through `exc`.
int serveCall(Tcl_Event *event, int) {
    auto *r = reinterpret_cast<CallRequest *>(event);
    TkappObject *self = r->self;
    Tcl_Obj *local[kLocalWords];
    Tcl_Obj **words = nullptr;
    int count = 0;
    // The runtime lock is held for the trace and the conversion, given up for the evaluation so
    // other threads can run, and taken again to build the result.
    bool entered = enterKavrel();
    if (self->trace == nullptr || callTrace(self, Kv_BuildValue("(O)", r->args)))
        words = callWords(r->args, local, &count);
    // Null covers both a trace function that raised and a word that could not be converted. Tcl is
    // then not called at all.
    if (words == nullptr) {
        *r->result = nullptr;
        *r->exc = KvErr_GetRaisedException();
    }
    leaveKavrel(entered);
    if (words != nullptr) {
        int status = Tcl_EvalObjv(self->interp, count, words, r->flags);
        entered = enterKavrel();
        *r->result = status == TCL_ERROR ? raiseTclError(self->interp) : objectResult(self);
        if (*r->result == nullptr) *r->exc = KvErr_GetRaisedException();
        leaveKavrel(entered);
        releaseWords(words, local, count);
    }
    // Must come last: once the caller wakes, the places behind `result`, `exc` and the handshake
    // are gone. Every path reaches this line, or the caller would wait forever.
    notify(r->h, &callMutex);
    // Tells Tcl that the event has been handled, upon which Tcl removes and frees it.
    return 1;
}

KvObject *appCall(KvObject *op, KvObject *args) noexcept {
    TkappObject *self = asApp(op);
    // call(("set", "x", 1)) and call("set", "x", 1) are the same. The inner tuple is borrowed from
    // the outer one, which the caller keeps alive.
    if (KvTuple_GET_SIZE(args) == 1 && KvTuple_Check(KvTuple_GET_ITEM(args, 0))) args = KvTuple_GET_ITEM(args, 0);
    if (otherApartment(self, false)) {
        if (!waitForMainloop(self)) return nullptr;
        // Taken from Tcl's allocator because Tcl frees the event after serving it. On success,
        // nothing here may free it.
        auto *r = reinterpret_cast<CallRequest *>(Tcl_AttemptAlloc(sizeof(CallRequest)));
        if (r == nullptr) return KvErr_NoMemory();
        KvObject *result = nullptr, *exc = nullptr;
        Handshake h;
        r->ev.proc = serveCall;
        r->self = self;
        r->args = args;
        r->flags = kDirectCallFlags;
        r->result = &result;
        r->exc = &exc;
        r->h = &h;
        // Keeps the words alive while this thread waits without the runtime lock and the other
        // thread reads them.
        Kv_INCREF(args);
        handOverAndWait(self, &r->ev, &callMutex, &h);
        Kv_DECREF(args);
        // Raises in this thread what serveCall caught in the other, handing over its reference.
        // Without a carried exception a bare TclError is raised, so null is not returned without
        // an error.
        if (result == nullptr) {
            if (exc != nullptr)
                KvErr_SetRaisedException(exc);
            else
                KvErr_SetNone(g.TclError);
        }
        return result;
    }
    // Runs before Tcl is entered, on the interpreter's own thread. The trace receives one
    // argument, the tuple of words, and an exception from it cancels the call.
    if (self->trace != nullptr && !callTrace(self, Kv_BuildValue("(O)", args))) return nullptr;
    Tcl_Obj *local[kLocalWords];
    int count = 0;
    Tcl_Obj **words = callWords(args, local, &count);
    if (words == nullptr) return nullptr;
    enterTcl();
    int status = Tcl_EvalObjv(self->interp, count, words, kDirectCallFlags);
    retakeInsideTcl();
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : objectResult(self);
    leaveTclKeepingLock();
    // The evaluation needs the words throughout, so they are released only after the result has
    // been converted.
    releaseWords(words, local, count);
    return result;
}

/// The common start of eval, evalfile, record and the expression family: the text, its
/// length, the apartment and the trace. Null when the call fails before reaching Tcl.
const char *scriptArgument(TkappObject *self, KvObject *arg, const char *fname, const char *traceFormat,
                           const char *traceWord) noexcept {
    const char *s = strArgument(arg, fname, "argument");
    // Script calls are not queued for the other thread: a caller on the wrong one gets a
    // RuntimeError. This comes before the trace, so refused calls are not reported.
    if (s == nullptr || !shortEnough(s) || otherApartment(self, true)) return nullptr;
    // The format "((ss))" makes a one-item argument tuple that holds the pair, for instance
    // ("eval", script).
    if (self->trace != nullptr && traceFormat != nullptr &&
        !callTrace(self, Kv_BuildValue(traceFormat, traceWord, s)))
        return nullptr;
    return s;
}

KvObject *appEval(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    const char *script = scriptArgument(self, arg, "eval", "((ss))", "eval");
    if (script == nullptr) return nullptr;
    enterTcl();
    // Length -1 reads to the terminator, which strArgument showed to be the true end of the text.
    // Flags 0 evaluate at the current level, unlike call, which uses the global one.
    int status = Tcl_EvalEx(self->interp, script, -1, 0);
    retakeInsideTcl();
    // Gives text whatever `wantobjects` says; only call converts its result to typed objects.
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : stringResult(self);
    leaveTclKeepingLock();
    return result;
}

KvObject *appEvalFile(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    const char *name = scriptArgument(self, arg, "evalfile", "((ss))", "source");
    if (name == nullptr) return nullptr;
    // Tcl opens host paths; the name is a Windows one.
    char *host = hostPathOf(arg);
    // The trace has already been given the name as the caller wrote it, while Tcl gets the
    // translated path.
    if (host == nullptr) return nullptr;
    enterTcl();
    int status = Tcl_EvalFile(self->interp, host);
    retakeInsideTcl();
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : stringResult(self);
    leaveTclKeepingLock();
    std::free(host);
    return result;
}

KvObject *appRecord(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    const char *script = strArgument(arg, "record", "argument");
    if (script == nullptr || !shortEnough(script) || otherApartment(self, true)) return nullptr;
    if (self->trace != nullptr && !callTrace(self, Kv_BuildValue("((ssss))", "history", "add", script, "exec")))
        return nullptr;
    enterTcl();
    // TCL_NO_EVAL adds the script to the history without running it.
    int status = Tcl_RecordAndEval(self->interp, script, TCL_NO_EVAL);
    retakeInsideTcl();
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : stringResult(self);
    leaveTclKeepingLock();
    return result;
}

KvObject *appAddErrorInfo(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    const char *msg = strArgument(arg, "adderrorinfo", "argument");
    if (msg == nullptr || !shortEnough(msg) || otherApartment(self, true)) return nullptr;
    enterTcl();
    Tcl_AppendObjToErrorInfo(self->interp, Tcl_NewStringObj(msg, -1));
    // There is no result to read, so the one-step leaveTcl replaces the usual pair.
    leaveTcl();
    Kv_RETURN_NONE;
}

KvObject *appExprString(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    const char *s = scriptArgument(self, arg, "exprstring", "((ss))", "expr");
    if (s == nullptr) return nullptr;
    enterTcl();
    int status = Tcl_ExprString(self->interp, s);
    retakeInsideTcl();
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : stringResult(self);
    leaveTclKeepingLock();
    return result;
}

/// The numeric expr methods: the expression argument, its evaluation by Tcl into a T, and the
/// error or the value made into an object while Tcl's state is still at hand.
template <typename T, typename Make>
KvObject *exprValue(KvObject *op, KvObject *arg, const char *method, int (*expr)(Tcl_Interp *, const char *, T *),
                    Make make) noexcept {
    TkappObject *self = asApp(op);
    const char *s = scriptArgument(self, arg, method, "((ss))", "expr");
    if (s == nullptr) return nullptr;
    T value = 0;
    enterTcl();
    int status = expr(self->interp, s, &value);
    retakeInsideTcl();
    // The runtime lock is back at this point, which `make` needs in order to create an object.
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : make(value);
    leaveTclKeepingLock();
    return result;
}

/// Tcl_ExprLong into a Windows long: 32 bits. Tcl there takes the unsigned range as well, so a
/// result up to 2**32 - 1 (or down to its negation) is kept exact; anything wider is refused as
/// Tcl refuses a value that does not fit.
int exprWindowsLong(Tcl_Interp *interp, const char *s, long *out) noexcept {
    long value = 0;
    int status = Tcl_ExprLong(interp, s, &value);
    if (status != TCL_OK) return status;
    constexpr long kLimit = 0xFFFFFFFFL;
    // 4294967295 and -4294967295 pass, 4294967296 does not. The variable behind `out` is written
    // only on success.
    if (value > kLimit || value < -kLimit) {
        const char *msg = "integer value too large to represent";
        Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
        // The error code is a variadic list ended by a null pointer. The cast makes sure a pointer
        // is passed, whatever type the null constant has.
        Tcl_SetErrorCode(interp, "ARITH", "IOVERFLOW", msg, static_cast<char *>(nullptr));
        return TCL_ERROR;
    }
    *out = value;
    return TCL_OK;
}

KvObject *appExprLong(KvObject *op, KvObject *arg) noexcept {
    return exprValue<long>(op, arg, "exprlong", exprWindowsLong, [](long v) { return KvLong_FromLongLong(v); });
}

KvObject *appExprDouble(KvObject *op, KvObject *arg) noexcept {
    return exprValue<double>(op, arg, "exprdouble", Tcl_ExprDouble, KvFloat_FromDouble);
}

KvObject *appExprBoolean(KvObject *op, KvObject *arg) noexcept {
    return exprValue<int>(op, arg, "exprboolean", Tcl_ExprBoolean, [](int v) { return KvLong_FromLong(v); });
}

// ---- variables ----

using VariableOp = KvObject *(*)(TkappObject *, KvObject *, int);

// The queued form of one variable operation. As in CallRequest, the event comes first and the last
// three members point into the waiting caller's frame.
struct VariableRequest {
    Tcl_Event ev;
    TkappObject *self;
    KvObject *args;
    int flags;
    VariableOp op;
    KvObject **result;
    KvObject **exc;
    Handshake *h;
};

// Runs the whole operation with the runtime lock held, because setVar, getVar and unsetVar call
// enterTcl themselves and expect to start outside Tcl.
int serveVariable(Tcl_Event *event, int) {
    auto *r = reinterpret_cast<VariableRequest *>(event);
    bool entered = enterKavrel();
    *r->result = r->op(r->self, r->args, r->flags);
    if (*r->result == nullptr) *r->exc = KvErr_GetRaisedException();
    // Signalling with the runtime lock held cannot deadlock, since the waiting thread gave that
    // lock up before taking the mutex. After this line only the local `entered` is used.
    notify(r->h, &varMutex);
    leaveKavrel(entered);
    return 1;
}

// On the interpreter's thread the operation runs at once. From elsewhere it is queued, and this
// thread blocks until it is done, so `args` stays alive through its caller's reference.
KvObject *variableCall(TkappObject *self, KvObject *args, int flags, VariableOp op) noexcept {
    if (!otherApartment(self, false)) return op(self, args, flags);
    if (!waitForMainloop(self)) return nullptr;
    auto *r = reinterpret_cast<VariableRequest *>(Tcl_AttemptAlloc(sizeof(VariableRequest)));
    if (r == nullptr) return KvErr_NoMemory();
    KvObject *result = nullptr, *exc = nullptr;
    Handshake h;
    r->ev.proc = serveVariable;
    r->self = self;
    r->args = args;
    r->flags = flags;
    r->op = op;
    r->result = &result;
    r->exc = &exc;
    r->h = &h;
    handOverAndWait(self, &r->ev, &varMutex, &h);
    if (result == nullptr && exc != nullptr) KvErr_SetRaisedException(exc);
    return result;
}

/// A variable name as UTF-8: from str, bytes or a Tcl_Obj.
const char *varName(KvObject *name) noexcept {
    if (KvBytes_Check(name)) {
        Kv_ssize_t size = KvBytes_GET_SIZE(name);
        // As in strArgument, a size that differs from strlen reveals a null inside, which Tcl
        // would take for the end of the name.
        const char *s = KvBytes_AS_STRING(name);
        if (size > INT_MAX) {
            KvErr_SetString(KvExc_OverflowError, "bytes object is too long");
            return nullptr;
        }
        if (static_cast<Kv_ssize_t>(std::strlen(s)) != size) {
            KvErr_SetString(KvExc_ValueError, "embedded null byte");
            return nullptr;
        }
        return s;
    }
    if (KvUnicode_Check(name)) {
        Kv_ssize_t size = 0;
        const char *s = KvUnicode_AsUTF8AndSize(name, &size);
        if (s == nullptr) return nullptr;
        if (size > INT_MAX) {
            KvErr_SetString(KvExc_OverflowError, "string is too long");
            return nullptr;
        }
        if (static_cast<Kv_ssize_t>(std::strlen(s)) != size) {
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
        return s;
    }
    // The text belongs to the Tcl object, so it is good only while `name` is alive and its value
    // unchanged.
    if (isTclValue(name)) return Tcl_GetString(reinterpret_cast<TclValueObject *>(name)->value);
    KvErr_Format(KvExc_TypeError, "must be str, bytes or Tcl_Obj, not %.50s", KV_TYPE(name)->tp_name);
    return nullptr;
}

// strArgument and shortEnough in one step, null with an error set if either refuses.
const char *shortStr(KvObject *arg, const char *fname, const char *what) noexcept {
    const char *s = strArgument(arg, fname, what);
    return s != nullptr && shortEnough(s) ? s : nullptr;
}

KvObject *setVar(TkappObject *self, KvObject *args, int flags) noexcept {
    bool global = (flags & TCL_GLOBAL_ONLY) != 0;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    const char *name1 = nullptr, *name2 = nullptr;
    KvObject *value = nullptr;
    // Two arguments are a name and a value, and the name may be str, bytes or a Tcl object. Three
    // are array, element and value, where both names must be str.
    if (n == 2) {
        if ((name1 = varName(KvTuple_GET_ITEM(args, 0))) == nullptr) return nullptr;
        value = KvTuple_GET_ITEM(args, 1);
    } else if (n == 3) {
        if ((name1 = shortStr(KvTuple_GET_ITEM(args, 0), "setvar", "argument 1")) == nullptr ||
            (name2 = shortStr(KvTuple_GET_ITEM(args, 1), "setvar", "argument 2")) == nullptr)
            return nullptr;
        value = KvTuple_GET_ITEM(args, 2);
    } else {
        KvErr_SetString(KvExc_TypeError, "setvar requires 2 to 3 arguments");
        return nullptr;
    }
    // Converted before the trace runs, so a value Tcl cannot hold fails without being reported as
    // set.
    Tcl_Obj *newValue = toTcl(value);
    if (newValue == nullptr) return nullptr;
    // Our own reference keeps the new object alive through the trace and through a failed set. It
    // is dropped on both ways out.
    Tcl_IncrRefCount(newValue);
    bool traced = true;
    if (self->trace != nullptr) {
        // The trace sees the Tcl command that would do the same: ("set", "x", 5) for a local set,
        // ("uplevel", "#0", "set", "x", 5) for a global one.
        if (name2 == nullptr) {
            traced = global ? callTrace(self, Kv_BuildValue("((ssssO))", "uplevel", "#0", "set", name1, value))
                            : callTrace(self, Kv_BuildValue("((ssO))", "set", name1, value));
        } else {
            // An array element is shown in Tcl's spelling, so "a" and "k" become "a(k)". The N in
            // the formats below hands this reference to the tuple, so it is not released here.
            KvObject *element = KvUnicode_FromFormat("%s(%s)", name1, name2);
            traced = element != nullptr &&
                     (global ? callTrace(self, Kv_BuildValue("((sssNO))", "uplevel", "#0", "set", element, value))
                             : callTrace(self, Kv_BuildValue("((sNO))", "set", element, value)));
        }
    }
    if (!traced) {
        Tcl_DecrRefCount(newValue);
        return nullptr;
    }
    enterTcl();
    Tcl_Obj *ok = Tcl_SetVar2Ex(self->interp, name1, name2, newValue, flags);
    retakeInsideTcl();
    KvObject *result = ok == nullptr ? raiseTclError(self->interp) : Kv_NewRef(Kv_None);
    leaveTclKeepingLock();
    Tcl_DecrRefCount(newValue);
    return result;
}

KvObject *getVar(TkappObject *self, KvObject *args, int flags) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("getvar", n, 1, 2)) return nullptr;
    const char *name1 = varName(KvTuple_GET_ITEM(args, 0));
    if (name1 == nullptr) return nullptr;
    const char *name2 = nullptr;
    if (n == 2 && (name2 = shortStr(KvTuple_GET_ITEM(args, 1), "getvar", "argument 2")) == nullptr) return nullptr;
    enterTcl();
    // The object still belongs to the variable, so it is converted before the Tcl lock is given
    // up. Reads are not reported to the trace function.
    Tcl_Obj *value = Tcl_GetVar2Ex(self->interp, name1, name2, flags);
    retakeInsideTcl();
    KvObject *result = nullptr;
    if (value == nullptr)
        raiseTclError(self->interp);
    else if (self->wantobjects)
        result = fromTcl(self, value);
    else
        result = textFromTclObject(self, value);
    leaveTclKeepingLock();
    return result;
}

KvObject *unsetVar(TkappObject *self, KvObject *args, int flags) noexcept {
    bool global = (flags & TCL_GLOBAL_ONLY) != 0;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("unsetvar", n, 1, 2)) return nullptr;
    const char *name1 = shortStr(KvTuple_GET_ITEM(args, 0), "unsetvar", "argument 1");
    if (name1 == nullptr) return nullptr;
    const char *name2 = nullptr;
    if (n == 2 && (name2 = shortStr(KvTuple_GET_ITEM(args, 1), "unsetvar", "argument 2")) == nullptr) return nullptr;
    // The trace runs before the variable is removed, and an exception from it leaves the variable
    // in place.
    if (self->trace != nullptr) {
        bool traced;
        if (name2 == nullptr) {
            traced = global ? callTrace(self, Kv_BuildValue("((ssss))", "uplevel", "#0", "unset", name1))
                            : callTrace(self, Kv_BuildValue("((ss))", "unset", name1));
        } else {
            KvObject *element = KvUnicode_FromFormat("%s(%s)", name1, name2);
            traced = element != nullptr &&
                     (global ? callTrace(self, Kv_BuildValue("((sssN))", "uplevel", "#0", "unset", element))
                             : callTrace(self, Kv_BuildValue("((sN))", "unset", element)));
        }
        if (!traced) return nullptr;
    }
    enterTcl();
    int status = Tcl_UnsetVar2(self->interp, name1, name2, flags);
    retakeInsideTcl();
    KvObject *result = status == TCL_ERROR ? raiseTclError(self->interp) : Kv_NewRef(Kv_None);
    leaveTclKeepingLock();
    return result;
}

// Without TCL_LEAVE_ERR_MSG a failing variable call would leave no message for raiseTclError to
// turn into an exception. The plain form works at the current Tcl level, the other always at the
// global one.
constexpr int kLocal = TCL_LEAVE_ERR_MSG, kGlobal = TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY;

KvObject *appSetVar(KvObject *op, KvObject *args) noexcept { return variableCall(asApp(op), args, kLocal, setVar); }
KvObject *appGlobalSetVar(KvObject *op, KvObject *args) noexcept {
    return variableCall(asApp(op), args, kGlobal, setVar);
}
KvObject *appGetVar(KvObject *op, KvObject *args) noexcept { return variableCall(asApp(op), args, kLocal, getVar); }
KvObject *appGlobalGetVar(KvObject *op, KvObject *args) noexcept {
    return variableCall(asApp(op), args, kGlobal, getVar);
}
KvObject *appUnsetVar(KvObject *op, KvObject *args) noexcept { return variableCall(asApp(op), args, kLocal, unsetVar); }
KvObject *appGlobalUnsetVar(KvObject *op, KvObject *args) noexcept {
    return variableCall(asApp(op), args, kGlobal, unsetVar);
}

// ---- reading Tcl values ----

KvObject *appGetInt(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    // An int comes back as the same object, with no use of Tcl.
    if (KvLong_Check(arg)) return Kv_NewRef(arg);
    Tcl_Obj *value;
    if (isTclValue(arg)) {
        value = reinterpret_cast<TclValueObject *>(arg)->value;
    } else {
        const char *s = strArgument(arg, "getint", "argument");
        if (s == nullptr || !shortEnough(s)) return nullptr;
        value = Tcl_NewStringObj(s, -1);
        if (value == nullptr) return raiseTclError(self->interp);
    }
    // A string object made just above has no references yet, so this pair both holds it and frees
    // it afterwards. For an existing Tcl value the count simply returns to what it was.
    Tcl_IncrRefCount(value);
    KvObject *result = fromBignum(self, value);
    Tcl_DecrRefCount(value);
    // fromBignum can fail in two ways: with an exception set, which is kept, or with only a
    // message in the interpreter, which is raised here.
    if (result == nullptr && !KvErr_Occurred()) return raiseTclError(self->interp);
    return result;
}

KvObject *appGetDouble(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    // Floats come back as they are and other numbers are converted without Tcl. Only Tcl values
    // and strings are read by Tcl's own rules.
    if (KvFloat_Check(arg)) return Kv_NewRef(arg);
    if (KvNumber_Check(arg)) return KvNumber_Float(arg);
    double d = 0;
    if (isTclValue(arg)) {
        if (Tcl_GetDoubleFromObj(self->interp, reinterpret_cast<TclValueObject *>(arg)->value, &d) == TCL_ERROR)
            return raiseTclError(self->interp);
        return KvFloat_FromDouble(d);
    }
    const char *s = strArgument(arg, "getdouble", "argument");
    if (s == nullptr || !shortEnough(s)) return nullptr;
    if (Tcl_GetDouble(self->interp, s, &d) == TCL_ERROR) return raiseTclError(self->interp);
    return KvFloat_FromDouble(d);
}

KvObject *appGetBoolean(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    // Any int becomes a bool, so 5 gives True and 0 gives False. Strings go to Tcl, which also
    // knows words such as "yes" and "off".
    if (KvLong_Check(arg)) return KvBool_FromLong(KvObject_IsTrue(arg));
    int b = 0;
    if (isTclValue(arg)) {
        if (Tcl_GetBooleanFromObj(self->interp, reinterpret_cast<TclValueObject *>(arg)->value, &b) == TCL_ERROR)
            return raiseTclError(self->interp);
        return KvBool_FromLong(b);
    }
    const char *s = strArgument(arg, "getboolean", "argument");
    if (s == nullptr || !shortEnough(s)) return nullptr;
    if (Tcl_GetBoolean(self->interp, s, &b) == TCL_ERROR) return raiseTclError(self->interp);
    return KvBool_FromLong(b);
}

KvObject *appSplitList(KvObject *op, KvObject *arg) noexcept {
    TkappObject *self = asApp(op);
    // A Tcl value is split without going through text, so its elements may keep their types.
    // `items` points into the list object and must not be freed.
    if (isTclValue(arg)) {
        int count = 0;
        Tcl_Obj **items = nullptr;
        if (Tcl_ListObjGetElements(self->interp, reinterpret_cast<TclValueObject *>(arg)->value, &count, &items) ==
            TCL_ERROR)
            return raiseTclError(self->interp);
        KvObject *result = KvTuple_New(count);
        if (result == nullptr) return nullptr;
        for (int i = 0; i < count; i++) {
            KvObject *item = fromTcl(self, items[i]);
            if (item == nullptr) {
                // The tuple still has empty places here; dropping it releases just the items
                // stored so far.
                Kv_DECREF(result);
                return nullptr;
            }
            KvTuple_SET_ITEM(result, i, item);
        }
        return result;
    }
    // A tuple is taken as already split and returned unchanged; a list is copied into a tuple.
    if (KvTuple_Check(arg)) return Kv_NewRef(arg);
    if (KvList_Check(arg)) return KvList_AsTuple(arg);
    const char *s;
    Kv_ssize_t size;
    if (KvUnicode_Check(arg)) {
        s = KvUnicode_AsUTF8AndSize(arg, &size);
        if (s == nullptr) return nullptr;
    } else if (KvBytes_Check(arg)) {
        s = KvBytes_AS_STRING(arg);
        size = KvBytes_GET_SIZE(arg);
    } else {
        _KvArg_BadArgument("splitlist", "argument", "str, bytes or Tcl_Obj", arg);
        return nullptr;
    }
    if (static_cast<Kv_ssize_t>(std::strlen(s)) != size) {
        KvErr_SetString(KvExc_ValueError, KvUnicode_Check(arg) ? "embedded null character" : "embedded null byte");
        return nullptr;
    }
    if (!shortEnough(s)) return nullptr;
    int count = 0;
    const char **items = nullptr;
    // Tcl's quoting rules apply: "a {b c} d" gives ("a", "b c", "d"), and an empty string gives an
    // empty tuple.
    if (Tcl_SplitList(self->interp, s, &count, &items) == TCL_ERROR) return raiseTclError(self->interp);
    KvObject *result = KvTuple_New(count);
    // The null test in the condition covers a failed KvTuple_New, so every path from here on
    // reaches the Tcl_Free below.
    for (int i = 0; result != nullptr && i < count; i++) {
        KvObject *item = textFromTclBytes(items[i], static_cast<Kv_ssize_t>(std::strlen(items[i])));
        if (item == nullptr) {
            Kv_CLEAR(result);
            break;
        }
        KvTuple_SET_ITEM(result, i, item);
    }
    // Tcl_SplitList returns one block with the pointers and the strings together, so a single free
    // is enough, and only after all items have been copied.
    Tcl_Free(reinterpret_cast<char *>(items));
    return result;
}

// ---- the small ones ----

KvObject *appWillDispatch(KvObject *op, KvObject *) noexcept {
    // Lets waitForMainloop succeed at once for other threads. The caller thereby promises to
    // dispatch events, since a queued call blocks until one is served.
    asApp(op)->dispatching = 1;
    Kv_RETURN_NONE;
}

KvObject *appWantObjects(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("wantobjects", nargs, 0, 1)) return nullptr;
    int value = -1;
    if (nargs == 1) {
        value = KvLong_AsInt(args[0]);
        if (value == -1 && KvErr_Occurred()) return nullptr;
    }
    // -1 stands for no argument, so wantobjects(-1) also reads the setting and does not store it.
    if (value == -1) return KvLong_FromLong(asApp(op)->wantobjects);
    asApp(op)->wantobjects = value;
    Kv_RETURN_NONE;
}

KvObject *appSetTrace(KvObject *op, KvObject *func) noexcept {
    TkappObject *self = asApp(op);
    // None removes the trace, leaving the null that every traced operation tests for. A function
    // is stored with a reference of its own.
    if (func == Kv_None)
        Kv_CLEAR(self->trace);
    else
        Kv_XSETREF(self->trace, Kv_NewRef(func));
    Kv_RETURN_NONE;
}

KvObject *appGetTrace(KvObject *op, KvObject *) noexcept {
    TkappObject *self = asApp(op);
    return Kv_NewRef(self->trace ? self->trace : Kv_None);
}

KvObject *appInterpAddr(KvObject *op, KvObject *) noexcept { return KvLong_FromVoidPtr(asApp(op)->interp); }

KvObject *appLoadTk(KvObject *op, KvObject *) noexcept {
    TkappObject *self = asApp(op);
    if (otherApartment(self, true)) return nullptr;
    enterTcl();
    int status = Tcl_EvalEx(self->interp, "info exists     tk_version", -1, 0);
    retakeInsideTcl();
    KvObject *text = status == TCL_ERROR ? raiseTclError(self->interp) : stringResult(self);
    leaveTclKeepingLock();
    if (text == nullptr) return nullptr;
    // Tcl answers "1" when tk_version exists, which means Tk is already in this interpreter and
    // must not be started a second time.
    bool loaded = KvUnicode_CompareWithASCIIString(text, "1") == 0;
    Kv_DECREF(text);
    if (loaded) Kv_RETURN_NONE;
    if (startTk(self->interp) == TCL_ERROR) return raiseTclError(self->interp);
    Kv_RETURN_NONE;
}

// ---- life ----

void appDealloc(KvObject *op) noexcept {
    TkappObject *self = asApp(op);
    KvTypeObject *type = KV_TYPE(op);
    // Untracked first, so that a collection started by the code below cannot visit the object
    // while it is being taken apart.
    KvObject_GC_UnTrack(op);
    if (self->interp != nullptr) {
        // An interpreter may be deleted only on its own thread. Elsewhere it is left alive and a
        // warning says so.
        if (!otherApartment(self, false)) {
            // Deleting the interpreter can run delete callbacks, and with the slot filled by
            // enterTcl these can take the runtime lock through enterKavrel.
            enterTcl();
            Tcl_DeleteInterp(self->interp);
            leaveTcl();
        } else if (KvErr_WarnEx(KvExc_RuntimeWarning,
                                "the Tcl interpreter is leaked because it was deallocated in a thread other "
                                "than the one it was created in (it stays until the process ends)",
                                1) < 0) {
            // Reached when warnings are turned into exceptions. A deallocator has no caller to
            // raise to, so the exception is reported and dropped here.
            KvErr_FormatUnraisable("Exception ignored while finalizing a Tcl interpreter");
        }
    }
    Kv_CLEAR(self->trace);
    type->tp_free(op);
    // After tp_free, since that function is reached through the type. The reference being dropped
    // is the instance's own.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
    removeInputHookIfIdle();
}

int appTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    // A trace function can refer back to this object, for example as a bound method or closure,
    // and such a cycle is found only if the collector sees the reference.
    Kv_VISIT(asApp(op)->trace);
    return 0;
}

// Breaks cycles through the trace function only. The interpreter is left for appDealloc, so the
// object stays usable until then.
int appClear(KvObject *op) noexcept {
    Kv_CLEAR(asApp(op)->trace);
    return 0;
}

// METH_ARGTUPLE hands the arguments over as one tuple, which appCall and variableCall pass on
// whole to the interpreter's thread.
KvMethodEntry appMethods[] = {
    {"willdispatch", KV_CFUNC(appWillDispatch), METH_ZEROARGS, nullptr},
    {"wantobjects", KV_CFUNC(appWantObjects), METH_VECTOR,
     "wantobjects($self, value=-1, /)\n--\n\n"},
    {"settrace", KV_CFUNC(appSetTrace), METH_ONEARG,
     "settrace($self, func, /)\n--\n\n"},
    {"gettrace", KV_CFUNC(appGetTrace), METH_ZEROARGS, nullptr},
    {"call", KV_CFUNC(appCall), METH_ARGTUPLE, nullptr},
    {"eval", KV_CFUNC(appEval), METH_ONEARG,
     "eval($self, script, /)\n--\n\n"},
    {"evalfile", KV_CFUNC(appEvalFile), METH_ONEARG,
     "evalfile($self, fileName, /)\n--\n\n"},
    {"record", KV_CFUNC(appRecord), METH_ONEARG,
     "record($self, script, /)\n--\n\n"},
    {"adderrorinfo", KV_CFUNC(appAddErrorInfo), METH_ONEARG,
     "adderrorinfo($self, msg, /)\n--\n\n"},
    {"setvar", KV_CFUNC(appSetVar), METH_ARGTUPLE, nullptr},
    {"globalsetvar", KV_CFUNC(appGlobalSetVar), METH_ARGTUPLE, nullptr},
    {"getvar", KV_CFUNC(appGetVar), METH_ARGTUPLE, nullptr},
    {"globalgetvar", KV_CFUNC(appGlobalGetVar), METH_ARGTUPLE, nullptr},
    {"unsetvar", KV_CFUNC(appUnsetVar), METH_ARGTUPLE, nullptr},
    {"globalunsetvar", KV_CFUNC(appGlobalUnsetVar), METH_ARGTUPLE, nullptr},
    {"getint", KV_CFUNC(appGetInt), METH_ONEARG,
     "getint($self, arg, /)\n--\n\n"},
    {"getdouble", KV_CFUNC(appGetDouble), METH_ONEARG,
     "getdouble($self, arg, /)\n--\n\n"},
    {"getboolean", KV_CFUNC(appGetBoolean), METH_ONEARG,
     "getboolean($self, arg, /)\n--\n\n"},
    {"exprstring", KV_CFUNC(appExprString), METH_ONEARG,
     "exprstring($self, s, /)\n--\n\n"},
    {"exprlong", KV_CFUNC(appExprLong), METH_ONEARG,
     "exprlong($self, s, /)\n--\n\n"},
    {"exprdouble", KV_CFUNC(appExprDouble), METH_ONEARG,
     "exprdouble($self, s, /)\n--\n\n"},
    {"exprboolean", KV_CFUNC(appExprBoolean), METH_ONEARG,
     "exprboolean($self, s, /)\n--\n\n"},
    {"splitlist", KV_CFUNC(appSplitList), METH_ONEARG,
     "splitlist($self, arg, /)\n--\n\n"},
    {"createcommand", KV_CFUNC(appCreateCommand), METH_VECTOR,
     "createcommand($self, name, func, /)\n--\n\n"},
    {"deletecommand", KV_CFUNC(appDeleteCommand), METH_ONEARG,
     "deletecommand($self, name, /)\n--\n\n"},
    {"createtimerhandler", KV_CFUNC(appCreateTimerHandler), METH_VECTOR,
     "createtimerhandler($self, milliseconds, func, /)\n--\n\n"},
    {"mainloop", KV_CFUNC(appMainloop), METH_VECTOR,
     "mainloop($self, threshold=0, /)\n--\n\n"},
    {"dooneevent", KV_CFUNC(appDoOneEvent), METH_VECTOR,
     "dooneevent($self, flags=0, /)\n--\n\n"},
    {"quit", KV_CFUNC(appQuit), METH_ZEROARGS, nullptr},
    {"interpaddr", KV_CFUNC(appInterpAddr), METH_ZEROARGS, nullptr},
    {"loadtk", KV_CFUNC(appLoadTk), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry appSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(appDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(appTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(appClear)},
    {Kv_tp_methods, appMethods},
    {0, nullptr},
};

// Kv_TPFLAGS_DISALLOW_INSTANTIATION stops scripts from calling the type, which would give an
// object without an interpreter. createInterpreter goes around it by calling tp_alloc directly.
KvType_Spec appSpec = {"_tkbridge.tkapp", static_cast<int32_t>(sizeof(TkappObject)), 0,
                       Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_DISALLOW_INSTANTIATION |
                           Kv_TPFLAGS_IMMUTABLETYPE,
                       appSlots};

}  // namespace

// Returns a new reference, or null with an error set. The result has to be in `tkappType` before
// createInterpreter runs, which allocates from it.
KvTypeObject *makeTkappType() noexcept { return reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&appSpec)); }

}  // namespace kv::tkbridge
