// Modules/_csv/csv_internal.h: the pieces of the _csv module shared by its files: the module
// state, the dialect record the reader and writer read directly, and the type makers.
#pragma once

#include <cstdint>

#include "Kavrel.h"

namespace kv::csvmod {

struct CsvModuleState {
    KvObject *error_type;          // _csv.Error
    KvObject *dialect_registry;    // name -> dialect; also the attribute _dialects
    KvTypeObject *dialect_cls;
    KvTypeObject *reader_cls;
    KvTypeObject *writer_cls;
    Kv_ssize_t field_char_limit;
    KvObject *write_name;          // interned "write"
};

enum QuoteStyle : int32_t {
    QUOTE_MINIMAL = 0,
    QUOTE_ALL = 1,
    QUOTE_NONNUMERIC = 2,
    QUOTE_NONE = 3,
    QUOTE_STRINGS = 4,
    QUOTE_NOTNULL = 5,
};

/// No character: an unset quotechar or escapechar.
inline constexpr Kv_UCS4 kCharUnset = 0xFFFFFFFFu;

struct CsvDialectObject {
    KvObject ob_base;
    uint8_t doublequote;
    uint8_t skipinitialspace;
    uint8_t strict;
    int32_t quoting;
    Kv_UCS4 delimiter;
    Kv_UCS4 quotechar;
    Kv_UCS4 escapechar;
    KvObject *lineterminator;
    uint8_t needs_quote_ascii[16];   // bit set: the ASCII character is special to the writer
    uint8_t needs_quote_nonascii;    // some special character is 128 or above
};

inline CsvDialectObject *asDialect(KvObject *op) noexcept { return reinterpret_cast<CsvDialectObject *>(op); }

extern KvModuleDef csvModuleDef;

CsvModuleState *stateOfModule(KvObject *module) noexcept;
/// The state reached through a type of the module; null with an error set.
CsvModuleState *stateOfType(KvTypeObject *type, const char *who) noexcept;

/// Calls the dialect type with the optional dialect argument and the caller's keywords.
KvObject *makeDialect(CsvModuleState *st, KvObject *dialect, KvObject *kwargs) noexcept;

KvTypeObject *makeDialectType(KvObject *module) noexcept;
KvTypeObject *makeReaderType(KvObject *module) noexcept;
KvTypeObject *makeWriterType(KvObject *module) noexcept;

KvObject *csvReader(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;
KvObject *csvWriter(KvObject *module, KvObject *args, KvObject *kwargs) noexcept;

}  // namespace kv::csvmod
