// Modules/_cforeign/callbacks.cpp: Kavrel callables made callable from native code. A thunk
// owns a libffi closure in executable memory; when native code calls it, the entry takes
// the interpreter lock for the calling thread, converts the C arguments, calls the
// callable and stores its result in the C result slot. Nothing can be raised to a native
// caller, so every failure goes to the unraisable hook. The closures come from a small pool
// of executable pages carved into fixed slots.

#include "cforeign.h"
#include "winapi.h"

#include <alloca.h>
#include <errno.h>
#include <string.h>

#include <mutex>

namespace kv::cforeign {

// ---- closure memory ----

namespace {

// Slots lie back to back, so this must stay a multiple of 8 to keep closures and free-list links
// aligned. A 4096-byte page gives 4096 / 56 = 73 slots and leaves 8 bytes unused.
constexpr size_t kSlotSize = 56;
static_assert(sizeof(ffi_closure) <= kSlotSize, "a closure must fit its slot");

void *freeSlots = nullptr;      // linked through each free slot's first 8 bytes
// Interpreters with a lock of their own share the pool, so their interpreter locks do not
// serialise it.
std::mutex poolMutex;
size_t pageSizeSeen = 0;

}  // namespace

// Pops the head of the free list, first refilling an empty list with one page of new slots. Pool
// memory is written and executed at one address, so *exec equals the returned pointer. When the
// system gives no page the result is null with no exception set, and makeCallbackThunk turns to
// libffi's allocator. The size argument is ignored, as each slot has kSlotSize bytes.
void *takeClosureSlot(size_t, void **exec) noexcept {
    std::lock_guard<std::mutex> guard(poolMutex);
    if (!freeSlots) {
        if (pageSizeSeen == 0) {
            win::SYSTEM_INFO info{};
            win::GetSystemInfo(&info);
            pageSizeSeen = info.dwPageSize;
        }
        size_t count = pageSizeSeen / kSlotSize;
        auto *block = static_cast<char *>(win::VirtualAlloc(nullptr, count * kSlotSize, MEM_COMMIT,
                                                            PAGE_EXECUTE_READWRITE));
        if (block) {
            // Each new slot stores the old head in its first bytes and becomes the head. The first
            // one pushed therefore holds the null that ends the list, and the last one is handed
            // out first.
            for (size_t i = 0; i < count; i++) {
                void *slot = block + i * kSlotSize;
                memcpy(slot, &freeSlots, sizeof(void *));
                freeSlots = slot;
            }
        }
    }
    if (!freeSlots) return nullptr;
    void *slot = freeSlots;
    // The link must be read before the slot is handed over, because the closure will be written
    // over it.
    memcpy(&freeSlots, slot, sizeof(void *));
    *exec = slot;
    return slot;
}

// Puts the slot back at the head of the list and keeps its page mapped. The link overwrites the
// start of the closure, so native code must not call through this address any more. Only slots
// from takeClosureSlot may come here, which is why thunkDealloc looks at from_libffi.
void returnClosureSlot(void *slot) noexcept {
    std::lock_guard<std::mutex> guard(poolMutex);
    memcpy(slot, &freeSlots, sizeof(void *));
    freeSlots = slot;
}

// ---- thunks ----

struct CThunkObject {
    KvVarSizeObject ob_base;
    // Two addresses of one closure: the first is for writing it, the second is the one native code
    // calls. They are equal for a pool slot.
    void *closure_write;
    void *closure_exec;
    bool from_libffi;           // the closure came from libffi's own allocator, not the pool
    // The closure keeps a pointer to this description, which in turn points at arg_ffi_types and
    // the result type, so all of them must stay in place while the closure can be called.
    ffi_cif call_interface;
    int32_t flags;
    KvObject *argtypes;
    KvObject *callable;
    KvObject *restype;
    Setter setter;
    ffi_type *result_ffi_type;
    ffi_type *arg_ffi_types[1];
};

namespace {

CThunkObject *asThunk(KvObject *op) noexcept { return reinterpret_cast<CThunkObject *>(op); }

// The callable may refer back to whatever owns the thunk, a cycle the collector can only find
// through here. Object fields can still be null, since makeCallbackThunk tracks the thunk before
// filling them.
int thunkTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    CThunkObject *self = asThunk(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->argtypes);
    Kv_VISIT(self->callable);
    Kv_VISIT(self->restype);
    return 0;
}

int thunkClear(KvObject *op) noexcept {
    CThunkObject *self = asThunk(op);
    Kv_CLEAR(self->argtypes);
    Kv_CLEAR(self->callable);
    Kv_CLEAR(self->restype);
    return 0;
}

// Untracks first, so that the collector does not walk a half-cleared thunk, and drops the type
// last, once the instance memory is gone. A null closure_write means that creation failed before a
// closure was obtained.
void thunkDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    thunkClear(op);
    CThunkObject *self = asThunk(op);
    if (self->closure_write) {
        if (self->from_libffi)
            ffi_closure_free(self->closure_write);
        else
            returnClosureSlot(self->closure_write);
    }
    KvObject_GC_Del(op);
    Kv_DECREF(type);
}

KvSlotEntry thunkSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(thunkTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(thunkClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(thunkDealloc)},
    {Kv_tp_doc, const_cast<char *>("CThunkObject")},
    {0, nullptr},
};

// Picks the results that need widening: libffi expects an integer narrower than a register to fill
// a whole ffi_arg in the result slot.
bool isSmallKind(const ffi_type *t) noexcept {
    switch (t->type) {
        case FFI_TYPE_UINT8: case FFI_TYPE_SINT8: case FFI_TYPE_UINT16:
        case FFI_TYPE_SINT16: case FFI_TYPE_UINT32: case FFI_TYPE_SINT32:
            return t->size < 8;
        default:
            return false;
    }
}

// Extends by the type's own signedness: the byte 0xFF becomes 255 for the unsigned 8-bit type and
// -1, eight bytes of 0xFF, for the signed one. The default branch is the signed 32-bit case, the
// one kind isSmallKind accepts that has no label here.
int64_t widen(const ffi_type *t, const char *temp) noexcept {
    switch (t->type) {
        case FFI_TYPE_UINT8: return static_cast<uint8_t>(temp[0]);
        case FFI_TYPE_SINT8: return static_cast<int8_t>(temp[0]);
        case FFI_TYPE_UINT16: { uint16_t v; memcpy(&v, temp, 2); return v; }
        case FFI_TYPE_SINT16: { int16_t v; memcpy(&v, temp, 2); return v; }
        case FFI_TYPE_UINT32: { uint32_t v; memcpy(&v, temp, 4); return v; }
        default: { int32_t v; memcpy(&v, temp, 4); return v; }
    }
}

// Reports failure only by leaving an exception set, which dispatchCallback checks for afterwards.
// Without a setter the result must be a restype instance, whose bytes are copied as they are.
void storeResult(ForeignState *st, void *mem, CThunkObject *t, KvObject *result) noexcept {
    ffi_type *rt = t->result_ffi_type;
    if (!t->setter) {
        int ok = KvObject_IsInstance(result, t->restype);
        if (ok <= 0) {
            if (ok == 0)
                KvErr_Format(KvExc_TypeError, "cforeign callback function returned unexpected type %T", result);
            return;
        }
        memcpy(mem, reinterpret_cast<CDataObject *>(result)->data, rt->size);
        return;
    }
    bool small = isSmallKind(rt);
    alignas(8) char temp[8] = {};
    // A small integer is written at its own width, so it goes to temp first and is widened from
    // there. The setter returns an object the stored value depends on, None if there is none, or
    // null on failure.
    KvObject *keep = t->setter(small ? temp : mem, result, static_cast<int64_t>(rt->size));
    if (!keep) return;
    if (small) {
        int64_t wide = widen(rt, temp);
        memcpy(mem, &wide, sizeof wide);
    }
    if (t->setter == formatSetter('O')) return;   // the native caller owns that reference now
    if (keep == Kv_None) {
        Kv_DECREF(keep);
        return;
    }
    // Nothing ties the kept object to the native result's lifetime: it stays alive for good.
    (void)KvErr_WarnEx(KvExc_RuntimeWarning, "memory leak in callback function.", 1);
    (void)st;
}

// Must run with the interpreter lock held. Any failure before the call returns at once: the
// callable does not run and the C result slot keeps what it held.
void dispatchCallback(ForeignState *st, void *mem, CThunkObject *t, void **argAddresses) noexcept {
    Kv_ssize_t n = KV_SIZE(t);
    auto **args = static_cast<KvObject **>(alloca(sizeof(KvObject *) * static_cast<size_t>(n + 1)));
    Kv_ssize_t made = 0;
    // Holds a pointer to the count, not a copy, so that a failure at the third argument releases
    // just the two already made.
    struct Release {
        KvObject **a;
        Kv_ssize_t *n;
        ~Release() {
            for (Kv_ssize_t i = 0; i < *n; i++) Kv_DECREF(a[i]);
        }
    } release{args, &made};
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *type = KvTuple_GET_ITEM(t->argtypes, i);
        StgInfo *info = stginfoOfType(st, type);
        KvObject *value = nullptr;
        if (!info) {
            KvErr_Format(KvExc_TypeError, "cannot build parameter of type %R", type);
        } else if (info->getter && !simpleIsDerived(st, type)) {
            value = info->getter(argAddresses[i], info->size);
        } else {
            value = KvObject_Vectorcall(type, nullptr, 0, nullptr);
            // Calling the type can give back something else, so the result is checked before its
            // data pointer is used.
            if (value && !isCData(st, value)) {
                KvErr_Format(KvExc_TypeError, "%R returned unexpected result of type %T", type, value);
                Kv_CLEAR(value);
            }
            if (value) {
                memcpy(reinterpret_cast<CDataObject *>(value)->data, argAddresses[i], static_cast<size_t>(info->size));
                KvObject *dict = _KvType_GetDict(reinterpret_cast<KvTypeObject *>(type));
                int has = dict ? KvDict_Contains(dict, KvUnicode_InternFromString("_needs_com_addref_")) : 0;
                if (has < 0) {
                    Kv_CLEAR(value);
                } else if (has) {
                    // The marker in the type's own dictionary asks for a reference on the received
                    // interface. Entry 1 of its function table is AddRef; a null interface is left
                    // alone.
                    void *iface;
                    memcpy(&iface, reinterpret_cast<CDataObject *>(value)->data, sizeof iface);
                    if (iface) (*reinterpret_cast<uint32_t (***)(void *)>(iface))[1](iface);
                }
            }
        }
        if (!value) {
            KvErr_FormatUnraisable("Exception ignored while creating argument %zd for cforeign callback function %R",
                                   i, t->callable);
            return;
        }
        args[made++] = value;
    }
    Ref capsule;
    int32_t *slots = nullptr;
    if (t->flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        // The capsule owns the block that slots points into, so it is held until the second swap
        // is done.
        capsule = Ref{threadErrorSlots(st, &slots)};
        if (!capsule) {
            KvErr_FormatUnraisable("Exception ignored while setting error for cforeign callback function %R",
                                   t->callable);
            return;
        }
        if (t->flags & FUNCFLAG_USE_ERRNO) {
            // The callable runs with the private errno while the native caller's value waits in
            // the slot. The swap after the call puts that value back and keeps what the callable
            // left.
            int32_t mine = errno;
            errno = slots[0];
            slots[0] = mine;
        }
        if (t->flags & FUNCFLAG_USE_LASTERROR) {
            auto mine = static_cast<int32_t>(win::GetLastError());
            win::SetLastError(static_cast<DWORD>(slots[1]));
            slots[1] = mine;
        }
    }
    Ref result{KvObject_Vectorcall(t->callable, args, static_cast<size_t>(n), nullptr)};
    if (!result) KvErr_FormatUnraisable("Exception ignored while calling cforeign callback function %R", t->callable);
    if (slots) {
        if (t->flags & FUNCFLAG_USE_LASTERROR) {
            auto mine = static_cast<int32_t>(win::GetLastError());
            win::SetLastError(static_cast<DWORD>(slots[1]));
            slots[1] = mine;
        }
        if (t->flags & FUNCFLAG_USE_ERRNO) {
            int32_t mine = errno;
            errno = slots[0];
            slots[0] = mine;
        }
    }
    if (result && t->result_ffi_type != &ffi_type_void) {
        storeResult(st, mem, t, result.get());
        // Also catches a leak warning that the warning filters turned into an exception.
        if (KvErr_Occurred())
            KvErr_FormatUnraisable("Exception ignored while converting result of cforeign callback function %R",
                                   t->callable);
    }
}

// Entered by native code with the thunk as userdata. The lock comes first because each later step
// touches interpreter objects, and dispatchCallback drops its local references before it returns,
// so while the lock is still held.
void thunkEntry(ffi_cif *, void *result, void **args, void *userdata) noexcept {
    KvGILState_STATE gil = KvGILState_Ensure();
    auto *t = static_cast<CThunkObject *>(userdata);
    KvObject *module = KvType_GetModuleByDef(KV_TYPE(t), &moduleDef);
    ForeignState *st = module ? stateOfModule(module) : nullptr;
    if (st)
        dispatchCallback(st, result, t, args);
    else
        KvErr_FormatUnraisable("Exception ignored while calling cforeign callback function %R", t->callable);
    KvGILState_Release(gil);
}

}  // namespace

KvType_Spec cthunkSpec = {"_cforeign.CThunkObject", static_cast<int32_t>(offsetof(CThunkObject, arg_ffi_types)),
                          static_cast<int32_t>(sizeof(ffi_type)),
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                              Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                          thunkSlots};

// The address is good only while the thunk lives, because thunkDealloc gives the closure back.
void *thunkAddress(KvObject *thunk) noexcept { return asThunk(thunk)->closure_exec; }

// Returns a new thunk, or null with an exception set. An argument type without foreign type info
// is not refused here: libffiTypeOf describes it as a 32-bit integer, and dispatchCallback reports
// it on each call.
KvObject *makeCallbackThunk(ForeignState *st, KvObject *callable, KvObject *argtypes, KvObject *restype,
                            int32_t flags) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(argtypes);
    // One more entry than the items hold: the null that ends the argument types.
    auto *t = reinterpret_cast<CThunkObject *>(KvObject_GC_NewVar(KvObject, st->cthunk_type, n + 1));
    if (!t) return nullptr;
    KV_SET_SIZE(t, n);
    // Everything the collector or thunkDealloc reads gets a value before tracking starts, as
    // either may meet the thunk unfinished. From then on owner frees it on each failure return.
    t->closure_write = t->closure_exec = nullptr;
    t->from_libffi = false;
    memset(&t->call_interface, 0, sizeof t->call_interface);
    t->argtypes = t->callable = t->restype = nullptr;
    t->setter = nullptr;
    t->result_ffi_type = nullptr;
    for (Kv_ssize_t i = 0; i <= n; i++) t->arg_ffi_types[i] = nullptr;
    KvObject_GC_Track(reinterpret_cast<KvObject *>(t));
    Ref owner{reinterpret_cast<KvObject *>(t)};
    t->closure_write = takeClosureSlot(sizeof(ffi_closure), &t->closure_exec);
    if (!t->closure_write) {
        // The system refused writable executable pages: libffi's own allocator maps its
        // code twice, once writable and once executable.
        t->closure_write = ffi_closure_alloc(sizeof(ffi_closure), &t->closure_exec);
        if (!t->closure_write) return KvErr_NoMemory();
        t->from_libffi = true;
    } else {
        // A recycled slot still holds its old closure, with a list link written over the start.
        memset(t->closure_write, 0, kSlotSize);
    }
    t->flags = flags;
    for (Kv_ssize_t i = 0; i < n; i++) t->arg_ffi_types[i] = libffiTypeOf(st, KvTuple_GET_ITEM(argtypes, i));
    t->restype = Kv_NewRef(restype);
    if (restype == Kv_None) {
        t->result_ffi_type = &ffi_type_void;
    } else {
        StgInfo *info = stginfoOfType(st, restype);
        bool aggregate = KvType_Check(restype) && (KvType_IsSubtype(KV_TYPE(restype), st->struct_meta) ||
                                                   KvType_IsSubtype(KV_TYPE(restype), st->union_meta));
        if (!info || (!info->setter && !aggregate)) {
            KvErr_SetString(KvExc_TypeError, "invalid result type for callback function");
            return nullptr;
        }
        if (aggregate) info->final = 1;
        t->setter = info->setter;
        // Points into the type's own info, so the restype reference taken above must last as long
        // as the thunk.
        t->result_ffi_type = &info->ffi;
    }
    ffi_status status = ffi_prep_cif(&t->call_interface, FFI_DEFAULT_ABI, static_cast<unsigned>(n),
                                     t->result_ffi_type, t->arg_ffi_types);
    if (status != FFI_OK) {
        KvErr_Format(KvExc_RuntimeError, "ffi_prep_cif failed with %d", static_cast<int>(status));
        return nullptr;
    }
    status = ffi_prep_closure_loc(static_cast<ffi_closure *>(t->closure_write), &t->call_interface,
                                  reinterpret_cast<void (*)(ffi_cif *, void *, void **, void *)>(thunkEntry), t,
                                  t->closure_exec);
    if (status != FFI_OK) {
        KvErr_Format(KvExc_RuntimeError, "ffi_prep_closure failed with %d", static_cast<int>(status));
        return nullptr;
    }
    t->argtypes = Kv_NewRef(argtypes);
    t->callable = Kv_NewRef(callable);
    return owner.release();
}

}  // namespace kv::cforeign
