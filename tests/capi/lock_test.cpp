// tests/capi/lock_test.cpp: the one-byte mutex, events, once-flags, the recursive and the
// reader-writer mutex, and the parking lot under them, exercised by plain OS threads
// (no thread state, so nothing here touches the interpreter lock).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Kavrel.h"
#include "internal/lock.h"
#include "internal/parking_lot.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtest::queuedMs;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Releases the interpreter lock around waits for helper threads that may need it.
struct WithoutGil {
    KvThreadState *saved = KvEval_SaveThread();
    ~WithoutGil() { KvEval_RestoreThread(saved); }
};

TEST(Mutex, TryOnHeldMutexFailsAtOnceWithoutMarkingWaiters) {
    KvMutex m{};
    KvMutex_Lock(&m);
    int64_t queued = queuedMs();
    auto start = Clock::now();
    EXPECT_EQ(_KvMutex_LockTimed(&m, 0, 0), KvLock_FAILURE);
    EXPECT_LT(msSince(start) - (queuedMs() - queued), 50);
    EXPECT_EQ(m._bits, _Kv_LOCKED);
    KvMutex_Unlock(&m);
    EXPECT_EQ(m._bits, 0);
    EXPECT_FALSE(KvMutex_IsLocked(&m));
}

TEST(Mutex, TimedLockGivesUpAfterItsTimeout) {
    KvMutex m{};
    KvMutex_Lock(&m);
    auto start = Clock::now();
    EXPECT_EQ(_KvMutex_LockTimed(&m, 20'000'000, 0), KvLock_FAILURE);
    EXPECT_GE(msSince(start), 19);
    KvMutex_Unlock(&m);
}

TEST(Mutex, ContendedIncrementsAreNeverLost) {
    WithoutGil released;
    KvMutex m{};
    int64_t counter = 0;
    constexpr int kThreads = 6, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                KvMutex_Lock(&m);
                counter++;
                KvMutex_Unlock(&m);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
    EXPECT_EQ(m._bits, 0);
}

TEST(MutexDeathTest, UnlockingAFreeMutexIsFatal) {
    KvMutex m{};
    EXPECT_DEATH(KvMutex_Unlock(&m), "unlocking mutex that is not locked");
}

TEST(Event, WakesEveryWaiterAndTimesOutWhenNeverSet) {
    KvEvent never{};
    auto start = Clock::now();
    EXPECT_EQ(KvEvent_WaitTimed(&never, 10'000'000, 0), 0);
    EXPECT_GE(msSince(start), 9);

    KvEvent e{};
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++) waiters.emplace_back([&] {
        KvEvent_Wait(&e);
        woken++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0);
    _KvEvent_Notify(&e);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(_KvEvent_IsSet(&e));
    EXPECT_EQ(KvEvent_WaitTimed(&e, 0, 0), 1);
}

TEST(OnceFlag, FailedRunIsRetriedSuccessfulRunIsFinal) {
    struct Run {
        int calls = 0;
        int result = -1;
    } run;
    auto fn = [](void *arg) -> int {
        auto *r = static_cast<Run *>(arg);
        r->calls++;
        return r->result;
    };
    _KvOnceFlag flag{};
    EXPECT_EQ(_KvOnceFlag_CallOnce(&flag, fn, &run), -1);
    EXPECT_EQ(flag.v, 0);
    run.result = 0;
    EXPECT_EQ(_KvOnceFlag_CallOnce(&flag, fn, &run), 0);
    EXPECT_EQ(_KvOnceFlag_CallOnce(&flag, fn, &run), 0);
    EXPECT_EQ(run.calls, 2);
    EXPECT_EQ(flag.v, _Kv_ONCE_INITIALIZED);
}

TEST(OnceFlag, ConcurrentCallersWaitForTheOneRun) {
    WithoutGil released;
    _KvOnceFlag flag{};
    std::atomic<int> calls{0};
    auto fn = [](void *arg) -> int {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
        return 0;
    };
    std::vector<std::thread> threads;
    std::atomic<int> sawDone{0};
    for (int i = 0; i < 4; i++) threads.emplace_back([&] {
        if (_KvOnceFlag_CallOnce(&flag, fn, &calls) == 0 && calls.load() == 1) sawDone++;
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sawDone.load(), 4);
}

TEST(RecursiveMutex, NeedsAsManyReleasesAndOnlyFromTheOwner) {
    _KvRecursiveMutex m{};
    for (int i = 0; i < 3; i++) _KvRecursiveMutex_Lock(&m);
    EXPECT_TRUE(_KvRecursiveMutex_IsLockedByCurrentThread(&m));
    int otherRelease = 0, otherOwns = 1;
    std::thread([&] {
        otherRelease = _KvRecursiveMutex_TryRelease(&m);
        otherOwns = _KvRecursiveMutex_IsLockedByCurrentThread(&m);
    }).join();
    EXPECT_EQ(otherRelease, -1);
    EXPECT_EQ(otherOwns, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(KvMutex_IsLocked(&m.mutex)) << i;
        EXPECT_EQ(_KvRecursiveMutex_TryRelease(&m), 0);
    }
    EXPECT_FALSE(KvMutex_IsLocked(&m.mutex));
    EXPECT_EQ(_KvRecursiveMutex_TryRelease(&m), -1);
}

TEST(RecursiveMutexDeathTest, ReleaseByANonOwnerIsFatal) {
    _KvRecursiveMutex m{};
    EXPECT_DEATH(_KvRecursiveMutex_Unlock(&m), "not owned by the current thread");
}

TEST(RWMutex, ReaderArrivingAfterAParkedWriterWaitsForIt) {
    WithoutGil released;
    _KvRWMutex rw{};
    std::string order;
    KvMutex orderLock{};
    auto log = [&](char c) {
        KvMutex_Lock(&orderLock);
        order += c;
        KvMutex_Unlock(&orderLock);
    };
    _KvRWMutex_RLock(&rw);
    std::thread writer([&] {
        _KvRWMutex_Lock(&rw);
        log('W');
        _KvRWMutex_Unlock(&rw);
    });
    while (!(__atomic_load_n(&rw.bits, __ATOMIC_ACQUIRE) & 2)) std::this_thread::yield();
    std::thread reader([&] {
        _KvRWMutex_RLock(&rw);
        log('R');
        _KvRWMutex_RUnlock(&rw);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(order, "");
    _KvRWMutex_RUnlock(&rw);
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WR");
    EXPECT_EQ(rw.bits, 0u);
}

TEST(RWMutex, WritersExcludeEveryoneReadersShare) {
    WithoutGil released;
    _KvRWMutex rw{};
    std::atomic<int> readersInside{0}, maxReaders{0};
    int64_t value = 0;
    bool torn = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                if ((i + t) % 3 == 0) {
                    _KvRWMutex_Lock(&rw);
                    if (readersInside.load() != 0) torn = true;
                    value++;
                    _KvRWMutex_Unlock(&rw);
                } else {
                    _KvRWMutex_RLock(&rw);
                    int n = ++readersInside;
                    int prev = maxReaders.load();
                    while (n > prev && !maxReaders.compare_exchange_weak(prev, n)) {
                    }
                    (void)value;
                    --readersInside;
                    _KvRWMutex_RUnlock(&rw);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(value, 4000);
    EXPECT_EQ(rw.bits, 0u);
}

TEST(ParkingLot, ParkReturnsAtOnceWhenTheValueDiffers) {
    uint32_t word = 7, expected = 8;
    int64_t queued = queuedMs();
    auto start = Clock::now();
    EXPECT_EQ(_KvParkingLot_Park(&word, &expected, sizeof word, -1, nullptr, 0), kKvParkAgain);
    EXPECT_LT(msSince(start) - (queuedMs() - queued), 50);
}

TEST(ParkingLot, TimeoutIsRoundedUpToWholeMilliseconds) {
    uint8_t byte = 1, expected = 1;
    int64_t queued = queuedMs();
    auto start = Clock::now();
    EXPECT_EQ(_KvParkingLot_Park(&byte, &expected, 1, 2'500'000, nullptr, 0), kKvParkTimeout);
    int64_t ms = msSince(start);
    EXPECT_GE(ms, 2);
    EXPECT_LT(ms - (queuedMs() - queued), 200);
}

struct UnparkSeen {
    void *parkArg = reinterpret_cast<void *>(1);
    char tag = 0;             // copied while the parked thread is still parked
    int more = -1;
};

void recordUnpark(void *arg, void *parkArg, int more) {
    auto *seen = static_cast<UnparkSeen *>(arg);
    seen->parkArg = parkArg;
    if (parkArg) seen->tag = *static_cast<char *>(parkArg);
    seen->more = more;
}

/// Whether thread `tid` of this process sleeps in the host's kernel (its state S), where a
/// parked thread waits.
bool threadSleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

TEST(ParkingLot, WaitersWakeInArrivalOrderAndUnparkWithoutWaiterSaysSo) {
    uint64_t word = 1;
    UnparkSeen none;
    _KvParkingLot_Unpark(&word, recordUnpark, &none);
    EXPECT_EQ(none.parkArg, nullptr);
    EXPECT_EQ(none.more, 0);

    // Unpark reports a waiter through its park argument. The second thread starts once the
    // first sleeps in its park, as the host shows the thread's state: a loaded machine may
    // take long to get it there, which no fixed pause allows for. A first park that times out
    // at once makes the thread's semaphore, so that the park after it sleeps nowhere else.
    // Whatever the first unpark leaves is released before the joins, so a thread that never
    // parks fails the order check instead of hanging the test.
    std::atomic<pid_t> tids[2] = {0, 0};
    auto startAndPark = [&](char tag, std::atomic<pid_t> &tid) {
        std::thread t([&, tag] {
            uint64_t expected = 1, other = 1;
            (void)_KvParkingLot_Park(&other, &expected, sizeof other, 0, nullptr, 0);
            char arg = tag;
            tid = gettid();
            while (_KvParkingLot_Park(&word, &expected, sizeof word, -1, &arg, 0) != kKvParkOk) {
            }
        });
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!(tid.load() != 0 && threadSleeps(tid.load())) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return t;
    };
    std::thread a = startAndPark('a', tids[0]);
    std::thread b = startAndPark('b', tids[1]);
    UnparkSeen first;
    _KvParkingLot_Unpark(&word, recordUnpark, &first);
    _KvParkingLot_UnparkAll(&word);
    a.join();
    b.join();
    EXPECT_NE(first.parkArg, nullptr);
    EXPECT_EQ(first.tag, 'a');
    EXPECT_EQ(first.more, 1);
}


void ignoreUnpark(void *, void *, int) {}

// Timed-out parkers lock their bucket while wakers take entries out of it and other threads
// contend for the bucket too: every wake-up must reach the wait it was meant for. Counts, not
// time, bound the run; the wakers only pace themselves so that wakes and time-outs meet.
TEST(ParkingLot, TimeoutsRacingWakeUpsInOneBucketStayConsistent) {
    constexpr int kParkers = 24, kWakers = 12, kParksEach = 3000, kAddresses = 4;
    // Addresses 257 words apart share one bucket of the parking lot's table.
    static uint32_t words[257 * kAddresses];
    std::atomic<int> parkersLeft{kParkers};
    std::atomic<long> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParkers; i++) {
        threads.emplace_back([&, i] {
            uint32_t expected = 0;
            for (int n = 0; n < kParksEach; n++) {
                int rc = _KvParkingLot_Park(&words[257 * (i % kAddresses)], &expected, sizeof expected, 1,
                                            nullptr, 0);
                if (rc == kKvParkOk) woken++;
                else EXPECT_EQ(rc, kKvParkTimeout);
            }
            parkersLeft--;
        });
    }
    for (int i = 0; i < kWakers; i++) {
        threads.emplace_back([&, i] {
            unsigned x = static_cast<unsigned>(i) + 1;
            while (parkersLeft.load() > 0) {
                x = x * 1103515245u + 12345u;
                auto until = Clock::now() + std::chrono::microseconds(950 + (x >> 16) % 100);
                while (Clock::now() < until) {
                }
                _KvParkingLot_Unpark(&words[257 * ((x >> 8) % kAddresses)], ignoreUnpark, nullptr);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_GT(woken.load(), 0);
}

}  // namespace
