// Kavrel/status.cpp: start-up status records and wide-string lists.
// Invariant: a list's entries[0..count) are raw-domain copies it owns; an empty list has
// a null array, so a zeroed list on the stack is valid.

#include "initconfig_impl.h"

#include "Kavrel.h"
#include "internal/utf8_unit.h"

namespace kv::config {
namespace {

// Passed to the noMemory and error helpers by the insert routine, and so also the origin seen for
// failures that start in an append, which only forwards to insert.
constexpr const char kInsertOrigin[] = "KvWideStringList_Insert";

}  // namespace

// Returns a raw-domain copy that the caller releases with KvMem_RawFree, or null when the size
// would overflow or the allocation fails.
Kv_wchar *wdupRaw(const Kv_wchar *s) noexcept {
    size_t n = wlen(s);
    // Keeps (n + 1) * sizeof(Kv_wchar) from wrapping round to a small allocation that the copy
    // would then overrun.
    if (n >= SIZE_MAX / sizeof(Kv_wchar) - 1) return nullptr;
    auto *copy = static_cast<Kv_wchar *>(KvMem_RawMalloc((n + 1) * sizeof(Kv_wchar)));
    if (!copy) return nullptr;
    std::memcpy(copy, s, (n + 1) * sizeof(Kv_wchar));
    return copy;
}

// Never rejects input: bytes that are not valid UTF-8 are escaped one by one, so null means only
// an impossible size or a failed allocation. The caller's alloc decides which free function the
// result needs. A zero byte within n becomes a zero unit, and the decoded length is not reported.
Kv_wchar *decodeUtf8(const char *s, size_t n, void *(*alloc)(size_t)) noexcept {
    // One UTF-16 unit per input byte is always enough: every sequence of k bytes yields
    // at most k units (4-byte sequences give a surrogate pair).
    if (n >= SIZE_MAX / sizeof(Kv_wchar) - 1) return nullptr;
    auto *out = static_cast<Kv_wchar *>(alloc((n + 1) * sizeof(Kv_wchar)));
    if (!out) return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0, o = 0;
    while (i < n) {
        unsigned c = p[i];
        uint32_t cp = 0;
        size_t len = 0;
        // The lead byte fixes the length and gives the top bits. 0xC0, 0xC1 and everything above
        // 0xF4 match no branch, nor do stray continuation bytes, so len stays 0 and marks them
        // invalid.
        if (c < 0x80) { cp = c; len = 1; }
        else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; len = 2; }
        else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; len = 4; }
        // The length test must come before the loop, or a sequence cut off at the end would read
        // past n.
        bool good = len != 0 && i + len <= n;
        for (size_t k = 1; good && k < len; ++k) {
            // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then
            // 0x20AC.
            if ((p[i + k] & 0xC0) != 0x80) good = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are not UTF-8.
        if (good && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                     (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            good = false;
        if (!good) {
            // Only the first byte is consumed, so decoding resumes at the very next one: E2 82 41
            // gives DCE2, DC82, 0041.
            out[o++] = static_cast<Kv_wchar>(0xDC00 + c);  // surrogate escape of one byte
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction; its top ten bits are 0x3D and its low
            // ten 0x200, giving the pair D83D DE00.
            cp -= 0x10000;
            out[o++] = static_cast<Kv_wchar>(0xD800 + (cp >> 10));
            out[o++] = static_cast<Kv_wchar>(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = static_cast<Kv_wchar>(cp);
        }
        i += len;
    }
    out[o] = 0;
    return out;
}

// The result belongs to the raw domain, unlike that of decodeUtf8Strict, which is released with
// std::free.
Kv_wchar *widenRaw(const char *s) noexcept { return decodeUtf8(s, std::strlen(s), KvMem_RawMalloc); }

// A null result has two meanings, told apart by *bad: 1 for invalid input, 0 for a size or
// allocation failure.
Kv_wchar *decodeUtf8Strict(const char *s, int *bad) noexcept {
    *bad = 0;
    size_t n = std::strlen(s);
    Kv_wchar *w = decodeUtf8(s, n, std::malloc);
    if (!w) return nullptr;
    // The escaping decoder marks each invalid byte as U+DC80..U+DCFF; well-formed UTF-8
    // never yields a lone low surrogate, so one of those means invalid input.
    for (Kv_wchar *q = w; *q; ++q) {
        // The decoder writes a high surrogate only as the first half of a pair, so skipping the
        // next unit cannot step over the terminator.
        if (*q >= 0xD800 && *q <= 0xDBFF) { ++q; continue; }
        if (*q >= 0xDC00 && *q <= 0xDFFF) {
            std::free(w);
            *bad = 1;
            return nullptr;
        }
    }
    return w;
}

// Signals failure like decodeUtf8Strict: null with *bad set to 1 for an unpaired surrogate, 0 when
// memory is the cause. The result is released with std::free.
char *encodeUtf8Strict(const Kv_wchar *s, int *bad) noexcept {
    *bad = 0;
    size_t n = wlen(s);
    // Three bytes per unit are enough, since a single unit needs at most three and a pair needs
    // four for its two units.
    if (n >= SIZE_MAX / 3 - 1) return nullptr;
    char *out = static_cast<char *>(std::malloc(n * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment of i
            // consumes the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            std::free(out);
            *bad = 1;
            return nullptr;
        }
        o += kv::writeUtf8(c, out + o);
    }
    out[o] = 0;
    return out;
}

}  // namespace kv::config

using namespace kv::config;

extern "C" {

KvStatus KvStatus_Ok(void) noexcept { return ok(); }
// Only the pointer is kept, so the text must outlive every use of the status.
KvStatus KvStatus_Error(const char *message) noexcept { return KvStatus{1, nullptr, message, 0}; }
KvStatus KvStatus_NoMemory(void) noexcept { return KvStatus{1, nullptr, kNoMemory, 0}; }
KvStatus KvStatus_Exit(int exit_code) noexcept { return KvStatus{2, nullptr, nullptr, exit_code}; }
int KvStatus_IsError(KvStatus status) noexcept { return status.kind == 1; }
int KvStatus_IsExit(KvStatus status) noexcept { return status.kind == 2; }
int KvStatus_Exception(KvStatus status) noexcept { return status.kind != 0; }

// Turns an error status into a pending exception and returns null on the paths that set the
// exception here. A success or exit status is itself reported as a SystemError.
KvObject *_KvErr_SetFromKvStatus(KvStatus status) noexcept {
    if (status.kind != 1) {
        KvErr_SetString(KvExc_SystemError, "_KvErr_SetFromKvStatus() status is not an error");
        return nullptr;
    }
    if (!status.message || !status.message[0]) {
        KvErr_SetString(KvExc_SystemError, "_KvErr_SetFromKvStatus() status has no error message");
        return nullptr;
    }
    // Memory failure is recognised by its text, so it must be tested before the generic
    // RuntimeError formatting.
    if (std::strcmp(status.message, kNoMemory) == 0) return KvErr_NoMemory();
    if (status.origin) return KvErr_Format(KvExc_RuntimeError, "%s: %s", status.origin, status.message);
    return KvErr_Format(KvExc_RuntimeError, "%s", status.message);
}

// Stores its own copy of item at index, moving later entries up by one. The list's fields are
// written only after both allocations succeed, so the failure paths here leave the count and array
// pointer alone.
KvStatus KvWideStringList_Insert(KvWideStringList *list, Kv_ssize_t index, const Kv_wchar *item) noexcept {
    Kv_ssize_t count = list->count;
    if (count == KV_SSIZE_T_MAX) return noMemory(kInsertOrigin);
    if (index < 0) return error(kInsertOrigin, "KvWideStringList_Insert index must be >= 0");
    Kv_wchar *copy = wdupRaw(item);
    if (!copy) return noMemory(kInsertOrigin);
    if (static_cast<size_t>(count) + 1 > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(Kv_wchar *) - 1) {
        KvMem_RawFree(copy);
        return noMemory(kInsertOrigin);
    }
    auto *items = static_cast<Kv_wchar **>(
        KvMem_RawRealloc(list->entries, (static_cast<size_t>(count) + 1) * sizeof(Kv_wchar *)));
    if (!items) {
        KvMem_RawFree(copy);
        return noMemory(kInsertOrigin);
    }
    // An index past the end appends: with three entries, index 10 becomes 3 and nothing is moved.
    if (index > count) index = count;
    if (index < count)
        std::memmove(&items[index + 1], &items[index], static_cast<size_t>(count - index) * sizeof(Kv_wchar *));
    items[index] = copy;
    list->entries = items;
    list->count = count + 1;
    return ok();
}

KvStatus KvWideStringList_Append(KvWideStringList *list, const Kv_wchar *item) noexcept {
    return KvWideStringList_Insert(list, list->count, item);
}

// Resetting both fields leaves a valid empty list that can be filled or released again.
void _KvWideStringList_Release(KvWideStringList *list) noexcept {
    for (Kv_ssize_t i = 0; i < list->count; ++i) KvMem_RawFree(list->entries[i]);
    KvMem_RawFree(list->entries);
    list->count = 0;
    list->entries = nullptr;
}

// Builds the full copy aside and only then releases dst, so a failure leaves dst as it was, and
// dst may be the same list as src.
int _KvWideStringList_Duplicate(KvWideStringList *dst, const KvWideStringList *src) noexcept {
    if (src->count == 0) {
        _KvWideStringList_Release(dst);
        return 0;
    }
    if (static_cast<size_t>(src->count) > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(Kv_wchar *))
        return -1;
    KvWideStringList copy{0, nullptr};
    copy.entries = static_cast<Kv_wchar **>(KvMem_RawMalloc(static_cast<size_t>(src->count) * sizeof(Kv_wchar *)));
    if (!copy.entries) return -1;
    for (Kv_ssize_t i = 0; i < src->count; ++i) {
        Kv_wchar *item = wdupRaw(src->entries[i]);
        if (!item) {
            _KvWideStringList_Release(&copy);
            return -1;
        }
        copy.entries[i] = item;
        // The count rises only once the slot is filled, so the cleanup on failure frees exactly
        // the strings copied so far.
        copy.count = i + 1;
    }
    _KvWideStringList_Release(dst);
    *dst = copy;
    return 0;
}

// Not all-or-nothing: when an append fails, the entries already added stay in dst.
KvStatus _KvWideStringList_AppendAll(KvWideStringList *dst, const KvWideStringList *src) noexcept {
    // src may be dst itself: fix the count first so the appended copies are not re-read.
    Kv_ssize_t n = src->count;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvStatus s = KvWideStringList_Append(dst, src->entries[i]);
        if (failed(s)) return s;
    }
    return ok();
}

int _KvWideStringList_Contains(const KvWideStringList *list, const Kv_wchar *item) noexcept {
    for (Kv_ssize_t i = 0; i < list->count; ++i)
        if (wequal(list->entries[i], item)) return 1;
    return 0;
}

KvObject *_KvWideStringList_BuildStrList(const KvWideStringList *list) noexcept {
    KvObject *result = KvList_New(list->count);
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < list->count; ++i) {
        KvObject *item = KvUnicode_FromWideChar(list->entries[i], -1);
        if (!item) {
            Kv_DECREF(result);
            return nullptr;
        }
        // The list takes over the item's reference, hence no release of item here.
        KvList_SET_ITEM(result, i, item);
    }
    return result;
}

}  // extern "C"
