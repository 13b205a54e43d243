// tests/capi/test_main.cpp: one runtime for every test of a program.
// The runtime comes up before the first test and is finalised after the last,
// so a leak or a crash in finalisation fails the program.

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "Kavrel.h"
#include "test_support.h"

namespace {
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Kv_Initialize(); }
    void TearDown() override { ASSERT_EQ(Kv_FinalizeEx(), 0); }
};
}  // namespace

#if KV_TEST_SANITIZED
// The sanitizer's runtime keeps no lock of its own across fork(): a child forked while
// another thread is inside malloc, free or a thread's start would wait on that lock for
// good. Its locks are taken around every fork, innermost: this handler is registered before
// any library's initialiser runs (the program's pre-initialisers come first), so its
// prepare step runs after every other handler's, when no other lock is wanted any more.
// The runtime's own entries for this, where it has them, are found by name.
namespace __lsan {
void LockThreadRegistry() __attribute__((weak));
void UnlockThreadRegistry() __attribute__((weak));
void LockAllocator() __attribute__((weak));
void UnlockAllocator() __attribute__((weak));
}  // namespace __lsan
namespace __sanitizer {
void InternalAllocatorLock() __attribute__((weak));
void InternalAllocatorUnlock() __attribute__((weak));
void StackDepotLockAll() __attribute__((weak));
void StackDepotUnlockAll() __attribute__((weak));
}  // namespace __sanitizer

namespace {

bool haveSanitizerLocks() {
    return __lsan::LockThreadRegistry && __lsan::UnlockThreadRegistry && __lsan::LockAllocator &&
           __lsan::UnlockAllocator && __sanitizer::InternalAllocatorLock && __sanitizer::InternalAllocatorUnlock &&
           __sanitizer::StackDepotLockAll && __sanitizer::StackDepotUnlockAll;
}

// Unlocking the stack depot writes its whole table, megabytes. Just after a fork every page
// of it is shared with the child and the first writer copies it; a copy in the parent, whose
// other threads go on running, makes the host flush their TLBs each time, and that was most
// of a forking test's time. So the child unlocks first and says so on a page the two share;
// the parent waits for that (a second at most: a child may die first) and then finds every
// page of the table its own.
std::atomic<uint32_t> *childUnlocked = nullptr;

void waitForChildUnlock() {
    if (childUnlocked == nullptr) return;
    timespec now{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += 1;
    while (childUnlocked->load() == 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (end.tv_sec - now.tv_sec) * 1000000000L + (end.tv_nsec - now.tv_nsec);
        if (left <= 0) return;
        timespec wait{left / 1000000000L, left % 1000000000L};
        syscall(SYS_futex, childUnlocked, FUTEX_WAIT, 0, &wait, nullptr, 0);
    }
}

void lockSanitizer() {
    __lsan::LockThreadRegistry();
    __lsan::LockAllocator();
    __sanitizer::InternalAllocatorLock();
    __sanitizer::StackDepotLockAll();
    if (childUnlocked != nullptr) childUnlocked->store(0);
}

void unlockSanitizer() {
    __sanitizer::StackDepotUnlockAll();
    __sanitizer::InternalAllocatorUnlock();
    __lsan::UnlockAllocator();
    __lsan::UnlockThreadRegistry();
}

void unlockInParent() {
    waitForChildUnlock();
    unlockSanitizer();
}

void unlockInChild() {
    unlockSanitizer();
    if (childUnlocked != nullptr) {
        childUnlocked->store(1);
        syscall(SYS_futex, childUnlocked, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
}

bool sanitizerForkSafe = false;

void registerSanitizerForkLocks() {
    if (!haveSanitizerLocks()) return;
    void *page = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) childUnlocked = new (page) std::atomic<uint32_t>(0);
    if (pthread_atfork(lockSanitizer, unlockInParent, unlockInChild) == 0) sanitizerForkSafe = true;
}

__attribute__((section(".preinit_array"), used)) void (*const registerEarly)() = registerSanitizerForkLocks;

}  // namespace

bool kvtest::forkSafeAllocator() { return sanitizerForkSafe; }
#else
bool kvtest::forkSafeAllocator() { return true; }
#endif

int main(int argc, char **argv) {
    // Whatever the tests, gtest's captured streams and the programs the tests start put in the
    // temporary folder lands in one of this program's own, which goes when the program ends.
    kvtest::TempDir programFolder("kvtest-program");
    setenv("TMPDIR", programFolder.path().c_str(), 1);
    // The library the runtime and those programs import is the source tree's, which stays as
    // it is, also when a test program runs outside CTest.
    setenv("KAVRELDONTWRITEBYTECODE", "1", 0);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
    return RUN_ALL_TESTS();
}
