// Objects/unicode_charmap.cpp: the charmap codec (single-byte encodings whose tables the
// caller supplies) and the encoding map, a three-level lookup built once from a decoding
// table so that encoding answers each character in three byte reads.
// Only U+0000 may encode to the byte 0: a 0 in a leaf block means "not mapped".

#include "unicode_codecs.h"

#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/unicode.h"

// A lookup tree for code points up to 0xFFFF, held in one allocation. The top five bits of c pick
// an entry of top, the next four an entry of a middle block, and the low seven a byte of a leaf.
// For c = 0x416 these indexes are 0, 8 and 0x16.
struct KvEncodingMapObject {
    KvObject ob_base;
    unsigned char top[32];     // middle-block index per 2,048-character slice, 0xFF: none
    int32_t mid_block_count;   // blocks of 16: leaf index per 128-character page, 0xFF: none
    int32_t leaf_block_count;  // blocks of 128: the encoded byte, 0: not mapped
    // Declared with one element, but allocated with 16 * mid_block_count + 128 * leaf_block_count
    // bytes. The middle blocks come first and the leaves follow directly.
    unsigned char blocks[1];
};

namespace kv {
namespace {

constexpr const char *kUndefined = "character maps to <undefined>";

KvEncodingMapObject *asMap(KvObject *op) noexcept { return reinterpret_cast<KvEncodingMapObject *>(op); }
// Compares the exact type, because the callers go on to read the object's fields directly.
bool isEncodingMap(KvObject *op) noexcept { return KV_TYPE(op) == &KvEncodingMap_Type; }

// The value of `mapping` at int(c): 1 with a new reference, 0 for no entry (a missing key
// or any LookupError), -1 with the error set.
int lookupKey(KvObject *mapping, Kv_UCS4 c, KvObject **out) noexcept {
    *out = nullptr;
    Ref key{KvLong_FromLong(static_cast<Kv_long>(c))};
    if (!key) return -1;
    int r = KvMapping_GetOptionalItem(mapping, key.get(), out);
    // A mapping may signal a missing key by raising, for example an IndexError from a sequence.
    // Such errors are cleared and count as no entry; others stay set and are passed on as -1.
    if (r < 0 && KvErr_ExceptionMatches(KvExc_LookupError)) {
        KvErr_Clear();
        return 0;
    }
    return r;
}

// Writer of a decode: stores without checks while the room invariant holds.
bool putChar(_KvUnicodeWriter *w, Kv_UCS4 ch) noexcept {
    // The direct store needs both a character that fits the current width and a free place.
    // Otherwise the slow call takes over.
    if (ch <= w->room_char && w->written < w->capacity) {
        KvUnicode_WRITE(w->kind, w->chars, w->written++, ch);
        return true;
    }
    return _KvUnicodeWriter_WriteCharInline(w, ch) >= 0;
}

// Keeps the looked-up handler and the exception object between the errors of one decode, so that
// later errors can reuse them. The destructor releases both on each way out of the decoder; errors
// is a borrowed pointer.
struct DecodeErrors {
    const char *errors;
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;
    explicit DecodeErrors(const char *e) noexcept : errors(e) {}
    ~DecodeErrors() {
        Kv_XDECREF(handler);
        Kv_XDECREF(exc);
    }
    // The undefined byte at p: the new position, or -1.
    Kv_ssize_t undefinedByte(const char **base, const char **end, const char *p, _KvUnicodeWriter *w) noexcept {
        // The handler is given base and end by address and may change them. The position is
        // therefore passed as an offset, and the caller must rebuild p from the new base and the
        // offset returned.
        Kv_ssize_t at = p - *base;
        return _KvUnicode_CallDecodeErrorHandler(errors, &handler, "charmap", kUndefined, base, end, at, at + 1, &exc, w);
    }
};

// ---- encoding ---------------------------------------------------------------------------

struct Encoder {
    // State of one encode call. str, mapping and errors are borrowed; writer, handler and exc are
    // owned and released by the destructor, so an early return needs no cleanup of its own.
    KvObject *str;
    KvObject *mapping;
    const char *errors;
    KvBytesWriter *writer = nullptr;
    // Number of bytes written so far. The size of the writer is the room it has, so pos must stay
    // at or below it.
    Kv_ssize_t pos = 0;
    // Resolved from errors at the first failure, so text that encodes completely does without the
    // lookup.
    int handlerCode = KV_ERROR_UNKNOWN;
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;

    ~Encoder() {
        Kv_XDECREF(handler);
        Kv_XDECREF(exc);
        if (writer) KvBytesWriter_Discard(writer);
    }
    // Grows to max(2 × size, needed) when a write does not fit.
    bool write(const char *data, Kv_ssize_t n) noexcept {
        Kv_ssize_t size = KvBytesWriter_GetSize(writer);
        // Tested by subtraction so that pos + n below cannot overflow.
        if (n > KV_SSIZE_T_MAX - pos) {
            KvErr_NoMemory();
            return false;
        }
        if (pos + n > size) {
            // With size 10 and pos 9, writing 4 bytes grows the buffer to 20, while writing 15
            // bytes grows it to 24 because doubling is not enough. Doubling keeps the number of
            // resizes low for long output.
            Kv_ssize_t want = size <= KV_SSIZE_T_MAX / 2 ? 2 * size : KV_SSIZE_T_MAX;
            if (want < pos + n) want = pos + n;
            if (KvBytesWriter_Resize(writer, want) < 0) return false;
        }
        // The data pointer is fetched for each write, since a resize may have moved the buffer.
        std::memcpy(static_cast<char *>(KvBytesWriter_GetData(writer)) + pos, data, static_cast<size_t>(n));
        pos += n;
        return true;
    }
    bool writeByte(unsigned char b) noexcept {
        char c = static_cast<char>(b);
        return write(&c, 1);
    }
    // 0 written, 1 undefined, 2 error.
    int encodeOne(Kv_UCS4 c) noexcept {
        if (isEncodingMap(mapping)) {
            int b = _KvEncodingMap_Lookup(c, mapping);
            if (b < 0) return 1;
            return writeByte(static_cast<unsigned char>(b)) ? 0 : 2;
        }
        unsigned char byte = 0;
        // The type of the result tells the cases apart: None means undefined, an int means that
        // byte has been filled in, and what remains is a bytes object.
        Ref rep{_KvUnicode_CharmapEncodeLookup(c, mapping, &byte)};
        if (!rep) return 2;
        if (rep.get() == Kv_None) return 1;
        if (KvLong_Check(rep.get())) return writeByte(byte) ? 0 : 2;
        // The bytes may have any length. An empty object writes nothing and still counts as
        // encoded.
        return write(KvBytes_AS_STRING(rep.get()), KvBytes_GET_SIZE(rep.get())) ? 0 : 2;
    }
    // 1 when c can be encoded, 0 when not, -1 on error.
    int encodable(Kv_UCS4 c) noexcept {
        // Uses the same lookup as encodeOne but writes nothing, so that failure() can look ahead
        // for the end of a run.
        if (isEncodingMap(mapping)) return c == 0 || _KvEncodingMap_Lookup(c, mapping) >= 0;
        unsigned char byte;
        Ref rep{_KvUnicode_CharmapEncodeLookup(c, mapping, &byte)};
        if (!rep) return -1;
        return rep.get() != Kv_None;
    }
    // Returns false in each case so that callers can return its result directly. If the exception
    // object could not be made, exc is null and nothing is raised here.
    bool raiseStrict(Kv_ssize_t start, Kv_ssize_t end) noexcept {
        _KvUnicode_MakeEncodeError(&exc, "charmap", str, start, end, kUndefined);
        if (exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
        return false;
    }
    // Encodes the characters of a replacement text through the mapping; an undefined one
    // makes the whole run [start, end) fail as under strict.
    bool encodeText(KvObject *text, Kv_ssize_t start, Kv_ssize_t end) noexcept {
        const int kind = strKind(text);
        const void *data = strData(text);
        for (Kv_ssize_t k = 0, n = strLength(text); k < n; ++k) {
            // Bytes written before an undefined character stay in the writer, but the failure ends
            // the whole encode and the destructor discards them.
            int r = encodeOne(KvUnicode_READ(kind, data, k));
            if (r == 2) return false;
            if (r == 1) return raiseStrict(start, end);
        }
        return true;
    }
    // The run of unencodable characters from *inpos: handled, and *inpos moved past it.
    bool failure(Kv_ssize_t *inpos) noexcept {
        const Kv_ssize_t len = strLength(str);
        const int kind = strKind(str);
        const void *data = strData(str);
        const Kv_ssize_t p = *inpos;
        // The caller has already found the character at p to be undefined, so the search starts
        // one further. Two unmapped characters at 1 and 2 give p = 1 and q = 3, and are handled
        // together.
        Kv_ssize_t q = p + 1;
        for (; q < len; ++q) {
            int r = encodable(KvUnicode_READ(kind, data, q));
            if (r < 0) return false;
            if (r) break;
        }
        if (handlerCode == KV_ERROR_UNKNOWN) handlerCode = _Kv_GetErrorHandler(errors);
        switch (handlerCode) {
        case KV_ERROR_STRICT:
            return raiseStrict(p, q);
        case KV_ERROR_REPLACE:
            for (Kv_ssize_t k = p; k < q; ++k) {
                // The question mark goes through the mapping as well, because the target encoding
                // need not place it at its ASCII value. If it is unmapped, the error reports the
                // original run.
                int r = encodeOne('?');
                if (r == 2) return false;
                if (r == 1) return raiseStrict(p, q);
            }
            *inpos = q;
            return true;
        case KV_ERROR_IGNORE:
            *inpos = q;
            return true;
        case KV_ERROR_XMLCHARREFREPLACE:
            for (Kv_ssize_t k = p; k < q; ++k) {
                // The longest reference, "&#1114111;", takes 10 characters and a terminator, so 16
                // bytes are enough.
                char buf[16];
                // U+0416 becomes the seven characters "&#1046;", and each of them is then encoded
                // through the mapping.
                int n = std::snprintf(buf, sizeof buf, "&#%u;", static_cast<unsigned>(KvUnicode_READ(kind, data, k)));
                for (int j = 0; j < n; ++j) {
                    int r = encodeOne(static_cast<unsigned char>(buf[j]));
                    if (r == 2) return false;
                    if (r == 1) return raiseStrict(p, q);
                }
            }
            *inpos = q;
            return true;
        default:
            break;
        }
        Kv_ssize_t newpos;
        // For the remaining handlers the callback receives the whole run and chooses the position
        // to resume at, which need not be q.
        Ref rep{_KvUnicode_CallEncodeErrorHandler(errors, &handler, "charmap", kUndefined, str, &exc, p, q, &newpos)};
        if (!rep) return false;
        // Bytes from the handler are copied as they are, whereas a str must still pass through the
        // mapping.
        if (KvBytes_Check(rep.get())) {
            if (!write(KvBytes_AS_STRING(rep.get()), KvBytes_GET_SIZE(rep.get()))) return false;
        } else if (!encodeText(rep.get(), p, q)) {
            return false;
        }
        *inpos = newpos;
        return true;
    }
};

KvObject *mapSizeMethod(KvObject *self, KvObject *unused) noexcept { return _KvEncodingMap_Size(self, unused); }

// The map is a single block that holds no references to other objects, so freeing it is all there
// is to do.
void mapDealloc(KvObject *self) noexcept { KvObject_Free(self); }

KvMethodEntry mapMethods[] = {
    {"size", KV_CFUNC(mapSizeMethod), METH_ZEROARGS,
     "size($self, /)\n--\n\nReturn the size (in bytes) of this object."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {
// Not ready for use as it stands: KvUnicode_BuildEncodingMap calls KvType_Ready on it before
// creating an object.
KvTypeObject KvEncodingMap_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "EncodingMap",
    .tp_basicsize = sizeof(KvEncodingMapObject),
    .tp_dealloc = kv::mapDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_methods = kv::mapMethods,
    .tp_free = KvObject_Free,
};
}  // extern "C"

// Uses each byte as an index into the table string. Bytes at or beyond the table's length, and
// those whose entry is 0xFFFE, go to the error handler. Returns 0, or -1 on failure; the writer
// stays with the caller in both cases.
int _KvUnicode_CharmapDecodeWithTable(const char *s, Kv_ssize_t size, KvObject *table, const char *errors,
                                      _KvUnicodeWriter *writer) noexcept {
    const Kv_ssize_t maplen = kv::strLength(table);
    const int kind = kv::strKind(table);
    const void *data = kv::strData(table);
    const char *base = s;
    const char *end = s + size;
    const char *p = s;
    kv::DecodeErrors errs(errors);
    while (p < end) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b < maplen) {
            Kv_UCS4 ch = KvUnicode_READ(kind, data, b);
            if (ch != 0xFFFE) {
                if (!kv::putChar(writer, ch)) return -1;
                ++p;
                continue;
            }
        }
        Kv_ssize_t newpos = errs.undefinedByte(&base, &end, p, writer);
        if (newpos < 0) return -1;
        // base may now point to a different input, so p must be derived from it and not from its
        // old value.
        p = base + newpos;
    }
    return 0;
}

// Like the table variant, but each byte is looked up as an int key. The value may be an int code
// point, a str of any length, or None for undefined.
int _KvUnicode_CharmapDecodeWithMapping(const char *s, Kv_ssize_t size, KvObject *mapping, const char *errors,
                                        _KvUnicodeWriter *writer) noexcept {
    const char *base = s;
    const char *end = s + size;
    const char *p = s;
    kv::DecodeErrors errs(errors);
    while (p < end) {
        unsigned char b = static_cast<unsigned char>(*p);
        KvObject *raw;
        int r = kv::lookupKey(mapping, b, &raw);
        if (r < 0) return -1;
        // Takes ownership at once, so that each return and continue below releases the item; raw
        // stays usable until the end of the iteration.
        kv::Ref item{raw};
        bool undefined = r == 0 || raw == Kv_None;
        if (!undefined && KvLong_Check(raw)) {
            int overflow = 0;
            Kv_long v = KvLong_AsLongAndOverflow(raw, &overflow);
            // -1 is also a possible value, so the error indicator decides whether the conversion
            // failed.
            if (v == -1 && !overflow && KvErr_Occurred()) return -1;
            if (overflow || v < 0 || v > 0x10FFFF) {
                KvErr_Format(KvExc_TypeError, "character mapping must be in range(0x%lx)", 0x110000L);
                return -1;
            }
            // 0xFFFE means undefined whether it arrives as an int or as a one-character str.
            if (v == 0xFFFE) undefined = true;
            else if (!kv::putChar(writer, static_cast<Kv_UCS4>(v))) return -1;
        } else if (!undefined && KvUnicode_Check(raw)) {
            if (kv::strLength(raw) == 1) {
                Kv_UCS4 ch = kv::strReadChar(raw, 0);
                if (ch == 0xFFFE) undefined = true;
                else if (!kv::putChar(writer, ch)) return -1;
            } else {
                // Strings of other lengths break the rule of one character per byte that the
                // caller reserved room for, so grow_ahead is set before the write. An empty string
                // drops the byte from the output.
                writer->grow_ahead = 1;
                if (_KvUnicodeWriter_WriteStr(writer, raw) < 0) return -1;
            }
        } else if (!undefined) {
            KvErr_SetString(KvExc_TypeError, "character mapping must return integer, None or str");
            return -1;
        }
        // p moves on only after a successful store. An undefined byte keeps p in place, since the
        // handler needs its position.
        if (!undefined) {
            ++p;
            continue;
        }
        Kv_ssize_t newpos = errs.undefinedByte(&base, &end, p, writer);
        if (newpos < 0) return -1;
        p = base + newpos;
    }
    return 0;
}

KvObject *KvUnicode_DecodeCharmap(const char *s, Kv_ssize_t size, KvObject *mapping, const char *errors) noexcept {
    // Without a mapping the bytes are decoded as Latin-1, where each byte is its own code point.
    if (!mapping) return _KvUnicode_FromLatin1Buffer(reinterpret_cast<const Kv_UCS1 *>(s), size);
    if (size == 0) return _Kv_EMPTY_STR();
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    // Reserves one character per input byte at ASCII width, so plain tables can use the direct
    // store in putChar.
    writer.min_capacity = size;
    if (_KvUnicodeWriter_PrepareInternal(&writer, size, 127) < 0) return nullptr;
    // Only an exact str is indexed directly. A subclass may define its own item access and
    // therefore goes through the general mapping path.
    int rc = KvUnicode_CheckExact(mapping) ? _KvUnicode_CharmapDecodeWithTable(s, size, mapping, errors, &writer)
                                           : _KvUnicode_CharmapDecodeWithMapping(s, size, mapping, errors, &writer);
    if (rc < 0) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&writer);
}

// Works in two passes: the first counts the blocks and checks that the table suits the compact
// form, the second fills the blocks. A table that does not suit yields a dict from character to
// byte instead, so callers must accept either type. Returns a new reference, or null with an error
// set.
KvObject *KvUnicode_BuildEncodingMap(KvObject *table) noexcept {
    if (!table || !KvUnicode_Check(table) || kv::strLength(table) == 0) {
        KvErr_BadArgument();
        return nullptr;
    }
    // A byte has 256 values, so later table entries could not be encoded and are ignored.
    const Kv_ssize_t n = kv::strLength(table) < 256 ? kv::strLength(table) : 256;
    const int kind = kv::strKind(table);
    const void *data = kv::strData(table);
    unsigned char top[32];
    std::memset(top, 0xFF, sizeof top);
    // One flag for each page of 128 characters: 65,536 / 128 = 512.
    bool pageSeen[512] = {};
    int mids = 0, leaves = 0;
    // Byte 0 has to stand for U+0000, because the lookup answers that character without consulting
    // the blocks.
    bool fits = KvUnicode_READ(kind, data, 0) == 0;
    for (Kv_ssize_t k = 1; k < n && fits; ++k) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, k);
        // A second U+0000 would need a byte other than 0, and characters above 0xFFFF lie outside
        // the range of top.
        if (c == 0 || c > 0xFFFF) {
            fits = false;
            break;
        }
        if (c == 0xFFFE) continue;
        // Middle blocks are numbered in the order in which their slices first appear.
        if (top[c >> 11] == 0xFF) top[c >> 11] = static_cast<unsigned char>(mids++);
        if (!pageSeen[c >> 7]) {
            pageSeen[c >> 7] = true;
            ++leaves;
        }
        // Block numbers are stored in single bytes and 0xFF is taken as the mark for none, so the
        // counts must stay below it.
        if (mids >= 255 || leaves >= 255) fits = false;
    }
    if (!fits) {
        // If a character occurs twice in the table, the later byte replaces the earlier one in the
        // dict. The compact form below behaves the same way, since the leaf byte is overwritten.
        kv::Ref dict{KvDict_New()};
        if (!dict) return nullptr;
        for (Kv_ssize_t k = 0; k < n; ++k) {
            kv::Ref key{KvLong_FromLong(static_cast<Kv_long>(KvUnicode_READ(kind, data, k)))};
            kv::Ref value{KvLong_FromLong(static_cast<Kv_long>(k))};
            if (!key || !value || KvDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        }
        return dict.release();
    }
    if (!(KvEncodingMap_Type.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&KvEncodingMap_Type) < 0) return nullptr;
    // One middle block and two leaves, for example, need 16 + 256 = 272 bytes after the fixed
    // fields.
    size_t bytes = offsetof(KvEncodingMapObject, blocks) + 16 * static_cast<size_t>(mids) + 128 * static_cast<size_t>(leaves);
    auto *map = static_cast<KvEncodingMapObject *>(KvObject_Malloc(bytes));
    if (!map) return KvErr_NoMemory();
    KvObject_Init(reinterpret_cast<KvObject *>(map), &KvEncodingMap_Type);
    std::memcpy(map->top, top, sizeof top);
    map->mid_block_count = mids;
    map->leaf_block_count = leaves;
    unsigned char *mid = map->blocks;
    unsigned char *leaf = map->blocks + 16 * mids;
    // The fill values differ because the levels mark absence differently: 0xFF in a middle block,
    // 0 in a leaf.
    std::memset(mid, 0xFF, 16 * static_cast<size_t>(mids));
    std::memset(leaf, 0, 128 * static_cast<size_t>(leaves));
    int nextLeaf = 0;
    // Visits the same entries as the counting pass, so nextLeaf ends at exactly the number of
    // leaves allocated. Any change to the skipping rules must be made in both loops.
    for (Kv_ssize_t k = 1; k < n; ++k) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, k);
        if (c == 0xFFFE) continue;
        // A reference, so that assigning a new leaf number updates the middle block itself.
        unsigned char &slot = mid[top[c >> 11] * 16 + ((c >> 7) & 0xF)];
        if (slot == 0xFF) slot = static_cast<unsigned char>(nextLeaf++);
        // If byte k = 0xC6 stands for 0x416, entry 8 of the middle block names the leaf, and its
        // byte 0x16 receives 0xC6.
        leaf[slot * 128 + (c & 0x7F)] = static_cast<unsigned char>(k);
    }
    return reinterpret_cast<KvObject *>(map);
}

// Returns the byte for c, or -1 if it is unmapped, without setting an exception. mapObj must be an
// encoding map, as the cast is not checked.
int _KvEncodingMap_Lookup(Kv_UCS4 c, KvObject *mapObj) noexcept {
    const KvEncodingMapObject *map = kv::asMap(mapObj);
    // Must come first: a larger c would index beyond the 32 entries of top.
    if (c > 0xFFFF) return -1;
    // Answered here because a 0 read from a leaf would be taken for unmapped.
    if (c == 0) return 0;
    unsigned i = map->top[c >> 11];
    if (i == 0xFF) return -1;
    unsigned j = map->blocks[i * 16 + ((c >> 7) & 0xF)];
    if (j == 0xFF) return -1;
    // The leaves start behind all the middle blocks, hence the offset of 16 bytes per middle
    // block.
    unsigned v = map->blocks[16 * map->mid_block_count + j * 128 + (c & 0x7F)];
    return v ? static_cast<int>(v) : -1;
}

KvObject *_KvEncodingMap_Size(KvObject *mapObj, KvObject *) noexcept {
    const KvEncodingMapObject *map = kv::asMap(mapObj);
    // One middle block and two leaves give 63 + 16 + 256 = 335.
    return KvLong_FromLong(63 + 16 * map->mid_block_count + 128 * map->leaf_block_count);
}

// Returns a new reference to None, a bytes object or an int, or null with the error set. *byte is
// written only in the int case, so callers must check the type before reading it.
KvObject *_KvUnicode_CharmapEncodeLookup(Kv_UCS4 c, KvObject *mapping, unsigned char *byte) noexcept {
    KvObject *item;
    int r = kv::lookupKey(mapping, c, &item);
    if (r < 0) return nullptr;
    // A missing entry is turned into None, which leaves callers a single undefined case to test.
    if (r == 0) return Kv_NewRef(Kv_None);
    // The reference obtained from lookupKey passes to the caller unchanged.
    if (item == Kv_None || KvBytes_Check(item)) return item;
    if (KvLong_Check(item)) {
        int overflow = 0;
        Kv_long v = KvLong_AsLongAndOverflow(item, &overflow);
        if (v == -1 && !overflow && KvErr_Occurred()) {
            Kv_DECREF(item);
            return nullptr;
        }
        if (overflow || v < 0 || v > 255) {
            Kv_DECREF(item);
            KvErr_SetString(KvExc_TypeError, "character mapping must be in range(256)");
            return nullptr;
        }
        *byte = static_cast<unsigned char>(v);
        return item;
    }
    // The message reads the type name through item, so the reference can be dropped only
    // afterwards.
    KvErr_Format(KvExc_TypeError, "character mapping must return integer, bytes or None, not %.400s",
                 KV_TYPE(item)->tp_name);
    Kv_DECREF(item);
    return nullptr;
}

KvObject *_KvUnicode_CharmapEncodeWithErrors(KvObject *str, KvObject *mapping, const char *errors) noexcept {
    // Without a mapping this is the narrow encoder with limit 256, matching the Latin-1 default of
    // the decoder.
    if (!mapping) return _KvUnicode_EncodeNarrowWithLimit(str, errors, 256);
    const Kv_ssize_t len = kv::strLength(str);
    if (len == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    kv::Encoder enc{str, mapping, errors};
    // Starts with one byte per character; longer replacements make write() grow the buffer.
    enc.writer = KvBytesWriter_Create(len);
    if (!enc.writer) return nullptr;
    const int kind = kv::strKind(str);
    const void *data = kv::strData(str);
    const bool isMap = kv::isEncodingMap(mapping);
    Kv_ssize_t i = 0;
    while (i < len) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        int r;
        // The map case is written out here to skip the type check for each character. r has the
        // same meaning as the result of encodeOne.
        if (isMap) {
            int b = _KvEncodingMap_Lookup(c, mapping);
            r = b < 0 ? 1 : enc.writeByte(static_cast<unsigned char>(b)) ? 0 : 2;
        } else {
            r = enc.encodeOne(c);
        }
        if (r == 2) return nullptr;
        if (r == 0) {
            ++i;
            continue;
        }
        // failure() moves i past the run or to the position the handler chose, and encoding
        // resumes there.
        if (!enc.failure(&i)) return nullptr;
    }
    KvBytesWriter *w = enc.writer;
    // Taking the writer out of enc keeps the destructor from discarding it while it is being
    // finished; the finish call then sets the length to the bytes really written.
    enc.writer = nullptr;
    return KvBytesWriter_FinishWithSize(w, enc.pos);
}

// Stricter than the function it calls: a null mapping is a bad argument here and does not select
// the narrow encoder.
KvObject *KvUnicode_AsCharmapString(KvObject *str, KvObject *mapping) noexcept {
    if (!str || !KvUnicode_Check(str) || !mapping) {
        KvErr_BadArgument();
        return nullptr;
    }
    return _KvUnicode_CharmapEncodeWithErrors(str, mapping, nullptr);
}
