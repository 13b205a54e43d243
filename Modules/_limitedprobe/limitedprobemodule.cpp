// Modules/_limitedprobe/limitedprobemodule.cpp: the frame of _limitedprobe, a test-only extension
// module written against the stable interface alone. It has no state and no functions of its
// own; its exec registers the areas one after the other, each from its own source file, and
// stops at the first that fails.
#include "limitedprobe.h"

namespace {

int limitedprobe_exec(KvObject *m) noexcept {
    // The order is fixed: tests compare the module's contents with it.
    static int (*const areas[])(KvObject *) noexcept = {
        limitedprobe_init_abstract,  limitedprobe_init_bytearray, limitedprobe_init_bytes,
        limitedprobe_init_capsule,   limitedprobe_init_codec,     limitedprobe_init_complex,
        limitedprobe_init_dict,      limitedprobe_init_eval,      limitedprobe_init_float,
        limitedprobe_init_heaptype_relative, limitedprobe_init_import, limitedprobe_init_list,
        limitedprobe_init_long,      limitedprobe_init_object,    limitedprobe_init_kvos,
        limitedprobe_init_set,       limitedprobe_init_slice,     limitedprobe_init_slots,
        limitedprobe_init_sys,       limitedprobe_init_threadstate, limitedprobe_init_tuple,
        limitedprobe_init_unicode,   limitedprobe_init_vectorcall, limitedprobe_init_version,
        limitedprobe_init_file,      limitedprobe_init_weakref,   limitedprobe_init_run,
        limitedprobe_init_type,      limitedprobe_init_hash,      limitedprobe_init_build,
    };
    for (auto area : areas)
        if (area(m) < 0) return -1;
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
