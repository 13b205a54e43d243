// Include/internal/blocks_output_buffer.h: the output collector of the streaming
// compression loops. A library that writes through a next-output pointer and a free-space
// count is handed successive blocks of one bytes writer on a fixed growth schedule, up to an
// optional exact limit; the result is the writer completed at the produced size. Everything
// is inline so that the runtime and each compression extension module compile their own copy.
// All operations need the interpreter lock: they allocate and set errors.
#pragma once

#include <stdint.h>

#include "Kavrel.h"

struct _BlocksOutputBuffer {
    KvBytesWriter *writer;
    int64_t capacity;     // sum of all block sizes handed out
    int64_t limit;        // maximum total output; negative: none
    int64_t block_count;  // blocks handed out so far
};

// Lets a library with a 32-bit free count work through a first block above 4 GiB.
struct _BlocksOutputWindow {
    int64_t left;           // bytes of the first block not yet offered
    uint8_t *next_start;    // where the next slice begins
};

// Growth steps: short outputs cost one small block, long ones few growths; no block
// exceeds 256 MiB, so each fits a 32-bit count.
static inline int64_t _BlocksOutputBuffer_BlockSize(int64_t index) noexcept {
    static const int32_t kSchedule[17] = {
        32 * 1024,        64 * 1024,        256 * 1024,       1024 * 1024,      4 * 1024 * 1024,
        8 * 1024 * 1024,  16 * 1024 * 1024, 16 * 1024 * 1024, 32 * 1024 * 1024, 32 * 1024 * 1024,
        32 * 1024 * 1024, 32 * 1024 * 1024, 64 * 1024 * 1024, 64 * 1024 * 1024, 128 * 1024 * 1024,
        128 * 1024 * 1024, 256 * 1024 * 1024};
    return kSchedule[index < 16 ? index : 16];
}

constexpr int64_t _BlocksOutputBuffer_MaxSize = INT64_MAX;
constexpr int64_t _BlocksOutputWindow_Slice = 4294967295LL;

static inline int64_t _BlocksOutputBuffer_BeginSized(_BlocksOutputBuffer *buffer, int64_t size,
                                                      void **next_out) noexcept {
    buffer->writer = KvBytesWriter_Create(size);
    if (!buffer->writer) return -1;
    buffer->capacity = size;
    buffer->limit = -1;
    buffer->block_count = 1;
    *next_out = KvBytesWriter_GetData(buffer->writer);
    return size;
}

static inline int64_t _BlocksOutputBuffer_Begin(_BlocksOutputBuffer *buffer, int64_t limit, void **next_out) noexcept {
    int64_t first = _BlocksOutputBuffer_BlockSize(0);
    int64_t size = (limit >= 0 && limit < first) ? limit : first;
    if (_BlocksOutputBuffer_BeginSized(buffer, size, next_out) < 0) return -1;
    buffer->limit = limit;
    return size;
}

static inline int64_t _BlocksOutputBuffer_Grow(_BlocksOutputBuffer *buffer, void **next_out, int64_t free) noexcept {
    // A block is added only when the previous one is full, so the output has no gaps.
    if (free != 0) {
        KvErr_SetString(KvExc_SystemError, "avail_out is non-zero in _BlocksOutputBuffer_Grow().");
        return -1;
    }
    int64_t size = _BlocksOutputBuffer_BlockSize(buffer->block_count);
    if (buffer->limit >= 0 && size > buffer->limit - buffer->capacity) size = buffer->limit - buffer->capacity;
    if (size > _BlocksOutputBuffer_MaxSize - buffer->capacity || KvBytesWriter_Grow(buffer->writer, size) < 0) {
        KvErr_SetString(KvExc_MemoryError, "Unable to allocate output buffer.");
        return -1;
    }
    buffer->capacity += size;
    buffer->block_count += 1;
    *next_out = static_cast<uint8_t *>(KvBytesWriter_GetData(buffer->writer)) + (buffer->capacity - size);
    return size;
}

static inline int64_t _BlocksOutputBuffer_UsedSize(const _BlocksOutputBuffer *buffer, int64_t free) noexcept {
    return buffer->capacity - free;
}

// Consumes the writer whatever the outcome.
static inline KvObject *_BlocksOutputBuffer_Complete(_BlocksOutputBuffer *buffer, int64_t free) noexcept {
    KvBytesWriter *w = buffer->writer;
    buffer->writer = nullptr;
    return KvBytesWriter_FinishWithSize(w, buffer->capacity - free);
}

static inline void _BlocksOutputBuffer_Discard(_BlocksOutputBuffer *buffer) noexcept {
    if (buffer->writer) KvBytesWriter_Discard(buffer->writer);
    buffer->writer = nullptr;
}

// slice_max is the library's largest free count; tests pass a smaller one.
static inline int64_t _BlocksOutputWindow_Begin(_BlocksOutputBuffer *buffer, _BlocksOutputWindow *window,
                                                int64_t size, void **next_out, uint32_t *free32,
                                                int64_t slice_max = _BlocksOutputWindow_Slice) noexcept {
    if (_BlocksOutputBuffer_BeginSized(buffer, size, next_out) < 0) return -1;
    int64_t slice = size < slice_max ? size : slice_max;
    *free32 = static_cast<uint32_t>(slice);
    window->left = size - slice;
    window->next_start = static_cast<uint8_t *>(*next_out) + slice;
    return size;
}

static inline int64_t _BlocksOutputWindow_Grow(_BlocksOutputBuffer *buffer, _BlocksOutputWindow *window,
                                               void **next_out, uint32_t *free32,
                                               int64_t slice_max = _BlocksOutputWindow_Slice) noexcept {
    if (window->left > 0) {
        int64_t slice = window->left < slice_max ? window->left : slice_max;
        *next_out = window->next_start;
        *free32 = static_cast<uint32_t>(slice);
        window->left -= slice;
        window->next_start += slice;
        return slice;
    }
    int64_t size = _BlocksOutputBuffer_Grow(buffer, next_out, 0);
    if (size < 0) return -1;
    *free32 = static_cast<uint32_t>(size);
    return size;
}

static inline KvObject *_BlocksOutputWindow_Complete(_BlocksOutputBuffer *buffer, _BlocksOutputWindow *window,
                                                     uint32_t free32) noexcept {
    return _BlocksOutputBuffer_Complete(buffer, static_cast<int64_t>(free32) + window->left);
}
