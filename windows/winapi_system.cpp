// windows/winapi_system.cpp: the volume enumeration and the DLL-directory list.

#include "winapi_system.h"
#include "winapi_utf8.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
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
    // Only full paths with a drive are accepted, as on Windows, written plainly or behind the
    // "\\?\" or "\\.\" prefix that the path functions also understand.
    const Kv_wchar *drive = directory;
    if (drive && drive[0] == u'\\' && drive[1] == u'\\' && (drive[2] == u'?' || drive[2] == u'.') &&
        drive[3] == u'\\')
        drive += 4;
    if (!drive || !drive[0] || drive[1] != u':' || (drive[2] != u'\\' && drive[2] != u'/')) {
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

char *FindInDllDirectories(const char *name) noexcept {
    size_t nameLength = strlen(name);
    bool addSuffix = strchr(name, '.') == nullptr;
    char *found = nullptr;
    pthread_mutex_lock(&dllLock);
    for (DllDirectory *d = dllDirectories; d && !found; d = d->next) {
        size_t folderLength = strlen(d->path);
        char *candidate = static_cast<char *>(malloc(folderLength + 1 + nameLength + 5));
        if (!candidate) break;
        memcpy(candidate, d->path, folderLength);
        candidate[folderLength] = '/';
        memcpy(candidate + folderLength + 1, name, nameLength + 1);
        struct stat st;
        bool present = stat(candidate, &st) == 0 && S_ISREG(st.st_mode);
        if (!present && addSuffix) {
            memcpy(candidate + folderLength + 1 + nameLength, ".dll", 5);
            present = stat(candidate, &st) == 0 && S_ISREG(st.st_mode);
        }
        if (present) found = candidate;
        else free(candidate);
    }
    pthread_mutex_unlock(&dllLock);
    return found;
}

}  // namespace kv::win

// ---- case mapping, path names and small queries ----

#include <string.h>

#include "Kavrel.h"
#include "internal/unicode_ctype.h"

namespace kv::win {
namespace {

// Windows maps case one character to one character: a character whose full mapping is
// longer (the sharp s, the ligatures, the Greek letters with a subscript iota) takes
// its one-character mapping when the database has one and otherwise stays as it is.
// Of those, only the letters with a subscript iota have one, and it is their title
// form; the one character whose full lower-case form is longer (the dotted capital I)
// lower-cases to the first character of that form.
uint32_t upperOf(uint32_t c) noexcept {
    Kv_UCS4 full[8];
    if (_KvUnicode_FullUpper(c, full) == 1) return full[0];
    return _KvUnicode_FullTitle(c, full) == 1 ? full[0] : c;
}

uint32_t lowerOf(uint32_t c) noexcept {
    Kv_UCS4 full[8];
    int n = _KvUnicode_FullLower(c, full);
    return n >= 1 ? full[0] : c;
}

// Katakana and hiragana that are the same syllable sit 0x60 apart: the letters from the small
// a to the small ke, and the two iteration marks. The katakana VA to VO, the middle dot, the
// prolonged sound mark and the two digraphs have no counterpart.
uint32_t hiraganaOf(uint32_t c) noexcept {
    return (c >= 0x30A1 && c <= 0x30F6) || c == 0x30FD || c == 0x30FE ? c - 0x60 : c;
}

uint32_t katakanaOf(uint32_t c) noexcept {
    return (c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E ? c + 0x60 : c;
}

// Half-width katakana has no voiced letters: a voiced or semi-voiced katakana is written as
// its plain letter followed by a half-width sound mark, two characters for one.
constexpr Kv_wchar kNarrowVoiced = 0xFF9E;
constexpr Kv_wchar kNarrowSemiVoiced = 0xFF9F;

struct VoicedKana {
    Kv_wchar letter;   // the full-width voiced katakana
    Kv_wchar plain;    // the full-width letter without the mark
    Kv_wchar mark;     // the half-width mark that follows the plain letter's half-width form
};

// Only rows whose plain letter has a half-width form: WI and WE have none, so their voiced
// forms stay whole as any character without a counterpart does.
constexpr VoicedKana kVoicedKana[] = {
    {0x30AC, 0x30AB, kNarrowVoiced}, {0x30AE, 0x30AD, kNarrowVoiced}, {0x30B0, 0x30AF, kNarrowVoiced},
    {0x30B2, 0x30B1, kNarrowVoiced}, {0x30B4, 0x30B3, kNarrowVoiced}, {0x30B6, 0x30B5, kNarrowVoiced},
    {0x30B8, 0x30B7, kNarrowVoiced}, {0x30BA, 0x30B9, kNarrowVoiced}, {0x30BC, 0x30BB, kNarrowVoiced},
    {0x30BE, 0x30BD, kNarrowVoiced}, {0x30C0, 0x30BF, kNarrowVoiced}, {0x30C2, 0x30C1, kNarrowVoiced},
    {0x30C5, 0x30C4, kNarrowVoiced}, {0x30C7, 0x30C6, kNarrowVoiced}, {0x30C9, 0x30C8, kNarrowVoiced},
    {0x30D0, 0x30CF, kNarrowVoiced}, {0x30D1, 0x30CF, kNarrowSemiVoiced},
    {0x30D3, 0x30D2, kNarrowVoiced}, {0x30D4, 0x30D2, kNarrowSemiVoiced},
    {0x30D6, 0x30D5, kNarrowVoiced}, {0x30D7, 0x30D5, kNarrowSemiVoiced},
    {0x30D9, 0x30D8, kNarrowVoiced}, {0x30DA, 0x30D8, kNarrowSemiVoiced},
    {0x30DC, 0x30DB, kNarrowVoiced}, {0x30DD, 0x30DB, kNarrowSemiVoiced},
    {0x30F4, 0x30A6, kNarrowVoiced}, {0x30F7, 0x30EF, kNarrowVoiced}, {0x30FA, 0x30F2, kNarrowVoiced},
};

const VoicedKana *voicedRow(uint32_t letter) noexcept {
    for (const VoicedKana &row : kVoicedKana)
        if (row.letter == letter) return &row;
    return nullptr;
}

// The full-width voiced katakana that a half-width letter and mark write, or 0.
uint32_t composedKana(uint32_t narrowLetter, uint32_t mark) noexcept {
    if (narrowLetter < 0xFF66 || narrowLetter > 0xFF9D) return 0;
    uint32_t plain = _KvUnicode_ToWide(narrowLetter);
    for (const VoicedKana &row : kVoicedKana)
        if (row.plain == plain && row.mark == mark) return row.letter;
    return 0;
}

// Maps the source into out (null: only counts) and returns the length of the result, or -1
// when that is more than an int counts. Every mapping is one character to one, except the
// voiced katakana, which split in two when narrowed and join again when widened; the
// result's length is therefore only known here.
int mapText(DWORD flags, const Kv_wchar *source, int sourceLength, Kv_wchar *out) noexcept {
    DWORD caseBits = flags & LCMAP_TITLECASE;
    DWORD kana = flags & (LCMAP_HIRAGANA | LCMAP_KATAKANA);
    DWORD width = flags & (LCMAP_HALFWIDTH | LCMAP_FULLWIDTH);
    int64_t length = 0;   // narrowing may double it, past what an int counts
    auto put = [&](uint32_t unit) {
        if (out) out[length] = static_cast<Kv_wchar>(unit);
        length++;
    };
    bool wordStart = true;
    for (int i = 0; i < sourceLength; i++) {
        uint32_t c = source[i];
        bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < sourceLength && source[i + 1] >= 0xDC00 &&
                    source[i + 1] <= 0xDFFF;
        if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (source[i + 1] - 0xDC00u);
        // Widen first and narrow last, so that a half-width katakana reaches hiragana and a
        // hiragana reaches half-width katakana through the full-width katakana between.
        uint32_t m = c;
        if (width == LCMAP_FULLWIDTH) {
            uint32_t joined = i + 1 < sourceLength ? composedKana(c, source[i + 1]) : 0;
            if (joined != 0) {
                m = joined;
                i++;   // the mark is part of the letter now
            } else {
                m = _KvUnicode_ToWide(m);
            }
        }
        if (kana == LCMAP_HIRAGANA) m = hiraganaOf(m);
        else if (kana == LCMAP_KATAKANA) m = katakanaOf(m);
        if (width == LCMAP_HALFWIDTH) {
            if (const VoicedKana *row = voicedRow(m)) {
                put(_KvUnicode_ToNarrow(row->plain));
                put(row->mark);
                wordStart = false;   // a letter, which no case flag changes
                continue;
            }
            m = _KvUnicode_ToNarrow(m);
        }
        if (caseBits) {
            bool upper = caseBits == LCMAP_UPPERCASE || (caseBits == LCMAP_TITLECASE && wordStart);
            uint32_t cased = upper ? upperOf(m) : lowerOf(m);
            if (caseBits == LCMAP_TITLECASE) wordStart = !(_KvUnicode_IsAlpha(m) || _KvUnicode_IsDecimalDigit(m));
            m = cased;
        }
        // A mapping that would change the width in UTF-16 units keeps the character.
        if ((m >= 0x10000) != pair) m = c;
        if (pair) {
            m -= 0x10000;
            put(0xD800 + (m >> 10));
            put(0xDC00 + (m & 0x3FF));
            i++;
        } else {
            put(m);
        }
    }
    return length > INT32_MAX ? -1 : static_cast<int>(length);
}

}  // namespace

int LCMapStringEx(const Kv_wchar *locale, DWORD flags, const Kv_wchar *source, int sourceLength,
                  Kv_wchar *destination, int destinationSize) noexcept {
    (void)locale;
    constexpr DWORD kKana = LCMAP_HIRAGANA | LCMAP_KATAKANA;
    constexpr DWORD kWidth = LCMAP_HALFWIDTH | LCMAP_FULLWIDTH;
    DWORD caseBits = flags & LCMAP_TITLECASE;
    DWORD kana = flags & kKana;
    DWORD width = flags & kWidth;
    if ((flags & ~(LCMAP_TITLECASE | LCMAP_LINGUISTIC_CASING | kKana | kWidth)) != 0 || !source ||
        sourceLength == 0 || destinationSize < 0) {   // no text at all is no text to map
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // No mapping at all, both directions of one mapping, or linguistic casing without a case.
    if ((caseBits == 0 && kana == 0 && width == 0) || kana == kKana || width == kWidth ||
        ((flags & LCMAP_LINGUISTIC_CASING) && caseBits == 0)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (sourceLength < 0) {
        sourceLength = 0;
        while (source[sourceLength]) sourceLength++;
        sourceLength++;   // the NUL is mapped too
    }
    int needed = mapText(flags, source, sourceLength, nullptr);
    if (needed < 0) {   // a result longer than a length can say
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (destinationSize == 0) return needed;
    if (destinationSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return mapText(flags, source, sourceLength, destination);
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
    DWORD failure = rc != 0 ? WinErrorFromHostPath(errno, host) : 0;
    free(host);
    if (rc != 0) {
        SetLastError(failure);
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

namespace {
constexpr DWORD kResourceTypeNotFound = 1813;   // ERROR_RESOURCE_TYPE_NOT_FOUND
}  // namespace

DWORD GetVersion() noexcept {
    // Windows 10 (10.0), build 19045: the release this system presents itself as.
    return (19045u << 16) | (0u << 8) | 10u;
}

BOOL GetVolumePathNameW(const Kv_wchar *path, Kv_wchar *buffer, DWORD size) noexcept {
    constexpr DWORD kFilenameExcedRange = 206;
    auto sep = [](Kv_wchar c) { return c == u'\\' || c == u'/'; };
    if (!path || !path[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Kv_wchar *p = path;
    if (sep(p[0]) && sep(p[1]) && (p[2] == u'?' || p[2] == u'.') && sep(p[3]) && p[4] && p[5] == u':') p += 4;
    Kv_wchar letter = u'C';   // a name without a drive is on the current one
    if (p[0] && p[1] == u':' && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'))) {
        letter = p[0] >= u'a' ? static_cast<Kv_wchar>(p[0] - 32) : p[0];
    } else if (sep(p[0]) && sep(p[1])) {
        SetLastError(ERROR_PATH_NOT_FOUND);   // no share or device is a volume here
        return 0;
    }
    if (!buffer || size < 4) {
        SetLastError(kFilenameExcedRange);
        return 0;
    }
    buffer[0] = letter;
    buffer[1] = u':';
    buffer[2] = u'\\';
    buffer[3] = 0;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL GetVersionExW(OSVERSIONINFOEXW *info) noexcept {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD version = GetVersion();
    memset(reinterpret_cast<char *>(info) + sizeof(DWORD), 0, sizeof *info - sizeof(DWORD));
    info->dwMajorVersion = version & 0xFFu;
    info->dwMinorVersion = (version >> 8) & 0xFFu;
    info->dwBuildNumber = version >> 16;
    info->dwPlatformId = 2;   // VER_PLATFORM_WIN32_NT
    info->wSuiteMask = 256;   // VER_SUITE_SINGLEUSERTS
    info->wProductType = 1;   // VER_NT_WORKSTATION
    return 1;
}

UINT GetDriveTypeW(const Kv_wchar *root) noexcept {
    constexpr UINT kNoRootDir = 1, kFixed = 3;
    if (!root) return kFixed;
    const Kv_wchar *p = root;
    auto sep = [](Kv_wchar c) { return c == u'\\' || c == u'/'; };
    if (sep(p[0]) && sep(p[1]) && p[2] == u'?' && sep(p[3])) p += 4;
    bool driveC = (p[0] == u'C' || p[0] == u'c') && p[1] == u':' && (p[2] == 0 || (sep(p[2]) && p[3] == 0));
    return driveC ? kFixed : kNoRootDir;
}

DWORD GetFileVersionInfoSizeW(const Kv_wchar *, DWORD *handle) noexcept {
    if (handle) *handle = 0;
    SetLastError(kResourceTypeNotFound);
    return 0;
}

BOOL GetFileVersionInfoW(const Kv_wchar *, DWORD, DWORD, void *) noexcept {
    SetLastError(kResourceTypeNotFound);
    return 0;
}

BOOL VerQueryValueW(const void *, const Kv_wchar *, void **buffer, UINT *length) noexcept {
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    SetLastError(kResourceTypeNotFound);
    return 0;
}

BOOL NeedCurrentDirectoryForExePathW(const Kv_wchar *exeName) noexcept {
    if (exeName)
        for (const Kv_wchar *p = exeName; *p; p++)
            if (*p == u'\\') return 1;
    return getenv("NoDefaultCurrentDirectoryInExePath") == nullptr;
}

}  // namespace kv::win

// ---- memory counters, file copies, junctions and the event log ----

#include <fcntl.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "winapi_process.h"

namespace kv::win {
namespace {

/// A line "Name:   N kB" of /proc/self/status, in bytes; 0 when absent.
SIZE_T statusBytes(const char *text, const char *name) noexcept {
    const char *at = strstr(text, name);
    if (!at) return 0;
    return static_cast<SIZE_T>(strtoull(at + strlen(name), nullptr, 10)) * 1024u;
}

}  // namespace

char *MallocUtf8(const Kv_wchar *text, LoneSurrogate lone) noexcept {
    size_t n = 0;
    while (text[n]) n++;
    char *out = static_cast<char *>(malloc(n * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (lone == LoneSurrogate::Replaced) {
                c = 0xFFFD;
            } else if (c >= 0xDC80 && c <= 0xDCFF) {
                out[o++] = static_cast<char>(c - 0xDC00);
                continue;
            }
        }
        o += static_cast<size_t>(writeUtf8(c, out + o));
    }
    out[o] = '\0';
    return out;
}

namespace {

struct EventSource {
    char *name;
    EventSource *next;
};

// The sources registered and not yet deregistered, newest first. A source value is followed
// only when it is one of them, so a stray integer or a source already gone is refused, never
// read; the calls run without the interpreter lock, so a source is used and freed under the
// mutex. A program has few sources: the walk is short.
std::mutex sourcesMutex;
EventSource *liveSources = nullptr;

/// The link that points at the source, or null when it is none of the live ones. Caller holds
/// sourcesMutex.
EventSource **linkTo(HANDLE h) noexcept {
    for (EventSource **at = &liveSources; *at; at = &(*at)->next)
        if (*at == h) return at;
    return nullptr;
}

}  // namespace

BOOL K32GetProcessMemoryInfo(HANDLE process, KvProcessMemoryCounters *counters, DWORD size) noexcept {
    intptr_t v = reinterpret_cast<intptr_t>(process);
    bool self = v == -1 || (IsProcessObject(process) && GetProcessId(process) == static_cast<DWORD>(getpid()));
    if (!self) {
        SetLastError(IsProcessObject(process) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!counters || size < sizeof(KvProcessMemoryCounters)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char text[8192];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    text[n] = 0;
    memset(counters, 0, sizeof *counters);
    counters->cb = sizeof *counters;
    counters->WorkingSetSize = statusBytes(text, "VmRSS:");
    counters->PeakWorkingSetSize = statusBytes(text, "VmHWM:");
    counters->PagefileUsage = statusBytes(text, "VmData:");
    counters->PeakPagefileUsage = statusBytes(text, "VmPeak:");
    if (counters->PeakPagefileUsage < counters->PagefileUsage) counters->PeakPagefileUsage = counters->PagefileUsage;
    // Page faults: the minor and major counts of /proc/self/stat (fields 10 and 12).
    fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n > 0) {
        text[n] = 0;
        const char *p = strrchr(text, ')');
        unsigned long long field[12] = {0};
        if (p) {
            p++;
            for (int i = 3; i <= 12 && *p; i++) {
                while (*p == ' ') p++;
                field[i - 1] = strtoull(p, const_cast<char **>(&p), 10);
                if (i == 3) { while (*p && *p != ' ') p++; }   // the state letter
            }
        }
        counters->PageFaultCount = static_cast<DWORD>(field[9] + field[11]);
    }
    return 1;
}

namespace {

/// Copies what is left of `in` to `out`: in the kernel where it can, else through a buffer,
/// which a copy from one file system to another needs on some kernels. 0, or -1 with errno.
int copyContents(int in, int out) noexcept {
    bool kernel = true;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = kernel ? copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) : read(in, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (kernel && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernel = false;   // the offsets stay where the kernel's copy left them
                continue;
            }
            return -1;
        }
        for (ssize_t done = kernel ? n : 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -1;
            done += w;
        }
    }
}

}  // namespace

int32_t CopyFile2(const Kv_wchar *existing, const Kv_wchar *target, DWORD flags) noexcept {
    auto hresult = [](int hostErrno, const char *path = nullptr) {
        return static_cast<int32_t>(0x80070000u | (WinErrorFromHostPath(hostErrno, path) & 0xFFFFu));
    };
    char *from = HostPathFromWide(existing);
    if (!from) return hresult(errno);
    char *to = HostPathFromWide(target);
    if (!to) {
        int e = errno;
        free(from);
        return hresult(e);
    }
    // Neither name leads to a temporary file a killed program left: it went with its handles,
    // and a copy would take its data out.
    RemoveUnheldTemporary(from);
    RemoveUnheldTemporary(to);
    int32_t result = 0;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) < 0) {
        result = hresult(errno, in < 0 ? from : nullptr);
    } else if (S_ISDIR(st.st_mode)) {
        result = static_cast<int32_t>(0x80070000u | ERROR_ACCESS_DENIED);
    } else {
        // The target is opened as Windows opens it, so a read-only one is refused whoever
        // asks, before anything of it is emptied, and so is the source itself under any name
        // (the source is held open without sharing write): emptying it would lose the data.
        DWORD refusal = 0;
        int out = OpenHostAsWindows(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | ((flags & 1u) ? O_EXCL : 0),
                                    st.st_mode & 0777, &refusal, in);
        if (out < 0) {
            // ERROR_FILE_EXISTS for a target that is there already.
            result = refusal ? static_cast<int32_t>(0x80070000u | (refusal & 0xFFFFu))
                     : errno == EEXIST ? static_cast<int32_t>(0x80070000u | 80u)
                                       : hresult(errno, to);
        } else {
            if (copyContents(in, out) < 0) result = hresult(errno);
            // A copy keeps the source's last-write time, as Windows' copy does; it is made
            // now, and read now.
            const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            if (result == 0 && futimens(out, times) < 0) result = hresult(errno);
            if (close(out) < 0 && result == 0) result = hresult(errno);
        }
    }
    if (in >= 0) close(in);
    free(from);
    free(to);
    return result;
}

BOOL CreateJunctionLink(const Kv_wchar *fullTarget, const Kv_wchar *link) noexcept {
    char *target = HostPathFromWide(fullTarget);
    if (!target) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    char *where = HostNameToChange(link);
    if (!where) {
        int e = errno;
        free(target);
        SetLastError(WinErrorFromHost(e));
        return 0;
    }
    int rc = symlink(target, where);
    int e = errno;
    free(target);
    free(where);
    if (rc < 0) {
        SetLastError(e == EEXIST ? 183u : WinErrorFromHost(e));
        return 0;
    }
    return 1;
}

HANDLE RegisterEventSourceW(const Kv_wchar *server, const Kv_wchar *source) noexcept {
    if (server && server[0]) {   // only the local system's log is reachable
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char *name = MallocUtf8(source, LoneSurrogate::Replaced);
    auto *s = name ? new (std::nothrow) EventSource{name, nullptr} : nullptr;
    if (!s) {
        free(name);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(sourcesMutex);
    s->next = liveSources;
    liveSources = s;
    return s;
}

BOOL DeregisterEventSource(HANDLE source) noexcept {
    EventSource *s;
    {
        std::lock_guard<std::mutex> guard(sourcesMutex);
        EventSource **link = linkTo(source);
        if (!link) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        s = *link;
        *link = s->next;
    }
    free(s->name);
    delete s;
    return 1;
}

BOOL ReportEventW(HANDLE source, uint16_t type, uint16_t category, DWORD eventId, const Kv_wchar *text) noexcept {
    std::lock_guard<std::mutex> guard(sourcesMutex);
    EventSource **link = linkTo(source);
    if (!link) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    EventSource *s = *link;
    char *message = text ? MallocUtf8(text, LoneSurrogate::Replaced) : strdup("");
    if (!message) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Error 1, warning 2, information 4, audit success 8, audit failure 16.
    int priority = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING : type == 16 ? LOG_NOTICE : LOG_INFO;
    syslog(LOG_USER | priority, "%s[%u/%u]: %s", s->name, static_cast<unsigned>(category),
           static_cast<unsigned>(eventId), message);
    free(message);
    return 1;
}

}  // namespace kv::win

namespace kv::win {

SIZE_T VirtualQuery(const void *address, KvMemoryBasicInformation *info, SIZE_T size) noexcept {
    const uintptr_t kUserTop = 0x7FFFFFFFFFFFull;   // the top of the user address space
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    if (!info || size < sizeof *info || at > kUserTop) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uintptr_t page = at & ~static_cast<uintptr_t>(4095);
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    uintptr_t regionEnd = kUserTop + 1;
    bool inside = false;
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        unsigned long long lo = 0, hi = 0;
        if (sscanf(line, "%llx-%llx", &lo, &hi) != 2) continue;
        if (page >= lo && page < hi) {
            regionEnd = static_cast<uintptr_t>(hi);
            inside = true;
            break;
        }
        if (lo > page) {   // the gap ends at the next mapping
            regionEnd = static_cast<uintptr_t>(lo);
            break;
        }
    }
    fclose(maps);
    memset(info, 0, sizeof *info);
    info->BaseAddress = reinterpret_cast<void *>(page);
    info->RegionSize = regionEnd - page;
    info->State = inside ? 0x1000u : 0x10000u;   // MEM_COMMIT or MEM_FREE
    return sizeof *info;
}

}  // namespace kv::win
