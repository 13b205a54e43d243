// Objects/type_mro.cpp: method resolution order (C3), solid and best base, subtype test.
// Invariant: tp_mro, when set, is a tuple whose first entry is the type itself.

#include "type_deps.h"

#include "internal/alloc_guard.h"

#include <cstring>
#include <string>

using namespace kv;

namespace {

KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }

// Compares by identity, not equality. A `from` at or past the end finds nothing, so callers may
// pass the position after the last entry.
bool tupleContains(KvObject *tuple, Kv_ssize_t from, KvObject *item) {
    for (Kv_ssize_t i = from; i < KvTuple_GET_SIZE(tuple); i++)
        if (KvTuple_GET_ITEM(tuple, i) == item) return true;
    return false;
}

// The name a conflict or duplicate message shows for a base: its __name__, else its repr.
// New reference or null with the failure's exception.
KvObject *displayName(KvObject *base) {
    KvObject *name = nullptr;
    KvObject *key = internedName("__name__");
    if (!key) return nullptr;
    // The attribute can be any object, so callers check for a string before formatting it. A
    // failed lookup returns null with its own exception; only a missing `__name__` falls back to
    // the repr.
    int r = KvObject_GetOptionalAttr(base, key, &name);
    if (r < 0) return nullptr;
    if (r == 0) return KvObject_Repr(base);
    return name;
}

void raiseMroConflict(KvObject **seqs, Kv_ssize_t n, const std::vector<Kv_ssize_t> &pos) {
    // Remaining heads in sequence order, duplicates collapsed (first occurrence wins).
    std::vector<KvObject *> heads;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // A used-up sequence has no head left and so takes no part in the conflict.
        if (pos[i] >= KvTuple_GET_SIZE(seqs[i])) continue;
        KvObject *h = KvTuple_GET_ITEM(seqs[i], pos[i]);
        bool seen = false;
        for (KvObject *x : heads) seen = seen || x == h;
        if (!seen) heads.push_back(h);
    }
    constexpr size_t kBuf = 1000;
    std::string text = "Cannot create a consistent method resolution order (MRO) for bases";
    for (size_t k = 0; k < heads.size() && text.size() < kBuf; k++) {
        Ref name{displayName(heads[k])};
        // The exception from the failed name lookup stays set and is reported in place of the
        // conflict message.
        if (!name) return;
        std::string part = " ";
        if (!KvUnicode_Check(name.get())) {
            part += "?";
        } else {
            const char *utf8 = KvUnicode_AsUTF8(name.get());
            if (!utf8) return;
            part += utf8;
        }
        // `text` is below `kBuf` here, so the subtraction cannot wrap. The cut keeps the message
        // at 999 bytes or fewer, and the comma is added only when it fits the same limit.
        text += part.substr(0, kBuf - 1 - text.size());
        if (k + 1 < heads.size() && text.size() + 1 < kBuf) text += ",";
    }
    KvErr_SetString(KvExc_TypeError, text.c_str());
}

// C3 merge of n tuples, appended to out. 0, or -1 with TypeError.
int mergeInto(std::vector<KvObject *> &out, KvObject **seqs, Kv_ssize_t n) {
    // One cursor for each sequence marks its current head; the input tuples themselves are never
    // changed.
    std::vector<Kv_ssize_t> pos(static_cast<size_t>(n), 0);
    for (;;) {
        Kv_ssize_t empty = 0;
        bool accepted = false;
        for (Kv_ssize_t i = 0; i < n; i++) {
            if (pos[i] >= KvTuple_GET_SIZE(seqs[i])) {
                empty++;
                continue;
            }
            KvObject *cand = KvTuple_GET_ITEM(seqs[i], pos[i]);
            bool rejected = false;
            // A candidate may not appear after the head of any sequence, since that sequence
            // demands something else before it. The search starts at `pos[j] + 1` so that being a
            // head itself does not count against it.
            for (Kv_ssize_t j = 0; j < n && !rejected; j++)
                rejected = tupleContains(seqs[j], pos[j] + 1, cand);
            if (rejected) continue;
            out.push_back(cand);
            // The accepted class is dropped from every sequence it heads, otherwise it would be
            // offered again and appended twice.
            for (Kv_ssize_t j = 0; j < n; j++)
                if (pos[j] < KvTuple_GET_SIZE(seqs[j]) && KvTuple_GET_ITEM(seqs[j], pos[j]) == cand) pos[j]++;
            accepted = true;
            // The next round starts again at the first sequence, so earlier bases keep priority
            // whenever their head is acceptable.
            break;
        }
        if (accepted) continue;
        // With nothing accepted, either all sequences are used up and the merge is complete, or
        // each remaining head is blocked by another tail and no order exists.
        if (empty == n) return 0;
        raiseMroConflict(seqs, n, pos);
        return -1;
    }
}

KvObject *tupleFrom(const std::vector<KvObject *> &items) {
    return KvTuple_FromArray(items.data(), static_cast<Kv_ssize_t>(items.size()));
}

// The default order as a tuple. New reference or null.
KvObject *defaultMroTuple(KvTypeObject *type) {
    // A type without a dict has not been readied yet, so its bases and their orders cannot be
    // relied on before this call.
    if (!_KvType_PeekDict(type) && KvType_Ready(type) < 0) return nullptr;
    KvObject *bases = type->tp_bases;
    Kv_ssize_t n = bases ? KvTuple_GET_SIZE(bases) : 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvTypeObject *b = asType(KvTuple_GET_ITEM(bases, i));
        // The merge reads each base's `tp_mro` directly, so a base that has none yet must be
        // refused here.
        if (!b->tp_mro) {
            KvErr_Format(KvExc_TypeError, "Cannot extend an incomplete type '%.100s'", b->tp_name);
            return nullptr;
        }
    }
    std::vector<KvObject *> out{reinterpret_cast<KvObject *>(type)};
    // With one base there is nothing to reconcile: the type goes in front of the base's own order.
    if (n == 1) {
        KvObject *bm = asType(KvTuple_GET_ITEM(bases, 0))->tp_mro;
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bm); i++) out.push_back(KvTuple_GET_ITEM(bm, i));
        return tupleFrom(out);
    }
    // A repeated base would also block the merge, because it would sit in the tail of the bases
    // tuple. Looking for it first gives a more precise message.
    for (Kv_ssize_t i = 0; i < n; i++) {
        for (Kv_ssize_t j = i + 1; j < n; j++) {
            if (KvTuple_GET_ITEM(bases, i) != KvTuple_GET_ITEM(bases, j)) continue;
            Ref name{displayName(KvTuple_GET_ITEM(bases, i))};
            if (!name) return nullptr;
            if (KvUnicode_Check(name.get()))
                KvErr_Format(KvExc_TypeError, "duplicate base class %U", name.get());
            else
                KvErr_SetString(KvExc_TypeError, "duplicate base class");
            return nullptr;
        }
    }
    std::vector<KvObject *> seqs;
    for (Kv_ssize_t i = 0; i < n; i++) seqs.push_back(asType(KvTuple_GET_ITEM(bases, i))->tp_mro);
    Ref emptyBases;
    // A type with null bases merges a single empty tuple, so the result holds the type alone.
    // `emptyBases` owns that tuple until the merge is over.
    if (!bases) {
        emptyBases.reset(KvTuple_New(0));
        if (!emptyBases) return nullptr;
        bases = emptyBases.get();
    }
    // The bases tuple itself is the last sequence, which makes the result respect the order in
    // which the bases were listed.
    seqs.push_back(bases);
    if (mergeInto(out, seqs.data(), static_cast<Kv_ssize_t>(seqs.size())) < 0) return nullptr;
    return tupleFrom(out);
}

KvObject *tupleToList(KvObject *tuple) {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(tuple); i++) {
        if (KvList_Append(list, KvTuple_GET_ITEM(tuple, i)) < 0) {
            Kv_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

}  // namespace



extern "C" {

int KvType_IsSubtype(KvTypeObject *a, KvTypeObject *b) noexcept {
    // Once an MRO is set it alone decides, so a custom order can leave out a class that is on the
    // `tp_base` chain. The chain is walked only while `tp_mro` is null.
    if (KvObject *mro = a->tp_mro) return tupleContains(mro, 0, reinterpret_cast<KvObject *>(b));
    for (KvTypeObject *t = a; t; t = t->tp_base)
        if (t == b) return 1;
    // The root type counts as a base even when the chain ended without reaching it.
    return b == &KvBaseObject_Type;
}

KvObject *_KvType_DefaultMro(KvTypeObject *type) noexcept {
    KvObject *tuple = nullptr;
    if (!growOrNoMemory([&] { tuple = defaultMroTuple(type); }) || !tuple) return nullptr;
    // The result is a tuple for exactly one base and a list otherwise, so callers must accept
    // both.
    if (type->tp_bases && KvTuple_GET_SIZE(type->tp_bases) == 1) return tuple;
    KvObject *list = tupleToList(tuple);
    Kv_DECREF(tuple);
    return list;
}

void _KvType_RaiseMroConflict(KvObject **seqs, Kv_ssize_t n, const Kv_ssize_t *positions) noexcept {
    // The bases and their names are the program's, as many and as long as it made them.
    (void)growOrNoMemory([&] { raiseMroConflict(seqs, n, std::vector<Kv_ssize_t>(positions, positions + n)); });
}

int _KvType_MergeMro(KvObject *list, KvObject **seqs, Kv_ssize_t n) noexcept {
    // Checked before `n` is cast to an unsigned vector size, where a negative count would become
    // huge.
    if (n < 0 || n > (Kv_ssize_t{1} << 60)) {
        KvErr_NoMemory();
        return -1;
    }
    // Merging into a private vector leaves `list` untouched on a conflict; only a failed append
    // can leave it partly extended.
    std::vector<KvObject *> out;
    int merged = -1;
    if (!growOrNoMemory([&] { merged = mergeInto(out, seqs, n); }) || merged < 0) return -1;
    for (KvObject *o : out)
        if (KvList_Append(list, o) < 0) return -1;
    return 0;
}

KvTypeObject *_KvType_SolidBase(KvTypeObject *type) noexcept {
    KvTypeObject *b = type->tp_base ? _KvType_SolidBase(type->tp_base) : &KvBaseObject_Type;
    // Equal sizes mean the type adds no storage to the layout, so the ancestor's answer stands. If
    // the base's layout is 16 bytes, a 16-byte subclass yields that base's solid type, while a
    // 24-byte one yields itself.
    if (b->tp_basicsize == type->tp_basicsize && b->tp_itemsize == type->tp_itemsize) return b;
    return type;
}

KvObject *_KvType_InvokeMro(KvTypeObject *type) noexcept {
    KvTypeObject *meta = KV_TYPE(type);
    Ref seq;
    if (meta == &KvType_Type) {
        KvObject *tuple = nullptr;
        if (!growOrNoMemory([&] { tuple = defaultMroTuple(type); }) || !tuple) return nullptr;
        seq.reset(tuple);
    } else {
        KvObject *name = internedName("mro");
        if (!name) return nullptr;
        Ref m{_KvType_LookupRef(meta, name)};
        if (!m) {
            KvErr_SetObject(KvExc_AttributeError, name);
            return nullptr;
        }
        KvObject *self = reinterpret_cast<KvObject *>(type);
        Ref result;
        // A method descriptor takes the type as its explicit argument, which saves creating a
        // bound method. Other descriptors are bound first, and a plain callable is called with no
        // arguments.
        if (KV_TYPE(m.get())->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) {
            result.reset(KvObject_CallOneArg(m.get(), self));
        } else if (KvDescrGetFn get = KV_TYPE(m.get())->tp_descr_get) {
            Ref bound{get(m.get(), self, reinterpret_cast<KvObject *>(meta))};
            if (!bound) return nullptr;
            result.reset(KvObject_CallNoArgs(bound.get()));
        } else {
            result.reset(KvObject_CallNoArgs(m.get()));
        }
        if (!result) return nullptr;
        seq.reset(KvSequence_Tuple(result.get()));
        if (!seq) return nullptr;
    }
    if (KvTuple_GET_SIZE(seq.get()) == 0) {
        KvErr_SetString(KvExc_TypeError, "type MRO must not be empty");
        return nullptr;
    }
    // The default order needs no further checks; those below apply to what a metaclass's `mro`
    // returned.
    if (meta == &KvType_Type) return seq.release();
    KvTypeObject *solid = _KvType_SolidBase(type);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(seq.get()); i++) {
        KvObject *e = KvTuple_GET_ITEM(seq.get(), i);
        if (!KvType_Check(e)) {
            KvErr_Format(KvExc_TypeError, "%N.mro() returned a non-class ('%T')", type, e);
            return nullptr;
        }
        // The layout of each entry must be one that `type` already extends, or methods inherited
        // from it would work on storage that instances do not have.
        if (!KvType_IsSubtype(solid, _KvType_SolidBase(asType(e)))) {
            KvErr_Format(KvExc_TypeError, "%N.mro() returned base with unsuitable layout ('%N')", type, e);
            return nullptr;
        }
    }
    return seq.release();
}

// Returns 1 when a new order was installed, 0 when a nested update got there first, and -1 on
// error. `old_mro` is written only in the first case.
int _KvType_UpdateMro(KvTypeObject *type, KvObject **old_mro) noexcept {
    KvObject *old = type->tp_mro;
    // Computing the order can run a metaclass's own code, which may replace `tp_mro`. Holding the
    // old tuple keeps its address from being reused, so the pointer comparison below is reliable.
    Ref hold = Ref::borrow(old);
    KvObject *fresh = _KvType_InvokeMro(type);
    if (!fresh) return -1;
    if (type->tp_mro != old) {
        Kv_DECREF(fresh);
        return 0;
    }
    if (isStaticBuiltin(type)) _Kv_SetImmortal(fresh);
    type->tp_mro = fresh;
    _KvType_CheckMroCacheable(type, fresh);
    _KvType_CheckMroCacheable(type, type->tp_bases);
    if (!isStaticBuiltin(type)) _KvType_PropagateModified(type);
    // The type's reference to the old tuple passes to the caller when asked for, and is released
    // otherwise.
    if (old_mro)
        *old_mro = old;
    else
        Kv_XDECREF(old);
    return 1;
}

// `winner` is the most derived layout so far and `base` the listed class that brought it. For
// bases A, with only the root layout, and B, which adds fields, A leads first and B then replaces
// it. The result is borrowed; an empty tuple gives null with no exception set.
KvTypeObject *_KvType_BestBase(KvObject *bases) noexcept {
    KvTypeObject *winner = nullptr;
    KvTypeObject *base = nullptr;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bases); i++) {
        KvObject *e = KvTuple_GET_ITEM(bases, i);
        if (!KvType_Check(e)) {
            KvErr_Format(KvExc_TypeError, "bases must be types; got '%T'", e);
            return nullptr;
        }
        KvTypeObject *t = asType(e);
        if (!_KvType_PeekDict(t) && KvType_Ready(t) < 0) return nullptr;
        if (!(t->tp_flags & Kv_TPFLAGS_BASETYPE)) {
            KvErr_Format(KvExc_TypeError, "type '%.100s' is not an acceptable base type", t->tp_name);
            return nullptr;
        }
        KvTypeObject *c = _KvType_SolidBase(t);
        if (!winner) {
            winner = c;
            // Later bases with the same layout do not replace this one, so the first listed wins a
            // tie.
            base = t;
        } else if (KvType_IsSubtype(winner, c)) {
            // the winner already extends this layout
        } else if (KvType_IsSubtype(c, winner)) {
            winner = c;
            base = t;
        } else {
            // Neither layout extends the other, so no single instance could satisfy both.
            KvErr_SetString(KvExc_TypeError, "multiple bases have instance lay-out conflict");
            return nullptr;
        }
    }
    return base;
}

}  // extern "C"

/// The `mro` method of `type`: the default order as a list.
KvObject *kv::defaultMroList(KvTypeObject *type) noexcept {
    KvObject *tuple = nullptr;
    if (!growOrNoMemory([&] { tuple = defaultMroTuple(type); }) || !tuple) return nullptr;
    // Converted even for a single base, unlike `_KvType_DefaultMro`, so the caller gets a new list
    // it may modify freely.
    KvObject *list = tupleToList(tuple);
    Kv_DECREF(tuple);
    return list;
}
