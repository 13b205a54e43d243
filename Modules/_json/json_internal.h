// Modules/_json/json_internal.h: the pieces of the _json module shared by its files.
#pragma once

#include "Kavrel.h"

namespace kv::jsonmod {

KvTypeObject *makeScannerType() noexcept;
KvTypeObject *makeEncoderType() noexcept;

KvObject *scanstring(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *encodeBasestringAscii(KvObject *module, KvObject *str) noexcept;
KvObject *encodeBasestring(KvObject *module, KvObject *str) noexcept;

}  // namespace kv::jsonmod
