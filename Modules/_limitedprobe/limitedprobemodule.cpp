// Modules/_limitedprobe/limitedprobemodule.cpp: the frame of _limitedprobe, a test-only extension
// module written against the stable interface alone. It has no state and no functions of its
// own; its exec registers the areas one after the other, each from its own source file, and
// stops at the first that fails.
#include "limitedprobe.h"

namespace {

int limitedprobe_exec(KvObject *m) noexcept {
    // Areas not built yet are simply not registered; the order of the rest is fixed.
    if (limitedprobe_init_heaptype_relative(m) < 0) return -1;
    if (limitedprobe_init_long(m) < 0) return -1;
    if (limitedprobe_init_slots(m) < 0) return -1;
    if (limitedprobe_init_sys(m) < 0) return -1;
    if (limitedprobe_init_threadstate(m) < 0) return -1;
    if (limitedprobe_init_tuple(m) < 0) return -1;
    if (limitedprobe_init_unicode(m) < 0) return -1;
    if (limitedprobe_init_vectorcall(m) < 0) return -1;
    if (limitedprobe_init_version(m) < 0) return -1;
    if (limitedprobe_init_file(m) < 0) return -1;
    if (limitedprobe_init_weakref(m) < 0) return -1;
    if (limitedprobe_init_run(m) < 0) return -1;
    if (limitedprobe_init_type(m) < 0) return -1;
    if (limitedprobe_init_hash(m) < 0) return -1;
    if (limitedprobe_init_build(m) < 0) return -1;
    return 0;
}

// No ABI record, no GIL and no interpreter slot: the runtime's defaults for such a module apply.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(limitedprobe_exec)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_limitedprobe", nullptr, 0, nullptr,
                         moduleSlots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__limitedprobe(void) noexcept {
    return KvModuleDef_Init(&moduleDef);
}
