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
#include "../../windows/winapi_process.h"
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
    std::atomic<int> round;        // which wait for all the looks belong to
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


// A process-shared semaphore in a wait for all, beside an auto-reset event and a named
// mutex: nothing is taken while one of them is not ready, everything is taken when all are,
// and one semaphore reached through two handles is refused as the same object twice.
TEST(WinApiWaits, WaitForAllTakesASharedSemaphoreWithTheRest) {
    const std::u16string mutexName = nameFor("semmix");
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 2, nullptr);
    HANDLE event = CreateEventW(nullptr, 0, 1, nullptr);
    HANDLE mutex = CreateMutexW(nullptr, 0, wide(mutexName));
    ASSERT_TRUE(sem && event && mutex);
    const HANDLE all[] = {event, mutex, sem};
    EXPECT_EQ(WaitForMultipleObjects(3, all, 1, 0), WAIT_TIMEOUT);   // the count is 0
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);         // still set: not taken
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    ASSERT_EQ(WaitForMultipleObjects(3, all, 1, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);     // its one count taken
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);   // used up
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); }).join();   // owned here
    EXPECT_TRUE(ReleaseMutex(mutex));
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(sem, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, nullptr));   // the maximum still holds
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);

    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), sem, GetCurrentProcess(), &copy, 0, 0, 2));
    const HANDLE twice[] = {sem, copy};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, 1, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);   // both counts still there
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    for (HANDLE h : {copy, sem, event, mutex}) EXPECT_TRUE(CloseHandle(h));
}

// Across processes: a child takes the semaphore's only count and gives it back without
// pause, while the wait for all of a quiet semaphore, a quiet named mutex, an event and the
// hammered semaphore often finds the hammered one free and then loses it. A third process
// keeps looking at the quiet two with waits of no time: neither may vanish and come back
// while the wait has not ended (taken by the wait, then given back). Every wait succeeds
// in the end and takes all four.
TEST(WinApiWaits, WaitForAllOfASharedSemaphoreAcrossProcessesNeverGivesBack) {
    const std::u16string mutexName = nameFor("semquiet");
    HANDLE hammered = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE quietSem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE quietMutex = CreateMutexW(nullptr, 0, wide(mutexName));
    HANDLE event = CreateEventW(nullptr, 1, 1, nullptr);
    ASSERT_TRUE(hammered && quietSem && quietMutex && event);
    void *memory = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *board = new (memory) Board{};
    std::atomic<int> *round = &board->round;
    Children children;

    // Forked children have the semaphores' handles and blocks already.
    auto hammering = [&] {
        while (!board->stop.load()) {
            DWORD r = WaitForSingleObject(hammered, 50);
            if (r == WAIT_OBJECT_0 && !ReleaseSemaphore(hammered, 1, nullptr)) return 2;
        }
        return 0;
    };
    pid_t hammers[] = {children.start(hammering), children.start(hammering)};
    pid_t poller = children.start([&] {
        HANDLE m = OpenMutexW(kMutexAccess, 0, wide(mutexName));
        if (!m) return 1;
        int heldIn[2] = {-1, -1};   // the round in which each was last seen held
        for (int phase; (phase = board->phase.load()) != kQuit;) {
            if (phase != kWaiting) {
                heldIn[0] = heldIn[1] = -1;
                board->pollerIdle.store(1);
                sched_yield();
                continue;
            }
            board->pollerIdle.store(0);
            const int now = round->load();
            for (int k = 0; k < 2; k++) {
                HANDLE h = k == 0 ? quietSem : m;
                DWORD r = WaitForSingleObject(h, 0);
                if (r == WAIT_OBJECT_0) {
                    if (heldIn[k] == now && board->phase.load() == kWaiting && round->load() == now)
                        board->faults.fetch_add(1);
                    heldIn[k] = -1;
                    if (!(k == 0 ? ReleaseSemaphore(h, 1, nullptr) : ReleaseMutex(h))) return 2;
                } else if (r == WAIT_TIMEOUT) {
                    heldIn[k] = now;
                } else {
                    return 3;
                }
            }
        }
        return 0;
    });
    for (pid_t hammer : hammers) ASSERT_GT(hammer, 0);
    ASSERT_GT(poller, 0);

    for (int n = 0; n < 4 * kLookRounds && !HasFatalFailure(); n++) {
        round->store(n);
        board->phase.store(kWaiting);
        const HANDLE all[] = {quietSem, quietMutex, event, hammered};
        DWORD r = WaitForMultipleObjects(4, all, 1, kWaitMs);
        board->phase.store(kTaken);
        ASSERT_EQ(r, WAIT_OBJECT_0) << "round " << n;
        ASSERT_TRUE(spinUntil([&] { return board->pollerIdle.load() == 1; }));
        EXPECT_TRUE(ReleaseSemaphore(hammered, 1, nullptr));
        EXPECT_TRUE(ReleaseSemaphore(quietSem, 1, nullptr));
        EXPECT_TRUE(ReleaseMutex(quietMutex));
        board->phase.store(kSetUp);
    }
    board->phase.store(kQuit);
    board->stop.store(1);
    for (pid_t hammer : hammers) EXPECT_EQ(WEXITSTATUS(children.finish(hammer)), 0);
    EXPECT_EQ(WEXITSTATUS(children.finish(poller)), 0);
    EXPECT_EQ(board->faults.load(), 0);
    for (HANDLE h : {hammered, quietSem, quietMutex, event}) EXPECT_TRUE(CloseHandle(h));
    munmap(memory, sizeof(Board));
}
}  // namespace
