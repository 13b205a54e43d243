// Modules/_ssl/ssl_testhooks.cpp: module functions that only test builds have. They reach
// what Kavrel code otherwise meets only over a live connection: a Certificate object made
// from a file, and a verification of a chain through a context's store and verify callback.
#include "ssl_internal.h"

#ifdef KV_SSL_TEST_HOOKS

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kv::ssl {
namespace {

/// The certificates of a PEM file, in order; null with the error set.
STACK_OF(X509) *readChain(SslModuleState *st, KvObject *path) noexcept {
    std::string host;
    if (!hostPath(path, &host)) return nullptr;
    BIO *bio = BIO_new_file(host.c_str(), "r");
    if (!bio) {
        ERR_clear_error();
        raiseDirect(st, "Can't open file");
        return nullptr;
    }
    STACK_OF(X509) *chain = sk_X509_new_null();
    while (chain) {
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        if (!sk_X509_push(chain, cert)) X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    if (chain && sk_X509_num(chain) == 0) {
        sk_X509_free(chain);
        chain = nullptr;
    }
    if (!chain) raiseDirect(st, "Error decoding PEM-encoded file");
    return chain;
}

}  // namespace

KvObject *testCertificate(KvObject *module, KvObject *path) noexcept {
    auto *st = static_cast<SslModuleState *>(KvModule_GetState(module));
    STACK_OF(X509) *chain = readChain(st, path);
    if (!chain) return nullptr;
    X509 *first = sk_X509_shift(chain);
    sk_X509_pop_free(chain, X509_free);
    return newCertificate(st, first);
}

KvObject *testVerify(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    auto *st = static_cast<SslModuleState *>(KvModule_GetState(module));
    if (!_KvArg_CheckPositional("_test_verify", nargs, 2, 2)) return nullptr;
    if (KvObject_IsInstance(args[0], reinterpret_cast<KvObject *>(st->context_type)) <= 0) {
        _KvArg_BadArgument("_test_verify", "argument 1", "_SSLContext", args[0]);
        return nullptr;
    }
    SSL_CTX *ctx = reinterpret_cast<ContextObject *>(args[0])->ssl_ctx;
    STACK_OF(X509) *chain = readChain(st, args[1]);
    if (!chain) return nullptr;
    X509 *leaf = sk_X509_shift(chain);
    X509_STORE_CTX *vctx = X509_STORE_CTX_new();
    int code = -1;
    if (vctx && X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(ctx), leaf, chain)) {
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(vctx), SSL_CTX_get0_param(ctx));
        // The callback the context hands every connection.
        X509_STORE_CTX_set_verify_cb(vctx, SSL_CTX_get_verify_callback(ctx));
        X509_verify_cert(vctx);
        code = X509_STORE_CTX_get_error(vctx);
    }
    X509_STORE_CTX_free(vctx);
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    if (code < 0) return raiseFromQueue(st, 401);
    ERR_clear_error();
    return KvLong_FromLong(code);
}

}  // namespace kv::ssl

#endif  // KV_SSL_TEST_HOOKS
