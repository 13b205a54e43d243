// Include/internal/hash.h: start-up of the hash secret.
#pragma once

#include <cstdint>

namespace kv {
/// Fills the hash secret once per process: from the seed when use_hash_seed is set
/// (a zero seed gives an all-zero secret), else from the system's random source.
/// Call it before anything is hashed: once a keyed hash has been computed the secret
/// stays as it is (cached str hashes depend on it) and this call only marks it final.
/// 0, or -1 when the random source failed (start-up reports
/// "failed to get random numbers to initialize Kavrel" from "_Kv_HashRandomization_Init").
int hashRandomizationInit(int use_hash_seed, uint32_t hash_seed) noexcept;
}  // namespace kv
