// windows/winapi_fault.cpp: vectored exception handlers, RaiseException, and the bridge that
// turns a hardware fault signal into the structured exception Windows would raise for it.
// Registrations live in a fixed table changed under a mutex; every change publishes an
// ordered copy of the handlers in one of two snapshots, so that a fault signal handler can
// read the handlers without a lock or an allocation. A reader racing with two changes in a
// row may see a torn snapshot; only a crash that coincides with (un)registration can, and
// the worst outcome is a handler skipped or called twice on a dying process.

#include "winapi.h"
#include "winapi_fork.h"
#include "winapi_mapping.h"
#include "winapi_names.h"

#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <mutex>

namespace kv::win {
namespace {

constexpr int kMaxHandlers = 32;
// A fault this close below the interrupted stack pointer is the stack running into its guard.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

struct Registration {
    PVECTORED_EXCEPTION_HANDLER handler;
    bool used;
};

struct Snapshot {
    int count;
    PVECTORED_EXCEPTION_HANDLER handlers[kMaxHandlers];
};

std::mutex registrationMutex;
Registration registrations[kMaxHandlers];  // a handle is the address of its entry
int order[kMaxHandlers];                    // registration indices, calling order
int orderCount = 0;
Snapshot snapshots[2];
std::atomic<int> published{0};
unsigned abortBehavior = 3;  // the C runtime starts with message and fault report on

// Caller holds registrationMutex.
void publish() noexcept {
    int next = 1 - published.load(std::memory_order_relaxed);
    Snapshot &s = snapshots[next];
    s.count = orderCount;
    for (int i = 0; i < orderCount; i++) s.handlers[i] = registrations[order[i]].handler;
    published.store(next, std::memory_order_release);
}

// True when a handler continued the exception. No lock, no allocation.
bool dispatch(EXCEPTION_RECORD *record) noexcept {
    Snapshot local;
    const Snapshot &s = snapshots[published.load(std::memory_order_acquire)];
    local.count = s.count < 0 || s.count > kMaxHandlers ? 0 : s.count;
    for (int i = 0; i < local.count; i++) local.handlers[i] = s.handlers[i];
    EXCEPTION_POINTERS info{record, nullptr};
    for (int i = 0; i < local.count; i++)
        if (local.handlers[i] && local.handlers[i](&info) == EXCEPTION_CONTINUE_EXECUTION) return true;
    return false;
}

// An access violation carries, as on Windows, whether it wrote and the address it touched.
BOOL dispatchFault(DWORD code, void *address, const uintptr_t *detail) noexcept {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionAddress = address;
    if (detail != nullptr) {
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = detail[0];
        record.ExceptionInformation[1] = detail[1];
    }
    // Faults cannot be resumed past: continuing retries the instruction.
    return dispatch(&record) ? 1 : 0;
}

// The C runtime's signal for an unhandled exception code, or 0.
int hostSignalForCode(DWORD code) noexcept {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return SIGSEGV;
    case EXCEPTION_ILLEGAL_INSTRUCTION: return SIGILL;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW: return SIGFPE;
    default: return 0;
    }
}

[[noreturn]] void endUnhandled(DWORD code) noexcept {
    if (int sig = hostSignalForCode(code)) {
        // A handler still installed for the signal sees it first, as the C runtime's
        // exception filter would let it; then the default action ends the process.
        ::raise(sig);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    ::_exit(static_cast<int>(code & 0xFF));
}

}  // namespace

void *AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) noexcept {
    std::lock_guard<std::mutex> guard(registrationMutex);
    int slot = -1;
    for (int i = 0; i < kMaxHandlers && slot < 0; i++)
        if (!registrations[i].used) slot = i;
    if (slot < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    registrations[slot] = {handler, true};
    if (first) {
        for (int i = orderCount; i > 0; i--) order[i] = order[i - 1];
        order[0] = slot;
    } else {
        order[orderCount] = slot;
    }
    orderCount++;
    publish();
    return &registrations[slot];
}

ULONG RemoveVectoredExceptionHandler(void *handle) noexcept {
    std::lock_guard<std::mutex> guard(registrationMutex);
    for (int i = 0; i < orderCount; i++) {
        if (&registrations[order[i]] != handle) continue;
        registrations[order[i]] = {nullptr, false};
        for (int j = i; j + 1 < orderCount; j++) order[j] = order[j + 1];
        orderCount--;
        publish();
        return 1;
    }
    return 0;
}

void RaiseException(DWORD code, DWORD flags, DWORD nargs, const uintptr_t *args) noexcept {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = __builtin_return_address(0);
    if (nargs > EXCEPTION_MAXIMUM_PARAMETERS) nargs = EXCEPTION_MAXIMUM_PARAMETERS;
    record.NumberParameters = args ? nargs : 0;
    for (DWORD i = 0; i < record.NumberParameters; i++) record.ExceptionInformation[i] = args[i];
    if (!dispatch(&record)) endUnhandled(code);
    if (!(record.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
    // Continuing what cannot continue is itself an error; one that is continued again
    // ends the process rather than nesting without end.
    EXCEPTION_RECORD nested{};
    nested.ExceptionCode = EXCEPTION_NONCONTINUABLE_EXCEPTION;
    nested.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    nested.ExceptionRecord = &record;
    nested.ExceptionAddress = record.ExceptionAddress;
    dispatch(&nested);
    endUnhandled(EXCEPTION_NONCONTINUABLE_EXCEPTION);
}

DWORD ExceptionCodeFromFault(int hostSignal, const void *siginfo, const void *ucontext) noexcept {
    const auto *info = static_cast<const siginfo_t *>(siginfo);
    // si_code 0 or less: sent by a process (kill, raise), not raised by the processor.
    if (info == nullptr || info->si_code <= 0) return 0;
    switch (hostSignal) {
    case SIGSEGV: {
        if (ucontext != nullptr) {
            const auto *uc = static_cast<const ucontext_t *>(ucontext);
            auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
            auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
            if (addr <= sp && sp - addr < kStackOverflowReach) return EXCEPTION_STACK_OVERFLOW;
        }
        return EXCEPTION_ACCESS_VIOLATION;
    }
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        default: return EXCEPTION_FLT_INVALID_OPERATION;
        }
    // The trap flag's trap: the processor reports the step through the debug status, which
    // the host passes on as TRAP_TRACE. A breakpoint (int3, SI_KERNEL) or a hardware
    // breakpoint gives 0 and stays with the debugger or the default action.
    case SIGTRAP: return info->si_code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : 0;
    default: return 0;
    }
}

BOOL DispatchFaultException(DWORD code, void *address) noexcept { return dispatchFault(code, address, nullptr); }

namespace {

thread_local FaultGuard *armedGuard = nullptr;
// The signal whose shared steps a handler already ran for the fault being delivered: a
// handler that chains to another must not run the vectored handlers twice.
thread_local int dispatchedSignal = 0;

// SIGTRAP for the single-step trap; a breakpoint goes on to the previous action untouched.
constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kGuardedCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];
struct sigaction fallbackActions[kGuardedCount];
std::atomic<bool> hostHandlerInstalled{false};

void hostFaultHandler(int signum, siginfo_t *info, void *ucontext) noexcept {
    // Either a handler above this one ran the shared steps, or they run here. Their mark
    // stays set while the fallback runs, so that a fallback beginning with them (the C
    // runtime's signal layer) does not run them a second time.
    if (dispatchedSignal != signum) {
        DWORD code = 0;
        int savedErrno = errno;
        if (HostFaultDispatch(signum, info, ucontext, &code)) return;
        errno = savedErrno;
        dispatchedSignal = signum;
    }
    int slot = 0;
    while (slot < kGuardedCount - 1 && kGuardedSignals[slot] != signum) slot++;
    const struct sigaction &previous = fallbackActions[slot];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(signum, info, ucontext);
        dispatchedSignal = 0;
        return;
    }
    dispatchedSignal = 0;
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler != SIG_DFL) {
        previous.sa_handler(signum);
        return;
    }
    // The default action: a fault repeats when the instruction runs again, a sent signal
    // is raised once more (it stays blocked until this handler returns). A trap reports an
    // instruction that has completed, so it is raised once more too.
    ::signal(signum, SIG_DFL);
    if (info == nullptr || info->si_code <= 0 || signum == SIGTRAP) ::raise(signum);
}

}  // namespace

namespace {

// A stack overflow inside a guarded call can only be reported from another stack: each
// thread that arms a guard gets an alternate signal stack unless it has one already.
struct ThreadSignalStack {
    char *memory = nullptr;
    bool checked = false;
    ~ThreadSignalStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        free(memory);
    }
};
thread_local ThreadSignalStack threadSignalStack;

void ensureSignalStack() noexcept {
    ThreadSignalStack &s = threadSignalStack;
    if (s.checked) return;
    s.checked = true;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    constexpr size_t kSize = 64 * 1024;
    s.memory = static_cast<char *>(malloc(kSize));
    if (!s.memory) return;
    stack_t ours{};
    ours.ss_sp = s.memory;
    ours.ss_size = kSize;
    if (sigaltstack(&ours, nullptr) != 0) {
        free(s.memory);
        s.memory = nullptr;
    }
}

void armGuard(FaultGuard *guard, bool memoryOnly, uintptr_t low, uintptr_t high) noexcept {
    ensureSignalStack();
    // A mark left by a fault whose handlers never came back must not make a fault inside
    // this guard skip the steps that take it.
    dispatchedSignal = 0;
    guard->code = 0;
    guard->information[0] = guard->information[1] = 0;
    guard->low = low;
    guard->high = high;
    guard->memoryOnly = memoryOnly;
    guard->previous = armedGuard;
    armedGuard = guard;
}

bool memoryGuardTakes(const FaultGuard *guard, DWORD code, uintptr_t address) noexcept {
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR) return false;
    return guard->high == 0 || (address >= guard->low && address < guard->high);
}

[[noreturn]] void leaveThrough(FaultGuard *guard, DWORD code, const uintptr_t *detail) noexcept {
    // Guards armed inside this one are left behind with the frames the jump discards.
    dispatchedSignal = 0;
    armedGuard = guard->previous;
    guard->code = code;
    guard->information[0] = detail[0];
    guard->information[1] = detail[1];
    siglongjmp(guard->jump, 1);
}

}  // namespace

void ArmFaultGuard(FaultGuard *guard) noexcept { armGuard(guard, false, 0, 0); }

void ArmMemoryFaultGuard(FaultGuard *guard, const void *within, SIZE_T length) noexcept {
    auto low = reinterpret_cast<uintptr_t>(within);
    armGuard(guard, true, low, within ? low + length : 0);
}

void DisarmFaultGuard(FaultGuard *guard) noexcept {
    if (armedGuard == guard) armedGuard = guard->previous;
}

void InstallHostFaultHandler() noexcept {
    if (hostHandlerInstalled.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(registrationMutex);
    if (hostHandlerInstalled.load(std::memory_order_relaxed)) return;
    for (int i = 0; i < kGuardedCount; i++) {
        struct sigaction action{};
        action.sa_sigaction = hostFaultHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(kGuardedSignals[i], &action, &fallbackActions[i]);
    }
    hostHandlerInstalled.store(true, std::memory_order_release);
}

int HostFaultDispatch(int hostSignal, void *siginfo, void *ucontext, DWORD *code) noexcept {
    auto *info = static_cast<siginfo_t *>(siginfo);
    *code = ExceptionCodeFromFault(hostSignal, info, ucontext);
    dispatchedSignal = hostSignal;
    if (*code == 0) return 0;
    if (*code == EXCEPTION_SINGLE_STEP && ucontext != nullptr) {
        // Windows shows the step with the trap flag already clear: a handler that continues
        // resumes without stepping on, unless it sets the flag again.
        static_cast<ucontext_t *>(ucontext)->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(0x100);
    }
    uintptr_t write = 0;
    if (ucontext != nullptr && (*code == EXCEPTION_ACCESS_VIOLATION || *code == EXCEPTION_IN_PAGE_ERROR)) {
        const auto *uc = static_cast<const ucontext_t *>(ucontext);
        write = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;   // the page fault's write bit
    }
    uintptr_t detail[2] = {write, reinterpret_cast<uintptr_t>(info->si_addr)};
    // An expected fault goes back to the operation that expected it before any handler
    // could take it for a crash.
    for (FaultGuard *guard = armedGuard; guard != nullptr && guard->memoryOnly; guard = guard->previous)
        if (memoryGuardTakes(guard, *code, detail[1])) leaveThrough(guard, *code, detail);
    // A page of a mapped file that shrank under the map, touched by code that is not guarded
    // (a consumer of the map's buffer): the view layer puts zero pages in its place and the
    // access goes on, so the map's users see an error and not a crash.
    // The same goes for the record of a named object whose file was cut short.
    if (*code == EXCEPTION_IN_PAGE_ERROR &&
        (ReplaceVanishedViewPages(info->si_addr) || RestoreCutNameRecord(info->si_addr))) {
        dispatchedSignal = 0;
        return 1;
    }
    if (dispatchFault(*code, info->si_addr, detail)) {
        dispatchedSignal = 0;
        return 1;
    }
    // Breakpoints never get this far (their code is 0): they stay with the debugger.
    for (FaultGuard *guard = armedGuard; guard != nullptr; guard = guard->previous)
        if (!guard->memoryOnly) leaveThrough(guard, *code, detail);
    return 0;
}

int HostFaultDispatchOnce(int hostSignal, void *siginfo, void *ucontext) noexcept {
    if (dispatchedSignal == hostSignal) {   // a handler that chained here ran them
        dispatchedSignal = 0;
        return 0;
    }
    DWORD code = 0;
    int continued = HostFaultDispatch(hostSignal, siginfo, ucontext, &code);
    dispatchedSignal = 0;
    return continued;
}

int RestoreHostFaultHandler(int hostSignal) noexcept {
    if (!hostHandlerInstalled.load(std::memory_order_acquire)) return 0;
    for (int sig : kGuardedSignals) {
        if (sig != hostSignal) continue;
        struct sigaction action{};
        action.sa_sigaction = hostFaultHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        return sigaction(hostSignal, &action, nullptr) == 0 ? 1 : 0;
    }
    return 0;
}

// A child forked while another thread registers a handler or installs the host handler (the
// first named object, view or guarded call of a process does) would wait for the lock for
// ever at its own first one: the fork waits for the registration to end.
void FaultHandlerAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: registrationMutex.lock(); break;
    case ForkStep::Parent:
    case ForkStep::Child: registrationMutex.unlock(); break;
    }
}

int HostFaultHandlerHolds(int hostSignal) noexcept {
    struct sigaction current{};
    if (sigaction(hostSignal, nullptr, &current) != 0) return 0;
    return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == hostFaultHandler ? 1 : 0;
}

unsigned crtSetAbortBehavior(unsigned flags, unsigned mask) noexcept {
    unsigned previous = abortBehavior;
    abortBehavior = (abortBehavior & ~mask) | (flags & mask);
    return previous;
}

}  // namespace kv::win
