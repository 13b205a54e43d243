// Modules/faulthandler/faulthandler_core.cpp: the fault handler's process-wide record, the fatal-signal
// handlers and the exception filter, the watchdog thread, and the start-up and shutdown
// entries. The handlers run on the faulting thread with or without the interpreter lock,
// so they only read plain fields of the record and write through the signal-safe dumper;
// they then hand the signal back to whoever had it before, so the process still dies of it.

#include "internal/faulthandler.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kavrel.h"
#include "internal/gil.h"
#include "internal/lifecycle.h"
#include "internal/lock.h"
#include "internal/state.h"
#include "internal/traceback_dump.h"
#include "winapi.h"
#include "faulthandler_internal.h"

namespace kv::faulthandler {
namespace {

_KvFaultHandlerRecord record{};

// One fatal signal: its number as Kavrel code sees it (the Windows C runtime's), the host
// signal it arrives as, and the host action that was there before ours.
struct FatalSignal {
    int number;
    int hostSignal;
    int installed;
    const char *name;
    struct sigaction previous;
};

FatalSignal fatalSignals[] = {
    {4, SIGILL, 0, "Illegal instruction", {}},
    {8, SIGFPE, 0, "Floating-point exception", {}},
    {22, SIGABRT, 0, "Aborted", {}},
    {11, SIGSEGV, 0, "Segmentation fault", {}},
};

// Set while a handler dumps stacks: a fault inside the dump must not start another.
volatile sig_atomic_t dumpingStacks = 0;
volatile sig_atomic_t dumpingNativeStack = 0;

// The handlers run on this stack so that a stack overflow can still be reported. One per
// process, never freed: a thread may keep it registered until it ends.
alignas(16) char alternateStack[64 * 1024];

void writeText(int fd, const char *text) noexcept { _Kv_WriteBytesToFd(fd, text, std::strlen(text)); }

// Steps shared by the signal handler and the exception filter.
void dumpFaultingThread(int fd) noexcept {
    if (!dumpingStacks) {
        dumpingStacks = 1;
        KvThreadState *tstate = _Kv_tss_gilstate;
        if (record.all_threads) {
            (void)KvUnstable_DumpTracebackThreads(fd, nullptr, tstate, record.max_threads);
        } else if (tstate != nullptr) {
            KvUnstable_DumpTraceback(fd, tstate);
        }
        dumpingStacks = 0;
    }
    if (record.c_stack && !dumpingNativeStack) {
        dumpingNativeStack = 1;
        writeText(fd, "\n");
        _Kv_DumpStack(fd);
        dumpingNativeStack = 0;
    }
}

void restorePrevious(FatalSignal &entry) noexcept {
    if (!entry.installed) return;
    entry.installed = 0;
    sigaction(entry.hostSignal, &entry.previous, nullptr);
}

// A fault the processor raised goes through the vectored handlers first, as a structured
// exception would, then to a native call's armed guard (the shared steps of windows/); a
// signal some process sent (raise, kill) goes straight to the report.
void hostHandler(int signum, siginfo_t *info, void *ucontext) noexcept {
    int savedErrno = errno;
    DWORD code = 0;
    if (kv::win::HostFaultDispatch(signum, info, ucontext, &code)) return;  // continued: retry
    errno = savedErrno;
    if (code) {
        FatalSignal *entry = nullptr;
        for (FatalSignal &e : fatalSignals)
            if (e.hostSignal == signum) entry = &e;
        if (entry == nullptr || !entry->installed) return;  // the filter handed it back
        // The C runtime turns only access violations, illegal instructions and arithmetic
        // faults into signals; for the others the filter's report is the only one, and the
        // retried instruction meets the previous action.
        if (code == EXCEPTION_STACK_OVERFLOW || code == EXCEPTION_IN_PAGE_ERROR) {
            restorePrevious(*entry);
            return;
        }
    }
    _KvFaulthandler_FatalSignal(signum);
    // Returning works for a fault (the instruction runs again) and for raise (the caller
    // raises again); a SIGSEGV another process sent would be reported and then forgotten.
    if (signum == SIGSEGV && !fatalSignals[3].installed && info != nullptr && info->si_code <= 0 &&
        info->si_pid != getpid())
        raise(signum);
}

const char *exceptionText(uint32_t code, char *buf) noexcept {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_IN_PAGE_ERROR: return "page error";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "float divide by zero";
    case EXCEPTION_FLT_OVERFLOW: return "float overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "int divide by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    default: break;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::memcpy(buf, "code 0x", 7);
    for (int i = 0; i < 8; i++) buf[7 + i] = hex[(code >> (4 * (7 - i))) & 0xF];
    buf[15] = '\0';
    return buf;
}

// Vectored exception handler: reports a fatal structured exception and lets the search go
// on, so the process's other handlers and the system still see it.
LONG exceptionFilter(kv::win::EXCEPTION_POINTERS *info) noexcept {
    uint32_t code = info->ExceptionRecord->ExceptionCode;
    // Not errors, or exceptions of language runtimes that their own handlers catch.
    if ((code & 0x80000000u) == 0 || code == 0xE06D7363u || code == 0xE0434352u) return EXCEPTION_CONTINUE_SEARCH;
    int fd = record.fd;
    char buf[16];
    writeText(fd, "Windows fatal exception: ");
    writeText(fd, exceptionText(code, buf));
    writeText(fd, "\n\n");
    // The access violation also reaches the C runtime's SIGSEGV: one report is enough.
    if (code == EXCEPTION_ACCESS_VIOLATION) restorePrevious(fatalSignals[3]);
    dumpFaultingThread(fd);
    return EXCEPTION_CONTINUE_SEARCH;
}

void installAlternateStack() noexcept {
    // Given to the first enabling thread only: two threads faulting at once on one shared
    // stack would overwrite each other's frames.
    static bool given = false;
    if (given) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one
    stack_t ours{};
    ours.ss_sp = alternateStack;
    ours.ss_size = sizeof alternateStack;
    if (sigaltstack(&ours, nullptr) == 0) given = true;  // without one, an overflow just kills
}

void releaseFile(KvObject *&file) noexcept { Kv_CLEAR(file); }

// A child forked without exec has no watchdog thread, yet finds the running lock held for
// its parent's: a cancel, a new schedule or the shutdown would wait for ever for a thread
// that is not there. The child starts armed but idle: the cancel lock held by the scheduling
// side with nobody parked on it, the running lock free.
void watchdogGoneInChild() noexcept {
    auto &w = record.watchdog;
    if (auto *running = static_cast<KvMutex *>(w.running_lock))
        __atomic_store_n(&running->_bits, _Kv_UNLOCKED, __ATOMIC_RELAXED);
    if (auto *cancel = static_cast<KvMutex *>(w.cancel_lock)) __atomic_store_n(&cancel->_bits, _Kv_LOCKED, __ATOMIC_RELAXED);
}

struct ForkHook {
    ForkHook() noexcept { pthread_atfork(nullptr, nullptr, watchdogGoneInChild); }
} forkHook;

}  // namespace

_KvFaultHandlerRecord &state() noexcept { return record; }

int enableHandlers() noexcept {
    if (record.enabled) return 0;
    record.enabled = 1;
    installAlternateStack();
    // The host handler goes in first, so that ours chains to it and removing ours puts it
    // back: native calls keep their fault guard whether or not we are enabled.
    kv::win::InstallHostFaultHandler();
    for (FatalSignal &entry : fatalSignals) {
        struct sigaction action{};
        action.sa_sigaction = hostHandler;
        sigemptyset(&action.sa_mask);
        // On the alternate stack for overflows; not deferred, so that re-raising from the
        // handler reaches the restored previous action at once.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        if (sigaction(entry.hostSignal, &action, &entry.previous) != 0) {
            KvErr_SetFromErrnoWithFilenameObjects(KvExc_RuntimeError, nullptr, nullptr);
            return -1;
        }
        entry.installed = 1;
    }
    record.exception_handler = kv::win::AddVectoredExceptionHandler(1, exceptionFilter);
    return 0;
}

bool disableHandlers() noexcept {
    if (!record.enabled) return false;
    record.enabled = 0;
    for (FatalSignal &entry : fatalSignals) restorePrevious(entry);
    if (record.exception_handler) {
        kv::win::RemoveVectoredExceptionHandler(record.exception_handler);
        record.exception_handler = nullptr;
    }
    releaseFile(record.file);
    return true;
}

void watchdogThread(void *) noexcept {
    auto &w = record.watchdog;
    int64_t timeout = w.timeout_us;
    if (timeout > KV_TIMEOUT_MAX_US) timeout = KV_TIMEOUT_MAX_US;
    for (;;) {
        int got = KvThread_acquire_lock_timed(w.cancel_lock, timeout, 0);
        if (got == KV_LOCK_ACQUIRED) {
            // Cancelled: the canceller takes the lock back after we let go of it.
            KvThread_release_lock(w.cancel_lock);
            break;
        }
        _Kv_WriteBytesToFd(w.fd, w.header, static_cast<size_t>(w.header_length));
        const char *error = KvUnstable_DumpTracebackThreads(w.fd, w.interp, nullptr, w.max_threads);
        if (w.exit) _exit(1);
        if (!w.repeat || error != nullptr) break;
    }
    KvThread_release_lock(w.running_lock);
}

void cancelWatchdog() noexcept {
    auto &w = record.watchdog;
    if (w.cancel_lock == nullptr) return;
    // Wakes the watchdog, waits for its end through the running lock, then re-arms the
    // cancel lock for the next schedule.
    KvThread_release_lock(w.cancel_lock);
    KvThread_acquire_lock(w.running_lock, 1);
    KvThread_release_lock(w.running_lock);
    KvThread_acquire_lock(w.cancel_lock, 1);
    releaseFile(w.file);
    if (w.header) {
        KvMem_Free(w.header);
        w.header = nullptr;
    }
}

}  // namespace kv::faulthandler

extern "C" {

_KvFaultHandlerRecord *_KvFaulthandler_Record(void) KV_NOEXCEPT { return &kv::faulthandler::record; }

void _KvFaulthandler_FatalSignal(int signum) KV_NOEXCEPT {
    using namespace kv::faulthandler;
    int savedErrno = errno;
    if (!record.enabled) return;
    FatalSignal *entry = nullptr;
    for (FatalSignal &e : fatalSignals)
        if (e.hostSignal == signum) entry = &e;
    if (entry == nullptr) return;
    // Put the previous action back first: the next delivery of the signal goes to it.
    restorePrevious(*entry);
    int fd = record.fd;
    writeText(fd, "Fatal Kavrel error: ");
    writeText(fd, entry->name);
    writeText(fd, "\n\n");
    dumpFaultingThread(fd);
    _Kv_WriteExtensionModuleList(fd, record.interp);
    errno = savedErrno;
    // A segmentation fault repeats itself when the instruction runs again; the others are
    // raised once more so that the previous action sees them.
    if (signum != SIGSEGV) raise(signum);
}

int _KvFaulthandler_FileDescriptor(KvObject *file, KvObject **kept) KV_NOEXCEPT {
    *kept = nullptr;
    KvObject *stream;  // strong: fileno() and flush() may run code that drops the caller's
    if (file == nullptr || file == Kv_None) {
        KvObject *name = KvUnicode_FromString("stderr");
        if (!name) return -1;
        stream = KvSys_GetAttr(name);
        Kv_DECREF(name);
        if (stream == nullptr) return -1;
        if (stream == Kv_None) {
            Kv_DECREF(stream);
            KvErr_SetString(KvExc_RuntimeError, "sys.stderr is None");
            return -1;
        }
    } else if (KvLong_Check(file)) {
        if (KvBool_Check(file) &&
            KvErr_WarnEx(KvExc_RuntimeWarning, "bool is used as a file descriptor", 1) < 0)
            return -1;
        int fd = KvLong_AsInt(file);
        if (fd == -1 && KvErr_Occurred()) return -1;
        if (fd < 0) {
            KvErr_SetString(KvExc_ValueError, "file is not a valid file descriptor");
            return -1;
        }
        return fd;
    } else {
        stream = Kv_NewRef(file);
    }
    KvObject *result = KvObject_CallMethod(stream, "fileno", nullptr);
    if (result == nullptr) {
        Kv_DECREF(stream);
        return -1;
    }
    int fd = -1;
    if (KvLong_Check(result)) {
        fd = KvLong_AsInt(result);
        if (fd == -1 && KvErr_Occurred()) KvErr_Clear();
    }
    Kv_DECREF(result);
    if (fd < 0) {
        Kv_DECREF(stream);
        KvErr_SetString(KvExc_RuntimeError, "file.fileno() is not a valid file descriptor");
        return -1;
    }
    result = KvObject_CallMethod(stream, "flush", nullptr);
    if (result) Kv_DECREF(result);
    else KvErr_Clear();  // a stream that cannot flush still has a usable descriptor
    *kept = stream;
    return fd;
}

KvStatus _KvFaulthandler_Init(int enable) KV_NOEXCEPT {
    auto &w = kv::faulthandler::record.watchdog;
    w = {};
    if (enable == 1) {
        KvObject *func = KvImport_ImportModuleAttrString("faulthandler", "enable");
        KvObject *result = func ? KvObject_CallNoArgs(func) : nullptr;
        Kv_XDECREF(func);
        if (result == nullptr) {
            KvErr_Clear();
            return KvStatus{1, "_KvFaulthandler_Init", "failed to enable faulthandler", 0};
        }
        Kv_DECREF(result);
    }
    return KvStatus_Ok();
}

void _KvFaulthandler_Shutdown(void) KV_NOEXCEPT {
    using namespace kv::faulthandler;
    auto &w = record.watchdog;
    if (w.cancel_lock != nullptr) {
        cancelWatchdog();
        KvThread_release_lock(w.cancel_lock);
        KvThread_free_lock(w.cancel_lock);
        w.cancel_lock = nullptr;
    }
    if (w.running_lock != nullptr) {
        KvThread_free_lock(w.running_lock);
        w.running_lock = nullptr;
    }
    disableHandlers();
}

}  // extern "C"
