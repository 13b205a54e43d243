// Objects/unicode_access.cpp: reading strs from native code: the cached UTF-8 form,
// 32-bit and 16-bit copies, length and single-character access, kind and data.
// Borrowed UTF-8 pointers live as long as their str; copies belong to the caller
// (memory domain, KvMem_Free).

#include "internal/unicode.h"

#include <cstring>

#include "Kavrel.h"

namespace kv {
namespace {

// With a target, this fills the caller's buffer of targetsize characters; with a null target it
// allocates one and ignores targetsize. A str of 5 characters needs 6 slots when copy_null is set
// and 5 otherwise.
Kv_UCS4 *copyToUCS4(KvObject *str, Kv_UCS4 *target, Kv_ssize_t targetsize, int copy_null) noexcept {
    const Kv_ssize_t len = strLength(str);
    const Kv_ssize_t required = copy_null ? len + 1 : len;
    if (target) {
        if (targetsize < required) {
            KvErr_SetString(KvExc_SystemError, "string is longer than the buffer");
            // The caller gets a terminated empty string on failure, provided there is room for
            // even one character.
            if (copy_null && targetsize > 0) target[0] = 0;
            return nullptr;
        }
    } else {
        // Dividing first keeps the size computed below, required * 4 + 1, within Kv_ssize_t.
        if (required > (KV_SSIZE_T_MAX - 1) / 4) {
            KvErr_NoMemory();
            return nullptr;
        }
        // The extra byte keeps the request above zero even when required is 0.
        target = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(required) * 4 + 1));
        if (!target) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    const int kind = strKind(str);
    const void *data = strData(str);
    for (Kv_ssize_t i = 0; i < len; ++i) target[i] = KvUnicode_READ(kind, data, i);
    if (copy_null) target[len] = 0;
    return target;
}

// Writes n UTF-16 units of str (pairs for characters above U+FFFF); a pair that does
// not fit leaves only its high half.
void copyToWide(KvObject *str, Kv_wchar *w, Kv_ssize_t n) noexcept {
    const int kind = strKind(str);
    const void *data = strData(str);
    // Kind 2 already stores 16-bit units, so n units are n * 2 bytes copied as they are.
    if (kind == 2) {
        std::memcpy(w, data, static_cast<size_t>(n) * 2);
        return;
    }
    if (kind == 1) {
        for (Kv_ssize_t i = 0; i < n; ++i) w[i] = static_cast<const Kv_UCS1 *>(data)[i];
        return;
    }
    auto *s = static_cast<const Kv_UCS4 *>(data);
    Kv_ssize_t o = 0;
    // The bound counts units written, not characters read, so n must not exceed
    // _KvUnicode_WideCharLength(str); a larger n would read past the end of the data.
    for (Kv_ssize_t i = 0; o < n; ++i) {
        Kv_UCS4 c = s[i];
        if (c < 0x10000) {
            w[o++] = static_cast<Kv_wchar>(c);
        } else {
            // For U+1F600, c - 0x10000 is 0xF600, which shifted right by ten gives 0x3D and a high
            // half of 0xD83D. The low half can mask c directly because 0x10000 has no bits in the
            // low ten: 0x200 gives 0xDE00.
            w[o++] = static_cast<Kv_wchar>(0xD800 + ((c - 0x10000) >> 10));
            if (o < n) w[o++] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
        }
    }
}

// Sets the error itself, so callers only have to return their own failure value.
bool checkStr(KvObject *unicode) noexcept {
    if (!unicode) {
        KvErr_BadInternalCall();
        return false;
    }
    if (!KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        return false;
    }
    return true;
}

}  // namespace
}  // namespace kv

const char *KvUnicode_AsUTF8AndSize(KvObject *unicode, Kv_ssize_t *size) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        if (size) *size = -1;
        return nullptr;
    }
    // This must succeed before utf8 and utf8_length are read below.
    if (_KvUnicode_FillUTF8Cache(unicode) < 0) {
        if (size) *size = -1;
        return nullptr;
    }
    // ASCII characters are their own UTF-8 bytes, so the str's data is returned directly and its
    // character count is also the byte count.
    if (kv::strIsAscii(unicode) && kv::strIsCompact(unicode)) {
        if (size) *size = kv::strLength(unicode);
        return static_cast<const char *>(kv::strData(unicode));
    }
    auto *c = _KvCompactUnicodeObject_CAST(unicode);
    if (size) *size = c->utf8_length;
    return c->utf8;
}

const char *KvUnicode_AsUTF8(KvObject *unicode) noexcept { return KvUnicode_AsUTF8AndSize(unicode, nullptr); }

// For callers that take a plain C string and would silently stop at an inner zero. With "a\0b" the
// size is 3 but strlen gives 1, so the call fails with ValueError.
const char *_KvUnicode_AsUTF8NoNUL(KvObject *unicode) noexcept {
    Kv_ssize_t size;
    const char *s = KvUnicode_AsUTF8AndSize(unicode, &size);
    if (s && std::strlen(s) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    return s;
}

Kv_UCS4 *KvUnicode_AsUCS4(KvObject *unicode, Kv_UCS4 *buffer, Kv_ssize_t buflen, int copy_null) noexcept {
    // A null buffer has to be refused here, since copyToUCS4 would take it as a request to
    // allocate.
    if (!buffer || buflen < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // A non-str would be read as if it had the str layout.
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::copyToUCS4(unicode, buffer, buflen, copy_null);
}

Kv_UCS4 *KvUnicode_AsUCS4Copy(KvObject *unicode) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return kv::copyToUCS4(unicode, nullptr, 0, 1);
}

// Counts UTF-16 units without a terminator. Only kind 4 can hold characters that need two units:
// "a" followed by U+1F600 has length 2 and gives 3. The argument's type is not checked, so callers
// must do that first.
Kv_ssize_t _KvUnicode_WideCharLength(KvObject *unicode) noexcept {
    Kv_ssize_t len = kv::strLength(unicode);
    if (kv::strKind(unicode) != 4) return len;
    auto *s = static_cast<const Kv_UCS4 *>(kv::strData(unicode));
    Kv_ssize_t n = len;
    for (Kv_ssize_t i = 0; i < len; ++i) n += s[i] > 0xFFFF;
    return n;
}

// A null w asks for the buffer size, terminator included. Otherwise the result is the number of
// units written, without the terminator. If 3 units are needed, size 4 writes 3 and a zero, while
// size 3 writes 3 and no zero; both return 3, so a result equal to size means the text is
// unterminated and may be cut short.
Kv_ssize_t KvUnicode_AsWideChar(KvObject *unicode, Kv_wchar *w, Kv_ssize_t size) noexcept {
    if (!kv::checkStr(unicode)) return -1;
    Kv_ssize_t needed = _KvUnicode_WideCharLength(unicode);
    if (!w) return needed + 1;
    if (needed < size) {
        kv::copyToWide(unicode, w, needed);
        w[needed] = 0;
        return needed;
    }
    if (size > 0) kv::copyToWide(unicode, w, size);
    return size < 0 ? 0 : size;
}

Kv_wchar *KvUnicode_AsWideCharString(KvObject *unicode, Kv_ssize_t *size) noexcept {
    if (!kv::checkStr(unicode)) return nullptr;
    Kv_ssize_t needed = _KvUnicode_WideCharLength(unicode);
    // Keeps needed * 2 + 2, the byte size including the terminator, within Kv_ssize_t.
    if (needed + 1 > (Kv_ssize_t{1} << 62) - 1) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *buf = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(needed) * 2 + 2));
    if (!buf) {
        KvErr_NoMemory();
        return nullptr;
    }
    kv::copyToWide(unicode, buf, needed);
    buf[needed] = 0;
    // A caller that receives the length can handle zeros inside the text; without it they would
    // look like the end, so the scan below rejects them.
    if (size) {
        *size = needed;
        return buf;
    }
    for (Kv_ssize_t i = 0; i < needed; ++i) {
        if (buf[i] == 0) {
            KvMem_Free(buf);
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
    }
    return buf;
}

// Runs in two modes. With a str it stores a newly allocated wide copy in *addr; with a null arg it
// frees the buffer stored there earlier and clears the pointer. A return of 0 means failure with
// an error set.
int _KvUnicode_WideCharArgConverter(KvObject *arg, void *addr) noexcept {
    auto **p = static_cast<Kv_wchar **>(addr);
    if (!arg) {
        KvMem_Free(*p);
        *p = nullptr;
        return 1;
    }
    if (!KvUnicode_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "argument must be str, not %.50s", KV_TYPE(arg)->tp_name);
        return 0;
    }
    *p = KvUnicode_AsWideCharString(arg, nullptr);
    return *p ? 0x20000 : 0;
}

int _KvUnicode_WideCharArgOrNoneConverter(KvObject *arg, void *addr) noexcept {
    auto **p = static_cast<Kv_wchar **>(addr);
    if (!arg) {
        KvMem_Free(*p);
        *p = nullptr;
        return 1;
    }
    // None gives a null pointer and allocates nothing, so it returns 1, as the release path does.
    if (arg == Kv_None) {
        *p = nullptr;
        return 1;
    }
    if (!KvUnicode_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "argument must be str or None, not %.50s", KV_TYPE(arg)->tp_name);
        return 0;
    }
    *p = KvUnicode_AsWideCharString(arg, nullptr);
    return *p ? 0x20000 : 0;
}

Kv_ssize_t KvUnicode_GetLength(KvObject *unicode) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        return -1;
    }
    return kv::strLength(unicode);
}

Kv_ssize_t KvUnicode_GetSize(KvObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "KvUnicode_GetSize has been removed.");
    return -1;
}

// The error value is 0xFFFFFFFF, above the highest code point 0x10FFFF, so it can't be confused
// with a character.
Kv_UCS4 KvUnicode_ReadChar(KvObject *unicode, Kv_ssize_t index) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_BadArgument();
        return static_cast<Kv_UCS4>(-1);
    }
    if (index < 0 || index >= kv::strLength(unicode)) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return static_cast<Kv_UCS4>(-1);
    }
    return KvUnicode_READ_CHAR(unicode, index);
}

int KvUnicode_WriteChar(KvObject *unicode, Kv_ssize_t index, Kv_UCS4 ch) noexcept {
    if (!unicode || !KvUnicode_Check(unicode) || !kv::strIsCompact(unicode)) {
        KvErr_BadArgument();
        return -1;
    }
    if (index < 0 || index >= kv::strLength(unicode)) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return -1;
    }
    // Must come before the write, which changes the str in place.
    if (_KvUnicode_CheckModifiable(unicode) < 0) return -1;
    // The write keeps the existing storage width, so a character too large for it can't be stored:
    // with one byte per character, 0x20AC would not fit.
    if (ch > _KvUnicode_MaxCharOfKind(unicode)) {
        KvErr_SetString(KvExc_ValueError, "character out of range");
        return -1;
    }
    KvUnicode_WRITE(kv::strKind(unicode), kv::strData(unicode), index, ch);
    return 0;
}

const char *KvUnicode_GetDefaultEncoding(void) noexcept { return "utf-8"; }

int KvUnicode_KIND(KvObject *op) noexcept {
    if (!KvUnicode_Check(op)) {
        KvErr_Format(KvExc_TypeError, "expect str, got %T", op);
        return -1;
    }
    return kv::strKind(op);
}

// The data is not copied; read it with the width that KvUnicode_KIND reports for the same str.
void *KvUnicode_DATA(KvObject *op) noexcept {
    if (!KvUnicode_Check(op)) {
        KvErr_Format(KvExc_TypeError, "expect str, got %T", op);
        return nullptr;
    }
    return kv::strData(op);
}
