// tests/capi/winapi_shared_names_test.cpp: the names of events, mutexes and mappings and
// the names of pipes, which every program of the user shares, while another program that
// keeps one of their locks is stopped or frozen; and the share of the looks for what ended
// programs left that one call makes, however many names the user holds.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_names.h"
#include "../../windows/winapi_pipe.h"
#include "../../windows/winapi_sync.h"

namespace {

using namespace kv::win;

constexpr DWORD kEventAccess = 0x1F0003;
constexpr DWORD kErrorBusy = 170;

std::u16string nameFor(const char *what, int index = -1) {
    std::string text = "kv-shared-";
    text += what;
    text += '-';
    text += std::to_string(getpid());
    if (index >= 0) {
        text += '-';
        text += std::to_string(index);
    }
    return std::u16string(text.begin(), text.end());
}

std::u16string pipeNameFor(const char *what, int index = -1) { return u"\\\\.\\pipe\\" + nameFor(what, index); }

const Kv_wchar *wide(const std::u16string &text) { return reinterpret_cast<const Kv_wchar *>(text.c_str()); }

/// The file of an event's, mutex's or mapping's name.
std::string shmPath(const std::u16string &name) { return "/dev/shm/" + kvtest::nameFileLeaf(name); }

/// The record of a pipe name made of plain letters, digits and dashes.
std::string recordPath(const std::u16string &pipeName) {
    std::string leaf(pipeName.begin() + 9, pipeName.end());
    return "/tmp/kv-pipes-" + std::to_string(getuid()) + "/" + leaf;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

/// Runs `body` in a child that ends with its result, telling the parent first through a
/// pipe that it is ready; the child's pid once it is, or -1.
pid_t startReady(const std::function<int(int ready)> &body) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        kvtest::endWithParent(parent);
        close(ready[0]);
        _exit(body(ready[1]));
    }
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (pid > 0 && n != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void tellReady(int fd) {
    char byte = 1;
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void endChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

/// A child of the test that holds names (events, pipes) until the test lets it end; then it
/// lets go of them as a program does at its end, and leaves nothing behind.
class NameHolder {
public:
    explicit NameHolder(const std::function<bool()> &make) {
        int quit[2];
        if (pipe(quit) != 0) return;
        pid_ = startReady([&](int ready) {
            if (!make()) return 1;
            tellReady(ready);
            char byte;
            while (read(quit[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ReleaseNamesAtExit();
            RemovePipeNamesAtExit();
            return 0;
        });
        close(quit[0]);
        quit_ = quit[1];
    }
    ~NameHolder() { end(); }
    NameHolder(const NameHolder &) = delete;
    NameHolder &operator=(const NameHolder &) = delete;

    bool holds() const { return pid_ > 0; }

    /// Ends the child: a byte, not the pipe's end, which later children keep a copy of.
    void end() {
        if (pid_ > 0) {
            char byte = 1;
            while (write(quit_, &byte, 1) < 0 && errno == EINTR) {
            }
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (quit_ >= 0) close(quit_);
        pid_ = quit_ = -1;
    }

private:
    pid_t pid_ = -1;
    int quit_ = -1;
};

std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

/// Where the host's cgroup v2 hierarchy is mounted, or "".
std::string cgroup2Mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string field, point;
        for (int i = 0; i < 5 && fields >> field; i++) point = field;   // the fifth: the mount point
        return point;
    }
    return "";
}

/// A child that keeps a lock which programs of the user take for a few steps: the gate of a
/// name's file (its byte 1, as a program keeps it while it opens, makes or lets go of the
/// name), the lock in a name's record (as a program keeps it while it changes the object) or
/// a pipe name's record (made when missing), and is then stopped (SIGSTOP, state T)
/// or frozen (a cgroup v2 freezer: its state shows sleeping, S), until the keeper goes.
class LockKeeper {
public:
    enum class Lock { Gate, NameRecord, Record };
    enum class How { Stopped, Frozen };

    LockKeeper(Lock lock, const std::string &path) {
        pid_ = startReady([&](int ready) {
            // Every other program of the user (other tests among them) may take these locks
            // for a few steps at any time, and a sweep removes the file of a name that nobody
            // holds, under its gate, between the keeper's open and its lock: the keeper waits
            // its turn at the lock, as a program does, and starts again on a file that was
            // removed meanwhile, so that the lock it keeps is the named file's.
            const int64_t deadline = MonotonicNs() + 30'000'000'000;
            for (;;) {
                int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0) return 1;
                if (lock == Lock::NameRecord) {
                    void *page = mmap(nullptr, sizeof(NameRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (page == MAP_FAILED) return 2;
                    int rc = pthread_mutex_lock(&static_cast<NameRecord *>(page)->lock);
                    if (rc == EOWNERDEAD) pthread_mutex_consistent(&static_cast<NameRecord *>(page)->lock);
                    else if (rc != 0) return 2;
                } else if (lock == Lock::Gate) {
                    if (!LockOneByteUntil(fd, F_WRLCK, 1, deadline)) return 2;
                } else {
                    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                        if ((errno != EWOULDBLOCK && errno != EINTR) || MonotonicNs() > deadline) return 2;
                        usleep(1000);
                    }
                }
                struct stat kept{}, named{};
                if (fstat(fd, &kept) == 0 && kept.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
                    kept.st_ino == named.st_ino && kept.st_dev == named.st_dev)
                    break;
                if (lock == Lock::NameRecord || MonotonicNs() > deadline) return 3;   // a held name stays
                close(fd);
            }
            tellReady(ready);
            for (;;) pause();
        });
    }
    ~LockKeeper() { release(); }
    LockKeeper(const LockKeeper &) = delete;
    LockKeeper &operator=(const LockKeeper &) = delete;

    bool holds() const { return pid_ > 0; }

    /// Stops or freezes the keeper: "" once it is, else why it cannot be.
    std::string hold(How how) {
        if (how == How::Stopped) {
            int status = 0;
            if (kill(pid_, SIGSTOP) != 0 || waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status))
                return "the keeper did not stop";
            return "";
        }
        std::string mount = cgroup2Mount();
        if (mount.empty()) return "no cgroup v2 hierarchy is mounted";
        group_ = mount + "/kv-freeze-" + std::to_string(getpid()) + "-" + std::to_string(pid_);
        if (mkdir(group_.c_str(), 0755) != 0) {
            std::string why = "cannot make a cgroup under " + mount + ": " + strerror(errno);
            group_.clear();
            return why;
        }
        if (!exists(group_ + "/cgroup.freeze")) return "the cgroup has no freezer";
        if (!writeText(group_ + "/cgroup.procs", std::to_string(pid_)))
            return "cannot move the keeper into " + group_;
        if (!writeText(group_ + "/cgroup.freeze", "1")) return "cannot freeze " + group_;
        for (auto start = std::chrono::steady_clock::now(); msSince(start) < 30000;) {
            if (readText(group_ + "/cgroup.events").find("frozen 1") != std::string::npos) {
                std::string stat = readText("/proc/" + std::to_string(pid_) + "/stat");
                size_t paren = stat.rfind(')');
                // The case a look at the holder's state cannot tell: it shows sleeping.
                if (paren == std::string::npos || stat.compare(paren + 2, 1, "T") == 0)
                    return "the frozen keeper shows as stopped";
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "the keeper did not freeze";
    }

    /// Lets the keeper go on and ends it, with its lock.
    void release() {
        if (!group_.empty()) writeText(group_ + "/cgroup.freeze", "0");
        endChild(pid_);
        pid_ = -1;
        // The cgroup empties as the reaped keeper leaves it, which a loaded machine may delay.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!group_.empty() && rmdir(group_.c_str()) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        group_.clear();
    }

private:
    pid_t pid_ = -1;
    std::string group_;
};

/// A call that must end while the keeper stays held: whether it did and how long it took, the
/// time its thread waited for a processor on a loaded machine aside. A call still running after
/// a minute has waited for the keeper, which is released so that it ends.
struct Outcome {
    bool ended;
    int64_t ms;
};

Outcome within(LockKeeper &keeper, const std::function<void()> &call) {
    std::atomic<bool> done{false};
    int64_t took = 0;
    std::thread runner([&] {
        int64_t queued = kvtest::queuedMs();
        auto start = std::chrono::steady_clock::now();
        call();
        took = msSince(start) - (kvtest::queuedMs() - queued);
        done = true;
    });
    auto start = std::chrono::steady_clock::now();
    while (!done && msSince(start) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ended = done;
    if (!ended) keeper.release();
    runner.join();
    return {ended, took};
}

// A program stopped or frozen while it keeps a name's gate or a pipe name's record holds no
// call of another program up for long (a frozen one shows as sleeping, so only a bound on
// the wait ends it): a name that a program holds is opened and made (183) as if the gate
// were free, and its object is that program's; a name nobody holds is absent to an open (2)
// and busy to a create (170); a close lets go of the last hold, and the file it leaves goes
// with the next open of the name. A pipe name's open and new instance are busy (231), a wait
// sees the free instance, and the server's close ends. Each call takes a second at most, as
// the gate's and record's waits do; 5 s is the bound only a wait for the whole stop passes.
TEST(SharedNames, AStoppedOrFrozenKeeperOfAGateOrRecordHoldsNoCallUp) {
    for (auto how : {LockKeeper::How::Stopped, LockKeeper::How::Frozen}) {
        const char *state = how == LockKeeper::How::Stopped ? "stopped" : "frozen";
        SCOPED_TRACE(state);
        std::string skipped;

        // A name another program holds, set when made.
        const std::u16string held = nameFor("held");
        NameHolder holder([&] { return CreateEventW(nullptr, 1, 1, wide(held)) != nullptr; });
        ASSERT_TRUE(holder.holds());
        {
            LockKeeper keeper(LockKeeper::Lock::Gate, shmPath(held));
            ASSERT_TRUE(keeper.holds());
            skipped = keeper.hold(how);
            if (skipped.empty()) {
                HANDLE made = nullptr, opened = nullptr;
                DWORD madeError = 0;
                Outcome make = within(keeper, [&] {
                    made = CreateEventW(nullptr, 1, 0, wide(held));
                    madeError = GetLastError();
                });
                Outcome open = within(keeper, [&] { opened = OpenEventW(kEventAccess, 0, wide(held)); });
                EXPECT_TRUE(make.ended && make.ms < 5000) << make.ms;
                EXPECT_TRUE(open.ended && open.ms < 5000) << open.ms;
                ASSERT_NE(made, nullptr);
                EXPECT_EQ(madeError, ERROR_ALREADY_EXISTS);
                EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0);   // the holder's, set
                ASSERT_NE(opened, nullptr);
                EXPECT_TRUE(ResetEvent(opened));
                EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_TIMEOUT);
                CloseHandle(made);
                CloseHandle(opened);
            }
        }
        holder.end();
        if (!skipped.empty()) {
            printf("[ SKIPPED  ] %s keepers: %s\n", state, skipped.c_str());
            continue;
        }

        // A name nobody holds (the keeper made its file, as a program does first).
        const std::u16string absent = nameFor("absent");
        {
            LockKeeper keeper(LockKeeper::Lock::Gate, shmPath(absent));
            ASSERT_TRUE(keeper.holds());
            ASSERT_EQ(keeper.hold(how), "");
            HANDLE opened = nullptr, made = nullptr;
            DWORD openError = 0, makeError = 0;
            Outcome open = within(keeper, [&] {
                opened = OpenEventW(kEventAccess, 0, wide(absent));
                openError = GetLastError();
            });
            Outcome make = within(keeper, [&] {
                made = CreateEventW(nullptr, 1, 0, wide(absent));
                makeError = GetLastError();
            });
            EXPECT_TRUE(open.ended && open.ms < 5000) << open.ms;
            EXPECT_TRUE(make.ended && make.ms < 5000) << make.ms;
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(openError, ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(makeError, kErrorBusy);
        }
        // Its file goes with the first open once its gate is free.
        SetLastError(0);
        EXPECT_EQ(OpenEventW(kEventAccess, 0, wide(absent)), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(exists(shmPath(absent)));

        // A name this program alone holds, let go while another keeps its gate.
        const std::u16string mine = nameFor("mine");
        HANDLE own = CreateEventW(nullptr, 1, 0, wide(mine));
        ASSERT_NE(own, nullptr);
        {
            LockKeeper keeper(LockKeeper::Lock::Gate, shmPath(mine));
            ASSERT_TRUE(keeper.holds());
            ASSERT_EQ(keeper.hold(how), "");
            BOOL closed = 0;
            Outcome close = within(keeper, [&] { closed = CloseHandle(own); });
            EXPECT_TRUE(close.ended && close.ms < 5000) << close.ms;
            EXPECT_TRUE(closed);
        }
        SetLastError(0);
        EXPECT_EQ(OpenEventW(kEventAccess, 0, wide(mine)), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(exists(shmPath(mine)));

        // A pipe name this program serves, with one free instance (of two at most).
        const std::u16string pipeName = pipeNameFor("pipe");
        HANDLE server = CreateNamedPipeW(wide(pipeName), PIPE_ACCESS_DUPLEX, 0, 2, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        {
            LockKeeper keeper(LockKeeper::Lock::Record, recordPath(pipeName));
            ASSERT_TRUE(keeper.holds());
            ASSERT_EQ(keeper.hold(how), "");
            HANDLE second = nullptr, client = nullptr;
            DWORD secondError = 0, clientError = 0;
            BOOL waited = 0, closed = 0;
            struct Row {
                const char *what;
                std::function<void()> call;
            };
            const Row rows[] = {
                {"another instance",
                 [&] {
                     second = CreateNamedPipeW(wide(pipeName), PIPE_ACCESS_DUPLEX, 0, 2, 4096, 4096, 0, nullptr);
                     secondError = GetLastError();
                 }},
                {"a client's open",
                 [&] {
                     client = OpenNamedPipeClient(wide(pipeName), GENERIC_READ | GENERIC_WRITE);
                     clientError = GetLastError();
                 }},
                {"a wait", [&] { waited = WaitNamedPipeW(wide(pipeName), 50); }},
                {"the server's close", [&] { closed = CloseHandle(server); }},
            };
            for (const Row &row : rows) {
                Outcome outcome = within(keeper, row.call);
                EXPECT_TRUE(outcome.ended && outcome.ms < 5000) << row.what << ": " << outcome.ms;
            }
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(secondError, ERROR_PIPE_BUSY);
            EXPECT_EQ(client, INVALID_HANDLE_VALUE);
            EXPECT_EQ(clientError, ERROR_PIPE_BUSY);
            EXPECT_TRUE(waited);
            EXPECT_TRUE(closed);
        }
        // With the keeper gone, the instance the close could not take out of the record
        // is found gone by the next look, and the name with it.
        SetLastError(0);
        EXPECT_EQ(OpenNamedPipeClient(wide(pipeName), GENERIC_READ), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(exists(recordPath(pipeName)));
    }
}

// A program stopped or frozen in the few steps it keeps the lock of a name's record holds no
// wait of another program past its timeout: a set auto-reset event and a free mutex, which a
// wait must change under that lock, are not ready for now, and the wait ends at its time.
TEST(SharedNames, AStoppedOrFrozenKeeperOfARecordHoldsNoWaitPastItsTime) {
    for (auto how : {LockKeeper::How::Stopped, LockKeeper::How::Frozen}) {
        const char *state = how == LockKeeper::How::Stopped ? "stopped" : "frozen";
        SCOPED_TRACE(state);
        const std::u16string event = nameFor("record-event"), mutex = nameFor("record-mutex");
        NameHolder holder([&] {
            return CreateEventW(nullptr, 0, 1, wide(event)) != nullptr &&
                   CreateMutexW(nullptr, 0, wide(mutex)) != nullptr;
        });
        ASSERT_TRUE(holder.holds());
        for (const std::u16string *name : {&event, &mutex}) {
            HANDLE h = name == &event ? OpenEventW(kEventAccess, 0, wide(*name))
                                      : OpenMutexW(0x1F0001, 0, wide(*name));
            ASSERT_NE(h, nullptr);
            std::string skipped;
            {
                LockKeeper keeper(LockKeeper::Lock::NameRecord, shmPath(*name));
                ASSERT_TRUE(keeper.holds());
                skipped = keeper.hold(how);
                if (skipped.empty()) {
                    DWORD result = 0;
                    Outcome wait = within(keeper, [&] { result = WaitForSingleObject(h, 200); });
                    EXPECT_TRUE(wait.ended && wait.ms < 5000) << wait.ms;
                    EXPECT_EQ(result, WAIT_TIMEOUT);
                }
            }
            if (skipped.empty()) {
                // With the keeper gone, the object is as it was: set, or free.
                EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_OBJECT_0);
                if (name == &mutex) {
                    EXPECT_TRUE(ReleaseMutex(h));
                }
            } else {
                printf("[ SKIPPED  ] %s keepers: %s\n", state, skipped.c_str());
            }
            CloseHandle(h);
        }
    }
}

/// Lets this process (or a child) keep as many descriptors as the host allows it.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Another program holds 10,000 live names of events, and serves 4,000 pipe names: a call on
// a name of this program looks at a few of the user's files for what ended programs left,
// never at all of them, both at once and a second later, when the looks start over; a wait
// for a pipe looks at none. Counted in files looked at, not in time: the looks go on from
// call to call, and a name or pipe that a killed program left among the live ones goes
// within as many calls as the files take.
TEST(SharedNames, ACallLooksAtAFewOfTheUsersFilesHoweverManyThereAre) {
    constexpr int kNames = 10000, kPipes = 4000;
    constexpr uint64_t kFewFiles = 200;   // far below the files there are
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < kNames + 1000) GTEST_SKIP() << "the host allows " << limit.rlim_max << " descriptors";

    NameHolder names([&] {
        raiseDescriptorLimit();
        for (int i = 0; i < kNames; i++)
            if (!CreateEventW(nullptr, 1, 0, wide(nameFor("live", i)))) return false;
        return true;
    });
    ASSERT_TRUE(names.holds());
    NameHolder pipes([&] {
        raiseDescriptorLimit();
        for (int i = 0; i < kPipes; i++)
            if (CreateNamedPipeW(wide(pipeNameFor("live", i)), PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr) ==
                INVALID_HANDLE_VALUE)
                return false;
        return true;
    });
    ASSERT_TRUE(pipes.holds());

    // A name and a pipe of programs that ended without letting go.
    const std::u16string leftName = nameFor("left"), leftPipe = pipeNameFor("left");
    pid_t leaver = fork();
    if (leaver == 0) {
        bool made = CreateEventW(nullptr, 1, 0, wide(leftName)) != nullptr &&
                    CreateNamedPipeW(wide(leftPipe), PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr) !=
                        INVALID_HANDLE_VALUE;
        _exit(made ? 0 : 1);   // lets go of nothing
    }
    int status = -1;
    ASSERT_EQ(waitpid(leaver, &status, 0), leaver);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::u16string mine = nameFor("mine"), minePipe = pipeNameFor("mine");
    auto serve = [&] { return CreateNamedPipeW(wide(minePipe), PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr); };
    uint64_t served = PipeFilesSwept();
    HANDLE server = serve();
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_LE(PipeFilesSwept() - served, kFewFiles);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "at once" : "a second later");
        if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        uint64_t before = NameFilesSwept();
        HANDLE h = CreateEventW(nullptr, 1, 0, wide(mine));
        EXPECT_NE(h, nullptr);
        EXPECT_LE(NameFilesSwept() - before, kFewFiles);
        CloseHandle(h);

        // The wait first, when a look is due.
        before = PipeFilesSwept();
        EXPECT_TRUE(WaitNamedPipeW(wide(minePipe), 0));
        EXPECT_EQ(PipeFilesSwept() - before, 0u);
        before = PipeFilesSwept();
        HANDLE client = OpenNamedPipeClient(wide(minePipe), GENERIC_READ | GENERIC_WRITE);
        EXPECT_NE(client, INVALID_HANDLE_VALUE);
        EXPECT_LE(PipeFilesSwept() - before, kFewFiles);
        CloseHandle(client);
        CloseHandle(server);
        before = PipeFilesSwept();
        server = serve();
        EXPECT_NE(server, INVALID_HANDLE_VALUE);
        EXPECT_LE(PipeFilesSwept() - before, kFewFiles);
    }
    CloseHandle(server);

    // Calls on other names go on where the last left off, until the leftovers are found.
    int calls = 0;
    for (; calls < 2 * kNames && exists(shmPath(leftName)); calls++)
        CloseHandle(CreateEventW(nullptr, 1, 0, wide(mine)));
    EXPECT_FALSE(exists(shmPath(leftName))) << calls << " calls";
    calls = 0;
    for (; calls < 4 * kPipes && exists(recordPath(leftPipe)); calls++)
        OpenNamedPipeClient(wide(pipeNameFor("nobody")), GENERIC_READ);
    EXPECT_FALSE(exists(recordPath(leftPipe))) << calls << " calls";
    // The socket the record named went with it.
    std::string folder = recordPath(leftPipe);
    folder.resize(folder.rfind('/'));
    std::string socket = "%sock-" + std::to_string(leaver) + "-";
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir)) EXPECT_NE(std::string(entry->d_name).rfind(socket, 0), 0u) << entry->d_name;
        closedir(dir);
    }
}

}  // namespace
