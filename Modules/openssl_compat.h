// Modules/openssl_compat.h: the few calls of the newer OpenSSL interface that the modules
// over libcrypto and libssl use, written over the OpenSSL 3.0 this build links. Each
// replacement names the newer call it stands for; when the library catches up, the
// replacement goes and callers use the newer call directly.
#ifndef KV_OPENSSL_COMPAT_H
#define KV_OPENSSL_COMPAT_H

#include <openssl/evp.h>

namespace kv::osslcompat {

// Stands for EVP_MD_CTX_get_size_ex (OpenSSL 3.4). A fixed-length digest's size; the newer
// call also reports the length set on an extendable-output context, which no caller reads.
inline int mdCtxGetSize(const EVP_MD_CTX *ctx) noexcept {
    const EVP_MD *md = EVP_MD_CTX_get0_md(ctx);
    return md ? EVP_MD_get_size(md) : -1;
}

}  // namespace kv::osslcompat

#endif  // KV_OPENSSL_COMPAT_H
