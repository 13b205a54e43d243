// windows/winapi_system.cpp: the volume enumeration and the DLL-directory list.

#include "winapi_system.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <new>

namespace kv::win {
namespace {

// The one volume's name; the GUID is this system's own, fixed so that it is stable.
const char16_t kVolumeName[] = u"\\\\?\\Volume{6b762d72-6f6f-7466-7300-000000000001}\\";
const char16_t kMountPoint[] = u"C:\\";

constexpr uint32_t kSearchMagic = 0x564F4C53;   // "VOLS"

struct VolumeSearch {
    uint32_t magic;
    int next;   // index of the next volume to report
};

template <size_t N>
BOOL copyName(const char16_t (&text)[N], Kv_wchar *out, DWORD length) noexcept {
    if (length < N) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    for (size_t i = 0; i < N; i++) out[i] = static_cast<Kv_wchar>(text[i]);
    return 1;
}

bool sameText(const Kv_wchar *a, const char16_t *b) noexcept {
    size_t i = 0;
    for (; a[i] && b[i]; i++) {
        Kv_wchar x = a[i], y = static_cast<Kv_wchar>(b[i]);
        if (x >= u'a' && x <= u'z') x = static_cast<Kv_wchar>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<Kv_wchar>(y - 32);
        if (x != y) return false;
    }
    return a[i] == 0 && b[i] == 0;
}

struct DllDirectory {
    DllDirectory *next;
    char *path;
};

pthread_mutex_t dllLock = PTHREAD_MUTEX_INITIALIZER;
DllDirectory *dllDirectories = nullptr;   // under dllLock

}  // namespace

HANDLE FindFirstVolumeW(Kv_wchar *name, DWORD length) noexcept {
    if (!copyName(kVolumeName, name, length)) return INVALID_HANDLE_VALUE;
    auto *s = new (std::nothrow) VolumeSearch{kSearchMagic, 1};
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return s;
}

BOOL FindNextVolumeW(HANDLE search, Kv_wchar *, DWORD) noexcept {
    auto *s = static_cast<VolumeSearch *>(search);
    if (!s || search == INVALID_HANDLE_VALUE || s->magic != kSearchMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
}

BOOL FindVolumeClose(HANDLE search) noexcept {
    auto *s = static_cast<VolumeSearch *>(search);
    if (!s || search == INVALID_HANDLE_VALUE || s->magic != kSearchMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    s->magic = 0;
    delete s;
    return 1;
}

BOOL GetVolumePathNamesForVolumeNameW(const Kv_wchar *volume, Kv_wchar *names, DWORD length,
                                      DWORD *returned) noexcept {
    if (!volume || !sameText(volume, kVolumeName)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    constexpr DWORD needed = sizeof kMountPoint / sizeof kMountPoint[0] + 1;   // and the list's final NUL
    if (returned) *returned = needed;
    if (length < needed || !names) {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    DWORD i = 0;
    for (; kMountPoint[i]; i++) names[i] = static_cast<Kv_wchar>(kMountPoint[i]);
    names[i++] = 0;
    names[i] = 0;
    return 1;
}

void *AddDllDirectory(const Kv_wchar *directory) noexcept {
    // Only full paths with a drive are accepted, as on Windows.
    if (!directory || !directory[0] || directory[1] != u':' || (directory[2] != u'\\' && directory[2] != u'/')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char *host = HostPathFromWide(directory);
    if (!host) {
        SetLastError(WinErrorFromHost(errno));
        return nullptr;
    }
    struct stat st;
    if (stat(host, &st) != 0) {
        SetLastError(WinErrorFromHost(errno));
        free(host);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        free(host);
        return nullptr;
    }
    auto *entry = new (std::nothrow) DllDirectory{nullptr, host};
    if (!entry) {
        free(host);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_mutex_lock(&dllLock);
    entry->next = dllDirectories;
    dllDirectories = entry;
    pthread_mutex_unlock(&dllLock);
    return entry;
}

BOOL RemoveDllDirectory(void *cookie) noexcept {
    pthread_mutex_lock(&dllLock);
    DllDirectory **link = &dllDirectories;
    while (*link && *link != cookie) link = &(*link)->next;
    DllDirectory *found = *link;
    if (found) *link = found->next;
    pthread_mutex_unlock(&dllLock);
    if (!found) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    free(found->path);
    delete found;
    return 1;
}

}  // namespace kv::win

// ---- case mapping, path names and small queries ----

#include <string.h>

#include "Kavrel.h"

namespace kv::win {

int LCMapStringEx(const Kv_wchar *locale, DWORD flags, const Kv_wchar *source, int sourceLength,
                  Kv_wchar *destination, int destinationSize) noexcept {
    (void)locale;
    DWORD caseBits = flags & LCMAP_TITLECASE;
    if (caseBits == 0 || (flags & ~(LCMAP_TITLECASE | LCMAP_LINGUISTIC_CASING)) != 0 || !source ||
        destinationSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (sourceLength < 0) {
        sourceLength = 0;
        while (source[sourceLength]) sourceLength++;
        sourceLength++;   // the NUL is mapped too
    }
    // Simple case mappings keep the length, so the size needed is the source's.
    if (destinationSize == 0) return sourceLength;
    if (destinationSize < sourceLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    bool wordStart = true;
    for (int i = 0; i < sourceLength; i++) {
        uint32_t c = source[i];
        bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < sourceLength && source[i + 1] >= 0xDC00 &&
                    source[i + 1] <= 0xDFFF;
        if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (source[i + 1] - 0xDC00u);
        bool upper = caseBits == LCMAP_UPPERCASE || (caseBits == LCMAP_TITLECASE && wordStart);
        uint32_t m = upper ? _KvUnicode_ToUppercase(c) : _KvUnicode_ToLowercase(c);
        if (caseBits == LCMAP_TITLECASE) wordStart = !(_KvUnicode_IsAlpha(c) || _KvUnicode_IsDecimalDigit(c));
        // A mapping that would change the width in UTF-16 units keeps the character.
        if ((m >= 0x10000) != pair) m = c;
        if (pair) {
            m -= 0x10000;
            destination[i] = static_cast<Kv_wchar>(0xD800 + (m >> 10));
            destination[i + 1] = static_cast<Kv_wchar>(0xDC00 + (m & 0x3FF));
            i++;
        } else {
            destination[i] = static_cast<Kv_wchar>(m);
        }
    }
    return sourceLength;
}

namespace {

DWORD existingPath(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char *host = HostPathFromWide(path);
    if (!host) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    struct stat st;
    int rc = stat(host, &st);
    int err = errno;
    free(host);
    if (rc != 0) {
        SetLastError(WinErrorFromHost(err));
        return 0;
    }
    DWORD length = 0;
    while (path[length]) length++;
    if (!buffer || size <= length) return length + 1;
    for (DWORD i = 0; i <= length; i++) buffer[i] = path[i];
    return length;
}

}  // namespace

DWORD GetLongPathNameW(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept {
    return existingPath(path, buffer, size);
}

DWORD GetShortPathNameW(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept {
    return existingPath(path, buffer, size);
}


DWORD GetVersion() noexcept {
    // Windows 10 (10.0), build 19045: the release this system presents itself as.
    return (19045u << 16) | (0u << 8) | 10u;
}

BOOL NeedCurrentDirectoryForExePathW(const Kv_wchar *exeName) noexcept {
    if (exeName)
        for (const Kv_wchar *p = exeName; *p; p++)
            if (*p == u'\\') return 1;
    return getenv("NoDefaultCurrentDirectoryInExePath") == nullptr;
}

}  // namespace kv::win
