// Modules/_sqlite3/sqlite_connection.cpp: the Connection type: opening a database (through the
// Windows path layer), the transaction policy of the three autocommit modes, the statement
// cache, closing, and the checks every other object of the module runs through its connection.
#include "sqlite_internal.h"

#include "internal/alloc_guard.h"
#include "internal/codecs.h"
#include "../../windows/winapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kv::sqlite {

namespace {

const char kLevelEmpty[] = "";
const char kLevelDeferred[] = "DEFERRED";
const char kLevelImmediate[] = "IMMEDIATE";
const char kLevelExclusive[] = "EXCLUSIVE";
// The entries have static storage, so Connection::isolation_level can point at one of them without
// owning or freeing anything.
const char *const kLevels[] = {kLevelEmpty, kLevelDeferred, kLevelImmediate, kLevelExclusive};

Connection *asConn(KvObject *op) noexcept { return reinterpret_cast<Connection *>(op); }

/// Converts an isolation level argument; false with the error set.
bool isolationFromObject(KvObject *value, const char **out) noexcept {
    if (value == Kv_None) {
        *out = nullptr;
        return true;
    }
    if (!KvUnicode_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "isolation_level must be str or None");
        return false;
    }
    const char *text = _KvUnicode_AsUTF8NoNUL(value);
    if (!text) return false;
    // The comparison ignores case, so "immediate" matches the third entry and is stored as
    // "IMMEDIATE", which is also the spelling that the isolation_level getter then reports.
    for (const char *level : kLevels) {
        if (sqlite3_stricmp(text, level) == 0) {
            *out = level;
            return true;
        }
    }
    KvErr_SetString(KvExc_ValueError,
                    "isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE'");
    return false;
}

// Accepts True, False or the integer kAutocommitLegacy and writes the matching mode to *out.
// Whatever else is passed ends in the one ValueError at the bottom, whether its type or its value
// is wrong.
bool autocommitFromObject(KvObject *value, int *out) noexcept {
    // The two booleans are matched by identity, before the integer test, so the integers 1 and 0
    // do not stand in for True and False here.
    if (value == Kv_True) {
        *out = kAutocommitOn;
        return true;
    }
    if (value == Kv_False) {
        *out = kAutocommitOff;
        return true;
    }
    if (KvLong_Check(value)) {
        int v = KvLong_AsInt(value);
        // A return of -1 is ambiguous: it can be the value itself or a failed conversion. When an
        // error is pending it is dropped, so that the caller sees the ValueError below instead of
        // a conversion error.
        if (v == -1 && KvErr_Occurred()) KvErr_Clear();
        else if (v == kAutocommitLegacy) {
            *out = kAutocommitLegacy;
            return true;
        }
    }
    KvErr_SetString(KvExc_ValueError, "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL");
    return false;
}

/// Percent-decodes a URI path component.
std::string percentDecode(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // An escape counts only when two hex digits follow it inside the string. "%41" gives 4 *
        // 16 + 1 = 65, the letter A, while a trailing "%4" or a "%zz" fails the test and is copied
        // as it stands.
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            // Together with the loop's own increment this moves past all three characters of the
            // escape. Decoded output is not scanned again, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

/// A Windows path (file-system encoding) as the host path; false with the error set when it
/// is no text or names nothing on this machine. The copies may throw bad_alloc (see databaseName).
bool hostPath(ModuleState *st, const std::string &winPath, std::string *out) {
    // These two names stand for databases without a file of the program's choosing, a temporary
    // one and one in memory, so they must reach SQLite unchanged and not be turned into paths.
    if (winPath.empty() || winPath == ":memory:") {
        *out = winPath;
        return true;
    }
    // Decoded as the file-system encoding decodes, so a name means what it means to nt.
    Ref text{KvUnicode_DecodeFSDefaultAndSize(winPath.data(), static_cast<Kv_ssize_t>(winPath.size()))};
    if (!text) return false;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text.get(), nullptr);
    if (!wide) return false;
    char *host = kv::win::HostPathFromWide(wide);
    KvMem_Free(wide);
    if (!host) {
        // Running out of memory is reported as MemoryError; other failures to map the name are
        // reported the way SQLite reports a file it cannot open.
        if (errno == ENOMEM) {
            KvErr_NoMemory();
            return false;
        }
        raiseSqliteError(st->OperationalError, SQLITE_CANTOPEN, "unable to open database file");
        return false;
    }
    // The copy can throw, and host is a plain C allocation that no destructor would release.
    // Turning the exception into a false result here lets control reach the free below on both
    // outcomes.
    bool stored = kv::growOrNoMemory([&] { *out = host; });
    free(host);
    return stored;
}

/// The name SQLite opens for `database`: a Windows path becomes the host path; a "file:" URI
/// keeps its authority and query and has only its path converted. The copies may throw
/// bad_alloc: the name is the program's, of any length.
bool composeName(ModuleState *st, const char *database, bool uri, std::string *out) {
    {
        // With uri set, "file:/C:/data/a%20b.db?mode=ro" is split into the path
        // "/C:/data/a%20b.db" and the tail "?mode=ro". The path is decoded, loses its leading
        // slash and is converted as "C:/data/a b.db"; the host path that comes back is escaped
        // again and put between "file:" and the tail.
        std::string name = database;
        // Without uri a name that starts with "file:" is an ordinary file name. With uri a name
        // lacking that prefix is still a plain path, which is also how SQLite reads it when
        // SQLITE_OPEN_URI is set.
        if (!uri || name.compare(0, 5, "file:") != 0) return hostPath(st, name, out);
        std::string rest = name.substr(5), authority, tail;
        // The query or fragment has to be cut off before decoding. Otherwise an escaped "%3F" in
        // the path would decode to a question mark and be taken for the start of the query.
        size_t q = rest.find_first_of("?#");
        if (q != std::string::npos) {
            tail = rest.substr(q);
            rest.erase(q);
        }
        // An authority runs from the two slashes to the next one: "//localhost/C:/x" gives
        // "localhost" and "/C:/x". In "///C:/x" the next slash is found at index 2, so the
        // authority is empty and the path is again "/C:/x". hasAuthority remembers the difference
        // between an empty authority and none, so that the slashes are put back.
        bool hasAuthority = rest.compare(0, 2, "//") == 0;
        if (hasAuthority) {
            size_t slash = rest.find('/', 2);
            // Without a further slash the authority takes the rest of the string and the path
            // becomes empty.
            authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
            rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        }
        std::string path = percentDecode(rest);
        // "/C:/x" is how a URI spells the drive path "C:/x".
        if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
        std::string host;
        if (!hostPath(st, path, &host)) return false;
        std::string encoded;
        for (char c : host) {
            // SQLite will decode the URI once more, so a host path character that would read as an
            // escape, a query or a fragment is written as an escape itself: '%' is 0x25 and
            // becomes "%25", '?' becomes "%3F", '#' becomes "%23". Other characters, spaces
            // included, go through unescaped.
            if (c == '%' || c == '?' || c == '#') {
                static const char digits[] = "0123456789ABCDEF";
                encoded += '%';
                encoded += digits[(static_cast<unsigned char>(c) >> 4) & 15];
                encoded += digits[static_cast<unsigned char>(c) & 15];
            } else {
                encoded += c;
            }
        }
        *out = "file:" + (hasAuthority ? "//" + authority : std::string()) + encoded + tail;
        return true;
    }
}

/// composeName with running out of memory reported as MemoryError: true, or false with the
/// error set.
bool databaseName(ModuleState *st, const char *database, bool uri, std::string *out) noexcept {
    bool named = false;
    if (!kv::growOrNoMemory([&] { named = composeName(st, database, uri, out); })) return false;
    return named;
}

/// The close steps: rollback in mode off, close the handle, release the hooks. False with
/// the error of a failed rollback set; the handle is closed either way.
bool closeDb(Connection *self) noexcept {
    bool ok = true;
    sqlite3 *db;
    {
        ConnLock lock(self);
        // A connection that is already closed counts as success, which lets the finalizer run
        // these steps again after an explicit close.
        if (!self->db) return true;
        // Mode off keeps a transaction open, so unfinished work is rolled back explicitly here and
        // a failure can be reported. In the other modes ending an open transaction is left to
        // SQLite as it closes the handle. execFixed takes the same lock again, which works because
        // the lock is recursive.
        if (self->autocommit == kAutocommitOff && !sqlite3_get_autocommit(self->db)) ok = execFixed(self, "ROLLBACK");
        db = self->db;
        // The field is cleared while the lock is held, so a thread that gets the lock next sees a
        // closed database and cannot pick up the handle about to be closed.
        self->db = nullptr;
    }
    // sqlite3_close_v2 accepts a handle that still has unfinished statements: it defers the real
    // release until the last of them is finalized, where sqlite3_close would refuse as busy. The
    // hook contexts are released after this point, since the rollback above may still run a hook
    // that uses them.
    Kv_BEGIN_ALLOW_THREADS
    sqlite3_close_v2(db);
    Kv_END_ALLOW_THREADS
    contextSet(&self->trace_ctx, nullptr);
    contextSet(&self->progress_ctx, nullptr);
    contextSet(&self->authorizer_ctx, nullptr);
    return ok;
}

}  // namespace

// Closes the BLOB handles opened through this connection that are still alive. This has to come
// before closeDb, because an open BLOB handle keeps SQLite from really releasing the database.
void closeBlobs(Connection *self) noexcept {
    // The list is null before connInit has filled it in and after connClear has dropped it.
    if (!self->blobs) return;
    ConnLock lock(self);
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(self->blobs); i++) {
        KvObject *blob;
        // The list holds weak references, so a BLOB object that has already died is skipped. For a
        // live one this yields a strong reference, which keeps the object in existence while its
        // handle is closed and is given back right after.
        if (KvWeakref_GetRef(KvList_GET_ITEM(self->blobs, i), &blob) > 0) {
            blobCloseHandle(reinterpret_cast<Blob *>(blob));
            Kv_DECREF(blob);
        }
    }
}

namespace {

// Gives the connection its own pointers to the module's exception types, which connMembers exposes
// as attributes. No references are taken, and accordingly connTraverse and connClear do not
// mention these fields.
void copyExceptions(Connection *self, ModuleState *st) noexcept {
    self->Warning = st->Warning;
    self->Error = st->Error;
    self->InterfaceError = st->InterfaceError;
    self->DatabaseError = st->DatabaseError;
    self->DataError = st->DataError;
    self->OperationalError = st->OperationalError;
    self->IntegrityError = st->IntegrityError;
    self->InternalError = st->InternalError;
    self->ProgrammingError = st->ProgrammingError;
    self->NotSupportedError = st->NotSupportedError;
}

// Drops the references that can take part in a cycle. The database handle stays open and the
// context structs stay allocated; closeDb and connDealloc deal with those. connInit also runs
// this, through tp_clear, when a connection is initialized a second time.
int connClear(KvObject *op) noexcept {
    Connection *self = asConn(op);
    Kv_CLEAR(self->statement_cache);
    Kv_CLEAR(self->blobs);
    Kv_CLEAR(self->row_factory);
    Kv_CLEAR(self->text_factory);
    // The contexts are plain structs that the collector does not know, so the objects they hold
    // are cleared through the connection that owns them.
    for (CallbackContext *ctx : {self->trace_ctx, self->progress_ctx, self->authorizer_ctx}) {
        if (ctx) {
            Kv_CLEAR(ctx->callable);
            Kv_CLEAR(ctx->module);
        }
    }
    return 0;
}

// Must report the same references that connClear drops, plus the type. One cycle exists in every
// initialized connection: the statement cache wraps the connection as its factory and the
// connection owns the cache.
int connTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Connection *self = asConn(op);
    // An instance of a type made from a spec owns a reference to that type, given back at the end
    // of connDealloc, so the collector has to be told about it.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->statement_cache);
    Kv_VISIT(self->blobs);
    Kv_VISIT(self->row_factory);
    Kv_VISIT(self->text_factory);
    for (CallbackContext *ctx : {self->trace_ctx, self->progress_ctx, self->authorizer_ctx}) {
        if (ctx) {
            Kv_VISIT(ctx->callable);
            Kv_VISIT(ctx->module);
        }
    }
    return 0;
}

// The position of a name here is its index in connInit's argv, so the two must change together.
// "factory" is accepted at index 5 but connInit does not read it.
const char *const kInitKeywords[] = {"database", "timeout", "detect_types", "isolation_level", "check_same_thread",
                                     "factory", "cached_statements", "uri", "autocommit", nullptr};
_KvArg_Parser initParser = {nullptr, kInitKeywords, "Connection", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// Works in three stages: convert the arguments into locals, tear down the old database if there is
// one, then open the new one and fill in the fields. Nothing in self changes during the first
// stage, so a bad argument or a refusal by an audit hook leaves an already open connection as it
// was.
int connInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[9];
    if (!unpackArgs(&initParser, KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), kwargs, nullptr, 1, 1, 0, argv, 9))
        return -1;
    // Arguments that were not given are null in argv, and the defaults below then stay in force.
    KvObject *database = argv[0];
    double timeout = 5.0;
    int detectTypes = 0, cachedStatements = 128, autocommit = kAutocommitLegacy;
    const char *isolation = kLevelEmpty;
    int checkSameThread = 1, uri = 0;
    if (argv[1]) {
        timeout = KvFloat_AsDouble(argv[1]);
        // -1.0 is also a value a caller can pass, so it means failure only when an error is
        // pending.
        if (timeout == -1.0 && KvErr_Occurred()) return -1;
    }
    if (argv[2] && !intArg(argv[2], &detectTypes)) return -1;
    if (argv[3] && !isolationFromObject(argv[3], &isolation)) return -1;
    // The truth test returns a negative number when the object's own conversion raises; the
    // connection is then not opened.
    if (argv[4] && (checkSameThread = KvObject_IsTrue(argv[4])) < 0) return -1;
    if (argv[6] && !intArg(argv[6], &cachedStatements)) return -1;
    if (argv[7] && (uri = KvObject_IsTrue(argv[7])) < 0) return -1;
    if (argv[8] && !autocommitFromObject(argv[8], &autocommit)) return -1;

    if (KvSys_Audit("sqlite3.connect", "O", database) < 0) return -1;
    KvObject *pathBytes = nullptr;
    if (!KvUnicode_FSConverter(database, &pathBytes)) return -1;
    // Takes ownership of the converted bytes, whose buffer is still read by databaseName further
    // down.
    Ref pathRef{pathBytes};
    ModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return -1;

    if (self->initialized) {
        // A callback runs inside an SQLite call on the handle that would be closed here, so
        // initializing again from there is refused before anything is changed.
        if (!checkNotInOwnCallback(self, "reopen")) return -1;
        ConnLock lock(self);
        // Cleared first, so that a failure from here on leaves an object that checkConnection
        // rejects instead of one that looks usable with half its state gone.
        self->initialized = 0;
        // What still reads the old database ends as after deserialize: open BLOBs are closed,
        // and cursors holding one of its statements find out by the changed generation
        // instead of reading on from a database the connection no longer shows.
        closeBlobs(self);
        self->generation++;
        // Drops the old statement cache, whose statements belong to the database being closed,
        // along with the BLOB list and both factories. They are set afresh after the new database
        // has opened.
        KV_TYPE(op)->tp_clear(op);
        if (!closeDb(self)) return -1;
    }
    std::string name;
    if (!databaseName(st, KvBytes_AS_STRING(pathBytes), uri != 0, &name)) return -1;

    sqlite3 *db = nullptr;
    int rc;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (uri ? SQLITE_OPEN_URI : 0);
    // Opening can block on the file system, so other threads may run meanwhile. Until the block
    // ends the code uses locals and the SQLite library, and touches no interpreter objects.
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        // The timeout is given in seconds and SQLite wants whole milliseconds: the default 5.0
        // becomes 5000.
        sqlite3_busy_timeout(db, static_cast<int>(timeout * 1000));
        // Some builds of the library open with extension loading on; it stays off until the
        // program asks for it with enable_load_extension.
        sqlite3_enable_load_extension(db, 0);
    }
    Kv_END_ALLOW_THREADS
    if (!db && rc == SQLITE_NOMEM) {
        KvErr_NoMemory();
        return -1;
    }
    // After other failures SQLite normally still hands back a handle that carries the error. It is
    // read first and then closed, as a failed open does not release it.
    if (rc != SQLITE_OK) {
        raiseFromDb(st, db);
        sqlite3_close(db);
        return -1;
    }
    // Builds the equivalent of lru_cache(cached_statements)(connection). Calling the cache with an
    // SQL string returns a cached statement or, on a miss, calls the connection, which lands in
    // connCall.
    Ref size{KvLong_FromLong(cachedStatements)};
    Ref decorator{size ? KvObject_CallOneArg(st->lru_cache, size.get()) : nullptr};
    Ref cache{decorator ? KvObject_CallOneArg(decorator.get(), op) : nullptr};
    Ref blobs{cache ? KvList_New(0) : nullptr};
    // Each step above yields null if the one before it failed, so this single test covers the
    // whole chain. The handle is still a local at this point and must be closed by hand.
    if (!blobs) {
        sqlite3_close(db);
        return -1;
    }
    // The connection is filled in only now that the handle, the cache and the list all exist, so
    // the failures above leave no partly assigned fields.
    self->db = db;
    self->isolation_level = isolation;
    self->check_same_thread = checkSameThread;
    self->state = st;
    self->detect_types = detectTypes;
    self->autocommit = autocommit;
    // Recorded for checkThread: the thread that ran __init__ is the one the connection is bound
    // to.
    self->thread_ident = KvThread_get_thread_ident();
    Kv_XSETREF(self->statement_cache, cache.release());
    Kv_XSETREF(self->blobs, blobs.release());
    Kv_XSETREF(self->row_factory, Kv_NEWREF(Kv_None));
    Kv_XSETREF(self->text_factory, Kv_NEWREF(reinterpret_cast<KvObject *>(&KvUnicode_Type)));
    self->trace_ctx = self->progress_ctx = self->authorizer_ctx = nullptr;
    self->progress_n = 0;
    installProgressHook(self);
    copyExceptions(self, st);
    if (KvSys_Audit("sqlite3.connect/handle", "O", op) < 0) return -1;
    // Set after the audit hook has accepted the handle, since checkConnection rejects the object
    // until then.
    self->initialized = 1;
    // In mode off a transaction is open from the start; connCommit and connRollback open the next
    // one. execFixed needs db and state, so this cannot move above the assignments.
    if (autocommit == kAutocommitOff && !execFixed(self, "BEGIN")) return -1;
    return 0;
}

// Warns about a connection that was never closed and then closes it. Errors cannot be raised from
// here, so they are reported as unraisable or dropped.
void connFinalize(KvObject *op) noexcept {
    Connection *self = asConn(op);
    // A finalizer can run while an exception is on its way through the program. That exception is
    // set aside so the calls below start without a pending error, and is restored at the end.
    KvObject *saved = KvErr_GetRaisedException();
    // While the interpreter shuts down, the hooks are removed first, because the ROLLBACK in
    // closeDb could otherwise call back into Kv code that can no longer run properly.
    if (Kv_IsFinalizing() && self->db) {
        ConnLock lock(self);
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, nullptr, nullptr);
        sqlite3_progress_handler(self->db, 0, nullptr, nullptr);
        sqlite3_set_authorizer(self->db, nullptr, nullptr);
    }
    if (self->db) {
        // A negative result means that the warning was turned into an exception, for example by a
        // filter that makes warnings errors. Such an exception is printed as unraisable; a
        // different error is dropped.
        if (KvErr_ResourceWarning(op, 1, "unclosed database in %R", op) < 0) {
            if (KvErr_ExceptionMatches(KvExc_Warning))
                KvErr_FormatUnraisable("Exception ignored while finalizing database connection %R", op);
            else
                KvErr_Clear();
        }
    }
    closeBlobs(self);
    if (!closeDb(self)) {
        if (Kv_IsFinalizing()) KvErr_Clear();
        else KvErr_FormatUnraisable("Exception ignored while closing database %R", op);
    }
    KvErr_SetRaisedException(saved);
}

void connDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // A negative result means that the finalizer made the object reachable again, so it must not
    // be torn down.
    if (KvObject_CallFinalizerFromDealloc(op) < 0) return;
    // Untracking comes before the fields are cleared, so that a collection triggered by one of the
    // releases below does not traverse a half-destroyed object.
    KvObject_GC_UnTrack(op);
    // connClear reads the context structs to drop what they hold, so it has to run before
    // contextSet releases the structs themselves.
    connClear(op);
    Connection *self = asConn(op);
    contextSet(&self->trace_ctx, nullptr);
    contextSet(&self->progress_ctx, nullptr);
    contextSet(&self->authorizer_ctx, nullptr);
    type->tp_free(op);
    // The type was read at the top because op is gone after tp_free. This returns the reference
    // that the instance held on its type.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

/// The statement factory behind the cache: one positional str.
KvObject *connCall(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    Connection *self = asConn(op);
    if (kwargs && KvDict_GET_SIZE(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "sqlite3.Connection");
        return nullptr;
    }
    KvObject *sql;
    if (!KvArg_ParseTuple(args, "U", &sql)) return nullptr;
    // The cache can outlive a close in other hands, and a connection object can be called
    // directly, so the state is checked again before a statement is prepared on it.
    if (!checkUsable(self)) return nullptr;
    return reinterpret_cast<KvObject *>(statementCreate(self, sql));
}

// ---- methods ---------------------------------------------------------------------------------

const char *const kCursorKeywords[] = {"factory", nullptr};
_KvArg_Parser cursorParser = {nullptr, kCursorKeywords, "cursor", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *makeCursor(Connection *self, KvObject *factory) noexcept {
    if (!checkUsable(self)) return nullptr;
    // The factory may be a class or another callable; it receives the connection as its one
    // argument.
    Ref cursor{KvObject_CallOneArg(factory, reinterpret_cast<KvObject *>(self))};
    if (!cursor) return nullptr;
    if (!KvObject_IsInstance(cursor.get(), reinterpret_cast<KvObject *>(self->state->CursorType))) {
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_TypeError, "factory must return a cursor, not %.100s", KV_TYPE(cursor.get())->tp_name);
        return nullptr;
    }
    // A row factory set on the connection replaces the cursor's own. None leaves what the cursor's
    // constructor chose, so a cursor subclass can bring its own factory.
    if (self->row_factory != Kv_None)
        Kv_XSETREF(reinterpret_cast<Cursor *>(cursor.get())->row_factory, Kv_NEWREF(self->row_factory));
    return cursor.release();
}

KvObject *connCursor(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[1];
    if (!unpackArgs(&cursorParser, args, nargs, nullptr, kwnames, 0, 1, 0, argv, 1)) return nullptr;
    // Needed before the next line, which reads self->state: that field is not filled in until
    // connInit has run.
    if (!checkUsable(self)) return nullptr;
    return makeCursor(self, argv[0] ? argv[0] : reinterpret_cast<KvObject *>(self->state->CursorType));
}

KvObject *connClose(KvObject *op, KvObject *) noexcept {
    Connection *self = asConn(op);
    // The thread and the initialization are checked separately here, without asking for an open
    // database, so closing a second time returns None instead of raising.
    if (!checkThread(self)) return nullptr;
    if (!self->initialized) {
        ModuleState *st = stateOfType(KV_TYPE(op));
        if (st) KvErr_SetString(st->ProgrammingError, "Base Connection.__init__ not called.");
        return nullptr;
    }
    if (!checkNotInOwnCallback(self, "close")) return nullptr;
    // Under the lock throughout: another thread past its checks waits here and then finds the
    // database closed, instead of reaching for the statement cache being dropped.
    ConnLock lock(self);
    closeBlobs(self);
    // Dropping the cache before closeDb releases its references to prepared statements, so those
    // that nobody else holds are gone when the handle is closed.
    Kv_CLEAR(self->statement_cache);
    if (!closeDb(self)) return nullptr;
    Kv_RETURN_NONE;
}

// What commit does depends on the mode. Legacy commits if a transaction is open, off commits and
// at once begins the next transaction, and on does nothing.
KvObject *connCommit(KvObject *op, KvObject *) noexcept {
    Connection *self = asConn(op);
    if (!checkUsable(self)) return nullptr;
    if (self->autocommit == kAutocommitLegacy) {
        // SQLite treats COMMIT outside a transaction as an error, so the library is asked first; a
        // commit with nothing pending is then a quiet success.
        if (!sqlite3_get_autocommit(self->db) && !execFixed(self, "COMMIT")) return nullptr;
    } else if (self->autocommit == kAutocommitOff) {
        // BEGIN runs only if COMMIT succeeded. After a failed COMMIT the error goes to the caller
        // and no new transaction is started on top of the old one.
        if (!execFixed(self, "COMMIT") || !execFixed(self, "BEGIN")) return nullptr;
    }
    Kv_RETURN_NONE;
}

// Follows the same three modes as connCommit, with ROLLBACK in place of COMMIT.
KvObject *connRollback(KvObject *op, KvObject *) noexcept {
    Connection *self = asConn(op);
    if (!checkUsable(self)) return nullptr;
    if (self->autocommit == kAutocommitLegacy) {
        if (!sqlite3_get_autocommit(self->db) && !execFixed(self, "ROLLBACK")) return nullptr;
    } else if (self->autocommit == kAutocommitOff) {
        if (!execFixed(self, "ROLLBACK") || !execFixed(self, "BEGIN")) return nullptr;
    }
    Kv_RETURN_NONE;
}

// The empty names mark both parameters as positional only, in line with the "/" in the method
// signatures.
const char *const kExecuteKeywords[] = {"", "", nullptr};
_KvArg_Parser executeParser = {nullptr, kExecuteKeywords, "execute", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser executemanyParser = {nullptr, kExecuteKeywords, "executemany", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// Creates a cursor, runs the statement on it and returns that cursor, so the caller can fetch from
// it directly.
KvObject *connExecuteCommon(KvObject *op, bool many, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *argv[2];
    if (!unpackArgs(many ? &executemanyParser : &executeParser, args, nargs, nullptr, nullptr, many ? 2 : 1, 2, 0,
                    argv, 2))
        return nullptr;
    if (!KvUnicode_Check(argv[0])) {
        _KvArg_BadArgument(many ? "executemany" : "execute", "argument 1", "str", argv[0]);
        return nullptr;
    }
    Ref cursor{defaultCursor(asConn(op))};
    if (!cursor) return nullptr;
    Ref empty;
    KvObject *params = argv[1];
    // Can happen only for execute, as executemany requires both arguments. The empty tuple is
    // owned by a variable outside this block so that it lives until the call below has returned.
    if (!params) {
        empty.reset(KvTuple_New(0));
        if (!empty) return nullptr;
        params = empty.get();
    }
    // The result is needed only to detect failure; it is released here and the cursor is returned
    // in its place.
    Ref result{cursorExecuteImpl(reinterpret_cast<Cursor *>(cursor.get()), many, argv[0], params)};
    if (!result) return nullptr;
    return cursor.release();
}

KvObject *connExecute(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return connExecuteCommon(op, false, args, nargs);
}

KvObject *connExecutemany(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return connExecuteCommon(op, true, args, nargs);
}

KvObject *connExecutescript(KvObject *op, KvObject *script) noexcept {
    Connection *self = asConn(op);
    Ref cursor{defaultCursor(self)};
    if (!cursor) return nullptr;
    // Reading self->state is fine at this point because defaultCursor has already verified the
    // connection.
    Ref result{KvObject_CallMethodObjArgs(cursor.get(), self->state->str_executescript, script, nullptr)};
    if (!result) return nullptr;
    return cursor.release();
}

// checkConnection does not look at the calling thread, so this can be called from a thread other
// than the creating one, even with check_same_thread on. It also takes no ConnLock: the operation
// to be interrupted holds that lock, and waiting for it would defeat the purpose.
KvObject *connInterrupt(KvObject *op, KvObject *) noexcept {
    Connection *self = asConn(op);
    if (!checkConnection(self)) return nullptr;
    sqlite3_interrupt(self->db);
    Kv_RETURN_NONE;
}

const char *const kIterdumpKeywords[] = {"filter", nullptr};
_KvArg_Parser iterdumpParser = {nullptr, kIterdumpKeywords, "iterdump", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *connIterdump(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[1];
    if (!unpackArgs(&iterdumpParser, args, nargs, nullptr, kwnames, 0, 0, 0, argv, 1)) return nullptr;
    if (!checkConnection(self)) return nullptr;
    Ref iterdump{KvImport_ImportModuleAttrString("sqlite3.dump", "_iterdump")};
    if (!iterdump) {
        if (!KvErr_Occurred())
            KvErr_SetString(self->OperationalError, "Failed to obtain _iterdump() reference");
        return nullptr;
    }
    // A vectorcall passes keyword names as a tuple and their values after the positional
    // arguments. Here the count is 1, so callArgs[0] is the connection and callArgs[1] is the
    // value of "filter".
    Ref names{KvTuple_New(1)};
    if (!names) return nullptr;
    KvObject *key = KvUnicode_FromString("filter");
    if (!key) return nullptr;
    // The tuple takes over the reference to key, so key is not released separately.
    KvTuple_SET_ITEM(names.get(), 0, key);
    KvObject *callArgs[2] = {op, argv[0] ? argv[0] : Kv_None};
    return KvObject_Vectorcall(iterdump.get(), callArgs, 1, names.get());
}

// Checks the connection and returns it; no transaction is begun here.
KvObject *connEnter(KvObject *op, KvObject *) noexcept {
    if (!checkConnection(asConn(op))) return nullptr;
    return Kv_NEWREF(op);
}

// Commits after a block that ended normally and rolls back after one that raised. It returns False
// when that succeeds, so an exception from the block keeps propagating. The C functions are called
// directly, so commit or rollback methods overridden in a subclass are not used.
KvObject *connExit(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("__exit__", nargs, 3, 3)) return nullptr;
    bool clean = args[0] == Kv_None && args[1] == Kv_None && args[2] == Kv_None;
    if (!clean) {
        Ref r{connRollback(op, nullptr)};
        if (!r) return nullptr;
        Kv_RETURN_FALSE;
    }
    Ref r{connCommit(op, nullptr)};
    if (r) Kv_RETURN_FALSE;
    // A COMMIT can fail and leave its transaction open, for example when the database is busy. The
    // error is set aside while the transaction is rolled back, so that leaving the block does not
    // keep it pending.
    KvObject *commitError = KvErr_GetRaisedException();
    Ref rb{connRollback(op, nullptr)};
    if (rb) {
        // The rollback worked, so the caller gets the reason why the commit failed.
        KvErr_SetRaisedException(commitError);
    } else {
        // Both failed: the rollback error is the one raised, with the commit error attached to it
        // as context.
        _KvErr_ChainExceptions1(commitError);
    }
    return nullptr;
}

// ---- attributes ------------------------------------------------------------------------------

KvObject *getIsolationLevel(KvObject *op, void *) noexcept {
    Connection *self = asConn(op);
    if (!checkConnection(self)) return nullptr;
    // A null level is how None is stored.
    if (!self->isolation_level) Kv_RETURN_NONE;
    return KvUnicode_FromString(self->isolation_level);
}

int setIsolationLevel(KvObject *op, KvObject *value, void *) noexcept {
    Connection *self = asConn(op);
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!checkUsable(self)) return -1;
    const char *level;
    if (!isolationFromObject(value, &level)) return -1;
    self->isolation_level = level;
    // Setting None ends a pending transaction through connCommit, which follows the autocommit
    // mode. The other levels leave an open transaction alone.
    if (!level) {
        Ref r{connCommit(op, nullptr)};
        if (!r) return -1;
    }
    return 0;
}

KvObject *getAutocommit(KvObject *op, void *) noexcept {
    Connection *self = asConn(op);
    if (!checkUsable(self)) return nullptr;
    if (self->autocommit == kAutocommitOn) Kv_RETURN_TRUE;
    if (self->autocommit == kAutocommitOff) Kv_RETURN_FALSE;
    return KvLong_FromLong(kAutocommitLegacy);
}

// Besides storing the mode, this brings SQLite's transaction state in line with it. Switching to
// on commits an open transaction, and switching to off begins one.
int setAutocommit(KvObject *op, KvObject *value, void *) noexcept {
    Connection *self = asConn(op);
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete autocommit attribute");
        return -1;
    }
    if (!checkUsable(self)) return -1;
    int mode;
    if (!autocommitFromObject(value, &mode)) return -1;
    self->autocommit = mode;
    if (mode == kAutocommitOn && !sqlite3_get_autocommit(self->db)) return execFixed(self, "COMMIT") ? 0 : -1;
    // A transaction that is already open is kept as the current one, because SQLite rejects a
    // BEGIN inside another. Switching to legacy runs no statement at all.
    if (mode == kAutocommitOff && sqlite3_get_autocommit(self->db)) return execFixed(self, "BEGIN") ? 0 : -1;
    return 0;
}

KvObject *getInTransaction(KvObject *op, void *) noexcept {
    Connection *self = asConn(op);
    if (!checkConnection(self)) return nullptr;
    // Asks SQLite itself and not the autocommit field. The library's flag is zero while a
    // transaction is open, hence the negation, and a BEGIN issued through plain SQL is seen as
    // well.
    return KvBool_FromLong(!sqlite3_get_autocommit(self->db));
}

KvObject *getTotalChanges(KvObject *op, void *) noexcept {
    Connection *self = asConn(op);
    if (!checkConnection(self)) return nullptr;
    return KvLong_FromLong(sqlite3_total_changes(self->db));
}

// A subclass whose __init__ never ran, or a connection the cycle collector cleared, holds no
// factory yet: it reads as None rather than as a null reference.
KvObject *getRowFactory(KvObject *op, void *) noexcept {
    KvObject *factory = asConn(op)->row_factory;
    return Kv_NEWREF(factory ? factory : Kv_None);
}

// Does not check the connection, so it also works on a closed one. makeCursor copies the factory
// when it creates a cursor, so cursors that already exist keep theirs.
int setRowFactory(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete row_factory attribute");
        return -1;
    }
    Kv_XSETREF(asConn(op)->row_factory, Kv_NEWREF(value));
    return 0;
}

KvObject *getTextFactory(KvObject *op, void *) noexcept {
    KvObject *factory = asConn(op)->text_factory;
    return Kv_NEWREF(factory ? factory : Kv_None);
}

int setTextFactory(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete text_factory attribute");
        return -1;
    }
    Kv_XSETREF(asConn(op)->text_factory, Kv_NEWREF(value));
    return 0;
}

// Describes the call that connCall implements, one positional sql argument, for introspection.
KvObject *getTextSignature(KvObject *, void *) noexcept { return KvUnicode_FromString("(sql, /)"); }

// An entry without a setter is read-only. The all-null entry ends the table, as in the member,
// method and slot tables below.
KvGetSetEntry connGetSets[] = {
    {"isolation_level", getIsolationLevel, setIsolationLevel, nullptr, nullptr},
    {"autocommit", getAutocommit, setAutocommit, nullptr, nullptr},
    {"in_transaction", getInTransaction, nullptr, nullptr, nullptr},
    {"total_changes", getTotalChanges, nullptr, nullptr, nullptr},
    {"row_factory", getRowFactory, setRowFactory, nullptr, nullptr},
    {"text_factory", getTextFactory, setTextFactory, nullptr, nullptr},
    {"__text_signature__", getTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The comma belongs to the macro, which is why its uses are written next to each other without
// separators.
#define KV_SQLITE_EXC_MEMBER(name) {#name, Kv_T_OBJREF, offsetof(Connection, name), Kv_READONLY, nullptr},
KvMemberEntry connMembers[] = {
    KV_SQLITE_EXC_MEMBER(Warning) KV_SQLITE_EXC_MEMBER(Error) KV_SQLITE_EXC_MEMBER(InterfaceError)
    KV_SQLITE_EXC_MEMBER(DatabaseError) KV_SQLITE_EXC_MEMBER(DataError) KV_SQLITE_EXC_MEMBER(OperationalError)
    KV_SQLITE_EXC_MEMBER(IntegrityError) KV_SQLITE_EXC_MEMBER(InternalError)
    KV_SQLITE_EXC_MEMBER(ProgrammingError) KV_SQLITE_EXC_MEMBER(NotSupportedError)
    {nullptr, 0, 0, 0, nullptr},
};
#undef KV_SQLITE_EXC_MEMBER

// KV_CFUNC casts the function pointer, so the compiler may not notice a wrong flag: METH_VECTOR
// alone goes with functions that have no kwnames parameter, METH_VECTOR | METH_KWARGS with those
// that do. In the doc strings, the part before "--" is the signature used by introspection.
KvMethodEntry connMethods[] = {
    {"cursor", KV_CFUNC(connCursor), METH_VECTOR | METH_KWARGS,
     "cursor($self, /, factory=Cursor)\n--\n\nReturn a cursor for the connection."},
    {"close", KV_CFUNC(connClose), METH_ZEROARGS, "close($self, /)\n--\n\nClose the database connection."},
    {"commit", KV_CFUNC(connCommit), METH_ZEROARGS, "commit($self, /)\n--\n\nCommit any pending transaction."},
    {"rollback", KV_CFUNC(connRollback), METH_ZEROARGS,
     "rollback($self, /)\n--\n\nRoll back to the start of any pending transaction."},
    {"execute", KV_CFUNC(connExecute), METH_VECTOR,
     "execute($self, sql, parameters=<unrepresentable>, /)\n--\n\nExecutes an SQL statement."},
    {"executemany", KV_CFUNC(connExecutemany), METH_VECTOR,
     "executemany($self, sql, parameters, /)\n--\n\nRepeatedly executes an SQL statement."},
    {"executescript", KV_CFUNC(connExecutescript), METH_ONEARG,
     "executescript($self, sql_script, /)\n--\n\nExecutes multiple SQL statements at once."},
    {"interrupt", KV_CFUNC(connInterrupt), METH_ZEROARGS, "interrupt($self, /)\n--\n\nAbort any pending database "
                                                          "operation."},
    {"iterdump", KV_CFUNC(connIterdump), METH_VECTOR | METH_KWARGS,
     "iterdump($self, /, *, filter=None)\n--\n\nReturns iterator to the dump of the database in an SQL text format."},
    {"__enter__", KV_CFUNC(connEnter), METH_ZEROARGS,
     "__enter__($self, /)\n--\n\nCalled when the connection is used as a context manager."},
    {"__exit__", KV_CFUNC(connExit), METH_VECTOR,
     "__exit__($self, type, value, traceback, /)\n--\n\nCalled when the connection is used as a context manager."},
    {"create_function", KV_CFUNC(connCreateFunction), METH_VECTOR | METH_KWARGS,
     "create_function($self, name, narg, func, /, *, deterministic=False)\n--\n\nCreates a new function."},
    {"create_window_function", KV_CFUNC(connCreateWindowFunction), METH_VECTOR | METH_KWARGS,
     "create_window_function($self, name, num_params, aggregate_class, /)\n--\n\nCreates or redefines an aggregate "
     "window function."},
    {"create_aggregate", KV_CFUNC(connCreateAggregate), METH_VECTOR | METH_KWARGS,
     "create_aggregate($self, name, n_arg, aggregate_class, /)\n--\n\nCreates a new aggregate."},
    {"create_collation", KV_CFUNC(connCreateCollation), METH_VECTOR | METH_KWARGS,
     "create_collation($self, name, callback, /)\n--\n\nCreates a collation function."},
    {"set_authorizer", KV_CFUNC(connSetAuthorizer), METH_VECTOR | METH_KWARGS,
     "set_authorizer($self, authorizer_callback, /)\n--\n\nSet authorizer callback."},
    {"set_progress_handler", KV_CFUNC(connSetProgressHandler), METH_VECTOR | METH_KWARGS,
     "set_progress_handler($self, progress_handler, /, n)\n--\n\nSet progress handler callback."},
    {"set_trace_callback", KV_CFUNC(connSetTraceCallback), METH_VECTOR | METH_KWARGS,
     "set_trace_callback($self, trace_callback, /)\n--\n\nSet a trace callback called for each SQL statement."},
    {"enable_load_extension", KV_CFUNC(connEnableLoadExtension), METH_ONEARG,
     "enable_load_extension($self, enable, /)\n--\n\nEnable dynamic loading of SQLite extension modules."},
    {"load_extension", KV_CFUNC(connLoadExtension), METH_VECTOR | METH_KWARGS,
     "load_extension($self, name, /, *, entrypoint=None)\n--\n\nLoad SQLite extension module."},
    {"backup", KV_CFUNC(connBackup), METH_VECTOR | METH_KWARGS,
     "backup($self, /, target, *, pages=-1, progress=None, name='main', sleep=0.25)\n--\n\nMakes a backup of the "
     "database."},
    {"serialize", KV_CFUNC(connSerialize), METH_VECTOR | METH_KWARGS,
     "serialize($self, /, *, name='main')\n--\n\nSerialize a database into a byte string."},
    {"deserialize", KV_CFUNC(connDeserialize), METH_VECTOR | METH_KWARGS,
     "deserialize($self, data, /, *, name='main')\n--\n\nLoad a serialized database."},
    {"setlimit", KV_CFUNC(connSetLimit), METH_VECTOR,
     "setlimit($self, category, limit, /)\n--\n\nSet connection run-time limits."},
    {"getlimit", KV_CFUNC(connGetLimit), METH_ONEARG,
     "getlimit($self, category, /)\n--\n\nGet connection run-time limits."},
    {"setconfig", KV_CFUNC(connSetConfig), METH_VECTOR,
     "setconfig($self, op, enable=True, /)\n--\n\nSet a boolean connection configuration option."},
    {"getconfig", KV_CFUNC(connGetConfig), METH_ONEARG,
     "getconfig($self, op, /)\n--\n\nQuery a boolean connection configuration option."},
    {"blobopen", KV_CFUNC(connBlobOpen), METH_VECTOR | METH_KWARGS,
     "blobopen($self, table, column, rowid, /, *, readonly=False, name='main')\n--\n\nOpen and return a BLOB object."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry connSlots[] = {
    {Kv_tp_doc, const_cast<char *>("SQLite database connection object.")},
    {Kv_tp_init, reinterpret_cast<void *>(connInit)},
    {Kv_tp_call, reinterpret_cast<void *>(connCall)},
    {Kv_tp_traverse, reinterpret_cast<void *>(connTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(connClear)},
    {Kv_tp_finalize, reinterpret_cast<void *>(connFinalize)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(connDealloc)},
    {Kv_tp_methods, connMethods},
    {Kv_tp_members, connMembers},
    {Kv_tp_getset, connGetSets},
    {0, nullptr},
};

}  // namespace

// Subclassing is allowed, which is why methods must cope with an object whose __init__ never ran.
// The GC flag obliges the type to supply the traverse and clear slots above.
KvType_Spec connectionSpec = {"sqlite3.Connection", static_cast<int32_t>(sizeof(Connection)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                              connSlots};

bool checkThread(Connection *self) noexcept {
    if (self->check_same_thread) {
        uint32_t current = KvThread_get_thread_ident();
        if (current != self->thread_ident) {
            // Before connInit has run the connection has no exception types of its own, so
            // RuntimeError stands in.
            KvErr_Format(self->ProgrammingError ? self->ProgrammingError : KvExc_RuntimeError,
                         "SQLite objects created in a thread can only be used in that same thread. The object was "
                         "created in thread id %lu and this is thread id %lu.",
                         static_cast<unsigned long>(self->thread_ident), static_cast<unsigned long>(current));
            return false;
        }
    }
    return true;
}

// Meant to be asked after the lock has been obtained. A thread may have waited for it while
// another closed the database, so an earlier check does not settle the matter.
bool ConnLock::open() const noexcept {
    if (conn_->db) return true;
    KvErr_SetString(conn_->ProgrammingError, "Cannot operate on a closed database.");
    return false;
}

// Verifies that __init__ completed and that the database is open. It covers neither the calling
// thread nor the lock, so callers that need those must add them.
bool checkConnection(Connection *self) noexcept {
    if (!self->initialized) {
        // The exception type comes from the module state, because the connection's own copies are
        // filled in by connInit.
        ModuleState *st = stateOfType(KV_TYPE(reinterpret_cast<KvObject *>(self)));
        if (st) KvErr_SetString(st->ProgrammingError, "Base Connection.__init__ not called.");
        return false;
    }
    if (!self->db) {
        KvErr_SetString(self->ProgrammingError, "Cannot operate on a closed database.");
        return false;
    }
    return true;
}

bool checkNotInOwnCallback(Connection *self, const char *action) noexcept {
    // Every operation that can call back holds the connection's lock on this thread for its
    // whole run, so holding it here means such an operation is below us on the stack.
    if (!_KvRecursiveMutex_IsLockedByCurrentThread(&self->lock)) return true;
    KvErr_Format(self->ProgrammingError, "Cannot %s the database from inside one of its callbacks.", action);
    return false;
}

// Runs one SQL statement that takes no parameters and whose rows do not matter, such as BEGIN,
// COMMIT or ROLLBACK. It returns false with the error set.
bool execFixed(Connection *self, const char *sql) noexcept {
    ConnLock lock(self);
    if (!lock.open()) return false;
    int rc;
    sqlite3_stmt *stmt = nullptr;
    // Other threads may run during the statement, but the connection's lock stays held, so none
    // that honours it can use the handle in between.
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_prepare_v2(self->db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        (void)sqlite3_step(stmt);
        // The result of the step can be ignored because sqlite3_finalize returns the error of the
        // latest evaluation again, so one rc covers both preparing and running.
        rc = sqlite3_finalize(stmt);
    }
    Kv_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        // The message is stored in the handle and the next call on it may overwrite it, so it is
        // fetched while the lock is still held.
        raiseFromDb(self->state, self->db);
        return false;
    }
    return true;
}

KvObject *defaultCursor(Connection *self) noexcept {
    // Must come first: self->state is read in the next line and is not set before connInit has
    // run.
    if (!checkUsable(self)) return nullptr;
    return makeCursor(self, reinterpret_cast<KvObject *>(self->state->CursorType));
}

}  // namespace kv::sqlite
