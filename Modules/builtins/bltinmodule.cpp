// Modules/builtins/bltinmodule.cpp: the builtins module — its creation, its thin functions (attribute
// access, scope, identity, hashing, import) and its method table. The larger families live
// in bltin_iter.cpp, bltin_numeric.cpp, bltin_io.cpp and bltin_exec.cpp.

#include "bltinmodule.h"

#include "bltin_internal.h"
#include "internal/eval_names.h"
#include "internal/getargs.h"
#include "internal/import.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "internal/state.h"

using kv::Ref;

namespace kv::bltin {

// Defined in bltin_exec.cpp.
KvObject *buildClass(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *compile(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *eval(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *exec(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

namespace {

// For callers whose helper returned null, which may mean "nothing there" or "failed": a pending
// error is passed on, otherwise the result is None.
KvObject *noneUnlessError() {
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

// The order must match the slots that both import functions read from a[0] to a[4]; moving a name
// here would silently swap arguments.
const char *const kImportKeywords[] = {"name", "globals", "locals", "fromlist", "level", nullptr};

/// The five arguments of the two import functions, unpacked whole (counts and keywords are
/// refused before anything is converted), then the level converted; 0 with the error set.
int importArgs(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser, KvObject *(&a)[5],
               int *level) {
    // Between one and five arguments are accepted, so just name is required. An omitted one shows
    // up as a null slot, which the next test relies on.
    if (!kv::unpackArgs(args, nargs, kwnames, parser, 1, 5, a)) return 0;
    *level = 0;
    // An omitted level stays 0. Otherwise the converter's own status is returned, so a level that
    // is not an integer fails the whole call.
    return a[4] == nullptr || _KvArg_IntConverter(a[4], level);
}

KvObject *importFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // Each import function has its own parser because the parser carries the function name. It is
    // static, so one instance serves all calls.
    static _KvArg_Parser parser = {nullptr, kImportKeywords, "__import__", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *a[5];
    int level;
    if (!importArgs(args, nargs, kwnames, &parser, a, &level)) return nullptr;
    // Omitted arguments go on as null; unlike the lazy variant below, no defaults are filled in
    // here.
    KvObject *name = a[0], *globals = a[1], *locals = a[2], *fromlist = a[3];
    return KvImport_ImportModuleLevelObject(name, globals, locals, fromlist, level);
}

// Resolves globals, then the builtins dict found through them, before registering the import. The
// namespaces are settled now because the module itself is loaded later.
KvObject *lazyImportFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kImportKeywords, "__lazy_import__", nullptr, 0, 0, 0, 0, 0, nullptr,
                                   nullptr};
    KvObject *a[5];
    int level;
    if (!importArgs(args, nargs, kwnames, &parser, a, &level)) return nullptr;
    KvObject *name = a[0], *globals = a[1], *locals = a[2], *fromlist = a[3];
    // Without explicit globals those of the running frame are used, so a call with no frame has
    // nothing to fall back on and raises TypeError.
    if (globals == nullptr) {
        globals = KvEval_GetGlobals();
        if (globals == nullptr) {
            KvErr_SetString(KvExc_TypeError, "__lazy_import__() missing globals when called without a frame");
            return nullptr;
        }
    }
    // Explicit globals may be any object, and the dict lookup that follows needs a real dict.
    if (!KvDict_Check(globals)) {
        KvErr_Format(KvExc_TypeError, "expect dict for globals, got %T", globals);
        return nullptr;
    }
    KvObject *builtins = nullptr;
    // A negative status is a failed lookup with its error set, while success with builtins still
    // null means the key is absent, so that case sets its own error.
    if (KvDict_GetItemStringRef(globals, "__builtins__", &builtins) < 0) return nullptr;
    if (builtins == nullptr) {
        KvErr_SetString(KvExc_ValueError, "unable to get builtins for lazy import");
        return nullptr;
    }
    // The lookup gave a new reference; held owns it from here, so the returns below need no
    // explicit release.
    Ref held{builtins};
    // __builtins__ may be the module or its dict. The deferred import is given the dict, so a
    // module is unwrapped first.
    if (KvModule_Check(builtins)) {
        KvObject *dict = KvModule_GetDict(builtins);
        if (dict == nullptr) {
            KvErr_SetString(KvExc_AttributeError, "builtins module has no dict");
            return nullptr;
        }
        // The new reference to dict is taken before reset drops the module, so the dict survives
        // even if that was the module's last reference.
        held.reset(Kv_NEWREF(dict));
    }
    // Omitted locals become globals, as for code at module level.
    return _KvImport_DeferModuleImport(_KvThreadState_GET(), name, held.get(), globals, locals ? locals : globals, fromlist, level);
}

KvObject *breakpointFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The hook is looked up on each call, so replacing sys.breakpointhook takes effect at the next
    // breakpoint().
    Ref hook{sysAttr("breakpointhook")};
    if (!hook) return nullptr;
    // Auditing comes before the call, so an audit hook that raises keeps the breakpoint hook from
    // running.
    if (KvSys_Audit("builtins.breakpoint", "O", hook.get()) < 0) return nullptr;
    // The arguments are forwarded unparsed; keyword values already follow the positional ones in
    // args, which is the layout the vectorcall expects.
    return KvObject_Vectorcall(hook.get(), args, static_cast<size_t>(nargs), kwnames);
}

KvObject *asciiFn(KvObject *, KvObject *obj) noexcept { return KvObject_ASCII(obj); }

KvObject *callableFn(KvObject *, KvObject *obj) noexcept { return KvBool_FromLong(KvCallable_Check(obj)); }

KvObject *delattrFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("delattr", nargs, 2, 2)) return nullptr;
    // A null value asks KvObject_SetAttr to delete the attribute, so delattr and setattr share one
    // entry point.
    if (KvObject_SetAttr(args[0], args[1], nullptr) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *dirFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("dir", nargs, 0, 1)) return nullptr;
    // Null stands for "no argument", which keeps dir() distinct from dir(None).
    return KvObject_Dir(nargs ? args[0] : nullptr);
}

KvObject *formatFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("format", nargs, 1, 2)) return nullptr;
    // An omitted spec stays null; a supplied one must be a str, so format(x, None) is refused
    // here.
    KvObject *spec = nullptr;
    if (nargs == 2) {
        if (!KvUnicode_Check(args[1])) {
            _KvArg_BadArgument("format", "argument 2", "str", args[1]);
            return nullptr;
        }
        spec = args[1];
    }
    return KvObject_Format(args[0], spec);
}

KvObject *getattrFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("getattr", nargs, 2, 3)) return nullptr;
    // Without a default the plain lookup is used, so a missing attribute raises AttributeError.
    if (nargs == 2) return KvObject_GetAttr(args[0], args[1]);
    KvObject *value = nullptr;
    // A missing attribute leaves value null with no error set, and the default is returned. Other
    // failures give a negative status and are not hidden by the default.
    if (KvObject_GetOptionalAttr(args[0], args[1], &value) < 0) return nullptr;
    return value ? value : Kv_NEWREF(args[2]);
}

KvObject *globalsFn(KvObject *, KvObject *) noexcept {
    KvObject *g = KvEval_GetGlobals();
    // With no frame running, the globals of the main module are tried. Both calls give borrowed
    // pointers, hence the new reference on return.
    if (g == nullptr) g = _KvEval_MainGlobalsIfRunningMain();
    return g ? Kv_NEWREF(g) : noneUnlessError();
}

/// The current locals as the frame gives them, or null when no frame runs.
KvObject *frameLocals(bool *noFrame) {
    *noFrame = false;
    // The flag is separate from the result because a null with noFrame false means that fetching
    // the locals failed. Callers must return that null rather than try their fallback.
    if (KvEval_GetFrame() == nullptr) {
        *noFrame = true;
        return nullptr;
    }
    return KvEval_GetFrameLocals();
}

KvObject *localsFn(KvObject *module, KvObject *) noexcept {
    bool noFrame = false;
    KvObject *locals = frameLocals(&noFrame);
    // The frame's locals are already a new reference and go out as they are, null on failure
    // included. The fallback globals are borrowed and need one.
    if (!noFrame) return locals;
    KvObject *g = _KvEval_MainGlobalsIfRunningMain();
    return g ? Kv_NEWREF(g) : noneUnlessError();
}

KvObject *hasattrFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("hasattr", nargs, 2, 2)) return nullptr;
    KvObject *value = nullptr;
    // Just a missing attribute yields False; an error of another kind raised by the lookup is
    // passed on.
    int found = KvObject_GetOptionalAttr(args[0], args[1], &value);
    if (found < 0) return nullptr;
    // value is null when nothing was found, so the release must accept null.
    Kv_XDECREF(value);
    return KvBool_FromLong(found);
}

KvObject *hashFn(KvObject *, KvObject *obj) noexcept {
    Kv_hash_t h = KvObject_Hash(obj);
    // -1 is reserved for failure, so it is treated as an error without consulting the indicator.
    if (h == -1) return nullptr;
    return KvLong_FromSsize_t(h);
}

KvObject *idFn(KvObject *, KvObject *obj) noexcept {
    // The address is converted as unsigned, so an object high in memory does not get a negative
    // id.
    Ref id{KvLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(obj))};
    if (!id) return nullptr;
    // The audit event carries the computed number, not the object, so the number has to be built
    // first.
    if (KvSys_Audit("builtins.id", "O", id.get()) < 0) return nullptr;
    return id.release();
}

KvObject *isinstanceFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("isinstance", nargs, 2, 2)) return nullptr;
    // r is negative on error, otherwise 0 or 1. Testing for the error first keeps it from being
    // turned into True.
    int r = KvObject_IsInstance(args[0], args[1]);
    return r < 0 ? nullptr : KvBool_FromLong(r);
}

KvObject *issubclassFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("issubclass", nargs, 2, 2)) return nullptr;
    int r = KvObject_IsSubclass(args[0], args[1]);
    return r < 0 ? nullptr : KvBool_FromLong(r);
}

KvObject *lenFn(KvObject *, KvObject *obj) noexcept {
    Kv_ssize_t n = KvObject_Size(obj);
    // A negative size means the length call failed with its error set; an empty container gives 0
    // and takes the normal path.
    return n < 0 ? nullptr : KvLong_FromSsize_t(n);
}

KvObject *reprFn(KvObject *, KvObject *obj) noexcept { return KvObject_Repr(obj); }

KvObject *setattrFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("setattr", nargs, 3, 3)) return nullptr;
    if (KvObject_SetAttr(args[0], args[1], args[2]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *varsFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("vars", nargs, 0, 1)) return nullptr;
    if (nargs == 0) {
        // Follows the same steps as localsFn, except that having neither a frame nor main globals
        // raises SystemError here, where locals() returns None.
        bool noFrame = false;
        KvObject *locals = frameLocals(&noFrame);
        if (!noFrame) return locals;
        KvObject *g = _KvEval_MainGlobalsIfRunningMain();
        if (g != nullptr) return Kv_NEWREF(g);
        // An error raised while looking for the main globals is kept instead of being replaced by
        // the generic one below.
        if (KvErr_Occurred()) return nullptr;
        KvErr_SetString(KvExc_SystemError, "frame does not exist");
        return nullptr;
    }
    KvObject *dict = nullptr;
    KvObject *name = KvUnicode_InternFromString("__dict__");
    if (name == nullptr) return nullptr;
    int found = KvObject_GetOptionalAttr(args[0], name, &dict);
    // Released before found is tested, so the three outcomes below share one release.
    Kv_DECREF(name);
    if (found < 0) return nullptr;
    if (found == 0) {
        KvErr_SetString(KvExc_TypeError, "vars() argument must have __dict__ attribute");
        return nullptr;
    }
    // The reference from the lookup is handed straight to the caller. Its type is not checked, so
    // an object whose __dict__ is not a dict returns whatever that attribute holds.
    return dict;
}

// The static_cast makes a function with another parameter list fail to compile. It does not check
// the flags in the table entry, so macro and flags must be kept in step by hand: KV_VEC goes with
// METH_VECTOR.
#define KV_VEC(fn) KV_CFUNC(static_cast<KvObject *(*)(KvObject *, KvObject *const *, Kv_ssize_t)>(fn))
// For functions that also take kwnames; these entries must use kVecKw, or the function would be
// called without its fourth argument.
#define KV_VECKW(fn) \
    KV_CFUNC(static_cast<KvObject *(*)(KvObject *, KvObject *const *, Kv_ssize_t, KvObject *)>(fn))
// Serves both METH_ONEARG and METH_ZEROARGS, which share a signature; globalsFn and localsFn
// ignore the second parameter.
#define KV_ONE(fn) KV_CFUNC(static_cast<KvObject *(*)(KvObject *, KvObject *)>(fn))

constexpr int kVecKw = METH_VECTOR | METH_KWARGS;

// To add a builtin, choose the macro for its signature and the flags that go with it, and keep the
// entry above the null one, which marks the end of the table.
KvMethodEntry builtinMethods[] = {
    {"__build_class__", KV_VECKW(buildClass), kVecKw,
     "__build_class__(func, name, /, *bases, [metaclass], **kwds) -> class\n\n"
     "Internal helper function used by the class statement."},
    {"__import__", KV_VECKW(importFn), kVecKw,
     "__import__($module, name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
     "Import a module; the import statement calls this function."},
    {"__lazy_import__", KV_VECKW(lazyImportFn), kVecKw,
     "__lazy_import__($module, name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
     "Import a module on first use of the name it binds."},
    {"abs", KV_ONE(abs), METH_ONEARG, "abs($module, number, /)\n--\n\nReturn the absolute value of the argument."},
    {"all", KV_ONE(all), METH_ONEARG,
     "all($module, iterable, /)\n--\n\nReturn True if bool(x) is True for all values x in the iterable."},
    {"any", KV_ONE(any), METH_ONEARG,
     "any($module, iterable, /)\n--\n\nReturn True if bool(x) is True for any x in the iterable."},
    {"ascii", KV_ONE(asciiFn), METH_ONEARG,
     "ascii($module, obj, /)\n--\n\nReturn an ASCII-only representation of an object."},
    {"bin", KV_ONE(bin), METH_ONEARG, "bin($module, integer, /)\n--\n\nReturn the binary representation of an integer."},
    {"breakpoint", KV_VECKW(breakpointFn), kVecKw,
     "breakpoint($module, *args, **kws)\n--\n\nCall sys.breakpointhook(*args, **kws)."},
    {"callable", KV_ONE(callableFn), METH_ONEARG,
     "callable($module, obj, /)\n--\n\nReturn whether the object is callable."},
    {"chr", KV_ONE(chr), METH_ONEARG,
     "chr($module, i, /)\n--\n\nReturn a Unicode string of one character with ordinal i."},
    {"compile", KV_VECKW(compile), kVecKw,
     "compile($module, source, filename, mode, flags=0, dont_inherit=False, optimize=-1, *, module=None, "
     "_feature_version=-1)\n--\n\nCompile source into a code object or a syntax tree."},
    {"delattr", KV_VEC(delattrFn), METH_VECTOR,
     "delattr($module, obj, name, /)\n--\n\nDelete the named attribute from the given object."},
    {"dir", KV_VEC(dirFn), METH_VECTOR,
     "dir($module, object=<unrepresentable>, /)\n--\n\nReturn an alphabetised list of names."},
    {"divmod", KV_VEC(divmod), METH_VECTOR,
     "divmod($module, x, y, /)\n--\n\nReturn the tuple (x//y, x%y)."},
    {"eval", KV_VECKW(eval), kVecKw,
     "eval($module, source, /, globals=None, locals=None)\n--\n\nEvaluate the given source."},
    {"exec", KV_VECKW(exec), kVecKw,
     "exec($module, source, /, globals=None, locals=None, *, closure=None)\n--\n\nExecute the given source."},
    {"format", KV_VEC(formatFn), METH_VECTOR,
     "format($module, value, format_spec='', /)\n--\n\nReturn type(value).__format__(value, format_spec)."},
    {"getattr", KV_VEC(getattrFn), METH_VECTOR,
     "getattr(object, name[, default]) -> value\n\nGet a named attribute from an object."},
    {"globals", KV_ONE(globalsFn), METH_ZEROARGS,
     "globals($module, /)\n--\n\nReturn the dictionary of the current global namespace."},
    {"hasattr", KV_VEC(hasattrFn), METH_VECTOR,
     "hasattr($module, obj, name, /)\n--\n\nReturn whether the object has an attribute with the given name."},
    {"hash", KV_ONE(hashFn), METH_ONEARG, "hash($module, obj, /)\n--\n\nReturn the hash value of the object."},
    {"hex", KV_ONE(hex), METH_ONEARG,
     "hex($module, integer, /)\n--\n\nReturn the hexadecimal representation of an integer."},
    {"id", KV_ONE(idFn), METH_ONEARG, "id($module, obj, /)\n--\n\nReturn the identity of an object."},
    {"input", KV_VEC(input), METH_VECTOR,
     "input($module, prompt='', /)\n--\n\nRead a string from standard input."},
    {"isinstance", KV_VEC(isinstanceFn), METH_VECTOR,
     "isinstance($module, obj, class_or_tuple, /)\n--\n\nReturn whether an object is an instance of a class."},
    {"issubclass", KV_VEC(issubclassFn), METH_VECTOR,
     "issubclass($module, cls, class_or_tuple, /)\n--\n\nReturn whether cls derives from another class."},
    {"iter", KV_VECKW(iter), kVecKw,
     "iter($module, object, /, [stop_value], *, stop_exception=StopIteration)\n--\n\n"
     "Get an iterator from an object, or from a callable and a stop value."},
    {"len", KV_ONE(lenFn), METH_ONEARG, "len($module, obj, /)\n--\n\nReturn the number of items in a container."},
    {"locals", KV_ONE(localsFn), METH_ZEROARGS,
     "locals($module, /)\n--\n\nReturn a dictionary of the current local symbol table."},
    {"max", KV_VECKW(max), kVecKw,
     "max(iterable, *[, default=obj, key=func]) -> value\nmax(arg1, arg2, *args, *[, key=func]) -> value\n\n"
     "Return the largest item."},
    {"min", KV_VECKW(min), kVecKw,
     "min(iterable, *[, default=obj, key=func]) -> value\nmin(arg1, arg2, *args, *[, key=func]) -> value\n\n"
     "Return the smallest item."},
    {"next", KV_VEC(next), METH_VECTOR,
     "next(iterator[, default])\n\nReturn the next item from the iterator."},
    {"oct", KV_ONE(oct), METH_ONEARG, "oct($module, integer, /)\n--\n\nReturn the octal representation of an integer."},
    {"ord", KV_ONE(ord), METH_ONEARG,
     "ord($module, character, /)\n--\n\nReturn the ordinal value of a character."},
    {"pow", KV_VECKW(pow), kVecKw,
     "pow($module, base, exp, mod=None)\n--\n\nEquivalent to base**exp with 2 arguments or base**exp % mod with 3."},
    {"print", KV_VECKW(print), kVecKw,
     "print($module, *objects, sep=' ', end='\\n', file=None, flush=False)\n--\n\n"
     "Print the objects to the stream file, separated by sep and followed by end."},
    {"repr", KV_ONE(reprFn), METH_ONEARG,
     "repr($module, obj, /)\n--\n\nReturn the canonical string representation of the object."},
    {"round", KV_VECKW(round), kVecKw,
     "round($module, number, ndigits=None)\n--\n\nRound a number to a given precision in decimal digits."},
    {"setattr", KV_VEC(setattrFn), METH_VECTOR,
     "setattr($module, obj, name, value, /)\n--\n\nSet the named attribute on the given object to the value."},
    {"sorted", KV_VECKW(sorted), kVecKw,
     "sorted($module, iterable, /, *, key=None, reverse=False)\n--\n\n"
     "Return a new list containing all items from the iterable in ascending order."},
    {"sum", KV_VECKW(sum), kVecKw,
     "sum($module, iterable, /, start=0)\n--\n\nReturn the sum of a 'start' value plus an iterable of numbers."},
    {"vars", KV_VEC(varsFn), METH_VECTOR,
     "vars($module, object=<unrepresentable>, /)\n--\n\nWithout arguments, equivalent to locals()."},
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_VEC
#undef KV_VECKW
#undef KV_ONE

// This refers to builtinMethods by address, so both live in static storage and outlast any module
// made from them.
KvModuleDef builtinsModule = {
    KvModuleDef_HEAD_INIT,
    "builtins",
    "Built-in functions, types, exceptions, and other objects.\n\n"
    "This module provides direct access to all 'built-in' identifiers of Kavrel; for\n"
    "example, builtins.len is the full name for the built-in function len().",
    -1,
    builtinMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Gives a new reference, or null when the lookup fails; breakpointFn puts the result in a Ref at
// once.
KvObject *sysAttr(const char *name) noexcept { return KvSys_GetAttrString(name); }

}  // namespace kv::bltin

extern "C" {

// Builds the module from the method table, then adds the constants, the types and __debug__ to its
// dict. The Ref drops the partly filled module on an early return. interp may be null.
KvObject *_KvBuiltins_CreateModule(KvInterpreterState *interp) noexcept {
    Ref module{KvModule_Create2(&kv::bltin::builtinsModule, 1013)};
    if (!module) return nullptr;
    // The dict is borrowed from module, so it is valid here because module is held until the end.
    KvObject *dict = KvModule_GetDict(module.get());
    struct Entry {
        const char *name;
        KvObject *value;
    };
    auto t = [](KvTypeObject *type) { return reinterpret_cast<KvObject *>(type); };
    // The names are those scripts see and can differ from the C ones: int is KvLong_Type, str is
    // KvUnicode_Type and object is KvBaseObject_Type.
    const Entry entries[] = {
        {"None", Kv_None},
        {"Ellipsis", Kv_Ellipsis},
        {"NotImplemented", Kv_NotImplemented},
        {"False", Kv_False},
        {"True", Kv_True},
        {"bool", t(&KvBool_Type)},
        {"memoryview", t(&KvMemoryView_Type)},
        {"bytearray", t(&KvByteArray_Type)},
        {"bytes", t(&KvBytes_Type)},
        {"classmethod", t(&KvClassMethod_Type)},
        {"complex", t(&KvComplex_Type)},
        {"dict", t(&KvDict_Type)},
        {"enumerate", t(&KvEnum_Type)},
        {"filter", t(&KvFilter_Type)},
        {"float", t(&KvFloat_Type)},
        {"frozendict", t(&KvFrozenDict_Type)},
        {"frozenset", t(&KvFrozenSet_Type)},
        {"property", t(&KvProperty_Type)},
        {"int", t(&KvLong_Type)},
        {"list", t(&KvList_Type)},
        {"map", t(&KvMap_Type)},
        {"object", t(&KvBaseObject_Type)},
        {"range", t(&KvRange_Type)},
        {"reversed", t(&KvReversed_Type)},
        {"sentinel", t(&KvSentinel_Type)},
        {"set", t(&KvSet_Type)},
        {"slice", t(&KvSlice_Type)},
        {"staticmethod", t(&KvStaticMethod_Type)},
        {"str", t(&KvUnicode_Type)},
        {"super", t(&KvSuper_Type)},
        {"tuple", t(&KvTuple_Type)},
        {"type", t(&KvType_Type)},
        {"zip", t(&KvZip_Type)},
    };
    for (const Entry &e : entries) {
        if (KvDict_SetItemString(dict, e.name, e.value) < 0) return nullptr;
    }
    // The compiler folds the name to a constant from the same level, so the dictionary entry
    // must agree with it; without an interpreter (native tests) code runs unoptimised.
    bool debug = interp == nullptr || interp->config.optimization_level == 0;
    // Level 0 or a null interp stores True; level 1 or higher stores False.
    if (KvDict_SetItemString(dict, "__debug__", debug ? Kv_True : Kv_False) < 0) return nullptr;
    return module.release();
}

// Imports the frozen module, then copies the names in its __all__ into builtins. That argument
// must be the dict itself, not the module, as it goes straight to KvDict_SetItem.
int _KvBuiltins_InstallFrozenExtras(KvObject *builtins) noexcept {
    int found = KvImport_ImportFrozenModule("_kvbuiltins");
    if (found <= 0) {
        // Zero means the frozen module was not found, which may come without an error, so one is
        // set. A negative result already has its own.
        if (found == 0 && !KvErr_Occurred())
            KvErr_SetString(KvExc_ImportError, "frozen module _kvbuiltins not found");
        return -1;
    }
    // The import reports just a status, so the module object is fetched by name afterwards.
    Ref module{KvImport_AddModuleRef("_kvbuiltins")};
    if (!module) return -1;
    Ref all{KvObject_GetAttrString(module.get(), "__all__")};
    if (!all) return -1;
    Kv_ssize_t n = KvList_Size(all.get());
    // A negative size means the list could not be measured, so this must be tested before the loop
    // reads items directly.
    if (n < 0) return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // name is borrowed from the list, which all keeps alive through the loop, so it is not
        // released.
        KvObject *name = KvList_GET_ITEM(all.get(), i);
        Ref value{KvObject_GetAttr(module.get(), name)};
        // An existing builtin of the same name is replaced. If a later name fails, the ones
        // already copied stay in the dict, so the caller must treat -1 as a partial install.
        if (!value || KvDict_SetItem(builtins, name, value.get()) < 0) return -1;
    }
    return 0;
}

}  // extern "C"
