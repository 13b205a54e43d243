// Modules/_queue/queuemodule.cpp: the _queue extension module, an unbounded FIFO queue for
// passing objects between threads. Items wait in a ring buffer that doubles when full and
// halves when mostly empty; a consumer that finds the queue empty parks on the runtime's
// parking lot, and a producer hands its item straight to a parked consumer, so such an item
// never enters the ring.
#include "Kavrel.h"
#include "internal/module_slots.h"
#include "internal/kvtime.h"
#include "internal/parking_lot.h"
#include "internal/typing.h"

#include <cstddef>
#include <cstring>

namespace kv::queue {
namespace {

// Backs the SimpleQueue type and its Empty exception. Puts go through putItem, which first offers
// the item to a parked consumer and stores it in the ring only if nobody took it; gets go through
// getItem, which looks at the ring first and parks only when it is empty. The two sides meet in
// the consumers_parked flag: a consumer sets it before parking, and the hand-off callback rewrites
// it under the parking lot's lock. The type and the exception live in per-module state, so methods
// reach them through a class, not through globals.
constexpr Kv_ssize_t kMinCapacity = 8;

// The occupied slots are the `length` slots starting at `head`, wrapping at `capacity`. Head
// equals tail both when the ring is empty and when it is full, so only `length` tells the two
// apart.
struct ItemRing {
    Kv_ssize_t tail;      // slot for the next stored item
    Kv_ssize_t head;      // slot of the oldest item
    KvObject **slots;     // owned references while occupied, null when free
    Kv_ssize_t capacity;
    Kv_ssize_t length;
};

struct SimpleQueueObject {
    KvObject ob_base;
    // A hint rather than a count: 1 means a consumer may be parked, and it can stay 1 after a wait
    // has timed out. The next put then makes one fruitless unpark call, which resets it.
    uint8_t consumers_parked;   // also the parking address
    ItemRing ring;
    KvObject *weak_refs;
};

// Both fields are owned references, held from moduleExec until moduleClear drops them.
struct QueueState {
    KvTypeObject *queue_type;
    KvObject *empty_error;
};

// Declared early because queueNew looks its module up by this address, while the definition needs
// functions that come later.
extern KvModuleDef moduleDef;

SimpleQueueObject *asQueue(KvObject *op) noexcept { return reinterpret_cast<SimpleQueueObject *>(op); }

QueueState *stateOfModule(KvObject *module) noexcept { return static_cast<QueueState *>(KvModule_GetState(module)); }

// ---- the ring ------------------------------------------------------------------------------

bool ringInit(ItemRing *r) noexcept {
    r->slots = static_cast<KvObject **>(KvMem_Calloc(kMinCapacity, sizeof(KvObject *)));
    if (!r->slots) return false;
    r->head = r->tail = r->length = 0;
    r->capacity = kMinCapacity;
    return true;
}

/// Moves the items, in queue order, into an array of max(8, request) slots; false when the
/// array cannot be had, the ring then unchanged.
bool ringResize(ItemRing *r, Kv_ssize_t request) noexcept {
    // The floor also serves a ring emptied by ringClear: its capacity is 0, doubling gives 0, and
    // the next put still gets 8 slots.
    Kv_ssize_t capacity = request > kMinCapacity ? request : kMinCapacity;
    // With 8 slots and one item, ringTake asks for 4, the floor makes that 8, and nothing is
    // reallocated.
    if (capacity == r->capacity) return true;
    auto *slots = static_cast<KvObject **>(KvMem_Calloc(static_cast<size_t>(capacity), sizeof(KvObject *)));
    if (!slots) return false;
    // The items may wrap, so they are copied in up to two runs. With capacity 8, length 8 and head
    // 3, `first` is 5: slots 3 to 7 go to 0 to 4, then slots 0 to 2 go to 5 to 7, and the tail
    // becomes 8 in the 16-slot array.
    Kv_ssize_t first = r->capacity - r->head;
    if (first > r->length) first = r->length;
    if (first > 0) std::memcpy(slots, r->slots + r->head, static_cast<size_t>(first) * sizeof(KvObject *));
    if (r->length > first)
        std::memcpy(slots + first, r->slots, static_cast<size_t>(r->length - first) * sizeof(KvObject *));
    KvMem_Free(r->slots);
    r->slots = slots;
    r->head = 0;
    // A valid index only while the new capacity exceeds the length. Both callers ensure that:
    // growth doubles a full ring, and a shrink to half happens only below a quarter full.
    r->tail = r->length;
    r->capacity = capacity;
    return true;
}

/// Stores a new reference to `item`; false with MemoryError when the ring cannot grow.
bool ringPut(ItemRing *r, KvObject *item) noexcept {
    if (r->length == r->capacity && !ringResize(r, r->capacity * 2)) {
        KvErr_NoMemory();
        return false;
    }
    // Must follow the resize, which moves the tail. The ring takes its own reference, so the
    // caller keeps the one it had.
    r->slots[r->tail] = Kv_NEWREF(item);
    r->tail = (r->tail + 1) % r->capacity;
    r->length++;
    return true;
}

/// The oldest item (the caller's reference) of a ring that is not empty.
KvObject *ringTake(ItemRing *r) noexcept {
    // A shrink that fails only leaves the ring larger than needed.
    if (r->length < r->capacity / 4) (void)ringResize(r, r->capacity / 2);
    // Read only after the possible shrink, since that moves the oldest item to slot 0. With 32
    // slots, a take that finds 7 items shrinks to 16 first; the ring then has to fill all 16
    // before it grows again, so puts and takes near the limit do not reallocate each time.
    KvObject *item = r->slots[r->head];
    r->slots[r->head] = nullptr;
    r->head = (r->head + 1) % r->capacity;
    r->length--;
    return item;
}

// Leaves a ring without an array that ringPut can still use, and a second call finds nothing to
// drop.
void ringClear(ItemRing *r) noexcept {
    // Drop the items in queue order, with the ring already empty so that a finaliser that
    // looks at the queue sees a consistent one.
    KvObject **slots = r->slots;
    Kv_ssize_t head = r->head, length = r->length, capacity = r->capacity;
    r->slots = nullptr;
    r->head = r->tail = r->capacity = r->length = 0;
    // Uses the saved capacity, as the field is already 0. An empty ring never enters the loop, so
    // the modulo cannot divide by zero.
    for (Kv_ssize_t i = 0; i < length; ++i) Kv_XDECREF(slots[(head + i) % capacity]);
    KvMem_Free(slots);
}

// ---- the queue object ----------------------------------------------------------------------

KvObject *queueNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    if (!module) return nullptr;
    QueueState *st = stateOfModule(module);
    // A subclass that brings its own __init__ may take arguments; the type itself, or a subclass
    // that inherits __init__, must be called with none.
    if (type == st->queue_type || type->tp_init == st->queue_type->tp_init) {
        if (!_KvArg_NoPositional("SimpleQueue", args) || !_KvArg_NoKeywords("SimpleQueue", kwargs)) return nullptr;
    }
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    SimpleQueueObject *self = asQueue(op);
    // These fields are set before ringInit because a failure there sends the object through
    // queueDealloc, which reads weak_refs.
    self->consumers_parked = 0;
    self->weak_refs = nullptr;
    if (!ringInit(&self->ring)) {
        Kv_DECREF(op);
        return KvErr_NoMemory();
    }
    return op;
}

int queueTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ItemRing *r = &asQueue(op)->ring;
    // Walks from the head with wrap-around, so only occupied slots are visited.
    for (Kv_ssize_t i = 0; i < r->length; ++i) Kv_VISIT(r->slots[(r->head + i) % r->capacity]);
    // Each instance owns a reference to its heap type, which the collector has to see to free
    // cycles through the type.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

int queueClear(KvObject *op) noexcept {
    ringClear(&asQueue(op)->ring);
    return 0;
}

void queueDealloc(KvObject *op) noexcept {
    // The type is fetched first because the object is gone after tp_free, and its reference is
    // dropped last because tp_free is called through it.
    KvTypeObject *type = KV_TYPE(op);
    // Untracked before teardown so that the collector cannot traverse the queue while finalisers
    // of its items run.
    KvObject_GC_UnTrack(op);
    ringClear(&asQueue(op)->ring);
    if (asQueue(op)->weak_refs) KvObject_ClearWeakRefs(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// What a producer offers the parked consumer, on the producer's stack.
struct HandOff {
    bool handed_off;
    SimpleQueueObject *queue;
    KvObject *item;
};

/// Runs under the parking lot's bucket lock: gives the item to the first parked consumer.
void handOffItem(void *arg, void *park_arg, int has_more_waiters) noexcept {
    auto *h = static_cast<HandOff *>(arg);
    // Updated under the lock, so a consumer about to park compares its expected value with the new
    // one.
    h->queue->consumers_parked = has_more_waiters ? 1 : 0;
    // Points at the `item` local of the consumer's getItem call, or is null when nobody was
    // parked; then handed_off stays false and putItem uses the ring.
    if (park_arg) {
        *static_cast<KvObject **>(park_arg) = Kv_NEWREF(h->item);
        h->handed_off = true;
    }
}

KvObject *putItem(SimpleQueueObject *self, KvObject *item) noexcept {
    HandOff h{false, self, item};
    // The flag spares producers the parking lot call when no consumer has announced itself.
    if (self->consumers_parked) _KvParkingLot_Unpark(&self->consumers_parked, handOffItem, &h);
    if (!h.handed_off && !ringPut(&self->ring, item)) return nullptr;
    Kv_RETURN_NONE;
}

const char *const kPutKeywords[] = {"item", "block", "timeout", nullptr};
_KvArg_Parser putParser = {nullptr, kPutKeywords, "put", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *queuePut(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &putParser, 1, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // When the arguments come back unchanged, only nargs entries exist; otherwise argv is the
    // 3-slot buffer with null for what was omitted. So put(x) gives 1 and argv[1] is not read,
    // while put(x, timeout=2) gives 3 with a null argv[1].
    Kv_ssize_t have = argv == args ? nargs : 3;
    // The queue never blocks a producer; `block` is still taken for its truth value, so a
    // value whose truth test fails is reported.
    if (have > 1 && argv[1] && KvObject_IsTrue(argv[1]) < 0) return nullptr;
    return putItem(asQueue(op), argv[0]);
}

const char *const kPutNowaitKeywords[] = {"item", nullptr};
_KvArg_Parser putNowaitParser = {nullptr, kPutNowaitKeywords, "put_nowait", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *queuePutNowait(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &putNowaitParser, 1, 1, 0, 0, buf);
    if (!argv) return nullptr;
    return putItem(asQueue(op), argv[0]);
}

// Always returns null, so callers can return its result directly. `cls` must be the class that
// defines the method, because a Python subclass has no module attached to it.
KvObject *raiseEmpty(KvTypeObject *cls) noexcept {
    KvObject *module = KvType_GetModule(cls);
    if (!module) return nullptr;
    KvErr_SetNone(stateOfModule(module)->empty_error);
    return nullptr;
}

KvObject *getItem(SimpleQueueObject *self, KvTypeObject *cls, bool block, KvObject *timeout_obj) noexcept {
    bool has_deadline = false;
    KvTime_t deadline = 0;
    // With `block` false the timeout is not even converted, so a bad value raises nothing.
    if (block && timeout_obj != nullptr && timeout_obj != Kv_None) {
        KvTime_t timeout = 0;
        // Rounding up keeps a tiny positive timeout from becoming zero.
        if (_KvTime_FromSecondsObject(&timeout, timeout_obj, KvTime_ROUND_CEILING) < 0) return nullptr;
        if (timeout < 0) {
            KvErr_SetString(KvExc_ValueError, "'timeout' must be a non-negative number");
            return nullptr;
        }
        // Fixed once, before the loop, so that wake-ups and retries do not lengthen the total
        // wait.
        deadline = _KvDeadline_Init(timeout);
        has_deadline = true;
    }
    for (;;) {
        // Checked before `block` and the deadline, so a stored item is returned even with a
        // timeout of 0.
        if (self->ring.length > 0) return ringTake(&self->ring);
        if (!block) return raiseEmpty(cls);
        // A negative value tells the parking lot to wait without limit, which is why an expired
        // deadline must return before reaching the call.
        KvTime_t remaining = -1;
        if (has_deadline) {
            remaining = _KvDeadline_Get(deadline);
            if (remaining < 0) return raiseEmpty(cls);
        }
        // Set before parking, since putItem skips the unpark when the flag is 0.
        self->consumers_parked = 1;
        KvObject *item = nullptr;
        uint8_t expected = 1;
        // Sleeps only if the flag still equals `expected`. If a producer ran after the flag was
        // set, its unpark found no waiter, cleared the flag and put the item in the ring; the
        // mismatch then sends this loop back to the ring instead of to sleep beside a waiting
        // item.
        int rc = _KvParkingLot_Park(&self->consumers_parked, &expected, sizeof expected, remaining, &item, 1);
        switch (rc) {
        case kKvParkOk:
            // The producer took this reference for us in handOffItem, so it passes to the caller
            // as is.
            if (item) return item;
            break;
        case kKvParkTimeout:
            return raiseEmpty(cls);
        case kKvParkIntr:
            // Ctrl+C while waiting on the main thread: the handlers run now, and what they
            // raise ends the wait.
            if (Kv_MakePendingCalls() < 0) return nullptr;
            break;
        default:
            break;   // the flag changed before we parked: look again
        }
    }
}

const char *const kGetKeywords[] = {"block", "timeout", nullptr};
_KvArg_Parser getParser = {nullptr, kGetKeywords, "get", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *queueGet(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                   KvObject *kwnames) noexcept {
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &getParser, 0, 2, 0, 0, buf);
    if (!argv) return nullptr;
    Kv_ssize_t have = argv == args ? nargs : 2;
    bool block = true;
    if (have > 0 && argv[0]) {
        int truth = KvObject_IsTrue(argv[0]);
        if (truth < 0) return nullptr;
        block = truth != 0;
    }
    // An omitted timeout arrives as null and is treated like None: wait without limit.
    return getItem(asQueue(op), cls, block, have > 1 ? argv[1] : nullptr);
}

KvObject *queueGetNowait(KvObject *op, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                         KvObject *kwnames) noexcept {
    // This calling convention passes raw arguments, so the check is done by hand; `kwnames` may be
    // null or an empty tuple.
    if (nargs != 0 || (kwnames && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_SetString(KvExc_TypeError, "get_nowait() takes no arguments");
        return nullptr;
    }
    return getItem(asQueue(op), cls, false, nullptr);
}

KvObject *queueEmpty(KvObject *op, KvObject *) noexcept { return KvBool_FromLong(asQueue(op)->ring.length == 0); }

// Counts the ring only; an item handed straight to a consumer never shows up here.
KvObject *queueQsize(KvObject *op, KvObject *) noexcept { return KvLong_FromSsize_t(asQueue(op)->ring.length); }

KvObject *queueSizeof(KvObject *op, KvObject *) noexcept {
    // Adds the separately allocated slot array but not the items: a new queue counts 8 slots of 8
    // bytes, 64 on top of the object.
    return KvLong_FromSsize_t(KV_TYPE(op)->tp_basicsize + asQueue(op)->ring.capacity * 8);
}

// The two get methods use METH_METHOD to receive their defining class, which raiseEmpty needs; the
// put methods never raise Empty and do without it.
KvMethodEntry queueMethods[] = {
    {"empty", KV_CFUNC(queueEmpty), METH_ZEROARGS,
     "empty($self, /)\n--\n\nReturn True if the queue is empty, False otherwise (not reliable!)."},
    {"get", KV_CFUNC(queueGet), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "get($self, /, block=True, timeout=None)\n--\n\n"
     "Remove and return an item from the queue.\n\n"
     "If optional args 'block' is true and 'timeout' is None (the default),\n"
     "block if necessary until an item is available. If 'timeout' is\n"
     "a non-negative number, it blocks at most 'timeout' seconds and raises\n"
     "the Empty exception if no item was available within that time.\n"
     "Otherwise ('block' is false), return an item if one is immediately\n"
     "available, else raise the Empty exception ('timeout' is ignored\n"
     "in that case)."},
    {"get_nowait", KV_CFUNC(queueGetNowait), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "get_nowait($self, /)\n--\n\n"
     "Remove and return an item from the queue without blocking.\n\n"
     "Only get an item if one is immediately available. Otherwise\n"
     "raise the Empty exception."},
    {"put", KV_CFUNC(queuePut), METH_VECTOR | METH_KWARGS,
     "put($self, /, item, block=True, timeout=None)\n--\n\n"
     "Put the item on the queue.\n\n"
     "The optional 'block' and 'timeout' arguments are ignored, as this method\n"
     "never blocks.  They are provided for compatibility with the Queue class."},
    {"put_nowait", KV_CFUNC(queuePutNowait), METH_VECTOR | METH_KWARGS,
     "put_nowait($self, /, item)\n--\n\n"
     "Put an item into the queue without blocking.\n\n"
     "This is exactly equivalent to `put(item)` and is only provided\n"
     "for compatibility with the Queue class."},
    {"qsize", KV_CFUNC(queueQsize), METH_ZEROARGS,
     "qsize($self, /)\n--\n\nReturn the approximate size of the queue (not reliable!)."},
    {"__sizeof__", KV_CFUNC(queueSizeof), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nReturns size in memory, in bytes."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "SimpleQueues are generic over the type of their contents"},
    {nullptr, nullptr, 0, nullptr},
};

// Tells the type machinery where the weak reference list sits, which makes instances weakly
// referenceable.
KvMemberEntry queueMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(SimpleQueueObject, weak_refs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry queueSlots[] = {
    {Kv_tp_doc, const_cast<char *>("SimpleQueue()\n--\n\nSimple, unbounded, reentrant FIFO queue.")},
    {Kv_tp_new, reinterpret_cast<void *>(queueNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(queueDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(queueTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(queueClear)},
    {Kv_tp_methods, queueMethods},
    {Kv_tp_members, queueMembers},
    {0, nullptr},
};

KvType_Spec queueSpec = {"_queue.SimpleQueue", static_cast<int32_t>(sizeof(SimpleQueueObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                         queueSlots};

// ---- the module ----------------------------------------------------------------------------

int moduleExec(KvObject *module) noexcept {
    QueueState *st = stateOfModule(module);
    st->empty_error = KvErr_NewExceptionWithDoc("_queue.Empty", "Exception raised by Queue.get(block=0)/get_nowait().",
                                                nullptr, nullptr);
    // The module gets a reference of its own and the state keeps the first one. On failure,
    // whatever is already in the state is left for moduleClear.
    if (!st->empty_error || KvModule_AddObjectRef(module, "Empty", st->empty_error) < 0) return -1;
    // Creating the type from the module ties the two together, which the lookups in queueNew and
    // raiseEmpty depend on.
    st->queue_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &queueSpec, nullptr));
    if (!st->queue_type) return -1;
    return KvModule_AddType(module, st->queue_type);
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // The state can be null if the collector arrives before it has been allocated.
    if (auto *st = static_cast<QueueState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->queue_type));
        Kv_VISIT(st->empty_error);
    }
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<QueueState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->queue_type);
        Kv_CLEAR(st->empty_error);
    }
    return 0;
}

// Clearing nulls the fields, so it does no harm if the collector has already cleared the module.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_queue",
                         "C implementation of the Kavrel queue module.\n"
                         "This module is an implementation detail, please do not use it directly.",
                         sizeof(QueueState), nullptr, moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace
}  // namespace kv::queue

// Returns only the definition; the import machinery creates the module from it and then runs its
// slots.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__queue(void) noexcept {
    return KvModuleDef_Init(&kv::queue::moduleDef);
}
