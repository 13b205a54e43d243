// tests/capi/code_test.cpp: the instruction set tables and stack effects, the location
// and exception table formats (exact bytes and reading back), instruction sequences, the
// flow-graph back end from a hand-built sequence to a disassembled code object, and code
// object construction and validation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "codeobject.h"
#include "disasm.h"
#include "internal/code.h"
#include "internal/flowgraph.h"
#include "internal/instruction_sequence.h"
#include "internal/opcode.h"
#include "internal/ref.h"
#include "test_support.h"

using kv::Op::Id;
namespace Op = kv::Op;

namespace {

// ---- helpers ----

KvObject *bytesOf(const std::vector<uint8_t> &b) {
    // The caller owns the returned object and has to release it. An empty vector works too: the
    // size is then 0, so the pointer from data() is not read for content.
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data()), static_cast<Kv_ssize_t>(b.size()));
}

// Copies the payload out so that expected bytes can be compared as vectors, which gtest prints
// element by element on a mismatch. The reference stays with the caller. AS_STRING and GET_SIZE
// are the unchecked accessors, so the argument must be a bytes object and not null.
std::vector<uint8_t> toVector(KvObject *bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(bytes));
    return std::vector<uint8_t>(p, p + KvBytes_GET_SIZE(bytes));
}

// Encodes several groups with one writer, each group being line, end line, column, end column and
// units. The writer carries its current line from one group to the next and stores lines as
// differences from it, so the groups have to be in code order and currentLine has to equal the
// first line number later given to the reader or the code object.
std::vector<uint8_t> locationBytes(int currentLine, std::vector<std::vector<int>> groups) {
    kv::LocationWriter w;
    w.currentLine = currentLine;
    // EXPECT is used because the ASSERT macros contain a plain return and therefore do not compile
    // in a function that returns a value. A failed write is reported and the loop goes on.
    for (auto &g : groups) EXPECT_EQ(w.writeEntries(g[0], g[1], g[2], g[3], g[4]), 0);
    return std::vector<uint8_t>(w.out.data, w.out.data + w.out.size);
}

// Builds a tuple of new strings. SET_ITEM takes over the reference made by FromString, so nothing
// is released in the loop, and the caller owns only the tuple.
KvObject *names(std::initializer_list<const char *> items) {
    KvObject *t = KvTuple_New(static_cast<Kv_ssize_t>(items.size()));
    Kv_ssize_t i = 0;
    for (const char *s : items) KvTuple_SET_ITEM(t, i++, KvUnicode_FromString(s));
    return t;
}

// Maps each name to its position, the shape in which the compile unit's metadata keeps its name
// tables: {"x", "i"} gives {'x': 0, 'i': 1}. A repeated name would keep its last index and leave a
// gap, so callers pass distinct names.
KvObject *indexDict(std::initializer_list<const char *> items) {
    KvObject *d = KvDict_New();
    long i = 0;
    for (const char *s : items) {
        KvObject *k = KvUnicode_FromString(s), *v = KvLong_FromLong(i++);
        KvDict_SetItem(d, k, v);
        // Unlike the tuple setter above, the dict insert takes references of its own, so the two
        // made here are dropped again.
        Kv_DECREF(k);
        Kv_DECREF(v);
    }
    // A new reference goes to the caller; the unit built from these dicts releases them in its
    // destructor.
    return d;
}

// ---- instruction set ----

TEST(OpcodeTable, StackEffectsFollowTheTables) {
    // kInvalid is the result when an opcode has no effect to report. It is kept apart from the
    // count marker -1: popped and pushed can be valid while the effect is not, as for the
    // specialised opcodes in the table.
    const int kInvalid = kv::kInvalidStackEffect;
    struct Case {
        // The effect is pushed minus popped. CALL 2 pops the two arguments plus two more entries
        // and pushes one result: 1 - 4 = -3. UNPACK_EX 0x0102 has 2 in the low byte and 1 in the
        // high byte, so it pushes 2 + 1 + 1 = 4 for the one value popped, effect 3. An odd
        // LOAD_ATTR or LOAD_GLOBAL argument asks for one extra push, hence 2 pushed for argument 5
        // but 1 for argument 4.
        int op, arg, popped, pushed, effect;
    } cases[] = {
        {Op::NOP, 0, 0, 0, 0},
        {Op::CALL, 2, 4, 1, -3},
        {Op::CALL_KW, 2, 5, 1, -4},
        {Op::BUILD_MAP, 3, 6, 1, -5},
        {Op::LOAD_ATTR, 5, 1, 2, 1},
        {Op::LOAD_ATTR, 4, 1, 1, 0},
        {Op::LOAD_GLOBAL, 1, 0, 2, 2},
        {Op::UNPACK_EX, 0x0102, 1, 4, 3},
        {Op::BUILD_INTERPOLATION, 1, 3, 1, -2},
        {Op::DICT_MERGE, 1, 5, 4, -1},
        {Op::RESUME, 0, 0, 0, 0},
        {Op::ENTER_EXECUTOR, 0, 0, 0, 0},
        {Op::TRACE_RECORD, 0, 0, 0, 0},
        {Op::ULMAR_PIPE, 0, 2, 1, -1},
        {Op::CALL_KV_EXACT_ARGS, 1, 3, 0, kInvalid},  // specialised: no effect of its own
        {Op::BINARY_OP_INPLACE_ADD_UNICODE, 0, 2, 1, kInvalid},
        {118, 0, -1, -1, kInvalid},
        {232, 0, -1, -1, kInvalid},
        {267, 0, -1, -1, kInvalid},
        {-1, 0, -1, -1, kInvalid},
        {Op::JUMP, 3, 0, 0, 0},
        {Op::LOAD_CLOSURE, 0, 0, 1, 1},
        // Counts past the int range are no counts: a huge argument makes the effect invalid.
        {Op::CALL, 2147483645, 2147483647, 1, -2147483646},
        {Op::CALL, 2147483647, -1, 1, kInvalid},
        {Op::BUILD_MAP, 1073741824, -1, 1, kInvalid},
        // A negative argument gives counts like any other; only -1 marks no count.
        {Op::BUILD_MAP, -1, -2, 1, 3},
        {Op::BUILD_TUPLE, -3, -3, 1, 4},
        {Op::BUILD_TUPLE, -1, -1, 1, kInvalid},
        {Op::BUILD_MAP, -1073741825, -1, 1, kInvalid},
        {Op::BUILD_TUPLE, -2147483647 - 1, -2147483647 - 1, 1, kInvalid},  // 1 - INT_MIN is past an int
    };
    // The three functions are checked against one row so that they cannot drift apart. At the
    // edge, CALL 2147483645 pops exactly 2147483647 and still has an effect, while two more
    // arguments overflow the count. BUILD_TUPLE -1 really computes a count of -1, which cannot be
    // told from the marker, so its effect is invalid although -3 works.
    for (const Case &c : cases) {
        SCOPED_TRACE("opcode " + std::to_string(c.op));
        EXPECT_EQ(_KvOpcode_PoppedCount(c.op, c.arg), c.popped);
        EXPECT_EQ(_KvOpcode_PushedCount(c.op, c.arg), c.pushed);
        EXPECT_EQ(KvCompile_OpcodeStackEffect(c.op, c.arg), c.effect);
    }
    // A block push changes the depth only on the way into its handler.
    EXPECT_EQ(KvCompile_OpcodeStackEffectWithJump(Op::SETUP_CLEANUP, 0, 0), 0);
    // The last argument picks the path: 0 is the fall-through, 1 the jump and -1 the larger of
    // both. For SETUP_CLEANUP the paths give 0 and 2, so -1 gives 2.
    EXPECT_EQ(KvCompile_OpcodeStackEffectWithJump(Op::SETUP_CLEANUP, 0, 1), 2);
    EXPECT_EQ(KvCompile_OpcodeStackEffectWithJump(Op::SETUP_CLEANUP, 0, -1), 2);
    EXPECT_EQ(KvCompile_OpcodeStackEffectWithJump(Op::SETUP_FINALLY, 0, 0), 0);
    // The variant without a path argument reports the handler side of a block push, so the result
    // is 1 here and not 0.
    EXPECT_EQ(KvCompile_OpcodeStackEffect(Op::SETUP_WITH, 0), 1);
}

// Ties hand-picked table entries to opcode numbers. Numbers without an opcode have a null name, so
// code that prints names has to test for null before using the pointer.
TEST(OpcodeTable, NamesCachesFamiliesAndFlags) {
    EXPECT_STREQ(_KvOpcode_OpName[Op::LOAD_CONST], "LOAD_CONST");
    EXPECT_STREQ(_KvOpcode_OpName[18], "ULMAR_PIPE");
    EXPECT_STREQ(_KvOpcode_OpName[266], "STORE_FAST_MAYBE_NULL");
    EXPECT_EQ(_KvOpcode_OpName[118], nullptr);
    EXPECT_EQ(_KvOpcode_OpName[219], nullptr);
    // Cache sizes are in code units and exclude the instruction itself: a LOAD_ATTR takes 1 + 9 =
    // 10 units in the code.
    EXPECT_EQ(_KvOpcode_Caches[Op::LOAD_ATTR], 9);
    EXPECT_EQ(_KvOpcode_Caches[Op::BINARY_OP], 5);
    // A specialised opcode has no cache size of its own in this table. Code that steps over
    // instructions must first map the opcode through the Deopt table, here to CALL, and then look
    // up the size, or it would land inside the caches.
    EXPECT_EQ(_KvOpcode_Caches[Op::CALL_KV_EXACT_ARGS], 0);
    EXPECT_EQ(_KvOpcode_Deopt[Op::CALL_KV_EXACT_ARGS], Op::CALL);
    EXPECT_EQ(_KvOpcode_Deopt[Op::BINARY_OP_INPLACE_ADD_UNICODE], Op::BINARY_OP);
    // An instrumented opcode is not mapped to its plain form by this table. It maps to itself, as
    // does number 120 in the next check.
    EXPECT_EQ(_KvOpcode_Deopt[Op::INSTRUMENTED_CALL], Op::INSTRUMENTED_CALL);
    EXPECT_EQ(_KvOpcode_Deopt[120], 120);
    int assigned = 0;
    for (int op = 0; op < Op::kCount; ++op) assigned += _KvOpcode_opcode_metadata[op].valid_entry;
    // The loop counts the entries marked valid, 267 - 10 - 14 = 243. Adding or removing an opcode
    // changes this sum, so the figure has to be changed along with the tables.
    EXPECT_EQ(assigned, 267 - 10 - 14);
    EXPECT_EQ(_KvOpcode_opcode_metadata[Op::LOAD_CONST].flags, kv::OpFlag::ARG | kv::OpFlag::CONST);
    EXPECT_EQ(_KvOpcode_opcode_metadata[Op::JUMP_BACKWARD].flags,
              kv::OpFlag::ARG | kv::OpFlag::JUMP | kv::OpFlag::EVAL_BREAK);
    EXPECT_FALSE(kv::opHasJump(Op::SETUP_FINALLY));  // block pushes are tested by number
    EXPECT_TRUE(kv::opHasTarget(Op::SETUP_FINALLY));
}

// An instruction takes one unit, plus one for each further byte its argument needs, plus its
// caches. LOAD_ATTR 300 does not fit in one byte, so it takes 1 prefix + 1 + 9 caches = 11. The
// LOAD_FAST rows sit on both sides of each byte limit: 255 and 256, 65535 and 65536, 16777215 and
// 16777216.
TEST(OpcodeTable, InstructionSizeGrowsWithExtendedArgs) {
    struct Case {
        int op, arg, size;
    } cases[] = {
        {Op::NOP, 0, 1},           {Op::LOAD_FAST, 255, 1},      {Op::LOAD_FAST, 256, 2},
        {Op::LOAD_FAST, 65535, 2}, {Op::LOAD_FAST, 65536, 3},    {Op::LOAD_FAST, 16777215, 3},
        {Op::LOAD_FAST, 16777216, 4}, {Op::LOAD_ATTR, 300, 11},  {Op::JUMP_BACKWARD, 2, 2},
    };
    for (const Case &c : cases) EXPECT_EQ(kv::instrSize(c.op, c.arg), c.size) << c.op << " " << c.arg;
}

// ---- location and exception tables ----

TEST(LocationTable, WriterProducesTheDocumentedBytes) {
    // The first byte of an entry is 0x80 plus the form number times 8 plus units - 1. Short form:
    // column 4 is below 8, so the form is 0, and the second byte is 4 * 16 + (10 - 4) = 0x46.
    // One-line form: a step of one line is form 11, so 0x80 + 0x58 + 1 = 0xD9 for two units,
    // followed by both columns as plain bytes.
    struct Case {
        const char *what;
        int currentLine;
        std::vector<int> group;  // line, end line, column, end column, units
        // Columns in the long form are stored plus one, which leaves 0 free for an absent column:
        // column 200 becomes 201 = 3 * 64 + 9, so 0x49, 0x03. One entry covers at most eight
        // units, so 20 units without a location split into 8 + 8 + 4, giving 0xFF, 0xFF, 0xFB.
        std::vector<uint8_t> bytes;
        // An entry with a location moves the writer to its start line, even backwards (10 to 7).
        // An entry without a location leaves the line alone, so the next difference is still taken
        // from the last real line.
        int lineAfter;
    } cases[] = {
        {"short form", 10, {10, 10, 4, 10, 1}, {0x80, 0x46}, 10},
        {"one-line form", 10, {11, 11, 4, 90, 2}, {0xD9, 0x04, 0x5A}, 11},
        {"long form", 10, {7, 9, 4, 5, 1}, {0xF0, 0x07, 0x02, 0x05, 0x06}, 7},
        {"no location", 10, {-1, -1, -1, -1, 3}, {0xFA}, 10},
        {"no location, split", 10, {-1, -1, -1, -1, 20}, {0xFF, 0xFF, 0xFB}, 10},
        {"no columns", 10, {80, 80, -1, -1, 1}, {0xE8, 0x4C, 0x02}, 80},
        {"long column", 10, {10, 10, 200, 210, 1}, {0xF0, 0x00, 0x00, 0x49, 0x03, 0x53, 0x03}, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kv::LocationWriter w;
        // The starting line has to be set before the first write, since the first entry is encoded
        // as a difference from it.
        w.currentLine = c.currentLine;
        ASSERT_EQ(w.writeEntries(c.group[0], c.group[1], c.group[2], c.group[3], c.group[4]), 0);
        EXPECT_EQ(std::vector<uint8_t>(w.out.data, w.out.data + w.out.size), c.bytes);
        EXPECT_EQ(w.currentLine, c.lineAfter);
    }
}

// Checks the reader against tables made by the writer. The five groups cover 2, 1, 1, 3 and 2
// units. A unit is two bytes, so the byte ranges are 0-4, 4-6, 6-8, 8-14 and 14-18.
TEST(LocationTable, ReadersWalkBothWaysAndDecodePositions) {
    // Lines 3, 3 (no location in between), 4, then a long form with columns.
    std::vector<uint8_t> t = locationBytes(3, {{3, 3, 0, 5, 2},
                                               {-1, -1, -1, -1, 1},
                                               {3, 3, 6, 8, 1},
                                               {4, 4, 1, 2, 3},
                                               {9, 12, -1, 7, 2}});
    KvLineTableCursor c;
    // After initialisation the cursor stands in front of the first entry, so there is no line to
    // report yet and the result is -1. The line passed here must be the one the table was written
    // from.
    EXPECT_EQ(_KvLineTable_InitAddressRange(t.data(), static_cast<Kv_ssize_t>(t.size()), 3, &c), -1);
    struct Probe {
        // The offsets are in bytes. The probes share one cursor and run to the end, then step back
        // to 6 and 0, so the line has to be rebuilt correctly when differences are undone. Offset
        // 18 is the end of the last range and already outside, which gives -1, and the cursor
        // still has to find its way back from there.
        int offset, line;
    } probes[] = {{0, 3}, {2, 3}, {4, -1}, {6, 3}, {8, 4}, {12, 4}, {14, 9}, {16, 9}, {18, -1}, {6, 3}, {0, 3}};
    for (const Probe &p : probes) EXPECT_EQ(_KvCode_CheckLineNumber(p.offset, &c), p.line) << "offset " << p.offset;

    // Full decode of each entry while walking forward.
    KvLineTableCursor w;
    // A second cursor is needed, since the probes above have moved the first one.
    _KvLineTable_InitAddressRange(t.data(), static_cast<Kv_ssize_t>(t.size()), 3, &w);
    std::vector<std::vector<int>> seen;
    // The call moves to the next entry and returns 0 once the table is used up, so the body runs
    // once per entry. Decoding reads the current entry without moving on, which is why range_start
    // and range_end still belong to it.
    while (_KvLineTable_NextAddressRange(&w)) {
        KvCodePosition pos;
        ASSERT_EQ(_KvLineTable_DecodeCurrent(&w, &pos), 1);
        seen.push_back({w.range_start, w.range_end, pos.line, pos.end_line, pos.column, pos.end_column});
    }
    std::vector<std::vector<int>> expected = {
        {0, 4, 3, 3, 0, 5}, {4, 6, -1, -1, -1, -1}, {6, 8, 3, 3, 6, 8}, {8, 14, 4, 4, 1, 2}, {14, 18, 9, 12, -1, 7}};
    EXPECT_EQ(seen, expected);

    // With a length of 0 the cursor never reaches an entry. Decoding then returns 0 but still
    // fills the position with -1, so a caller that ignores the result does not read uninitialised
    // fields.
    KvLineTableCursor empty;
    _KvLineTable_InitAddressRange(t.data(), 0, 1, &empty);
    KvCodePosition none;
    EXPECT_EQ(_KvCode_CheckLineNumber(0, &empty), -1);
    EXPECT_EQ(_KvLineTable_DecodeCurrent(&empty, &none), 0);
    EXPECT_EQ(none.line, -1);
}

TEST(LocationTable, StrippingColumnsKeepsLines) {
    std::vector<uint8_t> t = locationBytes(5, {{5, 5, 1, 4, 1}, {-1, -1, -1, -1, 2}, {7, 7, 0, 3, 1}, {2, 4, 1, 1, 1}});
    KvObject *table = bytesOf(t);
    // The result is a new bytes object and the input stays as it was, so both are released.
    KvObject *stripped = _KvLineTable_StripColumns(table);
    ASSERT_NE(stripped, nullptr);
    EXPECT_EQ(toVector(stripped), (std::vector<uint8_t>{0xE8, 0x00, 0xF9, 0xE8, 0x04, 0xE8, 0x0B}));
    Kv_DECREF(stripped);
    Kv_DECREF(table);
}

// The arguments after the writer are start, end, target, stack depth at the handler and the lasti
// flag. Start and length are stored rather than start and end: 10 to 14 becomes 0x8A (10 with the
// entry-start bit 0x80) and 4.
TEST(ExceptionTable, EntriesRoundTrip) {
    kv::TableWriter w;
    ASSERT_EQ(kv::writeExceptionEntry(w, 10, 14, 30, 3, 1), 0);
    // The last byte joins depth and flag. The depth is lowered by one for the exception and by one
    // more if lasti is pushed, then doubled with the flag added: (3 - 1 - 1) * 2 + 1 = 3.
    EXPECT_EQ(std::vector<uint8_t>(w.data, w.data + w.size), (std::vector<uint8_t>{0x8A, 0x04, 0x1E, 0x03}));
    kv::TableWriter big;
    ASSERT_EQ(kv::writeExceptionEntry(big, 100, 101, 5000, 1, 0), 0);
    ASSERT_EQ(kv::writeExceptionEntry(big, 300000, 300010, 70000000, 4, 1), 0);
    // Here the six-bit groups run highest first, unlike the location table. 100 = 1 * 64 + 36, so
    // the first byte is 1 with the entry-start bit 0x80 and the continuation bit 0x40, giving
    // 0xC1, and the second is 36 = 0x24.
    EXPECT_EQ(big.data[0], 0xC1);
    EXPECT_EQ(big.data[1], 0x24);
    struct Probe {
        // Ranges include their start and exclude their end, so 100 is found and 101 is not. The
        // depth read back is the lowered one: an entry written with depth 4 and lasti 1 returns 4
        // - 1 - 1 = 2.
        int index, found, start, end, target, depth, lasti;
    } probes[] = {{99, 0, 0, 0, 0, 0, 0},           {100, 1, 100, 101, 5000, 0, 0},
                  {101, 0, 0, 0, 0, 0, 0},          {300009, 1, 300000, 300010, 70000000, 2, 1},
                  {300010, 0, 0, 0, 0, 0, 0}};
    for (const Probe &p : probes) {
        KvExceptionTableEntry e{};
        EXPECT_EQ(_KvExceptionTable_Find(big.data, big.size, p.index, &e), p.found) << p.index;
        // Without a match the entry has no meaning, so its fields are compared only for probes
        // that are found.
        if (!p.found) continue;
        EXPECT_EQ(e.start, p.start);
        EXPECT_EQ(e.end, p.end);
        EXPECT_EQ(e.target, p.target);
        EXPECT_EQ(e.depth, p.depth);
        EXPECT_EQ(e.lasti, p.lasti);
    }
}

// ---- instruction sequences ----

TEST(InstructionSequence, LabelsResolveAndFollowInsertions) {
    // Follows labels through their life: an id is handed out, placed at the index of the next
    // instruction to be added, moved along by insertions and at last written into the jumps. The
    // id and the place are separate, so a jump may name a label before or after it is placed.
    KvInstructionSequence *seq = _KvInstructionSequence_New();
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(_KvInstructionSequence_NewLabel(seq), 1);
    EXPECT_EQ(_KvInstructionSequence_NewLabel(seq), 2);
    // Label 5 was not handed out by NewLabel; placing it simply grows the map far enough. Slots
    // that come into being on the way, such as 4, hold the unplaced marker. Label 5 itself gets 0
    // because the sequence is still empty.
    ASSERT_EQ(_KvInstructionSequence_PlaceLabel(seq, 5), 0);
    EXPECT_EQ(seq->label_map.allocated, 10);
    auto *map = static_cast<int32_t *>(seq->label_map.items);
    EXPECT_EQ(map[4], kvLabelUnplaced);
    EXPECT_EQ(map[5], 0);
    KvSourceLocation loc{1, 1, 0, 1};
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, Op::NOP, 0, loc), 0);
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, Op::NOP, 0, loc), 0);
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, Op::NOP, 0, loc), 0);
    // Three instructions exist now, so label 2 is placed at index 3, which the next added
    // instruction, the first JUMP, will take.
    ASSERT_EQ(_KvInstructionSequence_PlaceLabel(seq, 2), 0);
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, Op::JUMP, 5, loc), 0);
    ASSERT_EQ(_KvInstructionSequence_Addop(seq, Op::JUMP, 2, loc), 0);
    // Inserting at index 0 shifts the instructions and must shift placed labels by the same
    // amount, or jumps would land one instruction early: label 5 goes from 0 to 1 and label 2 from
    // 3 to 4.
    ASSERT_EQ(_KvInstructionSequence_InsertAt(seq, 0, Op::RESUME, 0, kvNoLocation), 0);
    EXPECT_EQ(map = static_cast<int32_t *>(seq->label_map.items), map);
    EXPECT_EQ(map[5], 1);
    EXPECT_EQ(map[2], 4);
    EXPECT_EQ(_KvInstructionSequence_PlaceLabel(seq, -1), -1);
    // rfind with position 0 tests for a prefix. Only the exception type is fixed here, so the
    // wording of the message may change.
    EXPECT_EQ(kvtest::pendingMessage().rfind("ValueError", 0), 0u);

    // From here on, jump arguments are instruction indexes and the label map is empty. JUMP 5 has
    // become JUMP 1, the first NOP behind RESUME, and JUMP 2 has become JUMP 4, itself the index
    // of the first JUMP.
    _KvInstructionSequence_ResolveLabels(seq);
    EXPECT_EQ(seq->label_map_size, 0);
    EXPECT_EQ(kvtest::joined(kvtest::listing(seq)), "RESUME 0\nNOP\nNOP\nNOP\nJUMP 1\nJUMP 4\n");
    Kv_DECREF(reinterpret_cast<KvObject *>(seq));
}

// Uses the same sequence through its Kavrel-level methods. The addop arguments are opcode, oparg,
// line, end line, column and end column.
TEST(InstructionSequence, MethodsAndNestedSequences) {
    KvObject *type = reinterpret_cast<KvObject *>(&_KvInstructionSequence_Type);
    KvInstructionSequence *probe = _KvInstructionSequence_New();  // readies the type
    ASSERT_NE(probe, nullptr);
    KvObject *seq = KvObject_CallNoArgs(type);
    ASSERT_NE(seq, nullptr) << kvtest::pendingMessage();
    // NOP takes no argument, so the 7 given here is listed as None below, while LOAD_CONST, which
    // takes one, lists its 7.
    KvObject *r = KvObject_CallMethod(seq, "addop", "iiiiii", Op::NOP, 7, 1, 1, 0, 4);
    ASSERT_EQ(r, Kv_None) << kvtest::pendingMessage();
    Kv_DECREF(r);
    r = KvObject_CallMethod(seq, "addop", "iiiiii", Op::LOAD_CONST, 7, 2, 3, 4, 5);
    Kv_XDECREF(r);
    KvObject *lines = KvObject_CallMethod(seq, "get_instructions", nullptr);
    EXPECT_EQ(kvtest::repr(lines), "[(26, None, 1, 1, 0, 4), (79, 7, 2, 3, 4, 5)]");
    Kv_XDECREF(lines);

    // Both lists are kept alive until they have been compared. If the first were released earlier,
    // the second could be created at the same address and the check for two different objects
    // would fail.
    KvObject *n1 = KvObject_CallMethod(seq, "get_nested", nullptr);
    KvObject *n2 = KvObject_CallMethod(seq, "get_nested", nullptr);
    EXPECT_NE(n1, n2);  // fresh empty lists while there is none
    Kv_XDECREF(n1);
    Kv_XDECREF(n2);
    // Adding the first nested sequence creates the list that the object stores, so from now on
    // both calls return that same list, and changes made through it are seen by later callers.
    r = KvObject_CallMethod(seq, "add_nested", "O", reinterpret_cast<KvObject *>(probe));
    Kv_XDECREF(r);
    n1 = KvObject_CallMethod(seq, "get_nested", nullptr);
    n2 = KvObject_CallMethod(seq, "get_nested", nullptr);
    EXPECT_EQ(n1, n2);
    Kv_XDECREF(n1);
    Kv_XDECREF(n2);
    EXPECT_EQ(KvObject_CallMethod(seq, "add_nested", "i", 3), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: expected an instruction sequence, not int");
    // The opcode is passed as a 64-bit value so that it reaches addop unshortened; 1 << 40 has to
    // be refused with an error and not cut down to an int.
    EXPECT_EQ(KvObject_CallMethod(seq, "addop", "Liiiii", 1LL << 40, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "OverflowError: Kavrel int too large to convert to C int");
    KvObject *args = Kv_BuildValue("(i)", 1);
    EXPECT_EQ(KvObject_Call(type, args, nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: InstructionSequenceType() takes no positional arguments");
    Kv_DECREF(args);
    Kv_DECREF(seq);
    Kv_DECREF(reinterpret_cast<KvObject *>(probe));
}

// ---- back end: sequence -> graph -> code object ----

struct Unit {
    // A unit holds everything the back end takes as input, so that a test only lists instructions.
    // The metadata holds names and index dicts, consts is the list of constants in LOAD_CONST
    // order, and cache is a dict handed to both the optimiser and the assembler. The destructor
    // owns one reference to each.
    KvCodeUnitMetadata md{};
    KvObject *consts = nullptr;
    KvObject *cache = nullptr;
    KvInstructionSequence *seq = nullptr;

    Unit(std::initializer_list<const char *> varnames, std::initializer_list<const char *> cellvars,
         std::initializer_list<const char *> freevars, std::initializer_list<const char *> globals) {
        md.name = KvUnicode_FromString("f");
        md.qualname = KvUnicode_FromString("f");
        md.consts = KvDict_New();
        md.names = indexDict(globals);
        md.varnames = indexDict(varnames);
        md.cellvars = indexDict(cellvars);
        KvObject *fv = KvDict_New();
        // Free variables are numbered on from the cells, since LOAD_DEREF uses one index range for
        // both. With cellvars {"x", "c"} and freevars {"fv"}, the indexes are x 0, c 1 and fv 2.
        long i = static_cast<long>(cellvars.size());
        for (const char *s : freevars) {
            KvObject *k = KvUnicode_FromString(s), *v = KvLong_FromLong(i++);
            KvDict_SetItem(fv, k, v);
            Kv_DECREF(k);
            Kv_DECREF(v);
        }
        md.freevars = fv;
        md.firstlineno = 1;
        consts = KvList_New(0);
        cache = KvDict_New();
        seq = _KvInstructionSequence_New();
    }
    // The null-tolerant release is used throughout, because the constructor does not check its
    // allocations and a member may be null after a failure.
    ~Unit() {
        Kv_XDECREF(md.name);
        Kv_XDECREF(md.qualname);
        Kv_XDECREF(md.consts);
        Kv_XDECREF(md.names);
        Kv_XDECREF(md.varnames);
        Kv_XDECREF(md.cellvars);
        Kv_XDECREF(md.freevars);
        Kv_XDECREF(consts);
        Kv_XDECREF(cache);
        Kv_XDECREF(reinterpret_cast<KvObject *>(seq));
    }
    // Returns the index to use as a LOAD_CONST argument. Nothing is looked up, so an equal
    // constant added twice gets two indexes. The list holds its own reference, which is why the
    // caller's can be dropped and a call such as u.constant(KvLong_FromLong(256)) does not leak.
    int constant(KvObject *o) {  // consumes o
        KvList_Append(consts, o);
        Kv_DECREF(o);
        return static_cast<int>(KvList_GET_SIZE(consts) - 1);
    }
    // An ASSERT in a helper returns only from the helper. The failure is recorded, but the calling
    // test goes on and adds its next instruction.
    void op(int opcode, int arg = 0, int line = 1) {
        ASSERT_EQ(_KvInstructionSequence_Addop(seq, opcode, arg, KvSourceLocation{line, line, 0, 1}), 0);
    }
    // A label refers to the instruction added after it, so this call has to come before the op it
    // names.
    void label(int l) { ASSERT_EQ(_KvInstructionSequence_PlaceLabel(seq, l), 0); }

    /// The whole back end; null with the error set on failure.
    KvCodeObj *assemble(int nparams = 0, int flags = 0, int *depthOut = nullptr) {
        // The steps depend on each other: the graph is optimised first, which may add constants,
        // then lowered to a flat sequence, which yields the stack depth and the slot count, and
        // the code object is built from those. The && chain stops at the first failure, leaving
        // code null and that step's error set.
        KvCfgBuilder *g = _KvCfgBuilder_FromSequence(seq);
        if (g == nullptr) return nullptr;
        KvCodeObj *code = nullptr;
        KvInstructionSequence *lowered = _KvInstructionSequence_New();
        int depth = 0, nslots = 0;
        // Counted from the metadata, so parameters are included. nparams comes separately from the
        // caller and has to agree with the argument counts in md, since the optimiser sees only
        // this number.
        int nlocals = static_cast<int>(KvDict_Size(md.varnames));
        if (lowered && _KvCfg_OptimizeUnitGraph(g, consts, cache, nlocals, nparams) == 0 &&
            _KvCfg_LowerToSequence(g, &md, &depth, &nslots, lowered) == 0)
            code = reinterpret_cast<KvCodeObj *>(
                _KvAssemble_BuildCode(&md, cache, consts, depth, lowered, nslots, flags, md.name));
        // Written even when a later step failed, in which case it may still be 0. If the graph
        // could not be built, the function has already returned and the caller's variable keeps
        // its old value.
        if (depthOut) *depthOut = depth;
        // The finished code object no longer needs the lowered sequence or the graph, and both are
        // released on success and on failure alike. The input sequence still belongs to the unit.
        Kv_XDECREF(reinterpret_cast<KvObject *>(lowered));
        _KvCfgBuilder_Release(g);
        return code;
    }
};

TEST(Assembler, FoldsConstantsAndNumbersSlots) {
    // def f(a): b = 1 + 2; return (a, b)
    Unit u({"a", "b"}, {}, {}, {});
    // The code object takes its argument count from here, while the optimiser takes the 1 passed
    // to assemble below; setting only one of them would make the two disagree.
    u.md.argcount = 1;
    u.op(Op::RESUME, 0);
    u.op(Op::LOAD_SMALL_INT, 1, 2);
    u.op(Op::LOAD_SMALL_INT, 2, 2);
    // The two loads and this addition fold into LOAD_SMALL_INT 3, which needs no entry in the
    // constant list.
    u.op(Op::BINARY_OP, kv::NB_ADD, 2);
    u.op(Op::STORE_FAST, 1, 2);
    u.op(Op::LOAD_FAST, 0, 3);
    u.op(Op::LOAD_FAST, 1, 3);
    u.op(Op::BUILD_TUPLE, 2, 3);
    u.op(Op::RETURN_VALUE, 0, 3);
    int depth = 0;
    KvCodeObj *co = u.assemble(1, KV_CO_OPTIMIZED | KV_CO_NEWLOCALS, &depth);
    ASSERT_NE(co, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(kvtest::joined(kvtest::disassemble(co)),
              "RESUME 0\n"
              "LOAD_SMALL_INT 3\n"
              "STORE_FAST 1 (b)\n"
              "LOAD_FAST_BORROW_LOAD_FAST_BORROW 1 (a, b)\n"
              "BUILD_TUPLE 2\n"
              "RETURN_VALUE\n");
    // The two values waiting for BUILD_TUPLE make the peak; folding has removed the other point at
    // which two values were on the stack.
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(co->co_stacksize, 2);
    EXPECT_EQ(co->co_argcount, 1);
    EXPECT_EQ(co->co_nlocals, 2);
    // The frame size is the two slots plus the two stack entries plus a fixed 10.
    EXPECT_EQ(co->co_framesize, 2 + 2 + 10);
    EXPECT_EQ(kvtest::repr(co->co_localsplusnames), "('a', 'b')");
    // One byte of flags per slot. Both have the local bit 0x20, and the parameter a adds 0x06; the
    // counts below are derived from these bytes.
    EXPECT_EQ(toVector(co->co_slotkinds), (std::vector<uint8_t>{0x26, 0x20}));
    KvCodeVarCounts counts;
    _KvCode_GetVarCounts(co, &counts);
    EXPECT_EQ(counts.args_total, 1);
    EXPECT_EQ(counts.posorkw, 1);
    EXPECT_EQ(counts.purelocals, 1);
    EXPECT_EQ(KvCode_Addr2Line(co, 0), 1);
    EXPECT_EQ(KvCode_Addr2Line(co, 4), 2);
    EXPECT_EQ(KvCode_Addr2Line(co, 8), 3);
    EXPECT_EQ(KvCode_Addr2Line(co, -2), 1);
    EXPECT_EQ(KvCode_Addr2Line(co, 1000), -1);
    Kv_DECREF(co);
}

TEST(Assembler, LoopsJumpsHandlersAndCells) {
    // A loop with a conditional exit, a handler region and a cell shared with a parameter.
    Unit u({"x", "i"}, {"x", "c"}, {"fv"}, {"print"});
    u.md.argcount = 1;
    // Label numbers are free to choose as long as they differ. The jump to done and the region's
    // reference to handler are emitted before those labels are placed and are resolved when the
    // graph is built.
    int top = 1, done = 2, handler = 3;
    u.op(Op::RESUME, 0);
    u.op(Op::LOAD_SMALL_INT, 0);
    u.op(Op::STORE_FAST, 1);
    u.label(top);
    u.op(Op::LOAD_FAST, 1, 2);
    u.op(Op::LOAD_SMALL_INT, 10, 2);
    // The comparison number sits above the low five bits. Number 0 is the less-than test, so the
    // whole argument is 2 and the listing shows it as <.
    u.op(Op::COMPARE_OP, (0 << 5) | 2, 2);
    u.op(Op::POP_JUMP_IF_FALSE, done, 2);
    // Opens a region that lasts until POP_BLOCK. The pair produces no code in the end: it turns
    // into one entry of the exception table.
    u.op(Op::SETUP_FINALLY, handler, 3);
    // The low bit asks for an extra NULL below the call and the rest is the name index, so 1 means
    // name 0, print, with the NULL.
    u.op(Op::LOAD_GLOBAL, 1, 3);
    // These arguments count cells and then free variables. The final slot differs because x shares
    // its slot with the parameter: the slots are x 0, i 1, c 2 and fv 3, so LOAD_DEREF 0 stays 0
    // and LOAD_DEREF 2 becomes 3.
    u.op(Op::LOAD_DEREF, 0, 3);  // cell "x" (a parameter)
    u.op(Op::LOAD_DEREF, 2, 3);  // free "fv"
    u.op(Op::CALL, 2, 3);
    u.op(Op::POP_TOP, 0, 3);
    u.op(Op::POP_BLOCK, 0, 3);
    u.op(Op::JUMP, top, 3);
    u.label(handler);
    // This block is reached only through the exception table, which is why it ends up behind the
    // normal exit in the listing.
    u.op(Op::PUSH_EXC_INFO, 0, 4);
    u.op(Op::POP_EXCEPT, 0, 4);
    u.op(Op::RERAISE, 0, 4);
    u.label(done);
    u.op(Op::LOAD_COMMON_CONSTANT, kv::CONSTANT_NONE, 5);
    u.op(Op::RETURN_VALUE, 0, 5);
    KvCodeObj *co = u.assemble(1, KV_CO_OPTIMIZED | KV_CO_NEWLOCALS);
    ASSERT_NE(co, nullptr) << kvtest::pendingMessage();
    // Distances count units from the end of the jump including its cache. The conditional jump at
    // 22 ends at 26, and 26 + 15 * 2 = 56. The backward jump at 52 ends at 56, and 56 - 21 * 2 =
    // 14. The three instructions in front of RESUME were added by the back end for the free
    // variable and the two cells.
    EXPECT_EQ(kvtest::joined(kvtest::disassemble(co, {.offsets = true})),
              "0 COPY_FREE_VARS 1\n"
              "2 MAKE_CELL 0 (x)\n"
              "4 MAKE_CELL 2 (c)\n"
              "6 RESUME 0\n"
              "10 LOAD_SMALL_INT 0\n"
              "12 STORE_FAST 1 (i)\n"
              "14 LOAD_FAST_BORROW 1 (i)\n"
              "16 LOAD_SMALL_INT 10\n"
              "18 COMPARE_OP 2 (<)\n"
              "22 POP_JUMP_IF_FALSE 15 (to 56)\n"
              "26 NOT_TAKEN\n"
              "28 LOAD_GLOBAL 1 (print + NULL)\n"  // the region's NOP shares line 3: dropped
              "38 LOAD_DEREF 0 (x)\n"
              "40 LOAD_DEREF 3 (fv)\n"
              "42 CALL 2\n"
              "50 POP_TOP\n"
              "52 JUMP_BACKWARD 21 (to 14)\n"
              "56 LOAD_COMMON_CONSTANT 7 (None)\n"
              "58 RETURN_VALUE\n"
              "60 PUSH_EXC_INFO\n"  // cold: moved behind the warm code
              "62 POP_EXCEPT\n"
              "64 RERAISE 0\n");
    EXPECT_EQ(kvtest::repr(co->co_localsplusnames), "('x', 'i', 'c', 'fv')");
    // x is 0x26 for a parameter plus 0x40 for a cell, so it is counted both in nlocals and in
    // cellcount: 2 locals, 2 cells and 1 free variable share only 4 slots. i is a plain local, c a
    // plain cell and fv has the free bit 0x80.
    EXPECT_EQ(toVector(co->co_slotkinds), (std::vector<uint8_t>{0x66, 0x20, 0x40, 0x80}));
    EXPECT_EQ(co->co_nlocals, 2);
    EXPECT_EQ(co->co_cellcount, 2);
    EXPECT_EQ(co->co_freecount, 1);
    // One handler range: the region's instructions up to POP_BLOCK (the jump back is outside).
    KvExceptionTableEntry e{};
    const auto *et = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_exceptiontable));
    // The exception table counts in code units, not bytes. Unit 14 is LOAD_GLOBAL at byte 28, the
    // end 26 is JUMP_BACKWARD at byte 52, and the target 30 is PUSH_EXC_INFO at byte 60. The
    // lookup uses 15, a unit inside the range, to show that a match does not need the exact start.
    ASSERT_EQ(_KvExceptionTable_Find(et, KvBytes_GET_SIZE(co->co_exceptiontable), 15, &e), 1);
    EXPECT_EQ(e.start, 14);
    EXPECT_EQ(e.end, 26);
    EXPECT_EQ(e.target, 30);
    EXPECT_EQ(e.depth, 0);
    EXPECT_EQ(_KvExceptionTable_Find(et, KvBytes_GET_SIZE(co->co_exceptiontable), 26, &e), 0);
    Kv_DECREF(co);
}

TEST(Assembler, RejectsBrokenGraphs) {
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> ops;
        // A null text means that some error must be set, whatever its wording; the loop below then
        // checks only that one is pending.
        const char *error;
    } cases[] = {
        {"underflow", {{Op::RESUME, 0}, {Op::POP_TOP, 0}, {Op::RETURN_VALUE, 0}},
         "ValueError: Invalid CFG, stack underflow at line 1"},
        {"jump out of range", {{Op::JUMP, 9}, {Op::RETURN_VALUE, 0}}, nullptr},
        {"pop without region", {{Op::POP_BLOCK, 0}, {Op::LOAD_SMALL_INT, 0}, {Op::RETURN_VALUE, 0}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new unit for every case, since a failed run may leave its constants and sequence in a
        // changed state.
        Unit u({}, {}, {}, {});
        for (auto [o, a] : c.ops) {
            // Targets are instruction indexes here: there is no label map.
            u.op(o, a);
        }
        KvCodeObj *co = u.assemble();
        EXPECT_EQ(co, nullptr);
        std::string msg = kvtest::pendingMessage();
        if (c.error) {
            EXPECT_EQ(msg, c.error);
        } else {
            EXPECT_NE(msg, "<none>");
        }
    }
}

// ---- code objects ----

TEST(CodeObject, ValidationErrors) {
    // RESUME occupies two units, the second being its cache, so the three instructions fill eight
    // bytes. The odd variant below is a single byte, which cannot be a whole number of two-byte
    // units.
    KvObject *code = bytesOf({Op::RESUME, 0, 0, 0, Op::LOAD_COMMON_CONSTANT, 7, Op::RETURN_VALUE, 0});
    KvObject *odd = bytesOf({Op::NOP});
    KvObject *empty = bytesOf({});
    // One kind byte matching the one name in the tuple below. The kinds length case pairs that
    // name with the empty bytes instead.
    KvObject *kinds1 = bytesOf({0x20});
    KvObject *none = KvTuple_New(0);
    KvObject *one = names({"a"});
    KvObject *str = KvUnicode_FromString("f");
    struct Case {
        const char *what;
        // The fields in order are file name, name, qualified name, flags, code, first line, line
        // table, constants, names, slot names, slot kinds, the positional, positional-only and
        // keyword-only counts, stack size and exception table. Each failing row departs from a
        // well-formed record in the field it is named after, so the row shows which check fires.
        // With the varargs flag, one argument needs two slots and only one exists.
        KvCodeBuildRecord rec;
        const char *error;
    } cases[] = {
        {"valid", {str, str, str, 0, code, 1, empty, none, none, one, kinds1, 1, 0, 0, 1, empty}, nullptr},
        {"posonly above argcount", {str, str, str, 0, code, 1, empty, none, none, one, kinds1, 0, 1, 0, 1, empty},
         "SystemError"},
        {"kinds length", {str, str, str, 0, code, 1, empty, none, none, one, empty, 0, 0, 0, 1, empty}, "SystemError"},
        {"names not a tuple", {str, str, str, 0, code, 1, empty, none, str, one, kinds1, 0, 0, 0, 1, empty},
         "SystemError"},
        {"odd code", {str, str, str, 0, odd, 1, empty, none, none, one, kinds1, 0, 0, 0, 1, empty},
         "ValueError: code: co_code is malformed"},
        {"too few locals", {str, str, str, KV_CO_VARARGS, code, 1, empty, none, none, one, kinds1, 1, 0, 0, 1, empty},
         "ValueError: code: co_varnames is too small"},
        {"negative stack", {str, str, str, 0, code, 1, empty, none, none, one, kinds1, 0, 0, 0, -1, empty},
         "SystemError"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = _KvCode_CheckConstructorArgs(&c.rec);
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0) << kvtest::pendingMessage();
            continue;
        }
        EXPECT_EQ(rc, -1);
        // A prefix comparison: a row that gives only "SystemError" accepts any message of that
        // type, while the ValueError rows also fix the text.
        EXPECT_EQ(kvtest::pendingMessage().rfind(c.error, 0), 0u);
    }
    // Non-string names are refused by the builder itself.
    KvObject *badNames = KvTuple_Pack(1, none);
    KvCodeBuildRecord rec{str, str, str, 0, code, 1, empty, none, badNames, one, kinds1, 1, 0, 0, 1, empty};
    EXPECT_EQ(_KvCode_NewFromConstructor(&rec), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: non-string found in code slot");
    for (KvObject *o : {code, odd, empty, kinds1, none, one, str, badNames}) Kv_DECREF(o);
}

TEST(CodeObject, ClassicConstructorMergesCellsAndQuickens) {
    // LOAD_FAST_AND_CLEAR in non-optimised code marks its slot hidden.
    KvObject *code = bytesOf({Op::RESUME, 0, 0, 0, Op::LOAD_FAST_AND_CLEAR, 1, Op::POP_TOP, 0,
                              Op::LOAD_ATTR, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              Op::RETURN_VALUE, 0});
    // b is listed as a local and as a cell so that the merge can be seen: 2 locals + 2 cells + 1
    // free variable - 1 shared name = 4 slots.
    KvObject *varnames = names({"a", "b"}), *cellvars = names({"b", "c"}), *freevars = names({"d"});
    KvObject *none = KvTuple_New(0), *empty = bytesOf({}), *nm = names({"attr"});
    KvObject *fn = KvUnicode_FromString("file.kv"), *name = KvUnicode_FromString("g");
    KvCodeObj *co = KvUnstable_Code_NewWithPosOnlyArgs(1, 0, 0, 2, 0, 0, code, none, nm, varnames, freevars,
                                                        cellvars, fn, name, name, 7, empty, empty);
    ASSERT_NE(co, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(co->co_slotcount, 4);  // b is both a local and a cell
    EXPECT_EQ(kvtest::repr(co->co_localsplusnames), "('a', 'b', 'c', 'd')");
    // The hidden bit 0x10 lands on slot 1, the argument of LOAD_FAST_AND_CLEAR, on top of its
    // local and cell bits. The parameter a is only 0x20, as this constructor sets no argument bits
    // in the kinds.
    EXPECT_EQ(toVector(co->co_slotkinds), (std::vector<uint8_t>{0x20, 0x20 | 0x40 | 0x10, 0x40, 0x80}));
    EXPECT_EQ(co->co_stacksize, 1);  // 0 is stored as 1
    EXPECT_EQ(co->co_framesize, 4 + 1 + 10);
    KvObject *cells = KvCode_GetCellvars(co);
    EXPECT_EQ(kvtest::repr(cells), "('b', 'c')");
    // Compares the pointer, not the content: the second call has to return the same tuple. Each
    // call gives its own reference, hence the two releases that follow.
    EXPECT_EQ(KvCode_GetCellvars(co), cells);  // cached
    Kv_DECREF(cells);
    Kv_DECREF(cells);
    // Quickening wrote counters into the caches; the compiled view shows zeros again.
    EXPECT_NE(co->co_code_adaptive[1], 0);
    KvObject *view = KvCode_GetCode(co);
    EXPECT_EQ(toVector(view), toVector(code));
    Kv_DECREF(view);
    // A unit index; RESUME is the first instruction here, as no cell or free-variable set-up was
    // put in front of it.
    EXPECT_EQ(co->co_first_traceable, 0);
    std::string r = kvtest::repr(reinterpret_cast<KvObject *>(co));
    // An address follows in the text, so only the fixed beginning is compared.
    EXPECT_EQ(r.rfind("<code object g at ", 0), 0u) << r;
    Kv_DECREF(co);

    // Slot 9 does not exist with two locals. The argument has to be checked before it is used to
    // mark a slot, or the marking would write past the kinds.
    KvObject *badCode = bytesOf({Op::LOAD_FAST_AND_CLEAR, 9, Op::RETURN_VALUE, 0});
    EXPECT_EQ(KvUnstable_Code_NewWithPosOnlyArgs(0, 0, 0, 2, 0, 0, badCode, none, none, varnames, none, none, fn,
                                                 name, name, 1, empty, empty),
              nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: code: LOAD_FAST_AND_CLEAR oparg 9 out of range");
    // The same code object input as above with a count of 3 for two names: the count is not taken
    // from the tuple but has to agree with it.
    EXPECT_EQ(KvUnstable_Code_NewWithPosOnlyArgs(0, 0, 0, 3, 0, 0, code, none, nm, varnames, none, none, fn,
                                                 name, name, 1, empty, empty),
              nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: code: co_nlocals != len(co_varnames)");
    for (KvObject *o : {code, badCode, varnames, cellvars, freevars, none, empty, nm, fn, name}) Kv_DECREF(o);
}

TEST(CodeObject, EmptyCodeWatchersAndIdentityKeys) {
    KvCodeObj *co = KvCode_NewEmpty("f.kv", "probe", 42);
    ASSERT_NE(co, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(kvtest::joined(kvtest::disassemble(co)),
              "RESUME 0\nLOAD_COMMON_CONSTANT 0 (AssertionError)\nRAISE_VARARGS 1\n");
    // RESUME fills bytes 0 to 3, the load 4 and 5, so 6 is the raise. It reports the line that was
    // passed in, which is what makes such an object usable as a stand-alone traceback entry.
    EXPECT_EQ(KvCode_Addr2Line(co, 6), 42);
    Kv_DECREF(co);

    // Static so that the lambda can use it without a capture; a lambda with a capture could not be
    // converted to the plain function pointer that the watcher call takes. The event value is the
    // index, so both events have to be below 2.
    static int events[2];
    auto cb = [](KvCodeEvent ev, KvCodeObj *) -> int {
        ++events[ev];
        return 0;
    };
    std::vector<int> ids;
    // Fills all eight watcher slots. The check for id 7 relies on no other watcher being
    // registered when the test starts.
    for (int i = 0; i < 8; ++i) ids.push_back(KvCode_AddWatcher(cb));
    EXPECT_EQ(ids.back(), 7);
    EXPECT_EQ(KvCode_AddWatcher(cb), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "RuntimeError: no more code watcher IDs available");
    // Leaves only the first watcher. All eight share one callback, so with the others still set
    // each event would be counted several times and not once.
    for (int i = 1; i < 8; ++i) ASSERT_EQ(KvCode_ClearWatcher(ids[i]), 0);
    co = KvCode_NewEmpty("f.kv", "watched", 1);
    Kv_DECREF(co);
    EXPECT_EQ(events[KV_CODE_EVENT_CREATE], 1);
    EXPECT_EQ(events[KV_CODE_EVENT_DESTROY], 1);
    ASSERT_EQ(KvCode_ClearWatcher(ids[0]), 0);
    // Two different refusals: 8 lies outside the id range, while 3 is a valid id whose slot was
    // emptied above.
    EXPECT_EQ(KvCode_ClearWatcher(8), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: Invalid code watcher ID 8");
    EXPECT_EQ(KvCode_ClearWatcher(3), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: No code watcher set for ID 3");

    // Equal constants that must stay apart get different identity keys.
    KvObject *one = KvLong_FromLong(1), *oneF = KvFloat_FromDouble(1.0), *zero = KvFloat_FromDouble(0.0),
             *negZero = KvFloat_FromDouble(-0.0);
    // 1, 1.0 and True compare equal and hash alike, so a dict keyed by the values themselves would
    // fold three constants into one. The keys add what equality leaves out: the type, and for
    // zeros the sign.
    KvObject *k1 = _KvCode_MakeConstIdentityKey(one), *k2 = _KvCode_MakeConstIdentityKey(oneF),
             *k3 = _KvCode_MakeConstIdentityKey(Kv_True), *k4 = _KvCode_MakeConstIdentityKey(zero),
             *k5 = _KvCode_MakeConstIdentityKey(negZero);
    // An int is its own key, returned as a new reference. That is why the clean-up releases both
    // one and k1 although they are the same object.
    EXPECT_EQ(k1, one);
    EXPECT_EQ(KvObject_RichCompareBool(k1, k2, KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(k1, k3, KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(k4, k5, KvCmp_EQUAL), 0);
    // The third item is present only for a negative zero, which makes the tuple longer and so
    // unequal to the key of 0.0.
    EXPECT_EQ(KvTuple_GET_SIZE(k5), 3);
    for (KvObject *o : {one, oneF, zero, negZero, k1, k2, k3, k4, k5}) Kv_DECREF(o);

    // A complex key is (type, value) with a third item telling which parts are negative zeros.
    struct ComplexCase {
        double real, imag;
        // True marks both parts as negative zeros, False only the imaginary part and None only the
        // real part. A negative zero beside an ordinary number still counts: -0.0 with 3.0 gets
        // None. These are shared singletons, so the table holds no references to release.
        KvObject *tag;  // null: a pair
    } complexCases[] = {
        {0.0, 0.0, nullptr}, {1.0, 2.0, nullptr}, {-0.0, -0.0, Kv_True},
        {0.0, -0.0, Kv_False}, {1.0, -0.0, Kv_False}, {-0.0, 0.0, Kv_None}, {-0.0, 3.0, Kv_None},
    };
    for (const ComplexCase &c : complexCases) {
        // to_string keeps the sign of a zero ("-0.000000"), so the trace tells the zero cases
        // apart.
        SCOPED_TRACE(std::to_string(c.real) + " " + std::to_string(c.imag));
        kv::Ref z{KvComplex_FromDoubles(c.real, c.imag)};
        kv::Ref key{_KvCode_MakeConstIdentityKey(z.get())};
        ASSERT_TRUE(key && KvTuple_CheckExact(key.get()));
        ASSERT_EQ(KvTuple_GET_SIZE(key.get()), c.tag ? 3 : 2);
        EXPECT_EQ(KvTuple_GET_ITEM(key.get(), 0), reinterpret_cast<KvObject *>(&KvComplex_Type));
        // The key holds the complex object itself and not a copy. The sign cannot be seen by
        // comparing the values, since -0.0 equals 0.0, which is what the tag is for.
        EXPECT_EQ(KvTuple_GET_ITEM(key.get(), 1), z.get());
        if (c.tag) {
            EXPECT_EQ(KvTuple_GET_ITEM(key.get(), 2), c.tag);
        }
    }
}

}  // namespace

namespace {

// ---- optimiser: small bodies and the listing they end as ----

struct OptCase {
    const char *what;
    // A plain function pointer, so the bodies in the table have to be lambdas without captures.
    // They get the unit as an argument and may add constants and labels to it.
    void (*build)(Unit &u);
    const char *listing;  // after the leading RESUME 0
    // Parameters count as bound on entry. With fewer of them, a load of b may find it unbound and
    // the optimiser has to use a checking load.
    int nparams = 2;      // a and b are parameters unless said otherwise
};

// Runs one case through the whole back end and returns its listing as a single string. A failure
// is returned as text as well, so the comparison in the test shows the error in place of the
// listing.
std::string optimised(const OptCase &c) {
    Unit u({"a", "b"}, {}, {}, {});
    u.op(Op::RESUME, 0);
    c.build(u);
    KvCodeObj *co = u.assemble(c.nparams, KV_CO_OPTIMIZED | KV_CO_NEWLOCALS);
    if (co == nullptr) return "<error: " + kvtest::pendingMessage() + ">";
    std::vector<std::string> lines = kvtest::disassemble(co);
    Kv_DECREF(co);
    // Drops RESUME. This works because the unit has no cells or free variables; with them, other
    // instructions would come first and the wrong line would go.
    lines.erase(lines.begin());
    return kvtest::joined(lines);
}

TEST(Optimizer, FoldsAndSimplifies) {
    static const OptCase cases[] = {
        {"add", [](Unit &u) {
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::BINARY_OP, kv::NB_ADD);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_SMALL_INT 3\nRETURN_VALUE\n"},
        {"power within 128 bits", [](Unit &u) {
             // The limit is on the bits of the base times the exponent, not on the result: 2 has
             // two bits, so 2 * 64 = 128 is still folded. The next case has 2 * 65 = 130 and
             // stays, although its result would need only 66 bits.
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::LOAD_SMALL_INT, 64);
             u.op(Op::BINARY_OP, kv::NB_POWER);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_CONST 0 (18446744073709551616)\nRETURN_VALUE\n"},
        {"power too large", [](Unit &u) {
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::LOAD_SMALL_INT, 65);
             u.op(Op::BINARY_OP, kv::NB_POWER);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_SMALL_INT 2\nLOAD_SMALL_INT 65\nBINARY_OP 8 (**)\nRETURN_VALUE\n"},
        {"string repetition limit", [](Unit &u) {
             // The result would have 2 * 2049 = 4098 characters. Such results are left to run time
             // so that a short expression cannot blow up the stored constants.
             u.op(Op::LOAD_CONST, u.constant(KvUnicode_FromString("ab")));
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(2049)));
             u.op(Op::BINARY_OP, kv::NB_MULTIPLY);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_CONST 0 ('ab')\nLOAD_CONST 1 (2049)\nBINARY_OP 5 (*)\nRETURN_VALUE\n"},
        {"tuple repetition limit", [](Unit &u) {
             // The one-item tuple is folded, the repetition to 257 items is not. The new tuple
             // gets index 1 because 257 was already constant 0, so the listing loads 1 before 0.
             u.op(Op::LOAD_SMALL_INT, 7);
             u.op(Op::BUILD_TUPLE, 1);
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(257)));
             u.op(Op::BINARY_OP, kv::NB_MULTIPLY);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_CONST 1 ((7,))\nLOAD_CONST 0 (257)\nBINARY_OP 5 (*)\nRETURN_VALUE\n"},
        {"common constants and small ints", [](Unit &u) {
             // Four constants in a list become one tuple that an empty list is extended with; the
             // list itself has to stay fresh at every run, so it cannot be a constant. The tuple
             // is appended as constant 4 and moves to 1 once the unused None, 255 and 256 are
             // gone; constant 0 stays although nothing loads it.
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(-1)));
             u.op(Op::LOAD_CONST, u.constant(Kv_NewRef(Kv_None)));
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(255)));
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(256)));
             u.op(Op::BUILD_LIST, 4);
             u.op(Op::RETURN_VALUE);
         },  // the folded tuple is new; unused constants go, except constant 0
         "BUILD_LIST 0\nLOAD_CONST 1 ((-1, None, 255, 256))\nLIST_EXTEND 1\nRETURN_VALUE\n"},
        {"each constant in its cheapest load", [](Unit &u) {
             // 255 still fits the small-int load and 256 does not. Constant 0 is kept though
             // unused, so 256 moves from index 3 to 1 and not to 0.
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(-1)));
             u.op(Op::STORE_FAST, 0);
             u.op(Op::LOAD_CONST, u.constant(Kv_NewRef(Kv_None)));
             u.op(Op::STORE_FAST, 1);
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(255)));
             u.op(Op::STORE_FAST, 0);
             u.op(Op::LOAD_CONST, u.constant(KvLong_FromLong(256)));
             u.op(Op::RETURN_VALUE);
         }, "LOAD_COMMON_CONSTANT 11 (-1)\nSTORE_FAST 0 (a)\nLOAD_COMMON_CONSTANT 7 (None)\nSTORE_FAST 1 (b)\n"
            "LOAD_SMALL_INT 255\nSTORE_FAST 0 (a)\nLOAD_CONST 1 (256)\nRETURN_VALUE\n"},
        {"division by zero stays", [](Unit &u) {
             // Folding would have to raise the error at compile time. The operation is kept so
             // that the error comes when the code runs.
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::LOAD_SMALL_INT, 0);
             u.op(Op::BINARY_OP, kv::NB_TRUE_DIVIDE);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_SMALL_INT 1\nLOAD_SMALL_INT 0\nBINARY_OP 11 (/)\nRETURN_VALUE\n"},
        {"inverting a bool stays", [](Unit &u) {
             u.op(Op::LOAD_CONST, u.constant(Kv_NewRef(Kv_True)));
             u.op(Op::UNARY_INVERT);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_COMMON_CONSTANT 9 (True)\nUNARY_INVERT\nRETURN_VALUE\n"},
        {"in-place add is never folded", [](Unit &u) {
             // Only the plain operator is folded. The same operands with NB_ADD give
             // LOAD_SMALL_INT 3 in the first case.
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::BINARY_OP, kv::NB_INPLACE_ADD);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_SMALL_INT 1\nLOAD_SMALL_INT 2\nBINARY_OP 13 (+=)\nRETURN_VALUE\n"},
        {"iterated constant list", [](Unit &u) {
             // A list that is only iterated is not visible to anything else, so a tuple does the
             // same work. With constant items it becomes one constant, and with variables
             // BUILD_LIST is replaced by BUILD_TUPLE.
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::BUILD_LIST, 2);
             u.op(Op::GET_ITER);
             u.op(Op::POP_ITER);
             u.op(Op::LOAD_FAST, 0);
             u.op(Op::LOAD_FAST, 1);
             u.op(Op::BUILD_LIST, 2);
             u.op(Op::GET_ITER);
             u.op(Op::POP_ITER);
             u.op(Op::LOAD_SMALL_INT, 0);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_CONST 0 ((1, 2))\nGET_ITER 0\nPOP_ITER\nLOAD_FAST_BORROW_LOAD_FAST_BORROW 1 (a, b)\n"
            "BUILD_TUPLE 2\nGET_ITER 0\nPOP_ITER\nLOAD_SMALL_INT 0\nRETURN_VALUE\n"},
        {"set membership", [](Unit &u) {
             // The set serves only the membership test, so it can be built once as a frozenset
             // constant. The left operand is not constant and stays a load.
             u.op(Op::LOAD_FAST, 0);
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::LOAD_SMALL_INT, 3);
             u.op(Op::BUILD_SET, 3);
             u.op(Op::CONTAINS_OP, 0);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_FAST_BORROW 0 (a)\nLOAD_CONST 0 (frozenset({1, 2, 3}))\nCONTAINS_OP 0\nRETURN_VALUE\n"},
        {"swap becomes exchanged stores", [](Unit &u) {
             // Packing and unpacking two values only reverses their order on the stack. The pair
             // is removed and the stores are exchanged instead: b is on top and is stored first,
             // giving 1 * 16 + 0 = 16 for (b, a).
             u.op(Op::LOAD_FAST, 0);
             u.op(Op::LOAD_FAST, 1);
             u.op(Op::BUILD_TUPLE, 2);
             u.op(Op::UNPACK_SEQUENCE, 2);
             u.op(Op::STORE_FAST, 0);
             u.op(Op::STORE_FAST, 1);
             u.op(Op::LOAD_COMMON_CONSTANT, kv::CONSTANT_NONE);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_FAST_LOAD_FAST 1 (a, b)\nSTORE_FAST_STORE_FAST 16 (b, a)\n"
            "LOAD_COMMON_CONSTANT 7 (None)\nRETURN_VALUE\n"},
        {"is-not-None test becomes a None jump", [](Unit &u) {
             // Four instructions shrink to one jump: comparing with None, converting to bool and
             // testing become a single test of a. The sense is kept, since is-not with a jump on
             // true is a jump if not None.
             u.op(Op::LOAD_FAST, 0);
             u.op(Op::LOAD_CONST, u.constant(Kv_NewRef(Kv_None)));
             u.op(Op::IS_OP, 1);
             u.op(Op::TO_BOOL);
             u.op(Op::POP_JUMP_IF_TRUE, 1);
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::RETURN_VALUE);
             u.label(1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_FAST_BORROW 0 (a)\nPOP_JUMP_IF_NOT_NONE 3 (to 16)\nNOT_TAKEN\nLOAD_SMALL_INT 1\nRETURN_VALUE\n"
            "LOAD_SMALL_INT 2\nRETURN_VALUE\n"},
        {"constant false condition jumps", [](Unit &u) {
             // The condition is known to be false, so the jump is always taken; the test and the
             // block it skips both disappear.
             u.op(Op::LOAD_SMALL_INT, 0);
             u.op(Op::POP_JUMP_IF_FALSE, 1);
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::RETURN_VALUE);
             u.label(1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_SMALL_INT 2\nRETURN_VALUE\n"},
        {"constant true condition falls through", [](Unit &u) {
             // 5 is true, so the jump never happens and the target block, which nothing else
             // reaches, is dropped.
             u.op(Op::LOAD_SMALL_INT, 5);
             u.op(Op::POP_JUMP_IF_FALSE, 1);
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::RETURN_VALUE);
             u.label(1);
             u.op(Op::LOAD_SMALL_INT, 2);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_SMALL_INT 1\nRETURN_VALUE\n"},
        {"backward conditional jump is reversed", [](Unit &u) {
             // Conditional jumps go forward only, so a backward one is turned round: the opposite
             // test skips an unconditional JUMP_BACKWARD. That jump sits at byte 12, ends at 16
             // with its cache and goes back 6 units to byte 4.
             u.label(1);
             u.op(Op::LOAD_FAST, 0);
             u.op(Op::POP_JUMP_IF_TRUE, 1);
             u.op(Op::LOAD_SMALL_INT, 0);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_FAST_BORROW 0 (a)\nPOP_JUMP_IF_FALSE 3 (to 16)\nNOT_TAKEN\nJUMP_BACKWARD 6 (to 4)\n"
            "LOAD_SMALL_INT 0\nRETURN_VALUE\n"},
        {"possibly unbound local is checked", [](Unit &u) {
             // Only a is a parameter here. If the jump is taken, b has not been stored, so the
             // load after the join has to check it even though the other path does store it.
             u.op(Op::LOAD_FAST, 0);
             u.op(Op::POP_JUMP_IF_FALSE, 1);
             u.op(Op::LOAD_SMALL_INT, 1);
             u.op(Op::STORE_FAST, 1);
             u.label(1);
             u.op(Op::LOAD_FAST, 1);
             u.op(Op::RETURN_VALUE);
         }, "LOAD_FAST_BORROW 0 (a)\nPOP_JUMP_IF_FALSE 3 (to 16)\nNOT_TAKEN\nLOAD_SMALL_INT 1\n"
            "STORE_FAST 1 (b)\nLOAD_FAST_CHECK 1 (b)\nRETURN_VALUE\n", 1},
    };
    for (const OptCase &c : cases) EXPECT_EQ(optimised(c), c.listing) << c.what;
}

}  // namespace

namespace {

TEST(CodeObject, LineAndPositionViews) {
    std::vector<uint8_t> table = locationBytes(3, {{3, 3, 0, 5, 2}, {3, 3, 6, 8, 1}, {4, 4, 1, 2, 3}, {-1, -1, -1, -1, 2}});
    std::vector<uint8_t> units(16, 0);
    for (int i = 0; i < 8; ++i) units[2 * i] = Op::NOP;
    KvObject *code = bytesOf(units), *lines = bytesOf(table), *empty = bytesOf({});
    KvObject *none = KvTuple_New(0), *name = KvUnicode_FromString("h");
    KvCodeObj *co = KvUnstable_Code_New(0, 0, 0, 1, 0, code, none, none, none, none, none, name, name, name, 3,
                                        lines, empty);
    ASSERT_NE(co, nullptr) << kvtest::pendingMessage();
    KvObject *it = KvObject_CallMethod(reinterpret_cast<KvObject *>(co), "co_lines", nullptr);
    KvObject *list = it ? KvSequence_List(it) : nullptr;
    EXPECT_EQ(kvtest::repr(list), "[(0, 6, 3), (6, 12, 4), (12, 16, None)]");
    Kv_XDECREF(list);
    Kv_XDECREF(it);
    // This view gives one item per code unit and not per entry, so an entry of three units is
    // repeated three times and nothing is joined.
    it = KvObject_CallMethod(reinterpret_cast<KvObject *>(co), "co_positions", nullptr);
    list = it ? KvSequence_List(it) : nullptr;
    EXPECT_EQ(kvtest::repr(list),
              "[(3, 3, 0, 5), (3, 3, 0, 5), (3, 3, 6, 8), (4, 4, 1, 2), (4, 4, 1, 2), (4, 4, 1, 2), "
              "(None, None, None, None), (None, None, None, None)]");
    Kv_XDECREF(list);
    Kv_XDECREF(it);
    struct Probe {
        // A negative offset gives the first line with both columns 0. An offset without a
        // location, or past the end, gives -1 in all four fields, and the call still returns 1, so
        // a caller has to look at the line and not at the result.
        int offset, line, col, endLine, endCol;
    } probes[] = {{-4, 3, 0, 3, 0}, {0, 3, 0, 3, 5}, {4, 3, 6, 3, 8}, {10, 4, 1, 4, 2}, {14, -1, -1, -1, -1},
                  {400, -1, -1, -1, -1}};
    for (const Probe &p : probes) {
        int l = 0, c = 0, el = 0, ec = 0;
        EXPECT_EQ(KvCode_Addr2Location(co, p.offset, &l, &c, &el, &ec), 1);
        EXPECT_EQ((std::vector<int>{l, c, el, ec}), (std::vector<int>{p.line, p.col, p.endLine, p.endCol}))
            << "offset " << p.offset;
    }
    Kv_DECREF(co);
    for (KvObject *o : {code, lines, empty, none, name}) Kv_DECREF(o);
}

}  // namespace

namespace {

// A jump's distance depends on the sizes of the instructions between, and its own size depends on
// its distance, so the sizes are worked out again until nothing changes.
TEST(Assembler, JumpDistancesReachAFixedPoint) {
    struct Case {
        const char *what;
        // The target is an instruction index, not a label or a byte offset. Filler instructions
        // stand between the jump and the final RETURN_VALUE, so index 30 is the return after 29 of
        // them.
        int jumpOp, target, fillerOp, fillers;
        // Growing case: 29 * 10 = 290 units, more than 255, so one prefix and a size of 2. A
        // JUMP_BACKWARD to itself has to go back over its own instruction and cache, hence 2. The
        // conditional jump skips one LOAD_GLOBAL of 1 + 4 units, hence 5, and its own size of 2
        // comes from its cache.
        int expectedArg, expectedJumpSize;
    } cases[] = {
        // Sized by its target index (30) first, the jump needs a prefix once the 29 ten-unit
        // instructions in between are counted; its distance is then measured from its new end.
        {"forward, grows", Op::JUMP_FORWARD, 30, Op::LOAD_ATTR, 29, 290, 2},
        {"forward, short", Op::JUMP_FORWARD, 3, Op::NOP, 2, 2, 1},
        {"backward to itself", Op::JUMP_BACKWARD, 0, Op::NOP, 0, 2, 2},
        {"conditional over caches", Op::POP_JUMP_IF_TRUE, 2, Op::LOAD_GLOBAL, 1, 5, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KvInstructionSequence *seq = _KvInstructionSequence_New();
        ASSERT_NE(seq, nullptr);
        ASSERT_EQ(_KvInstructionSequence_Addop(seq, c.jumpOp, c.target, kvNoLocation), 0);
        for (int i = 0; i < c.fillers; ++i) ASSERT_EQ(_KvInstructionSequence_Addop(seq, c.fillerOp, 0, kvNoLocation), 0);
        ASSERT_EQ(_KvInstructionSequence_Addop(seq, Op::RETURN_VALUE, 0, kvNoLocation), 0);
        ASSERT_EQ(_KvAssemble_ResolveJumpOffsets(seq), 0);
        // A pointer into the sequence's own array, read before the sequence is released.
        KvInstruction *jump = kv::seqInstr(seq, 0);
        EXPECT_EQ(jump->oparg, c.expectedArg);
        EXPECT_EQ(kv::instrSize(jump->opcode, jump->oparg), c.expectedJumpSize);
        Kv_DECREF(reinterpret_cast<KvObject *>(seq));
    }
}

}  // namespace

namespace {

// ---- flow graph ----

struct Seq {
    KvInstructionSequence *seq = _KvInstructionSequence_New();
    ~Seq() { Kv_XDECREF(reinterpret_cast<KvObject *>(seq)); }
    // Returns the object itself so that a body can be written as one chain. EXPECT is needed for
    // that reason, as ASSERT cannot be used in a function with a return value.
    Seq &op(int opcode, int arg = 0, int line = 1) {
        EXPECT_EQ(_KvInstructionSequence_Addop(seq, opcode, arg, KvSourceLocation{line, line, 0, 1}), 0);
        return *this;
    }
    Seq &label(int l) {
        EXPECT_EQ(_KvInstructionSequence_PlaceLabel(seq, l), 0);
        return *this;
    }
};

// "label:OP OP | label:OP" for the blocks in layout order (-1 labels are left out).
std::string blocks(KvCfgBuilder *g) {
    std::string s;
    // Follows the next links, which is the order in which the blocks are laid out and not the
    // order in which control reaches them.
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        if (!s.empty()) s += " | ";
        if (b->label >= 0) s += std::to_string(b->label) + ":";
        for (int i = 0; i < b->used; ++i) {
            // The argument is added only for opcodes that take one, so a leftover argument on NOP
            // would not appear in the text.
            s += (i ? " " : "") + std::string(_KvOpcode_OpName[b->instr[i].opcode]);
            if (kv::opHasArg(b->instr[i].opcode)) s += "(" + std::to_string(b->instr[i].oparg) + ")";
        }
    }
    return s;
}

TEST(FlowGraph, BlocksFromSequences) {
    {
        Seq s;  // the first instruction is a jump target: no empty block in front of it
        // Labels 2 and 3 mark the same instruction and nothing jumps to them, so they leave no
        // trace in the result. A used label becomes the index of its target instruction, here 0,
        // and the second block begins only because JUMP ends the first.
        s.label(1).op(Op::NOP).op(Op::JUMP, 1).label(2).label(3).op(Op::LOAD_SMALL_INT, 1).op(Op::RETURN_VALUE);
        KvCfgBuilder *g = _KvCfgBuilder_FromSequence(s.seq);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(blocks(g), "0:NOP JUMP(0) | LOAD_SMALL_INT(1) RETURN_VALUE");
        _KvCfgBuilder_Release(g);
    }
    for (bool withAnnotations : {true, false}) {
        SCOPED_TRACE(withAnnotations ? "with annotations code" : "without");
        Seq s, ann;
        ann.op(Op::LOAD_SMALL_INT, 7).op(Op::STORE_FAST, 0).op(Op::NOP);
        // The annotations code takes the place of the placeholder. The target of the conditional
        // jump is index 5 in the sequence: with three instructions for one it moves to 5 + 3 - 1 =
        // 7, and without annotations the placeholder vanishes and it moves to 4.
        if (withAnnotations) _KvInstructionSequence_SetAnnotationsCode(s.seq, ann.seq);
        s.op(Op::ANNOTATIONS_PLACEHOLDER).op(Op::LOAD_FAST, 0).op(Op::POP_JUMP_IF_FALSE, 1);
        s.op(Op::LOAD_SMALL_INT, 1).op(Op::RETURN_VALUE).label(1).op(Op::LOAD_SMALL_INT, 2).op(Op::RETURN_VALUE);
        KvCfgBuilder *g = _KvCfgBuilder_FromSequence(s.seq);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(blocks(g), withAnnotations
                                 ? "LOAD_SMALL_INT(7) STORE_FAST(0) NOP LOAD_FAST(0) POP_JUMP_IF_FALSE(7) | "
                                   "LOAD_SMALL_INT(1) RETURN_VALUE | 7:LOAD_SMALL_INT(2) RETURN_VALUE"
                                 : "LOAD_FAST(0) POP_JUMP_IF_FALSE(4) | LOAD_SMALL_INT(1) RETURN_VALUE | "
                                   "4:LOAD_SMALL_INT(2) RETURN_VALUE");
        // Looks up the block for each jump target. It succeeds only if the shifted indexes in the
        // jumps and on the blocks still agree.
        EXPECT_EQ(_KvCfg_ResolveTargets(g->entry), 0);
        _KvCfgBuilder_Release(g);
    }
}

TEST(FlowGraph, HandlerLabellingMarksResumeAfterYieldInOneRegion) {
    struct Case {
        // The extra 8 is added only when the yield lies in exactly one region: 1 becomes 1 + 8 =
        // 9. With no region or two it stays 1, and the arguments 0 and 4 stay as they are even in
        // one region.
        int regions, resumeArg, expected;
    } cases[] = {{0, 1, 1}, {1, 1, 9}, {2, 1, 1}, {1, 0, 0}, {1, 4, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.regions) + " regions, RESUME " + std::to_string(c.resumeArg));
        Seq s;
        // These two come before the regions open, so the check further down can show that an
        // instruction in front of them gets no handler.
        s.op(Op::RETURN_GENERATOR).op(Op::POP_TOP);
        for (int r = 0; r < c.regions; ++r) s.op(Op::SETUP_FINALLY, 10 + r);
        s.op(Op::LOAD_SMALL_INT, 1).op(Op::YIELD_VALUE).op(Op::RESUME, c.resumeArg).op(Op::POP_TOP);
        for (int r = 0; r < c.regions; ++r) s.op(Op::POP_BLOCK);
        s.op(Op::LOAD_COMMON_CONSTANT, kv::CONSTANT_NONE).op(Op::RETURN_VALUE);
        // Handlers are written from the innermost outwards. Each region uses its own label 10 + r,
        // which has to match the number in the SETUP_FINALLY above.
        for (int r = c.regions - 1; r >= 0; --r) s.label(10 + r).op(Op::RERAISE, 0);
        KvCfgBuilder *g = _KvCfgBuilder_FromSequence(s.seq);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(_KvCfg_PrepareForAssembly(g), 0) << kvtest::pendingMessage();
        KvCfgInstr *resume = nullptr, *yield = nullptr;
        // Searching the entry block is enough because neither the block pushes nor the yield end
        // it; the assertion after the loop would catch a change in that.
        for (int i = 0; i < g->entry->used; ++i) {
            if (g->entry->instr[i].opcode == Op::RESUME) resume = &g->entry->instr[i];
            if (g->entry->instr[i].opcode == Op::YIELD_VALUE) yield = &g->entry->instr[i];
        }
        ASSERT_TRUE(resume && yield);
        EXPECT_EQ(resume->oparg, c.expected);
        // Preparation turns the block pushes into a handler pointer on each covered instruction,
        // so the pointer is set exactly when a region is open around the yield.
        EXPECT_EQ(yield->handler != nullptr, c.regions > 0);
        EXPECT_EQ(g->entry->instr[0].handler, nullptr);  // RETURN_GENERATOR never has one
        _KvCfgBuilder_Release(g);
    }
}

TEST(FlowGraph, StackDepthChecks) {
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> ops;  // targets are instruction indexes
        // The greatest depth over the reachable paths, or -1 on an error. The handler case gives 2
        // because SETUP_CLEANUP enters its handler with two entries. In the inconsistent join,
        // index 3 is reached with depth 0 by the jump and depth 1 by falling through.
        int depth;
        const char *error;
    } cases[] = {
        {"straight line", {{Op::RESUME, 0}, {Op::LOAD_SMALL_INT, 1}, {Op::RETURN_VALUE, 0}}, 1, nullptr},
        {"unreachable code does not count",
         {{Op::LOAD_SMALL_INT, 1}, {Op::RETURN_VALUE, 0}, {Op::LOAD_SMALL_INT, 1}, {Op::LOAD_SMALL_INT, 1},
          {Op::LOAD_SMALL_INT, 1}, {Op::RETURN_VALUE, 0}},
         1, nullptr},
        {"handler entered one deeper",
         {{Op::SETUP_CLEANUP, 4}, {Op::LOAD_SMALL_INT, 1}, {Op::POP_BLOCK, 0}, {Op::RETURN_VALUE, 0},
          {Op::POP_TOP, 0}, {Op::RETURN_VALUE, 0}},
         2, nullptr},
        {"inconsistent join",
         {{Op::LOAD_SMALL_INT, 1}, {Op::POP_JUMP_IF_FALSE, 3}, {Op::LOAD_SMALL_INT, 2}, {Op::RETURN_VALUE, 0}},
         -1, "ValueError: Invalid CFG, inconsistent stackdepth"},
        {"underflow", {{Op::POP_TOP, 0}, {Op::RETURN_VALUE, 0}}, -1, "ValueError: Invalid CFG, stack underflow at line 1"},
        {"specialised opcode", {{Op::LOAD_SMALL_INT, 1}, {Op::TO_BOOL_INT, 0}, {Op::RETURN_VALUE, 0}}, -1,
         "SystemError: Invalid stack effect for opcode=212, arg=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seq s;
        for (auto [o, a] : c.ops) s.op(o, a);
        KvCfgBuilder *g = _KvCfgBuilder_FromSequence(s.seq);
        ASSERT_NE(g, nullptr);
        // Has to run before the depth is computed: it attaches handlers and targets, and the walk
        // follows those. It succeeds even for the broken cases, so the error can only come from
        // the depth check.
        ASSERT_EQ(_KvCfg_PrepareForAssembly(g), 0) << kvtest::pendingMessage();
        EXPECT_EQ(_KvCfg_StackDepth(g), c.depth);
        if (c.error) {
            EXPECT_EQ(kvtest::pendingMessage(), c.error);
        }
        _KvCfgBuilder_Release(g);
    }
}

}  // namespace

// The module's init function is declared by hand and at global scope, outside the unnamed
// namespaces around it, so that it refers to the function with C linkage.
extern "C" KvObject *KvInit__opcode(void) noexcept;

namespace {

// ---- the _opcode module ----

class OpcodeModule : public ::testing::Test {
protected:
    // Each test gets its own module object, so state left in it by one test is not seen by the
    // next.
    KvObject *mod = nullptr;
    void SetUp() override {
        // The init function returns a definition and not a finished module. The set-up then does
        // what an import does: create the module from the definition and a spec, then execute it.
        // Without the Exec step the module's run-time set-up has not been done.
        KvObject *def = KvInit__opcode();
        ASSERT_NE(def, nullptr);
        KvObject *spec = KvModule_New("spec");
        KvObject *name = KvUnicode_FromString("_opcode");
        KvObject_SetAttrString(spec, "name", name);
        Kv_DECREF(name);
        mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
        Kv_DECREF(spec);
        ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
        ASSERT_EQ(KvModule_Exec(mod), 0) << kvtest::pendingMessage();
    }
    // Runs even if SetUp stopped early, when mod can still be null.
    void TearDown() override { Kv_XDECREF(mod); }
    // repr of mod.<fn>(*args, **kwargs) built with Kv_BuildValue formats, or "<error: ...>".
    std::string call(const char *fn, KvObject *args, KvObject *kwargs = nullptr) {
        // Takes over args and kwargs, so callers can build them inside the call. A missing
        // function or arguments that could not be built leave the result null with the error
        // pending, and the returned text then shows that error.
        KvObject *f = KvObject_GetAttrString(mod, fn);
        KvObject *r = f && args ? KvObject_Call(f, args, kwargs) : nullptr;
        Kv_XDECREF(f);
        Kv_XDECREF(args);
        Kv_XDECREF(kwargs);
        std::string s = kvtest::repr(r);
        Kv_XDECREF(r);
        return s;
    }
};

TEST_F(OpcodeModule, PredicatesAndStackEffects) {
    struct Case {
        const char *fn;
        // The numbers probe the edges: 42 is the last opcode tried without an argument and 43 the
        // first with one, and 266 is valid while 267 is not. Numbers out of range answer False and
        // raise nothing.
        int opcode;
        const char *expected;
    } predicates[] = {
        {"is_valid", 118, "False"}, {"is_valid", 219, "False"}, {"is_valid", 0, "True"},
        {"is_valid", 128, "True"},  {"is_valid", 254, "True"},  {"is_valid", 266, "True"},
        {"is_valid", 267, "False"}, {"is_valid", -1, "False"},  {"has_arg", 42, "False"},
        {"has_arg", 43, "True"},    {"has_const", 79, "True"},  {"has_const", 78, "False"},
        {"has_jump", Op::SETUP_FINALLY, "False"}, {"has_exc", Op::SETUP_FINALLY, "True"},
        {"has_local", 266, "True"}, {"has_free", Op::LOAD_DEREF, "True"}, {"has_name", Op::LOAD_ATTR, "True"},
        {"has_jump", -5, "False"},
    };
    for (const Case &c : predicates)
        EXPECT_EQ(call(c.fn, Kv_BuildValue("(i)", c.opcode)), c.expected) << c.fn << " " << c.opcode;
    EXPECT_EQ(call("is_valid", KvTuple_New(0), Kv_BuildValue("{si}", "opcode", 1)), "True");

    // Without jump, or with None, the larger of both paths is reported, so SETUP_FINALLY gives 1,
    // the same as for True. A missing oparg counts as 0, which gives BUILD_TUPLE the effect 1.
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(i)", Op::SETUP_FINALLY)), "1");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(i)", Op::SETUP_FINALLY), Kv_BuildValue("{sO}", "jump", Kv_True)), "1");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(i)", Op::SETUP_FINALLY), Kv_BuildValue("{sO}", "jump", Kv_False)), "0");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(ii)", Op::CALL, 2)), "-3");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(i)", Op::BUILD_TUPLE)), "1");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(ii)", Op::BUILD_MAP, -1)), "3");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(i)", Op::BINARY_OP_ADD_INT)),
              "<error: ValueError: invalid opcode or oparg>");
    // Only the three singletons are accepted: the integer 1 is refused although it equals True.
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(i)", Op::NOP), Kv_BuildValue("{si}", "jump", 1)),
              "<error: ValueError: stack_effect: jump must be False, True or None>");
    EXPECT_EQ(call("stack_effect", Kv_BuildValue("(L)", 1LL << 40)),
              "<error: OverflowError: Kavrel int too large to convert to C int>");
}

TEST_F(OpcodeModule, TablesAndExecutors) {
    std::string ops = call("get_nb_ops", KvTuple_New(0));
    // Only the beginning and the end of the long lists are compared. These catch a shifted or
    // cut-off table without repeating it here.
    EXPECT_EQ(ops.rfind("[('NB_ADD', '+'), ('NB_AND', '&'),", 0), 0u) << ops;
    EXPECT_NE(ops.find("('NB_INPLACE_XOR', '^='), ('NB_SUBSCR', '[]')]"), std::string::npos) << ops;
    std::string i1 = call("get_intrinsic1_descs", KvTuple_New(0));
    EXPECT_EQ(i1.rfind("['INTRINSIC_1_INVALID', 'INTRINSIC_PRINT',", 0), 0u);
    EXPECT_NE(i1.find("'INTRINSIC_BUILD_FROZENSET']"), std::string::npos);
    EXPECT_NE(call("get_intrinsic2_descs", KvTuple_New(0)).find("'INTRINSIC_MATCH_CLASS_ISINSTANCE']"),
              std::string::npos);
    EXPECT_EQ(call("get_special_method_names", KvTuple_New(0)), "['__enter__', '__exit__', '__aenter__', '__aexit__']");
    EXPECT_EQ(call("get_specialization_stats", KvTuple_New(0)), "None");
    KvObject *enable = KvObject_GetAttrString(mod, "ENABLE_SPECIALIZATION");
    EXPECT_EQ(kvtest::repr(enable), "1");
    Kv_XDECREF(enable);

    KvCodeObj *co = KvCode_NewEmpty("f.kv", "e", 1);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(call("get_executor", Kv_BuildValue("(Oi)", reinterpret_cast<KvObject *>(co), 0)),
              "<error: RuntimeError: Executors are not available in this build>");
    // The type of the first argument is checked before the build's lack of executors is reported,
    // so None gets a TypeError and a real code object the RuntimeError.
    EXPECT_EQ(call("get_executor", Kv_BuildValue("(Oi)", Kv_None, 0)),
              "<error: TypeError: expected a code object, not 'NoneType'>");
    Kv_DECREF(co);
}

}  // namespace

namespace {

// ---- the code type ----

// code(argcount, posonly, kwonly, nlocals, stacksize, flags, codestring, consts, names, varnames,
//      filename, name, qualname, firstlineno, linetable, exceptiontable)
KvObject *makeCode(const std::vector<uint8_t> &units, KvObject *consts, const char *filename, int stacksize,
                   const char *qualname = "q") {
    // Returns a new reference, or null with the error set. The format's O items take references of
    // their own, so code and empty are released here, and consts stays with the caller.
    KvObject *code = bytesOf(units), *empty = bytesOf({});
    KvObject *args = Kv_BuildValue("(iiiiiiOOOOsssiOO)", 1, 0, 0, 2, stacksize, KV_CO_OPTIMIZED, code, consts,
                                   KvTuple_New(0), names({"a", "b"}), filename, "g", qualname, 1, empty, empty);
    // Kv_BuildValue took its own references of the two fresh tuples made inline above.
    Kv_DECREF(KvTuple_GET_ITEM(args, 8));
    // Items 8 and 9 are the names and the variable names: six integers, the code and the constants
    // come before them. The tuple still holds its own references after this.
    Kv_DECREF(KvTuple_GET_ITEM(args, 9));
    KvObject *co = KvObject_Call(reinterpret_cast<KvObject *>(&KvCode_Type), args, nullptr);
    Kv_DECREF(args);
    Kv_DECREF(code);
    Kv_DECREF(empty);
    return co;
}

// By unit: RESUME 0 with cache 1, LOAD_FAST 2, the jump 3 with cache 4, NOT_TAKEN 5, then two
// returning branches at 6 and 8. The jump ends at unit 5 and skips 3, so it lands on unit 8, byte
// 16. Any edit to these bytes changes the offsets and sizes the tests below expect.
const std::vector<uint8_t> kIfCode = {Op::RESUME, 0, 0, 0, Op::LOAD_FAST, 0, Op::POP_JUMP_IF_FALSE, 3, 0, 0,
                                      Op::NOT_TAKEN, 0, Op::LOAD_SMALL_INT, 1, Op::RETURN_VALUE, 0,
                                      Op::LOAD_SMALL_INT, 2, Op::RETURN_VALUE, 0};
// FOR_ITER is unit 5 with cache 6 and skips 3 units from 7 to END_FOR at 10. JUMP_BACKWARD at 8
// ends at 10 and goes back 5 units to FOR_ITER.
const std::vector<uint8_t> kForCode = {Op::RESUME, 0, 0, 0, Op::LOAD_FAST, 0, Op::GET_ITER, 0, 0, 0,
                                       Op::FOR_ITER, 3, 0, 0, Op::STORE_FAST, 1, Op::JUMP_BACKWARD, 5, 0, 0,
                                       Op::END_FOR, 0, Op::POP_ITER, 0, Op::LOAD_SMALL_INT, 0, Op::RETURN_VALUE, 0};

// Each tuple holds the byte offset of the branch, of the way on when it is not taken, and of its
// target. If the method or the iteration fails, the list is null and the text shows the error.
std::string branches(KvObject *co) {
    KvObject *it = KvObject_CallMethod(co, "co_branches", nullptr);
    KvObject *list = it ? KvSequence_List(it) : nullptr;
    std::string s = kvtest::repr(list);
    Kv_XDECREF(list);
    Kv_XDECREF(it);
    return s;
}

TEST(CodeType, ConstructEqualHashReplaceAndBranches) {
    // Both constant tuples compare equal as tuples, so only a comparison that looks at the sign of
    // zero can tell c1 from c3.
    KvObject *consts = Kv_BuildValue("(d)", 0.0), *negConsts = Kv_BuildValue("(d)", -0.0);
    KvObject *c1 = makeCode(kIfCode, consts, "f1.kv", 3);
    ASSERT_NE(c1, nullptr) << kvtest::pendingMessage();
    // Differs from c1 in file name, stack size and qualified name at once, and is still expected
    // to be equal.
    KvObject *c2 = makeCode(kIfCode, consts, "f2.kv", 5, "other");
    KvObject *c3 = makeCode(kIfCode, negConsts, "f1.kv", 3);
    ASSERT_TRUE(c2 && c3);
    EXPECT_EQ(KvObject_RichCompareBool(c1, c2, KvCmp_EQUAL), 1);  // file, qualname, stack size do not count
    EXPECT_EQ(KvObject_Hash(c1), KvObject_Hash(c2));
    EXPECT_EQ(KvObject_RichCompareBool(c1, c3, KvCmp_EQUAL), 0);  // 0.0 and -0.0 differ
    EXPECT_EQ(KvObject_RichCompareBool(c1, c3, KvCmp_NOT_EQUAL), 1);

    // With no arguments every field is carried over, so the copy equals the source. Fields that
    // are given pass through the same validation as in the constructor, as the negative argument
    // count shows.
    KvObject *copy = KvObject_CallMethod(c1, "replace", nullptr);
    ASSERT_NE(copy, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(KvObject_RichCompareBool(c1, copy, KvCmp_EQUAL), 1);
    Kv_DECREF(copy);
    KvObject *replace = KvObject_GetAttrString(c1, "replace");
    KvObject *noArgs = KvTuple_New(0);
    KvObject *kw = Kv_BuildValue("{si}", "co_argcount", -1);
    EXPECT_EQ(KvObject_Call(replace, noArgs, kw), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: co_argcount must be a positive integer");
    Kv_DECREF(kw);
    kw = Kv_BuildValue("{sO}", "co_name", KvUnicode_FromString("renamed"));
    // The dict took its own reference of the string made inline, so the extra one is dropped here.
    // The pointer from GetItemString is borrowed, and the dict keeps the string alive.
    Kv_DECREF(KvDict_GetItemString(kw, "co_name"));
    KvObject *renamed = KvObject_Call(replace, noArgs, kw);
    ASSERT_NE(renamed, nullptr) << kvtest::pendingMessage();
    KvObject *attr = KvObject_GetAttrString(renamed, "co_name");
    EXPECT_EQ(kvtest::repr(attr), "'renamed'");
    Kv_XDECREF(attr);
    Kv_DECREF(renamed);
    Kv_DECREF(kw);
    Kv_DECREF(noArgs);
    Kv_DECREF(replace);

    const struct {
        const char *name;
        const char *repr;
    } attrs[] = {{"co_argcount", "1"}, {"co_nlocals", "2"}, {"co_varnames", "('a', 'b')"}, {"co_freevars", "()"},
                 {"co_filename", "'f1.kv'"}, {"co_stacksize", "3"}};
    for (const auto &a : attrs) {
        KvObject *v = KvObject_GetAttrString(c1, a.name);
        EXPECT_EQ(kvtest::repr(v), a.repr) << a.name;
        Kv_XDECREF(v);
    }

    // The branch is at byte 6. The way on is 12 and not 10, because the NOT_TAKEN marker is
    // skipped.
    EXPECT_EQ(branches(c1), "[(6, 12, 16)]");
    KvObject *loop = makeCode(kForCode, consts, "f.kv", 3);
    ASSERT_NE(loop, nullptr) << kvtest::pendingMessage();
    // The distance of FOR_ITER leads to byte 20, but END_FOR and POP_ITER belong to leaving the
    // loop, so 24 is reported as the target.
    EXPECT_EQ(branches(loop), "[(10, 14, 24)]");
    Kv_DECREF(loop);
    for (KvObject *o : {c1, c2, c3, consts, negConsts}) Kv_DECREF(o);
}


// A code object's size: the 200-byte record before the instructions plus two bytes a code
// unit, rounded up to eight; once an extra slot is set, a count word and one word for every
// index the interpreter has handed out.
TEST(CodeType, SizeofCountsCodeUnitsAndExtraSlots) {
    KvObject *consts = Kv_BuildValue("(d)", 0.0);
    // Gives -1 if the method fails, which matches none of the expected sizes, so a failure shows
    // up in the comparison.
    auto sizeOf = [](KvObject *co) {
        KvObject *r = KvObject_CallMethod(co, "__sizeof__", nullptr);
        Kv_ssize_t n = r ? KvLong_AsSsize_t(r) : -1;
        Kv_XDECREF(r);
        return n;
    };
    const struct {
        const std::vector<uint8_t> *units;
        // 10 units are 20 bytes, rounded up to 24; 14 units are 28 bytes, rounded up to 32.
        Kv_ssize_t want;
    } cases[] = {{&kIfCode, 200 + 24}, {&kForCode, 200 + 32}};  // 10 and 14 units
    for (const auto &c : cases) {
        KvObject *co = makeCode(*c.units, consts, "f.kv", 3);
        ASSERT_NE(co, nullptr) << kvtest::pendingMessage();
        EXPECT_EQ(sizeOf(co), c.want);
        Kv_DECREF(co);
    }
    KvObject *co = makeCode(kIfCode, consts, "f.kv", 3);
    ASSERT_NE(co, nullptr);
    // Indexes are handed out for the whole interpreter and not per code object, so other code may
    // have taken some already. The test relies only on the second following the first.
    Kv_ssize_t first = KvUnstable_Eval_RequestCodeExtraIndex(nullptr);
    Kv_ssize_t second = KvUnstable_Eval_RequestCodeExtraIndex(nullptr);
    ASSERT_GE(first, 0);
    ASSERT_EQ(second, first + 1);
    int marker = 0;
    ASSERT_EQ(KvUnstable_Code_SetExtra(co, first, &marker), 0);
    // Setting just the first slot already makes room for both, because the array is sized by the
    // indexes handed out so far. That is why setting the second one below does not change the
    // size.
    EXPECT_EQ(sizeOf(co), 224 + 8 + 8 * (second + 1));
    ASSERT_EQ(KvUnstable_Code_SetExtra(co, second, &marker), 0);
    EXPECT_EQ(sizeOf(co), 224 + 8 + 8 * (second + 1));
    // The slots point at a local variable, so they are cleared before the object goes away.
    ASSERT_EQ(KvUnstable_Code_SetExtra(co, first, nullptr), 0);
    ASSERT_EQ(KvUnstable_Code_SetExtra(co, second, nullptr), 0);
    Kv_DECREF(co);
    Kv_DECREF(consts);
}
TEST(CodeType, ConstructorErrors) {
    KvObject *type = reinterpret_cast<KvObject *>(&KvCode_Type);
    KvObject *code = bytesOf(kIfCode), *empty = bytesOf({}), *none = KvTuple_New(0);
    KvObject *badNames = Kv_BuildValue("(i)", 5);
    // One argument short: the exception table is left out.
    KvObject *args15 = Kv_BuildValue("(iiiiiiOOOOsssiO)", 1, 0, 0, 2, 1, 0, code, none, none, none, "f", "g", "g",
                                     1, empty);
    EXPECT_EQ(KvObject_Call(type, args15, nullptr), nullptr);
    EXPECT_NE(kvtest::pendingMessage().find("at least 16"), std::string::npos);
    // The third integer is the keyword-only count. It is refused by name before anything is built.
    KvObject *negative = Kv_BuildValue("(iiiiiiOOOOsssiOO)", 0, 0, -1, 0, 1, 0, code, none, none, none, "f", "g",
                                       "g", 1, empty, empty);
    EXPECT_EQ(KvObject_Call(type, negative, nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: code: kwonlyargcount must not be negative");
    KvObject *nonStr = Kv_BuildValue("(iiiiiiOOOOsssiOO)", 0, 0, 0, 0, 1, 0, code, none, badNames, none, "f", "g",
                                     "g", 1, empty, empty);
    EXPECT_EQ(KvObject_Call(type, nonStr, nullptr), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: name tuples must contain only strings, not 'int'");
    KvObject *kw = Kv_BuildValue("{si}", "x", 1);
    // These arguments would fail on their names as well; the message shows that keywords are
    // refused before the positional values are looked at.
    EXPECT_EQ(KvObject_Call(type, nonStr, kw), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: code() takes no keyword arguments");
    for (KvObject *o : {code, empty, none, badNames, args15, negative, nonStr, kw}) Kv_DECREF(o);
}

}  // namespace

namespace {

// ---- variable analysis ----

TEST(CodeAnalysis, CountsAndStatelessness) {
    std::vector<uint8_t> units = {Op::RESUME, 0, 0, 0};
    // Appends an instruction together with its caches as zero pairs. Leaving them out would make
    // the walk over the code read the next instruction as cache content.
    auto add = [&](int op, int arg) {
        units.push_back(static_cast<uint8_t>(op));
        units.push_back(static_cast<uint8_t>(arg));
        for (int c = 0; c < _KvOpcode_Caches[op]; ++c) units.insert(units.end(), {0, 0});
    };
    // The name index sits above the low bit, which stays clear here so that no extra NULL is asked
    // for. x is used both as an attribute and as a global to see how one name with two uses is
    // counted.
    add(Op::LOAD_GLOBAL, 0 << 1);  // len
    add(Op::LOAD_ATTR, 1 << 1);    // x as an attribute
    add(Op::LOAD_GLOBAL, 1 << 1);  // x as a global too
    add(Op::LOAD_GLOBAL, 0 << 1);  // len again: counted once
    add(Op::LOAD_COMMON_CONSTANT, kv::CONSTANT_NONE);
    add(Op::RETURN_VALUE, 0);
    KvObject *code = bytesOf(units), *empty = bytesOf({}), *none = KvTuple_New(0), *nm = names({"len", "x"});
    KvObject *vars = names({"p", "q"}), *fn = KvUnicode_FromString("f"), *free = names({"z"});
    // The three objects share code and names. The second adds a free variable and the third the
    // generator flag, so a different answer can only come from that.
    KvCodeObj *co = KvUnstable_Code_New(1, 0, 2, 1, 0, code, none, nm, vars, none, none, fn, fn, fn, 1, empty, empty);
    KvCodeObj *closure = KvUnstable_Code_New(1, 0, 2, 1, 0, code, none, nm, vars, free, none, fn, fn, fn, 1, empty,
                                             empty);
    KvCodeObj *gen = KvUnstable_Code_New(1, 0, 2, 1, KV_CO_GENERATOR, code, none, nm, vars, none, none, fn, fn, fn, 1,
                                         empty, empty);
    ASSERT_TRUE(co && closure && gen) << kvtest::pendingMessage();

    KvCodeVarCounts c;
    // Has to come first: the next call refines the counts already in c by walking the code, and
    // does not start from nothing.
    _KvCode_GetVarCounts(co, &c);
    // An empty set to be filled with the attribute names found. The other name sets and both
    // namespaces are null, which is allowed and leaves the globals unresolved.
    KvObject *attrs = KvSet_New(nullptr);
    ASSERT_EQ(_KvCode_SetUnboundVarCounts(KvThreadState_Get(), co, &c, nullptr, attrs, nullptr, nullptr), 0);
    EXPECT_EQ(c.locals_total, 2);
    EXPECT_EQ(c.args_total, 0);  // the classic constructor gives varnames the local kind only
    EXPECT_EQ(c.purelocals, 2);
    EXPECT_EQ(c.numattrs, 1);
    EXPECT_EQ(c.globals_total, 2);
    // Without namespaces neither len nor x can be assigned to globals or builtins, so both stay
    // unknown.
    EXPECT_EQ(c.globals_numunknown, 2);
    EXPECT_EQ(c.total, 2 + 2 + 1);  // locals + names + the name used both ways
    // One attribute and two globals; x is in both groups, and the second use of len adds nothing.
    EXPECT_EQ(c.unbound_total, 3);
    EXPECT_EQ(c.numunknown, 0);
    Kv_DECREF(attrs);

    KvObject *builtins = Kv_BuildValue("{si}", "len", 1), *globalsWithX = Kv_BuildValue("{si}", "x", 1);
    struct Case {
        const char *what;
        KvCodeObj *code;
        // Without namespaces, unknown globals are tolerated. With builtins given, len is resolved
        // but x is not, and the name left over is enough to be refused. The closure case would
        // also fail on its global, so it shows that closures are tested first.
        KvObject *globalsns, *builtinsns;
        const char *error;
    } cases[] = {
        {"no namespaces", co, nullptr, nullptr, nullptr},
        {"a global found in globals", co, globalsWithX, nullptr, "ValueError: globals not supported"},
        {"builtins plus an unknown global", co, nullptr, builtins, "ValueError: globals not supported"},
        {"closure first", closure, globalsWithX, nullptr, "ValueError: closures not supported"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int rc = _KvCode_VerifyStateless(KvThreadState_Get(), k.code, nullptr, k.globalsns, k.builtinsns);
        if (k.error == nullptr) {
            EXPECT_EQ(rc, 0) << kvtest::pendingMessage();
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(kvtest::pendingMessage(), k.error);
        }
    }
    const char *why = nullptr;
    // Returns 0 for no and stores the reason in why; no error is pending for this answer.
    EXPECT_EQ(_KvCode_CheckPureFunction(gen, &why), 0);
    EXPECT_STREQ(why, "generators not supported");
    EXPECT_EQ(_KvCode_ReturnsOnlyNone(co), 1);
    // The same instructions that return None, but a generator does not hand its return value to
    // the caller, so the flag alone changes the answer.
    EXPECT_EQ(_KvCode_ReturnsOnlyNone(gen), 0);
    KvObject *notSet = KvList_New(0);
    // A list is passed for the global names. The message quotes the object itself, which is why it
    // ends in [].
    EXPECT_EQ(_KvCode_SetUnboundVarCounts(KvThreadState_Get(), co, &c, notSet, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: expected a set for \"globalnames\", got []");
    for (KvObject *o : {code, empty, none, nm, vars, fn, free, builtins, globalsWithX, notSet}) Kv_DECREF(o);
    for (KvCodeObj *o : {co, closure, gen}) Kv_DECREF(o);
}

}  // namespace

namespace {

TEST(LocationTable, MalformedTablesReadAsEmpty) {
    // Code objects can be built from any bytes; the readers must stay inside the table.
    std::vector<uint8_t> bad = {0x05, 0x83, 0x00, 0x41};
    KvLineTableCursor c;
    _KvLineTable_InitAddressRange(bad.data(), static_cast<Kv_ssize_t>(bad.size()), 1, &c);
    EXPECT_EQ(_KvLineTable_NextAddressRange(&c), 0);
    EXPECT_EQ(_KvCode_CheckLineNumber(0, &c), -1);
    KvCodePosition pos;
    EXPECT_EQ(_KvLineTable_DecodeCurrent(&c, &pos), 0);

    // A truncated long-form entry: the varints stop at the end of the table.
    std::vector<uint8_t> cut = {0xF0, 0x47};
    _KvLineTable_InitAddressRange(cut.data(), static_cast<Kv_ssize_t>(cut.size()), 1, &c);
    EXPECT_EQ(_KvCode_CheckLineNumber(0, &c), c.running_line);
    // The cut entry still counts as an entry and decodes, unlike the table above, in which no
    // entry was found.
    EXPECT_EQ(_KvLineTable_DecodeCurrent(&c, &pos), 1);
    // Runs past the only entry and then back to offset 0, so stepping backwards has to stay inside
    // a table that ends in the middle of a number.
    EXPECT_EQ(_KvCode_CheckLineNumber(1000, &c), -1);
    EXPECT_EQ(_KvCode_CheckLineNumber(0, &c), c.range_line);
}

}  // namespace
