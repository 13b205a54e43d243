// Include/internal/instruction_sequence.h: the linear instruction list that code generation
// produces for one code unit, with symbolic jump labels. It carries instructions from code
// generation to the flow graph and from the lowered graph to the assembler. It is also a
// collected object ("InstructionSequence") so probe entries can hand sequences to Kavrel
// code, and so a sequence can own the sequences of the functions nested in it.
#pragma once

#include <stdint.h>

#include "object.h"
#include "internal/codegen_growarray.h"
#include "internal/compiler.h"  // KvSourceLocation

/// One instruction; 44 bytes, all fields signed 32-bit.
struct KvInstruction {
    int32_t opcode;  // any opcode, pseudo-instructions included
    /// For jumps and block pushes: a label until labels are resolved, then an instruction
    /// index, and after jump resolution a distance in code units.
    int32_t oparg;
    int32_t lineno, end_lineno, col_offset, end_col_offset;  // a KvSourceLocation
    int32_t handler_label;           // covering handler (label, later index); -1 none
    int32_t handler_startdepth;      // stack depth at which that handler starts
    int32_t handler_preserve_lasti;  // 1: the handler also receives the raising offset
    int32_t target;                  // scratch: jump-target mark / target index
    int32_t offset;                  // scratch: offset in code units, set by the assembler
};
static_assert(sizeof(KvInstruction) == 44, "the record layout is part of the interface");

inline KvSourceLocation kvInstrLocation(const KvInstruction &i) {
    return KvSourceLocation{i.lineno, i.end_lineno, i.col_offset, i.end_col_offset};
}
inline void kvSetInstrLocation(KvInstruction &i, KvSourceLocation loc) {
    i.lineno = loc.lineno;
    i.end_lineno = loc.end_lineno;
    i.col_offset = loc.col_offset;
    i.end_col_offset = loc.end_col_offset;
}

/// Value of a label-map entry whose label was never placed.
inline constexpr int32_t kvLabelUnplaced = -111;

/// The sequence object. Invariant: instrs.items[0..used) are the instructions; a label
/// map exists only between the first placed label and label resolution.
struct KvInstructionSequence {
    KvObject ob_base;
    KvGrowArray instrs;          // KvInstruction, initial room 100
    int32_t used;                // instructions appended
    int32_t next_free_label;     // last label handed out (the first is 1)
    KvGrowArray label_map;       // int32 instruction index per label; -111 unfilled
    int32_t label_map_size;      // entries valid in label_map (0 when there is none)
    KvObject *nested;            // list of nested sequences, or null (owned)
    KvInstructionSequence *annotations_code;  // or null (owned)
};

KV_BEGIN_DECLS

/// The type "InstructionSequence" (readied on first use of _KvInstructionSequence_New).
KV_EXPORT_DATA(KvTypeObject) _KvInstructionSequence_Type;

/// New empty tracked sequence, or null with the error set.
KV_EXPORT KvInstructionSequence *_KvInstructionSequence_New(void) KV_NOEXCEPT;
/// 1 when the object is an InstructionSequence (the type cannot be subclassed).
KV_EXPORT int _KvInstructionSequence_Check(KvObject *obj) KV_NOEXCEPT;
/// For sequences from outside the compiler: every opcode assigned and not specialised, every
/// argument in range (a negative count skips that check), every jump label placed. 0, or -1
/// with ValueError.
KV_EXPORT int _KvInstructionSequence_ValidateExternal(KvInstructionSequence *seq, Kv_ssize_t nconsts,
                                                      Kv_ssize_t nnames, Kv_ssize_t nlocals,
                                                      Kv_ssize_t ncells) KV_NOEXCEPT;

/// Index of a new zero-filled record at the end (the old used count), or -1 with
/// MemoryError. The caller fills opcode, oparg and location.
KV_EXPORT int _KvInstructionSequence_AppendSlot(KvInstructionSequence *seq) KV_NOEXCEPT;
/// Appends opcode/oparg/location in one step; 0 or -1 with the error set.
KV_EXPORT int _KvInstructionSequence_Addop(KvInstructionSequence *seq, int opcode, int oparg,
                                           KvSourceLocation loc) KV_NOEXCEPT;
/// A new label (never 0 or negative).
KV_EXPORT int _KvInstructionSequence_NewLabel(KvInstructionSequence *seq) KV_NOEXCEPT;
/// The label stands for the next instruction appended. 0, or -1 with the error set
/// (MemoryError; ValueError for a negative label).
KV_EXPORT int _KvInstructionSequence_PlaceLabel(KvInstructionSequence *seq, int label) KV_NOEXCEPT;
/// Turns every jump/block-push argument and handler label into an instruction index and
/// drops the label map. A label that was never placed becomes -111 (the sequence is then
/// refused when a graph is built). Never fails.
KV_EXPORT void _KvInstructionSequence_ResolveLabels(KvInstructionSequence *seq) KV_NOEXCEPT;
/// Inserts an instruction at pos (0..used); labels at or after pos keep pointing at the
/// same instruction. 0, or -1 with the error set.
KV_EXPORT int _KvInstructionSequence_InsertAt(KvInstructionSequence *seq, int pos, int opcode,
                                              int oparg, KvSourceLocation loc) KV_NOEXCEPT;
/// Appends nested (new reference taken) to the nested list. 0, or -1 with the error set.
KV_EXPORT int _KvInstructionSequence_AddNestedSeq(KvInstructionSequence *seq,
                                                  KvInstructionSequence *nested) KV_NOEXCEPT;
/// Sets (new reference taken, old one dropped) the annotations code; null clears it.
KV_EXPORT void _KvInstructionSequence_SetAnnotationsCode(KvInstructionSequence *seq,
                                                         KvInstructionSequence *code) KV_NOEXCEPT;
/// Drops the nested list, the label map, the instructions and the annotations code.
KV_EXPORT void _KvInstructionSequence_Clear(KvInstructionSequence *seq) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {

/// Borrowed pointer to record i (0 <= i < used); invalidated by the next append.
inline KvInstruction *seqInstr(KvInstructionSequence *seq, int i) {
    return static_cast<KvInstruction *>(seq->instrs.items) + i;
}

}  // namespace kv
