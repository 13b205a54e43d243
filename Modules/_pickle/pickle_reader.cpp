// Modules/_pickle/pickle_reader.cpp: _pickle.Unpickler: the input layer over memory or a file,
// frames, the memo array, the value stack and the opcode loop.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pickle_internal.h"

#include "internal/codecs.h"
#include "internal/floatpack.h"
#include "internal/ref.h"

namespace kv::pickle {

namespace {

// Rebuilds objects from a pickle stream. loadLoop takes one opcode byte at a time through
// readBytes and passes it to a handler, which reads its operands and works on the value stack or
// the memo, until END pops the result. The input layer serves bytes from the current buffer, then
// leaves a finished frame, then refills from the file. MARK records a stack depth that popMark
// later returns to group items, and the latest mark fences off what lies below it. An Unpickler
// needs __init__ before load, whereas loadFrom builds a private one for the module functions.
constexpr Kv_ssize_t kPeekSize = 0x20000;
// Limit on what is requested before the data has proved to be there. Longer reads start with this
// much and then at most double, so a length far beyond the real data fails early instead of
// causing one huge allocation.
constexpr Kv_ssize_t kFirstChunk = 0x100000;

// The value stack. It owns one reference for each item below the depth, and the array grows in
// push.
struct Pdata {
    KvVarSizeObject ob_base;   // ob_size is the depth
    KvObject **items;
    int32_t mark_active;
    // Depth at the innermost open mark, or 0 without one. Items below it belong to an outer group
    // and must not be popped, so the handlers compare against this instead of 0.
    Kv_ssize_t fence_depth;
    Kv_ssize_t capacity;
};

// One unpickler and its whole reading state. The offsets below are relative to input_data, which
// points into the buffer held by input_view and changes with each refill.
struct UnpicklerObject {
    KvObject ob_base;
    Pdata *stack;
    KvObject **memo;
    Kv_ssize_t memo_capacity;
    // Raised by memoPut when it fills an empty array slot. It serves as the next index for
    // MEMO_STORE and as the measure of how sparse a new index is.
    Kv_ssize_t memo_filled;
    // Dict from index to object for entries too far beyond the array, created on first need.
    KvObject *memo_overflow;
    KvObject *pid_loader;
    // A persistent_load set on the instance. It takes precedence over the method of that name,
    // whereas pid_loader is the callable looked up for the load in progress.
    KvObject *pid_loader_override;
    KvBufferView input_view;
    const char *input_data;
    // Null-terminated, writable copy of the latest text line. The next line read overwrites it, so
    // a handler has to decode what it needs first.
    char *line_copy;
    Kv_ssize_t input_end;
    Kv_ssize_t read_pos;
    // Offset up to which the file itself has moved on. After a peek it is 0, since peeking does
    // not advance the file; after a real read it equals input_end.
    Kv_ssize_t prefetch_end;
    // End offset of the current frame, or -1 outside one. Zero would count as an open frame, so a
    // zero-filled record is not enough.
    Kv_ssize_t frame_end;
    // The real end of the buffer while a frame is open; input_end is then lowered to the end of
    // the frame.
    Kv_ssize_t outer_input_end;
    KvObject *read_method;
    KvObject *readinto_method;
    KvObject *readline_method;
    KvObject *peek_method;
    KvObject *oob_buffers;
    char *encoding;
    char *errors;
    // Stack depths of the open marks, innermost last, so the values do not decrease from one entry
    // to the next.
    Kv_ssize_t *marks;
    Kv_ssize_t mark_count;
    Kv_ssize_t mark_capacity;
    int32_t protocol;
    int32_t fix_imports;
    // Set while __init__ or load runs. Both call out to Python code, which could otherwise start
    // again on the same stack and buffers.
    int32_t in_use;
};

using UnpicklerMemoProxy = MemoProxy;

UnpicklerObject *asUnpickler(KvObject *op) noexcept { return reinterpret_cast<UnpicklerObject *>(op); }
Kv_ssize_t &depth(Pdata *s) noexcept { return s->ob_base.ob_size; }

// ---- value stack --------------------------------------------------------------------

void pdataDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    auto *s = reinterpret_cast<Pdata *>(op);
    KvObject_GC_UnTrack(op);
    // Slots can be null here: feedEachItem empties a slot before it hands the item to a method.
    for (Kv_ssize_t i = depth(s) - 1; i >= 0; --i) Kv_XDECREF(s->items[i]);
    KvMem_Free(s->items);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

int pdataTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(op));
    return 0;
}

KvSlotEntry pdataSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(pdataDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(pdataTraverse)},
    {0, nullptr},
};

KvType_Spec pdataSpec = {"_pickle.Pdata", static_cast<int32_t>(sizeof(Pdata)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, pdataSlots};

Pdata *pdataNew(PickleModState *st) noexcept {
    Pdata *s = KvObject_GC_New(Pdata, st->Pdata_Type);
    if (!s) return nullptr;
    // The fields that the deallocator reads are set before the array is allocated, so the release
    // on failure finds a depth of 0 and a null array.
    depth(s) = 0;
    s->mark_active = 0;
    s->fence_depth = 0;
    s->capacity = 8;
    s->items = static_cast<KvObject **>(KvMem_Malloc(8 * sizeof(KvObject *)));
    if (!s->items) {
        Kv_DECREF(reinterpret_cast<KvObject *>(s));
        KvErr_NoMemory();
        return nullptr;
    }
    KvObject_GC_Track(reinterpret_cast<KvObject *>(s));
    return s;
}

// Sets the error and returns -1, so handlers can return it directly. With an open mark, the fence
// is what stopped the pop, hence the other message.
int underflow(PickleModState *st, Pdata *s) noexcept {
    KvErr_SetString(st->UnpicklingError, s->mark_active ? "unexpected MARK found" : "unpickling stack underflow");
    return -1;
}

void truncateTo(Pdata *s, Kv_ssize_t d) noexcept {
    while (depth(s) > d) {
        // The depth goes down before the release, because a destructor may run arbitrary code and
        // must not find the dying item still on the stack.
        KvObject *o = s->items[--depth(s)];
        Kv_DECREF(o);
    }
}

// Takes over the caller's reference, also when it fails. A null item is passed through as -1,
// which lets callers push the result of a constructor directly and have its error reported.
int push(Pdata *s, KvObject *item) noexcept {
    if (!item) return -1;
    if (depth(s) == s->capacity) {
        // Grows by an eighth plus 6, so the cost per push stays low: 8 becomes 15, and 15 becomes
        // 22.
        Kv_ssize_t cap = s->capacity + s->capacity / 8 + 6;
        if (cap < 0 || static_cast<size_t>(cap) > KV_SSIZE_T_MAX / sizeof(KvObject *)) {
            Kv_DECREF(item);
            KvErr_NoMemory();
            return -1;
        }
        auto *grown = static_cast<KvObject **>(KvMem_Realloc(s->items, cap * sizeof(KvObject *)));
        if (!grown) {
            Kv_DECREF(item);
            KvErr_NoMemory();
            return -1;
        }
        s->items = grown;
        s->capacity = cap;
    }
    s->items[depth(s)++] = item;
    return 0;
}

// Hands the stack's reference to the caller. Items at or below the fence are refused, so a handler
// cannot take values from outside the innermost mark.
KvObject *pop(PickleModState *st, Pdata *s) noexcept {
    if (depth(s) <= s->fence_depth) {
        underflow(st, s);
        return nullptr;
    }
    return s->items[--depth(s)];
}

// Moves the items from start to the top into a new tuple, keeping their order. The references are
// moved, not copied, so lowering the depth afterwards is all the cleanup there is. If the
// allocation fails, the stack is left as it was.
KvObject *popTuple(PickleModState *st, Pdata *s, Kv_ssize_t start) noexcept {
    if (start < s->fence_depth) {
        underflow(st, s);
        return nullptr;
    }
    Kv_ssize_t n = depth(s) - start;
    KvObject *t = KvTuple_New(n);
    if (!t) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(t, i, s->items[start + i]);
    depth(s) = start;
    return t;
}

// Moves items like popTuple but does not test the fence, so the caller must pass a start that is a
// popped mark or already checked.
KvObject *popList(Pdata *s, Kv_ssize_t start) noexcept {
    Kv_ssize_t n = depth(s) - start;
    KvObject *l = KvList_New(n);
    if (!l) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) KvList_SET_ITEM(l, i, s->items[start + i]);
    depth(s) = start;
    return l;
}

// Removes the innermost mark and returns its depth. The fence falls back to the next outer mark:
// with marks 2 and 5 it returns 5 and sets the fence to 2. Callers need this before popping an
// item that lies below the mark, such as the list to extend.
Kv_ssize_t popMark(PickleModState *st, UnpicklerObject *u) noexcept {
    if (u->mark_count <= 0) {
        KvErr_SetString(st->UnpicklingError, "could not find MARK");
        return -1;
    }
    Kv_ssize_t m = u->marks[--u->mark_count];
    u->stack->mark_active = u->mark_count > 0;
    u->stack->fence_depth = u->mark_count > 0 ? u->marks[u->mark_count - 1] : 0;
    return m;
}

// ---- memo array ---------------------------------------------------------------------

KvObject **memoArrayNew(Kv_ssize_t n) noexcept {
    if (static_cast<size_t>(n) > KV_SSIZE_T_MAX / sizeof(KvObject *)) {
        KvErr_NoMemory();
        return nullptr;
    }
    // At least one slot is requested, so that null from the allocator means failure even for a
    // size of 0.
    auto *a = static_cast<KvObject **>(KvMem_Malloc((n ? n : 1) * sizeof(KvObject *)));
    if (!a) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memset(a, 0, n * sizeof(KvObject *));
    return a;
}

void memoArrayFree(KvObject **a, Kv_ssize_t n) noexcept {
    if (!a) return;
    for (Kv_ssize_t i = n - 1; i >= 0; --i) Kv_XDECREF(a[i]);
    KvMem_Free(a);
}

/// Borrowed; null with UnpicklingError when absent. A negative index is never a slot.
KvObject *memoGet(PickleModState *st, UnpicklerObject *u, Kv_ssize_t idx) noexcept {
    // An array slot wins over the overflow dict, so the dict is searched just when the slot is
    // empty or out of range.
    if (idx >= 0 && idx < u->memo_capacity && u->memo[idx]) return u->memo[idx];
    if (idx >= 0 && u->memo_overflow) {
        Ref key{KvLong_FromSsize_t(idx)};
        if (!key) return nullptr;
        // The array has since grown past this index, so the entry moves from the dict into its
        // slot. The popped reference becomes the array's own, and later lookups no longer need a
        // dict search.
        if (idx < u->memo_capacity) {
            KvObject *v = nullptr;
            int r = KvDict_Pop(u->memo_overflow, key.get(), &v);
            if (r < 0) return nullptr;
            if (r > 0) {
                u->memo[idx] = v;
                return v;
            }
        } else {
            KvObject *v = KvDict_GetItemWithError(u->memo_overflow, key.get());
            if (v) return v;
            if (KvErr_Occurred()) return nullptr;
        }
    }
    KvErr_Format(st->UnpicklingError, "Memo value not found at index %zd", idx);
    return nullptr;
}

// Stores a new reference to obj under idx, which must not be negative; callers check that. An
// existing entry in the slot is replaced.
int memoPut(UnpicklerObject *u, Kv_ssize_t idx, KvObject *obj) noexcept {
    if (idx >= u->memo_capacity) {
        // An index more than twice the number of filled slots goes to the dict, so one large index
        // cannot force a huge array. With 20 of 32 slots filled, index 40 grows the array to 80
        // slots, while index 41 goes to the dict.
        if (2 * u->memo_filled < idx) {
            if (!u->memo_overflow && !(u->memo_overflow = KvDict_New())) return -1;
            Ref key{KvLong_FromSsize_t(idx)};
            return key ? KvDict_SetItem(u->memo_overflow, key.get(), obj) : -1;
        }
        // Growth never yields fewer slots than the index needs, even from an empty table.
        Kv_ssize_t cap = idx > KV_SSIZE_T_MAX / 2 ? idx + 1 : 2 * idx;
        if (cap < idx + 1) cap = idx + 1;
        if (cap < 8) cap = 8;
        if (static_cast<size_t>(cap) > KV_SSIZE_T_MAX / sizeof(KvObject *)) {
            KvErr_NoMemory();
            return -1;
        }
        auto *grown = static_cast<KvObject **>(KvMem_Realloc(u->memo, cap * sizeof(KvObject *)));
        if (!grown) {
            KvErr_NoMemory();
            return -1;
        }
        // The new tail must be null, since a null slot is what marks an index as absent and the
        // cleanup code walks the entire array.
        std::memset(grown + u->memo_capacity, 0, (cap - u->memo_capacity) * sizeof(KvObject *));
        u->memo = grown;
        u->memo_capacity = cap;
    }
    // The new object is in place before the old one is released, as that release may run code that
    // reads the memo.
    KvObject *old = u->memo[idx];
    u->memo[idx] = Kv_NewRef(obj);
    if (old) Kv_DECREF(old);
    else u->memo_filled++;
    return 0;
}

// Takes ownership of the fresh array and the overflow dict. All fields are switched before the old
// contents are freed, because destructors can run during the freeing and should find the new memo.
void memoReplace(UnpicklerObject *u, KvObject **fresh, Kv_ssize_t cap, Kv_ssize_t filled, KvObject *overflow) noexcept {
    KvObject **old = u->memo;
    Kv_ssize_t oldCap = u->memo_capacity;
    KvObject *oldOverflow = u->memo_overflow;
    u->memo = fresh;
    u->memo_capacity = cap;
    u->memo_filled = filled;
    u->memo_overflow = overflow;
    memoArrayFree(old, oldCap);
    Kv_XDECREF(oldOverflow);
}

// ---- input --------------------------------------------------------------------------

int setStringInput(UnpicklerObject *u, KvObject *obj) noexcept {
    // The previous view is given up before a new one is taken. The new view keeps obj's memory
    // available, so callers may drop their own reference to it afterwards.
    if (u->input_view.data) KvBuffer_Release(&u->input_view);
    if (KvObject_GetBuffer(obj, &u->input_view, KvBUF_CONTIG_RO) < 0) return -1;
    u->input_data = static_cast<const char *>(u->input_view.data);
    // Marks the entire buffer as already taken from the file. A caller that peeked sets
    // prefetch_end back to 0.
    u->input_end = u->prefetch_end = u->input_view.byte_len;
    u->read_pos = 0;
    u->frame_end = -1;
    return 0;
}

// Collects the file's methods: peek and readinto are optional, read and readline are required. On
// failure all four are cleared, so a null read_method keeps meaning that there is no file.
int setFile(UnpicklerObject *u, KvObject *file) noexcept {
    if (KvObject_GetOptionalAttrString(file, "peek", &u->peek_method) < 0 ||
        KvObject_GetOptionalAttrString(file, "readinto", &u->readinto_method) < 0 ||
        KvObject_GetOptionalAttrString(file, "read", &u->read_method) < 0 ||
        KvObject_GetOptionalAttrString(file, "readline", &u->readline_method) < 0)
        goto fail;
    if (u->read_method && u->readline_method) return 0;
    KvErr_SetString(KvExc_TypeError, "file must have 'read' and 'readline' attributes");
fail:
    Kv_CLEAR(u->peek_method);
    Kv_CLEAR(u->readinto_method);
    Kv_CLEAR(u->read_method);
    Kv_CLEAR(u->readline_method);
    return -1;
}

// Brings the file's position up to what has been used of a peeked buffer. If 40 bytes of a peek
// were used, prefetch_end is 0 and read(40) is called to skip them. After a real read the
// difference is zero or less, and the file is not touched.
int consumePrefetch(UnpicklerObject *u) noexcept {
    Kv_ssize_t k = u->read_pos - u->prefetch_end;
    if (k > 0 && u->read_method) {
        Ref n{KvLong_FromSsize_t(k)};
        KvObject *r = n ? KvObject_CallOneArg(u->read_method, n.get()) : nullptr;
        if (!r) return -1;
        Kv_DECREF(r);
    }
    u->prefetch_end = u->read_pos;
    return 0;
}

int truncated(PickleModState *st) noexcept {
    KvErr_SetString(st->UnpicklingError, "pickle data was truncated");
    return -1;
}

/// Reads exactly n bytes from the file into dest.
int directRead(PickleModState *st, UnpicklerObject *u, char *dest, Kv_ssize_t n) noexcept {
    if (u->readinto_method) {
        // The view lets the file write straight into dest, without a bytes object in between.
        Ref view{KvMemoryView_FromMemory(dest, n, KvBUF_WRITE)};
        Ref r{view ? KvObject_CallOneArg(u->readinto_method, view.get()) : nullptr};
        if (!r) return -1;
        // A return value of -1 can be a converted number or a failed conversion, so the error
        // state has to be consulted before the range check.
        Kv_ssize_t got = KvNumber_AsSsize_t(r.get(), KvExc_ValueError);
        if (got == -1 && KvErr_Occurred()) return -1;
        if (got < 0) {
            KvErr_SetString(KvExc_ValueError, "readinto() returned negative size");
            return -1;
        }
        // One short read counts as truncated data; the call is not repeated for the rest.
        return got < n ? truncated(st) : 0;
    }
    Ref len{KvLong_FromSsize_t(n)};
    Ref r{len ? KvObject_CallOneArg(u->read_method, len.get()) : nullptr};
    if (!r) return -1;
    if (!KvBytes_Check(r.get())) {
        KvErr_Format(KvExc_ValueError, "read() returned non-bytes object (%R)", KV_TYPE(r.get()));
        return -1;
    }
    if (KvBytes_GET_SIZE(r.get()) < n) return truncated(st);
    std::memcpy(dest, KvBytes_AS_STRING(r.get()), n);
    return 0;
}

// Replaces the buffer with fresh file data holding at least n bytes, or one line when n is -1.
// Returns the number of usable bytes or -1. Unused bytes of the old buffer are dropped, so they
// must either come from a peek, and be read again, or be saved by the caller.
Kv_ssize_t fillFromFile(PickleModState *st, UnpicklerObject *u, Kv_ssize_t n) noexcept {
    // Must come first: the reads below start at the file's own position, which lags behind after a
    // peek.
    if (consumePrefetch(u) < 0) return -1;
    Ref data;
    if (n == -1) {
        data = Ref{KvObject_CallNoArgs(u->readline_method)};
        if (!data) return -1;
    } else {
        // Small requests try a large peek, so many opcodes can be served by one call without
        // taking more from the file than the pickle uses.
        if (u->peek_method && n < kPeekSize) {
            Ref size{KvLong_FromSsize_t(kPeekSize)};
            Ref peeked{size ? KvObject_CallOneArg(u->peek_method, size.get()) : nullptr};
            if (peeked) {
                if (setStringInput(u, peeked.get()) < 0) return -1;
                // Nothing of the peeked data has left the file yet. If the peek was too short, the
                // code falls through, and the read below starts at the same position and replaces
                // this buffer.
                u->prefetch_end = 0;
                if (u->input_end >= n) return n;
            } else if (KvErr_ExceptionMatches(KvExc_NotImplementedError)) {
                // A file may have a peek method that does not support the operation. It is
                // forgotten after the first such error, and plain reads are used from then on.
                KvErr_Clear();
                Kv_CLEAR(u->peek_method);
            } else {
                return -1;
            }
        }
        Kv_ssize_t first = n < kFirstChunk ? n : kFirstChunk;
        Ref len{KvLong_FromSsize_t(first)};
        data = Ref{len ? KvObject_CallOneArg(u->read_method, len.get()) : nullptr};
        if (!data) return -1;
        if (!KvBytes_Check(data.get())) {
            KvErr_Format(KvExc_ValueError, "read() returned non-bytes object (%R)", KV_TYPE(data.get()));
            return -1;
        }
        Kv_ssize_t have = KvBytes_GET_SIZE(data.get());
        if (have < first) return truncated(st);
        while (have < n) {
            // Doubles what has arrived, up to n. A request for 5 MiB is read as 1, 1, 2 and 1 MiB,
            // so memory use follows the data that is really there.
            Kv_ssize_t chunk = n - have < have ? n - have : have;
            // The resize may move the object, and on failure it drops it and nulls the pointer.
            // Ownership is therefore given up before the call and taken back from the updated
            // pointer.
            KvObject *raw = data.release();
            if (_KvBytes_Resize(&raw, have + chunk) < 0) return -1;
            data = Ref{raw};
            if (directRead(st, u, KvBytes_AS_STRING(data.get()) + have, chunk) < 0) return -1;
            have += chunk;
        }
    }
    if (setStringInput(u, data.get()) < 0) return -1;
    return u->input_end;
}

// Makes the bytes after the frame visible again. Callers first check that the frame was used up.
void leaveFrame(UnpicklerObject *u) noexcept {
    u->input_end = u->outer_input_end;
    u->frame_end = -1;
}

/// The next n bytes, or null with the error set.
const char *readBytes(PickleModState *st, UnpicklerObject *u, Kv_ssize_t n) noexcept {
    // The common case: the bytes are already in the buffer. The result points into that buffer and
    // is valid until the next refill, so handlers use it before they read again.
    if (u->input_end - u->read_pos >= n) {
        const char *s = u->input_data + u->read_pos;
        u->read_pos += n;
        return s;
    }
    // Written as a subtraction so that the check itself cannot overflow, even with an 8-byte
    // length from the stream.
    if (u->read_pos > KV_SSIZE_T_MAX - n) {
        KvErr_SetString(st->UnpicklingError, "read would overflow (invalid bytecode)");
        return nullptr;
    }
    // A value may not straddle the end of a frame. If unread frame bytes remain but are too few,
    // the stream is rejected; if none remain, reading goes on behind the frame.
    if (u->frame_end >= 0) {
        if (u->read_pos < u->frame_end) {
            KvErr_SetString(st->UnpicklingError, "pickle exhausted before end of frame");
            return nullptr;
        }
        leaveFrame(u);
        if (u->input_end - u->read_pos >= n) {
            const char *s = u->input_data + u->read_pos;
            u->read_pos += n;
            return s;
        }
    }
    if (u->read_method) {
        Kv_ssize_t got = fillFromFile(st, u, n);
        if (got < 0) return nullptr;
        if (got >= n) {
            // The refill put the wanted bytes at the start of the new buffer, so the position
            // becomes n rather than advancing by n.
            u->read_pos = n;
            return u->input_data;
        }
    }
    truncated(st);
    return nullptr;
}

// Copies n bytes into dest, taking what the buffer has and reading the rest directly from the
// file. Large payloads thus avoid a second copy in the input buffer.
int readInto(PickleModState *st, UnpicklerObject *u, char *dest, Kv_ssize_t n) noexcept {
    Kv_ssize_t avail = u->input_end - u->read_pos;
    Kv_ssize_t take = avail < n ? avail : n;
    // Has to be evaluated before the position moves: after the copy, a frame that was partly
    // unread looks the same as one that was already finished.
    bool inFrameWithBytes = u->frame_end >= 0 && u->read_pos < u->frame_end;
    std::memcpy(dest, u->input_data + u->read_pos, take);
    u->read_pos += take;
    if (take == n) return 0;
    dest += take;
    n -= take;
    if (u->frame_end >= 0) {
        if (inFrameWithBytes) {
            KvErr_SetString(st->UnpicklingError, "pickle exhausted before end of frame");
            return -1;
        }
        leaveFrame(u);
        avail = u->input_end - u->read_pos;
        take = avail < n ? avail : n;
        std::memcpy(dest, u->input_data + u->read_pos, take);
        u->read_pos += take;
        if (take == n) return 0;
        dest += take;
        n -= take;
    }
    if (u->read_method) {
        // The buffered bytes were used just now, so the file must first skip them if they came
        // from a peek.
        if (consumePrefetch(u) < 0) return -1;
        return directRead(st, u, dest, n);
    }
    return truncated(st);
}

// Copies the line because the number parsers need a terminating null and loadLong writes into it.
// The old pointer stays in u when the reallocation fails, so it is still freed later.
Kv_ssize_t copyLine(UnpicklerObject *u, const char *s, Kv_ssize_t n) noexcept {
    char *buf = static_cast<char *>(KvMem_Realloc(u->line_copy, n + 1));
    if (!buf) {
        KvErr_NoMemory();
        return -1;
    }
    std::memcpy(buf, s, n);
    buf[n] = 0;
    u->line_copy = buf;
    return n;
}

// Returns the length of the next line including its line feed, with the text in line_copy. A last
// line without a line feed is an error, whether it comes from memory or from a file.
Kv_ssize_t readLine(PickleModState *st, UnpicklerObject *u, char **out) noexcept {
    for (;;) {
        const char *start = u->input_data + u->read_pos;
        const void *nl = u->read_pos < u->input_end ? std::memchr(start, '\n', u->input_end - u->read_pos) : nullptr;
        if (nl) {
            Kv_ssize_t n = static_cast<const char *>(nl) - start + 1;
            if (copyLine(u, start, n) < 0) return -1;
            u->read_pos += n;
            *out = u->line_copy;
            return n;
        }
        if (u->frame_end < 0) break;
        if (u->read_pos < u->frame_end) {
            KvErr_SetString(st->UnpicklingError, "pickle exhausted before end of frame");
            return -1;
        }
        // The frame ended exactly here, so the search is repeated on the bytes behind it. This
        // happens at most once, because no frame is open afterwards.
        leaveFrame(u);
    }
    if (u->read_method) {
        Kv_ssize_t rest = u->input_end - u->read_pos;
        // Bytes between the last line feed and the end of a peeked buffer belong to this line.
        Ref head{rest > 0 ? KvBytes_FromStringAndSize(u->input_data + u->read_pos, rest) : nullptr};
        if (rest > 0 && !head) return -1;
        // Counts the saved bytes as used, so that fillFromFile skips them in the file and readline
        // returns just the remainder of the line.
        u->read_pos = u->input_end;
        Kv_ssize_t got = fillFromFile(st, u, -1);
        if (got < 0) return -1;
        // At the end of the file readline returns an empty or unterminated line, which falls
        // through to the truncation error.
        if (got > 0 && u->input_data[got - 1] == '\n') {
            if (head) {
                Kv_ssize_t hn = KvBytes_GET_SIZE(head.get());
                char *buf = static_cast<char *>(KvMem_Realloc(u->line_copy, hn + got + 1));
                if (!buf) {
                    KvErr_NoMemory();
                    return -1;
                }
                // Joins the saved start and the new remainder: with 3 saved bytes and 5 new ones
                // the line has 8, while the position in the new buffer becomes 5.
                std::memcpy(buf, KvBytes_AS_STRING(head.get()), hn);
                std::memcpy(buf + hn, u->input_data, got);
                buf[hn + got] = 0;
                u->line_copy = buf;
                u->read_pos = got;
                *out = buf;
                return hn + got;
            }
            if (copyLine(u, u->input_data, got) < 0) return -1;
            u->read_pos = got;
            *out = u->line_copy;
            return got;
        }
    }
    return truncated(st);
}

/// A line carrying a value: shorter than 2 bytes is truncated data.
Kv_ssize_t readValueLine(PickleModState *st, UnpicklerObject *u, char **out) noexcept {
    Kv_ssize_t n = readLine(st, u, out);
    if (n >= 0 && n < 2) return truncated(st);
    return n;
}

// Builds an unsigned value from n bytes, lowest first, independent of the machine's byte order.
// The bytes 01 02 give 0x0201, or 513. Callers that need a signed 4-byte value cast the result to
// int32_t.
uint64_t littleEndian(const char *s, int n) noexcept {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
}

// ---- handlers -----------------------------------------------------------------------

int loadTextInt(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    // strtoll sets errno on overflow but does not reset it on success, so an earlier error would
    // look like one from this call.
    errno = 0;
    char *end;
    long long v = std::strtoll(s, &end, 10);   // the 32-bit C long bounds are checked below
    bool fits = errno == 0 && v >= INT32_MIN && v <= INT32_MAX && end != s;
    if (fits && (*end == '\n' || *end == 0)) {
        if (n == 3 && s[0] == '0' && (s[1] == '0' || s[1] == '1'))
            return push(u->stack, KvBool_FromLong(v));
        return push(u->stack, KvLong_FromLong(static_cast<Kv_long>(v)));
    }
    // Numbers outside the 32-bit range and text that strtoll did not read to the end get a second
    // try with the arbitrary-size parser, which also decides whether the text is invalid.
    KvObject *r = KvLong_FromString(s, nullptr, 10);
    if (!r) {
        KvErr_SetString(KvExc_ValueError, "could not convert string to int");
        return -1;
    }
    return push(u->stack, r);
}

int loadLong(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    if (n >= 2 && s[n - 2] == 'L') s[n - 2] = 0;
    return push(u->stack, KvLong_FromString(s, nullptr, 10));
}

int loadBinLong(PickleModState *st, UnpicklerObject *u, int width) noexcept {
    const char *s = readBytes(st, u, width);
    if (!s) return -1;
    // A 1-byte count is unsigned, up to 255, whereas a 4-byte count is signed and can turn out
    // negative, which is rejected next.
    int64_t n = width == 1 ? static_cast<unsigned char>(s[0]) : static_cast<int32_t>(littleEndian(s, 4));
    if (n < 0) {
        KvErr_SetString(st->UnpicklingError, "LONG pickle has negative byte count");
        return -1;
    }
    if (n == 0) return push(u->stack, KvLong_FromLong(0));
    const char *data = readBytes(st, u, n);
    if (!data) return -1;
    // The payload is little-endian and in two's complement: the single byte FF gives -1, while FF
    // 00 gives 255.
    return push(u->stack, _KvLong_FromByteArray(reinterpret_cast<const unsigned char *>(data), n, 1, 1));
}

int loadTextFloat(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    char *end = nullptr;
    double d = KvOS_string_to_double(s, &end, KvExc_OverflowError);
    // -1.0 is also a valid result, so it counts as a failure just when an error is pending.
    if (d == -1.0 && KvErr_Occurred()) return -1;
    // The number must reach to the line feed or the end of the string, otherwise trailing text
    // would be dropped silently.
    if (*end != '\n' && *end != 0) {
        KvErr_SetString(KvExc_ValueError, "could not convert string to float");
        return -1;
    }
    return push(u->stack, KvFloat_FromDouble(d));
}

// Converts an 8-bit string with the encoding and error handler given by the caller. The encoding
// name "bytes" is special and keeps the raw bytes.
KvObject *decodeString(UnpicklerObject *u, const char *s, Kv_ssize_t n) noexcept {
    if (std::strcmp(u->encoding, "bytes") == 0) return KvBytes_FromStringAndSize(s, n);
    return KvUnicode_Decode(s, n, u->encoding, u->errors);
}

int loadString(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readLine(st, u, &s);
    if (n < 0) return -1;
    // The shortest valid line is two quotes and a line feed, 3 characters. The length test comes
    // first, because in a 2-character line the opening quote would also pass as the closing one.
    if (n < 3 || (s[0] != '\'' && s[0] != '"') || s[n - 2] != s[0]) {
        KvErr_SetString(st->UnpicklingError, "the STRING opcode argument must be quoted");
        return -1;
    }
    // Skips the opening quote and leaves out both quotes and the line feed: a quoted ab has a line
    // length of 5, which leaves 2 characters to unescape.
    Ref bytes{KvBytes_DecodeEscape(s + 1, n - 3, nullptr, 0, nullptr)};
    if (!bytes) return -1;
    if (std::strcmp(u->encoding, "bytes") == 0) return push(u->stack, bytes.release());
    return push(u->stack, KvUnicode_FromEncodedObject(bytes.get(), u->encoding, u->errors));
}

// Same count rules as loadBinLong: one unsigned byte or four signed ones. The text follows the
// count and goes through decodeString.
int loadBinString(PickleModState *st, UnpicklerObject *u, int width) noexcept {
    const char *s = readBytes(st, u, width);
    if (!s) return -1;
    int64_t n = width == 1 ? static_cast<unsigned char>(s[0]) : static_cast<int32_t>(littleEndian(s, 4));
    if (n < 0) {
        KvErr_SetString(st->UnpicklingError, "BINSTRING pickle has negative byte count");
        return -1;
    }
    const char *data = readBytes(st, u, n);
    return data ? push(u->stack, decodeString(u, data, n)) : -1;
}

// Reads an unsigned length. Just the 8-byte form can exceed the signed size type, and it is
// refused here so that callers get a length that is not negative. The family name is used in the
// error message.
int readSize(PickleModState *st, UnpicklerObject *u, int width, const char *family, Kv_ssize_t *out) noexcept {
    const char *s = readBytes(st, u, width);
    if (!s) return -1;
    uint64_t v = littleEndian(s, width);
    if (v > static_cast<uint64_t>(KV_SSIZE_T_MAX)) {
        KvErr_Format(KvExc_OverflowError, "%s exceeds system's maximum size of %zd bytes", family, KV_SSIZE_T_MAX);
        return -1;
    }
    *out = static_cast<Kv_ssize_t>(v);
    return 0;
}

int loadUnicode(PickleModState *st, UnpicklerObject *u, int width) noexcept {
    Kv_ssize_t n;
    if (readSize(st, u, width, "BINUNICODE", &n) < 0) return -1;
    const char *data = readBytes(st, u, n);
    // The surrogatepass handler lets lone surrogates through, which strict UTF-8 decoding would
    // reject although a str can hold them.
    return data ? push(u->stack, KvUnicode_DecodeUTF8(data, n, "surrogatepass")) : -1;
}

int loadTextUnicode(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readLine(st, u, &s);
    if (n < 0) return -1;
    if (n < 1) return truncated(st);
    // The escape decoder gets the line without its line feed. An empty line is accepted and gives
    // an empty str.
    return push(u->stack, KvUnicode_DecodeRawUnicodeEscape(s, n - 1, nullptr));
}

/// Bytes or bytearray payloads, grown as the data arrives so a hostile length costs little.
int loadBytesLike(PickleModState *st, UnpicklerObject *u, int width, bool bytearray) noexcept {
    Kv_ssize_t n;
    if (readSize(st, u, width, bytearray ? "BYTEARRAY8" : "BINBYTES", &n) < 0) return -1;
    Kv_ssize_t have = n < kFirstChunk ? n : kFirstChunk;
    Ref obj{bytearray ? KvByteArray_FromStringAndSize(nullptr, have) : KvBytes_FromStringAndSize(nullptr, have)};
    if (!obj) return -1;
    Kv_ssize_t done = 0;
    for (;;) {
        // Fetched again on each pass, because resizing can move the object's storage.
        char *base = bytearray ? KvByteArray_AS_STRING(obj.get()) : KvBytes_AS_STRING(obj.get());
        if (readInto(st, u, base + done, have - done) < 0) return -1;
        done = have;
        if (done >= n) break;
        // Doubles up to n: a 3 MiB payload is filled to 1, then 2, then 3 MiB, and a stream that
        // ends early fails before the next enlargement.
        Kv_ssize_t grow = n - done < done ? n - done : done;
        if (bytearray) {
            if (KvByteArray_Resize(obj.get(), done + grow) < 0) return -1;
        } else {
            // As in fillFromFile, the resize may replace or drop the object, so the reference is
            // handed over for the call.
            KvObject *raw = obj.release();
            if (_KvBytes_Resize(&raw, done + grow) < 0) return -1;
            obj = Ref{raw};
        }
        have = done + grow;
    }
    return push(u->stack, obj.release());
}

int loadOobBuffer(PickleModState *st, UnpicklerObject *u) noexcept {
    if (!u->oob_buffers) {
        KvErr_SetString(st->UnpicklingError,
                        "pickle stream refers to out-of-band data but no *buffers* argument was given");
        return -1;
    }
    // Takes the next buffer in the order the caller supplied them. Null without an error means
    // that the iterator is exhausted, so an error has to be added.
    KvObject *buf = KvIter_Next(u->oob_buffers);
    if (!buf) {
        if (!KvErr_Occurred()) KvErr_SetString(st->UnpicklingError, "not enough out-of-band buffers");
        return -1;
    }
    return push(u->stack, buf);
}

// Makes the top item read-only. An item whose memory is already read-only stays as it is;
// otherwise a memory view marked read-only takes its place on the stack.
int loadOobReadonly(PickleModState *st, UnpicklerObject *u) noexcept {
    Pdata *s = u->stack;
    if (depth(s) <= s->fence_depth) return underflow(st, s);
    KvObject *top = s->items[depth(s) - 1];
    KvObject *view = _KvMemoryView_ViewOfObject(top, KvBUF_FULL_RO);
    if (!view) return -1;
    if (KvMemoryView_GET_BUFFER(view)->readonly) {
        Kv_DECREF(view);
        return 0;
    }
    KvMemoryView_GET_BUFFER(view)->readonly = 1;
    // The view goes into the slot before the original is released. The view still refers to the
    // original, so its memory remains available.
    s->items[depth(s) - 1] = view;
    Kv_DECREF(top);
    return 0;
}

int loadTupleN(PickleModState *st, UnpicklerObject *u, Kv_ssize_t n) noexcept {
    // Guards against a negative start. The fence is tested by popTuple, so with 3 items and a
    // fence of 2, TUPLE_OF2 fails there.
    if (depth(u->stack) < n) return underflow(st, u->stack);
    return push(u->stack, popTuple(st, u->stack, depth(u->stack) - n));
}

/// Appends the stack items from x to the top to the object at x - 1.
// Hands each stack item from `x` up, one at a time, to `method` (an append or add) and leaves
// the stack at `x`; on a failure the items not yet handed over are dropped.
int feedEachItem(Pdata *s, Kv_ssize_t x, KvObject *method) noexcept {
    for (Kv_ssize_t i = x; i < depth(s); ++i) {
        KvObject *item = s->items[i];
        // callWithOneArg takes over the item's reference, so the slot is emptied first and the
        // item cannot be released twice.
        s->items[i] = nullptr;
        KvObject *r = callWithOneArg(method, item);
        if (!r) {
            for (Kv_ssize_t j = i + 1; j < depth(s); ++j) Kv_XDECREF(s->items[j]);
            depth(s) = x;
            return -1;
        }
        Kv_DECREF(r);
    }
    depth(s) = x;
    return 0;
}

// The target stays on the stack beneath the items, which also keeps it alive during the calls
// below. It has to lie above the fence, so x must be greater than the fence depth. LIST_ADD uses
// this too, with x one below the depth.
int extendFrom(PickleModState *st, UnpicklerObject *u, Kv_ssize_t x) noexcept {
    Pdata *s = u->stack;
    if (depth(s) < x || x <= s->fence_depth) return underflow(st, s);
    KvObject *target = s->items[x - 1];
    // Just an exact list is extended directly. A subclass may override its methods, so it goes
    // through the lookup of extend like other types.
    if (KvList_CheckExact(target)) {
        Ref items{popList(s, x)};
        if (!items) return -1;
        Kv_ssize_t len = KvList_GET_SIZE(target);
        return KvList_SetSlice(target, len, len, items.get());
    }
    KvObject *raw = nullptr;
    if (KvObject_GetOptionalAttrString(target, "extend", &raw) < 0) return -1;
    Ref extend{raw};
    if (extend) {
        KvObject *items = popList(s, x);
        if (!items) return -1;
        KvObject *r = callWithOneArg(extend.get(), items);
        if (!r) return -1;
        Kv_DECREF(r);
        return 0;
    }
    // Types without extend get the items one at a time through append.
    Ref append{KvObject_GetAttrString(target, "append")};
    if (!append) return -1;
    return feedEachItem(s, x, append.get());
}

// Stores the key and value pairs from x upward in the object below them. With x = 4 and a depth of
// 8, the target is item 3 and the pairs are (4, 5) and (6, 7).
int setItemsFrom(PickleModState *st, UnpicklerObject *u, Kv_ssize_t x) noexcept {
    Pdata *s = u->stack;
    if (depth(s) < x || x <= s->fence_depth) return underflow(st, s);
    if ((depth(s) - x) % 2) {
        KvErr_SetString(st->UnpicklingError, "odd number of items for SETITEMS");
        return -1;
    }
    KvObject *target = s->items[x - 1];
    for (Kv_ssize_t i = x; i < depth(s); i += 2) {
        if (KvObject_SetItem(target, s->items[i], s->items[i + 1]) < 0) {
            // SetItem does not take over the references, so keys and values are released here on
            // both the failing and the normal path.
            truncateTo(s, x);
            return -1;
        }
    }
    truncateTo(s, x);
    return 0;
}

// Builds a new dict from the pairs above the mark. When a key occurs twice, the later pair wins.
// The pairs are released after the dict has its own references.
int loadDict(PickleModState *st, UnpicklerObject *u) noexcept {
    Kv_ssize_t x = popMark(st, u);
    if (x < 0) return -1;
    Pdata *s = u->stack;
    Ref d{KvDict_New()};
    if (!d) return -1;
    if ((depth(s) - x) % 2) {
        KvErr_SetString(st->UnpicklingError, "odd number of items for DICT");
        return -1;
    }
    for (Kv_ssize_t i = x; i < depth(s); i += 2)
        if (KvDict_SetItem(d.get(), s->items[i], s->items[i + 1]) < 0) return -1;
    truncateTo(s, x);
    return push(s, d.release());
}

int loadSetUpdate(PickleModState *st, UnpicklerObject *u) noexcept {
    Kv_ssize_t x = popMark(st, u);
    if (x < 0) return -1;
    Pdata *s = u->stack;
    if (depth(s) < x || x <= s->fence_depth) return underflow(st, s);
    KvObject *target = s->items[x - 1];
    // Sets and their subclasses are updated in one call from a tuple of the items; other types
    // need an add method, which is called for each item.
    if (KvSet_Check(target)) {
        Ref items{popTuple(st, s, x)};
        return items ? _KvSet_Update(target, items.get()) : -1;
    }
    Ref add{KvObject_GetAttrString(target, "add")};
    if (!add) return -1;
    return feedEachItem(s, x, add.get());
}

int memoFetch(PickleModState *st, UnpicklerObject *u, Kv_ssize_t idx) noexcept {
    KvObject *v = memoGet(st, u, idx);
    // The memo keeps its reference, so the stack gets a new one.
    return v ? push(u->stack, Kv_NewRef(v)) : -1;
}

// Records the top item without popping it. An empty group above a mark counts as underflow, since
// the item below the fence is not the top of this group.
int memoStoreTop(PickleModState *st, UnpicklerObject *u, Kv_ssize_t idx) noexcept {
    Pdata *s = u->stack;
    if (depth(s) <= s->fence_depth) return underflow(st, s);
    return memoPut(u, idx, s->items[depth(s) - 1]);
}

// Returns -1 both for a parse error and for the text -1, so callers must ask for a pending error
// to tell them apart.
Kv_ssize_t parseIndexLine(const char *s) noexcept {
    Ref v{KvLong_FromString(s, nullptr, 10)};
    if (!v) return -1;
    return KvLong_AsSsize_t(v.get());
}

int loadTextGet(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    if (readValueLine(st, u, &s) < 0) return -1;
    Kv_ssize_t idx = parseIndexLine(s);
    if (idx == -1 && KvErr_Occurred()) return -1;
    // A negative index is passed on and ends as a missing memo entry, since memoGet rejects it.
    return memoFetch(st, u, idx);
}

int loadPut(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    if (readValueLine(st, u, &s) < 0) return -1;
    if (depth(u->stack) <= u->stack->fence_depth) return underflow(st, u->stack);
    Kv_ssize_t idx = parseIndexLine(s);
    // Unlike the lookup, storing needs an index that is not negative, because memoPut uses it
    // directly as an array offset.
    if (idx < 0) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "negative PUT argument");
        return -1;
    }
    return memoStoreTop(st, u, idx);
}

// ---- classes and objects ------------------------------------------------------------

KvObject *findClass(UnpicklerObject *u, KvObject *module, KvObject *name) noexcept {
    // Called as a Python method rather than as a C function, so that a find_class defined in a
    // subclass decides which object is used.
    return KvObject_CallMethod(reinterpret_cast<KvObject *>(u), "find_class", "OO", module, name);
}

int loadTextGlobal(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    // Has to be decoded before the second line is read, which overwrites the buffer that s points
    // to. The length excludes the line feed.
    Ref module{KvUnicode_DecodeUTF8(s, n - 1, "strict")};
    if (!module) return -1;
    n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    Ref name{KvUnicode_DecodeUTF8(s, n - 1, "strict")};
    if (!name) return -1;
    return push(u->stack, findClass(u, module.get(), name.get()));
}

int loadStackGlobal(PickleModState *st, UnpicklerObject *u) noexcept {
    // The name was pushed last, so it comes off first, followed by the module.
    Ref name{pop(st, u->stack)};
    if (!name) return -1;
    Ref module{pop(st, u->stack)};
    if (!module) return -1;
    if (!KvUnicode_CheckExact(module.get()) || !KvUnicode_CheckExact(name.get())) {
        KvErr_SetString(st->UnpicklingError, "STACK_GLOBAL requires str");
        return -1;
    }
    return push(u->stack, findClass(u, module.get(), name.get()));
}

// Resolves a number registered through copyreg. The cache is asked first; on a miss, the inverted
// registry gives the module and name, findClass gives the object, and the result is cached for the
// next use.
int loadExtension(PickleModState *st, UnpicklerObject *u, int width) noexcept {
    const char *s = readBytes(st, u, width);
    if (!s) return -1;
    // The 4-byte code is signed, so FF FF FF FF is -1 and rejected below, while the shorter forms
    // are unsigned.
    int64_t code = width == 4 ? static_cast<int32_t>(littleEndian(s, 4)) : static_cast<int64_t>(littleEndian(s, width));
    if (code <= 0) {
        KvErr_SetString(st->UnpicklingError, "EXT specifies code <= 0");
        return -1;
    }
    Ref key{KvLong_FromLongLong(code)};
    if (!key) return -1;
    KvObject *raw = nullptr;
    if (KvDict_GetItemRef(st->extension_cache, key.get(), &raw) < 0) return -1;
    if (raw) return push(u->stack, raw);
    if (KvDict_GetItemRef(st->inverted_registry, key.get(), &raw) < 0) return -1;
    Ref pair{raw};
    if (!pair) {
        KvErr_Format(KvExc_ValueError, "unregistered extension code %ld", static_cast<long>(code));
        return -1;
    }
    // The registry is an ordinary dict that Python code can change, so the shape of the entry is
    // checked before its items are used as names.
    if (!KvTuple_Check(pair.get()) || KvTuple_GET_SIZE(pair.get()) != 2 ||
        !KvUnicode_Check(KvTuple_GET_ITEM(pair.get(), 0)) || !KvUnicode_Check(KvTuple_GET_ITEM(pair.get(), 1))) {
        KvErr_Format(KvExc_ValueError, "_inverted_registry[%ld] isn't a 2-tuple of strings", static_cast<long>(code));
        return -1;
    }
    Ref obj{findClass(u, KvTuple_GET_ITEM(pair.get(), 0), KvTuple_GET_ITEM(pair.get(), 1))};
    if (!obj || KvDict_SetItem(st->extension_cache, key.get(), obj.get()) < 0) return -1;
    return push(u->stack, obj.release());
}

// Creates an object for the INST and OBJ opcodes. A class without arguments and without
// __getinitargs__ is made with __new__ alone, so __init__ does not run; in the other cases the
// class is called normally.
KvObject *instantiate(KvObject *cls, KvObject *args) noexcept {
    if (KvTuple_GET_SIZE(args) == 0 && KvType_Check(cls)) {
        KvObject *raw = nullptr;
        if (KvObject_GetOptionalAttrString(cls, "__getinitargs__", &raw) < 0) return nullptr;
        if (!raw) return KvObject_CallMethod(cls, "__new__", "O", cls);
        Kv_DECREF(raw);
    }
    return KvObject_Call(cls, args, nullptr);
}

int loadInst(PickleModState *st, UnpicklerObject *u) noexcept {
    // The mark is removed first but its depth is kept: the arguments above it stay on the stack
    // until the class has been found, and are then collected into a tuple.
    Kv_ssize_t x = popMark(st, u);
    if (x < 0) return -1;
    char *s;
    Kv_ssize_t n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    Ref module{KvUnicode_DecodeASCII(s, n - 1, "strict")};
    if (!module) return -1;
    n = readValueLine(st, u, &s);
    if (n < 0) return -1;
    Ref name{KvUnicode_DecodeASCII(s, n - 1, "strict")};
    if (!name) return -1;
    Ref cls{findClass(u, module.get(), name.get())};
    if (!cls) return -1;
    Ref args{popTuple(st, u->stack, x)};
    if (!args) return -1;
    return push(u->stack, instantiate(cls.get(), args.get()));
}

// The class is the first item above the mark and its arguments follow. With a mark at 3 and a
// depth of 6, item 3 is the class and items 4 and 5 are the arguments.
int loadObj(PickleModState *st, UnpicklerObject *u) noexcept {
    Kv_ssize_t x = popMark(st, u);
    if (x < 0) return -1;
    if (depth(u->stack) <= x) return underflow(st, u->stack);
    Ref args{popTuple(st, u->stack, x + 1)};
    if (!args) return -1;
    Ref cls{pop(st, u->stack)};
    if (!cls) return -1;
    return push(u->stack, instantiate(cls.get(), args.get()));
}

// Pops in reverse order of pushing: kwargs if present, then args, then the class. The types are
// checked before the call, because tp_new is invoked directly and relies on them.
int loadNewObj(PickleModState *st, UnpicklerObject *u, bool ex) noexcept {
    const char *op = ex ? "NEWOBJ_EX" : "NEWOBJ";
    Ref kwargs;
    if (ex && !(kwargs = Ref{pop(st, u->stack)})) return -1;
    Ref args{pop(st, u->stack)};
    if (!args) return -1;
    Ref cls{pop(st, u->stack)};
    if (!cls) return -1;
    if (!KvType_Check(cls.get())) {
        KvErr_Format(st->UnpicklingError, "%s class argument must be a type, not %.200s", op,
                     KV_TYPE(cls.get())->tp_name);
        return -1;
    }
    auto *type = reinterpret_cast<KvTypeObject *>(cls.get());
    if (!type->tp_new) {
        KvErr_Format(st->UnpicklingError, "%s class argument '%.200s' doesn't have __new__", op,
                     KV_TYPE(cls.get())->tp_name);
        return -1;
    }
    if (!KvTuple_Check(args.get())) {
        KvErr_Format(st->UnpicklingError, "%s args argument must be a tuple, not %.200s", op,
                     KV_TYPE(args.get())->tp_name);
        return -1;
    }
    if (ex && !KvDict_Check(kwargs.get())) {
        KvErr_Format(st->UnpicklingError, "%s kwargs argument must be a dict, not %.200s", op,
                     KV_TYPE(kwargs.get())->tp_name);
        return -1;
    }
    // Creates the instance without running __init__; its state is expected from a later opcode.
    // For NEWOBJ, kwargs is null, meaning no keyword arguments.
    return push(u->stack, type->tp_new(type, args.get(), kwargs.get()));
}

int loadApply(PickleModState *st, UnpicklerObject *u) noexcept {
    Ref args{pop(st, u->stack)};
    if (!args) return -1;
    Ref callable{pop(st, u->stack)};
    if (!callable) return -1;
    if (!KvTuple_Check(args.get())) {
        KvErr_SetString(KvExc_TypeError, "argument list must be a tuple");
        return -1;
    }
    // Pushes whatever the callable returns. If it raises, null is passed to push, which turns it
    // into the failure of the load.
    return push(u->stack, KvObject_Call(callable.get(), args.get(), nullptr));
}

int loadBuild(PickleModState *st, UnpicklerObject *u) noexcept {
    Pdata *s = u->stack;
    // Both the state and the instance must lie above the fence. After the state is popped, the
    // instance is the top item and stays there as the result.
    if (depth(s) - 2 < s->fence_depth) return underflow(st, s);
    Ref state{pop(st, s)};
    KvObject *inst = s->items[depth(s) - 1];
    KvObject *raw = nullptr;
    if (KvObject_GetOptionalAttrString(inst, "__setstate__", &raw) < 0) return -1;
    if (raw) {
        Ref setstate{raw};
        // With a __setstate__ method the object interprets the state itself, and none of the
        // handling below applies.
        KvObject *r = callWithOneArg(setstate.get(), state.release());
        if (!r) return -1;
        Kv_DECREF(r);
        return 0;
    }
    KvObject *dictState = state.get(), *slotState = nullptr;
    // A 2-tuple holds the dict state and the slot state. For (None, {'x': 1}), the __dict__ part
    // is skipped and the attribute x is set to 1 on the instance.
    if (KvTuple_Check(state.get()) && KvTuple_GET_SIZE(state.get()) == 2) {
        dictState = KvTuple_GET_ITEM(state.get(), 0);
        slotState = KvTuple_GET_ITEM(state.get(), 1);
    }
    if (dictState != Kv_None) {
        if (!KvDict_Check(dictState)) {
            KvErr_SetString(st->UnpicklingError, "state is not a dictionary");
            return -1;
        }
        Ref dict{KvObject_GetAttrString(inst, "__dict__")};
        if (!dict) return -1;
        Kv_ssize_t pos = 0;
        KvObject *k, *v;
        while (KvDict_Next(dictState, &pos, &k, &v)) {
            Ref key = Ref::borrow(k);
            if (KvUnicode_CheckExact(k)) {
                // Attribute names are interned so that instances share one key object. Interning
                // may swap the pointer for another str, so the reference is released to a local
                // and then taken back.
                KvObject *interned = key.release();
                KvUnicode_InternInPlace(&interned);
                key = Ref{interned};
            }
            if (KvObject_SetItem(dict.get(), key.get(), v) < 0) return -1;
        }
    }
    if (slotState && slotState != Kv_None) {
        if (!KvDict_Check(slotState)) {
            KvErr_SetString(st->UnpicklingError, "slot state is not a dictionary");
            return -1;
        }
        Kv_ssize_t pos = 0;
        KvObject *k, *v;
        while (KvDict_Next(slotState, &pos, &k, &v))
            if (KvObject_SetAttr(inst, k, v) < 0) return -1;
    }
    return 0;
}

int loadPid(PickleModState *st, UnpicklerObject *u) noexcept {
    char *s;
    Kv_ssize_t n = readLine(st, u, &s);
    if (n < 0) return -1;
    if (n < 1) return truncated(st);
    KvObject *pid = KvUnicode_DecodeASCII(s, n - 1, "strict");
    if (!pid) {
        // A decoding error is replaced by a message about the pickle; other errors, such as lack
        // of memory, stay as they are.
        if (KvErr_ExceptionMatches(KvExc_UnicodeDecodeError))
            KvErr_SetString(st->UnpicklingError, "persistent IDs in protocol 0 must be ASCII strings");
        return -1;
    }
    return push(u->stack, callWithOneArg(u->pid_loader, pid));
}

int loadBinPid(PickleModState *st, UnpicklerObject *u) noexcept {
    KvObject *pid = pop(st, u->stack);
    if (!pid) return -1;
    // The identifier is an object from the stack and can be of another type than str. The
    // reference passes to callWithOneArg.
    return push(u->stack, callWithOneArg(u->pid_loader, pid));
}

// ---- the load loop ------------------------------------------------------------------

int loadMark(UnpicklerObject *u) noexcept {
    if (u->mark_count >= u->mark_capacity) {
        // Doubles and adds 20, which also works from an empty array: 0, 20, 60, 140.
        Kv_ssize_t cap = u->mark_count * 2 + 20;
        if (static_cast<size_t>(cap) > KV_SSIZE_T_MAX / sizeof(Kv_ssize_t)) {
            KvErr_NoMemory();
            return -1;
        }
        auto *grown = static_cast<Kv_ssize_t *>(KvMem_Realloc(u->marks, cap * sizeof(Kv_ssize_t)));
        if (!grown) {
            KvErr_NoMemory();
            return -1;
        }
        u->marks = grown;
        u->mark_capacity = cap;
    }
    u->stack->mark_active = 1;
    // From here on, pops stop at the current depth. popMark restores the previous fence from the
    // marks array, so fence and array must change together.
    u->stack->fence_depth = depth(u->stack);
    u->marks[u->mark_count++] = depth(u->stack);
    return 0;
}

// Opens a frame by narrowing input_end to the frame's last byte, so reads cannot run past it
// unnoticed. After an 11-byte header, a length of 100 gives frame_end 111, with reading continuing
// at 11.
int loadFrame(PickleModState *st, UnpicklerObject *u) noexcept {
    const char *s = readBytes(st, u, 8);
    if (!s) return -1;
    uint64_t len = littleEndian(s, 8);
    if (u->frame_end != -1) {
        // Frames do not nest: a new one may begin only when the current one is used up.
        if (u->read_pos < u->frame_end) {
            KvErr_SetString(st->UnpicklingError, "beginning of a new frame before end of current frame");
            return -1;
        }
        leaveFrame(u);
    }
    if (len > static_cast<uint64_t>(KV_SSIZE_T_MAX)) {
        KvErr_Format(KvExc_OverflowError, "FRAME length exceeds system's maximum of %zd bytes", KV_SSIZE_T_MAX);
        return -1;
    }
    Kv_ssize_t n = static_cast<Kv_ssize_t>(len);
    // The whole frame has to be in one buffer. If it is not, readBytes fetches it and leaves the
    // position behind it, just as the other branch does, so stepping back by n is right for both.
    if (u->input_end - u->read_pos < n) {
        if (!readBytes(st, u, n)) return -1;
    } else {
        u->read_pos += n;
    }
    u->frame_end = u->read_pos;
    u->read_pos -= n;
    u->outer_input_end = u->input_end;
    u->input_end = u->frame_end;
    return 0;
}

// Returns a new reference to the unpickled object, or null with an error set. The stack and marks
// are reset at the start, because an earlier load that failed may have left items behind. The memo
// is kept, so a later pickle read by the same Unpickler can refer to earlier objects.
KvObject *loadLoop(PickleModState *st, UnpicklerObject *u) noexcept {
    Pdata *s = u->stack;
    u->mark_count = 0;
    s->mark_active = 0;
    s->fence_depth = 0;
    u->protocol = 0;
    truncateTo(s, 0);
    Kv_CLEAR(u->pid_loader);
    // Looked up once for each load through the normal attribute path, so a subclass method or a
    // value assigned to the instance is found.
    u->pid_loader = KvObject_GetAttrString(reinterpret_cast<KvObject *>(u), "persistent_load");
    if (!u->pid_loader) return nullptr;
    KvObject *result = nullptr;
    for (;;) {
        const char *b = readBytes(st, u, 1);
        if (!b) {
            // Running out of data where an opcode should start is reported as EOFError, so callers
            // can detect the end of a file with several pickles. Truncation inside an operand
            // keeps its UnpicklingError.
            if (KvErr_ExceptionMatches(st->UnpicklingError)) {
                KvErr_Clear();
                KvErr_SetString(KvExc_EOFError, "Ran out of input");
            }
            break;
        }
        unsigned char op = static_cast<unsigned char>(*b);
        int rc;
        switch (op) {
        case NIL: rc = push(s, Kv_NewRef(Kv_None)); break;
        case BINTRUE: rc = push(s, Kv_NewRef(Kv_True)); break;
        case BINFALSE: rc = push(s, Kv_NewRef(Kv_False)); break;
        case BINUINT8:
        case BINUINT16:
        case BININT32: {
            int w = op == BINUINT8 ? 1 : op == BINUINT16 ? 2 : 4;
            const char *d = readBytes(st, u, w);
            if (!d) {
                rc = -1;
                break;
            }
            uint64_t v = littleEndian(d, w);
            // The 1-byte and 2-byte forms are unsigned and the 4-byte form is signed: FF FF gives
            // 65535, while FF FF FF FF gives -1.
            rc = push(s, KvLong_FromLongLong(w == 4 ? static_cast<int32_t>(v) : static_cast<int64_t>(v)));
            break;
        }
        case TEXT_INT: rc = loadTextInt(st, u); break;
        case LONG: rc = loadLong(st, u); break;
        case SMALL_BINLONG: rc = loadBinLong(st, u, 1); break;
        case BINLONG: rc = loadBinLong(st, u, 4); break;
        case TEXT_FLOAT: rc = loadTextFloat(st, u); break;
        case BINDOUBLE: {
            const char *d = readBytes(st, u, 8);
            if (!d) {
                rc = -1;
                break;
            }
            double x = KvFloat_Unpack8(d, 0);
            rc = (x == -1.0 && KvErr_Occurred()) ? -1 : push(s, KvFloat_FromDouble(x));
            break;
        }
        case STRING: rc = loadString(st, u); break;
        case BINSTRING: rc = loadBinString(st, u, 4); break;
        case SMALL_BINSTRING: rc = loadBinString(st, u, 1); break;
        case TEXT_UNICODE: rc = loadTextUnicode(st, u); break;
        case SMALL_BINUNICODE: rc = loadUnicode(st, u, 1); break;
        case BINUNICODE: rc = loadUnicode(st, u, 4); break;
        case LARGE_BINUNICODE: rc = loadUnicode(st, u, 8); break;
        case SMALL_BINBYTES: rc = loadBytesLike(st, u, 1, false); break;
        case BINBYTES: rc = loadBytesLike(st, u, 4, false); break;
        case LARGE_BINBYTES: rc = loadBytesLike(st, u, 8, false); break;
        case BYTEARRAY8: rc = loadBytesLike(st, u, 8, true); break;
        case OOB_BUFFER: rc = loadOobBuffer(st, u); break;
        case OOB_READONLY: rc = loadOobReadonly(st, u); break;
        case NEWTUPLE: rc = loadTupleN(st, u, 0); break;
        case TUPLE_OF1: rc = loadTupleN(st, u, 1); break;
        case TUPLE_OF2: rc = loadTupleN(st, u, 2); break;
        case TUPLE_OF3: rc = loadTupleN(st, u, 3); break;
        case MAKE_TUPLE: {
            Kv_ssize_t x = popMark(st, u);
            rc = x < 0 ? -1 : push(s, popTuple(st, s, x));
            break;
        }
        case NEWLIST: rc = push(s, KvList_New(0)); break;
        case MAKE_LIST: {
            Kv_ssize_t x = popMark(st, u);
            rc = x < 0 ? -1 : push(s, popList(s, x));
            break;
        }
        // A single append is treated as an extension by one item, starting at the top of the
        // stack.
        case LIST_ADD: rc = extendFrom(st, u, depth(s) - 1); break;
        case LIST_EXTEND: {
            Kv_ssize_t x = popMark(st, u);
            rc = x < 0 ? -1 : extendFrom(st, u, x);
            break;
        }
        case NEWDICT: rc = push(s, KvDict_New()); break;
        case DICT: rc = loadDict(st, u); break;
        case DICT_SET: rc = setItemsFrom(st, u, depth(s) - 2); break;
        case SETITEMS: {
            Kv_ssize_t x = popMark(st, u);
            rc = x < 0 ? -1 : setItemsFrom(st, u, x);
            break;
        }
        case NEWSET: rc = push(s, KvSet_New(nullptr)); break;
        case SET_UPDATE: rc = loadSetUpdate(st, u); break;
        case MAKE_FROZENSET: {
            Kv_ssize_t x = popMark(st, u);
            Ref items{x < 0 ? nullptr : popTuple(st, s, x)};
            rc = items ? push(s, KvFrozenSet_New(items.get())) : -1;
            break;
        }
        case TEXT_GET: rc = loadTextGet(st, u); break;
        case SMALL_BINGET:
        case LONG_BINGET: {
            int w = op == SMALL_BINGET ? 1 : 4;
            const char *d = readBytes(st, u, w);
            rc = d ? memoFetch(st, u, static_cast<Kv_ssize_t>(littleEndian(d, w))) : -1;
            break;
        }
        case PUT: rc = loadPut(st, u); break;
        case SMALL_BINPUT:
        case LONG_BINPUT: {
            int w = op == SMALL_BINPUT ? 1 : 4;
            const char *d = readBytes(st, u, w);
            rc = d ? memoStoreTop(st, u, static_cast<Kv_ssize_t>(littleEndian(d, w))) : -1;
            break;
        }
        // Has no operand: the number of filled slots is the index, so successive stores into an
        // empty memo use 0, 1, 2 and so on.
        case MEMO_STORE: rc = memoStoreTop(st, u, u->memo_filled); break;
        case TEXT_GLOBAL: rc = loadTextGlobal(st, u); break;
        case STACK_GLOBAL: rc = loadStackGlobal(st, u); break;
        case EXT_U8: rc = loadExtension(st, u, 1); break;
        case EXT_U16: rc = loadExtension(st, u, 2); break;
        case EXT_I32: rc = loadExtension(st, u, 4); break;
        case TEXT_INST: rc = loadInst(st, u); break;
        case MAKE_OBJ: rc = loadObj(st, u); break;
        case NEWOBJ: rc = loadNewObj(st, u, false); break;
        case NEWOBJ_EX: rc = loadNewObj(st, u, true); break;
        case APPLY: rc = loadApply(st, u); break;
        case SETSTATE: rc = loadBuild(st, u); break;
        case PID: rc = loadPid(st, u); break;
        case BINPID: rc = loadBinPid(st, u); break;
        case MARK: rc = loadMark(u); break;
        case DROP:
            // When nothing has been pushed since the last mark, the mark itself is the top entry
            // and is removed instead of an item.
            if (u->mark_count > 0 && depth(s) == u->marks[u->mark_count - 1]) {
                rc = popMark(st, u) < 0 ? -1 : 0;
            } else if (depth(s) <= s->fence_depth) {
                rc = underflow(st, s);
            } else {
                truncateTo(s, depth(s) - 1);
                rc = 0;
            }
            break;
        case DROP_MARK: {
            Kv_ssize_t x = popMark(st, u);
            if (x >= 0) truncateTo(s, x);
            rc = x < 0 ? -1 : 0;
            break;
        }
        case COPY_TOP:
            rc = depth(s) <= s->fence_depth ? underflow(st, s) : push(s, Kv_NewRef(s->items[depth(s) - 1]));
            break;
        case PROTOCOL: {
            const char *d = readBytes(st, u, 1);
            rc = -1;
            if (d) {
                int proto = static_cast<unsigned char>(*d);
                if (proto > kHighestProtocol) {
                    KvErr_Format(KvExc_ValueError, "unsupported pickle protocol: %d", proto);
                } else {
                    // Later opcodes do not depend on this value for their meaning, but find_class
                    // uses it to choose name mapping and dotted lookup.
                    u->protocol = proto;
                    rc = 0;
                }
            }
            break;
        }
        case FRAME: rc = loadFrame(st, u); break;
        case END:
            // Moves the file to just behind the pickle before returning, so a peeked buffer does
            // not hide the start of the next one. The -1 below merely ends the loop; a null result
            // is what signals failure.
            if (consumePrefetch(u) == 0) result = pop(st, s);
            rc = -1;
            break;
        default:
            // Printable characters are shown as they are. The quote, the backslash and other bytes
            // appear in hex, so 0x07 is reported as \x07.
            if (op >= 0x20 && op <= 0x7E && op != '\'' && op != '\\')
                KvErr_Format(st->UnpicklingError, "invalid load key, '%c'.", op);
            else
                KvErr_Format(st->UnpicklingError, "invalid load key, '\\x%02x'.", op);
            rc = -1;
        }
        if (rc < 0) break;
    }
    // The looked-up callable is usually a bound method that refers back to this unpickler, so
    // keeping it would form a reference cycle.
    Kv_CLEAR(u->pid_loader);
    return result;
}

// ---- the Unpickler object -----------------------------------------------------------

int unpicklerClear(KvObject *op) noexcept {
    // Returns the object to an empty state. It serves collection and deallocation as well as a
    // repeated __init__, so pointers are nulled and counts set to zero along with each release.
    UnpicklerObject *u = asUnpickler(op);
    Kv_CLEAR(u->read_method);
    Kv_CLEAR(u->readinto_method);
    Kv_CLEAR(u->readline_method);
    Kv_CLEAR(u->peek_method);
    Kv_CLEAR(u->stack);
    Kv_CLEAR(u->pid_loader);
    Kv_CLEAR(u->pid_loader_override);
    Kv_CLEAR(u->oob_buffers);
    if (u->input_view.data) KvBuffer_Release(&u->input_view);
    u->input_view.data = nullptr;
    u->input_data = nullptr;
    u->input_end = u->read_pos = u->prefetch_end = 0;
    u->frame_end = -1;
    Kv_CLEAR(u->memo_overflow);
    // The array is freed by its capacity, so that count must still be intact at this point and is
    // reset afterwards.
    memoArrayFree(u->memo, u->memo_capacity);
    u->memo = nullptr;
    u->memo_capacity = u->memo_filled = 0;
    KvMem_Free(u->marks);
    u->marks = nullptr;
    u->mark_count = u->mark_capacity = 0;
    KvMem_Free(u->line_copy);
    u->line_copy = nullptr;
    KvMem_Free(u->encoding);
    u->encoding = nullptr;
    KvMem_Free(u->errors);
    u->errors = nullptr;
    return 0;
}

int unpicklerTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    UnpicklerObject *u = asUnpickler(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(u->read_method);
    Kv_VISIT(u->readinto_method);
    Kv_VISIT(u->readline_method);
    Kv_VISIT(u->peek_method);
    Kv_VISIT(reinterpret_cast<KvObject *>(u->stack));
    Kv_VISIT(u->pid_loader);
    Kv_VISIT(u->pid_loader_override);
    Kv_VISIT(u->oob_buffers);
    Kv_VISIT(u->memo_overflow);
    // Unused slots are null and are skipped by the visit macro. The test for a null array covers
    // an object that was created but not initialized.
    for (Kv_ssize_t i = u->memo_capacity - 1; i >= 0 && u->memo; --i) Kv_VISIT(u->memo[i]);
    return 0;
}

void unpicklerDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracked before clearing, so the collector does not walk the fields while they are being
    // released.
    KvObject_GC_UnTrack(op);
    unpicklerClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

char *copyText(const char *s) noexcept {
    size_t n = std::strlen(s);
    auto *c = static_cast<char *>(KvMem_Malloc(n + 1));
    if (!c) {
        KvErr_NoMemory();
        return nullptr;
    }
    // Copies the terminating null too. The copy is needed because the argument text belongs to a
    // str that may be gone by the time of the load.
    std::memcpy(c, s, n + 1);
    return c;
}

/// The settings shared by __init__ and the module functions.
int configure(PickleModState *st, UnpicklerObject *u, int fix, const char *encoding, const char *errors,
              KvObject *buffers) noexcept {
    // Overwrites both pointers without freeing them, so the object must be new or already cleared
    // when this is called.
    if (!(u->encoding = copyText(encoding)) || !(u->errors = copyText(errors))) return -1;
    if (buffers && buffers != Kv_None && !(u->oob_buffers = KvObject_GetIter(buffers))) return -1;
    u->fix_imports = fix;
    // Creates the stack and the memo if they are missing. The memo starts with 32 slots, so small
    // indexes need no growth.
    if (!u->stack && !(u->stack = pdataNew(st))) return -1;
    if (!u->memo) {
        if (!(u->memo = memoArrayNew(32))) return -1;
        u->memo_capacity = 32;
        u->memo_filled = 0;
    }
    u->frame_end = -1;
    u->protocol = 0;
    return 0;
}

PickleModState *unpicklerState(KvObject *self) noexcept { return stateOfType(KV_TYPE(self)); }

const char *const kInitKeywords[] = {"file", "fix_imports", "encoding", "errors", "buffers", nullptr};

int unpicklerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    // Arguments are parsed and converted before the object is changed, so a bad argument leaves an
    // existing setup as it was.
    UnpicklerObject *u = asUnpickler(self);
    KvObject *file, *enc = nullptr, *err = nullptr, *buffers = nullptr;
    int fix = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$pOOO:Unpickler", kInitKeywords, &file, &fix, &enc, &err,
                                     &buffers))
        return -1;
    const char *encoding = "ASCII", *errors = "strict";
    if (!textArg("Unpickler", "argument 'encoding'", enc, &encoding) ||
        !textArg("Unpickler", "argument 'errors'", err, &errors))
        return -1;
    PickleModState *st = unpicklerState(self);
    if (!st) return -1;
    if (u->in_use) {
        KvErr_SetString(KvExc_RuntimeError, "Unpickler object is already used");
        return -1;
    }
    // A repeated __init__ drops the old file, buffer and memo first; read_method shows that there
    // was an earlier setup.
    if (u->read_method) unpicklerClear(self);
    // The attribute lookups on the file can run Python code, so the object is marked busy during
    // the setup.
    u->in_use = 1;
    int rc = setFile(u, file) < 0 || configure(st, u, fix, encoding, errors, buffers) < 0 ? -1 : 0;
    u->in_use = 0;
    return rc;
}

KvObject *unpicklerLoad(KvObject *self, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || kwnames) {
        KvErr_SetString(KvExc_TypeError, "load() takes no arguments");
        return nullptr;
    }
    PickleModState *st = unpicklerState(self);
    if (!st) return nullptr;
    UnpicklerObject *u = asUnpickler(self);
    // A subclass that overrides __init__ without calling the base version ends up here, with no
    // file to read from.
    if (!u->read_method) {
        KvErr_Format(st->UnpicklingError, "Unpickler.__init__() was not called by %s.__init__()",
                     KV_TYPE(self)->tp_name);
        return nullptr;
    }
    // A find_class or persistent_load hook, or a method of the file, could call load again on this
    // object while the outer load still uses its stack and buffer.
    if (u->in_use) {
        KvErr_SetString(KvExc_RuntimeError, "Unpickler object is already used");
        return nullptr;
    }
    u->in_use = 1;
    KvObject *r = loadLoop(st, u);
    u->in_use = 0;
    return r;
}

// The default lookup of a class or function. It applies the old-name mapping where needed, imports
// the module and fetches the name. It can also be called directly, in which case the protocol is
// the one left by the latest load, or 0 after __init__.
KvObject *unpicklerFindClass(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("find_class", kwnames) || !_KvArg_CheckPositional("find_class", nargs, 2, 2)) return nullptr;
    PickleModState *st = unpicklerState(self);
    if (!st) return nullptr;
    UnpicklerObject *u = asUnpickler(self);
    Ref module = Ref::borrow(args[0]), name = Ref::borrow(args[1]);
    // The audit hook is told the names as they appear in the stream, before the mapping below
    // changes them.
    if (KvSys_Audit("pickle.find_class", "OO", module.get(), name.get()) < 0) return nullptr;
    // Protocols below 3 can carry names from Python 2. The table keyed by the module and name pair
    // is tried first, and the one keyed by the module alone is used just when the pair is not
    // listed.
    if (u->protocol < 3 && u->fix_imports) {
        Ref key{KvTuple_Pack(2, module.get(), name.get())};
        if (!key) return nullptr;
        KvObject *raw = nullptr;
        if (KvDict_GetItemRef(st->name_mapping, key.get(), &raw) < 0) return nullptr;
        Ref item{raw};
        if (item) {
            if (!KvTuple_Check(item.get()) || KvTuple_GET_SIZE(item.get()) != 2) {
                KvErr_Format(KvExc_RuntimeError, "_compat_pickle.NAME_MAPPING values should be 2-tuples, not %.200s",
                             KV_TYPE(item.get())->tp_name);
                return nullptr;
            }
            KvObject *m = KvTuple_GET_ITEM(item.get(), 0), *n = KvTuple_GET_ITEM(item.get(), 1);
            // Both tables are dicts open to change from Python code, so their values are checked
            // before they are used as names.
            if (!KvUnicode_Check(m) || !KvUnicode_Check(n)) {
                KvErr_Format(KvExc_RuntimeError,
                             "_compat_pickle.NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                             KV_TYPE(m)->tp_name, KV_TYPE(n)->tp_name);
                return nullptr;
            }
            // New references are taken, since the pair that owns these strings is released at the
            // end of this block.
            module = Ref::borrow(m);
            name = Ref::borrow(n);
        } else {
            if (KvDict_GetItemRef(st->import_mapping, module.get(), &raw) < 0) return nullptr;
            if (raw) {
                item = Ref{raw};
                if (!KvUnicode_Check(raw)) {
                    KvErr_Format(KvExc_RuntimeError,
                                 "_compat_pickle.IMPORT_MAPPING values should be strings, not %.200s",
                                 KV_TYPE(raw)->tp_name);
                    return nullptr;
                }
                module = std::move(item);
            }
        }
    }
    Ref mod{KvImport_Import(module.get())};
    if (!mod) return nullptr;
    // Before protocol 4 a name is one attribute, looked up as it stands. From 4 on it can be a
    // path such as Outer.Inner, which is split at the dots and followed step by step.
    if (u->protocol < 4) return KvObject_GetAttr(mod.get(), name.get());
    Ref path{splitDottedName(name.get())};
    if (!path) return nullptr;
    KvObject *r = resolveDottedPath(mod.get(), path.get(), true);
    if (!r && KvList_GET_SIZE(path.get()) > 1) {
        // For a nested name, the error from the failing step is kept as context of a new one that
        // gives the whole path.
        KvObject *exc = KvErr_GetRaisedException();
        KvErr_Format(KvExc_AttributeError, "Can't resolve path %R on module %R", name.get(), module.get());
        _KvErr_ChainExceptions1(exc);
    }
    return r;
}

// The fallback when neither a subclass nor the instance supplies persistent_load. It raises in
// every case, since the meaning of such an identifier is known only to the application.
KvObject *unpicklerPersistentLoad(KvObject *self, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("persistent_load", kwnames) || !_KvArg_CheckPositional("persistent_load", nargs, 1, 1))
        return nullptr;
    PickleModState *st = unpicklerState(self);
    if (st)
        KvErr_SetString(st->UnpicklingError, "A load persistent id instruction was encountered, but no "
                                             "persistent_load function was specified.");
    return nullptr;
}

KvObject *unpicklerSizeof(KvObject *self, KvObject *) noexcept {
    UnpicklerObject *u = asUnpickler(self);
    // Starts from the object itself and adds the separately allocated arrays and strings, with 8
    // bytes for each memo slot and mark. The input buffer and the value stack are not counted.
    Kv_ssize_t size = KV_TYPE(self)->tp_basicsize;
    if (u->memo) size += 8 * u->memo_capacity;
    if (u->marks) size += 8 * u->mark_capacity;
    if (u->line_copy) size += std::strlen(u->line_copy) + 1;
    if (u->encoding) size += std::strlen(u->encoding) + 1;
    if (u->errors) size += std::strlen(u->errors) + 1;
    return KvLong_FromSsize_t(size);
}

// Lets an assigned persistent_load hide the method of the same name; other names follow the
// generic lookup.
KvObject *unpicklerGetAttr(KvObject *self, KvObject *name) noexcept {
    UnpicklerObject *u = asUnpickler(self);
    if (u->pid_loader_override && KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "persistent_load"))
        return Kv_NewRef(u->pid_loader_override);
    return KvObject_GenericGetAttr(self, name);
}

int unpicklerSetAttr(KvObject *self, KvObject *name, KvObject *value) noexcept {
    if (KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "persistent_load")) {
        // Deletion arrives as a null value and clears the override, which makes the method visible
        // again.
        Kv_XSETREF(asUnpickler(self)->pid_loader_override, Kv_XNewRef(value));
        return 0;
    }
    return KvObject_GenericSetAttr(self, name, value);
}

// ---- memo proxy ---------------------------------------------------------------------

UnpicklerObject *proxied(KvObject *proxy) noexcept {
    // The result can be null, because the collector may have cleared the proxy's owner. memoAsDict
    // and proxyClear allow for that.
    return reinterpret_cast<UnpicklerObject *>(reinterpret_cast<MemoProxy *>(proxy)->owner);
}

/// Every entry of the memo, overflow included, as a dict from index to object.
KvObject *memoAsDict(UnpicklerObject *u) noexcept {
    Ref d{KvDict_New()};
    if (!d) return nullptr;
    if (!u) return d.release();
    for (Kv_ssize_t i = 0; i < u->memo_capacity; ++i) {
        if (!u->memo[i]) continue;
        Ref key{KvLong_FromSsize_t(i)};
        if (!key || KvDict_SetItem(d.get(), key.get(), u->memo[i]) < 0) return nullptr;
    }
    // The dict entries are merged in as well, since sparse indexes are not in the array.
    if (u->memo_overflow && KvDict_Update(d.get(), u->memo_overflow) < 0) return nullptr;
    return d.release();
}

KvObject *proxyClear(KvObject *self, KvObject *) noexcept {
    UnpicklerObject *u = proxied(self);
    if (u && u->memo) {
        // The empty array is allocated before the old one is touched, so a lack of memory leaves
        // the memo unchanged.
        KvObject **fresh = memoArrayNew(u->memo_capacity);
        if (!fresh) return nullptr;
        memoReplace(u, fresh, u->memo_capacity, 0, nullptr);
    }
    Kv_RETURN_NONE;
}

KvObject *proxyCopy(KvObject *self, KvObject *) noexcept { return memoAsDict(proxied(self)); }

KvObject *proxyReduce(KvObject *self, KvObject *) noexcept {
    Ref copy{memoAsDict(proxied(self))};
    // A proxy pickles as a call of dict on a plain copy of the memo, so unpickling it gives a dict
    // and not a proxy.
    return copy ? Kv_BuildValue("(O(O))", reinterpret_cast<KvObject *>(&KvDict_Type), copy.get()) : nullptr;
}




KvObject *unpicklerGetMemo(KvObject *self, void *) noexcept {
    PickleModState *st = unpicklerState(self);
    return st ? newMemoProxy(st->UnpicklerMemoProxy_Type, self) : nullptr;
}

int unpicklerSetMemo(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    PickleModState *st = unpicklerState(self);
    if (!st) return -1;
    UnpicklerObject *u = asUnpickler(self);
    Ref source;
    if (KV_TYPE(value) == st->UnpicklerMemoProxy_Type) {
        // Through a dict, so entries kept in the overflow come along too.
        source = Ref{memoAsDict(proxied(value))};
        if (!source) return -1;
    } else if (KvDict_Check(value)) {
        source = Ref::borrow(value);
    } else {
        KvErr_Format(KvExc_TypeError, "'memo' attribute must be an UnpicklerMemoProxy object or dict, not %.200s",
                     KV_TYPE(value)->tp_name);
        return -1;
    }
    // A scratch unpickler record gathers the new memo so memoPut's growth rules apply.
    UnpicklerObject scratch{};
    Kv_ssize_t n = KvDict_GET_SIZE(source.get());
    // Sized by the number of entries, not by the largest key. A dict with 3 entries starts with 8
    // slots, and a key such as 5000 goes to the overflow through memoPut.
    scratch.memo_capacity = n < 8 ? 8 : n;
    if (!(scratch.memo = memoArrayNew(scratch.memo_capacity))) return -1;
    Kv_ssize_t pos = 0;
    KvObject *k, *v;
    while (KvDict_Next(source.get(), &pos, &k, &v)) {
        int bad = 0;
        Kv_ssize_t idx = -1;
        if (!KvLong_Check(k)) {
            KvErr_SetString(KvExc_TypeError, "memo key must be integers");
            bad = 1;
        } else if ((idx = KvLong_AsSsize_t(k)) == -1 && KvErr_Occurred()) {
            bad = 1;
        } else if (idx < 0) {
            KvErr_SetString(KvExc_ValueError, "memo key must be positive integers.");
            bad = 1;
        }
        // On failure just the scratch memo is freed. The unpickler still has its old memo, so the
        // assignment takes effect completely or not at all.
        if (bad || memoPut(&scratch, idx, v) < 0) {
            memoArrayFree(scratch.memo, scratch.memo_capacity);
            Kv_XDECREF(scratch.memo_overflow);
            return -1;
        }
    }
    // Ownership of the array and the overflow dict moves to the unpickler, so the scratch record
    // is abandoned without freeing them.
    memoReplace(u, scratch.memo, scratch.memo_capacity, scratch.memo_filled, scratch.memo_overflow);
    return 0;
}

KvMethodEntry unpicklerMethods[] = {
    {"persistent_load", KV_CFUNC(unpicklerPersistentLoad), METH_VECTOR | METH_KWARGS,
     "persistent_load($self, pid, /)\n--\n\n"},
    {"load", KV_CFUNC(unpicklerLoad), METH_VECTOR | METH_KWARGS,
     "load($self, /)\n--\n\nLoad a pickle.\n\nRead a pickled object representation from the open file object given "
     "in\nthe constructor, and return the reconstituted object hierarchy\nspecified therein."},
    {"find_class", KV_CFUNC(unpicklerFindClass), METH_VECTOR | METH_KWARGS,
     "find_class($self, module_name, global_name, /)\n--\n\nReturn an object from a specified module.\n\nIf "
     "necessary, the module will be imported. Subclasses may override\nthis method (e.g. to restrict unpickling of "
     "arbitrary classes and\nfunctions).\n\nThis method is called whenever a class or a function object is\nneeded.  "
     "Both arguments passed are str objects."},
    {"__sizeof__", KV_CFUNC(unpicklerSizeof), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nReturns size in memory, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry unpicklerGetSet[] = {
    {"memo", unpicklerGetMemo, unpicklerSetMemo, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry unpicklerSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(unpicklerDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(unpicklerGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(unpicklerSetAttr)},
    {Kv_tp_doc, const_cast<char *>("Unpickler(file, *, fix_imports=True, encoding='ASCII', errors='strict', buffers=())\n--\n\n"
                                   "This takes a binary file for reading a pickle data stream.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(unpicklerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(unpicklerClear)},
    {Kv_tp_methods, unpicklerMethods},
    {Kv_tp_getset, unpicklerGetSet},
    {Kv_tp_init, reinterpret_cast<void *>(unpicklerInit)},
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

// Subclassing is allowed, since find_class and persistent_load are meant to be overridden, while
// the type's own attributes cannot be changed.
KvType_Spec unpicklerSpec = {"_pickle.Unpickler", static_cast<int32_t>(sizeof(UnpicklerObject)), 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                             unpicklerSlots};

KvMethodEntry proxyMethods[] = {
    {"clear", KV_CFUNC(proxyClear), METH_ZEROARGS, "clear($self, /)\n--\n\nRemove all items from memo."},
    {"copy", KV_CFUNC(proxyCopy), METH_ZEROARGS, "copy($self, /)\n--\n\nCopy the memo to a new object."},
    {"__reduce__", KV_CFUNC(proxyReduce), METH_ZEROARGS, "__reduce__($self, /)\n--\n\nImplement pickling support."},
    {nullptr, nullptr, 0, nullptr},
};

// Hashing is turned off, because a proxy stands for a memo whose contents change.
KvSlotEntry proxySlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(memoProxyDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(memoProxyTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(memoProxyClear)},
    {Kv_tp_methods, proxyMethods},
    {Kv_tp_hash, reinterpret_cast<void *>(KvObject_HashNotImplemented)},
    {0, nullptr},
};

KvType_Spec proxySpec = {"_pickle.UnpicklerMemoProxy", static_cast<int32_t>(sizeof(UnpicklerMemoProxy)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                         proxySlots};

}  // namespace

// Creating the type from the module ties the two together, which stateOfType relies on to get from
// an instance to the module state.
KvTypeObject *makeUnpicklerType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &unpicklerSpec, nullptr));
}

KvTypeObject *makeUnpicklerMemoProxyType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &proxySpec, nullptr));
}

KvTypeObject *makePdataType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &pdataSpec, nullptr));
}

// Runs one load for the module functions on a fresh object made without __init__. Either file or
// data is given and the other is null; with data there is no read_method, so running out of bytes
// is an error and not a refill.
KvObject *loadFrom(PickleModState *st, KvObject *file, KvObject *data, int fix, const char *encoding,
                   const char *errors, KvObject *buffers) noexcept {
    Ref obj{KvType_GenericAlloc(st->Unpickler_Type, 0)};
    if (!obj) return nullptr;
    UnpicklerObject *u = asUnpickler(obj.get());
    // The allocator fills the object with zeros, and a frame_end of 0 would look like an open
    // frame.
    u->frame_end = -1;
    if (configure(st, u, fix, encoding, errors, buffers) < 0) return nullptr;
    if (file ? setFile(u, file) < 0 : setStringInput(u, data) < 0) return nullptr;
    return loadLoop(st, u);
}

}  // namespace kv::pickle
