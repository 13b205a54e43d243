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

// Stands for SSL_SESSION_get_time_ex (OpenSSL 3.3): the session's creation time in seconds
// since the epoch. The older call's long is 64 bits on the hosts this builds on, so nothing
// is lost.
inline int64_t sessionGetTime(const SSL_SESSION *session) noexcept {
    return static_cast<int64_t>(SSL_SESSION_get_time(session));
}

// Stands for SSL_get0_signature_name and SSL_get0_peer_signature_name (SSL_ctrl commands 140
// and 141, OpenSSL 3.5): the TLS name of the signature scheme this side (or the peer) signed
// the handshake with, derived from the signature and digest NIDs that 3.0 reports. Null when
// 3.0 cannot tell (no signature yet, or a pair with no TLS name here).
inline const char *signatureName(SSL *ssl, bool peer) noexcept {
    int sigNid = NID_undef, mdNid = NID_undef;
    int ok = peer ? SSL_get_peer_signature_type_nid(ssl, &sigNid) : SSL_get_signature_type_nid(ssl, &sigNid);
    if (!ok) return nullptr;
    if (!(peer ? SSL_get_peer_signature_nid(ssl, &mdNid) : SSL_get_signature_nid(ssl, &mdNid))) mdNid = NID_undef;
    struct Row {
        int sig, md;
        const char *name;
    };
    static const Row kRows[] = {
        {NID_X9_62_id_ecPublicKey, NID_sha256, "ecdsa_secp256r1_sha256"},
        {NID_X9_62_id_ecPublicKey, NID_sha384, "ecdsa_secp384r1_sha384"},
        {NID_X9_62_id_ecPublicKey, NID_sha512, "ecdsa_secp521r1_sha512"},
        {NID_X9_62_id_ecPublicKey, NID_sha224, "ecdsa_sha224"},
        {NID_X9_62_id_ecPublicKey, NID_sha1, "ecdsa_sha1"},
        {NID_ED25519, NID_undef, "ed25519"},
        {NID_ED448, NID_undef, "ed448"},
        {NID_rsassaPss, NID_sha256, "rsa_pss_pss_sha256"},
        {NID_rsassaPss, NID_sha384, "rsa_pss_pss_sha384"},
        {NID_rsassaPss, NID_sha512, "rsa_pss_pss_sha512"},
        {NID_rsaEncryption, NID_sha256, "rsa_pkcs1_sha256"},
        {NID_rsaEncryption, NID_sha384, "rsa_pkcs1_sha384"},
        {NID_rsaEncryption, NID_sha512, "rsa_pkcs1_sha512"},
        {NID_rsaEncryption, NID_sha224, "rsa_pkcs1_sha224"},
        {NID_rsaEncryption, NID_sha1, "rsa_pkcs1_sha1"},
        {NID_dsa, NID_sha256, "dsa_sha256"},
        {NID_dsa, NID_sha1, "dsa_sha1"},
    };
    // PSS signatures are named after the key that made them: an ordinary RSA key gives the
    // "rsae" scheme, a PSS-only key the "pss" one.
    X509 *cert = peer ? SSL_get0_peer_certificate(ssl) : SSL_get_certificate(ssl);
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
    const bool rsaeKey = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    for (const Row &row : kRows) {
        if (row.sig != sigNid || (row.md != NID_undef && row.md != mdNid)) continue;
        if (sigNid == NID_rsassaPss && rsaeKey) {
            switch (mdNid) {
                case NID_sha256: return "rsa_pss_rsae_sha256";
                case NID_sha384: return "rsa_pss_rsae_sha384";
                default: return "rsa_pss_rsae_sha512";
            }
        }
        return row.name;
    }
    return nullptr;
}

// Stands for SSL_get0_group_name (OpenSSL 3.2): the name of the key-exchange group agreed on,
// or null when none was.
inline const char *groupName(SSL *ssl) noexcept {
    int id = static_cast<int>(SSL_get_negotiated_group(ssl));
    return id ? SSL_group_to_name(ssl, id) : nullptr;
}

}  // namespace kv::osslcompat

#endif  // KV_OPENSSL_COMPAT_H
