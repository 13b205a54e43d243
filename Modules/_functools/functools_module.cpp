// Modules/_functools/functools_module.cpp: the built-in module _functools: its state, the exec step that
// builds its types and the Placeholder singleton, and the functions reduce and cmp_to_key.

#include <utility>

#include "functools_internal.h"

#include "internal/method_args.h"
#include "internal/ref.h"

namespace kv::functools {
namespace {

// Folds from the left by calling function(accumulated, item) through one argument tuple that is
// reused between calls when possible. `result` holds the accumulated value and stays null until
// there is one, so null, not None, means that no initial was passed. For [1, 2, 3] and addition
// the calls are (1, 2), then (3, 3), giving 6.
KvObject *reduce(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The two empty names make function and iterable positional-only; initial may also be given by
    // keyword.
    static const char *const keywords[] = {"", "", "initial", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "reduce", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3];
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 3, argv)) return nullptr;
    KvObject *function = argv[0];
    Ref it{KvObject_GetIter(argv[1])};
    if (!it) {
        // Only a TypeError is reworded; other exceptions raised while the iterator is made reach
        // the caller unchanged.
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            KvErr_SetString(KvExc_TypeError, "reduce() arg 2 must support iteration");
        }
        return nullptr;
    }
    Ref result = Ref::borrow(argv[2]);
    Ref pair;
    while (KvObject *raw = KvIter_Next(it.get())) {
        Ref item{raw};
        if (!result) {
            result = std::move(item);
            continue;
        }
        // The pair is refilled in place while the function kept no reference to it.
        if (!pair || Kv_REFCNT(pair.get()) > 1) {
            pair.reset(KvTuple_New(2));
            if (!pair) return nullptr;
        } else {
            // The slots still own the arguments of the last call, and KvTuple_SET_ITEM overwrites
            // without releasing, so they are dropped first.
            Kv_CLEAR(KvTuple_ITEMS(pair.get())[0]);
            Kv_CLEAR(KvTuple_ITEMS(pair.get())[1]);
            // A hash cached for the old contents would be wrong for the new ones.
            reinterpret_cast<KvTupleObject *>(pair.get())->ob_cachedhash = -1;
            // The collector may stop tracking a tuple whose items cannot form cycles; the new
            // items might, so tracking is restored.
            if (!KvObject_GC_IsTracked(pair.get())) KvObject_GC_Track(pair.get());
        }
        KvTuple_SET_ITEM(pair.get(), 0, result.release());
        KvTuple_SET_ITEM(pair.get(), 1, item.release());
        result.reset(KvObject_Call(function, pair.get(), nullptr));
        if (!result) return nullptr;
    }
    // KvIter_Next returns null both at the end and on an error, so the error is checked before the
    // empty-input case, whose message would otherwise replace it.
    if (KvErr_Occurred()) return nullptr;
    if (!result) {
        KvErr_SetString(KvExc_TypeError, "reduce() of empty iterable with no initial value");
        return nullptr;
    }
    return result.release();
}

KvObject *cmpToKey(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"mycmp", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "cmp_to_key", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &parser, 1, 1, argv)) return nullptr;
    // A module function receives the module itself, so the state is read from it directly, without
    // the type lookup in stateOfType.
    FunctoolsState *st = stateOfModule(module);
    if (!st) return nullptr;
    return newKeyWrapper(st, argv[0]);
}

KvMethodEntry moduleMethods[] = {
    {"reduce", KV_CFUNC(reduce), METH_VECTOR | METH_KWARGS,
     "reduce($module, function, iterable, /,\n       initial=functools._initial_missing)\n--\n\n"
     "Apply a function of two arguments cumulatively to the items of an iterable, from left to right.\n\n"
     "This effectively reduces the iterable to a single value.  If initial is present,\n"
     "it is placed before the items of the iterable in the calculation, and serves as\n"
     "a default when the iterable is empty.\n\n"
     "For example, reduce(lambda x, y: x+y, [1, 2, 3, 4, 5])\n"
     "calculates ((((1 + 2) + 3) + 4) + 5)."},
    {"cmp_to_key", KV_CFUNC(cmpToKey), METH_VECTOR | METH_KWARGS,
     "cmp_to_key($module, /, mycmp)\n--\n\nConvert a cmp= function into a key= function.\n\n"
     "  mycmp\n    Function that compares two objects."},
    {nullptr, nullptr, 0, nullptr},
};

// The order matters: the Placeholder instance needs its type, and partialNew reads
// st->placeholder. On failure, whatever is already stored in the state is left for moduleClear to
// release.
int moduleExec(KvObject *module) noexcept {
    FunctoolsState *st = stateOfModule(module);
    if (!st) return -1;
    st->keyword_mark = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(&KvBaseObject_Type));
    if (!st->keyword_mark) return -1;
    st->placeholder_type = makePlaceholderType(module);
    if (!st->placeholder_type || KvModule_AddType(module, st->placeholder_type) < 0) return -1;
    // Calling the type runs placeholderNew, which puts its own reference in st->placeholder. The
    // module attribute takes another, and this local one goes at return.
    Ref placeholder{KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->placeholder_type))};
    if (!placeholder || KvModule_AddObjectRef(module, "Placeholder", placeholder.get()) < 0) return -1;
    st->partial_type = makePartialType(module);
    if (!st->partial_type || KvModule_AddType(module, st->partial_type) < 0) return -1;
    // Unlike the others, this type is not kept in the state; the module attribute holds it once
    // the local reference is gone.
    Ref lruType{makeLruCacheType(module)};
    if (!lruType || KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(lruType.get())) < 0) return -1;
    st->key_wrapper_type = makeKeyWrapperType(module);
    if (!st->key_wrapper_type) return -1;
    st->lru_link_type = makeLruLinkType(module);
    return st->lru_link_type ? 0 : -1;
}

// Visits the references the state owns. A new owned field has to be added both here and in
// moduleClear.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<FunctoolsState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(st->keyword_mark);
        Kv_VISIT(st->placeholder_type);
        Kv_VISIT(st->placeholder);
        Kv_VISIT(st->partial_type);
        Kv_VISIT(st->key_wrapper_type);
        Kv_VISIT(st->lru_link_type);
    }
    return 0;
}

// Kv_CLEAR nulls each field, so a collector run followed by moduleFree releases nothing twice.
int moduleClear(KvObject *module) noexcept {
    if (FunctoolsState *st = stateOfModule(module)) {
        Kv_CLEAR(st->keyword_mark);
        Kv_CLEAR(st->placeholder_type);
        Kv_CLEAR(st->placeholder);
        Kv_CLEAR(st->partial_type);
        Kv_CLEAR(st->key_wrapper_type);
        Kv_CLEAR(st->lru_link_type);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo functoolsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &functoolsAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

KvModuleDef functoolsModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_functools",
    "Tools that operate on functions.",
    sizeof(FunctoolsState),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

// `type` may be a Python subclass of partial with no module of its own, so the lookup is by module
// definition through the bases.
FunctoolsState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &functoolsModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

}  // namespace kv::functools

// Only the definition is returned; the import system then creates the module and runs moduleExec.
extern "C" KV_EXPORT KvObject *KvInit__functools(void) noexcept {
    return KvModuleDef_Init(&kv::functools::functoolsModuleDef);
}
