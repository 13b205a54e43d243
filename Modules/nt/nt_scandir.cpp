// Modules/nt/nt_scandir.cpp: nt.scandir and its two types. A ScandirIterator walks one open
// host directory; each DirEntry keeps the status of the entry itself, taken when the entry
// is made (as a directory search returns it), so its type tests need no further call
// except to follow a symbolic link or to read the file identifier.

#include "nt_internal.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "internal/typing.h"
#include "structmember.h"
#include "../windows/winapi.h"
#include "../windows/winapi_programs.h"

namespace kv::nt {
namespace {

struct ScandirIterator {
    KvObject ob_base;
    KvPathArg dir_arg;
    DIR *dir;             // null once closed
    char *host;           // the directory's host path (malloc'd), for the entries' status
    int exhausted;
};

struct DirEntry {
    KvObject ob_base;
    KvObject *name;
    KvObject *path;
    KvObject *stat_cache;
    KvObject *lstat_cache;
    KvStatRecord find_stat;
    uint64_t ino_low;
    uint64_t ino_high;
    int ino_known;
    char *host_path;      // the entry on the host (malloc'd)
};

constexpr uint32_t kAttrDirectory = 0x10;

bool isLink(const DirEntry *e) noexcept { return (e->find_stat.st_mode & KV_S_IFMT) == KV_S_IFLNK; }

// ---- DirEntry ----

void entryDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<DirEntry *>(op);
    KvTypeObject *type = KV_TYPE(op);
    Kv_XDECREF(self->name);
    Kv_XDECREF(self->path);
    Kv_XDECREF(self->stat_cache);
    Kv_XDECREF(self->lstat_cache);
    free(self->host_path);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *moduleOfEntry(KvObject *self) noexcept { return KvType_GetModule(KV_TYPE(self)); }

KvObject *entryGetStat(DirEntry *self, bool follow) noexcept {
    KvObject *module = moduleOfEntry(reinterpret_cast<KvObject *>(self));
    if (!module) return nullptr;
    if (!follow || !isLink(self)) {
        if (!self->lstat_cache) {
            self->lstat_cache = makeStatResult(module, self->find_stat);
            if (!self->lstat_cache) return nullptr;
        }
        if (!follow) return Kv_NewRef(self->lstat_cache);
        // Not a link: following changes nothing, so both caches hold one object.
        if (!self->stat_cache) self->stat_cache = Kv_NewRef(self->lstat_cache);
        return Kv_NewRef(self->stat_cache);
    }
    if (!self->stat_cache) {
        KvStatRecord st;
        if (statPath(self->host_path, nullptr, &st, true) < 0)
            return raiseWinError(kv::win::GetLastError(), self->path);
        self->stat_cache = makeStatResult(module, st);
        if (!self->stat_cache) return nullptr;
    }
    return Kv_NewRef(self->stat_cache);
}

// 1, 0, or -1 with the error set.
int entryTestMode(DirEntry *self, bool follow, unsigned modeBits) noexcept {
    if (isLink(self)) {
        if (!follow) return 0;
        KvObject *st = entryGetStat(self, true);
        if (!st) {
            if (KvErr_ExceptionMatches(KvExc_FileNotFoundError)) {
                KvErr_Clear();
                return 0;
            }
            return -1;
        }
        KvObject *module = moduleOfEntry(reinterpret_cast<KvObject *>(self));
        KvObject *mode = module ? KvObject_GetAttr(st, stateOf(module)->st_mode_name) : nullptr;
        Kv_DECREF(st);
        if (!mode) return -1;
        long value = KvLong_AsLong(mode);
        Kv_DECREF(mode);
        if (value == -1 && KvErr_Occurred()) return -1;
        return (static_cast<unsigned long>(value) & KV_S_IFMT) == modeBits;
    }
    // Anything that is not a directory counts as a file, as the search reports it.
    return (modeBits == KV_S_IFDIR) == ((self->find_stat.st_file_attributes & kAttrDirectory) != 0);
}

int followArg(KvObject *args, KvObject *kwargs, const char *format, bool *follow) noexcept {
    static const char *const kwlist[] = {"follow_symlinks", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return -1;
    int truth = obj ? KvObject_IsTrue(obj) : 1;
    if (truth < 0) return -1;
    *follow = truth != 0;
    return 0;
}

KvObject *entryIsDir(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    bool follow = true;
    if (followArg(args, kwargs, "|$O:is_dir", &follow) < 0) return nullptr;
    int r = entryTestMode(reinterpret_cast<DirEntry *>(op), follow, KV_S_IFDIR);
    return r < 0 ? nullptr : KvBool_FromLong(r);
}

KvObject *entryIsFile(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    bool follow = true;
    if (followArg(args, kwargs, "|$O:is_file", &follow) < 0) return nullptr;
    int r = entryTestMode(reinterpret_cast<DirEntry *>(op), follow, KV_S_IFREG);
    return r < 0 ? nullptr : KvBool_FromLong(r);
}

KvObject *entryStat(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    bool follow = true;
    if (followArg(args, kwargs, "|$O:stat", &follow) < 0) return nullptr;
    return entryGetStat(reinterpret_cast<DirEntry *>(op), follow);
}

// Takes a tuple and a dict so that any argument, a keyword one too, is refused with the plain
// "is_symlink() takes no arguments".
KvObject *entryIsSymlink(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    if ((args && KvTuple_GET_SIZE(args) > 0) || (kwargs && KvDict_GET_SIZE(kwargs) > 0)) {
        KvErr_SetString(KvExc_TypeError, "is_symlink() takes no arguments");
        return nullptr;
    }
    return KvBool_FromLong(isLink(reinterpret_cast<DirEntry *>(op)));
}

KvObject *entryIsJunction(KvObject *op, KvObject *) noexcept {
    return KvBool_FromLong(reinterpret_cast<DirEntry *>(op)->find_stat.st_reparse_tag == 0xA0000003u);
}

KvObject *entryInode(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<DirEntry *>(op);
    if (!self->ino_known) {
        KvStatRecord st;
        if (statPath(self->host_path, nullptr, &st, false) < 0)
            return raiseWinError(kv::win::GetLastError(), self->path);
        self->ino_low = st.st_ino;
        self->ino_high = st.st_ino_high;
        self->ino_known = 1;
    }
    if (!self->ino_high) return KvLong_FromUnsignedLongLong(self->ino_low);
    KvObject *high = KvLong_FromUnsignedLongLong(self->ino_high);
    KvObject *shift = high ? KvLong_FromLong(64) : nullptr;
    KvObject *shifted = shift ? KvNumber_Lshift(high, shift) : nullptr;
    KvObject *low = shifted ? KvLong_FromUnsignedLongLong(self->ino_low) : nullptr;
    KvObject *sum = low ? KvNumber_Add(shifted, low) : nullptr;
    Kv_XDECREF(high);
    Kv_XDECREF(shift);
    Kv_XDECREF(shifted);
    Kv_XDECREF(low);
    return sum;
}

KvObject *entryFspath(KvObject *op, KvObject *) noexcept {
    return Kv_NewRef(reinterpret_cast<DirEntry *>(op)->path);
}

KvObject *entryRepr(KvObject *op) noexcept {
    return KvUnicode_FromFormat("<DirEntry %R>", reinterpret_cast<DirEntry *>(op)->name);
}

KvMethodEntry entryMethods[] = {
    {"is_dir", KV_CFUNC(entryIsDir), METH_ARGTUPLE | METH_KWARGS,
     "is_dir($self, /, *, follow_symlinks=True)\n--\n\nReturn True if the entry is a directory; cached per entry."},
    {"is_file", KV_CFUNC(entryIsFile), METH_ARGTUPLE | METH_KWARGS,
     "is_file($self, /, *, follow_symlinks=True)\n--\n\nReturn True if the entry is a file; cached per entry."},
    {"is_symlink", KV_CFUNC(entryIsSymlink), METH_ARGTUPLE | METH_KWARGS,
     "is_symlink($self, /)\n--\n\nReturn True if the entry is a symbolic link; cached per entry."},
    {"is_junction", KV_CFUNC(entryIsJunction), METH_ZEROARGS,
     "is_junction($self, /)\n--\n\nReturn True if the entry is a junction; cached per entry."},
    {"stat", KV_CFUNC(entryStat), METH_ARGTUPLE | METH_KWARGS,
     "stat($self, /, *, follow_symlinks=True)\n--\n\nReturn stat_result object for the entry; cached per entry."},
    {"inode", KV_CFUNC(entryInode), METH_ZEROARGS, "inode($self, /)\n--\n\nReturn inode of the entry; cached per entry."},
    {"__fspath__", KV_CFUNC(entryFspath), METH_ZEROARGS, "__fspath__($self, /)\n--\n\nReturns the path for the entry."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "DirEntry is generic over the type of the path (str or bytes)"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry entryMembers[] = {
    {"name", Kv_T_OBJREF, offsetof(DirEntry, name), Kv_READONLY,
     "the entry's base filename, relative to scandir() \"path\" argument"},
    {"path", Kv_T_OBJREF, offsetof(DirEntry, path), Kv_READONLY,
     "the entry's full path name; equivalent to os.path.join(scandir_path, entry.name)"},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry entrySlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(entryDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(entryRepr)},
    {Kv_tp_methods, entryMethods},
    {Kv_tp_members, entryMembers},
    {0, nullptr},
};

KvType_Spec entrySpec = {"nt.DirEntry", static_cast<int32_t>(sizeof(DirEntry)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_DISALLOW_INSTANTIATION | Kv_TPFLAGS_IMMUTABLETYPE,
                         entrySlots};

// The entry for one directory record; null with the error set, or null with *gone set and no
// error for a record whose file went since the folder was read (a temporary file a killed
// program left goes as it is looked at): the listing passes over it.
KvObject *makeEntry(KvObject *module, ScandirIterator *it, const char *hostName, bool *gone) noexcept {
    *gone = false;
    KvOSModuleState *state = stateOf(module);
    auto *e = reinterpret_cast<DirEntry *>(_KvObject_New(reinterpret_cast<KvTypeObject *>(state->dir_entry_type)));
    if (!e) return nullptr;
    e->name = e->path = e->stat_cache = e->lstat_cache = nullptr;
    e->ino_low = e->ino_high = 0;
    e->ino_known = 0;
    e->host_path = nullptr;
    KvObject *self = reinterpret_cast<KvObject *>(e);
    bool asBytes = it->dir_arg.path_object && KvBytes_Check(it->dir_arg.path_object);
    KvObject *nameText = nameObjectFromHost(hostName, false);
    if (!nameText) goto fail;
    {
        // The directory as given (or "."), joined with a backslash unless it already ends
        // in a separator or a drive colon.
        KvObject *dirText = nullptr;
        if (!it->dir_arg.wide_path) {
            dirText = KvUnicode_FromString(".");
        } else {
            dirText = KvUnicode_FromWideChar(it->dir_arg.wide_path, it->dir_arg.path_length);
        }
        if (!dirText) {
            Kv_DECREF(nameText);
            goto fail;
        }
        Kv_ssize_t n = KvUnicode_GetLength(dirText);
        Kv_UCS4 last = n > 0 ? KvUnicode_ReadChar(dirText, n - 1) : 0;
        const char *sep = (n == 0 || last == '\\' || last == '/' || last == ':') ? "" : "\\";
        KvObject *pathText = KvUnicode_FromFormat("%U%s%U", dirText, sep, nameText);
        Kv_DECREF(dirText);
        if (!pathText) {
            Kv_DECREF(nameText);
            goto fail;
        }
        Kv_wchar *wide = KvUnicode_AsWideCharString(pathText, nullptr);
        size_t dirLength = strlen(it->host), nameLength = strlen(hostName);
        e->host_path = static_cast<char *>(malloc(dirLength + nameLength + 2));
        if (e->host_path) {
            memcpy(e->host_path, it->host, dirLength);
            e->host_path[dirLength] = '/';
            memcpy(e->host_path + dirLength + 1, hostName, nameLength + 1);
        }
        if (!wide || !e->host_path) {
            if (wide) KvMem_Free(wide);
            if (!KvErr_Occurred()) KvErr_NoMemory();
            Kv_DECREF(nameText);
            Kv_DECREF(pathText);
            goto fail;
        }
        int rc = statPath(e->host_path, wide, &e->find_stat, false);
        KvMem_Free(wide);
        if (rc < 0) {
            uint32_t code = kv::win::GetLastError();
            *gone = code == 2u;
            if (!*gone) raiseWinError(code, pathText);
            Kv_DECREF(nameText);
            Kv_DECREF(pathText);
            goto fail;
        }
        // A directory search carries no file identifier, volume or link count.
        e->find_stat.st_dev = 0;
        e->find_stat.st_ino = 0;
        e->find_stat.st_nlink = 0;
        if (asBytes) {
            e->name = _KvUnicode_AsUTF8String(nameText, "surrogateescape");
            e->path = _KvUnicode_AsUTF8String(pathText, "surrogateescape");
            Kv_DECREF(nameText);
            Kv_DECREF(pathText);
            if (!e->name || !e->path) goto fail;
        } else {
            e->name = nameText;
            e->path = pathText;
        }
    }
    return self;
fail:
    Kv_DECREF(self);
    return nullptr;
}

// ---- ScandirIterator ----

void iteratorClose(ScandirIterator *it) noexcept {
    it->exhausted = 1;
    if (it->dir) {
        closedir(it->dir);
        it->dir = nullptr;
    }
}

KvObject *iteratorNext(KvObject *op) noexcept {
    auto *it = reinterpret_cast<ScandirIterator *>(op);
    if (it->exhausted || !it->dir) return nullptr;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(it->dir);
        if (!entry) {
            int err = errno;
            iteratorClose(it);
            if (err) raiseWinError(winErrorOfHost(err), it->dir_arg.path_object);
            return nullptr;
        }
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        KvObject *module = KvType_GetModule(KV_TYPE(op));
        bool gone = false;
        KvObject *result = module ? makeEntry(module, it, entry->d_name, &gone) : nullptr;
        if (gone) continue;
        if (!result) iteratorClose(it);
        return result;
    }
}

KvObject *iteratorCloseMethod(KvObject *op, KvObject *) noexcept {
    iteratorClose(reinterpret_cast<ScandirIterator *>(op));
    Kv_RETURN_NONE;
}

KvObject *iteratorEnter(KvObject *op, KvObject *) noexcept { return Kv_NewRef(op); }

KvObject *iteratorExit(KvObject *op, KvObject *) noexcept {
    iteratorClose(reinterpret_cast<ScandirIterator *>(op));
    Kv_RETURN_NONE;
}

void iteratorFinalize(KvObject *op) noexcept {
    auto *it = reinterpret_cast<ScandirIterator *>(op);
    KvObject *saved = KvErr_GetRaisedException();
    bool wasOpen = !it->exhausted;
    iteratorClose(it);
    if (wasOpen && KvErr_WarnFormat(KvExc_ResourceWarning, 1, "unclosed scandir iterator %R", op) < 0) {
        if (KvErr_ExceptionMatches(KvExc_Warning))
            KvErr_FormatUnraisable("Exception ignored while finalizing scandir iterator %R", op);
        else
            KvErr_Clear();
    }
    releasePathArg(&it->dir_arg);
    KvErr_SetRaisedException(saved);
}

void iteratorDealloc(KvObject *op) noexcept {
    if (KvObject_CallFinalizerFromDealloc(op) < 0) return;   // resurrected
    auto *it = reinterpret_cast<ScandirIterator *>(op);
    KvTypeObject *type = KV_TYPE(op);
    iteratorClose(it);
    releasePathArg(&it->dir_arg);
    free(it->host);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvMethodEntry iteratorMethods[] = {
    {"__enter__", KV_CFUNC(iteratorEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(iteratorExit), METH_ARGTUPLE, "Close the scandir iterator."},
    {"close", KV_CFUNC(iteratorCloseMethod), METH_ZEROARGS, "close($self, /)\n--\n\nClose the scandir iterator."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry iteratorSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iteratorDealloc)},
    {Kv_tp_finalize, reinterpret_cast<void *>(iteratorFinalize)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iteratorNext)},
    {Kv_tp_methods, iteratorMethods},
    {0, nullptr},
};

KvType_Spec iteratorSpec = {"nt.ScandirIterator", static_cast<int32_t>(sizeof(ScandirIterator)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_FINALIZE | Kv_TPFLAGS_DISALLOW_INSTANTIATION |
                                Kv_TPFLAGS_IMMUTABLETYPE,
                            iteratorSlots};

}  // namespace

int scandirExecTypes(KvObject *module) noexcept {
    KvOSModuleState *state = stateOf(module);
    state->scandir_iterator_type = KvType_FromModuleAndSpec(module, &iteratorSpec, nullptr);
    if (!state->scandir_iterator_type) return -1;
    state->dir_entry_type = KvType_FromModuleAndSpec(module, &entrySpec, nullptr);
    if (!state->dir_entry_type) return -1;
    return KvModule_AddObjectRef(module, "DirEntry", state->dir_entry_type);
}

KvObject *ntScandir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *pathObj = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O:scandir", kwlist, &pathObj)) return nullptr;
    KvPathArg path;
    path.func_name = "scandir";
    path.allow_none = 1;
    if (!convertPathArg(pathObj, &path)) {
        releasePathArg(&path);
        return nullptr;
    }
    if (KvSys_Audit("os.scandir", "O", path.path_object) < 0) {
        releasePathArg(&path);
        return nullptr;
    }
    KvOSModuleState *state = stateOf(module);
    auto *it = reinterpret_cast<ScandirIterator *>(
        _KvObject_New(reinterpret_cast<KvTypeObject *>(state->scandir_iterator_type)));
    if (!it) {
        releasePathArg(&path);
        return nullptr;
    }
    // The record moves into the iterator; the caller's copy is left empty.
    it->dir_arg = path;
    path.wide_path = nullptr;
    path.path_object = nullptr;
    path.keep_alive = nullptr;
    it->dir = nullptr;
    it->exhausted = 1;   // the finalizer stays quiet until the directory is open
    it->host = nullptr;
    KvObject *self = reinterpret_cast<KvObject *>(it);
    char *host = hostPathOf(it->dir_arg);
    if (!host) {
        raiseWinError(3u, it->dir_arg.path_object);
        Kv_DECREF(self);
        return nullptr;
    }
    // The iterator keeps the host path, as long as the program's path is.
    it->host = host;
    kv::win::SweepTemporaryFiles();   // as a listing does
    it->dir = opendir(host);
    int err = errno;
    // A listing holds its folder, as a search handle does.
    if (it->dir) kv::win::PublishHeldDescriptor(dirfd(it->dir));
    if (!it->dir) {
        raiseWinError(winErrorOfListing(err, host), it->dir_arg.path_object);
        Kv_DECREF(self);
        return nullptr;
    }
    it->exhausted = 0;
    return self;
}

}  // namespace kv::nt
