// Objects/capsule.cpp: capsules, objects that carry one named native pointer from the
// module that publishes it to the modules that import it.
// Invariant: a valid capsule has a non-null pointer; the name is borrowed, never freed.

#include "capsule.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"

// Wraps a native pointer in an object and hands it back to callers that present the matching name.
// KvCapsule_New fills the struct; the getters and setters then run one shared validity test before
// touching a field and report failure by raising. A capsule starts out unknown to the garbage
// collector and becomes tracked when _KvCapsule_SetTraverse installs its callbacks.
// KvCapsule_Import walks a dotted path by attribute lookup, importing modules where needed, and
// returns the pointer of the capsule it ends on.
extern "C" KV_EXPORT KvObject *KvImport_ImportModule(const char *name) KV_NOEXCEPT;

namespace kv {
namespace {

struct Capsule {
    KvObject ob_base;
    void *pointer;
    const char *name;
    void *context;
    KvCapsule_Destructor destructor;
    KvCapsule_TraverseFn traverse;
    KvCapsule_ClearFn clear;
};

Capsule *asCapsule(KvObject *op) { return reinterpret_cast<Capsule *>(op); }

// Names are compared by content, so separate copies of the same text match. Two null names match
// each other, but null does not match "", and the early return keeps null away from strcmp.
bool namesMatch(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// The type test is exact and comes before the cast, so pointer is read only from an actual
// capsule.
bool isValid(KvObject *op) {
    return op != nullptr && KV_TYPE(op) == &KvCapsule_Type && asCapsule(op)->pointer != nullptr;
}

/// The validity test every accessor runs first; raises with the accessor's name.
bool legal(KvObject *op, const char *invalidMessage) {
    if (isValid(op)) return true;
    KvErr_SetString(KvExc_ValueError, invalidMessage);
    return false;
}

// Pointer, name and context are not freed here; any release of them is up to the destructor. It
// runs while the fields are still intact, so it can use accessors such as KvCapsule_GetPointer,
// and the object's memory goes last.
void capsuleDealloc(KvObject *op) {
    Capsule *c = asCapsule(op);
    // A capsule that never went through _KvCapsule_SetTraverse is normally untracked, hence the
    // test.
    if (KvObject_GC_IsTracked(op)) KvObject_GC_UnTrack(op);
    if (c->destructor) c->destructor(op);
    KvObject_GC_Del(op);
}

// Without a callback the capsule reports no references, as it cannot know what its pointer leads
// to.
int capsuleTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    Capsule *c = asCapsule(op);
    return c->traverse ? c->traverse(op, visit, arg) : 0;
}

int capsuleClear(KvObject *op) {
    Capsule *c = asCapsule(op);
    return c->clear ? c->clear(op) : 0;
}

KvObject *capsuleRepr(KvObject *op) {
    Capsule *c = asCapsule(op);
    const char *quote = c->name ? "\"" : "";
    const char *name = c->name ? c->name : "NULL";
    return KvUnicode_FromFormat("<capsule object %s%s%s at %p>", quote, name, quote, op);
}

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject KvCapsule_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "KvCapsule",
    .tp_basicsize = sizeof(kv::Capsule),
    .tp_itemsize = 0,
    .tp_dealloc = kv::capsuleDealloc,
    .tp_repr = kv::capsuleRepr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "Capsule objects let you wrap a native pointer in a Kavrel object.\n"
              "They're a way of passing data through the Kavrel interpreter without\n"
              "creating your own custom type.\n\n"
              "Capsules are used for communication between extension modules.\n"
              "They provide a way for an extension module to export a native interface\n"
              "to other extension modules, so that extension modules can use the\n"
              "Kavrel import mechanism to link to one another.\n",
    .tp_traverse = kv::capsuleTraverse,
    .tp_clear = kv::capsuleClear,
};

// Refuses a null pointer because isValid treats one as the mark of an invalid capsule. Name and
// destructor may both be null.
KvObject *KvCapsule_New(void *pointer, const char *name, KvCapsule_Destructor destructor) noexcept {
    if (pointer == nullptr) {
        KvErr_SetString(KvExc_ValueError, "KvCapsule_New called with null pointer");
        return nullptr;
    }
    KvObject *op = _KvObject_GC_New(&KvCapsule_Type);  // untracked until it gets callbacks
    if (op == nullptr) return nullptr;
    kv::Capsule *c = kv::asCapsule(op);
    // All six fields are assigned before the object is returned, so that deallocation and the
    // accessors never read an unset one.
    c->pointer = pointer;
    c->name = name;
    c->context = nullptr;
    c->destructor = destructor;
    c->traverse = nullptr;
    c->clear = nullptr;
    return op;
}

// Answers 1 or 0 without raising, even for null or an object of another type; a caller that needs
// an exception must set it.
int KvCapsule_IsValid(KvObject *op, const char *name) noexcept {
    return kv::isValid(op) && kv::namesMatch(kv::asCapsule(op)->name, name);
}

void *KvCapsule_GetPointer(KvObject *op, const char *name) noexcept {
    if (!kv::legal(op, "KvCapsule_GetPointer called with invalid KvCapsule object")) return nullptr;
    kv::Capsule *c = kv::asCapsule(op);
    if (!kv::namesMatch(c->name, name)) {
        KvErr_SetString(KvExc_ValueError, "KvCapsule_GetPointer called with incorrect name");
        return nullptr;
    }
    return c->pointer;
}

// A null result is ambiguous: the capsule may be unnamed, or the call may have failed with an
// exception set. The same holds for the destructor and context getters, but not for
// KvCapsule_GetPointer, where null means failure.
const char *KvCapsule_GetName(KvObject *op) noexcept {
    if (!kv::legal(op, "KvCapsule_GetName called with invalid KvCapsule object")) return nullptr;
    return kv::asCapsule(op)->name;
}

KvCapsule_Destructor KvCapsule_GetDestructor(KvObject *op) noexcept {
    if (!kv::legal(op, "KvCapsule_GetDestructor called with invalid KvCapsule object")) return nullptr;
    return kv::asCapsule(op)->destructor;
}

void *KvCapsule_GetContext(KvObject *op) noexcept {
    if (!kv::legal(op, "KvCapsule_GetContext called with invalid KvCapsule object")) return nullptr;
    return kv::asCapsule(op)->context;
}

int KvCapsule_SetPointer(KvObject *op, void *pointer) noexcept {
    if (!kv::legal(op, "KvCapsule_SetPointer called with invalid KvCapsule object")) return -1;
    if (pointer == nullptr) {
        KvErr_SetString(KvExc_ValueError, "KvCapsule_SetPointer called with null pointer");
        return -1;
    }
    kv::asCapsule(op)->pointer = pointer;
    return 0;
}

// The old name is simply dropped, and lookups must use the new one from now on. After null is set,
// only a null name matches.
int KvCapsule_SetName(KvObject *op, const char *name) noexcept {
    if (!kv::legal(op, "KvCapsule_SetName called with invalid KvCapsule object")) return -1;
    kv::asCapsule(op)->name = name;
    return 0;
}

int KvCapsule_SetDestructor(KvObject *op, KvCapsule_Destructor destructor) noexcept {
    if (!kv::legal(op, "KvCapsule_SetDestructor called with invalid KvCapsule object")) return -1;
    kv::asCapsule(op)->destructor = destructor;
    return 0;
}

int KvCapsule_SetContext(KvObject *op, void *context) noexcept {
    if (!kv::legal(op, "KvCapsule_SetContext called with invalid KvCapsule object")) return -1;
    kv::asCapsule(op)->context = context;
    return 0;
}

int _KvCapsule_SetTraverse(KvObject *op, KvCapsule_TraverseFn traverse, KvCapsule_ClearFn clear) noexcept {
    if (!kv::legal(op, "_KvCapsule_SetTraverse called with invalid KvCapsule object")) return -1;
    // Both callbacks are required together, and they are checked before tracking starts, so a
    // refused call leaves the capsule unchanged.
    if (traverse == nullptr || clear == nullptr) {
        KvErr_SetString(KvExc_ValueError, "_KvCapsule_SetTraverse() called with NULL callback");
        return -1;
    }
    // A repeated call replaces the callbacks without tracking the object twice.
    if (!KvObject_GC_IsTracked(op)) KvObject_GC_Track(op);
    kv::Capsule *c = kv::asCapsule(op);
    c->traverse = traverse;
    c->clear = clear;
    return 0;
}

void *KvCapsule_Import(const char *name, int) noexcept {
    // The loop writes terminators into the string, so it works on a private copy and leaves the
    // caller's name untouched.
    char *copy = _KvMem_Strdup(name);
    if (copy == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    kv::Ref object;
    char *trace = copy;
    bool failed = false;
    for (;;) {
        char *dot = std::strchr(trace, '.');
        // Cutting at the dot makes trace a single component and copy the whole prefix. For
        // "pkg.mod.API" the second round sees trace "mod" and copy "pkg.mod".
        if (dot) *dot = '\0';
        if (object) {
            KvObject *attr = nullptr;
            int rc = KvObject_GetOptionalAttrString(object.get(), trace, &attr);
            // A missing attribute leaves object empty without an error, which lets the import
            // below try the prefix as a submodule.
            object.reset(attr);
            if (rc < 0) {
                failed = true;
                break;
            }
        }
        // The last component is only looked up as an attribute, never imported. A name without
        // dots therefore stops here with no object and ends in the AttributeError below.
        if (dot == nullptr) break;
        if (!object) {
            // the dotted prefix up to here names a module (or submodule) to import
            object.reset(KvImport_ImportModule(copy));
            if (!object) {
                failed = true;
                break;
            }
        }
        *dot = '.';
        // With the dot restored, the next cut yields a longer prefix rather than the same one
        // again.
        trace = dot + 1;
    }
    void *result = nullptr;
    if (!failed) {
        // The capsule must carry the full dotted path as its name, not just the last component.
        if (object && KvCapsule_IsValid(object.get(), name))
            result = kv::asCapsule(object.get())->pointer;
        else if (!KvErr_Occurred())
            KvErr_Format(KvExc_AttributeError, "KvCapsule_Import \"%s\" is not valid", name);
    }
    KvMem_Free(copy);
    return result;
}

}  // extern "C"
