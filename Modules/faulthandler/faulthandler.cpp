// Modules/faulthandler/faulthandler.cpp: the "faulthandler" module: enabling the fatal-error report,
// dumping the stacks on demand or from a watchdog after a time-out, and functions that
// crash the process on purpose so that the report itself can be tested.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "internal/kvtime.h"
#include "internal/state.h"
#include "internal/traceback_dump.h"
#include "winapi.h"
#include "faulthandler_internal.h"

namespace kv {
namespace {

using faulthandler::state;

// The inner static_cast names the exact signature, so a function whose parameters do not fit its
// calling convention fails to compile before KV_CFUNC turns it into the table's general type. Each
// of the three macros must be paired with the matching METH_ flags in the method table.
#define KV_VECKW_FN(fn) \
    KV_CFUNC(static_cast<KvObject *(*)(KvObject *, KvObject *const *, Kv_ssize_t, KvObject *)>(fn))
#define KV_VEC_FN(fn) KV_CFUNC(static_cast<KvObject *(*)(KvObject *, KvObject *const *, Kv_ssize_t)>(fn))
#define KV_NOARGS_FN(fn) KV_CFUNC(static_cast<KvObject *(*)(KvObject *, KvObject *)>(fn))

// Goes with KV_VECKW_FN: arguments arrive as an array with a count, and keyword names in a
// separate tuple.
constexpr int kVecKw = METH_VECTOR | METH_KWARGS;
// The method docs below spell out this default as max_threads=100, so the two have to change
// together.
constexpr int64_t kDefaultMaxThreads = 100;

// Returns null with RuntimeError set, so a caller only has to release what it holds and return
// null.
KvThreadState *requireThreadState() noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) KvErr_SetString(KvExc_RuntimeError, "unable to get the current thread state");
    return tstate;
}

// Records where and how to report, then installs the handlers. The settings are written first
// because a fault may arrive as soon as a handler is in place, and it must find a complete record.
// If installing fails, the new settings stay in the record and the exception is passed on.
KvObject *enable(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    static const char *const kwlist[] = {"file", "all_threads", "c_stack", "max_threads", nullptr};
    KvObject *file = nullptr;
    int allThreads = 1, cStack = 1;
    Kv_ssize_t maxThreads = kDefaultMaxThreads;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|Opp$n:enable", kwlist, &file, &allThreads, &cStack,
                                     &maxThreads))
        return nullptr;
    // Receives the reference that keeps the stream, and with it the descriptor, alive. It may stay
    // null, hence the X forms of the reference macros. Until it is stored in the record, each
    // error path has to drop it.
    KvObject *kept = nullptr;
    int fd = _KvFaulthandler_FileDescriptor(file, &kept);
    if (fd < 0) return nullptr;
    KvThreadState *tstate = requireThreadState();
    if (tstate == nullptr) {
        Kv_XDECREF(kept);
        return nullptr;
    }
    _KvFaultHandlerRecord &r = state();
    // Ownership of the new stream moves into the record, and the stream from an earlier enable()
    // is released.
    Kv_XSETREF(r.file, kept);
    r.fd = fd;
    r.all_threads = allThreads;
    // Remembers the interpreter of the caller, since a thread that faults later may have no thread
    // state of its own to find it by.
    r.interp = tstate->interp;
    r.max_threads = maxThreads;
    r.c_stack = cStack;
    if (faulthandler::enableHandlers() < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *disable(KvObject *, KvObject *) {
    return faulthandler::disableHandlers() ? Kv_True : Kv_False;
}

KvObject *isEnabled(KvObject *, KvObject *) { return state().enabled ? Kv_True : Kv_False; }

// After a dump: drop the stream kept for its descriptor, then let a keyboard interrupt
// that arrived meanwhile be raised.
KvObject *finishDump(KvObject *kept) {
    Kv_XDECREF(kept);
    // The dump has already been written here. A signal handler that raises turns the call into
    // that exception, but the output stays.
    if (KvErr_CheckSignals() < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Writes the dump at once, in the calling thread. The stream is held in kept until the writing is
// over and is then given to finishDump(), which releases it; the error paths release it
// themselves.
KvObject *dumpTraceback(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    static const char *const kwlist[] = {"file", "all_threads", "max_threads", nullptr};
    KvObject *file = nullptr;
    int allThreads = 1;
    Kv_ssize_t maxThreads = kDefaultMaxThreads;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|Op$n:dump_traceback", kwlist, &file, &allThreads,
                                     &maxThreads))
        return nullptr;
    KvObject *kept = nullptr;
    int fd = _KvFaulthandler_FileDescriptor(file, &kept);
    if (fd < 0) return nullptr;
    KvThreadState *tstate = requireThreadState();
    if (tstate == nullptr) {
        Kv_XDECREF(kept);
        return nullptr;
    }
    // max_threads limits only this branch; the other one dumps just the calling thread. The dumper
    // reports a problem as a plain C string and sets no exception, so it is turned into a
    // RuntimeError here.
    if (allThreads) {
        const char *error = KvUnstable_DumpTracebackThreads(fd, nullptr, tstate, maxThreads);
        if (error != nullptr) {
            Kv_XDECREF(kept);
            KvErr_SetString(KvExc_RuntimeError, error);
            return nullptr;
        }
    } else {
        KvUnstable_DumpTraceback(fd, tstate);
    }
    return finishDump(kept);
}

// Unlike dump_traceback(), this asks for no thread state, as it prints the native frames of the
// calling thread and needs only a descriptor.
KvObject *dumpCStack(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    static const char *const kwlist[] = {"file", nullptr};
    KvObject *file = nullptr;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "|O:dump_c_stack", kwlist, &file)) return nullptr;
    KvObject *kept = nullptr;
    int fd = _KvFaulthandler_FileDescriptor(file, &kept);
    if (fd < 0) return nullptr;
    _Kv_DumpStack(fd);
    return finishDump(kept);
}

// "Timeout (h:mm:ss[.uuuuuu])!\n" in KvMem_Malloc memory, or null with MemoryError.
char *formatTimeoutHeader(int64_t timeoutUs, int64_t *length) {
    char buf[100];
    // The caller has refused values of zero and below, so the conversion to unsigned keeps the
    // value. For example, 3661250000 microseconds give 3661 seconds and a fraction of 250000, then
    // 1 hour, 1 minute and 1 second: "Timeout (1:01:01.250000)!" and a newline, 26 bytes in all.
    uint64_t us = static_cast<uint64_t>(timeoutUs);
    uint64_t seconds = us / 1000000;
    unsigned fraction = static_cast<unsigned>(us % 1000000);
    // Hours are not reduced modulo a day: a watchdog of 30 hours says 30.
    unsigned long long hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
    // The fraction is printed only when it is not zero, so a timeout of 5 seconds reads 0:00:05.
    int n = fraction != 0
                ? std::snprintf(buf, sizeof buf, "Timeout (%llu:%02llu:%02llu.%06u)!\n", hours, minutes, secs, fraction)
                : std::snprintf(buf, sizeof buf, "Timeout (%llu:%02llu:%02llu)!\n", hours, minutes, secs);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) n = static_cast<int>(std::strlen(buf));
    auto *header = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 1));
    if (header == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Copies the terminating zero too, while the length given back leaves it out.
    std::memcpy(header, buf, static_cast<size_t>(n) + 1);
    *length = n;
    return header;
}

// Arms the watchdog in three stages: check the arguments and gather everything that can fail, stop
// the previous watchdog, then fill the shared record and start the thread. Errors in the first
// stage return before cancelWatchdog(), so a watchdog armed earlier keeps running with its own
// settings.
KvObject *dumpTracebackLater(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    static const char *const kwlist[] = {"timeout", "repeat", "file", "exit", "max_threads", nullptr};
    KvObject *timeoutObj = nullptr, *file = nullptr;
    int repeat = 0, exitAfter = 0;
    Kv_ssize_t maxThreads = kDefaultMaxThreads;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|pOp$n:dump_traceback_later", kwlist, &timeoutObj,
                                     &repeat, &file, &exitAfter, &maxThreads))
        return nullptr;
    KvTime_t timeoutNs;
    // Both conversions round up, so a tiny positive timeout does not collapse to zero: 0.0000001
    // seconds is about 100 nanoseconds and becomes 1 microsecond, which passes the check below.
    // Zero and negative values are refused.
    if (_KvTime_FromSecondsObject(&timeoutNs, timeoutObj, KvTime_ROUND_UP) < 0) return nullptr;
    int64_t timeoutUs = _KvTime_AsMicroseconds(timeoutNs, KvTime_ROUND_UP);
    if (timeoutUs <= 0) {
        KvErr_SetString(KvExc_ValueError, "timeout must be greater than 0");
        return nullptr;
    }
    if (timeoutUs > KV_TIMEOUT_MAX_US) {
        KvErr_SetString(KvExc_OverflowError, "timeout value is too large");
        return nullptr;
    }
    KvThreadState *tstate = requireThreadState();
    if (tstate == nullptr) return nullptr;
    KvObject *kept = nullptr;
    int fd = _KvFaulthandler_FileDescriptor(file, &kept);
    if (fd < 0) return nullptr;

    auto &w = state().watchdog;
    // The locks are created on first use and kept in the record for later calls. If only one
    // allocation succeeds, that lock stays there and the next call creates just the other.
    if (w.running_lock == nullptr) w.running_lock = KvThread_allocate_lock();
    if (w.cancel_lock == nullptr) {
        w.cancel_lock = KvThread_allocate_lock();
        // Taken as soon as it exists, so that its resting state is held and an attempt by another
        // thread to take it has to wait.
        if (w.cancel_lock != nullptr) KvThread_acquire_lock(w.cancel_lock, 1);
    }
    if (w.running_lock == nullptr || w.cancel_lock == nullptr) {
        Kv_XDECREF(kept);
        KvErr_NoMemory();
        return nullptr;
    }
    int64_t headerLength = 0;
    // Built here, ahead of the cancel, because it needs memory from KvMem_Malloc and may raise.
    // The finished text is handed over through the record.
    char *header = formatTimeoutHeader(timeoutUs, &headerLength);
    if (header == nullptr) {
        Kv_XDECREF(kept);
        return nullptr;
    }
    // Has to come before the fields are replaced: the watchdog thread works from this same record,
    // and an active one could otherwise see a mix of old and new settings.
    faulthandler::cancelWatchdog();

    Kv_XSETREF(w.file, kept);
    w.fd = fd;
    w.timeout_us = timeoutUs;
    w.repeat = repeat;
    w.interp = tstate->interp;
    w.exit = exitAfter;
    w.max_threads = maxThreads;
    w.header = header;
    w.header_length = headerLength;
    // Acquired before the thread is started, so the lock already marks a running watchdog when the
    // thread begins. If the start fails there is no thread to do so, and this function gives it
    // back.
    KvThread_acquire_lock(w.running_lock, 1);
    if (KvThread_start_new_thread(faulthandler::watchdogThread, nullptr) == static_cast<Kv_ulong>(-1)) {
        KvThread_release_lock(w.running_lock);
        // Undoes the handover, as the record already owns the stream and the header. Clearing both
        // pointers keeps a later call from releasing them a second time.
        Kv_CLEAR(w.file);
        KvMem_Free(w.header);
        w.header = nullptr;
        KvErr_SetString(KvExc_RuntimeError, "unable to start watchdog thread");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *cancelDumpTracebackLater(KvObject *, KvObject *) {
    faulthandler::cancelWatchdog();
    Kv_RETURN_NONE;
}

// The crash helpers keep the system from showing a crash dialog or writing a report, so
// that a test run stays unattended.
void suppressCrashReport() {
    // SetErrorMode replaces the whole mode and returns the old one, so the first call is made
    // mainly to learn the old bits and the second puts them back with the new flag added. If
    // SEM_FAILCRITICALERRORS was set before, it is briefly lost and then both flags are on. The
    // mode belongs to the process and is not restored afterwards.
    unsigned mode = kv::win::SetErrorMode(SEM_NOGPFAULTERRORBOX);
    kv::win::SetErrorMode(mode | SEM_NOGPFAULTERRORBOX);
    kv::win::crtSetAbortBehavior(0, 3);
}

// Never returns normally once the argument is accepted. A wrong argument count, or a truth test
// that raises, returns null before any process setting is touched.
KvObject *sigsegv(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("_sigsegv", nargs, 0, 1)) return nullptr;
    int releaseGil = 0;
    if (nargs == 1) {
        releaseGil = KvObject_IsTrue(args[0]);
        if (releaseGil < 0) return nullptr;
    }
    suppressCrashReport();
    // The saved thread state is dropped on purpose: the loop below has no exit, so nothing would
    // ever restore it. This lets a test crash in a thread that does not hold the interpreter lock.
    if (releaseGil) (void)KvEval_SaveThread();
    // Returning from the handler resumes the loop, and the next raise meets the previous
    // action the handler put back.
    for (;;) raise(SIGSEGV);
}

KvObject *sigfpe(KvObject *, KvObject *) {
    suppressCrashReport();
    raise(SIGFPE);
    // Reached only when SIGFPE is ignored or its handler returns.
    Kv_RETURN_NONE;
}

// Has no return statement because std::abort() does not come back, even if a SIGABRT handler
// returns.
KvObject *sigabrt(KvObject *, KvObject *) {
    suppressCrashReport();
    std::abort();
}

// Runs in a bare C thread for which no thread state is set up here, so the report is exercised
// from a thread the interpreter does not know.
void fatalErrorThread(void *) noexcept { _Kv_FatalErrorFunc("faulthandler_fatal_error_thread", "in new thread"); }

// Starts the failing thread and then parks the caller. The lock is taken twice by this thread: the
// first time succeeds at once, the second blocks because the lock is not reentrant.
KvObject *fatalErrorCThread(KvObject *, KvObject *) {
    KvThreadLock lock = KvThread_allocate_lock();
    if (lock == nullptr) return KvErr_NoMemory();
    KvThread_acquire_lock(lock, 1);
    if (KvThread_start_new_thread(fatalErrorThread, nullptr) == static_cast<Kv_ulong>(-1)) {
        KvThread_free_lock(lock);
        KvErr_SetString(KvExc_RuntimeError, "unable to start the thread");
        return nullptr;
    }
    // Nobody releases the lock: the fatal error ends the process first. The interpreter
    // lock is let go so that the report may read this thread's frames undisturbed.
    Kv_BEGIN_ALLOW_THREADS
    KvThread_acquire_lock(lock, 1);
    Kv_END_ALLOW_THREADS
    KvThread_free_lock(lock);
    Kv_RETURN_NONE;
}

// An unsigned 32-bit argument; a value wider than four bytes is an OverflowError.
bool asUInt32(KvObject *value, uint32_t *out) {
    // Starts at zero so that all four bytes are defined whatever width the value has.
    uint32_t result = 0;
    // The result is the number of bytes the value needs, not the number written. 0xFFFFFFFF fits
    // in 4 because unsigned values are allowed, while 0x100000000 needs more and is refused below.
    // A negative result means that an exception is already set, as for a negative integer.
    Kv_ssize_t needed = KvLong_AsNativeBytes(value, &result, sizeof result,
                                             KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK | KV_NB_NO_NEGATIVE);
    if (needed < 0) return false;
    if (needed > static_cast<Kv_ssize_t>(sizeof result)) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large for C unsigned int");
        return false;
    }
    *out = result;
    return true;
}

// Both numbers are converted before the crash report is suppressed, so a bad argument leaves the
// process settings as they were.
KvObject *raiseException(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("_raise_exception", nargs, 1, 2)) return nullptr;
    uint32_t code = 0, flags = 0;
    if (!asUInt32(args[0], &code)) return nullptr;
    if (nargs == 2 && !asUInt32(args[1], &flags)) return nullptr;
    suppressCrashReport();
    kv::win::RaiseException(code, flags, 0, nullptr);
    // Reached only if an exception handler chooses to continue execution after the raise.
    Kv_RETURN_NONE;
}

// Publishes the Windows exception codes so that tests can pass them to _raise_exception();
// _EXCEPTION_NONCONTINUABLE is a value for its flags argument. The first failed addition ends the
// import with -1.
int moduleExec(KvObject *module) {
    struct Constant {
        const char *name;
        // Unsigned because the codes have the top bit set: EXCEPTION_ACCESS_VIOLATION is
        // 0xC0000005 and must appear as 3221225477, not as a negative number, or asUInt32() would
        // refuse it when it is passed back.
        uint32_t value;
    } constants[] = {
        {"_EXCEPTION_ACCESS_VIOLATION", EXCEPTION_ACCESS_VIOLATION},
        {"_EXCEPTION_INT_DIVIDE_BY_ZERO", EXCEPTION_INT_DIVIDE_BY_ZERO},
        {"_EXCEPTION_STACK_OVERFLOW", EXCEPTION_STACK_OVERFLOW},
        {"_EXCEPTION_NONCONTINUABLE", EXCEPTION_NONCONTINUABLE},
        {"_EXCEPTION_NONCONTINUABLE_EXCEPTION", EXCEPTION_NONCONTINUABLE_EXCEPTION},
    };
    for (const Constant &c : constants)
        if (KvModule_Add(module, c.name, KvLong_FromUnsignedLongLong(c.value)) < 0) return -1;
    return 0;
}

// Each function macro has to agree with the flags beside it, since the flags decide how the
// interpreter calls the pointer. The first line of each doc, up to the "--" line, is read as the
// signature and must follow the parser's keyword list and defaults.
KvMethodEntry faulthandlerMethods[] = {
    {"enable", KV_VECKW_FN(enable), kVecKw,
     "enable($module, /, file=sys.stderr, all_threads=True, c_stack=True, *,\n       max_threads=100)\n--\n\n"
     "Enable the fault handler."},
    {"disable", KV_NOARGS_FN(disable), METH_ZEROARGS,
     "disable($module, /)\n--\n\nDisable the fault handler."},
    {"is_enabled", KV_NOARGS_FN(isEnabled), METH_ZEROARGS,
     "is_enabled($module, /)\n--\n\nCheck if the handler is enabled."},
    {"dump_traceback", KV_VECKW_FN(dumpTraceback), kVecKw,
     "dump_traceback($module, /, file=sys.stderr, all_threads=True, *,\n               max_threads=100)\n--\n\n"
     "Dump the traceback of the current thread into file.\n\n"
     "Dump the traceback of all threads if all_threads is true. max_threads\ncaps the number of threads dumped."},
    {"dump_c_stack", KV_VECKW_FN(dumpCStack), kVecKw,
     "dump_c_stack($module, /, file=sys.stderr)\n--\n\nDump the C stack of the current thread."},
    {"dump_traceback_later", KV_VECKW_FN(dumpTracebackLater), kVecKw,
     "dump_traceback_later($module, /, timeout, repeat=False,\n                     file=sys.stderr, exit=False, *, "
     "max_threads=100)\n--\n\n"
     "Dump the traceback of all threads in timeout seconds.\n\n"
     "If repeat is true, the tracebacks of all threads are dumped every\ntimeout seconds.  If exit is true, call "
     "_exit(1) which is not safe.\nmax_threads caps the number of threads dumped."},
    {"cancel_dump_traceback_later", KV_NOARGS_FN(cancelDumpTracebackLater), METH_ZEROARGS,
     "cancel_dump_traceback_later($module, /)\n--\n\nCancel the previous call to dump_traceback_later()."},
    {"_sigsegv", KV_VEC_FN(sigsegv), METH_VECTOR,
     "_sigsegv($module, release_gil=False, /)\n--\n\nRaise a SIGSEGV signal."},
    {"_sigfpe", KV_NOARGS_FN(sigfpe), METH_ZEROARGS, "_sigfpe($module, /)\n--\n\nRaise a SIGFPE signal."},
    {"_sigabrt", KV_NOARGS_FN(sigabrt), METH_ZEROARGS, "_sigabrt($module, /)\n--\n\nRaise a SIGABRT signal."},
    {"_fatal_error_c_thread", KV_NOARGS_FN(fatalErrorCThread), METH_ZEROARGS,
     "_fatal_error_c_thread($module, /)\n--\n\nCall Kv_FatalError() in a new C thread."},
    {"_raise_exception", KV_VEC_FN(raiseException), METH_VECTOR,
     "_raise_exception($module, code, flags=0, /)\n--\n\nCall RaiseException(code, flags)."},
    {nullptr, nullptr, 0, nullptr},
};

// Referenced by address from the slot table, so it needs static storage.
KvABIInfo faulthandlerAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry faulthandlerSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {Kv_mod_abi, &faulthandlerAbiInfo},
    {0, nullptr},
};

// Asks for no per-module state; the settings and the watchdog record live behind state() instead,
// and so do not belong to a particular module object.
KvModuleDef faulthandlerModuleDef = {KvModuleDef_HEAD_INIT, "faulthandler", "faulthandler module.", 0,
                                     faulthandlerMethods, faulthandlerSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Returns the definition only; moduleExec runs later, when the import machinery executes the
// module's slots.
extern "C" KvObject *KvInit_faulthandler(void) noexcept { return KvModuleDef_Init(&kv::faulthandlerModuleDef); }
