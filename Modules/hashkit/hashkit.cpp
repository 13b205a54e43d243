// Modules/hashkit/hashkit.cpp: the hash kit over libcrypto's EVP digests and MACs and
// libb2's BLAKE2. Digests are fetched once from a private library context holding only the
// default provider, so a system-wide configuration (a FIPS module, say) cannot change what
// the digest modules offer.
#include "hashkit.h"

#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <new>

#include "Kavrel.h"

namespace kv::hashkit {
namespace {

// Matches the callback shape CRYPTO_set_mem_functions expects. The file and line libcrypto passes
// for debugging are dropped.
void *rawMalloc(size_t n, const char *, int) { return KvMem_RawMalloc(n); }
void *rawRealloc(void *p, size_t n, const char *, int) { return KvMem_RawRealloc(p, n); }
void rawFree(void *p, const char *, int) { KvMem_RawFree(p); }

// The names stand in the order of Algo, because digestCreate uses the enum value as the index:
// Algo::Shake128 is 10 and picks "SHAKE128". A new algorithm needs its entry at the same position
// in both, and a higher count.
constexpr int kAlgoCount = 12;
const char *const kAlgoNames[kAlgoCount] = {
    "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512",
    "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512", "SHAKE128", "SHAKE256",
};

/// The private context and the digests fetched from it; built once, kept for the process.
struct Library {
    OSSL_LIB_CTX *ctx = nullptr;
    EVP_MD *md[kAlgoCount] = {};
    EVP_MAC *hmac = nullptr;
};

// The static is built once, on the first call from any thread, and a failure is not retried. The
// allocator is set before OSSL_LIB_CTX_new because libcrypto refuses new memory functions once it
// has allocated.
const Library &library() noexcept {
    static const Library lib = [] {
        useRawAllocatorForCrypto();
        Library l;
        l.ctx = OSSL_LIB_CTX_new();
        // Leaves every digest and the MAC null, so digestCreate returns null and macCreate returns
        // OutOfMemory.
        if (!l.ctx || !OSSL_PROVIDER_load(l.ctx, "default")) return l;
        // A failed fetch leaves null in that one slot, and the other algorithms still work.
        for (int i = 0; i < kAlgoCount; i++) l.md[i] = EVP_MD_fetch(l.ctx, kAlgoNames[i], nullptr);
        l.hmac = EVP_MAC_fetch(l.ctx, "HMAC", nullptr);
        return l;
    }();
    return lib;
}

bool isXof(const DigestState *) noexcept;

}  // namespace

// Goes through the C entry point so that C and C++ callers share its one-time static.
void useRawAllocatorForCrypto() noexcept { _KvMem_UseRawAllocatorForCrypto(); }

// ---- plain digests -----------------------------------------------------------------------

struct DigestState {
    EVP_MD_CTX *ctx;
    // Kept because digestFinish must choose between the fixed-length and the extendable finish.
    Algo algo;
};

namespace {
bool isXof(const DigestState *s) noexcept { return s->algo == Algo::Shake128 || s->algo == Algo::Shake256; }
}  // namespace

DigestState *digestCreate(Algo algo) noexcept {
    const EVP_MD *md = library().md[static_cast<int>(algo)];
    if (!md) return nullptr;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return nullptr;
    // Until the DigestState exists nothing owns ctx, so each failure from here on frees it by
    // hand.
    if (!EVP_DigestInit_ex2(ctx, md, nullptr)) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    auto *s = new (std::nothrow) DigestState{ctx, algo};
    if (!s) EVP_MD_CTX_free(ctx);
    return s;
}

Result digestUpdate(DigestState *s, const uint8_t *data, uint32_t len) noexcept {
    // EVP reports only success or 0, so every failure comes back as this one code.
    return EVP_DigestUpdate(s->ctx, data, len) ? Success : MaximumLengthExceeded;
}

bool digestFinish(DigestState *s, uint8_t *out, size_t len) noexcept {
    // The finish consumes a context, so it works on a copy.
    EVP_MD_CTX *tmp = EVP_MD_CTX_new();
    if (!tmp) return false;
    bool ok = EVP_MD_CTX_copy_ex(tmp, s->ctx) != 0;
    // For SHAKE, a length of 0 succeeds without calling libcrypto and leaves out untouched.
    if (ok && isXof(s)) {
        ok = len == 0 || EVP_DigestFinalXOF(tmp, out, len) != 0;
    } else if (ok) {
        // EVP_DigestFinal_ex writes the whole digest whatever the caller asked for, so it goes to
        // a full-size buffer first. With SHA256 and a len of 20, n is 32 and 20 bytes are copied;
        // a len above n copies only n bytes.
        uint8_t full[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ok = EVP_DigestFinal_ex(tmp, full, &n) != 0;
        if (ok) std::memcpy(out, full, len < n ? len : n);
        OPENSSL_cleanse(full, sizeof full);
    }
    EVP_MD_CTX_free(tmp);
    return ok;
}

// The copy has its own context, so feeding or freeing either state leaves the other alone.
DigestState *digestCopy(const DigestState *s) noexcept {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return nullptr;
    if (!EVP_MD_CTX_copy_ex(ctx, s->ctx)) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    auto *c = new (std::nothrow) DigestState{ctx, s->algo};
    if (!c) EVP_MD_CTX_free(ctx);
    return c;
}

void digestFree(DigestState *s) noexcept {
    if (!s) return;
    EVP_MD_CTX_free(s->ctx);
    delete s;
}

// ---- BLAKE2 --------------------------------------------------------------------------------

struct Blake2State {
    // Tells which union member is live; every access to the union must branch on it.
    bool wide;
    uint8_t digestLength;
    union {
        blake2b_state b;
        blake2s_state s;
    };
};

namespace {

// Serves both variants, whose parameter blocks share these field names. The memset also clears
// what is not set here, such as the node offset and reserved bytes. The sizeof of the target
// decides how much salt and personal data is copied: 16 bytes each for BLAKE2b, 8 for BLAKE2s.
template <typename Param>
void fillCommon(Param &p, const Blake2Params &in) noexcept {
    std::memset(&p, 0, sizeof p);
    p.digest_length = in.digestLength;
    p.key_length = in.keyLength;
    p.fanout = in.fanout;
    p.depth = in.depth;
    p.leaf_length = in.leafLength;
    p.node_depth = in.nodeDepth;
    p.inner_length = in.innerLength;
    std::memcpy(p.salt, in.salt, sizeof p.salt);
    std::memcpy(p.personal, in.person, sizeof p.personal);
}

}  // namespace

Blake2State *blake2Create(bool wide, const Blake2Params &params, const uint8_t *key) noexcept {
    auto *st = new (std::nothrow) Blake2State;
    if (!st) return nullptr;
    st->wide = wide;
    st->digestLength = params.digestLength;
    bool ok;
    if (wide) {
        blake2b_param p;
        fillCommon(p, params);
        p.node_offset = params.nodeOffset;
        ok = blake2b_init_param(&st->b, &p) == 0;
        // Set after the init call, which fills the state from the parameter block and would
        // overwrite it.
        if (ok && params.lastNode) st->b.last_node = 1;
        if (ok && params.keyLength) {
            uint8_t block[BLAKE2B_BLOCKBYTES] = {};
            // A key occupies one whole block: 32 key bytes are followed by 96 zeros in BLAKE2b's
            // 128. The copy relies on keyLength fitting the block.
            std::memcpy(block, key, params.keyLength);
            ok = blake2b_update(&st->b, block, sizeof block) == 0;
            OPENSSL_cleanse(block, sizeof block);
        }
    } else {
        blake2s_param p;
        fillCommon(p, params);
        // BLAKE2s keeps a 48-bit node offset: 6 bytes.
        std::memcpy(p.node_offset, &params.nodeOffset, sizeof p.node_offset);   // little-endian host
        ok = blake2s_init_param(&st->s, &p) == 0;
        if (ok && params.lastNode) st->s.last_node = 1;
        if (ok && params.keyLength) {
            uint8_t block[BLAKE2S_BLOCKBYTES] = {};
            std::memcpy(block, key, params.keyLength);
            ok = blake2s_update(&st->s, block, sizeof block) == 0;
            OPENSSL_cleanse(block, sizeof block);
        }
    }
    // A failed state may already have absorbed the key, so it goes through blake2Free, which wipes
    // it.
    if (!ok) {
        blake2Free(st);
        return nullptr;
    }
    return st;
}

Result blake2Update(Blake2State *s, const uint8_t *data, uint32_t len) noexcept {
    int rc = s->wide ? blake2b_update(&s->b, data, len) : blake2s_update(&s->s, data, len);
    return rc == 0 ? Success : MaximumLengthExceeded;
}

bool blake2Finish(Blake2State *s, uint8_t *out) noexcept {
    // libb2's finish marks the state final, so it works on a copy.
    Blake2State tmp = *s;
    int rc = s->wide ? blake2b_final(&tmp.b, out, s->digestLength) : blake2s_final(&tmp.s, out, s->digestLength);
    // The copy carries state derived from the key and the message, so it is wiped before the stack
    // is reused.
    OPENSSL_cleanse(&tmp, sizeof tmp);
    return rc == 0;
}

Blake2State *blake2Copy(const Blake2State *s) noexcept {
    auto *c = new (std::nothrow) Blake2State;
    // Plain assignment is enough, since the state holds its data inline; wide and digestLength
    // travel with it.
    if (c) *c = *s;
    return c;
}

void blake2Free(Blake2State *s) noexcept {
    if (!s) return;
    OPENSSL_cleanse(s, sizeof *s);
    delete s;
}

// ---- HMAC ----------------------------------------------------------------------------------

namespace {

struct MacRow {
    const char *digest;       // libcrypto digest name, null for a kind the kit refuses
    size_t length;
    uint64_t block;           // the key block the inner hash absorbs first
    uint64_t maxInput;        // bytes the hash accepts in total, key block included
};

// SHA-256 and its relatives record the message length as a 64-bit count of bits; 2^61 - 1 bytes is
// 2^64 - 8 bits, the last whole byte count that fits.
constexpr uint64_t kLimit61 = (uint64_t{1} << 61) - 1;
constexpr uint64_t kNoLimit = ~uint64_t{0};

// Indexed by the MacKind value, so the two null rows must stay to keep Blake2b32, number 12, on
// "BLAKE2B-512". They still carry a length, which macDigestLength returns.
const MacRow kMacRows[14] = {
    {"MD5", 16, 64, kLimit61}, {"SHA1", 20, 64, kLimit61}, {"SHA224", 28, 64, kLimit61},
    {"SHA256", 32, 64, kLimit61}, {"SHA384", 48, 128, kNoLimit}, {"SHA512", 64, 128, kNoLimit},
    {"SHA3-224", 28, 144, kNoLimit}, {"SHA3-256", 32, 136, kNoLimit}, {"SHA3-384", 48, 104, kNoLimit},
    {"SHA3-512", 64, 72, kNoLimit}, {"BLAKE2S-256", 32, 64, kNoLimit}, {nullptr, 32, 64, kNoLimit},
    {"BLAKE2B-512", 64, 128, kNoLimit}, {nullptr, 64, 128, kNoLimit},
};

const MacRow *macRow(MacKind kind) noexcept {
    auto i = static_cast<unsigned>(kind);
    return i < 14 && kMacRows[i].digest ? &kMacRows[i] : nullptr;
}

}  // namespace

struct MacState {
    EVP_MAC_CTX *ctx;
    MacKind kind;
    uint64_t total;   // bytes fed so far, key block included
};

size_t macDigestLength(MacKind kind) noexcept {
    auto i = static_cast<unsigned>(kind);
    return i < 14 ? kMacRows[i].length : 0;
}

Result macCreate(MacKind kind, const uint8_t *key, uint32_t keyLen, MacState **out) noexcept {
    *out = nullptr;
    const MacRow *row = macRow(kind);
    if (!row) return InvalidAlgorithm;
    EVP_MAC *mac = library().hmac;
    if (!mac) return OutOfMemory;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) return OutOfMemory;
    // The length 0 makes libcrypto measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(row->digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key still needs a non-null pointer.
    static const uint8_t kEmpty[1] = {0};
    if (!EVP_MAC_init(ctx, keyLen ? key : kEmpty, keyLen, params)) {
        EVP_MAC_CTX_free(ctx);
        return OutOfMemory;
    }
    // The count starts at one key block, 64 for SHA256, because HMAC's inner hash absorbs that
    // before any message.
    auto *s = new (std::nothrow) MacState{ctx, kind, row->block};
    if (!s) {
        EVP_MAC_CTX_free(ctx);
        return OutOfMemory;
    }
    *out = s;
    return Success;
}

Result macUpdate(MacState *s, const uint8_t *data, uint32_t len) noexcept {
    const MacRow *row = macRow(s->kind);
    // The first comparison catches a sum that wraps past 64 bits. The check comes before the feed,
    // so a refused update leaves the state as it was. row is not null, as macCreate accepts only
    // kinds that have one.
    if (row->maxInput != kNoLimit && (s->total + len < s->total || s->total + len > row->maxInput))
        return MaximumLengthExceeded;
    if (!EVP_MAC_update(s->ctx, data, len)) return OutOfMemory;
    // Counted only after libcrypto has accepted the bytes.
    s->total += len;
    return Success;
}

Result macFinish(MacState *s, uint8_t *out) noexcept {
    // Finishing a duplicate leaves the running state open for more updates and further digests.
    EVP_MAC_CTX *tmp = EVP_MAC_CTX_dup(s->ctx);
    if (!tmp) return OutOfMemory;
    size_t n = 0;
    int ok = EVP_MAC_final(tmp, out, &n, macDigestLength(s->kind));
    EVP_MAC_CTX_free(tmp);
    return ok ? Success : OutOfMemory;
}

MacState *macCopy(const MacState *s) noexcept {
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_dup(s->ctx);
    if (!ctx) return nullptr;
    auto *c = new (std::nothrow) MacState{ctx, s->kind, s->total};
    if (!c) EVP_MAC_CTX_free(ctx);
    return c;
}

void macFree(MacState *s) noexcept {
    if (!s) return;
    EVP_MAC_CTX_free(s->ctx);
    delete s;
}

// Runs create, update and finish in turn and stops at the first failure. Once macCreate has
// succeeded, the state is freed on both outcomes.
Result macCompute(MacKind kind, uint8_t *out, const uint8_t *key, uint32_t keyLen, const uint8_t *msg,
                  uint32_t msgLen) noexcept {
    MacState *s = nullptr;
    Result r = macCreate(kind, key, keyLen, &s);
    if (r != Success) return r;
    r = macUpdate(s, msg, msgLen);
    if (r == Success) r = macFinish(s, out);
    macFree(s);
    return r;
}

}  // namespace kv::hashkit

extern "C" void _KvMem_UseRawAllocatorForCrypto(void) noexcept {
    // Fails harmlessly once libcrypto has allocated; the first caller in the process wins,
    // and every caller asks for the same functions.
    static const bool done = [] {
        CRYPTO_set_mem_functions(kv::hashkit::rawMalloc, kv::hashkit::rawRealloc, kv::hashkit::rawFree);
        return true;
    }();
    (void)done;
}
