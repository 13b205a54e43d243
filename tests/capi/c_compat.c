/* tests/capi/c_compat.c: the umbrella header must compile as C. */
#include "Kavrel.h"

int kv_c_compat_probe(void) {
    KvObject *none = Kv_None;
    Kv_INCREF(none);
    Kv_DECREF(none);
    return (int)sizeof(KvTypeObject);
}
