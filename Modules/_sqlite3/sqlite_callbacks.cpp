// Modules/_sqlite3/sqlite_callbacks.cpp: Kavrel callables that SQLite calls back: scalar
// functions, aggregates, window functions and collations, and the authorizer, progress and
// trace hooks. SQLite calls them from inside a call made with the interpreter lock released;
// each bridge retakes the lock and turns every failure into an SQLite error result or a
// report, never letting an exception run into SQLite.
#include "sqlite_internal.h"

#include <climits>

#include "internal/signals.h"

namespace kv::sqlite {

// The new context starts with one count, which passes to whoever receives the pointer: SQLite,
// through destroyBridge, for functions and collations, or a slot of the connection, through
// contextSet, for the hooks. It holds its own references to the callable and the module, while
// state is a plain pointer copied from the connection. Null comes back when the module lookup or
// the allocation fails.
CallbackContext *contextCreate(Connection *conn, KvObject *callable) noexcept {
    KvObject *module = moduleOfType(KV_TYPE(reinterpret_cast<KvObject *>(conn)));
    if (!module) return nullptr;
    auto *ctx = static_cast<CallbackContext *>(KvMem_Malloc(sizeof(CallbackContext)));
    if (!ctx) {
        KvErr_NoMemory();
        return nullptr;
    }
    ctx->callable = Kv_NEWREF(callable);
    ctx->module = Kv_NEWREF(module);
    ctx->state = conn->state;
    ctx->refcount = 1;
    return ctx;
}

// Drops one count, and with the last one the references and the memory. The count is a plain
// integer changed without atomics, so callers must hold the interpreter lock. A null context is
// accepted, which lets contextSet work on an empty slot.
void contextRelease(CallbackContext *ctx) noexcept {
    if (!ctx || --ctx->refcount > 0) return;
    Kv_XDECREF(ctx->callable);
    Kv_XDECREF(ctx->module);
    KvMem_Free(ctx);
}

// Takes over the caller's count on ctx and gives up the one the slot held. Passing null empties
// the slot.
void contextSet(CallbackContext **slot, CallbackContext *ctx) noexcept {
    // The slot gets its new value before the old context is released, because dropping the
    // callable can run Kavrel code, and that code must not find a pointer to freed memory in the
    // slot.
    CallbackContext *old = *slot;
    *slot = ctx;
    contextRelease(old);
}

namespace {
// The interrupt stashed by a callback of the statement this thread runs; owned. Callbacks run
// on the thread that steps the statement, which takes the stash as soon as SQLite returns.
thread_local KvObject *stashedInterrupt = nullptr;
}  // namespace

// Moves the pending exception into the thread's stash, leaving none pending, and does nothing when
// there is none. Pass db when the callback has no return value that would stop the statement;
// callers that already return an error or a nonzero code pass null.
void stashInterrupt(sqlite3 *db) noexcept {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return;
    if (stashedInterrupt) Kv_DECREF(exc);   // the first one stands for the interruption
    else stashedInterrupt = exc;
    if (db) sqlite3_interrupt(db);
}

// Takes the stash and makes it the pending exception, returning true when there was one. The stash
// is emptied first, so an interruption is raised once and cannot leak into a later statement.
bool raiseStashedInterrupt() noexcept {
    KvObject *exc = stashedInterrupt;
    if (!exc) return false;
    stashedInterrupt = nullptr;
    // An error already pending at this point is dropped, so that the interruption takes its place.
    KvErr_Clear();
    KvErr_SetRaisedException(exc);
    return true;
}

namespace {

Connection *asConn(KvObject *op) noexcept { return reinterpret_cast<Connection *>(op); }

/// Holds the interpreter lock and one count on the context for a bridge's duration.
class BridgeScope {
public:
    // The count is raised after the lock is taken, since the initializers run before the body. The
    // extra count keeps the context alive if the callback itself causes its registration to be
    // replaced or removed.
    explicit BridgeScope(CallbackContext *ctx) noexcept : ctx_(ctx), gil_(KvGILState_Ensure()) { ctx_->refcount++; }
    ~BridgeScope() {
        // The release comes before the lock is given back, because it may be the last one and then
        // drops Kavrel references.
        contextRelease(ctx_);
        KvGILState_Release(gil_);
    }
    BridgeScope(const BridgeScope &) = delete;
    BridgeScope &operator=(const BridgeScope &) = delete;

private:
    CallbackContext *ctx_;
    KvGILState_STATE gil_;
};

/// Sets aside an exception left pending by an earlier callback of the same statement while
/// this one runs, and puts it back afterwards, so Kavrel code never runs with one pending.
class SetAsidePending {
public:
    // Declare this after the BridgeScope: locals are destroyed in reverse order, so the exception
    // is put back while the lock is still held.
    SetAsidePending() noexcept : saved_(KvErr_GetRaisedException()) {}
    ~SetAsidePending() {
        if (!saved_) return;
        // If the callback left an exception of its own, the saved one is chained to it rather than
        // overwriting it or being lost.
        if (KvErr_Occurred()) _KvErr_ChainExceptions1(saved_);
        else KvErr_SetRaisedException(saved_);
    }
    SetAsidePending(const SetAsidePending &) = delete;
    SetAsidePending &operator=(const SetAsidePending &) = delete;

private:
    KvObject *saved_;
};

/// Reports (or drops) the pending exception of a failed callback. Ctrl+C is neither: it must
/// stop the program, not just the statement, so it is stashed and the statement asked to stop.
void reportCallbackError(CallbackContext *ctx, sqlite3 *db = nullptr) noexcept {
    if (KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) {
        stashInterrupt(db);
        return;
    }
    if (ctx->state->enable_callback_tracebacks && ctx->callable)
        KvErr_FormatUnraisable("Exception ignored on sqlite3 callback %R", ctx->callable);
    else
        KvErr_Clear();
}

// Turns the pending exception into the function's error result. The type is examined first,
// because reportCallbackError consumes the exception. Memory and overflow errors map to SQLite's
// own codes, and the message is used for the remaining types; -1 tells SQLite to read it up to its
// terminator.
void reportToSqlite(sqlite3_context *sctx, CallbackContext *ctx, const char *message) noexcept {
    if (KvErr_ExceptionMatches(KvExc_MemoryError)) sqlite3_result_error_nomem(sctx);
    else if (KvErr_ExceptionMatches(KvExc_OverflowError)) sqlite3_result_error_toobig(sctx);
    else sqlite3_result_error(sctx, message, -1);
    // No database handle is passed: the error result set above already makes the statement fail,
    // so an interruption needs no sqlite3_interrupt here.
    reportCallbackError(ctx);
}

// Converts SQLite's arguments into a new tuple owned by the caller, or returns null with an
// exception set. On an early return the Ref drops the partly filled tuple along with the items
// stored so far.
KvObject *buildArgs(sqlite3_context *sctx, int argc, sqlite3_value **argv) noexcept {
    Ref args{KvTuple_New(argc)};
    if (!args) return nullptr;
    sqlite3 *db = sqlite3_context_db_handle(sctx);
    for (int i = 0; i < argc; i++) {
        sqlite3_value *v = argv[i];
        KvObject *item;
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            item = KvLong_FromLongLong(sqlite3_value_int64(v));
            break;
        case SQLITE_FLOAT:
            item = KvFloat_FromDouble(sqlite3_value_double(v));
            break;
        case SQLITE_TEXT: {
            // The text must be fetched before its byte count, since sqlite3_value_text may convert
            // the value to UTF-8, and sqlite3_value_bytes then gives the length of that converted
            // form.
            const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
            if (!text && sqlite3_errcode(db) == SQLITE_NOMEM) return KvErr_NoMemory();
            item = KvUnicode_DecodeUTF8(text ? text : "", sqlite3_value_bytes(v), nullptr);
            break;
        }
        case SQLITE_BLOB: {
            const void *blob = sqlite3_value_blob(v);
            // A null pointer alone is not a failure, because SQLite returns null for a zero-length
            // BLOB. The connection's error code tells that case from a failed allocation.
            if (!blob && sqlite3_errcode(db) == SQLITE_NOMEM) return KvErr_NoMemory();
            item = KvBytes_FromStringAndSize(blob ? static_cast<const char *>(blob) : "", sqlite3_value_bytes(v));
            break;
        }
        default:
            item = Kv_NEWREF(Kv_None);
            break;
        }
        if (!item) return nullptr;
        // The tuple takes over the reference to item, so it is not released here.
        KvTuple_SET_ITEM(args.get(), i, item);
    }
    return args.release();
}

/// Hands a Kavrel value to SQLite as the function's result; false with the error set.
bool setResult(sqlite3_context *sctx, ModuleState *st, KvObject *value) noexcept {
    if (value == Kv_None) {
        sqlite3_result_null(sctx);
        return true;
    }
    if (KvLong_Check(value)) {
        long long v = KvLong_AsLongLong(value);
        // -1 is both a valid integer and the error marker, so an error is assumed only if an
        // exception is pending too. The float branch below tests -1.0 in the same way.
        if (v == -1 && KvErr_Occurred()) {
            if (KvErr_ExceptionMatches(KvExc_OverflowError))
                KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to SQLite INTEGER");
            return false;
        }
        sqlite3_result_int64(sctx, v);
        return true;
    }
    if (KvFloat_Check(value)) {
        double d = KvFloat_AsDouble(value);
        if (d == -1.0 && KvErr_Occurred()) return false;
        sqlite3_result_double(sctx, d);
        return true;
    }
    if (KvUnicode_Check(value)) {
        Kv_ssize_t size;
        const char *text = KvUnicode_AsUTF8AndSize(value, &size);
        if (!text) return false;
        // SQLite takes the length as an int, so a longer string has to be refused before the cast
        // would cut its size. The OverflowError raised here becomes SQLite's "too big" result in
        // reportToSqlite.
        if (size > INT_MAX) {
            KvErr_SetString(KvExc_OverflowError, "string is longer than INT_MAX bytes");
            return false;
        }
        // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns. That is needed
        // because the text belongs to value, which the bridge releases on its way out.
        sqlite3_result_text(sctx, text, static_cast<int>(size), SQLITE_TRANSIENT);
        return true;
    }
    // Reached after the number and string checks, this accepts objects that offer a contiguous
    // buffer and stores them as a BLOB. Once the view is obtained, both ways out release it, and
    // the copy made by SQLite outlives it.
    if (KvObject_CheckBuffer(value)) {
        KvBufferView view;
        if (KvObject_GetBuffer(value, &view, KvBUF_SIMPLE) < 0) return false;
        if (view.byte_len > INT_MAX) {
            KvBuffer_Release(&view);
            KvErr_SetString(KvExc_OverflowError, "BLOB longer than INT_MAX bytes");
            return false;
        }
        sqlite3_result_blob(sctx, view.data, static_cast<int>(view.byte_len), SQLITE_TRANSIENT);
        KvBuffer_Release(&view);
        return true;
    }
    KvErr_Format(st->ProgrammingError, "User-defined functions cannot return '%s' values to SQLite",
                 KV_TYPE(value)->tp_name);
    return false;
}

// ---- bridges ---------------------------------------------------------------------------------

void functionBridge(sqlite3_context *sctx, int argc, sqlite3_value **argv) noexcept {
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(sctx));
    BridgeScope scope(ctx);
    SetAsidePending aside;
    Ref args{buildArgs(sctx, argc, argv)};
    Ref result{args ? KvObject_Call(ctx->callable, args.get(), nullptr) : nullptr};
    if (!result || !setResult(sctx, ctx->state, result.get()))
        reportToSqlite(sctx, ctx, "user-defined function raised exception");
}

// Feeds one row to an aggregate or window function. The instance lives in memory SQLite keeps for
// each aggregation, holding a single owned object pointer; finalBridge drops that reference.
void stepBridge(sqlite3_context *sctx, int argc, sqlite3_value **argv) noexcept {
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(sctx));
    BridgeScope scope(ctx);
    // An earlier step left its argument error pending for the statement: run nothing more.
    if (KvErr_Occurred()) return;
    auto **slot = static_cast<KvObject **>(sqlite3_aggregate_context(sctx, sizeof(KvObject *)));
    if (!slot) {
        KvErr_NoMemory();
        reportToSqlite(sctx, ctx, "unable to allocate SQLite aggregate context");
        return;
    }
    // SQLite hands out the aggregate memory zero-filled, so a null slot marks the first step and
    // the instance is created then. If creation fails the slot stays null, which the other bridges
    // treat as having no instance.
    if (!*slot) {
        *slot = KvObject_CallNoArgs(ctx->callable);
        if (!*slot) {
            reportToSqlite(sctx, ctx, "user-defined aggregate's '__init__' method raised error");
            return;
        }
    }
    Ref step{KvObject_GetAttr(*slot, ctx->state->str_step)};
    if (!step) {
        reportToSqlite(sctx, ctx, "user-defined aggregate's 'step' method not defined");
        return;
    }
    Ref args{buildArgs(sctx, argc, argv)};
    if (!args) return;  // left pending: the running statement's call raises it
    Ref res{KvObject_Call(step.get(), args.get(), nullptr)};
    if (!res) reportToSqlite(sctx, ctx, "user-defined aggregate's 'step' method raised error");
}

// Ends an aggregation: calls finalize, hands over its result and destroys the instance. SQLite
// also calls this when a statement is abandoned after an error, so it has to clean up even with an
// exception pending.
void finalBridge(sqlite3_context *sctx) noexcept {
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(sctx));
    BridgeScope scope(ctx);
    // Size 0 asks for the existing memory without allocating any. When no step ran, as for an
    // aggregate over no rows, the pointer is null and the function returns without a result, which
    // SQLite reads as NULL.
    auto **slot = static_cast<KvObject **>(sqlite3_aggregate_context(sctx, 0));
    if (!slot || !*slot) return;
    // An argument error left by stepBridge may still be pending. It is set aside because finalize
    // is Kavrel code, and put back after success so that the statement's caller still sees it.
    KvObject *saved = KvErr_GetRaisedException();
    Ref res{KvObject_CallMethodObjArgs(*slot, ctx->state->str_finalize, nullptr)};
    // The instance is dropped before the result is examined, so it is released on success and
    // failure alike.
    Kv_CLEAR(*slot);
    if (res && setResult(sctx, ctx->state, res.get())) {
        KvErr_SetRaisedException(saved);
        return;
    }
    // The message is chosen before the saved exception is chained, while the pending one is still
    // that of finalize or of the result conversion.
    const char *message = KvErr_ExceptionMatches(KvExc_AttributeError)
                              ? "user-defined aggregate's 'finalize' method not defined"
                              : "user-defined aggregate's 'finalize' method raised error";
    if (saved) _KvErr_ChainExceptions1(saved);
    reportToSqlite(sctx, ctx, message);
}

// Gives a window function's current result without ending the aggregation, so unlike finalBridge
// it leaves the instance in its slot for further steps and inverses.
void valueBridge(sqlite3_context *sctx) noexcept {
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(sctx));
    BridgeScope scope(ctx);
    if (KvErr_Occurred()) return;
    auto **slot = static_cast<KvObject **>(sqlite3_aggregate_context(sctx, sizeof(KvObject *)));
    // No instance means no step ran (or making one failed): an error result, not a call
    // through an empty slot.
    if (!slot || !*slot) {
        sqlite3_result_error(sctx, "user-defined aggregate's 'value' method called before its 'step' method", -1);
        return;
    }
    Ref res{KvObject_CallMethodObjArgs(*slot, ctx->state->str_value, nullptr)};
    if (!res) {
        reportToSqlite(sctx, ctx,
                       KvErr_ExceptionMatches(KvExc_AttributeError)
                           ? "user-defined aggregate's 'value' method not defined"
                           : "user-defined aggregate's 'value' method raised error");
        return;
    }
    if (!setResult(sctx, ctx->state, res.get()))
        reportToSqlite(sctx, ctx, "unable to set result from user-defined aggregate's 'value' method");
}

// Removes a row that has left the window by calling the instance's inverse method with that row's
// arguments. Unlike stepBridge, it reports an argument failure at once instead of leaving it
// pending.
void inverseBridge(sqlite3_context *sctx, int argc, sqlite3_value **argv) noexcept {
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(sctx));
    BridgeScope scope(ctx);
    if (KvErr_Occurred()) return;
    auto **slot = static_cast<KvObject **>(sqlite3_aggregate_context(sctx, sizeof(KvObject *)));
    if (!slot || !*slot) {
        sqlite3_result_error(sctx, "user-defined aggregate's 'inverse' method called before its 'step' method", -1);
        return;
    }
    Ref inverse{KvObject_GetAttr(*slot, ctx->state->str_inverse)};
    if (!inverse) {
        reportToSqlite(sctx, ctx, "user-defined aggregate's 'inverse' method not defined");
        return;
    }
    Ref args{buildArgs(sctx, argc, argv)};
    if (!args) {
        reportToSqlite(sctx, ctx, "unable to build arguments for user-defined aggregate's 'inverse' method");
        return;
    }
    Ref res{KvObject_Call(inverse.get(), args.get(), nullptr)};
    if (!res) reportToSqlite(sctx, ctx, "user-defined aggregate's 'inverse' method raised error");
}

// Compares two strings for a collation. SQLite gives a comparison no way to fail, so errors yield
// 0, meaning equal. A failed decoding or call leaves its exception pending, and later comparisons
// then return 0 without calling the program again.
int compareBridge(void *user, int len1, const void *s1, int len2, const void *s2) noexcept {
    auto *ctx = static_cast<CallbackContext *>(user);
    BridgeScope scope(ctx);
    if (KvErr_Occurred()) return 0;
    // The lengths are passed on because SQLite does not promise a terminator on strings given to a
    // collation.
    Ref a{KvUnicode_DecodeUTF8(static_cast<const char *>(s1), len1, nullptr)};
    if (!a) return 0;
    Ref b{KvUnicode_DecodeUTF8(static_cast<const char *>(s2), len2, nullptr)};
    if (!b) return 0;
    Ref res{KvObject_CallFunctionObjArgs(ctx->callable, a.get(), b.get(), nullptr)};
    if (!res) return 0;
    int overflow;
    // The result is reduced to its sign, not cast to int, which could change it: 4294967296 would
    // become 0 in 32 bits but gives 1 here. An integer beyond 64 bits sets overflow to its sign,
    // which is enough. A result that is not an integer has its error cleared and counts as equal.
    long long v = KvLong_AsLongLongAndOverflow(res.get(), &overflow);
    if (v == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return 0;
    }
    if (overflow) return overflow > 0 ? 1 : -1;
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// SQLite calls this when a function or collation is replaced, removed or dropped at close, and
// also when registering a function fails. It may run with or without the interpreter lock held, so
// it takes the lock itself; Ensure can be nested.
void destroyBridge(void *user) noexcept {
    if (!user) return;
    KvGILState_STATE gil = KvGILState_Ensure();
    contextRelease(static_cast<CallbackContext *>(user));
    KvGILState_Release(gil);
}

KvObject *textOrNone(const char *text) noexcept {
    return text ? KvUnicode_FromString(text) : Kv_NEWREF(Kv_None);
}

// Asks the program whether an action may be compiled. The answer starts as SQLITE_DENY and changes
// just when the callable returns an integer that fits an int, so an exception, None or another
// type denies the action.
int authorizerBridge(void *user, int action, const char *a1, const char *a2, const char *dbname,
                     const char *source) noexcept {
    auto *ctx = static_cast<CallbackContext *>(user);
    BridgeScope scope(ctx);
    SetAsidePending aside;
    int rc = SQLITE_DENY;
    // Each conversion runs only if the one before it succeeded, so the first failure leads to a
    // null res with its exception pending, and the callable is not called.
    Ref code{KvLong_FromLong(action)};
    Ref t1{code ? textOrNone(a1) : nullptr};
    Ref t2{t1 ? textOrNone(a2) : nullptr};
    Ref t3{t2 ? textOrNone(dbname) : nullptr};
    Ref t4{t3 ? textOrNone(source) : nullptr};
    Ref res{t4 ? KvObject_CallFunctionObjArgs(ctx->callable, code.get(), t1.get(), t2.get(), t3.get(), t4.get(),
                                              nullptr)
               : nullptr};
    if (!res) {
        reportCallbackError(ctx);
        return SQLITE_DENY;
    }
    if (KvLong_Check(res.get())) {
        int v = KvLong_AsInt(res.get());
        if (v == -1 && KvErr_Occurred()) reportCallbackError(ctx);
        else rc = v;
    }
    return rc;
}

// Runs the program's progress handler. Nonzero makes SQLite interrupt the statement, so a handler
// that raises, or whose result has no truth value, stops it just as a true result does. pollBridge
// is the caller.
int progressBridge(void *user) noexcept {
    auto *ctx = static_cast<CallbackContext *>(user);
    BridgeScope scope(ctx);
    SetAsidePending aside;
    Ref res{KvObject_CallNoArgs(ctx->callable)};
    if (!res) {
        reportCallbackError(ctx);
        return -1;
    }
    int truth = KvObject_IsTrue(res.get());
    if (truth < 0) {
        reportCallbackError(ctx);
        return -1;
    }
    return truth;
}

/// The one progress hook SQLite knows for a connection. A signal for the main thread is
/// handled here, so that Ctrl+C stops a long statement at once (a handler that returns lets
/// it go on); the program's own progress handler is called every `progress_stride` polls.
int pollBridge(void *user) noexcept {
    auto *conn = static_cast<Connection *>(user);
    // This test is made before taking the interpreter lock, so a poll with no signal waiting and
    // no handler due costs neither the lock nor a wait for it.
    if (_KvSignal_PendingOnMainThread()) {
        KvGILState_STATE gil = KvGILState_Ensure();
        bool stop = false;
        {
            SetAsidePending aside;
            if (KvErr_CheckSignals() < 0) {
                // Whatever exception the signal handler raised is stashed, not just
                // KeyboardInterrupt. No handle is needed, since returning 1 from the hook stops
                // the statement.
                stashInterrupt(nullptr);
                stop = true;
            }
        }
        // The inner block has ended by now, so the exception set aside was restored while the lock
        // was still held.
        KvGILState_Release(gil);
        if (stop) return 1;
    }
    // A stride of 0 means no handler is due and the hook serves signals alone. With a stride of 3,
    // the first two polls count to 1 and 2 and return 0; the third resets the count and calls the
    // handler.
    if (conn->progress_stride <= 0 || ++conn->progress_polls < conn->progress_stride) return 0;
    conn->progress_polls = 0;
    KvGILState_STATE gil = KvGILState_Ensure();
    CallbackContext *ctx = conn->progress_ctx;   // read under the lock the setter holds
    int rc = ctx ? progressBridge(ctx) : 0;
    KvGILState_Release(gil);
    return rc;
}

// Passes the SQL of a starting statement to the program, with bound values filled in where
// possible. A failure here does not itself fail the statement, and the callable's result is
// ignored.
int traceBridge(unsigned type, void *user, void *stmt, void *sql) noexcept {
    if (type != SQLITE_TRACE_STMT) return 0;
    auto *ctx = static_cast<CallbackContext *>(user);
    BridgeScope scope(ctx);
    auto *st = static_cast<sqlite3_stmt *>(stmt);
    SetAsidePending aside;
    Ref text;
    char *expanded = sqlite3_expanded_sql(st);
    if (expanded) {
        text.reset(KvUnicode_FromString(expanded));
        sqlite3_free(expanded);
    } else if (sqlite3_errcode(sqlite3_db_handle(st)) == SQLITE_NOMEM) {
        KvErr_NoMemory();
    } else {
        // Expansion failed for a reason other than memory, so the size error is reported at once
        // and the unexpanded SQL is used instead. Reporting first leaves no exception pending when
        // the callable runs.
        KvErr_SetString(ctx->state->DataError, "Expanded SQL string exceeds the maximum string length");
        reportCallbackError(ctx);
        text.reset(KvUnicode_FromString(static_cast<const char *>(sql)));
    }
    // A text that could not be built is reported like the callback's own failures, so no
    // exception is left behind in the thread running the statement.
    if (text) Ref res{KvObject_CallOneArg(ctx->callable, text.get())};
    // The handle is passed because a trace hook cannot stop a statement through its return value;
    // on Ctrl+C the stash needs sqlite3_interrupt to do that.
    if (KvErr_Occurred()) reportCallbackError(ctx, sqlite3_db_handle(st));
    return 0;
}

// ---- registration ----------------------------------------------------------------------------

/// Checks an argument count against the connection's function-argument limit.
bool checkArgCount(Connection *self, const char *pname, int n) noexcept {
    // A new limit of -1 leaves the setting unchanged and just returns it. An n of -1 is allowed
    // because SQLite takes it to mean any number of arguments.
    int limit = sqlite3_limit(self->db, SQLITE_LIMIT_FUNCTION_ARG, -1);
    if (n < -1 || n > limit) {
        KvErr_Format(self->ProgrammingError, "'%s' must be between -1 and %d, not %d", pname, limit, n);
        return false;
    }
    return true;
}

const char *const kFunctionKeywords[] = {"", "", "", "deterministic", nullptr};
_KvArg_Parser functionParser = {nullptr, kFunctionKeywords, "create_function", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kThreePositional[] = {"", "", "", nullptr};
_KvArg_Parser aggregateParser = {nullptr, kThreePositional, "create_aggregate", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser windowParser = {nullptr, kThreePositional, "create_window_function", nullptr, 0, 0, 0, 0, 0, nullptr,
                              nullptr};
const char *const kTwoPositional[] = {"", "", nullptr};
_KvArg_Parser collationParser = {nullptr, kTwoPositional, "create_collation", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kOnePositional[] = {"", nullptr};
_KvArg_Parser authorizerParser = {nullptr, kOnePositional, "set_authorizer", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser traceParser = {nullptr, kOnePositional, "set_trace_callback", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kProgressKeywords[] = {"", "n", nullptr};
_KvArg_Parser progressParser = {nullptr, kProgressKeywords, "set_progress_handler", nullptr, 0, 0, 0, 0, 0, nullptr,
                                nullptr};

}  // namespace

KvObject *connCreateFunction(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[4];
    if (!unpackArgs(&functionParser, args, nargs, nullptr, kwnames, 3, 3, 0, argv, 4)) return nullptr;
    const char *name = textArg(argv[0], "create_function", "argument 1");
    if (!name) return nullptr;
    int narg, deterministic = 0;
    if (!intArg(argv[1], &narg)) return nullptr;
    // The slot stays null when the keyword is omitted, leaving the function non-deterministic.
    // IsTrue may run Kavrel code and fail, so it is evaluated before the connection is locked.
    if (argv[3] && (deterministic = KvObject_IsTrue(argv[3])) < 0) return nullptr;
    if (!checkUsable(self) || !checkArgCount(self, "narg", narg)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    CallbackContext *ctx = contextCreate(self, argv[2]);
    if (!ctx) return nullptr;
    int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
    // From here SQLite owns the context. It calls destroyBridge even if the registration fails, so
    // releasing ctx in the error branch below would free it twice.
    int rc = sqlite3_create_function_v2(self->db, name, narg, flags, ctx, functionBridge, nullptr, nullptr,
                                        destroyBridge);
    if (rc != SQLITE_OK) {
        KvErr_SetString(self->OperationalError, "Error creating function");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connCreateAggregate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[3];
    if (!unpackArgs(&aggregateParser, args, nargs, nullptr, kwnames, 3, 3, 0, argv, 3)) return nullptr;
    const char *name = textArg(argv[0], "create_aggregate", "argument 1");
    if (!name) return nullptr;
    int narg;
    if (!intArg(argv[1], &narg)) return nullptr;
    if (!checkUsable(self) || !checkArgCount(self, "n_arg", narg)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    CallbackContext *ctx = contextCreate(self, argv[2]);
    if (!ctx) return nullptr;
    // Leaving the scalar callback null and giving step and final is what makes this an aggregate.
    // As with scalar functions, SQLite disposes of ctx on failure too.
    int rc = sqlite3_create_function_v2(self->db, name, narg, SQLITE_UTF8, ctx, nullptr, stepBridge, finalBridge,
                                        destroyBridge);
    if (rc != SQLITE_OK) {
        KvErr_SetString(self->OperationalError, "Error creating aggregate");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connCreateWindowFunction(KvObject *op, KvObject *const *args, Kv_ssize_t nargs,
                                   KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[3];
    if (!unpackArgs(&windowParser, args, nargs, nullptr, kwnames, 3, 3, 0, argv, 3)) return nullptr;
    const char *name = textArg(argv[0], "create_window_function", "argument 1");
    if (!name) return nullptr;
    int narg;
    if (!intArg(argv[1], &narg)) return nullptr;
    // SQLite encodes its version as major * 1000000 + minor * 1000 + patch: 3.24.0 is 3024000 and
    // refused, 3.25.0 is 3025000 and accepted. The check uses the library loaded at run time.
    if (sqlite3_libversion_number() <= 3024999) {
        ModuleState *st = stateOfType(KV_TYPE(op));
        if (st) KvErr_SetString(st->NotSupportedError, "create_window_function() requires SQLite 3.25.0 or higher");
        return nullptr;
    }
    if (!checkUsable(self) || !checkArgCount(self, "num_params", narg)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    int rc;
    if (argv[2] == Kv_None) {
        // Null callbacks remove the function with this name and argument count; there is no
        // context to own, so no destructor is given.
        rc = sqlite3_create_window_function(self->db, name, narg, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    } else {
        CallbackContext *ctx = contextCreate(self, argv[2]);
        if (!ctx) return nullptr;
        rc = sqlite3_create_window_function(self->db, name, narg, SQLITE_UTF8, ctx, stepBridge, finalBridge,
                                            valueBridge, inverseBridge, destroyBridge);
    }
    if (rc != SQLITE_OK) {
        raiseFromCode(self->state, rc);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connCreateCollation(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[2];
    if (!unpackArgs(&collationParser, args, nargs, nullptr, kwnames, 2, 2, 0, argv, 2)) return nullptr;
    const char *name = textArg(argv[0], "create_collation", "argument 1");
    if (!name) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    int rc;
    if (argv[1] == Kv_None) {
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, nullptr, nullptr, nullptr);
    } else {
        if (!KvCallable_Check(argv[1])) {
            KvErr_SetString(KvExc_TypeError, "parameter must be callable");
            return nullptr;
        }
        CallbackContext *ctx = contextCreate(self, argv[1]);
        if (!ctx) return nullptr;
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, ctx, compareBridge, destroyBridge);
        // Unlike the function calls, sqlite3_create_collation_v2 does not call the destructor when
        // it fails, so the context must be released here or it would leak.
        if (rc != SQLITE_OK) contextRelease(ctx);
    }
    if (rc != SQLITE_OK) {
        raiseFromDb(self->state, self->db);
        // If the connection's own error state produced no exception, the return code is used, so
        // null is not returned without an error set.
        if (!KvErr_Occurred()) raiseFromCode(self->state, rc);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connSetAuthorizer(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[1];
    if (!unpackArgs(&authorizerParser, args, nargs, nullptr, kwnames, 1, 1, 0, argv, 1)) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    CallbackContext *ctx = nullptr;
    int rc;
    if (argv[0] == Kv_None) {
        rc = sqlite3_set_authorizer(self->db, nullptr, nullptr);
    } else {
        ctx = contextCreate(self, argv[0]);
        if (!ctx) return nullptr;
        rc = sqlite3_set_authorizer(self->db, authorizerBridge, ctx);
    }
    // The slot is changed after SQLite has switched to the new hook, so the old context is not
    // freed while SQLite still points to it. The slot holds the count because
    // sqlite3_set_authorizer takes no destructor.
    contextSet(&self->authorizer_ctx, ctx);
    if (rc != SQLITE_OK) {
        KvErr_SetString(self->OperationalError, "Error setting authorizer callback");
        contextSet(&self->authorizer_ctx, nullptr);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *connSetProgressHandler(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[2];
    if (!unpackArgs(&progressParser, args, nargs, nullptr, kwnames, 2, 2, 0, argv, 2)) return nullptr;
    int n;
    if (!intArg(argv[1], &n)) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    CallbackContext *ctx = nullptr;
    if (argv[0] != Kv_None) {
        ctx = contextCreate(self, argv[0]);
        if (!ctx) return nullptr;
    }
    // The slot and n are set before installProgressHook, which works out the period from them.
    // SQLite is given the connection rather than the context, so pollBridge finds the current
    // handler at each call.
    contextSet(&self->progress_ctx, ctx);
    self->progress_n = n;
    installProgressHook(self);
    Kv_RETURN_NONE;
}

void installProgressHook(Connection *conn) noexcept {
    // SQLite keeps one hook per connection: the signal watch and the program's handler share
    // it. For a handler asked for every n steps the hook runs every n/k steps, k the fewest
    // polls that keep that period within the watch's, and the handler every k-th poll: so
    // every n - k + 1 to n steps. A handler with n of 0 or less never runs.
    int n = conn->progress_ctx ? conn->progress_n : 0;
    // This divides n by the watch period, rounding up, without the overflow that adding before
    // dividing could cause. If kSignalPollSteps were 1000, n = 2500 would give 2499 / 1000 + 1 = 3
    // polls and a period of 2500 / 3 = 833, so the handler would run every 2499 steps.
    int polls = n > 0 ? (n - 1) / kSignalPollSteps + 1 : 0;
    // With no handler due, the hook stays installed at the watch's own period so that signals are
    // still noticed. Otherwise the period is at least 1, since polls never exceeds n; SQLite would
    // disable the hook for a smaller value.
    int period = n > 0 ? n / polls : kSignalPollSteps;
    conn->progress_stride = polls;
    conn->progress_polls = 0;
    sqlite3_progress_handler(conn->db, period, pollBridge, conn);
}

KvObject *connSetTraceCallback(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Connection *self = asConn(op);
    KvObject *argv[1];
    if (!unpackArgs(&traceParser, args, nargs, nullptr, kwnames, 1, 1, 0, argv, 1)) return nullptr;
    if (!checkUsable(self)) return nullptr;
    ConnLock lock(self);
    if (!lock.open()) return nullptr;
    CallbackContext *ctx = nullptr;
    if (argv[0] == Kv_None) {
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, nullptr, nullptr);
    } else {
        ctx = contextCreate(self, argv[0]);
        if (!ctx) return nullptr;
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, traceBridge, ctx);
    }
    // As with the authorizer, SQLite is switched first and the old context released afterwards.
    // The slot owns the count, and a ctx of null empties it when tracing is turned off.
    contextSet(&self->trace_ctx, ctx);
    Kv_RETURN_NONE;
}

}  // namespace kv::sqlite
