// Modules/_sqlite3/sqlite_internal.h: what the parts of the _sqlite3 extension share: the
// module state, the object records, the usability checks and the error raisers.
#ifndef KV_SQLITE_INTERNAL_H
#define KV_SQLITE_INTERNAL_H

#include "Kavrel.h"
#include "internal/lock.h"
#include "internal/ref.h"

#include <sqlite3.h>
#include <stdint.h>

namespace kv::sqlite {

struct ModuleState {
    KvObject *DataError;
    KvObject *DatabaseError;
    KvObject *Error;
    KvObject *IntegrityError;
    KvObject *InterfaceError;
    KvObject *InternalError;
    KvObject *NotSupportedError;
    KvObject *OperationalError;
    KvObject *ProgrammingError;
    KvObject *Warning;
    KvObject *converters;
    KvObject *lru_cache;
    KvObject *adapters;
    int base_type_adapted;
    int enable_callback_tracebacks;
    KvTypeObject *BlobType;
    KvTypeObject *ConnectionType;
    KvTypeObject *CursorType;
    KvTypeObject *PrepareProtocolType;
    KvTypeObject *RowType;
    KvTypeObject *StatementType;
    KvObject *str_adapt;
    KvObject *str_conform;
    KvObject *str_executescript;
    KvObject *str_finalize;
    KvObject *str_inverse;
    KvObject *str_step;
    KvObject *str_upper;
    KvObject *str_value;
};

/// The Kavrel callable SQLite carries as user data of a function, collation or hook. Counted
/// so that a registration replaced from inside its own callable outlives the running call.
struct CallbackContext {
    KvObject *callable;
    KvObject *module;
    ModuleState *state;
    int64_t refcount;
};

enum AutocommitMode : int { kAutocommitLegacy = -1, kAutocommitOff = 0, kAutocommitOn = 1 };

struct Connection {
    KvObject ob_base;
    sqlite3 *db;
    ModuleState *state;
    int detect_types;
    const char *isolation_level;   // one of the four constant texts, or null for None
    int autocommit;
    int check_same_thread;
    int initialized;
    uint32_t thread_ident;
    KvObject *statement_cache;
    KvObject *blobs;               // list of weak references to the Blobs opened here
    uint64_t generation;           // counts the databases deserialize has put in place
    KvObject *row_factory;
    KvObject *text_factory;
    CallbackContext *trace_ctx;
    CallbackContext *progress_ctx;
    CallbackContext *authorizer_ctx;
    int progress_n;                // the n the program gave set_progress_handler
    int progress_stride;           // polls of the progress hook per call of its handler, 0: none
    int progress_polls;            // polls since the handler last ran
    KvObject *Warning;
    KvObject *Error;
    KvObject *InterfaceError;
    KvObject *DatabaseError;
    KvObject *DataError;
    KvObject *OperationalError;
    KvObject *IntegrityError;
    KvObject *InternalError;
    KvObject *ProgrammingError;
    KvObject *NotSupportedError;
    _KvRecursiveMutex lock;        // see ConnLock
};

struct Statement {
    KvObject ob_base;
    sqlite3_stmt *st;
    int is_modifying;
};

struct Cursor {
    KvObject ob_base;
    Connection *connection;
    KvObject *description;
    KvObject *row_cast_map;
    uint32_t arraysize;
    KvObject *lastrowid;
    int32_t rowcount;
    KvObject *row_factory;
    Statement *statement;
    int closed;
    int locked;
    int initialized;
    uint64_t generation;           // the connection's generation when `statement` was taken
    KvObject *weakreflist;
};

struct Blob {
    KvObject ob_base;
    Connection *connection;
    sqlite3_blob *blob;
    int32_t offset;
    KvObject *weakreflist;
};

struct Row {
    KvObject ob_base;
    KvObject *data;
    KvObject *description;
};

extern KvModuleDef moduleDef;

ModuleState *stateOfModule(KvObject *module) noexcept;
/// The state of the module whose type `type` is or derives from; null with the error set.
ModuleState *stateOfType(KvTypeObject *type) noexcept;
/// The _sqlite3 module object for `type` (borrowed), or null with the error set.
KvObject *moduleOfType(KvTypeObject *type) noexcept;

// ---- errors ----------------------------------------------------------------------------------

/// Raises from the handle's current error. The primary code when it raised, 0 otherwise.
int raiseFromDb(ModuleState *st, sqlite3 *db) noexcept;
/// Raises from a result code an SQLite call returned, with the library's text for it.
void raiseFromCode(ModuleState *st, int code) noexcept;
/// Builds the exception with its code attributes and sets it.
void raiseSqliteError(KvObject *cls, int code, const char *message) noexcept;

// ---- shared checks ---------------------------------------------------------------------------

bool checkThread(Connection *self) noexcept;
bool checkConnection(Connection *self) noexcept;
/// False with ProgrammingError "Cannot <action> the database from inside one of its callbacks."
/// when the calling thread is inside an operation of the connection (a statement, a fetch,
/// a script, a backup...) that has called back into Kavrel code: closing, reopening or
/// replacing the database there would free what that operation is still using.
bool checkNotInOwnCallback(Connection *self, const char *action) noexcept;
/// Both checks, thread first.
inline bool checkUsable(Connection *self) noexcept { return checkThread(self) && checkConnection(self); }

/// Holds a connection's lock for a scope. Every use of the database that can run a callback
/// from inside SQLite, or that takes SQLite's own lock while holding the interpreter lock,
/// runs under it. A callback waits for the interpreter lock while SQLite's lock is held; with
/// this lock taken first (and waited for with the interpreter lock released), no thread ever
/// waits for SQLite's lock while holding the interpreter lock such a callback waits for.
class ConnLock {
public:
    explicit ConnLock(Connection *conn) noexcept : conn_(conn) { _KvRecursiveMutex_Lock(&conn->lock); }
    ~ConnLock() { _KvRecursiveMutex_Unlock(&conn_->lock); }
    ConnLock(const ConnLock &) = delete;
    ConnLock &operator=(const ConnLock &) = delete;
    /// False with the closed-database error set when another thread closed the database while
    /// this one waited for the lock.
    bool open() const noexcept;

private:
    Connection *conn_;
};

// ---- connection ------------------------------------------------------------------------------

extern KvType_Spec connectionSpec;
/// Runs "BEGIN"/"COMMIT"/"ROLLBACK"-like fixed text; false with the error set.
bool execFixed(Connection *self, const char *sql) noexcept;
/// A new cursor of the default type on `self`; may run Kavrel code.
KvObject *defaultCursor(Connection *self) noexcept;
/// Closes the handle of every Blob opened on `self` that is still alive.
void closeBlobs(Connection *self) noexcept;

// ---- statements and cursors ------------------------------------------------------------------

extern KvType_Spec statementSpec;
extern KvType_Spec cursorSpec;
/// A freshly prepared statement for `sql`, bypassing the cache; null with the error set.
Statement *statementCreate(Connection *conn, KvObject *sql) noexcept;
/// The query engine behind execute and executemany. May run Kavrel code.
KvObject *cursorExecuteImpl(Cursor *self, bool multiple, KvObject *sql, KvObject *params) noexcept;

// ---- file layer ------------------------------------------------------------------------------

/// Makes the default file layer of SQLite one that takes and reports Windows names, opens a file
/// with the read-only attribute for reading only and never passes that attribute on to the files
/// SQLite makes, once per process. False when the host layer could not be wrapped.
bool installFileLayer() noexcept;

// ---- callbacks -------------------------------------------------------------------------------

CallbackContext *contextCreate(Connection *conn, KvObject *callable) noexcept;
void contextRelease(CallbackContext *ctx) noexcept;
/// Sets one of the connection's hook slots, releasing what was there.
void contextSet(CallbackContext **slot, CallbackContext *ctx) noexcept;

/// Virtual-machine steps between two looks at the signals: a look is two loads, and this many
/// steps take microseconds, so Ctrl+C stops a statement at once.
constexpr int kSignalPollSteps = 1000;
/// Registers the connection's progress hook with SQLite: it watches for signals on the main
/// thread, and calls the progress handler the program set (if any) about every n steps.
void installProgressHook(Connection *conn) noexcept;
/// An interrupt met while SQLite ran on this thread (a signal handler's exception, or a
/// KeyboardInterrupt raised by a callback) must reach the program as it is. Takes the pending
/// exception and asks SQLite to stop the statement (`db` may be null when the callback's
/// answer stops it anyway).
void stashInterrupt(sqlite3 *db) noexcept;
/// After SQLite came back: when an interrupt was stashed on this thread it replaces whatever
/// is pending, the database's error included, and true comes back.
bool raiseStashedInterrupt() noexcept;

KvObject *connCreateFunction(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connCreateAggregate(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connCreateWindowFunction(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connCreateCollation(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connSetAuthorizer(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connSetProgressHandler(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connSetTraceCallback(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// ---- whole-database operations ---------------------------------------------------------------

KvObject *connBackup(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connSerialize(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connDeserialize(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *connSetLimit(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *connGetLimit(KvObject *self, KvObject *arg) noexcept;
KvObject *connSetConfig(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *connGetConfig(KvObject *self, KvObject *arg) noexcept;
KvObject *connEnableLoadExtension(KvObject *self, KvObject *arg) noexcept;
KvObject *connLoadExtension(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// ---- BLOB handles ----------------------------------------------------------------------------

extern KvType_Spec blobSpec;
KvObject *connBlobOpen(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
/// Closes the handle (lock released) if there is one.
void blobCloseHandle(Blob *self) noexcept;

// ---- rows, adapters, converters --------------------------------------------------------------

extern KvType_Spec rowSpec;
extern KvType_Spec prepareProtocolSpec;
/// Adapts `obj` to `proto`; `alt` (may be null) is the fallback. May run Kavrel code.
KvObject *adaptObject(ModuleState *st, KvObject *obj, KvObject *proto, KvObject *alt) noexcept;
KvObject *moduleRegisterAdapter(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *moduleRegisterConverter(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *moduleAdapt(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;

// ---- argument helpers ------------------------------------------------------------------------

/// Unpacks arguments into out[0..n): absent optional ones are null. False with the error set.
bool unpackArgs(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs,
                KvObject *kwnames, int minpos, int maxpos, int minkw, KvObject **out, int n) noexcept;
/// The UTF-8 form of a str argument without NUL; null with the error set (the bad-argument
/// TypeError naming `fname` and `argname` for a non-str).
const char *textArg(KvObject *arg, const char *fname, const char *argname) noexcept;
/// Converts an int argument to a 32-bit int; false with the error set.
bool intArg(KvObject *arg, int *out) noexcept;

}  // namespace kv::sqlite

#endif  // KV_SQLITE_INTERNAL_H
