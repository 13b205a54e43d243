// Modules/_apiprobe/apiprobe.h: what the areas of the _apiprobe test module share: the module
// state, the assertion that stays on in every build type, and one registration routine per area.
#pragma once

#include "Kavrel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::apiprobe {

struct ProbeState {
    KvObject *error;                 // borrowed; the module attribute "error" owns the class
    int64_t list_destroy_count;
};

/// The probes check what the interface promised even in release builds: a broken promise here
/// is the fault the test exists to catch, so it ends the process loudly with the place.
[[noreturn]] inline void assertFailed(const char *expr, const char *file, int line) noexcept {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

/// The module state of the _apiprobe module object a probe was called on.
inline ProbeState *probeState(KvObject *module) noexcept {
    auto *state = static_cast<ProbeState *>(KvModule_GetState(module));
    if (state == nullptr) assertFailed("state != NULL", __FILE__, __LINE__);
    return state;
}

/// Preset into output variables so that a probe can tell an output the interface left
/// untouched from one it set to null.
inline char uninitializedText[] = "uninitialized";

}  // namespace kv::apiprobe

#define KV_APIPROBE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::kv::apiprobe::assertFailed(#expr, __FILE__, __LINE__))

#define UNINITIALIZED_PTR (reinterpret_cast<KvObject *>(::kv::apiprobe::uninitializedText))

namespace kv::apiprobe {

// ---- conventions shared by the areas ---------------------------------------------------------

/// None from the caller stands for a null object pointer, so that a test can see how a call
/// treats null.
inline KvObject *nullable(KvObject *obj) noexcept { return obj == Kv_None ? nullptr : obj; }

/// The probes that damage the heap on purpose rely on the debug allocator to report it; under any
/// other allocator they would corrupt the process silently, so they refuse with RuntimeError.
inline bool debugAllocatorActive(const char *probe) noexcept {
    const char *name = _KvMem_GetCurrentAllocatorName();
    size_t len = name ? std::strlen(name) : 0;
    if (len >= 6 && std::strcmp(name + len - 6, "_debug") == 0) return true;
    KvErr_Format(KvExc_RuntimeError, "%s: needs the debug allocator", probe);
    return false;
}

/// An int status: -1 comes with an error set and gives null; any other value (the 0 or 1 of a
/// test or a presence check) becomes an integer, with no error set.
inline KvObject *statusResult(int rc) noexcept {
    if (rc == -1) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(rc);
}

/// Ends the process: the interface answered with a code outside its contract.
[[noreturn]] inline void invalidCode(const char *probe, const char *iface) noexcept {
    char message[128];
    std::snprintf(message, sizeof message, "%s() returned invalid code", iface);
    _Kv_FatalErrorFunc(probe, message);
}

/// The three-way result of an optional lookup as a value a test can compare: the found value,
/// the given exception class itself for "absent", or null with the interface's error.
inline KvObject *optionalResult(const char *probe, const char *iface, int rc, KvObject *value,
                                KvObject *absentMarker) noexcept {
    if (rc == -1) {
        KV_APIPROBE_ASSERT(value == NULL);
        return nullptr;
    }
    if (rc == 0) {
        KV_APIPROBE_ASSERT(value == NULL);
        return Kv_NewRef(absentMarker);
    }
    if (rc == 1) return value;
    invalidCode(probe, iface);
}

/// Adds a type just made (a new reference, stolen; null passes the failure on) to the module
/// under its name: 0, or -1 with an error set.
inline int addNewType(KvObject *m, KvObject *type) noexcept {
    if (!type) return -1;
    int rc = KvModule_AddType(m, reinterpret_cast<KvTypeObject *>(type));
    Kv_DECREF(type);
    return rc < 0 ? -1 : 0;
}

/// The instance layout of the probe types that hold one writer (of bytes or of text) until a
/// method finishes or discards it; `Discard` frees one left unfinished.
template <typename Writer, void (*Discard)(Writer *)>
struct WriterHolder {
    KvObject ob_base;
    Writer *writer;

    static WriterHolder *of(KvObject *self) noexcept { return reinterpret_cast<WriterHolder *>(self); }

    /// The instance's writer, or null with the error every method raises once it is finished.
    static Writer *held(KvObject *self) noexcept {
        Writer *writer = of(self)->writer;
        if (!writer) KvErr_SetString(KvExc_ValueError, "operation on finished writer");
        return writer;
    }

    /// Frees the writer still held, if any.
    static void drop(KvObject *self) noexcept {
        WriterHolder *w = of(self);
        if (w->writer) {
            Discard(w->writer);
            w->writer = nullptr;
        }
    }

    static KvObject *tpNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
        KvObject *self = type->tp_alloc(type, 0);
        if (self) of(self)->writer = nullptr;
        return self;
    }

    static void tpDealloc(KvObject *self) noexcept {
        KvTypeObject *type = Kv_TYPE(self);
        drop(self);
        type->tp_free(self);
        Kv_DECREF(type);
    }
};

}  // namespace kv::apiprobe

// Each area adds its table, types and constants to the module: 0, or -1 with an error set.
int apiprobe_init_vectorcall(KvObject *m) noexcept;
int apiprobe_init_heaptype(KvObject *m) noexcept;
int apiprobe_init_abstract(KvObject *m) noexcept;
int apiprobe_init_bytes(KvObject *m) noexcept;
int apiprobe_init_unicode(KvObject *m) noexcept;
int apiprobe_init_getargs(KvObject *m) noexcept;
int apiprobe_init_datetime(KvObject *m) noexcept;
int apiprobe_init_docstring(KvObject *m) noexcept;
int apiprobe_init_mem(KvObject *m) noexcept;
int apiprobe_init_watchers(KvObject *m) noexcept;
int apiprobe_init_long(KvObject *m) noexcept;
int apiprobe_init_float(KvObject *m) noexcept;
int apiprobe_init_complex(KvObject *m) noexcept;
int apiprobe_init_number(KvObject *m) noexcept;
int apiprobe_init_dict(KvObject *m) noexcept;
int apiprobe_init_set(KvObject *m) noexcept;
int apiprobe_init_list(KvObject *m) noexcept;
int apiprobe_init_tuple(KvObject *m) noexcept;
int apiprobe_init_module(KvObject *m) noexcept;
int apiprobe_init_exceptions(KvObject *m) noexcept;
int apiprobe_init_code(KvObject *m) noexcept;
int apiprobe_init_buffer(KvObject *m) noexcept;
int apiprobe_init_run(KvObject *m) noexcept;
int apiprobe_init_abiinfo(KvObject *m) noexcept;
int apiprobe_init_config(KvObject *m) noexcept;
int apiprobe_init_import(KvObject *m) noexcept;
int apiprobe_init_structmember(KvObject *m) noexcept;
int apiprobe_init_file(KvObject *m) noexcept;
int apiprobe_init_codec(KvObject *m) noexcept;
int apiprobe_init_immortal(KvObject *m) noexcept;
int apiprobe_init_gc(KvObject *m) noexcept;
int apiprobe_init_kvatomic(KvObject *m) noexcept;
int apiprobe_init_hash(KvObject *m) noexcept;
int apiprobe_init_time(KvObject *m) noexcept;
int apiprobe_init_monitoring(KvObject *m) noexcept;
int apiprobe_init_object(KvObject *m) noexcept;
int apiprobe_init_frame(KvObject *m) noexcept;
int apiprobe_init_type(KvObject *m) noexcept;
int apiprobe_init_function(KvObject *m) noexcept;
int apiprobe_init_weakref(KvObject *m) noexcept;
int apiprobe_init_marshal(KvObject *m) noexcept;
int apiprobe_init_fpcast(KvObject *m) noexcept;

// The main table's probes that live in files of their own: each file hands out its entries
// (ended by an empty entry) and the frame merges them into the definition's single table.
const KvMethodEntry *apiprobe_buildvalue_methods() noexcept;
const KvMethodEntry *apiprobe_evalcode_methods() noexcept;
const KvMethodEntry *apiprobe_guard_methods() noexcept;
const KvMethodEntry *apiprobe_tracer_methods() noexcept;
const KvMethodEntry *apiprobe_thread_methods() noexcept;

// The module's free function: a list-destroy counter still pointing into the state is removed.
void apiprobe_stop_counting_into(kv::apiprobe::ProbeState *state) noexcept;
