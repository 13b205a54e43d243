// Modules/_pickle/pickle_writer.cpp: _pickle.Pickler: the framed output buffer, the identity memo,
// the writers of the built-in types, the reduce protocol and globals by reference.

#include <cstdio>
#include <cstring>

#include "pickle_internal.h"

#include "internal/call.h"
#include "internal/codecs.h"
#include "internal/floatpack.h"
#include "internal/long.h"
#include "internal/ref.h"

namespace kv::pickle {

namespace {

// Used in two places: saveObject closes an open frame once its contents reach this many bytes, and
// outAppendPayload keeps any payload of this size or more out of frames altogether. A frame can
// still grow past it, because saveObject tests the size only on entry.
constexpr Kv_ssize_t kFrameTarget = 65536;
// One FRAME opcode byte plus an eight-byte little-endian length. outReserve sets this space aside
// before the length is known, and frameClose fills it in.
constexpr Kv_ssize_t kFrameHeader = 9;
// Upper limit on the entries written between a MARK and its LIST_EXTEND, SETITEMS or SET_UPDATE.
// It bounds what a reader must hold above the mark: 2500 list items go out as groups of 1000, 1000
// and 500.
constexpr Kv_ssize_t kBatch = 1000;
// Set on an object that has so far been written only as the referent of a weak reference. Code
// that emits or exports an index must mask it with ~kWeakMark, and weak_pending must follow each
// change of the bit.
constexpr int64_t kWeakMark = INT64_MIN;   // bit 63 of a memo index

// A null key means the slot is free; there are no deletion markers, because entries leave only
// when the whole table is cleared. A used slot owns a reference to its key, so the address that
// identifies the object cannot be reused while the entry exists.
struct MemoSlot {
    KvObject *key;
    int64_t index;
};

// Open-addressing table keyed by object address. size is a power of two and mask is size - 1, so a
// probe wraps with a bitwise and. After a successful memoStore, used is below two thirds of size,
// which leaves memoFind the free slot it needs to stop. used also supplies the next memo index in
// emitMemoStore.
struct MemoTable {
    Kv_ssize_t mask;
    Kv_ssize_t used;
    Kv_ssize_t size;
    MemoSlot *slots;
};

// The fields have different lifetimes. Settings and the memo last across dumps, the output and
// frame fields belong to the stream being written, and pid_callable and reducer_callable are set
// and cleared within one dumpObject call.
struct PicklerObject {
    KvObject ob_base;
    MemoTable *memo;
    KvObject *pid_callable;
    // Value assigned to persistent_id on the instance; picklerGetAttr returns it in place of the
    // method. pid_callable is looked up again through that attribute for each dump and stays null
    // when the default is in effect, which lets saveObject skip the call.
    KvObject *pid_override;
    KvObject *dispatch_table;
    KvObject *reducer_callable;
    // The file's write attribute. When it is null, saveObject and outAppendPayload leave all
    // output in out_buf, which is how dumpToBytes works; picklerDump takes null as a sign that
    // __init__ has not run.
    KvObject *file_write;
    KvObject *out_buf;
    // Bytes in use, while out_cap is the allocated length. outTake shrinks out_buf but leaves
    // out_cap alone, so outReset allocates the next buffer at the size earlier output needed.
    Kv_ssize_t out_len;
    Kv_ssize_t out_cap;
    int32_t protocol;
    int32_t bin;
    int32_t frames_on;
    // Offset in out_buf of the open frame's reserved header, or -1 when no frame is open.
    Kv_ssize_t frame_begin;
    int32_t fast;
    int32_t fast_depth;
    int32_t fix_imports;
    // Set while dump or __init__ runs. Both call Python code that can re-enter the same pickler,
    // and a nested dump would replace out_buf underneath the outer one.
    int32_t busy;
    KvObject *fast_ids;
    KvObject *buffer_callback;
    // Number of memo slots carrying kWeakMark; dumpObject refuses to finish while it is above
    // zero. Whoever clears or replaces the memo must reset or recount it.
    Kv_ssize_t weak_pending;
};

using PicklerMemoProxy = MemoProxy;

PicklerObject *asPickler(KvObject *op) noexcept { return reinterpret_cast<PicklerObject *>(op); }

// ---- memo table ---------------------------------------------------------------------

MemoTable *memoNew() noexcept {
    auto *t = static_cast<MemoTable *>(KvMem_Malloc(sizeof(MemoTable)));
    if (!t) {
        KvErr_NoMemory();
        return nullptr;
    }
    t->used = 0;
    t->size = 8;
    t->mask = 7;
    t->slots = static_cast<MemoSlot *>(KvMem_Malloc(8 * sizeof(MemoSlot)));
    if (!t->slots) {
        KvMem_Free(t);
        KvErr_NoMemory();
        return nullptr;
    }
    // memoFind recognises a free slot by its null key, so the array has to start out zeroed.
    std::memset(t->slots, 0, 8 * sizeof(MemoSlot));
    return t;
}

// Releases the keys but keeps the slot array, so a reused memo stays at its grown size.
// weak_pending is out of reach here, so callers that keep the pickler reset it themselves.
void memoClear(MemoTable *t) noexcept {
    for (Kv_ssize_t i = t->size - 1; i >= 0; --i) Kv_XDECREF(t->slots[i].key);
    std::memset(t->slots, 0, t->size * sizeof(MemoSlot));
    t->used = 0;
}

void memoFree(MemoTable *t) noexcept {
    if (!t) return;
    memoClear(t);
    KvMem_Free(t->slots);
    KvMem_Free(t);
}

// Returns the slot holding key or else the free slot where it belongs, so the result is never
// null. The shift drops low address bits that alignment makes alike. With 8 slots, address 0x1040
// gives h = 520 and slot 0; if that is taken, j = 521 gives slot 1, then perturb = 16 and j = 2622
// give slot 6.
MemoSlot *memoFind(MemoTable *t, KvObject *key) noexcept {
    size_t h = static_cast<size_t>(reinterpret_cast<intptr_t>(key) >> 3);
    size_t i = h & t->mask;
    MemoSlot *s = &t->slots[i];
    if (!s->key || s->key == key) return s;
    size_t perturb = h;
    size_t j = 5 * i + 1 + perturb;
    // Ends only because the table has a free slot. Once perturb has shifted down to zero, the step
    // 5 * j + 1 runs through all positions of a power-of-two table, so that slot is reached.
    for (;;) {
        s = &t->slots[j & t->mask];
        if (!s->key || s->key == key) return s;
        perturb >>= 5;
        j = 5 * j + 1 + perturb;
    }
}

// A key already present gets the new index and nothing else changes. A new key is referenced and
// counted first, and then the table may grow; if growing fails, the result is -1 although the
// entry is already in place.
int memoStore(MemoTable *t, KvObject *key, int64_t index) noexcept {
    MemoSlot *s = memoFind(t, key);
    if (s->key) {
        s->index = index;
        return 0;
    }
    s->key = Kv_NewRef(key);
    s->index = index;
    t->used++;
    // Keeps the load under two thirds. With 8 slots, the fifth entry gives 15 < 16 and returns,
    // while the sixth gives 18 and grows: the target is 24 and cap doubles from 8 to 32. The first
    // test keeps 3 * used from overflowing.
    if (t->used <= 0x5555555555555555LL && 3 * t->used < 2 * t->size) return 0;
    // Small tables quadruple so that they rehash rarely; above 50000 entries the factor drops to
    // two to hold down memory.
    Kv_ssize_t target = t->used > 50000 ? t->used * 2 : t->used * 4;
    Kv_ssize_t cap = 8;
    while (cap < target) {
        // Tested before each doubling, first for cap itself and then for the byte size of the slot
        // array, so neither the shift nor the allocation size can overflow.
        if (cap > KV_SSIZE_T_MAX / 2 || static_cast<size_t>(cap) * 2 > KV_SSIZE_T_MAX / sizeof(MemoSlot)) {
            KvErr_NoMemory();
            return -1;
        }
        cap <<= 1;
    }
    auto *fresh = static_cast<MemoSlot *>(KvMem_Malloc(cap * sizeof(MemoSlot)));
    if (!fresh) {
        KvErr_NoMemory();
        return -1;
    }
    std::memset(fresh, 0, cap * sizeof(MemoSlot));
    MemoSlot *old = t->slots;
    Kv_ssize_t oldSize = t->size;
    t->slots = fresh;
    t->size = cap;
    t->mask = cap - 1;
    // A slot position depends on mask, so each entry must be placed again. The whole slot is
    // copied, weak mark included, and its reference moves with it, so no reference count changes
    // and the old array is freed without releasing keys.
    for (Kv_ssize_t i = 0; i < oldSize; ++i)
        if (old[i].key) *memoFind(t, old[i].key) = old[i];
    KvMem_Free(old);
    return 0;
}

MemoSlot *memoLookup(MemoTable *t, KvObject *key) noexcept {
    MemoSlot *s = memoFind(t, key);
    return s->key ? s : nullptr;
}

/// A copy of src (same geometry, marks kept, keys referenced again).
MemoTable *memoCopy(MemoTable *src) noexcept {
    // With the same size, each key keeps its position, so slots are copied one for one without
    // hashing again. Each key gains a reference, because the two tables are later freed
    // independently.
    auto *t = static_cast<MemoTable *>(KvMem_Malloc(sizeof(MemoTable)));
    if (!t) {
        KvErr_NoMemory();
        return nullptr;
    }
    t->slots = static_cast<MemoSlot *>(KvMem_Malloc(src->size * sizeof(MemoSlot)));
    if (!t->slots) {
        KvMem_Free(t);
        KvErr_NoMemory();
        return nullptr;
    }
    t->size = src->size;
    t->mask = src->mask;
    t->used = src->used;
    for (Kv_ssize_t i = 0; i < src->size; ++i) {
        t->slots[i] = src->slots[i];
        Kv_XINCREF(t->slots[i].key);
    }
    return t;
}

Kv_ssize_t countWeakMarks(MemoTable *t) noexcept {
    Kv_ssize_t n = 0;
    for (Kv_ssize_t i = 0; i < t->size; ++i)
        if (t->slots[i].key && (t->slots[i].index & kWeakMark)) n++;
    return n;
}

// ---- output buffer ------------------------------------------------------------------

char *outReserve(PicklerObject *p, Kv_ssize_t n) noexcept {
    // A frame opens on the first write after framing is turned on, and that write then also pays
    // for the header. The returned pointer is good only until the next reserve, since growing may
    // move the buffer.
    bool open = p->frames_on && p->frame_begin == -1;
    Kv_ssize_t need = n + (open ? kFrameHeader : 0);
    if (p->out_len + need > p->out_cap) {
        // Keeps out_len + need small enough that the factor of one and a half below cannot
        // overflow.
        if (p->out_len >= 0x3FFFFFFFFFFFFFFFLL - need) {
            KvErr_NoMemory();
            return nullptr;
        }
        // Grows to about one and a half times the space needed, so repeated small appends do not
        // resize each time: needing 4097 bytes gives 2048 * 3 = 6144.
        p->out_cap = (p->out_len + need) / 2 * 3;
        if (_KvBytes_Resize(&p->out_buf, p->out_cap) < 0) return nullptr;
    }
    char *buf = KvBytes_AS_STRING(p->out_buf);
    if (open) {
        p->frame_begin = p->out_len;
        // Placeholder bytes: frameClose overwrites them with the real header, or removes them when
        // the frame turns out too short.
        std::memset(buf + p->out_len, 0xFE, kFrameHeader);
        p->out_len += kFrameHeader;
    }
    char *at = buf + p->out_len;
    p->out_len += n;
    return at;
}

int outAppend(PicklerObject *p, const void *data, Kv_ssize_t n) noexcept {
    char *at = outReserve(p, n);
    if (!at) return -1;
    // A zero length may come with a null data pointer, which memcpy does not accept.
    if (n) std::memcpy(at, data, n);
    return 0;
}

int outOp(PicklerObject *p, unsigned char op) noexcept { return outAppend(p, &op, 1); }

// Writes the opcode and the low width bytes of value, lowest first: width 2 and value 0x0102 give
// 02 01 after the opcode. width must not exceed 8, given the nine-byte array.
int outOpArg(PicklerObject *p, unsigned char op, uint64_t value, int width) noexcept {
    unsigned char b[9];
    b[0] = op;
    for (int i = 0; i < width; ++i) b[1 + i] = static_cast<unsigned char>(value >> (8 * i));
    return outAppend(p, b, 1 + width);
}

int outText(PicklerObject *p, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
int outText(PicklerObject *p, const char *fmt, ...) noexcept {
    // The present formats hold one integer and a few characters, far below 64 bytes. A new caller
    // must stay below that too, because n is used as the length as it stands.
    char buf[64];
    va_list va;
    va_start(va, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, va);
    va_end(va);
    return outAppend(p, buf, n);
}

void frameClose(PicklerObject *p) noexcept {
    // With framing off this does nothing, so callers that turn framing off must close the frame
    // first.
    if (!p->frames_on || p->frame_begin == -1) return;
    char *buf = KvBytes_AS_STRING(p->out_buf);
    size_t len = static_cast<size_t>(p->out_len - p->frame_begin - kFrameHeader);
    char *hdr = buf + p->frame_begin;
    // For fewer than four content bytes the header would cost more than it is worth, so the
    // content moves down over it. Dumping None in protocol 4 leaves NIL and END, two bytes, which
    // therefore go out unframed.
    if (len < 4) {
        std::memmove(hdr, hdr + kFrameHeader, len);
        p->out_len -= kFrameHeader;
    } else {
        hdr[0] = static_cast<char>(FRAME);
        for (int i = 0; i < 8; ++i) hdr[1 + i] = static_cast<char>(static_cast<uint64_t>(len) >> (8 * i));
    }
    p->frame_begin = -1;
}

// Closes the frame, trims the buffer to the bytes in use and passes ownership to the caller.
// out_buf is null afterwards, so outReset must run before anything else is written.
KvObject *outTake(PicklerObject *p) noexcept {
    frameClose(p);
    if (_KvBytes_Resize(&p->out_buf, p->out_len) < 0) return nullptr;
    KvObject *r = p->out_buf;
    p->out_buf = nullptr;
    return r;
}

// Starts an empty buffer at the last capacity. It also discards whatever a failed dump left
// behind, including a frame that was still open.
int outReset(PicklerObject *p) noexcept {
    Kv_XDECREF(p->out_buf);
    p->out_buf = KvBytes_FromStringAndSize(nullptr, p->out_cap);
    if (!p->out_buf) return -1;
    p->out_len = 0;
    p->frame_begin = -1;
    return 0;
}

// The buffer is handed over by outTake and its reference is consumed by callWithOneArg. In the
// middle of a dump an outReset must follow; at the end of a dump the pickler is left without a
// buffer.
int outFlush(PicklerObject *p) noexcept {
    KvObject *data = outTake(p);
    if (!data) return -1;
    KvObject *r = callWithOneArg(p->file_write, data);
    if (!r) return -1;
    Kv_DECREF(r);
    return 0;
}

// Writes a length header and its payload. A small payload is simply appended. A large one leaves
// the frame, and when there is a file it goes to write as its own call, without a copy through
// out_buf. source, if given, must expose exactly the payload bytes; if it is null, a bytes object
// is made from data.
int outAppendPayload(PicklerObject *p, const unsigned char *header, Kv_ssize_t hlen, const char *data, Kv_ssize_t n,
                     KvObject *source) noexcept {
    int frames = p->frames_on;
    bool large = n >= kFrameTarget;
    if (large) {
        // Has to come before frames_on is cleared, since frameClose ignores calls made with
        // framing off. The header and payload then land between frames.
        frameClose(p);
        p->frames_on = 0;
    }
    int rc = outAppend(p, header, hlen);
    if (rc == 0) {
        if (large && p->file_write) {
            // Earlier output and the header must reach the file before the payload does.
            rc = outFlush(p);
            if (rc == 0) {
                KvObject *payload = source ? Kv_NewRef(source) : KvBytes_FromStringAndSize(data, n);
                KvObject *r = payload ? callWithOneArg(p->file_write, payload) : nullptr;
                if (!r) rc = -1;
                Kv_XDECREF(r);
                if (rc == 0) rc = outReset(p);
            }
        } else {
            rc = outAppend(p, data, n);
        }
    }
    // Restored on failure as well. The next write opens a new frame by itself, because frame_begin
    // is -1 by now for a large payload.
    p->frames_on = frames;
    return rc;
}

// ---- memo opcodes -------------------------------------------------------------------

int emitMemoStore(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    // Fast mode records nothing, neither in the table nor in the stream, so a shared object is
    // written out again each time it is met.
    if (p->fast) return 0;
    // Read before memoStore, which raises used. The first object gets 0, the next 1, and so on.
    Kv_ssize_t idx = p->memo->used;
    if (memoStore(p->memo, obj, idx) < 0) return -1;
    // This opcode carries no index: the reader numbers entries by counting them. Entries must
    // therefore be stored in the same order on both sides.
    if (p->protocol >= 4) return outOp(p, MEMO_STORE);
    if (p->bin) {
        // The shortest index field is used: 255 fits the single byte of SMALL_BINPUT, and 256
        // takes the four bytes of LONG_BINPUT.
        if (idx < 256) return outOpArg(p, SMALL_BINPUT, idx, 1);
        if (idx <= 0xFFFFFFFFLL) return outOpArg(p, LONG_BINPUT, idx, 4);
        KvErr_SetString(st->PicklingError, "memo id too large for LONG_BINPUT");
        return -1;
    }
    return outText(p, "p%zd\n", idx);
}

// Callers look the object up first, so the KeyError marks a broken calling sequence rather than a
// normal miss. The weak mark is masked off, since only the plain index may reach the stream.
int emitMemoFetch(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    MemoSlot *s = memoLookup(p->memo, obj);
    if (!s) {
        _KvErr_SetKeyError(obj);
        return -1;
    }
    int64_t idx = s->index & ~kWeakMark;
    if (!p->bin) return outText(p, "g%lld\n", static_cast<long long>(idx));
    if (idx < 256) return outOpArg(p, SMALL_BINGET, idx, 1);
    if (idx <= 0xFFFFFFFFLL) return outOpArg(p, LONG_BINGET, idx, 4);
    KvErr_SetString(st->PicklingError, "memo id too large for LONG_BINGET");
    return -1;
}

int saveObject(PickleModState *st, PicklerObject *p, KvObject *obj, bool pers_save, bool weak) noexcept;
int saveReduce(PickleModState *st, PicklerObject *p, KvObject *rv, KvObject *obj) noexcept;
int writeGlobalRef(PickleModState *st, PicklerObject *p, KvObject *obj, KvObject *name) noexcept;

int recursionGuard() noexcept { return stackGuard(KvThreadState_Get(), " while pickling an object"); }

// ---- scalars ------------------------------------------------------------------------

int writeInt(PicklerObject *p, KvObject *obj) noexcept {
    int overflow = 0;
    Kv_long v = KvLong_AsLongAndOverflow(obj, &overflow);
    if (v == -1 && !overflow && KvErr_Occurred()) return -1;
    if (!overflow) {
        if (!p->bin) return outText(p, "I%ld\n", static_cast<long>(v));
        uint32_t u = static_cast<uint32_t>(v);
        if (u & 0xFFFF0000u) return outOpArg(p, BININT32, u, 4);
        if (u & 0xFF00u) return outOpArg(p, BINUINT16, u, 2);
        return outOpArg(p, BINUINT8, u, 1);
    }
    // Beyond Kv_long, protocols 0 and 1 write the decimal digits followed by an L and a newline.
    if (p->protocol < 2) {
        Ref repr{KvObject_Repr(obj)};
        if (!repr) return -1;
        Kv_ssize_t n;
        const char *s = KvUnicode_AsUTF8AndSize(repr.get(), &n);
        if (!s || outOp(p, LONG) < 0 || outAppend(p, s, n) < 0) return -1;
        return outAppend(p, "L\n", 2);
    }
    int64_t bits = _KvLong_NumBits(obj);
    if (bits < 0) return -1;
    // One byte more than bits / 8 leaves room for the sign. 2**64 has 65 bits and takes 9 bytes.
    // -2**71 has 72 bits and takes 10 bytes ending in 80 FF; the FF only repeats the sign, so it
    // is dropped below and 9 remain.
    int64_t n = bits / 8 + 1;
    if (n > 0x7FFFFFFF) {
        KvErr_SetString(KvExc_OverflowError, "int too large to pickle");
        return -1;
    }
    Ref data{KvBytes_FromStringAndSize(nullptr, n)};
    if (!data) return -1;
    auto *b = reinterpret_cast<unsigned char *>(KvBytes_AS_STRING(data.get()));
    if (_KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(obj), b, n, 1, 1, 1) < 0) return -1;
    // n leaves room for the sign bit, so the top byte shows the sign.
    if ((b[n - 1] & 0x80) && n > 1 && b[n - 1] == 0xFF && (b[n - 2] & 0x80))
        n--;
    // Lengths up to 255 use a one-byte length field and longer ones four bytes. n counts the bytes
    // left after trimming.
    if (n <= 255) {
        if (outOpArg(p, SMALL_BINLONG, n, 1) < 0) return -1;
    } else if (outOpArg(p, BINLONG, n, 4) < 0) {
        return -1;
    }
    return outAppend(p, b, n);
}

int writeFloat(PicklerObject *p, KvObject *obj) noexcept {
    double x = KvFloat_AS_DOUBLE(obj);
    if (p->bin) {
        char b[9];
        // The eight bytes are big-endian, as the final 0 passed to KvFloat_Pack8 requests, unlike
        // the little-endian lengths and indexes elsewhere in the stream.
        b[0] = static_cast<char>(BINDOUBLE);
        if (KvFloat_Pack8(x, b + 1, 0) < 0) return -1;
        return outAppend(p, b, 9);
    }
    // Format 'r' gives digits that read back as the same double, and the flag turns 1 into 1.0.
    // The string belongs to this function, so it is freed before the result of the writes is
    // examined.
    char *text = KvOS_double_to_string(x, 'r', 0, KV_DBLFMT_ADD_DOT_0, nullptr);
    if (!text) {
        KvErr_NoMemory();
        return -1;
    }
    int rc = outOp(p, TEXT_FLOAT);
    if (rc == 0) rc = outAppend(p, text, static_cast<Kv_ssize_t>(std::strlen(text)));
    KvMem_Free(text);
    return rc < 0 ? -1 : outOp(p, '\n');
}

// Serves bytes objects and read-only buffers; obj is both the memo key and the object handed to
// write when the data is large. The length picks the header: 255 bytes need 2 header bytes, 256
// need 5, and anything past the four-byte limit needs 9 and protocol 4.
int writeBytesData(PickleModState *st, PicklerObject *p, KvObject *obj, const char *data, Kv_ssize_t n) noexcept {
    unsigned char h[9];
    Kv_ssize_t hl;
    if (n <= 255) {
        h[0] = SMALL_BINBYTES;
        h[1] = static_cast<unsigned char>(n);
        hl = 2;
    } else if (static_cast<uint64_t>(n) <= 0xFFFFFFFFULL) {
        h[0] = BINBYTES;
        for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
        hl = 5;
    } else if (p->protocol < 4) {
        KvErr_SetString(KvExc_OverflowError,
                        "serializing a bytes object larger than 4 GiB requires pickle protocol 4 or higher");
        return -1;
    } else {
        h[0] = LARGE_BINBYTES;
        for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
        hl = 9;
    }
    if (outAppendPayload(p, h, hl, data, n, obj) < 0) return -1;
    return emitMemoStore(st, p, obj);
}

// There is one opcode form, with an eight-byte length even for tiny data. Both callers have made
// sure that the protocol is at least 5.
int writeByteArrayData(PickleModState *st, PicklerObject *p, KvObject *obj, const char *data, Kv_ssize_t n) noexcept {
    unsigned char h[9];
    h[0] = BYTEARRAY8;
    for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
    if (outAppendPayload(p, h, 9, data, n, obj) < 0) return -1;
    return emitMemoStore(st, p, obj);
}

// Below protocol 3 the object is described as a call that rebuilds it. Latin-1 maps byte values 0
// to 255 onto the same code points, so decoding here and encoding on load lose nothing. Empty
// bytes become a call of the type without arguments.
int writeBytes(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->protocol >= 3) return writeBytesData(st, p, obj, KvBytes_AS_STRING(obj), KvBytes_GET_SIZE(obj));
    Ref rv;
    if (KvBytes_GET_SIZE(obj) == 0) {
        rv = Ref{Kv_BuildValue("(O())", reinterpret_cast<KvObject *>(&KvBytes_Type))};
    } else {
        Ref text{KvUnicode_DecodeLatin1(KvBytes_AS_STRING(obj), KvBytes_GET_SIZE(obj), nullptr)};
        if (!text) return -1;
        rv = Ref{Kv_BuildValue("(O(Os))", st->codecs_encode, text.get(), "latin1")};
    }
    return rv ? saveReduce(st, p, rv.get(), obj) : -1;
}

// Below protocol 5 this becomes bytearray(bytes). The inner bytes copy is saved as an object of
// its own, so under protocol 2 or lower it passes through the call form in writeBytes as well.
int writeByteArray(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->protocol >= 5)
        return writeByteArrayData(st, p, obj, KvByteArray_AS_STRING(obj), KvByteArray_GET_SIZE(obj));
    Ref rv;
    if (KvByteArray_GET_SIZE(obj) == 0) {
        rv = Ref{Kv_BuildValue("(O())", reinterpret_cast<KvObject *>(&KvByteArray_Type))};
    } else {
        Ref copy{KvBytes_FromStringAndSize(KvByteArray_AS_STRING(obj), KvByteArray_GET_SIZE(obj))};
        if (!copy) return -1;
        rv = Ref{Kv_BuildValue("(O(O))", reinterpret_cast<KvObject *>(&KvByteArray_Type), copy.get())};
    }
    return rv ? saveReduce(st, p, rv.get(), obj) : -1;
}

// Walks from the last dimension, which must step by itemsize, and multiplies outward: itemsize 4
// and shape (2, 3) require strides (12, 4). Dimensions of length 0 or 1 are ignored, because their
// stride is never used to reach another element.
bool cContiguous(const KvBufferView *v) noexcept {
    if (!v->strides) return true;
    Kv_ssize_t expect = v->itemsize;
    for (int i = v->ndim - 1; i >= 0; --i) {
        if (v->shape[i] > 1) {
            if (v->strides[i] != expect) return false;
            expect *= v->shape[i];
        }
    }
    return true;
}

int writePickleBuffer(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->protocol < 5) {
        KvErr_SetString(st->PicklingError, "PickleBuffer can only be pickled with protocol >= 5");
        return -1;
    }
    KvBufferView view;
    if (KvObject_GetBuffer(obj, &view, KvBUF_FULL_RO) < 0) return -1;
    int rc = -1;
    // The data is written as one run of bytes, so row-major and column-major layouts both qualify.
    // Suboffsets mean the elements are reached through pointers and rule that out.
    bool contiguous = !view.suboffsets &&
                      (view.byte_len == 0 || !view.strides || cContiguous(&view) || _KvBuffer_IsColumnMajor(&view));
    if (!contiguous) {
        KvErr_SetString(st->PicklingError, "PickleBuffer can not be pickled when pointing to a non-contiguous buffer");
    } else {
        // Takes three values: 1 keeps the bytes in the stream, 0 leaves them to the callback's
        // owner, and -1 reports a failed callback or truth test. Without a callback the data stays
        // in the stream.
        int inband = 1;
        if (p->buffer_callback) {
            KvObject *r = KvObject_CallOneArg(p->buffer_callback, obj);
            inband = r ? KvObject_IsTrue(r) : -1;
            Kv_XDECREF(r);
        }
        if (inband == 0) {
            // Only a marker is written here, not the bytes, and no memo entry is made. The second
            // opcode tells the reader to present the buffer as read-only.
            rc = outOp(p, OOB_BUFFER);
            if (rc == 0 && view.readonly) rc = outOp(p, OOB_READONLY);
        } else if (inband > 0) {
            rc = view.readonly ? writeBytesData(st, p, obj, static_cast<const char *>(view.data), view.byte_len)
                               : writeByteArrayData(st, p, obj, static_cast<const char *>(view.data), view.byte_len);
        }
    }
    // Reached on success and failure alike once the view has been obtained, so the exporter is not
    // left locked.
    KvBuffer_Release(&view);
    return rc;
}

int writeStr(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (!p->bin) {
        Kv_ssize_t len = KvUnicode_GET_LENGTH(obj);
        int kind = KvUnicode_KIND(obj);
        const void *data = KvUnicode_DATA(obj);
        if (outOp(p, TEXT_UNICODE) < 0) return -1;
        for (Kv_ssize_t i = 0; i < len; ++i) {
            Kv_UCS4 c = KvUnicode_READ(kind, data, i);
            char buf[16];
            int n;
            if (c < 256 && c != '\\' && c != 0 && c != '\n' && c != '\r' && c != 0x1A) {
                buf[0] = static_cast<char>(c);
                n = 1;
            } else if (c < 0x10000) {
                n = std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            } else {
                n = std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            }
            if (outAppend(p, buf, n) < 0) return -1;
        }
        if (outOp(p, '\n') < 0) return -1;
        return emitMemoStore(st, p, obj);
    }
    Kv_ssize_t n;
    Ref encoded;
    const char *data = KvUnicode_AsUTF8AndSize(obj, &n);
    // Plain UTF-8 conversion fails on lone surrogates, so the text is encoded again with
    // surrogatepass. encoded owns those bytes and must live until the payload has been written,
    // since data points into it.
    if (!data) {
        KvErr_Clear();
        encoded = Ref{KvUnicode_AsEncodedString(obj, "utf-8", "surrogatepass")};
        if (!encoded) return -1;
        data = KvBytes_AS_STRING(encoded.get());
        n = KvBytes_GET_SIZE(encoded.get());
    }
    unsigned char h[9];
    Kv_ssize_t hl;
    // The one-byte length exists only from protocol 4 on; below that even a one-character string
    // takes the five-byte header.
    if (p->protocol >= 4 && n <= 255) {
        h[0] = SMALL_BINUNICODE;
        h[1] = static_cast<unsigned char>(n);
        hl = 2;
    } else if (static_cast<uint64_t>(n) <= 0xFFFFFFFFULL) {
        h[0] = BINUNICODE;
        for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
        hl = 5;
    } else if (p->protocol < 4) {
        KvErr_SetString(KvExc_OverflowError,
                        "serializing a string larger than 4 GiB requires pickle protocol 4 or higher");
        return -1;
    } else {
        h[0] = LARGE_BINUNICODE;
        for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
        hl = 9;
    }
    // encoded is null in the usual case, so a large string is copied into a bytes object for
    // write, because the string object itself is not byte data.
    if (outAppendPayload(p, h, hl, data, n, encoded.get()) < 0) return -1;
    return emitMemoStore(st, p, obj);
}

// ---- containers ---------------------------------------------------------------------

/// Fast-mode cycle guard: entering deeper than 50 levels records the object's address.
int fastEnter(PicklerObject *p, KvObject *obj) noexcept {
    // Fast mode has no memo that could reveal a cycle, so an address met again while still active
    // counts as one. Shallow levels cost just the counter. A list that contains itself is recorded
    // at depth 50 and rejected at depth 51.
    if (++p->fast_depth < 50) return 0;
    if (!p->fast_ids && !(p->fast_ids = KvDict_New())) goto fail;
    {
        Ref key{KvLong_FromVoidPtr(obj)};
        if (!key) goto fail;
        int has = KvDict_Contains(p->fast_ids, key.get());
        if (has < 0) goto fail;
        if (has) {
            KvErr_Format(KvExc_ValueError, "fast mode: can't pickle cyclic objects including object type %.200s at %p",
                         KV_TYPE(obj)->tp_name, obj);
            goto fail;
        }
        if (KvDict_SetItem(p->fast_ids, key.get(), Kv_None) < 0) goto fail;
    }
    return 0;
fail:
    p->fast_depth = -1;
    return -1;
}

int fastLeave(PicklerObject *p, KvObject *obj) noexcept {
    // Compares the depth before the decrement, to match the increment before the test in
    // fastEnter: the level that entered as 50 leaves as 50 and removes its own key.
    if (p->fast_depth-- >= 50) {
        Ref key{KvLong_FromVoidPtr(obj)};
        if (!key || KvDict_DelItem(p->fast_ids, key.get()) < 0) return -1;
    }
    return 0;
}

// Adds the container type and item position to a failing error; nested containers each add a line,
// giving the path to the offending object.
int saveItem(PickleModState *st, PicklerObject *p, KvObject *container, KvObject *item, Kv_ssize_t i) noexcept {
    if (saveObject(st, p, item, false, false) < 0) {
        _KvErr_FormatNote("when serializing %T item %zd", container, i);
        return -1;
    }
    return 0;
}

int writeTuple(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(obj);
    // The empty tuple gets no memo entry: writing it anew costs no more than a fetch. Protocol 0
    // has no opcode for it and writes a mark followed directly by the tuple opcode.
    if (n == 0) return p->protocol > 0 ? outOp(p, NEWTUPLE) : outAppend(p, "(t", 2);
    // One to three items need no mark from protocol 2 on, since the opcode itself states how many
    // stack entries to take.
    bool small = n <= 3 && p->protocol >= 2;
    if (!small && outOp(p, MARK) < 0) return -1;
    if (recursionGuard() < 0) return -1;
    // A reader can build a tuple only after its items exist, so the memo entry comes after this
    // loop. An item that leads back to this tuple therefore starts a second writeTuple for it,
    // which the lookup below detects.
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (saveItem(st, p, obj, KvTuple_GET_ITEM(obj, i), i) < 0) return -1;
    // An item led back here and the inner call has already built and memoized the tuple. The items
    // on the reader's stack are thrown away and the finished tuple is fetched, so one object
    // results. Small tuples drop n entries, protocol 0 drops n + 1 to include the mark, and other
    // cases use DROP_MARK.
    if (memoLookup(p->memo, obj)) {
        if (small || !p->bin) {
            for (Kv_ssize_t i = 0; i < (small ? n : n + 1); ++i)
                if (outOp(p, DROP) < 0) return -1;
        } else if (outOp(p, DROP_MARK) < 0) {
            return -1;
        }
        return emitMemoFetch(st, p, obj);
    }
    static const unsigned char small_ops[] = {0, TUPLE_OF1, TUPLE_OF2, TUPLE_OF3};
    if (outOp(p, small ? small_ops[n] : static_cast<unsigned char>(MAKE_TUPLE)) < 0) return -1;
    return emitMemoStore(st, p, obj);
}

/// Items from an iterator: protocol 0 one LIST_ADD each, else batches of up to 1000.
int appendItems(PickleModState *st, PicklerObject *p, KvObject *owner, KvObject *iter) noexcept {
    // Runs on across batches, so an error note gives the position in the whole sequence.
    Kv_ssize_t count = 0;
    if (!p->bin) {
        for (;;) {
            Ref item{KvIter_Next(iter)};
            if (!item) return KvErr_Occurred() ? -1 : 0;
            if (saveItem(st, p, owner, item.get(), count++) < 0 || outOp(p, LIST_ADD) < 0) return -1;
        }
    }
    for (;;) {
        Ref first{KvIter_Next(iter)};
        if (!first) return KvErr_Occurred() ? -1 : 0;
        // Reading one item ahead separates a lone item, written without a mark, from a real batch.
        // 1001 items give one batch of 1000 and then a single LIST_ADD.
        Ref second{KvIter_Next(iter)};
        if (!second) {
            if (KvErr_Occurred()) return -1;
            if (saveItem(st, p, owner, first.get(), count) < 0) return -1;
            return outOp(p, LIST_ADD);
        }
        if (outOp(p, MARK) < 0 || saveItem(st, p, owner, first.get(), count++) < 0 ||
            saveItem(st, p, owner, second.get(), count++) < 0)
            return -1;
        Kv_ssize_t inBatch = 2;
        while (inBatch < kBatch) {
            Ref item{KvIter_Next(iter)};
            if (!item) {
                if (KvErr_Occurred()) return -1;
                break;
            }
            if (saveItem(st, p, owner, item.get(), count++) < 0) return -1;
            inBatch++;
        }
        if (outOp(p, LIST_EXTEND) < 0) return -1;
        // A short batch means the iterator is finished. A full batch proves nothing, so the loop
        // asks again and, for exactly 1000 items, stops at the missing first item.
        if (inBatch < kBatch) return 0;
    }
}

// Version for real lists, called with at least one item. len is the size at the start and serves
// as the reference for noticing changes; the loop itself indexes against the current size.
int appendItemsExact(PickleModState *st, PicklerObject *p, KvObject *list) noexcept {
    Kv_ssize_t len = KvList_GET_SIZE(list);
    Kv_ssize_t i = 0;
    for (;;) {
        if (len - i == 1) {
            Ref item = Ref::borrow(KvList_GET_ITEM(list, i));
            if (saveItem(st, p, list, item.get(), i) < 0) return -1;
            return outOp(p, LIST_ADD);
        }
        if (outOp(p, MARK) < 0) return -1;
        Kv_ssize_t total = 0;
        // Saving an item can run Python code that shrinks the list, so the bound is read afresh
        // before each access. The item is kept in a Ref while it is saved, as the list may drop it
        // meanwhile.
        while (total < kBatch && i < KvList_GET_SIZE(list)) {
            Ref item = Ref::borrow(KvList_GET_ITEM(list, i));
            if (saveItem(st, p, list, item.get(), i) < 0) return -1;
            i++;
            total++;
        }
        if (outOp(p, LIST_EXTEND) < 0) return -1;
        // Checked once per batch, after its opcode. A list that grew or shrank would leave the
        // stream inconsistent with the object, so the dump fails.
        if (KvList_GET_SIZE(list) != len) {
            KvErr_SetString(KvExc_RuntimeError, "list changed size during iteration");
            return -1;
        }
        if (i >= len) return 0;
    }
}

// Once fastEnter has succeeded, fastLeave must run on each way out, which is why errors are
// carried in rc instead of returned at once.
int writeList(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->fast && fastEnter(p, obj) < 0) return -1;
    int rc = p->bin ? outOp(p, NEWLIST) : outAppend(p, "(l", 2);
    // The list is memoized while still empty, before its items. An item that refers back to it
    // then becomes a memo fetch instead of endless recursion.
    if (rc == 0) rc = emitMemoStore(st, p, obj);
    if (rc == 0 && KvList_GET_SIZE(obj) > 0) {
        rc = recursionGuard();
        if (rc == 0) {
            if (p->bin) {
                rc = appendItemsExact(st, p, obj);
            } else {
                Ref it{KvObject_GetIter(obj)};
                rc = it ? appendItems(st, p, obj, it.get()) : -1;
            }
        }
    }
    if (p->fast && fastLeave(p, obj) < 0) rc = -1;
    return rc;
}

// Only a failing value gets a note, because the note identifies the value by its key.
int saveDictValue(PickleModState *st, PicklerObject *p, KvObject *owner, KvObject *key, KvObject *value) noexcept {
    if (saveObject(st, p, key, false, false) < 0) return -1;
    if (saveObject(st, p, value, false, false) < 0) {
        _KvErr_FormatNote("when serializing %T item %R", owner, key);
        return -1;
    }
    return 0;
}

// pos carries the position in the dict from batch to batch and done counts the pairs written.
// KvDict_Next lends its results, so key and value are kept in Refs while saving runs code that
// might change the dict.
int setItemsExact(PickleModState *st, PicklerObject *p, KvObject *dict) noexcept {
    Kv_ssize_t len = KvDict_GET_SIZE(dict);
    Kv_ssize_t pos = 0;
    Kv_ssize_t done = 0;
    KvObject *k, *v;
    if (len == 1) {
        if (!KvDict_Next(dict, &pos, &k, &v)) return 0;
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        if (saveDictValue(st, p, dict, key.get(), value.get()) < 0) return -1;
        return outOp(p, DICT_SET);
    }
    for (;;) {
        if (outOp(p, MARK) < 0) return -1;
        Kv_ssize_t total = 0;
        while (total < kBatch && KvDict_Next(dict, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (saveDictValue(st, p, dict, key.get(), value.get()) < 0) return -1;
            total++;
            done++;
        }
        if (outOp(p, SETITEMS) < 0) return -1;
        // As with lists, a size change is reported once the batch has been closed.
        if (KvDict_GET_SIZE(dict) != len) {
            KvErr_SetString(KvExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        if (done >= len || total < kBatch) return 0;
        // A single leftover pair is cheaper without a mark: 1001 pairs give one batch of 1000
        // followed by DICT_SET.
        if (len - done == 1) {
            if (!KvDict_Next(dict, &pos, &k, &v)) return 0;
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (saveDictValue(st, p, dict, key.get(), value.get()) < 0) return -1;
            return outOp(p, DICT_SET);
        }
    }
}

// These iterators can come from a user's __reduce__ or items(), so the shape is verified here;
// savePair then reads both elements without checking. Null without an error set means the iterator
// is exhausted.
KvObject *nextPair(KvObject *iter) noexcept {
    KvObject *item = KvIter_Next(iter);
    if (item && (!KvTuple_Check(item) || KvTuple_GET_SIZE(item) != 2)) {
        Kv_DECREF(item);
        KvErr_SetString(KvExc_TypeError, "dict items iterator must return 2-tuples");
        return nullptr;
    }
    return item;
}

int savePair(PickleModState *st, PicklerObject *p, KvObject *owner, KvObject *pair) noexcept {
    return saveDictValue(st, p, owner, KvTuple_GET_ITEM(pair, 0), KvTuple_GET_ITEM(pair, 1));
}

// Follows the same pattern as appendItems: one pair at a time in protocol 0, otherwise batches
// with one pair read ahead to catch a lone last pair.
int setItemsFromIter(PickleModState *st, PicklerObject *p, KvObject *owner, KvObject *iter) noexcept {
    if (!p->bin) {
        for (;;) {
            Ref pair{nextPair(iter)};
            if (!pair) return KvErr_Occurred() ? -1 : 0;
            if (savePair(st, p, owner, pair.get()) < 0 || outOp(p, DICT_SET) < 0) return -1;
        }
    }
    for (;;) {
        Ref first{nextPair(iter)};
        if (!first) return KvErr_Occurred() ? -1 : 0;
        Ref second{nextPair(iter)};
        if (!second) {
            if (KvErr_Occurred()) return -1;
            if (savePair(st, p, owner, first.get()) < 0) return -1;
            return outOp(p, DICT_SET);
        }
        if (outOp(p, MARK) < 0 || savePair(st, p, owner, first.get()) < 0 ||
            savePair(st, p, owner, second.get()) < 0)
            return -1;
        Kv_ssize_t inBatch = 2;
        while (inBatch < kBatch) {
            Ref pair{nextPair(iter)};
            if (!pair) {
                if (KvErr_Occurred()) return -1;
                break;
            }
            if (savePair(st, p, owner, pair.get()) < 0) return -1;
            inBatch++;
        }
        if (outOp(p, SETITEMS) < 0) return -1;
        if (inBatch < kBatch) return 0;
    }
}

int writeDict(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->fast && fastEnter(p, obj) < 0) return -1;
    int rc = p->bin ? outOp(p, NEWDICT) : outAppend(p, "(d", 2);
    // Stored before the pairs so that a value holding this dict resolves to a memo fetch.
    if (rc == 0) rc = emitMemoStore(st, p, obj);
    if (rc == 0 && KvDict_GET_SIZE(obj) > 0) {
        // Protocol 0 cannot use the batch opcode, so it takes the items() route, where
        // setItemsFromIter writes one DICT_SET per pair.
        if (KvDict_CheckExact(obj) && p->protocol >= 1) {
            rc = recursionGuard();
            if (rc == 0) rc = setItemsExact(st, p, obj);
        } else {
            Ref items{KvObject_CallMethod(obj, "items", nullptr)};
            Ref it{items ? KvObject_GetIter(items.get()) : nullptr};
            rc = it ? recursionGuard() : -1;
            if (rc == 0) rc = setItemsFromIter(st, p, obj, it.get());
        }
    }
    if (p->fast && fastLeave(p, obj) < 0) rc = -1;
    return rc;
}

// For protocols without set opcodes: the object is written as a call of its type with a list of
// its elements, and saveReduce takes care of the memo.
int reduceAsListOfItems(PickleModState *st, PicklerObject *p, KvObject *obj, KvObject *type) noexcept {
    Ref items{KvSequence_List(obj)};
    if (!items) return -1;
    Ref rv{Kv_BuildValue("(O(O))", type, items.get())};
    return rv ? saveReduce(st, p, rv.get(), obj) : -1;
}

int writeSet(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->protocol < 4) return reduceAsListOfItems(st, p, obj, reinterpret_cast<KvObject *>(&KvSet_Type));
    // An empty set is created and memoized first, then filled, so an element that refers back to
    // the set finds it in the memo.
    if (outOp(p, NEWSET) < 0 || emitMemoStore(st, p, obj) < 0) return -1;
    Kv_ssize_t size = KvSet_Size(obj);
    if (size == 0) return 0;
    Kv_ssize_t pos = 0, written = 0;
    KvObject *item;
    Kv_hash_t hash;
    for (;;) {
        if (outOp(p, MARK) < 0) return -1;
        Kv_ssize_t batch = 0;
        // Each element arrives with its own reference, which the Ref takes over. pos continues
        // across batches.
        while (batch < kBatch && _KvSet_NextEntryRef(obj, &pos, &item, &hash)) {
            Ref it{item};
            if (saveObject(st, p, it.get(), false, false) < 0) {
                _KvErr_FormatNote("when serializing %T element", obj);
                return -1;
            }
            batch++;
        }
        if (outOp(p, SET_UPDATE) < 0) return -1;
        // size was read before the first element was saved, and written is compared with it, so a
        // changed set must stop the dump rather than end it early.
        if (KvSet_Size(obj) != size) {
            KvErr_SetString(KvExc_RuntimeError, "set changed size during iteration");
            return -1;
        }
        written += batch;
        if (written >= size || batch == 0) return 0;
    }
}

int writeFrozenSet(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    if (p->protocol < 4) return reduceAsListOfItems(st, p, obj, reinterpret_cast<KvObject *>(&KvFrozenSet_Type));
    // A frozenset cannot be filled after creation, so its elements are collected above a mark and
    // the memo entry comes last, as with tuples.
    if (outOp(p, MARK) < 0) return -1;
    Ref it{KvObject_GetIter(obj)};
    if (!it) return -1;
    for (;;) {
        Ref item{KvIter_Next(it.get())};
        if (!item) {
            if (KvErr_Occurred()) return -1;
            break;
        }
        if (saveObject(st, p, item.get(), false, false) < 0) {
            _KvErr_FormatNote("when serializing %T element", obj);
            return -1;
        }
    }
    // An element led back to this same frozenset and the inner call finished it. The collected
    // elements are dropped together with the mark and the memoized object is used.
    if (memoLookup(p->memo, obj)) {
        if (outOp(p, DROP_MARK) < 0) return -1;
        return emitMemoFetch(st, p, obj);
    }
    if (outOp(p, MAKE_FROZENSET) < 0) return -1;
    return emitMemoStore(st, p, obj);
}

int writeWeakref(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    KvObject *raw = nullptr;
    if (KvWeakref_GetRef(obj, &raw) < 0) return -1;
    Ref referent{raw};
    // A dead reference has nothing to rebuild from, so a named global stands in for it. It is
    // written as protocol-independent text and is not memoized.
    if (!referent) return outAppend(p, "cweakref\n_dead_ref\n", 19);
    if (saveObject(st, p, reinterpret_cast<KvObject *>(KV_TYPE(obj)), false, false) < 0) return -1;
    // Noted before the referent is saved. If the referent was already in the memo, its present
    // mark state stands; only an entry created by this very call may be marked as weak-only.
    bool known = memoLookup(p->memo, referent.get()) != nullptr;
    if (p->protocol < 2 && outOp(p, MARK) < 0) return -1;
    if (saveObject(st, p, referent.get(), false, true) < 0) return -1;
    if (!known) {
        // There may be no entry at all, for example when a persistent id was written or fast mode
        // is on; then there is nothing to mark. A later non-weak meeting with the referent clears
        // the mark through saveObject.
        MemoSlot *s = memoLookup(p->memo, referent.get());
        if (s && !(s->index & kWeakMark)) {
            s->index |= kWeakMark;
            p->weak_pending++;
        }
    }
    if (outOp(p, p->protocol >= 2 ? TUPLE_OF1 : MAKE_TUPLE) < 0 || outOp(p, APPLY) < 0) return -1;
    // The referent's own contents may contain this weak reference, in which case it has already
    // been built and memoized. The copy just made is dropped and the first one fetched.
    if (memoLookup(p->memo, obj)) {
        if (outOp(p, DROP) < 0) return -1;
        return emitMemoFetch(st, p, obj);
    }
    return emitMemoStore(st, p, obj);
}

/// The sorted, distinct full names of the types of the memo keys carrying the weak mark.
KvObject *weakOnlyTypeList(PicklerObject *p) noexcept {
    // The set removes repeated type names and the sort makes the message independent of addresses
    // and slot order.
    Ref names{KvSet_New(nullptr)};
    if (!names) return nullptr;
    for (Kv_ssize_t i = 0; i < p->memo->size; ++i) {
        MemoSlot &s = p->memo->slots[i];
        if (!s.key || !(s.index & kWeakMark)) continue;
        KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(s.key));
        Ref module{KvObject_GetAttrString(type, "__module__")};
        Ref qualname{module ? KvObject_GetAttrString(type, "__qualname__") : nullptr};
        Ref full{qualname ? KvUnicode_FromFormat("%S.%S", module.get(), qualname.get()) : nullptr};
        if (!full || KvSet_Add(names.get(), full.get()) < 0) return nullptr;
    }
    Ref list{KvSequence_List(names.get())};
    if (!list || KvList_Sort(list.get()) < 0) return nullptr;
    Ref sep{KvUnicode_FromString(", ")};
    return sep ? KvUnicode_Join(sep.get(), list.get()) : nullptr;
}

// Called wherever an object is met through a strong reference. The count drops only if the bit was
// really set, so repeated calls keep weak_pending right.
void clearWeakMark(PicklerObject *p, KvObject *obj) noexcept {
    MemoSlot *s = memoLookup(p->memo, obj);
    if (s && (s->index & kWeakMark)) {
        s->index &= ~kWeakMark;
        p->weak_pending--;
    }
}

// ---- persistent ids -----------------------------------------------------------------

int writePersistentId(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    // Returns 1 when an id was written in place of the object, 0 when the callable gave None and
    // the object must be saved normally, and -1 on error.
    Ref pid{KvObject_CallOneArg(p->pid_callable, obj)};
    if (!pid) return -1;
    if (pid.get() == Kv_None) return 0;
    if (p->bin) {
        // The id is itself saved as an object. Passing true for pers_save keeps persistent_id from
        // being asked about the id, which would recurse.
        if (saveObject(st, p, pid.get(), true, false) < 0 || outOp(p, BINPID) < 0) return -1;
        return 1;
    }
    Ref text{KvObject_Str(pid.get())};
    if (!text) return -1;
    // Protocol 0 writes the id as a line of text ended by a newline, and ASCII is the encoding it
    // allows.
    if (!_KvUnicode_IS_ASCII(text.get())) {
        KvErr_SetString(st->PicklingError, "persistent IDs in protocol 0 must be ASCII strings");
        return -1;
    }
    Kv_ssize_t n;
    const char *s = KvUnicode_AsUTF8AndSize(text.get(), &n);
    if (!s || outOp(p, PID) < 0 || outAppend(p, s, n) < 0 || outOp(p, '\n') < 0) return -1;
    return 1;
}

// ---- globals ------------------------------------------------------------------------

KvObject *findDefiningModule(PickleModState *st, KvObject *obj, KvObject *name, KvObject *path) noexcept {
    // The result is an owned module name, returned only after importing that module and following
    // path has produced obj itself. A path through <locals> fails first, because attribute lookup
    // cannot reach into a function's local scope.
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(path); ++i) {
        if (KvUnicode_EqualToUTF8(KvList_GET_ITEM(path, i), "<locals>")) {
            KvErr_Format(st->PicklingError, "Can't pickle local object %R", obj);
            return nullptr;
        }
    }
    KvObject *raw = nullptr;
    if (KvObject_GetOptionalAttrString(obj, "__module__", &raw) < 0) return nullptr;
    Ref modname{raw};
    // An explicit None is treated like a missing attribute, so the search below runs.
    if (modname && modname.get() == Kv_None) modname.reset();
    if (!modname) {
        Ref modules{KvSys_GetAttrString("modules")};
        if (!modules) return nullptr;
        Ref keys{KvMapping_Keys(modules.get())};
        if (!keys) return nullptr;
        // Without a module name, each loaded module is searched for one that has this very object
        // at path. The keys are a separate list, so lookups that load further modules do not
        // disturb the loop. The main modules are passed over and __main__ is the fallback if
        // nothing matches.
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(keys.get()) && !modname; ++i) {
            KvObject *key = KvList_GET_ITEM(keys.get(), i);
            if (KvUnicode_Check(key) &&
                (KvUnicode_EqualToUTF8(key, "__main__") || KvUnicode_EqualToUTF8(key, "__mp_main__")))
                continue;
            Ref module{KvObject_GetItem(modules.get(), key)};
            if (!module) return nullptr;
            if (module.get() == Kv_None) continue;
            Ref found{resolveDottedPath(module.get(), path, false)};
            if (!found && KvErr_Occurred()) return nullptr;
            if (found.get() == obj) modname = Ref::borrow(key);
        }
        if (!modname && !(modname = Ref{KvUnicode_FromString("__main__")})) return nullptr;
    }
    Ref module{KvImport_Import(modname.get())};
    if (!module) {
        // Import failures are reported as PicklingError with the original exception chained to it;
        // other exceptions pass through unchanged.
        if (KvErr_ExceptionMatches(KvExc_ImportError) || KvErr_ExceptionMatches(KvExc_ValueError)) {
            KvObject *exc = KvErr_GetRaisedException();
            KvErr_Format(st->PicklingError, "Can't pickle %R: %S", obj, exc);
            _KvErr_ChainExceptions1(exc);
        }
        return nullptr;
    }
    Ref found{resolveDottedPath(module.get(), path, true)};
    if (!found) {
        if (KvErr_ExceptionMatches(KvExc_AttributeError)) {
            KvObject *exc = KvErr_GetRaisedException();
            KvErr_Format(st->PicklingError, "Can't pickle %R: it's not found as %S.%S", obj, modname.get(), name);
            _KvErr_ChainExceptions1(exc);
        }
        return nullptr;
    }
    // A name can be bound to another object by now, for instance after a decorator or
    // reassignment. Loading would then yield that other object, so identity is required, not just
    // existence.
    if (found.get() != obj) {
        KvErr_Format(st->PicklingError, "Can't pickle %R: it's not the same object as %S.%S", obj, modname.get(),
                     name);
        return nullptr;
    }
    return modname.release();
}

// Replaces module and name in place. An entry for the pair wins and supplies both; otherwise an
// entry for the module alone changes the module and leaves the name. With no entry both stay as
// they are. Mapping values are type-checked before use.
int mapToOldNames(PickleModState *st, Ref &module, Ref &name) noexcept {
    Ref key{KvTuple_Pack(2, module.get(), name.get())};
    if (!key) return -1;
    KvObject *raw = nullptr;
    if (KvDict_GetItemRef(st->reverse_name_mapping, key.get(), &raw) < 0) return -1;
    Ref item{raw};
    if (item) {
        if (!KvTuple_Check(item.get()) || KvTuple_GET_SIZE(item.get()) != 2) {
            KvErr_Format(KvExc_RuntimeError, "_compat_pickle.REVERSE_NAME_MAPPING values should be 2-tuples, not %.200s",
                         KV_TYPE(item.get())->tp_name);
            return -1;
        }
        KvObject *m = KvTuple_GET_ITEM(item.get(), 0), *n = KvTuple_GET_ITEM(item.get(), 1);
        if (!KvUnicode_Check(m) || !KvUnicode_Check(n)) {
            KvErr_Format(KvExc_RuntimeError,
                         "_compat_pickle.REVERSE_NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                         KV_TYPE(m)->tp_name, KV_TYPE(n)->tp_name);
            return -1;
        }
        module = Ref::borrow(m);
        name = Ref::borrow(n);
        return 0;
    }
    if (KvDict_GetItemRef(st->reverse_import_mapping, module.get(), &raw) < 0) return -1;
    item = Ref{raw};
    if (item) {
        if (!KvUnicode_Check(item.get())) {
            KvErr_Format(KvExc_RuntimeError, "_compat_pickle.REVERSE_IMPORT_MAPPING values should be strings, not %.200s",
                         KV_TYPE(item.get())->tp_name);
            return -1;
        }
        module = std::move(item);
    }
    return 0;
}

// Protocol 3 and later encode identifiers as UTF-8 and earlier ones as ASCII, so a non-ASCII class
// name fails in protocol 2. The newline is the terminator the reader looks for.
int writeIdentifier(PickleModState *st, PicklerObject *p, KvObject *text, const char *what) noexcept {
    Ref encoded{p->protocol >= 3 ? KvUnicode_AsUTF8String(text) : KvUnicode_AsASCIIString(text)};
    if (!encoded) {
        KvObject *exc = KvErr_GetRaisedException();
        KvErr_Format(st->PicklingError, "can't pickle %s identifier %R using pickle protocol %i", what, text,
                     p->protocol);
        _KvErr_ChainExceptions1(exc);
        return -1;
    }
    if (outAppend(p, KvBytes_AS_STRING(encoded.get()), KvBytes_GET_SIZE(encoded.get())) < 0) return -1;
    return outOp(p, '\n');
}

int writeGlobalRef(PickleModState *st, PicklerObject *p, KvObject *obj, KvObject *given) noexcept {
    Ref name;
    // given is the string a reducer returned. Without it, __qualname__ is preferred because it
    // leads to nested classes, and __name__ is the fallback.
    if (given) {
        name = Ref::borrow(given);
    } else {
        KvObject *raw = nullptr;
        if (KvObject_GetOptionalAttrString(obj, "__qualname__", &raw) < 0) return -1;
        name = Ref{raw};
        if (!name && !(name = Ref{KvObject_GetAttrString(obj, "__name__")})) return -1;
    }
    Ref path{splitDottedName(name.get())};
    if (!path) return -1;
    Kv_ssize_t parts = KvList_GET_SIZE(path.get());
    bool mangled = false;
    // A private name inside a class is stored under its mangled form, so lookup needs that form:
    // C.__f becomes C._C__f. Going from right to left matters, because each part is mangled with
    // the name before it, which must still be unmangled. Names ending in two underscores are left
    // alone.
    for (Kv_ssize_t i = parts - 1; i >= 1; --i) {
        KvObject *part = KvList_GET_ITEM(path.get(), i);
        Kv_ssize_t len = KvUnicode_GET_LENGTH(part);
        if (len < 3 || KvUnicode_READ_CHAR(part, 0) != '_' || KvUnicode_READ_CHAR(part, 1) != '_') continue;
        if (KvUnicode_READ_CHAR(part, len - 1) == '_' && KvUnicode_READ_CHAR(part, len - 2) == '_') continue;
        KvObject *m = _Kv_Mangle(KvList_GET_ITEM(path.get(), i - 1), part);
        if (!m) return -1;
        if (KvList_SetItem(path.get(), i, m) < 0) return -1;
        mangled = true;
    }
    // The joined name is rebuilt so that the registry key, the error messages and the stream all
    // use the names that were really looked up.
    if (mangled) {
        Ref dot{KvUnicode_FromString(".")};
        if (!dot) return -1;
        name = Ref{KvUnicode_Join(dot.get(), path.get())};
        if (!name) return -1;
    }
    Ref module{findDefiningModule(st, obj, name.get(), path.get())};
    if (!module) return -1;
    // A (module, name) pair with a registered extension code is written as that number instead of
    // the names, and returns without a memo entry.
    if (p->protocol >= 2) {
        Ref key{KvTuple_Pack(2, module.get(), name.get())};
        if (!key) return -1;
        KvObject *raw = nullptr;
        if (KvDict_GetItemRef(st->extension_registry, key.get(), &raw) < 0) return -1;
        Ref code{raw};
        if (code) {
            Kv_long c = KvLong_AsLong(code.get());
            if (c <= 0) {
                if (!KvErr_Occurred())
                    KvErr_Format(KvExc_RuntimeError, "extension code %ld is out of range", static_cast<long>(c));
                return -1;
            }
            // The smallest field that holds the code is used: 200 takes one byte and 300 takes
            // two.
            if (c <= 0xFF) return outOpArg(p, EXT_U8, c, 1);
            if (c <= 0xFFFF) return outOpArg(p, EXT_U16, c, 2);
            return outOpArg(p, EXT_I32, static_cast<uint32_t>(c), 4);
        }
    }
    // Module and name are saved as ordinary strings, so a module name shared by several globals is
    // written once and then fetched from the memo. The dotted name goes out whole.
    if (p->protocol >= 4) {
        if (saveObject(st, p, module.get(), false, false) < 0 || saveObject(st, p, name.get(), false, false) < 0 ||
            outOp(p, STACK_GLOBAL) < 0)
            return -1;
        return emitMemoStore(st, p, obj);
    }
    unsigned char tupleOp = p->protocol < 2 ? MAKE_TUPLE : TUPLE_OF2;
    // TEXT_GLOBAL names just the first part here, and the rest is reached through getattr calls.
    // For A.B.C in protocol 2 the stream holds getattr, getattr, A, 'B', TUPLE_OF2, APPLY, 'C',
    // TUPLE_OF2, APPLY, so the inner call yields A.B and the outer one A.B.C.
    Ref last = parts > 1 ? Ref::borrow(KvList_GET_ITEM(path.get(), 0)) : Ref::borrow(name.get());
    for (Kv_ssize_t i = 1; i < parts; ++i) {
        if (saveObject(st, p, st->getattr, false, false) < 0) return -1;
        // The older tuple opcode collects down to a mark, so each pending getattr needs its own,
        // placed before its arguments.
        if (p->protocol < 2 && outOp(p, MARK) < 0) return -1;
    }
    // The lookup in findDefiningModule used the current names; just the written ones are
    // translated, and only for the first part of the path.
    if (p->protocol < 3 && p->fix_imports && mapToOldNames(st, module, last) < 0) return -1;
    if (outOp(p, TEXT_GLOBAL) < 0 || writeIdentifier(st, p, module.get(), "module") < 0 ||
        writeIdentifier(st, p, last.get(), "global") < 0)
        return -1;
    for (Kv_ssize_t i = 1; i < parts; ++i) {
        if (saveObject(st, p, KvList_GET_ITEM(path.get(), i), false, false) < 0 || outOp(p, tupleOp) < 0 ||
            outOp(p, APPLY) < 0)
            return -1;
    }
    return emitMemoStore(st, p, obj);
}

// ---- reduce -------------------------------------------------------------------------

int saveNoted(PickleModState *st, PicklerObject *p, KvObject *item, const char *note, KvObject *obj) noexcept {
    if (saveObject(st, p, item, false, false) < 0) {
        _KvErr_FormatNote(note, obj);
        return -1;
    }
    return 0;
}

int saveReduce(PickleModState *st, PicklerObject *p, KvObject *rv, KvObject *obj) noexcept {
    // rv must be a tuple, which reducePath verifies and the other callers ensure by building it.
    // The saved parts are borrowed from it, so rv must outlive the call.
    Kv_ssize_t size = KvTuple_GET_SIZE(rv);
    if (size < 2 || size > 6) {
        KvErr_SetString(st->PicklingError, "tuple returned by __reduce__ must contain 2 through 6 elements");
        return -1;
    }
    KvObject *items[6] = {};
    for (Kv_ssize_t i = 0; i < size; ++i) items[i] = KvTuple_GET_ITEM(rv, i);
    // The optional parts may be given as None to skip them. The first two are mandatory and keep
    // None, which then fails the checks below.
    for (int i = 2; i < 6; ++i)
        if (items[i] == Kv_None) items[i] = nullptr;
    KvObject *callable = items[0], *args = items[1], *state = items[2], *listitems = items[3],
             *dictitems = items[4], *setter = items[5];
    if (!KvCallable_Check(callable)) {
        KvErr_Format(st->PicklingError, "first item of the tuple returned by __reduce__ must be callable, not %T",
                     callable);
        return -1;
    }
    if (!KvTuple_Check(args)) {
        KvErr_Format(st->PicklingError, "second item of the tuple returned by __reduce__ must be a tuple, not %T",
                     args);
        return -1;
    }
    // An iterator is required, not merely something iterable, because appendItems calls
    // KvIter_Next on it directly. The same holds for dictitems.
    if (listitems && !KvIter_Check(listitems)) {
        KvErr_Format(st->PicklingError, "fourth item of the tuple returned by __reduce__ must be an iterator, not %T",
                     listitems);
        return -1;
    }
    if (dictitems && !KvIter_Check(dictitems)) {
        KvErr_Format(st->PicklingError, "fifth item of the tuple returned by __reduce__ must be an iterator, not %T",
                     dictitems);
        return -1;
    }
    if (setter && !KvCallable_Check(setter)) {
        KvErr_Format(st->PicklingError, "sixth item of the tuple returned by __reduce__ must be callable, not %T",
                     setter);
        return -1;
    }
    // The two special constructors are recognised by the callable's __name__ alone. They are then
    // replaced by dedicated opcodes, so the callable itself is not written.
    int form = 0;   // 0 plain, 1 __newobj__, 2 __newobj_ex__
    if (p->protocol >= 2) {
        KvObject *raw = nullptr;
        if (KvObject_GetOptionalAttrString(callable, "__name__", &raw) < 0) return -1;
        Ref fname{raw};
        if (fname && KvUnicode_Check(fname.get())) {
            if (KvUnicode_EqualToUTF8(fname.get(), "__newobj_ex__")) form = 2;
            else if (KvUnicode_EqualToUTF8(fname.get(), "__newobj__")) form = 1;
        }
    }
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (form == 2) {
        if (nargs != 3) {
            KvErr_Format(st->PicklingError, "__newobj_ex__ expected 3 arguments, got %zd", nargs);
            return -1;
        }
        KvObject *cls = KvTuple_GET_ITEM(args, 0), *cargs = KvTuple_GET_ITEM(args, 1), *kw = KvTuple_GET_ITEM(args, 2);
        if (!KvType_Check(cls)) {
            KvErr_Format(st->PicklingError, "first argument to __newobj_ex__() must be a class, not %T", cls);
            return -1;
        }
        if (!KvTuple_Check(cargs)) {
            KvErr_Format(st->PicklingError, "second argument to __newobj_ex__() must be a tuple, not %T", cargs);
            return -1;
        }
        if (!KvDict_Check(kw)) {
            KvErr_Format(st->PicklingError, "third argument to __newobj_ex__() must be a dict, not %T", kw);
            return -1;
        }
        if (p->protocol >= 4) {
            if (saveNoted(st, p, cls, "when serializing %T class", obj) < 0 ||
                saveNoted(st, p, cargs, "when serializing %T __new__ arguments", obj) < 0 ||
                saveNoted(st, p, kw, "when serializing %T __new__ arguments", obj) < 0 || outOp(p, NEWOBJ_EX) < 0)
                return -1;
        } else {
            // Without the opcode for keyword arguments, a partial object over cls.__new__ is built
            // holding cls, the positional arguments and the keywords, and is called with an empty
            // tuple on load. Slots 0 and 1 take the function and the class, hence n + 2.
            Ref newfn{KvObject_GetAttrString(cls, "__new__")};
            if (!newfn) return -1;
            Kv_ssize_t n = KvTuple_GET_SIZE(cargs);
            Ref pargs{KvTuple_New(n + 2)};
            if (!pargs) return -1;
            KvTuple_SET_ITEM(pargs.get(), 0, newfn.release());
            KvTuple_SET_ITEM(pargs.get(), 1, Kv_NewRef(cls));
            for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(pargs.get(), i + 2, Kv_NewRef(KvTuple_GET_ITEM(cargs, i)));
            Ref part{KvObject_Call(st->partial, pargs.get(), kw)};
            if (!part) return -1;
            Ref empty{KvTuple_New(0)};
            if (!empty || saveNoted(st, p, part.get(), "when serializing %T reconstructor", obj) < 0 ||
                saveNoted(st, p, empty.get(), "when serializing %T reconstructor", obj) < 0 || outOp(p, APPLY) < 0)
                return -1;
        }
    } else if (form == 1) {
        if (nargs < 1) {
            KvErr_Format(st->PicklingError, "__newobj__ expected at least 1 argument, got %zd", nargs);
            return -1;
        }
        KvObject *cls = KvTuple_GET_ITEM(args, 0);
        if (!KvType_Check(cls)) {
            KvErr_Format(st->PicklingError, "first argument to __newobj__() must be a class, not %T", cls);
            return -1;
        }
        // A reducer that names another class would make the loaded object differ in type from obj.
        // __class__ is consulted first, as an object may present a class other than its real type.
        if (obj) {
            KvObject *raw = nullptr;
            if (KvObject_GetOptionalAttrString(obj, "__class__", &raw) < 0) return -1;
            Ref objcls{raw ? raw : Kv_NewRef(reinterpret_cast<KvObject *>(KV_TYPE(obj)))};
            if (objcls.get() != cls) {
                KvErr_Format(st->PicklingError, "first argument to __newobj__() must be %R, not %R", objcls.get(), cls);
                return -1;
            }
        }
        // NEWOBJ takes the class as a separate stack entry, so it is cut from the argument tuple.
        Ref rest{KvTuple_GetSlice(args, 1, nargs)};
        if (!rest || saveNoted(st, p, cls, "when serializing %T class", obj) < 0 ||
            saveNoted(st, p, rest.get(), "when serializing %T __new__ arguments", obj) < 0 || outOp(p, NEWOBJ) < 0)
            return -1;
    } else {
        if (saveNoted(st, p, callable, "when serializing %T reconstructor", obj) < 0 ||
            saveNoted(st, p, args, "when serializing %T reconstructor arguments", obj) < 0 || outOp(p, APPLY) < 0)
            return -1;
    }
    if (obj) {
        // Saving the arguments led back to obj and that inner save has completed it. The second
        // copy is dropped and the first fetched, which keeps identity and avoids adding items and
        // state twice.
        if (memoLookup(p->memo, obj)) {
            if (outOp(p, DROP) < 0) return -1;
            return emitMemoFetch(st, p, obj);
        }
        // Comes after construction but before items and state, because those commonly refer back
        // to obj, as with an attribute pointing to its owner.
        if (emitMemoStore(st, p, obj) < 0) return -1;
    }
    if (listitems && appendItems(st, p, obj, listitems) < 0) return -1;
    if (dictitems && setItemsFromIter(st, p, obj, dictitems) < 0) return -1;
    if (state) {
        if (setter) {
            // Written as setter(obj, state), with obj normally coming from the memo. The result of
            // the call is dropped, which leaves obj on top of the stack as for the other forms.
            if (saveNoted(st, p, setter, "when serializing %T state setter", obj) < 0 ||
                saveObject(st, p, obj, false, false) < 0 ||
                saveNoted(st, p, state, "when serializing %T state", obj) < 0 || outOp(p, TUPLE_OF2) < 0 ||
                outOp(p, APPLY) < 0 || outOp(p, DROP) < 0)
                return -1;
        } else if (saveNoted(st, p, state, "when serializing %T state", obj) < 0 || outOp(p, SETSTATE) < 0) {
            return -1;
        }
    }
    return 0;
}

// Writes the class as type(singleton), so no importable name for it is needed.
int writeTypeSingleton(PickleModState *st, PicklerObject *p, KvObject *type, KvObject *singleton) noexcept {
    Ref rv{Kv_BuildValue("(O(O))", reinterpret_cast<KvObject *>(&KvType_Type), singleton)};
    return rv ? saveReduce(st, p, rv.get(), type) : -1;
}

int reducePath(PickleModState *st, PicklerObject *p, KvObject *obj, bool weak) noexcept {
    KvTypeObject *type = KV_TYPE(obj);
    Ref rv;
    // The override is asked first, even for classes and functions. NotImplemented sends the object
    // on to the normal rules, so an override need handle only the cases it cares about.
    if (p->reducer_callable) {
        rv = Ref{KvObject_CallOneArg(p->reducer_callable, obj)};
        if (!rv) return -1;
        if (rv.get() == Kv_NotImplemented) rv.reset();
    }
    if (!rv) {
        if (type == &KvType_Type) {
            if (obj == reinterpret_cast<KvObject *>(KV_TYPE(Kv_None)))
                return writeTypeSingleton(st, p, obj, Kv_None);
            if (obj == reinterpret_cast<KvObject *>(KV_TYPE(Kv_Ellipsis)))
                return writeTypeSingleton(st, p, obj, Kv_Ellipsis);
            if (obj == reinterpret_cast<KvObject *>(KV_TYPE(Kv_NotImplemented)))
                return writeTypeSingleton(st, p, obj, Kv_NotImplemented);
            return writeGlobalRef(st, p, obj, nullptr);
        }
        if (type == &KvFunction_Type) return writeGlobalRef(st, p, obj, nullptr);
        KvObject *reducer = nullptr;
        KvObject *typeObj = reinterpret_cast<KvObject *>(type);
        // A table on the pickler replaces the module-wide one completely; types missing from it
        // are not looked up there.
        if (p->dispatch_table) {
            if (KvMapping_GetOptionalItem(p->dispatch_table, typeObj, &reducer) < 0) return -1;
        } else if (KvDict_GetItemRef(st->dispatch_table, typeObj, &reducer) < 0) {
            return -1;
        }
        Ref red{reducer};
        // The order from here is a registered reducer, then classes with a custom metaclass
        // written by name, then __reduce_ex__ with the protocol, and last __reduce__. The first
        // that applies decides.
        if (red) {
            rv = Ref{KvObject_CallOneArg(red.get(), obj)};
            if (!rv) return -1;
        } else if (KvType_IsSubtype(type, &KvType_Type)) {
            return writeGlobalRef(st, p, obj, nullptr);
        } else {
            KvObject *method = nullptr;
            if (KvObject_GetOptionalAttrString(obj, "__reduce_ex__", &method) < 0) return -1;
            Ref m{method};
            if (m) {
                Ref proto{KvLong_FromLong(p->protocol)};
                rv = Ref{proto ? KvObject_CallOneArg(m.get(), proto.get()) : nullptr};
            } else {
                if (KvObject_GetOptionalAttrString(obj, "__reduce__", &method) < 0) return -1;
                m = Ref{method};
                if (!m) {
                    KvErr_Format(st->PicklingError, "Can't pickle %T object", obj);
                    return -1;
                }
                rv = Ref{KvObject_CallNoArgs(m.get())};
            }
            if (!rv) return -1;
        }
    }
    // A string from any of these sources means that the object is a global with that name.
    if (KvUnicode_Check(rv.get())) return writeGlobalRef(st, p, obj, rv.get());
    if (!KvTuple_Check(rv.get())) {
        KvErr_Format(st->PicklingError, "__reduce__ must return a string or tuple, not %T", rv.get());
        _KvErr_FormatNote("when serializing %T object", obj);
        return -1;
    }
    if (saveReduce(st, p, rv.get(), obj) < 0) {
        _KvErr_FormatNote("when serializing %T object", obj);
        return -1;
    }
    // A weak reference inside obj's own arguments may have written and marked obj before this save
    // could memoize it. This save is a strong reference, so the mark must go.
    if (!weak) clearWeakMark(p, obj);
    return 0;
}

int saveObject(PickleModState *st, PicklerObject *p, KvObject *obj, bool pers_save, bool weak) noexcept {
    // Entry to this function lies between complete opcodes, so a frame can be cut here. With a
    // file the bytes are also written out, so a large dump does not pile up in memory; without one
    // they stay in out_buf.
    if (p->frames_on && p->frame_begin != -1 && p->out_len - p->frame_begin - kFrameHeader >= kFrameTarget) {
        frameClose(p);
        if (p->file_write && (outFlush(p) < 0 || outReset(p) < 0)) return -1;
    }
    // Runs before all type checks, so even None and small integers are offered to persistent_id.
    if (!pers_save && p->pid_callable) {
        int r = writePersistentId(st, p, obj);
        if (r != 0) return r < 0 ? -1 : 0;
    }
    // The comparisons are for exact types. An instance of a subclass falls through to reducePath,
    // where its extra state can be kept.
    KvTypeObject *type = KV_TYPE(obj);
    // None, bools, ints and floats come before the memo lookup because their writers make no memo
    // entries.
    if (obj == Kv_None) return outOp(p, NIL);
    if (type == &KvBool_Type) {
        if (p->protocol < 2) return outAppend(p, obj == Kv_True ? "I01\n" : "I00\n", 4);
        return outOp(p, obj == Kv_True ? BINTRUE : BINFALSE);
    }
    if (type == &KvLong_Type) return writeInt(p, obj);
    if (type == &KvFloat_Type) return writeFloat(p, obj);
    // This is what turns shared and cyclic references into fetches. Meeting the object other than
    // through a weak reference also clears its weak-only mark.
    if (!p->fast && memoLookup(p->memo, obj)) {
        if (!weak) clearWeakMark(p, obj);
        return emitMemoFetch(st, p, obj);
    }
    if (type == &KvBytes_Type) return writeBytes(st, p, obj);
    if (type == &KvUnicode_Type) return writeStr(st, p, obj);
    // The writers below can call saveObject again for contained objects, so nesting depth is
    // checked before going further down.
    if (recursionGuard() < 0) return -1;
    if (type == &_KvWeakref_RefType) return writeWeakref(st, p, obj);
    if (type == &KvDict_Type) return writeDict(st, p, obj);
    if (type == &KvSet_Type) return writeSet(st, p, obj);
    if (type == &KvFrozenSet_Type) {
        if (p->fast && fastEnter(p, obj) < 0) return -1;
        int rc = writeFrozenSet(st, p, obj);
        if (p->fast && fastLeave(p, obj) < 0) rc = -1;
        return rc;
    }
    if (type == &KvList_Type) return writeList(st, p, obj);
    if (type == &KvTuple_Type) return writeTuple(st, p, obj);
    if (type == &KvByteArray_Type) return writeByteArray(st, p, obj);
    if (type == &KvPickleBuffer_Type) return writePickleBuffer(st, p, obj);
    return reducePath(st, p, obj, weak);
}

// ---- the Pickler object -------------------------------------------------------------

KvObject *defaultPersistentId(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

// Expects an empty buffer with no open frame, as outReset or newBarePickler provides. It leaves
// the finished stream in the buffer; sending it on is up to the caller.
int dumpObject(PickleModState *st, PicklerObject *p, KvObject *obj) noexcept {
    int rc = -1;
    KvObject *raw = nullptr;
    Ref pid{KvObject_GetAttrString(reinterpret_cast<KvObject *>(p), "persistent_id")};
    if (pid) {
        // The default is recognised by its C function and by being bound to this same pickler. A
        // subclass method or an assigned value fails the test and is used, while the default costs
        // no call per object.
        bool isDefault = KvCFunction_Check(pid.get()) &&
                         reinterpret_cast<KvCFunctionObject *>(pid.get())->m_self == reinterpret_cast<KvObject *>(p) &&
                         reinterpret_cast<KvCFunctionObject *>(pid.get())->m_ml->ml_meth ==
                             KV_CFUNC(defaultPersistentId);
        if (!isDefault) p->pid_callable = pid.release();
        if (KvObject_GetOptionalAttrString(reinterpret_cast<KvObject *>(p), "reducer_override", &raw) >= 0) {
            p->reducer_callable = raw;
            if (p->protocol >= 2) {
                unsigned char h[2] = {PROTOCOL, static_cast<unsigned char>(p->protocol)};
                // Written before framing is turned on, so these two bytes precede the first frame.
                rc = outAppend(p, h, 2);
                if (p->protocol >= 4) p->frames_on = 1;
            } else {
                rc = 0;
            }
            if (rc == 0) rc = saveObject(st, p, obj, false, false);
            // Can be decided only after the whole graph is written, because a later strong
            // reference clears an earlier mark. If building the list fails, its own error stands.
            if (rc == 0 && p->weak_pending >= 1) {
                Ref list{weakOnlyTypeList(p)};
                if (list)
                    KvErr_Format(st->PicklingError,
                                 "cannot pickle weak reference(s) whose referent(s) have no strong reference in the "
                                 "pickle: %U",
                                 list.get());
                rc = -1;
            }
            if (rc == 0) rc = outOp(p, END);
            // Has to happen while frames_on is still set, so that END lands inside the last frame
            // and the length is filled in.
            if (rc == 0) frameClose(p);
        }
    }
    // Done on success and failure alike. Framing must be off when the next dump writes its
    // protocol bytes, and a bound method kept here would tie the pickler to itself.
    p->frames_on = 0;
    Kv_CLEAR(p->pid_callable);
    Kv_CLEAR(p->reducer_callable);
    return rc;
}

// Serves the garbage collector, deallocation and a repeated __init__. The memo pointer becomes
// null, so later users must test it; picklerInitBody creates a new one.
int picklerClear(KvObject *op) noexcept {
    PicklerObject *p = asPickler(op);
    Kv_CLEAR(p->out_buf);
    Kv_CLEAR(p->file_write);
    Kv_CLEAR(p->pid_callable);
    Kv_CLEAR(p->pid_override);
    Kv_CLEAR(p->dispatch_table);
    Kv_CLEAR(p->fast_ids);
    Kv_CLEAR(p->reducer_callable);
    Kv_CLEAR(p->buffer_callback);
    memoFree(p->memo);
    p->memo = nullptr;
    p->weak_pending = 0;
    return 0;
}

int picklerTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    PicklerObject *p = asPickler(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(p->file_write);
    Kv_VISIT(p->pid_callable);
    Kv_VISIT(p->pid_override);
    Kv_VISIT(p->dispatch_table);
    Kv_VISIT(p->fast_ids);
    Kv_VISIT(p->reducer_callable);
    Kv_VISIT(p->buffer_callback);
    // The table owns its keys, and they may lead back to the pickler, so the collector has to see
    // them.
    if (p->memo)
        for (Kv_ssize_t i = 0; i < p->memo->size; ++i) Kv_VISIT(p->memo->slots[i].key);
    return 0;
}

void picklerDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracked first so that the collector does not visit a half-cleared object. The type is
    // released last, since its tp_free is still needed.
    KvObject_GC_UnTrack(op);
    picklerClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// The protocol, buffer callback and fix_imports settings shared by __init__ and the
/// module functions.
int setProtocol(PicklerObject *p, KvObject *protocol, int fix_imports) noexcept {
    // Null and None select the default and any negative number the highest protocol; a number
    // above the highest is an error. bin is derived from the result, so the two must be set
    // together.
    long proto = kDefaultProtocol;
    if (protocol && protocol != Kv_None) {
        Kv_long v = KvLong_AsLong(protocol);
        if (v == -1 && KvErr_Occurred()) return -1;
        if (v < 0) v = kHighestProtocol;
        if (v > kHighestProtocol) {
            KvErr_Format(KvExc_ValueError, "pickle protocol must be <= %d", kHighestProtocol);
            return -1;
        }
        proto = v;
    }
    p->protocol = static_cast<int32_t>(proto);
    p->bin = proto > 0;
    // Old names are written only below protocol 3, so the request is ignored for later ones.
    p->fix_imports = fix_imports && proto < 3;
    return 0;
}

int setFile(PicklerObject *p, KvObject *file) noexcept {
    // write is looked up once and kept, so replacing the attribute on the file later has no
    // effect.
    Kv_CLEAR(p->file_write);
    if (KvObject_GetOptionalAttrString(file, "write", &p->file_write) < 0) return -1;
    if (!p->file_write) {
        KvErr_SetString(KvExc_TypeError, "file must have a 'write' attribute");
        return -1;
    }
    return 0;
}

// Reads p->protocol, so setProtocol must have run before it.
int setBufferCallback(PicklerObject *p, KvObject *cb) noexcept {
    if (!cb || cb == Kv_None) return 0;
    if (p->protocol < 5) {
        KvErr_SetString(KvExc_ValueError, "buffer_callback needs protocol >= 5");
        return -1;
    }
    p->buffer_callback = Kv_NewRef(cb);
    return 0;
}

int picklerInitBody(PicklerObject *p, KvObject *file, KvObject *protocol, int fix, KvObject *cb) noexcept {
    // The order counts: the callback check depends on the protocol set first.
    if (setProtocol(p, protocol, fix) < 0 || setFile(p, file) < 0 || setBufferCallback(p, cb) < 0) return -1;
    if (!p->memo && !(p->memo = memoNew())) return -1;
    p->out_len = 0;
    if (!p->out_buf) {
        p->out_cap = 4096;
        if (!(p->out_buf = KvBytes_FromStringAndSize(nullptr, p->out_cap))) return -1;
    }
    p->fast = 0;
    p->fast_depth = 0;
    Kv_CLEAR(p->fast_ids);
    // Looked up as an attribute, so a table defined on a subclass is found too. If there is none
    // the field stays null and the module-wide table is used.
    if (!p->dispatch_table &&
        KvObject_GetOptionalAttrString(reinterpret_cast<KvObject *>(p), "dispatch_table", &p->dispatch_table) < 0)
        return -1;
    return 0;
}

const char *const kInitKeywords[] = {"file", "protocol", "fix_imports", "buffer_callback", nullptr};

int picklerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    PicklerObject *p = asPickler(self);
    KvObject *file = nullptr, *protocol = Kv_None, *cb = Kv_None;
    int fix = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OpO:Pickler", kInitKeywords, &file, &protocol, &fix, &cb))
        return -1;
    // Must precede picklerClear, which would otherwise release the buffer and memo that a running
    // dump is using.
    if (p->busy) {
        KvErr_SetString(KvExc_RuntimeError, "Pickler object is already used");
        return -1;
    }
    p->busy = 1;
    // A write attribute left from an earlier __init__ means that old state exists; all of it goes,
    // including the memo.
    if (p->file_write) picklerClear(self);
    int rc = picklerInitBody(p, file, protocol, fix, cb);
    p->busy = 0;
    return rc;
}

PickleModState *picklerState(KvObject *self) noexcept { return stateOfType(KV_TYPE(self)); }

KvObject *picklerDump(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("dump", kwnames) || !_KvArg_CheckPositional("dump", nargs, 1, 1)) return nullptr;
    PickleModState *st = picklerState(self);
    if (!st) return nullptr;
    PicklerObject *p = asPickler(self);
    // Happens when a subclass defines __init__ without calling the one here.
    if (!p->file_write) {
        KvErr_Format(st->PicklingError, "Pickler.__init__() was not called by %s.__init__()", KV_TYPE(self)->tp_name);
        return nullptr;
    }
    if (p->busy) {
        KvErr_SetString(KvExc_RuntimeError, "Pickler object is already used");
        return nullptr;
    }
    p->busy = 1;
    // Needed each time, since the previous outFlush gave the buffer away or a failed dump left
    // bytes in it. The memo is kept, so a second dump can refer to objects written by the first.
    int rc = outReset(p);
    if (rc == 0) rc = dumpObject(st, p, args[0]);
    if (rc == 0) rc = outFlush(p);
    p->busy = 0;
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *picklerClearMemo(KvObject *self, KvObject *) noexcept {
    PicklerObject *p = asPickler(self);
    if (p->memo) memoClear(p->memo);
    p->weak_pending = 0;
    Kv_RETURN_NONE;
}

KvObject *picklerSizeof(KvObject *self, KvObject *) noexcept {
    PicklerObject *p = asPickler(self);
    Kv_ssize_t size = KV_TYPE(self)->tp_basicsize;
    // On a platform with eight-byte pointers a slot takes 16 bytes and the table header 32, which
    // is two more slots: a fresh memo of 8 slots counts as 160 bytes.
    if (p->memo) size += 16 * (p->memo->size + 2);
    if (p->out_buf) {
        Kv_ssize_t s = _KvSys_GetSizeOf(p->out_buf);
        if (s == -1) return nullptr;
        size += s;
    }
    return KvLong_FromSsize_t(size);
}

KvObject *picklerGetAttr(KvObject *self, KvObject *name) noexcept {
    PicklerObject *p = asPickler(self);
    // Also serves dumpObject, whose lookup of persistent_id passes through here and so picks up an
    // assigned value.
    if (p->pid_override && KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "persistent_id"))
        return Kv_NewRef(p->pid_override);
    return KvObject_GenericGetAttr(self, name);
}

int picklerSetAttr(KvObject *self, KvObject *name, KvObject *value) noexcept {
    // Deleting the attribute arrives with a null value, which empties the override and lets the
    // method show through again.
    if (KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "persistent_id")) {
        PicklerObject *p = asPickler(self);
        Kv_XSETREF(p->pid_override, Kv_XNewRef(value));
        return 0;
    }
    return KvObject_GenericSetAttr(self, name, value);
}

// ---- memo proxy ---------------------------------------------------------------------

KvObject *memoProxyCopyOf(PicklerObject *p) noexcept {
    // Builds a dict from object address to (index, object), the shape picklerSetMemo accepts. The
    // tuple holds the object, so its address stays valid as a key. Weak marks are stripped from
    // the indexes.
    Ref d{KvDict_New()};
    if (!d) return nullptr;
    if (!p || !p->memo) return d.release();
    for (Kv_ssize_t i = 0; i < p->memo->size; ++i) {
        MemoSlot &s = p->memo->slots[i];
        if (!s.key) continue;
        Ref key{KvLong_FromVoidPtr(s.key)};
        Ref val{Kv_BuildValue("(LO)", static_cast<long long>(s.index & ~kWeakMark), s.key)};
        if (!key || !val || KvDict_SetItem(d.get(), key.get(), val.get()) < 0) return nullptr;
    }
    return d.release();
}

// The owner may be null, so callers have to test the result.
PicklerObject *proxied(KvObject *proxy) noexcept {
    return reinterpret_cast<PicklerObject *>(reinterpret_cast<MemoProxy *>(proxy)->owner);
}

KvObject *proxyClear(KvObject *self, KvObject *) noexcept {
    PicklerObject *p = proxied(self);
    if (p) {
        if (p->memo) memoClear(p->memo);
        p->weak_pending = 0;
    }
    Kv_RETURN_NONE;
}

KvObject *proxyCopy(KvObject *self, KvObject *) noexcept { return memoProxyCopyOf(proxied(self)); }

KvObject *proxyReduce(KvObject *self, KvObject *) noexcept {
    // A proxy is pickled as a plain dict holding a copy of the memo, without the link to its
    // pickler.
    Ref copy{memoProxyCopyOf(proxied(self))};
    if (!copy) return nullptr;
    return Kv_BuildValue("(O(O))", reinterpret_cast<KvObject *>(&KvDict_Type), copy.get());
}




KvObject *picklerGetMemo(KvObject *self, void *) noexcept {
    PickleModState *st = picklerState(self);
    return st ? newMemoProxy(st->PicklerMemoProxy_Type, self) : nullptr;
}

int picklerSetMemo(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    PickleModState *st = picklerState(self);
    if (!st) return -1;
    PicklerObject *p = asPickler(self);
    MemoTable *fresh = nullptr;
    // The slots are copied rather than shared, so the two picklers go separate ways afterwards.
    if (KV_TYPE(value) == st->PicklerMemoProxy_Type) {
        PicklerObject *src = proxied(value);
        // A proxy whose pickler has no memo (never initialised, or cleared) stands for an empty memo.
        fresh = src && src->memo ? memoCopy(src->memo) : memoNew();
        if (!fresh) return -1;
    } else if (KvDict_Check(value)) {
        if (!(fresh = memoNew())) return -1;
        Kv_ssize_t pos = 0;
        KvObject *k, *v;
        // The dict's own keys are ignored: each entry is stored under the object in its value
        // tuple. If two entries name the same object, the later index replaces the earlier.
        while (KvDict_Next(value, &pos, &k, &v)) {
            if (!KvTuple_Check(v) || KvTuple_GET_SIZE(v) != 2) {
                KvErr_SetString(KvExc_TypeError, "'memo' values must be 2-item tuples");
                memoFree(fresh);
                return -1;
            }
            Kv_ssize_t idx = KvLong_AsSsize_t(KvTuple_GET_ITEM(v, 0));
            if ((idx == -1 && KvErr_Occurred()) || memoStore(fresh, KvTuple_GET_ITEM(v, 1), idx) < 0) {
                memoFree(fresh);
                return -1;
            }
        }
    } else {
        KvErr_Format(KvExc_TypeError, "'memo' attribute must be a PicklerMemoProxy object or dict, not %.200s",
                     KV_TYPE(value)->tp_name);
        return -1;
    }
    // The old memo is released only after the new one is complete, so bad input leaves the pickler
    // unchanged.
    memoFree(p->memo);
    p->memo = fresh;
    // Copied slots may carry weak-only marks; the count must agree with them.
    p->weak_pending = countWeakMarks(fresh);
    return 0;
}

// persistent_id is listed as a real method so that subclasses can override it or call it through
// super(); dumpObject compares against the function registered here.
KvMethodEntry picklerMethods[] = {
    {"persistent_id", KV_CFUNC(defaultPersistentId), METH_ONEARG, "persistent_id($self, obj, /)\n--\n\n"},
    {"dump", KV_CFUNC(picklerDump), METH_VECTOR | METH_KWARGS,
     "dump($self, obj, /)\n--\n\nWrite a pickled representation of the given object to the open file."},
    {"clear_memo", KV_CFUNC(picklerClearMemo), METH_ZEROARGS,
     "clear_memo($self, /)\n--\n\nClears the pickler's \"memo\"."},
    {"__sizeof__", KV_CFUNC(picklerSizeof), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nReturns size in memory, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// The zero flags make these writable from Python. A null dispatch_table reads as a missing
// attribute, which picklerInitBody relies on when it looks the table up.
KvMemberEntry picklerMembers[] = {
    {"bin", Kv_T_INT, offsetof(PicklerObject, bin), 0, nullptr},
    {"fast", Kv_T_INT, offsetof(PicklerObject, fast), 0, nullptr},
    {"dispatch_table", Kv_T_OBJREF, offsetof(PicklerObject, dispatch_table), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry picklerGetSet[] = {
    {"memo", picklerGetMemo, picklerSetMemo, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry picklerSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(picklerDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(picklerGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(picklerSetAttr)},
    {Kv_tp_doc, const_cast<char *>(
                    "Pickler(file, protocol=None, fix_imports=True, buffer_callback=None)\n--\n\n"
                    "This takes a binary file for writing a pickle data stream.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(picklerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(picklerClear)},
    {Kv_tp_methods, picklerMethods},
    {Kv_tp_members, picklerMembers},
    {Kv_tp_getset, picklerGetSet},
    {Kv_tp_init, reinterpret_cast<void *>(picklerInit)},
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {0, nullptr},
};

KvType_Spec picklerSpec = {"_pickle.Pickler", static_cast<int32_t>(sizeof(PicklerObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           picklerSlots};

KvMethodEntry proxyMethods[] = {
    {"clear", KV_CFUNC(proxyClear), METH_ZEROARGS, "clear($self, /)\n--\n\nRemove all items from memo."},
    {"copy", KV_CFUNC(proxyCopy), METH_ZEROARGS, "copy($self, /)\n--\n\nCopy the memo to a new object."},
    {"__reduce__", KV_CFUNC(proxyReduce), METH_ZEROARGS, "__reduce__($self, /)\n--\n\nImplement pickle support."},
    {nullptr, nullptr, 0, nullptr},
};

// The proxy shows a memo that changes, so hashing is switched off explicitly.
KvSlotEntry proxySlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(memoProxyDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(memoProxyTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(memoProxyClear)},
    {Kv_tp_methods, proxyMethods},
    {Kv_tp_hash, reinterpret_cast<void *>(KvObject_HashNotImplemented)},
    {0, nullptr},
};

KvType_Spec proxySpec = {"_pickle.PicklerMemoProxy", static_cast<int32_t>(sizeof(PicklerMemoProxy)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                         proxySlots};

PicklerObject *newBarePickler(PickleModState *st, KvObject *protocol, int fix, KvObject *cb) noexcept {
    // Builds a pickler for the module-level functions without running __init__. The allocation is
    // zeroed, so the fields not set here start as null or off, and with no dispatch_table the
    // module-wide one applies.
    Ref obj{KvType_GenericAlloc(st->Pickler_Type, 0)};
    if (!obj) return nullptr;
    PicklerObject *p = asPickler(obj.get());
    // dumpObject follows without an outReset, and zero would be taken for a frame open at offset
    // 0.
    p->frame_begin = -1;
    p->out_cap = 4096;
    if (!(p->memo = memoNew()) || !(p->out_buf = KvBytes_FromStringAndSize(nullptr, 4096))) return nullptr;
    if (setProtocol(p, protocol, fix) < 0) return nullptr;
    return reinterpret_cast<PicklerObject *>(obj.release());
}

}  // namespace

KvTypeObject *makePicklerType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &picklerSpec, nullptr));
}

KvTypeObject *makePicklerMemoProxyType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &proxySpec, nullptr));
}

KvObject *dumpToFile(PickleModState *st, KvObject *obj, KvObject *file, KvObject *protocol, int fix,
                     KvObject *cb) noexcept {
    Ref ref{reinterpret_cast<KvObject *>(newBarePickler(st, protocol, fix, cb))};
    if (!ref) return nullptr;
    PicklerObject *p = asPickler(ref.get());
    // file_write is set before the dump, so a large dump reaches the file in pieces; outFlush then
    // sends the rest. If a later step fails, earlier pieces have already been written.
    if (setFile(p, file) < 0 || setBufferCallback(p, cb) < 0 || dumpObject(st, p, obj) < 0 || outFlush(p) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

KvObject *dumpToBytes(PickleModState *st, KvObject *obj, KvObject *protocol, int fix, KvObject *cb) noexcept {
    Ref ref{reinterpret_cast<KvObject *>(newBarePickler(st, protocol, fix, cb))};
    if (!ref) return nullptr;
    PicklerObject *p = asPickler(ref.get());
    // file_write stays null, so nothing is flushed on the way and outTake returns the whole stream
    // as one bytes object.
    if (setBufferCallback(p, cb) < 0 || dumpObject(st, p, obj) < 0) return nullptr;
    return outTake(p);
}

// Returns a new list that the caller may change, as writeGlobalRef does when it mangles names. A
// name without dots gives a list of one.
KvObject *splitDottedName(KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "must be str, not %T", name);
        return nullptr;
    }
    Ref dot{KvUnicode_FromString(".")};
    return dot ? KvUnicode_Split(name, dot.get(), -1) : nullptr;
}

// Follows the attributes in path and returns an owned reference; an empty path gives obj itself.
// With raising false, a missing attribute gives null without an error, so the caller must check
// KvErr_Occurred to tell that from a failure.
KvObject *resolveDottedPath(KvObject *obj, KvObject *path, bool raising) noexcept {
    Ref cur = Ref::borrow(obj);
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(path); ++i) {
        KvObject *next = nullptr;
        if (raising) {
            next = KvObject_GetAttr(cur.get(), KvList_GET_ITEM(path, i));
        } else if (KvObject_GetOptionalAttr(cur.get(), KvList_GET_ITEM(path, i), &next) < 0) {
            return nullptr;
        }
        if (!next) return nullptr;
        cur = Ref{next};
    }
    return cur.release();
}

// Takes over the reference to arg and releases it even if the call fails, so callers must not
// release or use it again.
KvObject *callWithOneArg(KvObject *func, KvObject *arg) noexcept {
    KvObject *r = KvObject_CallOneArg(func, arg);
    Kv_DECREF(arg);
    return r;
}

}  // namespace kv::pickle
