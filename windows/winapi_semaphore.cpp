// windows/winapi_semaphore.cpp: semaphores that other processes can share. The handle is a
// kernel-object handle of the handle table, like any other semaphore's, so every wait takes
// it and no descriptor call mistakes it for a file. Its record keeps a small shared memory
// block (a sealed memfd) holding the count and the maximum; a process that maps the same
// block sees the same count. Waiters sleep on the count word with a shared futex, so a
// release in any process wakes them. Every change of the count holds the block's lock with the
// take lock (winapi_sync.h), so that a wait for all looks at the count and takes one in the
// same step as its other objects, as every process sees it.
//
// A started program is handed the semaphore by value, as an inherited Windows handle keeps
// its value in the child: CreateProcessW passes the block's descriptor and names the pair
// (handle value, descriptor) in an environment entry, and the child's library takes the
// handle under that same value as it loads, before it makes handles of its own. A program
// forked without exec has the table and the mapping already.

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <pthread.h>
#include <new>

#include "winapi.h"
#include "winapi_handles.h"
#include "winapi_objects.h"
#include "winapi_sync.h"

namespace kv::win {
namespace {

constexpr uint32_t kSharedSemaphoreMagic = 0x6E53764Bu;   // "KvSn": the block with its lock
constexpr size_t kBlockSize = 4096;

using SharedBlock = SharedSemaphoreBlock;

}  // namespace

struct SharedSemaphore {
    int fd;               // the block's memfd, close-on-exec: a start hands on a copy
    SharedBlock *block;   // mapped for the record's life
    uint64_t inode;       // the memfd's, the same in every process that maps the block
};

namespace {

void destroySemaphore(void *record) noexcept {
    auto *s = static_cast<SharedSemaphore *>(record);
    munmap(s->block, kBlockSize);
    close(s->fd);
    delete s;
}

/// The block of a descriptor that holds a shared semaphore, mapped, or null when it holds
/// none: the sealed size and the magic word keep any other file from being taken for one.
SharedBlock *mapBlock(int fd) noexcept {
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return nullptr;
    uint32_t magic = 0;
    if (pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic != kSharedSemaphoreMagic)
        return nullptr;
    void *p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedBlock *>(p);
}

/// The record around a descriptor and its mapped block, which it now owns. Null when out
/// of memory (nothing taken then).
SharedSemaphore *newRecord(int fd, SharedBlock *block) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    auto *s = new (std::nothrow) SharedSemaphore;
    if (s) *s = SharedSemaphore{fd, block, static_cast<uint64_t>(st.st_ino)};
    return s;
}

/// Wakes every wait on the count, in any process that maps the block: the count went up.
void wakeCountWaiters(SharedBlock *b) noexcept {
    syscall(SYS_futex, reinterpret_cast<int32_t *>(&b->count), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

/// Takes one "value:descriptor" pair of the entry; a pair that names no semaphore block is
/// left alone (its descriptor may be anything), so any text is safe here. A descriptor the
/// parent hands over arrives without close-on-exec; one that has it is this process's own,
/// or an earlier pair of the list took it, and two records must never own one descriptor.
void adoptOne(uint64_t value, int fd) noexcept {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) return;
    SharedBlock *block = mapBlock(fd);
    if (!block) return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);   // the record's own: a start hands on a copy
    SharedSemaphore *s = newRecord(fd, block);
    if (!s || !InsertObjectAt(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), ObjectType::SharedSemaphore, s,
                              destroySemaphore)) {
        // The value is taken here already: the block is nobody's, and the parent's handle
        // is not this process's to keep.
        if (s) destroySemaphore(s);
        else {
            munmap(block, kBlockSize);
            close(fd);
        }
        return;
    }
    // Inheritable here too, as the handle was when it was handed on: a program this one
    // starts with its handles inherited gets it in turn.
    MarkObject(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), kMarkInherit);
}

void adoptListed(const char *list) noexcept {
    const char *p = list;
    while (*p) {
        char *end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(p, &end, 16);
        if (errno || end == p || *end != ':') return;
        p = end + 1;
        long fd = strtol(p, &end, 10);
        if (errno || end == p || *end != ';' || fd < 3 || fd > INT_MAX) return;
        p = end + 1;
        adoptOne(value, static_cast<int>(fd));
    }
}

/// Consumes the entry, in whatever letter case, as the library loads, before Kavrel code or a
/// program this process starts could see it.
struct InheritedSemaphores {
    InheritedSemaphores() noexcept {
        char *list = TakeEnvironmentEntry(kSemaphoreInheritanceName);
        if (!list) return;
        adoptListed(list);
        free(list);
    }
} inheritedSemaphores;

}  // namespace

void SemaphoreAdoptInherited(const char *list) noexcept { adoptListed(list); }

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
    SharedBlock *mapped = nullptr;
    if (ftruncate(fd, kBlockSize) < 0 || pwrite(fd, &block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0 || !(mapped = mapBlock(fd))) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InitSharedLock(&mapped->lock);   // nobody else maps the block yet
    SharedSemaphore *s = newRecord(fd, mapped);
    if (!s) {
        munmap(mapped, kBlockSize);
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = InsertObject(ObjectType::SharedSemaphore, s, destroySemaphore);
    if (!h) destroySemaphore(s);
    return h;
}

int IsSharedSemaphore(HANDLE h) noexcept { return ObjectTypeOf(h) == ObjectType::SharedSemaphore; }

int SharedSemaphoreDescriptorCopy(HANDLE h) noexcept {
    ObjectRef<SharedSemaphore> s(h, ObjectType::SharedSemaphore);
    return s ? fcntl(s->fd, F_DUPFD_CLOEXEC, 3) : -1;
}

namespace {

struct CopyList {
    SemaphoreCopy *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    int error = 0;   // errno of the first copy that failed; the walk then copies nothing more
};

void copyInheritable(HANDLE h, void *record, void *context) noexcept {
    auto *list = static_cast<CopyList *>(context);
    if (list->error) return;
    if (list->count == list->capacity) {
        size_t grown = list->capacity ? 2 * list->capacity : 8;
        auto *items = static_cast<SemaphoreCopy *>(realloc(list->items, grown * sizeof(SemaphoreCopy)));
        if (!items) {
            list->error = ENOMEM;
            return;
        }
        list->items = items;
        list->capacity = grown;
    }
    int fd = fcntl(static_cast<SharedSemaphore *>(record)->fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        list->error = errno;
        return;
    }
    list->items[list->count++] = SemaphoreCopy{h, fd};
}

}  // namespace

bool InheritableSemaphoreCopies(SemaphoreCopy **copies, size_t *count) noexcept {
    CopyList list;
    ForEachMarkedObject(ObjectType::SharedSemaphore, kMarkInherit, copyInheritable, &list);
    if (list.error) {
        for (size_t i = 0; i < list.count; i++) close(list.items[i].fd);
        free(list.items);
        *copies = nullptr;
        *count = 0;
        errno = list.error;
        return false;
    }
    *copies = list.items;
    *count = list.count;
    return true;
}

BOOL ReleaseSharedSemaphore(HANDLE h, LONG count, LONG *previous) noexcept {
    ObjectRef<SharedSemaphore> s(h, ObjectType::SharedSemaphore);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SharedBlock *b = s->block;
    int32_t c;
    {
        TakeLock lock(s.get(), LockWait::Always);
        c = b->count.load(std::memory_order_acquire);
        if (count > b->maximum - c) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return 0;
        }
        b->count.store(c + count, std::memory_order_release);
    }
    if (previous) *previous = c;
    wakeCountWaiters(b);
    NotifyWaiters();   // waits on several objects in this process look again
    return 1;
}

DWORD WaitSharedSemaphore(HANDLE h, DWORD milliseconds) noexcept {
    // The reference keeps the block mapped while the wait sleeps, also when another thread
    // closes the handle meanwhile.
    ObjectRef<SharedSemaphore> s(h, ObjectType::SharedSemaphore);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    SharedBlock *b = s->block;
    const int64_t deadline = milliseconds == INFINITE ? INT64_MAX : MonotonicNs() + int64_t{milliseconds} * 1000000;
    for (;;) {
        DWORD r = TryTakeSharedSemaphore(s.get());
        if (r == WAIT_OBJECT_0) return WAIT_OBJECT_0;
        if (r == kWaitLockBusy) {
            // A count may be there, so the count word would not keep this wait asleep.
            if (deadline != INT64_MAX && MonotonicNs() >= deadline) return WAIT_TIMEOUT;
            SleepWhileLockBusy(deadline);
            continue;
        }
        timespec rel{};
        const timespec *bound = nullptr;
        if (deadline != INT64_MAX) {
            int64_t left = deadline - MonotonicNs();
            if (left <= 0) return WAIT_TIMEOUT;
            rel.tv_sec = left / 1000000000;
            rel.tv_nsec = left % 1000000000;
            bound = &rel;
        }
        syscall(SYS_futex, reinterpret_cast<int32_t *>(&b->count), FUTEX_WAIT, 0, bound, nullptr, 0);
    }
}

bool LockSharedSemaphore(SharedSemaphore *s, LockWait wait) noexcept {
    // Each step is a whole change of the count, so a holder that died left it usable.
    if (wait == LockWait::UnlessStopped) return TakeSharedLockUnlessStopped(&s->block->lock);
    TakeSharedLock(&s->block->lock);
    return true;
}

// A lock this thread does not hold (its lock failed on a block broken by another process)
// refuses the unlock and stays as it is.
void UnlockSharedSemaphore(SharedSemaphore *s) noexcept { pthread_mutex_unlock(&s->block->lock); }

uint64_t SharedSemaphoreOrder(const SharedSemaphore *s) noexcept { return s->inode; }

bool TakeSharedSemaphoreLocked(SharedSemaphore *s, bool take) noexcept {
    int32_t c = s->block->count.load(std::memory_order_acquire);
    if (c <= 0) return false;
    if (take) s->block->count.store(c - 1, std::memory_order_release);
    return true;
}

void GiveBackSharedSemaphoreLocked(SharedSemaphore *s) noexcept {
    s->block->count.fetch_add(1, std::memory_order_acq_rel);
    wakeCountWaiters(s->block);
}

DWORD TryTakeSharedSemaphore(SharedSemaphore *s) noexcept {
    // No count, nothing to take: the lock, which a stopped process may hold, is left alone.
    if (s->block->count.load(std::memory_order_acquire) <= 0) return WAIT_TIMEOUT;
    TakeLock lock(s, LockWait::UnlessStopped);
    if (!lock.held()) return kWaitLockBusy;
    return TakeSharedSemaphoreLocked(s, true) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

std::atomic<int32_t> *SharedSemaphoreCountWord(SharedSemaphore *s) noexcept { return &s->block->count; }

}  // namespace kv::win
