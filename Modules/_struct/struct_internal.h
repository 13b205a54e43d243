// Modules/_struct/struct_internal.h: the pieces of the _struct module shared by its files: the code
// tables and item runs of a compiled format, the Struct object, the module state and the
// pack and unpack loops.
#pragma once

#include <cstdint>

#include "Kavrel.h"

namespace kv::structmod {

struct StructModuleState {
    KvObject *format_cache;             // format key -> compiled Struct, at most kCacheLimit entries
    KvTypeObject *struct_type;
    KvTypeObject *unpack_iterator_type;
    KvObject *error_class;              // struct.error
};

inline constexpr Kv_ssize_t kCacheLimit = 100;

struct CodeEntry;
/// New reference, or null with the error set.
using UnpackFn = KvObject *(*)(StructModuleState *st, const char *p, const CodeEntry *e);
/// 0, or -1 with the error set. May run Kavrel code (the value's conversion methods).
using PackFn = int (*)(StructModuleState *st, char *p, KvObject *v, const CodeEntry *e);

/// One row of a code table; a table ends with a row whose code is null.
struct CodeEntry {
    const char *code;       // one character, or "Zf"/"Zd"
    Kv_ssize_t size;
    Kv_ssize_t alignment;   // 0: none
    UnpackFn unpack;        // null for x, s and p
    PackFn pack;
};

/// The three tables; the little-endian one takes the native routines once per process.
extern const CodeEntry nativeTable[];
extern CodeEntry littleEndianTable[];
extern const CodeEntry bigEndianTable[];
/// The once-flag callback that lends the native routines to the little-endian table.
int adoptNativeRoutines(void *) noexcept;

/// Consecutive items of one code; the array ends with a run whose entry is null and whose
/// offset is the record size.
struct ItemRun {
    const CodeEntry *entry;
    Kv_ssize_t offset;
    Kv_ssize_t size;     // s and p: the field length; else the item size
    Kv_ssize_t repeat;   // s and p: 1; else the number of items
};

/// A compiled format. The Struct holds it, and so does every call that is walking it: a
/// value's conversion method may re-initialise the Struct in the middle of a pack, and the
/// runs and the record size the call started with must outlive that.
struct Layout {
    Kv_ssize_t holds;
    Kv_ssize_t size;
    Kv_ssize_t item_count;
    ItemRun runs[1];     // as many as compiled, terminator included
};

void releaseLayout(Layout *layout) noexcept;

/// Keeps a layout alive for the length of a call.
class LayoutHold {
public:
    explicit LayoutHold(Layout *layout) noexcept : layout_(layout) { ++layout_->holds; }
    LayoutHold(const LayoutHold &) = delete;
    LayoutHold &operator=(const LayoutHold &) = delete;
    ~LayoutHold() { releaseLayout(layout_); }
    const Layout *operator->() const noexcept { return layout_; }
    const Layout *get() const noexcept { return layout_; }

private:
    Layout *layout_;
};

/// Instances of _struct.Struct and its subclasses.
struct StructObject {
    KvObject ob_base;
    Kv_ssize_t size;         // -1 while uninitialised; the member `size`
    Kv_ssize_t item_count;   // -1 while uninitialised
    Layout *layout;          // null while uninitialised
    KvObject *format;        // the compiled text as a str; the member `format`
    KvObject *weakrefs;
    uint8_t initialised;     // 1 once __init__ accepted the object
};

extern KvModuleDef structModuleDef;

inline StructModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<StructModuleState *>(KvModule_GetState(module));
}
/// The state of the module that defined `type` (or a base of it); null with TypeError.
StructModuleState *stateOfType(KvTypeObject *type) noexcept;

/// Compiles a str or bytes format into the Struct; on failure the Struct keeps its previous
/// format. 0, or -1 with the error set. May run Kavrel code (the deprecation warnings).
int setFormat(StructObject *self, KvObject *format) noexcept;

/// The DeprecationWarning for the "F" or "D" code: 0, or -1 when it was raised. May run Kavrel code.
int warnDeprecatedCode(char code) noexcept;

/// Fills `dest` (at least layout->size bytes) from exactly item_count values. 0, or -1 with
/// the error set. May run Kavrel code.
[[nodiscard]] int packValues(StructModuleState *st, const Layout *layout, KvObject *const *values,
                             char *dest) noexcept;
/// A new tuple of item_count values read from `src` (at least layout->size bytes), or null
/// with the error set. May run Kavrel code (the deprecation warnings).
KvObject *unpackValues(StructModuleState *st, const Layout *layout, const char *src) noexcept;

/// The compiled Struct for a format through the module's cache: new reference, or null
/// with the error set. May run Kavrel code.
KvObject *cachedStruct(KvObject *module, KvObject *format) noexcept;

/// Type creation for the module's exec step.
KvTypeObject *makeStructType(KvObject *module) noexcept;
KvTypeObject *makeUnpackIteratorType(KvObject *module) noexcept;

/// The Struct methods the module functions share. Each returns a new reference, or null
/// with the error set, and may run Kavrel code. `argName` names the buffer argument in
/// pack_into's type error.
KvObject *structPack(KvObject *self, KvObject *const *values, Kv_ssize_t count) noexcept;
KvObject *structPackInto(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, const char *argName) noexcept;
KvObject *structUnpack(KvObject *self, KvObject *buffer) noexcept;
KvObject *structUnpackFrom(KvObject *self, KvObject *buffer, KvObject *offset) noexcept;
KvObject *structIterUnpack(KvObject *self, KvObject *buffer) noexcept;

}  // namespace kv::structmod
