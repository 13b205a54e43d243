// Modules/_digestlib/digestlib_module.cpp: the _digestlib extension module: its state and
// set-up, the cache of digests fetched from libcrypto, the names of digests, and the
// reporters that turn libcrypto's error queue into exceptions.
#include "digestlib_internal.h"
#include "internal/module_slots.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdarg>
#include <cstring>

namespace kv::digestlib {
namespace {

/// One algorithm of the cache, found under its name and its alias. The two fetched
/// implementations are published once, by compare-and-swap, and kept until the cache goes.
struct DigestNameEntry {
    // Key in the cache and the spelling shown to callers, as "sha1" in the row where openssl_name
    // is "SHA1". The cache stores this pointer as its key without copying the text.
    const char *name;
    const char *alias;   // null: none
    // Spelling handed to EVP_MD_fetch. A lookup under either the name or the alias ends up
    // fetching with this one.
    const char *openssl_name;
    // libcrypto's numeric id for the digest, compared by rowOfNid to map an id back to its names.
    int32_t nid;
    // Number of cache keys that point at this entry, not the number of callers using the digest.
    // It stays 0 in the constant table and becomes 1 or 2 in the heap copy.
    int32_t use_count;
    // Fetched with no property query. Null until the first request; after that the cache owns one
    // reference.
    EVP_MD *md_default;
    // Same as md_default, but fetched with the "-fips" query. It has its own slot because the two
    // queries may resolve to different implementations.
    EVP_MD *md_nonsecurity;
};

// Read-only templates. buildNameCache copies each row to the heap, since the counts and fetched
// pointers change per module, while the rows themselves serve the id lookups, which need no module
// state.
const DigestNameEntry kDigests[] = {
    {"md5", "MD5", "MD5", 4, 0, nullptr, nullptr},
    {"sha1", "SHA1", "SHA1", 64, 0, nullptr, nullptr},
    {"sha224", "SHA224", "SHA224", 675, 0, nullptr, nullptr},
    {"sha256", "SHA256", "SHA256", 672, 0, nullptr, nullptr},
    {"sha384", "SHA384", "SHA384", 673, 0, nullptr, nullptr},
    {"sha512", "SHA512", "SHA512", 674, 0, nullptr, nullptr},
    {"sha512_224", "SHA512_224", "SHA512-224", 1094, 0, nullptr, nullptr},
    {"sha512_256", "SHA512_256", "SHA512-256", 1095, 0, nullptr, nullptr},
    {"sha3_224", nullptr, "SHA3-224", 1096, 0, nullptr, nullptr},
    {"sha3_256", nullptr, "SHA3-256", 1097, 0, nullptr, nullptr},
    {"sha3_384", nullptr, "SHA3-384", 1098, 0, nullptr, nullptr},
    {"sha3_512", nullptr, "SHA3-512", 1099, 0, nullptr, nullptr},
    {"shake_128", nullptr, "SHAKE128", 1100, 0, nullptr, nullptr},
    {"shake_256", nullptr, "SHAKE256", 1101, 0, nullptr, nullptr},
    {"blake2s", "blake2s256", "BLAKE2s256", 1057, 0, nullptr, nullptr},
    {"blake2b", "blake2b512", "BLAKE2b512", 1056, 0, nullptr, nullptr},
};

// Reason codes compared with the result of ERR_GET_REASON, which keeps the high flag bits of
// library-wide reasons. The larger values therefore include those bits and must match whole.
constexpr unsigned long kReasonUnknownNid = 101;
constexpr unsigned long kReasonMallocFailure = 0xC0100;
constexpr unsigned long kReasonUnsupported = 0x8010C;
constexpr unsigned long kReasonFetchFailed = 0x8010D;

// Hashes the characters up to the terminator, so two equal texts at different addresses land in
// the same bucket, in agreement with sameText.
Kv_uhash_t hashText(const void *key) noexcept {
    const char *s = static_cast<const char *>(key);
    return static_cast<Kv_uhash_t>(Kv_HashBuffer(s, static_cast<Kv_ssize_t>(std::strlen(s))));
}

int sameText(const void *a, const void *b) noexcept {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// The hashtable calls this once per key, so an entry with an alias arrives twice. For "sha256" and
// "SHA256" the count goes 2, 1 and returns, then 1, 0 and frees; "sha3_224" has no alias and is
// freed on the first call. Slots that were never fetched are null, which EVP_MD_free accepts.
void releaseEntry(void *value) noexcept {
    auto *e = static_cast<DigestNameEntry *>(value);
    if (--e->use_count > 0) return;
    EVP_MD_free(e->md_default);
    EVP_MD_free(e->md_nonsecurity);
    KvMem_Free(e);
}

// Returns a table the caller owns, or null with a memory error set. No digest is fetched here:
// both slots of each entry start null and are filled by fetchDigest on demand.
KvHashtable *buildNameCache() noexcept {
    KvHashtableAllocator alloc = {KvMem_Malloc, KvMem_Free};
    // The key destructor is null because the keys are string literals from kDigests; only the
    // values need releasing.
    KvHashtable *cache = _Kv_hashtable_new_full(hashText, sameText, nullptr, releaseEntry, &alloc);
    if (!cache) {
        KvErr_NoMemory();
        return nullptr;
    }
    for (const DigestNameEntry &row : kDigests) {
        auto *e = static_cast<DigestNameEntry *>(KvMem_Malloc(sizeof(DigestNameEntry)));
        if (!e) goto fail;
        *e = row;
        if (_Kv_hashtable_set(cache, e->name, e) < 0) {
            // The table did not take the entry, so destroying the table would not reach it and it
            // has to be freed by hand.
            KvMem_Free(e);
            goto fail;
        }
        // Counted only after the insert succeeded. If adding the alias then fails, the count is
        // still 1 and destroying the table frees the entry through its single key.
        e->use_count = 1;
        if (e->alias) {
            if (_Kv_hashtable_set(cache, e->alias, e) < 0) goto fail;
            e->use_count = 2;
        }
    }
    return cache;
fail:
    _Kv_hashtable_destroy(cache);
    KvErr_NoMemory();
    return nullptr;
}

// Linear search over the constant table. Null means the id is not one of the listed digests, and
// callers then ask libcrypto for a name.
const DigestNameEntry *rowOfNid(int nid) noexcept {
    for (const DigestNameEntry &row : kDigests)
        if (row.nid == nid) return &row;
    return nullptr;
}

/// The library's text for `code`: "[library] reason" or the reason alone.
KvObject *libraryText(unsigned long code) noexcept {
    const char *lib = ERR_lib_error_string(code);
    const char *reason = ERR_reason_error_string(code);
    if (!reason) reason = "no reason";
    return lib ? KvUnicode_FromFormat("[%s] %s", lib, reason) : KvUnicode_FromString(reason);
}

// Shared body of the reporters; it returns null so callers can return its result directly. With an
// empty error queue the caller's format becomes the message. Otherwise the newest queued error
// supplies the text and the format is ignored.
KvObject *raiseV(KvObject *cls, bool memory, const char *format, va_list va) noexcept {
    unsigned long code = ERR_peek_last_error();
    if (code == 0) return KvErr_FormatV(cls, format, va);
    // Only callers that pass memory = true get a memory error for a failed allocation; for the
    // others it is reported as cls with the library's text.
    if (memory && ERR_GET_REASON(code) == kReasonMallocFailure) {
        ERR_clear_error();
        return KvErr_NoMemory();
    }
    KvObject *text = libraryText(code);
    // Empties the whole queue, not just the entry reported. The text was built beforehand, so
    // nothing is lost. If building it failed, that failure's own exception stays set.
    ERR_clear_error();
    if (text) {
        KvErr_SetObject(cls, text);
        Kv_DECREF(text);
    }
    return nullptr;
}

/// The text for an unsupported digest, given the message naming it (a new reference).
KvObject *raiseUnsupportedWith(KvObject *cls, KvObject *message) noexcept {
    // A null message means formatting it failed, and that exception is already set. From here on
    // this function owns the message and must release it on each path.
    if (!message) return nullptr;
    unsigned long code = ERR_peek_last_error();
    unsigned long reason = ERR_GET_REASON(code);
    // An empty queue gives code 0 and so reason 0, which also takes this branch; raiseOpensslError
    // then uses the message itself. Any other queued error replaces the message with the library's
    // text.
    if (reason != kReasonUnsupported && reason != kReasonFetchFailed) {
        KvObject *res = raiseOpensslError(cls, "%U", message);
        Kv_DECREF(message);
        return res;
    }
    const char *lib = ERR_lib_error_string(code);
    // The reason is added only for a failed fetch. For the unsupported code the message already
    // says as much. With both parts present the text reads "[lib] unsupported hash algorithm foo
    // (reason: why)".
    const char *why = reason == kReasonFetchFailed ? ERR_reason_error_string(code) : nullptr;
    KvObject *text;
    if (lib && why) text = KvUnicode_FromFormat("[%s] %U (reason: %s)", lib, message, why);
    else if (lib) text = KvUnicode_FromFormat("[%s] %U", lib, message);
    else if (why) text = KvUnicode_FromFormat("%U (reason: %s)", message, why);
    else text = Kv_NEWREF(message);
    Kv_DECREF(message);
    // The error is reported now; left queued it would stand in for a later, unrelated one.
    ERR_clear_error();
    if (text) {
        KvErr_SetObject(cls, text);
        Kv_DECREF(text);
    }
    return nullptr;
}

}  // namespace

DigestModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<DigestModuleState *>(KvModule_GetState(module));
}

// Reaches the state from a type instead of a module. It relies on the type having been created
// with its module attached, as addType does.
DigestModuleState *stateOfType(KvTypeObject *type) noexcept {
    return static_cast<DigestModuleState *>(KvType_GetModuleState(type));
}

KvObject *raiseOpensslError(KvObject *cls, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *res = raiseV(cls, false, format, va);
    va_end(va);
    return res;
}

// Differs from raiseOpensslError only when the newest queued error is an allocation failure, which
// becomes a memory error in place of cls.
KvObject *raiseOpensslErrorMem(KvObject *cls, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *res = raiseV(cls, true, format, va);
    va_end(va);
    return res;
}

// The message goes through "%s" so that a percent sign inside it is not read as a format
// directive.
KvObject *raiseOpensslValueError(const char *message) noexcept {
    return raiseOpensslError(KvExc_ValueError, "%s", message);
}

KvObject *raiseUnsupportedDigest(KvObject *cls, const char *name) noexcept {
    return raiseUnsupportedWith(cls, KvUnicode_FromFormat("unsupported hash algorithm %s", name));
}

// For a name held as an object: "%S" formats its str() form, where the overload above takes a C
// string.
KvObject *raiseUnsupportedDigest(KvObject *cls, KvObject *name) noexcept {
    return raiseUnsupportedWith(cls, KvUnicode_FromFormat("unsupported hash algorithm %S", name));
}

// Returns a reference the caller must release with EVP_MD_free, or null with an exception set.
// Cached digests are fetched at most once per slot, barring a race, and shared after that.
EVP_MD *fetchDigest(DigestModuleState *st, const char *name, UseKind kind) noexcept {
    // "-fips" removes a default fips=yes requirement from the query, so a non-security use can
    // still obtain a digest the FIPS provider lacks. Null leaves the default properties in force.
    const char *query = kind == UseKind::NonSecurity ? "-fips" : nullptr;
    auto *e = static_cast<DigestNameEntry *>(_Kv_hashtable_get(st->digest_name_cache, name));
    // Matching is exact: "md5" and "MD5" hit the cache, while "Md5" does not. A name outside the
    // cache is fetched on each call, and its single reference passes straight to the caller.
    if (!e) {
        EVP_MD *md = EVP_MD_fetch(nullptr, name, query);
        if (!md) raiseUnsupportedDigest(st->unsupported_digestmod_error, name);
        return md;
    }
    EVP_MD **slot = kind == UseKind::NonSecurity ? &e->md_nonsecurity : &e->md_default;
    // The acquire load pairs with the release half of the exchange below, so a thread that sees
    // the pointer also sees the finished object behind it.
    EVP_MD *md = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!md) {
        EVP_MD *fetched = EVP_MD_fetch(nullptr, e->openssl_name, query);
        if (!fetched) {
            raiseUnsupportedDigest(st->unsupported_digestmod_error, name);
            return nullptr;
        }
        // The exchange stores only if the slot is still null. On failure it writes the current
        // slot value into expected, which is how the loser obtains the winner's digest.
        EVP_MD *expected = nullptr;
        if (__atomic_compare_exchange_n(slot, &expected, fetched, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            md = fetched;
        } else {
            EVP_MD_free(fetched);   // another thread published first
            md = expected;
        }
    }
    // The slot keeps its own reference, so the caller needs a second one. Without it, the caller's
    // EVP_MD_free would release the digest still held by the cache.
    if (!EVP_MD_up_ref(md)) {
        raiseOpensslErrorMem(KvExc_ValueError, "error in OpenSSL function %s()", "EVP_MD_up_ref");
        return nullptr;
    }
    return md;
}

// Gives libcrypto's spelling, so id 674 yields "SHA512". Outside the table it tries the long name,
// then the short name when the id is merely unknown. Null sets no exception; the caller has to
// report it.
const char *opensslNameFromNid(int nid) noexcept {
    if (const DigestNameEntry *row = rowOfNid(nid)) return row->openssl_name;
    if (const char *ln = OBJ_nid2ln(nid)) return ln;
    unsigned long code = ERR_peek_last_error();
    if (code == 0 || ERR_GET_REASON(code) == kReasonUnknownNid) return OBJ_nid2sn(nid);
    return nullptr;
}

// Gives the caller-facing spelling, so id 674 yields "sha512". Unlike opensslNameFromNid, it sets
// ValueError when it returns null.
const char *digestNameFromNid(int nid) noexcept {
    if (const DigestNameEntry *row = rowOfNid(nid)) return row->name;
    const char *name = OBJ_nid2ln(nid);
    if (!name) {
        unsigned long code = ERR_peek_last_error();
        if (code == 0 || ERR_GET_REASON(code) == kReasonUnknownNid) name = OBJ_nid2sn(nid);
    }
    if (!name) raiseOpensslError(KvExc_ValueError, "cannot resolve NID %d", nid);
    return name;
}

// ---- module set-up -------------------------------------------------------------------------

namespace {

// State passed through the void pointer of the libcrypto walk, whose callback has no return value
// to signal an error with.
struct NameWalk {
    KvObject *set;
    bool failed;
};

// The walk cannot be stopped early, so after a failure the remaining calls return at once and
// leave the first exception in place. Digests with id 0 have no registered id and are skipped.
// Implementations of the same digest from several providers collapse into one set member.
void addProvidedName(EVP_MD *md, void *arg) {
    auto *walk = static_cast<NameWalk *>(arg);
    int nid = EVP_MD_get_type(md);
    if (walk->failed || nid == 0) return;
    const char *name = digestNameFromNid(nid);
    KvObject *text = name ? KvUnicode_FromString(name) : nullptr;
    if (!text || KvSet_Add(walk->set, text) < 0) walk->failed = true;
    Kv_XDECREF(text);
}

// The set is filled before the module exposes it, while this function holds the only reference.
// The module then takes its own reference and the local one is dropped.
int addMethodNames(KvObject *module) noexcept {
    NameWalk walk{KvFrozenSet_New(nullptr), false};
    if (!walk.set) return -1;
    EVP_MD_do_all_provided(nullptr, addProvidedName, &walk);
    if (walk.failed) {
        Kv_DECREF(walk.set);
        return -1;
    }
    int rc = KvModule_AddObjectRef(module, "openssl_md_meth_names", walk.set);
    Kv_DECREF(walk.set);
    return rc;
}

// Maps each constructor function object to its algorithm name, so openssl_sha256 maps to "sha256".
// The functions are read back as module attributes, so the method table must already be attached.
// The state keeps the dict and the module exposes a read-only proxy of it. On failure the dict
// stays in the state for moduleClear to release.
int addConstructors(KvObject *module, DigestModuleState *st, const KvMethodEntry *methods) noexcept {
    st->constructor_names = KvDict_New();
    if (!st->constructor_names) return -1;
    for (const KvMethodEntry *m = methods; m->ml_name; m++) {
        // The prefix is 8 characters long, and m->ml_name + 8 below is the rest. Entries such as
        // "new" or "scrypt" are passed over.
        if (std::strncmp(m->ml_name, "openssl_", 8) != 0) continue;
        KvObject *fn = KvObject_GetAttrString(module, m->ml_name);
        KvObject *algo = fn ? KvUnicode_FromString(m->ml_name + 8) : nullptr;
        int rc = algo ? KvDict_SetItem(st->constructor_names, fn, algo) : -1;
        Kv_XDECREF(fn);
        Kv_XDECREF(algo);
        if (rc < 0) return -1;
    }
    KvObject *proxy = KvDictProxy_New(st->constructor_names);
    if (!proxy) return -1;
    int rc = KvModule_AddObjectRef(module, "_constructors", proxy);
    Kv_DECREF(proxy);
    return rc;
}

// The state slot keeps the reference from creation, which moduleClear drops. A type created but
// not added to the module is therefore still released.
int addType(KvObject *module, KvTypeObject **slot, KvType_Spec *spec, KvTypeObject *base) noexcept {
    *slot = reinterpret_cast<KvTypeObject *>(
        KvType_FromModuleAndSpec(module, spec, reinterpret_cast<KvObject *>(base)));
    return *slot ? KvModule_AddType(module, *slot) : -1;
}

KvObject *getFipsMode(KvObject *, KvObject *) noexcept {
    // A null library context means the default one. The result reflects its default properties,
    // not which providers are loaded.
    return KvLong_FromLong(EVP_default_properties_is_fips_enabled(nullptr));
}

// The algorithm token is both joined to hashCtor_ and turned into text, so the two cannot drift
// apart. The "openssl_" prefix is what addConstructors looks for.
#define KV_HASH_CTOR_ENTRY(algo)                                                                   \
    {"openssl_" #algo, KV_CFUNC(hashCtor_##algo), METH_VECTOR | METH_KWARGS,                       \
     "openssl_" #algo "($module, /, data=b'', *, usedforsecurity=True, string=None)\n--\n\n"       \
     "Returns a " #algo " hash object; optionally initialized with a string"},

// The closing row with a null name ends the loop in addConstructors and must stay last.
KvMethodEntry moduleMethods[] = {
    {"new", KV_CFUNC(hashNew), METH_VECTOR | METH_KWARGS,
     "new($module, /, name, data=b'', *, usedforsecurity=True, string=None)\n--\n\n"
     "Return a new hash object using the named algorithm.\n\n"
     "An optional string argument may be provided and will be\n"
     "automatically hashed.\n\n"
     "The MD5 and SHA1 algorithms are always supported."},
    KV_DIGESTLIB_CONSTRUCTORS(KV_HASH_CTOR_ENTRY)
    {"pbkdf2_hmac", KV_CFUNC(pbkdf2Hmac), METH_VECTOR | METH_KWARGS,
     "pbkdf2_hmac($module, /, hash_name, password, salt, iterations, dklen=None)\n--\n\n"
     "Password based key derivation function 2 (PKCS #5 v2.0) with HMAC as pseudorandom function."},
    {"scrypt", KV_CFUNC(scryptFn), METH_VECTOR | METH_KWARGS,
     "scrypt($module, /, password, *, salt, n, r, p, maxmem=0, dklen=64)\n--\n\n"
     "scrypt password-based key derivation function."},
    {"hmac_digest", KV_CFUNC(hmacDigest), METH_VECTOR | METH_KWARGS,
     "hmac_digest($module, /, key, msg, digest)\n--\n\nSingle-shot HMAC."},
    {"hmac_new", KV_CFUNC(hmacNew), METH_VECTOR | METH_KWARGS,
     "hmac_new($module, /, key, msg=b'', digestmod=None)\n--\n\nReturn a new hmac object."},
    {"compare_digest", KV_CFUNC(compareDigest), METH_VECTOR,
     "compare_digest($module, a, b, /)\n--\n\n"
     "Return 'a == b'.\n\n"
     "This function uses an approach designed to prevent\n"
     "timing analysis, making it appropriate for cryptography.\n\n"
     "a and b must both be of the same type: either str (ASCII only),\n"
     "or any bytes-like object.\n\n"
     "Note: If a and b are of different lengths, or if an error occurs,\n"
     "a timing attack could theoretically reveal information about the\n"
     "types and lengths of a and b--but not their values."},
    {"get_fips_mode", KV_CFUNC(getFipsMode), METH_ZEROARGS,
     "get_fips_mode($module, /)\n--\n\nDetermine the OpenSSL FIPS mode of operation."},
    {nullptr, nullptr, 0, nullptr},
};
#undef KV_HASH_CTOR_ENTRY

// Fills the state step by step and returns at the first failure without undoing anything; whatever
// was created stays in the state, where moduleClear can release it.
int moduleExec(KvObject *module) noexcept {
    DigestModuleState *st = stateOfModule(module);
    if (!st) return -1;
    st->digest_name_cache = buildNameCache();
    if (!st->digest_name_cache) return -1;
    // Order matters: hash_type is passed as the base of hashxof_type, so it must exist first.
    if (addType(module, &st->hash_type, &hashSpec, nullptr) < 0 ||
        addType(module, &st->hashxof_type, &hashxofSpec, st->hash_type) < 0 ||
        addType(module, &st->hmac_type, &hmacSpec, nullptr) < 0)
        return -1;
    st->hmac_algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!st->hmac_algorithm) {
        // The failure is reported as an import error with a fixed text, so the queued library
        // error is dropped to keep it from surfacing in a later report.
        ERR_clear_error();
        KvErr_SetString(KvExc_ImportError, "cannot initialize EVP_MAC HMAC");
        return -1;
    }
    if (addMethodNames(module) < 0 || addConstructors(module, st, moduleMethods) < 0) return -1;
    // Created last; fetchDigest raises this type for unsupported digests, so it must not be called
    // before this point.
    st->unsupported_digestmod_error =
        KvErr_NewException("_digestlib.UnsupportedDigestmodError", KvExc_ValueError, nullptr);
    if (!st->unsupported_digestmod_error ||
        KvModule_AddObjectRef(module, "UnsupportedDigestmodError", st->unsupported_digestmod_error) < 0)
        return -1;
    return KvModule_AddIntConstant(module, "_GIL_MINSIZE", kGilMinSize);
}

// Reports the Python-level objects held by the state. The name cache and the MAC algorithm are not
// objects of the interpreter and have nothing to visit.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<DigestModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->hash_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->hmac_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->hashxof_type));
        Kv_VISIT(st->constructor_names);
        Kv_VISIT(st->unsupported_digestmod_error);
    }
    return 0;
}

// Copes with a partly filled state and with being called twice, since each field is null after it
// is released. EVP_MAC_free accepts null.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<DigestModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->hash_type);
        Kv_CLEAR(st->hmac_type);
        Kv_CLEAR(st->hashxof_type);
        Kv_CLEAR(st->constructor_names);
        Kv_CLEAR(st->unsupported_digestmod_error);
        if (KvHashtable *cache = st->digest_name_cache) {
            // Detached before destruction, so the state never points at a table being torn down.
            st->digest_name_cache = nullptr;
            _Kv_hashtable_destroy(cache);
        }
        EVP_MAC_free(st->hmac_algorithm);
        st->hmac_algorithm = nullptr;
    }
    return 0;
}

// Freeing repeats the clear, because a module can be freed without the collector having cleared
// it.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_digestlib", "OpenSSL interface for digestlib module",
                         sizeof(DigestModuleState), moduleMethods, moduleSlots, moduleTraverse, moduleClear,
                         moduleFree};

}  // namespace
}  // namespace kv::digestlib

// Hands back the definition only; the state is filled later, when moduleExec runs for each module
// object created from it.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__digestlib(void) noexcept {
    // libcrypto takes an allocator only before its first allocation; the library's own
    // digest kit asks for the same functions, so whichever runs first, the raw domain is used.
    _KvMem_UseRawAllocatorForCrypto();
    return KvModuleDef_Init(&kv::digestlib::moduleDef);
}
