// Objects/bytes_writer.cpp: builds a bytes (or bytearray) result of open size: small results in an
// inline array, larger ones in a bytes (or bytearray) object that becomes the result itself, so a
// bytearray result grows and shrinks by the bytearray's own rule.
// Invariant: wr_size <= capacity after every successful operation.

#include <cstring>

#include "Kavrel.h"
#include "internal/bytes.h"
#include "internal/freelist.h"
#include "internal/state.h"

// Collects output bytes whose final length isn't known in advance and turns them into one bytes or
// bytearray object. A record starts on its inline array and moves once to a heap object when a
// request passes the inline limit; from then on that object is the storage and usually becomes the
// result. Growth calls go through ensureCapacity before wr_size changes, so a failed call leaves
// the count as it was. The finish calls and discard use up the writer, so it must not be touched
// afterwards.
struct KvBytesWriter {
    char small_buffer[256];
    KvObject *wr_obj;
    Kv_ssize_t wr_size;
    int32_t wr_to_bytearray;
    int32_t wr_overalloc;
};

namespace kv {
namespace {

// The inline array counts as holding at most 255 bytes.
constexpr Kv_ssize_t kSmallCapacity = 255;

KvFreeList *writerFreeList() noexcept { return &_KvInterpreterState_GET()->freelists.bytes_writers; }

// Gives back the record alone; wr_obj must already be released or handed to the caller.
void releaseRecord(KvBytesWriter *w) noexcept {
    if (!freeListPush(writerFreeList(), w, 1)) KvMem_Free(w);
}

Kv_ssize_t capacity(KvBytesWriter *w) noexcept { return w->wr_obj ? KV_SIZE(w->wr_obj) : kSmallCapacity; }

// The address is good only until the next growth, which may move the bytes from the inline array
// to an object or reallocate that object.
char *dataStart(KvBytesWriter *w) noexcept {
    if (!w->wr_obj) return w->small_buffer;
    return w->wr_to_bytearray ? KvByteArray_AS_STRING(w->wr_obj) : KvBytes_AS_STRING(w->wr_obj);
}

// New storage of exactly `size` bytes, of the result's type.
KvObject *newStorage(KvBytesWriter *w, Kv_ssize_t size) noexcept {
    if (w->wr_to_bytearray) return KvByteArray_FromStringAndSize(nullptr, size);
    return _KvBytes_AllocRaw(static_cast<size_t>(size));
}


int ensureCapacity(KvBytesWriter *w, Kv_ssize_t size, bool grow) noexcept {
    if (size <= capacity(w)) return 0;
    // Asks for half as much again so that repeated small appends don't reallocate each time: a
    // request for 300 reserves 450. Near INT64_MAX the sum would overflow, so the exact size is
    // used.
    if (grow && w->wr_overalloc && size <= INT64_MAX - size / 2) size += size / 2;
    if (w->wr_obj) {
        if (w->wr_to_bytearray) return _KvByteArray_ResizeCore(w->wr_obj, size);
        // The variant that keeps the object on failure, so wr_obj stays valid and the writer can
        // still be discarded.
        return _KvBytes_ResizeKeepOnError(&w->wr_obj, size);
    }
    KvObject *obj = newStorage(w, size);
    if (!obj) return -1;
    // Must be set before the copy, because dataStart picks the destination by looking at wr_obj.
    w->wr_obj = obj;
    if (grow) std::memcpy(dataStart(w), w->small_buffer, static_cast<size_t>(w->wr_size));
    return 0;
}

KvBytesWriter *allocWriter(Kv_ssize_t size, int to_bytearray) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "size must be >= 0");
        return nullptr;
    }
    KvBytesWriter *w = static_cast<KvBytesWriter *>(freeListPop(writerFreeList()));
    if (!w) {
        w = static_cast<KvBytesWriter *>(KvMem_Malloc(sizeof(KvBytesWriter)));
        if (!w) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    // A record from the free list still carries its last user's values, so the four fields are set
    // again here.
    w->wr_obj = nullptr;
    w->wr_size = 0;
    w->wr_to_bytearray = to_bytearray;
    w->wr_overalloc = !to_bytearray;
    // A size known at creation is reserved exactly: 300 gives 300, not 450.
    if (size > kSmallCapacity && ensureCapacity(w, size, false) < 0) {
        releaseRecord(w);
        return nullptr;
    }
    w->wr_size = size;
    return w;
}

KvObject *finishCore(KvBytesWriter *w, Kv_ssize_t size) noexcept {
    KvObject *result;
    if (w->wr_to_bytearray) {
        // Always a new bytearray: the storage itself, cut to size by the bytearray's rule.
        if (!w->wr_obj) {
            result = KvByteArray_FromStringAndSize(w->small_buffer, size);
        } else {
            result = w->wr_obj;
            // Storage can be longer than the requested size after overallocation or a shrink, so
            // it is cut here; on failure the result is null.
            if (size != KV_SIZE(result) && _KvByteArray_ResizeCore(result, size) < 0) Kv_CLEAR(result);
        }
        releaseRecord(w);
        return result;
    }
    if (size == 0) {
        Kv_XDECREF(w->wr_obj);
        result = KvBytes_FromStringAndSize(nullptr, 0);
    } else if (w->wr_obj) {
        // A single byte is copied out so that the shared one-byte object is returned and the
        // storage is freed.
        if (size == 1) {
            result = _KvBytes_CopyFromData(KvBytes_AS_STRING(w->wr_obj), 1);
            Kv_DECREF(w->wr_obj);
        } else {
            result = w->wr_obj;
            if (size != KV_SIZE(result) && _KvBytes_Resize(&result, size) < 0) result = nullptr;
        }
    } else {
        result = _KvBytes_CopyFromData(w->small_buffer, size);
    }
    releaseRecord(w);
    return result;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KvBytesWriter *KvBytesWriter_Create(Kv_ssize_t size) noexcept { return allocWriter(size, 0); }
KvBytesWriter *_KvBytesWriter_CreateByteArray(Kv_ssize_t size) noexcept { return allocWriter(size, 1); }

void KvBytesWriter_Discard(KvBytesWriter *w) noexcept {
    if (!w) return;
    Kv_XDECREF(w->wr_obj);
    releaseRecord(w);
}

void *KvBytesWriter_GetData(KvBytesWriter *w) noexcept { return dataStart(w); }
Kv_ssize_t KvBytesWriter_GetSize(KvBytesWriter *w) noexcept { return w->wr_size; }

int KvBytesWriter_Resize(KvBytesWriter *w, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "size must be >= 0");
        return -1;
    }
    // Shrinking only lowers wr_size; the storage keeps its length until the finish.
    if (size > w->wr_size && ensureCapacity(w, size, true) < 0) return -1;
    w->wr_size = size;
    return 0;
}

int KvBytesWriter_Grow(KvBytesWriter *w, Kv_ssize_t size) noexcept {
    if (size > 0 && w->wr_size > INT64_MAX - size) {
        KvErr_NoMemory();
        return -1;
    }
    Kv_ssize_t newsize = w->wr_size + size;
    // Reached only with a negative size that takes away more than was written, such as -5 on a
    // writer holding 3.
    if (newsize < 0) {
        KvErr_SetString(KvExc_ValueError, "invalid size");
        return -1;
    }
    if (size > 0 && ensureCapacity(w, newsize, true) < 0) return -1;
    w->wr_size = newsize;
    return 0;
}

void *KvBytesWriter_GrowAndUpdatePointer(KvBytesWriter *w, Kv_ssize_t size, void *buf) noexcept {
    // The offset is taken before growing, since buf may point into storage that the growth
    // replaces.
    Kv_ssize_t pos = static_cast<char *>(buf) - dataStart(w);
    if (KvBytesWriter_Grow(w, size) < 0) return nullptr;
    return dataStart(w) + pos;
}

int KvBytesWriter_WriteBytes(KvBytesWriter *w, const void *bytes, Kv_ssize_t size) noexcept {
    if (size < 0) size = static_cast<Kv_ssize_t>(std::strlen(static_cast<const char *>(bytes)));
    Kv_ssize_t pos = w->wr_size;
    if (KvBytesWriter_Grow(w, size) < 0) return -1;
    // The source is read after the growth, so it must not lie inside the writer's own storage.
    if (size) std::memcpy(dataStart(w) + pos, bytes, static_cast<size_t>(size));
    return 0;
}

KvObject *KvBytesWriter_FinishWithSize(KvBytesWriter *w, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "size must be positive");
        KvBytesWriter_Discard(w);
        return nullptr;
    }
    // The limit is wr_size, not the reserved capacity, and a refused size still discards the
    // writer.
    if (size > w->wr_size) {
        KvErr_SetString(KvExc_ValueError, "size larger than allocated size");
        KvBytesWriter_Discard(w);
        return nullptr;
    }
    return finishCore(w, size);
}

KvObject *KvBytesWriter_Finish(KvBytesWriter *w) noexcept { return finishCore(w, w->wr_size); }

KvObject *KvBytesWriter_FinishWithPointer(KvBytesWriter *w, void *buf) noexcept {
    // A pointer before the start gives a negative size, which is refused there.
    return KvBytesWriter_FinishWithSize(w, static_cast<char *>(buf) - dataStart(w));
}

}  // extern "C"

Kv_ssize_t _KvBytesWriter_GetAllocated(KvBytesWriter *w) noexcept { return kv::capacity(w); }
