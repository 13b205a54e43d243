// windows/winapi_threadname.cpp: thread descriptions.
// A description is per-thread UTF-16 text that starts empty. It is kept in a fixed table of
// slots keyed by the OS thread id, so that a fault dump running in a signal handler can read
// any thread's text without allocating or locking. Setting one also names the system thread
// (best effort: the system keeps 15 bytes).

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "winapi.h"

namespace kv::win {
namespace {

struct DescriptionBlock {
    size_t length;          // units, without the terminating NUL
    Kv_wchar units[1];      // length + 1 units
};

struct DescriptionSlot {
    std::atomic<DWORD> tid{0};
    std::atomic<DescriptionBlock *> block{nullptr};
};

constexpr int kSlots = 1024;
DescriptionSlot slots[kSlots];

DescriptionSlot *findSlot(DWORD tid) noexcept {
    for (DescriptionSlot &slot : slots)
        if (slot.tid.load(std::memory_order_acquire) == tid) return &slot;
    return nullptr;
}

// Frees the calling thread's slot when the thread ends, so that a later thread that gets
// the same id starts with an empty description.
struct SlotRelease {
    DescriptionSlot *slot = nullptr;
    ~SlotRelease() {
        if (slot == nullptr) return;
        DescriptionBlock *old = slot->block.exchange(nullptr, std::memory_order_acq_rel);
        slot->tid.store(0, std::memory_order_release);
        std::free(old);
    }
};
thread_local SlotRelease ownSlot;

DescriptionSlot *claimSlot(DWORD tid) noexcept {
    if (ownSlot.slot) return ownSlot.slot;
    for (DescriptionSlot &slot : slots) {
        DWORD expected = 0;
        if (slot.tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
            ownSlot.slot = &slot;
            return &slot;
        }
    }
    return nullptr;
}

void mirrorToSystem(const Kv_wchar *text, size_t length) noexcept {
    char name[16];
    size_t n = 0;
    for (size_t i = 0; i < length && n < 15; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDFFF) c = '?';
        if (c < 0x80) {
            name[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            if (n + 2 > 15) break;
            name[n++] = static_cast<char>(0xC0 | (c >> 6));
            name[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            if (n + 3 > 15) break;
            name[n++] = static_cast<char>(0xE0 | (c >> 12));
            name[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            name[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    name[n] = '\0';
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace

HRESULT SetThreadDescription(HANDLE thread, const Kv_wchar *description) noexcept {
    if (thread != GetCurrentThread()) return kEInvalidArg;
    if (description == nullptr) return kEInvalidArg;
    size_t length = 0;
    while (description[length] != 0) length++;
    auto *block = static_cast<DescriptionBlock *>(std::malloc(sizeof(DescriptionBlock) + length * sizeof(Kv_wchar)));
    if (block == nullptr) return kEOutOfMemory;
    block->length = length;
    std::memcpy(block->units, description, (length + 1) * sizeof(Kv_wchar));
    DescriptionSlot *slot = claimSlot(GetCurrentThreadId());
    if (slot == nullptr) {
        std::free(block);
        return kEOutOfMemory;
    }
    // A dump reading the old text at this moment may see it freed; it accepts cut output.
    std::free(slot->block.exchange(block, std::memory_order_acq_rel));
    mirrorToSystem(description, length);
    return 0;
}

HRESULT GetThreadDescription(HANDLE thread, Kv_wchar **description) noexcept {
    if (description == nullptr) return kEInvalidArg;
    *description = nullptr;
    if (thread != GetCurrentThread()) return kEInvalidArg;
    DescriptionSlot *slot = findSlot(GetCurrentThreadId());
    DescriptionBlock *block = slot ? slot->block.load(std::memory_order_acquire) : nullptr;
    size_t length = block ? block->length : 0;
    auto *copy = static_cast<Kv_wchar *>(std::malloc((length + 1) * sizeof(Kv_wchar)));
    if (copy == nullptr) return kEOutOfMemory;
    if (length) std::memcpy(copy, block->units, length * sizeof(Kv_wchar));
    copy[length] = 0;
    *description = copy;
    return 0;
}

void *LocalFree(void *memory) noexcept {
    std::free(memory);
    return nullptr;
}

const Kv_wchar *PeekThreadDescription(DWORD tid, size_t *length) noexcept {
    *length = 0;
    if (tid == 0) return nullptr;
    DescriptionSlot *slot = findSlot(tid);
    DescriptionBlock *block = slot ? slot->block.load(std::memory_order_acquire) : nullptr;
    if (block == nullptr) return nullptr;
    *length = block->length;
    return block->units;
}

}  // namespace kv::win
