// tests/capi/socket_share_test.cpp: sockets shared between processes, in a program other
// than the console program, where the holder of shared sockets cannot start afresh and
// serves from its forked copy.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "../../windows/winapi.h"

namespace {

using kv::win::WSAPROTOCOL_INFOW;

/// Whether a live process (not one that ended and waits to be collected) has the name.
bool processNamed(const std::string &name) {
    DIR *proc = ::opendir("/proc");
    bool found = false;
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
        if (text.substr(open + 1, close - open - 1) == name && text[close + 2] != 'Z') found = true;
    }
    if (proc) ::closedir(proc);
    return found;
}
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
    timeval limit{20, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got[3] = {};
    EXPECT_EQ(::recv(peer, got, 2, MSG_WAITALL), 2);
    EXPECT_STREQ(got, "hi");
    ASSERT_EQ(::waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The holder has handed over all it held and its sharer is gone: it ends.
    std::string name = "kvhold-" + std::to_string(sharer);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; i++) {
        gone = !processNamed(name);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    for (int fd : {listener, peer, toTarget[0], toTarget[1], fromSharer[0], fromSharer[1]}) ::close(fd);
}

}  // namespace
