// Modules/_uuid/uuid_internal.h: what the parts of the _uuid extension share: the UUID
// object, the module state and the allocation of new UUID objects.
#ifndef KV_UUID_INTERNAL_H
#define KV_UUID_INTERNAL_H

#include "Kavrel.h"

#include <cstdint>

namespace kv::uuid {

struct UuidObject {
    KvObject ob_base;
    uint8_t uuid_bytes[16];   // big-endian, the order of the text form
    int64_t hash_cache;       // -1 until computed
    KvObject *is_safe;        // null: none given
    KvObject *weakrefs;       // in the free list: the next free object
};

constexpr int kFreeListMax = 32;
constexpr Kv_ssize_t kPoolSize = 256;

struct UuidModuleState {
    KvTypeObject *uuid_type;
    KvObject *safe_uuid_class;
    KvObject *max_uuid_int;
    KvObject *random_func;
    KvObject *random_request_size;
    KvObject *time_func;
    UuidObject *free_list;
    int32_t free_count;
    uint8_t random_pool[kPoolSize];
    Kv_ssize_t pool_position;
    int32_t pool_pid;
    uint64_t last_timestamp_ms;
    uint64_t last_counter;
    uint8_t v7_initialised;
};

extern KvModuleDef moduleDef;
extern KvType_Spec uuidSpec;

inline UuidObject *asUuid(KvObject *op) noexcept { return reinterpret_cast<UuidObject *>(op); }
inline UuidModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<UuidModuleState *>(KvModule_GetState(module));
}

/// A new object of `type` (the module's type or a subclass), its bytes zeroed.
KvObject *uuidAlloc(UuidModuleState *st, KvTypeObject *type) noexcept;
/// A new UUID of the module's own type holding these bytes.
KvObject *uuidFromBytes(UuidModuleState *st, const uint8_t bytes[16]) noexcept;

// Module functions (uuid_generate.cpp).
KvObject *uuid4Fn(KvObject *module, KvObject *) noexcept;
KvObject *uuid7Fn(KvObject *module, KvObject *) noexcept;
KvObject *uuidCreateFn(KvObject *module, KvObject *) noexcept;
KvObject *installHooksFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

}  // namespace kv::uuid

#endif
