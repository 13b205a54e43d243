// Modules/openssl_compat.h: the few calls of the newer OpenSSL interface that the modules
// over libcrypto and libssl use, written over the OpenSSL 3.0 this build links. Each
// replacement names the newer call it stands for; when the library catches up, the
// replacement goes and callers use the newer call directly.
#ifndef KV_OPENSSL_COMPAT_H
#define KV_OPENSSL_COMPAT_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace kv::osslcompat {

// Stands for EVP_MD_CTX_get_size_ex (OpenSSL 3.4). A fixed-length digest's size; the newer
// call also reports the length set on an extendable-output context, which no caller reads.
inline int mdCtxGetSize(const EVP_MD_CTX *ctx) noexcept {
    const EVP_MD *md = EVP_MD_CTX_get0_md(ctx);
    return md ? EVP_MD_get_size(md) : -1;
}

// Stands for SSL_CTX_get0_implemented_groups (OpenSSL 3.5): the names of the groups this
// library can use for key exchange, found by offering each of a fixed list of candidates to
// a scratch context. With `aliases`, the other names of a group are listed too.
inline bool implementedGroups(bool aliases, std::vector<const char *> *out) {
    static const char *const kCandidates[] = {
        "secp256r1", "secp384r1", "secp521r1", "x25519", "x448", "brainpoolP256r1", "brainpoolP384r1",
        "brainpoolP512r1", "secp256k1", "secp224r1", "secp224k1", "secp192k1", "prime192v1", "secp160k1",
        "secp160r1", "secp160r2", "sect163k1", "sect163r1", "sect163r2", "sect193r1", "sect193r2",
        "sect233k1", "sect233r1", "sect239k1", "sect283k1", "sect283r1", "sect409k1", "sect409r1",
        "sect571k1", "sect571r1", "ffdhe2048", "ffdhe3072", "ffdhe4096", "ffdhe6144", "ffdhe8192",
    };
    static const char *const kAliases[] = {"P-256", "P-384", "P-521", "P-224", "P-192", "prime256v1"};
    SSL_CTX *scratch = SSL_CTX_new(TLS_method());
    if (!scratch) return false;
    auto probe = [&](const char *name) {
        if (SSL_CTX_set1_groups_list(scratch, name) == 1) out->push_back(name);
        ERR_clear_error();
    };
    for (const char *name : kCandidates) probe(name);
    if (aliases)
        for (const char *name : kAliases) probe(name);
    SSL_CTX_free(scratch);
    return true;
}

// Stands for SSL_get1_builtin_sigalgs (OpenSSL 3.4): the signature algorithms this library
// offers for TLS, colon-separated; a fixed list of candidates, each kept when the library
// accepts it.
inline std::string builtinSigalgs() {
    static const char *const kCandidates[] = {
        "ecdsa_secp256r1_sha256", "ecdsa_secp384r1_sha384", "ecdsa_secp521r1_sha512", "ed25519", "ed448",
        "ecdsa_brainpoolP256r1_sha256", "ecdsa_brainpoolP384r1_sha384", "ecdsa_brainpoolP512r1_sha512",
        "rsa_pss_pss_sha256", "rsa_pss_pss_sha384", "rsa_pss_pss_sha512", "rsa_pss_rsae_sha256",
        "rsa_pss_rsae_sha384", "rsa_pss_rsae_sha512", "rsa_pkcs1_sha256", "rsa_pkcs1_sha384", "rsa_pkcs1_sha512",
        "ecdsa_sha224", "ecdsa_sha1", "rsa_pkcs1_sha224", "rsa_pkcs1_sha1", "dsa_sha224", "dsa_sha1",
        "dsa_sha256", "dsa_sha384", "dsa_sha512",
    };
    std::string names;
    SSL_CTX *scratch = SSL_CTX_new(TLS_method());
    if (!scratch) return names;
    for (const char *name : kCandidates) {
        if (SSL_CTX_set1_sigalgs_list(scratch, name) == 1) {
            if (!names.empty()) names += ':';
            names += name;
        }
        ERR_clear_error();
    }
    SSL_CTX_free(scratch);
    return names;
}

inline X509_OBJECT *dupStoreObject(const X509_OBJECT *obj) {
    X509_OBJECT *copy = X509_OBJECT_new();
    if (!copy) return nullptr;
    int ok = 0;
    switch (X509_OBJECT_get_type(obj)) {
        case X509_LU_X509: ok = X509_OBJECT_set1_X509(copy, X509_OBJECT_get0_X509(obj)); break;
        case X509_LU_CRL: ok = X509_OBJECT_set1_X509_CRL(copy, X509_OBJECT_get0_X509_CRL(obj)); break;
        default: ok = 1; break;
    }
    if (!ok) {
        X509_OBJECT_free(copy);
        return nullptr;
    }
    return copy;
}

// Stands for X509_STORE_get1_objects (OpenSSL 3.3): a copy of the store's objects, taken
// under the store's lock so another thread adding to the store cannot move them; the caller
// frees it with sk_X509_OBJECT_pop_free(..., X509_OBJECT_free). Null on failure.
inline STACK_OF(X509_OBJECT) *storeObjects(X509_STORE *store) {
    if (!X509_STORE_lock(store)) return nullptr;
    STACK_OF(X509_OBJECT) *copy = sk_X509_OBJECT_deep_copy(X509_STORE_get0_objects(store), dupStoreObject,
                                                           X509_OBJECT_free);
    X509_STORE_unlock(store);
    return copy;
}

}  // namespace kv::osslcompat

#endif  // KV_OPENSSL_COMPAT_H
