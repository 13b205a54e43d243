// windows/winapi_iocp.cpp: completion ports, the reactor that carries out overlapped
// socket operations, the Winsock extension functions and registered waits.
//
// The reactor is one thread on an epoll instance. Each descriptor with operations waiting
// has one watch holding two queues, readers (receive, accept) and writers (send, connect,
// file transmission); the descriptor is armed one-shot for what its queues need. When it
// fires, the reactor tries the queued operations in order with non-blocking calls and ends
// those that are done. Starting, cancelling and ending operations all happen under one
// lock, so an operation ends exactly once and no buffer is touched after it ended.

#include "winapi_iocp.h"
#include "winapi_objects.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <new>

#include "helper_thread.h"
#include "winapi_fork.h"
#include "winapi_handles.h"
#include "winapi_sync.h"

namespace kv::win {
namespace {

// ---- completion ports ----

struct Packet {
    Packet *next;
    DWORD bytes;
    DWORD status;
    uintptr_t key;
    KvOverlapped *overlapped;
};

struct Port {
    pthread_mutex_t lock;
    pthread_cond_t ready;
    Packet *head, *tail;
    int waiters;
    bool closed;
    Port *prev, *next;   // the list of live ports, under portsLock
};

// Every live port, so that a fork can find each port's lock. Innermost: no lock is taken under
// it, and a port's own lock is never held while it is taken.
pthread_mutex_t portsLock = PTHREAD_MUTEX_INITIALIZER;
Port *ports = nullptr;

struct Association {
    HANDLE handle;
    Port *port;
    uintptr_t key;
};

// The handles associated with ports. Lock order: registryLock, then a port's own lock.
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
Association *associations = nullptr;
size_t associationCount = 0, associationCapacity = 0;

template <typename T>
bool grow(T *&array, size_t count, size_t &capacity) noexcept {
    if (count < capacity) return true;
    size_t want = capacity ? capacity * 2 : 16;
    T *bigger = static_cast<T *>(realloc(array, want * sizeof(T)));
    if (!bigger) return false;
    array = bigger;
    capacity = want;
    return true;
}

/// A port's lock and the condition its waiters sleep on, with no holder and no waiter.
void initWaiting(Port *p) noexcept {
    pthread_mutex_init(&p->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&p->ready, &attr);
    pthread_condattr_destroy(&attr);
    p->waiters = 0;
}

Port *newPort() noexcept {
    auto *p = new (std::nothrow) Port;
    if (!p) return nullptr;
    initWaiting(p);
    p->head = p->tail = nullptr;
    p->closed = false;
    p->prev = nullptr;
    pthread_mutex_lock(&portsLock);
    p->next = ports;
    if (ports) ports->prev = p;
    ports = p;
    pthread_mutex_unlock(&portsLock);
    return p;
}

void freePort(void *record) noexcept {
    auto *p = static_cast<Port *>(record);
    pthread_mutex_lock(&portsLock);
    if (p->prev) p->prev->next = p->next;
    else ports = p->next;
    if (p->next) p->next->prev = p->prev;
    pthread_mutex_unlock(&portsLock);
    for (Packet *k = p->head; k;) {
        Packet *next = k->next;
        free(k);
        k = next;
    }
    pthread_cond_destroy(&p->ready);
    pthread_mutex_destroy(&p->lock);
    delete p;
}

bool enqueue(Port *p, DWORD bytes, DWORD status, uintptr_t key, KvOverlapped *ov) noexcept {
    auto *k = static_cast<Packet *>(malloc(sizeof(Packet)));
    if (!k) return false;
    *k = Packet{nullptr, bytes, status, key, ov};
    pthread_mutex_lock(&p->lock);
    if (p->tail) p->tail->next = k;
    else p->head = k;
    p->tail = k;
    pthread_cond_signal(&p->ready);
    pthread_mutex_unlock(&p->lock);
    return true;
}

// ---- the reactor ----

enum class IoKind { Recv, RecvFrom, Accept, Send, SendTo, Connect, Transmit };

bool isReader(IoKind k) noexcept { return k == IoKind::Recv || k == IoKind::RecvFrom || k == IoKind::Accept; }

struct IoOp {
    IoOp *next;
    IoKind kind;
    int fd;
    HANDLE handle;
    KvOverlapped *overlapped;
    char *buffer;
    size_t length, done;
    int hostFlags;
    bool datagram;
    sockaddr_storage to;        // SendTo
    socklen_t toLength;
    void *from;                 // RecvFrom: the caller's Windows address record
    int *fromLength;
    int acceptFd;               // Accept: the socket that takes the connection
    DWORD localLength;
    int fileFd;                 // Transmit
    off_t offset;
    DWORD transmitFlags;
};

struct Watch {
    Watch *next;
    int fd;
    IoOp *readers, *writers;
};

pthread_mutex_t ioLock = PTHREAD_MUTEX_INITIALIZER;
Watch *watches = nullptr;
int epollFd = -1;
pthread_once_t reactorOnce = PTHREAD_ONCE_INIT;

Watch *findWatch(int fd) noexcept {
    for (Watch *w = watches; w; w = w->next)
        if (w->fd == fd) return w;
    return nullptr;
}

void rearm(Watch *w, bool added) noexcept {
    uint32_t events = (w->readers ? EPOLLIN : 0u) | (w->writers ? EPOLLOUT : 0u);
    if (events == 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, w->fd, nullptr);
        for (Watch **p = &watches; *p; p = &(*p)->next)
            if (*p == w) {
                *p = w->next;
                break;
            }
        delete w;
        return;
    }
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.fd = w->fd;
    if (epoll_ctl(epollFd, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, w->fd, &ev) < 0 && !added && errno == ENOENT)
        epoll_ctl(epollFd, EPOLL_CTL_ADD, w->fd, &ev);
}

/// The Windows error an ended socket operation reports for a host error, as the system's
/// translation of the kernel's status gives it.
DWORD statusOf(IoKind kind, int err, bool datagram) noexcept {
    switch (err) {
        case ECONNRESET:
        case EPIPE: return ERROR_NETNAME_DELETED;
        case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
        case ECONNREFUSED: return datagram ? ERROR_PORT_UNREACHABLE : ERROR_CONNECTION_REFUSED;
        case ETIMEDOUT: return kind == IoKind::Connect ? ERROR_SEM_TIMEOUT : static_cast<DWORD>(WSAETIMEDOUT);
        case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
        case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
        default: return static_cast<DWORD>(WsaErrorFromHostErrno(err));
    }
}

bool wouldBlock(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool readyFor(int fd, short events) noexcept {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

void finishOp(IoOp *op, DWORD status) noexcept {
    CompleteOverlapped(op->handle, op->overlapped, status, static_cast<DWORD>(op->done));
    delete op;
}

DWORD disconnect(int fd, bool reuse) noexcept;

/// Tries one operation without blocking: true when it ended (status set).
bool attempt(IoOp *op, DWORD *status) noexcept {
    *status = 0;
    switch (op->kind) {
        case IoKind::Recv:
        case IoKind::RecvFrom: {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            bool wantFrom = op->kind == IoKind::RecvFrom;
            ssize_t n = ::recvfrom(op->fd, op->buffer, op->length, op->hostFlags | MSG_DONTWAIT,
                                   wantFrom ? reinterpret_cast<sockaddr *>(&peer) : nullptr,
                                   wantFrom ? &peerLength : nullptr);
            if (n < 0) {
                if (wouldBlock(errno)) return false;
                *status = statusOf(op->kind, errno, op->datagram);
                return true;
            }
            op->done = static_cast<size_t>(n);
            if (wantFrom && op->from) WinSocketAddress(&peer, peerLength, op->from, op->fromLength);
            return true;
        }
        case IoKind::Send:
        case IoKind::SendTo: {
            for (;;) {
                ssize_t n = ::sendto(op->fd, op->buffer + op->done, op->length - op->done,
                                     op->hostFlags | MSG_DONTWAIT | MSG_NOSIGNAL,
                                     op->kind == IoKind::SendTo ? reinterpret_cast<sockaddr *>(&op->to) : nullptr,
                                     op->kind == IoKind::SendTo ? op->toLength : 0);
                if (n < 0) {
                    if (wouldBlock(errno)) return false;
                    *status = statusOf(op->kind, errno, op->datagram);
                    return true;
                }
                op->done += static_cast<size_t>(n);
                if (op->done >= op->length || op->datagram) return true;
            }
        }
        case IoKind::Accept: {
            if (!readyFor(op->fd, POLLIN)) return false;
            sockaddr_storage peer{}, local{};
            socklen_t peerLength = sizeof peer, localLength = sizeof local;
            // Non-blocking for this call: another accept on the socket may take the
            // connection first, and the reactor must never sleep in accept.
            int flags = fcntl(op->fd, F_GETFL);
            if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(op->fd, F_SETFL, flags | O_NONBLOCK);
            int c = ::accept4(op->fd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
            int acceptErr = errno;
            if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(op->fd, F_SETFL, flags);
            errno = acceptErr;
            if (c < 0) {
                if (wouldBlock(errno) || errno == ECONNABORTED) return false;
                *status = statusOf(op->kind, errno, false);
                return true;
            }
            ::getsockname(c, reinterpret_cast<sockaddr *>(&local), &localLength);
            // The connection takes over the handle the caller made for it.
            int rc = dup3(c, op->acceptFd, O_CLOEXEC);
            int err = errno;
            close(c);
            if (rc < 0) {
                *status = static_cast<DWORD>(WsaErrorFromHostErrno(err));
                return true;
            }
            if (op->buffer) {
                char *slot[2] = {op->buffer, op->buffer + op->localLength};
                const sockaddr_storage *rec[2] = {&local, &peer};
                const socklen_t len[2] = {localLength, peerLength};
                for (int i = 0; i < 2; i++) {
                    int room = static_cast<int>(sizeof(sockaddr_in6));
                    char record[sizeof(sockaddr_in6)] = {};
                    WinSocketAddress(rec[i], len[i], record, &room);
                    int32_t stored = room;
                    memcpy(slot[i], &stored, 4);
                    memcpy(slot[i] + 4, record, static_cast<size_t>(room) < sizeof record ? room : sizeof record);
                }
            }
            return true;
        }
        case IoKind::Connect: {
            if (!readyFor(op->fd, POLLOUT)) return false;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(op->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err) *status = statusOf(op->kind, err, false);
            return true;
        }
        case IoKind::Transmit: {
            for (;;) {
                if (op->done >= op->length) {
                    // The file is out: the flags may end the connection, for reuse or not.
                    if (op->transmitFlags & (TF_DISCONNECT_WIN | TF_REUSE_SOCKET_WIN))
                        *status = disconnect(op->fd, (op->transmitFlags & TF_REUSE_SOCKET_WIN) != 0);
                    return true;
                }
                int flags = fcntl(op->fd, F_GETFL);
                if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(op->fd, F_SETFL, flags | O_NONBLOCK);
                ssize_t n = ::sendfile(op->fd, op->fileFd, &op->offset, op->length - op->done);
                int err = errno;
                if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(op->fd, F_SETFL, flags);
                if (n < 0) {
                    if (wouldBlock(err)) return false;
                    *status = statusOf(op->kind, err, false);
                    return true;
                }
                if (n == 0) op->length = op->done;   // the file ended early
                op->done += static_cast<size_t>(n);
            }
        }
    }
    return true;
}

/// Runs the queue's operations in order until one must wait.
void progress(IoOp **queue) noexcept {
    while (IoOp *op = *queue) {
        DWORD status;
        if (!attempt(op, &status)) return;
        *queue = op->next;
        finishOp(op, status);
    }
}

void *reactorMain(void *) noexcept {
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(epollFd, events, 64, -1);
        if (n < 0) continue;   // EINTR; the thread takes no signals, but be safe
        pthread_mutex_lock(&ioLock);
        for (int i = 0; i < n; i++) {
            Watch *w = findWatch(events[i].data.fd);
            if (!w) continue;
            progress(&w->readers);
            progress(&w->writers);
            rearm(w, false);
        }
        pthread_mutex_unlock(&ioLock);
    }
    return nullptr;
}

void startReactor() noexcept {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return;
    if (startHelperThread(reactorMain, nullptr, 128 * 1024) != 0) {
        close(epollFd);
        epollFd = -1;
    }
}

/// Hands an operation to the reactor: SOCKET_ERROR with WSA_IO_PENDING, or with the error
/// that refused it (the operation is freed then).
int submit(IoOp *op) noexcept {
    pthread_once(&reactorOnce, startReactor);
    if (epollFd < 0) {
        delete op;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return SOCKET_ERROR;
    }
    KvOverlapped *ov = op->overlapped;
    ov->InternalHigh = 0;
    __atomic_store_n(&ov->Internal, kOverlappedPending, __ATOMIC_RELEASE);
    if (ov->hEvent) ResetEvent(ov->hEvent);
    pthread_mutex_lock(&ioLock);
    Watch *w = findWatch(op->fd);
    bool added = false;
    if (!w) {
        w = new (std::nothrow) Watch{watches, op->fd, nullptr, nullptr};
        if (!w) {
            pthread_mutex_unlock(&ioLock);
            ov->Internal = 0;
            delete op;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return SOCKET_ERROR;
        }
        watches = w;
        added = true;
    }
    IoOp **queue = isReader(op->kind) ? &w->readers : &w->writers;
    while (*queue) queue = &(*queue)->next;
    *queue = op;
    rearm(w, added);
    pthread_mutex_unlock(&ioLock);
    SetLastError(ERROR_IO_PENDING);
    return SOCKET_ERROR;
}

IoOp *newOp(IoKind kind, SOCKET s, KvOverlapped *ov) noexcept {
    if (!ov) {
        SetLastError(static_cast<DWORD>(WSAEINVAL));
        return nullptr;
    }
    int fd = SocketDescriptor(s);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        SetLastError(static_cast<DWORD>(WSAENOTSOCK));
        return nullptr;
    }
    auto *op = new (std::nothrow) IoOp{};
    if (!op) {
        SetLastError(static_cast<DWORD>(WSAENOBUFS));
        return nullptr;
    }
    op->kind = kind;
    op->fd = fd;
    op->handle = reinterpret_cast<HANDLE>(s);
    op->overlapped = ov;
    op->acceptFd = op->fileFd = -1;
    int type = 0;
    socklen_t tl = sizeof type;
    op->datagram = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_DGRAM;
    return op;
}

/// The host's message flags for the Windows ones the overlapped calls take.
bool hostFlags(DWORD flags, int *out) noexcept {
    if (flags & ~static_cast<DWORD>(MSG_OOB_WIN | MSG_PEEK_WIN | MSG_DONTROUTE_WIN | MSG_WAITALL_WIN)) {
        SetLastError(static_cast<DWORD>(WSAEOPNOTSUPP));
        return false;
    }
    *out = ((flags & MSG_OOB_WIN) ? MSG_OOB : 0) | ((flags & MSG_PEEK_WIN) ? MSG_PEEK : 0) |
           ((flags & MSG_DONTROUTE_WIN) ? MSG_DONTROUTE : 0);
    return true;
}

bool oneBuffer(WSABUF *buffers, DWORD count) noexcept {
    if (buffers == nullptr || count != 1) {
        SetLastError(static_cast<DWORD>(WSAEINVAL));
        return false;
    }
    return true;
}

// ---- registered waits ----

struct WaitRecord {
    HANDLE object;
    WaitOrTimerCallback callback;
    void *context;
    DWORD milliseconds;
    HANDLE cancel;
    HANDLE done;
    std::atomic<int> refs;
};

pthread_mutex_t waitLock = PTHREAD_MUTEX_INITIALIZER;
WaitRecord **waits = nullptr;
size_t waitCount = 0, waitCapacity = 0;

void dropWait(WaitRecord *r) noexcept {
    if (r->refs.fetch_sub(1) != 1) return;
    CloseHandle(r->cancel);
    CloseHandle(r->done);
    delete r;
}

void *waiterMain(void *raw) noexcept {
    auto *r = static_cast<WaitRecord *>(raw);
    // The object comes first, so that it wins when the wait is cancelled as it is signalled.
    // A mutex taken over from an owner that ended satisfies the wait like any signalled object.
    HANDLE handles[2] = {r->object, r->cancel};
    DWORD rc = WaitForMultipleObjects(2, handles, 0, r->milliseconds);
    if (rc == WAIT_TIMEOUT) r->callback(r->context, 1);
    else if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED_0) r->callback(r->context, 0);
    SetEvent(r->done);
    dropWait(r);
    return nullptr;
}

WaitRecord *takeWait(HANDLE h) noexcept {
    pthread_mutex_lock(&waitLock);
    WaitRecord *found = nullptr;
    for (size_t i = 0; i < waitCount; i++)
        if (waits[i] == h) {
            found = waits[i];
            waits[i] = waits[--waitCount];
            break;
        }
    pthread_mutex_unlock(&waitLock);
    return found;
}

// The extension functions behind WSAIoctl.

/// Whether the socket has a local address of its own: an IP port, or a Unix-domain name.
bool boundAlready(int fd) noexcept {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) return false;
    if (local.ss_family == AF_INET) return reinterpret_cast<sockaddr_in *>(&local)->sin_port != 0;
    if (local.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port != 0;
    return length > sizeof(sa_family_t);
}

BOOL acceptEx(SOCKET listenSocket, SOCKET acceptSocket, void *buffer, DWORD receiveLength, DWORD localLength,
              DWORD remoteLength, DWORD *received, KvOverlapped *overlapped) noexcept {
    if (received) *received = 0;
    if (receiveLength != 0 || localLength < 4 + sizeof(sockaddr_in6) || remoteLength < 4 + sizeof(sockaddr_in6)) {
        SetLastError(static_cast<DWORD>(WSAEINVAL));
        return 0;
    }
    // The connection later replaces the accepting socket's descriptor, so that must be a
    // socket of its own, neither listening nor connected: any other value would have the
    // accept put the connection over whatever file has that descriptor.
    // A bound one is refused as on Windows: the address it was given would silently give way
    // to the connection's.
    int acceptFd = SocketDescriptor(acceptSocket);
    struct stat st{};
    if (acceptFd < 0 || fstat(acceptFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        SetLastError(static_cast<DWORD>(WSAENOTSOCK));
        return 0;
    }
    // A connection is a stream: a datagram socket would come out holding a TCP connection
    // while it still said SOCK_DGRAM.
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(acceptFd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        SetLastError(static_cast<DWORD>(WSAEOPNOTSUPP));
        return 0;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (acceptFd == SocketDescriptor(listenSocket) ||
        (::getsockopt(acceptFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) ||
        ::getpeername(acceptFd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 || boundAlready(acceptFd)) {
        SetLastError(static_cast<DWORD>(WSAEINVAL));
        return 0;
    }
    IoOp *op = newOp(IoKind::Accept, listenSocket, overlapped);
    if (!op) return 0;
    op->acceptFd = acceptFd;
    op->buffer = static_cast<char *>(buffer);
    op->localLength = localLength;
    submit(op);
    return 0;
}

BOOL connectEx(SOCKET s, const void *name, int length, const void *sendBuffer, DWORD sendLength, DWORD *sent,
               KvOverlapped *overlapped) noexcept {
    if (sent) *sent = 0;
    if (sendBuffer != nullptr && sendLength != 0) {
        SetLastError(static_cast<DWORD>(WSAEOPNOTSUPP));
        return 0;
    }
    IoOp *op = newOp(IoKind::Connect, s, overlapped);
    if (!op) return 0;
    sockaddr_storage target{};
    unsigned targetLength = 0;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (!HostSocketAddress(name, length, &target, &targetLength)) {
        delete op;
        return 0;
    }
    // As on Windows the socket must have been bound first.
    if (::getsockname(op->fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) < 0 ||
        (bound.ss_family == AF_INET && reinterpret_cast<sockaddr_in *>(&bound)->sin_port == 0) ||
        (bound.ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port == 0)) {
        delete op;
        SetLastError(static_cast<DWORD>(WSAEINVAL));
        return 0;
    }
    int flags = fcntl(op->fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(op->fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(op->fd, reinterpret_cast<sockaddr *>(&target), targetLength);
    int err = errno;
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(op->fd, F_SETFL, flags);
    if (rc < 0 && err != EINPROGRESS && err != EINTR) {
        delete op;
        SetLastError(static_cast<DWORD>(WsaErrorFromHostErrno(err)));
        return 0;
    }
    // Connected at once or not, the outcome arrives through the reactor (a connected
    // socket is writable at once).
    submit(op);
    return 0;
}

/// Shuts the connection down; for reuse a fresh socket of the same kind then takes over
/// the descriptor. 0 or the Windows sockets error.
DWORD disconnect(int fd, bool reuse) noexcept {
    if (::shutdown(fd, SHUT_RDWR) < 0 && errno != ENOTCONN) return static_cast<DWORD>(WsaErrorFromHostErrno(errno));
    if (!reuse) return 0;
    int domain = 0, type = 0, protocol = 0;
    socklen_t l = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &l);
    l = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l);
    l = sizeof protocol;
    ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &l);
    int fresh = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fresh < 0 || dup3(fresh, fd, O_CLOEXEC) < 0) {
        int err = errno;
        if (fresh >= 0) close(fresh);
        return static_cast<DWORD>(WsaErrorFromHostErrno(err));
    }
    close(fresh);
    return 0;
}

BOOL disconnectEx(SOCKET s, KvOverlapped *overlapped, DWORD flags, DWORD) noexcept {
    int fd = SocketDescriptor(s);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        SetLastError(static_cast<DWORD>(WSAENOTSOCK));
        return 0;
    }
    if (DWORD err = disconnect(fd, (flags & TF_REUSE_SOCKET_WIN) != 0)) {
        SetLastError(err);
        return 0;
    }
    if (!overlapped) return 1;
    overlapped->InternalHigh = 0;
    __atomic_store_n(&overlapped->Internal, kOverlappedPending, __ATOMIC_RELEASE);
    CompleteOverlapped(reinterpret_cast<HANDLE>(s), overlapped, 0, 0);
    SetLastError(ERROR_IO_PENDING);   // done already, reported through the port like the rest
    return 0;
}

BOOL transmitFile(SOCKET s, HANDLE file, DWORD count, DWORD, KvOverlapped *overlapped, void *buffers,
                  DWORD flags) noexcept {
    if (buffers != nullptr) {
        SetLastError(static_cast<DWORD>(WSAEOPNOTSUPP));
        return 0;
    }
    int fileFd = fdOfHandle(file);
    struct stat st{};
    if (fileFd < 0 || fstat(fileFd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    IoOp *op = newOp(IoKind::Transmit, s, overlapped);
    if (!op) return 0;
    op->fileFd = fileFd;
    op->offset = static_cast<off_t>(static_cast<uint64_t>(overlapped->OffsetHigh) << 32 | overlapped->Offset);
    off_t left = st.st_size > op->offset ? st.st_size - op->offset : 0;
    op->length = count == 0 || static_cast<off_t>(count) > left ? static_cast<size_t>(left) : count;
    op->transmitFlags = flags;
    submit(op);
    return 0;
}

// The published identifiers of the four extension functions.
constexpr GUID kAcceptExId = {0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};
constexpr GUID kConnectExId = {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};
constexpr GUID kDisconnectExId = {0x7fda2e11, 0x8630, 0x436f, {0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57}};
constexpr GUID kTransmitFileId = {0xb5367df0, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}};

bool sameId(const GUID &a, const GUID &b) noexcept {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && memcmp(a.Data4, b.Data4, 8) == 0;
}

}  // namespace

void *ExtensionFunction(const GUID *id) noexcept {
    if (sameId(*id, kAcceptExId)) return reinterpret_cast<void *>(static_cast<AcceptExFn>(acceptEx));
    if (sameId(*id, kConnectExId)) return reinterpret_cast<void *>(static_cast<ConnectExFn>(connectEx));
    if (sameId(*id, kDisconnectExId)) return reinterpret_cast<void *>(static_cast<DisconnectExFn>(disconnectEx));
    if (sameId(*id, kTransmitFileId)) return reinterpret_cast<void *>(static_cast<TransmitFileFn>(transmitFile));
    return nullptr;
}

void CompleteOverlapped(HANDLE handle, KvOverlapped *ov, DWORD status, DWORD bytes) noexcept {
    HANDLE event = ov->hEvent;
    Port *port = nullptr;
    uintptr_t key = 0;
    pthread_mutex_lock(&registryLock);
    for (size_t i = 0; i < associationCount; i++)
        if (associations[i].handle == handle) {
            port = associations[i].port;
            key = associations[i].key;
            break;
        }
    // The event is set before the status is stored: once the status says done, the owner
    // may free the record and close its event at any moment.
    ov->InternalHigh = bytes;
    if (event) SetEvent(event);
    __atomic_store_n(&ov->Internal, static_cast<uintptr_t>(status), __ATOMIC_RELEASE);
    // Queued under the registry lock, so that the port cannot be closed in between.
    if (port) enqueue(port, bytes, status, key, ov);
    pthread_mutex_unlock(&registryLock);
}

bool CancelReactorOperations(HANDLE handle, KvOverlapped *overlapped) noexcept {
    if (epollFd < 0) return false;
    bool found = false;
    pthread_mutex_lock(&ioLock);
    for (Watch *w = watches, *next; w; w = next) {
        next = w->next;
        bool touched = false;
        for (IoOp **queue : {&w->readers, &w->writers}) {
            for (IoOp **p = queue; *p;) {
                IoOp *op = *p;
                if (op->handle == handle && (!overlapped || op->overlapped == overlapped)) {
                    *p = op->next;
                    op->done = 0;
                    finishOp(op, ERROR_OPERATION_ABORTED);
                    found = touched = true;
                } else {
                    p = &op->next;
                }
            }
        }
        if (touched) rearm(w, false);
    }
    pthread_mutex_unlock(&ioLock);
    return found;
}

void ForgetHandleIo(HANDLE handle, int fd) noexcept {
    if (fd >= 0) EndDescriptorOperations(handle);
    if (epollFd >= 0 && fd >= 0) {
        pthread_mutex_lock(&ioLock);
        if (Watch *w = findWatch(fd)) {
            for (IoOp **queue : {&w->readers, &w->writers}) {
                while (IoOp *op = *queue) {
                    *queue = op->next;
                    op->done = 0;
                    finishOp(op, ERROR_OPERATION_ABORTED);
                }
            }
            rearm(w, false);
        }
        // An accept waiting to hand its connection to this descriptor must not put it
        // into whatever file takes the number next.
        for (Watch *w = watches, *next; w; w = next) {
            next = w->next;
            bool touched = false;
            for (IoOp **p = &w->readers; *p;) {
                IoOp *op = *p;
                if (op->kind == IoKind::Accept && op->acceptFd == fd) {
                    *p = op->next;
                    finishOp(op, ERROR_OPERATION_ABORTED);
                    touched = true;
                } else {
                    p = &op->next;
                }
            }
            if (touched) rearm(w, false);
        }
        pthread_mutex_unlock(&ioLock);
    }
    pthread_mutex_lock(&registryLock);
    for (size_t i = 0; i < associationCount; i++)
        if (associations[i].handle == handle) {
            associations[i] = associations[--associationCount];
            break;
        }
    pthread_mutex_unlock(&registryLock);
}

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, uintptr_t key, DWORD) noexcept {
    bool associate = file != INVALID_HANDLE_VALUE;
    // Only a file, pipe or socket is tied to a port: a value that names none of them fails
    // before any port is made for it.
    if (associate && !IsPipeEndOrOpenDescriptor(file)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ObjectRef<Port> existing(existingPort, ObjectType::Port);
    HANDLE made = nullptr;
    Port *port = nullptr;
    DWORD err = 0;
    if (existingPort) {
        if (!associate || !existing) err = associate ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
        else port = existing.get();
    } else if (!(port = newPort()) || !(made = InsertObject(ObjectType::Port, port, freePort))) {
        if (port) freePort(port);
        port = nullptr;
        err = ERROR_NOT_ENOUGH_MEMORY;
    }
    pthread_mutex_lock(&registryLock);
    if (!err && associate) {
        for (size_t i = 0; i < associationCount; i++)
            if (associations[i].handle == file) err = ERROR_INVALID_PARAMETER;
        if (!err && !grow(associations, associationCount, associationCapacity)) err = ERROR_NOT_ENOUGH_MEMORY;
    }
    // A port closed in the meantime takes no new associations (its close has dropped them).
    if (!err && associate && existingPort && ObjectTypeOf(existingPort) != ObjectType::Port) err = ERROR_INVALID_HANDLE;
    if (!err && associate) associations[associationCount++] = Association{file, port, key};
    pthread_mutex_unlock(&registryLock);
    if (err) {
        if (made && TakeObject(made, ObjectType::Port)) ReleaseObject(made);
        SetLastError(err);
        return nullptr;
    }
    return made ? made : existingPort;
}

BOOL GetQueuedCompletionStatus(HANDLE h, DWORD *bytes, uintptr_t *key, KvOverlapped **overlapped,
                               DWORD milliseconds) noexcept {
    *overlapped = nullptr;
    // The reference keeps the port while this thread waits, even when its handle is closed.
    ObjectRef<Port> port(h, ObjectType::Port);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    pthread_mutex_lock(&port->lock);
    port->waiters++;
    timespec deadline = MonotonicDeadline(milliseconds == INFINITE ? 0 : milliseconds);
    while (!port->head && !port->closed) {
        if (milliseconds == INFINITE) {
            pthread_cond_wait(&port->ready, &port->lock);
        } else if (pthread_cond_timedwait(&port->ready, &port->lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    Packet *k = port->closed ? nullptr : port->head;
    if (k) {
        port->head = k->next;
        if (!port->head) port->tail = nullptr;
    }
    bool closed = port->closed;
    --port->waiters;
    pthread_mutex_unlock(&port->lock);
    if (closed) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return 0;
    }
    if (!k) {
        SetLastError(WAIT_TIMEOUT);
        return 0;
    }
    *bytes = k->bytes;
    *key = k->key;
    *overlapped = k->overlapped;
    DWORD status = k->status;
    free(k);
    if (status != 0) {
        SetLastError(status);
        return 0;
    }
    return 1;
}

BOOL PostQueuedCompletionStatus(HANDLE h, DWORD bytes, uintptr_t key, KvOverlapped *overlapped) noexcept {
    ObjectRef<Port> port(h, ObjectType::Port);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!enqueue(port.get(), bytes, 0, key, overlapped)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return 1;
}

int CloseCompletionPort(HANDLE h) noexcept {
    auto *port = static_cast<Port *>(TakeObject(h, ObjectType::Port));
    if (!port) return 0;
    pthread_mutex_lock(&registryLock);
    for (size_t j = 0; j < associationCount;)
        if (associations[j].port == port) associations[j] = associations[--associationCount];
        else j++;
    pthread_mutex_unlock(&registryLock);
    pthread_mutex_lock(&port->lock);
    port->closed = true;
    pthread_cond_broadcast(&port->ready);
    pthread_mutex_unlock(&port->lock);
    ReleaseObject(h);   // the last waiter to wake frees it, or this does
    return 1;
}

int WSARecv(SOCKET s, WSABUF *buffers, DWORD count, DWORD *received, DWORD *flags, KvOverlapped *overlapped,
            void *) noexcept {
    if (received) *received = 0;
    int host = 0;
    if (!oneBuffer(buffers, count) || !hostFlags(flags ? *flags : 0, &host)) return SOCKET_ERROR;
    IoOp *op = newOp(IoKind::Recv, s, overlapped);
    if (!op) return SOCKET_ERROR;
    op->buffer = buffers[0].buf;
    op->length = buffers[0].len;
    op->hostFlags = host;
    return submit(op);
}

int WSASend(SOCKET s, WSABUF *buffers, DWORD count, DWORD *sent, DWORD flags, KvOverlapped *overlapped,
            void *) noexcept {
    if (sent) *sent = 0;
    int host = 0;
    if (!oneBuffer(buffers, count) || !hostFlags(flags, &host)) return SOCKET_ERROR;
    IoOp *op = newOp(IoKind::Send, s, overlapped);
    if (!op) return SOCKET_ERROR;
    op->buffer = buffers[0].buf;
    op->length = buffers[0].len;
    op->hostFlags = host;
    return submit(op);
}

int WSARecvFrom(SOCKET s, WSABUF *buffers, DWORD count, DWORD *received, DWORD *flags, void *from,
                int *fromLength, KvOverlapped *overlapped, void *) noexcept {
    if (received) *received = 0;
    int host = 0;
    if (!oneBuffer(buffers, count) || !hostFlags(flags ? *flags : 0, &host)) return SOCKET_ERROR;
    if ((from == nullptr) != (fromLength == nullptr)) {
        SetLastError(static_cast<DWORD>(WSAEFAULT));
        return SOCKET_ERROR;
    }
    IoOp *op = newOp(IoKind::RecvFrom, s, overlapped);
    if (!op) return SOCKET_ERROR;
    op->buffer = buffers[0].buf;
    op->length = buffers[0].len;
    op->hostFlags = host;
    op->from = from;
    op->fromLength = fromLength;
    return submit(op);
}

int WSASendTo(SOCKET s, WSABUF *buffers, DWORD count, DWORD *sent, DWORD flags, const void *to, int toLength,
              KvOverlapped *overlapped, void *) noexcept {
    if (sent) *sent = 0;
    int host = 0;
    if (!oneBuffer(buffers, count) || !hostFlags(flags, &host)) return SOCKET_ERROR;
    IoOp *op = newOp(IoKind::SendTo, s, overlapped);
    if (!op) return SOCKET_ERROR;
    unsigned length = 0;
    if (!HostSocketAddress(to, toLength, &op->to, &length)) {
        delete op;
        return SOCKET_ERROR;
    }
    op->toLength = static_cast<socklen_t>(length);
    op->buffer = buffers[0].buf;
    op->length = buffers[0].len;
    op->hostFlags = host;
    return submit(op);
}

int WSAStringToAddressW(const Kv_wchar *text, int family, void *, void *address, int *length) noexcept {
    if (!text || !address || !length) {
        SetLastError(static_cast<DWORD>(WSAEFAULT));
        return SOCKET_ERROR;
    }
    char narrow[64];
    size_t n = 0;
    for (; text[n]; n++) {
        if (n + 1 >= sizeof narrow || text[n] > 0x7F) {
            SetLastError(static_cast<DWORD>(WSAEINVAL));
            return SOCKET_ERROR;
        }
        narrow[n] = static_cast<char>(text[n]);
    }
    narrow[n] = 0;
    if (family == AF_INET_WIN) {
        if (*length < static_cast<int>(sizeof(sockaddr_in))) {
            *length = sizeof(sockaddr_in);
            SetLastError(static_cast<DWORD>(WSAEFAULT));
            return SOCKET_ERROR;
        }
        sockaddr_in a{};
        if (::inet_pton(AF_INET, narrow, &a.sin_addr) != 1) {
            SetLastError(static_cast<DWORD>(WSAEINVAL));
            return SOCKET_ERROR;
        }
        uint16_t fam = AF_INET_WIN;
        memcpy(&a, &fam, 2);
        memcpy(address, &a, sizeof a);
        *length = sizeof a;
        return 0;
    }
    if (family == AF_INET6_WIN) {
        if (*length < static_cast<int>(sizeof(sockaddr_in6))) {
            *length = sizeof(sockaddr_in6);
            SetLastError(static_cast<DWORD>(WSAEFAULT));
            return SOCKET_ERROR;
        }
        sockaddr_in6 a{};
        char *scope = strchr(narrow, '%');
        if (scope) {
            *scope++ = 0;
            char *end = nullptr;
            unsigned long id = strtoul(scope, &end, 10);
            if (!*scope || *end) {
                SetLastError(static_cast<DWORD>(WSAEINVAL));
                return SOCKET_ERROR;
            }
            a.sin6_scope_id = static_cast<uint32_t>(id);
        }
        if (::inet_pton(AF_INET6, narrow, &a.sin6_addr) != 1) {
            SetLastError(static_cast<DWORD>(WSAEINVAL));
            return SOCKET_ERROR;
        }
        uint16_t fam = AF_INET6_WIN;
        memcpy(&a, &fam, 2);
        memcpy(address, &a, sizeof a);
        *length = sizeof a;
        return 0;
    }
    SetLastError(static_cast<DWORD>(WSAEAFNOSUPPORT));
    return SOCKET_ERROR;
}

int WSAConnect(SOCKET s, const void *name, int length, void *callerData, void *calleeData, void *sqos,
               void *gqos) noexcept {
    if (callerData || calleeData || sqos || gqos) {
        SetLastError(static_cast<DWORD>(WSAEOPNOTSUPP));
        return SOCKET_ERROR;
    }
    return connect(s, name, length);
}

BOOL RegisterWaitForSingleObject(HANDLE *waitHandle, HANDLE object, WaitOrTimerCallback callback, void *context,
                                 DWORD milliseconds, DWORD flags) noexcept {
    if (!waitHandle || !callback || (flags & ~(WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!IsWaitableObject(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto *r = new (std::nothrow) WaitRecord{object, callback, context, milliseconds, nullptr, nullptr, {2}};
    if (r) {
        r->cancel = CreateEventW(nullptr, 1, 0, nullptr);
        r->done = CreateEventW(nullptr, 1, 0, nullptr);
    }
    pthread_mutex_lock(&waitLock);
    bool listed = r && r->cancel && r->done && grow(waits, waitCount, waitCapacity);
    if (listed) waits[waitCount++] = r;
    pthread_mutex_unlock(&waitLock);
    int rc = ENOMEM;
    if (listed) {
        rc = startHelperThread(waiterMain, r, 128 * 1024);
        if (rc != 0) takeWait(r);
    }
    if (rc != 0) {
        if (r) {
            if (r->cancel) CloseHandle(r->cancel);
            if (r->done) CloseHandle(r->done);
            delete r;
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    *waitHandle = r;
    return 1;
}

BOOL UnregisterWait(HANDLE waitHandle) noexcept { return UnregisterWaitEx(waitHandle, nullptr); }

BOOL UnregisterWaitEx(HANDLE waitHandle, HANDLE completionEvent) noexcept {
    WaitRecord *r = takeWait(waitHandle);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The waiter wakes at once; waiting for it to end tells the caller for sure that the
    // callback has either run or never will.
    SetEvent(r->cancel);
    WaitForSingleObject(r->done, INFINITE);
    if (completionEvent && completionEvent != INVALID_HANDLE_VALUE) SetEvent(completionEvent);
    dropWait(r);
    return 1;
}

// A fork waits until no thread is in the reactor's queues, the table of ports' handles or the
// list of registered waits. The reactor's lock comes first: an operation it ends reports
// under the table's lock.
void IoAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare:
        pthread_mutex_lock(&ioLock);
        pthread_mutex_lock(&registryLock);
        pthread_mutex_lock(&waitLock);
        break;
    case ForkStep::Parent:
        pthread_mutex_unlock(&waitLock);
        pthread_mutex_unlock(&registryLock);
        pthread_mutex_unlock(&ioLock);
        break;
    case ForkStep::Child:
        pthread_mutex_init(&waitLock, nullptr);
        pthread_mutex_init(&registryLock, nullptr);
        pthread_mutex_init(&ioLock, nullptr);
        break;
    }
}

// A fork also waits until no thread is inside a port's queue. Last of all the steps: a port's
// lock is taken under the table's lock, and nothing else is taken under it. The child has none
// of its parent's waiters, so each port's condition starts afresh with its lock: one its
// parent's threads were asleep on would wait in the child for waiters that never wake.
void PortsAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare:
        pthread_mutex_lock(&portsLock);
        for (Port *p = ports; p; p = p->next) pthread_mutex_lock(&p->lock);
        break;
    case ForkStep::Parent:
        for (Port *p = ports; p; p = p->next) pthread_mutex_unlock(&p->lock);
        pthread_mutex_unlock(&portsLock);
        break;
    case ForkStep::Child:
        for (Port *p = ports; p; p = p->next) initWaiting(p);
        pthread_mutex_init(&portsLock, nullptr);
        break;
    }
}

}  // namespace kv::win
