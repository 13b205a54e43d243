// Modules/chardb/chardb_module.cpp: the chardb extension module: property queries over the
// generated records, the block query, the 3.2.0 view type and module set-up.
// Every function takes its view from self: the module object means the current data, a UCD
// object the data as it stood in Unicode 3.2.0.

#include <cstdio>
#include <cstring>

#include "chardb_internal.h"
#include "internal/module_slots.h"
#include "structmember.h"

namespace kv::chardb {

bool charArg(const char *fname, KvObject *arg, bool withDefault, Kv_UCS4 *out) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument(fname, withDefault ? "argument 1" : "argument", "a unicode character", arg);
        return false;
    }
    // The length counts code points, so one character outside the BMP passes, while a letter
    // followed by a combining mark has length 2 and is refused.
    Kv_ssize_t n = KvUnicode_GET_LENGTH(arg);
    if (n != 1) {
        KvErr_Format(KvExc_TypeError,
                     withDefault ? "%s(): argument 1 must be a unicode character, not a string of length %zd"
                                 : "%s(): argument must be a unicode character, not a string of length %zd",
                     fname, n);
        return false;
    }
    *out = KvUnicode_READ_CHAR(arg, 0);
    return true;
}

const uint32_t *decompositionOf(const UcdObject *view, Kv_UCS4 c) noexcept {
    // The range test must come first, since the index tables cover code points below 0x110000
    // only. A null view counts as knowing every character.
    if (c >= 0x110000 || unassignedIn(view, c)) return nullptr;
    // Two-stage lookup: the high bits of c choose a block, the low kDecompShift bits the entry
    // inside it. Blocks with equal content can share storage this way.
    uint16_t pos = kDecompIndex2[(static_cast<uint32_t>(kDecompIndex1[c >> kDecompShift]) << kDecompShift) +
                                 (c & ((1u << kDecompShift) - 1))];
    // Position 0 is reserved to mean no decomposition, so real records start later in kDecompData.
    return pos ? &kDecompData[pos] : nullptr;
}

namespace {

const ChangeRecord *change320(Kv_UCS4 c) noexcept {
    // Out-of-range code points share record 0, which keeps the table index below in bounds.
    if (c >= 0x110000) return &kChange320[0];
    // The first table maps each group of 256 code points to a block, and the low eight bits pick
    // the entry. For U+0141 that is group 1, entry 0x41. The value found there numbers a change
    // record, so many characters can share one.
    return &kChange320[kChange320Data[(static_cast<uint32_t>(kChange320Index1[c >> 8]) << 8) + (c & 255)]];
}

Kv_UCS4 normalization320(Kv_UCS4 c) noexcept {
    // A linear scan, so its cost grows with kNormChange320Count; the entries need no particular
    // order, but the first match wins.
    for (int i = 0; i < kNormChange320Count; ++i)
        if (kNormChange320[i].code == c) return kNormChange320[i].replacement;
    // 0 means no replacement, so a replacement by U+0000 could not be expressed.
    return 0;
}

// ---- numeric values -------------------------------------------------------------------

/// The default (new reference) when one was passed, else ValueError with `missing`.
KvObject *noValue(KvObject *const *args, Kv_ssize_t nargs, const char *missing) noexcept {
    // The callers have already limited nargs to one or two, so args[1] is the default whenever
    // there is more than one argument. It is returned as passed, whatever its type, and None is
    // therefore a usable default.
    if (nargs > 1) return Kv_NewRef(args[1]);
    KvErr_SetString(KvExc_ValueError, missing);
    return nullptr;
}

KvObject *decimal(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_UCS4 c;
    // The count is checked before args[0] is read; the || keeps that order.
    if (!_KvArg_CheckPositional("decimal", nargs, 1, 2) || !charArg("decimal", args[0], true, &c)) return nullptr;
    int value = _KvUnicode_ToDecimalDigit(c);
    // The change record has the last word: category 0 means the character was unassigned then and
    // removes any value, while 0xFF means the current value still holds. A stored 0 is a real
    // digit, which is why 0 cannot serve as the unchanged mark.
    if (const UcdObject *view = viewOf(self)) {
        const ChangeRecord *x = view->getRecord(c);
        if (x->category == 0) value = -1;
        else if (x->decimal != 0xFF) value = x->decimal;
    }
    // Real decimal values run from 0 to 9, so any negative number can stand for no value.
    if (value < 0) return noValue(args, nargs, "not a decimal");
    return KvLong_FromLong(value);
}

KvObject *digit(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_UCS4 c;
    if (!_KvArg_CheckPositional("digit", nargs, 1, 2) || !charArg("digit", args[0], true, &c)) return nullptr;
    int value = _KvUnicode_ToDigit(c);
    // As in decimal, a negative result means the character has no value of this kind, and the
    // default or the ValueError follows.
    if (value < 0) return noValue(args, nargs, "not a digit");
    return KvLong_FromLong(value);
}

KvObject *numeric(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_UCS4 c;
    if (!_KvArg_CheckPositional("numeric", nargs, 1, 2) || !charArg("numeric", args[0], true, &c)) return nullptr;
    double value = _KvUnicode_ToNumeric(c);
    if (const UcdObject *view = viewOf(self)) {
        // Here 0.0 marks an unchanged value, unlike the 0xFF of the integer fields, so a change
        // record cannot turn a value into zero.
        const ChangeRecord *x = view->getRecord(c);
        if (x->category == 0) value = -1.0;
        else if (x->numeric != 0.0) value = x->numeric;
    }
    // Compared for equality with -1.0 rather than tested for being negative, because Unicode has a
    // negative numeric value: U+0F33 stands for -1/2 and must be returned.
    if (value == -1.0) return noValue(args, nargs, "not a numeric character");
    return KvFloat_FromDouble(value);
}

// ---- properties -------------------------------------------------------------------------

KvObject *category(KvObject *self, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("category", arg, false, &c)) return nullptr;
    int index = record(c).category;
    if (const UcdObject *view = viewOf(self)) {
        const ChangeRecord *x = view->getRecord(c);
        // Category 0 needs no case of its own: it is copied like any other value and selects "Cn",
        // the name for unassigned. Only 0xFF leaves the current category in place.
        if (x->category != 0xFF) index = x->category;
    }
    return KvUnicode_FromString(kCategoryNames[index]);
}

KvObject *bidirectional(KvObject *self, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("bidirectional", arg, false, &c)) return nullptr;
    int index = record(c).bidi;
    if (const UcdObject *view = viewOf(self)) {
        const ChangeRecord *x = view->getRecord(c);
        // The unassigned test comes first so that a character unknown to the view gets entry 0
        // even when its bidi field says unchanged.
        if (x->category == 0) index = 0;
        else if (x->bidi != 0xFF) index = x->bidi;
    }
    return KvUnicode_FromString(kBidiNames[index]);
}

KvObject *combining(KvObject *self, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("combining", arg, false, &c)) return nullptr;
    // The view can only turn the class into 0, for characters it does not have; for the others the
    // current class is used. With the module as self, viewOf gives null and unassignedIn is false.
    return KvLong_FromLong(unassignedIn(viewOf(self), c) ? 0 : record(c).combining);
}

KvObject *mirrored(KvObject *self, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("mirrored", arg, false, &c)) return nullptr;
    int value = record(c).mirrored;
    if (const UcdObject *view = viewOf(self)) {
        const ChangeRecord *x = view->getRecord(c);
        // Same precedence as in bidirectional: unassigned gives 0, 0xFF keeps the current flag,
        // and any other value replaces it.
        if (x->category == 0) value = 0;
        else if (x->mirrored != 0xFF) value = x->mirrored;
    }
    return KvLong_FromLong(value);
}

KvObject *eastAsianWidth(KvObject *self, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("east_asian_width", arg, false, &c)) return nullptr;
    int index = record(c).width;
    if (const UcdObject *view = viewOf(self)) {
        const ChangeRecord *x = view->getRecord(c);
        // Entry 0 of kWidthNames is "N", so a character that the view does not have reports
        // neutral width.
        if (x->category == 0) index = 0;
        else if (x->width != 0xFF) index = x->width;
    }
    return KvUnicode_FromString(kWidthNames[index]);
}

KvObject *decomposition(KvObject *self, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("decomposition", arg, false, &c)) return nullptr;
    char text[256];
    // If neither branch below applies, len stays 0 and the uninitialised buffer is not read; the
    // result is then an empty string.
    int len = 0;
    // The 11172 Hangul syllables are computed, so decompositionOf is not asked about them.
    // normalize and other users of that function cannot expect this text form's arithmetic from
    // it.
    if (c >= 0xAC00 && c < 0xAC00 + 11172) {
        Kv_UCS4 s = c - 0xAC00;
        // A syllable number is lead * 588 + vowel * 28 + tail, where 588 is 21 vowels times 28
        // tails. For U+D55C s is 10588, which gives lead 18, vowel 0 and tail 4, and so "1112 1161
        // 11AB". Tail 0 means there is no final consonant; U+AC00 therefore has only two parts,
        // "1100 1161".
        if (s % 28)
            len = std::snprintf(text, sizeof text, "%04X %04X %04X", 0x1100 + s / 588, 0x1161 + (s % 588) / 28,
                                0x11A7 + s % 28);
        else
            len = std::snprintf(text, sizeof text, "%04X %04X", 0x1100 + s / 588, 0x1161 + (s % 588) / 28);
    } else if (const uint32_t *d = decompositionOf(viewOf(self), c)) {
        // The header word packs the prefix number into its low eight bits and the number of code
        // points above them. A header of 0x0203 would mean two code points with prefix 3,
        // "<super>"; the code points follow from d[1].
        uint32_t count = d[0] >> 8;
        const char *prefix = kDecompPrefixes[d[0] & 0xFF];
        // The prefix goes in first, so len then tells the loop whether a separating space is
        // needed: nothing is put before the first code point when no prefix text was written.
        len = std::snprintf(text, sizeof text, "%s", prefix);
        // the longest mapping (18 code points of up to 6 digits each) fits in the buffer
        for (uint32_t i = 0; i < count; ++i)
            len += std::snprintf(text + len, sizeof text - static_cast<size_t>(len), len ? " %04X" : "%04X", d[1 + i]);
    }
    return KvUnicode_FromStringAndSize(text, len);
}

KvObject *isXidStart(KvObject *, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("isxidstart", arg, false, &c)) return nullptr;
    return KvBool_FromLong(_KvUnicode_IsXidStart(c));
}

KvObject *isXidContinue(KvObject *, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("isxidcontinue", arg, false, &c)) return nullptr;
    return KvBool_FromLong(_KvUnicode_IsXidContinue(c));
}

KvObject *block(KvObject *, KvObject *arg) noexcept {
    Kv_UCS4 c;
    if (!charArg("block", arg, false, &c)) return nullptr;
    // Binary search over kBlocks, which must be sorted by first and free of overlaps. Both ends of
    // a block are inclusive, so a block from 0x80 to 0xFF matches at either limit.
    int lo = 0, hi = kBlockCount - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        // Moving past mid on each miss shrinks the range every round, so the loop ends even for a
        // code point that lies in a gap between blocks.
        if (c < kBlocks[mid].first) hi = mid - 1;
        else if (c > kBlocks[mid].last) lo = mid + 1;
        else return KvUnicode_FromString(kBlockNames[kBlocks[mid].name]);
    }
    // Code points outside every listed block end up here; this is an ordinary answer, not an
    // error.
    return KvUnicode_FromString("No_Block");
}

// ---- method tables ----------------------------------------------------------------------

#define CHARDB_VIEW_METHODS                                                                                       \
    {"decimal", KV_CFUNC(decimal), METH_VECTOR,                                                                    \
     "decimal($self, chr, default=<unrepresentable>, /)\n--\n\n"                                                   \
     "Converts a Unicode character into its equivalent decimal value.\n\n"                                       \
     "Returns the decimal value assigned to the character chr as integer.\n"                                      \
     "If no such value is defined, default is returned, or, if not given,\nValueError is raised."},               \
        {"digit", KV_CFUNC(digit), METH_VECTOR,                                                                    \
         "digit($self, chr, default=<unrepresentable>, /)\n--\n\n"                                                 \
         "Converts a Unicode character into its equivalent digit value.\n\n"                                      \
         "Returns the digit value assigned to the character chr as integer.\n"                                    \
         "If no such value is defined, default is returned, or, if not given,\nValueError is raised."},           \
        {"numeric", KV_CFUNC(numeric), METH_VECTOR,                                                                \
         "numeric($self, chr, default=<unrepresentable>, /)\n--\n\n"                                               \
         "Converts a Unicode character into its equivalent numeric value.\n\n"                                    \
         "Returns the numeric value assigned to the character chr as float.\n"                                    \
         "If no such value is defined, default is returned, or, if not given,\nValueError is raised."},           \
        {"category", KV_CFUNC(category), METH_ONEARG,                                                              \
         "category($self, chr, /)\n--\n\nReturns the general category assigned to the character chr as string."}, \
        {"bidirectional", KV_CFUNC(bidirectional), METH_ONEARG,                                                    \
         "bidirectional($self, chr, /)\n--\n\nReturns the bidirectional class assigned to the character chr as "  \
         "string.\n\nIf no such value is defined, an empty string is returned."},                                   \
        {"combining", KV_CFUNC(combining), METH_ONEARG,                                                            \
         "combining($self, chr, /)\n--\n\nReturns the canonical combining class assigned to the character chr "  \
         "as integer.\n\nReturns 0 if no combining class is defined."},                                            \
        {"mirrored", KV_CFUNC(mirrored), METH_ONEARG,                                                              \
         "mirrored($self, chr, /)\n--\n\nReturns the mirrored property assigned to the character chr as "        \
         "integer.\n\nReturns 1 if the character has been identified as a \"mirrored\"\ncharacter in "             \
         "bidirectional text, 0 otherwise."},                                                                       \
        {"east_asian_width", KV_CFUNC(eastAsianWidth), METH_ONEARG,                                                \
         "east_asian_width($self, chr, /)\n--\n\nReturns the east asian width assigned to the character chr as "  \
         "string."},                                                                                                \
        {"decomposition", KV_CFUNC(decomposition), METH_ONEARG,                                                    \
         "decomposition($self, chr, /)\n--\n\nReturns the character decomposition mapping assigned to the "      \
         "character chr as string.\n\nAn empty string is returned in case no such mapping is defined."},           \
        {"name", KV_CFUNC(name), METH_VECTOR,                                                                      \
         "name($self, chr, default=<unrepresentable>, /)\n--\n\nReturns the name assigned to the character chr " \
         "as a string.\n\nIf no name is defined, default is returned, or, if not given,\nValueError is raised."},  \
        {"lookup", KV_CFUNC(lookup), METH_ONEARG,                                                                  \
         "lookup($self, name, /)\n--\n\nLook up character by name.\n\nIf a character with the given name is "    \
         "found, return the\ncorresponding character.  If not found, KeyError is raised."},                        \
        {"is_normalized", KV_CFUNC(isNormalized), METH_VECTOR,                                                     \
         "is_normalized($self, form, unistr, /)\n--\n\nReturn whether the Unicode string unistr is in the "        \
         "normal form 'form'.\n\nValid values for form are 'NFC', 'NFKC', 'NFD', and 'NFKD'."},                   \
        {"normalize", KV_CFUNC(normalize), METH_VECTOR,                                                            \
         "normalize($self, form, unistr, /)\n--\n\nReturn the normal form 'form' for the Unicode string "          \
         "unistr.\n\nValid values for form are 'NFC', 'NFKC', 'NFD', and 'NFKD'."},

// The entries written out here exist on the module only; the macro adds those that the view object
// offers too. The null row ends the table, so new entries go before it.
KvMethodEntry moduleMethods[] = {
    {"block", KV_CFUNC(block), METH_ONEARG,
     "block($module, chr, /)\n--\n\nReturn the Unicode block name assigned to the character chr as a string."},
    {"grapheme_cluster_break", KV_CFUNC(graphemeClusterBreak), METH_ONEARG,
     "grapheme_cluster_break($module, chr, /)\n--\n\nReturns the Grapheme_Cluster_Break property assigned to the "
     "character."},
    {"indic_conjunct_break", KV_CFUNC(indicConjunctBreak), METH_ONEARG,
     "indic_conjunct_break($module, chr, /)\n--\n\nReturns the Indic_Conjunct_Break property assigned to the "
     "character."},
    {"extended_pictographic", KV_CFUNC(extendedPictographic), METH_ONEARG,
     "extended_pictographic($module, chr, /)\n--\n\nReturns the Extended_Pictographic property assigned to the "
     "character, as boolean."},
    {"iter_graphemes", KV_CFUNC(iterGraphemes), METH_VECTOR,
     "iter_graphemes($module, unistr, start=0, end=sys.maxsize, /)\n--\n\n"
     "Returns an iterator to iterate over grapheme clusters.\n\n"
     "It uses extended grapheme cluster rules from TR29."},
    {"isxidstart", KV_CFUNC(isXidStart), METH_ONEARG,
     "isxidstart($module, chr, /)\n--\n\nReturn True if the character has the XID_Start property, else False."},
    {"isxidcontinue", KV_CFUNC(isXidContinue), METH_ONEARG,
     "isxidcontinue($module, chr, /)\n--\n\nReturn True if the character has the XID_Continue property, else "
     "False."},
    CHARDB_VIEW_METHODS
    {nullptr, nullptr, 0, nullptr},
};

// The same function pointers as in the module table. Called through this table, self is the view
// object, and viewOf uses exactly that to tell the two apart.
KvMethodEntry viewMethods[] = {
    CHARDB_VIEW_METHODS
    {nullptr, nullptr, 0, nullptr},
};
#undef CHARDB_VIEW_METHODS

// ---- the view type --------------------------------------------------------------------

void viewDealloc(KvObject *self) noexcept {
    // The version text and the two function pointers are not owned, so only the reference to the
    // heap type has to be given back, and that after the object itself is freed.
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    KvObject_GC_Del(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

int viewTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // The type is the only object a view refers to; its other fields are plain C pointers the
    // collector has no interest in.
    Kv_VISIT(KV_TYPE(self));
    return 0;
}

// Exposes the version under the same attribute name as the module constant, so code can read
// unidata_version from either one.
KvMemberEntry viewMembers[] = {
    {"unidata_version", Kv_T_CSTRPTR, offsetof(UcdObject, version), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry viewSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(viewDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(viewTraverse)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_methods, viewMethods},
    {Kv_tp_members, viewMembers},
    {0, nullptr},
};

// Instantiation is disabled because an instance made by a script would have no version text or
// function pointers; moduleExec allocates the view and fills them in.
KvType_Spec viewSpec = {"chardb.UCD", static_cast<int32_t>(sizeof(UcdObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                        viewSlots};

// ---- module set-up ----------------------------------------------------------------------

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

int moduleExec(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    // The grapheme types come first, as iter_graphemes takes them from the state. Any -1 here or
    // below makes the import fail, and what the state already holds is left to moduleClear.
    if (!st || addGraphemeTypes(module, st) < 0) return -1;
    if (KvModule_AddStringConstant(module, "unidata_version", kUnidataVersion) < 0) return -1;
    KvObject *type = KvType_FromSpec(&viewSpec);
    if (!type) return -1;
    if (KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(type)) < 0) {
        // The reference from KvType_FromSpec is still owned here, so it must be dropped on the
        // failure path too.
        Kv_DECREF(type);
        return -1;
    }
    // Allocated directly, since the type refuses to be called.
    UcdObject *view = KvObject_GC_New(UcdObject, reinterpret_cast<KvTypeObject *>(type));
    // Done before the null test so that it covers success and failure alike. The module keeps the
    // type after KvModule_AddType, and a view holds its own reference.
    Kv_DECREF(type);
    // All three fields are set before tracking, as the allocation does not do it. view may still
    // be null after this block, which only skips the field writes.
    if (view) {
        view->version = "3.2.0";
        view->getRecord = change320;
        view->normalization = normalization320;
        KvObject_GC_Track(view);
    }
    if (KvModule_Add(module, "ucd_3_2_0", reinterpret_cast<KvObject *>(view)) < 0) return -1;
    // The capsule goes straight into the module under the name its users look up, and the result
    // of this last step is the result of the whole set-up.
    return KvModule_Add(module, "_ucnhash_CAPI", newNameCapsule());
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // The variant of the state getter meant for use inside a collection. The state can be null if
    // the module is visited before its state exists.
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(st->segmentType);
        Kv_VISIT(st->iteratorType);
    }
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // Kv_CLEAR nulls each pointer before releasing it, so running this twice, once from the
    // collector and again from moduleFree, releases nothing a second time. Fields that set-up
    // never reached are null and are skipped.
    if (ModuleState *st = stateOf(module)) {
        Kv_CLEAR(st->segmentType);
        Kv_CLEAR(st->iteratorType);
    }
    return 0;
}

// Freeing has the same work to do as clearing; the cast is needed because the free slot passes a
// void pointer.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

// moduleExec is bound here as a template argument, which is how set-up gets to run when the module
// is created.
constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

// The state size given here is what stateOf relies on when it casts the state to ModuleState. The
// version in the text below is a literal, while unidata_version comes from kUnidataVersion, so a
// data update has to touch both.
KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT,
    "chardb",
    "This module provides access to the Unicode Character Database which\n"
    "defines character properties for all Unicode characters. The data in\n"
    "this database is based on the UnicodeData.txt file version\n"
    "18.0.0 which is publicly available from the Unicode Consortium's\n"
    "website (unicode.org).\n\n"
    "The module uses the same names and symbols as defined by the\n"
    "UnicodeData File Format 18.0.0.",
    static_cast<Kv_ssize_t>(sizeof(ModuleState)),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

}  // namespace
}  // namespace kv::chardb

// The import machinery finds this function by its name, so it needs C linkage and default
// visibility. It only hands back the definition; the types and the view are created later, when
// moduleExec runs for the new module.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit_chardb(void) noexcept {
    return KvModuleDef_Init(&kv::chardb::moduleDef);
}
