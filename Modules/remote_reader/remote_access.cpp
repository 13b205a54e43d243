// Modules/remote_reader/remote_access.cpp: attaching to a target, checking its
// layout record, the page cache and the object readers, pausing the target, and the
// process-list services.

#include "remote_internal.h"
#include "../../windows/winapi_process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace kv::rinspect {

bool passThrough() noexcept { return _KvRemoteMem_IsPassThroughError() != 0; }

// Adds context only in debug mode, so a caller must already have raised its own error: with debug
// off this does nothing and cannot turn a bare -1 into an exception. Pass-through errors are left
// alone too, which keeps their type visible to whoever tests for it.
void chainError(bool debug, KvObject *kind, const char *format, ...) noexcept {
    if (!debug || passThrough()) return;
    // Longer messages are cut to 511 characters plus the terminator by vsnprintf.
    char message[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // The formatted text goes through "%s" so that a percent sign in it is not taken as a
    // directive a second time. A pending exception becomes the cause of the new one; with none
    // pending the message is raised by itself.
    if (KvErr_Occurred()) _KvErr_FormatFromCause(kind, "%s", message);
    else KvErr_SetString(kind, message);
}

namespace {

// One entry of the record check: where it is in the record, the group size it must stay
// within (as recorded and as copied locally), its alignment and width.
struct FieldCheck {
    const char *name;
    size_t entry;          // byte offset of the entry in the record
    // Used for a struct nested in another: thread_state.exc_state plus err_stackitem.exc_value
    // gives where exc_value lies counted from the start of the thread state, and that sum is what
    // gets checked.
    size_t inner;          // a second entry added to it (0: none)
    size_t group;          // byte offset of the group's size entry (SIZE_MAX: no size recorded)
    // The field's offset plus its width must stay within this many bytes, because the readers take
    // the field out of a copy of that size.
    size_t local;          // local buffer size
    size_t align;          // 0: none
    // May span more than one word when the reader takes several together: gen_object.gi_iframe
    // claims 88 bytes, so that a whole embedded frame lies in the copy.
    size_t width;
};

// Joined to FieldCheck by position: a field belongs to the group whose entry equals the field's
// group value.
struct GroupCheck {
    const char *name;
    size_t entry;
    size_t local;          // 0: only must be non-zero
};

// Yields the place inside the record where a value is published, not the value itself. The tables
// are therefore constant, and entryAt fetches the target's numbers at check time.
#define ENTRY(path) offsetof(KvDebugLayoutRecord, path)
// No group has this as its entry, so a field marked with it triggers no group check and skips the
// comparison with a reported size; only the local limit applies.
constexpr size_t kNoSize = SIZE_MAX;

// A non-zero limit caps the whole reported size. With zero the target's struct may be larger than
// the local copy, as long as each listed field ends inside that copy, which the fields table
// checks one by one.
const GroupCheck groups[] = {
    {"runtime_state", ENTRY(runtime_state.size), 0},      {"interpreter_state", ENTRY(interpreter_state.size), 0},
    {"thread_state", ENTRY(thread_state.size), kThreadCopy}, {"gc", ENTRY(gc.size), kGcCopy},
    {"interpreter_frame", ENTRY(interpreter_frame.size), 0}, {"code_object", ENTRY(code_object.size), 0},
    {"kvobject", ENTRY(kvobject.size), 0},                 {"type_object", ENTRY(type_object.size), 0},
    {"set_object", ENTRY(set_object.size), 0},             {"long_object", ENTRY(long_object.size), 32},
    {"bytes_object", ENTRY(bytes_object.size), 0},         {"unicode_object", ENTRY(unicode_object.size), 0},
    {"gen_object", ENTRY(gen_object.size), 0},
};

// The order decides which fault is reported first. The literal limits 432, 200 and 160 equal
// kTypeCopy, kSetCopy and kGenCopy in remote_async.cpp, and 32 is the buffer of readSmallInt;
// shrinking one of those buffers without changing the rows here would let an offset past its end
// be accepted.
const FieldCheck fields[] = {
    {"runtime_state.interpreters_head", ENTRY(runtime_state.interpreters_head), 0, ENTRY(runtime_state.size), 250496, 8, 8},
    {"interpreter_state.id", ENTRY(interpreter_state.id), 0, ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.next", ENTRY(interpreter_state.next), 0, ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.threads_head", ENTRY(interpreter_state.threads_head), 0, ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.threads_main", ENTRY(interpreter_state.threads_main), 0, ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.gil_runtime_state_locked", ENTRY(interpreter_state.gil_runtime_state_locked), 0, ENTRY(interpreter_state.size), kInterpCopy, 4, 4},
    {"interpreter_state.gil_runtime_state_holder", ENTRY(interpreter_state.gil_runtime_state_holder), 0, ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.code_object_generation", ENTRY(interpreter_state.code_object_generation), 0, ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.tlbc_generation", ENTRY(interpreter_state.tlbc_generation), 0, ENTRY(interpreter_state.size), kInterpCopy, 4, 4},
    {"thread_state.native_thread_id", ENTRY(thread_state.native_thread_id), 0, ENTRY(thread_state.size), kThreadCopy, 4, 4},
    {"thread_state.interp", ENTRY(thread_state.interp), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"thread_state.datastack_chunk", ENTRY(thread_state.datastack_chunk), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"thread_state.status", ENTRY(thread_state.status), 0, ENTRY(thread_state.size), kThreadCopy, 4, 4},
    {"thread_state.holds_gil", ENTRY(thread_state.holds_gil), 0, ENTRY(thread_state.size), kThreadCopy, 4, 4},
    {"thread_state.gil_requested", ENTRY(thread_state.gil_requested), 0, ENTRY(thread_state.size), kThreadCopy, 4, 4},
    {"thread_state.current_exception", ENTRY(thread_state.current_exception), 0, ENTRY(thread_state.size), kThreadCopy, 8, 16},
    {"thread_state.thread_id", ENTRY(thread_state.thread_id), 0, ENTRY(thread_state.size), kThreadCopy, 4, 4},
    {"thread_state.next", ENTRY(thread_state.next), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"thread_state.current_frame", ENTRY(thread_state.current_frame), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"thread_state.base_frame", ENTRY(thread_state.base_frame), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"thread_state.last_profiled_frame", ENTRY(thread_state.last_profiled_frame), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"thread_state.last_profiled_frame_seq", ENTRY(thread_state.last_profiled_frame_seq), 0, ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"err_stackitem.exc_value", ENTRY(err_stackitem.exc_value), 0, kNoSize, 16, 8, 16},
    {"thread_state.exc_state.exc_value", ENTRY(thread_state.exc_state), ENTRY(err_stackitem.exc_value), ENTRY(thread_state.size), kThreadCopy, 8, 8},
    {"gc.frame", ENTRY(gc.frame), 0, ENTRY(gc.size), kGcCopy, 8, 8},
    {"gc.generation_stats", ENTRY(gc.generation_stats), 0, ENTRY(gc.size), kGcCopy, 8, 8},
    {"interpreter_state.gc.frame", ENTRY(interpreter_state.gc), ENTRY(gc.frame), ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_state.gc.generation_stats", ENTRY(interpreter_state.gc), ENTRY(gc.generation_stats), ENTRY(interpreter_state.size), kInterpCopy, 8, 8},
    {"interpreter_frame.previous", ENTRY(interpreter_frame.previous), 0, ENTRY(interpreter_frame.size), kFrameCopy, 8, 8},
    {"interpreter_frame.executable", ENTRY(interpreter_frame.executable), 0, ENTRY(interpreter_frame.size), kFrameCopy, 8, 8},
    {"interpreter_frame.instr_ptr", ENTRY(interpreter_frame.instr_ptr), 0, ENTRY(interpreter_frame.size), kFrameCopy, 8, 8},
    {"interpreter_frame.owner", ENTRY(interpreter_frame.owner), 0, ENTRY(interpreter_frame.size), kFrameCopy, 0, 1},
    {"interpreter_frame.stackpointer", ENTRY(interpreter_frame.stackpointer), 0, ENTRY(interpreter_frame.size), kFrameCopy, 8, 8},
    {"interpreter_frame.tlbc_index", ENTRY(interpreter_frame.tlbc_index), 0, ENTRY(interpreter_frame.size), kFrameCopy, 4, 4},
    {"code_object.qualname", ENTRY(code_object.qualname), 0, ENTRY(code_object.size), kCodeCopy, 8, 8},
    {"code_object.filename", ENTRY(code_object.filename), 0, ENTRY(code_object.size), kCodeCopy, 8, 8},
    {"code_object.linetable", ENTRY(code_object.linetable), 0, ENTRY(code_object.size), kCodeCopy, 8, 8},
    {"code_object.firstlineno", ENTRY(code_object.firstlineno), 0, ENTRY(code_object.size), kCodeCopy, 4, 4},
    {"code_object.co_code_adaptive", ENTRY(code_object.co_code_adaptive), 0, ENTRY(code_object.size), kCodeCopy, 0, 1},
    {"code_object.co_tlbc", ENTRY(code_object.co_tlbc), 0, ENTRY(code_object.size), kCodeCopy, 8, 8},
    {"kvobject.ob_type", ENTRY(kvobject.ob_type), 0, ENTRY(kvobject.size), 16, 8, 8},
    {"type_object.tp_flags", ENTRY(type_object.tp_flags), 0, ENTRY(type_object.size), 432, 4, 4},
    {"set_object.used", ENTRY(set_object.used), 0, ENTRY(set_object.size), 200, 8, 8},
    {"set_object.mask", ENTRY(set_object.mask), 0, ENTRY(set_object.size), 200, 8, 8},
    {"set_object.table", ENTRY(set_object.table), 0, ENTRY(set_object.size), 200, 8, 8},
    {"long_object.lv_tag", ENTRY(long_object.lv_tag), 0, ENTRY(long_object.size), 32, 8, 8},
    {"long_object.ob_digit", ENTRY(long_object.ob_digit), 0, ENTRY(long_object.size), 32, 4, 4},
    {"bytes_object.ob_size", ENTRY(bytes_object.ob_size), 0, ENTRY(bytes_object.size), kBytesCopy, 8, 8},
    {"bytes_object.ob_sval", ENTRY(bytes_object.ob_sval), 0, ENTRY(bytes_object.size), kBytesCopy, 0, 1},
    {"unicode_object.length", ENTRY(unicode_object.length), 0, ENTRY(unicode_object.size), kStrCopy, 8, 8},
    {"unicode_object.state", ENTRY(unicode_object.state), 0, ENTRY(unicode_object.size), kStrCopy, 4, 4},
    {"unicode_object.asciiobject_size", ENTRY(unicode_object.asciiobject_size), 0, ENTRY(unicode_object.size), kStrCopy, 0, 1},
    {"unicode_object.compactunicodeobject_size", ENTRY(unicode_object.compactunicodeobject_size), 0, ENTRY(unicode_object.size), kStrCopy, 0, 1},
    {"gen_object.gi_frame_state", ENTRY(gen_object.gi_frame_state), 0, ENTRY(gen_object.size), 160, 0, 1},
    {"gen_object.gi_iframe", ENTRY(gen_object.gi_iframe), 0, ENTRY(gen_object.size), 160, 8, 88},
    {"llist_node.next", ENTRY(llist_node.next), 0, kNoSize, 16, 8, 8},
};
#undef ENTRY

// Each entry of the record is read as 64 bits, whatever the width of the target field it locates.
// A table row must therefore point at a 64-bit entry.
uint64_t entryAt(const KvDebugLayoutRecord &record, size_t offset) noexcept {
    return fieldAt<uint64_t>(reinterpret_cast<const unsigned char *>(&record), offset);
}

// Returns -1 with an exception set, or 0. Zero is refused because a group without a size would
// make the later comparisons of its fields meaningless.
int checkGroup(const KvDebugLayoutRecord &record, const GroupCheck &g) noexcept {
    uint64_t size = entryAt(record, g.entry);
    if (size == 0) {
        KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s.size must be greater than zero", g.name);
        return -1;
    }
    if (g.local != 0 && size > g.local) {
        KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s.size=%llu exceeds local buffer size %zu", g.name,
                     static_cast<unsigned long long>(size), g.local);
        return -1;
    }
    return 0;
}

// Stops at the first bad entry. A group's size is judged just before the first field that
// lies in it, so entries are judged in record order and a record with several faults is
// reported by its earliest one.
int checkLayoutRecord(const KvDebugLayoutRecord &record) noexcept {
    constexpr size_t groupCount = sizeof groups / sizeof groups[0];
    // Remembers which groups were judged, so that a group with many fields is checked once, at its
    // first field.
    bool checked[groupCount] = {};
    for (const FieldCheck &f : fields) {
        for (size_t i = 0; i < groupCount; i++) {
            // The match is on the position of the size entry, so a field with kNoSize passes
            // through this loop without touching a group.
            if (checked[i] || groups[i].entry != f.group) continue;
            if (checkGroup(record, groups[i]) < 0) return -1;
            checked[i] = true;
        }
        uint64_t offset = entryAt(record, f.entry);
        if (f.inner) {
            uint64_t inner = entryAt(record, f.inner);
            // Written as a subtraction because the sum itself could wrap to a small number and
            // then pass the range checks below.
            if (offset > UINT64_MAX - inner) {
                KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s overflows the offset calculation", f.name);
                return -1;
            }
            offset += inner;
        }
        if (f.align && offset % f.align != 0) {
            KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s=%llu is not aligned to %zu bytes", f.name,
                         static_cast<unsigned long long>(offset), f.align);
            return -1;
        }
        if (f.group != kNoSize) {
            uint64_t size = entryAt(record, f.group);
            // The first half keeps size - width from wrapping below zero. With a reported size of
            // 16 and a width of 8, offsets 0 to 8 pass and 9 is refused.
            if (size < f.width || offset > size - f.width) {
                KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s=%llu with width %zu exceeds %s %llu",
                             f.name, static_cast<unsigned long long>(offset), f.width, "reported size",
                             static_cast<unsigned long long>(size));
                return -1;
            }
        }
        // Relies on each table row having a local limit no smaller than its width; otherwise the
        // subtraction would wrap and accept nearly any offset. For gen_object.gi_iframe the limit
        // is 160 - 88 = 72, so an offset of 72 passes and 80 does not.
        if (offset > f.local - f.width) {
            KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s=%llu with width %zu exceeds %s %llu", f.name,
                         static_cast<unsigned long long>(offset), f.width, "local buffer size",
                         static_cast<unsigned long long>(f.local));
            return -1;
        }
    }
    // Covers a group that no row of fields refers to, so that its size is judged as well.
    for (size_t i = 0; i < groupCount; i++)
        if (!checked[i] && checkGroup(record, groups[i]) < 0) return -1;
    return 0;
}

}  // namespace

// The tests go from the most basic to the most detailed: the cookie shows that this is a layout
// record at all, the version that its entries mean what this build expects, and only then are the
// offsets examined. Returns 0, or -1 with an exception set.
int checkPeerVersion(const KvDebugLayoutRecord &record) noexcept {
    if (std::memcmp(record.cookie, kKvDebugCookie, sizeof record.cookie) != 0) {
        KvErr_SetString(KvExc_RuntimeError, "Can't determine the Kavrel version of the remote process");
        return -1;
    }
    uint64_t local = Kv_Version, remote = record.version;
    // A release has 0xF0 in bits 4 to 7 of its version. 0x031000F0 passes this test, while
    // 0x031000A1 leaves 0xA0 and must then match the other side exactly, since layouts may differ
    // between pre-releases.
    if ((local & 0xF0) != 0xF0 && remote != local) {
        KvErr_SetString(KvExc_RuntimeError, "Can't attach from a pre-release Kavrel interpreter to a process running "
                                            "a different Kavrel version");
        return -1;
    }
    // Reached with a differing version only when this side is a release, so the error here means
    // that the target alone is a pre-release.
    if ((remote & 0xF0) != 0xF0 && remote != local) {
        KvErr_SetString(KvExc_RuntimeError, "Can't attach to a pre-release Kavrel interpreter from a process running "
                                            "a different Kavrel version");
        return -1;
    }
    // For 0x031000F0 the shifts give 3 and 0x10, that is 3.16. The lower bytes are ignored, so
    // releases that differ only there can be attached to each other.
    int major = static_cast<int>((remote >> 24) & 0xFF), minor = static_cast<int>((remote >> 16) & 0xFF);
    if (major != 3 || minor != 16) {
        KvErr_Format(KvExc_RuntimeError, "Can't attach from a Kavrel %d.%d process to a Kavrel %d.%d process", 3, 16,
                     major, minor);
        return -1;
    }
    if (record.free_threaded != 0) {
        KvErr_SetString(KvExc_RuntimeError, "Cannot attach to a free-threaded Kavrel process from a process running "
                                            "a non-free-threaded version");
        return -1;
    }
    // The offsets are judged last because they can be interpreted only once the version is known
    // to agree.
    return checkLayoutRecord(record);
}

// Opens the process, finds its runtime, copies the layout record and checks it, in that order,
// since each step needs the result of the one before. The handle is not closed here when a later
// step fails; that stays with the caller.
int attach(KvRemoteProcess *handle, int pid, bool debug, uintptr_t *runtime, KvDebugLayoutRecord *record) noexcept {
    if (_KvRemoteMem_Open(handle, pid) < 0) {
        chainError(debug, KvExc_RuntimeError, "Failed to initialize process handle");
        return -1;
    }
    *runtime = _KvRemoteMem_FindRuntime(handle);
    if (*runtime == 0) {
        // Keeps a more precise error from the search if there is one, and makes sure that some
        // exception is set before -1 is returned.
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_RuntimeError, "Failed to find the KvRuntime section in process %d on Windows platform",
                         pid);
        chainError(debug, KvExc_RuntimeError, "Failed to get Kavrel runtime address");
        return -1;
    }
    if (_KvRemoteMem_ReadLayoutRecord(handle, runtime, record) < 0) {
        chainError(debug, KvExc_RuntimeError, "Failed to read debug offsets");
        return -1;
    }
    if (checkPeerVersion(*record) < 0) {
        chainError(debug, KvExc_RuntimeError, "Invalid debug offsets found");
        return -1;
    }
    return 0;
}

// ---- the page cache and the readers ----

int readCached(Unwinder *u, uintptr_t address, size_t len, void *dst) noexcept {
    // Answers from a cached page when the range lies in one page, and otherwise reads the range
    // directly. A cached page is not refreshed here, so repeated reads see the same bytes until
    // the cache is cleared, even if the target has changed them.
    KvRemoteProcess &h = u->handle;
    uint64_t pageSize = static_cast<uint64_t>(h.page_size);
    // Needs a page size that is a power of two. With 4096, address 0x12345 belongs to page 0x12000
    // and lies at 0x345 within it.
    uint64_t page = address & ~(pageSize - 1);
    // Reads exactly the requested bytes and leaves the cache untouched. The counters go up before
    // the read, so a failed attempt is counted as well.
    auto uncached = [&]() {
        if (u->stats) {
            u->counters[kMemoryReads]++;
            u->counters[kMemoryBytesRead] += len;
        }
        return _KvRemoteMem_Read(&h, address, len, dst);
    };
    // A range that crosses into the next page is not cached. With 4096-byte pages, 8 bytes at page
    // offset 4090 would end at 4098 and are read directly.
    if (address + len - page > pageSize) return uncached();
    for (int i = 0; i < h.page_count; i++) {
        KvRemotePage &entry = h.page_cache[i];
        if (entry.valid && entry.page_address == page) {
            std::memcpy(dst, entry.data + (address - page), len);
            return 0;
        }
    }
    // Pages are not evicted. Once the cache is full, pages outside it are served by direct reads,
    // which is slower but gives the same result.
    if (h.page_count >= kKvRemotePageCacheSize) return uncached();
    KvRemotePage &entry = h.page_cache[h.page_count];
    // A slot keeps its buffer, so one left from an earlier use is filled again instead of being
    // allocated anew.
    if (entry.data == nullptr) {
        entry.data = static_cast<char *>(KvMem_RawMalloc(pageSize));
        if (entry.data == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
    }
    // The whole page may be unreadable although the requested part is not, so the error is dropped
    // and the exact range is tried. The slot is not claimed, and its buffer waits for the next
    // page.
    if (_KvRemoteMem_Read(&h, page, pageSize, entry.data) < 0) {
        KvErr_Clear();
        return uncached();
    }
    if (u->stats) {
        u->counters[kMemoryReads]++;
        u->counters[kMemoryBytesRead] += pageSize;
    }
    // The slot is marked valid and counted only after the page has arrived, so a failed read
    // cannot leave a half-filled page for the lookup above to find.
    entry.page_address = page;
    entry.valid = 1;
    h.page_count++;
    std::memcpy(dst, entry.data + (address - page), len);
    return 0;
}

int readWord(Unwinder *u, uintptr_t address, uint64_t *out) noexcept {
    if (readCached(u, address, 8, out) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read pointer from remote memory");
        return -1;
    }
    return 0;
}

// Returns a new str with at most maxlen characters; a longer text is cut without an error. On
// failure it returns null with an exception set.
KvObject *readText(Unwinder *u, uintptr_t address, Kv_ssize_t maxlen) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    unsigned char header[kStrCopy];
    if (readCached(u, address, sizeof header, header) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read KvUnicodeObject");
        return nullptr;
    }
    int64_t length;
    // The offsets were checked against kStrCopy by checkLayoutRecord, so this copy and the one for
    // state stay inside the header buffer.
    std::memcpy(&length, header + r.unicode_object.length, 8);
    if (length < 0) {
        KvErr_Format(KvExc_RuntimeError, "Invalid string length (%zd) at 0x%llx", static_cast<Kv_ssize_t>(length),
                     static_cast<unsigned long long>(address));
        chainError(u->debug, KvExc_RuntimeError, "Invalid string length in remote Unicode object");
        return nullptr;
    }
    uint32_t state;
    std::memcpy(&state, header + r.unicode_object.state, 4);
    if (!(state & 0x20)) {
        KvErr_Format(KvExc_RuntimeError, "Cannot read non-compact Unicode object at 0x%llx",
                     static_cast<unsigned long long>(address));
        chainError(u->debug, KvExc_RuntimeError, "Legacy (non-compact) Unicode objects are not supported");
        return nullptr;
    }
    // A state of 0x64 has 0x20 set (compact) and 0x40 set (ASCII), and (0x64 >> 2) & 7 gives kind
    // 1. The kind is also the number of bytes per character, which the size computation below
    // uses.
    int kind = static_cast<int>((state >> 2) & 7);
    if (kind != 1 && kind != 2 && kind != 4) {
        KvErr_Format(KvExc_RuntimeError, "Invalid Unicode kind %d at 0x%llx", kind,
                     static_cast<unsigned long long>(address));
        chainError(u->debug, KvExc_RuntimeError, "Invalid kind in remote Unicode object");
        return nullptr;
    }
    // The characters follow the object's header directly, and the header of an ASCII string is the
    // shorter one.
    uint64_t dataStart = (state & 0x40) ? r.unicode_object.asciiobject_size : r.unicode_object.compactunicodeobject_size;
    uint64_t n = static_cast<uint64_t>(length < maxlen ? length : maxlen);
    uint64_t size = n * static_cast<uint64_t>(kind);
    // With maxlen 255 and kind 4 the largest size is 1020, exactly the limit. A negative maxlen
    // becomes a huge n when converted and is refused by the first half.
    if (n > (UINT64_C(1) << 62) - 1 || size > 4 * static_cast<uint64_t>(maxlen)) {
        KvErr_Format(KvExc_RuntimeError, "Implausible Unicode byte size %zu at 0x%llx", static_cast<size_t>(size),
                     static_cast<unsigned long long>(address));
        chainError(u->debug, KvExc_RuntimeError, "Garbage byte size in remote Unicode object");
        return nullptr;
    }
    if (size == 0) return KvUnicode_FromStringAndSize("", 0);
    auto *data = static_cast<unsigned char *>(KvMem_RawMalloc(size));
    if (data == nullptr) return KvErr_NoMemory();
    size_t copied = 0;
    // The header copy usually holds the start of the text already, so only the remainder needs
    // another read. If the data began at 40 in a 64-byte copy, a text of 100 bytes would take 24
    // from it and fetch 76.
    if (dataStart < sizeof header) {
        copied = static_cast<size_t>(sizeof header - dataStart);
        if (copied > size) copied = static_cast<size_t>(size);
        std::memcpy(data, header + dataStart, copied);
    }
    if (copied < size && readCached(u, address + dataStart + copied, size - copied, data + copied) < 0) {
        KvMem_RawFree(data);
        chainError(u->debug, KvExc_RuntimeError, "Failed to read string data from remote memory");
        return nullptr;
    }
    // Only four-byte characters can exceed 0x10FFFF; the narrower kinds cannot express such a
    // value and need no scan.
    if (kind == 4) {
        for (uint64_t i = 0; i < n; i++) {
            uint32_t c;
            std::memcpy(&c, data + 4 * i, 4);
            if (c > 0x10FFFF) {
                KvMem_RawFree(data);
                KvErr_Format(KvExc_RuntimeError, "character U+%x is not in range [U+0000; U+%x]", c, 0x10FFFF);
                chainError(u->debug, KvExc_RuntimeError, "Unicode string contains invalid character");
                return nullptr;
            }
        }
    }
    KvObject *text = KvUnicode_FromKindAndData(kind, data, static_cast<Kv_ssize_t>(n));
    KvMem_RawFree(data);
    if (text == nullptr) chainError(u->debug, KvExc_RuntimeError, "Invalid character data in remote Unicode object");
    return text;
}

KvObject *readBytes(Unwinder *u, uintptr_t address) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    unsigned char header[kBytesCopy];
    if (readCached(u, address, sizeof header, header) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read KvBytesObject");
        return nullptr;
    }
    uint64_t n;
    std::memcpy(&n, header + r.bytes_object.ob_size, 8);
    // The length is unsigned here, so a negative size in the target appears as a huge number and
    // is caught by the same limit. Unlike in readText, an oversized object is an error and not
    // cut, because a shortened byte table would be misread.
    if (n > 65536) {
        KvErr_Format(KvExc_RuntimeError, "Invalid bytes length (%zd) at 0x%llx", static_cast<Kv_ssize_t>(n),
                     static_cast<unsigned long long>(address));
        chainError(u->debug, KvExc_RuntimeError, "Invalid bytes length in remote bytes object");
        return nullptr;
    }
    // The extra byte holds the terminator and keeps the allocation non-empty when n is 0.
    auto *data = static_cast<char *>(KvMem_RawMalloc(n + 1));
    if (data == nullptr) return KvErr_NoMemory();
    if (n && readCached(u, address + r.bytes_object.ob_sval, n, data) < 0) {
        KvMem_RawFree(data);
        chainError(u->debug, KvExc_RuntimeError, "Failed to read bytes data from remote memory");
        return nullptr;
    }
    data[n] = '\0';
    KvObject *result = KvBytes_FromStringAndSize(data, static_cast<Kv_ssize_t>(n));
    KvMem_RawFree(data);
    if (result == nullptr) chainError(u->debug, KvExc_RuntimeError, "Failed to create KvBytes from remote bytes data");
    return result;
}

// ---- pausing ----

namespace {

// 1 when every thread of the process is stopped, 0 when some still run, -1 when the
// process is gone.
int allThreadsStopped(int pid) noexcept {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *dir = opendir(path);
    // Any failure to open the task directory is treated as the process being gone.
    if (dir == nullptr) return -1;
    int result = 1;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char statPath[64 + sizeof entry->d_name];
        snprintf(statPath, sizeof statPath, "/proc/%d/task/%s/stat", pid, entry->d_name);
        FILE *f = std::fopen(statPath, "re");
        if (f == nullptr) continue;   // the thread has just ended
        char line[1024];
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        // The thread name stands in parentheses and may itself contain a parenthesis or a space,
        // so the state is looked up after the last one: "12 (a) b) T 1" gives T.
        const char *close = std::strrchr(line, ')');
        char state = close && close[1] == ' ' ? close[2] : '?';
        // Ended threads cannot run and are left out. A process with only such threads therefore
        // yields 1, which is why suspendTarget asks stillRuns as well.
        if (state == 'Z' || state == 'X') continue;
        // Both the signal stop and the tracing stop count as stopped. An unparsable line has state
        // '?' and counts as running, so the caller looks again.
        if (state != 'T' && state != 't') result = 0;
    }
    closedir(dir);
    return result;
}

// Whether the process behind the handle has not ended.
bool stillRuns(HANDLE process) noexcept {
    DWORD code = 0;
    // A failed query counts as ended.
    return kv::win::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

}  // namespace

// On 0 the target is stopped and u holds the process handle until resumeTarget is called. On -1 an
// exception is set and u holds no pause.
int suspendTarget(Unwinder *u) noexcept {
    int pid = u->handle.pid;
    if (pid == static_cast<int>(::getpid())) {
        // Stopping itself, the process could never resume.
        KvErr_SetString(KvExc_RuntimeError, "Cannot pause the threads of the calling process");
        return -1;
    }
    // The query right is needed besides the suspend right because stillRuns asks for the exit code
    // through the same handle.
    constexpr DWORD kSuspendResume = 0x0800u, kQueryLimited = 0x1000u;
    HANDLE process = kv::win::OpenProcess(kSuspendResume | kQueryLimited, 0, static_cast<DWORD>(pid));
    // Without a handle the status is -1, so the single test for a negative value covers a failed
    // open as well as a failed suspend.
    NTSTATUS status = process ? kv::win::NtSuspendProcess(process) : -1;
    if (status < 0) {
        if (process && stillRuns(process))
            KvErr_Format(KvExc_RuntimeError, "NtSuspendProcess failed: 0x%lx", static_cast<unsigned long>(status));
        else
            KvErr_Format(KvExc_ProcessLookupError, "Process %d has terminated", pid);
        if (process) kv::win::CloseAnyHandle(process);
        return -1;
    }
    // Recorded before the wait, so that resumeTarget can undo the suspension if the target turns
    // out to have ended.
    u->pause_process = process;
    u->pause_active = 1;
    // A stop reaches each thread on its own; a thread in an uninterruptible sleep stops once it
    // leaves it, as one in the system does on Windows. The caller keeps the interpreter lock
    // meanwhile, as it does through the rest of the inspection.
    int stopped;
    while ((stopped = allThreadsStopped(pid)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both tests are needed: the thread scan may report 1 for a process whose threads have all
    // ended.
    if (stopped == 1 && stillRuns(process)) return 0;
    resumeTarget(u);
    KvErr_Format(KvExc_ProcessLookupError, "Process %d has terminated", pid);
    return -1;
}

// May be called when nothing is paused, and twice in a row: the handle is used only while the
// pause is active, and the fields are reset in either case, so it is closed once.
void resumeTarget(Unwinder *u) noexcept {
    if (u->pause_active && u->pause_process) {
        (void)kv::win::NtResumeProcess(u->pause_process);
        kv::win::CloseAnyHandle(u->pause_process);
    }
    u->pause_process = nullptr;
    u->pause_active = 0;
    u->paused = 0;
}

// ---- process lists ----

KvObject *childPids(int pid, bool recursive) noexcept {
    // Takes one pass over the process table and then searches this snapshot, so a process started
    // or ended meanwhile may be missing or still listed.
    std::vector<std::pair<int, int>> pairs;   // (pid, parent pid) in listing order
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return KvErr_SetFromErrno(KvExc_OSError);
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long id = std::strtol(entry->d_name, &end, 10);
        // Only names made up wholly of digits are processes. For "self" the conversion stops at
        // the first letter and the entry is skipped.
        if (*end != '\0' || id <= 0) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", id);
        FILE *f = std::fopen(path, "re");
        if (f == nullptr) continue;   // ended meanwhile
        char line[1024];
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        const char *close = std::strrchr(line, ')');
        int parent = 0;
        // The command name may contain spaces, so parsing starts after its closing parenthesis:
        // from " S 10" the state letter is skipped and 10 is stored. The skipped field does not
        // count, hence the comparison with 1.
        if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) continue;
        pairs.emplace_back(static_cast<int>(id), parent);
    }
    closedir(dir);
    std::vector<int> result, queue{pid};
    // Breadth first, by index because the queue grows inside the loop. With 20 and 40 under 10,
    // and 30 under 20, a recursive search from 10 gives 20, 40, 30; without recursion it gives 20,
    // 40.
    for (size_t next = 0; next < queue.size(); next++) {
        int parent = queue[next];
        for (const auto &[child, ppid] : pairs) {
            if (ppid != parent) continue;
            // Entries are read at different moments, so reused ids could form a cycle; taking each
            // child once lets the search end.
            bool seen = false;
            for (int r : result) seen = seen || r == child;
            if (seen) continue;
            result.push_back(child);
            if (recursive) queue.push_back(child);
        }
        if (!recursive) break;
    }
    KvObject *list = KvList_New(static_cast<Kv_ssize_t>(result.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < result.size(); i++) {
        KvObject *value = KvLong_FromLong(result[i]);
        if (value == nullptr) {
            Kv_DECREF(list);
            return nullptr;
        }
        // Hands the reference to the list, so value is not released here. Releasing the list in
        // the error path above also drops the items already stored.
        KvList_SET_ITEM(list, static_cast<Kv_ssize_t>(i), value);
    }
    return list;
}

// Answers yes only if the process can be opened and a runtime is found in it; any failure on the
// way, even a lack of memory, means no.
bool isKavrelProcess(int pid) noexcept {
    auto *handle = static_cast<KvRemoteProcess *>(KvMem_RawMalloc(sizeof(KvRemoteProcess)));
    if (handle == nullptr) return false;
    bool found = false;
    if (_KvRemoteMem_Open(handle, pid) == 0) {
        found = _KvRemoteMem_FindRuntime(handle) != 0;
        _KvRemoteMem_Close(handle);
    }
    KvMem_RawFree(handle);
    // A plain yes or no must not leave an exception behind. This also drops one that was pending
    // before the call.
    KvErr_Clear();
    return found;
}

}  // namespace kv::rinspect
