// tests/fuzz/marshal_fuzz.cpp: marshal data read back into objects (code objects
// included), and whatever comes out written again.

#include "harness.h"
#include "marshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    KvObject *value = KvMarshal_ReadObjectFromString(reinterpret_cast<const char *>(data), static_cast<Kv_ssize_t>(size));
    if (value == nullptr) {
        // Damaged data raises what a reader of bad data raises; SystemError means the reader
        // handed the damage on to code that trusts its callers.
        if (KvErr_ExceptionMatches(KvExc_SystemError)) kvfuzz::finding("SystemError from marshal data");
        kvfuzz::clearError();
        return 0;
    }
    KvObject *again = KvMarshal_WriteObjectToString(value, 6);
    if (again == nullptr) kvfuzz::clearError();  // a recursive structure, for one
    Kv_XDECREF(again);
    Kv_DECREF(value);
    return 0;
}
