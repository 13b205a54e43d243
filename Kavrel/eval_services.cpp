// Kavrel/eval_services.cpp: small services of the evaluation loop that object types use.

#include "internal/eval_services.h"

#include "Kavrel.h"
#include "internal/state.h"

extern "C" KvObject *_KvEval_GetBuiltin(KvObject *name) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *builtins = tstate ? tstate->interp->builtins : nullptr;
    KvObject *value = nullptr;
    if (builtins && KvDict_Check(builtins)) {
        if (KvDict_GetItemRef(builtins, name, &value) < 0) return nullptr;
    } else if (builtins) {
        value = KvObject_GetItem(builtins, name);
        if (!value && KvErr_ExceptionMatches(KvExc_KeyError)) KvErr_Clear();
        else if (!value) return nullptr;
    }
    if (!value) KvErr_SetObject(KvExc_AttributeError, name);
    return value;
}
