// Include/internal/module_slots.h: the slot table most of our own modules share: built
// against this exact runtime, one exec step, safe in interpreters with a lock of their own,
// and needing the interpreter lock.
#pragma once

#include "Kavrel.h"

namespace kv {

inline KvABIInfo internalModuleAbi = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX,
                                      KV_VERSION_HEX};

template <int (*Exec)(KvObject *)>
inline KvSlotEntry standardModuleSlots[] = {
    {Kv_mod_abi, &internalModuleAbi},
    {Kv_mod_exec, reinterpret_cast<void *>(Exec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace kv
