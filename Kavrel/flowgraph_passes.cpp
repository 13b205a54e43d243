// Kavrel/flowgraph_passes.cpp: the back end around the optimiser: the per-unit driver,
// checks for loads of possibly unbound locals, moving cold (handler) code to the end, and
// the lowering passes (value-keeping jumps, cell and free slots, pseudo-instructions, jump
// normalisation, borrowed loads, superinstructions).

#include "internal/flowgraph.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/opcode.h"
#include "internal/ref.h"

namespace kv {
namespace {

// unsafe_locals is a 64-bit mask with one bit per local, so only locals 0 to 63 can be followed
// from block to block. Higher ones go through the simpler table in scanLocalsAbove64.
constexpr int kMaskedLocals = 64;

// After any of these the local may hold nothing, so a later plain load needs the check. Both
// unbound-local scans share this test and must agree on it.
bool isLocalKill(int op) {
    return op == Op::DELETE_FAST || op == Op::LOAD_FAST_AND_CLEAR || op == Op::STORE_FAST_MAYBE_NULL;
}

// ---- possibly unbound locals ----

// Locals from 64 up are checked per block only: a load is safe when the same block stored
// the local earlier.
void scanLocalsAbove64(KvBasicBlock *entry, int nlocals) {
    // Positive because the caller comes here only when nlocals is above 64. The table is indexed
    // by local number minus 64.
    int n = nlocals - kMaskedLocals;
    auto *madeSafeIn = static_cast<int32_t *>(KvMem_Calloc(static_cast<size_t>(n), sizeof(int32_t)));
    // Without the table every high load gets the check, which is always correct.
    int32_t blockNo = 0;
    for (KvBasicBlock *b = entry; b; b = b->next) {
        ++blockNo;
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            int a = in.oparg;
            if (a < kMaskedLocals || a >= nlocals) continue;
            int32_t *slot = madeSafeIn ? &madeSafeIn[a - kMaskedLocals] : nullptr;
            if (isLocalKill(in.opcode)) {
                // Any value other than the current block number means "not known to be bound".
                // Numbers start at 1, so the zeroed table matches no block. In block 3, a store
                // writes 3 and a delete writes 2, so a following load sees 2 and gets the check.
                // Moving to the next block invalidates each entry without clearing the table.
                if (slot) *slot = blockNo - 1;
            } else if (in.opcode == Op::STORE_FAST) {
                if (slot) *slot = blockNo;
            } else if (in.opcode == Op::LOAD_FAST) {
                // Once a checked load has got past its check the local is known to be bound, so
                // later loads in the same block can stay plain until a kill.
                if (!slot || *slot != blockNo) in.opcode = Op::LOAD_FAST_CHECK;
                if (slot) *slot = blockNo;
            }
        }
    }
    KvMem_Free(madeSafeIn);
}

// Forward worklist analysis in which a set bit means "may be unbound on some path into this
// block". Bits are only ever added to unsafe_locals during the analysis, so a block can be offered
// something new at most 64 times and the loop must end.
struct UnboundScan {
    KvBasicBlock **stack = nullptr;
    int32_t size = 0;
    ~UnboundScan() { KvMem_Free(stack); }

    // Blocks waiting to be rescanned carry KV_BLOCK_VISITED as the "waiting" mark.
    void offer(KvBasicBlock *b, uint64_t mask) {
        // A mask that brings no new bit cannot change the outcome of a scan, so the block is not
        // queued again. This is what stops loops in the graph from being rescanned for ever.
        if ((b->unsafe_locals | mask) == b->unsafe_locals) return;
        b->unsafe_locals |= mask;
        if (!(b->flags & KV_BLOCK_VISITED)) {
            b->flags |= KV_BLOCK_VISITED;
            stack[size++] = b;
        }
    }

    void scan(KvBasicBlock *b) {
        uint64_t m = b->unsafe_locals;
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            // The handler gets the mask as it stands before this instruction takes effect: if a
            // store's instruction raises, the store cannot be counted on. Offering at each
            // instruction gathers the union of the states at every point that can raise.
            if (in.handler) offer(in.handler, m);
            if (in.oparg < 0 || in.oparg >= kMaskedLocals) continue;
            uint64_t bit = uint64_t{1} << in.oparg;
            int op = in.opcode;
            if (isLocalKill(op)) m |= bit;
            else if (op == Op::STORE_FAST || op == Op::LOAD_FAST_CHECK) m &= ~bit;
            else if (op == Op::LOAD_FAST) {
                // The rewrite is never undone, which is sound because masks only grow.
                // LOAD_FAST_CHECK clears the bit just as LOAD_FAST does, so a rescan of a
                // rewritten block passes on the same state.
                if (m & bit) in.opcode = Op::LOAD_FAST_CHECK;
                m &= ~bit;
            }
        }
        if (_KvCfgBlock_FallsThrough(b) && b->next) offer(b->next, m);
        KvCfgInstr *last = lastInstr(b);
        if (last && opHasJump(last->opcode) && last->target) offer(last->target, m);
    }
};

// Parameters count as bound on entry and all other locals as unbound. The pass first handles
// locals from 64 up, then lowers nlocals to 64 so that the shifts below stay within the mask.
int addChecksForUnboundLocals(KvCfgBuilder *g, int nlocals, int nparams) {
    if (nlocals == 0) return 0;
    if (nlocals > kMaskedLocals) {
        scanLocalsAbove64(g->entry, nlocals);
        nlocals = kMaskedLocals;
    }
    int32_t nblocks = 0;
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        ++nblocks;
        b->unsafe_locals = 0;
        b->flags &= ~KV_BLOCK_VISITED;
    }
    UnboundScan s;
    // One slot per block is enough, because offer does not push a block that still carries the
    // waiting mark.
    s.stack = static_cast<KvBasicBlock **>(KvMem_Malloc(sizeof(KvBasicBlock *) * static_cast<size_t>(nblocks)));
    if (s.stack == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    uint64_t startMask = 0;
    // With nparams 2 and nlocals 5 this sets bits 2, 3 and 4, giving a mask of 28.
    for (int i = nparams; i < nlocals; ++i) startMask |= uint64_t{1} << i;
    s.offer(g->entry, startMask);
    // Each block is scanned once whatever its incoming mask, since a delete inside a block creates
    // unsafe bits even when none flow in. offer would not queue such a block if its mask stayed
    // zero. The worklist then settles whatever this pass queued.
    for (KvBasicBlock *b = g->entry; b; b = b->next) s.scan(b);
    while (s.size > 0) {
        KvBasicBlock *b = s.stack[--s.size];
        b->flags &= ~KV_BLOCK_VISITED;
        s.scan(b);
    }
    for (KvBasicBlock *b = g->entry; b; b = b->next) b->flags &= ~KV_BLOCK_VISITED;
    return 0;
}

// ---- cold blocks ----

int walkMarking(KvBasicBlock *start, int32_t nblocks, uint32_t flag, bool avoidWarm) {
    // A block is marked when it is pushed, not when it is popped, so it enters the stack at most
    // once and nblocks slots suffice. Only fall-through and jump edges are followed. Exception
    // edges are left out on purpose of the marking: code reached only by raising must not become
    // warm.
    auto **stack = static_cast<KvBasicBlock **>(KvMem_Malloc(sizeof(KvBasicBlock *) * static_cast<size_t>(nblocks)));
    if (stack == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    int32_t size = 0;
    start->flags |= flag;
    stack[size++] = start;
    auto visit = [&](KvBasicBlock *t) {
        if (t == nullptr || (t->flags & flag)) return;
        if (avoidWarm && (t->flags & KV_BLOCK_WARM)) return;
        t->flags |= flag;
        stack[size++] = t;
    };
    while (size > 0) {
        KvBasicBlock *b = stack[--size];
        if (_KvCfgBlock_FallsThrough(b)) visit(b->next);
        KvCfgInstr *last = lastInstr(b);
        if (last && opHasJump(last->opcode)) visit(last->target);
    }
    KvMem_Free(stack);
    return 0;
}

// Warm means reachable from the entry by ordinary flow, cold means reachable from a handler but
// not warm. The warm walk must finish first, since the cold walks stop at warm blocks. A warm
// block that falls through has a warm successor, so cutting out cold runs does not break its path.
int pushColdBlocksToEnd(KvCfgBuilder *g) {
    KvBasicBlock *entry = g->entry;
    if (entry->next == nullptr) return 0;
    int32_t nblocks = 0;
    for (KvBasicBlock *b = entry; b; b = b->next) {
        ++nblocks;
        b->flags &= ~(KV_BLOCK_WARM | KV_BLOCK_COLD);
    }
    if (walkMarking(entry, nblocks, KV_BLOCK_WARM, false) < 0) return -1;
    for (KvBasicBlock *b = entry; b; b = b->next)
        if ((b->flags & KV_BLOCK_HANDLER) && !(b->flags & (KV_BLOCK_WARM | KV_BLOCK_COLD)))
            if (walkMarking(b, nblocks, KV_BLOCK_COLD, true) < 0) return -1;

    // New labels start above the highest one in use, so they cannot clash with an existing jump
    // target.
    int32_t nextLabel = maxLabel(entry) + 1;
    for (KvBasicBlock *b = entry; b; b = b->next) {
        if (!(b->flags & KV_BLOCK_COLD) || !_KvCfgBlock_FallsThrough(b) || !b->next ||
            !(b->next->flags & KV_BLOCK_WARM))
            continue;
        // A cold block that falls into a warm one would lose its successor when moved, so the edge
        // becomes an explicit jump in a new cold block that travels with it. For warm W1, cold C1,
        // warm W2, this gives W1, C1, J, W2 and later W1, W2, C1, J.
        KvBasicBlock *warm = b->next;
        KvBasicBlock *jump = _KvCfgBuilder_NewBlock(g);
        if (jump == nullptr) return -1;
        if (warm->label < 0) warm->label = nextLabel++;
        if (_KvCfgBlock_AddJump(jump, Op::JUMP_NO_INTERRUPT, warm, kvNoLocation, nullptr) < 0) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "could not add a jump");
            return -1;
        }
        jump->flags |= KV_BLOCK_COLD;
        jump->predecessors = 1;
        jump->next = warm;
        b->next = jump;
        // Steps over the new block, so the loop goes on with the warm block after it.
        b = jump;
    }
    // Cut the cold runs out (the entry is warm) and append them in order.
    KvBasicBlock *coldHead = nullptr, *coldTail = nullptr;
    KvBasicBlock *prev = entry;
    bool moved = false;
    // Traced on W1, C1, W2, C2: C1 is cut and starts the cold list, prev moves on to W2, C2 is cut
    // and linked behind C1. The loop ends with prev on the last block that stayed, and the cold
    // list is hung there, giving W1, W2, C1, C2.
    while (prev->next) {
        KvBasicBlock *b = prev->next;
        if (!(b->flags & KV_BLOCK_COLD)) {
            prev = b;
            continue;
        }
        KvBasicBlock *runEnd = b;
        while (runEnd->next && (runEnd->next->flags & KV_BLOCK_COLD)) runEnd = runEnd->next;
        prev->next = runEnd->next;
        runEnd->next = nullptr;
        if (coldTail) coldTail->next = b;
        else coldHead = b;
        coldTail = runEnd;
        if (prev->next) moved = true;  // a run already at the end stays where it was
    }
    if (coldHead) prev->next = coldHead;
    // After the reordering a jump may lead straight to the block that now follows it, so the
    // cleanup runs again, but only if the layout really changed.
    if (moved) return _KvCfg_RemoveRedundantNopsAndJumps(g);
    return 0;
}

// ---- lowering ----

int convertValueKeepingJumps(KvBasicBlock *entry) {
    // JUMP_IF_FALSE tests the top value and leaves it there. It becomes COPY 1, TO_BOOL,
    // POP_JUMP_IF_FALSE: the copy is turned into a bool and popped by the jump while the original
    // stays. This needs one extra stack slot for a moment, so the pass must run before the stack
    // depth is computed.
    for (KvBasicBlock *b = entry; b; b = b->next) {
        KvCfgInstr *last = lastInstr(b);
        if (!last || (last->opcode != Op::JUMP_IF_FALSE && last->opcode != Op::JUMP_IF_TRUE)) continue;
        // Taken by value because the insertions below shift the instructions, after which the
        // pointer no longer stands for the jump.
        KvCfgInstr jump = *last;
        int pos = b->used - 1;
        b->instr[pos].opcode = jump.opcode == Op::JUMP_IF_FALSE ? Op::POP_JUMP_IF_FALSE : Op::POP_JUMP_IF_TRUE;
        KvCfgInstr copy{Op::COPY, 1, jump.loc, nullptr, jump.handler};
        KvCfgInstr toBool{Op::TO_BOOL, 0, jump.loc, nullptr, jump.handler};
        if (insertInstr(b, pos, copy) < 0 || insertInstr(b, pos + 1, toBool) < 0) return -1;
    }
    return 0;
}

// Failure is reported as -2 because -1 is also what KvLong_AsInt gives for a genuine -1; only a
// pending exception tells the two apart.
int dictIndex(KvObject *value) {
    int i = KvLong_AsInt(value);
    return (i == -1 && KvErr_Occurred()) ? -2 : i;
}

// Numbers cells and free variables after the locals, sharing a parameter's slot with its
// cell, and creates the cells at the start. Returns the slot count, or -1.
int prepareLocalSlots(KvCfgBuilder *g, KvCodeUnitMetadata *umd) {
    int L = umd->varnames ? static_cast<int>(KvDict_Size(umd->varnames)) : 0;
    int C = umd->cellvars ? static_cast<int>(KvDict_Size(umd->cellvars)) : 0;
    int F = umd->freevars ? static_cast<int>(KvDict_Size(umd->freevars)) : 0;
    int total = C + F;
    auto *fixed = static_cast<int *>(KvMem_Malloc(sizeof(int) * static_cast<size_t>(total > 0 ? total : 1)));
    if (fixed == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    // fixed maps a cell or free number to its final slot. Take 3 locals a, b, c, cells b and d,
    // and one free variable: it starts as 3, 4, 5. Cell b shares local slot 1, giving 1, 4, 5.
    // Closing the gap makes it 1, 3, 4, and the function returns 3 + 2 + 1 - 1 = 5.
    for (int k = 0; k < total; ++k) fixed[k] = L + k;
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (C > 0 && KvDict_Next(umd->cellvars, &pos, &key, &value)) {
        int cell = dictIndex(value);
        if (cell == -2) { KvMem_Free(fixed); return -1; }
        KvObject *local = KvDict_GetItemWithError(umd->varnames, key);
        if (local == nullptr && KvErr_Occurred()) { KvMem_Free(fixed); return -1; }
        if (local == nullptr) continue;
        int li = dictIndex(local);
        if (li == -2) { KvMem_Free(fixed); return -1; }
        if (cell >= 0 && cell < total) fixed[cell] = li;
    }
    if (C > 0) {
        // MAKE_CELL per cell, ordered by the slot each one ends up in.
        int inserted = 0;
        for (int want = 0; want < L + C; ++want) {
            for (int c = 0; c < C; ++c) {
                if (fixed[c] != want) continue;
                // The operand is still the cell number here. The rewriting loop further down turns
                // it into a slot along with the other cell instructions, so these must be inserted
                // before that loop runs.
                KvCfgInstr mk{Op::MAKE_CELL, c, kvNoLocation, nullptr, nullptr};
                if (insertInstr(g->entry, inserted++, mk) < 0) { KvMem_Free(fixed); return -1; }
            }
        }
    }
    if (F > 0) {
        KvCfgInstr copy{Op::COPY_FREE_VARS, F, kvNoLocation, nullptr, nullptr};
        // Inserted at position 0 after the MAKE_CELLs, so it ends up ahead of them. Its operand is
        // a count, not a slot, and the rewriting loop leaves it alone.
        if (insertInstr(g->entry, 0, copy) < 0) { KvMem_Free(fixed); return -1; }
    }
    int dropped = 0;
    for (int k = 0; k < total; ++k) {
        // An entry still equal to L + k has a slot of its own and moves down by the number of
        // shared cells before it. A shared entry is always below L, so the test cannot mistake one
        // for the other.
        if (fixed[k] == L + k) fixed[k] -= dropped;
        else ++dropped;
    }
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            switch (in.opcode) {
                case Op::DELETE_DEREF: case Op::LOAD_DEREF: case Op::LOAD_FROM_DICT_OR_DEREF:
                case Op::MAKE_CELL: case Op::STORE_DEREF: case Op::LOAD_CLOSURE:
                    if (in.oparg < 0 || in.oparg >= total) {
                        KvErr_Format(KvExc_SystemError, "cell or free slot %d out of range", in.oparg);
                        KvMem_Free(fixed);
                        return -1;
                    }
                    in.oparg = fixed[in.oparg];
                    break;
                default:
                    break;
            }
        }
    }
    KvMem_Free(fixed);
    return L + C + F - dropped;
}

// Must follow prepareLocalSlots: LOAD_CLOSURE can become LOAD_FAST only once its operand is a slot
// number rather than a cell number. Block pushes turn into NOPs, which the final cleanup can then
// drop.
int removePseudoInstructions(KvCfgBuilder *g) {
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            if (opIsBlockPush(in.opcode)) {
                in.opcode = Op::NOP;
                in.oparg = 0;
                in.target = nullptr;
            } else if (in.opcode == Op::LOAD_CLOSURE) {
                in.opcode = Op::LOAD_FAST;
            } else if (in.opcode == Op::STORE_FAST_MAYBE_NULL) {
                in.opcode = Op::STORE_FAST;
            }
        }
    }
    return _KvCfg_RemoveRedundantNopsAndJumps(g);
}

// Doubles as the test for a conditional jump: -1 means the opcode is not one of the four.
int reversedCondition(int op) {
    switch (op) {
        case Op::POP_JUMP_IF_FALSE: return Op::POP_JUMP_IF_TRUE;
        case Op::POP_JUMP_IF_TRUE: return Op::POP_JUMP_IF_FALSE;
        case Op::POP_JUMP_IF_NONE: return Op::POP_JUMP_IF_NOT_NONE;
        case Op::POP_JUMP_IF_NOT_NONE: return Op::POP_JUMP_IF_NONE;
        default: return -1;
    }
}

// Every conditional jump ends up going forward, its not-taken path starting with NOT_TAKEN
// (the branch monitors count on both).
int normalizeJumps(KvCfgBuilder *g) {
    // From here on the visited mark means "at or before the current block in layout order". A
    // marked target is therefore a backward jump, and a block that jumps to itself counts as one
    // too.
    for (KvBasicBlock *b = g->entry; b; b = b->next) b->flags &= ~KV_BLOCK_VISITED;
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        b->flags |= KV_BLOCK_VISITED;
        KvCfgInstr *last = lastInstr(b);
        if (!last || reversedCondition(last->opcode) < 0 || !last->target) continue;
        KvCfgInstr jump = *last;
        if (!(jump.target->flags & KV_BLOCK_VISITED)) {
            KvCfgInstr notTaken{Op::NOT_TAKEN, 0, jump.loc, nullptr, jump.handler};
            // The marker goes after the jump in the same block, so from now on the conditional
            // jump is not the block's last instruction. A pass run later cannot find it through
            // lastInstr.
            if (insertInstr(b, b->used, notTaken) < 0) return -1;
            continue;
        }
        if (b->next == nullptr) continue;  // nothing to fall into: cannot be reversed
        // A backward "if true go to loop" becomes "if false go to next", followed by a new block
        // holding NOT_TAKEN and a plain JUMP to loop. The condition is reversed so that the
        // conditional jump itself goes forward and the way back is the not-taken path.
        KvBasicBlock *back = _KvCfgBuilder_NewBlock(g);
        if (back == nullptr) return -1;
        KvCfgInstr notTaken{Op::NOT_TAKEN, 0, jump.loc, nullptr, jump.handler};
        if (insertInstr(back, 0, notTaken) < 0) return -1;
        if (_KvCfgBlock_AddJump(back, Op::JUMP, jump.target, jump.loc, jump.handler) < 0) {
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "could not add a jump");
            return -1;
        }
        // Neither instruction in the new block changes the stack, so it starts at the depth its
        // target expects. chooseBorrowedLoads reads this value later.
        back->start_depth = jump.target->start_depth;
        back->flags |= (b->flags & KV_BLOCK_COLD) | KV_BLOCK_VISITED;
        last = lastInstr(b);
        last->opcode = reversedCondition(jump.opcode);
        last->target = b->next;
        last->oparg = b->next->label;
        back->next = b->next;
        b->next = back;
        b = back;
    }
    return 0;
}

// ---- borrowed loads ----

struct RefEntry {
    // Position in the current block of the instruction that pushed the value, or -1 when it came
    // from outside the block or is unknown. local is -1 when the value is not tied to a local.
    int32_t instr;
    int32_t local;
};

struct RefStack {
    RefEntry *items = nullptr;
    int32_t size = 0, capacity = 0;
    ~RefStack() { KvMem_Free(items); }
    bool push(RefEntry r) {
        if (size == capacity) {
            int64_t cap = capacity ? 2 * int64_t{capacity} : 32;
            if (cap > INT32_MAX) { KvErr_NoMemory(); return false; }
            auto *grown = static_cast<RefEntry *>(KvMem_Realloc(items, sizeof(RefEntry) * static_cast<size_t>(cap)));
            if (!grown) { KvErr_NoMemory(); return false; }
            items = grown;
            capacity = static_cast<int32_t>(cap);
        }
        items[size++] = r;
        return true;
    }
    // Popping more than is there means the depths were wrong; treat missing entries as
    // unknown values so the analysis stays conservative instead of reading garbage.
    RefEntry pop() { return size > 0 ? items[--size] : RefEntry{-1, -1}; }
    // Counts from 1 at the top. There is no bounds check, so callers must first make sure that
    // fromTop lies between 1 and size.
    RefEntry &at(int fromTop) { return items[size - fromTop]; }
};

// Reasons why a load must keep its own reference: its local was overwritten or cleared while the
// value was on the stack, the value was stored into a local, or it was still on the stack when the
// block ended. A load with no flag is used up within the block while its local still holds the
// value.
enum : uint8_t { kKilled = 1, kStored = 2, kLeftOnStack = 4 };

// Replays each reached block on a stack of RefEntry records to see what becomes of every loaded
// value, then turns the unflagged loads into borrowing ones. Blocks are reached through
// fall-through, jump targets and block-push targets. A block that is not reached keeps its plain
// loads, which is the conservative outcome.
int chooseBorrowedLoads(KvCfgBuilder *g) {
    int32_t maxUsed = 0, nblocks = 0;
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        ++nblocks;
        if (b->used > maxUsed) maxUsed = b->used;
        b->flags &= ~KV_BLOCK_VISITED;
    }
    auto *flags = static_cast<uint8_t *>(KvMem_Malloc(static_cast<size_t>(maxUsed > 0 ? maxUsed : 1)));
    auto **work = static_cast<KvBasicBlock **>(KvMem_Malloc(sizeof(KvBasicBlock *) * static_cast<size_t>(nblocks)));
    if (!flags || !work) {
        KvMem_Free(flags);
        KvMem_Free(work);
        KvErr_NoMemory();
        return -1;
    }
    int32_t wsize = 0;
    RefStack refs;
    int result = 0;
    auto pushBlock = [&](KvBasicBlock *t) {
        if (t && !(t->flags & KV_BLOCK_VISITED)) {
            t->flags |= KV_BLOCK_VISITED;
            work[wsize++] = t;
        }
    };
    g->entry->start_depth = g->entry->start_depth == kvDepthUnknown ? 0 : g->entry->start_depth;
    pushBlock(g->entry);
    while (wsize > 0 && result == 0) {
        KvBasicBlock *b = work[--wsize];
        memset(flags, 0, static_cast<size_t>(b->used));
        refs.size = 0;
        int depth = b->start_depth == kvDepthUnknown ? 0 : b->start_depth;
        bool ok = true;
        // Values already on the stack at block entry get unknown entries. They keep the depth
        // right for the operations below without tying anything to a load in this block.
        for (int d = 0; d < depth && ok; ++d) ok = refs.push({-1, -1});
        auto kill = [&](int local) {
            // For LOAD_FAST 2, LOAD_CONST, STORE_FAST 2, the store finds the first load's entry
            // still on the stack and flags it: a borrowed value would lose the reference it relies
            // on once slot 2 is overwritten.
            for (int r = 0; r < refs.size; ++r)
                if (refs.items[r].local == local && refs.items[r].instr >= 0) flags[refs.items[r].instr] |= kKilled;
        };
        auto stored = [&](RefEntry r) {
            if (r.instr >= 0) flags[r.instr] |= kStored;
        };
        for (int i = 0; i < b->used && ok; ++i) {
            KvCfgInstr &in = b->instr[i];
            int op = in.opcode, arg = in.oparg;
            int popped = _KvOpcode_PoppedCount(op, arg), pushed = _KvOpcode_PushedCount(op, arg);
            switch (op) {
                case Op::DELETE_FAST: kill(arg); break;
                case Op::LOAD_FAST: ok = refs.push({i, arg}); break;
                case Op::LOAD_FAST_AND_CLEAR: kill(arg); ok = refs.push({i, arg}); break;
                // Both halves carry the same instruction index, so a flag raised by either value
                // keeps the whole pair as it is. The first local sits in the high four bits, the
                // second in the low four.
                case Op::LOAD_FAST_LOAD_FAST: ok = refs.push({i, arg >> 4}) && refs.push({i, arg & 15}); break;
                case Op::STORE_FAST: { RefEntry r = refs.pop(); kill(arg); stored(r); break; }
                case Op::STORE_FAST_LOAD_FAST: {
                    RefEntry r = refs.pop();
                    kill(arg >> 4);
                    stored(r);
                    ok = refs.push({i, arg & 15});
                    break;
                }
                case Op::STORE_FAST_STORE_FAST: {
                    RefEntry r = refs.pop();
                    kill(arg >> 4);
                    stored(r);
                    RefEntry r2 = refs.pop();
                    kill(arg & 15);
                    stored(r2);
                    break;
                }
                case Op::COPY:
                    // The duplicate points to the same load as the original, so storing or leaving
                    // behind either one flags that load.
                    if (arg >= 1 && arg <= refs.size) ok = refs.push(refs.at(arg));
                    else ok = refs.push({-1, -1});
                    break;
                case Op::SWAP:
                    if (arg >= 2 && arg <= refs.size) {
                        RefEntry tmp = refs.at(1);
                        refs.at(1) = refs.at(arg);
                        refs.at(arg) = tmp;
                    }
                    break;
                // These leave their inputs in place and add results above them, so only the net
                // growth is pushed. Popping the inputs through the default case would lose track
                // of loads that are still on the stack.
                case Op::FORMAT_SIMPLE: case Op::GET_ANEXT: case Op::GET_LEN: case Op::MATCH_KEYS:
                case Op::MATCH_MAPPING: case Op::MATCH_SEQUENCE: case Op::WITH_EXCEPT_START:
                case Op::GET_ITER: case Op::IMPORT_FROM:
                    for (int k = 0; k < pushed - popped && ok; ++k) ok = refs.push({i, -1});
                    break;
                // The container or other values underneath stay where they are, so only the net
                // shrinkage is popped and the remaining entries keep their link to their loads.
                case Op::DICT_MERGE: case Op::DICT_UPDATE: case Op::LIST_APPEND: case Op::LIST_EXTEND:
                case Op::MAP_ADD: case Op::RERAISE: case Op::SET_ADD: case Op::SET_UPDATE:
                    for (int k = 0; k < popped - pushed; ++k) refs.pop();
                    break;
                case Op::END_SEND: case Op::SET_FUNCTION_ATTRIBUTE: {
                    RefEntry top = refs.pop();
                    int drop = op == Op::END_SEND ? 2 : 1;
                    for (int k = 0; k < drop; ++k) refs.pop();
                    ok = refs.push(top);
                    break;
                }
                case Op::CHECK_EXC_MATCH:
                    if (refs.size > 0) refs.at(1) = {i, -1};
                    break;
                case Op::FOR_ITER:
                    pushBlock(in.target);
                    ok = refs.push({i, -1});
                    break;
                case Op::SEND:
                    pushBlock(in.target);
                    if (refs.size > 0) refs.at(1) = {i, -1};
                    break;
                // With the low bit of the operand set, the object is pushed back above the result.
                // It keeps its original entry, so a later store of it, or its survival to the
                // block's end, still counts against the load that produced it.
                case Op::LOAD_ATTR: case Op::LOAD_SUPER_ATTR: {
                    RefEntry self = refs.size > 0 ? refs.at(1) : RefEntry{-1, -1};
                    int drop = op == Op::LOAD_SUPER_ATTR ? 3 : 1;
                    for (int k = 0; k < drop; ++k) refs.pop();
                    ok = refs.push({i, -1});
                    if (ok && (arg & 1)) ok = refs.push(self);
                    break;
                }
                case Op::LOAD_SPECIAL: case Op::PUSH_EXC_INFO: {
                    RefEntry top = refs.pop();
                    ok = refs.push({i, -1}) && refs.push(top);
                    break;
                }
                default:
                    if (opHasJump(op) || opIsBlockPush(op)) pushBlock(in.target);
                    // Block pushes leave the simulated stack alone; only their target is queued.
                    // For the rest, results get the local -1, since they are new values that no
                    // later store to a local can affect.
                    if (!opIsBlockPush(op) && popped >= 0 && pushed >= 0) {
                        for (int k = 0; k < popped; ++k) refs.pop();
                        for (int k = 0; k < pushed && ok; ++k) ok = refs.push({i, -1});
                    }
                    break;
            }
        }
        if (!ok) {
            result = -1;
            break;
        }
        if (_KvCfgBlock_FallsThrough(b)) pushBlock(b->next);
        // Each block is analysed on its own, so what a successor does with a leftover value is not
        // known, and such loads stay owning.
        for (int r = 0; r < refs.size; ++r)
            if (refs.items[r].instr >= 0) flags[refs.items[r].instr] |= kLeftOnStack;
        for (int i = 0; i < b->used; ++i) {
            if (flags[i]) continue;
            if (b->instr[i].opcode == Op::LOAD_FAST) b->instr[i].opcode = Op::LOAD_FAST_BORROW;
            else if (b->instr[i].opcode == Op::LOAD_FAST_LOAD_FAST)
                b->instr[i].opcode = Op::LOAD_FAST_BORROW_LOAD_FAST_BORROW;
        }
    }
    KvMem_Free(flags);
    KvMem_Free(work);
    return result;
}

// Runs after chooseBorrowedLoads, so a pair is fused only when both loads are of the same kind.
// After a fusion the second instruction is a NOP and matches nothing, so three loads in a row give
// one pair and one single load.
void formSuperinstructions(KvCfgBuilder *g) {
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        for (int i = 0; i + 1 < b->used; ++i) {
            KvCfgInstr &a = b->instr[i], &c = b->instr[i + 1];
            int combined = -1;
            if (a.opcode == Op::LOAD_FAST && c.opcode == Op::LOAD_FAST) combined = Op::LOAD_FAST_LOAD_FAST;
            else if (a.opcode == Op::LOAD_FAST_BORROW && c.opcode == Op::LOAD_FAST_BORROW)
                combined = Op::LOAD_FAST_BORROW_LOAD_FAST_BORROW;
            else if (a.opcode == Op::STORE_FAST && c.opcode == Op::LOAD_FAST) combined = Op::STORE_FAST_LOAD_FAST;
            else if (a.opcode == Op::STORE_FAST && c.opcode == Op::STORE_FAST) combined = Op::STORE_FAST_STORE_FAST;
            if (combined < 0) continue;
            // The two operands are packed into four bits each, so locals from 16 up cannot take
            // part. Locals 3 and 5 give 3 * 16 + 5 = 53, and 53 >> 4 and 53 & 15 give them back.
            if (a.oparg < 0 || a.oparg > 15 || c.oparg < 0 || c.oparg > 15) continue;
            // Tracing must still see the second line when the two differ.
            if (a.loc.lineno >= 0 && c.loc.lineno >= 0 && a.loc.lineno != c.loc.lineno) continue;
            a.opcode = combined;
            a.oparg = (a.oparg << 4) | c.oparg;
            c.opcode = Op::NOP;
            c.oparg = 0;
        }
        removeRedundantNops(b);
    }
}

// Keys are compared by object identity, not by value, so equal but distinct constants get separate
// entries. The constant at index 2 is stored as 3, and readers must subtract one.
KvHashtable *buildConstIndex(KvObject *consts) {
    KvHashtable *index = _Kv_hashtable_new(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct);
    if (index == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(consts); ++i) {
        KvObject *o = KvList_GET_ITEM(consts, i);
        if (_Kv_hashtable_get(index, o) != nullptr) continue;  // the first index wins
        // Values are stored plus one so that index 0 is not a null pointer.
        if (_Kv_hashtable_set(index, o, reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1))) < 0) {
            _Kv_hashtable_destroy(index);
            KvErr_NoMemory();
            return nullptr;
        }
    }
    return index;
}

}  // namespace

// pos may run from 0 to the old used, where the latter appends. Appending a slot raises used by
// one, hence the minus one: with 4 instructions and pos 1, three are moved. in must not refer to
// an element of this block's own array, because the shift would change it before it is copied.
int insertInstr(KvBasicBlock *b, int pos, const KvCfgInstr &in) noexcept {
    if (_KvCfgBlock_AppendSlot(b) < 0) return -1;
    memmove(&b->instr[pos + 1], &b->instr[pos], sizeof(KvCfgInstr) * static_cast<size_t>(b->used - 1 - pos));
    b->instr[pos] = in;
    return 0;
}

// Returns -1 when no block has a label, so a caller that adds one starts numbering at 0.
int32_t maxLabel(KvBasicBlock *entry) noexcept {
    int32_t m = -1;
    for (KvBasicBlock *b = entry; b; b = b->next)
        if (b->label > m) m = b->label;
    return m;
}

}  // namespace kv

using namespace kv;

int _KvCfg_OptimizeUnitGraph(KvCfgBuilder *g, KvObject *consts, KvObject *cache, int nlocals, int nparams) noexcept {
    if (_KvCfg_PrepareForAssembly(g) < 0) return -1;
    KvHashtable *index = buildConstIndex(consts);
    if (index == nullptr) return -1;
    int rc = _KvCfg_Optimize(g, consts, cache, index);
    // The index is given up before unreferenced constants are dropped, since the positions it
    // records need not hold after that.
    _Kv_hashtable_destroy(index);
    if (rc < 0) return -1;
    if (_KvCfg_DropUnreferencedConsts(g->entry, consts) < 0) return -1;
    if (addChecksForUnboundLocals(g, nlocals, nparams) < 0) return -1;
    if (pushColdBlocksToEnd(g) < 0) return -1;
    if (_KvCfg_GiveExitsLineNumbers(g) < 0) return -1;
    _KvCfg_PropagateLineNumbers(g->entry);
    return 0;
}

// The order matters: value-keeping jumps are expanded before the depth is measured, slots are
// numbered before LOAD_CLOSURE becomes a load, and borrowing is decided before loads are fused.
// The two output values are written along the way, so they may already be set when a later step
// fails.
int _KvCfg_LowerToSequence(KvCfgBuilder *g, KvCodeUnitMetadata *umd, int *stackdepth, int *nlocalsplus,
                           KvInstructionSequence *seq) noexcept {
    if (convertValueKeepingJumps(g->entry) < 0) return -1;
    int depth = _KvCfg_StackDepth(g);
    if (depth < 0) return -1;
    *stackdepth = depth;
    int slots = prepareLocalSlots(g, umd);
    if (slots < 0) return -1;
    *nlocalsplus = slots;
    if (removePseudoInstructions(g) < 0) return -1;
    if (normalizeJumps(g) < 0) return -1;
    if (chooseBorrowedLoads(g) < 0) return -1;
    formSuperinstructions(g);
    return _KvCfg_ToSequence(g, seq);
}

// Runs the optimiser on an instruction sequence supplied from outside, which is why types and
// operands are validated before a graph is built. Cell slots, pseudo-instructions and jumps are
// not lowered here. On success the caller gets a new sequence.
KvObject *_KvCompile_OptimizeCfg(KvObject *seqObj, KvObject *consts, int nlocals) noexcept {
    if (!_KvInstructionSequence_Check(seqObj)) {
        KvErr_SetString(KvExc_ValueError, "expected an instruction sequence");
        return nullptr;
    }
    if (!KvList_Check(consts)) {
        KvErr_SetString(KvExc_TypeError, "consts must be a list");
        return nullptr;
    }
    if (_KvInstructionSequence_ValidateExternal(reinterpret_cast<KvInstructionSequence *>(seqObj), KvList_GET_SIZE(consts), -1,
                                                nlocals, -1) < 0)
        return nullptr;
    Ref cache(KvDict_New());
    if (!cache) return nullptr;
    KvCfgBuilder *g = _KvCfgBuilder_FromSequence(reinterpret_cast<KvInstructionSequence *>(seqObj));
    if (g == nullptr) return nullptr;
    KvObject *result = nullptr;
    // Passing 0 for nparams treats every local as possibly unbound at the start, so a load with no
    // earlier store on each path becomes a checked one.
    if (_KvCfg_OptimizeUnitGraph(g, consts, cache.get(), nlocals, 0) == 0 && _KvCfg_StackDepth(g) >= 0 &&
        chooseBorrowedLoads(g) == 0) {
        formSuperinstructions(g);
        KvInstructionSequence *out = _KvInstructionSequence_New();
        if (out != nullptr) {
            if (_KvCfg_ToSequence(g, out) < 0) Kv_DECREF(reinterpret_cast<KvObject *>(out));
            else result = reinterpret_cast<KvObject *>(out);
        }
    }
    _KvCfgBuilder_Release(g);
    return result;
}
