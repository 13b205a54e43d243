// Modules/_string.cpp: the string helper module, exposing the replacement-field template parser and
// the field-name splitter that str.format uses, for the Formatter class of the string library.

#include "Kavrel.h"
#include "internal/format_spec.h"

namespace kv {
namespace {

constexpr const char kModuleDoc[] = "string helper module";

KvMethodEntry stringMethods[] = {
    {"formatter_parser", KV_CFUNC(_KvString_FormatterParser), METH_ONEARG,
     "formatter_parser($module, format_string, /)\n--\n\n"
     "Return an iterator of (literal_text, field_name, format_spec, conversion) over format_string."},
    {"formatter_field_name_split", KV_CFUNC(_KvString_FieldNameSplit), METH_ONEARG,
     "formatter_field_name_split($module, field_name, /)\n--\n\n"
     "Split field_name into its first part and an iterator of (is_attribute, key) for the rest."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo stringAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry stringSlots[] = {
    {Kv_mod_abi, &stringAbiInfo},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef stringModuleDef = {KvModuleDef_HEAD_INIT, "_string", kModuleDoc, 0, stringMethods, stringSlots,
                               nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__string(void) noexcept { return KvModuleDef_Init(&kv::stringModuleDef); }
