// Include/internal/flowgraph.h: the control-flow graph of one code unit (basic blocks,
// block-pointer jumps, per-instruction exception handlers), its optimiser and the back-end
// passes that lower it to the final instruction sequence, plus the assembler entry.
//
// Order for one unit: _KvCfgBuilder_FromSequence, _KvCfg_OptimizeUnitGraph,
// _KvCfg_LowerToSequence (into a fresh sequence), _KvAssemble_BuildCode, _KvCfgBuilder_Release.
#pragma once

#include <stdint.h>

#include "object.h"
#include "hashtable.h"
#include "internal/compiler.h"
#include "internal/instruction_sequence.h"

struct KvBasicBlock;

/// One graph instruction.
struct KvCfgInstr {
    int32_t opcode;
    int32_t oparg;  // for jumps and block pushes: the target's label until lowering
    KvSourceLocation loc;
    KvBasicBlock *target;   // jumps and block pushes; null otherwise
    KvBasicBlock *handler;  // covering exception handler after labelling; null for none
};

/// Block flags.
enum : uint32_t {
    KV_BLOCK_PRESERVE_LASTI = 1,  // its handler also receives the raising offset
    KV_BLOCK_VISITED = 2,         // scratch of each traversal
    KV_BLOCK_HANDLER = 4,         // target of a block push
    KV_BLOCK_COLD = 8,
    KV_BLOCK_WARM = 16,
};

/// The smallest int32: a start depth not yet known.
inline constexpr int32_t kvDepthUnknown = INT32_MIN;

struct KvHandlerStack;

struct KvBasicBlock {
    KvBasicBlock *alloc_link;  // every block of a graph, newest first (for freeing only)
    int32_t label;             // -1 none; its position once the graph becomes a sequence
    uint32_t flags;
    KvHandlerStack *handler_stack;  // scratch of exception labelling (owned while set)
    KvCfgInstr *instr;
    KvBasicBlock *next;  // layout successor (fall-through)
    int32_t used, allocated;
    uint64_t unsafe_locals;  // bit i: local i may be unbound on entry
    int32_t predecessors;
    int32_t start_depth;  // kvDepthUnknown until computed
};

struct KvCfgBuilder {
    KvBasicBlock *entry;
    KvBasicBlock *block_list;  // allocation list head
    KvBasicBlock *current;     // receives appended instructions while building
    int32_t pending_label;     // -1 when none
};

extern "C" {

// ---- graph building and core algorithms ----
/// New graph from the sequence (its labels are resolved first), or null with the error.
KV_EXPORT KvCfgBuilder *_KvCfgBuilder_FromSequence(KvInstructionSequence *seq) KV_NOEXCEPT;
/// Frees every block and the builder; accepts null.
KV_EXPORT void _KvCfgBuilder_Release(KvCfgBuilder *g) KV_NOEXCEPT;
/// New empty block on the allocation list (not linked into the layout), or null.
KV_EXPORT KvBasicBlock *_KvCfgBuilder_NewBlock(KvCfgBuilder *g) KV_NOEXCEPT;
/// Index of a new zeroed record at the end of the block, or -1 with MemoryError.
KV_EXPORT int _KvCfgBlock_AppendSlot(KvBasicBlock *b) KV_NOEXCEPT;
/// Appends a jump to target; -1 without an error when the block already ends in a jump.
KV_EXPORT int _KvCfgBlock_AddJump(KvBasicBlock *b, int opcode, KvBasicBlock *target, KvSourceLocation loc,
                                  KvBasicBlock *handler) KV_NOEXCEPT;
/// Appends copies of all of src's records. 0 or -1.
KV_EXPORT int _KvCfgBlock_CopyInstructions(KvBasicBlock *b, KvBasicBlock *src) KV_NOEXCEPT;
/// Points every jump and block push at the block with its label. 0, or -1 (an unknown
/// label is a ValueError).
KV_EXPORT int _KvCfg_ResolveTargets(KvBasicBlock *entry) KV_NOEXCEPT;
/// Flags the targets of block pushes as exception handlers. Never fails.
KV_EXPORT void _KvCfg_MarkHandlers(KvBasicBlock *entry) KV_NOEXCEPT;
/// Gives every reachable instruction its exception handler. 0 or -1.
KV_EXPORT int _KvCfg_LabelHandlers(KvBasicBlock *entry) KV_NOEXCEPT;
/// Resolve targets, mark and label handlers: what a graph needs before lowering. 0 or -1.
KV_EXPORT int _KvCfg_PrepareForAssembly(KvCfgBuilder *g) KV_NOEXCEPT;
/// Start depth of every reachable block; the maximum depth, or -1 with the error set.
KV_EXPORT int _KvCfg_StackDepth(KvCfgBuilder *g) KV_NOEXCEPT;
/// Appends the graph, in layout order, to an empty sequence. 0 or -1.
KV_EXPORT int _KvCfg_ToSequence(KvCfgBuilder *g, KvInstructionSequence *seq) KV_NOEXCEPT;
/// True when control can continue from the block into its layout successor.
KV_EXPORT int _KvCfgBlock_FallsThrough(const KvBasicBlock *b) KV_NOEXCEPT;

// ---- optimiser ----
/// The optimisation passes over a prepared graph. 0 or -1.
KV_EXPORT int _KvCfg_Optimize(KvCfgBuilder *g, KvObject *consts, KvObject *const_cache,
                              KvHashtable *const_index) KV_NOEXCEPT;
KV_EXPORT int _KvCfg_DropUnreferencedConsts(KvBasicBlock *entry, KvObject *consts) KV_NOEXCEPT;
KV_EXPORT int _KvCfg_GiveExitsLineNumbers(KvCfgBuilder *g) KV_NOEXCEPT;
KV_EXPORT void _KvCfg_PropagateLineNumbers(KvBasicBlock *entry) KV_NOEXCEPT;
KV_EXPORT int _KvCfg_RemoveUnreachable(KvBasicBlock *entry) KV_NOEXCEPT;
KV_EXPORT int _KvCfg_RemoveRedundantNopsAndJumps(KvCfgBuilder *g) KV_NOEXCEPT;
/// New reference to the value a constant load pushes, or null with the error set.
KV_EXPORT KvObject *_KvCfg_ConstantValue(int opcode, int oparg, KvObject *consts) KV_NOEXCEPT;

// ---- back-end passes ----
/// Everything between graph building and lowering for one unit. 0 or -1.
KV_EXPORT int _KvCfg_OptimizeUnitGraph(KvCfgBuilder *g, KvObject *consts, KvObject *const_cache, int nlocals,
                                       int nparams) KV_NOEXCEPT;
/// Final passes; fills seq and reports the stack depth and the number of local slots.
KV_EXPORT int _KvCfg_LowerToSequence(KvCfgBuilder *g, KvCodeUnitMetadata *umd, int *stackdepth, int *nlocalsplus,
                                     KvInstructionSequence *seq) KV_NOEXCEPT;
/// Probe entry: optimises a sequence given by Kavrel code; new sequence object or null.
KV_EXPORT KvObject *_KvCompile_OptimizeCfg(KvObject *seq, KvObject *consts, int nlocals) KV_NOEXCEPT;

// ---- assembler ----
/// New code object for the lowered sequence (modified in place), or null with the error.
KV_EXPORT KvObject *_KvAssemble_BuildCode(KvCodeUnitMetadata *umd, KvObject *const_cache, KvObject *consts,
                                          int maxdepth, KvInstructionSequence *seq, int nlocalsplus,
                                          int code_flags, KvObject *filename) KV_NOEXCEPT;
/// Turns jump targets (instruction indexes) into distances, growing prefixes to a fixed point.
KV_EXPORT int _KvAssemble_ResolveJumpOffsets(KvInstructionSequence *seq) KV_NOEXCEPT;
/// Tuple with each key of the names dict at its index, or null.
KV_EXPORT KvObject *_KvAssemble_NamesTuple(KvObject *names) KV_NOEXCEPT;
/// Fills the slot names tuple and kinds bytes (sized by the caller). 0 or -1.
KV_EXPORT int _KvAssemble_SlotNamesAndKinds(KvCodeUnitMetadata *umd, int code_flags, KvObject *names,
                                            KvObject *kinds) KV_NOEXCEPT;
/// Location table for the sequence (offsets must be set). New bytes, or null.
KV_EXPORT KvObject *_KvAssemble_LocationTable(KvInstructionSequence *seq, int firstlineno) KV_NOEXCEPT;
/// Exception table for the sequence (offsets must be set). New bytes, or null.
KV_EXPORT KvObject *_KvAssemble_ExceptionTable(KvInstructionSequence *seq) KV_NOEXCEPT;

}  // extern "C"

namespace kv {

inline KvCfgInstr *lastInstr(KvBasicBlock *b) { return b->used ? &b->instr[b->used - 1] : nullptr; }

/// Drops the block's NOPs that carry no line of their own; returns how many went.
int removeRedundantNops(KvBasicBlock *b) noexcept;
/// Inserts a copy of `in` at position pos of the block. 0, or -1 with MemoryError.
[[nodiscard]] int insertInstr(KvBasicBlock *b, int pos, const KvCfgInstr &in) noexcept;
/// The largest label of any block in the layout (-1 when none).
int32_t maxLabel(KvBasicBlock *entry) noexcept;

}  // namespace kv
