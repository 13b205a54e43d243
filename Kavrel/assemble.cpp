// Kavrel/assemble.cpp: the assembler: final jump directions and distances, code units
// with their prefixes and cache units, the location and exception tables, the name and
// slot tuples, and the hand-over to the code-object constructor.
// Invariant after _KvAssemble_ResolveJumpOffsets: every record's `offset` is its position
// in code units and every jump argument is a distance valid for the sizes those offsets
// were computed with.

#include "internal/flowgraph.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/code.h"
#include "internal/opcode.h"
#include "internal/ref.h"

namespace kv {
namespace {

// All four fields must match, so two instructions on one line but at different columns get
// separate location entries.
bool sameLocation(const KvInstruction &a, const KvInstruction &b) {
    return a.lineno == b.lineno && a.end_lineno == b.end_lineno && a.col_offset == b.col_offset &&
           a.end_col_offset == b.end_col_offset;
}

// The marker is -2 in all four fields; _KvAssemble_LocationTable replaces such records before it
// writes any entry.
bool isNextLocation(const KvInstruction &i) {
    return i.lineno == -2 && i.end_lineno == -2 && i.col_offset == -2 && i.end_col_offset == -2;
}

// Writes the code units of one instruction: prefixes, the unit itself, zeroed caches.
int emitInstruction(TableWriter &code, const KvInstruction &in) {
    int op = in.opcode;
    // Opcodes above the real range exist only inside the compiler. They must have been replaced
    // earlier, as _KvAssemble_BuildCode does for its two generic jumps; one that remains is an
    // error here.
    if (op < 0 || op > Op::kMaxReal) {
        KvErr_Format(KvExc_SystemError, "opcode %d cannot be encoded in a code unit", op);
        return -1;
    }
    uint32_t arg = static_cast<uint32_t>(in.oparg);
    int prefixes = extendedArgCount(in.oparg);
    int size = instrSize(op, in.oparg);
    // Each unit is two bytes, opcode then argument byte. The reservation covers the prefixes, the
    // instruction and its cache units together, so the writes below need no checks of their own.
    if (code.reserve(2 * static_cast<Kv_ssize_t>(size)) < 0) return -1;
    auto unit = [&](int o, uint32_t a) {
        code.put(static_cast<uint8_t>(o));
        code.put(static_cast<uint8_t>(a & 0xFF));
    };
    // Prefixes carry the higher bytes, most significant first, and the instruction itself holds
    // the lowest. An argument of 0x12345 with two prefixes is written as EXTENDED_ARG 0x01,
    // EXTENDED_ARG 0x23, then the opcode with 0x45.
    if (prefixes >= 3) unit(Op::EXTENDED_ARG, arg >> 24);
    if (prefixes >= 2) unit(Op::EXTENDED_ARG, arg >> 16);
    if (prefixes >= 1) unit(Op::EXTENDED_ARG, arg >> 8);
    unit(op, arg);
    for (int c = 0; c < _KvOpcode_Caches[op]; ++c) unit(Op::CACHE, 0);
    return 0;
}

// Replaces *obj by the constant cache's canonical instance (equal tables and code bytes
// are shared between code objects).
int merge(KvObject *cache, Ref &r) {
    // Ownership leaves the Ref for the call because the merge may swap the pointer. Any raw
    // pointer taken from the Ref earlier may be stale afterwards, so callers must call get()
    // again.
    KvObject *raw = r.release();
    int rc = _KvCompile_MergeIntoConstCache(cache, &raw);
    r.reset(raw);  // the merge keeps the reference owned on failure too
    return rc;
}

}  // namespace
}  // namespace kv

using namespace kv;

// Expects each jump argument to be an instruction index and replaces it with a distance. Sizes
// depend on distances and distances on sizes, so offsets and arguments are recomputed in turn
// until a pass changes no size. A second call on the same sequence would misread the distances as
// indexes.
int _KvAssemble_ResolveJumpOffsets(KvInstructionSequence *seq) noexcept {
    int n = seq->used;
    for (int i = 0; i < n; ++i) {
        KvInstruction *in = seqInstr(seq, i);
        // The index is saved first because every round below overwrites oparg while still needing
        // the original target.
        if (opHasJump(in->opcode)) in->target = in->oparg;
    }
    for (;;) {
        int64_t offset = 0;
        for (int i = 0; i < n; ++i) {
            KvInstruction *in = seqInstr(seq, i);
            // The running sum is 64-bit so that it can pass the 32-bit limit and be caught before
            // it is narrowed into the record.
            if (offset > INT32_MAX) {
                KvErr_NoMemory();
                return -1;
            }
            in->offset = static_cast<int32_t>(offset);
            offset += instrSize(in->opcode, in->oparg);
        }
        bool again = false;
        for (int i = 0; i < n; ++i) {
            KvInstruction *in = seqInstr(seq, i);
            if (!opHasJump(in->opcode)) continue;
            if (in->target < 0 || in->target >= n) {
                KvErr_Format(KvExc_SystemError, "jump target %d out of range", in->target);
                return -1;
            }
            int before = instrSize(in->opcode, in->oparg);
            // Distances are measured from the unit after the jump, its caches included. For a jump
            // at offset 10 with size 2, end is 12: a target at 20 gives 8, and so does one at 4.
            // The opcode alone carries the direction.
            int32_t end = in->offset + before;
            int32_t t = seqInstr(seq, in->target)->offset;
            if (in->opcode == Op::END_ASYNC_FOR) in->oparg = end - t - 6;
            else in->oparg = t < end ? end - t : t - end;
            // A changed size makes the offsets of this pass stale. If a target index of 300 needed
            // a prefix but the distance is 40, the jump shrinks by one unit and everything after
            // it moves, so another round is needed.
            if (instrSize(in->opcode, in->oparg) != before) again = true;
        }
        if (!again) return 0;
    }
}

// Writes one run for each stretch of neighbouring instructions with equal locations, its length
// counted in code units. It changes the sequence too, filling in the next-location records, and
// needs final arguments because they decide the sizes. Returns null on failure.
KvObject *_KvAssemble_LocationTable(KvInstructionSequence *seq, int firstlineno) noexcept {
    int n = seq->used;
    // Next-location records take the following instruction's location; a terminator has
    // none, since its "next" instruction is not where control goes.
    for (int i = n - 1; i >= 0; --i) {
        KvInstruction *in = seqInstr(seq, i);
        if (!isNextLocation(*in)) continue;
        // Going backwards means the following record is already resolved, so a chain of
        // next-location records all take the location of the first real one after it. The last
        // instruction, having no successor, ends up without a location.
        KvSourceLocation loc = kvNoLocation;
        if (!opIsTerminator(in->opcode) && i + 1 < n) loc = kvInstrLocation(*seqInstr(seq, i + 1));
        kvSetInstrLocation(*in, loc);
    }
    LocationWriter w;
    w.currentLine = firstlineno;
    if (w.out.reserve(32) < 0) return nullptr;
    KvInstruction group{};
    // The group starts with no location and size zero. Leading instructions without a location
    // simply join it, and a different first location replaces it without an empty entry being
    // written.
    kvSetInstrLocation(group, kvNoLocation);
    int groupSize = 0;
    for (int i = 0; i < n; ++i) {
        KvInstruction *in = seqInstr(seq, i);
        if (!sameLocation(*in, group)) {
            if (groupSize > 0 && w.writeEntries(group.lineno, group.end_lineno, group.col_offset,
                                                group.end_col_offset, groupSize) < 0)
                return nullptr;
            kvSetInstrLocation(group, kvInstrLocation(*in));
            groupSize = 0;
        }
        groupSize += instrSize(in->opcode, in->oparg);
    }
    // The loop writes a group only when the location changes, so the last one is still pending
    // here.
    if (groupSize > 0 &&
        w.writeEntries(group.lineno, group.end_lineno, group.col_offset, group.end_col_offset, groupSize) < 0)
        return nullptr;
    return w.out.toBytes();
}

// Merges neighbouring instructions with the same handler label into one range, in code units.
// Labels are instruction indexes here, and the handler's stored offset is used, so jump offsets
// must be resolved first. Depth and lasti flag come from the first instruction of each run.
KvObject *_KvAssemble_ExceptionTable(KvInstructionSequence *seq) noexcept {
    TableWriter w;
    if (w.reserve(16) < 0) return nullptr;
    int n = seq->used;
    int32_t runLabel = -1, runDepth = 0, runLasti = 0, runStart = 0;
    int32_t offset = 0;
    auto flush = [&](int32_t end) -> int {
        // A negative label means the code is not covered by a handler, so the run produces no
        // entry. With sizes 1, 2, 1 and labels -1, 5, 5 the single entry covers units 1 to 4, the
        // end being exclusive.
        if (runLabel < 0) return 0;
        if (runLabel >= n) {
            KvErr_Format(KvExc_SystemError, "exception handler %d out of range", runLabel);
            return -1;
        }
        return writeExceptionEntry(w, runStart, end, seqInstr(seq, runLabel)->offset, runDepth, runLasti);
    };
    for (int i = 0; i < n; ++i) {
        KvInstruction *in = seqInstr(seq, i);
        if (in->handler_label != runLabel) {
            if (flush(offset) < 0) return nullptr;
            runLabel = in->handler_label;
            runDepth = in->handler_startdepth;
            runLasti = in->handler_preserve_lasti;
            runStart = offset;
        }
        offset += instrSize(in->opcode, in->oparg);
    }
    if (flush(offset) < 0) return nullptr;
    return w.toBytes();
}

// Inverts the name-to-index dict into a tuple ordered by index. Returns a new reference, or null
// with an exception set.
KvObject *_KvAssemble_NamesTuple(KvObject *names) noexcept {
    Kv_ssize_t n = KvDict_Size(names);
    KvObject *t = KvTuple_New(n);
    if (t == nullptr) return nullptr;
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (KvDict_Next(names, &pos, &key, &value)) {
        int i = KvLong_AsInt(value);
        if (i == -1 && KvErr_Occurred()) {
            Kv_DECREF(t);
            return nullptr;
        }
        // There are exactly n entries for n slots, so refusing out-of-range and repeated indexes
        // also guarantees that no slot stays empty.
        if (i < 0 || i >= n || KvTuple_GET_ITEM(t, i) != nullptr) {
            KvErr_SetString(KvExc_SystemError, "names dict holds an invalid index");
            Kv_DECREF(t);
            return nullptr;
        }
        KvTuple_SET_ITEM(t, i, Kv_NewRef(key));
    }
    return t;
}

// Fills the names tuple and the kinds bytes in place, both already sized to the total slot count.
// Locals come first, then cells that are not also locals, then free variables. On failure the two
// may be partly filled.
int _KvAssemble_SlotNamesAndKinds(KvCodeUnitMetadata *umd, int flags, KvObject *names, KvObject *kinds) noexcept {
    Kv_ssize_t nslots = KvTuple_GET_SIZE(names);
    auto *k = reinterpret_cast<uint8_t *>(KvBytes_AS_STRING(kinds));
    auto place = [&](Kv_ssize_t slot, KvObject *name, int kind) -> int {
        if (slot < 0 || slot >= nslots) {
            KvErr_SetString(KvExc_SystemError, "local slot index out of range");
            return -1;
        }
        // The new name is stored before the old one is released, so the slot never holds a dead
        // pointer.
        KvObject *old = KvTuple_GET_ITEM(names, slot);
        KvTuple_SET_ITEM(names, slot, Kv_NewRef(name));
        Kv_XDECREF(old);
        k[slot] = static_cast<uint8_t>(kind);
        return 0;
    };
    // Rows follow the order in which parameters appear in varnames. The argcount here excludes
    // positional-only parameters; _KvAssemble_BuildCode adds the two for the code object.
    const int64_t table[][2] = {
        {umd->posonlyargcount, KV_SLOT_ARG_POS},
        {umd->argcount, KV_SLOT_ARG_POS | KV_SLOT_ARG_KW},
        {umd->kwonlyargcount, KV_SLOT_ARG_KW},
        {(flags & KV_CO_VARARGS) ? 1 : 0, KV_SLOT_ARG_VAR | KV_SLOT_ARG_POS},
        {(flags & KV_CO_VARKEYWORDS) ? 1 : 0, KV_SLOT_ARG_VAR | KV_SLOT_ARG_KW},
    };
    size_t row = 0;
    int64_t leftInRow = table[0][0];
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    Kv_ssize_t nlocals = KvDict_Size(umd->varnames);
    while (KvDict_Next(umd->varnames, &pos, &key, &value)) {
        // Skips used-up and empty rows. With one positional-only parameter, two ordinary ones and
        // *args, the first name uses row 0, the next two row 1 and the fourth row 3; later names
        // run past the table and are plain locals. This relies on varnames iterating in parameter
        // order.
        while (row < 5 && leftInRow <= 0) {
            if (++row < 5) leftInRow = table[row][0];
        }
        int argKind = row < 5 ? static_cast<int>(table[row][1]) : 0;
        if (row < 5) --leftInRow;
        int slot = KvLong_AsInt(value);
        if (slot == -1 && KvErr_Occurred()) return -1;
        int kind = KV_SLOT_LOCAL | argKind;
        if (umd->fast_hidden) {
            int r = KvSet_Contains(umd->fast_hidden, key);
            if (r < 0) return -1;
            if (r) kind |= KV_SLOT_HIDDEN;
        }
        int c = KvDict_Contains(umd->cellvars, key);
        if (c < 0) return -1;
        // A parameter or local captured by an inner function keeps its single slot and just gains
        // the cell flag.
        if (c) kind |= KV_SLOT_CELL;
        if (place(slot, key, kind) < 0) return -1;
    }
    Kv_ssize_t shared = 0;
    pos = 0;
    while (KvDict_Next(umd->cellvars, &pos, &key, &value)) {
        int idx = KvLong_AsInt(value);
        if (idx == -1 && KvErr_Occurred()) return -1;
        int c = KvDict_Contains(umd->varnames, key);
        if (c < 0) return -1;
        if (c) {
            ++shared;  // already has the local's slot
            continue;
        }
        // Each cell that shares a local's slot closes a gap. With three locals and cells b at 0
        // (also a local) and d at 1, d lands in slot 1 + 3 - 1 = 3, and a free variable indexed 2
        // lands in slot 4. Cells must therefore iterate in index order.
        if (place(idx + nlocals - shared, key, KV_SLOT_CELL) < 0) return -1;
    }
    pos = 0;
    while (KvDict_Next(umd->freevars, &pos, &key, &value)) {
        int idx = KvLong_AsInt(value);
        if (idx == -1 && KvErr_Occurred()) return -1;
        if (place(idx + nlocals - shared, key, KV_SLOT_FREE) < 0) return -1;
    }
    return 0;
}

// Runs the whole assembly and returns a new code object, or null with an exception set. The
// sequence is modified along the way: opcodes, arguments, offsets and locations are all rewritten,
// so it cannot be assembled again.
KvObject *_KvAssemble_BuildCode(KvCodeUnitMetadata *umd, KvObject *cache, KvObject *consts, int maxdepth,
                                KvInstructionSequence *seq, int nlocalsplus, int flags, KvObject *filename) noexcept {
    _KvInstructionSequence_ResolveLabels(seq);
    for (int i = 0; i < seq->used; ++i) {
        KvInstruction *in = seqInstr(seq, i);
        // At this point oparg is still an instruction index and can be compared with i. The choice
        // has to come before offsets are resolved, because sizes depend on the opcode and generic
        // jumps cannot be encoded.
        bool forward = i < in->oparg;  // a jump to itself counts as backward
        if (in->opcode == Op::JUMP) in->opcode = forward ? Op::JUMP_FORWARD : Op::JUMP_BACKWARD;
        else if (in->opcode == Op::JUMP_NO_INTERRUPT)
            in->opcode = forward ? Op::JUMP_FORWARD : Op::JUMP_BACKWARD_NO_INTERRUPT;
    }
    if (_KvAssemble_ResolveJumpOffsets(seq) < 0) return nullptr;

    TableWriter codeWriter;
    if (codeWriter.reserve(128) < 0) return nullptr;
    for (int i = 0; i < seq->used; ++i)
        if (emitInstruction(codeWriter, *seqInstr(seq, i)) < 0) return nullptr;

    Ref lines(_KvAssemble_LocationTable(seq, umd->firstlineno));
    if (!lines) return nullptr;
    Ref exceptions(_KvAssemble_ExceptionTable(seq));
    if (!exceptions) return nullptr;
    Ref code(codeWriter.toBytes());
    if (!code) return nullptr;
    if (merge(cache, exceptions) < 0 || merge(cache, lines) < 0 || merge(cache, code) < 0) return nullptr;

    Ref names(_KvAssemble_NamesTuple(umd->names));
    if (!names || merge(cache, names) < 0) return nullptr;
    Ref constsTuple(KvList_AsTuple(consts));
    if (!constsTuple || merge(cache, constsTuple) < 0) return nullptr;

    Ref slotNames(KvTuple_New(nlocalsplus));
    if (!slotNames) return nullptr;
    Ref slotKinds(KvBytes_FromStringAndSize(nullptr, nlocalsplus));
    if (!slotKinds) return nullptr;
    // The bytes object was created without contents, so it is cleared before the kinds are filled
    // in.
    memset(KvBytes_AS_STRING(slotKinds.get()), 0, static_cast<size_t>(nlocalsplus));
    if (_KvAssemble_SlotNamesAndKinds(umd, flags, slotNames.get(), slotKinds.get()) < 0) return nullptr;
    // Catches a total slot count larger than the number of slots actually placed, before the tuple
    // reaches the constructor.
    for (int i = 0; i < nlocalsplus; ++i) {
        if (KvTuple_GET_ITEM(slotNames.get(), i) == nullptr) {
            KvErr_SetString(KvExc_SystemError, "local slot left without a name");
            return nullptr;
        }
    }

    // The record takes plain pointers from the Refs, which must outlive the constructor call.
    KvCodeBuildRecord rec{};
    rec.filename = filename;
    rec.name = umd->name;
    rec.qualname = umd->qualname ? umd->qualname : umd->name;
    rec.flags = flags;
    rec.code = code.get();
    rec.firstlineno = umd->firstlineno;
    rec.linetable = lines.get();
    rec.consts = constsTuple.get();
    rec.names = names.get();
    rec.slotnames = slotNames.get();
    rec.slotkinds = slotKinds.get();
    rec.argcount = static_cast<int32_t>(umd->posonlyargcount + umd->argcount);
    rec.posonlyargcount = static_cast<int32_t>(umd->posonlyargcount);
    rec.kwonlyargcount = static_cast<int32_t>(umd->kwonlyargcount);
    rec.stacksize = maxdepth;
    rec.exceptiontable = exceptions.get();
    if (_KvCode_CheckConstructorArgs(&rec) < 0) return nullptr;
    // The slot names are merged only once they are complete and checked. The merge may substitute
    // an equal tuple, so the record's pointer is refreshed on the next line.
    if (merge(cache, slotNames) < 0) return nullptr;
    rec.slotnames = slotNames.get();
    return reinterpret_cast<KvObject *>(_KvCode_NewFromConstructor(&rec));
}
