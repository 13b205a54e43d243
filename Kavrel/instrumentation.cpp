// Kavrel/instrumentation.cpp: the execution-monitoring engine. A tool's events reach code
// only through instrumented opcodes written over the instructions that produce them, so code
// nobody watches runs its ordinary opcodes. Each code object is brought up to the
// interpreter's monitoring version when it next starts or resumes (or at once, when it is
// running on some thread); lines and single instructions keep the opcode they replaced in
// side tables of the code's monitoring data.
//
// The opcode of an instruction may sit in one of three places, always in this order: the
// code unit; the line data entry when the unit holds INSTRUMENTED_LINE; the per-instruction
// opcode when the place before holds INSTRUMENTED_INSTRUCTION.

#include "internal/monitoring_engine.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/code.h"
#include "internal/frame.h"
#include "internal/frameobject.h"
#include "internal/opcode.h"
#include "internal/specialize.h"
#include "internal/state.h"

// Compared by address in _KvMonitoring_CallOne: a callback that returns this very object asks for
// its tool to be taken off the place that fired.
KvObject _KvInstrumentation_DISABLE = KvObject_HEAD_INIT(&KvBaseObject_Type);
KvObject _KvInstrumentation_MISSING = KvObject_HEAD_INIT(&KvBaseObject_Type);

namespace kv {
namespace {

using Data = KvCodeMonitoringData;

constexpr int kLine = KV_MONITORING_EVENT_LINE;
constexpr int kInstruction = KV_MONITORING_EVENT_INSTRUCTION;
// Versions sit above the low byte, which holds flag bits, so the smallest version change is 256.
constexpr uint64_t kVersionStep = 256;
constexpr uint64_t kVersionMask = 0xFFFFFF00u;  // bits 8-31
// This works out as 0xFFFFFF00, the highest version the mask can hold. Going past it would wrap
// round to numbers that code objects may already be stamped with.
constexpr uint64_t kLastVersion = 0x100000000ull - kVersionStep;

// Indexed by event number, so the order has to follow the KV_MONITORING_EVENT_ values.
const char *const kEventNames[kKvMonitoringEvents] = {
    "KV_START", "KV_RESUME", "KV_RETURN", "KV_YIELD", "CALL", "LINE", "INSTRUCTION", "JUMP", "BRANCH_LEFT",
    "BRANCH_RIGHT", "STOP_ITERATION", "RAISE", "EXCEPTION_HANDLED", "KV_UNWIND", "KV_THROW", "RERAISE",
    "C_RETURN", "C_RAISE", "BRANCH",
};

// ---- opcode tables ----

/// The instrumented form of a base opcode that produces events, 0 for the others.
int instrumentedForm(int base) {
    // An opcode added here needs a case in eventOf as well: callers take a non-zero result as
    // leave to index the monitor arrays with the event, and eventOf answers -1 for opcodes it does
    // not know.
    switch (base) {
        case Op::CALL_FUNCTION_EX: return Op::INSTRUMENTED_CALL_FUNCTION_EX;
        case Op::END_FOR: return Op::INSTRUMENTED_END_FOR;
        case Op::END_SEND: return Op::INSTRUMENTED_END_SEND;
        case Op::NOT_TAKEN: return Op::INSTRUMENTED_NOT_TAKEN;
        case Op::POP_ITER: return Op::INSTRUMENTED_POP_ITER;
        case Op::RETURN_VALUE: return Op::INSTRUMENTED_RETURN_VALUE;
        case Op::CALL: return Op::INSTRUMENTED_CALL;
        case Op::CALL_KW: return Op::INSTRUMENTED_CALL_KW;
        case Op::END_ASYNC_FOR: return Op::INSTRUMENTED_END_ASYNC_FOR;
        case Op::FOR_ITER: return Op::INSTRUMENTED_FOR_ITER;
        case Op::JUMP_BACKWARD: return Op::INSTRUMENTED_JUMP_BACKWARD;
        case Op::JUMP_FORWARD: return Op::INSTRUMENTED_JUMP_FORWARD;
        case Op::LOAD_SUPER_ATTR: return Op::INSTRUMENTED_LOAD_SUPER_ATTR;
        case Op::POP_JUMP_IF_FALSE: return Op::INSTRUMENTED_POP_JUMP_IF_FALSE;
        case Op::POP_JUMP_IF_NONE: return Op::INSTRUMENTED_POP_JUMP_IF_NONE;
        case Op::POP_JUMP_IF_NOT_NONE: return Op::INSTRUMENTED_POP_JUMP_IF_NOT_NONE;
        case Op::POP_JUMP_IF_TRUE: return Op::INSTRUMENTED_POP_JUMP_IF_TRUE;
        case Op::YIELD_VALUE: return Op::INSTRUMENTED_YIELD_VALUE;
        case Op::RESUME: return Op::INSTRUMENTED_RESUME;
        default: return 0;
    }
}

/// The event an instruction with this base opcode produces (RESUME: by its argument).
int eventOf(int base, int oparg) {
    switch (base) {
        // Argument 0 marks the start of a call, anything else a resumption. Callers pass just the
        // low byte of the argument.
        case Op::RESUME: return oparg ? KV_MONITORING_EVENT_KV_RESUME : KV_MONITORING_EVENT_KV_START;
        case Op::CALL: case Op::CALL_KW: case Op::CALL_FUNCTION_EX: case Op::LOAD_SUPER_ATTR:
            return KV_MONITORING_EVENT_CALL;
        case Op::END_FOR: case Op::END_SEND: return KV_MONITORING_EVENT_STOP_ITERATION;
        case Op::NOT_TAKEN: case Op::FOR_ITER: return KV_MONITORING_EVENT_BRANCH_LEFT;
        case Op::POP_ITER: case Op::END_ASYNC_FOR: case Op::POP_JUMP_IF_FALSE: case Op::POP_JUMP_IF_NONE:
        case Op::POP_JUMP_IF_NOT_NONE: case Op::POP_JUMP_IF_TRUE:
            return KV_MONITORING_EVENT_BRANCH_RIGHT;
        case Op::RETURN_VALUE: return KV_MONITORING_EVENT_KV_RETURN;
        case Op::YIELD_VALUE: return KV_MONITORING_EVENT_KV_YIELD;
        case Op::JUMP_BACKWARD: case Op::JUMP_FORWARD: return KV_MONITORING_EVENT_JUMP;
        default: return -1;
    }
}

// The range is tested before the table is read. A zero entry inside the range means the opcode has
// no base form, so it does not count as instrumented.
bool isInstrumentedForm(int op) { return op >= Op::kMinInstrumented && op <= 253 && _KvOpcode_Deinstrument[op]; }

/// An opcode as found in some place, reduced to its family's base opcode (side tables
/// are not followed here).
int reduce(int op) {
    // The instrumented form is undone first and the specialized form second, so both kinds of
    // variant end at the same base opcode.
    if (isInstrumentedForm(op)) op = _KvOpcode_Deinstrument[op];
    return _KvOpcode_Deopt[op];
}

// ---- the places that hold an opcode ----

Data *dataOf(KvCodeObj *co) { return static_cast<Data *>(co->co_monitoring_data); }
// Counts 16-bit code units, inline caches included. Byte offsets reported to tools are twice a
// unit index.
Kv_ssize_t unitCount(KvCodeObj *co) { return co->ob_base.ob_size; }
int unitOp(KvCodeObj *co, Kv_ssize_t i) { return co->co_code_adaptive[i] & 0xFF; }
// Replaces the low byte and keeps the high byte, which is the instruction's argument.
void setUnitOp(KvCodeObj *co, Kv_ssize_t i, int op) {
    co->co_code_adaptive[i] = static_cast<uint16_t>((co->co_code_adaptive[i] & 0xFF00) | op);
}

// The first byte of the line data gives the size of an entry. An entry is one opcode byte followed
// by size - 1 bytes of line value.
int lineEntrySize(const Data *d) { return d->lines[0]; }
// The extra 1 steps over the size byte: with entries of 3 bytes, unit 4 has its entry at byte 1 +
// 4 * 3 = 13.
uint8_t *lineEntry(Data *d, Kv_ssize_t i) { return d->lines + 1 + i * lineEntrySize(d); }

// Names the storage that holds an opcode, so that code which swaps an opcode for its instrumented
// form need not care how many events are layered above it.
enum class Place { Unit, Line, Instruction };

/// Where the opcode of the instruction at unit i lives now.
Place placeOf(KvCodeObj *co, Data *d, Kv_ssize_t i) {
    // Follows at most two hops. With INSTRUMENTED_LINE in the unit and INSTRUMENTED_INSTRUCTION in
    // the line entry, the answer is Instruction. Without monitoring data, or without the table a
    // marker points to, it stops at the last place that can be read.
    int op = unitOp(co, i);
    if (op == Op::INSTRUMENTED_LINE && d && d->lines) {
        if (lineEntry(d, i)[0] != Op::INSTRUMENTED_INSTRUCTION) return Place::Line;
        return d->per_instruction_opcodes ? Place::Instruction : Place::Line;
    }
    if (op == Op::INSTRUMENTED_INSTRUCTION && d && d->per_instruction_opcodes) return Place::Instruction;
    return Place::Unit;
}

// The place must come from a fresh placeOf or instructionHost call: once a marker has been added
// to or removed from the unit, an earlier answer names the wrong storage.
int readPlace(KvCodeObj *co, Data *d, Kv_ssize_t i, Place p) {
    switch (p) {
        case Place::Line: return lineEntry(d, i)[0];
        case Place::Instruction: return d->per_instruction_opcodes[i];
        default: return unitOp(co, i);
    }
}

// Writes to the given place alone, so markers in the places before it stay where they are.
void writePlace(KvCodeObj *co, Data *d, Kv_ssize_t i, Place p, int op) {
    switch (p) {
        case Place::Line: lineEntry(d, i)[0] = static_cast<uint8_t>(op); break;
        case Place::Instruction: d->per_instruction_opcodes[i] = static_cast<uint8_t>(op); break;
        default: setUnitOp(co, i, op); break;
    }
}

/// The compiled opcode of the instruction at unit i.
int baseAt(KvCodeObj *co, Data *d, Kv_ssize_t i) { return reduce(readPlace(co, d, i, placeOf(co, d, i))); }

/// A rewritten instruction with caches starts warming up again.
void warmUp(KvCodeObj *co, Kv_ssize_t i, int base) {
    // An opcode without caches is followed directly by the next instruction, so writing a counter
    // there would overwrite code. The bounds test covers code that ends in the middle of an
    // instruction's caches.
    if (_KvOpcode_Caches[base] && i + kCacheCounter < unitCount(co)) co->co_code_adaptive[i + kCacheCounter] = kCounterWarmup;
}

/// Steps over the traceable instructions (from the first traceable RESUME) by compiled
/// lengths; fn(index, base opcode, argument with its prefixes).
template <class Fn>
void forEachInstruction(KvCodeObj *co, Data *d, Kv_ssize_t from, Fn fn) {
    // The base opcode is read before fn runs and is used for the step afterwards, so fn may
    // rewrite the instruction it is given. Stepping by anything but the compiled length would read
    // cache units as opcodes.
    Kv_ssize_t n = unitCount(co);
    uint32_t arg = 0;
    for (Kv_ssize_t i = from < 0 ? 0 : from; i < n;) {
        int base = baseAt(co, d, i);
        // EXTENDED_ARG prefixes build up the argument: a prefix of 1 followed by an instruction
        // with argument 4 gives (1 << 8) | 4 = 260. The prefixes are themselves passed to fn.
        arg = (arg << 8) | (co->co_code_adaptive[i] >> 8);
        fn(i, base, static_cast<int>(arg));
        if (base != Op::EXTENDED_ARG) arg = 0;
        i += 1 + _KvOpcode_Caches[base];
    }
}

// m & (m - 1) clears the lowest set bit, so something remains just when two or more tools share an
// event: 0b101 leaves 0b100, 0b100 leaves 0. An empty mask also gives 0.
uint8_t multiBitsAny(const uint8_t *masks, int count) {
    for (int e = 0; e < count; ++e)
        if (masks[e] & (masks[e] - 1)) return 1;
    return 0;
}

// Needs a non-zero mask, because __builtin_clz is undefined for 0; the firing loops test the mask
// first. For 0b100101 there are 26 leading zeros, so the answer is tool 5.
int highestTool(int tools) { return 31 - __builtin_clz(static_cast<unsigned>(tools)); }

// ---- the version words ----

uint64_t currentVersion(KvInterpreterState *interp) { return interp->instrumentation_version.load() & kVersionMask; }

/// Adds `delta` to the interpreter's version and copies it into the current thread's
/// eval-breaker word, keeping the flag bits of both.
void bumpVersion(KvInterpreterState *interp, uint64_t delta) {
    // A failed exchange reloads `old`, so flag bits that another thread sets in the meantime are
    // carried into the next attempt.
    uint64_t old = interp->instrumentation_version.load();
    while (!interp->instrumentation_version.compare_exchange_weak(old, (old & ~uint64_t{0xFF}) + delta + (old & 0xFF))) {
    }
    uint64_t version = currentVersion(interp);
    // Only the calling thread's word is written here, and only when that thread belongs to this
    // interpreter.
    if (KvThreadState *tstate = _KvThreadState_GET(); tstate && tstate->interp == interp) {
        uintptr_t bits = __atomic_load_n(&tstate->eval_breaker, __ATOMIC_RELAXED);
        // The low byte is taken from the latest value of the word on each try, so a request
        // flagged while this loop runs is not lost.
        while (!__atomic_compare_exchange_n(&tstate->eval_breaker, &bits, (bits & 0xFF) | static_cast<uintptr_t>(version),
                                            false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        }
    }
}

// Changes nothing, it just tests whether the step fits. From 0xFFFFFE00 a step of 256 still
// reaches the last version, while a step of 512 raises OverflowError.
int checkVersionRoom(KvInterpreterState *interp, uint64_t step) {
    if (currentVersion(interp) + step > kLastVersion) {
        KvErr_SetString(KvExc_OverflowError, "events set too many times");
        return -1;
    }
    return 0;
}

// ---- the monitoring data ----

Data *ensureData(KvCodeObj *co) {
    if (co->co_monitoring_data == nullptr) {
        // Zeroed memory is a valid empty state: no tool listens and the side tables are null until
        // updateData finds a need for them.
        co->co_monitoring_data = KvMem_Calloc(1, sizeof(Data));
        if (co->co_monitoring_data == nullptr) KvErr_NoMemory();
    }
    return dataOf(co);
}

// Asks for at least one byte even for empty code, so that a null result can be read as out of
// memory.
uint8_t *zeroedBytes(Kv_ssize_t n) {
    auto *p = static_cast<uint8_t *>(KvMem_Calloc(n > 0 ? static_cast<size_t>(n) : 1, 1));
    if (p == nullptr) KvErr_NoMemory();
    return p;
}

/// Reads one number of the exception table; false when the table ends first.
bool readVarint(const uint8_t *&p, const uint8_t *end, int &value) {
    // Numbers are stored in groups of six bits, highest first, and bit 0x40 says that another byte
    // follows: 0x41 0x02 reads as (1 << 6) | 2 = 66. Bit 0x80 is masked off. On success p is left
    // at the next number.
    if (p >= end) return false;
    value = *p & 0x3F;
    while (*p & 0x40) {
        // A continuation bit on the last byte means the number was cut short, so the caller drops
        // the whole entry.
        if (++p >= end) return false;
        value = (value << 6) | (*p & 0x3F);
    }
    ++p;
    return true;
}

// Writes the value lowest byte first, from byte 1 on, leaving the opcode in byte 0 alone. With an
// entry of 3 bytes, 300 is stored as 0x2C 0x01.
void storeLineValue(uint8_t *entry, int size, uint32_t v) {
    for (int b = 1; b < size; ++b) {
        entry[b] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

// Reads from the last byte down, the mirror image of storeLineValue; the two must agree on the
// byte order.
uint32_t loadLineValue(const uint8_t *entry, int size) {
    uint32_t v = 0;
    for (int b = size - 1; b >= 1; --b) v = (v << 8) | entry[b];
    return v;
}

// These opcodes do not count as a new line while buildLineData compares neighbours. They also
// leave `previous` untouched, so the instruction after them is compared with the one before them.
bool endsNoLine(int base) {
    return base == Op::END_FOR || base == Op::END_SEND || base == Op::POP_ITER || base == Op::END_ASYNC_FOR ||
           base == Op::RESUME;
}

/// Builds the line data: every unit's line, and an opcode byte on each unit that starts a
/// LINE event (a new line, a jump target, an exception handler). Code from the constructor
/// may hold anything: targets outside the code are ignored and a table that ends early
/// ends the walk.
int buildLineData(KvCodeObj *co, Data *d) {
    Kv_ssize_t n = unitCount(co);
    int first = co->co_firstlineno;
    // Lines first, to size the entries.
    KvLineTableCursor cursor;
    _KvCode_InitAddressRange(co, &cursor);
    // Starting one above the first line keeps the difference positive even when no instruction has
    // a line.
    int64_t maxLine = static_cast<int64_t>(first) + 1;
    // Filled at instruction starts only; the slots of cache units stay unset. The second walk
    // takes the same steps and so never reads them.
    auto *lines = static_cast<int *>(KvMem_Malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(int)));
    if (lines == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    bool ended = false;
    forEachInstruction(co, d, 0, [&](Kv_ssize_t i, int, int) {
        int line = ended ? -1 : _KvCode_CheckLineNumber(static_cast<int>(i * 2), &cursor);
        // Once the table has run out, the flag gives every later instruction -1 without asking the
        // cursor again.
        if (line < 0 && cursor.range_end <= i * 2) ended = true;
        lines[i] = line;
        if (i >= co->co_first_traceable && line > maxLine) maxLine = line;
    });
    int64_t delta = maxLine - first;
    // Values are stored as line - first + 2, hence the limits: a difference of 253 becomes 255,
    // the most one byte can hold, and 65533 becomes 65535, the most for two. One more byte holds
    // the opcode.
    int size = delta <= 253 ? 2 : delta <= 65533 ? 3 : delta <= 16777213 ? 4 : 5;
    // Cache units get entries too, so an entry can be found from the unit index alone. Being
    // zeroed, those entries read as having no line.
    d->lines = zeroedBytes(1 + n * size);
    if (d->lines == nullptr) {
        KvMem_Free(lines);
        return -1;
    }
    // Has to be set before the first lineEntry call, which takes the entry size from this byte.
    d->lines[0] = static_cast<uint8_t>(size);
    int previous = -1;
    forEachInstruction(co, d, 0, [&](Kv_ssize_t i, int base, int) {
        int line = lines[i];
        int64_t v = line < 0 ? 0 : static_cast<int64_t>(line) - first + 2;
        if (v < 0) v = 0;  // a line before the header's cannot be recorded
        uint8_t *entry = lineEntry(d, i);
        // The line is stored even where no event starts, because the line event looks up the line
        // of the previous instruction as well.
        storeLineValue(entry, size, static_cast<uint32_t>(v));
        if (i < co->co_first_traceable || endsNoLine(base)) return;
        // An instruction without a line sets `previous` to -1, so when the same line comes back
        // after it, it counts as a new start.
        int own = v ? line : -1;
        if (own >= 0 && own != previous) entry[0] = static_cast<uint8_t>(base);
        previous = own;
    });
    KvMem_Free(lines);
    // Marks a place that control can reach from elsewhere, even if its line equals that of the
    // instruction above it. `skip` is the one opcode that stays unmarked for this kind of target.
    auto markTarget = [&](Kv_ssize_t target, int skip) {
        if (target < 0 || target >= n) return;
        uint8_t *entry = lineEntry(d, target);
        if (loadLineValue(entry, size) == 0) return;  // no line (cache units have none)
        int base = baseAt(co, d, target);
        if (base != skip) entry[0] = static_cast<uint8_t>(base);
    };
    forEachInstruction(co, d, co->co_first_traceable, [&](Kv_ssize_t i, int base, int arg) {
        // Jump distances count from the unit after the instruction's own caches.
        Kv_ssize_t next = i + 1 + _KvOpcode_Caches[base];
        switch (base) {
            // Marks one unit further than the other forward jumps do: with `next` at 10 and an
            // argument of 5 the unit is 16, not 15.
            case Op::FOR_ITER: case Op::SEND: markTarget(next + arg + 1, Op::POP_ITER); break;
            // Backward distances are subtracted from the same point: a jump at unit 20 with one
            // cache unit and argument 12 has `next` at 22 and lands on unit 10.
            case Op::JUMP_BACKWARD: case Op::JUMP_BACKWARD_NO_INTERRUPT: markTarget(next - arg, Op::POP_ITER); break;
            case Op::JUMP_FORWARD: case Op::POP_JUMP_IF_FALSE: case Op::POP_JUMP_IF_TRUE: case Op::POP_JUMP_IF_NONE:
            case Op::POP_JUMP_IF_NOT_NONE:
                markTarget(next + arg, Op::POP_ITER);
                break;
            default: break;
        }
    });
    const auto *p = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_exceptiontable));
    const uint8_t *end = p + KvBytes_GET_SIZE(co->co_exceptiontable);
    int start, length, target, depth;
    // An entry has four numbers. Only the target matters here, but all four must be read to stay
    // aligned with the next entry.
    while (readVarint(p, end, start) && readVarint(p, end, length) && readVarint(p, end, target) &&
           readVarint(p, end, depth))
        markTarget(target, Op::END_ASYNC_FOR);
    return 0;
}

/// Steps 2 to 6 of bringing a code object up to date: stale local events dropped, the side
/// tables made that the tools now listening need.
int updateData(KvInterpreterState *interp, KvCodeObj *co, Data *d) {
    for (int tool = 0; tool < kKvMonitoringTools; ++tool) {
        // _KvMonitoring_ClearTool gives the tool a new version, so local events set under the old
        // one no longer match and are dropped here, when the code is next brought up to date.
        if (d->tool_versions[tool] == interp->monitoring_tool_versions[tool]) continue;
        for (int e = 0; e < kKvMonitoringLocalEvents; ++e) d->local_monitors[e] &= static_cast<uint8_t>(~(1 << tool));
    }
    uint8_t all[16];
    for (int e = 0; e < 16; ++e) all[e] = interp->monitors[e] | d->local_monitors[e];
    // One mask for the whole code is enough while no event has more than one listener. The
    // per-unit tool arrays are made once two tools share an event, since one may then be disabled
    // at a place where the other stays.
    bool shared = multiBitsAny(all, 16);
    Kv_ssize_t n = unitCount(co);
    if (d->tools == nullptr && shared) {
        d->tools = zeroedBytes(n);
        if (d->tools == nullptr) return -1;
        forEachInstruction(co, d, 0, [&](Kv_ssize_t i, int base, int arg) {
            if (!instrumentedForm(base)) return;
            int event = eventOf(base, arg & 0xFF);
            // Takes the masks from before this update, which works because instrumentCode replaces
            // active_monitors only after this function returns. An instruction that is not
            // instrumented now, for instance because its tool disabled it, stays at 0.
            if (isInstrumentedForm(readPlace(co, d, i, placeOf(co, d, i)))) d->tools[i] = d->active_monitors[event];
        });
    }
    if (all[kLine]) {
        if (d->lines == nullptr && buildLineData(co, d) < 0) return -1;
        if (shared && d->line_tools == nullptr) {
            d->line_tools = zeroedBytes(n);
            if (d->line_tools == nullptr) return -1;
            memset(d->line_tools, all[kLine], static_cast<size_t>(n));
        }
    }
    if (all[kInstruction]) {
        if (d->per_instruction_opcodes == nullptr) {
            d->per_instruction_opcodes = zeroedBytes(2 * n);
            if (d->per_instruction_opcodes == nullptr) return -1;
            // Starting values only: addPerInstructionTools saves the opcode again at the moment it
            // puts the marker over it.
            for (Kv_ssize_t i = 0; i < n; ++i) d->per_instruction_opcodes[i] = _KvOpcode_Deopt[unitOp(co, i)];
        }
        if (shared && d->per_instruction_tools == nullptr) {
            d->per_instruction_tools = zeroedBytes(n);
            if (d->per_instruction_tools == nullptr) return -1;
        }
    }
    return 0;
}

// ---- adding and removing tools at one instruction ----

/// Takes `tools` off one unit: true when no tool listens there any more (without a per-unit
/// array, when the tools taken off are all the active ones).
bool noToolLeft(uint8_t *perUnit, Kv_ssize_t i, int tools, uint8_t active) {
    // instrumentCode has already stored the new mask in `active`. If tool 1 is replaced by tool 2,
    // `tools` is 0b010 and `active` 0b100, so the answer is false and the instruction stays
    // instrumented for tool 2. If nobody is left, `active` is 0 and the answer is true.
    if (perUnit == nullptr) return (tools & active) == active;
    perUnit[i] &= static_cast<uint8_t>(~tools);
    return perUnit[i] == 0;
}

// Restores the base opcode in whichever place holds it, so a LINE or INSTRUCTION marker over the
// same instruction keeps working. Does nothing when the instruction is already in its ordinary
// form.
void deinstrumentAt(KvCodeObj *co, Data *d, Kv_ssize_t i) {
    Place p = placeOf(co, d, i);
    int op = readPlace(co, d, i, p);
    if (!isInstrumentedForm(op)) return;
    int base = _KvOpcode_Deinstrument[op];
    writePlace(co, d, i, p, base);
    warmUp(co, i, base);
}

// The tool bits are taken off first; the opcode goes back to its base form only when no listener
// remains for this instruction.
void removeInstructionEventTools(KvCodeObj *co, Data *d, Kv_ssize_t i, int event, int tools) {
    if (noToolLeft(d->tools, i, tools, d->active_monitors[event])) deinstrumentAt(co, d, i);
}

void addInstructionEventTools(KvCodeObj *co, Data *d, Kv_ssize_t i, int base, int tools) {
    // Recorded before the early return below, because a second tool joining an instrumented
    // instruction changes the mask but not the opcode.
    if (d->tools) d->tools[i] |= static_cast<uint8_t>(tools);
    Place p = placeOf(co, d, i);
    if (isInstrumentedForm(readPlace(co, d, i, p))) return;
    writePlace(co, d, i, p, instrumentedForm(base));
    warmUp(co, i, base);
}

void removeLineTools(KvCodeObj *co, Data *d, Kv_ssize_t i, int tools) {
    // noToolLeft has to come first in this test, since it also clears the bits in line_tools,
    // which must happen whatever the unit holds.
    if (!noToolLeft(d->line_tools, i, tools, d->active_monitors[kLine]) || unitOp(co, i) != Op::INSTRUMENTED_LINE) return;
    uint8_t *entry = lineEntry(d, i);
    int kept = entry[0];
    setUnitOp(co, i, kept);
    // When an INSTRUCTION marker moves up from the entry into the unit, the entry would go on
    // holding that marker. Copying the real opcode there keeps it non-zero and usable as the
    // opcode to run after a line event.
    if (kept == Op::INSTRUMENTED_INSTRUCTION && d->per_instruction_opcodes)
        entry[0] = d->per_instruction_opcodes[i];  // still marks the unit as a line start
    warmUp(co, i, baseAt(co, d, i));
}

void addLineTools(KvCodeObj *co, Data *d, Kv_ssize_t i, int tools) {
    if (d->line_tools) d->line_tools[i] |= static_cast<uint8_t>(tools);
    // Saving again would store INSTRUMENTED_LINE over the kept opcode, and the instruction would
    // be lost.
    if (unitOp(co, i) == Op::INSTRUMENTED_LINE) return;
    // The opcode must be saved before the next statement overwrites the unit. An INSTRUCTION
    // marker in the unit moves into the entry this way, which puts LINE in front of it.
    lineEntry(d, i)[0] = _KvOpcode_Deopt[unitOp(co, i)];
    setUnitOp(co, i, Op::INSTRUMENTED_LINE);
}

/// The place an INSTRUCTION event replaces: the unit, or the line entry under a LINE.
Place instructionHost(KvCodeObj *co, Data *d, Kv_ssize_t i) {
    return unitOp(co, i) == Op::INSTRUMENTED_LINE && d->lines ? Place::Line : Place::Unit;
}

void removePerInstructionTools(KvCodeObj *co, Data *d, Kv_ssize_t i, int tools) {
    // Clears the tool bits even when the marker stays for another tool.
    if (!noToolLeft(d->per_instruction_tools, i, tools, d->active_monitors[kInstruction])) return;
    Place host = instructionHost(co, d, i);
    if (readPlace(co, d, i, host) != Op::INSTRUMENTED_INSTRUCTION || !d->per_instruction_opcodes) return;
    int kept = d->per_instruction_opcodes[i];
    writePlace(co, d, i, host, kept);
    // The kept opcode may be an instrumented form, so it is reduced before its cache size is
    // looked up.
    warmUp(co, i, reduce(kept));
}

void addPerInstructionTools(KvCodeObj *co, Data *d, Kv_ssize_t i, int tools) {
    if (d->per_instruction_tools) d->per_instruction_tools[i] |= static_cast<uint8_t>(tools);
    Place host = instructionHost(co, d, i);
    int op = readPlace(co, d, i, host);
    // With the marker already in place, the side table holds the real opcode; saving again would
    // replace it with the marker itself.
    if (op == Op::INSTRUMENTED_INSTRUCTION) return;
    // The host's opcode, taken from the unit or the line entry, goes into the side table before
    // the marker covers it.
    d->per_instruction_opcodes[i] = _KvOpcode_Deopt[op];
    writePlace(co, d, i, host, Op::INSTRUMENTED_INSTRUCTION);
}

// The opcode byte doubles as a flag, and it survives the removal of line tools, so LINE events can
// be switched on again without rebuilding the line data.
bool startsLine(Data *d, Kv_ssize_t i) { return d->lines && lineEntry(d, i)[0] != 0; }

// ---- instrumenting ----

int instrumentCode(KvCodeObj *co, KvInterpreterState *interp) {
    uint64_t version = currentVersion(interp);
    // Code with this flag is stamped as current without being changed, so _Kv_Instrument returns
    // early for it until the version moves again.
    if (co->co_flags & KV_CO_NO_MONITORING_EVENTS) {
        co->co_monitoring_version = version;
        return 0;
    }
    Data *d = ensureData(co);
    // On failure the version is not stamped, so the next attempt to bring this code up to date
    // starts over.
    if (d == nullptr || updateData(interp, co, d) < 0) return -1;
    uint8_t added[16], removed[16];
    // Code last updated before the restart takes all its old tools off and puts all current ones
    // on. That brings back the places where a callback had returned DISABLE, which a plain
    // difference of masks would not show.
    bool restart = co->co_monitoring_version < interp->monitoring_restart_version;
    bool changed = false;
    for (int e = 0; e < 16; ++e) {
        uint8_t now = interp->monitors[e] | d->local_monitors[e];
        uint8_t old = d->active_monitors[e];
        // Without a restart only the difference is applied: old 0b011 and new 0b110 give added
        // 0b100 and removed 0b001, and tool 1 is left as it is.
        added[e] = restart ? now : static_cast<uint8_t>(now & ~old);
        removed[e] = restart ? old : static_cast<uint8_t>(old & ~now);
        // Stored before any instruction is touched, because noToolLeft judges by the new mask when
        // there is no per-unit array.
        d->active_monitors[e] = now;
        changed |= (added[e] | removed[e]) != 0;
    }
    // Nothing to rewrite, but the stamp still has to move or this comparison would be repeated at
    // the next start.
    if (!changed) {
        co->co_monitoring_version = version;
        return 0;
    }
    Kv_ssize_t from = co->co_first_traceable;
    forEachInstruction(co, d, from, [&](Kv_ssize_t i, int base, int arg) {
        if (!instrumentedForm(base)) return;
        int event = eventOf(base, arg & 0xFF);
        // Removal precedes adding: after a restart the same tool is in both masks, and the other
        // order would leave its instruction without the instrumented opcode.
        if (removed[event]) removeInstructionEventTools(co, d, i, event, removed[event]);
        if (added[event]) addInstructionEventTools(co, d, i, base, added[event]);
    });
    // Shared by the removing and the adding walk, so that both skip the same instructions.
    auto tracesInstruction = [](int base) { return base != Op::RESUME && base != Op::END_FOR; };
    if (removed[kLine] && d->lines)
        forEachInstruction(co, d, from, [&](Kv_ssize_t i, int, int) {
            if (startsLine(d, i)) removeLineTools(co, d, i, removed[kLine]);
        });
    if (removed[kInstruction] && d->per_instruction_opcodes)
        forEachInstruction(co, d, from, [&](Kv_ssize_t i, int base, int) {
            if (tracesInstruction(base)) removePerInstructionTools(co, d, i, removed[kInstruction]);
        });
    // Lines go on before single instructions. A unit that gets both ends with INSTRUMENTED_LINE in
    // the unit, INSTRUMENTED_INSTRUCTION in its line entry and the real opcode in
    // per_instruction_opcodes.
    if (added[kLine])
        forEachInstruction(co, d, from, [&](Kv_ssize_t i, int, int) {
            if (startsLine(d, i)) addLineTools(co, d, i, added[kLine]);
        });
    if (added[kInstruction])
        forEachInstruction(co, d, from, [&](Kv_ssize_t i, int base, int) {
            if (tracesInstruction(base)) addPerInstructionTools(co, d, i, added[kInstruction]);
        });
    // Stamped last, when the opcodes and side tables match the new masks.
    co->co_monitoring_version = version;
    return 0;
}

/// Brings every code object running on some thread of the interpreter up to date.
int instrumentAllExecutingCode(KvInterpreterState *interp) {
    uint64_t version = currentVersion(interp);
    int rc = 0;
    // Held while the thread list is walked. Errors end the loops through rc instead of returning,
    // so the unlock below is always reached.
    interp->runtime->interpreters_mutex.lock();
    for (KvThreadState *t = interp->threads_head; t && rc == 0; t = t->next) {
        for (KvEvalFrame *f = t->current_frame; f && rc == 0; f = f->previous) {
            if (f->owner >= KV_FRAME_OWNED_BY_NATIVE_STACK) continue;
            KvObject *exe = kvRefObject(f->executable);
            if (exe == nullptr || !KvCode_Check(exe)) continue;
            auto *co = reinterpret_cast<KvCodeObj *>(exe);
            // A recursive function appears in many frames; once its first frame is done, the
            // version matches and the others are passed over.
            if (co->co_monitoring_version != version) rc = instrumentCode(co, interp);
        }
    }
    interp->runtime->interpreters_mutex.unlock();
    return rc;
}

int toolInUse(KvInterpreterState *interp, int tool) {
    // Ids from kKvMonitoringProgramTools up pass without a name; the lower ones must have been
    // claimed first.
    if (tool < kKvMonitoringProgramTools && interp->monitoring_tool_names[tool] == nullptr) {
        KvErr_Format(KvExc_ValueError, "tool %d is not in use", tool);
        return -1;
    }
    return 0;
}

// Turns the table round: monitors has a tool mask for each event, the result an event mask for one
// tool. If tool 2 listens to events 4 and 5, the result is 0b110000.
uint32_t globalSet(KvInterpreterState *interp, int tool) {
    uint32_t set = 0;
    for (int e = 0; e < 16; ++e)
        if (interp->monitors[e] & (1 << tool)) set |= 1u << e;
    return set;
}

// ---- firing ----

/// The tools listening at unit i for `event` (events 16 and up follow CALL).
int toolsAt(Data *d, Kv_ssize_t i, int event) {
    int lookup = event < kKvMonitoringLocalEvents ? event : KV_MONITORING_EVENT_CALL;
    // Events tied to an instruction may have been disabled at this unit alone, so the per-unit
    // mask wins when there is one. Other events have a mask for the whole code.
    if (lookup < kKvMonitoringInstructionEvents && d->tools) return d->tools[i];
    return d->active_monitors[lookup];
}

int cannotDisable(KvInterpreterState *interp, int tool, int event) {
    KvErr_Format(KvExc_ValueError, "Cannot disable %s events. Callback removed.", kEventNames[event]);
    // With the callback gone, the next such event finds nothing to call and does not raise the
    // same error again.
    Kv_CLEAR(interp->monitoring_callables[tool][event]);
    return -1;
}

/// Calls every tool of the event at the instruction, highest id first; args[0] and args[1]
/// are filled here with the code and the offset of `source` (the instruction itself, or
/// the origin of a branch it reports).
int fire(KvThreadState *tstate, int event, KvEvalFrame *frame, uint16_t *instr, uint16_t *source, KvObject **args,
         Kv_ssize_t nargs) {
    // Non-zero while a callback or trace function runs on this thread, so a tool's own code does
    // not set off further events.
    if (tstate->tracing) return 0;
    KvCodeObj *co = kvFrameCode(frame);
    Data *d = dataOf(co);
    if (d == nullptr) return 0;
    Kv_ssize_t i = instr - co->co_code_adaptive;
    if (i < 0 || i >= unitCount(co)) return 0;
    int tools = toolsAt(d, i, event);
    if (tools == 0) return 0;
    KvObject *offset = KvLong_FromSsize_t((source - co->co_code_adaptive) * 2);
    if (offset == nullptr) return -1;
    args[0] = reinterpret_cast<KvObject *>(co);
    args[1] = offset;
    KvInterpreterState *interp = tstate->interp;
    int rc = 0;
    // `tools` is a copy made before the first call, so a change a callback makes to the masks does
    // not alter who is called for this event.
    while (tools) {
        int tool = highestTool(tools);
        tools &= ~(1 << tool);
        int r = _KvMonitoring_CallOne(interp, tstate, args, nargs, tool, event);
        if (r == 0) continue;
        if (r < 0) {
            rc = -1;
            break;
        }
        // DISABLE reaches as far as the event allows: this one instruction, or the whole code
        // object's local events, or an error for events that have no tool mask of their own.
        if (event < kKvMonitoringInstructionEvents) {
            _KvMonitoring_RemoveTools(co, i, event, 1 << tool);
        } else if (event < kKvMonitoringLocalEvents) {
            d->local_monitors[event] &= static_cast<uint8_t>(~(1 << tool));
            // Recomputed from both sources, so a tool that also listens globally stays active in
            // spite of the local bit being cleared.
            d->active_monitors[event] = interp->monitors[event] | d->local_monitors[event];
        } else {
            rc = cannotDisable(interp, tool, event);
            break;
        }
    }
    Kv_DECREF(offset);
    return rc;
}

void callLegacyLineTrace(KvThreadState *tstate, KvEvalFrame *frame, int line, int *rc) {
    auto trace = reinterpret_cast<KvTraceFunction>(tstate->c_tracefunc);
    KvObject *fo = _KvFrame_GetFrameObject(frame);
    if (fo == nullptr) {
        *rc = -1;
        return;
    }
    auto *f = reinterpret_cast<KvFrameObj *>(fo);
    if (!f->f_trace_lines) return;
    // Keeps the frame object alive while the trace function, which can run arbitrary code, is
    // working with it.
    Kv_INCREF(fo);
    // Raised and lowered around the call, as in _KvMonitoring_CallOne, so that events inside the
    // tracer are not reported.
    ++tstate->tracing;
    int savedEvent = tstate->what_event;
    tstate->what_event = kLine;
    // The line is set for the length of the call only and goes back to 0 afterwards.
    f->f_lineno = line;
    int err = trace(tstate->c_traceobj, fo, 2, Kv_None);
    f->f_lineno = 0;
    tstate->what_event = savedEvent;
    --tstate->tracing;
    Kv_DECREF(fo);
    if (err) *rc = -1;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Accepts any integer: the range is checked before the tables are read, and 0 means the opcode is
// not an instrumented form.
int _KvCode_Deinstrument(int opcode) KV_NOEXCEPT {
    return opcode >= 0 && opcode <= 255 && isInstrumentedForm(opcode) ? _KvOpcode_Deinstrument[opcode] : 0;
}

int _KvMonitoring_SideTableOpcode(KvCodeObj *co, Kv_ssize_t i) KV_NOEXCEPT {
    Data *d = dataOf(co);
    if (d == nullptr || i < 0 || i >= unitCount(co)) return 0;
    Place p = placeOf(co, d, i);
    if (p == Place::Unit) return 0;
    // With both markers present the answer is what the line entry holds, INSTRUMENTED_INSTRUCTION,
    // and not the opcode behind it. A result of 0 means that the unit has its opcode itself.
    return readPlace(co, d, i, p == Place::Instruction && unitOp(co, i) == Op::INSTRUMENTED_LINE ? Place::Line : p);
}

// Does not check the index, so the caller must pass a unit inside the code. The argument byte is
// returned unchanged.
uint16_t _Kv_GetBaseCodeUnit(KvCodeObj *co, Kv_ssize_t i) KV_NOEXCEPT {
    uint16_t u = co->co_code_adaptive[i];
    return static_cast<uint16_t>((u & 0xFF00) | baseAt(co, dataOf(co), i));
}

int _KvMonitoring_LineOf(KvCodeObj *co, const uint8_t *lines, Kv_ssize_t i) KV_NOEXCEPT {
    if (lines == nullptr || i < 0 || i >= unitCount(co)) return -1;
    uint32_t v = loadLineValue(lines + 1 + i * lines[0], lines[0]);
    // Undoes the storing rule of buildLineData: with a first line of 10, a stored 4 gives 10 + 4 -
    // 2 = 12.
    return v == 0 ? -1 : static_cast<int>(co->co_firstlineno + static_cast<int64_t>(v) - 2);
}

int _KvMonitoring_CodeListens(KvCodeObj *co, int event) KV_NOEXCEPT {
    Data *d = dataOf(co);
    // Answers from the masks as of the last instrumentation of this code, so a global change shows
    // up once the code has been brought up to date.
    return d != nullptr && event >= 0 && event < kKvMonitoringLocalEvents && d->active_monitors[event] != 0;
}

void _KvMonitoring_RemoveTools(KvCodeObj *co, Kv_ssize_t i, int event, int tools) KV_NOEXCEPT {
    Data *d = dataOf(co);
    if (d == nullptr || i < 0 || i >= unitCount(co)) return;
    // LINE and INSTRUCTION have tables and markers of their own and are therefore picked out
    // before the general case. Events not tied to an instruction are ignored.
    if (event == kLine) {
        if (d->lines) removeLineTools(co, d, i, tools);
    } else if (event == kInstruction) {
        removePerInstructionTools(co, d, i, tools);
    } else if (event >= 0 && event < kKvMonitoringInstructionEvents) {
        removeInstructionEventTools(co, d, i, event, tools);
    }
}

// Leaves the code units as they are. Code that still has INSTRUMENTED_LINE in a unit must not run
// after this: its line event would fail with SystemError for want of line data.
void _KvMonitoring_FreeCodeData(KvCodeObj *co) KV_NOEXCEPT {
    Data *d = dataOf(co);
    if (d == nullptr) return;
    KvMem_Free(d->tools);
    KvMem_Free(d->lines);
    KvMem_Free(d->line_tools);
    KvMem_Free(d->per_instruction_opcodes);
    KvMem_Free(d->per_instruction_tools);
    KvMem_Free(d);
    co->co_monitoring_data = nullptr;
}

// Does not rewrite any code. Instructions already instrumented may still fire, but
// _KvMonitoring_CallOne finds no callback and treats that as nothing to do.
void _KvMonitoring_ClearInterpreter(KvInterpreterState *interp) KV_NOEXCEPT {
    for (auto &row : interp->monitoring_callables)
        for (KvObject *&cb : row) Kv_CLEAR(cb);
    for (KvObject *&name : interp->monitoring_tool_names) Kv_CLEAR(name);
    memset(interp->monitors, 0, sizeof interp->monitors);
    // The legacy handlers went with the callbacks: the next installation registers them again.
    interp->legacy_profiler_registered = 0;
    interp->legacy_tracer_registered = 0;
}

int _Kv_Instrument(KvCodeObj *co, KvInterpreterState *interp) KV_NOEXCEPT {
    // The usual case: code that is up to date costs one comparison.
    if (co->co_monitoring_version == currentVersion(interp)) return 0;
    return instrumentCode(co, interp);
}

// Returns 1 when the callback asked to be disabled, 0 when it returned something else or none is
// registered, and -1 with an exception set when it failed. Acting on a 1 is left to the caller.
int _KvMonitoring_CallOne(KvInterpreterState *interp, KvThreadState *tstate, KvObject *const *args, Kv_ssize_t nargs,
                          int tool, int event) KV_NOEXCEPT {
    KvObject *cb = interp->monitoring_callables[tool][event];
    if (cb == nullptr) return 0;
    Kv_INCREF(cb);  // the callback may unregister itself
    ++tstate->tracing;
    int savedEvent = tstate->what_event;
    tstate->what_event = event;
    KvObject *res = KvObject_Vectorcall(cb, args, static_cast<size_t>(nargs), nullptr);
    tstate->what_event = savedEvent;
    --tstate->tracing;
    Kv_DECREF(cb);
    if (res == nullptr) return -1;
    // Compared while the result is still owned, before its reference is dropped.
    int disable = res == &_KvInstrumentation_DISABLE;
    Kv_DECREF(res);
    return disable;
}

int _Kv_call_instrumentation(KvThreadState *tstate, int event, KvEvalFrame *frame, uint16_t *instr) KV_NOEXCEPT {
    // Left unset on purpose of the fire contract: fire fills both slots before it makes any call.
    KvObject *args[2];
    return fire(tstate, event, frame, instr, instr, args, 2);
}

int _Kv_call_instrumentation_arg(KvThreadState *tstate, int event, KvEvalFrame *frame, uint16_t *instr,
                                 KvObject *arg) KV_NOEXCEPT {
    KvObject *args[3] = {nullptr, nullptr, arg};
    return fire(tstate, event, frame, instr, instr, args, 3);
}

int _Kv_call_instrumentation_2args(KvThreadState *tstate, int event, KvEvalFrame *frame, uint16_t *instr,
                                   KvObject *arg0, KvObject *arg1) KV_NOEXCEPT {
    KvObject *args[4] = {nullptr, nullptr, arg0, arg1};
    return fire(tstate, event, frame, instr, instr, args, 4);
}

uint16_t *_Kv_call_instrumentation_jump(uint16_t *instr, KvThreadState *tstate, int event, KvEvalFrame *frame,
                                        uint16_t *src, uint16_t *dest) KV_NOEXCEPT {
    // Destinations are given to tools as byte offsets, so the distance in units is doubled.
    KvObject *to = KvLong_FromSsize_t((dest - kvFrameFirstUnit(frame)) * 2);
    if (to == nullptr) return nullptr;
    KvObject *args[3] = {nullptr, nullptr, to};
    // `instr` decides which tools are called, while `src` supplies the offset they are told; the
    // two differ when one instruction reports a branch made by another.
    int rc = fire(tstate, event, frame, instr, src, args, 3);
    Kv_DECREF(to);
    if (rc < 0) return nullptr;
    // A callback that set the frame's line moved instr_ptr: execution goes on there.
    return frame->instr_ptr != instr ? frame->instr_ptr : dest;
}

void _Kv_call_instrumentation_exc2(KvThreadState *tstate, int event, KvEvalFrame *frame, uint16_t *instr,
                                   KvObject *arg0, KvObject *arg1) KV_NOEXCEPT {
    // The pending exception is set aside, so the callbacks start with none raised.
    KvObject *exc = KvErr_GetRaisedException();
    int rc = _Kv_call_instrumentation_2args(tstate, event, frame, instr, arg0, arg1);
    // If a callback fails, its own exception replaces the earlier one, which is dropped here.
    if (rc == 0) KvErr_SetRaisedException(exc);
    else Kv_XDECREF(exc);
}

int _Kv_call_instrumentation_line(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr,
                                  uint16_t *prev) KV_NOEXCEPT {
    KvCodeObj *co = kvFrameCode(frame);
    Data *d = dataOf(co);
    Kv_ssize_t i = instr - co->co_code_adaptive;
    if (d == nullptr || d->lines == nullptr || i < 0 || i >= unitCount(co)) {
        KvErr_SetString(KvExc_SystemError, "line event without line data");
        return -1;
    }
    Kv_ssize_t pi = prev - co->co_code_adaptive;
    // `prev` need not point into this code object; if it does not, there is no previous line and
    // any real line counts as new.
    bool prevInCode = pi >= 0 && pi < unitCount(co);
    int line = _KvMonitoring_LineOf(co, d->lines, i);
    int prevLine = prevInCode ? _KvMonitoring_LineOf(co, d->lines, pi) : -1;
    // The first instruction after a RESUME reports its line even if the RESUME has the same one;
    // otherwise a one-line function would report no line at all.
    bool afterResume = prevInCode && (_Kv_GetBaseCodeUnit(co, pi) & 0xFF) == Op::RESUME;
    int rc = 0;
    if ((line != prevLine || afterResume) && line >= 0 && tstate->tracing == 0) {
        KvInterpreterState *interp = tstate->interp;
        int tools = d->line_tools ? d->line_tools[i] : d->active_monitors[kLine];
        // The legacy tracer is called ahead of the other tools, in its own calling form, and its
        // bit is then cleared so that the loop below does not call it again.
        if (tools & (1 << kKvMonitoringTracerTool)) {
            if (tstate->c_tracefunc) callLegacyLineTrace(tstate, frame, line, &rc);
            tools &= ~(1 << kKvMonitoringTracerTool);
        }
        // The line number object is made only if a tool other than the tracer is waiting for it.
        KvObject *lineObj = rc == 0 && tools ? KvLong_FromLong(line) : nullptr;
        if (rc == 0 && tools && lineObj == nullptr) rc = -1;
        KvObject *args[2] = {reinterpret_cast<KvObject *>(co), lineObj};
        while (rc == 0 && tools) {
            int tool = highestTool(tools);
            tools &= ~(1 << tool);
            int r = _KvMonitoring_CallOne(interp, tstate, args, 2, tool, kLine);
            if (r < 0) rc = -1;
            else if (r == 1) removeLineTools(co, d, i, 1 << tool);
        }
        Kv_XDECREF(lineObj);
    }
    if (rc < 0) return -1;
    // If a callback's DISABLE took the LINE marker away, the unit may now hold the INSTRUCTION
    // marker while the entry has the real opcode. Returning the entry would then skip the
    // instruction event. In other cases the entry has the opcode to run next.
    if (unitOp(co, i) == Op::INSTRUMENTED_INSTRUCTION) return Op::INSTRUMENTED_INSTRUCTION;
    return lineEntry(d, i)[0];
}

int _Kv_call_instrumentation_instruction(KvThreadState *tstate, KvEvalFrame *frame, uint16_t *instr) KV_NOEXCEPT {
    KvCodeObj *co = kvFrameCode(frame);
    Data *d = dataOf(co);
    Kv_ssize_t i = instr - co->co_code_adaptive;
    if (d == nullptr || d->per_instruction_opcodes == nullptr || i < 0 || i >= unitCount(co)) {
        KvErr_SetString(KvExc_SystemError, "instruction event without instruction data");
        return -1;
    }
    // Read at the start, as the opcode to carry on with whether or not any tool is called.
    // Removing a tool in the loop below takes the marker away but leaves this table entry in
    // place.
    int next = d->per_instruction_opcodes[i];
    if (tstate->tracing) return next;
    int tools = d->per_instruction_tools ? d->per_instruction_tools[i] : d->active_monitors[kInstruction];
    if (tools == 0) return next;
    KvObject *offset = KvLong_FromSsize_t(i * 2);
    if (offset == nullptr) return -1;
    KvObject *args[2] = {reinterpret_cast<KvObject *>(co), offset};
    int rc = 0;
    while (rc == 0 && tools) {
        int tool = highestTool(tools);
        tools &= ~(1 << tool);
        int r = _KvMonitoring_CallOne(tstate->interp, tstate, args, 2, tool, kInstruction);
        if (r < 0) rc = -1;
        else if (r == 1) removePerInstructionTools(co, d, i, 1 << tool);
    }
    Kv_DECREF(offset);
    return rc < 0 ? -1 : next;
}

// ---- for the interfaces ----

int _KvMonitoring_SetGlobalEvents(int tool, uint32_t events) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (toolInUse(interp, tool) < 0) return -1;
    // Bits above the local events have no mask in `monitors` and are dropped without an error.
    events &= (1u << kKvMonitoringLocalEvents) - 1;
    // An unchanged set returns before the version moves, which spares all code a needless check.
    if (globalSet(interp, tool) == events) return 0;
    if (checkVersionRoom(interp, kVersionStep) < 0) return -1;
    for (int e = 0; e < kKvMonitoringLocalEvents; ++e) {
        uint8_t bit = static_cast<uint8_t>(1 << tool);
        interp->monitors[e] = static_cast<uint8_t>((interp->monitors[e] & ~bit) | (((events >> e) & 1) ? bit : 0));
    }
    // Raised after the masks are written, so code that sees the new version is instrumented from
    // the new masks. Code not running now follows when it next starts or resumes.
    bumpVersion(interp, kVersionStep);
    return instrumentAllExecutingCode(interp);
}

uint32_t _KvMonitoring_GetGlobalEvents(int tool) KV_NOEXCEPT {
    return tool >= 0 && tool < kKvMonitoringTools ? globalSet(_KvInterpreterState_GET(), tool) : 0;
}

int _KvMonitoring_ClearTool(int tool) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    for (KvObject *&cb : interp->monitoring_callables[tool]) Kv_CLEAR(cb);
    for (uint8_t &m : interp->monitors) m &= static_cast<uint8_t>(~(1 << tool));
    if (checkVersionRoom(interp, kVersionStep) < 0) return -1;
    bumpVersion(interp, kVersionStep);
    // Taken after the bump, so it differs from the stamp in any code object where this tool had
    // local events; it must be set before the running code is updated below.
    interp->monitoring_tool_versions[tool] = currentVersion(interp);
    return instrumentAllExecutingCode(interp);
}

int _KvMonitoring_SetCodeEvents(KvCodeObj *co, int tool, uint32_t events) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Here the first traceable unit lies at or past the end, so there is no instruction that could
    // carry an event.
    if (co->co_first_traceable >= unitCount(co)) {
        KvErr_Format(KvExc_SystemError, "cannot instrument shim code object '%U'", co->co_name);
        return -1;
    }
    if (toolInUse(interp, tool) < 0) return -1;
    Data *d = ensureData(co);
    if (d == nullptr) return -1;
    // The stamp must match by the time instrumentCode runs, or updateData would drop the bits
    // written below as stale.
    d->tool_versions[tool] = interp->monitoring_tool_versions[tool];
    if (_KvMonitoring_GetCodeEvents(co, tool) == (events & 0xFFFF)) return 0;
    for (int e = 0; e < kKvMonitoringLocalEvents; ++e) {
        uint8_t bit = static_cast<uint8_t>(1 << tool);
        d->local_monitors[e] = static_cast<uint8_t>((d->local_monitors[e] & ~bit) | (((events >> e) & 1) ? bit : 0));
    }
    // Called directly because the interpreter's version has not changed: _Kv_Instrument would find
    // the stamp current and return without applying the new local events.
    return instrumentCode(co, interp);
}

uint32_t _KvMonitoring_GetCodeEvents(KvCodeObj *co, int tool) KV_NOEXCEPT {
    Data *d = dataOf(co);
    uint32_t set = 0;
    if (d == nullptr || tool < 0 || tool >= kKvMonitoringTools) return 0;
    for (int e = 0; e < kKvMonitoringLocalEvents; ++e)
        if (d->local_monitors[e] & (1 << tool)) set |= 1u << e;
    return set;
}

int _KvMonitoring_Restart(void) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (checkVersionRoom(interp, 2 * kVersionStep) < 0) return -1;
    // The restart mark is put between the old version and the new one. From 1024 the mark is 1280
    // and the version 1536: code stamped 1024 is below the mark and is done afresh, and its new
    // stamp of 1536 is above it.
    interp->monitoring_restart_version = currentVersion(interp) + kVersionStep;
    bumpVersion(interp, 2 * kVersionStep);
    return instrumentAllExecutingCode(interp);
}

const char *_KvMonitoring_EventName(int event) KV_NOEXCEPT {
    return event >= 0 && event < kKvMonitoringEvents ? kEventNames[event] : nullptr;
}

}  // extern "C"
