// Modules/_collections/collections_module.cpp: the built-in module _collections: its state, the exec step
// that builds the deque, defaultdict and tuple-getter types and publishes the core's
// ordered dictionary, and the element counter behind Counter.

#include <cstring>

#include "collections_internal.h"

#include "internal/ref.h"

namespace kv::collections {

// Sets up the _collections module and implements its one function, a counting loop over an
// iterable. The init function only hands back the module definition; the exec step then builds
// each type, stores it in the per-module state and publishes it on the module. That state owns the
// types, and the traverse, clear and free hooks walk the same slots, so a new object field needs a
// line in both traverse and clear. Code holding only a type gets back to the state through the
// definition's address.
const char *shortTypeName(KvTypeObject *type) noexcept {
    const char *dot = std::strrchr(type->tp_name, '.');
    // The result points into tp_name, so it lives no longer than that string: "a.b.deque" gives
    // "deque", and a name with no dot comes back whole.
    return dot ? dot + 1 : type->tp_name;
}

namespace {

/// mapping[key] = mapping.get(key, 0) + 1 for each key. A plain dict (or a subclass that
/// keeps dict's get and __setitem__) is updated directly with each key hashed once.
KvObject *countElements(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_count_elements", nargs, 2, 2)) return nullptr;
    KvObject *mapping = args[0];
    Ref it{KvObject_GetIter(args[1])};
    if (!it) return nullptr;
    Ref getName{KvUnicode_InternFromString("get")};
    Ref setName{KvUnicode_InternFromString("__setitem__")};
    if (!getName || !setName) return nullptr;
    Ref mappingGet = Ref::borrow(_KvType_Lookup(KV_TYPE(mapping), getName.get()));
    Ref mappingSet = Ref::borrow(_KvType_Lookup(KV_TYPE(mapping), setName.get()));
    Ref dictGet = Ref::borrow(_KvType_Lookup(&KvDict_Type, getName.get()));
    Ref dictSet = Ref::borrow(_KvType_Lookup(&KvDict_Type, setName.get()));
    KvObject *zero = KvLong_FromLong(0);   // small ints are shared: identity tests below rely on it
    KvObject *one = KvLong_FromLong(1);
    // Both methods must be the very objects dict has. A subclass overriding only __setitem__ fails
    // the second comparison and takes the slower branch, so its override still runs.
    if (mappingGet && mappingGet.get() == dictGet.get() && mappingSet && mappingSet.get() == dictSet.get() &&
        KvDict_Check(mapping)) {
        while (KvObject *raw = KvIter_Next(it.get())) {
            Ref key{raw};
            Kv_hash_t hash = KvObject_Hash(key.get());
            if (hash == -1) return nullptr;
            KvObject *old = _KvDict_GetItem_KnownHash(mapping, key.get(), hash);
            if (!old) {
                // A null lookup means either an absent key or a failed comparison; only the error
                // indicator tells them apart.
                if (KvErr_Occurred()) return nullptr;
                if (_KvDict_SetItem_KnownHash(mapping, key.get(), one, hash) < 0) return nullptr;
                continue;
            }
            // The addition may run code that changes or empties the mapping.
            Ref held = Ref::borrow(old);
            // The hash from above is reused for the store, so a key at 3 goes to 4 without being
            // hashed again.
            Ref sum{KvNumber_Add(held.get(), one)};
            if (!sum || _KvDict_SetItem_KnownHash(mapping, key.get(), sum.get(), hash) < 0) return nullptr;
        }
    } else {
        Ref bound{KvObject_GetAttr(mapping, getName.get())};
        if (!bound) return nullptr;
        while (KvObject *raw = KvIter_Next(it.get())) {
            Ref key{raw};
            Ref old{KvObject_CallFunctionObjArgs(bound.get(), key.get(), zero, nullptr)};
            if (!old) return nullptr;
            // Getting the zero object itself back means there is nothing to add, so one is stored
            // directly. For keys a, a the first pass stores 1 and the second computes 1 + 1 = 2. A
            // stored 0.0 is a different object and goes through the addition.
            Ref sum{old.get() == zero ? Kv_NewRef(one) : KvNumber_Add(old.get(), one)};
            if (!sum || KvObject_SetItem(mapping, key.get(), sum.get()) < 0) return nullptr;
        }
    }
    // Iteration ends with null on exhaustion and on error alike. Counts stored before an error
    // stay in the mapping.
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry moduleMethods[] = {
    {"_count_elements", KV_CFUNC(countElements), METH_VECTOR,
     "_count_elements($module, mapping, iterable, /)\n--\n\nCount elements in the iterable, updating the mapping"},
    {nullptr, nullptr, 0, nullptr},
};

// The slot takes the new reference before anything can fail, so moduleClear releases the type even
// if publishing it fails.
int addType(KvObject *module, KvTypeObject **slot, KvTypeObject *made) noexcept {
    *slot = made;
    if (!made) return -1;
    return KvModule_AddType(module, made);
}

int moduleExec(KvObject *module) noexcept {
    CollectionsState *st = stateOfModule(module);
    if (!st) return -1;
    if (addType(module, &st->deque_type, makeDequeType(module)) < 0) return -1;
    if (addType(module, &st->defaultdict_type, makeDefaultDictType(module)) < 0) return -1;
    if (addType(module, &st->deque_iterator_type, makeDequeIterType(module, false)) < 0) return -1;
    if (addType(module, &st->deque_reverse_iterator_type, makeDequeIterType(module, true)) < 0) return -1;
    if (addType(module, &st->tuplegetter_type, makeTupleGetterType(module)) < 0) return -1;
    // This type is static and has no slot in the state; the module takes its own reference.
    return KvModule_AddObjectRef(module, "OrderedDict", reinterpret_cast<KvObject *>(&KvODict_Type));
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<CollectionsState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        // Kv_VISIT skips null slots and returns from this function at once if the visitor gives a
        // nonzero result.
        Kv_VISIT(st->deque_type);
        Kv_VISIT(st->defaultdict_type);
        Kv_VISIT(st->deque_iterator_type);
        Kv_VISIT(st->deque_reverse_iterator_type);
        Kv_VISIT(st->tuplegetter_type);
    }
    return 0;
}

// Each slot is nulled as it is released, so running this again from moduleFree after a collector
// pass does nothing further.
int moduleClear(KvObject *module) noexcept {
    if (CollectionsState *st = stateOfModule(module)) {
        Kv_CLEAR(st->deque_type);
        Kv_CLEAR(st->defaultdict_type);
        Kv_CLEAR(st->deque_iterator_type);
        Kv_CLEAR(st->deque_reverse_iterator_type);
        Kv_CLEAR(st->tuplegetter_type);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo collectionsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &collectionsAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

KvModuleDef collectionsModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_collections",
    "High performance data structures.\n"
    "- deque:        ordered collection accessible from endpoints only\n"
    "- defaultdict:  dict subclass with a default value factory\n",
    sizeof(CollectionsState),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

// Matching is by the definition's address, which lets a subclass created elsewhere still reach the
// state through its base.
CollectionsState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &collectionsModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

}  // namespace kv::collections

extern "C" KV_EXPORT KvObject *KvInit__collections(void) noexcept {
    return KvModuleDef_Init(&kv::collections::collectionsModuleDef);
}
