// Modules/_decimal/decimal_module.cpp: module execution (libmpdec set-up, types, exception
// classes, templates, constants and versions), the module state's life cycle and __getattr__.

#include <cstdio>
#include <cstring>
#include <mutex>

#include "decimal_internal.h"
#include "internal/module_slots.h"
#include "structseq.h"

namespace kv::decimal {

namespace {

// Builds the decimal module from a bare module object and takes it apart again. The init function
// at the end only hands moduleDef to the interpreter, which allocates a ModuleState for the module
// object and runs moduleExec on it. That function fills the state in dependency order: library
// hooks, int and float functions, types, exceptions, context templates, then constants. Objects
// such as the templates are held twice, as an owned reference in the state and as a module
// attribute, so rebinding the attribute leaves the state's object in place. A failing step returns
// -1 at once, and what was already stored is left for moduleClear to drop.
void ignoreTrap(mpd_context_t *) noexcept {}

// libmpdec's hooks and its minimum allocation are process-wide: written once, by the first
// execution in any interpreter, and never again while others may be computing.
std::once_flag libraryConfigured;

void configureLibrary() noexcept {
    std::call_once(libraryConfigured, [] {
        // libmpdec's default handler raises SIGFPE. With the empty handler a trapped condition
        // only shows up in a status word, which this module turns into an exception through
        // recordStatus.
        mpd_traphandler = ignoreTrap;
        // Coefficient memory comes from the interpreter's allocator, and mpd_callocfunc_em builds
        // its zeroed blocks on mpd_mallocfunc, so it draws on the same source. Buffers that
        // libmpdec returns go back through mpd_free.
        mpd_mallocfunc = KvMem_Malloc;
        mpd_reallocfunc = KvMem_Realloc;
        mpd_callocfunc = mpd_callocfunc_em;
        mpd_free = KvMem_Free;
        // Four words is also the length of DecimalObject::inlineWords, so the two numbers must
        // change together. With 64-bit words of 19 digits each, coefficients of up to 76 digits
        // fit inside the object.
        mpd_setminalloc(4);
    });
}

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

// Fetches the raw C function behind a built-in method from the type's static table, so that later
// calls need no attribute lookup. The calling convention is compared too: a method of that name
// that is not METH_ZEROARGS counts as not found, because the caller would invoke it with the wrong
// arguments.
KvCFunction findMethod(KvTypeObject *type, const char *name) noexcept {
    if (type->tp_methods) {
        for (KvMethodEntry *m = type->tp_methods; m->ml_name; ++m)
            if (std::strcmp(m->ml_name, name) == 0 && (m->ml_flags & METH_CONVENTION_MASK) == METH_ZEROARGS)
                return m->ml_meth;
    }
    KvErr_Format(KvExc_RuntimeError, "internal error: could not find method %s", name);
    return nullptr;
}

KvTypeObject *typeFromSpec(KvObject *module, KvType_Spec *spec) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromMetaclass(nullptr, module, spec, nullptr));
}

// Writes into the type's dictionary directly, because decimalSpec is flagged immutable and an
// ordinary attribute assignment on such a type is refused. Bypassing the setter means the
// attribute caches must be invalidated by hand, hence KvType_Modified.
int setModuleName(KvTypeObject *type) noexcept {
    KvObject *name = KvUnicode_FromString("decimal");
    if (!name) return -1;
    KvObject *dict = KvType_GetDict(type);
    int r = dict ? KvDict_SetItemString(dict, "__module__", name) : -1;
    Kv_XDECREF(dict);
    Kv_DECREF(name);
    KvType_Modified(type);
    return r;
}

/// A template made by calling the Context type, its record the built-in default changed by f.
template <typename F>
KvObject *makeTemplate(ModuleState *st, F f) noexcept {
    KvObject *c = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->contextType));
    if (!c) return nullptr;
    // The whole record is overwritten before f runs, so f only has to state the differences from
    // the default, whatever the constructor put there.
    initDefaultRecord(ctxOf(c));
    f(ctxOf(c));
    reinterpret_cast<ContextObject *>(c)->capitals = 1;
    return c;
}

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"micro", "Micro release number"},
    {nullptr, nullptr},
};

KvStructSequence_Description versionDesc = {
    "decimal.libmpdec_version_info", "decimal.libmpdec_version_info\n\nlibmpdec version information as a named tuple.",
    versionFields, 3};

// Returns a new reference. KvStructSequence_SetItem takes over each number, so on a failure
// halfway releasing v also releases the items already placed.
KvObject *versionValue(KvTypeObject *type, int major, int minor, int micro) noexcept {
    KvObject *v = KvStructSequence_New(type);
    if (!v) return nullptr;
    int parts[3] = {major, minor, micro};
    for (int i = 0; i < 3; ++i) {
        KvObject *n = KvLong_FromLong(parts[i]);
        if (!n) {
            Kv_DECREF(v);
            return nullptr;
        }
        KvStructSequence_SetItem(v, i, n);
    }
    return v;
}

// Publishes two versions that can differ when libmpdec is a shared library: the upper-case names
// come from the headers at compile time, the lower-case ones from the library running now.
int addVersions(KvObject *module) noexcept {
    if (KvModule_AddStringConstant(module, "LIBMPDEC_VERSION", MPD_VERSION) < 0) return -1;
    KvObject *text = KvUnicode_FromString(mpd_version());
    if (!text) return -1;
    // The first call adds its own reference and the second consumes ours, so text is not released
    // here afterwards.
    if (KvModule_AddObjectRef(module, "libmpdec_version", text) < 0 ||
        KvModule_Add(module, "__libmpdec_version__", text) < 0)
        return -1;
    KvTypeObject *type = KvStructSequence_NewType(&versionDesc);
    if (!type) return -1;
    KvObject *compiled = versionValue(type, MPD_MAJOR_VERSION, MPD_MINOR_VERSION, MPD_MICRO_VERSION);
    if (KvModule_Add(module, "LIBMPDEC_VERSION_INFO", compiled) < 0) {
        Kv_DECREF(reinterpret_cast<KvObject *>(type));
        return -1;
    }
    int major, minor, micro;
    // The running library offers its version only as text, so "2.5.1" is split into 2, 5 and 1.
    // Fewer than three numbers is an error and not a partly filled tuple.
    if (std::sscanf(mpd_version(), "%d.%d.%d", &major, &minor, &micro) != 3) {
        Kv_DECREF(reinterpret_cast<KvObject *>(type));
        KvErr_Format(KvExc_RuntimeError, "unexpected libmpdec version string %s", mpd_version());
        return -1;
    }
    KvObject *linked = versionValue(type, major, minor, micro);
    // The value holds a reference to its type, so the type stays alive through its instances after
    // this release.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
    return KvModule_Add(module, "libmpdec_version_info", linked);
}

// Runs once per module object. The state starts zeroed, so after an early return moduleClear finds
// either an owned reference or null in each object field.
int moduleExec(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    configureLibrary();

    // These slots are called directly on exact ints and floats later, for example by
    // as_integer_ratio, without going through operator dispatch.
    st->longMultiply = KvLong_Type.tp_as_num->nb_multiply;
    st->longFloorDivide = KvLong_Type.tp_as_num->nb_floor_divide;
    st->longPower = KvLong_Type.tp_as_num->nb_power;
    st->floatAbsolute = KvFloat_Type.tp_as_num->nb_absolute;
    if (!(st->floatAsIntegerRatio = findMethod(&KvFloat_Type, "as_integer_ratio"))) return -1;
    if (!(st->longBitLength = findMethod(&KvLong_Type, "bit_length"))) return -1;

    if (!(st->decimalType = typeFromSpec(module, &decimalSpec))) return -1;
    if (!(st->contextType = typeFromSpec(module, &contextSpec))) return -1;
    if (!(st->contextManagerType = typeFromSpec(module, &contextManagerSpec))) return -1;
    if (!(st->signalDictMixinType = typeFromSpec(module, &signalDictMixinSpec))) return -1;
    if (setModuleName(st->decimalType) < 0 || setModuleName(st->contextType) < 0) return -1;

    KvObject *numbers = KvImport_ImportModule("numbers");
    if (!numbers) return -1;
    KvObject *number = KvObject_GetAttrString(numbers, "Number");
    KvObject *registered = number ? KvObject_CallMethod(number, "register", "(O)", st->decimalType) : nullptr;
    Kv_XDECREF(number);
    Kv_XDECREF(registered);
    // A failed import step leaves rationalType null, and the single test below covers the lookup
    // of Number, the registration and the lookup of Rational. The released pointer registered is
    // only tested for null here, not dereferenced.
    if (registered) st->rationalType = KvObject_GetAttrString(numbers, "Rational");
    Kv_DECREF(numbers);
    if (!st->rationalType) return -1;

    KvObject *collections = KvImport_ImportModule("collections");
    if (!collections) return -1;
    KvObject *tupleType = KvObject_CallMethod(collections, "namedtuple", "(ss)", "DecimalTuple", "sign digits exponent");
    Kv_DECREF(collections);
    if (!tupleType) return -1;
    if (!KvType_Check(tupleType)) {
        Kv_DECREF(tupleType);
        KvErr_SetString(KvExc_TypeError, "type is expected from namedtuple call");
        return -1;
    }
    // The state takes over the reference from the call, so from here on tupleType is a borrowed
    // alias and the error paths below must not release it.
    st->decimalTupleType = reinterpret_cast<KvTypeObject *>(tupleType);
    KvObject *name = KvUnicode_FromString("decimal");
    if (!name || KvObject_SetAttrString(tupleType, "__module__", name) < 0) {
        Kv_XDECREF(name);
        return -1;
    }
    Kv_DECREF(name);

    KvObject *abc = KvImport_ImportModule("collections.abc");
    if (!abc) return -1;
    KvObject *mutableMapping = KvObject_GetAttrString(abc, "MutableMapping");
    Kv_DECREF(abc);
    if (!mutableMapping) return -1;
    // Equivalent to calling type("SignalDict", (mixin, MutableMapping), {}). The mixin comes first
    // so that its methods win over the generic ones of the abstract class.
    st->signalDictType = reinterpret_cast<KvTypeObject *>(KvObject_CallFunction(
        reinterpret_cast<KvObject *>(&KvType_Type), "s(OO){}", "SignalDict", st->signalDictMixinType, mutableMapping));
    Kv_DECREF(mutableMapping);
    if (!st->signalDictType) return -1;

    st->fallbackDecimalType = nullptr;
    if (KvModule_AddType(module, st->decimalType) < 0 || KvModule_AddType(module, st->contextType) < 0 ||
        KvModule_AddObjectRef(module, "DecimalTuple", tupleType) < 0)
        return -1;

    st->decimalException = KvErr_NewException("decimal.DecimalException", KvExc_ArithmeticError, nullptr);
    if (!st->decimalException || KvModule_AddObjectRef(module, "DecimalException", st->decimalException) < 0)
        return -1;
    if (createSignalClasses(module, st) < 0) return -1;

    st->defaultTemplate = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->contextType));
    if (!st->defaultTemplate || KvModule_AddObjectRef(module, "DefaultContext", st->defaultTemplate) < 0) return -1;

    st->contextVariable = KvContextVar_New("decimal_context", nullptr);
    if (!st->contextVariable) return -1;
    if (KvModule_AddObjectRef(module, "HAVE_CONTEXTVAR", Kv_True) < 0 ||
        KvModule_AddObjectRef(module, "HAVE_THREADS", Kv_True) < 0)
        return -1;

    // Trap bits are added to the default set here, while the extended template below replaces the
    // set with zero and so traps nothing.
    st->basicTemplate = makeTemplate(st, [](mpd_context_t *c) {
        c->prec = 9;
        c->round = MPD_ROUND_HALF_UP;
        c->traps |= MPD_Underflow | MPD_Clamped;
    });
    if (!st->basicTemplate || KvModule_AddObjectRef(module, "BasicContext", st->basicTemplate) < 0) return -1;
    st->extendedTemplate = makeTemplate(st, [](mpd_context_t *c) {
        c->prec = 9;
        c->traps = 0;
    });
    if (!st->extendedTemplate || KvModule_AddObjectRef(module, "ExtendedContext", st->extendedTemplate) < 0)
        return -1;

    if (KvModule_Add(module, "MAX_PREC", KvLong_FromSsize_t(MPD_MAX_PREC)) < 0 ||
        KvModule_Add(module, "MAX_EMAX", KvLong_FromSsize_t(MPD_MAX_EMAX)) < 0 ||
        KvModule_Add(module, "MIN_EMIN", KvLong_FromSsize_t(MPD_MIN_EMIN)) < 0 ||
        KvModule_Add(module, "MIN_ETINY", KvLong_FromSsize_t(MPD_MIN_ETINY)) < 0 ||
        KvModule_AddIntConstant(module, "IEEE_CONTEXT_MAX_BITS", MPD_IEEE_CONTEXT_MAX_BITS) < 0)
        return -1;

    // The index is libmpdec's rounding mode number, so roundNames[i] names mode i. Each string
    // serves as both the attribute's name and its value. MPD_ROUND_TRUNC itself is excluded, which
    // matches the length of the array.
    for (int i = 0; i < MPD_ROUND_TRUNC; ++i) {
        st->roundNames[i] = KvUnicode_InternFromString(mpd_round_string[i]);
        if (!st->roundNames[i] || KvModule_AddObjectRef(module, mpd_round_string[i], st->roundNames[i]) < 0) return -1;
    }
    if (KvModule_AddStringConstant(module, "SPEC_VERSION", "1.70") < 0) return -1;
    return addVersions(module);
}

// Must stay in step with moduleClear: an object the state owns that can be part of a reference
// cycle has to be visited here. The rounding names are left out because strings refer to no other
// objects.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    Kv_VISIT(st->contextManagerType);
    Kv_VISIT(st->contextType);
    Kv_VISIT(st->signalDictMixinType);
    Kv_VISIT(st->decimalType);
    Kv_VISIT(st->signalDictType);
    Kv_VISIT(st->decimalTupleType);
    Kv_VISIT(st->decimalException);
    Kv_VISIT(st->contextVariable);
    Kv_VISIT(st->defaultTemplate);
    Kv_VISIT(st->basicTemplate);
    Kv_VISIT(st->extendedTemplate);
    Kv_VISIT(st->rationalType);
    Kv_VISIT(st->signalTuple);
    Kv_VISIT(st->fallbackDecimalType);
    return traverseSignalTables(st, visit, arg);
}

// Kv_CLEAR nulls each field before dropping the reference, so a second run, first by the collector
// and then by moduleFree, does not release anything twice.
int moduleClear(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    if (!st) return 0;
    Kv_CLEAR(st->contextManagerType);
    Kv_CLEAR(st->contextType);
    Kv_CLEAR(st->signalDictMixinType);
    Kv_CLEAR(st->decimalType);
    Kv_CLEAR(st->signalDictType);
    Kv_CLEAR(st->decimalTupleType);
    Kv_CLEAR(st->decimalException);
    Kv_CLEAR(st->contextVariable);
    Kv_CLEAR(st->defaultTemplate);
    Kv_CLEAR(st->basicTemplate);
    Kv_CLEAR(st->extendedTemplate);
    for (KvObject *&name : st->roundNames) Kv_CLEAR(name);
    Kv_CLEAR(st->rationalType);
    Kv_CLEAR(st->signalTuple);
    Kv_CLEAR(st->fallbackDecimalType);
    clearSignalTables(st);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

// The interpreter calls this only after the normal attribute lookup has failed, so "__version__"
// must not be added to the module or the warning would stop appearing.
KvObject *moduleGetAttr(KvObject *, KvObject *args) noexcept {
    KvObject *name;
    if (!KvArg_UnpackTuple(args, "__getattr__", 1, 1, &name)) return nullptr;
    if (KvUnicode_Check(name) && KvUnicode_CompareWithASCIIString(name, "__version__") == 0) {
        // A negative result means that the warning filter turned the warning into an exception,
        // which has to propagate.
        if (KvErr_WarnEx(KvExc_DeprecationWarning, "'__version__' is deprecated and slated for removal in Kavrel 3.20",
                         1) < 0)
            return nullptr;
        return KvUnicode_FromString("1.70");
    }
    KvErr_Format(KvExc_AttributeError, "module 'decimal' has no attribute %R", name);
    return nullptr;
}

KvMethodEntry moduleMethods[] = {
    {"getcontext", KV_CFUNC(getcontextFunction), METH_ZEROARGS,
     "getcontext($module, /)\n--\n\nGet the current default context."},
    {"setcontext", KV_CFUNC(setcontextFunction), METH_ONEARG,
     "setcontext($module, context, /)\n--\n\nSet a new default context."},
    {"localcontext", KV_CFUNC(localcontextFunction), METH_VECTOR | METH_KWARGS,
     "localcontext($module, /, ctx=None, **kwargs)\n--\n\nReturn a context manager that sets the current context to a copy of ctx."},
    {"IEEEContext", KV_CFUNC(ieeeContextFunction), METH_ONEARG,
     "IEEEContext($module, bits, /)\n--\n\nReturn a context initialised as one of the IEEE interchange formats."},
    {"__getattr__", KV_CFUNC(moduleGetAttr), METH_ARGTUPLE, "Module __getattr__"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT,
    "decimal",
    "C decimal arithmetic module",
    static_cast<Kv_ssize_t>(sizeof(ModuleState)),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

}  // namespace kv::decimal

// Returning the definition instead of a finished module selects multi-phase initialization: the
// interpreter creates the module and then runs the slots, moduleExec among them.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__decimal(void) noexcept {
    return KvModuleDef_Init(&kv::decimal::moduleDef);
}
