// Modules/_cforeign/callproc.cpp: native calls. The parameter object through which foreign
// values describe themselves as arguments, the error-prefixing routine that argument
// conversion and value stores share, and the call itself: arguments turned into C values,
// libffi run with the interpreter lock released under a fault guard, errno and the last
// error exchanged with per-thread private copies, and the result converted back; then the
// module functions around calls (error copies, libraries, raw calls, COM pointers).

#include "cforeign.h"

#include "internal/eval_entry.h"
#include "internal/traceback.h"
#include "winapi.h"

#include <alloca.h>
#include <ctype.h>
#include <errno.h>
#include <setjmp.h>
#include <stdarg.h>
#include <string.h>
#include <utility>

namespace kv::cforeign {
namespace {

CArgObject *asParam(KvObject *op) noexcept { return reinterpret_cast<CArgObject *>(op); }

int cargTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asParam(op)->obj);
    return 0;
}

// Breaks reference cycles through the wrapped object, and also serves cargDealloc as the step that
// releases it.
int cargClear(KvObject *op) noexcept {
    Kv_CLEAR(asParam(op)->obj);
    return 0;
}

// The type is released last because tp_free is still read from it, and because each instance holds
// a reference to its type.
void cargDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    cargClear(op);
    type->tp_free(op);
    Kv_DECREF(type);
}

// The one-letter tag says which member of the value union is live, so each case reads just that
// member. An empty, longer or unlisted tag falls through to the last line, which shows the address
// of the parameter object instead of a value.
KvObject *cargRepr(KvObject *op) noexcept {
    CArgObject *self = asParam(op);
    const char *tag = self->tag ? self->tag : "";
    if (tag[0] && !tag[1]) {
        switch (tag[0]) {
            case 'b': case 'B':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.b));
            case 'h': case 'H':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.h));
            case 'i': case 'I':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.i));
            // Reads the same 32-bit member as 'i', since long has 32 bits in this interface.
            case 'l': case 'L':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.i));
            case 'q': case 'Q':
                return KvUnicode_FromFormat("<cparam '%s' (%lld)>", tag, static_cast<long long>(self->value.q));
            case 'd': case 'f': {
                Ref f{KvFloat_FromDouble(tag[0] == 'f' ? static_cast<double>(self->value.f) : self->value.d)};
                if (!f) return nullptr;
                return KvUnicode_FromFormat("<cparam '%s' (%R)>", tag, f.get());
            }
            case 'c': {
                // Goes through unsigned char so that a byte above 127 is not taken as negative. 65
                // shows as 'A'; 10 shows as '\x0a', and the quote and the backslash take the hex
                // form too, so that the quoted text stays unambiguous.
                auto c = static_cast<unsigned char>(self->value.b);
                if (c < 128 && _KvUnicode_IsPrintable(c) && c != '\\' && c != '\'')
                    return KvUnicode_FromFormat("<cparam '%s' ('%c')>", tag, static_cast<int>(c));
                return KvUnicode_FromFormat("<cparam '%s' ('\\x%02x')>", tag, static_cast<unsigned>(c));
            }
            case 'P': case 'z': case 'Z':
                return KvUnicode_FromFormat("<cparam '%s' (%p)>", tag, self->value.p);
            default:
                break;
        }
    }
    return KvUnicode_FromFormat("<cparam '%s' at %p>", tag, op);
}

KvMemberEntry cargMembers[] = {
    {"_obj", Kv_T_OBJREF_OR_NONE, offsetof(CArgObject, obj), Kv_READONLY, "the wrapped object"},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry cargSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(cargTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(cargClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(cargDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(cargRepr)},
    {Kv_tp_members, cargMembers},
    {0, nullptr},
};

}  // namespace

KvType_Spec cargSpec = {"_cforeign.CArgObject", static_cast<int32_t>(sizeof(CArgObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                        cargSlots};

// Returns a new reference to a parameter whose tag is an empty string, or null if allocation
// fails. The value is not set here: the caller must fill it together with the tag and type. A type
// left null is passed as a 32-bit integer by callForeignFunction.
CArgObject *newCallParam(ForeignState *st) noexcept {
    auto *param = reinterpret_cast<CArgObject *>(st->carg_type->tp_alloc(st->carg_type, 0));
    if (!param) return nullptr;
    param->arg_ffi_type = nullptr;
    param->tag = "";
    param->obj = nullptr;
    param->struct_size = 0;
    return param;
}

// Replaces the pending exception with one of class cls whose text is the formatted prefix, the old
// exception's type name and its message. A TypeError saying "bad" on the first argument becomes
// "argument 1: TypeError: bad". With nothing pending, the prefix alone is raised. If building the
// text fails, the function returns early and that failure stays as the error.
void prefixCurrentError(KvObject *cls, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    Ref prefix{KvUnicode_FromFormatV(format, va)};
    va_end(va);
    if (!prefix) return;
    // Takes the exception out of the thread state, because the name lookup and str() below must
    // not run with an error pending.
    Ref exc{KvErr_GetRaisedException()};
    Ref text{Kv_NewRef(prefix.get())};
    if (exc) {
        Ref name{KvType_GetName(KV_TYPE(exc.get()))};
        if (name) {
            Ref joined{KvUnicode_FromFormat("%U%U: ", text.get(), name.get())};
            if (!joined) return;
            text = std::move(joined);
        } else {
            // Without a type name the text simply goes on from the prefix to the message.
            KvErr_Clear();
        }
        Ref str{KvObject_Str(exc.get())};
        Ref joined{str ? KvUnicode_Concat(text.get(), str.get()) : KvUnicode_FromFormat("%U???", text.get())};
        if (!str) KvErr_Clear();
        if (!joined) return;
        text = std::move(joined);
    }
    KvErr_SetObject(cls, text.get());
}

}  // namespace kv::cforeign

// ---- the call machinery ----

namespace kv::cforeign {
namespace {

// Shared by the wide-string capsules of argumentFromObject and the error slots of
// threadErrorSlots. Creation, lookup and release must all use this same name, or the pointer is
// refused.
constexpr const char *kKvmemName = "_cforeign kvmem";

// Frees the memory a capsule owns, so a block handed to KvCapsule_New with this destructor must
// come from the KvMem allocator and must not be freed by hand afterwards.
void kvmemCapsuleRelease(KvObject *capsule) noexcept { KvMem_Free(KvCapsule_GetPointer(capsule, kKvmemName)); }

// Stays below the recursion limit by a margin, so a self-referencing _as_parameter_ ends
// in RecursionError instead of exhausting the machine stack.
int convertAsParameter(ForeignState *st, KvObject *obj, Kv_ssize_t position, PreparedArgument *rec) noexcept {
    KvObject *asParam = nullptr;
    if (KvObject_GetOptionalAttrString(obj, "_as_parameter_", &asParam) < 0) return -1;
    if (!asParam) {
        KvErr_Format(KvExc_TypeError, "Don't know how to convert parameter %d", static_cast<int>(position));
        return -1;
    }
    // Keeps the attribute's value alive during the nested conversion; whatever the call itself
    // needs later is held by rec->keep.
    Ref holder{asParam};
    if (Kv_EnterRecursiveCall(" while processing _as_parameter_")) return -1;
    // Starts the conversion over with the attribute's value, which may itself have an
    // _as_parameter_, so chains are followed to their end.
    int rc = argumentFromObject(st, asParam, position, rec);
    Kv_LeaveRecursiveCall();
    return rc;
}

struct FaultText {
    uint32_t code;
    const char *text;
};

const FaultText kFaultTexts[] = {
    {0x80000002u, "exception: datatype misalignment"},
    {0x80000004u, "exception: single step"},
    {0xC000008Cu, "exception: array bounds exceeded"},
    {0xC000008Du, "exception: floating-point operand denormal"},
    {0xC000008Eu, "exception: float divide by zero"},
    {0xC000008Fu, "exception: float inexact"},
    {0xC0000090u, "exception: float invalid operation"},
    {0xC0000091u, "exception: float overflow"},
    {0xC0000092u, "exception: stack over/underflow"},
    {0xC0000093u, "exception: float underflow"},
    {0xC0000094u, "exception: integer divide by zero"},
    {0xC0000095u, "exception: integer overflow"},
    {0xC0000096u, "exception: privileged instruction"},
    {0xC0000025u, "exception: nocontinuable"},
    {0xC00000FDu, "exception: stack overflow"},
};

// Turns a fault caught during a native call into an OSError. The audit hook runs first, and if it
// raises, its exception stands instead. Codes outside the table get the system's own message.
void raiseFaultError(uint32_t code, const uintptr_t *information) noexcept {
    if (KvSys_Audit("cforeign.set_exception", "I", static_cast<unsigned>(code)) < 0) return;
    // An access violation carries two words: the first is zero for a read, the second is the
    // address touched. {0, 0x10} therefore reports a violation reading address 0x10.
    if (code == 0xC0000005u) {
        KvErr_Format(KvExc_OSError, information[0] ? "exception: access violation writing %p"
                                                   : "exception: access violation reading %p",
                     reinterpret_cast<void *>(information[1]));
        return;
    }
    for (const FaultText &entry : kFaultTexts) {
        if (entry.code == code) {
            KvErr_SetString(KvExc_OSError, entry.text);
            return;
        }
    }
    KvErr_SetFromWindowsErr(static_cast<int>(code));
}

// Exchanges the thread's real errno with the private copy, so calling it twice around a native
// call isolates both. With errno 2 and a slot of 5, the native code starts with 5; if it leaves 9,
// the second swap restores errno 2 and the slot keeps 9.
void swapErrno(int32_t *slot) noexcept {
    int32_t mine = errno;
    errno = *slot;
    *slot = mine;
}

// The same exchange for the system's last-error value, kept in the second slot.
void swapLastError(int32_t *slot) noexcept {
    auto mine = static_cast<int32_t>(win::GetLastError());
    win::SetLastError(static_cast<DWORD>(*slot));
    *slot = mine;
}

// Performs the prepared call and returns 0, or -1 with an exception set. result must have room for
// the return value at libffi's width, and values and types must each hold argc entries. Steps that
// need the interpreter, such as fetching the error slots, come before the lock is released.
int ffiInvoke(ForeignState *st, int32_t flags, void *address, void **values, ffi_type **types, ffi_type *restype,
              void *result, int argc) noexcept {
    if (!restype) {
        KvErr_SetString(KvExc_RuntimeError, "No ffi_type for result");
        return -1;
    }
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(argc), restype, types) != FFI_OK) {
        KvErr_SetString(KvExc_RuntimeError, "ffi_prep_cif failed");
        return -1;
    }
    Ref capsule;
    int32_t *slots = nullptr;
    if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        capsule = Ref{threadErrorSlots(st, &slots)};
        if (!capsule) return -1;
    }
    // A function that uses the interpreter's own API needs the lock during the call; others run
    // without it, so that other threads can go on and callbacks can take it.
    bool keepLock = flags & FUNCFLAG_KAVRELAPI;
    KvThreadState *saved = keepLock ? nullptr : KvEval_SaveThread();
    // The swaps sit as close to the call as possible, inside the unlocked stretch, since releasing
    // or retaking the lock can itself change errno and the last error.
    if (flags & FUNCFLAG_USE_ERRNO) swapErrno(&slots[0]);
    if (flags & FUNCFLAG_USE_LASTERROR) swapLastError(&slots[1]);
    win::InstallHostFaultHandler();
    win::FaultGuard guard;
    win::ArmFaultGuard(&guard);
    // A fault in the native code comes back here as a second, nonzero return and skips the call.
    // The locals used afterwards, such as saved and slots, get their values before this point and
    // are not changed later, as C requires for them to be reliable after the jump. The 1 also
    // saves the signal mask, so that the jump restores it.
    if (sigsetjmp(guard.jump, 1) == 0) {
        ffi_call(&cif, reinterpret_cast<void (*)()>(address), result, values);
        win::DisarmFaultGuard(&guard);
    }
    if (flags & FUNCFLAG_USE_LASTERROR) swapLastError(&slots[1]);
    if (flags & FUNCFLAG_USE_ERRNO) swapErrno(&slots[0]);
    if (!keepLock) KvEval_RestoreThread(saved);
    // Raised only now, because creating an exception needs the lock that was retaken just above.
    if (guard.code) {
        raiseFaultError(guard.code, guard.information);
        return -1;
    }
    // Only a callee that ran with the lock can have left an exception of its own; it takes the
    // place of the result.
    if (keepLock && KvErr_Occurred()) return -1;
    return 0;
}

// IUnknown's slots: QueryInterface, AddRef, Release.
using QueryInterfaceFn = int32_t (*)(void *self, const unsigned char *iid, void **out);
using ReleaseFn = uint32_t (*)(void *self);
using SupportsErrorInfoFn = int32_t (*)(void *self, const unsigned char *iid);

// An interface pointer leads to a structure whose first word points at the function table, hence
// the double indirection. iface must not be null.
void **vtableOf(void *iface) noexcept { return *static_cast<void ***>(iface); }

// Raises the module's COM error for a failed method call and returns null in each case, so that
// the caller can return its result directly.
KvObject *raiseComFailure(ForeignState *st, int32_t hr, const unsigned char *iid, void *iface) noexcept {
    static const unsigned char kSupportErrorInfo[16] = {0x60, 0x3D, 0x0B, 0xDF, 0x8F, 0x54, 0x1B, 0x10,
                                                        0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19};
    // The interface methods are foreign code and may block, so they run without the interpreter
    // lock; nothing in between may touch interpreter objects.
    Kv_BEGIN_ALLOW_THREADS
    void *support = nullptr;
    auto query = reinterpret_cast<QueryInterfaceFn>(vtableOf(iface)[0]);
    // Entry 0 is QueryInterface. On success it hands over a reference, which the call through
    // entry 2 gives back; entry 3 is the first method after the three of IUnknown.
    if (query(iface, kSupportErrorInfo, &support) >= 0 && support) {
        reinterpret_cast<SupportsErrorInfoFn>(vtableOf(support)[3])(support, iid);
        reinterpret_cast<ReleaseFn>(vtableOf(support)[2])(support);
    }
    // No COM error objects exist on this host: GetErrorInfo answers S_FALSE, so description,
    // source, help file and class stay unknown.
    void *errorInfo = nullptr;
    (void)win::GetErrorInfo(0, &errorInfo);
    Kv_END_ALLOW_THREADS
    Ref text{systemMessageText(hr)};
    // Null without an exception just means that the system has no text for the code, and None
    // takes its place.
    if (!text && KvErr_Occurred()) return nullptr;
    // The value is the code, its text and a nested tuple of five details, here (None, None, None,
    // 0, None).
    Ref value{Kv_BuildValue("iO(OOOiO)", hr, text ? text.get() : Kv_None, Kv_None, Kv_None, Kv_None, 0, Kv_None)};
    if (!value) return nullptr;
    KvErr_SetObject(reinterpret_cast<KvObject *>(st->com_error_type), value.get());
    return nullptr;
}

// Turns the raw result bytes into an object, trying the cases in order: no type gives a C int,
// None discards the result, and a callable without foreign type info is called with the int. A
// type with a getter yields a plain value, and the rest become an instance built from the buffer.
KvObject *convertResult(ForeignState *st, KvObject *restype, char *buffer) noexcept {
    int32_t low;
    // Four bytes can be read even for a void result, as callForeignFunction supplies at least
    // eight zeroed bytes.
    memcpy(&low, buffer, sizeof low);
    if (!restype) return KvLong_FromLong(low);
    if (restype == Kv_None) return Kv_NewRef(Kv_None);
    StgInfo *info = stginfoOfType(st, restype);
    if (!info) return KvObject_CallFunction(restype, "i", low);
    if (info->getter && !simpleIsDerived(st, restype)) {
        KvObject *value = info->getter(buffer, info->size);
        // The native function handed over a reference of its own; the getter added one more.
        if (value && info->getter == formatGetter('O')) Kv_DECREF(value);
        return value;
    }
    return cdataFromBase(st, restype, nullptr, 0, buffer);
}

}  // namespace

// The pointer leads into the type's own info, so it is good only while the type lives. A null
// type, or one without info, counts as a 32-bit integer, which matches how convertResult reads
// such results.
ffi_type *libffiTypeOf(ForeignState *st, KvObject *type) noexcept {
    StgInfo *info = type ? stginfoOfType(st, type) : nullptr;
    if (!info) return &ffi_type_sint32;
    // Structures travel as what they hold: this platform passes a small structure of floats
    // in vector registers, so it cannot be described as an integer of the same size.
    return &info->ffi;
}

// Fills rec with the C value for one argument and returns 0, or returns -1 with an exception set.
// rec->keep owns whatever the value points to, so the caller must hold it until the native call is
// over and then release it. It must be null or a valid reference on entry, since it is cleared
// first.
int argumentFromObject(ForeignState *st, KvObject *obj, Kv_ssize_t position, PreparedArgument *rec) noexcept {
    Kv_CLEAR(rec->keep);
    if (StgInfo *info = stginfoOfObject(st, obj)) {
        if (!info->param_maker) {
            KvErr_Format(KvExc_TypeError, "Don't know how to convert parameter %d", static_cast<int>(position));
            return -1;
        }
        CArgObject *param = info->param_maker(st, obj);
        if (!param) return -1;
        rec->arg_ffi_type = param->arg_ffi_type;
        rec->value = param->value;
        // The parameter object returned by the maker passes to rec without a further reference,
        // unlike the branch below, which borrows the caller's object and so takes one.
        rec->keep = reinterpret_cast<KvObject *>(param);
        return 0;
    }
    if (KV_IS_TYPE(obj, st->carg_type)) {
        auto *param = reinterpret_cast<CArgObject *>(obj);
        rec->arg_ffi_type = param->arg_ffi_type;
        rec->value = param->value;
        rec->keep = Kv_NewRef(obj);
        return 0;
    }
    if (obj == Kv_None) {
        rec->arg_ffi_type = &ffi_type_pointer;
        rec->value.p = nullptr;
        return 0;
    }
    // Accepts whatever fits 32 bits, signed or unsigned, so -2147483648 up to 4294967295.
    // 0xFFFFFFFF passes the unsigned test and is stored as -1; -5 fails it and is taken by the
    // signed one. 4294967296 fails both and raises OverflowError.
    if (KvLong_Check(obj)) {
        rec->arg_ffi_type = &ffi_type_sint32;
        unsigned long long u = KvLong_AsUnsignedLongLong(obj);
        if (!KvErr_Occurred() && u <= 0xFFFFFFFFull) {
            rec->value.i = static_cast<int32_t>(static_cast<uint32_t>(u));
            return 0;
        }
        // A negative number makes the unsigned conversion raise; that error must go before the
        // signed attempt, or its check would see it.
        KvErr_Clear();
        long long s = KvLong_AsLongLong(obj);
        if (!KvErr_Occurred() && s >= INT32_MIN && s <= INT32_MAX) {
            rec->value.i = static_cast<int32_t>(s);
            return 0;
        }
        KvErr_Clear();
        KvErr_SetString(KvExc_OverflowError, "int too long to convert");
        return -1;
    }
    if (KvBytes_Check(obj)) {
        rec->arg_ffi_type = &ffi_type_pointer;
        // Points straight into the bytes object without a copy, so a native function that writes
        // there changes the object.
        rec->value.p = KvBytes_AsString(obj);
        rec->keep = Kv_NewRef(obj);
        return 0;
    }
    if (KvUnicode_Check(obj)) {
        Kv_wchar *wide = KvUnicode_AsWideCharString(obj, nullptr);
        if (!wide) return -1;
        // From here on the capsule owns the wide copy and frees it when rec->keep is released.
        // Only if the capsule cannot be made does the copy have to be freed by hand.
        KvObject *capsule = KvCapsule_New(wide, kKvmemName, kvmemCapsuleRelease);
        if (!capsule) {
            KvMem_Free(wide);
            return -1;
        }
        rec->arg_ffi_type = &ffi_type_pointer;
        rec->value.p = wide;
        rec->keep = capsule;
        return 0;
    }
    return convertAsParameter(st, obj, position, rec);
}

// Finds or creates the calling thread's pair of private error values: slot 0 for errno, slot 1 for
// the last error. Returns a new reference to the capsule that owns them, and *slots is good only
// while a reference to it exists. On failure the result is null with an exception set.
KvObject *threadErrorSlots(ForeignState *st, int32_t **slots) noexcept {
    KvObject *dict = KvThreadState_GetDict();
    if (!dict) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "cannot get thread state");
        return nullptr;
    }
    KvObject *found = KvDict_GetItemWithError(dict, st->error_store_key);
    if (found) {
        // The dictionary can be reached by other code, so the entry is checked before its pointer
        // is used as an int array.
        if (!KvCapsule_IsValid(found, kKvmemName)) {
            KvErr_SetString(KvExc_RuntimeError, "cforeign.error_object is an invalid capsule");
            return nullptr;
        }
        *slots = static_cast<int32_t *>(KvCapsule_GetPointer(found, kKvmemName));
        return Kv_NewRef(found);
    }
    if (KvErr_Occurred()) return nullptr;
    // Zeroed, so a thread that has set nothing yet reads 0 from both slots.
    auto *block = static_cast<int32_t *>(KvMem_Calloc(2, sizeof(int32_t)));
    if (!block) return KvErr_NoMemory();
    KvObject *capsule = KvCapsule_New(block, kKvmemName, kvmemCapsuleRelease);
    if (!capsule) {
        KvMem_Free(block);
        return nullptr;
    }
    if (KvDict_SetItem(dict, st->error_store_key, capsule) < 0) {
        // Dropping the capsule also frees the block, so it must not be freed a second time here.
        Kv_DECREF(capsule);
        return nullptr;
    }
    *slots = block;
    return capsule;
}

// Returns the system's text for a code, without trailing white space such as the line end it
// usually carries. Null has two meanings: with an exception set something failed, without one
// there is no such message, and callers must tell them apart.
KvObject *systemMessageText(int32_t code) noexcept {
    Kv_wchar buffer[1024];
    // No insert values are supplied, so placeholders like %1 must be left as text instead of being
    // filled in.
    DWORD n = win::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(code), 0x400, buffer, 1024, nullptr);
    if (n == 0) return nullptr;
    while (n > 0 && buffer[n - 1] < 128 && isspace(buffer[n - 1])) n--;
    return KvUnicode_FromWideChar(buffer, static_cast<Kv_ssize_t>(n));
}

// Converts the arguments, makes the call and converts the result. address must point at a function
// whose real signature matches, since nothing here can verify that. iface, when given, is passed
// as a hidden first argument and must stay alive during the call. restype, converters, iid and
// checker may be null.
KvObject *callForeignFunction(ForeignState *st, void *address, KvObject *args, void *iface, const unsigned char *iid,
                              int32_t flags, KvObject *converters, KvObject *restype, KvObject *checker) noexcept {
    if (KvSys_Audit("cforeign.call_function", "KO", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)),
                    args) < 0)
        return nullptr;
    Kv_ssize_t argc = KvTuple_GET_SIZE(args);
    Kv_ssize_t n = argc + (iface ? 1 : 0);
    // Checked before the first alloca, because the limit is also what bounds the stack space taken
    // below.
    if (n > kMaxArgCount) {
        KvErr_Format(st->argument_error, "too many arguments (%zi), maximum is %i", n, kMaxArgCount);
        return nullptr;
    }
    auto *records = static_cast<PreparedArgument *>(alloca(sizeof(PreparedArgument) * static_cast<size_t>(n + 1)));
    // Zeroed records let ReleaseKeeps run after a failure at any argument: those not reached have
    // a null keep.
    memset(records, 0, sizeof(PreparedArgument) * static_cast<size_t>(n + 1));
    // Runs on each return, so the buffers behind the arguments outlive both the native call and
    // the conversion of its result, which may point into them.
    struct ReleaseKeeps {
        PreparedArgument *r;
        Kv_ssize_t n;
        ~ReleaseKeeps() {
            for (Kv_ssize_t i = 0; i < n; i++) Kv_XDECREF(r[i].keep);
        }
    } release{records, n};
    Kv_ssize_t first = 0;
    if (iface) {
        records[0].arg_ffi_type = &ffi_type_pointer;
        records[0].value.p = iface;
        first = 1;
    }
    Kv_ssize_t nconv = converters ? KvTuple_GET_SIZE(converters) : 0;
    for (Kv_ssize_t i = 0; i < argc; i++) {
        KvObject *arg = KvTuple_GET_ITEM(args, i);
        int rc;
        // Arguments beyond the converters are converted by their own type, which serves functions
        // with variable arguments.
        if (i < nconv) {
            Ref converted{KvObject_CallOneArg(KvTuple_GET_ITEM(converters, i), arg)};
            rc = converted ? argumentFromObject(st, converted.get(), i + 1, &records[first + i]) : -1;
        } else {
            rc = argumentFromObject(st, arg, i + 1, &records[first + i]);
        }
        if (rc < 0) {
            // Counts from 1 and leaves out the interface pointer: with iface, the first item of
            // args sits in records[1] but is still reported as argument 1.
            prefixCurrentError(st->argument_error, "argument %zd: ", i + 1);
            return nullptr;
        }
    }
    ffi_type *rtype = restype == Kv_None ? &ffi_type_void : libffiTypeOf(st, restype);
    // At least 8 bytes, because libffi stores a small integer result at full register width. A
    // structure of three doubles needs 24.
    size_t rsize = rtype->size > 8 ? rtype->size : 8;
    if (rtype->type == FFI_TYPE_STRUCT && rtype->size == 0) {
        // libffi sizes a structure the first time it prepares a call with it.
        ffi_cif probe;
        if (ffi_prep_cif(&probe, FFI_DEFAULT_ABI, 0, rtype, nullptr) == FFI_OK && rtype->size > 8) rsize = rtype->size;
    }
    auto *result = static_cast<char *>(alloca(rsize + 16));
    memset(result, 0, rsize + 16);
    auto **types = static_cast<ffi_type **>(alloca(sizeof(ffi_type *) * static_cast<size_t>(n + 1)));
    auto **values = static_cast<void **>(alloca(sizeof(void *) * static_cast<size_t>(n + 1)));
    for (Kv_ssize_t k = 0; k < n; k++) {
        types[k] = records[k].arg_ffi_type ? records[k].arg_ffi_type : &ffi_type_sint32;
        // libffi wants the address of each value. For a structure value.p already is that address;
        // for the others it is the address of the union itself.
        values[k] = types[k]->type == FFI_TYPE_STRUCT ? records[k].value.p : &records[k].value;
    }
    if (ffiInvoke(st, flags, address, values, types, rtype, result, static_cast<int>(n)) < 0) return nullptr;
    Ref value;
    // With an interface and its identifier the result is read as an HRESULT: negative means
    // failure and raises, while zero and positive codes are returned as integers. restype then has
    // no part in the conversion.
    if (iface && iid) {
        int32_t hr;
        memcpy(&hr, result, sizeof hr);
        if (hr < 0) return raiseComFailure(st, hr, iid, iface);
        value = Ref{KvLong_FromLong(hr)};
    } else if (flags & FUNCFLAG_HRESULT) {
        int32_t hr;
        memcpy(&hr, result, sizeof hr);
        if (hr < 0) return KvErr_SetFromWindowsErr(hr);
        value = Ref{KvLong_FromLong(hr)};
    } else {
        value = Ref{convertResult(st, restype, result)};
    }
    // The checker sees the converted value, an HRESULT integer included, and what it returns
    // replaces the result. If it raises, the release below yields null and the exception goes on.
    if (checker && value) {
        Ref checked{KvObject_CallOneArg(checker, value.get())};
        if (!checked) _KvTraceback_Add("GetResult", "_cforeign/callproc", 1086);
        return checked.release();
    }
    return value.release();
}

}  // namespace kv::cforeign

// ---- module functions around calls ----

namespace kv::cforeign {
namespace {

// Reads the calling thread's private copy, not the live errno or last error. index must be 0 or 1,
// as the block has two entries.
KvObject *readSlot(KvObject *module, const char *event, int index) noexcept {
    if (KvSys_Audit(event, nullptr) < 0) return nullptr;
    int32_t *slots;
    Ref capsule{threadErrorSlots(stateOfModule(module), &slots)};
    if (!capsule) return nullptr;
    return KvLong_FromLong(slots[index]);
}

// Stores a new private value and returns the one it replaces. The next call made with the matching
// flag starts with it.
KvObject *writeSlot(KvObject *module, KvObject *value, const char *event, int index) noexcept {
    int v = KvLong_AsInt(value);
    // -1 is also a valid value, so only a pending exception tells a failed conversion from it.
    if (v == -1 && KvErr_Occurred()) return nullptr;
    if (KvSys_Audit(event, "i", v) < 0) return nullptr;
    int32_t *slots;
    Ref capsule{threadErrorSlots(stateOfModule(module), &slots)};
    if (!capsule) return nullptr;
    int32_t old = slots[index];
    slots[index] = v;
    return KvLong_FromLong(old);
}

KvObject *modGetErrno(KvObject *module, KvObject *) noexcept { return readSlot(module, "cforeign.get_errno", 0); }
KvObject *modSetErrno(KvObject *module, KvObject *v) noexcept { return writeSlot(module, v, "cforeign.set_errno", 0); }
KvObject *modGetLastError(KvObject *module, KvObject *) noexcept {
    return readSlot(module, "cforeign.get_last_error", 1);
}
KvObject *modSetLastError(KvObject *module, KvObject *v) noexcept {
    return writeSlot(module, v, "cforeign.set_last_error", 1);
}

KvObject *modCheckHresult(KvObject *, KvObject *value) noexcept {
    int hr = KvLong_AsInt(value);
    if (hr == -1 && KvErr_Occurred()) return nullptr;
    if (hr < 0) return KvErr_SetFromWindowsErr(hr);
    return KvLong_FromLong(hr);
}

KvObject *modFormatError(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("FormatError", nargs, 0, 1)) return nullptr;
    int code = 0;
    if (nargs && (code = KvLong_AsInt(args[0])) == -1 && KvErr_Occurred()) return nullptr;
    // An explicit 0 counts as no code. The live last error of the thread is used here, not the
    // private copy.
    if (code == 0) code = static_cast<int>(win::GetLastError());
    KvObject *text = systemMessageText(code);
    if (text || KvErr_Occurred()) return text;
    return KvUnicode_FromString("<no description>");
}

KvObject *modLoadLibrary(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("LoadLibrary", nargs, 1, 2)) return nullptr;
    KvObject *name = args[0];
    if (!KvUnicode_Check(name)) {
        _KvArg_BadArgument("LoadLibrary", "argument 1", "str", name);
        return nullptr;
    }
    int flags = 0;
    if (nargs > 1 && (flags = KvLong_AsInt(args[1])) == -1 && KvErr_Occurred()) return nullptr;
    if (KvSys_Audit("cforeign.dlopen", "O", name) < 0) return nullptr;
    // Without a length the conversion refuses an embedded NUL, which would load another library.
    Kv_wchar *wide = KvUnicode_AsWideCharString(name, nullptr);
    if (!wide) return nullptr;
    win::HMODULE handle;
    DWORD error = 0;
    Kv_BEGIN_ALLOW_THREADS
    handle = win::LoadLibraryExW(wide, nullptr, static_cast<DWORD>(flags));
    // Read before the lock is retaken, since that can make system calls which overwrite the
    // thread's last error.
    if (!handle) error = win::GetLastError();
    Kv_END_ALLOW_THREADS
    KvMem_Free(wide);
    if (!handle) {
        // Gets its own exception because the system's text would not name the library, and because
        // a missing dependency gives the same code.
        if (error == ERROR_MOD_NOT_FOUND) {
            KvErr_Format(KvExc_FileNotFoundError,
                         "Could not find module '%.500S' (or one of its dependencies). "
                         "Try using the full path with constructor syntax.",
                         name);
            return nullptr;
        }
        return KvErr_SetFromWindowsErr(static_cast<int>(error));
    }
    return KvLong_FromVoidPtr(handle);
}

KvObject *modFreeLibrary(KvObject *, KvObject *arg) noexcept {
    void *handle = KvLong_AsVoidPtr(arg);
    if (!handle) {
        // Refused here, as no module the program loaded, so that the thread's last error
        // still tells what the previous system call left there.
        if (!KvErr_Occurred()) KvErr_SetFromWindowsErr(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    BOOL ok;
    DWORD error = 0;
    Kv_BEGIN_ALLOW_THREADS
    ok = win::FreeLibrary(handle);
    // As in modLoadLibrary, the error is fetched before the lock is retaken.
    if (!ok) error = win::GetLastError();
    Kv_END_ALLOW_THREADS
    if (!ok) return KvErr_SetFromWindowsErr(static_cast<int>(error));
    return Kv_NewRef(Kv_None);
}

// Both arguments go through the normal argument conversion, so the destination must come out as
// the address of a pointer-sized variable. The outcome is returned as an integer status and raises
// only if a conversion fails.
KvObject *modCopyComPointer(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("CopyComPointer", nargs, 2, 2)) return nullptr;
    ForeignState *st = stateOfModule(module);
    PreparedArgument src{}, dst{};
    struct Release {
        PreparedArgument *a, *b;
        ~Release() {
            Kv_XDECREF(a->keep);
            Kv_XDECREF(b->keep);
        }
    } release{&src, &dst};
    if (argumentFromObject(st, args[0], 0, &src) < 0 || argumentFromObject(st, args[1], 1, &dst) < 0) return nullptr;
    // A null destination is answered with a status, not an exception; the cast makes it negative,
    // here -2147467261.
    if (!dst.value.p) return KvLong_FromLong(static_cast<int32_t>(0x80004003u));
    // The copy needs a reference of its own, taken through entry 1, AddRef, before it is stored. A
    // null source is copied as null and still returns 0.
    if (src.value.p) reinterpret_cast<uint32_t (*)(void *)>(vtableOf(src.value.p)[1])(src.value.p);
    memcpy(dst.value.p, &src.value.p, sizeof(void *));
    return KvLong_FromLong(0);
}

// Calls an address given as an integer. No result type is passed on, so the result comes back as a
// C int, and arguments convert by their own type.
KvObject *rawCall(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, const char *name, int32_t flags) noexcept {
    if (!_KvArg_CheckPositional(name, nargs, 2, 2)) return nullptr;
    void *address = KvLong_AsVoidPtr(args[0]);
    if (!address && KvErr_Occurred()) return nullptr;
    if (!KvTuple_Check(args[1])) {
        _KvArg_BadArgument(name, "argument 2", "tuple", args[1]);
        return nullptr;
    }
    // Our own guard against a jump to address 0, after both arguments are converted.
    if (!address) {
        KvErr_SetString(KvExc_ValueError, "NULL function address");
        return nullptr;
    }
    return callForeignFunction(stateOfModule(module), address, args[1], nullptr, nullptr, flags, nullptr, nullptr,
                               nullptr);
}

KvObject *modCallFunction(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return rawCall(module, args, nargs, "call_function", 0);
}

KvObject *modCallCdeclFunction(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return rawCall(module, args, nargs, "call_cdeclfunction", FUNCFLAG_CDECL);
}

// The number is used as an object address without a check, so it must be that of a living object.
// The returned reference is a new one.
KvObject *modObjFromPtr(KvObject *, KvObject *arg) noexcept {
    void *address = KvLong_AsVoidPtr(arg);
    if (!address) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "NULL object address");
        return nullptr;
    }
    auto *obj = static_cast<KvObject *>(address);
    if (KvSys_Audit("cforeign.KvObj_FromPtr", "(O)", obj) < 0) return nullptr;
    return Kv_NewRef(obj);
}

// Adds two references and returns one of them, so after the result is dropped the count stays one
// higher until modDecref balances it.
KvObject *modIncref(KvObject *, KvObject *arg) noexcept {
    Kv_INCREF(arg);
    return Kv_NewRef(arg);
}

// Gives up one reference that the program must own, such as one added by modIncref. The argument
// is still held by the caller, so the reference taken for the return value is on a living object.
KvObject *modDecref(KvObject *, KvObject *arg) noexcept {
    Kv_DECREF(arg);
    return Kv_NewRef(arg);
}

// Answers for a module attribute that is computed on demand. If the warning filters turn the
// deprecation into an exception, the lookup fails with it.
KvObject *modGetattr(KvObject *, KvObject *name) noexcept {
    if (KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "__version__")) {
        if (KvErr_WarnEx(KvExc_DeprecationWarning, "'__version__' is deprecated and slated for removal in Kavrel 3.20",
                         1) < 0)
            return nullptr;
        return KvUnicode_FromString("1.1.0");
    }
    KvErr_Format(KvExc_AttributeError, "module '_cforeign' has no attribute %R", name);
    return nullptr;
}

}  // namespace

// Entries marked METH_VECTOR receive a bare argument array and check the count themselves through
// _KvArg_CheckPositional. The null entry ends the table and must stay last.
KvMethodEntry callMethods[] = {
    {"get_errno", KV_CFUNC(modGetErrno), METH_ZEROARGS,
     "get_errno($module, /)\n--\n\nReturn the current value of the cforeign-private copy of errno."},
    {"set_errno", KV_CFUNC(modSetErrno), METH_ONEARG, "set_errno($module, value, /)\n--\n\n"},
    {"get_last_error", KV_CFUNC(modGetLastError), METH_ZEROARGS,
     "get_last_error($module, /)\n--\n\nReturn the current value of the cforeign-private copy of the last error."},
    {"set_last_error", KV_CFUNC(modSetLastError), METH_ONEARG, "set_last_error($module, value, /)\n--\n\n"},
    {"_check_HRESULT", KV_CFUNC(modCheckHresult), METH_ONEARG, "_check_HRESULT($module, hresult, /)\n--\n\n"},
    {"FormatError", KV_CFUNC(modFormatError), METH_VECTOR,
     "FormatError($module, code=0, /)\n--\n\nConvert a win32 error code into a string.\n\nIf the error code is not "
     "given, the return value of a call to\nGetLastError() is used."},
    {"LoadLibrary", KV_CFUNC(modLoadLibrary), METH_VECTOR,
     "LoadLibrary($module, name, load_flags=0, /)\n--\n\nLoad an executable (usually a DLL), and return a handle to "
     "it.\n\nThe handle may be used to locate exported functions in this module.\nload_flags are as defined for "
     "LoadLibraryEx in the Windows API."},
    {"FreeLibrary", KV_CFUNC(modFreeLibrary), METH_ONEARG,
     "FreeLibrary($module, handle, /)\n--\n\nFree the handle of an executable previously loaded by LoadLibrary."},
    {"CopyComPointer", KV_CFUNC(modCopyComPointer), METH_VECTOR,
     "CopyComPointer($module, src, dst, /)\n--\n\nCopy a COM pointer and return the HRESULT value."},
    {"call_function", KV_CFUNC(modCallFunction), METH_VECTOR, "call_function($module, func, arguments, /)\n--\n\n"},
    {"call_cdeclfunction", KV_CFUNC(modCallCdeclFunction), METH_VECTOR,
     "call_cdeclfunction($module, func, arguments, /)\n--\n\n"},
    {"KvObj_FromPtr", KV_CFUNC(modObjFromPtr), METH_ONEARG, "KvObj_FromPtr($module, address, /)\n--\n\n"},
    {"Kv_INCREF", KV_CFUNC(modIncref), METH_ONEARG,
     "Kv_INCREF($module, obj, /)\n--\n\nIncrement the reference count of the object and return it."},
    {"Kv_DECREF", KV_CFUNC(modDecref), METH_ONEARG,
     "Kv_DECREF($module, obj, /)\n--\n\nDecrement the reference count of the object and return it."},
    {"__getattr__", KV_CFUNC(modGetattr), METH_ONEARG, "__getattr__($module, name, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv::cforeign
