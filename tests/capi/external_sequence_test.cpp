// tests/capi/external_sequence_test.cpp: instruction sequences built outside the compiler are
// checked before the optimiser or the assembler touches them.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/flowgraph.h"
#include "internal/instruction_sequence.h"
#include "internal/opcode.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// Appends each pair as opcode and argument, in list order, all with the same source location. The
// caller owns the returned sequence and must release it.
KvInstructionSequence *sequenceOf(std::initializer_list<std::pair<int, int>> instrs) {
    KvInstructionSequence *seq = _KvInstructionSequence_New();
    for (auto [op, arg] : instrs) _KvInstructionSequence_Addop(seq, op, arg, KvSourceLocation{1, 1, 0, 1});
    return seq;
}

// Both name fields are strings, and the five tables from consts to freevars are empty dicts. That
// emptiness is what puts constant index 5 and local index 3 out of range in the cases below.
KvObject *metadata() {
    return Kv_BuildValue("{s:s,s:s,s:{},s:{},s:{},s:{},s:{},s:i}", "name", "f", "qualname", "f", "consts", "names",
                         "varnames", "cellvars", "freevars", "firstlineno", 1);
}

TEST(ExternalSequence, BadRecordsAreValueErrors) {
    using namespace kv;
    KvObject *addop = nullptr;
    KvObject *seqObj = reinterpret_cast<KvObject *>(_KvInstructionSequence_New());
    addop = KvObject_GetAttrString(seqObj, "addop");
    // A fatal check, because the loop below calls through this pointer.
    ASSERT_NE(addop, nullptr) << pendingMessage();
    for (int op : {int(Op::BINARY_OP_ADD_INT), 120, 400}) {
        KvObject *r = KvObject_CallFunction(addop, "iiiiii", op, 0, 1, 0, 1, 1);
        EXPECT_EQ(r, nullptr) << op;
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text.
        EXPECT_EQ(pendingMessage().rfind("ValueError: invalid instruction", 0), 0u) << op;
    }
    Kv_DECREF(addop);
    Kv_DECREF(seqObj);

    KvObject *filename = KvUnicode_FromString("<seq>");
    // A sequence with a label map whose label 7 was never placed (label 1 was).
    KvInstructionSequence *labelled = sequenceOf({{Op::LOAD_SMALL_INT, 1}, {Op::POP_JUMP_IF_FALSE, 7}});
    // Placed after two instructions and before the return, so the sequence has a label map while
    // the jump's label 7 stays unresolved.
    _KvInstructionSequence_PlaceLabel(labelled, 1);
    _KvInstructionSequence_Addop(labelled, Op::RETURN_VALUE, 0, KvSourceLocation{1, 1, 0, 1});
    const std::string constant = "ValueError: LOAD_CONST index 5 is out of range for consts (len=0)";
    struct Case {
        KvInstructionSequence *seq;
        std::string message;          // the start of the assembler's error
        std::string optimizerMessage;  // the start of the optimiser's
    } cases[] = {
        {sequenceOf({{Op::LOAD_CONST, 5}, {Op::RETURN_VALUE, 0}}), constant, constant},
        {sequenceOf({{Op::LOAD_FAST, 3}, {Op::RETURN_VALUE, 0}}), "ValueError: instruction 0: local index 3",
         "ValueError: instruction"},
        // Without a label map a jump's argument is an instruction index.
        {sequenceOf({{Op::LOAD_SMALL_INT, 1}, {Op::POP_JUMP_IF_FALSE, 7}, {Op::RETURN_VALUE, 0}}),
         "ValueError: instruction 1: jump target 7 is past the end", "ValueError: instruction"},
        {labelled, "ValueError: instruction 1: label 7 is not placed", "ValueError: instruction"},
    };
    // Both entry points get the same sequence object, so it has to outlive the failed assembly.
    // The loop releases every sequence, including labelled, which therefore has no release of its
    // own.
    for (Case &c : cases) {
        KvObject *meta = metadata();
        EXPECT_EQ(_KvCompile_Assemble(meta, filename, reinterpret_cast<KvObject *>(c.seq)), nullptr);
        EXPECT_EQ(pendingMessage().rfind(c.message, 0), 0u) << c.message;
        // Empty like the metadata's consts, so LOAD_CONST 5 gives the same len=0 message from the
        // optimiser.
        KvObject *consts = KvList_New(0);
        EXPECT_EQ(_KvCompile_OptimizeCfg(reinterpret_cast<KvObject *>(c.seq), consts, 0), nullptr);
        EXPECT_EQ(pendingMessage().rfind(c.optimizerMessage, 0), 0u) << c.message;
        Kv_DECREF(consts);
        Kv_DECREF(meta);
        Kv_DECREF(reinterpret_cast<KvObject *>(c.seq));
    }
    // A sound sequence still assembles.
    KvInstructionSequence *ok = sequenceOf({{Op::LOAD_SMALL_INT, 1}, {Op::RETURN_VALUE, 0}});
    KvObject *meta = metadata();
    KvObject *code = _KvCompile_Assemble(meta, filename, reinterpret_cast<KvObject *>(ok));
    EXPECT_NE(code, nullptr) << pendingMessage() << " (assembling a sound sequence)";
    // EXPECT_NE lets the test continue after a failure, so code may be null here and needs the
    // null-tolerant release.
    Kv_XDECREF(code);
    Kv_DECREF(meta);
    Kv_DECREF(reinterpret_cast<KvObject *>(ok));
    Kv_DECREF(filename);
}

}  // namespace
