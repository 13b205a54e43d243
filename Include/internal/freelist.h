// Include/internal/freelist.h: the interpreter's record of free lists of recycled objects.
// Recycled objects are chained through their first header word and keep a valid ob_type.
// A count of -1 marks a closed list; users compare counts unsigned, so it looks full.
#pragma once

#include <stdint.h>

#include "object.h"

typedef struct KvFreeList {
    void *head;
    int64_t count;
} KvFreeList;

#define KV_TUPLE_FREELIST_SIZES 20
#define KV_CFUNCTION_FREELIST_MAX 16

/// One per interpreter, in this field order.
typedef struct KvFreeLists {
    KvFreeList floats;
    KvFreeList complexes;
    KvFreeList ints;
    KvFreeList tuples[KV_TUPLE_FREELIST_SIZES];  // index i holds tuples of size i + 1
    KvFreeList lists;
    KvFreeList list_iters;
    KvFreeList tuple_iters;
    KvFreeList dicts;
    KvFreeList dictkeys;          // memory blocks (memory domain)
    KvFreeList slices;
    KvFreeList ranges;
    KvFreeList range_iters;
    KvFreeList contexts;
    KvFreeList async_gen_values;
    KvFreeList async_gen_asends;
    KvFreeList future_iters;
    KvFreeList mem_chunks;        // raw-domain blocks; drained only when finalising
    KvFreeList unicode_writers;   // memory blocks (memory domain)
    KvFreeList bytes_writers;     // memory blocks (memory domain)
    KvFreeList cfunctions;        // built-in functions without a defining class
    KvFreeList cmethods;          // built-in functions with a defining class
    KvFreeList bound_methods;
} KvFreeLists;

KV_BEGIN_DECLS

/// Empties every list of the record. With is_finalizing set, also the raw chunks, and
/// every list is closed (count -1) afterwards. May deallocate heap types.
KV_EXPORT void _KvObject_DrainFreeLists(KvFreeLists *freelists, int is_finalizing) KV_NOEXCEPT;

KV_END_DECLS

#ifdef __cplusplus
namespace kv {

/// Pops a recycled object or returns null. The caller re-initialises it (the count
/// word must be reset and reported to the reference tracer via _Kv_NewReference).
inline void *freeListPop(KvFreeList *fl) noexcept {
    void *item = fl->head;
    if (item) {
        fl->head = *static_cast<void **>(item);
        fl->count--;
    }
    return item;
}
/// Pushes unless the list holds `limit` items or is closed; returns whether it took it.
inline bool freeListPush(KvFreeList *fl, void *item, int64_t limit) noexcept {
    if (static_cast<uint64_t>(fl->count) >= static_cast<uint64_t>(limit)) return false;
    *static_cast<void **>(item) = fl->head;
    fl->head = item;
    fl->count++;
    return true;
}

}  // namespace kv
#endif
