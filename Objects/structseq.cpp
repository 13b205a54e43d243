// Objects/structseq.cpp: struct sequences, tuple subtypes whose items are also read-only
// named attributes. Layout: a tuple whose ob_size counts only the visible fields; the hidden
// fields follow them, and the type's basic size makes room for them.
// Invariant: the three counts live in the type dict and are read back from there.

#include "structseq.h"

#include <algorithm>
#include <cstring>

#include "Kavrel.h"
#include "internal/typeobject.h"
#include "internal/ref.h"
#include "internal/typeslots.h"

extern "C" {
const char *const KvStructSequence_UnnamedField = "unnamed field";
}

namespace kv {
namespace {

constexpr Kv_ssize_t kTupleFixed = static_cast<Kv_ssize_t>(offsetof(KvTupleObject, ob_elems));

KvTupleObject *asTuple(KvObject *op) { return reinterpret_cast<KvTupleObject *>(op); }

/// All slots of an instance, visible and hidden.
Kv_ssize_t realSize(KvObject *op) {
    return KV_SIZE(op) + (KV_TYPE(op)->tp_basicsize - kTupleFixed) / static_cast<Kv_ssize_t>(sizeof(KvObject *));
}

/// An interned name kept for the process.
KvObject *internedName(KvObject *&cache, const char *text) { return _KvSlot_InternedName(&cache, text); }

KvObject *nameNFields, *nameNSequence, *nameNUnnamed;

Kv_ssize_t countOf(KvTypeObject *type, KvObject *&cache, const char *text) {
    KvObject *name = internedName(cache, text);
    if (!name) return -1;
    return _KvStructSequence_FieldCount(type, name);
}

/// Named fields of the type: the entries of its member table before the end entry.
Kv_ssize_t namedCount(KvTypeObject *type) {
    Kv_ssize_t k = 0;
    if (type->tp_members)
        while (type->tp_members[k].name) k++;
    return k;
}

/// The name of member entry i, or null when the table has no such entry.
const char *memberName(KvTypeObject *type, Kv_ssize_t i) {
    return i >= 0 && i < namedCount(type) ? type->tp_members[i].name : nullptr;
}

/// Also raised when an instance made from the counts has another size than one it must match
/// (the counts were changed in between, by code run while they were in use).
KvObject *layoutChanged(KvTypeObject *type) {
    KvErr_Format(KvExc_TypeError, "%.500s: n_fields, n_sequence_fields and n_unnamed_fields do not match the "
                 "layout of the type", type->tp_name);
    return nullptr;
}

struct LayoutCounts {
    Kv_ssize_t fields, visible, unnamed;
    Kv_ssize_t lastNamedSlot;   // -1 when no field is named
};

/// The three counts, checked against what the type was built with. The dict that holds them
/// is writable from Kavrel code for heap types, while every slot index and allocation size
/// below is derived from them: counts that disagree with the basic size (which fixes the
/// number of hidden slots) or with the member table would make instances too small for
/// their members, or index past the table. 0, or -1 with an exception.
int layoutCounts(KvTypeObject *type, LayoutCounts &c, bool visibleFirst = false) {
    // The order only decides which missing count is reported.
    if (visibleFirst && (c.visible = countOf(type, nameNSequence, "n_sequence_fields")) == -1 && KvErr_Occurred())
        return -1;
    if ((c.fields = countOf(type, nameNFields, "n_fields")) == -1 && KvErr_Occurred()) return -1;
    if (!visibleFirst && (c.visible = countOf(type, nameNSequence, "n_sequence_fields")) == -1 && KvErr_Occurred())
        return -1;
    if ((c.unnamed = countOf(type, nameNUnnamed, "n_unnamed_fields")) == -1 && KvErr_Occurred()) return -1;
    const Kv_ssize_t ptr = static_cast<Kv_ssize_t>(sizeof(KvObject *));
    Kv_ssize_t hidden = (type->tp_basicsize - kTupleFixed) / ptr;
    Kv_ssize_t named = namedCount(type);
    Kv_ssize_t &lastSlot = c.lastNamedSlot = -1;
    for (Kv_ssize_t k = 0; k < named; k++)
        lastSlot = std::max(lastSlot, (type->tp_members[k].offset - kTupleFixed) / ptr);
    bool fits = c.visible >= 0 && c.unnamed >= 0 && c.visible <= KV_SSIZE_T_MAX - hidden &&
                c.fields == c.visible + hidden && c.fields - c.unnamed == named && lastSlot < c.fields;
    if (!fits) {
        layoutChanged(type);
        return -1;
    }
    return 0;
}

struct Counts {
    Kv_ssize_t fields = 0;
    Kv_ssize_t unnamed = 0;
};

Counts countFields(const KvStructSequence_Description *desc) {
    Counts c;
    for (const KvStructSequence_FieldDef *f = desc->fields; f->name; f++, c.fields++)
        if (f->name == KvStructSequence_UnnamedField) c.unnamed++;
    return c;
}

/// The member table of the named fields (memory domain), or null with MemoryError.
KvMemberEntry *buildMembers(const KvStructSequence_Description *desc, Counts c) {
    Kv_ssize_t entries = c.fields - c.unnamed + 1;
    if (entries > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(KvMemberEntry))) {
        KvErr_NoMemory();
        return nullptr;
    }
    KvMemberEntry *members =
        static_cast<KvMemberEntry *>(KvMem_Malloc(static_cast<size_t>(entries) * sizeof(KvMemberEntry)));
    if (!members) {
        KvErr_NoMemory();
        return nullptr;
    }
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < c.fields; i++) {
        const KvStructSequence_FieldDef &f = desc->fields[i];
        if (f.name == KvStructSequence_UnnamedField) continue;
        members[k++] = KvMemberEntry{f.name, Kv_T_OBJREF_OR_NONE,
                                     kTupleFixed + i * static_cast<Kv_ssize_t>(sizeof(KvObject *)),
                                     Kv_READONLY, f.doc};
    }
    members[k] = KvMemberEntry{nullptr, 0, 0, 0, nullptr};
    return members;
}

/// Stores the three counts and "__match_args__" in the type dict. 0 or -1.
int storeClassAttrs(KvObject *dict, const KvStructSequence_Description *desc, Counts c) {
    // The cached names, so a later start-up finds them again instead of leaving equal
    // copies interned by the dict behind.
    struct {
        KvObject **cache;
        const char *key;
        Kv_ssize_t value;
    } counts[] = {{&nameNSequence, "n_sequence_fields", desc->visible_count},
                  {&nameNFields, "n_fields", c.fields},
                  {&nameNUnnamed, "n_unnamed_fields", c.unnamed}};
    for (auto &e : counts) {
        KvObject *key = internedName(*e.cache, e.key);
        if (!key) return -1;
        Ref v{KvLong_FromSsize_t(e.value)};
        if (!v || KvDict_SetItem(dict, key, v.get()) < 0) return -1;
    }
    KvObject *args = KvTuple_New(desc->visible_count);
    if (!args) return -1;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < desc->visible_count; i++) {
        const char *name = desc->fields[i].name;
        if (name == KvStructSequence_UnnamedField) continue;
        KvObject *s = KvUnicode_FromString(name);
        if (!s) {
            Kv_DECREF(args);
            return -1;
        }
        KvTuple_SET_ITEM(args, k++, s);
    }
    if (_KvTuple_Resize(&args, k) < 0) return -1;
    int rc = KvDict_SetItemString(dict, "__match_args__", args);
    Kv_DECREF(args);
    return rc;
}

void fillStaticType(KvTypeObject *type, const KvStructSequence_Description *desc, Counts c,
                    KvMemberEntry *members);

}  // namespace
}  // namespace kv

extern "C" {

Kv_ssize_t _KvStructSequence_FieldCount(KvTypeObject *type, KvObject *name) noexcept {
    KvObject *dict = _KvType_BorrowDict(type);
    KvObject *v = dict ? KvDict_GetItemWithError(dict, name) : nullptr;
    if (!v) {
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_TypeError, "Missed attribute '%U' of type %s", name, type->tp_name);
        return -1;
    }
    return KvLong_AsSsize_t(v);
}

KvObject *KvStructSequence_New(KvTypeObject *type) noexcept {
    kv::LayoutCounts c;
    if (kv::layoutCounts(type, c) < 0) return nullptr;
    Kv_ssize_t n = c.fields, v = c.visible;
    KvObject *obj = reinterpret_cast<KvObject *>(_KvObject_GC_NewVar(type, n));
    if (!obj) return nullptr;
    KvTupleObject *t = kv::asTuple(obj);
    t->ob_cachedhash = -1;
    KV_SET_SIZE(obj, v);
    // Counts that fit the layout may still be larger than the one a native maker fills by
    // its own knowledge; it fills every slot up to the last named field, so the slots past
    // that start as None (immortal, so filling them over it loses nothing) and no tuple
    // operation ever meets an empty visible slot.
    for (Kv_ssize_t i = 0; i < n; i++) t->ob_elems[i] = i > c.lastNamedSlot ? Kv_None : nullptr;
    return obj;
}

void KvStructSequence_SetItem(KvObject *p, Kv_ssize_t i, KvObject *v) noexcept {
    kv::asTuple(p)->ob_elems[i] = v;
}

KvObject *KvStructSequence_GetItem(KvObject *p, Kv_ssize_t i) noexcept {
    return kv::asTuple(p)->ob_elems[i];
}

}  // extern "C"

namespace kv {
namespace {

KvObject *construct(KvTypeObject *type, KvObject *sequence, KvObject *dict) {
    LayoutCounts counts;
    if (layoutCounts(type, counts, true) < 0) return nullptr;
    const Kv_ssize_t min = counts.visible, max = counts.fields, unnamed = counts.unnamed;
    Ref seq{KvSequence_Fast(sequence, "constructor requires a sequence")};
    if (!seq) return nullptr;
    if (dict && !KvDict_Check(dict)) {
        KvErr_Format(KvExc_TypeError, "%.500s() takes a dict as second arg, if any", type->tp_name);
        return nullptr;
    }
    Kv_ssize_t len = KvSequence_Fast_GET_SIZE(seq.get());
    if (min == max && len != min) {
        KvErr_Format(KvExc_TypeError, "%.500s() takes a %zd-sequence (%zd-sequence given)", type->tp_name, min, len);
        return nullptr;
    }
    if (len < min) {
        KvErr_Format(KvExc_TypeError, "%.500s() takes an at least %zd-sequence (%zd-sequence given)",
                     type->tp_name, min, len);
        return nullptr;
    }
    if (len > max) {
        KvErr_Format(KvExc_TypeError, "%.500s() takes an at most %zd-sequence (%zd-sequence given)",
                     type->tp_name, max, len);
        return nullptr;
    }
    Ref result{KvStructSequence_New(type)};
    if (!result) return nullptr;
    // Turning the sequence into a list may have run code that changed the counts.
    if (realSize(result.get()) != max) return layoutChanged(type);
    KvTupleObject *r = asTuple(result.get());
    const bool isTuple = KvTuple_Check(seq.get());
    for (Kv_ssize_t i = 0; i < len; i++) {
        KvObject *item = isTuple ? KvTuple_GET_ITEM(seq.get(), i) : KvList_GetItem(seq.get(), i);
        r->ob_elems[i] = Kv_NEWREF(item);
    }
    seq.reset();
    Kv_ssize_t dictSize = dict ? KvDict_Size(dict) : 0;
    Kv_ssize_t found = 0;
    for (Kv_ssize_t i = len; i < max; i++) {
        KvObject *value = nullptr;
        // A description with more unnamed fields than visible ones would index before the
        // member table; such slots cannot be named, so they stay None.
        const char *name = dictSize > 0 ? memberName(type, i - unnamed) : nullptr;
        if (name) {
            if (KvDict_GetItemStringRef(dict, name, &value) < 0) return nullptr;
            if (value) found++;
        }
        r->ob_elems[i] = value ? value : Kv_NEWREF(Kv_None);
    }
    if (dictSize > found) {
        KvErr_Format(KvExc_TypeError, "%.500s() got duplicate or unexpected field name(s)", type->tp_name);
        return nullptr;
    }
    KvObject_GC_Track(result.get());
    return result.release();
}

KvObject *structseqNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    static const char *const kwlist[] = {"sequence", "dict", nullptr};
    KvObject *sequence = nullptr, *dict = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "O|O:structseq", kwlist, &sequence, &dict)) return nullptr;
    return construct(type, sequence, dict);
}

KvObject *structseqRepr(KvObject *obj) {
    KvTypeObject *type = KV_TYPE(obj);
    Kv_ssize_t nameLen = static_cast<Kv_ssize_t>(std::strlen(type->tp_name));
    KvUnicodeWriter *w = KvUnicodeWriter_Create(nameLen + 5 * KV_SIZE(obj) + 2);
    if (!w) return nullptr;
    if (KvUnicodeWriter_WriteUTF8(w, type->tp_name, nameLen) < 0 || KvUnicodeWriter_WriteChar(w, '(') < 0)
        goto error;
    for (Kv_ssize_t i = 0; i < KV_SIZE(obj); i++) {
        if (i > 0 && KvUnicodeWriter_WriteASCII(w, ", ", 2) < 0) goto error;
        const char *name = type->tp_members[i].name;
        if (!name) {
            KvErr_Format(KvExc_SystemError, "In structseq_repr(), member %zd name is NULL for type %.500s", i,
                         type->tp_name);
            goto error;
        }
        if (KvUnicodeWriter_WriteUTF8(w, name, static_cast<Kv_ssize_t>(std::strlen(name))) < 0 ||
            KvUnicodeWriter_WriteChar(w, '=') < 0 || KvUnicodeWriter_WriteRepr(w, asTuple(obj)->ob_elems[i]) < 0)
            goto error;
    }
    if (KvUnicodeWriter_WriteChar(w, ')') < 0) goto error;
    return KvUnicodeWriter_Finish(w);
error:
    KvUnicodeWriter_Discard(w);
    return nullptr;
}

KvObject *structseqReduce(KvObject *self, KvObject *) {
    Kv_ssize_t n = realSize(self);
    Kv_ssize_t v = KV_SIZE(self);
    KvTypeObject *type = KV_TYPE(self);
    Kv_ssize_t unnamed = countOf(type, nameNUnnamed, "n_unnamed_fields");
    if (unnamed == -1 && KvErr_Occurred()) return nullptr;
    Ref tuple{KvTuple_FromArray(asTuple(self)->ob_elems, v)};
    if (!tuple) return nullptr;
    Ref dict{KvDict_New()};
    if (!dict) return nullptr;
    for (Kv_ssize_t i = v; i < n; i++) {
        // An instance made under other counts may have slots no member names (see construct),
        // and slots its native maker, which knows only the usual layout, left empty.
        const char *name = memberName(type, i - unnamed);
        KvObject *item = asTuple(self)->ob_elems[i];
        if (name && item && KvDict_SetItemString(dict.get(), name, item) < 0) return nullptr;
    }
    return Kv_BuildValue("(O(OO))", type, tuple.get(), dict.get());
}

KvObject *structseqReplace(KvObject *self, KvObject *args, KvObject *kwargs) {
    if (!_KvArg_NoPositional("__replace__", args)) return nullptr;
    Ref kw;
    if (kwargs) {
        kw = Ref::borrow(kwargs);
    } else {
        kw.reset(KvDict_New());
        if (!kw) return nullptr;
    }
    KvTypeObject *type = KV_TYPE(self);
    Kv_ssize_t n = realSize(self);
    LayoutCounts counts;
    if (layoutCounts(type, counts) < 0) return nullptr;
    if (counts.unnamed > 0) {
        KvErr_Format(KvExc_TypeError, "__replace__() is not supported for %.500s because it has unnamed field(s)",
                     type->tp_name);
        return nullptr;
    }
    Ref result{KvStructSequence_New(type)};
    if (!result) return nullptr;
    // An instance made before the counts were changed has another size than the copy.
    if (realSize(result.get()) != n) return layoutChanged(type);
    for (Kv_ssize_t i = 0; i < n; i++) {
        const char *name = memberName(type, i);
        if (!name) return layoutChanged(type);
        Ref key{KvUnicode_FromString(name)};
        if (!key) return nullptr;
        KvObject *value = nullptr;
        if (KvDict_Pop(kw.get(), key.get(), &value) < 0) return nullptr;
        asTuple(result.get())->ob_elems[i] = value ? value : Kv_XNewRef(asTuple(self)->ob_elems[i]);
    }
    if (KvDict_Size(kw.get()) > 0) {
        Ref keys{KvDict_Keys(kw.get())};
        if (!keys) return nullptr;
        KvErr_Format(KvExc_TypeError, "Got unexpected field name(s): %R", keys.get());
        return nullptr;
    }
    KvObject_GC_Track(result.get());
    return result.release();
}

int structseqTraverse(KvObject *obj, KvVisitFn visit, void *arg) {
    if (KV_TYPE(obj)->tp_flags & Kv_TPFLAGS_HEAPTYPE) Kv_VISIT(KV_TYPE(obj));
    Kv_ssize_t n = realSize(obj);
    for (Kv_ssize_t i = 0; i < n; i++) Kv_VISIT(asTuple(obj)->ob_elems[i]);
    return 0;
}

void structseqDealloc(KvObject *obj) {
    KvTypeObject *type = KV_TYPE(obj);
    if (KvObject_GC_IsTracked(obj)) KvObject_GC_UnTrack(obj);
    Kv_ssize_t n = realSize(obj);
    for (Kv_ssize_t i = 0; i < n; i++) Kv_XDECREF(asTuple(obj)->ob_elems[i]);
    KvObject_GC_Del(obj);
    if (type->tp_flags & Kv_TPFLAGS_HEAPTYPE) Kv_DECREF(type);
}

KvMethodEntry structseqMethods[] = {
    {"__reduce__", KV_CFUNC(structseqReduce), METH_ZEROARGS, nullptr},
    {"__replace__", KV_CFUNC(structseqReplace), METH_ARGTUPLE | METH_KWARGS,
     "__replace__($self, /, **changes)\n--\n\nReturn a copy with new values for the specified fields."},
    {nullptr, nullptr, 0, nullptr},
};

void fillStaticType(KvTypeObject *type, const KvStructSequence_Description *desc, Counts c,
                    KvMemberEntry *members) {
    Kv_ssize_t hidden = c.fields - desc->visible_count;
    type->tp_name = desc->name;
    type->tp_basicsize = kTupleFixed + hidden * static_cast<Kv_ssize_t>(sizeof(KvObject *));
    type->tp_itemsize = sizeof(KvObject *);
    type->tp_dealloc = structseqDealloc;
    type->tp_repr = structseqRepr;
    type->tp_doc = desc->doc;
    type->tp_base = &KvTuple_Type;
    type->tp_methods = structseqMethods;
    type->tp_new = structseqNew;
    type->tp_traverse = structseqTraverse;
    type->tp_members = members;
}

/// The record's own dict in this interpreter (static built-in types keep it per interpreter).
KvObject *dictFor(KvInterpreterState *interp, KvTypeObject *type) {
    if (type->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN) {
        KvStaticTypeRecord *rec = _KvStaticType_GetState(interp, type);
        return rec ? rec->dict : nullptr;
    }
    return _KvType_BorrowDict(type);
}

}  // namespace
}  // namespace kv

extern "C" {

// A type record that failed after its member table was linked keeps the table: member
// descriptors already in its dict point into it, so freeing it would leave them dangling.

int KvStructSequence_InitType2(KvTypeObject *type, KvStructSequence_Description *desc) noexcept {
    if (type->ob_base.ob_base.ob_refcount != 0) {
        _KvErr_BadInternalCall("Objects/structseq", 682);
        return -1;
    }
    kv::Counts c = kv::countFields(desc);
    KvMemberEntry *members = kv::buildMembers(desc, c);
    if (!members) return -1;
    kv::fillStaticType(type, desc, c, members);
    type->tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE;
    if (!type->ob_base.ob_base.ob_type) type->ob_base.ob_base.ob_type = &KvType_Type;
    type->ob_base.ob_base.ob_lifeflags = KV_LIFEFLAG_IMMORTAL;
    type->ob_base.ob_base.ob_refcount = KV_IMMORTAL_REFCNT;
    if (_KvType_ReadyCore(type, 1, 1) < 0) return -1;
    KvObject *dict = _KvType_BorrowDict(type);
    if (!dict) {
        KvErr_Format(KvExc_SystemError, "struct sequence type %s has no dict", desc->name);
        return -1;
    }
    return kv::storeClassAttrs(dict, desc, c);
}

void KvStructSequence_InitType(KvTypeObject *type, KvStructSequence_Description *desc) noexcept {
    (void)KvStructSequence_InitType2(type, desc);
}

KvTypeObject *_KvStructSequence_NewType(KvStructSequence_Description *desc, uint32_t tp_flags) noexcept {
    kv::Counts c = kv::countFields(desc);
    KvMemberEntry *members = kv::buildMembers(desc, c);
    if (!members) return nullptr;
    Kv_ssize_t hidden = c.fields - desc->visible_count;
    KvSlotEntry slots[] = {
        {Kv_tp_dealloc, reinterpret_cast<void *>(kv::structseqDealloc)},
        {Kv_tp_repr, reinterpret_cast<void *>(kv::structseqRepr)},
        {Kv_tp_doc, const_cast<char *>(desc->doc)},
        {Kv_tp_methods, kv::structseqMethods},
        {Kv_tp_new, reinterpret_cast<void *>(kv::structseqNew)},
        {Kv_tp_members, members},
        {Kv_tp_traverse, reinterpret_cast<void *>(kv::structseqTraverse)},
        {Kv_slot_end, nullptr},
    };
    KvType_Spec spec = {
        desc->name,
        static_cast<int32_t>(kv::kTupleFixed + hidden * static_cast<Kv_ssize_t>(sizeof(KvObject *))),
        static_cast<int32_t>(sizeof(KvObject *)),
        tp_flags | Kv_TPFLAGS_HAVE_GC,
        slots,
    };
    KvObject *type = KvType_FromSpecWithBases(&spec, reinterpret_cast<KvObject *>(&KvTuple_Type));
    KvMem_Free(members);   // the builder keeps its own copy
    if (!type) return nullptr;
    KvTypeObject *t = reinterpret_cast<KvTypeObject *>(type);
    if (kv::storeClassAttrs(_KvType_BorrowDict(t), desc, c) < 0) {
        Kv_DECREF(type);
        return nullptr;
    }
    return t;
}

KvTypeObject *KvStructSequence_NewType(KvStructSequence_Description *desc) noexcept {
    return _KvStructSequence_NewType(desc, 0);
}

int _KvStructSequence_ReadyBuiltin(KvInterpreterState *interp, KvTypeObject *type,
                                   KvStructSequence_Description *desc, uint32_t tp_flags) noexcept {
    if (!type->ob_base.ob_base.ob_type) type->ob_base.ob_base.ob_type = &KvType_Type;
    kv::Counts c = kv::countFields(desc);
    if (!(type->tp_flags & Kv_TPFLAGS_READY)) {
        KvMemberEntry *members = kv::buildMembers(desc, c);
        if (!members) return -1;
        // A type torn down by an earlier finalisation still points at the entries built
        // for it then; nothing else refers to them once its dict is gone.
        if (type->tp_members && type->tp_dealloc == kv::structseqDealloc) KvMem_Free(type->tp_members);
        kv::fillStaticType(type, desc, c, members);
        type->tp_flags = tp_flags | Kv_TPFLAGS_HAVE_GC;
        _Kv_SetImmortal(reinterpret_cast<KvObject *>(type));
    }
    if (_KvStaticType_ReadyForInterp(interp, type) < 0) {
        KvErr_Format(KvExc_RuntimeError, "Can't initialize builtin type %s", desc->name);
        return -1;
    }
    KvObject *dict = kv::dictFor(interp, type);
    if (!dict) {
        KvErr_Format(KvExc_RuntimeError, "Can't initialize builtin type %s", desc->name);
        return -1;
    }
    return kv::storeClassAttrs(dict, desc, c);
}

}  // extern "C"
