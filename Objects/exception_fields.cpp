// Objects/exception_fields.cpp: the exception classes that carry named fields beside
// `args` (StopIteration, SystemExit, ImportError, NameError, AttributeError, SyntaxError,
// OSError and the Unicode errors): their constructors, str, repr and pickling support.
// Invariant: a field is null or a strong reference; members read null as None.

#include "internal/exc_slots.h"


#include <cstddef>

#include "abstract.h"
#include "bytesobject.h"
#include "dictobject.h"
#include "errors.h"
#include "kvbuffer.h"
#include "longobject.h"
#include "modsupport.h"
#include "moduleobject.h"
#include "objectops.h"
#include "tupleobject.h"
#include "typeobject.h"
#include "unicodeobject.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

// An unchecked cast: the caller must already know that the object's record has the layout of R.
template <class R>
R *as(KvObject *o) noexcept {
    return reinterpret_cast<R *>(o);
}

// Takes its own reference to `value`, so callers may pass borrowed pointers. A null value empties
// the slot, and a second run of an initialiser uses this to reset fields whose keyword is absent.
void setField(KvObject *&slot, KvObject *value) noexcept { Kv_XSETREF(slot, Kv_XNEWREF(value)); }

// Null `args` counts as zero, so this may be asked before the tuple has been set.
Kv_ssize_t argCount(KvObject *self) noexcept {
    KvObject *args = as<KvBaseExceptionObject>(self)->args;
    return args ? KvTuple_GET_SIZE(args) : 0;
}

// Returns a borrowed item without checking the tuple or the index, so ask argCount first.
KvObject *arg(KvObject *self, Kv_ssize_t i) noexcept {
    return KvTuple_GET_ITEM(as<KvBaseExceptionObject>(self)->args, i);
}

// Parses keyword-only arguments from the keyword dict alone.
bool parseKeywords(KvObject *kwds, const char *format, const char *const *kwlist, KvObject **a,
                   KvObject **b = nullptr, KvObject **c = nullptr) noexcept {
    // The real positional arguments are kept out of the parse, so any number of them is accepted
    // and the format's limits apply to the keywords alone. An output whose keyword is absent keeps
    // the null its caller gave it.
    kv::Ref empty{KvTuple_New(0)};
    if (!empty) return false;
    return KvArg_ParseTupleAndKeywords(empty.get(), kwds, format, kwlist, a, b, c) != 0;
}

// Shares the given tuple instead of copying it; unlike setField, it needs a non-null value.
void setArgs(KvObject *self, KvObject *args) noexcept {
    Kv_XSETREF(as<KvBaseExceptionObject>(self)->args, Kv_NEWREF(args));
}

}  // namespace

// ---- StopIteration, SystemExit ---------------------------------------------------

int stopIterationInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (excBaseInit(self, args, kwds) < 0) return -1;
    // Only the first argument counts: StopIteration(1, 2) gives value 1, and StopIteration() gives
    // None.
    setField(as<SE>(self)->value, KvTuple_GET_SIZE(args) > 0 ? KvTuple_GET_ITEM(args, 0) : Kv_None);
    return 0;
}

int systemExitInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (excBaseInit(self, args, kwds) < 0) return -1;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // SystemExit(3) stores 3, while SystemExit(1, 2) stores the whole tuple (1, 2). Without
    // arguments the field is not touched.
    if (n == 1) setField(as<SX>(self)->code, KvTuple_GET_ITEM(args, 0));
    else if (n > 1) setField(as<SX>(self)->code, args);
    return 0;
}

// In this table and the ones like it, the row of nulls marks the end and must stay last.
KvMemberEntry stopIterationMembers[] = {
    {"value", Kv_T_OBJREF_OR_NONE, offsetof(SE, value), 0, "generator return value"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMemberEntry systemExitMembers[] = {
    {"code", Kv_T_OBJREF_OR_NONE, offsetof(SX, code), 0, "exception code"},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- ImportError ---------------------------------------------------------------------

int importErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", "path", "name_from", nullptr};
    KvObject *name = nullptr, *path = nullptr, *from = nullptr;
    // Parsing comes before any field is written, so an unknown keyword leaves the object as it
    // was.
    if (!parseKeywords(kwds, "|$OOO:ImportError", kwlist, &name, &path, &from)) return -1;
    IE *r = as<IE>(self);
    setArgs(self, args);
    setField(r->name, name);
    setField(r->path, path);
    setField(r->name_from, from);
    // Only a single positional argument is taken as the message. ImportError('a', 'b') leaves
    // `msg` null, and importErrorStr then falls back to the base text built without it.
    setField(r->msg, KvTuple_GET_SIZE(args) == 1 ? KvTuple_GET_ITEM(args, 0) : nullptr);
    return 0;
}

KvObject *importErrorStr(KvObject *self) noexcept {
    KvObject *msg = as<IE>(self)->msg;
    // The exact check sends a message of a str subclass to excBaseStr, so the result returned here
    // is a plain string.
    if (msg && KvUnicode_CheckExact(msg)) return Kv_NEWREF(msg);
    return excBaseStr(self);
}

// Reopens the base text to add the keywords: "ImportError('x')" loses its last character, then ",
// name='m')" is appended and closes the parenthesis again. This relies on the base repr ending in
// exactly one closing parenthesis. `name_from` is not shown.
KvObject *importErrorRepr(KvObject *self) noexcept {
    kv::Ref base{excBaseRepr(self)};
    IE *r = as<IE>(self);
    // Also covers a failed base repr, where release() passes the null on to the caller with the
    // exception still set.
    if (!base || (!r->name && !r->path)) return base.release();
    kv::Ref head{KvUnicode_Substring(base.get(), 0, KvUnicode_GET_LENGTH(base.get()) - 1)};
    if (!head) return nullptr;
    // Without positional arguments nothing precedes the keyword inside the parentheses, so no
    // comma is wanted: "ImportError(name='m')".
    const char *sep = argCount(self) > 0 ? ", " : "";
    if (r->name && r->path)
        return KvUnicode_FromFormat("%U%sname=%R, path=%R)", head.get(), sep, r->name, r->path);
    if (r->name) return KvUnicode_FromFormat("%U%sname=%R)", head.get(), sep, r->name);
    return KvUnicode_FromFormat("%U%spath=%R)", head.get(), sep, r->path);
}

namespace {

// The fields are set by keyword, so calling the class with `args` alone would lose them. They
// travel in the state instead, as entries beside those of the instance dictionary. Without a state
// the result is a pair, otherwise a triple.
KvObject *importErrorReduce(KvObject *self, KvObject *) noexcept {
    IE *r = as<IE>(self);
    KvObject *dict = as<KvBaseExceptionObject>(self)->dict;
    kv::Ref state;
    if (r->name || r->path || r->name_from) {
        // The state is a copy, because adding the field names to the live dictionary would change
        // the exception being pickled.
        state.reset(dict ? KvDict_Copy(dict) : KvDict_New());
        if (!state) return nullptr;
        if (r->name && KvDict_SetItemString(state.get(), "name", r->name) < 0) return nullptr;
        if (r->path && KvDict_SetItemString(state.get(), "path", r->path) < 0) return nullptr;
        if (r->name_from && KvDict_SetItemString(state.get(), "name_from", r->name_from) < 0) return nullptr;
    } else if (dict) {
        // Nothing is added in this case, so the instance dictionary itself can serve as the state.
        state = kv::Ref::borrow(dict);
    }
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    KvObject *args = as<KvBaseExceptionObject>(self)->args;
    if (!state) return KvTuple_Pack(2, type, args);
    return KvTuple_Pack(3, type, args, state.get());
}

}  // namespace

KvMemberEntry importErrorMembers[] = {
    {"msg", Kv_T_OBJREF_OR_NONE, offsetof(IE, msg), 0, "exception message"},
    {"name", Kv_T_OBJREF_OR_NONE, offsetof(IE, name), 0, "module name"},
    {"path", Kv_T_OBJREF_OR_NONE, offsetof(IE, path), 0, "module path"},
    {"name_from", Kv_T_OBJREF_OR_NONE, offsetof(IE, name_from), 0, "name imported from module"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry importErrorMethods[] = {
    {"__reduce__", KV_CFUNC(importErrorReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- NameError, AttributeError -----------------------------------------------------

int nameErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", nullptr};
    KvObject *name = nullptr;
    // As in importErrorInit, the keywords are parsed first, so a failure changes neither `args`
    // nor `name`.
    if (!parseKeywords(kwds, "|$O:NameError", kwlist, &name)) return -1;
    setArgs(self, args);
    setField(as<NE>(self)->name, name);
    return 0;
}

int attributeErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"name", "obj", nullptr};
    KvObject *name = nullptr, *obj = nullptr;
    if (!parseKeywords(kwds, "|$OO:AttributeError", kwlist, &name, &obj)) return -1;
    setArgs(self, args);
    // An omitted keyword arrives as null and clears the field, so running the initialiser again
    // leaves nothing of the earlier values.
    setField(as<AE>(self)->name, name);
    setField(as<AE>(self)->obj, obj);
    return 0;
}

// Builds a message from `obj` and `name` only when the caller gave no message of their own. That
// is the case with no positional argument, or with a single one equal to the name:
// AttributeError('x', name='x', obj=5) reads "'int' object has no attribute 'x'". Otherwise the
// base text is used.
KvObject *attributeErrorStr(KvObject *self) noexcept {
    AE *r = as<AE>(self);
    KvObject *name = r->name;
    KvObject *obj = r->obj;
    Kv_ssize_t n = argCount(self);
    // With two or more arguments this stays false, so such an exception gets the base text.
    bool messageIsName = n == 0;
    if (n == 1 && name && KvUnicode_Check(arg(self, 0)) && KvUnicode_Check(name)) {
        int eq = KvObject_RichCompareBool(arg(self, 0), name, KvCmp_EQUAL);
        if (eq < 0) return nullptr;
        messageIsName = eq == 1;
    }
    if (!obj || !name || !KvUnicode_Check(name) || !messageIsName) return excBaseStr(self);
    // Keep both alive while formatting: a repr may run code that changes the fields.
    kv::Ref o = kv::Ref::borrow(obj);
    kv::Ref nm = kv::Ref::borrow(name);
    if (!KvModule_Check(obj)) {
        // When `obj` is itself a class, the message names that class; the %T form below would name
        // its metaclass.
        if (KvType_Check(obj)) return KvUnicode_FromFormat("type object '%N' has no attribute %R", obj, name);
        return KvUnicode_FromFormat("'%T' object has no attribute %R", obj, name);
    }
    KvObject *dict = KvModule_GetDict(obj);
    if (!dict) return nullptr;
    kv::Ref key{KvUnicode_FromString("__name__")};
    if (!key) return nullptr;
    KvObject *modName = nullptr;
    // A negative result is an error, whereas a missing key leaves `modName` null and leads to the
    // message without a module name.
    if (KvDict_GetItemRef(dict, key.get(), &modName) < 0) return nullptr;
    // The lookup returned a new reference; the holder releases it on both of the returns below.
    kv::Ref holder{modName};
    if (modName && KvUnicode_Check(modName))
        return KvUnicode_FromFormat("module %R has no attribute %R", modName, name);
    return KvUnicode_FromFormat("module has no attribute %R", name);
}

namespace {

// The state carries `name` (when set) and `args` beside the instance dictionary, so that a
// pickled AttributeError comes back with its name; `obj` stays behind, it may not pickle.
KvObject *attributeErrorGetState(KvObject *self, KvObject *) noexcept {
    AE *r = as<AE>(self);
    KvObject *dict = r->dict;
    // Copied for the same reason as in importErrorReduce: the entries added below must not appear
    // in the live instance dictionary. They are written after the copy, so they win over entries
    // of the same name.
    kv::Ref state{dict ? KvDict_Copy(dict) : KvDict_New()};
    if (!state) return nullptr;
    if (r->name && KvDict_SetItemString(state.get(), "name", r->name) < 0) return nullptr;
    KvObject *args = r->args ? r->args : Kv_None;
    if (KvDict_SetItemString(state.get(), "args", args) < 0) return nullptr;
    return state.release();
}

// `args` travels twice, as the arguments for calling the class and as an entry of the state;
// `name` travels only in the state.
KvObject *attributeErrorReduce(KvObject *self, KvObject *) noexcept {
    kv::Ref state{attributeErrorGetState(self, nullptr)};
    if (!state) return nullptr;
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    KvObject *args = as<KvBaseExceptionObject>(self)->args;
    return KvTuple_Pack(3, type, args ? args : Kv_None, state.get());
}

}  // namespace

KvMethodEntry attributeErrorMethods[] = {
    {"__getstate__", KV_CFUNC(attributeErrorGetState), METH_ZEROARGS, nullptr},
    {"__reduce__", KV_CFUNC(attributeErrorReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry nameErrorMembers[] = {
    {"name", Kv_T_OBJREF_OR_NONE, offsetof(NE, name), 0, "name"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMemberEntry attributeErrorMembers[] = {
    {"name", Kv_T_OBJREF_OR_NONE, offsetof(AE, name), 0, "attribute name"},
    {"obj", Kv_T_OBJREF_OR_NONE, offsetof(AE, obj), 0, "object"},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- SyntaxError -----------------------------------------------------------------------

int syntaxErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (excBaseInit(self, args, kwds) < 0) return -1;
    SY *r = as<SY>(self);
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // Without arguments `msg` is not touched, and syntaxErrorStr prints None when it is null.
    if (n >= 1) setField(r->msg, KvTuple_GET_ITEM(args, 0));
    if (n == 2) {
        // Any sequence is accepted and turned into a tuple. The parsed pointers are borrowed from
        // it, so the fields must take their references before `info` goes out of scope.
        kv::Ref info{KvSequence_Tuple(KvTuple_GET_ITEM(args, 1))};
        if (!info) return -1;
        KvObject *filename, *lineno, *offset, *text;
        KvObject *endLineno = nullptr, *endOffset = nullptr, *metadata = nullptr;
        if (!KvArg_ParseTuple(info.get(), "OOOO|OOO", &filename, &lineno, &offset, &text, &endLineno,
                              &endOffset, &metadata))
            return -1;
        setField(r->filename, filename);
        setField(r->lineno, lineno);
        setField(r->offset, offset);
        setField(r->text, text);
        setField(r->end_lineno, endLineno);
        setField(r->end_offset, endOffset);
        setField(r->metadata, metadata);
        // The items are positional, so five of them give an end line without an end offset, which
        // is refused. The test reads the stored fields, so by then they already hold the new
        // values.
        if (r->end_lineno && !r->end_offset) {
            KvErr_SetString(KvExc_TypeError, "end_offset must be provided when end_lineno is provided");
            return -1;
        }
    }
    return 0;
}

KvObject *syntaxErrorStr(KvObject *self) noexcept {
    SY *r = as<SY>(self);
    // From here `msg` is never null, so each layout below can print it with %S.
    kv::Ref msg = kv::Ref::borrow(r->msg ? r->msg : Kv_None);
    kv::Ref base;
    if (r->filename && KvUnicode_Check(r->filename)) {
        // Only the backslash separates folders here.
        Kv_ssize_t len = KvUnicode_GET_LENGTH(r->filename);
        // Walks back from the end to just after the last separator. In dir\m.kv, 8 characters
        // long, it stops at 4 and yields m.kv; without a separator it reaches 0 and keeps the
        // whole name.
        Kv_ssize_t start = len;
        while (start > 0 && KvUnicode_READ_CHAR(r->filename, start - 1) != '\\') start--;
        base.reset(KvUnicode_Substring(r->filename, start, len));
        if (!base) return nullptr;
    }
    // Only an exact int is printed as a line number; any other value is treated as if no line were
    // given.
    bool haveLine = r->lineno && KvLong_CheckExact(r->lineno);
    long line = 0;
    if (haveLine) {
        line = KvLong_AsLong(r->lineno);
        // A number too large for a long must not make str() fail, so the error is dropped and the
        // line prints as -1.
        if (line == -1 && KvErr_Occurred()) KvErr_Clear();
    }
    int lineInt = static_cast<int>(line);
    if (base && haveLine) return KvUnicode_FromFormat("%S (%U, line %d)", msg.get(), base.get(), lineInt);
    if (base) return KvUnicode_FromFormat("%S (%U)", msg.get(), base.get());
    if (haveLine) return KvUnicode_FromFormat("%S (line %d)", msg.get(), lineInt);
    return KvObject_Str(msg.get());
}

KvMemberEntry syntaxErrorMembers[] = {
    {"msg", Kv_T_OBJREF_OR_NONE, offsetof(SY, msg), 0, "exception msg"},
    {"filename", Kv_T_OBJREF_OR_NONE, offsetof(SY, filename), 0, "exception filename"},
    {"lineno", Kv_T_OBJREF_OR_NONE, offsetof(SY, lineno), 0, "exception lineno"},
    {"offset", Kv_T_OBJREF_OR_NONE, offsetof(SY, offset), 0, "exception offset"},
    {"text", Kv_T_OBJREF_OR_NONE, offsetof(SY, text), 0, "exception text"},
    {"end_lineno", Kv_T_OBJREF_OR_NONE, offsetof(SY, end_lineno), 0, "exception end lineno"},
    {"end_offset", Kv_T_OBJREF_OR_NONE, offsetof(SY, end_offset), 0, "exception end offset"},
    {"print_file_and_line", Kv_T_OBJREF_OR_NONE, offsetof(SY, print_file_and_line), 0,
     "exception print_file_and_line"},
    {"_metadata", Kv_T_OBJREF_OR_NONE, offsetof(SY, metadata), 0, "exception private metadata"},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- OSError ---------------------------------------------------------------------------

}  // namespace kv

// Maps a Windows error code to an errno value and always gives an answer. parseOSErrorArgs stores
// the result as `errno`, and osErrorNew may pick the class from it, so changing a row here can
// also change which exception class is created.
extern "C" int _KvWin_ErrorToErrno(uint32_t code) KV_NOEXCEPT {
    // A code with 0x8007 in its upper half is reduced to its low 16 bits before the lookup:
    // 0x80070005 becomes 5 and returns 13.
    if ((code >> 16) == 0x8007) code &= 0xFFFF;
    // This band is settled before the table. Six codes lose the offset of 10000, so 10013 returns
    // 13; the rest come back unchanged, so 10054 stays 10054.
    if (code >= 10000 && code < 12000) {
        switch (code) {
        case 10004: case 10009: case 10013: case 10014: case 10022: case 10024:
            return static_cast<int>(code - 10000);
        default:
            return static_cast<int>(code);
        }
    }
    switch (code) {
    case 2: case 3: case 15: case 18: case 53: case 67: case 161: case 206: return 2;
    case 10: return 7;
    case 11: return 8;
    case 6: case 114: case 130: return 9;
    case 128: case 129: return 10;
    case 89: case 164: case 215: return 11;
    case 7: case 8: case 9: case 1816: return 12;
    case 5: case 16: case 65: case 82: case 83: case 108: case 132: case 158: case 167: return 13;
    case 80: case 183: return 17;
    case 17: return 18;
    case 267: return 20;
    case 4: return 24;
    case 112: return 28;
    case 109: case 232: return 32;
    case 145: return 41;
    case 1113: return 42;
    case 258: return 138;
    default: break;
    }
    // Neither range contains a code listed in the switch, so 193 returns 8 and 32 returns 13
    // whatever the order of the tests.
    if (code >= 188 && code <= 202) return 8;
    if (code >= 19 && code <= 36) return 13;
    // Every code not matched above ends here, including 0.
    return 22;
}

namespace kv {
namespace {

KvTypeObject *osErrorType() noexcept { return reinterpret_cast<KvTypeObject *>(KvExc_OSError); }

// A class defers to its initialiser when it replaced OSError's initialiser but kept its
// creation (a subclass that defines only __init__).
bool defersToInit(KvTypeObject *type) noexcept {
    // osErrorNew and osErrorInit both ask this, so that the arguments are not parsed twice.
    // OSError itself has both functions and answers false, leaving the work to creation. A
    // subclass with its own __init__ answers true, since its creation arguments need not be the
    // ones it passes on to osErrorInit.
    return type->tp_init != osErrorInit && type->tp_new == osErrorNew;
}

// Carries the parsed arguments from parseOSErrorArgs to fillOSError. The plain pointers are
// borrowed from the caller's tuple, so a record must not outlive the call that filled it. Null
// means the argument was not given, which differs from a given None.
struct OSErrorArgs {
    KvObject *myerrno = nullptr;     // borrowed, or owned through `owned`
    KvObject *strerror = nullptr;
    KvObject *filename = nullptr;
    KvObject *winerror = nullptr;
    KvObject *filename2 = nullptr;
    kv::Ref ownedErrno;
    kv::Ref args;                    // the argument tuple to store
};

// Refuses keywords, unpacks 2 to 5 arguments and converts a Windows error code.
bool parseOSErrorArgs(KvTypeObject *type, KvObject *args, KvObject *kwds, OSErrorArgs &out) noexcept {
    if (!_KvArg_NoKeywords(type->tp_name, kwds)) return false;
    out.args = kv::Ref::borrow(args);
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    // Any other count is valid too, but then only `args` is stored: OSError('x') has no errno and
    // no strerror.
    if (n < 2 || n > 5) return true;
    if (!KvArg_UnpackTuple(args, "OSError", 2, 5, &out.myerrno, &out.strerror, &out.filename, &out.winerror,
                           &out.filename2))
        return false;
    // An integer `winerror` overrides the errno that was passed: OSError(0, 'm', 'f', 5) gets
    // errno 13, the mapping of 5. None or another type leaves the first argument in force.
    if (out.winerror && KvLong_Check(out.winerror)) {
        long code = KvLong_AsLong(out.winerror);
        // -1 can be a real value, so only the pending exception tells a failed conversion apart.
        if (code == -1 && KvErr_Occurred()) return false;
        out.ownedErrno.reset(KvLong_FromLong(_KvWin_ErrorToErrno(static_cast<uint32_t>(code))));
        if (!out.ownedErrno) return false;
        // `ownedErrno` keeps the new number alive; every later step, the class lookup in
        // osErrorNew included, sees this value instead of the caller's.
        out.myerrno = out.ownedErrno.get();
        kv::Ref copy{KvTuple_GetSlice(args, 0, n)};
        if (!copy) return false;
        // The copy is new and unshared, so its first item may be replaced in place.
        KvObject *old = KvTuple_GET_ITEM(copy.get(), 0);
        // The new item goes in before the old one is released, so the tuple never holds a released
        // item while a destructor runs.
        KvTuple_SET_ITEM(copy.get(), 0, Kv_NEWREF(out.myerrno));
        Kv_DECREF(old);
        out.args = std::move(copy);
    }
    return true;
}

// Moves the parsed arguments into the fields. It may shorten `a.args` on the way, so `args` is
// stored last.
int fillOSError(KvObject *self, OSErrorArgs &a) noexcept {
    OE *r = as<OE>(self);
    KvObject *args = a.args.get();
    // None counts as no filename; the field is then left alone and `args` keeps its full length.
    if (a.filename && a.filename != Kv_None) {
        // For exactly this class, not its subclasses, a numeric third argument is a count and not
        // a filename: BlockingIOError(11, 'm', 7) sets `written` to 7, leaves `filename` unset and
        // keeps all three items in `args`.
        if (KV_TYPE(self) == reinterpret_cast<KvTypeObject *>(KvExc_BlockingIOError) && KvNumber_Check(a.filename)) {
            Kv_ssize_t written = KvNumber_AsSsize_t(a.filename, KvExc_ValueError);
            if (written == -1 && KvErr_Occurred()) return -1;
            r->written = written;
        } else {
            setField(r->filename, a.filename);
            // A second filename is looked at only when the first one is present.
            if (a.filename2 && a.filename2 != Kv_None) setField(r->filename2, a.filename2);
            Kv_ssize_t n = KvTuple_GET_SIZE(args);
            if (n >= 2 && n <= 5) {
                // With a filename, `args` is cut to the errno and the message: OSError(2, 'm',
                // 'f') has args (2, 'm'). osErrorReduce puts the filenames back for pickling.
                kv::Ref cut{KvTuple_GetSlice(args, 0, 2)};
                if (!cut) return -1;
                a.args = std::move(cut);
                // Must be read again, because the move may have released the tuple that `args`
                // pointed to.
                args = a.args.get();
            }
        }
    }
    setField(r->myerrno, a.myerrno);
    setField(r->strerror, a.strerror);
    setField(r->winerror, a.winerror);
    setArgs(self, args);
    return 0;
}

}  // namespace

// Does the parsing and filling itself unless the class defers to its initialiser. Parsing comes
// before allocation because the errno may decide which class to allocate.
KvObject *osErrorNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    OSErrorArgs a;
    bool defer = defersToInit(type);
    if (!defer) {
        if (!parseOSErrorArgs(type, args, kwds, a)) return nullptr;
        KvObject *map = _KvInterpreterState_GET()->exc_state.errnomap;
        // Only a direct call of OSError is redirected; a subclass keeps its own type. The errno
        // has already been converted, so a `winerror` of 3 selects the class registered for errno
        // 2.
        if (a.myerrno && KvLong_Check(a.myerrno) && type == osErrorType() && map) {
            KvObject *sub = nullptr;
            if (KvDict_GetItemRef(map, a.myerrno, &sub) < 0) return nullptr;
            if (sub) {
                type = reinterpret_cast<KvTypeObject *>(sub);
                Kv_DECREF(sub);   // the map keeps the class alive
            }
        }
    }
    KvObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    OE *r = as<OE>(self);
    // -1 means that no count is set. It has to be written before fillOSError, which may store a
    // real count.
    r->written = -1;
    if (defer) {
        // Until osErrorInit runs, and even if it never does, `args` is a real tuple; osErrorReduce
        // takes its size without a null test.
        r->args = KvTuple_New(0);
        if (!r->args) {
            Kv_DECREF(self);
            return nullptr;
        }
        return self;
    }
    if (fillOSError(self, a) < 0) {
        // Releasing the object also gives up whatever fields were filled before the failure.
        Kv_DECREF(self);
        return nullptr;
    }
    return self;
}

int osErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    if (!defersToInit(type)) return 0;   // creation did the work
    OSErrorArgs a;
    // The object already exists here, so its class is no longer chosen by errno as it is in
    // osErrorNew.
    if (!parseOSErrorArgs(type, args, kwds, a)) return -1;
    return fillOSError(self, a);
}

// Tries the layouts from the most to the least specific: `winerror` before errno, and two
// filenames before one. An exception with neither a filename nor the matching code and message
// pair gets the base text.
KvObject *osErrorStr(KvObject *self) noexcept {
    OE *r = as<OE>(self);
    // New references: formatting may run code that replaces the fields.
    kv::Ref err = kv::Ref::borrow(r->myerrno ? r->myerrno : Kv_None);
    kv::Ref strerror = kv::Ref::borrow(r->strerror ? r->strerror : Kv_None);
    kv::Ref filename = kv::Ref::borrow(r->filename);
    kv::Ref filename2 = kv::Ref::borrow(r->filename2);
    // A `winerror` of None is treated as absent, so such an exception uses the errno layouts.
    kv::Ref winerror = kv::Ref::borrow(r->winerror == Kv_None ? nullptr : r->winerror);
    if (winerror) {
        if (filename) {
            if (filename2)
                return KvUnicode_FromFormat("[WinError %S] %S: %R -> %R", winerror.get(), strerror.get(),
                                            filename.get(), filename2.get());
            return KvUnicode_FromFormat("[WinError %S] %S: %R", winerror.get(), strerror.get(), filename.get());
        }
        // The field is tested and not the local, which holds None in place of null and so would
        // always pass.
        if (r->strerror) return KvUnicode_FromFormat("[WinError %S] %S", winerror.get(), strerror.get());
    }
    if (filename) {
        if (filename2)
            return KvUnicode_FromFormat("[Errno %S] %S: %R -> %R", err.get(), strerror.get(), filename.get(),
                                        filename2.get());
        return KvUnicode_FromFormat("[Errno %S] %S: %R", err.get(), strerror.get(), filename.get());
    }
    // As above, the fields are tested because `err` and `strerror` are never null. Without a
    // filename both must be set, so OSError('x') takes the base text.
    if (r->myerrno && r->strerror) return KvUnicode_FromFormat("[Errno %S] %S", err.get(), strerror.get());
    return excBaseStr(self);
}

namespace {

// Undoes the cut made by fillOSError, so that calling the class with the rebuilt tuple sets the
// filenames again.
KvObject *osErrorReduce(KvObject *self, KvObject *) noexcept {
    OE *r = as<OE>(self);
    KvObject *args = r->args;
    kv::Ref built;
    // The size test picks out the shortened form. A BlockingIOError created with a count keeps its
    // three items and is passed on as it is.
    if (KvTuple_GET_SIZE(args) == 2 && r->filename) {
        if (r->filename2)
            built.reset(KvTuple_Pack(5, KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1), r->filename, Kv_None,
                                     r->filename2));
        else
            built.reset(KvTuple_Pack(3, KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1), r->filename));
        if (!built) return nullptr;
        args = built.get();
    }
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    if (r->dict) return KvTuple_Pack(3, type, args, r->dict);
    return KvTuple_Pack(2, type, args);
}

KvObject *charactersWrittenGet(KvObject *self, void *) noexcept {
    Kv_ssize_t written = as<OE>(self)->written;
    // An unset count reads as a missing attribute and not as -1.
    if (written == -1) {
        KvErr_SetString(KvExc_AttributeError, "characters_written");
        return nullptr;
    }
    return KvLong_FromSsize_t(written);
}

int charactersWrittenSet(KvObject *self, KvObject *value, void *) noexcept {
    OE *r = as<OE>(self);
    // A null value means the attribute is being deleted. Deleting an unset count is an error, just
    // as reading one is.
    if (!value) {
        if (r->written == -1) {
            KvErr_SetString(KvExc_AttributeError, "characters_written");
            return -1;
        }
        r->written = -1;
        return 0;
    }
    Kv_ssize_t n = KvNumber_AsSsize_t(value, KvExc_ValueError);
    // -1 is also a possible number, so a failure is recognised only by the pending exception.
    if (n == -1 && KvErr_Occurred()) return -1;
    r->written = n;
    return 0;
}

}  // namespace

// The first row exposes `myerrno` as "errno"; C and C++ define errno as a macro, so a field could
// not use that name.
KvMemberEntry osErrorMembers[] = {
    {"errno", Kv_T_OBJREF_OR_NONE, offsetof(OE, myerrno), 0, "POSIX exception code"},
    {"strerror", Kv_T_OBJREF_OR_NONE, offsetof(OE, strerror), 0, "exception strerror"},
    {"filename", Kv_T_OBJREF_OR_NONE, offsetof(OE, filename), 0, "exception filename"},
    {"filename2", Kv_T_OBJREF_OR_NONE, offsetof(OE, filename2), 0, "second exception filename"},
    {"winerror", Kv_T_OBJREF_OR_NONE, offsetof(OE, winerror), 0, "Win32 exception code"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry osErrorMethods[] = {
    {"__reduce__", KV_CFUNC(osErrorReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// This goes through functions because a plain member could not raise AttributeError for the unset
// value.
KvGetSetEntry osErrorGetSet[] = {
    {"characters_written", charactersWrittenGet, charactersWrittenSet, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Unicode errors ----------------------------------------------------------------

namespace {

// A bytes object, or a bytes copy of anything with a buffer.
KvObject *asBytesObject(KvObject *obj) noexcept {
    // Instances of bytes subclasses are returned themselves, not copied. The caller owns a
    // reference in either case.
    if (KvType_FastSubclass(KV_TYPE(obj), Kv_TPFLAGS_BYTES_SUBCLASS)) return Kv_NEWREF(obj);
    KvBufferView view{};
    if (KvObject_GetBuffer(obj, &view, 0) < 0) return nullptr;
    // The copy must be made before the release, since the view's memory may be used only while the
    // buffer is held.
    KvObject *copy = KvBytes_FromStringAndSize(static_cast<const char *>(view.data), view.byte_len);
    KvBuffer_Release(&view);
    return copy;
}

// Shared by the three initialisers. Positions are stored exactly as given, even negative or past
// the end; singleElement tests them and getStart and getEnd clamp them when they are read.
void storeUnicodeError(KvObject *self, KvObject *encoding, KvObject *object, Kv_ssize_t start, Kv_ssize_t end,
                       KvObject *reason) noexcept {
    UE *r = as<UE>(self);
    setField(r->encoding, encoding);
    setField(r->object, object);
    r->start = start;
    r->end = end;
    setField(r->reason, reason);
}

// The one offending element, when [start, end) names exactly one inside the object.
bool singleElement(UE *r, Kv_ssize_t len) noexcept {
    // For a length of 5, [2, 3) qualifies while [2, 4) and [5, 6) do not. Callers index the object
    // at `start` after a true result, so the bounds tests are needed. They also come before `start
    // + 1`, which therefore cannot overflow.
    return r->start >= 0 && r->start < len && r->end >= 0 && r->end <= len && r->end == r->start + 1;
}

// Returns null so that a caller can raise the error and return in one statement.
KvObject *attributeWrongType(const char *name, const char *kind) noexcept {
    KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute must be a %s", name, kind);
    return nullptr;
}

}  // namespace

int unicodeEncodeErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (excBaseInit(self, args, kwds) < 0) return -1;
    KvObject *encoding, *object, *reason;
    Kv_ssize_t start, end;
    // Exactly five arguments are required: string, string, two integers, string. The object
    // pointers are borrowed, and storeUnicodeError takes the references.
    if (!KvArg_ParseTuple(args, "UUnnU", &encoding, &object, &start, &end, &reason)) return -1;
    storeUnicodeError(self, encoding, object, start, end, reason);
    return 0;
}

int unicodeDecodeErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (excBaseInit(self, args, kwds) < 0) return -1;
    KvObject *encoding, *object, *reason;
    Kv_ssize_t start, end;
    if (!KvArg_ParseTuple(args, "UOnnU", &encoding, &object, &start, &end, &reason)) return -1;
    // Any object with a buffer is accepted, but the field gets bytes, the type that
    // unicodeDecodeErrorStr and the decode accessors insist on.
    kv::Ref bytes{asBytesObject(object)};
    if (!bytes) return -1;
    storeUnicodeError(self, encoding, bytes.get(), start, end, reason);
    return 0;
}

int unicodeTranslateErrorInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (excBaseInit(self, args, kwds) < 0) return -1;
    KvObject *object, *reason;
    Kv_ssize_t start, end;
    if (!KvArg_ParseTuple(args, "UnnU", &object, &start, &end, &reason)) return -1;
    // Translation involves no codec, so there are only four arguments and `encoding` is stored as
    // null.
    storeUnicodeError(self, nullptr, object, start, end, reason);
    return 0;
}

KvObject *unicodeEncodeErrorStr(KvObject *self) noexcept {
    UE *r = as<UE>(self);
    // Without an object the initialiser has not completed, and str() gives an empty text instead
    // of an error.
    if (!r->object) return KvUnicode_FromString("");
    kv::Ref reason{KvObject_Str(r->reason ? r->reason : Kv_None)};
    kv::Ref encoding{KvObject_Str(r->encoding ? r->encoding : Kv_None)};
    if (!reason || !encoding) return nullptr;
    // Taken only after the two str() calls, which may run code that replaces the field. The type
    // and length are checked after that too, so they describe the object that is indexed below.
    kv::Ref object = kv::Ref::borrow(r->object);
    if (!KvUnicode_Check(object.get())) return attributeWrongType("object", "string");
    Kv_ssize_t len = KvUnicode_GET_LENGTH(object.get());
    if (singleElement(r, len)) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(object.get(), r->start);
        const char *fmt = c < 0x100     ? "'%U' codec can't encode character '\\x%02x' in position %zd: %U"
                          : c < 0x10000 ? "'%U' codec can't encode character '\\u%04x' in position %zd: %U"
                                        : "'%U' codec can't encode character '\\U%08x' in position %zd: %U";
        return KvUnicode_FromFormat(fmt, encoding.get(), static_cast<int>(c), r->start, reason.get());
    }
    // `end` is exclusive, so the last position shown is one less: [2, 5) prints as 2-4. An empty
    // or out-of-range span comes here too.
    return KvUnicode_FromFormat("'%U' codec can't encode characters in position %zd-%zd: %U", encoding.get(),
                                r->start, r->end - 1, reason.get());
}

KvObject *unicodeDecodeErrorStr(KvObject *self) noexcept {
    UE *r = as<UE>(self);
    if (!r->object) return KvUnicode_FromString("");
    kv::Ref reason{KvObject_Str(r->reason ? r->reason : Kv_None)};
    kv::Ref encoding{KvObject_Str(r->encoding ? r->encoding : Kv_None)};
    if (!reason || !encoding) return nullptr;
    kv::Ref object = kv::Ref::borrow(r->object);
    if (!KvType_FastSubclass(KV_TYPE(object.get()), Kv_TPFLAGS_BYTES_SUBCLASS))
        return attributeWrongType("object", "bytes");
    KvBufferView view{};
    if (KvObject_GetBuffer(object.get(), &view, 0) < 0) return nullptr;
    Kv_ssize_t len = view.byte_len;
    // -1 stands for no single byte. The test below is `>= 0` and not a truth test, because a zero
    // byte can be the offending one.
    int byte = singleElement(r, len) ? static_cast<unsigned char *>(view.data)[r->start] : -1;
    KvBuffer_Release(&view);
    if (byte >= 0)
        return KvUnicode_FromFormat("'%U' codec can't decode byte 0x%02x in position %zd: %U", encoding.get(),
                                    byte, r->start, reason.get());
    return KvUnicode_FromFormat("'%U' codec can't decode bytes in position %zd-%zd: %U", encoding.get(),
                                r->start, r->end - 1, reason.get());
}

// Follows unicodeEncodeErrorStr step by step, except that there is no codec to name.
KvObject *unicodeTranslateErrorStr(KvObject *self) noexcept {
    UE *r = as<UE>(self);
    if (!r->object) return KvUnicode_FromString("");
    kv::Ref reason{KvObject_Str(r->reason ? r->reason : Kv_None)};
    if (!reason) return nullptr;
    kv::Ref object = kv::Ref::borrow(r->object);
    if (!KvUnicode_Check(object.get())) return attributeWrongType("object", "string");
    Kv_ssize_t len = KvUnicode_GET_LENGTH(object.get());
    if (singleElement(r, len)) {
        Kv_UCS4 c = KvUnicode_READ_CHAR(object.get(), r->start);
        const char *fmt = c < 0x100     ? "can't translate character '\\x%02x' in position %zd: %U"
                          : c < 0x10000 ? "can't translate character '\\u%04x' in position %zd: %U"
                                        : "can't translate character '\\U%08x' in position %zd: %U";
        return KvUnicode_FromFormat(fmt, static_cast<int>(c), r->start, reason.get());
    }
    return KvUnicode_FromFormat("can't translate characters in position %zd-%zd: %U", r->start, r->end - 1,
                                reason.get());
}

// `start` and `end` are plain integers in the record and read as numbers even when never set,
// unlike the object fields, which read as None.
KvMemberEntry unicodeErrorMembers[] = {
    {"encoding", Kv_T_OBJREF_OR_NONE, offsetof(UE, encoding), 0, "exception encoding"},
    {"object", Kv_T_OBJREF_OR_NONE, offsetof(UE, object), 0, "exception object"},
    {"start", Kv_T_KVSSIZET, offsetof(UE, start), 0, "exception start"},
    {"end", Kv_T_KVSSIZET, offsetof(UE, end), 0, "exception end"},
    {"reason", Kv_T_OBJREF_OR_NONE, offsetof(UE, reason), 0, "exception reason"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace kv

// ---- native accessors of the Unicode errors --------------------------------------------

namespace kv {
namespace {

// Any of the three classes that carry the fields passes, whichever family asked. A plain
// UnicodeError (or a class derived only from it) has no such fields: reading them would run
// past its record.
bool hasUnicodeErrorFields(KvObject *exc) noexcept {
    for (KvObject *cls : {KvExc_UnicodeEncodeError, KvExc_UnicodeDecodeError, KvExc_UnicodeTranslateError})
        if (KvType_IsSubtype(KV_TYPE(exc), reinterpret_cast<KvTypeObject *>(cls))) return true;
    return false;
}

// `family` names the accessor's class in the message.
UE *checkUnicodeError(KvObject *exc, const char *family) noexcept {
    // `family` affects only the message. A decode accessor handed an encode error passes this test
    // and is stopped later, where the type of `object` is checked.
    if (!exc || !hasUnicodeErrorFields(exc)) {
        KvErr_Format(KvExc_TypeError, "expecting a %s object, got %T", family, exc);
        return nullptr;
    }
    return as<UE>(exc);
}

bool isBytesObject(KvObject *o) noexcept { return KvType_FastSubclass(KV_TYPE(o), Kv_TPFLAGS_BYTES_SUBCLASS); }

// The checked `object` field (borrowed) and its length.
KvObject *checkedObject(UE *r, bool bytes, Kv_ssize_t *len) noexcept {
    if (!r->object) {
        KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute is not set", "object");
        return nullptr;
    }
    // This is where the accessors' families really differ: the decode ones need bytes, the others
    // a string.
    if (bytes ? !isBytesObject(r->object) : !KvUnicode_Check(r->object)) {
        attributeWrongType("object", bytes ? "bytes" : "string");
        return nullptr;
    }
    // `len` may be null for callers that want only the object. On failure it is not written.
    if (len) *len = bytes ? KV_SIZE(r->object) : KvUnicode_GET_LENGTH(r->object);
    return r->object;
}

// Returns a new reference, or null with TypeError set. An unset field and a field of the wrong
// type get different messages.
KvObject *checkedString(KvObject *value, const char *name) noexcept {
    if (!value) {
        KvErr_Format(KvExc_TypeError, "UnicodeError '%s' attribute is not set", name);
        return nullptr;
    }
    if (!KvUnicode_Check(value)) return attributeWrongType(name, "string");
    return Kv_NEWREF(value);
}

KvObject *getEncoding(KvObject *exc, const char *family) noexcept {
    UE *r = checkUnicodeError(exc, family);
    // A translate error has a null `encoding`, so asking for it reports that the attribute is not
    // set.
    return r ? checkedString(r->encoding, "encoding") : nullptr;
}

KvObject *getObject(KvObject *exc, const char *family, bool bytes) noexcept {
    UE *r = checkUnicodeError(exc, family);
    if (!r) return nullptr;
    KvObject *obj = checkedObject(r, bytes, nullptr);
    // checkedObject returns a borrowed pointer, so a reference is added here for the caller to
    // own.
    return obj ? Kv_NEWREF(obj) : nullptr;
}

int getStart(KvObject *exc, Kv_ssize_t *start, const char *family, bool bytes) noexcept {
    UE *r = checkUnicodeError(exc, family);
    Kv_ssize_t len;
    if (!r || !checkedObject(r, bytes, &len)) return -1;
    Kv_ssize_t v = r->start;
    // The result is clamped to a valid index while the stored field stays as it is. For a length
    // of 5, -3 gives 0 and 7 gives 4; an empty object gives 0.
    if (v < 0) v = 0;
    if (v >= len) v = len == 0 ? 0 : len - 1;
    if (start) *start = v;
    return 0;
}

int getEnd(KvObject *exc, Kv_ssize_t *end, const char *family, bool bytes) noexcept {
    UE *r = checkUnicodeError(exc, family);
    Kv_ssize_t len;
    if (!r || !checkedObject(r, bytes, &len)) return -1;
    Kv_ssize_t v = r->end;
    // The lower limit is applied first and the length last, so for a length of 5, 0 gives 1 and 9
    // gives 5, while an empty object ends at 0 and not 1.
    if (v < 1) v = 1;
    if (v > len) v = len;
    if (end) *end = v;
    return 0;
}

// Stores the value without comparing it to the object, which may be unset at this point; the
// getters clamp when reading.
int setIndex(KvObject *exc, Kv_ssize_t value, bool isStart, const char *family) noexcept {
    UE *r = checkUnicodeError(exc, family);
    if (!r) return -1;
    (isStart ? r->start : r->end) = value;
    return 0;
}

KvObject *getReason(KvObject *exc, const char *family) noexcept {
    UE *r = checkUnicodeError(exc, family);
    return r ? checkedString(r->reason, "reason") : nullptr;
}

int setReason(KvObject *exc, const char *reason, const char *family) noexcept {
    UE *r = checkUnicodeError(exc, family);
    if (!r) return -1;
    // The new text is made before the field is touched, so a failure keeps the old reason.
    KvObject *text = KvUnicode_FromString(reason);
    if (!text) return -1;
    // `text` is already an owned reference and is handed over as it is; setField would add a
    // second one that nobody releases.
    Kv_XSETREF(r->reason, text);
    return 0;
}

// These names appear in the error messages of checkUnicodeError and do not restrict which class is
// accepted.
constexpr const char kEnc[] = "UnicodeEncodeError";
constexpr const char kDec[] = "UnicodeDecodeError";
constexpr const char kTra[] = "UnicodeTranslateError";

}  // namespace
}  // namespace kv

extern "C" {

// The exported functions from here on only bind a family name and, where the object is read, its
// kind: true for bytes, false for a string. References returned by the getters belong to the
// caller.
KvObject *KvUnicodeEncodeError_GetEncoding(KvObject *exc) KV_NOEXCEPT { return kv::getEncoding(exc, kv::kEnc); }
KvObject *KvUnicodeDecodeError_GetEncoding(KvObject *exc) KV_NOEXCEPT { return kv::getEncoding(exc, kv::kDec); }
KvObject *KvUnicodeEncodeError_GetObject(KvObject *exc) KV_NOEXCEPT { return kv::getObject(exc, kv::kEnc, false); }
KvObject *KvUnicodeDecodeError_GetObject(KvObject *exc) KV_NOEXCEPT { return kv::getObject(exc, kv::kDec, true); }
KvObject *KvUnicodeTranslateError_GetObject(KvObject *exc) KV_NOEXCEPT {
    return kv::getObject(exc, kv::kTra, false);
}
// The GetStart and GetEnd functions return 0 and write through the pointer, or return -1 with an
// exception set and leave the target untouched. A null pointer is allowed and just runs the
// checks.
int KvUnicodeEncodeError_GetStart(KvObject *exc, Kv_ssize_t *start) KV_NOEXCEPT {
    return kv::getStart(exc, start, kv::kEnc, false);
}
int KvUnicodeDecodeError_GetStart(KvObject *exc, Kv_ssize_t *start) KV_NOEXCEPT {
    return kv::getStart(exc, start, kv::kDec, true);
}
int KvUnicodeTranslateError_GetStart(KvObject *exc, Kv_ssize_t *start) KV_NOEXCEPT {
    return kv::getStart(exc, start, kv::kTra, false);
}
int KvUnicodeEncodeError_GetEnd(KvObject *exc, Kv_ssize_t *end) KV_NOEXCEPT {
    return kv::getEnd(exc, end, kv::kEnc, false);
}
int KvUnicodeDecodeError_GetEnd(KvObject *exc, Kv_ssize_t *end) KV_NOEXCEPT {
    return kv::getEnd(exc, end, kv::kDec, true);
}
int KvUnicodeTranslateError_GetEnd(KvObject *exc, Kv_ssize_t *end) KV_NOEXCEPT {
    return kv::getEnd(exc, end, kv::kTra, false);
}
// The SetStart and SetEnd functions can fail only when `exc` is not one of the three classes.
int KvUnicodeEncodeError_SetStart(KvObject *exc, Kv_ssize_t start) KV_NOEXCEPT {
    return kv::setIndex(exc, start, true, kv::kEnc);
}
int KvUnicodeDecodeError_SetStart(KvObject *exc, Kv_ssize_t start) KV_NOEXCEPT {
    return kv::setIndex(exc, start, true, kv::kDec);
}
int KvUnicodeTranslateError_SetStart(KvObject *exc, Kv_ssize_t start) KV_NOEXCEPT {
    return kv::setIndex(exc, start, true, kv::kTra);
}
int KvUnicodeEncodeError_SetEnd(KvObject *exc, Kv_ssize_t end) KV_NOEXCEPT {
    return kv::setIndex(exc, end, false, kv::kEnc);
}
int KvUnicodeDecodeError_SetEnd(KvObject *exc, Kv_ssize_t end) KV_NOEXCEPT {
    return kv::setIndex(exc, end, false, kv::kDec);
}
int KvUnicodeTranslateError_SetEnd(KvObject *exc, Kv_ssize_t end) KV_NOEXCEPT {
    return kv::setIndex(exc, end, false, kv::kTra);
}
KvObject *KvUnicodeEncodeError_GetReason(KvObject *exc) KV_NOEXCEPT { return kv::getReason(exc, kv::kEnc); }
KvObject *KvUnicodeDecodeError_GetReason(KvObject *exc) KV_NOEXCEPT { return kv::getReason(exc, kv::kDec); }
KvObject *KvUnicodeTranslateError_GetReason(KvObject *exc) KV_NOEXCEPT { return kv::getReason(exc, kv::kTra); }
int KvUnicodeEncodeError_SetReason(KvObject *exc, const char *reason) KV_NOEXCEPT {
    return kv::setReason(exc, reason, kv::kEnc);
}
int KvUnicodeDecodeError_SetReason(KvObject *exc, const char *reason) KV_NOEXCEPT {
    return kv::setReason(exc, reason, kv::kDec);
}
int KvUnicodeTranslateError_SetReason(KvObject *exc, const char *reason) KV_NOEXCEPT {
    return kv::setReason(exc, reason, kv::kTra);
}

KvObject *KvUnicodeDecodeError_Create(const char *encoding, const char *object, Kv_ssize_t length,
                                      Kv_ssize_t start, Kv_ssize_t end, const char *reason) KV_NOEXCEPT {
    // Calls the class, so unicodeDecodeErrorInit does the filling. The "y#" unit takes both
    // `object` and `length`, so the data may contain zero bytes, while the strings passed for "s"
    // end at their first one.
    return KvObject_CallFunction(KvExc_UnicodeDecodeError, "sy#nns", encoding, object, length, start, end,
                                 reason);
}

}  // extern "C"
