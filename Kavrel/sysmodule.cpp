// Kavrel/sysmodule.cpp: creation of the sys module, its fixed attributes, the information
// records and the copy of the configuration into sys.
// sys exists before builtins and the import machinery, so it is built by hand and
// registered as a built-in module; services of subsystems that may still be missing are
// found by name and skipped while absent.

#include "internal/sysmodule.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "Kavrel.h"
#include "structseq.h"
#include "namespaceobject.h"
#include "kvhash.h"
#include "import.h"
#include "internal/import.h"
#include "internal/initconfig.h"
#include "internal/late_bound.h"
#include "internal/loaded_object.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "sysmodule_impl.h"

using kv::Ref;

// Services of other subsystems, found by name while they are not part of every build.
extern "C" {
// Called directly by _KvSys_InitCore, which fails when the result is null.
KV_EXPORT KvObject *KvThread_GetInfo(void) KV_NOEXCEPT;
// Reached only through KV_LATE_BOUND in _KvSys_Create; when the lookup yields nothing,
// sys.monitoring is left out and creation goes on.
KV_EXPORT KvObject *_KvMonitoring_CreateModule(void) KV_NOEXCEPT;
}

namespace kv {
namespace sys {

// ---- record types ----

KvTypeObject flagsType;
KvTypeObject versionInfoType;
KvTypeObject hashInfoType;
KvTypeObject windowsVersionType;
KvTypeObject asyncgenHooksType;

namespace {

// The position of an entry is its slot number in the record. flagsFromConfig fills the slots by
// the same positions, and _KvSys_ApplyIntMaxStrDigits writes slot 17, counted from zero, which is
// int_max_str_digits. Inserting or moving an entry means changing both, along with the three
// places that use the count 22.
KvStructSequence_FieldDef flagsFields[] = {
    {"debug", "-d"},
    {"inspect", "-i"},
    {"interactive", "-i"},
    {"optimize", "-O or -OO"},
    {"dont_write_bytecode", "-B"},
    {"no_user_site", "-s"},
    {"no_site", "-S"},
    {"ignore_environment", "-E"},
    {"verbose", "-v"},
    {"bytes_warning", "-b"},
    {"quiet", "-q"},
    {"hash_randomization", "-R"},
    {"isolated", "-I"},
    {"dev_mode", "-X dev"},
    {"utf8_mode", "-X utf8"},
    {"warn_default_encoding", "-X warn_default_encoding"},
    {"safe_path", "-P"},
    {"int_max_str_digits", "-X int_max_str_digits"},
    {"gil", "-X gil"},
    {"thread_inherit_context", "-X thread_inherit_context"},
    {"context_aware_warnings", "-X context_aware_warnings"},
    {"lazy_imports", "-X lazy_imports"},
    {nullptr, nullptr},
};
// The table has 22 entries but the count here is 18, so slots 0 to 17 form the sequence part and
// the last four, from gil to lazy_imports, lie beyond it. Code that walks the whole record must
// use 22, not 18.
KvStructSequence_Description flagsDesc = {
    "sys.flags", "Flags provided through command line arguments or environment vars.", flagsFields, 18};

KvStructSequence_FieldDef versionInfoFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"micro", "Patch release number"},
    {"releaselevel", "'alpha', 'beta', 'candidate', or 'final'"},
    {"serial", "Serial release number"},
    {nullptr, nullptr},
};
// All five fields belong to the sequence part, in the order _KvSys_MakeVersionInfo supplies them.
KvStructSequence_Description versionInfoDesc = {
    "sys.version_info", "Version information as a named tuple.", versionInfoFields, 5};

KvStructSequence_FieldDef hashInfoFields[] = {
    {"width", "width of the type used for hashing, in bits"},
    {"modulus", "prime number giving the modulus on which the hash function is based"},
    {"inf", "value to be used for hash of a positive infinity"},
    {"nan", "value to be used for hash of a nan"},
    {"imag", "multiplier used for the imaginary part of a complex number"},
    {"algorithm", "name of the algorithm for hashing of str, bytes and memoryviews"},
    {"hash_bits", "internal output size of hash algorithm"},
    {"seed_bits", "seed size of hash algorithm"},
    {"cutoff", "small string optimization cutoff"},
    {nullptr, nullptr},
};
KvStructSequence_Description hashInfoDesc = {
    "sys.hash_info", "Numeric hash implementation parameters as a named tuple.", hashInfoFields, 9};

KvStructSequence_FieldDef windowsVersionFields[] = {
    {"major", "Major version number"},
    {"minor", "Minor version number"},
    {"build", "Build number"},
    {"platform", "Operating system platform"},
    {"service_pack", "Latest Service Pack installed on the system"},
    {"service_pack_major", "Service Pack major version number"},
    {"service_pack_minor", "Service Pack minor version number"},
    {"suite_mask", "Bit mask identifying available product suites"},
    {"product_type", "System product type"},
    {"platform_version", "Diagnostic version number"},
    {"device_family", "'Desktop', 'Xbox' or 'UWP'"},
    {nullptr, nullptr},
};
// Only the first five of the eleven fields, major to service_pack, are in the sequence part.
KvStructSequence_Description windowsVersionDesc = {
    "sys.getwindowsversion", "Windows version information as a named tuple.", windowsVersionFields, 5};

KvStructSequence_FieldDef asyncgenHooksFields[] = {
    {"firstiter", "Hook to intercept first iteration"},
    {"finalizer", "Hook to intercept finalization"},
    {nullptr, nullptr},
};
KvStructSequence_Description asyncgenHooksDesc = {"asyncgen_hooks", "", asyncgenHooksFields, 2};

// Keeps programs from calling the type to make their own records. It is passed for the flags,
// version and Windows version types, while the hash and hook types are readied with 0. Records
// made here go through KvStructSequence_New instead of a call of the type.
constexpr uint32_t kNoInstances = Kv_TPFLAGS_DISALLOW_INSTANTIATION;

// The standard-library modules of this distribution: the built-in table, the extension
// modules it ships and the modules written in Kavrel under Lib/.
const char *const kStdlibNames[] = {
    "__future__", "_abc", "_ast", "_asyncloop", "_bisect", "_blake2", "_bz2", "_cforeign",
    "_codecs", "_codecs_cn", "_codecs_hk", "_codecs_iso2022", "_codecs_jp", "_codecs_kr",
    "_codecs_tw", "_collections", "_collections_abc", "_compat_pickle", "_contextvars", "_csv",
    "_datetime", "_decimal", "_digestlib", "_functools", "_heapq", "_hmac", "_imp",
    "_interpchannels", "_interpqueues", "_interpreters", "_io", "_json", "_kv_warnings",
    "_kvbuiltins", "_kvdecimal", "_kvrepl", "_locale", "_lsprof", "_lzma", "_math_integer", "_md5",
    "_multibytecodec", "_multiprocessing", "_opcode", "_operator", "_overlapped", "_pickle",
    "_queue", "_random", "_remoteinspect", "_sha1", "_sha2", "_sha3", "_signal", "_sitebuiltins",
    "_socket", "_sqlite3", "_sre", "_ssl", "_stat", "_statistics", "_string", "_strptime",
    "_struct", "_suggestions", "_symtable", "_sysconfig", "_thread", "_tkbridge", "_tokenize",
    "_tracemalloc", "_types", "_typing", "_uuid", "_warnings", "_weakref", "_winapi", "_wmi",
    "_xmltree", "_zonecache", "_zstd", "abc", "array", "asyncloop", "atexit", "binascii",
    "builtins", "cforeign", "chardb", "cmath", "codecs", "collections", "concurrent", "copy",
    "copyreg", "datetime", "decimal", "encodings", "errno", "faulthandler", "functools", "gc",
    "genericpath", "getpath", "importlib", "io", "itertools", "json", "kvexpat", "linecache",
    "marshal", "math", "mmap", "msvcrt", "nt", "ntpath", "numbers", "os", "pickle", "posixpath",
    "re", "runpy", "select", "site", "sqlite3", "stat", "string", "stringprep", "struct", "sys", "time",
    "tokenize", "traceback", "tracemalloc", "types", "typing", "uuid", "warnings", "weakref",
    "winchime", "winreg", "xml", "xxsubtype", "zipimport", "zlib", "zonecache",
};

// Both module definitions are single-phase and keep no per-module state.
KvModuleDef sysModuleDef = {KvModuleDef_HEAD_INIT, "sys", kSysDoc, -1, sysMethods, nullptr,
                            nullptr, nullptr, nullptr};
// A second module object that _KvSys_Create stores as sys._jit; unlike sys itself it is not
// registered with the import code there.
KvModuleDef jitModuleDef = {KvModuleDef_HEAD_INIT, "sys._jit",
                            "Utilities for observing just-in-time compilation.", -1, jitMethods,
                            nullptr, nullptr, nullptr, nullptr};

// A kind of 0 means success; _KvSys_Create tests this field after _KvSys_InitCore.
KvStatus ok() { return KvStatus{0, nullptr, nullptr, 0}; }
// The status keeps the two pointers as they are given, so both strings must outlive it. The
// callers here pass string literals.
KvStatus fail(const char *origin, const char *message) { return KvStatus{1, origin, message, 0}; }

/// Stores a new reference under name; false (error set) when value is null or the store fails.
bool setNew(KvObject *dict, const char *name, KvObject *value) {
    // A null value means the builder failed, so a builder call can be written straight into the
    // argument list and its failure is reported along with that of the store.
    if (value == nullptr) return false;
    int r = KvDict_SetItemString(dict, name, value);
    // The dict holds its own reference after a store, so the one passed in is dropped here,
    // whether the store worked or not. Callers must not use value afterwards unless they hold
    // another reference.
    Kv_DECREF(value);
    return r == 0;
}

// A null pointer becomes None, while a string that starts with the terminator becomes an empty
// str, so the two cases stay distinct for the caller.
KvObject *wideOrNone(const Kv_wchar *s) {
    if (s == nullptr) return Kv_NewRef(Kv_None);
    Kv_ssize_t n = 0;
    while (s[n] != 0) n++;
    return KvUnicode_FromWideChar(s, n);
}

// An empty configuration list gives an empty Kavrel list, not None. A null result means an error,
// and the part-filled list is released by its Ref.
KvObject *wideListToList(const KvWideStringList &list) {
    Ref result{KvList_New(list.count)};
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < list.count; i++) {
        KvObject *item = wideOrNone(list.entries[i]);
        if (item == nullptr) return nullptr;
        // The list takes over the reference, so item must not be released here.
        KvList_SET_ITEM(result.get(), i, item);
    }
    return result.release();
}

/// A record with its type's field counts read back from the type dict.
KvObject *newRecord(KvTypeObject *type) {
    // Looked up by text each time: a cached name object would not survive a finalisation.
    static const char *const kCountNames[2] = {"n_fields", "n_sequence_fields"};
    // The two counts are looked up only to prove that they exist; their values are not used. A
    // type that has not been through readyType fails here with a TypeError, which is why each type
    // is readied before its first record is built.
    KvObject *dict = _KvType_GetDict(type);
    for (const char *name : kCountNames) {
        KvObject *value = nullptr;
        // With no type dict the lookup is skipped, value stays null and the code ends in the
        // TypeError below.
        if (dict != nullptr && KvDict_GetItemStringRef(dict, name, &value) < 0) return nullptr;
        if (value == nullptr) {
            KvErr_Format(KvExc_TypeError, "Missed attribute '%s' of type %s", name, type->tp_name);
            return nullptr;
        }
        Kv_DECREF(value);
    }
    return KvStructSequence_New(type);
}

/// Fills a record from owned items; false (record untouched beyond filled slots) on a null.
bool fillRecord(KvObject *record, std::initializer_list<KvObject *> items) {
    // The items are given in field order, starting at slot 0, and the caller must not pass more
    // than the record has slots.
    Kv_ssize_t i = 0;
    bool okAll = true;
    for (KvObject *item : items) {
        // The loop goes on after a null so that the remaining items are still handed to the
        // record. Stopping early would leak the references already created for them.
        if (item == nullptr) okAll = false;
        KvStructSequence_SetItem(record, i++, item);
    }
    return okAll;
}

// Returns a new reference, so the result can go into a record slot just as the result of intObj
// does.
KvObject *boolObj(bool b) { return Kv_NewRef(b ? Kv_True : Kv_False); }
KvObject *intObj(int64_t v) { return KvLong_FromLongLong(v); }

// Uses the address of _KvSys_Create as a probe to find the loaded object that contains this code,
// and returns its base address. The value ends up in sys.dllhandle, with 0 standing for a failed
// lookup.
uintptr_t libraryHandle() {
    const char *path = nullptr;
    void *base = nullptr;
    if (kv::loadedObjectOf(reinterpret_cast<void *>(&_KvSys_Create), &path, &base))
        return reinterpret_cast<uintptr_t>(base);
    return 0;
}

// Must succeed before newRecord is used on the type, because the field counts are read back from
// the type's dict.
int readyType(KvInterpreterState *interp, KvTypeObject *type, KvStructSequence_Description *desc,
              uint32_t flags) {
    return _KvStructSequence_ReadyBuiltin(interp, type, desc, flags);
}

// The type objects are static, so one that was never set up still has a null tp_name and is
// skipped. This lets teardown run after a start that stopped halfway. The last argument is true
// only for the main interpreter.
void finiType(KvInterpreterState *interp, KvTypeObject *type) {
    if (type->tp_name == nullptr) return;
    _KvStaticType_FiniForInterp(interp, type, 1, _KvInterpreterState_Main() == interp);
}

}  // namespace

// Fills all 22 slots of an existing flags record and returns the same pointer without a new
// reference, or null if any value could not be created. The record may be partly filled after a
// failure, so callers drop it.
KvObject *flagsFromConfig(KvInterpreterState *interp, KvObject *flags) {
    const KvConfig &c = interp->config;
    // False only when a fixed seed of zero was asked for. With use_hash_seed 1 and hash_seed 0 the
    // flag is 0; with use_hash_seed 1 and hash_seed 42, or with use_hash_seed 0, it is 1.
    bool hashRandom = c.use_hash_seed == 0 || c.hash_seed != 0;
    // The order must match flagsFields. Four options are stored inverted, because the
    // configuration says what is enabled and the flag says what is disabled: write_bytecode 0
    // gives dont_write_bytecode 1. The UTF-8 mode comes from the runtime's preconfiguration, not
    // from this interpreter's configuration, and gil is a constant 1.
    KvObject *items[22] = {
        intObj(c.parser_debug),
        intObj(c.inspect),
        intObj(c.interactive),
        intObj(c.optimization_level),
        intObj(c.write_bytecode == 0),
        intObj(c.user_site_directory == 0),
        intObj(c.site_import == 0),
        intObj(c.use_environment == 0),
        intObj(c.verbose),
        intObj(c.bytes_warning),
        intObj(c.quiet),
        intObj(hashRandom),
        intObj(c.isolated),
        boolObj(c.dev_mode > 0),
        intObj(_KvRuntime.preconfig.utf8_mode),
        intObj(c.warn_default_encoding),
        boolObj(c.safe_path > 0),
        intObj(c.int_max_str_digits),
        intObj(1),
        intObj(c.thread_inherit_context),
        intObj(c.context_aware_warnings),
        intObj(c.lazy_imports),
    };
    bool okAll = true;
    // Every slot is stored even after a null was seen, so that the record becomes the owner of all
    // created items and none leaks.
    for (int i = 0; i < 22; i++) {
        if (items[i] == nullptr) okAll = false;
        // The old item is fetched before the slot is overwritten and released only afterwards, so
        // the record never points to a freed object. In a fresh record the slot is empty, which
        // the null-tolerant release allows.
        KvObject *old = KvStructSequence_GetItem(flags, i);
        KvStructSequence_SetItem(flags, i, items[i]);
        Kv_XDECREF(old);
    }
    return okAll ? flags : nullptr;
}

}  // namespace sys
}  // namespace kv

extern "C" {

// ---- record builders ----

int _KvSys_FillFlagsFromConfig(KvInterpreterState *interp, KvObject *flags) noexcept {
    return kv::sys::flagsFromConfig(interp, flags) != nullptr ? 0 : -1;
}

// Needs flagsType to be readied. The Ref releases the record on failure; on success the caller
// owns it.
KvObject *_KvSys_MakeFlags(KvInterpreterState *interp) noexcept {
    Ref flags{kv::sys::newRecord(&kv::sys::flagsType)};
    if (!flags) return nullptr;
    if (_KvSys_FillFlagsFromConfig(interp, flags.get()) < 0) return nullptr;
    return flags.release();
}

// The values must agree with the hexversion constant used in _KvSys_MakeImplementation and
// _KvSys_InitCore.
KvObject *_KvSys_MakeVersionInfo(void) noexcept {
    Ref info{kv::sys::newRecord(&kv::sys::versionInfoType)};
    if (!info) return nullptr;
    bool filled = kv::sys::fillRecord(info.get(), {kv::sys::intObj(3), kv::sys::intObj(16), kv::sys::intObj(0),
                                                   KvUnicode_FromString("final"), kv::sys::intObj(0)});
    // Besides null items, this also catches an exception that was left set while the record was
    // being filled.
    if (!filled || KvErr_Occurred()) return nullptr;
    return info.release();
}

KvObject *_KvSys_MakeImplementation(KvObject *version_info) noexcept {
    Ref ns{KvDict_New()};
    if (!ns) return nullptr;
    using kv::sys::setNew;
    if (!setNew(ns.get(), "name", KvUnicode_FromString("tolvane"))) return nullptr;
    if (!setNew(ns.get(), "cache_tag", KvUnicode_FromString("tolvane-316"))) return nullptr;
    if (KvDict_SetItemString(ns.get(), "version", version_info) < 0) return nullptr;
    // The same version in packed form: 0x03 is major 3, 0x10 is minor 16, 0x00 is micro 0, and in
    // the last byte F marks a final release and 0 is the serial number.
    if (!setNew(ns.get(), "hexversion", KvLong_FromLong(0x031000F0))) return nullptr;
    if (KvDict_SetItemString(ns.get(), "supports_isolated_interpreters", Kv_True) < 0) return nullptr;
    return _KvNamespace_New(ns.get());
}

KvObject *_KvSys_MakeAbiInfo(void) noexcept {
    Ref ns{KvDict_New()};
    if (!ns) return nullptr;
    using kv::sys::setNew;
    // These are fixed values for a 64-bit, little-endian build, not values measured at run time. A
    // port to another layout has to change them, and the byteorder entry in _KvSys_InitCore too.
    if (!setNew(ns.get(), "pointer_bits", KvLong_FromLong(64))) return nullptr;
    if (KvDict_SetItemString(ns.get(), "free_threaded", Kv_False) < 0) return nullptr;
    if (KvDict_SetItemString(ns.get(), "debug", Kv_False) < 0) return nullptr;
    if (!setNew(ns.get(), "byteorder", KvUnicode_FromString("little"))) return nullptr;
    return _KvNamespace_New(ns.get());
}

KvObject *_KvSys_MakeHashInfo(void) noexcept {
    Ref info{kv::sys::newRecord(&kv::sys::hashInfoType)};
    if (!info) return nullptr;
    KvHashFuncRecord *hash = KvHash_GetFuncDef();
    using kv::sys::intObj;
    // The items follow the order of hashInfoFields. The modulus is 2 to the power 61 minus 1, that
    // is 2305843009213693951. Name, output size and seed size come from the active hash function,
    // and a cutoff of 0 is reported.
    bool filled = kv::sys::fillRecord(
        info.get(), {intObj(64), intObj((int64_t{1} << 61) - 1), intObj(314159), intObj(0), intObj(1000003),
                     KvUnicode_FromString(hash->name), intObj(hash->hash_bits), intObj(hash->seed_bits),
                     intObj(0)});
    if (!filled) return nullptr;
    return info.release();
}

KvObject *_KvSys_MakeStdlibModuleNames(void) noexcept {
    // Counted by the compiler, so a name can be added to the table without touching this code.
    constexpr Kv_ssize_t n = sizeof kv::sys::kStdlibNames / sizeof kv::sys::kStdlibNames[0];
    Ref names{KvTuple_New(n)};
    if (!names) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *s = KvUnicode_FromString(kv::sys::kStdlibNames[i]);
        if (s == nullptr) return nullptr;
        KvTuple_SET_ITEM(names.get(), i, s);
    }
    // The tuple is only a carrier for building the frozenset, so the order of the table does not
    // reach the program and a repeated name would do no harm.
    return KvFrozenSet_New(names.get());
}

// ---- flags at run time ----

int _KvSys_ReplaceFlagField(int index, KvObject *value) noexcept {
    // Replaces one field by building a whole new record, so code that still holds the old
    // sys.flags object sees no change. The value stays owned by the caller.
    if (index < 0 || index >= 22) {
        KvErr_SetString(KvExc_SystemError, "sys.flags field index out of range");
        return -1;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->sysdict == nullptr) {
        KvErr_SetString(KvExc_RuntimeError, "no sys module");
        return -1;
    }
    Ref old{KvSys_GetAttrString("flags")};
    if (!old) return -1;
    Ref flags{kv::sys::newRecord(&kv::sys::flagsType)};
    if (!flags) return -1;
    for (int i = 0; i < 22; i++) {
        // Both sources are borrowed references, hence the new reference taken when the slot is
        // stored. A null value for the chosen index also ends up as None.
        KvObject *item = i == index ? value : KvStructSequence_GetItem(old.get(), i);
        if (item == nullptr) item = Kv_None;   // a record from an older layout
        KvStructSequence_SetItem(flags.get(), i, Kv_NewRef(item));
    }
    // The new record becomes visible only here, after all slots are filled, so a failure above
    // leaves sys.flags as it was.
    return KvSys_SetObject("flags", flags.get());
}

int _KvSys_ApplyIntMaxStrDigits(int maxdigits) noexcept {
    constexpr int kThreshold = 640;
    // Accepts 0 for no limit, or 640 and above. For example 639 and -1 both raise ValueError,
    // while 640 passes.
    if (maxdigits != 0 && maxdigits < kThreshold) {
        KvErr_Format(KvExc_ValueError, "maxdigits must be >= %d or 0 for unlimited", kThreshold);
        return -1;
    }
    Ref value{KvLong_FromLong(maxdigits)};
    // The flag is replaced first because this step can fail; the two stores below cannot. On an
    // error the limit in force therefore stays unchanged. Index 17 is int_max_str_digits in
    // flagsFields.
    if (!value || _KvSys_ReplaceFlagField(17, value.get()) < 0) return -1;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The stores are atomic so that another thread can read the limit at the same time. The
    // configuration is updated too, because flagsFromConfig reads it and would otherwise bring
    // back the old number in a later record.
    std::atomic_ref<int32_t>(interp->int_max_str_digits).exchange(maxdigits);
    std::atomic_ref<int32_t>(interp->config.int_max_str_digits).exchange(maxdigits);
    return 0;
}

// ---- creation ----

int _KvSys_SetPreliminaryStderr(KvObject *sysdict) noexcept {
    // The printer writes to file descriptor 2. The same object is stored under both names, and
    // each store takes its own reference while the Ref drops the first one.
    Ref printer{KvFile_NewStdPrinter(2)};
    if (!printer) return -1;
    if (KvDict_SetItemString(sysdict, "stderr", printer.get()) < 0) return -1;
    return KvDict_SetItemString(sysdict, "__stderr__", printer.get());
}

KvStatus _KvSys_InitCore(KvThreadState *tstate, KvObject *sysdict) noexcept {
    using kv::sys::fail;
    using kv::sys::setNew;
    constexpr const char *kOrigin = "_KvSys_InitCore";
    constexpr const char *kMessage = "can't initialize sys module";
    KvInterpreterState *interp = tstate->interp;
    auto bad = [&] { return fail(kOrigin, kMessage); };

    // The original hooks stay reachable after a program replaces them.
    static const char *const kHooks[][2] = {{"__displayhook__", "displayhook"},
                                           {"__excepthook__", "excepthook"},
                                           {"__breakpointhook__", "breakpointhook"},
                                           {"__unraisablehook__", "unraisablehook"}};
    // Copies each hook to its underscored name, so the plain names must already be in the dict. A
    // hook that is absent is passed over without an error.
    for (const auto &h : kHooks) {
        KvObject *fn = nullptr;
        if (KvDict_GetItemStringRef(sysdict, h[1], &fn) < 0) return bad();
        if (fn == nullptr) continue;
        // setNew consumes the reference that the lookup returned, so fn needs no release.
        if (!setNew(sysdict, h[0], fn)) return bad();
    }
    if (!setNew(sysdict, "version", KvUnicode_FromString(Kv_GetVersion()))) return bad();
    if (!setNew(sysdict, "hexversion", KvLong_FromLong(0x031000F0))) return bad();
    if (!setNew(sysdict, "_git", Kv_BuildValue("(sss)", "Tolvane", "heads/ulmar-dirty", "bcba58f"))) return bad();
    if (!setNew(sysdict, "_framework", KvUnicode_FromString(""))) return bad();
    if (!setNew(sysdict, "api_version", KvLong_FromLong(1013))) return bad();
    if (!setNew(sysdict, "copyright", KvUnicode_FromString(Kv_GetCopyright()))) return bad();
    if (!setNew(sysdict, "platform", KvUnicode_FromString(Kv_GetPlatform()))) return bad();
    if (!setNew(sysdict, "maxsize", KvLong_FromSsize_t(KV_SSIZE_T_MAX))) return bad();
    if (!setNew(sysdict, "float_info", KvFloat_GetInfo())) return bad();
    if (!setNew(sysdict, "int_info", KvLong_GetInfo())) return bad();
    // The type has to be ready before _KvSys_MakeHashInfo runs, since newRecord fails without the
    // field counts. The version and flags types below follow the same order.
    if (kv::sys::readyType(interp, &kv::sys::hashInfoType, &kv::sys::hashInfoDesc, 0) < 0)
        return fail(kOrigin, "failed to initialize a type");
    if (!setNew(sysdict, "hash_info", _KvSys_MakeHashInfo())) return bad();
    if (!setNew(sysdict, "maxunicode", KvLong_FromLong(0x10FFFF))) return bad();

    // The names are sorted in place as a list and then stored as a tuple, which programs cannot
    // alter.
    Ref names;
    names.reset(_KvImport_BuiltinModuleNames());
    if (!names || KvList_Sort(names.get()) < 0) return bad();
    if (!setNew(sysdict, "builtin_module_names", KvList_AsTuple(names.get()))) return bad();
    if (!setNew(sysdict, "stdlib_module_names", _KvSys_MakeStdlibModuleNames())) return bad();
    if (!setNew(sysdict, "byteorder", KvUnicode_FromString("little"))) return bad();
    if (!setNew(sysdict, "dllhandle", KvLong_FromUnsignedLongLong(kv::sys::libraryHandle()))) return bad();
    if (!setNew(sysdict, "winver", KvUnicode_FromString("3.16"))) return bad();

    if (kv::sys::readyType(interp, &kv::sys::versionInfoType, &kv::sys::versionInfoDesc, kv::sys::kNoInstances) < 0)
        return fail(kOrigin, "failed to initialize a type");
    // Held in a Ref because it is needed twice, for sys.version_info and again for the version
    // entry of sys.implementation.
    Ref versionInfo{_KvSys_MakeVersionInfo()};
    if (!versionInfo || KvDict_SetItemString(sysdict, "version_info", versionInfo.get()) < 0) return bad();
    if (!setNew(sysdict, "implementation", _KvSys_MakeImplementation(versionInfo.get()))) return bad();
    if (kv::sys::readyType(interp, &kv::sys::flagsType, &kv::sys::flagsDesc, kv::sys::kNoInstances) < 0)
        return fail(kOrigin, "failed to initialize a type");
    // A first flags record built from the configuration as it is now; _KvSys_ApplyConfig later
    // puts a new one in its place.
    if (!setNew(sysdict, "flags", _KvSys_MakeFlags(interp))) return bad();
    // Only the type is prepared here, with no record made from it and nothing stored in sys.
    if (kv::sys::readyType(interp, &kv::sys::windowsVersionType, &kv::sys::windowsVersionDesc,
                           kv::sys::kNoInstances) < 0)
        return fail(kOrigin, "failed to initialize a type");
    if (!setNew(sysdict, "_vpath", KvUnicode_FromString("..\\.."))) return bad();
    if (!setNew(sysdict, "float_repr_style", KvUnicode_FromString("short"))) return bad();
    if (!setNew(sysdict, "thread_info", KvThread_GetInfo())) return bad();
    if (!setNew(sysdict, "abi_info", _KvSys_MakeAbiInfo())) return bad();
    if (kv::sys::readyType(interp, &kv::sys::asyncgenHooksType, &kv::sys::asyncgenHooksDesc, 0) < 0)
        return fail(kOrigin, "failed to initialize a type");
    // The three import containers start out empty but present, so later code can fill them without
    // creating them.
    if (!setNew(sysdict, "meta_path", KvList_New(0))) return bad();
    if (!setNew(sysdict, "path_importer_cache", KvDict_New())) return bad();
    if (!setNew(sysdict, "path_hooks", KvList_New(0))) return bad();
    // A last check for an exception that some call left set although it returned a usable result.
    if (KvErr_Occurred()) return bad();
    return kv::sys::ok();
}

KvStatus _KvSys_Create(KvThreadState *tstate, KvObject **sysmod_p) noexcept {
    using kv::sys::fail;
    constexpr const char *kOrigin = "_KvSys_Create";
    KvInterpreterState *interp = tstate->interp;

    // Builds sys in a fixed order: module table, module object, dict and its copy, a simple
    // stderr, the core attributes, registration, then the optional parts. After a failure the
    // interpreter keeps what was stored in its fields so far, the module reference is dropped and
    // the output pointer is not written.
    KvObject *modules = KvDict_New();
    if (modules == nullptr) return fail(kOrigin, "can't initialize sys module");
    // The interpreter takes over the new reference and any earlier table is released. The local
    // pointer is used as a borrowed one from here on.
    Kv_XSETREF(interp->modules, modules);

    Ref sysmod{_KvModule_CreateFromDef(&kv::sys::sysModuleDef, 1013)};
    if (!sysmod) return fail(kOrigin, "failed to create a module object");
    if (KvModule_AddIntConstant(sysmod.get(), "EXIT_SUCCESS", 0) < 0 ||
        KvModule_AddIntConstant(sysmod.get(), "EXIT_FAILURE", 1) < 0)
        return fail(kOrigin, "can't initialize sys module");
    KvObject *sysdict = KvModule_GetDict(sysmod.get());
    if (sysdict == nullptr) return fail(kOrigin, "can't initialize sys module");
    // KvModule_GetDict returns a borrowed reference, so the interpreter needs one of its own.
    Kv_XSETREF(interp->sysdict, Kv_NewRef(sysdict));
    // The copy is made this early on purpose of content: it holds what the module has so far,
    // including the two EXIT constants, but not modules, stderr or the attributes that
    // _KvSys_InitCore adds.
    KvObject *copy = KvDict_Copy(sysdict);
    if (copy == nullptr) return fail(kOrigin, "can't initialize sys module");
    Kv_XSETREF(interp->sysdict_copy, copy);

    if (KvDict_SetItemString(sysdict, "modules", modules) < 0) return fail(kOrigin, "can't initialize sys module");
    KvObject *pending = KvDict_New();
    KvObject *lazy = KvSet_New(nullptr);
    // Both objects go into the interpreter before they are tested for null, so if only one could
    // be created it already has an owner and does not leak.
    Kv_XSETREF(interp->lazy_import_pending, pending);
    Kv_XSETREF(interp->lazy_modules, lazy);
    if (pending == nullptr || lazy == nullptr || KvDict_SetItemString(sysdict, "lazy_modules", lazy) < 0)
        return fail(kOrigin, "can't initialize sys module");

    // Done ahead of _KvSys_InitCore, so sys.stderr exists while the remaining attributes are being
    // set.
    if (_KvSys_SetPreliminaryStderr(sysdict) < 0)
        return fail("_KvSys_SetPreliminaryStderr", "can't set preliminary stderr");

    KvStatus status = _KvSys_InitCore(tstate, sysdict);
    if (status.kind != 0) return status;

    // Registered only after the core attributes are in place, so a failure in _KvSys_InitCore
    // leaves no half-built sys in the module table.
    if (_KvImport_RegisterBuiltinModuleObject(tstate, sysmod.get(), "sys", modules) < 0)
        return fail(kOrigin, "can't initialize sys module");
    // An absent service is no error, but one that is present and returns null makes the whole
    // creation fail.
    if (auto monitoring = KV_LATE_BOUND(_KvMonitoring_CreateModule)) {
        KvObject *mon = monitoring();
        if (mon == nullptr || KvDict_SetItemString(sysdict, "monitoring", mon) < 0) {
            // mon may be null here, when the call itself failed, or valid, when the store failed;
            // the null-tolerant release covers both.
            Kv_XDECREF(mon);
            return fail(kOrigin, "can't initialize sys module");
        }
        Kv_DECREF(mon);
    }
    Ref jit{_KvModule_CreateFromDef(&kv::sys::jitModuleDef, 1013)};
    if (!jit || KvDict_SetItemString(sysdict, "_jit", jit.get()) < 0)
        return fail(kOrigin, "can't initialize sys module");
    *sysmod_p = sysmod.release();
    return kv::sys::ok();
}

// ---- configuration ----

int _KvSys_ApplyConfig(KvThreadState *tstate) noexcept {
    // Copies the interpreter's configuration into sys and can run only after _KvSys_Create has set
    // sysdict. It stops at the first error, and attributes stored before that point keep their new
    // values.
    KvInterpreterState *interp = tstate->interp;
    const KvConfig &c = interp->config;
    KvObject *sysdict = interp->sysdict;
    if (sysdict == nullptr) {
        KvErr_SetString(KvExc_RuntimeError, "no sys module");
        return -1;
    }
    using kv::sys::setNew;
    using kv::sys::wideListToList;
    using kv::sys::wideOrNone;
    // sys.path is replaced only when the search paths were marked as set; otherwise whatever is
    // there remains.
    if (c.module_search_paths_set > 0 && !setNew(sysdict, "path", wideListToList(c.module_search_paths))) return -1;
    const struct {
        const char *name;
        const Kv_wchar *value;
    } texts[] = {
        {"executable", c.executable},       {"_base_executable", c.base_executable},
        {"prefix", c.prefix},               {"base_prefix", c.base_prefix},
        {"exec_prefix", c.exec_prefix},     {"base_exec_prefix", c.base_exec_prefix},
        {"platlibdir", c.platlibdir},
    };
    for (const auto &t : texts) {
        // An unset field leaves what an embedder may have stored there before.
        if (t.value != nullptr && !setNew(sysdict, t.name, wideOrNone(t.value))) return -1;
    }
    // Unlike the fields in the table above, this one is stored even when it is null, and then
    // shows as None.
    if (!setNew(sysdict, "kvcache_prefix", wideOrNone(c.kvcache_prefix))) return -1;
    if (!setNew(sysdict, "argv", wideListToList(c.argv))) return -1;
    if (!setNew(sysdict, "orig_argv", wideListToList(c.orig_argv))) return -1;
    if (!setNew(sysdict, "warnoptions", wideListToList(c.warnoptions))) return -1;
    // A null result needs no test of its own, since setNew reports it as a failure.
    KvObject *xoptions = _KvConfig_XOptionsAsDict(&c);
    if (!setNew(sysdict, "_xoptions", xoptions)) return -1;
    // Null and empty both become None here, whereas wideOrNone alone would turn the empty string
    // into an empty str.
    const Kv_wchar *stdlibDir = c.stdlib_dir;
    if (stdlibDir != nullptr && stdlibDir[0] != 0) {
        if (!setNew(sysdict, "_stdlib_dir", wideOrNone(stdlibDir))) return -1;
    } else if (KvDict_SetItemString(sysdict, "_stdlib_dir", Kv_None) < 0) {
        return -1;
    }
    // A new record is filled and then swapped in, so the one stored by _KvSys_InitCore is not
    // modified and the final configuration shows in sys.flags.
    Ref flags{kv::sys::newRecord(&kv::sys::flagsType)};
    if (!flags || _KvSys_FillFlagsFromConfig(interp, flags.get()) < 0) return -1;
    if (KvDict_SetItemString(sysdict, "flags", flags.get()) < 0) return -1;
    // Stored as a bool and separately from the flags field of the same name, which holds an int.
    // Replacing one later does not change the other.
    if (KvDict_SetItemString(sysdict, "dont_write_bytecode", c.write_bytecode == 0 ? Kv_True : Kv_False) < 0)
        return -1;
    return KvErr_Occurred() ? -1 : 0;
}

// Safe to reach after an incomplete start, because finiType skips each type that has no name yet.
void _KvSys_FiniStructSeqTypes(KvInterpreterState *interp) noexcept {
    kv::sys::finiType(interp, &kv::sys::versionInfoType);
    kv::sys::finiType(interp, &kv::sys::flagsType);
    kv::sys::finiType(interp, &kv::sys::windowsVersionType);
    kv::sys::finiType(interp, &kv::sys::hashInfoType);
    kv::sys::finiType(interp, &kv::sys::asyncgenHooksType);
}

}  // extern "C"

extern "C" void _KvSys_ClearInterpreterState(KvInterpreterState *interp) noexcept {
    // Releases the references taken in _KvSys_Create, along with the audit hooks and the lazy
    // import filter. Each field is set to null before its object is released, so code run by a
    // destructor finds null and not a dying object, and a second call does nothing. The sysdict
    // and modules fields are not touched here.
    Kv_CLEAR(interp->sysdict_copy);
    Kv_CLEAR(interp->audit_hooks);
    Kv_CLEAR(interp->lazy_import_pending);
    Kv_CLEAR(interp->lazy_modules);
    Kv_CLEAR(interp->lazy_imports_filter);
}
