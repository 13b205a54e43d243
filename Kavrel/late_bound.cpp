// Kavrel/late_bound.cpp: the one look-up behind KV_LATE_BOUND, and which loaded file holds an
// address.

#include "internal/late_bound.h"
#include "internal/loaded_object.h"

#include <dlfcn.h>
#include <link.h>

void *kv::lateBound(const char *name) noexcept {
    // Our own handle first: an embedder may have loaded the library without exporting
    // its symbols to the process.
    static void *self = [] {
        const char *path = nullptr;
        void *base = nullptr;
        if (!kv::loadedObjectOf(reinterpret_cast<void *>(&kv::lateBound), &path, &base)) return RTLD_DEFAULT;
        void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
        return h ? h : RTLD_DEFAULT;
    }();
    return dlsym(self, name);
}

bool kv::loadedObjectOf(const void *addr, const char **path, void **base) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    // The loader's own index answers at once; the general look-up below also searches the
    // file's symbols for the nearest name, which costs far more with a library this size.
    dl_find_object found{};
    if (_dl_find_object(const_cast<void *>(addr), &found) == 0 && found.dlfo_link_map != nullptr &&
        found.dlfo_link_map->l_name != nullptr && found.dlfo_link_map->l_name[0] != '\0') {
        *path = found.dlfo_link_map->l_name;
        *base = found.dlfo_map_start;
        return true;
    }
#endif
    Dl_info info{};
    if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return false;
    *path = info.dli_fname;
    *base = info.dli_fbase;
    return true;
}
