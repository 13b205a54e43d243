// Objects/codeobject_analysis.cpp: read-only analyses of a code object: its variables by
// kind, the names its global and attribute loads use, and whether anything ties it to one
// interpreter (closures, globals, extra slots) or makes it impure (generators, coroutines).

#include "internal/code.h"

#include "Kavrel.h"
#include "internal/opcode.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Calls f(opcode, full argument) for every base instruction, prefixes folded in.
template <class F>
int forEachInstruction(KvCodeObj *co, F f) {
    // Holds the argument bits gathered from EXTENDED_ARG prefixes, already shifted into place. A
    // prefix argument of 1 and an instruction argument of 2 give f the value 258. Resetting it
    // before f runs limits a prefix to one instruction.
    uint32_t ext = 0;
    for (Kv_ssize_t i = 0; i < codeUnitCount(co); ++i) {
        uint16_t u = baseCodeUnit(co, i);
        int op = u & 0xFF;
        uint32_t arg = ext | (u >> 8);
        if (op == Op::EXTENDED_ARG) {
            ext = arg << 8;
            continue;
        }
        ext = 0;
        if (f(op, arg) < 0) return -1;
        // Inline cache units are data; read as opcodes they would produce bogus instructions. The
        // loop's own ++i then steps past the instruction itself.
        i += _KvOpcode_Caches[op];
    }
    return 0;
}

// A missing namespace counts as one that holds nothing, so null may be passed for globals or
// builtins. A failed lookup still gives -1.
int contains(KvObject *container, KvObject *key) { return container ? KvSequence_Contains(container, key) : 0; }

}  // namespace
}  // namespace kv

using namespace kv;

void _KvCode_GetVarCounts(KvCodeObj *co, KvCodeVarCounts *c) noexcept {
    *c = KvCodeVarCounts{};
    const auto *kinds = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_slotkinds));
    for (int i = 0; i < co->co_slotcount; ++i) {
        int k = kinds[i];
        if (k & KV_SLOT_FREE) {
            ++c->numfree;
            continue;
        }
        ++c->locals_total;
        // KV_SLOT_ARG_VAR changes what the other bits mean: with POS it marks the *args slot,
        // without POS the **kwargs slot. In its absence, POS and KW together give posorkw, POS
        // alone posonly, KW alone kwonly.
        if (k & (KV_SLOT_ARG_POS | KV_SLOT_ARG_KW | KV_SLOT_ARG_VAR)) {
            ++c->args_total;
            if (k & KV_SLOT_ARG_VAR) {
                if (k & KV_SLOT_ARG_POS) c->varargs = 1;
                else c->varkwargs = 1;
            } else if (k & KV_SLOT_ARG_POS) {
                if (k & KV_SLOT_ARG_KW) ++c->posorkw;
                else ++c->posonly;
            } else {
                ++c->kwonly;
            }
            if (k & KV_SLOT_CELL) {
                ++c->cells_total;
                ++c->cells_args;
            }
        } else if (k & KV_SLOT_CELL) {
            ++c->cells_total;
            ++c->cells_other;
            if (k & KV_SLOT_HIDDEN) {
                ++c->hidden_total;
                ++c->hidden_cells;
            }
        } else {
            ++c->purelocals;
            if (k & KV_SLOT_HIDDEN) {
                ++c->hidden_total;
                ++c->hidden_purelocals;
            }
        }
    }
    int32_t names = static_cast<int32_t>(KvTuple_GET_SIZE(co->co_names));
    // Until the instructions are scanned, each entry of co_names counts once and as unknown.
    // _KvCode_SetUnboundVarCounts refines these figures, so they have to be filled in before it
    // runs.
    c->unbound_total = names;
    c->numunknown = names;
    c->total = c->locals_total + c->numfree + names;
}

// Splits the names into attributes, globals and unknown by scanning the load instructions. Sets
// passed in by the caller are added to, and a name already present is skipped without being
// counted. After -1, *c may be partly updated.
int _KvCode_SetUnboundVarCounts(KvThreadState *, KvCodeObj *co, KvCodeVarCounts *c, KvObject *globalnames,
                                KvObject *attrnames, KvObject *globalsns, KvObject *builtinsns) noexcept {
    Ref ownGlobals, ownAttrs;
    if (globalnames == nullptr) {
        ownGlobals.reset(KvSet_New(nullptr));
        if (!ownGlobals) return -1;
        globalnames = ownGlobals.get();
    } else if (!KvSet_Check(globalnames)) {
        KvErr_Format(KvExc_TypeError, "expected a set for \"globalnames\", got %R", globalnames);
        return -1;
    }
    if (attrnames == nullptr) {
        ownAttrs.reset(KvSet_New(nullptr));
        if (!ownAttrs) return -1;
        attrnames = ownAttrs.get();
    } else if (!KvSet_Check(attrnames)) {
        KvErr_Format(KvExc_TypeError, "expected a set for \"attrnames\", got %R", attrnames);
        return -1;
    }
    int32_t duplicates = 0;
    int rc = forEachInstruction(co, [&](int op, uint32_t arg) -> int {
        if (op != Op::LOAD_ATTR && op != Op::LOAD_GLOBAL) return 0;
        // The low bit of the argument is not part of the index for these two opcodes: argument 7
        // refers to co_names[3].
        Kv_ssize_t idx = static_cast<Kv_ssize_t>(arg >> 1);
        if (idx >= KvTuple_GET_SIZE(co->co_names)) return 0;
        KvObject *name = KvTuple_GET_ITEM(co->co_names, idx);
        KvObject *own = op == Op::LOAD_ATTR ? attrnames : globalnames;
        KvObject *other = op == Op::LOAD_ATTR ? globalnames : attrnames;
        int seen = KvSet_Contains(own, name);
        if (seen != 0) return seen;  // already counted (or an error)
        if (op == Op::LOAD_ATTR) {
            ++c->numattrs;
        } else {
            ++c->globals_total;
            int inGlobals = contains(globalsns, name);
            if (inGlobals < 0) return -1;
            int inBuiltins = inGlobals ? 0 : contains(builtinsns, name);
            if (inBuiltins < 0) return -1;
            if (inGlobals) ++c->globals_numglobal;
            else if (inBuiltins) ++c->globals_numbuiltin;
            else ++c->globals_numunknown;
        }
        if (KvSet_Add(own, name) < 0) return -1;
        // A name used both as a global and as an attribute has one co_names entry but two uses, so
        // the totals grow by one. With names (a, b), a used both ways and b by neither load,
        // unbound_total goes from 2 to 3 and numunknown becomes 3 - (1 + 1) = 1.
        int dup = KvSet_Contains(other, name);
        if (dup < 0) return -1;
        duplicates += dup;
        return 0;
    });
    if (rc < 0) return -1;
    c->total += duplicates;
    c->unbound_total += duplicates;
    c->numunknown = c->unbound_total - (c->numattrs + c->globals_total);
    return 0;
}

// The three checks share a contract: 1 for a pass, 0 for a refusal, no exception set, and *message
// written only on refusal and only if message is non-null.
int _KvCode_CheckNoInternalState(KvCodeObj *co, const char **message) noexcept {
    if (co->co_extra_slots != nullptr) {
        if (message) *message = "only basic code objects are supported";
        return 0;
    }
    return 1;
}

int _KvCode_CheckNoExternalState(KvCodeObj *, KvCodeVarCounts *c, const char **message) noexcept {
    const char *why = nullptr;
    // Unknown globals alone are let through, since they may turn out to be builtins. Once a
    // builtin has been matched, the remaining unknown names count as real globals: 1 builtin and 1
    // unknown is refused, 1 unknown with no builtin passes.
    if (c->numfree > 0) why = "closures not supported";
    else if (c->globals_numglobal > 0 || (c->globals_numbuiltin > 0 && c->globals_numunknown > 0))
        why = "globals not supported";
    if (why == nullptr) return 1;
    if (message) *message = why;
    return 0;
}

int _KvCode_CheckPureFunction(KvCodeObj *co, const char **message) noexcept {
    const char *why = nullptr;
    if (co->co_flags & (KV_CO_GENERATOR | KV_CO_ASYNC_GENERATOR)) why = "generators not supported";
    else if (co->co_flags & (KV_CO_COROUTINE | KV_CO_ITERABLE_COROUTINE)) why = "coroutines not supported";
    if (why == nullptr) return 1;
    if (message) *message = why;
    return 0;
}

int _KvCode_VerifyStateless(KvThreadState *tstate, KvCodeObj *co, KvObject *globalnames, KvObject *globalsns,
                            KvObject *builtinsns) noexcept {
    KvCodeVarCounts c;
    _KvCode_GetVarCounts(co, &c);
    if (_KvCode_SetUnboundVarCounts(tstate, co, &c, globalnames, nullptr, globalsns, builtinsns) < 0) return -1;
    const char *why = nullptr;
    if (!_KvCode_CheckNoInternalState(co, &why)) {
        KvErr_SetString(KvExc_ValueError, why);
        return -1;
    }
    // With a builtins namespace given, each global was looked up there, so an unknown one is not a
    // builtin. The extra count makes the globals_numbuiltin > 0 condition hold, and a single
    // unknown global is then refused.
    if (builtinsns != nullptr) ++c.globals_numbuiltin;
    if (!_KvCode_CheckNoExternalState(co, &c, &why)) {
        KvErr_SetString(KvExc_ValueError, why);
        return -1;
    }
    return 0;
}

// Judges by the instruction just before each RETURN_VALUE in code order; code without a
// RETURN_VALUE gives 1. With constants ("x", None), noneIndex is 1, so LOAD_CONST 1 before the
// return is accepted and LOAD_CONST 0 is not.
int _KvCode_ReturnsOnlyNone(KvCodeObj *co) noexcept {
    if (co->co_flags & (KV_CO_GENERATOR | KV_CO_COROUTINE | KV_CO_ITERABLE_COROUTINE | KV_CO_ASYNC_GENERATOR))
        return 0;
    Kv_ssize_t noneIndex = -1;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(co->co_consts); ++i) {
        if (KvTuple_GET_ITEM(co->co_consts, i) == Kv_None) {
            noneIndex = i;
            break;
        }
    }
    Kv_ssize_t n = codeUnitCount(co);
    uint16_t prev = 0;
    bool havePrev = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        uint16_t u = baseCodeUnit(co, i);
        int op = u & 0xFF;
        if (op == Op::RETURN_VALUE) {
            if (!havePrev) return 0;
            int pop = prev & 0xFF, parg = prev >> 8;
            bool none = (pop == Op::LOAD_COMMON_CONSTANT && parg == CONSTANT_NONE) ||
                        (pop == Op::LOAD_CONST && noneIndex >= 0 && parg == noneIndex);
            if (!none) return 0;
        }
        prev = static_cast<uint16_t>(op | (u & 0xFF00));
        havePrev = true;
        i += _KvOpcode_Caches[op];
    }
    return 1;
}
