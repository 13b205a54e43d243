// Modules/_limitedprobe/threadstate.cpp: scheduling an exception in another thread through the
// stable interface; the count of threads it reached comes back unchecked.
#include "limitedprobe.h"

namespace {

// The identifier is a 32-bit C unsigned long here; the exception goes through as given, None too.
KvObject *threadstate_set_async_exc(KvObject *, KvObject *args) noexcept {
    Kv_ulong id;
    KvObject *exc;
    if (!KvArg_ParseTuple(args, "kO", &id, &exc)) return nullptr;
    return KvLong_FromLong(KvThreadState_SetAsyncExc(id, exc));
}

KvMethodEntry threadstateMethods[] = {
    {"threadstate_set_async_exc", KV_CFUNC(threadstate_set_async_exc), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_threadstate(KvObject *m) noexcept {
    return KvModule_AddFunctions(m, threadstateMethods) < 0 ? -1 : 0;
}
