// Modules/_locale.cpp: the `_locale` module behind the `locale` library module.
// Programs see the Windows category numbers (LC_ALL 0 to LC_TIME 5); the host C library
// does the work, so each number is translated to the host's own before every call.
// Names, conventions and collation are therefore the host's; the encoding answers use
// the ANSI code page of the Windows layer. Collation keys are made of 16-bit units, as
// the Windows runtime's wide characters are.

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/fileutils.h"
#include "winapi.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace kv {
namespace {

struct LocaleState {
    KvObject *error;  // locale.Error
};

LocaleState *stateOf(KvObject *module) noexcept { return static_cast<LocaleState *>(KvModule_GetState(module)); }

constexpr int kWinCategoryCount = 6;

// Windows category number -> host category, indexed by the Windows number.
constexpr int kHostCategory[kWinCategoryCount] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};

// A code-page part longer than 15 bytes is refused before the C library sees it.
bool codePageTooLong(const char *begin, const char *end) noexcept {
    const char *dot = static_cast<const char *>(memchr(begin, '.', static_cast<size_t>(end - begin)));
    return dot && end - (dot + 1) > 15;
}

bool settingTooLong(int category, const char *locale) noexcept {
    const char *end = locale + strlen(locale);
    if (category != 0) return codePageTooLong(locale, end);
    // For every category at once the text may hold several ";"-separated settings.
    const char *segment = locale;
    while (true) {
        const char *semi = static_cast<const char *>(memchr(segment, ';', static_cast<size_t>(end - segment)));
        const char *segEnd = semi ? semi : end;
        if (codePageTooLong(segment, segEnd)) return true;
        if (!semi) return false;
        segment = semi + 1;
    }
}

// The categories programs can name under LC_ALL, in the order the Windows runtime writes
// them when they differ.
struct NamedCategory {
    const char *label;
    int host;
};
constexpr NamedCategory kNamedCategories[] = {
    {"LC_COLLATE", LC_COLLATE}, {"LC_CTYPE", LC_CTYPE}, {"LC_MONETARY", LC_MONETARY},
    {"LC_NUMERIC", LC_NUMERIC}, {"LC_TIME", LC_TIME},
};
constexpr size_t kNamedCount = sizeof kNamedCategories / sizeof kNamedCategories[0];
constexpr size_t kNameRoom = 256;   // a locale name longer than this is none the host makes

using CategoryNames = char[kNamedCount][kNameRoom];

// Copies [begin, end) into out as a string; false when it does not fit.
bool copyName(const char *begin, size_t n, char *out) noexcept {
    if (n >= kNameRoom) return false;
    memcpy(out, begin, n);
    out[n] = '\0';
    return true;
}

// The host's name for each of the five; false when it cannot tell one. Each is copied at
// once: the next query may overwrite the host's buffer.
bool currentNames(CategoryNames &names) noexcept {
    for (size_t i = 0; i < kNamedCount; i++) {
        const char *name = setlocale(kNamedCategories[i].host, nullptr);
        if (!name || !copyName(name, strlen(name), names[i])) return false;
    }
    return true;
}

// What LC_ALL stands for, as a new str: one name when the five agree, else
// "LC_COLLATE=..;..;LC_TIME=..". The host's own answer would name its further categories
// too (LC_PAPER and the rest), which no program here can set or name back. Null with the
// error set.
KvObject *allCategoriesName(KvObject *error) noexcept {
    CategoryNames names;
    if (!currentNames(names)) {
        KvErr_SetString(error, "locale query failed");
        return nullptr;
    }
    bool alike = true;
    for (size_t i = 1; i < kNamedCount; i++) alike = alike && strcmp(names[i], names[0]) == 0;
    if (alike) return KvUnicode_DecodeLocale(names[0], nullptr);
    char text[kNamedCount * (kNameRoom + 16)];
    size_t at = 0;
    for (size_t i = 0; i < kNamedCount; i++)
        at += static_cast<size_t>(snprintf(text + at, sizeof text - at, "%s%s=%s", i ? ";" : "",
                                           kNamedCategories[i].label, names[i]));
    return KvUnicode_DecodeLocale(text, nullptr);
}

// Sets each category a "LC_X=name;..." text names, or none of them: the first that fails
// puts back the ones set before it. A category named twice, or not among the five, refuses
// the whole text.
bool setEachCategory(const char *setting) noexcept {
    CategoryNames wanted, before;
    bool named[kNamedCount] = {};
    const char *p = setting;
    while (true) {
        const char *semi = strchr(p, ';');
        const char *end = semi ? semi : p + strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (!eq) return false;
        size_t which = kNamedCount, labelSize = static_cast<size_t>(eq - p);
        for (size_t i = 0; i < kNamedCount; i++)
            if (strlen(kNamedCategories[i].label) == labelSize && memcmp(kNamedCategories[i].label, p, labelSize) == 0)
                which = i;
        if (which == kNamedCount || named[which]) return false;
        named[which] = true;
        if (!copyName(eq + 1, static_cast<size_t>(end - (eq + 1)), wanted[which])) return false;
        if (!semi) break;
        p = semi + 1;
    }
    if (!currentNames(before)) return false;
    for (size_t i = 0; i < kNamedCount; i++) {
        if (!named[i] || setlocale(kNamedCategories[i].host, wanted[i])) continue;
        for (size_t k = 0; k < i; k++)
            if (named[k]) setlocale(kNamedCategories[k].host, before[k]);
        return false;
    }
    return true;
}

KvObject *setlocaleFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("setlocale", nargs, 1, 2)) return nullptr;
    int category = KvLong_AsInt(args[0]);
    if (category == -1 && KvErr_Occurred()) return nullptr;
    const char *locale = nullptr;
    if (nargs > 1 && args[1] != Kv_None) {
        if (!KvUnicode_Check(args[1])) {
            _KvArg_BadArgument("setlocale", "argument 2", "str or None", args[1]);
            return nullptr;
        }
        Kv_ssize_t len;
        locale = KvUnicode_AsUTF8AndSize(args[1], &len);
        if (!locale) return nullptr;
        if (strlen(locale) != static_cast<size_t>(len)) {
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
    }
    LocaleState *st = stateOf(module);
    if (static_cast<unsigned>(category) >= kWinCategoryCount) {
        KvErr_SetString(st->error, "invalid locale category");
        return nullptr;
    }
    if (locale && settingTooLong(category, locale)) {
        KvErr_SetString(st->error, "unsupported locale setting");
        return nullptr;
    }
    if (category == 0) {
        // A "LC_X=..;.." text sets the categories it names; any other sets them all.
        if (locale && !(strchr(locale, '=') ? setEachCategory(locale) : setlocale(LC_ALL, locale) != nullptr)) {
            KvErr_SetString(st->error, "unsupported locale setting");
            return nullptr;
        }
        return allCategoriesName(st->error);
    }
    const char *result;
    if (locale) {
        result = setlocale(kHostCategory[category], locale);
        if (!result) {
            KvErr_SetString(st->error, "unsupported locale setting");
            return nullptr;
        }
    } else {
        result = setlocale(kHostCategory[category], nullptr);
        if (!result) {
            KvErr_SetString(st->error, "locale query failed");
            return nullptr;
        }
    }
    return KvUnicode_DecodeLocale(result, nullptr);
}

// One int per byte up to and including the terminating 0 or CHAR_MAX.
KvObject *groupingList(const char *grouping) noexcept {
    if (grouping[0] == '\0') return KvList_New(0);
    Kv_ssize_t n = 0;
    while (grouping[n] != '\0' && grouping[n] != 127) ++n;
    KvObject *list = KvList_New(n + 1);
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i <= n; ++i) {
        KvObject *v = KvLong_FromLong(static_cast<signed char>(grouping[i]));
        if (!v) {
            Kv_DECREF(list);
            return nullptr;
        }
        KvList_SET_ITEM(list, i, v);
    }
    return list;
}

bool putText(KvObject *dict, const char *key, const char *value) noexcept {
    KvObject *v = _Kv_LocaleConvText(value, nullptr);
    if (!v) return false;
    int rc = KvDict_SetItemString(dict, key, v);
    Kv_DECREF(v);
    return rc == 0;
}

bool putInt(KvObject *dict, const char *key, char value) noexcept {
    KvObject *v = KvLong_FromLong(static_cast<signed char>(value));
    if (!v) return false;
    int rc = KvDict_SetItemString(dict, key, v);
    Kv_DECREF(v);
    return rc == 0;
}

bool putGrouping(KvObject *dict, const char *key, const char *grouping) noexcept {
    KvObject *v = groupingList(grouping);
    if (!v) return false;
    int rc = KvDict_SetItemString(dict, key, v);
    Kv_DECREF(v);
    return rc == 0;
}

KvObject *localeconvFn(KvObject *, KvObject *) noexcept {
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    const struct lconv *lc = localeconv();
    bool ok = putText(dict, "int_curr_symbol", lc->int_curr_symbol) &&
              putText(dict, "currency_symbol", lc->currency_symbol) &&
              putText(dict, "mon_decimal_point", lc->mon_decimal_point) &&
              putText(dict, "mon_thousands_sep", lc->mon_thousands_sep) &&
              putGrouping(dict, "mon_grouping", lc->mon_grouping) &&
              putText(dict, "positive_sign", lc->positive_sign) &&
              putText(dict, "negative_sign", lc->negative_sign) &&
              putInt(dict, "int_frac_digits", lc->int_frac_digits) &&
              putInt(dict, "frac_digits", lc->frac_digits) && putInt(dict, "p_cs_precedes", lc->p_cs_precedes) &&
              putInt(dict, "p_sep_by_space", lc->p_sep_by_space) &&
              putInt(dict, "n_cs_precedes", lc->n_cs_precedes) &&
              putInt(dict, "n_sep_by_space", lc->n_sep_by_space) && putInt(dict, "p_sign_posn", lc->p_sign_posn) &&
              putInt(dict, "n_sign_posn", lc->n_sign_posn);
    if (ok) {
        KvObject *point = _Kv_LocaleConvText(lc->decimal_point, nullptr);
        KvObject *sep = point ? _Kv_LocaleConvText(lc->thousands_sep, nullptr) : nullptr;
        ok = sep && KvDict_SetItemString(dict, "decimal_point", point) == 0 &&
             KvDict_SetItemString(dict, "thousands_sep", sep) == 0;
        Kv_XDECREF(point);
        Kv_XDECREF(sep);
    }
    if (ok) ok = putGrouping(dict, "grouping", lc->grouping);
    if (!ok) {
        Kv_DECREF(dict);
        return nullptr;
    }
    return dict;
}

// The host's wide characters are 32 bits; a str goes over as its code points.
wchar_t *hostWide(KvObject *text, Kv_ssize_t *length) noexcept {
    Kv_ssize_t n = KvUnicode_GetLength(text);
    if (n < 0) return nullptr;
    Kv_UCS4 *units = KvUnicode_AsUCS4Copy(text);
    if (!units) return nullptr;
    static_assert(sizeof(wchar_t) == sizeof(Kv_UCS4));
    *length = n;
    return reinterpret_cast<wchar_t *>(units);
}

// The C locale, and the host's C.UTF-8 kind of it, collate in plain character order.
// The Windows runtime then compares and transforms the 16-bit units themselves, so a
// character past U+FFFF sorts by its surrogate pair, below U+E000; both functions
// follow it there, so that strxfrm's keys sort as strcoll compares.
bool plainCollation() noexcept {
    const char *name = setlocale(LC_COLLATE, nullptr);
    return !name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0 || strncmp(name, "C.", 2) == 0;
}

/// wcscmp over 16-bit units: up to the first NUL of either.
int compareUnits(const Kv_wchar *a, const Kv_wchar *b) noexcept {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b ? 0 : *a < *b ? -1 : 1;
}

// Host transform values in 16-bit units, keeping their order: a value below 0xF000 is one
// unit, a larger one three (0xF000 plus its top byte, then twelve bits and twelve bits),
// all of which sort above any single unit.
// Returns the number of units; writes them when `out` is given.
size_t keyUnits(uint32_t v, Kv_UCS2 *out) noexcept {
    if (v < 0xF000) {
        if (out) out[0] = static_cast<Kv_UCS2>(v);
        return 1;
    }
    if (out) {
        out[0] = static_cast<Kv_UCS2>(0xF000 + (v >> 24));
        out[1] = static_cast<Kv_UCS2>((v >> 12) & 0xFFF);
        out[2] = static_cast<Kv_UCS2>(v & 0xFFF);
    }
    return 3;
}

KvObject *strcollFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("strcoll", nargs, 2, 2)) return nullptr;
    for (int i = 0; i < 2; ++i) {
        if (!KvUnicode_Check(args[i])) {
            _KvArg_BadArgument("strcoll", i == 0 ? "argument 1" : "argument 2", "str", args[i]);
            return nullptr;
        }
    }
    Kv_ssize_t n1, n2;
    if (plainCollation()) {
        Kv_wchar *u1 = KvUnicode_AsWideCharString(args[0], &n1);
        if (!u1) return nullptr;
        Kv_wchar *u2 = KvUnicode_AsWideCharString(args[1], &n2);
        if (!u2) {
            KvMem_Free(u1);
            return nullptr;
        }
        int r = compareUnits(u1, u2);
        KvMem_Free(u1);
        KvMem_Free(u2);
        return KvLong_FromLong(r);
    }
    wchar_t *w1 = hostWide(args[0], &n1);
    if (!w1) return nullptr;
    wchar_t *w2 = hostWide(args[1], &n2);
    if (!w2) {
        KvMem_Free(w1);
        return nullptr;
    }
    int r = wcscoll(w1, w2);
    KvMem_Free(w1);
    KvMem_Free(w2);
    return KvLong_FromLong(r);
}

KvObject *strxfrmFn(KvObject *, KvObject *arg) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("strxfrm", "argument", "str", arg);
        return nullptr;
    }
    Kv_ssize_t units;
    Kv_wchar *wide = KvUnicode_AsWideCharString(arg, &units);
    if (!wide) return nullptr;
    for (Kv_ssize_t i = 0; i < units; i++) {
        if (wide[i] == 0) {
            KvMem_Free(wide);
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
    }
    if (plainCollation()) {
        // The key is the text's own 16-bit units, each one character: a character past
        // U+FFFF gives the two characters of its surrogate pair.
        KvObject *r = KvUnicode_FromKindAndData(KvUnicode_2BYTE_KIND, wide, units);
        KvMem_Free(wide);
        return r;
    }
    KvMem_Free(wide);
    Kv_ssize_t n;
    wchar_t *in = hostWide(arg, &n);
    if (!in) return nullptr;
    errno = 0;
    wchar_t probe[1];
    size_t need = wcsxfrm(probe, in, 1);
    if (errno && errno != ERANGE) {
        KvMem_Free(in);
        return KvErr_SetFromErrno(KvExc_OSError);
    }
    if (need >= static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(wchar_t) - 1) {
        KvMem_Free(in);
        return KvErr_NoMemory();
    }
    auto *out = static_cast<wchar_t *>(KvMem_Malloc((need + 1) * sizeof(wchar_t)));
    if (!out) {
        KvMem_Free(in);
        return KvErr_NoMemory();
    }
    errno = 0;
    size_t got = wcsxfrm(out, in, need + 1);
    KvMem_Free(in);
    if (errno) {
        KvMem_Free(out);
        return KvErr_SetFromErrno(KvExc_OSError);
    }
    size_t total = 0;
    for (size_t i = 0; i < got; i++) total += keyUnits(static_cast<uint32_t>(out[i]), nullptr);
    auto *key = static_cast<Kv_UCS2 *>(KvMem_Malloc((total + 1) * sizeof(Kv_UCS2)));
    if (!key) {
        KvMem_Free(out);
        return KvErr_NoMemory();
    }
    for (size_t i = 0, at = 0; i < got; i++) at += keyUnits(static_cast<uint32_t>(out[i]), key + at);
    KvMem_Free(out);
    KvObject *r = KvUnicode_FromKindAndData(KvUnicode_2BYTE_KIND, key, static_cast<Kv_ssize_t>(total));
    KvMem_Free(key);
    return r;
}

// The language and country come from the first of LC_ALL, LC_CTYPE and LANG that is set
// ("en_US.UTF-8@euro" gives "en_US"); the C and POSIX locales name no language.
KvObject *getdefaultlocaleFn(KvObject *, KvObject *) noexcept {
    char codepage[20];
    snprintf(codepage, sizeof codepage, "cp%u", static_cast<unsigned>(win::GetACP()));
    // The name is read in place: the environment is the program's to fill, with text of any
    // length.
    const char *name = "";
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = getenv(var);
        if (value && *value) {
            name = value;
            break;
        }
    }
    size_t length = strcspn(name, ".@");
    auto is = [&](const char *word) { return length == strlen(word) && strncmp(name, word, length) == 0; };
    if (length == 0 || is("C") || is("POSIX")) return Kv_BuildValue("(Os)", Kv_None, codepage);
    return Kv_BuildValue("(s#s)", name, static_cast<Kv_ssize_t>(length), codepage);
}

KvObject *getencodingFn(KvObject *, KvObject *) noexcept { return _Kv_LocaleEncodingName(); }

KvMethodEntry localeMethods[] = {
    {"setlocale", KV_CFUNC(setlocaleFn), METH_VECTOR,
     "setlocale($module, category, locale=None, /)\n--\n\nActivates/queries locale processing."},
    {"localeconv", KV_CFUNC(localeconvFn), METH_ZEROARGS,
     "localeconv($module, /)\n--\n\nReturns numeric and monetary locale-specific parameters."},
    {"strcoll", KV_CFUNC(strcollFn), METH_VECTOR,
     "strcoll($module, os1, os2, /)\n--\n\nCompares two strings according to the locale."},
    {"strxfrm", KV_CFUNC(strxfrmFn), METH_ONEARG,
     "strxfrm($module, string, /)\n--\n\nReturn a string that can be used as a key for locale-aware comparisons."},
    {"_getdefaultlocale", KV_CFUNC(getdefaultlocaleFn), METH_ZEROARGS, "_getdefaultlocale($module, /)\n--\n\n"},
    {"getencoding", KV_CFUNC(getencodingFn), METH_ZEROARGS,
     "getencoding($module, /)\n--\n\nGet the current locale encoding."},
    {nullptr, nullptr, 0, nullptr},
};

int localeExec(KvObject *module) noexcept {
    static const struct {
        const char *name;
        Kv_long value;
    } constants[] = {{"LC_CTYPE", 2}, {"LC_TIME", 5}, {"LC_COLLATE", 1}, {"LC_MONETARY", 3},
                     {"LC_NUMERIC", 4}, {"LC_ALL", 0},  {"CHAR_MAX", 127}};
    for (const auto &c : constants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    LocaleState *st = stateOf(module);
    st->error = KvErr_NewException("locale.Error", nullptr, nullptr);
    if (!st->error) return -1;
    if (KvModule_AddObjectRef(module, "Error", st->error) < 0) return -1;
    return KvErr_Occurred() ? -1 : 0;
}

int localeTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    LocaleState *st = static_cast<LocaleState *>(KvModule_GetState_DuringGC(module));
    if (st) Kv_VISIT(st->error);
    return 0;
}

int localeClear(KvObject *module) noexcept {
    LocaleState *st = static_cast<LocaleState *>(KvModule_GetState_DuringGC(module));
    if (st) Kv_CLEAR(st->error);
    return 0;
}

void localeFree(void *module) noexcept { localeClear(static_cast<KvObject *>(module)); }

KvABIInfo localeAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry localeSlots[] = {
    {Kv_mod_abi, &localeAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(localeExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef localeModuleDef = {KvModuleDef_HEAD_INIT, "_locale", "Support for POSIX locales.",
                               sizeof(LocaleState), localeMethods, localeSlots,
                               localeTraverse, localeClear, localeFree};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__locale(void) noexcept { return KvModuleDef_Init(&kv::localeModuleDef); }
