// Objects/unicode_identifier.cpp: identifier scanning over the character database, shared
// by class creation (__slots__ names) and str.isidentifier.

#include "Kavrel.h"
#include "internal/unicode_ctype.h"

extern "C" {

Kv_ssize_t _KvUnicode_ScanIdentifier(KvObject *str) noexcept {
    Kv_ssize_t n = KvUnicode_GET_LENGTH(str);
    if (n == 0) return 0;
    Kv_UCS4 first = KvUnicode_READ_CHAR(str, 0);
    if (first != '_' && !(kvCharProps(first)->flags & CP_XID_START)) return 0;
    Kv_ssize_t i = 1;
    while (i < n && (kvCharProps(KvUnicode_READ_CHAR(str, i))->flags & CP_XID_CONTINUE)) i++;
    return i;
}

int KvUnicode_IsIdentifier(KvObject *str) noexcept {
    Kv_ssize_t n = _KvUnicode_ScanIdentifier(str);
    return n != 0 && n == KvUnicode_GET_LENGTH(str);
}

}  // extern "C"
