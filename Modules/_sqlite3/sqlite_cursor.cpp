// Modules/_sqlite3/sqlite_cursor.cpp: prepared statements and the Cursor type: the query engine
// (binding parameters, stepping, row counts), column conversion by type or by registered
// converter, fetching, and scripts.
#include "sqlite_internal.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace kv::sqlite {

namespace {

// Runs SQL through a cursor: execution fetches a prepared statement from the connection's cache,
// binds each parameter set, and steps once per set. When a step leaves a row waiting, the cursor
// keeps the statement, and each fetch converts the waiting row and steps to the next, so the
// engine runs one row ahead of the caller. The main entry points first check the cursor, then take
// the connection's lock. The cursor's `locked` flag turns away callbacks that re-enter it, and its
// `generation` tells whether the held statement still belongs to the connection's current
// database.
Cursor *asCursor(KvObject *op) noexcept { return reinterpret_cast<Cursor *>(op); }

/// The first significant character of a NUL-terminated text, skipping blanks and comments;
/// null when nothing significant remains.
const char *skipBlanksAndComments(const char *p) noexcept {
    for (;;) {
        switch (*p) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            p++;
            continue;
        case '-':
            // A single '-' or '/' is ordinary SQL text and so counts as significant. Reading p[1]
            // stays inside the text, since at worst it is the terminating NUL.
            if (p[1] != '-') return p;
            p = std::strchr(p + 2, '\n');
            if (!p) return nullptr;
            p++;
            continue;
        case '/':
            if (p[1] != '*') return p;
            p = std::strstr(p + 2, "*/");
            if (!p) return nullptr;
            p += 2;
            continue;
        case '\0':
            return nullptr;
        default:
            return p;
        }
    }
}

bool isModifying(const char *sql) noexcept {
    const char *p = skipBlanksAndComments(sql);
    if (!p) return false;
    return strncasecmp(p, "insert", 6) == 0 || strncasecmp(p, "update", 6) == 0 ||
           strncasecmp(p, "delete", 6) == 0 || strncasecmp(p, "replace", 7) == 0;
}

// Finalizes the SQLite statement with the interpreter lock released. A deallocator has no caller
// to raise to, so a failure is reported as unraisable, or dropped when the module state can no
// longer be found.
void statementDealloc(KvObject *op) noexcept {
    // The type is read before the object is freed because it is still needed afterwards, for
    // tp_free and for giving up the instance's reference to it.
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    auto *self = reinterpret_cast<Statement *>(op);
    if (self->st) {
        int rc;
        Kv_BEGIN_ALLOW_THREADS
        rc = sqlite3_finalize(self->st);
        Kv_END_ALLOW_THREADS
        self->st = nullptr;
        if (rc != SQLITE_OK) {
            ModuleState *st = stateOfType(type);
            if (st) {
                KvErr_SetString(st->InternalError, "cannot finalize statement");
                KvErr_FormatUnraisable("Exception ignored in stmt_dealloc()");
            } else {
                KvErr_Clear();
            }
        }
    }
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// The type is the one object reported here; `st` is a plain SQLite handle that the collector knows
// nothing about.
int statementTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

KvSlotEntry statementSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(statementDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(statementTraverse)},
    {0, nullptr},
};

// ---- checks and small helpers ----------------------------------------------------------------

bool checkCursor(Cursor *self) noexcept {
    if (!self->initialized) {
        ModuleState *st = stateOfType(KV_TYPE(reinterpret_cast<KvObject *>(self)));
        if (st) KvErr_SetString(st->ProgrammingError, "Base Cursor.__init__ not called.");
        return false;
    }
    if (self->closed) {
        KvErr_SetString(self->connection->state->ProgrammingError, "Cannot operate on a closed cursor.");
        return false;
    }
    if (!checkUsable(self->connection)) return false;
    if (self->locked) {
        KvErr_SetString(self->connection->ProgrammingError, "Recursive use of cursors not allowed.");
        return false;
    }
    return true;
}

// sqlite3_reset returns the error of the last step if that step failed, so a non-OK result may
// repeat an old failure instead of reporting a new one. A null handle, from a text of only
// comments, is a harmless no-op that gives SQLITE_OK.
int resetStatement(Statement *stmt) noexcept {
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_reset(stmt->st);
    Kv_END_ALLOW_THREADS
    return rc;
}

/// After a failed step: an exception a callback left pending gives way to the database's error
/// (printed first when callback tracebacks are on), except Ctrl+C, which is stashed to be
/// raised in its place.
void settleCallbackError(Connection *conn) noexcept {
    if (!KvErr_Occurred()) return;
    if (KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) stashInterrupt(nullptr);
    else if (conn->state->enable_callback_tracebacks) KvErr_Print();
    else KvErr_Clear();
}

/// Whether the held statement dates from before deserialize replaced the database. That reset
/// it, so its row is gone, and the cache may since have handed it to another cursor: it is
/// only dropped, never reset or stepped again.
bool heldStatementIsStale(Cursor *self) noexcept {
    return self->statement && self->connection && self->generation != self->connection->generation;
}

// Releases the interpreter lock while SQLite works, so other threads can run in the meantime.
// Callers must treat SQLITE_ROW and SQLITE_DONE as the two successful results.
int stepStatement(Statement *stmt) noexcept {
    if (!stmt->st) return SQLITE_DONE;  // a text of only comments prepares to nothing
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_step(stmt->st);
    Kv_END_ALLOW_THREADS
    return rc;
}

/// Reads an unsigned 32-bit count; false with the error set.
bool uint32Arg(KvObject *arg, uint32_t *out) noexcept {
    if (!KvLong_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "'%.200s' object cannot be interpreted as an integer", KV_TYPE(arg)->tp_name);
        return false;
    }
    int overflow;
    long long v = KvLong_AsLongLongAndOverflow(arg, &overflow);
    // The value -1 is both a legal result and the error mark, so the pending exception has to be
    // consulted to tell them apart.
    if (v == -1 && KvErr_Occurred()) return false;
    // The sign is settled first, so a huge negative number gets the same ValueError as -1, while
    // 4294967296, one past the largest uint32_t, falls to the OverflowError below.
    if (overflow < 0 || (!overflow && v < 0)) {
        KvErr_SetString(KvExc_ValueError, "Cannot convert negative int");
        return false;
    }
    if (overflow > 0 || v > 0xFFFFFFFFLL) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large for C uint32_t");
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// ---- binding ---------------------------------------------------------------------------------

/// SQLite's result for the bind, or -1 with a Kavrel error set.
int bindOne(Cursor *self, sqlite3_stmt *st, int pos, KvObject *value) noexcept {
    if (value == Kv_None) return sqlite3_bind_null(st, pos);
    if (KvLong_Check(value)) {
        long long v = KvLong_AsLongLong(value);
        if (v == -1 && KvErr_Occurred()) {
            // Replaces the generic overflow message with one that names SQLite's limit, a signed
            // 64-bit integer. Other exceptions pass through unchanged.
            if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
                KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to SQLite INTEGER");
            }
            return -1;
        }
        return sqlite3_bind_int64(st, pos, v);
    }
    if (KvFloat_Check(value)) {
        double d = KvFloat_AsDouble(value);
        if (d == -1.0 && KvErr_Occurred()) return -1;
        return sqlite3_bind_double(st, pos, d);
    }
    if (KvUnicode_Check(value)) {
        Kv_ssize_t size;
        const char *text = KvUnicode_AsUTF8AndSize(value, &size);
        if (!text) return -1;
        // The bind call takes its length as an int, so a longer text must be refused before the
        // cast below would cut the size down.
        if (size > INT_MAX) {
            KvErr_SetString(KvExc_OverflowError, "string longer than INT_MAX bytes");
            return -1;
        }
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be freed
        // or changed before the statement is stepped.
        return sqlite3_bind_text(st, pos, text, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    if (KvObject_CheckBuffer(value)) {
        KvBufferView view;
        if (KvObject_GetBuffer(value, &view, KvBUF_SIMPLE) < 0) return -1;
        if (view.byte_len > INT_MAX) {
            KvBuffer_Release(&view);
            KvErr_SetString(KvExc_OverflowError, "BLOB longer than INT_MAX bytes");
            return -1;
        }
        // The copy made under SQLITE_TRANSIENT is what allows the buffer view to be released
        // straight after the bind.
        int rc = sqlite3_bind_blob(st, pos, view.data, static_cast<int>(view.byte_len), SQLITE_TRANSIENT);
        KvBuffer_Release(&view);
        return rc;
    }
    KvErr_Format(self->connection->ProgrammingError, "Error binding parameter %d: type '%s' is not supported", pos,
                 KV_TYPE(value)->tp_name);
    return -1;
}

/// Adapts (when needed) and binds one value; false with the error set.
bool adaptAndBind(Cursor *self, sqlite3_stmt *st, int pos, KvObject *value) noexcept {
    ModuleState *ms = self->connection->state;
    Ref adapted;
    // Exact int, float, str and bytearray values skip adaptation, which spares the common cases a
    // lookup. Subclasses and other types, None included, go through adaptObject, and
    // `base_type_adapted` switches the shortcut off altogether.
    bool plain = KvLong_CheckExact(value) || KvFloat_CheckExact(value) || KvUnicode_CheckExact(value) ||
                 KvByteArray_CheckExact(value);
    if (!plain || ms->base_type_adapted) {
        // `adapted` owns the replacement, so `value` stays valid until the bind below has
        // finished.
        adapted.reset(adaptObject(ms, value, reinterpret_cast<KvObject *>(ms->PrepareProtocolType), value));
        if (!adapted) return false;
        value = adapted.get();
    }
    int rc = bindOne(self, st, pos, value);
    if (rc == -1) return false;
    if (rc != SQLITE_OK) {
        // Any exception already pending is set aside first, so that the database's error can be
        // raised and the earlier one chained to it. If the connection reports no error, the
        // exception is made from `rc`, but only when none was pending.
        KvObject *saved = KvErr_GetRaisedException();
        sqlite3 *db = self->connection->db;
        if (sqlite3_errcode(db) != SQLITE_OK) raiseFromDb(ms, db);
        else if (!saved) raiseFromCode(ms, rc);
        if (saved) _KvErr_ChainExceptions1(saved);
        return false;
    }
    return true;
}

// Accepts either a sequence matched by position or a dict matched by name. Exact tuples and lists
// take direct item access, and other sequences go through the general protocol. A dict, subclasses
// included, is kept out of the sequence branch even if it would pass the sequence test.
bool bindParameters(Cursor *self, Statement *stmt, KvObject *params) noexcept {
    sqlite3_stmt *st = stmt->st;
    KvObject *perr = self->connection->ProgrammingError;
    int count;
    Kv_BEGIN_ALLOW_THREADS
    count = sqlite3_bind_parameter_count(st);
    Kv_END_ALLOW_THREADS
    if (KvTuple_CheckExact(params) || KvList_CheckExact(params) ||
        (!KvDict_Check(params) && KvSequence_Check(params))) {
        Kv_ssize_t n;
        if (KvTuple_CheckExact(params)) n = KvTuple_GET_SIZE(params);
        else if (KvList_CheckExact(params)) n = KvList_GET_SIZE(params);
        else n = KvSequence_Size(params);
        if (n < 0) return false;
        // SQLite counts up to the highest parameter index, so "SELECT ?3" has a count of 3 and
        // needs three values, although two of them are not used.
        if (n != count) {
            KvErr_Format(perr, "Incorrect number of bindings supplied. The current statement uses %d, and there are "
                               "%zd supplied.",
                         count, n);
            return false;
        }
        for (int i = 1; i <= count; i++) {
            const char *name = sqlite3_bind_parameter_name(st, i);
            // A bare "?" has no name, and a numbered one such as "?3" has a name that starts with
            // '?'; both may be filled by position. Names such as ":id" are refused, because a
            // sequence says nothing about which value belongs to which name.
            if (name && name[0] != '?') {
                KvErr_Format(perr, "Binding %d ('%s') is a named parameter, but you supplied a sequence which "
                                   "requires nameless (qmark) placeholders.",
                             i, name);
                return false;
            }
            // Holds a reference of its own, so the item outlives any code that adaptation runs,
            // even if that code removes it from the container.
            Ref item;
            if (KvTuple_CheckExact(params)) item = Ref::borrow(KvTuple_GET_ITEM(params, i - 1));
            else if (KvList_CheckExact(params)) item = Ref::borrow(KvList_GET_ITEM(params, i - 1));
            else item.reset(KvSequence_GetItem(params, i - 1));
            if (!item || !adaptAndBind(self, st, i, item.get())) return false;
        }
        return true;
    }
    if (KvDict_Check(params)) {
        for (int i = 1; i <= count; i++) {
            const char *name;
            Kv_BEGIN_ALLOW_THREADS
            name = sqlite3_bind_parameter_name(st, i);
            Kv_END_ALLOW_THREADS
            if (!name) {
                KvErr_Format(perr, "Binding %d has no name, but you supplied a dictionary (which has only names).",
                             i);
                return false;
            }
            // Skips the prefix character that SQLite includes in the name, so ":id", "@id" and
            // "$id" all look up the key "id".
            Ref key{KvUnicode_FromString(name + 1)};
            if (!key) return false;
            Ref item{KvObject_GetItem(params, key.get())};
            if (!item) {
                // A missing key becomes a message naming the parameter, while other exceptions
                // raised by the lookup reach the caller as they are.
                if (KvErr_ExceptionMatches(KvExc_LookupError)) {
                    KvErr_Clear();
                    KvErr_Format(perr, "You did not supply a value for binding parameter :%s.", name + 1);
                }
                return false;
            }
            if (!adaptAndBind(self, st, i, item.get())) return false;
        }
        return true;
    }
    KvErr_SetString(perr, "parameters are of unsupported type");
    return false;
}

// ---- result columns --------------------------------------------------------------------------

/// The converter registered under `name` (upper-cased), None when there is none; null with
/// the error set.
KvObject *lookupConverter(ModuleState *st, const char *name, Kv_ssize_t len) noexcept {
    Ref text{KvUnicode_FromStringAndSize(name, len)};
    if (!text) return nullptr;
    Ref upper{KvObject_CallMethodObjArgs(text.get(), st->str_upper, nullptr)};
    if (!upper) return nullptr;
    KvObject *conv = nullptr;
    if (KvDict_GetItemRef(st->converters, upper.get(), &conv) < 0) return nullptr;
    // The caller owns the result in both cases, so None is returned with a reference of its own.
    return conv ? conv : Kv_NEWREF(Kv_None);
}

// Fills `row_cast_map` with one entry per result column, a converter or None, for convertRow to
// index by column. Bit 2 of `detect_types` looks in the column name and bit 1 in the declared
// type; with both set, the name wins and the declared type is the fallback. On failure after the
// list exists the map is cleared, so a partly filled one is never used.
bool buildRowCastMap(Cursor *self, sqlite3_stmt *st) noexcept {
    Connection *conn = self->connection;
    if (!conn->detect_types) return true;
    Kv_XSETREF(self->row_cast_map, KvList_New(0));
    if (!self->row_cast_map) return false;
    int cols = st ? sqlite3_column_count(st) : 0;
    for (int i = 0; i < cols; i++) {
        Ref converter;
        if (conn->detect_types & 2) {
            const char *colname = sqlite3_column_name(st, i);
            if (!colname) {
                KvErr_NoMemory();
                return false;
            }
            const char *start = nullptr;
            for (const char *p = colname; *p; p++) {
                // For a column named "d [date]" `start` points at "date" and the closing bracket
                // gives a length of 4, so the converter is looked up as "DATE". A later '[' moves
                // the start, and a ']' with no '[' before it is ignored.
                if (*p == '[') start = p + 1;
                else if (*p == ']' && start) {
                    converter.reset(lookupConverter(conn->state, start, p - start));
                    if (!converter) {
                        Kv_CLEAR(self->row_cast_map);
                        return false;
                    }
                    break;
                }
            }
        }
        // None from the name lookup means that no converter is registered under that name, so the
        // declared type still gets its turn.
        if ((!converter || converter.get() == Kv_None) && (conn->detect_types & 1)) {
            const char *decl = sqlite3_column_decltype(st, i);
            // Expressions have no declared type, so a column such as "count(*)" arrives here with
            // null and is left without a converter.
            if (decl) {
                const char *p = decl;
                while (*p && *p != ' ' && *p != '(') p++;
                converter.reset(lookupConverter(conn->state, decl, p - decl));
                if (!converter) {
                    Kv_CLEAR(self->row_cast_map);
                    return false;
                }
            }
        }
        if (KvList_Append(self->row_cast_map, converter ? converter.get() : Kv_None) < 0) {
            Kv_CLEAR(self->row_cast_map);
            return false;
        }
    }
    return true;
}

// Builds the DB-API column description, a tuple of seven items per column of which only the name
// is filled in.
KvObject *buildDescription(Cursor *self, sqlite3_stmt *st, int cols) noexcept {
    Ref desc{KvTuple_New(cols)};
    if (!desc) return nullptr;
    for (int i = 0; i < cols; i++) {
        const char *colname = sqlite3_column_name(st, i);
        if (!colname) return KvErr_NoMemory();
        Kv_ssize_t len = static_cast<Kv_ssize_t>(std::strlen(colname));
        if (self->connection->detect_types & 2) {
            const char *bracket = std::strchr(colname, '[');
            if (bracket) {
                // Cuts the converter tag off the visible name. For "d [date]" the bracket is at
                // index 2, so `len` is 2, and dropping the one space before it leaves "d".
                len = bracket - colname;
                if (len > 0 && colname[len - 1] == ' ') len--;
            }
        }
        KvObject *name = KvUnicode_FromStringAndSize(colname, len);
        if (!name) return nullptr;
        KvObject *entry = KvTuple_Pack(7, name, Kv_None, Kv_None, Kv_None, Kv_None, Kv_None, Kv_None);
        Kv_DECREF(name);
        if (!entry) return nullptr;
        // The tuple takes over the reference to `entry`, so it must not be released here.
        KvTuple_SET_ITEM(desc.get(), i, entry);
    }
    return desc.release();
}

// Turns a TEXT value into what the connection's `text_factory` asks for. The three built-in types
// are made directly, and any other factory is called with the raw bytes.
KvObject *textItem(Cursor *self, sqlite3_stmt *st, int i) noexcept {
    Connection *conn = self->connection;
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
    // Must follow sqlite3_column_text, which may convert the value to UTF-8; the byte count then
    // describes that converted form.
    int nbytes = sqlite3_column_bytes(st, i);
    // A null pointer alone does not prove a failure, so the connection's error code decides
    // between running out of memory and an empty text.
    if (!text && sqlite3_errcode(conn->db) == SQLITE_NOMEM) return KvErr_NoMemory();
    if (!text) text = "";
    KvObject *factory = conn->text_factory;
    if (factory == reinterpret_cast<KvObject *>(&KvUnicode_Type)) {
        KvObject *item = KvUnicode_DecodeUTF8(text, nbytes, nullptr);
        if (!item && KvErr_ExceptionMatches(KvExc_UnicodeDecodeError)) {
            KvErr_Clear();
            const char *colname = sqlite3_column_name(st, i);
            char buf[200];
            int n = std::snprintf(buf, 199, "Could not decode to UTF-8 column '%s' with text '%s'",
                                  colname ? colname : "", text);
            // snprintf returns the length the full message would have had. Given a size of 199 it
            // stores at most 198 characters, so a return of 500 has to be brought down to 198
            // before it is used as a length.
            if (n > 198) n = 198;
            // The message quotes the very bytes that failed to decode, so it is decoded as ASCII
            // with replacement, which does not fail on them.
            Ref msg{KvUnicode_DecodeASCII(buf, n < 0 ? 0 : n, "replace")};
            if (!msg) {
                KvErr_Clear();
                KvErr_SetString(conn->OperationalError, "Could not decode to UTF-8");
            } else {
                KvErr_SetObject(conn->OperationalError, msg.get());
            }
        }
        return item;
    }
    if (factory == reinterpret_cast<KvObject *>(&KvBytes_Type)) return KvBytes_FromStringAndSize(text, nbytes);
    if (factory == reinterpret_cast<KvObject *>(&KvByteArray_Type))
        return KvByteArray_FromStringAndSize(text, nbytes);
    Ref raw{KvBytes_FromStringAndSize(text, nbytes)};
    return raw ? KvObject_CallOneArg(factory, raw.get()) : nullptr;
}

// Builds the tuple for the row the statement stands on, without stepping it. Converters and a
// custom text factory run in here, so the caller has to set `locked` first. If a column fails,
// `row` releases the columns already stored.
KvObject *convertRow(Cursor *self, sqlite3_stmt *st) noexcept {
    Connection *conn = self->connection;
    int n;
    Kv_BEGIN_ALLOW_THREADS
    n = sqlite3_data_count(st);
    Kv_END_ALLOW_THREADS
    Ref row{KvTuple_New(n)};
    if (!row) return nullptr;
    for (int i = 0; i < n; i++) {
        KvObject *converter = Kv_None;
        // The size test covers a row with more columns than the map; those extra columns are read
        // by their storage type.
        if (conn->detect_types && self->row_cast_map && i < KvList_GET_SIZE(self->row_cast_map))
            converter = KvList_GET_ITEM(self->row_cast_map, i);
        KvObject *item;
        if (converter != Kv_None) {
            const void *blob = sqlite3_column_blob(st, i);
            // Without an out-of-memory error, a null pointer becomes None and the converter is not
            // called.
            if (!blob) {
                if (sqlite3_errcode(conn->db) == SQLITE_NOMEM) return KvErr_NoMemory();
                item = Kv_NEWREF(Kv_None);
            } else {
                Ref raw{KvBytes_FromStringAndSize(static_cast<const char *>(blob), sqlite3_column_bytes(st, i))};
                item = raw ? KvObject_CallOneArg(converter, raw.get()) : nullptr;
            }
        } else {
            int type;
            Kv_BEGIN_ALLOW_THREADS
            type = sqlite3_column_type(st, i);
            Kv_END_ALLOW_THREADS
            switch (type) {
            case SQLITE_NULL:
                item = Kv_NEWREF(Kv_None);
                break;
            case SQLITE_INTEGER:
                item = KvLong_FromLongLong(sqlite3_column_int64(st, i));
                break;
            case SQLITE_FLOAT:
                item = KvFloat_FromDouble(sqlite3_column_double(st, i));
                break;
            case SQLITE_TEXT:
                item = textItem(self, st, i);
                break;
            default: {
                const void *blob = sqlite3_column_blob(st, i);
                int nbytes = sqlite3_column_bytes(st, i);
                if (!blob && sqlite3_errcode(conn->db) == SQLITE_NOMEM) return KvErr_NoMemory();
                // SQLite returns a null pointer for a zero-length blob, so an empty literal stands
                // in for it and the result is an empty bytes object, not None.
                item = KvBytes_FromStringAndSize(blob ? static_cast<const char *>(blob) : "", nbytes);
                break;
            }
            }
        }
        if (!item) return nullptr;
        KvTuple_SET_ITEM(row.get(), i, item);
    }
    return row.release();
}

// ---- the query engine ------------------------------------------------------------------------

/// Finalizes a statement that will not be used because of the pending error; a failure to
/// finalize is raised with that error as its context.
void finalizeAfterFailure(Connection *conn, sqlite3_stmt *st) noexcept {
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_finalize(st);
    Kv_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        // Setting a new exception would discard the pending one, so it is taken out first and
        // chained afterwards.
        KvObject *pending = KvErr_GetRaisedException();
        KvErr_SetString(conn->InternalError, "cannot finalize statement");
        if (pending) _KvErr_ChainExceptions1(pending);
    }
}

// Shared exit for a reset that failed during execution. It clears `locked`, without which
// checkCursor would refuse the cursor from then on, and drops the statement, so nothing is left to
// fetch.
KvObject *resetFailure(Cursor *self) noexcept {
    self->locked = 0;
    self->rowcount = -1;
    Kv_CLEAR(self->statement);
    KvErr_SetString(self->connection->InternalError, "cannot reset statement");
    return nullptr;
}

}  // namespace

// Instantiation is disallowed, so statements come from statementCreate, which allocates through
// tp_alloc and sets `st` itself.
KvType_Spec statementSpec = {"sqlite3.Statement", static_cast<int32_t>(sizeof(Statement)), 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                 Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                             statementSlots};

// Compiles exactly one SQL statement and returns a new reference, or null with the error set. A
// text with nothing but blanks and comments is accepted: SQLite reports success with a null
// handle, and stepStatement treats that as already done.
Statement *statementCreate(Connection *conn, KvObject *sql) noexcept {
    ConnLock lock(conn);
    if (!lock.open()) return nullptr;
    Kv_ssize_t size;
    const char *text = KvUnicode_AsUTF8AndSize(sql, &size);
    if (!text) return nullptr;
    // A limit of -1 only asks for the current value and changes nothing. Checking against it also
    // bounds the size before the cast to int below.
    int maxLength = sqlite3_limit(conn->db, SQLITE_LIMIT_SQL_LENGTH, -1);
    if (size > maxLength) {
        KvErr_SetString(conn->DataError, "query string is too large");
        return nullptr;
    }
    // SQLite would stop reading at an embedded NUL and silently run only the first part, so a text
    // whose C length differs from its real size is refused.
    if (static_cast<Kv_ssize_t>(std::strlen(text)) != size) {
        KvErr_SetString(conn->ProgrammingError, "the query contains a null character");
        return nullptr;
    }
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_prepare_v2(conn->db, text, static_cast<int>(size) + 1, &st, &tail);
    Kv_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        raiseFromDb(conn->state, conn->db);
        return nullptr;
    }
    // `tail` points just past the first statement. "SELECT 1; -- done" leaves only a comment and
    // is accepted, while "SELECT 1; SELECT 2" leaves real text and is refused, after which the
    // compiled first statement has to be finalized.
    if (tail && skipBlanksAndComments(tail)) {
        KvErr_SetString(conn->ProgrammingError, "You can only execute one statement at a time.");
        finalizeAfterFailure(conn, st);
        return nullptr;
    }
    KvTypeObject *type = conn->state->StatementType;
    auto *self = reinterpret_cast<Statement *>(type->tp_alloc(type, 0));
    if (!self) {
        finalizeAfterFailure(conn, st);
        return nullptr;
    }
    self->st = st;
    self->is_modifying = isModifying(text);
    return self;
}

// The engine behind execute and executemany. Both become a loop over parameter sets, execute
// wrapping its one set in a list. It returns the cursor itself, holding the statement only if rows
// are waiting. Once `locked` is set, each way out must clear it again, whether through the normal
// end, the `error` label or resetFailure.
KvObject *cursorExecuteImpl(Cursor *self, bool multiple, KvObject *sql, KvObject *params) noexcept {
    if (!checkCursor(self)) return nullptr;
    Connection *conn = self->connection;
    ConnLock lock(conn);
    if (!lock.open()) return nullptr;
    // Adapters, SQL functions and parameter iterators may run arbitrary code below; this flag
    // makes checkCursor refuse any attempt by them to use the same cursor.
    self->locked = 1;
    Ref iter;
    Statement *stmt = nullptr;
    if (multiple) {
        iter.reset(KvIter_Check(params) ? Kv_NEWREF(params) : KvObject_GetIter(params));
    } else {
        Ref one{KvList_New(1)};
        if (one) {
            KvList_SET_ITEM(one.get(), 0, Kv_NEWREF(params));
            iter.reset(KvObject_GetIter(one.get()));
        }
    }
    if (!iter) goto error;
    Kv_XSETREF(self->description, Kv_NEWREF(Kv_None));
    // The previous statement is reset before the cache is asked, so running the same SQL again on
    // this cursor does not find its own statement busy. A stale one is dropped without a reset,
    // because it may already serve another cursor.
    if (heldStatementIsStale(self)) Kv_CLEAR(self->statement);
    else if (self->statement && resetStatement(self->statement) != SQLITE_OK) return resetFailure(self);
    // Records which database the statement fetched next belongs to. It has to come after the stale
    // test above, which compares against the old value.
    self->generation = conn->generation;
    {
        KvObject *got = KvObject_CallOneArg(conn->statement_cache, sql);
        if (!got) goto error;
        Kv_XSETREF(self->statement, reinterpret_cast<Statement *>(got));
    }
    stmt = self->statement;
    if (multiple && sqlite3_stmt_readonly(stmt->st)) {
        KvErr_SetString(conn->ProgrammingError, "executemany() can only execute DML statements.");
        goto error;
    }
    // The cache can hand out a statement that another cursor is still reading. Resetting it would
    // destroy that cursor's position, so this one gets a private copy compiled from the same text.
    if (sqlite3_stmt_busy(stmt->st)) {
        Statement *fresh = statementCreate(conn, sql);
        if (!fresh) goto error;
        Kv_XSETREF(self->statement, fresh);
        stmt = fresh;
    }
    if (resetStatement(stmt) != SQLITE_OK) return resetFailure(self);
    // Modifying statements start at 0 and add up over the parameter sets, so three sets that each
    // insert two rows end at 6, and an empty sequence leaves 0. For other statements -1 means that
    // no count is known.
    self->rowcount = stmt->is_modifying ? 0 : -1;
    // In legacy mode a transaction is opened implicitly before a modifying statement, but only
    // when SQLite is in autocommit state; a second BEGIN inside an open transaction would fail.
    if (conn->autocommit == kAutocommitLegacy && conn->isolation_level && stmt->is_modifying &&
        sqlite3_get_autocommit(conn->db)) {
        // "BEGIN IMMEDIATE" and "BEGIN EXCLUSIVE" are 15 characters each, so with the NUL they
        // fill the buffer exactly. A longer level would be cut by snprintf.
        char begin[16];
        std::snprintf(begin, sizeof begin, "BEGIN %s", conn->isolation_level);
        if (!execFixed(conn, begin)) goto error;
    }
    for (;;) {
        Ref parameters{KvIter_Next(iter.get())};
        // Null means either the end of the sets or an exception from the iterator; the check after
        // the loop tells the two apart.
        if (!parameters) break;
        if (!bindParameters(self, stmt, parameters.get())) goto error;
        int rc = stepStatement(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            settleCallbackError(conn);
            // Falls back to the step's own result code when the connection reports no error and no
            // exception is pending, so a failed step does not return null without an exception.
            if (!raiseFromDb(conn->state, conn->db) && !KvErr_Occurred()) raiseFromCode(conn->state, rc);
            goto error;
        }
        // A collation that failed leaves its exception pending with the step still succeeding;
        // an interrupt stashed by a callback that could not stop the statement ends it here.
        if (raiseStashedInterrupt() || KvErr_Occurred()) goto error;
        if (!buildRowCastMap(self, stmt->st)) {
            // The original exception is taken out and attached as the cause of the
            // OperationalError, so the traceback still shows what went wrong in the map.
            KvObject *cause = KvErr_GetRaisedException();
            KvErr_SetString(conn->OperationalError, "Error while building row_cast_map");
            KvObject *exc = KvErr_GetRaisedException();
            KvException_SetCause(exc, cause);
            KvErr_SetRaisedException(exc);
            goto error;
        }
        int cols;
        Kv_BEGIN_ALLOW_THREADS
        cols = stmt->st ? sqlite3_column_count(stmt->st) : 0;
        Kv_END_ALLOW_THREADS
        if (self->description == Kv_None && cols > 0) {
            KvObject *desc = buildDescription(self, stmt->st, cols);
            if (!desc) goto error;
            Kv_XSETREF(self->description, desc);
        }
        // A finished statement is counted and reset at once, ready for the next set. With a row
        // waiting, as after INSERT ... RETURNING, neither happens here, and fetchRow sets
        // `rowcount` when it reaches the end.
        if (rc == SQLITE_DONE) {
            if (stmt->is_modifying) self->rowcount += sqlite3_changes(conn->db);
            if (resetStatement(stmt) != SQLITE_OK) return resetFailure(self);
        }
    }
    // The loop also ends when the iterator raises, and that must not pass for success.
    if (KvErr_Occurred()) goto error;
    // executemany leaves `lastrowid` as it was. execute reads the connection's latest value
    // whatever the statement was, so a SELECT reports the row id of an earlier INSERT on the same
    // connection.
    if (!multiple) {
        sqlite3_int64 rowid;
        Kv_BEGIN_ALLOW_THREADS
        rowid = sqlite3_last_insert_rowid(conn->db);
        Kv_END_ALLOW_THREADS
        KvObject *id = KvLong_FromLongLong(rowid);
        if (!id) goto error;
        Kv_XSETREF(self->lastrowid, id);
    }
    self->locked = 0;
    // Busy means that a row is waiting to be fetched. Otherwise the statement is let go now, and a
    // later fetch finds none and reports the end of the rows.
    if (self->statement && (!self->statement->st || !sqlite3_stmt_busy(self->statement->st))) Kv_CLEAR(self->statement);
    return Kv_NEWREF(reinterpret_cast<KvObject *>(self));

error:
    self->locked = 0;
    if (self->statement) {
        // Read before the reset, which can change the connection's error code. After a failed step
        // the reset returns that same failure again, so only a reset that fails when `primary` was
        // OK is reported as a new error.
        int primary = sqlite3_errcode(conn->db);
        int rc = resetStatement(self->statement);
        Kv_CLEAR(self->statement);
        if (primary == SQLITE_OK && rc != SQLITE_OK) {
            KvObject *pending = KvErr_GetRaisedException();
            KvErr_SetString(conn->InternalError, "cannot reset statement");
            if (pending) _KvErr_ChainExceptions1(pending);
        }
    }
    self->rowcount = -1;
    return nullptr;
}

namespace {

// ---- Cursor type -----------------------------------------------------------------------------

int cursorClear(KvObject *op) noexcept {
    Cursor *self = asCursor(op);
    if (heldStatementIsStale(self)) Kv_CLEAR(self->statement);
    Kv_CLEAR(self->connection);
    Kv_CLEAR(self->description);
    Kv_CLEAR(self->row_cast_map);
    Kv_CLEAR(self->lastrowid);
    Kv_CLEAR(self->row_factory);
    if (self->statement) {
        int rc = resetStatement(self->statement);
        Kv_CLEAR(self->statement);
        if (rc != SQLITE_OK) {
            ModuleState *st = stateOfType(KV_TYPE(op));
            if (st) {
                KvErr_SetString(st->InternalError, "cannot reset statement");
                KvErr_FormatUnraisable("Exception ignored in cursor_clear()");
            } else {
                KvErr_Clear();
            }
        }
    }
    return 0;
}

int cursorTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Cursor *self = asCursor(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->connection);
    Kv_VISIT(self->description);
    Kv_VISIT(self->row_cast_map);
    Kv_VISIT(self->lastrowid);
    Kv_VISIT(self->row_factory);
    Kv_VISIT(self->statement);
    return 0;
}

// Weak references are cleared while the object is still whole, then cursorClear drops the fields.
// The type is released last, because tp_free is reached through it.
void cursorDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (asCursor(op)->weakreflist) KvObject_ClearWeakRefs(op);
    cursorClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Binds the cursor to a connection and puts its fields in their starting state. It may run again
// on a live cursor, which then starts over without a statement and no longer closed.
int cursorInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    Cursor *self = asCursor(op);
    // Keywords are for a subclass that makes its objects itself; one that keeps our creation passes none.
    ModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return -1;
    // Keywords are refused for Cursor itself and for subclasses that inherit its tp_new. A
    // subclass with its own tp_new may receive them, and they are then ignored here.
    if ((KV_TYPE(op) == st->CursorType || KV_TYPE(op)->tp_new == st->CursorType->tp_new) && kwargs &&
        KvDict_GET_SIZE(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "Cursor");
        return -1;
    }
    if (!_KvArg_CheckPositional("Cursor", KvTuple_GET_SIZE(args), 1, 1)) return -1;
    KvObject *conn = KvTuple_GET_ITEM(args, 0);
    if (!KvObject_IsInstance(conn, reinterpret_cast<KvObject *>(st->ConnectionType))) {
        // The instance test can itself raise, and in that case its exception is kept instead of
        // the argument error.
        if (!KvErr_Occurred()) _KvArg_BadArgument("Cursor", "argument 1", st->ConnectionType->tp_name, conn);
        return -1;
    }
    // Stops a callback from swapping the connection or dropping the statement while an execution
    // or a row conversion is using them.
    if (self->locked) {
        KvErr_SetString(st->ProgrammingError, "Recursive use of cursors not allowed.");
        return -1;
    }
    Kv_XSETREF(self->connection, reinterpret_cast<Connection *>(Kv_NEWREF(conn)));
    Kv_CLEAR(self->statement);
    Kv_CLEAR(self->row_cast_map);
    Kv_XSETREF(self->description, Kv_NEWREF(Kv_None));
    Kv_XSETREF(self->lastrowid, Kv_NEWREF(Kv_None));
    self->arraysize = 1;
    self->closed = 0;
    self->rowcount = -1;
    Kv_XSETREF(self->row_factory, Kv_NEWREF(Kv_None));
    // Set after this check, `initialized` stays 0 when the first call comes from the wrong thread,
    // and checkCursor then goes on refusing the cursor.
    if (!checkThread(self->connection)) return -1;
    self->initialized = 1;
    return 0;
}

/// The current row as a tuple and the step past it; null at the end (no error) or with the
/// error set. May run Kavrel code (converters, text factory) under the connection's lock.
KvObject *fetchRow(Cursor *self) noexcept {
    if (!checkCursor(self)) return nullptr;
    if (!self->statement) return nullptr;
    Connection *conn = self->connection;
    ConnLock lock(conn);
    if (!lock.open()) return nullptr;
    Statement *stmt = self->statement;  // again: another thread may have finished it meanwhile
    if (!stmt) return nullptr;
    if (heldStatementIsStale(self)) {
        Kv_CLEAR(self->statement);
        KvErr_SetString(conn->OperationalError, "The database was replaced while this cursor was reading it.");
        return nullptr;
    }
    // Converters and text factories run during the conversion; the flag keeps them from executing
    // on, closing or fetching from this cursor. If the conversion fails, no step is taken and the
    // statement stays on the same row.
    self->locked = 1;
    Ref row{convertRow(self, stmt->st)};
    self->locked = 0;
    if (!row) return nullptr;
    int rc = stepStatement(stmt);
    if (rc == SQLITE_DONE) {
        // Reached by modifying statements that return rows. The count is known only once the
        // statement has run to its end, so it is set here, after the last row has been read.
        if (stmt->is_modifying) self->rowcount = sqlite3_changes(conn->db);
        int rrc = resetStatement(stmt);
        Kv_CLEAR(self->statement);
        if (rrc != SQLITE_OK) {
            KvErr_SetString(conn->InternalError, "cannot reset statement");
            return nullptr;
        }
    } else if (rc != SQLITE_ROW) {
        // Put aside before the database error is raised, which could otherwise replace the Ctrl+C.
        // The converted row is dropped on this path and the error is reported in its place.
        if (KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) stashInterrupt(nullptr);
        int raised = raiseFromDb(conn->state, conn->db);
        int rrc = resetStatement(stmt);
        Kv_CLEAR(self->statement);
        if (!raised && !KvErr_Occurred()) {
            if (rrc != SQLITE_OK) KvErr_SetString(conn->InternalError, "cannot reset statement");
            else raiseFromCode(conn->state, rc);
        }
        return nullptr;
    }
    // The step succeeded, but a callback may still have left an exception or a stashed interrupt.
    // That ends the read, so the statement is released and the row is not returned.
    if (raiseStashedInterrupt() || KvErr_Occurred()) {
        if (self->statement) {
            resetStatement(self->statement);
            Kv_CLEAR(self->statement);
        }
        return nullptr;
    }
    return row.release();
}

// Adds the row factory to fetchRow; fetchone, fetchmany and fetchall all come through here, so
// they treat rows alike. `row_factory` is not null at this point, because a row can only come from
// an initialized cursor.
KvObject *cursorIternext(KvObject *op) noexcept {
    Cursor *self = asCursor(op);
    Ref row{fetchRow(self)};
    if (!row) return nullptr;
    // Outside the lock: a row factory is free to close the connection.
    if (self->row_factory != Kv_None) {
        // An extra reference keeps the factory alive during its own call, even if it assigns a new
        // `row_factory` to the cursor.
        Ref factory{Kv_NEWREF(self->row_factory)};
        KvObject *callArgs[2] = {op, row.get()};
        return KvObject_Vectorcall(factory.get(), callArgs, 2, nullptr);
    }
    return row.release();
}

const char *const kCursorExecKeywords[] = {"", "", nullptr};
_KvArg_Parser cursorExecuteParser = {nullptr, kCursorExecKeywords, "execute", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser cursorExecutemanyParser = {nullptr, kCursorExecKeywords, "executemany", nullptr, 0, 0, 0, 0, 0,
                                         nullptr, nullptr};

KvObject *cursorExecute(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *argv[2];
    if (!unpackArgs(&cursorExecuteParser, args, nargs, nullptr, nullptr, 1, 2, 0, argv, 2)) return nullptr;
    if (!KvUnicode_Check(argv[0])) {
        _KvArg_BadArgument("execute", "argument 1", "str", argv[0]);
        return nullptr;
    }
    // Declared outside the branch so that the substitute tuple lives until the call below returns.
    Ref empty;
    if (!argv[1]) {
        empty.reset(KvTuple_New(0));
        if (!empty) return nullptr;
        argv[1] = empty.get();
    }
    return cursorExecuteImpl(asCursor(op), false, argv[0], argv[1]);
}

KvObject *cursorExecutemany(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *argv[2];
    if (!unpackArgs(&cursorExecutemanyParser, args, nargs, nullptr, nullptr, 2, 2, 0, argv, 2)) return nullptr;
    if (!KvUnicode_Check(argv[0])) {
        _KvArg_BadArgument("executemany", "argument 1", "str", argv[0]);
        return nullptr;
    }
    // The parameters are passed on unexamined; the engine takes an iterator as it is and asks
    // anything else for one.
    return cursorExecuteImpl(asCursor(op), true, argv[0], argv[1]);
}

// Runs the statements of a script one after another on the connection itself, without the
// statement cache or the cursor's held statement. Rows they produce are stepped over and
// discarded. On an error it stops, and the statements already run are not undone here.
KvObject *cursorExecutescript(KvObject *op, KvObject *arg) noexcept {
    Cursor *self = asCursor(op);
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("executescript", "argument", "str", arg);
        return nullptr;
    }
    const char *script = _KvUnicode_AsUTF8NoNUL(arg);
    if (!script) return nullptr;
    if (!checkCursor(self)) return nullptr;
    Connection *conn = self->connection;
    ConnLock lock(conn);
    if (!lock.open()) return nullptr;
    size_t len = std::strlen(script);
    if (len > static_cast<unsigned>(sqlite3_limit(conn->db, SQLITE_LIMIT_SQL_LENGTH, -1))) {
        KvErr_SetString(conn->DataError, "query string is too large");
        return nullptr;
    }
    int rc = SQLITE_OK;
    // In legacy mode a pending transaction is committed first, so the script starts outside any
    // transaction. In other modes the transaction state is left alone.
    if (conn->autocommit == kAutocommitLegacy && !sqlite3_get_autocommit(conn->db)) {
        Kv_BEGIN_ALLOW_THREADS
        rc = sqlite3_exec(conn->db, "COMMIT", nullptr, nullptr, nullptr);
        Kv_END_ALLOW_THREADS
        if (rc != SQLITE_OK) {
            raiseFromDb(conn->state, conn->db);
            return nullptr;
        }
    }
    const char *tail = script;
    while (*tail) {
        sqlite3_stmt *st = nullptr;
        const char *next = nullptr;
        size_t remaining = std::strlen(tail);
        Kv_BEGIN_ALLOW_THREADS
        rc = sqlite3_prepare_v2(conn->db, tail, static_cast<int>(remaining + 1), &st, &next);
        if (rc == SQLITE_OK) {
            if (st) {
                do {
                    rc = sqlite3_step(st);
                } while (rc == SQLITE_ROW);
            }
            // Overwriting the step's result loses nothing, because sqlite3_finalize returns the
            // error of the last step if it failed, and SQLITE_OK after a normal end.
            rc = sqlite3_finalize(st);
        }
        Kv_END_ALLOW_THREADS
        if (rc != SQLITE_OK) {
            // A callback may have left its exception; the database's error is what surfaces.
            settleCallbackError(conn);
            raiseFromDb(conn->state, conn->db);
            return nullptr;
        }
        if (raiseStashedInterrupt() || KvErr_Occurred()) return nullptr;
        // A null handle after a successful prepare means that only blanks or comments were left,
        // so the script is finished.
        if (!st || !next) break;
        tail = next;
    }
    return Kv_NEWREF(op);
}

KvObject *cursorFetchone(KvObject *op, KvObject *) noexcept {
    KvObject *row = cursorIternext(op);
    // Null with no exception means the rows have run out, which this method reports as None,
    // whereas iteration simply ends there.
    if (!row && !KvErr_Occurred()) Kv_RETURN_NONE;
    return row;
}

const char *const kFetchmanyKeywords[] = {"size", nullptr};
_KvArg_Parser fetchmanyParser = {nullptr, kFetchmanyKeywords, "fetchmany", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *cursorFetchmany(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Cursor *self = asCursor(op);
    KvObject *argv[1];
    if (!unpackArgs(&fetchmanyParser, args, nargs, nullptr, kwnames, 0, 1, 0, argv, 1)) return nullptr;
    // Without an argument the cursor's current `arraysize` decides, which is 1 after
    // initialization. A size of 0 gives an empty list without touching the statement.
    uint32_t size = self->arraysize;
    if (argv[0] && !uint32Arg(argv[0], &size)) return nullptr;
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (uint32_t i = 0; i < size; i++) {
        Ref row{cursorIternext(op)};
        if (!row) break;
        if (KvList_Append(list.get(), row.get()) < 0) break;
    }
    // The loop stops alike at the end of the rows, on a failed fetch and on a failed append; only
    // a pending exception makes the result null, and the rows collected so far are then dropped.
    if (KvErr_Occurred()) return nullptr;
    return list.release();
}

// Steps through all remaining rows, so memory grows with the result. With no rows left, or none to
// begin with, the list is empty.
KvObject *cursorFetchall(KvObject *op, KvObject *) noexcept {
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (;;) {
        Ref row{cursorIternext(op)};
        if (!row) break;
        if (KvList_Append(list.get(), row.get()) < 0) return nullptr;
    }
    if (KvErr_Occurred()) return nullptr;
    return list.release();
}

// Releases the held statement and marks the cursor closed, after which checkCursor refuses it.
// checkUsable must pass as well, so an unusable connection makes this fail. Closing again is
// allowed: it finds no statement and succeeds.
KvObject *cursorClose(KvObject *op, KvObject *) noexcept {
    Cursor *self = asCursor(op);
    if (self->locked) {
        ModuleState *st = stateOfType(KV_TYPE(op));
        if (st) KvErr_SetString(st->ProgrammingError, "Recursive use of cursors not allowed.");
        return nullptr;
    }
    if (!self->connection) {
        ModuleState *st = stateOfType(KV_TYPE(op));
        if (st) KvErr_SetString(st->ProgrammingError, "Base Cursor.__init__ not called.");
        return nullptr;
    }
    if (!checkUsable(self->connection)) return nullptr;
    // After this line any statement still held is current and may be reset. The reset ends its
    // read, so a cached statement is not left busy for other cursors.
    if (heldStatementIsStale(self)) Kv_CLEAR(self->statement);
    if (self->statement) {
        int rc = resetStatement(self->statement);
        Kv_CLEAR(self->statement);
        if (rc != SQLITE_OK) {
            KvErr_SetString(self->connection->InternalError, "cannot reset statement");
            return nullptr;
        }
    }
    self->closed = 1;
    Kv_RETURN_NONE;
}

KvObject *cursorSetinputsizes(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

// Only the number of arguments is checked; their values are ignored.
KvObject *cursorSetoutputsize(KvObject *, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("setoutputsize", nargs, 1, 2)) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *getArraysize(KvObject *op, void *) noexcept { return KvLong_FromUnsignedLong(asCursor(op)->arraysize); }

int setArraysize(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute 'arraysize' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    uint32_t size;
    // Parsed into a local first, so a rejected value leaves the old `arraysize` in place.
    if (!uint32Arg(value, &size)) return -1;
    asCursor(op)->arraysize = size;
    return 0;
}

KvObject *getCursorRowFactory(KvObject *op, void *) noexcept {
    KvObject *f = asCursor(op)->row_factory;
    // The field is still null on a cursor whose initializer has not run, and that reads as None.
    return Kv_NEWREF(f ? f : Kv_None);
}

int setCursorRowFactory(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "cannot delete row_factory attribute");
        return -1;
    }
    Kv_XSETREF(asCursor(op)->row_factory, Kv_NEWREF(value));
    return 0;
}

KvGetSetEntry cursorGetSets[] = {
    {"arraysize", getArraysize, setArraysize, nullptr, nullptr},
    {"row_factory", getCursorRowFactory, setCursorRowFactory, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These fields are read straight from the struct, so each type code must match the field's C type
// in Cursor; `rowcount`, for one, has to stay an int. All are read-only to callers, and object
// fields that are still null read as None.
KvMemberEntry cursorMembers[] = {
    {"connection", Kv_T_OBJREF_OR_NONE, offsetof(Cursor, connection), Kv_READONLY, nullptr},
    {"description", Kv_T_OBJREF_OR_NONE, offsetof(Cursor, description), Kv_READONLY, nullptr},
    {"lastrowid", Kv_T_OBJREF_OR_NONE, offsetof(Cursor, lastrowid), Kv_READONLY, nullptr},
    {"rowcount", Kv_T_INT, offsetof(Cursor, rowcount), Kv_READONLY, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(Cursor, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The flags must agree with the C signatures, because KV_CFUNC hides a mismatch from the compiler.
// METH_VECTOR functions take an array and a count, and fetchmany, the one with METH_KWARGS, takes
// the keyword names as well.
KvMethodEntry cursorMethods[] = {
    {"execute", KV_CFUNC(cursorExecute), METH_VECTOR,
     "execute($self, sql, parameters=(), /)\n--\n\nExecutes an SQL statement."},
    {"executemany", KV_CFUNC(cursorExecutemany), METH_VECTOR,
     "executemany($self, sql, seq_of_parameters, /)\n--\n\nRepeatedly executes an SQL statement."},
    {"executescript", KV_CFUNC(cursorExecutescript), METH_ONEARG,
     "executescript($self, sql_script, /)\n--\n\nExecutes multiple SQL statements at once."},
    {"fetchone", KV_CFUNC(cursorFetchone), METH_ZEROARGS, "fetchone($self, /)\n--\n\nFetches one row from the "
                                                          "resultset."},
    {"fetchmany", KV_CFUNC(cursorFetchmany), METH_VECTOR | METH_KWARGS,
     "fetchmany($self, /, size=1)\n--\n\nFetches several rows from the resultset."},
    {"fetchall", KV_CFUNC(cursorFetchall), METH_ZEROARGS, "fetchall($self, /)\n--\n\nFetches all rows from the "
                                                          "resultset."},
    {"close", KV_CFUNC(cursorClose), METH_ZEROARGS, "close($self, /)\n--\n\nCloses the cursor."},
    {"setinputsizes", KV_CFUNC(cursorSetinputsizes), METH_ONEARG,
     "setinputsizes($self, sizes, /)\n--\n\nRequired by DB-API. Does nothing in sqlite3."},
    {"setoutputsize", KV_CFUNC(cursorSetoutputsize), METH_VECTOR,
     "setoutputsize($self, size, column=None, /)\n--\n\nRequired by DB-API. Does nothing in sqlite3."},
    {nullptr, nullptr, 0, nullptr},
};

// The cursor is its own iterator, so a loop over it continues from wherever earlier fetches
// stopped, and two loops share the same rows.
KvObject *cursorIter(KvObject *op) noexcept { return Kv_NEWREF(op); }

KvSlotEntry cursorSlots[] = {
    {Kv_tp_doc, const_cast<char *>("SQLite database cursor class.")},
    {Kv_tp_init, reinterpret_cast<void *>(cursorInit)},
    {Kv_tp_iter, reinterpret_cast<void *>(cursorIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(cursorIternext)},
    {Kv_tp_traverse, reinterpret_cast<void *>(cursorTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(cursorClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(cursorDealloc)},
    {Kv_tp_methods, cursorMethods},
    {Kv_tp_members, cursorMembers},
    {Kv_tp_getset, cursorGetSets},
    {0, nullptr},
};

}  // namespace

// Unlike the statement type, this one may be subclassed and created by callers, which is why
// cursorInit and checkCursor allow for subclasses that skip or extend the initializer.
KvType_Spec cursorSpec = {"sqlite3.Cursor", static_cast<int32_t>(sizeof(Cursor)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                          cursorSlots};

}  // namespace kv::sqlite
