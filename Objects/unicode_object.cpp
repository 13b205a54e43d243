// Objects/unicode_object.cpp: the str object's storage: allocation in canonical kind,
// the singletons and static strs, copying between kinds, in-place rules, resizing,
// the consistency check and deallocation.
// Invariant: a str is written only while modifiable (exact type, count 1, no hash,
// not interned); after that its characters never change.

#include "internal/unicode.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Kavrel.h"
#include "internal/refcount.h"
#include "internal/state.h"
#include "internal/unicode_type.h"
#include "unicode_shortcopy.h"

namespace kv {
namespace {

constexpr uint32_t kKind1 = 1u << KV_STR_KIND_SHIFT;
// The state word of a static str says at once that it has one-byte units, has its data directly
// behind the header and must not be freed. The Latin-1 variant below leaves out the ASCII flag,
// which also selects the longer header.
constexpr uint32_t kStaticAsciiState = kKind1 | KV_STR_COMPACT | KV_STR_ASCII | KV_STR_STATIC;
constexpr uint32_t kStaticLatin1State = kKind1 | KV_STR_COMPACT | KV_STR_STATIC;

// Mirrors the memory of a compact ASCII str: header, character, terminator. The character array
// must directly follow the header, because compact data is located by stepping over the header.
struct AsciiChar {
    KvAsciiStrHeader h;
    Kv_UCS1 d[2];
};
// Same idea with the longer header, which has room for the UTF-8 pointer and length that a
// character above 127 needs.
struct Latin1Char {
    KvCompactStrHeader h;
    Kv_UCS1 d[2];
};
// Two encoded bytes and a terminating zero, so b can be used as a C string.
struct Utf8Pair {
    char b[3];
};

constexpr std::array<Utf8Pair, 128> makeLatin1Utf8() {
    std::array<Utf8Pair, 128> a{};
    for (unsigned i = 0; i < 128; ++i) {
        unsigned c = 0x80 + i;
        // The top two bits of the character go in the first byte and the low six in the second.
        // For U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, giving the bytes C3 A9.
        a[i].b[0] = static_cast<char>(0xC0 | (c >> 6));
        a[i].b[1] = static_cast<char>(0x80 | (c & 0x3F));
        a[i].b[2] = 0;
    }
    return a;
}
// The two-byte UTF-8 forms of U+0080..U+00FF, constant data the singletons point at.
constexpr std::array<Utf8Pair, 128> kLatin1Utf8 = makeLatin1Utf8();

// Expands the index sequence into 128 complete objects at compile time. A hash of -1 means not
// computed yet.
template <size_t... I>
constexpr std::array<AsciiChar, 128> makeAsciiChars(std::index_sequence<I...>) {
    return {{AsciiChar{KvAsciiStrHeader{KvObject_HEAD_INIT(&KvUnicode_Type), 1, -1, kStaticAsciiState},
                       {static_cast<Kv_UCS1>(I), 0}}...}};
}
// The UTF-8 form is filled in from the start, with length 2. The const_cast is there only because
// the header field is not const: the bytes are constant data and must not be written or freed.
// strDeallocSlot respects this by returning for static strs before it reaches the code that frees
// UTF-8 copies.
template <size_t... I>
constexpr std::array<Latin1Char, 128> makeLatin1Chars(std::index_sequence<I...>) {
    return {{Latin1Char{
        KvCompactStrHeader{KvAsciiStrHeader{KvObject_HEAD_INIT(&KvUnicode_Type), 1, -1, kStaticLatin1State},
                           2, const_cast<char *>(kLatin1Utf8[I].b)},
        {static_cast<Kv_UCS1>(0x80 + I), 0}}...}};
}

// constinit guarantees that the objects exist before any dynamic initialiser runs, so other static
// objects may use them. They are not const because their headers are still written, for instance
// when strDeallocSlot resets the reference count.
constinit std::array<AsciiChar, 128> asciiChars = makeAsciiChars(std::make_index_sequence<128>{});
constinit std::array<Latin1Char, 128> latin1Chars = makeLatin1Chars(std::make_index_sequence<128>{});

// Handed out as if it were a new reference, without raising the count. This works because the
// object is static: should its count ever drop to zero, strDeallocSlot makes it immortal again.
inline KvObject *emptyStr() noexcept { return _Kv_STR(empty); }

size_t headerSize(bool ascii) noexcept {
    return ascii ? sizeof(KvAsciiStrHeader) : sizeof(KvCompactStrHeader);
}

// The hook may be unset, so it is tested on each event. Resizing uses this to report an object
// that moves as destroyed and created again.
void traceEvent(KvObject *op, KvRefTracerEvent ev) noexcept {
    if (refTracer.func) refTracer.func(op, ev, refTracer.data);
}

// Copy `n` units from a run of one width into a run of another, zero-extending or
// truncating (the caller knows truncation keeps every value).
template <class From, class To>
void convertUnits(const From *src, To *dst, Kv_ssize_t n) noexcept {
    for (Kv_ssize_t i = 0; i < n; ++i) dst[i] = static_cast<To>(src[i]);
}

void copyConvert(int fromKind, const void *src, int toKind, void *dst, Kv_ssize_t n) noexcept {
    // Equal widths need no conversion. memcpy requires that the two runs don't overlap, so copying
    // inside one str must use memmove, as _KvUnicode_CopyCharactersCore does.
    if (fromKind == toKind) {
        std::memcpy(dst, src, static_cast<size_t>(n) * fromKind);
        return;
    }
    // The two widths are resolved one after the other: the outer choice fixes the source type, the
    // generic lambda the target type. The loop itself then runs with both types known.
    auto dispatchTo = [&](auto *s) {
        if (toKind == 1) convertUnits(s, static_cast<Kv_UCS1 *>(dst), n);
        else if (toKind == 2) convertUnits(s, static_cast<Kv_UCS2 *>(dst), n);
        else convertUnits(s, static_cast<Kv_UCS4 *>(dst), n);
    };
    if (fromKind == 1) dispatchTo(static_cast<const Kv_UCS1 *>(src));
    else if (fromKind == 2) dispatchTo(static_cast<const Kv_UCS2 *>(src));
    else dispatchTo(static_cast<const Kv_UCS4 *>(src));
}

// Gives the top of the range that the characters need (127, 255, 0xFFFF or the Unicode maximum),
// not the largest character itself. That is enough to choose a storage width, and the scan can
// stop early. Positions are counted in units of the given kind.
Kv_UCS4 boundOfRun(int kind, const void *data, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    if (kind == 1) {
        auto *p = static_cast<const Kv_UCS1 *>(data);
        return _KvUCS1_MaxCharBound(p + start, p + end);
    }
    if (kind == 2) {
        auto *p = static_cast<const Kv_UCS2 *>(data);
        return _KvUCS2_MaxCharBound(p + start, p + end);
    }
    auto *p = static_cast<const Kv_UCS4 *>(data);
    return _KvUCS4_MaxCharBound(p + start, p + end);
}

[[noreturn]] void consistencyFailed(KvObject *op, const char *expr) noexcept {
    _KvObject_AssertFailed(op, expr, "str consistency check failed", __FILE__, __LINE__,
                           "_KvUnicode_CheckConsistency");
    // Keeps the noreturn promise even if the report above comes back.
    std::abort();
}


KvSequenceSuite strAsSequence = {
    .sq_length = _KvUnicode_LengthSlot,
    .sq_concat = KvUnicode_Concat,
    .sq_repeat = _KvUnicode_Repeat,
    .sq_item = _KvUnicode_ItemAt,
    .sq_contains = KvUnicode_Contains,
};
KvMappingSuite strAsMapping = {
    .mp_length = _KvUnicode_LengthSlot,
    .mp_subscript = _KvUnicode_Subscript,
};

}  // namespace

/// Widens a run of characters into a new buffer of a wider kind (memory domain).
void *widenRun(int skind, const void *data, Kv_ssize_t len, int kind) noexcept {
    // Dividing the limit by the width tests the size without computing a product that could
    // overflow. Negative lengths are refused first, since the cast would turn them into huge
    // values.
    if (len < 0 || static_cast<size_t>(len) > static_cast<size_t>(KV_SSIZE_T_MAX) / kind) {
        KvErr_NoMemory();
        return nullptr;
    }
    // An empty run still asks for one byte, so the request is not for zero bytes and a null result
    // can be read as failure. The caller owns the buffer and releases it with KvMem_Free; no
    // terminator is written.
    void *buf = KvMem_Malloc(static_cast<size_t>(len) * kind + (len == 0 ? 1 : 0));
    if (!buf) {
        KvErr_NoMemory();
        return nullptr;
    }
    copyConvert(skind, data, kind, buf, len);
    return buf;
}

void strDeallocSlot(KvObject *op) noexcept;

}  // namespace kv

// ---- the exported static data ------------------------------------------------

// A row of one character would shadow that character's singleton (see static_strings.def).
#define KV_STATIC_STR(name, text) static_assert(sizeof(text) != 2, "static str of one character: " #name);
#include "internal/static_strings.def"

extern "C" {

// The list of strs is included a second time, now expanding each row into an initialised object.
// sizeof counts the terminator, so "abc" has size 4 and gets length 3. The state marks the text as
// ASCII, which the rows must therefore be.
KV_EXPORT constinit KvStaticStrings _Kv_static_strings = {
#define KV_STATIC_STR(name, text) \
    {{KvObject_HEAD_INIT(&KvUnicode_Type), sizeof(text) - 1, -1, kv::kStaticAsciiState}, text},
#include "internal/static_strings.def"
};

}  // extern "C"

// Requires ch below 256, because the index is not checked. The second table starts at 128, so
// U+00E9 (233) is entry 105. The reference count is not raised; as static objects they stay alive
// without it.
KvObject *_KvUnicode_LatinSingleton(Kv_UCS4 ch) noexcept {
    if (ch < 128) return reinterpret_cast<KvObject *>(&kv::asciiChars[ch]);
    return reinterpret_cast<KvObject *>(&kv::latin1Chars[ch - 128]);
}

// ---- allocation -----------------------------------------------------------------

KvObject *KvUnicode_New(Kv_ssize_t size, Kv_UCS4 maxchar) noexcept {
    // An empty result is the shared object, so it must not be treated as a fresh buffer. This test
    // precedes the checks of maxchar, which is ignored for size 0.
    if (size == 0) return kv::emptyStr();
    int kind;
    bool ascii = false;
    // Picks the narrowest layout that holds maxchar: U+00E9 gets one byte per character with the
    // longer header, U+20AC two bytes, U+1F600 four. Since equality and the consistency check rely
    // on the narrowest layout, callers must pass a bound that fits what they will write.
    if (maxchar < 0x80) {
        kind = 1;
        ascii = true;
    } else if (maxchar < 0x100) {
        kind = 1;
    } else if (maxchar < 0x10000) {
        kind = 2;
    } else if (maxchar <= KV_UNICODE_MAXCHAR) {
        kind = 4;
    } else {
        KvErr_SetString(KvExc_SystemError, "invalid maximum character passed to KvUnicode_New");
        return nullptr;
    }
    if (size < 0) {
        KvErr_SetString(KvExc_SystemError, "Negative size passed to KvUnicode_New");
        return nullptr;
    }
    const Kv_ssize_t header = static_cast<Kv_ssize_t>(kv::headerSize(ascii));
    // Equivalent to requiring header + (size + 1) * kind to fit, rearranged so that nothing in the
    // test overflows. The extra unit is for the terminator.
    if (size > (KV_SSIZE_T_MAX - header) / kind - 1) return KvErr_NoMemory();
    size_t bytes = static_cast<size_t>(header) + static_cast<size_t>(size + 1) * kind;
    void *mem = KvObject_Malloc(bytes);
    if (!mem) return KvErr_NoMemory();
    KvObject *op = KvObject_Init(static_cast<KvObject *>(mem), &KvUnicode_Type);
    auto *h = _KvASCIIObject_CAST(op);
    h->length = size;
    h->hash = -1;
    h->state = (h->state & ~0xFFu) | (static_cast<uint32_t>(kind) << KV_STR_KIND_SHIFT) | KV_STR_COMPACT |
               (ascii ? KV_STR_ASCII : 0u);
    void *data = static_cast<char *>(mem) + header;
    // Only the terminator is written here; the caller has to fill in the characters before anyone
    // reads them.
    KvUnicode_WRITE(kind, data, size, 0);
    // Compact ASCII strs have no UTF-8 fields, and writing them would overwrite the characters
    // that follow the shorter header.
    if (!ascii) {
        auto *c = _KvCompactUnicodeObject_CAST(op);
        c->utf8 = nullptr;
        c->utf8_length = 0;
    }
    return op;
}

KvObject *_KvUnicode_NewAscii(Kv_ssize_t size) noexcept {
    // The shape KvUnicode_New(size, 127) gives, without its width dispatch: the builders of
    // short ASCII pieces (concatenation, split, slices) run this once per piece.
    constexpr Kv_ssize_t header = static_cast<Kv_ssize_t>(sizeof(KvAsciiStrHeader));
    // A negative size is passed to KvUnicode_New just to raise its error, so both functions report
    // it in the same words.
    if (size <= 0) return size == 0 ? kv::emptyStr() : KvUnicode_New(size, 127);
    if (size > KV_SSIZE_T_MAX - header - 1) return KvErr_NoMemory();
    void *mem = KvObject_Malloc(static_cast<size_t>(header + size + 1));
    if (!mem) return KvErr_NoMemory();
    KvObject *op = static_cast<KvObject *>(mem);
    op->ob_type = &KvUnicode_Type;
    // A new object holds a reference to its type. This line and the two after it set up the object
    // by hand, where KvUnicode_New leaves that to KvObject_Init.
    Kv_INCREF(&KvUnicode_Type);
    kv::setFreshRefWord(op);
    kv::reportCreate(op);
    auto *h = _KvASCIIObject_CAST(op);
    h->length = size;
    h->hash = -1;
    h->state = (h->state & ~0xFFu) | kv::kKind1 | KV_STR_COMPACT | KV_STR_ASCII;
    static_cast<char *>(mem)[header + size] = 0;
    return op;
}

// Makes a plain str even from a subclass instance. Passing the maximum of the source's kind makes
// KvUnicode_New choose the same width, so a byte copy is enough. The hash and the cached UTF-8
// form are not carried over. For length 0 the copy is the shared empty str, which must not be
// written.
KvObject *_KvUnicode_Copy(KvObject *unicode) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    Kv_ssize_t len = kv::strLength(unicode);
    KvObject *copy = KvUnicode_New(len, _KvUnicode_MaxCharOfKind(unicode));
    if (!copy) return nullptr;
    if (len) std::memcpy(kv::strData(copy), kv::strData(unicode), static_cast<size_t>(len) * kv::strKind(unicode));
    return copy;
}

KvObject *_KvUnicode_CharObject(Kv_UCS4 ch) noexcept {
    if (ch < 256) return _KvUnicode_LatinSingleton(ch);
    KvObject *s = KvUnicode_New(1, ch);
    if (!s) return nullptr;
    KvUnicode_WRITE(kv::strKind(s), kv::strData(s), 0, ch);
    return s;
}

// Takes over the caller's reference and returns one in exchange, so the old pointer must not be
// used afterwards. Empty results and single characters below 256 are swapped for the shared
// objects. When the argument already is the shared object, its count is left alone.
KvObject *_KvUnicode_ResultSingleton(KvObject *unicode) noexcept {
    Kv_ssize_t len = kv::strLength(unicode);
    if (len == 0) {
        if (unicode != kv::emptyStr()) Kv_DECREF(unicode);
        return kv::emptyStr();
    }
    if (len == 1 && kv::strKind(unicode) == 1) {
        KvObject *single = _KvUnicode_LatinSingleton(static_cast<const Kv_UCS1 *>(kv::strData(unicode))[0]);
        if (single != unicode) Kv_DECREF(unicode);
        return single;
    }
    return unicode;
}

// Replaces a str whose width turned out larger than needed. The old reference is released in any
// case, so if the copy can't be allocated, *p_unicode becomes null with the error set and the
// caller has nothing left to release.
void _KvUnicode_ShrinkToMaxChar(KvObject **p_unicode) noexcept {
    KvObject *u = *p_unicode;
    if (kv::strIsAscii(u)) return;
    int kind = kv::strKind(u);
    Kv_ssize_t len = kv::strLength(u);
    Kv_UCS4 bound = kv::boundOfRun(kind, kv::strData(u), 0, len);
    // For one-byte strs the gain is the ASCII layout; for the others it is a smaller unit. A
    // two-byte str holding only "é" has bound 255 and is copied to one byte per character. The
    // bound also proves that the truncation below loses nothing.
    bool narrower = (kind == 1 && bound == 127) || (kind == 2 && bound < 256) || (kind == 4 && bound < 0x10000);
    if (!narrower) return;
    KvObject *copy = KvUnicode_New(len, bound);
    if (copy) kv::copyConvert(kind, kv::strData(u), kv::strKind(copy), kv::strData(copy), len);
    Kv_DECREF(u);
    *p_unicode = copy;
}

// Derived from the layout alone, without reading characters. Passing the result to KvUnicode_New
// reproduces the same layout, which the copying and resizing functions depend on.
Kv_UCS4 _KvUnicode_MaxCharOfKind(KvObject *unicode) noexcept {
    if (kv::strIsAscii(unicode)) return 0x7F;
    switch (kv::strKind(unicode)) {
    case 1: return 0xFF;
    case 2: return 0xFFFF;
    default: return KV_UNICODE_MAXCHAR;
    }
}

Kv_UCS4 _KvUnicode_MaxCharInRange(KvObject *unicode, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    // The whole str needs no scan, because its width already reflects its largest character. A
    // part may be narrower than the whole, so it has to be scanned.
    if (start == 0 && end == kv::strLength(unicode)) return _KvUnicode_MaxCharOfKind(unicode);
    if (start >= end || kv::strIsAscii(unicode)) return 127;
    return kv::boundOfRun(kv::strKind(unicode), kv::strData(unicode), start, end);
}

Kv_UCS4 _KvUnicode_ReadCharAt(KvObject *unicode, Kv_ssize_t index) noexcept {
    return KvUnicode_READ_CHAR(unicode, index);
}

void _KvUnicode_FillRange(int kind, void *data, Kv_UCS4 value, Kv_ssize_t start, Kv_ssize_t length) noexcept {
    if (kind == 1) {
        // memset fills bytes, so it serves only for one-byte units. Start and length count
        // characters, and the caller makes sure that the range fits and the value suits the kind.
        std::memset(static_cast<Kv_UCS1 *>(data) + start, static_cast<int>(value), static_cast<size_t>(length));
    } else if (kind == 2) {
        auto *p = static_cast<Kv_UCS2 *>(data) + start;
        for (Kv_ssize_t i = 0; i < length; ++i) p[i] = static_cast<Kv_UCS2>(value);
    } else {
        auto *p = static_cast<Kv_UCS4 *>(data) + start;
        for (Kv_ssize_t i = 0; i < length; ++i) p[i] = value;
    }
}

int _KvUnicode_SameContents(KvObject *a, KvObject *b) noexcept {
    Kv_ssize_t len = kv::strLength(a);
    if (len != kv::strLength(b)) return 0;
    int kind = kv::strKind(a);
    // Different widths settle the matter without comparing characters: each str uses the narrowest
    // width for its content, so equal texts have equal kinds.
    if (kind != kv::strKind(b)) return 0;
    size_t bytes = static_cast<size_t>(len) * static_cast<size_t>(kind);
    // Most compared strs are words and names, short enough for the in-line compare.
    if (bytes <= 16) return kv::sameShortBytes(kv::strData(a), kv::strData(b), bytes);
    return std::memcmp(kv::strData(a), kv::strData(b), bytes) == 0;
}

int _KvUnicode_EnsureStr(KvObject *obj) noexcept {
    if (KvUnicode_Check(obj)) return 0;
    KvErr_Format(KvExc_TypeError, "must be str, not %T", obj);
    return -1;
}

int _KvUnicode_HasSeparateUTF8(KvObject *unicode) noexcept {
    // Must be tested first, since a compact ASCII str has no utf8 field to read. In the
    // non-compact ASCII layout the pointer equals the data buffer, which counts as not separate,
    // so that callers don't free the same block twice.
    if (kv::strIsCompact(unicode) && kv::strIsAscii(unicode)) return 0;
    char *utf8 = _KvCompactUnicodeObject_CAST(unicode)->utf8;
    return utf8 != nullptr && utf8 != kv::strData(unicode);
}

void *_KvUnicode_WidenToKind(int skind, const void *data, Kv_ssize_t len, int kind) noexcept {
    return kv::widenRun(skind, data, len, kind);
}

const char *_KvUnicode_KindName(KvObject *unicode) noexcept {
    if (!kv::strIsCompact(unicode)) {
        if (kv::strIsAscii(unicode)) return "legacy ascii";
        switch (kv::strKind(unicode)) {
        case 1: return "legacy latin1";
        case 2: return "legacy UCS2";
        case 4: return "legacy UCS4";
        default: return "<legacy invalid kind>";
        }
    }
    if (kv::strIsAscii(unicode)) return "ascii";
    switch (kv::strKind(unicode)) {
    case 1: return "latin1";
    case 2: return "UCS2";
    case 4: return "UCS4";
    default: return "<invalid compact kind>";
    }
}

// ---- copying characters -----------------------------------------------------------

int _KvUnicode_CopyCharactersCore(KvObject *to, Kv_ssize_t to_start, KvObject *from, Kv_ssize_t from_start,
                                  Kv_ssize_t how_many, int check) noexcept {
    // Does no range checks and sets no error: -1 only says that a character doesn't fit, and the
    // caller words the message. With check zero the caller vouches that everything fits.
    if (how_many == 0) return 0;
    int fk = kv::strKind(from), tk = kv::strKind(to);
    const char *src = static_cast<const char *>(kv::strData(from)) + from_start * fk;
    char *dst = static_cast<char *>(kv::strData(to)) + to_start * tk;
    if (fk == tk) {
        // Equal widths don't settle it here: Latin-1 and ASCII both use one byte, but a character
        // above 127 must not enter a str flagged as ASCII.
        if (check && !kv::strIsAscii(from) && kv::strIsAscii(to)) {
            if (kv::boundOfRun(fk, src, 0, how_many) > 127) return -1;
        }
        // memmove, because source and target may be the same str with overlapping ranges.
        std::memmove(dst, src, static_cast<size_t>(how_many) * fk);
        return 0;
    }
    if (fk < tk) {
        kv::copyConvert(fk, src, tk, dst, how_many);
        return 0;
    }
    if (check) {
        Kv_UCS4 limit = _KvUnicode_MaxCharOfKind(to);
        // Checks and writes in a single pass, so on failure the characters before the offending
        // one have already been stored in the target.
        for (Kv_ssize_t i = 0; i < how_many; ++i) {
            Kv_UCS4 c = KvUnicode_READ(fk, src, i);
            if (c > limit) return -1;
            KvUnicode_WRITE(tk, dst, i, c);
        }
        return 0;
    }
    kv::copyConvert(fk, src, tk, dst, how_many);
    return 0;
}

Kv_ssize_t KvUnicode_CopyCharacters(KvObject *to, Kv_ssize_t to_start, KvObject *from, Kv_ssize_t from_start,
                                    Kv_ssize_t how_many) noexcept {
    if (!to || !from || !KvUnicode_Check(to) || !KvUnicode_Check(from)) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_ssize_t from_len = kv::strLength(from), to_len = kv::strLength(to);
    // The cast turns a negative start into a huge value, so one comparison refuses both ends. A
    // start equal to the length is allowed and leaves nothing to copy.
    if (static_cast<size_t>(from_start) > static_cast<size_t>(from_len) ||
        static_cast<size_t>(to_start) > static_cast<size_t>(to_len)) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return -1;
    }
    if (how_many < 0) {
        KvErr_SetString(KvExc_SystemError, "how_many cannot be negative");
        return -1;
    }
    // A request beyond the source is shortened, but one beyond the target is an error. From
    // position 3 of a 5-character source, asking for 10 copies 2.
    if (how_many > from_len - from_start) how_many = from_len - from_start;
    if (to_start + how_many > to_len) {
        KvErr_Format(KvExc_SystemError, "Cannot write %zi characters at %zi in a string of %zi characters",
                     how_many, to_start, to_len);
        return -1;
    }
    // Returning here, before the modifiable test, lets a copy of nothing succeed even when the
    // target is shared.
    if (how_many == 0) return 0;
    if (_KvUnicode_CheckModifiable(to) < 0) return -1;
    if (_KvUnicode_CopyCharactersCore(to, to_start, from, from_start, how_many, 1) < 0) {
        KvErr_Format(KvExc_SystemError, "Cannot copy %s characters into a string of %s characters",
                     _KvUnicode_KindName(from), _KvUnicode_KindName(to));
        return -1;
    }
    return how_many;
}

// A second reference, a computed hash or an entry in the interned table all mean that someone
// relies on the current text. Subclass instances are refused as well.
int _KvUnicode_CheckModifiable(KvObject *unicode) noexcept {
    if (KV_TYPE(unicode) == &KvUnicode_Type && unicode->ob_refcount == 1 && kv::strHash(unicode) == -1 &&
        kv::strInterned(unicode) == 0)
        return 0;
    KvErr_SetString(KvExc_SystemError, "Cannot modify a string currently used");
    return -1;
}

// ---- resizing -------------------------------------------------------------------------

KvObject *_KvUnicode_ResizeByCopy(KvObject *unicode, Kv_ssize_t length) noexcept {
    // Keeps the layout of the original and leaves the original's reference alone; releasing it is
    // up to the caller. When growing, the characters past the old length are left for the caller
    // to fill.
    KvObject *copy = KvUnicode_New(length, _KvUnicode_MaxCharOfKind(unicode));
    if (!copy) return nullptr;
    Kv_ssize_t n = std::min(length, kv::strLength(unicode));
    if (n) std::memcpy(kv::strData(copy), kv::strData(unicode), static_cast<size_t>(n) * kv::strKind(unicode));
    return copy;
}

// On success the passed reference is used up and the returned pointer replaces it, as the block
// may have moved. A str that fails the conditions for in-place change is copied instead.
KvObject *_KvUnicode_ReallocCompact(KvObject *unicode, Kv_ssize_t length) noexcept {
    if (KV_TYPE(unicode) != &KvUnicode_Type || unicode->ob_refcount != 1 || kv::strHash(unicode) != -1 ||
        kv::strInterned(unicode) != 0 || !kv::strIsCompact(unicode)) {
        KvObject *copy = _KvUnicode_ResizeByCopy(unicode, length);
        Kv_DECREF(unicode);
        return copy;
    }
    const bool ascii = kv::strIsAscii(unicode);
    const int kind = kv::strKind(unicode);
    const Kv_ssize_t header = static_cast<Kv_ssize_t>(kv::headerSize(ascii));
    if (length > (KV_SSIZE_T_MAX - header) / kind - 1) return KvErr_NoMemory();
    // The cached UTF-8 form describes the old text, so it is dropped before the length changes.
    if (!ascii) {
        auto *c = _KvCompactUnicodeObject_CAST(unicode);
        if (_KvUnicode_HasSeparateUTF8(unicode)) KvMem_Free(c->utf8);
        c->utf8 = nullptr;
        c->utf8_length = 0;
    }
    // Reported before the realloc, while the old address is still valid. A tracer that follows
    // objects by address then sees one object end and another begin.
    kv::traceEvent(unicode, KvRefTracer_DESTROY);
    void *mem = KvObject_Realloc(unicode, static_cast<size_t>(header) + static_cast<size_t>(length + 1) * kind);
    if (!mem) {
        // A failed realloc leaves the old block in place, so the object is announced again and
        // stays usable by its owner.
        unicode->ob_refcount = 1;
        kv::traceEvent(unicode, KvRefTracer_CREATE);
        return KvErr_NoMemory();
    }
    KvObject *op = static_cast<KvObject *>(mem);
    op->ob_refcount = 1;
    kv::traceEvent(op, KvRefTracer_CREATE);
    // Length and terminator are set for the new size. Characters added by growing hold no defined
    // value until the caller writes them.
    _KvASCIIObject_CAST(op)->length = length;
    KvUnicode_WRITE(kind, kv::strData(op), length, 0);
    return op;
}

int _KvUnicode_ResizeCore(KvObject **p_unicode, Kv_ssize_t length) noexcept {
    KvObject *u = *p_unicode;
    // Nothing to do for an unchanged length, so this succeeds even for a shared or interned str.
    if (length == kv::strLength(u)) return 0;
    if (length == 0) {
        *p_unicode = kv::emptyStr();
        Kv_DECREF(u);
        return 0;
    }
    // The same conditions as in _KvUnicode_ReallocCompact, tested here so that its copying branch
    // isn't taken from this function. On failure *p_unicode still holds the original.
    if (KV_TYPE(u) == &KvUnicode_Type && u->ob_refcount == 1 && kv::strHash(u) == -1 &&
        kv::strInterned(u) == 0 && kv::strIsCompact(u)) {
        KvObject *r = _KvUnicode_ReallocCompact(u, length);
        if (!r) return -1;
        *p_unicode = r;
        return 0;
    }
    KvObject *copy = _KvUnicode_ResizeByCopy(u, length);
    // The original is released only after the copy exists, so a failed allocation leaves the
    // caller's str untouched.
    if (!copy) return -1;
    *p_unicode = copy;
    Kv_DECREF(u);
    return 0;
}

int KvUnicode_Resize(KvObject **p_unicode, Kv_ssize_t length) noexcept {
    if (!p_unicode || !*p_unicode || !KvUnicode_Check(*p_unicode) || length < 0) {
        KvErr_BadInternalCall();
        return -1;
    }
    return _KvUnicode_ResizeCore(p_unicode, length);
}

// ---- consistency and deallocation -----------------------------------------------

int _KvUnicode_CheckConsistency(KvObject *op, int check_content) noexcept {
// The text to report is given apart from the expression, so the message doesn't depend on how the
// test is written here.
#define KV_CHECK(expr, text) \
    do { \
        if (!(expr)) kv::consistencyFailed(op, text); \
    } while (0)
    KV_CHECK(KvType_HasFeature(KV_TYPE(op), Kv_TPFLAGS_UNICODE_SUBCLASS),
             "KvType_HasFeature((_Kv_TYPE_impl(((KvObject*)((op))))), ((1UL << 28)))");
    auto *ascii = _KvASCIIObject_CAST(op);
    int kind = kv::strKind(op);
    const char *kindRule =
        "kind == KvUnicode_1BYTE_KIND || kind == KvUnicode_2BYTE_KIND || kind == KvUnicode_4BYTE_KIND";
    void *data;
    // Finds the characters in each of the three layouts: right after the short header, right after
    // the longer one, or in a separate buffer reached through a pointer.
    if (kv::strIsCompact(op) && kv::strIsAscii(op)) {
        KV_CHECK(kind == 1, "kind == KvUnicode_1BYTE_KIND");
        data = ascii + 1;
    } else {
        auto *compact = _KvCompactUnicodeObject_CAST(op);
        KV_CHECK(kind == 1 || kind == 2 || kind == 4, kindRule);
        if (kv::strIsCompact(op)) {
            data = compact + 1;
            KV_CHECK(!kv::strIsAscii(op), "ascii->state.ascii == 0");
            KV_CHECK(compact->utf8 != data, "_KvUnicode_UTF8(op) != data");
        } else {
            data = _KvUnicodeObject_CAST(op)->data;
            KV_CHECK(data != nullptr, "data != ((void *)0)");
            // In the non-compact layout ASCII text serves as its own UTF-8 form, so pointer and
            // length must be shared. For other text the two encodings differ, and the pointers
            // must too.
            if (kv::strIsAscii(op)) {
                KV_CHECK(compact->utf8 == data, "_KvUnicode_UTF8(op) == data");
                KV_CHECK(compact->utf8_length == ascii->length, "compact->utf8_length == ascii->length");
            } else {
                KV_CHECK(compact->utf8 != data, "_KvUnicode_UTF8(op) != data");
            }
        }
        if (compact->utf8 == nullptr) KV_CHECK(compact->utf8_length == 0, "compact->utf8_length == 0");
    }
    // Reads the whole str, so it runs only on request. It checks the lower limit as well as the
    // upper one: a two-byte str whose largest character is U+00E9 fails, because it should have
    // been stored in one byte.
    if (check_content) {
        Kv_UCS4 maxchar = 0;
        for (Kv_ssize_t i = 0; i < ascii->length; ++i) maxchar = std::max(maxchar, KvUnicode_READ(kind, data, i));
        if (kind == 1) {
            if (kv::strIsAscii(op)) {
                KV_CHECK(maxchar < 128, "maxchar < 128");
            } else {
                KV_CHECK(maxchar >= 128, "maxchar >= 128");
                KV_CHECK(maxchar <= 255, "maxchar <= 255");
            }
        } else if (kind == 2) {
            KV_CHECK(maxchar >= 0x100, "maxchar >= 0x100");
            KV_CHECK(maxchar <= 0xFFFF, "maxchar <= 0xFFFF");
        } else {
            KV_CHECK(maxchar >= 0x10000, "maxchar >= 0x10000");
            KV_CHECK(maxchar <= KV_UNICODE_MAXCHAR, "maxchar <= 0x10ffff");
        }
    }
    KV_CHECK(KvUnicode_READ(kind, data, ascii->length) == 0,
             "KvUnicode_READ(((int)(kind)), ((const void*)(data)), (ascii->length)) == 0");
#undef KV_CHECK
    return 1;
}

void _KvUnicode_ExactDealloc(KvObject *op) noexcept { kv::strDeallocSlot(op); }

void kv::strDeallocSlot(KvObject *op) noexcept {
    auto *h = _KvASCIIObject_CAST(op);
    constexpr uint32_t kPlainAsciiMask = KV_STR_STATIC | KV_STR_INTERNED_MASK | KV_STR_COMPACT | KV_STR_ASCII;
    // Equality over the whole mask also proves that the static and interned bits are clear, so one
    // comparison covers four conditions.
    if ((h->state & kPlainAsciiMask) == (KV_STR_COMPACT | KV_STR_ASCII)) {
        // The common case: one block, no UTF-8 copy, no interning to undo.
        KV_TYPE(op)->tp_free(op);
        return;
    }
    if (h->state & KV_STR_STATIC) {
        // A static object is not on the heap and can't be freed. A count that fell to zero through
        // unbalanced releases is repaired here instead.
        _Kv_SetImmortal(op);
        return;
    }
    switch (strInterned(op)) {
    case SSTATE_INTERNED_IMMORTAL:
    case SSTATE_INTERNED_IMMORTAL_STATIC:
        _Kv_SetImmortal(op);
        return;
    case SSTATE_INTERNED_MORTAL: {
        // The dict's two references (key and value) are not counted; lend them back
        // while the entry is removed. The pop releases the key and hands the value
        // reference to `out`, so the count never reaches zero a second time.
        op->ob_refcount = 2;
        KvObject *interned = unicodeState().interned;
        KvObject *out = nullptr;
        int rc = interned ? KvDict_Pop(interned, op, &out) : 0;
        // The table may still refer to the str, so freeing it could leave a dangling entry. It is
        // kept alive for good and marked as such.
        if (rc < 0) {
            KvErr_FormatUnraisable("Exception ignored while removing an interned string %R", op);
            _Kv_SetImmortal(op);
            strSetInterned(op, SSTATE_INTERNED_IMMORTAL);
            return;
        }
        // Either there is no table or the str was not found in it. The object is then kept as
        // immortal instead of being freed.
        if (rc == 0) {
            _Kv_SetImmortal(op);
            return;
        }
        // Clears the lent references, then leaves the switch so that the common freeing code below
        // runs.
        op->ob_refcount = 0;
        break;
    }
    default:
        break;
    }
    // Tested while the character buffer still exists, because the test compares the two pointers.
    // Compact strs keep their characters in the object's own block, so only the non-compact layout
    // has a buffer to free.
    if (_KvUnicode_HasSeparateUTF8(op)) KvMem_Free(_KvCompactUnicodeObject_CAST(op)->utf8);
    if (!strIsCompact(op) && _KvUnicodeObject_CAST(op)->data) KvMem_Free(_KvUnicodeObject_CAST(op)->data);
    KV_TYPE(op)->tp_free(op);
}

// ---- the per-width maximum-character scans ------------------------------------

Kv_UCS4 _KvUCS1_MaxCharBound(const Kv_UCS1 *p, const Kv_UCS1 *end) noexcept {
    // Steps byte by byte up to an 8-byte boundary, then reads whole words, then handles the
    // remaining bytes singly. The first byte with its high bit set settles the answer, and an
    // empty run gives 127.
    while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p++ & 0x80) return 255;
    }
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // The constant has the top bit of each of the eight bytes, so a single test covers eight
        // characters. Reading through memcpy avoids breaking the aliasing rules.
        if (w & 0x8080808080808080ull) return 255;
        p += 8;
    }
    while (p < end)
        if (*p++ & 0x80) return 255;
    return 127;
}

namespace kv {
namespace {
// The ladder of bounds: test groups of four units OR-ed together against the bits
// above the current bound; a hit raises the bound and retests the same units.
template <class Unit>
Kv_UCS4 maxCharLadder(const Unit *begin, const Unit *end, const Kv_UCS4 *bounds, int nbounds) noexcept {
    int level = 0;
    Kv_UCS4 mask = ~bounds[0];
    const Unit *p = begin;
    while (p < end) {
        Kv_UCS4 acc;
        const Unit *next;
        if (end - p >= 4) {
            // OR-ing can't push a group past a bound that its members respect, because the bounds
            // tested have the form 2^n - 1. For 0x41, 0x42, 0xE9, 0x43 the result is 0xEB: it
            // exceeds 127, so the level rises, then passes against 255.
            acc = static_cast<Kv_UCS4>(p[0] | p[1] | p[2] | p[3]);
            next = p + 4;
        } else {
            acc = p[0];
            next = p + 1;
        }
        if (acc & mask) {
            ++level;
            // At the last level nothing higher can be found, so the scan stops. The top bound is
            // therefore returned but never used as a mask, which matters because the Unicode
            // maximum isn't of the form 2^n - 1.
            if (level == nbounds - 1) return bounds[nbounds - 1];
            mask = ~bounds[level];
            continue;  // retest the same units against the higher bound
        }
        p = next;
    }
    return bounds[level];
}
// Ascending, as the ladder only climbs. The two-byte scan uses the first three entries and the
// four-byte scan all four.
constexpr Kv_UCS4 kBounds[] = {127, 255, 0xFFFF, KV_UNICODE_MAXCHAR};
}  // namespace
}  // namespace kv

Kv_UCS4 _KvUCS2_MaxCharBound(const Kv_UCS2 *begin, const Kv_UCS2 *end) noexcept {
    return kv::maxCharLadder(begin, end, kv::kBounds, 3);
}

Kv_UCS4 _KvUCS4_MaxCharBound(const Kv_UCS4 *begin, const Kv_UCS4 *end) noexcept {
    return kv::maxCharLadder(begin, end, kv::kBounds, 4);
}

// ---- the type object ------------------------------------------------------------

namespace kv {
namespace {
KvNumberSuite strAsNumber = {.nb_remainder = _KvUnicode_RemainderSlot};
}  // namespace
}  // namespace kv

// tp_basicsize is the size of the non-compact struct; compact strs are smaller or larger than that
// and get their size from the allocation functions above. Those take memory from KvObject_Malloc,
// which tp_free has to match. The deallocator and the method table are tied to the type here.
KvTypeObject KvUnicode_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "str",
    .tp_basicsize = static_cast<Kv_ssize_t>(sizeof(KvUnicodeObject)),
    .tp_itemsize = 0,
    .tp_dealloc = kv::strDeallocSlot,
    .tp_repr = _KvUnicode_ReprSlot,
    .tp_as_num = &kv::strAsNumber,
    .tp_as_seq = &kv::strAsSequence,
    .tp_as_map = &kv::strAsMapping,
    .tp_hash = _KvUnicode_HashSlot,
    .tp_str = _KvUnicode_StrSlot,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_UNICODE_SUBCLASS | Kv_TPFLAGS_BASETYPE | _Kv_TPFLAGS_MATCH_SELF,
    .tp_doc = "str(object='') -> str\nstr(bytes_or_buffer[, encoding[, errors]]) -> str\n\n"
              "Create a new string object from the given object.",
    .tp_richcompare = KvUnicode_RichCompare,
    .tp_iter = _KvUnicode_Iter,
    .tp_methods = _KvUnicode_TypeMethods,
    .tp_new = _KvUnicode_TypeNew,
    .tp_free = KvObject_Free,
    .tp_version_tag = 5,
    .tp_vectorcall = _KvUnicode_Vectorcall,
    .tp_virtual_iter = _KvUnicode_ItemAtIndex,
};

// The header sizes are part of the interface (debug-layout record, compact allocation).
static_assert(sizeof(KvAsciiStrHeader) == 40, "compact ASCII header is 40 bytes");
// strSizeOf writes these three sizes as plain numbers, so a changed header must be carried over
// there too.
static_assert(sizeof(KvCompactStrHeader) == 56, "compact header is 56 bytes");
static_assert(sizeof(KvUnicodeObject) == 64, "non-compact header is 64 bytes");
