// Parser/peg_internal.h: what the parser runtime's own files share: the services of other
// subsystems they call, and small helpers over the parser record.
#pragma once

#include "internal/parser.h"
#include "internal/ref.h"

// Services of other subsystems.
extern "C" {
KV_EXPORT int KvSys_Audit(const char *event, const char *format, ...) KV_NOEXCEPT;
KV_EXPORT KvObject *KvImport_ImportModuleAttrString(const char *module, const char *attr) KV_NOEXCEPT;
KV_EXPORT int KvErr_WarnExplicitObject(KvObject *category, KvObject *message, KvObject *filename, int lineno,
                                       KvObject *module, KvObject *registry) KV_NOEXCEPT;
KV_EXPORT FILE *Kv_fopen(KvObject *path, const char *mode) KV_NOEXCEPT;
KV_EXPORT int _Kv_ReachedRecursionLimitWithMargin(KvThreadState *tstate, int margin_count) KV_NOEXCEPT;
KV_EXPORT KvObject *KvComplex_FromDoubles(double real, double imag) KV_NOEXCEPT;
}

namespace kv::peg {

/// Hands a new reference to the arena: the object on success, null (reference dropped, error
/// set) on failure.
inline KvObject *toArena(KvPegParser *p, KvObject *obj) noexcept {
    if (!obj) return nullptr;
    if (_KvArena_AddKvObject(p->arena, obj) < 0) {
        Kv_DECREF(obj);
        return nullptr;
    }
    return obj;
}

/// Text of a token's bytes, or null when it has none.
inline const char *tokenText(const KvParserToken *t, Kv_ssize_t *len = nullptr) noexcept {
    if (!t || !t->bytes || !KvBytes_Check(t->bytes)) return nullptr;
    if (len) *len = KvBytes_GET_SIZE(t->bytes);
    return KvBytes_AS_STRING(t->bytes);
}

/// Index of t in the token array (searching back from mark), or -1.
inline int32_t tokenIndex(const KvPegParser *p, const KvParserToken *t) noexcept {
    for (int32_t i = p->mark - 1 < p->fill ? p->mark - 1 : p->fill - 1; i >= 0; i--)
        if (p->tokens[i] == t) return i;
    for (int32_t i = p->mark; i < p->fill; i++)
        if (p->tokens[i] == t) return i;
    return -1;
}

/// The memo entry of (tokens[index], key), or null.
inline KvMemoEntry *memoFind(const KvPegParser *p, int32_t index, int key) noexcept {
    KvParserToken *t = p->tokens[index];
    if (!(t->memo_keys & (uint64_t{1} << (static_cast<unsigned>(key) & 63)))) return nullptr;
    for (KvMemoEntry *m = t->memo; m; m = m->next)
        if (m->key == key) return m;
    return nullptr;
}

/// New str: held source line `lineno` without its newline, or null (nothing raised) when the
/// tokenizer does not hold that line.
KvObject *heldLine(KvPegParser *p, int lineno) noexcept;
/// Turns the tokenizer's error status into the exception it stands for. Returns -1.
int raiseTokenizerError(KvPegParser *p) noexcept;
/// Raises at token t; a token without a column takes the tokenizer's position.
void raiseAtToken(KvPegParser *p, KvObject *type, const KvParserToken *t, const char *format, va_list va) noexcept;
void raiseAtToken(KvPegParser *p, KvObject *type, const KvParserToken *t, const char *format, ...) noexcept;
/// The generated grammar entry, or null while the grammar is not in the library.
KvAstMod *runStartRule(KvPegParser *p) noexcept;

}  // namespace kv::peg
