// windows/winapi_socket.cpp: Windows sockets on the host's sockets. Every value that differs
// between the two (families, levels, options, flags, address-record families, error codes,
// resolver codes) is translated at this boundary; nothing above it sees a host value.
// Each call keeps errno as it found it, so that the signal wake-up can send from a handler.

#include "winapi.h"
#include "winapi_fork.h"
#include "winapi_iocp.h"
#include "winapi_socket_share.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace kv::win {
namespace {

// Keeps errno across a call (the socket calls run inside signal handlers too).
struct ErrnoGuard {
    // The value is taken when the guard is built and put back when the enclosing call returns. A
    // return expression such as failErrno() is evaluated before the destructor runs, so it still
    // sees the errno of the failed host call.
    int saved = errno;
    ~ErrnoGuard() { errno = saved; }
};

// Socket errors and ordinary Windows errors share this one last-error value, which is why
// WSAGetLastError can simply read GetLastError.
void fail(int code) noexcept { SetLastError(static_cast<DWORD>(code)); }

// Several host codes fold into one Windows code, for example EBADF and ENOTSOCK both become
// WSAENOTSOCK, so the mapping cannot be reversed. A code without a case becomes WSAEINVAL.
int wsaFromHostErrno(int err) noexcept {
    switch (err) {
        case EINTR: return WSAEINTR;
        case EBADF:
        case ENOTSOCK: return WSAENOTSOCK;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        // A non-blocking connect that has just started gives EINPROGRESS on the host, while
        // Windows programs expect WSAEWOULDBLOCK for it, the same code as for a read without data.
        // EWOULDBLOCK needs no case because Linux gives it the number of EAGAIN, and a second
        // label would not compile.
        case EAGAIN:
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case EALREADY: return WSAEALREADY;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case EPIPE:
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETOOMANYREFS: return WSAETOOMANYREFS;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return WSAELOOP;
        case ENAMETOOLONG: return WSAENAMETOOLONG;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

// Must run before anything else can change errno. It returns SOCKET_ERROR so that int calls can
// report and return in one expression; calls that return a SOCKET discard that value with a comma
// and return INVALID_SOCKET.
int failErrno() noexcept {
    fail(wsaFromHostErrno(errno));
    return SOCKET_ERROR;
}

// Success only means that a descriptor stands behind the handle, not that it is a socket. Callers
// either let the host call answer ENOTSOCK or check the file type with fstat themselves.
bool hostSocket(SOCKET s, int *fd) noexcept {
    *fd = SocketDescriptor(s);
    if (*fd < 0) {
        fail(WSAENOTSOCK);
        return false;
    }
    return true;
}

// Answers -1 for a family that has no translation. AF_UNSPEC is 0 on the host, so callers that
// need a concrete family test for a result of 0 or less, or compare with AF_UNSPEC as WSASocketW
// does.
int hostFamily(int af) noexcept {
    switch (af) {
        case AF_UNSPEC_WIN: return AF_UNSPEC;
        case AF_INET_WIN: return AF_INET;
        case AF_INET6_WIN: return AF_INET6;
        default: return -1;
    }
}

// The reverse of hostFamily, with one difference: an unknown family passes through unchanged,
// because a record the host has already produced must still be handed on. IPv6 shows why this is
// needed, being 10 on Linux and 23 on Windows.
int winFamily(int af) noexcept {
    switch (af) {
        case AF_UNSPEC: return AF_UNSPEC_WIN;
        case AF_INET: return AF_INET_WIN;
        case AF_INET6: return AF_INET6_WIN;
        default: return af;
    }
}

// The Windows socket types are the host's numbers.
int winType(int type) noexcept { return type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC); }

// Address records share their layout on both sides; only the family field differs.
struct HostAddress {
    // Holds the record after translation: ss_family is the host's number, while the length is the
    // one the caller gave, since the layouts agree in size.
    sockaddr_storage storage;
    socklen_t length;
};

// The two-byte minimum is the family field, which is read before anything is known about the rest.
// Nothing checks here that the length suits the family; the host call does that. On failure the
// last error is set, so callers only return.
bool toHostAddress(const void *addr, int length, HostAddress *out) noexcept {
    if (addr == nullptr || length < 2 || length > static_cast<int>(sizeof out->storage)) {
        fail(WSAEFAULT);
        return false;
    }
    // A record shorter than the storage leaves zeros behind it instead of stack contents.
    std::memset(&out->storage, 0, sizeof out->storage);
    std::memcpy(&out->storage, addr, static_cast<size_t>(length));
    uint16_t family;
    // Copied byte by byte because the caller's pointer need not be aligned for a 16-bit read.
    std::memcpy(&family, addr, 2);
    int host = hostFamily(family);
    if (host < 0) {
        fail(WSAEAFNOSUPPORT);
        return false;
    }
    out->storage.ss_family = static_cast<sa_family_t>(host);
    out->length = static_cast<socklen_t>(length);
    return true;
}

// Copies a host record into the caller's buffer (truncating as Windows does) and sets the
// length to the record's full size.
void toWinAddress(const sockaddr_storage &host, socklen_t hostLength, void *addr, int *length) noexcept {
    if (addr == nullptr || length == nullptr) return;
    // The family is rewritten in a copy because the host record is const, and because the caller's
    // buffer may be too short to be patched afterwards.
    sockaddr_storage copy = host;
    uint16_t family = static_cast<uint16_t>(winFamily(host.ss_family));
    std::memcpy(&copy, &family, 2);
    // With room for 8 bytes and a 16-byte IPv4 record, 8 bytes are copied and the length becomes
    // 16, which tells the caller how much was needed.
    size_t n = hostLength < static_cast<socklen_t>(*length) ? hostLength : static_cast<size_t>(*length);
    // A negative length turns into a huge unsigned number in the comparison above, so the signed
    // test here is what keeps such a call from writing.
    if (*length > 0) std::memcpy(addr, &copy, n);
    *length = static_cast<int>(hostLength);
}

// A flag without a translation clears ok instead of being dropped, so that a caller is told rather
// than given different behaviour. MSG_NOSIGNAL is added because Windows has no SIGPIPE: sending on
// a broken connection must come back as an error, here EPIPE turned into WSAESHUTDOWN.
int hostMessageFlags(int flags, bool *ok) noexcept {
    int host = 0;
    *ok = true;
    if (flags & MSG_OOB_WIN) host |= MSG_OOB;
    if (flags & MSG_PEEK_WIN) host |= MSG_PEEK;
    if (flags & MSG_DONTROUTE_WIN) host |= MSG_DONTROUTE;
    if (flags & MSG_WAITALL_WIN) host |= MSG_WAITALL;
    if (flags & ~(MSG_OOB_WIN | MSG_PEEK_WIN | MSG_DONTROUTE_WIN | MSG_WAITALL_WIN)) *ok = false;
    return host | MSG_NOSIGNAL;
}

// Option translation. Kinds say how the value crosses: a plain int, a Windows BOOL-sized
// int, a Windows millisecond DWORD against the host's timeval, the Windows linger record
// of two 16-bit fields, raw bytes, the source-filter record (whose last two addresses the
// host keeps in the other order), or a flag the host has no option for and the stand-in
// keeps itself.
enum class OptKind { Int, Millis, Linger, Raw, SocketType, SocketError, SourceGroup, KeptFlag };
// The first pair is the key a Windows program passes, the second pair is what the host call
// receives. A KeptFlag row has no host option, and both option calls branch off before its
// hostName could reach the host.
struct OptionRow {
    int winLevel, winName, hostLevel, hostName;
    OptKind kind;
};
// The level is part of the key because numbers repeat between levels: 4 is the time to live under
// IP, the segment size under TCP and the hop limit under IPv6. The search takes the first match,
// so a new row must not repeat a pair. A pair that is absent ends in WSAENOPROTOOPT, except those
// the option calls handle before the lookup, such as SO_EXCLUSIVEADDRUSE_WIN.
const OptionRow kOptions[] = {
    {SOL_SOCKET_WIN, 0x1, SOL_SOCKET, SO_DEBUG, OptKind::Int},
    {SOL_SOCKET_WIN, 0x2, SOL_SOCKET, SO_ACCEPTCONN, OptKind::Int},
    {SOL_SOCKET_WIN, SO_REUSEADDR_WIN, SOL_SOCKET, SO_REUSEADDR, OptKind::Int},
    {SOL_SOCKET_WIN, SO_KEEPALIVE_WIN, SOL_SOCKET, SO_KEEPALIVE, OptKind::Int},
    {SOL_SOCKET_WIN, 0x10, SOL_SOCKET, SO_DONTROUTE, OptKind::Int},
    {SOL_SOCKET_WIN, 0x20, SOL_SOCKET, SO_BROADCAST, OptKind::Int},
    {SOL_SOCKET_WIN, SO_LINGER_WIN, SOL_SOCKET, SO_LINGER, OptKind::Linger},
    {SOL_SOCKET_WIN, 0x100, SOL_SOCKET, SO_OOBINLINE, OptKind::Int},
    {SOL_SOCKET_WIN, SO_SNDBUF_WIN, SOL_SOCKET, SO_SNDBUF, OptKind::Int},
    {SOL_SOCKET_WIN, SO_RCVBUF_WIN, SOL_SOCKET, SO_RCVBUF, OptKind::Int},
    {SOL_SOCKET_WIN, 0x1003, SOL_SOCKET, SO_SNDLOWAT, OptKind::Int},
    {SOL_SOCKET_WIN, 0x1004, SOL_SOCKET, SO_RCVLOWAT, OptKind::Int},
    {SOL_SOCKET_WIN, SO_SNDTIMEO_WIN, SOL_SOCKET, SO_SNDTIMEO, OptKind::Millis},
    {SOL_SOCKET_WIN, SO_RCVTIMEO_WIN, SOL_SOCKET, SO_RCVTIMEO, OptKind::Millis},
    {SOL_SOCKET_WIN, SO_ERROR_WIN, SOL_SOCKET, SO_ERROR, OptKind::SocketError},
    {SOL_SOCKET_WIN, SO_TYPE_WIN, SOL_SOCKET, SO_TYPE, OptKind::SocketType},
    {IPPROTO_IP_WIN, 1, IPPROTO_IP, IP_OPTIONS, OptKind::Raw},
    {IPPROTO_IP_WIN, 2, IPPROTO_IP, IP_HDRINCL, OptKind::Int},
    {IPPROTO_IP_WIN, 3, IPPROTO_IP, IP_TOS, OptKind::Int},
    {IPPROTO_IP_WIN, 4, IPPROTO_IP, IP_TTL, OptKind::Int},
    {IPPROTO_IP_WIN, 9, IPPROTO_IP, IP_MULTICAST_IF, OptKind::Raw},
    {IPPROTO_IP_WIN, 10, IPPROTO_IP, IP_MULTICAST_TTL, OptKind::Int},
    {IPPROTO_IP_WIN, 11, IPPROTO_IP, IP_MULTICAST_LOOP, OptKind::Int},
    {IPPROTO_IP_WIN, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP, OptKind::Raw},
    {IPPROTO_IP_WIN, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP, OptKind::Raw},
    {IPPROTO_IP_WIN, 15, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, OptKind::SourceGroup},
    {IPPROTO_IP_WIN, 16, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, OptKind::SourceGroup},
    {IPPROTO_IP_WIN, 17, IPPROTO_IP, IP_BLOCK_SOURCE, OptKind::SourceGroup},
    {IPPROTO_IP_WIN, 18, IPPROTO_IP, IP_UNBLOCK_SOURCE, OptKind::SourceGroup},
    {IPPROTO_IP_WIN, 19, IPPROTO_IP, IP_PKTINFO, OptKind::Int},
    {IPPROTO_IP_WIN, 21, IPPROTO_IP, IP_RECVTTL, OptKind::Int},
    {IPPROTO_IP_WIN, 25, IPPROTO_IP, 0, OptKind::KeptFlag},   // IP_RECVDSTADDR
    {IPPROTO_IP_WIN, 40, IPPROTO_IP, IP_RECVTOS, OptKind::Int},
    {IPPROTO_IP_WIN, 75, IPPROTO_IP, IP_RECVERR, OptKind::Int},
    {IPPROTO_TCP_WIN, TCP_NODELAY_WIN, IPPROTO_TCP, TCP_NODELAY, OptKind::Int},
    {IPPROTO_TCP_WIN, 4, IPPROTO_TCP, TCP_MAXSEG, OptKind::Int},
    {IPPROTO_TCP_WIN, 3, IPPROTO_TCP, TCP_KEEPIDLE, OptKind::Int},
    {IPPROTO_TCP_WIN, 17, IPPROTO_TCP, TCP_KEEPINTVL, OptKind::Int},
    {IPPROTO_TCP_WIN, 16, IPPROTO_TCP, TCP_KEEPCNT, OptKind::Int},
    {IPPROTO_TCP_WIN, 15, IPPROTO_TCP, TCP_FASTOPEN, OptKind::Int},
    {IPPROTO_IPV6_WIN, 4, IPPROTO_IPV6, IPV6_UNICAST_HOPS, OptKind::Int},
    {IPPROTO_IPV6_WIN, 9, IPPROTO_IPV6, IPV6_MULTICAST_IF, OptKind::Int},
    {IPPROTO_IPV6_WIN, 10, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, OptKind::Int},
    {IPPROTO_IPV6_WIN, 11, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, OptKind::Int},
    {IPPROTO_IPV6_WIN, 12, IPPROTO_IPV6, IPV6_JOIN_GROUP, OptKind::Raw},
    {IPPROTO_IPV6_WIN, 13, IPPROTO_IPV6, IPV6_LEAVE_GROUP, OptKind::Raw},
    {IPPROTO_IPV6_WIN, 14, IPPROTO_IPV6, IPV6_DONTFRAG, OptKind::Int},
    {IPPROTO_IPV6_WIN, 19, IPPROTO_IPV6, IPV6_RECVPKTINFO, OptKind::Int},
    {IPPROTO_IPV6_WIN, 21, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, OptKind::Int},
    {IPPROTO_IPV6_WIN, 26, IPPROTO_IPV6, IPV6_CHECKSUM, OptKind::Int},
    {IPPROTO_IPV6_WIN, 27, IPPROTO_IPV6, IPV6_V6ONLY, OptKind::Int},
    {IPPROTO_IPV6_WIN, 38, IPPROTO_IPV6, IPV6_RECVRTHDR, OptKind::Int},
    {IPPROTO_IPV6_WIN, 39, IPPROTO_IPV6, IPV6_TCLASS, OptKind::Int},
    {IPPROTO_IPV6_WIN, 40, IPPROTO_IPV6, IPV6_RECVTCLASS, OptKind::Int},
    {IPPROTO_IPV6_WIN, 75, IPPROTO_IPV6, IPV6_RECVERR, OptKind::Int},
};

// A null result is not yet an error: the callers first ask the host for SO_TYPE, so that a
// descriptor that is no socket is reported as such before the option is called unknown.
const OptionRow *findOption(int level, int name) noexcept {
    for (const OptionRow &row : kOptions)
        if (row.winLevel == level && row.winName == name) return &row;
    return nullptr;
}

// Three answers: 1 for non-blocking, 0 for blocking, -1 when the flags cannot be read. Test for
// greater than 0, since -1 counts as true in a plain condition.
int nonblockingOf(int fd) noexcept {
    int f = fcntl(fd, F_GETFL);
    return f < 0 ? -1 : (f & O_NONBLOCK) != 0;
}

// Reads the flags first so that the other status flags survive the write, and skips the write when
// nothing would change. On failure errno is left for failErrno. The mode belongs to the open file
// description, so duplicates of the socket change with it.
int setNonblocking(int fd, bool on) noexcept {
    int f = fcntl(fd, F_GETFL);
    if (f < 0) return -1;
    int nf = on ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK);
    return nf == f ? 0 : fcntl(fd, F_SETFL, nf);
}

// Facts Windows keeps about a socket that the host has no place for: that exclusive use of
// its address was asked for, that a non-blocking connection was started and not yet seen to
// finish (select reports such a socket by the Windows rules), and that the destination
// address of datagrams was asked for (IP_RECVDSTADDR, which the host lacks). They are kept per host
// socket, named by its inode: duplicates share it, a reused descriptor number does not.
// closesocket forgets them.
enum : uint8_t { kMarkExclusive = 1, kMarkConnecting = 2, kMarkRecvDstAddr = 4, kMarkAll = 0xFF };
// The marks a shared socket takes to the process that adopts it.
constexpr uint8_t kMarksShared = kMarkExclusive | kMarkRecvDstAddr;
// Device and inode together are the identity, as inode numbers are only unique within one device.
// An entry whose marks reach 0 is removed by setMark, so an unmarked socket normally has no entry.
struct SocketMark {
    dev_t dev;
    ino_t ino;
    uint8_t marks;
};
// Guards the array pointer, its count and its capacity. SocketMarksAtFork holds it over a fork, so
// code that keeps it locked for long would also delay forks.
pthread_mutex_t marksLock = PTHREAD_MUTEX_INITIALIZER;
// The first markCount entries are in use, in no particular order, and a socket has at most one
// because setMark searches before it appends. The block may move when it grows, so no pointer into
// it may be kept once the lock is released.
SocketMark *marks = nullptr;
size_t markCount = 0, markCapacity = 0;
// Mirrors markCount and is stored while the lock is held, after the array has changed. Any new
// code that alters markCount has to store it here too, or readers would skip entries that exist.
std::atomic<size_t> markedSockets{0};   // lets the common case skip the lock

// Fills in the identity that the marks are filed under and confirms the file type in one step. The
// result means nothing once the descriptor is closed, so it must be taken before a close.
bool socketStat(int fd, struct stat *st) noexcept { return fstat(fd, st) == 0 && S_ISSOCK(st->st_mode); }

// Returns 0 both for a socket without an entry and when no socket is marked at all. The answer is
// a snapshot; another thread may change the marks as soon as the lock is released.
uint8_t marksOf(const struct stat &st) noexcept {
    if (markedSockets.load(std::memory_order_acquire) == 0) return 0;
    uint8_t found = 0;
    pthread_mutex_lock(&marksLock);
    // The loop need not stop at the match, since no second entry can carry the same identity.
    for (size_t i = 0; i < markCount; i++)
        if (marks[i].ino == st.st_ino && marks[i].dev == st.st_dev) found = marks[i].marks;
    pthread_mutex_unlock(&marksLock);
    return found;
}

// Reads a mark back as a Windows option value: an int of 0 or 1, cut to the caller's room.
int readMark(int fd, uint8_t mark, char *value, int *length) noexcept {
    struct stat st{};
    if (!socketStat(fd, &st)) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // A mark is answered in at least one byte, so a length of 0 is refused here instead of being
    // reported as success with nothing written.
    if (*length < 1) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int result = (marksOf(st) & mark) ? 1 : 0;
    // An offered length of 8 writes 4 bytes and reports 4, while an offered length of 1 writes
    // only the low byte, which already holds the 0 or 1.
    int n = *length < 4 ? *length : 4;
    std::memcpy(value, &result, static_cast<size_t>(n));
    *length = n;
    return 0;
}

// Sets or clears one mark; false (WSAENOBUFS) only when a new entry cannot be stored.
bool setMark(const struct stat &st, uint8_t mark, bool on) noexcept {
    // Clearing when nothing is marked has nothing to find, so this common path takes no lock.
    // Setting must go on, because it may have to create the first entry.
    if (!on && markedSockets.load(std::memory_order_acquire) == 0) return true;
    bool ok = true;
    pthread_mutex_lock(&marksLock);
    size_t i = 0;
    while (i < markCount && !(marks[i].ino == st.st_ino && marks[i].dev == st.st_dev)) i++;
    // Several marks can share an entry: setting 4 on an entry of 1 gives 5, and clearing 1
    // afterwards leaves 4.
    if (i < markCount) {
        marks[i].marks = static_cast<uint8_t>(on ? (marks[i].marks | mark) : (marks[i].marks & ~mark));
        if (marks[i].marks == 0) {
            // The last entry fills the gap, which keeps the used part dense without shifting the
            // rest. If the removed entry is itself the last, it is copied onto itself and the
            // smaller count drops it.
            marks[i] = marks[--markCount];
            markedSockets.store(markCount, std::memory_order_release);
        }
    } else if (on) {
        // Capacity goes from 0 to 16 and then doubles, 32, 64 and so on. A failed realloc leaves
        // the old block valid and the capacity unchanged, so the check that follows sees a full
        // array and reports the failure with the existing marks intact.
        if (markCount == markCapacity) {
            size_t capacity = markCapacity ? 2 * markCapacity : 16;
            auto *grown = static_cast<SocketMark *>(std::realloc(marks, capacity * sizeof *marks));
            if (grown) {
                marks = grown;
                markCapacity = capacity;
            }
        }
        if (markCount < markCapacity) {
            marks[markCount++] = SocketMark{st.st_dev, st.st_ino, mark};
            markedSockets.store(markCount, std::memory_order_release);
        } else {
            ok = false;
        }
    }
    pthread_mutex_unlock(&marksLock);
    // The error is set after the unlock, so the lock covers nothing but the array.
    if (!ok) fail(WSAENOBUFS);
    return ok;
}

// kMarkAll has every bit set, so whatever the entry holds becomes 0 and the entry is removed. The
// result can be ignored because clearing needs no memory and so cannot fail.
void forgetMarks(const struct stat &st) noexcept { setMark(st, kMarkAll, false); }

// Whether a descriptor other than fd names the same socket (only asked for marked sockets).
bool otherDescriptorOf(int fd, const struct stat &st) noexcept {
    // Descriptors are searched because the host offers no count of duplicates. When the directory
    // cannot be opened the answer is false, and the caller treats the descriptor as the last one.
    // Only this process is looked at, which matches the marks, as they live in this process's
    // memory.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return false;
    // Reading the directory opens a descriptor of its own, which appears in the listing and must
    // be left out.
    int own = dirfd(dir);
    bool found = false;
    while (dirent *e = readdir(dir)) {
        // Passes over the "." and ".." entries, which atoi would turn into descriptor 0.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int other = atoi(e->d_name);
        struct stat ost{};
        // Another thread may close a listed descriptor before it is examined, so a failing fstat
        // just means no match.
        if (other != fd && other != own && fstat(other, &ost) == 0 && ost.st_ino == st.st_ino &&
            ost.st_dev == st.st_dev) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Counts successful WSAStartup calls that have not been matched by WSACleanup. The other socket
// calls here do not consult it.
std::atomic<int> startups{0};
// The build number VerifyVersionInfoA compares requests with, until SetReportedWindowsBuild
// replaces it.
std::atomic<DWORD> reportedBuild{16299};

// UTF-8 -> UTF-16 into a bounded buffer; the count of units written, or the count needed
// (with the NUL) when it does not fit and `fits` is cleared.
size_t utf16From(const char *s, Kv_wchar *out, size_t size, bool *fits) noexcept {
    // n counts the units the whole text needs, whether or not they are written, so a single loop
    // gives both the text and the required size. For "abc", a size of 4 returns 3 with the
    // terminator in place, while a size of 3 stores two units without a terminator, clears fits
    // and returns 4.
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    Kv_wchar tmp[2];
    size_t units = 0;
    // First pass counts, second writes.
    for (const unsigned char *q = p; *q;) {
        uint32_t c = *q++;
        // Testing that the following bytes are not zero keeps q from stepping over the terminator
        // when the text ends in the middle of a sequence.
        if (c >= 0xF0 && q[0] && q[1] && q[2]) {
            c = ((c & 7) << 18) | ((q[0] & 0x3F) << 12) | ((q[1] & 0x3F) << 6) | (q[2] & 0x3F);
            q += 3;
        } else if (c >= 0xE0 && q[0] && q[1]) {
            c = ((c & 15) << 12) | ((q[0] & 0x3F) << 6) | (q[1] & 0x3F);
            q += 2;
        } else if (c >= 0xC0 && q[0]) {
            c = ((c & 31) << 6) | (q[0] & 0x3F);
            q += 1;
        }
        // Characters beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600: its
        // upper bits, 0x3D, give 0xD83D and its lower ten bits, 0x200, give 0xDE00.
        if (c >= 0x10000) {
            tmp[0] = static_cast<Kv_wchar>(0xD800 + ((c - 0x10000) >> 10));
            tmp[1] = static_cast<Kv_wchar>(0xDC00 + ((c - 0x10000) & 0x3FF));
            units = 2;
        } else {
            tmp[0] = static_cast<Kv_wchar>(c);
            units = 1;
        }
        for (size_t i = 0; i < units; i++) {
            // The extra 1 reserves the last place for the terminator. A null buffer is allowed and
            // turns the call into pure counting.
            if (out != nullptr && n + 1 < size) out[n] = tmp[i];
            n++;
        }
    }
    *fits = n < size;
    if (*fits && out != nullptr) out[n] = 0;
    // The two results differ in meaning: without the terminator on success, with it when the
    // buffer is too small. GetComputerNameExW passes both straight on as its size.
    return *fits ? n : n + 1;
}

// Has to be called straight after the resolver, because EAI_SYSTEM means that the true reason is
// in errno. The result is a Windows code that callers both return and store as the last error.
int gaiToWsa(int rc) noexcept {
    switch (rc) {
        case 0: return 0;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_BADFLAGS: return WSAEINVAL;
        case EAI_FAIL: return WSANO_RECOVERY;
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        case EAI_MEMORY: return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY: return WSAHOST_NOT_FOUND;
        case EAI_SERVICE: return WSATYPE_NOT_FOUND;
        case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
        case EAI_OVERFLOW: return WSAEFAULT;
        case EAI_SYSTEM: return wsaFromHostErrno(errno);
        default: return WSANO_RECOVERY;
    }
}

// A bit without a translation is dropped in silence here, unlike in hostMessageFlags, so the
// lookup still runs without the extra behaviour.
int hostAiFlags(int flags) noexcept {
    int host = 0;
    if (flags & AI_PASSIVE_WIN) host |= AI_PASSIVE;
    if (flags & AI_CANONNAME_WIN) host |= AI_CANONNAME;
    if (flags & AI_NUMERICHOST_WIN) host |= AI_NUMERICHOST;
    if (flags & AI_NUMERICSERV_WIN) host |= AI_NUMERICSERV;
    if (flags & AI_ALL_WIN) host |= AI_ALL;
    if (flags & AI_ADDRCONFIG_WIN) host |= AI_ADDRCONFIG;
    if (flags & AI_V4MAPPED_WIN) host |= AI_V4MAPPED;
    return host;
}

// Thread storage of the database calls' results, deep copies in one block each.
struct HostEntryStore {
    // The entry's pointers lead into the buffer, which the host's reentrant call filled. The next
    // host lookup on the same thread, by name or by address, overwrites both, so callers must copy
    // what they want to keep.
    hostent_win entry;
    char buffer[8192];
};
// Shared by getservbyname and getservbyport, so either call replaces the other's result on the
// same thread.
struct ServiceStore {
    servent_win entry;
    char buffer[2048];
};
struct ProtocolStore {
    protoent_win entry;
    char buffer[1024];
};
// Each thread's stores are made on first use and freed when the thread ends.
template <typename T>
struct ThreadStore {
    // Null until ensureStore has allocated it, and operator-> does not check, so ensureStore must
    // come first in each lookup. The block comes from calloc and goes to free without constructors
    // or destructors, so T has to stay a plain record.
    T *p = nullptr;
    ~ThreadStore() { std::free(p); }
    T *operator->() const { return p; }
};
thread_local ThreadStore<HostEntryStore> hostStore;
thread_local ThreadStore<ServiceStore> serviceStore;
thread_local ThreadStore<ProtocolStore> protocolStore;

// The host can return 0 and still find nothing, which shows only as a null result, so both are
// tested. On success just the pointers are copied: the strings and addresses they lead to lie in
// hostStore's buffer, because the callers gave that buffer to the host call.
hostent_win *fillHostEntry(int rc, hostent *result, int herr) noexcept {
    if (rc != 0 || result == nullptr) {
        switch (herr) {
            case TRY_AGAIN: fail(WSATRY_AGAIN); break;
            case NO_RECOVERY: fail(WSANO_RECOVERY); break;
            case NO_DATA: fail(WSANO_DATA); break;
            // A result too large for the buffer arrives as ERANGE and is told apart from an
            // unknown name, since the name may well exist.
            default: fail(rc == ERANGE ? WSAENOBUFS : WSAHOST_NOT_FOUND); break;
        }
        return nullptr;
    }
    hostStore->entry.h_name = result->h_name;
    hostStore->entry.h_aliases = result->h_aliases;
    // The Windows record has 16-bit fields for family and address length where the host has ints;
    // both values are small enough to fit.
    hostStore->entry.h_addrtype = static_cast<int16_t>(winFamily(result->h_addrtype));
    hostStore->entry.h_length = static_cast<int16_t>(result->h_length);
    hostStore->entry.h_addr_list = result->h_addr_list;
    return &hostStore->entry;
}

// Allocates once per thread and then does nothing, so the address a caller received earlier stays
// the same over later lookups, although the contents change. The slot is passed as void ** so that
// one function serves the three stores.
bool ensureStore(void **slot, size_t size) noexcept {
    if (*slot == nullptr) *slot = std::calloc(1, size);
    if (*slot == nullptr) {
        fail(WSAENOBUFS);
        return false;
    }
    return true;
}

// Both parts must be zero: a socket bound to the wildcard address has a port, and one bound to a
// specific address has an address. Families other than IPv4 and IPv6 are never called unbound.
bool unboundInet(const sockaddr_storage &name) noexcept {
    if (name.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&name);
        return a->sin_port == 0 && a->sin_addr.s_addr == 0;
    }
    if (name.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&name);
        static const in6_addr any = IN6ADDR_ANY_INIT;
        return a->sin6_port == 0 && std::memcmp(&a->sin6_addr, &any, sizeof any) == 0;
    }
    return false;
}

// An integer option value of 1 to 4 bytes, read as Windows reads it; a missing or empty value
// fails with WSAEFAULT.
bool optionInt(const char *value, int length, int *out) noexcept {
    // Covers the null pointer and also a zero or negative length, so the conversion to size_t
    // below only sees positive numbers.
    if (value == nullptr || length < 1) {
        fail(WSAEFAULT);
        return false;
    }
    int v = 0;
    std::memcpy(&v, value, static_cast<size_t>(length < 4 ? length : 4));
    // Keeps just the bytes that were given, without sign extension: one byte of 0xFF reads as 255,
    // and a length of 2 uses the mask 0xFFFF. Four bytes must stay out of this, as shifting an int
    // by 32 is undefined.
    if (length < 4) v &= (1 << (8 * length)) - 1;
    *out = v;
    return true;
}

// A kept mark's new value: the socket's identity and the option's integer, or false with
// the error set.
bool markArguments(int fd, const char *value, int length, struct stat *st, int *v) noexcept {
    // The socket is checked before the value, so a wrong handle is reported as WSAENOTSOCK even
    // when the value is missing too.
    if (!socketStat(fd, st)) {
        fail(WSAENOTSOCK);
        return false;
    }
    return optionInt(value, length, v);
}

// The terminating zero also gives -1, which is how UuidFromStringW stops at the end of a short
// text.
int hexValue(Kv_wchar c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int WSAStartup(uint16_t version, WSADATA *data) noexcept {
    // The major version is in the low byte and the minor in the high byte, so 0x0202 is 2.2 and
    // 0x0101 is 1.1. Versions 1.1 up to any 2.x are accepted, while 1.0 and 3.0 are refused. The
    // refusal is returned directly and the last error is not touched.
    unsigned major = version & 0xFF, minor = version >> 8;
    if (major < 1 || (major == 1 && minor < 1) || major > 2) return WSAVERNOTSUPPORTED;
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        // A request for 2.3, which is 0x0302, is answered with 2.2; other accepted requests get
        // back the version they asked for.
        data->wVersion = major == 2 && minor > 2 ? 0x0202 : version;
        data->wHighVersion = 0x0202;
        std::strcpy(data->szDescription, "WinSock 2.0");
        std::strcpy(data->szSystemStatus, "Running");
    }
    // Reached only by accepted requests, so a refused version needs no matching WSACleanup.
    startups.fetch_add(1);
    return 0;
}

int WSACleanup() noexcept {
    // The decrement is retried until no other thread interferes, and a failed exchange reloads n.
    // A plain subtraction could take the count below zero when two threads clean up at once.
    int n = startups.load();
    while (n > 0 && !startups.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        fail(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() noexcept { return static_cast<int>(GetLastError()); }
void WSASetLastError(int code) noexcept { SetLastError(static_cast<DWORD>(code)); }

SOCKET WSASocketW(int af, int type, int protocol, const WSAPROTOCOL_INFOW *info, uint32_t, DWORD flags) noexcept {
    ErrnoGuard guard;
    // With a record from WSADuplicateSocketW the call adopts an existing socket, and the type,
    // protocol and flags arguments are not looked at. The fields are read from the same offsets
    // that call wrote them to, by memcpy because they lie in a plain byte array.
    if (info != nullptr && af == FROM_PROTOCOL_INFO) {
        uint64_t id = 0;
        uint32_t owner = 0, target = 0;
        std::memcpy(&id, info->bytes + kProtocolInfoId, 8);
        std::memcpy(&owner, info->bytes + kProtocolInfoOwner, 4);
        std::memcpy(&target, info->bytes + kProtocolInfoTarget, 4);
        if (target != GetCurrentProcessId()) {   // a record names the one process that may adopt it
            fail(WSAEINVAL);
            return INVALID_SOCKET;
        }
        // The marks are received through the claim, not read from the record's own marks byte.
        uint8_t carried = 0;
        int fd = ClaimSharedSocket(owner, id, &carried);   // close on exec: not inherited
        if (fd < 0) return INVALID_SOCKET;
        struct stat st{};
        // The stat both verifies what was claimed and supplies the identity for the marks. This
        // process owns the descriptor from here on, so each failing path has to close it.
        if (!socketStat(fd, &st)) {
            ::close(fd);
            fail(WSAENOTSOCK);
            return INVALID_SOCKET;
        }
        // The mask keeps the connecting mark out, as only exclusive use and the wanted destination
        // address travel with a socket. If the marks cannot be stored the adoption fails, since
        // the socket would otherwise lose a setting its owner had made.
        if (carried != 0 && !setMark(st, carried & kMarksShared, true)) {
            ::close(fd);
            return INVALID_SOCKET;
        }
        return SocketOfDescriptor(fd);
    }
    if (af == AF_BLUETOOTH_WIN || af == AF_HYPERV_WIN) {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    int host = hostFamily(af);
    // AF_UNSPEC translates well enough for lookups, but a socket cannot be made without a concrete
    // family.
    if (host < 0 || host == AF_UNSPEC) {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type < SOCK_STREAM_WIN || type > SOCK_SEQPACKET_WIN) {
        fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Windows makes handles inheritable unless told otherwise, so close on exec is requested only
    // with the no-inherit flag. Other flag bits are not examined here.
    int hostType = type | ((flags & WSA_FLAG_NO_HANDLE_INHERIT) ? SOCK_CLOEXEC : 0);
    int fd = ::socket(host, hostType, protocol);
    // failErrno records the error and the comma drops its int result in favour of INVALID_SOCKET.
    if (fd < 0) return failErrno(), INVALID_SOCKET;
    return SocketOfDescriptor(fd);
}

int WSADuplicateSocketW(SOCKET s, DWORD processId, WSAPROTOCOL_INFOW *info) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    if (info == nullptr) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int family = 0, type = 0, protocol = 0;
    // The length is an in-out argument that the host may change, so it is set afresh before each
    // of the three queries.
    socklen_t len = sizeof family;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) < 0) return failErrno();
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) return failErrno();
    len = sizeof protocol;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0) return failErrno();
    // Everything that can fail is done before the copy is held. Once HoldSharedSocket has
    // succeeded only the record is filled in, so no error path has to release the held copy.
    struct stat st{};
    if (!socketStat(fd, &st)) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // The copy is held here until the target adopts it, as Windows holds the duplicated
    // handle in the target: the caller may close its socket at once.
    uint8_t carried = marksOf(st) & kMarksShared;
    uint64_t id = 0;
    if (!HoldSharedSocket(fd, processId, carried, &id)) return SOCKET_ERROR;
    // Bytes of the record that no field below covers reach the caller as zeros.
    std::memset(info->bytes, 0, sizeof info->bytes);
    uint32_t owner = GetCurrentProcessId(), target = processId;
    // Family and type are stored as Windows values in fixed 32-bit fields. The target written
    // below is what WSASocketW compares with its own process id before it claims anything.
    int32_t fam = winFamily(family), typ = winType(type), pro = protocol;
    std::memcpy(info->bytes + kProtocolInfoId, &id, 8);
    std::memcpy(info->bytes + kProtocolInfoOwner, &owner, 4);
    std::memcpy(info->bytes + kProtocolInfoTarget, &target, 4);
    info->bytes[kProtocolInfoMarks] = carried;
    std::memcpy(info->bytes + kProtocolInfoFamily, &fam, 4);
    std::memcpy(info->bytes + kProtocolInfoType, &typ, 4);
    std::memcpy(info->bytes + kProtocolInfoProtocol, &pro, 4);
    return 0;
}

// The marks are examined while the descriptor is still open, because the identity comes from fstat
// on it. They go only with the last descriptor of the socket in this process; a descriptor that is
// no socket is simply closed.
void CloseHeldSocket(int fd) noexcept {
    ErrnoGuard guard;
    struct stat st{};
    if (socketStat(fd, &st) && marksOf(st) != 0 && !otherDescriptorOf(fd, st)) forgetMarks(st);
    ::close(fd);
}

int closesocket(SOCKET s) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    struct stat st{};
    // The type check comes before anything is released, so a handle to a file is refused and stays
    // open.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // Has to precede the close: once the descriptor number is free, another thread can receive it
    // for a new file, and operations still filed under it would touch the wrong one.
    ForgetHandleIo(reinterpret_cast<HANDLE>(s), fd);   // its pending operations end as aborted
    // The marks belong to the socket, which lives on while a duplicate is open.
    if (marksOf(st) != 0 && !otherDescriptorOf(fd, st)) forgetMarks(st);
    // A C-runtime descriptor whose handle this is dies with it.
    if (CloseHandleDescriptor(fd) != 0 && errno != EINTR) return failErrno();
    // An interrupted close also ends here as success, because Linux has released the descriptor by
    // then and a second close could hit a reused number.
    return 0;
}

int bind(SOCKET s, const void *addr, int length) noexcept {
    ErrnoGuard guard;
    int fd;
    HostAddress a;
    // The handle is checked first and the address only if that succeeds, so the last error belongs
    // to the first thing found wrong.
    if (!hostSocket(s, &fd) || !toHostAddress(addr, length, &a)) return SOCKET_ERROR;
    return ::bind(fd, reinterpret_cast<sockaddr *>(&a.storage), a.length) == 0 ? 0 : failErrno();
}

int listen(SOCKET s, int backlog) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    return ::listen(fd, backlog) == 0 ? 0 : failErrno();
}

SOCKET accept(SOCKET s, void *addr, int *length) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return INVALID_SOCKET;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // An accepted socket takes over the listener's non-blocking mode on Windows but not on Linux,
    // so the mode is read and passed on explicitly. If it cannot be read, the new socket is
    // blocking.
    int nb = nonblockingOf(fd);
    int flags = SOCK_CLOEXEC | (nb > 0 ? SOCK_NONBLOCK : 0);
    int c = ::accept4(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength, flags);
    if (c < 0) return failErrno(), INVALID_SOCKET;
    // A caller that does not want the peer's address passes null, which toWinAddress accepts.
    toWinAddress(peer, peerLength, addr, length);
    return SocketOfDescriptor(c);
}

int connect(SOCKET s, const void *addr, int length) noexcept {
    ErrnoGuard guard;
    int fd;
    HostAddress a;
    if (!hostSocket(s, &fd) || !toHostAddress(addr, length, &a)) return SOCKET_ERROR;
    // The host answers 0 once more to the first connect after a background connection was made;
    // Windows reports a stream socket that has its peer as connected at once. A datagram socket
    // may connect again, to another peer.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // Success here means the socket already has a peer. The type then decides: stream and
    // sequenced sockets are refused, while a datagram socket goes on to connect, which changes its
    // peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0) {
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 &&
            (type == SOCK_STREAM || type == SOCK_SEQPACKET)) {
            fail(WSAEISCONN);
            return SOCKET_ERROR;
        }
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a.storage), a.length);
    // Kept aside because the stat and the marks below make calls of their own that can change
    // errno; it is put back just before failErrno reads it.
    int err = errno;
    // A connection that goes on in the background is being processed until select sees it
    // end; one that is made (or already was) is not.
    bool pending = rc != 0 && (err == EINPROGRESS || err == EINTR || err == EALREADY);
    // EISCONN counts as settled too, since the background attempt it refers to has succeeded.
    bool settled = rc == 0 || err == EISCONN;
    struct stat st{};
    // A pending connection must be marked even when no socket has a mark yet, while a settled one
    // only needs work if some mark exists. A non-blocking connect that gives EINPROGRESS is marked
    // and reported as WSAEWOULDBLOCK; a later call that gives EISCONN clears the mark and reports
    // WSAEISCONN.
    if ((pending || (settled && markedSockets.load(std::memory_order_acquire) != 0)) && socketStat(fd, &st))
        setMark(st, kMarkConnecting, pending);
    errno = err;
    return rc == 0 ? 0 : failErrno();
}

int recv(SOCKET s, char *buffer, int length, int flags) noexcept {
    // A null address makes the host call equal to a plain receive, so flags and errors are handled
    // in one place.
    return recvfrom(s, buffer, length, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char *buffer, int length, int flags, void *from, int *fromLength) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    bool ok;
    int hostFlags = hostMessageFlags(flags, &ok);
    // A negative length must be stopped here, as converting it to size_t would announce an
    // enormous buffer. When both are wrong, the unsupported flag decides the error.
    if (!ok || length < 0) {
        fail(ok ? WSAEINVAL : WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // The peer is received in local storage in host form and translated only after success, so a
    // failed call leaves the caller's address buffer alone.
    ssize_t n = ::recvfrom(fd, buffer, static_cast<size_t>(length), hostFlags,
                           from ? reinterpret_cast<sockaddr *>(&peer) : nullptr, from ? &peerLength : nullptr);
    if (n < 0) return failErrno();
    if (from != nullptr) toWinAddress(peer, peerLength, from, fromLength);
    // The count cannot exceed the length, which was an int, so the narrowing loses nothing.
    return static_cast<int>(n);
}

int send(SOCKET s, const char *buffer, int length, int flags) noexcept {
    // With no destination sendto skips the address translation, and the host sends to the
    // connected peer.
    return sendto(s, buffer, length, flags, nullptr, 0);
}

int sendto(SOCKET s, const char *buffer, int length, int flags, const void *to, int toLength) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    bool ok;
    int hostFlags = hostMessageFlags(flags, &ok);
    if (!ok || length < 0) {
        fail(ok ? WSAEINVAL : WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    // Left unset when there is no destination; the two conditional arguments of the host call keep
    // it from being read then.
    HostAddress a;
    if (to != nullptr && !toHostAddress(to, toLength, &a)) return SOCKET_ERROR;
    ssize_t n = ::sendto(fd, buffer, static_cast<size_t>(length), hostFlags,
                         to ? reinterpret_cast<sockaddr *>(&a.storage) : nullptr, to ? a.length : 0);
    if (n < 0) return failErrno();
    return static_cast<int>(n);
}

int shutdown(SOCKET s, int how) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    // SD_RECEIVE, SD_SEND and SD_BOTH are the host's numbers.
    return ::shutdown(fd, how) == 0 ? 0 : failErrno();
}

int getsockname(SOCKET s, void *addr, int *length) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    if (addr == nullptr || length == nullptr) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_storage name{};
    socklen_t nameLength = sizeof name;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&name), &nameLength) < 0) return failErrno();
    // Windows refuses a socket that was never bound; the host gives it the wildcard address
    // with port 0, which a bound socket never has.
    if (nameLength <= sizeof(sa_family_t) || name.ss_family == AF_UNSPEC || unboundInet(name)) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Unlike accept and recvfrom, this call does not truncate: 8 bytes offered for a 16-byte IPv4
    // record give WSAEFAULT and leave both the buffer and the length unchanged.
    if (static_cast<socklen_t>(*length) < nameLength) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    toWinAddress(name, nameLength, addr, length);
    return 0;
}

int getpeername(SOCKET s, void *addr, int *length) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    if (addr == nullptr || length == nullptr) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    sockaddr_storage name{};
    socklen_t nameLength = sizeof name;
    // No test for an unbound socket is needed here, because the host itself answers ENOTCONN when
    // there is no peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&name), &nameLength) < 0) return failErrno();
    if (static_cast<socklen_t>(*length) < nameLength) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    toWinAddress(name, nameLength, addr, length);
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char *value, int *length) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    if (value == nullptr || length == nullptr || *length < 0) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Exclusive use has no row in the table, so it has to be answered before the lookup would call
    // it unknown.
    if (level == SOL_SOCKET_WIN && optname == SO_EXCLUSIVEADDRUSE_WIN)
        return readMark(fd, kMarkExclusive, value, length);
    const OptionRow *row = findOption(level, optname);
    if (row == nullptr) {
        // Not a socket at all says so first.
        int type;
        socklen_t tl = sizeof type;
        // The type itself is not used; the query serves to make the host report ENOTSOCK for other
        // descriptors.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) < 0) return failErrno();
        fail(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    // Answered from the marks, since the host has no such option; this also works when the option
    // was never set and then gives 0.
    if (row->kind == OptKind::KeptFlag) return readMark(fd, kMarkRecvDstAddr, value, length);
    if (row->kind == OptKind::SourceGroup) {   // source filters are set, never read
        struct stat st{};
        fail(socketStat(fd, &st) ? WSAENOPROTOOPT : WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // The bytes cross unchanged, and the length reported is the one the host wrote, which can be
    // less than was offered.
    if (row->kind == OptKind::Raw) {
        socklen_t n = static_cast<socklen_t>(*length);
        if (::getsockopt(fd, row->hostLevel, row->hostName, value, &n) < 0) return failErrno();
        *length = static_cast<int>(n);
        return 0;
    }
    if (row->kind == OptKind::Linger) {
        linger l{};
        socklen_t n = sizeof l;
        // The Windows record is two 16-bit fields, 4 bytes, against two ints on the host. Less
        // room is refused instead of being filled with half a record.
        if (*length < 4) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        if (::getsockopt(fd, row->hostLevel, row->hostName, &l, &n) < 0) return failErrno();
        uint16_t w[2] = {static_cast<uint16_t>(l.l_onoff), static_cast<uint16_t>(l.l_linger)};
        std::memcpy(value, w, 4);
        *length = 4;
        return 0;
    }
    // The remaining kinds write one to four bytes, so one byte is the least that makes sense.
    if (*length < 1) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int result = 0;
    if (row->kind == OptKind::Millis) {
        timeval tv{};
        socklen_t n = sizeof tv;
        if (::getsockopt(fd, row->hostLevel, row->hostName, &tv, &n) < 0) return failErrno();
        // Seconds and microseconds become milliseconds: 1 s and 500000 us give 1500, and parts
        // below a millisecond are cut off. Zero means no time limit on both sides.
        result = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    } else {
        socklen_t n = sizeof result;
        if (::getsockopt(fd, row->hostLevel, row->hostName, &result, &n) < 0) return failErrno();
        // The value itself is an error number here, so it needs translating as well: a refused
        // connection reads as WSAECONNREFUSED, not as the host's ECONNREFUSED. Zero means no error
        // and stays zero.
        if (row->kind == OptKind::SocketError && result != 0) result = wsaFromHostErrno(result);
        if (row->kind == OptKind::SocketType) result = winType(result);
    }
    // Windows answers a BOOL or int option in as many bytes as were offered, up to four.
    int n = *length < 4 ? *length : 4;
    // With one or two bytes offered the low part of the number is written, which is enough for a
    // BOOL.
    std::memcpy(value, &result, static_cast<size_t>(n));
    *length = n;
    return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char *value, int length) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    // Programs set these after AcceptEx or ConnectEx. Only the handle is verified; the value is
    // neither read nor checked.
    if (level == SOL_SOCKET_WIN && (optname == SO_UPDATE_ACCEPT_CONTEXT_WIN || optname == SO_UPDATE_CONNECT_CONTEXT_WIN)) {
        // The host keeps a socket's context itself once it is accepted or connected.
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            fail(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        return 0;
    }
    if (level == SOL_SOCKET_WIN && (optname == SO_EXCLUSIVEADDRUSE_WIN || optname == SO_REUSEADDR_WIN)) {
        // A host socket without SO_REUSEADDR already has its address to itself, so exclusive
        // use is a mark that keeps SO_REUSEADDR off; Windows refuses to have both.
        struct stat st{};
        int v;
        if (!markArguments(fd, value, length, &st, &v)) return SOCKET_ERROR;
        // Reuse is refused only when it is being switched on for an exclusive socket. Otherwise
        // control leaves this block and the table below passes the option to the host.
        if (optname == SO_REUSEADDR_WIN) {
            if (v != 0 && (marksOf(st) & kMarkExclusive)) {
                fail(WSAEINVAL);
                return SOCKET_ERROR;
            }
        } else {
            // Reuse is not kept as a mark, so the host is asked for its present state. Switching
            // exclusive use off is allowed whatever the answer.
            int reuse = 0;
            socklen_t n = sizeof reuse;
            if (::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &n) < 0) return failErrno();
            if (v != 0 && reuse != 0) {
                fail(WSAEINVAL);
                return SOCKET_ERROR;
            }
            return setMark(st, kMarkExclusive, v != 0) ? 0 : SOCKET_ERROR;
        }
    }
    const OptionRow *row = findOption(level, optname);
    // The socket's error and type can be read but not set, so they are treated like unknown
    // options.
    if (row == nullptr || row->kind == OptKind::SocketError || row->kind == OptKind::SocketType) {
        int type;
        socklen_t tl = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) < 0) return failErrno();
        fail(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    // A null value with length 0 gets through, which a raw option such as clearing the IP options
    // can use. The other kinds check their own minimum length below.
    if (length < 0 || (value == nullptr && length > 0)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int rc;
    if (row->kind == OptKind::KeptFlag) {
        struct stat st{};
        int v;
        if (!markArguments(fd, value, length, &st, &v)) return SOCKET_ERROR;
        return setMark(st, kMarkRecvDstAddr, v != 0) ? 0 : SOCKET_ERROR;
    } else if (row->kind == OptKind::SourceGroup) {
        // Windows lays out group, source, interface; the host keeps the interface before the
        // source, so the fields are copied by name.
        if (length < 12) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        // Windows sends 12 bytes: group at 0, source at 4, interface at 8. Passing them on
        // unchanged would swap source and interface on the host.
        ip_mreq_source m{};
        std::memcpy(&m.imr_multiaddr, value, 4);
        std::memcpy(&m.imr_sourceaddr, value + 4, 4);
        std::memcpy(&m.imr_interface, value + 8, 4);
        rc = ::setsockopt(fd, row->hostLevel, row->hostName, &m, sizeof m);
    } else if (row->kind == OptKind::Raw) {
        rc = ::setsockopt(fd, row->hostLevel, row->hostName, value, static_cast<socklen_t>(length));
    } else if (row->kind == OptKind::Linger) {
        if (length < 4) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        uint16_t w[2];
        std::memcpy(w, value, 4);
        // The two 16-bit fields widen into the host's ints: the bytes 01 00 05 00 become switched
        // on with 5 seconds.
        linger l{w[0], w[1]};
        rc = ::setsockopt(fd, row->hostLevel, row->hostName, &l, sizeof l);
    } else {
        int v;
        if (!optionInt(value, length, &v)) return SOCKET_ERROR;
        if (row->kind == OptKind::Millis) {
            // 1500 ms become 1 s and 500000 us. The remainder has to be split off because the
            // microsecond field must stay below one million.
            timeval tv{v / 1000, (v % 1000) * 1000};
            rc = ::setsockopt(fd, row->hostLevel, row->hostName, &tv, sizeof tv);
        } else {
            rc = ::setsockopt(fd, row->hostLevel, row->hostName, &v, sizeof v);
        }
    }
    return rc == 0 ? 0 : failErrno();
}

int ioctlsocket(SOCKET s, int32_t cmd, uint32_t *arg) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    // Switching the blocking mode is the only command translated; others are refused before the
    // handle's type is examined.
    if (cmd != FIONBIO_WIN || arg == nullptr) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    struct stat st{};
    // Checked explicitly because fcntl works on any descriptor and would change the mode of a file
    // or pipe without complaint.
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // Any nonzero argument switches to non-blocking, not just 1.
    return setNonblocking(fd, *arg != 0) == 0 ? 0 : failErrno();
}

int WSAIoctl(SOCKET s, DWORD code, void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned, void *overlapped,
             void *) noexcept {
    ErrnoGuard guard;
    int fd;
    if (!hostSocket(s, &fd)) return SOCKET_ERROR;
    // Handled before the overlapped test below, so it is answered at once even if the caller
    // passes an overlapped record. The identifier is copied out first, as the input buffer need
    // not be aligned for a GUID.
    if (code == SIO_GET_EXTENSION_FUNCTION_POINTER_WIN) {
        if (in == nullptr || inLength < sizeof(GUID) || out == nullptr || outLength < sizeof(void *)) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        GUID id;
        std::memcpy(&id, in, sizeof id);
        void *entry = ExtensionFunction(&id);
        // An identifier without an entry point gives WSAEINVAL, and the output buffer is not
        // written.
        if (entry == nullptr) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        std::memcpy(out, &entry, sizeof entry);
        if (returned != nullptr) *returned = sizeof entry;
        return 0;
    }
    // The codes below finish within the call and post no completion, so a request for asynchronous
    // work is turned down instead of leaving the caller waiting for one.
    if (overlapped != nullptr) {
        fail(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // None of the codes below produces output, so zero is right for all of them, including those
    // that fail.
    if (returned != nullptr) *returned = 0;
    switch (code) {
        case SIO_TCP_SET_ACK_FREQUENCY_WIN: {
            if (in == nullptr || inLength < 4) {
                fail(WSAEFAULT);
                return SOCKET_ERROR;
            }
            uint32_t frequency;
            std::memcpy(&frequency, in, 4);
            // An acknowledgement for every segment is the host's quick-ack mode.
            int on = frequency == 1;
            // A frequency of 1 switches the mode on; any other value, 2 for example, switches it
            // off and is not stored.
            return ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0 ? 0 : failErrno();
        }
        case SIO_KEEPALIVE_VALS_WIN: {
            if (in == nullptr || inLength < 12) {
                fail(WSAEFAULT);
                return SOCKET_ERROR;
            }
            // Three 32-bit numbers in order: on or off, the idle time before the first probe, and
            // the time between probes, both in milliseconds.
            uint32_t v[3];
            std::memcpy(v, in, 12);
            int on = v[0] != 0;
            if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) return failErrno();
            // When keep-alive is switched off the two times are not applied, so earlier ones stay
            // in the socket.
            if (!on) return 0;
            // Windows counts milliseconds, the host whole seconds (at least one).
            int idle = static_cast<int>(v[1] / 1000 ? v[1] / 1000 : 1);
            // 2500 ms become 2 s. 500 ms would divide to 0, which the host refuses, so they become
            // 1 s.
            int interval = static_cast<int>(v[2] / 1000 ? v[2] / 1000 : 1);
            if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
                ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0)
                return failErrno();
            return 0;
        }
        // The argument is checked and the request accepted, but no setting of the socket changes.
        case SIO_LOOPBACK_FAST_PATH_WIN:
            if (in == nullptr || inLength < 4) {
                fail(WSAEFAULT);
                return SOCKET_ERROR;
            }
            return 0;
        case SIO_RCVALL_WIN:
            fail(WSAEOPNOTSUPP);
            return SOCKET_ERROR;
        default:
            fail(WSAEINVAL);
            return SOCKET_ERROR;
    }
}

namespace {

// Under the Windows rules a connection that failed while being processed is reported only as
// exceptional, not as writable. A socket seen connected stops being processed.
bool failedConnect(int fd, short revents) noexcept {
    // select asks this for each writable candidate, so the usual case without marks has to stay
    // free of system calls.
    if (markedSockets.load(std::memory_order_acquire) == 0) return false;
    struct stat st{};
    if (!socketStat(fd, &st) || !(marksOf(st) & kMarkConnecting)) return false;
    // The mark stays in place after a failure, so a repeated select gives the same picture until
    // the socket is connected again or closed.
    if (revents & POLLERR) return true;
    // Writable without an error means the connection was made. Clearing the mark lets a later
    // error on this socket count as writable again, like that of any connected socket.
    if (revents & POLLOUT) setMark(st, kMarkConnecting, false);
    return false;
}

}  // namespace

int select(int, fd_set_win *readfds, fd_set_win *writefds, fd_set_win *exceptfds, const timeval_win *timeout) noexcept {
    ErrnoGuard guard;
    // The order of read, write, except is relied on by kEvents and by the index tests further
    // down.
    fd_set_win *sets[3] = {readfds, writefds, exceptfds};
    size_t total = 0;
    for (fd_set_win *set : sets)
        if (set != nullptr) {
            // fd_count comes from the caller and bounds the loops over a fixed-size array, so it
            // is checked before any entry is read.
            if (set->fd_count > FD_SETSIZE_WIN) {
                fail(WSAEINVAL);
                return SOCKET_ERROR;
            }
            total += set->fd_count;
        }
    // Windows refuses a select without sockets, so unlike on the host the call cannot serve as a
    // plain sleep.
    if (total == 0) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Sized by the sum of the three counts, so a handle that stands in two sets takes two entries.
    pollfd *fds = static_cast<pollfd *>(std::calloc(total, sizeof(pollfd)));
    if (fds == nullptr) {
        fail(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    // One poll entry per handle per set: simple, and a handle's three readings stay apart.
    size_t k = 0;
    static const short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    for (int i = 0; i < 3; i++) {
        if (sets[i] == nullptr) continue;
        for (uint32_t j = 0; j < sets[i]->fd_count; j++) {
            SOCKET s = sets[i]->fd_array[j];
            struct stat st{};
            int fd = SocketDescriptor(s);
            // One bad handle fails the whole call. The caller's sets have not been altered at this
            // point, since they are rewritten only after the wait.
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
                std::free(fds);
                fail(WSAENOTSOCK);
                return SOCKET_ERROR;
            }
            fds[k].fd = fd;
            fds[k].events = kEvents[i];
            k++;
        }
    }
    timespec ts{};
    const timespec *bound = nullptr;
    if (timeout != nullptr) {
        // Microseconds may exceed a second: 0 s with 2500000 us becomes 2 s and 500000000 ns.
        // ppoll would refuse a nanosecond field of a full second or more.
        ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
        ts.tv_nsec = static_cast<long>(timeout->tv_usec % 1000000) * 1000;
        bound = &ts;
    }
    // A null bound waits without limit, and a zero time returns at once. The null mask leaves
    // signal delivery as it is, so a handler can interrupt the wait, which is then reported as
    // WSAEINTR.
    int rc = ::ppoll(fds, total, bound, nullptr);
    if (rc < 0) {
        std::free(fds);
        return failErrno();
    }
    int ready = 0;
    // The second walk must visit sets and handles in exactly the order of the first, because k is
    // the only link between an entry and its handle.
    k = 0;
    for (int i = 0; i < 3; i++) {
        if (sets[i] == nullptr) continue;
        uint32_t kept = 0;
        for (uint32_t j = 0; j < sets[i]->fd_count; j++, k++) {
            short r = fds[k].revents;
            bool hit;
            if (i == 0) hit = (r & (POLLIN | POLLHUP | POLLERR)) != 0;          // data, a peer's end, a reset
            else if (i == 1) hit = (r & (POLLOUT | POLLERR | POLLHUP)) != 0 && !failedConnect(fds[k].fd, r);
            else hit = (r & (POLLPRI | POLLERR)) != 0;                          // urgent data, a failed connect
            if (i == 2 && !hit) failedConnect(fds[k].fd, r);   // a finished connect is no longer processed
            // Ready handles move to the front in place. kept is never ahead of j, so no handle is
            // overwritten before it has been looked at.
            if (hit) sets[i]->fd_array[kept++] = sets[i]->fd_array[j];
        }
        sets[i]->fd_count = kept;
        // A handle ready in two sets counts twice. After a timeout the three counts are 0, so the
        // caller gets emptied sets together with the result 0.
        ready += static_cast<int>(kept);
    }
    std::free(fds);
    return ready;
}

int getaddrinfo(const char *node, const char *service, const addrinfo_win *hints, addrinfo_win **result) noexcept {
    ErrnoGuard guard;
    if (result == nullptr) return WSAEFAULT;
    *result = nullptr;
    addrinfo hostHints{};
    if (hints != nullptr) {
        // AF_UNSPEC is welcome here and asks for addresses of either family; only a family without
        // a translation is refused.
        int family = hostFamily(hints->ai_family);
        if (family < 0) {
            fail(WSAEAFNOSUPPORT);
            return WSAEAFNOSUPPORT;
        }
        hostHints.ai_family = family;
        hostHints.ai_socktype = hints->ai_socktype;
        hostHints.ai_protocol = hints->ai_protocol;
        hostHints.ai_flags = hostAiFlags(hints->ai_flags);
    }
    addrinfo *list = nullptr;
    int rc = ::getaddrinfo(node, service, hints ? &hostHints : nullptr, &list);
    if (rc != 0) {
        // Translated at once, while errno still belongs to the resolver. Errors are both returned
        // and stored, so programs may check either way.
        int code = gaiToWsa(rc);
        fail(code);
        return code;
    }
    // tail points at the link to be filled next, first the caller's result and then the last
    // record's ai_next. This keeps the resolver's order without a special case for the first
    // record.
    addrinfo_win **tail = result;
    for (addrinfo *p = list; p != nullptr; p = p->ai_next) {
        size_t nameLength = p->ai_canonname ? std::strlen(p->ai_canonname) + 1 : 0;
        // Record, address and name share one block, so freeaddrinfo needs a single free per
        // record. The name comes last because characters need no alignment, while the address
        // follows the record directly.
        size_t size = sizeof(addrinfo_win) + p->ai_addrlen + nameLength;
        auto *e = static_cast<addrinfo_win *>(std::calloc(1, size));
        if (e == nullptr) {
            ::freeaddrinfo(list);
            // Frees the records linked so far. The partial list ends properly, because calloc
            // leaves ai_next null and a record is linked only after it has been filled in.
            freeaddrinfo(*result);
            *result = nullptr;
            fail(static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
            return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
        }
        // The caller's Windows flags are given back as they came; the resolver's own would be host
        // values.
        e->ai_flags = hints ? hints->ai_flags : 0;
        e->ai_family = winFamily(p->ai_family);
        e->ai_socktype = p->ai_socktype;
        e->ai_protocol = p->ai_protocol;
        e->ai_addrlen = p->ai_addrlen;
        e->ai_addr = reinterpret_cast<char *>(e + 1);
        std::memcpy(e->ai_addr, p->ai_addr, p->ai_addrlen);
        // The address was copied in host form, so its first two bytes are overwritten with the
        // Windows family number. Without this ai_family and the address would disagree.
        uint16_t family = static_cast<uint16_t>(e->ai_family);
        std::memcpy(e->ai_addr, &family, 2);
        if (nameLength) {
            e->ai_canonname = reinterpret_cast<char *>(e + 1) + p->ai_addrlen;
            std::memcpy(e->ai_canonname, p->ai_canonname, nameLength);
        }
        *tail = e;
        tail = &e->ai_next;
    }
    ::freeaddrinfo(list);
    return 0;
}

void freeaddrinfo(addrinfo_win *list) noexcept {
    // The link is read before its block is freed. Address and name need no free of their own, and
    // the loop takes only lists built by getaddrinfo above, not the host's.
    while (list != nullptr) {
        addrinfo_win *next = list->ai_next;
        std::free(list);
        list = next;
    }
}

int getnameinfo(const void *addr, int length, char *host, DWORD hostLength, char *service, DWORD serviceLength,
                int flags) noexcept {
    ErrnoGuard guard;
    HostAddress a;
    // toHostAddress has already stored the reason, and this call reports errors by its return
    // value, so it is read back.
    if (!toHostAddress(addr, length, &a)) return WSAGetLastError();
    int hostFlags = 0;
    if (flags & NI_NOFQDN_WIN) hostFlags |= NI_NOFQDN;
    if (flags & NI_NUMERICHOST_WIN) hostFlags |= NI_NUMERICHOST;
    if (flags & NI_NAMEREQD_WIN) hostFlags |= NI_NAMEREQD;
    if (flags & NI_NUMERICSERV_WIN) hostFlags |= NI_NUMERICSERV;
    if (flags & NI_DGRAM_WIN) hostFlags |= NI_DGRAM;
    // host and service may each be null with length 0 when the caller wants only the other; the
    // host follows the same rule.
    int rc = ::getnameinfo(reinterpret_cast<sockaddr *>(&a.storage), a.length, host, hostLength, service,
                           serviceLength, hostFlags);
    if (rc != 0) {
        int code = gaiToWsa(rc);
        fail(code);
        return code;
    }
    return 0;
}

hostent_win *gethostbyname(const char *name) noexcept {
    ErrnoGuard guard;
    if (!ensureStore(reinterpret_cast<void **>(&hostStore.p), sizeof(HostEntryStore))) return nullptr;
    // The host call needs a record of its own to fill. Both this record and the store are per
    // thread, so lookups on different threads do not disturb each other.
    static thread_local hostent result;
    hostent *found = nullptr;
    int herr = 0;
    int rc = ::gethostbyname_r(name, &result, hostStore->buffer, sizeof hostStore->buffer, &found, &herr);
    return fillHostEntry(rc, found, herr);
}

hostent_win *gethostbyaddr(const char *addr, int length, int type) noexcept {
    ErrnoGuard guard;
    if (!ensureStore(reinterpret_cast<void **>(&hostStore.p), sizeof(HostEntryStore))) return nullptr;
    int family = hostFamily(type);
    // Refuses AF_UNSPEC as well as unknown families, since raw address bytes cannot be read
    // without knowing their kind.
    if (family <= 0) {
        fail(WSAEAFNOSUPPORT);
        return nullptr;
    }
    static thread_local hostent result;
    hostent *found = nullptr;
    int herr = 0;
    int rc = ::gethostbyaddr_r(addr, static_cast<socklen_t>(length), family, &result, hostStore->buffer,
                               sizeof hostStore->buffer, &found, &herr);
    return fillHostEntry(rc, found, herr);
}

servent_win *getservbyname(const char *name, const char *proto) noexcept {
    ErrnoGuard guard;
    if (!ensureStore(reinterpret_cast<void **>(&serviceStore.p), sizeof(ServiceStore))) return nullptr;
    static thread_local servent result;
    servent *found = nullptr;
    // A name that is not in the database gives a return value of 0 with a null result, so both
    // conditions are needed.
    if (::getservbyname_r(name, proto, &result, serviceStore->buffer, sizeof serviceStore->buffer, &found) != 0 ||
        found == nullptr) {
        fail(WSANO_DATA);
        return nullptr;
    }
    // The port stays in network byte order, as both sides define it, so it is narrowed to 16 bits
    // but not swapped.
    serviceStore->entry = {found->s_name, found->s_aliases, found->s_proto, static_cast<int16_t>(found->s_port)};
    return &serviceStore->entry;
}

servent_win *getservbyport(int port, const char *proto) noexcept {
    ErrnoGuard guard;
    if (!ensureStore(reinterpret_cast<void **>(&serviceStore.p), sizeof(ServiceStore))) return nullptr;
    static thread_local servent result;
    servent *found = nullptr;
    // The caller passes the port in network byte order, which is also what the host expects: port
    // 80 comes in as htons(80).
    if (::getservbyport_r(port, proto, &result, serviceStore->buffer, sizeof serviceStore->buffer, &found) != 0 ||
        found == nullptr) {
        fail(WSANO_DATA);
        return nullptr;
    }
    serviceStore->entry = {found->s_name, found->s_aliases, found->s_proto, static_cast<int16_t>(found->s_port)};
    return &serviceStore->entry;
}

protoent_win *getprotobyname(const char *name) noexcept {
    ErrnoGuard guard;
    if (!ensureStore(reinterpret_cast<void **>(&protocolStore.p), sizeof(ProtocolStore))) return nullptr;
    static thread_local protoent result;
    protoent *found = nullptr;
    if (::getprotobyname_r(name, &result, protocolStore->buffer, sizeof protocolStore->buffer, &found) != 0 ||
        found == nullptr) {
        fail(WSANO_DATA);
        return nullptr;
    }
    // The pointers lead into this thread's store and are replaced by the next protocol lookup on
    // the thread.
    protocolStore->entry = {found->p_name, found->p_aliases, static_cast<int16_t>(found->p_proto)};
    return &protocolStore->entry;
}

int inet_pton(int af, const char *text, void *out) noexcept {
    ErrnoGuard guard;
    int family = hostFamily(af);
    if (family <= 0) {
        fail(WSAEAFNOSUPPORT);
        return -1;
    }
    // The results match on both sides: 1 for success and 0 for text that is no address. Only an
    // unsupported family gives -1, and only that sets the last error here.
    return ::inet_pton(family, text, out);
}

const char *inet_ntop(int af, const void *addr, char *out, size_t size) noexcept {
    ErrnoGuard guard;
    int family = hostFamily(af);
    if (family <= 0) {
        fail(WSAEAFNOSUPPORT);
        return nullptr;
    }
    const char *r = ::inet_ntop(family, addr, out, static_cast<socklen_t>(size));
    // errno is read before the guard restores it. A buffer that is too small shows as ENOSPC,
    // which is reported as WSAEINVAL.
    if (r == nullptr) fail(errno == ENOSPC ? WSAEINVAL : wsaFromHostErrno(errno));
    return r;
}

uint32_t inet_addr(const char *text) noexcept {
    // The result is in network byte order. The short forms fill the last part to the right, so
    // "127.1" means 127.0.0.1.
    in_addr a{};
    // Windows takes the same dotted forms as inet_aton (one to four parts, octal and hex).
    if (text == nullptr || ::inet_aton(text, &a) == 0) return INADDR_NONE_WIN;
    return a.s_addr;
}

char *inet_ntoa(uint32_t addr) noexcept {
    static thread_local char text[16];
    // The address is in network byte order, so its bytes in memory are already in the order they
    // are printed, whatever the machine's own order.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

BOOL GetComputerNameExW(int format, Kv_wchar *buffer, DWORD *size) noexcept {
    ErrnoGuard guard;
    if (format != ComputerNamePhysicalDnsHostname_WIN || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One byte is held back and stays zero, because gethostname need not terminate a name it had
    // to cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    bool fits;
    // For the name "host", a size of 5 succeeds and reports 4, while a size of 4 fails with
    // ERROR_MORE_DATA and reports 5, the size to retry with.
    size_t n = utf16From(name, buffer, *size, &fits);
    *size = static_cast<DWORD>(n);
    if (!fits) {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    return 1;
}

uint32_t if_nametoindex(const char *name) noexcept {
    // errno is part of this call's answer, so no ErrnoGuard is used: success puts the old value
    // back, and failure leaves the new code in the C runtime's numbering. An errno the call did
    // not change is not translated, as it is not the host call's.
    int saved = errno;
    unsigned index = ::if_nametoindex(name);
    if (index != 0) errno = saved;
    else if (errno != saved) errno = CrtErrnoFromHost(errno);
    return index;
}

char *if_indextoname(uint32_t index, char *name) noexcept {
    // Follows if_nametoindex, but a null result is translated without comparing errno first, since
    // the host sets it whenever this call fails.
    int saved = errno;
    char *r = ::if_indextoname(index, name);
    if (r != nullptr) errno = saved;
    else errno = CrtErrnoFromHost(errno);
    return r;
}

DWORD GetIfTable2Ex(int level, MIB_IF_TABLE2 **table) noexcept {
    ErrnoGuard guard;
    // Errors of this family of calls are returned, not stored as the last error.
    if (table == nullptr || level != MibIfTableRaw_WIN) return ERROR_INVALID_PARAMETER;
    struct if_nameindex *list = ::if_nameindex();
    if (list == nullptr) return WinErrorFromHost(errno);
    // The host's list has no count; it ends with an entry whose index is 0, and the counting loop
    // depends on that.
    uint32_t n = 0;
    while (list[n].if_index != 0) n++;
    // Rows follow the header directly, so the size starts at the offset of the first one. At least
    // one row is allocated, so that even an empty table is as large as its declared type.
    size_t size = offsetof(MIB_IF_TABLE2, Table) + (n ? n : 1) * sizeof(MIB_IF_ROW2);
    auto *t = static_cast<MIB_IF_TABLE2 *>(std::calloc(1, size));
    if (t == nullptr) {
        ::if_freenameindex(list);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    t->NumEntries = n;
    for (uint32_t i = 0; i < n; i++) {
        // The stand-in's interface LUID is the interface index.
        t->Table[i].InterfaceLuid = list[i].if_index;
        // Only the two identifiers are filled in; the remaining fields of a row are zero from
        // calloc. The caller releases the table with FreeMibTable.
        t->Table[i].InterfaceIndex = list[i].if_index;
    }
    ::if_freenameindex(list);
    *table = t;
    return 0;
}

void FreeMibTable(void *table) noexcept { std::free(table); }

DWORD ConvertInterfaceLuidToNameW(const uint64_t *luid, Kv_wchar *name, size_t length) noexcept {
    ErrnoGuard guard;
    // An LUID is 64 bits wide but here it carries a 32-bit index, so a larger one is refused; the
    // cast below would otherwise cut it down to some other interface.
    if (luid == nullptr || name == nullptr || *luid > UINT32_MAX) return ERROR_INVALID_PARAMETER;
    char host[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(static_cast<unsigned>(*luid), host) == nullptr) return ERROR_INVALID_PARAMETER;
    bool fits;
    // The returned count is not needed, because this call does not tell the caller how much room
    // would have been enough.
    utf16From(host, name, length, &fits);
    return fits ? 0 : 122u;   // ERROR_INSUFFICIENT_BUFFER
}

// The host's process id serves as the Windows one. The socket sharing calls rely on that when they
// compare a record's target.
DWORD GetCurrentProcessId() noexcept { return static_cast<DWORD>(getpid()); }

int UuidFromStringW(const Kv_wchar *text, GUID *uuid) noexcept {
    if (uuid == nullptr) return RPC_S_INVALID_STRING_UUID;
    // A missing text is not an error and gives the UUID made of zeros.
    if (text == nullptr) {
        std::memset(uuid, 0, sizeof *uuid);
        return RPC_S_OK;
    }
    // 8-4-4-4-12 hexadecimal digits, nothing else.
    static const int kGroups[5] = {8, 4, 4, 4, 12};
    uint8_t bytes[16];
    // pos walks the text and b the bytes. The groups have 8, 4, 4, 4 and 12 digits, 32 in all, so
    // b ends at exactly 16.
    size_t pos = 0, b = 0;
    for (int g = 0; g < 5; g++) {
        if (g > 0 && text[pos++] != '-') return RPC_S_INVALID_STRING_UUID;
        for (int i = 0; i < kGroups[g]; i += 2) {
            int hi = hexValue(text[pos]);
            // The second digit is read only if the first was valid, so a text that ends early is
            // not read beyond its terminator.
            int lo = hi < 0 ? -1 : hexValue(text[pos + 1]);
            if (lo < 0) return RPC_S_INVALID_STRING_UUID;
            bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
            pos += 2;
        }
    }
    // Further characters after the last digit are refused, as is a text in braces, which already
    // fails at its first character. The caller's record has not been written up to here.
    if (text[pos] != 0) return RPC_S_INVALID_STRING_UUID;
    // The text gives the most significant byte first, so "12345678" becomes the number 0x12345678
    // on any machine. The last eight bytes are an array and keep the order of the text.
    uuid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(uuid->Data4, bytes + 8, 8);
    return RPC_S_OK;
}

int UuidToStringW(const GUID *uuid, Kv_wchar **text) noexcept {
    if (uuid == nullptr || text == nullptr) return RPC_S_INVALID_STRING_UUID;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1, uuid->Data2,
                  uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2], uuid->Data4[3], uuid->Data4[4],
                  uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
    // 36 characters and the terminator, which calloc provides. The caller has to release the
    // string with RpcStringFreeW.
    auto *out = static_cast<Kv_wchar *>(std::calloc(37, sizeof(Kv_wchar)));
    if (out == nullptr) return 14;   // RPC_S_OUT_OF_MEMORY
    for (int i = 0; i < 36; i++) out[i] = static_cast<Kv_wchar>(buf[i]);
    *text = out;
    return RPC_S_OK;
}

int RpcStringFreeW(Kv_wchar **text) noexcept {
    // The pointer is cleared after the free, so a second call with the same variable does nothing
    // harmful. A null argument is accepted.
    if (text != nullptr) {
        std::free(*text);
        *text = nullptr;
    }
    return RPC_S_OK;
}

uint64_t VerSetConditionMask(uint64_t mask, DWORD typeBit, uint8_t condition) noexcept {
    // Type bit i owns the three bits from position 3 * i. The build number bit, 4, is i = 2, so
    // condition 3 is stored as 3 << 6, which is 0xC0. Conditions are only added, so calls for
    // different fields can be chained through the mask.
    for (int i = 0; i < 8; i++)
        if (typeBit & (1u << i)) mask |= static_cast<uint64_t>(condition & 7) << (3 * i);
    return mask;
}

BOOL VerifyVersionInfoA(OSVERSIONINFOEXA *info, DWORD typeMask, uint64_t conditionMask) noexcept {
    // The structure states its own size, and a different one would mean another layout, so it is
    // refused before other fields are read.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Major, minor and build compared together: (10, 0, build) against the request.
    uint64_t have = (uint64_t{10} << 40) | (uint64_t{0} << 32) | reportedBuild.load();
    // Major starts at bit 40, minor at bit 32 and build fills the low 32 bits, so one comparison
    // ranks them in that order. With the starting build of 16299, a request for 10.0.17763 fails
    // and one for 6.1 passes whatever its build.
    uint64_t want = (uint64_t(typeMask & VER_MAJORVERSION ? info->dwMajorVersion : 0) << 40) |
                    (uint64_t(typeMask & VER_MINORVERSION ? info->dwMinorVersion : 0) << 32) |
                    (typeMask & VER_BUILDNUMBER ? info->dwBuildNumber : 0);
    // Fields the caller did not ask about are zero on both sides so that they cannot decide the
    // result. The minor version needs no such line because ours is 0 already.
    if (!(typeMask & VER_MAJORVERSION)) have &= ~(uint64_t{0xFF} << 40);
    if (!(typeMask & VER_BUILDNUMBER)) have &= ~uint64_t{0xFFFFFFFF};
    (void)conditionMask;   // only "greater or equal" is asked for
    if (have >= want) return 1;
    SetLastError(ERROR_OLD_WIN_VERSION);
    return 0;
}

// Takes effect for version checks made afterwards; earlier answers are not revisited.
void SetReportedWindowsBuild(DWORD build) noexcept { reportedBuild.store(build); }

int WsaErrorFromHostErrno(int hostErrno) noexcept { return wsaFromHostErrno(hostErrno); }

bool HostSocketAddress(const void *address, int length, void *out, unsigned *outLength) noexcept {
    HostAddress a;
    if (!toHostAddress(address, length, &a)) return false;
    // The whole storage is copied, not just outLength bytes, so out must have room for a full
    // sockaddr_storage. On failure out and outLength are untouched and the last error is set.
    std::memcpy(out, &a.storage, sizeof a.storage);
    *outLength = static_cast<unsigned>(a.length);
    return true;
}

void WinSocketAddress(const void *host, unsigned hostLength, void *address, int *length) noexcept {
    sockaddr_storage copy{};
    // The copy is limited to the storage and gives toWinAddress a properly aligned record, which
    // the raw pointer need not be. The full length is still passed on, so the caller learns the
    // record's size.
    std::memcpy(&copy, host, hostLength < sizeof copy ? hostLength : sizeof copy);
    toWinAddress(copy, static_cast<socklen_t>(hostLength), address, length);
}

// A forked child that closes or asks about a socket looks at the marks: a fork waits until no
// thread is changing them. The child keeps its parent's, as it keeps the sockets.
void SocketMarksAtFork(ForkStep step) noexcept {
    // Prepare must be followed by Parent in the old process and Child in the new one. Holding the
    // lock over the fork means the child copies an array, count and capacity that agree. The child
    // makes the mutex anew instead of unlocking it, and it has only the one thread at that moment,
    // so nobody can be waiting on it.
    switch (step) {
    case ForkStep::Prepare: pthread_mutex_lock(&marksLock); break;
    case ForkStep::Parent: pthread_mutex_unlock(&marksLock); break;
    case ForkStep::Child: pthread_mutex_init(&marksLock, nullptr); break;
    }
}

}  // namespace kv::win
