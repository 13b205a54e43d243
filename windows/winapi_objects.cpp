// windows/winapi_objects.cpp: the handle table.
//
// Rows live in chunks that are allocated once and never freed or moved, so a lookup can
// read a row with no lock while another thread adds rows. Each row's state is one atomic
// word: its generation, a live bit, and the count of references (the table's own while
// live, plus one per call at work on the object). A lookup takes a reference with one
// compare-and-swap that also checks the generation and the live bit, so it cannot revive a
// closed row or reach a reused one. Only adding a row takes the lock.
//
// A handle value is kTag | generation << 22 | row << 2: a multiple of four, like Windows
// handle values, and far above the range the stand-ins use for descriptor handles
// (descriptor + 1), INVALID_HANDLE_VALUE and the pseudo handles.

#include "winapi_objects.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_LEAK_CHECKED 1
#endif
#endif
#ifdef KV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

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
};

std::atomic<Row *> chunks[kChunks];
pthread_mutex_t insertLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t rowsInUse = 0;   // rows ever handed out; under insertLock
uint32_t cursor = 0;      // where the search for a free row starts; under insertLock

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

bool isFree(uint64_t word) noexcept { return (word & (kLive | kRefMask)) == 0; }

/// A free row's index, growing the table when the rotation allows; under insertLock.
bool freeRow(uint32_t *index) noexcept {
    if (rowsInUse >= kRotation) {
        for (uint32_t n = 0; n < rowsInUse; n++) {
            uint32_t i = (cursor + n) % rowsInUse;
            if (isFree(rowAt(i)->word.load(std::memory_order_acquire))) {
                *index = i;
                return true;
            }
        }
    }
    if (rowsInUse == kChunks * kChunkRows) return false;
    uint32_t i = rowsInUse;
    if (i % kChunkRows == 0 && !chunks[i / kChunkRows].load(std::memory_order_relaxed)) {
        // Fresh pages come zeroed and are only touched as rows are handed out: a cleared
        // block would touch all of them for the few handles most processes make.
        void *mem = mmap(nullptr, kChunkRows * sizeof(Row), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return false;
#ifdef KV_LEAK_CHECKED
        // The leak checker reads only the C heap and static data for live pointers; the
        // objects the rows point to are not leaked while the table holds them.
        __lsan_register_root_region(mem, kChunkRows * sizeof(Row));
#endif
        auto *chunk = static_cast<Row *>(mem);
        chunks[i / kChunkRows].store(chunk, std::memory_order_release);
    }
    rowsInUse++;
    *index = i;
    return true;
}

/// Drops one reference of a row; the last destroys the record (read first: once the count
/// is zero the row may be reused at any moment).
void dropReference(Row *row) noexcept {
    void *record = row->record.load(std::memory_order_relaxed);
    ObjectDestroy destroy = row->destroy.load(std::memory_order_relaxed);
    uint64_t after = row->word.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((after & kRefMask) == 0 && destroy) destroy(record);
}

}  // namespace

HANDLE InsertObject(ObjectType type, void *record, ObjectDestroy destroy) noexcept {
    pthread_mutex_lock(&insertLock);
    uint32_t index = 0;
    if (!freeRow(&index)) {
        pthread_mutex_unlock(&insertLock);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    cursor = index + 1;
    Row *row = rowAt(index);
    uint32_t generation = (generationOf(row->word.load(std::memory_order_acquire)) + 1) & kGenerationMask;
    row->record.store(record, std::memory_order_relaxed);
    row->destroy.store(destroy, std::memory_order_relaxed);
    row->type.store(type, std::memory_order_relaxed);
    row->word.store((static_cast<uint64_t>(generation) << kGenerationShift) | kLive | 1, std::memory_order_release);
    pthread_mutex_unlock(&insertLock);
    uint64_t value = kTag | (static_cast<uint64_t>(generation) << (2 + kRowBits)) | (static_cast<uint64_t>(index) << 2);
    return reinterpret_cast<HANDLE>(value);
}

ObjectType ObjectTypeOf(HANDLE h) noexcept {
    uint32_t generation = 0;
    Row *row = rowOf(h, &generation);
    if (!row) return ObjectType::Any;
    uint64_t word = row->word.load(std::memory_order_acquire);
    if (!(word & kLive) || generationOf(word) != generation) return ObjectType::Any;
    ObjectType type = row->type.load(std::memory_order_relaxed);
    // The row may have been closed and reused between the two reads: the generation says.
    uint64_t again = row->word.load(std::memory_order_acquire);
    return (again & kLive) && generationOf(again) == generation ? type : ObjectType::Any;
}

void *ReferenceObject(HANDLE h, ObjectType type) noexcept {
    uint32_t generation = 0;
    Row *row = rowOf(h, &generation);
    if (!row) return nullptr;
    uint64_t word = row->word.load(std::memory_order_acquire);
    for (;;) {
        if (!(word & kLive) || generationOf(word) != generation) return nullptr;
        if (row->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    if (type != ObjectType::Any && row->type.load(std::memory_order_relaxed) != type) {
        dropReference(row);
        return nullptr;
    }
    return row->record.load(std::memory_order_relaxed);
}

void ReleaseObject(HANDLE h) noexcept {
    uint32_t generation = 0;
    if (Row *row = rowOf(h, &generation)) dropReference(row);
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
