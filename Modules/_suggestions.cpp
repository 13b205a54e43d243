// Modules/_suggestions.cpp: the "_suggestions" module, through which the standard library's
// traceback formatter asks for the closest existing name.

#include "internal/traceback.h"

#include "Kavrel.h"

namespace kv {
namespace {

// Checks the arguments of _generate_suggestions by hand and lets _Kv_CalculateSuggestions pick the
// closest name. The method table, slots and definition below publish that one function, and the
// init function at the end hands the definition to the import machinery. Nothing is kept between
// calls: the module state size is 0.
KvObject *generateSuggestions(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs != 2) {
        // Three arguments give "_generate_suggestions expected 2 arguments, got 3"; the empty
        // string fills the slot before the number.
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "_generate_suggestions", "",
                     Kv_ssize_t{2}, "s", nargs);
        return nullptr;
    }
    KvObject *candidates = args[0];
    KvObject *item = args[1];
    if (!KvUnicode_Check(item)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "_generate_suggestions",
                     "argument 2", "str", item == Kv_None ? "None" : KV_TYPE(item)->tp_name);
        return nullptr;
    }
    // The check is exact, so a subclass of list is refused as well as a tuple.
    if (!KvList_CheckExact(candidates)) {
        KvErr_SetString(KvExc_TypeError, "candidates must be a list");
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(candidates); ++i) {
        // Subclasses of str pass here, unlike subclasses of list above.
        if (!KvUnicode_Check(KvList_GET_ITEM(candidates, i))) {
            KvErr_SetString(KvExc_TypeError, "all elements in 'candidates' must be strings");
            return nullptr;
        }
    }
    KvObject *best = _Kv_CalculateSuggestions(candidates, item);
    // A null result has two meanings: without an exception no candidate was picked, which becomes
    // None; with one, the null goes back to the caller as the failure.
    if (best == nullptr && !KvErr_Occurred()) Kv_RETURN_NONE;
    return best;
}

KvMethodEntry suggestionsMethods[] = {
    {"_generate_suggestions", KV_CFUNC(generateSuggestions), METH_VECTOR,
     "_generate_suggestions($module, candidates, item, /)\n--\n\n"
     "Returns the candidate in candidates that's closest to item"},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo suggestionsAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry suggestionsSlots[] = {
    {Kv_mod_abi, &suggestionsAbiInfo},
    {Kv_mod_multiple_interpreters, Kv_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef suggestionsModuleDef = {KvModuleDef_HEAD_INIT, "_suggestions", nullptr, 0, suggestionsMethods,
                                    suggestionsSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KvObject *KvInit__suggestions(void) noexcept { return KvModuleDef_Init(&kv::suggestionsModuleDef); }
