// Kavrel/parking_lot.cpp: threads sleeping on behalf of an address, woken oldest first;
// the semaphores they sleep on and the raw mutex that guards each bucket.
// Invariant: a wait entry is linked into its bucket exactly while its thread is parked and
// nobody has taken it out to wake it; a taken entry's thread does not return before the
// waker's semaphore post has arrived, because the entry lives on that thread's stack.

#include "internal/parking_lot.h"

#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/gil.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "internal/thread.h"
#include "winapi.h"

namespace kv {
namespace {

struct WaitEntry {
    void *parkArg;
    uintptr_t address;
    _KvSemaphore *semaphore;
    WaitEntry *prev;
    WaitEntry *next;
    uint8_t beingWoken;
};

// Zero is a valid empty bucket: no list head needs linking at load time.
struct Bucket {
    _KvRawMutex mutex;
    WaitEntry *first;
    WaitEntry *last;
    uint64_t count;
};

constexpr size_t kBuckets = 257;
Bucket buckets[kBuckets];

Bucket &bucketOf(const void *address) noexcept {
    return buckets[reinterpret_cast<uintptr_t>(address) % kBuckets];
}

void append(Bucket &b, WaitEntry *e) noexcept {
    e->next = nullptr;
    e->prev = b.last;
    if (b.last) b.last->next = e;
    else b.first = e;
    b.last = e;
    b.count++;
}

void unlink(Bucket &b, WaitEntry *e) noexcept {
    if (e->prev) e->prev->next = e->next;
    else b.first = e->next;
    if (e->next) e->next->prev = e->prev;
    else b.last = e->prev;
    e->prev = e->next = nullptr;
    b.count--;
}

bool sameBytes(const void *address, const void *expected, size_t size) noexcept {
    switch (size) {
        case 1:
            return __atomic_load_n(static_cast<const uint8_t *>(address), __ATOMIC_SEQ_CST) ==
                   *static_cast<const uint8_t *>(expected);
        case 2:
            return __atomic_load_n(static_cast<const uint16_t *>(address), __ATOMIC_SEQ_CST) ==
                   *static_cast<const uint16_t *>(expected);
        case 4:
            return __atomic_load_n(static_cast<const uint32_t *>(address), __ATOMIC_SEQ_CST) ==
                   *static_cast<const uint32_t *>(expected);
        default:
            return __atomic_load_n(static_cast<const uint64_t *>(address), __ATOMIC_SEQ_CST) ==
                   *static_cast<const uint64_t *>(expected);
    }
}

// Each thread keeps two semaphores, reused by every wait of their kind: one for parking and
// one for waiting on a bucket's raw mutex. A parked thread whose wait timed out locks its
// bucket while a waker may already be posting its park semaphore; were the two waits to
// share a semaphore, that post could end the raw-mutex wait while the thread's waiter
// record is still linked into the lock word, which then outlives the stack it lives on.
// Within one kind a thread waits for one thing at a time, and every post belongs to the
// wait in progress (a parked entry taken out of a list consumes the waker's post before
// it returns; a raw-mutex waiter is posted only after it was unlinked).
struct ThreadSemaphore {
    _KvSemaphore sem{nullptr};
    ~ThreadSemaphore() {
        if (sem.handle) _KvSemaphore_Destroy(&sem);
    }
    _KvSemaphore *get() noexcept {
        if (!sem.handle) _KvSemaphore_Init(&sem);
        return &sem;
    }
};
thread_local ThreadSemaphore parkSemaphore;
thread_local ThreadSemaphore rawMutexSemaphore;

[[noreturn]] void semaphoreFailure(DWORD result, void *handle) noexcept {
    char msg[128];
    std::snprintf(msg, sizeof msg, "unexpected error from semaphore: %u (error: %u, handle: %p)", result,
                  win::GetLastError(), handle);
    _Kv_FatalErrorFunc("_KvSemaphore_Wait", msg);
}

// The host cannot sleep on a semaphore and an event at once, so the main thread sleeps on
// its semaphore in short slices and looks at the interrupt event between them. A post
// wins over an interrupt that arrives in the same slice, as the lower handle would.
constexpr DWORD kInterruptSliceMs = 20;

int waitOrInterrupt(void *semaphore, void *interrupt, DWORD ms) noexcept {
    KvTime_t start = 0;
    (void)KvTime_MonotonicRaw(&start);
    for (;;) {
        DWORD slice = kInterruptSliceMs;
        if (ms != INFINITE) {
            KvTime_t now = 0;
            (void)KvTime_MonotonicRaw(&now);
            KvTime_t spent = (now - start) / 1000000;
            DWORD left = spent >= static_cast<KvTime_t>(ms) ? 0 : ms - static_cast<DWORD>(spent);
            if (left < slice) slice = left;
        }
        DWORD rc = win::WaitForSingleObjectEx(semaphore, slice, 0);
        if (rc == WAIT_OBJECT_0) return kKvParkOk;
        if (rc != WAIT_TIMEOUT) semaphoreFailure(rc, semaphore);
        if (win::WaitForSingleObject(interrupt, 0) == WAIT_OBJECT_0) {
            win::ResetEvent(interrupt);
            return kKvParkIntr;
        }
        if (slice == 0) return kKvParkTimeout;
    }
}

// A raw-mutex waiter, on its thread's stack; the lock word points at the newest.
struct RawWaiter {
    uintptr_t next;                  // the next older waiter's word, lock bit excluded
    _KvSemaphore *semaphore;
};

}  // namespace
}  // namespace kv

extern "C" {

void _KvSemaphore_Init(_KvSemaphore *s) KV_NOEXCEPT {
    s->handle = kv::win::CreateSemaphoreW(nullptr, 0, 10, nullptr);
    if (!s->handle) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "parking_lot: CreateSemaphore failed (error: %u)", kv::win::GetLastError());
        _Kv_FatalErrorFunc("_KvSemaphore_Init", msg);
    }
}

void _KvSemaphore_Destroy(_KvSemaphore *s) KV_NOEXCEPT {
    if (s->handle) kv::win::CloseHandle(s->handle);
    s->handle = nullptr;
}

int _KvSemaphore_Wait(_KvSemaphore *s, KvTime_t timeout_ns) KV_NOEXCEPT {
    DWORD ms = INFINITE;
    if (timeout_ns >= 0) {
        KvTime_t rounded = timeout_ns / 1000000 + (timeout_ns % 1000000 != 0 ? 1 : 0);
        ms = rounded >= static_cast<KvTime_t>(INFINITE) ? INFINITE : static_cast<DWORD>(rounded);
    }
    // Ctrl+C must be able to stop the main thread while it sleeps here.
    void *interrupt = _KvThread_CurrentId() == _KvRuntime.main_thread ? _KvOS_SigintEvent() : nullptr;
    if (interrupt) return kv::waitOrInterrupt(s->handle, interrupt, ms);
    DWORD rc = kv::win::WaitForSingleObjectEx(s->handle, ms, 0);
    if (rc == WAIT_OBJECT_0) return kKvParkOk;
    if (rc == WAIT_TIMEOUT) return kKvParkTimeout;
    kv::semaphoreFailure(rc, s->handle);
}

void _KvSemaphore_Wakeup(_KvSemaphore *s) KV_NOEXCEPT {
    if (!kv::win::ReleaseSemaphore(s->handle, 1, nullptr)) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "parking_lot: ReleaseSemaphore failed (error: %u, handle: %p)",
                      kv::win::GetLastError(), s->handle);
        _Kv_FatalErrorFunc("_KvSemaphore_Wakeup", msg);
    }
}

int _KvParkingLot_Park(const void *address, const void *expected, size_t size, KvTime_t timeout_ns, void *park_arg,
                       int detach) KV_NOEXCEPT {
    kv::Bucket &b = kv::bucketOf(address);
    kv::WaitEntry entry{park_arg, reinterpret_cast<uintptr_t>(address), nullptr, nullptr, nullptr, 0};
    _KvRawMutex_Lock(&b.mutex);
    if (!kv::sameBytes(address, expected, size)) {
        _KvRawMutex_Unlock(&b.mutex);
        return kKvParkAgain;
    }
    entry.semaphore = kv::parkSemaphore.get();
    kv::append(b, &entry);
    _KvRawMutex_Unlock(&b.mutex);

    KvThreadState *detached = nullptr;
    if (detach) {
        KvThreadState *tstate = _KvThreadState_GET();
        if (tstate && tstate->attach_state == kKvTstateAttached) {
            detached = tstate;
            _KvThreadState_Detach(tstate);
        }
    }
    int result = _KvSemaphore_Wait(entry.semaphore, timeout_ns);
    if (result != kKvParkOk) {
        _KvRawMutex_Lock(&b.mutex);
        if (__atomic_load_n(&entry.beingWoken, __ATOMIC_ACQUIRE)) {
            // A waker took the entry out and its post is on the way: take it, or it would
            // end a later wait of this thread.
            _KvRawMutex_Unlock(&b.mutex);
            while (_KvSemaphore_Wait(entry.semaphore, -1) != kKvParkOk) {
            }
            result = kKvParkOk;
        } else {
            kv::unlink(b, &entry);
            _KvRawMutex_Unlock(&b.mutex);
        }
    }
    if (detached) _KvThreadState_Attach(detached);
    return result;
}

void _KvParkingLot_Unpark(const void *address, _KvUnparkFn *fn, void *arg) KV_NOEXCEPT {
    kv::Bucket &b = kv::bucketOf(address);
    uintptr_t key = reinterpret_cast<uintptr_t>(address);
    _KvRawMutex_Lock(&b.mutex);
    kv::WaitEntry *found = b.first;
    while (found && found->address != key) found = found->next;
    if (!found) {
        fn(arg, nullptr, 0);
        _KvRawMutex_Unlock(&b.mutex);
        return;
    }
    kv::unlink(b, found);
    __atomic_store_n(&found->beingWoken, uint8_t{1}, __ATOMIC_RELEASE);
    fn(arg, found->parkArg, b.count > 0 ? 1 : 0);
    _KvSemaphore *sem = found->semaphore;
    _KvRawMutex_Unlock(&b.mutex);
    _KvSemaphore_Wakeup(sem);
}

void _KvParkingLot_UnparkAll(const void *address) KV_NOEXCEPT {
    kv::Bucket &b = kv::bucketOf(address);
    uintptr_t key = reinterpret_cast<uintptr_t>(address);
    // Semaphores are posted after the bucket lock is dropped; the entries stay valid until
    // their posts arrive, so they can be kept on a local list meanwhile.
    kv::WaitEntry *woken = nullptr, *wokenLast = nullptr;
    _KvRawMutex_Lock(&b.mutex);
    for (kv::WaitEntry *e = b.first; e;) {
        kv::WaitEntry *next = e->next;
        if (e->address == key) {
            kv::unlink(b, e);
            __atomic_store_n(&e->beingWoken, uint8_t{1}, __ATOMIC_RELEASE);
            if (wokenLast) wokenLast->next = e;
            else woken = e;
            wokenLast = e;
        }
        e = next;
    }
    _KvRawMutex_Unlock(&b.mutex);
    while (woken) {
        // Read the link before the post: once posted, the entry may disappear.
        kv::WaitEntry *next = woken->next;
        _KvSemaphore_Wakeup(woken->semaphore);
        woken = next;
    }
}

void _KvParkingLot_AfterFork(void) KV_NOEXCEPT { std::memset(static_cast<void *>(kv::buckets), 0, sizeof kv::buckets); }

void _KvRawMutex_LockContended(_KvRawMutex *m) KV_NOEXCEPT {
    kv::RawWaiter waiter{0, nullptr};
    uintptr_t v = __atomic_load_n(&m->v, __ATOMIC_RELAXED);
    for (;;) {
        if ((v & 1) == 0) {
            if (__atomic_compare_exchange_n(&m->v, &v, v | 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
            continue;
        }
        if (!waiter.semaphore) waiter.semaphore = kv::rawMutexSemaphore.get();
        waiter.next = v & ~uintptr_t{1};
        uintptr_t desired = reinterpret_cast<uintptr_t>(&waiter) | 1;
        if (!__atomic_compare_exchange_n(&m->v, &v, desired, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) continue;
        while (_KvSemaphore_Wait(waiter.semaphore, -1) != kKvParkOk) {
        }
        v = __atomic_load_n(&m->v, __ATOMIC_RELAXED);
    }
}

void _KvRawMutex_UnlockSlow(_KvRawMutex *m) KV_NOEXCEPT {
    // Acquire: a waiter's record, published by its release, is read below.
    uintptr_t v = __atomic_load_n(&m->v, __ATOMIC_ACQUIRE);
    for (;;) {
        if ((v & 1) == 0) _Kv_FatalErrorFunc("_KvRawMutex_UnlockSlow", "unlocking mutex that is not locked");
        if (v < 2) {
            if (__atomic_compare_exchange_n(&m->v, &v, uintptr_t{0}, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) return;
            continue;
        }
        auto *waiter = reinterpret_cast<kv::RawWaiter *>(v & ~uintptr_t{1});
        if (__atomic_compare_exchange_n(&m->v, &v, waiter->next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            _KvSemaphore_Wakeup(waiter->semaphore);
            return;
        }
    }
}

}  // extern "C"
