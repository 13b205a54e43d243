// Kavrel/intrinsics.cpp: the two intrinsic tables the CALL_INTRINSIC_1/2 handlers index.
// Entry 0 of each table is never emitted by the compiler; reaching it means corrupt bytecode,
// so it fails instead of guessing.

#include "internal/intrinsics.h"

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/frame.h"
#include "internal/gen.h"
#include "internal/state.h"
#include "internal/typing.h"

// The sys module is not in every build of the library yet; its attribute lookup is found by
// name when the print intrinsic runs.
extern "C" KvObject *KvSys_GetAttrString(const char *name) KV_NOEXCEPT;

namespace kv {
namespace {

// Carries out the small operations that bytecode selects by table index, with one table for a
// single operand and one for two. The helpers written out here return a new reference, or null
// with an exception set; many others just forward to the typing, generator, function or exception
// code. The larger pieces of work are the star import, the conversion of an escaped StopIteration
// and the reuse of freshly built lists and sets. importStar and stopIterationError read
// tstate->current_frame, so the frame running the instruction must be the current one. The two
// functions at the end return an entry's name by the same index.
constexpr int32_t kCoCoroutine = 0x80;
constexpr int32_t kCoAsyncGenerator = 0x200;

KvObject *invalid1(KvThreadState *tstate, KvObject *) noexcept {
    _KvErr_SetString(tstate, KvExc_SystemError, "invalid intrinsic function");
    return nullptr;
}

KvObject *invalid2(KvThreadState *tstate, KvObject *, KvObject *) noexcept {
    _KvErr_SetString(tstate, KvExc_SystemError, "invalid intrinsic function");
    return nullptr;
}

// The type-parameter syntax.
KvObject *typeVar(KvThreadState *, KvObject *name) noexcept { return _KvTypeVar_CreateLazy(name, nullptr, nullptr); }
KvObject *paramSpec(KvThreadState *, KvObject *name) noexcept { return _KvParamSpec_CreateLazy(name); }
KvObject *typeVarTuple(KvThreadState *, KvObject *name) noexcept { return _KvTypeVarTuple_CreateLazy(name); }
KvObject *subscriptGeneric(KvThreadState *, KvObject *params) noexcept { return _KvTyping_SubscriptGeneric(params); }
KvObject *typeAlias(KvThreadState *, KvObject *args) noexcept { return _KvTypeAlias_FromIntrinsic(args); }
// Bound and constraints are separate arguments of one constructor. This helper fills the second
// and leaves the third null, typeVarWithConstraints does the reverse, and plain typeVar passes
// null for both.
KvObject *typeVarWithBound(KvThreadState *, KvObject *name, KvObject *bound) noexcept {
    return _KvTypeVar_CreateLazy(name, bound, nullptr);
}
KvObject *typeVarWithConstraints(KvThreadState *, KvObject *name, KvObject *constraints) noexcept {
    return _KvTypeVar_CreateLazy(name, nullptr, constraints);
}
KvObject *setTypeParamDefault(KvThreadState *, KvObject *param, KvObject *evaluator) noexcept {
    return _KvTypeParam_SetDefault(param, evaluator);
}

// The hook is looked up on each call, so a displayhook replaced at run time is used for the next
// printed expression.
KvObject *printExpr(KvThreadState *tstate, KvObject *value) noexcept {
    KvObject *hook = KvSys_GetAttrString("displayhook");
    if (!hook) {
        // An exception from the lookup is kept; the RuntimeError is for a lookup that found
        // nothing and raised nothing.
        if (!KvErr_Occurred()) _KvErr_SetString(tstate, KvExc_RuntimeError, "lost sys.displayhook");
        return nullptr;
    }
    KvObject *result = KvObject_CallOneArg(hook, value);
    Kv_DECREF(hook);
    return result;
}

/// Copies the public names of `from` into `locals`.
int importAllFrom(KvThreadState *tstate, KvObject *locals, KvObject *from) noexcept {
    KvObject *all = nullptr;
    if (KvObject_GetOptionalAttrString(from, "__all__", &all) < 0) return -1;
    bool skipPrivate = false;
    // Without __all__ the keys of __dict__ stand in for it, and only then are names with a leading
    // underscore left out. A name listed in __all__ is copied whatever it starts with.
    if (!all) {
        KvObject *dict = nullptr;
        if (KvObject_GetOptionalAttrString(from, "__dict__", &dict) < 0) return -1;
        if (!dict) {
            _KvErr_SetString(tstate, KvExc_ImportError, "from-import-* object has no __dict__ and no __all__");
            return -1;
        }
        all = KvDict_Check(dict) ? KvDict_Keys(dict) : KvMapping_Keys(dict);
        Kv_DECREF(dict);
        if (!all) return -1;
        skipPrivate = true;
    }
    int rc = 0;
    // The end is found by the IndexError past the last item, not by a length. Two names give items
    // at 0 and 1 and an IndexError at 2, which is cleared; another exception fails the import.
    // Names copied before a failure stay in locals.
    for (Kv_ssize_t pos = 0;; ++pos) {
        KvObject *name = KvSequence_GetItem(all, pos);
        if (!name) {
            if (KvErr_ExceptionMatches(KvExc_IndexError)) KvErr_Clear();
            else rc = -1;
            break;
        }
        if (!KvUnicode_Check(name)) {
            // The module name is needed just for the error message. If it cannot be read, the
            // exception of that lookup is reported instead.
            KvObject *modname = KvObject_GetAttrString(from, "__name__");
            if (!modname) {
                Kv_DECREF(name);
                rc = -1;
                break;
            }
            if (!KvUnicode_Check(modname)) {
                _KvErr_Format(tstate, KvExc_TypeError, "module __name__ must be a string, not %.100s",
                              KV_TYPE(modname)->tp_name);
            } else {
                _KvErr_Format(tstate, KvExc_TypeError, "%s in %U.%s must be str, not %.100s",
                              skipPrivate ? "Key" : "Item", modname, skipPrivate ? "__dict__" : "__all__",
                              KV_TYPE(name)->tp_name);
            }
            Kv_DECREF(modname);
            Kv_DECREF(name);
            rc = -1;
            break;
        }
        // The length test comes first because an empty name has no character 0 to read.
        if (skipPrivate && KvUnicode_GET_LENGTH(name) > 0 && KvUnicode_READ_CHAR(name, 0) == '_') {
            Kv_DECREF(name);
            continue;
        }
        // Read as an attribute rather than from __dict__, so a name in __all__ that the object
        // supplies on demand is found too. If the lookup fails, err stays -1 and its exception is
        // passed on.
        KvObject *value = KvObject_GetAttr(from, name);
        int err = -1;
        if (value) err = KvDict_CheckExact(locals) ? KvDict_SetItem(locals, name, value) : KvObject_SetItem(locals, name, value);
        Kv_XDECREF(value);
        Kv_DECREF(name);
        if (err < 0) {
            rc = -1;
            break;
        }
    }
    Kv_DECREF(all);
    return rc;
}

// The names go straight into the locals mapping of the frame that runs the statement, so a frame
// without one cannot do a star import.
KvObject *importStar(KvThreadState *tstate, KvObject *from) noexcept {
    KvEvalFrame *frame = tstate->current_frame;
    KvObject *locals = frame ? frame->frame_locals : nullptr;
    if (!locals) {
        _KvErr_SetString(tstate, KvExc_SystemError, "no locals found during 'import *'");
        return nullptr;
    }
    if (importAllFrom(tstate, locals, from) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

// Replaces a StopIteration that escapes from a generator body with a RuntimeError, because passed
// on unchanged it would look like normal exhaustion to whoever iterates. StopAsyncIteration gets
// the same treatment for async generators only, and another exception comes back as it is with a
// new reference. Without a frame the flags are 0, so a StopIteration gets the plain generator
// wording.
KvObject *stopIterationError(KvThreadState *tstate, KvObject *exc) noexcept {
    KvEvalFrame *frame = tstate->current_frame;
    int32_t flags = frame && kvFrameCode(frame) ? kvFrameCode(frame)->co_flags : 0;
    const char *message = nullptr;
    if (KvErr_GivenExceptionMatches(exc, KvExc_StopIteration)) {
        message = (flags & kCoAsyncGenerator) ? "async generator raised StopIteration"
                  : (flags & kCoCoroutine)    ? "coroutine raised StopIteration"
                                              : "generator raised StopIteration";
    } else if ((flags & kCoAsyncGenerator) && KvErr_GivenExceptionMatches(exc, KvExc_StopAsyncIteration)) {
        message = "async generator raised StopAsyncIteration";
    }
    if (!message) return Kv_NewRef(exc);
    KvObject *text = KvUnicode_FromString(message);
    if (!text) return nullptr;
    KvObject *error = KvObject_CallOneArg(KvExc_RuntimeError, text);
    Kv_DECREF(text);
    if (!error) return nullptr;
    // The original exception becomes both cause and context, and each of the two calls is handed a
    // reference of its own.
    KvException_SetCause(error, Kv_NewRef(exc));
    KvException_SetContext(error, Kv_NewRef(exc));
    return error;
}

KvObject *asyncGenWrap(KvThreadState *tstate, KvObject *value) noexcept {
    return _KvAsyncGenValueWrapperNew(tstate, value);
}

KvObject *unaryPositive(KvThreadState *tstate, KvObject *value) noexcept {
    if (!value) {
        if (!KvErr_Occurred()) _KvErr_SetString(tstate, KvExc_SystemError, "null argument to internal routine");
        return nullptr;
    }
    // A type may lack the whole number suite, so that is checked before the slot; either gap ends
    // in the same TypeError.
    KvNumberSuite *nb = KV_TYPE(value)->tp_as_num;
    if (nb && nb->nb_positive) return nb->nb_positive(value);
    _KvErr_Format(tstate, KvExc_TypeError, "bad operand type for unary +: '%.200s'", KV_TYPE(value)->tp_name);
    return nullptr;
}

KvObject *listToTuple(KvThreadState *, KvObject *value) noexcept {
    // The list was just built by the instruction sequence and nobody else sees it, so its
    // items move into the tuple without touching their counts.
    auto *list = reinterpret_cast<KvListObject *>(value);
    Kv_ssize_t n = KV_SIZE(value);
    if (!list->ob_elems || n == 0) return KvTuple_New(0);
    KvObject *tuple = _KvTuple_FromArraySteal(list->ob_elems, n);
    // The tuple owns the items now. The list must forget them, or its own destruction would
    // release them a second time.
    if (tuple) KV_SET_SIZE(value, 0);
    return tuple;
}

KvObject *buildFrozenset(KvThreadState *, KvObject *value) noexcept {
    // A set the sequence has just built and nobody else references becomes the frozenset;
    // retyping anything shared would freeze a set that someone else may still change.
    if (KvSet_CheckExact(value) && Kv_REFCNT(value) == 1) {
        KV_TYPE(value) = &KvFrozenSet_Type;
        return Kv_NewRef(value);
    }
    return KvFrozenSet_New(value);
}

KvObject *prepReraiseStar(KvThreadState *, KvObject *orig, KvObject *excs) noexcept {
    return _KvExc_BuildReraiseStarGroup(orig, excs);
}

KvObject *setFunctionTypeParams(KvThreadState *tstate, KvObject *func, KvObject *params) noexcept {
    return _KvFunction_SetTypeParams(tstate, func, params);
}

KvObject *addConditionalAnnotation(KvThreadState *tstate, KvObject *set, KvObject *index) noexcept {
    // The exact type is required, so a set subclass is refused as well.
    if (!KvSet_CheckExact(set)) {
        _KvErr_Format(tstate, KvExc_TypeError, "__conditional_annotations__ must be a set, not %T", set);
        return nullptr;
    }
    if (KvSet_Add(set, index) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *matchClassIsinstance(KvThreadState *tstate, KvObject *subject, KvObject *cls) noexcept {
    // A plain isinstance check also accepts a tuple of classes. A class pattern must name one
    // class, so whatever is not a type is refused before the check runs.
    if (!KvType_Check(cls)) {
        _KvErr_SetString(tstate, KvExc_TypeError, "class pattern must refer to a class");
        return nullptr;
    }
    int r = _KvObject_IsInstanceWithThread(tstate, subject, cls);
    // An error is negative and would count as true in the choice below, so it has to leave first.
    if (r < 0) return nullptr;
    return Kv_NewRef(r ? Kv_True : Kv_False);
}

}  // namespace
}  // namespace kv

extern "C" {

// The position is the index used by the instruction, so entries cannot be reordered here alone.
// The size is fixed by KV_INTRINSIC1_COUNT: too many entries do not compile, but too few leave
// null function pointers at the end without a complaint.
const KvIntrinsic1Entry _KvIntrinsics_UnaryFunctions[KV_INTRINSIC1_COUNT] = {
    {kv::invalid1, "INTRINSIC_1_INVALID"},
    {kv::printExpr, "INTRINSIC_PRINT"},
    {kv::importStar, "INTRINSIC_IMPORT_STAR"},
    {kv::stopIterationError, "INTRINSIC_STOPITERATION_ERROR"},
    {kv::asyncGenWrap, "INTRINSIC_ASYNC_GEN_WRAP"},
    {kv::unaryPositive, "INTRINSIC_UNARY_POSITIVE"},
    {kv::listToTuple, "INTRINSIC_LIST_TO_TUPLE"},
    {kv::typeVar, "INTRINSIC_TYPEVAR"},
    {kv::paramSpec, "INTRINSIC_PARAMSPEC"},
    {kv::typeVarTuple, "INTRINSIC_TYPEVARTUPLE"},
    {kv::subscriptGeneric, "INTRINSIC_SUBSCRIPT_GENERIC"},
    {kv::typeAlias, "INTRINSIC_TYPEALIAS"},
    {kv::buildFrozenset, "INTRINSIC_BUILD_FROZENSET"},
};

// Indexed separately from the unary table: index 1 is printExpr there and prepReraiseStar here.
const KvIntrinsic2Entry _KvIntrinsics_BinaryFunctions[KV_INTRINSIC2_COUNT] = {
    {kv::invalid2, "INTRINSIC_2_INVALID"},
    {kv::prepReraiseStar, "INTRINSIC_PREP_RERAISE_STAR"},
    {kv::typeVarWithBound, "INTRINSIC_TYPEVAR_WITH_BOUND"},
    {kv::typeVarWithConstraints, "INTRINSIC_TYPEVAR_WITH_CONSTRAINTS"},
    {kv::setFunctionTypeParams, "INTRINSIC_SET_FUNCTION_TYPE_PARAMS"},
    {kv::setTypeParamDefault, "INTRINSIC_SET_TYPEPARAM_DEFAULT"},
    {kv::addConditionalAnnotation, "INTRINSIC_ADD_CONDITIONAL_ANNOTATION"},
    {kv::matchClassIsinstance, "INTRINSIC_MATCH_CLASS_ISINSTANCE"},
};

KvObject *_KvCompile_GetUnaryIntrinsicName(int index) KV_NOEXCEPT {
    // The cast folds both range checks into one: -1 becomes 4294967295 and fails like an index at
    // or past the count. No exception is set in that case, unlike when creating the string fails.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(KV_INTRINSIC1_COUNT)) return nullptr;
    return KvUnicode_FromString(_KvIntrinsics_UnaryFunctions[index].name);
}

KvObject *_KvCompile_GetBinaryIntrinsicName(int index) KV_NOEXCEPT {
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(KV_INTRINSIC2_COUNT)) return nullptr;
    return KvUnicode_FromString(_KvIntrinsics_BinaryFunctions[index].name);
}

}  // extern "C"
