// Kavrel/flowgraph.cpp: the control-flow graph: building it from an instruction sequence,
// resolving jump targets, labelling every instruction with its exception handler, the
// stack-depth analysis and the conversion back into a sequence.
// Invariant of a finished graph: jumps and scope exits stand only last in their block,
// every target label names a block, and every block is on the allocation list.

#include "internal/flowgraph.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/opcode.h"

// Turns a flat instruction sequence into basic blocks and back, adding handler and stack-depth
// facts on the way. Blocks hang on two lists: next gives the layout order that most passes walk,
// while alloc_link owns the memory and is what release follows. Target pointers must be resolved
// before handlers are marked and labelled, and stack depths must be computed before the conversion
// back, which copies each handler's start depth into the records. Labelling passes a stack of open
// regions from block to block, and both traversals visit a block once, on first arrival.
struct KvHandlerStack {
    // Slot 0 holds no handler; slot d the handler of the d-th open region.
    KvBasicBlock *slots[23];
    int32_t depth;
};

namespace kv {
namespace {

constexpr int32_t kInitialBlockInstrs = 16;
// Must stay one below the length of slots: slot 0 is taken by the null handler, so depth 22 uses
// the last of the 23 entries.
constexpr int32_t kMaxHandlerDepth = 22;

// Counts along the allocation list, so blocks not yet linked into the layout are included;
// countBlocksFrom sees the layout alone.
int32_t countBlocks(KvCfgBuilder *g) {
    int32_t n = 0;
    for (KvBasicBlock *b = g->block_list; b; b = b->alloc_link) ++n;
    return n;
}

int32_t countBlocksFrom(KvBasicBlock *entry) {
    int32_t n = 0;
    for (KvBasicBlock *b = entry; b; b = b->next) ++n;
    return n;
}

int appendInstr(KvBasicBlock *b, int opcode, int oparg, KvSourceLocation loc) {
    int i = _KvCfgBlock_AppendSlot(b);
    if (i < 0) return -1;
    KvCfgInstr &in = b->instr[i];
    in.opcode = opcode;
    in.oparg = oparg;
    in.loc = loc;
    return 0;
}

// Starts a new block when the current one is finished; otherwise hands a pending label to
// an empty unlabelled current block.
int blockCheck(KvCfgBuilder *g) {
    KvBasicBlock *cur = g->current;
    KvCfgInstr *last = lastInstr(cur);
    // A label needs a new block when the current one already holds instructions or another label,
    // because a block has room for one label and it must name the block's first instruction.
    bool finished = (last && opIsTerminator(last->opcode)) ||
                    (g->pending_label != -1 && (cur->used > 0 || cur->label != -1));
    if (finished) {
        KvBasicBlock *b = _KvCfgBuilder_NewBlock(g);
        if (b == nullptr) return -1;
        // This is -1 when only a terminator forced the split, which leaves the new block
        // unlabelled.
        b->label = g->pending_label;
        cur->next = b;
        g->current = b;
        g->pending_label = -1;
    } else if (g->pending_label != -1) {
        cur->label = g->pending_label;
        g->pending_label = -1;
    }
    return 0;
}

// Each pending block owns its stack outright, so a branch can open or close regions without
// disturbing the other paths.
KvHandlerStack *copyStack(const KvHandlerStack *s) {
    auto *c = static_cast<KvHandlerStack *>(KvMem_Malloc(sizeof(KvHandlerStack)));
    if (c == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    memcpy(c, s, sizeof *c);
    return c;
}

// Work stack of blocks, one slot per block of the graph (each block is pushed at most once
// per traversal).
struct BlockStack {
    KvBasicBlock **items = nullptr;
    int32_t size = 0;
    int32_t capacity = 0;
    ~BlockStack() { KvMem_Free(items); }
    bool init(int32_t n) {
        // At least one slot is requested, so a count of zero still gives a usable array.
        items = static_cast<KvBasicBlock **>(KvMem_Malloc(sizeof(KvBasicBlock *) * static_cast<size_t>(n > 0 ? n : 1)));
        if (items == nullptr) {
            KvErr_NoMemory();
            return false;
        }
        capacity = n > 0 ? n : 1;
        return true;
    }
    // Pushing past capacity would mean a block was pushed twice: an invariant breach.
    bool push(KvBasicBlock *b) {
        if (size >= capacity) {
            KvErr_SetString(KvExc_SystemError, "flow graph work stack overflow");
            return false;
        }
        items[size++] = b;
        return true;
    }
    // There is no check for an empty stack; callers test size first.
    KvBasicBlock *pop() { return items[--size]; }
};

}  // namespace
}  // namespace kv

using namespace kv;

// The block joins the allocation list at once, so releasing the graph frees it even if a later
// step fails before linking it. Setting next is left to the caller.
KvBasicBlock *_KvCfgBuilder_NewBlock(KvCfgBuilder *g) noexcept {
    auto *b = static_cast<KvBasicBlock *>(KvMem_Calloc(1, sizeof(KvBasicBlock)));
    if (b == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    b->label = -1;
    b->start_depth = kvDepthUnknown;
    b->alloc_link = g->block_list;
    g->block_list = b;
    return b;
}

void _KvCfgBuilder_Release(KvCfgBuilder *g) noexcept {
    if (g == nullptr) return;
    KvBasicBlock *b = g->block_list;
    while (b) {
        // The link is read before the block that holds it is freed.
        KvBasicBlock *next = b->alloc_link;
        // Normally labelling has already taken this stack away; one remains here only when
        // labelling stopped early with blocks still pending.
        KvMem_Free(b->handler_stack);
        KvMem_Free(b->instr);
        KvMem_Free(b);
        b = next;
    }
    KvMem_Free(g);
}

// Returns an index and not a pointer, because growth may move the array. References into b->instr
// taken before a call must not be used after it.
int _KvCfgBlock_AppendSlot(KvBasicBlock *b) noexcept {
    if (b->used >= b->allocated) {
        // Doubling is done in 64 bits: from 1073741824 slots the next capacity would be
        // 2147483648, one past INT32_MAX, and is reported as out of memory.
        int64_t cap = b->allocated ? 2 * static_cast<int64_t>(b->allocated) : kInitialBlockInstrs;
        if (cap > INT32_MAX) {
            KvErr_NoMemory();
            return -1;
        }
        auto *grown = static_cast<KvCfgInstr *>(KvMem_Realloc(b->instr, sizeof(KvCfgInstr) * static_cast<size_t>(cap)));
        if (grown == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
        b->instr = grown;
        b->allocated = static_cast<int32_t>(cap);
    }
    int i = b->used++;
    // Grown memory is not cleared, and a new slot must start with null target and handler
    // pointers.
    memset(&b->instr[i], 0, sizeof(KvCfgInstr));
    return i;
}

int _KvCfgBlock_AddJump(KvBasicBlock *b, int opcode, KvBasicBlock *target, KvSourceLocation loc,
                        KvBasicBlock *handler) noexcept {
    KvCfgInstr *last = lastInstr(b);
    if (last && opHasJump(last->opcode)) return -1;
    int i = _KvCfgBlock_AppendSlot(b);
    if (i < 0) return -1;
    KvCfgInstr &in = b->instr[i];
    in.opcode = opcode;
    // The label may still be -1 or change later. The target pointer is what counts, and the
    // conversion back rewrites oparg from it.
    in.oparg = target->label;
    in.loc = loc;
    in.target = target;
    in.handler = handler;
    return 0;
}

// The copies share the target and handler pointers of the originals. If growing fails, the
// instructions copied so far stay in b.
int _KvCfgBlock_CopyInstructions(KvBasicBlock *b, KvBasicBlock *src) noexcept {
    for (int i = 0; i < src->used; ++i) {
        int j = _KvCfgBlock_AppendSlot(b);
        if (j < 0) return -1;
        b->instr[j] = src->instr[i];
    }
    return 0;
}

// An empty block falls through, as nothing in it diverts control.
int _KvCfgBlock_FallsThrough(const KvBasicBlock *b) noexcept {
    return b->used == 0 || !opEndsFlow(b->instr[b->used - 1].opcode);
}

// The caller owns the returned graph. An empty sequence still yields one empty entry block. The
// target marks inside seq are overwritten.
KvCfgBuilder *_KvCfgBuilder_FromSequence(KvInstructionSequence *seq) noexcept {
    // From here on the oparg of a jump is used as an instruction index, which the range check and
    // the target marks depend on.
    _KvInstructionSequence_ResolveLabels(seq);
    auto *g = static_cast<KvCfgBuilder *>(KvMem_Calloc(1, sizeof(KvCfgBuilder)));
    if (g == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    g->pending_label = -1;
    g->entry = _KvCfgBuilder_NewBlock(g);
    if (g->entry == nullptr) {
        _KvCfgBuilder_Release(g);
        return nullptr;
    }
    g->current = g->entry;

    int n = seq->used;
    // Marks left by an earlier use would split blocks at places no jump reaches.
    for (int i = 0; i < n; ++i) seqInstr(seq, i)->target = 0;
    for (int i = 0; i < n; ++i) {
        KvInstruction *in = seqInstr(seq, i);
        if (!opHasTarget(in->opcode)) continue;
        // Sequences may come from Kavrel code through the probe entries: refuse a target
        // that names no instruction instead of building a dangling edge.
        if (in->oparg < 0 || in->oparg >= n) {
            KvErr_Format(KvExc_ValueError, "jump target %d of instruction %d is out of range", in->oparg, i);
            _KvCfgBuilder_Release(g);
            return nullptr;
        }
        seqInstr(seq, in->oparg)->target = 1;
    }
    // Shift between an index in seq and its index once the annotations are spliced in. Three
    // annotation instructions replace one placeholder, so it becomes 2; with no annotations the
    // placeholder vanishes and it becomes -1.
    int adjustment = 0;
    for (int i = 0; i < n; ++i) {
        KvInstruction in = *seqInstr(seq, i);
        if (in.opcode == Op::ANNOTATIONS_PLACEHOLDER) {
            KvInstructionSequence *ann = seq->annotations_code;
            if (ann == nullptr) {
                adjustment -= 1;
                continue;
            }
            for (int k = 0; k < ann->used; ++k) {
                KvInstruction a = *seqInstr(ann, k);
                if (blockCheck(g) < 0 || appendInstr(g->current, a.opcode, a.oparg, kvInstrLocation(a)) < 0) {
                    _KvCfgBuilder_Release(g);
                    return nullptr;
                }
            }
            adjustment += ann->used - 1;
            continue;
        }
        if (in.target) {
            // The shifted index serves as the block's label, so with a shift of 2 the target at
            // index 10 gets label 12. Jump arguments are shifted too, and the two numbers are
            // matched when targets are resolved.
            g->pending_label = i + adjustment;
            if (blockCheck(g) < 0) {
                _KvCfgBuilder_Release(g);
                return nullptr;
            }
        }
        int arg = in.oparg;
        if (opHasTarget(in.opcode)) arg += adjustment;
        if (blockCheck(g) < 0 || appendInstr(g->current, in.opcode, arg, kvInstrLocation(in)) < 0) {
            _KvCfgBuilder_Release(g);
            return nullptr;
        }
    }
    return g;
}

// Every label is entered in the table before any jump is looked up, since a jump may lead forward
// to a later block. If two blocks carried the same label, the later one would win.
int _KvCfg_ResolveTargets(KvBasicBlock *entry) noexcept {
    int32_t maxLabel = -1;
    for (KvBasicBlock *b = entry; b; b = b->next)
        if (b->label > maxLabel) maxLabel = b->label;
    auto **table = static_cast<KvBasicBlock **>(
        KvMem_Calloc(static_cast<size_t>(maxLabel) + 1, sizeof(KvBasicBlock *)));
    if (table == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    for (KvBasicBlock *b = entry; b; b = b->next)
        if (b->label >= 0) table[b->label] = b;
    for (KvBasicBlock *b = entry; b; b = b->next) {
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            if (!opHasTarget(in.opcode)) continue;
            // The range test has to precede the table lookup; a null entry is a number that lies
            // in range but belongs to no block.
            if (in.oparg < 0 || in.oparg > maxLabel || table[in.oparg] == nullptr) {
                KvErr_Format(KvExc_ValueError, "jump target label %d names no block", in.oparg);
                KvMem_Free(table);
                return -1;
            }
            in.target = table[in.oparg];
        }
    }
    KvMem_Free(table);
    return 0;
}

// Needs resolved targets, as a push without one is skipped. Flags are only added, so marks from an
// earlier call remain.
void _KvCfg_MarkHandlers(KvBasicBlock *entry) noexcept {
    for (KvBasicBlock *b = entry; b; b = b->next)
        for (int i = 0; i < b->used; ++i)
            if (opIsBlockPush(b->instr[i].opcode) && b->instr[i].target)
                b->instr[i].target->flags |= KV_BLOCK_HANDLER;
}

// Runs once per graph: it turns POP_BLOCK into NOP and may raise RESUME arguments, so a second run
// would see regions that do not close. Targets must be resolved first, because those of block
// pushes are followed without a null check. Blocks that no path reaches are not labelled.
int _KvCfg_LabelHandlers(KvBasicBlock *entry) noexcept {
    int32_t nblocks = countBlocksFrom(entry);
    BlockStack work;
    if (!work.init(nblocks)) return -1;
    for (KvBasicBlock *b = entry; b; b = b->next) b->flags &= ~KV_BLOCK_VISITED;
    auto *first = static_cast<KvHandlerStack *>(KvMem_Calloc(1, sizeof(KvHandlerStack)));
    if (first == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    entry->handler_stack = first;
    entry->flags |= KV_BLOCK_VISITED;
    // Cannot fail, since the work stack has at least one slot and is still empty.
    work.push(entry);

    int result = 0;
    // On failure, stacks still held by pending blocks are freed with the graph.
    while (work.size > 0 && result == 0) {
        KvBasicBlock *b = work.pop();
        KvHandlerStack *s = b->handler_stack;
        // Ownership moves to s. From here it goes to exactly one successor or is freed, and
        // clearing the field keeps the graph from freeing it a second time.
        b->handler_stack = nullptr;
        KvBasicBlock *h = s->slots[s->depth];
        int lastYieldDepth = -1;
        bool holding = true;  // false once s was handed on to a jump target
        for (int i = 0; i < b->used && result == 0; ++i) {
            KvCfgInstr &in = b->instr[i];
            int op = in.opcode;
            if (opIsBlockPush(op)) {
                KvBasicBlock *t = in.target;
                if (!(t->flags & KV_BLOCK_VISITED)) {
                    // The copy is taken before the new region is pushed, so the handler itself
                    // runs under the outer handlers and is not covered by its own region.
                    if (!(t->handler_stack = copyStack(s))) { result = -1; break; }
                    t->flags |= KV_BLOCK_VISITED;
                    if (!work.push(t)) { result = -1; break; }
                }
                // Set even if the target was visited before, because another kind of push may have
                // reached it first.
                if (op == Op::SETUP_WITH || op == Op::SETUP_CLEANUP) t->flags |= KV_BLOCK_PRESERVE_LASTI;
                if (s->depth >= kMaxHandlerDepth) {
                    KvErr_SetString(KvExc_SystemError, "too many nested exception handler regions");
                    result = -1;
                    break;
                }
                s->slots[++s->depth] = t;
                h = t;
            } else if (op == Op::POP_BLOCK) {
                if (s->depth == 0) {
                    KvErr_SetString(KvExc_SystemError, "POP_BLOCK without an open handler region");
                    result = -1;
                    break;
                }
                --s->depth;
                h = s->slots[s->depth];
                // The region's extent is now recorded in the handler of each instruction, so the
                // marker has no further use.
                in.opcode = Op::NOP;
                in.oparg = 0;
            } else if (opHasJump(op)) {
                in.handler = h;
                KvBasicBlock *t = in.target;
                if (t && !(t->flags & KV_BLOCK_VISITED)) {
                    bool isLast = i == b->used - 1;
                    // The stack is still needed here if more instructions follow or control can
                    // continue into the next block. Only a final jump that ends the flow may give
                    // it away uncopied.
                    if (_KvCfgBlock_FallsThrough(b) || !isLast) {
                        if (!(t->handler_stack = copyStack(s))) { result = -1; break; }
                    } else {
                        t->handler_stack = s;
                        holding = false;
                    }
                    t->flags |= KV_BLOCK_VISITED;
                    if (!work.push(t)) { result = -1; break; }
                }
            } else if (op == Op::YIELD_VALUE) {
                in.handler = h;
                lastYieldDepth = s->depth;
            } else if (op == Op::RESUME) {
                in.handler = h;
                // Only a YIELD_VALUE earlier in the same block counts, since lastYieldDepth starts
                // at -1 for each block. If exactly one region was open at that yield, an oparg of
                // 1 becomes 9.
                if (in.oparg != 0 && in.oparg != 4) {
                    if (lastYieldDepth == 1) in.oparg += 8;
                    lastYieldDepth = -1;
                }
            } else if (op == Op::RETURN_GENERATOR) {
                in.handler = nullptr;
            } else {
                in.handler = h;
            }
        }
        if (!holding) continue;
        // The first path to reach a block settles its handler stack. If the next block was already
        // visited, this stack is dropped without comparing the two.
        if (result == 0 && _KvCfgBlock_FallsThrough(b) && b->next && !(b->next->flags & KV_BLOCK_VISITED)) {
            b->next->handler_stack = s;
            b->next->flags |= KV_BLOCK_VISITED;
            if (!work.push(b->next)) result = -1;
        } else {
            KvMem_Free(s);
        }
    }
    return result;
}

// Each step reads what the one before it wrote, so the order is fixed. Stack depths are not
// computed here.
int _KvCfg_PrepareForAssembly(KvCfgBuilder *g) noexcept {
    if (_KvCfg_ResolveTargets(g->entry) < 0) return -1;
    _KvCfg_MarkHandlers(g->entry);
    return _KvCfg_LabelHandlers(g->entry);
}

// Returns the greatest depth found, or -1 with an exception set. Blocks that are not reached keep
// the unknown depth.
int _KvCfg_StackDepth(KvCfgBuilder *g) noexcept {
    for (KvBasicBlock *b = g->entry; b; b = b->next) b->start_depth = kvDepthUnknown;
    BlockStack work;
    if (!work.init(countBlocks(g))) return -1;
    // The first arrival fixes a block's depth and queues it; later arrivals must bring the same
    // depth. This also ends loops, since a back edge only compares.
    auto reach = [&](KvBasicBlock *b, int depth) -> bool {
        if (b->start_depth != kvDepthUnknown) {
            if (b->start_depth != depth) {
                KvErr_SetString(KvExc_ValueError, "Invalid CFG, inconsistent stackdepth");
                return false;
            }
            return true;
        }
        b->start_depth = depth;
        return work.push(b);
    };
    if (!reach(g->entry, 0)) return -1;
    int maxDepth = 0;
    while (work.size > 0) {
        KvBasicBlock *b = work.pop();
        int d = b->start_depth;
        bool ended = false;
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            int op = in.opcode;
            int popped = _KvOpcode_PoppedCount(op, in.oparg);
            int pushed = _KvOpcode_PushedCount(op, in.oparg);
            if (op < 0 || opIsSpecialised(op) || popped < 0 || pushed < 0) {
                KvErr_Format(KvExc_SystemError, "Invalid stack effect for opcode=%d, arg=%i", op, in.oparg);
                return -1;
            }
            int64_t jumpDepth = static_cast<int64_t>(d) + pushed - popped;
            // A block push changes the depth only on the edge to its handler. With depth 2 and a
            // net effect of 1, the handler starts at 3 while the next instruction continues at 2.
            int64_t newDepth = opIsBlockPush(op) ? d : jumpDepth;
            if (newDepth < 0) {
                KvErr_Format(KvExc_ValueError, "Invalid CFG, stack underflow at line %d", in.loc.lineno);
                return -1;
            }
            // Keeps both depths small enough for the narrowing casts below.
            if (jumpDepth > INT32_MAX / 2) {
                KvErr_SetString(KvExc_SystemError, "stack depth too large");
                return -1;
            }
            // Sampled before the instruction takes effect, so what it pushes is counted once the
            // next instruction is reached.
            if (d > maxDepth) maxDepth = d;
            // The target of END_ASYNC_FOR gets no depth from this edge and must be reached by
            // another path to have one.
            if (((opHasJump(op) && op != Op::END_ASYNC_FOR) || opIsBlockPush(op)) && in.target) {
                if (!reach(in.target, static_cast<int>(jumpDepth))) return -1;
            }
            d = static_cast<int>(newDepth);
            // Instructions after this one in the block cannot run, so their effects are not
            // counted.
            if (opEndsFlow(op)) {
                ended = true;
                break;
            }
        }
        if (!ended && b->next && !reach(b->next, d)) return -1;
    }
    return maxDepth;
}

// Needs handlers labelled and stack depths computed beforehand, since both are copied into the
// records. The graph stays with the caller, with its labels and jump arguments renumbered.
int _KvCfg_ToSequence(KvCfgBuilder *g, KvInstructionSequence *seq) noexcept {
    int32_t label = 0;
    // All blocks are numbered before any instruction is written, because jumps and handlers may
    // refer to blocks further on.
    for (KvBasicBlock *b = g->entry; b; b = b->next) b->label = label++;
    for (KvBasicBlock *b = g->entry; b; b = b->next) {
        if (_KvInstructionSequence_PlaceLabel(seq, b->label) < 0) return -1;
        for (int i = 0; i < b->used; ++i) {
            KvCfgInstr &in = b->instr[i];
            if (opHasTarget(in.opcode) && in.target) in.oparg = in.target->label;
            if (_KvInstructionSequence_Addop(seq, in.opcode, in.oparg, in.loc) < 0) return -1;
            // The record just appended is the last one, and the handler fields are filled in there
            // because the append call does not take them.
            KvInstruction *rec = seqInstr(seq, seq->used - 1);
            if (in.handler) {
                rec->handler_label = in.handler->label;
                rec->handler_startdepth = in.handler->start_depth;
                rec->handler_preserve_lasti = (in.handler->flags & KV_BLOCK_PRESERVE_LASTI) ? 1 : 0;
            } else {
                // Marks an instruction outside any region; 0 would not do, as it is the entry
                // block's label.
                rec->handler_label = -1;
            }
        }
    }
    _KvInstructionSequence_ResolveLabels(seq);
    return 0;
}
