/* Include/kvport.h: fixed-width types and export marks of the native interface.
   The interface keeps the LLP64 data model: 32-bit "long", 64-bit sizes and
   pointers, UTF-16 wide characters. C "long" and "wchar_t" never appear in it. */
#ifndef KV_KVPORT_H
#define KV_KVPORT_H

#include <stddef.h>
#include <stdint.h>
#include <limits.h>

typedef int64_t Kv_ssize_t;
typedef int64_t Kv_hash_t;
typedef uint64_t Kv_uhash_t;
typedef int32_t Kv_long;      /* the interface's "long" */
typedef uint32_t Kv_ulong;    /* the interface's "unsigned long" */
typedef uint32_t Kv_UCS4;
typedef uint16_t Kv_UCS2;
typedef uint8_t Kv_UCS1;

#ifdef __cplusplus
typedef char16_t Kv_wchar;    /* one UTF-16 unit */
#else
typedef uint16_t Kv_wchar;
#endif

#define KV_SSIZE_T_MAX INT64_MAX
#define KV_SSIZE_T_MIN INT64_MIN
#define KV_LONG_MAX INT32_MAX
#define KV_LONG_MIN INT32_MIN
#define KV_ULONG_MAX UINT32_MAX

#if defined(KV_BUILD_CORE)
#  define KV_EXPORT __attribute__((visibility("default")))
#else
#  define KV_EXPORT
#endif
#define KV_EXPORT_DATA(type) extern KV_EXPORT type
/* Library data that a test module also reads, while the library's own hot paths keep binding it
   locally (an exported default-visibility variable would be reached through the GOT). */
#if defined(KV_BUILD_CORE)
#  define KV_EXPORT_BOUND_DATA __attribute__((visibility("protected")))
#else
#  define KV_EXPORT_BOUND_DATA
#endif
/* The runtime library is linked into the program, never opened later, so its thread-locals
   sit in the static block: reaching them costs one load instead of a resolver call. */
#define KV_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))

#ifdef __cplusplus
#  define KV_NOEXCEPT noexcept
#  define KV_BEGIN_DECLS extern "C" {
#  define KV_END_DECLS }
#else
#  define KV_NOEXCEPT
#  define KV_BEGIN_DECLS
#  define KV_END_DECLS
#endif

#define KV_INLINE static inline
/* For the few helpers on the evaluation loop's hottest paths, which the compiler would
   otherwise leave out of line in so large a function. */
#define KV_ALWAYS_INLINE inline __attribute__((always_inline))
#define KV_UNUSED(x) ((void)(x))

#endif /* KV_KVPORT_H */
