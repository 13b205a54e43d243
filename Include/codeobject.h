/* Include/codeobject.h: code objects, the unit of compiled bytecode: one module body, class
   body, function, lambda or comprehension with its constants, names, slot layout, argument
   counts, location table and exception table. The instruction array lives inside the
   object and is rewritten in place by specialisation and monitoring; whatever must see
   the code as compiled reads it through KvCode_GetCode. */
#ifndef KV_CODEOBJECT_H
#define KV_CODEOBJECT_H

#ifdef Kv_LIMITED_INTERFACE
#  error "codeobject.h is not part of the limited interface"
#endif

#include "object.h"

KV_BEGIN_DECLS

/* The layout is read by other processes (debug offsets): do not reorder. */
typedef struct KvCodeObj {
    KvVarSizeObject ob_base;       /* ob_size = number of 16-bit code units */
    KvObject *co_consts;           /* tuple */
    KvObject *co_names;            /* tuple of interned exact str */
    KvObject *co_exceptiontable;   /* bytes */
    int32_t co_flags;
    int32_t co_argcount;           /* positional parameters, positional-only included */
    int32_t co_posonlyargcount;
    int32_t co_kwonlyargcount;
    int32_t co_stacksize;          /* never 0 */
    int32_t co_firstlineno;
    int32_t co_slotcount;          /* length of co_localsplusnames */
    int32_t co_framesize;          /* slots + stack + the ten-word frame header */
    int32_t co_nlocals;
    int32_t co_cellcount;
    int32_t co_freecount;
    uint32_t co_version_id;        /* 0: no version */
    KvObject *co_localsplusnames;  /* tuple of slot names */
    KvObject *co_slotkinds;        /* bytes, one KV_SLOT_* set per slot */
    KvObject *co_filename;
    KvObject *co_name;
    KvObject *co_qualname;
    KvObject *co_linetable;        /* bytes */
    KvObject *co_weakrefs;
    void *co_executor_array;       /* always null */
    void *co_derived_cache;        /* KvCodeDerivedCache, made on first use */
    uint64_t co_monitoring_version;
    void *co_monitoring_data;
    int32_t co_first_traceable;    /* unit index of the first traceable RESUME */
    void *co_extra_slots;          /* KvCodeExtraSlots or null */
    uint16_t co_code_adaptive[1];  /* ob_size units */
} KvCodeObj;

/* Code flags. */
#define KV_CO_OPTIMIZED 0x1
#define KV_CO_NEWLOCALS 0x2
#define KV_CO_VARARGS 0x4
#define KV_CO_VARKEYWORDS 0x8
#define KV_CO_NESTED 0x10
#define KV_CO_GENERATOR 0x20
#define KV_CO_COROUTINE 0x80
#define KV_CO_ITERABLE_COROUTINE 0x100
#define KV_CO_ASYNC_GENERATOR 0x200
#define KV_CO_NO_MONITORING_EVENTS 0x2000000
#define KV_CO_HAS_DOCSTRING 0x4000000
#define KV_CO_METHOD 0x8000000

/* Slot kinds (bits combine). */
#define KV_SLOT_ARG_POS 0x02
#define KV_SLOT_ARG_KW 0x04
#define KV_SLOT_ARG_VAR 0x08
#define KV_SLOT_HIDDEN 0x10
#define KV_SLOT_LOCAL 0x20
#define KV_SLOT_CELL 0x40
#define KV_SLOT_FREE 0x80

/* Code-watcher events. */
typedef enum KvCodeEvent {
    KV_CODE_EVENT_CREATE = 0,
    KV_CODE_EVENT_DESTROY = 1
} KvCodeEvent;
typedef int (*KvCode_WatchCallback)(KvCodeEvent event, KvCodeObj *code);

KV_EXPORT_DATA(KvTypeObject) KvCode_Type;
#define KvCode_Check(op) KV_IS_TYPE((op), &KvCode_Type)
#define KvCode_GetNumFree(op) (((KvCodeObj *)(op))->co_freecount)

/* New code object from the classic argument list (references borrowed), or null with
   the error set. */
KV_EXPORT KvCodeObj *KvUnstable_Code_NewWithPosOnlyArgs(
    int32_t argcount, int32_t posonlyargcount, int32_t kwonlyargcount, int32_t nlocals,
    int32_t stacksize, int32_t flags, KvObject *code, KvObject *consts, KvObject *names,
    KvObject *varnames, KvObject *freevars, KvObject *cellvars, KvObject *filename,
    KvObject *name, KvObject *qualname, int32_t firstlineno, KvObject *linetable,
    KvObject *exceptiontable) KV_NOEXCEPT;
KV_EXPORT KvCodeObj *KvUnstable_Code_New(
    int32_t argcount, int32_t kwonlyargcount, int32_t nlocals, int32_t stacksize, int32_t flags,
    KvObject *code, KvObject *consts, KvObject *names, KvObject *varnames, KvObject *freevars,
    KvObject *cellvars, KvObject *filename, KvObject *name, KvObject *qualname,
    int32_t firstlineno, KvObject *linetable, KvObject *exceptiontable) KV_NOEXCEPT;
/* A code object that raises AssertionError (for synthetic traceback entries). */
KV_EXPORT KvCodeObj *KvCode_NewEmpty(const char *filename, const char *funcname,
                                     int firstlineno) KV_NOEXCEPT;

/* New references to the name tuples of the local, cell and free slots; null with
   MemoryError. */
KV_EXPORT KvObject *KvCode_GetVarnames(KvCodeObj *code) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCode_GetCellvars(KvCodeObj *code) KV_NOEXCEPT;
KV_EXPORT KvObject *KvCode_GetFreevars(KvCodeObj *code) KV_NOEXCEPT;
/* New reference to the code as compiled (base opcodes, zero caches); cached. */
KV_EXPORT KvObject *KvCode_GetCode(KvCodeObj *code) KV_NOEXCEPT;

/* Source line of the instruction at a byte offset; -1 when none. */
KV_EXPORT int KvCode_Addr2Line(KvCodeObj *code, int offset) KV_NOEXCEPT;
/* Full position of the instruction at a byte offset; always 1. */
KV_EXPORT int KvCode_Addr2Location(KvCodeObj *code, int offset, int *start_line,
                                   int *start_column, int *end_line, int *end_column) KV_NOEXCEPT;

/* Watchers: id 0..7, or -1 with the error set. */
KV_EXPORT int KvCode_AddWatcher(KvCode_WatchCallback callback) KV_NOEXCEPT;
KV_EXPORT int KvCode_ClearWatcher(int watcher_id) KV_NOEXCEPT;

/* Extra slots for tools: 0, or -1 with the error set. */
KV_EXPORT int KvUnstable_Code_GetExtra(KvObject *code, Kv_ssize_t index, void **extra) KV_NOEXCEPT;
KV_EXPORT int KvUnstable_Code_SetExtra(KvObject *code, Kv_ssize_t index, void *extra) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_CODEOBJECT_H */
