// Include/internal/unicode.h: runtime-side access to the str layout, the static
// strings, the per-width algorithm family and the subsystem's internal entry points.
// Invariant: every str the runtime makes is in its canonical kind (the narrowest that
// holds its largest character), so equal strs have equal kinds and equal bytes.
#pragma once

#include <stdarg.h>

#include "unicodeobject.h"
#include "tolvane/initconfig.h"
#include "internal/unicode_state.h"

struct KvInterpreterState;
typedef struct KvBytesWriter KvBytesWriter;

// ---- inline accessors -------------------------------------------------------

namespace kv {

/// Warns (DeprecationWarning) of the first invalid escape an escape decoder met: `firstChar` is
/// the character after the backslash, or past 255 an octal value. `quote` opens the quoted
/// escape ("" for text, "b" for bytes). 0, or -1 with the error set when the warning raised.
int warnInvalidEscape(const char *quote, int firstChar) noexcept;

inline Kv_ssize_t strLength(KvObject *op) noexcept { return _KvASCIIObject_CAST(op)->length; }
inline int strKind(KvObject *op) noexcept { return (int)_KvUnicode_STATE_KIND(op); }
inline void *strData(KvObject *op) noexcept { return _KvUnicode_DATA_ANY(op); }
inline bool strIsAscii(KvObject *op) noexcept { return _KvUnicode_IS_ASCII(op); }
inline bool strIsCompact(KvObject *op) noexcept { return _KvUnicode_IS_COMPACT(op); }
inline Kv_hash_t strHash(KvObject *op) noexcept { return _KvASCIIObject_CAST(op)->hash; }
inline void strSetHash(KvObject *op, Kv_hash_t h) noexcept { _KvASCIIObject_CAST(op)->hash = h; }
inline unsigned strInterned(KvObject *op) noexcept { return _KvUnicode_INTERNED(op); }
inline void strSetInterned(KvObject *op, unsigned v) noexcept {
    auto *h = _KvASCIIObject_CAST(op);
    h->state = (h->state & ~KV_STR_INTERNED_MASK) | (v & KV_STR_INTERNED_MASK);
}
inline Kv_UCS4 strReadChar(KvObject *op, Kv_ssize_t i) noexcept { return KvUnicode_READ_CHAR(op, i); }

/// The hash of a str, computed and cached on first use; never -1.
inline Kv_hash_t strHashOf(KvObject *op) noexcept {
    Kv_hash_t h = _KvASCIIObject_CAST(op)->hash;
    return h != -1 ? h : _KvUnicode_HashSlot(op);
}

/// The text record of an interpreter (internal/unicode_state.h).
UnicodeInterpState &unicodeState(KvInterpreterState *interp) noexcept;
UnicodeInterpState &unicodeState() noexcept;

}  // namespace kv

// ---- statically allocated strings ------------------------------------------

// One member per row of static_strings.def, each a complete compact ASCII str.
struct KvStaticStrings {
#define KV_STATIC_STR(name, text) struct { KvAsciiStrHeader h; char d[sizeof(text)]; } str_##name;
#include "internal/static_strings.def"
};
extern "C" KV_EXPORT KvStaticStrings _Kv_static_strings;
/// The static str of a row of static_strings.def (borrowed, immortal).
#define _Kv_STR(name) ((KvObject *)&_Kv_static_strings.str_##name)
/// The empty-str singleton (borrowed, immortal).
#define _Kv_EMPTY_STR() _Kv_STR(empty)
/// The one-character singleton of a code point below 256 (borrowed, immortal).
extern "C" KV_EXPORT KvObject *_KvUnicode_LatinSingleton(Kv_UCS4 ch) noexcept;

// ---- internal operations (C names: other subsystems and probe modules use them) ----

extern "C" {

// Layout and allocation.
KV_EXPORT Kv_ssize_t _KvUnicode_LengthSlot(KvObject *self) noexcept;
KV_EXPORT KvObject *_KvUnicode_ItemAt(KvObject *self, Kv_ssize_t index) noexcept;
KV_EXPORT KvObject *_KvUnicode_ResultSingleton(KvObject *unicode) noexcept;
/// A new compact ASCII str of `size` characters, only its terminator written: what
/// KvUnicode_New(size, 127) makes, by a shorter path.
KV_EXPORT KvObject *_KvUnicode_NewAscii(Kv_ssize_t size) noexcept;
KV_EXPORT void _KvUnicode_ShrinkToMaxChar(KvObject **p_unicode) noexcept;
KV_EXPORT int _KvUnicode_ResizeCore(KvObject **p_unicode, Kv_ssize_t length) noexcept;
KV_EXPORT KvObject *_KvUnicode_ReallocCompact(KvObject *unicode, Kv_ssize_t length) noexcept;
KV_EXPORT KvObject *_KvUnicode_ResizeByCopy(KvObject *unicode, Kv_ssize_t length) noexcept;
KV_EXPORT int _KvUnicode_CopyCharactersCore(KvObject *to, Kv_ssize_t to_start, KvObject *from,
                                            Kv_ssize_t from_start, Kv_ssize_t how_many, int check) noexcept;
KV_EXPORT int _KvUnicode_CheckModifiable(KvObject *unicode) noexcept;
KV_EXPORT Kv_UCS4 _KvUnicode_MaxCharInRange(KvObject *unicode, Kv_ssize_t start, Kv_ssize_t end) noexcept;
/// The code point of a character name (an alias too, case-insensitively) through the
/// character database's name capsule, imported on first need: 1 found, 0 unknown name, -1 with
/// UnicodeError set when the database cannot be loaded. May run Kavrel code (the import).
KV_EXPORT int _KvUnicode_LookupCharName(const char *name, Kv_ssize_t len, Kv_UCS4 *code) noexcept;
KV_EXPORT Kv_UCS4 _KvUnicode_ReadCharAt(KvObject *unicode, Kv_ssize_t index) noexcept;
KV_EXPORT void _KvUnicode_FillRange(int kind, void *data, Kv_UCS4 value, Kv_ssize_t start,
                                    Kv_ssize_t length) noexcept;
KV_EXPORT int _KvUnicode_HasSeparateUTF8(KvObject *unicode) noexcept;
KV_EXPORT void *_KvUnicode_WidenToKind(int skind, const void *data, Kv_ssize_t len, int kind) noexcept;

// Maximum-character bounds of runs of units: 127, 255, 0xFFFF or 0x10FFFF.
KV_EXPORT Kv_UCS4 _KvUCS1_MaxCharBound(const Kv_UCS1 *begin, const Kv_UCS1 *end) noexcept;
KV_EXPORT Kv_UCS4 _KvUCS2_MaxCharBound(const Kv_UCS2 *begin, const Kv_UCS2 *end) noexcept;
KV_EXPORT Kv_UCS4 _KvUCS4_MaxCharBound(const Kv_UCS4 *begin, const Kv_UCS4 *end) noexcept;

// Substring constructors: canonical kind, singletons for lengths 0 and 1.
KV_EXPORT KvObject *_KvUnicode_FromASCIIBuffer(const char *buffer, Kv_ssize_t size) noexcept;
KV_EXPORT KvObject *_KvUnicode_FromLatin1Buffer(const Kv_UCS1 *buffer, Kv_ssize_t size) noexcept;
KV_EXPORT KvObject *_KvUnicode_FromUCS2Buffer(const Kv_UCS2 *buffer, Kv_ssize_t size) noexcept;
KV_EXPORT KvObject *_KvUnicode_FromUCS4Buffer(const Kv_UCS4 *buffer, Kv_ssize_t size) noexcept;

// Writer internals.
KV_EXPORT void _KvUnicodeWriter_AdoptStr(_KvUnicodeWriter *writer, KvObject *str) noexcept;
KV_EXPORT void _KvUnicodeWriter_AdoptShared(_KvUnicodeWriter *writer, KvObject *str) noexcept;
KV_EXPORT int _KvUnicodeWriter_WriteCharInline(_KvUnicodeWriter *writer, Kv_UCS4 ch) noexcept;
KV_EXPORT int _KvUnicodeWriter_WriteUCS4Units(_KvUnicodeWriter *writer, const Kv_UCS4 *str,
                                              Kv_ssize_t size) noexcept;
KV_EXPORT int _KvUnicodeWriter_WriteWideUnits(_KvUnicodeWriter *writer, const Kv_wchar *str,
                                              Kv_ssize_t size) noexcept;

// Printf-like formatting.
KV_EXPORT int _KvUnicode_FormatIntoWriter(_KvUnicodeWriter *writer, const char *format, va_list vargs) noexcept;
KV_EXPORT int _KvUnicodeWriter_WritePaddedStr(_KvUnicodeWriter *writer, KvObject *str, Kv_ssize_t width,
                                              Kv_ssize_t precision, int flags) noexcept;
KV_EXPORT int _KvUnicodeWriter_WritePaddedUTF8(_KvUnicodeWriter *writer, const char *str, Kv_ssize_t width,
                                               Kv_ssize_t precision, int flags) noexcept;
KV_EXPORT int _KvUnicodeWriter_WritePaddedWide(_KvUnicodeWriter *writer, const Kv_wchar *str,
                                               Kv_ssize_t width, Kv_ssize_t precision, int flags) noexcept;

// Interning.
KV_EXPORT KvObject *_KvUnicode_InternWithMode(KvInterpreterState *interp, KvObject *s, int immortalize) noexcept;
KV_EXPORT void _KvUnicode_InternMortal(KvInterpreterState *interp, KvObject **p) noexcept;
KV_EXPORT void _KvUnicode_InternImmortal(KvInterpreterState *interp, KvObject **p) noexcept;
KV_EXPORT void _KvUnicode_InternInPlace(KvInterpreterState *interp, KvObject **p) noexcept;
/// The interned str of the n (at least 2) ASCII bytes at `text`, as a new reference (an
/// immortal one when `immortalize`); null with MemoryError. Finds an existing interned str
/// without making a new one first.
KV_EXPORT KvObject *_KvUnicode_InternAscii(KvInterpreterState *interp, const char *text, Kv_ssize_t n,
                                           int immortalize) noexcept;
/// The interned str of a NUL-terminated UTF-8 name, as a new reference (an immortal one when
/// `immortalize`); null with the error set.
KV_EXPORT KvObject *_KvUnicode_InternCString(KvInterpreterState *interp, const char *cp, int immortalize) noexcept;
KV_EXPORT Kv_hash_t _KvStaticStr_Hash(const void *key) noexcept;
KV_EXPORT int _KvStaticStr_Equal(const void *a, const void *b) noexcept;
/// 1 when the current interpreter keeps its own interned strings (it has its own allocator):
/// a process-wide cache of name objects must then not be filled or used from it.
KV_EXPORT int _KvUnicode_HasOwnInterned(void) noexcept;
/// An immortal name interned in the current interpreter's own table (borrowed), for the
/// callers of process-wide name caches running in such an interpreter; null on failure.
KV_EXPORT KvObject *_KvUnicode_OwnImmortalName(const char *text) noexcept;
/// 0 while interning cannot work yet (early start-up): interning a str then returns it as it
/// is, not interned.
KV_EXPORT int _KvUnicode_InterningReady(void) noexcept;

// Start-up and finalisation, in the order the life cycle calls them.
KV_EXPORT KvStatus _KvUnicode_InitGlobalObjects(KvInterpreterState *interp) noexcept;
KV_EXPORT void _KvUnicode_ReleaseInterned(KvInterpreterState *interp) noexcept;
KV_EXPORT void _KvUnicode_ClearInternedDict(KvInterpreterState *interp) noexcept;
/// Releases the identifier cache and the cached writer record (after ReleaseInterned).
KV_EXPORT void _KvUnicode_Fini(KvInterpreterState *interp) noexcept;

// UTF-8 decoding pieces.
KV_EXPORT int _KvUnicode_DecodeUTF8IntoWriter(_KvUnicodeWriter *writer, const char *base, const char *s,
                                              const char *end, int *handler, const char *errors,
                                              Kv_ssize_t *consumed) noexcept;
KV_EXPORT Kv_ssize_t _KvUnicode_ASCIIPrefixLength(const char *start, const char *end) noexcept;
KV_EXPORT Kv_ssize_t _KvUnicode_CopyASCIIPrefix(const char *start, const char *end, Kv_UCS1 *dest) noexcept;
KV_EXPORT Kv_ssize_t _KvUnicode_CountUTF8CodePoints(const char *start, const char *end) noexcept;
KV_EXPORT Kv_UCS4 _KvASCII_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS1 *dest,
                                         Kv_ssize_t *outpos) noexcept;
KV_EXPORT Kv_UCS4 _KvUCS1_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS1 *dest,
                                        Kv_ssize_t *outpos) noexcept;
KV_EXPORT Kv_UCS4 _KvUCS2_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS2 *dest,
                                        Kv_ssize_t *outpos) noexcept;
KV_EXPORT Kv_UCS4 _KvUCS4_DecodeUTF8Run(const char **inptr, const char *end, Kv_UCS4 *dest,
                                        Kv_ssize_t *outpos) noexcept;
/// The decoding error-handler call: the new input position, or -1 with the error set.
KV_EXPORT Kv_ssize_t _KvUnicode_CallDecodeErrorHandler(
    const char *errors, KvObject **errorHandler, const char *encoding, const char *reason,
    const char **input, const char **inend, Kv_ssize_t startinpos, Kv_ssize_t endinpos,
    KvObject **exceptionObject, _KvUnicodeWriter *writer) noexcept;
/// The encoding error-handler call: a new reference to the replacement (str or bytes).
KV_EXPORT KvObject *_KvUnicode_CallEncodeErrorHandler(
    const char *errors, KvObject **errorHandler, const char *encoding, const char *reason,
    KvObject *unicode, KvObject **exceptionObject, Kv_ssize_t collstartpos, Kv_ssize_t collendpos,
    Kv_ssize_t *newpos) noexcept;
/// Appends the backslash escapes (or "&#%d;" references) of str[start:end) to a bytes writer
/// whose size counts one byte per character of the range; the new output pointer, or null.
KV_EXPORT char *_KvUnicode_WriteBackslashReplace(KvBytesWriter *writer, char *out, KvObject *str,
                                                 Kv_ssize_t start, Kv_ssize_t end) noexcept;
KV_EXPORT char *_KvUnicode_WriteXmlCharRef(KvBytesWriter *writer, char *out, KvObject *str, Kv_ssize_t start,
                                           Kv_ssize_t end) noexcept;
KV_EXPORT void _KvUnicode_MakeEncodeError(KvObject **exceptionObject, const char *encoding,
                                          KvObject *unicode, Kv_ssize_t startpos, Kv_ssize_t endpos,
                                          const char *reason) noexcept;

// Per-width search family.
KV_EXPORT Kv_ssize_t _KvUnicode_FindCharInKind(const void *s, int kind, Kv_ssize_t size, Kv_UCS4 ch,
                                               int direction) noexcept;
KV_EXPORT uint32_t _KvUnicode_CharMask(int kind, const void *units, Kv_ssize_t count) noexcept;
KV_EXPORT const Kv_UCS2 *_KvUCS2_FindChar(const Kv_UCS2 *s, Kv_UCS2 ch, Kv_ssize_t n) noexcept;
#define KV_SEARCH_MEMBERS(P, Unit) \
    KV_EXPORT Kv_ssize_t P##_Search(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, Kv_ssize_t maxcount, \
                                    int mode) noexcept; \
    KV_EXPORT Kv_ssize_t P##_CountMatches(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                          Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT Kv_ssize_t P##_FindFrom(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                      Kv_ssize_t offset) noexcept; \
    KV_EXPORT Kv_ssize_t P##_FindUnit(const Unit *s, Kv_ssize_t n, Unit u) noexcept; \
    KV_EXPORT Kv_ssize_t P##_SkipSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                        Kv_ssize_t maxcount, int mode) noexcept; \
    KV_EXPORT Kv_ssize_t P##_SwitchingSearch(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                             Kv_ssize_t maxcount, int mode) noexcept; \
    KV_EXPORT Kv_ssize_t P##_PreparedFind(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m) noexcept; \
    KV_EXPORT Kv_ssize_t P##_PreparedCount(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m, \
                                           Kv_ssize_t maxcount) noexcept;
KV_SEARCH_MEMBERS(_KvUCS1, Kv_UCS1)
KV_SEARCH_MEMBERS(_KvUCS2, Kv_UCS2)
KV_SEARCH_MEMBERS(_KvUCS4, Kv_UCS4)
#undef KV_SEARCH_MEMBERS
KV_EXPORT void _KvUCS1_WriteRepr(KvObject *str, Kv_UCS4 quote, Kv_UCS1 *out) noexcept;
KV_EXPORT void _KvUCS2_WriteRepr(KvObject *str, Kv_UCS4 quote, Kv_UCS2 *out) noexcept;
KV_EXPORT void _KvUCS4_WriteRepr(KvObject *str, Kv_UCS4 quote, Kv_UCS4 *out) noexcept;
KV_EXPORT Kv_ssize_t _KvASCII_Search(const Kv_UCS1 *s, Kv_ssize_t n, const Kv_UCS1 *p, Kv_ssize_t m,
                                     int mode) noexcept;

// The cutting family (one member per width; the ASCII member makes its pieces without
// scanning them). Separators are in the text's width; maxcount is never negative.
#define KV_SPLIT_MEMBERS(P, Unit) \
    KV_EXPORT KvObject *P##_Partition(KvObject *str, const Unit *s, Kv_ssize_t n, KvObject *sepObj, \
                                      const Unit *sep, Kv_ssize_t m) noexcept; \
    KV_EXPORT KvObject *P##_RPartition(KvObject *str, const Unit *s, Kv_ssize_t n, KvObject *sepObj, \
                                       const Unit *sep, Kv_ssize_t m) noexcept; \
    KV_EXPORT KvObject *P##_Split(KvObject *str, const Unit *s, Kv_ssize_t n, const Unit *sep, Kv_ssize_t m, \
                                  Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT KvObject *P##_SplitChar(KvObject *str, const Unit *s, Kv_ssize_t n, Unit ch, \
                                      Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT KvObject *P##_SplitWhitespace(KvObject *str, const Unit *s, Kv_ssize_t n, \
                                            Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT KvObject *P##_RSplit(KvObject *str, const Unit *s, Kv_ssize_t n, const Unit *sep, Kv_ssize_t m, \
                                   Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT KvObject *P##_RSplitChar(KvObject *str, const Unit *s, Kv_ssize_t n, Unit ch, \
                                       Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT KvObject *P##_RSplitWhitespace(KvObject *str, const Unit *s, Kv_ssize_t n, \
                                             Kv_ssize_t maxcount) noexcept; \
    KV_EXPORT KvObject *P##_SplitLines(KvObject *str, const Unit *s, Kv_ssize_t n, int keepends) noexcept;
KV_SPLIT_MEMBERS(_KvASCII, Kv_UCS1)
KV_SPLIT_MEMBERS(_KvUCS1, Kv_UCS1)
KV_SPLIT_MEMBERS(_KvUCS2, Kv_UCS2)
KV_SPLIT_MEMBERS(_KvUCS4, Kv_UCS4)
#undef KV_SPLIT_MEMBERS

}  // extern "C"

// The per-width search family, one template over the unit type. Modes: 0 count,
// 1 find, 2 reverse find. The C-named members (_KvUCS1_Search ...) wrap these.
namespace kv {
inline constexpr int kSearchCount = 0;
inline constexpr int kSearchFind = 1;
inline constexpr int kSearchReverse = 2;

template <class Unit> Kv_ssize_t searchUnits(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m,
                                            Kv_ssize_t maxcount, int mode) noexcept;
template <class Unit> Kv_ssize_t findUnit(const Unit *s, Kv_ssize_t n, Unit u) noexcept;
template <class Unit> Kv_ssize_t countMatches(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m,
                                              Kv_ssize_t maxcount) noexcept;
template <class Unit> Kv_ssize_t findFrom(const Unit *s, Kv_ssize_t n, const Unit *p, Kv_ssize_t m,
                                          Kv_ssize_t offset) noexcept;
}  // namespace kv

// Part of a format string: a borrowed str (may be null) and the range [start, end).
struct KvUnicodeSpan {
    KvObject *str;
    Kv_ssize_t start;
    Kv_ssize_t end;
};
extern "C" {
/// The span's text, or None (OrNone) / the empty string (OrEmpty) for a span without a str.
KV_EXPORT KvObject *_KvUnicode_SpanOrNone(const KvUnicodeSpan *span) noexcept;
KV_EXPORT KvObject *_KvUnicode_SpanOrEmpty(const KvUnicodeSpan *span) noexcept;
/// An ASCII copy for number parsing: whitespace to spaces, decimal digits to ASCII digits;
/// anything else ends the copy with '?'.
KV_EXPORT KvObject *_KvUnicode_TransformDecimalAndSpaceToASCII(KvObject *unicode) noexcept;
}
