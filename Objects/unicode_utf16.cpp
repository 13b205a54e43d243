// Objects/unicode_utf16.cpp: the UTF-16 and UTF-32 codecs in both byte orders, with
// byte-order marks, stateful decoding and encoders that hand lone surrogates to the
// error handlers.
// Invariant of the decoders: before each run the writer has room for one character per
// remaining input unit, so the runs store without capacity checks. Invariant of the
// encoders: the bytes writer always holds room for every unit still to be written.

#include "unicode_codecs.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Builds the unit from single bytes, so p needs no alignment and the host's byte order plays no
// part. Bytes 41 00 give 0x0041 with le set and 0x4100 without. The caller must know that two
// bytes are left.
inline Kv_UCS4 readUnit16(const unsigned char *p, bool le) noexcept {
    return le ? static_cast<Kv_UCS4>(p[0] | (p[1] << 8)) : static_cast<Kv_UCS4>((p[0] << 8) | p[1]);
}

inline Kv_UCS4 readUnit32(const unsigned char *p, bool le) noexcept {
    // Each byte is widened to Kv_UCS4 before its shift, because p[3] << 24 in plain int would
    // reach the sign bit for bytes from 0x80 up.
    return le ? (static_cast<Kv_UCS4>(p[0]) | (static_cast<Kv_UCS4>(p[1]) << 8) |
                 (static_cast<Kv_UCS4>(p[2]) << 16) | (static_cast<Kv_UCS4>(p[3]) << 24))
              : ((static_cast<Kv_UCS4>(p[0]) << 24) | (static_cast<Kv_UCS4>(p[1]) << 16) |
                 (static_cast<Kv_UCS4>(p[2]) << 8) | static_cast<Kv_UCS4>(p[3]));
}

inline bool isSurrogate(Kv_UCS4 c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }
inline bool isLow(Kv_UCS4 c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
// Keeps ten bits of each half without checking either, so callers test the ranges first. 0xD83D
// and 0xDE00 give (0x3D << 10) | 0x200 = 0xF600, and adding 0x10000 gives 0x1F600.
inline Kv_UCS4 combine(Kv_UCS4 hi, Kv_UCS4 lo) noexcept { return 0x10000 + (((hi & 0x3FF) << 10) | (lo & 0x3FF)); }

// The units go out through memcpy: the output pointer need not be aligned after an odd
// replacement copied by a handler of another codec family.
inline void store16(unsigned short *&out, Kv_UCS4 v, bool native) noexcept {
    uint16_t u = static_cast<uint16_t>(v);
    // The shifts are done in int, so the cast is what drops the bits above 16: 0x1234 becomes
    // 0x3412.
    if (!native) u = static_cast<uint16_t>((u >> 8) | (u << 8));
    std::memcpy(out, &u, 2);
    ++out;
}

inline void store32(uint32_t *&out, Kv_UCS4 v, bool native) noexcept {
    uint32_t u = v;
    if (!native) u = __builtin_bswap32(u);
    std::memcpy(out, &u, 4);
    ++out;
}

// One UTF-16 step shared by the runs: a unit outside the surrogates, a combined pair, or
// a decode-run code (1, 2, 3) with `q` left at the offending unit.
struct Step {
    // Holds a character only while code is false, so code must be tested before value is compared
    // with the room of the writer.
    Kv_UCS4 value;
    bool code;
};

// Needs at least two bytes at q. It moves q by two for a single unit and by four for a pair, and
// on an error code leaves it alone so that the caller can derive the error range from it.
inline Step stepUTF16(const unsigned char *&q, const unsigned char *end, bool le) noexcept {
    Kv_UCS4 u = readUnit16(q, le);
    if (!isSurrogate(u)) {
        q += 2;
        return {u, false};
    }
    if (isLow(u)) return {2, true};
    // A high surrogate whose partner has not fully arrived gets a code of its own, because a
    // stateful decode keeps it for the next call while a final decode reports it.
    if (end - q < 4) return {1, true};
    Kv_UCS4 u2 = readUnit16(q + 2, le);
    // Only the first unit is at fault. For D800 0041, q stays on D800, and a handler that resumes
    // two bytes later gets 0041 decoded as an ordinary character.
    if (!isLow(u2)) return {3, true};
    q += 4;
    return {combine(u, u2), false};
}

// Decodes until the input runs short, a unit is in error or a character exceeds room, then writes
// the positions back through inptr and outpos. It never checks the capacity of dest, so the caller
// must have reserved one slot for each remaining unit.
template <class Unit>
Kv_UCS4 decodeRun(const unsigned char **inptr, const unsigned char *end, Unit *dest, Kv_ssize_t *outpos, bool le,
                  Kv_UCS4 room) noexcept {
    const unsigned char *q = *inptr;
    Kv_ssize_t pos = *outpos;
    Kv_UCS4 ret = 0;
    while (end - q >= 2) {
        Step s = stepUTF16(q, end, le);
        if (s.code) {
            ret = s.value;
            break;
        }
        if (s.value > room) {
            ret = s.value;  // consumed; the caller widens the writer and writes it
            break;
        }
        dest[pos++] = static_cast<Unit>(s.value);
    }
    *inptr = q;
    *outpos = pos;
    // Zero means that fewer than two bytes are left. Codes 1 to 3 leave *inptr on the bad unit,
    // while a larger value is a character already passed over in the input but not yet stored.
    return ret;
}

// Owns what one decode call accumulates, so that each early return releases it. The handler and
// exception slots start empty and are passed by address to every error call of that decode.
struct DecodeState {
    _KvUnicodeWriter writer;
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;
    DecodeState() noexcept { _KvUnicodeWriter_Init(&writer); }
    ~DecodeState() {
        Kv_XDECREF(handler);
        Kv_XDECREF(exc);
        _KvUnicodeWriter_Dealloc(&writer);
    }
    // Sized for one character per unit, narrow at first; widened as characters demand.
    bool start(Kv_ssize_t units) noexcept {
        writer.min_capacity = units;
        writer.grow_ahead = 1;
        // The limit of 127 asks for the narrowest storage; a wider character later stops the run
        // and is written through the writer, which changes its width.
        return _KvUnicodeWriter_PrepareInternal(&writer, units, 127) >= 0;
    }
    // Room for one character per remaining unit (the runs store unchecked).
    bool ensureRoom(Kv_ssize_t units) noexcept {
        // Tested before each run, since an error handler may have written a replacement of any
        // length or changed the input. Asking with the current room_char keeps the request from
        // demanding wider storage.
        if (writer.capacity - writer.written >= units) return true;
        return _KvUnicodeWriter_PrepareInternal(&writer, units, writer.room_char) >= 0;
    }
};

// Byte order and mark: returns the number of bytes to skip.
int settleOrder(const unsigned char *q, Kv_ssize_t size, int *byteorder, int unit, int *order) noexcept {
    int bo = byteorder ? *byteorder : 0;
    int skip = 0;
    // A mark is looked for only while the order is still open. With an explicit order nothing is
    // skipped, and a leading mark is decoded as the character U+FEFF.
    if (bo == 0 && size >= unit) {
        // One little-endian read tells both orders apart: bytes FF FE give 0xFEFF and bytes FE FF
        // give 0xFFFE. For four-byte units, 00 00 FE FF read this way gives 0xFFFE0000.
        Kv_UCS4 mark = unit == 2 ? readUnit16(q, true) : readUnit32(q, true);
        if (mark == 0xFEFF) {
            bo = -1;
            skip = unit;
        } else if (mark == (unit == 2 ? 0xFFFEu : 0xFFFE0000u)) {
            bo = 1;
            skip = unit;
        }
        // Reports the order found, so a caller can pass it on with the next chunk. Without a mark
        // the value stays 0, and input shorter than one unit leaves it untouched.
        if (byteorder) *byteorder = bo;
    }
    *order = bo;
    return skip;
}

// Alternates between a fast run, chosen by the writer's current width, and one slow step that
// widens the writer, calls the error handler or ends the loop. The run is chosen anew each time
// because both the width and the input may have changed. A null consumed makes this a final
// decode, in which an incomplete tail is an error.
KvObject *decodeUTF16(const char *s, Kv_ssize_t size, const char *errors, int *byteorder,
                      Kv_ssize_t *consumed) noexcept {
    const unsigned char *q = reinterpret_cast<const unsigned char *>(s);
    int bo;
    q += settleOrder(q, size, byteorder, 2, &bo);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(s) + size;
    // Covers empty input and input that is only a mark; the mark counts as consumed.
    if (q == e) {
        if (consumed) *consumed = size;
        return _Kv_EMPTY_STR();
    }
    // An order still at 0 is decoded as little-endian, the same as -1.
    const bool le = bo <= 0;
    const char *encoding = bo > 0 ? "utf-16-be" : "utf-16-le";
    DecodeState st;
    // Rounding up counts an odd last byte as a unit: five bytes reserve three slots.
    if (!st.start((e - q + 1) / 2)) return nullptr;
    const char *base = s;
    const char *inend = s + size;
    for (;;) {
        if (!st.ensureRoom((e - q + 1) / 2)) return nullptr;
        Kv_UCS4 ch = 0;
        if (st.writer.kind == 1) {
            auto *dest = static_cast<Kv_UCS1 *>(st.writer.chars);
            Kv_ssize_t pos = st.writer.written;
            const Kv_UCS4 room = st.writer.room_char;
            while (e - q >= 2) {
                // Two units at once when aligned and both fit: the common all-narrow case.
                if ((reinterpret_cast<uintptr_t>(q) & 3) == 0 && e - q >= 4) {
                    Kv_UCS4 a = readUnit16(q, le), b = readUnit16(q + 2, le);
                    // In this branch the storage is one byte wide, so room is at most 0xFF.
                    // Passing the test therefore also proves that neither unit is a surrogate.
                    if (a <= room && b <= room) {
                        dest[pos++] = static_cast<Kv_UCS1>(a);
                        dest[pos++] = static_cast<Kv_UCS1>(b);
                        q += 4;
                        continue;
                    }
                }
                Step stp = stepUTF16(q, e, le);
                if (stp.code || stp.value > room) {
                    // Carries either an error code or a character that is too wide; in the second
                    // case stepUTF16 has already moved q past it.
                    ch = stp.value;
                    break;
                }
                dest[pos++] = static_cast<Kv_UCS1>(stp.value);
            }
            // The writer must know how many characters the run stored before anything else appends
            // to it or measures its free space.
            st.writer.written = pos;
        } else if (st.writer.kind == 2) {
            ch = _KvUCS2_DecodeUTF16Run(&q, e, static_cast<Kv_UCS2 *>(st.writer.chars), &st.writer.written, le);
        } else {
            ch = _KvUCS4_DecodeUTF16Run(&q, e, static_cast<Kv_UCS4 *>(st.writer.chars), &st.writer.written, le);
        }
        const char *reason;
        const unsigned char *errEnd;
        // The writer's limit is never below 127 here, so a character that stopped the run is at
        // least 0x80 and cannot be mistaken for codes 1 to 3.
        if (ch >= 0x80) {
            // Writing the character widens the storage where needed, and the next pass picks the
            // run for the new width.
            if (_KvUnicodeWriter_WriteCharInline(&st.writer, ch) < 0) return nullptr;
            continue;
        }
        if (ch == 2) {
            reason = "illegal encoding";
            errEnd = q + 2;
        } else if (ch == 3) {
            reason = "illegal UTF-16 surrogate";
            errEnd = q + 2;
        } else {
            // 1, or 0 with fewer than 2 bytes left.
            if (q == e) break;
            if (consumed) break;  // the incomplete tail waits for the next call
            reason = ch == 1 ? "unexpected end of data" : "truncated data";
            errEnd = e;
        }
        // Positions are offsets from base, including any mark that was skipped, so the handler
        // sees the input as the caller passed it.
        Kv_ssize_t startpos = reinterpret_cast<const char *>(q) - base;
        Kv_ssize_t endpos = reinterpret_cast<const char *>(errEnd) - base;
        Kv_ssize_t newpos = _KvUnicode_CallDecodeErrorHandler(errors, &st.handler, encoding, reason, &base, &inend,
                                                              startpos, endpos, &st.exc, &st.writer);
        if (newpos < 0) return nullptr;
        // The handler receives base and inend by address and may replace them, so both q and e are
        // derived again; the old pointers could belong to another buffer.
        q = reinterpret_cast<const unsigned char *>(base) + newpos;
        e = reinterpret_cast<const unsigned char *>(inend);
    }
    KvObject *text = _KvUnicodeWriter_Finish(&st.writer);
    // Set only on success. An incomplete tail is left out of the count, so the caller can put
    // those bytes in front of the next chunk.
    if (text && consumed) *consumed = reinterpret_cast<const char *>(q) - base;
    return text;
}

// Follows the same alternation as decodeUTF16, but with fixed four-byte units a single loop serves
// all widths. Here q stays on the character that stopped the loop, whether it is too wide or
// invalid.
KvObject *decodeUTF32(const char *s, Kv_ssize_t size, const char *errors, int *byteorder,
                      Kv_ssize_t *consumed) noexcept {
    const unsigned char *q = reinterpret_cast<const unsigned char *>(s);
    int bo;
    q += settleOrder(q, size, byteorder, 4, &bo);
    const unsigned char *e = reinterpret_cast<const unsigned char *>(s) + size;
    if (q == e) {
        if (consumed) *consumed = size;
        return _Kv_EMPTY_STR();
    }
    const bool le = bo <= 0;
    const char *encoding = bo > 0 ? "utf-32-be" : "utf-32-le";
    DecodeState st;
    if (!st.start((e - q + 3) / 4)) return nullptr;
    const char *base = s;
    const char *inend = s + size;
    for (;;) {
        if (!st.ensureRoom((e - q + 3) / 4)) return nullptr;
        // These copies hold for one pass only, since widening or an error handler can change the
        // buffer, its width and its limit.
        const Kv_UCS4 room = st.writer.room_char;
        const int kind = st.writer.kind;
        void *chars = st.writer.chars;
        Kv_ssize_t pos = st.writer.written;
        Kv_UCS4 stop = 0;
        bool stopped = false;
        while (e - q >= 4) {
            Kv_UCS4 c = readUnit32(q, le);
            // Surrogates need their own test only in wider storage; with one-byte storage they
            // already exceed room.
            if (c > room || (kind > 1 && isSurrogate(c))) {
                stop = c;
                stopped = true;
                break;
            }
            KvUnicode_WRITE(kind, chars, pos, c);
            ++pos;
            q += 4;
        }
        st.writer.written = pos;
        const char *reason;
        const unsigned char *errEnd;
        if (stopped) {
            // This test comes before the range test because surrogates are also below 0x110000 and
            // would otherwise be written as characters.
            if (isSurrogate(stop)) {
                reason = "code point in surrogate code point range(0xd800, 0xe000)";
            } else if (stop < 0x110000) {
                if (_KvUnicodeWriter_WriteCharInline(&st.writer, stop) < 0) return nullptr;
                // The loop stopped without stepping over this character, so it is skipped here
                // once written.
                q += 4;
                continue;
            } else {
                reason = "code point not in range(0x110000)";
            }
            errEnd = q + 4;
        } else {
            if (q == e) break;
            // One to three bytes are left, and a stateful caller gets them back as unconsumed.
            if (consumed) break;
            reason = "truncated data";
            errEnd = e;
        }
        Kv_ssize_t startpos = reinterpret_cast<const char *>(q) - base;
        Kv_ssize_t endpos = reinterpret_cast<const char *>(errEnd) - base;
        Kv_ssize_t newpos = _KvUnicode_CallDecodeErrorHandler(errors, &st.handler, encoding, reason, &base, &inend,
                                                              startpos, endpos, &st.exc, &st.writer);
        if (newpos < 0) return nullptr;
        q = reinterpret_cast<const unsigned char *>(base) + newpos;
        e = reinterpret_cast<const unsigned char *>(inend);
    }
    KvObject *text = _KvUnicodeWriter_Finish(&st.writer);
    if (text && consumed) *consumed = reinterpret_cast<const char *>(q) - base;
    return text;
}

// ---- encoders ---------------------------------------------------------------------------

void raiseSurrogateError(KvObject **exc, const char *encoding, KvObject *str, Kv_ssize_t i) noexcept {
    _KvUnicode_MakeEncodeError(exc, encoding, str, i, i + 1, "surrogates not allowed");
    if (*exc) KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(*exc)), *exc);
}

// Width-specific pieces of the shared encoder loop.
struct UTF16Units {
    using Unit = unsigned short;
    static constexpr int kBytes = 2;
    // The largest count whose size in bytes still fits a signed 64-bit length: (2^62 - 1) * 2 =
    // 2^63 - 2.
    static constexpr Kv_ssize_t kMaxUnits = (static_cast<Kv_ssize_t>(1) << 62) - 1;
    static const char *name(int bo) noexcept { return bo < 0 ? "utf-16-le" : bo == 0 ? "utf-16" : "utf-16-be"; }
    static void put(Unit *&out, Kv_UCS4 v, bool native) noexcept { store16(out, v, native); }
    static void widen(const Kv_UCS1 *in, Kv_ssize_t n, Unit **out, bool native) noexcept {
        _KvUCS1_ToUTF16Units(in, n, out, native);
    }
    // Copies from index i until the first surrogate; returns the index it stopped at.
    static Kv_ssize_t copy(int kind, const void *data, Kv_ssize_t i, Kv_ssize_t len, Unit *&out, bool native) noexcept {
        // Two-byte storage holds no character above 0xFFFF, so each character becomes one unit and
        // the count of units written also advances the index.
        if (kind == 2)
            return i + _KvUCS2_ToUTF16Units(static_cast<const Kv_UCS2 *>(data) + i, len - i, &out, native);
        auto *d = static_cast<const Kv_UCS4 *>(data);
        for (; i < len; ++i) {
            Kv_UCS4 c = d[i];
            if (c < 0xD800 || (c >= 0xE000 && c <= 0xFFFF)) {
                store16(out, c, native);
            } else if (c > 0xFFFF) {
                // For 0x1F600 the difference is 0xF600; shifted right by ten it is 0x3D, giving
                // 0xD83D. The low ten bits are 0x200, giving 0xDE00.
                store16(out, 0xD800 + ((c - 0x10000) >> 10), native);
                store16(out, 0xDC00 | (c & 0x3FF), native);
            } else {
                break;
            }
        }
        return i;
    }
};

struct UTF32Units {
    using Unit = uint32_t;
    static constexpr int kBytes = 4;
    // The same bound for four-byte units: (2^61 - 1) * 4 = 2^63 - 4.
    static constexpr Kv_ssize_t kMaxUnits = (static_cast<Kv_ssize_t>(1) << 61) - 1;
    static const char *name(int bo) noexcept { return bo == -1 ? "utf-32-le" : bo == 1 ? "utf-32-be" : "utf-32"; }
    static void put(Unit *&out, Kv_UCS4 v, bool native) noexcept { store32(out, v, native); }
    static void widen(const Kv_UCS1 *in, Kv_ssize_t n, Unit **out, bool native) noexcept {
        _KvUCS1_ToUTF32Units(in, n, out, native);
    }
    static Kv_ssize_t copy(int kind, const void *data, Kv_ssize_t i, Kv_ssize_t len, Unit *&out, bool native) noexcept {
        if (kind == 2)
            return i + _KvUCS2_ToUTF32Units(static_cast<const Kv_UCS2 *>(data) + i, len - i, &out, native);
        return i + _KvUCS4_ToUTF32Units(static_cast<const Kv_UCS4 *>(data) + i, len - i, &out, native);
    }
};

// Sizes the output exactly for text without lone surrogates, then alternates between W::copy and
// the error handler. Order 0 writes a mark first; -1 and 1 write none.
template <class W>
KvObject *encodeUnits(KvObject *str, const char *errors, int bo) noexcept {
    using Unit = typename W::Unit;
    if (!str || !KvUnicode_Check(str)) {
        KvErr_BadArgument();
        return nullptr;
    }
    const Kv_ssize_t len = strLength(str);
    const int kind = strKind(str);
    const void *data = strData(str);
    // Characters above 0xFFFF take two UTF-16 units. They occur only in four-byte storage, so
    // other text skips the counting pass.
    Kv_ssize_t pairs = 0;
    if (W::kBytes == 2 && kind == 4) {
        auto *d = static_cast<const Kv_UCS4 *>(data);
        for (Kv_ssize_t i = 0; i < len; ++i) pairs += d[i] > 0xFFFF;
    }
    Kv_ssize_t units = len + pairs + (bo == 0 ? 1 : 0);
    // Guards the multiplications by kBytes below. The bound is moved to the right-hand side so
    // that the comparison itself cannot overflow.
    if (len > W::kMaxUnits - pairs - 1 || units > W::kMaxUnits) {
        KvErr_NoMemory();
        return nullptr;
    }
    const bool native = bo <= 0;
    const char *encoding = W::name(bo);
    if (kind == 1) {
        KvObject *b = KvBytes_FromStringAndSize(nullptr, units * W::kBytes);
        // Empty text with an explicit order has no units, so there is nothing to fill in.
        if (!b || units == 0) return b;
        Unit *out = reinterpret_cast<Unit *>(KvBytes_AS_STRING(b));
        if (bo == 0) W::put(out, 0xFEFF, native);
        // One-byte text cannot contain surrogates, which is why this path needs neither an error
        // handler nor a writer that can grow.
        W::widen(static_cast<const Kv_UCS1 *>(data), len, &out, native);
        return b;
    }
    KvBytesWriter *bw = KvBytesWriter_Create(units * W::kBytes);
    if (!bw) return nullptr;
    Unit *out = static_cast<Unit *>(KvBytesWriter_GetData(bw));
    if (bo == 0) W::put(out, 0xFEFF, native);
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;
    bool failed = false;
    Kv_ssize_t i = 0;
    while (i < len) {
        // Stops at a lone surrogate or at the end. Output for everything before i is complete, and
        // out points at the next free unit.
        i = W::copy(kind, data, i, len, out, native);
        if (i >= len) break;
        Kv_ssize_t newpos;
        Ref rep{_KvUnicode_CallEncodeErrorHandler(errors, &handler, encoding, "surrogates not allowed", str, &exc, i,
                                                  i + 1, &newpos)};
        if (!rep) {
            failed = true;
            break;
        }
        Kv_ssize_t repUnits;
        const char *bytesData = nullptr;
        if (KvBytes_Check(rep.get())) {
            Kv_ssize_t n = KvBytes_GET_SIZE(rep.get());
            // A bytes replacement must be whole units, or every later unit would be misaligned in
            // the output. Three bytes for UTF-16 raise the original surrogate error instead.
            if (n % W::kBytes) {
                raiseSurrogateError(&exc, encoding, str, i);
                failed = true;
                break;
            }
            bytesData = KvBytes_AS_STRING(rep.get());
            repUnits = n / W::kBytes;
        } else if (KvUnicode_Check(rep.get()) && strIsAscii(rep.get())) {
            // ASCII text is stored one byte per character and each character becomes one unit, so
            // the length is also the unit count.
            repUnits = strLength(rep.get());
        } else {
            raiseSurrogateError(&exc, encoding, str, i);
            failed = true;
            break;
        }
        // The reserve held one unit for each character from i on (two for a pair); the
        // handler replaces [i, newpos) and may resume before i.
        Kv_ssize_t perChar = W::kBytes == 2 && kind == 4 ? 2 : 1;
        // Replacing one character by three units needs 3 - 1 = 2 more. Resuming two characters
        // back with the same replacement needs 3 + 2 * perChar, because those characters are
        // encoded a second time.
        Kv_ssize_t grow = newpos >= i ? repUnits - (newpos - i) : repUnits + perChar * (i - newpos);
        if (grow > 0) {
            // The buffer may move when it grows, so out must be taken from the result. On failure
            // it is null and the writer is discarded below.
            out = static_cast<Unit *>(KvBytesWriter_GrowAndUpdatePointer(bw, grow * W::kBytes, out));
            if (!out) {
                failed = true;
                break;
            }
        }
        if (bytesData) {
            // Bytes are copied as they stand, without swapping, so a handler that returns bytes
            // must already use the target byte order.
            std::memcpy(out, bytesData, static_cast<size_t>(repUnits * W::kBytes));
            out += repUnits;
        } else {
            W::widen(static_cast<const Kv_UCS1 *>(strData(rep.get())), repUnits, &out, native);
        }
        i = newpos;
    }
    Kv_XDECREF(handler);
    Kv_XDECREF(exc);
    if (failed) {
        // Each path ends the writer exactly once: it is discarded here or turned into the result
        // below.
        KvBytesWriter_Discard(bw);
        return nullptr;
    }
    // The end of the result is given by out, so reserved units that a shorter replacement left
    // unused are cut off.
    return KvBytesWriter_FinishWithPointer(bw, out);
}

// Returns the number of characters copied, which equals len when no surrogate was met. Each
// character becomes one unit, so a UTF-16 put may be used only with input no wider than 0xFFFF.
template <class In, class Out, class Put>
Kv_ssize_t copyUntilSurrogate(const In *in, Kv_ssize_t len, Out **out, bool native, Put put) noexcept {
    Out *o = *out;
    Kv_ssize_t i = 0;
    for (; i < len; ++i) {
        Kv_UCS4 c = in[i];
        if (isSurrogate(c)) break;
        put(o, c, native);
    }
    *out = o;
    return i;
}

}  // namespace
}  // namespace kv

Kv_UCS4 _KvUCS2_DecodeUTF16Run(const unsigned char **inptr, const unsigned char *end, Kv_UCS2 *dest,
                               Kv_ssize_t *outpos, int little_endian) noexcept {
    // The limit is the widest value two-byte storage can hold, so a combined pair always stops
    // this run and is handed to the caller.
    return kv::decodeRun(inptr, end, dest, outpos, little_endian != 0, 0xFFFF);
}

Kv_UCS4 _KvUCS4_DecodeUTF16Run(const unsigned char **inptr, const unsigned char *end, Kv_UCS4 *dest,
                               Kv_ssize_t *outpos, int little_endian) noexcept {
    // No combined pair can exceed this limit, so this run stops only on an error code or at the
    // end of the input.
    return kv::decodeRun(inptr, end, dest, outpos, little_endian != 0, KV_UNICODE_MAXCHAR);
}

// Advances *out by len units and does no checking; the caller provides the space.
void _KvUCS1_ToUTF16Units(const Kv_UCS1 *in, Kv_ssize_t len, unsigned short **out, int native) noexcept {
    unsigned short *o = *out;
    for (Kv_ssize_t i = 0; i < len; ++i) kv::store16(o, in[i], native != 0);
    *out = o;
}

void _KvUCS1_ToUTF32Units(const Kv_UCS1 *in, Kv_ssize_t len, uint32_t **out, int native) noexcept {
    uint32_t *o = *out;
    for (Kv_ssize_t i = 0; i < len; ++i) kv::store32(o, in[i], native != 0);
    *out = o;
}

// Advances *out and returns how many characters were copied; a smaller result than len is the
// index of a surrogate.
Kv_ssize_t _KvUCS2_ToUTF16Units(const Kv_UCS2 *in, Kv_ssize_t len, unsigned short **out, int native) noexcept {
    return kv::copyUntilSurrogate(in, len, out, native != 0, kv::store16);
}

Kv_ssize_t _KvUCS2_ToUTF32Units(const Kv_UCS2 *in, Kv_ssize_t len, uint32_t **out, int native) noexcept {
    return kv::copyUntilSurrogate(in, len, out, native != 0, kv::store32);
}

Kv_ssize_t _KvUCS4_ToUTF32Units(const Kv_UCS4 *in, Kv_ssize_t len, uint32_t **out, int native) noexcept {
    return kv::copyUntilSurrogate(in, len, out, native != 0, kv::store32);
}

KvObject *KvUnicode_DecodeUTF16Stateful(const char *s, Kv_ssize_t size, const char *errors, int *byteorder,
                                        Kv_ssize_t *consumed) noexcept {
    return kv::decodeUTF16(s, size, errors, byteorder, consumed);
}

KvObject *KvUnicode_DecodeUTF16(const char *s, Kv_ssize_t size, const char *errors, int *byteorder) noexcept {
    // The null consumed marks the input as final, so a truncated tail goes to the error handler.
    return kv::decodeUTF16(s, size, errors, byteorder, nullptr);
}

KvObject *KvUnicode_DecodeUTF32Stateful(const char *s, Kv_ssize_t size, const char *errors, int *byteorder,
                                        Kv_ssize_t *consumed) noexcept {
    return kv::decodeUTF32(s, size, errors, byteorder, consumed);
}

KvObject *KvUnicode_DecodeUTF32(const char *s, Kv_ssize_t size, const char *errors, int *byteorder) noexcept {
    return kv::decodeUTF32(s, size, errors, byteorder, nullptr);
}

KvObject *_KvUnicode_EncodeUTF16(KvObject *str, const char *errors, int byteorder) noexcept {
    return kv::encodeUnits<kv::UTF16Units>(str, errors, byteorder);
}

// Order 0 gives a mark followed by units in host order.
KvObject *KvUnicode_AsUTF16String(KvObject *str) noexcept { return _KvUnicode_EncodeUTF16(str, nullptr, 0); }

KvObject *_KvUnicode_EncodeUTF32(KvObject *str, const char *errors, int byteorder) noexcept {
    return kv::encodeUnits<kv::UTF32Units>(str, errors, byteorder);
}

KvObject *KvUnicode_AsUTF32String(KvObject *str) noexcept { return _KvUnicode_EncodeUTF32(str, nullptr, 0); }
