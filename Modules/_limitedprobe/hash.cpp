// Modules/_limitedprobe/hash.cpp: hashing a byte buffer with the runtime's configured function.
#include "limitedprobe.h"

namespace {

// Passes a buffer and its full length to Kv_HashBuffer, so zero bytes inside the data are hashed
// like others, and returns the hash as an int object.
KvObject *hash_buffer(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "y#", &data, &size)) return nullptr;
    return KvLong_FromLongLong(Kv_HashBuffer(data, size));
}

KvMethodEntry hashMethods[] = {
    {"hash_buffer", KV_CFUNC(hash_buffer), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_hash(KvObject *m) noexcept { return KvModule_AddFunctions(m, hashMethods) < 0 ? -1 : 0; }
