// Kavrel/cxx_alloc.cpp: the C++ allocation operators, defined and exported by the library when
// the build links the C++ runtime into it (KV_PRIVATE_CXX_RUNTIME) instead of loading the
// shared one. The loader binds every object's `new` to the first definition in load order;
// without these that would be the optional allocator library's, which the library links
// for its own use, and C++ extension modules (and the shared C++ runtime they bring) would
// allocate from it. These do what the shared runtime's do: the C library's allocator, the
// new-handler, then std::bad_alloc.

#ifdef KV_PRIVATE_CXX_RUNTIME

#include <cstdlib>
#include <new>

#include <bits/functexcept.h>  // std::__throw_bad_alloc: a throw from code built without exceptions

namespace {

void *allocate(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) std::__throw_bad_alloc();
        handler();
    }
}

void *allocateAligned(std::size_t size, std::align_val_t al) {
    auto align = static_cast<std::size_t>(al);
    if (align < sizeof(void *)) align = sizeof(void *);
    // aligned_alloc wants a size that is a multiple of the alignment.
    std::size_t rounded = (size == 0 ? align : (size + align - 1) & ~(align - 1));
    if (rounded < size) std::__throw_bad_alloc();
    for (;;) {
        if (void *p = std::aligned_alloc(align, rounded)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) std::__throw_bad_alloc();
        handler();
    }
}

void *allocateNoThrow(std::size_t size) noexcept {
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();
    }
}

void *allocateAlignedNoThrow(std::size_t size, std::align_val_t al) noexcept {
    auto align = static_cast<std::size_t>(al);
    if (align < sizeof(void *)) align = sizeof(void *);
    std::size_t rounded = (size == 0 ? align : (size + align - 1) & ~(align - 1));
    if (rounded < size) return nullptr;
    for (;;) {
        if (void *p = std::aligned_alloc(align, rounded)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();
    }
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocateNoThrow(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocateNoThrow(size); }
void *operator new(std::size_t size, std::align_val_t al) { return allocateAligned(size, al); }
void *operator new[](std::size_t size, std::align_val_t al) { return allocateAligned(size, al); }
void *operator new(std::size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    return allocateAlignedNoThrow(size, al);
}
void *operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t &) noexcept {
    return allocateAlignedNoThrow(size, al);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }

#endif
