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
#include "winapi_iocp.h"

#include "Kavrel.h"

#include <atomic>
#include <cerrno>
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
// holder's answer: 0 once it keeps it, or a Windows sockets code.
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

struct Holder {
    int listenFd;
    int controlFd;     // -1 once the sharer has ended
    int sharerPidfd;   // -1 on a host without process descriptors
    pid_t sharer;
    Kept *kept;
    size_t count, capacity;
    pollfd *fds;       // room for 3 + capacity
};

/// Room for one more socket, in fresh pages (the C heap may be locked by a thread of the
/// sharer that the fork left behind).
bool holderGrow(Holder &h) noexcept {
    if (h.count < h.capacity) return true;
    size_t capacity = h.capacity ? 2 * h.capacity : 64;
    size_t keptBytes = capacity * sizeof(Kept), fdBytes = (3 + capacity) * sizeof(pollfd);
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
        ::munmap(h.fds, (3 + h.capacity) * sizeof(pollfd));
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

/// Takes the sockets the sharer has sent, answering each. False once the channel is done.
bool holderReceive(Holder &h) noexcept {
    for (;;) {
        Request r{};
        int fd = -1;
        ssize_t n = receiveWith(h.controlFd, &r, sizeof r, &fd, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        Answer a{r.id, WSAENOBUFS, 0};   // stays so when the descriptor did not come (none free)
        if (n == static_cast<ssize_t>(sizeof r) && fd >= 0) {
            int pidfd = openPidfd(r.target);
            if (pidfd < 0 && errno == ESRCH) {
                a.status = WSAEINVAL;   // the target has ended already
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

/// One claim: the id, checked against the caller's process id as the kernel reports it.
void holderServe(Holder &h) noexcept {
    int c = ::accept4(h.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        // Out of descriptors or memory, the claim stays pending: wait a little for a target
        // to end or adopt instead of spinning on it.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            timespec nap{0, 100000000};
            ::nanosleep(&nap, nullptr);
        }
        return;
    }
    // A caller that stops halfway must not hold up the other claims for long.
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    uint64_t id = 0;
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    Reply reply{WSAEINVAL, 0, {}};
    size_t found = h.count;
    if (::recv(c, &id, sizeof id, MSG_WAITALL) == static_cast<ssize_t>(sizeof id) &&
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0) {
        for (size_t i = 0; i < h.count; i++) {
            const Kept &k = h.kept[i];
            // A target that has ended may have left its process id to a newcomer.
            if (k.id == id && k.target == peer.pid && !ended(k.pidfd, k.target)) {
                found = i;
                break;
            }
        }
    }
    if (found < h.count) {
        reply.status = 0;
        reply.marks = h.kept[found].marks;
    }
    bool sent = sendWith(c, &reply, sizeof reply, found < h.count ? h.kept[found].fd : -1, 0);
    ::close(c);
    // A claimant that went away before it had the socket may try again.
    if (found < h.count && sent) holderDrop(h, found);
}

[[noreturn]] void holderRun(Holder &h) noexcept {
    for (;;) {
        bool sharerLive = h.controlFd >= 0;
        if (!sharerLive && h.count == 0) ::_exit(0);
        size_t n = 0;
        h.fds[n++] = pollfd{h.listenFd, POLLIN, 0};
        if (sharerLive) {
            h.fds[n++] = pollfd{h.controlFd, POLLIN, 0};
            h.fds[n++] = pollfd{h.sharerPidfd, POLLIN, 0};   // ignored by poll when -1
        }
        bool someUnwatched = sharerLive && h.sharerPidfd < 0;
        for (size_t i = 0; i < h.count; i++) {
            h.fds[n++] = pollfd{h.kept[i].pidfd, POLLIN, 0};
            someUnwatched = someUnwatched || h.kept[i].pidfd < 0;
        }
        // Processes without a descriptor to watch are looked at every second.
        int rc = ::poll(h.fds, n, someUnwatched ? 1000 : -1);
        if (rc < 0) continue;
        if (h.fds[0].revents & POLLIN) holderServe(h);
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
    Holder h{0, 1, sharerWatched ? 2 : -1, sharer, nullptr, 0, 0, nullptr};
    if (!holderGrow(h)) ::_exit(1);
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
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr *>(&a), length) < 0 || ::listen(l, 16) < 0 ||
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
    timeval limit{10, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    controlFd = pair[0];
    holderOwner = self;
    holderTag = tag;
    return 0;
}

/// Hands the socket to the holder for the target, under a new id that comes back through
/// *id. 0, or a Windows sockets code.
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
        Answer a{};
        int none = -1;
        ssize_t n = -1;
        if (sendWith(controlFd, &r, sizeof r, fd, 0)) {
            // An answer to an earlier request that timed out is passed over.
            for (int i = 0; i < 64; i++) {
                n = receiveWith(controlFd, &a, sizeof a, &none, 0);
                if (none >= 0) ::close(none);
                if (n != static_cast<ssize_t>(sizeof a) || a.id == id) break;
            }
        }
        if (n == static_cast<ssize_t>(sizeof a) && a.id == id) {
            code = a.status;
            break;
        }
        code = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? WSAETIMEDOUT : WSAENETDOWN;
        dropHolder();
        if (code == WSAETIMEDOUT) break;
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

bool HoldSharedSocket(int fd, DWORD target, uint8_t marks, uint64_t *id) noexcept {
    int saved = errno;
    pid_t self = getpid();
    uint64_t newid = newId();
    if (target == 0 || target > static_cast<DWORD>(INT32_MAX)) {
        fail(WSAEINVAL);
        return false;
    }
    if (static_cast<pid_t>(target) != self) {
        if (::kill(static_cast<pid_t>(target), 0) < 0 && errno == ESRCH) {
            errno = saved;
            fail(WSAEINVAL);   // no such process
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
