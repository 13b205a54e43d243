// Objects/unicode_writer.cpp: the text writer, which builds a str piece by piece.
// Invariant: while not shared, `text` is modifiable (the writer holds its only
// reference) and written <= capacity; while shared, `text` is an existing str that
// must be copied before any further write.

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/long.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

// Collects characters in a growable str and turns it into a finished str. Each write works out how
// many characters it adds and how wide they may be, prepares storage if either exceeds what is
// available, then stores the units and advances `written`. The first piece can often be adopted as
// a shared str without copying; the next write replaces it with a private copy. Finishing gives up
// the text and trims or narrows it. The public functions validate arguments, forward to the
// internal ones, and keep one writer record for reuse.
Kv_UCS4 roomOf(KvObject *str) noexcept { return _KvUnicode_MaxCharOfKind(str); }

// Copies `n` units of one kind into the writer's storage at `written`.
void putUnits(_KvUnicodeWriter *w, int srcKind, const void *src, Kv_ssize_t n) noexcept {
    // chars is addressed in bytes here, so the offset is multiplied by the unit size, and the
    // indexes below count from dst.
    char *dst = static_cast<char *>(w->chars) + w->written * w->kind;
    if (srcKind == w->kind) {
        std::memcpy(dst, src, static_cast<size_t>(n) * srcKind);
        return;
    }
    // Units may be narrowed as well as widened, with no range check. The caller must already have
    // prepared a width that holds every character copied, as WriteSubstring does by scanning its
    // range.
    for (Kv_ssize_t i = 0; i < n; ++i) KvUnicode_WRITE(w->kind, dst, i, KvUnicode_READ(srcKind, src, i));
}

// Sharing needs no test of its own: adopting a shared str sets capacity to 0 and written to its
// length, so any write of one or more characters reports that room is needed.
inline bool needsRoom(_KvUnicodeWriter *w, Kv_ssize_t n, Kv_UCS4 bound) noexcept {
    return bound > w->room_char || w->capacity - w->written < n;
}

Kv_UCS4 latin1Bound(const char *s, Kv_ssize_t n) noexcept {
    auto *p = reinterpret_cast<const Kv_UCS1 *>(s);
    return _KvUCS1_MaxCharBound(p, p + n);
}

}  // namespace
}  // namespace kv

void _KvUnicodeWriter_Init(_KvUnicodeWriter *writer) noexcept {
    // Zero room and capacity make the first write prepare storage. Nothing is released here, so a
    // record that still owns text must be emptied before it is initialised again.
    std::memset(writer, 0, sizeof(*writer));
    writer->min_char = 127;
}

// Takes over the caller's reference to a str that nothing else may hold, and refreshes every field
// derived from it. written is left alone, so any characters to keep must already be in str. The
// previous text is released last.
void _KvUnicodeWriter_AdoptStr(_KvUnicodeWriter *writer, KvObject *str) noexcept {
    KvObject *old = writer->text;
    writer->text = str;
    writer->chars = kv::strData(str);
    writer->kind = kv::strKind(str);
    writer->room_char = kv::roomOf(str);
    writer->capacity = kv::strLength(str);
    writer->shared = 0;
    Kv_XDECREF(old);
}

// Takes its own reference, so the caller keeps the one it had. With chars null and capacity 0, the
// text cannot be written in place.
void _KvUnicodeWriter_AdoptShared(_KvUnicodeWriter *writer, KvObject *str) noexcept {
    KvObject *old = writer->text;
    writer->text = Kv_NEWREF(str);
    writer->chars = nullptr;
    writer->kind = 0;
    writer->room_char = kv::roomOf(str);
    writer->capacity = 0;
    writer->written = kv::strLength(str);
    writer->shared = 1;
    Kv_XDECREF(old);
}

// Ensures private storage for length more characters up to maxchar. It may reallocate, widen, or
// copy a shared str, so pointers taken from chars earlier are invalid afterwards. written is
// unchanged.
int _KvUnicodeWriter_PrepareInternal(_KvUnicodeWriter *writer, Kv_ssize_t length, Kv_UCS4 maxchar) noexcept {
    if (length > KV_SSIZE_T_MAX - writer->written) {
        KvErr_NoMemory();
        return -1;
    }
    Kv_ssize_t needed = writer->written + length;
    if (maxchar < writer->min_char) maxchar = writer->min_char;
    // Already room and a wide enough kind: rebuilding would narrow what was written.
    if (writer->text && !writer->shared && needed <= writer->capacity && maxchar <= writer->room_char) return 0;
    Kv_ssize_t size;
    if (!writer->text) {
        size = std::max(needed, writer->min_capacity);
        // A zero-length request still needs a real str of the asked kind: the empty
        // singleton is ASCII and could not hold what the caller prepared for.
        if (size == 0) size = 1;
        KvObject *s = KvUnicode_New(size, maxchar);
        if (!s) return -1;
        _KvUnicodeWriter_AdoptStr(writer, s);
        return 0;
    }
    if (needed > writer->capacity) {
        // Adds half as much again so that many small writes do not each reallocate: 100 needed
        // becomes 150. Growth is skipped when the sum could overflow, and on the first copy out of
        // a shared str.
        if (writer->grow_ahead && !writer->shared && needed <= KV_SSIZE_T_MAX - needed / 2)
            needed += needed / 2;
        size = std::max(needed, writer->min_capacity);
        // Private storage that is wide enough can be resized in place of a copy. All other cases
        // fall through to a new str.
        if (maxchar <= writer->room_char && !writer->shared) {
            KvObject *r = _KvUnicode_ReallocCompact(writer->text, size);
            if (!r) return -1;
            writer->text = nullptr;  // moved: adopting must not release the old pointer
            _KvUnicodeWriter_AdoptStr(writer, r);
            return 0;
        }
        // The existing characters must fit as well, so the new str is at least as wide as the
        // current one.
        if (maxchar <= writer->room_char) maxchar = writer->room_char;
    } else {
        // The length already fits and only a wider kind is needed, so the capacity is kept.
        size = writer->capacity;
    }
    if (size == 0) size = 1;
    KvObject *s = KvUnicode_New(size, maxchar);
    if (!s) return -1;
    // The writer still owns the old str during the copy. _KvUnicodeWriter_AdoptStr releases it
    // afterwards, so nothing may read it past that call.
    KvObject *old = writer->text;
    if (writer->written) {
        int okind = kv::strKind(old);
        const void *odata = kv::strData(old);
        for (Kv_ssize_t i = 0; i < writer->written; ++i)
            KvUnicode_WRITE(kv::strKind(s), kv::strData(s), i, KvUnicode_READ(okind, odata, i));
    }
    _KvUnicodeWriter_AdoptStr(writer, s);
    return 0;
}

int _KvUnicodeWriter_PrepareKindInternal(_KvUnicodeWriter *writer, int kind) noexcept {
    // Kind 1 asks for 0xFF and not 127, so the storage accepts all of Latin-1 instead of ASCII
    // only.
    Kv_UCS4 maxchar = kind == 1 ? 0xFF : kind == 2 ? 0xFFFF : KV_UNICODE_MAXCHAR;
    return _KvUnicodeWriter_PrepareInternal(writer, 0, maxchar);
}

int _KvUnicodeWriter_WriteChar(_KvUnicodeWriter *writer, Kv_UCS4 ch) noexcept {
    // A first character up to U+00FF needs no allocation: the cached one-character str is adopted
    // as shared. If another write follows, storage is allocated then, with min_capacity taken into
    // account.
    if (!writer->text && ch <= 255) {
        _KvUnicodeWriter_AdoptShared(writer, _KvUnicode_LatinSingleton(ch));
        return 0;
    }
    if (kv::needsRoom(writer, 1, ch) && _KvUnicodeWriter_PrepareInternal(writer, 1, ch) < 0) return -1;
    KvUnicode_WRITE(writer->kind, writer->chars, writer->written, ch);
    writer->written++;
    return 0;
}

int _KvUnicodeWriter_WriteCharInline(_KvUnicodeWriter *writer, Kv_UCS4 ch) noexcept {
    return _KvUnicodeWriter_WriteChar(writer, ch);
}

int _KvUnicodeWriter_WriteStr(_KvUnicodeWriter *writer, KvObject *str) noexcept {
    Kv_ssize_t len = kv::strLength(str);
    if (len == 0) return 0;
    // Only an exact str is adopted, because finishing returns shared text as it is and a subclass
    // instance would otherwise become the result.
    if (!writer->text && KvUnicode_CheckExact(str)) {
        _KvUnicodeWriter_AdoptShared(writer, str);
        return 0;
    }
    Kv_UCS4 bound = _KvUnicode_MaxCharOfKind(str);
    if (kv::needsRoom(writer, len, bound) && _KvUnicodeWriter_PrepareInternal(writer, len, bound) < 0) return -1;
    kv::putUnits(writer, kv::strKind(str), kv::strData(str), len);
    writer->written += len;
    return 0;
}

int _KvUnicodeWriter_WriteSubstring(_KvUnicodeWriter *writer, KvObject *str, Kv_ssize_t start,
                                    Kv_ssize_t end) noexcept {
    // A full range goes through WriteStr, which can adopt the str without copying it.
    if (start == 0 && end == kv::strLength(str)) return _KvUnicodeWriter_WriteStr(writer, str);
    if (start >= end) return 0;
    Kv_UCS4 bound = _KvUnicode_MaxCharOfKind(str);
    // The bound from the kind costs nothing but may be too high. The range is scanned only when
    // that bound would force widening, so an ASCII slice of a two-byte str can still go into ASCII
    // storage.
    if (bound > writer->room_char) bound = _KvUnicode_MaxCharInRange(str, start, end);
    Kv_ssize_t len = end - start;
    if (kv::needsRoom(writer, len, bound) && _KvUnicodeWriter_PrepareInternal(writer, len, bound) < 0) return -1;
    int kind = kv::strKind(str);
    kv::putUnits(writer, kind, static_cast<const char *>(kv::strData(str)) + start * kind, len);
    writer->written += len;
    return 0;
}

int _KvUnicodeWriter_WriteASCIIString(_KvUnicodeWriter *writer, const char *ascii, Kv_ssize_t len) noexcept {
    // A negative length means the text is zero-terminated. Callers must pass only bytes below
    // 0x80, since room is prepared for characters up to 127 and the bytes are not examined.
    if (len < 0) len = static_cast<Kv_ssize_t>(std::strlen(ascii));
    if (len == 0) return 0;
    if (kv::needsRoom(writer, len, 127) && _KvUnicodeWriter_PrepareInternal(writer, len, 127) < 0) return -1;
    kv::putUnits(writer, 1, ascii, len);
    writer->written += len;
    return 0;
}

int _KvUnicodeWriter_WriteLatin1String(_KvUnicodeWriter *writer, const char *str, Kv_ssize_t len) noexcept {
    // Unlike the ASCII variant, a negative length writes nothing here.
    if (len <= 0) return 0;
    Kv_UCS4 bound = kv::latin1Bound(str, len);
    if (kv::needsRoom(writer, len, bound) && _KvUnicodeWriter_PrepareInternal(writer, len, bound) < 0) return -1;
    kv::putUnits(writer, 1, str, len);
    writer->written += len;
    return 0;
}

int _KvUnicodeWriter_WriteUCS4Units(_KvUnicodeWriter *writer, const Kv_UCS4 *str, Kv_ssize_t size) noexcept {
    if (size <= 0) return 0;
    Kv_UCS4 bound = _KvUCS4_MaxCharBound(str, str + size);
    // Only the top bound can hide a value beyond the code space, so narrower input skips this
    // loop. The check comes before preparing storage, which leaves the writer unchanged on an
    // error.
    if (bound == KV_UNICODE_MAXCHAR) {
        // A unit beyond the code space would make an invalid str; refuse it.
        for (Kv_ssize_t i = 0; i < size; ++i) {
            if (str[i] > KV_UNICODE_MAXCHAR) {
                KvErr_SetString(KvExc_ValueError, "character must be in range(0x110000)");
                return -1;
            }
        }
    }
    if (kv::needsRoom(writer, size, bound) && _KvUnicodeWriter_PrepareInternal(writer, size, bound) < 0) return -1;
    kv::putUnits(writer, 4, str, size);
    writer->written += size;
    return 0;
}

int _KvUnicodeWriter_WriteWideUnits(_KvUnicodeWriter *writer, const Kv_wchar *str, Kv_ssize_t size) noexcept {
    if (size < 0) {
        size = 0;
        while (str[size]) ++size;
    }
    if (size == 0) return 0;
    // The first pass finds the widest character and the number of surrogate pairs, so storage is
    // prepared once. For 0041 D83D DE00 it finds one pair, two characters and a maximum of
    // 0x1F600.
    Kv_UCS4 maxc = 0;
    Kv_ssize_t pairs = 0;
    for (Kv_ssize_t i = 0; i < size; ++i) {
        Kv_UCS4 c = str[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && str[i + 1] >= 0xDC00 && str[i + 1] <= 0xDFFF) {
            c = (((c & 0x3FF) << 10) | (str[i + 1] & 0x3FF)) + 0x10000;
            ++pairs;
            ++i;
        }
        if (c > maxc) maxc = c;
    }
    Kv_ssize_t n = size - pairs;
    if (kv::needsRoom(writer, n, maxc) && _KvUnicodeWriter_PrepareInternal(writer, n, maxc) < 0) return -1;
    for (Kv_ssize_t i = 0; i < size; ++i) {
        Kv_UCS4 c = str[i];
        // This pairing test must stay identical to the one in the first pass. If it joined fewer
        // pairs, it would store more characters than were prepared for.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && str[i + 1] >= 0xDC00 && str[i + 1] <= 0xDFFF) {
            c = (((c & 0x3FF) << 10) | (str[i + 1] & 0x3FF)) + 0x10000;
            ++i;
        }
        // A surrogate without a partner is stored as it is.
        KvUnicode_WRITE(writer->kind, writer->chars, writer->written++, c);
    }
    return 0;
}

KvObject *_KvUnicodeWriter_Finish(_KvUnicodeWriter *writer) noexcept {
    KvObject *text = writer->text;
    Kv_ssize_t written = writer->written;
    // Ownership moves to this function. Every path below returns the text or releases it, and
    // disposing of the writer later cannot release it twice.
    writer->text = nullptr;
    if (written == 0) {
        Kv_XDECREF(text);
        return _Kv_EMPTY_STR();
    }
    // Shared text was adopted whole and not written to since, so it is already the exact result.
    if (writer->shared) return text;
    // One-character results in one-byte storage are exchanged for the cached str of that
    // character.
    if (written == 1 && kv::strKind(text) == 1) {
        KvObject *single = _KvUnicode_LatinSingleton(static_cast<const Kv_UCS1 *>(kv::strData(text))[0]);
        Kv_DECREF(text);
        return single;
    }
    // Set when characters were dropped after storage had been widened, so the kind may be larger
    // than the remaining text needs. Other results skip this scan.
    if (writer->narrow_on_finish) {
        int kind = kv::strKind(text);
        const void *data = kv::strData(text);
        Kv_UCS4 bound = kind == 1 ? _KvUCS1_MaxCharBound(static_cast<const Kv_UCS1 *>(data),
                                                         static_cast<const Kv_UCS1 *>(data) + written)
                        : kind == 2 ? _KvUCS2_MaxCharBound(static_cast<const Kv_UCS2 *>(data),
                                                           static_cast<const Kv_UCS2 *>(data) + written)
                                    : _KvUCS4_MaxCharBound(static_cast<const Kv_UCS4 *>(data),
                                                           static_cast<const Kv_UCS4 *>(data) + written);
        // An equal bound means the kind is already right. Otherwise the kept characters are copied
        // into a str of the narrower kind.
        if (bound != writer->room_char) {
            KvObject *n = KvUnicode_New(written, bound);
            if (!n) {
                Kv_DECREF(text);
                return nullptr;
            }
            for (Kv_ssize_t i = 0; i < written; ++i)
                KvUnicode_WRITE(kv::strKind(n), kv::strData(n), i, KvUnicode_READ(kind, data, i));
            Kv_DECREF(text);
            return n;
        }
    }
    // Without spare capacity the text is returned unchanged; otherwise it is cut down to the
    // characters written.
    if (written == kv::strLength(text)) return text;
    KvObject *r = _KvUnicode_ReallocCompact(text, written);
    if (!r) {
        Kv_DECREF(text);
        return nullptr;
    }
    return r;
}

KvObject *_KvUnicodeWriter_FinishWithSize(_KvUnicodeWriter *writer, Kv_ssize_t size) noexcept {
    if (writer->text && writer->shared && size < writer->written) {
        // A shared str finished short yields its prefix, never more than was asked for.
        KvObject *text = writer->text;
        writer->text = nullptr;
        KvObject *r = KvUnicode_Substring(text, 0, size < 0 ? 0 : size);
        Kv_DECREF(text);
        return r;
    }
    // The characters cut off may have been the widest ones, so the width has to be worked out
    // again.
    if (writer->text && size < writer->written) writer->narrow_on_finish = 1;
    writer->written = size;
    return _KvUnicodeWriter_Finish(writer);
}

void _KvUnicodeWriter_Dealloc(_KvUnicodeWriter *writer) noexcept { Kv_CLEAR(writer->text); }

// ---- the public writer ------------------------------------------------------------

namespace kv {
namespace {
inline _KvUnicodeWriter *rec(KvUnicodeWriter *w) noexcept { return reinterpret_cast<_KvUnicodeWriter *>(w); }

// Keeps at most one idle record in the interpreter state and frees any further one. The record's
// text must already be released, because the next user overwrites the fields without looking at
// them.
void releaseRecord(_KvUnicodeWriter *w) noexcept {
    auto &st = unicodeState();
    if (st.writerFreeCount == 0) {
        st.writerFree = w;
        st.writerFreeCount = 1;
    } else {
        KvMem_Free(w);
    }
}
}  // namespace
}  // namespace kv

KvUnicodeWriter *KvUnicodeWriter_Create(Kv_ssize_t length) noexcept {
    if (length < 0) {
        KvErr_SetString(KvExc_ValueError, "length must be positive");
        return nullptr;
    }
    auto &st = kv::unicodeState();
    _KvUnicodeWriter *w;
    if (st.writerFreeCount > 0) {
        w = static_cast<_KvUnicodeWriter *>(st.writerFree);
        // The slot is emptied at once, so a second writer created while this one is in use gets
        // its own record.
        st.writerFree = nullptr;
        st.writerFreeCount = 0;
    } else {
        w = static_cast<_KvUnicodeWriter *>(KvMem_Malloc(sizeof(_KvUnicodeWriter)));
        if (!w) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    // A recycled record still holds the fields of its last use, so both branches need this reset.
    _KvUnicodeWriter_Init(w);
    // The length is only a hint for the first allocation. No str is created until something is
    // written.
    w->min_capacity = length;
    w->grow_ahead = 1;
    return reinterpret_cast<KvUnicodeWriter *>(w);
}

void KvUnicodeWriter_Discard(KvUnicodeWriter *writer) noexcept {
    if (!writer) return;
    // The text is released before the record, since the record may be freed or handed out again.
    _KvUnicodeWriter_Dealloc(kv::rec(writer));
    kv::releaseRecord(kv::rec(writer));
}

KvObject *KvUnicodeWriter_Finish(KvUnicodeWriter *writer) noexcept {
    KvObject *r = _KvUnicodeWriter_Finish(kv::rec(writer));
    // The writer is used up even when finishing fails and returns null, so the caller must not
    // discard it afterwards.
    kv::releaseRecord(kv::rec(writer));
    return r;
}

int KvUnicodeWriter_WriteChar(KvUnicodeWriter *writer, Kv_UCS4 ch) noexcept {
    // The internal function does not check the range, so values above the code space have to be
    // stopped here.
    if (ch > KV_UNICODE_MAXCHAR) {
        KvErr_SetString(KvExc_ValueError, "character must be in range(0x110000)");
        return -1;
    }
    return _KvUnicodeWriter_WriteChar(kv::rec(writer), ch);
}

int KvUnicodeWriter_WriteStr(KvUnicodeWriter *writer, KvObject *obj) noexcept {
    if (!obj) return _KvUnicodeWriter_WriteASCIIString(kv::rec(writer), "<NULL>", 6);
    if (KvUnicode_CheckExact(obj)) return _KvUnicodeWriter_WriteStr(kv::rec(writer), obj);
    // Digits of an exact int go straight into the writer without a temporary str. Subclasses take
    // the general path because they may define their own text form.
    if (KvLong_CheckExact(obj)) return _KvLong_ToDecimalText(obj, nullptr, kv::rec(writer), nullptr, nullptr);
    kv::Ref s{KvObject_Str(obj)};
    if (!s) return -1;
    // The temporary reference ends with this function. If the writer adopts the str, it holds a
    // reference of its own.
    return _KvUnicodeWriter_WriteStr(kv::rec(writer), s.get());
}

int KvUnicodeWriter_WriteRepr(KvUnicodeWriter *writer, KvObject *obj) noexcept {
    if (!obj) return _KvUnicodeWriter_WriteASCIIString(kv::rec(writer), "<NULL>", 6);
    if (KvLong_CheckExact(obj)) return _KvLong_ToDecimalText(obj, nullptr, kv::rec(writer), nullptr, nullptr);
    // There is no shortcut for str here, because its repr adds quotes and escapes.
    if (obj == Kv_None) return _KvUnicodeWriter_WriteASCIIString(kv::rec(writer), "None", 4);
    kv::Ref s{KvObject_Repr(obj)};
    if (!s) return -1;
    return _KvUnicodeWriter_WriteStr(kv::rec(writer), s.get());
}

int KvUnicodeWriter_WriteSubstring(KvUnicodeWriter *writer, KvObject *str, Kv_ssize_t start,
                                   Kv_ssize_t end) noexcept {
    if (!str) {
        KvErr_BadInternalCall();
        return -1;
    }
    if (!KvUnicode_Check(str)) {
        KvErr_Format(KvExc_TypeError, "expect str, not %T", str);
        return -1;
    }
    // Together with the end check below this guarantees 0 <= start <= end <= length, which the
    // internal function relies on when it computes offsets.
    if (start < 0 || end < start) {
        KvErr_SetString(KvExc_ValueError, "invalid start argument");
        return -1;
    }
    if (end > kv::strLength(str)) {
        KvErr_SetString(KvExc_ValueError, "invalid end argument");
        return -1;
    }
    return _KvUnicodeWriter_WriteSubstring(kv::rec(writer), str, start, end);
}

int KvUnicodeWriter_WriteASCII(KvUnicodeWriter *writer, const char *str, Kv_ssize_t size) noexcept {
    return _KvUnicodeWriter_WriteASCIIString(kv::rec(writer), str, size);
}

int KvUnicodeWriter_WriteUTF8(KvUnicodeWriter *writer, const char *str, Kv_ssize_t size) noexcept {
    if (size < 0) size = static_cast<Kv_ssize_t>(std::strlen(str));
    // Strict decoding either adds the whole text or fails with the written count put back, so an
    // error leaves no partial piece.
    return _KvUnicodeWriter_DecodeUTF8Into(kv::rec(writer), str, size, KV_ERROR_STRICT, nullptr, nullptr);
}

int KvUnicodeWriter_DecodeUTF8Stateful(KvUnicodeWriter *writer, const char *string, Kv_ssize_t length,
                                       const char *errors, Kv_ssize_t *consumed) noexcept {
    if (length < 0) length = static_cast<Kv_ssize_t>(std::strlen(string));
    // The handler name is resolved on every call, even if the input turns out to have no errors.
    return _KvUnicodeWriter_DecodeUTF8Into(kv::rec(writer), string, length, _Kv_GetErrorHandler(errors), errors,
                                           consumed);
}

int KvUnicodeWriter_WriteWideChar(KvUnicodeWriter *writer, const Kv_wchar *str, Kv_ssize_t size) noexcept {
    return _KvUnicodeWriter_WriteWideUnits(kv::rec(writer), str, size < 0 ? -1 : size);
}

int KvUnicodeWriter_WriteUCS4(KvUnicodeWriter *writer, const Kv_UCS4 *str, Kv_ssize_t size) noexcept {
    // The internal function treats a negative size as nothing to do, so without this check the
    // mistake would pass as success.
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "size must be positive");
        return -1;
    }
    return _KvUnicodeWriter_WriteUCS4Units(kv::rec(writer), str, size);
}
