// Include/internal/typeslots.h: the slot iterator, the slot definition table and the hooks
// through which type readiness, class creation and attribute assignment keep native slots
// and special methods in step.
#pragma once

#include "object.h"
#include "../typeslots.h"   // the public header of the same name

struct KvInterpreterState;
struct KvWrapperDescrObject;

extern "C" {

// ---- slot iterator -------------------------------------------------------------------

/// One level of nested slot arrays: the next entry to read (null once the array ended)
/// and how to read it.
typedef struct KvSlotLevel {
    const void *slot;
    int32_t kind;
} KvSlotLevel;

enum {
    KvSlotKind_LEGACY_TYPE = 0,    // KvSlotEntry, type ids
    KvSlotKind_LEGACY_MODULE = 1,  // KvSlotEntry, module ids
    KvSlotKind_COMPAT = 2,         // KvSlotRecord
    KvSlotKind_GENERIC = 3,        // KvSlotRecord
};

enum { KvSlotIterator_MAX_LEVELS = 5 };
enum { KvSlotIterator_FINISHED = 0x1, KvSlotIterator_CHECKING = 0x2 };

/// Reads one or more (nested) slot arrays. Lives on its caller's stack and owns nothing.
typedef struct KvSlotIterator {
    KvSlotLevel *cur_level;
    KvSlotLevel levels[KvSlotIterator_MAX_LEVELS];
    uint32_t seen[4];
    int32_t mode;          // 0 type; anything else module
    uint8_t depth;
    uint8_t state;         // bit 0 finished, bit 1 checking
    const char *owner_name;
    KvSlotRecord current;
} KvSlotIterator;

KV_EXPORT void _KvSlotIterator_Init(KvSlotIterator *it, const KvSlotRecord *slots, int mode) KV_NOEXCEPT;
KV_EXPORT void _KvSlotIterator_InitLegacy(KvSlotIterator *it, const KvSlotEntry *entries, int kind) KV_NOEXCEPT;
/// True: `current` holds the next slot, or an error was raised (then current.sl_id is
/// Kv_slot_invalid). False: all arrays are exhausted. May run Kavrel code (warnings).
KV_EXPORT bool _KvSlotIterator_Next(KvSlotIterator *it) KV_NOEXCEPT;
/// Second pass over `slots` without checks.
KV_EXPORT void _KvSlotIterator_Rewind(KvSlotIterator *it, const void *slots) KV_NOEXCEPT;
KV_EXPORT bool _KvSlotIterator_SawSlot(KvSlotIterator *it, int id) KV_NOEXCEPT;
/// Name of a slot id for messages: "<unknown_slot>" for ids of 111 and above.
KV_EXPORT const char *_KvSlot_Name(int id) KV_NOEXCEPT;

// ---- slot definition table ------------------------------------------------------------

/// Where a slot field lives: the type record itself or one of its five suites.
typedef enum KvSlotSuite {
    KvSlotSuite_TYPE, KvSlotSuite_ASYNC, KvSlotSuite_NUMBER,
    KvSlotSuite_MAPPING, KvSlotSuite_SEQUENCE, KvSlotSuite_BUFFER,
} KvSlotSuite;

/// A slot: its suite and the byte offset of the function pointer inside it.
typedef struct KvSlotField {
    uint16_t suite;
    uint16_t offset;
} KvSlotField;

typedef void (*KvAnyFn)(void);
/// Wrapper kind: (self, argument tuple, wrapped slot function) -> new reference or null.
typedef KvObject *(*KvWrapperFn)(KvObject *self, KvObject *args, void *wrapped);
/// Wrapper kind of rows with KvSlotDef_KEYWORDS: also takes the keyword dict (or null).
typedef KvObject *(*KvWrapperKwFn)(KvObject *self, KvObject *args, void *wrapped, KvObject *kwds);

#define KvSlotDef_KEYWORDS 1

/// One row of the slot definition table.
typedef struct KvSlotDef {
    const char *name;
    KvSlotField slot;
    KvAnyFn dispatcher;     // what the slot gets when the special method is Kavrel code
    KvWrapperFn wrapper;    // how the native slot function is called as the special method
    const char *doc;
    int32_t flags;
    KvObject *name_object;  // interned, immortal; filled on first use
} KvSlotDef;

enum { KvSlotDef_COUNT = 94 };

/// The rows in table order, followed by an end row whose name is null.
KV_EXPORT_DATA(KvSlotDef) _KvSlotDefs[KvSlotDef_COUNT + 1];

/// Location of the slot field in `type`, or null when its suite is absent.
KV_EXPORT void **_KvType_SlotPtr(KvTypeObject *type, KvSlotField slot) KV_NOEXCEPT;
/// 0, or -1 with MemoryError. Only the main interpreter fills the same-name index.
KV_EXPORT int _KvTypes_PrepareSlotTable(struct KvInterpreterState *interp) KV_NOEXCEPT;
/* Finalisation: keeps the process-wide slot names alive through the interned table's teardown. */
KV_EXPORT void _KvSlot_KeepNamesAcrossFinalization(void) KV_NOEXCEPT;
/// New list of the 94 row names in table order, or null with the error set.
KV_EXPORT KvObject *_KvType_GetSlotWrapperNames(void) KV_NOEXCEPT;
/// Readiness: adds a wrapper descriptor for every native slot of `type` to its dict.
/// 0, or -1 with the error set.
KV_EXPORT int _KvType_AddSlotWrappers(KvTypeObject *type) KV_NOEXCEPT;
/// KvDescr_NewWrapper with the slot's name already interned (borrowed).
KV_EXPORT KvObject *_KvDescr_NewWrapperNamed(KvTypeObject *type, KvSlotDef *base, void *wrapped,
                                             KvObject *name) KV_NOEXCEPT;
/// Class creation, after readying: recomputes every slot group from the special methods
/// along the MRO. Never raises.
KV_EXPORT void _KvType_InstallDispatchers(KvTypeObject *type) KV_NOEXCEPT;
/// After the type dict changed under `name`: recomputes the affected slot groups of the
/// type and of every subclass that does not define `name` itself. 0, or -1 with the error.
KV_EXPORT int _KvType_UpdateSlot(KvTypeObject *type, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int _KvType_UpdateSlotGroups(KvTypeObject *type, void *groups) KV_NOEXCEPT;
KV_EXPORT int _KvType_UpdateSubclassSlots(KvTypeObject *type, KvObject *name,
                                          int (*step)(KvTypeObject *, void *),
                                          void *data) KV_NOEXCEPT;
/// The interned name of a row; created (immortal) on first use. Borrowed, or null with
/// the error set.
KV_EXPORT KvObject *_KvSlotDef_NameObject(KvSlotDef *def) KV_NOEXCEPT;
/// An interned, immortal name kept in *cache and made on first use; re-interned when it was
/// made before interning worked. Borrowed, or null with the error set.
KV_EXPORT KvObject *_KvSlot_InternedName(KvObject **cache, const char *text) KV_NOEXCEPT;

// ---- slot wrappers ----------------------------------------------------------------------

/// The wrapper descriptor's and method-wrapper's shared raw call: runs the row's wrapper
/// kind on (self, args). New reference, or null with the error set. Runs Kavrel code.
KV_EXPORT KvObject *_KvWrapper_RawCall(struct KvWrapperDescrObject *descr, KvObject *self,
                                       KvObject *args, KvObject *kwds) KV_NOEXCEPT;
/// The built-in "__new__" of native types (vector-and-keywords convention, bound to the type).
KV_EXPORT KvObject *_KvType_ConstructorWrapper(KvObject *self, KvObject *const *args,
                                               Kv_ssize_t nargs, KvObject *kwnames) KV_NOEXCEPT;
KV_EXPORT int _KvWrap_CheckPowArgs(KvObject *args) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvWrap_SeqIndex(KvObject *self, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _KvWrap_SetAttrGuard(KvObject *self, void *func, const char *what) KV_NOEXCEPT;

#define KV_WRAPPER_KIND(fn) KV_EXPORT KvObject *fn(KvObject *self, KvObject *args, void *wrapped) KV_NOEXCEPT;
#define KV_WRAPPER_KIND_KW(fn) \
    KV_EXPORT KvObject *fn(KvObject *self, KvObject *args, void *wrapped, KvObject *kwds) KV_NOEXCEPT;
KV_WRAPPER_KIND(_KvWrap_Unary)
KV_WRAPPER_KIND(_KvWrap_OneArg)
KV_WRAPPER_KIND(_KvWrap_LeftOperand)
KV_WRAPPER_KIND(_KvWrap_RightOperand)
KV_WRAPPER_KIND(_KvWrap_Ternary)
KV_WRAPPER_KIND(_KvWrap_TernaryRight)
KV_WRAPPER_KIND(_KvWrap_Length)
KV_WRAPPER_KIND(_KvWrap_Hash)
KV_WRAPPER_KIND(_KvWrap_Predicate)
KV_WRAPPER_KIND(_KvWrap_ObjPredicate)
KV_WRAPPER_KIND(_KvWrap_IndexArg)
KV_WRAPPER_KIND(_KvWrap_SeqItem)
KV_WRAPPER_KIND(_KvWrap_SeqSetItem)
KV_WRAPPER_KIND(_KvWrap_SeqDelItem)
KV_WRAPPER_KIND(_KvWrap_SetItem)
KV_WRAPPER_KIND(_KvWrap_DelItem)
KV_WRAPPER_KIND(_KvWrap_SetAttr)
KV_WRAPPER_KIND(_KvWrap_DelAttr)
KV_WRAPPER_KIND(_KvWrap_CompareLt)
KV_WRAPPER_KIND(_KvWrap_CompareLe)
KV_WRAPPER_KIND(_KvWrap_CompareEq)
KV_WRAPPER_KIND(_KvWrap_CompareNe)
KV_WRAPPER_KIND(_KvWrap_CompareGt)
KV_WRAPPER_KIND(_KvWrap_CompareGe)
KV_WRAPPER_KIND(_KvWrap_Next)
KV_WRAPPER_KIND(_KvWrap_DescrGet)
KV_WRAPPER_KIND(_KvWrap_DescrSet)
KV_WRAPPER_KIND(_KvWrap_DescrDelete)
KV_WRAPPER_KIND(_KvWrap_Del)
KV_WRAPPER_KIND_KW(_KvWrap_Call)
KV_WRAPPER_KIND_KW(_KvWrap_Init)
KV_WRAPPER_KIND(_KvWrap_Buffer)
KV_WRAPPER_KIND(_KvWrap_ReleaseBuffer)
#undef KV_WRAPPER_KIND
#undef KV_WRAPPER_KIND_KW

// ---- slot dispatchers -------------------------------------------------------------------
// Each has its slot's signature and may run Kavrel code.

KV_EXPORT KvObject *_KvSlot_Repr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Str(KvObject *self) KV_NOEXCEPT;
KV_EXPORT Kv_hash_t _KvSlot_Hash(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Call(KvObject *self, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_GetAttribute(KvObject *self, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_GetAttrHook(KvObject *self, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_CallAttribute(KvObject *self, KvObject *attr, KvObject *name) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_SetAttr(KvObject *self, KvObject *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_RichCompare(KvObject *self, KvObject *other, int op) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Iter(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_IterNext(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_DescrGet(KvObject *self, KvObject *obj, KvObject *owner) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_DescrSet(KvObject *self, KvObject *obj, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_Init(KvObject *self, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_New(KvTypeObject *type, KvObject *args, KvObject *kwds) KV_NOEXCEPT;
KV_EXPORT void _KvSlot_Finalize(KvObject *self) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_GetBuffer(KvObject *self, struct KvBufferView *view, int flags) KV_NOEXCEPT;
KV_EXPORT void _KvSlot_ReleaseBuffer(KvObject *self, struct KvBufferView *view) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_AsyncGeneric(KvObject *self, KvObject *name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Await(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_AIter(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_ANext(KvObject *self) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_ReflectedIsOverridden(KvObject *left, KvObject *right, KvObject *rname) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Add(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Subtract(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Multiply(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_MatrixMultiply(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Remainder(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Divmod(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Power(KvObject *self, KvObject *other, KvObject *mod) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_PowerTwoArgs(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Lshift(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Rshift(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_And(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Xor(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Or(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_FloorDivide(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_TrueDivide(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Negative(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Positive(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Absolute(KvObject *self) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_Bool(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Invert(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Int(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Float(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Index(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceAdd(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceSubtract(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceMultiply(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceMatrixMultiply(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceRemainder(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplacePower(KvObject *self, KvObject *other, KvObject *mod) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceLshift(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceRshift(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceAnd(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceXor(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceOr(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceFloorDivide(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_InplaceTrueDivide(KvObject *self, KvObject *other) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvSlot_Length(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_Subscript(KvObject *self, KvObject *key) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_AssSubscript(KvObject *self, KvObject *key, KvObject *value) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvSlot_SeqItem(KvObject *self, Kv_ssize_t i) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_SeqAssItem(KvObject *self, Kv_ssize_t i, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int _KvSlot_Contains(KvObject *self, KvObject *value) KV_NOEXCEPT;

}  // extern "C"
