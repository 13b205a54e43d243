// Include/internal/bytes.h: byte-string operations shared by the byte-string types. They
// work on a data pointer and a length, so a mutable byte array can call them on its own
// storage (holding an export while it does, so argument conversion cannot resize it).
#pragma once

#include <stdint.h>

#include "bytesobject.h"
#include "bytearrayobject.h"
#include "methodobject.h"

struct KvBufferView;

// Byte classes of the ASCII range; bytes 128..255 belong to none.
#define KV_BYTE_LOWER 0x01u
#define KV_BYTE_UPPER 0x02u
#define KV_BYTE_DIGIT 0x04u
#define KV_BYTE_SPACE 0x08u
#define KV_BYTE_XDIGIT 0x10u
#define KV_BYTE_ALPHA (KV_BYTE_LOWER | KV_BYTE_UPPER)
#define KV_BYTE_ALNUM (KV_BYTE_ALPHA | KV_BYTE_DIGIT)

extern "C" {

KV_EXPORT_DATA(const uint32_t) _Kv_ctype_table[256];
KV_EXPORT_DATA(const unsigned char) _Kv_ctype_tolower[256];
KV_EXPORT_DATA(const unsigned char) _Kv_ctype_toupper[256];

// The result of the object's __bytes__, checked to be bytes; null without an exception when its
// type has none. Runs Kavrel code.
KV_EXPORT KvObject *_KvObject_CallBytesMethod(KvObject *v) KV_NOEXCEPT;
// An optional encoding or errors argument of func() as UTF-8 text (*out untouched when v is
// null); 0 with TypeError "func() what must be str, not ..." for anything but a str.
KV_EXPORT int _KvByteString_TextArg(const char *func, const char *what, KvObject *v, const char **out) KV_NOEXCEPT;

// Case predicates and the title mapping (results True/False, new references).
KV_EXPORT KvObject *_KvByteString_IsLower(const char *data, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_IsUpper(const char *data, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_IsTitle(const char *data, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT void _KvByteString_Title(char *out, const char *data, Kv_ssize_t n) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_MakeTrans(KvBufferView *frm, KvBufferView *to) KV_NOEXCEPT;

// The find family. A search argument is a buffer exporter or an integer byte; start and
// end are already plain integers (KV_SSIZE_T_MAX for an open end).
KV_EXPORT int _KvByteString_ParseByteArg(KvObject **subobj, char *byte) KV_NOEXCEPT;
/// The index, -1 when not found, -2 on error.
KV_EXPORT Kv_ssize_t _KvByteString_FindInternal(const char *data, Kv_ssize_t n, KvObject *sub,
                                                Kv_ssize_t start, Kv_ssize_t end, int direction) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_Find(const char *data, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                       Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_RFind(const char *data, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                        Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_Index(const char *data, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                        Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_RIndex(const char *data, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                         Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_CountArgs(const char *data, Kv_ssize_t n, KvObject *sub, Kv_ssize_t start,
                                            Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int _KvByteString_Contains(const char *data, Kv_ssize_t n, KvObject *arg) KV_NOEXCEPT;
/// direction -1 tests the start (startswith), anything else the end.
KV_EXPORT int _KvByteString_TailMatchOne(const char *data, Kv_ssize_t n, KvObject *affix, Kv_ssize_t start,
                                         Kv_ssize_t end, int direction) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_TailMatch(const char *data, Kv_ssize_t n, const char *name, KvObject *subobj,
                                            Kv_ssize_t start, Kv_ssize_t end, int direction) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvBytes_Find(const char *haystack, Kv_ssize_t hn, const char *needle, Kv_ssize_t m,
                                   Kv_ssize_t offset) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t _KvBytes_ReverseFind(const char *haystack, Kv_ssize_t hn, const char *needle,
                                          Kv_ssize_t m, Kv_ssize_t offset) KV_NOEXCEPT;

// Cutting and gluing; self is the object whose data is cut: pieces are of its kind, and
// exactly-bytes self is reused when nothing is cut.
// maxcount is never negative.
KV_EXPORT KvObject *_KvByteString_SplitWhitespace(KvObject *self, const char *s, Kv_ssize_t n,
                                                  Kv_ssize_t maxcount) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_SplitByte(KvObject *self, const char *s, Kv_ssize_t n, char ch,
                                            Kv_ssize_t maxcount) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_Split(KvObject *self, const char *s, Kv_ssize_t n, const char *sep,
                                        Kv_ssize_t m, Kv_ssize_t maxcount) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_RSplitWhitespace(KvObject *self, const char *s, Kv_ssize_t n,
                                                   Kv_ssize_t maxcount) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_RSplitByte(KvObject *self, const char *s, Kv_ssize_t n, char ch,
                                             Kv_ssize_t maxcount) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_RSplit(KvObject *self, const char *s, Kv_ssize_t n, const char *sep,
                                         Kv_ssize_t m, Kv_ssize_t maxcount) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_Partition(KvObject *self, const char *s, Kv_ssize_t n, KvObject *sepObj,
                                            const char *sep, Kv_ssize_t m) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_RPartition(KvObject *self, const char *s, Kv_ssize_t n, KvObject *sepObj,
                                             const char *sep, Kv_ssize_t m) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_SplitLines(KvObject *self, const char *s, Kv_ssize_t n,
                                             int keepends) KV_NOEXCEPT;
/// seq is an exact list or tuple.
KV_EXPORT KvObject *_KvByteString_Join(const char *sep, Kv_ssize_t seplen, KvObject *seq, int as_bytearray) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_JoinIterable(KvObject *sep, KvObject *iterable) KV_NOEXCEPT;

// Whole-value transformations (results of the kind of self; bytes may return self).
KV_EXPORT KvObject *_KvByteString_ReturnSelf(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_Pad(KvObject *self, Kv_ssize_t left, Kv_ssize_t right, char fill) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_ExpandTabs(const char *s, Kv_ssize_t n, int tabsize, int as_bytearray) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvByteString_Replace(KvObject *self, const char *old, Kv_ssize_t m, const char *repl,
                                          Kv_ssize_t k, Kv_ssize_t count) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_StripChars(KvObject *self, int mode, KvObject *chars) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_Translate(KvObject *self, KvObject *table, KvObject *deletechars) KV_NOEXCEPT;
/// Issues a BytesWarning (stack level 1) when -b is in force; 0, or -1 when it became an error.
KV_EXPORT int _KvBytes_WarnIfEnabled(const char *message) KV_NOEXCEPT;
/// bytes.fromhex (as_bytearray 0) and its bytearray twin (1).
KV_EXPORT KvObject *_KvBytes_FromHex(KvObject *string, int as_bytearray) KV_NOEXCEPT;

/// The method tables of bytes and bytearray (one set of method sources serves both).
KV_EXPORT_DATA(KvMethodEntry) _KvBytes_Methods[];
KV_EXPORT_DATA(KvMethodEntry) _KvByteArray_Methods[];

/// How many bytes the writer's data pointer may address: its size can grow that far without
/// moving the data. For tools that write through the pointer and must stay inside it.
KV_EXPORT Kv_ssize_t _KvBytesWriter_GetAllocated(KvBytesWriter *writer) KV_NOEXCEPT;

}  // extern "C"

/// The contents of a bytes or bytearray object (both keep a NUL after the last byte).
inline char *_KvByteString_Data(KvObject *self) noexcept {
    return KvBytes_Check(self) ? KvBytes_AS_STRING(self) : KvByteArray_AS_STRING(self);
}
