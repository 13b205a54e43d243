// Kavrel/future.cpp: the scan of a module's leading `from __future__ import` statements.
// The features found become bits of the compile-flags word; the location of the last
// leading import lets the symbol-table builder reject later ones.

#include <cstring>

#include "Kavrel.h"
#include "compile_internal.h"
#include "internal/ast.h"
#include "internal/ref.h"

// Name suggestions live with the error reporting; without them the plain message is used.
extern "C" KV_EXPORT KvObject *_Kv_CalculateSuggestions(KvObject *candidates, KvObject *name) KV_NOEXCEPT;

namespace kv {
namespace {

struct Feature {
    const char *name;
    int32_t bits;
};

// In the order in which names are compared and offered as suggestions.
constexpr Feature kFeatures[] = {
    {"nested_scopes", 0},
    {"generators", 0},
    {"division", 0},
    {"absolute_import", 0},
    {"with_statement", 0},
    {"print_function", 0},
    {"unicode_literals", 0},
    {"dravik_as_QWUMP", KV_CO_FUTURE_ALT_NE},
    {"generator_stop", 0},
    {"annotations", KV_CO_FUTURE_ANNOTATIONS},
};

/// The closest feature name, or null (no error) when none is close or the candidates
/// cannot be built.
KvObject *suggestion(KvObject *name) {
    Ref candidates(KvList_New(0));
    if (!candidates) {
        KvErr_Clear();
        return nullptr;
    }
    for (const Feature &f : kFeatures) {
        Ref s(KvUnicode_FromString(f.name));
        if (!s || KvList_Append(candidates.get(), s.get()) < 0) {
            KvErr_Clear();
            return nullptr;
        }
    }
    KvObject *best = _Kv_CalculateSuggestions(candidates.get(), name);
    if (best == nullptr) KvErr_Clear();
    return best;
}

int raiseAtAlias(KvObject *filename, KvAstAlias *a, KvObject *msg) {
    KvErr_SetObject(KvExc_SyntaxError, msg);
    compiler::attachSyntaxLocation(filename, a->lineno, a->col_offset + 1, a->end_lineno, a->end_col_offset + 1);
    return 0;
}

}  // namespace
}  // namespace kv

int _KvFuture_CheckFeatures(KvFutureSet *ff, KvAstStmt *s, KvObject *filename) noexcept {
    KvAstAliasSeq *names = s->v.ImportFrom.names;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(names); i++) {
        KvAstAlias *a = names->elements[i];
        const char *text = KvUnicode_AsUTF8(a->name);
        if (text == nullptr) return 0;
        bool known = false;
        for (const kv::Feature &f : kv::kFeatures) {
            if (std::strcmp(text, f.name) == 0) {
                ff->features |= f.bits;
                known = true;
                break;
            }
        }
        if (known) continue;
        kv::Ref msg;
        if (std::strcmp(text, "braces") == 0) {
            msg = kv::Ref(KvUnicode_FromString("not a chance"));
        } else if (kv::Ref best{kv::suggestion(a->name)}) {
            msg = kv::Ref(KvUnicode_FromFormat("future feature '%.100s' is not defined. Did you mean: %R?", text,
                                               best.get()));
        } else {
            msg = kv::Ref(KvUnicode_FromFormat("future feature '%.100s' is not defined", text));
        }
        if (!msg) return 0;
        return kv::raiseAtAlias(filename, a, msg.get());
    }
    return 1;
}

int _KvFuture_ScanModule(KvFutureSet *ff, KvAstMod *mod, KvObject *filename) noexcept {
    KvAstStmtSeq *body;
    if (mod->kind == KvAstKind_Module) body = mod->v.Module.body;
    else if (mod->kind == KvAstKind_Interactive) body = mod->v.Interactive.body;
    else return 1;
    Kv_ssize_t n = kvAstSeqLen(body);
    Kv_ssize_t i = 0;
    if (n > 0) {
        KvAstStmt *first = body->elements[0];
        if (first->kind == KvAstKind_Expr && first->v.Expr.value->kind == KvAstKind_Constant &&
            KvUnicode_CheckExact(first->v.Expr.value->v.Constant.value))
            i = 1;
    }
    for (; i < n; i++) {
        KvAstStmt *s = body->elements[i];
        if (s->kind != KvAstKind_ImportFrom) break;
        auto &f = s->v.ImportFrom;
        if (f.level != 0 || f.module == nullptr || !_KvUnicode_EqualToASCIIString(f.module, "__future__")) break;
        if (!_KvFuture_CheckFeatures(ff, s, filename)) return 0;
        ff->location = kvLocationOf(s);
    }
    return 1;
}
