// Include/internal/alloc_guard.h: growth of standard containers on behalf of Kavrel code, with
// running out of memory reported as MemoryError instead of ending the process.
//
// The runtime is built without C++ exceptions, yet the standard containers still throw
// std::bad_alloc when they cannot get memory (and std::length_error past their largest size).
// Such a throw finds no handler and reaches std::terminate. A file that grows a container by an
// amount that Kavrel data decides is therefore compiled with exceptions (it is listed in
// KV_CXX_EXCEPTION_SOURCES in the top CMakeLists.txt) and does that growth inside
// kv::growOrNoMemory, where the exception ends. Nothing is thrown past the helper, so no
// exception reaches an exported function.
//
// The Windows stand-in layer reports running out of memory the Windows way, as an error number
// (ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, WSAENOBUFS), and sets no Kavrel exception: it
// uses kv::fitsInMemory and turns false into its own error.
#pragma once

#if !defined(__cpp_exceptions) && !defined(__EXCEPTIONS)
#error "a file that includes alloc_guard.h must be listed in KV_CXX_EXCEPTION_SOURCES"
#endif

#include <new>
#include <stdexcept>
#include <utility>

#include "Kavrel.h"

namespace kv {

/// Runs `grow`, which may grow standard containers. True when it ran to the end; false, with
/// nothing else done, when a container could not get the memory it asked for.
template <typename Grow>
[[nodiscard]] bool fitsInMemory(Grow &&grow) noexcept {
    try {
        std::forward<Grow>(grow)();
        return true;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    return false;
}

/// Runs `grow`, which may grow standard containers. True when it ran to the end; false with
/// MemoryError set when a container could not get the memory it asked for.
template <typename Grow>
[[nodiscard]] bool growOrNoMemory(Grow &&grow) noexcept {
    if (fitsInMemory(std::forward<Grow>(grow))) return true;
    KvErr_NoMemory();
    return false;
}

}  // namespace kv
