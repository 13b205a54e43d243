// Kavrel/instruction_sequence_check.cpp: validation of instruction sequences that reach the
// optimiser or the assembler from outside the compiler (InstructionSequence.addop, the probe
// entries). The compiler's own sequences are correct by construction; these are not, and a
// bad opcode, index or label must become a ValueError before any pass indexes a table or
// shifts by the argument.

#include "internal/instruction_sequence.h"

#include "Kavrel.h"
#include "internal/opcode.h"

extern "C" int _KvInstructionSequence_ValidateExternal(KvInstructionSequence *seq, Kv_ssize_t nconsts,
                                                       Kv_ssize_t nnames, Kv_ssize_t nlocals,
                                                       Kv_ssize_t ncells) noexcept {
    const int32_t *labels = static_cast<const int32_t *>(seq->label_map.items);
    for (int i = 0; i < seq->used; i++) {
        const KvInstruction *in = kv::seqInstr(seq, i);
        int op = in->opcode;
        int arg = in->oparg;
        if (!kv::opValid(op)) {
            KvErr_Format(KvExc_ValueError, "instruction %d: opcode %d is not assigned", i, op);
            return -1;
        }
        if (kv::opIsSpecialised(op)) {
            KvErr_Format(KvExc_ValueError, "instruction %d: %s is a specialised form", i, _KvOpcode_OpName[op]);
            return -1;
        }
        if (arg < 0) {
            KvErr_Format(KvExc_ValueError, "instruction %d: negative argument %d", i, arg);
            return -1;
        }
        struct {
            bool applies;
            Kv_ssize_t limit;
            const char *what;
        } checks[] = {
            {kv::opHasConst(op) && nconsts >= 0, nconsts, "constant"},
            {kv::opHasName(op) && nnames >= 0, nnames, "name"},
            {kv::opHasLocal(op) && nlocals >= 0, nlocals, "local"},
            {kv::opHasFree(op) && ncells >= 0, ncells, "cell"},
        };
        for (const auto &c : checks) {
            // Name arguments of the attribute and global loads carry flag bits below the index.
            Kv_ssize_t index = arg;
            if (c.applies && (op == kv::Op::LOAD_ATTR || op == kv::Op::LOAD_GLOBAL || op == kv::Op::LOAD_SUPER_ATTR))
                index = op == kv::Op::LOAD_SUPER_ATTR ? arg >> 2 : arg >> 1;
            if (c.applies && index >= c.limit) {
                if (op == kv::Op::LOAD_CONST)  // the optimiser's own words for the same fault
                    KvErr_Format(KvExc_ValueError, "LOAD_CONST index %d is out of range for consts (len=%zd)", arg,
                                 c.limit);
                else
                    KvErr_Format(KvExc_ValueError, "instruction %d: %s index %zd out of range", i, c.what, index);
                return -1;
            }
        }
        if (kv::opHasTarget(op)) {
            // Without a label map the arguments already are instruction indexes (a sequence
            // read back, or built by hand without labels); one past the end is the end label.
            bool placed = labels == nullptr ? arg <= seq->used
                                            : arg < seq->label_map_size && labels[arg] >= 0 && labels[arg] <= seq->used;
            if (!placed) {
                if (labels == nullptr)
                    KvErr_Format(KvExc_ValueError, "instruction %d: jump target %d is past the end", i, arg);
                else
                    KvErr_Format(KvExc_ValueError, "instruction %d: label %d is not placed", i, arg);
                return -1;
            }
        }
    }
    return 0;
}
