// Modules/_struct/struct_format.cpp: compiling a struct format (byte-order prefix, repeat counts,
// codes) into item runs with their offsets, and the module's cache of compiled formats.
// A format is read twice: the first pass checks it and counts runs, items and size with
// every overflow test, so the second pass can fill the run array without any.

#include "struct_internal.h"

#include <cstddef>
#include <cstring>

#include "internal/ref.h"

namespace kv::structmod {
namespace {

constexpr Kv_ssize_t kMax = KV_SSIZE_T_MAX;

bool isFormatSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int formatError(StructModuleState *st, const char *message) noexcept {
    KvErr_SetString(st->error_class, message);
    return -1;
}

/// The first row whose code is a prefix of the text at `s`; null with struct.error.
const CodeEntry *findCode(StructModuleState *st, const char *s, const CodeEntry *table) noexcept {
    for (const CodeEntry *e = table; e->code; ++e) {
        size_t n = std::strlen(e->code);
        if (std::strncmp(s, e->code, n) == 0) return e;
    }
    formatError(st, "bad char in struct format");
    return nullptr;
}

/// The offset raised to the entry's alignment; -1 when that passes the largest size.
Kv_ssize_t alignOffset(Kv_ssize_t offset, const CodeEntry *e) noexcept {
    Kv_ssize_t a = e->alignment;
    if (a <= 0 || offset <= 0) return offset;
    Kv_ssize_t pad = a - 1 - (offset - 1) % a;
    if (offset > kMax - pad) return -1;
    return offset + pad;
}

/// Reads an optional count at s; 1 when there are no digits. -1 with struct.error.
int readCount(StructModuleState *st, const char *&s, Kv_ssize_t *count) noexcept {
    if (!isDigit(*s)) {
        *count = 1;
        return 0;
    }
    Kv_ssize_t n = 0;
    for (; isDigit(*s); ++s) {
        Kv_ssize_t digit = *s - '0';
        if (n > (kMax - digit) / 10) return formatError(st, "total struct size too long");
        n = n * 10 + digit;
    }
    if (*s == '\0') return formatError(st, "repeat count given without format specifier");
    *count = n;
    return 0;
}

bool isStringCode(const CodeEntry *e) noexcept { return e->code[0] == 's' || e->code[0] == 'p'; }

/// The table chosen by the first character, and the text after a prefix.
const CodeEntry *tableFor(const char *&s) noexcept {
    switch (*s) {
    case '@': ++s; return nativeTable;
    case '=':   // the host is little-endian: standard sizes in host order
    case '<': ++s; return littleEndianTable;
    case '>':
    case '!': ++s; return bigEndianTable;
    default: return nativeTable;
    }
}

/// Compiles `text` into a new layout; null with the error set. May run Kavrel code.
Layout *compile(StructModuleState *st, const char *text) noexcept {
    const char *s = text;
    const CodeEntry *table = tableFor(s);
    const char *body = s;

    Kv_ssize_t runs = 0, items = 0, size = 0;
    while (*s) {
        if (isFormatSpace(*s)) {
            ++s;
            continue;
        }
        Kv_ssize_t count;
        if (readCount(st, s, &count) < 0) return nullptr;
        const CodeEntry *e = findCode(st, s, table);
        if (!e) return nullptr;
        if ((e->code[0] == 'F' || e->code[0] == 'D') && warnDeprecatedCode(e->code[0]) < 0) return nullptr;
        if (isStringCode(e)) {
            if (items == kMax) {
                formatError(st, "total struct size too long");
                return nullptr;
            }
            ++items;
            ++runs;
        } else if (e->code[0] != 'x') {
            if (count > kMax - items) {
                formatError(st, "total struct size too long");
                return nullptr;
            }
            items += count;
            if (count) ++runs;
        }
        size = alignOffset(size, e);
        if (size < 0 || (count && e->size > (kMax - size) / count)) {
            formatError(st, "total struct size too long");
            return nullptr;
        }
        size += count * e->size;
        s += std::strlen(e->code);
    }

    if (runs + 1 > (kMax - static_cast<Kv_ssize_t>(offsetof(Layout, runs))) / static_cast<Kv_ssize_t>(sizeof(ItemRun))) {
        KvErr_NoMemory();
        return nullptr;
    }
    auto *layout = static_cast<Layout *>(
        KvMem_Malloc(offsetof(Layout, runs) + static_cast<size_t>(runs + 1) * sizeof(ItemRun)));
    if (!layout) {
        KvErr_NoMemory();
        return nullptr;
    }
    layout->holds = 1;
    layout->size = size;
    layout->item_count = items;

    // The text was checked above, so nothing below can fail.
    ItemRun *run = layout->runs;
    Kv_ssize_t offset = 0;
    for (s = body; *s;) {
        if (isFormatSpace(*s)) {
            ++s;
            continue;
        }
        Kv_ssize_t count = 1;
        if (isDigit(*s))
            for (count = 0; isDigit(*s); ++s) count = count * 10 + (*s - '0');
        const CodeEntry *e = nullptr;
        for (const CodeEntry *t = table; t->code; ++t) {
            if (std::strncmp(s, t->code, std::strlen(t->code)) == 0) {
                e = t;
                break;
            }
        }
        offset = alignOffset(offset, e);
        if (isStringCode(e)) {
            *run++ = {e, offset, count, 1};
            offset += count;
        } else if (e->code[0] == 'x') {
            offset += count;
        } else if (count) {
            *run++ = {e, offset, e->size, count};
            offset += count * e->size;
        }
        s += std::strlen(e->code);
    }
    *run = {nullptr, offset, 0, 0};
    return layout;
}

}  // namespace

int warnDeprecatedCode(char code) noexcept {
    return KvErr_WarnEx(KvExc_DeprecationWarning,
                        code == 'F' ? "The 'F' type code is deprecated, use 'Zf'"
                                    : "The 'D' type code is deprecated, use 'Zd'",
                        1);
}

void releaseLayout(Layout *layout) noexcept {
    if (layout && --layout->holds == 0) KvMem_Free(layout);
}

int setFormat(StructObject *self, KvObject *format) noexcept {
    Ref text;
    if (KvUnicode_Check(format)) {
        text.reset(KvUnicode_CheckExact(format) ? Kv_NewRef(format) : _KvUnicode_Copy(format));
    } else if (KvBytes_Check(format)) {
        text.reset(KvUnicode_DecodeASCII(KvBytes_AS_STRING(format), KvBytes_GET_SIZE(format), "surrogateescape"));
    } else {
        KvErr_Format(KvExc_TypeError, "Struct() argument 1 must be a str or bytes object, not %T", format);
        return -1;
    }
    if (!text) return -1;

    StructModuleState *st = stateOfType(KV_TYPE(self));
    if (!st) return -1;
    if (!_KvUnicode_IS_ASCII(text.get())) {
        KvErr_SetString(KvExc_ValueError, "non-ASCII character in struct format");
        return -1;
    }
    Kv_ssize_t length;
    const char *chars = KvUnicode_AsUTF8AndSize(text.get(), &length);
    if (!chars) return -1;
    if (static_cast<Kv_ssize_t>(std::strlen(chars)) != length) return formatError(st, "embedded null character");

    Layout *layout = compile(st, chars);
    if (!layout) return -1;
    releaseLayout(self->layout);
    self->layout = layout;
    self->size = layout->size;
    self->item_count = layout->item_count;
    Kv_XSETREF(self->format, text.release());
    return 0;
}

KvObject *cachedStruct(KvObject *module, KvObject *format) noexcept {
    StructModuleState *st = stateOfModule(module);
    if (!st) return nullptr;
    Ref key;
    if (KvBytes_Check(format))
        key.reset(KvUnicode_DecodeASCII(KvBytes_AS_STRING(format), KvBytes_GET_SIZE(format), "surrogateescape"));
    else
        key = Ref::borrow(format);
    if (!key) return nullptr;

    KvObject *found = nullptr;
    int r = KvDict_GetItemRef(st->format_cache, key.get(), &found);
    if (r < 0) return nullptr;
    if (r > 0) return found;

    Ref compiled{KvObject_CallOneArg(reinterpret_cast<KvObject *>(st->struct_type), key.get())};
    if (!compiled) return nullptr;
    // Flushed whole when full: no eviction order to keep.
    if (KvDict_GET_SIZE(st->format_cache) >= kCacheLimit) KvDict_Clear(st->format_cache);
    if (KvDict_SetItem(st->format_cache, key.get(), compiled.get()) < 0) KvErr_Clear();
    return compiled.release();
}

}  // namespace kv::structmod
