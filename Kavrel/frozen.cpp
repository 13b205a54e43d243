// Kavrel/frozen.cpp: where the frozen-module tables come from.
// The marshalled module code is produced at build time by a tool that links this very
// library (it compiles each module with our own compiler), so the data cannot be linked
// into the library itself. The build puts it into a small data-only library beside it,
// libkavrel316_frozen.so, which is loaded here once, on the first lookup. Without it the
// tables stay empty and every frozen lookup reports "not found".

#include "import_impl.h"

#include "internal/loaded_object.h"

#include <dlfcn.h>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const KvFrozenModule emptyModules[] = {{nullptr, nullptr, 0, 0}};
const KvFrozenAlias emptyAliases[] = {{nullptr, nullptr}};
const unsigned char *getpathData = nullptr;
Kv_ssize_t getpathSize = 0;

std::once_flag loadOnce;

/// The folder this library was loaded from, with a trailing "/".
std::string ownFolder() {
    const char *file = nullptr;
    void *base = nullptr;
    if (!kv::loadedObjectOf(reinterpret_cast<void *>(&ownFolder), &file, &base)) return {};
    std::string path = file;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void loadTables() {
    std::string path = ownFolder() + "libkavrel316_frozen.so";
    // The data library has no code to run and is never unloaded.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    using TablesFn = const KvFrozenDataTables *(*)();
    auto tablesFn = reinterpret_cast<TablesFn>(dlsym(handle, "_KvFrozenData_Tables"));
    const KvFrozenDataTables *t = tablesFn ? tablesFn() : nullptr;
    if (t == nullptr || t->magic != kKvFrozenDataMagic) return;
    if (t->bootstrap) _KvImport_FrozenBootstrap = t->bootstrap;
    if (t->stdlib) _KvImport_FrozenStdlib = t->stdlib;
    if (t->test) _KvImport_FrozenTest = t->test;
    if (t->aliases) _KvImport_FrozenAliases = t->aliases;
    getpathData = t->getpath;
    getpathSize = t->getpath_size;
}

}  // namespace

namespace kv::imp {
void ensureFrozenTables() noexcept { std::call_once(loadOnce, loadTables); }
}  // namespace kv::imp

extern "C" {

KV_EXPORT const KvFrozenModule *_KvImport_FrozenBootstrap = emptyModules;
KV_EXPORT const KvFrozenModule *_KvImport_FrozenStdlib = emptyModules;
KV_EXPORT const KvFrozenModule *_KvImport_FrozenTest = emptyModules;
KV_EXPORT const KvFrozenAlias *_KvImport_FrozenAliases = emptyAliases;
KV_EXPORT const KvFrozenModule *KvImport_FrozenModules = nullptr;

const unsigned char *_KvImport_FrozenGetpath(Kv_ssize_t *size) noexcept {
    kv::imp::ensureFrozenTables();
    if (size != nullptr) *size = getpathSize;
    return getpathData;
}

}  // extern "C"
