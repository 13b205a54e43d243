/* Include/modsupport.h: argument parsing, value building and module population. */
#ifndef KV_MODSUPPORT_H
#define KV_MODSUPPORT_H

#include <stdarg.h>
#include "object.h"

KV_BEGIN_DECLS

struct KvBufferView;

/* An "O&" converter that answers this keeps a cleanup call: converter(NULL, address)
   runs when a later argument fails. */
#define Kv_CLEANUP_SUPPORTED 0x20000

/* The runtime's packed version and the packing helpers. */
#define Kv_PACK_FULL_VERSION(X, Y, Z, LEVEL, SERIAL) \
    ((uint32_t)(((X) & 0xff) << 24) | (uint32_t)(((Y) & 0xff) << 16) | \
     (uint32_t)(((Z) & 0xff) << 8) | (uint32_t)(((LEVEL) & 0xf) << 4) | (uint32_t)((SERIAL) & 0xf))
#define Kv_PACK_VERSION(X, Y) Kv_PACK_FULL_VERSION((X), (Y), 0, 0, 0)
#ifndef Kv_LIMITED_INTERFACE
#define KV_VERSION_HEX 0x031000F0u
#endif
KV_EXPORT_DATA(const uint32_t) Kv_Version;

/* The ABI record an extension module hands to the runtime. */
typedef struct KvABIInfo {
    uint8_t abiinfo_major_version;   /* 0: no verification; 1: current */
    uint8_t abiinfo_minor_version;
    uint16_t flags;
    uint32_t build_version;
    uint32_t abi_version;            /* packed; 0 = not given */
} KvABIInfo;

#define KvABIInfo_STABLE 0x1
#define KvABIInfo_GIL 0x2
#define KvABIInfo_FREETHREADED 0x4
#define KvABIInfo_FREETHREADING_AGNOSTIC 0x6
#define KvABIInfo_INTERNAL 0x8

/// 0, or -1 with ImportError ("<module>: <reason>").
KV_EXPORT int KvABIInfo_Check(const KvABIInfo *info, const char *module_name) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* The static record of a generated argument-parsing wrapper (initialised once). */
typedef struct _KvArg_Parser {
    const char *format_string;          /* null for _KvArg_UnpackKeywords records */
    const char *const *keyword_names;   /* null-terminated; leading "" = positional-only */
    const char *function_name;
    const char *custom_message;
    uint8_t init_once;                  /* 0 new, 1 initialised, 2 being initialised */
    int32_t owns_kwtuple;
    int32_t positional_only;
    int32_t min_args;
    int32_t max_positional;
    KvObject *kwtuple;                  /* names after the positional-only ones */
    struct _KvArg_Parser *next_parser;
} _KvArg_Parser;
#endif

/* Format-unit parsing: 1 success, 0 failure with the error set. */
KV_EXPORT int KvArg_Parse(KvObject *arg, const char *format, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_Parse_SizeT(KvObject *arg, const char *format, ...) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_ParseTuple(KvObject *args, const char *format, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_ParseTuple_SizeT(KvObject *args, const char *format, ...) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_VaParse(KvObject *args, const char *format, va_list va) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_VaParse_SizeT(KvObject *args, const char *format, va_list va) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_ParseArray(KvObject *const *args, Kv_ssize_t nargs, const char *format, ...) KV_NOEXCEPT;

/* Keyword parsing. */
KV_EXPORT int KvArg_ParseTupleAndKeywords(KvObject *args, KvObject *kwargs, const char *format,
                                          const char *const *kwlist, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_ParseTupleAndKeywords_SizeT(KvObject *args, KvObject *kwargs, const char *format,
                                                 const char *const *kwlist, ...) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_VaParseTupleAndKeywords(KvObject *args, KvObject *kwargs, const char *format,
                                            const char *const *kwlist, va_list va) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_VaParseTupleAndKeywords_SizeT(KvObject *args, KvObject *kwargs, const char *format,
                                                   const char *const *kwlist, va_list va) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_ParseArrayAndKeywords(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                                          const char *format, const char *const *kwlist, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_ParseTupleAndKeywordsFast(KvObject *args, KvObject *kwargs,
                                               _KvArg_Parser *parser, ...) KV_NOEXCEPT;
KV_EXPORT int _KvArg_ParseStackAndKeywords(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                                           _KvArg_Parser *parser, ...) KV_NOEXCEPT;
/// Places the arguments in parameter order: the caller's array on the fast path,
/// else buf; null with the error set. Borrowed references throughout.
KV_EXPORT KvObject *const *_KvArg_UnpackKeywords(KvObject *const *args, Kv_ssize_t nargs,
                                                 KvObject *kwargs, KvObject *kwnames,
                                                 _KvArg_Parser *parser, int minpos, int maxpos,
                                                 int minkw, int varpos, KvObject **buf) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_ValidateKeywordArguments(KvObject *kwargs) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Argument-count checks and guards. */
KV_EXPORT int _KvArg_CheckPositional(const char *name, Kv_ssize_t nargs, Kv_ssize_t min,
                                     Kv_ssize_t max) KV_NOEXCEPT;
#endif
KV_EXPORT int KvArg_UnpackTuple(KvObject *args, const char *name, Kv_ssize_t min, Kv_ssize_t max,
                                ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvArg_UnpackPositionalArray(KvObject *const *args, Kv_ssize_t nargs, const char *name,
                                           Kv_ssize_t min, Kv_ssize_t max, ...) KV_NOEXCEPT;
KV_EXPORT int _KvArg_UnpackPositionalVa(KvObject *const *args, Kv_ssize_t nargs, const char *name,
                                        Kv_ssize_t min, Kv_ssize_t max, va_list va) KV_NOEXCEPT;
KV_EXPORT int _KvArg_NoKeywords(const char *funcname, KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT int _KvArg_NoPositional(const char *funcname, KvObject *args) KV_NOEXCEPT;
KV_EXPORT int _KvArg_NoPositionalStack(const char *funcname, Kv_ssize_t nargs) KV_NOEXCEPT;
KV_EXPORT int _KvArg_NoKwnames(const char *funcname, KvObject *kwnames) KV_NOEXCEPT;
KV_EXPORT void _KvArg_BadArgument(const char *fname, const char *displayname,
                                  const char *expected, KvObject *arg) KV_NOEXCEPT;
#endif

/* Value building: new reference, or null with the error set. */
KV_EXPORT KvObject *Kv_BuildValue(const char *format, ...) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_Kv_BuildValue_SizeT(const char *format, ...) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *Kv_VaBuildValue(const char *format, va_list va) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_Kv_VaBuildValue_SizeT(const char *format, va_list va) KV_NOEXCEPT;
/// Array of new references (small_stack when 5 or fewer items, else a KvMem block).
KV_EXPORT KvObject **_Kv_VaBuildStack(KvObject **small_stack, const char *format, va_list va,
                                      Kv_ssize_t *p_nargs) KV_NOEXCEPT;
#endif

/* Module population. */
KV_EXPORT int KvModule_AddObjectRef(KvObject *mod, const char *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvModule_Add(KvObject *mod, const char *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvModule_AddObject(KvObject *mod, const char *name, KvObject *value) KV_NOEXCEPT;
KV_EXPORT int KvModule_AddIntConstant(KvObject *mod, const char *name, Kv_long value) KV_NOEXCEPT;
KV_EXPORT int KvModule_AddStringConstant(KvObject *mod, const char *name, const char *value) KV_NOEXCEPT;
KV_EXPORT int KvModule_AddType(KvObject *mod, KvTypeObject *type) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Optional index converters for "O&". */
KV_EXPORT int _Kv_convert_optional_to_ssize_t(KvObject *obj, void *result) KV_NOEXCEPT;
KV_EXPORT int _Kv_convert_optional_to_non_negative_ssize_t(KvObject *obj, void *result) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_MODSUPPORT_H */
