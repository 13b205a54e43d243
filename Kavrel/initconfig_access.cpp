// Kavrel/initconfig_access.cpp: the configuration by option name: the initialisation
// configuration for embedding programs (UTF-8 texts, C integers, never raises) and the
// run-time access to the current interpreter's configuration (raises).
// Invariant: the strings and lists of a KvInitConfig's configuration live in the C
// library's heap, not the raw domain, and only KvInitConfig_Free releases them.

#include "initconfig_impl.h"

#include "Kavrel.h"
#include "import.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/sysmodule.h"

// Holds a start-up configuration that an embedding program fills by option name, then hands to the
// interpreter. The setters look a name up in the two option tables and write through the row's
// offset into config or preconfig, and Kv_InitializeFromInitConfig consumes both records and the
// module table. Errors on this side are kept in status and read back by the caller. The KvConfig_
// functions further down use the same tables but work on the running interpreter's configuration,
// need a current thread state and report failures as exceptions.
struct KvInitConfig {
    KvPreConfig preconfig;
    KvConfig config;
    KvInittab *inittab;          // raw domain; name pointers are the caller's
    // Counts the added modules without the terminating null entry, so the array holds inittab_size
    // + 1 entries once it exists.
    Kv_ssize_t inittab_size;
    // Start-up may put another allocator (the debug hooks of development mode) behind the
    // raw domain while the record is still alive, so the array keeps the one that made it.
    KvAllocatorRecord inittab_allocator;
    // The last failure or the result of start-up: kind 0 is success, 1 an error with a message, 2
    // an exit request with exit_value. Option calls that succeed leave it alone, so an earlier
    // error stays readable until another call overwrites it.
    KvStatus status;
};

using namespace kv::config;
using kv::Ref;

namespace {

// Origin shared by option errors such as an unknown name, a wrong type or a value out of range;
// the getters use it too.
constexpr const char kSetError[] = "initconfig_set_error";

// Pairs a table row with the record its offset counts from, because the same offset means
// different fields in config and preconfig. A null row means the name was not found, and base is
// then null as well.
struct Option {
    const KvConfigMember *row = nullptr;
    char *base = nullptr;        // the record the row's offset applies to
};

// The configuration's table first: names in both tables mean the configuration's field.
Option findOption(KvInitConfig *ic, const char *name) noexcept {
    Option opt;
    if ((opt.row = _KvConfig_FindMember(_KvConfig_Members, name))) {
        opt.base = reinterpret_cast<char *>(&ic->config);
    } else if ((opt.row = _KvConfig_FindMember(_KvPreConfig_Members, name))) {
        opt.base = reinterpret_cast<char *>(&ic->preconfig);
    }
    return opt;
}

// Returns -1 so that callers can record the error and leave in one statement.
int fail(KvInitConfig *ic, const char *origin, const char *message) noexcept {
    ic->status = error(origin, message);
    return -1;
}

// Callers must test row before they touch the field, since on an unknown name the error is
// recorded but an empty Option still comes back.
Option findOrFail(KvInitConfig *ic, const char *name) noexcept {
    Option opt = findOption(ic, name);
    if (!opt.row) fail(ic, kSetError, "unknown config option name");
    return opt;
}

// Nothing checks T against the row, so the caller must have tested row->type first; a wrong T
// would reinterpret the bytes of another kind of field.
template <class T>
T &field(const Option &opt) noexcept {
    return *reinterpret_cast<T *>(opt.base + opt.row->offset);
}

// The two text types are stored alike; they differ in that KvInitConfig_SetStr accepts a null
// value for WSTR_OPT and refuses it for WSTR.
bool isTextType(int type) noexcept { return type == KV_CONFIG_MEMBER_WSTR || type == KV_CONFIG_MEMBER_WSTR_OPT; }

// A null result has two causes, told apart by bad: set for text that is not valid UTF-8, still 0
// when memory ran out. The caller owns the returned string and releases it with std::free.
Kv_wchar *utf8ToWstr(KvInitConfig *ic, const char *text) noexcept {
    int bad = 0;
    Kv_wchar *w = decodeUtf8Strict(text, &bad);
    if (!w) fail(ic, bad ? kSetError : "utf8_to_wstr", bad ? "decoding error" : kNoMemory);
    return w;
}

// The reverse of utf8ToWstr, with the same split between an encoding error and lack of memory. The
// result is released with std::free.
char *wstrToUtf8(KvInitConfig *ic, const Kv_wchar *w) noexcept {
    int bad = 0;
    char *s = encodeUtf8Strict(w, &bad);
    if (!s) fail(ic, bad ? kSetError : "wstr_to_utf8", bad ? "encoding error" : kNoMemory);
    return s;
}

// Resets the list after freeing, so a second call on it does nothing. An empty list with null
// entries is accepted because std::free ignores null.
void freeLibcList(KvWideStringList *list) noexcept {
    for (Kv_ssize_t i = 0; i < list->count; ++i) std::free(list->entries[i]);
    std::free(list->entries);
    list->count = 0;
    list->entries = nullptr;
}

KvInterpreterState *currentInterp(const char *func) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    // Without a current thread state there is no interpreter and no place to raise an exception,
    // so this ends the process, naming func in the message.
    if (!ts) _Kv_FatalErrorFunc(func, kKvNoTstateMessage);
    return ts->interp;
}

// The visible row of either table, with the record it reads from; null when none.
const KvConfigMember *findVisible(const char *name, bool *isPre) noexcept {
    *isPre = false;
    const KvConfigMember *row = _KvConfig_FindMember(_KvConfig_Members, name);
    // An INIT_ONLY row counts as not found here, so the search goes on to the pre-configuration
    // table.
    if (row && row->visibility != KV_CONFIG_MEMBER_INIT_ONLY) return row;
    row = _KvConfig_FindMember(_KvPreConfig_Members, name);
    if (row && row->visibility != KV_CONFIG_MEMBER_INIT_ONLY) {
        *isPre = true;
        return row;
    }
    return nullptr;
}

// Type checks of KvConfig_Set; 0, or -1 with the error set.
int checkList(const KvConfigMember *row, KvObject *value) noexcept {
    // xoptions is a list in the record but a dict at run time, so it is told apart by name before
    // the general list check.
    if (std::strcmp(row->name, "xoptions") == 0) {
        if (!KvDict_Check(value)) {
            KvErr_Format(KvExc_TypeError, "expected dict[str, str | bool], got %T", value);
            return -1;
        }
        Kv_ssize_t pos = 0;
        KvObject *k, *v;
        while (KvDict_Next(value, &pos, &k, &v)) {
            if (!KvUnicode_Check(k)) {
                KvErr_Format(KvExc_TypeError, "expected str, got dict key type %T", k);
                return -1;
            }
            // A bool value is allowed next to str, so {"a": True, "b": "1"} passes while {"a": 1}
            // raises TypeError.
            if (!KvUnicode_Check(v) && !KvBool_Check(v)) {
                KvErr_Format(KvExc_TypeError, "expected str or bool, got dict value type %T", v);
                return -1;
            }
        }
        return 0;
    }
    if (!KvList_Check(value)) {
        KvErr_Format(KvExc_TypeError, "expected list[str], got %T", value);
        return -1;
    }
    // Stops at the first item that is not a str and reports its index; an empty list passes.
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(value); ++i) {
        KvObject *item = KvList_GET_ITEM(value, i);
        if (!KvUnicode_Check(item)) {
            KvErr_Format(KvExc_TypeError, "expected str, list item %zd has type %T", i, item);
            return -1;
        }
    }
    return 0;
}

int setIntMaxStrDigits(KvInterpreterState *interp, int value) noexcept {
    return _KvSys_ApplyIntMaxStrDigits(value);
}

}  // namespace

extern "C" {

// ---- Initialisation configuration -------------------------------------------------------

KvInitConfig *KvInitConfig_Create(void) noexcept {
    // Zeroed memory gives a null inittab and size 0, the state KvInitConfig_AddModule and
    // KvInitConfig_Free rely on before a module is added.
    auto *ic = static_cast<KvInitConfig *>(std::calloc(1, sizeof(KvInitConfig)));
    if (!ic) return nullptr;
    KvPreConfig_InitIsolatedConfig(&ic->preconfig);
    KvConfig_InitIsolatedConfig(&ic->config);
    ic->status = ok();
    return ic;
}

void KvInitConfig_Free(KvInitConfig *ic) noexcept {
    if (!ic) return;
    // The walk ends at the row with a null name. Strings and lists are found only through this
    // table, so a new text or list field needs a row here to be released.
    for (const KvConfigMember *row = _KvConfig_Members; row->name; ++row) {
        char *slot = reinterpret_cast<char *>(&ic->config) + row->offset;
        if (isTextType(row->type)) std::free(*reinterpret_cast<Kv_wchar **>(slot));
        else if (row->type == KV_CONFIG_MEMBER_WSTR_LIST) freeLibcList(reinterpret_cast<KvWideStringList *>(slot));
    }
    // Must use the allocator saved when the array was made, as the raw domain may have a different
    // one by now.
    if (ic->inittab) ic->inittab_allocator.free(ic->inittab_allocator.ctx, ic->inittab);
    std::free(ic);
}

int KvInitConfig_GetError(KvInitConfig *ic, const char **err_msg) noexcept {
    // An exit request has kind 2 and is not reported here; callers ask KvInitConfig_GetExitCode
    // for it.
    if (ic->status.kind == 1 && ic->status.message) {
        *err_msg = ic->status.message;
        return 1;
    }
    *err_msg = nullptr;
    return 0;
}

int KvInitConfig_GetExitCode(KvInitConfig *ic, int *exitcode) noexcept {
    // When this returns 0, exitcode is left untouched.
    if (ic->status.kind == 2) {
        *exitcode = ic->status.exit_value;
        return 1;
    }
    return 0;
}

int KvInitConfig_HasOption(KvInitConfig *ic, const char *name) noexcept { return findOption(ic, name).row != nullptr; }

int KvInitConfig_GetInt(KvInitConfig *ic, const char *name, int64_t *value) noexcept {
    Option opt = findOrFail(ic, name);
    if (!opt.row) return -1;
    switch (opt.row->type) {
    case KV_CONFIG_MEMBER_INT:
    case KV_CONFIG_MEMBER_UINT:
    case KV_CONFIG_MEMBER_BOOL: *value = field<int32_t>(opt); return 0;
    // Read as unsigned so that a value above INT32_MAX, such as 4294967295, comes back positive in
    // the 64-bit result.
    case KV_CONFIG_MEMBER_ULONG: *value = field<uint32_t>(opt); return 0;
    default: return fail(ic, kSetError, "config option type is not int");
    }
}

int KvInitConfig_GetStr(KvInitConfig *ic, const char *name, char **value) noexcept {
    Option opt = findOrFail(ic, name);
    if (!opt.row) return -1;
    if (!isTextType(opt.row->type)) return fail(ic, kSetError, "config option type is not string");
    const Kv_wchar *w = field<Kv_wchar *>(opt);
    *value = nullptr;
    // An unset string is a success with a null value, so the caller has to look at the return code
    // to tell it from a failure.
    if (!w) return 0;
    *value = wstrToUtf8(ic, w);
    return *value ? 0 : -1;
}

int KvInitConfig_GetStrList(KvInitConfig *ic, const char *name, size_t *length, char ***items) noexcept {
    Option opt = findOrFail(ic, name);
    if (!opt.row) return -1;
    if (opt.row->type != KV_CONFIG_MEMBER_WSTR_LIST) return fail(ic, kSetError, "config option type is not string list");
    const KvWideStringList &list = field<KvWideStringList>(opt);
    *length = static_cast<size_t>(list.count);
    *items = static_cast<char **>(std::calloc(list.count ? static_cast<size_t>(list.count) : 1, sizeof(char *)));
    // At least one slot is requested even for an empty list, because calloc of zero bytes may
    // return null and would be mistaken for lack of memory here.
    if (!*items) return fail(ic, "KvInitConfig_GetStrList", kNoMemory);
    for (Kv_ssize_t i = 0; i < list.count; ++i) {
        (*items)[i] = wstrToUtf8(ic, list.entries[i]);
        if (!(*items)[i]) {
            // Only the entries before i were converted. If the item at index 2 fails, items 0 and
            // 1 and the array itself are released.
            KvInitConfig_FreeStrList(static_cast<size_t>(i), *items);
            *items = nullptr;
            *length = 0;
            return -1;
        }
    }
    return 0;
}

// The length must be the one KvInitConfig_GetStrList returned, since the array carries no
// terminator that this loop looks for.
void KvInitConfig_FreeStrList(size_t length, char **items) noexcept {
    if (!items) return;
    for (size_t i = 0; i < length; ++i) std::free(items[i]);
    std::free(items);
}

int KvInitConfig_SetInt(KvInitConfig *ic, const char *name, int64_t value) noexcept {
    Option opt = findOrFail(ic, name);
    if (!opt.row) return -1;
    switch (opt.row->type) {
    case KV_CONFIG_MEMBER_INT:
        // The 64-bit argument is checked against the field's range before it is narrowed;
        // otherwise 4294967296 would be stored as 0.
        if (value < INT32_MIN || value > INT32_MAX) return fail(ic, kSetError, "config option value is out of int range");
        break;
    case KV_CONFIG_MEMBER_UINT:
    case KV_CONFIG_MEMBER_BOOL:
        if (value < 0 || value > UINT32_MAX)
            return fail(ic, kSetError, "config option value is out of unsigned int range");
        break;
    case KV_CONFIG_MEMBER_ULONG:
        if (value < 0 || value > UINT32_MAX)
            return fail(ic, kSetError, "config option value is out of unsigned long range");
        break;
    default: return fail(ic, kSetError, "config option type is not int");
    }
    // One 32-bit write serves all the integer types. For an INT option, -1 becomes the bits
    // 0xFFFFFFFF, which KvInitConfig_GetInt reads back as -1 through int32_t.
    field<uint32_t>(opt) = static_cast<uint32_t>(value);
    // Giving a seed also switches its use on, so a caller who wants use_hash_seed at 0 must set
    // that after hash_seed.
    if (std::strcmp(name, "hash_seed") == 0) ic->config.use_hash_seed = 1;
    return 0;
}

int KvInitConfig_SetStr(KvInitConfig *ic, const char *name, const char *value) noexcept {
    Option opt = findOrFail(ic, name);
    if (!opt.row) return -1;
    if (!isTextType(opt.row->type)) return fail(ic, kSetError, "config option type is not string");
    Kv_wchar *w = nullptr;
    if (!value) {
        // A null value passes this test only for WSTR_OPT, where w stays null and the option
        // becomes unset.
        if (opt.row->type == KV_CONFIG_MEMBER_WSTR) return fail(ic, kSetError, "config option string cannot be NULL");
    } else if (!(w = utf8ToWstr(ic, value))) {
        return -1;
    }
    // The old string is freed only after the new one has been converted, so a failed call leaves
    // the option as it was.
    std::free(field<Kv_wchar *>(opt));
    field<Kv_wchar *>(opt) = w;
    return 0;
}

int KvInitConfig_SetStrList(KvInitConfig *ic, const char *name, size_t length, char *const *items) noexcept {
    Option opt = findOrFail(ic, name);
    if (!opt.row) return -1;
    if (opt.row->type != KV_CONFIG_MEMBER_WSTR_LIST) return fail(ic, kSetError, "config option type is not strings list");
    // Keeps both the byte size of the array and the later cast of the count to Kv_ssize_t in
    // range.
    if (length > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(Kv_wchar *))
        return fail(ic, "initconfig_set_str_list", kNoMemory);
    // The new list is built aside and swapped in at the end, so an error halfway does not disturb
    // the list in the configuration.
    KvWideStringList list{0, nullptr};
    if (length) {
        list.entries = static_cast<Kv_wchar **>(std::calloc(length, sizeof(Kv_wchar *)));
        if (!list.entries) return fail(ic, "initconfig_set_str_list", kNoMemory);
    }
    for (size_t i = 0; i < length; ++i) {
        list.entries[i] = utf8ToWstr(ic, items[i]);
        if (!list.entries[i]) {
            freeLibcList(&list);
            return -1;
        }
        // The count follows each successful conversion, so freeLibcList on the error path frees
        // exactly the strings made so far.
        list.count = static_cast<Kv_ssize_t>(i + 1);
    }
    freeLibcList(&field<KvWideStringList>(opt));
    // A shallow copy that passes ownership of the entries to the configuration; the local list
    // must not be freed after this.
    field<KvWideStringList>(opt) = list;
    // Marks the paths as given by the caller, even when the list is empty.
    if (std::strcmp(name, "module_search_paths") == 0) ic->config.module_search_paths_set = 1;
    return 0;
}

int KvInitConfig_AddModule(KvInitConfig *ic, const char *name, KvObject *(*initfunc)(void)) noexcept {
    Kv_ssize_t size = ic->inittab_size;
    // Room is needed for size + 2 entries, so the limit leaves two spare and the multiplication
    // below cannot overflow.
    if (size > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(KvInittab)) - 2)
        return fail(ic, "KvInitConfig_AddModule", kNoMemory);
    // Taken only while there is no array yet, so that every later realloc and the final free go to
    // the allocator that made the block.
    if (!ic->inittab) KvMem_GetAllocator(KvMemDomain_Raw, &ic->inittab_allocator);
    const KvAllocatorRecord &raw = ic->inittab_allocator;
    auto *tab = static_cast<KvInittab *>(
        raw.realloc(raw.ctx, ic->inittab, static_cast<size_t>(size + 2) * sizeof(KvInittab)));
    if (!tab) return fail(ic, "KvInitConfig_AddModule", kNoMemory);
    // The new entry overwrites the old terminator and a fresh one follows. The first call has size
    // 0 and allocates 2 entries: the module at 0, the terminator at 1. The second allocates 3 and
    // writes the module at 1 and the terminator at 2.
    tab[size] = KvInittab{name, initfunc};
    tab[size + 1] = KvInittab{nullptr, nullptr};
    // Stored only after realloc succeeded; on failure the old array is still valid and still
    // belongs to ic.
    ic->inittab = tab;
    ic->inittab_size = size + 1;
    return 0;
}

int Kv_InitializeFromInitConfig(KvInitConfig *ic) noexcept {
    // The added modules must be in the import table before start-up begins, hence this step comes
    // first.
    if (ic->inittab_size) {
        if (KvImport_ExtendInittab(ic->inittab) < 0) return fail(ic, "Kv_InitializeFromInitConfig", kNoMemory);
    }
    // A name present in both tables was set in config by findOption, so the pre-configuration has
    // to be given config before pre-initialisation uses it.
    _KvPreConfig_GetConfig(&ic->preconfig, &ic->config);
    // Borrows the argv strings from the configuration without copying them, so args owns nothing.
    KvMainArgs args{ic->config.argv.count, 0, nullptr, ic->config.argv.entries};
    ic->status = _Kv_PreInitializeFromKvArgv(&ic->preconfig, &args);
    if (failed(ic->status)) return -1;
    ic->status = Kv_InitializeFromConfig(&ic->config);
    // An exit request also gives -1; the caller tells it from an error with
    // KvInitConfig_GetExitCode.
    return ic->status.kind == 0 ? 0 : -1;
}

// ---- Run-time access ---------------------------------------------------------------------

const KvConfig *_Kv_GetConfig(void) noexcept { return &currentInterp("_Kv_GetConfig")->config; }

KvConfig *_KvInterpreterState_GetConfigMutable(KvInterpreterState *interp) noexcept { return &interp->config; }

KvObject *KvConfig_Get(const char *name) noexcept {
    KvInterpreterState *interp = currentInterp("_Kv_GetConfig");
    bool isPre = false;
    const KvConfigMember *row = findVisible(name, &isPre);
    if (!row) return KvErr_Format(KvExc_ValueError, "unknown config option name: %s", name);
    if (!isPre) return _KvConfig_OptionValue(&interp->config, row, 1);
    // The pre-configuration belongs to the runtime, not to one interpreter, and its options are
    // read here as 32-bit integers.
    int32_t v = *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(&_KvRuntime.preconfig) + row->offset);
    return row->type == KV_CONFIG_MEMBER_BOOL ? KvBool_FromLong(v != 0) : KvLong_FromLong(v);
}

int KvConfig_GetInt(const char *name, int *value) noexcept {
    Ref obj{KvConfig_Get(name)};
    if (!obj) return -1;
    // An option holding text, a list or None is refused here with TypeError.
    if (!KvLong_Check(obj.get())) {
        KvErr_Format(KvExc_TypeError, "config option %s is not an int", name);
        return -1;
    }
    int v = KvLong_AsInt(obj.get());
    // -1 is also a legal value, so only a pending exception marks failure. That exception is
    // replaced by one that names the option.
    if (v == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        KvErr_Format(KvExc_OverflowError, "config option %s value does not fit into a C int", name);
        return -1;
    }
    *value = v;
    return 0;
}

KvObject *KvConfig_Names(void) noexcept {
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (const KvConfigMember *table : {_KvConfig_Members, _KvPreConfig_Members}) {
        for (const KvConfigMember *row = table; row->name; ++row) {
            if (row->visibility == KV_CONFIG_MEMBER_INIT_ONLY) continue;
            Ref name{KvUnicode_FromString(row->name)};
            if (!name || KvList_Append(list.get(), name.get()) < 0) return nullptr;
        }
    }
    // The set merges names that occur in both tables, which the list may hold twice.
    return KvFrozenSet_New(list.get());
}

int KvConfig_Set(const char *name, KvObject *value) noexcept {
    KvInterpreterState *interp = currentInterp("_Kv_GetConfig");
    // Runs before the name is looked up, so audit hooks also see attempts with unknown or
    // read-only options and can stop the call by raising.
    if (KvSys_Audit("tolvane.KvConfig_Set", "sO", name, value) < 0) return -1;
    bool isPre = false;
    const KvConfigMember *row = findVisible(name, &isPre);
    if (!row) {
        KvErr_Format(KvExc_ValueError, "unknown config option name: %s", name);
        return -1;
    }
    // Options found in the pre-configuration table can be read at run time but not changed.
    if (isPre || row->visibility != KV_CONFIG_MEMBER_PUBLIC) {
        KvErr_Format(KvExc_ValueError, "cannot set read-only option %s", name);
        return -1;
    }

    int32_t intValue = 0;
    switch (row->type) {
    case KV_CONFIG_MEMBER_INT:
    case KV_CONFIG_MEMBER_UINT:
    case KV_CONFIG_MEMBER_BOOL: {
        if (!KvLong_Check(value)) {
            KvErr_Format(KvExc_TypeError, "expected int or bool, got %T", value);
            return -1;
        }
        int v = KvLong_AsInt(value);
        if (v == -1 && KvErr_Occurred()) return -1;
        // Checked before a BOOL is normalised, so -1 raises ValueError for a BOOL option while 5
        // is accepted and becomes 1.
        if (row->type != KV_CONFIG_MEMBER_INT && v < 0) {
            KvErr_SetString(KvExc_ValueError, "value must be >= 0");
            return -1;
        }
        intValue = row->type == KV_CONFIG_MEMBER_BOOL ? (v != 0) : v;
        break;
    }
    case KV_CONFIG_MEMBER_WSTR:
        // The exact check refuses subclasses of str, unlike the list and dict checks in checkList.
        if (!KvUnicode_CheckExact(value)) {
            KvErr_Format(KvExc_TypeError, "expected str, got %T", value);
            return -1;
        }
        break;
    case KV_CONFIG_MEMBER_WSTR_OPT:
        if (value != Kv_None && !KvUnicode_CheckExact(value)) {
            KvErr_Format(KvExc_TypeError, "expected str or None, got %T", value);
            return -1;
        }
        break;
    case KV_CONFIG_MEMBER_WSTR_LIST:
        if (checkList(row, value) < 0) return -1;
        break;
    default:
        KvErr_Format(KvExc_ValueError, "cannot set option %s", name);
        return -1;
    }

    // Mirrored by sys: the attribute is the live value, the record keeps the start-up one.
    if (row->sys_attr) return KvSys_SetObject(row->sys_attr, value);
    // Depends on the order of the type constants: those numbered after BOOL must not reach the
    // int32_t write below. Text and list options can therefore be set only through a sys
    // attribute.
    if (row->type > KV_CONFIG_MEMBER_BOOL) {
        KvErr_Format(KvExc_ValueError, "cannot set option %s", name);
        return -1;
    }
    int32_t *slot = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(&interp->config) + row->offset);
    // A negative index means that no field of sys.flags mirrors this option.
    if (row->flag_index < 0) {
        // This limit is handed to sys to apply instead of being written through slot here.
        if (std::strcmp(name, "int_max_str_digits") == 0) return setIntMaxStrDigits(interp, intValue);
        *slot = intValue;
        return 0;
    }
    Ref stored{KvLong_FromLong(intValue)};
    if (!stored) return -1;
    // Both branches yield a new reference, so Ref can own the result whether or not the row has a
    // conversion.
    Ref converted{row->flag_conv ? row->flag_conv(stored.get()) : Kv_NewRef(stored.get())};
    if (!converted) return -1;
    // The flag is replaced before the record is written, so a failure here leaves the
    // configuration unchanged.
    if (_KvSys_ReplaceFlagField(row->flag_index, converted.get()) < 0) return -1;
    *slot = intValue;
    // The attribute receives the same converted object as the flag, which keeps the two in
    // agreement.
    if (std::strcmp(name, "write_bytecode") == 0) return KvSys_SetObject("dont_write_bytecode", converted.get());
    return 0;
}

KvObject *_Kv_GetConfigsAsDict(void) noexcept {
    KvInterpreterState *interp = currentInterp("_Kv_GetConfig");
    Ref result{KvDict_New()};
    Ref global{KvDict_New()};
    if (!result || !global) return nullptr;
    struct {
        const char *key;
        Ref value;
    } items[] = {
        {"Kv_FileSystemDefaultEncoding", Ref{Kv_FileSystemDefaultEncoding ? KvUnicode_FromString(Kv_FileSystemDefaultEncoding)
                                                                           : Kv_NewRef(Kv_None)}},
        {"Kv_HasFileSystemDefaultEncoding", Ref{KvLong_FromLong(Kv_HasFileSystemDefaultEncoding)}},
        {"Kv_FileSystemDefaultEncodeErrors",
         Ref{Kv_FileSystemDefaultEncodeErrors ? KvUnicode_FromString(Kv_FileSystemDefaultEncodeErrors)
                                              : Kv_NewRef(Kv_None)}},
        {"_Kv_HasFileSystemDefaultEncodeErrors", Ref{KvLong_FromLong(_Kv_HasFileSystemDefaultEncodeErrors)}},
        {"Kv_UTF8Mode", Ref{KvLong_FromLong(Kv_UTF8Mode)}},
    };
    // A null value means that creating the object failed; on return the Refs drop whatever was
    // already built.
    for (auto &item : items)
        if (!item.value || KvDict_SetItemString(global.get(), item.key, item.value.get()) < 0) return nullptr;
    if (KvDict_SetItemString(result.get(), "global_config", global.get()) < 0) return nullptr;
    Ref pre{_KvPreConfig_ToDict(&_KvRuntime.preconfig)};
    if (!pre || KvDict_SetItemString(result.get(), "pre_config", pre.get()) < 0) return nullptr;
    Ref config{_KvConfig_AsDict(&interp->config)};
    if (!config || KvDict_SetItemString(result.get(), "config", config.get()) < 0) return nullptr;
    // Gives the caller the only reference held here; on the earlier error returns Ref releases the
    // dict instead.
    return result.release();
}

}  // extern "C"
