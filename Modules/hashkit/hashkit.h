// Modules/hashkit/hashkit.h: the streaming hash kit under the built-in digest modules.
// States are opaque and never hold Kavrel objects, so they can be used with the
// interpreter lock released. Updates take a 32-bit length; the callers split longer input.
// Finishing never changes a state: digests can be taken repeatedly and updates can follow.
#ifndef KV_HASHKIT_H
#define KV_HASHKIT_H

#include <cstddef>
#include <cstdint>

namespace kv::hashkit {

/// Result codes of the updates and of the HMAC operations.
enum Result : uint8_t {
    Success = 0,
    InvalidAlgorithm = 1,
    InvalidIndicatorLen = 2,
    MaximumLengthExceeded = 3,
    OutOfMemory = 4,
};

// ---- plain digests: MD5, SHA-1, SHA-2, SHA-3 and SHAKE ---------------------------------

enum class Algo : uint8_t {
    Md5, Sha1, Sha224, Sha256, Sha384, Sha512,
    Sha3_224, Sha3_256, Sha3_384, Sha3_512, Shake128, Shake256,
};

struct DigestState;

/// A fresh state, or null when memory runs out.
DigestState *digestCreate(Algo algo) noexcept;
Result digestUpdate(DigestState *s, const uint8_t *data, uint32_t len) noexcept;
/// Writes the digest of everything fed so far; `len` is the algorithm's digest length,
/// or any length for SHAKE. False only when memory runs out.
bool digestFinish(DigestState *s, uint8_t *out, size_t len) noexcept;
DigestState *digestCopy(const DigestState *s) noexcept;
void digestFree(DigestState *s) noexcept;

// ---- BLAKE2b and BLAKE2s ---------------------------------------------------------------

/// The full parameter block; salt and person are zero-padded to the variant's length.
struct Blake2Params {
    uint8_t digestLength;
    uint8_t keyLength;
    uint8_t fanout;
    uint8_t depth;
    uint32_t leafLength;
    uint64_t nodeOffset;
    uint8_t nodeDepth;
    uint8_t innerLength;
    bool lastNode;
    uint8_t salt[16];
    uint8_t person[16];
};

struct Blake2State;

/// `wide` picks BLAKE2b (64-byte words) over BLAKE2s. The key (keyLength bytes of params)
/// is absorbed as the first, zero-padded block. Null when memory runs out.
Blake2State *blake2Create(bool wide, const Blake2Params &params, const uint8_t *key) noexcept;
Result blake2Update(Blake2State *s, const uint8_t *data, uint32_t len) noexcept;
/// Writes digestLength bytes.
bool blake2Finish(Blake2State *s, uint8_t *out) noexcept;
Blake2State *blake2Copy(const Blake2State *s) noexcept;
void blake2Free(Blake2State *s) noexcept;

// ---- HMAC ------------------------------------------------------------------------------

/// The kinds of HMAC, numbered as the HMAC module's table numbers them.
enum class MacKind : uint8_t {
    Md5 = 0, Sha1 = 1, Sha2_224 = 2, Sha2_256 = 3, Sha2_384 = 4, Sha2_512 = 5,
    Sha3_224 = 6, Sha3_256 = 7, Sha3_384 = 8, Sha3_512 = 9,
    Blake2s32 = 10, Blake2s32Simd = 11, Blake2b32 = 12, Blake2b256Simd = 13,
};

struct MacState;

/// Result: Success with *out set, InvalidAlgorithm for a kind this kit does not offer,
/// OutOfMemory.
Result macCreate(MacKind kind, const uint8_t *key, uint32_t keyLen, MacState **out) noexcept;
Result macUpdate(MacState *s, const uint8_t *data, uint32_t len) noexcept;
Result macFinish(MacState *s, uint8_t *out) noexcept;
MacState *macCopy(const MacState *s) noexcept;
void macFree(MacState *s) noexcept;
/// One shot over key and message. OutOfMemory when the library fails.
Result macCompute(MacKind kind, uint8_t *out, const uint8_t *key, uint32_t keyLen,
                  const uint8_t *msg, uint32_t msgLen) noexcept;
/// Digest length of a kind.
size_t macDigestLength(MacKind kind) noexcept;

/// Hands libcrypto the runtime's raw allocator before its first allocation; every user of
/// libcrypto in the process calls this first (later calls do nothing).
void useRawAllocatorForCrypto() noexcept;

}  // namespace kv::hashkit

#endif  // KV_HASHKIT_H
