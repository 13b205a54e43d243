// Modules/_apiprobe/hash.cpp: the hash area of _apiprobe: the description of the configured
// string hash, pointer hashing and the identity hash of objects.
#include "apiprobe.h"

namespace {

// Builds a types.SimpleNamespace with the attributes name, hash_bits and seed_bits. Any failure
// releases it and returns null.
KvObject *hash_getfuncdef(KvObject *, KvObject *) noexcept {
    KvHashFuncRecord *def = KvHash_GetFuncDef();
    KvObject *types = KvImport_ImportModule("types");
    if (!types) return nullptr;
    KvObject *result = KvObject_CallMethod(types, "SimpleNamespace", nullptr);
    Kv_DECREF(types);
    if (!result) return nullptr;
    struct {
        const char *name;
        KvObject *value;
    } fields[] = {{"name", KvUnicode_FromString(def->name)},
                  {"hash_bits", KvLong_FromLong(def->hash_bits)},
                  {"seed_bits", KvLong_FromLong(def->seed_bits)}};
    bool ok = true;
    for (auto &field : fields) {
        // All three values were created up front and each may be null. Once one step fails, ok
        // stops further attribute calls, but the loop goes on so that the remaining values are
        // still released.
        ok = ok && field.value && KvObject_SetAttrString(result, field.name, field.value) >= 0;
        Kv_XDECREF(field.value);
    }
    if (!ok) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

KvObject *hash_pointer(KvObject *, KvObject *arg) noexcept {
    void *ptr = KvLong_AsVoidPtr(arg);
    // The integer 0 converts to a null pointer legitimately, so null counts as an error only with
    // an exception pending.
    if (!ptr && KvErr_Occurred()) return nullptr;
    return KvLong_FromInt64(Kv_HashPointer(ptr));
}

KvObject *object_generichash(KvObject *, KvObject *arg) noexcept {
    // None stands for a null object pointer, which lets a test pass null to the hash function.
    return KvLong_FromInt64(KvObject_GenericHash(arg == Kv_None ? nullptr : arg));
}

KvMethodEntry hashMethods[] = {
    {"hash_getfuncdef", KV_CFUNC(hash_getfuncdef), METH_ZEROARGS, nullptr},
    {"hash_pointer", KV_CFUNC(hash_pointer), METH_ONEARG, nullptr},
    {"object_generichash", KV_CFUNC(object_generichash), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_hash(KvObject *m) noexcept { return KvModule_AddFunctions(m, hashMethods); }
