/* Include/unicodeobject.h: the text object (str), its writer, construction,
   conversion, comparison, codecs and the character-type lookups.
   A str keeps its characters in the narrowest of three widths (1, 2 or 4 bytes)
   that holds its largest character, directly after the header. */
#ifndef KV_UNICODEOBJECT_H
#define KV_UNICODEOBJECT_H

#include <stdarg.h>
#include "object.h"
#include "kvhash.h"

/* Declares the str type's layout, its inline accessors and the functions that build, read,
   compare, search, format, encode and classify text. The inline accessors unpack the state word of
   the header to learn the character width and where the characters start, and KvUnicode_READ and
   KvUnicode_WRITE then index them by that width. Longer results can be built in a writer record,
   which is initialised, filled and then finished into a str or dropped. Layout, accessors, writer
   and character tests are hidden when Kv_LIMITED_INTERFACE is defined, so such code has to use the
   exported functions outside those guards. */
KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* ---- layout ---------------------------------------------------------------- */

#define KvUnicode_1BYTE_KIND 1
#define KvUnicode_2BYTE_KIND 2
#define KvUnicode_4BYTE_KIND 4

#define KV_UNICODE_MAXCHAR 0x10FFFFu

/* Bits of the state word. */
#define KV_STR_INTERNED_MASK 0x3u          /* 0 no, 1 mortal, 2 immortal, 3 immortal static */
#define KV_STR_KIND_SHIFT 2
#define KV_STR_KIND_MASK (0x7u << 2)
#define KV_STR_COMPACT 0x20u
#define KV_STR_ASCII 0x40u
#define KV_STR_STATIC 0x80u

#define SSTATE_NOT_INTERNED 0
#define SSTATE_INTERNED_MORTAL 1
#define SSTATE_INTERNED_IMMORTAL 2
#define SSTATE_INTERNED_IMMORTAL_STATIC 3

/* Compact ASCII: 40 bytes, the characters follow. */
typedef struct KvAsciiStrHeader {
    /* Has to stay the first member, and each larger header has to start with the smaller one: the
       casts below view the same address as any of the three structs. */
    KvObject ob_base;
    /* Counts characters, not bytes: 5 characters of the 2-byte kind have length 5 and fill 10
       bytes. */
    Kv_ssize_t length;      /* code points */
    /* Because -1 stands for "not computed", a hash that really came out as -1 could not be told
       from a missing one. */
    Kv_hash_t hash;         /* -1 until computed */
    /* Packs the interning state in bits 0-1, the kind in bits 2-4 and three flags above them. A
       compact ASCII str that is not interned has 0x20 | 0x40 | (1 << 2) = 0x64. These 4 bytes end
       at offset 36, and alignment pads the header to 40. */
    uint32_t state;
} KvAsciiStrHeader;

/* Compact non-ASCII: 56 bytes, the characters follow. */
typedef struct KvCompactStrHeader {
    /* The two fields after this one do not exist in a compact ASCII str, whose characters already
       start at offset 40. Reading utf8 there would take text for a pointer, so test the compact
       and ASCII bits first. Such a str needs no separate form, since ASCII text is its own UTF-8. */
    KvAsciiStrHeader _base;
    /* A length of 0 also fits an empty text, so a null utf8 is the clear sign that no form is
       held. The count is in bytes: a str holding only U+00E9 has length 1 but a UTF-8 length of 2. */
    Kv_ssize_t utf8_length; /* bytes of the UTF-8 form without its NUL, 0 while none */
    char *utf8;             /* NUL-terminated UTF-8 form, null while none */
} KvCompactStrHeader;

/* Non-compact (instances of str subtypes): 64 bytes, characters in `data`. */
typedef struct KvUnicodeObject {
    KvCompactStrHeader _base;
    /* Present only when the compact bit is clear. In a compact non-ASCII str this offset, 56, is
       where the characters themselves begin. */
    void *data;
} KvUnicodeObject;
#endif

KV_EXPORT_DATA(KvTypeObject) KvUnicode_Type;
/* "str_iterator", the iterator over a str's characters. */
KV_EXPORT_DATA(KvTypeObject) KvUnicodeIter_Type;

/* Accepts str and its subtypes by testing a flag of the type, so a match may be a non-compact
   object; reach its characters through _KvUnicode_DATA_ANY rather than at a fixed offset. */
#define KvUnicode_Check(op) KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_UNICODE_SUBCLASS)
/* Compares the type's address, so an instance of a str subtype fails here although it passes
   KvUnicode_Check. */
#define KvUnicode_CheckExact(op) KV_IS_TYPE((op), &KvUnicode_Type)

#ifndef Kv_LIMITED_INTERFACE
/* These three casts check nothing. The caller has to know that op is a str, and for the two larger
   structs also that the state bits say the extra fields exist. */
#define _KvASCIIObject_CAST(op) ((KvAsciiStrHeader *)(op))
#define _KvCompactUnicodeObject_CAST(op) ((KvCompactStrHeader *)(op))
#define _KvUnicodeObject_CAST(op) ((KvUnicodeObject *)(op))

/* The kind code equals the bytes per character. With state 0x28 the mask 0x1C leaves 0x08, and
   shifting right by 2 gives 2, the 2-byte kind. */
KV_INLINE unsigned int _KvUnicode_STATE_KIND(KvObject *op) {
    return (_KvASCIIObject_CAST(op)->state & KV_STR_KIND_MASK) >> KV_STR_KIND_SHIFT;
}
KV_INLINE int _KvUnicode_IS_COMPACT(KvObject *op) {
    return (_KvASCIIObject_CAST(op)->state & KV_STR_COMPACT) != 0;
}
/* Says more than a 1-byte kind does: that kind reaches U+00FF, so a str with U+00E9 is 1 byte wide
   yet not ASCII, and when compact its characters start at offset 56 instead of 40. */
KV_INLINE int _KvUnicode_IS_ASCII(KvObject *op) {
    return (_KvASCIIObject_CAST(op)->state & KV_STR_ASCII) != 0;
}
/* Gives 0 to 3, directly comparable with the SSTATE_ constants. A non-zero result covers mortal
   and immortal interning alike. */
KV_INLINE unsigned int _KvUnicode_INTERNED(KvObject *op) {
    return _KvASCIIObject_CAST(op)->state & KV_STR_INTERNED_MASK;
}
/* Reads the field with no type check or error result, so op must already be known to be a str. */
KV_INLINE Kv_ssize_t KvUnicode_GET_LENGTH(KvObject *op) {
    return _KvASCIIObject_CAST(op)->length;
}
/* Characters of a str whose type is already known to be str. */
KV_INLINE void *_KvUnicode_DATA_ANY(KvObject *op) {
    /* The compact bit is tested first because the ASCII bit selects a header size only for compact
       strs. Adding 1 to the cast pointer steps over one whole header: 40 bytes for ASCII, 56
       otherwise. */
    uint32_t st = _KvASCIIObject_CAST(op)->state;
    if (st & KV_STR_COMPACT)
        return (st & KV_STR_ASCII) ? (void *)(_KvASCIIObject_CAST(op) + 1)
                                   : (void *)(_KvCompactUnicodeObject_CAST(op) + 1);
    /* A non-compact str always goes through the pointer, even if its ASCII bit is set, since its
       characters do not follow the header. */
    return _KvUnicodeObject_CAST(op)->data;
}
/* The index is in characters and is scaled by the pointer type: index 3 of the 2-byte kind reads
   bytes 6 and 7. There is no bounds check. */
KV_INLINE Kv_UCS4 KvUnicode_READ(int kind, const void *data, Kv_ssize_t i) {
    if (kind == KvUnicode_1BYTE_KIND) return ((const Kv_UCS1 *)data)[i];
    if (kind == KvUnicode_2BYTE_KIND) return ((const Kv_UCS2 *)data)[i];
    /* Whatever is neither 1 nor 2 is read as 4 bytes wide, so a kind of 0, as a writer holds while
       its text is shared, must not get this far. */
    return ((const Kv_UCS4 *)data)[i];
}
/* Sees only the character memory, so it can neither widen the str nor reset a hash or UTF-8 form
   already stored in the header. Use it on text that is still being built and that nobody else
   holds. */
KV_INLINE void KvUnicode_WRITE(int kind, void *data, Kv_ssize_t i, Kv_UCS4 ch) {
    /* The cast drops the high bits without notice: storing 0x141 in the 1-byte kind leaves 0x41.
       The caller makes sure that ch fits the kind. */
    if (kind == KvUnicode_1BYTE_KIND) ((Kv_UCS1 *)data)[i] = (Kv_UCS1)ch;
    else if (kind == KvUnicode_2BYTE_KIND) ((Kv_UCS2 *)data)[i] = (Kv_UCS2)ch;
    else ((Kv_UCS4 *)data)[i] = ch;
}
/* Works out kind and data afresh on each call. A loop over many characters can fetch both once and
   call KvUnicode_READ instead. */
KV_INLINE Kv_UCS4 KvUnicode_READ_CHAR(KvObject *op, Kv_ssize_t i) {
    return KvUnicode_READ((int)_KvUnicode_STATE_KIND(op), _KvUnicode_DATA_ANY(op), i);
}

/* ---- allocation, copying, resizing ---------------------------------------- */

KV_EXPORT KvObject *KvUnicode_New(Kv_ssize_t size, Kv_UCS4 maxchar) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Copy(KvObject *unicode) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvUnicode_CopyCharacters(KvObject *to, Kv_ssize_t to_start, KvObject *from,
                                              Kv_ssize_t from_start, Kv_ssize_t how_many) KV_NOEXCEPT;
#endif
/* Takes the address of the caller's reference because the str may be replaced by another object.
   Use *unicode afterwards, not a pointer or data address saved before the call. */
KV_EXPORT int KvUnicode_Resize(KvObject **unicode, Kv_ssize_t length) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvUnicode_CheckConsistency(KvObject *op, int check_content) KV_NOEXCEPT;
KV_EXPORT void _KvUnicode_ExactDealloc(KvObject *op) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_CharObject(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT Kv_UCS4 _KvUnicode_MaxCharOfKind(KvObject *unicode) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_EnsureStr(KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_SameContents(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT const char *_KvUnicode_KindName(KvObject *unicode) KV_NOEXCEPT;
#endif

/* ---- construction from C data --------------------------------------------- */

KV_EXPORT KvObject *KvUnicode_FromStringAndSize(const char *u, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_FromString(const char *u) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_FromWideChar(const Kv_wchar *w, Kv_ssize_t size) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Kept out of the limited interface together with the kind codes it takes. */
KV_EXPORT KvObject *KvUnicode_FromKindAndData(int kind, const void *buffer, Kv_ssize_t size) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_FromOrdinal(Kv_UCS4 ordinal) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_FromObject(KvObject *obj) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* A statically declared identifier: interned on first use, cached per interpreter. */
typedef struct KvIdentifierRecord {
    /* KV_IDENTIFIER_INIT stores the pointer and copies nothing, so the text has to outlive the
       record, as a string literal does. */
    const char *string;
    /* A record that is merely zero-filled would look as if index 0 had been assigned, so records
       need the initialiser below. */
    Kv_ssize_t index;       /* -1 until assigned */
    uint8_t mutex;          /* a KvMutex */
} KvIdentifierRecord;
/* The values are positional and must follow the field order: text, index, mutex. */
#define KV_IDENTIFIER_INIT(text) { (text), -1, 0 }
/* Borrowed interned str, or null with the error set. */
KV_EXPORT KvObject *_KvUnicode_FromId(KvIdentifierRecord *id) KV_NOEXCEPT;
#endif

/* ---- printf-like construction ---------------------------------------------- */

KV_EXPORT KvObject *KvUnicode_FromFormatV(const char *format, va_list vargs) KV_NOEXCEPT;
/* Takes its arguments directly; a function that is variadic itself has to pass its va_list to
   KvUnicode_FromFormatV. */
KV_EXPORT KvObject *KvUnicode_FromFormat(const char *format, ...) KV_NOEXCEPT;

/* ---- interning --------------------------------------------------------------- */

KV_EXPORT void KvUnicode_InternInPlace(KvObject **p) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* p is the address of a reference, so the str behind it can be exchanged for an equal one that is
   already interned. Read *p again after the call. */
KV_EXPORT void KvUnicode_InternImmortal(KvObject **p) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_InternFromString(const char *cp) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT Kv_ssize_t _KvUnicode_CountImmortalInterned(void) KV_NOEXCEPT;
#endif

/* ---- conversion to C data and character access ----------------------------- */

/* Borrowed UTF-8 form, valid while the str lives; null (and size -1) on failure. */
KV_EXPORT const char *KvUnicode_AsUTF8AndSize(KvObject *unicode, Kv_ssize_t *size) KV_NOEXCEPT;
/* Returns no size, so a text that contains U+0000 appears to end there. Where that matters, take
   the size from KvUnicode_AsUTF8AndSize. */
KV_EXPORT const char *KvUnicode_AsUTF8(KvObject *unicode) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT const char *_KvUnicode_AsUTF8NoNUL(KvObject *unicode) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_FillUTF8Cache(KvObject *unicode) KV_NOEXCEPT;
#endif
/* One Kv_UCS4 holds any code point, so the characters need as many elements as the str is long,
   and a copied null needs one more: 5 characters take 6. */
KV_EXPORT Kv_UCS4 *KvUnicode_AsUCS4(KvObject *unicode, Kv_UCS4 *buffer, Kv_ssize_t buflen,
                                    int copy_null) KV_NOEXCEPT;
KV_EXPORT Kv_UCS4 *KvUnicode_AsUCS4Copy(KvObject *unicode) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Can exceed the str's length, because wide text is UTF-16 and characters above 0xFFFF take two
   units: U+1F600 is 1 character but 2 Kv_wchar. */
KV_EXPORT Kv_ssize_t _KvUnicode_WideCharLength(KvObject *unicode) KV_NOEXCEPT;
#endif
/* Fills a buffer owned by the caller, whereas KvUnicode_AsWideCharString allocates one that the
   caller has to free. */
KV_EXPORT Kv_ssize_t KvUnicode_AsWideChar(KvObject *unicode, Kv_wchar *w, Kv_ssize_t size) KV_NOEXCEPT;
/* New buffer from the memory domain (free with KvMem_Free), or null with the error set. */
KV_EXPORT Kv_wchar *KvUnicode_AsWideCharString(KvObject *unicode, Kv_ssize_t *size) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvUnicode_WideCharArgConverter(KvObject *arg, void *addr) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_WideCharArgOrNoneConverter(KvObject *arg, void *addr) KV_NOEXCEPT;
#endif
/* Callable under the limited interface, where neither the header struct nor KvUnicode_GET_LENGTH
   is visible. */
KV_EXPORT Kv_ssize_t KvUnicode_GetLength(KvObject *unicode) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT Kv_ssize_t KvUnicode_GetSize(KvObject *unicode) KV_NOEXCEPT;
#endif
KV_EXPORT Kv_UCS4 KvUnicode_ReadChar(KvObject *unicode, Kv_ssize_t index) KV_NOEXCEPT;
KV_EXPORT int KvUnicode_WriteChar(KvObject *unicode, Kv_ssize_t index, Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT const char *KvUnicode_GetDefaultEncoding(void) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Use the result only with the KvUnicode_DATA pointer of the same object; a kind paired with other
   data makes KvUnicode_READ step by the wrong width. */
KV_EXPORT int KvUnicode_KIND(KvObject *op) KV_NOEXCEPT;
KV_EXPORT void *KvUnicode_DATA(KvObject *op) KV_NOEXCEPT;

/* ---- comparison, concatenation, hashing, slicing ---------------------------- */

KV_EXPORT int _KvUnicode_Equal(KvObject *a, KvObject *b) KV_NOEXCEPT;
#endif
KV_EXPORT int KvUnicode_Equal(KvObject *a, KvObject *b) KV_NOEXCEPT;
KV_EXPORT int KvUnicode_Compare(KvObject *left, KvObject *right) KV_NOEXCEPT;
/* Returns an object rather than a C int, so the result cannot be used directly as a C condition. */
KV_EXPORT KvObject *KvUnicode_RichCompare(KvObject *left, KvObject *right, int op) KV_NOEXCEPT;
KV_EXPORT int KvUnicode_CompareWithASCIIString(KvObject *uni, const char *str) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvUnicode_EqualToASCIIString(KvObject *uni, const char *str) KV_NOEXCEPT;
#endif
KV_EXPORT int KvUnicode_EqualToUTF8(KvObject *uni, const char *str) KV_NOEXCEPT;
/* The explicit size lets the bytes contain NULs or lack a terminator. KvUnicode_EqualToUTF8 has
   only the terminator to tell it where the text ends. */
KV_EXPORT int KvUnicode_EqualToUTF8AndSize(KvObject *uni, const char *str, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int KvUnicode_Contains(KvObject *container, KvObject *element) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_Concat(KvObject *left, KvObject *right) KV_NOEXCEPT;
/* Returns nothing, so the outcome has to be read from *pleft, which may be a different object
   after the call. */
KV_EXPORT void KvUnicode_Append(KvObject **pleft, KvObject *right) KV_NOEXCEPT;
KV_EXPORT void KvUnicode_AppendAndDel(KvObject **pleft, KvObject *right) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT Kv_hash_t _KvUnicode_HashSlot(KvObject *self) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_Substring(KvObject *self, Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* The bounds are objects, not the Kv_ssize_t indices that KvUnicode_Substring takes. */
KV_EXPORT KvObject *_KvUnicode_BinarySlice(KvObject *self, KvObject *start, KvObject *stop) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Repeat(KvObject *self, Kv_ssize_t count) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_ReprSlot(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_StrSlot(KvObject *self) KV_NOEXCEPT;
#endif

/* ---- search and rebuild ------------------------------------------------------------------
   Slices clamp like Kavrel slices. Find: the index, -1 absent, -2 error; direction > 0
   searches forward. Tailmatch: direction > 0 tests the suffix, else the prefix. The
   entries check that their operands are str ("must be str, not %T"); the _Core forms
   leave that to their callers. */
KV_EXPORT Kv_ssize_t KvUnicode_Find(KvObject *str, KvObject *substr, Kv_ssize_t start, Kv_ssize_t end,
                                    int direction) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Both operands must already be known to be str. A result of 0 is a match at the start, and -1 and
   -2 need separate tests, or an error passes for "absent". For "b" in the whole of "abcb", a
   forward search gives 1 and a backward one 3. */
KV_EXPORT Kv_ssize_t _KvUnicode_FindSliceCore(KvObject *str, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end,
                                              int direction) KV_NOEXCEPT;
#endif
/* Takes the code point itself, so no one-character str has to be made for the search. */
KV_EXPORT Kv_ssize_t KvUnicode_FindChar(KvObject *str, Kv_UCS4 ch, Kv_ssize_t start, Kv_ssize_t end,
                                        int direction) KV_NOEXCEPT;
KV_EXPORT Kv_ssize_t KvUnicode_Count(KvObject *str, KvObject *substr, Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT Kv_ssize_t _KvUnicode_CountSliceCore(KvObject *str, KvObject *sub, Kv_ssize_t start,
                                               Kv_ssize_t end) KV_NOEXCEPT;
#endif
/* The direction has another sense than in KvUnicode_Find: for "main.c", 1 tests the end against
   substr, while 0 and -1 both test the start. */
KV_EXPORT Kv_ssize_t KvUnicode_Tailmatch(KvObject *str, KvObject *substr, Kv_ssize_t start, Kv_ssize_t end,
                                         int direction) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT int _KvUnicode_TailMatchCore(KvObject *str, KvObject *sub, Kv_ssize_t start, Kv_ssize_t end,
                                       int direction) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_Join(KvObject *separator, KvObject *iterable) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Takes a plain array and its count; the const means that the array's entries are not replaced.
   For 3 items the separator appears twice. */
KV_EXPORT KvObject *_KvUnicode_JoinArray(KvObject *separator, KvObject *const *items, Kv_ssize_t count) KV_NOEXCEPT;
/* Takes a start and a length, not a start and an end as the search functions do: positions 2, 3
   and 4 are start 2, length 3. */
KV_EXPORT Kv_ssize_t KvUnicode_Fill(KvObject *unicode, Kv_ssize_t start, Kv_ssize_t length,
                                    Kv_UCS4 fill_char) KV_NOEXCEPT;
/* left and right are numbers of fill characters: "ab" with left 2 and right 3 gives 7 characters. */
KV_EXPORT KvObject *_KvUnicode_PadSides(KvObject *self, Kv_ssize_t left, Kv_ssize_t right, Kv_UCS4 fill) KV_NOEXCEPT;
#endif
/* A null separator splits at runs of whitespace; a negative maxsplit is unlimited. */
KV_EXPORT KvObject *KvUnicode_Split(KvObject *s, KvObject *sep, Kv_ssize_t maxsplit) KV_NOEXCEPT;
/* Differs from KvUnicode_Split when maxsplit cuts the work short: "a,b,c" at "," with a limit of 1
   gives "a,b" and "c" here, but "a" and "b,c" there. */
KV_EXPORT KvObject *KvUnicode_RSplit(KvObject *s, KvObject *sep, Kv_ssize_t maxsplit) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Like the other _Core forms, relies on the caller to have checked the operand types. */
KV_EXPORT KvObject *_KvUnicode_SplitCore(KvObject *str, KvObject *sep, Kv_ssize_t maxsplit) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_RSplitCore(KvObject *str, KvObject *sep, Kv_ssize_t maxsplit) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_Splitlines(KvObject *s, int keepends) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_Partition(KvObject *s, KvObject *sep) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_RPartition(KvObject *s, KvObject *sep) KV_NOEXCEPT;
/* A negative maxcount replaces every occurrence. */
KV_EXPORT KvObject *KvUnicode_Replace(KvObject *str, KvObject *substr, KvObject *replstr,
                                      Kv_ssize_t maxcount) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvUnicode_ReplaceCore(KvObject *str, KvObject *old, KvObject *neu,
                                           Kv_ssize_t maxcount) KV_NOEXCEPT;
/* Receives the object rather than the address of a reference and returns nothing, so it can
   neither substitute a wider str nor report a failure. The new character therefore has to fit the
   present width: U+20AC cannot go into a 1-byte str. */
KV_EXPORT void _KvUnicode_ReplaceCharInPlace(KvObject *u, Kv_UCS4 from, Kv_UCS4 to, Kv_ssize_t at,
                                             Kv_ssize_t maxcount) KV_NOEXCEPT;
/* The table of str.maketrans; y and z may be null. */
KV_EXPORT KvObject *_KvUnicode_MakeTrans(KvObject *x, KvObject *y, KvObject *z) KV_NOEXCEPT;
#endif
/* printf-style formatting: format % args. _KvUnicode_FormatLong: the text of an int for
   %d %i %u %o %x %X with the alternate flag and a precision (-1: none). */
KV_EXPORT KvObject *KvUnicode_Format(KvObject *format, KvObject *args) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* For 255 with type 'x', the alternate flag and precision 4, printf rules give 0x00ff. "None" is
   -1 because 0 is a precision of its own. */
KV_EXPORT KvObject *_KvUnicode_FormatLong(KvObject *val, int alt, int prec, int type) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_RemainderSlot(KvObject *left, KvObject *right) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_MakeTransFromDict(KvObject *x, KvObject *result) KV_NOEXCEPT;

/* ---- case conversion and whole-str predicates (results: new str, or True/False) ---------- */
KV_EXPORT KvObject *_KvUnicode_Lower(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Upper(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Casefold(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Capitalize(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Title(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_Swapcase(KvObject *self) KV_NOEXCEPT;
/* This and the following predicates return True or False as objects. A C test of the returned
   pointer would take False for true; the character tests further down return a plain int instead. */
KV_EXPORT KvObject *_KvUnicode_IsLowerStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsUpperStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsTitleStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsAlphaStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsAlnumStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsSpaceStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsDecimalStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsDigitStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsNumericStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsPrintableStr(KvObject *self) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_IsAsciiStr(KvObject *self) KV_NOEXCEPT;

/* ---- the text writer --------------------------------------------------------- */

/* The caller-owned record of the internal writer (fields in this order). */
typedef struct _KvUnicodeWriter {
    /* While this is a shared str its characters belong to other holders too, so it must not be
       written to; a write first needs a text of the writer's own. */
    KvObject *text;         /* the str being filled, or a shared str */
    /* Points into text, so it has to be renewed whenever text is replaced. */
    void *chars;            /* its characters (null while shared) */
    /* The 0 matches none of the kind codes 1, 2 and 4, so a shared text never looks wide enough to
       write into. */
    int32_t kind;           /* 0 while shared */
    /* Can be lower than the width suggests: an ASCII text holds at most 0x7F, so adding U+00E9
       needs a new str although it still takes one byte, because the header differs. */
    uint32_t room_char;     /* largest character `text` can hold */
    /* Counts characters. With capacity 16 and 10 written, 6 more fit and an eighth-character
       append of 8 does not; the 0 of a shared text leaves no room at all. */
    Kv_ssize_t capacity;    /* 0 while shared */
    /* Also the index at which the next character goes. */
    Kv_ssize_t written;
    Kv_ssize_t min_capacity;
    uint32_t min_char;
    int32_t narrow_on_finish;
    uint8_t grow_ahead;
    /* Goes together with a null chars, kind 0 and capacity 0; code that changes one of these has
       to keep the others in step. */
    uint8_t shared;
} _KvUnicodeWriter;

/* The public writer is an opaque handle to the same record. */
typedef struct KvUnicodeWriter KvUnicodeWriter;

/* Comes before any other call on the record, since a record on the stack starts with indeterminate
   fields. After the writes, one of the finish functions yields the str, or
   _KvUnicodeWriter_Dealloc gives the text up. */
KV_EXPORT void _KvUnicodeWriter_Init(_KvUnicodeWriter *writer) KV_NOEXCEPT;
/* Needs both values because either can call for a new text: a length beyond the free capacity, or
   a maxchar above room_char. Re-read chars and kind afterwards instead of keeping copies from
   before. */
KV_EXPORT int _KvUnicodeWriter_PrepareInternal(_KvUnicodeWriter *writer, Kv_ssize_t length,
                                               Kv_UCS4 maxchar) KV_NOEXCEPT;
KV_EXPORT int _KvUnicodeWriter_PrepareKindInternal(_KvUnicodeWriter *writer, int kind) KV_NOEXCEPT;
KV_EXPORT int _KvUnicodeWriter_WriteChar(_KvUnicodeWriter *writer, Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicodeWriter_WriteStr(_KvUnicodeWriter *writer, KvObject *str) KV_NOEXCEPT;
KV_EXPORT int _KvUnicodeWriter_WriteSubstring(_KvUnicodeWriter *writer, KvObject *str,
                                              Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int _KvUnicodeWriter_WriteASCIIString(_KvUnicodeWriter *writer, const char *ascii,
                                                Kv_ssize_t len) KV_NOEXCEPT;
/* Latin-1 maps each byte to the code point of the same value, so 0xE9 is U+00E9. The ASCII form
   above is for bytes up to 0x7F. */
KV_EXPORT int _KvUnicodeWriter_WriteLatin1String(_KvUnicodeWriter *writer, const char *str,
                                                 Kv_ssize_t len) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicodeWriter_Finish(_KvUnicodeWriter *writer) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicodeWriter_FinishWithSize(_KvUnicodeWriter *writer, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT void _KvUnicodeWriter_Dealloc(_KvUnicodeWriter *writer) KV_NOEXCEPT;

/* Callers get only a pointer to an undefined struct type, so they cannot place the writer on the
   stack or touch its fields. It is ended by KvUnicodeWriter_Finish or KvUnicodeWriter_Discard. */
KV_EXPORT KvUnicodeWriter *KvUnicodeWriter_Create(Kv_ssize_t length) KV_NOEXCEPT;
KV_EXPORT void KvUnicodeWriter_Discard(KvUnicodeWriter *writer) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicodeWriter_Finish(KvUnicodeWriter *writer) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteChar(KvUnicodeWriter *writer, Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteStr(KvUnicodeWriter *writer, KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteRepr(KvUnicodeWriter *writer, KvObject *obj) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteSubstring(KvUnicodeWriter *writer, KvObject *str,
                                             Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteASCII(KvUnicodeWriter *writer, const char *str, Kv_ssize_t size) KV_NOEXCEPT;
/* size is in bytes while the writer counts characters: U+00E9 is passed as 2 bytes and adds 1
   character. */
KV_EXPORT int KvUnicodeWriter_WriteUTF8(KvUnicodeWriter *writer, const char *str, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_DecodeUTF8Stateful(KvUnicodeWriter *writer, const char *string,
                                                 Kv_ssize_t length, const char *errors,
                                                 Kv_ssize_t *consumed) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteWideChar(KvUnicodeWriter *writer, const Kv_wchar *str,
                                            Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_WriteUCS4(KvUnicodeWriter *writer, const Kv_UCS4 *str, Kv_ssize_t size) KV_NOEXCEPT;
KV_EXPORT int KvUnicodeWriter_Format(KvUnicodeWriter *writer, const char *format, ...) KV_NOEXCEPT;

/* ---- codecs ------------------------------------------------------------------ */

/* Error-handler codes carried by the built-in codecs. */
#define KV_ERROR_UNKNOWN 0
#define KV_ERROR_STRICT 1
/* When decoding, a byte that does not fit becomes a lone surrogate, 0xDC00 plus the byte, so 0xE9
   turns into U+DCE9; encoding turns it back into the same byte. */
#define KV_ERROR_SURROGATEESCAPE 2
#define KV_ERROR_REPLACE 3
#define KV_ERROR_IGNORE 4
#define KV_ERROR_BACKSLASHREPLACE 5
/* Concerns the code points U+D800 to U+DFFF, which strict UTF-8 rejects; with this handler they
   pass as three-byte sequences. */
#define KV_ERROR_SURROGATEPASS 6
/* Makes sense for encoding only: a character that the target lacks is written as a decimal
   reference, U+00E9 as &#233;. */
#define KV_ERROR_XMLCHARREFREPLACE 7
#define KV_ERROR_OTHER 8

KV_EXPORT int _Kv_GetErrorHandler(const char *errors) KV_NOEXCEPT;
KV_EXPORT int _Kv_ErrorHandlerCodeFromWide(const Kv_wchar *errors) KV_NOEXCEPT;
#endif

KV_EXPORT KvObject *KvUnicode_DecodeUTF8(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
/* consumed lets input arrive in pieces. After the bytes 61 E2 82, the last two only begin a
   three-byte character, so they have to be passed again together with the final AC. */
KV_EXPORT KvObject *KvUnicode_DecodeUTF8Stateful(const char *s, Kv_ssize_t size, const char *errors,
                                                 Kv_ssize_t *consumed) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* Takes the handler code as well as the name, since a code such as KV_ERROR_OTHER cannot say which
   handler is meant. */
KV_EXPORT KvObject *_KvUnicode_DecodeUTF8WithHandler(const char *s, Kv_ssize_t size, int handler,
                                                     const char *errors, Kv_ssize_t *consumed) KV_NOEXCEPT;
KV_EXPORT int _KvUnicodeWriter_DecodeUTF8Into(_KvUnicodeWriter *writer, const char *s, Kv_ssize_t size,
                                              int handler, const char *errors,
                                              Kv_ssize_t *consumed) KV_NOEXCEPT;
#endif

KV_EXPORT KvObject *KvUnicode_AsUTF8String(KvObject *unicode) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvUnicode_AsUTF8String(KvObject *unicode, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_EncodeUTF8WithHandler(KvObject *unicode, int handler,
                                                     const char *errors) KV_NOEXCEPT;

/* Wide (UTF-16) conversions for start-up code: 0 ok, -1 no memory, -2 bad data,
   -3 unsupported handler; they never raise. */
KV_EXPORT int _Kv_UTF8ToWideAlloc(const char *s, Kv_ssize_t size, Kv_wchar **wstr, size_t *wlen,
                                  int handler) KV_NOEXCEPT;
/* Has no length parameter, so text must end with a NUL. raw_malloc affects how the result is
   allocated, and the caller has to free it to match. */
KV_EXPORT int _Kv_WideToUTF8Alloc(const Kv_wchar *text, char **str, size_t *str_len, size_t *error_pos,
                                  int raw_malloc, int handler) KV_NOEXCEPT;
#endif

KV_EXPORT KvObject *KvUnicode_DecodeLatin1(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *KvUnicode_DecodeASCII(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* limit is what separates the narrow encodings: U+00E9 can be encoded in Latin-1 but not in ASCII. */
KV_EXPORT KvObject *_KvUnicode_EncodeNarrowWithLimit(KvObject *unicode, const char *errors,
                                                     Kv_UCS4 limit) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_EncodeLatin1WithErrors(KvObject *unicode, const char *errors) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_AsLatin1String(KvObject *unicode) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT KvObject *_KvUnicode_EncodeASCIIWithErrors(KvObject *unicode, const char *errors) KV_NOEXCEPT;
#endif
KV_EXPORT KvObject *KvUnicode_AsASCIIString(KvObject *unicode) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* ---- character-type database -------------------------------------------------- */

KV_EXPORT int _KvUnicode_IsAlpha(Kv_UCS4 ch) KV_NOEXCEPT;
/* The three number tests widen step by step in Unicode: "2" is decimal, digit and numeric, U+00B2
   (superscript two) is digit and numeric, and U+00BD (one half) is numeric only. */
KV_EXPORT int _KvUnicode_IsDecimalDigit(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsDigit(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsNumeric(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsLowercase(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsUppercase(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsTitlecase(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsXidStart(Kv_UCS4 ch) KV_NOEXCEPT;
/* Separate from the start test because some characters, such as the digits, may continue an
   identifier but not begin one. */
KV_EXPORT int _KvUnicode_IsXidContinue(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsPrintable(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsWhitespace(Kv_UCS4 ch) KV_NOEXCEPT;
/* Judges one character at a time, so a caller has to recognise "\r\n" as a single line end itself. */
KV_EXPORT int _KvUnicode_IsLinebreak(Kv_UCS4 ch) KV_NOEXCEPT;
/* Returns a single code point and so cannot express a mapping that grows, such as U+00DF to "SS". */
KV_EXPORT Kv_UCS4 _KvUnicode_ToUppercase(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT Kv_UCS4 _KvUnicode_ToLowercase(Kv_UCS4 ch) KV_NOEXCEPT;
/* Not the same as uppercase for a few digraphs: U+01C6 has the titlecase form U+01C5 but the
   uppercase form U+01C4. */
KV_EXPORT Kv_UCS4 _KvUnicode_ToTitlecase(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_ToDecimalDigit(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_ToDigit(Kv_UCS4 ch) KV_NOEXCEPT;
/* A double because numeric values include fractions, such as 0.5 for U+00BD. */
KV_EXPORT double _KvUnicode_ToNumeric(Kv_UCS4 ch) KV_NOEXCEPT;
KV_EXPORT int _KvUnicode_IsAlnumChar(Kv_UCS4 ch) KV_NOEXCEPT;
/* Has entries for 0 to 127 only. Check the range before indexing, and do not index with a plain
   char, which may be negative. */
KV_EXPORT_DATA(const unsigned char) _Kv_ascii_whitespace[128];
#endif
/* Declared without a size, so sizeof cannot be applied to it here. */
KV_EXPORT_DATA(const char) Kv_hexdigits[];

#ifndef Kv_LIMITED_INTERFACE
/* Length of the identifier prefix of a str; KvUnicode_IsIdentifier: 1 when it is the whole str. */
KV_EXPORT Kv_ssize_t _KvUnicode_ScanIdentifier(KvObject *str) KV_NOEXCEPT;
#endif
/* For "ab-c" the identifier prefix is 2 characters long and the str 4, so it is not an identifier. */
KV_EXPORT int KvUnicode_IsIdentifier(KvObject *str) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_UNICODEOBJECT_H */
