// Modules/nt/nt_pathquery.cpp: the yes-or-no path questions the Windows path module asks
// (_path_exists, _path_isdir, ...). They never raise for a path that cannot be examined:
// a missing file, a refused open or a path that cannot even be converted answers False.

#include "nt_internal.h"

#include <errno.h>
#include <stdlib.h>

#include "../windows/winapi_pipe.h"

namespace kv::nt {
namespace {

enum Kind { kIsFile = 1, kIsDir = 2, kIsLink = 4, kIsJunction = 8 };

constexpr uint32_t kAttrDirectory = 0x10, kAttrReparse = 0x400;

bool testAttributes(uint32_t attrs, uint32_t tag, bool disk, int kind) noexcept {
    switch (kind) {
        case kIsFile: return disk && attrs != 0 && !(attrs & kAttrDirectory);
        case kIsDir: return (attrs & kAttrDirectory) != 0;
        case kIsLink: return (attrs & kAttrReparse) && tag == 0xA000000Cu;
        case kIsJunction: return (attrs & kAttrReparse) && tag == 0xA0000003u;
        default: return false;
    }
}

// The status of the record's path or descriptor; false when there is nothing to describe.
bool statusOf(const KvPathArg &path, bool follow, KvStatRecord *st) noexcept {
    if (path.had_value_error) return false;
    if (path.given_as_fd) return _Kv_fstat_noraise(path.fd_value, st) == 0;
    if (!path.wide_path) return false;
    if (kv::win::IsPipeName(path.wide_path)) return statPipeName(path.wide_path, st) == 0;
    char *host = hostPathOf(path);
    if (!host) return false;
    int rc = statPath(host, path.wide_path, st, follow);
    free(host);
    return rc == 0;
}

// Parses the one path argument as a query path; returns the answer or -1 with the error set.
int answer(KvObject *args, KvObject *kwargs, const char *format, const char *func, bool follow, int kind) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return -1;
    KvPathArg path;
    path.func_name = func;
    path.accept_fd = 1;
    path.swallow_value_error = 1;
    if (!convertPathArg(obj, &path)) {
        releasePathArg(&path);
        return -1;
    }
    int saved = errno;
    KvStatRecord st;
    bool ok = statusOf(path, follow, &st);
    errno = saved;
    releasePathArg(&path);
    if (!ok) return 0;
    if (kind == 0) return 1;
    // A descriptor or a stat record counts as a disk object when it is a regular file.
    bool disk = (st.st_mode & KV_S_IFMT) == KV_S_IFREG;
    uint32_t attrs = st.st_file_attributes;
    if (path.given_as_fd && (st.st_mode & KV_S_IFMT) == KV_S_IFDIR) attrs |= kAttrDirectory;
    return testAttributes(attrs, st.st_reparse_tag, disk, kind);
}

KvObject *boolOrNull(int r) noexcept { return r < 0 ? nullptr : KvBool_FromLong(r); }

}  // namespace

KvObject *ntPathExists(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_exists", "_path_exists", true, 0));
}

KvObject *ntPathLexists(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return boolOrNull(answer(args, kwargs, "O:_path_lexists", "_path_lexists", false, 0));
}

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
    int ok = convertPathArg(obj, &path);
    releasePathArg(&path);
    if (!ok) return nullptr;
    // The host file system has no developer volumes.
    Kv_RETURN_FALSE;
}

}  // namespace kv::nt
