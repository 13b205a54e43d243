// Modules/_operator/operator_getters.cpp: _operator.itemgetter, attrgetter and methodcaller, callables
// that capture one access and apply it to the operand they are called with.

#include <cstddef>

#include "operator_internal.h"

#include "internal/dict.h"
#include "internal/ref.h"

namespace kv::op {
namespace {

// The limit counts the operand as well as the captured values; mcSetupFastPath enforces it before
// mcVectorcall is ever installed.
constexpr Kv_ssize_t kFastArgsMax = 8;   // stack slots of methodcaller's fast path

// nitems decides how item is read: with 1 it is the key itself, with more it is the constructor's
// argument tuple. A single key that happens to be a tuple is therefore still one key.
struct ItemGetterObject {
    KvObject ob_base;
    Kv_ssize_t nitems;
    KvObject *item;          // the one item, or the whole argument tuple
    Kv_ssize_t index;        // -1: no fast tuple index
    KvVectorcallFn vectorcall;
};

// attrs is a tuple even for a single name, so nattrs only decides whether the result is a bare
// value or a tuple.
struct AttrGetterObject {
    KvObject ob_base;
    Kv_ssize_t nattrs;
    KvObject *attrs;         // per name an interned str, or a tuple of a dotted name's parts
    KvVectorcallFn vectorcall;
};

// Holds the captured call twice: name, args and kwds serve the general call, repr and pickling,
// while the vectorcall fields are a flattened copy for the fast path. All of it is fixed at
// construction, so the two forms stay in step.
struct MethodCallerObject {
    KvObject ob_base;
    KvObject *name;
    KvObject *args;
    KvObject *kwds;
    KvObject *vectorcall_args;      // args followed by the keyword values
    KvObject *vectorcall_kwnames;
    KvVectorcallFn vectorcall;      // null: too many arguments for the stack array
};

template <class T>
T *as(KvObject *op) noexcept {
    // An unchecked cast. It is valid because each getter struct begins with ob_base and each
    // caller is a slot of the matching type.
    return reinterpret_cast<T *>(op);
}

// Returns the part after the last dot, so "operator.itemgetter" gives "itemgetter". The pointer
// goes into tp_name itself and must not be freed or outlive the type.
const char *shortName(KvObject *self) noexcept {
    const char *name = KV_TYPE(self)->tp_name;
    for (const char *p = name; *p; ++p)
        if (*p == '.') name = p + 1;
    return name;
}

// Guards the tuple-and-dict call path. An empty keyword dict is accepted, and exactly one
// positional argument, the operand, is required, so callers may read item 0 of args afterwards.
bool checkNoKeywordsCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (kwds && KvDict_Check(kwds) && KvDict_GET_SIZE(kwds) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", shortName(self));
        return false;
    }
    return _KvArg_CheckPositional(shortName(self), KvTuple_GET_SIZE(args), 1, 1);
}

// The counterpart for the vectorcall path. The count must go through KvVectorcall_NARGS because
// nargsf may carry the offset flag in the same word.
bool checkVectorcallArgs(KvObject *self, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames(shortName(self), kwnames)) return false;
    return _KvArg_CheckPositional(shortName(self), KvVectorcall_NARGS(nargsf), 1, 1);
}

KvObject *textSignature(KvObject *, void *) noexcept { return KvUnicode_FromString("(obj, /)"); }

KvObject *fullName(KvObject *self) noexcept { return KvType_GetFullyQualifiedName(KV_TYPE(self)); }

// Interns only exact strings; an instance of a str subclass is kept as it is. The argument is a
// pointer to the reference because interning may replace the object with the shared one.
void internName(KvObject **name) noexcept {
    if (KvUnicode_CheckExact(*name)) KvUnicode_InternInPlace(name);
}

/// The repr of self made by `make`, or "name(...)" when self is already being represented.
template <class Make>
KvObject *guardedRepr(KvObject *self, Make make) noexcept {
    Ref name{fullName(self)};
    if (!name) return nullptr;
    // A getter can contain itself through a captured list or dict, and plain recursion would then
    // never end. A positive status means self is already being printed further up, and that outer
    // call is the one that leaves.
    int status = Kv_ReprEnter(self);
    if (status < 0) return nullptr;
    if (status > 0) return KvUnicode_FromFormat("%U(...)", name.get());
    KvObject *result = make(name.get());
    // Runs whether or not make succeeded. Skipping it after a failure would leave self marked as
    // active, and later reprs would print only "name(...)".
    Kv_ReprLeave(self);
    return result;
}

// Shared by the three types, with tp_clear dropping the fields particular to each. It also handles
// a methodcaller whose construction failed halfway and was never tracked.
void getterDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    // Untracking comes first so that the collector cannot visit the object while its fields are
    // being cleared.
    KvObject_GC_UnTrack(self);
    type->tp_clear(self);
    type->tp_free(self);
    // An instance holds a reference to its heap type. It is dropped last, through the saved
    // pointer, because self is gone after tp_free and the type was still needed for that call.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- itemgetter ----

KvObject *igApply(KvObject *self, KvObject *obj) noexcept;

// One key is stored bare and several are stored as the args tuple itself, without a copy. Zero
// arguments go through the same unpack call as one, which then raises the usual count error.
KvObject *igNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!_KvArg_NoKeywords("itemgetter", kwds)) return nullptr;
    Kv_ssize_t nitems = KvTuple_GET_SIZE(args);
    KvObject *item;
    if (nitems <= 1) {
        if (!KvArg_UnpackTuple(args, "itemgetter", 1, 1, &item)) return nullptr;
    } else {
        item = args;
    }
    auto *ig = KvObject_GC_New(ItemGetterObject, type);
    if (!ig) return nullptr;
    ig->item = Kv_NewRef(item);
    ig->nitems = nitems;
    ig->index = -1;
    if (KvLong_CheckExact(item)) {
        Kv_ssize_t index = KvLong_AsSsize_t(item);
        // Both a negative key and one too large for Kv_ssize_t land here, the second with an
        // exception that must be cleared. index stays -1 and igApply uses the general lookup with
        // the original key, so itemgetter(-1) still works.
        if (index < 0)
            KvErr_Clear();
        else
            ig->index = index;
    }
    ig->vectorcall = [](KvObject *self, KvObject *const *a, size_t nargsf, KvObject *kwnames) noexcept -> KvObject * {
        if (!checkVectorcallArgs(self, nargsf, kwnames)) return nullptr;
        return igApply(self, a[0]);
    };
    // Tracking comes after the last field is set, since the collector may traverse the object from
    // then on.
    KvObject_GC_Track(ig);
    return reinterpret_cast<KvObject *>(ig);
}

KvObject *igApply(KvObject *self, KvObject *obj) noexcept {
    auto *ig = as<ItemGetterObject>(self);
    if (ig->nitems == 1) {
        // Only exact tuples take the shortcut, as a subclass may define its own item access. An
        // index past the end, such as 5 on a tuple of 3, also goes to KvObject_GetItem, which
        // raises the error.
        if (ig->index >= 0 && KvTuple_CheckExact(obj) && ig->index < KvTuple_GET_SIZE(obj))
            return Kv_NewRef(KvTuple_GET_ITEM(obj, ig->index));
        return KvObject_GetItem(obj, ig->item);
    }
    Ref result{KvTuple_New(ig->nitems)};
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < ig->nitems; i++) {
        KvObject *value = KvObject_GetItem(obj, KvTuple_GET_ITEM(ig->item, i));
        // A failed lookup abandons the whole result; the Ref drops the partly filled tuple along
        // with the values already stored.
        if (!value) return nullptr;
        KvTuple_SET_ITEM(result.get(), i, value);
    }
    return result.release();
}

KvObject *igCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (!checkNoKeywordsCall(self, args, kwds)) return nullptr;
    return igApply(self, KvTuple_GET_ITEM(args, 0));
}

KvObject *igRepr(KvObject *self) noexcept {
    return guardedRepr(self, [self](KvObject *name) {
        auto *ig = as<ItemGetterObject>(self);
        // Several keys need no parentheses in the format because the tuple's own repr supplies
        // them: keys 2 and 5 print as name(2, 5).
        return ig->nitems == 1 ? KvUnicode_FromFormat("%U(%R)", name, ig->item)
                               : KvUnicode_FromFormat("%U%R", name, ig->item);
    });
}

// Returns the type and the constructor arguments. A single key is wrapped in a one-element tuple;
// several keys are already stored as that tuple.
KvObject *igReduce(KvObject *self, KvObject *) noexcept {
    auto *ig = as<ItemGetterObject>(self);
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    if (ig->nitems == 1) return Kv_BuildValue("O(O)", type, ig->item);
    return KvTuple_Pack(2, type, ig->item);
}

// Visits the type as well as the key, because instances own a reference to their heap type and the
// two can form a cycle.
int igTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<ItemGetterObject>(self)->item);
    return 0;
}

int igClear(KvObject *self) noexcept {
    Kv_CLEAR(as<ItemGetterObject>(self)->item);
    return 0;
}

// ---- attrgetter ----

/// A dotted name as a tuple of its interned parts; a plain name interned.
KvObject *splitName(KvObject *name) noexcept {
    Kv_ssize_t length = KvUnicode_GET_LENGTH(name);
    Kv_ssize_t dots = 0;
    for (Kv_ssize_t i = 0; i < length; i++)
        if (KvUnicode_READ_CHAR(name, i) == '.') dots++;
    if (dots == 0) {
        KvObject *plain = Kv_NewRef(name);
        internName(&plain);
        return plain;
    }
    Ref parts{KvTuple_New(dots + 1)};
    if (!parts) return nullptr;
    Kv_ssize_t start = 0, slot = 0;
    // Runs one step past the end so that the last part is cut by the same code as the others. For
    // "a.bc" i = 1 cuts [0, 1) as "a" and sets start to 2, then i = 4 cuts [2, 4) as "bc".
    // Adjacent dots give an empty part, so the dots + 1 slots are always filled.
    for (Kv_ssize_t i = 0; i <= length; i++) {
        if (i < length && KvUnicode_READ_CHAR(name, i) != '.') continue;
        KvObject *part = KvUnicode_Substring(name, start, i);
        if (!part) return nullptr;
        internName(&part);
        KvTuple_SET_ITEM(parts.get(), slot++, part);
        start = i + 1;
    }
    return parts.release();
}

KvObject *agApply(KvObject *self, KvObject *obj) noexcept;

// Checks and splits the names up front, so a call only has to walk prepared entries. A name that
// is not a string fails here and not at the first use.
KvObject *agNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (!_KvArg_NoKeywords("attrgetter", kwds)) return nullptr;
    Kv_ssize_t nattrs = KvTuple_GET_SIZE(args);
    if (nattrs <= 1) {
        KvObject *unused;
        // Called only for its count check: it raises for zero arguments and passes for one. The
        // unpacked value is read again from args in the loop below.
        if (!KvArg_UnpackTuple(args, "attrgetter", 1, 1, &unused)) return nullptr;
    }
    Ref attrs{KvTuple_New(nattrs)};
    if (!attrs) return nullptr;
    for (Kv_ssize_t i = 0; i < nattrs; i++) {
        KvObject *name = KvTuple_GET_ITEM(args, i);
        if (!KvUnicode_Check(name)) {
            KvErr_SetString(KvExc_TypeError, "attribute name must be a string");
            return nullptr;
        }
        KvObject *entry = splitName(name);
        if (!entry) return nullptr;
        KvTuple_SET_ITEM(attrs.get(), i, entry);
    }
    auto *ag = KvObject_GC_New(AttrGetterObject, type);
    if (!ag) return nullptr;
    ag->nattrs = nattrs;
    // Ownership of the tuple moves into the object only once allocation has succeeded; before that
    // the Ref frees it on each error return.
    ag->attrs = attrs.release();
    ag->vectorcall = [](KvObject *self, KvObject *const *a, size_t nargsf, KvObject *kwnames) noexcept -> KvObject * {
        if (!checkVectorcallArgs(self, nargsf, kwnames)) return nullptr;
        return agApply(self, a[0]);
    };
    KvObject_GC_Track(ag);
    return reinterpret_cast<KvObject *>(ag);
}

// The type of the entry tells the two cases apart: a string is one lookup, a tuple is a chain.
// With ('name', 'first') the value of obj.name becomes the object on which first is looked up.
KvObject *dottedLookup(KvObject *obj, KvObject *entry) noexcept {
    if (!KvTuple_CheckExact(entry)) return KvObject_GetAttr(obj, entry);
    Ref current = Ref::borrow(obj);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(entry); i++) {
        // The next attribute is fetched before the current object is let go, as the argument is
        // evaluated ahead of the reset. A null result ends the chain with the lookup's exception
        // set.
        current.reset(KvObject_GetAttr(current.get(), KvTuple_GET_ITEM(entry, i)));
        if (!current) return nullptr;
    }
    return current.release();
}

// A single name returns its value directly and several return a tuple in the order given. The
// first failing lookup discards the values gathered so far.
KvObject *agApply(KvObject *self, KvObject *obj) noexcept {
    auto *ag = as<AttrGetterObject>(self);
    if (ag->nattrs == 1) return dottedLookup(obj, KvTuple_GET_ITEM(ag->attrs, 0));
    Ref result{KvTuple_New(ag->nattrs)};
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < ag->nattrs; i++) {
        KvObject *value = dottedLookup(obj, KvTuple_GET_ITEM(ag->attrs, i));
        if (!value) return nullptr;
        KvTuple_SET_ITEM(result.get(), i, value);
    }
    return result.release();
}

KvObject *agCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (!checkNoKeywordsCall(self, args, kwds)) return nullptr;
    return agApply(self, KvTuple_GET_ITEM(args, 0));
}

/// The names as given to the constructor: dotted ones joined again.
KvObject *agNames(KvObject *self) noexcept {
    auto *ag = as<AttrGetterObject>(self);
    Ref names{KvTuple_New(ag->nattrs)};
    if (!names) return nullptr;
    Ref dot;
    for (Kv_ssize_t i = 0; i < ag->nattrs; i++) {
        KvObject *entry = KvTuple_GET_ITEM(ag->attrs, i);
        KvObject *name;
        if (KvTuple_CheckExact(entry)) {
            // The separator is made at most once, and only when a dotted name turns up, so getters
            // with plain names never allocate it.
            if (!dot && !(dot = Ref{KvUnicode_FromString(".")})) return nullptr;
            name = KvUnicode_Join(dot.get(), entry);
            if (!name) return nullptr;
        } else {
            name = Kv_NewRef(entry);
        }
        KvTuple_SET_ITEM(names.get(), i, name);
    }
    return names.release();
}

KvObject *agRepr(KvObject *self) noexcept {
    return guardedRepr(self, [self](KvObject *name) -> KvObject * {
        Ref names{agNames(self)};
        if (!names) return nullptr;
        if (KvTuple_GET_SIZE(names.get()) == 1)
            return KvUnicode_FromFormat("%U(%R)", name, KvTuple_GET_ITEM(names.get(), 0));
        return KvUnicode_FromFormat("%U%R", name, names.get());
    });
}

// Pickles the joined names and not the split tuples, because the constructor accepts only strings
// and splits them again. The N code passes the new tuple's reference on to the result.
KvObject *agReduce(KvObject *self, KvObject *) noexcept {
    return Kv_BuildValue("ON", reinterpret_cast<KvObject *>(KV_TYPE(self)), agNames(self));
}

int agTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(as<AttrGetterObject>(self)->attrs);
    return 0;
}

int agClear(KvObject *self) noexcept {
    Kv_CLEAR(as<AttrGetterObject>(self)->attrs);
    return 0;
}

// ---- methodcaller ----

KvObject *mcVectorcall(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_CheckPositional(shortName(self), KvVectorcall_NARGS(nargsf), 1, 1)) return nullptr;
    if (!_KvArg_NoKwnames(shortName(self), kwnames)) return nullptr;
    auto *mc = as<MethodCallerObject>(self);
    KvObject *stack[kFastArgsMax];
    Kv_ssize_t nfast = KvTuple_GET_SIZE(mc->vectorcall_args);
    stack[0] = args[0];
    for (Kv_ssize_t i = 0; i < nfast; i++) stack[i + 1] = KvTuple_GET_ITEM(mc->vectorcall_args, i);
    // The count covers the operand and the positional values only; keyword values follow it in the
    // array and are matched by kwnames. For methodcaller('m', 1, x=2) the stack is obj, 1, 2, the
    // count is 2 and the names are ('x',).
    return KvObject_VectorcallMethod(mc->name, stack,
                                     static_cast<size_t>(KvTuple_GET_SIZE(mc->args) + 1) | KV_VECTORCALL_OFFSET_FLAG,
                                     mc->vectorcall_kwnames);
}

/// Sets up the stack-array path when the arguments fit it.
bool mcSetupFastPath(MethodCallerObject *mc, Kv_ssize_t nctorArgs) noexcept {
    Kv_ssize_t nkw = mc->kwds ? KvDict_GET_SIZE(mc->kwds) : 0;
    // nctorArgs includes the method name, whose place in the count stands for the operand's stack
    // slot. The largest accepted total is 7, which is 6 captured values plus the operand. Reaching
    // 8 is not an error: vectorcall stays null and calls go through mcCall.
    if (nctorArgs + nkw >= kFastArgsMax) return true;
    if (nkw == 0) {
        mc->vectorcall_args = Kv_NewRef(mc->args);
    } else {
        Ref values{_KvDict_ValuesAsList(mc->kwds)};
        if (!values) return false;
        Ref valueTuple{KvSequence_Tuple(values.get())};
        if (!valueTuple) return false;
        mc->vectorcall_args = KvTuple_GET_SIZE(mc->args) == 0 ? valueTuple.release()
                                                               : KvSequence_Concat(mc->args, valueTuple.get());
        if (!mc->vectorcall_args) return false;
        // Iterating the dict yields its keys in the same order as the value list above, which is
        // what pairs each name with its value. kwds must not change between the two steps.
        mc->vectorcall_kwnames = KvSequence_Tuple(mc->kwds);
        if (!mc->vectorcall_kwnames) return false;
    }
    // Installed last, when both fast-path fields are ready, since mcVectorcall reads
    // vectorcall_args without a null test.
    mc->vectorcall = mcVectorcall;
    return true;
}

KvObject *mcNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    if (KvTuple_GET_SIZE(args) < 1) {
        KvErr_SetString(KvExc_TypeError, "methodcaller needs at least one argument, the method name");
        return nullptr;
    }
    KvObject *name = KvTuple_GET_ITEM(args, 0);
    if (!KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "method name must be a string");
        return nullptr;
    }
    auto *mc = KvObject_GC_New(MethodCallerObject, type);
    if (!mc) return nullptr;
    // From here on an early return destroys the object through getterDealloc, which clears each
    // field. The pointer fields are therefore all set, to null where nothing is known yet, before
    // the first return below.
    Ref owner{mc};
    mc->vectorcall = nullptr;
    mc->vectorcall_args = nullptr;
    mc->vectorcall_kwnames = nullptr;
    mc->kwds = kwds ? Kv_NewRef(kwds) : nullptr;
    mc->name = Kv_NewRef(name);
    internName(&mc->name);
    mc->args = KvTuple_GetSlice(args, 1, KvTuple_GET_SIZE(args));
    if (!mc->args) return nullptr;
    if (!mcSetupFastPath(mc, KvTuple_GET_SIZE(args))) return nullptr;
    KvObject_GC_Track(mc);
    return owner.release();
}

// The general route, needed when the captured arguments do not fit the stack array. It fetches the
// bound method and calls it with the stored tuple and dict.
KvObject *mcCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (!checkNoKeywordsCall(self, args, kwds)) return nullptr;
    auto *mc = as<MethodCallerObject>(self);
    Ref method{KvObject_GetAttr(KvTuple_GET_ITEM(args, 0), mc->name)};
    if (!method) return nullptr;
    return KvObject_Call(method.get(), mc->args, mc->kwds);
}

/// "1, x=2": the arguments as the constructor call would spell them.
KvObject *mcArgumentText(MethodCallerObject *mc) noexcept {
    Kv_ssize_t npos = KvTuple_GET_SIZE(mc->args);
    Kv_ssize_t nkw = mc->kwds ? KvDict_GET_SIZE(mc->kwds) : 0;
    Ref parts{KvTuple_New(npos + nkw)};
    if (!parts) return nullptr;
    for (Kv_ssize_t i = 0; i < npos; i++) {
        KvObject *text = KvObject_Repr(KvTuple_GET_ITEM(mc->args, i));
        if (!text) return nullptr;
        KvTuple_SET_ITEM(parts.get(), i, text);
    }
    Kv_ssize_t made = 0, pos = 0;
    KvObject *key, *value;
    while (mc->kwds && KvDict_Next(mc->kwds, &pos, &key, &value)) {
        // The repr of a value can run code that alters the dict. Stopping at the number counted
        // beforehand keeps the writes inside the tuple sized for it.
        if (made == nkw) break;
        // KvDict_Next lends its references, so the value is held while its repr runs in case that
        // code removes it from the dict.
        Ref heldValue = Ref::borrow(value);
        KvObject *text = KvUnicode_FromFormat("%U=%R", key, heldValue.get());
        if (!text) return nullptr;
        KvTuple_SET_ITEM(parts.get(), npos + made++, text);
    }
    // Fewer entries than counted would leave empty slots in parts, which must not reach the join.
    if (made != nkw) {
        KvErr_SetString(KvExc_RuntimeError, "keywords dict changed size during iteration");
        return nullptr;
    }
    Ref sep{KvUnicode_FromString(", ")};
    if (!sep) return nullptr;
    return KvUnicode_Join(sep.get(), parts.get());
}

KvObject *mcRepr(KvObject *self) noexcept {
    return guardedRepr(self, [self](KvObject *name) -> KvObject * {
        auto *mc = as<MethodCallerObject>(self);
        // Handled apart so that no stray comma follows the name when there is nothing more to
        // print.
        if (KvTuple_GET_SIZE(mc->args) == 0 && (!mc->kwds || KvDict_GET_SIZE(mc->kwds) == 0))
            return KvUnicode_FromFormat("%U(%R)", name, mc->name);
        Ref text{mcArgumentText(mc)};
        if (!text) return nullptr;
        return KvUnicode_FromFormat("%U(%R, %U)", name, mc->name, text.get());
    });
}

// Without keywords the state is the type and its arguments, so methodcaller('m', 1) gives (type,
// ('m', 1)). Keywords do not fit a plain argument tuple and take the partial route below.
KvObject *mcReduce(KvObject *self, KvObject *) noexcept {
    auto *mc = as<MethodCallerObject>(self);
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    if (!mc->kwds || KvDict_GET_SIZE(mc->kwds) == 0) {
        Kv_ssize_t npos = KvTuple_GET_SIZE(mc->args);
        Ref ctorArgs{KvTuple_New(npos + 1)};
        if (!ctorArgs) return nullptr;
        KvTuple_SET_ITEM(ctorArgs.get(), 0, Kv_NewRef(mc->name));
        for (Kv_ssize_t i = 0; i < npos; i++)
            KvTuple_SET_ITEM(ctorArgs.get(), i + 1, Kv_NewRef(KvTuple_GET_ITEM(mc->args, i)));
        return Kv_BuildValue("ON", type, ctorArgs.release());
    }
    Ref partial{KvImport_ImportModuleAttrString("functools", "partial")};
    if (!partial) return nullptr;
    KvObject *partialArgs[] = {type, mc->name};
    // Binds the method name and the keywords into a partial of the type. For methodcaller('m', 1,
    // x=2) the result is (partial(type, 'm', x=2), (1,)), and calling the first with the second
    // rebuilds the getter.
    KvObject *bound = KvObject_VectorcallDict(partial.get(), partialArgs, 2, mc->kwds);
    if (!bound) return nullptr;
    // N gives up the reference to bound, while O takes a new one to args, which the getter still
    // owns.
    return Kv_BuildValue("NO", bound, mc->args);
}

int mcTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    auto *mc = as<MethodCallerObject>(self);
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(mc->name);
    Kv_VISIT(mc->args);
    Kv_VISIT(mc->kwds);
    Kv_VISIT(mc->vectorcall_args);
    Kv_VISIT(mc->vectorcall_kwnames);
    return 0;
}

// Also runs on half-built objects, where some fields are still null; Kv_CLEAR accepts those. A new
// owned field must be added here and in mcTraverse.
int mcClear(KvObject *self) noexcept {
    auto *mc = as<MethodCallerObject>(self);
    Kv_CLEAR(mc->name);
    Kv_CLEAR(mc->args);
    Kv_CLEAR(mc->kwds);
    Kv_CLEAR(mc->vectorcall_args);
    Kv_CLEAR(mc->vectorcall_kwnames);
    return 0;
}

// ---- type specs ----

KvMethodEntry igMethods[] = {
    {"__reduce__", KV_CFUNC(igReduce), METH_ZEROARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry agMethods[] = {
    {"__reduce__", KV_CFUNC(agReduce), METH_ZEROARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry mcMethods[] = {
    {"__reduce__", KV_CFUNC(mcReduce), METH_ZEROARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};

// Shared by the three types, which all take one operand when called and so have the same call
// signature.
KvGetSetEntry getterGetSets[] = {
    {"__text_signature__", textSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type machinery where in the instance the vectorcall pointer lies. The offset is taken
// from the struct, so moving the field needs no change here.
KvMemberEntry igMembers[] = {
    {"__vectorcalloffset__", Kv_T_KVSSIZET, offsetof(ItemGetterObject, vectorcall), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
KvMemberEntry agMembers[] = {
    {"__vectorcalloffset__", Kv_T_KVSSIZET, offsetof(AttrGetterObject, vectorcall), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
KvMemberEntry mcMembers[] = {
    {"__vectorcalloffset__", Kv_T_KVSSIZET, offsetof(MethodCallerObject, vectorcall), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pastes the prefix onto Call, Traverse, Clear, Methods, Members, New and Repr, so a type using
// this table must define each of these names. Deallocation, attribute lookup and the getset table
// are common.
#define KV_GETTER_SLOTS(prefix, doc)                                    \
    {                                                                   \
        {Kv_tp_doc, const_cast<char *>(doc)},                           \
        {Kv_tp_dealloc, reinterpret_cast<void *>(getterDealloc)},       \
        {Kv_tp_call, reinterpret_cast<void *>(prefix##Call)},           \
        {Kv_tp_traverse, reinterpret_cast<void *>(prefix##Traverse)},   \
        {Kv_tp_clear, reinterpret_cast<void *>(prefix##Clear)},         \
        {Kv_tp_methods, prefix##Methods},                               \
        {Kv_tp_members, prefix##Members},                               \
        {Kv_tp_getset, getterGetSets},                                  \
        {Kv_tp_new, reinterpret_cast<void *>(prefix##New)},             \
        {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)}, \
        {Kv_tp_repr, reinterpret_cast<void *>(prefix##Repr)},           \
        {0, nullptr},                                                   \
    }

KvSlotEntry igSlots[] = KV_GETTER_SLOTS(ig,
    "itemgetter(item, /, *items)\n--\n\n"
    "Return a callable object that fetches the given item(s) from its operand.\n"
    "After f = itemgetter(2), the call f(r) returns r[2].\n"
    "After g = itemgetter(2, 5, 3), the call g(r) returns (r[2], r[5], r[3])");
KvSlotEntry agSlots[] = KV_GETTER_SLOTS(ag,
    "attrgetter(attr, /, *attrs)\n--\n\n"
    "Return a callable object that fetches the given attribute(s) from its operand.\n"
    "After f = attrgetter('name'), the call f(r) returns r.name.\n"
    "After g = attrgetter('name', 'date'), the call g(r) returns (r.name, r.date).\n"
    "After h = attrgetter('name.first', 'name.last'), the call h(r) returns\n"
    "(r.name.first, r.name.last).");
KvSlotEntry mcSlots[] = KV_GETTER_SLOTS(mc,
    "methodcaller(name, /, *args, **kwargs)\n--\n\n"
    "Return a callable object that calls the given method on its operand.\n"
    "After f = methodcaller('name'), the call f(r) returns r.name().\n"
    "After g = methodcaller('name', 'date', foo=1), the call g(r) returns\n"
    "r.name('date', foo=1).");

// The vectorcall flag goes together with the __vectorcalloffset__ members, and the GC flag with
// the traverse and clear slots. Instances are also allocated with KvObject_GC_New, so that flag
// cannot be dropped alone.
constexpr uint64_t kGetterFlags =
    Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_HAVE_VECTORCALL | Kv_TPFLAGS_IMMUTABLETYPE;

// The instance size comes from the struct, so fields added there are covered without touching the
// spec.
KvType_Spec igSpec = {"operator.itemgetter", static_cast<int32_t>(sizeof(ItemGetterObject)), 0, kGetterFlags,
                      igSlots};
KvType_Spec agSpec = {"operator.attrgetter", static_cast<int32_t>(sizeof(AttrGetterObject)), 0, kGetterFlags,
                      agSlots};
KvType_Spec mcSpec = {"operator.methodcaller", static_cast<int32_t>(sizeof(MethodCallerObject)), 0, kGetterFlags,
                      mcSlots};

// Ties the new type to the module it is created for, with no explicit bases. The result is a new
// reference, or null on failure, and addType in the module's exec step takes it over.
KvTypeObject *makeType(KvObject *module, KvType_Spec *spec) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
}

}  // namespace

// The factories are the only names here outside the anonymous namespace; moduleExec calls each of
// them once per module object.
KvTypeObject *makeAttrGetterType(KvObject *module) noexcept { return makeType(module, &agSpec); }
KvTypeObject *makeItemGetterType(KvObject *module) noexcept { return makeType(module, &igSpec); }
KvTypeObject *makeMethodCallerType(KvObject *module) noexcept { return makeType(module, &mcSpec); }

}  // namespace kv::op
