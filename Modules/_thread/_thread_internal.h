// Modules/_thread/_thread_internal.h: the state of the _thread module shared by its files (threads
// and handles, locks, thread-local objects).
#pragma once

#include "Kavrel.h"
#include "internal/lock.h"

namespace kv::thread_mod {

/// Link of a handle in the module's list of running non-daemon threads.
struct NondaemonLink {
    NondaemonLink *next = nullptr;
    NondaemonLink *prev = nullptr;
};

struct ThreadModuleState {
    KvTypeObject *excepthook_args_type;
    KvTypeObject *lock_type;
    KvTypeObject *rlock_type;
    KvTypeObject *local_type;
    KvTypeObject *local_dummy_type;
    KvTypeObject *thread_handle_type;
    NondaemonLink nondaemon_handles;     // guarded by the runtime lock
};

extern KvModuleDef threadModuleDef;

/// The module state through a type of the module (or a subclass of one).
ThreadModuleState *stateOfType(KvTypeObject *type) noexcept;
inline ThreadModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<ThreadModuleState *>(KvModule_GetState(module));
}

/// Timeout rules of acquire(); 0, or -1 with the error set.
int lockAcquireParse(KvObject *args, KvObject *kwargs, KvTime_t *timeout) noexcept;

/// Type creation, called by the module's exec in order.
int addLockTypes(KvObject *module, ThreadModuleState *state) noexcept;
int addLocalTypes(KvObject *module, ThreadModuleState *state) noexcept;

}  // namespace kv::thread_mod
