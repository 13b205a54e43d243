// Objects/frameobject_jump.cpp: moving a traced frame to another line (assignment to
// f_lineno from a trace function), with the value-stack analysis that decides which
// target instructions keep the stack consistent.
// A value stack is described by the kinds of its entries, 3 bits each, top entry in the
// low bits, in a signed 64-bit word: 0 empty, -1 too deep to describe, -2 not reached.

#include "internal/frameobject.h"

#include <stdint.h>

#include <vector>

#include "Kavrel.h"
#include "internal/alloc_guard.h"
#include "internal/code.h"
#include "internal/errors.h"
#include "internal/gen.h"
#include "internal/opcode.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

// Zero is left out because it stands for "no entry": a stack such as 0 would otherwise look the
// same as one holding that kind. Values must stay below 8 to fit in three bits.
enum Kind : int64_t {
    ENTRY_ITERATOR = 1,
    ENTRY_EXCEPTION = 2,
    ENTRY_OBJECT = 3,
    ENTRY_NULL = 4,
    ENTRY_OFFSET = 5,
};
constexpr int64_t kEmpty = 0;
constexpr int64_t kOverflowed = -1;
constexpr int64_t kUnreached = -2;

// Pushing an iterator (1) onto a lone object (3) gives 3 * 8 + 1 = 25. A stack of 21 entries is at
// least 2^60, so the next push reports overflow instead of running into the sign bit. The negative
// marks are passed through.
int64_t push(int64_t stack, int64_t kind) {
    if (stack < 0) return stack == kUnreached ? kUnreached : kOverflowed;
    if (stack >= (int64_t{1} << 60)) return kOverflowed;
    return stack * 8 + kind;
}
// Popping an empty stack leaves it empty, and the negative marks survive: once the depth is lost,
// removing entries doesn't bring it back.
int64_t pop(int64_t stack) { return stack < 0 ? stack : stack >> 3; }
int64_t popN(int64_t stack, int n) {
    for (int i = 0; i < n; ++i) stack = pop(stack);
    return stack;
}
// Meaningful for non-negative stacks only, as are peek and setPeek; their callers rule out the
// negative marks first.
int64_t top(int64_t stack) { return stack & 7; }
int64_t peek(int64_t stack, int n) { return (stack >> (3 * (n - 1))) & 7; }
// Position 1 is the top. Replacing position 2 of 25 by a null (4) clears bits 3 to 5 and gives 4 *
// 8 + 1 = 33.
int64_t setPeek(int64_t stack, int n, int64_t kind) {
    int shift = 3 * (n - 1);
    return (stack & ~(int64_t{7} << shift)) | (kind << shift);
}

// Reads groups of six bits, highest first, with 0x40 saying that another byte follows: 0x41, 0x05
// gives 1 * 64 + 5 = 69. p must be below end on entry. It moves at least one byte and stops at end
// even if the last byte asks for more.
int readVarint(const uint8_t *&p, const uint8_t *end) {
    int value = *p & 0x3f;
    while ((*p & 0x40) && p + 1 < end) {
        ++p;
        value = (value << 6) | (*p & 0x3f);
    }
    ++p;
    return value;
}

/// One stack per code unit (plus one), or an empty vector with MemoryError.
std::vector<int64_t> markStacks(KvCodeObj *code, const uint16_t *units, int len) {
    // Follows the instructions in order, handing each stack on to the successors, then seeds
    // exception handlers from the exception table. An empty result can only mean failure, since
    // success has at least one entry.
    std::vector<int64_t> stacks;
    if (static_cast<size_t>(len) + 1 > (size_t{1} << 28)) {
        KvErr_NoMemory();
        return stacks;
    }
    // As long as the program's code.
    if (!growOrNoMemory([&] { stacks.assign(static_cast<size_t>(len) + 1, kUnreached); })) return stacks;
    stacks[0] = kEmpty;
    const auto *table = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(code->co_exceptiontable));
    const uint8_t *tableEnd = table + KvBytes_GET_SIZE(code->co_exceptiontable);
    // Another round is asked for when a backward jump or a handler has just filled an entry that
    // was unreached, as code there may already have been passed over in this round.
    bool again = true;
    while (again) {
        again = false;
        int oparg = 0;
        for (int i = 0; i < len;) {
            int op = baseOpcode(units[i] & 0xFF);
            // Prefix instructions supply the higher bytes of the argument: a prefix of 1 followed
            // by an instruction with 4 gives 1 * 256 + 4 = 260. The sum is reset only after a real
            // instruction has used it.
            oparg = (oparg << 8) | (units[i] >> 8);
            int64_t next = stacks[i];
            // The inline cache units behind an instruction are skipped, since they hold data and
            // must not be read as opcodes.
            int nextI = i + 1 + _KvOpcode_Caches[op];
            if (op == Op::EXTENDED_ARG) {
                // The prefixed instruction starts with the same stack, as the prefix itself moves
                // nothing.
                if (i + 1 <= len) stacks[i + 1] = next;
                ++i;
                continue;
            }
            int arg = oparg;
            oparg = 0;
            if (next == kUnreached) {
                i = nextI;
                continue;
            }
            // Targets outside the code are ignored. Index len is allowed, because the vector has
            // one extra entry for the position behind the last instruction.
            auto setAt = [&](long at, int64_t s) {
                if (at >= 0 && at <= len) stacks[static_cast<size_t>(at)] = s;
            };
            switch (op) {
            case Op::POP_JUMP_IF_FALSE:
            case Op::POP_JUMP_IF_TRUE:
            case Op::POP_JUMP_IF_NONE:
            case Op::POP_JUMP_IF_NOT_NONE:
                next = pop(next);
                setAt(nextI + arg, next);
                setAt(nextI, next);
                break;
            case Op::JUMP_FORWARD:
                setAt(nextI + arg, next);
                break;
            case Op::JUMP_BACKWARD:
            case Op::JUMP_BACKWARD_NO_INTERRUPT: {
                long target = nextI - arg;
                // Only an earlier target needs another round; a later one is still ahead in this
                // pass.
                if (target >= 0 && target <= len && stacks[static_cast<size_t>(target)] == kUnreached && target < i)
                    again = true;
                setAt(target, next);
                break;
            }
            case Op::SEND:
                setAt(nextI + arg, next);
                setAt(nextI, next);
                break;
            case Op::FOR_ITER:
                // Both the loop body and the exit path start with the extra entry.
                next = push(next, ENTRY_OBJECT);
                setAt(nextI + arg, next);
                setAt(nextI, next);
                break;
            // Control doesn't go on to the next instruction, so nothing is handed to it. It stays
            // unreached unless something else leads there.
            case Op::RETURN_VALUE:
            case Op::RAISE_VARARGS:
            case Op::RERAISE:
                break;
            case Op::GET_ITER:
                // The object on top becomes an iterator and a second iterator entry goes above it:
                // 3 turns into 1, then into 1 * 8 + 1 = 9. A later jump into the loop is
                // recognised by these kinds.
                next = next < 0 ? kOverflowed : push(setPeek(next, 1, ENTRY_ITERATOR), ENTRY_ITERATOR);
                setAt(nextI, next);
                break;
            case Op::GET_AITER:
                setAt(nextI, push(pop(next), ENTRY_ITERATOR));
                break;
            case Op::END_ASYNC_FOR:
                setAt(nextI, popN(next, 2));
                break;
            case Op::PUSH_EXC_INFO:
                setAt(nextI, push(next, ENTRY_EXCEPTION));
                break;
            case Op::POP_EXCEPT:
                setAt(nextI, pop(next));
                break;
            case Op::PUSH_NULL:
                setAt(nextI, push(next, ENTRY_NULL));
                break;
            case Op::LOAD_GLOBAL:
                next = push(next, ENTRY_OBJECT);
                // The low bit of the argument asks for a null above the value, so an empty stack
                // becomes 3 * 8 + 4 = 28.
                if (arg & 1) next = push(next, ENTRY_NULL);
                setAt(nextI, next);
                break;
            case Op::LOAD_ATTR:
                // With the low bit set, the object is replaced and a null goes above it. Otherwise
                // one value replaces another and the description is unchanged.
                if (arg & 1) next = next < 0 ? kOverflowed : push(setPeek(next, 1, ENTRY_OBJECT), ENTRY_NULL);
                setAt(nextI, next);
                break;
            case Op::SWAP:
                if (next >= 0 && arg >= 1) {
                    // Both kinds are read before either is written. With argument 2, the stack 25
                    // (object, iterator) becomes 1 * 8 + 3 = 11.
                    int64_t a = peek(next, 1), b = peek(next, arg);
                    next = setPeek(setPeek(next, arg, a), 1, b);
                }
                setAt(nextI, next);
                break;
            case Op::COPY:
                setAt(nextI, next >= 0 && arg >= 1 ? push(next, peek(next, arg)) : next);
                break;
            default: {
                // Only the net change is applied, so an instruction that takes two values and
                // leaves one drops the top entry and keeps the kind below it. Unknown counts mark
                // the stack as too deep, which makes jumps there fail.
                int popped = _KvOpcode_PoppedCount(op, arg);
                int pushed = _KvOpcode_PushedCount(op, arg);
                if (popped < 0 || pushed < 0) {
                    setAt(nextI, kOverflowed);
                    break;
                }
                int delta = pushed - popped;
                if (delta < 0) next = popN(next, -delta);
                for (int k = 0; k < delta; ++k) next = push(next, ENTRY_OBJECT);
                setAt(nextI, next);
                break;
            }
            }
            i = nextI;
        }
        for (const uint8_t *p = table; p < tableEnd;) {
            int start = readVarint(p, tableEnd);
            // A table that ends in the middle of an entry stops the scan, so readVarint isn't
            // entered with nothing left to read.
            if (p >= tableEnd) break;
            int size = readVarint(p, tableEnd);
            if (p >= tableEnd) break;
            int target = readVarint(p, tableEnd);
            if (p >= tableEnd) break;
            int dl = readVarint(p, tableEnd);
            (void)size;
            if (start < 0 || start > len || target < 0 || target > len) continue;
            int64_t startStack = stacks[static_cast<size_t>(start)];
            // A handler gets a stack once its protected range has been reached, and the first
            // entry that reaches it decides.
            if (startStack == kUnreached || stacks[static_cast<size_t>(target)] != kUnreached) continue;
            again = true;
            int depth = dl >> 1;
            // The limit separates stacks of depth entries from deeper ones. For depth 2 it is 7 *
            // 8 = 56: two entries make at most 5 * 8 + 5 = 45, while three make at least 64 and
            // are popped.
            int64_t limit = depth == 0 ? 0 : 7 * (int64_t{1} << (3 * (depth - 1)));
            int64_t s = startStack;
            while (s > limit) s = pop(s);
            // The low bit of dl asks for an offset entry below the exception. With dl = 5 and a
            // stack of 25, the depth is 2, and the handler starts with 25 * 8 + 5 = 205, then 205
            // * 8 + 2 = 1642.
            if (dl & 1) s = push(s, ENTRY_OFFSET);
            stacks[static_cast<size_t>(target)] = push(s, ENTRY_EXCEPTION);
        }
    }
    return stacks;
}

bool compatible(int64_t from, int64_t to) {
    // Tells whether dropping entries from the top of from can give a stack fit for to. Leaving a
    // loop works: 25 is popped to 3, which matches a target of 3. Entering one fails: an empty
    // stack can't supply the iterators of 9.
    if (from < 0 || to < 0) return false;
    while (from > to) from = pop(from);
    while (from != 0) {
        int64_t fromTop = top(from), toTop = top(to);
        if (toTop == 0) return false;
        // An object position takes any kind except a null, and a null position takes anything.
        // Iterators, exceptions and offsets must match exactly.
        if (toTop == ENTRY_OBJECT) {
            if (fromTop == ENTRY_NULL) return false;
        } else if (toTop != ENTRY_NULL && fromTop != toTop) {
            return false;
        }
        from = pop(from);
        to = pop(to);
    }
    // Entries left over in the target are ones the jump would have to invent.
    return to == 0;
}

const char *explainIncompatible(int64_t start, int64_t candidate) {
    // Problems with the starting point are named before those of the target, because they rule out
    // every target alike. Past these checks both stacks are real, and the top of the target tells
    // what kind of block it is in.
    if (start == kOverflowed) return "stack to deep to analyze";
    if (start == kUnreached) return "can't jump from unreachable code";
    if (candidate == kOverflowed) return "stack is too deep to analyze";
    if (candidate == kUnreached) return "can't jump into an exception handler, or code may be unreachable";
    switch (top(candidate)) {
    case ENTRY_ITERATOR: return "can't jump into the body of a for loop";
    case ENTRY_EXCEPTION: return "can't jump into an 'except' block as there's no exception";
    case ENTRY_OBJECT:
    case ENTRY_NULL: return "incompatible stacks";
    default: return "can't jump into a re-raising block as there's no location";
    }
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" int _KvFrame_JumpToLine(KvFrameObj *frameObj, KvObject *value) noexcept {
    KvEvalFrame *frame = frameObj->frame_ptr;
    KvCodeObj *code = kvFrameCode(frame);
    // Remembered for the unwinding below, where a suspended generator's real stack is one entry
    // shorter than the analysed one.
    bool suspended = frame->owner == KV_FRAME_OWNED_BY_GENERATOR &&
                     _KvGen_IsSuspended(_KvGen_FromFrame(frame)->gi_frame_state);
    int overflow = 0;
    Kv_long requested = KvLong_AsLongAndOverflow(value, &overflow);
    if (overflow) {
        KvErr_SetString(KvExc_ValueError, "lineno out of range");
        return -1;
    }
    // -1 is also an ordinary result of the conversion, so the error indicator decides.
    if (requested == -1 && KvErr_Occurred()) return -1;
    if (requested < code->co_firstlineno) {
        KvErr_Format(KvExc_ValueError, "line %d comes before the current code block", static_cast<int>(requested));
        return -1;
    }
    Ref bytes{_KvCode_UnspecializedBytes(code)};
    if (!bytes) return -1;
    // units points into the bytes object, which therefore has to stay alive as long as the
    // analysis runs.
    const auto *units = reinterpret_cast<const uint16_t *>(KvBytes_AS_STRING(bytes.get()));
    int len = static_cast<int>(KvBytes_GET_SIZE(bytes.get()) / 2);

    std::vector<int> lines;
    // Holds a line number at units where a line begins and -1 elsewhere, so a jump can't land in
    // the middle of a line.
    if (!growOrNoMemory([&] { lines.assign(static_cast<size_t>(len), -1); })) return -1;
    KvLineTableCursor cursor;
    _KvCode_InitAddressRange(code, &cursor);
    int lastRecorded = -1;
    while (_KvLineTable_NextAddressRange(&cursor)) {
        if (cursor.range_line < 0) continue;
        int unit = cursor.range_start / 2;
        // Consecutive ranges of the same line record just their first unit. A line that comes back
        // after another one is recorded again and gives a second candidate.
        if (cursor.range_line != lastRecorded && unit >= 0 && unit < len) {
            lines[static_cast<size_t>(unit)] = cursor.range_line;
            lastRecorded = cursor.range_line;
        }
    }
    int target = -1;
    for (int l : lines)
        if (l >= requested && (target == -1 || l < target)) target = l;
    if (target == -1) {
        KvErr_Format(KvExc_ValueError, "line %d comes after the current code block", static_cast<int>(requested));
        return -1;
    }
    std::vector<int64_t> stacks = markStacks(code, units, len);
    if (stacks.empty()) return -1;
    Kv_ssize_t current = frame->instr_ptr - code->co_code_adaptive;
    // A position outside the analysed units counts as unreachable, which then refuses the jump.
    int64_t startStack = current >= 0 && current <= len ? stacks[static_cast<size_t>(current)] : kUnreached;
    const char *message = "cannot find bytecode for specified line";
    bool messageFixed = false;
    int best = -1;
    int64_t bestStack = -1;
    for (int i = 0; i < len; ++i) {
        if (lines[static_cast<size_t>(i)] != target) continue;
        int64_t candidate = stacks[static_cast<size_t>(i)];
        if (compatible(startStack, candidate)) {
            // Among the usable starts of the line, the one with the largest stack number wins, as
            // it keeps the most entries. On a tie the earlier one stays.
            if (best == -1 || candidate > bestStack) {
                best = i;
                bestStack = candidate;
            }
        } else if (best == -1 && !messageFixed) {
            message = explainIncompatible(startStack, candidate);
            // The message normally comes from the latest rejected candidate. One whose top entry
            // is none of these four kinds fixes the text, and later rejections no longer change
            // it.
            if (startStack >= 0 && candidate >= 0 && top(candidate) != ENTRY_ITERATOR &&
                top(candidate) != ENTRY_EXCEPTION && top(candidate) != ENTRY_OBJECT && top(candidate) != ENTRY_NULL)
                messageFixed = true;
        }
    }
    if (best == -1) {
        KvErr_SetString(KvExc_ValueError, message);
        return -1;
    }
    // Unbound locals read as None after the jump; a warning turned into an error stops it
    // before anything changed.
    int unbound = 0;
    for (int i = 0; i < code->co_slotcount; ++i)
        if (kvRefIsNull(frame->frame_slots[i])) ++unbound;
    if (unbound > 0) {
        if (KvErr_WarnFormat(KvExc_RuntimeWarning, 0, "assigning None to %d unbound local%s", unbound,
                             unbound == 1 ? "" : "s") < 0)
            return -1;
        for (int i = 0; i < code->co_slotcount; ++i)
            if (kvRefIsNull(frame->frame_slots[i])) frame->frame_slots[i] = _KvRef_Borrow(Kv_None);
    }
    // The analysis counts the value that resuming will push, which isn't on the real stack yet.
    // Without this pop the loop below would remove one entry too many.
    if (suspended) startStack = pop(startStack);
    KvThreadState *tstate = KvThreadState_Get();
    // One real entry goes for each described entry, by the same comparison that compatible() used.
    // From 25 to 3 this closes just the iterator.
    while (startStack > bestStack) {
        KvTaggedRef v = *--frame->stackpointer;
        // Such an entry holds the exception that was current before the handler began. Leaving the
        // handler makes it current again, with None or a null slot stored as no exception.
        if (top(startStack) == ENTRY_EXCEPTION) {
            KvErrStackItem *item = tstate->exc_info;
            KvObject *exc = kvRefIsNull(v) || kvRefIsTaggedInt(v) ? nullptr : _KvRef_AsNewObject(v);
            if (exc == Kv_None) Kv_CLEAR(exc);
            if (item != nullptr) Kv_XSETREF(item->exc_value, exc);
            else Kv_XDECREF(exc);
        } else {
            _KvRef_Close(v);
        }
        startStack = pop(startStack);
    }
    // With the override gone, the reported line follows the new instruction pointer, which is
    // written last, after the stack matches it.
    frameObj->f_lineno = 0;
    frame->instr_ptr = code->co_code_adaptive + best;
    return 0;
}
