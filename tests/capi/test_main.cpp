// tests/capi/test_main.cpp: one runtime for every test of a program.
// The runtime comes up before the first test and is finalised after the last,
// so a leak or a crash in finalisation fails the program.

#include <gtest/gtest.h>

#include <pthread.h>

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

void lockSanitizer() {
    __lsan::LockThreadRegistry();
    __lsan::LockAllocator();
    __sanitizer::InternalAllocatorLock();
    __sanitizer::StackDepotLockAll();
}

void unlockSanitizer() {
    __sanitizer::StackDepotUnlockAll();
    __sanitizer::InternalAllocatorUnlock();
    __lsan::UnlockAllocator();
    __lsan::UnlockThreadRegistry();
}

bool sanitizerForkSafe = false;

void registerSanitizerForkLocks() {
    if (haveSanitizerLocks() && pthread_atfork(lockSanitizer, unlockSanitizer, unlockSanitizer) == 0)
        sanitizerForkSafe = true;
}

__attribute__((section(".preinit_array"), used)) void (*const registerEarly)() = registerSanitizerForkLocks;

}  // namespace

bool kvtest::forkSafeAllocator() { return sanitizerForkSafe; }
#else
bool kvtest::forkSafeAllocator() { return true; }
#endif

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
    return RUN_ALL_TESTS();
}
