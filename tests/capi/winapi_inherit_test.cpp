// tests/capi/winapi_inherit_test.cpp: the shared semaphores a program started with its
// handles inherited is handed. Each copy is made while its handle is held, so a close in
// another thread meanwhile never turns a copy into some other descriptor; a semaphore this
// process was handed under its parent's value is found and handed on in turn.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../windows/winapi.h"
#include "../../windows/winapi_sync.h"

namespace {

using namespace kv::win;

/// Whether the descriptor holds a shared semaphore's block (a sealed memfd of one page).
bool isSemaphoreBlock(int fd) {
    struct stat st;
    int seals = fcntl(fd, F_GET_SEALS);
    return fstat(fd, &st) == 0 && st.st_size == 4096 && seals >= 0 && (seals & F_SEAL_GROW) != 0;
}

void freeCopies(SemaphoreCopy *copies, size_t count) {
    for (size_t i = 0; i < count; i++) close(copies[i].fd);
    free(copies);
}

TEST(WinApiInherit, OnlyInheritableSemaphoresAreCopied) {
    HANDLE in = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE out = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(SetHandleInformation(in, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    SemaphoreCopy *copies = nullptr;
    size_t count = 0;
    ASSERT_TRUE(InheritableSemaphoreCopies(&copies, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(copies[0].value, in);
    EXPECT_TRUE(isSemaphoreBlock(copies[0].fd));
    EXPECT_NE(fcntl(copies[0].fd, F_GETFD) & FD_CLOEXEC, 0);   // this process never leaks it
    freeCopies(copies, count);

    ASSERT_TRUE(SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(InheritableSemaphoreCopies(&copies, &count));
    EXPECT_EQ(count, 0u);
    freeCopies(copies, count);
    CloseHandle(in);
    CloseHandle(out);
}

// Another thread makes inheritable semaphores and closes them while copies are taken: every
// copy is a semaphore block, and the one semaphore that stays open is in every set.
TEST(WinApiInherit, CopiesStayWholeWhileHandlesClose) {
    HANDLE kept = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(SetHandleInformation(kept, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        constexpr int kBatch = 32;
        HANDLE made[kBatch];
        int others[kBatch];
        for (int i = 0; i < 250 && !stop.load(); i++) {
            for (HANDLE &h : made) {
                h = CreateSemaphoreA(nullptr, 0, 1, nullptr);
                if (h) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            }
            for (HANDLE h : made)
                if (h) CloseHandle(h);
            // The numbers just closed are taken at once by other files, so a copy made from
            // a closed block's descriptor would be of one of them.
            for (int &fd : others) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            for (int fd : others)
                if (fd >= 0) close(fd);
        }
        stop.store(true);
    });
    for (int round = 0; round < 100000 && !stop.load(); round++) {
        SemaphoreCopy *copies = nullptr;
        size_t count = 0;
        bool made = InheritableSemaphoreCopies(&copies, &count);
        EXPECT_TRUE(made) << round;
        if (!made) break;
        bool sawKept = false;
        for (size_t i = 0; i < count; i++) {
            EXPECT_TRUE(isSemaphoreBlock(copies[i].fd)) << round;
            sawKept |= copies[i].value == kept;
        }
        EXPECT_TRUE(sawKept) << round;
        freeCopies(copies, count);
    }
    stop.store(true);
    churn.join();
    CloseHandle(kept);
}

// A semaphore handed over under a value of a row this process never reached: it is
// inheritable here, and found for a program this process starts.
TEST(WinApiInherit, AdoptedSemaphoreIsHandedOnAgain) {
    HANDLE source = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    ASSERT_TRUE(source);
    int fd = SharedSemaphoreDescriptorCopy(source);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);   // as a parent's start leaves it
    // Tag bit 48, generation 1, a row near the end of the table.
    const uint64_t value = (uint64_t{1} << 48) | (uint64_t{1} << 22) | (uint64_t{1000000} << 2);
    char list[64];
    snprintf(list, sizeof list, "%llx:%d;", static_cast<unsigned long long>(value), fd);
    SemaphoreAdoptInherited(list);
    auto adopted = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(adopted, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);

    SemaphoreCopy *copies = nullptr;
    size_t count = 0;
    ASSERT_TRUE(InheritableSemaphoreCopies(&copies, &count));
    bool found = false;
    for (size_t i = 0; i < count; i++) found |= copies[i].value == adopted;
    EXPECT_TRUE(found);
    freeCopies(copies, count);
    CloseHandle(adopted);
    CloseHandle(source);
}

}  // namespace
