// Include/internal/getargs.h: the argument-parser internals other runtime code reaches:
// the finalisation reset of the parser records and the keyword lookups of wrappers.
#pragma once

#include "object.h"
#include "modsupport.h"

KV_BEGIN_DECLS

/// Resets every initialised argument-parser record (main-interpreter finalisation), so
/// a later runtime in the same process initialises them afresh.
KV_EXPORT void _KvArg_Fini(void) KV_NOEXCEPT;
/// 0, or -1 with the error set; runs once per record.
KV_EXPORT int _KvArgParser_Init(_KvArg_Parser *parser) KV_NOEXCEPT;
/// New tuple of interned immortal names kwlist[pos..total), or null.
KV_EXPORT KvObject *_KvArgParser_NewKeywordTuple(const char *const *kwlist, int total, int pos) KV_NOEXCEPT;
/// New reference to the value whose name in kwnames is key (identity first, then
/// contents), or null without an error.
KV_EXPORT KvObject *_KvArg_FindKeyword(KvObject *kwnames, KvObject *const *kwstack, KvObject *key) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvArg_FindKeywordByUTF8(KvObject *kwnames, KvObject *const *kwstack,
                                             const char *key) KV_NOEXCEPT;
/// Raises the unexpected-keyword TypeError (with a suggestion when one is close).
KV_EXPORT void _KvArg_ErrorUnexpectedKeyword(KvObject *kwargs, KvObject *kwnames, KvObject *kwtuple,
                                             const char *fname) KV_NOEXCEPT;
/// Destructors of the cleanup list, usable as "O&" converters' cleanup partners.
KV_EXPORT int _KvArg_CleanupPointer(KvObject *unused, void *ptr) KV_NOEXCEPT;
KV_EXPORT int _KvArg_CleanupBuffer(KvObject *unused, void *ptr) KV_NOEXCEPT;
/// True when op's type is bytearray or a subtype.
KV_EXPORT int _KvArg_IsByteArray(KvObject *op) KV_NOEXCEPT;
/// "O&" converter for a parameter taken as a C int (`KvLong_AsInt`): its overflow names a C
/// int, where the "i" unit's names a C long. Stores into an int; 1, or 0 with the error set.
KV_EXPORT int _KvArg_IntConverter(KvObject *obj, void *out) KV_NOEXCEPT;

KV_END_DECLS
