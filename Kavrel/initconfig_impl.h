// Kavrel/initconfig_impl.h: helpers shared by the configuration files (wide-text handling,
// environment access, status shorthands). Private to Kavrel/initconfig*.cpp,
// preconfig*.cpp, status.cpp and usage_text*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/initconfig.h"
#include "kvmem.h"

#include "fileutils.h"
#include "internal/fileutils.h"

namespace kv::config {

constexpr const char kNoMemory[] = "memory allocation failed";

inline KvStatus ok() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
inline KvStatus error(const char *origin, const char *message) noexcept {
    return KvStatus{1, origin, message, 0};
}
inline KvStatus noMemory(const char *origin) noexcept { return KvStatus{1, origin, kNoMemory, 0}; }
inline bool failed(const KvStatus &s) noexcept { return s.kind != 0; }

/// Length in code units of a NUL-terminated wide string.
inline size_t wlen(const Kv_wchar *s) noexcept {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
inline bool wequal(const Kv_wchar *a, const Kv_wchar *b) noexcept {
    while (*a && *a == *b) { ++a; ++b; }
    return *a == *b;
}
/// Whole-string comparison of a wide string with ASCII text.
inline bool wequalAscii(const Kv_wchar *a, const char *b) noexcept {
    while (*a && *b && *a == static_cast<unsigned char>(*b)) { ++a; ++b; }
    return *a == 0 && *b == 0;
}
/// Raw-domain copy, or null when memory runs out.
Kv_wchar *wdupRaw(const Kv_wchar *s) noexcept;
/// Raw-domain wide copy of ASCII/UTF-8 text (never fails on bad bytes: they become
/// lone surrogates U+DC80..U+DCFF); null when memory runs out.
Kv_wchar *widenRaw(const char *s) noexcept;
/// Wide copy of `n` bytes of UTF-8 text through the allocator `alloc`; bad bytes become
/// surrogate escapes. Null when memory runs out.
Kv_wchar *decodeUtf8(const char *s, size_t n, void *(*alloc)(size_t)) noexcept;
/// Strict UTF-8 decoding into the C library's heap: null with *bad 1 on invalid bytes,
/// null with *bad 0 when memory runs out.
Kv_wchar *decodeUtf8Strict(const char *s, int *bad) noexcept;
/// Strict UTF-8 encoding into the C library's heap: null with *bad 1 on a lone surrogate.
char *encodeUtf8Strict(const Kv_wchar *s, int *bad) noexcept;
/// The locale decoder (or our UTF-8 fallback). Null with *decodeError set (1 decoding
/// error, 0 memory) on failure.
Kv_wchar *decodeLocale(const char *s, int *decodeError) noexcept;

/// Narrow value of a variable when use_environment is 1, treating "" as absent.
const char *getEnv(int useEnvironment, const char *name) noexcept;
/// Wide raw-domain copy of a variable's value, or null when absent/empty (or no memory:
/// *noMem then 1).
Kv_wchar *getEnvWide(int useEnvironment, const char *name, int *noMem) noexcept;

/// Copies `src` into *field after pre-initialising; null clears. The shared body of the
/// text setters; origin "KvConfig_SetString" on failure.
KvStatus setString(KvConfig *config, Kv_wchar **field, const Kv_wchar *src) noexcept;
/// The -X option named `name` (ASCII): 1 when present, with *value the text after "="
/// or null without one.
int xoption(const KvConfig *config, const char *name, const Kv_wchar **value) noexcept;

/// Parses a whole wide text as a decimal 32-bit int (leading blanks and sign allowed).
bool parseInt(const Kv_wchar *text, int32_t *out) noexcept;
/// Same for narrow text.
bool parseIntNarrow(const char *text, int32_t *out) noexcept;

/// Writes a wide text to a C stream as UTF-8 (lone surrogates as '?').
void putWide(FILE *stream, const Kv_wchar *w) noexcept;

/// Frees one level of config text field (raw domain).
inline void freeText(Kv_wchar *&field) noexcept {
    KvMem_RawFree(field);
    field = nullptr;
}

}  // namespace kv::config
