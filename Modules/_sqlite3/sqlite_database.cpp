// Modules/_sqlite3/sqlite_database.cpp: whole-database operations of a connection: online
// backup, serialization to bytes and back, run-time limits, boolean configuration options and
// loading of extension libraries (through the Windows path layer).
#include "sqlite_internal.h"

#include "internal/signals.h"

#include "../../windows/winapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv::sqlite {
namespace {

Connection *asConn(KvObject *op) noexcept { return reinterpret_cast<Connection *>(op); }

const char *const kBackupKeywords[] = {"target", "pages", "progress", "name", "sleep", nullptr};
_KvArg_Parser backupParser = {nullptr, kBackupKeywords, "backup", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kNameKeywords[] = {"name", nullptr};
_KvArg_Parser serializeParser = {nullptr, kNameKeywords, "serialize", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kDeserializeKeywords[] = {"", "name", nullptr};
_KvArg_Parser deserializeParser = {nullptr, kDeserializeKeywords, "deserialize", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
const char *const kLoadKeywords[] = {"", "entrypoint", nullptr};
_KvArg_Parser loadParser = {nullptr, kLoadKeywords, "load_extension", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

constexpr int kFirstConfig = SQLITE_DBCONFIG_ENABLE_FKEY;
constexpr int kLastConfig = SQLITE_DBCONFIG_TRUSTED_SCHEMA;

bool checkConfigOp(int op) noexcept {
    if (op < kFirstConfig || op > kLastConfig) {
        KvErr_Format(KvExc_ValueError, "unknown config 'op': %d", op);
        return false;
    }
    return true;
}

/// Whether the source connection itself holds the write transaction that makes a backup step
/// answer busy or locked: only it could end that transaction, and it is busy backing up.
bool sourceHoldsWrite(Connection *source, const char *name) noexcept {
#if SQLITE_VERSION_NUMBER >= 3034000
    return sqlite3_txn_state(source->db, name) == SQLITE_TXN_WRITE;
#else
    (void)name;
    return !sqlite3_get_autocommit(source->db);
#endif
}

/// Waits `ms` milliseconds before the next backup step. On the main thread the wait also
/// ends on an interrupt, and pending signal handlers run before and after it. False with the
/// handler's exception set when one raised.
bool waitBeforeRetry(int ms) noexcept {
    void *event = _KvOS_IsMainThread() ? _KvOS_SigintEvent() : nullptr;
    // The event is cleared before the signals are looked at: an interrupt that comes after
    // the look sets it again and ends the wait. Cleared after the look, as it once was, an
    // interrupt in between (another thread raising it while this one let go of the lock)
    // was lost, and the wait ran its full length.
    if (event) win::ResetEvent(event);
    if (KvErr_CheckSignals() < 0) return false;
    if (ms < 0) ms = 0;
    Kv_BEGIN_ALLOW_THREADS
    if (event) {
        win::WaitForSingleObject(event, static_cast<DWORD>(ms));
    } else {
        sqlite3_sleep(ms);
    }
    Kv_END_ALLOW_THREADS
    return KvErr_CheckSignals() >= 0;
}

/// Ends a backup that stops early; the pending error stays.
void abandonBackup(sqlite3_backup *bck) noexcept {
    Kv_BEGIN_ALLOW_THREADS
    sqlite3_backup_finish(bck);
    Kv_END_ALLOW_THREADS
}

/// The host path of an extension library (malloc'd), or null with the error set.
char *extensionPath(Connection *self, KvObject *name) noexcept {
    Kv_wchar *wide = KvUnicode_AsWideCharString(name, nullptr);
    if (!wide) return nullptr;
    char *host = kv::win::HostPathFromWide(wide);
    KvMem_Free(wide);
    if (!host) {
        if (errno == ENOMEM) KvErr_NoMemory();
        else KvErr_Format(self->OperationalError, "%U: no such library on this machine",
                          name);
    }
    return host;
}

}  // namespace

KvObject *connBackup(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[5];
    if (!unpackArgs(&backupParser, args, nargs, nullptr, kwnames, 1, 1, 0, argv, 5)) return nullptr;
    ModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    if (!KvObject_IsInstance(argv[0], reinterpret_cast<KvObject *>(st->ConnectionType))) {
        if (!KvErr_Occurred()) _KvArg_BadArgument("backup", "argument 'target'", st->ConnectionType->tp_name, argv[0]);
        return nullptr;
    }
    Connection *target = asConn(argv[0]);
    int pages = -1;
    if (argv[1] && !intArg(argv[1], &pages)) return nullptr;
    KvObject *progress = argv[2] ? argv[2] : Kv_None;
    const char *name = "main";
    if (argv[3] && !(name = textArg(argv[3], "backup", "argument 'name'"))) return nullptr;
    double sleep = 0.25;
    if (argv[4]) {
        sleep = KvFloat_AsDouble(argv[4]);
        if (sleep == -1.0 && KvErr_Occurred()) return nullptr;
    }
    if (!checkThread(self)) return nullptr;
    int sleepMs = static_cast<int>(sleep * 1000.0);
    if (!checkConnection(self) || !checkConnection(target)) return nullptr;
    if (target == self) {
        KvErr_SetString(KvExc_ValueError, "target cannot be the same connection instance");
        return nullptr;
    }
    if (progress != Kv_None && !KvCallable_Check(progress)) {
        KvErr_SetString(KvExc_TypeError, "progress argument must be a callable");
        return nullptr;
    }
    if (pages == 0) pages = -1;
    // Both connections stay locked for the whole backup, the lower address first so that two
    // backups in opposite directions cannot wait for each other. The progress callable then
    // cannot close or replace either database under the backup (another thread waits).
    ConnLock firstLock(self < target ? self : target);
    ConnLock secondLock(self < target ? target : self);
    if (!firstLock.open() || !secondLock.open()) return nullptr;
    sqlite3_backup *bck;
    Kv_BEGIN_ALLOW_THREADS
    bck = sqlite3_backup_init(target->db, "main", self->db, name);
    Kv_END_ALLOW_THREADS
    if (!bck) {
        raiseFromDb(st, target->db);
        return nullptr;
    }
    int rc;
    do {
        Kv_BEGIN_ALLOW_THREADS
        rc = sqlite3_backup_step(bck, pages);
        Kv_END_ALLOW_THREADS
        if (progress != Kv_None) {
            Ref res{KvObject_CallFunction(progress, "iii", rc, sqlite3_backup_remaining(bck),
                                          sqlite3_backup_pagecount(bck))};
            if (!res) {
                abandonBackup(bck);
                return nullptr;
            }
        }
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            // Retrying cannot help while this very connection holds the lock (the progress
            // callable, run above, may have ended the transaction).
            if (sourceHoldsWrite(self, name)) {
                abandonBackup(bck);
                raiseSqliteError(self->OperationalError, rc,
                                 "cannot back up a database while its own connection holds an uncommitted write");
                return nullptr;
            }
            if (!waitBeforeRetry(sleepMs)) {
                abandonBackup(bck);
                return nullptr;
            }
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_backup_finish(bck);
    Kv_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        if (!raiseFromDb(st, target->db) && !KvErr_Occurred()) raiseFromCode(st, rc);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connSerialize(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[1];
    if (!unpackArgs(&serializeParser, args, nargs, nullptr, kwnames, 0, 0, 0, argv, 1)) return nullptr;
    const char *name = "main";
    if (argv[0] && !(name = textArg(argv[0], "serialize", "argument 'name'"))) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    sqlite3_int64 size = 0;
    unsigned char *data;
    bool copied = false;
    Kv_BEGIN_ALLOW_THREADS
    data = sqlite3_serialize(self->db, name, &size, SQLITE_SERIALIZE_NOCOPY);
    if (!data) {
        data = sqlite3_serialize(self->db, name, &size, 0);
        copied = data != nullptr;
    }
    Kv_END_ALLOW_THREADS
    if (!data) {
        KvErr_Format(self->OperationalError, "unable to serialize '%s'", name);
        return nullptr;
    }
    KvObject *res = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Kv_ssize_t>(size));
    if (copied) sqlite3_free(data);
    return res;
}

KvObject *connDeserialize(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[2];
    if (!unpackArgs(&deserializeParser, args, nargs, nullptr, kwnames, 1, 1, 0, argv, 2)) return nullptr;
    KvBufferView view{};
    const char *bytes;
    Kv_ssize_t len;
    bool haveView = false;
    if (KvUnicode_Check(argv[0])) {
        bytes = KvUnicode_AsUTF8AndSize(argv[0], &len);
        if (!bytes) return nullptr;
    } else {
        if (KvObject_GetBuffer(argv[0], &view, KvBUF_SIMPLE) < 0) return nullptr;
        haveView = true;
        bytes = static_cast<const char *>(view.data);
        len = view.byte_len;
    }
    // The data is converted before the schema name, in parameter order.
    const char *name = "main";
    if (argv[1] && !(name = textArg(argv[1], "deserialize", "argument 'name'"))) {
        if (haveView) KvBuffer_Release(&view);
        return nullptr;
    }
    KvObject *result = nullptr;
    // Replacing the database closes the b-tree that statements and BLOB handles read: none
    // may be running below us, and idle ones are let go of first.
    if (!checkNotInOwnCallback(self, "replace")) {
        if (haveView) KvBuffer_Release(&view);
        return nullptr;
    }
    ConnLock lock(self);
    if (checkUsable(self) && lock.open()) {
        auto *mem = static_cast<unsigned char *>(sqlite3_malloc64(static_cast<sqlite3_uint64>(len)));
        if (!mem) {
            KvErr_NoMemory();
        } else {
            closeBlobs(self);
            // Cursors still holding one of the statements reset below find out by the changed
            // generation.
            self->generation++;
            sqlite3 *db = self->db;
            int rc;
            Kv_BEGIN_ALLOW_THREADS
            std::memcpy(mem, bytes, static_cast<size_t>(len));
            for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
                if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
            rc = sqlite3_deserialize(db, name, mem, len, len,
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
            Kv_END_ALLOW_THREADS
            if (rc != SQLITE_OK) {
                if (!raiseFromDb(self->state, self->db) && !KvErr_Occurred()) raiseFromCode(self->state, rc);
            } else {
                result = Kv_NEWREF(Kv_None);
            }
        }
    }
    if (haveView) KvBuffer_Release(&view);
    return result;
}

KvObject *connSetLimit(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Connection *self = asConn(op);
    if (!_KvArg_CheckPositional("setlimit", nargs, 2, 2)) return nullptr;
    int category, limit;
    if (!intArg(args[0], &category) || !intArg(args[1], &limit)) return nullptr;
    if (!checkUsable(self)) return nullptr;
    int old = sqlite3_limit(self->db, category, limit);
    if (old < 0) {
        KvErr_SetString(self->ProgrammingError, "'category' is out of bounds");
        return nullptr;
    }
    return KvLong_FromLong(old);
}

KvObject *connGetLimit(KvObject *op, KvObject *arg) noexcept {
    Connection *self = asConn(op);
    int category;
    if (!intArg(arg, &category)) return nullptr;
    if (!checkUsable(self)) return nullptr;
    int value = sqlite3_limit(self->db, category, -1);
    if (value < 0) {
        KvErr_SetString(self->ProgrammingError, "'category' is out of bounds");
        return nullptr;
    }
    return KvLong_FromLong(value);
}

KvObject *connSetConfig(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Connection *self = asConn(op);
    if (!_KvArg_CheckPositional("setconfig", nargs, 1, 2)) return nullptr;
    int cfg, enable = 1;
    if (!intArg(args[0], &cfg)) return nullptr;
    if (nargs > 1 && (enable = KvObject_IsTrue(args[1])) < 0) return nullptr;
    if (!checkUsable(self) || !checkConfigOp(cfg)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    int actual = 0;
    int rc = sqlite3_db_config(self->db, cfg, enable, &actual);
    if (rc != SQLITE_OK) {
        if (!raiseFromDb(self->state, self->db) && !KvErr_Occurred()) raiseFromCode(self->state, rc);
        return nullptr;
    }
    if (actual != enable) {
        KvErr_SetString(self->state->OperationalError, "Unable to set config");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connGetConfig(KvObject *op, KvObject *arg) noexcept {
    Connection *self = asConn(op);
    int cfg;
    if (!intArg(arg, &cfg)) return nullptr;
    if (!checkUsable(self) || !checkConfigOp(cfg)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    int actual = 0;
    int rc = sqlite3_db_config(self->db, cfg, -1, &actual);
    if (rc != SQLITE_OK) {
        if (!raiseFromDb(self->state, self->db) && !KvErr_Occurred()) raiseFromCode(self->state, rc);
        return nullptr;
    }
    return KvBool_FromLong(actual);
}

KvObject *connEnableLoadExtension(KvObject *op, KvObject *arg) noexcept {
    Connection *self = asConn(op);
    int enable = KvObject_IsTrue(arg);
    if (enable < 0) return nullptr;
    if (KvSys_Audit("sqlite3.enable_load_extension", "OO", op, enable ? Kv_True : Kv_False) < 0) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    if (sqlite3_enable_load_extension(self->db, enable) != SQLITE_OK) {
        KvErr_SetString(self->OperationalError, "Error enabling load extension");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connLoadExtension(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[2];
    if (!unpackArgs(&loadParser, args, nargs, nullptr, kwnames, 1, 1, 0, argv, 2)) return nullptr;
    if (!textArg(argv[0], "load_extension", "argument 1")) return nullptr;
    const char *entry = nullptr;
    if (argv[1] && argv[1] != Kv_None) {
        if (!KvUnicode_Check(argv[1])) {
            _KvArg_BadArgument("load_extension", "argument 'entrypoint'", "str or None", argv[1]);
            return nullptr;
        }
        if (!(entry = _KvUnicode_AsUTF8NoNUL(argv[1]))) return nullptr;
    }
    if (KvSys_Audit("sqlite3.load_extension", "OO", op, argv[0]) < 0) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    char *path = extensionPath(self, argv[0]);
    if (!path) return nullptr;
    char *errmsg = nullptr;
    int rc = sqlite3_load_extension(self->db, path, entry, &errmsg);
    free(path);
    if (rc != SQLITE_OK) {
        KvErr_SetString(self->OperationalError, errmsg ? errmsg : "unknown error");
        sqlite3_free(errmsg);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

}  // namespace kv::sqlite
