// Modules/_internalprobe/compiler.cpp: the compiler's stages one at a time (docstring cleaning,
// code generation, flow-graph optimisation, assembly) and looks into code objects and frames.
#include "internalprobe.h"

#include "compile.h"
#include "internal/code.h"
#include "internal/flowgraph.h"
#include "internal/frame.h"
#include "internal/frameobject.h"
#include "internal/instruction_sequence.h"
#include "internal/state.h"

#include <string_view>

using namespace kv::internalprobe;

namespace {

// Takes exactly one argument, by position or as doc, since the minimum and maximum given to the
// unpacker are both 1. A wrong count or an unknown keyword leaves argv null with the error already
// set, so the wrapper just returns.
KvObject *compilerCleandoc(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"doc", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "compiler_cleandoc", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1];
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    // The cleaner is handed a str only. Other types end here with a TypeError that names the
    // function and the argument.
    if (!KvUnicode_Check(argv[0])) {
        _KvArg_BadArgument("compiler_cleandoc", "argument 'doc'", "str", argv[0]);
        return nullptr;
    }
    return _KvCompile_CleanDoc(argv[0]);
}

// A null from the constructor goes through the cast unchanged, so a failed allocation reaches the
// caller as an ordinary error.
KvObject *newInstructionSequence(KvObject *, KvObject *) noexcept {
    return reinterpret_cast<KvObject *>(_KvInstructionSequence_New());
}

KvObject *compilerCodegen(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"ast", "filename", "optimize", "compile_mode", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "compiler_codegen", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    // Zeroed so that an omitted compile_mode leaves a null in the fourth slot when the arguments
    // are gathered here.
    KvObject *buf[4] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 3, 4, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    int optimize = KvLong_AsInt(argv[2]);
    // -1 is both a value a caller may pass and the conversion's error mark. Only a pending
    // exception tells them apart, so a plain optimize=-1 goes on to the code generator.
    if (optimize == -1 && KvErr_Occurred()) return nullptr;
    int mode = 0;
    // Counts positional and keyword arguments together. Three positional ones plus compile_mode=1
    // give 3 + 1 = 4, while two positional ones plus optimize=0 give 2 + 1 = 3 and leave mode at
    // 0.
    Kv_ssize_t total = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    // The count must be tested before argv[3] is read: with three positional arguments argv may be
    // the caller's own array, which has no fourth entry.
    if (total > 3 && argv[3] != nullptr) {
        mode = KvLong_AsInt(argv[3]);
        if (mode == -1 && KvErr_Occurred()) return nullptr;
    }
    // The ast and the filename are passed on without a type check of their own, and the result,
    // null included, is returned as it comes.
    return _KvCompile_CodeGen(argv[0], argv[1], nullptr, optimize, mode);
}

// All three arguments are required, by position or keyword. Only nlocals is converted here; the
// instruction list and the constants go to the optimiser as received.
KvObject *optimizeCfg(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"instructions", "consts", "nlocals", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "optimize_cfg", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3];
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 3, 3, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    int nlocals = KvLong_AsInt(argv[2]);
    // The same test as for optimize above: -1 counts as a failure only when an exception is
    // pending.
    if (nlocals == -1 && KvErr_Occurred()) return nullptr;
    return _KvCompile_OptimizeCfg(argv[0], argv[1], nlocals);
}

// The unit's metadata as the assembler reads it. Entries the assembler would trip over later
// (or, for a count, read as a garbage size) are refused here with a plain error naming the key.
bool checkUnitMetadata(KvObject *metadata) noexcept {
    // Has to come first, because the lookups below treat metadata as a dict. Whenever this
    // function returns false an exception is set, so its caller only has to return null.
    if (!KvDict_Check(metadata)) {
        KvErr_Format(KvExc_TypeError, "metadata must be a dict, not %.200s", Kv_TYPE(metadata)->tp_name);
        return false;
    }
    // Fetches a required entry as a borrowed reference, which is why none of the loops below
    // releases it. A null result comes with an exception set: a missing key gets a KeyError here,
    // while an error left by the lookup itself is kept.
    auto entry = [metadata](const char *key) noexcept -> KvObject * {
        KvObject *v = KvDict_GetItemString(metadata, key);
        if (v == nullptr && !KvErr_Occurred()) KvErr_Format(KvExc_KeyError, "metadata lacks '%s'", key);
        return v;
    };
    // The checks stop at the first bad entry, so metadata with several faults reports only the
    // first in the order of these lists.
    for (const char *key : {"name", "qualname"}) {
        KvObject *v = entry(key);
        if (v == nullptr) return false;
        if (!KvUnicode_Check(v)) {
            KvErr_Format(KvExc_TypeError, "metadata '%s' must be a str, not %.200s", key, Kv_TYPE(v)->tp_name);
            return false;
        }
    }
    // Only the container's type is checked. An empty dict passes, and the keys and values inside
    // are not looked at.
    for (const char *key : {"consts", "names", "varnames", "cellvars", "freevars"}) {
        KvObject *v = entry(key);
        if (v == nullptr) return false;
        if (!KvDict_Check(v)) {
            KvErr_Format(KvExc_TypeError, "metadata '%s' must be a dict, not %.200s", key, Kv_TYPE(v)->tp_name);
            return false;
        }
    }
    // Absent and None both mean no hidden fast locals.
    KvObject *hidden = KvDict_GetItemString(metadata, "fasthidden");
    // The plain lookup is used in place of entry, which would turn a missing key into a KeyError.
    // Here null without an exception just means the key is absent.
    if (hidden == nullptr && KvErr_Occurred()) return false;
    // The null test must stay in front, because the set check reads the object's type.
    if (hidden != nullptr && hidden != Kv_None && !KvSet_Check(hidden)) {
        KvErr_Format(KvExc_TypeError, "metadata 'fasthidden' must be a set or None, not %.200s",
                     Kv_TYPE(hidden)->tp_name);
        return false;
    }
    // The numbers are read as long long, so a value too wide for an int is still seen in full when
    // its range is tested.
    for (const char *key : {"argcount", "posonlyargcount", "kwonlyargcount", "firstlineno"}) {
        KvObject *v = entry(key);
        if (v == nullptr) return false;
        long long n = KvLong_AsLongLong(v);
        // A real -1 has no exception pending. It falls through to the next test and is reported as
        // "must be zero or more, not -1".
        if (n == -1 && KvErr_Occurred()) return false;
        if (n < 0) {
            KvErr_Format(KvExc_ValueError, "metadata '%s' must be zero or more, not %lld", key, n);
            return false;
        }
        // The line number must fit a signed 32-bit int: 2147483647 passes and 2147483648 raises
        // OverflowError. The string_view makes this a comparison of the key's text; comparing the
        // bare pointers would not be reliable.
        if (n > INT32_MAX && std::string_view(key) == "firstlineno") {
            KvErr_Format(KvExc_OverflowError, "metadata 'firstlineno' is too large: %lld", n);
            return false;
        }
    }
    return true;
}

// Callers give filename, instructions, metadata in that order, but the assembler takes the
// metadata first. The indexes in the last call do the reordering and must follow any change to the
// keyword list.
KvObject *assembleCodeObject(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"filename", "instructions", "metadata", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "assemble_code_object", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
    KvObject *buf[3];
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 3, 3, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    // Runs before the assembler sees anything, so a refused unit leaves no partly built code
    // object behind.
    if (!checkUnitMetadata(argv[2])) return nullptr;
    return _KvCompile_Assemble(argv[2], argv[0], argv[1]);
}

// Sets the TypeError itself, so callers return null straight away on false. It must run before a
// cast to KvCodeObj, since the cast checks nothing.
bool isCode(KvObject *o) noexcept {
    if (Kv_IS_TYPE(o, &KvCode_Type)) return true;
    KvErr_SetString(KvExc_TypeError, "argument must be a code object");
    return false;
}

// The helper's integer answer is turned into True or False; the code object is inspected and not
// run.
KvObject *codeReturnsOnlyNone(KvObject *, KvObject *code) noexcept {
    if (!isCode(code)) return nullptr;
    return KvBool_FromLong(_KvCode_ReturnsOnlyNone(reinterpret_cast<KvCodeObj *>(code)));
}

// Reads the size stored in the code object and does not work it out again.
KvObject *getCoFramesize(KvObject *, KvObject *code) noexcept {
    if (!isCode(code)) return nullptr;
    return KvLong_FromLong(reinterpret_cast<KvCodeObj *>(code)->co_framesize);
}

// Maps each local's name to the number of its kind. Two parallel tables are walked with one index:
// byte i of co_slotkinds describes name i of co_localsplusnames. Should a name occur twice, the
// later slot's kind replaces the earlier one.
KvObject *getCoLocalskinds(KvObject *, KvObject *arg) noexcept {
    if (!isCode(arg)) return nullptr;
    auto *code = reinterpret_cast<KvCodeObj *>(arg);
    KvObject *kinds = KvDict_New();
    if (kinds == nullptr) return nullptr;
    // Read as unsigned, so a kind with its top bit set comes out as a positive number: a byte of
    // 0x80 gives 128, not -128.
    const auto *bytes = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(code->co_slotkinds));
    for (int32_t i = 0; i < code->co_slotcount; ++i) {
        KvObject *kind = KvLong_FromLong(bytes[i]);
        // The dict takes its own reference to kind, so this function's reference is dropped on
        // both paths. On failure kind may be null, hence the null-tolerant release, and the
        // half-filled dict is dropped too.
        if (kind == nullptr || KvDict_SetItem(kinds, KvTuple_GET_ITEM(code->co_localsplusnames, i), kind) < 0) {
            Kv_XDECREF(kind);
            Kv_DECREF(kinds);
            return nullptr;
        }
        Kv_DECREF(kind);
    }
    return kinds;
}

// A function stands for its code, its globals and its builtins.
bool codeFromArg(KvObject **code, KvObject **globalsns, KvObject **builtinsns) noexcept {
    // Namespaces the caller gave win over the function's own, which only fill the gaps. The
    // pointers stored are borrowed from the function, so callers must not release them. For a bare
    // code object, namespaces that were not given stay null.
    if (Kv_IS_TYPE(*code, &KvFunction_Type)) {
        auto *fn = reinterpret_cast<KvFunctionObj *>(*code);
        if (*globalsns == nullptr) *globalsns = fn->func_globals;
        if (*builtinsns == nullptr) *builtinsns = fn->func_builtins;
        *code = fn->func_code;
    } else if (!Kv_IS_TYPE(*code, &KvCode_Type)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a code object or a function");
        return false;
    }
    return true;
}

// Builds {name: value, ...} from pairs; a dict value is stored as given. Takes the values.
KvObject *countsDict(std::initializer_list<std::pair<const char *, KvObject *>> items) noexcept {
    // A failure to create the dict is only recorded in ok. Returning at once would leak the
    // values, which this function has already taken over.
    KvObject *d = KvDict_New();
    bool ok = d != nullptr;
    // The loop runs to the end even after a failure, because each value must be released exactly
    // once whether or not it was stored.
    for (auto &[name, value] : items) {
        // Once ok is false nothing more is stored, so a null dict is never written to. A null
        // value means that the number or nested dict meant for this place could not be made, and
        // it makes the whole result null.
        if (ok && (value == nullptr || KvDict_SetItemString(d, name, value) < 0)) ok = false;
        Kv_XDECREF(value);
    }
    if (!ok) {
        Kv_XDECREF(d);
        return nullptr;
    }
    return d;
}

// Returns a new reference, or null on failure. Both may go straight into a countsDict list, which
// does the checking and the releasing.
KvObject *num(int32_t v) noexcept { return KvLong_FromLong(v); }

// Returns nested dicts of counts for the variables a code object uses. globalnames and attrnames
// may be any object at this point, whereas the two namespaces must be dicts if given.
KvObject *getCodeVarCounts(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"code", "globalnames", "attrnames", "globalsns", "builtinsns", nullptr};
    KvObject *code = nullptr, *globalnames = nullptr, *attrnames = nullptr, *globalsns = nullptr,
             *builtinsns = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OOO!O!:get_code_var_counts", keywords, &code, &globalnames,
                                     &attrnames, &KvDict_Type, &globalsns, &KvDict_Type, &builtinsns))
        return nullptr;
    if (!codeFromArg(&code, &globalsns, &builtinsns)) return nullptr;
    KvCodeVarCounts c{};
    // The order of the two calls matters: this one fills the struct from the code object, and the
    // next one receives the filled struct to set the unbound counts with the names and namespaces
    // given.
    _KvCode_GetVarCounts(reinterpret_cast<KvCodeObj *>(code), &c);
    if (_KvCode_SetUnboundVarCounts(_KvThreadState_GET(), reinterpret_cast<KvCodeObj *>(code), &c, globalnames,
                                    attrnames, globalsns, builtinsns) < 0)
        return nullptr;
    // The inner dicts are built first and handed to the outer ones, which take them over, so no
    // checks are needed in between. If cells fails, the locals call releases argsD and hidden and
    // returns null; the last call then releases unbound and returns null as well.
    KvObject *argsD = countsDict({{"total", num(c.args_total)}, {"numposonly", num(c.posonly)},
                                  {"numposorkw", num(c.posorkw)}, {"numkwonly", num(c.kwonly)},
                                  {"varargs", num(c.varargs)}, {"varkwargs", num(c.varkwargs)}});
    KvObject *cells = countsDict({{"total", num(c.cells_total)}, {"numargs", num(c.cells_args)},
                                  {"numothers", num(c.cells_other)}});
    KvObject *hidden = countsDict({{"total", num(c.hidden_total)}, {"numpure", num(c.hidden_purelocals)},
                                   {"numcells", num(c.hidden_cells)}});
    KvObject *locals = countsDict({{"total", num(c.locals_total)}, {"args", argsD}, {"numpure", num(c.purelocals)},
                                   {"cells", cells}, {"hidden", hidden}});
    KvObject *globals = countsDict({{"total", num(c.globals_total)}, {"numglobal", num(c.globals_numglobal)},
                                    {"numbuiltin", num(c.globals_numbuiltin)},
                                    {"numunknown", num(c.globals_numunknown)}});
    KvObject *unbound = countsDict({{"total", num(c.unbound_total)}, {"numattrs", num(c.numattrs)},
                                    {"numunknown", num(c.numunknown)}, {"globals", globals}});
    return countsDict({{"total", num(c.total)}, {"locals", locals}, {"numfree", num(c.numfree)},
                       {"unbound", unbound}});
}

// Takes no attrnames, and globalnames must be a set if given, unlike in getCodeVarCounts. Success
// gives None; a negative result from the verifier is passed on as its exception.
KvObject *verifyStatelessCode(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"code", "globalnames", "globalsns", "builtinsns", nullptr};
    KvObject *code = nullptr, *globalnames = nullptr, *globalsns = nullptr, *builtinsns = nullptr;
    // The parser's messages carry the name of the sibling probe, as the tests expect.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O!O!O!:get_code_var_counts", keywords, &code, &KvSet_Type,
                                     &globalnames, &KvDict_Type, &globalsns, &KvDict_Type, &builtinsns))
        return nullptr;
    // From here on code is a real code object, which the cast below relies on.
    if (!codeFromArg(&code, &globalsns, &builtinsns)) return nullptr;
    if (_KvCode_VerifyStateless(_KvThreadState_GET(), reinterpret_cast<KvCodeObj *>(code), globalnames, globalsns,
                                builtinsns) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

// Checks the type before the cast and sets the error itself. The three iframe probes below
// therefore pass a null on as their own null result without raising anything.
KvEvalFrame *frameOf(KvObject *o) noexcept {
    if (!Kv_IS_TYPE(o, &KvFrame_Type)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a frame");
        return nullptr;
    }
    return _KvFrameObject_GetFrame(reinterpret_cast<KvFrameObj *>(o));
}

// The accessor's result is returned directly, without taking or dropping a reference here.
KvObject *iframeGetcode(KvObject *, KvObject *frame) noexcept {
    KvEvalFrame *f = frameOf(frame);
    return f ? KvUnstable_InterpreterFrame_GetCode(f) : nullptr;
}

KvObject *iframeGetline(KvObject *, KvObject *frame) noexcept {
    KvEvalFrame *f = frameOf(frame);
    return f ? KvLong_FromLong(KvUnstable_InterpreterFrame_GetLine(f)) : nullptr;
}

// Gives the plain integer from the accessor, with no special treatment of negative values.
KvObject *iframeGetlasti(KvObject *, KvObject *frame) noexcept {
    KvEvalFrame *f = frameOf(frame);
    return f ? KvLong_FromLong(KvUnstable_InterpreterFrame_GetLasti(f)) : nullptr;
}

// The flags of an entry must match its function's signature: METH_VECTOR functions take an array,
// a count and the keyword names, METH_ARGTUPLE ones a tuple, and METH_ONEARG ones the object
// itself. KV_CFUNC casts hide a mismatch from the compiler. The null entry ends the table.
KvMethodEntry methods[] = {
    {"compiler_cleandoc", KV_CFUNC(compilerCleandoc), METH_VECTOR | METH_KWARGS,
     "compiler_cleandoc($module, /, doc)\n--\n\nC implementation of inspect.cleandoc()."},
    {"new_instruction_sequence", KV_CFUNC(newInstructionSequence), METH_ZEROARGS,
     "new_instruction_sequence($module, /)\n--\n\nReturn a new, empty InstructionSequence."},
    {"compiler_codegen", KV_CFUNC(compilerCodegen), METH_VECTOR | METH_KWARGS,
     "compiler_codegen($module, /, ast, filename, optimize, compile_mode=0)\n--\n\nApply compiler code "
     "generation to an AST.\n\nReturn (instruction_sequence, metadata).  metadata maps \"argcount\",\n"
     "\"posonlyargcount\", \"kwonlyargcount\" to ints and \"consts\" to the list of\nconstants in LOAD_CONST "
     "index order (for use with optimize_cfg)."},
    {"optimize_cfg", KV_CFUNC(optimizeCfg), METH_VECTOR | METH_KWARGS,
     "optimize_cfg($module, /, instructions, consts, nlocals)\n--\n\nApply compiler optimizations to an "
     "instruction list.\n\nconsts must be a list aligned with LOAD_CONST opargs (the \"consts\" entry\nfrom the "
     "metadata dict returned by compiler_codegen for the same unit)."},
    {"assemble_code_object", KV_CFUNC(assembleCodeObject), METH_VECTOR | METH_KWARGS,
     "assemble_code_object($module, /, filename, instructions, metadata)\n--\n\nCreate a code object for the "
     "given instructions."},
    {"iframe_getcode", KV_CFUNC(iframeGetcode), METH_ONEARG, nullptr},
    {"iframe_getline", KV_CFUNC(iframeGetline), METH_ONEARG, nullptr},
    {"iframe_getlasti", KV_CFUNC(iframeGetlasti), METH_ONEARG, nullptr},
    {"code_returns_only_none", KV_CFUNC(codeReturnsOnlyNone), METH_ONEARG, nullptr},
    {"get_co_framesize", KV_CFUNC(getCoFramesize), METH_ONEARG, nullptr},
    {"get_co_localskinds", KV_CFUNC(getCoLocalskinds), METH_ONEARG, nullptr},
    {"get_code_var_counts", KV_CFUNC(getCodeVarCounts), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"verify_stateless_code", KV_CFUNC(verifyStatelessCode), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table has internal linkage, so this accessor is the way to it from outside. The storage is
// static and the pointer stays valid for the whole run.
const KvMethodEntry *internalprobe_compiler_methods() noexcept { return methods; }
