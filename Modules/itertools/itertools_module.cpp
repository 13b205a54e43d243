// Modules/itertools/itertools_module.cpp: the built-in module itertools: its state, the exec step that
// builds the iterator types, and the argument rules and tuple reuse its iterators share.

#include <cstring>

#include "itertools_internal.h"

namespace kv::itertools {
namespace {

// Creates the iterator types for a module object and keeps them in that module's state, where the
// other code finds them. KvInit_itertools hands out the definition; moduleExec then walks
// typeRows, builds a type from each spec and stores it in the matching field, and the traverse and
// clear hooks walk the same table. Constructors take the opposite path: stateOfType leads from a
// type back to the state, so that positionalOnly can compare a type with the module's own. When an
// iterator reuses a result tuple, it calls refill for the slots and then refilled once, before the
// tuple goes out.
ItertoolsState *stateOf(KvObject *module) noexcept {
    return static_cast<ItertoolsState *>(KvModule_GetState(module));
}

// Pairs a state field with the spec that fills it, so creating, visiting and clearing the types
// are loops over one table.
struct TypeRow {
    KvTypeObject *ItertoolsState::*slot;
    KvType_Spec *spec;
};

// The order of creation, which is also the order of the state's fields.
const TypeRow typeRows[] = {
    {&ItertoolsState::accumulate_type, &accumulateSpec},
    {&ItertoolsState::batched_type, &batchedSpec},
    {&ItertoolsState::chain_type, &chainSpec},
    {&ItertoolsState::combinations_type, &combinationsSpec},
    {&ItertoolsState::compress_type, &compressSpec},
    {&ItertoolsState::count_type, &countSpec},
    {&ItertoolsState::cwr_type, &cwrSpec},
    {&ItertoolsState::cycle_type, &cycleSpec},
    {&ItertoolsState::dropwhile_type, &dropwhileSpec},
    {&ItertoolsState::filterfalse_type, &filterfalseSpec},
    {&ItertoolsState::groupby_type, &groupbySpec},
    {&ItertoolsState::grouper_type, &grouperSpec},
    {&ItertoolsState::islice_type, &isliceSpec},
    {&ItertoolsState::pairwise_type, &pairwiseSpec},
    {&ItertoolsState::permutations_type, &permutationsSpec},
    {&ItertoolsState::product_type, &productSpec},
    {&ItertoolsState::repeat_type, &repeatSpec},
    {&ItertoolsState::starmap_type, &starmapSpec},
    {&ItertoolsState::takewhile_type, &takewhileSpec},
    {&ItertoolsState::tee_type, &teeSpec},
    {&ItertoolsState::teedataobject_type, &teedataobjectSpec},
    {&ItertoolsState::zip_longest_type, &zipLongestSpec},
};
// The state holds nothing but type pointers, so its size divided by a pointer's gives the number
// of fields: 22 fields need 22 rows. Only the counts are compared; a row that pairs the wrong
// field and spec still compiles.
static_assert(sizeof(typeRows) / sizeof(typeRows[0]) == sizeof(ItertoolsState) / sizeof(KvTypeObject *),
              "every state field has its type row");

int moduleExec(KvObject *module) noexcept {
    ItertoolsState *st = stateOf(module);
    if (!st) return -1;
    for (const TypeRow &row : typeRows) {
        auto *type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, row.spec, nullptr));
        // Stored before the check, so the state owns the new reference at once and moduleClear
        // releases it even when KvModule_AddType fails.
        st->*row.slot = type;
        if (!type || KvModule_AddType(module, type) < 0) return -1;
    }
    return 0;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ItertoolsState *>(KvModule_GetState_DuringGC(module));
    if (st)
        for (const TypeRow &row : typeRows) Kv_VISIT(st->*row.slot);
    return 0;
}

// Kv_CLEAR leaves null behind, so a run for the collector followed by one from moduleFree drops a
// reference just once.
int moduleClear(KvObject *module) noexcept {
    if (ItertoolsState *st = stateOf(module))
        for (const TypeRow &row : typeRows) Kv_CLEAR(st->*row.slot);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvMethodEntry moduleMethods[] = {
    {"tee", KV_CFUNC(teeFunction), METH_VECTOR,
     "tee($module, iterable, n=2, /)\n--\n\n"
     "Returns a tuple of n independent iterators."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo itertoolsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &itertoolsAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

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
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

// Gives "islice" for "itertools.islice"; a name without a dot comes back whole. The result points
// into the given string and lives no longer than it.
const char *afterDot(const char *name) noexcept {
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

}  // namespace

const char *shortName(KvObject *self) noexcept { return afterDot(KV_TYPE(self)->tp_name); }

void genericDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    // Untracking comes first, so that a collection set off while the fields are cleared does not
    // visit a half-emptied object.
    KvObject_GC_UnTrack(self);
    type->tp_clear(self);
    type->tp_free(self);
    // An instance of a heap type owns a reference to its type. Dropping it earlier could free the
    // type while its tp_clear and tp_free are still needed.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

ItertoolsState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &itertoolsModuleDef);
    return module ? stateOf(module) : nullptr;
}

bool positionalOnly(KvTypeObject *type, KvTypeObject *ItertoolsState::*own, KvObject *args, KvObject *kwds,
                    Kv_ssize_t min, Kv_ssize_t max, const char *name) noexcept {
    ItertoolsState *st = stateOfType(type);
    if (!st) return false;
    KvTypeObject *ownType = st->*own;
    if (!name) name = afterDot(ownType->tp_name);
    // A subclass with its own initialiser may take keywords there, so they are let through; one
    // that inherits the initialiser is held to the rule of the type itself.
    if ((type == ownType || type->tp_init == ownType->tp_init) && !_KvArg_NoKeywords(name, kwds)) return false;
    return _KvArg_CheckPositional(name, KvTuple_GET_SIZE(args), min, max);
}

bool unpackKeywords(KvObject *args, KvObject *kwds, _KvArg_Parser *parser, int minpos, int maxpos,
                    KvObject **out) noexcept {
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv =
        _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwds, nullptr, parser, minpos, maxpos, 0, 0, out);
    if (!argv) return false;
    if (argv != out)   // the fast path hands back the tuple's own items
        for (Kv_ssize_t i = 0; i < nargs; i++) out[i] = argv[i];
    return true;
}

Kv_ssize_t indexArg(KvObject *value) noexcept {
    KvObject *index = _KvNumber_Index(value);
    if (!index) return -1;
    // Both failures end in -1: a value with no index form above, and an integer outside the
    // machine range here.
    Kv_ssize_t n = KvLong_AsSsize_t(index);
    Kv_DECREF(index);
    return n;
}

void refill(KvObject *tuple, Kv_ssize_t i, KvObject *item) noexcept {
    // The new item goes in before the old one is released: the release can run arbitrary code,
    // which must not find a slot pointing at a dead object.
    KvObject *old = KvTuple_GET_ITEM(tuple, i);
    KvTuple_SET_ITEM(tuple, i, item);
    Kv_XDECREF(old);
}

void refilled(KvObject *tuple) noexcept {
    // -1 marks a hash not computed yet. A caller may have hashed the tuple before letting go of
    // it, and that hash belongs to the old contents.
    reinterpret_cast<KvTupleObject *>(tuple)->ob_cachedhash = -1;
    // The collector may have untracked the tuple while it held only plain items such as None. New
    // items can take part in cycles, and an object must not be tracked twice, hence the test.
    if (!KvObject_GC_IsTracked(tuple)) KvObject_GC_Track(tuple);
}

}  // namespace kv::itertools

// The types do not exist yet when this returns; they are made when the exec slot runs for a module
// created from the definition.
extern "C" KV_EXPORT KvObject *KvInit_itertools(void) noexcept {
    return KvModuleDef_Init(&kv::itertools::itertoolsModuleDef);
}
