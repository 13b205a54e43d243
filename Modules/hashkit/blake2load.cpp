// Modules/hashkit/blake2load.cpp: libb2 opened on the first BLAKE2 hash, not at start-up.
// libb2 brings the OpenMP runtime with it, and loading the two costs every process time
// that only a program hashing with BLAKE2 needs to spend. The kit calls these stand-ins
// under libb2's own names; each finds the real function on its first call. Without the
// library every call fails the way libb2 reports failure (-1).

#include <dlfcn.h>

#include <blake2.h>

namespace {

void *blake2Symbol(const char *name) noexcept {
    static void *const lib = dlopen("libb2.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? dlsym(lib, name) : nullptr;
}

}  // namespace

#define KV_BLAKE2_CALL(NAME, PARAMS, ARGS)                                                   \
    extern "C" [[gnu::visibility("hidden")]] int NAME PARAMS {                               \
        static const auto fn = reinterpret_cast<decltype(&::NAME)>(blake2Symbol(#NAME));     \
        return fn != nullptr ? fn ARGS : -1;                                                 \
    }

KV_BLAKE2_CALL(blake2b_init_param, (blake2b_state * S, const blake2b_param *P), (S, P))
KV_BLAKE2_CALL(blake2b_update, (blake2b_state * S, const uint8_t *in, size_t inlen), (S, in, inlen))
KV_BLAKE2_CALL(blake2b_final, (blake2b_state * S, uint8_t *out, size_t outlen), (S, out, outlen))
KV_BLAKE2_CALL(blake2s_init_param, (blake2s_state * S, const blake2s_param *P), (S, P))
KV_BLAKE2_CALL(blake2s_update, (blake2s_state * S, const uint8_t *in, size_t inlen), (S, in, inlen))
KV_BLAKE2_CALL(blake2s_final, (blake2s_state * S, uint8_t *out, size_t outlen), (S, out, outlen))

#undef KV_BLAKE2_CALL
