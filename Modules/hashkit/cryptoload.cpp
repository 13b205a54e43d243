// Modules/hashkit/cryptoload.cpp: libcrypto opened on the first digest, not at start-up.
// Loading and relocating libcrypto costs a process several milliseconds, more than the
// rest of the dynamic linking together, and most programs never hash anything. The kit
// calls these stand-ins under libcrypto's own names; each finds the real function on its
// first call. Hidden, so a module that links libcrypto itself still binds to the library.
// Without the library every call reports failure the way libcrypto does (a null or a 0),
// and the wipe is still done.

#include <dlfcn.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace {

void *cryptoSymbol(const char *name) noexcept {
    // One open for the process; the same library a module linking libcrypto gets.
    static void *const lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    // The version the kit was built against, as a direct link would have bound.
    void *fn = dlvsym(lib, name, "OPENSSL_3.0.0");
    return fn != nullptr ? fn : dlsym(lib, name);
}

}  // namespace

#define KV_CRYPTO_CALL(R, NAME, PARAMS, ARGS)                                                \
    extern "C" [[gnu::visibility("hidden")]] R NAME PARAMS {                                 \
        static const auto fn = reinterpret_cast<decltype(&::NAME)>(cryptoSymbol(#NAME));     \
        using Result = R;                                                                    \
        if (fn == nullptr) return Result();                                                  \
        return fn ARGS;                                                                      \
    }

KV_CRYPTO_CALL(int, CRYPTO_set_mem_functions, (CRYPTO_malloc_fn m, CRYPTO_realloc_fn r, CRYPTO_free_fn f),
               (m, r, f))
KV_CRYPTO_CALL(OSSL_LIB_CTX *, OSSL_LIB_CTX_new, (void), ())
KV_CRYPTO_CALL(OSSL_PROVIDER *, OSSL_PROVIDER_load, (OSSL_LIB_CTX * ctx, const char *name), (ctx, name))
KV_CRYPTO_CALL(EVP_MD *, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char *algorithm, const char *properties),
               (ctx, algorithm, properties))
KV_CRYPTO_CALL(EVP_MD_CTX *, EVP_MD_CTX_new, (void), ())
KV_CRYPTO_CALL(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
KV_CRYPTO_CALL(int, EVP_MD_CTX_copy_ex, (EVP_MD_CTX * out, const EVP_MD_CTX *in), (out, in))
KV_CRYPTO_CALL(int, EVP_DigestInit_ex2, (EVP_MD_CTX * ctx, const EVP_MD *type, const OSSL_PARAM params[]),
               (ctx, type, params))
KV_CRYPTO_CALL(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void *d, size_t cnt), (ctx, d, cnt))
KV_CRYPTO_CALL(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
KV_CRYPTO_CALL(int, EVP_DigestFinalXOF, (EVP_MD_CTX * ctx, unsigned char *md, size_t len), (ctx, md, len))
KV_CRYPTO_CALL(EVP_MAC *, EVP_MAC_fetch, (OSSL_LIB_CTX * ctx, const char *algorithm, const char *properties),
               (ctx, algorithm, properties))
KV_CRYPTO_CALL(EVP_MAC_CTX *, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))
KV_CRYPTO_CALL(EVP_MAC_CTX *, EVP_MAC_CTX_dup, (const EVP_MAC_CTX *src), (src))
KV_CRYPTO_CALL(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))
KV_CRYPTO_CALL(int, EVP_MAC_init,
               (EVP_MAC_CTX * ctx, const unsigned char *key, size_t keylen, const OSSL_PARAM params[]),
               (ctx, key, keylen, params))
KV_CRYPTO_CALL(int, EVP_MAC_update, (EVP_MAC_CTX * ctx, const unsigned char *data, size_t datalen),
               (ctx, data, datalen))
KV_CRYPTO_CALL(int, EVP_MAC_final, (EVP_MAC_CTX * ctx, unsigned char *out, size_t *outl, size_t outsize),
               (ctx, out, outl, outsize))
KV_CRYPTO_CALL(OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char *key, char *buf, size_t bsize),
               (key, buf, bsize))
KV_CRYPTO_CALL(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())

#undef KV_CRYPTO_CALL

// The wipe must happen with or without the library: secrets are cleared either way.
extern "C" [[gnu::visibility("hidden")]] void OPENSSL_cleanse(void *ptr, size_t len) {
    static const auto fn = reinterpret_cast<decltype(&::OPENSSL_cleanse)>(cryptoSymbol("OPENSSL_cleanse"));
    if (fn != nullptr) {
        fn(ptr, len);
        return;
    }
    explicit_bzero(ptr, len);
}
