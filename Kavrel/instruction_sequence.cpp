// Kavrel/instruction_sequence.cpp: the instruction sequence object.
// Invariant: records [0, used) are initialised; the label map, when present, has
// label_map_size valid entries, each an instruction index or -111 (never placed).

#include "internal/instruction_sequence.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/opcode.h"

namespace kv {
namespace {

// Builds a growable list of instructions for the interpreter and lets jumps name labels before
// their positions are known. Method wrappers check their arguments and hand over to the exported
// functions, which append zeroed records, note where labels fall and shift those positions on
// insertion. Jump operands hold label numbers until a resolve pass rewrites them as instruction
// indexes and drops the label map; get_instructions runs that pass before reading. Insertions and
// label placements therefore belong before resolution. Nested sequences and the annotations
// sequence are held by reference, which is why the type takes part in garbage collection.
constexpr int32_t kInitialInstrs = 100;
constexpr int32_t kInitialLabels = 10;

// Both arrays start with null items, so a sequence owns no array storage until an instruction is
// appended or a label is placed.
void initArrays(KvInstructionSequence *seq) {
    seq->instrs = KvGrowArray{nullptr, 0, sizeof(KvInstruction), kInitialInstrs};
    seq->used = 0;
    seq->next_free_label = 0;
    seq->label_map = KvGrowArray{nullptr, 0, sizeof(int32_t), kInitialLabels};
    seq->label_map_size = 0;
    seq->nested = nullptr;
    seq->annotations_code = nullptr;
}

// Null until the first label is placed, and null again once the map is freed, so callers test for
// it.
int32_t *labelMap(KvInstructionSequence *seq) { return static_cast<int32_t *>(seq->label_map.items); }

// Resetting allocated matters as much as the free: PlaceLabel starts its -111 fill from that
// count, and a stale value would leave zeroed entries that read as instruction 0.
void freeLabelMap(KvInstructionSequence *seq) {
    KvMem_Free(seq->label_map.items);
    seq->label_map.items = nullptr;
    seq->label_map.allocated = 0;
    seq->label_map_size = 0;
}

// Converts an int argument of a method to int32; OverflowError names the C type because
// the record fields are C ints.
bool toInt32(KvObject *obj, int32_t *out) {
    long long v = KvLong_AsLongLong(obj);
    // -1 is both a legal value and the error result, so only a pending exception tells them apart.
    if (v == -1 && KvErr_Occurred()) return false;
    // 2147483647 passes and 2147483648 raises OverflowError; without the check the cast below
    // would silently change the value.
    if (v < INT32_MIN || v > INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// ---- methods ----

KvObject *seqAddop(KvObject *self, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"opcode", "oparg", "lineno", "col_offset",
                                         "end_lineno", "end_col_offset", nullptr};
    KvObject *v[6] = {};
    // The format has no optional part, so all six arguments are required, even the operand of an
    // opcode that takes none.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:addop", kwlist, &v[0], &v[1], &v[2], &v[3],
                                     &v[4], &v[5]))
        return nullptr;
    int32_t f[6];
    for (int i = 0; i < 6; ++i)
        if (!toInt32(v[i], &f[i])) return nullptr;
    // Refused here, before a record is appended, so a failed call leaves the sequence unchanged.
    // The exported Addop makes no such check and relies on its caller.
    if (!kv::opValid(f[0]) || kv::opIsSpecialised(f[0]) || f[1] < 0) {
        KvErr_Format(KvExc_ValueError, "invalid instruction: opcode %d, argument %d", f[0], f[1]);
        return nullptr;
    }
    // The four location arguments fill the record in record order, whatever their names
    // say, so a tuple read back by get_instructions can be passed again unchanged.
    KvSourceLocation loc{f[2], f[3], f[4], f[5]};
    if (_KvInstructionSequence_Addop(reinterpret_cast<KvInstructionSequence *>(self), f[0], f[1], loc) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

KvObject *seqNewLabel(KvObject *self, KvObject *) {
    return KvLong_FromLong(_KvInstructionSequence_NewLabel(reinterpret_cast<KvInstructionSequence *>(self)));
}

KvObject *seqUseLabel(KvObject *self, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"label", nullptr};
    KvObject *label = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:use_label", kwlist, &label)) return nullptr;
    int32_t l;
    if (!toInt32(label, &l)) return nullptr;
    if (_KvInstructionSequence_PlaceLabel(reinterpret_cast<KvInstructionSequence *>(self), l) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

KvObject *seqAddNested(KvObject *self, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"nested", nullptr};
    KvObject *nested = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:add_nested", kwlist, &nested)) return nullptr;
    if (!_KvInstructionSequence_Check(nested)) {
        KvErr_Format(KvExc_TypeError, "expected an instruction sequence, not %T", nested);
        return nullptr;
    }
    if (_KvInstructionSequence_AddNestedSeq(reinterpret_cast<KvInstructionSequence *>(self),
                                            reinterpret_cast<KvInstructionSequence *>(nested)) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

// Returns the sequence's own list once one exists, so changes the caller makes to it show up here.
// Before that it returns a fresh empty list which is not stored.
KvObject *seqGetNested(KvObject *self, KvObject *) {
    auto *seq = reinterpret_cast<KvInstructionSequence *>(self);
    if (seq->nested == nullptr) return KvList_New(0);
    return Kv_NewRef(seq->nested);
}

KvObject *seqGetInstructions(KvObject *self, KvObject *) {
    auto *seq = reinterpret_cast<KvInstructionSequence *>(self);
    // Reading has a lasting effect: jump operands become instruction indexes and the label map is
    // gone afterwards. A second read finds no map and leaves the operands alone.
    _KvInstructionSequence_ResolveLabels(seq);
    KvObject *list = KvList_New(0);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < seq->used; ++i) {
        const KvInstruction &in = *seqInstr(seq, i);
        KvObject *item;
        // An opcode without an argument reports None in place of its stored oparg.
        if (opHasArg(in.opcode))
            item = Kv_BuildValue("(iiiiii)", in.opcode, in.oparg, in.lineno, in.end_lineno,
                                 in.col_offset, in.end_col_offset);
        else
            item = Kv_BuildValue("(iOiiii)", in.opcode, Kv_None, in.lineno, in.end_lineno,
                                 in.col_offset, in.end_col_offset);
        // The append takes its own reference, so the local one is dropped on success and on
        // failure; item may be null here, hence the XDECREF.
        if (item == nullptr || KvList_Append(list, item) < 0) {
            Kv_XDECREF(item);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(item);
    }
    return list;
}

// ---- type slots ----

int seqTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    auto *seq = reinterpret_cast<KvInstructionSequence *>(self);
    Kv_VISIT(seq->nested);
    Kv_VISIT(reinterpret_cast<KvObject *>(seq->annotations_code));
    return 0;
}

// Breaks reference cycles, such as a sequence nested in itself, by dropping references only. The
// arrays stay until deallocation.
int seqClear(KvObject *self) {
    auto *seq = reinterpret_cast<KvInstructionSequence *>(self);
    Kv_CLEAR(seq->nested);
    Kv_CLEAR(seq->annotations_code);
    return 0;
}

void seqDealloc(KvObject *self) {
    // Untracking comes first so that the collector cannot traverse the object while its fields are
    // being torn down.
    KvObject_GC_UnTrack(self);
    _KvInstructionSequence_Clear(reinterpret_cast<KvInstructionSequence *>(self));
    KvObject_GC_Del(self);
}

KvObject *seqTypeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) {
    if (args && KvTuple_GET_SIZE(args) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", "InstructionSequenceType");
        return nullptr;
    }
    if (kwargs && KvDict_GET_SIZE(kwargs) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "InstructionSequenceType");
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(_KvInstructionSequence_New());
}

KvMethodEntry seqMethods[] = {
    {"addop", KV_CFUNC(seqAddop), METH_ARGTUPLE | METH_KWARGS, "Append an instruction."},
    {"new_label", KV_CFUNC(seqNewLabel), METH_ZEROARGS, "Return a new label."},
    {"use_label", KV_CFUNC(seqUseLabel), METH_ARGTUPLE | METH_KWARGS, "Place label at current location."},
    {"add_nested", KV_CFUNC(seqAddNested), METH_ARGTUPLE | METH_KWARGS, "Add a nested sequence."},
    {"get_nested", KV_CFUNC(seqGetNested), METH_ZEROARGS, "Return the list of nested sequences."},
    {"get_instructions", KV_CFUNC(seqGetInstructions), METH_ZEROARGS, "Return the instructions as tuples."},
    {nullptr, nullptr, 0, nullptr},
};

// The ready flag makes repeated calls cheap; the type is set up when the first sequence is
// created.
bool ensureTypeReady() {
    if (_KvInstructionSequence_Type.tp_flags & Kv_TPFLAGS_READY) return true;
    return KvType_Ready(&_KvInstructionSequence_Type) == 0;
}

}  // namespace
}  // namespace kv

KvTypeObject _KvInstructionSequence_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "InstructionSequence",
    .tp_basicsize = sizeof(KvInstructionSequence),
    .tp_itemsize = 0,
    .tp_dealloc = kv::seqDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "InstructionSequenceType()\n--\n\nCreate a new InstructionSequence object.",
    .tp_traverse = kv::seqTraverse,
    .tp_clear = kv::seqClear,
    .tp_methods = kv::seqMethods,
    .tp_new = kv::seqTypeNew,
    .tp_free = KvObject_GC_Del,
};

KvInstructionSequence *_KvInstructionSequence_New(void) noexcept {
    if (!kv::ensureTypeReady()) return nullptr;
    auto *seq = KvObject_GC_New(KvInstructionSequence, &_KvInstructionSequence_Type);
    if (seq == nullptr) return nullptr;
    // Fields must be set before tracking, because a collection may then call seqTraverse, which
    // reads nested and annotations_code.
    kv::initArrays(seq);
    KvObject_GC_Track(seq);
    return seq;
}

// Accepts the exact type only, and null gives false, so the casts that follow a successful check
// are sound.
int _KvInstructionSequence_Check(KvObject *obj) noexcept {
    return obj != nullptr && KV_IS_TYPE(obj, &_KvInstructionSequence_Type);
}

// Returns the index of a new zeroed record, or -1 with an exception set and used unchanged. Growth
// may move the array, so record pointers taken earlier must be fetched again.
int _KvInstructionSequence_AppendSlot(KvInstructionSequence *seq) noexcept {
    if (seq->used == INT32_MAX) {
        KvErr_NoMemory();
        return -1;
    }
    if (_KvGrowArray_Reserve(&seq->instrs, seq->used) < 0) return -1;
    int index = seq->used++;
    // A slot may have been used before a Clear; hand it out zeroed like a fresh one.
    memset(kv::seqInstr(seq, index), 0, sizeof(KvInstruction));
    return index;
}

int _KvInstructionSequence_Addop(KvInstructionSequence *seq, int opcode, int oparg,
                                 KvSourceLocation loc) noexcept {
    int i = _KvInstructionSequence_AppendSlot(seq);
    if (i < 0) return -1;
    KvInstruction *in = kv::seqInstr(seq, i);
    in->opcode = opcode;
    in->oparg = oparg;
    kvSetInstrLocation(*in, loc);
    return 0;
}

int _KvInstructionSequence_NewLabel(KvInstructionSequence *seq) noexcept {
    // Increments before returning, so the first label is 1 and 0 is never the first one handed
    // out. The number gets no map entry until it is placed.
    return ++seq->next_free_label;
}

int _KvInstructionSequence_PlaceLabel(KvInstructionSequence *seq, int label) noexcept {
    if (label < 0) {
        KvErr_Format(KvExc_ValueError, "invalid label %d", label);
        return -1;
    }
    // Remembered before growing, so that only the newly added entries are filled and labels
    // already placed keep their positions.
    int32_t oldAllocated = seq->label_map.allocated;
    if (_KvGrowArray_Reserve(&seq->label_map, label) < 0) return -1;
    int32_t *map = kv::labelMap(seq);
    // The growable array zero-fills; unplaced entries must read -111 instead.
    for (int32_t i = oldAllocated; i < seq->label_map.allocated; ++i) map[i] = kvLabelUnplaced;
    // The label marks the next instruction to be appended, so it may equal used and stand for the
    // end. Placing a label again moves it.
    map[label] = seq->used;
    // Labels may be placed in any order: placing 7 after 3 raises the size from 4 to 8, and
    // entries 4 to 6 read as unplaced.
    if (label >= seq->label_map_size) seq->label_map_size = label + 1;
    return 0;
}

void _KvInstructionSequence_ResolveLabels(KvInstructionSequence *seq) noexcept {
    // With no map the operands are left as they are, which makes repeated calls harmless. Once a
    // map has been applied, placing further labels would build a new one, and the next pass would
    // look up finished indexes as if they were labels.
    if (seq->label_map.items == nullptr) return;
    int32_t *map = kv::labelMap(seq);
    int32_t size = seq->label_map_size;
    // A label never placed (or beyond the map) resolves to -111: the flow-graph builder
    // refuses such a target instead of jumping into the void.
    auto resolve = [&](int32_t label) { return (label >= 0 && label < size) ? map[label] : kvLabelUnplaced; };
    for (int i = 0; i < seq->used; ++i) {
        KvInstruction *in = kv::seqInstr(seq, i);
        if (kv::opHasTarget(in->opcode)) in->oparg = resolve(in->oparg);
        // Negative values mean there is no handler to look up and are kept.
        if (in->handler_label >= 0) in->handler_label = resolve(in->handler_label);
    }
    kv::freeLabelMap(seq);
}

// Position used is allowed and amounts to an append. Operands already resolved to indexes are not
// adjusted, so insert while jumps still hold labels.
int _KvInstructionSequence_InsertAt(KvInstructionSequence *seq, int pos, int opcode, int oparg,
                                    KvSourceLocation loc) noexcept {
    if (pos < 0 || pos > seq->used) {
        KvErr_SetString(KvExc_SystemError, "instruction insertion position out of range");
        return -1;
    }
    int last = _KvInstructionSequence_AppendSlot(seq);
    if (last < 0) return -1;
    // Taken after AppendSlot, which may have moved the array.
    KvInstruction *base = kv::seqInstr(seq, 0);
    // With five records and pos 2, last is 5 and records 2 to 4 move to 3 to 5. The ranges
    // overlap, hence memmove.
    memmove(base + pos + 1, base + pos, sizeof(KvInstruction) * static_cast<size_t>(last - pos));
    memset(base + pos, 0, sizeof(KvInstruction));
    base[pos].opcode = opcode;
    base[pos].oparg = oparg;
    kvSetInstrLocation(base[pos], loc);
    int32_t *map = kv::labelMap(seq);
    // A label at pos moves along with the instruction it marked, so jumps to it skip the inserted
    // one: for pos 2, positions 1, 2 and 5 become 1, 3 and 6. Unplaced entries are negative and
    // stay put.
    for (int32_t l = 0; map && l < seq->label_map_size; ++l)
        if (map[l] >= pos) map[l] += 1;
    return 0;
}

// The list is made on first use and holds its own reference to nested; the caller keeps its own.
int _KvInstructionSequence_AddNestedSeq(KvInstructionSequence *seq, KvInstructionSequence *nested) noexcept {
    if (seq->nested == nullptr) {
        seq->nested = KvList_New(0);
        if (seq->nested == nullptr) return -1;
    }
    return KvList_Append(seq->nested, reinterpret_cast<KvObject *>(nested));
}

void _KvInstructionSequence_SetAnnotationsCode(KvInstructionSequence *seq, KvInstructionSequence *code) noexcept {
    // The new reference is taken before the old one is released, so setting the same sequence
    // again cannot free it. Null just drops the current one.
    if (code) Kv_INCREF(reinterpret_cast<KvObject *>(code));
    KvInstructionSequence *old = seq->annotations_code;
    seq->annotations_code = code;
    Kv_XDECREF(reinterpret_cast<KvObject *>(old));
}

// Leaves an empty sequence that can be filled again, though next_free_label carries on from its
// old value.
void _KvInstructionSequence_Clear(KvInstructionSequence *seq) noexcept {
    Kv_CLEAR(seq->nested);
    kv::freeLabelMap(seq);
    KvMem_Free(seq->instrs.items);
    seq->instrs.items = nullptr;
    seq->instrs.allocated = 0;
    seq->used = 0;
    if (KvInstructionSequence *ann = seq->annotations_code) {
        // Detached before the recursive call, so a chain that leads back here ends. The
        // annotations sequence is emptied even if something else still refers to it.
        seq->annotations_code = nullptr;
        _KvInstructionSequence_Clear(ann);
        Kv_DECREF(reinterpret_cast<KvObject *>(ann));
    }
}
