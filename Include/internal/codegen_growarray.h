// Include/internal/codegen_growarray.h: the compiler's growable array (instruction records,
// label maps, pre-compilation stacks). Stand-alone so that every compiler header can use it.
#pragma once

#include <stdint.h>

#include "object.h"

KV_BEGIN_DECLS

/// Zero-filled array that only grows. `items` is null until the first reservation; every
/// item beyond those ever written stays zero.
typedef struct KvGrowArray {
    void *items;            // allocated with KvMem_Calloc / KvMem_Realloc
    int32_t allocated;      // items allocated
    int64_t item_size;      // bytes per item
    int32_t initial_count;  // size of the first allocation
} KvGrowArray;

/// Makes sure item `index` exists. 0, or -1 with MemoryError (the array then keeps its old
/// items and count). `index` must not be negative.
KV_EXPORT int _KvGrowArray_Reserve(KvGrowArray *array, int32_t index) KV_NOEXCEPT;

KV_END_DECLS
