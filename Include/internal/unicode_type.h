// Include/internal/unicode_type.h: the str type's construction, subscripting and iteration
// slots (Objects/unicode_type.cpp), for the type record and the for-loop machinery.
#pragma once

#include "object.h"
#include "methodobject.h"
#include "unicodeobject.h"

extern "C" {
KV_EXPORT KvObject *_KvUnicode_Vectorcall(KvObject *type, KvObject *const *args, size_t nargsf,
                                          KvObject *kwnames) noexcept;
/* The type's creation slot: str(object='', encoding=..., errors=...); a subtype gets a
   non-compact copy of the exact result. */
KV_EXPORT KvObject *_KvUnicode_TypeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;
KV_EXPORT KvObject *_KvUnicode_NewSubtypeInstance(KvTypeObject *type, KvObject *unicode) noexcept;
KV_EXPORT KvObject *_KvUnicode_GetNewArgs(KvObject *self, KvObject *unused) noexcept;
KV_EXPORT KvObject *_KvUnicode_Subscript(KvObject *self, KvObject *item) noexcept;
KV_EXPORT KvObject *_KvUnicode_Iter(KvObject *seq) noexcept;
KV_EXPORT KvItemIndexPair _KvUnicode_ItemAtIndex(KvObject *seq, Kv_ssize_t index) noexcept;
/* Removes the common leading blanks of the non-blank lines (command strings). */
KV_EXPORT KvObject *_KvUnicode_DedentLines(KvObject *unicode) noexcept;
/* The str method table (null-terminated). */
KV_EXPORT extern KvMethodEntry _KvUnicode_TypeMethods[];
KV_EXPORT_DATA(KvTypeObject) _KvUnicodeASCIIIter_Type;
}
