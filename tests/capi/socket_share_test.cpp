// tests/capi/socket_share_test.cpp: sockets shared between processes, in a program other
// than the console program, where the holder of shared sockets cannot start afresh and
// serves from its forked copy.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "../../windows/winapi.h"

namespace {

using kv::win::WSAPROTOCOL_INFOW;

/// The live processes (not those that ended and wait to be collected) that have the name.
std::vector<pid_t> pidsNamed(const std::string &name) {
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    while (dirent *e = proc ? ::readdir(proc) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char line[512] = {};
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        std::string text(line, n);
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) continue;
        if (text.substr(open + 1, close - open - 1) == name && text[close + 2] != 'Z')
            found.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    if (proc) ::closedir(proc);
    return found;
}

bool processNamed(const std::string &name) { return !pidsNamed(name).empty(); }

TEST(SocketShare, ASharedSocketOutlivesItsSharer) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int toTarget[2], fromSharer[2];
    ASSERT_EQ(::pipe2(toTarget, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromSharer, O_CLOEXEC), 0);
    // The target: adopts the record it is sent and writes on the socket.
    pid_t target = ::fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
        WSAPROTOCOL_INFOW record{};
        if (::read(toTarget[0], record.bytes, sizeof record.bytes) != static_cast<ssize_t>(sizeof record.bytes))
            ::_exit(2);
        SOCKET s = kv::win::WSASocketW(FROM_PROTOCOL_INFO, 0, 0, &record, 0, 0);
        if (s == INVALID_SOCKET) ::_exit(3);
        bool sent = ::send(kv::win::SocketDescriptor(s), "hi", 2, 0) == 2;
        bool again = kv::win::WSASocketW(FROM_PROTOCOL_INFO, 0, 0, &record, 0, 0) == INVALID_SOCKET;
        ::_exit(sent && again ? 0 : 4);
    }
    // The sharer: connects, shares with the target, and ends.
    pid_t sharer = ::fork();
    ASSERT_GE(sharer, 0);
    if (sharer == 0) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        WSAPROTOCOL_INFOW record{};
        if (c < 0 || ::connect(c, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(c), static_cast<DWORD>(target), &record) != 0)
            ::_exit(2);
        bool written = ::write(fromSharer[1], record.bytes, sizeof record.bytes) ==
                       static_cast<ssize_t>(sizeof record.bytes);
        ::_exit(written ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(sharer, &status, 0), sharer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    WSAPROTOCOL_INFOW record{};
    ASSERT_EQ(::read(fromSharer[0], record.bytes, sizeof record.bytes), static_cast<ssize_t>(sizeof record.bytes));
    // This process is not the one named.
    EXPECT_EQ(kv::win::WSASocketW(FROM_PROTOCOL_INFO, 0, 0, &record, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(kv::win::WSAGetLastError(), WSAEINVAL);
    ASSERT_EQ(::write(toTarget[1], record.bytes, sizeof record.bytes), static_cast<ssize_t>(sizeof record.bytes));
    timeval limit{60, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got[3] = {};
    EXPECT_EQ(::recv(peer, got, 2, MSG_WAITALL), 2);
    EXPECT_STREQ(got, "hi");
    ASSERT_EQ(::waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The holder has handed over all it held and its sharer is gone: it ends.
    std::string name = "kvhold-" + std::to_string(sharer);
    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !gone && std::chrono::steady_clock::now() < until;) {
        gone = !processNamed(name);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    for (int fd : {listener, peer, toTarget[0], toTarget[1], fromSharer[0], fromSharer[1]}) ::close(fd);
}


/// A connected TCP pair on the loopback: the end to share and the peer that watches it.
struct Connection {
    int shared = -1, peer = -1;
    Connection() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 || ::listen(listener, 1) != 0)
            return;
        shared = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (shared >= 0 && ::connect(shared, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        timeval limit{60, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Connection() {
        if (shared >= 0) ::close(shared);
        if (peer >= 0) ::close(peer);
    }
    bool ok() const { return shared >= 0 && peer >= 0; }
};

/// Opens a connection to the holder of the record's socket and sends nothing on it; -1 when
/// the holder's queue of connections is full.
int silentCaller(const WSAPROTOCOL_INFOW &record) {
    uint64_t id = 0;
    uint32_t owner = 0;
    std::memcpy(&id, record.bytes + kv::win::kProtocolInfoId, sizeof id);
    std::memcpy(&owner, record.bytes + kv::win::kProtocolInfoOwner, sizeof owner);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "ulmar-socket-share-%d-%08x", static_cast<int>(owner),
                          static_cast<unsigned>(id >> 32));
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr *>(&a), length) == 0) return c;
    if (c >= 0) ::close(c);
    return -1;
}

/// A child that waits for a record on `records`, opens `silent` connections of its own to the
/// holder, adopts the socket and writes "hi" on it. Its exit status: 0 when all that worked.
pid_t startAdopter(int records, int silent) {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    kvtest::endWithParent(parent);   // never outlives a test that failed before it sent the record
    WSAPROTOCOL_INFOW record{};
    if (::read(records, record.bytes, sizeof record.bytes) != static_cast<ssize_t>(sizeof record.bytes)) ::_exit(2);
    for (int i = 0; i < silent; i++)
        if (silentCaller(record) < 0) ::_exit(3);
    SOCKET s = kv::win::WSASocketW(FROM_PROTOCOL_INFO, 0, 0, &record, 0, 0);
    if (s == INVALID_SOCKET) ::_exit(4);
    ::_exit(::send(kv::win::SocketDescriptor(s), "hi", 2, 0) == 2 ? 0 : 5);
}

int exitStatus(pid_t pid) {
    int status = -1;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Connections that send nothing, from any process, hold off no hand-over: the holder drops
// those of processes it keeps nothing for at once, unanswered, and a target's own stalled
// ones wait beside its claim instead of in front of it.
TEST(SocketShare, SilentCallersDoNotHoldOffTheTarget) {
    struct Case {
        int strangers, targetOwn;
    };
    for (Case c : {Case{40, 0}, Case{0, 6}}) {
        SCOPED_TRACE(testing::Message() << c.strangers << " silent strangers, " << c.targetOwn << " of the target");
        Connection connection;
        ASSERT_TRUE(connection.ok());
        int records[2];
        ASSERT_EQ(::pipe2(records, O_CLOEXEC), 0);
        pid_t target = startAdopter(records[0], c.targetOwn);
        ASSERT_GT(target, 0);
        WSAPROTOCOL_INFOW record{};
        ASSERT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(connection.shared),
                                               static_cast<DWORD>(target), &record),
                  0);
        std::vector<int> strangers;
        for (int i = 0; i < c.strangers; i++)
            if (int s = silentCaller(record); s >= 0) strangers.push_back(s);
        EXPECT_GE(strangers.size(), static_cast<size_t>(c.strangers < 16 ? c.strangers : 16));
        ASSERT_EQ(::write(records[1], record.bytes, sizeof record.bytes), static_cast<ssize_t>(sizeof record.bytes));
        EXPECT_EQ(exitStatus(target), 0);
        char got[3] = {};
        EXPECT_EQ(::recv(connection.peer, got, 2, MSG_WAITALL), 2);
        EXPECT_STREQ(got, "hi");
        // A stranger learns nothing: its connection ends without an answer.
        for (int s : strangers) {
            int flags = ::fcntl(s, F_GETFL);
            ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            timeval limit{60, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char answer[16];
            ssize_t n = ::recv(s, answer, sizeof answer, 0);
            ::close(s);
            if (n != 0) {
                ADD_FAILURE() << "a stranger's connection got " << n;
                break;
            }
        }
        for (int s : strangers) ::close(s);
        ::close(records[0]);
        ::close(records[1]);
    }
}

// A share that fails because the holder does not answer in time leaves nothing held: once the
// holder goes on, it closes the socket instead of keeping it for the target.
TEST(SocketShare, AShareThatTimesOutKeepsNothing) {
    int records[2];
    ASSERT_EQ(::pipe2(records, O_CLOEXEC), 0);
    // The target never adopts: it waits for its pipe to close.
    pid_t parent = ::getpid();
    pid_t target = ::fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
        kvtest::endWithParent(parent);
        ::close(records[1]);
        char byte;
        while (::read(records[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(records[0]);
    Connection first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    WSAPROTOCOL_INFOW record{};
    ASSERT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(first.shared), static_cast<DWORD>(target),
                                           &record),
              0);
    std::vector<pid_t> holders = pidsNamed("kvhold-" + std::to_string(::getpid()));
    ASSERT_EQ(holders.size(), 1u);
    ASSERT_EQ(::kill(holders[0], SIGSTOP), 0);
    EXPECT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(second.shared), static_cast<DWORD>(target),
                                           &record),
              SOCKET_ERROR);
    EXPECT_EQ(kv::win::WSAGetLastError(), WSAETIMEDOUT);
    ::close(second.shared);
    second.shared = -1;
    ASSERT_EQ(::kill(holders[0], SIGCONT), 0);
    // The holder's copy was the last one: the peer sees the connection end.
    char byte;
    EXPECT_EQ(::recv(second.peer, &byte, 1, 0), 0);
    ::close(records[1]);
    EXPECT_EQ(exitStatus(target), 0);
}


/// Connects to the holder of the record's socket as a raw caller, sends `bytes` in pieces of
/// `piece` bytes (a descriptor of its own beside the first when `withFd`), and reads the
/// answer: its status (-1 when the holder ended the connection without one); *gotFd says
/// whether a descriptor came with it.
int rawClaim(const WSAPROTOCOL_INFOW &record, const void *bytes, size_t size, size_t piece, bool withFd, bool *gotFd) {
    int c = silentCaller(record);
    *gotFd = false;
    if (c < 0) return -2;
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
    timeval limit{60, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        iovec io{const_cast<char *>(static_cast<const char *>(bytes) + at), n};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        int mine = ::dup(0);
        if (withFd && at == 0) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr *cm = CMSG_FIRSTHDR(&m);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cm), &mine, sizeof mine);
        }
        bool sent = ::sendmsg(c, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
        ::close(mine);
        if (!sent) break;   // the holder may answer and go before the rest is sent
        if (piece < size) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int32_t reply[2] = {-1, 0};
    iovec io{reply, sizeof reply};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(c, &m, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    for (cmsghdr *cm = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; cm; cm = CMSG_NXTHDR(&m, cm)) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        ::close(fd);
        *gotFd = true;
    }
    ::close(c);
    return n == static_cast<ssize_t>(sizeof reply) ? reply[0] : -1;
}

// A target that calls the holder in every wrong way gets nothing that is not its own, and
// the holder goes on serving: another target's id, a made-up id, an id cut short, more bytes
// than an id, a descriptor sent along. Its own id, sent a byte at a time, is answered.
TEST(SocketShare, HostileTargetGetsNothingElseAndHolderServesOn) {
    Connection forA, forB, spare;
    ASSERT_TRUE(forA.ok() && forB.ok() && spare.ok());
    int recordsA[2], recordsB[2];
    ASSERT_EQ(::pipe2(recordsA, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(recordsB, O_CLOEXEC), 0);
    pid_t parent = ::getpid();
    pid_t a = ::fork();
    ASSERT_GE(a, 0);
    if (a == 0) {
        kvtest::endWithParent(parent);
        WSAPROTOCOL_INFOW own{}, other{}, spareRecord{};
        for (auto *r : {&own, &other, &spareRecord})
            if (::read(recordsA[0], r->bytes, sizeof r->bytes) != static_cast<ssize_t>(sizeof r->bytes)) ::_exit(2);
        uint64_t otherId, ownId, spareId;
        std::memcpy(&otherId, other.bytes + kv::win::kProtocolInfoId, sizeof otherId);
        std::memcpy(&ownId, own.bytes + kv::win::kProtocolInfoId, sizeof ownId);
        std::memcpy(&spareId, spareRecord.bytes + kv::win::kProtocolInfoId, sizeof spareId);
        bool fd = false;
        if (rawClaim(own, &otherId, sizeof otherId, 8, false, &fd) != WSAEINVAL || fd) ::_exit(10);
        uint64_t madeUp = ownId ^ 0x5A5A5A5Aull;
        if (rawClaim(own, &madeUp, sizeof madeUp, 8, false, &fd) != WSAEINVAL || fd) ::_exit(11);
        if (rawClaim(own, &ownId, 3, 3, false, &fd) != -1 || fd) ::_exit(12);   // dropped at its deadline
        char flood[4096];
        std::memset(flood, 0xEE, sizeof flood);
        if (rawClaim(own, flood, sizeof flood, sizeof flood, true, &fd) != WSAEINVAL || fd) ::_exit(13);
        // The spare, shared for this process too, taken by hand a byte at a time.
        if (rawClaim(spareRecord, &spareId, sizeof spareId, 1, true, &fd) != 0 || !fd) ::_exit(14);
        SOCKET s = kv::win::WSASocketW(FROM_PROTOCOL_INFO, 0, 0, &own, 0, 0);
        if (s == INVALID_SOCKET) ::_exit(15);
        ::_exit(::send(kv::win::SocketDescriptor(s), "hi", 2, 0) == 2 ? 0 : 16);
    }
    pid_t b = startAdopter(recordsB[0], 0);
    ASSERT_GT(b, 0);
    WSAPROTOCOL_INFOW recA{}, recB{}, recSpare{};
    ASSERT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(forA.shared), static_cast<DWORD>(a), &recA), 0);
    ASSERT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(forB.shared), static_cast<DWORD>(b), &recB), 0);
    ASSERT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(spare.shared), static_cast<DWORD>(a), &recSpare),
              0);
    for (auto *r : {&recA, &recB, &recSpare})
        ASSERT_EQ(::write(recordsA[1], r->bytes, sizeof r->bytes), static_cast<ssize_t>(sizeof r->bytes));
    EXPECT_EQ(exitStatus(a), 0);
    ASSERT_EQ(::write(recordsB[1], recB.bytes, sizeof recB.bytes), static_cast<ssize_t>(sizeof recB.bytes));
    EXPECT_EQ(exitStatus(b), 0);
    char got[3] = {};
    EXPECT_EQ(::recv(forA.peer, got, 2, MSG_WAITALL), 2);
    EXPECT_STREQ(got, "hi");
    EXPECT_EQ(::recv(forB.peer, got, 2, MSG_WAITALL), 2);
    EXPECT_STREQ(got, "hi");
    for (int fd : {recordsA[0], recordsA[1], recordsB[0], recordsB[1]}) ::close(fd);
}
// A process that has ended, though nobody has collected it yet, can adopt nothing.
TEST(SocketShare, AnEndedProcessIsRefused) {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    WSAPROTOCOL_INFOW record{};
    EXPECT_EQ(kv::win::WSADuplicateSocketW(kv::win::SocketOfDescriptor(connection.shared), static_cast<DWORD>(ended),
                                           &record),
              SOCKET_ERROR);
    EXPECT_EQ(kv::win::WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(exitStatus(ended), 0);
}

}  // namespace
