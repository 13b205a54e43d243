// Modules/builtins/bltin_exec.cpp: the builtins that turn source into code and run it — compile,
// eval, exec — and __build_class__, which the class statement calls. Parsing, compiling
// and running belong to other subsystems; these functions check their arguments, choose
// the namespaces and the compiler flags, and hand over.

#include "bltin_internal.h"
#include "cellobject.h"
#include "codeobject.h"
#include "internal/ast_objects.h"
#include "internal/ast_validate.h"
#include "internal/codecs.h"
#include "internal/compiler.h"
#include "internal/eval_entry.h"
#include "internal/eval_names.h"
#include "internal/getargs.h"
#include "internal/method_args.h"
#include "kvrun.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "internal/unicode.h"

#include <cstring>

using kv::Ref;

namespace {

// Turns the arguments of compile, eval, exec and the class statement into calls on the parser,
// compiler and evaluator. eval and exec share chooseNamespaces, which settles globals and locals
// and sees to the __builtins__ entry, then run a code object directly or read text through
// sourceText and runText. compile also reads text through sourceText, but sends a syntax tree to
// compileTree. buildClass resolves the written bases, picks the metaclass, gets a namespace, runs
// the class body in it and calls the metaclass. Ref locals drop their references on early returns,
// so error paths can simply return null.
constexpr int kStartSingle = 256;
constexpr int kStartFile = 257;
constexpr int kStartEval = 258;
constexpr int kStartSignature = 345;
constexpr int kOnlyAst = 0x0400;
constexpr int kSourceIsUtf8 = 0x0100;
constexpr int kFutureBits = 0x1FE0000;
// Applied to the flags as the caller gave them. It shares no bit with kFutureBits or kOnlyAst but
// does include kSourceIsUtf8, so that bit is set by this code and refused from a caller of
// compile().
constexpr uint32_t kRefusedFlags = 0xFE0109EFu;
constexpr int kDefaultFeatureVersion = 16;

using CompilerFlags = KvCompileFlags;

template <class... Args>
int audit(const char *event, const char *format, Args... args) {
    return KvSys_Audit(event, format, args...);
}

/// Future-feature bits of the calling frame's code, 0 without one.
int callerFutureFlags() {
    KvCompileFlags caller{};
    KvEval_MergeCompilerFlags(&caller);
    // The mask keeps other compiler flags of the calling code from leaking into the new
    // compilation.
    return caller.flags & kFutureBits;
}

/// Borrowed globals of the current frame (setting *fromFrame), the main globals, or null.
KvObject *defaultGlobals(bool *fromFrame) {
    *fromFrame = false;
    if (KvObject *g = KvEval_GetGlobals()) {
        *fromFrame = true;
        return g;
    }
    return _KvEval_MainGlobalsIfRunningMain();
}

// Tests for a subscript slot and nothing more, so a list or a str passes as well; isClassNamespace
// exists to be stricter.
bool isMapping(KvObject *o) {
    KvMappingSuite *m = KV_TYPE(o)->tp_as_map;
    return m != nullptr && m->mp_subscript != nullptr;
}

// A class body stores its names by key, so a namespace that indexes by position (a list,
// tuple, str, bytes, bytearray, or a type marked as a sequence) would fail at the first assignment
// with a message about indices; it is refused where __prepare__ returns it instead. A subclass
// of one of them whose __getitem__ is written in Kavrel decides for itself what a key is, so it
// is taken like any mapping; one that keeps the built-in method, inherited or named again,
// still indexes by position.
bool isClassNamespace(KvObject *o) {
    if (!isMapping(o)) return false;
    KvTypeObject *type = KV_TYPE(o);
    uint32_t flags = type->tp_flags;
    if (flags & Kv_TPFLAGS_MAPPING) return true;
    bool positional = KvByteArray_Check(o) ||
                      (flags & (Kv_TPFLAGS_SEQUENCE | Kv_TPFLAGS_LIST_SUBCLASS | Kv_TPFLAGS_TUPLE_SUBCLASS |
                                Kv_TPFLAGS_BYTES_SUBCLASS | Kv_TPFLAGS_UNICODE_SUBCLASS)) != 0;
    // A subclass's subscript slot dispatches by name even when the name finds the built-in
    // method, so the slot alone cannot tell; what the name finds can.
    if (!positional) return true;
    // An exact list stops here, as its slot is its own C function. For a subclass the slot is the
    // dispatcher and the lookup decides: a __getitem__ defined in the class body is a function and
    // is accepted, while an inherited one is a built-in descriptor and is refused.
    if (type->tp_as_map->mp_subscript != &_KvSlot_Subscript) return false;
    KvObject *getitem = _KvType_Lookup(type, _Kv_STR(__getitem__));  // borrowed; nothing runs before the test
    return getitem != nullptr && !KV_IS_TYPE(getitem, &KvMethodDescr_Type) &&
           !KV_IS_TYPE(getitem, &KvWrapperDescr_Type);
}

bool isGlobalsDict(KvObject *o) {
    return KvDict_Check(o) || KvFrozenDict_CheckExact(o) || KvType_IsSubtype(KV_TYPE(o), &KvFrozenDict_Type);
}

/// Gives globals a __builtins__ entry when it lacks one; 0 or -1.
int ensureBuiltins(KvObject *globals) {
    int has = KvDict_ContainsString(globals, "__builtins__");
    if (has != 0) return has < 0 ? -1 : 0;
    // Reached with the entry missing, so frozendict globals that already contain __builtins__ have
    // passed above and only those without it are refused.
    if (KvFrozenDict_CheckExact(globals) || !KvDict_Check(globals)) {
        KvErr_SetString(KvExc_TypeError, "cannot assign __builtins__ to frozendict globals");
        return -1;
    }
    KvObject *builtins = KvEval_GetBuiltins();
    if (builtins == nullptr) return KvErr_Occurred() ? -1 : 0;
    return KvDict_SetItemString(globals, "__builtins__", builtins);
}

/// Picks globals and locals for eval/exec (new references in *g and *l); 0 or -1.
int chooseNamespaces(bool isEval, KvObject *globals, KvObject *locals, Ref &g, Ref &l) {
    // eval checks locals before globals and exec after them, which decides the message when both
    // are wrong: eval('1', 5, 5) complains about locals, exec('1', 5, 5) about globals.
    if (isEval && locals != Kv_None && !isMapping(locals)) {
        KvErr_SetString(KvExc_TypeError, "locals must be a mapping");
        return -1;
    }
    bool fromFrame = false;
    if (globals == Kv_None) {
        KvObject *d = defaultGlobals(&fromFrame);
        if (d == nullptr) {
            // The lookup can fail with or without an error set, and an error that is already set
            // must not be replaced.
            if (!KvErr_Occurred()) {
                if (isEval)
                    KvErr_SetString(KvExc_TypeError, "eval must be given globals and locals when called without a frame");
                else
                    KvErr_SetString(KvExc_SystemError, "globals and locals cannot be NULL");
            }
            return -1;
        }
        g = Ref::borrow(d);
    } else if (!isGlobalsDict(globals)) {
        if (isEval)
            KvErr_SetString(KvExc_TypeError, isMapping(globals)
                                                 ? "globals must be a real dict or a frozendict; try eval(expr, {}, mapping)"
                                                 : "globals must be a dict or a frozendict");
        else
            KvErr_Format(KvExc_TypeError, "exec() globals must be a dict or a frozendict, not %T", globals);
        return -1;
    } else {
        g = Ref::borrow(globals);
    }
    if (!isEval && locals != Kv_None && !isMapping(locals)) {
        KvErr_Format(KvExc_TypeError, "locals must be a mapping or None, not %.100s", KV_TYPE(locals)->tp_name);
        return -1;
    }
    // Omitted locals follow the globals. With both omitted they come from the running frame, so
    // eval('x') in a function sees its local x; with globals given, or taken from main, the same
    // object serves as both.
    if (locals == Kv_None) {
        if (fromFrame) {
            l.reset(KvEval_GetFrameLocals());
            if (!l) return -1;
        } else {
            l = Ref::borrow(g.get());
        }
    } else {
        l = Ref::borrow(locals);
    }
    // Comes last because it may write to the caller's dict, which stays untouched if one of the
    // checks above fails.
    return ensureBuiltins(g.get());
}

/// UTF-8 source text of a str, bytes or buffer object (kept alive by *owner), or null.
const char *sourceText(KvObject *src, const char *funcname, const char *kinds, CompilerFlags *cf, Ref &owner) {
    // The returned text can point into the object that owner keeps, so callers must hold owner
    // until parsing is done.
    KvObject *o = nullptr;
    const char *text = _Kv_SourceTextFromObject(src, funcname, kinds, cf, &o);
    owner.reset(o);
    return text;
}

/// Parses and runs source text with a start symbol (the run-string entry of start-up).
KvObject *runText(const char *text, int start, KvObject *globals, KvObject *locals, CompilerFlags *cf) {
    Ref filename{KvUnicode_FromString("<string>")};
    if (!filename) return nullptr;
    return _KvRun_StringNamed(text, filename.get(), start, globals, locals, cf);
}

KvObject *evalCode(KvObject *code, KvObject *globals, KvObject *locals) { return KvEval_EvalCode(code, globals, locals); }

/// compile()'s mode: a str without NUL characters; 0 with the error set otherwise.
int checkMode(KvObject *arg) {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("compile", "argument 'mode'", "str", arg);
        return 0;
    }
    Kv_ssize_t size = 0;
    const char *text = KvUnicode_AsUTF8AndSize(arg, &size);
    if (text == nullptr) return 0;
    // strlen stops at the first NUL, so 'ex\0ec' gives 2 against a size of 5 and is refused
    // instead of being read as 'ex'.
    if (std::strlen(text) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return 0;
    }
    return 1;
}

/// compile() of a tree: converted, validated, then compiled or, for a tree result, prepared and
/// converted back. The arena goes in every case.
KvObject *compileTree(KvObject *source, KvObject *filename, int treeMode, CompilerFlags *cf, int optimize,
                      KvObject *module) {
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return nullptr;
    KvObject *result = nullptr;
    KvAstMod *mod = KvAST_ObjectToModule(source, arena, treeMode);
    if (mod != nullptr && _KvAST_CheckModule(mod)) {
        if (cf->flags & kOnlyAst) {
            int plainTree = (cf->flags & KvCF_OPTIMIZED_AST) == KvCF_ONLY_AST;
            if (_KvCompile_PrepareAst(mod, filename, cf, optimize, arena, plainTree, module) == 0)
                result = KvAST_ModuleToObject(mod);
        } else {
            result = _KvAST_Compile(mod, filename, cf, optimize, arena, module);
        }
    }
    // The tree lives in the arena, so the result has to be finished as ordinary objects before
    // this call. Failed conversion or validation also arrives here, with result still null.
    _KvArena_Free(arena);
    return result;
}

}  // namespace

namespace kv::bltin {

// Converts and checks the arguments, maps mode to a start symbol for text and a number for trees,
// then branches on the source: a tree goes to compileTree, anything else is read as text.
KvObject *compile(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"source",   "filename", "mode",   "flags", "dont_inherit",
                                         "optimize", "module",   "_feature_version", nullptr};
    static _KvArg_Parser parser = {nullptr, kwlist, "compile", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *a[8];
    // Three arguments are required and at most six may be positional, so module and
    // _feature_version are given by keyword. Omitted ones are null in a, which is why a[3] to a[7]
    // are tested before use.
    if (!kv::unpackArgs(args, nargs, kwnames, &parser, 3, 6, a)) return nullptr;
    // Every argument is converted here, in parameter order, so that a bad argument is
    // reported before any of the checks below looks at the others.
    KvObject *source = a[0], *mode = a[2], *module = a[6] ? a[6] : Kv_None;
    KvObject *decoded = nullptr;
    if (!KvUnicode_FSDecoder(a[1], &decoded)) return nullptr;
    Ref filenameStr{decoded};
    if (!checkMode(mode)) return nullptr;
    int flags = 0, dontInherit = 0, optimize = -1, featureVersion = -1;
    if (a[3] && !_KvArg_IntConverter(a[3], &flags)) return nullptr;
    if (a[4] && (dontInherit = KvObject_IsTrue(a[4])) < 0) return nullptr;
    if (a[5] && !_KvArg_IntConverter(a[5], &optimize)) return nullptr;
    if (a[7] && !_KvArg_IntConverter(a[7], &featureVersion)) return nullptr;
    CompilerFlags cf{flags | kSourceIsUtf8, kDefaultFeatureVersion};
    // A feature version counts solely when a tree is asked for and the number is not negative;
    // otherwise the default stays, without an error.
    if ((flags & kOnlyAst) && featureVersion >= 0) cf.feature_version = featureVersion;
    // Tests flags and not cf.flags, because cf.flags already contains kSourceIsUtf8, one of the
    // refused bits, and would fail on each call.
    if (static_cast<uint32_t>(flags) & kRefusedFlags) {
        KvErr_SetString(KvExc_ValueError, "compile(): unrecognised flags");
        return nullptr;
    }
    if (optimize < -1 || optimize > 2) {
        KvErr_SetString(KvExc_ValueError, "compile(): invalid optimize value");
        return nullptr;
    }
    if (module != Kv_None && !KvUnicode_Check(module)) {
        KvErr_Format(KvExc_TypeError, "compile() argument 'module' must be str or None, not %T", module);
        return nullptr;
    }
    if (!dontInherit) cf.flags |= callerFutureFlags();
    int start, treeMode;
    if (KvUnicode_EqualToUTF8(mode, "exec")) {
        start = kStartFile;
        treeMode = 0;
    } else if (KvUnicode_EqualToUTF8(mode, "eval")) {
        start = kStartEval;
        treeMode = 1;
    } else if (KvUnicode_EqualToUTF8(mode, "single")) {
        start = kStartSingle;
        treeMode = 2;
    } else if (KvUnicode_EqualToUTF8(mode, "func_type")) {
        // This mode is accepted for tree output alone, which is why the unknown-mode message below
        // mentions it just when kOnlyAst is set.
        if (!(flags & kOnlyAst)) {
            KvErr_SetString(KvExc_ValueError, "compile() mode 'func_type' requires flag KvCF_ONLY_AST");
            return nullptr;
        }
        start = kStartSignature;
        treeMode = 3;
    } else {
        KvErr_SetString(KvExc_ValueError, (flags & kOnlyAst)
                                              ? "compile() mode must be 'exec', 'eval', 'single' or 'func_type'"
                                              : "compile() mode must be 'exec', 'eval' or 'single'");
        return nullptr;
    }
    // Negative is an error, nonzero a tree, and 0 anything else, which is then left to sourceText
    // to accept or refuse.
    int node = KvAST_IsNode(source);
    if (node < 0) return nullptr;
    if (node) return compileTree(source, filenameStr.get(), treeMode, &cf, optimize, module == Kv_None ? nullptr : module);
    Ref owner;
    const char *text = sourceText(source, "compile", "string, bytes or AST", &cf, owner);
    if (text == nullptr) return nullptr;
    return _Kv_CompileSourceWithModule(text, filenameStr.get(), start, &cf, optimize, module == Kv_None ? nullptr : module);
}

// A code object runs directly, and text is parsed as a single expression. The namespaces are
// settled first, so bad globals are reported before a bad source. The empty name in kwlist makes
// the source positional-only.
KvObject *eval(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"", "globals", "locals", nullptr};
    KvObject *source = nullptr, *globals = Kv_None, *locals = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|OO:eval", kwlist, &source, &globals, &locals))
        return nullptr;
    Ref g, l;
    if (chooseNamespaces(true, globals, locals, g, l) < 0) return nullptr;
    if (KvCode_Check(source)) {
        if (audit("exec", "O", source) < 0) return nullptr;
        // eval has no closure parameter, so there is nowhere to take the cells from that free
        // variables need; exec accepts such code.
        if (reinterpret_cast<KvCodeObj *>(source)->co_freecount > 0) {
            KvErr_SetString(KvExc_TypeError, "code object passed to eval() may not contain free variables");
            return nullptr;
        }
        return evalCode(source, g.get(), l.get());
    }
    CompilerFlags cf{kSourceIsUtf8, kDefaultFeatureVersion};
    Ref owner;
    const char *text = sourceText(source, "eval", "string, bytes or code", &cf, owner);
    // The loop below steps over leading spaces and tabs, which the tokenizer would take for
    // indentation: eval('  1+2') parses '1+2'. Just the pointer moves; owner still holds the
    // buffer.
    if (text == nullptr) return nullptr;
    while (*text == ' ' || *text == '\t') text++;
    cf.flags |= callerFutureFlags();
    return runText(text, kStartEval, g.get(), l.get(), &cf);
}

// Works like eval but parses a whole module, accepts a closure by keyword and discards the result,
// so success returns None.
KvObject *exec(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const kwlist[] = {"", "globals", "locals", "closure", nullptr};
    KvObject *source = nullptr, *globals = Kv_None, *locals = Kv_None, *closure = Kv_None;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "O|OO$O:exec", kwlist, &source, &globals, &locals,
                                     &closure))
        return nullptr;
    Ref g, l;
    if (chooseNamespaces(false, globals, locals, g, l) < 0) return nullptr;
    if (closure == Kv_None) closure = nullptr;
    Ref result;
    if (KvCode_Check(source)) {
        Kv_ssize_t nfree = reinterpret_cast<KvCodeObj *>(source)->co_freecount;
        if (nfree > 0) {
            // The closure must be an exact tuple of cells, one per free variable. With nfree 2, a
            // tuple of one cell, a list of two cells and a tuple holding a plain int all fail. The
            // loop reads items only while ok holds, so type and length are settled first.
            bool ok = closure != nullptr && KvTuple_CheckExact(closure) && KvTuple_GET_SIZE(closure) == nfree;
            for (Kv_ssize_t i = 0; ok && i < nfree; i++) ok = KvCell_Check(KvTuple_GET_ITEM(closure, i));
            if (!ok) {
                KvErr_Format(KvExc_TypeError, "code object requires a closure of exactly length %zd", nfree);
                return nullptr;
            }
        } else if (closure != nullptr) {
            KvErr_SetString(KvExc_TypeError, "cannot use a closure with this code object");
            return nullptr;
        }
        if (audit("exec", "O", source) < 0) return nullptr;
        if (closure == nullptr) {
            result.reset(evalCode(source, g.get(), l.get()));
        } else {
            result.reset(KvEval_EvalCodeEx(source, g.get(), l.get(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, closure));
        }
    } else {
        if (closure != nullptr) {
            KvErr_SetString(KvExc_TypeError, "closure can only be used when source is a code object");
            return nullptr;
        }
        CompilerFlags cf{kSourceIsUtf8, kDefaultFeatureVersion};
        Ref owner;
        const char *text = sourceText(source, "exec", "string, bytes or code", &cf, owner);
        if (text == nullptr) return nullptr;
        cf.flags |= callerFutureFlags();
        result.reset(runText(text, kStartFile, g.get(), l.get(), &cf));
    }
    if (!result) return nullptr;
    Kv_RETURN_NONE;
}

}  // namespace kv::bltin

// Replaces bases that are not types by the entries their __mro_entries__ returns. Ownership
// differs by outcome: if nothing was replaced, written comes back without a new reference,
// otherwise the tuple is new and belongs to the caller.
extern "C" KvObject *_KvBuiltins_ResolveMroEntries(KvObject *written, KvObject *const *bases, Kv_ssize_t n) noexcept {
    Ref list;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *base = bases[i];
        if (KvType_Check(base)) {
            // list stays null until a base is replaced, so ordinary classes build no list; after
            // that, unchanged bases must be appended to keep their place.
            if (list && KvList_Append(list.get(), base) < 0) return nullptr;
            continue;
        }
        KvObject *meth = nullptr;
        KvObject *name = KvUnicode_InternFromString("__mro_entries__");
        if (name == nullptr) return nullptr;
        int found = KvObject_GetOptionalAttr(base, name, &meth);
        Kv_DECREF(name);
        if (found < 0) return nullptr;
        if (found == 0) {
            if (list && KvList_Append(list.get(), base) < 0) return nullptr;
            continue;
        }
        Ref method{meth};
        Ref entries{KvObject_CallOneArg(meth, written)};
        if (!entries) return nullptr;
        if (!KvTuple_Check(entries.get())) {
            KvErr_SetString(KvExc_TypeError, "__mro_entries__ must return a tuple");
            return nullptr;
        }
        // At the first replacement the bases already passed are copied in. For bases (A, g, B)
        // where g yields (C, D), the list becomes A, then C and D, then B in the next round. An
        // empty tuple simply removes the base.
        if (!list) {
            list.reset(KvList_New(0));
            if (!list) return nullptr;
            for (Kv_ssize_t j = 0; j < i; j++)
                if (KvList_Append(list.get(), bases[j]) < 0) return nullptr;
        }
        for (Kv_ssize_t j = 0; j < KvTuple_GET_SIZE(entries.get()); j++)
            if (KvList_Append(list.get(), KvTuple_GET_ITEM(entries.get(), j)) < 0) return nullptr;
    }
    if (!list) return written;
    return KvList_AsTuple(list.get());
}

namespace kv::bltin {

// args holds the body function, the name and the bases, followed by the keyword values that
// kwnames names. User code can run at several steps, in this order: resolving the bases,
// __prepare__, the class body, and the metaclass call.
KvObject *buildClass(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs < 2) {
        KvErr_SetString(KvExc_TypeError, "__build_class__: not enough arguments");
        return nullptr;
    }
    KvObject *func = args[0];
    if (!KvFunction_Check(func)) {
        KvErr_SetString(KvExc_TypeError, "__build_class__: func must be a function");
        return nullptr;
    }
    KvObject *name = args[1];
    if (!KvUnicode_Check(name)) {
        KvErr_SetString(KvExc_TypeError, "__build_class__: name is not a string");
        return nullptr;
    }
    Ref written{KvTuple_New(nargs - 2)};
    if (!written) return nullptr;
    for (Kv_ssize_t i = 2; i < nargs; i++) KvTuple_SET_ITEM(written.get(), i - 2, Kv_NEWREF(args[i]));
    KvObject *resolvedRaw = _KvBuiltins_ResolveMroEntries(written.get(), args + 2, nargs - 2);
    if (resolvedRaw == nullptr) return nullptr;
    // Evens out the two ownership cases of the resolver, so that resolved can release its tuple
    // either way.
    Ref resolved{resolvedRaw == written.get() ? Kv_NEWREF(resolvedRaw) : resolvedRaw};

    Ref kwds, meta;
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0) {
        kwds.reset(_KvStack_AsDict(args + nargs, kwnames));
        if (!kwds) return nullptr;
        KvObject *m = nullptr;
        // Popping takes metaclass out of kwds, since the same dict is passed on to __prepare__ and
        // to the metaclass call, which get just the remaining keywords.
        if (KvDict_PopString(kwds.get(), "metaclass", &m) < 0) return nullptr;
        if (m != nullptr) {
            meta.reset(m);
        }
    }
    bool metaIsType = true;
    if (!meta) {
        KvObject *candidate = KvTuple_GET_SIZE(resolved.get()) > 0
                                  ? reinterpret_cast<KvObject *>(KV_TYPE(KvTuple_GET_ITEM(resolved.get(), 0)))
                                  : reinterpret_cast<KvObject *>(&KvType_Type);
        meta = Ref::borrow(candidate);
    } else {
        metaIsType = KvType_Check(meta.get());
    }
    // A metaclass that is not a type, such as a plain function, is used as given. For a type, the
    // bases can call for a different one, and a conflict ends in the null check.
    if (metaIsType) {
        KvTypeObject *winner =
            _KvType_PickMetaclass(reinterpret_cast<KvTypeObject *>(meta.get()), resolved.get());
        if (winner == nullptr) return nullptr;
        meta = Ref::borrow(reinterpret_cast<KvObject *>(winner));
    }

    KvObject *prep = nullptr;
    KvObject *prepName = KvUnicode_InternFromString("__prepare__");
    if (prepName == nullptr) return nullptr;
    int found = KvObject_GetOptionalAttr(meta.get(), prepName, &prep);
    Kv_DECREF(prepName);
    if (found < 0) return nullptr;
    Ref ns;
    if (found) {
        Ref prepare{prep};
        Ref pargs{KvTuple_Pack(2, name, resolved.get())};
        if (!pargs) return nullptr;
        ns.reset(KvObject_Call(prepare.get(), pargs.get(), kwds.get()));
    } else {
        ns.reset(KvDict_New());
    }
    if (!ns) return nullptr;
    if (!isClassNamespace(ns.get())) {
        KvErr_Format(KvExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     KvType_Check(meta.get()) ? reinterpret_cast<KvTypeObject *>(meta.get())->tp_name : "<metaclass>",
                     KV_TYPE(ns.get())->tp_name);
        return nullptr;
    }
    // The body runs with ns as its locals and its return value is kept: a cell here is the one
    // behind __class__, which is verified once the class exists.
    Ref cell{_KvEval_RunFunctionVector(_KvThreadState_GET(), func, ns.get(), nullptr, 0, nullptr)};
    if (!cell) return nullptr;
    // The two tuples differ by identity exactly when a base was replaced. The entry is set after
    // the body has run, so it overrides a value the body stored under that name.
    if (resolved.get() != written.get() && KvMapping_SetItemString(ns.get(), "__orig_bases__", written.get()) < 0)
        return nullptr;
    Ref margs{KvTuple_Pack(3, name, resolved.get(), ns.get())};
    if (!margs) return nullptr;
    Ref cls{KvObject_Call(meta.get(), margs.get(), kwds.get())};
    if (!cls) return nullptr;
    // Methods that use __class__ or super() read this cell, so it must hold the very class being
    // returned. The test is skipped if the metaclass returned something other than a type or the
    // body returned no cell.
    if (KvType_Check(cls.get()) && KvCell_Check(cell.get())) {
        Ref content{KvCell_Get(cell.get())};
        if (!content) {
            KvErr_Format(KvExc_RuntimeError,
                         "__class__ not set defining %.200R as %.200R. Was __classcell__ propagated to type.__new__?",
                         name, cls.get());
            return nullptr;
        }
        if (content.get() != cls.get()) {
            KvErr_Format(KvExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", content.get(), name,
                         cls.get());
            return nullptr;
        }
    }
    return cls.release();
}

}  // namespace kv::bltin
