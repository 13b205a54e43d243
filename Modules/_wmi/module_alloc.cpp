// Modules/_wmi/module_alloc.cpp: the module's own C++ allocation operators. The library exports
// its operators, whose std::bad_alloc travels through the library's private copy of the C++
// runtime, where no handler in this module can catch it; the query copy that Kavrel data sizes
// must fail as MemoryError instead of ending the process. The module exports only its init
// function (cmake/winservices.cmake), so only its own containers use these, and everything they
// allocate is freed here too.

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

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return size == 0 ? std::malloc(1) : std::malloc(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return size == 0 ? std::malloc(1) : std::malloc(size);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
