// Include/internal/abstract.h: runtime-internal parts of the generic object operations:
// the static type registry and its start-up step, the constants table, comparison tables.
#pragma once

#include "object.h"
#include "tolvane/initconfig.h"

struct KvInterpreterState;

namespace kv {

/// Number of slots of the static type registry.
inline constexpr int kStaticTypeRegistrySize = 120;

/// The registry in start-up order; a slot whose type has not been written yet is null
/// and skipped. Read-only after load.
KvTypeObject *const *staticTypeRegistry() noexcept;

/// The reflected operator of each comparison code (a < b is b > a).
inline constexpr int kSwappedOp[6] = {4, 5, 2, 3, 0, 1};
/// The operator symbols of each comparison code, for messages.
inline constexpr const char *kOpSymbol[6] = {"<", "<=", "==", "!=", ">", ">="};

}  // namespace kv

extern "C" {
/// Readies every registry type for the interpreter (in slot order) and caches the base
/// object's __reduce__. Called once per interpreter during core start-up, before the
/// int, str, float-info and exception types.
KV_EXPORT KvStatus _KvTypes_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// Tears the registry types down for the interpreter, last slot first; for the main
/// interpreter fully (not ready, no version tag), so a later start-up readies them afresh.
/// Types the interpreter never registered are skipped.
KV_EXPORT void _KvTypes_FiniTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// Fills constants 5..9 (0, 1, "", b"", ()) from the runtime's static objects. Main
/// interpreter, after small ints, text, bytes and tuples exist. 0, or -1 with the error set.
/// (Kv_GetConstant also fills a missing slot on first use.)
KV_EXPORT int _Kv_InitConstants(void) KV_NOEXCEPT;
}

namespace kv {
/// The base object's __reduce__ as found when the interpreter's types were readied
/// (borrowed), or null.
KvObject *objectReduce(KvInterpreterState *interp) noexcept;
}  // namespace kv
