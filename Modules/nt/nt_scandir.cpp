// Modules/nt/nt_scandir.cpp: reading a folder — nt.listdir, and nt.scandir with its two types.
// Both run the directory search over "*.*" in the folder's absolute path. A DirEntry keeps
// the file information the search gave for it, so its type tests need no further call
// except to follow a symbolic link or to read the file identifier.

#include "nt_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "internal/lock.h"
#include "internal/typing.h"
#include "structmember.h"
#include "../windows/winapi.h"

namespace kv::nt {
namespace {

// Lists folders through the Windows directory search, at once as a list of names or step by step
// as DirEntry objects. ntScandir starts the search and leaves its first result pending in a
// ScandirIterator; iteratorNext copies a result out under the iterator's lock, and makeEntry
// builds an entry that does not depend on the iterator. iteratorClose may be called repeatedly and
// from several threads: it sets `exhausted` first, and the thread that gets the lock closes the
// handle. joinSearchPattern builds both the search patterns and the entry paths.
struct ScandirIterator {
    KvObject ob_base;
    // Moved in by ntScandir and read by makeEntry for each result. A null wide_path stands for the
    // current folder.
    KvPathArg dir_arg;
    HANDLE find_handle;                   // INVALID_HANDLE_VALUE when none or closed
    kv::win::WIN32_FIND_DATAW find_data;  // the search's current entry
    int first_pending;                    // find_data holds the first entry, not yet returned
    KvMutex lock;                         // guards the three fields above
    uint8_t exhausted;                    // atomic: closed, at the end, failed, or not started
};

struct DirEntry {
    KvObject ob_base;
    // Like `path`, a str, or bytes when scandir was given a bytes path.
    KvObject *name;
    KvObject *path;
    // The result of following links; lstat_cache is the entry's own. Each is null until first
    // asked for, and for an entry that is not a link both hold the same object.
    KvObject *stat_cache;
    KvObject *lstat_cache;
    // Taken from the search result, so it describes the entry as the search saw it and does not
    // follow later changes.
    KvStatRecord find_stat;
    // The two halves of the file identifier mean something once ino_known is 1; makeEntry leaves
    // them unknown and entryInode fills them.
    uint64_t ino_low;
    uint64_t ino_high;
    int ino_known;
};

constexpr uint32_t kAttrDirectory = 0x10;

bool isLink(const DirEntry *e) noexcept { return (e->find_stat.st_mode & KV_S_IFMT) == KV_S_IFLNK; }

// Matches "." and ".." alone; ".git" and "..x" are ordinary names. Each character is read after
// the one before it proved not to be the terminator, so a short name is not overrun.
bool isDotName(const Kv_wchar *name) noexcept {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// Names come back as bytes just when the caller passed bytes. With no path given there is nothing
// to imitate, and the result is str.
bool bytesMode(const KvPathArg &path) noexcept {
    return path.wide_path && path.path_object && KvBytes_Check(path.path_object);
}

}  // namespace

// Has three outcomes: 0 with *out set, to be freed with KvMem_RawFree; 0 with *out null when
// memory ran out; -1 with the Windows last error set. No exception is raised here, so callers must
// test for all three.
int absolutePathWide(const Kv_wchar *path, Kv_wchar **out) noexcept {
    *out = nullptr;
    Kv_wchar small[260];
    // When the result fits, the return value leaves out the terminator; when it does not, it is
    // the size needed with the terminator. A 40-character path gives 40, and 41 units are copied;
    // a 300-character path gives 301, the exact size of the second buffer.
    DWORD n = kv::win::GetFullPathNameW(path, 260, small, nullptr);
    if (n == 0) return -1;
    if (n < 260) {
        *out = static_cast<Kv_wchar *>(KvMem_RawMalloc((n + 1) * sizeof(Kv_wchar)));
        if (*out) memcpy(*out, small, (n + 1) * sizeof(Kv_wchar));
        return 0;
    }
    Kv_wchar *big = static_cast<Kv_wchar *>(KvMem_RawMalloc(static_cast<size_t>(n) * sizeof(Kv_wchar)));
    if (!big) return 0;
    DWORD got = kv::win::GetFullPathNameW(path, n, big, nullptr);
    // The current folder can change between the two calls, so a relative path may need more room
    // than was first reported.
    if (got == 0 || got >= n) {
        KvMem_RawFree(big);
        if (got >= n) kv::win::SetLastError(ERROR_INVALID_PARAMETER);   // it grew meanwhile
        return -1;
    }
    *out = big;
    return 0;
}

namespace {

// The folder (null: ".") joined with `tail`, made absolute first when asked; a memory-domain
// string, or null with the error set.
Kv_wchar *joinSearchPattern(const Kv_wchar *dir, const Kv_wchar *tail, bool makeAbsolute) noexcept {
    static const Kv_wchar kDot[] = u".";
    if (!dir) dir = kDot;
    size_t dirLength = 0, tailLength = 0;
    while (dir[dirLength]) dirLength++;
    while (tail[tailLength]) tailLength++;
    // An empty folder string gives an empty result without the tail. A null folder has already
    // become "." and does not come here.
    if (dirLength == 0) {
        auto *empty = static_cast<Kv_wchar *>(KvMem_Malloc(sizeof(Kv_wchar)));
        if (!empty) {
            KvErr_NoMemory();
            return nullptr;
        }
        empty[0] = 0;
        return empty;
    }
    Kv_wchar *absolute = nullptr;
    bool longPrefix = dirLength >= 4 && dir[0] == u'\\' && dir[1] == u'\\' && dir[2] == u'?' && dir[3] == u'\\';
    if (makeAbsolute && !longPrefix) {
        if (absolutePathWide(dir, &absolute) < 0) {
            raiseWinError(kv::win::GetLastError(), nullptr);
            return nullptr;
        }
        if (!absolute) {
            KvErr_NoMemory();
            return nullptr;
        }
        dir = absolute;
        // The absolute path has its own length; the old one would cut it short or read past its
        // end.
        for (dirLength = 0; dir[dirLength];) dirLength++;
    }
    // Two units on top of both lengths: one for a possible separator, one for the terminator.
    // C:\data with *.* needs 7 + 1 + 3 + 1 = 12.
    auto *out = static_cast<Kv_wchar *>(KvMem_Malloc((dirLength + tailLength + 2) * sizeof(Kv_wchar)));
    if (out) {
        memcpy(out, dir, dirLength * sizeof(Kv_wchar));
        size_t n = dirLength;
        Kv_wchar last = dir[dirLength - 1];
        // No separator follows a slash or a colon. "C:\" gives C:\x, and the drive-relative "C:"
        // gives C:x, which an added backslash would move to the root of the drive.
        if (last != u'\\' && last != u'/' && last != u':') out[n++] = u'\\';
        memcpy(out + n, tail, (tailLength + 1) * sizeof(Kv_wchar));
    } else {
        KvErr_NoMemory();
    }
    // `dir` points into this block when the path was made absolute, so it must live until the copy
    // is done.
    if (absolute) KvMem_RawFree(absolute);
    return out;
}

constexpr Kv_wchar kEveryName[] = u"*.*";

// ---- DirEntry ----

void entryDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<DirEntry *>(op);
    // Read before tp_free, since `op` is gone afterwards. An instance of a heap type owns a
    // reference to its type, which is given up last.
    KvTypeObject *type = KV_TYPE(op);
    // The fields may be null: makeEntry drops half-built entries through here, and the caches are
    // filled on demand.
    Kv_XDECREF(self->name);
    Kv_XDECREF(self->path);
    Kv_XDECREF(self->stat_cache);
    Kv_XDECREF(self->lstat_cache);
    type->tp_free(op);
    Kv_DECREF(type);
}

// An entry keeps no pointer to its module; the type, created with the module, leads back to it.
KvObject *moduleOfEntry(KvObject *self) noexcept { return KvType_GetModule(KV_TYPE(self)); }

// The stat of the entry's path, following links when asked: 0, or -1 with OSError set.
int statEntryPath(DirEntry *self, bool traverse, bool withoutLock, KvStatRecord *st) noexcept {
    KvObject *text = nullptr;
    if (!KvUnicode_FSDecoder(self->path, &text)) return -1;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text, nullptr);
    Kv_DECREF(text);
    if (!wide) return -1;
    int rc;
    DWORD err = 0;
    // Both branches read the last error straight after statPath, before the interpreter lock or
    // KvMem_Free can replace it.
    if (withoutLock) {
        Kv_BEGIN_ALLOW_THREADS
        rc = statPath(wide, st, traverse);
        err = kv::win::GetLastError();
        Kv_END_ALLOW_THREADS
    } else {
        rc = statPath(wide, st, traverse);
        err = kv::win::GetLastError();
    }
    KvMem_Free(wide);
    if (rc < 0) raiseWinError(err, self->path);
    return rc;
}

// Returns a new reference. The disk is asked just for a link that is to be followed, and after a
// success the cached object is returned even if the target has changed since. A failure is not
// cached, so the next call tries again.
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
        if (statEntryPath(self, true, true, &st) < 0) return nullptr;
        self->stat_cache = makeStatResult(module, st);
        if (!self->stat_cache) return nullptr;
    }
    return Kv_NewRef(self->stat_cache);
}
// 1, 0, or -1 with the error set.
int entryTestMode(DirEntry *self, bool follow, unsigned modeBits) noexcept {
    // For a link, find_stat describes the link itself, so without following it the answer is 0 for
    // both the file and the directory test.
    if (isLink(self)) {
        if (!follow) return 0;
        KvObject *st = entryGetStat(self, true);
        if (!st) {
            // A link whose target is missing is neither file nor directory, which is an answer and
            // not an error. Other failures, such as denied access, go to the caller.
            if (KvErr_ExceptionMatches(KvExc_FileNotFoundError)) {
                KvErr_Clear();
                return 0;
            }
            return -1;
        }
        KvObject *module = moduleOfEntry(reinterpret_cast<KvObject *>(self));
        // The mode is read from the result object because a cached result leaves no KvStatRecord
        // to look at.
        KvObject *mode = module ? KvObject_GetAttr(st, stateOf(module)->st_mode_name) : nullptr;
        Kv_DECREF(st);
        if (!mode) return -1;
        long value = KvLong_AsLong(mode);
        Kv_DECREF(mode);
        if (value == -1 && KvErr_Occurred()) return -1;
        // Compares the whole type field, so a link to something that is neither a regular file nor
        // a directory gives 0 for both tests.
        return (static_cast<unsigned long>(value) & KV_S_IFMT) == modeBits;
    }
    // Anything that is not a directory counts as a file, as the search reports it.
    return (modeBits == KV_S_IFDIR) == ((self->find_stat.st_file_attributes & kAttrDirectory) != 0);
}

int followArg(KvObject *args, KvObject *kwargs, const char *format, bool *follow) noexcept {
    static const char *const kwlist[] = {"follow_symlinks", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &obj)) return -1;
    // Links are followed when the argument is absent. Any object is accepted and judged by its
    // truth, and that test can itself raise.
    int truth = obj ? KvObject_IsTrue(obj) : 1;
    if (truth < 0) return -1;
    *follow = truth != 0;
    return 0;
}

KvObject *entryIsDir(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    bool follow = true;
    // "$" makes the argument keyword-only, so is_dir(False) is refused while
    // is_dir(follow_symlinks=False) works.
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

// Asks the file system once, for the entry itself and not for a link's target, and answers from
// the stored halves afterwards. A failed call leaves ino_known at 0, so the next one asks again.
KvObject *entryInode(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<DirEntry *>(op);
    if (!self->ino_known) {
        KvStatRecord st;
        if (statEntryPath(self, false, false, &st) < 0) return nullptr;
        self->ino_low = st.st_ino;
        self->ino_high = st.st_ino_high;
        self->ino_known = 1;
    }
    if (!self->ino_high) return KvLong_FromUnsignedLongLong(self->ino_low);
    // Computes high * 2^64 + low with number objects, as the value exceeds 64 bits: high 1 and low
    // 5 give 18446744073709551621. Once a step yields null the later ones are skipped, and `sum`
    // is null with that step's exception.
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

// Lets an entry be passed where a path is expected, in the same str or bytes form as its `path`
// member.
KvObject *entryFspath(KvObject *op, KvObject *) noexcept {
    return Kv_NewRef(reinterpret_cast<DirEntry *>(op)->path);
}

KvObject *entryRepr(KvObject *op) noexcept {
    return KvUnicode_FromFormat("<DirEntry %R>", reinterpret_cast<DirEntry *>(op)->name);
}

// The flags must agree with each function's parameters: those with METH_KWARGS receive a third
// argument, the keyword dict, which may be null.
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

// Read-only, because later stat and inode calls work from `path` and would otherwise describe a
// different file than find_stat does.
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

// Direct instantiation is off, so entries come from makeEntry, which fills every field the methods
// rely on.
KvType_Spec entrySpec = {"nt.DirEntry", static_cast<int32_t>(sizeof(DirEntry)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_DISALLOW_INSTANTIATION | Kv_TPFLAGS_IMMUTABLETYPE,
                         entrySlots};

// The entry for one search result; null with the error set.
KvObject *makeEntry(KvObject *module, const KvPathArg &dirArg, const kv::win::WIN32_FIND_DATAW &data) noexcept {
    KvOSModuleState *state = stateOf(module);
    auto *e = reinterpret_cast<DirEntry *>(_KvObject_New(reinterpret_cast<KvTypeObject *>(state->dir_entry_type)));
    if (!e) return nullptr;
    // The new object's own fields are not initialized, so the pointers must be null before any
    // failure below can run entryDealloc.
    e->name = e->path = e->stat_cache = e->lstat_cache = nullptr;
    e->ino_low = e->ino_high = 0;
    e->ino_known = 0;
    KvObject *self = reinterpret_cast<KvObject *>(e);
    bool asBytes = bytesMode(dirArg);
    e->name = pathInMode(KvUnicode_FromWideChar(data.cFileName, -1), asBytes);
    // The folder is joined as the caller wrote it, not made absolute: "src" gives src\a.txt, and
    // no path gives .\a.txt.
    Kv_wchar *joined = e->name ? joinSearchPattern(dirArg.wide_path, data.cFileName, false) : nullptr;
    if (joined) {
        e->path = pathInMode(KvUnicode_FromWideChar(joined, -1), asBytes);
        KvMem_Free(joined);
    }
    // One test covers a failed name, join or path, since each of them leaves `path` null.
    if (!e->path) {
        Kv_DECREF(self);
        return nullptr;
    }
    statFromFindData(data, &e->find_stat);
    e->find_stat.st_ctime_t = e->find_stat.st_birthtime_t;   // the creation time, as for names
    return self;
}

// ---- ScandirIterator ----

void iteratorClose(ScandirIterator *it) noexcept {
    // The mark must be set before the lock is tried. If the try fails, the thread holding the lock
    // tests the mark after unlocking and finds it; in the other order both could miss each other
    // and leave the handle open.
    __atomic_store_n(&it->exhausted, 1, __ATOMIC_SEQ_CST);
    // A thread inside a step holds the lock; it sees the mark and closes the search itself.
    if (_KvMutex_LockTimed(&it->lock, 0, _Kv_LOCK_DONT_DETACH) != KvLock_ACQUIRED) return;
    // Swapping the handle out under the lock means one caller closes it, while later ones find
    // INVALID_HANDLE_VALUE and return.
    HANDLE h = it->find_handle;
    it->find_handle = INVALID_HANDLE_VALUE;
    KvMutex_Unlock(&it->lock);
    if (h == INVALID_HANDLE_VALUE) return;
    Kv_BEGIN_ALLOW_THREADS
    kv::win::FindClose(h);
    Kv_END_ALLOW_THREADS
}

KvObject *iteratorNext(KvObject *op) noexcept {
    auto *it = reinterpret_cast<ScandirIterator *>(op);
    kv::win::WIN32_FIND_DATAW found;
    bool have = false;
    DWORD err = 0;
    // Held for the whole step, since FindNextFileW runs with the interpreter lock released and a
    // second thread could otherwise overwrite find_data.
    KvMutex_Lock(&it->lock);
    while (it->find_handle != INVALID_HANDLE_VALUE && !__atomic_load_n(&it->exhausted, __ATOMIC_SEQ_CST)) {
        // FindFirstFileW has already delivered one result, so the first turn uses that; asking for
        // the next would lose it.
        if (!it->first_pending) {
            BOOL ok;
            Kv_BEGIN_ALLOW_THREADS
            ok = kv::win::FindNextFileW(it->find_handle, &it->find_data);
            if (!ok) err = kv::win::GetLastError();
            Kv_END_ALLOW_THREADS
            if (!ok) break;
        }
        it->first_pending = 0;
        if (!isDotName(it->find_data.cFileName)) {
            // Copied out because another thread may overwrite find_data as soon as the lock is
            // free.
            found = it->find_data;
            have = true;
            break;
        }
    }
    KvMutex_Unlock(&it->lock);
    if (have) {
        // A close that came during this step could not get the lock and left the handle to this
        // thread. The entry already found is still returned.
        if (__atomic_load_n(&it->exhausted, __ATOMIC_SEQ_CST)) iteratorClose(it);
        KvObject *module = KvType_GetModule(KV_TYPE(op));
        KvObject *entry = module ? makeEntry(module, it->dir_arg, found) : nullptr;
        // An entry that cannot be built ends the iteration; its exception stays set, and later
        // calls find the search closed.
        if (!entry) iteratorClose(it);
        return entry;
    }
    // `err` is still 0 when the iterator was already closed. Null without an exception then simply
    // ends the loop, as it does after the last entry.
    if (err && err != ERROR_NO_MORE_FILES) raiseWinError(err, it->dir_arg.path_object);
    iteratorClose(it);
    return nullptr;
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
    // The finalizer can run while another exception is pending; it is set aside here and put back
    // at the end so that the warning cannot replace it.
    KvObject *saved = KvErr_GetRaisedException();
    // Must be read before iteratorClose, which sets the mark. An iterator that reached its end or
    // failed was closed by iteratorNext and gives no warning.
    bool wasOpen = !__atomic_load_n(&it->exhausted, __ATOMIC_SEQ_CST);
    iteratorClose(it);
    // The call fails when a filter turns the warning into an error. A finalizer has no caller to
    // raise to, so that error is reported as unraisable.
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
    // The warning passes the iterator to other code, which may keep a reference; the object then
    // lives on and must not be freed.
    if (KvObject_CallFinalizerFromDealloc(op) < 0) return;   // resurrected
    auto *it = reinterpret_cast<ScandirIterator *>(op);
    KvTypeObject *type = KV_TYPE(op);
    // This and the next release repeat the finalizer's steps, so both must accept a handle already
    // closed and a record already emptied.
    iteratorClose(it);
    releasePathArg(&it->dir_arg);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvMethodEntry iteratorMethods[] = {
    {"__enter__", KV_CFUNC(iteratorEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(iteratorExit), METH_ARGTUPLE, "Close the scandir iterator."},
    {"close", KV_CFUNC(iteratorCloseMethod), METH_ZEROARGS, "close($self, /)\n--\n\nClose the scandir iterator."},
    {nullptr, nullptr, 0, nullptr},
};

// KvObject_SelfIter makes the iterator its own iterable, so a second loop over it goes on where
// the first stopped.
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

// The names of the folder the record names (the current one for None).
KvObject *listDirectory(const KvPathArg &path) noexcept {
    // Decided once for the whole list, so names are not a mix of str and bytes.
    bool asBytes = bytesMode(path);
    Kv_wchar *pattern = joinSearchPattern(path.wide_path, kEveryName, true);
    if (!pattern) return nullptr;
    KvObject *list = KvList_New(0);
    kv::win::WIN32_FIND_DATAW data;
    HANDLE search = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    if (list) {
        Kv_BEGIN_ALLOW_THREADS
        search = kv::win::FindFirstFileNamesW(pattern, &data);   // names alone: nothing else is kept
        if (search == INVALID_HANDLE_VALUE) err = kv::win::GetLastError();
        Kv_END_ALLOW_THREADS
        // Nothing at all found is an empty folder; any other failure names the folder.
        if (search == INVALID_HANDLE_VALUE && err != ERROR_FILE_NOT_FOUND) {
            Kv_CLEAR(list);
            raiseWinError(err, path.path_object);
        }
    }
    // The result of FindFirstFileNamesW is handled before the next is requested. `list` doubles as
    // the error state: null means an exception is set.
    while (search != INVALID_HANDLE_VALUE && list) {
        if (!isDotName(data.cFileName)) {
            KvObject *name = pathInMode(KvUnicode_FromWideChar(data.cFileName, -1), asBytes);
            // The list holds its own reference to the name, so the local one is released whether
            // or not the append worked.
            if (!name || KvList_Append(list, name) < 0) Kv_CLEAR(list);
            Kv_XDECREF(name);
            if (!list) break;
        }
        BOOL more;
        Kv_BEGIN_ALLOW_THREADS
        more = kv::win::FindNextFileW(search, &data);
        if (!more) err = kv::win::GetLastError();
        Kv_END_ALLOW_THREADS
        if (more) continue;
        // A search that breaks off midway discards the names gathered so far; the caller gets an
        // exception rather than a partial list.
        if (err != ERROR_NO_MORE_FILES) {
            Kv_CLEAR(list);
            raiseWinError(err, path.path_object);
        }
        break;
    }
    // The handle is closed on the error paths too. A failure to close is raised just while the
    // list still exists, so it does not replace an earlier exception.
    if (search != INVALID_HANDLE_VALUE && !kv::win::FindClose(search) && list) {
        Kv_CLEAR(list);
        raiseWinError(kv::win::GetLastError(), path.path_object);
    }
    KvMem_Free(pattern);
    return list;
}

// Reads the optional path argument of listdir and scandir; 0, or -1 with the error set (the
// record then released).
int optionalPath(KvObject *args, KvObject *kwargs, const char *format, const char *func, KvPathArg *path) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *pathObj = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &pathObj)) return -1;
    // Both fields are read by convertPathArg, so they must be set before it is called.
    path->func_name = func;
    path->allow_none = 1;
    if (convertPathArg(pathObj, path)) return 0;
    releasePathArg(path);
    return -1;
}

}  // namespace

int scandirExecTypes(KvObject *module) noexcept {
    KvOSModuleState *state = stateOf(module);
    // Both types go into the module state, where ntScandir and makeEntry fetch them. DirEntry
    // alone is also added to the module under a name.
    state->scandir_iterator_type = KvType_FromModuleAndSpec(module, &iteratorSpec, nullptr);
    if (!state->scandir_iterator_type) return -1;
    state->dir_entry_type = KvType_FromModuleAndSpec(module, &entrySpec, nullptr);
    if (!state->dir_entry_type) return -1;
    return KvModule_AddObjectRef(module, "DirEntry", state->dir_entry_type);
}

KvObject *ntListdir(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    KvPathArg path;
    if (optionalPath(args, kwargs, "|O:listdir", "listdir", &path) < 0) return nullptr;
    // The audit event comes before the folder is touched; a hook that raises leaves it unread, and
    // the path is released either way.
    KvObject *result = KvSys_Audit("os.listdir", "O", path.path_object) < 0 ? nullptr : listDirectory(path);
    releasePathArg(&path);
    return result;
}

KvObject *ntScandir(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    KvPathArg path;
    if (optionalPath(args, kwargs, "|O:scandir", "scandir", &path) < 0) return nullptr;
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
    // Every field that iteratorDealloc and the finalizer look at must be set before the first
    // Kv_DECREF(self) below, as the object's memory comes uninitialized.
    it->lock = KvMutex{};
    it->exhausted = 1;   // the finalizer stays quiet until the search has begun
    it->find_handle = INVALID_HANDLE_VALUE;
    it->first_pending = 1;
    // The record moves into the iterator; the caller's copy is left empty.
    it->dir_arg = path;
    // Two records would otherwise own the same path; from here on the iterator alone releases it,
    // also on the error returns below.
    path.wide_path = nullptr;
    path.path_object = nullptr;
    path.keep_alive = nullptr;
    KvObject *self = reinterpret_cast<KvObject *>(it);
    Kv_wchar *pattern = joinSearchPattern(it->dir_arg.wide_path, kEveryName, true);
    if (!pattern) {
        Kv_DECREF(self);
        return nullptr;
    }
    DWORD err = 0;
    Kv_BEGIN_ALLOW_THREADS
    it->find_handle = kv::win::FindFirstFileW(pattern, &it->find_data);
    if (it->find_handle == INVALID_HANDLE_VALUE) err = kv::win::GetLastError();
    Kv_END_ALLOW_THREADS
    KvMem_Free(pattern);
    // Any failure to start is raised here, file-not-found included, whereas listDirectory takes
    // that one as an empty folder.
    if (it->find_handle == INVALID_HANDLE_VALUE) {
        raiseWinError(err, it->dir_arg.path_object);
        Kv_DECREF(self);
        return nullptr;
    }
    // From now on an iterator dropped without being closed or run to its end gives the
    // ResourceWarning.
    __atomic_store_n(&it->exhausted, 0, __ATOMIC_SEQ_CST);
    return self;
}

}  // namespace kv::nt
