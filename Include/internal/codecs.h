// Include/internal/codecs.h: codec-registry services inside the core library, the
// encoding entry points by name, the file-system and locale codecs, and the Windows
// code-page codecs with the stand-ins they run on.
#pragma once

#include "../Kavrel.h"
#include "../codecs.h"

struct KvThreadState;

extern "C" {

// ---- registry (Kavrel/codecs.cpp) ----

/// Fills the interpreter's registry (containers, the eight standard handlers) and imports
/// the encodings package. Start-up calls it once, after the import system is complete.
KV_EXPORT KvStatus _KvCodec_SetupInterpreterRegistry(KvInterpreterState *interp) KV_NOEXCEPT;
/// Releases the registry containers and the file-system codec record; called when the
/// interpreter state is cleared. The registry is not ready afterwards.
KV_EXPORT void _KvCodec_ClearInterpreter(KvInterpreterState *interp) KV_NOEXCEPT;
/// The handlers that are not exported under a public name.
KV_EXPORT KvObject *_KvCodec_SurrogatePassErrors(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCodec_SurrogateEscapeErrors(KvObject *exc) KV_NOEXCEPT;
/// The error-handler dict of the current interpreter (borrowed), set up on demand; null
/// with the error set when it cannot be made.
KV_EXPORT KvObject *_KvCodec_ErrorRegistry(void) KV_NOEXCEPT;

// ---- by encoding name (Objects/unicode_encoding.cpp) ----

KV_EXPORT int _KvUnicode_ValidateCodecNames(const char *encoding, const char *errors) KV_NOEXCEPT;

// ---- locale and file system (Objects/unicode_encoding_fs.cpp) ----

KV_EXPORT KvObject *_KvUnicode_DecodeLocaleWithHandler(const char *s, Kv_ssize_t size, int handler,
                                                       int current_locale) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_EncodeLocaleWithHandler(KvObject *unicode, int handler,
                                                       int current_locale) KV_NOEXCEPT;
/// Replaces a configured codec name (raw-domain wide string) by the codec's canonical
/// name; field_name ("filesystem_encoding", "stdio_encoding") goes into messages.
KV_EXPORT int _KvConfig_NormalizeCodecName(Kv_wchar **config_encoding, const char *field_name) KV_NOEXCEPT;
/// Sets up the interpreter's file-system codec from its configuration (main start-up,
/// after the codec registry).
KV_EXPORT KvStatus _KvUnicode_InitFSEncoding(KvThreadState *tstate) KV_NOEXCEPT;

// ---- Windows code pages (Objects/unicode_codepage.cpp) ----

KV_EXPORT KvObject *_KvUnicode_DecodeCodePageChunks(int code_page, const char *s, Kv_ssize_t size,
                                                    const char *errors, Kv_ssize_t *consumed) KV_NOEXCEPT;

}  // extern "C"

namespace kv {

/// The wide buffer of code-page decoding holds at most 2^62 - 1 UTF-16 units.
constexpr Kv_ssize_t kCodePageMaxUnits = (Kv_ssize_t{1} << 62) - 1;

/// The length the decoder's wide buffer of `length` units takes when an error handler's
/// replacement needs `required` units: twice its length when that is more and the length is
/// below 2^62, else `required`; -1 when that passes kCodePageMaxUnits (MemoryError).
constexpr Kv_ssize_t codePageHandlerGrowth(Kv_ssize_t length, Kv_ssize_t required) noexcept {
    Kv_ssize_t target = length < (Kv_ssize_t{1} << 62) && 2 * length > required ? 2 * length : required;
    return target > kCodePageMaxUnits ? -1 : target;
}

}  // namespace kv

/// The per-interpreter file-system codec record; all empty until the start-up sets it.
struct KvFsCodecRecord {
    char *encoding_name = nullptr;   // raw memory domain, UTF-8
    int is_utf8 = 0;
    char *errors_name = nullptr;     // raw memory domain
    int handler_code = 0;
};

// ---- code-page conversion stand-ins (windows/winapi_codepage.cpp) ----
// Code pages 0 (ANSI, which is UTF-8 here as the application manifest sets it), 1 (OEM:
// 437), 3 (thread ANSI = 0), 65001 (UTF-8) and every code page Windows has tables for that
// the C library can convert; 1200/1201 (UTF-16, managed code only) and unknown code pages
// fail with ERROR_INVALID_PARAMETER, as on Windows.
namespace kv::win {

typedef unsigned int UINT;
#define MB_ERR_INVALID_CHARS 0x8u
#define WC_ERR_INVALID_CHARS 0x80u
#define WC_NO_BEST_FIT_CHARS 0x400u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF7 65000u
#define CP_UTF8 65001u

/// Units written (or needed when out is null / outSize 0), 0 on failure with the last error.
KV_EXPORT int MultiByteToWideChar(UINT codePage, uint32_t flags, const char *in, int inSize, Kv_wchar *out,
                                  int outSize) noexcept;
/// Bytes written (or needed), 0 on failure. defaultChar, when given, is one byte; usedDefault,
/// when given, tells whether some character had no exact mapping.
KV_EXPORT int WideCharToMultiByte(UINT codePage, uint32_t flags, const Kv_wchar *in, int inSize, char *out,
                                  int outSize, const char *defaultChar, int *usedDefault) noexcept;
KV_EXPORT UINT GetOEMCP() noexcept;

}  // namespace kv::win
