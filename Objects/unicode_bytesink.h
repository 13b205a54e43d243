// Objects/unicode_bytesink.h: the growable byte buffer the encoders write into.
// Invariant: [data, data + used) holds the output; capacity never shrinks during a call.
#pragma once

#include <cstring>

#include "Kavrel.h"

namespace kv {

class ByteSink {
public:
    ByteSink() noexcept = default;
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;
    ~ByteSink() { KvMem_Free(data_); }

    /// Makes room for `n` more bytes; false with MemoryError when it cannot.
    [[nodiscard]] bool reserve(Kv_ssize_t n) noexcept {
        if (n <= capacity_ - used_) return true;
        if (n > KV_SSIZE_T_MAX - used_) {
            KvErr_NoMemory();
            return false;
        }
        Kv_ssize_t need = used_ + n;
        Kv_ssize_t cap = capacity_ + capacity_ / 2;
        if (cap < need || cap < 0) cap = need;
        char *p = static_cast<char *>(KvMem_Realloc(data_, static_cast<size_t>(cap) + 1));
        if (!p) {
            KvErr_NoMemory();
            return false;
        }
        data_ = p;
        capacity_ = cap;
        return true;
    }
    /// Appends without checking: the caller reserved the room.
    void put(char c) noexcept { data_[used_++] = c; }
    void put(const char *s, Kv_ssize_t n) noexcept {
        std::memcpy(data_ + used_, s, static_cast<size_t>(n));
        used_ += n;
    }
    [[nodiscard]] bool append(const char *s, Kv_ssize_t n) noexcept {
        if (!reserve(n)) return false;
        put(s, n);
        return true;
    }
    char *data() noexcept { return data_; }
    Kv_ssize_t size() const noexcept { return used_; }
    /// Hands the buffer (memory domain, NUL-terminated) to the caller.
    char *release() noexcept {
        if (!data_) data_ = static_cast<char *>(KvMem_Malloc(1));
        if (!data_) return nullptr;
        data_[used_] = 0;
        char *p = data_;
        data_ = nullptr;
        used_ = capacity_ = 0;
        return p;
    }

private:
    char *data_ = nullptr;
    Kv_ssize_t used_ = 0;
    Kv_ssize_t capacity_ = 0;
};

/// Encodes a str as UTF-8 into `out` under the handler (code, name); 0 or -1.
int encodeUTF8(KvObject *str, int *handler, const char *errors, ByteSink &out) noexcept;
/// Appends the backslash escapes (or "&#%d;" references) of str[start:end).
int writeBackslashReplace(ByteSink &out, KvObject *str, Kv_ssize_t start, Kv_ssize_t end) noexcept;
int writeXmlCharRef(ByteSink &out, KvObject *str, Kv_ssize_t start, Kv_ssize_t end) noexcept;
/// A new bytes object holding the sink's bytes, or null with the error set.
KvObject *bytesFromSink(ByteSink &out) noexcept;
KvObject *bytesFromData(const char *data, Kv_ssize_t size) noexcept;
/// The bytes of a bytes object; false when it is none (or bytes are not available).
bool bytesView(KvObject *obj, const char **data, Kv_ssize_t *size) noexcept;

}  // namespace kv
