// Objects/unicode_codec_errors.cpp: error-handler names and codes, and the two calls by
// which every built-in codec hands a bad range to a general error handler.
// Each codec call caches the handler and the exception object it made, so several
// errors in one call look the handler up and build the exception once.

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "unicode_bytesink.h"
#include "unicode_deps.h"

namespace kv {
namespace {

// A name's place in the table fixes its code: both lookups below return the index plus one, so
// "strict" gives 1 and "replace", at index 2, gives 3. Reordering the names changes the codes, and
// the loops' bound of 7 has to match the length.
constexpr const char *kHandlerNames[] = {"strict", "surrogateescape", "replace", "ignore",
                                         "backslashreplace", "surrogatepass", "xmlcharrefreplace"};

// Stops at the first difference. A wide string shorter than the name fails there, since its
// terminating zero differs from the name's next character, so nothing past the terminator is read.
// The last test rejects a longer one, such as "strict2" against "strict".
bool wideEquals(const Kv_wchar *w, const char *ascii) noexcept {
    for (; *ascii; ++w, ++ascii)
        if (*w != static_cast<unsigned char>(*ascii)) return false;
    return *w == 0;
}

/// New reference to the handler registered under `errors` (null = "strict").
KvObject *lookupHandler(const char *errors) noexcept {
    const char *name = errors ? errors : "strict";
    return KvCodec_LookupError(name);
}

bool isUnicodeError(KvObject *exc) noexcept {
    if (!exc || !KvErr_GivenExceptionMatches(reinterpret_cast<KvObject *>(KV_TYPE(exc)), KvExc_UnicodeError)) {
        KvErr_Format(KvExc_TypeError, "expecting a %s object, got %T", "UnicodeError", exc);
        return false;
    }
    return true;
}

// Reuses the cached exception for a later error of the same codec call. Range and reason are
// replaced, while the object stays, so input that a decoding handler swapped in remains the one
// described.
bool updateError(KvObject *exc, Kv_ssize_t start, Kv_ssize_t end, const char *reason) noexcept {
    if (!isUnicodeError(exc)) return false;
    auto *ue = reinterpret_cast<KvUnicodeErrorObject *>(exc);
    ue->start = start;
    ue->end = end;
    // Start and end are already written when this allocation fails, so a false result can leave
    // the exception half updated; both callers then clear it.
    KvObject *r = KvUnicode_FromString(reason);
    if (!r) return false;
    Kv_XSETREF(ue->reason, r);
    return true;
}

/// Calls the handler with the exception: (replacement, position) or -1.
KvObject *callHandler(KvObject *handler, KvObject *exc) noexcept {
    return KvObject_CallOneArg(handler, exc);
}

}  // namespace
}  // namespace kv

int _Kv_GetErrorHandler(const char *errors) noexcept {
    if (!errors) return KV_ERROR_STRICT;
    for (int i = 0; i < 7; ++i)
        if (std::strcmp(errors, kv::kHandlerNames[i]) == 0) return i + 1;
    return KV_ERROR_OTHER;
}

int _Kv_ErrorHandlerCodeFromWide(const Kv_wchar *errors) noexcept {
    if (!errors) return KV_ERROR_STRICT;
    for (int i = 0; i < 7; ++i)
        if (kv::wideEquals(errors, kv::kHandlerNames[i])) return i + 1;
    return KV_ERROR_OTHER;
}

// Writes the replacement to the writer and returns the position to resume at, or -1 with an
// exception set. Handler and exception may come in null and are filled in place; the caller owns
// both and passes the same variables again for later errors. Afterwards *input and *inend may
// point into a different bytes object.
Kv_ssize_t _KvUnicode_CallDecodeErrorHandler(const char *errors, KvObject **errorHandler, const char *encoding,
                                             const char *reason, const char **input, const char **inend,
                                             Kv_ssize_t startinpos, Kv_ssize_t endinpos, KvObject **exceptionObject,
                                             _KvUnicodeWriter *writer) noexcept {
    // Taken before the handler runs, because the growth sum below needs the size of the old input.
    const Kv_ssize_t insize = *inend - *input;
    if (!*errorHandler) {
        *errorHandler = kv::lookupHandler(errors);
        if (!*errorHandler) return -1;
    }
    if (!*exceptionObject) {
        KvObject *bytes = KvBytes_FromStringAndSize(*input, insize);
        if (!bytes) return -1;
        *exceptionObject = KvObject_CallFunction(KvExc_UnicodeDecodeError, "sNnns", encoding, bytes, startinpos,
                                                 endinpos, reason);
        if (!*exceptionObject) return -1;
    } else if (!kv::updateError(*exceptionObject, startinpos, endinpos, reason)) {
        Kv_CLEAR(*exceptionObject);
        return -1;
    }
    kv::Ref result{kv::callHandler(*errorHandler, *exceptionObject)};
    if (!result) return -1;
    if (!KvTuple_Check(result.get())) {
        KvErr_SetString(KvExc_TypeError, "decoding error handler must return (str, int) tuple");
        return -1;
    }
    KvObject *repunicode;
    Kv_ssize_t newpos;
    if (!KvArg_ParseTuple(result.get(), "Un;decoding error handler must return (str, int) tuple", &repunicode,
                          &newpos))
        return -1;
    // The handler may have replaced the input: decoding resumes in the new one.
    {
        KvObject *object = KvUnicodeDecodeError_GetObject(*exceptionObject);
        if (!object) return -1;
        // The exception keeps the object alive for as long as decoding reads it.
        *input = KvBytes_AS_STRING(object);
        *inend = *input + KvBytes_GET_SIZE(object);
        Kv_DECREF(object);
    }
    Kv_ssize_t newsize = *inend - *input;
    // A negative position counts from the end of the current input: with 10 bytes, -1 resumes at
    // 9, while -11 stays negative and is refused. A position equal to the size is accepted and
    // leaves nothing to decode.
    if (newpos < 0) newpos = newsize + newpos;
    if (newpos < 0 || newpos > newsize) {
        KvErr_Format(KvExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    Kv_ssize_t replen = kv::strLength(repunicode);
    Kv_ssize_t oldRest = insize - endinpos;
    Kv_ssize_t newRest = newsize - newpos;
    bool added = false;
    // A replacement adds its length less one, on the footing that the bad range already has room
    // for one character. If it has 4 characters and the rest grew from 10 to 12 bytes,
    // min_capacity rises by 3 and then by 2.
    if (replen >= 2) {
        writer->min_capacity += replen - 1;
        added = true;
    }
    if (newRest > oldRest) {
        writer->min_capacity += newRest - oldRest;
        added = true;
    }
    if (added) {
        writer->grow_ahead = 1;
        Kv_UCS4 repmax = _KvUnicode_MaxCharOfKind(repunicode);
        if ((repmax > writer->room_char || writer->capacity - writer->written < writer->min_capacity - writer->written) &&
            _KvUnicodeWriter_PrepareInternal(writer, writer->min_capacity - writer->written, repmax) < 0)
            return -1;
    }
    if (_KvUnicodeWriter_WriteStr(writer, repunicode) < 0) return -1;
    return newpos;
}

// Reports through *exceptionObject alone: null afterwards means that building or updating the
// exception failed, so a caller has to test the pointer.
void _KvUnicode_MakeEncodeError(KvObject **exceptionObject, const char *encoding, KvObject *unicode,
                                Kv_ssize_t startpos, Kv_ssize_t endpos, const char *reason) noexcept {
    if (!*exceptionObject) {
        *exceptionObject =
            KvObject_CallFunction(KvExc_UnicodeEncodeError, "sOnns", encoding, unicode, startpos, endpos, reason);
        return;
    }
    if (!kv::updateError(*exceptionObject, startpos, endpos, reason)) Kv_CLEAR(*exceptionObject);
}

// Unlike the decoding call it writes no output: it returns a new reference to the replacement, str
// or bytes, and stores the resume position in *newpos. On failure the result is null and *newpos
// is left alone.
KvObject *_KvUnicode_CallEncodeErrorHandler(const char *errors, KvObject **errorHandler, const char *encoding,
                                            const char *reason, KvObject *unicode, KvObject **exceptionObject,
                                            Kv_ssize_t collstartpos, Kv_ssize_t collendpos,
                                            Kv_ssize_t *newpos) noexcept {
    if (!*errorHandler) {
        *errorHandler = kv::lookupHandler(errors);
        if (!*errorHandler) return nullptr;
    }
    _KvUnicode_MakeEncodeError(exceptionObject, encoding, unicode, collstartpos, collendpos, reason);
    if (!*exceptionObject) return nullptr;
    kv::Ref result{kv::callHandler(*errorHandler, *exceptionObject)};
    if (!result) return nullptr;
    if (!KvTuple_Check(result.get())) {
        KvErr_SetString(KvExc_TypeError, "encoding error handler must return (str/bytes, int) tuple");
        return nullptr;
    }
    KvObject *rep;
    Kv_ssize_t pos;
    if (!KvArg_ParseTuple(result.get(), "On;encoding error handler must return (str/bytes, int) tuple", &rep, &pos))
        return nullptr;
    if (!KvUnicode_Check(rep) && !KvBytes_Check(rep)) {
        KvErr_SetString(KvExc_TypeError, "encoding error handler must return (str/bytes, int) tuple");
        return nullptr;
    }
    Kv_ssize_t len = kv::strLength(unicode);
    if (pos < 0) pos = len + pos;
    if (pos < 0 || pos > len) {
        KvErr_Format(KvExc_IndexError, "position %zd from error handler out of bounds", pos);
        return nullptr;
    }
    *newpos = pos;
    // rep is borrowed from the result tuple, which is released on return, so the caller gets a
    // reference of its own.
    return Kv_NEWREF(rep);
}
