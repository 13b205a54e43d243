// Kavrel/late_bound.cpp: the one look-up behind KV_LATE_BOUND.

#include "internal/late_bound.h"

#include <dlfcn.h>

void *kv::lateBound(const char *name) noexcept {
    // Our own handle first: an embedder may have loaded the library without exporting
    // its symbols to the process.
    static void *self = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&kv::lateBound), &info) == 0 || !info.dli_fname) return RTLD_DEFAULT;
        void *h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        return h ? h : RTLD_DEFAULT;
    }();
    return dlsym(self, name);
}
