// windows/winapi_objects.cpp: the handle table.
//
// Rows live in chunks that are allocated once and never freed or moved, so a lookup can
// read a row with no lock while another thread adds rows. Each row's state is one atomic
// word: its generation, a live bit, and the count of references (the table's own while
// live, plus one per call at work on the object). A lookup takes a reference with one
// compare-and-swap that also checks the generation and the live bit, so it cannot revive a
// closed row or reach a reused one. Only adding a row takes the lock.
//
// A reference dropped inside a signal handler frees nothing there: when it is the last, the
// row goes, without a lock, on a stack of unfinished rows, and the next ordinary call that
// drops a reference or adds a row destroys their records. A row whose last reference goes
// is pushed, without a lock, on a stack of released rows; adding a row moves that stack to
// the end of a queue of free rows under the lock and takes the oldest, so adding costs the
// same with a million live handles as with ten, and a value just closed is reused last.
//
// A duplicate handle is a row of its own that names the first row's object: it holds one
// reference on that first row, and the first row counts the handles open on the object, so
// that closing one of several handles leaves the object to the others.
//
// A handle value is kTag | generation << 22 | row << 2: a multiple of four, like Windows
// handle values, and far above the range the stand-ins use for descriptor handles
// (2^30 to 2^31, see winapi.h), INVALID_HANDLE_VALUE and the pseudo handles.

#include "winapi_objects.h"

#include "winapi_fork.h"

#include "internal/leak_check.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

namespace kv::win {
namespace {

constexpr uint64_t kTag = uint64_t{1} << 48;
constexpr unsigned kRowBits = 20;
constexpr unsigned kGenerationBits = 24;
constexpr uint64_t kValueMask = (uint64_t{1} << (2 + kRowBits + kGenerationBits)) - 1;
constexpr uint32_t kChunkRows = 1024;
constexpr uint32_t kChunks = (uint32_t{1} << kRowBits) / kChunkRows;
constexpr uint32_t kGenerationMask = (uint32_t{1} << kGenerationBits) - 1;

// The row word: generation in the top bits, then the live bit, then the references.
constexpr unsigned kGenerationShift = 40;
constexpr uint64_t kLive = uint64_t{1} << 39;
constexpr uint64_t kRefMask = kLive - 1;

// Rows taken in turn up to this many before any is reused, so that a value just closed is
// not handed out again at once (the generation tells them apart in any case).
constexpr uint32_t kRotation = 4096;

struct Row {
    std::atomic<uint64_t> word;
    // Written before the row is published live, and only read by a holder of a reference.
    std::atomic<void *> record;
    std::atomic<ObjectDestroy> destroy;
    std::atomic<ObjectType> type;
    // What the kind's code says of the object beyond its type (ObjectMark bits); copies of a
    // handle carry them over.
    std::atomic<uint8_t> marks;
    // The first row of the object a duplicate names (it holds a reference there); null for
    // a first row.
    std::atomic<Row *> origin;
    // On a first row: the handles open on its object, this row's own included.
    std::atomic<uint32_t> handles;
    // The next row on the released stack or the free queue.
    std::atomic<Row *> nextFree;
    uint32_t index;   // set once, when the row is first handed out
    // Under insertLock: the row was handed out once, in turn or under a value a parent gave
    // (InsertObjectAt), so the count of rows in use passes it by.
    bool handedOut;
};

std::atomic<Row *> chunks[kChunks];
pthread_mutex_t insertLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t rowsInUse = 0;   // rows ever handed out; under insertLock
std::atomic<Row *> released{nullptr};   // rows whose last reference went, newest first
// Rows whose last reference went inside a signal handler, newest first: their records are
// destroyed, and the rows released, by the next ordinary call that drops a reference or
// adds a row, since a destroy may free memory or close descriptors.
std::atomic<Row *> unfinished{nullptr};
Row *freeHead = nullptr;   // the free queue, oldest first; under insertLock
Row *freeTail = nullptr;

uint32_t generationOf(uint64_t word) noexcept { return static_cast<uint32_t>(word >> kGenerationShift) & kGenerationMask; }

/// The row a value names and the generation it expects; null for a value of no row.
Row *rowOf(HANDLE h, uint32_t *generation) noexcept {
    auto v = reinterpret_cast<uint64_t>(h);
    if ((v & ~kValueMask) != kTag || (v & 3) != 0) return nullptr;
    uint32_t index = static_cast<uint32_t>(v >> 2) & ((uint32_t{1} << kRowBits) - 1);
    *generation = static_cast<uint32_t>(v >> (2 + kRowBits)) & kGenerationMask;
    Row *chunk = chunks[index / kChunkRows].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkRows] : nullptr;
}

Row *rowAt(uint32_t index) noexcept {
    Row *chunk = chunks[index / kChunkRows].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkRows] : nullptr;
}

/// Moves the released rows to the end of the free queue, oldest first; under insertLock.
void collectReleased() noexcept {
    Row *stack = released.exchange(nullptr, std::memory_order_acquire);
    Row *oldestFirst = nullptr;
    while (stack) {
        Row *next = stack->nextFree.load(std::memory_order_relaxed);
        stack->nextFree.store(oldestFirst, std::memory_order_relaxed);
        oldestFirst = stack;
        stack = next;
    }
    if (!oldestFirst) return;
    if (freeTail) freeTail->nextFree.store(oldestFirst, std::memory_order_relaxed);
    else freeHead = oldestFirst;
    freeTail = oldestFirst;
    while (Row *next = freeTail->nextFree.load(std::memory_order_relaxed)) freeTail = next;
}

/// Makes sure the chunk of the row index exists; under insertLock. False without memory.
bool ensureChunk(uint32_t i) noexcept {
    if (chunks[i / kChunkRows].load(std::memory_order_relaxed)) return true;
    // Fresh pages come zeroed and are only touched as rows are handed out: a cleared
    // block would touch all of them for the few handles most processes make.
    void *mem = mmap(nullptr, kChunkRows * sizeof(Row), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
#ifdef KV_LEAK_CHECKED
    // The leak checker reads only the C heap and static data for live pointers; the
    // objects the rows point to are not leaked while the table holds them.
    __lsan_register_root_region(mem, kChunkRows * sizeof(Row));
#endif
    chunks[i / kChunkRows].store(static_cast<Row *>(mem), std::memory_order_release);
    return true;
}

/// A free row, growing the table when the rotation allows; under insertLock.
Row *freeRow() noexcept {
    if (rowsInUse >= kRotation) {
        if (!freeHead) collectReleased();
        if (Row *row = freeHead) {
            freeHead = row->nextFree.load(std::memory_order_relaxed);
            if (!freeHead) freeTail = nullptr;
            row->nextFree.store(nullptr, std::memory_order_relaxed);
            return row;
        }
    }
    for (;;) {
        if (rowsInUse == kChunks * kChunkRows) return nullptr;
        uint32_t i = rowsInUse;
        if (!ensureChunk(i)) return nullptr;
        rowsInUse++;
        Row *row = rowAt(i);
        if (row->handedOut) continue;   // taken under a parent's value; its own close frees it
        row->index = i;
        row->handedOut = true;
        return row;
    }
}

void pushRow(std::atomic<Row *> &stack, Row *row) noexcept {
    Row *head = stack.load(std::memory_order_relaxed);
    do row->nextFree.store(head, std::memory_order_relaxed);
    while (!stack.compare_exchange_weak(head, row, std::memory_order_release, std::memory_order_relaxed));
}

void dropReference(Row *row, bool inSignal = false) noexcept;

/// Ends a row whose count reached zero: destroys the record, or gives back the first row's
/// reference for a duplicate, and releases the row for reuse. Nothing else can reach the
/// row now, so its fields are stable.
void finishRow(Row *row) noexcept {
    void *record = row->record.load(std::memory_order_relaxed);
    ObjectDestroy destroy = row->destroy.load(std::memory_order_relaxed);
    if (Row *origin = row->origin.load(std::memory_order_relaxed)) dropReference(origin);
    else if (destroy) destroy(record);
    pushRow(released, row);
}

/// Ends the rows whose last reference went inside a signal handler; outside one only.
void finishUnfinished() noexcept {
    if (!unfinished.load(std::memory_order_relaxed)) return;
    Row *stack = unfinished.exchange(nullptr, std::memory_order_acquire);
    while (stack) {
        Row *next = stack->nextFree.load(std::memory_order_relaxed);
        finishRow(stack);
        stack = next;
    }
}

/// Drops one reference of a row; the last ends it, or, inside a signal handler, leaves it
/// to the next ordinary call (an atomic push, nothing freed or closed).
void dropReference(Row *row, bool inSignal) noexcept {
    uint64_t after = row->word.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((after & kRefMask) != 0) return;
    if (inSignal) pushRow(unfinished, row);
    else finishRow(row);
}

/// The marks a new handle on the row's object takes over from it.
uint8_t copiedMarks(const Row *row) noexcept {
    return static_cast<uint8_t>(row->marks.load(std::memory_order_relaxed) & ~kMarkInherit);
}

HANDLE valueOf(const Row *row, uint32_t generation) noexcept {
    uint64_t value = kTag | (static_cast<uint64_t>(generation) << (2 + kRowBits)) |
                     (static_cast<uint64_t>(row->index) << 2);
    return reinterpret_cast<HANDLE>(value);
}

/// Takes a reference on the live row the value names; the row, or null.
Row *referenceRow(HANDLE h) noexcept {
    uint32_t generation = 0;
    Row *row = rowOf(h, &generation);
    if (!row) return nullptr;
    uint64_t word = row->word.load(std::memory_order_acquire);
    for (;;) {
        if (!(word & kLive) || generationOf(word) != generation) return nullptr;
        if (row->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return row;
    }
}

/// Fills a row and makes it live under the generation, with the table's one reference;
/// under insertLock.
void publishRow(Row *row, uint32_t generation, ObjectType type, void *record, ObjectDestroy destroy, Row *origin,
                uint8_t marks) noexcept {
    row->record.store(record, std::memory_order_relaxed);
    row->destroy.store(destroy, std::memory_order_relaxed);
    row->type.store(type, std::memory_order_relaxed);
    row->marks.store(marks, std::memory_order_relaxed);
    row->origin.store(origin, std::memory_order_relaxed);
    row->handles.store(1, std::memory_order_relaxed);
    row->word.store((static_cast<uint64_t>(generation) << kGenerationShift) | kLive | 1, std::memory_order_release);
}

/// Publishes a new live row for the record; under nothing, takes insertLock.
HANDLE insertRow(ObjectType type, void *record, ObjectDestroy destroy, Row *origin, uint8_t marks = 0) noexcept {
    finishUnfinished();
    pthread_mutex_lock(&insertLock);
    Row *row = freeRow();
    if (!row) {
        pthread_mutex_unlock(&insertLock);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uint32_t generation = (generationOf(row->word.load(std::memory_order_acquire)) + 1) & kGenerationMask;
    publishRow(row, generation, type, record, destroy, origin, marks);
    pthread_mutex_unlock(&insertLock);
    return valueOf(row, generation);
}

}  // namespace

// A child forked without exec while another thread of its parent adds a row would find
// insertLock held for good: the fork waits for the row to be added.
void HandleTableAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: pthread_mutex_lock(&insertLock); break;
    case ForkStep::Parent: pthread_mutex_unlock(&insertLock); break;
    case ForkStep::Child: pthread_mutex_init(&insertLock, nullptr); break;
    }
}

HANDLE InsertObject(ObjectType type, void *record, ObjectDestroy destroy) noexcept {
    return insertRow(type, record, destroy, nullptr);
}

HANDLE InsertObjectAt(HANDLE value, ObjectType type, void *record, ObjectDestroy destroy) noexcept {
    auto v = reinterpret_cast<uint64_t>(value);
    if ((v & ~kValueMask) != kTag || (v & 3) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    uint32_t index = static_cast<uint32_t>(v >> 2) & ((uint32_t{1} << kRowBits) - 1);
    uint32_t generation = static_cast<uint32_t>(v >> (2 + kRowBits)) & kGenerationMask;
    finishUnfinished();
    pthread_mutex_lock(&insertLock);
    // A row this process used holds some object of its own, or did: the value would name
    // two things at once.
    Row *row = index < rowsInUse || !ensureChunk(index) ? nullptr : rowAt(index);
    if (!row || row->handedOut) {
        pthread_mutex_unlock(&insertLock);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    row->index = index;
    row->handedOut = true;
    publishRow(row, generation, type, record, destroy, nullptr, 0);
    pthread_mutex_unlock(&insertLock);
    return value;
}

HANDLE DuplicateObject(HANDLE h) noexcept {
    Row *row = referenceRow(h);
    if (!row) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Row *origin = row->origin.load(std::memory_order_relaxed);
    Row *first = origin ? origin : row;
    // The row held keeps the first row counted, so its count cannot reach zero meanwhile.
    first->word.fetch_add(1, std::memory_order_acq_rel);
    first->handles.fetch_add(1, std::memory_order_acq_rel);
    HANDLE copy = insertRow(row->type.load(std::memory_order_relaxed), row->record.load(std::memory_order_relaxed),
                            nullptr, first, copiedMarks(row));
    if (!copy) {
        first->handles.fetch_sub(1, std::memory_order_acq_rel);
        dropReference(first);
    }
    dropReference(row);
    return copy;
}

int CloseDuplicate(HANDLE h) noexcept {
    uint32_t generation = 0;
    Row *row = referenceRow(h);
    if (!row || !rowOf(h, &generation)) return 0;
    // Clearing the live bit first makes this call the handle's one closer: another thread
    // closing the same value at once finds it closed and touches nothing.
    uint64_t word = row->word.load(std::memory_order_acquire);
    for (;;) {
        if (!(word & kLive) || generationOf(word) != generation) {
            dropReference(row);
            return 0;
        }
        if (row->word.compare_exchange_weak(word, word & ~kLive, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    Row *origin = row->origin.load(std::memory_order_relaxed);
    Row *first = origin ? origin : row;
    uint32_t open = first->handles.load(std::memory_order_acquire);
    do {
        if (open <= 1) {
            // The last handle: live again, for the kind's own close. The reference held
            // kept the row from reuse, so its generation is still the handle's.
            row->word.fetch_or(kLive, std::memory_order_acq_rel);
            dropReference(row);
            return 0;
        }
    } while (!first->handles.compare_exchange_weak(open, open - 1, std::memory_order_acq_rel,
                                                   std::memory_order_acquire));
    dropReference(row);   // this call's
    dropReference(row);   // the table's
    return 1;
}

HANDLE ObjectKeyOf(HANDLE h) noexcept {
    Row *row = referenceRow(h);
    if (!row) return nullptr;
    Row *origin = row->origin.load(std::memory_order_relaxed);
    Row *first = origin ? origin : row;
    // The row held keeps the first row counted, so its generation cannot change meanwhile.
    HANDLE key = valueOf(first, generationOf(first->word.load(std::memory_order_acquire)));
    dropReference(row);
    return key;
}

HANDLE OpenObjectByKey(HANDLE key) noexcept {
    uint32_t generation = 0;
    Row *first = rowOf(key, &generation);
    if (!first) return nullptr;
    // The first row may be closed itself while copies keep it counted: only a row whose
    // count is zero, or that was reused, stands for nothing any more.
    uint64_t word = first->word.load(std::memory_order_acquire);
    for (;;) {
        if ((word & kRefMask) == 0 || generationOf(word) != generation) return nullptr;
        if (first->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    if (first->origin.load(std::memory_order_relaxed)) {   // a copy's value, not a key
        dropReference(first);
        return nullptr;
    }
    first->handles.fetch_add(1, std::memory_order_acq_rel);
    HANDLE h = insertRow(first->type.load(std::memory_order_relaxed), first->record.load(std::memory_order_relaxed),
                         nullptr, first, copiedMarks(first));
    if (!h) {
        first->handles.fetch_sub(1, std::memory_order_acq_rel);
        dropReference(first);
    }
    return h;
}

void ForEachMarkedObject(ObjectType type, uint8_t marks, void (*visit)(HANDLE h, void *record, void *context) noexcept,
                         void *context) noexcept {
    // Every chunk, not only the rows handed out in turn: a row taken under a parent's value
    // (InsertObjectAt) may lie past them. Rows never handed out read as not live.
    for (uint32_t c = 0; c < kChunks; c++) {
        Row *chunk = chunks[c].load(std::memory_order_acquire);
        if (!chunk) continue;
        for (uint32_t i = 0; i < kChunkRows; i++) {
            Row *row = &chunk[i];
            uint64_t word = row->word.load(std::memory_order_acquire);
            bool held = false;
            while (word & kLive) {
                if (row->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
                    held = true;
                    break;
                }
            }
            if (!held) continue;
            // Read only now: the reference keeps the row from reuse, so its type, record and
            // generation belong together.
            if (row->type.load(std::memory_order_relaxed) == type &&
                (row->marks.load(std::memory_order_acquire) & marks) == marks)
                visit(valueOf(row, generationOf(word)), row->record.load(std::memory_order_relaxed), context);
            dropReference(row);
        }
    }
}

namespace {

/// Reads a live row's type and marks with no lock, or false when the handle names no live
/// object. The row may be closed and reused between the reads: its generation, read again
/// after them, says so.
bool readLiveRow(HANDLE h, ObjectType *type, uint8_t *marks) noexcept {
    uint32_t generation = 0;
    Row *row = rowOf(h, &generation);
    if (!row) return false;
    uint64_t word = row->word.load(std::memory_order_acquire);
    if (!(word & kLive) || generationOf(word) != generation) return false;
    *type = row->type.load(std::memory_order_relaxed);
    *marks = row->marks.load(std::memory_order_acquire);
    uint64_t again = row->word.load(std::memory_order_acquire);
    return (again & kLive) && generationOf(again) == generation;
}

}  // namespace

ObjectType ObjectTypeOf(HANDLE h) noexcept {
    ObjectType type = ObjectType::Any;
    uint8_t marks = 0;
    return readLiveRow(h, &type, &marks) ? type : ObjectType::Any;
}

uint8_t ObjectMarksOf(HANDLE h, ObjectType type) noexcept {
    ObjectType is = ObjectType::Any;
    uint8_t marks = 0;
    if (!readLiveRow(h, &is, &marks)) return 0;
    return type == ObjectType::Any || is == type ? marks : 0;
}

bool MarkObject(HANDLE h, uint8_t marks) noexcept {
    Row *row = referenceRow(h);
    if (!row) return false;
    row->marks.fetch_or(marks, std::memory_order_acq_rel);
    dropReference(row);
    return true;
}

bool UnmarkObject(HANDLE h, uint8_t marks) noexcept {
    Row *row = referenceRow(h);
    if (!row) return false;
    row->marks.fetch_and(static_cast<uint8_t>(~marks), std::memory_order_acq_rel);
    dropReference(row);
    return true;
}

void *ReferenceObject(HANDLE h, ObjectType type) noexcept {
    Row *row = referenceRow(h);
    if (!row) return nullptr;
    if (type != ObjectType::Any && row->type.load(std::memory_order_relaxed) != type) {
        dropReference(row, true);   // a signal handler may be the caller
        return nullptr;
    }
    return row->record.load(std::memory_order_relaxed);
}

void ReleaseObject(HANDLE h) noexcept {
    finishUnfinished();
    uint32_t generation = 0;
    if (Row *row = rowOf(h, &generation)) dropReference(row);
}

void ReleaseObjectInSignal(HANDLE h) noexcept {
    uint32_t generation = 0;
    if (Row *row = rowOf(h, &generation)) dropReference(row, true);
}

void *TakeObject(HANDLE h, ObjectType type) noexcept {
    uint32_t generation = 0;
    Row *row = rowOf(h, &generation);
    if (!row) return nullptr;
    uint64_t word = row->word.load(std::memory_order_acquire);
    for (;;) {
        if (!(word & kLive) || generationOf(word) != generation) return nullptr;
        if (type != ObjectType::Any && row->type.load(std::memory_order_relaxed) != type) return nullptr;
        // Clearing the live bit keeps the count: the table's reference becomes the caller's.
        if (row->word.compare_exchange_weak(word, word & ~kLive, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    return row->record.load(std::memory_order_relaxed);
}

}  // namespace kv::win
