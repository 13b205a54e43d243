// Include/internal/opcode.h: the instruction set as the compiler, the assembler and the
// evaluation loop see it. The numbers, names, caches, flags and stack effects come from
// Kavrel/bytecodes.kvb through tools/gen_opcodes.cpp; this header adds the exported tables'
// declarations and the few predicates the back end shares, so no two passes can define
// "jump" or "instruction size" differently.
#pragma once

#include <stdint.h>

#include "kvport.h"
#include "tolvane/compile.h"
#include "opcode_ids.h"  // generated into build/generated

/// One record of `_KvOpcode_opcode_metadata`.
struct KvOpcodeMetadata {
    uint8_t valid_entry;   // 1 for every named opcode
    uint8_t instr_format;  // the opcode's kind; nothing reads it
    uint32_t flags;        // kv::OpFlag bits
};

KV_BEGIN_DECLS

/// Opcode number to name; null for unassigned numbers. Indexed 0..266.
KV_EXPORT_DATA(const char *const) _KvOpcode_OpName[267];
/// Inline cache units of each base opcode (0 for specialised/instrumented forms).
KV_EXPORT_DATA(const uint8_t) _KvOpcode_Caches[256];
/// Family of each opcode: specialised forms map to their family, the rest to themselves.
KV_EXPORT_DATA(const uint8_t) _KvOpcode_Deopt[256];
/// Assigned byte and property word per opcode 0..266.
KV_EXPORT_DATA(const KvOpcodeMetadata) _KvOpcode_opcode_metadata[267];

/// Items popped / pushed by the opcode with this argument; -1 for an opcode outside
/// 0..266 or unassigned. Pure, sets no error.
KV_EXPORT int _KvOpcode_PoppedCount(int opcode, int oparg) KV_NOEXCEPT;
KV_EXPORT int _KvOpcode_PushedCount(int opcode, int oparg) KV_NOEXCEPT;

// KvCompile_OpcodeStackEffect and KvCompile_OpcodeStackEffectWithJump are in tolvane/compile.h.

KV_END_DECLS

// Further generated tables (exported for the tests and the _opcode module).
KV_BEGIN_DECLS
KV_EXPORT_DATA(const int16_t) _KvOpcode_PseudoTargets[11][4];
KV_EXPORT_DATA(const uint8_t) _KvOpcode_Deinstrument[256];
KV_EXPORT_DATA(const char *const) _KvOpcode_BinaryOpText[];
KV_EXPORT_DATA(const int) _KvOpcode_BinaryOpCount;
KV_EXPORT_DATA(const char *const) _KvOpcode_Intrinsic1Text[];
KV_EXPORT_DATA(const int) _KvOpcode_Intrinsic1Count;
KV_EXPORT_DATA(const char *const) _KvOpcode_Intrinsic2Text[];
KV_EXPORT_DATA(const int) _KvOpcode_Intrinsic2Count;
KV_EXPORT_DATA(const char *const) _KvOpcode_CommonConstantText[];
KV_EXPORT_DATA(const int) _KvOpcode_CommonConstantCount;
KV_EXPORT_DATA(const char *const) _KvOpcode_SpecialMethodText[];
KV_EXPORT_DATA(const int) _KvOpcode_SpecialMethodCount;
KV_EXPORT_DATA(const char *const) _KvOpcode_ResumeKindText[];
KV_EXPORT_DATA(const int) _KvOpcode_ResumeKindCount;
KV_END_DECLS

namespace kv {

/// Property bits of `KvOpcodeMetadata::flags`.
namespace OpFlag {
enum : uint32_t {
    ARG = 0x1,         // uses its argument
    CONST = 0x2,       // argument indexes co_consts
    NAME = 0x4,        // argument refers to co_names
    JUMP = 0x8,        // has a jump target (not set on the block pushes)
    FREE = 0x10,       // argument is a cell or free slot
    LOCAL = 0x20,      // argument is a local slot
    EVAL_BREAK = 0x40  // polls the eval breaker
};
}  // namespace OpFlag

/// The invalid-effect marker of the stack-effect functions.
inline constexpr int kInvalidStackEffect = 2147483647;

inline bool opValid(int op) noexcept {
    return op >= 0 && op < Op::kCount && _KvOpcode_opcode_metadata[op].valid_entry;
}
inline uint32_t opFlags(int op) noexcept {
    return (op >= 0 && op < Op::kCount) ? _KvOpcode_opcode_metadata[op].flags : 0;
}
inline bool opHasArg(int op) noexcept { return opFlags(op) & OpFlag::ARG; }
inline bool opHasConst(int op) noexcept { return opFlags(op) & OpFlag::CONST; }
inline bool opHasName(int op) noexcept { return opFlags(op) & OpFlag::NAME; }
inline bool opHasJump(int op) noexcept { return opFlags(op) & OpFlag::JUMP; }
inline bool opHasFree(int op) noexcept { return opFlags(op) & OpFlag::FREE; }
inline bool opHasLocal(int op) noexcept { return opFlags(op) & OpFlag::LOCAL; }
inline bool opPollsEvalBreaker(int op) noexcept { return opFlags(op) & OpFlag::EVAL_BREAK; }

inline bool opIsPseudo(int op) noexcept { return op >= Op::kMinPseudo && op <= Op::kMaxPseudo; }
/// A specialised form: never emitted, always read back through `_KvOpcode_Deopt`.
inline bool opIsSpecialised(int op) noexcept {
    return op >= 0 && op <= 255 && _KvOpcode_Deopt[op] != op;
}
/// SETUP_CLEANUP, SETUP_FINALLY, SETUP_WITH: their argument is a handler label.
inline bool opIsBlockPush(int op) noexcept {
    return op == Op::SETUP_CLEANUP || op == Op::SETUP_FINALLY || op == Op::SETUP_WITH;
}
/// Its argument names an instruction (label, index or distance by the stage).
inline bool opHasTarget(int op) noexcept { return opHasJump(op) || opIsBlockPush(op); }
inline bool opIsUnconditionalJump(int op) noexcept {
    return op == Op::JUMP_BACKWARD || op == Op::JUMP_BACKWARD_NO_INTERRUPT ||
           op == Op::JUMP_FORWARD || op == Op::JUMP || op == Op::JUMP_NO_INTERRUPT;
}
inline bool opIsScopeExit(int op) noexcept {
    return op == Op::RETURN_VALUE || op == Op::RAISE_VARARGS || op == Op::RERAISE;
}
/// Control never falls through past this instruction.
inline bool opEndsFlow(int op) noexcept { return opIsUnconditionalJump(op) || opIsScopeExit(op); }
/// Jumps and scope exits: the instruction that ends a basic block.
inline bool opIsTerminator(int op) noexcept { return opHasJump(op) || opIsScopeExit(op); }
inline bool opIsConstLoad(int op) noexcept {
    return opHasConst(op) || op == Op::LOAD_SMALL_INT || op == Op::LOAD_COMMON_CONSTANT;
}
inline bool opIsBackwardJump(int op) noexcept {
    return op == Op::JUMP_BACKWARD || op == Op::JUMP_BACKWARD_NO_INTERRUPT;
}

/// Number of EXTENDED_ARG prefixes the argument needs (0-3).
inline int extendedArgCount(int oparg) noexcept {
    return (oparg > 0xFF) + (oparg > 0xFFFF) + (oparg > 0xFFFFFF);
}

/// Code units one real instruction occupies: prefixes, the unit itself, its caches.
inline int instrSize(int op, int oparg) noexcept {
    int caches = (op >= 0 && op <= 255) ? _KvOpcode_Caches[op] : 0;
    return 1 + caches + extendedArgCount(oparg);
}

/// Cache units an instruction found in code carries (its family's, for specialised forms).
inline int cacheUnitsOf(int op) noexcept {
    if (op < 0 || op > 255) return 0;
    int base = _KvOpcode_Deopt[op];
    if (op >= Op::kMinInstrumented && op <= 253 && _KvOpcode_Deinstrument[op])
        base = _KvOpcode_Deinstrument[op];
    return _KvOpcode_Caches[base];
}

}  // namespace kv
