// Include/internal/late_bound.h: calls into subsystems that are not in the library yet.
// Such a service is found by name on first use and its caller tests the result for null;
// a direct reference would keep the library from linking until the service exists. When
// the service lands, the look-up gives way to a plain call.
#pragma once

namespace kv {

/// The library's own export of that name (also when an embedder loaded it privately),
/// or null while nobody defines it. Never raises.
void *lateBound(const char *name) noexcept;

}  // namespace kv

/// Pointer to the declared function or object `sym`, looked up once; null while missing.
#define KV_LATE_BOUND(sym) \
    ([]() noexcept { \
        static const auto fn_ = reinterpret_cast<decltype(&::sym)>(::kv::lateBound(#sym)); \
        return fn_; \
    }())
