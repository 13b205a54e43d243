// Kavrel/codegen_growarray.cpp: the compiler's growable array.
// Invariant: items[0..allocated) exist and every item never written is all zero bytes.

#include "internal/codegen_growarray.h"

#include <string.h>

#include "errors.h"
#include "kvmem.h"

namespace kv {
namespace {

// Counts are int32 in the record and byte sizes int64: refuse anything that would not fit
// either, before any arithmetic can wrap.
bool byteSize(int64_t count, int64_t item_size, int64_t *out) {
    if (count < 0 || count > INT32_MAX || item_size < 0) return false;
    if (item_size != 0 && count > INT64_MAX / item_size) return false;
    *out = count * item_size;
    return static_cast<uint64_t>(*out) <= SIZE_MAX;
}

}  // namespace
}  // namespace kv

int _KvGrowArray_Reserve(KvGrowArray *array, int32_t index) noexcept {
    if (index < 0) {
        KvErr_NoMemory();
        return -1;
    }
    int64_t initial = array->initial_count;
    if (array->items == nullptr) {
        int64_t count = index < initial ? initial : initial + index;
        int64_t bytes = 0;
        if (!kv::byteSize(count, array->item_size, &bytes)) {
            KvErr_NoMemory();
            return -1;
        }
        void *items = KvMem_Calloc(static_cast<size_t>(count), static_cast<size_t>(array->item_size));
        if (items == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
        array->items = items;
        array->allocated = static_cast<int32_t>(count);
        return 0;
    }
    if (index < array->allocated) return 0;
    int64_t old_count = array->allocated;
    int64_t count = 2 * old_count;
    if (count <= index) count = initial + index;
    int64_t old_bytes = 0, bytes = 0;
    if (!kv::byteSize(old_count, array->item_size, &old_bytes) ||
        !kv::byteSize(count, array->item_size, &bytes)) {
        KvErr_NoMemory();
        return -1;
    }
    void *items = KvMem_Realloc(array->items, static_cast<size_t>(bytes));
    if (items == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    memset(static_cast<char *>(items) + old_bytes, 0, static_cast<size_t>(bytes - old_bytes));
    array->items = items;
    array->allocated = static_cast<int32_t>(count);
    return 0;
}
