// Kavrel/ast_objects.cpp: the node classes of the `_ast` module. The classes are made once
// per interpreter, on first use, by calling the metaclass with names, fields and docstrings
// taken from the node table; the base class AST gives every node its constructor (fields by
// position or keyword, defaults for optional and list fields), repr, __reduce__ and
// __replace__.

#include "internal/ast_objects.h"

#include <string>
#include <vector>

#include "internal/lock.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typing.h"

namespace kv::ast {

// ---- the node table, from the rows ----

#define KV_ASTT_identifier T::identifier, false
// Each KV_ASTT_ macro turns a type word from the rows into two initializers, the T value and
// whether the field is a sequence. They fill two neighbouring members of Field, so the order of
// the pair matters. A type word without a macro here fails to compile.
#define KV_ASTT_string T::string, false
#define KV_ASTT_constant T::constant, false
// The T value ends in an underscore because int is a C++ keyword; the name shown to programs comes
// from kCategories, where it is "int".
#define KV_ASTT_int T::int_, false
#define KV_ASTT_expr_context T::expr_context, false
#define KV_ASTT_boolop T::boolop, false
#define KV_ASTT_operator T::operator_, false
#define KV_ASTT_unaryop T::unaryop, false
#define KV_ASTT_cmpop T::cmpop, false
#define KV_ASTT_mod T::mod, false
#define KV_ASTT_stmt T::stmt, false
#define KV_ASTT_expr T::expr, false
#define KV_ASTT_excepthandler T::excepthandler, false
#define KV_ASTT_pattern T::pattern, false
#define KV_ASTT_type_ignore T::type_ignore, false
#define KV_ASTT_type_param T::type_param, false
#define KV_ASTT_comprehension T::comprehension, false
#define KV_ASTT_arguments T::arguments, false
#define KV_ASTT_arg T::arg, false
#define KV_ASTT_keyword T::keyword, false
#define KV_ASTT_alias T::alias, false
#define KV_ASTT_withitem T::withitem, false
#define KV_ASTT_match_case T::match_case, false
// The _seq words name the element type and set the flag to true: expr_seq becomes T::expr, true.
#define KV_ASTT_identifier_seq T::identifier, true
#define KV_ASTT_cmpop_seq T::cmpop, true
#define KV_ASTT_stmt_seq T::stmt, true
#define KV_ASTT_expr_seq T::expr, true
#define KV_ASTT_excepthandler_seq T::excepthandler, true
#define KV_ASTT_pattern_seq T::pattern, true
#define KV_ASTT_type_ignore_seq T::type_ignore, true
#define KV_ASTT_type_param_seq T::type_param, true
#define KV_ASTT_comprehension_seq T::comprehension, true
#define KV_ASTT_arg_seq T::arg, true
#define KV_ASTT_keyword_seq T::keyword, true
#define KV_ASTT_alias_seq T::alias, true
#define KV_ASTT_withitem_seq T::withitem, true
#define KV_ASTT_match_case_seq T::match_case, true

// The extra macro pass is needed because KV_AST_UNPAREN c yields two arguments, record and kind.
// They must be expanded before KV_ASTF_KOFF, which takes three parameters, is looked at.
#define KV_ASTF_APPLY(M, ...) M(__VA_ARGS__)
// Fields of a sum's alternative live inside the node's union v, in the member named after the
// kind, so the offset is counted from the start of the whole node.
#define KV_ASTF_KOFF(Rec, Kind, name) offsetof(Rec, v.Kind.name)
// Offsets are stored in 16 bits, and the cast would silently cut a larger one, so node records
// must stay below 65536 bytes.
#define KV_ASTF_KIND(c, type, name, req) \
    Field{#name, KV_ASTT_##type, Card::req, static_cast<uint16_t>(KV_ASTF_APPLY(KV_ASTF_KOFF, KV_AST_UNPAREN c, name))},
// A record has no union: its fields are direct members, and c is the record type itself instead of
// a parenthesized pair.
#define KV_ASTF_RECORD(c, type, name, req) Field{#name, KV_ASTT_##type, Card::req, static_cast<uint16_t>(offsetof(c, name))},

// __VA_OPT__ drops the comma for a kind without fields, which would otherwise pass an empty
// argument to KV_AST_EACH.
#define AST_KIND(category, K, ctor, ...)                                                  \
    Kind{T::category, #K, KvAstKind_##K, KV_AST_NARGS(__VA_ARGS__),                       \
         {KV_AST_EACH(KV_ASTF_KIND, (KV_AST_REC_##category, K) __VA_OPT__(, ) __VA_ARGS__)}},
// Records get kind 0. kindRow(type, 0) finds them by it and categoryDoc skips them by it, so an
// alternative of a sum must not use 0.
#define AST_RECORD(name, record, ctor, positions, ...) \
    Kind{T::name, #name, 0, KV_AST_NARGS(__VA_ARGS__), {KV_AST_EACH(KV_ASTF_RECORD, record, __VA_ARGS__)}},
// The index of an entry here is the "row" used throughout: kindClass and fieldNames in the state
// are laid out by it. The array follows the order of the rows in the .def file.
const Kind kKinds[] = {
#include "internal/ast_nodes.def"
};
const int kKindCount = static_cast<int>(std::size(kKinds));

// Keeps the type and throws away the sequence flag, as an enumerator needs the first half of the
// KV_ASTT_ pair alone. KV_ASTE_APPLY makes sure the pair is split into two arguments first.
#define KV_ASTE_TYPE(t, seq) t
#define KV_ASTE_APPLY(M, ...) M(__VA_ARGS__)
#define AST_ENUMERATOR(enumeration, name) Enumerator{KV_ASTE_APPLY(KV_ASTE_TYPE, KV_ASTT_##enumeration), #name, KvAst_##name},
// Parallel to enumClass and enumSingleton in the state: the same index gives the name and value
// here and the class and shared instance there.
const Enumerator kEnumerators[] = {
#include "internal/ast_nodes.def"
};
const int kEnumeratorCount = static_cast<int>(std::size(kEnumerators));

#define KV_AST_ENUM(cat) Category{T::cat, #cat, Category::Enumeration, false, 0, 0}

// Products without positions have no `lineno` member: offsetof is only named when `pos`.
template <class Rec>
constexpr uint16_t linenoOffset() {
    return static_cast<uint16_t>(offsetof(Rec, lineno));
}

// Indexed by the numeric value of T: initTypes and moduleExec read kCategories[t] and cast the
// same t back to T. The entries must therefore stand in the order of the enumeration. Where the
// positions flag is false, the last number is 0 and is no real offset.
const Category kCategories[kTypeCount] = {
    Category{T::identifier, "identifier", Category::Enumeration, false, 0, 0},
    Category{T::string, "string", Category::Enumeration, false, 0, 0},
    Category{T::constant, "constant", Category::Enumeration, false, 0, 0},
    Category{T::int_, "int", Category::Enumeration, false, 0, 0},
    Category{T::mod, "mod", Category::Sum, false, sizeof(KvAstMod), 0},
    Category{T::stmt, "stmt", Category::Sum, true, sizeof(KvAstStmt), linenoOffset<KvAstStmt>()},
    Category{T::expr, "expr", Category::Sum, true, sizeof(KvAstExpr), linenoOffset<KvAstExpr>()},
    KV_AST_ENUM(expr_context),
    KV_AST_ENUM(boolop),
    Category{T::operator_, "operator", Category::Enumeration, false, 0, 0},
    KV_AST_ENUM(unaryop),
    KV_AST_ENUM(cmpop),
    Category{T::comprehension, "comprehension", Category::Product, false, sizeof(KvAstComprehension), 0},
    Category{T::excepthandler, "excepthandler", Category::Sum, true, sizeof(KvAstExceptHandler),
             linenoOffset<KvAstExceptHandler>()},
    Category{T::arguments, "arguments", Category::Product, false, sizeof(KvAstArguments), 0},
    Category{T::arg, "arg", Category::Product, true, sizeof(KvAstArg), linenoOffset<KvAstArg>()},
    Category{T::keyword, "keyword", Category::Product, true, sizeof(KvAstKeyword), linenoOffset<KvAstKeyword>()},
    Category{T::alias, "alias", Category::Product, true, sizeof(KvAstAlias), linenoOffset<KvAstAlias>()},
    Category{T::withitem, "withitem", Category::Product, false, sizeof(KvAstWithItem), 0},
    Category{T::match_case, "match_case", Category::Product, false, sizeof(KvAstMatchCase), 0},
    Category{T::pattern, "pattern", Category::Sum, true, sizeof(KvAstPattern), linenoOffset<KvAstPattern>()},
    Category{T::type_ignore, "type_ignore", Category::Sum, false, sizeof(KvAstTypeIgnore), 0},
    Category{T::type_param, "type_param", Category::Sum, true, sizeof(KvAstTypeParam), linenoOffset<KvAstTypeParam>()},
};
#undef KV_AST_ENUM

#undef KV_AST_ENUM

// Linear search for the row of a category and kind. A product type is looked up with kind 0. The
// result is -1 when nothing matches, so a caller must test it before indexing kKinds.
int kindRow(T category, int32_t kind) noexcept {
    for (int i = 0; i < kKindCount; ++i)
        if (kKinds[i].category == category && kKinds[i].kind == kind) return i;
    return -1;
}

namespace {

constexpr int kNodeCategoryFirst = kFirstNodeType;

/// The signature text of a field's type: "expr", "expr?", "expr*", "expr?*", "int?".
std::string typeText(const Field &f) {
    std::string s = category(f.type).name;
    // Sequences return here, so the "?" for an optional value below is never added to one; in "?*"
    // the mark comes from OPTSEQ.
    if (f.seq) return s + (f.card == Card::OPTSEQ ? "?*" : "*");
    if (f.card == Card::OPT) s += "?";
    return s;
}

// Builds the docstring of one class. A kind K with a required expr a and an optional int b gives
// "K(expr a, int? b)"; a kind without fields gives the bare name, with no parentheses.
std::string signature(const Kind &k) {
    if (k.nfields == 0) return k.name;
    std::string s = std::string(k.name) + "(";
    for (int i = 0; i < k.nfields; ++i) {
        if (i) s += ", ";
        s += typeText(k.fields[i]) + " " + k.fields[i].name;
    }
    return s + ")";
}

/// "name = A | B" on one line when no alternative has fields or there is only one;
/// otherwise each later alternative on its own line under the first.
std::string categoryDoc(T cat) {
    std::string name = category(cat).name;
    std::vector<std::string> alts;
    bool anyFields = false;
    // Alternatives can come from either table: a sum finds its kinds here, an enumeration finds
    // its names in the next loop. The test for kind 0 leaves out record rows.
    for (int i = 0; i < kKindCount; ++i)
        if (kKinds[i].category == cat && kKinds[i].kind != 0) {
            alts.push_back(signature(kKinds[i]));
            anyFields = anyFields || kKinds[i].nfields > 0;
        }
    for (int i = 0; i < kEnumeratorCount; ++i)
        if (kEnumerators[i].enumeration == cat) alts.push_back(kEnumerators[i].name);
    // The indent puts each later bar under the equals sign: for "stmt" it is 4 + 1 = 5 spaces, and
    // the "=" of "stmt = " also stands at column 5 counting from 0.
    std::string sep = (!anyFields || alts.size() == 1) ? " | " : "\n" + std::string(name.size() + 1, ' ') + "| ";
    std::string s = name + " = ";
    for (size_t i = 0; i < alts.size(); ++i) s += (i ? sep : "") + alts[i];
    return s;
}

// Picks the categories whose classes carry None for end_lineno and end_col_offset. Pattern and
// type_param have positions too but are not listed, so reading an end position that was never set
// on such a node finds no class default.
bool hasEndDefaults(T cat) noexcept {
    return cat == T::stmt || cat == T::expr || cat == T::excepthandler || cat == T::arg || cat == T::keyword ||
           cat == T::alias;
}

// ---- making the classes ----

int setAttr(KvObject *obj, const char *name, KvObject *value) noexcept {
    return KvObject_SetAttrString(obj, name, value);
}

// Returns a new reference to the class, or null with an exception set. The class is made by
// calling type(name, (base,), dict), so the attributes in the dict are in place from the start and
// everything else is inherited from base.
KvObject *makeClass(KvAstState *st, const char *name, KvObject *base, KvObject *fields, const std::string &doc) noexcept {
    Ref dict(KvDict_New());
    Ref docObj(KvUnicode_FromStringAndSize(doc.data(), static_cast<Kv_ssize_t>(doc.size())));
    Ref module(KvUnicode_InternFromString("ast"));
    if (!dict || !docObj || !module) return nullptr;
    // The same tuple serves as _fields and __match_args__, so positional patterns follow the order
    // of the constructor's positional arguments.
    if (KvDict_SetItem(dict.get(), st->fieldsName, fields) < 0 ||
        KvDict_SetItem(dict.get(), st->matchArgsName, fields) < 0 ||
        KvDict_SetItemString(dict.get(), "__module__", module.get()) < 0 ||
        KvDict_SetItemString(dict.get(), "__doc__", docObj.get()) < 0)
        return nullptr;
    return KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvType_Type), "s(O)O", name, base, dict.get());
}

// Returns a new tuple of the interned field names of a row. KvTuple_SET_ITEM takes over a
// reference, hence the Kv_NewRef for each name, which the state goes on holding.
KvObject *fieldTuple(KvAstState *st, int row) noexcept {
    const Kind &k = kKinds[row];
    Ref t(KvTuple_New(k.nfields));
    if (!t) return nullptr;
    for (int i = 0; i < k.nfields; ++i) KvTuple_SET_ITEM(t.get(), i, Kv_NewRef(fieldName(st, row, i)));
    return t.release();
}

// Puts None on the class for each optional field that is not a sequence, so a node that leaves it
// out still reads as None. Sequences get no class default, since one list on the class would be
// shared by all nodes; astInit makes a fresh list for each node.
int setOptionalDefaults(KvObject *cls, const Kind &k) noexcept {
    for (int i = 0; i < k.nfields; ++i)
        if (!k.fields[i].seq && k.fields[i].card == Card::OPT && setAttr(cls, k.fields[i].name, Kv_None) < 0) return -1;
    return 0;
}

// Called for category classes; the classes of their alternatives inherit _attributes from them.
// Without positions the tuple is empty but still set.
int setAttributes(KvAstState *st, KvObject *cls, bool positions) noexcept {
    Ref attrs = positions ? Ref(KvTuple_Pack(4, st->lineno, st->col_offset, st->end_lineno, st->end_col_offset))
                          : Ref(KvTuple_New(0));
    if (!attrs) return -1;
    return KvObject_SetAttr(cls, st->attributesName, attrs.get());
}

/// The class a field type names in `_field_types`.
KvObject *leafOrClass(KvAstState *st, T t) noexcept {
    // The result is borrowed, from a static type or from the state. In the default branch the
    // category class must already exist, so this may not run before the class loop of initTypes is
    // done.
    switch (t) {
    case T::identifier:
    case T::string:
        return reinterpret_cast<KvObject *>(&KvUnicode_Type);
    case T::int_:
        return reinterpret_cast<KvObject *>(&KvLong_Type);
    case T::constant:
        return reinterpret_cast<KvObject *>(&KvBaseObject_Type);
    default:
        return st->categoryClass[static_cast<int>(t)];
    }
}

// Returns a new reference on each path. astInit later tells the three shapes apart by their type:
// list[X] means default to an empty list, X | None means leave to the class default, and a plain
// class means required, except for expr_context.
KvObject *fieldType(KvAstState *st, const Field &f) noexcept {
    KvObject *base = leafOrClass(st, f.type);
    if (f.seq) return Kv_GenericAlias(reinterpret_cast<KvObject *>(&KvList_Type), base);
    if (f.card != Card::OPT) return Kv_NewRef(base);
    return _Kv_union_type_or(base, Kv_None);  // X | None
}

// With row -1 the dict stays empty, which is what the enumerator classes get. One dict object is
// stored under both _field_types and __annotations__, so a change made through one name shows
// under the other.
int addAnnotations(KvAstState *st, KvObject *cls, int row) noexcept {
    Ref types(KvDict_New());
    if (!types) return -1;
    const Kind *k = row >= 0 ? &kKinds[row] : nullptr;
    for (int i = 0; k && i < k->nfields; ++i) {
        Ref t(fieldType(st, k->fields[i]));
        if (!t || KvDict_SetItem(types.get(), fieldName(st, row, i), t.get()) < 0) return -1;
    }
    if (KvObject_SetAttr(cls, st->fieldTypesName, types.get()) < 0) return -1;
    return setAttr(cls, "__annotations__", types.get());
}

// The string is made immortal, so the state may keep the pointer without ever releasing it.
// Returns null with an exception set on failure.
KvObject *intern(const char *text) noexcept {
    KvObject *s = KvUnicode_FromString(text);
    if (s) KvUnicode_InternImmortal(&s);
    return s;
}

void releaseState(KvAstState *st) noexcept;

int initTypes(KvAstState *st) noexcept;

}  // namespace

}  // namespace kv::ast

// ---- the base class ----

namespace kv::ast {
namespace {

KvAstState *state() noexcept { return _KvAST_GetState(); }

/// Formats the missing names in field order: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
KvObject *formatMissing(KvObject *fields, KvObject *missing) noexcept {
    // `total` stays fixed and chooses between the two-name and the longer form; `left` counts down
    // and tells when the last name is reached.
    Kv_ssize_t total = KvSet_Size(missing);
    Kv_ssize_t left = total;
    Ref out(KvUnicode_FromString(""));
    Kv_ssize_t n = KvSequence_Size(fields);
    if (!out || n < 0) return nullptr;
    // Walks the fields and not the set, because a set has no dependable order. A name that
    // `fields` lists is taken once it is found in `missing`, and the loop ends early when none are
    // left.
    for (Kv_ssize_t i = 0; i < n && left > 0; ++i) {
        Ref name(KvSequence_GetItem(fields, i));
        if (!name) return nullptr;
        int has = KvSet_Contains(missing, name.get());
        if (has < 0) return nullptr;
        if (!has) continue;
        // For a, b, c the value of left runs 3, 2, 1 and the pieces are "'a', ", "'b', and " and
        // "'c'". For two names total is 2, so the first piece is "'a' and ", without a comma.
        const char *pattern = left == 1 ? "'%U'" : (total == 2 ? "'%U' and " : (left == 2 ? "'%U', and " : "'%U', "));
        Ref piece(KvUnicode_FromFormat(pattern, name.get()));
        if (!piece) return nullptr;
        out.reset(KvUnicode_Concat(out.get(), piece.get()));
        if (!out) return nullptr;
        --left;
    }
    return out.release();
}

// Stores positional arguments, then keywords, striking each field it fills from `remaining`;
// whatever is left there is given a default or reported as missing. Attributes set before a
// failure stay on the object. Returns 0, or -1 with an exception set.
int astInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvAstState *st = state();
    if (!st) return -1;
    KvObject *cls = reinterpret_cast<KvObject *>(KV_TYPE(self));
    // Looks for the exact class, so a subclass that a program derives from an abstract class is
    // not warned about.
    int abstract = KvSet_Contains(st->abstractClasses, cls);
    if (abstract < 0) return -1;
    // A warning filter may turn the warning into an exception, in which case construction stops
    // here.
    if (abstract &&
        KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                         "Instantiating abstract AST node class %T is deprecated. This will become an error in Kavrel 3.20",
                         self) < 0)
        return -1;
    Ref fields(KvObject_GetAttr(cls, st->fieldsName));
    if (!fields) return -1;
    Kv_ssize_t nfields = KvSequence_Size(fields.get());
    if (nfields < 0) return -1;
    // Starts as the set of all field names; its size at the end decides whether defaults are
    // needed at all.
    Ref remaining(KvSet_New(fields.get()));
    if (!remaining) return -1;
    Kv_ssize_t nargs = args ? KvTuple_GET_SIZE(args) : 0;
    if (nargs > nfields) {
        KvErr_Format(KvExc_TypeError, "%T constructor takes at most %zd positional argument%s", self, nfields,
                     nfields == 1 ? "" : "s");
        return -1;
    }
    // The number of arguments was checked against nfields above, so index i is within the fields.
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        Ref name(KvSequence_GetItem(fields.get(), i));
        if (!name || KvObject_SetAttr(self, name.get(), KvTuple_GET_ITEM(args, i)) < 0 ||
            KvSet_Discard(remaining.get(), name.get()) < 0)
            return -1;
    }
    if (kwds) {
        // Fetched on the first keyword that is not a field, so a call that names fields alone does
        // not pay for the lookup.
        Ref attributes;
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(kwds, &pos, &key, &value)) {
            // KvDict_Next merely lends the key and value, while setting an attribute may run
            // program code that drops them; k and v hold both for this turn of the loop.
            Ref k = Ref::borrow(key), v = Ref::borrow(value);
            int isField = KvSequence_Contains(fields.get(), key);
            if (isField < 0) return -1;
            if (isField) {
                // A return of 0 means the name was no longer in the set, so a positional argument
                // has filled it. With fields (a, b), a call K(1, a=2) strikes a in the first loop,
                // finds it gone here and raises TypeError.
                int removed = KvSet_Discard(remaining.get(), key);
                if (removed < 0) return -1;
                if (!removed) {
                    KvErr_Format(KvExc_TypeError, "%T got multiple values for argument %R", self, key);
                    return -1;
                }
            } else {
                if (!attributes) {
                    attributes.reset(KvObject_GetAttr(cls, st->attributesName));
                    if (!attributes) return -1;
                }
                // Position names such as lineno are accepted through _attributes. They are not
                // part of `remaining`, so leaving them out is not reported.
                int isAttr = KvSequence_Contains(attributes.get(), key);
                if (isAttr < 0) return -1;
                if (!isAttr) {
                    KvErr_Format(KvExc_TypeError, "%T.__init__ got an unexpected keyword argument %R", self, key);
                    return -1;
                }
            }
            if (KvObject_SetAttr(self, key, value) < 0) return -1;
        }
    }
    // The common case of a fully specified node ends here, before any type lookup.
    if (KvSet_Size(remaining.get()) == 0) return 0;
    KvObject *typesRaw = nullptr;
    if (KvObject_GetOptionalAttr(cls, st->fieldTypesName, &typesRaw) < 0) return -1;
    Ref types(typesRaw);
    if (!types) return 0;  // a program's own subclass: the rest stays unset
    // Collects the required fields first, so that one error can name all of them.
    Ref missing(KvSet_New(nullptr));
    Ref it(KvObject_GetIter(remaining.get()));
    if (!missing || !it) return -1;
    KvObject *exprContext = st->categoryClass[static_cast<int>(T::expr_context)];
    while (KvObject *nameRaw = KvIter_Next(it.get())) {
        Ref name(nameRaw);
        Ref type(KvObject_GetItem(types.get(), name.get()));
        if (!type) {
            // A KeyError is replaced by a TypeError that names the field; other exceptions pass
            // through unchanged. A subclass that extends _fields but inherits _field_types ends up
            // here when it leaves the new field out.
            if (!KvErr_ExceptionMatches(KvExc_KeyError)) return -1;
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "Field %R is missing from %T._field_types", name.get(), self);
            return -1;
        }
        // An optional field: nothing is stored on the instance, and reading it falls through to
        // the None that setOptionalDefaults put on the class.
        if (KV_IS_TYPE(type.get(), &_KvUnion_Type)) continue;
        // A list field: each node gets its own empty list, so appending to one node does not
        // affect another.
        if (KvType_IsSubtype(KV_TYPE(type.get()), &Kv_GenericAliasType)) {
            Ref list(KvList_New(0));
            if (!list || KvObject_SetAttr(self, name.get(), list.get()) < 0) return -1;
        } else if (type.get() == exprContext) {
            // An expression context left out becomes Load. The shared instance is stored, not a
            // new one.
            int load = -1;
            for (int i = 0; i < kEnumeratorCount; ++i)
                if (kEnumerators[i].enumeration == T::expr_context && kEnumerators[i].value == KvAst_Load) load = i;
            if (KvObject_SetAttr(self, name.get(), st->enumSingleton[load]) < 0) return -1;
        } else if (KvSet_Add(missing.get(), name.get()) < 0) {
            return -1;
        }
    }
    // KvIter_Next returns null both at the end and on failure; the pending exception is what tells
    // them apart.
    if (KvErr_Occurred()) return -1;
    Kv_ssize_t nmissing = KvSet_Size(missing.get());
    if (nmissing == 0) return 0;
    Ref names(formatMissing(fields.get(), missing.get()));
    if (!names) return -1;
    KvErr_Format(KvExc_TypeError, "%T.__init__ missing %d required positional argument%s: %U", self,
                 static_cast<int>(nmissing), nmissing == 1 ? "" : "s", names.get());
    return -1;
}

// Reads an attribute that may be absent. A negative rc means an exception is set; a null result
// with rc not negative means there is no such attribute. Callers must look at rc before the
// pointer. The result is a new reference.
KvObject *optionalAttr(KvObject *o, KvObject *name, int &rc) noexcept {
    KvObject *v = nullptr;
    rc = KvObject_GetOptionalAttr(o, name, &v);
    return v;
}

// Describes the node as (class, placeholders, dict). The constructor is called with None for the
// leading fields, so that it does not complain about missing ones, and the dict then restores the
// real values. Child nodes travel in the dict alone, which pickle handles after it has recorded
// the new object, so a child that points back to its parent can be restored.
KvObject *astReduce(KvObject *self, KvObject *) noexcept {
    KvAstState *st = state();
    if (!st) return nullptr;
    KvObject *cls = reinterpret_cast<KvObject *>(KV_TYPE(self));
    int rc;
    Ref dict(optionalAttr(self, st->dictName, rc));
    if (rc < 0) return nullptr;
    if (!dict) return Kv_BuildValue("O()", cls);
    Ref fields(optionalAttr(cls, st->fieldsName, rc));
    if (rc < 0) return nullptr;
    if (!fields) return Kv_BuildValue("O()O", cls, dict.get());
    Kv_ssize_t n = KvSequence_Size(fields.get()), count = 0;
    if (n < 0) return nullptr;
    // Counts the leading fields present in the instance dict and stops at the first gap, as
    // positional arguments cannot skip one. With fields (a, b, c) and b absent, count is 1 and the
    // call is cls(None); c still comes back through the dict.
    for (; count < n; ++count) {
        Ref name(KvSequence_GetItem(fields.get(), count));
        if (!name) return nullptr;
        int has = KvMapping_HasKeyWithError(dict.get(), name.get());
        if (has < 0) return nullptr;
        if (!has) break;
    }
    Ref nones(KvTuple_New(count));
    if (!nones) return nullptr;
    for (Kv_ssize_t i = 0; i < count; ++i) KvTuple_SET_ITEM(nones.get(), i, Kv_NewRef(Kv_None));
    return Kv_BuildValue("OOO", cls, nones.get(), dict.get());
}

// Gathers the node's own values, lays the keywords over them and calls the class with the result.
// The copy is shallow: both nodes share children and lists that were not replaced. Unknown names
// are not examined here; the constructor rejects them.
KvObject *astReplace(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    if (args && KvTuple_GET_SIZE(args) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", "__replace__");
        return nullptr;
    }
    KvAstState *st = state();
    if (!st) return nullptr;
    KvObject *cls = reinterpret_cast<KvObject *>(KV_TYPE(self));
    int rc;
    Ref fields(optionalAttr(cls, st->fieldsName, rc));
    if (rc < 0) return nullptr;
    Ref attributes(optionalAttr(cls, st->attributesName, rc));
    if (rc < 0) return nullptr;
    Ref dict(optionalAttr(self, st->dictName, rc));
    if (rc < 0) return nullptr;
    Ref payload(KvDict_New());
    if (!payload) return nullptr;
    // Both name lists are walked, so positions are carried over as well as fields. Other entries
    // of the instance dict, such as attributes a program added, are not copied.
    for (KvObject *names : {fields.get(), attributes.get()}) {
        if (!dict || !names) continue;
        Ref it(KvObject_GetIter(names));
        if (!it) return nullptr;
        while (KvObject *nameRaw = KvIter_Next(it.get())) {
            Ref name(nameRaw);
            KvObject *value = nullptr;
            if (KvMapping_GetOptionalItem(dict.get(), name.get(), &value) < 0) return nullptr;
            Ref v(value);
            // A name absent from the instance dict is skipped, and the constructor supplies its
            // default or reports it.
            if (v && KvDict_SetItem(payload.get(), name.get(), v.get()) < 0) return nullptr;
        }
        if (KvErr_Occurred()) return nullptr;
    }
    // The update must come after the old values are gathered, so that the caller's keywords win.
    if (kwds && KvDict_Update(payload.get(), kwds) < 0) return nullptr;
    Ref empty(KvTuple_New(0));
    return empty ? KvObject_Call(cls, empty.get(), payload.get()) : nullptr;
}

KvObject *reprDepth(KvObject *self, int depth) noexcept;

// Asks the real type of the object, so no program code runs and there is no error to handle.
bool isAstInstance(KvAstState *st, KvObject *o) noexcept {
    return KvType_IsSubtype(KV_TYPE(o), reinterpret_cast<KvTypeObject *>(st->AST));
}

KvObject *reprValue(KvAstState *st, KvObject *v, int depth) noexcept;

// Shows at most the first and last items: one item gives [a], two give [a, b], five give [a, ...,
// e]. Tuples use parentheses.
KvObject *reprList(KvAstState *st, KvObject *seq, int depth) noexcept {
    Kv_ssize_t n = KvSequence_Size(seq);
    if (n < 0) return nullptr;
    if (n == 0) return KvObject_Repr(seq);
    bool list = KvList_Check(seq);
    KvUnicodeWriter *w = KvUnicodeWriter_Create(0);
    if (!w) return nullptr;
    auto item = [&](Kv_ssize_t i) -> bool {
        Ref v(KvSequence_GetItem(seq, i));
        if (!v) return false;
        // The list does not use up a level itself; the nodes in it do. Items that are not nodes,
        // nested lists included, use their ordinary repr without a depth limit.
        Ref r(isAstInstance(st, v.get()) ? reprDepth(v.get(), depth - 1) : KvObject_Repr(v.get()));
        return r && KvUnicodeWriter_WriteStr(w, r.get()) == 0;
    };
    bool ok = KvUnicodeWriter_WriteChar(w, list ? '[' : '(') == 0 && item(0);
    // This piece has no trailing separator: the next line adds ", " before the last item whenever
    // there are two or more.
    if (ok && n > 2) ok = KvUnicodeWriter_WriteASCII(w, ", ...", 5) == 0;
    if (ok && n >= 2) ok = KvUnicodeWriter_WriteASCII(w, ", ", 2) == 0 && item(n - 1);
    if (ok) ok = KvUnicodeWriter_WriteChar(w, list ? ']' : ')') == 0;
    // An unfinished writer must be discarded, while KvUnicodeWriter_Finish takes it over on
    // success; each path does exactly one of the two.
    if (!ok) {
        KvUnicodeWriter_Discard(w);
        return nullptr;
    }
    return KvUnicodeWriter_Finish(w);
}

// A list passes depth on unchanged and reprList lowers it for its nodes, so a child costs one
// level whether it stands alone or in a list.
KvObject *reprValue(KvAstState *st, KvObject *v, int depth) noexcept {
    if (KvList_Check(v) || KvTuple_Check(v)) return reprList(st, v, depth);
    if (isAstInstance(st, v)) return reprDepth(v, depth - 1);
    return KvObject_Repr(v);
}

KvObject *reprDepth(KvObject *self, int depth) noexcept {
    KvAstState *st = state();
    if (!st) return nullptr;
    const char *tname = KV_TYPE(self)->tp_name;
    Ref fields(KvObject_GetAttr(reinterpret_cast<KvObject *>(KV_TYPE(self)), st->fieldsName));
    if (!fields) return nullptr;
    Kv_ssize_t n = KvSequence_Size(fields.get());
    if (n < 0) return nullptr;
    // Tested before the depth, so a node without fields prints as "K()" even at the limit, where
    // "K(...)" would hide nothing.
    if (n == 0) return KvUnicode_FromFormat("%s()", tname);
    if (depth <= 0) return KvUnicode_FromFormat("%s(...)", tname);
    // Guards against a node that contains itself. A positive result means its repr is already
    // running further up, so the short form is returned; a negative one is an error. After a
    // result of 0, Kv_ReprLeave must be reached, which is why the loop below records failure in
    // `ok` instead of returning.
    int rc = Kv_ReprEnter(self);
    if (rc != 0) return rc > 0 ? KvUnicode_FromFormat("%s(...)", tname) : nullptr;
    KvUnicodeWriter *w = KvUnicodeWriter_Create(0);
    bool ok = w && KvUnicodeWriter_WriteUTF8(w, tname, -1) == 0 && KvUnicodeWriter_WriteChar(w, '(') == 0;
    for (Kv_ssize_t i = 0; ok && i < n; ++i) {
        Ref name(KvSequence_GetItem(fields.get(), i));
        // An ordinary attribute read, so class defaults such as None appear in the text. A field
        // with no value and no default makes the whole repr fail with the lookup's exception.
        Ref value(name ? KvObject_GetAttr(self, name.get()) : nullptr);
        Ref text(value ? reprValue(st, value.get(), depth) : nullptr);
        ok = text && (i == 0 || KvUnicodeWriter_WriteASCII(w, ", ", 2) == 0) &&
             KvUnicodeWriter_WriteStr(w, name.get()) == 0 && KvUnicodeWriter_WriteChar(w, '=') == 0 &&
             KvUnicodeWriter_WriteStr(w, text.get()) == 0;
    }
    ok = ok && KvUnicodeWriter_WriteChar(w, ')') == 0;
    Kv_ReprLeave(self);
    if (!ok) {
        if (w) KvUnicodeWriter_Discard(w);
        return nullptr;
    }
    return KvUnicodeWriter_Finish(w);
}

// The node itself is printed at depth 3, its children at 2 and theirs at 1; one level further down
// the depth is 0 and a node with fields becomes "K(...)".
KvObject *astRepr(KvObject *self) noexcept { return reprDepth(self, 3); }

// The object leaves the collector's list first, so that a collection started by clearing the dict
// does not visit a half-destroyed node. The type is read beforehand and released last, because an
// instance of a heap type owns a reference to it and tp_free is still needed.
void astDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    KvObject_ClearManagedDict(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

// The type is visited too, since each instance holds a reference to its heap type; without this
// the collector could not free a cycle that runs through the class.
int astTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    return KvObject_VisitManagedDict(self, visit, arg);
}

int astClear(KvObject *self) noexcept {
    KvObject_ClearManagedDict(self);
    return 0;
}

KvMethodEntry astMethods[] = {
    {"__reduce__", KV_CFUNC(astReduce), METH_ZEROARGS, nullptr},
    {"__replace__", KV_CFUNC(astReplace), METH_ARGTUPLE | METH_KWARGS,
     "__replace__($self, /, **fields)\n--\n\nReturn a copy of the AST node with new values for the specified fields."},
    {nullptr, nullptr, 0, nullptr},
};

// Makes the managed dict reachable as __dict__, the name under which astReduce and astReplace read
// it.
KvGetSetEntry astGetSets[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define KV_SLOT(id, fn) {id, reinterpret_cast<void *>(fn)}
KvSlotEntry astSlots[] = {
    KV_SLOT(Kv_tp_dealloc, astDealloc),
    KV_SLOT(Kv_tp_traverse, astTraverse),
    KV_SLOT(Kv_tp_clear, astClear),
    KV_SLOT(Kv_tp_repr, astRepr),
    KV_SLOT(Kv_tp_getattro, KvObject_GenericGetAttr),
    KV_SLOT(Kv_tp_setattro, KvObject_GenericSetAttr),
    KV_SLOT(Kv_tp_init, astInit),
    KV_SLOT(Kv_tp_alloc, KvType_GenericAlloc),
    KV_SLOT(Kv_tp_new, KvType_GenericNew),
    KV_SLOT(Kv_tp_free, KvObject_GC_Del),
    KV_SLOT(Kv_tp_methods, astMethods),
    KV_SLOT(Kv_tp_getset, astGetSets),
    {0, nullptr},
};
#undef KV_SLOT

// The size is that of a bare object, as fields are held in the managed dict. Traverse and clear in
// the slots are what the garbage-collection flag calls for.
KvType_Spec astSpec = {"ast.AST", static_cast<int32_t>(sizeof(KvObject)), 0,
                       Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MANAGED_DICT,
                       astSlots};

// ---- creating the state ----

int initTypes(KvAstState *st) noexcept {
    static const char *const kFixedNames[] = {"_fields", "_attributes", "_field_types", "__match_args__", "__dict__",
                                              "lineno", "col_offset", "end_lineno", "end_col_offset"};
    // Pairs up with kFixedNames by position: a name added or moved in one list must be added or
    // moved in the other.
    KvObject **fixed[] = {&st->fieldsName, &st->attributesName, &st->fieldTypesName, &st->matchArgsName, &st->dictName,
                          &st->lineno, &st->col_offset, &st->end_lineno, &st->end_col_offset};
    for (size_t i = 0; i < std::size(kFixedNames); ++i)
        if (!(*fixed[i] = intern(kFixedNames[i]))) return -1;
    // Eight slots for each row: the name of field i of row r is at r * 8 + i, so row 2, field 3 is
    // slot 19. A row with more than eight fields would spill into the next one, and both eights
    // would have to grow together.
    st->fieldNames = static_cast<KvObject **>(KvMem_Calloc(static_cast<size_t>(kKindCount) * 8, sizeof(KvObject *)));
    st->kindClass = static_cast<KvObject **>(KvMem_Calloc(static_cast<size_t>(kKindCount), sizeof(KvObject *)));
    st->enumClass = static_cast<KvObject **>(KvMem_Calloc(static_cast<size_t>(kEnumeratorCount), sizeof(KvObject *)));
    st->enumSingleton =
        static_cast<KvObject **>(KvMem_Calloc(static_cast<size_t>(kEnumeratorCount), sizeof(KvObject *)));
    if (!st->fieldNames || !st->kindClass || !st->enumClass || !st->enumSingleton) {
        KvErr_NoMemory();
        return -1;
    }
    for (int r = 0; r < kKindCount; ++r)
        for (int i = 0; i < kKinds[r].nfields; ++i)
            if (!(st->fieldNames[r * 8 + i] = intern(kKinds[r].fields[i].name))) return -1;

    st->AST = KvType_FromSpec(&astSpec);
    st->abstractClasses = KvSet_New(nullptr);
    Ref empty(KvTuple_New(0));
    // AST itself has empty _fields and _attributes, so a class derived directly from it can be
    // constructed with no further setup. It is given no _field_types, which is the case astInit
    // tests for.
    if (!st->AST || !st->abstractClasses || !empty || KvSet_Add(st->abstractClasses, st->AST) < 0 ||
        KvObject_SetAttr(st->AST, st->fieldsName, empty.get()) < 0 ||
        KvObject_SetAttr(st->AST, st->matchArgsName, empty.get()) < 0 ||
        KvObject_SetAttr(st->AST, st->attributesName, empty.get()) < 0)
        return -1;

    // Each category class is made before the classes of its alternatives, which need it as their
    // base.
    for (int t = kNodeCategoryFirst; t < kTypeCount; ++t) {
        const Category &cat = kCategories[t];
        T type = static_cast<T>(t);
        // A product has one row and no alternatives, so its category class is also its node class
        // and takes the fields directly. For the other shapes the row is -1 and the category class
        // has no fields.
        int recordRow = cat.shape == Category::Product ? kindRow(type, 0) : -1;
        Ref fields(recordRow >= 0 ? fieldTuple(st, recordRow) : KvTuple_New(0));
        if (!fields) return -1;
        std::string doc = recordRow >= 0 ? signature(kKinds[recordRow]) : categoryDoc(type);
        KvObject *cls = makeClass(st, cat.name, st->AST, fields.get(), doc);
        if (!cls) return -1;
        st->categoryClass[t] = cls;
        // The same class is stored in two places, and releaseState clears both, so the second
        // needs a reference of its own.
        if (recordRow >= 0) st->kindClass[recordRow] = Kv_NewRef(cls);
        if (setAttributes(st, cls, cat.positions) < 0) return -1;
        // Sums and enumerations merely group other classes, so constructing one directly draws the
        // deprecation warning in astInit.
        if (cat.shape != Category::Product && KvSet_Add(st->abstractClasses, cls) < 0) return -1;
        // Set on the category class, from which all its alternatives inherit the None.
        if (hasEndDefaults(type) &&
            (KvObject_SetAttr(cls, st->end_lineno, Kv_None) < 0 || KvObject_SetAttr(cls, st->end_col_offset, Kv_None) < 0))
            return -1;
        if (recordRow >= 0 && setOptionalDefaults(cls, kKinds[recordRow]) < 0) return -1;
        for (int r = 0; cat.shape == Category::Sum && r < kKindCount; ++r) {
            if (kKinds[r].category != type) continue;
            Ref kf(fieldTuple(st, r));
            if (!kf) return -1;
            KvObject *kc = makeClass(st, kKinds[r].name, cls, kf.get(), signature(kKinds[r]));
            if (!kc) return -1;
            st->kindClass[r] = kc;
            if (setOptionalDefaults(kc, kKinds[r]) < 0) return -1;
        }
        for (int e = 0; cat.shape == Category::Enumeration && e < kEnumeratorCount; ++e) {
            if (kEnumerators[e].enumeration != type) continue;
            KvObject *ec = makeClass(st, kEnumerators[e].name, cls, empty.get(), kEnumerators[e].name);
            if (!ec) return -1;
            st->enumClass[e] = ec;
            KvTypeObject *et = reinterpret_cast<KvTypeObject *>(ec);
            // Allocated directly and not by calling the class: a call would run astInit, which
            // asks for the state, and that is refused while the state is still being built.
            if (!(st->enumSingleton[e] = et->tp_alloc(et, 0))) return -1;
        }
    }
    // A separate pass, because fields may refer to categories that come later in the table: stmt
    // stands before expr, for example, and its class is made when that of expr does not exist yet.
    for (int r = 0; r < kKindCount; ++r)
        if (addAnnotations(st, st->kindClass[r], r) < 0) return -1;
    // Row -1 gives an empty _field_types to classes that have no fields.
    for (int e = 0; e < kEnumeratorCount; ++e)
        if (addAnnotations(st, st->enumClass[e], -1) < 0) return -1;
    return 0;
}

// Drops the classes and shared instances and frees the arrays, then resets the struct. The
// struct's own memory stays with the caller, and both createState and _KvAST_FiniState free it
// afterwards.
void releaseState(KvAstState *st) noexcept {
    Kv_CLEAR(st->AST);
    for (KvObject *&c : st->categoryClass) Kv_CLEAR(c);
    for (int r = 0; st->kindClass && r < kKindCount; ++r) Kv_CLEAR(st->kindClass[r]);
    for (int e = 0; st->enumClass && e < kEnumeratorCount; ++e) {
        Kv_CLEAR(st->enumClass[e]);
        Kv_CLEAR(st->enumSingleton[e]);
    }
    Kv_CLEAR(st->abstractClasses);
    KvMem_Free(st->fieldNames);
    KvMem_Free(st->kindClass);
    KvMem_Free(st->enumClass);
    KvMem_Free(st->enumSingleton);
    // The interned names are immortal: nothing to release.
    *st = KvAstState{};
}

KvObject *isAbstract(KvObject *, KvObject *obj) noexcept {
    KvAstState *st = state();
    if (!st) return nullptr;
    // Membership is by the exact object: a subclass of an abstract class answers False.
    int has = KvSet_Contains(st->abstractClasses, obj);
    if (has < 0) {
        if (!KvErr_ExceptionMatches(KvExc_TypeError)) return nullptr;
        KvErr_Clear();  // an unhashable object is no class of ours
        has = 0;
    }
    return KvBool_FromLong(has);
}

// Publishes the classes already held in the interpreter's state and makes none itself.
// KvModule_AddObjectRef takes its own reference, so the state keeps its own.
int moduleExec(KvObject *m) noexcept {
    KvAstState *st = state();
    if (!st) return -1;
    // The flag values are plain integers that programs combine as bits: 33792 is 32768 + 1024 and
    // so includes KvCF_ONLY_AST.
    if (KvModule_AddObjectRef(m, "AST", st->AST) < 0 || KvModule_AddIntConstant(m, "KvCF_ALLOW_TOP_LEVEL_AWAIT", 8192) < 0 ||
        KvModule_AddIntConstant(m, "KvCF_ONLY_AST", 1024) < 0 || KvModule_AddIntConstant(m, "KvCF_TYPE_COMMENTS", 4096) < 0 ||
        KvModule_AddIntConstant(m, "KvCF_OPTIMIZED_AST", 33792) < 0)
        return -1;
    for (int t = kNodeCategoryFirst; t < kTypeCount; ++t) {
        const Category &cat = kCategories[t];
        T type = static_cast<T>(t);
        if (KvModule_AddObjectRef(m, cat.name, st->categoryClass[t]) < 0) return -1;
        for (int r = 0; cat.shape == Category::Sum && r < kKindCount; ++r)
            if (kKinds[r].category == type && KvModule_AddObjectRef(m, kKinds[r].name, st->kindClass[r]) < 0) return -1;
        // The enumerator classes are exported, not their shared instances.
        for (int e = 0; cat.shape == Category::Enumeration && e < kEnumeratorCount; ++e)
            if (kEnumerators[e].enumeration == type && KvModule_AddObjectRef(m, kEnumerators[e].name, st->enumClass[e]) < 0)
                return -1;
    }
    return 0;
}

KvMethodEntry moduleMethods[] = {
    {"_is_abstract", KV_CFUNC(isAbstract), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_ast", nullptr, 0, moduleMethods, moduleSlots,
                         nullptr, nullptr, nullptr};

// The state is attached to the interpreter as the last step, after everything has succeeded. On
// failure ast_state stays null, so a later call starts again from nothing.
int createState(void *arg) noexcept {
    auto *interp = static_cast<KvInterpreterState *>(arg);
    // Zeroed memory, so each pointer in the struct starts as null.
    auto *st = static_cast<KvAstState *>(KvMem_Calloc(1, sizeof(KvAstState)));
    if (!st) {
        KvErr_NoMemory();
        return -1;
    }
    if (initTypes(st) < 0) {
        releaseState(st);
        KvMem_Free(st);
        return -1;
    }
    interp->ast_state = st;
    return 0;
}

}  // namespace
}  // namespace kv::ast

extern "C" {

KvAstState *_KvAST_GetState(void) noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Once the state exists, this is the whole cost of a call. The pointer is owned by the
    // interpreter and callers must not free it.
    if (interp->ast_state) return interp->ast_state;
    // The classes are made by calling the metaclass, which may run code that comes back here;
    // a second entry while the first is still working sees no state and makes none.
    static thread_local bool busy = false;
    if (busy) {
        KvErr_SetString(KvExc_RuntimeError, "syntax-tree classes are being created");
        return nullptr;
    }
    busy = true;
    int rc = kv::ast::createState(interp);
    // Reset on success and failure alike; otherwise one failed attempt would block later ones on
    // this thread.
    busy = false;
    return rc < 0 ? nullptr : interp->ast_state;
}

// Does nothing if the classes were never made or were already released.
void _KvAST_FiniState(KvInterpreterState *interp) noexcept {
    KvAstState *st = interp->ast_state;
    if (!st) return;
    // Detached before the release, because dropping classes can run other code, which must not
    // reach a half-cleared state through the interpreter.
    interp->ast_state = nullptr;
    kv::ast::releaseState(st);
    KvMem_Free(st);
}

// Gives 1, 0, or -1 with an exception set, so the result must not be used as a plain truth value.
// The first call may have to create all the classes.
int KvAST_IsNode(KvObject *obj) noexcept {
    KvAstState *st = _KvAST_GetState();
    if (!st) return -1;
    return KvObject_IsInstance(obj, st->AST);
}

// Returns the definition for multi-phase initialization; the import system then creates the module
// and runs moduleExec on it.
KvObject *KvInit__ast(void) noexcept { return KvModuleDef_Init(&kv::ast::moduleDef); }

}  // extern "C"
