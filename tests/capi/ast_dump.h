// tests/capi/ast_dump.h: renders a syntax tree as one line of compact, deterministic text so
// parser and tree-pass tests can compare whole trees with one string, e.g.
//   Module(body=[Expr(value=BinOp(left=Name(id='x', ctx=Load()), op=Add(), right=Constant(value=1)))])
//
// Every node kind and field comes from the rows of internal/ast_nodes.def, so a new node or
// field shows up here without an edit. Rules (chosen so the text stays short and stable):
//  - a node is `Kind(field=value, ...)`, fields in row order; an enumerator is `Name()`;
//  - identifiers, strings and constants print as their repr (`'x'`, `1`, `None`, `b'a'`);
//  - absent optional fields (null pointer, empty sequence, 0 enumerator or integer) are left
//    out; an absent *required* field prints as `<null>` so a broken tree is visible;
//  - a null element inside a sequence (the key of `**x` in a dict display) prints as `None`;
//  - with positions on, positioned nodes print `Kind@L:C-EL:EC(...)`.
//
// Use: kvtest::astDump(node) or kvtest::astDump(node, true) for any node pointer, and
// kvtest::astDumpSeq(seq) for a sequence field. Needs a live runtime for the reprs.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"

namespace kvtest {
namespace astdump {

/// Name of enumerator `value` (numbered from 1) of `enumeration`, or null when out of range.
inline const char *enumeratorName(const char *enumeration, int32_t value) {
    struct Row {
        const char *enumeration;
        const char *name;
    };
    static const Row rows[] = {
#define AST_ENUMERATOR(e, n) {#e, #n},
#include "internal/ast_nodes.def"
    };
    int32_t n = 0;
    for (const Row &r : rows)
        if (strcmp(r.enumeration, enumeration) == 0 && ++n == value) return r.name;
    return nullptr;
}

/// Appends the repr as UTF-8; a failing repr is shown, never left pending.
inline void appendRepr(std::string &out, KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    const char *s = r ? KvUnicode_AsUTF8(r) : nullptr;
    if (s) {
        out += s;
    } else {
        KvErr_Clear();
        out += "<repr failed>";
    }
    Kv_XDECREF(r);
}

class Dumper {
public:
    explicit Dumper(bool positions) : positions_(positions) {}
    std::string out;

    // One overload per node record; bodies generated from the rows below.
    void node(const KvAstMod *n);
    void node(const KvAstStmt *n);
    void node(const KvAstExpr *n);
    void node(const KvAstExceptHandler *n);
    void node(const KvAstPattern *n);
    void node(const KvAstTypeIgnore *n);
    void node(const KvAstTypeParam *n);
#define AST_RECORD(name, record, ctor, positions, ...) void node(const record *n);
#include "internal/ast_nodes.def"

    template <class T>
    void seq(const KvAstTypedSeq<T> *s) {
        out += '[';
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(s); ++i) {
            if (i) out += ", ";
            element(s->elements[i]);
        }
        out += ']';
    }

    // ---- field writers, named after the field type tokens of the rows ----
    void f_identifier(bool &first, const char *name, KvObject *v, bool req) { object(first, name, v, req); }
    void f_string(bool &first, const char *name, KvObject *v, bool req) { object(first, name, v, req); }
    void f_constant(bool &first, const char *name, KvObject *v, bool req) { object(first, name, v, req); }
    void f_int(bool &first, const char *name, int32_t v, bool req) {
        if (!v && !req) return;
        label(first, name);
        out += std::to_string(v);
    }
    void f_expr_context(bool &first, const char *name, int32_t v, bool req) { enumerator(first, name, "expr_context", v, req); }
    void f_boolop(bool &first, const char *name, int32_t v, bool req) { enumerator(first, name, "boolop", v, req); }
    void f_operator(bool &first, const char *name, int32_t v, bool req) { enumerator(first, name, "operator", v, req); }
    void f_unaryop(bool &first, const char *name, int32_t v, bool req) { enumerator(first, name, "unaryop", v, req); }
    void f_cmpop(bool &first, const char *name, int32_t v, bool req) { enumerator(first, name, "cmpop", v, req); }
    void f_cmpop_seq(bool &first, const char *name, const KvAstIntSeq *s, bool req) {
        if (!kvAstSeqLen(s) && !req) return;
        label(first, name);
        out += '[';
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(s); ++i) {
            if (i) out += ", ";
            enumeratorText("cmpop", s->elements[i]);
        }
        out += ']';
    }

#define KV_ASTDUMP_PTR_WRITER(token)                                                   \
    template <class T>                                                                 \
    void f_##token(bool &first, const char *name, const T *v, bool req) { child(first, name, v, req); } \
    template <class T>                                                                 \
    void f_##token##_seq(bool &first, const char *name, const KvAstTypedSeq<T> *s, bool req) { \
        if (!kvAstSeqLen(s) && !req) return;                                           \
        label(first, name);                                                            \
        seq(s);                                                                        \
    }
    KV_ASTDUMP_PTR_WRITER(mod)
    KV_ASTDUMP_PTR_WRITER(stmt)
    KV_ASTDUMP_PTR_WRITER(expr)
    KV_ASTDUMP_PTR_WRITER(excepthandler)
    KV_ASTDUMP_PTR_WRITER(pattern)
    KV_ASTDUMP_PTR_WRITER(type_ignore)
    KV_ASTDUMP_PTR_WRITER(type_param)
    KV_ASTDUMP_PTR_WRITER(comprehension)
    KV_ASTDUMP_PTR_WRITER(arguments)
    KV_ASTDUMP_PTR_WRITER(arg)
    KV_ASTDUMP_PTR_WRITER(keyword)
    KV_ASTDUMP_PTR_WRITER(alias)
    KV_ASTDUMP_PTR_WRITER(withitem)
    KV_ASTDUMP_PTR_WRITER(match_case)
#undef KV_ASTDUMP_PTR_WRITER
    void f_identifier_seq(bool &first, const char *name, const KvAstIdentifierSeq *s, bool req) {
        if (!kvAstSeqLen(s) && !req) return;
        label(first, name);
        seq(s);
    }

    // Opens `Kind(` with the position when asked; positioned records pass their four fields.
    void open(const char *kind) {
        out += kind;
        out += '(';
    }
    template <class R>
    void openAt(const char *kind, const R *n) {
        out += kind;
        if (positions_) {
            out += '@' + std::to_string(n->lineno) + ':' + std::to_string(n->col_offset) + '-' +
                   std::to_string(n->end_lineno) + ':' + std::to_string(n->end_col_offset);
        }
        out += '(';
    }

private:
    bool positions_;

    void label(bool &first, const char *name) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += '=';
    }
    void object(bool &first, const char *name, KvObject *v, bool req) {
        if (!v && !req) return;
        label(first, name);
        if (v) appendRepr(out, v);
        else out += "<null>";
    }
    void enumeratorText(const char *enumeration, int32_t v) {
        const char *n = enumeratorName(enumeration, v);
        if (n) {
            out += n;
            out += "()";
        } else {
            out += "<bad " + std::string(enumeration) + ' ' + std::to_string(v) + '>';
        }
    }
    void enumerator(bool &first, const char *name, const char *enumeration, int32_t v, bool req) {
        if (!v && !req) return;
        label(first, name);
        if (v) enumeratorText(enumeration, v);
        else out += "<null>";
    }
    template <class T>
    void child(bool &first, const char *name, const T *v, bool req) {
        if (!v && !req) return;
        label(first, name);
        if (v) node(v);
        else out += "<null>";
    }
    void element(KvObject *o) {
        if (o) appendRepr(out, o);
        else out += "None";
    }
    template <class T>
    void element(const T *n) {
        if (n) node(n);
        else out += "None";
    }
};

#define KV_ASTDUMP_REQ_REQ true
#define KV_ASTDUMP_REQ_OPT false
#define KV_ASTDUMP_REQ_NUM false
#define KV_ASTDUMP_REQ_OPTSEQ false
#define KV_ASTDUMP_FIELD(c, type, name, req) f_##type(first, #name, v_.name, KV_ASTDUMP_REQ_##req);
#define KV_ASTDUMP_OPEN_POS(Kind) openAt(#Kind, n)
#define KV_ASTDUMP_OPEN_NOPOS(Kind) open(#Kind)

// A kind's union member is named after the kind, so the fields read as n->v.Kind.field.
#define KV_ASTDUMP_CASE(category, Kind, ...)                                    \
    case KvAstKind_##Kind: {                                                    \
        KV_AST_CAT(KV_ASTDUMP_OPEN_, KV_AST_POS_##category)(Kind);              \
        [[maybe_unused]] const auto &v_ = n->v.Kind;                            \
        [[maybe_unused]] bool first = true;                                     \
        KV_AST_EACH(KV_ASTDUMP_FIELD, Kind __VA_OPT__(, ) __VA_ARGS__)          \
        out += ')';                                                             \
        return;                                                                 \
    }

#define AST_KIND_mod(Kind, ctor, ...) KV_ASTDUMP_CASE(mod, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstMod *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad mod kind " + std::to_string(n->kind) + '>';
}

#define AST_KIND_stmt(Kind, ctor, ...) KV_ASTDUMP_CASE(stmt, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstStmt *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad stmt kind " + std::to_string(n->kind) + '>';
}

#define AST_KIND_expr(Kind, ctor, ...) KV_ASTDUMP_CASE(expr, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstExpr *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad expr kind " + std::to_string(n->kind) + '>';
}

#define AST_KIND_excepthandler(Kind, ctor, ...) KV_ASTDUMP_CASE(excepthandler, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstExceptHandler *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad excepthandler kind " + std::to_string(n->kind) + '>';
}

#define AST_KIND_pattern(Kind, ctor, ...) KV_ASTDUMP_CASE(pattern, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstPattern *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad pattern kind " + std::to_string(n->kind) + '>';
}

#define AST_KIND_type_ignore(Kind, ctor, ...) KV_ASTDUMP_CASE(type_ignore, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstTypeIgnore *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad type_ignore kind " + std::to_string(n->kind) + '>';
}

#define AST_KIND_type_param(Kind, ctor, ...) KV_ASTDUMP_CASE(type_param, Kind __VA_OPT__(, ) __VA_ARGS__)
inline void Dumper::node(const KvAstTypeParam *n) {
    if (!n) {
        out += "None";
        return;
    }
    switch (n->kind) {
#include "internal/ast_nodes.def"
        default:
            break;
    }
    out += "<bad type_param kind " + std::to_string(n->kind) + '>';
}

// Single records: the record name is the node name (`arg`, `keyword`, ...).
#define AST_RECORD(name, record, ctor, positions, ...)                  \
    inline void Dumper::node(const record *n) {                         \
        if (!n) {                                                       \
            out += "None";                                              \
            return;                                                     \
        }                                                               \
        KV_ASTDUMP_OPEN_##positions(name);                              \
        [[maybe_unused]] const record &v_ = *n;                         \
        bool first = true;                                              \
        KV_AST_EACH(KV_ASTDUMP_FIELD, name, __VA_ARGS__)                \
        out += ')';                                                     \
    }
#include "internal/ast_nodes.def"

#undef KV_ASTDUMP_CASE
#undef KV_ASTDUMP_OPEN_POS
#undef KV_ASTDUMP_OPEN_NOPOS
#undef KV_ASTDUMP_FIELD
#undef KV_ASTDUMP_REQ_REQ
#undef KV_ASTDUMP_REQ_OPT
#undef KV_ASTDUMP_REQ_NUM
#undef KV_ASTDUMP_REQ_OPTSEQ

}  // namespace astdump

/// The tree under `node` (any node record pointer; null gives "None") as one line.
template <class T>
inline std::string astDump(const T *node, bool positions = false) {
    astdump::Dumper d(positions);
    d.node(node);
    return d.out;
}

/// A sequence field, e.g. a module body, as `[a, b]` (astDump of a sequence does the same).
template <class T>
inline std::string astDumpSeq(const KvAstTypedSeq<T> *seq, bool positions = false) {
    astdump::Dumper d(positions);
    d.seq(seq);
    return d.out;
}
template <class T>
inline std::string astDump(const KvAstTypedSeq<T> *seq, bool positions = false) {
    return astDumpSeq(seq, positions);
}

}  // namespace kvtest
