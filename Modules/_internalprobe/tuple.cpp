// Modules/_internalprobe/tuple.cpp: the constructors of a tuple from a pair.
#include "internalprobe.h"

namespace {

// Exposes two ways of building a tuple from a pair to Kavrel code; both parse exactly two objects
// and differ in who owns the references passed on.
KvObject *tupleFromPair(KvObject *, KvObject *args) noexcept {
    KvObject *first = nullptr, *second = nullptr;
    if (!KvArg_ParseTuple(args, "OO", &first, &second)) return nullptr;
    return _KvTuple_FromPair(first, second);
}

KvObject *tupleFromPairSteal(KvObject *, KvObject *args) noexcept {
    KvObject *first = nullptr, *second = nullptr;
    if (!KvArg_ParseTuple(args, "OO", &first, &second)) return nullptr;
    // The parsed objects are borrowed from args, so each gets a new reference for the callee to
    // consume.
    return _KvTuple_FromPairSteal(Kv_NewRef(first), Kv_NewRef(second));
}

KvMethodEntry methods[] = {
    {"tuple_from_pair", KV_CFUNC(tupleFromPair), METH_ARGTUPLE, nullptr},
    {"tuple_from_pair_steal", KV_CFUNC(tupleFromPairSteal), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_tuple(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }
