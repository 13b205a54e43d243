// tests/fuzz/marshal_fuzz.cpp: marshal data read back into objects (code objects
// included), and whatever comes out written again.

#include "harness.h"
#include "marshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    KvObject *value = KvMarshal_ReadObjectFromString(reinterpret_cast<const char *>(data), static_cast<Kv_ssize_t>(size));
    if (value == nullptr) {
        kvfuzz::clearError();
        return 0;
    }
    KvObject *again = KvMarshal_WriteObjectToString(value, 6);
    if (again == nullptr) kvfuzz::clearError();  // a recursive structure, for one
    Kv_XDECREF(again);
    Kv_DECREF(value);
    return 0;
}
