// Objects/refcount.cpp: the exported forms of the header operations, immortality and the
// reference tracer. The inline forms in object.h are what the runtime itself uses; these
// exist for extension modules and the limited interface.
// Invariant: an immortal count word (bit 31 of the count set) is never written again.

#include "internal/refcount.h"

#include "internal/frame.h"
#include "internal/gc.h"
#include "internal/state.h"
#include "internal/typestate.h"
#include "errors.h"

// The per-interpreter record of a static type (defined with the type code).
extern "C" KV_EXPORT KvStaticTypeRecord *_KvStaticType_GetState(KvInterpreterState *interp,
                                                                KvTypeObject *type) KV_NOEXCEPT;

namespace kv {

RefTracerState refTracer;

}  // namespace kv

extern "C" {

void Kv_IncRef(KvObject *op) noexcept { Kv_XINCREF(op); }
void Kv_DecRef(KvObject *op) noexcept { Kv_XDECREF(op); }
void _Kv_IncRef(KvObject *op) noexcept { Kv_INCREF(op); }
void _Kv_DecRef(KvObject *op) noexcept { Kv_DECREF(op); }
KvObject *Kv_NewRef(KvObject *op) noexcept { return Kv_NEWREF(op); }
KvObject *Kv_XNewRef(KvObject *op) noexcept { return Kv_XNEWREF(op); }

int Kv_Is(KvObject *x, KvObject *y) noexcept { return x == y; }
int Kv_IsNone(KvObject *x) noexcept { return x == Kv_None; }
int Kv_IsTrue(KvObject *x) noexcept { return x == Kv_True; }
int Kv_IsFalse(KvObject *x) noexcept { return x == Kv_False; }

KvTypeObject *Kv_TYPE(KvObject *op) noexcept { return op->ob_type; }
Kv_ssize_t Kv_REFCNT(KvObject *op) noexcept { return static_cast<Kv_ssize_t>(op->ob_refcount); }
Kv_ssize_t Kv_SIZE(KvObject *op) noexcept { return KV_SIZE(op); }
int Kv_IS_TYPE(KvObject *op, KvTypeObject *type) noexcept { return op->ob_type == type; }
void Kv_SET_SIZE(KvVarSizeObject *op, Kv_ssize_t size) noexcept { op->ob_size = size; }

void _Kv_SetRefcnt(KvObject *op, Kv_ssize_t refcnt) noexcept {
    if (KV_IS_IMMORTAL(op)) return;
    // A count of 2^31 or more would land in the never-decremented range, or, from 2^32 on, be
    // cut to a small count that frees the object under its holders: it becomes immortal instead.
    op->ob_refcount = refcnt >= Kv_ssize_t{0x80000000} ? KV_IMMORTAL_REFCNT : static_cast<uint32_t>(refcnt);
}

int KvUnstable_IsImmortal(KvObject *op) noexcept { return KV_IS_IMMORTAL(op) ? 1 : 0; }
int KvUnstable_Object_IsUniquelyReferenced(KvObject *op) noexcept { return op->ob_refcount == 1; }

int KvUnstable_TryIncRef(KvObject *op) noexcept {
    if (op->ob_refcount == 0) return 0;
    Kv_INCREF(op);
    return 1;
}

void KvUnstable_EnableTryIncRef(KvObject *) noexcept {}
int KvUnstable_Object_EnableDeferredRefcount(KvObject *) noexcept { return 0; }
void _Kv_ResurrectReference(KvObject *) noexcept {}
void _Kv_ForgetReference(KvObject *) noexcept {}

void _Kv_NewReference(KvObject *op) noexcept {
    kv::setFreshRefWord(op);
    kv::reportCreate(op);
}
void _Kv_NewReferenceNoTotal(KvObject *op) noexcept {
    kv::setFreshRefWord(op);
    kv::reportCreate(op);
}

void _Kv_SetImmortalUntracked(KvObject *op) noexcept {
    if (KV_IS_IMMORTAL(op)) return;
    op->ob_lifeflags = KV_LIFEFLAG_IMMORTAL;
    op->ob_refcount = KV_IMMORTAL_REFCNT;
}

void _Kv_SetImmortal(KvObject *op) noexcept {
    // An immortal object is never deallocated, so the collector must not hold it either.
    if (KvObject_IS_GC(op) && kv::gcIsTracked(op)) kv::gcUntrack(kv::currentGCState(), op);
    _Kv_SetImmortalUntracked(op);
}

int KvUnstable_SetImmortal(KvObject *op) noexcept {
    // Strings become immortal only by interning, which keeps the interned table right.
    if (op->ob_refcount != 1 || KvType_HasFeature(op->ob_type, Kv_TPFLAGS_UNICODE_SUBCLASS)) return 0;
    _Kv_SetImmortal(op);
    return 1;
}

int KvUnstable_Object_IsUniqueReferencedTemporary(KvObject *op) noexcept {
    if (op->ob_refcount != 1) return 0;
    KvThreadState *ts = _KvThreadState_GET();
    if (ts == nullptr || ts->current_frame == nullptr) return 0;
    KvEvalFrame *frame = ts->current_frame;
    // An entry frame has no code and so no value stack of its own.
    if (!KvCode_Check(kvRefObject(frame->executable))) return 0;
    // The one reference must be the value stack's own: a slot that only borrows the object
    // leaves the reference with someone else, who may still use the object. Locals sit below
    // the stack base and are not looked at.
    KvTaggedRef *base = kvFrameStackBase(frame);
    for (KvTaggedRef *slot = frame->stackpointer; slot-- > base;) {
        if (kvRefIsTaggedInt(*slot) || kvRefObject(*slot) != op) continue;
        return !kvRefIsBorrowed(*slot) || KvUnstable_IsImmortal(op);
    }
    return 0;
}

int _KvObject_VisitType(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    KvObject *tp = reinterpret_cast<KvObject *>(op->ob_type);
    return tp ? visit(tp, arg) : 0;
}

KvObject **KvObject_GET_WEAKREFS_LISTPTR(KvObject *op) noexcept {
    if (KvType_Check(op) &&
        (reinterpret_cast<KvTypeObject *>(op)->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN)) {
        KvStaticTypeRecord *rec =
            _KvStaticType_GetState(_KvInterpreterState_GET(), reinterpret_cast<KvTypeObject *>(op));
        return &rec->weaklist;
    }
    if (KvType_Check(op))
        if (KvObject **list = kv::sharedStaticWeaklist(reinterpret_cast<KvTypeObject *>(op))) return list;
    return reinterpret_cast<KvObject **>(reinterpret_cast<char *>(op) + op->ob_type->tp_weaklistoffset);
}

int KvRefTracer_SetTracer(KvRefTracer tracer, void *data) noexcept {
    if (kv::refTracer.func) {
        kv::refTracer.func(nullptr, KvRefTracer_REPLACED, kv::refTracer.data);
        KvThreadState *ts = _KvThreadState_GET();
        if (ts != nullptr && ts->current_exception != nullptr) return -1;
    }
    kv::refTracer.data = data;
    kv::refTracer.func = tracer;
    return 0;
}

KvRefTracer KvRefTracer_GetTracer(void **data) noexcept {
    if (data) *data = kv::refTracer.data;
    return kv::refTracer.func;
}

}  // extern "C"
