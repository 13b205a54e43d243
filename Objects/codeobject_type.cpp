// Objects/codeobject_type.cpp: the language-level type "code": the constructor, attributes,
// co_branches, replace(), equality, hashing, size and representation. Everything that looks
// at instructions reads base opcodes, so specialisation and instrumentation never change
// how a code object compares, hashes or reads back.

#include "internal/code.h"
#include "internal/code_check.h"

#include <string.h>

#include <initializer_list>

#include "Kavrel.h"
#include "internal/opcode.h"
#include "internal/ref.h"
#include "structmember.h"

extern "C" KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;

namespace kv {
namespace {

KvCodeObj *asCode(KvObject *o) { return reinterpret_cast<KvCodeObj *>(o); }

// The audit hook runs when the sys module provides one.
int auditNew(KvObject *code, KvObject *filename, KvObject *name, int argcount, int posonly, int kwonly, int nlocals,
             int stacksize, int flags) {
    // The format must match the arguments one for one: three objects, then six ints. A negative
    // result makes both callers give up before a code object is built.
    return KvSys_Audit("code.__new__", "OOOiiiiii", code, filename, name, argcount, posonly, kwonly, nlocals, stacksize,
                 flags);
}

// A copy of a name tuple whose items are all exact str (subclass items are copied).
KvObject *validatedNames(KvObject *tuple) {
    Kv_ssize_t n = KvTuple_GET_SIZE(tuple);
    // The Ref owns the tuple while it is being filled, so an early return drops it with the items
    // stored so far; release() gives it up only when each slot is filled.
    Ref out(KvTuple_New(n));
    if (!out) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *item = KvTuple_GET_ITEM(tuple, i);
        if (!KvUnicode_Check(item)) {
            KvErr_Format(KvExc_TypeError, "name tuples must contain only strings, not '%.500s'",
                         KV_TYPE(item)->tp_name);
            return nullptr;
        }
        KvObject *exact = KvUnicode_CheckExact(item)
                              ? Kv_NewRef(item)
                              : KvUnicode_FromStringAndSize(KvUnicode_AsUTF8(item), KvUnicode_GetLength(item));
        if (exact == nullptr) return nullptr;
        KvTuple_SET_ITEM(out.get(), i, exact);
    }
    return out.release();
}

// Code made by the constructor or replace() passes the structural check that code read from
// a file passes before anything runs it: crafted bytes give an exception at construction,
// never a read past the end of the code, its tables or the frame.
KvObject *checkedCode(KvCodeObj *co) {
    // Takes over the reference to co, and passes null straight through so that a constructor call
    // that may fail can be nested in the argument. If the check fails, owned drops the object; it
    // leaves only by release().
    if (co == nullptr) return nullptr;
    Ref owned(reinterpret_cast<KvObject *>(co));
    Ref units(KvCode_GetCode(co));
    if (!units) return nullptr;
    // The record borrows its pointers from co and units, which both stay alive until the check is
    // done.
    KvCodeBuildRecord rec{co->co_filename, co->co_name, co->co_qualname, co->co_flags, units.get(),
                          co->co_firstlineno, co->co_linetable, co->co_consts, co->co_names,
                          co->co_localsplusnames, co->co_slotkinds, co->co_argcount, co->co_posonlyargcount,
                          co->co_kwonlyargcount, co->co_stacksize, co->co_exceptiontable};
    if (_KvCode_CheckBytecode(&rec) < 0) return nullptr;
    return owned.release();
}

KvObject *codeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) {
    if (!_KvArg_NoKeywords("code", kwargs)) return nullptr;
    // The count first, so a wrong count reads the same as from every other checked constructor;
    // the tuple parser below then only meets counts it accepts.
    if (!_KvArg_CheckPositional("code", KvTuple_GET_SIZE(args), 16, 18)) return nullptr;
    int argcount, posonly, kwonly, nlocals, stacksize, flags, firstlineno;
    KvObject *code, *consts, *names, *varnames, *filename, *name, *qualname, *linetable, *exceptiontable;
    KvObject *freevars = nullptr, *cellvars = nullptr;
    // Sixteen required arguments, then two optional ones with freevars ahead of cellvars. O!
    // enforces the type of each bytes or tuple argument, U that of the three strings, so the code
    // below needs no type checks on them.
    if (!KvArg_ParseTuple(args, "iiiiiiO!O!O!O!UUUiO!O!|O!O!:code", &argcount, &posonly, &kwonly, &nlocals,
                          &stacksize, &flags, &KvBytes_Type, &code, &KvTuple_Type, &consts, &KvTuple_Type, &names,
                          &KvTuple_Type, &varnames, &filename, &name, &qualname, &firstlineno, &KvBytes_Type,
                          &linetable, &KvBytes_Type, &exceptiontable, &KvTuple_Type, &freevars, &KvTuple_Type,
                          &cellvars))
        return nullptr;
    // The audit call comes ahead of the value checks here, so the hook may see counts that are
    // still negative; codeReplace checks first and audits afterwards.
    if (auditNew(code, filename, name, argcount, posonly, kwonly, nlocals, stacksize, flags) < 0) return nullptr;
    const struct {
        int value;
        const char *message;
    } counts[] = {{argcount, "code: argcount must not be negative"},
                  {posonly, "code: posonlyargcount must not be negative"},
                  {kwonly, "code: kwonlyargcount must not be negative"},
                  {nlocals, "code: nlocals must not be negative"}};
    for (const auto &c : counts) {
        if (c.value < 0) {
            KvErr_SetString(KvExc_ValueError, c.message);
            return nullptr;
        }
    }
    Ref ournames(validatedNames(names));
    if (!ournames) return nullptr;
    Ref ourvarnames(validatedNames(varnames));
    if (!ourvarnames) return nullptr;
    // An omitted tuple becomes an empty one, so the constructor below gets a tuple in each case.
    // The Refs keep these copies alive across that call.
    Ref ourfree(freevars ? validatedNames(freevars) : KvTuple_New(0));
    if (!ourfree) return nullptr;
    Ref ourcell(cellvars ? validatedNames(cellvars) : KvTuple_New(0));
    if (!ourcell) return nullptr;
    (void)type;
    return checkedCode(KvUnstable_Code_NewWithPosOnlyArgs(
        argcount, posonly, kwonly, nlocals, stacksize, flags, code, consts, ournames.get(), ourvarnames.get(),
        ourfree.get(), ourcell.get(), filename, name, qualname, firstlineno, linetable, exceptiontable));
}

KvObject *codeRepr(KvObject *self) {
    KvCodeObj *co = asCode(self);
    // A stored first line of 0 is shown as -1.
    int line = co->co_firstlineno != 0 ? co->co_firstlineno : -1;
    if (co->co_filename && KvUnicode_Check(co->co_filename))
        return KvUnicode_FromFormat("<code object %U at %p, file \"%U\", line %d>", co->co_name, self,
                                    co->co_filename, line);
    return KvUnicode_FromFormat("<code object %U at %p, file ???, line %d>", co->co_name, self, line);
}

// Calls f(opcode, arg) for every instruction of the base code (caches skipped).
template <class F>
void forEachBaseInstruction(KvCodeObj *co, F f) {
    // EXTENDED_ARG is not folded here: f sees each prefix as an instruction of its own, with an
    // 8-bit argument. For hashing that loses nothing, since the prefix is mixed in too.
    Kv_ssize_t n = codeUnitCount(co);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        uint16_t u = baseCodeUnit(co, i);
        int op = u & 0xFF;
        f(op, u >> 8, i);
        i += _KvOpcode_Caches[op];
    }
}

Kv_hash_t codeHash(KvObject *self) {
    KvCodeObj *co = asCode(self);
    // Each hashed field is also compared in codeEqual, which is what lets equal code objects have
    // equal hashes. A field added here has to be added there as well. File name, qualified name
    // and stack size take part in neither, so changing just those leaves hash and equality as they
    // were.
    uint64_t h = 20221211;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1000003u; };
    KvObject *parts[] = {co->co_name, co->co_consts, co->co_names, co->co_localsplusnames, co->co_linetable,
                         co->co_exceptiontable};
    for (KvObject *p : parts) {
        Kv_hash_t ph = KvObject_Hash(p);
        if (ph == -1) return -1;
        mix(static_cast<uint64_t>(ph));
    }
    for (int64_t v : {int64_t{co->co_argcount}, int64_t{co->co_posonlyargcount}, int64_t{co->co_kwonlyargcount},
                      int64_t{co->co_flags}, int64_t{co->co_firstlineno}, int64_t{codeUnitCount(co)}})
        mix(static_cast<uint64_t>(v));
    forEachBaseInstruction(co, [&](int op, int arg, Kv_ssize_t) {
        mix(static_cast<uint64_t>(op));
        mix(static_cast<uint64_t>(arg));
    });
    Kv_hash_t result = static_cast<Kv_hash_t>(h);
    // -1 is reserved for errors, as the test on ph above relies on, so a genuine result of -1 is
    // returned as -2.
    return result == -1 ? -2 : result;
}

// 1 equal, 0 different, -1 error.
int codeEqual(KvCodeObj *a, KvCodeObj *b) {
    int r = KvObject_RichCompareBool(a->co_name, b->co_name, KvCmp_EQUAL);
    // This form covers both a mismatch (0) and an error (-1), and passes each on unchanged.
    if (r <= 0) return r;
    // Cheap integer tests come before the bytecode, constants and tables. The equal unit count
    // also lets the loop below use one bound for both objects.
    if (a->co_argcount != b->co_argcount || a->co_posonlyargcount != b->co_posonlyargcount ||
        a->co_kwonlyargcount != b->co_kwonlyargcount || a->co_flags != b->co_flags ||
        a->co_firstlineno != b->co_firstlineno || codeUnitCount(a) != codeUnitCount(b))
        return 0;
    Kv_ssize_t n = codeUnitCount(a);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        uint16_t ua = baseCodeUnit(a, i), ub = baseCodeUnit(b, i);
        int opa = ua & 0xFF, opb = ub & 0xFF;
        if (opa != opb || (ua >> 8) != (ub >> 8)) return 0;
        // Both opcodes are equal at this point, so one cache count serves both sides and i stays
        // aligned. Cache contents are skipped because they are not part of the base instructions.
        i += _KvOpcode_Caches[opa];
    }
    // Constants compare by identity key: 0.0 and -0.0, or 1 and True, stay different.
    Ref ka(_KvCode_MakeConstIdentityKey(a->co_consts));
    if (!ka) return -1;
    Ref kb(_KvCode_MakeConstIdentityKey(b->co_consts));
    if (!kb) return -1;
    r = KvObject_RichCompareBool(ka.get(), kb.get(), KvCmp_EQUAL);
    if (r <= 0) return r;
    KvObject *pairs[][2] = {{a->co_names, b->co_names},
                            {a->co_localsplusnames, b->co_localsplusnames},
                            {a->co_linetable, b->co_linetable},
                            {a->co_exceptiontable, b->co_exceptiontable}};
    for (auto &p : pairs) {
        r = KvObject_RichCompareBool(p[0], p[1], KvCmp_EQUAL);
        if (r <= 0) return r;
    }
    return 1;
}

KvObject *codeRichCompare(KvObject *a, KvObject *b, int op) {
    // Ordering comparisons and operands of other types give NotImplemented rather than an error,
    // leaving the outcome to the caller's fallback.
    if ((op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) || !KvCode_Check(a) || !KvCode_Check(b))
        return Kv_NewRef(Kv_NotImplemented);
    int r = codeEqual(asCode(a), asCode(b));
    if (r < 0) return nullptr;
    bool result = op == KvCmp_EQUAL ? r == 1 : r == 0;
    return Kv_NewRef(result ? Kv_True : Kv_False);
}

// ---- attributes ----

KvObject *getVarnames(KvObject *self, void *) { return KvCode_GetVarnames(asCode(self)); }
KvObject *getCellvars(KvObject *self, void *) { return KvCode_GetCellvars(asCode(self)); }
KvObject *getFreevars(KvObject *self, void *) { return KvCode_GetFreevars(asCode(self)); }
KvObject *getCode(KvObject *self, void *) { return KvCode_GetCode(asCode(self)); }
// Copies the units as they are stored, without the mapping to base opcodes that hashing and
// comparison use. The result can therefore differ between two equal code objects.
KvObject *getCodeAdaptive(KvObject *self, void *) {
    KvCodeObj *co = asCode(self);
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(co->co_code_adaptive), 2 * codeUnitCount(co));
}

KvGetSetEntry codeGetSet[] = {
    {"co_varnames", getVarnames, nullptr, nullptr, nullptr},
    {"co_cellvars", getCellvars, nullptr, nullptr, nullptr},
    {"co_freevars", getFreevars, nullptr, nullptr, nullptr},
    {"co_code", getCode, nullptr, nullptr, nullptr},
    {"_co_code_adaptive", getCodeAdaptive, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// #field turns the member name into the attribute name, so name and offset come from one token and
// cannot drift apart. The type tag is fixed in each macro: KV_CODE_INT fits int members only,
// KV_CODE_OBJ object pointers only.
#define KV_CODE_INT(field) {#field, Kv_T_INT, offsetof(KvCodeObj, field), Kv_READONLY, nullptr}
#define KV_CODE_OBJ(field) {#field, Kv_T_OBJREF, offsetof(KvCodeObj, field), Kv_READONLY, nullptr}
KvMemberEntry codeMembers[] = {
    KV_CODE_INT(co_argcount),    KV_CODE_INT(co_posonlyargcount), KV_CODE_INT(co_kwonlyargcount),
    KV_CODE_INT(co_stacksize),   KV_CODE_INT(co_flags),           KV_CODE_INT(co_nlocals),
    KV_CODE_OBJ(co_consts),      KV_CODE_OBJ(co_names),           KV_CODE_OBJ(co_filename),
    KV_CODE_OBJ(co_name),        KV_CODE_OBJ(co_qualname),        KV_CODE_INT(co_firstlineno),
    KV_CODE_OBJ(co_linetable),   KV_CODE_OBJ(co_exceptiontable),
    {nullptr, 0, 0, 0, nullptr},
};
#undef KV_CODE_INT
#undef KV_CODE_OBJ

// ---- methods ----

KvObject *codeSizeof(KvObject *self, KvObject *) {
    KvCodeObj *co = asCode(self);
    // Header plus 2 bytes per unit, rounded up to a multiple of 8: a sum of 210 becomes 217 and,
    // with the low three bits cleared, 216. Extra slots add 8 bytes plus 8 per slot, so three of
    // them add 32.
    Kv_ssize_t size = (static_cast<Kv_ssize_t>(offsetof(KvCodeObj, co_code_adaptive)) + 2 * codeUnitCount(co) + 7) & ~Kv_ssize_t{7};
    if (auto *extra = static_cast<KvCodeExtraSlots *>(co->co_extra_slots)) size += 8 + 8 * extra->count;
    return KvLong_FromSsize_t(size);
}

KvObject *varnameFromOparg(KvObject *self, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"oparg", nullptr};
    // The index is taken as an object and narrowed here so that an overflow reports the C int
    // range, which the generic "i" conversion words in terms of a C long.
    KvObject *arg;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_varname_from_oparg", kwlist, &arg)) return nullptr;
    int oparg = KvLong_AsInt(arg);
    // -1 is also a valid conversion result, so only a pending exception marks failure; a plain -1
    // goes on to the range check and gives IndexError.
    if (oparg == -1 && KvErr_Occurred()) return nullptr;
    KvObject *names = asCode(self)->co_localsplusnames;
    if (oparg < 0 || oparg >= KvTuple_GET_SIZE(names)) {
        KvErr_SetString(KvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return Kv_NewRef(KvTuple_GET_ITEM(names, oparg));
}

KvObject *codeReplace(KvObject *self, KvObject *args, KvObject *kwargs) {
    KvCodeObj *co = asCode(self);
    static const char *const kwlist[] = {"co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
                                         "co_stacksize", "co_flags", "co_firstlineno", "co_code", "co_consts",
                                         "co_names", "co_varnames", "co_freevars", "co_cellvars", "co_filename",
                                         "co_name", "co_qualname", "co_linetable", "co_exceptiontable", nullptr};
    // Each variable starts with the current value and the parser overwrites only those whose
    // keyword was given, so an omitted field carries over.
    int argcount = co->co_argcount, posonly = co->co_posonlyargcount, kwonly = co->co_kwonlyargcount,
        nlocals = co->co_nlocals, stacksize = co->co_stacksize, flags = co->co_flags,
        firstlineno = co->co_firstlineno;
    // These four come from getter calls rather than straight from fields, so Refs hold them until
    // the new object is made. The other defaults are borrowed from co.
    Ref codeDefault(KvCode_GetCode(co));
    Ref varDefault(KvCode_GetVarnames(co));
    Ref freeDefault(KvCode_GetFreevars(co));
    Ref cellDefault(KvCode_GetCellvars(co));
    if (!codeDefault || !varDefault || !freeDefault || !cellDefault) return nullptr;
    KvObject *code = codeDefault.get(), *consts = co->co_consts, *names = co->co_names, *varnames = varDefault.get(),
             *freevars = freeDefault.get(), *cellvars = cellDefault.get(), *filename = co->co_filename,
             *name = co->co_name, *qualname = co->co_qualname, *linetable = co->co_linetable,
             *exceptiontable = co->co_exceptiontable;
    // All arguments are optional and keyword-only (|$). Seven ints and then eleven objects have to
    // stay in the same order as kwlist and the pointer list; a field inserted in one place alone
    // would land in the wrong variable.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|$iiiiiiiOOOOOOOOOOO:replace", kwlist, &argcount, &posonly,
                                     &kwonly, &nlocals, &stacksize, &flags, &firstlineno, &code, &consts, &names,
                                     &varnames, &freevars, &cellvars, &filename, &name, &qualname, &linetable,
                                     &exceptiontable))
        return nullptr;
    // The object fields are checked here rather than by the parser so that a wrong type names
    // the keyword the caller wrote, not a position the caller never used.
    const struct {
        KvObject *value;
        KvTypeObject *type;
        const char *argument;
    } fields[] = {{code, &KvBytes_Type, "argument 'co_code'"},
                  {consts, &KvTuple_Type, "argument 'co_consts'"},
                  {names, &KvTuple_Type, "argument 'co_names'"},
                  {varnames, &KvTuple_Type, "argument 'co_varnames'"},
                  {freevars, &KvTuple_Type, "argument 'co_freevars'"},
                  {cellvars, &KvTuple_Type, "argument 'co_cellvars'"},
                  {filename, &KvUnicode_Type, "argument 'co_filename'"},
                  {name, &KvUnicode_Type, "argument 'co_name'"},
                  {qualname, &KvUnicode_Type, "argument 'co_qualname'"},
                  {linetable, &KvBytes_Type, "argument 'co_linetable'"},
                  {exceptiontable, &KvBytes_Type, "argument 'co_exceptiontable'"}};
    for (const auto &f : fields) {
        // Subclasses are accepted; the exact-type test just settles the usual case without a
        // subtype lookup.
        if (KV_TYPE(f.value) != f.type && !KvType_IsSubtype(KV_TYPE(f.value), f.type)) {
            _KvArg_BadArgument("replace", f.argument, f.type->tp_name, f.value);
            return nullptr;
        }
    }
    const struct {
        int value;
        const char *message;
    } checks[] = {{argcount, "co_argcount must be a positive integer"},
                  {posonly, "co_posonlyargcount must be a positive integer"},
                  {kwonly, "co_kwonlyargcount must be a positive integer"},
                  {nlocals, "co_nlocals must be a positive integer"},
                  {stacksize, "co_stacksize must be a positive integer"},
                  {flags, "co_flags must be a positive integer"},
                  {firstlineno, "co_firstlineno must be a positive integer"}};
    for (const auto &c : checks) {
        // Only values below zero raise; zero passes for all seven.
        if (c.value < 0) {
            KvErr_SetString(KvExc_ValueError, c.message);
            return nullptr;
        }
    }
    if (auditNew(code, filename, name, argcount, posonly, kwonly, nlocals, stacksize, flags) < 0) return nullptr;
    // Builds a whole new object and leaves self unchanged. With co_code omitted, the instructions
    // come from codeDefault, not from the stored adaptive units.
    return checkedCode(KvUnstable_Code_NewWithPosOnlyArgs(
        argcount, posonly, kwonly, nlocals, stacksize, flags, code, consts, names, varnames, freevars, cellvars,
        filename, name, qualname, firstlineno, linetable, exceptiontable));
}

// ---- co_branches ----

struct BranchIterator {
    KvObject ob_base;
    KvCodeObj *code;
    Kv_ssize_t unit;  // where the search resumes
};

void branchIterDealloc(KvObject *self) {
    Kv_XDECREF(reinterpret_cast<KvObject *>(reinterpret_cast<BranchIterator *>(self)->code));
    KvObject_Free(self);
}

KvObject *selfIter(KvObject *self) { return Kv_NewRef(self); }

KvObject *branchIterNext(KvObject *self) {
    auto *it = reinterpret_cast<BranchIterator *>(self);
    KvCodeObj *co = it->code;
    Kv_ssize_t n = codeUnitCount(co);
    uint32_t arg = 0;
    for (Kv_ssize_t i = it->unit; i < n;) {
        uint16_t u = baseCodeUnit(co, i);
        int op = u & 0xFF;
        // Prefix arguments accumulate one byte at a time: EXTENDED_ARG 1 followed by a jump with
        // argument 4 gives 260. Starting from 0 on each call loses nothing, because the search
        // resumes after a complete instruction and not between a prefix and its instruction.
        arg = (arg << 8) | (u >> 8);
        if (op == Op::EXTENDED_ARG) {
            ++i;
            continue;
        }
        // Jump distances count from the unit after the caches, so next is the base for the targets
        // below. Results are byte offsets, hence the factor 2 on units.
        Kv_ssize_t next = i + 1 + _KvOpcode_Caches[op];
        long a = static_cast<long>(arg);
        arg = 0;
        switch (op) {
            // With the jump at unit 10, one cache unit and argument 5, next is 12 and the result
            // is (20, 26, 34): the branch itself, the fall-through path, and the target at unit 12
            // + 5 = 17.
            case Op::POP_JUMP_IF_FALSE: case Op::POP_JUMP_IF_TRUE:
            case Op::POP_JUMP_IF_NONE: case Op::POP_JUMP_IF_NOT_NONE:
                // The left target skips the NOT_TAKEN that follows; so does the next search.
                it->unit = next + 1;
                return Kv_BuildValue("(nnn)", 2 * i, 2 * (next + 1), 2 * (next + a));
            // The right target lies two units, or 4 bytes, past the jump destination. At unit 4
            // with one cache unit and argument 10, next is 6 and the result is (8, 12, 36).
            case Op::FOR_ITER:
                it->unit = next;
                return Kv_BuildValue("(nnn)", 2 * i, 2 * next, 2 * (next + a) + 4);
            // The argument counts backwards here, and the branch is reported at that earlier unit
            // rather than at this instruction. At unit 20 with no cache units and argument 8, next
            // is 21 and the result is (26, 30, 42).
            case Op::END_ASYNC_FOR:
                it->unit = next;
                return Kv_BuildValue("(nnn)", 2 * (next - a), 2 * (next - a) + 4, 2 * next);
            default:
                i = next;
                break;
        }
    }
    // Storing n makes later calls fall through the loop at once. Null with no exception set is the
    // normal end of iteration.
    it->unit = n;
    return nullptr;
}

KvTypeObject branchIteratorType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "line_iterator",
    .tp_basicsize = sizeof(BranchIterator),
    .tp_dealloc = branchIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_iter = selfIter,
    .tp_iternext = branchIterNext,
};

KvObject *codeBranches(KvObject *self, KvObject *) {
    // The type is completed on the first call and the flag skips this step afterwards; on failure
    // no iterator is made.
    if (!(branchIteratorType.tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(&branchIteratorType) < 0) return nullptr;
    auto *it = KvObject_New(BranchIterator, &branchIteratorType);
    if (it == nullptr) return nullptr;
    it->code = reinterpret_cast<KvCodeObj *>(Kv_NewRef(self));
    it->unit = 0;
    return reinterpret_cast<KvObject *>(it);
}

constexpr int kKw = METH_ARGTUPLE | METH_KWARGS;

// replace and __replace__ share codeReplace, so both take the same keywords and behave alike. The
// all-null entry ends the table.
KvMethodEntry codeMethods[] = {
    {"__sizeof__", KV_CFUNC(codeSizeof), METH_ZEROARGS, nullptr},
    {"co_lines", KV_CFUNC(_KvCode_Lines), METH_ZEROARGS, nullptr},
    {"co_positions", KV_CFUNC(_KvCode_Positions), METH_ZEROARGS, nullptr},
    {"co_branches", KV_CFUNC(codeBranches), METH_ZEROARGS, nullptr},
    {"replace", KV_CFUNC(codeReplace), kKw,
     "replace($self, /, **changes)\n--\n\nReturn a copy of the code object with new values for the specified fields."},
    {"__replace__", KV_CFUNC(codeReplace), kKw, "__replace__($self, /, **changes)\n--\n\nThe same as replace()."},
    {"_varname_from_oparg", KV_CFUNC(varnameFromOparg), kKw,
     "_varname_from_oparg($self, /, oparg)\n--\n\n(internal-only) Return the local variable name for the given oparg."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

// Instances are variable-sized: the fixed part ends where co_code_adaptive begins and each item is
// one 2-byte code unit, the same layout codeSizeof adds up. tp_hash and tp_richcompare rest on the
// same fields and have to change together.
KvTypeObject KvCode_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "code",
    .tp_basicsize = offsetof(KvCodeObj, co_code_adaptive),
    .tp_itemsize = sizeof(uint16_t),
    .tp_dealloc = _KvCode_Dealloc,
    .tp_repr = kv::codeRepr,
    .tp_hash = kv::codeHash,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "code(argcount, posonlyargcount, kwonlyargcount, nlocals, stacksize,\n"
              "     flags, codestring, constants, names, varnames, filename, name,\n"
              "     qualname, firstlineno, linetable, exceptiontable, freevars=(),\n"
              "     cellvars=(), /)\n--\n\n"
              "Create a code object.  Not for the faint of heart.",
    .tp_richcompare = kv::codeRichCompare,
    .tp_weaklistoffset = offsetof(KvCodeObj, co_weakrefs),
    .tp_methods = kv::codeMethods,
    .tp_members = kv::codeMembers,
    .tp_getset = kv::codeGetSet,
    .tp_new = kv::codeNew,
};
