// tests/capi/crt_table_test.cpp: the C runtime's descriptor table against the host's numbers
// and against other threads: numbers stay the C runtime's whatever the host has open, and a
// close or dup2 never moves a call running on the old descriptor to the new file.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/fileutils.h"
#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_conio.h"
#include "../../windows/winapi_share.h"

namespace {

namespace w = kv::win;

using kvtest::TempDir;

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int openFile(const std::string &path, int flags = w::CRT_O_BINARY) {
    return w::crtOpen(path.c_str(), w::CRT_O_RDWR | w::CRT_O_CREAT | flags, 0644);
}

/// The mark a temporary file opened under `path` carries: its identity and the name it was
/// opened under ("" when the name cannot be resolved).
std::string ownMark(int fd, const std::string &path) {
    struct stat st;
    char *real = fstat(fd, &st) == 0 ? realpath(path.c_str(), nullptr) : nullptr;
    if (!real) return "";
    std::string mark = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + real;
    free(real);
    return mark;
}

SOCKET newSocket() { return w::WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, 0, nullptr, 0, 0); }

/// The lowest number that is no C-runtime descriptor.
int lowestFree() {
    int fd = 0;
    while (w::IsCrtDescriptor(fd)) fd++;
    return fd;
}

/// Whether thread `tid` of this process is inside write(2), as the host shows it.
bool threadWrites(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string call;
    return (in >> call) && call == "1";
}

/// A text-mode write of `lines` lines "abc\n" into a pipe, run by a thread of its own and
/// blocked inside write(2) on the full pipe once the constructor returns (`blocked` says
/// whether it got there). The read end is p[0].
struct BlockedTextWriter {
    int p[2] = {-1, -1};
    std::string text;
    std::atomic<pid_t> tid{0};
    int wrote = -2;
    bool blocked = false;
    std::thread writer;

    explicit BlockedTextWriter(int lines) {
        if (w::crtPipe(p) != 0 || w::crtSetmode(p[1], w::CRT_O_TEXT) != w::CRT_O_BINARY) return;
        for (int i = 0; i < lines; i++) text += "abc\n";
        writer = std::thread([this] {
            tid = gettid();
            wrote = w::crtWrite(p[1], text.data(), static_cast<unsigned>(text.size()));
        });
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !blocked && std::chrono::steady_clock::now() < until;) {
            blocked = tid != 0 && threadWrites(tid);
            if (!blocked) std::this_thread::yield();
        }
    }
    ~BlockedTextWriter() {
        // Still running only when a check failed first: closing the read end ends the write.
        if (!writer.joinable()) return;
        w::crtClose(p[0]);
        writer.join();
    }
};

// Sockets take host numbers, never descriptor numbers: the next descriptor is the lowest one
// free, and dup2 onto a number a socket has on the host takes it without touching the socket.
TEST(CrtTable, SocketsTakeNoDescriptorNumbers) {
    TempDir dir;
    int expected = lowestFree();
    std::vector<SOCKET> sockets;
    for (int i = 0; i < 60; i++) {
        sockets.push_back(newSocket());
        ASSERT_NE(sockets.back(), INVALID_SOCKET);
    }
    int fd = openFile(dir.file("a"));
    EXPECT_EQ(fd, expected);
    int target = 20;
    ASSERT_FALSE(w::IsCrtDescriptor(target));
    ASSERT_EQ(w::crtDup2(fd, target), 0) << errno;
    EXPECT_EQ(w::crtWrite(target, "via20", 5), 5);
    EXPECT_EQ(readFile(dir.file("a")), "via20");
    EXPECT_EQ(w::crtClose(target), 0);
    EXPECT_EQ(w::crtClose(fd), 0);
    for (SOCKET s : sockets) EXPECT_EQ(w::closesocket(s), 0) << w::WSAGetLastError();
}

// dup2 onto the number just freed while other threads make and close sockets: the sockets
// cannot take the number meanwhile, so dup2 neither fails nor closes a socket under its owner.
TEST(CrtTable, Dup2OntoAFreedNumberWhileThreadsMakeSockets) {
    TempDir dir;
    int src = openFile(dir.file("src"));
    ASSERT_GE(src, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> badCloses{0}, lastCode{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; t++)
        churn.emplace_back([&] {
            while (!stop) {
                SOCKET s[8];
                for (SOCKET &one : s) one = newSocket();
                for (SOCKET one : s)
                    if (one != INVALID_SOCKET && w::closesocket(one) != 0) {
                        badCloses++;
                        lastCode = w::WSAGetLastError();
                    }
            }
        });
    int failures = 0, lastErrno = 0;
    for (int i = 0; i < 20000; i++) {
        int n = w::crtDup(src);
        ASSERT_GE(n, 0);
        ASSERT_EQ(w::crtClose(n), 0);
        if (w::crtDup2(src, n) != 0) {
            failures++;
            lastErrno = errno;
            continue;
        }
        ASSERT_EQ(w::crtClose(n), 0);
    }
    stop = true;
    for (std::thread &t : churn) t.join();
    EXPECT_EQ(failures, 0) << "last errno " << lastErrno;
    EXPECT_EQ(badCloses.load(), 0) << "last code " << lastCode.load();
    w::crtClose(src);
}

// A text-mode write blocked on a full pipe, and a dup2 that puts a file under its number: the
// rest of the write still goes to the pipe, and nothing reaches the file.
TEST(CrtTable, Dup2UnderATextWriteLeavesTheWriteOnItsPipe) {
    TempDir dir;
    BlockedTextWriter wr(1 << 20);   // 4 MB, far past a pipe's buffer
    ASSERT_TRUE(wr.blocked);
    int *p = wr.p;
    int file = openFile(dir.file("other"));
    ASSERT_GE(file, 0);
    ASSERT_EQ(w::crtDup2(file, p[1]), 0);
    // The pipe's write end lives on in the write alone: the reader sees its end once the
    // write is over.
    size_t got = 0;
    bool translated = true;
    char buf[65536];
    for (int n; (n = w::crtRead(p[0], buf, sizeof buf)) > 0;) {
        for (int i = 0; i < n; i++)
            translated = translated && buf[i] == "abc\r\n"[(got + i) % 5];
        got += static_cast<size_t>(n);
    }
    wr.writer.join();
    EXPECT_EQ(wr.wrote, static_cast<int>(wr.text.size()));
    EXPECT_EQ(got, wr.text.size() / 4 * 5);
    EXPECT_TRUE(translated);
    struct stat st;
    ASSERT_EQ(stat(dir.file("other").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    w::crtClose(p[0]);
    w::crtClose(p[1]);
    w::crtClose(file);
}

// A text-mode read whose data ends in CR looks at the next byte; a dup2 racing with it must
// not make that look-ahead read (or seek back in) the file put under the number. Either the
// read saw the pipe whole, or it began after the dup2 and saw the file whole.
TEST(CrtTable, Dup2DuringATextReadLookAheadKeepsTheReadOnOneFile) {
    TempDir dir;
    std::string path = dir.file("file");
    {
        std::ofstream out(path, std::ios::binary);
        out << "XYZ";
    }
    int mixed = 0;
    for (int round = 0; round < 1500; round++) {
        int p[2];
        ASSERT_EQ(w::crtPipe(p), 0);
        ASSERT_EQ(w::crtSetmode(p[0], w::CRT_O_TEXT), w::CRT_O_BINARY);
        ASSERT_EQ(w::crtWrite(p[1], "ab\r\n", 4), 4);
        int file = w::crtOpen(path.c_str(), w::CRT_O_RDONLY | w::CRT_O_BINARY, 0);
        ASSERT_GE(file, 0);
        std::atomic<int> go{0};
        char buf[4] = {0};
        int n = -2;
        std::thread reader([&] {
            go++;
            while (go < 2) {
            }
            n = w::crtRead(p[0], buf, 3);
        });
        go++;
        while (go < 2) {
        }
        for (int spin = round % 64; spin > 0; spin--) std::atomic_signal_fence(std::memory_order_seq_cst);
        ASSERT_EQ(w::crtDup2(file, p[0]), 0);
        reader.join();
        std::string seen(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (seen != "ab\n" && seen != "XYZ") mixed++;
        w::crtClose(p[0]);
        w::crtClose(p[1]);
        w::crtClose(file);
    }
    EXPECT_EQ(mixed, 0);
}

// A text-mode write blocked on a full pipe, and a close of its descriptor whose number a file
// opened next takes at once: the write still ends on its pipe, whole, and nothing reaches
// the file.
TEST(CrtTable, CloseUnderATextWriteLetsTheWriteFinishOnItsPipe) {
    TempDir dir;
    BlockedTextWriter wr(1 << 18);
    ASSERT_TRUE(wr.blocked);
    int *p = wr.p;
    ASSERT_EQ(w::crtClose(p[1]), 0);
    int file = openFile(dir.file("next"));
    EXPECT_EQ(file, p[1]);
    size_t got = 0;
    char buf[65536];
    for (int n; (n = w::crtRead(p[0], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    wr.writer.join();
    EXPECT_EQ(wr.wrote, static_cast<int>(wr.text.size()));
    EXPECT_EQ(got, wr.text.size() / 4 * 5);
    EXPECT_EQ(w::crtLseeki64(file, 0, SEEK_END), 0);
    w::crtClose(p[0]);
    w::crtClose(file);
}

// A child forked while other threads open, duplicate and close descriptors finds the table
// usable: its own open and close go through.
TEST(CrtTable, ForkWhileThreadsChangeTheTable) {
    if (!kvtest::forkSafeAllocator()) GTEST_SKIP() << kvtest::kNotForkSafe;
    TempDir dir;
    std::string path = dir.file("f");
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; t++)
        churn.emplace_back([&] {
            while (!stop) {
                int fd = openFile(path);
                int copy = w::crtDup(fd);
                w::crtDup2(fd, copy);
                w::crtClose(copy);
                w::crtClose(fd);
            }
        });
    int bad = 0;
    for (int round = 0; round < 100; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(60);   // a table lock held for good ends the child instead of the test
            int fd = openFile(path);
            _exit(fd >= 0 && w::crtClose(fd) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bad++;
    }
    stop = true;
    for (std::thread &t : churn) t.join();
    EXPECT_EQ(bad, 0);
}

// A child forked without exec is another program: it holds none of the parent's locked
// ranges, so it is refused them through the descriptor it shares and cannot give them back,
// and what it locks and gives back elsewhere leaves the parent's lock as it was.
TEST(CrtTable, ForkedChildHoldsNoneOfTheParentsLocks) {
    if (!kvtest::forkSafeAllocator()) GTEST_SKIP() << kvtest::kNotForkSafe;
    TempDir dir;
    std::string path = dir.file("locked");
    int fd = openFile(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(w::crtLseeki64(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(w::crtLocking(fd, 2, 10), 0);   // LK_NBLCK
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        int code = 0;
        w::crtLseeki64(fd, 0, SEEK_SET);
        if (w::crtLocking(fd, 2, 10) != -1 || errno != KV_EACCES) code |= 1;
        if (w::crtLocking(fd, 0, 10) != -1 || errno != KV_EACCES) code |= 2;   // LK_UNLCK
        w::crtLseeki64(fd, 20, SEEK_SET);
        if (w::crtLocking(fd, 2, 5) != 0 || w::crtLocking(fd, 0, 5) != 0) code |= 4;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int other = openFile(path);
    ASSERT_GE(other, 0);
    EXPECT_EQ(w::crtLocking(other, 2, 10), -1);   // the parent's lock is still there
    EXPECT_EQ(errno, KV_EACCES);
    w::crtLseeki64(fd, 0, SEEK_SET);
    EXPECT_EQ(w::crtLocking(fd, 0, 10), 0);
    EXPECT_EQ(w::crtLocking(other, 2, 10), 0);
    w::crtClose(other);
    w::crtClose(fd);
}

// A descriptor's handle is that of the host descriptor behind it; a standard descriptor's is
// the standard handle. Closing the handle ends the descriptor; a descriptor made for a handle
// nobody owns takes it over.
TEST(CrtTable, HandlesOfDescriptors) {
    TempDir dir;
    int fd = openFile(dir.file("h"));
    ASSERT_GE(fd, 0);
    HANDLE h = reinterpret_cast<HANDLE>(w::crtGetOsfhandle(fd));
    EXPECT_EQ(w::DescriptorOfHandle(h), w::CrtHostDescriptor(fd));
    EXPECT_NE(w::CrtHostDescriptor(fd), fd);
    if (w::IsCrtDescriptor(1)) {
        EXPECT_EQ(reinterpret_cast<HANDLE>(w::crtGetOsfhandle(1)), w::GetStdHandle(STD_OUTPUT_HANDLE));
    }
    ASSERT_TRUE(w::CloseHandle(h));
    EXPECT_FALSE(w::IsCrtDescriptor(fd));
    EXPECT_EQ(w::crtClose(fd), -1);
    EXPECT_EQ(errno, KV_EBADF);
}


// A parent's list of inherited descriptors can name any number; the child takes only the rows
// its table has, and goes on with the rest of the list past one it refuses.
TEST(CrtTable, InheritedListStopsAtTheTableLimit) {
    TempDir dir;
    std::string path = dir.file("inherited");
    int far = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    int last = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(far, 0);
    ASSERT_GE(last, 0);
    struct stat st;
    ASSERT_EQ(fstat(far, &st), 0);
    auto entry = [&](int fd, int host) {
        return std::to_string(fd) + ":" + std::to_string(host) + ":b:" + std::to_string(st.st_dev) + ":" +
               std::to_string(st.st_ino) + ";";
    };
    ASSERT_FALSE(w::IsCrtDescriptor(w::kCrtDescriptorLimit - 1));
    std::string list = entry(w::kCrtDescriptorLimit, far) + entry(1 << 20, far) +
                       entry(w::kCrtDescriptorLimit - 1, last);
    w::CrtAdoptInherited(list.c_str());
    EXPECT_FALSE(w::IsCrtDescriptor(w::kCrtDescriptorLimit));
    EXPECT_FALSE(w::IsCrtDescriptor(1 << 20));
    EXPECT_TRUE(w::IsCrtDescriptor(w::kCrtDescriptorLimit - 1));
    EXPECT_EQ(w::crtClose(w::kCrtDescriptorLimit - 1), 0);   // closes `last` with it
    EXPECT_EQ(::close(far), 0);   // still the test's own: no row took it
}

// The list of temporary-file holders comes from the environment, which any parent writes: an
// entry takes only a file that an open made temporary (it carries the mark), so that a forged
// or stale entry naming a plain file the program inherited removes nothing as it exits. Each
// row adopts in a child of its own and lets go there, as its exit would.
TEST(CrtTable, HoldersListTakesOnlyTemporaryFiles) {
    TempDir dir;
    struct Row {
        const char *name;
        bool marked;
        ino_t inoShift;    // names another file with the same device
        bool cutShort;     // the entry without its closing ';'
        bool goes;
    };
    const Row rows[] = {
        {"marked", true, 0, false, true},
        {"plain", false, 0, false, false},
        {"marked-other-inode", true, 1, false, false},
        {"marked-cut-short", true, 0, true, false},
    };
    for (const Row &row : rows) {
        std::string path = dir.file(row.name);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << row.name;
        if (row.marked && fsetxattr(fd, "user.ulmar.temporary", "", 0, 0) != 0) {
            ::close(fd);
            GTEST_SKIP() << "the host's file system keeps no user attributes";
        }
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        std::string entry = std::to_string(fd) + ":" + std::to_string(st.st_dev) + ":" +
                            std::to_string(st.st_ino + row.inoShift) + (row.cutShort ? "" : ";");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            w::CrtAdoptTemporaries(entry.c_str());
            w::CrtRemoveTemporaries();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0) << row.name;
        EXPECT_EQ(access(path.c_str(), F_OK) != 0, row.goes) << row.name;
        ::close(fd);
        unlink(path.c_str());
    }
}

// The register of temporary files names files to delete: a sweep takes a file a record of an
// ended program lists only when it is that program's temporary file under the name it was
// opened under (its mark, identity and name all agree, and nobody holds it), and it never reads
// a record that others could write. Another link of the file keeps the data, as an ordinary
// file without the mark. A record listing a file still held stays for a later sweep.
TEST(CrtTable, SweepTakesOnlyTheTemporaryFileARecordNames) {
    TempDir dir;
    char folder[64];
    snprintf(folder, sizeof folder, "/dev/shm/kvtemp-%lu", static_cast<unsigned long>(geteuid()));
    mkdir(folder, 0700);
    struct stat fst;
    if (lstat(folder, &fst) != 0 || !S_ISDIR(fst.st_mode) || (fst.st_mode & 077) != 0)
        GTEST_SKIP() << "no register folder of the user's alone";
    {
        int probe = ::open(dir.file("probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(probe, 0);
        bool kept = fsetxattr(probe, "user.ulmar.temporary", "", 0, 0) == 0;
        ::close(probe);
        if (!kept) GTEST_SKIP() << "the host's file system keeps no user attributes";
    }
    enum class Mark { Own, None, OtherName, OtherFile };
    struct Row {
        const char *name;
        Mark mark;
        bool linked;     // another link to the file
        bool held;       // a holder's lock on it
        mode_t record;   // the record's permissions
        bool goes, recordGoes;
    };
    const Row rows[] = {
        {"own", Mark::Own, false, false, 0600, true, true},
        {"unmarked", Mark::None, false, false, 0600, false, true},
        {"mark-of-another-name", Mark::OtherName, false, false, 0600, false, true},
        {"mark-of-another-file", Mark::OtherFile, false, false, 0600, false, true},
        {"linked", Mark::Own, true, false, 0600, true, true},
        {"held", Mark::Own, false, true, 0600, false, false},
        {"record-others-write", Mark::Own, false, false, 0622, false, false},
    };
    struct Made {
        std::string path, record;
        int heldFd = -1;
    };
    std::vector<Made> made;
    for (const Row &row : rows) {
        Made m;
        m.path = dir.file(row.name);
        int fd = ::open(m.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << row.name;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        std::string own = ownMark(fd, m.path);
        ASSERT_FALSE(own.empty());
        std::string mark = row.mark == Mark::OtherName ? own + ".other"
                           : row.mark == Mark::OtherFile
                               ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1) + ":" +
                                     own.substr(own.find(":/") + 1)
                               : own;
        // The record lists what it would list for a file opened there, except where the row
        // forges the identity too.
        std::string entry = row.mark == Mark::OtherFile ? mark : own;
        if (row.mark != Mark::None) {
            ASSERT_EQ(fsetxattr(fd, "user.ulmar.temporary", mark.data(), mark.size(), 0), 0) << row.name;
        }
        if (row.linked) {
            ASSERT_EQ(link(m.path.c_str(), (m.path + ".link").c_str()), 0);
        }
        if (row.held) {
            m.heldFd = fd;
            ASSERT_EQ(flock(fd, LOCK_SH), 0);
        } else {
            ::close(fd);
        }
        m.record = std::string(folder) + "/capi-" + std::to_string(getpid()) + "-" + row.name;
        int rec = ::open(m.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(rec, 0) << row.name;
        ASSERT_EQ(fchmod(rec, row.record), 0);
        const int32_t head[4] = {0x7254764B, static_cast<int32_t>(getpid()), static_cast<int32_t>(getpgrp()), 0};
        ASSERT_EQ(::write(rec, head, sizeof head), static_cast<ssize_t>(sizeof head));
        ASSERT_EQ(::write(rec, entry.c_str(), entry.size() + 1), static_cast<ssize_t>(entry.size() + 1));
        ::close(rec);   // unlocked: the record of a program that has ended
        made.push_back(m);
    }
    // Sweeps come at most once a second, and other programs sweep the same records meanwhile:
    // one that finds a file another sweeper is weighing keeps its entry for a later sweep, so
    // the records that go may take a few sweeps. Those that stay are looked at once all that
    // go have gone (or the time is up).
    auto settled = [&] {
        for (size_t i = 0; i < made.size(); i++) {
            if (rows[i].goes && access(made[i].path.c_str(), F_OK) == 0) return false;
            if (rows[i].recordGoes && access(made[i].record.c_str(), F_OK) == 0) return false;
        }
        return true;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !settled() && std::chrono::steady_clock::now() < end;) {
        w::SweepTemporaryFiles();
        usleep(100000);
    }
    for (size_t i = 0; i < made.size(); i++) {
        EXPECT_EQ(access(made[i].path.c_str(), F_OK) != 0, rows[i].goes) << rows[i].name;
        EXPECT_EQ(access(made[i].record.c_str(), F_OK) != 0, rows[i].recordGoes) << rows[i].name;
        if (rows[i].linked) {
            EXPECT_EQ(access((made[i].path + ".link").c_str(), F_OK), 0) << rows[i].name;
            EXPECT_LT(getxattr((made[i].path + ".link").c_str(), "user.ulmar.temporary", nullptr, 0), 0)
                << rows[i].name << ": the link still carries the mark";
            unlink((made[i].path + ".link").c_str());
        }
        if (made[i].heldFd >= 0) ::close(made[i].heldFd);
        unlink(made[i].record.c_str());
    }
}

// A temporary file whose last holder ended while another program looked at it keeps its mark
// for a later look to take. An open that reaches it first (the look at its name held up, or
// the name another that leads there) owns it as an ordinary file: no look takes it from under
// that open, nor after the open closes, and neither does a look while an open of another
// program forbids deleting it.
TEST(CrtTable, AnOpenOfATemporaryFileNobodyHoldsKeepsIt) {
    TempDir dir;
    {
        int probe = ::open(dir.file("probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(probe, 0);
        bool kept = fsetxattr(probe, "user.ulmar.temporary", "", 0, 0) == 0;
        ::close(probe);
        if (!kept) GTEST_SKIP() << "the host's file system keeps no user attributes";
    }
    enum class Way { LookHeldUp, ThroughALink, OpenOfAnother };
    struct Row {
        const char *name;
        Way way;
    };
    const Row rows[] = {
        {"look-held-up", Way::LookHeldUp},
        {"through-a-link", Way::ThroughALink},
        {"open-of-another", Way::OpenOfAnother},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // What a holder that has ended leaves: the file under its mark, and no lock.
        std::string path = dir.file(row.name);
        {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            std::string mark = ownMark(fd, path);
            ASSERT_FALSE(mark.empty());
            ASSERT_EQ(fsetxattr(fd, "user.ulmar.temporary", mark.data(), mark.size(), 0), 0);
            ::close(fd);
        }
        int opened = -1, other = -1;
        if (row.way == Way::LookHeldUp) {
            // Another program's look holds the lock while this open looks and is let in.
            int look = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(look, 0);
            ASSERT_EQ(flock(look, LOCK_SH), 0);
            opened = openFile(path);
            ::close(look);
        } else if (row.way == Way::ThroughALink) {
            std::string link = path + ".link";
            ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
            opened = openFile(link);
            unlink(link.c_str());
        } else {
            // An open of another program, which forbids deleting, made no holder of it.
            other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(other, 0);
            ASSERT_EQ(w::ClaimSharing(other, w::kShareRead | w::kShareWrite, w::kShareRead | w::kShareWrite), 0u);
        }
        if (row.way != Way::OpenOfAnother) {
            ASSERT_GE(opened, 0);
            ASSERT_EQ(w::crtWrite(opened, "kept", 4), 4);
        }
        EXPECT_FALSE(w::RemoveUnheldTemporary(path.c_str()));
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "taken while open";
        if (opened >= 0) {
            EXPECT_EQ(w::crtClose(opened), 0);
        }
        if (other >= 0) ::close(other);
        if (row.way != Way::OpenOfAnother) {
            // Once closed, the file is an ordinary one.
            EXPECT_FALSE(w::RemoveUnheldTemporary(path.c_str()));
            EXPECT_EQ(readFile(path), "kept");
        }
        unlink(path.c_str());
    }
}

// A look at a temporary file whose remover (its last holder letting go) is stopped in the act
// waits for it once, the moment a removal takes; while that remover keeps the file, every later
// look, by status or by an open, answers at once with the file still there. Once the remover
// is gone, a look takes the file.
TEST(CrtTable, LooksWaitForAStoppedRemoverOnce) {
    TempDir dir;
    std::string path = dir.file("removing");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string mark = ownMark(fd, path);
    ASSERT_FALSE(mark.empty());
    if (fsetxattr(fd, "user.ulmar.temporary", mark.data(), mark.size(), 0) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the host's file system keeps no user attributes";
    }
    // What the remover has: its open, which deletes, and the file's lock taken exclusively.
    ASSERT_EQ(w::ClaimSharing(fd, w::kShareAll, w::kShareAll, O_RDWR), 0u);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    pid_t remover = fork();
    ASSERT_GE(remover, 0);
    if (remover == 0) {
        raise(SIGSTOP);
        _exit(0);
    }
    ::close(fd);   // the stopped child's copy keeps the open and the lock
    int status = 0;
    ASSERT_EQ(waitpid(remover, &status, WUNTRACED), remover);
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::string host = path;
    auto byStatus = [&] { EXPECT_FALSE(w::RemoveUnheldTemporary(host.c_str())); };
    auto byOpen = [&] {
        int opened = w::crtOpen(host.c_str(), w::CRT_O_RDONLY | w::CRT_O_BINARY, 0);
        if (opened >= 0) w::crtClose(opened);
    };
    struct Look {
        const char *name;
        std::function<void()> look;
    };
    const Look looks[] = {{"status", byStatus}, {"open", byOpen}, {"status", byStatus}, {"open", byOpen},
                          {"status", byStatus}};
    // A look that waits sleeps again and again for the half second of its wait; one that does
    // not sleeps hardly ever, however long a loaded machine keeps it from running.
    auto sleeps = [] {
        struct rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    for (size_t i = 0; i < std::size(looks); i++) {
        auto start = std::chrono::steady_clock::now();
        long slept = sleeps();
        looks[i].look();
        slept = sleeps() - slept;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0) {
            EXPECT_GE(took, 0.5) << "the first look did not wait for the remover";
        } else {
            EXPECT_FALSE(took >= 0.5 && slept >= 5)
                << looks[i].name << " " << i << " waited again: " << took << " s, " << slept << " sleeps";
        }
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << looks[i].name << " " << i;
    }
    kill(remover, SIGKILL);
    ASSERT_EQ(waitpid(remover, &status, 0), remover);
    EXPECT_TRUE(w::RemoveUnheldTemporary(path.c_str()));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The table's limit is on descriptor numbers only: a host descriptor numbered past it still
// has a handle, and a descriptor made for that handle works.
TEST(CrtTable, HostDescriptorsPastTheTableLimitKeepTheirHandles) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int far = w::kCrtDescriptorLimit + 100;
    if (fcntl(far, F_GETFD) >= 0 || ::dup2(p[1], far) != far) {
        ::close(p[0]);
        ::close(p[1]);
        GTEST_SKIP() << "the host's limit leaves no descriptor " << far;
    }
    ::close(p[1]);
    HANDLE h = w::HandleOfDescriptor(far);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(w::DescriptorOfHandle(h), far);
    int fd = w::crtOpenOsfhandle(reinterpret_cast<INT_PTR>(h), w::CRT_O_WRONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_LT(fd, w::kCrtDescriptorLimit);
    EXPECT_EQ(w::crtWrite(fd, "far", 3), 3);
    char got[4] = {};
    EXPECT_EQ(::read(p[0], got, 3), 3);
    EXPECT_STREQ(got, "far");
    EXPECT_EQ(w::crtClose(fd), 0);
    ::close(p[0]);
}

// With a few rows left, opens that create files race copies for them: an open refused with
// EMFILE has made no file, as it makes sure of its row before it touches the file system.
TEST(CrtTable, OpensRefusedForAFullTableMakeNoFile) {
    TempDir dir;
    int base = openFile(dir.file("base"));
    ASSERT_GE(base, 0);
    std::vector<int> filler;
    for (int fd; (fd = w::crtDup(base)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, 24);
    ASSERT_GE(filler.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(w::crtClose(filler.back()), 0);
        filler.pop_back();
    }
    constexpr int kOpeners = 3, kOpens = 60;
    std::vector<std::string> names[kOpeners];
    std::vector<int> results[kOpeners];
    std::vector<int> errnos[kOpeners];
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kOpeners; t++)
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kOpens; i++) {
                names[t].push_back(dir.path() + "/n" + std::to_string(t) + "_" + std::to_string(i));
                int fd = w::crtOpen(names[t].back().c_str(),
                                    w::CRT_O_RDWR | w::CRT_O_CREAT | w::CRT_O_EXCL | w::CRT_O_BINARY, 0644);
                results[t].push_back(fd);
                errnos[t].push_back(fd < 0 ? errno : 0);
                if (fd >= 0 && i % 2) w::crtClose(fd);
            }
        });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < 200; round++) {
                std::vector<int> mine;
                for (int fd; (fd = w::crtDup(base)) >= 0;) mine.push_back(fd);
                std::this_thread::yield();   // the table full a while, for the opens to meet
                for (int fd : mine) w::crtClose(fd);
            }
        });
    go = true;
    for (std::thread &t : threads) t.join();
    int refused = 0;
    for (int t = 0; t < kOpeners; t++)
        for (int i = 0; i < kOpens; i++) {
            if (results[t][i] >= 0) {
                if (i % 2 == 0) {
                    EXPECT_EQ(w::crtClose(results[t][i]), 0);
                }
                continue;
            }
            refused++;
            EXPECT_EQ(errnos[t][i], 24) << names[t][i];
            EXPECT_NE(access(names[t][i].c_str(), F_OK), 0) << names[t][i] << " made by a refused open";
        }
    EXPECT_GT(refused, 0);   // the table did run full under the opens
    for (int fd : filler) EXPECT_EQ(w::crtClose(fd), 0);
    EXPECT_EQ(w::crtClose(base), 0);
}

// A host that allows fewer descriptors than the table has rows lowers the table's limit to
// its own: dup2 past it fails with EBADF as past the table's end.
TEST(CrtTable, TheHostsLowerLimitBoundsDescriptorNumbers) {
    TempDir dir;
    int fd = openFile(dir.file("low"));
    ASSERT_GE(fd, 0);
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit low = was;
    low.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(w::CrtDescriptorLimit(), 1000);
    int onLast = w::crtDup2(fd, 999);
    int pastLast = w::crtDup2(fd, 1000);
    int pastErrno = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(onLast, 0);
    EXPECT_EQ(pastLast, -1);
    EXPECT_EQ(pastErrno, KV_EBADF);
    EXPECT_FALSE(w::IsCrtDescriptor(1000));
    if (onLast == 0) {
        EXPECT_EQ(w::crtClose(999), 0);
    }
    if (pastLast == 0) {
        EXPECT_EQ(w::crtClose(1000), 0);
    }
    EXPECT_EQ(w::CrtDescriptorLimit(), was.rlim_cur < 8192 ? static_cast<int>(was.rlim_cur) : 8192);
    EXPECT_EQ(w::crtClose(fd), 0);
}

/// How many records the host keeps on the file at `path` (locks in its list, which every open,
/// close and end of an open of the file walks), read from the open descriptions of it that this
/// program and `others` hold: each description lists its own locks in its descriptors' fdinfo,
/// taken under the file's lock. The host's whole table would not do: it is read a page at a
/// time, and the locks other programs take and drop between two pages shift it, so that a line
/// comes twice or not at all.
int recordsOn(const std::string &path, std::initializer_list<pid_t> others = {}) {
    struct stat file;
    if (stat(path.c_str(), &file) != 0) return -1;
    int n = 0;
    std::vector<pid_t> pids{getpid()};
    pids.insert(pids.end(), others.begin(), others.end());
    for (pid_t pid : pids) {
        std::string base = "/proc/" + std::to_string(pid);
        DIR *folder = opendir((base + "/fd").c_str());
        if (!folder) continue;
        std::vector<int> counted;  // one descriptor of each description already counted
        while (dirent *entry = readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            int fd = atoi(entry->d_name);
            struct stat st;
            if (stat((base + "/fd/" + entry->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
                st.st_ino != file.st_ino)
                continue;
            bool again = false;
            for (int other : counted)
                if (syscall(SYS_kcmp, pid, pid, KCMP_FILE, fd, other) == 0) again = true;
            if (again) continue;
            counted.push_back(fd);
            std::ifstream info(base + "/fdinfo/" + entry->d_name);
            for (std::string line; std::getline(info, line);)
                if (line.rfind("lock:", 0) == 0) n++;
        }
        closedir(folder);
    }
    return n;
}

/// Whether an open that lets nobody else in is refused: the file is still recorded as open.
bool heldOpen(const std::string &path) {
    std::u16string wide;
    for (char c : path) wide += static_cast<char16_t>(c);
    HANDLE h = w::CreateFileW(reinterpret_cast<const Kv_wchar *>(wide.c_str()), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return w::GetLastError() == ERROR_SHARING_VIOLATION;
    w::CloseFileHandle(h);
    return false;
}

// The opens of one file in one program that do and let do the same keep a few records on the
// host's list for the file, however many there are, in this program and in another, so that
// an open, a close or a program's end walks a list as short with thousands of them held; and
// the file stays held until the last of them, or a copy of one, goes.
TEST(CrtTable, OpensOfOneFileKeepAFewRecordsHoweverMany) {
    TempDir dir;
    std::string path = dir.file("held");
    int made = openFile(path);
    ASSERT_GE(made, 0);
    ASSERT_EQ(w::crtClose(made), 0);
    ASSERT_EQ(recordsOn(path), 0);
    constexpr int kOpens = 300;
    auto openMany = [&](std::vector<int> &fds) {
        for (int i = 0; i < kOpens; i++) fds.push_back(w::crtOpen(path.c_str(), w::CRT_O_RDONLY | w::CRT_O_BINARY |
                                                                                       w::CRT_O_NOINHERIT, 0));
    };
    std::vector<int> fds;
    openMany(fds);
    for (int fd : fds) ASSERT_GE(fd, 0);
    EXPECT_LE(recordsOn(path), 2);
    size_t counted = 0, carriers = 0;
    w::CountedSharing(&counted, &carriers);
    EXPECT_EQ(counted, static_cast<size_t>(kOpens - 1));
    EXPECT_EQ(carriers, 1u);
    EXPECT_TRUE(heldOpen(path));

    // Another program's as many add as few, and go with it when it is killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd : fds) w::crtClose(fd);
        std::vector<int> own;
        openMany(own);
        for (int fd : own)
            if (fd < 0) _exit(1);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_LE(recordsOn(path, {child}), 4);
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_LE(recordsOn(path), 2);

    // A copy of a counted open keeps the file once every open it was counted with has closed.
    int copy = w::crtDup(fds.back());
    ASSERT_GE(copy, 0);
    for (int fd : fds) ASSERT_EQ(w::crtClose(fd), 0);
    EXPECT_TRUE(heldOpen(path));
    w::CountedSharing(&counted, &carriers);
    EXPECT_EQ(counted, 0u);
    EXPECT_EQ(carriers, 0u);
    ASSERT_EQ(w::crtClose(copy), 0);
    EXPECT_FALSE(heldOpen(path));
    EXPECT_EQ(recordsOn(path), 0);

    // Handles count the same, and let go of the file as the last closes.
    std::u16string wide;
    for (char c : path) wide += static_cast<char16_t>(c);
    std::vector<HANDLE> handles;
    for (int i = 0; i < kOpens; i++)
        handles.push_back(w::CreateFileW(reinterpret_cast<const Kv_wchar *>(wide.c_str()), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    for (HANDLE h : handles) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_LE(recordsOn(path), 2);
    EXPECT_TRUE(heldOpen(path));
    for (HANDLE h : handles) EXPECT_TRUE(w::CloseFileHandle(h));
    EXPECT_FALSE(heldOpen(path));
    EXPECT_EQ(recordsOn(path), 0);
}

}  // namespace
