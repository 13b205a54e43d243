// Kavrel/compile_support.cpp: error locations, the recursion guard and small helpers
// that the compiler's passes share.

#include "compile_internal.h"

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/parser.h"
#include "internal/state.h"

namespace kv::compiler {

// Thin adapters through which the compiler's passes reach the runtime's error, stack and integer
// calls; apart from this one, each reports failure as -1 with an exception pending.
void attachSyntaxLocation(KvObject *filename, int line, int col, int endLine, int endCol) noexcept {
    _KvErr_AttachSyntaxLocation(filename, line, col, endLine, endCol);
}

int raiseSyntaxErrorV(KvObject *filename, KvSourceLocation loc, const char *format, va_list va) noexcept {
    KvObject *msg = KvUnicode_FromFormatV(format, va);
    // A failed format leaves its own exception pending, so -1 does not prove that a SyntaxError
    // was set.
    if (msg == nullptr) return -1;
    // Offset 0 becomes column 1, but a negative offset such as -1 passes unchanged, since adding
    // one would turn it into 0.
    int col = loc.col_offset < 0 ? loc.col_offset : loc.col_offset + 1;
    int endCol = loc.end_col_offset < 0 ? loc.end_col_offset : loc.end_col_offset + 1;
    _KvErr_SetSyntaxErrorAt(msg, filename, loc.lineno, col, loc.end_lineno, endCol);
    Kv_DECREF(msg);
    return -1;
}

int raiseSyntaxError(KvObject *filename, KvSourceLocation loc, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int r = raiseSyntaxErrorV(filename, loc, format, va);
    va_end(va);
    return r;
}

int recursionGuard() noexcept {
    return kv::stackGuard(_KvThreadState_GET(), " during compilation");
}

long long smallInt(KvObject *o) noexcept {
    if (!KvLong_Check(o)) {
        KvErr_SetString(KvExc_SystemError, "invalid symbol");
        return -1;
    }
    // A stored -1 also returns -1, so only a pending exception tells failure from that value.
    return KvLong_AsLongLong(o);
}

}  // namespace kv::compiler
