// Objects/unicode_translate.cpp: character translation, the engine of str.translate and
// KvUnicode_Translate. Each character is looked up in a mapping and kept, replaced or
// deleted; an all-ASCII input first runs through a path that asks the mapping once per
// distinct character and writes straight into the preallocated ASCII buffer.

#include "unicode_codecs.h"

#include <cstring>

#include "Kavrel.h"
#include "codecs.h"
#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Builds the translated text in a _KvUnicodeWriter that the ASCII path and the general loop share.
// KvUnicode_Translate checks its argument and calls _KvUnicode_TranslateWithErrors, which sets up
// the writer, tries translateASCIIFast on ASCII input and lets the general loop go on from the
// index where that stopped. Both paths ask the mapping through _KvUnicode_TranslateLookup. Runs of
// characters mapped to None are skipped under "ignore" and otherwise go to TranslateErrors, which
// calls the error handler and reports where to resume.
constexpr unsigned char kNotLooked = 0xFF;
// Both markers lie above 0x7F, so they cannot be confused with a cached replacement, which is
// below 0x80.
constexpr unsigned char kToNone = 0xFE;

// One ASCII translation: 1 done, 0 stopped early (the rest goes the general way), -1 error.
int translateASCIIFast(KvObject *str, KvObject *mapping, _KvUnicodeWriter *writer, bool ignore,
                       Kv_ssize_t *inpos) noexcept {
    unsigned char cache[128];
    std::memset(cache, kNotLooked, sizeof cache);
    const Kv_ssize_t len = strLength(str);
    const auto *in = static_cast<const Kv_UCS1 *>(strData(str));
    // Results are stored without a capacity check. The writer must already hold a one-byte buffer
    // with room for a unit per input character; each character adds one at most.
    auto *out = static_cast<Kv_UCS1 *>(writer->chars);
    Kv_ssize_t written = writer->written;
    Kv_ssize_t i = 0;
    int result = 1;
    for (; i < len; ++i) {
        Kv_UCS1 ch = in[i];
        unsigned char entry = cache[ch];
        if (entry == kNotLooked) {
            KvObject *raw;
            Kv_UCS4 code = 0;
            // On this return neither writer->written nor *inpos has been updated, so after -1 the
            // caller has to discard the writer.
            if (_KvUnicode_TranslateLookup(ch, mapping, &raw, &code) < 0) return -1;
            // Takes over the reference from the lookup. The cache keeps a plain byte, so the
            // object can go at the end of this block.
            Ref item{raw};
            // No entry in the mapping means that the character stands for itself.
            if (!raw) entry = ch;
            else if (raw == Kv_None) entry = kToNone;
            else if (KvLong_Check(raw) && code < 0x80) entry = static_cast<unsigned char>(code);
            else if (KvUnicode_Check(raw) && strLength(raw) == 1 && strReadChar(raw, 0) < 0x80)
                entry = static_cast<unsigned char>(strReadChar(raw, 0));
            else {
                result = 0;  // not one ASCII character: the general loop takes over here
                break;
            }
            cache[ch] = entry;
        }
        // Under "ignore" a deleted character writes nothing. Otherwise the loop stops with i still
        // on it, and the general loop looks it up again and calls the error handler.
        if (entry == kToNone) {
            if (ignore) continue;
            result = 0;
            break;
        }
        out[written++] = entry;
    }
    // Stored for an early stop as well, since the general loop appends after these characters.
    // With "ab" and b mapped to "xy", written is 1 and *inpos is 1.
    writer->written = written;
    *inpos = i;
    return result;
}

// Holds what the error handler needs during one translation. The handler and the exception object
// are made at the first run that needs them, reused for later runs and released by the destructor;
// str and errors are borrowed and must outlive this object.
struct TranslateErrors {
    KvObject *str;
    const char *errors;
    KvObject *handler = nullptr;
    KvObject *exc = nullptr;
    ~TranslateErrors() {
        Kv_XDECREF(handler);
        Kv_XDECREF(exc);
    }
    // The run [start, end) of characters mapped to None: the resume position, or -1.
    Kv_ssize_t handle(Kv_ssize_t start, Kv_ssize_t end, _KvUnicodeWriter *writer) noexcept {
        static const char reason[] = "character maps to <undefined>";
        if (!handler) {
            handler = KvCodec_LookupError(errors);
            if (!handler) return -1;
        }
        if (!exc) {
            exc = KvObject_CallFunction(KvExc_UnicodeTranslateError, "Onns", str, start, end, reason);
            if (!exc) return -1;
        } else {
            // Later runs reuse the first exception object. Its range and reason are set again,
            // because they still describe the previous run or whatever a handler changed.
            auto *ue = reinterpret_cast<KvUnicodeErrorObject *>(exc);
            ue->start = start;
            ue->end = end;
            if (KvUnicodeTranslateError_SetReason(exc, reason) < 0) return -1;
        }
        Ref result{KvObject_CallOneArg(handler, exc)};
        if (!result) return -1;
        if (!KvTuple_Check(result.get())) {
            KvErr_SetString(KvExc_TypeError, "translating error handler must return (str, int) tuple");
            return -1;
        }
        KvObject *rep;
        Kv_ssize_t newpos;
        if (!KvArg_ParseTuple(result.get(), "Un;translating error handler must return (str, int) tuple", &rep,
                              &newpos))
            return -1;
        const Kv_ssize_t len = strLength(str);
        // A negative position counts from the end: with a length of 10, -1 becomes 9. The length
        // itself is accepted and ends the caller's loop. A position at or before the run is
        // accepted too, and the caller then translates from there again.
        if (newpos < 0) newpos += len;
        if (newpos < 0 || newpos > len) {
            KvErr_Format(KvExc_IndexError, "position %zd from error handler out of bounds", newpos);
            return -1;
        }
        // rep is borrowed from the result tuple, so it is written while result still holds the
        // tuple.
        if (_KvUnicodeWriter_WriteStr(writer, rep) < 0) return -1;
        return newpos;
    }
};

}  // namespace
}  // namespace kv

// Returns 0 on success and -1 on error. After success a null *result means that the mapping has no
// entry; otherwise it is a new reference to None, a str or an int, and for an int *replace holds
// the code point. *replace is left alone in the other cases.
int _KvUnicode_TranslateLookup(Kv_UCS4 c, KvObject *mapping, KvObject **result, Kv_UCS4 *replace) noexcept {
    *result = nullptr;
    kv::Ref key{KvLong_FromLong(static_cast<Kv_long>(c))};
    if (!key) return -1;
    KvObject *item = nullptr;
    int r = KvMapping_GetOptionalItem(mapping, key.get(), &item);
    if (r < 0) {
        // A LookupError counts as a missing entry and is cleared, so a sequence that is too short
        // leaves the character as it is. Other exceptions are passed on.
        if (!KvErr_ExceptionMatches(KvExc_LookupError)) return -1;
        KvErr_Clear();
        return 0;
    }
    if (r == 0) return 0;
    if (item == Kv_None || KvUnicode_Check(item)) {
        *result = item;
        return 0;
    }
    if (KvLong_Check(item)) {
        int overflow = 0;
        Kv_long v = KvLong_AsLongAndOverflow(item, &overflow);
        // -1 can be a real value, so it means failure only with an exception pending and no
        // overflow. A genuine -1 goes on to the range check and is rejected there.
        if (v == -1 && !overflow && KvErr_Occurred()) {
            Kv_DECREF(item);
            return -1;
        }
        if (overflow || v < 0 || v > 0x10FFFF) {
            Kv_DECREF(item);
            KvErr_Format(KvExc_ValueError, "character mapping must be in range(0x%lx)", 0x110000L);
            return -1;
        }
        *replace = static_cast<Kv_UCS4>(v);
        *result = item;
        return 0;
    }
    Kv_DECREF(item);
    KvErr_SetString(KvExc_TypeError, "character mapping must return integer, None or str");
    return -1;
}

// Returns 1 when the character has been dealt with, 0 when it maps to None and -1 on error. An
// empty replacement str writes nothing but still returns 1, so it does not reach the error
// handler.
int _KvUnicode_TranslateOneChar(Kv_UCS4 c, KvObject *mapping, _KvUnicodeWriter *writer) noexcept {
    KvObject *raw;
    Kv_UCS4 code = 0;
    if (_KvUnicode_TranslateLookup(c, mapping, &raw, &code) < 0) return -1;
    kv::Ref item{raw};
    if (!raw) return _KvUnicodeWriter_WriteCharInline(writer, c) < 0 ? -1 : 1;
    if (raw == Kv_None) return 0;
    if (KvLong_Check(raw)) return _KvUnicodeWriter_WriteCharInline(writer, code) < 0 ? -1 : 1;
    return _KvUnicodeWriter_WriteStr(writer, raw) < 0 ? -1 : 1;
}

KvObject *_KvUnicode_TranslateWithErrors(KvObject *str, KvObject *mapping, const char *errors) noexcept {
    if (!mapping) {
        KvErr_BadArgument();
        return nullptr;
    }
    const Kv_ssize_t len = kv::strLength(str);
    if (len == 0) return KvUnicode_FromObject(str);
    // The buffer starts as ASCII with a unit for each input character, which is the room that the
    // fast path counts on. The writer adopts it, so from then on it is finished or deallocated
    // through the writer.
    KvObject *buffer = KvUnicode_New(len, 127);
    if (!buffer) return nullptr;
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    _KvUnicodeWriter_AdoptStr(&writer, buffer);
    writer.grow_ahead = 1;
    const bool ignore = errors && std::strcmp(errors, "ignore") == 0;
    kv::TranslateErrors errs{str, errors};
    Kv_ssize_t i = 0;
    if (kv::strIsAscii(str)) {
        int r = kv::translateASCIIFast(str, mapping, &writer, ignore, &i);
        if (r < 0) goto fail;
        if (r == 1) return _KvUnicodeWriter_Finish(&writer);
    }
    {
        // kind and data live in a block of their own because C++ does not allow the jumps to fail
        // to pass over initialised variables that are still in scope there.
        const int kind = kv::strKind(str);
        const void *data = kv::strData(str);
        while (i < len) {
            int r = _KvUnicode_TranslateOneChar(KvUnicode_READ(kind, data, i), mapping, &writer);
            if (r < 0) goto fail;
            if (r == 1) {
                ++i;
                continue;
            }
            // Gathers the neighbouring characters that also map to None, so the handler is called
            // once for the run: in "a12b" with both digits mapped to None it gets 1 to 3. The
            // character that ends the run is looked up again by the outer loop.
            Kv_ssize_t e = i + 1;
            for (; e < len; ++e) {
                KvObject *raw;
                Kv_UCS4 code;
                if (_KvUnicode_TranslateLookup(KvUnicode_READ(kind, data, e), mapping, &raw, &code) < 0) goto fail;
                bool none = raw == Kv_None;
                Kv_XDECREF(raw);
                if (!none) break;
            }
            if (ignore) {
                i = e;
                continue;
            }
            Kv_ssize_t newpos = errs.handle(i, e, &writer);
            if (newpos < 0) goto fail;
            i = newpos;
        }
    }
    return _KvUnicodeWriter_Finish(&writer);
fail:
    _KvUnicodeWriter_Dealloc(&writer);
    return nullptr;
}

KvObject *KvUnicode_Translate(KvObject *str, KvObject *mapping, const char *errors) noexcept {
    if (!str) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (!KvUnicode_Check(str)) {
        KvErr_Format(KvExc_TypeError, "must be str, not %T", str);
        return nullptr;
    }
    return _KvUnicode_TranslateWithErrors(str, mapping, errors);
}

// Gives C callers the same fast path; the writer must meet the same demand for room, and *inpos is
// set unless the result is -1.
int _KvUnicode_TranslateASCIIFast(KvObject *str, KvObject *mapping, _KvUnicodeWriter *writer, int ignore,
                                  Kv_ssize_t *inpos) noexcept {
    return kv::translateASCIIFast(str, mapping, writer, ignore != 0, inpos);
}
