// Objects/unicode_deps.h: the codec registry's service the text object calls.
#pragma once

#include "object.h"

extern "C" {
KV_EXPORT KvObject *KvCodec_LookupError(const char *name) KV_NOEXCEPT;
}
