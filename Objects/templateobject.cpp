// Objects/templateobject.cpp: the values of template-string literals. A Template keeps its
// literal parts as strs and each replacement field as an Interpolation (value, source text
// of the expression, conversion, format spec). Invariant of a built Template: one more
// string than interpolations, alternating, empty strings filling the gaps.

#include "internal/typing.h"
#include "internal/template.h"

#include "Kavrel.h"
#include "structmember.h"
#include "internal/errors.h"
#include "internal/dict.h"
#include "internal/method_args.h"

#include <cstddef>
#include <cstring>

namespace kv {
namespace {

// Built by makeInterpolation, which gives the four fields references of their own. conversion is
// None or a one-letter str. When the constructor gets no expression or format_spec, those fields
// hold the empty str, so code here can read the fields without a null check.
struct Interpolation {
    KvObject ob_base;
    KvObject *value;
    KvObject *expression;
    KvObject *conversion;
    KvObject *format_spec;
};

// Both fields are owned tuples, complete before buildTemplate receives them. Position carries the
// meaning: strings[i] stands before interpolations[i], and the last string stands after the final
// interpolation.
struct Template {
    KvObject ob_base;
    KvObject *strings;
    KvObject *interpolations;
};

// Walks the two tuples of a Template through a pair of iterators that it owns. Those iterators
// hold the tuples, so no reference to the Template itself is needed.
struct TemplateIter {
    KvObject ob_base;
    KvObject *stringsIter;
    KvObject *interpolationsIter;
    // Nonzero when the next item is due from stringsIter, zero when it is due from
    // interpolationsIter.
    int32_t fromStrings;
};

// These three casts check nothing, so the caller must already know the object's type from slot
// dispatch or from an exact type test.
Interpolation *asInterp(KvObject *o) noexcept { return reinterpret_cast<Interpolation *>(o); }
Template *asTemplate(KvObject *o) noexcept { return reinterpret_cast<Template *>(o); }
TemplateIter *asIter(KvObject *o) noexcept { return reinterpret_cast<TemplateIter *>(o); }

// The part of a dotted type name after its last dot.
const char *shortName(KvObject *o) noexcept {
    const char *name = KV_TYPE(o)->tp_name;
    // "string.templatelib.Template" gives "Template"; a name without a dot is returned whole. The
    // result points into tp_name, so there is nothing to free.
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// Turns the numeric code passed to _KvInterpolation_Build into the object stored in the conversion
// field: 0 gives None, 2 gives "r". The result is a new reference that the caller must release.
// Another number raises SystemError, as it is a mistake of the calling C++ code and not of a
// script.
KvObject *conversionFor(int code) noexcept {
    switch (code) {
    case 0: return Kv_NewRef(Kv_None);
    case 1: return KvUnicode_FromString("s");
    case 2: return KvUnicode_FromString("r");
    case 3: return KvUnicode_FromString("a");
    default:
        KvErr_SetString(KvExc_SystemError, "Interpolation() argument 'conversion' must be one of 's', 'a' or 'r'");
        return nullptr;
    }
}

// Adds its own reference to each argument, so the caller keeps and releases the ones it holds. No
// argument may be null, and no types are checked here; interpolationNew does that before it calls.
KvObject *makeInterpolation(KvObject *value, KvObject *expression, KvObject *conversion, KvObject *spec) noexcept {
    auto *self = reinterpret_cast<Interpolation *>(_KvObject_GC_New(&_KvInterpolation_Type));
    if (!self) return nullptr;
    self->value = Kv_NewRef(value);
    self->expression = Kv_NewRef(expression);
    self->conversion = Kv_NewRef(conversion);
    self->format_spec = Kv_NewRef(spec);
    // Tracking comes last because the collector may traverse a tracked object, and
    // interpolationTraverse reads all four fields.
    KvObject_GC_Track(self);
    return &self->ob_base;
}

// Accepts str and its subclasses; otherwise it sets TypeError and returns false. None is reported
// by that word and not by its type name, as in "Interpolation() argument 'expression' must be str,
// not None".
bool needStr(KvObject *v, const char *what) noexcept {
    if (KvUnicode_Check(v)) return true;
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "Interpolation", what, "str",
                 v == Kv_None ? "None" : KV_TYPE(v)->tp_name);
    return false;
}

// Only value is required. A null local stands for an argument that was left out and is replaced by
// a default at the end. An explicit None is accepted for conversion, but needStr refuses it for
// expression and format_spec.
KvObject *interpolationNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"value", "expression", "conversion", "format_spec", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "Interpolation", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[4] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    MethodArgs argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 1, 4, 0, 0, buf);
    if (!argv) return nullptr;
    // If argv is the item array of args, it has just nargs entries, so reading argv[3] after a
    // call with two arguments would run past its end. In buf four slots can be read, and unfilled
    // ones are null from the initializer.
    Kv_ssize_t have = argv == KvTuple_ITEMS(args) ? nargs : 4;
    KvObject *value = argv[0];
    KvObject *expression = have > 1 ? argv[1] : nullptr;
    KvObject *conversion = have > 2 ? argv[2] : nullptr;
    KvObject *spec = have > 3 ? argv[3] : nullptr;
    if (expression && !needStr(expression, "argument 'expression'")) return nullptr;
    if (conversion && conversion != Kv_None) {
        if (!KvUnicode_Check(conversion)) {
            KvErr_Format(KvExc_TypeError, "Interpolation() argument 'conversion' must be str, not %T", conversion);
            return nullptr;
        }
        Kv_ssize_t len = 0;
        const char *c = KvUnicode_AsUTF8AndSize(conversion, &len);
        // The length is counted in UTF-8 bytes and tested before the letter, so "" and "rr" are
        // refused, and so is a single non-ASCII character, which takes more than one byte.
        if (!c || len != 1 || (c[0] != 'a' && c[0] != 'r' && c[0] != 's')) {
            // A failed UTF-8 conversion, for instance of a lone surrogate, has set an error of its
            // own. It is dropped so that a bad str is reported as ValueError either way.
            KvErr_Clear();
            KvErr_SetString(KvExc_ValueError, "Interpolation() argument 'conversion' must be one of 's', 'a' or 'r'");
            return nullptr;
        }
    }
    if (spec && !needStr(spec, "argument 'format_spec'")) return nullptr;
    (void)type;
    // One empty str serves as the default for both expression and format_spec. makeInterpolation
    // adds its own references, so this one is released whether or not the build succeeds.
    KvObject *empty = KvUnicode_New(0, 0);
    if (!empty) return nullptr;
    KvObject *r = makeInterpolation(value, expression ? expression : empty, conversion ? conversion : Kv_None,
                                    spec ? spec : empty);
    Kv_DECREF(empty);
    return r;
}

void interpolationDealloc(KvObject *o) noexcept {
    // Untracking comes first because releasing the value can run arbitrary code, and the collector
    // must not traverse a half-cleared object meanwhile.
    KvObject_GC_UnTrack(o);
    Interpolation *self = asInterp(o);
    Kv_CLEAR(self->value);
    Kv_CLEAR(self->expression);
    Kv_CLEAR(self->conversion);
    Kv_CLEAR(self->format_spec);
    KvObject_GC_Del(o);
}

int interpolationTraverse(KvObject *o, KvVisitFn visit, void *arg) noexcept {
    Interpolation *self = asInterp(o);
    Kv_VISIT(self->value);
    Kv_VISIT(self->expression);
    Kv_VISIT(self->conversion);
    Kv_VISIT(self->format_spec);
    return 0;
}

// Lets the collector break a cycle, such as a value that refers back to its Interpolation.
// Kv_CLEAR leaves null behind, so a later interpolationDealloc does not release a field twice.
int interpolationClear(KvObject *o) noexcept {
    Interpolation *self = asInterp(o);
    Kv_CLEAR(self->value);
    Kv_CLEAR(self->expression);
    Kv_CLEAR(self->conversion);
    Kv_CLEAR(self->format_spec);
    return 0;
}

// The value 3 with expression x and no conversion or spec prints as Interpolation(3, 'x', None,
// '').
KvObject *interpolationRepr(KvObject *o) noexcept {
    Interpolation *self = asInterp(o);
    return KvUnicode_FromFormat("%s(%R, %R, %R, %R)", shortName(o), self->value, self->expression,
                                self->conversion, self->format_spec);
}

// Pickles as the type plus a tuple of four arguments, so loading goes through interpolationNew and
// its checks. The order here must stay that of the constructor's keywords.
KvObject *interpolationReduce(KvObject *o, KvObject *) noexcept {
    Interpolation *self = asInterp(o);
    return Kv_BuildValue("(O(OOOO))", reinterpret_cast<KvObject *>(KV_TYPE(o)), self->value, self->expression,
                         self->conversion, self->format_spec);
}

// Takes over both references, even when the allocation fails, so a caller must not release the
// tuples afterwards. The contents are not checked: making strings one longer than interpolations
// is the caller's duty.
KvObject *buildTemplate(KvObject *strings, KvObject *interpolations) noexcept {
    auto *self = reinterpret_cast<Template *>(_KvObject_GC_New(&_KvTemplate_Type));
    if (!self) {
        Kv_DECREF(strings);
        Kv_DECREF(interpolations);
        return nullptr;
    }
    self->strings = strings;
    self->interpolations = interpolations;
    KvObject_GC_Track(self);
    return &self->ob_base;
}

// The first pass checks types and counts interpolations, so both tuples can be made at their final
// size. The second joins neighbouring strings and fills gaps: Template("a", "b", i, j) gives
// strings ("ab", "", "") and interpolations (i, j).
KvObject *templateNew(KvTypeObject *, KvObject *args, KvObject *kwargs) noexcept {
    if (kwargs && KvDict_Size(kwargs) > 0) {
        KvErr_SetString(KvExc_TypeError, "Template.__new__ only accepts *args arguments");
        return nullptr;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(args), interps = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *a = KvTuple_GET_ITEM(args, i);
        // An exact test is enough, because _KvInterpolation_Type does not carry the flag that
        // permits subclasses.
        if (KV_IS_TYPE(a, &_KvInterpolation_Type)) {
            ++interps;
        } else if (!KvUnicode_Check(a)) {
            KvErr_Format(KvExc_TypeError, "Template.__new__ *args need to be of type 'str' or 'Interpolation', got %T", a);
            return nullptr;
        }
    }
    KvObject *strings = KvTuple_New(interps + 1);
    KvObject *inters = KvTuple_New(interps);
    KvObject *current = nullptr;   // the string slot being filled
    Kv_ssize_t si = 0, ii = 0;
    bool lastWasString = false;
    // One check covers both allocations, since the releases at fail accept null.
    if (!strings || !inters) goto fail;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *a = KvTuple_GET_ITEM(args, i);
        if (KV_IS_TYPE(a, &_KvInterpolation_Type)) {
            // An interpolation that comes first, or right after another one, needs an empty str
            // before it to keep the alternation.
            if (!lastWasString) {
                current = KvUnicode_New(0, 0);
                if (!current) goto fail;
            }
            KvTuple_SET_ITEM(strings, si++, current);
            // The tuple slot now owns the string. Without this reset the fail path would release
            // it a second time.
            current = nullptr;
            KvTuple_SET_ITEM(inters, ii++, Kv_NewRef(a));
            lastWasString = false;
        } else if (lastWasString) {
            // The old string is released and current overwritten before the check, so a failed
            // join leaves null there and fail has nothing to release twice.
            KvObject *joined = KvUnicode_Concat(current, a);
            Kv_DECREF(current);
            current = joined;
            if (!current) goto fail;
        } else {
            // A str subclass instance is copied into a plain str, so the template does not hold on
            // to the subclass object.
            current = KvUnicode_CheckExact(a) ? Kv_NewRef(a) : _KvUnicode_Copy(a);
            if (!current) goto fail;
            lastWasString = true;
        }
    }
    // True after a trailing interpolation and also for Template() with no arguments, which ends up
    // with the single string "".
    if (!lastWasString) {
        current = KvUnicode_New(0, 0);
        if (!current) goto fail;
    }
    KvTuple_SET_ITEM(strings, si, current);
    return buildTemplate(strings, inters);
fail:
    // Slots not reached yet are null, because KvTuple_New zeroes them, and tuple deallocation
    // skips nulls.
    Kv_XDECREF(current);
    Kv_XDECREF(strings);
    Kv_XDECREF(inters);
    return nullptr;
}

void templateDealloc(KvObject *o) noexcept {
    KvObject_GC_UnTrack(o);
    Kv_CLEAR(asTemplate(o)->strings);
    Kv_CLEAR(asTemplate(o)->interpolations);
    KvObject_GC_Del(o);
}

int templateTraverse(KvObject *o, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asTemplate(o)->strings);
    Kv_VISIT(asTemplate(o)->interpolations);
    return 0;
}

int templateClear(KvObject *o) noexcept {
    Kv_CLEAR(asTemplate(o)->strings);
    Kv_CLEAR(asTemplate(o)->interpolations);
    return 0;
}

KvObject *templateRepr(KvObject *o) noexcept {
    return KvUnicode_FromFormat("%s(strings=%R, interpolations=%R)", shortName(o), asTemplate(o)->strings,
                                asTemplate(o)->interpolations);
}

// Builds a fresh tuple on each read, in the order of the interpolations; the Template keeps no
// copy of it.
KvObject *templateValues(KvObject *o, void *) noexcept {
    KvObject *inters = asTemplate(o)->interpolations;
    Kv_ssize_t n = KvTuple_GET_SIZE(inters);
    KvObject *values = KvTuple_New(n);
    if (!values) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i)
        KvTuple_SET_ITEM(values, i, Kv_NewRef(asInterp(KvTuple_GET_ITEM(inters, i))->value));
    return values;
}

// The last string of a and the first of b merge into one, which keeps the alternation at the seam.
// Strings ("x", "y") and ("z", "") give ("x", "yz", ""): 2 + 2 - 1 = 3 strings for 1 + 1
// interpolations. Neither operand is changed.
KvObject *concatTemplates(KvObject *a, KvObject *b) noexcept {
    KvObject *as = asTemplate(a)->strings, *bs = asTemplate(b)->strings;
    // Both sizes are at least 1 by the invariant; the reads at an - 1 and 0 depend on it.
    Kv_ssize_t an = KvTuple_GET_SIZE(as), bn = KvTuple_GET_SIZE(bs);
    KvObject *joined = KvUnicode_Concat(KvTuple_GET_ITEM(as, an - 1), KvTuple_GET_ITEM(bs, 0));
    if (!joined) return nullptr;
    KvObject *strings = KvTuple_New(an + bn - 1);
    if (!strings) {
        Kv_DECREF(joined);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < an - 1; ++i) KvTuple_SET_ITEM(strings, i, Kv_NewRef(KvTuple_GET_ITEM(as, i)));
    // strings owns joined from here on, so the failure path below releases strings alone.
    KvTuple_SET_ITEM(strings, an - 1, joined);
    for (Kv_ssize_t i = 1; i < bn; ++i) KvTuple_SET_ITEM(strings, an - 1 + i, Kv_NewRef(KvTuple_GET_ITEM(bs, i)));
    KvObject *inters = KvSequence_Concat(asTemplate(a)->interpolations, asTemplate(b)->interpolations);
    if (!inters) {
        Kv_DECREF(strings);
        return nullptr;
    }
    return buildTemplate(strings, inters);
}

// Both operands must be Templates. Adding a plain str raises TypeError and does not extend the
// last string.
KvObject *templateConcat(KvObject *a, KvObject *b) noexcept {
    if (KV_IS_TYPE(a, &_KvTemplate_Type) && KV_IS_TYPE(b, &_KvTemplate_Type)) return concatTemplates(a, b);
    KvErr_Format(KvExc_TypeError,
                 "can only concatenate string.templatelib.Template (not \"%T\") to string.templatelib.Template", b);
    return nullptr;
}

// Pickles as a call to _template_unpickle with the two stored tuples, since templateNew expects
// strings and interpolations as one flat run of arguments.
KvObject *templateReduce(KvObject *o, KvObject *) noexcept {
    KvObject *mod = KvImport_ImportModule("string.templatelib");
    if (!mod) return nullptr;
    KvObject *fn = KvObject_GetAttrString(mod, "_template_unpickle");
    Kv_DECREF(mod);
    if (!fn) return nullptr;
    KvObject *r = Kv_BuildValue("O(OO)", fn, asTemplate(o)->strings, asTemplate(o)->interpolations);
    Kv_DECREF(fn);
    return r;
}

// The two iterators belong to this function until the new object takes them over, so each failure
// exit releases those obtained so far.
KvObject *templateIter(KvObject *o) noexcept {
    KvObject *si = KvObject_GetIter(asTemplate(o)->strings);
    if (!si) return nullptr;
    KvObject *ii = KvObject_GetIter(asTemplate(o)->interpolations);
    if (!ii) {
        Kv_DECREF(si);
        return nullptr;
    }
    auto *it = reinterpret_cast<TemplateIter *>(_KvObject_GC_New(&_KvTemplateIter_Type));
    if (!it) {
        Kv_DECREF(si);
        Kv_DECREF(ii);
        return nullptr;
    }
    it->stringsIter = si;
    it->interpolationsIter = ii;
    it->fromStrings = 1;
    KvObject_GC_Track(it);
    return &it->ob_base;
}

// Returns null at the end without setting an error. Empty strings are skipped: strings ("a", "",
// "") with interpolations (i, j) yield "a", i, j.
KvObject *templateIterNext(KvObject *o) noexcept {
    TemplateIter *it = asIter(o);
    KvObject *item = nullptr;
    if (it->fromStrings) {
        item = KvIter_Next(it->stringsIter);
        it->fromStrings = 0;
        if (!item) return nullptr;
        // The next call takes an interpolation, so strings and interpolations alternate.
        if (KvUnicode_GET_LENGTH(item) > 0) return item;
        Kv_DECREF(item);
    }
    // Reached on an interpolation's turn or after an empty string was dropped. Behind an empty
    // last string this iterator is already exhausted, and its null ends the iteration.
    item = KvIter_Next(it->interpolationsIter);
    it->fromStrings = 1;
    return item;
}

void templateIterDealloc(KvObject *o) noexcept {
    KvObject_GC_UnTrack(o);
    Kv_CLEAR(asIter(o)->stringsIter);
    Kv_CLEAR(asIter(o)->interpolationsIter);
    KvObject_GC_Del(o);
}

int templateIterTraverse(KvObject *o, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asIter(o)->stringsIter);
    Kv_VISIT(asIter(o)->interpolationsIter);
    return 0;
}

int templateIterClear(KvObject *o) noexcept {
    Kv_CLEAR(asIter(o)->stringsIter);
    Kv_CLEAR(asIter(o)->interpolationsIter);
    return 0;
}

// Read-only entries, so scripts cannot rebind a field after construction.
KvMemberEntry interpolationMembers[] = {
    {"value", Kv_T_OBJREF, offsetof(Interpolation, value), Kv_READONLY, "Value"},
    {"expression", Kv_T_OBJREF, offsetof(Interpolation, expression), Kv_READONLY, "Expression"},
    {"conversion", Kv_T_OBJREF, offsetof(Interpolation, conversion), Kv_READONLY, "Conversion"},
    {"format_spec", Kv_T_OBJREF, offsetof(Interpolation, format_spec), Kv_READONLY, "Format specifier"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMemberEntry templateMembers[] = {
    {"strings", Kv_T_OBJREF, offsetof(Template, strings), Kv_READONLY, "Strings"},
    {"interpolations", Kv_T_OBJREF, offsetof(Template, interpolations), Kv_READONLY, "Interpolations"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry interpolationMethods[] = {
    {"__reduce__", KV_CFUNC(interpolationReduce), METH_ZEROARGS, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry templateMethods[] = {
    {"__reduce__", KV_CFUNC(templateReduce), METH_ZEROARGS, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry templateGetSets[] = {
    {"values", templateValues, nullptr, "Values of interpolations", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSequenceSuite templateAsSequence = {.sq_concat = templateConcat};

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject _KvInterpolation_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "string.templatelib.Interpolation",
    .tp_basicsize = sizeof(kv::Interpolation),
    .tp_dealloc = kv::interpolationDealloc,
    .tp_repr = kv::interpolationRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "Interpolation object",
    .tp_traverse = kv::interpolationTraverse,
    .tp_clear = kv::interpolationClear,
    .tp_methods = kv::interpolationMethods,
    .tp_members = kv::interpolationMembers,
    .tp_new = kv::interpolationNew,
    .tp_free = KvObject_GC_Del,
};

// Subclassing is not enabled, so the exact type test in templateConcat does not turn away a
// derived Template.
KvTypeObject _KvTemplate_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "string.templatelib.Template",
    .tp_basicsize = sizeof(kv::Template),
    .tp_dealloc = kv::templateDealloc,
    .tp_repr = kv::templateRepr,
    .tp_as_seq = &kv::templateAsSequence,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "Template object",
    .tp_traverse = kv::templateTraverse,
    .tp_clear = kv::templateClear,
    .tp_iter = kv::templateIter,
    .tp_methods = kv::templateMethods,
    .tp_members = kv::templateMembers,
    .tp_getset = kv::templateGetSets,
    .tp_new = kv::templateNew,
    .tp_free = KvObject_GC_Del,
};

// There is no tp_new here; instances come from templateIter.
KvTypeObject _KvTemplateIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "string.templatelib.TemplateIter",
    .tp_basicsize = sizeof(kv::TemplateIter),
    .tp_dealloc = kv::templateIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "Template iterator object",
    .tp_traverse = kv::templateIterTraverse,
    .tp_clear = kv::templateIterClear,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::templateIterNext,
    .tp_free = KvObject_GC_Del,
};

// Takes over value, expression and format_spec on success and on failure alike, so the caller must
// not release them. makeInterpolation adds references of its own, which is why they are dropped
// here in both cases.
KvObject *_KvInterpolation_Build(KvObject *value, KvObject *expression, int conversion, KvObject *format_spec) noexcept {
    KvObject *conv = kv::conversionFor(conversion);
    KvObject *r = conv ? kv::makeInterpolation(value, expression, conv, format_spec) : nullptr;
    Kv_XDECREF(conv);
    Kv_DECREF(value);
    Kv_DECREF(expression);
    Kv_DECREF(format_spec);
    return r;
}

KvObject *_KvTemplate_Build(KvObject *strings, KvObject *interpolations) noexcept {
    return kv::buildTemplate(strings, interpolations);
}

// Sets __match_args__ so that a class pattern such as Interpolation(v, e) binds value and
// expression by position. A failure in any of the three steps ends in rc = -1; the pending
// exception is then cleared, because the returned status carries the failure.
KvStatus _KvInterpolation_InitTypes(KvInterpreterState *interp) noexcept {
    (void)interp;
    KvObject *args = Kv_BuildValue("(ssss)", "value", "expression", "conversion", "format_spec");
    KvObject *dict = args ? _KvType_GetDict(&_KvInterpolation_Type) : nullptr;
    int rc = dict ? KvDict_SetItemString(dict, "__match_args__", args) : -1;
    Kv_XDECREF(args);
    if (rc < 0) {
        KvErr_Clear();
        return KvStatus{1, "_KvInterpolation_InitTypes", "Can't initialize interpolation types", 0};
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

}  // extern "C"
