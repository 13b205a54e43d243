// Modules/_lzma/lzma_module.cpp: the _lzma module: its state, constants and version records, the
// rule that turns liblzma results into exceptions, the memory hooks, filter specifications
// (dicts naming a filter and its options) in both directions, and the module functions.

#include "lzma_internal.h"
#include "internal/module_slots.h"

#include <stdlib.h>

namespace kv::lzmamod {

int raiseForStatus(LzmaState *st, lzma_ret status) noexcept {
    const char *text;
    switch (status) {
        case LZMA_OK:
        case LZMA_STREAM_END:
        case LZMA_NO_CHECK:
        case LZMA_GET_CHECK:
            return 0;
        case LZMA_UNSUPPORTED_CHECK: text = "Unsupported integrity check"; break;
        case LZMA_MEM_ERROR: KvErr_NoMemory(); return 1;
        case LZMA_MEMLIMIT_ERROR: text = "Memory usage limit exceeded"; break;
        case LZMA_FORMAT_ERROR: text = "Input format not supported by decoder"; break;
        case LZMA_OPTIONS_ERROR: text = "Invalid or unsupported options"; break;
        case LZMA_DATA_ERROR: text = "Corrupt input data"; break;
        case LZMA_BUF_ERROR: text = "Insufficient buffer space"; break;
        case LZMA_PROG_ERROR: text = "Internal error"; break;
        default:
            KvErr_Format(st->LZMAError, "Unrecognized error from liblzma: %d", static_cast<int>(status));
            return 1;
    }
    KvErr_SetString(st->LZMAError, text);
    return 1;
}

namespace {

// The raw allocator needs no interpreter lock, and the library calls these without it.
void *lzmaAlloc(void *, size_t count, size_t size) noexcept {
    if (size != 0 && count > static_cast<size_t>(INT64_MAX) / size) return nullptr;
    return KvMem_RawMalloc(count * size);
}

void lzmaFree(void *, void *ptr) noexcept { KvMem_RawFree(ptr); }

// An unsigned value of `size` bytes; wider values are refused with the C type's name.
int nativeConverter(KvObject *o, void *out, Kv_ssize_t size, const char *typeName) noexcept {
    constexpr int kFlags = KV_NB_LITTLE | KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK | KV_NB_NO_NEGATIVE | KV_NB_USE_INDEX;
    Kv_ssize_t need = KvLong_AsNativeBytes(o, out, size, kFlags);
    if (need < 0) return 0;
    if (need > size) {
        KvErr_Format(KvExc_OverflowError, "Kavrel int too large for C %s", typeName);
        return 0;
    }
    return 1;
}

int modeConverter(KvObject *o, void *out) noexcept {
    static_assert(sizeof(lzma_mode) == 4);
    return nativeConverter(o, out, 4, "lzma_mode");
}

int matchFinderConverter(KvObject *o, void *out) noexcept {
    static_assert(sizeof(lzma_match_finder) == 4);
    return nativeConverter(o, out, 4, "lzma_match_finder");
}

bool isBcj(lzma_vli id) noexcept {
    switch (id) {
        case LZMA_FILTER_X86:
        case LZMA_FILTER_POWERPC:
        case LZMA_FILTER_IA64:
        case LZMA_FILTER_ARM:
        case LZMA_FILTER_ARMTHUMB:
        case LZMA_FILTER_SPARC:
        case 0x0A:   // ARM64
        case 0x0B:   // RISC-V: no library here knows it, which the library itself reports
            return true;
        default:
            return false;
    }
}

// The options of an LZMA1 or LZMA2 filter: a preset's, then the values the specification names.
void *lzmaOptions(LzmaState *st, KvObject *spec) noexcept {
    uint32_t preset = LZMA_PRESET_DEFAULT;
    KvObject *presetObj = nullptr;
    if (KvMapping_GetOptionalItemString(spec, "preset", &presetObj) < 0) return nullptr;
    Ref presetRef{presetObj};
    if (presetObj && !_KvLong_UInt32_Converter(presetObj, &preset)) return nullptr;
    auto *options = static_cast<lzma_options_lzma *>(KvMem_Calloc(1, sizeof(lzma_options_lzma)));
    if (!options) {
        KvErr_NoMemory();
        return nullptr;
    }
    if (lzma_lzma_preset(options, preset)) {
        KvMem_Free(options);
        KvErr_Format(st->LZMAError, "Invalid compression preset: %u", preset);
        return nullptr;
    }
    static const char *const names[] = {"id", "preset", "dict_size", "lc", "lp", "pb", "mode", "nice_len", "mf",
                                        "depth", nullptr};
    KvObject *ignoredId, *ignoredPreset;
    if (!KvArg_ParseTupleAndKeywords(st->empty_args, spec, "|OOO&O&O&O&O&O&O&O&", names, &ignoredId, &ignoredPreset,
                                     _KvLong_UInt32_Converter, &options->dict_size, _KvLong_UInt32_Converter,
                                     &options->lc, _KvLong_UInt32_Converter, &options->lp, _KvLong_UInt32_Converter,
                                     &options->pb, modeConverter, &options->mode, _KvLong_UInt32_Converter,
                                     &options->nice_len, matchFinderConverter, &options->mf,
                                     _KvLong_UInt32_Converter, &options->depth)) {
        KvMem_Free(options);
        KvErr_SetString(KvExc_ValueError, "Invalid filter specifier for LZMA filter");
        return nullptr;
    }
    return options;
}

// One unsigned 32-bit option beside the id, for the delta and BCJ filters.
bool singleOption(LzmaState *st, KvObject *spec, const char *name, uint32_t *value, const char *kind) noexcept {
    const char *const names[] = {"id", name, nullptr};
    KvObject *ignoredId;
    if (KvArg_ParseTupleAndKeywords(st->empty_args, spec, "|OO&", names, &ignoredId, _KvLong_UInt32_Converter, value))
        return true;
    KvErr_Format(KvExc_ValueError, "Invalid filter specifier for %s filter", kind);
    return false;
}

}  // namespace

lzma_allocator memoryHooks() noexcept { return lzma_allocator{lzmaAlloc, lzmaFree, nullptr}; }

int vliConverter(KvObject *o, void *out) noexcept {
    static_assert(sizeof(lzma_vli) == 8);
    return nativeConverter(o, out, 8, "lzma_vli");
}

int filterSpecToFilter(LzmaState *st, KvObject *spec, lzma_filter *filter) noexcept {
    if (!KvMapping_Check(spec)) {
        KvErr_SetString(KvExc_TypeError, "Filter specifier must be a dict or dict-like object");
        return 0;
    }
    KvObject *idObj = nullptr;
    if (KvMapping_GetOptionalItemString(spec, "id", &idObj) < 0) return 0;
    if (!idObj) {
        KvErr_SetString(KvExc_ValueError, "Filter specifier must have an \"id\" entry");
        return 0;
    }
    Ref idRef{idObj};
    lzma_vli id;
    if (!vliConverter(idObj, &id)) return 0;
    void *options;
    if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2) {
        if (!(options = lzmaOptions(st, spec))) return 0;
    } else if (id == LZMA_FILTER_DELTA) {
        uint32_t dist = 1;
        if (!singleOption(st, spec, "dist", &dist, "delta")) return 0;
        auto *delta = static_cast<lzma_options_delta *>(KvMem_Calloc(1, sizeof(lzma_options_delta)));
        if (!delta) {
            KvErr_NoMemory();
            return 0;
        }
        delta->type = LZMA_DELTA_TYPE_BYTE;
        delta->dist = dist;
        options = delta;
    } else if (isBcj(id)) {
        uint32_t start = 0;
        if (!singleOption(st, spec, "start_offset", &start, "BCJ")) return 0;
        auto *bcj = static_cast<lzma_options_bcj *>(KvMem_Calloc(1, sizeof(lzma_options_bcj)));
        if (!bcj) {
            KvErr_NoMemory();
            return 0;
        }
        bcj->start_offset = start;
        options = bcj;
    } else {
        KvErr_Format(KvExc_ValueError, "Invalid filter ID: %llu", static_cast<unsigned long long>(id));
        return 0;
    }
    // Values are not range-checked here: the library refuses bad ones when the chain is used.
    filter->id = id;
    filter->options = options;
    return 1;
}

void releaseFilterChain(lzma_filter *filters) noexcept {
    for (int i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) KvMem_Free(filters[i].options);
}

int filterChainFromSpecs(LzmaState *st, lzma_filter filters[kMaxFilters + 1], KvObject *specs) noexcept {
    Kv_ssize_t n = KvSequence_Size(specs);
    if (n < 0) return -1;
    if (n > kMaxFilters) {
        KvErr_Format(KvExc_ValueError, "Too many filters - liblzma supports a maximum of %d", kMaxFilters);
        return -1;
    }
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Ref spec{KvSequence_GetItem(specs, i)};
        if (!spec || !filterSpecToFilter(st, spec.get(), &filters[i])) {
            filters[i].id = LZMA_VLI_UNKNOWN;
            releaseFilterChain(filters);
            return -1;
        }
    }
    filters[n].id = LZMA_VLI_UNKNOWN;
    filters[n].options = nullptr;
    return 0;
}

namespace {

// The specification of a decoded filter: its id and the options that its properties carry.
KvObject *filterToSpec(const lzma_filter *f) noexcept {
    Ref spec{KvDict_New()};
    if (!spec) return nullptr;
    auto add = [&](const char *key, uint64_t value) {
        Ref name{KvUnicode_InternFromString(key)};
        Ref v{KvLong_FromUnsignedLongLong(value)};
        return name && v && KvDict_SetItem(spec.get(), name.get(), v.get()) == 0;
    };
    if (!add("id", f->id)) return nullptr;
    if (f->id == LZMA_FILTER_LZMA1) {
        auto *o = static_cast<const lzma_options_lzma *>(f->options);
        if (!add("lc", o->lc) || !add("lp", o->lp) || !add("pb", o->pb) || !add("dict_size", o->dict_size))
            return nullptr;
    } else if (f->id == LZMA_FILTER_LZMA2) {
        if (!add("dict_size", static_cast<const lzma_options_lzma *>(f->options)->dict_size)) return nullptr;
    } else if (f->id == LZMA_FILTER_DELTA) {
        if (!add("dist", static_cast<const lzma_options_delta *>(f->options)->dist)) return nullptr;
    } else if (isBcj(f->id)) {
        if (f->options && !add("start_offset", static_cast<const lzma_options_bcj *>(f->options)->start_offset))
            return nullptr;
    } else {
        KvErr_Format(KvExc_ValueError, "Invalid filter ID: %llu", static_cast<unsigned long long>(f->id));
        return nullptr;
    }
    return spec.release();
}

KvObject *isCheckSupported(KvObject *, KvObject *arg) noexcept {
    int id = KvLong_AsInt(arg);
    if (id == -1 && KvErr_Occurred()) return nullptr;
    bool supported = id >= 0 && id <= LZMA_CHECK_ID_MAX && lzma_check_is_supported(static_cast<lzma_check>(id));
    return KvBool_FromLong(supported);
}

KvObject *encodeFilterProperties(KvObject *module, KvObject *arg) noexcept {
    LzmaState *st = moduleState(module);
    lzma_filter filter{};
    if (!filterSpecToFilter(st, arg, &filter)) return nullptr;
    struct OptionsOwner {
        void *p;
        ~OptionsOwner() { KvMem_Free(p); }
    } owner{filter.options};
    uint32_t size;
    if (raiseForStatus(st, lzma_properties_size(&size, &filter))) return nullptr;
    KvBytesWriter *writer = KvBytesWriter_Create(size);
    if (!writer) return nullptr;
    if (raiseForStatus(st, lzma_properties_encode(&filter, static_cast<uint8_t *>(KvBytesWriter_GetData(writer))))) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    return KvBytesWriter_Finish(writer);
}

KvObject *decodeFilterProperties(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_decode_filter_properties", nargs, 2, 2)) return nullptr;
    LzmaState *st = moduleState(module);
    lzma_filter filter{};
    if (!vliConverter(args[0], &filter.id)) return nullptr;
    codecstream::BufferArg props;
    if (props.get(args[1]) < 0) return nullptr;
    if (raiseForStatus(st, lzma_properties_decode(&filter, nullptr, props.data(), static_cast<size_t>(props.len()))))
        return nullptr;
    KvObject *spec = filterToSpec(&filter);
    // Without an allocator the library allocated the options with the C runtime.
    free(filter.options);
    return spec;
}

KvMethodEntry moduleMethods[] = {
    {"is_check_supported", KV_CFUNC(isCheckSupported), METH_ONEARG,
     "is_check_supported($module, check_id, /)\n--\n\n"
     "Test whether the given integrity check is supported.\n\n"
     "Always returns True for CHECK_NONE and CHECK_CRC32."},
    {"_encode_filter_properties", KV_CFUNC(encodeFilterProperties), METH_ONEARG,
     "_encode_filter_properties($module, filter, /)\n--\n\n"
     "Return a bytes object encoding the options (properties) of the filter specified by *filter* (a dict).\n\n"
     "The result does not include the filter ID itself, only the options."},
    {"_decode_filter_properties", KV_CFUNC(decodeFilterProperties), METH_VECTOR,
     "_decode_filter_properties($module, filter_id, encoded_props, /)\n--\n\n"
     "Return a dict describing a filter with ID *filter_id*, and options (properties) decoded\n"
     "from the bytes object *encoded_props*."},
    {nullptr, nullptr, 0, nullptr},
};

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"patch", "Patch release number"},
    {"stability", "'alpha', 'beta', or 'stable'"},
    {nullptr, nullptr},
};

KvStructSequence_Description versionDesc = {
    "_lzma.lzma_version_info", "_lzma.lzma_version_info\n\nLzma version information as a named tuple.",
    versionFields, 4};

KvObject *versionInfo(KvTypeObject *type) noexcept {
    uint32_t n = lzma_version_number();
    uint32_t parts[3] = {n / 10000000, (n % 10000000) / 10000, (n % 10000) / 10};
    const char *stability = n % 10 == 0 ? "alpha" : n % 10 == 1 ? "beta" : "stable";
    Ref info{KvStructSequence_New(type)};
    if (!info) return nullptr;
    for (int i = 0; i < 3; ++i) {
        KvObject *v = KvLong_FromUnsignedLongLong(parts[i]);
        if (!v) return nullptr;
        KvStructSequence_SetItem(info.get(), i, v);
    }
    KvObject *s = KvUnicode_FromString(stability);
    if (!s) return nullptr;
    KvStructSequence_SetItem(info.get(), 3, s);
    return info.release();
}

int moduleExec(KvObject *module) noexcept {
    LzmaState *st = moduleState(module);
    if (!(st->empty_args = KvTuple_New(0))) return -1;
    static const struct {
        const char *name;
        int value;
    } formats[] = {{"FORMAT_AUTO", FORMAT_AUTO}, {"FORMAT_XZ", FORMAT_XZ}, {"FORMAT_ALONE", FORMAT_ALONE},
                   {"FORMAT_RAW", FORMAT_RAW}};
    for (const auto &c : formats)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    static const struct {
        const char *name;
        long long value;
    } constants[] = {
        {"CHECK_NONE", LZMA_CHECK_NONE},
        {"CHECK_CRC32", LZMA_CHECK_CRC32},
        {"CHECK_CRC64", LZMA_CHECK_CRC64},
        {"CHECK_SHA256", LZMA_CHECK_SHA256},
        {"CHECK_ID_MAX", LZMA_CHECK_ID_MAX},
        {"CHECK_UNKNOWN", LZMA_CHECK_ID_MAX + 1},
        {"FILTER_LZMA1", static_cast<long long>(LZMA_FILTER_LZMA1)},
        {"FILTER_LZMA2", static_cast<long long>(LZMA_FILTER_LZMA2)},
        {"FILTER_DELTA", static_cast<long long>(LZMA_FILTER_DELTA)},
        {"FILTER_X86", static_cast<long long>(LZMA_FILTER_X86)},
        {"FILTER_IA64", static_cast<long long>(LZMA_FILTER_IA64)},
        {"FILTER_ARM", static_cast<long long>(LZMA_FILTER_ARM)},
        {"FILTER_ARMTHUMB", static_cast<long long>(LZMA_FILTER_ARMTHUMB)},
        {"FILTER_SPARC", static_cast<long long>(LZMA_FILTER_SPARC)},
        {"FILTER_POWERPC", static_cast<long long>(LZMA_FILTER_POWERPC)},
        {"FILTER_ARM64", 0x0A},
        {"FILTER_RISCV", 0x0B},
        {"MF_HC3", LZMA_MF_HC3},
        {"MF_HC4", LZMA_MF_HC4},
        {"MF_BT2", LZMA_MF_BT2},
        {"MF_BT3", LZMA_MF_BT3},
        {"MF_BT4", LZMA_MF_BT4},
        {"MODE_FAST", LZMA_MODE_FAST},
        {"MODE_NORMAL", LZMA_MODE_NORMAL},
        {"PRESET_DEFAULT", LZMA_PRESET_DEFAULT},
        {"PRESET_EXTREME", static_cast<long long>(LZMA_PRESET_EXTREME)},
    };
    for (const auto &c : constants)
        if (KvModule_Add(module, c.name, KvLong_FromLongLong(c.value)) < 0) return -1;
    if (!(st->LZMAError = KvErr_NewExceptionWithDoc("_lzma.LZMAError", "Call to liblzma failed.", nullptr, nullptr)) ||
        KvModule_AddObjectRef(module, "LZMAError", st->LZMAError) < 0)
        return -1;
    auto addType = [&](KvType_Spec *spec, KvTypeObject **slot) {
        *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
        return *slot && KvModule_AddType(module, *slot) == 0;
    };
    if (!addType(&compressorSpec, &st->compressor_type) || !addType(&decompressorSpec, &st->decompressor_type))
        return -1;
    if (KvModule_AddStringConstant(module, "LZMA_VERSION", lzma_version_string()) < 0 ||
        KvModule_AddStringConstant(module, "lzma_version", lzma_version_string()) < 0)
        return -1;
    Ref type{_KvStructSequence_NewType(&versionDesc, 0)};
    if (!type) return -1;
    auto *vt = reinterpret_cast<KvTypeObject *>(type.get());
    if (KvModule_Add(module, "LZMA_VERSION_INFO", versionInfo(vt)) < 0) return -1;
    return KvModule_Add(module, "lzma_version_info", versionInfo(vt));
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<LzmaState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->compressor_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->decompressor_type));
        Kv_VISIT(st->LZMAError);
        Kv_VISIT(st->empty_args);
    }
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    if (LzmaState *st = moduleState(module)) {
        Kv_CLEAR(st->compressor_type);
        Kv_CLEAR(st->decompressor_type);
        Kv_CLEAR(st->LZMAError);
        Kv_CLEAR(st->empty_args);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT, "_lzma", nullptr,     static_cast<Kv_ssize_t>(sizeof(LzmaState)), moduleMethods,
    moduleSlots,           moduleTraverse, moduleClear, moduleFree,
};

}  // namespace
}  // namespace kv::lzmamod

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__lzma(void) noexcept {
    return KvModuleDef_Init(&kv::lzmamod::moduleDef);
}
