// Objects/unicode_codepage.cpp: codecs over the system's code-page conversion functions.
// Each direction first converts a whole chunk with flags that reject anything inexact; only
// when the system refuses does a character-by-character pass run with the error handler.

#include <cstdio>
#include <cstring>

#include "internal/codecs.h"
#include "internal/ref.h"
#include "internal/unicode.h"
#include "winapi.h"

namespace kv {
namespace {

using win::UINT;

// The system functions take int lengths.
constexpr Kv_ssize_t kChunk = 536870911;
constexpr const char *kDecodeReason = "No mapping for the Unicode character exists in the target code page.";
constexpr const char *kEncodeReason = "invalid character";

void codePageName(int cp, char (&buf)[24]) noexcept {
    if (cp == 0)
        std::snprintf(buf, sizeof buf, "mbcs");
    else
        std::snprintf(buf, sizeof buf, "cp%u", static_cast<unsigned>(cp));
}

// The 0 makes the call read the system's last error itself, so nothing that could reset that value
// may run between the failed conversion and this.
KvObject *windowsError() noexcept { return KvErr_SetExcFromWindowsErrWithFilename(KvExc_OSError, 0, nullptr); }

bool isStrict(const char *errors) noexcept { return !errors || std::strcmp(errors, "strict") == 0; }

/// The growing UTF-16 buffer decoding builds its text in (memory domain).
struct WideBuf {
    Kv_wchar *data = nullptr;
    Kv_ssize_t cap = 0;
    Kv_ssize_t len = 0;
    ~WideBuf() { KvMem_Free(data); }
    /// Room for exactly `units`; the plain conversions know their size in advance.
    bool resize(Kv_ssize_t units) noexcept {
        if (units <= cap) return true;
        // Tested before the multiplication, so an oversized request ends as a memory error before
        // a byte count is formed from it.
        if (units > kCodePageMaxUnits) {
            KvErr_NoMemory();
            return false;
        }
        auto *p = static_cast<Kv_wchar *>(KvMem_Realloc(data, static_cast<size_t>(units) * sizeof(Kv_wchar)));
        // A failed realloc leaves the old block valid; data still points at it, and the destructor
        // frees it.
        if (!p) {
            KvErr_NoMemory();
            return false;
        }
        data = p;
        cap = units;
        return true;
    }
    /// Room for `required` units after a replacement, doubling so that many replacements
    /// stay linear.
    bool grow(Kv_ssize_t required) noexcept {
        if (required <= cap) return true;
        Kv_ssize_t target = codePageHandlerGrowth(cap, required);
        if (target < 0) {
            KvErr_NoMemory();
            return false;
        }
        return resize(target);
    }
};

/// Character-by-character decoding of one chunk into `buf`: the bytes consumed (of the
/// input the last handler call left), or -1.
Kv_ssize_t decodeWithErrors(int cp, WideBuf &buf, const char *s, int size, const char *errors, bool final) noexcept {
    char name[24];
    codePageName(cp, name);
    Ref exc;
    // With strict errors and no more input to come, the chunk is known to be bad, so the exception
    // is raised at once with the range 0 to 0. If input may still follow, the loop has to run even
    // for strict, to find out whether just the tail is incomplete.
    if (isStrict(errors) && final) {
        exc.reset(KvObject_CallFunction(KvExc_UnicodeDecodeError, "sy#nns", name, s, static_cast<Kv_ssize_t>(size),
                                        Kv_ssize_t{0}, Kv_ssize_t{0}, kDecodeReason));
        if (exc) KvCodec_StrictErrors(exc.get());
        return -1;
    }
    // Keeps len + 2 * size from overflowing. Two units per byte are a starting size; the grow
    // calls in the loop make room for longer replacements.
    if (static_cast<Kv_ssize_t>(size) > (KV_SSIZE_T_MAX - buf.len) / 2) {
        KvErr_NoMemory();
        return -1;
    }
    if (!buf.resize(buf.len + 2 * static_cast<Kv_ssize_t>(size))) return -1;
    Ref handler;
    const char *start = s, *in = s, *end = s + size;
    Kv_ssize_t out = buf.len;
    uint32_t flags = MB_ERR_INVALID_CHARS;
    while (in < end) {
        Kv_wchar scratch[2];
        int k = 1, n = 0;
        // Tries prefixes of 1 to 4 bytes until one converts. For the UTF-8 bytes E2 82 AC the
        // first two tries fail and k = 3 yields one unit. The scratch space of two units is enough
        // for a surrogate pair.
        while (in + k <= end && k <= 4) {
            n = win::MultiByteToWideChar(static_cast<UINT>(cp), flags, in, k, scratch, 2);
            if (n > 0) break;
            DWORD err = win::GetLastError();
            // Some code pages do not accept the flag. It is dropped for the rest of this call and
            // the same k is tried again; testing flags too keeps a second refusal from repeating
            // forever.
            if (err == ERROR_INVALID_FLAGS && flags) {
                flags = 0;
                continue;
            }
            // Either of these errors just rules out this prefix length, so a longer one is tried.
            // Another error ends the decode.
            if (err != ERROR_NO_UNICODE_TRANSLATION && err != ERROR_INSUFFICIENT_BUFFER) {
                windowsError();
                return -1;
            }
            ++k;
        }
        if (n > 0) {
            if (!buf.grow(out + n + (end - in - k))) return -1;
            for (int i = 0; i < n; ++i) buf.data[out++] = scratch[i];
            in += k;
            continue;
        }
        // An incomplete sequence at the end waits for more input unless this is the end.
        if (in + k >= end && !final) break;
        // The error-handler call, writing the replacement into the wide buffer.
        Kv_ssize_t errStart = in - start;
        if (!handler) {
            handler.reset(KvCodec_LookupError(errors));
            if (!handler) return -1;
        }
        // The reported range is the single byte at errStart, even when four were tried; the
        // handler decides through its returned position how far to move on.
        if (!exc) {
            exc.reset(KvObject_CallFunction(KvExc_UnicodeDecodeError, "sy#nns", name, start, end - start, errStart,
                                            errStart + 1, kDecodeReason));
            if (!exc) return -1;
        } else if (KvUnicodeDecodeError_SetStart(exc.get(), errStart) < 0 ||
                   KvUnicodeDecodeError_SetEnd(exc.get(), errStart + 1) < 0 ||
                   KvUnicodeDecodeError_SetReason(exc.get(), kDecodeReason) < 0) {
            return -1;
        }
        Ref result{KvObject_CallOneArg(handler.get(), exc.get())};
        if (!result) return -1;
        if (!KvTuple_Check(result.get())) {
            KvErr_SetString(KvExc_TypeError, "decoding error handler must return (str, int) tuple");
            return -1;
        }
        KvObject *rep;
        Kv_ssize_t newpos;
        if (!KvArg_ParseTuple(result.get(), "Un;decoding error handler must return (str, int) tuple", &rep, &newpos))
            return -1;
        // The handler may have replaced the input; the exception keeps the new one alive.
        KvObject *obj = reinterpret_cast<KvUnicodeErrorObject *>(exc.get())->object;
        // Positions now count from the new object. Until it is set from start + newpos at the
        // bottom of the loop, in still points into the earlier input and must not be read.
        if (obj && KvBytes_Check(obj)) {
            start = KvBytes_AS_STRING(obj);
            end = start + KvBytes_GET_SIZE(obj);
        }
        Kv_ssize_t insize = end - start;
        if (newpos < 0) newpos += insize;
        if (newpos < 0 || newpos > insize) {
            KvErr_Format(KvExc_IndexError, "position %zd from error handler out of bounds", newpos);
            return -1;
        }
        // Counts UTF-16 units: a character above 0xFFFF takes two. A replacement of two letters
        // and U+1F600 has 3 characters and 4 units.
        Kv_ssize_t replen = KvUnicode_GET_LENGTH(rep), units = replen;
        for (Kv_ssize_t i = 0; i < replen; ++i)
            if (KvUnicode_READ_CHAR(rep, i) > 0xFFFF) ++units;
        if (out > KV_SSIZE_T_MAX - units - (insize - newpos)) {
            KvErr_SetString(KvExc_OverflowError, "decoded result is too long for a Kavrel string");
            return -1;
        }
        if (!buf.grow(out + units + (insize - newpos))) return -1;
        for (Kv_ssize_t i = 0; i < replen; ++i) {
            Kv_UCS4 c = KvUnicode_READ_CHAR(rep, i);
            if (c > 0xFFFF) {
                // Splits the character into a surrogate pair: for U+1F600 the offset 0xF600
                // shifted right by 10 is 0x3D, giving D83D, and the low ten bits 0x200 give DE00.
                // The low half needs no subtraction because 0x10000 has those bits clear.
                buf.data[out++] = static_cast<Kv_wchar>(0xD800 + ((c - 0x10000) >> 10));
                buf.data[out++] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
            } else {
                buf.data[out++] = static_cast<Kv_wchar>(c);
            }
        }
        in = start + newpos;
    }
    buf.len = out;
    return in - start;
}

/// Flags of the strict pass, and whether the used-default output is asked for.
uint32_t encodeFlags(int cp, bool *wantDefault) noexcept {
    *wantDefault = false;
    // The ANSI code page is UTF-8 under the application manifest; the system refuses the
    // single-byte flags for it, so the flags follow the code page it stands for.
    if (cp == static_cast<int>(CP_ACP) || cp == static_cast<int>(CP_THREAD_ACP)) cp = static_cast<int>(win::GetACP());
    if (cp == static_cast<int>(CP_UTF8)) return WC_ERR_INVALID_CHARS;
    // UTF-7 takes no flags, and neither UTF-7 nor UTF-8 accepts the used-default argument, so
    // *wantDefault stays false for both.
    if (cp == static_cast<int>(CP_UTF7)) return 0;
    *wantDefault = true;
    // Without this flag the system may put in a similar-looking character without reporting it,
    // and a lossy conversion would pass for an exact one.
    return WC_NO_BEST_FIT_CHARS;
}

/// Appends the whole range in one system call: 0, -1 (error set) or -2 (some character
/// does not convert exactly; the writer is as before).
int encodeStrict(int cp, KvBytesWriter **writer, KvObject *str, Kv_ssize_t start, int length) noexcept {
    bool wantDefault;
    uint32_t flags = encodeFlags(cp, &wantDefault);
    Ref sub{KvUnicode_Substring(str, start, start + length)};
    if (!sub) return -1;
    Kv_ssize_t wlen = 0;
    // A character becomes at most two UTF-16 units, so even a full chunk of 536870911 characters
    // gives 1073741822 units and the int casts of wlen below hold.
    Kv_wchar *w = KvUnicode_AsWideCharString(sub.get(), &wlen);
    if (!w) return -1;
    struct Free {
        Kv_wchar *p;
        ~Free() { KvMem_Free(p); }
    } freeW{w};
    int used = 0;
    auto fail = [&]() {
        // Separates text that the error handler can deal with from a real system failure: -2 sends
        // the caller on to the slow pass.
        if (win::GetLastError() == ERROR_NO_UNICODE_TRANSLATION) return -2;
        windowsError();
        return -1;
    };
    // This call has no output buffer and just returns the size needed, so the writer is still
    // untouched if the text is refused here.
    int size = win::WideCharToMultiByte(static_cast<UINT>(cp), flags, w, static_cast<int>(wlen), nullptr, 0, nullptr,
                                        wantDefault ? &used : nullptr);
    if (size <= 0) return fail();
    if (used) return -2;
    Kv_ssize_t old = 0;
    // The first chunk creates the writer and later ones extend it; old marks where this chunk's
    // bytes begin.
    if (!*writer) {
        *writer = KvBytesWriter_Create(size);
        if (!*writer) return -1;
    } else {
        old = KvBytesWriter_GetSize(*writer);
        if (KvBytesWriter_Resize(*writer, old + size) < 0) return -1;
    }
    // The data pointer is fetched after the resize, which may have moved the block.
    char *dest = static_cast<char *>(KvBytesWriter_GetData(*writer)) + old;
    int r = win::WideCharToMultiByte(static_cast<UINT>(cp), flags, w, static_cast<int>(wlen), dest, size, nullptr,
                                     wantDefault ? &used : nullptr);
    if (r <= 0 || used) {
        // fail() reads the system's last error, so it runs before the resize, which could
        // overwrite that value. The resize then takes this chunk's bytes off again, as the -2
        // result promises.
        int code = r <= 0 ? fail() : -2;
        if (KvBytesWriter_Resize(*writer, old) < 0) return -1;
        return code;
    }
    return 0;
}

/// Character by character with the error handler; 0 or -1.
int encodeWithErrors(int cp, KvBytesWriter **writer, KvObject *str, Kv_ssize_t start, Kv_ssize_t length,
                     const char *errors) noexcept {
    bool wantDefault;
    uint32_t flags = encodeFlags(cp, &wantDefault);
    if (errors && std::strcmp(errors, "replace") == 0 && cp != static_cast<int>(CP_UTF8) &&
        cp != static_cast<int>(CP_UTF7))
        flags = 0;  // let the system's best fit and default character stand in
    char name[24];
    codePageName(cp, name);
    KvObject *excRaw = nullptr;
    // This pass runs after encodeStrict has refused the range, so strict mode raises without
    // looking for the character; the exception carries the range 0 to 0.
    if (isStrict(errors)) {
        Ref exc{KvObject_CallFunction(KvExc_UnicodeEncodeError, "sOnns", name, str, Kv_ssize_t{0}, Kv_ssize_t{0},
                                      kEncodeReason)};
        if (exc) KvCodec_StrictErrors(exc.get());
        return -1;
    }
    // Keeps 4 * length from overflowing. Four bytes per character are a starting size that room()
    // enlarges when needed, and the last resize trims the writer to what was written.
    if (length > KV_SSIZE_T_MAX / 4) {
        KvErr_NoMemory();
        return -1;
    }
    Kv_ssize_t out = 0;
    if (!*writer) {
        *writer = KvBytesWriter_Create(4 * length);
        if (!*writer) return -1;
    } else {
        out = KvBytesWriter_GetSize(*writer);
        if (KvBytesWriter_Resize(*writer, out + 4 * length) < 0) return -1;
    }
    auto room = [&](Kv_ssize_t need) -> bool {
        Kv_ssize_t have = KvBytesWriter_GetSize(*writer);
        if (out + need <= have) return true;
        // At least doubles, so many replacements stay linear. With out = 90 and 100 bytes held, a
        // need of 20 gives 200 bytes and a need of 150 gives 240.
        Kv_ssize_t want = out + need > 2 * have ? out + need : 2 * have;
        return KvBytesWriter_Resize(*writer, want) == 0;
    };
    Ref handler, exc;
    Kv_ssize_t end = start + length;
    for (Kv_ssize_t p = start; p < end;) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(str, p);
        Kv_wchar units[2];
        int count = 1;
        if (c > 0xFFFF) {
            units[0] = static_cast<Kv_wchar>(0xD800 + ((c - 0x10000) >> 10));
            units[1] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<Kv_wchar>(c);
        }
        char scratch[8];
        int used = 0;
        int n = win::WideCharToMultiByte(static_cast<UINT>(cp), flags, units, count, scratch, sizeof scratch, nullptr,
                                         wantDefault ? &used : nullptr);
        // A best-fit substitute does not set used and is copied like an exact result. A character
        // for which the system fell back to its default one sets used and goes to the error
        // handler.
        if (n > 0 && !used) {
            if (!room(n)) return -1;
            std::memcpy(static_cast<char *>(KvBytesWriter_GetData(*writer)) + out, scratch, static_cast<size_t>(n));
            out += n;
            ++p;
            continue;
        }
        // Control also gets here with n > 0 and used set. That is no system failure, so the last
        // error counts just for n <= 0.
        if (n <= 0 && win::GetLastError() != ERROR_NO_UNICODE_TRANSLATION) {
            windowsError();
            return -1;
        }
        // The call below may fill either pointer, so ownership leaves the two Refs while it runs.
        // It returns to them before the failure test, so that an early return releases both.
        KvObject *handlerRaw = handler.release();
        excRaw = exc.release();
        Kv_ssize_t newpos = 0;
        Ref rep{_KvUnicode_CallEncodeErrorHandler(errors, &handlerRaw, name, kEncodeReason, str, &excRaw, p, p + 1,
                                                  &newpos)};
        handler.reset(handlerRaw);
        exc.reset(excRaw);
        if (!rep) return -1;
        // A bytes replacement is copied unchanged, whatever its encoding. A str is written one
        // byte per character and therefore has to be ASCII.
        if (KvBytes_Check(rep.get())) {
            Kv_ssize_t rn = KvBytes_GET_SIZE(rep.get());
            if (!room(rn)) return -1;
            std::memcpy(static_cast<char *>(KvBytesWriter_GetData(*writer)) + out, KvBytes_AS_STRING(rep.get()),
                        static_cast<size_t>(rn));
            out += rn;
        } else {
            Kv_ssize_t rn = KvUnicode_GET_LENGTH(rep.get());
            if (!room(rn)) return -1;
            char *dest = static_cast<char *>(KvBytesWriter_GetData(*writer)) + out;
            for (Kv_ssize_t i = 0; i < rn; ++i) {
                Kv_UCS4 rc = KvUnicode_READ_CHAR(rep.get(), i);
                if (rc >= 0x80) {
                    excRaw = exc.release();
                    _KvUnicode_MakeEncodeError(&excRaw, name, str, p, p + 1,
                                               "unable to encode error handler result to ASCII");
                    exc.reset(excRaw);
                    if (exc) KvCodec_StrictErrors(exc.get());
                    return -1;
                }
                dest[i] = static_cast<char>(rc);
            }
            out += rn;
        }
        p = newpos;
    }
    return KvBytesWriter_Resize(*writer, out);
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *_KvUnicode_DecodeCodePageChunks(int code_page, const char *s, Kv_ssize_t size, const char *errors,
                                          Kv_ssize_t *consumed) KV_NOEXCEPT {
    if (code_page < 0) {
        KvErr_SetString(KvExc_ValueError, "invalid code page number");
        return nullptr;
    }
    if (size < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // The caller's count is written only once the text exists: a failed decode leaves it as it was.
    Kv_ssize_t total = 0;
    kv::WideBuf buf;
    bool madeBuffer = false;
    for (;;) {
        bool last = size <= kv::kChunk;
        int chunk = static_cast<int>(last ? size : kv::kChunk);
        // A caller that passes consumed can supply the rest of a cut character later, so an
        // incomplete tail is left unread for it. Without that pointer such a tail is an error.
        bool final = last && !consumed;
        // Reached for empty input alone: longer input leaves the loop after its last chunk.
        if (last && chunk == 0) break;
        uint32_t flags = MB_ERR_INVALID_CHARS;
        int n = kv::win::MultiByteToWideChar(static_cast<kv::win::UINT>(code_page), flags, s, chunk, nullptr, 0);
        if (n <= 0 && kv::win::GetLastError() == ERROR_INVALID_FLAGS) {
            flags = 0;
            n = kv::win::MultiByteToWideChar(static_cast<kv::win::UINT>(code_page), flags, s, chunk, nullptr, 0);
        }
        Kv_ssize_t used;
        bool converted = false;
        if (n > 0) {
            if (!buf.resize(buf.len + n)) return nullptr;
            madeBuffer = true;
            if (kv::win::MultiByteToWideChar(static_cast<kv::win::UINT>(code_page), flags, s, chunk,
                                             buf.data + buf.len, n) > 0) {
                buf.len += n;
                used = chunk;
                converted = true;
            }
        }
        if (!converted) {
            // Serves both the measuring and the converting call, since each leaves its reason in
            // the last error. Untranslatable input goes on to the slow pass; another reason is
            // raised as a system error.
            if (kv::win::GetLastError() != ERROR_NO_UNICODE_TRANSLATION) {
                kv::windowsError();
                return nullptr;
            }
            madeBuffer = true;
            used = kv::decodeWithErrors(code_page, buf, s, chunk, errors, final);
            if (used < 0) return nullptr;
        }
        if (used > chunk) used = chunk;  // a handler's substitute input does not move this loop
        total += used;
        if (last) break;
        // Bytes that a middle chunk left unread, such as a character cut by the chunk border,
        // become the start of the next chunk.
        s += used;
        size -= used;
    }
    // For empty input the buffer was never allocated and data is still null, so the empty text
    // comes from the other constructor.
    KvObject *text = madeBuffer ? KvUnicode_FromWideChar(buf.data, buf.len) : KvUnicode_FromStringAndSize("", 0);
    if (text && consumed) *consumed = total;
    return text;
}

KvObject *KvUnicode_DecodeCodePageStateful(int code_page, const char *s, Kv_ssize_t size, const char *errors,
                                           Kv_ssize_t *consumed) KV_NOEXCEPT {
    return _KvUnicode_DecodeCodePageChunks(code_page, s, size, errors, consumed);
}

KvObject *KvUnicode_DecodeMBCSStateful(const char *s, Kv_ssize_t size, const char *errors,
                                       Kv_ssize_t *consumed) KV_NOEXCEPT {
    // Code page 0 is CP_ACP, the system's ANSI code page.
    return _KvUnicode_DecodeCodePageChunks(0, s, size, errors, consumed);
}

KvObject *KvUnicode_DecodeMBCS(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT {
    return _KvUnicode_DecodeCodePageChunks(0, s, size, errors, nullptr);
}

KvObject *KvUnicode_EncodeCodePage(int code_page, KvObject *unicode, const char *errors) KV_NOEXCEPT {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    if (code_page < 0) {
        KvErr_SetString(KvExc_ValueError, "invalid code page number");
        return nullptr;
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(unicode);
    if (len == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    KvBytesWriter *writer = nullptr;
    for (Kv_ssize_t off = 0; off < len;) {
        int n = static_cast<int>(len - off < kv::kChunk ? len - off : kv::kChunk);
        int r = kv::encodeStrict(code_page, &writer, unicode, off, n);
        // A result of -2 leaves the writer as it was, so the slow pass can append the same range
        // from its beginning. The next chunk tries the fast way again.
        if (r == -2) r = kv::encodeWithErrors(code_page, &writer, unicode, off, n, errors);
        if (r < 0) {
            if (writer) KvBytesWriter_Discard(writer);
            return nullptr;
        }
        off += n;
    }
    return KvBytesWriter_Finish(writer);
}

KvObject *KvUnicode_AsMBCSString(KvObject *unicode) KV_NOEXCEPT { return KvUnicode_EncodeCodePage(0, unicode, nullptr); }

}  // extern "C"
