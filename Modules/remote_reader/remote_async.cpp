// Modules/remote_reader/remote_async.cpp: the event-loop tasks of a target process:
// each thread's pending tasks with their coroutine stacks and waiters, and the stack of the
// task a thread is running, followed by every task waiting for it.
// The target's _asyncloop image publishes the sizes and offsets of its task record and of the
// core's thread and interpreter fields; everything here is read through that record, checked
// once against this build's own record sizes. The target keeps running while it is read, so
// every walk is bounded and every pointer is checked before it is followed.

#include "remote_internal.h"

#include <cstdio>
#include <cstring>

#include "internal/state.h"   // the reader's limits are this build's own record sizes
#include "structseq.h"

namespace kv::rinspect {
namespace {

// These limits are not buffer sizes: thread and interpreter fields are read one at a time, and the
// limits only refuse offsets beyond this build's own structs.
constexpr size_t kInterpLimit = sizeof(KvInterpreterState);
constexpr size_t kThreadLimit = sizeof(KvThreadState);
// Size of the stack buffers for a task record. checkAsyncLayout refuses a larger task_size, which
// is what lets readTask copy without a check of its own.
constexpr size_t kTaskCopy = kKvAsyncloopMaxTaskSize;
// This and the next two sizes must agree with the literal limits of the type_object, set_object
// and gen_object rows in remote_access.cpp, which check the offsets used on these copies.
constexpr size_t kTypeCopy = 432;
constexpr size_t kSetCopy = 200;
constexpr size_t kGenCopy = 160;
constexpr int kMaxCoroFrames = 1536;
constexpr int kMaxTaskNodes = 65536;
// Compared before a task is added, so the list built by walkWaiters can reach 16384 entries and
// the next one is an error.
constexpr Kv_ssize_t kMaxWaiterTasks = 16383;
// The mask is one less than the number of slots, so at most 1048576 slots are accepted.
constexpr uint64_t kMaxSetMask = 0xFFFFF;
constexpr Kv_ssize_t kMaxTaskName = 255;
constexpr int8_t kGenDelegating = 2, kGenCleared = 5;
constexpr uint8_t kOwnedByGenerator = 1;

// Clears the two low bits, which carry tags in the target's references: 0x1003 becomes 0x1000.
// Addresses must pass through here before they are followed.
constexpr uint64_t untag(uint64_t ref) noexcept { return ref & ~static_cast<uint64_t>(3); }

// ---- the layout record ----

struct AsyncField {
    const char *name;
    size_t entry;    // byte offset of the value in the record
    // Also selects the alignment rule: fields of 8 bytes or more must start at a multiple of 8,
    // single bytes may lie anywhere. A list node counts as 16 because it holds two links.
    size_t width;    // bytes the located field spans
};

struct AsyncGroup {
    const char *name;
    size_t size_entry;
    size_t local;           // this reader's limit for a field's end (0: the size itself is capped)
    const AsyncField *fields;
    // Must equal the length of the fields array; the check loop has nothing else to stop it.
    int field_count;
};

// Gives the position of the entry in the record; the target's own offset is read from there by
// recordValue.
#define AENTRY(name) offsetof(KvAsyncloopDebugRecord, name)
const AsyncField taskFields[] = {
    {"asyncloop_task_object.task_name", AENTRY(task_name), 8},
    {"asyncloop_task_object.task_awaited_by", AENTRY(task_awaited_by), 8},
    {"asyncloop_task_object.task_is_task", AENTRY(task_is_task), 1},
    {"asyncloop_task_object.task_awaited_by_is_set", AENTRY(task_awaited_by_is_set), 1},
    {"asyncloop_task_object.task_coro", AENTRY(task_coro), 8},
    {"asyncloop_task_object.task_node", AENTRY(task_node), 16},
};
const AsyncField interpFields[] = {
    {"asyncloop_interpreter_state.asyncloop_tasks_head", AENTRY(interp_tasks_head), 16},
};
const AsyncField threadFields[] = {
    {"asyncloop_thread_state.asyncloop_running_loop", AENTRY(tstate_running_loop), 8},
    {"asyncloop_thread_state.asyncloop_running_task", AENTRY(tstate_running_task), 8},
    {"asyncloop_thread_state.asyncloop_tasks_head", AENTRY(tstate_tasks_head), 16},
};
// The task group has no local limit because its whole record is copied, so its size is capped
// instead. The other two are limited field by field.
const AsyncGroup asyncGroups[] = {
    {"asyncloop_task_object", AENTRY(task_size), 0, taskFields, 6},
    {"asyncloop_interpreter_state", AENTRY(interp_size), kInterpLimit, interpFields, 1},
    {"asyncloop_thread_state", AENTRY(tstate_size), kThreadLimit, threadFields, 3},
};
#undef AENTRY

uint64_t recordValue(const KvAsyncloopDebugRecord &record, size_t entry) noexcept {
    return fieldAt<uint64_t>(reinterpret_cast<const unsigned char *>(&record), entry);
}

/// Refuses a record whose fields do not fit their groups or this reader's copies.
int checkAsyncLayout(const KvAsyncloopDebugRecord &record) noexcept {
    // Must succeed before any offset of the record is used, because the readers below index their
    // buffers with these values unchecked.
    for (const AsyncGroup &g : asyncGroups) {
        uint64_t size = recordValue(record, g.size_entry);
        if (size == 0) {
            KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s.size must be greater than zero", g.name);
            return -1;
        }
        // Applies to the task group only, since readTask copies that many bytes into a kTaskCopy
        // buffer.
        if (g.local == 0 && size > kTaskCopy) {
            KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s.size=%llu exceeds local buffer size %zu",
                         g.name, static_cast<unsigned long long>(size), static_cast<size_t>(kTaskCopy));
            return -1;
        }
        for (int i = 0; i < g.field_count; i++) {
            const AsyncField &f = g.fields[i];
            uint64_t offset = recordValue(record, f.entry);
            if (f.width >= 8 && offset % 8 != 0) {
                KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s=%llu is not aligned to %zu bytes", f.name,
                             static_cast<unsigned long long>(offset), static_cast<size_t>(8));
                return -1;
            }
            // The first test keeps the subtraction from wrapping. In a group of 200 bytes a
            // 16-byte node may start at 184 at the latest.
            if (size < f.width || offset > size - f.width) {
                KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s=%llu with width %zu exceeds %s %llu",
                             f.name, static_cast<unsigned long long>(offset), f.width, "reported size",
                             static_cast<unsigned long long>(size));
                return -1;
            }
            if (g.local != 0 && offset > g.local - f.width) {
                KvErr_Format(KvExc_RuntimeError, "Invalid debug offsets: %s=%llu with width %zu exceeds %s %llu",
                             f.name, static_cast<unsigned long long>(offset), f.width, "local buffer size",
                             static_cast<unsigned long long>(g.local));
                return -1;
            }
        }
    }
    return 0;
}

/// 0 with the checked record copied; -1 when the section cannot be found or read; -2 when
/// the record is refused.
int loadAsyncLayout(Unwinder *u) noexcept {
    uintptr_t address =
        _KvRemoteDebug_FindModuleSection(&u->handle, kKvAsyncloopFileName, kKvAsyncloopSectionName, 0);
    if (address == 0) {
        // A permission error is kept as it is, since callers test for it to tell "not allowed"
        // from "not there". Any other outcome is turned into one RuntimeError.
        if (!(KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_PermissionError))) {
            KvObject *earlier = KvErr_GetRaisedException();
            KvErr_SetString(KvExc_RuntimeError, "Failed to find the AsyncloopDebug section in the process.");
            if (earlier) {
                KvObject *now = KvErr_GetRaisedException();
                // Taking out the raised exception cleared it, so both objects are owned here. Each
                // of these two calls takes over the reference it is given, and nothing is left to
                // release.
                KvException_SetContext(now, earlier);
                KvErr_SetRaisedException(now);
            }
        }
        chainError(u->debug, KvExc_RuntimeError, "Failed to get AsyncloopDebug address");
        return -1;
    }
    KvAsyncloopDebugRecord record;
    // Read directly and not through the page cache, as the record is fetched once and then kept in
    // u.
    if (_KvRemoteMem_Read(&u->handle, address, sizeof record, &record) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read AsyncloopDebug offsets");
        return -1;
    }
    if (checkAsyncLayout(record) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Invalid AsyncloopDebug offsets");
        return -2;
    }
    // Stored only after the check, so async_layout is not overwritten with values that were
    // refused.
    u->async_layout = record;
    return 0;
}

// Remembers success only. A target that had not loaded asyncloop at the first call may have done
// so by the next, so after a failure the search is repeated. Returns 0, or -1 with an exception
// set.
int ensureAsyncLayout(Unwinder *u) noexcept {
    if (u->async_ready) return 0;
    int rc = loadAsyncLayout(u);
    if (rc == 0) {
        u->async_ready = 1;
        return 0;
    }
    // The refusal already has its precise message and must not be replaced by the one about an
    // unavailable section.
    if (rc == -2) return -1;
    if (KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_PermissionError)) return -1;
    KvErr_Clear();
    KvErr_SetString(KvExc_RuntimeError, "AsyncloopDebug section not available");
    chainError(u->debug, KvExc_RuntimeError,
               "AsyncloopDebug section unavailable - asyncloop module may not be loaded in target process");
    return -1;
}

// ---- objects of the target ----

/// Reads the task record at `task` into `copy` (kTaskCopy bytes).
int readTask(Unwinder *u, uintptr_t task, unsigned char *copy) noexcept {
    // Needs a loaded layout: task_size is then non-zero and no larger than the kTaskCopy bytes
    // that copy must have.
    return readCached(u, task, static_cast<size_t>(u->async_layout.task_size), copy);
}

int readByte(Unwinder *u, uintptr_t address, uint8_t *out) noexcept { return readCached(u, address, 1, out); }

/// The value of a remote int that fits a signed 32-bit long. Every digit is checked before
/// it is used: a corrupted header must not make the reader copy or shift past the value.
int readSmallInt(Unwinder *u, uintptr_t address, int32_t *out) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    unsigned char copy[32];
    // The target may report any size up to 32; the cap keeps the read inside the local buffer.
    size_t size = static_cast<size_t>(r.long_object.size);
    if (size > sizeof copy) size = sizeof copy;
    if (readCached(u, address, size, copy) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read KvLongObject");
        return -1;
    }
    uint64_t tag = fieldAt<uint64_t>(copy, r.long_object.lv_tag);
    // The digit count sits above the three low bits. A tag of 18 (binary 10010) means two digits,
    // and its low bits 10 mark a negative number.
    uint64_t count = tag < 8 ? 0 : tag >> 3;
    // 519 is 64 * 8 + 7, the largest tag whose count still fits the digits array below.
    if (tag > 519) {
        KvErr_Format(KvExc_RuntimeError, "Invalid KvLong digit count: %zd (expected 0-%d)",
                     static_cast<Kv_ssize_t>(count), 64);
        chainError(u->debug, KvExc_RuntimeError, "Invalid KvLong size (corrupted remote memory)");
        return -1;
    }
    uint32_t digits[64];
    // Small values are already in the first copy. With digits starting at 24 in a 32-byte copy two
    // of them are at hand; for three, all digits are read again from the target.
    if (r.long_object.ob_digit + count * 4 <= size) {
        if (count) std::memcpy(digits, copy + r.long_object.ob_digit, count * 4);
    } else if (readCached(u, address + r.long_object.ob_digit, count * 4, digits) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read KvLong digits from remote memory");
        return -1;
    }
    bool negative = (tag & 3) == 2;
    uint64_t value = 0;
    // Goes from the most significant digit down, 30 bits each. For 2**31 the digits are 2, then 0:
    // after the first, value is 2, and the bound for the second is 0x7FFFFFFF >> 30 = 1, so it
    // overflows. For the negative number the bound is 0x80000000 >> 30 = 2, and it fits.
    for (uint64_t i = count; i-- > 0;) {
        uint32_t digit = digits[i];
        // Besides catching damaged data, this keeps the digit below 0x7FFFFFFF, so the subtraction
        // in the next test cannot wrap.
        if (digit > 0x3FFFFFFF) {
            KvErr_Format(KvExc_RuntimeError, "Invalid KvLong digit: %u (base %u)", digit, 0x40000000u);
            chainError(u->debug, KvExc_RuntimeError, "Invalid KvLong digit (corrupted remote memory)");
            return -1;
        }
        // -2**31 fits, +2**31 does not: the bound grows by one for a negative number.
        if (value > ((uint64_t{0x7FFFFFFF} + negative - digit) >> 30)) {
            KvErr_SetString(KvExc_OverflowError, "Remote KvLong value does not fit in C long");
            chainError(u->debug, KvExc_OverflowError, "Remote KvLong value is too large");
            return -1;
        }
        value = (value << 30) + digit;
    }
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
    return 0;
}

/// The task's name as a new str: its str, or the "Task-N" an int name stands for.
KvObject *readTaskName(Unwinder *u, uintptr_t task) noexcept {
    // Returns a new reference, or null with an exception set. The kind of name is decided from the
    // flags of its type, so subclasses of int and str are accepted too.
    const KvDebugLayoutRecord &r = u->record;
    unsigned char copy[kTaskCopy];
    if (readTask(u, task, copy) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read task object");
        return nullptr;
    }
    uintptr_t name = untag(fieldAt<uint64_t>(copy, u->async_layout.task_name));
    // 16 bytes suffice because checkLayoutRecord refuses an ob_type that does not end within them.
    unsigned char header[16];
    if (readCached(u, name, sizeof header, header) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read task name object");
        return nullptr;
    }
    unsigned char type[kTypeCopy];
    if (readCached(u, fieldAt<uint64_t>(header, r.kvobject.ob_type), sizeof type, type) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read task name type object");
        return nullptr;
    }
    uint32_t flags = fieldAt<uint32_t>(type, r.type_object.tp_flags);
    // A task without a name of its own carries just a number, and the text is built here: 7
    // becomes "Task-7".
    if (flags & Kv_TPFLAGS_LONG_SUBCLASS) {
        int32_t value = 0;
        if (readSmallInt(u, name, &value) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Task name KvLong parsing failed");
            return nullptr;
        }
        return KvUnicode_FromFormat("Task-%ld", static_cast<long>(value));
    }
    // Names longer than 255 characters are cut by readText.
    if (flags & Kv_TPFLAGS_UNICODE_SUBCLASS) return readText(u, name, kMaxTaskName);
    KvErr_SetString(KvExc_RuntimeError, "Invalid task name object");
    chainError(u->debug, KvExc_RuntimeError, "Task name object is neither long nor unicode");
    return nullptr;
}

/// Reads the zero-terminated type name at `address` (at most 31 bytes) without reading past
/// the end of its page unless the name goes on.
int readTypeName(Unwinder *u, uintptr_t address, char (&name)[32]) noexcept {
    // At most 31 bytes are written below, so the zero fill leaves a terminator even for a longer
    // name, which then simply matches none of the names it is compared with.
    std::memset(name, 0, sizeof name);
    uint64_t page = static_cast<uint64_t>(u->handle.page_size);
    // Bytes left in the page: with 4096-byte pages and a name at page offset 4090 this is 6.
    size_t first = static_cast<size_t>(page - (address & (page - 1)));
    if (first > 31) first = 31;
    if (readCached(u, address, first, name) < 0) return -1;
    // Continues on the next page only if no terminator was found yet. A short name at the end of
    // the last mapped page would otherwise fail although it is complete.
    if (first < 31 && std::memchr(name, 0, first) == nullptr &&
        readCached(u, address + first, 31 - first, name + first) < 0)
        return -1;
    return 0;
}

/// The generator or coroutine behind an awaitable, or 0 for anything else.
int resolveAwaitable(Unwinder *u, uintptr_t object, uintptr_t *out) noexcept {
    // A result of 0 with *out left at 0 is not an error: it tells the caller that the chain of
    // coroutines ends at this object.
    const KvDebugLayoutRecord &r = u->record;
    *out = 0;
    uint64_t type = 0;
    uint32_t flags = 0;
    if (readCached(u, object + r.kvobject.ob_type, 8, &type) < 0 ||
        readCached(u, type + r.type_object.tp_flags, 4, &flags) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read awaitable type");
        return -1;
    }
    // Types created at run time are passed over, so a class that merely calls itself "coroutine"
    // is not read with the layout of the built-in one.
    if (flags & Kv_TPFLAGS_HEAPTYPE) return 0;
    uint64_t nameAddress = 0;
    char name[32];
    if (readCached(u, type + r.type_object.tp_name, 8, &nameAddress) < 0 || readTypeName(u, nameAddress, name) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read awaitable type name");
        return -1;
    }
    // The types are told apart by name because their addresses in the target are not known here.
    if (std::strcmp(name, "coroutine") == 0 || std::strcmp(name, "generator") == 0) {
        *out = object;
    } else if (std::strcmp(name, "async_generator_asend") == 0 || std::strcmp(name, "async_generator_athrow") == 0) {
        uint64_t gen = 0;
        // These wrapper objects hold their generator in the first field after the object header,
        // so the header size is its offset. A null there ends the chain as well.
        if (readWord(u, object + r.kvobject.size, &gen) < 0) return -1;
        *out = gen;
    }
    return 0;
}

/// Appends the frames of a coroutine and of what it awaits, outermost first.
int walkCoroutineChain(Unwinder *u, uintptr_t coro, KvObject *frames) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    int appended = 0;
    // Each round resolves the object, adds its frame and moves on to what it awaits. The loop ends
    // without error at anything that is not a coroutine, such as a plain future.
    for (uintptr_t current = coro; current != 0;) {
        // The target may change while it is read, so the links could form a ring; the limit turns
        // that into an error.
        if (appended >= kMaxCoroFrames) {
            KvErr_SetString(KvExc_RuntimeError, "Too many coroutine frames (possible infinite loop)");
            chainError(u->debug, KvExc_RuntimeError, "Coroutine chain depth limit exceeded");
            return -1;
        }
        uintptr_t gen = 0;
        if (resolveAwaitable(u, current, &gen) < 0) return -1;
        if (gen == 0) break;
        unsigned char copy[kGenCopy];
        // One copy covers the state and the embedded frame: the layout check guarantees that the
        // 88 bytes from gi_iframe end within kGenCopy.
        if (readCached(u, gen, sizeof copy, copy) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read generator object in coro chain");
            return -1;
        }
        int8_t state = static_cast<int8_t>(copy[r.gen_object.gi_frame_state]);
        // A cleared generator has no frame left to read.
        if (state == kGenCleared) break;
        KvObject *info = nullptr;
        uintptr_t previous = 0;
        // The caller frame stored in previous is ignored, because the chain is followed through
        // the awaited objects and not through the call stack.
        if (frameFromRemote(u, &info, gen + r.gen_object.gi_iframe, &previous) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to parse frame object in coro chain");
            return -1;
        }
        if (info == nullptr) break;
        // The list takes its own reference, so info is released whether or not the append worked.
        int rc = KvList_Append(frames, info);
        Kv_DECREF(info);
        if (rc < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to append frame to coro chain");
            return -1;
        }
        appended++;
        // Only a generator suspended in an await has an awaited object on its stack. In other
        // states the slot read below could hold anything.
        if (state != kGenDelegating) break;
        // Suspended in an await: the object it delegates to is the second slot under the top
        // of the embedded frame's stack (the copy holds the whole frame).
        const unsigned char *frame = copy + r.gen_object.gi_iframe;
        // The frame was taken from inside a generator, so another owner means that the copy is
        // inconsistent and its stack pointer must not be used.
        if (frame[r.interpreter_frame.owner] != kOwnedByGenerator) {
            KvErr_SetString(KvExc_RuntimeError, "generator doesn't own its frame \\_o_/");
            chainError(u->debug, KvExc_RuntimeError, "Frame ownership mismatch in yield_from");
            return -1;
        }
        uintptr_t top = untag(fieldAt<uint64_t>(frame, r.interpreter_frame.stackpointer));
        if (top == 0) break;
        uint64_t awaited = 0;
        // Slots are 8 bytes wide, so the second one under the top is 16 bytes down: a top of
        // 0x1020 reads 0x1010.
        if (readCached(u, top - 16, 8, &awaited) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read gi_await address");
            return -1;
        }
        if ((awaited & 3) == 3) break;  // a tagged small int, not an object
        // The slot is a tagged reference, so the tag is cleared before the next round reads the
        // object's type through it.
        current = untag(awaited);
    }
    return 0;
}

/// CoroInfo(frames of the task's coroutine innermost first, task address).
KvObject *makeCoroInfo(Unwinder *u, uintptr_t task) noexcept {
    KvObject *frames = KvList_New(0);
    if (frames == nullptr) return nullptr;
    // Read again for each task, since only the coroutine reference is needed here; the page cache
    // keeps the repeated reads cheap.
    unsigned char copy[kTaskCopy];
    if (readTask(u, task, copy) < 0) {
        Kv_DECREF(frames);
        chainError(u->debug, KvExc_RuntimeError, "Failed to read task object for coro chain");
        return nullptr;
    }
    uintptr_t coro = untag(fieldAt<uint64_t>(copy, u->async_layout.task_coro));
    // After untag a value is either 0 or at least 4, so this skips a task without a coroutine,
    // which gets an empty frame list.
    if (coro >= 4) {
        if (walkCoroutineChain(u, coro, frames) < 0) {
            Kv_DECREF(frames);
            chainError(u->debug, KvExc_RuntimeError, "Failed to parse coroutine chain");
            return nullptr;
        }
        // The chain was collected from the outermost coroutine inwards, while the result lists the
        // innermost frame first.
        if (KvList_Reverse(frames) < 0) {
            Kv_DECREF(frames);
            chainError(u->debug, KvExc_RuntimeError, "Failed to reverse call stack");
            return nullptr;
        }
    }
    // newStructSeq takes over the references passed to it, also when it fails, and the callers
    // here rely on this: frames must not be released after this call. A null item from a failed
    // number conversion is left to it as well.
    KvObject *info = newStructSeq(u->state->coro_info_type, {frames, KvLong_FromUnsignedLongLong(task)});
    if (info == nullptr) chainError(u->debug, KvExc_MemoryError, "Failed to create CoroInfo");
    return info;
}

/// Appends a CoroInfo for one awaiting object: a task's coroutine frames, or no frames for
/// a plain future.
int addWaiter(Unwinder *u, uintptr_t object, KvObject *list) noexcept {
    // The flag byte lies at the same offset in tasks and plain futures, so it can be read before
    // it is known which of the two this is.
    uint8_t isTask = 0;
    if (readByte(u, object + u->async_layout.task_is_task, &isTask) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read is_task flag");
        return -1;
    }
    KvObject *info;
    if (isTask) {
        info = makeCoroInfo(u, object);
        if (info == nullptr) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to create task result");
            return -1;
        }
    } else {
        // A plain future has no coroutine, but its address is still reported, so the reader can
        // see what stands between two tasks.
        KvObject *empty = KvList_New(0);
        if (empty == nullptr) {
            chainError(u->debug, KvExc_MemoryError, "Failed to create empty list");
            return -1;
        }
        KvObject *id = KvLong_FromUnsignedLongLong(object);
        if (id == nullptr) {
            // Released by hand because newStructSeq has not been called yet; after that call
            // neither empty nor id may be released here.
            Kv_DECREF(empty);
            chainError(u->debug, KvExc_RuntimeError, "Failed to create task name");
            return -1;
        }
        info = newStructSeq(u->state->coro_info_type, {empty, id});
        if (info == nullptr) {
            chainError(u->debug, KvExc_MemoryError, "Failed to create empty CoroInfo");
            return -1;
        }
    }
    int rc = KvList_Append(list, info);
    Kv_DECREF(info);
    if (rc < 0) chainError(u->debug, KvExc_RuntimeError, "Failed to append task result to render list");
    return rc;
}

/// Calls addWaiter for every live entry of the remote set of waiters at `set`.
int addSetWaiters(Unwinder *u, uintptr_t set, KvObject *list) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    unsigned char copy[kSetCopy];
    // Never more than the buffer holds, while a smaller set struct is not read past its own end.
    size_t size = static_cast<size_t>(r.set_object.size < kSetCopy ? r.set_object.size : kSetCopy);
    if (readCached(u, set, size, copy) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read set object");
        return -1;
    }
    int64_t used = fieldAt<int64_t>(copy, r.set_object.used);
    uint64_t mask = fieldAt<uint64_t>(copy, r.set_object.mask);
    uintptr_t table = fieldAt<uint64_t>(copy, r.set_object.table);
    // The limit on mask keeps mask + 1 from wrapping and bounds the loop below. More used entries
    // than slots cannot occur in a sound set.
    if (mask > kMaxSetMask || used < 0 || static_cast<uint64_t>(used) > mask + 1) {
        KvErr_SetString(KvExc_RuntimeError, "Invalid set object (corrupted remote memory)");
        chainError(u->debug, KvExc_RuntimeError, "Invalid set object (corrupted remote memory)");
        return -1;
    }
    int64_t seen = 0;
    // Stops as soon as all used entries were found. With mask 7, used 2 and entries in slots 1 and
    // 4, slots 0 to 4 are read and 5 to 7 are not.
    for (uint64_t i = 0; i <= mask && seen < used; i++) {
        uint64_t entry[2];   // key, hash
        // Slots are 16 bytes apart, a key word followed by a hash word.
        if (readCached(u, table + i * 16, sizeof entry, entry) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read set entry");
            return -1;
        }
        // A deleted entry keeps a marker key with hash -1.
        if (entry[0] == 0 || static_cast<int64_t>(entry[1]) == -1) continue;
        seen++;
        if (addWaiter(u, entry[0], list) < 0) return -1;
    }
    return 0;
}

/// Appends TaskInfo(address, name, [its CoroInfo], [a CoroInfo per waiter]).
int parseTask(Unwinder *u, uintptr_t task, KvObject *list) noexcept {
    // Covers the task and its direct waiters only; walkWaiters goes further. The record joins list
    // before its waiters are known, so after a failure list may hold an incomplete one, and the
    // callers then give up the whole result.
    KvObject *name = readTaskName(u, task);
    if (name == nullptr) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to parse task name in single task node");
        return -1;
    }
    KvObject *awaitedBy = KvList_New(0);
    if (awaitedBy == nullptr) {
        Kv_DECREF(name);
        chainError(u->debug, KvExc_MemoryError, "Failed to create awaited_by list in single task node");
        return -1;
    }
    KvObject *stack = KvList_New(0);
    if (stack == nullptr) {
        Kv_DECREF(name);
        Kv_DECREF(awaitedBy);
        chainError(u->debug, KvExc_MemoryError, "Failed to create coroutine stack list in single task node");
        return -1;
    }
    // The task itself is passed as if it were a waiter, because that yields exactly one CoroInfo.
    // asyncStackForThread checks for this single item and fills in its frames.
    if (addWaiter(u, task, stack) < 0) {
        Kv_DECREF(name);
        Kv_DECREF(awaitedBy);
        Kv_DECREF(stack);
        chainError(u->debug, KvExc_RuntimeError, "Failed to parse task coroutine stack in single task node");
        return -1;
    }
    KvObject *id = KvLong_FromUnsignedLongLong(task);
    if (id == nullptr) {
        Kv_DECREF(name);
        Kv_DECREF(awaitedBy);
        Kv_DECREF(stack);
        chainError(u->debug, KvExc_RuntimeError, "Failed to create task ID in single task node");
        return -1;
    }
    // The record keeps its own reference to the waiter list, filled below.
    Kv_INCREF(awaitedBy);
    // All four references go to the record, also on failure. That is why the error path below
    // releases only the extra one to awaitedBy.
    KvObject *info = newStructSeq(u->state->task_info_type, {id, name, stack, awaitedBy});
    if (info == nullptr) {
        Kv_DECREF(awaitedBy);
        chainError(u->debug, KvExc_MemoryError, "Failed to create TaskInfo in single task node");
        return -1;
    }
    int rc = KvList_Append(list, info);
    // From here the record lives through list, and the waiter list through the extra reference, so
    // it can still be filled.
    Kv_DECREF(info);
    if (rc < 0) {
        Kv_DECREF(awaitedBy);
        chainError(u->debug, KvExc_RuntimeError, "Failed to append result item in single task node");
        return -1;
    }
    unsigned char copy[kTaskCopy];
    if (readTask(u, task, copy) < 0) {
        Kv_DECREF(awaitedBy);
        chainError(u->debug, KvExc_RuntimeError, "Failed to read task object");
        return -1;
    }
    uintptr_t waiters = untag(fieldAt<uint64_t>(copy, u->async_layout.task_awaited_by));
    if (waiters >= 4) {
        // The target stores a lone waiter directly and several as a set, and the flag byte tells
        // which. Reading one as the other would misinterpret the object.
        rc = copy[u->async_layout.task_awaited_by_is_set] ? addSetWaiters(u, waiters, awaitedBy)
                                                          : addWaiter(u, waiters, awaitedBy);
        if (rc < 0) chainError(u->debug, KvExc_RuntimeError, "Failed to parse awaited_by in single task node");
    }
    // Drops the extra reference on success and failure alike; the record keeps its own.
    Kv_DECREF(awaitedBy);
    return rc < 0 ? -1 : 0;
}

/// parseTask for every task of the remote list whose head is at `head`.
int walkTaskList(Unwinder *u, uintptr_t head, KvObject *list) noexcept {
    // The list is a ring through its head, so an empty list has a head that points to itself and
    // ends the loop in its first round.
    const uint64_t nextAt = u->record.llist_node.next;
    unsigned char link[16];
    if (readCached(u, head, sizeof link, link) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read task node head");
        return -1;
    }
    for (int nodes = 0;; nodes++) {
        uintptr_t next = fieldAt<uint64_t>(link, nextAt);
        // Tested before the limit, so a list of exactly 65536 tasks still completes.
        if (next == head) return 0;
        if (nodes >= kMaxTaskNodes) {
            KvErr_SetString(KvExc_RuntimeError, "Task list appears corrupted");
            chainError(u->debug, KvExc_RuntimeError, "Task list iteration limit exceeded");
            return -1;
        }
        // A ring has no null link. Following one would also give a meaningless task address in the
        // subtraction below.
        if (next == 0) {
            KvErr_SetString(KvExc_RuntimeError, "Invalid linked list structure reading remote memory");
            chainError(u->debug, KvExc_RuntimeError, "NULL pointer in task linked list");
            return -1;
        }
        // The links run from node to node, and each node lies inside its task. With task_node
        // 0x90, a node at 0x5090 belongs to the task at 0x5000.
        if (parseTask(u, next - u->async_layout.task_node, list) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to process task node in awaited_by");
            return -1;
        }
        if (readCached(u, next, sizeof link, link) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read next task node in awaited_by");
            return -1;
        }
    }
}

/// Appends AwaitedInfo(thread id, list) to result and returns the (borrowed) list.
KvObject *appendAwaitedInfo(Unwinder *u, uint64_t threadId, KvObject *result) noexcept {
    KvObject *id = KvLong_FromUnsignedLongLong(threadId);
    if (id == nullptr) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to create thread ID object");
        return nullptr;
    }
    KvObject *tasks = KvList_New(0);
    if (tasks == nullptr) {
        Kv_DECREF(id);
        chainError(u->debug, KvExc_MemoryError, "Failed to create awaited_by thread list");
        return nullptr;
    }
    // The record gets a reference of its own to tasks, so the local one is still valid on the
    // failure path and must be released there.
    KvObject *info = newStructSeq(u->state->awaited_info_type, {id, Kv_NewRef(tasks)});
    if (info == nullptr) {
        Kv_DECREF(tasks);
        chainError(u->debug, KvExc_MemoryError, "Failed to create AwaitedInfo");
        return nullptr;
    }
    int rc = KvList_Append(result, info);
    Kv_DECREF(info);
    Kv_DECREF(tasks);   // the record in result keeps it
    if (rc < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to append awaited_by result item");
        return nullptr;
    }
    // The caller gets no reference: the list is valid as long as the record stays in result, and
    // it must not be released.
    return tasks;
}

// ---- the threads of the main interpreter ----

/// The first thread state of the main interpreter.
int firstThread(Unwinder *u, uint64_t *out) noexcept {
    // Leaves 0 in *out when the interpreter has no threads, which forEachThread takes as an empty
    // list.
    if (readWord(u, u->main_interp + u->record.interpreter_state.threads_head, out) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read threads head");
        return -1;
    }
    return 0;
}

// The target stores 32 bits, which are widened here to the 64 bits that the result records are
// built from.
int threadIdentity(Unwinder *u, uintptr_t tstate, uint64_t *id) noexcept {
    uint32_t native = 0;
    if (readCached(u, tstate + u->record.thread_state.native_thread_id, 4, &native) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read thread ID");
        return -1;
    }
    *id = native;
    return 0;
}

// A step for forEachThread. The record is added before the tasks are read, so a thread without
// tasks still appears, with an empty list.
int allAwaitedByForThread(Unwinder *u, uintptr_t tstate, uint64_t threadId, KvObject *result) noexcept {
    KvObject *tasks = appendAwaitedInfo(u, threadId, result);
    if (tasks == nullptr) return -1;
    if (walkTaskList(u, tstate + u->async_layout.tstate_tasks_head, tasks) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to append awaited_by for thread");
        return -1;
    }
    return 0;
}

/// Replaces the running task's coroutine frames with the thread's live frames, from its
/// innermost frame out to the frame of the task's own coroutine.
int liveTaskFrames(Unwinder *u, uintptr_t tstate, uintptr_t coroFrame, KvObject *frames) noexcept {
    // Expects frames to be empty. The thread's own frame chain is used because walkCoroutineChain
    // follows suspended awaits only and does not show plain functions that the running coroutine
    // has called.
    uint64_t address = 0;
    if (readWord(u, tstate + u->record.thread_state.current_frame, &address) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read current frame pointer");
        return -1;
    }
    for (int count = 0; address != 0;) {
        // Counts frames that yield no record too, so a ring made up of such frames also ends.
        if (++count > kMaxCoroFrames) {
            KvErr_SetString(KvExc_RuntimeError, "Too many async stack frames (possible infinite loop)");
            chainError(u->debug, KvExc_RuntimeError, "Async frame chain iteration limit exceeded");
            return -1;
        }
        KvObject *info = nullptr;
        uintptr_t previous = 0;
        if (frameFromRemote(u, &info, address, &previous) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Async frame object parsing failed in chain");
            return -1;
        }
        if (info != nullptr) {
            int rc = KvList_Append(frames, info);
            Kv_DECREF(info);
            if (rc < 0) {
                chainError(u->debug, KvExc_RuntimeError, "Failed to append frame info to async chain");
                return -1;
            }
            // The frame of the task's coroutine is appended first and then ends the walk, which
            // leaves out the event loop's frames beneath it. If it is not met, the walk goes on to
            // the end of the chain.
            if (address == coroFrame) break;
        }
        address = previous;
    }
    return 0;
}

/// Appends to `tasks` every task waiting, directly or through other tasks, for those already
/// in it. Each task is read once, so waiters that form a cycle end the walk; a waiter that
/// is a plain future stays a CoroInfo of its waiter's and is not read as a task.
int walkWaiters(Unwinder *u, KvObject *tasks) noexcept {
    // Two tasks A and B that wait for each other, started from A: B is A's waiter and gets added,
    // then B's waiter A is found in visited, and the walk ends with A and B.
    KvObject *visited = KvSet_New(nullptr);
    if (visited == nullptr) return -1;
    int rc = 0;
    for (Kv_ssize_t i = 0; rc == 0 && i < KvList_GET_SIZE(tasks); i++) {
        KvObject *info = KvList_GET_ITEM(tasks, i);
        // Item 0 of a TaskInfo is the task's address, the same number that item 1 of a CoroInfo
        // holds, so the two can be compared through the set.
        if (KvSet_Add(visited, KvStructSequence_GetItem(info, 0)) < 0) rc = -1;
    }
    // The size is read anew in each round because parseTask appends to tasks. The list thereby
    // serves as the work queue, and nearer waiters come first.
    for (Kv_ssize_t i = 0; rc == 0 && i < KvList_GET_SIZE(tasks); i++) {
        KvObject *waiters = KvStructSequence_GetItem(KvList_GET_ITEM(tasks, i), 3);
        Kv_INCREF(waiters);
        for (Kv_ssize_t j = 0; rc == 0 && j < KvList_GET_SIZE(waiters); j++) {
            KvObject *id = KvStructSequence_GetItem(KvList_GET_ITEM(waiters, j), 1);
            uint64_t address = KvLong_AsUnsignedLongLong(id);
            // The largest number is also the error value of the conversion, so only a pending
            // exception shows that it failed.
            if (address == static_cast<uint64_t>(-1) && KvErr_Occurred()) {
                chainError(u->debug, KvExc_RuntimeError, "Failed to parse waiter task ID");
                rc = -1;
                break;
            }
            int seen = KvSet_Contains(visited, id);
            if (seen != 0) {
                // A failed lookup sets rc, and the condition of both loops then ends them.
                rc = seen < 0 ? -1 : 0;
                continue;
            }
            uint8_t isTask = 0;
            // Asked again because the CoroInfo does not tell: a task without frames and a plain
            // future both have an empty list.
            if (readByte(u, address + u->async_layout.task_is_task, &isTask) < 0) {
                chainError(u->debug, KvExc_RuntimeError, "Failed to read is_task flag");
                rc = -1;
                break;
            }
            if (!isTask) continue;
            // Bounds the work if the target changes faster than it is read and new waiters keep
            // turning up.
            if (KvList_GET_SIZE(tasks) > kMaxWaiterTasks) {
                KvErr_SetString(KvExc_RuntimeError, "Too many task waiters (possible infinite loop)");
                chainError(u->debug, KvExc_RuntimeError, "Task waiter walk size limit exceeded");
                rc = -1;
                break;
            }
            // Marked before it is parsed, so that a later mention of the same task, from whichever
            // waiter list, is skipped.
            if (KvSet_Add(visited, id) < 0 || parseTask(u, address, tasks) < 0) rc = -1;
        }
        Kv_DECREF(waiters);
    }
    Kv_DECREF(visited);
    return rc;
}

int asyncStackForThread(Unwinder *u, uintptr_t tstate, uint64_t threadId, KvObject *result) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    // A failed read ends the call with its error: treating the thread as idle would return
    // an answer with an exception still set.
    uint64_t loop = 0, task = 0;
    if (readWord(u, tstate + u->async_layout.tstate_running_loop, &loop) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read running loop address");
        return -1;
    }
    // No running loop, or further down no running task, is a normal state: the thread is left out
    // of the result without an error.
    if (loop == 0) return 0;
    if (readWord(u, tstate + u->async_layout.tstate_running_task, &task) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read running task address");
        return -1;
    }
    if (task == 0) return 0;
    uint64_t coro = 0;
    // Only the coroutine reference is needed at this point; the full record is read later by
    // parseTask.
    if (readWord(u, task + u->async_layout.task_coro, &coro) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Running task coro read failed");
        return -1;
    }
    coro = untag(coro);
    if (coro == 0) {
        KvErr_SetString(KvExc_RuntimeError, "Running task coro is NULL");
        chainError(u->debug, KvExc_RuntimeError, "Running task coro address is NULL");
        return -1;
    }
    uintptr_t gen = 0;
    if (resolveAwaitable(u, coro, &gen) < 0) return -1;
    // The frame is embedded in the generator object, so its address follows from the object's.
    // liveTaskFrames uses it to recognise where the task's own frames end.
    uintptr_t coroFrame = gen + r.gen_object.gi_iframe;

    KvObject *tasks = KvList_New(0);
    if (tasks == nullptr) {
        chainError(u->debug, KvExc_MemoryError, "Failed to create task list for thread");
        return -1;
    }
    // Releases tasks and returns -1. It may be used only while tasks is still owned here, that is,
    // before the final newStructSeq call.
    auto fail = [&](const char *message) {
        Kv_DECREF(tasks);
        if (message) chainError(u->debug, KvExc_RuntimeError, "%s", message);
        return -1;
    };
    if (parseTask(u, task, tasks) < 0) return fail("Failed to process running task chain");
    KvObject *coroStack = KvStructSequence_GetItem(KvList_GET_ITEM(tasks, 0), 2);
    // The frames are about to be replaced in place, which is only meaningful if the one expected
    // CoroInfo is there.
    if (KvList_GET_SIZE(coroStack) != 1) {
        KvErr_Format(KvExc_RuntimeError, "Expected single-item coro chain, got %zd items", KvList_GET_SIZE(coroStack));
        return fail("Coro chain is not a single item");
    }
    KvObject *frames = KvStructSequence_GetItem(KvList_GET_ITEM(coroStack, 0), 0);
    // A null replacement deletes the whole range. The list object itself stays, so the record that
    // holds it then shows the live frames.
    if (KvList_SetSlice(frames, 0, KvList_GET_SIZE(frames), nullptr) < 0)
        return fail("Failed to clear coroutine chain");
    if (liveTaskFrames(u, tstate, coroFrame, frames) < 0) return fail("Running frame search failed in async chain");
    // Must follow parseTask, as it starts from the waiters recorded for the tasks already in the
    // list. No message is added because the failing step has set its error.
    if (walkWaiters(u, tasks) < 0) return fail(nullptr);
    KvObject *id = KvLong_FromUnsignedLongLong(threadId);
    if (id == nullptr) return fail("Failed to create thread ID");
    // Takes over id and tasks, also on failure, so from here on fail must not be called: it would
    // release tasks a second time.
    KvObject *info = newStructSeq(u->state->awaited_info_type, {id, tasks});
    if (info == nullptr) {
        chainError(u->debug, KvExc_MemoryError, "Failed to create AwaitedInfo");
        return -1;
    }
    int rc = KvList_Append(result, info);
    Kv_DECREF(info);
    if (rc < 0) chainError(u->debug, KvExc_RuntimeError, "Failed to append AwaitedInfo to result");
    return rc;
}

using ThreadStep = int (*)(Unwinder *, uintptr_t, uint64_t, KvObject *) noexcept;

/// Runs `step` for every thread of the main interpreter, in list order.
int forEachThread(Unwinder *u, ThreadStep step, KvObject *result) noexcept {
    // The id is read first because both steps put it in their record. The first failure ends the
    // walk, and the caller discards what was gathered.
    uint64_t tstate = 0;
    if (firstThread(u, &tstate) < 0) return -1;
    for (int n = 0; tstate != 0; n++) {
        // The list ends with a null link and not at its head, so damaged links could keep the walk
        // going; the limit turns that into an error.
        if (n >= kMaxThreads) {
            KvErr_SetString(KvExc_RuntimeError, "Thread list too long (corrupted remote memory)");
            return -1;
        }
        uint64_t id = 0, next = 0;
        if (threadIdentity(u, tstate, &id) < 0 || step(u, tstate, id, result) < 0) return -1;
        if (readCached(u, tstate + u->record.thread_state.next, 8, &next) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read next thread state");
            return -1;
        }
        tstate = next;
    }
    return 0;
}

/// Runs the body with a fresh page cache, dropped again afterwards: the target keeps running
/// between calls.
template <class Body>
KvObject *withFreshPages(Unwinder *u, Body body) noexcept {
    _KvRemoteProcess_ClearCache(&u->handle);
    // Every offset used by the body comes from this record, so it has to be in place before the
    // body runs.
    if (ensureAsyncLayout(u) < 0) return nullptr;
    KvObject *result = KvList_New(0);
    // A partial result is not returned: on failure the list is released and null goes back with
    // the exception set.
    if (result != nullptr && body(result) < 0) Kv_CLEAR(result);
    _KvRemoteProcess_ClearCache(&u->handle);
    return result;
}

}  // namespace

// Unlike ensureAsyncLayout, this accepts a target without the section: it returns 0 with
// async_ready unset, and a later request searches again. A refused record or a permission error
// still gives -1.
int tryAsyncLayout(Unwinder *u) noexcept {
    int rc = loadAsyncLayout(u);
    if (rc == 0) {
        u->async_ready = 1;
        return 0;
    }
    if (rc == -2 || (KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_PermissionError))) return -1;
    KvErr_Clear();
    return 0;
}

// Besides the list of each thread there is one on the interpreter itself. Its tasks are reported
// last, under thread id 0, since they are not tied to a thread here.
KvObject *allAwaitedBy(Unwinder *u) noexcept {
    return withFreshPages(u, [u](KvObject *result) {
        if (forEachThread(u, allAwaitedByForThread, result) < 0) return -1;
        KvObject *tasks = appendAwaitedInfo(u, 0, result);
        if (tasks == nullptr ||
            walkTaskList(u, u->main_interp + u->async_layout.interp_tasks_head, tasks) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to append interpreter awaited_by in get_all_awaited_by");
            return -1;
        }
        return 0;
    });
}

// Gives an empty list when no thread of the main interpreter is running a task, which is not an
// error.
KvObject *asyncStackTrace(Unwinder *u) noexcept {
    return withFreshPages(u, [u](KvObject *result) { return forEachThread(u, asyncStackForThread, result); });
}

}  // namespace kv::rinspect
