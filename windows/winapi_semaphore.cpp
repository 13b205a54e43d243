// windows/winapi_semaphore.cpp: semaphores that other processes can share. The handle is a
// descriptor of a small shared memory block holding the count and the maximum; a child that
// inherits the descriptor (or is handed a duplicate) maps the same block and so sees the same
// count. Waiters sleep on the count word with a shared futex, so a release in any process
// wakes them.

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "winapi.h"
#include "winapi_handles.h"
#include "winapi_sync.h"

namespace kv::win {
namespace {

constexpr uint32_t kSharedSemaphoreMagic = 0x6D53764Bu;   // "KvSm"
constexpr size_t kBlockSize = 4096;

struct SharedBlock {
    uint32_t magic;
    std::atomic<int32_t> count;
    int32_t maximum;
};

// The block behind the handle, mapped for one operation (unmapped by the caller), or null
// when the handle is not a shared semaphore.
SharedBlock *mapBlock(HANDLE h) noexcept {
    int fd = fdOfHandle(h);
    if (fd < 0) return nullptr;
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return nullptr;
    uint32_t magic = 0;
    if (pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic != kSharedSemaphoreMagic)
        return nullptr;
    void *p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedBlock *>(p);
}

void unmapBlock(SharedBlock *b) noexcept { munmap(b, kBlockSize); }

bool tryTake(SharedBlock *b) noexcept {
    int32_t c = b->count.load(std::memory_order_acquire);
    while (c > 0)
        if (b->count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return true;
    return false;
}

int64_t monotonicNs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

HANDLE CreateSemaphoreA(void *attributes, LONG initial, LONG maximum, const char *name) noexcept {
    if (attributes != nullptr || name != nullptr || maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = static_cast<int>(syscall(SYS_memfd_create, "kv-semaphore", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SharedBlock block{};
    block.magic = kSharedSemaphoreMagic;
    block.count.store(initial);
    block.maximum = maximum;
    if (ftruncate(fd, kBlockSize) < 0 || pwrite(fd, &block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handleOfFd(fd);
}

int IsSharedSemaphore(HANDLE h) noexcept {
    SharedBlock *b = mapBlock(h);
    if (b == nullptr) return 0;
    unmapBlock(b);
    return 1;
}

BOOL ReleaseSharedSemaphore(HANDLE h, LONG count, LONG *previous) noexcept {
    SharedBlock *b = mapBlock(h);
    if (b == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (count <= 0) {
        unmapBlock(b);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int32_t c = b->count.load(std::memory_order_acquire);
    do {
        if (count > b->maximum - c) {
            unmapBlock(b);
            SetLastError(ERROR_TOO_MANY_POSTS);
            return 0;
        }
    } while (!b->count.compare_exchange_weak(c, c + count, std::memory_order_acq_rel));
    if (previous) *previous = c;
    syscall(SYS_futex, reinterpret_cast<int32_t *>(&b->count), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    unmapBlock(b);
    NotifyWaiters();   // waits on several objects in this process look again
    return 1;
}

DWORD WaitSharedSemaphore(HANDLE h, DWORD milliseconds) noexcept {
    SharedBlock *b = mapBlock(h);
    if (b == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const int64_t deadline = milliseconds == INFINITE ? INT64_MAX : monotonicNs() + int64_t{milliseconds} * 1000000;
    for (;;) {
        if (tryTake(b)) break;
        timespec rel{};
        const timespec *bound = nullptr;
        if (deadline != INT64_MAX) {
            int64_t left = deadline - monotonicNs();
            if (left <= 0) {
                unmapBlock(b);
                return WAIT_TIMEOUT;
            }
            rel.tv_sec = left / 1000000000;
            rel.tv_nsec = left % 1000000000;
            bound = &rel;
        }
        syscall(SYS_futex, reinterpret_cast<int32_t *>(&b->count), FUTEX_WAIT, 0, bound, nullptr, 0);
    }
    unmapBlock(b);
    return WAIT_OBJECT_0;
}

}  // namespace kv::win
