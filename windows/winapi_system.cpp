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
