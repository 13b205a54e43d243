// windows/winapi_registry.h: the registry calls of advapi32, over an in-process tree
// (windows/winapi_registry.cpp).
//
// Each predefined root starts empty; keys hold typed values and a last-write time. Key
// names compare without case (through the upper-case mapping of every script) and keep
// the case they were created with; subkeys enumerate in the order of their upper-cased
// names, values in the order they were first set.
// Nothing persists between processes: RegSaveKeyW and RegLoadKeyW use a file format of
// this layer's own. HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA answer ERROR_INVALID_HANDLE,
// and a remote computer ERROR_BAD_NETPATH. Handles are numbers that are never reused in
// a process, so a closed handle is recognised as invalid. A handle keeps the access it was
// opened with (generic rights mapped onto key rights; a predefined key has every right), and
// a call that needs a right it lacks answers ERROR_ACCESS_DENIED.
#pragma once

#include <stdint.h>

#include "winapi.h"

typedef void *HKEY;
typedef int32_t LSTATUS;

#define KV_PREDEFINED_HKEY(n) ((HKEY)(intptr_t)(int32_t)(0x80000000u + (n)))
#define HKEY_CLASSES_ROOT KV_PREDEFINED_HKEY(0)
#define HKEY_CURRENT_USER KV_PREDEFINED_HKEY(1)
#define HKEY_LOCAL_MACHINE KV_PREDEFINED_HKEY(2)
#define HKEY_USERS KV_PREDEFINED_HKEY(3)
#define HKEY_PERFORMANCE_DATA KV_PREDEFINED_HKEY(4)
#define HKEY_CURRENT_CONFIG KV_PREDEFINED_HKEY(5)
#define HKEY_DYN_DATA KV_PREDEFINED_HKEY(6)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_WRITE 0x20006u
#define KEY_READ 0x20019u

#define ERROR_INVALID_DATA 13u
#define ERROR_BAD_NETPATH 53u
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234u
#endif
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_BADDB 1009u
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183u
#endif
#define ERROR_KEY_DELETED 1018u

namespace kv::win {

KV_EXPORT LSTATUS RegOpenKeyExW(HKEY key, const Kv_wchar *subKey, DWORD options, DWORD access,
                                HKEY *result) noexcept;
KV_EXPORT LSTATUS RegCreateKeyW(HKEY key, const Kv_wchar *subKey, HKEY *result) noexcept;
/// `klass` and `security` must be null; `disposition` may be.
KV_EXPORT LSTATUS RegCreateKeyExW(HKEY key, const Kv_wchar *subKey, DWORD reserved, Kv_wchar *klass,
                                  DWORD options, DWORD access, void *security, HKEY *result,
                                  DWORD *disposition) noexcept;
/// Predefined keys close without error and stay usable.
KV_EXPORT LSTATUS RegCloseKey(HKEY key) noexcept;
/// A key with subkeys cannot be deleted (ERROR_ACCESS_DENIED).
KV_EXPORT LSTATUS RegDeleteKeyW(HKEY key, const Kv_wchar *subKey) noexcept;
KV_EXPORT LSTATUS RegDeleteKeyExW(HKEY key, const Kv_wchar *subKey, DWORD access, DWORD reserved) noexcept;
KV_EXPORT LSTATUS RegDeleteValueW(HKEY key, const Kv_wchar *name) noexcept;
/// Deletes the subkey with everything below it; a null subkey empties the key itself.
KV_EXPORT LSTATUS RegDeleteTreeW(HKEY key, const Kv_wchar *subKey) noexcept;
/// nameLength: in, the buffer's units; out, the name's units without the NUL.
KV_EXPORT LSTATUS RegEnumKeyExW(HKEY key, DWORD index, Kv_wchar *name, DWORD *nameLength, DWORD *reserved,
                                Kv_wchar *klass, DWORD *classLength, FILETIME *lastWrite) noexcept;
KV_EXPORT LSTATUS RegEnumValueW(HKEY key, DWORD index, Kv_wchar *name, DWORD *nameLength, DWORD *reserved,
                                DWORD *type, uint8_t *data, DWORD *dataLength) noexcept;
/// Every out-parameter may be null; the class is always empty and there is no security
/// descriptor (its length is 0).
KV_EXPORT LSTATUS RegQueryInfoKeyW(HKEY key, Kv_wchar *klass, DWORD *classLength, DWORD *reserved,
                                   DWORD *subKeys, DWORD *maxSubKeyLength, DWORD *maxClassLength,
                                   DWORD *values, DWORD *maxValueNameLength, DWORD *maxValueLength,
                                   DWORD *securityDescriptorLength, FILETIME *lastWrite) noexcept;
/// A null or empty name is the key's default value.
KV_EXPORT LSTATUS RegQueryValueExW(HKEY key, const Kv_wchar *name, DWORD *reserved, DWORD *type, uint8_t *data,
                                   DWORD *size) noexcept;
KV_EXPORT LSTATUS RegSetValueExW(HKEY key, const Kv_wchar *name, DWORD reserved, DWORD type,
                                 const uint8_t *data, DWORD size) noexcept;
KV_EXPORT LSTATUS RegFlushKey(HKEY key) noexcept;
/// Only the local computer (a null or empty name); the result is a new handle to the root.
KV_EXPORT LSTATUS RegConnectRegistryW(const Kv_wchar *machine, HKEY key, HKEY *result) noexcept;
/// Writes the key's tree to a new file (ERROR_ALREADY_EXISTS when the file exists).
KV_EXPORT LSTATUS RegSaveKeyW(HKEY key, const Kv_wchar *file, void *security) noexcept;
/// Reads a file RegSaveKeyW wrote as a new subkey (ERROR_ALREADY_EXISTS when the subkey
/// exists, ERROR_BADDB for a file of another format).
KV_EXPORT LSTATUS RegLoadKeyW(HKEY key, const Kv_wchar *subKey, const Kv_wchar *file) noexcept;
/// Replaces each %NAME% defined in the environment by its value; undefined names and a
/// lone % stay as they are. Returns the units needed including the NUL (the text is
/// written only when they fit in `size`), or 0 with the last error set.
KV_EXPORT DWORD ExpandEnvironmentStringsW(const Kv_wchar *source, Kv_wchar *destination, DWORD size) noexcept;

}  // namespace kv::win
