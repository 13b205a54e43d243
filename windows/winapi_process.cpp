// windows/winapi_process.cpp: process handles and the C runtime's process calls.
//
// A process handle is a heap record holding the process id and a pidfd. Exit codes are
// kept per process id in a small table shared by every handle on that process, so that
// whichever handle reaps a child, the others still read its code, and so that a code given
// to TerminateProcess (which can only send SIGKILL here) is what every handle reports.

#include "winapi_process.h"
#include "helper_thread.h"
#include "winapi_fork.h"
#include "winapi_names.h"
#include "winapi_objects.h"
#include "winapi_pipe.h"
#include "winapi_programs.h"
#include "winapi_share.h"
#include "winapi_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "internal/utf8_unit.h"

extern char **environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kv::win {
namespace {

// The exit code Windows gives a process ended by a console interrupt.
constexpr DWORD kControlCExit = 0xC000013Au;

struct ProcessObject {
    pid_t pid;
    int pidfd;
};

struct ExitRecord {
    pid_t pid;
    int handles;        // process records open on this id
    int ended;          // the code below is final
    DWORD code;
    int forced;         // TerminateProcess gave forcedCode
    DWORD forcedCode;
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
// Under tableLock: one record per process some handle is open on.
ExitRecord *table = nullptr;
size_t tableSize = 0, tableCapacity = 0;

ExitRecord *recordOf(pid_t pid, bool create) noexcept {
    for (size_t i = 0; i < tableSize; i++)
        if (table[i].pid == pid) return &table[i];
    if (!create) return nullptr;
    if (tableSize == tableCapacity) {
        size_t capacity = tableCapacity ? tableCapacity * 2 : 16;
        auto *grown = static_cast<ExitRecord *>(realloc(table, capacity * sizeof(ExitRecord)));
        if (!grown) return nullptr;
        table = grown;
        tableCapacity = capacity;
    }
    table[tableSize] = ExitRecord{pid, 0, 0, 0, 0, 0};
    return &table[tableSize++];
}

void dropRecord(pid_t pid) noexcept {
    for (size_t i = 0; i < tableSize; i++)
        if (table[i].pid == pid) {
            table[i] = table[--tableSize];
            return;
        }
}

bool adoptOrphan(pid_t pid, int pidfd) noexcept;

/// Under tableLock: the exit record's count of handles goes down. When the last handle of
/// a child nobody waited for goes, nobody can ask for its code any more: an ended child is
/// reaped now, a running one is handed to the reaper with its pidfd (true: the caller
/// must not close it), so that no zombie stays until this process ends.
bool forgetProcessObject(ProcessObject *p) noexcept {
    ExitRecord *r = recordOf(p->pid, false);
    bool handedOver = false;
    if (r && --r->handles <= 0) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        // Our own child still running answers with no pid; any other process, or one
        // reaped already, with an error.
        if (!r->ended && syscall(SYS_waitid, P_PIDFD, p->pidfd, &info, WEXITED | WNOHANG, nullptr) == 0 &&
            info.si_pid == 0)
            handedOver = adoptOrphan(p->pid, p->pidfd);
        dropRecord(p->pid);
    }
    return handedOver;
}

void destroyProcessObject(void *record) noexcept {
    auto *p = static_cast<ProcessObject *>(record);
    pthread_mutex_lock(&tableLock);
    bool handedOver = forgetProcessObject(p);
    pthread_mutex_unlock(&tableLock);
    if (!handedOver) close(p->pidfd);
    delete p;
}

int pidfdOpen(pid_t pid) noexcept { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

/// The Windows exit code of a child the host reports as ended.
DWORD exitCodeOf(const siginfo_t &info, const ExitRecord *r) noexcept {
    if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status & 0xFF);
    int sig = info.si_status;
    if (sig == SIGKILL && r && r->forced) return r->forcedCode;
    if (sig == SIGINT || sig == SIGQUIT) return kControlCExit;
    if (sig == SIGABRT) return 3;   // what the C runtime's abort exits with
    return 128u + static_cast<DWORD>(sig);
}

// Children whose last handle went while they ran, reaped by one thread as they end. The
// thread starts with the first of them and then waits for ever, on their pidfds and on an
// event descriptor that tells it of a new one; it runs no Kavrel code and holds tableLock
// only to read the list and to reap.
struct Orphan {
    pid_t pid;
    int pidfd;
};
Orphan *orphans = nullptr;   // under tableLock
size_t orphanCount = 0, orphanCapacity = 0;
int reaperWake = -1;         // set once, under tableLock

/// Under tableLock: reaps the orphan behind the pidfd unless it still runs. A process
/// opened again by its id meanwhile gets its exit code kept for the new handles.
void reapOrphan(int pidfd) noexcept {
    for (size_t i = 0; i < orphanCount; i++) {
        if (orphans[i].pidfd != pidfd) continue;
        siginfo_t info;
        memset(&info, 0, sizeof info);
        long rc = syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | WNOHANG, nullptr);
        if (rc == 0 && info.si_pid == 0) return;   // woken early: it runs still
        ExitRecord *r = recordOf(orphans[i].pid, false);
        if (rc == 0 && r && !r->ended) {
            r->code = exitCodeOf(info, r);
            r->ended = 1;
        }
        close(pidfd);
        orphans[i] = orphans[--orphanCount];
        return;
    }
}

void *reaperMain(void *) {
    pollfd *fds = nullptr;
    size_t capacity = 0;
    for (;;) {
        pthread_mutex_lock(&tableLock);
        size_t n = orphanCount + 1;
        if (n > capacity) {
            auto *grown = static_cast<pollfd *>(realloc(fds, n * 2 * sizeof(pollfd)));
            if (!grown) {
                pthread_mutex_unlock(&tableLock);
                timespec pause{0, 100000000};
                nanosleep(&pause, nullptr);   // short of memory: look again later
                continue;
            }
            fds = grown;
            capacity = n * 2;
        }
        fds[0] = pollfd{reaperWake, POLLIN, 0};
        for (size_t i = 1; i < n; i++) fds[i] = pollfd{orphans[i - 1].pidfd, POLLIN, 0};
        pthread_mutex_unlock(&tableLock);
        if (poll(fds, n, -1) < 0) continue;
        if (fds[0].revents) {
            uint64_t count;
            ssize_t ignored = read(reaperWake, &count, sizeof count);
            (void)ignored;
        }
        pthread_mutex_lock(&tableLock);
        for (size_t i = 1; i < n; i++)
            if (fds[i].revents) reapOrphan(fds[i].fd);
        pthread_mutex_unlock(&tableLock);
    }
    return nullptr;
}

/// Under tableLock: the reaper takes the running child; false (the child then stays a
/// zombie once it ends, as before) when there is no memory or thread for it.
bool adoptOrphan(pid_t pid, int pidfd) noexcept {
    if (reaperWake < 0) {
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return false;
        reaperWake = wake;
        int rc = startHelperThread(reaperMain, nullptr, 64 * 1024);
        if (rc != 0) {
            reaperWake = -1;
            close(wake);
            return false;
        }
    }
    if (orphanCount == orphanCapacity) {
        size_t capacity = orphanCapacity ? orphanCapacity * 2 : 8;
        auto *grown = static_cast<Orphan *>(realloc(orphans, capacity * sizeof(Orphan)));
        if (!grown) return false;
        orphans = grown;
        orphanCapacity = capacity;
    }
    orphans[orphanCount++] = Orphan{pid, pidfd};
    uint64_t one = 1;
    ssize_t ignored = write(reaperWake, &one, sizeof one);
    (void)ignored;
    return true;
}

/// Under tableLock: one more handle counted on the process's exit record; false when out
/// of memory.
bool countHandle(pid_t pid) noexcept {
    ExitRecord *r = recordOf(pid, true);
    if (r) r->handles++;
    return r != nullptr;
}

/// A handle on the process, whose exit record counts it already; null when out of memory,
/// the count then given back and the descriptor left to the caller, who closes it.
HANDLE insertProcessObject(pid_t pid, int pidfd) noexcept {
    auto *p = new (std::nothrow) ProcessObject{pid, pidfd};
    HANDLE h = p ? InsertObject(ObjectType::Process, p, destroyProcessObject) : nullptr;
    if (!h) {
        pthread_mutex_lock(&tableLock);
        if (ExitRecord *again = recordOf(pid, false); again && --again->handles <= 0) dropRecord(pid);
        pthread_mutex_unlock(&tableLock);
        delete p;
    }
    return h;
}

HANDLE newProcessObject(pid_t pid, int pidfd) noexcept {
    pthread_mutex_lock(&tableLock);
    bool counted = countHandle(pid);
    pthread_mutex_unlock(&tableLock);
    return counted ? insertProcessObject(pid, pidfd) : nullptr;
}

/// The final exit code once the process has ended: 1 and *code, or 0 while it runs.
int settledCode(ProcessObject *p, DWORD *code) noexcept {
    pthread_mutex_lock(&tableLock);
    ExitRecord *r = recordOf(p->pid, false);
    int done = 0;
    if (r && r->ended) {
        *code = r->code;
        done = 1;
    } else {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (syscall(SYS_waitid, P_PIDFD, p->pidfd, &info, WEXITED | WNOHANG, nullptr) == 0) {
            if (info.si_pid != 0) {
                *code = exitCodeOf(info, r);
                done = 1;
            }
        } else {
            // Not our child: its end shows as a readable pidfd, its code stays unknown.
            pollfd pfd{p->pidfd, POLLIN, 0};
            if (poll(&pfd, 1, 0) > 0) {
                *code = r && r->forced ? r->forcedCode : 0;
                done = 1;
            }
        }
        if (done && r) {
            r->ended = 1;
            r->code = *code;
        }
    }
    pthread_mutex_unlock(&tableLock);
    return done;
}

/// Waits until the process ends: 0 once it has, 1 on timeout, -1 with errno (EINTR).
int waitForEnd(ProcessObject *p, int timeoutMs) noexcept {
    pollfd pfd{p->pidfd, POLLIN, 0};
    int rc = poll(&pfd, 1, timeoutMs);
    if (rc < 0) return -1;
    return rc == 0 ? 1 : 0;
}

char *utf8OfWide(const Kv_wchar *text) noexcept {
    size_t n = 0;
    while (text[n]) n++;
    char *out = static_cast<char *>(malloc(n * 3 + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out[o++] = static_cast<char>(c - 0xDC00);   // an escaped undecodable byte
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            free(out);
            errno = EINVAL;
            return nullptr;
        }
        o += kv::writeUtf8(c, out + o);
    }
    out[o] = '\0';
    return out;
}

/// A NUL-terminated host vector of the wide strings; null with errno.
struct HostVector {
    char **items = nullptr;
    size_t count = 0;
    ~HostVector() {
        for (size_t i = 0; i < count; i++) free(items[i]);
        free(items);
    }
    bool fill(const Kv_wchar *const *wide) noexcept {
        size_t n = 0;
        while (wide[n]) n++;
        items = static_cast<char **>(calloc(n + 1, sizeof(char *)));
        if (!items) {
            errno = ENOMEM;
            return false;
        }
        for (; count < n; count++) {
            items[count] = utf8OfWide(wide[count]);
            if (!items[count]) return false;
        }
        return true;
    }
};

/// The shared semaphores a started program is handed: those of its handle list, or without a
/// list every inheritable one. A copy of each one's block descriptor is placed at the copy's
/// own number in the child, and the entry tells the child which handle value each stands
/// for. The child's environment never carries an entry of that name from elsewhere, so that
/// only what is handed here is taken.
struct SemaphoreHandoff {
    SemaphoreCopy *copies = nullptr;
    size_t count = 0;
    char *entry = nullptr;
    char **environment = nullptr;
    ~SemaphoreHandoff() {
        for (size_t i = 0; i < count; i++) close(copies[i].fd);
        free(copies);
        free(entry);
        free(environment);
    }
    /// False with errno. `si` matters only with a list.
    bool build(const KvStartupInfo *si, bool withList) noexcept {
        if (withList) {
            size_t n = 0;
            for (size_t i = 0; i < si->handleCount; i++)
                if (IsSharedSemaphore(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(si->handleList[i])))) n++;
            if (n == 0) return true;
            copies = static_cast<SemaphoreCopy *>(malloc(n * sizeof(SemaphoreCopy)));
            if (!copies) {
                errno = ENOMEM;
                return false;
            }
            for (size_t i = 0; i < si->handleCount && count < n; i++) {
                auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(si->handleList[i]));
                if (!IsSharedSemaphore(h)) continue;
                int fd = SharedSemaphoreDescriptorCopy(h);
                if (fd < 0) continue;   // closed meanwhile: the child gets nothing under its value
                copies[count++] = SemaphoreCopy{h, fd};
            }
        } else if (!InheritableSemaphoreCopies(&copies, &count)) {
            return false;
        }
        if (count == 0) return true;
        constexpr size_t kPairMax = 16 + 1 + 10 + 1;
        entry = static_cast<char *>(malloc(strlen(kSemaphoreInheritanceName) + 1 + count * kPairMax + 1));
        if (!entry) {
            errno = ENOMEM;
            return false;
        }
        char *at = entry + sprintf(entry, "%s=", kSemaphoreInheritanceName);
        for (size_t i = 0; i < count; i++)
            at += sprintf(at, "%llx:%d;", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(copies[i].value)),
                          copies[i].fd);
        return true;
    }
    /// Each copy at its own number in the child, inherited there.
    void addTo(posix_spawn_file_actions_t *actions) const noexcept {
        for (size_t i = 0; i < count; i++) posix_spawn_file_actions_adddup2(actions, copies[i].fd, copies[i].fd);
    }
    /// `base` with the entry and without any other of its name; null with errno ENOMEM.
    char **childEnvironment(char **base) noexcept {
        environment = EnvironmentWithEntry(base, kSemaphoreInheritanceName, count ? entry : nullptr);
        return environment;
    }
};

/// The environment a program started through the C runtime gets: `base` without any entry
/// under the reserved names (Kavrel code may have put one there), plus this process's list
/// of inheritable descriptors, the holders of the temporary files they reach and its
/// inheritable shared semaphores, which the C runtime's start hands on as CreateProcess does
/// without a handle list. The strings stay base's, except the lists.
struct ChildEnvironment {
    char **items = nullptr;   // the semaphores' environment, which frees it
    char **withRows = nullptr;
    char **withTemporaries = nullptr;
    char *entry = nullptr;
    TemporaryHandoff temporaries;
    SemaphoreHandoff semaphores;
    ~ChildEnvironment() {
        free(withTemporaries);
        free(withRows);
        free(entry);
    }
    /// False with errno.
    bool build(char *const *base) noexcept {
        entry = CrtInheritanceEntry();
        if (!entry && errno != 0) return false;
        if (!CrtTemporaryHandoff(nullptr, 0, true, &temporaries) || !semaphores.build(nullptr, false)) return false;
        withRows = EnvironmentWithEntry(base, kCrtInheritanceName, entry);
        if (withRows) withTemporaries = EnvironmentWithEntry(withRows, kCrtTemporaryName, temporaries.entry);
        if (withTemporaries) items = semaphores.childEnvironment(withTemporaries);
        return items != nullptr;
    }
    /// The descriptors handed on beside the inheritable ones, each at its own number.
    void addTo(posix_spawn_file_actions_t *actions) const noexcept {
        for (size_t i = 0; i < temporaries.count; i++)
            posix_spawn_file_actions_adddup2(actions, temporaries.fds[i], temporaries.fds[i]);
        semaphores.addTo(actions);
    }
    /// Those descriptors inherited across an exec (`inherited`), or this process's own again
    /// after one that failed.
    void markForExec(bool inherited) const noexcept {
        int flags = inherited ? 0 : FD_CLOEXEC;
        for (size_t i = 0; i < temporaries.count; i++) fcntl(temporaries.fds[i], F_SETFD, flags);
        for (size_t i = 0; i < semaphores.count; i++) fcntl(semaphores.copies[i].fd, F_SETFD, flags);
    }
};

/// Starts the program; 0 and *pid, or the host error. The child begins with the default
/// signal dispositions and an empty mask, whatever this process ignores or blocks. What
/// `handed` carries (if anything) reaches it at its own numbers.
int startChild(pid_t *pid, const char *path, char *const *argv, char *const *envp, bool newSession,
               const ChildEnvironment *handed = nullptr) noexcept {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (handed) handed->addTo(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
    if (newSession) flags |= POSIX_SPAWN_SETSID;
#else
    (void)newSession;
#endif
    posix_spawnattr_setflags(&attr, flags);
    int rc = posix_spawn(pid, path, &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Detached children, reaped when a later spawn finds them ended (under tableLock).
constexpr size_t kMaxDetached = 256;
pid_t detached[kMaxDetached];
size_t detachedCount = 0;

void reapDetached() noexcept {
    for (size_t i = 0; i < detachedCount;) {
        if (waitpid(detached[i], nullptr, WNOHANG) != 0) detached[i] = detached[--detachedCount];
        else i++;
    }
}

int crtFail(int hostErrno) noexcept {
    errno = CrtErrnoFromHost(hostErrno);
    return -1;
}

}  // namespace

// A fork waits until no other thread is in the table. The child has no reaper thread and
// cannot reap its parent's children: it lets go of their descriptors, and its own first
// orphan starts a reaper of its own.
void ProcessTableAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: pthread_mutex_lock(&tableLock); break;
    case ForkStep::Parent: pthread_mutex_unlock(&tableLock); break;
    case ForkStep::Child:
        for (size_t i = 0; i < orphanCount; i++) close(orphans[i].pidfd);
        orphanCount = 0;
        if (reaperWake >= 0) close(reaperWake);
        reaperWake = -1;
        pthread_mutex_init(&tableLock, nullptr);
        break;
    }
}

int IsProcessObject(HANDLE handle) noexcept { return ObjectTypeOf(handle) == ObjectType::Process; }

int CloseProcessObject(HANDLE handle) noexcept {
    if (!TakeObject(handle, ObjectType::Process)) return 0;
    ReleaseObject(handle);   // a wait still running keeps the record until it ends
    return 1;
}

DWORD WaitProcessObject(HANDLE handle, DWORD milliseconds) noexcept {
    ObjectRef<ProcessObject> p(handle, ObjectType::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    timespec deadline = MonotonicDeadline(milliseconds == INFINITE ? 0 : milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        int rc = waitForEnd(p.get(), timeout);
        if (rc == 0) return WAIT_OBJECT_0;
        if (rc == 1) return WAIT_TIMEOUT;
        if (errno != EINTR) {
            SetLastError(WinErrorFromHost(errno));
            return WAIT_FAILED;
        }
    }
}

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid) noexcept {
    (void)access;
    (void)inherit;
    if (pid == 0 || pid > static_cast<DWORD>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The reaper reaps under the same lock: a child it reaps is either gone before the
    // open (no such process) or already counted here, so that its exit code is kept for
    // this handle instead of being lost between the open and the count.
    pthread_mutex_lock(&tableLock);
    int fd = pidfdOpen(static_cast<pid_t>(pid));
    int openError = errno;
    bool counted = fd >= 0 && countHandle(static_cast<pid_t>(pid));
    pthread_mutex_unlock(&tableLock);
    if (fd < 0) {
        SetLastError(openError == ESRCH ? ERROR_INVALID_PARAMETER : WinErrorFromHost(openError));
        return nullptr;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    HANDLE h = counted ? insertProcessObject(static_cast<pid_t>(pid), fd) : nullptr;
    if (!h) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

void ExitProcess(UINT code) noexcept {
    ReleaseNamesAtExit();
    CrtRemoveTemporaries();
    RemovePipeNamesAtExit();
    _exit(static_cast<int>(code));
}

BOOL TerminateProcess(HANDLE process, UINT code) noexcept {
    if (reinterpret_cast<intptr_t>(process) == -1) ExitProcess(code);
    ObjectRef<ProcessObject> p(process, ObjectType::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    DWORD ended;
    if (settledCode(p.get(), &ended)) {
        SetLastError(ERROR_ACCESS_DENIED);   // what Windows reports for a process already gone
        return 0;
    }
    pthread_mutex_lock(&tableLock);
    ExitRecord *r = recordOf(p->pid, false);
    if (r && !r->forced) {
        r->forced = 1;
        r->forcedCode = code;
    }
    pthread_mutex_unlock(&tableLock);
    if (syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) < 0) {
        SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : WinErrorFromHost(errno));
        return 0;
    }
    return 1;
}

namespace {

/// Sends the process a stop or a go-on through its own descriptor, so no other process that
/// took its id meanwhile is reached.
NTSTATUS signalProcess(HANDLE process, int sig) noexcept {
    constexpr auto kInvalidHandle = static_cast<NTSTATUS>(0xC0000008u);
    constexpr auto kAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
    constexpr auto kTerminating = static_cast<NTSTATUS>(0xC000010Au);   // STATUS_PROCESS_IS_TERMINATING
    if (reinterpret_cast<intptr_t>(process) == -1) return ::kill(getpid(), sig) == 0 ? STATUS_SUCCESS : kAccessDenied;
    ObjectRef<ProcessObject> p(process, ObjectType::Process);
    if (!p) return kInvalidHandle;
    DWORD ended;
    if (settledCode(p.get(), &ended)) return kTerminating;
    if (syscall(SYS_pidfd_send_signal, p->pidfd, sig, nullptr, 0) == 0) return STATUS_SUCCESS;
    return errno == ESRCH ? kTerminating : errno == EPERM ? kAccessDenied : STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS NtSuspendProcess(HANDLE process) noexcept { return signalProcess(process, SIGSTOP); }

NTSTATUS NtResumeProcess(HANDLE process) noexcept { return signalProcess(process, SIGCONT); }

BOOL GetExitCodeProcess(HANDLE process, DWORD *code) noexcept {
    if (reinterpret_cast<intptr_t>(process) == -1) {
        *code = STILL_ACTIVE;
        return 1;
    }
    ObjectRef<ProcessObject> p(process, ObjectType::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!settledCode(p.get(), code)) *code = STILL_ACTIVE;
    return 1;
}

DWORD GetProcessId(HANDLE process) noexcept {
    if (reinterpret_cast<intptr_t>(process) == -1) return static_cast<DWORD>(getpid());
    ObjectRef<ProcessObject> p(process, ObjectType::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(p->pid);
}

BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD group) noexcept {
    // The host forms of the console interrupt and break events.
    int sig = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGQUIT : 0;
    if (sig == 0 || group > static_cast<DWORD>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (kill(-static_cast<pid_t>(group), sig) < 0) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : WinErrorFromHost(errno));
        return 0;
    }
    return 1;
}

intptr_t crtWSpawnve(int mode, const Kv_wchar *path, const Kv_wchar *const *argv,
                     const Kv_wchar *const *envp) noexcept {
    if (mode == CRT_P_OVERLAY) return crtWExecve(path, argv, envp);
    if (mode != CRT_P_WAIT && mode != CRT_P_NOWAIT && mode != CRT_P_NOWAITO && mode != CRT_P_DETACH) {
        errno = CrtErrnoFromHost(EINVAL);
        return -1;
    }
    if (!path || !argv || !argv[0]) {
        errno = CrtErrnoFromHost(EINVAL);
        return -1;
    }
    char *host = HostPathFromWide(path);
    if (!host) return crtFail(errno);
    HostVector args, env;
    if (!args.fill(argv) || (envp && !env.fill(envp))) {
        int saved = errno;
        free(host);
        return crtFail(saved);
    }
    ChildEnvironment childEnv;
    if (!childEnv.build(envp ? env.items : environ)) {
        int saved = errno;
        free(host);
        return crtFail(saved);
    }
    pthread_mutex_lock(&tableLock);
    reapDetached();
    pthread_mutex_unlock(&tableLock);
    pid_t pid = 0;
    int rc = startChild(&pid, host, args.items, childEnv.items, mode == CRT_P_DETACH, &childEnv);
    free(host);
    if (rc != 0) return crtFail(rc);
    RegisterStartedProgram(pid);
    if (mode == CRT_P_DETACH) {
        // Nobody waits for a detached program: it is reaped by a later spawn once it ended.
        pthread_mutex_lock(&tableLock);
        if (detachedCount == kMaxDetached) reapDetached();
        if (detachedCount < kMaxDetached) detached[detachedCount++] = pid;
        pthread_mutex_unlock(&tableLock);
        return 0;
    }
    int fd = pidfdOpen(pid);
    if (fd < 0) {
        int saved = errno;
        waitpid(pid, nullptr, 0);
        return crtFail(saved);
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    HANDLE h = newProcessObject(pid, fd);
    if (!h) {
        close(fd);
        waitpid(pid, nullptr, 0);
        return crtFail(ENOMEM);
    }
    if (mode != CRT_P_WAIT) return reinterpret_cast<intptr_t>(h);
    int status = 0;
    intptr_t waited;
    do {
        waited = crtCwait(&status, reinterpret_cast<intptr_t>(h), 0);
    } while (waited == -1 && errno == EINTR);
    if (waited == -1) CloseProcessObject(h);   // a wait that ends closes the handle itself
    return waited == -1 ? -1 : static_cast<intptr_t>(static_cast<uint32_t>(status));
}

intptr_t crtWExecve(const Kv_wchar *path, const Kv_wchar *const *argv, const Kv_wchar *const *envp) noexcept {
    if (!path || !argv || !argv[0]) {
        errno = CrtErrnoFromHost(EINVAL);
        return -1;
    }
    char *host = HostPathFromWide(path);
    if (!host) return crtFail(errno);
    // The files only this program holds go just before the exec, and nothing brings them
    // back should it fail: a program that cannot be run is refused before that.
    struct stat program;
    int unfit = stat(host, &program) != 0 || access(host, X_OK) != 0 ? errno : 0;
    if (!unfit && !S_ISREG(program.st_mode)) unfit = EACCES;
    if (unfit) {
        free(host);
        return crtFail(unfit);
    }
    HostVector args, env;
    if (!args.fill(argv) || (envp && !env.fill(envp))) {
        int saved = errno;
        free(host);
        return crtFail(saved);
    }
    ChildEnvironment childEnv;
    if (!childEnv.build(envp ? env.items : environ)) {
        int saved = errno;
        free(host);
        return crtFail(saved);
    }
    // The new program starts with the default dispositions, as a spawned one does.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(s, &dfl, nullptr);
    }
    // The new program holds the temporary files through its handoff alone: the open files it
    // inherits from this one must not hold them for it, or nothing would ever let go there.
    childEnv.markForExec(true);
    CrtHoldersAcrossExec(false);
    char place[64];
    ProgramRegisterAcrossExec(false, host, place);
    char **items = place[0] ? EnvironmentWithEntry(childEnv.items, kProgramPlaceName, place) : nullptr;
    int saved = place[0] && !items ? ENOMEM : 0;
    if (!saved) {
        execve(host, args.items, items ? items : childEnv.items);
        saved = errno;
    }
    free(items);
    ProgramRegisterAcrossExec(true, host, place);
    CrtHoldersAcrossExec(true);
    childEnv.markForExec(false);
    free(host);
    return crtFail(saved);
}

intptr_t crtCwait(int *status, intptr_t process, int action) noexcept {
    (void)action;   // the C runtime ignores it too
    HANDLE h = reinterpret_cast<HANDLE>(process);
    DWORD code = 0;
    {
        ObjectRef<ProcessObject> p(h, ObjectType::Process);
        if (!p) {
            errno = CrtErrnoFromHost(ECHILD);
            return -1;
        }
        while (!settledCode(p.get(), &code)) {
            if (waitForEnd(p.get(), -1) < 0) {
                if (errno == EINTR) return crtFail(EINTR);
                return crtFail(errno);
            }
        }
    }
    // The wait is the handle's last use, as in the C runtime: it closes it, so that a program
    // that waits for each program it started keeps nothing of them.
    CloseProcessObject(h);
    if (status) *status = static_cast<int>(code);
    return process;
}

int crtWSystem(const Kv_wchar *command) noexcept {
    static const char shell[] = "/bin/sh";
    if (!command) return access(shell, X_OK) == 0 ? 1 : 0;
    char *text = utf8OfWide(command);
    if (!text) return crtFail(errno);
    char arg0[] = "sh", dashC[] = "-c";
    char *argv[] = {arg0, dashC, text, nullptr};
    pid_t pid = 0;
    int rc = startChild(&pid, shell, argv, environ, false);
    free(text);
    if (rc != 0) return crtFail(rc);
    RegisterStartedProgram(pid);
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0) {
        if (errno != EINTR) return crtFail(errno);
    }
    return static_cast<int>(exitCodeOf(info, nullptr));
}

}  // namespace kv::win

// ---- process creation and anonymous pipes ----

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include "winapi_handles.h"
#include "winapi_pipe.h"
#include "winapi_iocp.h"
#include "winapi_mapping.h"

namespace kv::win {
namespace {

/// Appends one UTF-16 unit run as UTF-8; false with errno for bad text.
struct Utf8Builder {
    char *data = nullptr;
    size_t length = 0, capacity = 0;
    bool reserve(size_t more) noexcept {
        if (length + more + 1 <= capacity) return true;
        size_t want = (length + more + 1) * 2;
        char *grown = static_cast<char *>(realloc(data, want));
        if (!grown) {
            errno = ENOMEM;
            return false;
        }
        data = grown;
        capacity = want;
        return true;
    }
    bool putUnit(const Kv_wchar *&p) noexcept {
        if (!reserve(4)) return false;
        uint32_t c = *p++;
        if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            data[length++] = static_cast<char>(c - 0xDC00);
            return true;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            errno = EINVAL;
            return false;
        }
        length += static_cast<size_t>(kv::writeUtf8(c, data + length));
        return true;
    }
    bool putByte(char c) noexcept {
        if (!reserve(1)) return false;
        data[length++] = c;
        return true;
    }
    char *take() noexcept {
        if (!reserve(0)) return nullptr;
        data[length] = '\0';
        char *out = data;
        data = nullptr;
        length = capacity = 0;
        return out;
    }
    ~Utf8Builder() { free(data); }
};

struct ArgList {
    char **items = nullptr;
    size_t count = 0, capacity = 0;
    bool push(char *s) noexcept {
        if (count + 2 > capacity) {
            size_t want = capacity ? capacity * 2 : 8;
            auto **grown = static_cast<char **>(realloc(items, want * sizeof(char *)));
            if (!grown) {
                free(s);
                errno = ENOMEM;
                return false;
            }
            items = grown;
            capacity = want;
        }
        items[count++] = s;
        items[count] = nullptr;
        return true;
    }
    ~ArgList() { FreeSplitCommandLine(items); }
};

bool isBlank(Kv_wchar c) noexcept { return c == u' ' || c == u'\t'; }

}  // namespace

void FreeSplitCommandLine(char **argv) noexcept {
    if (!argv) return;
    for (char **p = argv; *p; p++) free(*p);
    free(argv);
}

char **SplitCommandLine(const Kv_wchar *line) noexcept {
    ArgList args;
    const Kv_wchar *p = line;
    // The program name: up to the first blank, or within quotes, with no escapes.
    {
        Utf8Builder name;
        if (*p == u'"') {
            p++;
            while (*p && *p != u'"')
                if (!name.putUnit(p)) return nullptr;
            if (*p == u'"') p++;
        } else {
            while (*p && !isBlank(*p))
                if (!name.putUnit(p)) return nullptr;
        }
        char *s = name.take();
        if (!s || !args.push(s)) return nullptr;
    }
    for (;;) {
        while (isBlank(*p)) p++;
        if (!*p) break;
        Utf8Builder arg;
        bool quoted = false;
        while (*p && (quoted || !isBlank(*p))) {
            if (*p == u'\\') {
                size_t slashes = 0;
                while (*p == u'\\') {
                    slashes++;
                    p++;
                }
                if (*p == u'"') {
                    // Backslashes before a quote are halved; an odd one escapes the quote.
                    for (size_t i = 0; i < slashes / 2; i++)
                        if (!arg.putByte('\\')) return nullptr;
                    if (slashes % 2) {
                        if (!arg.putByte('"')) return nullptr;
                        p++;
                    }
                } else {
                    for (size_t i = 0; i < slashes; i++)
                        if (!arg.putByte('\\')) return nullptr;
                }
            } else if (*p == u'"') {
                p++;
                if (quoted && *p == u'"') {
                    // A doubled quote inside quotes stands for one.
                    if (!arg.putByte('"')) return nullptr;
                    p++;
                } else {
                    quoted = !quoted;
                }
            } else if (!arg.putUnit(p)) {
                return nullptr;
            }
        }
        char *s = arg.take();
        if (!s || !args.push(s)) return nullptr;
    }
    char **out = args.items;
    args.items = nullptr;
    return out;
}

namespace {

/// The environment block as a host vector; false with errno.
bool environmentVector(const Kv_wchar *block, ArgList &out) noexcept {
    const Kv_wchar *p = block;
    while (*p) {
        Utf8Builder entry;
        while (*p)
            if (!entry.putUnit(p)) return false;
        p++;
        char *s = entry.take();
        if (!s || !out.push(s)) return false;
    }
    if (!out.items) {
        out.items = static_cast<char **>(calloc(1, sizeof(char *)));
        if (!out.items) {
            errno = ENOMEM;
            return false;
        }
        out.capacity = 1;
    }
    return true;
}

bool listed(const KvStartupInfo *si, int fd) noexcept {
    for (size_t i = 0; i < si->handleCount; i++)
        if (fdOfHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(si->handleList[i]))) == fd) return true;
    return false;
}

/// The holders of this process's temporary files for a started program, for the files its
/// standard handles, its listed handles or (with no list) its inheritable descriptors reach.
/// The child's environment carries no entry of that name from elsewhere.
struct TemporaryPass {
    TemporaryHandoff temporaries;
    char **environment = nullptr;
    ~TemporaryPass() { free(environment); }
    /// False with errno.
    bool build(const KvStartupInfo *si, bool inheritHandles, posix_spawn_file_actions_t *actions) noexcept {
        bool useStd = si && (si->dwFlags & STARTF_USESTDHANDLES);
        bool withList = si && si->hasHandleList;
        auto *passed = static_cast<int *>(malloc((3 + (withList ? si->handleCount : 0)) * sizeof(int)));
        if (!passed) {
            errno = ENOMEM;
            return false;
        }
        size_t n = 0;
        if (useStd)
            for (HANDLE h : {si->hStdInput, si->hStdOutput, si->hStdError})
                if (int fd = fdOfHandle(h); fd >= 0) passed[n++] = fd;
        if (inheritHandles && withList)
            for (size_t i = 0; i < si->handleCount; i++)
                if (int fd = fdOfHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(si->handleList[i]))); fd >= 0)
                    passed[n++] = fd;
        bool ok = CrtTemporaryHandoff(passed, n, inheritHandles && !withList, &temporaries);
        free(passed);
        for (size_t i = 0; ok && i < temporaries.count; i++)
            posix_spawn_file_actions_adddup2(actions, temporaries.fds[i], temporaries.fds[i]);
        return ok;
    }
    /// `base` with the entry; null with errno ENOMEM.
    char **childEnvironment(char **base) noexcept {
        environment = EnvironmentWithEntry(base, kCrtTemporaryName, temporaries.entry);
        return environment;
    }
};

DWORD failWin(int hostErrno) noexcept {
    SetLastError(hostErrno == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromHost(hostErrno));
    return 0;
}

/// Fails a read or write that the host refused on fd: a descriptor still open that refuses is
/// one opened without that access (a handle that only looks, or one for the other direction),
/// which Windows refuses as access denied before looking at the file; a folder has no data.
DWORD failTransfer(int fd, int hostErrno) noexcept {
    if (hostErrno == EBADF && fcntl(fd, F_GETFD) >= 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (hostErrno == EISDIR) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    return failWin(hostErrno);
}

}  // namespace

BOOL CreateProcessW(const Kv_wchar *applicationName, Kv_wchar *commandLine, BOOL inheritHandles,
                    DWORD creationFlags, const Kv_wchar *environment, const Kv_wchar *currentDirectory,
                    const KvStartupInfo *startup, KvProcessInformation *info) noexcept {
    if (!applicationName && !commandLine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A handle list names handles to inherit: each must be inheritable already, as on
    // Windows, or a child could be handed what its parent meant to keep to itself.
    if (inheritHandles && startup && startup->hasHandleList)
        for (size_t i = 0; i < startup->handleCount; i++) {
            auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(startup->handleList[i]));
            DWORD handleFlags = 0;
            if (GetHandleInformation(h, &handleFlags) && !(handleFlags & HANDLE_FLAG_INHERIT)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
        }
    ArgList args, env;
    char *program = nullptr;
    if (commandLine) {
        args.items = SplitCommandLine(commandLine);
        if (!args.items) return failWin(errno);
        while (args.items[args.count]) args.count++;
        args.capacity = args.count + 1;
    }
    if (applicationName) {
        program = HostPathFromWide(applicationName);
        if (!program) return failWin(errno);
        if (!args.items && !args.push(strdup(program))) {
            free(program);
            return failWin(ENOMEM);
        }
    } else if (args.count == 0 || !args.items[0][0]) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    } else {
        // A name with a separator is a path; "C:\..." names map onto the host.
        const char *first = args.items[0];
        bool hasSeparator = strchr(first, '/') || strchr(first, '\\') || (first[0] && first[1] == ':');
        if (hasSeparator) {
            // The host form of the name: drive C: is the root, both slashes separate.
            const char *rest = first;
            if (first[0] && first[1] == ':') {
                if (first[0] != 'C' && first[0] != 'c') {
                    SetLastError(ERROR_FILE_NOT_FOUND);
                    return 0;
                }
                rest = first + 2;
            }
            program = strdup(rest);
            if (!program) return failWin(ENOMEM);
            for (char *q = program; *q; q++)
                if (*q == '\\') *q = '/';
        }
    }
    if (environment && !environmentVector(environment, env)) {
        free(program);
        return failWin(errno);
    }
    char *cwd = nullptr;
    if (currentDirectory) {
        cwd = HostPathFromWide(currentDirectory);
        if (!cwd) {
            free(program);
            return failWin(errno);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    bool useStd = startup && (startup->dwFlags & STARTF_USESTDHANDLES);
    bool withList = startup && startup->hasHandleList;
    if (useStd) {
        HANDLE std[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
        for (int i = 0; i < 3; i++) {
            int fd = fdOfHandle(std[i]);
            if (fd >= 0 && fcntl(fd, F_GETFD) >= 0) {
                PinSharing(fd);   // the child's copy may outlive this handle
                posix_spawn_file_actions_adddup2(&actions, fd, i);
            } else {   // no such handle: the child finds nothing there
                posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
            }
        }
    }
    // Descriptors the child must not see: all when handles are not inherited, all but the
    // listed ones with a handle list.
    if (!inheritHandles || withList) {
        DIR *dir = opendir("/proc/self/fd");
        if (dir) {
            int own = dirfd(dir);
            while (dirent *e = readdir(dir)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                int fd = atoi(e->d_name);
                if (fd < 3 || fd == own) continue;
                int flags = fcntl(fd, F_GETFD);
                if (flags < 0 || (flags & FD_CLOEXEC)) continue;
                if (inheritHandles && withList && listed(startup, fd)) continue;
                posix_spawn_file_actions_addclose(&actions, fd);
            }
            closedir(dir);
        }
    }
    // A shared semaphore handed on is a kernel object: the child takes it under the same value
    // from a descriptor of its block. A temporary file it reaches gets a holder of its own.
    SemaphoreHandoff handoff;
    TemporaryPass pass;
    char **envp = environment ? env.items : environ;
    if ((inheritHandles && !handoff.build(startup, withList)) || !(envp = handoff.childEnvironment(envp)) ||
        !pass.build(startup, inheritHandles, &actions) || !(envp = pass.childEnvironment(envp))) {
        int saved = errno;
        posix_spawn_file_actions_destroy(&actions);
        free(program);
        free(cwd);
        return failWin(saved);
    }
    handoff.addTo(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (creationFlags & CREATE_NEW_PROCESS_GROUP) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = 0;
    int rc = program ? posix_spawn(&pid, program, &actions, &attr, args.items, envp)
                     : posix_spawnp(&pid, args.items[0], &actions, &attr, args.items, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // A program named by its path, missing: a missing folder on the way is told apart, as
    // for any file; not for a relative path run from a new current folder, which this
    // process cannot look at from here.
    DWORD failure = 0;
    if (rc == ENOENT && program && (!cwd || program[0] == '/')) failure = WinErrorFromHostPath(rc, program);
    free(program);
    free(cwd);
    if (failure) {
        SetLastError(failure);
        return 0;
    }
    if (rc != 0) return failWin(rc);
    RegisterStartedProgram(pid);
    int fd1 = pidfdOpen(pid), fd2 = fd1 >= 0 ? fcntl(fd1, F_DUPFD_CLOEXEC, 0) : -1;
    HANDLE process = fd1 >= 0 ? newProcessObject(pid, fd1) : nullptr;
    HANDLE thread = process && fd2 >= 0 ? newProcessObject(pid, fd2) : nullptr;
    if (!process || !thread) {
        // The child runs, but there is no handle to give: end it rather than lose it.
        kill(pid, SIGKILL);
        if (process) CloseProcessObject(process);
        else if (fd1 >= 0) close(fd1);
        if (!thread && fd2 >= 0) close(fd2);
        if (!process) waitpid(pid, nullptr, 0);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (fd1 >= 0) fcntl(fd1, F_SETFD, FD_CLOEXEC);
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return 1;
}

BOOL CreatePipe(HANDLE *readEnd, HANDLE *writeEnd, void *attributes, DWORD size) noexcept {
    (void)attributes;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return failWin(errno);
    // Up where no C-runtime descriptor number reaches them, as the layer keeps its own.
    fds[0] = MoveDescriptorHigh(fds[0]);
    fds[1] = MoveDescriptorHigh(fds[1]);
    if (size > 0) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size < 4096 ? 4096 : size > (1u << 20) ? (1u << 20) : size));
    *readEnd = handleOfFd(fds[0]);
    *writeEnd = handleOfFd(fds[1]);
    return 1;
}

BOOL ReadFile(HANDLE h, void *buffer, DWORD size, DWORD *read, void *overlapped) noexcept {
    if (overlapped) return StartOverlappedRead(h, buffer, size, static_cast<KvOverlapped *>(overlapped));
    if (IsNamedPipeEnd(h)) {
        DWORD error = 0;
        BOOL ok = PipeRead(h, buffer, size, read, &error);
        if (!ok) SetLastError(error);
        return ok;
    }
    int fd = fdOfHandle(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (read) *read = 0;
        return failTransfer(fd, errno);
    }
    if (read) *read = static_cast<DWORD>(n);
    struct stat st;
    if (n == 0 && size > 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        SetLastError(ERROR_BROKEN_PIPE);   // every writer has closed its end
        return 0;
    }
    return 1;
}

BOOL WriteFile(HANDLE h, const void *buffer, DWORD size, DWORD *written, void *overlapped) noexcept {
    if (overlapped) return StartOverlappedWrite(h, buffer, size, static_cast<KvOverlapped *>(overlapped));
    if (IsNamedPipeEnd(h)) {
        DWORD error = 0;
        BOOL ok = PipeWrite(h, buffer, size, written, &error);
        if (!ok) SetLastError(error);
        return ok;
    }
    int fd = fdOfHandle(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Nothing to write still needs a handle that names something and may write.
    if (size == 0) {
        int status = fcntl(fd, F_GETFL);
        if (status < 0) return failWin(errno);
        if ((status & O_PATH) || (status & O_ACCMODE) == O_RDONLY) return failTransfer(fd, EBADF);
    }
    // A write to a pipe without readers reports an error instead of raising SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char *>(buffer) + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = static_cast<DWORD>(done);
            if (errno == EPIPE) {
                SetLastError(ERROR_NO_DATA);
                return 0;
            }
            return failTransfer(fd, errno);
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = static_cast<DWORD>(done);
    return 1;
}

BOOL PeekNamedPipe(HANDLE h, void *buffer, DWORD size, DWORD *read, DWORD *available, DWORD *leftOfMessage) noexcept {
    if (IsNamedPipeEnd(h)) return PipePeek(h, buffer, size, read, available, leftOfMessage);
    int fd = PipeDescriptorOf(h);
    int count = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &count) < 0) {
        SetLastError(fd < 0 || errno == EBADF ? ERROR_INVALID_HANDLE : WinErrorFromHost(errno));
        return 0;
    }
    if (count == 0 && PipeWritersGone(fd)) {
        SetLastError(ERROR_BROKEN_PIPE);   // as a read would find: nothing left, nobody to write
        return 0;
    }
    DWORD copied = 0;
    if (buffer && size > 0 && count > 0) {
        // A pipe has no peek of its own: the bytes are read through a second look at the
        // same data with tee(2) into a scratch pipe.
        int scratch[2];
        if (pipe2(scratch, O_CLOEXEC) == 0) {
            ssize_t n = tee(fd, scratch[1], size < static_cast<DWORD>(count) ? size : static_cast<DWORD>(count),
                            SPLICE_F_NONBLOCK);
            if (n > 0) {
                ssize_t got = ::read(scratch[0], buffer, static_cast<size_t>(n));
                copied = got > 0 ? static_cast<DWORD>(got) : 0;
            }
            close(scratch[0]);
            close(scratch[1]);
        }
    }
    if (read) *read = copied;
    if (available) *available = static_cast<DWORD>(count);
    if (leftOfMessage) *leftOfMessage = 0;
    return 1;
}

BOOL CloseAnyHandle(HANDLE h) noexcept {
    intptr_t v = reinterpret_cast<intptr_t>(h);
    if (v == -1 || v == -2) return 1;   // pseudo-handles need no closing
    return CloseHandle(h);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target, DWORD access,
                     BOOL inherit, DWORD options) noexcept {
    constexpr DWORD kDuplicateSameAccess = 2;
    intptr_t sp = reinterpret_cast<intptr_t>(sourceProcess), tp = reinterpret_cast<intptr_t>(targetProcess);
    if (sp != -1 || tp != -1) {
        // Handles of other processes are out of reach here; a value that is no process
        // handle at all is refused as Windows refuses it.
        HANDLE other = sp != -1 ? sourceProcess : targetProcess;
        SetLastError(ObjectTypeOf(other) == ObjectType::Process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    if (ObjectRef<ProcessObject> p(source, ObjectType::Process); p) {
        int fd = fcntl(p->pidfd, F_DUPFD_CLOEXEC, 0);
        HANDLE copy = fd >= 0 ? newProcessObject(p->pid, fd) : nullptr;
        if (!copy) {
            if (fd >= 0) close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *target = copy;
    } else if (ObjectType type = ObjectTypeOf(source); type == ObjectType::Mapping) {
        // A mapping handle carries its own access, so its copy is a record of its own.
        HANDLE copy = DuplicateMappingHandle(source, access, (options & kDuplicateSameAccess) != 0);
        if (!copy) return 0;
        *target = copy;
    } else if (type != ObjectType::Any) {
        HANDLE copy = DuplicateObject(source);   // an event made for Kavrel code stays one
        if (!copy) return 0;
        *target = copy;
    } else {
        int fd = fdOfHandle(source);
        if (fd >= 0) PinSharing(fd);   // the copy may outlive the count of the open
        int copy = fd < 0 ? -1 : fcntl(fd, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        HoldTemporaryForHandle(copy);   // the copy keeps a temporary file as the original does
        *target = handleOfFd(copy);
    }
    // A descriptor copy carries its flag in the descriptor; a kernel object's copy in its row.
    if (inherit && fdOfHandle(*target) < 0) MarkObject(*target, kMarkInherit);
    if (options & 1u) CloseAnyHandle(source);   // DUPLICATE_CLOSE_SOURCE
    return 1;
}

uint64_t GetTickCount64() noexcept {
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace kv::win
