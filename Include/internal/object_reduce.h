// Include/internal/object_reduce.h: pickling support every object inherits from object
// (Objects/object_reduce.cpp). All return a new reference, or null / -1 with an error set.
#pragma once

#include "object.h"

extern "C" {
KV_EXPORT KvObject *_KvImport_Copyreg(void) noexcept;
/// The class's __slotnames__ (own dict, else computed by copyreg._slotnames): a list or None.
KV_EXPORT KvObject *_KvType_GetSlotNames(KvTypeObject *cls) noexcept;
/// The default state: None, the instance dict, or (dict or None, slot values). `required`
/// refuses objects whose native data the state could not carry.
KV_EXPORT KvObject *_KvObject_GetStateDefault(KvObject *obj, int required) noexcept;
KV_EXPORT KvObject *_KvObject_CallGetState(KvObject *obj, int required) noexcept;
KV_EXPORT KvObject *_KvObject_GetState(KvObject *obj) noexcept;
/// args and kwargs from __getnewargs_ex__ / __getnewargs__ (both null when neither exists).
KV_EXPORT int _KvObject_GetNewArguments(KvObject *obj, KvObject **args, KvObject **kwargs) noexcept;
KV_EXPORT int _KvObject_GetItemsIterators(KvObject *obj, KvObject **listitems, KvObject **dictitems) noexcept;
KV_EXPORT KvObject *_KvObject_ReduceNewObj(KvObject *obj) noexcept;
KV_EXPORT KvObject *_KvObject_CommonReduce(KvObject *self, int protocol) noexcept;
KV_EXPORT KvObject *_KvObject_ReduceEx(KvObject *self, int protocol) noexcept;
/// The three methods of object.
KV_EXPORT KvObject *_KvObject_ReduceExMethod(KvObject *self, KvObject *protocol) noexcept;
KV_EXPORT KvObject *_KvObject_ReduceMethod(KvObject *self, KvObject *unused) noexcept;
KV_EXPORT KvObject *_KvObject_GetStateMethod(KvObject *self, KvObject *unused) noexcept;
}
