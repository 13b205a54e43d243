// Kavrel/kvhash.cpp: the keyed byte hash (SipHash-1-3), the numeric and pointer
// hashes, the per-process hash secret and the random-byte service.
// The value -1 is the error result of every hash slot, so no function here returns it.

#include "kvhash.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "Kavrel.h"
#include "internal/hash.h"

#include "winapi.h"

// Computes hash values for byte buffers, pointers and floating-point numbers, and supplies random
// bytes from the Windows system generator. Kv_HashBuffer goes through hashFuncRecord to
// _KvHash_SecretSipHash, which takes its key from this secret and runs SipHash-1-3 over the data.
// hashRandomizationInit has to run before the first keyed hash to have an effect, because after
// that hash it leaves the secret as it is. Kv_HashBuffer, Kv_HashPointer and _Kv_HashDouble return
// -2 where the result would be -1.
_Kv_HashSecret_t _Kv_HashSecret = {};

namespace kv {
namespace {

// The count must lie between 1 and 63; at 0 the right shift would be by the full 64 bits, which is
// undefined.
inline uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) noexcept {
        // SipHash mixes a word into v3 before the rounds and into v0 after them. The single round
        // between is the 1 in SipHash-1-3.
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

KvHashFuncRecord hashFuncRecord = {_KvHash_SecretSipHash, "siphash13", 64, 128};

// Rotates left by `e` within the 61-bit modulus: multiplies by 2^e modulo P.
inline Kv_uhash_t rotl61(Kv_uhash_t h, int e) noexcept {
    return ((h << e) & KV_NUMHASH_MODULUS) | (h >> (KV_NUMHASH_BITS - e));
}

// BCryptGenRandom takes a 32-bit length, so a larger request is served in pieces of at most
// 0xFFFFFFFF bytes. With raise false a failure sets no exception, which is how
// hashRandomizationInit calls it.
int fillRandom(void *buffer, Kv_ssize_t size, bool raise) noexcept {
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        uint32_t chunk = size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
        int32_t status = kv::win::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            if (raise) KvErr_SetString(KvExc_OSError, "failed to get random numbers");
            return -1;
        }
        p += chunk;
        size -= chunk;
    }
    return 0;
}

bool secretInitialized = false;
// Set by the first keyed hash: from then on cached hashes depend on the secret, so it
// must not change any more (a late initialisation keeps the current secret).
std::atomic<bool> secretUsed{false};

}  // namespace

// The first successful call settles the secret; later calls return 0 whatever seed they ask for.
// If the random fill fails, secretInitialized stays false and the call can be repeated.
int hashRandomizationInit(int use_hash_seed, uint32_t hash_seed) noexcept {
    if (secretInitialized) return 0;
    if (secretUsed) {
        secretInitialized = true;
        return 0;
    }
    if (use_hash_seed && hash_seed != 0) {
        _KvRandom_FillHashSecretFromSeed(hash_seed);
    } else if (use_hash_seed) {
        std::memset(&_Kv_HashSecret, 0, sizeof(_Kv_HashSecret));
    } else if (fillRandom(&_Kv_HashSecret, sizeof(_Kv_HashSecret), false) < 0) {
        return -1;
    }
    secretInitialized = true;
    return 0;
}

}  // namespace kv

Kv_hash_t _KvHash_SipHash13Bytes(uint64_t k0, uint64_t k1, const void *src, Kv_ssize_t len) noexcept {
    kv::SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                   k1 ^ 0x7465646279746573ull};
    auto *in = static_cast<const unsigned char *>(src);
    Kv_ssize_t n = len;
    while (n >= 8) {
        uint64_t m;
        std::memcpy(&m, in, 8);  // little-endian host
        s.absorb(m);
        in += 8;
        n -= 8;
    }
    // The last word carries the length modulo 256 in its top byte, so inputs that differ only in
    // trailing zero bytes absorb different words. An 11-byte input absorbs one full word, then one
    // with the last three bytes at the bottom and 11 at the top.
    uint64_t b = static_cast<uint64_t>(len & 0xFF) << 56;
    switch (n) {   // the 0 to 7 bytes left, in the same little-endian order
    case 7: b |= static_cast<uint64_t>(in[6]) << 48; [[fallthrough]];
    case 6: b |= static_cast<uint64_t>(in[5]) << 40; [[fallthrough]];
    case 5: b |= static_cast<uint64_t>(in[4]) << 32; [[fallthrough]];
    case 4: b |= static_cast<uint64_t>(in[3]) << 24; [[fallthrough]];
    case 3: b |= static_cast<uint64_t>(in[2]) << 16; [[fallthrough]];
    case 2: b |= static_cast<uint64_t>(in[1]) << 8; [[fallthrough]];
    case 1: b |= static_cast<uint64_t>(in[0]); [[fallthrough]];
    default: break;
    }
    s.absorb(b);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return static_cast<Kv_hash_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

Kv_hash_t _KvHash_SecretSipHash(const void *src, Kv_ssize_t len) noexcept {
    // Set once: a locked exchange on every hash costs more than the rest of a short key's.
    if (!kv::secretUsed.load(std::memory_order_relaxed)) kv::secretUsed.store(true);
    uint64_t k0, k1;
    std::memcpy(&k0, _Kv_HashSecret.uc, 8);
    std::memcpy(&k1, _Kv_HashSecret.uc + 8, 8);
    return _KvHash_SipHash13Bytes(k0, k1, src, len);
}

KvHashFuncRecord *KvHash_GetFuncDef(void) noexcept { return &kv::hashFuncRecord; }

Kv_hash_t Kv_HashBuffer(const void *ptr, Kv_ssize_t len) noexcept {
    // An empty buffer skips the keyed function, so it does not mark the secret as used.
    if (len == 0) return 0;
    Kv_hash_t h = kv::hashFuncRecord.hash_function(ptr, len);
    return h == -1 ? -2 : h;
}

Kv_hash_t Kv_HashPointer(const void *ptr) noexcept {
    uint64_t y = reinterpret_cast<uintptr_t>(ptr);
    // Aligned addresses have low bits that are mostly zero. Rotating by four moves them to the top
    // without losing any: 0x1230 becomes 0x123.
    y = (y >> 4) | (y << 60);
    Kv_hash_t h = static_cast<Kv_hash_t>(y);
    return h == -1 ? -2 : h;
}

Kv_hash_t KvObject_GenericHash(KvObject *obj) noexcept { return Kv_HashPointer(obj); }

Kv_hash_t _Kv_HashDouble(KvObject *inst, double v) noexcept {
    // A NaN is not equal even to itself, so it may hash by identity; one shared value would crowd
    // all NaNs into the same place of a hash table.
    if (std::isnan(v)) return Kv_HashPointer(inst);
    if (std::isinf(v)) return v > 0 ? KV_NUMHASH_INF : -KV_NUMHASH_INF;
    int e;
    double m = std::frexp(std::fabs(v), &e);
    Kv_uhash_t x = 0;
    // Takes the fraction 28 bits at a time, 268435456 being 2^28. For 1.0, frexp gives 0.5 with e
    // = 1, and one pass leaves x = 2^27 and e = -27.
    while (m != 0.0) {
        x = ((x << 28) & KV_NUMHASH_MODULUS) | (x >> (KV_NUMHASH_BITS - 28));
        m *= 268435456.0;
        e -= 28;
        double y = std::floor(m);
        m -= y;
        x += static_cast<Kv_uhash_t>(y);
        if (x >= KV_NUMHASH_MODULUS) x -= KV_NUMHASH_MODULUS;
    }
    // The remainder of a negative number is not positive in C++, so a negative e is folded into 0
    // to 60 by hand. For 1.0, -27 gives 60 - 26 = 34; 2^27 rotated by 34 is 2^61, which is 1 in
    // this modulus, so 1.0 hashes to 1.
    int r = e >= 0 ? e % KV_NUMHASH_BITS : KV_NUMHASH_BITS - 1 - ((-1 - e) % KV_NUMHASH_BITS);
    if (r) x = kv::rotl61(x, r);
    Kv_hash_t h = static_cast<Kv_hash_t>(x);
    if (v < 0) h = -h;
    return h == -1 ? -2 : h;
}

// A linear congruential generator, so equal seeds give equal secrets. Seed 1 makes x 2745024, and
// its bits 16 to 23 give 41 as the first byte.
void _KvRandom_FillHashSecretFromSeed(uint32_t seed) noexcept {
    uint32_t x = seed;
    for (size_t i = 0; i < sizeof(_Kv_HashSecret); ++i) {
        x = x * 214013u + 2531011u;
        _Kv_HashSecret.uc[i] = static_cast<unsigned char>((x >> 16) & 0xFF);
    }
}

int _KvOS_URandom(void *buffer, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "negative argument not allowed");
        return -1;
    }
    if (size == 0) return 0;
    return kv::fillRandom(buffer, size, true);
}

int _KvOS_URandomNonblock(void *buffer, Kv_ssize_t size) noexcept { return _KvOS_URandom(buffer, size); }
