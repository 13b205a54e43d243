// Modules/_digestlib/digestlib_internal.h: what the parts of the _digestlib extension share:
// the module state, the cache of fetched digests, and the reporters that turn libcrypto's
// error queue into exceptions.
#ifndef KV_DIGESTLIB_INTERNAL_H
#define KV_DIGESTLIB_INTERNAL_H

#include "Kavrel.h"

#include <openssl/evp.h>

namespace kv::digestlib {

struct DigestModuleState {
    KvTypeObject *hash_type;
    KvTypeObject *hmac_type;
    KvTypeObject *hashxof_type;
    KvObject *constructor_names;            // constructor function -> algorithm name
    KvObject *unsupported_digestmod_error;
    KvHashtable *digest_name_cache;         // name or alias -> DigestNameEntry
    EVP_MAC *hmac_algorithm;
};

DigestModuleState *stateOfModule(KvObject *module) noexcept;
/// The state of the module that created `type` (one of this module's types).
DigestModuleState *stateOfType(KvTypeObject *type) noexcept;

/// Why a digest is fetched; the non-security kind may use implementations a FIPS
/// configuration would refuse.
enum class UseKind { Default, NonSecurity, Mac, KeyDerivation };

/// A digest of which the caller owns one reference (EVP_MD_free), or null with
/// UnsupportedDigestmodError (or the library's text) set.
EVP_MD *fetchDigest(DigestModuleState *st, const char *name, UseKind kind) noexcept;

/// The name the module gives the digest with this identifier, or null with the error set.
const char *digestNameFromNid(int nid) noexcept;
/// The name libcrypto knows the digest with this identifier by, or null without an error.
const char *opensslNameFromNid(int nid) noexcept;

// Error reporters: each sets an exception and returns null. Formats are those of
// KvErr_Format; the library's text replaces the message when its queue holds an error.
KvObject *raiseOpensslError(KvObject *cls, const char *format, ...) noexcept;
/// As raiseOpensslError, but the library's allocation failure is MemoryError.
KvObject *raiseOpensslErrorMem(KvObject *cls, const char *format, ...) noexcept;
KvObject *raiseOpensslValueError(const char *message) noexcept;
/// "unsupported hash algorithm ..." for a digest the library does not offer, named by text
/// or by an object (shown through its str form).
KvObject *raiseUnsupportedDigest(KvObject *cls, const char *name) noexcept;
KvObject *raiseUnsupportedDigest(KvObject *cls, KvObject *name) noexcept;

/// Inputs longer than this are hashed with the interpreter lock released.
constexpr Kv_ssize_t kGilMinSize = 2048;

// The hash objects and their constructors: one openssl_<algo> function per row.
#define KV_DIGESTLIB_CONSTRUCTORS(X) \
    X(md5) X(sha1) X(sha224) X(sha256) X(sha384) X(sha512) \
    X(sha3_224) X(sha3_256) X(sha3_384) X(sha3_512) X(shake_128) X(shake_256)

#define KV_DIGESTLIB_DECLARE_CTOR(algo) \
    KvObject *hashCtor_##algo(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KV_DIGESTLIB_CONSTRUCTORS(KV_DIGESTLIB_DECLARE_CTOR)
#undef KV_DIGESTLIB_DECLARE_CTOR
KvObject *hashNew(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
extern KvType_Spec hashSpec;
extern KvType_Spec hashxofSpec;

// Module functions of the key derivation, HMAC and comparison half.
KvObject *pbkdf2Hmac(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *scryptFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *hmacDigest(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *hmacNew(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *compareDigest(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
extern KvType_Spec hmacSpec;

}  // namespace kv::digestlib

#endif  // KV_DIGESTLIB_INTERNAL_H
