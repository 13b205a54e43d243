// Modules/_apiprobe/heaptype.cpp: the heap-type area of _apiprobe. Its probes create types from specs
// (with metaclasses, bases as arguments or as a slot, specs freed right after use, repeated slots and
// type tokens) and ask how a type finds its module or a base; the registration adds the heap test
// types that tests use for deallocation, instance dicts, weak references, buffers and vectorcall.
#include "apiprobe.h"
#include "structmember.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// The definition of the module being initialised, stored by apiprobe_init_heaptype before the
// methods are registered. kvtype_getmodulebydef reads it later as its search key, so it has to be
// set before that probe can be called.
KvModuleDef *savedDef = nullptr;

// ---- type-creation probes ------------------------------------------------------------------

KvType_Spec viaMetaclassSpec = {"_apiprobe.HeapCTypeViaMetaclass", static_cast<int32_t>(sizeof(KvObject)), 0,
                                Kv_TPFLAGS_BASETYPE, nullptr};
// A list with only the terminator, for specs that add no behaviour of their own. Several static
// specs and the stack spec in typeWithBase share it, so adding an entry here would change those
// types too.
KvSlotEntry emptySlots[] = {{0, nullptr}};

// Builds a type whose metaclass is the argument. The argument is checked first because the cast to
// a type record is unchecked, and the other two null arguments mean the new type has no module and
// no explicit bases.
KvObject *kvtype_fromspec_meta(KvObject *, KvObject *meta) noexcept {
    if (!KvType_Check(meta)) {
        KvErr_SetString(KvExc_TypeError, "kvtype_fromspec_meta: must be invoked with a type argument!");
        return nullptr;
    }
    // The spec is defined above emptySlots and starts with a null slot list, so the list is
    // attached here, before the creation call walks it.
    viaMetaclassSpec.slots = emptySlots;
    return KvType_FromMetaclass(reinterpret_cast<KvTypeObject *>(meta), nullptr, &viaMetaclassSpec, nullptr);
}

KvObject *testStr(KvObject *) noexcept { return KvUnicode_FromString("<test>"); }

// Checks that a type keeps its own copies of what its spec pointed to. The spec, name, doc and
// slot array live on the heap, are overwritten and freed straight after creation, and only then
// are the type's name, doc and str behaviour compared.
KvObject *test_type_from_ephemeral_spec(KvObject *, KvObject *) noexcept {
    static const char name[] = "apiprobe._Test";
    static const char doc[] = "a test class";
    auto *spec = static_cast<KvType_Spec *>(KvMem_Malloc(sizeof(KvType_Spec)));
    auto *nameCopy = static_cast<char *>(KvMem_Malloc(sizeof name));
    auto *docCopy = static_cast<char *>(KvMem_Malloc(sizeof doc));
    auto *slots = static_cast<KvSlotEntry *>(KvMem_Malloc(3 * sizeof(KvSlotEntry)));
    // Used on both paths. After a partial allocation failure some of these pointers are null,
    // which the free call accepts, so the pointers that did succeed are still released.
    auto freeAll = [&]() noexcept {
        KvMem_Free(spec);
        KvMem_Free(nameCopy);
        KvMem_Free(docCopy);
        KvMem_Free(slots);
    };
    if (!spec || !nameCopy || !docCopy || !slots) {
        freeAll();
        return KvErr_NoMemory();
    }
    // sizeof on the static arrays counts the terminating zero, so the copies are complete C
    // strings.
    std::memcpy(nameCopy, name, sizeof name);
    std::memcpy(docCopy, doc, sizeof doc);
    // The function pointer refers to code that stays in place. Only the slot entry holding it is
    // temporary, unlike the doc string, whose bytes go away as well.
    slots[0] = {Kv_tp_str, reinterpret_cast<void *>(testStr)};
    slots[1] = {Kv_tp_doc, docCopy};
    slots[2] = {0, nullptr};
    *spec = {nameCopy, static_cast<int32_t>(sizeof(KvObject)), 0, 0, slots};
    KvObject *type = KvType_FromSpec(spec);
    // Filling the blocks before freeing them makes a leftover pointer visible. Freed memory often
    // keeps its old bytes, so without the fill a type still pointing at the old name could pass
    // the comparisons below by luck.
    std::memset(spec, 0xDD, sizeof(KvType_Spec));
    std::memset(nameCopy, 0xDD, sizeof name);
    std::memset(docCopy, 0xDD, sizeof doc);
    std::memset(slots, 0xDD, 3 * sizeof(KvSlotEntry));
    freeAll();
    // Tested only after the blocks are gone, so a failed creation releases them too and its
    // exception reaches the caller.
    if (!type) return nullptr;
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    auto *ht = reinterpret_cast<KvHeapType *>(type);
    KV_APIPROBE_ASSERT(std::strcmp(tp->tp_name, "apiprobe._Test") == 0);
    // The full name stays in tp_name, while the short and qualified names hold the part after the
    // dot: "apiprobe._Test" gives "_Test".
    KV_APIPROBE_ASSERT(std::strcmp(KvUnicode_AsUTF8(ht->ht_name), "_Test") == 0);
    KV_APIPROBE_ASSERT(std::strcmp(KvUnicode_AsUTF8(ht->ht_qualname), "_Test") == 0);
    KV_APIPROBE_ASSERT(std::strcmp(tp->tp_doc, "a test class") == 0);
    // Calling the type and then taking the string form goes through the copied slot to testStr,
    // which shows the slot outlived its array. A failure of either call leaves text null and its
    // exception set.
    KvObject *instance = KvObject_CallNoArgs(type);
    KvObject *text = instance ? KvObject_Str(instance) : nullptr;
    if (text) KV_APIPROBE_ASSERT(std::strcmp(KvUnicode_AsUTF8(text), "<test>") == 0);
    bool ok = text != nullptr;
    Kv_XDECREF(text);
    Kv_XDECREF(instance);
    Kv_DECREF(type);
    if (!ok) return nullptr;
    Kv_RETURN_NONE;
}

// Two doc entries with different texts in one slot list; create_type_from_repeated_slots uses it
// for variant 0.
KvSlotEntry repeatedDocSlots[] = {
    {Kv_tp_doc, const_cast<char *>("A class used for tests\xc2\xb7")},
    {Kv_tp_doc, const_cast<char *>("A class used for tests")},
    {0, nullptr},
};
KvType_Spec repeatedDocSpec = {"RepeatedDocSlotClass", static_cast<int32_t>(sizeof(KvObject)), 0, 0,
                               repeatedDocSlots};

// One int member placed directly behind the object header. repeatedMembersSpec adds 8 bytes to the
// header size, so the int lies inside the instance.
KvMemberEntry repeatedMembers[] = {
    {"Kv_T_INT", Kv_T_INT, sizeof(KvObject), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
// Names the same member table twice; this is the list behind variant 1.
KvSlotEntry repeatedMembersSlots[] = {
    {Kv_tp_members, repeatedMembers},
    {Kv_tp_members, repeatedMembers},
    {0, nullptr},
};
KvType_Spec repeatedMembersSpec = {"RepeatedMembersSlotClass", static_cast<int32_t>(sizeof(KvObject) + 8), 0, 0,
                                   repeatedMembersSlots};

// Picks a spec by number, 0 for the repeated doc and 1 for the repeated members, and hands back
// whatever the creation call yields, a type or a raised exception. Other numbers raise ValueError.
KvObject *create_type_from_repeated_slots(KvObject *, KvObject *variant) noexcept {
    Kv_long which = KvLong_AsLong(variant);
    // -1 is both a legal value and the error result, so only a pending exception marks a failed
    // conversion. A real -1 passes on and ends as "bad test variant".
    if (which == -1 && KvErr_Occurred()) return nullptr;
    if (which == 0) return KvType_FromSpec(&repeatedDocSpec);
    if (which == 1) return KvType_FromSpec(&repeatedMembersSpec);
    KvErr_SetString(KvExc_ValueError, "bad test variant");
    return nullptr;
}

// Instances of a metaclass are types themselves, so the basic size is that of a whole heap type
// record, not of a plain object. Both metatype tests create their metaclasses from this spec.
KvType_Spec minimalMetaclassSpec = {"_apiprobe.MinimalMetaclass", static_cast<int32_t>(sizeof(KvHeapType)), 0,
                                    Kv_TPFLAGS_BASETYPE, emptySlots};
// The zero basic size is a placeholder: both metatype tests write the size of their base class
// here before they use the spec. The spec is therefore shared, changing state and has to be set
// again before each creation.
KvType_Spec minimalSpecTypeSpec = {"_apiprobe.MinimalSpecType", 0, 0, 0, emptySlots};

// Calls the metaclass the way a class statement does, with a name, an empty tuple of bases and an
// empty namespace. Returns a new reference, or null with an exception set.
KvObject *makeClass(KvObject *metaclass, const char *name) noexcept {
    return KvObject_CallFunction(metaclass, "s(){}", name);
}

// Creates a metaclass, a class made by calling it, and a spec type based on that class. It then
// checks that the spec type took over the metaclass although the call never named one, and that
// the base lists it among its subclasses.
KvObject *test_from_spec_metatype_inheritance(KvObject *, KvObject *) noexcept {
    KvObject *metaclass = KvType_FromSpecWithBases(&minimalMetaclassSpec, reinterpret_cast<KvObject *>(&KvType_Type));
    if (!metaclass) return nullptr;
    KvObject *cls = makeClass(metaclass, "TestClass");
    KvObject *subclass = nullptr, *subclasses = nullptr;
    KvObject *result = nullptr;
    if (cls) {
        // The size is only known once the class exists, because it comes from the base. Using it
        // unchanged gives a subclass that adds no fields.
        minimalSpecTypeSpec.basicsize = static_cast<int32_t>(reinterpret_cast<KvTypeObject *>(cls)->tp_basicsize);
        subclass = KvType_FromSpecWithBases(&minimalSpecTypeSpec, cls);
    }
    if (subclass) {
        if (reinterpret_cast<KvObject *>(Kv_TYPE(subclass)) != metaclass) {
            KvErr_SetString(KvExc_AssertionError, "Metaclass not set properly!");
        } else if ((subclasses = KvObject_CallMethod(cls, "__subclasses__", nullptr))) {
            // The search has three outcomes: 1 makes the test pass, 0 raises the assertion error,
            // and -1 leaves the exception of the search itself in place with a null result.
            int found = KvSequence_Contains(subclasses, subclass);
            if (found == 0) KvErr_SetString(KvExc_AssertionError, "subclasses not set properly!");
            if (found == 1) result = Kv_NewRef(Kv_None);
        }
    }
    // Shared exit for success and failure. The pointers start as null and are filled in order, so
    // the null-tolerant release covers the steps that were never reached; metaclass was checked
    // above and is never null here.
    Kv_XDECREF(subclasses);
    Kv_XDECREF(subclass);
    Kv_XDECREF(cls);
    Kv_DECREF(metaclass);
    return result;
}

// Expects creation to fail. Two separate metaclasses come from the same spec, so neither derives
// from the other, and a type based on one class of each has no metaclass that fits both bases.
KvObject *test_from_spec_invalid_metatype_inheritance(KvObject *, KvObject *) noexcept {
    KvObject *metaA = KvType_FromSpecWithBases(&minimalMetaclassSpec, reinterpret_cast<KvObject *>(&KvType_Type));
    // Each step runs only if the one before it succeeded. The first failure turns the later
    // pointers into null, skips the check, and leaves its own exception to be returned.
    KvObject *metaB = metaA ? KvType_FromSpecWithBases(&minimalMetaclassSpec,
                                                       reinterpret_cast<KvObject *>(&KvType_Type))
                            : nullptr;
    KvObject *classA = metaB ? makeClass(metaA, "TestClassA") : nullptr;
    KvObject *classB = classA ? makeClass(metaB, "TestClassB") : nullptr;
    KvObject *bases = classB ? KvTuple_Pack(2, classA, classB) : nullptr;
    KvObject *result = nullptr;
    if (bases) {
        minimalSpecTypeSpec.basicsize = static_cast<int32_t>(reinterpret_cast<KvTypeObject *>(classA)->tp_basicsize);
        KvObject *made = KvType_FromSpecWithBases(&minimalSpecTypeSpec, bases);
        // A type here means the conflict went unnoticed. The unwanted type is released before the
        // assertion error is set.
        if (made) {
            Kv_DECREF(made);
            KvErr_SetString(KvExc_AssertionError, "MetaType conflict not recognized by KvType_FromSpecWithBases");
        } else if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            // Takes the exception out of the error state so that its arguments can be examined. An
            // exception other than TypeError does not enter this branch; it stays set and goes to
            // the caller.
            KvObject *exc = KvErr_GetRaisedException();
            KvObject *args = KvException_GetArgs(exc);
            if (!args || !KvTuple_Check(args) || KvTuple_GET_SIZE(args) != 1) {
                KvErr_SetString(KvExc_AssertionError, "TypeError args are not a one-tuple");
            } else {
                KvObject *needle = KvUnicode_FromString("metaclass conflict:");
                // Only the beginning of the message is looked for, so the words after the colon
                // can change without breaking the test. A failed needle counts as -1, which keeps
                // the exception already raised.
                int found = needle ? KvUnicode_Contains(KvTuple_GET_ITEM(args, 0), needle) : -1;
                Kv_XDECREF(needle);
                if (found == 0) KvErr_SetString(KvExc_AssertionError, "TypeError did not include expected message.");
                if (found == 1) result = Kv_NewRef(Kv_None);
            }
            Kv_XDECREF(args);
            Kv_DECREF(exc);
        }
    }
    Kv_XDECREF(bases);
    Kv_XDECREF(classB);
    Kv_XDECREF(classA);
    Kv_XDECREF(metaB);
    Kv_XDECREF(metaA);
    return result;
}

// Shared by the two make_ probes, which differ only in the name and the flags. The new type takes
// the base's basic size, so it adds no fields, and the spec is a local that goes away when the
// call returns.
KvObject *typeWithBase(KvObject *base, const char *name, uint32_t flags) noexcept {
    // The base comes from the caller, and its basic size is read below.
    if (!KvType_Check(base)) {
        KvErr_Format(KvExc_TypeError, "expected a type as the base, not %T", base);
        return nullptr;
    }
    KvType_Spec spec = {name, static_cast<int32_t>(reinterpret_cast<KvTypeObject *>(base)->tp_basicsize), 0, flags,
                        emptySlots};
    return KvType_FromSpecWithBases(&spec, base);
}

// Passes the immutable flag for the new type only; whether the given base suits it is left to the
// creation call, whose exception is returned as it is.
KvObject *make_immutable_type_with_base(KvObject *, KvObject *base) noexcept {
    return typeWithBase(base, "ImmutableSubclass", Kv_TPFLAGS_IMMUTABLETYPE);
}

KvObject *make_type_with_base(KvObject *, KvObject *base) noexcept {
    return typeWithBase(base, "_apiprobe.Subclass", 0);
}

// Returns the address of the object's item data as an integer and checks that the ordinary lookup
// and the by-GC one agree. A null from the ordinary lookup is returned as an error before the
// comparison.
KvObject *kvobject_getitemdata(KvObject *, KvObject *obj) noexcept {
    void *data = KvObject_GetItemData(obj);
    if (!data) return nullptr;
    KV_APIPROBE_ASSERT(data == KvObject_GetItemData_DuringGC(obj));
    return KvLong_FromVoidPtr(data);
}

// A token entry with a null value asks for the address of the spec itself as the token.
// create_type_with_token relies on this when it compares the slot with &defaultTokenSpec.
KvSlotEntry defaultTokenSlots[] = {{Kv_tp_token, nullptr}, {0, nullptr}};
KvType_Spec defaultTokenSpec = {"_apiprobe.DefaultTokenTest", 0, 0, Kv_TPFLAGS_BASETYPE, defaultTokenSlots};

// Creates a type carrying the given token, passed as an integer address. Zero stands for
// Kv_TP_USE_SPEC: the function first makes a probe type from the static spec, checks that its
// token became that spec's address, and then uses that address for the requested type.
KvObject *create_type_with_token(KvObject *module, KvObject *args) noexcept {
    const char *name;
    KvObject *tokenObj;
    if (!KvArg_ParseTuple(args, "sO", &name, &tokenObj)) return nullptr;
    void *token = KvLong_AsVoidPtr(tokenObj);
    // Zero is a valid input as well as the conversion's error result, so the pending exception
    // tells the two apart.
    if (!token && KvErr_Occurred()) return nullptr;
    if (!token) {
        KvObject *probe = KvType_FromMetaclass(nullptr, nullptr, &defaultTokenSpec, nullptr);
        if (!probe) return nullptr;
        void *got = KvType_GetSlot(reinterpret_cast<KvTypeObject *>(probe), Kv_tp_token);
        KV_APIPROBE_ASSERT(!KvErr_Occurred());
        Kv_DECREF(probe);
        if (got != &defaultTokenSpec) {
            KvErr_SetString(KvExc_AssertionError, "failed to convert token from Kv_TP_USE_SPEC");
            return nullptr;
        }
        // The spec below is on the stack, so its own address would be meaningless as a token after
        // the return. The static spec's address stays valid, which also means that types requested
        // with zero share one token.
        token = got;
    }
    KvSlotEntry slots[] = {{Kv_tp_token, token}, {0, nullptr}};
    KvType_Spec spec = {name, 0, 0, Kv_TPFLAGS_BASETYPE, slots};
    return KvType_FromMetaclass(nullptr, module, &spec, nullptr);
}

// Reads a type's token back as an integer; a type whose slot holds null yields 0.
KvObject *get_tp_token(KvObject *, KvObject *type) noexcept {
    // The slot read takes its argument as a type record; any other object would be read past its end.
    if (!KvType_Check(type)) {
        KvErr_Format(KvExc_TypeError, "get_tp_token: expected a type, not %T", type);
        return nullptr;
    }
    void *token = KvType_GetSlot(reinterpret_cast<KvTypeObject *>(type), Kv_tp_token);
    // A null slot value and a failed read look the same, so the error state decides.
    if (KvErr_Occurred()) return nullptr;
    return KvLong_FromVoidPtr(token);
}

// Looks for a base of the type that carries the token and returns a pair of the status and the
// found base or None. The by-GC and the ordinary lookup must agree. With useMro other than True,
// tp_mro is null during the lookups, so they cannot rely on the resolution order.
KvObject *kvtype_getbasebytoken(KvObject *, KvObject *args) noexcept {
    KvObject *typeObj, *tokenObj, *useMro, *needResult;
    if (!KvArg_ParseTuple(args, "OOOO", &typeObj, &tokenObj, &useMro, &needResult)) return nullptr;
    // Hiding the order writes the type's fields: only a type may have it hidden. With the order
    // kept, the object goes to the interface, which judges it itself.
    bool hideMro = useMro != Kv_True;
    if (hideMro && !KvType_Check(typeObj)) {
        KvErr_Format(KvExc_TypeError, "kvtype_getbasebytoken: expected a type, not %T", typeObj);
        return nullptr;
    }
    auto *type = reinterpret_cast<KvTypeObject *>(typeObj);
    KvObject *savedMro = nullptr;
    if (hideMro) {
        // The pointer is moved aside without touching its reference count, so the same pointer has
        // to go back. Until then the type is in a state that other code must not see, which is why
        // the error return below restores it too.
        savedMro = type->tp_mro;
        type->tp_mro = nullptr;
    }
    void *token = KvLong_AsVoidPtr(tokenObj);
    // Tests the error state, not the pointer, because a null token is allowed to reach the
    // lookups.
    if (KvErr_Occurred()) {
        if (hideMro) type->tp_mro = savedMro;
        return nullptr;
    }
    KvTypeObject *found1 = nullptr, *found2 = nullptr;
    if (!KvType_Check(typeObj)) {
        // The by-GC lookup takes a type on trust, so only the checked lookup sees this one.
        int ret = KvType_GetBaseByToken(type, token, needResult == Kv_True ? &found2 : nullptr);
        KV_APIPROBE_ASSERT(ret < 0 && found2 == nullptr && KvErr_Occurred());
        return nullptr;
    }
    // This result is borrowed and serves only for comparison. The ordinary lookup's result in
    // found2 is an owned reference and is released at the end.
    int ret1 = KvType_GetBaseByToken_DuringGC(type, token, &found1);
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    int ret2;
    if (needResult == Kv_True) {
        ret2 = KvType_GetBaseByToken(type, token, &found2);
        KV_APIPROBE_ASSERT(found2 == found1);
    } else {
        // Passing null for the result asks for the status only. It must match the status of the
        // by-GC lookup, and found2 stays null, so the returned pair holds None.
        ret2 = KvType_GetBaseByToken(type, token, nullptr);
    }
    KV_APIPROBE_ASSERT(ret2 == ret1);
    // Restored before the status is examined, so both the error return and the normal path leave
    // the type as it was.
    if (hideMro) type->tp_mro = savedMro;
    if (ret2 < 0) {
        KV_APIPROBE_ASSERT(found2 == NULL);
        return nullptr;
    }
    KvObject *number = KvLong_FromLong(ret2);
    // The tuple takes its own references, so number and found2 are released below whether or not
    // the packing worked.
    KvObject *result = number ? KvTuple_Pack(2, number, found2 ? reinterpret_cast<KvObject *>(found2) : Kv_None)
                              : nullptr;
    Kv_XDECREF(number);
    Kv_XDECREF(found2);
    if (!result) KV_APIPROBE_ASSERT(KvErr_Occurred());
    return result;
}

// Finds the module of this area through the type, using the saved definition as the key, and
// checks the result against the by-GC lookup, which takes the same definition as a token.
KvObject *kvtype_getmodulebydef(KvObject *, KvObject *type) noexcept {
    // The by-GC lookup reads the type's fields without a test.
    if (!KvType_Check(type)) {
        KvErr_Format(KvExc_TypeError, "kvtype_getmodulebydef: expected a type, not %T", type);
        return nullptr;
    }
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    KvObject *mod = KvType_GetModuleByDef(tp, savedDef);
    KV_APIPROBE_ASSERT(mod == KvType_GetModuleByToken_DuringGC(tp, savedDef));
    // The lookup by definition gives a borrowed module, so a reference is added for the caller.
    // The token lookup in the next probe already returns an owned one and adds nothing.
    return mod ? Kv_NewRef(mod) : nullptr;
}

KvObject *kvtype_getmodulebytoken(KvObject *, KvObject *args) noexcept {
    KvObject *type, *tokenObj;
    if (!KvArg_ParseTuple(args, "OO", &type, &tokenObj)) return nullptr;
    // The token is converted before the type is checked, so if both arguments are bad the
    // conversion error is the one reported.
    void *token = KvLong_AsVoidPtr(tokenObj);
    if (!token && KvErr_Occurred()) return nullptr;
    // Both lookups walk the type's bases without a test.
    if (!KvType_Check(type)) {
        KvErr_Format(KvExc_TypeError, "kvtype_getmodulebytoken: expected a type, not %T", type);
        return nullptr;
    }
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    KvObject *mod = KvType_GetModuleByToken(tp, token);
    KV_APIPROBE_ASSERT(mod == KvType_GetModuleByToken_DuringGC(tp, token));
    return mod;
}

// The value is filled in at run time by create_heapctype_with_none_bases_slot; the spec holds only
// a null here until then.
KvSlotEntry basesNoneSlots[] = {{Kv_tp_bases, nullptr}, {0, nullptr}};
KvType_Spec basesNoneSpec = {"_apiprobe.HeapCTypeWithBasesSlotNone", static_cast<int32_t>(sizeof(KvObject)), 0, 0,
                             basesNoneSlots};

// Puts None where a type or a tuple of bases belongs and returns whatever the creation call makes
// of it, including its exception.
KvObject *create_heapctype_with_none_bases_slot(KvObject *, KvObject *) noexcept {
    basesNoneSlots[0].pfunc = Kv_None;
    return KvType_FromSpec(&basesNoneSpec);
}

// ---- heap test types -------------------------------------------------------------------------

struct HeapCTypeObject {
    KvObject ob_base;
    int32_t value;
};

// Starts with the whole base struct, so value keeps its offset and code written for
// HeapCTypeObject works on these instances too. value2 follows it.
struct HeapCTypeSubclassObject {
    HeapCTypeObject base;
    int32_t value2;
};

// Shared init of HeapGcCType and HeapCType. Arguments are accepted and ignored.
int heapInitValue(KvObject *self, KvObject *, KvObject *) noexcept {
    reinterpret_cast<HeapCTypeObject *>(self)->value = 10;
    return 0;
}

// An instance of a heap type holds a reference to its type. The type is read first because self is
// gone after the delete, and released last because dropping it earlier could destroy the type
// while its instance still needs it. Untracking comes before the delete so that the collector
// never sees freed memory.
void gcDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    KvObject_GC_UnTrack(self);
    KvObject_GC_Del(self);
    Kv_DECREF(type);
}

// A subclass made in Kavrel is allocated by the collector, with its link (and maybe more) in front
// of the object, so the memory goes back through the free function of the instance's own type:
// freeing the object's address directly would hand the allocator a pointer it never gave out.
void freeInstance(KvObject *self) noexcept { Kv_TYPE(self)->tp_free(self); }

// Same order as gcDealloc, without the untracking: freeInstance still reads the type through self,
// so the instance's reference to it is dropped only afterwards.
void plainDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    freeInstance(self);
    Kv_DECREF(type);
}

// Reports the instance's reference to its type, so the collector can account for cycles that run
// through the type. The macro uses the parameter names visit and arg and returns early if the
// visitor gives a nonzero result.
int visitType(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(Kv_TYPE(self));
    return 0;
}

// Works for both HeapGcCType and HeapCType, since their instances use the same struct.
KvMemberEntry valueMembers[] = {
    {"value", Kv_T_INT, offsetof(HeapCTypeObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The first line, up to the "--" separator, is the signature part of the doc string; "somedoc" is
// the text that remains as the documentation proper.
KvSlotEntry heapDocSlots[] = {{Kv_tp_doc, const_cast<char *>("HeapDocCType(arg1, arg2)\n--\n\nsomedoc")},
                              {0, nullptr}};
KvType_Spec heapDocSpec = {"_apiprobe.HeapDocCType", static_cast<int32_t>(sizeof(KvObject)), 0, 0, heapDocSlots};

// A doc slot that is present but null, as opposed to a spec with no doc slot at all.
KvSlotEntry nullDocSlots[] = {{Kv_tp_doc, nullptr}, {0, nullptr}};
KvType_Spec nullDocSpec = {"_apiprobe.NullTpDocType", static_cast<int32_t>(sizeof(KvObject)), 0, 0, nullDocSlots};

// The GC flag in the spec goes together with the traverse entry here and with gcDealloc, which
// frees through the collector. Changing one of the three means changing the others.
KvSlotEntry heapGcSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(heapInitValue)},
    {Kv_tp_members, valueMembers},
    {Kv_tp_dealloc, reinterpret_cast<void *>(gcDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(visitType)},
    {Kv_tp_doc, const_cast<char *>("A heap type with GC, and with overridden dealloc.\n\n"
                                   "The 'value' attribute is set to 10 in __init__.")},
    {0, nullptr},
};
KvType_Spec heapGcSpec = {"_apiprobe.HeapGcCType", static_cast<int32_t>(sizeof(HeapCTypeObject)), 0,
                          Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC, heapGcSlots};

KvSlotEntry heapCSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(heapInitValue)},
    {Kv_tp_members, valueMembers},
    {Kv_tp_dealloc, reinterpret_cast<void *>(plainDealloc)},
    {Kv_tp_doc, const_cast<char *>("A heap type without GC, but with overridden dealloc.\n\n"
                                   "The 'value' attribute is set to 10 in __init__.")},
    {0, nullptr},
};
KvType_Spec heapCSpec = {"_apiprobe.HeapCType", static_cast<int32_t>(sizeof(HeapCTypeObject)), 0,
                         Kv_TPFLAGS_BASETYPE, heapCSlots};

// Writes both fields itself instead of calling the base init, so the values 10 and 20 do not
// depend on heapInitValue.
int heapSubclassInit(KvObject *self, KvObject *, KvObject *) noexcept {
    auto *op = reinterpret_cast<HeapCTypeSubclassObject *>(self);
    op->base.value = 10;
    op->value2 = 20;
    return 0;
}

// Lists only the added field; value is found through the member that HeapCType defines. The
// finalizer type uses this table as well, because it has the same instance struct.
KvMemberEntry value2Members[] = {
    {"value2", Kv_T_INT, offsetof(HeapCTypeSubclassObject, value2), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry heapSubclassSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(heapSubclassInit)},
    {Kv_tp_members, value2Members},
    {Kv_tp_doc, const_cast<char *>("Subclass of HeapCType, without GC.\n\n"
                                   "__init__ sets the 'value' attribute to 10 and 'value2' to 20.")},
    {0, nullptr},
};
KvType_Spec heapSubclassSpec = {"_apiprobe.HeapCTypeSubclass", static_cast<int32_t>(sizeof(HeapCTypeSubclassObject)),
                                0, Kv_TPFLAGS_BASETYPE, heapSubclassSlots};

// The instance dictionary is an ordinary owned pointer in the struct. It stays null until a
// dictionary is needed.
struct WithDictObject {
    KvObject ob_base;
    KvObject *dict;
};

// The dictionary is released while the instance memory still exists, since the pointer is read
// from it. The null-tolerant release covers instances that never got a dictionary.
void withDictDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    Kv_XDECREF(reinterpret_cast<WithDictObject *>(self)->dict);
    freeInstance(self);
    Kv_DECREF(type);
}

// Gives a type a __dict__ attribute through the generic getter and setter. The specs with a struct
// dictionary and those with managed storage share this table.
KvGetSetEntry dictGetSet[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// "dictobj" exposes the raw pointer, showing None while it is null. "__dictoffset__" is read when
// the type is created and tells it where in the instance the dictionary pointer lies.
KvMemberEntry withDictMembers[] = {
    {"dictobj", Kv_T_OBJREF_OR_NONE, offsetof(WithDictObject, dict), 0, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(WithDictObject, dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The same field described from the end of the instance. With 8-byte pointers the struct is the
// header plus 8 bytes, so an offset of -8 from its end lands exactly where dict begins. The field
// therefore has to stay last in the struct.
KvMemberEntry withNegativeDictMembers[] = {
    {"dictobj", Kv_T_OBJREF_OR_NONE, offsetof(WithDictObject, dict), 0, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, -static_cast<Kv_ssize_t>(sizeof(void *)), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry withDictSlots[] = {
    {Kv_tp_members, withDictMembers},
    {Kv_tp_getset, dictGetSet},
    {Kv_tp_dealloc, reinterpret_cast<void *>(withDictDealloc)},
    {0, nullptr},
};
KvSlotEntry withNegativeDictSlots[] = {
    {Kv_tp_members, withNegativeDictMembers},
    {Kv_tp_getset, dictGetSet},
    {Kv_tp_dealloc, reinterpret_cast<void *>(withDictDealloc)},
    {0, nullptr},
};
KvType_Spec withDictSpec = {"_apiprobe.HeapCTypeWithDict", static_cast<int32_t>(sizeof(WithDictObject)), 0,
                            Kv_TPFLAGS_BASETYPE, withDictSlots};
// Differs from withDictSpec in its name only, which gives two unrelated types with the same layout
// and the same dictionary offset.
KvType_Spec withDict2Spec = {"_apiprobe.HeapCTypeWithDict2", static_cast<int32_t>(sizeof(WithDictObject)), 0,
                             Kv_TPFLAGS_BASETYPE, withDictSlots};
KvType_Spec withNegativeDictSpec = {"_apiprobe.HeapCTypeWithNegativeDict",
                                    static_cast<int32_t>(sizeof(WithDictObject)), 0, Kv_TPFLAGS_BASETYPE,
                                    withNegativeDictSlots};

// The managed dictionary is not a field of the struct, so it is visited through its own call,
// after the type reference that the instance also holds.
int managedDictTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(Kv_TYPE(self));
    return KvObject_VisitManagedDict(self, visit, arg);
}

int managedDictClear(KvObject *self) noexcept {
    KvObject_ClearManagedDict(self);
    return 0;
}

// The dictionary is cleared while the object is still whole, because its location is found through
// the object. Only then is the object untracked and deleted, and the type reference dropped last.
void managedDictDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    KvObject_ClearManagedDict(self);
    KvObject_GC_UnTrack(self);
    KvObject_GC_Del(self);
    Kv_DECREF(type);
}

KvSlotEntry managedDictSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(managedDictTraverse)},
    {Kv_tp_getset, dictGetSet},
    {Kv_tp_clear, reinterpret_cast<void *>(managedDictClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(managedDictDealloc)},
    {0, nullptr},
};
// The basic size is that of a bare object: with the managed flag the runtime keeps the dictionary
// outside the declared struct, so there is no offset member to publish.
KvType_Spec managedDictSpec = {"_apiprobe.HeapCTypeWithManagedDict", static_cast<int32_t>(sizeof(KvObject)), 0,
                               Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC, managedDictSlots};

// Weak references are cleared first, while the object is still valid, because clearing them can
// run callbacks. Deleting the memory first would leave them pointing at a freed object.
void managedWeakrefDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    KvObject_ClearWeakRefs(self);
    KvObject_GC_UnTrack(self);
    KvObject_GC_Del(self);
    Kv_DECREF(type);
}

KvSlotEntry managedWeakrefSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(visitType)},
    {Kv_tp_getset, dictGetSet},
    {Kv_tp_dealloc, reinterpret_cast<void *>(managedWeakrefDealloc)},
    {0, nullptr},
};
KvType_Spec managedWeakrefSpec = {"_apiprobe.HeapCTypeWithManagedWeakref", static_cast<int32_t>(sizeof(KvObject)),
                                  0, Kv_TPFLAGS_MANAGED_WEAKREF | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC,
                                  managedWeakrefSlots};

// Holds the head of the object's weak reference list, null while there are none. The
// "__weaklistoffset__" member below tells the type where to find it.
struct WithWeakrefObject {
    KvObject ob_base;
    KvObject *weakreflist;
};

void withWeakrefDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    auto *op = reinterpret_cast<WithWeakrefObject *>(self);
    if (op->weakreflist) KvObject_ClearWeakRefs(self);
    Kv_XDECREF(op->weakreflist);
    freeInstance(self);
    Kv_DECREF(type);
}

KvMemberEntry withWeakrefMembers[] = {
    {"weakreflist", Kv_T_OBJREF_OR_NONE, offsetof(WithWeakrefObject, weakreflist), 0, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(WithWeakrefObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
KvSlotEntry withWeakrefSlots[] = {
    {Kv_tp_members, withWeakrefMembers},
    {Kv_tp_dealloc, reinterpret_cast<void *>(withWeakrefDealloc)},
    {0, nullptr},
};
KvType_Spec withWeakrefSpec = {"_apiprobe.HeapCTypeWithWeakref", static_cast<int32_t>(sizeof(WithWeakrefObject)), 0,
                               Kv_TPFLAGS_BASETYPE, withWeakrefSlots};
// Shares its slots and struct with withWeakrefSpec, so only the name sets the two types apart.
KvType_Spec withWeakref2Spec = {"_apiprobe.HeapCTypeWithWeakref2", static_cast<int32_t>(sizeof(WithWeakrefObject)),
                                0, Kv_TPFLAGS_BASETYPE, withWeakrefSlots};

struct WithBufferObject {
    KvObject ob_base;
    void *unused;
    char buffer[4];
};

// Writes the four characters and exports them from inside the instance, with the argument 1
// marking the view read-only. The array has no room for a terminating zero, hence the explicit
// length 4. The view refers to self, which keeps the memory alive while it is in use.
int withBufferGet(KvObject *self, KvBufferView *view, int flags) noexcept {
    auto *op = reinterpret_cast<WithBufferObject *>(self);
    std::memcpy(op->buffer, "1234", 4);
    return KvBuffer_FillInfo(view, self, op->buffer, 4, 1, flags);
}

// Nothing has to be freed, as the bytes belong to the instance. The check holds because
// withBufferGet passed self as the owner of the view.
void withBufferRelease(KvObject *self, KvBufferView *view) noexcept {
    KV_APIPROBE_ASSERT(view->obj == (void*) self);
}

KvSlotEntry withBufferSlots[] = {
    {Kv_bf_getbuffer, reinterpret_cast<void *>(withBufferGet)},
    {Kv_bf_releasebuffer, reinterpret_cast<void *>(withBufferRelease)},
    {Kv_tp_doc, const_cast<char *>("Heap type with buffer support.\n\n"
                                   "The buffer is set to [b'1', b'2', b'3', b'4']")},
    {0, nullptr},
};
KvType_Spec withBufferSpec = {"_apiprobe.HeapCTypeWithBuffer", static_cast<int32_t>(sizeof(WithBufferObject)), 0,
                              Kv_TPFLAGS_BASETYPE, withBufferSlots};

struct SetattrObject {
    KvObject ob_base;
    Kv_long pvalue;
};

int setattrInit(KvObject *self, KvObject *, KvObject *) noexcept {
    reinterpret_cast<SetattrObject *>(self)->pvalue = 10;
    return 0;
}

// Redirects the attribute "value" to the field pvalue and leaves other names to the generic
// setter. Setting value to 7 makes pvalue 7, and deleting value makes it 0. If the conversion
// fails, pvalue keeps its old number.
int setattrSet(KvObject *self, KvObject *name, KvObject *value) noexcept {
    KvObject *target = KvUnicode_FromString("value");
    if (!target) return -1;
    // The comparison can fail as well as answer, so a negative result is returned as an error
    // before it is used as yes or no.
    int eq = KvObject_RichCompareBool(name, target, KvCmp_EQUAL);
    Kv_DECREF(target);
    if (eq < 0) return -1;
    if (!eq) return KvObject_GenericSetAttr(self, name, value);
    auto *op = reinterpret_cast<SetattrObject *>(self);
    // A null value is how a deletion arrives at this slot.
    if (!value) {
        op->pvalue = 0;
        return 0;
    }
    KvObject *number = KvNumber_Long(value);
    if (!number) return -1;
    Kv_long v = KvLong_AsLong(number);
    Kv_DECREF(number);
    // -1 can be a number to store, so it counts as a failure only with an exception pending.
    if (v == -1 && KvErr_Occurred()) return -1;
    op->pvalue = v;
    return 0;
}

// The field is published as pvalue, not value, so a test can see the effect of the redirection in
// setattrSet. Assigning to pvalue itself goes through the generic path to this member.
KvMemberEntry setattrMembers[] = {
    {"pvalue", Kv_T_CLONG, offsetof(SetattrObject, pvalue), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
KvSlotEntry setattrSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(setattrInit)},
    {Kv_tp_members, setattrMembers},
    {Kv_tp_setattro, reinterpret_cast<void *>(setattrSet)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(plainDealloc)},
    {Kv_tp_doc, const_cast<char *>("A heap type without GC, but with overridden __setattr__.\n\n"
                                   "The 'value' attribute is set to 10 in __init__ and updated via attribute "
                                   "setting.")},
    {0, nullptr},
};
KvType_Spec setattrSpec = {"_apiprobe.HeapCTypeSetattr", static_cast<int32_t>(sizeof(SetattrObject)), 0,
                           Kv_TPFLAGS_BASETYPE, setattrSlots};

// value records how the instance was made: 1 through the vectorcall path, 2 through new and init.
struct VectorcallObject {
    KvObject ob_base;
    Kv_long value;
};

// Sets the exception shared by the three entry points and returns null, which two of them pass on
// directly; the init function has to return -1 instead.
KvObject *noArgumentsError() noexcept {
    KvErr_SetString(KvExc_IndexError, "HeapCTypeVectorcall() takes no arguments!");
    return nullptr;
}

// Makes the instance in one step when the type is called, without running new or init. The first
// parameter is the type being called.
KvObject *heapVectorcall(KvObject *type, KvObject *const *, size_t nargsf, KvObject *kwnames) noexcept {
    // nargsf can carry a flag bit beside the count, so the count has to be extracted before it is
    // tested. An empty keyword tuple is accepted like a missing one.
    if (KvVectorcall_NARGS(nargsf) || (kwnames && KvTuple_GET_SIZE(kwnames))) return noArgumentsError();
    KvObject *self = _KvObject_New(reinterpret_cast<KvTypeObject *>(type));
    if (!self) return nullptr;
    reinterpret_cast<VectorcallObject *>(self)->value = 1;
    return self;
}

// The ordinary construction path. The value is not set here; heapVectorcallInit does that when the
// call goes on to init.
KvObject *heapVectorcallNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (KvTuple_GET_SIZE(args) || kwargs) return noArgumentsError();
    return _KvObject_New(type);
}

// Checks the arguments again, because init can also be called on its own with arguments that
// heapVectorcallNew never saw.
int heapVectorcallInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (KvTuple_GET_SIZE(args) || kwargs) {
        noArgumentsError();
        return -1;
    }
    reinterpret_cast<VectorcallObject *>(self)->value = 2;
    return 0;
}

KvMemberEntry vectorcallMembers[] = {
    {"value", Kv_T_CLONG, offsetof(VectorcallObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
KvSlotEntry heapVectorcallSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(heapVectorcallNew)},
    {Kv_tp_init, reinterpret_cast<void *>(heapVectorcallInit)},
    {Kv_tp_vectorcall, reinterpret_cast<void *>(heapVectorcall)},
    {Kv_tp_members, vectorcallMembers},
    {0, nullptr},
};
KvType_Spec heapVectorcallSpec = {"_apiprobe.HeapCTypeVectorcall", static_cast<int32_t>(sizeof(VectorcallObject)), 0,
                                  0, heapVectorcallSlots};

// Runs the init of the base, HeapCTypeSubclass, which sets 10 and 20. The base is found through
// the instance's own type, which works because the spec lacks the BASETYPE flag: for an instance
// of a further subclass, the base would be this type again and the call would recurse without end.
int finalizerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    auto *base = static_cast<KvTypeObject *>(KvType_GetSlot(Kv_TYPE(self), Kv_tp_base));
    auto init = reinterpret_cast<KvInitFn>(KvType_GetSlot(base, Kv_tp_init));
    (void)init(self, args, kwargs);
    return 0;
}

// Changes the dying object's class to HeapCTypeSubclass and stores the reference counts of both
// types, seen just after the change, in their refcnt_in_del attributes. The old type loses the
// instance's reference and the new type gains it, and deallocation then goes by the new class.
void finalizerFinalize(KvObject *self) noexcept {
    // A finalizer can run while an exception is under way. It is set aside here and put back at
    // the end, which also discards an error raised by the steps in between.
    KvObject *saved = KvErr_GetRaisedException();
    // Works because the type is created together with the module in apiprobe_init_heaptype. The
    // result is borrowed, so it is not released.
    KvObject *m = KvType_GetModule(Kv_TYPE(self));
    KV_APIPROBE_ASSERT(m == KvType_GetModule_DuringGC(Kv_TYPE(self)));
    if (m) {
        KvObject *oldType = KvObject_GetAttrString(m, "HeapCTypeSubclassWithFinalizer");
        KvObject *newType = oldType ? KvObject_GetAttrString(m, "HeapCTypeSubclass") : nullptr;
        // The new class has to have a compatible layout; both types use HeapCTypeSubclassObject,
        // and neither adds fields of its own.
        if (newType && KvObject_SetAttrString(self, "__class__", newType) == 0) {
            // The count includes the reference that oldType holds here, so it is one higher than
            // it would be without this local variable. The same goes for newType below.
            KvObject *count = KvLong_FromSsize_t(Kv_REFCNT(oldType));
            if (count && KvObject_SetAttrString(oldType, "refcnt_in_del", count) == 0) {
                // Released before the variable is used again; the release after the inner block
                // then covers either the second count or the first one if storing it failed.
                Kv_DECREF(count);
                count = KvLong_FromSsize_t(Kv_REFCNT(newType));
                if (count) KvObject_SetAttrString(newType, "refcnt_in_del", count);
            }
            Kv_XDECREF(count);
        }
        Kv_XDECREF(oldType);
        Kv_XDECREF(newType);
    }
    KvErr_SetRaisedException(saved);
}

KvSlotEntry finalizerSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(finalizerInit)},
    {Kv_tp_members, value2Members},
    {Kv_tp_finalize, reinterpret_cast<void *>(finalizerFinalize)},
    {Kv_tp_doc, const_cast<char *>("Subclass of HeapCType with a finalizer that reassigns __class__.\n\n"
                                   "__class__ is set to plain HeapCTypeSubclass during finalization.\n"
                                   "__init__ sets the 'value' attribute to 10 and 'value2' to 20.")},
    {0, nullptr},
};
KvType_Spec finalizerSpec = {"_apiprobe.HeapCTypeSubclassWithFinalizer",
                             static_cast<int32_t>(sizeof(HeapCTypeSubclassObject)), 0, Kv_TPFLAGS_HAVE_FINALIZE,
                             finalizerSlots};

// Instances are types, so the sizes describe a heap type record followed by member entries as its
// variable part.
KvType_Spec metaclassSpec = {"_apiprobe.HeapCTypeMetaclass", static_cast<int32_t>(sizeof(KvHeapType)),
                             static_cast<int32_t>(sizeof(KvMemberEntry)), 0, emptySlots};

// Passes straight on to the new function of the built-in type. Its purpose is that the metaclass
// has a tp_new of its own, unlike HeapCTypeMetaclass, while still producing ordinary types.
KvObject *metaclassCustomNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    return KvType_Type.tp_new(type, args, kwargs);
}

KvSlotEntry metaclassCustomNewSlots[] = {{Kv_tp_new, reinterpret_cast<void *>(metaclassCustomNew)}, {0, nullptr}};
KvType_Spec metaclassCustomNewSpec = {"_apiprobe.HeapCTypeMetaclassCustomNew", static_cast<int32_t>(sizeof(KvHeapType)),
                                      static_cast<int32_t>(sizeof(KvMemberEntry)), 0, metaclassCustomNewSlots};
// Both sizes are zero and are taken from the base, which registration gives as the built-in type.
// The flag leaves the metaclass without a new function, so it cannot be called to make types.
KvType_Spec metaclassNullNewSpec = {"_apiprobe.HeapCTypeMetaclassNullNew", 0, 0, Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                                    emptySlots};

// The bases entry is null except during registration, which puts in a tuple holding the integer
// type and takes it out again after the creation.
KvSlotEntry basesSlotSlots[] = {{Kv_tp_bases, nullptr}, {0, nullptr}};
KvType_Spec basesSlotSpec = {"_apiprobe.HeapCTypeWithBasesSlot", static_cast<int32_t>(sizeof(KvObject) + 16), 0,
                             Kv_TPFLAGS_BASETYPE, basesSlotSlots};

// HeapCCollection keeps its items after the variable-size header, found through the item data.
KvObject **collectionItems(KvObject *self) noexcept {
    // The result points into the object itself and is valid only as long as the object lives. Null
    // means an exception is set.
    auto **data = static_cast<KvObject **>(KvObject_GetItemData(self));
    KV_APIPROBE_ASSERT(data == KvObject_GetItemData_DuringGC(self));
    return data;
}

// Copies the positional arguments into the item area, taking a reference to each. Three arguments
// give an object of size 3 with three owned pointers behind the header; with no arguments the loop
// does not run.
KvObject *collectionNew(KvTypeObject *type, KvObject *args, KvObject *) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // The item count goes to the allocator, which reserves n items, sets the object's size and
    // zeroes the memory, so items not yet stored read as null.
    KvObject *self = type->tp_alloc(type, n);
    if (!self) return nullptr;
    KvObject **data = collectionItems(self);
    if (!data) {
        Kv_DECREF(self);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; i++) data[i] = Kv_NewRef(KvTuple_GET_ITEM(args, i));
    return self;
}

Kv_ssize_t collectionLength(KvObject *self) noexcept { return Kv_SIZE(self); }

// The sequence protocol adds the length to a negative index before it calls this. With three
// items, -1 arrives as 2 and is valid, while -5 arrives as -2 and is refused here. The caller gets
// its own reference to the item.
KvObject *collectionItem(KvObject *self, Kv_ssize_t i) noexcept {
    if (i < 0 || i >= Kv_SIZE(self)) {
        KvErr_Format(KvExc_IndexError, "index %zd out of range", i);
        return nullptr;
    }
    KvObject **data = collectionItems(self);
    if (!data) return nullptr;
    return Kv_NewRef(data[i]);
}

// Uses the by-GC lookup directly, since the ordinary one in collectionItems is not meant to run
// during a collection.
int collectionTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    auto **data = static_cast<KvObject **>(KvObject_GetItemData_DuringGC(self));
    if (!data) return -1;
    for (Kv_ssize_t i = 0; i < Kv_SIZE(self); i++) Kv_VISIT(data[i]);
    return 0;
}

// Used by the collector and by collectionDealloc. A second call finds size 0 and releases nothing,
// so it does no harm if the collector has already cleared the object.
int collectionClear(KvObject *self) noexcept {
    KvObject **data = collectionItems(self);
    if (!data) return -1;
    Kv_ssize_t n = Kv_SIZE(self);
    // The size drops to 0 before the first release, because releasing an item can run code that
    // reaches this collection again. With three items, n stays 3 for the loop while such code
    // already sees an empty collection.
    Kv_SET_SIZE(reinterpret_cast<KvVarSizeObject *>(self), 0);
    for (Kv_ssize_t i = 0; i < n; i++) Kv_CLEAR(data[i]);
    return 0;
}

// Releases the items, then untracks and frees the object. The type pointer is saved first, since
// it is needed for the free call and for dropping the instance's type reference afterwards.
void collectionDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    collectionClear(self);
    KvObject_GC_UnTrack(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

KvSlotEntry collectionSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(collectionNew)},
    {Kv_sq_length, reinterpret_cast<void *>(collectionLength)},
    {Kv_sq_item, reinterpret_cast<void *>(collectionItem)},
    {Kv_tp_traverse, reinterpret_cast<void *>(collectionTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(collectionClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(collectionDealloc)},
    {Kv_tp_doc, const_cast<char *>("Tuple-like heap type that uses KvObject_GetItemData for items.")},
    {0, nullptr},
};
// The item size is one object pointer and the header is the variable-size one, whose size field
// gives the item count. The items-at-end flag is what lets KvObject_GetItemData find the items
// behind the header.
KvType_Spec collectionSpec = {"_apiprobe.HeapCCollection", static_cast<int32_t>(sizeof(KvVarSizeObject)),
                              static_cast<int32_t>(sizeof(KvObject *)),
                              Kv_TPFLAGS_ITEMS_AT_END | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC, collectionSlots};

// The flag decides what a probe receives as its second parameter: the object itself for
// METH_ONEARG, a tuple for METH_ARGTUPLE. Only the probes that call KvArg_ParseTuple can take the
// latter. The null entry ends the table.
KvMethodEntry heaptypeMethods[] = {
    {"kvtype_fromspec_meta", KV_CFUNC(kvtype_fromspec_meta), METH_ONEARG, nullptr},
    {"test_type_from_ephemeral_spec", KV_CFUNC(test_type_from_ephemeral_spec), METH_ZEROARGS, nullptr},
    {"create_type_from_repeated_slots", KV_CFUNC(create_type_from_repeated_slots), METH_ONEARG, nullptr},
    {"test_from_spec_metatype_inheritance", KV_CFUNC(test_from_spec_metatype_inheritance), METH_ZEROARGS, nullptr},
    {"test_from_spec_invalid_metatype_inheritance", KV_CFUNC(test_from_spec_invalid_metatype_inheritance),
     METH_ZEROARGS, nullptr},
    {"make_immutable_type_with_base", KV_CFUNC(make_immutable_type_with_base), METH_ONEARG, nullptr},
    {"make_type_with_base", KV_CFUNC(make_type_with_base), METH_ONEARG, nullptr},
    {"kvobject_getitemdata", KV_CFUNC(kvobject_getitemdata), METH_ONEARG, nullptr},
    {"create_type_with_token", KV_CFUNC(create_type_with_token), METH_ARGTUPLE, nullptr},
    {"get_tp_token", KV_CFUNC(get_tp_token), METH_ONEARG, nullptr},
    {"kvtype_getbasebytoken", KV_CFUNC(kvtype_getbasebytoken), METH_ARGTUPLE, nullptr},
    {"kvtype_getmodulebydef", KV_CFUNC(kvtype_getmodulebydef), METH_ONEARG, nullptr},
    {"kvtype_getmodulebytoken", KV_CFUNC(kvtype_getmodulebytoken), METH_ARGTUPLE, nullptr},
    {"create_heapctype_with_none_bases_slot", KV_CFUNC(create_heapctype_with_none_bases_slot), METH_ZEROARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registers the probes and the heap types on the module and returns 0, or -1 with an exception at
// the first failure. What was added before a failure stays on the module. HeapCTypeSubclass has to
// be created before the finalizer type that uses it as a base.
int apiprobe_init_heaptype(KvObject *m) noexcept {
    savedDef = KvModule_GetDef(m);
    if (KvModule_AddFunctions(m, heaptypeMethods) < 0) return -1;
    // The add call takes over the reference to the new type and reports a null one as a failure.
    // The result of a creation can therefore be passed straight in, without a check or a release
    // here.
    if (KvModule_Add(m, "HeapDocCType", KvType_FromSpec(&heapDocSpec)) < 0) return -1;
    if (KvModule_Add(m, "NullTpDocType", KvType_FromSpec(&nullDocSpec)) < 0) return -1;
    if (KvModule_Add(m, "HeapGcCType", KvType_FromSpec(&heapGcSpec)) < 0) return -1;
    KvObject *heapC = KvType_FromSpec(&heapCSpec);
    if (!heapC) return -1;
    KvObject *bases = KvTuple_Pack(1, heapC);
    // The tuple holds its own reference now, and later the subclass keeps its base alive.
    // HeapCType itself gets no module attribute and is reached only as the base of
    // HeapCTypeSubclass.
    Kv_DECREF(heapC);
    if (!bases) return -1;
    KvObject *subclass = KvType_FromSpecWithBases(&heapSubclassSpec, bases);
    Kv_DECREF(bases);
    if (KvModule_Add(m, "HeapCTypeSubclass", subclass) < 0) return -1;
    struct {
        const char *name;
        KvType_Spec *spec;
    } plain[] = {{"HeapCTypeWithDict", &withDictSpec},
                 {"HeapCTypeWithDict2", &withDict2Spec},
                 {"HeapCTypeWithNegativeDict", &withNegativeDictSpec},
                 {"HeapCTypeWithManagedDict", &managedDictSpec},
                 {"HeapCTypeWithManagedWeakref", &managedWeakrefSpec},
                 {"HeapCTypeWithWeakref", &withWeakrefSpec},
                 {"HeapCTypeWithWeakref2", &withWeakref2Spec},
                 {"HeapCTypeWithBuffer", &withBufferSpec},
                 {"HeapCTypeSetattr", &setattrSpec},
                 {"HeapCTypeVectorcall", &heapVectorcallSpec}};
    // These types need neither a module nor explicit bases, so one loop can create them from name
    // and spec alone.
    for (auto &entry : plain)
        if (KvModule_Add(m, entry.name, KvType_FromSpec(entry.spec)) < 0) return -1;

    bases = KvTuple_Pack(1, subclass);  // the module attribute keeps the subclass alive
    if (!bases) return -1;
    // Created with the module attached, because finalizerFinalize asks the type for its module to
    // find both classes by name.
    KvObject *finalizer = KvType_FromModuleAndSpec(m, &finalizerSpec, bases);
    Kv_DECREF(bases);
    if (KvModule_Add(m, "HeapCTypeSubclassWithFinalizer", finalizer) < 0) return -1;

    KvObject *typeBase = reinterpret_cast<KvObject *>(&KvType_Type);
    // The built-in type serves twice here, as the metaclass of the new types and as their base,
    // which is what makes them metaclasses themselves.
    for (auto &entry : {std::pair<const char *, KvType_Spec *>{"HeapCTypeMetaclass", &metaclassSpec},
                        {"HeapCTypeMetaclassCustomNew", &metaclassCustomNewSpec},
                        {"HeapCTypeMetaclassNullNew", &metaclassNullNewSpec}})
        if (KvModule_Add(m, entry.first, KvType_FromMetaclass(&KvType_Type, m, entry.second, typeBase)) < 0)
            return -1;

    KvObject *intBases = KvTuple_Pack(1, reinterpret_cast<KvObject *>(&KvLong_Type));
    if (!intBases) return -1;
    // The base tuple exists only at run time, so it is put into the static slot for this one call.
    // The slot is set back to null before the tuple is released, so the list never keeps a pointer
    // to a freed tuple, even if the creation failed.
    basesSlotSlots[0].pfunc = intBases;
    KvObject *withBasesSlot = KvType_FromSpec(&basesSlotSpec);
    basesSlotSlots[0].pfunc = nullptr;
    Kv_DECREF(intBases);
    if (KvModule_Add(m, "HeapCTypeWithBasesSlot", withBasesSlot) < 0) return -1;

    // The request for the spec's own address is a null pointer, so tests see the number 0.
    // create_type_with_token treats a zero token as exactly this request.
    if (KvModule_Add(m, "Kv_TP_USE_SPEC", KvLong_FromVoidPtr(nullptr)) < 0) return -1;

    return kv::apiprobe::addNewType(m, KvType_FromMetaclass(nullptr, m, &collectionSpec, nullptr));
}
