// Include/internal/descr.h: helpers shared by the descriptor kinds and the built-in
// function objects (one deallocator, traversal, type check and representation).
#pragma once

#include <cstdint>

#include "object.h"
#include "descrobject.h"
#include "methodobject.h"
#include "internal/call.h"
#include "internal/state.h"

/// Pops a recycled object from a free list with its count set to 1 (reported to a
/// reference tracer), or null when the list is empty.
extern "C" KV_EXPORT KvObject *_KvFreeList_Take(KvFreeList *fl) KV_NOEXCEPT;

namespace kv {

/// Native-stack guard before running a native implementation: 0 to proceed, -1 with
/// RecursionError.
inline int enterNativeCall(KvThreadState *tstate) noexcept {
    return stackGuard(tstate, " while calling a Kavrel object");
}

/// Allocates a descriptor of `descrtype` for (type, name). New reference, or null.
KvDescrObject *descrNew(KvTypeObject *descrtype, KvTypeObject *type, const char *name) noexcept;
/// The same with a name already interned (borrowed; the descriptor takes its own reference).
KvDescrObject *descrNewNamed(KvTypeObject *descrtype, KvTypeObject *type, KvObject *name) noexcept;
/// tp_dealloc / tp_traverse shared by every descriptor kind.
void descrDealloc(KvObject *self) noexcept;
int descrTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept;
/// The "doesn't apply" check: 0 when obj's type is (a subtype of) the objclass, else
/// -1 with TypeError.
int descrCheck(KvDescrObject *descr, KvObject *obj) noexcept;
/// "<kind 'name'>" or "<kind 'name' of 'T' objects>". New reference, or null.
KvObject *descrRepr(KvDescrObject *descr, const char *kind) noexcept;
/// __reduce__ of descriptors: (getattr, (objclass, name)).
KvObject *descrReduce(KvObject *self, KvObject *unused) noexcept;

/// Attribute tables every descriptor kind carries (__objclass__, __name__, __qualname__).
extern KvMemberEntry descrMembers[];
extern KvGetSetEntry descrQualnameGetset[];

/// The method-entry documentation helpers: __doc__ (None when null or empty) and
/// __text_signature__ by flags. New references, or null.
KvObject *methodDoc(const char *name, const char *doc) noexcept;
KvObject *methodTextSignature(const char *name, const char *doc, int flags) noexcept;

/// The vectorcall entry of a method entry's calling convention for built-in function
/// objects; sets *ok false (SystemError raised) for a bad combination.
KvVectorcallFn cfunctionVectorcallFor(const KvMethodEntry *ml, bool *ok) noexcept;

}  // namespace kv
