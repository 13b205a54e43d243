// Objects/pending_types.cpp: storage for exported objects whose own files have not
// landed yet, so that the library loads while subsystems arrive one by one. Each
// owner removes its line here when it defines the real object.

#include <cstdint>

#define KV_PENDING_OBJECT(name, size) \
    extern "C" __attribute__((visibility("default"), aligned(16))) unsigned char name[size] = {};

// numbers
KV_PENDING_OBJECT(KvLong_Type, 512)
KV_PENDING_OBJECT(KvBool_Type, 512)
KV_PENDING_OBJECT(KvFloat_Type, 512)
KV_PENDING_OBJECT(_Kv_TrueStruct, 64)
KV_PENDING_OBJECT(_Kv_FalseStruct, 64)
KV_PENDING_OBJECT(KvBytes_Type, 512)
// lists, sets, ranges, slices
KV_PENDING_OBJECT(KvList_Type, 512)
KV_PENDING_OBJECT(KvSet_Type, 512)
KV_PENDING_OBJECT(KvFrozenSet_Type, 512)
KV_PENDING_OBJECT(KvRange_Type, 512)
KV_PENDING_OBJECT(KvSlice_Type, 512)
KV_PENDING_OBJECT(_Kv_EllipsisObject, 64)
