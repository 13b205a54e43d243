// Modules/_sqlite3/sqlite_module.cpp: the _sqlite3 extension module: its state and set-up,
// the exception hierarchy and the mapping from SQLite result codes, the integer constants,
// and the module functions connect, complete_statement and enable_callback_tracebacks.
#include "sqlite_internal.h"
#include "internal/module_slots.h"

#include <cstring>

namespace kv::sqlite {
namespace {

// Sets up one instance of the _sqlite3 module and turns SQLite failures into its exceptions.
// KvInit__sqlite3 returns only moduleDef; moduleExec then checks the loaded library and fills the
// ModuleState with types, exception classes, interned names and registries, which moduleTraverse
// and moduleClear later visit and release. Errors flow from raiseFromDb or raiseFromCode through
// exceptionClassFor, which picks the class, to raiseSqliteError, which builds the exception with
// its code and name. These helpers read classes out of the state, so they work only once
// moduleExec has created the exceptions.
struct CodeName {
    const char *name;
    int value;
};

// Each RESULT_CODE entry expands to a name and value pair, so RESULT_CODE(SQLITE_BUSY) becomes
// {"SQLITE_BUSY", 5}. The table serves both nameOfCode and the constants published by moduleExec,
// which keeps reported names and module attributes in step.
const CodeName kResultCodes[] = {
#define RESULT_CODE(name) {#name, name},
#include "sqlite_result_codes.def"
};

// Linear scan in which the first row with the value wins, so if two names share a value the
// earlier one is reported. Returns null for a code not in the table, which raiseSqliteError turns
// into "unknown".
const char *nameOfCode(int code) noexcept {
    for (const CodeName &row : kResultCodes)
        if (row.value == code) return row.name;
    return nullptr;
}

// Expects a primary code: an extended one such as 2067 (SQLITE_CONSTRAINT_UNIQUE) would match no
// case and end up as DatabaseError. The class returned is borrowed from the state. Null has two
// meanings: for SQLITE_OK no error was set, for SQLITE_NOMEM the memory error has already been
// raised here.
KvObject *exceptionClassFor(ModuleState *st, int primary) noexcept {
    switch (primary) {
    case SQLITE_OK:
        return nullptr;
    case SQLITE_NOMEM:
        KvErr_NoMemory();
        return nullptr;
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
        return st->InternalError;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
        return st->OperationalError;
    case SQLITE_TOOBIG:
        return st->DataError;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
        return st->IntegrityError;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
        return st->InterfaceError;
    default:
        return st->DatabaseError;
    }
}

}  // namespace

ModuleState *stateOfModule(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

// Looks the module up by the address of moduleDef, so it is that one definition which ties a type
// to its state.
KvObject *moduleOfType(KvTypeObject *type) noexcept { return KvType_GetModuleByDef(type, &moduleDef); }

// Null when moduleOfType finds no module, so callers have to test the result before reading a
// class from it.
ModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = moduleOfType(type);
    return module ? stateOfModule(module) : nullptr;
}

// Builds the exception instance first, because the code and name must be attached as attributes
// before it is raised. If a step on the way fails, the function returns early and the error of
// that step is what the caller sees, not the SQLite one.
void raiseSqliteError(KvObject *cls, int code, const char *message) noexcept {
    Ref text{KvUnicode_FromString(message)};
    if (!text) return;
    Ref exc{KvObject_CallOneArg(cls, text.get())};
    if (!exc) return;
    Ref codeObj{KvLong_FromLong(code)};
    if (!codeObj || KvObject_SetAttrString(exc.get(), "sqlite_errorcode", codeObj.get()) < 0) return;
    const char *name = nameOfCode(code);
    Ref nameObj{name ? KvUnicode_FromString(name) : KvUnicode_InternFromString("unknown")};
    if (!nameObj || KvObject_SetAttrString(exc.get(), "sqlite_errorname", nameObj.get()) < 0) return;
    // The class is taken from the built object, not from cls, so type and value agree whatever the
    // call to cls returned.
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc.get())), exc.get());
}

// Raises the connection's current error and returns its primary code. A return of 0 means SQLite
// reported no error and none was raised here, so a caller can't take the call itself as proof that
// an exception is set.
int raiseFromDb(ModuleState *st, sqlite3 *db) noexcept {
    // A statement stopped by an interrupt reports that, not SQLite's word for the stop.
    if (raiseStashedInterrupt()) return SQLITE_INTERRUPT;
    // With extended result codes off on the connection this is the primary code that
    // exceptionClassFor switches on. The extended code is fetched separately below, for the
    // sqlite_errorcode attribute.
    int primary = sqlite3_errcode(db);
    KvObject *cls = exceptionClassFor(st, primary);
    // Tells the two null cases apart: for SQLITE_NOMEM a memory error is pending and the code is
    // returned, for SQLITE_OK nothing happened and the result is 0.
    if (!cls) return primary == SQLITE_NOMEM ? primary : 0;
    // The text from sqlite3_errmsg belongs to the connection and may change with the next SQLite
    // call on it; raiseSqliteError copies it into a string object before doing anything else.
    raiseSqliteError(cls, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    return primary;
}

// For failures with no connection to ask. The low byte of a result code is its primary code: 2067
// & 0xFF is 19, SQLITE_CONSTRAINT, which gives IntegrityError, while the full 2067 is kept in
// sqlite_errorcode. With SQLITE_OK it raises nothing.
void raiseFromCode(ModuleState *st, int code) noexcept {
    KvObject *cls = exceptionClassFor(st, code & 0xFF);
    if (cls) raiseSqliteError(cls, code, sqlite3_errstr(code));
}

// Spreads positional and keyword arguments over out[0..n-1], with null for an optional one that
// was not given. The entries are borrowed from the caller's arguments. The local buffer sets the
// limit: neither n nor the parser's keyword list may go beyond 16.
bool unpackArgs(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs,
                KvObject *kwnames, int minpos, int maxpos, int minkw, KvObject **out, int n) noexcept {
    KvObject *buf[16] = {};
    KvObject *const *got = _KvArg_UnpackKeywords(args, nargs, kwargs, kwnames, parser, minpos, maxpos, minkw, 0, buf);
    if (!got) return false;
    // The parser may hand back the caller's own array instead of filling buf, and that array holds
    // just nargs positional values. With n = 3 and nargs = 1, out becomes args[0], null, null;
    // reading args[1] would run past the positional arguments.
    for (int i = 0; i < n; i++) out[i] = got == buf ? buf[i] : (i < nargs ? args[i] : nullptr);
    return true;
}

// Returns null with an exception set on failure. On success the text belongs to arg, so the
// pointer must not be used after arg is released.
const char *textArg(KvObject *arg, const char *fname, const char *argname) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument(fname, argname, "str", arg);
        return nullptr;
    }
    // The result travels on as a bare pointer without a length, so a NUL inside the string would
    // cut the text short unnoticed; hence the conversion that checks for one.
    return _KvUnicode_AsUTF8NoNUL(arg);
}

bool intArg(KvObject *arg, int *out) noexcept {
    int v = KvLong_AsInt(arg);
    // -1 is both a valid value and the error mark, so only a pending exception makes it a failure.
    // *out is left untouched in that case.
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

// ---- module functions ------------------------------------------------------------------------

namespace {

// Chooses the class or callable to build the connection and forwards the call to it unchanged.
// Apart from the positional count, nothing is checked here: the database argument, the defaults
// and unknown keywords are left to the factory.
KvObject *moduleConnect(KvObject *module, KvObject *const *args, Kv_ssize_t nargsf, KvObject *kwnames) noexcept {
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (nargs > 1) {
        KvErr_Format(KvExc_TypeError, "connect() takes at most 1 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    ModuleState *st = stateOfModule(module);
    KvObject *factory = reinterpret_cast<KvObject *>(st->ConnectionType);
    if (kwnames) {
        Kv_ssize_t n = KvTuple_GET_SIZE(kwnames);
        for (Kv_ssize_t i = 0; i < n; i++) {
            const char *key = KvUnicode_AsUTF8(KvTuple_GET_ITEM(kwnames, i));
            if (!key) return nullptr;
            if (std::strcmp(key, "factory") == 0) {
                // Keyword values follow the positional ones in args. For connect("a.db",
                // timeout=1, factory=F) nargs is 1 and "factory" is keyword 1, so its value is
                // args[2].
                factory = args[nargs + i];
                break;
            }
        }
    }
    // The factory keyword is not removed, so the factory receives it too and must accept it.
    // nargsf goes through instead of nargs to keep the flag bits the caller may have set in it.
    return KvObject_Vectorcall(factory, args, nargsf, kwnames);
}

const char *const kCompleteKeywords[] = {"statement", nullptr};
_KvArg_Parser completeParser = {nullptr, kCompleteKeywords, "complete_statement", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

// sqlite3_complete looks only at the tokens, to see whether the text ends in a finished statement:
// "select 1;" gives True and "select 1" False. It doesn't parse the SQL, so True says nothing
// about whether the statement is valid.
KvObject *moduleCompleteStatement(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argv[1];
    if (!unpackArgs(&completeParser, args, nargs, nullptr, kwnames, 1, 1, 0, argv, 1)) return nullptr;
    const char *text = textArg(argv[0], "complete_statement", "argument 'statement'");
    if (!text) return nullptr;
    return KvBool_FromLong(sqlite3_complete(text));
}

KvObject *moduleEnableCallbackTracebacks(KvObject *module, KvObject *arg) noexcept {
    int enable;
    if (!intArg(arg, &enable)) return nullptr;
    // The flag lives in the module state, so it is separate for each module instance. The int is
    // stored as given; a failed conversion above leaves the old setting in place.
    stateOfModule(module)->enable_callback_tracebacks = enable;
    Kv_RETURN_NONE;
}

// ---- set-up ----------------------------------------------------------------------------------

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"patch", "Patch release number"},
    {nullptr, nullptr},
};

// The final 3 makes all three fields part of the tuple proper. It has to agree with versionFields
// and with the loop in versionTuple.
KvStructSequence_Description versionDesc = {
    "_sqlite3.sqlite_version_info",
    "_sqlite3.sqlite_version_info\n\nSQLite version information as a named tuple.",
    versionFields,
    3,
};

// Splits SQLite's packed version number, major * 1000000 + minor * 1000 + patch: 3045001 becomes
// 3, 45 and 1. Returns a new reference, or null with an exception set.
KvObject *versionTuple(KvTypeObject *type, int n) noexcept {
    KvObject *t = KvStructSequence_New(type);
    if (!t) return nullptr;
    const int parts[3] = {n / 1000000, (n % 1000000) / 1000, n % 1000};
    for (int i = 0; i < 3; i++) {
        KvObject *v = KvLong_FromLong(parts[i]);
        if (!v) {
            // t is a plain pointer here, not a Ref, so it must be released by hand on this path.
            Kv_DECREF(t);
            return nullptr;
        }
        // The tuple takes over the reference to v, so v is not released here.
        KvStructSequence_SetItem(t, i, v);
    }
    return t;
}

// Creates the type bound to the module, which is what lets stateOfType find the state from it
// later. The slot owns the new reference. With publish false the type gets no module attribute and
// is reached through the state alone.
int addType(KvObject *module, KvTypeObject **slot, KvType_Spec *spec, bool publish) noexcept {
    *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
    if (!*slot) return -1;
    return publish ? KvModule_AddType(module, *slot) : 0;
}

int addException(KvObject *module, KvObject **slot, const char *name, KvObject *base) noexcept {
    *slot = KvErr_NewException(name, base, nullptr);
    if (!*slot) return -1;
    // The attribute name is what follows the first dot: "sqlite3.Error" is published as "Error".
    // Each name passed in therefore has to contain a dot, or strchr gives null. The module takes a
    // reference of its own, so the one in the slot stays with the state.
    return KvModule_AddObjectRef(module, std::strchr(name, '.') + 1, *slot);
}

struct IntConstant {
    const char *name;
    int value;
};

// The SQLITE_ values are fixed at build time by the SQLite header, which must define every macro
// listed, as there are no #ifdef guards. They are published whether or not the library loaded at
// run time knows the option. PARSE_DECLTYPES and PARSE_COLNAMES are separate bits, so 3 stands for
// both.
const IntConstant kConstants[] = {
    {"PARSE_DECLTYPES", 1}, {"PARSE_COLNAMES", 2}, {"SQLITE_DENY", SQLITE_DENY}, {"SQLITE_IGNORE", SQLITE_IGNORE},
    {"SQLITE_CREATE_INDEX", SQLITE_CREATE_INDEX}, {"SQLITE_CREATE_TABLE", SQLITE_CREATE_TABLE},
    {"SQLITE_CREATE_TEMP_INDEX", SQLITE_CREATE_TEMP_INDEX}, {"SQLITE_CREATE_TEMP_TABLE", SQLITE_CREATE_TEMP_TABLE},
    {"SQLITE_CREATE_TEMP_TRIGGER", SQLITE_CREATE_TEMP_TRIGGER}, {"SQLITE_CREATE_TEMP_VIEW", SQLITE_CREATE_TEMP_VIEW},
    {"SQLITE_CREATE_TRIGGER", SQLITE_CREATE_TRIGGER}, {"SQLITE_CREATE_VIEW", SQLITE_CREATE_VIEW},
    {"SQLITE_DELETE", SQLITE_DELETE}, {"SQLITE_DROP_INDEX", SQLITE_DROP_INDEX},
    {"SQLITE_DROP_TABLE", SQLITE_DROP_TABLE}, {"SQLITE_DROP_TEMP_INDEX", SQLITE_DROP_TEMP_INDEX},
    {"SQLITE_DROP_TEMP_TABLE", SQLITE_DROP_TEMP_TABLE}, {"SQLITE_DROP_TEMP_TRIGGER", SQLITE_DROP_TEMP_TRIGGER},
    {"SQLITE_DROP_TEMP_VIEW", SQLITE_DROP_TEMP_VIEW}, {"SQLITE_DROP_TRIGGER", SQLITE_DROP_TRIGGER},
    {"SQLITE_DROP_VIEW", SQLITE_DROP_VIEW}, {"SQLITE_INSERT", SQLITE_INSERT}, {"SQLITE_PRAGMA", SQLITE_PRAGMA},
    {"SQLITE_READ", SQLITE_READ}, {"SQLITE_SELECT", SQLITE_SELECT}, {"SQLITE_TRANSACTION", SQLITE_TRANSACTION},
    {"SQLITE_UPDATE", SQLITE_UPDATE}, {"SQLITE_ATTACH", SQLITE_ATTACH}, {"SQLITE_DETACH", SQLITE_DETACH},
    {"SQLITE_ALTER_TABLE", SQLITE_ALTER_TABLE}, {"SQLITE_REINDEX", SQLITE_REINDEX},
    {"SQLITE_ANALYZE", SQLITE_ANALYZE}, {"SQLITE_CREATE_VTABLE", SQLITE_CREATE_VTABLE},
    {"SQLITE_DROP_VTABLE", SQLITE_DROP_VTABLE}, {"SQLITE_FUNCTION", SQLITE_FUNCTION},
    {"SQLITE_SAVEPOINT", SQLITE_SAVEPOINT}, {"SQLITE_RECURSIVE", SQLITE_RECURSIVE},
    {"SQLITE_LIMIT_LENGTH", SQLITE_LIMIT_LENGTH}, {"SQLITE_LIMIT_SQL_LENGTH", SQLITE_LIMIT_SQL_LENGTH},
    {"SQLITE_LIMIT_COLUMN", SQLITE_LIMIT_COLUMN}, {"SQLITE_LIMIT_EXPR_DEPTH", SQLITE_LIMIT_EXPR_DEPTH},
    {"SQLITE_LIMIT_COMPOUND_SELECT", SQLITE_LIMIT_COMPOUND_SELECT}, {"SQLITE_LIMIT_VDBE_OP", SQLITE_LIMIT_VDBE_OP},
    {"SQLITE_LIMIT_FUNCTION_ARG", SQLITE_LIMIT_FUNCTION_ARG}, {"SQLITE_LIMIT_ATTACHED", SQLITE_LIMIT_ATTACHED},
    {"SQLITE_LIMIT_LIKE_PATTERN_LENGTH", SQLITE_LIMIT_LIKE_PATTERN_LENGTH},
    {"SQLITE_LIMIT_VARIABLE_NUMBER", SQLITE_LIMIT_VARIABLE_NUMBER},
    {"SQLITE_LIMIT_TRIGGER_DEPTH", SQLITE_LIMIT_TRIGGER_DEPTH},
    {"SQLITE_LIMIT_WORKER_THREADS", SQLITE_LIMIT_WORKER_THREADS},
    {"SQLITE_DBCONFIG_ENABLE_FKEY", SQLITE_DBCONFIG_ENABLE_FKEY},
    {"SQLITE_DBCONFIG_ENABLE_TRIGGER", SQLITE_DBCONFIG_ENABLE_TRIGGER},
    {"SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER", SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER},
    {"SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION", SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION},
    {"SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE", SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE},
    {"SQLITE_DBCONFIG_ENABLE_QPSG", SQLITE_DBCONFIG_ENABLE_QPSG},
    {"SQLITE_DBCONFIG_TRIGGER_EQP", SQLITE_DBCONFIG_TRIGGER_EQP},
    {"SQLITE_DBCONFIG_RESET_DATABASE", SQLITE_DBCONFIG_RESET_DATABASE},
    {"SQLITE_DBCONFIG_DEFENSIVE", SQLITE_DBCONFIG_DEFENSIVE},
    {"SQLITE_DBCONFIG_WRITABLE_SCHEMA", SQLITE_DBCONFIG_WRITABLE_SCHEMA},
    {"SQLITE_DBCONFIG_DQS_DDL", SQLITE_DBCONFIG_DQS_DDL},
    {"SQLITE_DBCONFIG_DQS_DML", SQLITE_DBCONFIG_DQS_DML},
    {"SQLITE_DBCONFIG_LEGACY_ALTER_TABLE", SQLITE_DBCONFIG_LEGACY_ALTER_TABLE},
    {"SQLITE_DBCONFIG_ENABLE_VIEW", SQLITE_DBCONFIG_ENABLE_VIEW},
    {"SQLITE_DBCONFIG_LEGACY_FILE_FORMAT", SQLITE_DBCONFIG_LEGACY_FILE_FORMAT},
    {"SQLITE_DBCONFIG_TRUSTED_SCHEMA", SQLITE_DBCONFIG_TRUSTED_SCHEMA},
};

// Asks the loaded library for its keywords, so the tuple fits the SQLite in use and not the header
// built against. The exception classes must already be in the state, since raiseFromCode picks one
// from it.
int addKeywords(KvObject *module, ModuleState *st) noexcept {
    int count = sqlite3_keyword_count();
    Ref keywords{KvTuple_New(count)};
    if (!keywords) return -1;
    for (int i = 0; i < count; i++) {
        const char *name;
        int size;
        int rc = sqlite3_keyword_name(i, &name, &size);
        if (rc != SQLITE_OK) {
            raiseFromCode(st, rc);
            return -1;
        }
        // SQLite does not end the keyword with a NUL, so size is needed to know where it stops.
        KvObject *text = KvUnicode_FromStringAndSize(name, size);
        if (!text) return -1;
        // Hands the reference to the tuple. If a later keyword fails, the Ref releases the tuple
        // together with the entries filled so far.
        KvTuple_SET_ITEM(keywords.get(), i, text);
    }
    return KvModule_AddObjectRef(module, "SQLITE_KEYWORDS", keywords.get());
}

// Publishes two versions that can differ when SQLite is a shared library: the upper-case names
// come from the header at build time, the lower-case ones from the library loaded now. Both tuples
// share one type.
int addVersions(KvObject *module) noexcept {
    if (KvModule_AddStringConstant(module, "SQLITE_VERSION", SQLITE_VERSION) < 0) return -1;
    Ref type{KvStructSequence_NewType(&versionDesc)};
    if (!type) return -1;
    auto *t = reinterpret_cast<KvTypeObject *>(type.get());
    Ref built{versionTuple(t, SQLITE_VERSION_NUMBER)};
    if (!built || KvModule_AddObjectRef(module, "SQLITE_VERSION_INFO", built.get()) < 0) return -1;
    if (KvModule_AddStringConstant(module, "sqlite_version", sqlite3_libversion()) < 0) return -1;
    Ref loaded{versionTuple(t, sqlite3_libversion_number())};
    if (!loaded) return -1;
    return KvModule_AddObjectRef(module, "sqlite_version_info", loaded.get());
}

// Runs the set-up in an order later steps rely on: library checks, types, exceptions, then
// constants and registries. Returns -1 with an exception set at the first failure; whatever the
// state holds by then is released by moduleClear.
int moduleExec(KvObject *module) noexcept {
    // Tests the loaded library, not the header. 3015002 is 3.15.2 in the packed form that
    // versionTuple takes apart.
    if (sqlite3_libversion_number() < 3015002) {
        KvErr_SetString(KvExc_ImportError, "sqlite3: SQLite 3.15.2 or higher required");
        return -1;
    }
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        // The module's own exception classes don't exist yet at this point, so the failure is
        // reported as an ImportError with SQLite's text for the code.
        KvErr_SetString(KvExc_ImportError, sqlite3_errstr(rc));
        return -1;
    }
    // Without the layer a connection would write into read-only databases: no import then.
    if (!installFileLayer()) {
        KvErr_SetString(KvExc_ImportError, "sqlite3: the library's file layer could not be wrapped");
        return -1;
    }
    ModuleState *st = stateOfModule(module);
    // StatementType is the one type not published: it is created for internal use and kept only in
    // the state.
    if (addType(module, &st->RowType, &rowSpec, true) < 0 || addType(module, &st->CursorType, &cursorSpec, true) < 0 ||
        addType(module, &st->ConnectionType, &connectionSpec, true) < 0 ||
        addType(module, &st->StatementType, &statementSpec, false) < 0 ||
        addType(module, &st->PrepareProtocolType, &prepareProtocolSpec, true) < 0 ||
        addType(module, &st->BlobType, &blobSpec, true) < 0)
        return -1;
    // Bases have to come before the classes derived from them, because st->Error and
    // st->DatabaseError are read as arguments here. Moved up, a derived class would be created
    // with a null base.
    if (addException(module, &st->Error, "sqlite3.Error", KvExc_Exception) < 0 ||
        addException(module, &st->Warning, "sqlite3.Warning", KvExc_Exception) < 0 ||
        addException(module, &st->InterfaceError, "sqlite3.InterfaceError", st->Error) < 0 ||
        addException(module, &st->DatabaseError, "sqlite3.DatabaseError", st->Error) < 0 ||
        addException(module, &st->InternalError, "sqlite3.InternalError", st->DatabaseError) < 0 ||
        addException(module, &st->OperationalError, "sqlite3.OperationalError", st->DatabaseError) < 0 ||
        addException(module, &st->ProgrammingError, "sqlite3.ProgrammingError", st->DatabaseError) < 0 ||
        addException(module, &st->IntegrityError, "sqlite3.IntegrityError", st->DatabaseError) < 0 ||
        addException(module, &st->DataError, "sqlite3.DataError", st->DatabaseError) < 0 ||
        addException(module, &st->NotSupportedError, "sqlite3.NotSupportedError", st->DatabaseError) < 0)
        return -1;
    // Strings created once per module and kept interned, so that later lookups need not build them
    // again. The state owns them and moduleClear releases them.
    struct {
        KvObject **slot;
        const char *text;
    } names[] = {{&st->str_adapt, "__adapt__"},   {&st->str_conform, "__conform__"},
                 {&st->str_executescript, "executescript"}, {&st->str_finalize, "finalize"},
                 {&st->str_inverse, "inverse"}, {&st->str_step, "step"},
                 {&st->str_upper, "upper"},     {&st->str_value, "value"}};
    for (auto &n : names)
        if (!(*n.slot = KvUnicode_InternFromString(n.text))) return -1;
    for (const CodeName &row : kResultCodes)
        if (KvModule_AddIntConstant(module, row.name, row.value) < 0) return -1;
    for (const IntConstant &c : kConstants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    // addKeywords has to come after the exceptions, which it may need for raising an error.
    if (addKeywords(module, st) < 0 || addVersions(module) < 0) return -1;
    if (KvModule_AddIntConstant(module, "LEGACY_TRANSACTION_CONTROL", kAutocommitLegacy) < 0) return -1;
    // Translates SQLite's build-time threading mode into the DB-API level, which is numbered
    // differently: 0 (single-thread) stays 0, 1 (serialized) becomes 3, and 2 (multi-thread)
    // becomes 1. An unknown mode stops the import instead of publishing a guess.
    int mode = sqlite3_threadsafe(), safety;
    switch (mode) {
    case 0: safety = 0; break;
    case 1: safety = 3; break;
    case 2: safety = 1; break;
    default:
        KvErr_Format(st->InterfaceError, "Unable to interpret SQLite threadsafety mode. Got %d, expected 0, 1, or 2",
                     mode);
        return -1;
    }
    if (KvModule_AddIntConstant(module, "threadsafety", safety) < 0) return -1;
    // State and module attribute refer to the same dict, each with its own reference. Changes made
    // through the attribute are seen by code using the state, but binding the attribute to another
    // dict leaves the state with the old one.
    if (!(st->adapters = KvDict_New()) || KvModule_AddObjectRef(module, "adapters", st->adapters) < 0) return -1;
    if (!(st->converters = KvDict_New()) || KvModule_AddObjectRef(module, "converters", st->converters) < 0)
        return -1;
    st->lru_cache = KvImport_ImportModuleAttrString("functools", "lru_cache");
    return st->lru_cache ? 0 : -1;
}

// Reports each reference the state holds that could be part of a cycle. A field added to
// ModuleState that owns such an object belongs both here and in moduleClear. The str_ fields are
// left out because strings refer to no other objects. There may be no state yet, hence the null
// test.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    Kv_VISIT(st->DataError);
    Kv_VISIT(st->DatabaseError);
    Kv_VISIT(st->Error);
    Kv_VISIT(st->IntegrityError);
    Kv_VISIT(st->InterfaceError);
    Kv_VISIT(st->InternalError);
    Kv_VISIT(st->NotSupportedError);
    Kv_VISIT(st->OperationalError);
    Kv_VISIT(st->ProgrammingError);
    Kv_VISIT(st->Warning);
    Kv_VISIT(st->BlobType);
    Kv_VISIT(st->ConnectionType);
    Kv_VISIT(st->CursorType);
    Kv_VISIT(st->PrepareProtocolType);
    Kv_VISIT(st->RowType);
    Kv_VISIT(st->StatementType);
    Kv_VISIT(st->converters);
    Kv_VISIT(st->lru_cache);
    Kv_VISIT(st->adapters);
    return 0;
}

// Releases everything the state owns, the interned strings included. Kv_CLEAR skips null slots and
// leaves null behind, so this can run after a set-up that stopped halfway, and a second time from
// moduleFree.
int moduleClear(KvObject *module) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    Kv_CLEAR(st->DataError);
    Kv_CLEAR(st->DatabaseError);
    Kv_CLEAR(st->Error);
    Kv_CLEAR(st->IntegrityError);
    Kv_CLEAR(st->InterfaceError);
    Kv_CLEAR(st->InternalError);
    Kv_CLEAR(st->NotSupportedError);
    Kv_CLEAR(st->OperationalError);
    Kv_CLEAR(st->ProgrammingError);
    Kv_CLEAR(st->Warning);
    Kv_CLEAR(st->BlobType);
    Kv_CLEAR(st->ConnectionType);
    Kv_CLEAR(st->CursorType);
    Kv_CLEAR(st->PrepareProtocolType);
    Kv_CLEAR(st->RowType);
    Kv_CLEAR(st->StatementType);
    Kv_CLEAR(st->converters);
    Kv_CLEAR(st->lru_cache);
    Kv_CLEAR(st->adapters);
    Kv_CLEAR(st->str_adapt);
    Kv_CLEAR(st->str_conform);
    Kv_CLEAR(st->str_executescript);
    Kv_CLEAR(st->str_finalize);
    Kv_CLEAR(st->str_inverse);
    Kv_CLEAR(st->str_step);
    Kv_CLEAR(st->str_upper);
    Kv_CLEAR(st->str_value);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

// The flags must fit each function's signature: METH_VECTOR passes an array and a count,
// METH_KWARGS adds the keyword names, and METH_ONEARG passes a single object. The signature in the
// connect text is documentation: moduleConnect applies none of those defaults. The null entry ends
// the table.
KvMethodEntry moduleMethods[] = {
    {"connect", KV_CFUNC(moduleConnect), METH_VECTOR | METH_KWARGS,
     "connect($module, /, database, *, timeout=5.0, detect_types=0, isolation_level='', check_same_thread=True,\n"
     "        factory=ConnectionType, cached_statements=128, uri=False, autocommit=LEGACY_TRANSACTION_CONTROL)\n"
     "--\n\nOpen a connection to the SQLite database file database."},
    {"complete_statement", KV_CFUNC(moduleCompleteStatement), METH_VECTOR | METH_KWARGS,
     "complete_statement($module, /, statement)\n--\n\nChecks if a string contains a complete SQL statement."},
    {"enable_callback_tracebacks", KV_CFUNC(moduleEnableCallbackTracebacks), METH_ONEARG,
     "enable_callback_tracebacks($module, enable, /)\n--\n\nEnable or disable callback functions throwing errors "
     "to stderr."},
    {"register_adapter", KV_CFUNC(moduleRegisterAdapter), METH_VECTOR,
     "register_adapter($module, type, adapter, /)\n--\n\nRegister a function to adapt Kavrel objects to SQLite "
     "values."},
    {"register_converter", KV_CFUNC(moduleRegisterConverter), METH_VECTOR,
     "register_converter($module, typename, converter, /)\n--\n\nRegister a function to convert SQLite values to "
     "Kavrel objects."},
    {"adapt", KV_CFUNC(moduleAdapt), METH_VECTOR,
     "adapt($module, obj, proto=PrepareProtocolType, alt=<unrepresentable>, /)\n--\n\nAdapt given object to given "
     "protocol."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

// sizeof(ModuleState) asks for a separate state block per module object, so no classes or
// registries are held in globals. moduleFree repeats moduleClear, which covers a module that the
// collector never cleared.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_sqlite3", nullptr, sizeof(ModuleState), moduleMethods,
                         moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace kv::sqlite

// Returns just the definition; the real work happens when moduleExec runs on the created module. C
// linkage and default visibility keep the symbol findable by this exact name, which ends in the
// module's name.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__sqlite3(void) noexcept {
    return KvModuleDef_Init(&kv::sqlite::moduleDef);
}
