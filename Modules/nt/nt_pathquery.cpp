// Modules/nt/nt_pathquery.cpp: the yes-or-no path questions the Windows path module asks
// (_path_exists, _path_isdir, ...). They never raise for a path that cannot be examined:
// a missing file, a refused open or a path that cannot even be converted answers False. Each
// asks the name first, opens the file only where the name cannot answer, and runs the whole
// stat only where the open is refused.

#include "nt_internal.h"

#include <errno.h>
#include <stdint.h>

#include "../windows/winapi_system.h"

namespace kv::nt {
namespace {

// Answers whether a path exists, what kind of thing it names, and whether its volume carries the
// dev-volume flag. Except for the dev-volume question, the entry points go through answer, which
// converts the argument, gives up the interpreter lock and calls pathExists for kind 0 or
// pathIsKind for a Kind. File attributes and a reparse tag, taken from the name, an open handle or
// a stat record, are judged in testAttributes. A Kind selects one test there and is not combined
// with others. ntPathIsdevdrive converts its own argument and, unlike the rest, raises when
// Windows reports an error.
enum Kind { kIsFile = 1, kIsDir = 2, kIsLink = 4, kIsJunction = 8, kIsReparseToFollow = 32 };

constexpr uint32_t kAttrDirectory = 0x10, kAttrReparse = 0x400, kNameSurrogate = 0x20000000u;
constexpr DWORD kFileReadAttributes = 0x80u;

// Attributes 0x410 mean a folder that is also a reparse point: kIsDir holds, kIsFile does not, and
// the link kinds then depend on the tag. The tag is read only for the link and reparse kinds, so
// callers asking about a file or folder may pass 0.
bool testAttributes(uint32_t attrs, uint32_t tag, bool disk, int kind) noexcept {
    switch (kind) {
        case kIsFile: return disk && attrs != 0 && !(attrs & kAttrDirectory);
        case kIsDir: return (attrs & kAttrDirectory) != 0;
        case kIsLink: return (attrs & kAttrReparse) && tag == IO_REPARSE_TAG_SYMLINK;
        case kIsJunction: return (attrs & kAttrReparse) && tag == IO_REPARSE_TAG_MOUNT_POINT;
        // The name-surrogate bit marks tags that stand for another name. The symlink tag
        // 0xA000000C has it, so a symlink fails this test, while a reparse point without the bit
        // passes.
        case kIsReparseToFollow: return (attrs & kAttrReparse) && tag != 0 && !(tag & kNameSurrogate);
        default: return false;
    }
}

// The errors after which a name is simply not there.
bool missingFile(DWORD e) noexcept {
    return e == 2 || e == 3 || e == 21 || e == 53 || e == 67 || e == 123 || e == 161 || e == 206;
}

// The open failures that leave the whole stat to tell.
bool refusedOpen(DWORD e) noexcept {
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_INVALID_PARAMETER ||
           e == ERROR_CANT_ACCESS_FILE;
}

// Backup semantics are needed to open a folder at all. Without follow, the handle is for the
// reparse point itself instead of its target. The caller closes the handle.
HANDLE openToLookAt(const Kv_wchar *path, bool follow) noexcept {
    return kv::win::CreateFileW(path, kFileReadAttributes, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Leaves the handle open for its owner. With diskOnly, a pipe or console answers false for every
// kind; without it, only kIsFile still insists on a disk.
bool testHandle(HANDLE h, int kind, bool diskOnly) noexcept {
    bool disk = kv::win::GetFileType(h) == FILE_TYPE_DISK;
    if (diskOnly && !disk) return false;
    if (kind == kIsFile || kind == kIsDir) {
        kv::win::FILE_BASIC_INFO basic;
        if (!kv::win::GetFileInformationByHandleEx(h, kv::win::FileBasicInfo, &basic, sizeof basic)) return false;
        return testAttributes(basic.FileAttributes, 0, disk, kind);
    }
    kv::win::FILE_ATTRIBUTE_TAG_INFO tagged;
    if (!kv::win::GetFileInformationByHandleEx(h, kv::win::FileAttributeTagInfo, &tagged, sizeof tagged)) return false;
    return testAttributes(tagged.FileAttributes, tagged.ReparseTag, disk, kind);
}

// The descriptor's handle, or null for one that has none.
HANDLE handleOfFd(int fd) noexcept {
    // The handle still belongs to the descriptor, so callers must not close it.
    intptr_t h = _Kv_OsHandleOfFdQuiet(fd);
    return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

bool pathExists(const KvPathArg &path, bool follow) noexcept {
    if (path.given_as_fd) {
        HANDLE h = handleOfFd(path.fd_value);
        if (!h) return false;
        // FILE_TYPE_UNKNOWN is returned both on failure and for a valid handle of unknown type.
        // Only the last error separates the two, so a stale one must be cleared first.
        kv::win::SetLastError(0);
        return kv::win::GetFileType(h) != FILE_TYPE_UNKNOWN || kv::win::GetLastError() == 0;
    }
    if (!path.wide_path) return false;
    const Kv_wchar *name = path.wide_path;
    kv::win::FILE_STAT_BASIC_INFORMATION info;
    if (kv::win::GetFileInformationByName(name, kv::win::FileStatBasicByNameInfo, &info, sizeof info)) {
        // An ordinary entry is settled here, and so is a link when links are not followed. Other
        // reparse points need the open below.
        if (!(info.FileAttributes & kAttrReparse) || (!follow && (info.ReparseTag & kNameSurrogate))) return true;
    } else if (missingFile(kv::win::GetLastError())) {
        return false;
    }
    KvStatRecord st;
    HANDLE h = openToLookAt(name, follow);
    if (h == INVALID_HANDLE_VALUE)
        return refusedOpen(kv::win::GetLastError()) && statPath(name, &st, follow) == 0;
    // When following, a successful open has already reached the target, so the second open is
    // needed only for the not-following question.
    bool toFollow = !follow && testHandle(h, kIsReparseToFollow, false);
    kv::win::CloseFileHandle(h);
    if (!toFollow) return true;
    // A reparse point that is no link stands for what it leads to.
    h = openToLookAt(name, true);
    if (h == INVALID_HANDLE_VALUE) return refusedOpen(kv::win::GetLastError()) && statPath(name, &st, false) == 0;
    kv::win::CloseFileHandle(h);
    return true;
}

bool pathIsKind(const KvPathArg &path, int kind) noexcept {
    if (path.given_as_fd) {
        HANDLE h = handleOfFd(path.fd_value);
        return h && testHandle(h, kind, true);
    }
    if (!path.wide_path) return false;
    const Kv_wchar *name = path.wide_path;
    // A file or a folder behind a link is told by following it; the rest by the name itself.
    bool follow = kind == kIsFile || kind == kIsDir;
    kv::win::FILE_STAT_BASIC_INFORMATION info;
    if (kv::win::GetFileInformationByName(name, kv::win::FileStatBasicByNameInfo, &info, sizeof info)) {
        // These device types count as disks, which matters only to kIsFile.
        DWORD device = info.DeviceType;
        bool answer = testAttributes(info.FileAttributes, info.ReparseTag, device == 2 || device == 7 || device == 36,
                                     kind);
        // A no is final, and so is a yes for anything but a reparse point. A folder symlink
        // (0x410) passes kIsDir by name, yet its target may be gone, so it is opened through the
        // link; if that fails as not found, the answer is false.
        if (!answer || !follow || !(info.FileAttributes & kAttrReparse)) return answer;
    } else if (missingFile(kv::win::GetLastError())) {
        return false;
    }
    HANDLE h = openToLookAt(name, follow);
    if (h != INVALID_HANDLE_VALUE) {
        bool answer = testHandle(h, kind, false);
        kv::win::CloseFileHandle(h);
        return answer;
    }
    KvStatRecord st;
    if (!refusedOpen(kv::win::GetLastError()) || statPath(name, &st, follow) < 0) return false;
    // The regular-file mode bit stands in for the disk check here.
    return testAttributes(st.st_file_attributes, st.st_reparse_tag, (st.st_mode & KV_S_IFREG) != 0, kind);
}

// Parses the one path argument as a query path; returns the answer or -1 with the error set.
// kind 0 asks whether the path exists.
int answer(KvObject *args, KvObject *kwargs, const char *format, const char *func, bool follow, int kind) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return -1;
    KvPathArg path;
    path.func_name = func;
    path.accept_fd = 1;
    path.swallow_value_error = 1;
    if (!convertPathArg(obj, &path)) {
        // The path argument is released even when its conversion failed.
        releasePathArg(&path);
        return -1;
    }
    bool ok = false;
    // A path whose value error was swallowed keeps ok false and is never looked up.
    if (!path.had_value_error) {
        // The lookups can change errno and the last Windows error, so both are saved and put back.
        int saved = errno;
        Kv_BEGIN_ALLOW_THREADS
        DWORD err = kv::win::GetLastError();
        ok = kind == 0 ? pathExists(path, follow) : pathIsKind(path, kind);
        kv::win::SetLastError(err);
        Kv_END_ALLOW_THREADS
        errno = saved;
    }
    // Must wait until the lookup is over, since that reads wide_path without the lock.
    releasePathArg(&path);
    return ok;
}

// A negative result means the exception is already set.
KvObject *boolOrNull(int r) noexcept { return r < 0 ? nullptr : KvBool_FromLong(r); }

}  // namespace

KvObject *ntPathExists(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_exists", "_path_exists", true, 0));
}

// For a symlink whose target is gone, this answers True where ntPathExists answers False.
KvObject *ntPathLexists(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_lexists", "_path_lexists", false, 0));
}

// The single argument is packed into a tuple because answer parses one. The follow flag passed
// along counts only for kind 0; pathIsKind works out its own.
KvObject *ntPathIsdir(KvObject *, KvObject *arg) noexcept {
    KvObject *args = KvTuple_Pack(1, arg);
    if (!args) return nullptr;
    KvObject *r = boolOrNull(answer(args, nullptr, "O:_path_isdir", "_path_isdir", true, kIsDir));
    Kv_DECREF(args);
    return r;
}

KvObject *ntPathIsfile(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_isfile", "_path_isfile", true, kIsFile));
}

KvObject *ntPathIslink(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_islink", "_path_islink", false, kIsLink));
}

KvObject *ntPathIsjunction(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_isjunction", "_path_isjunction", false, kIsJunction));
}

KvObject *ntPathIsdevdrive(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_path_isdevdrive", kwlist, &obj)) return nullptr;
    KvPathArg path;
    path.func_name = "_path_isdevdrive";
    if (!convertPathArg(obj, &path)) {
        releasePathArg(&path);
        return nullptr;
    }
    constexpr kv::win::UINT kDriveFixed = 3;
    constexpr DWORD kDevVolume = 0x2000;
    // Errors are collected here while the lock is released and raised only once it is held again.
    DWORD err = 0;
    bool dev = false;
    Kv_BEGIN_ALLOW_THREADS
    Kv_wchar volume[260];
    if (!kv::win::GetVolumePathNameW(path.wide_path, volume, 260)) {
        err = kv::win::GetLastError();
    } else if (kv::win::GetDriveTypeW(volume) == kDriveFixed) {
        HANDLE h = kv::win::CreateFileW(volume, kFileReadAttributes, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            err = kv::win::GetLastError();
        } else {
            // Volume flags, flag mask, version, reserved.
            uint32_t state[4] = {0, kDevVolume, 1, 0};
            DWORD got = 0;
            // The same buffer carries the request in and the reply out: the mask in state[1] asks
            // for 0x2000, and state[0] then holds the flags. ERROR_INVALID_PARAMETER is taken as a
            // plain False, while other failures are raised.
            if (kv::win::DeviceIoControl(h, FSCTL_QUERY_PERSISTENT_VOLUME_STATE, state, sizeof state, state,
                                         sizeof state, &got, nullptr))
                dev = state[0] & kDevVolume;
            else if (kv::win::GetLastError() != ERROR_INVALID_PARAMETER)
                err = kv::win::GetLastError();
            // Closed only after the last error has been read, as closing could overwrite it.
            kv::win::CloseFileHandle(h);
        }
    }
    Kv_END_ALLOW_THREADS
    releasePathArg(&path);
    if (err) return raiseWinError(err, nullptr);
    return KvBool_FromLong(dev);
}

}  // namespace kv::nt
