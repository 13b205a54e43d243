// tests/capi/winapi_waits_test.cpp: a wait for all of several objects takes them in one
// step as every other waiter sees it, in other processes and in other threads of its own:
// it never takes some and gives them back, so a mutex whose owner ended keeps its abandoned
// mark until a wait really takes it, and a look at a free object never finds it held by a
// wait that did not end.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../windows/winapi.h"
#include "../../windows/winapi_sync.h"

namespace {

using namespace kv::win;

constexpr int kRounds = 60;
// Further rounds with the first mutex simply free, for more chances to catch a wait for all
// that let go of what it took.
constexpr int kLookRounds = 400;
constexpr DWORD kWaitMs = 20000;
constexpr DWORD kMutexAccess = 0x1F0001;

std::u16string nameFor(const char *what) {
    std::u16string text = u"kv-waitall-";
    for (const char *p = what; *p; ++p) text += static_cast<char16_t>(*p);
    text += u'-';
    for (char c : std::to_string(getpid())) text += static_cast<char16_t>(c);
    return text;
}

const Kv_wchar *wide(const std::u16string &text) { return reinterpret_cast<const Kv_wchar *>(text.c_str()); }

/// Children of the test, killed and reaped however the test ends.
class Children {
public:
    ~Children() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) reap(pid);
    }
    /// Runs `body` in a child that ends with its result; the pid, or -1.
    template <typename Body>
    pid_t start(Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(120);   // a child the test lost track of does not outlive it for long
            _exit(body());
        }
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }
    /// The child's exit status as waitpid gives it; it is no child of this list any more.
    static int reap(pid_t pid) {
        int status = -1;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    int finish(pid_t pid) {
        for (size_t i = 0; i < pids_.size(); i++)
            if (pids_[i] == pid) {
                pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(i));
                return reap(pid);
            }
        return -1;
    }

private:
    std::vector<pid_t> pids_;
};

/// What the processes of one test tell each other, in memory shared with every child.
struct Board {
    std::atomic<int> phase;        // kSetUp, kWaiting, kTaken or kQuit
    std::atomic<int> pollerIdle;   // the poller has seen the wait end and looks no more
    std::atomic<int> stop;         // the hammering ends
    std::atomic<int> faults;       // a free object seen held by a wait that did not end
    std::atomic<int> polls;
};
constexpr int kSetUp = 0, kWaiting = 1, kTaken = 2, kQuit = 3;

template <typename Done>
bool spinUntil(Done done) {
    for (long i = 0; i < 100000000; i++) {
        if (done()) return true;
        sched_yield();
    }
    return false;
}

// Processes besides the waiter: one that owned the second mutex and was killed, two that
// take the third and give it back without pause, and one that keeps looking at the first,
// which nobody but the wait ever holds for longer than a look. The wait for all of them
// often finds the third free and then loses it to a hammering process before it has taken
// everything; each round's first successful wait must still report the abandoned mutex,
// and the looking process must never find the first mutex held but free again in the same
// round (held only by a wait that then gave it back).
TEST(WinApiWaits, WaitForAllAcrossProcessesTakesEverythingInOneStep) {
    const std::u16string abandonedName = nameFor("abandoned"), quietName = nameFor("quiet"),
                         hammeredName = nameFor("hammered");
    HANDLE abandoned = CreateMutexW(nullptr, 0, wide(abandonedName));
    HANDLE quiet = CreateMutexW(nullptr, 0, wide(quietName));
    HANDLE hammered = CreateMutexW(nullptr, 0, wide(hammeredName));
    ASSERT_TRUE(abandoned && quiet && hammered);
    void *memory = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *board = new (memory) Board{};
    Children children;

    auto hammering = [&] {
        HANDLE m = OpenMutexW(kMutexAccess, 0, wide(hammeredName));
        if (!m) return 1;
        while (!board->stop.load()) {
            DWORD r = WaitForSingleObject(m, 50);
            if (r == WAIT_OBJECT_0 && !ReleaseMutex(m)) return 2;
        }
        return 0;
    };
    pid_t hammers[] = {children.start(hammering), children.start(hammering)};
    pid_t poller = children.start([&] {
        HANDLE m = OpenMutexW(kMutexAccess, 0, wide(quietName));
        if (!m) return 1;
        bool sawHeld = false;
        for (int phase; (phase = board->phase.load()) != kQuit;) {
            if (phase != kWaiting) {
                sawHeld = false;
                board->pollerIdle.store(1);
                sched_yield();
                continue;
            }
            board->pollerIdle.store(0);
            DWORD r = WaitForSingleObject(m, 0);
            board->polls.fetch_add(1);
            if (r == WAIT_OBJECT_0) {
                // Held a moment ago, free now, and the wait has not ended: it let go.
                if (sawHeld && board->phase.load() == kWaiting) board->faults.fetch_add(1);
                sawHeld = false;
                if (!ReleaseMutex(m)) return 2;
            } else if (r == WAIT_TIMEOUT) {
                sawHeld = true;
            } else {
                return 3;
            }
        }
        return 0;
    });
    for (pid_t hammer : hammers) ASSERT_GT(hammer, 0);
    ASSERT_GT(poller, 0);

    int notAbandoned = 0;
    for (int round = 0; round < kRounds + kLookRounds && !HasFatalFailure(); round++) {
        const bool abandon = round < kRounds;
        if (abandon) {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            pid_t owner = children.start([&] {
                HANDLE m = OpenMutexW(kMutexAccess, 0, wide(abandonedName));
                if (!m || WaitForSingleObject(m, kWaitMs) != WAIT_OBJECT_0) return 1;
                char byte = 1;
                while (write(ready[1], &byte, 1) < 0 && errno == EINTR) {
                }
                for (;;) pause();
            });
            ASSERT_GT(owner, 0);
            char byte = 0;
            ssize_t n;
            while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
            }
            close(ready[0]);
            close(ready[1]);
            ASSERT_EQ(n, 1) << "round " << round;
            kill(owner, SIGKILL);
            int status = children.finish(owner);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
        }

        board->phase.store(kWaiting);
        const HANDLE all[] = {quiet, abandoned, hammered};
        DWORD r = WaitForMultipleObjects(3, all, 1, kWaitMs);
        board->phase.store(kTaken);
        ASSERT_NE(r, WAIT_TIMEOUT) << "round " << round;
        ASSERT_NE(r, WAIT_FAILED) << "round " << round;
        if (abandon && r != WAIT_ABANDONED_0 + 1) notAbandoned++;
        EXPECT_EQ(r, abandon ? WAIT_ABANDONED_0 + 1 : WAIT_OBJECT_0) << "round " << round;
        ASSERT_TRUE(spinUntil([&] { return board->pollerIdle.load() == 1; }));
        for (HANDLE h : all) EXPECT_TRUE(ReleaseMutex(h));
        board->phase.store(kSetUp);
    }
    board->phase.store(kQuit);
    board->stop.store(1);
    for (pid_t hammer : hammers) EXPECT_EQ(WEXITSTATUS(children.finish(hammer)), 0);
    EXPECT_EQ(WEXITSTATUS(children.finish(poller)), 0);
    EXPECT_EQ(notAbandoned, 0);
    EXPECT_EQ(board->faults.load(), 0) << "of " << board->polls.load() << " looks";
    for (HANDLE h : {abandoned, quiet, hammered}) EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(kMutexAccess, 0, wide(hammeredName)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    munmap(memory, sizeof(Board));
}

// The same within one process, with unnamed objects beside a named one: a mutex whose
// owning thread ended, an auto-reset event, a named mutex and an unnamed mutex another
// thread takes and gives back without pause. Each round's first successful wait reports
// the abandoned mutex, though many waits before it lost the race to the hammering thread.
TEST(WinApiWaits, WaitForAllOfNamedAndUnnamedObjectsTakesEverythingInOneStep) {
    const std::u16string namedName = nameFor("mixed");
    HANDLE named = CreateMutexW(nullptr, 0, wide(namedName));
    HANDLE hammered = CreateMutexW(nullptr, 0, nullptr);
    HANDLE event = CreateEventW(nullptr, 0, 0, nullptr);
    ASSERT_TRUE(named && hammered && event);
    std::atomic<bool> stop{false};
    std::atomic<int> hammerErrors{0};
    std::thread hammer([&] {
        while (!stop.load()) {
            DWORD r = WaitForSingleObject(hammered, 50);
            if (r == WAIT_OBJECT_0 && !ReleaseMutex(hammered)) hammerErrors++;
        }
    });
    int notAbandoned = 0;
    for (int round = 0; round < kRounds; round++) {
        HANDLE abandoned = CreateMutexW(nullptr, 0, nullptr);
        ASSERT_NE(abandoned, nullptr);
        std::thread([&] { WaitForSingleObject(abandoned, 0); }).join();
        ASSERT_TRUE(SetEvent(event));
        const HANDLE all[] = {abandoned, event, named, hammered};
        DWORD r = WaitForMultipleObjects(4, all, 1, kWaitMs);
        ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) << "round " << round << ": " << r;
        if (r != WAIT_ABANDONED_0) notAbandoned++;
        for (HANDLE h : {abandoned, named, hammered}) EXPECT_TRUE(ReleaseMutex(h));
        EXPECT_TRUE(CloseHandle(abandoned));
    }
    stop.store(true);
    hammer.join();
    EXPECT_EQ(hammerErrors.load(), 0);
    EXPECT_EQ(notAbandoned, 0);
    for (HANDLE h : {named, hammered, event}) EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
