// Include/internal/code_check.h: the check a code object read from outside the process
// (a bytecode cache, marshalled data) passes before it may run. The evaluation loop trusts
// its code: it indexes the tables, the frame slots and the value stack with the instructions'
// arguments unchecked, so one altered byte could otherwise make it read or write anywhere.
#pragma once

#include "internal/code.h"

KV_BEGIN_DECLS

/// 0 when the record's instructions only name entries of its tables, jump to instruction
/// starts, never leave the code and keep the value stack within 0..stacksize on every
/// path, and the exception table's entries lie within the code and the stack; else -1 with
/// ValueError ("bad code object: ..."). The record is assumed to have passed
/// _KvCode_CheckConstructorArgs.
KV_EXPORT int _KvCode_CheckBytecode(const KvCodeBuildRecord *rec) KV_NOEXCEPT;

KV_END_DECLS
