// Modules/_ffiprobe/ffiprobe.h: what the parts of the _ffiprobe test library share. The library
// is built with hidden visibility; only the C functions and data that foreign callers look up by
// name, and the module entry point, are marked for export.
#pragma once

#include <cstdarg>
#include <cstdint>

#define KV_FFIPROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace kv::ffiprobe {

/// The record whose last by-value copy each thread remembers (two 32-bit integers).
struct reg_struct {
    int32_t x;
    int32_t y;
};

// What the typed-argument functions last received on this thread; the module functions
// read them back. Every thread starts with zeros.
extern thread_local int64_t last_signed_arg;
extern thread_local uint64_t last_unsigned_arg;
extern thread_local reg_struct last_reg_record;

/// printf and vprintf by the Windows C runtime's rules, to the C-runtime descriptor 1 (line ends
/// as CR LF while it is in text mode): the count of characters formatted, or -1 for a format the
/// runtime refuses (%n among them) or text with no narrow form.
int crtPrintf(const char *format, ...) noexcept;
int crtVprintf(const char *format, va_list args) noexcept;

/// The 32-bit sum of its arguments, wrapping on overflow the way the machine does (callers pass
/// any values, so the sum must not be undefined behaviour).
template <typename... T>
constexpr int32_t add32(T... v) noexcept {
    return static_cast<int32_t>((static_cast<uint32_t>(v) + ... + 0u));
}

}  // namespace kv::ffiprobe
