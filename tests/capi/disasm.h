// tests/capi/disasm.h: a test-side disassembler. Turns a code object (or an instruction
// sequence) into one line per instruction, e.g. "LOAD_CONST 1 (2)", so compiler tests can
// compare listings instead of raw bytes.
//
//   kvtest::disassemble(code)            lines of one code object
//   kvtest::disassemble(code, {.offsets = true})    "  12 LOAD_FAST 0 (x)" (byte offsets)
//   kvtest::disassembleAll(code)         the code object, then every nested code object
//                                        in its constants under "Disassembly of <name>:"
//   kvtest::listing(seq)                 instruction-sequence records "JUMP 7", names only
//   kvtest::joined(lines)                lines joined with "\n" (for EXPECT_EQ diffs)
//
// Annotations in parentheses: constants by repr, names, local/cell/free slot names, jump
// targets as "to <byte offset>", operators of BINARY_OP/COMPARE_OP, common constants and
// intrinsics by name, "+ NULL" for the extra null/self slot of LOAD_GLOBAL/LOAD_ATTR/
// LOAD_SUPER_ATTR. Cache units are skipped and EXTENDED_ARG prefixes folded into the
// argument. The code is read through KvCode_GetCode, so specialisation never shows.
#pragma once

#include <string>
#include <vector>

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/instruction_sequence.h"
#include "internal/opcode.h"

namespace kvtest {

struct DisasmOptions {
    bool offsets = false;  // prefix each line with its byte offset
};

namespace detail {

inline std::string reprOf(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    if (r == nullptr) {
        KvErr_Clear();
        return "<repr failed>";
    }
    std::string s = KvUnicode_AsUTF8(r);
    Kv_DECREF(r);
    return s;
}

inline std::string strOf(KvObject *o) {
    if (o && KvUnicode_Check(o)) return KvUnicode_AsUTF8(o);
    return o ? reprOf(o) : "<null>";
}

inline std::string tupleItem(KvObject *t, long i) {
    if (t == nullptr || i < 0 || i >= KvTuple_GET_SIZE(t)) return "<out of range " + std::to_string(i) + ">";
    return strOf(KvTuple_GET_ITEM(t, i));
}

inline const char *compareText(int code) {
    static const char *const names[] = {"<", "<=", "==", "!=", ">", ">="};
    return code >= 0 && code < 6 ? names[code] : "?";
}

inline std::string annotate(KvCodeObj *co, int op, int arg, int endOffsetBytes) {
    using namespace kv;
    uint32_t flags = opFlags(op);
    switch (op) {
        case Op::LOAD_GLOBAL:
            return tupleItem(co->co_names, arg >> 1) + ((arg & 1) ? " + NULL" : "");
        case Op::LOAD_ATTR:
            return tupleItem(co->co_names, arg >> 1) + ((arg & 1) ? " + NULL|self" : "");
        case Op::LOAD_SUPER_ATTR:
            return tupleItem(co->co_names, arg >> 2) + ((arg & 1) ? " + NULL|self" : "");
        case Op::IMPORT_NAME:
            return tupleItem(co->co_names, arg >> 2);
        case Op::BINARY_OP:
            return arg >= 0 && arg < _KvOpcode_BinaryOpCount ? _KvOpcode_BinaryOpText[arg] : "?";
        case Op::COMPARE_OP:
            return std::string((arg & 16) ? "bool(" : "") + compareText(arg >> 5) + ((arg & 16) ? ")" : "");
        case Op::LOAD_COMMON_CONSTANT:
            return arg >= 0 && arg < _KvOpcode_CommonConstantCount ? _KvOpcode_CommonConstantText[arg] : "?";
        case Op::LOAD_SPECIAL:
            return arg >= 0 && arg < _KvOpcode_SpecialMethodCount ? _KvOpcode_SpecialMethodText[arg] : "?";
        case Op::CALL_INTRINSIC_1:
            return arg >= 0 && arg < _KvOpcode_Intrinsic1Count ? _KvOpcode_Intrinsic1Text[arg] : "?";
        case Op::CALL_INTRINSIC_2:
            return arg >= 0 && arg < _KvOpcode_Intrinsic2Count ? _KvOpcode_Intrinsic2Text[arg] : "?";
        case Op::LOAD_FAST_LOAD_FAST: case Op::LOAD_FAST_BORROW_LOAD_FAST_BORROW:
        case Op::STORE_FAST_LOAD_FAST: case Op::STORE_FAST_STORE_FAST:
            return tupleItem(co->co_localsplusnames, arg >> 4) + ", " + tupleItem(co->co_localsplusnames, arg & 15);
        default:
            break;
    }
    if (flags & OpFlag::CONST) {
        if (arg < 0 || arg >= KvTuple_GET_SIZE(co->co_consts)) return "<out of range>";
        KvObject *c = KvTuple_GET_ITEM(co->co_consts, arg);
        if (KvCode_Check(c)) return "<code object " + strOf(reinterpret_cast<KvCodeObj *>(c)->co_name) + ">";
        return reprOf(c);
    }
    if (flags & OpFlag::NAME) return tupleItem(co->co_names, arg);
    if (flags & (OpFlag::LOCAL | OpFlag::FREE)) return tupleItem(co->co_localsplusnames, arg);
    if (flags & OpFlag::JUMP) {
        int units = endOffsetBytes / 2;
        int target;
        if (op == Op::JUMP_BACKWARD || op == Op::JUMP_BACKWARD_NO_INTERRUPT) target = units - arg;
        else if (op == Op::END_ASYNC_FOR) target = units - arg - 6;
        else target = units + arg;
        return "to " + std::to_string(2 * target);
    }
    return "";
}

}  // namespace detail

/// One line per instruction of the code object (as compiled).
inline std::vector<std::string> disassemble(KvCodeObj *co, DisasmOptions opt = {}) {
    std::vector<std::string> lines;
    KvObject *bytes = KvCode_GetCode(co);
    if (bytes == nullptr) {
        KvErr_Clear();
        return {"<no code>"};
    }
    const auto *u = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(bytes));
    long n = static_cast<long>(KvBytes_GET_SIZE(bytes) / 2);
    uint32_t ext = 0;
    long start = 0;
    for (long i = 0; i < n; ++i) {
        int op = u[2 * i];
        uint32_t arg = ext | u[2 * i + 1];
        if (op == kv::Op::EXTENDED_ARG) {
            if (ext == 0) start = i;
            ext = arg << 8;
            continue;
        }
        long first = ext ? start : i;
        ext = 0;
        int caches = _KvOpcode_Caches[op];
        int endBytes = static_cast<int>(2 * (i + 1 + caches));
        const char *name = _KvOpcode_OpName[op] ? _KvOpcode_OpName[op] : "<unknown>";
        std::string line = opt.offsets ? std::to_string(2 * first) + " " : "";
        line += name;
        if (kv::opHasArg(op)) {
            line += " " + std::to_string(static_cast<int32_t>(arg));
            std::string note = detail::annotate(co, op, static_cast<int>(arg), endBytes);
            if (!note.empty()) line += " (" + note + ")";
        }
        lines.push_back(line);
        i += caches;
    }
    Kv_DECREF(bytes);
    return lines;
}

/// The code object's listing followed by those of the code objects among its constants,
/// depth first, each introduced by "Disassembly of <qualname>:".
inline std::vector<std::string> disassembleAll(KvCodeObj *co, DisasmOptions opt = {}) {
    std::vector<std::string> lines = disassemble(co, opt);
    for (long i = 0; i < KvTuple_GET_SIZE(co->co_consts); ++i) {
        KvObject *c = KvTuple_GET_ITEM(co->co_consts, i);
        if (!KvCode_Check(c)) continue;
        auto *inner = reinterpret_cast<KvCodeObj *>(c);
        lines.push_back("");
        lines.push_back("Disassembly of " + detail::strOf(inner->co_qualname) + ":");
        for (std::string &l : disassembleAll(inner, opt)) lines.push_back(std::move(l));
    }
    return lines;
}

/// Records of an instruction sequence, "NAME arg" (the raw argument: label, index or
/// distance depending on the stage), pseudo-instructions included.
inline std::vector<std::string> listing(KvInstructionSequence *seq) {
    std::vector<std::string> lines;
    for (int i = 0; i < seq->used; ++i) {
        const KvInstruction &in = *kv::seqInstr(seq, i);
        const char *name = (in.opcode >= 0 && in.opcode < kv::Op::kCount) ? _KvOpcode_OpName[in.opcode] : nullptr;
        std::string line = name ? name : "<op " + std::to_string(in.opcode) + ">";
        if (kv::opHasArg(in.opcode)) line += " " + std::to_string(in.oparg);
        lines.push_back(line);
    }
    return lines;
}

inline std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

}  // namespace kvtest
