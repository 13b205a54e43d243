// Modules/_ssl/ssl_verify.cpp: the verify callback of every TLS context. On top of OpenSSL's
// own verdict it refuses any certificate of the chain whose public key is on the block list.
// It runs inside OpenSSL, often without the interpreter lock, and touches no object.
#include "ssl_internal.h"
#include "ssl_blocked_keys.h"

#include <openssl/evp.h>

#include <cstring>

namespace kv::ssl {

extern "C" int blockedKeyVerifyCallback(int preverify_ok, X509_STORE_CTX *ctx) {
    // An error OpenSSL found stays an error; the key need not be looked at.
    if (!preverify_ok) return 0;
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    if (!cert) return preverify_ok;
    unsigned char *der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0 || !der) {
        OPENSSL_free(der);
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (!ok || digestLen != 32) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    for (const auto &entry : kBlockedKeyDigests) {
        if (std::memcmp(entry, digest, 32) == 0) {
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
    }
    return preverify_ok;
}

}  // namespace kv::ssl
