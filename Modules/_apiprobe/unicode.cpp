// Modules/_apiprobe/unicode.cpp: the unicode area of _apiprobe: the text object's low-level
// interface (creation, filling, copying, UCS-4 and UTF-8 views, the compact header's fields,
// identifiers) and a type through which Kavrel code drives one text writer call by call.
#include "apiprobe.h"
#include "internal/alloc_guard.h"

#include <cstring>
#include <vector>

namespace {

using kv::apiprobe::nullable;

/// The header probes read fields that only text objects have.
bool requireText(KvObject *obj, const char *probe) noexcept {
    // Null is refused along with other types, so callers can pass the result of nullable()
    // directly. Subclasses of str are accepted.
    if (obj && KvUnicode_Check(obj)) return true;
    KvErr_Format(KvExc_TypeError, "%s: expected a str", probe);
    return false;
}

/// A fresh string with the characters of a text object, so that probes that write never touch
/// their argument. Null stays null; an object that is not text comes back as itself.
KvObject *copyText(KvObject *obj) noexcept {
    if (!obj) return nullptr;
    // Handing a non-text object back lets the probed interface meet the wrong type itself. It
    // comes with a new reference, so callers own any non-null result and release it in the same
    // way.
    if (!KvUnicode_Check(obj)) return Kv_NewRef(obj);
    Kv_ssize_t len = KvUnicode_GET_LENGTH(obj);
    // The largest character of the source's kind is asked for, so the copy gets the same storage
    // width even if its characters would fit a narrower one.
    KvObject *copy = KvUnicode_New(len, _KvUnicode_MaxCharOfKind(obj));
    if (!copy) return nullptr;
    if (KvUnicode_CopyCharacters(copy, 0, obj, 0, len) < 0) {
        Kv_DECREF(copy);
        return nullptr;
    }
    return copy;
}

Kv_UCS4 maxCharOfKind(KvObject *str) noexcept {
    // Gives the limit of the storage, not the largest character present. ASCII is tested first
    // because such strings also have the one-byte kind: "abc" gives 0x7F, while a string holding
    // U+00E9 as its widest character gives 0xFF.
    if (_KvUnicode_IS_ASCII(str)) return 0x7F;
    switch (_KvUnicode_STATE_KIND(str)) {
    case KvUnicode_1BYTE_KIND: return 0xFF;
    case KvUnicode_2BYTE_KIND: return 0xFFFF;
    default: return 0x10FFFF;
    }
}

KvObject *unicode_new(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t size;
    unsigned int maxchar;
    if (!KvArg_ParseTuple(args, "nI", &size, &maxchar)) return nullptr;
    KvObject *str = KvUnicode_New(size, maxchar);
    if (!str) return nullptr;
    // A new string has undefined contents, so each position is filled with maxchar: size 3 and
    // 0x41 give "AAA". With size 0 there is nothing to fill.
    if (size > 0 && maxchar <= 0x10FFFF && KvUnicode_Fill(str, 0, size, maxchar) < 0) {
        Kv_DECREF(str);
        return nullptr;
    }
    return str;
}

KvObject *unicode_fill(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"to", "start", "length", "fill_char", "incref", nullptr};
    KvObject *to;
    Kv_ssize_t start, length;
    unsigned int fillChar;
    int incref = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OnnI|p", keywords, &to, &start, &length, &fillChar, &incref))
        return nullptr;
    to = nullable(to);
    KvObject *copy = copyText(to);
    // copyText also returns null for a null argument, so it is an error only when there was an
    // object to copy. A null copy then goes on to KvUnicode_Fill.
    if (!copy && to) return nullptr;
    Kv_ssize_t res;
    if (incref && copy) {
        // The extra reference makes the string look shared during the call, so a caller can probe
        // how the fill treats a string with more than one owner. It is dropped straight after,
        // whatever the result.
        Kv_INCREF(copy);
        res = KvUnicode_Fill(copy, start, length, fillChar);
        Kv_DECREF(copy);
    } else {
        res = KvUnicode_Fill(copy, start, length, fillChar);
    }
    // -1 counts as failure only with an exception pending.
    if (res == -1 && KvErr_Occurred()) {
        Kv_XDECREF(copy);
        return nullptr;
    }
    // The N format hands the reference over to the tuple, so copy is not released here. A null
    // copy is shown as None.
    return Kv_BuildValue("(Nn)", copy ? copy : Kv_NewRef(Kv_None), res);
}

KvObject *unicode_fromkindanddata(KvObject *, KvObject *args) noexcept {
    int kind;
    const char *buffer;
    Kv_ssize_t bufLen, size = 0;
    if (!KvArg_ParseTuple(args, "iz#|n", &kind, &buffer, &bufLen, &size)) return nullptr;
    // Only an absent size means the whole buffer; a negative one goes on for the interface to refuse.
    if (KvTuple_GET_SIZE(args) < 3) size = buffer ? bufLen : 0;
    // size counts bytes, so it has to be a multiple of the unit width: kind 2 takes 6 bytes as 3
    // units and rejects 5. Kind 0 skips the test, which would divide by zero.
    if (kind && size % kind) {
        KvErr_SetString(KvExc_AssertionError, "invalid size in unicode_fromkindanddata()");
        return nullptr;
    }
    // The interface reads as many bytes as the size says; they must come from the buffer.
    if (size > (buffer ? bufLen : 0)) {
        KvErr_SetString(KvExc_ValueError, "unicode_fromkindanddata: size is larger than the buffer");
        return nullptr;
    }
    // The interface wants units, not bytes, hence the division. Kind 0 goes through with size 0,
    // leaving the interface to judge the kind.
    return KvUnicode_FromKindAndData(kind, buffer, kind ? size / kind : 0);
}

KvObject *unicode_asucs4(KvObject *, KvObject *args) noexcept {
    KvObject *str;
    Kv_ssize_t length;
    int copyNull;
    if (!KvArg_ParseTuple(args, "Onp:unicode_asucs4", &str, &length, &copyNull)) return nullptr;
    if (length < 0) {
        KvErr_SetString(KvExc_ValueError, "unicode_asucs4: negative buffer length");
        return nullptr;
    }
    // Keeps the byte count below from overflowing: length + 1 is at most KV_SSIZE_T_MAX / 4, as a
    // Kv_UCS4 takes four bytes.
    if (length > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4)) - 1) return KvErr_NoMemory();
    Kv_ssize_t units = length + 1;
    auto *buffer = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(units) * sizeof(Kv_UCS4)));
    if (!buffer) return KvErr_NoMemory();
    std::memset(buffer, 0, static_cast<size_t>(units) * sizeof(Kv_UCS4));
    // A marker in the last unit shows whether the call wrote there. For "abc" with length 3 the
    // buffer has 4 units: with copyNull set, the terminator replaces 0xFFFF at index 3; without it
    // the marker survives.
    buffer[length] = 0xFFFF;
    if (!KvUnicode_AsUCS4(nullable(str), buffer, units, copyNull)) {
        KvMem_Free(buffer);
        return nullptr;
    }
    // All units are returned, the last one included, so the caller can see the marker or the
    // terminator. The string gets its own copy of the data, so the buffer is freed right after.
    KvObject *res = KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, buffer, units);
    KvMem_Free(buffer);
    return res;
}

KvObject *unicode_asucs4copy(KvObject *, KvObject *args) noexcept {
    KvObject *str;
    if (!KvArg_ParseTuple(args, "O", &str)) return nullptr;
    str = nullable(str);
    Kv_UCS4 *copy = KvUnicode_AsUCS4Copy(str);
    if (!copy) return nullptr;
    // The length is read only after the copy succeeded, which means str is a real text object. The
    // extra unit brings the terminator into the result.
    KvObject *res = KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, copy, KvUnicode_GET_LENGTH(str) + 1);
    // KvUnicode_AsUCS4Copy allocates with the KvMem allocator and leaves the buffer to its caller.
    KvMem_Free(copy);
    return res;
}

KvObject *unicode_asutf8(KvObject *, KvObject *args) noexcept {
    KvObject *str;
    Kv_ssize_t count;
    if (!KvArg_ParseTuple(args, "On", &str, &count)) return nullptr;
    str = nullable(str);
    // The pointer belongs to the string, which keeps its UTF-8 form, so it is not freed here. This
    // call also turns away null and other types before the length is asked for.
    const char *utf8 = KvUnicode_AsUTF8(str);
    if (!utf8) return nullptr;
    // The UTF-8 form ends with its NUL; a count past that would read outside it.
    Kv_ssize_t utf8Len = 0;
    KvUnicode_AsUTF8AndSize(str, &utf8Len);
    if (count < 0 || count > utf8Len + 1) {
        KvErr_SetString(KvExc_ValueError, "unicode_asutf8: count outside the UTF-8 form");
        return nullptr;
    }
    // For "abc" the accepted counts are 0 to 4; a count of 4 includes the closing NUL in the bytes
    // object.
    return KvBytes_FromStringAndSize(utf8, count);
}

KvObject *unicode_copycharacters(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"to", "to_start", "from", "from_start", "how_many", "incref", nullptr};
    KvObject *to, *from;
    Kv_ssize_t toStart, fromStart, howMany;
    int incref = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "UnOnn|p", keywords, &to, &toStart, &from, &fromStart,
                                     &howMany, &incref))
        return nullptr;
    // The U format has already made sure that "to" is a str, so its header can be read without a
    // further check.
    Kv_ssize_t len = KvUnicode_GET_LENGTH(to);
    // The target has only the length and storage width of "to", not its text. Filled with NULs, it
    // shows exactly what was copied: length 5, to_start 1 and two characters "xy" give NUL, x, y,
    // NUL, NUL.
    KvObject *target = KvUnicode_New(len, _KvUnicode_MaxCharOfKind(to));
    if (!target) return nullptr;
    if (KvUnicode_Fill(target, 0, len, 0) < 0) {
        Kv_DECREF(target);
        return nullptr;
    }
    Kv_ssize_t res;
    // As in unicode_fill, the temporary second reference lets the caller probe a copy into a
    // string that looks shared.
    if (incref) {
        Kv_INCREF(target);
        res = KvUnicode_CopyCharacters(target, toStart, nullable(from), fromStart, howMany);
        Kv_DECREF(target);
    } else {
        res = KvUnicode_CopyCharacters(target, toStart, nullable(from), fromStart, howMany);
    }
    if (res == -1 && KvErr_Occurred()) {
        Kv_DECREF(target);
        return nullptr;
    }
    // The target's reference moves into the tuple, next to the number of characters the call
    // reports.
    return Kv_BuildValue("(Nn)", target, res);
}

KvObject *unicode_get_cached_hash(KvObject *, KvObject *arg) noexcept {
    if (!requireText(arg, "unicode_GET_CACHED_HASH")) return nullptr;
    // Reads the stored field directly and computes nothing, so a string not hashed yet shows the
    // header's "no hash" value.
    return KvLong_FromLongLong(_KvASCIIObject_CAST(arg)->hash);
}

// The records have static storage because the lookup ties the string it creates to the record; the
// test below checks that a second lookup gives the same object.
KvIdentifierRecord helloId = KV_IDENTIFIER_INIT("hello");
KvIdentifierRecord toBytesId = KV_IDENTIFIER_INIT("to_bytes");
KvIdentifierRecord realId = KV_IDENTIFIER_INIT("real");

KvObject *test_kv_identifier(KvObject *, KvObject *) noexcept {
    // The identifier lookup returns a borrowed reference, which is why hello is not released on
    // any path.
    KvObject *hello = _KvUnicode_FromId(&helloId);
    if (!hello) return nullptr;
    KV_APIPROBE_ASSERT(KvUnicode_EqualToUTF8(hello, "hello") == 1);
    KV_APIPROBE_ASSERT(_KvUnicode_FromId(&helloId) == hello);

    KvObject *one = Kv_GetConstant(Kv_CONSTANT_INT_ONE);
    if (!one) return nullptr;
    // A null format means the method is called without arguments.
    KvObject *res = _KvObject_CallMethodId(one, &toBytesId, nullptr);
    if (!res) {
        Kv_DECREF(one);
        return nullptr;
    }
    Kv_DECREF(res);
    res = _KvObject_GetAttrId(one, &realId);
    if (!res) {
        Kv_DECREF(one);
        return nullptr;
    }
    // The "real" attribute of an int is the int itself, so the very same object must come back. It
    // arrives with its own reference, so both res and one are released.
    KV_APIPROBE_ASSERT(res == one);
    Kv_DECREF(res);
    Kv_DECREF(one);
    Kv_RETURN_NONE;
}

KvObject *corrupt_unicode(KvObject *, KvObject *args) noexcept {
    KvObject *target, *override;
    if (!KvArg_ParseTuple(args, "OO", &target, &override)) return nullptr;
    // The copy is byte for byte, so both must store one byte per character.
    for (KvObject *o : {target, override}) {
        // The tuple unpacking accepts any object, so type and kind are checked together, type
        // first, because the kind is read from the text header.
        if (!KvUnicode_Check(o) || _KvUnicode_STATE_KIND(o) != KvUnicode_1BYTE_KIND) {
            KvErr_SetString(KvExc_TypeError, "corrupt_unicode: expected two str of one byte per character");
            return nullptr;
        }
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(override);
    if (len > KvUnicode_GET_LENGTH(target)) {
        KvErr_SetString(KvExc_ValueError, "corrupt_unicode: the override is longer than the target");
        return nullptr;
    }
    // Writes into the caller's own string, unlike the probes that work on a copy. Length and
    // header stay as they were, and a shorter override leaves the tail: "xy" over "hello" gives
    // "xyllo".
    std::memcpy(_KvUnicode_DATA_ANY(target), _KvUnicode_DATA_ANY(override), static_cast<size_t>(len));
    Kv_RETURN_NONE;
}

KvObject *unicode_read_char(KvObject *, KvObject *args) noexcept {
    KvObject *str;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &str, &index)) return nullptr;
    str = nullable(str);
    if (!requireText(str, "unicode_read_char")) return nullptr;
    // The position just past the last character holds the terminator, which may be read too.
    if (index < 0 || index > KvUnicode_GET_LENGTH(str)) {
        KvErr_SetString(KvExc_IndexError, "unicode_read_char: index out of range");
        return nullptr;
    }
    // For "abc", index 3 reads the terminator and gives 0, while index 4 is refused above.
    return KvLong_FromUnsignedLong(KvUnicode_READ_CHAR(str, index));
}

/// Reads and writes through the data pointer are kept to the string's characters.
bool indexInside(KvObject *str, Kv_ssize_t index, const char *probe) noexcept {
    // The string must have passed requireText first, as its length is read from the header.
    // Negative indices are refused, not counted from the end, and unlike unicode_read_char the
    // terminator's position is out of range.
    if (index >= 0 && index < KvUnicode_GET_LENGTH(str)) return true;
    KvErr_Format(KvExc_IndexError, "%s: index out of range", probe);
    return false;
}

KvObject *unicode_read(KvObject *, KvObject *args) noexcept {
    KvObject *str;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &str, &index)) return nullptr;
    str = nullable(str);
    if (!requireText(str, "unicode_read") || !indexInside(str, index, "unicode_read")) return nullptr;
    // Kind and data pointer have to come from the same string: the kind sets how many bytes each
    // index step covers.
    int kind = static_cast<int>(_KvUnicode_STATE_KIND(str));
    return KvLong_FromUnsignedLong(KvUnicode_READ(kind, _KvUnicode_DATA_ANY(str), index));
}

KvObject *unicode_write(KvObject *, KvObject *args) noexcept {
    KvObject *str;
    Kv_ssize_t index;
    unsigned int ch;
    if (!KvArg_ParseTuple(args, "OnI", &str, &index, &ch)) return nullptr;
    KvObject *copy = copyText(nullable(str));
    if (!copy) {
        // A null copy has two causes. A null argument leaves no exception, so one is set here; a
        // failed copy has set its own, which is kept.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_TypeError, "unicode_write: expected a str");
        return nullptr;
    }
    // Still needed after copyText, which returns a non-text object unchanged.
    if (!requireText(copy, "unicode_write") || !indexInside(copy, index, "unicode_write")) {
        Kv_DECREF(copy);
        return nullptr;
    }
    int kind = static_cast<int>(_KvUnicode_STATE_KIND(copy));
    // The write stores the character in the width of the kind, so a larger value would lose its
    // upper bits: 0x100 cannot go into a one-byte string.
    if (ch > (kind == 1 ? 0xFFu : kind == 2 ? 0xFFFFu : 0x10FFFFu)) {
        Kv_DECREF(copy);
        KvErr_SetString(KvExc_ValueError, "unicode_write: character does not fit the string's kind");
        return nullptr;
    }
    KvUnicode_WRITE(kind, _KvUnicode_DATA_ANY(copy), index, ch);
    // The changed copy is returned, its reference passing to the tuple, and the argument keeps its
    // text. The 0 stands in for a status, as the write macro reports none.
    return Kv_BuildValue("(Ni)", copy, 0);
}

KvObject *unicode_kind(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_kind")) return nullptr;
    return KvLong_FromLong(static_cast<long>(_KvUnicode_STATE_KIND(arg)));
}

KvObject *unicode_max_char_value(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_max_char_value")) return nullptr;
    // Depends on the storage alone: a two-byte string gives 0xFFFF whatever characters it holds.
    return KvLong_FromUnsignedLong(maxCharOfKind(arg));
}

KvObject *unicode_getlength_macro(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_getlength_macro")) return nullptr;
    return KvLong_FromSsize_t(KvUnicode_GET_LENGTH(arg));
}

KvObject *unicode_equal(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    // Null and non-text arguments are passed on, so that the interface's own error handling can be
    // probed.
    int rc = KvUnicode_Equal(nullable(a), nullable(b));
    if (rc == -1) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    // Any result other than -1 must come without a pending exception, or a caller would see a
    // value and an error at once.
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(rc);
}

/// One flag of the compact header as a small integer.
KvObject *headerFlag(unsigned int value) noexcept {
    KvObject *res = KvLong_FromUnsignedLong(value);
    KV_APIPROBE_ASSERT(!res || !KvErr_Occurred());
    return res;
}

KvObject *unicode_check_interned(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_check_interned")) return nullptr;
    return headerFlag(_KvUnicode_INTERNED(arg));
}

KvObject *unicode_is_ascii(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_is_ascii")) return nullptr;
    return headerFlag(_KvUnicode_IS_ASCII(arg));
}

KvObject *unicode_is_compact(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_is_compact")) return nullptr;
    return headerFlag(_KvUnicode_IS_COMPACT(arg));
}

KvObject *unicode_is_compact_ascii(KvObject *, KvObject *arg) noexcept {
    arg = nullable(arg);
    if (!requireText(arg, "unicode_is_compact_ascii")) return nullptr;
    // The logical and makes this 1 only when both header bits are set, and 0 otherwise.
    return headerFlag(_KvUnicode_IS_ASCII(arg) && _KvUnicode_IS_COMPACT(arg));
}

// ---- the writer type ---------------------------------------------------------------------------

using WriterObject = kv::apiprobe::WriterHolder<KvUnicodeWriter, KvUnicodeWriter_Discard>;

/// The explicit size a writer method passes on must stay inside the data it was given (-1,
/// where the operation measures a NUL-terminated text, is left to the operation).
bool sizeInside(const char *data, Kv_ssize_t dataLen, Kv_ssize_t size, bool measures, const char *method) noexcept {
    // With 5 units of data, sizes 0 to 5 pass, and -1 passes only where the operation measures.
    // Null data has nothing to read, so size 0 is the one accepted value.
    bool ok = data ? (size <= dataLen && (size >= 0 || (measures && size == -1))) : size == 0;
    if (!ok) KvErr_Format(KvExc_ValueError, "writer.%s(): size outside the data", method);
    return ok;
}

int writerInit(KvObject *self, KvObject *args, KvObject *) noexcept {
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "n", &size)) return -1;
    // __init__ can be called again on the same object, so a writer from an earlier call is dropped
    // before its pointer is overwritten. The arguments are parsed first, so a bad call leaves the
    // old writer in place.
    WriterObject::drop(self);
    WriterObject::of(self)->writer = KvUnicodeWriter_Create(size);
    // After a failed creation the holder is left with a null writer.
    return WriterObject::of(self)->writer ? 0 : -1;
}

// Shared ending of the write methods: a negative status becomes null with the operation's
// exception pending, anything else None.
KvObject *appended(int rc) noexcept {
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *writer_write_char(KvObject *self, KvObject *args) noexcept {
    // Each writer method starts by asking the holder for its live writer and ends at once when
    // there is none, before its arguments are looked at.
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    unsigned int ch;
    if (!KvArg_ParseTuple(args, "I", &ch)) return nullptr;
    return appended(KvUnicodeWriter_WriteChar(writer, ch));
}

KvObject *writer_write_utf8(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *data;
    Kv_ssize_t len, size;
    if (!KvArg_ParseTuple(args, "z#n", &data, &len, &size)) return nullptr;
    // The z# format allows None, giving null data, and the size is a separate argument, so it must
    // be compared with the real length. -1 is let through because the bytes end with a NUL at
    // which measuring stops.
    if (!sizeInside(data, len, size, true, "write_utf8")) return nullptr;
    return appended(KvUnicodeWriter_WriteUTF8(writer, data, size));
}

KvObject *writer_write_ascii(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *data;
    Kv_ssize_t len, size;
    if (!KvArg_ParseTuple(args, "z#n", &data, &len, &size)) return nullptr;
    if (!sizeInside(data, len, size, true, "write_ascii")) return nullptr;
    return appended(KvUnicodeWriter_WriteASCII(writer, data, size));
}

KvObject *writer_write_widechar(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *data;
    Kv_ssize_t len, count = -2;
    if (!KvArg_ParseTuple(args, "z#|n", &data, &len, &count)) return nullptr;
    // -2 marks an absent count, since -1 is a meaningful value here. Only then must the byte
    // length be a whole number of units.
    if (count == -2) {
        if (len % static_cast<Kv_ssize_t>(sizeof(Kv_wchar))) {
            KvErr_SetString(KvExc_AssertionError, "invalid size in writer.write_widechar()");
            return nullptr;
        }
        count = len / static_cast<Kv_ssize_t>(sizeof(Kv_wchar));
    }
    // The byte length is turned into units before the comparison, because count is in units.
    // Leftover bytes are dropped: with a four-byte Kv_wchar, 14 bytes make 3 units.
    Kv_ssize_t units = len / static_cast<Kv_ssize_t>(sizeof(Kv_wchar));
    if (!sizeInside(data, units, count, true, "write_widechar")) return nullptr;
    // Past sizeInside, null data implies count 0, so no buffer is needed.
    if (!data) return appended(KvUnicodeWriter_WriteWideChar(writer, nullptr, count));
    // The bytes end with one NUL byte; a whole NUL unit is added so that measuring stops there.
    std::vector<Kv_wchar> wide;
    // The vector may throw when memory runs out, and this function is noexcept, so the allocation
    // runs inside a helper whose failure ends the method with null.
    if (!kv::growOrNoMemory([&] { wide.assign(static_cast<size_t>(units) + 1, 0); })) return nullptr;
    // The last element is left out, so the added NUL unit stays. Copying also gives the writer a
    // properly aligned array, which a byte string does not promise.
    std::memcpy(wide.data(), data, (wide.size() - 1) * sizeof(Kv_wchar));
    return appended(KvUnicodeWriter_WriteWideChar(writer, wide.data(), count));
}

KvObject *writer_write_ucs4(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *data;
    Kv_ssize_t len, count = -2;
    if (!KvArg_ParseTuple(args, "z#|n", &data, &len, &count)) return nullptr;
    if (count == -2) {
        // As in write_widechar, the whole-unit test applies only when the count is derived from
        // the bytes: 8 bytes give a count of 2, and 7 are refused.
        if (len % static_cast<Kv_ssize_t>(sizeof(Kv_UCS4))) {
            KvErr_SetString(KvExc_AssertionError, "invalid size in writer.write_ucs4()");
            return nullptr;
        }
        count = len / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4));
    }
    Kv_ssize_t units = len / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4));
    // A negative count is the operation's own error; only counts past the data are refused here.
    if (data ? count > units : count > 0) {
        // Called only to set the exception: each case that reaches this line also fails
        // sizeInside, so its result is not needed.
        sizeInside(data, units, count, false, "write_ucs4");
        return nullptr;
    }
    std::vector<Kv_UCS4> ucs4;
    if (!kv::growOrNoMemory([&] { ucs4.assign(static_cast<size_t>(units) + 1, 0); })) return nullptr;
    if (data) std::memcpy(ucs4.data(), data, static_cast<size_t>(units) * sizeof(Kv_UCS4));
    // Null data is passed on as null, not as the zero-filled vector, so the operation sees what
    // the caller gave.
    return appended(KvUnicodeWriter_WriteUCS4(writer, data ? ucs4.data() : nullptr, count));
}

KvObject *writer_write_str(KvObject *self, KvObject *arg) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    // No type check is made here, so the operation gets null or a non-str object and reports it
    // itself.
    return appended(KvUnicodeWriter_WriteStr(writer, nullable(arg)));
}

KvObject *writer_write_repr(KvObject *self, KvObject *arg) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    return appended(KvUnicodeWriter_WriteRepr(writer, nullable(arg)));
}

KvObject *writer_write_repr_none(KvObject *self, KvObject *) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    // Passes the None object directly, without nullable() in between, so its repr can be written.
    return appended(KvUnicodeWriter_WriteRepr(writer, Kv_None));
}

KvObject *writer_write_substring(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    KvObject *str;
    Kv_ssize_t start, end;
    if (!KvArg_ParseTuple(args, "Onn", &str, &start, &end)) return nullptr;
    // The bounds go on as they are; range errors come from the operation.
    return appended(KvUnicodeWriter_WriteSubstring(writer, nullable(str), start, end));
}

KvObject *writer_write_latin1(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *data;
    Kv_ssize_t len, size;
    if (!KvArg_ParseTuple(args, "z#n", &data, &len, &size)) return nullptr;
    // A positive size must fit the data, which also refuses null data with a positive size.
    if (size > 0 && !sizeInside(data, len, size, false, "write_latin1")) return nullptr;
    // This call works on the internal record behind the public handle, hence the cast.
    return appended(_KvUnicodeWriter_WriteLatin1String(reinterpret_cast<_KvUnicodeWriter *>(writer), data, size));
}

KvObject *writer_decodeutf8stateful(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *data, *errors;
    Kv_ssize_t len, size, errorsLen;
    int wantConsumed = 0;
    // errorsLen is filled because z# requires it; the handler name is passed on as a
    // NUL-terminated string.
    if (!KvArg_ParseTuple(args, "z#nz#|p", &data, &len, &size, &errors, &errorsLen, &wantConsumed)) return nullptr;
    if (!sizeInside(data, len, size, true, "decodeutf8stateful")) return nullptr;
    // An arbitrary non-zero start value, so that the assertion after a failure proves the
    // operation itself set consumed to 0.
    Kv_ssize_t consumed = 12345;
    // Without the flag the operation gets null instead of a counter, which lets the caller probe
    // both forms of the call; the return value follows the same flag.
    int rc = KvUnicodeWriter_DecodeUTF8Stateful(writer, data, size, errors, wantConsumed ? &consumed : nullptr);
    if (rc < 0) {
        if (wantConsumed) KV_APIPROBE_ASSERT(consumed == 0);
        return nullptr;
    }
    if (wantConsumed) return KvLong_FromSsize_t(consumed);
    Kv_RETURN_NONE;
}

KvObject *writer_get_pointer(KvObject *self, KvObject *) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    // The address serves as a plain number to tell writers apart; it gives no ownership.
    return KvLong_FromVoidPtr(writer);
}

KvObject *writer_get_buffer(KvObject *self, KvObject *) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    auto *rec = reinterpret_cast<_KvUnicodeWriter *>(writer);
    KvObject *length;
    unsigned long maxchar;
    // The record may have no text buffer yet. Length is then None, and the record's min_char is
    // reported in place of the limit of the buffer's kind.
    if (rec->text) {
        // This is the length of the buffer, which can be larger than the number of characters
        // written so far.
        length = KvLong_FromSsize_t(KvUnicode_GET_LENGTH(rec->text));
        maxchar = maxCharOfKind(rec->text);
    } else {
        length = Kv_NewRef(Kv_None);
        maxchar = rec->min_char;
    }
    if (!length) return nullptr;
    // Both N values pass their references to the result tuple, so length is not released here.
    return Kv_BuildValue("(NkN)", length, maxchar, KvBool_FromLong(rec->shared));
}

KvObject *writer_finish(KvObject *self, KvObject *) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    KvObject *res = KvUnicodeWriter_Finish(writer);
    // Finishing ends the writer on success and failure alike. The pointer is cleared so that the
    // holder does not discard it a second time.
    WriterObject::of(self)->writer = nullptr;
    return res;
}

KvObject *writer_finish_with_size(KvObject *self, KvObject *args) noexcept {
    KvUnicodeWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    Kv_ssize_t size;
    // A parsing error returns before the writer is touched, so the object can still be used.
    if (!KvArg_ParseTuple(args, "n", &size)) return nullptr;
    auto *rec = reinterpret_cast<_KvUnicodeWriter *>(writer);
    KvObject *res;
    // Finishing keeps the characters written so far; a size beyond them would hand out
    // characters nobody wrote.
    if (size < 0 || size > rec->written) {
        // With 5 characters written, sizes 0 to 5 are accepted and 6 is refused. A refused size
        // ends the writer too, since the code below runs in both cases.
        KvErr_SetString(KvExc_ValueError, "writer.finish_with_size(): size outside the written text");
        res = nullptr;
    } else {
        res = _KvUnicodeWriter_FinishWithSize(rec, size);
    }
    // Here the result comes from the internal record, so the public handle still has to be
    // discarded, unlike after KvUnicodeWriter_Finish. Clearing the pointer then keeps the holder
    // from doing so again.
    KvUnicodeWriter_Discard(writer);
    WriterObject::of(self)->writer = nullptr;
    return res;
}

KvMethodEntry writerMethods[] = {
    {"write_char", KV_CFUNC(writer_write_char), METH_ARGTUPLE, nullptr},
    {"write_utf8", KV_CFUNC(writer_write_utf8), METH_ARGTUPLE, nullptr},
    {"write_ascii", KV_CFUNC(writer_write_ascii), METH_ARGTUPLE, nullptr},
    {"write_widechar", KV_CFUNC(writer_write_widechar), METH_ARGTUPLE, nullptr},
    {"write_ucs4", KV_CFUNC(writer_write_ucs4), METH_ARGTUPLE, nullptr},
    {"write_str", KV_CFUNC(writer_write_str), METH_ONEARG, nullptr},
    {"write_repr", KV_CFUNC(writer_write_repr), METH_ONEARG, nullptr},
    {"write_repr_none", KV_CFUNC(writer_write_repr_none), METH_ZEROARGS, nullptr},
    {"write_substring", KV_CFUNC(writer_write_substring), METH_ARGTUPLE, nullptr},
    {"write_latin1", KV_CFUNC(writer_write_latin1), METH_ARGTUPLE, nullptr},
    {"decodeutf8stateful", KV_CFUNC(writer_decodeutf8stateful), METH_ARGTUPLE, nullptr},
    {"get_pointer", KV_CFUNC(writer_get_pointer), METH_ARGTUPLE, nullptr},
    {"get_buffer", KV_CFUNC(writer_get_buffer), METH_ARGTUPLE, nullptr},
    {"finish", KV_CFUNC(writer_finish), METH_ZEROARGS, nullptr},
    {"finish_with_size", KV_CFUNC(writer_finish_with_size), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Creation and release come from the shared holder; only initialisation is specific to this
// writer, as it takes the size.
KvSlotEntry writerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(WriterObject::tpNew)},
    {Kv_tp_init, reinterpret_cast<void *>(writerInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(WriterObject::tpDealloc)},
    {Kv_tp_methods, writerMethods},
    {0, nullptr},
};

// Instances are as large as the whole holder, so that the writer pointer has room behind the
// object header.
KvType_Spec writerSpec = {"_apiprobe.KvUnicodeWriter", static_cast<int32_t>(sizeof(WriterObject)), 0,
                          Kv_TPFLAGS_DEFAULT, writerSlots};

// The two entries flagged METH_KWARGS are the functions with a third parameter; flag and signature
// have to change together.
KvMethodEntry unicodeMethods[] = {
    {"unicode_new", KV_CFUNC(unicode_new), METH_ARGTUPLE, nullptr},
    {"unicode_fill", KV_CFUNC(unicode_fill), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"unicode_fromkindanddata", KV_CFUNC(unicode_fromkindanddata), METH_ARGTUPLE, nullptr},
    {"unicode_asucs4", KV_CFUNC(unicode_asucs4), METH_ARGTUPLE, nullptr},
    {"unicode_asucs4copy", KV_CFUNC(unicode_asucs4copy), METH_ARGTUPLE, nullptr},
    {"unicode_asutf8", KV_CFUNC(unicode_asutf8), METH_ARGTUPLE, nullptr},
    {"unicode_copycharacters", KV_CFUNC(unicode_copycharacters), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"unicode_GET_CACHED_HASH", KV_CFUNC(unicode_get_cached_hash), METH_ONEARG, nullptr},
    {"test_kv_identifier", KV_CFUNC(test_kv_identifier), METH_ZEROARGS, nullptr},
    {"corrupt_unicode", KV_CFUNC(corrupt_unicode), METH_ARGTUPLE, nullptr},
    {"unicode_read_char", KV_CFUNC(unicode_read_char), METH_ARGTUPLE, nullptr},
    {"unicode_read", KV_CFUNC(unicode_read), METH_ARGTUPLE, nullptr},
    {"unicode_write", KV_CFUNC(unicode_write), METH_ARGTUPLE, nullptr},
    {"unicode_kind", KV_CFUNC(unicode_kind), METH_ONEARG, nullptr},
    {"unicode_max_char_value", KV_CFUNC(unicode_max_char_value), METH_ONEARG, nullptr},
    {"unicode_getlength_macro", KV_CFUNC(unicode_getlength_macro), METH_ONEARG, nullptr},
    {"unicode_equal", KV_CFUNC(unicode_equal), METH_ARGTUPLE, nullptr},
    {"unicode_check_interned", KV_CFUNC(unicode_check_interned), METH_ONEARG, nullptr},
    {"unicode_is_ascii", KV_CFUNC(unicode_is_ascii), METH_ONEARG, nullptr},
    {"unicode_is_compact", KV_CFUNC(unicode_is_compact), METH_ONEARG, nullptr},
    {"unicode_is_compact_ascii", KV_CFUNC(unicode_is_compact_ascii), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_unicode(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, unicodeMethods) < 0) return -1;
    // The new type goes straight to the helper, whose status becomes the result of the whole
    // area's setup.
    return kv::apiprobe::addNewType(m, KvType_FromSpec(&writerSpec));
}
