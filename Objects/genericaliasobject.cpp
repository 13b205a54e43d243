// Objects/genericaliasobject.cpp: types.GenericAlias, what subscripting a generic class makes
// (list[int], dict[str, T]), its iterator, and the helpers every typing object shares: the
// collection of type parameters, their substitution and the short text of a type.
// Invariant: origin and args never change after creation; the parameters cache is filled once.

#include "internal/typing.h"

#include "internal/eval_entry.h"
#include "internal/eval_services.h"
#include "internal/ref.h"
#include "internal/typeslots.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace kv {
namespace {

inline KvGenericAliasObj *asAlias(KvObject *o) noexcept { return reinterpret_cast<KvGenericAliasObj *>(o); }

// The exact type is tested first as a shortcut, and subclasses of the alias type count as aliases
// too.
bool isAlias(KvObject *o) noexcept {
    return KV_IS_TYPE(o, &Kv_GenericAliasType) || KvType_IsSubtype(KV_TYPE(o), &Kv_GenericAliasType);
}

/// Borrowed, immortal interned str for a fixed name, made on first use.
KvObject *cachedName(KvObject *&cache, const char *text) noexcept { return _KvSlot_InternedName(&cache, text); }

/// The optional attribute `name` of o: 1 found, 0 missing, -1 error.
int optionalAttr(KvObject *o, const char *name, Ref &out) noexcept {
    KvObject *value = nullptr;
    int rc = KvObject_GetOptionalAttrString(o, name, &value);
    out.reset(value);
    return rc;
}

int hasAttr(KvObject *o, const char *name) noexcept {
    Ref value;
    return optionalAttr(o, name, value);
}

/// Identity search of the first `n` items of a tuple.
Kv_ssize_t indexByIdentity(KvObject *tuple, Kv_ssize_t n, KvObject *item) noexcept {
    // Compares pointers rather than values, so no user-defined equality runs and two type
    // variables with the same name remain distinct.
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (KvTuple_GET_ITEM(tuple, i) == item) return i;
    return -1;
}

bool isTypeObject(KvObject *o) noexcept { return KvType_Check(o); }

/// The unpacked tuple arguments of x (a new reference), null when it has none, or -1 on error.
int unpackedTupleArgs(KvObject *x, Ref &out) noexcept {
    out.reset();
    // A starred tuple alias is answered from its fields without an attribute lookup: *tuple[int,
    // str] gives (int, str).
    if (isAlias(x) && asAlias(x)->starred && asAlias(x)->origin == reinterpret_cast<KvObject *>(&KvTuple_Type)) {
        out = Ref::borrow(asAlias(x)->args);
        return 1;
    }
    Ref value;
    int rc = optionalAttr(x, "__typing_unpacked_tuple_args__", value);
    if (rc <= 0) return rc;
    // An object may have the attribute and still hold nothing to unpack, which None expresses.
    if (value.get() == Kv_None) return 0;
    out = std::move(value);
    return 1;
}

/// The flattened subscript: tuple items, with starred tuple aliases (not ending in ...) spliced.
KvObject *flattenItem(KvObject *item) noexcept {
    // A single subscript such as X[int] arrives without a tuple, so it is wrapped and the loop
    // below has one form to handle.
    Ref items = KvTuple_Check(item) ? Ref::borrow(item) : Ref(KvTuple_Pack(1, item));
    if (!items) return nullptr;
    Ref out(KvList_New(0));
    if (!out) return nullptr;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(items.get()); ++i) {
        KvObject *x = KvTuple_GET_ITEM(items.get(), i);
        // Classes are taken as they are, without looking for unpacked arguments on them.
        if (!isTypeObject(x)) {
            Ref sub;
            if (unpackedTupleArgs(x, sub) < 0) return nullptr;
            if (sub && KvTuple_Check(sub.get())) {
                Kv_ssize_t m = KvTuple_GET_SIZE(sub.get());
                // (str, *tuple[int, bool]) becomes (str, int, bool), and an empty starred tuple
                // adds nothing. One ending in ... has no fixed length, so it is kept as a single
                // item.
                if (m == 0 || KvTuple_GET_ITEM(sub.get(), m - 1) != Kv_Ellipsis) {
                    for (Kv_ssize_t k = 0; k < m; ++k)
                        if (KvList_Append(out.get(), KvTuple_GET_ITEM(sub.get(), k)) < 0) return nullptr;
                    continue;
                }
            }
        }
        if (KvList_Append(out.get(), x) < 0) return nullptr;
    }
    return KvList_AsTuple(out.get());
}

/// The argument x subscripted with the items that replace its own parameters.
KvObject *substituteInside(KvObject *x, KvObject *parameters, KvObject *argitems) noexcept {
    Ref sub;
    if (optionalAttr(x, "__parameters__", sub) < 0) return nullptr;
    // An argument without type parameters of its own is not affected by the substitution and is
    // returned unchanged.
    if (!sub || !KvTuple_Check(sub.get()) || KvTuple_GET_SIZE(sub.get()) == 0) return Kv_NewRef(x);
    Ref list(KvList_New(0));
    if (!list) return nullptr;
    Kv_ssize_t nparams = KvTuple_GET_SIZE(parameters);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(sub.get()); ++i) {
        KvObject *p = KvTuple_GET_ITEM(sub.get(), i);
        Kv_ssize_t at = indexByIdentity(parameters, nparams, p);
        // A parameter that the outer object does not list has no replacement, so it stands for
        // itself in the new subscript.
        if (at < 0) {
            if (KvList_Append(list.get(), p) < 0) return nullptr;
            continue;
        }
        KvObject *arg = KvTuple_GET_ITEM(argitems, at);
        // An iterable parameter, such as a TypeVarTuple, can stand for several arguments, so the
        // items of its tuple are spliced in one by one.
        if (KV_TYPE(p)->tp_iter && KvTuple_Check(arg)) {
            for (Kv_ssize_t k = 0; k < KvTuple_GET_SIZE(arg); ++k)
                if (KvList_Append(list.get(), KvTuple_GET_ITEM(arg, k)) < 0) return nullptr;
        } else if (KvList_Append(list.get(), arg) < 0) {
            return nullptr;
        }
    }
    Ref subargs(KvList_AsTuple(list.get()));
    if (!subargs) return nullptr;
    // Subscripting x leaves the rest to its own type. For an argument list[T] with T replaced by
    // int this evaluates list[T][int], which gives list[int].
    return KvObject_GetItem(x, subargs.get());
}

// Declared ahead because substituteOne calls it for nested tuples and lists, while it calls
// substituteOne for each argument.
KvObject *substitute(KvObject *self, KvObject *args, KvObject *parameters, KvObject *item) noexcept;

/// One argument of the substitution, appended to `out` (spliced when it unpacks).
int substituteOne(KvObject *self, KvObject *arg, KvObject *parameters, KvObject *item, KvObject *out) noexcept {
    if (isTypeObject(arg)) return KvList_Append(out, arg);
    // Nested groups, such as the parameter list of a callable type, are substituted recursively
    // with the same items. The result keeps the kind of the original, so a list stays a list.
    if (KvTuple_Check(arg) || KvList_Check(arg)) {
        Ref r(substitute(self, arg, parameters, item));
        if (!r) return -1;
        if (KvList_Check(arg)) {
            Ref l(KvSequence_List(r.get()));
            if (!l) return -1;
            return KvList_Append(out, l.get());
        }
        return KvList_Append(out, r.get());
    }
    Ref flag;
    // Read before the substitution, because it decides whether the result is appended whole or
    // spliced.
    if (optionalAttr(arg, "__typing_is_unpacked_typevartuple__", flag) < 0) return -1;
    int unpack = 0;
    if (flag) {
        unpack = KvObject_IsTrue(flag.get());
        if (unpack < 0) return -1;
    }
    Ref subst;
    if (optionalAttr(arg, "__typing_subst__", subst) < 0) return -1;
    Ref result;
    // An argument with this hook is itself a type parameter. Its position in parameters selects
    // the matching item, and the hook may check or convert that item.
    if (subst) {
        Kv_ssize_t at = indexByIdentity(parameters, KvTuple_GET_SIZE(parameters), arg);
        if (at < 0) {
            KvErr_Format(KvExc_TypeError, "argument %R with __typing_subst__ was not found in __parameters__", arg);
            return -1;
        }
        result.reset(KvObject_CallOneArg(subst.get(), KvTuple_GET_ITEM(item, at)));
    } else {
        result.reset(substituteInside(arg, parameters, item));
    }
    if (!result) return -1;
    if (!unpack) return KvList_Append(out, result.get());
    // Splicing needs a tuple. If the hook returns (int, str), both become separate arguments, and
    // any other kind of result is an error.
    if (!KvTuple_Check(result.get())) {
        KvErr_Format(KvExc_TypeError, "expected __typing_subst__ of %T objects to return a tuple, not %T", arg,
                     result.get());
        return -1;
    }
    for (Kv_ssize_t k = 0; k < KvTuple_GET_SIZE(result.get()); ++k)
        if (KvList_Append(out, KvTuple_GET_ITEM(result.get(), k)) < 0) return -1;
    return 0;
}

// The items are flattened, passed through the parameters' preparation hooks and counted, and then
// each argument is rewritten in order. For dict[str, T][int] the parameters are (T,), str is
// copied, T becomes int, and the result is (str, int).
KvObject *substitute(KvObject *self, KvObject *args, KvObject *parameters, KvObject *item) noexcept {
    Kv_ssize_t nparams = KvTuple_GET_SIZE(parameters);
    if (nparams == 0) {
        KvErr_Format(KvExc_TypeError, "%R is not a generic class", self);
        return nullptr;
    }
    Ref items(flattenItem(item));
    if (!items) return nullptr;
    // Each hook may rewrite the whole set of items, and the next one sees what the previous one
    // returned. The count check has to come after this loop, because a hook can change how many
    // items there are.
    for (Kv_ssize_t i = 0; i < nparams; ++i) {
        Ref prepare;
        if (optionalAttr(KvTuple_GET_ITEM(parameters, i), "__typing_prepare_subst__", prepare) < 0) return nullptr;
        if (!prepare || prepare.get() == Kv_None) continue;
        // A hook may have returned a single object, so it is wrapped again to give the next hook a
        // tuple.
        Ref arg = KvTuple_Check(items.get()) ? Ref::borrow(items.get()) : Ref(KvTuple_Pack(1, items.get()));
        if (!arg) return nullptr;
        items.reset(KvObject_CallFunctionObjArgs(prepare.get(), self, arg.get(), nullptr));
        if (!items) return nullptr;
    }
    Kv_ssize_t nitems = KvTuple_Check(items.get()) ? KvTuple_GET_SIZE(items.get()) : 1;
    // After preparation there must be one item for each parameter, because substituteOne uses the
    // parameter's index to read the items. Two parameters and one item give "Too few arguments",
    // with actual 1 and expected 2.
    if (nitems != nparams) {
        KvErr_Format(KvExc_TypeError, "Too %s arguments for %R; actual %zd, expected %zd",
                     nitems > nparams ? "many" : "few", self, nitems, nparams);
        return nullptr;
    }
    if (!KvTuple_Check(items.get())) {  // a preparation hook may hand back a single object
        items.reset(KvTuple_Pack(1, items.get()));
        if (!items) return nullptr;
    }
    // A nested list argument comes in as a list. The tuple copy stays fixed while the hooks called
    // below run code that could change the list.
    Ref argsTuple = KvList_Check(args) ? Ref(KvList_AsTuple(args)) : Ref::borrow(args);
    if (!argsTuple) return nullptr;
    Ref out(KvList_New(0));
    if (!out) return nullptr;
    for (Kv_ssize_t j = 0; j < KvTuple_GET_SIZE(argsTuple.get()); ++j) {
        if (substituteOne(self, KvTuple_GET_ITEM(argsTuple.get(), j), parameters, items.get(), out.get()) < 0)
            return nullptr;
    }
    return KvList_AsTuple(out.get());
}

KvObject *collect(KvObject *args) noexcept;

/// Appends the items of `found` not yet in result[0..k) (by identity), growing the tuple.
int appendDistinct(Ref &result, Kv_ssize_t &k, KvObject *item) noexcept {
    // The search covers just the k slots filled so far, since the rest of the tuple is still null.
    if (indexByIdentity(result.get(), k, item) >= 0) return 0;
    if (k >= KvTuple_GET_SIZE(result.get())) {
        // Resizing needs the sole reference and may move the tuple, so ownership leaves the Ref
        // for the call. On failure the tuple is gone and the Ref stays empty.
        KvObject *t = result.release();
        if (_KvTuple_Resize(&t, k + 1) < 0) return -1;
        result.reset(t);
    }
    KvTuple_SET_ITEM(result.get(), k, Kv_NewRef(item));
    ++k;
    return 0;
}

KvObject *collect(KvObject *argsIn) noexcept {
    // A list can contain itself, and the recursion below would then not end. The guard turns that
    // into an exception. Leave is declared after the check, so it runs just when the call was
    // entered.
    if (Kv_EnterRecursiveCall(" in __parameter__ calculation")) return nullptr;
    struct Leave {
        ~Leave() { Kv_LeaveRecursiveCall(); }
    } leave;
    // The attribute lookups below can run code that changes a list, so the loop works on a tuple
    // copy.
    Ref args = KvList_Check(argsIn) ? Ref(KvList_AsTuple(argsIn)) : Ref::borrow(argsIn);
    if (!args) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(args.get());
    // One slot for each argument is a first guess, and k counts the slots in use. For dict[T,
    // list[T]] there are two slots, the second T is a duplicate, and the tuple is cut to (T,) at
    // the end.
    Ref result(KvTuple_New(n));
    if (!result) return nullptr;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *t = KvTuple_GET_ITEM(args.get(), i);
        // A bare class contributes nothing, even when it is generic and has a __parameters__
        // attribute of its own.
        if (isTypeObject(t)) continue;
        int rc = hasAttr(t, "__typing_subst__");
        if (rc < 0) return nullptr;
        // An object that can be substituted is a type parameter itself, so it is collected
        // directly rather than searched.
        if (rc > 0) {
            if (appendDistinct(result, k, t) < 0) return nullptr;
            continue;
        }
        Ref sub;
        if (optionalAttr(t, "__parameters__", sub) < 0) return nullptr;
        // Plain tuples and lists have no __parameters__ attribute, so their parameters are
        // gathered by recursion.
        if (!sub && (KvTuple_Check(t) || KvList_Check(t))) {
            sub.reset(collect(t));
            if (!sub) return nullptr;
        }
        if (sub && KvTuple_Check(sub.get())) {
            for (Kv_ssize_t j = 0; j < KvTuple_GET_SIZE(sub.get()); ++j)
                if (appendDistinct(result, k, KvTuple_GET_ITEM(sub.get(), j)) < 0) return nullptr;
        }
    }
    // Unused slots hold null and must not be seen by other code, so the tuple is cut to the number
    // of parameters found.
    if (k < KvTuple_GET_SIZE(result.get())) {
        KvObject *t = result.release();
        if (_KvTuple_Resize(&t, k) < 0) return nullptr;
        result.reset(t);
    }
    return result.release();
}

// Collected on first use, because many aliases are never asked for their parameters. The returned
// reference is borrowed from the alias, and a failed collection leaves the cache empty for another
// try.
KvObject *aliasParameters(KvGenericAliasObj *a) noexcept {
    if (!a->parameters) {
        a->parameters = collect(a->args);
        if (!a->parameters) return nullptr;
    }
    return a->parameters;
}

// ---- the alias type ----

KvObject *aliasFastCall(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept;

KvObject *makeAlias(KvTypeObject *type, KvObject *origin, KvObject *args, bool starred) noexcept {
    // A single argument is stored as a tuple of one, so args can be read as a tuple everywhere
    // else.
    Ref argsTuple = KvTuple_Check(args) ? Ref::borrow(args) : Ref(KvTuple_Pack(1, args));
    if (!argsTuple) return nullptr;
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    KvGenericAliasObj *a = asAlias(self);
    a->origin = Kv_NewRef(origin);
    a->args = argsTuple.release();
    a->parameters = nullptr;
    a->weakreflist = nullptr;
    a->starred = starred;
    // The fast entry is installed just when the origin has a vectorcall function of its own. With
    // null here, calls go through tp_call and so through aliasCall.
    a->vectorcall = (KvType_HasFeature(KV_TYPE(origin), Kv_TPFLAGS_HAVE_VECTORCALL) && KvVectorcall_Function(origin))
                        ? aliasFastCall
                        : nullptr;
    // The type's allocator may already have tracked the object, and tracking it twice is not
    // allowed.
    if (!KvObject_GC_IsTracked(self)) KvObject_GC_Track(self);
    return self;
}

/// Sets __orig_class__ on a call's result; AttributeError and TypeError are dropped.
KvObject *setOrigClass(KvObject *result, KvObject *alias) noexcept {
    if (!result) return nullptr;
    if (KvObject_SetAttrString(result, "__orig_class__", alias) < 0) {
        // Many instances cannot take new attributes. list[int]() makes a plain list, the store
        // raises AttributeError, and the list is still returned. Any other exception makes the
        // call fail and releases the result.
        if (!KvErr_ExceptionMatches(KvExc_AttributeError) && !KvErr_ExceptionMatches(KvExc_TypeError)) {
            Kv_DECREF(result);
            return nullptr;
        }
        KvErr_Clear();
    }
    return result;
}

KvObject *aliasFastCall(KvObject *self, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    KvObject *origin = asAlias(self)->origin;
    // Calls the origin's function without a null check, because makeAlias installs this entry just
    // when it found that function. The arguments are passed on unchanged.
    return setOrigClass(KvVectorcall_Function(origin)(origin, args, nargsf, kwnames), self);
}

KvObject *aliasCall(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    return setOrigClass(KvObject_Call(asAlias(self)->origin, args, kwds), self);
}

void aliasDealloc(KvObject *self) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    // Untracked first, so the collector cannot visit the object while its fields are being
    // released. Weak references are cleared next, while the fields are still intact.
    KvObject_GC_UnTrack(self);
    if (a->weakreflist) KvObject_ClearWeakRefs(self);
    Kv_XDECREF(a->origin);
    Kv_XDECREF(a->args);
    Kv_XDECREF(a->parameters);
    KV_TYPE(self)->tp_free(self);
}

// Reports the references the alias owns. The vectorcall pointer and the weak reference list are
// not among them.
int aliasTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    Kv_VISIT(a->origin);
    Kv_VISIT(a->args);
    Kv_VISIT(a->parameters);
    return 0;
}

KvObject *aliasRepr(KvObject *self) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    Kv_ssize_t n = KvTuple_GET_SIZE(a->args);
    // Estimates five characters for each argument plus five more, so two arguments give 15. When
    // the multiplication would overflow, the smaller n + 5 is used, as this is just a size hint.
    Kv_ssize_t hint = n > (KV_SSIZE_T_MAX - 5) / 5 ? n + 5 : 5 * n + 5;
    KvUnicodeWriter *w = KvUnicodeWriter_Create(hint);
    if (!w) return nullptr;
    // The writer has to be either finished or discarded, so each failure after its creation leaves
    // through here.
    auto fail = [&]() -> KvObject * {
        KvUnicodeWriter_Discard(w);
        return nullptr;
    };
    if (a->starred && KvUnicodeWriter_WriteChar(w, '*') < 0) return fail();
    if (_KvTyping_WriteTypeRepr(w, a->origin) < 0 || KvUnicodeWriter_WriteChar(w, '[') < 0) return fail();
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (i > 0 && KvUnicodeWriter_WriteASCII(w, ", ", 2) < 0) return fail();
        KvObject *arg = KvTuple_GET_ITEM(a->args, i);
        // An exact list among the arguments is written in brackets with its items as type names,
        // giving [int, str] rather than the longer repr of each class.
        if (KvList_CheckExact(arg)) {
            if (KvUnicodeWriter_WriteChar(w, '[') < 0) return fail();
            // The count is taken once and each item fetched with a bounds check: an item's
            // text can run code that empties the list, and the text then fails with the
            // fetch's IndexError rather than quietly showing fewer items than the alias holds.
            Kv_ssize_t count = KvList_GET_SIZE(arg);
            for (Kv_ssize_t j = 0; j < count; ++j) {
                if (j > 0 && KvUnicodeWriter_WriteASCII(w, ", ", 2) < 0) return fail();
                Ref item(KvList_GetItemRef(arg, j));
                if (!item || _KvTyping_WriteTypeRepr(w, item.get()) < 0) return fail();
            }
            if (KvUnicodeWriter_WriteChar(w, ']') < 0) return fail();
        } else if (_KvTyping_WriteTypeRepr(w, arg) < 0) {
            return fail();
        }
    }
    // Without arguments the brackets would be empty, so tuple[()] is written with an explicit
    // empty tuple.
    if (n == 0 && KvUnicodeWriter_WriteASCII(w, "()", 2) < 0) return fail();
    if (KvUnicodeWriter_WriteChar(w, ']') < 0) return fail();
    return KvUnicodeWriter_Finish(w);
}

Kv_hash_t aliasHash(KvObject *self) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    Kv_hash_t h0 = KvObject_Hash(a->origin);
    if (h0 == -1) return -1;
    Kv_hash_t h1 = KvObject_Hash(a->args);
    if (h1 == -1) return -1;
    Kv_hash_t h = h0 ^ h1;
    // -1 is reserved for errors, so a combined hash that happens to be -1 is changed to -2. The
    // star is not part of the hash: list[int] and its starred form share one, although they
    // compare unequal.
    return h == -1 ? -2 : h;
}

KvObject *aliasRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    // Ordering has no meaning for aliases, so just equality and inequality are answered, and just
    // against another alias.
    if (!isAlias(b) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL)) Kv_RETURN_NOTIMPLEMENTED;
    if (op == KvCmp_NOT_EQUAL) {
        // Inequality is computed by inverting equality, which keeps the two consistent. The inner
        // call cannot return NotImplemented, because b was already checked to be an alias.
        KvObject *eq = aliasRichCompare(a, b, KvCmp_EQUAL);
        if (!eq) return nullptr;
        bool same = eq == Kv_True;
        Kv_DECREF(eq);
        return KvBool_FromLong(!same);
    }
    KvGenericAliasObj *x = asAlias(a);
    KvGenericAliasObj *y = asAlias(b);
    if (x->starred != y->starred) Kv_RETURN_FALSE;
    int eq = KvObject_RichCompareBool(x->origin, y->origin, KvCmp_EQUAL);
    if (eq < 0) return nullptr;
    if (!eq) Kv_RETURN_FALSE;
    return KvObject_RichCompare(x->args, y->args, KvCmp_EQUAL);
}

// These names are looked up on the alias instead of being forwarded, so an origin's own __copy__
// is not mistaken for one belonging to the alias.
constexpr const char *kBlocked[] = {"__bases__", "__copy__", "__deepcopy__"};
// The names the alias answers itself. A new attribute of the alias must be added here, otherwise
// aliasGetAttro forwards the lookup to the origin. aliasDir adds the same list to the output of
// dir().
constexpr const char *kOwnNames[] = {"__class__",      "__origin__",  "__args__",
                                     "__unpacked__",   "__parameters__", "__typing_unpacked_tuple_args__",
                                     "__mro_entries__", "__reduce_ex__", "__reduce__"};

bool nameIn(KvObject *name, const char *const *names, size_t count) noexcept {
    // The names in both tables are ASCII, so any other name is ruled out before it is converted to
    // UTF-8.
    if (!_KvUnicode_IS_ASCII(name)) return false;
    const char *text = KvUnicode_AsUTF8(name);
    if (!text) {
        // A failed conversion counts as "not listed", because the bool result has no way to carry
        // an error.
        KvErr_Clear();
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(text, names[i]) == 0) return true;
    return false;
}

KvObject *aliasGetAttro(KvObject *self, KvObject *name) noexcept {
    // Names in neither table go to the origin, so list[int].append gives list.append. A name that
    // is not a str takes the generic path, which raises the TypeError.
    if (KvUnicode_Check(name) && !nameIn(name, kBlocked, std::size(kBlocked)) &&
        !nameIn(name, kOwnNames, std::size(kOwnNames)))
        return KvObject_GetAttr(asAlias(self)->origin, name);
    return KvObject_GenericGetAttr(self, name);
}

KvObject *aliasSubscript(KvObject *self, KvObject *item) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    KvObject *params = aliasParameters(a);
    if (!params) return nullptr;
    Ref args(_KvTyping_SubstituteParameters(self, a->args, params, item));
    if (!args) return nullptr;
    // The new alias has the base alias type even when self is a subclass instance. The star is
    // copied separately, because Kv_GenericAlias creates unstarred aliases.
    KvObject *res = Kv_GenericAlias(a->origin, args.get());
    if (res) asAlias(res)->starred = a->starred;
    return res;
}

KvObject *aliasNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // An empty keyword dict is accepted, since some call paths pass one even when no keywords were
    // given.
    if (kwds && KvDict_Check(kwds) && KvDict_GET_SIZE(kwds) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "GenericAlias");
        return nullptr;
    }
    if (!_KvArg_CheckPositional("GenericAlias", KvTuple_GET_SIZE(args), 2, 2)) return nullptr;
    return makeAlias(type, KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1), false);
}

KvObject *getParameters(KvObject *self, void *) noexcept {
    KvObject *p = aliasParameters(asAlias(self));
    return p ? Kv_NewRef(p) : nullptr;
}

KvObject *getUnpackedTupleArgs(KvObject *self, void *) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    // The same condition as the shortcut in unpackedTupleArgs, so the two must change together.
    // For other aliases the attribute exists and is None.
    if (a->starred && a->origin == reinterpret_cast<KvObject *>(&KvTuple_Type)) return Kv_NewRef(a->args);
    Kv_RETURN_NONE;
}

// Lets an alias stand in a list of base classes: class C(list[int]) gets list as its real base.
KvObject *mroEntries(KvObject *self, KvObject *) noexcept { return KvTuple_Pack(1, asAlias(self)->origin); }

// isinstance(x, list[int]) raises here, because an object does not record the type arguments it
// was made with.
KvObject *instanceCheck(KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_TypeError, "isinstance() argument 2 cannot be a parameterized generic");
    return nullptr;
}

KvObject *subclassCheck(KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_TypeError, "issubclass() argument 2 cannot be a parameterized generic");
    return nullptr;
}

// Returns a new reference, which callers keep in a Ref or pass on. The interned name is kept in
// the cache slot between calls.
KvObject *builtinNamed(KvObject *&cache, const char *text) noexcept {
    KvObject *name = cachedName(cache, text);
    return name ? _KvEval_GetBuiltin(name) : nullptr;
}

KvObject *gNextName = nullptr;
KvObject *gIterName = nullptr;

KvObject *aliasReduce(KvObject *self, KvObject *) noexcept {
    KvGenericAliasObj *a = asAlias(self);
    // The constructor cannot make a starred alias, so it is rebuilt as next(iter(plain)), which
    // yields the starred form. The iterator is reduced in turn by iterReduce.
    if (a->starred) {
        Ref plain(Kv_GenericAlias(a->origin, a->args));
        if (!plain) return nullptr;
        Ref it(KvObject_GetIter(plain.get()));
        if (!it) return nullptr;
        Ref next(builtinNamed(gNextName, "next"));
        if (!next) return nullptr;
        // The N format takes over the reference to next, which is why it is released from its Ref,
        // while O adds its own reference to the iterator.
        return Kv_BuildValue("N(O)", next.release(), it.get());
    }
    // Uses the object's actual type, so an instance of a subclass is rebuilt as that subclass.
    return Kv_BuildValue("O(OO)", KV_TYPE(self), a->origin, a->args);
}

KvObject *aliasDir(KvObject *self, KvObject *) noexcept {
    Ref list(KvObject_Dir(asAlias(self)->origin));
    if (!list) return nullptr;
    for (const char *text : kOwnNames) {
        Ref name(KvUnicode_FromString(text));
        if (!name) return nullptr;
        // The origin's listing usually has some of these names already, such as __class__, so each
        // one is added just when missing.
        int has = KvSequence_Contains(list.get(), name.get());
        if (has < 0) return nullptr;
        if (!has && KvList_Append(list.get(), name.get()) < 0) return nullptr;
    }
    return list.release();
}

// Read-only because the hash and the cached parameters both depend on the origin and the
// arguments.
KvMemberEntry aliasMembers[] = {
    {"__origin__", Kv_T_OBJREF, offsetof(KvGenericAliasObj, origin), Kv_READONLY, nullptr},
    {"__args__", Kv_T_OBJREF, offsetof(KvGenericAliasObj, args), Kv_READONLY, nullptr},
    {"__unpacked__", Kv_T_BOOLBYTE, offsetof(KvGenericAliasObj, starred), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry aliasGetSets[] = {
    {"__parameters__", getParameters, nullptr, "Type variables in the GenericAlias.", nullptr},
    {"__typing_unpacked_tuple_args__", getUnpackedTupleArgs, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry aliasMethods[] = {
    {"__mro_entries__", KV_CFUNC(mroEntries), METH_ONEARG, nullptr},
    {"__instancecheck__", KV_CFUNC(instanceCheck), METH_ONEARG, nullptr},
    {"__subclasscheck__", KV_CFUNC(subclassCheck), METH_ONEARG, nullptr},
    {"__reduce__", KV_CFUNC(aliasReduce), METH_ZEROARGS, nullptr},
    {"__dir__", KV_CFUNC(aliasDir), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The only number operation is |, so list[int] | None builds a union.
KvNumberSuite aliasAsNumber = [] {
    KvNumberSuite s{};
    s.nb_or = _Kv_union_type_or;
    return s;
}();

// Subscripting is the only mapping operation: the length and item assignment entries are null.
KvMappingSuite aliasAsMapping = {nullptr, aliasSubscript, nullptr};

// ---- the iterator ----

struct AliasIter {
    KvObject ob_base;
    KvObject *alias;  // null once exhausted
};
static_assert(sizeof(AliasIter) == sizeof(KvObject) + sizeof(KvObject *));

inline AliasIter *asIter(KvObject *o) noexcept { return reinterpret_cast<AliasIter *>(o); }

// Yields one item, the starred copy of the alias, and then ends. This is what makes *tuple[int,
// str] work inside a subscript.
KvObject *iterNext(KvObject *self) noexcept {
    AliasIter *it = asIter(self);
    if (!it->alias) return nullptr;
    KvGenericAliasObj *a = asAlias(it->alias);
    KvObject *starred = makeAlias(&Kv_GenericAliasType, a->origin, a->args, true);
    if (!starred) return nullptr;
    // Cleared after the copy succeeded, so a failed allocation does not use up the single item.
    Kv_CLEAR(it->alias);
    return starred;
}

void iterDealloc(KvObject *self) noexcept {
    KvObject_GC_UnTrack(self);
    Kv_XDECREF(asIter(self)->alias);
    KvObject_GC_Del(self);
}

int iterTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asIter(self)->alias);
    return 0;
}

// Leaves the iterator in the same state as an exhausted one, which iterNext and iterReduce both
// handle.
int iterClear(KvObject *self) noexcept {
    Kv_CLEAR(asIter(self)->alias);
    return 0;
}

KvObject *iterReduce(KvObject *self, KvObject *) noexcept {
    // Fetched first: looking it up may run code that exhausts this iterator.
    Ref iter(builtinNamed(gIterName, "iter"));
    if (!iter) return nullptr;
    AliasIter *it = asIter(self);
    // A live iterator is rebuilt as iter(alias). An exhausted one becomes iter(()), which also
    // yields nothing.
    if (it->alias) return Kv_BuildValue("N(O)", iter.release(), it->alias);
    return Kv_BuildValue("N(())", iter.release());
}

KvMethodEntry iterMethods[] = {
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

namespace kv {
namespace {

KvObject *aliasIter(KvObject *self) noexcept {
    AliasIter *it = KvObject_GC_New(AliasIter, &_KvGenericAliasIter_Type);
    if (!it) return nullptr;
    // The field is set before tracking, because the collector may traverse the object as soon as
    // it is tracked.
    it->alias = Kv_NewRef(self);
    KvObject_GC_Track(it);
    return reinterpret_cast<KvObject *>(it);
}

}  // namespace
}  // namespace kv

extern "C" {

// The vectorcall offset points at a field of each alias, so one type can serve origins with and
// without fast calls. Both construction paths, tp_new and Kv_GenericAlias, end in makeAlias.
KvTypeObject Kv_GenericAliasType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "types.GenericAlias",
    .tp_basicsize = sizeof(KvGenericAliasObj),
    .tp_itemsize = 0,
    .tp_dealloc = kv::aliasDealloc,
    .tp_vectorcall_off = offsetof(KvGenericAliasObj, vectorcall),
    .tp_repr = kv::aliasRepr,
    .tp_as_num = &kv::aliasAsNumber,
    .tp_as_map = &kv::aliasAsMapping,
    .tp_hash = kv::aliasHash,
    .tp_call = kv::aliasCall,
    .tp_getattro = kv::aliasGetAttro,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "GenericAlias(origin, args, /)\n\n"
              "A parameterised generic type: a class subscripted with its type arguments\n\n"
              "E.g. for t = list[int], t.__origin__ is list and t.__args__ is (int,).",
    .tp_traverse = kv::aliasTraverse,
    .tp_richcompare = kv::aliasRichCompare,
    .tp_weaklistoffset = offsetof(KvGenericAliasObj, weakreflist),
    .tp_iter = kv::aliasIter,
    .tp_methods = kv::aliasMethods,
    .tp_members = kv::aliasMembers,
    .tp_getset = kv::aliasGetSets,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::aliasNew,
    .tp_free = KvObject_GC_Del,
};

// There is no tp_new here: aliasIter creates these objects when an alias is iterated. Unlike the
// alias type it has a tp_clear, as its reference can be dropped at any time.
KvTypeObject _KvGenericAliasIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "generic_alias_iterator",
    .tp_basicsize = sizeof(kv::AliasIter),
    .tp_itemsize = 0,
    .tp_dealloc = kv::iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::iterTraverse,
    .tp_clear = kv::iterClear,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::iterNext,
    .tp_methods = kv::iterMethods,
};

KvObject *Kv_GenericAlias(KvObject *origin, KvObject *args) noexcept {
    return kv::makeAlias(&Kv_GenericAliasType, origin, args, false);
}

KvObject *_KvTyping_CollectParameters(KvObject *args) noexcept { return kv::collect(args); }

KvObject *_KvTyping_SubstituteParameters(KvObject *self, KvObject *args, KvObject *parameters,
                                         KvObject *item) noexcept {
    return kv::substitute(self, args, parameters, item);
}

int _KvTyping_WriteTypeRepr(KvUnicodeWriter *writer, KvObject *obj) noexcept {
    using kv::Ref;
    if (obj == Kv_Ellipsis) return KvUnicodeWriter_WriteASCII(writer, "...", 3);
    // The type of None is written as None, the way it appears in annotations.
    if (obj == reinterpret_cast<KvObject *>(&_KvNone_Type)) return KvUnicodeWriter_WriteASCII(writer, "None", 4);
    Ref text;
    Ref origin, args;
    // An object with both __origin__ and __args__ is a parameterised type and writes its own repr,
    // which for an alias comes back here for each argument. After this block rc is positive just
    // when both were found.
    int rc = kv::optionalAttr(obj, "__origin__", origin);
    if (rc < 0) return -1;
    if (rc > 0) {
        rc = kv::optionalAttr(obj, "__args__", args);
        if (rc < 0) return -1;
    }
    if (rc > 0) return KvUnicodeWriter_WriteRepr(writer, obj);
    Ref qualname, module;
    if ((rc = kv::optionalAttr(obj, "__qualname__", qualname)) < 0) return -1;
    // Without a qualified name, or below without a module, the object is not shown like a class
    // and its ordinary repr is used.
    if (rc == 0) return KvUnicodeWriter_WriteRepr(writer, obj);
    if ((rc = kv::optionalAttr(obj, "__module__", module)) < 0) return -1;
    if (rc == 0 || module.get() == Kv_None) return KvUnicodeWriter_WriteRepr(writer, obj);
    // Builtin classes are written without their module, so int appears as int, while a class from
    // another module appears as collections.OrderedDict does.
    if (KvUnicode_Check(module.get()) && KvUnicode_EqualToUTF8(module.get(), "builtins"))
        text.reset(KvObject_Str(qualname.get()));
    else
        text.reset(KvUnicode_FromFormat("%S.%S", module.get(), qualname.get()));
    if (!text) return -1;
    return KvUnicodeWriter_WriteStr(writer, text.get());
}

}  // extern "C"
