// Kavrel/ast_from_object.cpp: a graph of node objects (built by a program) as a syntax tree
// in the caller's arena, for compile() and _symtable. Every field is read as an attribute and
// checked for presence and type; lists are read by index against the length they started
// with, since reading an attribute may run code that changes them. Whether the tree makes
// sense as a program is left to the validator.

#include "internal/ast_objects.h"

#include <cstdio>
#include <cstring>

#include "internal/eval_entry.h"
#include "internal/ref.h"

extern "C" KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;

namespace kv::ast {
namespace {

// Passed by reference through the whole conversion: the class objects and attribute names to
// compare with, and the arena that receives every record and sequence.
struct Conv {
    KvAstState *st;
    KvArena *arena;
};

/// " while traversing 'X' node" for the recursion guard.
struct Where {
    // Longer owner names are cut by snprintf; the fixed text takes 25 characters, leaving 38 for
    // the name.
    char text[64];
    explicit Where(const char *owner) noexcept {
        std::snprintf(text, sizeof text, " while traversing '%s' node", owner);
    }
};

/// Runs `fn` behind the machine-stack guard.
template <class Fn>
int guarded(const Where &where, Fn fn) noexcept {
    // A failed entry returns before the leave call, because only a successful entry may be undone.
    // Each field value and list element goes through here, so the nesting of the object graph is
    // bounded even if it contains a cycle.
    if (Kv_EnterRecursiveCall(where.text)) return -1;
    int rc = fn();
    Kv_LeaveRecursiveCall();
    return rc;
}

// Declared ahead because the conversion is mutually recursive: toValue calls toNode, which reads
// fields through readField and readList, and these call toValue again.
int toNode(Conv &c, T type, KvObject *obj, void **out, const char *field) noexcept;

// Ties the object's lifetime to the arena, so the tree can hold a bare pointer.
// _KvArena_AddKvObject takes over the new reference only on success, which is why the failure path
// releases it here.
int keep(Conv &c, KvObject *obj, KvObject **out) noexcept {
    if (_KvArena_AddKvObject(c.arena, Kv_NewRef(obj)) < 0) {
        Kv_DECREF(obj);
        return -1;
    }
    *out = obj;
    return 0;
}

int toInt(KvObject *obj, int32_t *out, const char *field) noexcept {
    if (!KvLong_Check(obj)) {
        KvErr_Format(KvExc_ValueError, "field \"%s\" got an invalid integer value: %R", field, obj);
        return -1;
    }
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(obj, &overflow);
    // The result -1 is also a valid value, so only a pending exception marks it as an error.
    // Overflow is reported through its own flag and handled below.
    if (v == -1 && KvErr_Occurred()) return -1;
    // Values must fit 32 bits: 2147483647 passes, 2147483648 is refused.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return -1;
    }
    *out = static_cast<int32_t>(v);
    return 0;
}

// Finds the first enumerator of this enumeration whose class the object is an instance of, and
// stores its number. Instances of subclasses count as well. None matches no class and so ends in
// the TypeError.
int toEnum(Conv &c, T type, KvObject *obj, int32_t *out) noexcept {
    for (int e = 0; e < kEnumeratorCount; ++e) {
        if (kEnumerators[e].enumeration != type) continue;
        int is = KvObject_IsInstance(obj, c.st->enumClass[e]);
        if (is < 0) return -1;
        if (is) {
            *out = kEnumerators[e].value;
            return 0;
        }
    }
    KvErr_Format(KvExc_TypeError, "expected some sort of %s, but got %R", category(type).name, obj);
    return -1;
}

/// One present value of type `type` into the slot at `slot`.
int toValue(Conv &c, T type, KvObject *obj, unsigned char *slot, const char *field) noexcept {
    switch (type) {
    case T::identifier:
        // A null identifier is stored for None and not refused here; when the field is required,
        // checkRequired rejects it once the record is filled.
        if (obj == Kv_None) {
            *reinterpret_cast<KvObject **>(slot) = nullptr;
            return 0;
        }
        if (!KvUnicode_CheckExact(obj)) {
            KvErr_Format(KvExc_TypeError, "field '%s' was expecting a string object, got %T", field, obj);
            return -1;
        }
        return keep(c, obj, reinterpret_cast<KvObject **>(slot));
    case T::string:
        if (!KvUnicode_CheckExact(obj) && !KvBytes_CheckExact(obj)) {
            KvErr_Format(KvExc_TypeError, "field '%s' was expecting a string or bytes object, got %T", field, obj);
            return -1;
        }
        return keep(c, obj, reinterpret_cast<KvObject **>(slot));
    // Any object is accepted, and None is kept as a real value, so a required constant holding
    // None differs from a missing one.
    case T::constant:
        return keep(c, obj, reinterpret_cast<KvObject **>(slot));
    case T::int_:
        return toInt(obj, reinterpret_cast<int32_t *>(slot), field);
    case T::expr_context:
    case T::boolop:
    case T::operator_:
    case T::unaryop:
    case T::cmpop:
        return toEnum(c, type, obj, reinterpret_cast<int32_t *>(slot));
    default:
        return toNode(c, type, obj, reinterpret_cast<void **>(slot), field);
    }
}

/// A single field: missing or None takes the default when optional.
int readField(Conv &c, KvObject *obj, KvObject *name, const Field &f, unsigned char *slot, const char *owner,
              const Where &where) noexcept {
    KvObject *raw = nullptr;
    if (KvObject_GetOptionalAttr(obj, name, &raw) < 0) return -1;
    Ref value(raw);
    bool optional = f.card == Card::OPT;
    // None counts as absent only for optional fields. For required ones it goes on to toValue,
    // where its meaning depends on the type: a value for a constant, null for an identifier or a
    // node, an error for an integer.
    if (!value || (optional && value.get() == Kv_None)) {
        if (!optional) {
            KvErr_Format(KvExc_TypeError, "required field \"%s\" missing from %s", f.name, owner);
            return -1;
        }
        return 0;  // the record was zeroed: no node, no value, 0
    }
    return guarded(where, [&] { return toValue(c, f.type, value.get(), slot, f.name); });
}

int readList(Conv &c, KvObject *obj, KvObject *name, const Field &f, unsigned char *slot, const char *owner,
             const Where &where) noexcept {
    KvObject *raw = nullptr;
    if (KvObject_GetOptionalAttr(obj, name, &raw) < 0) return -1;
    // A missing list attribute is treated as an empty list, while None is refused by the type
    // check below.
    Ref list(raw ? raw : KvList_New(0));
    if (!list) return -1;
    if (!KvList_Check(list.get())) {
        KvErr_Format(KvExc_TypeError, "%s field \"%s\" must be a list, not a %T", owner, f.name, list.get());
        return -1;
    }
    Kv_ssize_t n = KvList_GET_SIZE(list.get());
    // Comparison operators are stored as packed 32-bit numbers, other elements as pointers, so the
    // two need different sequence types and copy widths.
    bool ints = f.type == T::cmpop;
    void *seq = ints ? static_cast<void *>(_KvArenaSeq_NewInt(n, c.arena))
                     : static_cast<void *>(_KvArenaSeq_NewGeneric(n, c.arena));
    if (!seq) return -1;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::borrow(KvList_GET_ITEM(list.get(), i));
        // One zeroed, pointer-sized buffer serves both element forms; only the first four bytes
        // are copied for numbers.
        unsigned char buf[sizeof(void *)] = {};
        if (guarded(where, [&] { return toValue(c, f.type, item.get(), buf, f.name); }) < 0) return -1;
        // Checked after each conversion and before the next item is fetched, since the fetch does
        // no bounds check of its own and a shortened list would be read past its end.
        if (KvList_GET_SIZE(list.get()) != n) {
            KvErr_Format(KvExc_RuntimeError, "%s field \"%s\" changed size during iteration", owner, f.name);
            return -1;
        }
        if (ints)
            std::memcpy(&static_cast<KvAstIntSeq *>(seq)->elements[i], buf, sizeof(int32_t));
        else
            std::memcpy(&static_cast<KvAstSeq *>(seq)->elements[i], buf, sizeof(void *));
    }
    *reinterpret_cast<void **>(slot) = seq;
    return 0;
}

/// The four positions: lineno and col_offset required; the end ones default to them unless
/// `allRequired`.
int readPositions(Conv &c, KvObject *obj, unsigned char *rec, const Category &cat, const char *owner,
                  bool allRequired) noexcept {
    KvObject *names[] = {c.st->lineno, c.st->col_offset, c.st->end_lineno, c.st->end_col_offset};
    static const char *const texts[] = {"lineno", "col_offset", "end_lineno", "end_col_offset"};
    // The positions are four consecutive 32-bit integers in the order of the names above, which is
    // what allows them to be indexed.
    auto *pos = reinterpret_cast<int32_t *>(rec + cat.positionOffset);
    Where where(owner);
    for (int i = 0; i < 4; ++i) {
        // A field description made on the spot so that readField can be reused. Its offset is zero
        // because the slot address is passed directly.
        Field f{texts[i], T::int_, false, (i < 2 || allRequired) ? Card::REQ : Card::OPT, 0};
        KvObject *raw = nullptr;
        if (i >= 2 && !allRequired) {
            // Absent or None: the start position.
            if (KvObject_GetOptionalAttr(obj, names[i], &raw) < 0) return -1;
            Ref value(raw);
            if (!value || value.get() == Kv_None) {
                pos[i] = pos[i - 2];
                continue;
            }
        }
        if (readField(c, obj, names[i], f, reinterpret_cast<unsigned char *>(&pos[i]), owner, where) < 0) return -1;
    }
    return 0;
}

/// The constructor's check: a required node, identifier, string, constant or enumeration
/// without a value is refused, in field order.
int checkRequired(const Kind &k, const unsigned char *rec) noexcept {
    for (int i = 0; i < k.nfields; ++i) {
        const Field &f = k.fields[i];
        // Optional fields may be empty, and readList always stores a sequence, so neither needs a
        // check.
        if (f.card != Card::REQ || f.seq) continue;
        bool absent = (f.type == T::int_ || (f.type >= T::expr_context && f.type <= T::cmpop))
                          ? *reinterpret_cast<const int32_t *>(rec + f.offset) == 0
                          : *reinterpret_cast<void *const *>(rec + f.offset) == nullptr;
        if (absent) {
            KvErr_Format(KvExc_ValueError, "field '%s' is required for %s", f.name, k.name);
            return -1;
        }
    }
    return 0;
}

// Fills a zeroed record from the object's attributes, in the order of the kind's field table.
// After a failure the record may be half filled; it is never linked into the tree.
int readFields(Conv &c, KvObject *obj, int row, unsigned char *rec) noexcept {
    const Kind &k = kKinds[row];
    Where where(k.name);
    for (int i = 0; i < k.nfields; ++i) {
        const Field &f = k.fields[i];
        KvObject *name = fieldName(c.st, row, i);
        int rc = f.seq ? readList(c, obj, name, f, rec + f.offset, k.name, where)
                       : readField(c, obj, name, f, rec + f.offset, k.name, where);
        if (rc < 0) return -1;
    }
    return 0;
}

// Zeroing matters: readField leaves the slot untouched for an absent optional field, and
// checkRequired recognises a missing value by its zero. The arena owns the memory, so error paths
// have nothing to free.
unsigned char *newRecord(Conv &c, const Category &cat) noexcept {
    auto *rec = static_cast<unsigned char *>(_KvArena_Malloc(c.arena, cat.recordSize));
    if (rec) std::memset(rec, 0, cat.recordSize);
    return rec;
}

// Converts one node and stores its record, or null for None, in *out. Product types have a single
// layout and no class check; the other categories first check the category class, then look for
// the concrete kind.
int toNode(Conv &c, T type, KvObject *obj, void **out, const char *field) noexcept {
    const Category &cat = category(type);
    // A product has no null form: None is read like any other object and fails on its first
    // required attribute.
    if (cat.shape == Category::Product) {
        int row = kindRow(type, 0);
        unsigned char *rec = newRecord(c, cat);
        if (!rec || readFields(c, obj, row, rec) < 0) return -1;
        if (cat.positions && readPositions(c, obj, rec, cat, kKinds[row].name, false) < 0) return -1;
        if (checkRequired(kKinds[row], rec) < 0) return -1;
        *out = rec;
        return 0;
    }
    if (obj == Kv_None) {
        *out = nullptr;
        return 0;
    }
    int is = KvObject_IsInstance(obj, c.st->categoryClass[static_cast<int>(type)]);
    if (is < 0) return -1;
    // The root has no field name to put into this message, as it is converted with a null field.
    // Its class was already checked by KvAST_ObjectToModule.
    if (!is && type != T::mod) {
        KvErr_Format(KvExc_TypeError, "field '%s' was expecting node of type '%s', got '%T'",
                     type == T::type_ignore ? "type_ignores" : field, cat.name, obj);
        return -1;
    }
    unsigned char *rec = newRecord(c, cat);
    if (!rec) return -1;
    // Positions belong to the category and lie at the same offset for all of its kinds, so they
    // can be read before the kind is known. Patterns and type parameters must give all four.
    if (cat.positions &&
        readPositions(c, obj, rec, cat, cat.name, type == T::pattern || type == T::type_param) < 0)
        return -1;
    for (int row = 0; row < kKindCount; ++row) {
        // The first matching row decides, so instances of a subclass are converted as the kind
        // they derive from.
        if (kKinds[row].category != type || kKinds[row].kind == 0) continue;
        is = KvObject_IsInstance(obj, c.st->kindClass[row]);
        if (is < 0) return -1;
        if (!is) continue;
        *reinterpret_cast<int32_t *>(rec) = kKinds[row].kind;
        if (readFields(c, obj, row, rec) < 0 || checkRequired(kKinds[row], rec) < 0) return -1;
        *out = rec;
        return 0;
    }
    KvErr_Format(KvExc_TypeError, "expected some sort of %s, but got %R", cat.name, obj);
    return -1;
}

}  // namespace
}  // namespace kv::ast

// Converts the object graph into a module record in the caller's arena, with mode selecting which
// root class is accepted. Returns null with an exception set on failure; whatever was already
// allocated stays in the arena until that is freed.
extern "C" KvAstMod *KvAST_ObjectToModule(KvObject *obj, KvArena *arena, int mode) noexcept {
    using namespace kv::ast;
    static const char *const kRoots[] = {"Module", "Expression", "Interactive", "FunctionType"};
    if (mode < 0 || mode > 3) {
        // A mode outside the table would read past it.
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Audit hooks run before any attribute of the object is read, and a hook that raises stops the
    // conversion.
    if (KvSys_Audit("compile", "OO", obj, Kv_None) < 0) return nullptr;
    KvAstState *st = _KvAST_GetState();
    if (!st) return nullptr;
    int root = -1;
    for (int r = 0; r < kKindCount; ++r)
        if (kKinds[r].category == T::mod && std::strcmp(kKinds[r].name, kRoots[mode]) == 0) root = r;
    // The root must match the mode exactly by kind: an Expression object given with mode 0 is
    // refused here, before any record is allocated.
    int is = KvObject_IsInstance(obj, st->kindClass[root]);
    if (is < 0) return nullptr;
    if (!is) {
        KvErr_Format(KvExc_TypeError, "expected %s node, got %T", kRoots[mode], obj);
        return nullptr;
    }
    Conv c{st, arena};
    void *mod = nullptr;
    if (toNode(c, T::mod, obj, &mod, nullptr) < 0) return nullptr;
    return static_cast<KvAstMod *>(mod);
}
