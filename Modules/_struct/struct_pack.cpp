// Modules/_struct/struct_pack.cpp: the loops that walk a compiled format's item runs to pack values
// into a record and to unpack a record into a tuple, with the byte-string ("s") and
// length-prefixed ("p") fields that have no per-item routine.
// The caller holds the layout, so a value that re-initialises the Struct cannot pull the
// runs or the record size out from under the loop.

#include "struct_internal.h"

#include <algorithm>
#include <cstring>

namespace kv::structmod {
namespace {

/// The bytes of an "s" or "p" value: bytes, bytearray or a subclass of either.
bool byteStringValue(KvObject *v, const char **data, Kv_ssize_t *n) noexcept {
    if (KvBytes_Check(v)) {
        *data = KvBytes_AS_STRING(v);
        *n = KvBytes_GET_SIZE(v);
        return true;
    }
    if (KvByteArray_Check(v)) {
        *data = KvByteArray_AS_STRING(v);
        *n = KvByteArray_GET_SIZE(v);
        return true;
    }
    return false;
}

}  // namespace

int packValues(StructModuleState *st, const Layout *layout, KvObject *const *values, char *dest) noexcept {
    // Pad bytes, alignment gaps and the unused tail of string fields read as zero.
    std::memset(dest, 0, static_cast<size_t>(layout->size));
    Kv_ssize_t next = 0;
    for (const ItemRun *run = layout->runs; run->entry; ++run) {
        const CodeEntry *e = run->entry;
        char *p = dest + run->offset;
        for (Kv_ssize_t k = 0; k < run->repeat; ++k, p += run->size) {
            KvObject *v = values[next++];
            char code = e->code[0];
            if (code == 's' || code == 'p') {
                const char *data;
                Kv_ssize_t n;
                if (!byteStringValue(v, &data, &n)) {
                    KvErr_SetString(st->error_class, code == 's' ? "argument for 's' must be a bytes object"
                                                                 : "argument for 'p' must be a bytes object");
                    return -1;
                }
                if (code == 's') {
                    std::memcpy(p, data, static_cast<size_t>(std::min(n, run->size)));
                } else if (run->size > 0) {
                    n = std::min(n, run->size - 1);
                    std::memcpy(p + 1, data, static_cast<size_t>(n));
                    *p = static_cast<char>(std::min<Kv_ssize_t>(n, 255));
                }
                continue;
            }
            if (e->pack(st, p, v, e) < 0) {
                if (KvLong_Check(v) && KvErr_ExceptionMatches(KvExc_OverflowError))
                    KvErr_SetString(st->error_class, "int too large to convert");
                return -1;
            }
        }
    }
    return 0;
}

KvObject *unpackValues(StructModuleState *st, const Layout *layout, const char *src) noexcept {
    KvObject *result = KvTuple_New(layout->item_count);
    if (!result) return nullptr;
    Kv_ssize_t next = 0;
    for (const ItemRun *run = layout->runs; run->entry; ++run) {
        const CodeEntry *e = run->entry;
        const char *p = src + run->offset;
        for (Kv_ssize_t k = 0; k < run->repeat; ++k, p += run->size) {
            KvObject *v;
            char code = e->code[0];
            if (code == 's') {
                v = KvBytes_FromStringAndSize(p, run->size);
            } else if (code == 'p') {
                Kv_ssize_t n = run->size > 0 ? std::min<Kv_ssize_t>(static_cast<unsigned char>(*p), run->size - 1) : 0;
                v = KvBytes_FromStringAndSize(p + 1, n);
            } else {
                if ((code == 'F' || code == 'D') && warnDeprecatedCode(code) < 0) {
                    Kv_DECREF(result);
                    return nullptr;
                }
                v = e->unpack(st, p, e);
            }
            if (!v) {
                Kv_DECREF(result);
                return nullptr;
            }
            KvTuple_SET_ITEM(result, next++, v);
        }
    }
    return result;
}

}  // namespace kv::structmod
