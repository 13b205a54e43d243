// Objects/unicode_utf7.cpp: the UTF-7 codec. Characters outside the directly written
// set travel as modified base64 of their UTF-16 units between "+" and an optional "-".
// The stateful decoder never splits a shift sequence: it rolls back to the "+" so the next
// call decodes the whole sequence again.

#include "unicode_codecs.h"

#include "Kavrel.h"
#include "internal/unicode.h"

namespace kv {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the six-bit value, or -1 for a byte that ends a shift sequence. Bytes from 0x80 up also
// give -1.
int base64Value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// 1 for the characters written as themselves (Set D, Set O and the four white-space
// characters), 0 for those that go into base64.
constexpr unsigned char kDirect[128] = {
    // NUL..US: only tab, line feed and carriage return
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // space ! " # $ % & ' ( ) * + , - . /
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1,
    // 0..9 : ; < = > ?
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // @ A..O
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // P..Z [ \ ] ^ _
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1,
    // ` a..o
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // p..z { | } ~ DEL
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,
};

// The range test must come first, since kDirect has only 128 entries.
inline bool isDirect(Kv_UCS4 c) noexcept { return c < 128 && kDirect[c]; }

// Holds the input window, the read position and the writer. The error call may replace base and
// end, so positions that must outlive it are kept as offsets.
struct Decoder {
    const char *errors;
    const char *base;
    const char *end;
    const char *p;
    _KvUnicodeWriter writer;
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;

    Decoder(const char *s, Kv_ssize_t size, const char *e) noexcept : errors(e), base(s), end(s + size), p(s) {
        _KvUnicodeWriter_Init(&writer);
        // No byte of UTF-7 yields more than one character, so the input size is enough for plain
        // input.
        writer.min_capacity = size;
        writer.min_char = 127;
        writer.grow_ahead = 1;
    }
    ~Decoder() {
        Kv_XDECREF(handler);
        Kv_XDECREF(exc);
        _KvUnicodeWriter_Dealloc(&writer);
    }
    bool put(Kv_UCS4 c) noexcept { return _KvUnicodeWriter_WriteCharInline(&writer, c) >= 0; }
    bool error(const char *from, const char *to, const char *reason) noexcept {
        Kv_ssize_t newpos = _KvUnicode_CallDecodeErrorHandler(errors, &handler, "utf7", reason, &base, &end,
                                                              from - base, to - base, &exc, &writer);
        if (newpos < 0) return false;
        // The position is rebuilt from base, which the call above may have changed. The handler
        // chooses where decoding resumes.
        p = base + newpos;
        return true;
    }
};

// A loop with two states. The direct state copies ASCII bytes, while the shift state collects six
// bits per byte and emits a UTF-16 unit whenever sixteen are ready. A high surrogate is held back
// until the next unit shows whether it forms a pair.
KvObject *decodeUTF7(const char *s, Kv_ssize_t size, const char *errors, Kv_ssize_t *consumed) noexcept {
    if (size == 0) {
        if (consumed) *consumed = 0;
        return _Kv_EMPTY_STR();
    }
    Decoder d(s, size, errors);
    bool inShift = false;
    uint32_t bits = 0;
    int count = 0;
    Kv_UCS4 surrogate = 0;
    Kv_ssize_t shiftStart = 0;     // offset of the "+" that opened the sequence
    Kv_ssize_t writtenAtShift = 0;
    for (;;) {
        if (d.p >= d.end) {
            if (!inShift) break;
            if (consumed) {
                if (d.writer.written > writtenAtShift) {
                    // Characters already decoded from the open sequence are dropped, because the
                    // next call starts again at its "+" and would produce them twice.
                    d.writer.written = writtenAtShift;
                    d.writer.narrow_on_finish = 1;  // the dropped characters may have widened it
                }
                KvObject *text = _KvUnicodeWriter_Finish(&d.writer);
                if (text) *consumed = shiftStart;
                return text;
            }
            inShift = false;
            // A final sequence may end without "-" if it leaves no held surrogate, no unused
            // base64 character and only zero padding.
            if (surrogate == 0 && count < 6 && (bits & ((1u << count) - 1)) == 0) break;
            if (!d.error(d.base + shiftStart, d.end, "unterminated shift sequence")) return nullptr;
            if (d.p >= d.end) break;
            continue;
        }
        unsigned char b = static_cast<unsigned char>(*d.p);
        if (inShift) {
            int v = base64Value(b);
            if (v >= 0) {
                ++d.p;
                bits = (bits << 6) | static_cast<uint32_t>(v);
                count += 6;
                if (count < 16) continue;
                // "+AOk-" carries 0, 14 and 36, which make 18 bits with the value 932. Two bits
                // stay behind, and 932 >> 2 = 233 is U+00E9.
                count -= 16;
                Kv_UCS4 unit = (bits >> count) & 0xFFFF;
                // Clearing the used bits keeps bits below 2^20 and leaves only the padding for the
                // later zero test.
                bits &= (1u << count) - 1;
                if (surrogate) {
                    if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        if (!d.put(0x10000 + (((surrogate & 0x3FF) << 10) | (unit & 0x3FF)))) return nullptr;
                        surrogate = 0;
                        continue;
                    }
                    // The held surrogate has no partner and is written alone; the current unit is
                    // then examined afresh, as it may itself be a high surrogate.
                    if (!d.put(surrogate)) return nullptr;
                    surrogate = 0;
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) surrogate = unit;
                else if (!d.put(unit)) return nullptr;
                continue;
            }
            inShift = false;
            const char *from = d.base + shiftStart;
            // Valid padding is at most four bits, so six or more mean a base64 character that
            // completed no unit, as in "+AO-", where twelve bits are left.
            if (count >= 6) {
                if (!d.error(from, d.p + 1, "partial character in shift sequence")) return nullptr;
                continue;
            }
            if (bits & ((1u << count) - 1)) {
                if (!d.error(from, d.p + 1, "non-zero padding bits in shift sequence")) return nullptr;
                continue;
            }
            // A held surrogate is written before an ASCII byte. Before a byte from 0x80 up it is
            // dropped, and that byte is reported in the direct state.
            if (surrogate && b < 0x80 && !d.put(surrogate)) return nullptr;
            surrogate = 0;
            if (b == '-') ++d.p;
            continue;  // any other byte is read again in the direct state
        }
        if (b == '+') {
            if (d.p + 1 < d.end && d.p[1] == '-') {
                if (!d.put('+')) return nullptr;
                d.p += 2;
                continue;
            }
            // A "+" as the last byte passes both tests and opens a sequence, so a stateful call
            // can wait for what follows it.
            if (d.p + 1 < d.end && base64Value(static_cast<unsigned char>(d.p[1])) < 0) {
                if (!d.error(d.p, d.p + 2, "ill-formed sequence")) return nullptr;
                continue;
            }
            shiftStart = d.p - d.base;
            // Marks where to cut the output if the input ends inside this sequence.
            writtenAtShift = d.writer.written;
            bits = 0;
            count = 0;
            surrogate = 0;
            inShift = true;
            ++d.p;
            continue;
        }
        if (b >= 0x80) {
            if (!d.error(d.p, d.p + 1, "unexpected special character")) return nullptr;
            continue;
        }
        ++d.p;
        if (!d.put(b)) return nullptr;
    }
    KvObject *text = _KvUnicodeWriter_Finish(&d.writer);
    if (text && consumed) *consumed = d.p - d.base;
    return text;
}

}  // namespace
}  // namespace kv

KvObject *KvUnicode_DecodeUTF7Stateful(const char *s, Kv_ssize_t size, const char *errors,
                                       Kv_ssize_t *consumed) noexcept {
    return kv::decodeUTF7(s, size, errors, consumed);
}

KvObject *KvUnicode_DecodeUTF7(const char *s, Kv_ssize_t size, const char *errors) noexcept {
    return kv::decodeUTF7(s, size, errors, nullptr);
}

// Writes direct characters as they are and gathers runs of others into one base64 sequence. Lone
// surrogates are encoded as ordinary units, so no error handler is needed.
KvObject *_KvUnicode_EncodeUTF7Bytes(KvObject *str) noexcept {
    if (!str || !KvUnicode_Check(str)) {
        KvErr_BadArgument();
        return nullptr;
    }
    const Kv_ssize_t len = kv::strLength(str);
    if (len == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    // Keeps len * 8 within a signed 64-bit size.
    if (len > (static_cast<Kv_ssize_t>(1) << 60) - 1) return KvErr_NoMemory();
    // The worst case for one character is a pair on its own: "+", six base64 characters for 32
    // bits, and "-", eight bytes in all. The code below therefore stores without checks.
    KvBytesWriter *w = KvBytesWriter_Create(len * 8);
    if (!w) return nullptr;
    char *o = static_cast<char *>(KvBytesWriter_GetData(w));
    const int kind = kv::strKind(str);
    const void *data = kv::strData(str);
    bool inShift = false;
    int count = 0;
    uint32_t carry = 0;
    // Pads the last two or four bits with zeros on the right, as the decoder demands. For U+00E9
    // four bits with the value 9 remain, and 9 << 2 = 36 is "k".
    auto flush = [&] {
        if (count > 0) *o++ = kv::kBase64[(carry << (6 - count)) & 0x3F];
        count = 0;
        carry = 0;
    };
    // At most four bits are carried in, so carry never exceeds 20 bits. U+00E9 gives "A" and "O"
    // here and leaves four bits for the next unit or for flush.
    auto encodeUnit = [&](Kv_UCS4 unit) {
        carry = (carry << 16) | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            *o++ = kv::kBase64[(carry >> count) & 0x3F];
        }
        carry &= (1u << count) - 1;
    };
    auto encodeChar = [&](Kv_UCS4 c) {
        if (c > 0xFFFF) {
            encodeUnit(0xD800 + ((c - 0x10000) >> 10));
            encodeUnit(0xDC00 | (c & 0x3FF));
        } else {
            encodeUnit(c);
        }
    };
    for (Kv_ssize_t i = 0; i < len; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (!inShift) {
            if (c == '+') {
                *o++ = '+';
                *o++ = '-';
            } else if (kv::isDirect(c)) {
                *o++ = static_cast<char>(c);
            } else {
                *o++ = '+';
                inShift = true;
                encodeChar(c);
            }
            continue;
        }
        if (kv::isDirect(c)) {
            flush();
            // A following base64 character or "-" would be read as part of the sequence.
            if (kv::base64Value(static_cast<unsigned char>(c)) >= 0 || c == '-') *o++ = '-';
            *o++ = static_cast<char>(c);
            inShift = false;
        } else {
            // A "+" inside a sequence also comes here, since it is not direct, and is encoded as a
            // unit rather than as "+-".
            encodeChar(c);
        }
    }
    // The closing "-" is written even at the end of the text, so text appended later cannot be
    // read as part of the sequence.
    if (inShift) {
        flush();
        *o++ = '-';
    }
    return KvBytesWriter_FinishWithPointer(w, o);
}
