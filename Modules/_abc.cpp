// Modules/_abc.cpp: the native half of abstract base classes. Each ABC keeps an `_abc_data`
// record in its `_abc_impl` attribute: a registry of virtual subclasses and positive and
// negative check caches, all sets of weak references so that no class is kept alive by
// them. One module-wide token versions every negative cache: a registration anywhere bumps
// it, and a cache older than the token is emptied on its next use.
// Invariant: members of the three sets are weak references to classes whose callback
// removes the member from its set when the class dies.

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "internal/unicode.h"

namespace kv {
namespace {

constexpr const char kModuleDoc[] = "Module contains faster C implementation of abc.ABCMeta";
// The two bits exclude each other: abcInit refuses a class that asks for both, and abcRegister
// passes the ABC's bit on to the class being registered.
constexpr uint32_t kCollectionFlags = Kv_TPFLAGS_SEQUENCE | Kv_TPFLAGS_MAPPING;

// One per module object, reached through stateOf. It owns a reference to the record type, which
// moduleTraverse and moduleClear account for. cache_token starts at 0 and grows by one for each
// registration that is recorded.
struct AbcState {
    KvTypeObject *abc_data_type;
    uint64_t cache_token;
};

struct AbcData {
    // Must stay the first member, because pointers to the record and to its object header are cast
    // into each other throughout.
    KvObject ob_base;
    KvObject *registry;         // set of weak references, or null until first used
    KvObject *cache;
    KvObject *negative_cache;
    // The module token for which negative_cache was last brought up to date. With version 3 and
    // token 4, a class has been registered since, and a stored no may have become a yes. The
    // positive cache carries no version because a registration adds subclasses and does not
    // withdraw any.
    uint64_t negative_cache_version;
};

AbcState *stateOf(KvObject *module) noexcept { return static_cast<AbcState *>(KvModule_GetState(module)); }

// ---- the _abc_data type ----

KvObject *newData(KvTypeObject *type, uint64_t version) noexcept {
    auto *self = reinterpret_cast<AbcData *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->registry = self->cache = self->negative_cache = nullptr;
    // Both callers pass the current token, so the still empty negative cache of a new record
    // counts as up to date.
    self->negative_cache_version = version;
    return &self->ob_base;
}

KvObject *dataNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    auto *state = static_cast<AbcState *>(KvType_GetModuleState(type));
    if (!state) return nullptr;
    return newData(type, state->cache_token);
}

// Serves the collector and dataDealloc alike. Kv_CLEAR nulls a field before dropping its
// reference, so code run by the release cannot reach a dying set through the record, and a second
// call does nothing.
int dataClear(KvObject *op) noexcept {
    auto *self = reinterpret_cast<AbcData *>(op);
    Kv_CLEAR(self->registry);
    Kv_CLEAR(self->cache);
    Kv_CLEAR(self->negative_cache);
    return 0;
}

void dataDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracking comes first, so that a collection started while the sets are released does not
    // visit a half-dismantled record.
    KvObject_GC_UnTrack(op);
    dataClear(op);
    type->tp_free(op);
    // An instance holds a reference to its type, since the type is created at run time. It is
    // dropped last because tp_free is read from that type.
    Kv_DECREF(type);
}

int dataTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    auto *self = reinterpret_cast<AbcData *>(op);
    // The type is reported along with the sets, because instances own a reference to it; without
    // this edge the collector could not free a cycle that runs through the type.
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(self->registry);
    Kv_VISIT(self->cache);
    Kv_VISIT(self->negative_cache);
    return 0;
}

KvSlotEntry dataSlots[] = {
    {Kv_tp_doc, const_cast<char *>("Internal state held by ABC machinery.")},
    {Kv_tp_new, reinterpret_cast<void *>(dataNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(dataDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(dataTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(dataClear)},
    {0, nullptr},
};

KvType_Spec dataSpec = {"_abc._abc_data", static_cast<int32_t>(sizeof(AbcData)), 0, Kv_TPFLAGS_HAVE_GC,
                        dataSlots};

// ---- weak sets ----

// Removal callback of a set member; `setRef` is a callback-free weak reference to the set.
KvObject *destroyMember(KvObject *setRef, KvObject *deadRef) noexcept {
    KvObject *set = nullptr;
    if (KvWeakref_GetRef(setRef, &set) < 0) return nullptr;
    if (!set) Kv_RETURN_NONE;   // the set itself is gone or going
    // deadRef is the very object stored in the set, so it can be found although its class is gone.
    // Discarding a member that is no longer there is not an error.
    int rc = KvSet_Discard(set, deadRef);
    Kv_DECREF(set);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Must outlive the function objects made from it, which point back to this entry; hence a static
// object rather than a local one.
KvMethodEntry destroyEntry = {"_destroy", KV_CFUNC(destroyMember), METH_ONEARG, nullptr};

// 1, 0, or -1 with an error. An object that cannot be weakly referenced is never a member.
int weakSetContains(KvObject *set, KvObject *obj) noexcept {
    // Covers a field not used yet, and saves making a weak reference when the set is empty.
    if (!set || KvSet_Size(set) == 0) return 0;
    // The probe has no callback while the stored member has one. They still match, because weak
    // references to the same live object compare equal.
    KvObject *ref = KvWeakref_NewRef(obj, nullptr);
    if (!ref) {
        // TypeError is how an object refuses weak references, so it becomes a plain no. Other
        // failures, such as running out of memory, go to the caller.
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            return 0;
        }
        return -1;
    }
    int rc = KvSet_Contains(set, ref);
    Kv_DECREF(ref);
    return rc;
}

// Adds a weak reference to obj whose death removes it again; makes the set on first use.
int weakSetAdd(KvObject **field, KvObject *obj) noexcept {
    if (!*field) {
        *field = KvSet_New(nullptr);
        if (!*field) return -1;
    }
    KvObject *set = *field;
    // The set owns the member, the member owns its callback, and the callback owns setRef. That
    // last link back to the set is weak, because a strong one would make the set keep itself
    // alive.
    KvObject *setRef = KvWeakref_NewRef(set, nullptr);
    if (!setRef) return -1;
    KvObject *destroy = KvCFunction_NewEx(&destroyEntry, setRef, nullptr);
    Kv_DECREF(setRef);
    if (!destroy) return -1;
    KvObject *ref = KvWeakref_NewRef(obj, destroy);
    Kv_DECREF(destroy);
    if (!ref) return -1;
    // Adding a class that is already a member keeps the older, equal reference. The new one is
    // then freed together with its callback, which does not run.
    int rc = KvSet_Add(set, ref);
    Kv_DECREF(ref);
    return rc;
}

// ---- shared steps ----

// New reference to the `_abc_data` of self, or null with an error.
AbcData *getImpl(AbcState *state, KvObject *self) noexcept {
    KvObject *impl = KvObject_GetAttrString(self, "_abc_impl");
    if (!impl) return nullptr;
    // The attribute can be set to anything from script code, and the cast below holds only for
    // this module's own record type.
    if (KV_TYPE(impl) != state->abc_data_type) {
        Kv_DECREF(impl);
        KvErr_SetString(KvExc_TypeError, "_abc_impl is set to a wrong type");
        return nullptr;
    }
    return reinterpret_cast<AbcData *>(impl);
}

// KvObject_GetOptionalAttrString with the name given as an interned str too, so that lookups
// on the type go through its attribute cache; a type with the by-text hook gets the text.
int optionalAttr(KvObject *obj, KvObject *name, const char *text, KvObject **result) noexcept {
    if (KV_TYPE(obj)->tp_getattr) return KvObject_GetOptionalAttrString(obj, text, result);
    return KvObject_GetOptionalAttr(obj, name, result);
}

// KvObject_GetAttrString likewise.
KvObject *attr(KvObject *obj, KvObject *name, const char *text) noexcept {
    if (KV_TYPE(obj)->tp_getattr) return KvObject_GetAttrString(obj, text);
    return KvObject_GetAttr(obj, name);
}

// Truth of obj.__isabstractmethod__ (absent: 0); -1 with an error.
int isAbstract(KvObject *obj) noexcept {
    KvObject *flag = nullptr;
    int found = optionalAttr(obj, _Kv_STR(__isabstractmethod__), "__isabstractmethod__", &flag);
    // Absent (0) and error (-1) are already the values this function has to return.
    if (found <= 0) return found;
    int truth = KvObject_IsTrue(flag);
    Kv_DECREF(flag);
    return truth;
}

// Returns a borrowed item of a KvSequence_Fast result, which is either a list or a tuple.
KvObject *fastItem(KvObject *seq, Kv_ssize_t i) noexcept {
    return KvList_Check(seq) ? KvList_GET_ITEM(seq, i) : KvTuple_GET_ITEM(seq, i);
}

// Names that are abstract in self's own namespace or stay abstract from a base.
int addOwnAbstracts(KvObject *self, KvObject *abstracts) noexcept {
    KvObject *ns = attr(self, _Kv_STR(__dict__), "__dict__");
    if (!ns) return -1;
    // The items come as a new list, so changes to the namespace during the loop do not disturb the
    // walk.
    KvObject *items = KvMapping_Items(ns);
    Kv_DECREF(ns);
    if (!items) return -1;
    int rc = 0;
    // The length is re-read: a descriptor's __isabstractmethod__ may run arbitrary code.
    for (Kv_ssize_t i = 0; rc == 0 && i < KvList_GET_SIZE(items); ++i) {
        // Held across KvSequence_Fast, which may run the item's own iterator and with it code that
        // alters the list.
        KvObject *item = Kv_NewRef(KvList_GET_ITEM(items, i));
        KvObject *pair = KvSequence_Fast(item, "items() returned non-iterable");
        Kv_DECREF(item);
        if (!pair) {
            rc = -1;
            break;
        }
        if (KvSequence_Fast_GET_SIZE(pair) != 2) {
            KvErr_SetString(KvExc_TypeError, "items() returned item which size is not 2");
            rc = -1;
        } else {
            KvObject *name = fastItem(pair, 0);
            int abstract = isAbstract(fastItem(pair, 1));
            if (abstract < 0 || (abstract && KvSet_Add(abstracts, name) < 0)) rc = -1;
        }
        Kv_DECREF(pair);
    }
    Kv_DECREF(items);
    return rc;
}

// Collects the names listed as abstract by a base that are still abstract when looked up on self.
// If a base lists f and g, and self defines a concrete f but inherits g, only g is added. A base
// without __abstractmethods__ is skipped.
int addInheritedAbstracts(KvObject *self, KvObject *abstracts) noexcept {
    KvObject *bases = attr(self, _Kv_STR(__bases__), "__bases__");
    if (!bases) return -1;
    if (!KvTuple_Check(bases)) {
        Kv_DECREF(bases);
        KvErr_SetString(KvExc_TypeError, "__bases__ is not tuple");
        return -1;
    }
    int rc = 0;
    for (Kv_ssize_t i = 0; rc == 0 && i < KvTuple_GET_SIZE(bases); ++i) {
        KvObject *baseAbstracts = nullptr;
        int found = optionalAttr(KvTuple_GET_ITEM(bases, i), _Kv_STR(__abstractmethods__), "__abstractmethods__",
                                 &baseAbstracts);
        if (found < 0) {
            rc = -1;
            break;
        }
        if (found == 0) continue;
        KvObject *iter = KvObject_GetIter(baseAbstracts);
        Kv_DECREF(baseAbstracts);
        if (!iter) {
            rc = -1;
            break;
        }
        while (KvObject *name = KvIter_Next(iter)) {
            KvObject *value = nullptr;
            // The lookup starts at self, so whichever definition self resolves to decides, even
            // one from another base. A name that no longer resolves gives 0 and is left out.
            int has = KvObject_GetOptionalAttr(self, name, &value);
            int abstract = has > 0 ? isAbstract(value) : has;
            Kv_XDECREF(value);
            if (abstract < 0 || (abstract && KvSet_Add(abstracts, name) < 0)) {
                Kv_DECREF(name);
                rc = -1;
                break;
            }
            Kv_DECREF(name);
        }
        Kv_DECREF(iter);
        // KvIter_Next returns null both at the end and on failure; only a pending exception tells
        // them apart.
        if (rc == 0 && KvErr_Occurred()) rc = -1;
    }
    Kv_DECREF(bases);
    return rc;
}

int computeAbstractMethods(KvObject *self) noexcept {
    // Filled while nobody else can see it, so adding to a frozenset is safe here.
    KvObject *abstracts = KvFrozenSet_New(nullptr);
    if (!abstracts) return -1;
    int rc = addOwnAbstracts(self, abstracts);
    if (rc == 0) rc = addInheritedAbstracts(self, abstracts);
    // The set is published only after both passes have succeeded, so a failure leaves the
    // attribute as it was.
    if (rc == 0) rc = KvObject_SetAttrString(self, "__abstractmethods__", abstracts);
    Kv_DECREF(abstracts);
    return rc;
}

// self.<method>(arg) by method lookup, so that a metaclass override is honoured.
KvObject *callHook(KvObject *self, const char *method, KvObject *arg) noexcept {
    KvObject *name = KvUnicode_InternFromString(method);
    if (!name) return nullptr;
    KvObject *result = callMethodOneArg(self, name, arg);
    Kv_DECREF(name);
    return result;
}

// The functions taking an argument array call this before they read args[0] and args[1]. Three
// arguments, for instance, give "_abc_register expected 2 arguments, got 3".
bool checkTwoArgs(const char *name, Kv_ssize_t nargs) noexcept {
    if (nargs == 2) return true;
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, "", Kv_ssize_t{2}, "s",
                 nargs);
    return false;
}

// 1 when subclass is a subclass of a registered class (caching that), 0 if not, -1 error.
int checkRegistry(AbcData *impl, KvObject *subclass) noexcept {
    // Catches a class that was itself registered, without walking the set. Such a hit returns at
    // once and is not added to the cache.
    int direct = weakSetContains(impl->registry, subclass);
    if (direct != 0) return direct;
    if (!impl->registry) return 0;
    // A copy: callbacks of dying classes discard members while the walk runs.
    KvObject *copy = KvFrozenSet_New(impl->registry);
    if (!copy) return -1;
    KvObject *iter = KvObject_GetIter(copy);
    Kv_DECREF(copy);
    if (!iter) return -1;
    int result = 0;
    KvThreadState *tstate = _KvThreadState_GET();
    while (KvObject *ref = KvIter_Next(iter)) {
        KvObject *registered = nullptr;
        int alive = KvWeakref_GetRef(ref, &registered);
        Kv_DECREF(ref);
        if (alive < 0) {
            result = -1;
            break;
        }
        // The class died after the copy was made; that yields null without an error.
        if (!registered) continue;
        // The registered class may be an ABC with a registry of its own, so this call can lead
        // back here. If Middle is registered with Top and Leaf with Middle, asking Top about Leaf
        // reaches Middle in this loop, whose own registry then holds Leaf.
        int r = _KvObject_IsSubclassWithThread(tstate, subclass, registered);
        Kv_DECREF(registered);
        if (r < 0 || (r > 0 && weakSetAdd(&impl->cache, subclass) < 0)) {
            result = -1;
            break;
        }
        if (r > 0) {
            result = 1;
            break;
        }
    }
    Kv_DECREF(iter);
    if (result == 0 && KvErr_Occurred()) result = -1;
    return result;
}

// 1 when subclass is a subclass of one of self.__subclasses__() (caching that), 0, -1.
int checkSubclasses(AbcData *impl, KvObject *self, KvObject *subclass) noexcept {
    // Finds classes that belong to self only through one of its subclasses. If Child derives from
    // self and Other is registered with Child, then Other is not in self's registry, but asking
    // Child about it gives a yes.
    KvObject *subclasses = KvObject_CallMethod(self, "__subclasses__", nullptr);
    if (!subclasses) return -1;
    if (!KvList_Check(subclasses)) {
        Kv_DECREF(subclasses);
        KvErr_SetString(KvExc_TypeError, "__subclasses__() must return a list");
        return -1;
    }
    int result = 0;
    KvThreadState *tstate = _KvThreadState_GET();
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(subclasses); ++i) {
        // A strong reference is taken because the check below can run arbitrary code; for the same
        // reason the list size is re-read in each round.
        KvObject *candidate = KvList_GetItemRef(subclasses, i);
        if (!candidate) {
            result = -1;
            break;
        }
        int r = _KvObject_IsSubclassWithThread(tstate, subclass, candidate);
        Kv_DECREF(candidate);
        if (r < 0 || (r > 0 && weakSetAdd(&impl->cache, subclass) < 0)) {
            result = -1;
            break;
        }
        if (r > 0) {
            result = 1;
            break;
        }
    }
    Kv_DECREF(subclasses);
    return result;
}

// ---- module functions ----

KvObject *getCacheToken(KvObject *module, KvObject *) noexcept {
    return KvLong_FromUnsignedLongLong(stateOf(module)->cache_token);
}

// Sets up a new ABC: its abstract method names, then a fresh record, then its collection flag. A
// failure in one step ends the call, and what earlier steps stored on the class stays there.
KvObject *abcInit(KvObject *module, KvObject *self) noexcept {
    AbcState *state = stateOf(module);
    if (computeAbstractMethods(self) < 0) return nullptr;
    KvObject *data = newData(state->abc_data_type, state->cache_token);
    if (!data) return nullptr;
    // Stored on self, where it hides the record self would otherwise inherit. Without it a derived
    // ABC would share its base's registry and caches.
    int rc = KvObject_SetAttrString(self, "_abc_impl", data);
    Kv_DECREF(data);
    if (rc < 0) return nullptr;
    if (!KvType_Check(self)) Kv_RETURN_NONE;

    auto *type = reinterpret_cast<KvTypeObject *>(self);
    KvObject *dict = _KvType_GetDict(type);
    if (!dict) Kv_RETURN_NONE;
    KvObject *key = KvUnicode_InternFromString("__abc_tpflags__");
    if (!key) return nullptr;
    KvObject *value = nullptr;
    // The marker is taken out of the class's own dict, so it is used once here and subclasses do
    // not inherit it.
    int popped = KvDict_Pop(dict, key, &value);
    Kv_DECREF(key);
    if (popped < 0) return nullptr;
    if (popped == 0) Kv_RETURN_NONE;
    // The class dict changed behind the attribute machinery: drop cached lookups.
    KvType_Modified(type);
    if (!KvLong_CheckExact(value)) {
        Kv_DECREF(value);
        Kv_RETURN_NONE;
    }
    Kv_long flags = KvLong_AsLong(value);
    Kv_DECREF(value);
    // -1 is also a legal number, so it is an error only with an exception pending. As a number it
    // has all bits set, keeps both collection bits after the mask below, and is refused there.
    if (flags == -1 && KvErr_Occurred()) return nullptr;
    // Other bits are masked off, so a class body cannot set unrelated type flags through this
    // attribute.
    uint32_t bits = static_cast<uint32_t>(flags) & kCollectionFlags;
    if (bits == kCollectionFlags) {
        KvErr_SetString(KvExc_TypeError,
                        "__abc_tpflags__ cannot be both Kv_TPFLAGS_SEQUENCE and Kv_TPFLAGS_MAPPING");
        return nullptr;
    }
    type->tp_flags |= bits;
    Kv_RETURN_NONE;
}

KvObject *abcRegister(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkTwoArgs("_abc_register", nargs)) return nullptr;
    KvObject *self = args[0], *subclass = args[1];
    if (!KvType_Check(subclass)) {
        KvErr_SetString(KvExc_TypeError, "Can only register classes");
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // Asked before the reverse test so that registering a class with itself counts as already done
    // instead of as a cycle.
    int r = _KvObject_IsSubclassWithThread(tstate, subclass, self);
    if (r < 0) return nullptr;
    if (r > 0) return Kv_NewRef(subclass);   // already a subclass: nothing to record
    // If self already counts as a subclass of subclass, recording the opposite relation would let
    // the checks of the two classes call each other without end.
    r = _KvObject_IsSubclassWithThread(tstate, self, subclass);
    if (r < 0) return nullptr;
    if (r > 0) {
        KvErr_SetString(KvExc_RuntimeError, "Refusing to create an inheritance cycle");
        return nullptr;
    }
    AbcState *state = stateOf(module);
    AbcData *impl = getImpl(state, self);
    if (!impl) return nullptr;
    int rc = weakSetAdd(&impl->registry, subclass);
    Kv_DECREF(&impl->ob_base);
    if (rc < 0) return nullptr;
    // Bumped only after the class was added. The first check above may have just stored a no for
    // this very class: if the token goes from 4 to 5, that negative cache still has version 4 and
    // is emptied at its next use.
    state->cache_token++;   // every negative cache is stale now

    if (KvType_Check(self)) {
        // Structural matching bits do not travel by inheritance here, since a registered class
        // does not derive from self; they have to be handed over explicitly.
        uint32_t kind = reinterpret_cast<KvTypeObject *>(self)->tp_flags & kCollectionFlags;
        if (kind) {
            auto *sub = reinterpret_cast<KvTypeObject *>(subclass);
            // The modified step is left out for an immutable type and for one whose two bits
            // already equal kind. The flags call below is made in either case.
            if (!(sub->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) && (sub->tp_flags & kCollectionFlags) != kind)
                _KvType_PropagateModified(sub);
            _KvType_PropagateMatchFlags(sub, kind);
        }
    }
    return Kv_NewRef(subclass);
}

// Answers from the caches where it can, and otherwise asks __subclasscheck__ about the instance's
// __class__ and then, if that says no, about its real type. The two differ for a proxy that
// reports the class of another object.
KvObject *abcInstanceCheck(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkTwoArgs("_abc_instancecheck", nargs)) return nullptr;
    KvObject *self = args[0], *instance = args[1];
    AbcState *state = stateOf(module);
    AbcData *impl = getImpl(state, self);
    if (!impl) return nullptr;
    KvObject *result = nullptr;
    KvObject *subclass = nullptr;
    KvObject *subtype = reinterpret_cast<KvObject *>(KV_TYPE(instance));
    int found = optionalAttr(instance, _Kv_STR(__class__), "__class__", &subclass);
    if (found < 0) goto done;
    // subclass holds its own reference in both cases, so the cleanup at the end can release it
    // without knowing where it came from.
    if (found == 0) subclass = Kv_NewRef(subtype);

    found = weakSetContains(impl->cache, subclass);
    if (found < 0) goto done;
    if (found > 0) {
        result = Kv_NewRef(Kv_True);
        goto done;
    }
    if (subclass == subtype) {
        // A stale negative cache is passed over but not emptied here; abcSubclassCheck does that
        // when the call below reaches it.
        if (impl->negative_cache_version == state->cache_token) {
            found = weakSetContains(impl->negative_cache, subclass);
            if (found < 0) goto done;
            if (found > 0) {
                result = Kv_NewRef(Kv_False);
                goto done;
            }
        }
        result = callHook(self, "__subclasscheck__", subclass);
        goto done;
    }
    // The negative cache is not consulted on this path, because a stored no for the reported class
    // would not settle the matter for the real type.
    result = callHook(self, "__subclasscheck__", subclass);
    if (!result) goto done;
    {
        int truth = KvObject_IsTrue(result);
        if (truth < 0) {
            Kv_CLEAR(result);
            goto done;
        }
        if (truth > 0) goto done;
    }
    Kv_DECREF(result);
    result = callHook(self, "__subclasscheck__", subtype);

done:
    Kv_XDECREF(subclass);
    Kv_DECREF(&impl->ob_base);
    return result;
}

// Goes through the caches, the class's own hook, real inheritance, the registry and the
// subclasses, and stops at the first definite answer. After the record is fetched, each exit
// passes through done, which releases it; a null result there means an exception is set.
KvObject *abcSubclassCheck(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkTwoArgs("_abc_subclasscheck", nargs)) return nullptr;
    KvObject *self = args[0], *subclass = args[1];
    if (!KvType_Check(subclass)) {
        KvErr_SetString(KvExc_TypeError, "issubclass() arg 1 must be a class");
        return nullptr;
    }
    AbcState *state = stateOf(module);
    AbcData *impl = getImpl(state, self);
    if (!impl) return nullptr;
    KvObject *result = nullptr;
    int r = weakSetContains(impl->cache, subclass);
    if (r != 0) {
        if (r > 0) result = Kv_NewRef(Kv_True);
        goto done;
    }
    // The version is copied from the token and the token only grows, so smaller means stale. With
    // version 2 and token 5 the set is emptied and the version becomes 5; no lookup follows, as
    // nothing is left to find.
    if (impl->negative_cache_version < state->cache_token) {
        if (impl->negative_cache && KvSet_Clear(impl->negative_cache) < 0) goto done;
        // Recorded before any hook runs. If a hook registers a class, the token moves past this
        // version, so a no stored at the end of this call is already stale and is dropped at the
        // next check.
        impl->negative_cache_version = state->cache_token;
    } else {
        r = weakSetContains(impl->negative_cache, subclass);
        if (r != 0) {
            if (r > 0) result = Kv_NewRef(Kv_False);
            goto done;
        }
    }

    {
        // A True or False from the hook is final, even against real inheritance or a registration.
        // NotImplemented passes the question to the steps below.
        KvObject *ok = callHook(self, "__subclasshook__", subclass);
        if (!ok) goto done;
        if (ok == Kv_True || ok == Kv_False) {
            KvObject **cache = ok == Kv_True ? &impl->cache : &impl->negative_cache;
            // Once the answer is stored, result takes over the reference held in ok; if storing
            // fails, the reference is dropped and the check fails.
            if (weakSetAdd(cache, subclass) == 0) result = ok;
            else Kv_DECREF(ok);
            goto done;
        }
        Kv_DECREF(ok);
        if (ok != Kv_NotImplemented) {
            KvErr_SetString(KvExc_AssertionError, "__subclasshook__ must return either False, True, or NotImplemented");
            goto done;
        }
    }

    // Only a class can be in a method resolution order.
    if (KvType_Check(self) &&
        KvType_IsSubtype(reinterpret_cast<KvTypeObject *>(subclass), reinterpret_cast<KvTypeObject *>(self))) {
        if (weakSetAdd(&impl->cache, subclass) == 0) result = Kv_NewRef(Kv_True);
        goto done;
    }
    r = checkRegistry(impl, subclass);
    if (r != 0) {
        if (r > 0) result = Kv_NewRef(Kv_True);
        goto done;
    }
    r = checkSubclasses(impl, self, subclass);
    if (r != 0) {
        if (r > 0) result = Kv_NewRef(Kv_True);
        goto done;
    }
    // Remembered only after all the steps above have said no, since each of them can turn the
    // answer into a yes.
    if (weakSetAdd(&impl->negative_cache, subclass) == 0) result = Kv_NewRef(Kv_False);

done:
    Kv_DECREF(&impl->ob_base);
    return result;
}

// A new set holding the same weak references, or an empty one for a field never used.
KvObject *setCopy(KvObject *field) noexcept { return KvSet_New(field); }

KvObject *getDump(KvObject *module, KvObject *self) noexcept {
    AbcData *impl = getImpl(stateOf(module), self);
    if (!impl) return nullptr;
    // The tuple takes over each new reference put into it. If a copy fails, clearing result frees
    // the tuple with the items so far, and the remaining steps are skipped.
    KvObject *result = KvTuple_New(4);
    KvObject *fields[3] = {impl->registry, impl->cache, impl->negative_cache};
    for (int i = 0; result && i < 3; ++i) {
        KvObject *copy = setCopy(fields[i]);
        if (!copy) Kv_CLEAR(result);
        else KvTuple_SET_ITEM(result, i, copy);
    }
    if (result) {
        KvObject *version = KvLong_FromUnsignedLongLong(impl->negative_cache_version);
        if (!version) Kv_CLEAR(result);
        else KvTuple_SET_ITEM(result, 3, version);
    }
    Kv_DECREF(&impl->ob_base);
    return result;
}

KvObject *resetRegistry(KvObject *module, KvObject *self) noexcept {
    AbcData *impl = getImpl(stateOf(module), self);
    if (!impl) return nullptr;
    // Neither the token nor the caches change, so a yes that was already cached lasts until
    // resetCaches.
    int rc = impl->registry ? KvSet_Clear(impl->registry) : 0;
    Kv_DECREF(&impl->ob_base);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *resetCaches(KvObject *module, KvObject *self) noexcept {
    AbcData *impl = getImpl(stateOf(module), self);
    if (!impl) return nullptr;
    int rc = impl->cache ? KvSet_Clear(impl->cache) : 0;
    // The version is left alone, because an empty negative cache is correct for any token.
    if (rc == 0 && impl->negative_cache) rc = KvSet_Clear(impl->negative_cache);
    Kv_DECREF(&impl->ob_base);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry abcMethods[] = {
    {"get_cache_token", KV_CFUNC(getCacheToken), METH_ZEROARGS,
     "get_cache_token($module, /)\n--\n\n"
     "Returns the current ABC cache token.\n\n"
     "The token is an opaque object (supporting equality testing) identifying\n"
     "the current version of the ABC cache for virtual subclasses.  The token\n"
     "changes with every call to register() on any ABC."},
    {"_abc_init", KV_CFUNC(abcInit), METH_ONEARG,
     "_abc_init($module, self, /)\n--\n\n"
     "Internal ABC helper for class set-up. Should be never used outside abc module."},
    {"_reset_registry", KV_CFUNC(resetRegistry), METH_ONEARG,
     "_reset_registry($module, self, /)\n--\n\n"
     "Internal ABC helper to reset registry of a given class.\n\n"
     "Should be only used by refleak.kv"},
    {"_reset_caches", KV_CFUNC(resetCaches), METH_ONEARG,
     "_reset_caches($module, self, /)\n--\n\n"
     "Internal ABC helper to reset both caches of a given class.\n\n"
     "Should be only used by refleak.kv"},
    {"_get_dump", KV_CFUNC(getDump), METH_ONEARG,
     "_get_dump($module, self, /)\n--\n\n"
     "Internal ABC helper for cache and registry debugging.\n\n"
     "Return shallow copies of registry, of both caches, and\n"
     "negative cache version. Don't call this function directly,\n"
     "instead use ABC._dump_registry() for a nice repr."},
    {"_abc_register", KV_CFUNC(abcRegister), METH_VECTOR,
     "_abc_register($module, self, subclass, /)\n--\n\n"
     "Internal ABC helper for subclasss registration. Should be never used outside abc module."},
    {"_abc_instancecheck", KV_CFUNC(abcInstanceCheck), METH_VECTOR,
     "_abc_instancecheck($module, self, instance, /)\n--\n\n"
     "Internal ABC helper for instance checks. Should be never used outside abc module."},
    {"_abc_subclasscheck", KV_CFUNC(abcSubclassCheck), METH_VECTOR,
     "_abc_subclasscheck($module, self, subclass, /)\n--\n\n"
     "Internal ABC helper for subclasss checks. Should be never used outside abc module."},
    {nullptr, nullptr, 0, nullptr},
};

int moduleExec(KvObject *module) noexcept {
    AbcState *state = stateOf(module);
    state->cache_token = 0;
    // Binding the type to this module is what lets dataNew find its way from the type back to the
    // token.
    state->abc_data_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &dataSpec, nullptr));
    return state->abc_data_type ? 0 : -1;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *state = static_cast<AbcState *>(KvModule_GetState_DuringGC(module));
    // The collector may visit the module before its state has been allocated, so state can be
    // null.
    if (state) Kv_VISIT(state->abc_data_type);
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // The field becomes null here, so moduleFree can call this again after the collector has done
    // so.
    if (AbcState *state = stateOf(module)) Kv_CLEAR(state->abc_data_type);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo abcAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &abcAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The size given here reserves an AbcState in each module object, which is the memory stateOf
// returns.
KvModuleDef abcModuleDef = {KvModuleDef_HEAD_INIT, "_abc", kModuleDoc, sizeof(AbcState), abcMethods,
                            moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace
}  // namespace kv

// Hands back only the definition. The import system then creates the module object and runs
// moduleExec through its slot.
extern "C" KV_EXPORT KvObject *KvInit__abc(void) noexcept { return KvModuleDef_Init(&kv::abcModuleDef); }
