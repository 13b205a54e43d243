// Objects/exceptions.cpp: the base exception object, the static exception classes, the
// MemoryError free list and the per-interpreter exception state.
// Invariant: an exception's `args` is a tuple from construction on; the instance
// dictionary is the first field after the header and doubles as the free-list link of
// free-listed MemoryErrors.

#include "internal/errors.h"
#include "internal/exc_slots.h"
#include "internal/ref.h"


#include <cstddef>
#include <cstring>

#include "abstract.h"
#include "dictobject.h"
#include "listobject.h"
#include "longobject.h"
#include "methodobject.h"
#include "modsupport.h"
#include "moduleobject.h"
#include "objectops.h"
#include "objimpl.h"
#include "structmember.h"
#include "traceback.h"
#include "tupleobject.h"
#include "typeobject.h"
#include "unicodeobject.h"
#include "internal/typeobject.h"


namespace kv {
namespace {

using Exc = KvBaseExceptionObject;

KvTypeObject *tracebackType() noexcept { return &KvTraceBack_Type; }

inline Exc *asExc(KvObject *o) noexcept { return reinterpret_cast<Exc *>(o); }
inline KvObject *asObj(void *o) noexcept { return static_cast<KvObject *>(o); }
inline bool isExceptionInstance(KvObject *o) noexcept { return o && KvExceptionInstance_Check(o); }

// The part of a type name after its last dot.
const char *shortName(KvTypeObject *tp) noexcept {
    const char *dot = std::strrchr(tp->tp_name, '.');
    return dot ? dot + 1 : tp->tp_name;
}

}  // namespace

// ---- slots of BaseException (shared with the classes that have fields) -------

KvObject *excBaseNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // kwds is ignored here; excBaseInit is what rejects keywords. The pointer fields are nulled
    // before args is made, because a failing KvTuple_New leads to a Kv_DECREF whose clear pass
    // reads them. Setting args already here keeps it a tuple when `__init__` is overridden and
    // does not call the base.
    Exc *self = reinterpret_cast<Exc *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->dict = self->notes = self->traceback = self->context = self->cause = nullptr;
    self->suppress_context = 0;
    self->args = args ? Kv_NEWREF(args) : KvTuple_New(0);
    if (!self->args) {
        Kv_DECREF(self);
        return nullptr;
    }
    return asObj(self);
}

// Runs after excBaseNew in a normal class call and stores args again, since `__init__` may be
// called with different arguments than `__new__`. An absent or empty keyword dict is fine;
// anything in it is a TypeError.
int excBaseInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (kwds) {
        if (!KvDict_Check(kwds)) {
            KvErr_BadInternalCall();
            return -1;
        }
        if (KvDict_GET_SIZE(kwds) != 0) {
            KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", KV_TYPE(self)->tp_name);
            return -1;
        }
    }
    Kv_XSETREF(asExc(self)->args, Kv_NEWREF(args));
    return 0;
}

// Does the work of excBaseNew and excBaseInit in one step, building the args tuple straight from
// the C argument array. It calls neither, so a change to what those two set up has to be repeated
// here. _KvExc_InitTypes installs it just for classes that use both.
KvObject *baseVectorcall(KvObject *typeObj, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(typeObj);
    if (kwnames && KvTuple_GET_SIZE(kwnames) != 0) {
        KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", type->tp_name);
        return nullptr;
    }
    Exc *self = reinterpret_cast<Exc *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->dict = self->notes = self->traceback = self->context = self->cause = nullptr;
    self->suppress_context = 0;
    // nargsf carries a flag bit beside the count; without the mask the length would be wrong.
    Kv_ssize_t nargs = static_cast<Kv_ssize_t>(nargsf & ~KV_VECTORCALL_OFFSET_FLAG);
    self->args = KvTuple_FromArray(args, nargs);
    if (!self->args) {
        Kv_DECREF(self);
        return nullptr;
    }
    return asObj(self);
}

// Shared by the garbage collector and both deallocators. It leaves args null too, so str, repr and
// the getters allow for a null args.
int excBaseClear(KvObject *op) noexcept {
    Exc *self = asExc(op);
    Kv_CLEAR(self->dict);
    Kv_CLEAR(self->args);
    Kv_CLEAR(self->notes);
    Kv_CLEAR(self->traceback);
    Kv_CLEAR(self->cause);
    Kv_CLEAR(self->context);
    return 0;
}

// Has to visit the same six fields that excBaseClear drops; a reference left out here would hide a
// cycle from the collector.
int excBaseTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Exc *self = asExc(op);
    Kv_VISIT(self->dict);
    Kv_VISIT(self->args);
    Kv_VISIT(self->notes);
    Kv_VISIT(self->traceback);
    Kv_VISIT(self->cause);
    Kv_VISIT(self->context);
    return 0;
}

void excBaseDealloc(KvObject *op) noexcept {
    // Untracked first, so that the collector cannot reach the object while its fields are being
    // dropped.
    KvObject_GC_UnTrack(op);
    excBaseClear(op);
    KV_TYPE(op)->tp_free(op);
}

KvObject *excBaseStr(KvObject *op) noexcept {
    KvObject *args = asExc(op)->args;
    Kv_ssize_t n = args ? KvTuple_GET_SIZE(args) : 0;
    if (n == 0) return KvUnicode_FromString("");
    if (n == 1) return KvObject_Str(KvTuple_GET_ITEM(args, 0));
    return KvObject_Str(args);
}

KvObject *excBaseRepr(KvObject *op) noexcept {
    const char *name = shortName(KV_TYPE(op));
    KvObject *args = asExc(op)->args;
    // A one-item tuple would print with its trailing comma, E(1,); formatting the item alone gives
    // E(1). Other sizes reuse the tuple's own parentheses: E() and E(1, 2).
    if (args && KvTuple_GET_SIZE(args) == 1)
        return KvUnicode_FromFormat("%s(%R)", name, KvTuple_GET_ITEM(args, 0));
    if (!args) return KvUnicode_FromFormat("%s()", name);
    return KvUnicode_FromFormat("%s%R", name, args);
}

namespace {

// Pickling and copying call type(*args) and then, when there is an instance dict, pass it to
// `__setstate__`. Traceback, cause and context are not part of the result.
KvObject *baseReduce(KvObject *op, KvObject *) noexcept {
    Exc *self = asExc(op);
    KvObject *type = asObj(KV_TYPE(op));
    KvObject *args = self->args ? self->args : Kv_None;
    if (self->dict) return KvTuple_Pack(3, type, args, self->dict);
    return KvTuple_Pack(2, type, args);
}

KvObject *baseSetState(KvObject *op, KvObject *state) noexcept {
    if (state == Kv_None) Kv_RETURN_NONE;
    if (!KvDict_Check(state)) {
        KvErr_SetString(KvExc_TypeError, "state is not a dictionary");
        return nullptr;
    }
    Kv_ssize_t pos = 0;
    KvObject *key, *value;
    while (KvDict_Next(state, &pos, &key, &value)) {
        // Strong references: a setter may run code that changes the dict.
        kv::Ref k = kv::Ref::borrow(key);
        kv::Ref v = kv::Ref::borrow(value);
        // Goes through normal attribute setting, so property setters and their type checks apply.
        // The first failure stops the loop and leaves the attributes set so far in place.
        if (KvObject_SetAttr(op, k.get(), v.get()) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *baseWithTraceback(KvObject *op, KvObject *tb) noexcept {
    if (KvException_SetTraceback(op, tb) < 0) return nullptr;
    return Kv_NEWREF(op);
}

// The callers have checked that note is a string. The first note creates the list and attaches it
// to the exception before the append, so the shared list shows the new item. Later notes go into
// whatever list, or list subclass, `__notes__` holds; another type, such as a tuple, is refused.
int addNoteChecked(KvObject *exc, KvObject *note) noexcept {
    kv::Ref name{KvUnicode_FromString("__notes__")};
    if (!name) return -1;
    KvObject *notes = nullptr;
    if (KvObject_GetOptionalAttr(exc, name.get(), &notes) < 0) return -1;
    kv::Ref holder{notes};
    if (!notes) {
        holder.reset(KvList_New(0));
        if (!holder) return -1;
        if (KvObject_SetAttr(exc, name.get(), holder.get()) < 0) return -1;
    } else if (!KvType_FastSubclass(KV_TYPE(notes), Kv_TPFLAGS_LIST_SUBCLASS)) {
        KvErr_SetString(KvExc_TypeError, "Cannot add note: __notes__ is not a list");
        return -1;
    }
    return KvList_Append(holder.get(), note);
}

int noteTypeError(KvObject *note) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "add_note", "argument", "str",
                 note == Kv_None ? "None" : KV_TYPE(note)->tp_name);
    return -1;
}

KvObject *baseAddNote(KvObject *op, KvObject *note) noexcept {
    if (!KvUnicode_Check(note)) {
        noteTypeError(note);
        return nullptr;
    }
    if (addNoteChecked(op, note) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *getArgs(KvObject *op, void *) noexcept {
    KvObject *args = asExc(op)->args;
    return Kv_NEWREF(args ? args : Kv_None);
}

// Attribute setters receive a null value for `del`; the setters below turn it into this error
// before looking at the value.
int cannotDelete(KvObject *op, const char *attr) noexcept {
    KvErr_Format(KvExc_AttributeError, "attribute '%s' of '%.100s' objects cannot be deleted", attr,
                 KV_TYPE(op)->tp_name);
    return -1;
}

int setArgs(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "args");
    // Accepts any iterable but stores a tuple, which str, repr and reduce count on: after e.args =
    // [1, 2] it holds (1, 2). The old args stay when the conversion fails.
    KvObject *seq = KvSequence_Tuple(value);
    if (!seq) return -1;
    Kv_XSETREF(asExc(op)->args, seq);
    return 0;
}

KvObject *getTraceback(KvObject *op, void *) noexcept {
    KvObject *tb = asExc(op)->traceback;
    return Kv_NEWREF(tb ? tb : Kv_None);
}

int setTraceback(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "__traceback__");
    return KvException_SetTraceback(op, value);
}

KvObject *getContext(KvObject *op, void *) noexcept {
    KvObject *c = asExc(op)->context;
    return Kv_NEWREF(c ? c : Kv_None);
}

int setContext(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "__context__");
    // None is stored as null, and getContext turns it back into None.
    if (value == Kv_None) {
        value = nullptr;
    } else if (!isExceptionInstance(value)) {
        KvErr_SetString(KvExc_TypeError, "exception context must be None or derive from BaseException");
        return -1;
    } else {
        Kv_INCREF(value);
    }
    Kv_XSETREF(asExc(op)->context, value);
    return 0;
}

KvObject *getCause(KvObject *op, void *) noexcept {
    KvObject *c = asExc(op)->cause;
    return Kv_NEWREF(c ? c : Kv_None);
}

int setCause(KvObject *op, KvObject *value, void *) noexcept {
    if (!value) return cannotDelete(op, "__cause__");
    if (value == Kv_None) {
        value = nullptr;
    } else if (!isExceptionInstance(value)) {
        KvErr_SetString(KvExc_TypeError, "exception cause must be None or derive from BaseException");
        return -1;
    } else {
        Kv_INCREF(value);
    }
    // Takes over the reference made above. Because it also switches suppress_context on, assigning
    // None to `__cause__` hides the context, as `raise ... from None` does.
    KvException_SetCause(op, value);
    return 0;
}

KvMethodEntry baseMethods[] = {
    {"__reduce__", KV_CFUNC(baseReduce), METH_ZEROARGS, nullptr},
    {"__setstate__", KV_CFUNC(baseSetState), METH_ONEARG, nullptr},
    {"with_traceback", KV_CFUNC(baseWithTraceback), METH_ONEARG, "Set self.__traceback__ to tb and return self."},
    {"add_note", KV_CFUNC(baseAddNote), METH_ONEARG, "Add a note to the exception"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry baseMembers[] = {
    {"__suppress_context__", Kv_T_BOOLBYTE, offsetof(Exc, suppress_context), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry baseGetSet[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {"args", getArgs, setArgs, nullptr, nullptr},
    {"__traceback__", getTraceback, setTraceback, nullptr, nullptr},
    {"__context__", getContext, setContext, nullptr, nullptr},
    {"__cause__", getCause, setCause, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- MemoryError and KeyError ---------------------------------------------

void memoryErrorDealloc(KvObject *op) noexcept;
// Declared early because the slot tables below need their addresses, while the bodies need the
// MemoryError type object, which is built from those tables.
KvObject *memoryErrorNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;

KvObject *keyErrorStr(KvObject *op) noexcept {
    KvObject *args = asExc(op)->args;
    // One argument: the repr, so that KeyError('') does not print as an empty line.
    if (args && KvTuple_GET_SIZE(args) == 1) return KvObject_Repr(KvTuple_GET_ITEM(args, 0));
    return excBaseStr(op);
}

// ---- the static class objects ----------------------------------------------

constexpr ExcSlots kMemoryErrorSlots{.dealloc = memoryErrorDealloc, .create = memoryErrorNew};
constexpr ExcSlots kKeyErrorSlots{.str = keyErrorStr};

constexpr uint32_t kExcFlags = Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASE_EXC_SUBCLASS;

// Being constexpr, it lets the class objects be filled in at compile time, so they exist before a
// run-time initialiser needs them. `size` is the size of the class's own record, which must begin
// with the fields of Exc, since tp_dictoffset and the base slots use that layout for all classes.
constexpr KvTypeObject makeExcType(const char *name, Kv_ssize_t size, KvTypeObject *base, const ExcSlots &s,
                                   const char *doc) {
    KvTypeObject t{};
    t.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
    t.ob_base.ob_base.ob_type = nullptr;   // set before readiness: "not initialised yet" until then
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_dealloc = s.dealloc;
    t.tp_repr = s.repr;
    t.tp_str = s.str;
    t.tp_getattro = KvObject_GenericGetAttr;
    t.tp_setattro = KvObject_GenericSetAttr;
    t.tp_flags = kExcFlags;
    t.tp_doc = doc;
    t.tp_traverse = s.traverse;
    t.tp_clear = s.clear;
    t.tp_methods = s.methods;
    t.tp_members = s.members;
    t.tp_getset = s.getset;
    t.tp_base = base;
    t.tp_dictoffset = offsetof(Exc, dict);
    t.tp_init = s.init;
    t.tp_alloc = KvType_GenericAlloc;
    t.tp_new = s.create;
    t.tp_free = KvObject_GC_Del;
    return t;
}

// BaseException is built apart from the class list because its base, KvBaseObject_Type, does not
// fit the _KvExc_..._Type naming that the EXC macro pastes together.
constexpr KvTypeObject makeBaseExceptionType() {
    constexpr ExcSlots slots{.members = baseMembers, .methods = baseMethods, .getset = baseGetSet};
    return makeExcType("BaseException", sizeof(Exc), &KvBaseObject_Type, slots,
                       "Common base class for all exceptions");
}

}  // namespace
}  // namespace kv

// The incomplete-input class is exported as the object itself (declared in exceptions.h),
// so its row names that object directly.
#define _KvExc__IncompleteInputError_Type _KvExc_IncompleteInputError

extern "C" {
constinit KvTypeObject _KvExc_BaseException_Type = kv::makeBaseExceptionType();
#define EXC(name, base, record, kind, doc)                                                            \
    constinit KvTypeObject _KvExc_##name##_Type =                                                     \
        kv::makeExcType(#name, sizeof(record), &_KvExc_##base##_Type, kv::k##kind##Slots, doc);
#include "internal/exc_classes.def"

#define KV_EXC_POINTER(name) KV_EXPORT KvObject *KvExc_##name = reinterpret_cast<KvObject *>(&_KvExc_##name##_Type);
KV_EXC_POINTER(BaseException)
#define EXC(name, base, record, kind, doc) KV_EXC_POINTER(name)
#define EXC_NOPTR(name, base, record, kind, doc)   // exported as the object itself, below
#include "internal/exc_classes.def"
KV_EXPORT KvObject *KvExc_EnvironmentError = reinterpret_cast<KvObject *>(&_KvExc_OSError_Type);
// Aliases, not subclasses: the pointers name the OSError object itself, so an except clause for
// one catches the others.
KV_EXPORT KvObject *KvExc_IOError = reinterpret_cast<KvObject *>(&_KvExc_OSError_Type);
KV_EXPORT KvObject *KvExc_WindowsError = reinterpret_cast<KvObject *>(&_KvExc_OSError_Type);
}

namespace kv {
namespace {

// Every static class in table order: readiness, builtins and teardown walk it.
KvTypeObject *const kExcTypes[] = {
    &_KvExc_BaseException_Type,
#define EXC(name, base, record, kind, doc) &_KvExc_##name##_Type,
#include "internal/exc_classes.def"
};
constexpr size_t kExcTypeCount = sizeof(kExcTypes) / sizeof(kExcTypes[0]);
// BaseException plus 68 rows from the class list. Adding or removing a class means changing this
// number.
static_assert(kExcTypeCount == 69, "the static exception table has 69 classes");

KvTypeObject *memoryErrorType() noexcept { return &_KvExc_MemoryError_Type; }

KvObject *memoryErrorNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    // The free list holds objects of the exact MemoryError class; a subclass may have a larger
    // record and is a different type, so it is allocated normally. Arguments given here are not
    // stored in a recycled object; that is left to the `__init__` step.
    if (type != memoryErrorType()) return excBaseNew(type, args, kwds);
    return _KvMemoryError_Obtain(1, args);
}

void memoryErrorDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    excBaseClear(op);
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate && KV_TYPE(op) == memoryErrorType()) {
        KvExcState *state = &tstate->interp->exc_state;
        // The count runs from 0 to kKvMaxMemErrorFree while the list is open; _KvExc_Fini sets it
        // to -1, and the lower bound then sends objects to tp_free.
        if (state->memerrors_numfree < kKvMaxMemErrorFree && state->memerrors_numfree >= 0) {
            Exc *self = asExc(op);
            // excBaseClear has emptied dict, so the field can carry the link to the next free
            // object. The memory stays allocated, which lets _KvMemoryError_Obtain hand it out
            // when allocation fails.
            self->dict = reinterpret_cast<KvObject *>(state->memerrors_freelist);
            state->memerrors_freelist = self;
            state->memerrors_numfree++;
            return;
        }
    }
    KV_TYPE(op)->tp_free(op);
}

struct ErrnoEntry {
    int32_t value;
    KvTypeObject *type;
};

// Read by _KvExc_InitState to fill errnomap. Several numbers may share a class, but each number
// appears once: a repeated one would replace the earlier entry in the dict.
const ErrnoEntry kErrnoMap[] = {
    {11, &_KvExc_BlockingIOError_Type},
    {10037, &_KvExc_BlockingIOError_Type},
    {10036, &_KvExc_BlockingIOError_Type},
    {10035, &_KvExc_BlockingIOError_Type},
    {32, &_KvExc_BrokenPipeError_Type},
    {10058, &_KvExc_BrokenPipeError_Type},
    {10, &_KvExc_ChildProcessError_Type},
    {10053, &_KvExc_ConnectionAbortedError_Type},
    {10061, &_KvExc_ConnectionRefusedError_Type},
    {10054, &_KvExc_ConnectionResetError_Type},
    {17, &_KvExc_FileExistsError_Type},
    {2, &_KvExc_FileNotFoundError_Type},
    {21, &_KvExc_IsADirectoryError_Type},
    {20, &_KvExc_NotADirectoryError_Type},
    {4, &_KvExc_InterruptedError_Type},
    {13, &_KvExc_PermissionError_Type},
    {1, &_KvExc_PermissionError_Type},
    {3, &_KvExc_ProcessLookupError_Type},
    {138, &_KvExc_TimeoutError_Type},
    {10060, &_KvExc_TimeoutError_Type},
};

KvStatus okStatus() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
KvStatus errorStatus(const char *origin, const char *msg) noexcept { return KvStatus{1, origin, msg, 0}; }

}  // namespace
}  // namespace kv

extern "C" {

// ---- field access --------------------------------------------------------------

KvObject *KvException_GetTraceback(KvObject *exc) KV_NOEXCEPT {
    return Kv_XNEWREF(kv::asExc(exc)->traceback);
}

int _KvBaseException_SetTracebackChecked(KvObject *exc, KvObject *tb) KV_NOEXCEPT {
    KvObject *value;
    if (tb == Kv_None) {
        value = nullptr;
    } else if (tb && kv::tracebackType() && KV_TYPE(tb) == kv::tracebackType()) {
        value = Kv_NEWREF(tb);
    } else {
        // A null tb lands here as well, so C callers pass None to clear the traceback.
        KvErr_SetString(KvExc_TypeError, "__traceback__ must be a traceback or None");
        return -1;
    }
    Kv_XSETREF(kv::asExc(exc)->traceback, value);
    return 0;
}

int KvException_SetTraceback(KvObject *exc, KvObject *tb) KV_NOEXCEPT {
    return _KvBaseException_SetTracebackChecked(exc, tb);
}

KvObject *KvException_GetCause(KvObject *exc) KV_NOEXCEPT { return Kv_XNEWREF(kv::asExc(exc)->cause); }

// Takes ownership of cause, unlike KvException_SetTraceback and KvException_SetArgs, which add
// their own reference. A null cause clears the field but still switches suppress_context on. The
// type is not checked here; setCause does that for Python code.
void KvException_SetCause(KvObject *exc, KvObject *cause) KV_NOEXCEPT {
    kv::asExc(exc)->suppress_context = 1;
    Kv_XSETREF(kv::asExc(exc)->cause, cause);
}

KvObject *KvException_GetContext(KvObject *exc) KV_NOEXCEPT { return Kv_XNEWREF(kv::asExc(exc)->context); }

void KvException_SetContext(KvObject *exc, KvObject *ctx) KV_NOEXCEPT {
    Kv_XSETREF(kv::asExc(exc)->context, ctx);
}

KvObject *KvException_GetArgs(KvObject *exc) KV_NOEXCEPT {
    KvObject *args = kv::asExc(exc)->args;
    return Kv_NEWREF(args ? args : Kv_None);
}

void KvException_SetArgs(KvObject *exc, KvObject *args) KV_NOEXCEPT {
    // args has to be a non-null tuple: nothing is converted here, and later readers apply
    // KvTuple_GET_SIZE to it directly.
    Kv_XSETREF(kv::asExc(exc)->args, Kv_NEWREF(args));
}

const char *KvExceptionClass_Name(KvObject *cls) KV_NOEXCEPT {
    return reinterpret_cast<KvTypeObject *>(cls)->tp_name;
}

int _KvException_AddNote(KvObject *exc, KvObject *note) KV_NOEXCEPT {
    if (!kv::isExceptionInstance(exc)) {
        KvErr_Format(KvExc_TypeError, "exc must be an exception, not '%s'", KV_TYPE(exc)->tp_name);
        return -1;
    }
    if (!KvUnicode_Check(note)) return kv::noteTypeError(note);
    return kv::addNoteChecked(exc, note);
}

// ---- MemoryError free list -----------------------------------------------------

KvObject *_KvMemoryError_Obtain(int allow_allocation, KvObject *args) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvExcState *state = &interp->exc_state;
    // Pops the head of the list, which needs no memory. args from the caller is not used on this
    // path, so the object starts with an empty tuple.
    if (state->memerrors_freelist) {
        KvBaseExceptionObject *self = state->memerrors_freelist;
        state->memerrors_freelist = reinterpret_cast<KvBaseExceptionObject *>(self->dict);
        state->memerrors_numfree--;
        // The link has to be read before this; left in place, it would be taken for the instance
        // dictionary.
        self->dict = nullptr;
        // The empty tuple is immortal: taking it needs no allocation.
        self->args = KvTuple_New(0);
        // Listed objects have dropped to zero references and are untracked; both states have to be
        // restored before the object is handed out.
        _Kv_NewReference(kv::asObj(self));
        KvObject_GC_Track(self);
        return kv::asObj(self);
    }
    // Shared object inside the interpreter state, for callers that may not allocate at all. Each
    // of them gets a reference to the same exception.
    if (!allow_allocation) return Kv_NEWREF(&interp->last_resort_memory_error);
    return kv::excBaseNew(kv::memoryErrorType(), args, nullptr);
}

// ---- start-up and teardown --------------------------------------------------------

KvStatus _KvExc_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT {
    for (KvTypeObject *type : kv::kExcTypes) {
        if (KV_TYPE(type) == nullptr) type->ob_base.ob_base.ob_type = &KvType_Type;
        if (_KvStaticType_ReadyForInterp(interp, type) < 0) {
            return kv::errorStatus("kvcore_init_types", "failed to initialize an exception type");
        }
        // Classes that still construct in the base way get the one-step constructor.
        // Written once: later interpreters find it set (they ready the same type at once).
        if (type->tp_new == kv::excBaseNew && type->tp_init == kv::excBaseInit &&
            type->tp_vectorcall != kv::baseVectorcall) {
            // baseVectorcall bypasses tp_new and tp_init, so a class with its own, such as
            // MemoryError with memoryErrorNew, must not get it.
            type->tp_vectorcall = kv::baseVectorcall;
        }
    }
    return kv::okStatus();
}

// Has to run with interp as the current interpreter: the last-resort error is set up through the
// argument, but _KvMemoryError_Obtain fills the free list of the current one.
KvStatus _KvExc_InitGlobalObjects(KvInterpreterState *interp) KV_NOEXCEPT {
    KvBaseExceptionObject *last = &interp->last_resort_memory_error;
    if (!last->ob_base.ob_type) {
        last->ob_base.ob_refword = KV_STATIC_REFWORD;
        last->ob_base.ob_type = kv::memoryErrorType();
        last->args = KvTuple_New(0);
    }
    // All of them are held at once. Releasing each one inside the loop would put it on the list
    // and the next call would take it straight back, leaving a single object.
    KvObject *made[kKvMaxMemErrorFree];
    int n = 0;
    for (; n < kKvMaxMemErrorFree; n++) {
        made[n] = _KvMemoryError_Obtain(1, nullptr);
        if (!made[n]) break;
    }
    // Releasing them fills the free list.
    for (int i = 0; i < n; i++) Kv_DECREF(made[i]);
    if (n < kKvMaxMemErrorFree) {
        KvErr_Clear();
        return kv::errorStatus("_KvExc_InitGlobalObjects", "memory allocation failed");
    }
    return kv::okStatus();
}

KvStatus _KvExc_InitState(KvInterpreterState *interp) KV_NOEXCEPT {
    KvObject *map = KvDict_New();
    if (!map) {
        KvErr_Clear();
        return kv::errorStatus("_KvExc_InitState", "memory allocation failed");
    }
    for (const kv::ErrnoEntry &e : kv::kErrnoMap) {
        KvObject *key = KvLong_FromLong(e.value);
        if (!key || KvDict_SetItem(map, key, reinterpret_cast<KvObject *>(e.type)) < 0) {
            Kv_XDECREF(key);
            Kv_DECREF(map);
            KvErr_Clear();
            return kv::errorStatus("_KvExc_InitState", "errmap insertion problem.");
        }
        Kv_DECREF(key);
    }
    // Installed once it is complete, so a failure above leaves the previous map untouched.
    Kv_XSETREF(interp->exc_state.errnomap, map);
    return kv::okStatus();
}

void _KvExc_Fini(KvInterpreterState *interp) KV_NOEXCEPT {
    KvExcState *state = &interp->exc_state;
    while (KvBaseExceptionObject *self = state->memerrors_freelist) {
        state->memerrors_freelist = reinterpret_cast<KvBaseExceptionObject *>(self->dict);
        self->dict = nullptr;
        // tp_free directly, not a normal release: memoryErrorDealloc has already cleared and
        // untracked these objects and would put them back on the list.
        KV_TYPE(self)->tp_free(self);
    }
    // Closed: a MemoryError released from now on is freed, not listed.
    state->memerrors_numfree = -1;
    Kv_CLEAR(state->errnomap);
    Kv_CLEAR(state->exception_group_type);
    bool final = interp == _KvRuntime.interpreters_main;
    // Backwards, so that subclasses go before the BaseException they are built on. The test
    // decrements after comparing, which visits 68 down to 0 without wrapping the unsigned index.
    for (size_t i = kv::kExcTypeCount; i-- > 0;) {
        _KvStaticType_FiniForInterp(interp, kv::kExcTypes[i], 1, final ? 1 : 0);
    }
}

int _KvExc_RegisterInBuiltins(KvObject *builtins_module) KV_NOEXCEPT {
    KvObject *dict = KvModule_GetDict(builtins_module);
    if (!dict) return -1;
    for (KvTypeObject *type : kv::kExcTypes) {
        if (KvDict_SetItemString(dict, type->tp_name, reinterpret_cast<KvObject *>(type)) < 0) return -1;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // ExceptionGroup has two bases, which lets `except Exception` catch it while it remains a
    // group. It is made at run time for each interpreter, unlike the static classes, which name
    // one base.
    kv::Ref bases{KvTuple_Pack(2, KvExc_BaseExceptionGroup, KvExc_Exception)};
    if (!bases) return -1;
    KvObject *group = KvErr_NewException("builtins.ExceptionGroup", bases.get(), nullptr);
    if (!group) return -1;
    // The state owns this reference, and from here on exceptionGroupNew turns a BaseExceptionGroup
    // of plain Exceptions into this class. `group` stays usable below because the state keeps it
    // alive.
    Kv_XSETREF(interp->exc_state.exception_group_type, group);
    if (KvDict_SetItemString(dict, "ExceptionGroup", group) < 0) return -1;
    for (const char *alias : {"EnvironmentError", "IOError", "WindowsError"}) {
        if (KvDict_SetItemString(dict, alias, KvExc_OSError) < 0) return -1;
    }
    return 0;
}

// ---- classes made at run time -------------------------------------------------------

KvObject *KvErr_NewException(const char *name, KvObject *base, KvObject *dict) KV_NOEXCEPT {
    // Splits at the last dot: "pkg.mod.Error" gives module pkg.mod and class Error.
    const char *dot = std::strrchr(name, '.');
    if (!dot) {
        KvErr_SetString(KvExc_SystemError, "KvErr_NewException: name must be module.class");
        return nullptr;
    }
    kv::Ref ownDict;
    if (!dict) {
        ownDict.reset(KvDict_New());
        if (!ownDict) return nullptr;
        dict = ownDict.get();
    }
    KvObject *module = nullptr;
    kv::Ref moduleKey{KvUnicode_FromString("__module__")};
    if (!moduleKey) return nullptr;
    // Just the presence of `__module__` matters, so the value is dropped at once. An entry the
    // caller supplied is kept; a missing one is written into the caller's dict.
    int r = KvDict_GetItemRef(dict, moduleKey.get(), &module);
    if (r < 0) return nullptr;
    Kv_XDECREF(module);
    if (r == 0) {
        kv::Ref modName{KvUnicode_FromStringAndSize(name, dot - name)};
        if (!modName || KvDict_SetItem(dict, moduleKey.get(), modName.get()) < 0) return nullptr;
    }
    kv::Ref bases;
    // Null means Exception, a tuple is used as it is for several bases, and a single class is
    // wrapped in a tuple.
    if (!base) bases.reset(KvTuple_Pack(1, KvExc_Exception));
    else if (KvTuple_Check(base)) bases = kv::Ref::borrow(base);
    else bases.reset(KvTuple_Pack(1, base));
    if (!bases) return nullptr;
    kv::Ref className{KvUnicode_FromString(dot + 1)};
    if (!className) return nullptr;
    kv::Ref args{KvTuple_Pack(3, className.get(), bases.get(), dict)};
    if (!args) return nullptr;
    return KvObject_Call(reinterpret_cast<KvObject *>(&KvType_Type), args.get(), nullptr);
}

// Puts the text under `__doc__` before the class is made, since the class takes its attributes
// from dict. The caller's dict is changed; a private one is used when it is null. A null doc
// leaves the entry out.
KvObject *KvErr_NewExceptionWithDoc(const char *name, const char *doc, KvObject *base,
                                    KvObject *dict) KV_NOEXCEPT {
    kv::Ref ownDict;
    if (!dict) {
        ownDict.reset(KvDict_New());
        if (!ownDict) return nullptr;
        dict = ownDict.get();
    }
    if (doc) {
        kv::Ref text{KvUnicode_FromString(doc)};
        if (!text || KvDict_SetItemString(dict, "__doc__", text.get()) < 0) return nullptr;
    }
    return KvErr_NewException(name, base, dict);
}

}  // extern "C"
