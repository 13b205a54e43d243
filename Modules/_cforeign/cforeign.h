// Modules/_cforeign/cforeign.h: the records the _cforeign files share. Every foreign class
// carries a StgInfo as type data of the metatype root; every foreign instance is a
// CDataObject. The accessor table of type codes lives in cfield.cpp; the parameter object
// that foreign values use to describe themselves to a native call lives in callproc.cpp
// with the call machinery; function pointers in funcptr.cpp, callbacks and their closure
// memory in callbacks.cpp, the native helpers called by address in readers.cpp and the COM
// server entry points in comserver.cpp.
#pragma once

#include "Kavrel.h"
#include "internal/ref.h"

#include <ffi.h>
#include <stddef.h>
#include <stdint.h>

namespace kv::cforeign {

// Setter: stores value at address; returns what must stay alive with the memory (None when
// nothing), or null. Getter: a new object built from the memory, or null. packedSize is the
// byte size, or for a bit-field (bit count << 16) | lowest bit.
using Setter = KvObject *(*)(void *address, KvObject *value, int64_t packedSize);
using Getter = KvObject *(*)(void *address, int64_t packedSize);

struct ForeignState;
struct CArgObject;
using ParamMaker = CArgObject *(*)(ForeignState *st, KvObject *instance);

constexpr int32_t STGFLAG_POINTER = 0x100;
constexpr int32_t STGFLAG_HAS_POINTER = 0x200;

constexpr int32_t FUNCFLAG_STDCALL = 0;
constexpr int32_t FUNCFLAG_CDECL = 1;
constexpr int32_t FUNCFLAG_HRESULT = 2;
constexpr int32_t FUNCFLAG_KAVRELAPI = 4;
constexpr int32_t FUNCFLAG_USE_ERRNO = 8;
constexpr int32_t FUNCFLAG_USE_LASTERROR = 16;

struct StgInfo {
    int32_t initialized;
    int64_t size;
    int64_t align;
    int64_t length;
    ffi_type ffi;               // elements owned when non-null (length + 1 entries)
    KvObject *item_type;
    Setter setter;
    Getter getter;
    ParamMaker param_maker;
    KvObject *argtypes;
    KvObject *converters;
    KvObject *restype;
    KvObject *retval_checker;
    KvObject *pointer_type;
    KvObject *owner_module;
    int32_t flags;
    uint8_t final;
    char *format;               // owned, memory domain
    int32_t ndim;
    int64_t *shape;             // owned, memory domain
};

constexpr size_t kInlineSize = 16;

struct CDataObject {
    KvObject ob_base;
    char *data;
    int32_t owns_data;
    CDataObject *base;
    int64_t size;
    int64_t length;
    int64_t index;
    KvObject *objects;
    alignas(16) char inline_buf[kInlineSize];
};

struct ForeignState {
    KvTypeObject *dict_remover_type;
    KvTypeObject *carg_type;
    KvTypeObject *cfield_type;
    KvTypeObject *cthunk_type;
    KvTypeObject *struct_param_type;
    KvTypeObject *ctype_meta;
    KvTypeObject *struct_meta;
    KvTypeObject *union_meta;
    KvTypeObject *pointer_meta;
    KvTypeObject *array_meta;
    KvTypeObject *simple_meta;
    KvTypeObject *funcptr_meta;
    KvTypeObject *cdata_base;
    KvTypeObject *structure_base;
    KvTypeObject *union_base;
    KvTypeObject *array_base;
    KvTypeObject *simple_base;
    KvTypeObject *pointer_base;
    KvTypeObject *funcptr_base;
    KvTypeObject *com_error_type;
    KvObject *unpickle_func;
    KvObject *array_type_cache;
    KvObject *error_store_key;
    KvObject *argument_error;
    KvObject *byte_swap_suffix;
};

// The parameter object: how a value travels to a native call.
union CArgValue {
    int8_t b;
    int16_t h;
    int32_t i;
    int64_t q;
    float f;
    double d;
    void *p;
    char raw[16];
};

struct CArgObject {
    KvObject ob_base;
    ffi_type *arg_ffi_type;
    const char *tag;
    CArgValue value;
    KvObject *obj;
    int64_t struct_size;
};

struct CFieldObject {
    KvObject ob_base;
    int64_t byte_offset;
    int64_t byte_size;
    int64_t index;
    KvObject *type;
    Getter getter;
    Setter setter;
    uint8_t anonymous;
    uint8_t bit_size;
    uint8_t bit_offset;
    KvObject *name;
};

struct FieldFormat {
    const char *code;
    ffi_type *pffi;
    Setter setter;
    Getter getter;
    Setter setter_swapped;
    Getter getter_swapped;
};

extern KvModuleDef moduleDef;

// ---- state and StgInfo (cdata.cpp) ----
ForeignState *stateOfModule(KvObject *module) noexcept;
// The state of the module that made type's metatype (type is a foreign class); null with
// TypeError otherwise.
ForeignState *stateOfClass(KvTypeObject *type) noexcept;
ForeignState *stateOfObject(KvObject *obj) noexcept;
// Null (without an error) when type is no foreign class or its record is not initialised.
StgInfo *stginfoOfType(ForeignState *st, KvObject *type) noexcept;
inline StgInfo *stginfoOfObject(ForeignState *st, KvObject *obj) noexcept {
    return stginfoOfType(st, reinterpret_cast<KvObject *>(KV_TYPE(obj)));
}
StgInfo *stginfoInit(ForeignState *st, KvTypeObject *type) noexcept;
void stginfoClearRefs(StgInfo *info) noexcept;
bool isCData(ForeignState *st, KvObject *obj) noexcept;
bool isArrayType(ForeignState *st, KvObject *type) noexcept;
bool isPointerType(ForeignState *st, KvObject *type) noexcept;
char *copyText(const char *text) noexcept;   // memory domain; memory error on failure

// ---- instances ----
KvObject *cdataNewOwned(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;
KvObject *cdataFromBase(ForeignState *st, KvObject *type, KvObject *base, int64_t index, char *address) noexcept;
KvObject *cdataAtAddress(ForeignState *st, KvObject *type, void *address) noexcept;
CDataObject *cdataRoot(CDataObject *obj) noexcept;
KvObject *cdataKeptObjects(CDataObject *obj) noexcept;   // borrowed
int cdataKeepRef(CDataObject *target, int64_t index, KvObject *keep) noexcept;
bool simpleIsDerived(ForeignState *st, KvObject *type) noexcept;
KvObject *cdataGetValue(ForeignState *st, KvObject *type, Getter getter, KvObject *source, int64_t index,
                        int64_t size, char *address) noexcept;
int cdataSetValue(ForeignState *st, CDataObject *target, KvObject *type, Setter setter, KvObject *value,
                  int64_t index, int64_t size, char *address) noexcept;
KvObject *genericFromParam(KvObject *cls, KvObject *value) noexcept;
extern KvMethodEntry constructorMethods[];   // the four class constructors, ending entry included

// ---- type specs and slots shared by module initialisation ----
extern KvType_Spec ctypeMetaSpec, structMetaSpec, unionMetaSpec, pointerMetaSpec, arrayMetaSpec, simpleMetaSpec;
extern KvType_Spec cdataSpec, structureSpec, unionSpec, pointerSpec, arraySpec, simpleSpec;
extern KvType_Spec cfieldSpec, dictRemoverSpec, structParamSpec, cargSpec;

// ---- accessors and fields (cfield.cpp) ----
void formatTableSetup() noexcept;
const FieldFormat *formatLookup(const char *code) noexcept;
extern char simpleTypeCodes[];
Getter formatGetter(char code) noexcept;
Setter formatSetter(char code) noexcept;
KvObject *newCFieldCopy(ForeignState *st, CFieldObject *src, int64_t index, int64_t offset) noexcept;
int64_t cfieldPackedSize(const CFieldObject *f) noexcept;

// ---- arrays (array.cpp) ----
KvObject *arrayTypeFor(ForeignState *st, KvObject *itemType, Kv_ssize_t length) noexcept;

// ---- structures (structure.cpp) ----
int applyFieldsLayout(ForeignState *st, KvObject *type, KvObject *fields, bool isStruct) noexcept;
int copyStorageInfo(StgInfo *dst, const StgInfo *src) noexcept;

// ---- parameter objects (callproc.cpp) ----
CArgObject *newCallParam(ForeignState *st) noexcept;
void prefixCurrentError(KvObject *cls, const char *format, ...) noexcept;


// ---- function pointers (funcptr.cpp) ----
struct CThunkObject;

struct CFuncPtrObject {
    CDataObject base;
    KvObject *thunk;
    KvObject *callable;
    KvObject *converters;
    KvObject *argtypes;
    KvObject *restype;
    KvObject *checker;
    KvObject *errcheck;
    int32_t com_index;
    unsigned char iid[16];      // a copy: the caller's bytes need not outlive the object
    uint8_t has_iid;
    KvObject *paramflags;
};

constexpr int kMaxArgCount = 1024;

extern KvType_Spec funcptrMetaSpec, funcptrSpec, cthunkSpec, comErrorSpec;

// ---- the call machinery (callproc.cpp) ----
struct PreparedArgument {
    ffi_type *arg_ffi_type;
    KvObject *keep;
    CArgValue value;
};

int argumentFromObject(ForeignState *st, KvObject *obj, Kv_ssize_t position, PreparedArgument *rec) noexcept;
ffi_type *libffiTypeOf(ForeignState *st, KvObject *type) noexcept;
KvObject *callForeignFunction(ForeignState *st, void *address, KvObject *args, void *iface, const unsigned char *iid,
                              int32_t flags, KvObject *converters, KvObject *restype, KvObject *checker) noexcept;
KvObject *threadErrorSlots(ForeignState *st, int32_t **slots) noexcept;
// The system's text for a Windows error code without its trailing line break, as a str;
// null without an error when there is none.
KvObject *systemMessageText(int32_t code) noexcept;
extern KvMethodEntry callMethods[];   // the module functions of the call machinery, ending entry included

// ---- callbacks and closure memory (callbacks.cpp) ----
KvObject *makeCallbackThunk(ForeignState *st, KvObject *callable, KvObject *argtypes, KvObject *restype,
                            int32_t flags) noexcept;
void *thunkAddress(KvObject *thunk) noexcept;
void *takeClosureSlot(size_t size, void **exec) noexcept;
void returnClosureSlot(void *slot) noexcept;

// ---- memory readers and cast (readers.cpp) ----
extern void *const stringAtAddress, *const wstringAtAddress, *const memoryviewAtAddress, *const castAddress;
}  // namespace kv::cforeign
