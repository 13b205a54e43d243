// Modules/itertools_module.cpp: the built-in module itertools: its state, the exec step that
// builds the iterator types, and the keyword rule the positional-only constructors share.

#include <cstring>

#include "itertools_internal.h"

namespace kv::itertools {
namespace {

// Ordinary access to the module's state. moduleExec turns a null result into a failure, and
// moduleClear takes it as nothing to release.
ItertoolsState *stateOf(KvObject *module) noexcept {
    return static_cast<ItertoolsState *>(KvModule_GetState(module));
}

// Walks simpleTypeRows in order and stops with -1 at the first failure; the types made so far stay
// in the state, where moduleClear can release them.
int moduleExec(KvObject *module) noexcept {
    ItertoolsState *st = stateOf(module);
    if (!st) return -1;
    for (Kv_ssize_t i = 0; i < simpleTypeRowCount; i++) {
        auto *type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, simpleTypeRows[i].spec, nullptr));
        // Stored before the check, so the state already owns the type if KvModule_AddType fails
        // and no release is needed here.
        st->*simpleTypeRows[i].slot = type;
        if (!type || KvModule_AddType(module, type) < 0) return -1;
    }
    return 0;
}

// Shows the collector the type references in the state. It covers the same rows as moduleClear, so
// a state member without a row would be neither visited nor released.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ItertoolsState *>(KvModule_GetState_DuringGC(module));
    if (st)
        for (Kv_ssize_t i = 0; i < simpleTypeRowCount; i++) Kv_VISIT(st->*simpleTypeRows[i].slot);
    return 0;
}

// Kv_CLEAR also nulls the slot, so a second pass, such as the one moduleFree makes after a
// collection, releases nothing twice.
int moduleClear(KvObject *module) noexcept {
    if (ItertoolsState *st = stateOf(module))
        for (Kv_ssize_t i = 0; i < simpleTypeRowCount; i++) Kv_CLEAR(st->*simpleTypeRows[i].slot);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo itertoolsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// moduleExec is reached through the exec slot. The type pointers it stores are kept per module
// object and not in globals, which the per-interpreter entry depends on.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &itertoolsAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The address of this record is also the key with which positionalOnly finds the module that a
// type belongs to.
KvModuleDef itertoolsModuleDef = {
    KvModuleDef_HEAD_INIT,
    "itertools",
    "Functional tools for creating and using iterators.\n\n"
    "Infinite iterators:\n"
    "count(start=0, step=1) --> start, start+step, start+2*step, ...\n"
    "cycle(p) --> p0, p1, ... plast, p0, p1, ...\n"
    "repeat(elem [,n]) --> elem, elem, elem, ... endlessly or up to n times\n\n"
    "Iterators terminating on the shortest input sequence:\n"
    "accumulate(p[, func]) --> p0, p0+p1, p0+p1+p2\n"
    "batched(p, n) --> [p0, p1, ..., p_n-1], [p_n, p_n+1, ..., p_2n-1], ...\n"
    "chain(p, q, ...) --> p0, p1, ... plast, q0, q1, ...\n"
    "chain.from_iterable([p, q, ...]) --> p0, p1, ... plast, q0, q1, ...\n"
    "compress(data, selectors) --> (d[0] if s[0]), (d[1] if s[1]), ...\n"
    "dropwhile(predicate, seq) --> seq[n], seq[n+1], starting when predicate fails\n"
    "groupby(iterable[, keyfunc]) --> sub-iterators grouped by value of keyfunc(v)\n"
    "filterfalse(predicate, seq) --> elements of seq where predicate(elem) is False\n"
    "islice(seq, [start,] stop [, step]) --> elements from\n"
    "       seq[start:stop:step]\n"
    "pairwise(s) --> (s[0],s[1]), (s[1],s[2]), (s[2], s[3]), ...\n"
    "starmap(fun, seq) --> fun(*seq[0]), fun(*seq[1]), ...\n"
    "tee(it, n=2) --> (it1, it2 , ... itn) splits one iterator into n\n"
    "takewhile(predicate, seq) --> seq[0], seq[1], until predicate fails\n"
    "zip_longest(p, q, ...) --> (p[0], q[0]), (p[1], q[1]), ...\n\n"
    "Combinatoric generators:\n"
    "product(p, q, ... [repeat=1]) --> cartesian product\n"
    "permutations(p[, r])\n"
    "combinations(p, r)\n"
    "combinations_with_replacement(p, r)\n",
    sizeof(ItertoolsState),
    nullptr,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

}  // namespace

bool positionalOnly(KvTypeObject *type, KvTypeObject *ItertoolsState::*own, KvObject *args, KvObject *kwds,
                    Kv_ssize_t min, Kv_ssize_t max) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &itertoolsModuleDef);
    if (!module) return false;
    KvTypeObject *ownType = stateOf(module)->*own;
    // A subclass with its own initialiser may take keywords. If C derives from cycle and defines
    // __init__, C(x, k=1) skips this test, but its one positional argument is still counted below.
    if (type == ownType || type->tp_init == ownType->tp_init) {
        const char *dot = std::strrchr(ownType->tp_name, '.');
        if (!_KvArg_NoKeywords(dot ? dot + 1 : ownType->tp_name, kwds)) return false;
    }
    // Messages show the bare name: a tp_name such as "itertools.cycle" gives "cycle", and one
    // without a dot is used whole.
    const char *dot = std::strrchr(ownType->tp_name, '.');
    return _KvArg_CheckPositional(dot ? dot + 1 : ownType->tp_name, KvTuple_GET_SIZE(args), min, max);
}

}  // namespace kv::itertools

// Returns the definition, not a finished module; the types are built later, when the exec slot
// runs.
extern "C" KV_EXPORT KvObject *KvInit_itertools(void) noexcept {
    return KvModuleDef_Init(&kv::itertools::itertoolsModuleDef);
}
