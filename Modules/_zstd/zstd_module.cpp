// Modules/_zstd/zstd_module.cpp: the _zstd extension module: its state and constants, the
// library-error and refused-parameter messages, dictionary training and finalising, frame
// inspection, parameter bounds, and the registration of the parameter enum types.

#include "zstd_internal.h"
#include "internal/module_slots.h"

#include <zdict.h>

#include <iterator>

namespace kv::zstdmod {

// Exposes the Zstandard library's dictionary building, frame inspection and parameter queries as
// module functions, and sets up the state that the stream and dictionary types share. moduleExec
// fills that state with the types and the exception class, and publishes the constants. Each
// module function checks its arguments, calls the library and turns a library error code into an
// exception, mostly through raiseZstdError. train_dict and finalize_dict share SampleSizes and
// buildDictionary, which runs the library without the interpreter lock. setParameterTypes later
// adds the two parameter types to the state, and moduleClear drops everything held there.
void raiseZstdError(ZstdState *st, ErrorKind kind, size_t code) noexcept {
    const char *format = "";
    switch (kind) {
    case ErrorKind::Decompress: format = "Unable to decompress Zstandard data: %s"; break;
    case ErrorKind::Compress: format = "Unable to compress Zstandard data: %s"; break;
    case ErrorKind::SetPledgedInputSize: format = "Unable to set pledged uncompressed content size: %s"; break;
    case ErrorKind::LoadDictForDecompression:
        format = "Unable to load Zstandard dictionary or prefix for decompression: %s";
        break;
    case ErrorKind::LoadDictForCompression:
        format = "Unable to load Zstandard dictionary or prefix for compression: %s";
        break;
    case ErrorKind::CompressionParameterBounds: format = "Unable to get zstd compression parameter bounds: %s"; break;
    case ErrorKind::DecompressionParameterBounds:
        format = "Unable to get zstd decompression parameter bounds: %s";
        break;
    case ErrorKind::SetCompressionLevel: format = "Unable to set zstd compression level: %s"; break;
    case ErrorKind::TrainDict: format = "Unable to train the Zstandard dictionary: %s"; break;
    case ErrorKind::FinalizeDict: format = "Unable to finalize the Zstandard dictionary: %s"; break;
    }
    KvErr_Format(st->ZstdError, format, ZSTD_getErrorName(code));
}

namespace {

// The name is stored inline, so a new one must fit in 31 characters plus the terminator; the
// longest now, enable_long_distance_matching, has 29.
struct ParameterName {
    int32_t key;
    char name[32];
};

// Used only to word the errors of raiseParameterError. A parameter without a row here still works
// but is reported by its number.
const ParameterName kCompressionParameterNames[] = {
    {ZSTD_c_compressionLevel, "compression_level"},
    {ZSTD_c_windowLog, "window_log"},
    {ZSTD_c_hashLog, "hash_log"},
    {ZSTD_c_chainLog, "chain_log"},
    {ZSTD_c_searchLog, "search_log"},
    {ZSTD_c_minMatch, "min_match"},
    {ZSTD_c_targetLength, "target_length"},
    {ZSTD_c_strategy, "strategy"},
    {ZSTD_c_enableLongDistanceMatching, "enable_long_distance_matching"},
    {ZSTD_c_ldmHashLog, "ldm_hash_log"},
    {ZSTD_c_ldmMinMatch, "ldm_min_match"},
    {ZSTD_c_ldmBucketSizeLog, "ldm_bucket_size_log"},
    {ZSTD_c_ldmHashRateLog, "ldm_hash_rate_log"},
    {ZSTD_c_contentSizeFlag, "content_size_flag"},
    {ZSTD_c_checksumFlag, "checksum_flag"},
    {ZSTD_c_dictIDFlag, "dict_id_flag"},
    {ZSTD_c_nbWorkers, "nb_workers"},
    {ZSTD_c_jobSize, "job_size"},
    {ZSTD_c_overlapLog, "overlap_log"},
};

const ParameterName kDecompressionParameterNames[] = {
    {ZSTD_d_windowLogMax, "window_log_max"},
};

// The key is cast without a check: a number the library does not know comes back as an error code
// in the result's error field, which callers must test before reading the bounds.
ZSTD_bounds parameterBounds(bool isCompress, int key) noexcept {
    return isCompress ? ZSTD_cParam_getBounds(static_cast<ZSTD_cParameter>(key))
                      : ZSTD_dParam_getBounds(static_cast<ZSTD_dParameter>(key));
}

}  // namespace

void raiseParameterError(bool isCompress, int key, int value) noexcept {
    const char *word = isCompress ? "compression" : "decompression";
    const ParameterName *begin = isCompress ? kCompressionParameterNames : kDecompressionParameterNames;
    const ParameterName *end = isCompress ? std::end(kCompressionParameterNames) : std::end(kDecompressionParameterNames);
    // Declared at function level because name may point into it until the message has been
    // formatted.
    char unknown[64];
    const char *name = nullptr;
    for (const ParameterName *p = begin; p != end; ++p)
        if (p->key == key) name = p->name;
    if (!name) {
        KvOS_snprintf(unknown, sizeof unknown, "unknown parameter (key %d)", key);
        name = unknown;
    }
    // A key the library rejects has no range to show, so the message stops at the name: key 12345
    // for compression gives "invalid compression parameter 'unknown parameter (key 12345)'". With
    // valid bounds the refused value and the range are both shown.
    ZSTD_bounds b = parameterBounds(isCompress, key);
    if (ZSTD_isError(b.error)) {
        KvErr_Format(KvExc_ValueError, "invalid %s parameter '%s'", word, name);
        return;
    }
    KvErr_Format(KvExc_ValueError, "%s parameter '%s' received an illegal value %d; the valid range is [%d, %d]",
                 word, name, value, b.lowerBound, b.upperBound);
}

namespace {

// The sizes of the samples, checked against the concatenation they describe.
class SampleSizes {
public:
    SampleSizes() = default;
    SampleSizes(const SampleSizes &) = delete;
    SampleSizes &operator=(const SampleSizes &) = delete;
    ~SampleSizes() { KvMem_Free(sizes_); }

    // Copies the tuple into a C array for the library while subtracting each size from the byte
    // count of samples. For 10 bytes, sizes (4, 6) leave 6 and then 0 and pass; (4, 7) fails
    // because 7 exceeds 6, and (4, 5) fails with 1 byte left over. Call it once per object, as it
    // allocates a new array each time.
    [[nodiscard]] bool check(KvObject *samples, KvObject *sizes) noexcept {
        Kv_ssize_t n = KvTuple_GET_SIZE(sizes);
        // The library takes the count as a 32-bit unsigned. Without this test 4294967296 sizes
        // would be cut to a count of 0.
        if (static_cast<uint64_t>(n) > UINT32_MAX) {
            KvErr_Format(KvExc_ValueError, "The number of samples should be <= %u.", static_cast<unsigned>(UINT32_MAX));
            return false;
        }
        // Room for at least one entry, so that a null result means lack of memory even for an
        // empty tuple.
        sizes_ = static_cast<size_t *>(KvMem_Malloc(sizeof(size_t) * (n ? static_cast<size_t>(n) : 1)));
        if (!sizes_) {
            KvErr_NoMemory();
            return false;
        }
        count_ = static_cast<unsigned>(n);
        size_t remaining = static_cast<size_t>(KvBytes_GET_SIZE(samples));
        for (Kv_ssize_t i = 0; i < n; ++i) {
            // The largest size_t doubles as the error marker, so a pending exception decides
            // whether the conversion failed.
            size_t size = KvLong_AsSize_t(KvTuple_GET_ITEM(sizes, i));
            sizes_[i] = size;
            if (size == static_cast<size_t>(-1) && KvErr_Occurred()) {
                // A negative or oversized int raises OverflowError, which is replaced by the
                // mismatch message because no such size could fit the samples. Other errors, such
                // as TypeError for an item that is no int, pass through unchanged.
                if (!KvErr_ExceptionMatches(KvExc_OverflowError)) return false;
                KvErr_Clear();
                return mismatch();
            }
            // Comparing with what is left, instead of adding up a total, means that no sum can
            // overflow however large the sizes are.
            if (size > remaining) return mismatch();
            remaining -= size;
        }
        // Leftover bytes would belong to no sample, so the sizes must use up the concatenation
        // exactly. An empty tuple therefore passes only with empty samples.
        return remaining == 0 || mismatch();
    }
    const size_t *sizes() const noexcept { return sizes_; }
    unsigned count() const noexcept { return count_; }

private:
    // Returns false so that check can set the error and leave in a single expression.
    static bool mismatch() noexcept {
        KvErr_SetString(KvExc_ValueError, "The samples size tuple doesn't match the concatenation's size.");
        return false;
    }
    size_t *sizes_ = nullptr;
    unsigned count_ = 0;
};

// Insists on bytes rather than any buffer: the callers keep raw pointers into the object while the
// interpreter lock is released, and bytes do not change or move.
bool bytesArg(const char *fname, const char *position, KvObject *o) noexcept {
    if (KvBytes_Check(o)) return true;
    _KvArg_BadArgument(fname, position, "bytes", o);
    return false;
}

// SampleSizes reads the object with the unchecked tuple macros, so it has to pass here first.
bool tupleArg(const char *fname, const char *position, KvObject *o) noexcept {
    if (KvTuple_Check(o)) return true;
    _KvArg_BadArgument(fname, position, "tuple", o);
    return false;
}

// Runs a training call over a fresh bytes writer of dictSize bytes with the interpreter
// lock released; the result is the writer cut to what the library wrote.
template <class Train>
KvObject *buildDictionary(ZstdState *st, ErrorKind kind, Kv_ssize_t dictSize, Train train) noexcept {
    KvBytesWriter *writer = KvBytesWriter_Create(dictSize);
    if (!writer) return nullptr;
    void *dst = KvBytesWriter_GetData(writer);
    size_t r;
    // From here to the end of the block train may touch only raw memory, not interpreter objects.
    // The callers' lambdas meet this by capturing pointers and sizes fetched beforehand.
    Kv_BEGIN_ALLOW_THREADS
    r = train(dst, static_cast<size_t>(dictSize));
    Kv_END_ALLOW_THREADS
    if (ZDICT_isError(r)) {
        // A failed run never reaches the finishing call that consumes the writer, so it must be
        // discarded here or its memory would leak.
        KvBytesWriter_Discard(writer);
        raiseZstdError(st, kind, r);
        return nullptr;
    }
    // dictSize is only an upper limit. With 1000 requested and 600 written, the caller gets a
    // bytes object of 600.
    return KvBytesWriter_FinishWithSize(writer, static_cast<Kv_ssize_t>(r));
}

// The result is later cast to size_t, where a negative number would turn into a huge capacity;
// zero is refused as well.
bool positiveDictSize(KvObject *o, Kv_ssize_t *out) noexcept {
    if (!ssizeArg(o, out)) return false;
    if (*out > 0) return true;
    KvErr_SetString(KvExc_ValueError, "dict_size argument should be positive number.");
    return false;
}

// Types are checked first, then the dictionary size, then the sample sizes, so the costlier walk
// over the tuple runs only for otherwise valid arguments.
KvObject *trainDict(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("train_dict", nargs, 3, 3)) return nullptr;
    if (!bytesArg("train_dict", "argument 1", args[0]) || !tupleArg("train_dict", "argument 2", args[1]))
        return nullptr;
    Kv_ssize_t dictSize;
    if (!positiveDictSize(args[2], &dictSize)) return nullptr;
    SampleSizes sizes;
    if (!sizes.check(args[0], args[1])) return nullptr;
    const char *samples = KvBytes_AS_STRING(args[0]);
    // Capturing by reference works because buildDictionary calls the lambda before it returns,
    // while sizes is still alive.
    return buildDictionary(moduleState(module), ErrorKind::TrainDict, dictSize, [&](void *dst, size_t cap) {
        return ZDICT_trainFromBuffer(dst, cap, samples, sizes.sizes(), sizes.count());
    });
}

// Takes the custom content first, so samples and their sizes sit one place later than in
// trainDict. The custom content goes to the library without a check here; a rejection comes back
// as ZstdError.
KvObject *finalizeDict(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("finalize_dict", nargs, 5, 5)) return nullptr;
    if (!bytesArg("finalize_dict", "argument 1", args[0]) || !bytesArg("finalize_dict", "argument 2", args[1]) ||
        !tupleArg("finalize_dict", "argument 3", args[2]))
        return nullptr;
    Kv_ssize_t dictSize;
    int level;
    // Both integers are converted before the range test, so a bad compression level is reported
    // ahead of a dict_size of 0.
    if (!ssizeArg(args[3], &dictSize) || !intArg(args[4], &level)) return nullptr;
    if (dictSize <= 0) {
        KvErr_SetString(KvExc_ValueError, "dict_size argument should be positive number.");
        return nullptr;
    }
    SampleSizes sizes;
    if (!sizes.check(args[1], args[2])) return nullptr;
    const char *custom = KvBytes_AS_STRING(args[0]);
    size_t customSize = static_cast<size_t>(KvBytes_GET_SIZE(args[0]));
    const char *samples = KvBytes_AS_STRING(args[1]);
    ZDICT_params_t params{};
    params.compressionLevel = level;
    // Level 0 keeps the library from writing progress messages to stderr.
    params.notificationLevel = 0;
    params.dictID = 0;  // the library chooses one
    return buildDictionary(moduleState(module), ErrorKind::FinalizeDict, dictSize, [&](void *dst, size_t cap) {
        return ZDICT_finalizeDictionary(dst, cap, custom, customSize, samples, sizes.sizes(), sizes.count(), params);
    });
}

// Both arguments are required, by position or by keyword. The same number can mean different
// things in each direction, so is_compress selects which library query is asked and which message
// a failure gets.
KvObject *getParamBounds(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"parameter", "is_compress", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "get_param_bounds", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 2, 2, 0, 0, buf);
    if (!argv) return nullptr;
    int key;
    if (!intArg(argv[0], &key)) return nullptr;
    // Any object is accepted for its truth value; a negative result means that evaluating it
    // raised, and that error is passed on.
    int isCompress = KvObject_IsTrue(argv[1]);
    if (isCompress < 0) return nullptr;
    ZSTD_bounds b = parameterBounds(isCompress != 0, key);
    if (ZSTD_isError(b.error)) {
        raiseZstdError(moduleState(module),
                       isCompress ? ErrorKind::CompressionParameterBounds : ErrorKind::DecompressionParameterBounds,
                       b.error);
        return nullptr;
    }
    return Kv_BuildValue("(ii)", b.lowerBound, b.upperBound);
}

// The one frame_buffer argument of the frame inspectors.
bool frameBufferArg(const char *fname, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                    _KvArg_Parser *parser, BufferArg *out) noexcept {
    // Holds the argument pointer only during this call. The buffer itself is acquired into the
    // caller's out, so the data stays available after the return.
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 1, 1, 0, 0, buf);
    // The order matters: a null argv means parsing has already set an error, and the buffer must
    // not be requested then.
    return argv && out->get(argv[0]) == 0;
}

// Measures the first frame only and ignores what follows it: a 20-byte frame with 30 more bytes
// behind it gives 20. The library finds the end from the frame and block headers without
// decompressing, so the whole frame has to be present.
KvObject *getFrameSize(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"frame_buffer", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "get_frame_size", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    BufferArg frame;
    if (!frameBufferArg("get_frame_size", args, nargs, kwnames, &parser, &frame)) return nullptr;
    size_t size = ZSTD_findFrameCompressedSize(frame.data(), frame.len());
    if (ZSTD_isError(size)) {
        KvErr_Format(moduleState(module)->ZstdError,
                     "Error when finding the compressed size of a Zstandard frame. Ensure the frame_buffer "
                     "argument starts from the beginning of a frame, and its length is not less than this "
                     "complete frame. Zstd error message: %s.",
                     ZSTD_getErrorName(size));
        return nullptr;
    }
    return KvLong_FromSize_t(size);
}

// Reads no more than the frame header and returns (decompressed size or None, dictionary id). An
// id of 0 means that the header names no dictionary.
KvObject *getFrameInfo(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"frame_buffer", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "get_frame_info", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    BufferArg frame;
    if (!frameBufferArg("get_frame_info", args, nargs, kwnames, &parser, &frame)) return nullptr;
    unsigned long long contentSize = ZSTD_getFrameContentSize(frame.data(), frame.len());
    // The library reserves two values of the size for special cases. This one means an invalid or
    // too short header and raises; the other means that the header does not record the size, and
    // becomes None below.
    if (contentSize == ZSTD_CONTENTSIZE_ERROR) {
        KvErr_SetString(moduleState(module)->ZstdError,
                        "Error when getting information from the header of a Zstandard frame. Ensure the "
                        "frame_buffer argument starts from the beginning of a frame, and its length is not less "
                        "than the frame header (6~18 bytes).");
        return nullptr;
    }
    unsigned dictId = ZSTD_getDictID_fromFrame(frame.data(), frame.len());
    // Ref releases what it holds, so None needs a reference of its own here to balance that.
    Ref size{contentSize == ZSTD_CONTENTSIZE_UNKNOWN ? Kv_NewRef(Kv_None) : KvLong_FromUnsignedLongLong(contentSize)};
    if (!size) return nullptr;
    Ref id{KvLong_FromUnsignedLongLong(dictId)};
    if (!id) return nullptr;
    return KvTuple_Pack(2, size.get(), id.get());
}

// Stores the two enum types so that option dicts can be checked for keys meant for the other
// direction. Both arguments are verified before either is stored, so a rejected call leaves the
// earlier registration as it was.
KvObject *setParameterTypes(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"c_parameter_type", "d_parameter_type", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "set_parameter_types", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 2, 2, 0, 0, buf);
    if (!argv) return nullptr;
    if (!KvType_Check(argv[0])) {
        _KvArg_BadArgument("set_parameter_types", "argument 'c_parameter_type'", "type", argv[0]);
        return nullptr;
    }
    if (!KvType_Check(argv[1])) {
        _KvArg_BadArgument("set_parameter_types", "argument 'd_parameter_type'", "type", argv[1]);
        return nullptr;
    }
    ZstdState *st = moduleState(module);
    // The fields are null until the first registration and may be replaced by later ones. The
    // macro puts the new type in place before it releases the old one, so code run by that release
    // does not meet a dangling pointer.
    Kv_XSETREF(st->compression_parameter_type, Kv_NewRef(argv[0]));
    Kv_XSETREF(st->decompression_parameter_type, Kv_NewRef(argv[1]));
    return Kv_NewRef(Kv_None);
}

// The flags must agree with each function's parameters: those with METH_KWARGS also receive
// kwnames, while train_dict and finalize_dict take positional arguments only. The null row ends
// the table.
KvMethodEntry moduleMethods[] = {
    {"train_dict", KV_CFUNC(trainDict), METH_VECTOR,
     "train_dict($module, samples_bytes, samples_sizes, dict_size, /)\n--\n\n"
     "Train a Zstandard dictionary on sample data.\n\n"
     "  samples_bytes\n    Concatenation of samples.\n"
     "  samples_sizes\n    Tuple of samples' sizes.\n"
     "  dict_size\n    The size of the dictionary."},
    {"finalize_dict", KV_CFUNC(finalizeDict), METH_VECTOR,
     "finalize_dict($module, custom_dict_bytes, samples_bytes, samples_sizes,\n"
     "              dict_size, compression_level, /)\n--\n\n"
     "Finalize a Zstandard dictionary.\n\n"
     "  custom_dict_bytes\n    Custom dictionary content.\n"
     "  samples_bytes\n    Concatenation of samples.\n"
     "  samples_sizes\n    Tuple of samples' sizes.\n"
     "  dict_size\n    The size of the dictionary.\n"
     "  compression_level\n    Optimize for a specific Zstandard compression level, 0 means default."},
    {"get_param_bounds", KV_CFUNC(getParamBounds), METH_VECTOR | METH_KWARGS,
     "get_param_bounds($module, /, parameter, is_compress)\n--\n\n"
     "Get CompressionParameter/DecompressionParameter bounds.\n\n"
     "  parameter\n    The parameter to get bounds.\n"
     "  is_compress\n    True for CompressionParameter, False for DecompressionParameter."},
    {"get_frame_size", KV_CFUNC(getFrameSize), METH_VECTOR | METH_KWARGS,
     "get_frame_size($module, /, frame_buffer)\n--\n\n"
     "Get the size of a Zstandard frame, including the header and optional checksum.\n\n"
     "  frame_buffer\n    A bytes-like object, it should start from the beginning of a frame,\n"
     "    and contains at least one complete frame."},
    {"get_frame_info", KV_CFUNC(getFrameInfo), METH_VECTOR | METH_KWARGS,
     "get_frame_info($module, /, frame_buffer)\n--\n\n"
     "Get Zstandard frame infomation from a frame header.\n\n"
     "  frame_buffer\n    A bytes-like object, containing the header of a Zstandard frame."},
    {"set_parameter_types", KV_CFUNC(setParameterTypes), METH_VECTOR | METH_KWARGS,
     "set_parameter_types($module, /, c_parameter_type, d_parameter_type)\n--\n\n"
     "Set CompressionParameter and DecompressionParameter types for validity check.\n\n"
     "  c_parameter_type\n    CompressionParameter IntEnum type object\n"
     "  d_parameter_type\n    DecompressionParameter IntEnum type object"},
    {nullptr, nullptr, 0, nullptr},
};

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"patch", "Patch release number"},
    {nullptr, nullptr},
};

// The final 3 is the number of fields visible as tuple items. It must agree with versionFields and
// with the parts filled in by versionInfo.
KvStructSequence_Description versionDesc = {
    "_zstd.zstd_version_info", "_zstd.zstd_version_info\n\nZstd version information as a named tuple.",
    versionFields, 3};

// Returns a new record of the given type, or null with the error set. moduleExec passes the result
// on without testing it first.
KvObject *versionInfo(KvTypeObject *type) noexcept {
    unsigned number = ZSTD_versionNumber();
    // The library packs its version as major * 10000 + minor * 100 + patch, so 10203 splits into
    // 1, 2 and 3.
    const unsigned parts[3] = {number / 10000, number / 100 % 100, number % 100};
    Ref info{KvStructSequence_New(type)};
    if (!info) return nullptr;
    for (int i = 0; i < 3; ++i) {
        KvObject *v = KvLong_FromUnsignedLongLong(parts[i]);
        if (!v) return nullptr;
        // The record takes over the reference to v, so it is not released here; on an early return
        // info drops the items already stored.
        KvStructSequence_SetItem(info.get(), i, v);
    }
    return info.release();
}

struct IntConstant {
    const char *name;
    int value;
};

// moduleExec publishes each row under the library's own spelling. The values come from the zstd
// header at build time, so they follow the library the module is compiled against. The table
// covers the parameters of both directions and the strategies.
const IntConstant kConstants[] = {
    {"ZSTD_c_compressionLevel", ZSTD_c_compressionLevel},
    {"ZSTD_c_windowLog", ZSTD_c_windowLog},
    {"ZSTD_c_hashLog", ZSTD_c_hashLog},
    {"ZSTD_c_chainLog", ZSTD_c_chainLog},
    {"ZSTD_c_searchLog", ZSTD_c_searchLog},
    {"ZSTD_c_minMatch", ZSTD_c_minMatch},
    {"ZSTD_c_targetLength", ZSTD_c_targetLength},
    {"ZSTD_c_strategy", ZSTD_c_strategy},
    {"ZSTD_c_enableLongDistanceMatching", ZSTD_c_enableLongDistanceMatching},
    {"ZSTD_c_ldmHashLog", ZSTD_c_ldmHashLog},
    {"ZSTD_c_ldmMinMatch", ZSTD_c_ldmMinMatch},
    {"ZSTD_c_ldmBucketSizeLog", ZSTD_c_ldmBucketSizeLog},
    {"ZSTD_c_ldmHashRateLog", ZSTD_c_ldmHashRateLog},
    {"ZSTD_c_contentSizeFlag", ZSTD_c_contentSizeFlag},
    {"ZSTD_c_checksumFlag", ZSTD_c_checksumFlag},
    {"ZSTD_c_dictIDFlag", ZSTD_c_dictIDFlag},
    {"ZSTD_c_nbWorkers", ZSTD_c_nbWorkers},
    {"ZSTD_c_jobSize", ZSTD_c_jobSize},
    {"ZSTD_c_overlapLog", ZSTD_c_overlapLog},
    {"ZSTD_d_windowLogMax", ZSTD_d_windowLogMax},
    {"ZSTD_fast", ZSTD_fast},
    {"ZSTD_dfast", ZSTD_dfast},
    {"ZSTD_greedy", ZSTD_greedy},
    {"ZSTD_lazy", ZSTD_lazy},
    {"ZSTD_lazy2", ZSTD_lazy2},
    {"ZSTD_btlazy2", ZSTD_btlazy2},
    {"ZSTD_btopt", ZSTD_btopt},
    {"ZSTD_btultra", ZSTD_btultra},
    {"ZSTD_btultra2", ZSTD_btultra2},
};

// Runs once for each module object and returns -1 at the first failure. Nothing is undone here:
// references already stored in the state stay there for moduleClear to release.
int moduleExec(KvObject *module) noexcept {
    ZstdState *st = moduleState(module);
    // The state keeps the reference that creation returns, and the module gets its own when the
    // type is added. Binding each type to the module is what lets typeState find this state from a
    // type alone.
    auto makeType = [&](KvType_Spec *spec, KvTypeObject **slot) {
        *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
        return *slot && KvModule_AddType(module, *slot) == 0;
    };
    // The chain stops at the first type that fails, leaving the later slots unset.
    if (!makeType(&dictSpec, &st->dict_type) || !makeType(&compressorSpec, &st->compressor_type) ||
        !makeType(&decompressorSpec, &st->decompressor_type))
        return -1;
    // The state's reference matters even though the module also exports the class: raising must
    // keep working if a user deletes or rebinds the module attribute.
    st->ZstdError = KvErr_NewExceptionWithDoc("compression.zstd.ZstdError", "An error occurred in the zstd library.",
                                              nullptr, nullptr);
    if (!st->ZstdError || KvModule_AddObjectRef(module, "ZstdError", st->ZstdError) < 0) return -1;

    // The same text is published under two names, as is the version record further down.
    const char *version = ZSTD_versionString();
    if (KvModule_AddStringConstant(module, "ZSTD_VERSION", version) < 0 ||
        KvModule_AddStringConstant(module, "zstd_version", version) < 0)
        return -1;
    if (KvModule_AddIntConstant(module, "ZSTD_CLEVEL_DEFAULT", ZSTD_CLEVEL_DEFAULT) < 0 ||
        KvModule_Add(module, "ZSTD_DStreamOutSize", KvLong_FromSize_t(ZSTD_DStreamOutSize())) < 0)
        return -1;
    for (const IntConstant &c : kConstants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    // Two separate records; the type itself is not published.
    Ref versionType{_KvStructSequence_NewType(&versionDesc, 0)};
    // versionType is released when this function ends; after that the two records keep their type
    // alive.
    if (!versionType) return -1;
    auto *vt = reinterpret_cast<KvTypeObject *>(versionType.get());
    if (KvModule_Add(module, "ZSTD_VERSION_INFO", versionInfo(vt)) < 0 ||
        KvModule_Add(module, "zstd_version_info", versionInfo(vt)) < 0)
        return -1;
    auto *ct = reinterpret_cast<KvObject *>(st->compressor_type);
    // These become attributes of the compressor class, not of the module, with the values of the
    // library's end directives.
    static const IntConstant modes[] = {{"CONTINUE", ZSTD_e_continue}, {"FLUSH_BLOCK", ZSTD_e_flush},
                                        {"FLUSH_FRAME", ZSTD_e_end}};
    for (const IntConstant &m : modes) {
        Ref v{KvLong_FromLong(m.value)};
        if (!v || KvObject_SetAttrString(ct, m.name, v.get()) < 0) return -1;
    }
    // Class constants first, then no more changes to the type.
    (void)KvType_Freeze(st->compressor_type);
    return 0;
}

// Reports each reference held in the state, so that cycles running through the module, its types
// and the registered enums can be found. A reference added to ZstdState must be added here and in
// moduleClear. Kv_VISIT leaves the function early when the visitor returns non-zero.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<ZstdState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->dict_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->compressor_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->decompressor_type));
        Kv_VISIT(st->ZstdError);
        Kv_VISIT(st->compression_parameter_type);
        Kv_VISIT(st->decompression_parameter_type);
    }
    return 0;
}

// May run twice, once from the collector and again from moduleFree. Kv_CLEAR nulls each field as
// it releases it, so the second pass finds nothing left to drop.
int moduleClear(KvObject *module) noexcept {
    if (ZstdState *st = moduleState(module)) {
        Kv_CLEAR(st->dict_type);
        Kv_CLEAR(st->compressor_type);
        Kv_CLEAR(st->decompressor_type);
        Kv_CLEAR(st->ZstdError);
        Kv_CLEAR(st->compression_parameter_type);
        Kv_CLEAR(st->decompression_parameter_type);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

// The state size makes the interpreter allocate a separate ZstdState for each module object.
// setParameterTypes and moduleClear rely on its fields starting out null.
KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT, "_zstd",     "Implementation module for Zstandard compression.",
    sizeof(ZstdState),     moduleMethods, moduleSlots,
    moduleTraverse,        moduleClear,   moduleFree,
};

}  // namespace
}  // namespace kv::zstdmod

// The import system looks this symbol up by name, so it needs C linkage and default visibility,
// and the part after KvInit_ must match the module name _zstd. It only hands over the definition;
// types and constants are created later, when moduleExec runs on the new module.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__zstd(void) noexcept {
    return KvModuleDef_Init(&kv::zstdmod::moduleDef);
}
