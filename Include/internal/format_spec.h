// Include/internal/format_spec.h: the format-spec mini-language ("[[fill]align][sign][z][#]
// [0][width][grouping][.precision[grouping]][type]") and the per-type engines that format str, int and
// float values with it into a text writer.
#ifndef KV_INTERNAL_FORMAT_SPEC_H
#define KV_INTERNAL_FORMAT_SPEC_H

#include "Kavrel.h"

// Pseudo separator produced by the parser for `_` with b/o/x/X: an underscore every four digits.
#define KV_FORMAT_SEP_UNDERSCORE4 0x60u

typedef struct KvParsedFormatSpec {
    Kv_UCS4 fill;            // pad character
    Kv_UCS4 align;           // '<', '>', '=' or '^'
    int alt_form;            // '#'
    int neg_zero_coerce;     // 'z'
    Kv_UCS4 sign;            // 0, '+', '-' or ' '
    int64_t width;           // -1 when absent
    Kv_UCS4 int_separator;   // 0, ',', '_' or KV_FORMAT_SEP_UNDERSCORE4
    int64_t precision;       // -1 when absent
    Kv_UCS4 frac_separator;  // 0, ',' or '_'
    Kv_UCS4 type_code;       // 0 when absent and the caller's default is none
} KvParsedFormatSpec;

KV_BEGIN_DECLS

// Parses spec[start, end). `obj` only lends its type name to messages. 1 on success, 0 with an
// exception set.
KV_EXPORT int _KvFormatSpec_Parse(KvObject *obj, KvObject *spec, Kv_ssize_t start, Kv_ssize_t end,
                                  KvParsedFormatSpec *out, Kv_UCS4 default_type,
                                  Kv_UCS4 default_align) KV_NOEXCEPT;

// Format `obj` with spec[start, end) into `writer`: 0, or -1 with an exception set (the writer may
// then hold partial output, which the caller discards). May run Kavrel code (str()/float() of
// subclass instances).
KV_EXPORT int _KvUnicode_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec,
                                              Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int _KvLong_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec,
                                           Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT int _KvFloat_FormatSpecIntoWriter(_KvUnicodeWriter *writer, KvObject *obj, KvObject *spec,
                                            Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;

// The `__format__` methods of str, int and float (one argument: the format-spec str).
KV_EXPORT KvObject *_KvUnicode_FormatMethod(KvObject *self, KvObject *spec) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvLong_FormatMethod(KvObject *self, KvObject *spec) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFloat_FormatMethod(KvObject *self, KvObject *spec) KV_NOEXCEPT;

// str.format(*args, **kwargs) and str.format_map(mapping) over the template `self`: `args` is the
// positional tuple (never null for format), `kwargs` a mapping or null. Run Kavrel code (lookups,
// conversions, __format__ of other types).
KV_EXPORT KvObject *_KvUnicode_FormatFields(KvObject *self, KvObject *args, KvObject *kwargs) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvUnicode_FormatMapFields(KvObject *self, KvObject *mapping) KV_NOEXCEPT;

// The string helper module: formatter_parser(str) -> iterator of (literal, field name, spec,
// conversion) and formatter_field_name_split(str) -> (first part, iterator of (is-attribute, key)).
// `module` is unused (method-table signature).
KV_EXPORT_DATA(KvTypeObject) _KvFormatterIter_Type;
KV_EXPORT_DATA(KvTypeObject) _KvFieldNameIter_Type;
KV_EXPORT KvObject *_KvString_FormatterParser(KvObject *module, KvObject *str) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvString_FieldNameSplit(KvObject *module, KvObject *str) KV_NOEXCEPT;
// Module definition of the string helper module "_string" (multi-phase initialisation).
KV_EXPORT KvObject *KvInit__string(void) KV_NOEXCEPT;

KV_END_DECLS

#endif  // KV_INTERNAL_FORMAT_SPEC_H
