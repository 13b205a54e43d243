// tests/capi/winapi_waits_test.cpp: a wait for all of several objects takes them in one
// step as every other waiter sees it, in other processes and in other threads of its own:
// it never takes some and gives them back, so a mutex whose owner ended keeps its abandoned
// mark until a wait really takes it, and a look at a free object never finds it held by a
// wait that did not end. And no process stopped inside one of those steps keeps a wait of
// another process past its timeout.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_names.h"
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
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            kvtest::endWithParent(parent);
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

/// The file of a name's record, as shm_open names it.
std::string recordPath(const std::u16string &name) { return "/" + kvtest::nameFileLeaf(name); }

void *mapShared(int fd, size_t bytes) {
    void *p = fd < 0 ? MAP_FAILED : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A process stopped (a stop signal, Ctrl+Z, a debugger) while it holds the shared locks of a
// named mutex's and a named event's records and of a shared semaphore's block: this
// process's waits on them, each in a thread of its own and all at once, still end at their
// timeouts (or, at once, with a timeout of zero), an infinite wait ends when another of its
// objects is set, and a fresh unnamed mutex is taken at once meanwhile. The holder stays
// stopped until every wait has ended, or for 10 s at most; killed then, it leaves every
// object as it was, for the next waiter.
TEST(WinApiWaits, StoppedHolderOfSharedLocksKeepsNoWaitPastItsTimeout) {
    const std::u16string mutexName = nameFor("stopped-mutex"), eventName = nameFor("stopped-event");
    HANDLE mutex = CreateMutexW(nullptr, 0, wide(mutexName));
    HANDLE event = CreateEventW(nullptr, 0, 1, wide(eventName));   // auto-reset, set
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE unnamedSet = CreateEventW(nullptr, 1, 1, nullptr);
    HANDLE later = CreateEventW(nullptr, 1, 0, nullptr);   // set once the fresh mutex is taken
    ASSERT_TRUE(mutex && event && semaphore && unnamedSet && later);
    auto *mutexRecord = static_cast<NameRecord *>(mapShared(shm_open(recordPath(mutexName).c_str(), O_RDWR, 0), 4096));
    auto *eventRecord = static_cast<NameRecord *>(mapShared(shm_open(recordPath(eventName).c_str(), O_RDWR, 0), 4096));
    auto *block = static_cast<SharedSemaphoreBlock *>(mapShared(SharedSemaphoreDescriptorCopy(semaphore), 4096));
    ASSERT_TRUE(mutexRecord && eventRecord && block);

    Children children;
    pid_t holder = children.start([&]() -> int {
        pthread_mutex_lock(&mutexRecord->lock);
        pthread_mutex_lock(&eventRecord->lock);
        pthread_mutex_lock(&block->lock);
        raise(SIGSTOP);
        for (;;) pause();   // resumed only to be killed: it ends holding them
    });
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;

    enum How { kSingle, kAny, kAll };
    struct Case {
        const char *what;
        std::vector<HANDLE> handles;
        How how;
        DWORD ms;
        DWORD expected;
    };
    const Case cases[] = {
        {"the mutex", {mutex}, kSingle, 1000, WAIT_TIMEOUT},
        {"the event", {event}, kSingle, 1000, WAIT_TIMEOUT},
        {"the semaphore", {semaphore}, kSingle, 1000, WAIT_TIMEOUT},
        {"the event, as any of one", {event}, kAny, 1000, WAIT_TIMEOUT},
        {"any of the three", {mutex, event, semaphore}, kAny, 1000, WAIT_TIMEOUT},
        {"all of the three and a set event", {unnamedSet, mutex, event, semaphore}, kAll, 1000, WAIT_TIMEOUT},
        {"the mutex, no time", {mutex}, kSingle, 0, WAIT_TIMEOUT},
        {"the event, no time", {event}, kSingle, 0, WAIT_TIMEOUT},
        {"the semaphore, no time", {semaphore}, kSingle, 0, WAIT_TIMEOUT},
        {"all, no time", {unnamedSet, mutex, event, semaphore}, kAll, 0, WAIT_TIMEOUT},
        {"the mutex or an event set later", {mutex, later}, kAny, INFINITE, WAIT_OBJECT_0 + 1},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    DWORD results[kCases];
    int64_t took[kCases];
    DWORD freshResult = WAIT_FAILED;
    int64_t freshTook = -1;
    std::atomic<size_t> finished{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kCases; i++)
        threads.emplace_back([&, i] {
            const Case &c = cases[i];
            auto begun = std::chrono::steady_clock::now();
            results[i] = c.how == kSingle ? WaitForSingleObject(c.handles[0], c.ms)
                                          : WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()),
                                                                   c.handles.data(), c.how == kAll, c.ms);
            took[i] = millisecondsSince(begun);
            finished++;
        });
    threads.emplace_back([&] {
        // Once the waits above are under way: a take of an object no other process sees.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto begun = std::chrono::steady_clock::now();
        HANDLE fresh = CreateMutexW(nullptr, 0, nullptr);
        freshResult = fresh ? WaitForSingleObject(fresh, 0) : WAIT_FAILED;
        freshTook = millisecondsSince(begun);
        if (freshResult == WAIT_OBJECT_0) ReleaseMutex(fresh);
        if (fresh) CloseHandle(fresh);
        SetEvent(later);
        finished++;
    });
    while (finished.load() < threads.size() && millisecondsSince(start) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool allEnded = finished.load() == threads.size();
    kill(holder, SIGCONT);
    kill(holder, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(children.finish(holder)));
    for (auto &t : threads) t.join();

    EXPECT_TRUE(allEnded) << "waits still running after 10 s with the holder stopped";
    for (size_t i = 0; i < kCases; i++) {
        EXPECT_EQ(results[i], cases[i].expected) << cases[i].what;
        // Only a wait still held by the stopped holder runs into the 10 s window; a loaded
        // machine may slow a wait down, never that far.
        EXPECT_LT(took[i], 10000) << cases[i].what;
    }
    EXPECT_EQ(freshResult, WAIT_OBJECT_0);
    EXPECT_LT(freshTook, 1000);
    // The holder died holding the locks: its objects are as it found them.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);   // used up by the take above
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    munmap(mutexRecord, 4096);
    munmap(eventRecord, 4096);
    munmap(block, 4096);
    for (HANDLE h : {mutex, event, semaphore, unnamedSet, later}) EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(kMutexAccess, 0, wide(mutexName)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Processes changing named mutexes, named events and a shared semaphore without pause, half
// of them stopped at random points each round, wherever they are: this process's waits on
// all of those objects, single ones, for any and for all, each end while those processes are
// still stopped, whatever lock a stopped process may hold.
TEST(WinApiWaits, ProcessesStoppedAtRandomKeepNoWaitPastItsTimeout) {
    constexpr int kHammers = 6, kStopped = 3, kStopRounds = 30;
    constexpr DWORD kShortWaitMs = 200;
    const std::u16string names[] = {nameFor("random-mutex-a"), nameFor("random-mutex-b"),
                                    nameFor("random-event-a"), nameFor("random-event-b")};
    HANDLE objects[5];
    for (int k = 0; k < 2; k++) objects[k] = CreateMutexW(nullptr, 0, wide(names[k]));
    for (int k = 2; k < 4; k++) objects[k] = CreateEventW(nullptr, 0, 0, wide(names[k]));   // auto-reset
    objects[4] = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    for (HANDLE h : objects) ASSERT_NE(h, nullptr);
    const HANDLE &semaphore = objects[4];

    Children children;
    std::vector<pid_t> hammers;
    for (int c = 0; c < kHammers; c++) {
        // Forked children share the handles: the names' records and the semaphore's block.
        pid_t pid = children.start([&, c] {
            for (unsigned i = static_cast<unsigned>(c);; i++) {
                HANDLE mutex = objects[i % 2], event = objects[2 + i / 2 % 2];
                if (WaitForSingleObject(mutex, 50) == WAIT_OBJECT_0 && !ReleaseMutex(mutex)) return 1;
                if (!SetEvent(event)) return 2;
                const HANDLE pair[] = {mutex, event};
                DWORD r = WaitForMultipleObjects(2, pair, i % 3 == 0, 50);
                if (r == WAIT_OBJECT_0 && !ReleaseMutex(mutex)) return 3;   // the mutex was among what it took
                if (!ResetEvent(event)) return 4;
                if (WaitForSingleObject(semaphore, 50) == WAIT_OBJECT_0 && !ReleaseSemaphore(semaphore, 1, nullptr))
                    return 5;
            }
        });
        ASSERT_GT(pid, 0);
        hammers.push_back(pid);
    }
    unsigned seed = static_cast<unsigned>(getpid());
    int late = 0;
    for (int round = 0; round < kStopRounds; round++) {
        std::vector<pid_t> stopped;
        while (stopped.size() < kStopped) {
            pid_t pid = hammers[rand_r(&seed) % kHammers];
            bool already = false;
            for (pid_t s : stopped) already = already || s == pid;
            if (already) continue;
            usleep(static_cast<useconds_t>(rand_r(&seed) % 3000));
            kill(pid, SIGSTOP);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
            ASSERT_TRUE(WIFSTOPPED(status)) << status;
            stopped.push_back(pid);
        }
        // Waits on every kind at once, in threads of their own; what they take goes back.
        std::atomic<int> ended{0};
        std::thread waits[3];
        for (int w = 0; w < 3; w++)
            waits[w] = std::thread([&, w] {
                DWORD r = w == 0 ? WaitForSingleObject(objects[round % 5], kShortWaitMs)
                                 : WaitForMultipleObjects(5, objects, w == 2, kShortWaitMs);
                for (int k = 0; k < 5; k++) {
                    bool taken = w == 2 ? r == WAIT_OBJECT_0 : (w == 0 ? r == WAIT_OBJECT_0 && k == round % 5
                                                                      : r == WAIT_OBJECT_0 + static_cast<DWORD>(k));
                    if (taken && k < 2) ReleaseMutex(objects[k]);
                    if (taken && k == 4) ReleaseSemaphore(semaphore, 1, nullptr);
                }
                ended++;
            });
        // The stopped ones go on after the waits, or after a while when a wait is still held.
        // A wait counts as late only when it has not ended by then: one held by a stopped
        // process ends only once that process goes on, while a wait that a loaded machine slows
        // down still ends well inside the window.
        const auto started = std::chrono::steady_clock::now();
        while (ended.load() < 3 && millisecondsSince(started) < 25 * static_cast<int64_t>(kShortWaitMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        late += 3 - ended.load();
        for (pid_t pid : stopped) kill(pid, SIGCONT);
        for (auto &t : waits) t.join();
    }
    for (pid_t pid : hammers) kill(pid, SIGKILL);
    for (pid_t pid : hammers) EXPECT_TRUE(WIFSIGNALED(children.finish(pid)));
    EXPECT_EQ(late, 0) << "late waits of " << 3 * kStopRounds;
    for (HANDLE h : objects) EXPECT_TRUE(CloseHandle(h));
}

// A wait for any that sees a process ended sees what the process left: a mutex one of its
// threads owned is abandoned by then. Each round a child owns the mutex and ends while this
// process looks at the mutex and then at the child, with waits of no time, without pause:
// the first wait that finds anything names the mutex, whichever thread of the child owned
// it (the first one, whose end leaves a zombie until it is reaped, or another one, which is
// gone at once), never the child alone.
TEST(WinApiWaits, WaitForAnySeesTheMutexOfAnEndedProcessAbandoned) {
    constexpr int kEndRounds = 150;
    const struct {
        const char *owner;
        bool ownThread;   // a thread of its own in the child owns the mutex
    } cases[] = {{"first thread", false}, {"second thread", true}};
    const std::u16string name = nameFor("ended-owner");
    HANDLE mutex = CreateMutexW(nullptr, 0, wide(name));
    ASSERT_NE(mutex, nullptr);
    Children children;
    for (const auto &c : cases) {
        int processOnly = 0;
        for (int round = 0; round < kEndRounds && !HasFatalFailure(); round++) {
            int owned[2], go[2];
            ASSERT_EQ(pipe(owned), 0);
            ASSERT_EQ(pipe(go), 0);
            pid_t pid = children.start([&] {
                HANDLE m = OpenMutexW(kMutexAccess, 0, wide(name));
                if (!m) return 1;
                auto take = [&] {
                    if (WaitForSingleObject(m, kWaitMs) != WAIT_OBJECT_0) _exit(2);
                    char byte = 1;
                    while (write(owned[1], &byte, 1) < 0 && errno == EINTR) {
                    }
                };
                if (c.ownThread) {
                    std::thread([&] {
                        take();
                        for (;;) pause();
                    }).detach();
                } else {
                    take();
                }
                char byte = 0;
                while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
                }
                return 0;   // ends holding it
            });
            ASSERT_GT(pid, 0);
            HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(pid));
            ASSERT_NE(process, nullptr);
            char byte = 0;
            ssize_t n;
            while ((n = read(owned[0], &byte, 1)) < 0 && errno == EINTR) {
            }
            ASSERT_EQ(n, 1) << c.owner << ", round " << round;
            while (write(go[1], &byte, 1) < 0 && errno == EINTR) {
            }
            for (int fd : {owned[0], owned[1], go[0], go[1]}) close(fd);
            const HANDLE both[] = {mutex, process};
            const auto started = std::chrono::steady_clock::now();
            DWORD r = WAIT_TIMEOUT;
            while (r == WAIT_TIMEOUT && millisecondsSince(started) < kWaitMs) r = WaitForMultipleObjects(2, both, 0, 0);
            ASSERT_TRUE(r == WAIT_ABANDONED_0 || r == WAIT_OBJECT_0 + 1) << c.owner << ", round " << round << ": " << r;
            if (r != WAIT_ABANDONED_0) {
                processOnly++;
                EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0) << c.owner << ", round " << round;
            }
            EXPECT_TRUE(ReleaseMutex(mutex));
            EXPECT_EQ(WEXITSTATUS(children.finish(pid)), 0);
            EXPECT_TRUE(CloseHandle(process));
        }
        EXPECT_EQ(processOnly, 0) << c.owner << ": rounds that saw the process end alone, of " << kEndRounds;
    }
    EXPECT_TRUE(CloseHandle(mutex));
}
}  // namespace
