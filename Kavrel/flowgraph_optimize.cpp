// Kavrel/flowgraph_optimize.cpp: the flow-graph optimiser: inlining tiny exits, removing
// unreachable code, line numbers for exits, constant loads and folding, jump threading,
// peephole simplifications, NOP and jump removal, and dropping unused constants.
// Every rewrite keeps behaviour and the line numbers that tracing reports.

#include "internal/flowgraph.h"

#include <string.h>

#include <utility>

#include "Kavrel.h"
#include "internal/long.h"
#include "internal/opcode.h"
#include "internal/ref.h"

namespace kv {
namespace {

// This limit also sizes the position arrays in foldTuple and foldListOrSet, so both must test
// against it before they collect any loads.
constexpr int kMaxFoldedSequence = 30;
// With fewer elements the three-instruction form of foldListOrSet would save nothing, so shorter
// displays stay as written unless they are only iterated or searched.
constexpr int kMinFoldedUniterated = 3;
constexpr int kMaxCopiedExit = 4;
// Counted in bits of the result as estimated from the operands, and shared by multiplication, left
// shift and power.
constexpr int64_t kMaxFoldedIntBits = 128;
// Bounds the top-level length of a repeated tuple, that is its length times the count.
constexpr int64_t kMaxFoldedRepeat = 256;
// Bounds a repeated tuple with the items of nested tuples counted too, since a short outer tuple
// can hold long inner ones.
constexpr int64_t kMaxFoldedTotalItems = 1024;
constexpr int64_t kMaxFoldedStrLength = 4096;
// Positions end up in a 32-bit oparg, so the list has to stop growing before an index could no
// longer be stored there.
constexpr Kv_ssize_t kMaxConstants = 2147483646;
// Longer appended displays are left unfolded (still correct, just not a constant).
constexpr int kMaxAppendedItems = 256;

// Keeps the location on purpose: a NOP that still holds a line keeps that line visible to tracing
// until removeRedundantNops finds it is not needed. The target is cleared so that no later walk
// follows a stale edge.
void makeNop(KvCfgInstr &in) {
    in.opcode = Op::NOP;
    in.oparg = 0;
    in.target = nullptr;
}

// For instructions whose work has moved elsewhere. Without a line the NOP is dropped
// unconditionally by removeRedundantNops.
void makeNopNoLocation(KvCfgInstr &in) {
    makeNop(in);
    in.loc = kvNoLocation;
}

bool hasLine(const KvCfgInstr &in) { return in.loc.lineno >= 0; }

// Empty blocks hold no code, so control that enters one simply reaches the next block in the list.
// Returns null when only empty blocks remain.
KvBasicBlock *firstNonEmpty(KvBasicBlock *b) {
    while (b && b->used == 0) b = b->next;
    return b;
}

// ---- constants ----

struct Consts {
    // Constants in load order; an instruction's LOAD_CONST oparg is a position in this list.
    KvObject *list;
    KvObject *cache;
    // Maps a constant to its position plus one, so that position 0 is not mistaken for the null
    // that means "not found".
    KvHashtable *index;

    /// Index of o in the list, appending it when new. Consumes o. -1 with the error set.
    Kv_ssize_t add(KvObject *o) {
        // Merging may replace o by an equal constant seen earlier, so the lookup below must come
        // after it; that is how equal constants come to share one position.
        if (_KvCompile_MergeIntoConstCache(cache, &o) < 0) {
            Kv_DECREF(o);
            return -1;
        }
        if (void *found = _Kv_hashtable_get(index, o)) {
            Kv_DECREF(o);
            return static_cast<Kv_ssize_t>(reinterpret_cast<uintptr_t>(found)) - 1;
        }
        Kv_ssize_t n = KvList_GET_SIZE(list);
        if (n >= kMaxConstants) {
            Kv_DECREF(o);
            KvErr_SetString(KvExc_OverflowError, "too many constants");
            return -1;
        }
        int rc = KvList_Append(list, o);
        // The list now holds its own reference, which keeps o alive for its use as a key just
        // below.
        Kv_DECREF(o);
        if (rc < 0) return -1;
        if (_Kv_hashtable_set(index, o, reinterpret_cast<void *>(static_cast<uintptr_t>(n + 1))) < 0) {
            // Takes the constant back out so that the list and the index still agree after a
            // failure.
            KvList_SetSlice(list, n, n + 1, nullptr);
            KvErr_NoMemory();
            return -1;
        }
        return n;
    }

    /// Turns `in` into the cheapest load of o. Consumes o. 0 or -1.
    int makeLoad(KvCfgInstr &in, KvObject *o) {
        int common = -1;
        // The exact check keeps bools out: True is an int subclass and must not turn into the
        // small int 1.
        if (KvLong_CheckExact(o)) {
            int overflow = 0;
            long long v = KvLong_AsLongLongAndOverflow(o, &overflow);
            // The value fits in the oparg itself, so no slot in the constant list is used. For
            // example 255 becomes LOAD_SMALL_INT 255, while 256 goes to the list.
            if (!overflow && v >= 0 && v <= 255) {
                in.opcode = Op::LOAD_SMALL_INT;
                in.oparg = static_cast<int32_t>(v);
                in.target = nullptr;
                Kv_DECREF(o);
                return 0;
            }
            if (!overflow && v == -1) common = CONSTANT_MINUS_ONE;
        }
        if (o == Kv_None) common = CONSTANT_NONE;
        else if (o == Kv_True) common = CONSTANT_TRUE;
        else if (o == Kv_False) common = CONSTANT_FALSE;
        else if (KvUnicode_CheckExact(o) && KvUnicode_GET_LENGTH(o) == 0) common = CONSTANT_EMPTY_STR;
        else if (KvTuple_CheckExact(o) && KvTuple_GET_SIZE(o) == 0) common = CONSTANT_EMPTY_TUPLE;
        if (common >= 0) {
            in.opcode = Op::LOAD_COMMON_CONSTANT;
            in.oparg = common;
            in.target = nullptr;
            Kv_DECREF(o);
            return 0;
        }
        // Reached only by values with no cheaper form. add takes over the reference, also when it
        // fails, so o must not be released here.
        Kv_ssize_t i = add(o);
        if (i < 0) return -1;
        in.opcode = Op::LOAD_CONST;
        in.oparg = static_cast<int32_t>(i);
        in.target = nullptr;
        return 0;
    }
};

/// New reference to one of the foldable common constants, or null.
KvObject *commonConstant(int index) {
    // An index outside the cases gives null with no error set, while a failed allocation gives
    // null with one set; _KvCfg_ConstantValue relies on that difference.
    switch (index) {
        case CONSTANT_NONE: return Kv_NewRef(Kv_None);
        case CONSTANT_TRUE: return Kv_NewRef(Kv_True);
        case CONSTANT_FALSE: return Kv_NewRef(Kv_False);
        case CONSTANT_EMPTY_STR: return KvUnicode_FromString("");
        case CONSTANT_EMPTY_TUPLE: return KvTuple_New(0);
        case CONSTANT_MINUS_ONE: return KvLong_FromLong(-1);
        case CONSTANT_BUILTIN_TUPLE: return Kv_NewRef(reinterpret_cast<KvObject *>(&KvTuple_Type));
        case CONSTANT_BUILTIN_LIST: return Kv_NewRef(reinterpret_cast<KvObject *>(&KvList_Type));
        case CONSTANT_BUILTIN_SET: return Kv_NewRef(reinterpret_cast<KvObject *>(&KvSet_Type));
        case CONSTANT_BUILTIN_FROZENSET: return Kv_NewRef(reinterpret_cast<KvObject *>(&KvFrozenSet_Type));
        case CONSTANT_ASSERTIONERROR: return Kv_NewRef(KvExc_AssertionError);
        case CONSTANT_NOTIMPLEMENTEDERROR: return Kv_NewRef(KvExc_NotImplementedError);
        default: return nullptr;  // all/any live in the builtins; never folded
    }
}

// A constant load whose value the compiler can know: the builtins all/any of the common
// table are filled in at run time, so loads of them are never folded.
bool isFoldableLoad(int op, int arg) {
    if (!opIsConstLoad(op)) return false;
    return !(op == Op::LOAD_COMMON_CONSTANT && (arg == CONSTANT_BUILTIN_ALL || arg == CONSTANT_BUILTIN_ANY));
}

// The k constant loads right before position i (NOPs skipped), earliest first; false when
// any of them is not a constant load.
bool collectConstLoads(KvBasicBlock *b, int i, int k, int *positions) {
    // Walks backwards and fills positions from its end. For LOAD 1, NOP, LOAD 2 before i = 3 and k
    // = 2 it stores 2 in positions[1], then 0 in positions[0]. With k = 0 it succeeds without
    // looking at anything.
    int found = 0;
    for (int j = i - 1; j >= 0 && found < k; --j) {
        int op = b->instr[j].opcode;
        if (op == Op::NOP) continue;
        // Anything else in between could change the stack, so the loads would no longer be exactly
        // the operands of the instruction at i.
        if (!isFoldableLoad(op, b->instr[j].oparg)) return false;
        positions[k - 1 - found] = j;
        ++found;
    }
    return found == k;
}

/// New tuple of the values of the loads at the positions, or null with the error set.
KvObject *valuesTuple(KvBasicBlock *b, const int *positions, int k, KvObject *consts) {
    KvObject *t = KvTuple_New(k);
    if (t == nullptr) return nullptr;
    for (int n = 0; n < k; ++n) {
        const KvCfgInstr &in = b->instr[positions[n]];
        KvObject *v = _KvCfg_ConstantValue(in.opcode, in.oparg, consts);
        if (v == nullptr) {
            Kv_DECREF(t);
            return nullptr;
        }
        // The tuple takes over the reference to v. Slots not yet filled are null, so releasing a
        // partly filled tuple on the error path is fine.
        KvTuple_SET_ITEM(t, n, v);
    }
    return t;
}

// A folding evaluation failed: -1 for an interrupt (which must not be swallowed), else 0
// with the error cleared and the code left as it was.
int swallowFoldError() {
    // An expression such as 1 / 0 has to raise when the program runs, not while it is compiled, so
    // ordinary errors are dropped and the instructions stay in place.
    if (KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) return -1;
    KvErr_Clear();
    return 0;
}

// ---- passes ----

int checkWellFormed(KvBasicBlock *entry) {
    // Later passes look only at the last instruction of a block to see how control leaves it, so a
    // terminator anywhere else would make them misread the graph.
    for (KvBasicBlock *b = entry; b; b = b->next)
        for (int i = 0; i + 1 < b->used; ++i)
            if (opIsTerminator(b->instr[i].opcode)) {
                KvErr_SetString(KvExc_SystemError, "malformed control flow graph.");
                return -1;
            }
    return 0;
}

// Replaces an unconditional jump by a copy of the block it leads to, when that block is a short
// exit or carries no line and does not fall through. Copying can end b in another jump that
// qualifies, hence the repeated sweeps.
int inlineSmallExits(KvBasicBlock *entry) {
    int32_t nblocks = 0;
    for (KvBasicBlock *b = entry; b; b = b->next) ++nblocks;
    // A cycle of line-less jumps would inline forever; a bounded number of sweeps ends it.
    for (int32_t sweep = 0; sweep <= nblocks + 1; ++sweep) {
        bool changed = false;
        for (KvBasicBlock *b = entry; b; b = b->next) {
            KvCfgInstr *last = lastInstr(b);
            if (!last || !opIsUnconditionalJump(last->opcode)) continue;
            KvBasicBlock *t = last->target;
            // A block that jumps to itself would be copied into itself, and an empty target has no
            // last instruction to test.
            if (t == nullptr || t == b || t->used == 0) continue;
            bool smallExit = opIsScopeExit(t->instr[t->used - 1].opcode) && t->used <= kMaxCopiedExit;
            bool noLines = true;
            for (int i = 0; i < t->used; ++i)
                if (hasLine(t->instr[i])) noLines = false;
            // Copying a block without lines adds no line events. It must not fall through, because
            // the copy would then run on into b's successor instead of its own.
            bool lineless = noLines && !_KvCfgBlock_FallsThrough(t);
            if (!smallExit && !lineless) continue;
            int removed = last->opcode;
            // The jump stays as a NOP with its line, so tracing still reports the jump's own line
            // before the copied code.
            makeNop(*last);
            if (_KvCfgBlock_CopyInstructions(b, t) < 0) return -1;
            t->predecessors -= 1;
            // Has to be looked up again: the copied instructions now follow the NOP, so the block
            // ends somewhere else.
            KvCfgInstr *tail = lastInstr(b);
            // The path went through a JUMP, so the combined jump must be one too, even when the
            // copied one was JUMP_NO_INTERRUPT. thread applies the same rule.
            if (removed == Op::JUMP && opIsUnconditionalJump(tail->opcode)) tail->opcode = Op::JUMP;
            changed = true;
        }
        if (!changed) return 0;
    }
    return 0;
}

// ---- pass 6: constant loads ----

int optimizeConstantLoads(KvBasicBlock *entry, Consts &c) {
    for (KvBasicBlock *b = entry; b; b = b->next) {
        // The constant known to be on top of the stack. It survives a COPY 1 that follows a
        // LOAD_CONST, since the copy is the same value.
        int remOp = 0, remArg = 0;
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            if (in.opcode == Op::LOAD_CONST) {
                Ref v(_KvCfg_ConstantValue(in.opcode, in.oparg, c.list));
                if (!v) return -1;
                if (KvLong_CheckExact(v.get())) {
                    int overflow = 0;
                    long long n = KvLong_AsLongLongAndOverflow(v.get(), &overflow);
                    if (!overflow && n >= 0 && n <= 255) {
                        in.opcode = Op::LOAD_SMALL_INT;
                        in.oparg = static_cast<int32_t>(n);
                    }
                }
            }
            // For LOAD_CONST x, COPY 1, TO_BOOL the copy counts as a load of x. TO_BOOL then
            // becomes a load of the truth value and only the copy is removed, so the original x
            // stays on the stack.
            if (!(remOp == Op::LOAD_CONST && in.opcode == Op::COPY && in.oparg == 1)) {
                remOp = in.opcode;
                remArg = in.oparg;
            }
            if (isFoldableLoad(remOp, remArg) && i + 1 < b->used) {
                KvCfgInstr &next = b->instr[i + 1];
                int nop = next.opcode;
                if (nop == Op::TO_BOOL) {
                    Ref v(_KvCfg_ConstantValue(remOp, remArg, c.list));
                    if (!v) return -1;
                    int truth = KvObject_IsTrue(v.get());
                    if (truth < 0) return -1;
                    // The result is written as a LOAD_CONST at the next position, so the next turn
                    // of the loop sees it as a known constant and can go on to fold a jump that
                    // tests it.
                    Kv_ssize_t idx = c.add(Kv_NewRef(truth ? Kv_True : Kv_False));
                    if (idx < 0) return -1;
                    makeNop(in);
                    next.opcode = Op::LOAD_CONST;
                    next.oparg = static_cast<int32_t>(idx);
                } else if (nop == Op::IS_OP && i + 2 < b->used) {
                    Ref v(_KvCfg_ConstantValue(remOp, remArg, c.list));
                    if (!v) return -1;
                    if (v.get() == Kv_None) {
                        int j = i + 2;
                        if (b->instr[j].opcode == Op::TO_BOOL) {
                            // IS_OP already leaves a bool, so the conversion does nothing, whether
                            // or not a jump follows.
                            makeNop(b->instr[j]);
                            ++j;
                        }
                        if (j < b->used) {
                            KvCfgInstr &jump = b->instr[j];
                            int negated = next.oparg;
                            if (jump.opcode == Op::POP_JUMP_IF_FALSE || jump.opcode == Op::POP_JUMP_IF_TRUE) {
                                bool ifTrue = jump.opcode == Op::POP_JUMP_IF_TRUE;
                                // "x is None" jumps-if-true means jump-if-none.
                                bool jumpIfNone = ifTrue ? negated == 0 : negated != 0;
                                jump.opcode = jumpIfNone ? Op::POP_JUMP_IF_NONE : Op::POP_JUMP_IF_NOT_NONE;
                                // The None load and the comparison both go, which leaves x itself
                                // on the stack for the new jump to pop.
                                makeNop(in);
                                makeNop(next);
                            }
                        }
                    }
                } else if (nop == Op::POP_JUMP_IF_FALSE || nop == Op::POP_JUMP_IF_TRUE ||
                           nop == Op::JUMP_IF_FALSE || nop == Op::JUMP_IF_TRUE) {
                    Ref v(_KvCfg_ConstantValue(remOp, remArg, c.list));
                    if (!v) return -1;
                    int truth = KvObject_IsTrue(v.get());
                    if (truth < 0) return -1;
                    // The POP forms consume the value, so its load can go with them. The JUMP_IF
                    // forms leave it on the stack, so there the load must stay.
                    if (nop == Op::POP_JUMP_IF_FALSE || nop == Op::POP_JUMP_IF_TRUE) makeNop(in);
                    bool sense = nop == Op::POP_JUMP_IF_TRUE || nop == Op::JUMP_IF_TRUE;
                    // A jump that is certain to be taken becomes unconditional and one that never
                    // is becomes a NOP. With a false constant, POP_JUMP_IF_FALSE has sense false,
                    // the two sides match and it turns into JUMP. Code this cuts off is emptied by
                    // the second _KvCfg_RemoveUnreachable.
                    if ((truth != 0) == sense) next.opcode = Op::JUMP;
                    else makeNop(next);
                }
            }
            // Done last because the tracking above recognises a copied constant only while its
            // load is still a LOAD_CONST. If the load was folded away, the opcode is now NOP and
            // this step is skipped.
            if (in.opcode == Op::LOAD_CONST) {
                Ref v(_KvCfg_ConstantValue(in.opcode, in.oparg, c.list));
                if (!v) return -1;
                KvObject *o = v.get();
                int common = -1;
                if (o == Kv_None) common = CONSTANT_NONE;
                else if (o == Kv_True) common = CONSTANT_TRUE;
                else if (o == Kv_False) common = CONSTANT_FALSE;
                else if (KvUnicode_CheckExact(o) && KvUnicode_GET_LENGTH(o) == 0) common = CONSTANT_EMPTY_STR;
                else if (KvTuple_CheckExact(o) && KvTuple_GET_SIZE(o) == 0) common = CONSTANT_EMPTY_TUPLE;
                else if (KvLong_CheckExact(o)) {
                    int overflow = 0;
                    if (KvLong_AsLongLongAndOverflow(o, &overflow) == -1 && !overflow) common = CONSTANT_MINUS_ONE;
                }
                if (common >= 0) {
                    in.opcode = Op::LOAD_COMMON_CONSTANT;
                    in.oparg = common;
                }
            }
        }
    }
    return 0;
}

// ---- pass 7: peephole and folding ----

int foldTuple(KvBasicBlock *b, int i, Consts &c) {
    // Turns n constant loads and a BUILD_TUPLE into one load. Blocks are walked forwards, so for
    // ((1, 2), 3) the inner tuple is already a constant load when the outer BUILD_TUPLE is
    // reached.
    KvCfgInstr &in = b->instr[i];
    int n = in.oparg;
    if (n == 0) {
        in.opcode = Op::LOAD_COMMON_CONSTANT;
        in.oparg = CONSTANT_EMPTY_TUPLE;
        return 0;
    }
    // Must come before the collection, which writes n entries into pos.
    if (n < 0 || n > kMaxFoldedSequence) return 0;
    int pos[kMaxFoldedSequence];
    if (!collectConstLoads(b, i, n, pos)) return 0;
    KvObject *t = valuesTuple(b, pos, n, c.list);
    if (t == nullptr) return -1;
    // The loads are erased only once the tuple exists, so every early return 0 leaves the block
    // untouched.
    for (int k = 0; k < n; ++k) makeNopNoLocation(b->instr[pos[k]]);
    return c.makeLoad(b->instr[i], t);
}

// A display that is only iterated or searched is never seen by the program, so an immutable
// constant can stand in for it. Any other display has to be a fresh object on each run and is
// rebuilt from a constant instead.
int foldListOrSet(KvBasicBlock *b, int i, int nextOp, Consts &c) {
    KvCfgInstr &in = b->instr[i];
    int n = in.oparg;
    bool iterated = nextOp == Op::GET_ITER || nextOp == Op::CONTAINS_OP;
    if (n > kMaxFoldedSequence || (n < kMinFoldedUniterated && !iterated) || n < 0) return 0;
    int pos[kMaxFoldedSequence];
    if (!collectConstLoads(b, i, n, pos)) {
        // Elements that are not all constant can still be gathered in a tuple rather than a list,
        // as iteration and membership give the same result. A set is left alone because it also
        // drops duplicates.
        if (iterated && in.opcode == Op::BUILD_LIST) in.opcode = Op::BUILD_TUPLE;
        return 0;
    }
    KvObject *t = valuesTuple(b, pos, n, c.list);
    if (t == nullptr) return -1;
    bool isSet = in.opcode == Op::BUILD_SET;
    if (isSet) {
        // Building the frozenset here removes duplicates, just as the set display would at run
        // time.
        KvObject *fs = KvFrozenSet_New(t);
        Kv_DECREF(t);
        if (fs == nullptr) return -1;
        t = fs;
    }
    for (int k = 0; k < n; ++k) makeNopNoLocation(b->instr[pos[k]]);
    Kv_ssize_t idx = c.add(t);
    if (idx < 0) return -1;
    if (iterated) {
        in.opcode = Op::LOAD_CONST;
        in.oparg = static_cast<int32_t>(idx);
        return 0;
    }
    // Build empty, then extend from the constant: one constant instead of n loads.
    KvCfgInstr &start = b->instr[i - 2];
    KvCfgInstr &load = b->instr[i - 1];
    start.opcode = isSet ? Op::BUILD_SET : Op::BUILD_LIST;
    start.oparg = 0;
    start.loc = in.loc;
    load.opcode = Op::LOAD_CONST;
    load.oparg = static_cast<int32_t>(idx);
    in.opcode = isSet ? Op::SET_UPDATE : Op::LIST_EXTEND;
    in.oparg = 1;
    return 0;
}

// Folds a sequence built by separate appends, walking back from i to the empty BUILD. For
// BUILD_LIST 0, LOAD 1, LIST_APPEND 1, LOAD 2, LIST_APPEND 1, CALL_INTRINSIC_1 it leaves one load
// of (1, 2) at the position of the call.
int foldAppendedSequence(KvBasicBlock *b, int i, Consts &c) {
    KvCfgInstr &at = b->instr[i];
    bool intrinsic = at.opcode == Op::CALL_INTRINSIC_1;
    int elementOp = intrinsic ? Op::LIST_APPEND : at.opcode;
    int startOp = elementOp == Op::LIST_APPEND ? Op::BUILD_LIST : Op::BUILD_SET;
    // The walk alternates between appends and loads. Before the list-to-tuple call comes an
    // append; when i is itself the last append, a load comes first.
    bool expectAppend = intrinsic;
    int loads[kMaxAppendedItems];
    int nloads = 0, start = -1;
    for (int j = i - 1; j >= 0; --j) {
        KvCfgInstr &in = b->instr[j];
        if (in.opcode == Op::NOP) continue;
        if (in.opcode == startOp && in.oparg == 0) {
            // The start counts only where an append would be due, which means that each append
            // found has its load. Otherwise start stays -1 and nothing is changed.
            if (expectAppend) start = j;
            break;
        }
        if (expectAppend) {
            // An append with another depth than 1 adds to a sequence further down the stack, so it
            // is not part of this one.
            if (in.opcode != elementOp || in.oparg != 1) return 0;
        } else {
            if (!isFoldableLoad(in.opcode, in.oparg) || nloads >= kMaxAppendedItems) return 0;
            // Collected from last to first, and put back in source order below.
            loads[nloads++] = j;
        }
        expectAppend = !expectAppend;
    }
    if (start < 0) return 0;
    int ordered[kMaxAppendedItems];
    for (int k = 0; k < nloads; ++k) ordered[k] = loads[nloads - 1 - k];
    KvObject *t = valuesTuple(b, ordered, nloads, c.list);
    if (t == nullptr) return -1;
    if (elementOp == Op::SET_ADD) {
        KvObject *fs = KvFrozenSet_New(t);
        Kv_DECREF(t);
        if (fs == nullptr) return -1;
        t = fs;
    }
    // Covers the BUILD, the loads and the appends before i; the instruction at i is then
    // overwritten with the constant load.
    for (int j = start; j < i; ++j)
        if (b->instr[j].opcode != Op::NOP) makeNopNoLocation(b->instr[j]);
    if (c.makeLoad(at, t) < 0) return -1;
    if (!intrinsic) at.loc = kvNoLocation;
    return 0;
}

// Also used for the unary plus intrinsic, whose argument peephole has already checked.
int foldUnary(KvBasicBlock *b, int i, Consts &c) {
    int pos[1];
    if (!collectConstLoads(b, i, 1, pos)) return 0;
    KvCfgInstr &load = b->instr[pos[0]];
    Ref v(_KvCfg_ConstantValue(load.opcode, load.oparg, c.list));
    if (!v) return -1;
    KvCfgInstr &in = b->instr[i];
    KvObject *r = nullptr;
    switch (in.opcode) {
        case Op::UNARY_NEGATIVE: r = KvNumber_Negative(v.get()); break;
        case Op::UNARY_INVERT:
            if (KvBool_Check(v.get())) return 0;  // ~True is deprecated at run time: keep it there
            r = KvNumber_Invert(v.get());
            break;
        case Op::UNARY_NOT: {
            int t = KvObject_Not(v.get());
            if (t < 0) return swallowFoldError();
            r = Kv_NewRef(t ? Kv_True : Kv_False);
            break;
        }
        case Op::CALL_INTRINSIC_1: r = KvNumber_Positive(v.get()); break;
        default: return 0;
    }
    // An operation such as -"a" fails here and is kept, so the program still raises its own
    // TypeError.
    if (r == nullptr) return swallowFoldError();
    makeNopNoLocation(load);
    return c.makeLoad(in, r);
}

// Int conversion of a repetition count; a failure counts as negative.
int64_t repeatCount(KvObject *o) {
    int v = KvLong_AsInt(o);
    if (v == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return -1;
    }
    return v;
}

// Counts the items of t and of the tuples inside it: ((1, 2), 3) gives 2 + 2 = 4. Counting stops
// soon after the limit is passed, so a result above the limit only means "too many".
int64_t countNestedItems(KvObject *t, int64_t limit) {
    int64_t n = KvTuple_GET_SIZE(t);
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(t) && n <= limit; ++i) {
        KvObject *item = KvTuple_GET_ITEM(t, i);
        if (KvTuple_Check(item)) n += countNestedItems(item, limit - n);
    }
    return n;
}

// Gives the length of the constant types that can be repeated; len and isTuple are set only when
// it returns true.
bool sizedSeq(KvObject *o, Kv_ssize_t *len, bool *isTuple) {
    if (KvTuple_Check(o)) { *len = KvTuple_GET_SIZE(o); *isTuple = true; return true; }
    if (KvUnicode_Check(o)) { *len = KvUnicode_GET_LENGTH(o); *isTuple = false; return true; }
    if (KvBytes_Check(o)) { *len = KvBytes_GET_SIZE(o); *isTuple = false; return true; }
    return false;
}

// Would folding a * b build something too large for a constant?
bool multiplyTooLarge(KvObject *a, KvObject *b) {
    if (KvLong_Check(a) && KvLong_Check(b)) {
        // A zero product is tiny whatever the other operand. Otherwise the bit counts added
        // together are never less than the bits of the product.
        if (_KvLong_Sign(a) == 0 || _KvLong_Sign(b) == 0) return false;
        return _KvLong_NumBits(a) + _KvLong_NumBits(b) > kMaxFoldedIntBits;
    }
    KvObject *n = KvLong_Check(a) ? a : (KvLong_Check(b) ? b : nullptr);
    KvObject *seq = n == a ? b : a;
    Kv_ssize_t len;
    bool isTuple;
    // Also returns for an empty sequence, which stays empty when repeated and would cause a
    // division by zero below.
    if (n == nullptr || !sizedSeq(seq, &len, &isTuple) || len == 0) return false;
    int64_t count = repeatCount(n);
    if (isTuple) {
        // Dividing instead of multiplying avoids overflow. For a tuple of 3 items 256 / 3 is 85,
        // so a count of 85 passes and 86 does not. Counts that are negative or do not fit an int
        // are refused as well.
        if (count < 0 || count > kMaxFoldedRepeat / len) return true;
        // With a count of 85 the limit is 1024 / 85 = 12 items in all, so three pairs (3 + 6 = 9)
        // still fold.
        return count != 0 && countNestedItems(seq, kMaxFoldedTotalItems) > kMaxFoldedTotalItems / count;
    }
    return count < 0 || count > kMaxFoldedStrLength / len;
}

// Evaluates a binary operation on two constant loads. Operations that could yield a huge value are
// checked by size first, because doing them would already cost the time and memory.
int foldBinary(KvBasicBlock *b, int i, Consts &c) {
    int pos[2];
    if (!collectConstLoads(b, i, 2, pos)) return 0;
    KvCfgInstr &in = b->instr[i];
    Ref l(_KvCfg_ConstantValue(b->instr[pos[0]].opcode, b->instr[pos[0]].oparg, c.list));
    if (!l) return -1;
    Ref r(_KvCfg_ConstantValue(b->instr[pos[1]].opcode, b->instr[pos[1]].oparg, c.list));
    if (!r) return -1;
    KvObject *lv = l.get(), *rv = r.get();
    KvObject *res = nullptr;
    switch (in.oparg) {
        case NB_ADD: res = KvNumber_Add(lv, rv); break;
        case NB_AND: res = KvNumber_And(lv, rv); break;
        case NB_FLOOR_DIVIDE: res = KvNumber_FloorDivide(lv, rv); break;
        case NB_LSHIFT:
            if (KvLong_Check(lv) && KvLong_Check(rv) && _KvLong_Sign(lv) != 0 && _KvLong_Sign(rv) != 0) {
                size_t count = KvLong_AsSize_t(rv);
                if (count == static_cast<size_t>(-1) && KvErr_Occurred()) return swallowFoldError();
                // The shift count is tested first so that the cast and the subtraction stay in
                // range. 1 << 127 folds, since 1 bit is not above 128 - 127, while 1 << 128 does
                // not.
                if (count > kMaxFoldedIntBits || _KvLong_NumBits(lv) > kMaxFoldedIntBits - static_cast<int64_t>(count))
                    return 0;
            }
            res = KvNumber_Lshift(lv, rv);
            break;
        case NB_MULTIPLY:
            if (multiplyTooLarge(lv, rv)) return 0;
            res = KvNumber_Multiply(lv, rv);
            break;
        case NB_REMAINDER:
            if (KvUnicode_Check(lv) || KvBytes_Check(lv)) return 0;  // %-formatting: not folded
            res = KvNumber_Remainder(lv, rv);
            break;
        case NB_OR: res = KvNumber_Or(lv, rv); break;
        case NB_POWER:
            // Requiring a positive exponent also keeps the division below from dividing by zero.
            // Negative exponents and zero bases skip the check, as they cannot give a large int.
            if (KvLong_Check(lv) && KvLong_Check(rv) && _KvLong_Sign(lv) != 0 && _KvLong_Sign(rv) > 0) {
                size_t e = KvLong_AsSize_t(rv);
                if (e == static_cast<size_t>(-1) && KvErr_Occurred()) return swallowFoldError();
                // Example: 2 has 2 bits, so 2 ** 64 folds because 128 / 64 is 2, but 2 ** 65 stays
                // because 128 / 65 is 1.
                if (_KvLong_NumBits(lv) > kMaxFoldedIntBits / static_cast<int64_t>(e)) return 0;
            }
            res = KvNumber_Power(lv, rv, Kv_None);
            break;
        case NB_RSHIFT: res = KvNumber_Rshift(lv, rv); break;
        case NB_SUBTRACT: res = KvNumber_Subtract(lv, rv); break;
        case NB_TRUE_DIVIDE: res = KvNumber_TrueDivide(lv, rv); break;
        case NB_XOR: res = KvNumber_Xor(lv, rv); break;
        // An index out of range fails like any other operation and is left to raise at run time.
        case NB_SUBSCR: res = KvObject_GetItem(lv, rv); break;
        default: return 0;  // matrix multiplication and the in-place forms are never folded
    }
    if (res == nullptr) return swallowFoldError();
    makeNopNoLocation(b->instr[pos[0]]);
    makeNopNoLocation(b->instr[pos[1]]);
    return c.makeLoad(in, res);
}

// J at position i is replaced by a jump with opcode `op` straight to K's target.
int thread(KvBasicBlock *b, int i, int op) {
    KvCfgInstr &j = b->instr[i];
    KvBasicBlock *t = j.target;
    if (t == nullptr || t->used == 0) return 0;
    // Copied rather than referenced, because t may be b itself and the code below appends to b.
    KvCfgInstr k = t->instr[0];
    // When both jumps share a target, the target block begins with a jump to itself, and threading
    // would go round without getting anywhere.
    if (k.target == j.target || k.target == nullptr) return 0;
    // The old jump's line stays on the NOP and the new jump takes the line of K, so tracing still
    // sees both.
    makeNop(j);
    if (_KvCfgBlock_AddJump(b, op, k.target, k.loc, k.handler) < 0) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "could not thread a jump");
        return -1;
    }
    // A positive result makes peephole look again, which allows a chain of jumps to be followed
    // one link at a time.
    return 1;
}

// One forward walk with a window of two instructions. Several rules move their result to the later
// position and leave a NOP behind, so the next turn can combine it with what follows. The size is
// read on each turn because thread makes the block longer.
int peephole(KvBasicBlock *b, Consts &c) {
    // Threading may append a jump; bound the re-examinations so cycles of jumps end.
    int budget = 4 * b->used + 16;
    for (int i = 0; i < b->used; ++i) {
        KvCfgInstr &in = b->instr[i];
        int op = in.opcode, arg = in.oparg;
        // Zero and null stand for "no next instruction"; next is used only after nextOp has
        // matched an opcode.
        int nextOp = i + 1 < b->used ? b->instr[i + 1].opcode : 0;
        KvCfgInstr *next = i + 1 < b->used ? &b->instr[i + 1] : nullptr;
        int targetFirst = (opHasJump(op) && in.target && in.target->used) ? in.target->instr[0].opcode : -1;
        int rc = 0;
        switch (op) {
            case Op::BUILD_TUPLE:
                // Packing n values and unpacking them again just reverses their order. For n = 1
                // that is nothing, and for 2 or 3 it is one SWAP of that depth, since a middle
                // value stays put. Longer runs would need several swaps and are left to foldTuple.
                if (nextOp == Op::UNPACK_SEQUENCE && next->oparg == arg) {
                    if (arg == 1) {
                        makeNop(in);
                        makeNop(*next);
                        break;
                    }
                    if (arg == 2 || arg == 3) {
                        makeNop(in);
                        next->opcode = Op::SWAP;
                        break;
                    }
                }
                rc = foldTuple(b, i, c);
                break;
            case Op::BUILD_LIST:
            case Op::BUILD_SET:
                rc = foldListOrSet(b, i, nextOp, c);
                break;
            case Op::POP_JUMP_IF_FALSE: case Op::POP_JUMP_IF_TRUE:
            case Op::POP_JUMP_IF_NONE: case Op::POP_JUMP_IF_NOT_NONE:
                if (targetFirst == Op::JUMP) rc = thread(b, i, op);
                break;
            case Op::JUMP_IF_FALSE: case Op::JUMP_IF_TRUE: {
                int same = op, other = op == Op::JUMP_IF_FALSE ? Op::JUMP_IF_TRUE : Op::JUMP_IF_FALSE;
                if (targetFirst == Op::JUMP || targetFirst == same) {
                    rc = thread(b, i, same);
                } else if (targetFirst == other && in.target->next) {
                    // The value's truth is known at the target: skip its test.
                    in.target = in.target->next;
                    in.oparg = in.target->label;
                    rc = 1;
                }
                break;
            }
            case Op::JUMP: case Op::JUMP_NO_INTERRUPT:
                if (targetFirst == Op::JUMP) rc = thread(b, i, Op::JUMP);
                else if (targetFirst == Op::JUMP_NO_INTERRUPT) rc = thread(b, i, op);
                break;
            case Op::STORE_FAST:
                // The second store overwrites the first at once, so the first only needs to drop
                // its value. On different lines the first value could be observed between the two,
                // so both stores stay.
                if (nextOp == Op::STORE_FAST && next->oparg == arg && next->loc.lineno == in.loc.lineno) {
                    in.opcode = Op::POP_TOP;
                    in.oparg = 0;
                }
                break;
            case Op::SWAP:
                if (arg == 1) makeNop(in);
                break;
            case Op::LOAD_GLOBAL:
                // The low bit of the oparg makes the load push the null as well, so it is set only
                // when still clear.
                if (nextOp == Op::PUSH_NULL && !(arg & 1)) {
                    in.oparg = arg + 1;
                    makeNop(*next);
                }
                break;
            case Op::COMPARE_OP:
                if (nextOp == Op::TO_BOOL) {
                    // Saved because makeNop clears the oparg. Bit 16 on the moved comparison
                    // stands in for the TO_BOOL it replaces.
                    KvCfgInstr cmp = in;
                    makeNop(in);
                    next->opcode = Op::COMPARE_OP;
                    next->oparg = cmp.oparg | 16;
                }
                break;
            case Op::CONTAINS_OP: case Op::IS_OP:
                if (nextOp == Op::TO_BOOL || nextOp == Op::UNARY_NOT) {
                    // The low bit negates the test, so "not (x in y)" becomes "x not in y".
                    // Because the result sits at the later position, a TO_BOOL after the UNARY_NOT
                    // is absorbed on the next turn.
                    int newArg = nextOp == Op::UNARY_NOT ? (arg ^ 1) : arg;
                    makeNop(in);
                    next->opcode = op;
                    next->oparg = newArg;
                }
                break;
            case Op::TO_BOOL:
                if (nextOp == Op::TO_BOOL) makeNop(in);
                break;
            case Op::UNARY_NOT:
                if (nextOp == Op::TO_BOOL) {
                    makeNop(in);
                    next->opcode = Op::UNARY_NOT;
                    next->oparg = 0;
                } else if (nextOp == Op::UNARY_NOT) {
                    makeNop(in);
                    makeNop(*next);
                } else {
                    rc = foldUnary(b, i, c);
                }
                break;
            case Op::UNARY_INVERT: case Op::UNARY_NEGATIVE:
                rc = foldUnary(b, i, c);
                break;
            case Op::CALL_INTRINSIC_1:
                if (arg == INTRINSIC_LIST_TO_TUPLE) {
                    rc = foldAppendedSequence(b, i, c);
                    // If the list could not be folded, the conversion to a tuple can still go,
                    // since iterating the list yields the same items. The opcode is read again
                    // because a successful fold has replaced it.
                    if (rc >= 0 && b->instr[i].opcode == Op::CALL_INTRINSIC_1 && nextOp == Op::GET_ITER)
                        makeNop(b->instr[i]);
                } else if (arg == INTRINSIC_UNARY_POSITIVE) {
                    rc = foldUnary(b, i, c);
                }
                break;
            case Op::LIST_APPEND: case Op::SET_ADD:
                // Only the last append is followed by one of these, and with both the sequence
                // itself is never visible to the program.
                if (arg == 1 && (nextOp == Op::GET_ITER || nextOp == Op::CONTAINS_OP))
                    rc = foldAppendedSequence(b, i, c);
                break;
            case Op::BINARY_OP:
                rc = foldBinary(b, i, c);
                break;
            default:
                break;
        }
        if (rc < 0) return -1;
        // Going back one position lets a changed jump be tried against its new target.
        if (rc > 0 && --budget > 0) --i;  // examine this position again
    }
    return 0;
}

// ---- runs of SWAP ----

bool isSwappable(int op) { return op == Op::STORE_FAST || op == Op::STORE_FAST_MAYBE_NULL || op == Op::POP_TOP; }

// The local a swappable instruction writes, or -1 for POP_TOP, which writes none.
int storedLocal(const KvCfgInstr &in) {
    return (in.opcode == Op::STORE_FAST || in.opcode == Op::STORE_FAST_MAYBE_NULL) ? in.oparg : -1;
}

// Rewrites a run of SWAP/NOP from i into the fewest swaps; returns the run's last index when
// it was rewritten, else i, or -1 with MemoryError. Every depth is handled: a run left as
// written would be walked again from each of its positions, which made long runs (the
// captures of a large sequence pattern) cost the fourth power of the pattern's size.
int minimizeSwaps(KvBasicBlock *b, int i) {
    int end = i, depth = 0, swaps = 0;
    while (end < b->used && (b->instr[end].opcode == Op::SWAP || b->instr[end].opcode == Op::NOP)) {
        if (b->instr[end].opcode == Op::SWAP) {
            ++swaps;
            if (b->instr[end].oparg > depth) depth = b->instr[end].oparg;
        }
        ++end;
    }
    --end;
    // A single swap cannot be shortened.
    if (swaps <= 1) return i;
    // A cycle of m entries takes at most m + 1 swaps, so twice the depth always suffices.
    int capacity = swaps < 2 * depth ? swaps : 2 * depth;
    // The simulated stack, the visited marks and the swaps to emit; shallow runs, by far the
    // most common, need no allocation.
    constexpr int kLocalDepth = 64;
    // Enough for every depth up to kLocalDepth: the two arrays take at most 2 * 64 entries and the
    // swaps, limited to twice the depth, at most as many again.
    int local[4 * kLocalDepth];  // stack and marks, then up to twice the depth of swaps
    struct Scratch {
        int *p = nullptr;
        ~Scratch() { KvMem_Free(p); }
    } scratch;
    int *stack = local;
    if (depth > kLocalDepth) {
        size_t n = 2 * static_cast<size_t>(depth) + static_cast<size_t>(capacity);
        scratch.p = static_cast<int *>(KvMem_Malloc(n * sizeof(int)));
        if (!scratch.p) {
            KvErr_NoMemory();
            return -1;
        }
        stack = scratch.p;
    }
    int *visited = stack + depth;
    int *emitted = visited + depth;
    for (int k = 0; k < depth; ++k) {
        stack[k] = k;
        visited[k] = 0;
    }
    // Runs the swaps on a stack of numbers, where entry 0 is the top. Afterwards stack[x] tells
    // which original entry has ended up at depth x.
    for (int j = i; j <= end; ++j) {
        if (b->instr[j].opcode != Op::SWAP) continue;
        int k = b->instr[j].oparg - 1;
        if (k < 0) continue;
        std::swap(stack[0], stack[k]);
    }
    // The minimal swaps never outnumber the run's own, so they fit in its positions.
    int count = 0;
    // Each cycle of misplaced entries is solved on its own. A cycle that includes the top saves
    // two swaps, because the top is already in place for swapping.
    for (int j = 0; j < depth; ++j) {
        if (visited[j] || stack[j] == j) continue;
        int x = j;
        for (;;) {
            if (x != 0) {
                // Nothing in the block has been changed so far, so giving up here leaves the run
                // as it was written.
                if (count == capacity) return end;
                emitted[count++] = x + 1;
            }
            if (visited[x]) break;
            int y = stack[x];
            visited[x] = 1;
            x = y;
        }
    }
    int current = end;
    // The swaps were found in reverse order and are written from the end. For SWAP 2, SWAP 3, SWAP
    // 2, SWAP 3 the simulation ends as 1, 2, 0 and emits 2, 3, which gives NOP, NOP, SWAP 3, SWAP
    // 2.
    for (int k = 0; k < count; ++k, --current) {
        b->instr[current].opcode = Op::SWAP;
        b->instr[current].oparg = emitted[k];
    }
    for (; current >= i; --current) makeNop(b->instr[current]);
    return end;
}

// Applies swaps at compile time by exchanging the stores they feed.
void applyStaticSwaps(KvBasicBlock *b, int p) {
    // Goes backwards because the last swap is the one next to the stores; once it is gone, the one
    // before it can be tried. SWAP 2, STORE_FAST a, STORE_FAST b becomes NOP, STORE_FAST b,
    // STORE_FAST a.
    for (int i = p; i >= 0; --i) {
        KvCfgInstr &sw = b->instr[i];
        int op = sw.opcode;
        if (op == Op::NOP || isSwappable(op)) continue;
        if (op != Op::SWAP) return;
        int k = sw.oparg;
        int j = i + 1;
        while (j < b->used && b->instr[j].opcode == Op::NOP) ++j;
        // SWAP k exchanges the top with the k-th entry, so the first and the k-th consumer after
        // it are the ones to exchange. All k of them must be plain stores or pops.
        if (j >= b->used || !isSwappable(b->instr[j].opcode)) return;
        int a = j;
        int line = b->instr[a].loc.lineno;
        int bPos = a;
        bool ok = true;
        for (int count = 1; count < k && ok; ++count) {
            int q = bPos + 1;
            while (q < b->used && b->instr[q].opcode == Op::NOP) {
                // Moving stores between lines would change which variables are already set when a
                // line is reported, so the whole stretch must lie on one line.
                if (line >= 0 && b->instr[q].loc.lineno != line) ok = false;
                ++q;
            }
            if (q >= b->used || !isSwappable(b->instr[q].opcode)) return;
            if (line >= 0 && b->instr[q].loc.lineno != line) ok = false;
            bPos = q;
        }
        if (!ok) return;
        int la = storedLocal(b->instr[a]), lb = storedLocal(b->instr[bPos]);
        // Two stores to the same local cannot change places, as the later one decides the final
        // value.
        if (la >= 0 && la == lb) return;
        for (int q = a + 1; q < bPos; ++q) {
            int l = storedLocal(b->instr[q]);
            // The same holds for a store in between that writes one of the two locals.
            if (l >= 0 && (l == la || l == lb)) return;
        }
        makeNop(sw);
        KvCfgInstr tmp = b->instr[a];
        b->instr[a] = b->instr[bPos];
        b->instr[bPos] = tmp;
    }
}

int optimizeSwaps(KvBasicBlock *b) {
    for (int i = 0; i < b->used; ++i) {
        if (b->instr[i].opcode != Op::SWAP) continue;
        // The index moves to the end of a rewritten run, so its positions are not walked again.
        i = minimizeSwaps(b, i);
        if (i < 0) return -1;
        applyStaticSwaps(b, i);
    }
    return 0;
}

// Removes values that are loaded or copied and popped at once. It repeats because one pair can
// hide another: in LOAD 1, LOAD 2, POP_TOP, POP_TOP the inner pair goes first, and the outer one
// becomes adjacent only after the NOPs are dropped.
int removePointlessPairs(KvBasicBlock *entry) {
    bool changed = true;
    while (changed) {
        changed = false;
        KvCfgInstr *prev = nullptr;
        for (KvBasicBlock *b = entry; b; b = b->next) {
            removeRedundantNops(b);
            // A labelled block may be entered by a jump, so the value on the stack need not come
            // from the instruction before it.
            if (b->label != -1) prev = nullptr;
            for (int i = 0; i < b->used; ++i) {
                KvCfgInstr *in = &b->instr[i];
                if (in->opcode == Op::POP_TOP && prev &&
                    (opIsConstLoad(prev->opcode) || (prev->opcode == Op::COPY && prev->oparg == 1))) {
                    makeNop(*prev);
                    makeNop(*in);
                    changed = true;
                }
                prev = in;
            }
            KvCfgInstr *last = lastInstr(b);
            // prev may carry over into the next block only when this one simply runs into it.
            if ((last && opHasJump(last->opcode)) || !_KvCfgBlock_FallsThrough(b)) prev = nullptr;
        }
    }
    return 0;
}

}  // namespace

int removeRedundantNops(KvBasicBlock *b) noexcept {
    int dest = 0, prevLine = -1;
    for (int src = 0; src < b->used; ++src) {
        KvCfgInstr in = b->instr[src];
        if (in.opcode == Op::NOP) {
            int line = in.loc.lineno;
            bool drop = false;
            if (line < 0 || line == prevLine) {
                drop = true;
            } else if (src < b->used - 1) {
                KvCfgInstr &next = b->instr[src + 1];
                if (next.loc.lineno == line) drop = true;
                else if (next.loc.lineno < 0) {
                    // The next instruction has no line of its own and takes over the NOP's, so the
                    // line is still reported.
                    next.loc = in.loc;
                    drop = true;
                }
            } else {
                // The last NOP goes when the code that follows starts on its line anyway.
                for (KvBasicBlock *n = b->next; n; n = n->next) {
                    int k = 0;
                    while (k < n->used && n->instr[k].opcode == Op::NOP && n->instr[k].loc.lineno < 0) ++k;
                    if (k == n->used) continue;
                    drop = n->instr[k].loc.lineno == line;
                    break;
                }
            }
            if (drop) continue;
        }
        b->instr[dest++] = in;
        // Follows kept instructions only, so a dropped NOP does not affect how the next one is
        // judged.
        prevLine = in.loc.lineno;
    }
    int removed = b->used - dest;
    if (removed > 0) memset(&b->instr[dest], 0, sizeof(KvCfgInstr) * static_cast<size_t>(removed));
    b->used = dest;
    return removed;
}

}  // namespace kv

using namespace kv;

// Returns a new reference, or null with an error set in every failing case. The bounds check
// matters because KvList_GET_ITEM does none.
KvObject *_KvCfg_ConstantValue(int opcode, int oparg, KvObject *consts) noexcept {
    if (opcode == Op::LOAD_CONST) {
        Kv_ssize_t n = KvList_GET_SIZE(consts);
        if (oparg < 0 || oparg >= n) {
            KvErr_Format(KvExc_ValueError, "LOAD_CONST index %d is out of range for consts (len=%zd)", oparg, n);
            return nullptr;
        }
        KvObject *v = KvList_GET_ITEM(consts, oparg);
        if (v != nullptr) return Kv_NewRef(v);
    } else if (opcode == Op::LOAD_SMALL_INT) {
        return KvLong_FromLong(oparg);
    } else if (opcode == Op::LOAD_COMMON_CONSTANT) {
        if (KvObject *v = commonConstant(oparg)) return v;
        // A failed allocation has its own error, which must not be replaced by the internal error
        // below.
        if (KvErr_Occurred()) return nullptr;
    }
    KvErr_SetString(KvExc_SystemError, "Internal error: failed to get value of a constant");
    return nullptr;
}

// Follows every edge from the entry, counts how often each block is reached and empties the blocks
// that are not. The counts are rebuilt from zero, so other passes can depend on them right after
// this call.
int _KvCfg_RemoveUnreachable(KvBasicBlock *entry) noexcept {
    int32_t nblocks = 0;
    for (KvBasicBlock *b = entry; b; b = b->next) {
        ++nblocks;
        b->predecessors = 0;
        b->flags &= ~KV_BLOCK_VISITED;
    }
    auto **stack = static_cast<KvBasicBlock **>(KvMem_Malloc(sizeof(KvBasicBlock *) * static_cast<size_t>(nblocks)));
    if (stack == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    int32_t size = 0;
    // The entry is reached from outside the graph, and without this count it would be emptied
    // unless some jump led back to it.
    entry->predecessors = 1;
    entry->flags |= KV_BLOCK_VISITED;
    stack[size++] = entry;
    auto reach = [&](KvBasicBlock *t) {
        if (t == nullptr) return;
        t->predecessors++;
        // A block is pushed only on its first visit, so the stack never needs more than nblocks
        // slots. The predecessor count above grows for every edge.
        if (!(t->flags & KV_BLOCK_VISITED)) {
            t->flags |= KV_BLOCK_VISITED;
            stack[size++] = t;
        }
    };
    while (size > 0) {
        KvBasicBlock *b = stack[--size];
        if (_KvCfgBlock_FallsThrough(b)) reach(b->next);
        for (int i = 0; i < b->used; ++i)
            if (opHasTarget(b->instr[i].opcode)) reach(b->instr[i].target);
    }
    KvMem_Free(stack);
    for (KvBasicBlock *b = entry; b; b = b->next) {
        if (b->predecessors == 0) {
            b->flags &= ~KV_BLOCK_HANDLER;
            // The block stays linked but empty, and code that follows the list has to pass over
            // it.
            b->used = 0;
        }
    }
    return 0;
}

// Gives exits without a line the line of the code that leads to them. An exit shared by several
// jumps is copied, so each path can report its own line; this needs the predecessor counts of
// _KvCfg_RemoveUnreachable.
int _KvCfg_GiveExitsLineNumbers(KvCfgBuilder *g) noexcept {
    auto needsLine = [](KvBasicBlock *b) {
        if (b->used == 0) return false;
        bool exitOrBreak = opIsScopeExit(b->instr[b->used - 1].opcode);
        for (int i = 0; i < b->used; ++i) {
            if (hasLine(b->instr[i])) return false;
            if (opPollsEvalBreaker(b->instr[i].opcode)) exitOrBreak = true;
        }
        return exitOrBreak;
    };
    int32_t nextLabel = maxLabel(g->entry) + 1;
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        KvCfgInstr *last = lastInstr(b);
        if (!last || !opHasJump(last->opcode)) continue;
        KvBasicBlock *t = firstNonEmpty(last->target);
        // A copy is linked right after the original, which is only sound when the
        // original does not fall through into its own successor.
        if (!t || !needsLine(t) || t->predecessors <= 1 || _KvCfgBlock_FallsThrough(t)) continue;
        KvBasicBlock *copy = _KvCfgBuilder_NewBlock(g);
        if (copy == nullptr || _KvCfgBlock_CopyInstructions(copy, t) < 0) return -1;
        last = lastInstr(b);
        copy->instr[0].loc = last->loc;
        copy->label = nextLabel++;
        last->target = copy;
        last->oparg = copy->label;
        // The counts fall with each copy, so the last remaining predecessor keeps the original.
        // With three jumps to one exit, two get copies and the third is left for
        // _KvCfg_PropagateLineNumbers.
        t->predecessors -= 1;
        copy->predecessors = 1;
        copy->next = t->next;
        t->next = copy;
    }
    // Exits reached by falling through take the line of the last instruction before them.
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        KvCfgInstr *last = lastInstr(b);
        if (!last || !_KvCfgBlock_FallsThrough(b) || !b->next || b->next->used == 0) continue;
        if (needsLine(b->next)) b->next->instr[0].loc = last->loc;
    }
    return 0;
}

// Fills in unset locations from the instruction before, and hands the last one on to a successor
// that has no other predecessor. With several predecessors no single line would be right.
void _KvCfg_PropagateLineNumbers(KvBasicBlock *entry) noexcept {
    for (KvBasicBlock *b = entry; b; b = b->next) {
        if (b->used == 0) continue;
        KvSourceLocation cur = kvNoLocation;
        for (int i = 0; i < b->used; ++i) {
            if (b->instr[i].loc.lineno == -1) b->instr[i].loc = cur;
            else cur = b->instr[i].loc;
        }
        if (_KvCfgBlock_FallsThrough(b) && b->next && b->next->predecessors == 1 && b->next->used > 0 &&
            b->next->instr[0].loc.lineno == -1)
            b->next->instr[0].loc = cur;
        KvCfgInstr *last = lastInstr(b);
        if (opHasJump(last->opcode)) {
            KvBasicBlock *t = last->target;
            while (t && t->used == 0 && t->predecessors == 1) t = t->next;
            if (t && t->used > 0 && t->predecessors == 1 && t->instr[0].loc.lineno == -1) t->instr[0].loc = cur;
        }
    }
}

// Repeats until nothing changes: a removed jump leaves a NOP, and dropping NOPs may empty a block
// so that another jump now leads to the code right after it.
int _KvCfg_RemoveRedundantNopsAndJumps(KvCfgBuilder *g) noexcept {
    int removed;
    do {
        removed = 0;
        for (KvBasicBlock *b = g->entry; b; b = b->next) removed += removeRedundantNops(b);
        for (KvBasicBlock *b = g->entry; b; b = b->next) {
            KvCfgInstr *last = lastInstr(b);
            if (!last || !opIsUnconditionalJump(last->opcode)) continue;
            KvBasicBlock *t = firstNonEmpty(last->target);
            if (t == nullptr) {
                KvErr_SetString(KvExc_SystemError, "jump with NULL target");
                return -1;
            }
            // Only empty blocks lie between the jump and its target, so falling through arrives at
            // the same place. The NOP keeps the line if it is still needed.
            if (t == firstNonEmpty(b->next)) {
                makeNop(*last);
                ++removed;
            }
        }
    } while (removed > 0);
    return 0;
}

// The order matters. Reachability supplies the predecessor counts for the line number steps, and
// those run before folding so that rewritten instructions already carry their lines. Folded jumps
// can cut off more code, so reachability runs again before the final clean-up. On failure the
// graph may be left partly rewritten.
int _KvCfg_Optimize(KvCfgBuilder *g, KvObject *consts, KvObject *cache, KvHashtable *index) noexcept {
    Consts c{consts, cache, index};
    KvBasicBlock *entry = g->entry;
    if (checkWellFormed(entry) < 0) return -1;
    if (inlineSmallExits(entry) < 0) return -1;
    if (_KvCfg_RemoveUnreachable(entry) < 0) return -1;
    if (_KvCfg_GiveExitsLineNumbers(g) < 0) return -1;
    _KvCfg_PropagateLineNumbers(entry);
    if (optimizeConstantLoads(entry, c) < 0) return -1;
    for (KvBasicBlock *b = entry; b; b = b->next) {
        if (peephole(b, c) < 0) return -1;
        if (optimizeSwaps(b) < 0) return -1;
    }
    if (removePointlessPairs(entry) < 0) return -1;
    if (_KvCfg_RemoveUnreachable(entry) < 0) return -1;
    return _KvCfg_RemoveRedundantNopsAndJumps(g);
}

// Closes the gaps left by folding and renumbers the loads. It must come after the last pass that
// adds constants, because the positions held in the index used by Consts are not updated here.
int _KvCfg_DropUnreferencedConsts(KvBasicBlock *entry, KvObject *consts) noexcept {
    Kv_ssize_t n = KvList_GET_SIZE(consts);
    if (n == 0) return 0;
    auto *newIndex = static_cast<Kv_ssize_t *>(KvMem_Calloc(static_cast<size_t>(n), sizeof(Kv_ssize_t)));
    if (newIndex == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    // newIndex[i] is 1 for a used constant until the final positions are known.
    newIndex[0] = 1;
    for (KvBasicBlock *b = entry; b; b = b->next)
        for (int i = 0; i < b->used; ++i)
            if (opHasConst(b->instr[i].opcode) && b->instr[i].oparg >= 0 && b->instr[i].oparg < n)
                newIndex[b->instr[i].oparg] = 1;
    Kv_ssize_t kept = 0;
    // The marks are 0 or 1, so their sum is the number of constants to keep.
    for (Kv_ssize_t i = 0; i < n; ++i) kept += newIndex[i];
    if (kept == n) {
        KvMem_Free(newIndex);
        return 0;
    }
    Kv_ssize_t dest = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (!newIndex[i]) {
            newIndex[i] = -1;
            continue;
        }
        // With marks 1, 0, 1, 1 the new positions are 0, -1, 1, 2, so the third constant moves to
        // position 1 and the fourth to position 2.
        if (dest != i) {
            KvObject *v = KvList_GET_ITEM(consts, i);
            // KvList_SET_ITEM does not release what it overwrites, so the old entry is read first
            // and released once the slot holds its new value.
            KvObject *old = KvList_GET_ITEM(consts, dest);
            KvList_SET_ITEM(consts, dest, Kv_NewRef(v));
            Kv_XDECREF(old);
        }
        newIndex[i] = dest++;
    }
    // Cuts off the tail, whose entries are either dropped or already held at their new positions.
    if (KvList_SetSlice(consts, dest, n, nullptr) < 0) {
        KvMem_Free(newIndex);
        return -1;
    }
    // Uses the same conditions and the old length n as the marking loop, so each oparg looked up
    // here was marked and cannot map to -1.
    for (KvBasicBlock *b = entry; b; b = b->next)
        for (int i = 0; i < b->used; ++i)
            if (opHasConst(b->instr[i].opcode) && b->instr[i].oparg >= 0 && b->instr[i].oparg < n)
                b->instr[i].oparg = static_cast<int32_t>(newIndex[b->instr[i].oparg]);
    KvMem_Free(newIndex);
    return 0;
}
