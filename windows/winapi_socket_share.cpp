// windows/winapi_socket_share.cpp: shared sockets kept for the process that will adopt them.
//
// A socket shared with this process itself stays in a table here. One shared with another
// process goes to the holder: a small process started at the first such share, which owns
// the name that claims connect to, hands each socket over once and only to its target, and
// closes those whose target ended. It outlives the sharer, since Windows keeps the
// duplicated socket in the target whatever becomes of the sharer (an exit, a crash or a
// kill), and it ends by itself once the sharer has ended and it holds nothing any more.
//
// The holder is forked from a process with threads, and until it starts the console program
// afresh in holder mode (or, in another program, for good) it makes system calls only: no C
// heap, no locks, no stdio. It runs no Kavrel code, keeps its tables in pages of its own,
// and holds no descriptor but the listener, its channel from the sharer, the sharer's
// process descriptor, and the sockets it keeps with their targets' process descriptors.
// Invariant: every socket held, here or in the holder, leaves its table once, claimed or
// because its target ended, and is then handed over or closed.

#include "winapi_socket_share.h"
#include "winapi_fork.h"
#include "winapi_inuse.h"
#include "winapi_iocp.h"

#include "Kavrel.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <elf.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kv::win {
namespace {

// What the holder answers a claim: 0 and the descriptor, or a Windows sockets code.
struct Reply {
    int32_t status;
    uint8_t marks;
    uint8_t unused[3];
};

// A socket the sharer hands to the holder (the descriptor travels beside it), and the
// holder's answer: 0 once it keeps it, or a Windows sockets code. A request with target 0
// and no descriptor withdraws the id: the sharer gave up waiting for the answer.
struct Request {
    uint64_t id;
    int32_t target;
    uint8_t marks;
    uint8_t unused[3];
};
struct Answer {
    uint64_t id;
    int32_t status;
    int32_t unused;
};

void fail(int code) noexcept { SetLastError(static_cast<DWORD>(code)); }

/// The name of the holder of the sockets that `pid` shared under ids whose high half is
/// `tag`: the sharer's id, and a tag of the holder's own, so that a process that later gets
/// the same id while that holder still runs starts a holder of its own.
socklen_t holderAddress(pid_t pid, uint32_t tag, sockaddr_un *a) noexcept {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // An abstract name: nothing on disk to clean up, and it goes with its holder.
    int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "ulmar-socket-share-%d-%08x",
                          static_cast<int>(pid), static_cast<unsigned>(tag));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

int openPidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

/// Whether a process has ended: through its process descriptor, or, on a host without
/// them, by its id (which a newcomer may have taken over meanwhile, a risk only there).
bool ended(int pidfd, pid_t pid) noexcept {
    if (pidfd < 0) return ::kill(pid, 0) < 0 && errno == ESRCH;
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

uint64_t newId() noexcept {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
        static uint64_t counter = 0;
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        id = (static_cast<uint64_t>(ts.tv_nsec) << 32) ^ static_cast<uint64_t>(ts.tv_sec) ^
             (__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) << 48) ^ static_cast<uint64_t>(getpid());
    }
    return id ? id : 1;
}

/// Sends a message with at most one descriptor beside it.
bool sendWith(int c, const void *data, size_t size, int fd, int flags) noexcept {
    iovec io{const_cast<void *>(data), size};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    return ::sendmsg(c, &m, flags | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

/// Receives a message and the descriptors beside it: the first comes back through *fd
/// (-1 when none came), any others are closed. The byte count, or -1.
ssize_t receiveWith(int c, void *data, size_t size, int *fd, int flags) noexcept {
    iovec io{data, size};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    *fd = -1;
    ssize_t n = ::recvmsg(c, &m, flags | MSG_CMSG_CLOEXEC);
    for (cmsghdr *cm = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof got);
            if (*fd < 0) *fd = got;
            else ::close(got);
        }
    }
    return n;
}

// ---- the holder: system calls only from here to the end of holderMain ----

struct Kept {
    uint64_t id;
    pid_t target;
    int fd;
    int pidfd;   // the target's; -1 on a host without process descriptors
    uint8_t marks;
};

// A claim whose id has not come in full yet. Only a target's own process gets this far, and
// it may open several: a few per process wait at a time, and each only briefly.
struct Caller {
    int fd;
    pid_t pid;
    uint32_t got;       // bytes of the id read so far
    uint64_t id;
    int64_t deadline;   // monotonic milliseconds
};

constexpr size_t kMaxCallers = 64;
constexpr size_t kCallersPerProcess = 4;
constexpr int64_t kCallerMs = 2000;

struct Holder {
    int listenFd;
    int controlFd;     // -1 once the sharer has ended
    int sharerPidfd;   // -1 on a host without process descriptors
    pid_t sharer;
    Kept *kept;
    size_t count, capacity;
    Caller *callers;   // room for kMaxCallers
    size_t callerCount;
    pollfd *fds;       // room for 3 + capacity + kMaxCallers
};

int64_t nowMs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

size_t pollBytes(size_t capacity) noexcept { return (3 + capacity + kMaxCallers) * sizeof(pollfd); }

/// Room for one more socket, in fresh pages (the C heap may be locked by a thread of the
/// sharer that the fork left behind).
bool holderGrow(Holder &h) noexcept {
    if (h.count < h.capacity) return true;
    size_t capacity = h.capacity ? 2 * h.capacity : 64;
    size_t keptBytes = capacity * sizeof(Kept), fdBytes = pollBytes(capacity);
    void *k = ::mmap(nullptr, keptBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *f = ::mmap(nullptr, fdBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (k == MAP_FAILED || f == MAP_FAILED) {
        if (k != MAP_FAILED) ::munmap(k, keptBytes);
        if (f != MAP_FAILED) ::munmap(f, fdBytes);
        return false;
    }
    auto *kept = static_cast<Kept *>(k);
    for (size_t i = 0; i < h.count; i++) kept[i] = h.kept[i];
    if (h.kept) {
        ::munmap(h.kept, h.capacity * sizeof(Kept));
        ::munmap(h.fds, pollBytes(h.capacity));
    }
    h.kept = kept;
    h.fds = static_cast<pollfd *>(f);
    h.capacity = capacity;
    return true;
}

void holderDrop(Holder &h, size_t i) noexcept {
    ::close(h.kept[i].fd);
    if (h.kept[i].pidfd >= 0) ::close(h.kept[i].pidfd);
    h.kept[i] = h.kept[--h.count];
}

/// Forgets the socket kept under the id, if any: the sharer gave up on it.
void holderCancel(Holder &h, uint64_t id) noexcept {
    for (size_t i = 0; i < h.count; i++)
        if (h.kept[i].id == id) {
            holderDrop(h, i);
            return;
        }
}

/// Takes the sockets the sharer has sent, answering each. False once the channel is done.
bool holderReceive(Holder &h) noexcept {
    for (;;) {
        Request r{};
        int fd = -1;
        ssize_t n = receiveWith(h.controlFd, &r, sizeof r, &fd, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        if (n == static_cast<ssize_t>(sizeof r) && fd < 0 && r.target == 0) {
            holderCancel(h, r.id);   // a withdrawal asks for no answer
            continue;
        }
        Answer a{r.id, WSAENOBUFS, 0};   // stays so when the descriptor did not come (none free)
        if (n == static_cast<ssize_t>(sizeof r) && fd >= 0) {
            int pidfd = openPidfd(r.target);
            if ((pidfd < 0 && errno == ESRCH) || (pidfd >= 0 && ended(pidfd, r.target))) {
                a.status = WSAEINVAL;   // the target has ended already
                if (pidfd >= 0) ::close(pidfd);
            } else if (pidfd < 0 && errno != ENOSYS) {
                a.status = WSAENOBUFS;
            } else if (!holderGrow(h)) {
                a.status = WSAENOBUFS;
                if (pidfd >= 0) ::close(pidfd);
            } else {
                h.kept[h.count++] = Kept{r.id, r.target, fd, pidfd, r.marks};
                fd = -1;
                a.status = 0;
            }
        }
        if (fd >= 0) ::close(fd);
        sendWith(h.controlFd, &a, sizeof a, -1, MSG_DONTWAIT);
    }
}

/// Whether the holder keeps a socket for the live process.
bool holderAwaits(const Holder &h, pid_t pid) noexcept {
    for (size_t i = 0; i < h.count; i++)
        if (h.kept[i].target == pid && !ended(h.kept[i].pidfd, pid)) return true;
    return false;
}

void callerDrop(Holder &h, size_t i) noexcept {
    ::close(h.callers[i].fd);
    h.callers[i] = h.callers[--h.callerCount];
}

/// Answers a caller whose id is in: the socket when it is kept for the caller's process,
/// else a refusal. The connection ends either way.
void callerAnswer(Holder &h, size_t i) noexcept {
    const Caller &c = h.callers[i];
    size_t found = h.count;
    for (size_t k = 0; k < h.count; k++)
        // A target that has ended may have left its process id to a newcomer.
        if (h.kept[k].id == c.id && h.kept[k].target == c.pid && !ended(h.kept[k].pidfd, c.pid)) {
            found = k;
            break;
        }
    Reply reply{WSAEINVAL, 0, {}};
    if (found < h.count) {
        reply.status = 0;
        reply.marks = h.kept[found].marks;
    }
    // The reply fits the empty buffer of a new connection, so it never waits.
    bool sent = sendWith(c.fd, &reply, sizeof reply, found < h.count ? h.kept[found].fd : -1, MSG_DONTWAIT);
    callerDrop(h, i);
    // A claimant that went away before it had the socket may try again.
    if (found < h.count && sent) holderDrop(h, found);
}

/// Reads what a caller has sent of its id; answers once it is whole, drops a caller that
/// closed or failed.
void callerRead(Holder &h, size_t i) noexcept {
    Caller &c = h.callers[i];
    ssize_t n = ::recv(c.fd, reinterpret_cast<char *>(&c.id) + c.got, sizeof c.id - c.got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        callerDrop(h, i);
        return;
    }
    c.got += static_cast<uint32_t>(n);
    if (c.got == sizeof c.id) callerAnswer(h, i);
}

/// Takes the connections waiting on the listener. The kernel's report of who connected
/// decides at once: a process that nothing is kept for is dropped unanswered, so that no
/// number of strangers' connections can stand in front of a target's claim.
void holderAccept(Holder &h) noexcept {
    for (int round = 0; round < 256; round++) {
        int fd = ::accept4(h.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == ECONNABORTED) continue;
        if (fd < 0) {
            // Out of descriptors or memory, the claim stays pending: wait a little for a
            // target to end or adopt instead of spinning on it.
            if (errno != EAGAIN && errno != EINTR) {
                timespec nap{0, 100000000};
                ::nanosleep(&nap, nullptr);
            }
            return;
        }
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid <= 0 ||
            !holderAwaits(h, peer.pid)) {
            ::close(fd);
            continue;
        }
        // A process's oldest waiting claim gives way to its newest, and so does the oldest of
        // all when the table is full.
        size_t same = 0, oldestOwn = h.callerCount, oldest = h.callerCount;
        for (size_t i = 0; i < h.callerCount; i++) {
            if (oldest == h.callerCount || h.callers[i].deadline < h.callers[oldest].deadline) oldest = i;
            if (h.callers[i].pid != peer.pid) continue;
            same++;
            if (oldestOwn == h.callerCount || h.callers[i].deadline < h.callers[oldestOwn].deadline) oldestOwn = i;
        }
        if (same >= kCallersPerProcess) callerDrop(h, oldestOwn);
        else if (h.callerCount == kMaxCallers) callerDrop(h, oldest);
        h.callers[h.callerCount++] = Caller{fd, peer.pid, 0, 0, nowMs() + kCallerMs};
        callerRead(h, h.callerCount - 1);   // the id has often come with the connection
    }
}

[[noreturn]] void holderRun(Holder &h) noexcept {
    for (;;) {
        bool sharerLive = h.controlFd >= 0;
        if (!sharerLive && h.count == 0) ::_exit(0);
        size_t n = 0;
        h.fds[n++] = pollfd{h.listenFd, POLLIN, 0};
        h.fds[n++] = pollfd{sharerLive ? h.controlFd : -1, POLLIN, 0};   // poll skips a -1
        h.fds[n++] = pollfd{sharerLive ? h.sharerPidfd : -1, POLLIN, 0};
        bool someUnwatched = sharerLive && h.sharerPidfd < 0;
        for (size_t i = 0; i < h.count; i++) {
            h.fds[n++] = pollfd{h.kept[i].pidfd, POLLIN, 0};
            someUnwatched = someUnwatched || h.kept[i].pidfd < 0;
        }
        size_t firstCaller = n;
        // Processes without a descriptor to watch are looked at every second, and a caller
        // is dropped at its deadline.
        int64_t now = nowMs(), wait = someUnwatched ? 1000 : -1;
        for (size_t i = 0; i < h.callerCount; i++) {
            h.fds[n++] = pollfd{h.callers[i].fd, POLLIN, 0};
            int64_t left = h.callers[i].deadline > now ? h.callers[i].deadline - now : 0;
            if (wait < 0 || left < wait) wait = left;
        }
        int rc = ::poll(h.fds, n, static_cast<int>(wait));
        if (rc < 0) continue;
        // Backwards, so that a caller dropped (the last one moved into its place) was seen.
        for (size_t i = h.callerCount; i-- > 0;)
            if (h.fds[firstCaller + i].revents != 0) callerRead(h, i);
        now = nowMs();
        for (size_t i = h.callerCount; i-- > 0;)
            if (h.callers[i].deadline <= now) callerDrop(h, i);
        if (h.fds[0].revents & POLLIN) holderAccept(h);
        if (sharerLive) {
            bool channelDone = !holderReceive(h);
            // What the sharer sent before it ended is taken above; nothing more can come.
            if (channelDone || ended(h.sharerPidfd, h.sharer)) {
                if (!channelDone) holderReceive(h);
                ::close(h.controlFd);
                if (h.sharerPidfd >= 0) ::close(h.sharerPidfd);
                h.controlFd = h.sharerPidfd = -1;
            }
        }
        for (size_t i = h.count; i-- > 0;)
            if (ended(h.kept[i].pidfd, h.kept[i].target)) holderDrop(h, i);
    }
}

constexpr char kHolderFlag[] = "--kv-socket-holder";

// Whether this process's program starts the holder when given kHolderFlag (the console
// program says so at its start). Read in the forked process, written once before.
std::atomic<bool> holderProgram{false};

/// Writes the decimal digits of v and a terminating zero; the end of the digits.
char *decimal(char *out, unsigned v) noexcept {
    char digits[12];
    int d = 0;
    do digits[d++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (d > 0) *out++ = digits[--d];
    *out = '\0';
    return out;
}

/// Serves with the listener at 0, the channel at 1 and the sharer's process descriptor at 2
/// (when it has one).
[[noreturn]] void holderServe(pid_t sharer, bool sharerWatched) noexcept {
    // A name that says whose sockets it holds: "kvhold-" and the sharer's id.
    char name[24] = "kvhold-";
    decimal(name + 7, static_cast<unsigned>(sharer));
    name[15] = '\0';
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    Holder h{0, 1, sharerWatched ? 2 : -1, sharer, nullptr, 0, 0, nullptr, 0, nullptr};
    // Accepting must never wait: a caller that went away between poll and accept is no
    // reason to stop serving the others.
    int flags = ::fcntl(h.listenFd, F_GETFL);
    if (flags < 0 || ::fcntl(h.listenFd, F_SETFL, flags | O_NONBLOCK) != 0) ::_exit(1);
    void *callers = ::mmap(nullptr, kMaxCallers * sizeof(Caller), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
    if (callers == MAP_FAILED || !holderGrow(h)) ::_exit(1);
    h.callers = static_cast<Caller *>(callers);
    holderRun(h);
}

/// The holder's start in the forked process: it leaves the sharer's session, signals and
/// every descriptor but its own, then starts the console program afresh in holder mode, so
/// that it keeps none of the sharer's memory; where that cannot be done it serves as it is.
[[noreturn]] void holderMain(int listenFd, int controlFd, int sharerPidfd, pid_t sharer) noexcept {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);   // kept across the exec
    ::setsid();   // a terminal's interrupt to the sharer's group does not reach it
    if (::chdir("/") != 0) {
        // Any directory will do; it only must not keep the sharer's in use.
    }
    // Its own descriptors to 0, 1, 2 (through copies above any of them), all others closed.
    int mine[3] = {listenFd, controlFd, sharerPidfd};
    int high[3] = {-1, -1, -1};
    for (int i = 0; i < 3; i++)
        if (mine[i] >= 0) high[i] = ::fcntl(mine[i], F_DUPFD, 16);
    for (int i = 0; i < 3; i++) {
        if (high[i] >= 0) ::dup2(high[i], i);
        else ::close(i);
    }
    if (high[0] < 0 || high[1] < 0) ::_exit(1);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;   // two descriptors for each socket it holds
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        rlim_t top = files.rlim_cur < 65536 ? files.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < top; fd++) ::close(static_cast<int>(fd));
    }
    if (holderProgram.load(std::memory_order_relaxed)) {
        char pid[12];
        decimal(pid, static_cast<unsigned>(sharer));
        char watched[2] = {high[2] >= 0 ? '1' : '0', '\0'};
        char program[] = "ulmar";
        char flag[sizeof kHolderFlag];
        std::memcpy(flag, kHolderFlag, sizeof flag);
        char *args[] = {program, flag, pid, watched, nullptr};
        ::execve("/proc/self/exe", args, environ);
    }
    holderServe(sharer, high[2] >= 0);
}

// ---- the sharer's side ----

struct Held {
    uint64_t id;
    int fd;   // this process's own duplicate
    uint8_t marks;
};

pthread_mutex_t heldLock = PTHREAD_MUTEX_INITIALIZER;
Held *held = nullptr;   // sockets this process shared with itself
size_t heldCount = 0, heldCapacity = 0;

pthread_mutex_t holderLock = PTHREAD_MUTEX_INITIALIZER;
pid_t holderOwner = 0;   // the process whose holder runs (none yet when 0)
int controlFd = -1;      // the channel to it; under holderLock
uint32_t holderTag = 0;  // the high half of the ids of the sockets it holds

/// Forgets the holder (a process forked from its sharer inherited the channel, or the
/// holder stopped answering); under holderLock.
void dropHolder() noexcept {
    if (controlFd >= 0) ::close(controlFd);
    controlFd = -1;
    holderOwner = 0;
}

/// Starts this process's holder; under holderLock. 0, or a host error number.
int startHolder() noexcept {
    pid_t self = getpid();
    uint32_t tag = static_cast<uint32_t>(newId() >> 32);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int pair[2] = {-1, -1};
    sockaddr_un a;
    socklen_t length = holderAddress(self, tag, &a);
    int err = 0;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr *>(&a), length) < 0 || ::listen(l, 128) < 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
        err = errno;
    int selfPidfd = err ? -1 : openPidfd(self);
    pid_t middle = -1;
    if (!err) {
        // Forked twice so that the holder is nobody's child here: nothing of this process
        // waits for it, and it leaves no zombie behind.
        middle = _Fork();
        if (middle == 0) {
            pid_t holder = _Fork();
            if (holder == 0) holderMain(l, pair[1], selfPidfd, self);
            ::_exit(holder < 0 ? 1 : 0);
        }
        if (middle < 0) err = errno;
    }
    if (l >= 0) ::close(l);   // the holder's alone now: the name goes when it ends
    if (pair[1] >= 0) ::close(pair[1]);
    if (selfPidfd >= 0) ::close(selfPidfd);
    if (middle > 0) {
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
        }
        // A program that ignores its children's ends has no status to give: the first
        // answer tells whether the holder runs.
        if (r == middle && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) err = EAGAIN;
    }
    if (err) {
        if (pair[0] >= 0) ::close(pair[0]);
        return err;
    }
    // Answers are waited for by poll; only a send to a holder that stopped reading needs a bound.
    timeval limit{10, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    controlFd = pair[0];
    holderOwner = self;
    holderTag = tag;
    return 0;
}

// A live holder answers at once; this only bounds the wait for one that is stopped or stuck.
constexpr int64_t kAnswerMs = 10000;

/// Reads the start of /proc/<pid>/<file> into buf as a string; false when it cannot.
bool readProcFile(pid_t pid, const char *file, char *buf, size_t size) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    ssize_t n;
    while ((n = ::read(f, buf, size - 1)) < 0 && errno == EINTR) {
    }
    ::close(f);
    if (n <= 0) return false;
    buf[n] = '\0';
    return true;
}

/// Whether the id names a process that could adopt a socket: a kernel thread has no user
/// space to adopt in, and a thread other than its process's first never connects under its
/// own id, so a socket kept for either would stay until the system stops. Where /proc says
/// nothing the id passes.
bool canAdopt(pid_t pid) noexcept {
    constexpr unsigned long kKernelThread = 0x00200000;   // the kernel's flag in stat
    char text[1024];
    if (readProcFile(pid, "stat", text, sizeof text)) {
        // The name in parentheses may hold anything; the fields follow the last ')'.
        const char *p = std::strrchr(text, ')');
        for (int field = 0; p && field < 7; field++) {   // state, ppid, ..., flags
            while (*p && *p != ' ') p++;
            while (*p == ' ') p++;
            if (!*p) p = nullptr;
        }
        if (p && (std::strtoul(p, nullptr, 10) & kKernelThread)) return false;
    }
    if (readProcFile(pid, "status", text, sizeof text)) {
        const char *tgid = std::strstr(text, "\nTgid:");
        if (tgid && std::strtol(tgid + 6, nullptr, 10) != pid) return false;
    }
    return true;
}

/// Names kept one after another in one block, each ending with a zero byte. `failed` is set
/// once a name could not be kept for want of memory.
struct NameList {
    char *text = nullptr;
    size_t size = 0, room = 0;
    bool failed = false;

    NameList() noexcept = default;
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    ~NameList() { std::free(text); }

    void add(const char *name, size_t length) noexcept {
        if (size + length + 1 > room) {
            size_t want = room ? 2 * room : 1024;
            while (want < size + length + 1) want *= 2;
            auto *grown = static_cast<char *>(std::realloc(text, want));
            if (!grown) {
                failed = true;
                return;
            }
            text = grown;
            room = want;
        }
        std::memcpy(text + size, name, length);
        text[size + length] = '\0';
        size += length + 1;
    }

    bool has(const char *name) const noexcept {
        for (size_t at = 0; at < size; at += std::strlen(text + at) + 1)
            if (std::strcmp(text + at, name) == 0) return true;
        return false;
    }
};

const char *baseName(const char *path) noexcept {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/// Notes what the dynamic loader knows a mapped file by (its file name, and the name it gives
/// itself, if any) and the libraries it asks the loader for. A file that cannot be read, or
/// is no 64-bit ELF object, only gives its file name.
void readObjectNames(const char *path, NameList &known, NameList &needed) noexcept {
    const char *base = baseName(path);
    known.add(base, std::strlen(base));
    struct stat st;
    // Only a plain file is opened: opening a device that a process maps may do something.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int f = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (f < 0) return;
    Elf64_Ehdr eh{};
    Elf64_Phdr *ph = nullptr;
    Elf64_Dyn *dyn = nullptr;
    constexpr size_t kMaxHeaders = 512, kMaxDynamic = 4096;
    if (::pread(f, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
        eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum > 0 && eh.e_phnum <= kMaxHeaders &&
        (ph = static_cast<Elf64_Phdr *>(std::malloc(eh.e_phnum * sizeof *ph))) != nullptr &&
        ::pread(f, ph, eh.e_phnum * sizeof *ph, static_cast<off_t>(eh.e_phoff)) ==
            static_cast<ssize_t>(eh.e_phnum * sizeof *ph)) {
        const Elf64_Phdr *dynamic = nullptr;
        for (size_t i = 0; i < eh.e_phnum && !dynamic; i++)
            if (ph[i].p_type == PT_DYNAMIC) dynamic = &ph[i];
        size_t count = dynamic ? dynamic->p_filesz / sizeof *dyn : 0;
        if (count > kMaxDynamic) count = kMaxDynamic;
        if (count && (dyn = static_cast<Elf64_Dyn *>(std::malloc(count * sizeof *dyn))) != nullptr &&
            ::pread(f, dyn, count * sizeof *dyn, static_cast<off_t>(dynamic->p_offset)) ==
                static_cast<ssize_t>(count * sizeof *dyn)) {
            uint64_t table = 0, tableSize = 0;
            bool hasTable = false;
            for (size_t i = 0; i < count && dyn[i].d_tag != DT_NULL; i++) {
                if (dyn[i].d_tag == DT_STRTAB) table = dyn[i].d_un.d_ptr, hasTable = true;
                if (dyn[i].d_tag == DT_STRSZ) tableSize = dyn[i].d_un.d_val;
            }
            // The string table is named by its address once loaded: the segment that holds
            // it gives its place in the file.
            uint64_t tableAt = 0;
            bool placed = false;
            for (size_t i = 0; hasTable && i < eh.e_phnum && !placed; i++)
                if (ph[i].p_type == PT_LOAD && table >= ph[i].p_vaddr && table - ph[i].p_vaddr < ph[i].p_filesz) {
                    tableAt = table - ph[i].p_vaddr + ph[i].p_offset;
                    placed = true;
                }
            for (size_t i = 0; placed && i < count && dyn[i].d_tag != DT_NULL; i++) {
                if (dyn[i].d_tag != DT_NEEDED && dyn[i].d_tag != DT_SONAME) continue;
                if (dyn[i].d_un.d_val >= tableSize) continue;
                char name[256];
                ssize_t n = ::pread(f, name, sizeof name, static_cast<off_t>(tableAt + dyn[i].d_un.d_val));
                const void *end = n > 0 ? std::memchr(name, '\0', static_cast<size_t>(n)) : nullptr;
                if (!end) continue;   // longer than any library's name
                size_t length = static_cast<size_t>(static_cast<const char *>(end) - name);
                if (dyn[i].d_tag == DT_SONAME) {
                    known.add(name, length);
                } else {
                    const char *wanted = baseName(name);   // a path asked for is known by its file name
                    needed.add(wanted, std::strlen(wanted));
                }
            }
        }
    }
    std::free(dyn);
    std::free(ph);
    ::close(f);
}

/// Whether a process runs on this runtime or may still come to, the only kinds that can ever
/// claim a socket kept for it. One runs it when it maps a file of the same name as the image
/// that holds this code (the core library, or the program where that is linked in). One that
/// does not may still be starting: a forked copy before its exec, or a program whose loader
/// has not mapped all it needs yet, as a child is when CreateProcess returns. It can never
/// come to run it (short of an exec or loading the library by hand, which nobody can see
/// coming) once its program is mapped and every library that a mapped object needs is mapped
/// too: the loader has nothing left to map. Each mapping is added by the loader because an
/// object mapped before needs it, so a look that misses a mapping made meanwhile finds a need
/// unmet and waits no more than the process does. A process whose loading cannot be told
/// finished (a library known by a file name other than the one asked for) is taken as still
/// starting: when it never adopts, its socket goes when it ends. Where this process cannot
/// read its own map (no /proc), any process passes.
bool mayRunThisRuntime(pid_t pid) noexcept {
    // Kept without a guarded static, which a child forked during another thread's first call
    // would wait on for ever; two first calls at once only both ask.
    static std::atomic<const char *> kept{nullptr};
    const char *image = kept.load(std::memory_order_acquire);
    if (!image) {
        Dl_info info{};
        image = ::dladdr(reinterpret_cast<void *>(&HoldSharedSocket), &info) && info.dli_fname ? baseName(info.dli_fname)
                                                                                               : "";
        kept.store(image, std::memory_order_release);
    }
    if (!*image || ::access("/proc/self/maps", R_OK) != 0) return true;
    char path[64], program[4096];
    // A process that has ended, or never had a program of its own, names none.
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    ssize_t programLength = ::readlink(path, program, sizeof program - 1);
    if (programLength <= 0) return false;
    program[programLength] = '\0';
    CutDeletedMark(program);
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    NameList known, needed;
    bool runs = false, programMapped = false;
    const char *previous = "";
    int looked = AnyMappedFile(AT_FDCWD, path, [&](const char *file, bool) {
        // A file's mappings lie next to one another: each file is read once.
        if (std::strcmp(file, previous) == 0) return false;
        runs = std::strcmp(baseName(file), image) == 0;
        programMapped = programMapped || std::strcmp(file, program) == 0;
        if (!runs) readObjectNames(file, known, needed);
        previous = file;
        return runs;
    });
    if (looked < 0) return false;   // ended meanwhile
    // An exec under way: the new program is named before all of it is mapped.
    bool starting = !programMapped || known.failed || needed.failed;
    for (size_t at = 0; !runs && !starting && at < needed.size; at += std::strlen(needed.text + at) + 1)
        starting = !known.has(needed.text + at);
    return runs || starting;
}

/// Whether the process belongs to this user: its effective user is ours.
bool ownProcess(pid_t pid) noexcept {
    char text[2048];
    if (!readProcFile(pid, "status", text, sizeof text)) return ::access("/proc/self/status", R_OK) != 0;
    const char *uid = std::strstr(text, "\nUid:");
    if (!uid) return false;
    char *next = nullptr;
    std::strtoul(uid + 5, &next, 10);   // the real user; the effective one follows
    return next && static_cast<uid_t>(std::strtoul(next, nullptr, 10)) == ::geteuid();
}

/// Waits until the deadline for the holder's answer to the request under the id; answers to
/// requests given up on earlier are passed over. 1 with the answer, 0 when the time ran
/// out, -1 when the channel failed.
int awaitAnswer(uint64_t id, int64_t deadline, Answer *a) noexcept {
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return 0;
        pollfd p{controlFd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        int none = -1;
        ssize_t n = receiveWith(controlFd, a, sizeof *a, &none, MSG_DONTWAIT);
        if (none >= 0) ::close(none);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n != static_cast<ssize_t>(sizeof *a)) return -1;
        if (a->id == id) return 1;
    }
}

/// Hands the socket to the holder for the target, under a new id that comes back through
/// *id. 0, or a Windows sockets code; on failure the holder keeps nothing for the call.
int sendToHolder(int fd, pid_t target, uint8_t marks, uint64_t *idOut) noexcept {
    pthread_mutex_lock(&holderLock);
    if (holderOwner != getpid()) dropHolder();
    int code = 0;
    // A second try starts a new holder when the one there has gone (killed, say).
    for (int attempt = 0; attempt < 2; attempt++) {
        if (controlFd < 0) {
            if (int err = startHolder()) {
                code = WsaErrorFromHostErrno(err);
                break;
            }
        }
        uint64_t id = (static_cast<uint64_t>(holderTag) << 32) | (newId() & 0xFFFFFFFFu);
        *idOut = id;
        Request r{id, target, marks, {}};
        int64_t deadline = nowMs() + kAnswerMs;
        bool queued = false;
        int sendErr = 0;
        // The channel's send limit bounds each try; a signal only starts the try again.
        while (!(queued = sendWith(controlFd, &r, sizeof r, fd, 0)) && (sendErr = errno) == EINTR &&
               nowMs() < deadline) {
        }
        Answer a{};
        int got = queued ? awaitAnswer(id, deadline, &a) : sendErr == EAGAIN || sendErr == EWOULDBLOCK ? 0 : -1;
        if (got > 0) {
            code = a.status;
            break;
        }
        if (queued) {
            // The request waits in the channel, or the holder took it and its answer is late:
            // a withdrawal queued behind it makes the holder let go of the socket, whenever it
            // reads them. Nothing else of ours waits there, so it always fits.
            Request withdraw{id, 0, 0, {}};
            sendWith(controlFd, &withdraw, sizeof withdraw, -1, MSG_DONTWAIT);
        }
        dropHolder();
        if (got == 0) {
            code = WSAETIMEDOUT;
            break;
        }
        code = WSAENETDOWN;
    }
    pthread_mutex_unlock(&holderLock);
    return code;
}

bool grow() noexcept {
    if (heldCount < heldCapacity) return true;
    size_t capacity = heldCapacity ? 2 * heldCapacity : 8;
    auto *h = static_cast<Held *>(std::realloc(held, capacity * sizeof *held));
    if (!h) return false;
    held = h;
    heldCapacity = capacity;
    return true;
}

}  // namespace

void LoaderNamesOf(const char *path, char **known, size_t *knownSize, char **needed, size_t *neededSize) noexcept {
    NameList k, n;
    readObjectNames(path, k, n);
    *known = k.text;
    *knownSize = k.size;
    *needed = n.text;
    *neededSize = n.size;
    k.text = n.text = nullptr;
}

// A fork waits until no other thread is changing the list of sockets held here. It does not
// wait for the holder's channel: a thread may wait there for an answer for seconds. The child
// never uses its parent's holder; when no thread of the parent was using the channel at the
// fork, the child's copy of it goes at once, else it is only forgotten, since a thread caught
// midway may have closed it, its number since given to something else.
namespace {
bool holderTakenForFork = false;
}  // namespace

void SocketShareAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare:
        pthread_mutex_lock(&heldLock);
        holderTakenForFork = pthread_mutex_trylock(&holderLock) == 0;
        break;
    case ForkStep::Parent:
        if (holderTakenForFork) pthread_mutex_unlock(&holderLock);
        pthread_mutex_unlock(&heldLock);
        break;
    case ForkStep::Child:
        if (holderTakenForFork) dropHolder();
        controlFd = -1;
        holderOwner = 0;
        pthread_mutex_init(&holderLock, nullptr);
        pthread_mutex_init(&heldLock, nullptr);
        break;
    }
}

bool HoldSharedSocket(int fd, DWORD target, uint8_t marks, uint64_t *id) noexcept {
    int saved = errno;
    pid_t self = getpid();
    uint64_t newid = newId();
    if (target == 0 || target > static_cast<DWORD>(INT32_MAX)) {
        fail(WSAEINVAL);
        return false;
    }
    if (static_cast<pid_t>(target) != self) {
        // A socket kept for a process that will never claim it stays as long as that process: a
        // target must be this user's and run on this runtime.
        pid_t pid = static_cast<pid_t>(target);
        if (::kill(pid, 0) < 0 || !canAdopt(pid) || !ownProcess(pid) || !mayRunThisRuntime(pid)) {
            errno = saved;
            fail(WSAEINVAL);   // no such process of ours, or none that could adopt it
            return false;
        }
        int code = sendToHolder(fd, static_cast<pid_t>(target), marks, &newid);
        errno = saved;
        if (code != 0) {
            fail(code);
            return false;
        }
        *id = newid;
        return true;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        fail(WsaErrorFromHostErrno(errno));
        errno = saved;
        return false;
    }
    pthread_mutex_lock(&heldLock);
    bool stored = grow();
    if (stored) held[heldCount++] = Held{newid, copy, marks};
    pthread_mutex_unlock(&heldLock);
    errno = saved;
    if (!stored) {
        CloseHeldSocket(copy);
        fail(WSAENOBUFS);
        return false;
    }
    *id = newid;
    return true;
}

int ClaimSharedSocket(DWORD owner, uint64_t id, uint8_t *marks) noexcept {
    int saved = errno;
    pid_t self = getpid();
    if (static_cast<pid_t>(owner) == self && owner <= static_cast<DWORD>(INT32_MAX)) {
        int fd = -1;
        pthread_mutex_lock(&heldLock);
        for (size_t i = 0; i < heldCount; i++)
            if (held[i].id == id) {
                fd = held[i].fd;
                *marks = held[i].marks;
                held[i] = held[--heldCount];
                break;
            }
        pthread_mutex_unlock(&heldLock);
        if (fd < 0) fail(WSAEINVAL);
        return fd;
    }
    if (owner == 0 || owner > static_cast<DWORD>(INT32_MAX)) {
        fail(WSAEINVAL);
        return -1;
    }
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) {
        fail(WsaErrorFromHostErrno(errno));
        errno = saved;
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un a;
    socklen_t length = holderAddress(static_cast<pid_t>(owner), static_cast<uint32_t>(id >> 32), &a);
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    Reply reply{WSAEINVAL, 0, {}};
    int fd = -1;
    // The listener must be the sharer's, not whoever took its name: the kernel reports the
    // process that set it listening, the sharer, even when its holder answers.
    if (::connect(c, reinterpret_cast<sockaddr *>(&a), length) == 0 &&
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.pid == static_cast<pid_t>(owner) &&
        ::send(c, &id, sizeof id, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof id)) {
        ssize_t n = receiveWith(c, &reply, sizeof reply, &fd, MSG_WAITALL);
        if (n != static_cast<ssize_t>(sizeof reply)) reply.status = WSAEINVAL;
    }
    ::close(c);
    if (reply.status != 0 || fd < 0) {
        if (fd >= 0) ::close(fd);
        fail(reply.status ? reply.status : WSAEINVAL);
        errno = saved;
        return -1;
    }
    *marks = reply.marks;
    errno = saved;
    return fd;
}

}  // namespace kv::win

extern "C" int _Kv_SocketHolderMain(int argc, char **argv) KV_NOEXCEPT {
    using namespace kv::win;
    if (argc != 4 || std::strcmp(argv[1], kHolderFlag) != 0) {
        holderProgram.store(true, std::memory_order_relaxed);
        return -1;
    }
    unsigned sharer = 0;
    for (const char *p = argv[2]; *p; p++) {
        if (*p < '0' || *p > '9' || sharer > static_cast<unsigned>(INT32_MAX) / 10) return 2;
        sharer = sharer * 10 + static_cast<unsigned>(*p - '0');
    }
    // Started by hand, without the listener and the channel in place, it has nothing to do.
    int listening = 0, type = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) return 2;
    length = sizeof type;
    if (::getsockopt(1, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return 2;
    holderServe(static_cast<pid_t>(sharer), argv[3][0] == '1');
}
