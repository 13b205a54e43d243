// Modules/array/array_internal.h: the pieces of the array module shared by its files: the module
// state, the array and iterator records, the typecode descriptors and the storage
// primitives every length change goes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kavrel.h"

namespace kv::array {

struct ArrayState {
    KvTypeObject *array_type;
    KvTypeObject *array_iterator_type;
    KvObject *reconstructor;   // array._array_reconstructor, cached by the first pickling
    KvObject *str_read;
    KvObject *str_write;
    KvObject *str_dict;
    KvObject *str_iter;
    KvObject *typecodes;       // tuple of the typecode strings, in table order
};

struct ArrayObject;

/// The largest item: two doubles.
inline constexpr int kMaxItemSize = 16;

/// One typecode. `convert` turns a value into the machine item in `out` (itemsize bytes)
/// without touching the array; conversions that can run Kavrel code then check that
/// `index` (when 0 or more) is still inside `array`, because that code may have shrunk
/// it. A value is converted exactly once per store: the bytes written are the bytes
/// checked.
struct ArrayDescr {
    char typecode[4];          // also the buffer format
    int32_t itemsize;
    /// New reference, or null with the error set.
    KvObject *(*get_item)(ArrayObject *array, Kv_ssize_t index) noexcept;
    /// 0, or -1 with the error set. May run Kavrel code.
    int (*convert)(KvObject *value, void *out, ArrayObject *array, Kv_ssize_t index) noexcept;
    /// -1, 0 or 1 at the first differing item; null for floating-point kinds.
    int (*compare_items)(const void *left, const void *right, Kv_ssize_t count) noexcept;
    int32_t is_integer;
    int32_t is_signed;
};

struct ArrayObject {
    KvVarSizeObject ob_base;   // ob_size: the number of items
    char *storage;             // null when capacity is 0
    Kv_ssize_t capacity;
    const ArrayDescr *descr;
    KvObject *weakrefs;
    Kv_ssize_t exports;        // buffer views currently exported
};

struct ArrayIterObject {
    KvObject ob_base;
    Kv_ssize_t next_index;
    ArrayObject *source_array;   // owned; null once exhausted
    KvObject *(*get_item)(ArrayObject *, Kv_ssize_t) noexcept;
};

inline ArrayObject *asArray(KvObject *op) noexcept { return reinterpret_cast<ArrayObject *>(op); }
inline KvObject *asObject(ArrayObject *a) noexcept { return reinterpret_cast<KvObject *>(a); }
inline Kv_ssize_t sizeOf(const ArrayObject *a) noexcept { return a->ob_base.ob_size; }
inline char *itemPtr(ArrayObject *a, Kv_ssize_t i) noexcept { return a->storage + i * a->descr->itemsize; }

// ---- the typecode table (array_descr.cpp) ----
/// The table in its fixed order, ending with an entry whose typecode is empty.
extern const ArrayDescr kDescriptors[];
/// The descriptor of an exact typecode text, or null.
const ArrayDescr *findDescr(const char *typecode) noexcept;
/// The machine-format code of a descriptor's storage on this platform, or -1.
int nativeMachineCode(const ArrayDescr *descr) noexcept;
/// Converts and stores value at index (inside the array). 0, or -1 with the error set and
/// nothing stored. May run Kavrel code.
int setItem(ArrayObject *a, Kv_ssize_t index, KvObject *value) noexcept;

// ---- storage and construction (array_object.cpp) ----
extern KvModuleDef arrayModuleDef;
inline ArrayState *stateOfModule(KvObject *module) noexcept {
    return static_cast<ArrayState *>(KvModule_GetState(module));
}
/// The state of the module that defined `type` or one of its bases; null with TypeError.
ArrayState *stateOfType(KvTypeObject *type) noexcept;
/// True when op is an array of this module's type or a subclass.
bool isArray(ArrayState *st, KvObject *op) noexcept;
/// A new untracked array of `length` items, storage uninitialised; null with the error set.
/// The caller fills it and then tracks it.
ArrayObject *newArray(KvTypeObject *type, Kv_ssize_t length, const ArrayDescr *descr) noexcept;
/// The only way the storage changes size. 0, or -1 with BufferError (exporting) or
/// MemoryError; the array is unchanged on failure.
[[nodiscard]] int resize(ArrayObject *a, Kv_ssize_t newLength) noexcept;
/// BufferError "cannot resize an array that is exporting buffers"; returns -1.
int resizeRefused() noexcept;
/// A new tracked array of st's exact type holding items [low, high), clamped.
KvObject *slice(ArrayState *st, ArrayObject *a, Kv_ssize_t low, Kv_ssize_t high) noexcept;
/// Removes [low, high), clamped. 0, or -1 with BufferError while exporting.
int deleteRange(ArrayObject *a, Kv_ssize_t low, Kv_ssize_t high) noexcept;
/// Converts value once, then opens a slot at `where` and stores it. 0 or -1; a failure
/// leaves the array as it was. May run Kavrel code.
int insertItem(ArrayObject *a, Kv_ssize_t where, KvObject *value) noexcept;
/// Appends each item of an iterable; items appended before a failure stay. May run code.
int extendFromIterable(ArrayObject *a, KvObject *iterable) noexcept;
/// Appends another array's items (same kind) or an iterable's. May run Kavrel code.
int extend(ArrayState *st, ArrayObject *a, KvObject *other) noexcept;
/// Appends the bytes of a buffer whose length is a multiple of the item size.
int fromBytes(ArrayObject *a, KvObject *buffer) noexcept;
/// A new list of the items.
KvObject *toList(ArrayObject *a) noexcept;
/// The str of a 'w' array's code points; UnicodeDecodeError for a value above 0x10FFFF.
KvObject *toUnicode(ArrayObject *a) noexcept;
/// The array type's creation slot, also used to rebuild pickled arrays.
KvObject *arrayNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;

// ---- the type records (array_object.cpp, array_sequence.cpp, array_methods.cpp) ----
KvTypeObject *makeArrayType(KvObject *module) noexcept;
KvTypeObject *makeArrayIterType(KvObject *module) noexcept;
// The sequence and mapping slots (array_sequence.cpp).
Kv_ssize_t arrayLength(KvObject *op) noexcept;
KvObject *arrayConcat(KvObject *a, KvObject *b) noexcept;
KvObject *arrayRepeat(KvObject *a, Kv_ssize_t n) noexcept;
KvObject *arrayItem(KvObject *a, Kv_ssize_t i) noexcept;
int arrayAssItem(KvObject *a, Kv_ssize_t i, KvObject *v) noexcept;
int arrayContains(KvObject *a, KvObject *v) noexcept;
KvObject *arrayInplaceConcat(KvObject *a, KvObject *b) noexcept;
KvObject *arrayInplaceRepeat(KvObject *a, Kv_ssize_t n) noexcept;
KvObject *arraySubscript(KvObject *a, KvObject *key) noexcept;
int arrayAssSubscript(KvObject *a, KvObject *key, KvObject *value) noexcept;
extern KvMethodEntry arrayMethods[];
/// The module function _array_reconstructor.
KvObject *arrayReconstructor(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;

}  // namespace kv::array
