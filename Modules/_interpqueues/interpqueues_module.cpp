// Modules/_interpqueues/interpqueues_module.cpp: the built-in module _interpqueues,
// first-in first-out queues of cross-interpreter data shared by every interpreter of the
// process and named by integer IDs.
// Lock order: the registry lock, then a queue lock; both are thread locks taken without
// releasing the interpreter lock and never held while Kavrel code runs, except that the
// clean-up of an ending interpreter releases item data under them (its own objects only).
// An operation that found a queue holds it "in use", so it is not freed before it is done.

#include <cstdint>
#include <thread>


#include "Kavrel.h"
#include "internal/module_slots.h"
#include "internal/crossinterp.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/shared_registry.h"
#include "internal/state.h"
#include "kvatexit.h"

namespace kv::interpqueues {
namespace {

// Result codes; 0 is success and -1 means an error is already pending.
constexpr int kErrNoMemory = -11;
// Comes from createQueue and putItem, whereas kErrNoMemory comes from a failed registry start;
// raiseCode turns both into the same out-of-memory error.
constexpr int kErrAllocFailed = -12;
constexpr int kErrNoNextId = -13;
constexpr int kErrNotFound = -14;
constexpr int kErrEmpty = -21;
constexpr int kErrFull = -22;
// Returned by releaseQueue for a queue whose refcount is still 0, that is, one that was created
// but not yet bound.
constexpr int kErrNeverBound = -23;

// The unbound operation decides what becomes of an item whose putting interpreter ends: 1 takes
// the item out of the queue, while 2 and 3 leave it in place without data, and a later get hands
// the number to the caller.
constexpr int kDefaultUnboundOp = 3;
constexpr int kDefaultFallback = 1;

// One queued object. The item owns its data until getItem takes it over, or until clearInterpreter
// moves it into another item; the links run from oldest to newest.
struct QueueItem {
    // Copied from the data when the item is made, so clearInterpreter can pick out an
    // interpreter's items by comparing numbers.
    int64_t interpid;
    KvXIData *data;                    // raw domain; null once unbound
    int32_t unboundop;
    QueueItem *next;
};

// One queue. The item list, count and alive flag are guarded by the queue's own lock, but inuse
// belongs to the registry lock, because it has to change in the same step as the lookup. In an
// empty queue first and last are both null.
struct QueueState {
    int64_t inuse;                     // operations holding the queue; registry lock
    KvThreadLock lock;
    // Drops to 0 once, in killAndWait; from then on lockQueue refuses the queue, even to an
    // operation that found it earlier.
    int32_t alive;
    int64_t maxsize;                   // below 1: unbounded
    int64_t count;
    QueueItem *first;
    QueueItem *last;
    // This and unboundop are set before the queue is linked into the registry and stay fixed while
    // it is listed; qPut falls back on them when its caller names no value.
    int32_t fallback;
    int32_t unboundop;
};

// The registry's entry for a queue, kept apart from the queue so that the ID can disappear at once
// while running operations still finish with the QueueState.
struct QueueRef {
    QueueRef *next;
    int64_t qid;
    int64_t refcount;                  // bindings
    QueueState *queue;
};

// The list head, the count and the next ID change together under the mutex. The mutex starts out
// null, so nothing may take the lock before startRegistry has succeeded.
struct Registry {
    KvThreadLock mutex = nullptr;
    QueueRef *head = nullptr;
    int64_t count = 0;
    // IDs start at 1 and only go up, so the ID of a removed queue leads to "not found" and not to
    // some newer queue.
    int64_t next_id = 1;
};

KvMutex moduleCountMutex{0};
int32_t moduleCount = 0;
Registry registry;

// Holds the registry lock for a scope. It must not be nested on one thread: the inner acquire
// would wait for a lock that its own thread holds.
struct RegistryLock {
    RegistryLock() noexcept { KvThread_acquire_lock(registry.mutex, 1); }
    ~RegistryLock() { KvThread_release_lock(registry.mutex); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

/// Releases and frees an item's data in its owner, keeping any pending error.
void releaseData(KvXIData *data) noexcept { xiReleaseKeepingError(data); }

// The data may be null here, for an item that clearInterpreter has already stripped.
void freeItem(QueueItem *item) noexcept {
    releaseData(item->data);
    KvMem_RawFree(item);
}

/// Frees every item and the lock; the state itself stays allocated, zeroed.
void clearQueue(QueueState *queue) noexcept {
    // Releasing data can run arbitrary clean-up, so no other thread may still reach the list:
    // deleteQueue gets here after killAndWait, and createQueue with a queue it has not yet listed.
    QueueItem *item = queue->first;
    while (item) {
        QueueItem *next = item->next;
        freeItem(item);
        item = next;
    }
    if (queue->lock) KvThread_free_lock(queue->lock);
    *queue = QueueState{};
}

/// Marks the queue dead and waits until no operation holds it any more. The interpreter
/// lock is released while waiting, so those operations can run their Kavrel code.
void killAndWait(QueueState *queue) noexcept {
    // Taking the queue lock lets an operation that is inside finish first; those still waiting for
    // the lock then see alive as 0 and give up.
    KvThread_acquire_lock(queue->lock, 1);
    queue->alive = 0;
    KvThread_release_lock(queue->lock);
    for (;;) {
        int64_t inuse;
        {
            // The guard covers just the read. If it were held across the wait, ~QueueUse could not
            // take the registry lock to lower inuse, and the loop would not end.
            RegistryLock guard;
            inuse = queue->inuse;
        }
        if (inuse == 0) break;
        Kv_BEGIN_ALLOW_THREADS
        std::this_thread::yield();
        Kv_END_ALLOW_THREADS
    }
}

// The caller must have taken the queue out of the registry first, so that no new QueueUse can find
// it. With that done inuse can only fall, and once it reaches 0 the memory has no other user.
void deleteQueue(QueueState *queue) noexcept {
    killAndWait(queue);
    clearQueue(queue);
    KvMem_RawFree(queue);
}

// ---- registry start and stop ---------------------------------------------------------------

int startRegistry() noexcept { return startSharedRegistry(moduleCountMutex, moduleCount, registry, kErrNoMemory); }

// Balances one successful startRegistry or one pin. The callback frees the list it is given,
// waiting for each queue's running operations in turn.
void stopRegistry() noexcept {
    stopSharedRegistry(moduleCountMutex, moduleCount, registry, [](QueueRef *refs) {
        while (refs) {
            QueueRef *next = refs->next;
            deleteQueue(refs->queue);
            KvMem_RawFree(refs);
            refs = next;
        }
    });
}

// ---- finding and locking queues ------------------------------------------------------------

QueueRef *findRef(int64_t qid, QueueRef **prev = nullptr) noexcept {
    // The caller must hold the registry lock, and may use the result only while it does, because
    // entries are freed under that lock. The trailing pointer lets a caller unlink the match: it
    // is null when the match is the head, and `*prev` stays untouched when nothing matches.
    QueueRef *before = nullptr;
    for (QueueRef *ref = registry.head; ref; before = ref, ref = ref->next) {
        if (ref->qid == qid) {
            if (prev) *prev = before;
            return ref;
        }
    }
    return nullptr;
}

/// Holds a queue in use until its destructor; `code` is 0 when found.
struct QueueUse {
    QueueState *queue = nullptr;
    int code = 0;

    // The lookup and the increment happen under one hold of the registry lock. Between two
    // separate holds, another thread could unlink the queue, see inuse at 0 and free it.
    explicit QueueUse(int64_t qid) noexcept {
        RegistryLock guard;
        QueueRef *ref = findRef(qid);
        if (!ref) {
            code = kErrNotFound;
            return;
        }
        queue = ref->queue;
        queue->inuse++;
    }
    // The queue lock must be released before this runs: taking the registry lock while holding a
    // queue lock would reverse the lock order and could deadlock with clearInterpreter. After the
    // decrement the queue may be freed at any moment.
    ~QueueUse() {
        if (!queue) return;
        RegistryLock guard;
        queue->inuse--;
    }
    QueueUse(const QueueUse &) = delete;
    QueueUse &operator=(const QueueUse &) = delete;
};

// On success the caller holds the lock and must call unlockQueue; on failure it has already been
// released. Finding a queue through QueueUse is not enough, since it may have been marked dead
// between the lookup and this call.
int lockQueue(QueueState *queue) noexcept {
    KvThread_acquire_lock(queue->lock, 1);
    if (!queue->alive) {
        KvThread_release_lock(queue->lock);
        return kErrNotFound;
    }
    return 0;
}

void unlockQueue(QueueState *queue) noexcept { KvThread_release_lock(queue->lock); }

/// Removes the reference and frees its queue; the caller holds no lock.
int destroyQueue(int64_t qid) noexcept {
    // Bindings are not looked at: a queue with refcount 3 goes just the same, and its holders get
    // kErrNotFound from then on. Unlinking happens under the registry lock, but the deletion must
    // wait until it is dropped, because killAndWait takes that lock again.
    QueueState *queue = nullptr;
    {
        RegistryLock guard;
        QueueRef *prev = nullptr;
        QueueRef *ref = findRef(qid, &prev);
        if (!ref) return kErrNotFound;
        if (prev) prev->next = ref->next;
        else registry.head = ref->next;
        registry.count--;
        queue = ref->queue;
        KvMem_RawFree(ref);
    }
    deleteQueue(queue);
    return 0;
}

// Just counts. The queue lock is not needed, because refcount lives in the registry entry, which
// the registry lock guards.
int bindQueue(int64_t qid) noexcept {
    RegistryLock guard;
    QueueRef *ref = findRef(qid);
    if (!ref) return kErrNotFound;
    ref->refcount++;
    return 0;
}

// Gives back one binding. With refcount 2, the first call lowers it to 1 and returns, and the
// second lowers it to 0, unlinks the entry and deletes the queue; a third finds no entry and
// returns kErrNotFound.
int releaseQueue(int64_t qid) noexcept {
    QueueState *queue = nullptr;
    {
        RegistryLock guard;
        QueueRef *prev = nullptr;
        QueueRef *ref = findRef(qid, &prev);
        if (!ref) return kErrNotFound;
        // Tested before the decrement, which would otherwise take the count to -1 and remove a
        // queue that nobody has bound yet.
        if (ref->refcount == 0) return kErrNeverBound;
        if (--ref->refcount > 0) return 0;
        if (prev) prev->next = ref->next;
        else registry.head = ref->next;
        registry.count--;
        queue = ref->queue;
        KvMem_RawFree(ref);
    }
    // Done outside the guard's scope, as in destroyQueue, because deleting takes the registry lock
    // again and may release item data.
    deleteQueue(queue);
    return 0;
}

// ---- module state and errors ---------------------------------------------------------------

struct ModState {
    // This and the two errors QueueEmpty and QueueFull stay null until qRegisterHeapTypes is
    // called, so code that uses them first has to make sure that they are there.
    KvObject *queue_type;
    KvObject *QueueError;
    KvObject *QueueNotFoundError;
    KvObject *QueueEmpty;
    KvObject *QueueFull;
    // Tells moduleFree whether there is a start left to give back, so that a module whose
    // moduleExec failed does not stop the registry twice.
    int32_t started;                   // this module counts in the registry start
};

ModState *stateOf(KvObject *module) noexcept { return static_cast<ModState *>(KvModule_GetState(module)); }

/// The module state of the current interpreter's _interpqueues (importing it), borrowed
/// through `hold`; null with the error set.
ModState *currentState(Ref &hold) noexcept {
    KvObject *mod = KvImport_ImportModule("_interpqueues");
    if (!mod) return nullptr;
    hold.reset(mod);
    return stateOf(mod);
}

/// Imports the Kavrel module that registers the queue class and the empty/full errors.
int ensureHeapTypes(ModState *st) noexcept {
    // The imported module is expected to call _register_heap_types, which fills these fields. A
    // successful import does not prove that it did, so callers test the field they need again.
    if (st->QueueEmpty && st->QueueFull && st->queue_type) return 0;
    Ref mod{KvImport_ImportModule("concurrent.interpreters._queues")};
    return mod ? 0 : -1;
}

void raiseCode(ModState *st, int code, int64_t qid) noexcept {
    // With -1 the error is already set, and raising another here would replace it.
    if (code == 0 || code == -1) return;
    if (code == kErrNoMemory || code == kErrAllocFailed) {
        KvErr_NoMemory();
        return;
    }
    KvObject *type = nullptr;
    Ref msg;
    switch (code) {
    case kErrNoNextId:
        type = st->QueueError;
        msg.reset(KvUnicode_FromString("ran out of queue IDs"));
        break;
    case kErrNotFound:
        type = st->QueueNotFoundError;
        msg.reset(KvUnicode_FromFormat("queue %lld not found", static_cast<long long>(qid)));
        break;
    case kErrEmpty:
    case kErrFull:
        // If the import fails, its own error is left pending in place of the empty or full error.
        if (ensureHeapTypes(st) < 0) return;
        type = code == kErrEmpty ? st->QueueEmpty : st->QueueFull;
        if (!type) {
            KvErr_SetString(KvExc_RuntimeError, "the queue errors are not registered");
            return;
        }
        msg.reset(KvUnicode_FromFormat(code == kErrEmpty ? "queue %lld is empty" : "queue %lld is full",
                                       static_cast<long long>(qid)));
        break;
    case kErrNeverBound:
        type = st->QueueError;
        msg.reset(KvUnicode_FromFormat("queue %lld never bound", static_cast<long long>(qid)));
        break;
    default:
        KvErr_Format(KvExc_ValueError, "unsupported error code %d", code);
        return;
    }
    if (!msg) return;
    // The exception is built first and then raised under the type of the object that came back. If
    // the call fails, the error it set stays pending.
    Ref exc{KvObject_CallOneArg(type, msg.get())};
    if (exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc.get())), exc.get());
}

/// A queue ID argument; -1 with the error set.
int64_t queueIdArg(KvObject *obj) noexcept {
    const char *label = "queue ID";
    if (!KvIndex_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "%s must be an int, got %.100s", label, KV_TYPE(obj)->tp_name);
        return -1;
    }
    // Accepts anything that can act as an integer. Since valid IDs are never negative, -1 is free
    // to signal an error. For example, -5 gives a ValueError and 2 to the power of 63 an
    // OverflowError, while 0 passes here and is later reported as not found, since IDs start at 1.
    Ref index{KvNumber_Index(obj)};
    if (!index) return -1;
    int overflow = 0;
    long long value = KvLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && KvErr_Occurred()) return -1;
    if (overflow > 0) {
        KvErr_Format(KvExc_OverflowError, "max %s is %lld, got %R", label, static_cast<long long>(INT64_MAX), obj);
        return -1;
    }
    if (overflow < 0 || value < 0) {
        KvErr_Format(KvExc_ValueError, "%s must be a non-negative int, got %R", label, obj);
        return -1;
    }
    return value;
}

// The range has to match the switch in clearInterpreter, which treats any other operation as a
// fatal error.
int checkUnboundOp(int op) noexcept {
    if (op < 1 || op > 3) {
        KvErr_Format(KvExc_ValueError, "unsupported unboundop %d", op);
        return -1;
    }
    return 0;
}

int checkFallback(int fallback) noexcept {
    if (fallback != 0 && fallback != 1) {
        KvErr_Format(KvExc_ValueError, "unsupported fallback %d", fallback);
        return -1;
    }
    return 0;
}

// ---- the operations --------------------------------------------------------------------------

int createQueue(int64_t maxsize, int unboundop, int fallback, int64_t *qid) noexcept {
    // A new queue starts with refcount 0 and is kept by its registry entry alone, so it stays
    // until it is destroyed, bound and released again, or the registry stops.
    auto *queue = static_cast<QueueState *>(KvMem_RawCalloc(1, sizeof(QueueState)));
    if (!queue) return kErrAllocFailed;
    queue->lock = KvThread_allocate_lock();
    if (!queue->lock) {
        KvMem_RawFree(queue);
        return kErrAllocFailed;
    }
    queue->alive = 1;
    queue->maxsize = maxsize;
    queue->unboundop = unboundop;
    queue->fallback = fallback;
    // Both blocks are allocated before the registry lock is taken, so nothing that can run out of
    // memory happens while the list is being changed.
    auto *ref = static_cast<QueueRef *>(KvMem_RawCalloc(1, sizeof(QueueRef)));
    if (!ref) {
        clearQueue(queue);
        KvMem_RawFree(queue);
        return kErrAllocFailed;
    }
    RegistryLock guard;
    if (registry.next_id < 0) {
        // The queue is still empty and unlisted, so clearing it under the registry lock releases
        // no item data and waits for nobody.
        clearQueue(queue);
        KvMem_RawFree(queue);
        KvMem_RawFree(ref);
        return kErrNoNextId;
    }
    ref->qid = registry.next_id++;
    ref->queue = queue;
    // New entries go in at the head, which gives list_all its newest-first order.
    ref->next = registry.head;
    registry.head = ref;
    registry.count++;
    *qid = ref->qid;
    return 0;
}

int readDefaults(int64_t qid, int *unboundop, int *fallback) noexcept {
    // Neither a QueueUse nor the queue lock is needed: the defaults do not change while the queue
    // is listed, and unlinking it takes the lock held here.
    RegistryLock guard;
    QueueRef *ref = findRef(qid);
    if (!ref) return kErrNotFound;
    *unboundop = ref->queue->unboundop;
    *fallback = ref->queue->fallback;
    return 0;
}

int putItem(int64_t qid, KvObject *obj, int unboundop, int fallback) noexcept {
    // Held through the conversion of the object as well, so a destroy in another thread waits
    // until this put has finished with the queue.
    QueueUse use(qid);
    if (use.code) return use.code;
    KvXIData *data = _KvXIData_New();
    if (!data) return -1;
    // Made with no lock held: pickling runs Kavrel code.
    if (_KvObject_GetXIData(_KvThreadState_GET(), obj, fallback, data) < 0) {
        KvMem_RawFree(data);
        return -1;
    }
    // The queue may have been marked dead during the conversion. Then rc is kErrNotFound, nothing
    // is queued, and the data is released below.
    int rc = lockQueue(use.queue);
    if (rc == 0) {
        QueueState *q = use.queue;
        // A limit below 1 becomes the largest int64_t. With maxsize 2, the third put sees count 2
        // and returns kErrFull; with maxsize 0 the same test compares against INT64_MAX.
        int64_t max = q->maxsize < 1 ? INT64_MAX : q->maxsize;
        if (q->count >= max) {
            rc = kErrFull;
        } else if (auto *item = static_cast<QueueItem *>(KvMem_RawCalloc(1, sizeof(QueueItem)))) {
            *item = QueueItem{data->interpid, data, unboundop, nullptr};
            if (q->last) q->last->next = item;
            else q->first = item;
            q->last = item;
            q->count++;
            // The item owns the data now. Clearing the local pointer keeps the release at the end
            // from freeing what has just been queued.
            data = nullptr;
        } else {
            rc = kErrAllocFailed;
        }
        unlockQueue(q);
    }
    // Reached with data still set when the queue was dead, full or out of memory. It runs after
    // unlockQueue because releasing can run other code, even code that uses this queue.
    releaseData(data);
    return rc;
}

int getItem(int64_t qid, KvObject **value, int *unboundop) noexcept {
    *value = nullptr;
    *unboundop = 0;
    // Each pass takes one item off the queue, and another pass follows only when that item turns
    // out to be one that should vanish. The queue is looked up afresh each time, so a destroy in
    // between ends the loop with kErrNotFound.
    for (;;) {
        QueueItem *item = nullptr;
        {
            QueueUse use(qid);
            if (use.code) return use.code;
            int rc = lockQueue(use.queue);
            if (rc) return rc;
            QueueState *q = use.queue;
            item = q->first;
            if (item) {
                q->first = item->next;
                // Without this, last would still point at the item about to be freed, and the next
                // put would write its link into it.
                if (!q->first) q->last = nullptr;
                q->count--;
            }
            unlockQueue(q);
        }
        if (!item) return kErrEmpty;
        KvXIData *data = item->data;
        int op = item->unboundop;
        KvMem_RawFree(item);
        if (data) {
            // Runs with no lock and no QueueUse held, since rebuilding the object can run Kavrel
            // code; the item is already off the queue and belongs to this call alone. A result
            // above 0 means that an object was made, below 0 an error, and 0 that the owning
            // interpreter could not take part.
            int got = _KvXIData_NewObjectThenRelease(data, value);
            if (got < 0) return -1;
            if (got > 0) return 0;
            // The putting interpreter is ending, and its clean-up can no longer see the item:
            // it becomes what that clean-up would have made of it.
            if (op == 1) continue;
        }
        *unboundop = op;
        return 0;
    }
}

/// Reads a number under the queue lock.
template <class Fn>
int readLocked(int64_t qid, Fn fn) noexcept {
    // The callback runs under the queue lock, so it must be short and must not run Kavrel code.
    // The callers copy out a number and build the Kavrel object after the lock is gone.
    QueueUse use(qid);
    if (use.code) return use.code;
    int rc = lockQueue(use.queue);
    if (rc) return rc;
    fn(use.queue);
    unlockQueue(use.queue);
    return 0;
}

/// Items put by the ending interpreter lose their data, or go, by their unbound operation.
void clearInterpreter(void *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return;
    // Another interpreter may stop the registry meanwhile: hold it until the end (released last).
    if (!pinSharedRegistry(moduleCountMutex, moduleCount)) return;
    struct Unpin {
        ~Unpin() { stopRegistry(); }
    } unpin;
    int64_t interpid = tstate->interp->id;
    // The data is released after the locks are dropped (releasing can run finalisers): the
    // removed items, and a stand-in item for each data record an item gives up.
    QueueItem *drop = nullptr;
    {
        RegistryLock guard;
        for (QueueRef *ref = registry.head; ref; ref = ref->next) {
            QueueState *q = ref->queue;
            // A dead queue is passed over: whoever marked it dead releases its items.
            if (lockQueue(q) != 0) continue;
            QueueItem *prev = nullptr;
            QueueItem *item = q->first;
            // Example: a queue holds X (operation 1, ours), Y (another interpreter's) and Z
            // (operation 3, ours). X is unlinked, so first becomes Y and count goes from 3 to 2; Z
            // stays, but without data. Later gets return Y's object and then (None, 3).
            while (item) {
                // Read before anything else, because a removed item has its next pointer reused
                // for the drop list.
                QueueItem *next = item->next;
                if (item->interpid == interpid && item->data) {
                    switch (item->unboundop) {
                    case 1:
                        if (prev) prev->next = next;
                        else q->first = next;
                        if (q->last == item) q->last = prev;
                        q->count--;
                        item->next = drop;
                        drop = item;
                        item = next;
                        // Skips the step at the end of the loop, so prev stays on the last item
                        // kept and not on the one just removed.
                        continue;
                    case 2:
                    case 3:
                        // The item itself has to keep its place in the queue, so its data travels
                        // on the drop list in an item made just for that.
                        if (auto *holder = static_cast<QueueItem *>(KvMem_RawCalloc(1, sizeof(QueueItem)))) {
                            holder->data = item->data;
                            holder->next = drop;
                            drop = holder;
                        } else {
                            releaseData(item->data);
                        }
                        item->data = nullptr;
                        break;
                    default:
                        // qPut checks the operation before putItem stores it, so values other than
                        // 1, 2 and 3 do not get into a queue.
                        _Kv_FatalErrorFunc("_queueitem_clear_interpreter", "not reachable");
                    }
                }
                prev = item;
                item = next;
            }
            unlockQueue(q);
        }
    }
    // Released data may itself hold a shared queue, and freeSharedQueue then calls releaseQueue,
    // which takes the registry lock; under the guard above that would deadlock.
    while (drop) {
        QueueItem *next = drop->next;
        freeItem(drop);
        drop = next;
    }
}

// ---- sharing queue objects -------------------------------------------------------------------

struct SharedQueue {
    int64_t qid;
};

// Runs when the data is released, whether or not it was received. Freeing the record alone would
// leave the refcount one too high and keep the queue alive after its last user.
void freeSharedQueue(void *data) noexcept {
    auto *shared = static_cast<SharedQueue *>(data);
    (void)releaseQueue(shared->qid);   // the binding made when sharing
    KvMem_RawFree(shared);
}

// Runs in the receiving interpreter, so the queue class comes from that interpreter's own module
// state and not from the sender's.
KvObject *queueFromShared(KvXIData *xidata) noexcept {
    auto *shared = static_cast<SharedQueue *>(xidata->data);
    Ref qid{KvLong_FromLongLong(shared->qid)};
    if (!qid) return nullptr;
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return nullptr;
    if (!st->queue_type) {
        Ref mod{KvImport_ImportModule("concurrent.interpreters._queues")};
        if (!mod) return nullptr;
        // Tested again because the import should have run _register_heap_types on this same state.
        if (!st->queue_type) {
            KvErr_SetString(KvExc_RuntimeError, "the queue class is not registered");
            return nullptr;
        }
    }
    return KvObject_CallOneArg(st->queue_type, qid.get());
}

int shareQueue(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    Ref idobj{KvObject_GetAttrString(obj, "_id")};
    if (!idobj) return -1;
    int64_t qid = queueIdArg(idobj.get());
    if (qid < 0) return -1;
    // The binding is taken before the data leaves, so the queue survives the journey. If the
    // sender holds the sole binding, sharing makes it 2; should the sender release before the data
    // is received, it falls to 1 and not to 0.
    int rc = bindQueue(qid);
    if (rc) {
        // This callback gets no module argument, so the error types are looked up through the
        // current interpreter's module.
        Ref hold;
        if (ModState *st = currentState(hold)) raiseCode(st, rc, qid);
        return -1;
    }
    auto *shared = static_cast<SharedQueue *>(KvMem_RawMalloc(sizeof(SharedQueue)));
    if (!shared) {
        (void)releaseQueue(qid);
        KvErr_NoMemory();
        return -1;
    }
    shared->qid = qid;
    _KvXIData_Init(xidata, tstate->interp, shared, nullptr, queueFromShared);
    xidata->free = freeSharedQueue;
    return 0;
}

// ---- module functions ------------------------------------------------------------------------

#define KV_KWFUNC(fn) reinterpret_cast<KvCFunction>(reinterpret_cast<void (*)()>(fn))

KvObject *qCreate(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"maxsize", "unboundop", "fallback", nullptr};
    KvObject *maxsizeObj = nullptr;
    int unboundop = -1, fallback = -1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|ii:create", const_cast<char **>(keywords), &maxsizeObj,
                                     &unboundop, &fallback)) {
        return nullptr;
    }
    Ref index{KvNumber_Index(maxsizeObj)};
    if (!index) return nullptr;
    Kv_ssize_t maxsize = KvLong_AsSsize_t(index.get());
    if (maxsize == -1 && KvErr_Occurred()) return nullptr;
    // Only -1 stands for "not given" here; other values outside the range are refused.
    if (unboundop == -1) unboundop = kDefaultUnboundOp;
    else if (checkUnboundOp(unboundop) < 0) return nullptr;
    if (fallback == -1) fallback = kDefaultFallback;
    else if (checkFallback(fallback) < 0) return nullptr;
    int64_t qid = 0;
    int rc = createQueue(maxsize, unboundop, fallback, &qid);
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    KvObject *result = KvLong_FromLongLong(qid);
    if (!result) {
        // The caller will not learn the ID, so the queue would be unreachable. The pending error
        // is set aside during the removal, because a failure there would otherwise take its place.
        KvObject *exc = KvErr_GetRaisedException();
        if (destroyQueue(qid) != 0) KvErr_Clear();
        KvErr_SetRaisedException(exc);
    }
    return result;
}

/// Parses the one `qid` argument of the simple functions.
bool qidOnly(KvObject *args, KvObject *kwargs, const char *format, int64_t *qid) noexcept {
    static const char *keywords[] = {"qid", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &obj)) return false;
    *qid = queueIdArg(obj);
    return *qid >= 0;
}

KvObject *qDestroy(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:destroy", &qid)) return nullptr;
    int rc = destroyQueue(qid);
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *qListAll(KvObject *, KvObject *) noexcept {
    struct Row {
        int64_t qid;
        int unboundop, fallback;
    };
    // The rows are copied out under the registry lock and the list is built afterwards, because
    // making Kavrel objects can run code that needs that lock. The array is large enough because
    // count changes together with the list.
    Row *rows = nullptr;
    size_t n = 0;
    {
        RegistryLock guard;
        if (registry.count > 0) rows = static_cast<Row *>(KvMem_RawMalloc(static_cast<size_t>(registry.count) * sizeof(Row)));
        for (QueueRef *ref = rows ? registry.head : nullptr; ref; ref = ref->next) {
            rows[n++] = Row{ref->qid, ref->queue->unboundop, ref->queue->fallback};
        }
    }
    // Frees the rows on every way out, including the early returns when building the list fails.
    struct Freer {
        Row *p;
        ~Freer() { KvMem_RawFree(p); }
    } freer{rows};
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (size_t i = 0; i < n; i++) {
        const Row &r = rows[i];
        Ref item{Kv_BuildValue("(Lii)", static_cast<long long>(r.qid), r.unboundop, r.fallback)};
        if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

KvObject *qPut(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"qid", "obj", "unboundop", "fallback", nullptr};
    KvObject *qidObj = nullptr, *obj = nullptr;
    int unboundop = -1, fallback = -1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|ii:put", const_cast<char **>(keywords), &qidObj, &obj,
                                     &unboundop, &fallback)) {
        return nullptr;
    }
    int64_t qid = queueIdArg(qidObj);
    if (qid < 0) return nullptr;
    ModState *st = stateOf(module);
    // Any negative value selects the queue's own default. The lookup here is separate from the one
    // in putItem, so a queue destroyed in between is still reported as not found, by putItem.
    if (unboundop < 0 || fallback < 0) {
        int defOp = 0, defFallback = 0;
        int rc = readDefaults(qid, &defOp, &defFallback);
        if (rc) {
            raiseCode(st, rc, qid);
            return nullptr;
        }
        if (unboundop < 0) unboundop = defOp;
        if (fallback < 0) fallback = defFallback;
    }
    if (checkUnboundOp(unboundop) < 0 || checkFallback(fallback) < 0) return nullptr;
    int rc = putItem(qid, obj, unboundop, fallback);
    if (rc) {
        raiseCode(st, rc, qid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *qGet(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:get", &qid)) return nullptr;
    KvObject *value = nullptr;
    int unboundop = 0;
    int rc = getItem(qid, &value, &unboundop);
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    // A null value with no error means an unbound item, whose operation number takes the second
    // place; a real object, even None, comes back as (value, None). The second element therefore
    // tells the two cases apart.
    if (!value) return Kv_BuildValue("(Oi)", Kv_None, unboundop);
    // getItem passes on a new reference, and the tuple takes its own, so this one has to be
    // dropped.
    Ref hold{value};
    return KvTuple_Pack(2, value, Kv_None);
}

KvObject *qBind(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:bind", &qid)) return nullptr;
    int rc = bindQueue(qid);
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *qRelease(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:release", &qid)) return nullptr;
    int rc = releaseQueue(qid);
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *qGetMaxsize(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:get_maxsize", &qid)) return nullptr;
    int64_t maxsize = 0;
    int rc = readLocked(qid, [&](QueueState *q) { maxsize = q->maxsize; });
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    return KvLong_FromLongLong(maxsize);
}

KvObject *qGetDefaults(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:get_queue_defaults", &qid)) return nullptr;
    int unboundop = 0, fallback = 0;
    int rc = readDefaults(qid, &unboundop, &fallback);
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    return Kv_BuildValue("(ii)", unboundop, fallback);
}

KvObject *qIsFull(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:is_full", &qid)) return nullptr;
    bool full = false;
    // The lower bound matters for unlimited queues: with maxsize 0 and no items, count equals
    // maxsize, yet the queue is not full.
    int rc = readLocked(qid, [&](QueueState *q) { full = q->maxsize >= 1 && q->count == q->maxsize; });
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    return KvBool_FromLong(full);
}

KvObject *qGetCount(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t qid;
    if (!qidOnly(args, kwargs, "O:get_count", &qid)) return nullptr;
    int64_t count = 0;
    int rc = readLocked(qid, [&](QueueState *q) { count = q->count; });
    if (rc) {
        raiseCode(stateOf(module), rc, qid);
        return nullptr;
    }
    return KvLong_FromLongLong(count);
}

KvObject *qRegisterHeapTypes(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"queuetype", "emptyerror", "fullerror", nullptr};
    KvObject *queuetype = nullptr, *emptyerror = nullptr, *fullerror = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO:_register_heap_types", const_cast<char **>(keywords),
                                     &queuetype, &emptyerror, &fullerror)) {
        return nullptr;
    }
    // All three arguments are checked before anything changes, so a wrong type leaves the earlier
    // registration working.
    if (!KvType_Check(queuetype)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "_register_heap_types",
                     "argument 'queuetype'", KvType_Type.tp_name, KV_TYPE(queuetype)->tp_name);
        return nullptr;
    }
    if (!KvExceptionClass_Check(emptyerror)) {
        KvErr_SetString(KvExc_TypeError, "expected an exception type for 'emptyerror'");
        return nullptr;
    }
    if (!KvExceptionClass_Check(fullerror)) {
        KvErr_SetString(KvExc_TypeError, "expected an exception type for 'fullerror'");
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    ModState *st = stateOf(module);
    // The old class is unregistered first, so that at most one queue class of this module is
    // registered for sharing. If registering the new one then fails, queue_type stays null and
    // queueFromShared tries the import again.
    if (st->queue_type) {
        (void)_KvXIData_UnregisterClass(tstate, reinterpret_cast<KvTypeObject *>(st->queue_type));
        Kv_CLEAR(st->queue_type);
    }
    // From here on, sending an instance of this class to another interpreter goes through
    // shareQueue.
    if (_KvXIData_RegisterClass(tstate, reinterpret_cast<KvTypeObject *>(queuetype), {shareQueue, nullptr}) < 0) {
        return nullptr;
    }
    st->queue_type = Kv_NewRef(queuetype);
    Kv_XSETREF(st->QueueEmpty, Kv_NewRef(emptyerror));
    Kv_XSETREF(st->QueueFull, Kv_NewRef(fullerror));
    Kv_RETURN_NONE;
}

// The flags must agree with each function's signature: the functions cast with KV_KWFUNC take
// keyword arguments, while qListAll takes none. The null entry ends the table.
KvMethodEntry methods[] = {
    {"create", KV_KWFUNC(qCreate), METH_ARGTUPLE | METH_KWARGS,
     "create($module, /, maxsize, unboundop=-1, fallback=-1)\n--\n\n"
     "Make a queue and return its ID; a maxsize below 1 means no limit."},
    {"destroy", KV_KWFUNC(qDestroy), METH_ARGTUPLE | METH_KWARGS,
     "destroy($module, /, qid)\n--\n\nRemove the queue, whatever its bindings, and drop what it holds."},
    {"list_all", qListAll, METH_ZEROARGS,
     "list_all($module, /)\n--\n\nList (ID, unbound operation, fallback) for every queue, newest first."},
    {"put", KV_KWFUNC(qPut), METH_ARGTUPLE | METH_KWARGS,
     "put($module, /, qid, obj, unboundop=-1, fallback=-1)\n--\n\nAppend the object; a full queue raises QueueFull."},
    {"get", KV_KWFUNC(qGet), METH_ARGTUPLE | METH_KWARGS,
     "get($module, /, qid)\n--\n\nTake the oldest item as (value, None), or (None, unbound operation)\n"
     "when its sender has ended; an empty queue raises QueueEmpty."},
    {"bind", KV_KWFUNC(qBind), METH_ARGTUPLE | METH_KWARGS,
     "bind($module, /, qid)\n--\n\nAdd a binding; the queue lives while it has any."},
    {"release", KV_KWFUNC(qRelease), METH_ARGTUPLE | METH_KWARGS,
     "release($module, /, qid)\n--\n\nDrop a binding; the last one removes the queue."},
    {"get_maxsize", KV_KWFUNC(qGetMaxsize), METH_ARGTUPLE | METH_KWARGS,
     "get_maxsize($module, /, qid)\n--\n\nThe queue's size limit (below 1: none)."},
    {"get_queue_defaults", KV_KWFUNC(qGetDefaults), METH_ARGTUPLE | METH_KWARGS,
     "get_queue_defaults($module, /, qid)\n--\n\nThe (unbound operation, fallback) the queue was made with."},
    {"is_full", KV_KWFUNC(qIsFull), METH_ARGTUPLE | METH_KWARGS,
     "is_full($module, /, qid)\n--\n\nWhether a limited queue holds as many items as it may."},
    {"get_count", KV_KWFUNC(qGetCount), METH_ARGTUPLE | METH_KWARGS,
     "get_count($module, /, qid)\n--\n\nThe number of queued items."},
    {"_register_heap_types", KV_KWFUNC(qRegisterHeapTypes), METH_ARGTUPLE | METH_KWARGS,
     "_register_heap_types($module, /, queuetype, emptyerror, fullerror)\n--\n\n"
     "The number of queued items."},
    {nullptr, nullptr, 0, nullptr},
};

// May run more than once, from moduleClear and again from moduleFree; the second time the fields
// are null and nothing happens. It leaves `started` alone, so the registry is still given back by
// moduleFree.
void clearState(ModState *st) noexcept {
    if (st->queue_type) {
        // The class must be unregistered while the module still holds its reference to it. An
        // error that is already pending is put back afterwards, and one from the unregistering is
        // dropped.
        if (KvThreadState *tstate = _KvThreadState_GET()) {
            KvObject *pending = KvErr_GetRaisedException();
            if (_KvXIData_UnregisterClass(tstate, reinterpret_cast<KvTypeObject *>(st->queue_type)) < 0) KvErr_Clear();
            KvErr_SetRaisedException(pending);
        }
    }
    Kv_CLEAR(st->queue_type);
    Kv_CLEAR(st->QueueError);
    Kv_CLEAR(st->QueueNotFoundError);
    Kv_CLEAR(st->QueueEmpty);
    Kv_CLEAR(st->QueueFull);
}

int moduleExec(KvObject *module) noexcept {
    ModState *st = stateOf(module);
    // Comes first, because the queue functions all rely on the registry and its lock.
    if (startRegistry() != 0) {
        KvErr_NoMemory();
        return -1;
    }
    st->started = 1;
    st->QueueError = KvErr_NewExceptionWithDoc("concurrent.interpreters.QueueError",
                                               "Indicates that a queue-related error happened.",
                                               KvExc_RuntimeError, nullptr);
    // The not-found error derives from QueueError, so it is made only if that exists; otherwise it
    // stays null, and the one test below catches both failures.
    if (st->QueueError) {
        st->QueueNotFoundError =
            KvErr_NewExceptionWithDoc("concurrent.interpreters.QueueNotFoundError", nullptr, st->QueueError, nullptr);
    }
    // The exit callback is registered last, so a failure in an earlier step leaves no callback
    // behind.
    if (!st->QueueNotFoundError || KvModule_AddObjectRef(module, "QueueError", st->QueueError) < 0 ||
        KvModule_AddObjectRef(module, "QueueNotFoundError", st->QueueNotFoundError) < 0 ||
        KvUnstable_AtExit(KvInterpreterState_Get(), clearInterpreter, nullptr) < 0) {
        clearState(st);
        // Cleared so that moduleFree does not give back the same start a second time.
        st->started = 0;
        stopRegistry();
        return -1;
    }
    return 0;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModState *>(KvModule_GetState_DuringGC(module));
    // The collector may visit the module before its state has been allocated.
    if (!st) return 0;
    Kv_VISIT(st->queue_type);
    Kv_VISIT(st->QueueError);
    Kv_VISIT(st->QueueNotFoundError);
    Kv_VISIT(st->QueueEmpty);
    Kv_VISIT(st->QueueFull);
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<ModState *>(KvModule_GetState(module))) clearState(st);
    return 0;
}

void moduleFree(void *module) noexcept {
    auto *st = static_cast<ModState *>(KvModule_GetState(static_cast<KvObject *>(module)));
    if (!st) return;
    clearState(st);
    // Each loaded module gives back its one start here; the queues themselves are shared by the
    // process and may outlive this module.
    if (st->started) {
        st->started = 0;
        stopRegistry();
    }
}

constexpr KvSlotEntry *slots = standardModuleSlots<moduleExec>;

// The state is kept per module object, so each interpreter has its own queue class and error
// types, while the registry is shared. The code tests fields for null before it first sets them,
// so it counts on the state starting out zeroed.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT,
                         "_interpqueues",
                         "This module provides primitive operations to manage Kavrel interpreters.\n"
                         "The 'interpreters' module provides a more convenient interface.",
                         sizeof(ModState),
                         methods,
                         slots,
                         moduleTraverse,
                         moduleClear,
                         moduleFree};

}  // namespace
}  // namespace kv::interpqueues

extern "C" KV_EXPORT KvObject *KvInit__interpqueues(void) noexcept {
    // Returns just the definition; moduleExec does the real set-up later, once for each module
    // object made from it.
    return KvModuleDef_Init(&kv::interpqueues::moduleDef);
}
