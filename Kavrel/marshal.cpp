// Kavrel/marshal.cpp: the writer and reader of the marshal format (constants and code
// objects as bytes) and the exported native entry points.
//
// The writer numbers shared objects provisionally while it writes and renumbers them in a
// finishing pass, so that only objects actually referenced again carry the reference flag
// and the reader's table indices match. The reader keeps one reference table per stream.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "Kavrel.h"
#include "marshal.h"
#include "complexobject.h"
#include "internal/code.h"
#include "internal/code_check.h"
#include "internal/eval_entry.h"
#include "internal/long.h"
#include "internal/unicode.h"
#include "internal/state.h"

namespace kv::marshal {
namespace {

// Applies to writing and reading alike: 1000 nested values pass, the 1001st is refused.
constexpr int kMaxDepth = 1000;
// Sizes travel as signed 32-bit numbers, so this is the largest count a record can hold.
constexpr Kv_ssize_t kMaxCount = 0x7FFFFFFF;
// Tuples read from a stream are allocated whole up to this many items.
constexpr Kv_ssize_t kStreamTupleReserve = 4096;
// Together with kReferenced, the two low bits of a RefTable value; the index sits above them.
// Object 5 is 5 * 4 | 1 = 21 while its contents are being written and 5 * 4 | 2 = 22 once finished
// and referenced again.
constexpr uint64_t kInProgress = 1;
constexpr uint64_t kReferenced = 2;

// The type codes are plain ASCII, which leaves bit 7 of the byte free for FLAG_REF. TYPE_INT64 is
// accepted by the reader, while the writer here emits TYPE_INT or TYPE_LONG.
enum : unsigned char {
    TYPE_NULL = '0', TYPE_NONE = 'N', TYPE_FALSE = 'F', TYPE_TRUE = 'T', TYPE_STOPITER = 'S',
    TYPE_ELLIPSIS = '.', TYPE_INT = 'i', TYPE_INT64 = 'I', TYPE_LONG = 'l', TYPE_FLOAT = 'f',
    TYPE_BINARY_FLOAT = 'g', TYPE_COMPLEX = 'x', TYPE_BINARY_COMPLEX = 'y', TYPE_STRING = 's',
    TYPE_UNICODE = 'u', TYPE_INTERNED = 't', TYPE_ASCII = 'a', TYPE_ASCII_INTERNED = 'A',
    TYPE_SHORT_ASCII = 'z', TYPE_SHORT_ASCII_INTERNED = 'Z', TYPE_TUPLE = '(', TYPE_SMALL_TUPLE = ')',
    TYPE_LIST = '[', TYPE_DICT = '{', TYPE_FROZENDICT = '}', TYPE_SET = '<', TYPE_FROZENSET = '>',
    TYPE_SLICE = ':', TYPE_REF = 'r', TYPE_CODE = 'c', TYPE_UNKNOWN = '?', FLAG_REF = 0x80,
};

bool strIsInterned(KvObject *s) {
    return (reinterpret_cast<KvAsciiStrHeader *>(s)->state & KV_STR_INTERNED_MASK) != 0;
}

// A growable array of plain values in the memory domain; sizes are checked before growing.
template <class T>
struct Array {
    T *items = nullptr;
    Kv_ssize_t count = 0, capacity = 0;
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    // Frees the storage alone. Where the items hold references, their user must release them
    // first, as Reader::dropRefs and the end of Writer::setBody do.
    ~Array() { KvMem_Free(items); }
    // On failure the exception is set and the existing items stay valid, so the caller can still
    // clean them up.
    bool push(T v) {
        if (count == capacity) {
            Kv_ssize_t cap = capacity ? capacity * 2 : 16;
            // Checked before the multiplication, so the byte size passed to the allocator cannot
            // wrap.
            if (cap > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(T))) {
                KvErr_NoMemory();
                return false;
            }
            void *grown = KvMem_Realloc(items, static_cast<size_t>(cap) * sizeof(T));
            if (!grown) {
                KvErr_NoMemory();
                return false;
            }
            items = static_cast<T *>(grown);
            capacity = cap;
        }
        items[count++] = v;
        return true;
    }
};

// Identity table of the shared-object check: object -> provisional index * 4 | bits. Holds a
// strong reference to each key, so addresses are not reused while the table lives.
struct RefTable {
    struct Slot {
        KvObject *key;
        uint64_t value;
    };
    Slot *slots = nullptr;
    Kv_ssize_t mask = 0, used = 0;
    RefTable() = default;
    RefTable(const RefTable &) = delete;
    RefTable &operator=(const RefTable &) = delete;
    // The null test covers a table that was never initialised, which is the case for format
    // versions below 3.
    ~RefTable() {
        for (Kv_ssize_t i = 0; slots && i <= mask; ++i) Kv_XDECREF(slots[i].key);
        KvMem_Free(slots);
    }
    // The low address bits hardly vary between heap objects, so they are shifted out, and higher
    // bits are mixed in to spread nearby allocations.
    static size_t hashOf(KvObject *o) {
        uintptr_t x = reinterpret_cast<uintptr_t>(o);
        return static_cast<size_t>((x >> 4) ^ (x >> 16));
    }
    // Must succeed before find or insert is called. Zeroed memory makes every key null, which is
    // the mark of an empty slot. No exception is set on failure; that is left to the caller.
    bool init() {
        slots = static_cast<Slot *>(KvMem_Calloc(16, sizeof(Slot)));
        if (!slots) return false;
        // The slot count is a power of two and mask is one less, so masking replaces a modulo.
        mask = 15;
        return true;
    }
    // Linear probing stops at the first empty slot. There is one, because insert keeps the table
    // below two thirds full, and nothing is removed, so no gap can hide a key.
    Slot *find(KvObject *o) {
        for (size_t i = hashOf(o) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == o) return &slots[i];
            if (slots[i].key == nullptr) return nullptr;
        }
    }
    // Entries are placed again under the wider mask. The references move along with the keys, so
    // no counts change. On failure the old table remains intact.
    bool grow() {
        Kv_ssize_t n = (mask + 1) * 2;
        if (n > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Slot))) return false;
        auto *fresh = static_cast<Slot *>(KvMem_Calloc(static_cast<size_t>(n), sizeof(Slot)));
        if (!fresh) return false;
        for (Kv_ssize_t i = 0; i <= mask; ++i) {
            if (!slots[i].key) continue;
            size_t j = hashOf(slots[i].key) & (n - 1);
            while (fresh[j].key) j = (j + 1) & (n - 1);
            // Slot pointers obtained from find are invalid after this; endShared therefore looks
            // its object up again.
            fresh[j] = slots[i];
        }
        KvMem_Free(slots);
        slots = fresh;
        mask = n - 1;
        return true;
    }
    bool insert(KvObject *o, uint64_t value) {
        // With 16 slots the tenth key still fits (30 < 32) and the eleventh (33 >= 32) doubles the
        // table first. The key must not be present already, as no search for it is made.
        if ((used + 1) * 3 >= (mask + 1) * 2 && !grow()) return false;
        size_t i = hashOf(o) & mask;
        while (slots[i].key) i = (i + 1) & mask;
        Kv_INCREF(o);
        slots[i] = {o, value};
        ++used;
        return true;
    }
};

// Appends records to one growing buffer. The error flag is sticky: once it is set, reserve refuses
// and the later writes do nothing, so callers may carry on and test the flag at the end. The
// finished bytes count only if it is still clear.
struct Writer {
    bool error = false;
    int depth = 0;
    // Selects which record kinds may be written; _KvMarshal_DumpToBytes clamps it before use.
    int version = Kv_MARSHAL_VERSION;
    int allowCode = 1;
    char *buf = nullptr;
    Kv_ssize_t len = 0, cap = 0;
    // Borrowed, and null below version 3, where the format has no back-references.
    RefTable *refs = nullptr;
    // One word per entered object: the offset of its type byte times 2, with bit 0 set once the
    // object is referenced again. finish() overwrites the words with final indices.
    Array<uint64_t> positions;
    Array<int64_t> backrefs;  // offsets of the `r` records

    ~Writer() { KvMem_Free(buf); }

    // Up to 16 MiB the buffer a little more than doubles, beyond that it grows by an eighth, and
    // in both cases by at least n. From empty, a request for 50 bytes gives 1024; the next growth
    // adds 2048, making 3072.
    bool reserve(Kv_ssize_t n) {
        if (error) return false;
        if (cap - len >= n) return true;
        Kv_ssize_t extra = cap <= 0x1000000 ? (n > cap + 1024 ? n : cap + 1024) : (n > cap / 8 ? n : cap / 8);
        if (extra > KV_SSIZE_T_MAX - cap) {
            KvErr_NoMemory();
            error = true;
            return false;
        }
        void *grown = KvMem_Realloc(buf, static_cast<size_t>(cap + extra));
        if (!grown) {
            KvErr_NoMemory();
            error = true;
            return false;
        }
        buf = static_cast<char *>(grown);
        cap += extra;
        return true;
    }
    void byte(unsigned char c) {
        if (reserve(1)) buf[len++] = static_cast<char>(c);
    }
    // A zero size writes nothing, so p is not dereferenced for empty data.
    void raw(const void *p, Kv_ssize_t n) {
        if (n > 0 && reserve(n)) {
            memcpy(buf + len, p, static_cast<size_t>(n));
            len += n;
        }
    }
    // Bytes are taken out by shifting, least significant first, so the output does not depend on
    // the host's byte order.
    void int32(int32_t v) {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        raw(b, 4);
    }
    // Carries one 15-bit piece of a large integer in 16 bits.
    void shortDigit(uint32_t d) {
        unsigned char b[2] = {static_cast<unsigned char>(d), static_cast<unsigned char>(d >> 8)};
        raw(b, 2);
    }
    // Copies the bit pattern, so NaN payloads and the sign of zero survive.
    void rawDouble(double d) {
        uint64_t bits;
        memcpy(&bits, &d, 8);
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
        raw(b, 8);
    }
    // Used for versions below 2. Seventeen significant digits are enough to get the same double
    // back, and the text is short enough for its one-byte length.
    void textDouble(double d) {
        char *s = KvOS_double_to_string(d, 'g', 17, 0, nullptr);
        if (!s) {
            error = true;
            return;
        }
        size_t n = strlen(s);
        byte(static_cast<unsigned char>(n));
        raw(s, static_cast<Kv_ssize_t>(n));
        KvMem_Free(s);
    }
    // A length or count; above the format's limit the value cannot be written.
    bool size(Kv_ssize_t n) {
        if (n > kMaxCount) {
            fail(KvExc_ValueError, "object too large to marshal");
            return false;
        }
        int32(static_cast<int32_t>(n));
        return true;
    }
    // The first exception wins: later failures while the recursion unwinds do not replace it. The
    // byte goes out before the flag is set, since afterwards nothing can be written.
    void fail(KvObject *exc, const char *msg) {
        byte(TYPE_UNKNOWN);
        if (!error) KvErr_SetString(exc, msg);
        error = true;
    }
    // The format must contain exactly one %s, which receives the type's name.
    void failType(const char *format, KvObject *o) {
        byte(TYPE_UNKNOWN);
        if (!error) KvErr_Format(KvExc_ValueError, format, KV_TYPE(o)->tp_name);
        error = true;
    }

    void value(KvObject *v);
    bool backRef(KvObject *v);
    void endShared(KvObject *v);
    void body(KvObject *v);
    void longBody(KvObject *v);
    void stringBody(KvObject *v);
    void setBody(KvObject *v, bool frozen);
    void codeBody(KvCodeObj *co);
    void finish();
};

// Entry point for every nested value. The singletons are tested before backRef, so they are never
// entered in the table or flagged; all else is either settled by backRef or written in full by
// body. The depth must be restored on each way out.
void Writer::value(KvObject *v) {
    if (error) return;
    if (++depth > kMaxDepth) {
        --depth;
        if (!error) KvErr_SetString(KvExc_ValueError, "object too deeply nested to marshal");
        error = true;
        return;
    }
    // The depth limit alone does not bound the machine stack of a thread with a small one.
    if (_Kv_GuardNativeRecursion(_KvThreadState_GET(), " while marshalling")) {
        --depth;
        error = true;
        return;
    }
    // A null pointer is a valid input here and becomes a null record.
    if (v == nullptr) byte(TYPE_NULL);
    else if (v == Kv_None) byte(TYPE_NONE);
    else if (v == KvExc_StopIteration) byte(TYPE_STOPITER);
    else if (v == Kv_Ellipsis) byte(TYPE_ELLIPSIS);
    else if (v == Kv_False) byte(TYPE_FALSE);
    else if (v == Kv_True) byte(TYPE_TRUE);
    else if (!backRef(v)) body(v);
    --depth;
}

// The reader can create these types only after their contents are read, so a reference from inside
// to the object itself could not be resolved. backRef refuses such cycles. Lists and dicts are
// absent because the reader enters them while still empty, so a list may contain itself.
bool isSharedContainer(KvObject *v) {
    return KvTuple_CheckExact(v) || KvCode_Check(v) || KvSlice_Check(v) || KvFrozenDict_CheckExact(v);
}

// Writes `r` for an object seen before; enters a new one. True when `r` was written.
bool Writer::backRef(KvObject *v) {
    // A reference count of 1 means nobody else holds the object, so it cannot turn up a second
    // time and needs no entry.
    if (version < 3 || refs == nullptr || Kv_REFCNT(v) == 1) return false;
    if (RefTable::Slot *s = refs->find(v)) {
        if (s->value & kInProgress) {
            failType("cannot marshal recursion %s objects", v);
            // True here means "nothing more to write": the error is recorded and the caller must
            // not go on to body.
            return true;
        }
        uint64_t index = s->value >> 2;
        // Done on the first repeat only; the bit in the position word tells finish() to flag the
        // original record.
        if (!(s->value & kReferenced)) {
            s->value |= kReferenced;
            positions.items[index] |= 1;
        }
        // The offset must be noted before the type byte is written, as finish() finds the index at
        // offset + 1.
        if (!backrefs.push(len)) {
            error = true;
            return true;
        }
        byte(TYPE_REF);
        // A provisional index, counting all entered objects; finish() replaces it.
        int32(static_cast<int32_t>(index));
        return true;
    }
    if (positions.count >= kMaxCount) {
        fail(KvExc_ValueError, "too many objects");
        return true;
    }
    uint64_t index = static_cast<uint64_t>(positions.count);
    // len is where body will put the type byte, so nothing may be written between here and that
    // byte.
    if (!positions.push(static_cast<uint64_t>(len) * 2) ||
        !refs->insert(v, index * 4 | (isSharedContainer(v) ? kInProgress : 0))) {
        // push has set an exception if it failed, insert has not.
        if (!KvErr_Occurred()) KvErr_NoMemory();
        error = true;
        return true;
    }
    return false;
}

// Called once the contents are complete; from then on the object may be referenced. Objects with a
// single reference were never entered, hence the null test.
void Writer::endShared(KvObject *v) {
    if (refs == nullptr) return;
    if (RefTable::Slot *s = refs->find(v)) s->value &= ~kInProgress;
}

void Writer::longBody(KvObject *v) {
    int overflow = 0;
    Kv_long small = KvLong_AsLongAndOverflow(v, &overflow);
    // -1 is both a valid value and the error marker, so the pending exception decides.
    if (!overflow && !(small == -1 && KvErr_Occurred())) {
        byte(TYPE_INT);
        int32(small);
        return;
    }
    // Drops whatever the failed conversion may have left before the digits are written.
    KvErr_Clear();
    KvLongObject *lv = kv::asLong(v);
    Kv_ssize_t n30 = kv::longDigitCount(lv);
    const kv::digit *d = lv->long_value.ob_digit;
    // 15-bit pieces: two per lower 30-bit digit, then the top digit's pieces.
    kv::digit top = d[n30 - 1];
    Kv_ssize_t topPieces = 0;
    for (kv::digit t = top; t != 0; t >>= 15) ++topPieces;
    // Tests the count before it is computed, so 2 * (n30 - 1) + topPieces stays within kMaxCount.
    if (n30 - 1 > (kMaxCount - topPieces) / 2) {
        fail(KvExc_ValueError, "int too large to marshal");
        return;
    }
    // For 2**70 the 30-bit digits are 0, 0, 1024. The top digit needs one piece, so the count is 2
    // * 2 + 1 = 5 and the pieces are 0, 0, 0, 0, 1024.
    Kv_ssize_t count = 2 * (n30 - 1) + topPieces;
    byte(TYPE_LONG);
    // The sign of the number is carried by the count: -(2**70) stores -5 with the same pieces.
    int32(static_cast<int32_t>(kv::longIsNegative(lv) ? -count : count));
    for (Kv_ssize_t i = 0; i < n30 - 1; ++i) {
        shortDigit(d[i] & 0x7FFF);
        shortDigit(d[i] >> 15);
    }
    // Stops when no bits are left, so a zero top piece is not written; the reader rejects one as
    // unnormalized.
    for (kv::digit t = top; t != 0; t >>= 15) shortDigit(t & 0x7FFF);
}

// From version 4 ASCII text is stored as is, with a one-byte length below 256 characters.
// Everything else goes out as UTF-8, and each form has an interned twin so that the reader knows
// to intern the string.
void Writer::stringBody(KvObject *v) {
    bool interned = strIsInterned(v);
    if (version >= 4 && _KvUnicode_IS_ASCII(v)) {
        Kv_ssize_t n = KvUnicode_GET_LENGTH(v);
        const char *data = static_cast<const char *>(KvUnicode_DATA(v));
        if (n < 256) {
            byte(interned ? TYPE_SHORT_ASCII_INTERNED : TYPE_SHORT_ASCII);
            byte(static_cast<unsigned char>(n));
        } else {
            byte(interned ? TYPE_ASCII_INTERNED : TYPE_ASCII);
            if (!size(n)) return;
        }
        raw(data, n);
        return;
    }
    // Lets lone surrogates through; the reader decodes with the same handler, so such strings
    // survive the trip.
    KvObject *utf8 = _KvUnicode_AsUTF8String(v, "surrogatepass");
    if (!utf8) {
        error = true;
        return;
    }
    // Before version 3 the interned state is dropped and the plain form is used.
    byte(version >= 3 && interned ? TYPE_INTERNED : TYPE_UNICODE);
    if (size(KvBytes_GET_SIZE(utf8))) raw(KvBytes_AS_STRING(utf8), KvBytes_GET_SIZE(utf8));
    Kv_DECREF(utf8);
}

struct SetItem {
    KvObject *bytes;  // the element's own serialisation
    Kv_ssize_t index;
    KvObject *elem;
};

// Compares the common prefix, then puts the shorter serialisation first. The iteration index
// breaks the remaining ties, because qsort promises no order for equal items.
int compareSetItems(const void *a, const void *b) {
    auto *x = static_cast<const SetItem *>(a);
    auto *y = static_cast<const SetItem *>(b);
    Kv_ssize_t nx = KvBytes_GET_SIZE(x->bytes), ny = KvBytes_GET_SIZE(y->bytes);
    int c = memcmp(KvBytes_AS_STRING(x->bytes), KvBytes_AS_STRING(y->bytes), static_cast<size_t>(nx < ny ? nx : ny));
    if (c) return c;
    if (nx != ny) return nx < ny ? -1 : 1;
    return x->index < y->index ? -1 : x->index > y->index ? 1 : 0;
}

// Elements are ordered by their own serialised bytes, so the output does not depend on the
// order in which the set happens to iterate.
void Writer::setBody(KvObject *v, bool frozen) {
    Kv_ssize_t n = KvSet_Size(v);
    byte(frozen ? TYPE_FROZENSET : TYPE_SET);
    if (!size(n) || error) return;
    Array<SetItem> items;
    Kv_ssize_t pos = 0;
    KvObject *key;
    Kv_hash_t hash;
    bool ok = true;
    // Yields a new reference to the element, which items then owns until the cleanup at the end.
    while (ok && _KvSet_NextEntryRef(v, &pos, &key, &hash)) {
        // Each element is dumped alone with a fresh reference table, so its sort key does not
        // depend on what the stream already contains. These bytes serve for sorting only; the real
        // records are written below and may use back-references. Nested sets are therefore
        // serialised repeatedly.
        KvObject *bytes = _KvMarshal_DumpToBytes(key, version, allowCode);
        if (!bytes || !items.push({bytes, items.count, key})) {
            // Neither reference has reached items on this path, so both are released here.
            Kv_XDECREF(bytes);
            Kv_DECREF(key);
            ok = false;
            break;
        }
        // Dumping an element can run other code, audit hooks for one, which may alter the set; the
        // count already written would then be wrong.
        if (KvSet_Size(v) != n) {
            KvErr_SetString(KvExc_RuntimeError, "set changed size during iteration");
            ok = false;
        }
    }
    if (ok && items.count != n) {
        KvErr_SetString(KvExc_RuntimeError, "set changed size during iteration");
        ok = false;
    }
    if (ok) {
        // An empty set has no item array at all, and qsort must not be handed null.
        if (items.count > 1)
            qsort(items.items, static_cast<size_t>(items.count), sizeof(SetItem), compareSetItems);
        for (Kv_ssize_t i = 0; i < items.count; ++i) value(items.items[i].elem);
    } else {
        error = true;
    }
    // Runs on success and failure alike, and covers exactly the elements that were pushed.
    for (Kv_ssize_t i = 0; i < items.count; ++i) {
        Kv_DECREF(items.items[i].bytes);
        Kv_DECREF(items.items[i].elem);
    }
}

// The field order is the format: five integers, eight values, the first line number and two more
// values. Reader::code reads them in the same sequence, so a change here must be made there too.
void Writer::codeBody(KvCodeObj *co) {
    // Fetched before the type byte goes out, since backRef has noted the current offset for this
    // record and a failure must leave nothing half written.
    KvObject *code = _KvCode_UnspecializedBytes(co);
    if (!code) {
        error = true;
        return;
    }
    byte(TYPE_CODE);
    int32(co->co_argcount);
    int32(co->co_posonlyargcount);
    int32(co->co_kwonlyargcount);
    int32(co->co_stacksize);
    int32(co->co_flags);
    value(code);
    value(co->co_consts);
    value(co->co_names);
    value(co->co_localsplusnames);
    value(co->co_slotkinds);
    value(co->co_filename);
    value(co->co_name);
    value(co->co_qualname);
    int32(co->co_firstlineno);
    value(co->co_linetable);
    value(co->co_exceptiontable);
    Kv_DECREF(code);
}

// Writes the full record for an object that backRef did not settle. The exact type tests keep
// subclasses of the built-in types out of these branches, so they reach the buffer branch or the
// final error.
void Writer::body(KvObject *v) {
    if (KvLong_CheckExact(v)) {
        longBody(v);
    } else if (KvFloat_CheckExact(v)) {
        double d = KvFloat_AS_DOUBLE(v);
        if (version > 1) {
            byte(TYPE_BINARY_FLOAT);
            rawDouble(d);
        } else {
            byte(TYPE_FLOAT);
            textDouble(d);
        }
    } else if (KvComplex_CheckExact(v)) {
        KvComplexValue c = reinterpret_cast<KvComplexObj *>(v)->cval;
        if (version > 1) {
            byte(TYPE_BINARY_COMPLEX);
            rawDouble(c.real);
            rawDouble(c.imag);
        } else {
            byte(TYPE_COMPLEX);
            textDouble(c.real);
            textDouble(c.imag);
        }
    } else if (KvBytes_CheckExact(v)) {
        byte(TYPE_STRING);
        if (size(KvBytes_GET_SIZE(v))) raw(KvBytes_AS_STRING(v), KvBytes_GET_SIZE(v));
    } else if (KvUnicode_CheckExact(v)) {
        stringBody(v);
    } else if (KvTuple_CheckExact(v)) {
        Kv_ssize_t n = KvTuple_GET_SIZE(v);
        // The short form has a one-byte count, so 255 items is its limit.
        if (version >= 4 && n < 256) {
            byte(TYPE_SMALL_TUPLE);
            byte(static_cast<unsigned char>(n));
        } else {
            byte(TYPE_TUPLE);
            if (!size(n)) return;
        }
        for (Kv_ssize_t i = 0; i < n; ++i) value(KvTuple_GET_ITEM(v, i));
        // Marks the tuple complete, so that later occurrences become back-references instead of
        // recursion errors.
        endShared(v);
    } else if (KvList_CheckExact(v)) {
        Kv_ssize_t n = KvList_GET_SIZE(v);
        byte(TYPE_LIST);
        if (!size(n)) return;
        // The size is read again on each turn because writing an item may run code that shrinks
        // the list; n limits the items to the count already written.
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(v) && i < n; ++i) value(KvList_GET_ITEM(v, i));
    } else if (KvDict_CheckExact(v) || KvFrozenDict_CheckExact(v)) {
        bool frozen = KvFrozenDict_CheckExact(v);
        if (frozen && version < 6) {
            failType("marshalling %s objects requires version 6 or higher", v);
            return;
        }
        byte(frozen ? TYPE_FROZENDICT : TYPE_DICT);
        Kv_ssize_t pos = 0;
        KvObject *key, *val;
        while (!error && KvDict_Next(v, &pos, &key, &val)) {
            // Holds the pair while it is written, so that a change to the dict in the meantime
            // cannot free it.
            Kv_INCREF(key);
            Kv_INCREF(val);
            value(key);
            value(val);
            Kv_DECREF(key);
            Kv_DECREF(val);
        }
        // Dict records carry no count: a null record in the place of a key ends them.
        byte(TYPE_NULL);
        if (frozen) endShared(v);
    } else if (KvSet_CheckExact(v) || KvFrozenSet_CheckExact(v)) {
        setBody(v, KvFrozenSet_CheckExact(v));
    } else if (KvCode_Check(v)) {
        if (!allowCode) {
            fail(KvExc_ValueError, "marshalling code objects is disallowed");
            return;
        }
        codeBody(reinterpret_cast<KvCodeObj *>(v));
        endShared(v);
    } else if (KV_TYPE(v)->tp_as_buf && KV_TYPE(v)->tp_as_buf->bf_getbuffer) {
        KvBufferView view;
        // Objects that merely export a buffer are written as plain bytes, so reading them back
        // gives a bytes object and not the original type.
        if (KvObject_GetBuffer(v, &view, KvBUF_SIMPLE) < 0) {
            byte(TYPE_UNKNOWN);
            error = true;
            return;
        }
        byte(TYPE_STRING);
        if (size(view.byte_len)) raw(view.data, view.byte_len);
        // Released even if size() refused the length.
        KvBuffer_Release(&view);
    } else if (KvSlice_Check(v)) {
        if (version < 5) {
            failType("marshalling %s objects requires version 5 or higher", v);
            return;
        }
        auto *s = reinterpret_cast<KvSliceObj *>(v);
        byte(TYPE_SLICE);
        value(s->start);
        value(s->stop);
        value(s->step);
        endShared(v);
    } else {
        failType("cannot marshal %s objects", v);
    }
}

// Sets the reference flag on exactly the objects referenced again and renumbers the `r`
// records to the indices the reader will give them.
void Writer::finish() {
    // k is the number of flagged objects so far, which is the index the reader gives the next one.
    // With three entered objects of which the second and third are referenced, the words become 0,
    // 0 and 1. The first one's number is unused, as no `r` record names it.
    uint64_t k = 0;
    for (Kv_ssize_t i = 0; i < positions.count; ++i) {
        uint64_t word = positions.items[i];
        // The upper bits of the word are the offset of the type byte.
        if (word & 1) buf[word >> 1] = static_cast<char>(static_cast<unsigned char>(buf[word >> 1]) | FLAG_REF);
        positions.items[i] = k;
        k += word & 1;
    }
    for (Kv_ssize_t i = 0; i < backrefs.count; ++i) {
        // Skips the `r` byte to reach the four index bytes.
        int64_t at = backrefs.items[i] + 1;
        uint32_t provisional = static_cast<unsigned char>(buf[at]) | static_cast<unsigned char>(buf[at + 1]) << 8 |
                               static_cast<unsigned char>(buf[at + 2]) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(buf[at + 3])) << 24;
        // Must follow the loop above, which turned each position word into a final index.
        uint64_t final = positions.items[provisional];
        for (int b = 0; b < 4; ++b) buf[at + b] = static_cast<char>(final >> (8 * b));
    }
}

// ---- reader -------------------------------------------------------------------------------

bool isAscii(const unsigned char *b, Kv_ssize_t n) {
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (b[i] >= 0x80) return false;
    return true;
}

// The argument must be a tuple already; codeFieldsFit tests that first.
bool allExactStr(KvObject *tuple) {
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(tuple); ++i)
        if (!KvUnicode_CheckExact(KvTuple_GET_ITEM(tuple, i))) return false;
    return true;
}

// Whether a code object's fields read from the data have the kinds and signs the code
// constructor takes. Altered data can put any value anywhere: a field of the wrong kind is
// bad data (ValueError), not a caller's mistake. Names, slot names included, are strings.
bool codeFieldsFit(const KvCodeBuildRecord &r, bool rawCode) {
    // The order of the tests matters: sizes are taken and tuples walked only after the type checks
    // to their left have passed. There must be one kind byte per slot name. With rawCode the
    // instructions are not held in an object, so r.code is null and is not looked at.
    return r.argcount >= r.posonlyargcount && r.posonlyargcount >= 0 && r.kwonlyargcount >= 0 &&
           r.stacksize >= 0 && r.flags >= 0 && (rawCode || KvBytes_Check(r.code)) && KvTuple_Check(r.consts) &&
           KvTuple_Check(r.names) && KvTuple_Check(r.slotnames) && KvBytes_Check(r.slotkinds) &&
           KvTuple_GET_SIZE(r.slotnames) == KvBytes_GET_SIZE(r.slotkinds) && KvUnicode_Check(r.filename) &&
           KvUnicode_Check(r.name) && KvUnicode_Check(r.qualname) && KvBytes_Check(r.linetable) &&
           KvBytes_Check(r.exceptiontable) && allExactStr(r.names) && allExactStr(r.slotnames);
}


// Decodes from exactly one source: memory, a C stream or an object with readinto. Everything is
// fetched through bytes(), so the record code does not know which one is in use. The sources are
// borrowed; the destructor releases only the reference table and the scratch buffer.
struct Reader {
    const unsigned char *ptr = nullptr, *end = nullptr;  // memory source
    FILE *fp = nullptr;                                   // stream source
    KvObject *readable = nullptr;                         // object with read()
    // Holds the latest read from a stream or file object. A pointer returned by bytes() is
    // therefore valid only until the next read, and values must be copied out before that.
    char *buf = nullptr;
    Kv_ssize_t bufSize = 0;
    Array<KvObject *> refs;  // strong references; null while an object is being read
    int depth = 0;
    int allowCode = 1;
    bool trusted = false;  // built-in data from our own build tool: the bytecode check is skipped

    ~Reader() {
        dropRefs();
        KvMem_Free(buf);
    }
    // Slots may be null if decoding stopped inside a container, hence the XDECREF.
    void dropRefs() {
        for (Kv_ssize_t i = 0; i < refs.count; ++i) Kv_XDECREF(refs.items[i]);
        refs.count = 0;
    }

    // Grows to exactly n and never shrinks, so small reads after a large one reuse the space.
    bool growBuffer(Kv_ssize_t n) {
        if (n < 0) {
            KvErr_NoMemory();
            return false;
        }
        if (bufSize >= n) return true;
        void *grown = KvMem_Realloc(buf, static_cast<size_t>(n ? n : 1));
        if (!grown) {
            KvErr_NoMemory();
            return false;
        }
        buf = static_cast<char *>(grown);
        bufSize = n;
        return true;
    }
    void streamFailure() {
        // Separates a real I/O error from a plain end of file. If a signal handler raised, its
        // exception is kept in place of the errno one.
        if (ferror(fp)) {
            if (KvErr_CheckSignals() == 0) KvErr_SetFromErrno(KvExc_OSError);
        } else {
            KvErr_SetString(KvExc_EOFError, "EOF read where not expected");
        }
    }
    // Also true when no source is set at all, as with null data of length 0, so that such input is
    // reported as too short.
    bool fromMemory() const { return ptr || (!fp && !readable); }
    // n bytes of input, or null with the error set. Reading from memory is most of the
    // work of loading code, so that case is kept small enough to inline.
    const unsigned char *bytes(Kv_ssize_t n) {
        // Compares the remaining length with n instead of forming ptr + n, which could go past the
        // end of the buffer for a large n.
        if (ptr && n >= 0 && end - ptr >= n) [[likely]] {
            const unsigned char *r = ptr;
            ptr += n;
            return r;
        }
        return bytesSlow(n);
    }
    [[gnu::noinline]] const unsigned char *bytesSlow(Kv_ssize_t n) {
        if (fromMemory()) {
            if (n < 0 || end - ptr < n) {
                KvErr_SetString(KvExc_EOFError, "marshal data too short");
                return nullptr;
            }
            const unsigned char *r = ptr;
            ptr += n;
            return r;
        }
        // A negative size is refused here for the two file sources.
        if (!growBuffer(n)) return nullptr;
        if (fp) {
            if (n > 0 && fread(buf, 1, static_cast<size_t>(n), fp) != static_cast<size_t>(n)) {
                streamFailure();
                return nullptr;
            }
            return reinterpret_cast<const unsigned char *>(buf);
        }
        // A readable object fills n bytes of our buffer through readinto, so the file stays
        // just after the value and no bytes object is made per read.
        KvObject *view = KvMemoryView_FromMemory(buf, n, KvBUF_WRITE);
        if (!view) return nullptr;
        KvObject *res = KvObject_CallMethod(readable, "readinto", "O", view);
        Kv_DECREF(view);
        if (!res) return nullptr;
        Kv_ssize_t got = KvNumber_AsSsize_t(res, KvExc_ValueError);
        Kv_DECREF(res);
        // -1 can be a returned number as well as a conversion failure, so the pending exception is
        // asked.
        if (got == -1 && KvErr_Occurred()) return nullptr;
        if (got > n) {
            KvErr_Format(KvExc_ValueError, "read() returned too much data: %zd bytes requested, %zd returned", n, got);
            return nullptr;
        }
        // A short readinto counts as the end of the input and is not retried.
        if (got < n) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_EOFError, "EOF read where not expected");
            return nullptr;
        }
        return reinterpret_cast<const unsigned char *>(buf);
    }
    // The bytes are combined as unsigned values, since shifting a set bit into the sign of an int
    // would be undefined.
    bool int32(int32_t *out) {
        const unsigned char *b = bytes(4);
        if (!b) return false;
        *out = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        return true;
    }
    // Rebuilds the bit pattern from the last byte down, the reverse of Writer::rawDouble.
    bool rawDouble(double *out) {
        const unsigned char *b = bytes(8);
        if (!b) return false;
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
        memcpy(out, &bits, 8);
        return true;
    }
    bool textDouble(double *out) {
        const unsigned char *nb = bytes(1);
        if (!nb) return false;
        // Copied out before the next read, which may overwrite the byte nb points to.
        int n = nb[0];
        const unsigned char *t = bytes(n);
        if (!t) return false;
        // The length byte is at most 255, which leaves room for the terminator.
        char text[256];
        memcpy(text, t, static_cast<size_t>(n));
        text[n] = '\0';
        char *stop = nullptr;
        double d = KvOS_string_to_double(text, &stop, nullptr);
        if (d == -1.0 && KvErr_Occurred()) return false;
        // The whole text must be a number: "1.5x" and an empty text are both refused.
        if (n == 0 || stop != text + n) {
            KvErr_Format(KvExc_ValueError, "could not convert string to float: '%.200s'", text);
            return false;
        }
        *out = d;
        return true;
    }

    // Reference-table helpers; index -1 means "not flagged". A reserved slot stays null
    // until its object is complete, so a reference to it is refused as invalid.
    Kv_ssize_t reserve(bool flag) {
        // Called before the contents are read, so that slot numbers follow the order in which
        // flagged records begin; finish() numbers them the same way. Returns -2 on failure, which
        // callers must tell apart from -1.
        if (!flag) return -1;
        Kv_ssize_t n = refs.count;
        if (n >= 0x7FFFFFFE) {
            KvErr_SetString(KvExc_ValueError, "bad marshal data (index list too large)");
            return -2;
        }
        if (!refs.push(nullptr)) return -2;
        return n;
    }
    // The table takes a reference of its own. A null object passes straight through, so a
    // constructor's result can be handed in without a test.
    KvObject *fill(Kv_ssize_t index, KvObject *o) {
        if (o && index >= 0) refs.items[index] = Kv_NewRef(o);
        return o;
    }
    // For objects that are complete at once, and for lists, dicts and sets that are entered while
    // empty. Consumes o if the table cannot grow, so the caller has nothing to release.
    KvObject *enter(bool flag, KvObject *o) {
        if (o && flag) {
            if (!refs.push(o)) {
                Kv_DECREF(o);
                return nullptr;
            }
            Kv_INCREF(o);
        }
        return o;
    }

    KvObject *value();
    KvObject *valueBody(int code, bool flag);
    KvObject *longValue(bool flag);
    KvObject *code(bool flag);
};

// Returns a new reference, or null. Null without an exception means that a null record was read;
// the callers must check for an exception to tell this from a failure.
KvObject *Reader::value() {
    // Most records of our own data are names, back-references and None: they are read here,
    // without setting up the general reader's large frame. Anything unusual (a short input,
    // a bad reference, the depth limit) takes the general path, which reports it.
    if (trusted && ptr && end - ptr >= 2 && depth < kMaxDepth) {
        unsigned char type = ptr[0];
        if ((type & 0x7F) == TYPE_SHORT_ASCII_INTERNED) {
            Kv_ssize_t n = ptr[1];
            // Strings of zero or one character are left to the general path, as valueBody also
            // skips the direct lookup for them.
            if (n >= 2 && end - ptr - 2 >= n) {
                KvObject *s = _KvUnicode_InternAscii(_KvInterpreterState_GET(),
                                                     reinterpret_cast<const char *>(ptr + 2), n, 1);
                if (!s) return nullptr;
                ptr += 2 + n;
                return enter((type & FLAG_REF) != 0, s);
            }
        } else if (type == TYPE_REF && end - ptr >= 5) {
            uint32_t index = static_cast<uint32_t>(ptr[1]) | static_cast<uint32_t>(ptr[2]) << 8 |
                             static_cast<uint32_t>(ptr[3]) << 16 | static_cast<uint32_t>(ptr[4]) << 24;
            // A null slot belongs to an object still being read; the general path then reports the
            // bad reference.
            if (index < static_cast<uint64_t>(refs.count) && refs.items[index] != nullptr) {
                ptr += 5;
                return Kv_NewRef(refs.items[index]);
            }
        } else if (type == TYPE_NONE) {
            ++ptr;
            return Kv_NewRef(Kv_None);
        }
    }
    const unsigned char *tb = bytes(1);
    if (!tb) {
        // Rewords the message for input that ends between records; other errors, such as a failed
        // read, are kept.
        if (KvErr_ExceptionMatches(KvExc_EOFError)) {
            KvErr_Clear();
            KvErr_SetString(KvExc_EOFError, "EOF read where object expected");
        }
        return nullptr;
    }
    int type = tb[0];
    // Matches the writer's limit, so whatever it accepted for depth can be read back.
    if (++depth > kMaxDepth) {
        --depth;
        KvErr_SetString(KvExc_ValueError, "recursion limit exceeded");
        return nullptr;
    }
    // Our own built-in data nests a few levels only; anything else may nest to kMaxDepth.
    if (!trusted && _Kv_GuardNativeRecursion(_KvThreadState_GET(), " while unmarshalling")) {
        --depth;
        return nullptr;
    }
    KvObject *r = valueBody(type & 0x7F, (type & FLAG_REF) != 0);
    --depth;
    return r;
}

// Joins the 15-bit pieces written by longBody into 30-bit digits, two at a time. Five pieces 0, 0,
// 0, 0, 1024 give the digits 0, 0, 1024, which is 2**70; a negative count makes the number
// negative.
KvObject *Reader::longValue(bool flag) {
    int32_t n;
    if (!int32(&n)) return nullptr;
    // No valid record has this count, since the writer stops at 0x7FFFFFFF pieces in either sign.
    if (n == INT32_MIN) {
        KvErr_SetString(KvExc_ValueError, "bad marshal data (long size out of range)");
        return nullptr;
    }
    Kv_ssize_t count = n < 0 ? -static_cast<Kv_ssize_t>(n) : n;
    Kv_ssize_t n30 = (count + 1) / 2;
    Array<kv::digit> digits;
    for (Kv_ssize_t i = 0; i < count; i += 2) {
        // The digit array grows as pieces arrive, so a huge count in short data fails on reading
        // rather than on a huge allocation.
        const unsigned char *b = bytes(i + 1 < count ? 4 : 2);
        if (!b) return nullptr;
        uint32_t lo = b[0] | b[1] << 8;
        uint32_t hi = i + 1 < count ? static_cast<uint32_t>(b[2] | b[3] << 8) : 0;
        if (lo > 0x7FFF || hi > 0x7FFF) {
            KvErr_SetString(KvExc_ValueError, "bad marshal data (digit out of range in long)");
            return nullptr;
        }
        // The last piece is the most significant one and must not be zero, so that each number has
        // a single encoding.
        if (i + 2 >= count && (i + 1 < count ? hi : lo) == 0) {
            KvErr_SetString(KvExc_ValueError, "bad marshal data (unnormalized long data)");
            return nullptr;
        }
        if (!digits.push(lo | hi << 15)) return nullptr;
    }
    (void)n30;
    return enter(flag, _KvLong_FromDigits(n < 0, digits.count, digits.items));
}

// Reads the fields in the order Writer::codeBody writes them. All paths after the slot is reserved
// leave through done, where the collected objects are released; the new code object keeps what it
// needs by itself.
KvObject *Reader::code(bool flag) {
    if (!allowCode) {
        KvErr_SetString(KvExc_ValueError, "unmarshalling code objects is disallowed");
        return nullptr;
    }
    Kv_ssize_t slot = reserve(flag);
    if (slot == -2) return nullptr;
    // Everything used after the labels is declared ahead of the first goto, because C++ does not
    // allow a jump past an initialised variable.
    KvCodeBuildRecord rec{};
    KvObject *objs[10] = {};
    KvObject *result = nullptr;
    // Our own data keeps the instructions as a plain bytes record: they are copied straight
    // from the input into the code object instead of through a bytes object of their own.
    const char *rawCode = nullptr;
    Kv_ssize_t rawSize = 0;
    int32_t ints[5];
    for (int i = 0; i < 5; ++i)
        if (!int32(&ints[i])) goto done;
    rec.argcount = ints[0];
    rec.posonlyargcount = ints[1];
    rec.kwonlyargcount = ints[2];
    rec.stacksize = ints[3];
    rec.flags = ints[4];
    // The match is on the unflagged type byte. A flagged bytes record needs a reference slot and
    // so goes through value().
    if (trusted && ptr && ptr < end && *ptr == TYPE_STRING) {
        ++ptr;
        int32_t n;
        if (!int32(&n)) goto done;
        // A negative size gives null without an exception, which is why the branch below sets one
        // itself.
        const unsigned char *b = n >= 0 ? bytes(n) : nullptr;
        if (!b) {
            if (!KvErr_Occurred())
                KvErr_SetString(KvExc_ValueError, "bad marshal data (bytes object size out of range)");
            goto done;
        }
        // Points into the input, which stays in place during the whole read; no scratch buffer is
        // involved for a memory source.
        rawCode = reinterpret_cast<const char *>(b);
        rawSize = n;
    } else if (!(objs[0] = value())) {
        goto null_item;
    }
    for (int i = 1; i < 8; ++i) {
        objs[i] = value();
        if (!objs[i]) goto null_item;
    }
    if (!int32(&rec.firstlineno)) goto done;
    for (int i = 8; i < 10; ++i) {
        objs[i] = value();
        if (!objs[i]) goto null_item;
    }
    rec.code = objs[0];
    rec.consts = objs[1];
    rec.names = objs[2];
    rec.slotnames = objs[3];
    rec.slotkinds = objs[4];
    rec.filename = objs[5];
    rec.name = objs[6];
    rec.qualname = objs[7];
    rec.linetable = objs[8];
    rec.exceptiontable = objs[9];
    // Marshalled code comes from files anyone may have altered: it runs only once checked.
    // Frozen modules are made by our build tool and trusted like the native code around them.
    if (!codeFieldsFit(rec, rawCode != nullptr)) {
        KvErr_SetString(KvExc_ValueError, "bad marshal data (code object field of the wrong kind)");
        goto done;
    }
    // The slot is filled only with the finished object, so a reference to the code object from its
    // own fields is rejected. Data read without the trusted flag must pass both the argument check
    // and the bytecode check before construction.
    if (rawCode)
        result = fill(slot, reinterpret_cast<KvObject *>(_KvCode_NewFromInstructions(&rec, rawCode, rawSize)));
    else if (_KvCode_CheckConstructorArgs(&rec) == 0 && (trusted || _KvCode_CheckBytecode(&rec) == 0))
        result = fill(slot, reinterpret_cast<KvObject *>(_KvCode_NewFromConstructor(&rec)));
    goto done;
null_item:
    // value() returned null for a null record, which no field of a code object may be.
    if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "NULL object in marshal data for code object");
done:
    for (KvObject *o : objs) Kv_XDECREF(o);
    return result;
}

// Receives the type with bit 7 stripped and returns a new reference. The singletons ignore the
// flag and take no slot, in line with the writer, which does not flag them. Containers that can
// refer to themselves are entered before their items, the others reserve a slot and fill it at the
// end.
KvObject *Reader::valueBody(int type, bool flag) {
    switch (type) {
        case TYPE_NULL:
            // No exception is set: a dict takes this as its end, while the other containers turn
            // it into an error.
            return nullptr;
        case TYPE_NONE:
            return Kv_NewRef(Kv_None);
        case TYPE_FALSE:
            return Kv_NewRef(Kv_False);
        case TYPE_TRUE:
            return Kv_NewRef(Kv_True);
        case TYPE_STOPITER:
            return Kv_NewRef(KvExc_StopIteration);
        case TYPE_ELLIPSIS:
            return Kv_NewRef(Kv_Ellipsis);
        case TYPE_INT: {
            int32_t v;
            if (!int32(&v)) return nullptr;
            return enter(flag, KvLong_FromLong(v));
        }
        case TYPE_INT64: {
            const unsigned char *b = bytes(8);
            if (!b) return nullptr;
            uint64_t u = 0;
            for (int i = 7; i >= 0; --i) u = u << 8 | b[i];
            return enter(flag, KvLong_FromLongLong(static_cast<long long>(u)));
        }
        case TYPE_LONG:
            return longValue(flag);
        case TYPE_FLOAT:
        case TYPE_BINARY_FLOAT: {
            double d;
            if (!(type == TYPE_FLOAT ? textDouble(&d) : rawDouble(&d))) return nullptr;
            return enter(flag, KvFloat_FromDouble(d));
        }
        case TYPE_COMPLEX:
        case TYPE_BINARY_COMPLEX: {
            double re, im;
            if (type == TYPE_COMPLEX ? !(textDouble(&re) && textDouble(&im)) : !(rawDouble(&re) && rawDouble(&im)))
                return nullptr;
            return enter(flag, KvComplex_FromDoubles(re, im));
        }
        case TYPE_STRING: {
            int32_t n;
            if (!int32(&n)) return nullptr;
            // Refused here with a message of its own, before the size could reach the reading
            // code.
            if (n < 0) {
                KvErr_SetString(KvExc_ValueError, "bad marshal data (bytes object size out of range)");
                return nullptr;
            }
            const unsigned char *b = bytes(n);
            if (!b) return nullptr;
            return enter(flag, KvBytes_FromStringAndSize(reinterpret_cast<const char *>(b), n));
        }
        case TYPE_UNICODE:
        case TYPE_INTERNED:
        case TYPE_ASCII:
        case TYPE_ASCII_INTERNED:
        case TYPE_SHORT_ASCII:
        case TYPE_SHORT_ASCII_INTERNED: {
            Kv_ssize_t n;
            if (type == TYPE_SHORT_ASCII || type == TYPE_SHORT_ASCII_INTERNED) {
                const unsigned char *nb = bytes(1);
                if (!nb) return nullptr;
                n = nb[0];
            } else {
                int32_t n32;
                if (!int32(&n32)) return nullptr;
                if (n32 < 0) {
                    KvErr_SetString(KvExc_ValueError, "bad marshal data (string size out of range)");
                    return nullptr;
                }
                n = n32;
            }
            const unsigned char *b = bytes(n);
            if (!b) return nullptr;
            KvObject *s;
            // A record may claim to be ASCII and still contain other bytes. Those fail the test
            // and are decoded as Latin-1 below, then interned.
            if ((type == TYPE_ASCII_INTERNED || type == TYPE_SHORT_ASCII_INTERNED) && n >= 2 &&
                (trusted || isAscii(b, n))) {
                // Most names of a module are interned already: find them without a new str.
                s = _KvUnicode_InternAscii(_KvInterpreterState_GET(), reinterpret_cast<const char *>(b), n, 1);
                if (!s) return nullptr;
                return enter(flag, s);
            }
            if (type == TYPE_UNICODE || type == TYPE_INTERNED)
                s = n == 0 ? KvUnicode_FromStringAndSize("", 0)
                           : KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(b), n, "surrogatepass");
            else if (trusted && n > 0)
                s = _KvUnicode_FromASCIIBuffer(reinterpret_cast<const char *>(b), n);   // our writer checked
            else
                s = KvUnicode_DecodeLatin1(reinterpret_cast<const char *>(b), n, nullptr);
            if (!s) return nullptr;
            // Works on the address of s, so the string entered and returned is the one left there
            // by the call.
            if (type == TYPE_INTERNED || type == TYPE_ASCII_INTERNED || type == TYPE_SHORT_ASCII_INTERNED)
                KvUnicode_InternImmortal(&s);
            return enter(flag, s);
        }
        case TYPE_TUPLE:
        case TYPE_SMALL_TUPLE: {
            Kv_ssize_t n;
            if (type == TYPE_SMALL_TUPLE) {
                const unsigned char *nb = bytes(1);
                if (!nb) return nullptr;
                n = nb[0];
            } else {
                int32_t n32;
                if (!int32(&n32)) return nullptr;
                if (n32 < 0) {
                    KvErr_SetString(KvExc_ValueError, "bad marshal data (tuple size out of range)");
                    return nullptr;
                }
                n = n32;
            }
            // Reserved ahead of the items, which may themselves be flagged and then get higher
            // numbers.
            Kv_ssize_t slot = reserve(flag);
            if (slot == -2) return nullptr;
            // Items take at least a byte each: a count the rest of an in-memory input cannot
            // hold is short data. A stream's remaining length is unknown, so a large count
            // is collected as the items arrive rather than allocated up front.
            if (fromMemory() && n > end - ptr) {
                KvErr_SetString(KvExc_EOFError, "marshal data too short");
                return nullptr;
            }
            if (!fromMemory() && n > kStreamTupleReserve) {
                KvObject *items = KvList_New(0);
                if (!items) return nullptr;
                for (Kv_ssize_t i = 0; i < n; ++i) {
                    KvObject *item = value();
                    int rc = item ? KvList_Append(items, item) : -1;
                    Kv_XDECREF(item);
                    // A null item without an exception is a null record; it must still end in an
                    // error, because the caller would otherwise mistake the result for one.
                    if (rc < 0) {
                        if (!KvErr_Occurred())
                            KvErr_SetString(KvExc_TypeError, "NULL object in marshal data for tuple");
                        Kv_DECREF(items);
                        return nullptr;
                    }
                }
                // The list is emptied into the tuple, so only the bare list object is left to
                // release.
                KvObject *t = _KvList_AsTupleAndClear(items);
                Kv_DECREF(items);
                return fill(slot, t);
            }
            KvObject *t = KvTuple_New(n);
            if (!t) return nullptr;
            for (Kv_ssize_t i = 0; i < n; ++i) {
                KvObject *item = value();
                if (!item) {
                    if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "NULL object in marshal data for tuple");
                    Kv_DECREF(t);
                    return nullptr;
                }
                // The tuple takes over the item's reference, so there is no decref here as there
                // is after KvList_Append.
                KvTuple_SET_ITEM(t, i, item);
            }
            return fill(slot, t);
        }
        case TYPE_LIST: {
            int32_t n;
            if (!int32(&n)) return nullptr;
            if (n < 0) {
                KvErr_SetString(KvExc_ValueError, "bad marshal data (list size out of range)");
                return nullptr;
            }
            // Entered before its items are read, so that an item may refer back to the list. It
            // starts empty and grows item by item, so an untrue count allocates nothing in
            // advance.
            KvObject *l = enter(flag, KvList_New(0));
            if (!l) return nullptr;
            for (int32_t i = 0; i < n; ++i) {
                KvObject *item = value();
                if (!item) {
                    if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "NULL object in marshal data for list");
                    Kv_DECREF(l);
                    return nullptr;
                }
                int rc = KvList_Append(l, item);
                Kv_DECREF(item);
                if (rc < 0) {
                    Kv_DECREF(l);
                    return nullptr;
                }
            }
            return l;
        }
        case TYPE_DICT:
        case TYPE_FROZENDICT: {
            Kv_ssize_t slot = -1;
            KvObject *d;
            if (type == TYPE_DICT) {
                d = enter(flag, KvDict_New());
            } else {
                // A frozendict is made from a finished dict, so its slot stays null while the
                // entries are read.
                slot = reserve(flag);
                if (slot == -2) return nullptr;
                d = KvDict_New();
            }
            if (!d) return nullptr;
            for (;;) {
                KvObject *key = value();
                // Null is either the end marker or a failure; the check for an exception after the
                // loop decides which.
                if (!key) break;
                KvObject *val = value();
                if (!val) {
                    Kv_DECREF(key);
                    break;
                }
                int rc = KvDict_SetItem(d, key, val);
                Kv_DECREF(key);
                Kv_DECREF(val);
                if (rc < 0) break;
            }
            if (KvErr_Occurred()) {
                Kv_DECREF(d);
                return nullptr;
            }
            if (type == TYPE_DICT) return d;
            KvObject *fd = KvFrozenDict_New(d);
            Kv_DECREF(d);
            // If the constructor failed, fd is null and fill passes that on.
            return fill(slot, fd);
        }
        case TYPE_SET:
        case TYPE_FROZENSET: {
            int32_t n;
            if (!int32(&n)) return nullptr;
            if (n < 0) {
                KvErr_SetString(KvExc_ValueError, "bad marshal data (set size out of range)");
                return nullptr;
            }
            // Has no items to wait for, so it can be entered at once instead of going through a
            // temporary set.
            if (type == TYPE_FROZENSET && n == 0) return enter(flag, KvFrozenSet_New(nullptr));
            Kv_ssize_t slot = -1;
            KvObject *s;
            if (type == TYPE_SET) {
                s = enter(flag, KvSet_New(nullptr));
            } else {
                // The items are gathered in an ordinary set first, and the slot gets the frozenset
                // built from it.
                slot = reserve(flag);
                if (slot == -2) return nullptr;
                s = KvSet_New(nullptr);
            }
            if (!s) return nullptr;
            for (int32_t i = 0; i < n; ++i) {
                KvObject *item = value();
                if (!item) {
                    if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "NULL object in marshal data for set");
                    Kv_DECREF(s);
                    return nullptr;
                }
                int rc = KvSet_Add(s, item);
                Kv_DECREF(item);
                if (rc < 0) {
                    Kv_DECREF(s);
                    return nullptr;
                }
            }
            if (type == TYPE_SET) return s;
            KvObject *fs = KvFrozenSet_New(s);
            Kv_DECREF(s);
            return fill(slot, fs);
        }
        case TYPE_SLICE: {
            Kv_ssize_t slot = reserve(flag);
            if (slot == -2) return nullptr;
            KvObject *parts[3] = {};
            KvObject *result = nullptr;
            int i = 0;
            for (; i < 3; ++i)
                if (!(parts[i] = value())) break;
            if (i == 3) result = fill(slot, KvSlice_New(parts[0], parts[1], parts[2]));
            // Releases the parts on success too; those not read are still null.
            for (KvObject *o : parts) Kv_XDECREF(o);
            return result;
        }
        case TYPE_REF: {
            int32_t index;
            if (!int32(&index)) return nullptr;
            // A null slot means the object is still under construction, so handing it out would
            // expose an incomplete value.
            if (index < 0 || index >= refs.count || refs.items[index] == nullptr) {
                KvErr_SetString(KvExc_ValueError, "bad marshal data (invalid reference)");
                return nullptr;
            }
            return Kv_NewRef(refs.items[index]);
        }
        case TYPE_CODE:
            return code(flag);
        default:
            KvErr_SetString(KvExc_ValueError, "bad marshal data (unknown type code)");
            return nullptr;
    }
}

KvObject *readTop(Reader &r) {
    // An exception left over from before would make a null record look like a failure, since the
    // record code tells the two apart by the exception state.
    if (KvErr_Occurred()) {
        fputs("XXX readobject called with exception set\n", stderr);
        return nullptr;
    }
    // Hooks see what is about to be decoded: the remaining bytes of an in-memory source,
    // nothing for a stream or a file object, whose bytes are not known in advance.
    int audited = r.fp == nullptr && r.readable == nullptr
                      ? KvSys_Audit("marshal.loads", "y#", reinterpret_cast<const char *>(r.ptr),
                                    static_cast<Kv_ssize_t>(r.end - r.ptr))
                      : KvSys_Audit("marshal.load", nullptr);
    if (audited < 0) return nullptr;
    // Reference indices count from zero for each top-level value, so nothing may remain from an
    // earlier one.
    r.dropRefs();
    KvObject *v = r.value();
    if (!v && !KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "NULL object in marshal data for object");
    // v keeps its own reference, so clearing the table cannot free the result.
    r.dropRefs();
    return v;
}

}  // namespace

// The file object is borrowed for the call. One value is read, so repeated calls step through a
// file that holds several.
KvObject *loadFromReadable(KvObject *file, int allowCode) noexcept {
    Reader r;
    r.readable = file;
    r.allowCode = allowCode;
    return readTop(r);
}

}  // namespace kv::marshal

using kv::marshal::Reader;
using kv::marshal::Writer;

extern "C" {

// Returns a new bytes object, or null with an exception set. setBody calls it again for each
// element, so the audit event fires for those as well.
KvObject *_KvMarshal_DumpToBytes(KvObject *value, int version, int allow_code) KV_NOEXCEPT {
    if (KvSys_Audit("marshal.dumps", "Oi", value, version) < 0) return nullptr;
    Writer w;
    // Versions above the current one are lowered to it; 1, 0 and negative numbers all become 0, as
    // the first two write the same format.
    w.version = version > Kv_MARSHAL_VERSION ? Kv_MARSHAL_VERSION : version < 2 ? 0 : version;
    w.allowCode = allow_code;
    kv::marshal::RefTable table;
    if (w.version >= 3) {
        if (!table.init()) {
            KvErr_NoMemory();
            return nullptr;
        }
        w.refs = &table;
    }
    if (!w.reserve(50)) return nullptr;
    w.value(value);
    // Without back-references no flag is needed and there is no index to correct, so the pass is
    // skipped.
    if (!w.error && w.backrefs.count > 0) w.finish();
    if (w.error) {
        // Covers failures that set the flag without an exception.
        if (!KvErr_Occurred()) KvErr_NoMemory();
        return nullptr;
    }
    return KvBytes_FromStringAndSize(w.buf, w.len);
}

KvObject *_KvMarshal_LoadFromMemory(const char *data, Kv_ssize_t length, int allow_code) KV_NOEXCEPT {
    Reader r;
    r.ptr = reinterpret_cast<const unsigned char *>(data);
    // A negative length counts as empty, which then fails as input that is too short.
    r.end = r.ptr + (length > 0 ? length : 0);
    r.allowCode = allow_code;
    return kv::marshal::readTop(r);
}

KvObject *KvMarshal_ReadObjectFromString(const char *data, Kv_ssize_t length) KV_NOEXCEPT {
    return _KvMarshal_LoadFromMemory(data, length, 1);
}

// For data built into the program. It takes the shortcuts in Reader::value and Reader::code, which
// do not check the bytecode, so bytes from files must go through _KvMarshal_LoadFromMemory
// instead.
KvObject *_KvMarshal_LoadTrusted(const char *data, Kv_ssize_t length) KV_NOEXCEPT {
    Reader r;
    r.ptr = reinterpret_cast<const unsigned char *>(data);
    r.end = r.ptr + (length > 0 ? length : 0);
    r.trusted = true;
    return kv::marshal::readTop(r);
}

KvObject *KvMarshal_WriteObjectToString(KvObject *value, int version) KV_NOEXCEPT {
    return _KvMarshal_DumpToBytes(value, version, 1);
}

// Needs errno as the failed call left it. An exception raised by a signal handler takes
// precedence.
static void reportShortWrite() {
    if (KvErr_CheckSignals() == 0) KvErr_SetFromErrno(KvExc_OSError);
}

// Writes the low 32 bits, least significant byte first, and ignores the version argument. There is
// no result, so the caller must check for an exception.
void KvMarshal_WriteLongToFile(Kv_long value, FILE *stream, int) KV_NOEXCEPT {
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    if (fwrite(b, 1, 4, stream) != 4) reportShortWrite();
}

void KvMarshal_WriteObjectToFile(KvObject *value, FILE *stream, int version) KV_NOEXCEPT {
    // The object is serialised completely before the first byte is written, so one that cannot be
    // marshalled leaves the stream unchanged.
    KvObject *bytes = _KvMarshal_DumpToBytes(value, version, 1);
    if (!bytes) return;
    size_t n = static_cast<size_t>(KvBytes_GET_SIZE(bytes));
    if (fwrite(KvBytes_AS_STRING(bytes), 1, n, stream) != n) reportShortWrite();
    Kv_DECREF(bytes);
}

int KvMarshal_ReadShortFromFile(FILE *stream) KV_NOEXCEPT {
    Reader r;
    r.fp = stream;
    const unsigned char *b = r.bytes(2);
    // -1 is also a legal value, so the caller has to check for an exception; the same holds for
    // KvMarshal_ReadLongFromFile.
    if (!b) return -1;
    // The cast through int16_t extends the sign: the bytes 0x00 0x80 give -32768.
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
}

int KvMarshal_ReadLongFromFile(FILE *stream) KV_NOEXCEPT {
    Reader r;
    r.fp = stream;
    int32_t v;
    return r.int32(&v) ? v : -1;
}

// Reads one value straight from the stream and leaves the position right after it.
KvObject *KvMarshal_ReadObjectFromFile(FILE *stream) KV_NOEXCEPT {
    Reader r;
    r.fp = stream;
    return kv::marshal::readTop(r);
}

// Meant for the last value in a file: the memory path consumes everything up to the end, even if
// the object stops earlier. Streams that cannot seek, and remainders over 262144 bytes, are
// decoded from the stream.
KvObject *KvMarshal_ReadLastObjectFromFile(FILE *stream) KV_NOEXCEPT {
    // Small whole files are read in one call and decoded from memory.
    long here = ftell(stream);
    if (here >= 0 && fseek(stream, 0, SEEK_END) == 0) {
        long total = ftell(stream);
        // The position must be restored before either path reads.
        fseek(stream, here, SEEK_SET);
        long size = total - here;
        if (size >= 1 && size <= 262144) {
            char *data = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size)));
            if (!data) return KvErr_NoMemory();
            size_t got = fread(data, 1, static_cast<size_t>(size), stream);
            // If some bytes arrived they are decoded, and missing data then shows up as an
            // end-of-data error.
            if (got == 0 && ferror(stream)) {
                KvMem_Free(data);
                reportShortWrite();
                return nullptr;
            }
            KvObject *v = _KvMarshal_LoadFromMemory(data, static_cast<Kv_ssize_t>(got), 1);
            KvMem_Free(data);
            return v;
        }
    }
    return KvMarshal_ReadObjectFromFile(stream);
}

}  // extern "C"
