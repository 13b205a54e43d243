// windows/winapi.h: the few Windows API calls the runtime makes, provided on Linux.
// Each keeps its Windows contract (names, argument meaning, results, last-error code);
// the .cpp files beside it say how each maps onto the host.
//
// Last-error code: a thread-local DWORD of its own, separate from errno. The stand-ins
// set it the way their Windows originals do: on failure to the code listed with each
// function, and TlsGetValue clears it to ERROR_SUCCESS on success (callers that must
// not disturb it save and restore it around the call).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvport.h"

typedef uint32_t DWORD;
typedef int BOOL;
typedef void *LPVOID;
typedef size_t SIZE_T;
typedef int32_t NTSTATUS;
typedef void *BCRYPT_ALG_HANDLE;
typedef unsigned char *PUCHAR;
typedef uint32_t ULONG;

#define ERROR_SUCCESS 0u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INVALID_ADDRESS 487u

#define MEM_COMMIT 0x1000u
#define MEM_RESERVE 0x2000u
#define MEM_RELEASE 0x8000u
#define PAGE_READWRITE 0x04u

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define STATUS_SUCCESS ((NTSTATUS)0)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000Du)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001u)

namespace kv::win {

/// Reserves and commits zeroed read-write memory, 64 KiB aligned as on Windows. Only
/// a null address with MEM_COMMIT | MEM_RESERVE and PAGE_READWRITE is supported
/// (else ERROR_INVALID_PARAMETER). Null and ERROR_NOT_ENOUGH_MEMORY on failure.
KV_EXPORT LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) noexcept;
/// Releases a whole region from VirtualAlloc: size 0 and MEM_RELEASE only
/// (else ERROR_INVALID_PARAMETER); a null address gives ERROR_INVALID_ADDRESS.
KV_EXPORT BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) noexcept;

/// Thread-local slots over pthread keys (a slot starts null in every thread).
KV_EXPORT DWORD TlsAlloc() noexcept;
KV_EXPORT BOOL TlsFree(DWORD index) noexcept;
KV_EXPORT LPVOID TlsGetValue(DWORD index) noexcept;
KV_EXPORT BOOL TlsSetValue(DWORD index, LPVOID value) noexcept;

KV_EXPORT DWORD GetLastError() noexcept;
KV_EXPORT void SetLastError(DWORD code) noexcept;

/// Fills the buffer from the kernel's random source (getrandom(2)). Only the system
/// preferred generator is supported: a null algorithm with that flag.
KV_EXPORT NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG length,
                         ULONG flags) noexcept;

}  // namespace kv::win
