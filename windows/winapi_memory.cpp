// windows/winapi_memory.cpp: VirtualAlloc and VirtualFree over mmap and munmap.
// munmap needs the length that VirtualFree is not given, so every region carries one
// extra page in front of it: the page holds the mapping's start and length, and the
// region itself starts on a 64 KiB boundary like Windows allocations do.

#include "winapi.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kv::win {
namespace {

constexpr uintptr_t kGranularity = 64 * 1024;
constexpr uintptr_t kLargePage = 2 * 1024 * 1024;

struct RegionTag {
    uintptr_t mapStart;
    size_t mapLength;
    uintptr_t magic;     // catches a VirtualFree of an address we never handed out
};
constexpr uintptr_t kMagic = 0x5649525455414cull;

size_t pageSize() noexcept {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

RegionTag *tagOf(uintptr_t region) noexcept {
    return reinterpret_cast<RegionTag *>(region - sizeof(RegionTag));
}

/// MEM_RESET, whose protection argument is not looked at (as on Windows): the pages go back
/// to the system and come again, zeroed, on their next touch.
LPVOID resetPages(LPVOID address, SIZE_T size) noexcept {
    if (address == nullptr || size == 0) {
        SetLastError(address == nullptr ? ERROR_INVALID_ADDRESS : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t page = pageSize();
    uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
    if (end < first || end > UINTPTR_MAX - page) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    end = (end + page - 1) & ~(page - 1);
    // msync fails with ENOMEM on any unmapped page, which madvise would partly skip.
    if (msync(reinterpret_cast<void *>(first), end - first, MS_ASYNC) != 0 ||
        madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED) != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    return address;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) noexcept {
    if (allocationType == MEM_RESET) return resetPages(address, size);
    const bool large = (allocationType & MEM_LARGE_PAGES) != 0;
    allocationType &= ~MEM_LARGE_PAGES;
    if (address != nullptr || (allocationType != (MEM_COMMIT | MEM_RESERVE) && allocationType != MEM_COMMIT) ||
        (protect != PAGE_READWRITE && protect != PAGE_EXECUTE_READWRITE) || size == 0 ||
        (large && (allocationType != (MEM_COMMIT | MEM_RESERVE) || size % kLargePage != 0))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t page = pageSize();
    const uintptr_t align = large ? kLargePage : kGranularity;
    if (size > SIZE_MAX / 2 - align - page) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t body = (size + page - 1) & ~(page - 1);
    size_t total = body + page + align;
    void *raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    uintptr_t region = (base + page + align - 1) & ~(align - 1);
    uintptr_t keepStart = region - page;
    uintptr_t keepEnd = region + body;
    // Give back the slack on both sides; only the tag page and the body stay mapped.
    if (keepStart > base) munmap(raw, keepStart - base);
    if (base + total > keepEnd) munmap(reinterpret_cast<void *>(keepEnd), base + total - keepEnd);
    RegionTag *tag = tagOf(region);
    tag->mapStart = keepStart;
    tag->mapLength = keepEnd - keepStart;
    tag->magic = kMagic ^ region;
    // Only the body runs code; the tag page stays plain data.
    if (protect == PAGE_EXECUTE_READWRITE &&
        mprotect(reinterpret_cast<void *>(region), body, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        munmap(reinterpret_cast<void *>(keepStart), keepEnd - keepStart);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Advice only: where the system has no transparent huge pages this changes nothing.
    if (large) madvise(reinterpret_cast<void *>(region), body, MADV_HUGEPAGE);
    return reinterpret_cast<LPVOID>(region);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) noexcept {
    if (address == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return 0;
    }
    uintptr_t region = reinterpret_cast<uintptr_t>(address);
    if (size != 0 || freeType != MEM_RELEASE || (region & (kGranularity - 1)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    RegionTag *tag = tagOf(region);
    if (tag->magic != (kMagic ^ region)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return 0;
    }
    tag->magic = 0;
    munmap(reinterpret_cast<void *>(tag->mapStart), tag->mapLength);
    return 1;
}

void GetSystemInfo(SYSTEM_INFO *info) noexcept {
    if (info) info->dwPageSize = static_cast<DWORD>(pageSize());
}

SIZE_T GetLargePageMinimum() noexcept { return kLargePage; }

}  // namespace kv::win
