// Kavrel/cxx_alloc.cpp: the C++ allocation operators, defined and exported by the library when
// the build links the C++ runtime into it (KV_PRIVATE_CXX_RUNTIME) instead of loading the
// shared one. The loader binds every object's `new` to the first definition in load order;
// without these that would be the optional allocator library's, which the library links
// for its own use, and C++ extension modules (and the shared C++ runtime they bring) would
// allocate from it. These do what the shared runtime's do: the C library's allocator, the
// new-handler, then std::bad_alloc, of the runtime the caller knows.

#ifdef KV_PRIVATE_CXX_RUNTIME

#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include <bits/functexcept.h>  // std::__throw_bad_alloc: a throw from code built without exceptions

namespace {

/// Throws std::bad_alloc of the runtime that `caller` catches with. The library's own code
/// knows the type of its private copy of the C++ runtime; a C++ extension module (or the shared
/// C++ runtime working for one) binds its `new` to these operators as well but knows only the
/// shared runtime's type, and a throw of the private one would pass its handlers by and end the
/// process.
[[noreturn]] void throwBadAlloc(const void *caller) {
    static const void *const ownBase = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void *>(&throwBadAlloc), &info) ? info.dli_fbase : nullptr;
    }();
    Dl_info info{};
    if (caller != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase != ownBase) {
        // Code outside the library that calls `new` brought the shared runtime with it (a
        // module's own, not in the global scope).
        if (void *runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
            using Thrower = void (*)();
            auto shared = reinterpret_cast<Thrower>(dlsym(runtime, "_ZSt17__throw_bad_allocv"));
            dlclose(runtime);   // still loaded: the module holds it
            if (shared != nullptr) shared();
        }
    }
    std::__throw_bad_alloc();
}

void *allocate(std::size_t size, const void *caller) {
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throwBadAlloc(caller);
        handler();
    }
}

void *allocateAligned(std::size_t size, std::align_val_t al, const void *caller) {
    auto align = static_cast<std::size_t>(al);
    if (align < sizeof(void *)) align = sizeof(void *);
    // aligned_alloc wants a size that is a multiple of the alignment.
    std::size_t rounded = (size == 0 ? align : (size + align - 1) & ~(align - 1));
    if (rounded < size) throwBadAlloc(caller);
    for (;;) {
        if (void *p = std::aligned_alloc(align, rounded)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throwBadAlloc(caller);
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

void *operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void *operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocateNoThrow(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocateNoThrow(size); }
void *operator new(std::size_t size, std::align_val_t al) {
    return allocateAligned(size, al, __builtin_return_address(0));
}
void *operator new[](std::size_t size, std::align_val_t al) {
    return allocateAligned(size, al, __builtin_return_address(0));
}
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
