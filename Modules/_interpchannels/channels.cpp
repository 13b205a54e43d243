// Modules/_interpchannels/channels.cpp: the registry and the channels: queues of
// cross-interpreter data with per-interpreter send and receive ends, blocking sends,
// graceful and forced closing, and the fate of an ending interpreter's unreceived values.
// Invariant: everything here is changed under the registry lock and the channel's lock;
// data records are made before and released after those locks are held.

#include "channels.h"

#include "internal/errors.h"
#include "internal/shared_registry.h"
#include "internal/state.h"

namespace kv::channels {
namespace {

struct SendWaiter {
    KvThreadLock mutex;
    int32_t status;                    // 0 new, 1 queued and locked, 3 released
    int32_t received;
};

struct ChannelItem {
    int64_t interpid;
    KvXIData *data;                    // raw domain; null once unbound
    SendWaiter *waiter;                // of a blocking sender, or null
    int32_t unboundop;
    ChannelItem *next;
};

struct ChannelEnd {
    ChannelEnd *next;
    int64_t interpid;
    int32_t open;
};

struct ChannelState {
    KvThreadLock mutex;
    int64_t count;
    ChannelItem *first;
    ChannelItem *last;
    int64_t numsendopen;
    int64_t numrecvopen;
    ChannelEnd *send;
    ChannelEnd *recv;
    int32_t unboundop;
    int32_t fallback;
    int32_t open;
    int32_t closing;                   // a graceful close waits for the queue to empty
};

struct ChannelRef {
    int64_t cid;
    ChannelState *chan;                // null once a graceful close has finished
    ChannelRef *next;
    int64_t objcount;                  // live channel-ID objects naming it
};

struct Registry {
    KvThreadLock mutex = nullptr;
    ChannelRef *head = nullptr;
    int64_t numopen = 0;
    int64_t next_id = 0;
};

KvMutex moduleCountMutex{0};
int32_t moduleCount = 0;
Registry registry;

struct RegistryLock {
    RegistryLock() noexcept { KvThread_acquire_lock(registry.mutex, 1); }
    ~RegistryLock() { KvThread_release_lock(registry.mutex); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

struct ChannelLock {
    explicit ChannelLock(ChannelState *c) noexcept : c_(c) { KvThread_acquire_lock(c_->mutex, 1); }
    ~ChannelLock() { KvThread_release_lock(c_->mutex); }
    ChannelLock(const ChannelLock &) = delete;
    ChannelLock &operator=(const ChannelLock &) = delete;

private:
    ChannelState *c_;
};

/// Data records set aside under the locks and released once they are dropped, each in its
/// owner, keeping any pending error.
struct Trash {
    ChannelItem *items = nullptr;      // items whose data (if any) still needs releasing

    void add(ChannelItem *item) noexcept {
        item->next = items;
        items = item;
    }
    /// Keeps a data record alone; on no memory it is released at once.
    void addData(KvXIData *data) noexcept {
        auto *holder = static_cast<ChannelItem *>(KvMem_RawCalloc(1, sizeof(ChannelItem)));
        if (!holder) {
            releaseData(data);
            return;
        }
        holder->data = data;
        add(holder);
    }
    static void releaseData(KvXIData *data) noexcept { xiReleaseKeepingError(data); }
    ~Trash() {
        while (items) {
            ChannelItem *next = items->next;
            releaseData(items->data);
            KvMem_RawFree(items);
            items = next;
        }
    }
};

void releaseWaiter(SendWaiter *waiter, bool received) noexcept {
    if (!waiter) return;
    waiter->received = received ? 1 : 0;
    waiter->status = 3;
    KvThread_release_lock(waiter->mutex);
}

/// Unlinks every item and every end; the items go to `trash` (their waiters released).
void emptyChannel(ChannelState *chan, Trash &trash) noexcept {
    ChannelItem *item = chan->first;
    while (item) {
        ChannelItem *next = item->next;
        if (item->waiter && item->waiter->status == 1) releaseWaiter(item->waiter, false);
        item->waiter = nullptr;
        trash.add(item);
        item = next;
    }
    chan->first = chan->last = nullptr;
    chan->count = 0;
    for (ChannelEnd **list : {&chan->send, &chan->recv}) {
        ChannelEnd *end = *list;
        while (end) {
            ChannelEnd *next = end->next;
            KvMem_RawFree(end);
            end = next;
        }
        *list = nullptr;
    }
}

/// Frees a channel nobody can reach any more. No lock held.
void freeChannel(ChannelState *chan) noexcept {
    if (!chan) return;
    Trash trash;
    {
        ChannelLock lock(chan);
        emptyChannel(chan, trash);
    }
    KvThread_free_lock(chan->mutex);
    KvMem_RawFree(chan);
}

ChannelRef *findRef(int64_t cid, ChannelRef **prev = nullptr) noexcept {
    ChannelRef *before = nullptr;
    for (ChannelRef *ref = registry.head; ref; before = ref, ref = ref->next) {
        if (ref->cid == cid) {
            if (prev) *prev = before;
            return ref;
        }
    }
    return nullptr;
}

void unlinkRef(ChannelRef *ref, ChannelRef *prev) noexcept {
    if (prev) prev->next = ref->next;
    else registry.head = ref->next;
    registry.numopen--;
}

/// The open channel of `cid`; registry lock held by the caller.
int lookUp(int64_t cid, ChannelState **chan) noexcept {
    ChannelRef *ref = findRef(cid);
    if (!ref) return kErrNotFound;
    if (!ref->chan || !ref->chan->open) return kErrClosed;
    *chan = ref->chan;
    return 0;
}

void recomputeOpen(ChannelState *chan) noexcept {
    chan->open = chan->numsendopen != 0 || chan->numrecvopen != 0 || (!chan->send && !chan->recv);
}

ChannelEnd *findEnd(ChannelEnd *list, int64_t interpid) noexcept {
    for (ChannelEnd *end = list; end; end = end->next) {
        if (end->interpid == interpid) return end;
    }
    return nullptr;
}

/// The interpreter's end on one side, added when there is none; null on no memory.
ChannelEnd *ensureEnd(ChannelState *chan, bool send, int64_t interpid) noexcept {
    ChannelEnd **list = send ? &chan->send : &chan->recv;
    if (ChannelEnd *end = findEnd(*list, interpid)) return end;
    auto *end = static_cast<ChannelEnd *>(KvMem_RawCalloc(1, sizeof(ChannelEnd)));
    if (!end) return nullptr;
    end->interpid = interpid;
    end->open = 1;
    ChannelEnd **tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = end;
    (send ? chan->numsendopen : chan->numrecvopen)++;
    return end;
}

/// Binds the interpreter to one side; kErrAlreadyClosed when its end there was released.
int associate(ChannelState *chan, bool send, int64_t interpid) noexcept {
    ChannelEnd *end = ensureEnd(chan, send, interpid);
    if (!end) {
        KvErr_NoMemory();
        return kErrAlreadyClosed;
    }
    return end->open ? 0 : kErrAlreadyClosed;
}

/// Closes an end; the open count falls only when the end was open.
void closeEnd(ChannelState *chan, ChannelEnd *end, bool send) noexcept {
    if (!end || !end->open) return;
    end->open = 0;
    (send ? chan->numsendopen : chan->numrecvopen)--;
}

void closeAllEnds(ChannelState *chan) noexcept {
    for (ChannelEnd *end = chan->send; end; end = end->next) closeEnd(chan, end, true);
    for (ChannelEnd *end = chan->recv; end; end = end->next) closeEnd(chan, end, false);
}

/// Finishes a graceful close once the last item is gone; registry and channel locks held.
/// Returns the channel for the caller to free after the locks.
ChannelState *finishClosingIfDone(ChannelRef *ref) noexcept {
    ChannelState *chan = ref->chan;
    if (!chan || !chan->closing || chan->count != 0) return nullptr;
    chan->open = 0;
    ref->chan = nullptr;
    return chan;
}

int64_t currentInterpId() noexcept { return KvInterpreterState_Get()->id; }

/// Takes the waiter's item out of the queue again when it is still there. 1 when removed,
/// 0 when a receiver took it (that receiver will release the waiter).
int removeSentItem(int64_t cid, SendWaiter *waiter, Trash &trash) noexcept {
    ChannelState *toFree = nullptr;
    int removed = 0;
    {
        RegistryLock guard;
        ChannelRef *ref = findRef(cid);
        if (ref && ref->chan) {
            ChannelState *chan = ref->chan;
            {
                ChannelLock lock(chan);
                ChannelItem *prev = nullptr;
                for (ChannelItem *item = chan->first; item; prev = item, item = item->next) {
                    if (item->waiter != waiter) continue;
                    if (prev) prev->next = item->next;
                    else chan->first = item->next;
                    if (chan->last == item) chan->last = prev;
                    chan->count--;
                    item->waiter = nullptr;
                    trash.add(item);
                    releaseWaiter(waiter, false);
                    removed = 1;
                    break;
                }
                if (removed) toFree = finishClosingIfDone(ref);
            }
        }
    }
    freeChannel(toFree);
    return removed;
}

}  // namespace

// ---- registry start and stop -----------------------------------------------------------------

int startRegistry() noexcept { return startSharedRegistry(moduleCountMutex, moduleCount, registry, kErrMutexInit); }

void stopRegistry() noexcept {
    stopSharedRegistry(moduleCountMutex, moduleCount, registry, [](ChannelRef *refs) {
        while (refs) {
            ChannelRef *next = refs->next;
            freeChannel(refs->chan);
            KvMem_RawFree(refs);
            refs = next;
        }
    });
}

// ---- the operations ------------------------------------------------------------------------------

int create(int unboundop, int fallback, int64_t *cid) noexcept {
    auto *chan = static_cast<ChannelState *>(KvMem_RawCalloc(1, sizeof(ChannelState)));
    KvThreadLock mutex = chan ? KvThread_allocate_lock() : nullptr;
    auto *ref = mutex ? static_cast<ChannelRef *>(KvMem_RawCalloc(1, sizeof(ChannelRef))) : nullptr;
    if (!ref) {
        if (mutex) KvThread_free_lock(mutex);
        KvMem_RawFree(chan);
        KvErr_NoMemory();
        return -1;
    }
    chan->mutex = mutex;
    chan->unboundop = unboundop;
    chan->fallback = fallback;
    chan->open = 1;
    RegistryLock guard;
    if (registry.next_id < 0) {
        KvThread_free_lock(mutex);
        KvMem_RawFree(chan);
        KvMem_RawFree(ref);
        return kErrNoNextId;
    }
    ref->cid = registry.next_id++;
    ref->chan = chan;
    ref->next = registry.head;
    registry.head = ref;
    registry.numopen++;
    *cid = ref->cid;
    return 0;
}

int destroy(int64_t cid) noexcept {
    ChannelState *chan = nullptr;
    {
        RegistryLock guard;
        ChannelRef *prev = nullptr;
        ChannelRef *ref = findRef(cid, &prev);
        if (!ref) return kErrNotFound;
        unlinkRef(ref, prev);
        chan = ref->chan;
        KvMem_RawFree(ref);
    }
    freeChannel(chan);
    return 0;
}

int send(int64_t cid, KvObject *obj, int unboundop, int fallback, bool wait, int64_t timeout_ns) noexcept {
    int64_t interpid = currentInterpId();
    // A missing, closed or closing channel refuses the value before it is converted, so the
    // caller hears about the channel rather than about a value it could never have sent.
    // The state is checked again once the data exists.
    {
        RegistryLock guard;
        ChannelState *chan = nullptr;
        int rc = lookUp(cid, &chan);
        if (rc == 0 && chan->closing) rc = kErrClosed;
        if (rc) return rc;
    }
    // The data is made with no lock held: it may run Kavrel code.
    KvXIData *data = _KvXIData_New();
    if (!data) return -1;
    if (_KvObject_GetXIData(_KvThreadState_GET(), obj, fallback, data) < 0) {
        KvMem_RawFree(data);
        return -1;
    }
    Trash trash;
    SendWaiter waiter{nullptr, 0, 0};
    if (wait) {
        waiter.mutex = KvThread_allocate_lock();
        if (!waiter.mutex) {
            trash.addData(data);
            KvErr_NoMemory();
            return -1;
        }
    }
    int rc = 0;
    {
        RegistryLock guard;
        ChannelState *chan = nullptr;
        rc = lookUp(cid, &chan);
        if (rc == 0 && chan->closing) rc = kErrClosed;
        if (rc == 0) {
            ChannelLock lock(chan);
            if (!chan->open) {
                rc = kErrClosed;
            } else if ((rc = associate(chan, true, interpid)) == 0) {
                auto *item = static_cast<ChannelItem *>(KvMem_RawCalloc(1, sizeof(ChannelItem)));
                if (!item) {
                    KvErr_NoMemory();
                    rc = -1;
                } else {
                    *item = ChannelItem{interpid, data, wait ? &waiter : nullptr, unboundop, nullptr};
                    if (chan->last) chan->last->next = item;
                    else chan->first = item;
                    chan->last = item;
                    chan->count++;
                    data = nullptr;
                    if (wait) {
                        KvThread_acquire_lock(waiter.mutex, 0);
                        waiter.status = 1;
                    }
                }
            }
        }
    }
    if (data) {
        trash.addData(data);
        if (waiter.mutex) KvThread_free_lock(waiter.mutex);
        return rc;
    }
    if (!wait) return 0;

    int acquired = KvThread_acquire_lock_timed_with_retries(waiter.mutex, timeout_ns);
    bool held = acquired == KV_LOCK_ACQUIRED;
    if (held) {
        rc = waiter.received ? 0 : kErrClosedWaiting;
    } else {
        if (acquired == KV_LOCK_FAILURE) KvErr_SetString(KvExc_TimeoutError, "timed out");
        // Timed out or interrupted. A receiver may have taken the item meanwhile: it then
        // releases the waiter, which lives on this stack, so wait for that first.
        if (!removeSentItem(cid, &waiter, trash)) {
            Kv_BEGIN_ALLOW_THREADS
            KvThread_acquire_lock(waiter.mutex, 1);
            Kv_END_ALLOW_THREADS
            held = true;
        }
        if (waiter.received) {
            KvErr_Clear();
            rc = 0;
        } else {
            rc = -1;
        }
    }
    if (held) KvThread_release_lock(waiter.mutex);
    KvThread_free_lock(waiter.mutex);
    return rc;
}

namespace {

// What takeNext gives for an item of an ending sender that its clean-up would have removed.
constexpr int kTakeRemoved = 1;

/// Takes the first item, rebuilding its value: 0 (with a value, or none and the item's
/// unbound operation), kTakeRemoved, or a code.
int takeNext(int64_t cid, KvObject **value, int *unboundop) noexcept {
    *unboundop = 0;
    int64_t interpid = currentInterpId();
    ChannelItem *item = nullptr;
    ChannelState *toFree = nullptr;
    int rc = 0;
    {
        RegistryLock guard;
        ChannelState *chan = nullptr;
        rc = lookUp(cid, &chan);
        if (rc == 0) {
            ChannelLock lock(chan);
            if (!chan->open) {
                rc = kErrClosed;
            } else if ((rc = associate(chan, false, interpid)) == 0) {
                item = chan->first;
                if (item) {
                    chan->first = item->next;
                    if (!chan->first) chan->last = nullptr;
                    chan->count--;
                } else {
                    if (chan->closing) chan->open = 0;
                    rc = kErrEmpty;
                }
                toFree = finishClosingIfDone(findRef(cid));
            }
        }
    }
    freeChannel(toFree);
    if (!item) return rc;
    KvXIData *data = item->data;
    SendWaiter *waiter = item->waiter;
    *unboundop = item->unboundop;
    KvMem_RawFree(item);
    if (!data) {
        releaseWaiter(waiter, false);
        return 0;
    }
    int got = _KvXIData_NewObjectThenRelease(data, value);
    releaseWaiter(waiter, got > 0);
    if (got < 0) return -1;
    if (got > 0) return 0;
    // The sending interpreter is ending, and its clean-up can no longer see the item: it
    // becomes what that clean-up would have made of it.
    return *unboundop == 1 ? kTakeRemoved : 0;
}

}  // namespace

int recv(int64_t cid, KvObject **value, int *unboundop) noexcept {
    *value = nullptr;
    for (;;) {
        int taken = takeNext(cid, value, unboundop);
        // A value of an ending sender that would have been removed: the next one, if any.
        if (taken != kTakeRemoved) return taken;
    }
}

int close(int64_t cid, int end, int force) noexcept {
    ChannelState *toFree = nullptr;
    int rc = 0;
    {
        RegistryLock guard;
        ChannelRef *ref = findRef(cid);
        if (!ref) return kErrNotFound;
        ChannelState *chan = ref->chan;
        if (!chan) return kErrClosed;
        if (!force && end == 1 && chan->closing) return kErrClosed;
        {
            ChannelLock lock(chan);
            if (!chan->open) {
                rc = kErrClosed;
            } else if (!force && chan->count > 0) {
                if (end == 1) {
                    // Closing the send side of a non-empty channel: receivers drain it first.
                    chan->closing = 1;
                    rc = 0;
                } else {
                    rc = kErrNotEmpty;
                }
            } else {
                chan->open = 0;
                closeAllEnds(chan);
                ref->chan = nullptr;
                toFree = chan;
            }
        }
    }
    freeChannel(toFree);
    return rc;
}

int release(int64_t cid, int end) noexcept {
    int64_t interpid = currentInterpId();
    RegistryLock guard;
    ChannelState *chan = nullptr;
    int rc = lookUp(cid, &chan);
    if (rc) return rc;
    ChannelLock lock(chan);
    if (!chan->open) return kErrClosed;
    for (bool send : {true, false}) {
        if (send ? end == -1 : end == 1) continue;
        ChannelEnd *e = ensureEnd(chan, send, interpid);
        if (!e) {
            KvErr_NoMemory();
            return -1;
        }
        closeEnd(chan, e, send);
    }
    recomputeOpen(chan);
    return 0;
}

int count(int64_t cid, int64_t *n) noexcept {
    RegistryLock guard;
    ChannelState *chan = nullptr;
    int rc = lookUp(cid, &chan);
    if (rc == 0) *n = chan->count;
    return rc;
}

int defaults(int64_t cid, int *unboundop, int *fallback) noexcept {
    RegistryLock guard;
    ChannelState *chan = nullptr;
    int rc = lookUp(cid, &chan);
    if (rc == 0) {
        *unboundop = chan->unboundop;
        *fallback = chan->fallback;
    }
    return rc;
}

int info(int64_t cid, ChannelInfo *out) noexcept {
    *out = ChannelInfo{};
    int64_t interpid = currentInterpId();
    RegistryLock guard;
    ChannelRef *ref = findRef(cid);
    if (!ref) return kErrNotFound;
    ChannelState *chan = ref->chan;
    if (!chan || !chan->open) {
        out->status = 3;
        return 0;
    }
    ChannelLock lock(chan);
    out->status = chan->closing ? 2 : 1;
    out->count = chan->count;
    for (ChannelEnd *s = chan->send; s; s = s->next) {
        (s->open ? out->nsend_only : out->nsend_only_released)++;
        if (s->interpid == interpid) out->cur_send = s->open ? 1 : -1;
    }
    for (ChannelEnd *r = chan->recv; r; r = r->next) {
        if (r->interpid == interpid) out->cur_recv = r->open ? 1 : -1;
        ChannelEnd *s = findEnd(chan->send, r->interpid);
        if (!s) {
            (r->open ? out->nrecv_only : out->nrecv_only_released)++;
        } else if (s->open && r->open) {
            out->nboth++;
            out->nsend_only--;
        } else if (!s->open && r->open) {
            out->nboth_recv_released++;
            out->nsend_only_released--;
        } else if (s->open && !r->open) {
            out->nboth_send_released++;
            out->nsend_only--;
        } else {
            out->nboth_released++;
            out->nsend_only_released--;
        }
    }
    return 0;
}

int hasOpenEnd(int64_t cid, int64_t interpid, bool send, bool *open) noexcept {
    RegistryLock guard;
    ChannelState *chan = nullptr;
    int rc = lookUp(cid, &chan);
    if (rc) return rc;
    if (send && chan->closing) return kErrClosed;
    ChannelLock lock(chan);
    ChannelEnd *end = findEnd(send ? chan->send : chan->recv, interpid);
    *open = end && end->open;
    return 0;
}

ChannelSummary *listAll(size_t *n) noexcept {
    *n = 0;
    RegistryLock guard;
    if (registry.numopen <= 0) return nullptr;
    auto *rows =
        static_cast<ChannelSummary *>(KvMem_RawMalloc(static_cast<size_t>(registry.numopen) * sizeof(ChannelSummary)));
    if (!rows) return nullptr;
    for (ChannelRef *ref = registry.head; ref; ref = ref->next) {
        if (!ref->chan) continue;
        rows[(*n)++] = ChannelSummary{ref->cid, ref->chan->unboundop, ref->chan->fallback};
    }
    return rows;
}

int idIncref(int64_t cid, bool force) noexcept {
    RegistryLock guard;
    ChannelRef *ref = findRef(cid);
    if (!ref) return force ? 0 : kErrNotFound;
    ref->objcount++;
    return 0;
}

void idDecref(int64_t cid) noexcept {
    if (!registry.mutex) return;   // every module has gone: the registry is empty
    ChannelState *chan = nullptr;
    {
        RegistryLock guard;
        ChannelRef *prev = nullptr;
        ChannelRef *ref = findRef(cid, &prev);
        if (!ref || --ref->objcount > 0) return;
        unlinkRef(ref, prev);
        chan = ref->chan;
        KvMem_RawFree(ref);
    }
    freeChannel(chan);
}

void clearInterpreter(void *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return;
    // Another interpreter may stop the registry meanwhile: hold it until the end (released last).
    if (!pinSharedRegistry(moduleCountMutex, moduleCount)) return;
    struct Unpin {
        ~Unpin() { stopRegistry(); }
    } unpin;
    int64_t interpid = tstate->interp->id;
    Trash trash;
    RegistryLock guard;
    for (ChannelRef *ref = registry.head; ref; ref = ref->next) {
        ChannelState *chan = ref->chan;
        if (!chan) continue;
        ChannelLock lock(chan);
        ChannelItem *prev = nullptr;
        ChannelItem *item = chan->first;
        while (item) {
            ChannelItem *next = item->next;
            if (item->interpid == interpid && item->data) {
                switch (item->unboundop) {
                case 1:
                    if (prev) prev->next = next;
                    else chan->first = next;
                    if (chan->last == item) chan->last = prev;
                    chan->count--;
                    if (item->waiter && item->waiter->status == 1) releaseWaiter(item->waiter, false);
                    item->waiter = nullptr;
                    trash.add(item);
                    item = next;
                    continue;
                case 2:
                case 3:
                    trash.addData(item->data);
                    item->data = nullptr;
                    break;
                default:
                    _Kv_FatalErrorFunc("_channelitem_clear_interpreter", "not reachable");
                }
            }
            prev = item;
            item = next;
        }
        closeEnd(chan, findEnd(chan->send, interpid), true);
        closeEnd(chan, findEnd(chan->recv, interpid), false);
        recomputeOpen(chan);
    }
    // `trash` is released after `guard`: declared first, destroyed last.
}

}  // namespace kv::channels
