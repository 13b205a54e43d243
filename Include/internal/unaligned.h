// Include/internal/unaligned.h: loads and stores of a value at any byte address, for
// records whose fields need not be aligned (buffers, packed records, object members).
#pragma once

#include <cstring>

namespace kv {

template <class T>
T load(const char *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(char *p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace kv
