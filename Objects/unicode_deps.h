// Objects/unicode_deps.h: services of subsystems that have not landed yet (the codec
// registry), reached through KV_LATE_BOUND.
#pragma once

#include "internal/late_bound.h"
#include "object.h"

extern "C" {
KV_EXPORT KvObject *KvCodec_LookupError(const char *name) KV_NOEXCEPT;
}
