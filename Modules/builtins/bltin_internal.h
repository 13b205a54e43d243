// Modules/builtins/bltin_internal.h: the builtins module's functions, shared between its files.
// Each has the calling convention of its method-table row; all may run Kavrel code.
#pragma once

#include "Kavrel.h"

namespace kv::bltin {

// Iteration (bltin_iter.cpp).
KvObject *iter(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *next(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *all(KvObject *module, KvObject *iterable) noexcept;
KvObject *any(KvObject *module, KvObject *iterable) noexcept;
KvObject *sorted(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// Numbers and reductions (bltin_numeric.cpp).
KvObject *abs(KvObject *module, KvObject *number) noexcept;
KvObject *divmod(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *pow(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *round(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *bin(KvObject *module, KvObject *number) noexcept;
KvObject *oct(KvObject *module, KvObject *number) noexcept;
KvObject *hex(KvObject *module, KvObject *number) noexcept;
KvObject *chr(KvObject *module, KvObject *i) noexcept;
KvObject *ord(KvObject *module, KvObject *c) noexcept;
KvObject *sum(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *min(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *max(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

// Streams (bltin_io.cpp).
KvObject *print(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *input(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;

/// The sys attribute `name` (new reference), or null with RuntimeError "lost sys.<name>".
KvObject *sysAttr(const char *name) noexcept;

}  // namespace kv::bltin
