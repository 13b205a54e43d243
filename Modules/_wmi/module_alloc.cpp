// Modules/_wmi/module_alloc.cpp: the module's own C++ allocation operators, for builds that link
// the C++ runtime into the library (KV_PRIVATE_CXX_RUNTIME). The library then exports its
// operators, whose std::bad_alloc travels through its private copy of the runtime, where no
// handler in this module can catch it; yet the query copy that Kavrel data sizes must fail as
// MemoryError instead of ending the process. So this module carries a runtime of its own too
// (cmake/winservices.cmake) and these operators, and exports nothing but its init function:
// everything it allocates, throws and catches stays within it.

#ifdef KV_PRIVATE_CXX_RUNTIME

#include <cstdlib>
#include <new>

namespace {

void *allocate(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void *p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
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

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocateNoThrow(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocateNoThrow(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif
