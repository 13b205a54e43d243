// Modules/_apiprobe/file.cpp: the file area of _apiprobe: the interface's C-stream helpers. The
// paths go through Kv_fopen, which maps them onto the host file system like every other open.
#include "apiprobe.h"

#include <cstdio>

namespace {

KvObject *kvfile_newstdprinter(KvObject *, KvObject *arg) noexcept {
    int fd = KvLong_AsInt(arg);
    if (fd == -1 && KvErr_Occurred()) return nullptr;
    return KvFile_NewStdPrinter(fd);
}

/// The C runtime must never see a null name: None is refused before the open.
bool requirePath(KvObject *path) noexcept {
    if (path != Kv_None) return true;
    KvErr_SetString(KvExc_TypeError, "the path must not be None");
    return false;
}

KvObject *kv_fopen(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *path;
    const char *mode;
    Kv_ssize_t modeLength;
    if (!KvArg_ParseArray(args, nargs, "Oz#:kv_fopen", &path, &mode, &modeLength)) return nullptr;
    if (!requirePath(path)) return nullptr;
    if (!mode) {
        KvErr_SetString(KvExc_TypeError, "the mode must not be None");
        return nullptr;
    }
    FILE *f = Kv_fopen(path, mode);
    if (!f) return nullptr;
    char buffer[256];
    size_t size = std::fread(buffer, 1, sizeof(buffer), f);
    Kv_fclose(f);
    return KvBytes_FromStringAndSize(buffer, static_cast<Kv_ssize_t>(size));
}

KvObject *kv_universalnewlinefgets(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("kv_universalnewlinefgets", nargs, 2, 2)) return nullptr;
    KvObject *path = args[0];
    int size = KvLong_AsInt(args[1]);
    if (size == -1 && KvErr_Occurred()) return nullptr;
    if (!requirePath(path)) return nullptr;
    FILE *f = Kv_fopen(path, "rb");
    if (!f) return nullptr;
    // A zero-byte buffer has no room for the terminator the reader always writes. A negative
    // size needs no check of its own: as a byte count it is too large, and the allocation
    // below fails with the memory error.
    if (size == 0) {
        Kv_fclose(f);
        KvErr_SetString(KvExc_ValueError, "size must be positive");
        return nullptr;
    }
    char *buffer = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size)));
    if (!buffer) {
        Kv_fclose(f);
        return KvErr_NoMemory();
    }
    char *line = Kv_UniversalNewlineFgets(buffer, size, f, nullptr);
    KvObject *rv;
    if (line)
        rv = KvBytes_FromString(line);
    else
        rv = KvErr_Occurred() ? nullptr : Kv_NewRef(Kv_None);
    KvMem_Free(buffer);
    Kv_fclose(f);
    return rv;
}

KvMethodEntry fileMethods[] = {
    {"kvfile_newstdprinter", KV_CFUNC(kvfile_newstdprinter), METH_ONEARG,
     "kvfile_newstdprinter($module, fd, /)\n--\n\n"},
    {"kv_fopen", KV_CFUNC(kv_fopen), METH_VECTOR,
     "Call Kv_fopen(), fread(256) and Kv_fclose(). Return read bytes."},
    {"kv_universalnewlinefgets", KV_CFUNC(kv_universalnewlinefgets), METH_VECTOR,
     "Read a line from a file using Kv_UniversalNewlineFgets."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_file(KvObject *m) noexcept { return KvModule_AddFunctions(m, fileMethods); }
