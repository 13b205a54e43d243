// windows/winapi_socket_share.cpp: shared sockets kept for the process that will adopt them,
// and the helper thread that hands them over.
// Invariant: every entry's descriptor is this process's own duplicate (close on exec); an
// entry leaves the table once, claimed or because its target ended, and its descriptor is
// then handed over or closed.

#include "winapi_socket_share.h"
#include "winapi_iocp.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace kv::win {
namespace {

struct Held {
    uint64_t id;
    pid_t target;
    int fd;      // the duplicate
    int pidfd;   // the target's, so that its end is seen; -1 for this process or when the
                 // host has no process descriptors
};

// What the sharer answers a claim: 0 and the descriptor, or a Windows sockets code.
struct Reply {
    int32_t status;
    uint8_t marks;
    uint8_t unused[3];
};

pthread_mutex_t heldLock = PTHREAD_MUTEX_INITIALIZER;
Held *held = nullptr;
uint8_t *heldMarks = nullptr;   // parallel to held
size_t heldCount = 0, heldCapacity = 0;

pthread_mutex_t brokerLock = PTHREAD_MUTEX_INITIALIZER;
pid_t brokerPid = 0;   // the process whose broker runs (none yet when 0)
int listenFd = -1;
int wakeFd = -1;       // told when an entry with a target to watch is added

void fail(int code) noexcept { SetLastError(static_cast<DWORD>(code)); }

socklen_t brokerAddress(pid_t pid, sockaddr_un *a) noexcept {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // An abstract name: nothing on disk to clean up, and it ends with the process.
    int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "ulmar-socket-share-%d", static_cast<int>(pid));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

bool ended(int pidfd) noexcept {
    if (pidfd < 0) return false;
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

// Takes entry i out of the table (the lock held); its marks come back through *marks.
Held removeAt(size_t i, uint8_t *marks) noexcept {
    Held e = held[i];
    if (marks) *marks = heldMarks[i];
    held[i] = held[heldCount - 1];
    heldMarks[i] = heldMarks[heldCount - 1];
    heldCount--;
    return e;
}

void release(const Held &e) noexcept {
    CloseHeldSocket(e.fd);
    if (e.pidfd >= 0) ::close(e.pidfd);
}

// Closes the duplicates of every target that has ended.
void dropEnded() noexcept {
    for (;;) {
        Held gone{};
        bool found = false;
        pthread_mutex_lock(&heldLock);
        for (size_t i = 0; i < heldCount && !found; i++)
            if (ended(held[i].pidfd)) {
                gone = removeAt(i, nullptr);
                found = true;
            }
        pthread_mutex_unlock(&heldLock);
        if (!found) return;
        release(gone);
    }
}

bool sendReply(int c, const Reply &reply, int fd) noexcept {
    iovec io{const_cast<Reply *>(&reply), sizeof reply};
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
    return ::sendmsg(c, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

// One claim: the id, checked against the caller's process id as the kernel reports it.
void serveClaim() noexcept {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A caller that stops halfway must not hold up the other claims for long.
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    uint64_t id = 0;
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    Reply reply{WSAEINVAL, 0, {}};
    Held taken{};
    bool found = false;
    if (::recv(c, &id, sizeof id, MSG_WAITALL) == static_cast<ssize_t>(sizeof id) &&
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0) {
        pthread_mutex_lock(&heldLock);
        for (size_t i = 0; i < heldCount; i++) {
            // A target that has ended may have left its process id to a newcomer.
            if (held[i].id != id || held[i].target != peer.pid || ended(held[i].pidfd)) continue;
            taken = removeAt(i, &reply.marks);
            found = true;
            break;
        }
        pthread_mutex_unlock(&heldLock);
    }
    if (found) reply.status = 0;
    bool sent = sendReply(c, reply, found ? taken.fd : -1);
    ::close(c);
    if (!found) return;
    if (sent) {
        release(taken);
        return;
    }
    // The claimant went away before it had the socket: keep it for another try.
    pthread_mutex_lock(&heldLock);
    bool kept = false;
    if (heldCount < heldCapacity) {
        held[heldCount] = taken;
        heldMarks[heldCount++] = reply.marks;
        kept = true;
    }
    pthread_mutex_unlock(&heldLock);
    if (!kept) release(taken);
}

void *brokerMain(void *) noexcept {
    pollfd *fds = nullptr;
    size_t capacity = 0;
    for (;;) {
        pthread_mutex_lock(&heldLock);
        size_t n = 2 + heldCount;
        bool complete = true;
        if (n > capacity) {
            auto *grown = static_cast<pollfd *>(std::realloc(fds, n * sizeof *fds));
            if (grown) {
                fds = grown;
                capacity = n;
            }
        }
        if (n > capacity) {
            n = capacity < 2 ? 0 : capacity;
            complete = false;
        }
        for (size_t i = 2; i < n; i++) fds[i] = pollfd{held[i - 2].pidfd, POLLIN, 0};
        pthread_mutex_unlock(&heldLock);
        if (n < 2) {   // no memory even for the two fixed entries: try again shortly
            ::usleep(100000);
            continue;
        }
        fds[0] = pollfd{listenFd, POLLIN, 0};
        fds[1] = pollfd{wakeFd, POLLIN, 0};
        // Without room for every target, look again now and then for ended ones.
        int rc = ::poll(fds, n, complete ? -1 : 1000);
        if (rc < 0) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t r = ::read(wakeFd, &count, sizeof count);
            (void)r;
        }
        bool anyEnded = rc == 0;
        for (size_t i = 2; i < n; i++) anyEnded = anyEnded || fds[i].revents != 0;
        if (anyEnded) dropEnded();
        if (fds[0].revents & POLLIN) serveClaim();
    }
    return nullptr;
}

// Starts the listener and its thread once per process. False with the error set.
bool ensureBroker() noexcept {
    pthread_mutex_lock(&brokerLock);
    bool ok = brokerPid == getpid();
    if (!ok) {
        int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sockaddr_un a;
        socklen_t length = brokerAddress(getpid(), &a);
        int err = 0;
        if (l < 0 || w < 0 || ::bind(l, reinterpret_cast<sockaddr *>(&a), length) < 0 || ::listen(l, 16) < 0)
            err = errno;
        if (!err) {
            listenFd = l;
            wakeFd = w;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&attr, 128 * 1024);
            // Signal handlers belong to the program's threads.
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            pthread_t thread;
            err = pthread_create(&thread, &attr, brokerMain, nullptr);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            pthread_attr_destroy(&attr);
        }
        if (err) {
            if (l >= 0) ::close(l);
            if (w >= 0) ::close(w);
            listenFd = wakeFd = -1;
            fail(WsaErrorFromHostErrno(err));
        } else {
            brokerPid = getpid();
            ok = true;
        }
    }
    pthread_mutex_unlock(&brokerLock);
    return ok;
}

bool grow() noexcept {
    if (heldCount < heldCapacity) return true;
    size_t capacity = heldCapacity ? 2 * heldCapacity : 8;
    auto *h = static_cast<Held *>(std::realloc(held, capacity * sizeof *held));
    if (h) held = h;
    auto *m = static_cast<uint8_t *>(std::realloc(heldMarks, capacity));
    if (m) heldMarks = m;
    if (!h || !m) return false;
    heldCapacity = capacity;
    return true;
}

}  // namespace

bool HoldSharedSocket(int fd, DWORD target, uint8_t marks, uint64_t *id) noexcept {
    int saved = errno;
    pid_t self = getpid();
    bool other = static_cast<pid_t>(target) != self || target > static_cast<DWORD>(INT32_MAX);
    int pidfd = -1;
    if (other) {
        if (target == 0 || target > static_cast<DWORD>(INT32_MAX)) {
            fail(WSAEINVAL);
            return false;
        }
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(target), 0));
        if (pidfd < 0 && (errno != ENOSYS || (::kill(static_cast<pid_t>(target), 0) < 0 && errno == ESRCH))) {
            errno = saved;
            fail(WSAEINVAL);   // no such process
            return false;
        }
        if (!ensureBroker()) {
            if (pidfd >= 0) ::close(pidfd);
            errno = saved;
            return false;
        }
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        fail(WsaErrorFromHostErrno(errno));
        if (pidfd >= 0) ::close(pidfd);
        errno = saved;
        return false;
    }
    Held e{newId(), static_cast<pid_t>(target), copy, pidfd};
    pthread_mutex_lock(&heldLock);
    bool stored = grow();
    if (stored) {
        held[heldCount] = e;
        heldMarks[heldCount++] = marks;
    }
    pthread_mutex_unlock(&heldLock);
    if (!stored) {
        release(e);
        errno = saved;
        fail(WSAENOBUFS);
        return false;
    }
    if (pidfd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);   // the broker watches the new target
        (void)r;
    }
    *id = e.id;
    errno = saved;
    return true;
}

int ClaimSharedSocket(DWORD owner, uint64_t id, uint8_t *marks) noexcept {
    int saved = errno;
    pid_t self = getpid();
    if (static_cast<pid_t>(owner) == self && owner <= static_cast<DWORD>(INT32_MAX)) {
        int fd = -1;
        pthread_mutex_lock(&heldLock);
        for (size_t i = 0; i < heldCount; i++)
            if (held[i].id == id && held[i].target == self) {
                fd = removeAt(i, marks).fd;   // kept for this process: no process descriptor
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
    socklen_t length = brokerAddress(static_cast<pid_t>(owner), &a);
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    Reply reply{WSAEINVAL, 0, {}};
    int fd = -1;
    // The listener must be the sharer itself, not whoever took its name.
    if (::connect(c, reinterpret_cast<sockaddr *>(&a), length) == 0 &&
        ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.pid == static_cast<pid_t>(owner) &&
        ::send(c, &id, sizeof id, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof id)) {
        iovec io{&reply, sizeof reply};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(c, &m, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        for (cmsghdr *cm = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; cm; cm = CMSG_NXTHDR(&m, cm))
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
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
