// Modules/_decimal/decimal_signals.cpp: the signal and condition classes, the routine that records
// a libmpdec status in a context and raises the trapped signal, and the signal mappings that
// show a context's trap and status words.

#include <cstring>

#include "decimal_internal.h"

namespace kv::decimal {
namespace {

// Turns libmpdec status bits into exception classes and back. createSignalClasses copies two
// constant row tables into the module state and fills in the exception classes; the other code
// then walks those copies up to their null-name row. recordStatus merges a status into a context
// and raises for trapped bits, while the list and dict converters translate between signal classes
// and flag words. The mapping type is a live view: it holds a pointer to a status word, reads and
// writes bits through it, and refuses to work until that pointer is set. Row order matters, since
// it sets raise precedence, iteration order and the indices used for base classes.
constexpr SignalMapEntry kSignalTemplate[kSignalCount + 1] = {
    {"InvalidOperation", "decimal.InvalidOperation", kInvalidOperationBits, nullptr},
    {"FloatOperation", "decimal.FloatOperation", MPD_Float_operation, nullptr},
    {"DivisionByZero", "decimal.DivisionByZero", MPD_Division_by_zero, nullptr},
    {"Overflow", "decimal.Overflow", MPD_Overflow, nullptr},
    {"Underflow", "decimal.Underflow", MPD_Underflow, nullptr},
    {"Subnormal", "decimal.Subnormal", MPD_Subnormal, nullptr},
    {"Inexact", "decimal.Inexact", MPD_Inexact, nullptr},
    {"Rounded", "decimal.Rounded", MPD_Rounded, nullptr},
    {"Clamped", "decimal.Clamped", MPD_Clamped, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Row 0 has to stay InvalidOperation: createSignalClasses fills it with the class from signal row
// 0, and the clear and traverse loops skip it because that reference is borrowed.
constexpr SignalMapEntry kConditionTemplate[kConditionCount + 1] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_Invalid_operation, nullptr},
    {"ConversionSyntax", "decimal.ConversionSyntax", MPD_Conversion_syntax, nullptr},
    {"DivisionImpossible", "decimal.DivisionImpossible", MPD_Division_impossible, nullptr},
    {"DivisionUndefined", "decimal.DivisionUndefined", MPD_Division_undefined, nullptr},
    {"InvalidContext", "decimal.InvalidContext", MPD_Invalid_context, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char *kInvalidSignalMessage =
    "valid values for signals are:\n"
    "  [InvalidOperation, FloatOperation, DivisionByZero,\n"
    "   Overflow, Underflow, Subnormal, Inexact, Rounded,\n"
    "   Clamped]";

// Matches by pointer identity, so a subclass of a signal or a condition class such as
// ConversionSyntax is not found. Sets no exception on a miss; callers choose the error.
SignalMapEntry *findSignal(ModuleState *st, KvObject *key) noexcept {
    for (SignalMapEntry *e = st->signalTable; e->name; ++e)
        if (e->exception == key) return e;
    return nullptr;
}

// The copy is shallow: name strings stay shared with the template, while the exception pointers
// start null and are filled per module state. Those nulls also let a half-built table be cleared
// without special handling. The row count must include the terminator.
SignalMapEntry *copyTable(const SignalMapEntry *tmpl, size_t rows) noexcept {
    auto *table = static_cast<SignalMapEntry *>(KvMem_Malloc(rows * sizeof(SignalMapEntry)));
    if (!table) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(table, tmpl, rows * sizeof(SignalMapEntry));
    return table;
}

// Consumes the reference to bases on success and failure alike. Accepting null lets callers pass
// the result of KvTuple_Pack straight in and check for failure once, on the returned class.
KvObject *makeClass(const SignalMapEntry &row, KvObject *bases) noexcept {
    if (!bases) return nullptr;
    KvObject *cls = KvErr_NewException(row.qualifiedName, bases, nullptr);
    Kv_DECREF(bases);
    return cls;
}

}  // namespace

// ---- status recording ---------------------------------------------------------------------

int recordStatus(KvObject *context, uint32_t status) noexcept {
    auto *c = reinterpret_cast<ContextObject *>(context);
    c->ctx.status |= status;
    // MPD_Malloc_error is added to the mask so that an allocation failure is reported even when no
    // trap is enabled.
    if (!(status & (c->ctx.traps | MPD_Malloc_error))) return 0;
    if (status & MPD_Malloc_error) {
        KvErr_NoMemory();
        return 1;
    }
    ModuleState *st = c->state;
    uint32_t trapped = status & c->ctx.traps;
    KvObject *raised = nullptr;
    // The first matching row wins, so table order decides which class is raised when several
    // trapped bits are set.
    for (SignalMapEntry *e = st->signalTable; e->name; ++e) {
        if (e->flag & trapped) {
            raised = e->exception;
            break;
        }
    }
    // Reached when a trapped bit belongs to no signal row.
    if (!raised) {
        KvErr_SetString(KvExc_RuntimeError, "internal error in flags_as_exception");
        return 1;
    }
    KvObject *list = KvList_New(0);
    if (!list) return 1;
    // The exception's argument lists every trapped condition, starting with the specific kinds of
    // invalid operation.
    for (SignalMapEntry *e = st->conditionTable; e->name; ++e) {
        if ((e->flag & trapped) && KvList_Append(list, e->exception) < 0) {
            Kv_DECREF(list);
            return 1;
        }
    }
    // Starts at row 1 because the condition table has already covered invalid operations;
    // including row 0 could list InvalidOperation twice.
    for (SignalMapEntry *e = st->signalTable + 1; e->name; ++e) {
        if ((e->flag & trapped) && KvList_Append(list, e->exception) < 0) {
            Kv_DECREF(list);
            return 1;
        }
    }
    // KvErr_SetObject takes its own reference to the list, so the local one is still released.
    KvErr_SetObject(raised, list);
    Kv_DECREF(list);
    return 1;
}

// Duplicates are harmless because flags are ORed together, and an empty list gives 0. One unknown
// element rejects the whole list with kInvalidSignalKey and a KeyError.
uint32_t signalListToStatus(ModuleState *st, KvObject *list) noexcept {
    uint32_t flags = 0;
    Kv_ssize_t n = KvList_Size(list);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        SignalMapEntry *e = findSignal(st, KvList_GetItem(list, i));
        if (!e) {
            KvErr_SetString(KvExc_KeyError, kInvalidSignalMessage);
            return kInvalidSignalKey;
        }
        flags |= e->flag;
    }
    return flags;
}

// Failures come back in the same word as the flags, so callers test for the sentinel bits before
// using the result. kInvalidSignalKey means the argument is not a complete signal dict;
// kKavrelError means a lookup or truth test raised. An exception is set in both cases.
uint32_t signalDictToStatus(ModuleState *st, KvObject *val) noexcept {
    if (!KvDict_Check(val) && !(KV_TYPE(val) == &KvFrozenDict_Type || KvType_IsSubtype(KV_TYPE(val), &KvFrozenDict_Type))) {
        KvErr_SetString(KvExc_TypeError, "argument must be a signal dict");
        return kInvalidSignalKey;
    }
    // With the size fixed here and every signal required by the loop below, a dict that passes
    // cannot contain a foreign key.
    if (KvDict_Size(val) != kSignalCount) {
        KvErr_SetString(KvExc_KeyError, "invalid signal dict");
        return kInvalidSignalKey;
    }
    uint32_t flags = 0;
    for (SignalMapEntry *e = st->signalTable; e->name; ++e) {
        KvObject *b = KvDict_GetItemWithError(val, e->exception);
        if (!b) {
            // A null result is ambiguous: a pending exception means the lookup itself failed,
            // otherwise the key is simply absent.
            if (KvErr_Occurred()) return kKavrelError;
            KvErr_SetString(KvExc_KeyError, "invalid signal dict");
            return kInvalidSignalKey;
        }
        // Any object is accepted as a value and judged by truthiness, so 1 counts as True. The
        // test can run user code and fail, hence the negative case.
        int x = KvObject_IsTrue(b);
        if (x < 0) return kKavrelError;
        if (x) flags |= e->flag;
    }
    return flags;
}

// A signal is listed when any bit of its flag group is set, in table order. Returns a new
// reference.
KvObject *statusToSignalList(ModuleState *st, uint32_t status) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    for (SignalMapEntry *e = st->signalTable; e->name; ++e) {
        if ((e->flag & status) && KvList_Append(list, e->exception) < 0) {
            Kv_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

// ---- the classes --------------------------------------------------------------------------

int createSignalClasses(KvObject *module, ModuleState *st) noexcept {
    st->signalTuple = KvTuple_New(kSignalCount);
    if (!st->signalTuple) return -1;
    st->signalTable = copyTable(kSignalTemplate, kSignalCount + 1);
    if (!st->signalTable) return -1;
    SignalMapEntry *t = st->signalTable;
    // Last to first: Inexact, Rounded and Subnormal exist before Overflow and Underflow need them.
    for (int i = kSignalCount - 1; i >= 0; --i) {
        SignalMapEntry &row = t[i];
        KvObject *bases;
        switch (row.flag) {
        case MPD_Division_by_zero:
            bases = KvTuple_Pack(2, st->decimalException, KvExc_ZeroDivisionError);
            break;
        case MPD_Float_operation:
            bases = KvTuple_Pack(2, st->decimalException, KvExc_TypeError);
            break;
        case MPD_Overflow:
            // Indices follow kSignalTemplate: 5 is Subnormal, 6 is Inexact and 7 is Rounded.
            // Reordering the template means changing them here and in the Underflow case.
            bases = KvTuple_Pack(2, t[6].exception, t[7].exception);
            break;
        case MPD_Underflow:
            bases = KvTuple_Pack(3, t[6].exception, t[7].exception, t[5].exception);
            break;
        default:
            bases = KvTuple_Pack(1, st->decimalException);
        }
        row.exception = makeClass(row, bases);
        if (!row.exception) return -1;
        if (KvModule_AddObjectRef(module, row.name, row.exception) < 0) return -1;
        // KvTuple_SET_ITEM steals a reference, so a new one is made and the table row keeps its
        // own.
        KvTuple_SET_ITEM(st->signalTuple, i, Kv_NewRef(row.exception));
    }
    st->conditionTable = copyTable(kConditionTemplate, kConditionCount + 1);
    if (!st->conditionTable) return -1;
    st->conditionTable[0].exception = t[0].exception;  // shared with the signal row, not owned
    for (int i = 1; i < kConditionCount; ++i) {
        SignalMapEntry &row = st->conditionTable[i];
        // All remaining conditions derive from InvalidOperation, so a handler for that signal
        // catches them too; DivisionUndefined can also be caught as ZeroDivisionError.
        KvObject *bases = row.flag == MPD_Division_undefined
                              ? KvTuple_Pack(2, t[0].exception, KvExc_ZeroDivisionError)
                              : KvTuple_Pack(1, t[0].exception);
        row.exception = makeClass(row, bases);
        if (!row.exception) return -1;
        if (KvModule_AddObjectRef(module, row.name, row.exception) < 0) return -1;
    }
    return 0;
}

// Copes with partly built state, since Kv_CLEAR ignores null entries, and with repeated calls,
// since the table pointers are reset.
void clearSignalTables(ModuleState *st) noexcept {
    if (st->signalTable) {
        for (SignalMapEntry *e = st->signalTable; e->name; ++e) Kv_CLEAR(e->exception);
        KvMem_Free(st->signalTable);
        st->signalTable = nullptr;
    }
    if (st->conditionTable) {
        // Row 0 is skipped because its reference belongs to the signal table, which has just
        // dropped it; clearing it here would release the class twice.
        for (SignalMapEntry *e = st->conditionTable + 1; e->name; ++e) Kv_CLEAR(e->exception);
        KvMem_Free(st->conditionTable);
        st->conditionTable = nullptr;
    }
}

// Must visit exactly the references the tables own. Visiting the borrowed condition row 0 would
// report one reference twice and upset the collector's counts.
int traverseSignalTables(ModuleState *st, KvVisitFn visit, void *arg) noexcept {
    if (st->signalTable)
        for (SignalMapEntry *e = st->signalTable; e->name; ++e) Kv_VISIT(e->exception);
    if (st->conditionTable)
        for (SignalMapEntry *e = st->conditionTable + 1; e->name; ++e) Kv_VISIT(e->exception);
    return 0;
}

// ---- the signal mapping -------------------------------------------------------------------

namespace {

SignalDictObject *asMap(KvObject *self) noexcept { return reinterpret_cast<SignalDictObject *>(self); }

// Guards every access to statusFlags in the mapping's operations; on false, a ValueError is
// already set.
bool bound(KvObject *self) noexcept {
    if (asMap(self)->statusFlags) return true;
    KvErr_SetString(KvExc_ValueError, "invalid signal dict");
    return false;
}

ModuleState *mapState(KvObject *self) noexcept { return stateOfType(KV_TYPE(self)); }

// A new mapping starts unbound and is unusable until statusFlags is pointed at a word. Calling
// init again on a bound mapping detaches it.
int mapInit(KvObject *self, KvObject *, KvObject *) noexcept {
    asMap(self)->statusFlags = nullptr;
    return 0;
}

Kv_ssize_t mapLength(KvObject *self) noexcept { return bound(self) ? kSignalCount : -1; }

// Iterates the shared tuple of signal classes, so keys come in table order whatever their flag
// values.
KvObject *mapIter(KvObject *self) noexcept {
    if (!bound(self)) return nullptr;
    ModuleState *st = mapState(self);
    return st ? KvObject_GetIter(st->signalTuple) : nullptr;
}

KvObject *mapGetItem(KvObject *self, KvObject *key) noexcept {
    if (!bound(self)) return nullptr;
    ModuleState *st = mapState(self);
    if (!st) return nullptr;
    SignalMapEntry *e = findSignal(st, key);
    if (!e) {
        KvErr_SetString(KvExc_KeyError, kInvalidSignalMessage);
        return nullptr;
    }
    // True if any bit of the group is set, so one kind of invalid operation is enough to turn
    // InvalidOperation on.
    return KvBool_FromLong((*asMap(self)->statusFlags & e->flag) != 0);
}

int mapSetItem(KvObject *self, KvObject *key, KvObject *value) noexcept {
    if (!bound(self)) return -1;
    // The same slot serves deletion, which arrives as a null value. The set of keys is fixed, so
    // it is refused.
    if (!value) {
        KvErr_SetString(KvExc_ValueError, "signal keys cannot be deleted");
        return -1;
    }
    ModuleState *st = mapState(self);
    if (!st) return -1;
    SignalMapEntry *e = findSignal(st, key);
    if (!e) {
        KvErr_SetString(KvExc_KeyError, kInvalidSignalMessage);
        return -1;
    }
    int x = KvObject_IsTrue(value);
    if (x < 0) return -1;
    // Writes the whole flag group through the pointer, so the change is seen at once by whatever
    // owns the word.
    if (x) *asMap(self)->statusFlags |= e->flag;
    else *asMap(self)->statusFlags &= ~e->flag;
    return 0;
}

// The format string has exactly nine name and value pairs, so a change in the number of signals
// has to be made there and in its arguments too.
KvObject *mapRepr(KvObject *self) noexcept {
    if (!bound(self)) return nullptr;
    ModuleState *st = mapState(self);
    if (!st) return nullptr;
    const char *n[kSignalCount];
    const char *b[kSignalCount];
    uint32_t word = *asMap(self)->statusFlags;
    for (int i = 0; i < kSignalCount; ++i) {
        n[i] = st->signalTable[i].qualifiedName;
        b[i] = (word & st->signalTable[i].flag) ? "True" : "False";
    }
    return KvUnicode_FromFormat(
        "{<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, "
        "<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s}",
        n[0], b[0], n[1], b[1], n[2], b[2], n[3], b[3], n[4], b[4], n[5], b[5], n[6], b[6], n[7], b[7], n[8], b[8]);
}

// Compares flag words for equality against another mapping or a plain or frozen dict. The binding
// check comes first, so an unbound mapping raises ValueError even for an ordering operator.
KvObject *mapCompare(KvObject *v, KvObject *w, int op) noexcept {
    ModuleState *st = mapState(v);
    if (!st) return nullptr;
    bool wIsMap = KV_TYPE(w) == st->signalDictMixinType || KvType_IsSubtype(KV_TYPE(w), st->signalDictMixinType);
    if (!bound(v) || (wIsMap && !bound(w))) return nullptr;
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    uint32_t x = *asMap(v)->statusFlags;
    uint32_t y;
    if (KV_TYPE(w) == st->signalDictType) {
        y = *asMap(w)->statusFlags;
    } else if (KvDict_Check(w) || KV_TYPE(w) == &KvFrozenDict_Type || KvType_IsSubtype(KV_TYPE(w), &KvFrozenDict_Type)) {
        y = signalDictToStatus(st, w);
        if (y & kKavrelError) return nullptr;
        // A dict that is not a valid signal dict is no error in a comparison, so the KeyError is
        // cleared and the other operand gets its turn. Real failures, such as a raising truth
        // test, propagate above.
        if (y & kInvalidSignalKey) {
            KvErr_Clear();
            Kv_RETURN_NOTIMPLEMENTED;
        }
    } else {
        Kv_RETURN_NOTIMPLEMENTED;
    }
    return KvBool_FromLong(op == KvCmp_EQUAL ? x == y : x != y);
}

// Returns an ordinary dict, a snapshot that no longer follows the status word.
KvObject *mapCopy(KvObject *self, KvObject *) noexcept {
    if (!bound(self)) return nullptr;
    ModuleState *st = mapState(self);
    if (!st) return nullptr;
    KvObject *d = KvDict_New();
    if (!d) return nullptr;
    for (SignalMapEntry *e = st->signalTable; e->name; ++e) {
        if (KvDict_SetItem(d, e->exception, (*asMap(self)->statusFlags & e->flag) ? Kv_True : Kv_False) < 0) {
            Kv_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// Leaves statusFlags alone because the word is borrowed. The type is read before the object is
// freed and released last, since each instance holds a reference to its heap type.
void mapDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry mapMethods[] = {
    {"copy", KV_CFUNC(mapCopy), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Hashing is disabled because the mapping is mutable and compares by content. The traverse slot
// visits only the type, as statusFlags is not an object reference.
KvSlotEntry mapSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(mapDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(_KvObject_VisitType)},
    {Kv_tp_repr, reinterpret_cast<void *>(mapRepr)},
    {Kv_tp_hash, reinterpret_cast<void *>(KvObject_HashNotImplemented)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(mapCompare)},
    {Kv_tp_iter, reinterpret_cast<void *>(mapIter)},
    {Kv_tp_methods, mapMethods},
    {Kv_tp_init, reinterpret_cast<void *>(mapInit)},
    {Kv_mp_length, reinterpret_cast<void *>(mapLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(mapGetItem)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(mapSetItem)},
    {0, nullptr},
};

}  // namespace

// Kv_TPFLAGS_HAVE_GC goes together with the traverse slot and the untrack call in mapDealloc.
// Kv_TPFLAGS_BASETYPE allows subtypes, which mapCompare recognises for its binding check.
KvType_Spec signalDictMixinSpec = {"decimal.SignalDictMixin", static_cast<int32_t>(sizeof(SignalDictObject)), 0,
                                   Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE |
                                       Kv_TPFLAGS_IMMUTABLETYPE,
                                   mapSlots};

}  // namespace kv::decimal
