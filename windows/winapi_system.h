// windows/winapi_system.h: volumes and the DLL search directories. The host has one
// volume, the root file system, mounted as drive C:; DLL directories are kept in a list
// that the calls below manage.
#pragma once

#include <stdint.h>

#include "winapi.h"

#define ERROR_NO_MORE_FILES 18u
#define ERROR_MORE_DATA 234u
#define ERROR_UNRECOGNIZED_VOLUME 1005u
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123u
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206u
#endif

namespace kv::win {

/// The first volume's GUID path ("\\?\Volume{...}\") and a search handle for the next.
KV_EXPORT HANDLE FindFirstVolumeW(Kv_wchar *name, DWORD length) noexcept;
/// 0 with ERROR_NO_MORE_FILES after the last volume.
KV_EXPORT BOOL FindNextVolumeW(HANDLE search, Kv_wchar *name, DWORD length) noexcept;
KV_EXPORT BOOL FindVolumeClose(HANDLE search) noexcept;
/// The volume's mount points, each NUL-terminated, with a second NUL after the last;
/// *returned is the length needed (ERROR_MORE_DATA when the buffer is shorter).
KV_EXPORT BOOL GetVolumePathNamesForVolumeNameW(const Kv_wchar *volume, Kv_wchar *names, DWORD length,
                                                DWORD *returned) noexcept;
/// Adds an absolute existing directory to the list; a cookie, or null with the error.
KV_EXPORT void *AddDllDirectory(const Kv_wchar *directory) noexcept;
/// Takes back what AddDllDirectory gave; ERROR_INVALID_PARAMETER for anything else.
KV_EXPORT BOOL RemoveDllDirectory(void *cookie) noexcept;
/// The host path of a file named `name` (a bare file name) in a directory added with
/// AddDllDirectory, the latest added first, trying `name` + ".dll" too when the name has no
/// dot; malloc'd, or null when no added directory holds it (or out of memory).
KV_EXPORT char *FindInDllDirectories(const char *name) noexcept;

}  // namespace kv::win

#define LCMAP_LOWERCASE 0x100u
#define LCMAP_UPPERCASE 0x200u
#define LCMAP_TITLECASE 0x300u
#define LCMAP_HIRAGANA 0x100000u
#define LCMAP_KATAKANA 0x200000u
#define LCMAP_HALFWIDTH 0x400000u
#define LCMAP_FULLWIDTH 0x800000u
#define LCMAP_LINGUISTIC_CASING 0x1000000u
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004u
#endif

namespace kv::win {

/// Case, kana and width mapping with the runtime's own character tables, one UTF-16 unit run
/// at a time (characters outside the BMP through their surrogate pairs); any locale. Each
/// character maps to one character, except that a voiced or semi-voiced katakana narrows to
/// its half-width letter and sound mark and such a pair widens back to the one letter; so the
/// length asked for with destinationSize 0 is the result's, not always the source's. A
/// character whose full case mapping is longer (the sharp s, ligatures) keeps its simple one,
/// and one without a counterpart in the other kana or width stays as it is. Kana and width
/// flags combine with each other and with a case flag; both kana flags, both width flags,
/// linguistic casing without a case flag, or no mapping flag fail with ERROR_INVALID_FLAGS,
/// and the other flags (sort keys, Chinese script conversion) with ERROR_INVALID_PARAMETER.
/// With destinationSize 0 the length needed; else the length written, 0 with
/// ERROR_INSUFFICIENT_BUFFER when short.
KV_EXPORT int LCMapStringEx(const Kv_wchar *locale, DWORD flags, const Kv_wchar *source, int sourceLength,
                            Kv_wchar *destination, int destinationSize) noexcept;
/// The path as given when it exists (no short 8.3 names exist here). With a short buffer
/// the size needed, NUL included; else the length copied.
KV_EXPORT DWORD GetLongPathNameW(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept;
KV_EXPORT DWORD GetShortPathNameW(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept;
/// The root of the volume a path is on, told by its drive letter (the name need not exist): "C:\"
/// for a name without one, which is on drive C:, the host's whole file system; a drive that is
/// not there keeps its letter, and GetDriveTypeW tells it has no root. ERROR_FILENAME_EXCED_RANGE
/// (206) when the buffer cannot hold the root and its NUL, ERROR_PATH_NOT_FOUND for a share or
/// device name.
KV_EXPORT BOOL GetVolumePathNameW(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept;
/// The extended version record (dwOSVersionInfoSize 284, the wide OSVERSIONINFOEXW) of the
/// release this system presents itself as: Windows 10 (10.0) build 19045, a workstation
/// (product type 1, suite mask 256) without a service pack. Another record size gives
/// ERROR_INSUFFICIENT_BUFFER.
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    Kv_wchar szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};
KV_EXPORT BOOL GetVersionExW(OSVERSIONINFOEXW *info) noexcept;
/// What kind of drive a root names: DRIVE_FIXED (3) for drive C: ("C:\", any case, also through
/// "\\?\"; null is the current drive), DRIVE_NO_ROOT_DIR (1) for any other.
KV_EXPORT UINT GetDriveTypeW(const Kv_wchar *root) noexcept;
/// A file's version resource. The host's programs and libraries are no Windows images and carry
/// none: the size is 0 and the reads fail, with ERROR_RESOURCE_TYPE_NOT_FOUND (1813).
KV_EXPORT DWORD GetFileVersionInfoSizeW(const Kv_wchar *file, DWORD *handle) noexcept;
KV_EXPORT BOOL GetFileVersionInfoW(const Kv_wchar *file, DWORD handle, DWORD size, void *data) noexcept;
KV_EXPORT BOOL VerQueryValueW(const void *block, const Kv_wchar *subBlock, void **buffer, UINT *length) noexcept;
/// The version word: major in the low byte, minor in the next, build in the high half.
KV_EXPORT DWORD GetVersion() noexcept;
/// True unless the name has no backslash and NoDefaultCurrentDirectoryInExePath is set.
KV_EXPORT BOOL NeedCurrentDirectoryForExePathW(const Kv_wchar *exeName) noexcept;

}  // namespace kv::win

// ---- memory counters, file copies, junctions and the event log ----
namespace kv::win {

struct KvProcessMemoryCounters {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};

/// The current process's counters (its pseudo-handle or a handle on itself), from the
/// host's own accounts of the process; ERROR_ACCESS_DENIED for other processes.
KV_EXPORT BOOL K32GetProcessMemoryInfo(HANDLE process, KvProcessMemoryCounters *counters, DWORD size) noexcept;
/// Copies a file's contents and permission bits; COPY_FILE_FAIL_IF_EXISTS (1) refuses an
/// existing target. An HRESULT: 0, or 0x8007xxxx around the Windows error.
KV_EXPORT int32_t CopyFile2(const Kv_wchar *existing, const Kv_wchar *target, DWORD flags) noexcept;
/// A junction stands for a directory elsewhere; here a symbolic link to the full path of
/// the existing target. 0 and the Windows error on failure.
KV_EXPORT BOOL CreateJunctionLink(const Kv_wchar *fullTarget, const Kv_wchar *link) noexcept;
/// Event-log sources; reports go to the host's system log.
KV_EXPORT HANDLE RegisterEventSourceW(const Kv_wchar *server, const Kv_wchar *source) noexcept;
KV_EXPORT BOOL DeregisterEventSource(HANDLE source) noexcept;
KV_EXPORT BOOL ReportEventW(HANDLE source, uint16_t type, uint16_t category, DWORD eventId,
                            const Kv_wchar *text) noexcept;

}  // namespace kv::win

namespace kv::win {
/// The region around an address, from the host's map of the process: 0 when the address
/// is beyond the user part of the address space, else the record's size (48). RegionSize
/// runs from the address's page to the end of its mapping (or, in a gap, to the next one).
struct KvMemoryBasicInformation {
    void *BaseAddress;
    void *AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
KV_EXPORT SIZE_T VirtualQuery(const void *address, KvMemoryBasicInformation *info, SIZE_T size) noexcept;
}  // namespace kv::win
