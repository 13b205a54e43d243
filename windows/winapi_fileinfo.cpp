// windows/winapi_fileinfo.cpp: what the file system tells of names and handles: the status of
// a name without opening it (GetFileInformationByName), the information classes of a handle
// and the attributes written through one, and directory searches (FindFirstFileW and the
// rest). Each reads the host entry and tells it the Windows way (winapi.h).
// Invariant: a search's names are fixed when it starts; each is read again as it is handed out.

#include "winapi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/alloc_guard.h"
#include "winapi_handles.h"
#include "winapi_objects.h"
#include "winapi_pipe.h"
#include "winapi_inuse.h"
#include "winapi_programs.h"
#include "winapi_temporary.h"

namespace kv::win {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000, kSecondsBefore1970 = 11644473600LL;

int64_t ticksOf(const struct statx_timestamp &t) noexcept {
    return (static_cast<int64_t>(t.tv_sec) + kSecondsBefore1970) * kUnitsPerSecond + t.tv_nsec / 100;
}

FILETIME fileTimeOfTicks(int64_t ticks) noexcept {
    auto v = static_cast<uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

/// One host entry told the Windows way.
struct Entry {
    unsigned mode = 0;   // the host's own
    DWORD attributes = 0, tag = 0, links = 0;
    int64_t creation = 0, access = 0, write = 0, change = 0, size = 0, allocation = 0;
    uint64_t volume = 0, id = 0;
};

/// "/proc/self/fd/<folder>/<name>" into out[0..size): the entry as the open folder reaches it,
/// whatever became of the folder's own name. False when it does not fit. A listing builds
/// one for each folder and link it describes, so it is written without the formatter.
bool folderEntryPath(int folder, const char *name, char *out, size_t size) noexcept {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, folder);
    size_t nd = static_cast<size_t>(end - digits), nn = strlen(name), prefix = sizeof kPrefix - 1;
    if (ec != std::errc{} || prefix + nd + 1 + nn + 1 > size) return false;
    memcpy(out, kPrefix, prefix);
    memcpy(out + prefix, digits, nd);
    out[prefix + nd] = '/';
    memcpy(out + prefix + nd + 1, name, nn + 1);
    return true;
}

/// The entry `name` at `at` (statx flags), its attribute marks read through `markPath`, which
/// names the same entry (null: the entry as the folder descriptor `at` reaches it); false with
/// the host's errno.
bool readEntry(int at, const char *name, int flags, const char *markPath, Entry *e) noexcept {
    struct statx sx;
    if (statx(at, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    e->mode = sx.stx_mode;
    // Only a folder's and a link's marks are read by name; a file's mode tells its own.
    char reached[PATH_MAX];
    if (!markPath) {
        reached[0] = '\0';
        if ((S_ISDIR(sx.stx_mode) || S_ISLNK(sx.stx_mode)) && !folderEntryPath(at, name, reached, sizeof reached)) {
            errno = ENAMETOOLONG;
            return false;
        }
        markPath = reached;
    }
    e->attributes = HostFileAttributes(markPath, sx.stx_mode);
    e->tag = S_ISLNK(sx.stx_mode) ? IO_REPARSE_TAG_SYMLINK : 0;
    e->links = sx.stx_nlink;
    e->access = ticksOf(sx.stx_atime);
    e->write = ticksOf(sx.stx_mtime);
    e->change = ticksOf(sx.stx_ctime);
    // The birth time, where the file system keeps one; else the earlier of the last write and
    // the last change, as HostCreationTime tells it.
    e->creation = (sx.stx_mask & STATX_BTIME) ? ticksOf(sx.stx_btime) : std::min(e->write, e->change);
    // A folder and a link keep no data of their own on Windows.
    bool data = !S_ISDIR(sx.stx_mode) && !S_ISLNK(sx.stx_mode);
    e->size = data ? static_cast<int64_t>(sx.stx_size) : 0;
    e->allocation = data ? static_cast<int64_t>(sx.stx_blocks) * 512 : 0;
    e->volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    e->id = sx.stx_ino;
    return true;
}

/// The entry behind a descriptor handle; false with the last error set.
bool readHandle(HANDLE h, Entry *e) noexcept {
    int fd = fdOfHandle(h);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The marks are read by a name of the entry: the descriptor's own, which the host follows
    // to the file or folder; a link opened as itself is reached by the name it has.
    char self[48], linkName[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    struct stat st;
    const char *markPath = self;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(self, linkName, sizeof linkName - 1);
        if (n > 0) {
            linkName[n] = '\0';
            markPath = linkName;
        }
    }
    if (!readEntry(fd, "", AT_EMPTY_PATH, markPath, e)) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : WinErrorFromHost(errno));
        return false;
    }
    return true;
}

/// The entry a name leads to, its last link not followed; false with the last error set.
bool readName(const Kv_wchar *name, Entry *e) noexcept {
    char *host = HostPathFromWide(name);
    if (!host) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return false;
    }
    RemoveUnheldTemporary(host);   // what a killed holder left of a temporary file is gone
    bool read = readEntry(AT_FDCWD, host, AT_SYMLINK_NOFOLLOW, host, e);
    if (!read) SetLastError(WinErrorFromHostPath(errno, host));
    free(host);
    return read;
}

/// The attributes, times and size an attribute record and a search entry both carry.
template <class Record>
void putAttributeData(Record *out, const Entry &e) noexcept {
    out->dwFileAttributes = e.attributes;
    out->ftCreationTime = fileTimeOfTicks(e.creation);
    out->ftLastAccessTime = fileTimeOfTicks(e.access);
    out->ftLastWriteTime = fileTimeOfTicks(e.write);
    out->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(e.size) >> 32);
    out->nFileSizeLow = static_cast<DWORD>(static_cast<uint64_t>(e.size) & 0xFFFFFFFFu);
}

void putFileId(uint8_t *out, uint64_t id) noexcept {
    memset(out, 0, 16);
    memcpy(out, &id, sizeof id);
}

// ---- directory searches ----

/// A name as characters: UTF-8 decoded, each byte of an invalid sequence standing for itself
/// (as a lone low surrogate, so it never equals a real character).
std::u32string charsOf(const char *s, size_t n) {
    std::u32string out;
    size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; k++) {
            unsigned char t = static_cast<unsigned char>(s[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok) {
            out.push_back(0xDC00 + b);
            i++;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// The file system compares names without regard to (ASCII) case.
char32_t folded(char32_t c) noexcept { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// The DOS wildcard rules of the last component: '*' stands for any run of characters; '?' for
// one character, or for none at the end of the name or before a dot; a dot followed only by
// wildcards also matches the end of a name without one, so "*.*" and "x.*" find names without
// an extension.
bool wildMatch(const char32_t *p, const char32_t *pe, const char32_t *n, const char32_t *ne) noexcept {
    while (p < pe) {
        char32_t c = *p;
        if (c == '*') {
            while (p < pe && *p == '*') p++;
            if (p == pe) return true;
            for (const char32_t *k = n;; k++) {
                if (wildMatch(p, pe, k, ne)) return true;
                if (k == ne) return false;
            }
        }
        if (c == '?') {
            if ((n == ne || *n == '.') && wildMatch(p + 1, pe, n, ne)) return true;
            if (n == ne) return false;
            p++;
            n++;
            continue;
        }
        if (c == '.' && n == ne) {
            const char32_t *rest = p + 1;
            while (rest < pe && (*rest == '*' || *rest == '?')) rest++;
            return rest == pe;
        }
        if (n == ne || folded(c) != folded(*n)) return false;
        p++;
        n++;
    }
    return n == ne;
}

/// A name of a search, in its pool: the name, a NUL, the name upper-cased, a NUL. `head` holds
/// the first 8 upper-cased bytes, the first the highest (0 past the end): most names of a big
/// folder are told apart by it alone, without a call to compare the rest.
struct NameRef {
    const char *name;
    size_t size;
    uint64_t head;
    const char *folded() const noexcept { return name + size + 1; }
};

struct Search {
    std::mutex lock;                  // one step at a time
    DIR *open = nullptr;              // the folder, held as a search holds it on Windows
    std::string folder;               // the host folder the names are in
    // The matches' names, packed into blocks that never move: a listing of a big folder
    // would otherwise spend more on making, moving and growing a string for each name than
    // the host spends on reading the folder.
    std::vector<std::unique_ptr<char[]>> blocks;
    char *cursor = nullptr;           // the free end of the last block
    size_t room = 0;                  // and its size
    std::vector<NameRef> names;       // the matches, in the file system's order
    size_t next = 0;
    bool namesOnly = false;           // entries carry their names alone (FindFirstFileNamesW)
    ~Search() {
        if (open) closedir(open);
    }
    /// A copy of `name` (and its upper-cased form) in the pool.
    NameRef keep(const char *name, size_t size) {
        static constexpr size_t kBlock = 16384;   // small enough to come from the heap's free lists
        size_t need = 2 * (size + 1);
        if (need > room) {
            size_t made = std::max(kBlock, need);
            blocks.emplace_back(new char[made]);
            cursor = blocks.back().get();
            room = made;
        }
        char *at = cursor;
        cursor += need;
        room -= need;
        memcpy(at, name, size);
        at[size] = '\0';
        for (size_t i = 0; i < size; i++) {
            char c = name[i];
            at[size + 1 + i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        }
        at[2 * size + 1] = '\0';
        uint64_t head = 0;
        for (size_t i = 0; i < 8; i++)
            head = (head << 8) | (i < size ? static_cast<unsigned char>(at[size + 1 + i]) : 0u);
        return NameRef{at, size, head};
    }
};

void destroySearch(void *record) noexcept { delete static_cast<Search *>(record); }

/// The file system's order: by upper-cased name, which as UTF-8 bytes compared unsigned is
/// the order of the code points; names apart only in case keep one order.
bool listedBefore(const NameRef &a, const NameRef &b) noexcept {
    if (a.head != b.head) return a.head < b.head;
    size_t common = std::min(a.size, b.size), known = std::min<size_t>(common, 8);   // alike so far
    int c = memcmp(a.folded() + known, b.folded() + known, common - known);
    if (c != 0) return c < 0;
    if (a.size != b.size) return a.size < b.size;
    return memcmp(a.name, b.name, a.size) < 0;
}

/// The folder's entries that match `pattern`, in the file system's order: "." and ".." (but
/// at the root) first, then the others by upper-cased name. 0, or the Windows error of a
/// folder that cannot be read.
DWORD collect(Search *s, const std::string &pattern) {
    // A listing shows no file that a killed program left to go with it: those here it meets
    // (the lookout), and now and then those anywhere (the sweep).
    SweepTemporaryFiles();
    DIR *d;
    {
        // Held from the open until published, so that a folder rename meanwhile meets it.
        FolderGate gate(FolderGate::Opening);
        d = s->open = opendir(s->folder.c_str());
        // A search holds its folder, and the in-use checks of other programs read what this one
        // publishes it holds.
        if (d) PublishHeldDescriptor(dirfd(d));
    }
    if (!d) {
        int e = errno;
        struct stat st;
        // A missing folder is a missing path to the pattern; the folder itself a file is no
        // directory; a file on the way leaves no folder to look at.
        if (e == ENOENT) return ERROR_PATH_NOT_FOUND;
        if (e == ENOTDIR) return stat(s->folder.c_str(), &st) == 0 ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
        return WinErrorFromHost(e);
    }
    // Room for the names at once, guessed from the folder's size at 8 bytes an entry (the
    // common file systems count more): a big folder's list then never moves as it grows, what
    // the guess has too much is never touched, and a guess too small only lets it grow.
    struct stat dirSt;
    if (fstat(dirfd(d), &dirSt) == 0 && dirSt.st_size > 0)
        s->names.reserve(std::min<size_t>(static_cast<size_t>(dirSt.st_size) / 8 + 2, size_t(1) << 20));
    const bool everything = pattern == "*" || pattern == "*.*";
    const std::u32string pat = everything ? std::u32string() : charsOf(pattern.data(), pattern.size());
    const bool root = s->folder == "/";
    TemporaryLookout lookout(s->folder.c_str());
    bool self = false, parent = false;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        bool isSelf = strcmp(e->d_name, ".") == 0, isParent = strcmp(e->d_name, "..") == 0;
        if (root && (isSelf || isParent)) continue;
        size_t size = strlen(e->d_name);
        if (!everything) {
            std::u32string name = charsOf(e->d_name, size);
            if (!wildMatch(pat.data(), pat.data() + pat.size(), name.data(), name.data() + name.size())) continue;
        }
        if (isSelf || isParent)
            (isSelf ? self : parent) = true;
        else if (!lookout.leavesOut(e->d_name, e->d_ino))
            s->names.push_back(s->keep(e->d_name, size));
        errno = 0;
    }
    if (errno) return WinErrorFromHost(errno);
    std::sort(s->names.begin(), s->names.end(), listedBefore);
    NameRef dots[2];
    size_t ndots = 0;
    if (self) dots[ndots++] = s->keep(".", 1);
    if (parent) dots[ndots++] = s->keep("..", 2);
    s->names.insert(s->names.begin(), dots, dots + ndots);
    return 0;
}

void putFileName(const char *name, size_t size, WIN32_FIND_DATAW *data) {
    // A host name is at most 255 bytes, so it fits with its terminator.
    size_t n = WidenHostBytes(name, std::min<size_t>(size, 255), data->cFileName, false);
    data->cFileName[n] = 0;
}

/// The entry `name` of the search's folder into *data; false when its name went meanwhile.
bool fillFindData(const Search &s, const NameRef &ref, WIN32_FIND_DATAW *data) {
    const char *name = ref.name;
    if (s.namesOnly) {
        // No status is read: a listing asks for names alone, and reading each entry's would
        // cost it many times what reading the folder does.
        memset(data, 0, sizeof *data);
        putFileName(name, ref.size, data);
        return true;
    }
    // Through the folder the search holds; a plain name's search holds none.
    std::string path;
    if (!s.open) path = (s.folder == "/" ? "/" : s.folder + "/") + name;
    Entry e;
    bool read = s.open ? readEntry(dirfd(s.open), name, AT_SYMLINK_NOFOLLOW, nullptr, &e)
                       : readEntry(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, path.c_str(), &e);
    if (!read) {
        if (errno == ENOENT) return false;
        // The folder lists what it cannot show: the name, and no more.
        e = Entry{};
        e.attributes = FILE_ATTRIBUTE_NORMAL;
    }
    memset(data, 0, sizeof *data);
    putAttributeData(data, e);
    data->dwReserved0 = e.tag;
    putFileName(name, ref.size, data);
    return true;
}

/// The next entry of the search still there, or false with ERROR_NO_MORE_FILES.
BOOL step(Search *s, WIN32_FIND_DATAW *data) {
    std::lock_guard<std::mutex> hold(s->lock);
    while (s->next < s->names.size())
        if (fillFindData(*s, s->names[s->next++], data)) {
            SetLastError(ERROR_SUCCESS);
            return 1;
        }
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
}

HANDLE findFirst(const Kv_wchar *pattern, WIN32_FIND_DATAW *data, bool namesOnly) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An empty pattern names no folder to look in (a listing of the folder "" comes here),
    // where a folder named but empty would be a name that matches nothing.
    if (!pattern[0]) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    char *host = HostPathFromWide(pattern);
    if (!host) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromHost(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::string whole(host);
    free(host);
    size_t slash = whole.rfind('/');
    std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
    std::unique_ptr<Search> s(new Search);
    s->namesOnly = namesOnly;
    s->folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    DWORD err = 0;
    if (last.find_first_of("*?") != std::string::npos) {
        err = collect(s.get(), last);
        if (!err && s->names.empty()) err = ERROR_FILE_NOT_FOUND;
    } else {
        // A plain name finds that entry alone.
        struct stat st;
        RemoveUnheldTemporary(whole.c_str());   // a killed program's temporary file is gone
        if (last.empty())
            err = ERROR_FILE_NOT_FOUND;
        else if (lstat(whole.c_str(), &st) != 0)
            err = WinErrorFromHostPath(errno, whole.c_str());
        else
            s->names.push_back(s->keep(last.data(), last.size()));
    }
    if (!err && !step(s.get(), data)) err = ERROR_FILE_NOT_FOUND;
    HANDLE h = err ? nullptr : InsertObject(ObjectType::Search, s.get(), destroySearch);
    if (!h) {
        SetLastError(err ? err : ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    s.release();   // the handle owns it now
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace

BOOL GetFileInformationByName(const Kv_wchar *name, int infoClass, void *info, ULONG size) noexcept {
    if (!name || !info || infoClass != FileStatBasicByNameInfo || size < sizeof(FILE_STAT_BASIC_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Pipes and the console keep no file record to be asked for by name.
    if (IsPipeName(name) || IsConsoleName(name)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    Entry e;
    if (!readName(name, &e)) return 0;
    if (!S_ISREG(e.mode) && !S_ISDIR(e.mode) && !S_ISLNK(e.mode)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    auto *out = static_cast<FILE_STAT_BASIC_INFORMATION *>(info);
    memset(out, 0, sizeof *out);
    out->FileId = static_cast<int64_t>(e.id);
    out->CreationTime = e.creation;
    out->LastAccessTime = e.access;
    out->LastWriteTime = e.write;
    out->ChangeTime = e.change;
    out->AllocationSize = e.allocation;
    out->EndOfFile = e.size;
    out->FileAttributes = e.attributes;
    out->ReparseTag = e.tag;
    out->NumberOfLinks = e.links;
    out->DeviceType = FILE_DEVICE_DISK;
    out->VolumeSerialNumber = e.volume;
    putFileId(out->FileId128, e.id);
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL GetFileAttributesExW(const Kv_wchar *name, int level, void *info) noexcept {
    if (!name || !info || level != GetFileExInfoStandard) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Entry e;
    if (!readName(name, &e)) return 0;
    putAttributeData(static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(info), e);
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL GetFileInformationByHandleEx(HANDLE h, int infoClass, void *info, DWORD size) noexcept {
    size_t need = infoClass == FileBasicInfo          ? sizeof(FILE_BASIC_INFO)
                  : infoClass == FileStandardInfo     ? sizeof(FILE_STANDARD_INFO)
                  : infoClass == FileAttributeTagInfo ? sizeof(FILE_ATTRIBUTE_TAG_INFO)
                  : infoClass == FileIdInfo           ? sizeof(FILE_ID_INFO)
                                                      : 0;
    if (!need || !info || size < need) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Entry e;
    if (!readHandle(h, &e)) return 0;
    switch (infoClass) {
    case FileBasicInfo: {
        auto *basic = static_cast<FILE_BASIC_INFO *>(info);
        basic->CreationTime = e.creation;
        basic->LastAccessTime = e.access;
        basic->LastWriteTime = e.write;
        basic->ChangeTime = e.change;
        basic->FileAttributes = e.attributes;
        break;
    }
    case FileStandardInfo: {
        auto *standard = static_cast<FILE_STANDARD_INFO *>(info);
        memset(standard, 0, sizeof *standard);
        standard->AllocationSize = e.allocation;
        standard->EndOfFile = e.size;
        standard->NumberOfLinks = e.links;
        standard->Directory = S_ISDIR(e.mode) ? 1 : 0;
        break;
    }
    case FileAttributeTagInfo: {
        auto *tagged = static_cast<FILE_ATTRIBUTE_TAG_INFO *>(info);
        tagged->FileAttributes = e.attributes;
        tagged->ReparseTag = e.tag;
        break;
    }
    default: {
        auto *id = static_cast<FILE_ID_INFO *>(info);
        id->VolumeSerialNumber = e.volume;
        putFileId(id->FileId, e.id);
        break;
    }
    }
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL SetFileInformationByHandle(HANDLE h, int infoClass, const void *info, DWORD size) noexcept {
    if (infoClass != FileBasicInfo || !info || size < sizeof(FILE_BASIC_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int fd = fdOfHandle(h);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    DWORD attributes = static_cast<const FILE_BASIC_INFO *>(info)->FileAttributes;
    if (attributes == 0) {
        SetLastError(ERROR_SUCCESS);
        return 1;
    }
    // A device keeps no attributes: the mode of the null device, say, is every program's.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return 0;
    }
    bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    // Through the descriptor's own name, which reaches the file or folder whatever access the
    // handle has (one that only looks at it has no descriptor the host changes modes through);
    // a link opened as itself keeps its attribute by the name it has.
    char self[48], linkName[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int rc;
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(self, linkName, sizeof linkName - 1);
        if (n > 0) linkName[n] = '\0';
        rc = n > 0 ? SetLinkReadOnly(linkName, readOnly) : -1;
    } else {
        rc = SetReadOnlyAttribute(self, -1, readOnly);
    }
    if (rc < 0) {
        SetLastError(WinErrorFromHost(errno));
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return 1;
}

HANDLE FindFirstFileW(const Kv_wchar *pattern, WIN32_FIND_DATAW *data) noexcept {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!kv::fitsInMemory([&] { h = findFirst(pattern, data, false); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

HANDLE FindFirstFileNamesW(const Kv_wchar *pattern, WIN32_FIND_DATAW *data) noexcept {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!kv::fitsInMemory([&] { h = findFirst(pattern, data, true); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW *data) noexcept {
    ObjectRef<Search> s(search, ObjectType::Search);
    if (!s || !data) {
        SetLastError(!s ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    BOOL ok = 0;
    if (!kv::fitsInMemory([&] { ok = step(s.get(), data); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return ok;
}

BOOL FindClose(HANDLE search) noexcept {
    if (!TakeObject(search, ObjectType::Search)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ReleaseObject(search);
    return 1;
}

}  // namespace kv::win
