// windows/winapi_signal.cpp: the Windows C runtime's signal layer and events, on the host.
// Invariant: a supported signal whose C-runtime action is a function has the host action
// hostHandler (so has an ignored fault signal, and the default of a fault signal is the host
// fault handler once guards installed it); the function itself is kept in crtActions[] under
// its Windows number.
// Everything hostHandler and SetEventInSignal touch is an atomic or a system call, so both may run
// inside an asynchronous signal handler on any thread.

#include "winapi.h"
#include "winapi_process.h"
#include "winapi_names.h"
#include "winapi_sync.h"
#include "winapi_handles.h"
#include "winapi_objects.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::win {
namespace {

constexpr int kCrtEinval = 22;

// One row per supported Windows signal: its number and the host signal that stands for it.
// The host's quit key (Ctrl+\) plays the console's Ctrl+Break.
struct SignalRow {
    int crt;
    int host;
};
constexpr SignalRow kSignals[] = {
    {CRT_SIGINT, SIGINT},   {CRT_SIGILL, SIGILL},    {CRT_SIGFPE, SIGFPE},   {CRT_SIGSEGV, SIGSEGV},
    {CRT_SIGTERM, SIGTERM}, {CRT_SIGBREAK, SIGQUIT}, {CRT_SIGABRT, SIGABRT},
};

std::atomic<CrtSignalHandler> crtActions[CRT_NSIG];
// Host actions installed from elsewhere, as last seen; written only by the setters.
struct sigaction foreignActions[CRT_NSIG];

// The thread that owns the console's input; zero-initialised means "none".
std::atomic<bool> haveConsoleThread{false};
pthread_t consoleThread;

bool isConsoleEvent(int host) noexcept { return host == SIGINT || host == SIGQUIT; }

// The signals a processor fault arrives as, which the fault guards rely on.
bool isFaultSignal(int host) noexcept { return host == SIGSEGV || host == SIGFPE || host == SIGILL; }

void setHostAction(int host, void (*action)(int, siginfo_t *, void *), void (*plain)(int)) noexcept {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    if (action != nullptr) {
        sa.sa_sigaction = action;
        // No restart: a console read cut short by Ctrl+C must return to its caller, as the
        // Windows console ends a read when the key is pressed.
        sa.sa_flags = SA_SIGINFO;
        // A stack overflow inside a guarded call can only be reported from the signal stack.
        if (isFaultSignal(host)) sa.sa_flags |= SA_ONSTACK;
    } else {
        sa.sa_handler = plain;
    }
    sigaction(host, &sa, nullptr);
}

// Once guards have put the host fault handler in place, it is the default action of a fault
// signal: it falls back to the real default for faults that no guard takes.
void setDefaultAction(int host) noexcept {
    if (!isFaultSignal(host) || !RestoreHostFaultHandler(host)) setHostAction(host, nullptr, SIG_DFL);
}

void hostHandler(int host, siginfo_t *info, void *ucontext) noexcept {
    int savedErrno = errno;
    // A fault inside a guarded region belongs to its guard whatever the program asked for
    // the signal, as a structured exception is handled before the C runtime sees it. This
    // comes before any action changes here: a guard that takes the fault does not return.
    if (isFaultSignal(host) && HostFaultDispatchOnce(host, info, ucontext)) {
        errno = savedErrno;
        return;
    }
    // Ctrl+C from the terminal (or another process) lands on whichever thread the host
    // picks; the console's reader is the one that must wake up, so it is handed over.
    // A signal raised by a thread (tgkill) stays with that thread, as raise() does.
    if (isConsoleEvent(host) && info != nullptr && info->si_code != SI_TKILL &&
        haveConsoleThread.load(std::memory_order_acquire) && !pthread_equal(pthread_self(), consoleThread)) {
        if (pthread_kill(consoleThread, host) == 0) {
            errno = savedErrno;
            return;
        }
    }
    int crt = CrtSignalFromHost(host);
    // The C runtime resets the action to the default before the handler runs; the handler
    // installs itself again if it wants the next delivery.
    CrtSignalHandler handler = crt > 0 ? crtActions[crt].exchange(CRT_SIG_DFL) : CRT_SIG_DFL;
    if (handler == CRT_SIG_IGN) {
        crtActions[crt].store(CRT_SIG_IGN);
        // An ignored fault would only repeat: it ends the process, as the host's would.
        if (isFaultSignal(host) && info != nullptr && info->si_code > 0) setHostAction(host, nullptr, SIG_DFL);
        errno = savedErrno;
        return;
    }
    if (handler == CRT_SIG_DFL) {
        setHostAction(host, nullptr, SIG_DFL);
        // Nobody claimed it: the default action ends the process as the signal says.
        RestoreConsoleTerminal();  // a terminal left in raw mode would outlive the process
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, host);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(host);
        errno = savedErrno;
        return;
    }
    setDefaultAction(host);
    handler(crt);
    errno = savedErrno;
}

// ---- events ----

// An event's state is a futex word: in the event itself when unnamed, in its name's record,
// shared with other processes, when named.
struct EventObject {
    EventState own;
    EventState *state;    // &own, or the state in the name's record
    NamedObject *named;   // the name held, or null
};

void destroyEvent(void *record) noexcept {
    auto *e = static_cast<EventObject *>(record);
    if (e->named) ReleaseName(e->named);
    delete e;
}

long futexCall(std::atomic<int32_t> *word, int op, int32_t value, const timespec *timeout) noexcept {
    return syscall(SYS_futex, reinterpret_cast<int32_t *>(word), op, value, timeout, nullptr, 0);
}

/// FUTEX_PRIVATE_FLAG for a word only this process sees: a wait and a wake must agree.
int futexScope(const EventObject *e) noexcept { return e->named ? 0 : FUTEX_PRIVATE_FLAG; }

/// Uses up an auto-reset event; under the take lock.
bool claimLocked(EventObject *e) noexcept {
    if (e->state->manualReset) return e->state->signalled.load(std::memory_order_acquire) == 1;
    int32_t one = 1;
    return e->state->signalled.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
}

/// Uses up the event when it is set: WAIT_OBJECT_0, WAIT_TIMEOUT, or kWaitLockBusy when a set
/// auto-reset event's record lock stayed held in another process.
DWORD claim(EventObject *e) noexcept {
    // An event that is not set is left alone, its record's lock too: a waiter then sleeps on
    // its word, which the set wakes.
    if (e->state->signalled.load(std::memory_order_acquire) != 1) return WAIT_TIMEOUT;
    if (e->state->manualReset) return WAIT_OBJECT_0;
    TakeLock lock(e->named, LockWait::UnlessStopped);
    if (!lock.held()) return kWaitLockBusy;
    return claimLocked(e) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

/// Sets the event and wakes its waiters; an atomic store and futex wakes, with errno kept.
void signalEvent(EventObject *e) noexcept {
    int savedErrno = errno;
    e->state->signalled.store(1, std::memory_order_release);
    futexCall(&e->state->signalled, FUTEX_WAKE | futexScope(e), INT_MAX, nullptr);
    NotifyWaiters();
    errno = savedErrno;
}

DWORD waitEvent(EventObject *e, DWORD ms) noexcept {
    const timespec deadline = ms != INFINITE ? MonotonicDeadline(ms) : timespec{};
    const int64_t deadlineNs =
        ms != INFINITE ? static_cast<int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec : INT64_MAX;
    for (;;) {
        DWORD r = claim(e);
        if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0;
        timespec rel{};
        const timespec *timeout = nullptr;
        if (ms != INFINITE) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            rel.tv_sec = deadline.tv_sec - now.tv_sec;
            rel.tv_nsec = deadline.tv_nsec - now.tv_nsec;
            if (rel.tv_nsec < 0) {
                rel.tv_sec--;
                rel.tv_nsec += 1000000000L;
            }
            if (rel.tv_sec < 0) return claim(e) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            timeout = &rel;
        }
        // The event is set, so its word would not keep this wait asleep while the lock is busy.
        if (r == kWaitLockBusy) {
            SleepWhileLockBusy(deadlineNs);
            continue;
        }
        // A wake-up, a changed word, a timeout or a host signal all lead back to the test.
        futexCall(&e->state->signalled, FUTEX_WAIT | futexScope(e), 0, timeout);
    }
}

// A Windows process starts with every C-runtime action at the default, whatever its parent
// did; the host lets a child inherit "ignore" (a shell does that for its background jobs).
// The first look at a signal in this process turns such an inherited ignore back into the
// default, so the runtime sees what a Windows process sees.
std::atomic<bool> seen[CRT_NSIG];

// The host action of a supported signal, seen as a C-runtime action. One installed on the
// host from elsewhere is kept in foreignActions[] so that it can be put back unchanged.
CrtSignalHandler currentAction(int sig, int host) noexcept {
    struct sigaction old{};
    sigaction(host, nullptr, &old);
    bool info = (old.sa_flags & SA_SIGINFO) != 0;
    bool first = !seen[sig].exchange(true);
    if (!info && old.sa_handler == SIG_IGN && first) {
        setHostAction(host, nullptr, SIG_DFL);
        return CRT_SIG_DFL;
    }
    if (!info && old.sa_handler == SIG_DFL) return CRT_SIG_DFL;
    if (!info && old.sa_handler == SIG_IGN) return CRT_SIG_IGN;
    // Under the host fault handler lies the action it falls back to: ours, or the default.
    if (info && (old.sa_sigaction == hostHandler || HostFaultHandlerHolds(host))) return crtActions[sig].load();
    foreignActions[sig] = old;
    return info ? reinterpret_cast<CrtSignalHandler>(reinterpret_cast<void (*)()>(old.sa_sigaction)) : old.sa_handler;
}

bool isForeign(int sig, CrtSignalHandler handler) noexcept {
    const struct sigaction &saved = foreignActions[sig];
    if (saved.sa_flags & SA_SIGINFO)
        return reinterpret_cast<CrtSignalHandler>(reinterpret_cast<void (*)()>(saved.sa_sigaction)) == handler;
    return saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN && saved.sa_handler == handler;
}

}  // namespace

int HostSignalFromCrt(int crtSignal) noexcept {
    for (const SignalRow &row : kSignals)
        if (row.crt == crtSignal) return row.host;
    return 0;
}

int CrtSignalFromHost(int hostSignal) noexcept {
    for (const SignalRow &row : kSignals)
        if (row.host == hostSignal) return row.crt;
    return 0;
}

CrtSignalHandler crtSignal(int sig, CrtSignalHandler handler) noexcept {
    int host = HostSignalFromCrt(sig);
    if (host == 0 || handler == CRT_SIG_ERR) {
        errno = kCrtEinval;
        return CRT_SIG_ERR;
    }
    // The previous action is read from the host, so that one installed there directly
    // (an embedding program, the fault handler) is reported as what it is.
    bool restoreForeign = isForeign(sig, handler);
    struct sigaction foreign = foreignActions[sig];
    CrtSignalHandler previous = currentAction(sig, host);
    if (restoreForeign) {
        crtActions[sig].store(CRT_SIG_DFL);
        sigaction(host, &foreign, nullptr);
    } else {
        crtActions[sig].store(handler);
        if (handler == CRT_SIG_DFL) setDefaultAction(host);
        // An ignored fault signal keeps our handler, so that guards still see the fault.
        else if (handler == CRT_SIG_IGN && !isFaultSignal(host)) setHostAction(host, nullptr, SIG_IGN);
        else setHostAction(host, hostHandler, nullptr);
    }
    return previous;
}

CrtSignalHandler crtQuerySignal(int sig) noexcept {
    int host = HostSignalFromCrt(sig);
    if (host == 0) {
        errno = kCrtEinval;
        return CRT_SIG_ERR;
    }
    return currentAction(sig, host);
}

int crtRaise(int sig) noexcept {
    int host = HostSignalFromCrt(sig);
    if (host == 0) {
        errno = kCrtEinval;
        return -1;
    }
    // raise() runs the handler on this thread before it returns, as the C runtime does.
    return raise(host) == 0 ? 0 : (errno = kCrtEinval, -1);
}

void SetConsoleControlThread() noexcept {
    consoleThread = pthread_self();
    haveConsoleThread.store(true, std::memory_order_release);
}

void ClearConsoleControlThread() noexcept { haveConsoleThread.store(false, std::memory_order_release); }

// ---- waitable timers ----

namespace {

constexpr int64_t kNotArmed = INT64_MAX;

struct TimerObject {
    int32_t manualReset;
    std::atomic<int64_t> due;  // monotonic nanoseconds, kNotArmed when not armed
};

void destroyTimer(void *record) noexcept { delete static_cast<TimerObject *>(record); }

// The events, timers, mutexes and shared semaphores among the handles of one wait, each held
// by a reference for the whole wait (all null for a handle of another kind).
struct HeldObjects {
    EventObject *events[MAXIMUM_WAIT_OBJECTS];
    TimerObject *timers[MAXIMUM_WAIT_OBJECTS];
    MutexObject *mutexes[MAXIMUM_WAIT_OBJECTS];
    SharedSemaphore *semaphores[MAXIMUM_WAIT_OBJECTS];
    const HANDLE *handles;
    DWORD count;
    HeldObjects(const HANDLE *hs, DWORD n) noexcept : handles(hs), count(n) {
        for (DWORD i = 0; i < n; i++) {
            events[i] = static_cast<EventObject *>(ReferenceObject(hs[i], ObjectType::Event));
            timers[i] = events[i] ? nullptr : static_cast<TimerObject *>(ReferenceObject(hs[i], ObjectType::Timer));
            mutexes[i] = events[i] || timers[i] ? nullptr
                                                : static_cast<MutexObject *>(ReferenceObject(hs[i], ObjectType::Mutex));
            semaphores[i] = events[i] || timers[i] || mutexes[i]
                                ? nullptr
                                : static_cast<SharedSemaphore *>(ReferenceObject(hs[i], ObjectType::SharedSemaphore));
        }
    }
    ~HeldObjects() {
        for (DWORD i = 0; i < count; i++)
            if (events[i] || timers[i] || mutexes[i] || semaphores[i]) ReleaseObject(handles[i]);
    }
    HeldObjects(const HeldObjects &) = delete;
    HeldObjects &operator=(const HeldObjects &) = delete;
};

/// Under the take lock when the timer is auto-reset, so that using it up is one step with
/// whatever else a wait for all takes.
bool timerClaimLocked(TimerObject *t, int64_t now) noexcept {
    int64_t due = t->due.load(std::memory_order_acquire);
    if (due == kNotArmed || now < due) return false;
    if (!t->manualReset) return t->due.compare_exchange_strong(due, kNotArmed, std::memory_order_acq_rel);
    return true;
}

bool timerClaim(TimerObject *t, int64_t now) noexcept {
    if (t->manualReset) return timerClaimLocked(t, now);
    TakeLock lock(nullptr);
    return timerClaimLocked(t, now);
}

timespec relativeTo(int64_t deadline, int64_t now) noexcept {
    int64_t rel = deadline > now ? deadline - now : 0;
    return timespec{static_cast<time_t>(rel / 1000000000), static_cast<long>(rel % 1000000000)};
}

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#ifndef FUTEX_32
#define FUTEX_32 2
#endif

// One word of a sleep on several (the kernel's futex_waitv record).
struct WaitWord {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};

std::atomic<bool> noWaitv{false};   // the host kernel lacks the call: sleeps are bounded instead

// The words one wait sleeps on: the process-wide wake-up counter, which every change made in
// this process advances, and the words of named objects in the wait, which other processes
// change without touching that counter.
class Sleeper {
public:
    Sleeper(const HeldObjects &held, DWORD count) noexcept {
        add(WaitGenerationWord(), false);
        for (DWORD i = 0; i < count; i++) {
            if (EventObject *e = held.events[i]; e && e->named) add(&e->state->signalled, true);
            if (MutexObject *m = held.mutexes[i]) {
                bool shared = false;
                std::atomic<int32_t> *word = MutexReleaseWord(m, &shared);
                if (shared) add(word, true);
            }
            if (SharedSemaphore *s = held.semaphores[i]) add(SharedSemaphoreCountWord(s), true);
        }
    }
    /// Reads every word, before the objects are looked at: a change after this ends the
    /// next sleep at once.
    void look() noexcept {
        for (size_t i = 0; i < count_; i++)
            words_[i].value = static_cast<uint32_t>(
                __atomic_load_n(reinterpret_cast<int32_t *>(static_cast<uintptr_t>(words_[i].address)), __ATOMIC_ACQUIRE));
    }
    /// Sleeps until a word changes, the monotonic deadline (kNotArmed: none) or a signal.
    void sleep(int64_t deadline, int64_t now) noexcept {
        if (count_ > 1 && !noWaitv.load(std::memory_order_relaxed)) {
            timespec at{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
            long rc = syscall(SYS_futex_waitv, words_, count_, 0, deadline == kNotArmed ? nullptr : &at,
                              CLOCK_MONOTONIC);
            if (rc >= 0 || errno != ENOSYS) return;
            noWaitv.store(true, std::memory_order_relaxed);
        }
        // Only the counter can be slept on: what other processes change is looked at again
        // every few milliseconds.
        if (count_ > 1 && (deadline == kNotArmed || deadline - now > kSharedPoll)) deadline = now + kSharedPoll;
        timespec rel{};
        if (deadline != kNotArmed) rel = relativeTo(deadline, now);
        syscall(SYS_futex, WaitGenerationWord(), FUTEX_WAIT_PRIVATE, static_cast<int32_t>(words_[0].value),
                deadline == kNotArmed ? nullptr : &rel, nullptr, 0);
    }

private:
    static constexpr int64_t kSharedPoll = 5000000;
    void add(void *word, bool shared) noexcept {
        words_[count_++] = WaitWord{0, reinterpret_cast<uintptr_t>(word), FUTEX_32 | (shared ? 0u : FUTEX_PRIVATE_FLAG), 0};
    }
    WaitWord words_[1 + 2 * MAXIMUM_WAIT_OBJECTS];
    size_t count_ = 0;
};

/// Takes every object of a wait for all whose objects all looked ready, under the take lock
/// of all of them: nobody else can take or reset any of them meanwhile, so every step
/// succeeds. Only a process outside that rule (a record written over by hand) can make one
/// fail; then what this call took is given back and false returned. The index of the first
/// mutex taken over from an owner that ended goes to *abandoned.
bool takeAll(const HeldObjects &held, DWORD count, int64_t now, DWORD *abandoned) noexcept {
    int64_t dues[MAXIMUM_WAIT_OBJECTS];
    DWORD taken = 0;
    bool ok = true;
    for (; ok && taken < count; taken++) {
        DWORD i = taken;
        if (MutexObject *m = held.mutexes[i]) {
            DWORD r = TakeMutexLocked(m, true);
            ok = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
            if (r == WAIT_ABANDONED_0 && *abandoned == INFINITE) *abandoned = i;
        } else if (EventObject *e = held.events[i]) {
            ok = claimLocked(e);
        } else if (TimerObject *t = held.timers[i]) {
            dues[i] = t->due.load(std::memory_order_acquire);
            ok = timerClaimLocked(t, now);
        } else if (SharedSemaphore *s = held.semaphores[i]) {
            ok = TakeSharedSemaphoreLocked(s, true);
        }
    }
    if (ok) return true;
    for (DWORD i = 0; i + 1 < taken; i++) {   // the last one tried is the one that failed
        if (MutexObject *m = held.mutexes[i]) {
            GiveBackMutexLocked(m);
        } else if (EventObject *e = held.events[i]) {
            if (!e->state->manualReset) signalEvent(e);
        } else if (TimerObject *t = held.timers[i]) {
            if (!t->manualReset) t->due.store(dues[i], std::memory_order_release);
        } else if (SharedSemaphore *s = held.semaphores[i]) {
            GiveBackSharedSemaphoreLocked(s);
        }
    }
    *abandoned = INFINITE;
    return false;
}

// Waits on any mix of events, timers, mutexes and processes, for any one or for all. It
// sleeps on the shared wake-up counter, which every set event and released mutex advances,
// and on the words of named objects; processes do not wake it, so their ends are looked for
// every few milliseconds, and neither does a mutex's owner that ends, so an owned mutex is
// looked at again every few milliseconds.
DWORD waitGeneral(const HeldObjects &held, DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) noexcept {
    constexpr int64_t kProcessPoll = 5000000, kOwnerPoll = 10000000;
    const int64_t start = MonotonicNs();
    const int64_t timeout = milliseconds == INFINITE ? kNotArmed : start + static_cast<int64_t>(milliseconds) * 1000000;
    bool anyProcess = false;   // an end of a process comes without a wake-up here
    for (DWORD i = 0; i < count; i++)
        if (IsProcessObject(handles[i])) anyProcess = true;
    Sleeper sleeper(held, count);
    // The names among the objects, whose records' locks a wait for all takes with this
    // process's own, so that it looks at every object and takes them all in one step.
    NamedObject *names[MAXIMUM_WAIT_OBJECTS];
    DWORD namedCount = 0;
    for (DWORD i = 0; waitAll && i < count; i++) {
        if (EventObject *e = held.events[i]; e && e->named) names[namedCount++] = e->named;
        if (MutexObject *m = held.mutexes[i]; m && NameOfMutex(m)) names[namedCount++] = NameOfMutex(m);
    }
    SharedSemaphore *semaphores[MAXIMUM_WAIT_OBJECTS];
    DWORD semaphoreCount = 0;
    for (DWORD i = 0; waitAll && i < count; i++)
        if (held.semaphores[i]) semaphores[semaphoreCount++] = held.semaphores[i];
    for (;;) {
        sleeper.look();
        int64_t now = MonotonicNs();
        int64_t deadline = timeout;
        bool owned = false;   // a mutex another thread owns: its owner may end unseen
        bool busy = false;    // an object whose shared lock stayed held in another process
        if (!waitAll) {
            // The processes are looked at before anything else: an end stays, and whatever the
            // process did before it (a mutex its thread owned, now abandoned; an event it set)
            // is then there for the looks that follow. Looked at in their turn instead, a
            // process could end just after its mutex was found owned, and the wait would name
            // the process alone where the mutex, lower in the list, was abandoned first.
            bool ended[MAXIMUM_WAIT_OBJECTS];
            for (DWORD i = 0; i < count; i++)
                ended[i] = anyProcess && IsProcessObject(handles[i]) && WaitProcessObject(handles[i], 0) == WAIT_OBJECT_0;
            for (DWORD i = 0; i < count; i++) {
                if (EventObject *e = held.events[i]) {
                    DWORD r = claim(e);
                    if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
                    busy = busy || r == kWaitLockBusy;
                } else if (TimerObject *t = held.timers[i]) {
                    if (timerClaim(t, now)) return WAIT_OBJECT_0 + i;
                    int64_t due = t->due.load(std::memory_order_acquire);
                    if (due < deadline) deadline = due;
                } else if (MutexObject *m = held.mutexes[i]) {
                    DWORD r = TryTakeMutex(m, true);
                    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) return r + i;
                    if (r == kWaitLockBusy) busy = true;
                    else owned = true;
                } else if (SharedSemaphore *s = held.semaphores[i]) {
                    DWORD r = TryTakeSharedSemaphore(s);
                    if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
                    busy = busy || r == kWaitLockBusy;
                } else if (ended[i]) {
                    return WAIT_OBJECT_0 + i;
                }
            }
        } else if (TakeLock lock(names, namedCount, semaphores, semaphoreCount, LockWait::UnlessStopped); !lock.held()) {
            busy = true;
        } else {
            bool ready = true;
            DWORD abandoned = INFINITE;
            for (DWORD i = 0; ready && i < count; i++) {
                HANDLE h = handles[i];
                if (EventObject *e = held.events[i]) {
                    ready = e->state->signalled.load(std::memory_order_acquire) == 1;
                } else if (TimerObject *t = held.timers[i]) {
                    int64_t due = t->due.load(std::memory_order_acquire);
                    ready = due != kNotArmed && now >= due;
                    if (due < deadline) deadline = due;
                } else if (MutexObject *m = held.mutexes[i]) {
                    DWORD r = TakeMutexLocked(m, false);
                    ready = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
                    owned = !ready;
                } else if (SharedSemaphore *s = held.semaphores[i]) {
                    ready = TakeSharedSemaphoreLocked(s, false);
                } else {
                    ready = WaitProcessObject(h, 0) == WAIT_OBJECT_0;
                }
            }
            if (ready) ready = takeAll(held, count, now, &abandoned);
            if (ready) return abandoned == INFINITE ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
        }
        if (timeout != kNotArmed && now >= timeout) return WAIT_TIMEOUT;
        if (anyProcess && now + kProcessPoll < deadline) deadline = now + kProcessPoll;
        if (owned && now + kOwnerPoll < deadline) deadline = now + kOwnerPoll;
        // A holder that is resumed gives the lock up without changing a word slept on here.
        if (busy && now + kLockBusyPollNs < deadline) deadline = now + kLockBusyPollNs;
        // A wake-up, a changed word, a timeout or a host signal all lead back to the tests.
        sleeper.sleep(deadline, now);
    }
}

/// A handle on a new event over its own state or, with a name held, over the name's; the
/// hold passes to the event (and is given back when it cannot be made).
HANDLE newEvent(BOOL manualReset, BOOL initialState, NamedObject *named) noexcept {
    auto *e = new (std::nothrow) EventObject{};
    if (e == nullptr) {
        if (named) ReleaseName(named);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->named = named;
    e->state = named ? &RecordOf(named)->event : &e->own;
    if (!named) {
        e->own.signalled.store(initialState ? 1 : 0, std::memory_order_relaxed);
        e->own.manualReset = manualReset ? 1 : 0;
    }
    HANDLE h = InsertObject(ObjectType::Event, e, destroyEvent);
    if (h == nullptr) destroyEvent(e);
    return h;
}

}  // namespace

HANDLE CreateEventA(void *attributes, BOOL manualReset, BOOL initialState, const char *name) noexcept {
    if (attributes != nullptr || name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return newEvent(manualReset, initialState, nullptr);
}

HANDLE CreateNamedEvent(NamedObject *named) noexcept { return newEvent(0, 0, named); }

BOOL SetEventInSignal(HANDLE event) noexcept {
    // The reference is taken and given back with no lock and no free, so that a signal
    // handler may call this even while another thread closes the event's last handle.
    auto *e = static_cast<EventObject *>(ReferenceObject(event, ObjectType::Event));
    if (!e) return 0;
    signalEvent(e);
    ReleaseObjectInSignal(event);
    return 1;
}

BOOL SetEvent(HANDLE event) noexcept {
    ObjectRef<EventObject> e(event, ObjectType::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    signalEvent(e.get());
    return 1;
}

BOOL ResetEvent(HANDLE event) noexcept {
    ObjectRef<EventObject> e(event, ObjectType::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    TakeLock lock(e->named, LockWait::Always);
    e->state->signalled.store(0, std::memory_order_release);
    return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept {
    if (ObjectRef<EventObject> e(handle, ObjectType::Event); e) return waitEvent(e.get(), milliseconds);
    if (ObjectTypeOf(handle) == ObjectType::Timer) return WaitForMultipleObjects(1, &handle, 0, milliseconds);
    return WaitForSingleObjectEx(handle, milliseconds, 0);
}

BOOL CloseEventHandle(HANDLE event) noexcept {
    if (CloseDuplicate(event)) return 1;   // the other handles keep it
    ObjectType type = ObjectTypeOf(event);
    if ((type != ObjectType::Event && type != ObjectType::Timer) || TakeObject(event, type) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ReleaseObject(event);   // destroys it unless a wait or a signal holds it still
    return 1;
}

HANDLE CreateWaitableTimerExW(void *attributes, const Kv_wchar *name, DWORD flags, DWORD access) noexcept {
    (void)access;
    if (attributes != nullptr || name != nullptr ||
        (flags & ~(CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *t = new (std::nothrow) TimerObject;
    if (t == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->manualReset = (flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) ? 1 : 0;
    t->due.store(kNotArmed);
    HANDLE h = InsertObject(ObjectType::Timer, t, destroyTimer);
    if (h == nullptr) delete t;
    return h;
}

BOOL SetWaitableTimerEx(HANDLE timer, const int64_t *dueTime, LONG period, void *completionRoutine,
                        void *completionArg, void *wakeContext, ULONG tolerableDelay) noexcept {
    (void)completionArg;
    (void)tolerableDelay;
    ObjectRef<TimerObject> t(timer, ObjectType::Timer);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (dueTime == nullptr || period != 0 || completionRoutine != nullptr || wakeContext != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int64_t units = *dueTime;
    if (units >= 0) {
        // An absolute wall-clock time: what remains of it from now on.
        FILETIME ft;
        GetSystemTimePreciseAsFileTime(&ft);
        int64_t nowUnits = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        units = units > nowUnits ? nowUnits - units : 0;
    }
    // units <= 0 here; saturate rather than wrap for a due time centuries away.
    int64_t ns = units < -(INT64_MAX / 100) ? INT64_MAX - 1 : -units * 100;
    int64_t now = MonotonicNs();
    TakeLock lock(nullptr);   // a timer set again may no longer be ready
    t->due.store(ns > INT64_MAX - 1 - now ? INT64_MAX - 1 : now + ns, std::memory_order_release);
    return 1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds) noexcept {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Timers and at most one event, waited for until any is signalled: the event's own
    // word is slept on. Anything else takes the general wait.
    for (DWORD i = 0; i < count; i++)
        for (DWORD j = 0; j < i; j++)
            if (handles[i] == handles[j]) {   // the same object twice cannot be waited for
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
    const HeldObjects held(handles, count);
    // Nor for all of them through two handles of one object (a copy, or two opens of one
    // name, or a semaphore's block taken in twice): an auto-reset event could never be taken
    // twice at once, and a mutex or a semaphore's count would be taken twice for one wait.
    if (waitAll) {
        auto identity = [&held](DWORD i) -> const void * {
            if (held.events[i]) return held.events[i]->state;
            if (held.timers[i]) return held.timers[i];
            bool shared = false;
            return held.mutexes[i] ? MutexReleaseWord(held.mutexes[i], &shared) : nullptr;
        };
        auto sameSemaphore = [&held](DWORD i, DWORD j) {
            const SharedSemaphore *a = held.semaphores[i], *b = held.semaphores[j];
            return a && b && SharedSemaphoreOrder(a) == SharedSemaphoreOrder(b);
        };
        for (DWORD i = 0; i < count; i++)
            for (DWORD j = 0; j < i; j++)
                if (const void *object = identity(i); (object && object == identity(j)) || sameSemaphore(i, j)) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    EventObject *event = nullptr;
    bool simple = !waitAll;
    for (DWORD i = 0; i < count; i++) {
        if (EventObject *e = held.events[i]) {
            if (event != nullptr) simple = false;
            event = e;
        } else if (held.timers[i] == nullptr) {
            if (!held.mutexes[i] && !IsProcessObject(handles[i]) && !IsSharedSemaphore(handles[i])) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            simple = false;
        }
    }
    if (!simple) return waitGeneral(held, count, handles, waitAll, milliseconds);
    const int64_t start = MonotonicNs();
    const int64_t timeout = milliseconds == INFINITE ? kNotArmed : start + static_cast<int64_t>(milliseconds) * 1000000;
    for (;;) {
        int64_t now = MonotonicNs();
        int64_t deadline = timeout;
        bool busy = false;   // the event is set, but its record's lock stayed held elsewhere
        for (DWORD i = 0; i < count; i++) {
            if (EventObject *e = held.events[i]) {
                DWORD r = claim(e);
                if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
                busy = busy || r == kWaitLockBusy;
                continue;
            }
            TimerObject *t = held.timers[i];
            if (timerClaim(t, now)) return WAIT_OBJECT_0 + i;
            int64_t due = t->due.load(std::memory_order_acquire);
            if (due < deadline) deadline = due;
        }
        if (timeout != kNotArmed && now >= timeout) return WAIT_TIMEOUT;
        if (busy && now + kLockBusyPollNs < deadline) deadline = now + kLockBusyPollNs;
        timespec rel{};
        const timespec *bound = nullptr;
        if (deadline != kNotArmed) {
            rel = relativeTo(deadline, now);
            bound = &rel;
        }
        // A wake-up, a changed word, a timeout or a host signal all lead back to the tests.
        if (event != nullptr && !busy) {
            futexCall(&event->state->signalled, FUTEX_WAIT | futexScope(event), 0, bound);
        } else if (bound != nullptr) {
            nanosleep(bound, nullptr);
        } else {
            pause();
        }
    }
}
}  // namespace kv::win
