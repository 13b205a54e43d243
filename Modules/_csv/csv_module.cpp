// Modules/_csv/csv_module.cpp: the built-in module _csv: its state, the dialect registry, the
// field size limit and the exec step that makes the types, constants and _csv.Error.

#include "csv_internal.h"

#include "internal/method_args.h"
#include "internal/ref.h"

namespace kv::csvmod {

// Keeps the types, the dialect registry, the field limit and the error class in per-module state,
// which the functions here fetch from the module they are called on. moduleExec fills that state
// at import, and moduleTraverse and moduleClear hand its references to the collector. Registration
// sends the options through makeDialect, so the registry gains a finished dialect object, which
// the lookup functions return or remove by name.
CsvModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<CsvModuleState *>(KvModule_GetState(module));
}

CsvModuleState *stateOfType(KvTypeObject *type, const char *who) noexcept {
    // The search starts from the type, which may be a subclass of one of the module's own. On
    // failure its error is already set; only the missing state below needs one.
    KvObject *module = KvType_GetModuleByDef(type, &csvModuleDef);
    if (!module) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    if (!st) KvErr_Format(KvExc_SystemError, "%s: No _csv module state found", who);
    return st;
}

// Calls the type like any Python caller, so dialectNew resolves names, applies overrides and
// checks the options. The result may be the very object passed in, when it is already a dialect
// and no keywords are given.
KvObject *makeDialect(CsvModuleState *st, KvObject *dialect, KvObject *kwargs) noexcept {
    Ref args{dialect ? KvTuple_Pack(1, dialect) : KvTuple_New(0)};
    if (!args) return nullptr;
    // kw owns the substitute dictionary until the call returns, while kwargs merely points at it.
    Ref kw;
    if (!kwargs) {
        kw = Ref{KvDict_New()};
        if (!kw) return nullptr;
        kwargs = kw.get();
    }
    return KvObject_Call(reinterpret_cast<KvObject *>(st->dialect_cls), args.get(), kwargs);
}

namespace {

KvObject *registerDialect(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("register_dialect", nargs, 1, 2)) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    KvObject *name = KvTuple_GET_ITEM(args, 0);
    if (!KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "dialect name must be a string");
        return nullptr;
    }
    // The dialect is built before the registry is touched, so bad options leave it unchanged.
    // Registering an existing name replaces its entry.
    Ref dialect{makeDialect(st, nargs > 1 ? KvTuple_GET_ITEM(args, 1) : nullptr, kwargs)};
    if (!dialect || KvDict_SetItem(st->dialect_registry, name, dialect.get()) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Returns a borrowed reference to the single required argument, or null with an error set. The
// unpacked array may be buf itself, so its item is read out before buf goes out of scope.
KvObject *nameArg(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser) noexcept {
    KvObject *buf[1] = {nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 1, 1, 0, 0, buf);
    return argv ? argv[0] : nullptr;
}

const char *const kNameKeywords[] = {"name", nullptr};
_KvArg_Parser unregisterParser = {nullptr, kNameKeywords, "unregister_dialect", nullptr, 0, 0, 0, 0, 0, nullptr,
                                  nullptr};
_KvArg_Parser getParser = {nullptr, kNameKeywords, "get_dialect", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *unregisterDialect(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *name = nameArg(args, nargs, kwnames, &unregisterParser);
    if (!name) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    KvObject *found = nullptr;
    int r = KvDict_Pop(st->dialect_registry, name, &found);
    // A negative result keeps the dictionary's own error, such as the one for an unhashable name;
    // 0 means the name is absent.
    if (r < 0) return nullptr;
    if (r == 0) {
        KvErr_SetString(st->error_type, "unknown dialect");
        return nullptr;
    }
    // The pop handed over the registry's reference, so it must be dropped here. Dialects still
    // held elsewhere stay alive.
    Kv_DECREF(found);
    Kv_RETURN_NONE;
}

KvObject *getDialect(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *name = nameArg(args, nargs, kwnames, &getParser);
    if (!name) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    KvObject *found = nullptr;
    int r = KvDict_GetItemRef(st->dialect_registry, name, &found);
    if (r == 0) KvErr_SetString(st->error_type, "unknown dialect");
    // The lookup's owned reference passes straight to the caller, who gets the registered object
    // and not a copy. A negative result returns null with the lookup's error kept.
    return r > 0 ? found : nullptr;
}

KvObject *listDialects(KvObject *module, KvObject *) noexcept {
    // The keys come as a new list, so later registrations do not alter it.
    return KvDict_Keys(stateOfModule(module)->dialect_registry);
}

const char *const kLimitKeywords[] = {"new_limit", nullptr};
_KvArg_Parser limitParser = {nullptr, kLimitKeywords, "field_size_limit", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *fieldSizeLimit(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[1] = {nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &limitParser, 0, 1, 0, 0, buf);
    if (!argv) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    // The old limit is read before any change, because it is the return value: a first call with
    // 1000 returns 131072, and the next call without arguments returns 1000.
    Kv_ssize_t old = st->field_char_limit;
    // Positional and keyword arguments are counted together, so new_limit=5 gives 0 + 1. argv[0]
    // is used only when that count shows an argument was passed.
    KvObject *limit = (nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0)) > 0 ? argv[0] : nullptr;
    if (limit) {
        // The exact check refuses int subclasses, including bool.
        if (!KvLong_CheckExact(limit)) {
            KvErr_SetString(KvExc_TypeError, "limit must be an integer");
            return nullptr;
        }
        Kv_ssize_t value = KvLong_AsSsize_t(limit);
        // -1 is also a possible value, so only a pending error marks a failed conversion. The
        // limit is stored after this point, and a failed call leaves it unchanged.
        if (value == -1 && KvErr_Occurred()) return nullptr;
        st->field_char_limit = value;
    }
    return KvLong_FromSsize_t(old);
}

KvMethodEntry moduleMethods[] = {
    {"reader", KV_CFUNC(csvReader), METH_ARGTUPLE | METH_KWARGS,
     "reader($module, iterable, dialect='excel', /, **fmtparams)\n--\n\n"
     "Return a reader object that will process lines from the given iterable."},
    {"writer", KV_CFUNC(csvWriter), METH_ARGTUPLE | METH_KWARGS,
     "writer($module, fileobj, dialect='excel', /, **fmtparams)\n--\n\n"
     "Return a writer object that will write user data on the given file object."},
    {"register_dialect", KV_CFUNC(registerDialect), METH_ARGTUPLE | METH_KWARGS,
     "register_dialect($module, name, dialect='excel', /, **fmtparams)\n--\n\n"
     "Create a mapping from a string name to a dialect class."},
    {"list_dialects", KV_CFUNC(listDialects), METH_ZEROARGS,
     "list_dialects($module, /)\n--\n\nReturn a list of all known dialect names."},
    {"unregister_dialect", KV_CFUNC(unregisterDialect), METH_VECTOR | METH_KWARGS,
     "unregister_dialect($module, /, name)\n--\n\nDelete the name/dialect mapping associated with a string name."},
    {"get_dialect", KV_CFUNC(getDialect), METH_VECTOR | METH_KWARGS,
     "get_dialect($module, /, name)\n--\n\nReturn the dialect instance associated with name."},
    {"field_size_limit", KV_CFUNC(fieldSizeLimit), METH_VECTOR | METH_KWARGS,
     "field_size_limit($module, /, new_limit=<unrepresentable>)\n--\n\n"
     "Sets an upper limit on parsed fields.\n\nReturns old limit. If limit is not given, no new limit is set and\n"
     "the old limit is returned"},
    {nullptr, nullptr, 0, nullptr},
};

// Any failure returns -1 with the state partly filled; moduleClear copes with that because
// Kv_CLEAR skips null fields.
int moduleExec(KvObject *module) noexcept {
    CsvModuleState *st = stateOfModule(module);
    if (!st) return -1;
    st->dialect_cls = makeDialectType(module);
    // KvModule_AddObjectRef takes its own reference, so the state keeps the one from creation and
    // releases it in moduleClear.
    if (!st->dialect_cls || KvModule_AddObjectRef(module, "Dialect", reinterpret_cast<KvObject *>(st->dialect_cls)) < 0)
        return -1;
    st->reader_cls = makeReaderType(module);
    if (!st->reader_cls || KvModule_AddObjectRef(module, "Reader", reinterpret_cast<KvObject *>(st->reader_cls)) < 0)
        return -1;
    st->writer_cls = makeWriterType(module);
    if (!st->writer_cls || KvModule_AddObjectRef(module, "Writer", reinterpret_cast<KvObject *>(st->writer_cls)) < 0)
        return -1;
    st->field_char_limit = 131072;
    st->dialect_registry = KvDict_New();
    // The module attribute and the state share one dictionary, so changes made through _dialects
    // affect the lookups here.
    if (!st->dialect_registry || KvModule_AddObjectRef(module, "_dialects", st->dialect_registry) < 0) return -1;
    static const char *const names[] = {"QUOTE_MINIMAL", "QUOTE_ALL", "QUOTE_NONNUMERIC",
                                        "QUOTE_NONE", "QUOTE_STRINGS", "QUOTE_NOTNULL"};
    // The loop index is the constant's value, so the names must stay in QuoteStyle order;
    // QUOTE_NONE, for example, sits at index 3.
    for (int i = 0; i < 6; ++i)
        if (KvModule_AddIntConstant(module, names[i], i) < 0) return -1;
    st->error_type = KvErr_NewException("_csv.Error", nullptr, nullptr);
    if (!st->error_type || KvModule_AddObjectRef(module, "Error", st->error_type) < 0) return -1;
    st->write_name = KvUnicode_InternFromString("write");
    return st->write_name ? 0 : -1;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // The collector can run before the state exists, hence the null check. write_name is not
    // visited because a string cannot be part of a reference cycle.
    auto *st = static_cast<CsvModuleState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(st->error_type);
        Kv_VISIT(st->dialect_registry);
        Kv_VISIT(st->dialect_cls);
        Kv_VISIT(st->reader_cls);
        Kv_VISIT(st->writer_cls);
    }
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // Kv_CLEAR sets each field to null, so running this again from moduleFree releases nothing
    // twice.
    if (CsvModuleState *st = stateOfModule(module)) {
        Kv_CLEAR(st->error_type);
        Kv_CLEAR(st->dialect_registry);
        Kv_CLEAR(st->dialect_cls);
        Kv_CLEAR(st->reader_cls);
        Kv_CLEAR(st->writer_cls);
        Kv_CLEAR(st->write_name);
    }
    return 0;
}

// The collector may never have cleared the module, so the references are dropped here as well.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo csvAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Types, registry and limit live in the module state and not in globals, which lets interpreters
// with separate GILs each have their own.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &csvAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// The state size makes the runtime allocate a CsvModuleState for each module object. The types
// also use this definition's address to find their module in stateOfType.
KvModuleDef csvModuleDef = {
    KvModuleDef_HEAD_INIT, "_csv", "CSV parsing and writing.\n", sizeof(CsvModuleState),
    moduleMethods,         moduleSlots, moduleTraverse, moduleClear, moduleFree,
};

}  // namespace kv::csvmod

// Only the definition is returned; the import machinery creates the module and then runs
// moduleExec.
extern "C" KV_EXPORT KvObject *KvInit__csv(void) noexcept { return KvModuleDef_Init(&kv::csvmod::csvModuleDef); }
