// Modules/_limitedprobe/limitedprobe.h: what the areas of the _limitedprobe test module share:
// the assertion that stays on in every build type and one registration routine per area.
#pragma once

// The module is written against the limited interface alone; the headers hold it to that.
#define Kv_LIMITED_INTERFACE
#include "Kavrel.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace kv::limitedprobe {

/// A broken promise of the interface is the fault these probes exist to catch, so even release
/// builds end the process loudly with the expression and its place.
[[noreturn]] inline void assertFailed(const char *expr, const char *file, int line) noexcept {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kv::limitedprobe

#define KV_LIMITEDPROBE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::kv::limitedprobe::assertFailed(#expr, __FILE__, __LINE__))

namespace kv::limitedprobe {

// ---- conventions shared by the areas ---------------------------------------------------------

// Written into out-parameters before a call, so that a test can tell whether the interface
// touched them.
inline const char uninitializedText[] = "uninitialized";
inline char *const UNINITIALIZED_PTR = const_cast<char *>(uninitializedText);
constexpr Kv_ssize_t UNINITIALIZED_SIZE = 0x0E1EB01F;
constexpr int UNINITIALIZED_INT = 0x03C5388D;

// None from the caller stands for a null object pointer.
inline KvObject *nullable(KvObject *obj) noexcept {
    return obj == Kv_GetConstantBorrowed(Kv_CONSTANT_NONE) ? nullptr : obj;
}

// Guards for the probes of interface functions that follow an argument without testing it for
// null. None from the caller would end the process there, so it is refused first: an object
// with the SystemError that the functions that do test for null raise, a text ("z#") with a
// TypeError naming it. Each returns false with the error set.
inline bool objectGiven(const KvObject *obj) noexcept {
    if (obj) return true;
    KvErr_BadInternalCall();
    return false;
}

inline bool objectsGiven(std::initializer_list<const KvObject *> objs) noexcept {
    for (const KvObject *obj : objs)
        if (!objectGiven(obj)) return false;
    return true;
}

inline bool textGiven(const char *text, const char *what) noexcept {
    if (text) return true;
    KvErr_Format(KvExc_TypeError, "%s must not be None", what);
    return false;
}

// A size given beside a buffer: the interface reads that many units from it, so a size beyond
// the units the buffer holds would read whatever lies past its end. A negative size is left to
// the interface (it is its own error, or asks it to measure up to a NUL), and so is a null buffer.
inline bool sizeWithin(const void *data, Kv_ssize_t size, Kv_ssize_t available, const char *probe) noexcept {
    if (data == nullptr || size <= available) return true;
    KvErr_Format(KvExc_ValueError, "%s: size %zd is larger than the buffer of %zd", probe, size, available);
    return false;
}

// An int status or count: -1 comes with an exception and gives null, anything else an integer.
inline KvObject *intResult(int r) noexcept {
    if (r == -1) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(r);
}

// The same for a machine-size result.
inline KvObject *sizeResult(Kv_ssize_t r) noexcept {
    if (r == -1) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromSsize_t(r);
}

// A borrowed result handed back as a new reference; null passes through.
inline KvObject *newRefOrNull(KvObject *obj) noexcept { return obj ? Kv_NewRef(obj) : nullptr; }

// A new reference to None.
inline KvObject *noneRef() noexcept { return Kv_NewRef(Kv_GetConstantBorrowed(Kv_CONSTANT_NONE)); }

// The type test of the check probes. None from the caller is tested as the None object: a null
// object has no type to read.
inline bool isTypeOrSubtype(KvObject *obj, KvTypeObject *type) noexcept {
    return Kv_TYPE(obj) == type || KvType_IsSubtype(Kv_TYPE(obj), type);
}

// Adds a type just made (a new reference, stolen; null passes the failure on) to the module under
// its name: 0, or -1 with an error set.
inline int addNewType(KvObject *m, KvObject *type) noexcept {
    if (!type) return -1;
    int rc = KvModule_AddType(m, reinterpret_cast<KvTypeObject *>(type));
    Kv_DECREF(type);
    return rc < 0 ? -1 : 0;
}

}  // namespace kv::limitedprobe

// Each area adds its table, types and constants to the module: 0, or -1 with an error set. They
// are listed in the order in which the exec registers them.
int limitedprobe_init_abstract(KvObject *m) noexcept;
int limitedprobe_init_bytearray(KvObject *m) noexcept;
int limitedprobe_init_bytes(KvObject *m) noexcept;
int limitedprobe_init_capsule(KvObject *m) noexcept;
int limitedprobe_init_codec(KvObject *m) noexcept;
int limitedprobe_init_complex(KvObject *m) noexcept;
int limitedprobe_init_dict(KvObject *m) noexcept;
int limitedprobe_init_eval(KvObject *m) noexcept;
int limitedprobe_init_float(KvObject *m) noexcept;
int limitedprobe_init_heaptype_relative(KvObject *m) noexcept;
int limitedprobe_init_import(KvObject *m) noexcept;
int limitedprobe_init_list(KvObject *m) noexcept;
int limitedprobe_init_long(KvObject *m) noexcept;
int limitedprobe_init_object(KvObject *m) noexcept;
int limitedprobe_init_kvos(KvObject *m) noexcept;
int limitedprobe_init_set(KvObject *m) noexcept;
int limitedprobe_init_slice(KvObject *m) noexcept;
int limitedprobe_init_slots(KvObject *m) noexcept;
int limitedprobe_init_sys(KvObject *m) noexcept;
int limitedprobe_init_threadstate(KvObject *m) noexcept;
int limitedprobe_init_tuple(KvObject *m) noexcept;
int limitedprobe_init_unicode(KvObject *m) noexcept;
int limitedprobe_init_vectorcall(KvObject *m) noexcept;
int limitedprobe_init_version(KvObject *m) noexcept;
int limitedprobe_init_file(KvObject *m) noexcept;
int limitedprobe_init_weakref(KvObject *m) noexcept;
int limitedprobe_init_run(KvObject *m) noexcept;
int limitedprobe_init_type(KvObject *m) noexcept;
int limitedprobe_init_hash(KvObject *m) noexcept;
int limitedprobe_init_build(KvObject *m) noexcept;
