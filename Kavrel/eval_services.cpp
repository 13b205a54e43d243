// Kavrel/eval_services.cpp: small services of the evaluation loop that object types use.

#include "internal/eval_services.h"

#include "Kavrel.h"
#include "internal/state.h"

// Checks what an except clause names: one exception class, or a tuple whose items are tested one
// level deep, so a nested tuple is refused. An empty tuple passes; a refusal sets TypeError and
// returns -1.
extern "C" int _KvEval_CheckExceptTypeValid(KvObject *exc) noexcept {
    auto valid = [](KvObject *o) { return KvExceptionClass_Check(o); };
    bool ok = true;
    if (KvTuple_Check(exc)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(exc) && ok; ++i) ok = valid(KvTuple_GET_ITEM(exc, i));
    } else {
        ok = valid(exc);
    }
    if (!ok) {
        KvErr_SetString(KvExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    return 0;
}
