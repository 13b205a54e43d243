// Include/internal/shared_registry.h: a process-wide registry that every interpreter
// importing its module shares. The first start makes it (with its lock), the last stop
// empties it; starts and stops are counted under a mutex of their own.
#pragma once

#include "kvlock.h"
#include "kvthread.h"

namespace kv {

/// Registry: a default-constructed value is empty; fields `mutex` (KvThreadLock) and `head`.
/// 0, or errNoLock when the registry's lock cannot be made.
template <typename Registry>
int startSharedRegistry(KvMutex &countMutex, int32_t &count, Registry &registry, int errNoLock) noexcept {
    KvMutex_Lock(&countMutex);
    int rc = 0;
    if (count == 0) {
        KvThreadLock lock = KvThread_allocate_lock();
        if (!lock) {
            rc = errNoLock;
        } else {
            registry = Registry{};
            registry.mutex = lock;
        }
    }
    if (rc == 0) count++;
    KvMutex_Unlock(&countMutex);
    return rc;
}

/// Counts one more user of a registry that is running, for a caller that must not make one
/// (an ending interpreter clearing its entries while others may stop theirs): false when
/// there is none. A stop undoes it.
inline bool pinSharedRegistry(KvMutex &countMutex, int32_t &count) noexcept {
    KvMutex_Lock(&countMutex);
    bool running = count > 0;
    if (running) count++;
    KvMutex_Unlock(&countMutex);
    return running;
}

/// On the last stop, empties the registry and hands what it held to release(head), with no
/// lock held (nothing can reach those entries any more), then frees the registry's lock.
template <typename Registry, typename Release>
void stopSharedRegistry(KvMutex &countMutex, int32_t &count, Registry &registry, Release release) noexcept {
    KvMutex_Lock(&countMutex);
    if (--count > 0) {
        KvMutex_Unlock(&countMutex);
        return;
    }
    KvThreadLock lock = registry.mutex;
    KvThread_acquire_lock(lock, 1);
    auto head = registry.head;
    registry = Registry{};
    registry.mutex = lock;
    KvThread_release_lock(lock);
    KvMutex_Unlock(&countMutex);
    release(head);
    KvThread_free_lock(lock);
    registry.mutex = nullptr;
}

}  // namespace kv
