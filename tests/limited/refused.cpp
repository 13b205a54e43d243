// tests/limited/refused.cpp: one use per case (KV_REFUSED_CASE) of something outside the limited
// interface. With Kv_LIMITED_INTERFACE defined every case must fail to compile; with
// KV_FULL_INTERFACE instead, the same case compiles, which shows that the switch is the cause.
#ifndef KV_FULL_INTERFACE
#define Kv_LIMITED_INTERFACE
#endif
#if KV_REFUSED_CASE == 4
#include "frameobject.h"
#endif
#include "Kavrel.h"

int refused_case(KvObject *o);
int refused_case(KvObject *o) {
#if KV_REFUSED_CASE == 1
    // A function of the full interface only.
    return KvUnstable_Object_IsUniquelyReferenced(o);
#elif KV_REFUSED_CASE == 2
    // A field of the type record, whose layout is the runtime's own.
    return Kv_TYPE(o)->tp_name[0];
#elif KV_REFUSED_CASE == 3
    // A layout macro of a concrete object.
    return KvTuple_GET_ITEM(o, 0) == o;
#elif KV_REFUSED_CASE == 4
    // A header outside the limited interface (included above).
    return KvFrame_Check(o);
#elif KV_REFUSED_CASE == 5
    // The part of the object header beyond the count and the type.
    return (int)o->ob_lifeflags;
#else
#error "unknown case"
#endif
}
