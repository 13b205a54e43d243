// Kavrel/import_impl.h: helpers shared by the import system's own files.
#pragma once

#include "Kavrel.h"
#include "internal/import.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv::imp {

/// An int option of the running configuration, or `fallback` when it cannot be read
/// (never leaves an error behind).
int configInt(const char *name, int fallback) noexcept;

/// The import function handed to the machinery: the saved `__import__`, else the one
/// in the interpreter's builtins, else None. Borrowed.
KvObject *importFunc(KvInterpreterState *interp) noexcept;

/// Calls `attr` of _frozen_importlib with the arguments; new reference or null.
KvObject *callImportlib(KvInterpreterState *interp, const char *attr, KvObject *const *args,
                        Kv_ssize_t nargs) noexcept;

/// 1 when the name (a str) is the exact ASCII text, 0 otherwise.
bool strEquals(KvObject *str, const char *text) noexcept;

/// Position of the first/last occurrence of `ch` in the str between [start, end), or -1.
Kv_ssize_t findChar(KvObject *str, Kv_UCS4 ch, Kv_ssize_t start, Kv_ssize_t end, bool reverse) noexcept;

/// Writes the text to the process's standard error stream (sys.stderr when it exists).
void writeStderr(const char *text) noexcept;

/// An id of the calling OS thread, for the import lock.
uint64_t currentThreadId() noexcept;

/// Initialises the frozen data tables from the build's side library on first use.
void ensureFrozenTables() noexcept;

/// The runtime's copy of the built-in module table (null before start-up).
const KvInittab *inittabCopy() noexcept;

/// Frees the extension cache (runtime finalisation).
void destroyExtensionCache() noexcept;

}  // namespace kv::imp
