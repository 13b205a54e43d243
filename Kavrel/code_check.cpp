// Kavrel/code_check.cpp: the structural check of code read from outside the process.
//
// Two passes over the raw instruction bytes. The first decodes every instruction (prefixes,
// unit, inline caches), refuses opcodes the compiler never writes and checks each argument
// against the table it indexes. The second follows the control flow from the entry and, at
// every instruction an exception-table entry covers, into its handler, computing the
// value-stack depth in front of each instruction and which stack values may be null or an
// iterator's index; every path must keep the depth within 0..stacksize, reach each
// instruction with one depth, hand such a value only to the operands made for it, and end
// in a return, raise or jump rather than run past the last unit. The numbers (caches,
// argument kinds, items popped and pushed) come from the generated instruction tables, so
// the check and the compiler agree about every instruction.

#include <stdint.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/code_check.h"
#include "internal/opcode.h"

namespace {

using namespace kv;

enum UnitRole : uint8_t {
    kInline = 0,    // an inline-cache unit, never executed
    kStart = 1,     // an instruction (or its first EXTENDED_ARG prefix) may start here
    kPrefixed = 2,  // an instruction behind EXTENDED_ARG: only its prefix may be a target
};

struct HandlerEntry {
    int32_t start, end, target, depth, lasti;  // depth: what the unwinder keeps below its pushes
};

class Checker {
public:
    explicit Checker(const KvCodeBuildRecord *r) : rec_(r) {}
    ~Checker() {
        KvMem_Free(role_);
        KvMem_Free(arg_);
        KvMem_Free(depth_);
        KvMem_Free(work_);
        KvMem_Free(handlers_);
        KvMem_Free(states_);
        KvMem_Free(queued_);
        KvMem_Free(handlerOf_);
    }

    int run() {
        code_ = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(rec_->code));
        n_ = static_cast<int32_t>(KvBytes_GET_SIZE(rec_->code) / 2);
        nconsts_ = KvTuple_GET_SIZE(rec_->consts);
        nnames_ = KvTuple_GET_SIZE(rec_->names);
        nslots_ = KvTuple_GET_SIZE(rec_->slotnames);
        kinds_ = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(rec_->slotkinds));
        capacity_ = rec_->stacksize == 0 ? 1 : rec_->stacksize;
        if (n_ == 0) return fail("no instructions", 0);
        role_ = static_cast<uint8_t *>(KvMem_Calloc(static_cast<size_t>(n_), 1));
        arg_ = static_cast<uint32_t *>(KvMem_Calloc(static_cast<size_t>(n_), sizeof(uint32_t)));
        depth_ = static_cast<int32_t *>(KvMem_Calloc(static_cast<size_t>(n_), sizeof(int32_t)));
        work_ = static_cast<int32_t *>(KvMem_Calloc(static_cast<size_t>(n_), sizeof(int32_t)));
        if (!role_ || !arg_ || !depth_ || !work_) {
            KvErr_NoMemory();
            return -1;
        }
        if (decode() < 0 || readHandlers() < 0 || followFlow() < 0) return -1;
        return 0;
    }

private:
    int fail(const char *what, int32_t unit) {
        KvErr_Format(KvExc_ValueError, "bad code object: %s at offset %d", what, unit * 2);
        return -1;
    }
    int op(int32_t i) const { return code_[2 * i]; }

    // The compiler's output only: no specialised, instrumented or executor forms, no
    // cache or placeholder units, and not the entry frame's own exit instruction.
    static bool runnable(int o) {
        if (o == Op::CACHE || o == Op::RESERVED || o == Op::INTERPRETER_EXIT) return false;
        if (o == Op::RESUME) return true;
        return o <= Op::YIELD_VALUE && opValid(o) && !opIsSpecialised(o);
    }

    int decode() {
        uint32_t ext = 0;
        int prefixes = 0;
        for (int32_t i = 0; i < n_;) {
            int o = op(i);
            if (!runnable(o)) return fail("unknown opcode", i);
            uint32_t a = (ext << 8) | code_[2 * i + 1];
            role_[i] = prefixes ? kPrefixed : kStart;
            arg_[i] = a;
            if (o == Op::EXTENDED_ARG) {
                // Three prefixes fill the 32-bit argument; a fourth would shift bits out.
                if (++prefixes > 3) return fail("too many EXTENDED_ARG prefixes", i);
                ext = a;
                ++i;
                continue;
            }
            ext = 0;
            prefixes = 0;
            int32_t size = 1 + _KvOpcode_Caches[o];
            if (size > n_ - i) return fail("instruction runs past the end of the code", i);
            if (checkArgument(i, o, a) < 0) return -1;
            i += size;
        }
        if (prefixes) return fail("EXTENDED_ARG at the end of the code", n_ - 1);
        return 0;
    }

    int checkArgument(int32_t i, int o, uint32_t a) {
        uint32_t flags = opFlags(o);
        if (flags & OpFlag::CONST) {
            if (a >= static_cast<uint64_t>(nconsts_)) return fail("constant index out of range", i);
        }
        if (flags & OpFlag::NAME) {
            int shift = (o == Op::LOAD_ATTR || o == Op::LOAD_GLOBAL) ? 1
                        : (o == Op::LOAD_SUPER_ATTR || o == Op::IMPORT_NAME) ? 2 : 0;
            if ((a >> shift) >= static_cast<uint64_t>(nnames_)) return fail("name index out of range", i);
        }
        if (flags & OpFlag::LOCAL) {
            bool pair = o == Op::LOAD_FAST_LOAD_FAST || o == Op::LOAD_FAST_BORROW_LOAD_FAST_BORROW ||
                        o == Op::STORE_FAST_LOAD_FAST || o == Op::STORE_FAST_STORE_FAST;
            bool ok = pair ? a < 256 && (a >> 4) < static_cast<uint64_t>(nslots_) &&
                                 (a & 15) < static_cast<uint64_t>(nslots_)
                           : a < static_cast<uint64_t>(nslots_);
            if (!ok) return fail("local slot out of range", i);
        }
        if (flags & OpFlag::FREE) {
            // The handlers treat the slot's content as a cell.
            if (a >= static_cast<uint64_t>(nslots_) || !(kinds_[a] & (KV_SLOT_CELL | KV_SLOT_FREE)))
                return fail("cell or free slot out of range", i);
        }
        switch (o) {
            case Op::COPY:
            case Op::SWAP:
                if (a < 1) return fail("stack position 0", i);
                break;
            case Op::BUILD_SLICE:
                if (a != 2 && a != 3) return fail("slice of neither 2 nor 3 items", i);
                break;
            case Op::COPY_FREE_VARS: {
                int64_t free = 0;
                for (Kv_ssize_t s = 0; s < nslots_; ++s)
                    if ((kinds_[s] & KV_SLOT_FREE) && !(kinds_[s] & (KV_SLOT_LOCAL | KV_SLOT_CELL))) ++free;
                if (a != free) return fail("free-variable count differs from the slots", i);
                break;
            }
            default:
                break;
        }
        // The pop and push counts are computed from the argument in int arithmetic.
        if (a > 0x7FFFFF && (opFlags(o) & OpFlag::ARG) && !opHasJump(o) && !(flags & (OpFlag::CONST | OpFlag::NAME)))
            return fail("argument too large", i);
        return 0;
    }

    // Exception-table entries: ascending, inside the code, aimed at instruction starts, and
    // leaving room on the stack for what the unwinder pushes.
    int readHandlers() {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(rec_->exceptiontable));
        const uint8_t *end = p + KvBytes_GET_SIZE(rec_->exceptiontable);
        int32_t capacity = 0;
        int32_t lastEnd = 0;
        while (p < end) {
            uint32_t v[4];
            for (int k = 0; k < 4; ++k) {
                if (p >= end) return fail("cut-off exception-table entry", lastEnd);
                if (((*p & 0x80) != 0) != (k == 0)) return fail("malformed exception table", lastEnd);
                uint32_t x = 0;
                for (;;) {
                    if (p >= end) return fail("cut-off exception-table entry", lastEnd);
                    uint8_t b = *p++;
                    if (x >= (1u << 25)) return fail("exception-table value too large", lastEnd);
                    x = (x << 6) | (b & 0x3F);
                    if (!(b & 0x40)) break;
                }
                v[k] = x;
            }
            int64_t start = v[0], stop = static_cast<int64_t>(v[0]) + v[1];
            if (start < lastEnd || stop > n_ || v[1] == 0) return fail("exception-table range outside the code", lastEnd);
            if (v[2] >= static_cast<uint32_t>(n_) || role_[v[2]] != kStart)
                return fail("exception handler not at an instruction", static_cast<int32_t>(start));
            int64_t entryDepth = static_cast<int64_t>(v[3] >> 1) + (v[3] & 1) + 1;
            if (entryDepth > capacity_) return fail("exception handler deeper than the stack", static_cast<int32_t>(start));
            if (nhandlers_ == capacity) {
                capacity = capacity ? capacity * 2 : 8;
                void *grown = KvMem_Realloc(handlers_, static_cast<size_t>(capacity) * sizeof(HandlerEntry));
                if (!grown) {
                    KvErr_NoMemory();
                    return -1;
                }
                handlers_ = static_cast<HandlerEntry *>(grown);
            }
            handlers_[nhandlers_++] = {static_cast<int32_t>(start), static_cast<int32_t>(stop),
                                       static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3] >> 1),
                                       static_cast<int32_t>(v[3] & 1)};
            lastEnd = static_cast<int32_t>(stop);
        }
        return 0;
    }

    // ---- the flow: depth, and which values may be null (or a tagged index) ----
    //
    // A state holds one bit per stack position and per frame slot: set when the value there
    // may be null (a PUSH_NULL, an unbound slot, an exhausted iterator's index). Only a few
    // operands of a few instructions may be such a value; every other operand must not be.
    // States grow at joins (bits are or-ed), so the walk repeats until nothing changes.

    bool bit(const uint64_t *s, int64_t p) const { return (s[p >> 6] >> (p & 63)) & 1; }
    void setBit(uint64_t *s, int64_t p, bool v) {
        if (v) s[p >> 6] |= uint64_t{1} << (p & 63);
        else s[p >> 6] &= ~(uint64_t{1} << (p & 63));
    }
    uint64_t *stateOf(int32_t i) { return states_ + static_cast<int64_t>(i) * words_; }
    int64_t tagBit(int64_t p) const { return capacity_ + p; }
    int64_t slotBit(int64_t slot) const { return 2 * capacity_ + slot; }
    bool special(const uint64_t *s, int64_t p) const { return bit(s, p) || bit(s, tagBit(p)); }
    void setKind(uint64_t *s, int64_t p, bool null, bool tagged) {
        setBit(s, p, null);
        setBit(s, tagBit(p), tagged);
    }
    void copyKind(uint64_t *to, int64_t p, const uint64_t *from, int64_t q) { setKind(to, p, bit(from, q), bit(from, tagBit(q))); }

    int reach(int32_t target, int32_t depth, const uint64_t *state, int32_t from) {
        if (target < 0 || target >= n_ || role_[target] != kStart) return fail("jump outside the instructions", from);
        uint64_t *s = stateOf(target);
        bool changed = false;
        if (depth_[target] == 0) {
            depth_[target] = depth + 1;  // 0 marks "not reached yet"
            memcpy(s, state, static_cast<size_t>(words_) * 8);
            changed = true;
        } else {
            if (depth_[target] != depth + 1) return fail("inconsistent stack depth", target);
            for (int64_t w = 0; w < words_; ++w) {
                uint64_t merged = s[w] | state[w];
                if (merged != s[w]) {
                    s[w] = merged;
                    changed = true;
                }
            }
        }
        if (changed && !queued_[target]) {
            queued_[target] = 1;
            work_[nwork_++] = target;
        }
        return 0;
    }

    // Operand k (from the deepest one the instruction pops) may be null.
    static bool mayBeNull(int o, int k, int popped) {
        switch (o) {
            case Op::POP_TOP: case Op::END_FOR: case Op::POP_ITER: case Op::POP_EXCEPT:
            case Op::END_ASYNC_FOR: case Op::STORE_FAST: case Op::STORE_FAST_STORE_FAST:
            case Op::STORE_FAST_LOAD_FAST: case Op::COPY: case Op::SWAP: case Op::RERAISE:
                return true;
            case Op::CALL: case Op::CALL_KW: case Op::FOR_ITER: case Op::SEND: case Op::END_SEND:
                return k == 1;
            case Op::CALL_FUNCTION_EX:
                return k == 1 || k == 3;
            // Storing null deletes.
            case Op::STORE_NAME: case Op::STORE_ATTR:
                return k == 0;
            case Op::CLEANUP_THROW:
                return k <= 2;
            case Op::WITH_EXCEPT_START:
                return k == 1 || k == 2;
            // The target collection lies deeper; what lies between is passed over.
            case Op::LIST_APPEND: case Op::LIST_EXTEND: case Op::SET_ADD: case Op::SET_UPDATE:
            case Op::DICT_UPDATE:
                return k != 0 && k != popped - 1;
            case Op::MAP_ADD:
                return k != 0 && k < popped - 2;
            case Op::DICT_MERGE:
                return k != 0 && k != 3 && k != popped - 1;
            default:
                return false;
        }
    }

    // Whether the instruction leaves its operands below the results untouched.
    static bool passesOver(int o) {
        switch (o) {
            case Op::LIST_APPEND: case Op::LIST_EXTEND: case Op::SET_ADD: case Op::SET_UPDATE:
            case Op::DICT_UPDATE: case Op::MAP_ADD: case Op::DICT_MERGE: case Op::WITH_EXCEPT_START:
            case Op::RERAISE: case Op::COPY: case Op::FOR_ITER: case Op::SEND:
                return true;
            default:
                return false;
        }
    }

    int step(int32_t at) {
        int32_t depth = depth_[at] - 1;
        uint64_t *in = scratchIn_, *out = scratchOut_;
        memcpy(in, stateOf(at), static_cast<size_t>(words_) * 8);
        memcpy(out, in, static_cast<size_t>(words_) * 8);
        int32_t i = at;
        while (op(i) == Op::EXTENDED_ARG) ++i;  // decode() saw the instruction behind it
        int o = op(i);
        uint32_t ua = arg_[i];
        int a = static_cast<int>(ua);
        int32_t next = i + 1 + _KvOpcode_Caches[o];
        int popped = _KvOpcode_PoppedCount(o, a), pushed = _KvOpcode_PushedCount(o, a);
        if (popped < 0 || pushed < 0) return fail("instruction without a stack effect", i);
        if (popped > depth) return fail("stack underflow", i);
        int64_t after = static_cast<int64_t>(depth) - popped + pushed;
        if (after > capacity_) return fail("stack overflow", i);
        int32_t base = depth - popped;
        for (int k = 0; k < popped; ++k)
            if (special(in, base + k) && !mayBeNull(o, k, popped)) return fail("operand may be null", i);

        // The results: not null, unless the instruction can leave one so. Frame slots only
        // record whether they may hold an iterator's index: an unbound slot is caught when
        // it is loaded.
        for (int k = 0; k < pushed; ++k) {
            if (passesOver(o) && k < popped) copyKind(out, base + k, in, base + k);
            else setKind(out, base + k, false, false);
        }
        for (int64_t p = base + pushed; p < depth; ++p) setKind(out, p, false, false);
        auto loadSlot = [&](int64_t p, uint32_t slot) { setKind(out, p, false, bit(out, slotBit(slot))); };
        auto storeSlot = [&](uint32_t slot, int64_t p) { setBit(out, slotBit(slot), bit(in, tagBit(p))); };
        switch (o) {
            case Op::PUSH_NULL:
                setKind(out, base, true, false);
                break;
            case Op::COPY:
                copyKind(out, base + popped, in, base);
                break;
            case Op::SWAP:
                for (int k = 0; k < popped; ++k) copyKind(out, base + k, in, base + k);
                copyKind(out, base, in, base + popped - 1);
                copyKind(out, base + popped - 1, in, base);
                break;
            case Op::LOAD_FAST: case Op::LOAD_FAST_BORROW:
                loadSlot(base, ua);
                break;
            case Op::LOAD_FAST_AND_CLEAR:
                setKind(out, base, true, bit(in, slotBit(ua)));
                setBit(out, slotBit(ua), false);
                break;
            case Op::LOAD_FAST_LOAD_FAST: case Op::LOAD_FAST_BORROW_LOAD_FAST_BORROW:
                loadSlot(base, ua >> 4);
                loadSlot(base + 1, ua & 15);
                break;
            case Op::STORE_FAST:
                storeSlot(ua, base);
                break;
            case Op::STORE_FAST_STORE_FAST:
                storeSlot(ua >> 4, base + 1);
                storeSlot(ua & 15, base);
                break;
            case Op::STORE_FAST_LOAD_FAST:
                storeSlot(ua >> 4, base);
                loadSlot(base, ua & 15);
                break;
            case Op::DELETE_FAST: case Op::MAKE_CELL:
                setBit(out, slotBit(ua), false);
                break;
            case Op::LOAD_ATTR: case Op::LOAD_GLOBAL: case Op::LOAD_SUPER_ATTR:
                if (ua & 1) setKind(out, base + 1, true, false);
                break;
            case Op::LOAD_SPECIAL: case Op::CLEANUP_THROW:
                setKind(out, base + 1, true, false);
                break;
            case Op::GET_ITER: case Op::FOR_ITER: case Op::SEND:
                setKind(out, base + 1, true, true);
                break;
            default:
                break;
        }

        // Exceptions raised here reach the handler covering the instruction with the stack
        // cut to the handler's depth; what lies there may be operand or result.
        if (int32_t h = handlerOf_[i]; h >= 0) {
            const HandlerEntry &e = handlers_[h];
            if (e.depth <= depth || e.depth <= after) {
                uint64_t *hs = scratchHandler_;
                for (int64_t w = 0; w < words_; ++w) hs[w] = in[w] | out[w];
                for (int64_t p = e.depth; p < capacity_; ++p) setKind(hs, p, false, false);
                if (e.lasti) setKind(hs, e.depth, false, true);
                if (reach(e.target, e.depth + e.lasti + 1, hs, i) < 0) return -1;
            }
        }

        int32_t d = static_cast<int32_t>(after);
        int64_t target = -1;
        int32_t targetDepth = d;
        const uint64_t *targetState = out;
        if (o == Op::FOR_ITER) {
            // Exhausted: the pair stays and the END_FOR at the exit is skipped.
            target = static_cast<int64_t>(next) + ua + 1;
            targetDepth = depth;
            targetState = in;
        } else if (opIsBackwardJump(o)) {
            target = static_cast<int64_t>(next) - ua;
        } else if (opHasJump(o) && o != Op::END_ASYNC_FOR) {
            target = static_cast<int64_t>(next) + ua;
        }
        if (target != -1) {
            if (target < 0 || target >= n_) return fail("jump outside the code", i);
            if (reach(static_cast<int32_t>(target), targetDepth, targetState, i) < 0) return -1;
        }
        if (!opEndsFlow(o)) {
            if (next >= n_) return fail("execution runs past the end of the code", i);
            if (reach(next, d, out, i) < 0) return -1;
        }
        return 0;
    }

    int followFlow() {
        int64_t bits = 2 * capacity_ + nslots_;
        words_ = (bits + 63) / 64;
        if (words_ > (int64_t{1} << 23) / n_) return fail("code too large to check", 0);
        states_ = static_cast<uint64_t *>(KvMem_Calloc(static_cast<size_t>(n_ * words_ + 3 * words_), 8));
        queued_ = static_cast<uint8_t *>(KvMem_Calloc(static_cast<size_t>(n_), 1));
        handlerOf_ = static_cast<int32_t *>(KvMem_Malloc(static_cast<size_t>(n_) * sizeof(int32_t)));
        if (!states_ || !queued_ || !handlerOf_) {
            KvErr_NoMemory();
            return -1;
        }
        scratchIn_ = states_ + n_ * words_;
        scratchOut_ = scratchIn_ + words_;
        scratchHandler_ = scratchOut_ + words_;
        for (int32_t i = 0; i < n_; ++i) handlerOf_[i] = -1;
        for (int32_t h = 0; h < nhandlers_; ++h)
            for (int32_t i = handlers_[h].start; i < handlers_[h].end; ++i) handlerOf_[i] = h;

        if (reach(0, 0, scratchHandler_, 0) < 0) return -1;
        while (nwork_ > 0) {
            int32_t at = work_[--nwork_];
            queued_[at] = 0;
            if (step(at) < 0) return -1;
        }
        return 0;
    }

    const KvCodeBuildRecord *rec_;
    const uint8_t *code_ = nullptr;
    const uint8_t *kinds_ = nullptr;
    int32_t n_ = 0;
    Kv_ssize_t nconsts_ = 0, nnames_ = 0, nslots_ = 0;
    int64_t capacity_ = 1;
    uint8_t *role_ = nullptr;
    uint32_t *arg_ = nullptr;
    int32_t *depth_ = nullptr;  // depth + 1 in front of each reached instruction, 0 if not reached
    int32_t *work_ = nullptr;
    int32_t nwork_ = 0;
    HandlerEntry *handlers_ = nullptr;
    int32_t nhandlers_ = 0;
    int64_t words_ = 0;            // 64-bit words of one state
    uint64_t *states_ = nullptr;   // one state per code unit, then three scratch states
    uint64_t *scratchIn_ = nullptr, *scratchOut_ = nullptr, *scratchHandler_ = nullptr;
    uint8_t *queued_ = nullptr;
    int32_t *handlerOf_ = nullptr;  // the exception-table entry covering each unit, or -1
};

}  // namespace

int _KvCode_CheckBytecode(const KvCodeBuildRecord *rec) noexcept {
    Checker c(rec);
    return c.run();
}
