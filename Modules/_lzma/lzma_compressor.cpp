// Modules/_lzma/lzma_compressor.cpp: LZMACompressor, which writes one XZ, LZMA-alone or raw stream
// from any number of compress calls and ends it with one flush; after that it only refuses
// work. Calls hold the object's lock throughout and run the library without the interpreter
// lock.

#include "lzma_internal.h"

namespace kv::lzmamod {
namespace {

using codecstream::BufferArg;
using codecstream::MutexGuard;
using codecstream::takeBlock;

struct CompressorObject {
    KvObject ob_base;
    lzma_allocator memory_hooks;
    lzma_stream stream;   // its allocator is memory_hooks
    int32_t flush_done;
    KvMutex lock;
};

// Starts the stream of the chosen container; 0, or -1 with the error set.
int initEncoder(LzmaState *st, lzma_stream *strm, int format, int check, uint32_t preset, KvObject *filters) noexcept {
    lzma_filter chain[kMaxFilters + 1];
    lzma_ret status;
    switch (format) {
        case FORMAT_XZ: {
            lzma_check kind = static_cast<lzma_check>(check == -1 ? LZMA_CHECK_CRC64 : check);
            if (filters == Kv_None) {
                status = lzma_easy_encoder(strm, preset, kind);
            } else {
                if (filterChainFromSpecs(st, chain, filters) < 0) return -1;
                status = lzma_stream_encoder(strm, chain, kind);
                releaseFilterChain(chain);
            }
            break;
        }
        case FORMAT_ALONE:
            if (filters == Kv_None) {
                lzma_options_lzma options;
                if (lzma_lzma_preset(&options, preset)) {
                    KvErr_Format(st->LZMAError, "Invalid compression preset: %u", preset);
                    return -1;
                }
                status = lzma_alone_encoder(strm, &options);
            } else {
                if (filterChainFromSpecs(st, chain, filters) < 0) return -1;
                if (chain[0].id == LZMA_FILTER_LZMA1 && chain[1].id == LZMA_VLI_UNKNOWN) {
                    status = lzma_alone_encoder(strm, static_cast<lzma_options_lzma *>(chain[0].options));
                    releaseFilterChain(chain);
                } else {
                    releaseFilterChain(chain);
                    KvErr_SetString(KvExc_ValueError,
                                    "Invalid filter chain for FORMAT_ALONE - must be a single LZMA1 filter");
                    return -1;
                }
            }
            break;
        case FORMAT_RAW:
            if (filters == Kv_None) {
                KvErr_SetString(KvExc_ValueError, "Must specify filters for FORMAT_RAW");
                return -1;
            }
            if (filterChainFromSpecs(st, chain, filters) < 0) return -1;
            status = lzma_raw_encoder(strm, chain);
            releaseFilterChain(chain);
            break;
        default:
            KvErr_Format(KvExc_ValueError, "Invalid container format: %d", format);
            return -1;
    }
    return raiseForStatus(st, status) ? -1 : 0;
}

KvObject *compressorNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const names[] = {"format", "check", "preset", "filters", nullptr};
    int format = FORMAT_XZ, check = -1;
    KvObject *presetObj = Kv_None, *filters = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|iiOO:LZMACompressor", names, &format, &check, &presetObj,
                                     &filters))
        return nullptr;
    if (format != FORMAT_XZ && check != -1 && check != LZMA_CHECK_NONE) {
        KvErr_SetString(KvExc_ValueError, "Integrity checks are only supported by FORMAT_XZ");
        return nullptr;
    }
    if (presetObj != Kv_None && filters != Kv_None) {
        KvErr_SetString(KvExc_ValueError, "Cannot specify both preset and filter chain");
        return nullptr;
    }
    uint32_t preset = LZMA_PRESET_DEFAULT;
    if (presetObj != Kv_None && !_KvLong_UInt32_Converter(presetObj, &preset)) return nullptr;
    auto *self = reinterpret_cast<CompressorObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Ref owner{self};
    self->memory_hooks = memoryHooks();
    self->stream.allocator = &self->memory_hooks;
    self->flush_done = 0;
    self->lock = KvMutex{};
    if (initEncoder(typeState(type), &self->stream, format, check, preset, filters) < 0) return nullptr;
    return owner.release();
}

void compressorDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<CompressorObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    lzma_end(&self->stream);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *compressStep(CompressorObject *self, const uint8_t *data, uint64_t length, lzma_action action) noexcept {
    LzmaState *st = typeState(KV_TYPE(self));
    lzma_stream *strm = &self->stream;
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    if (!takeBlock(strm, _BlocksOutputBuffer_Begin(&out, -1, &next), &next)) return nullptr;
    strm->next_in = data;
    strm->avail_in = static_cast<size_t>(length);
    for (;;) {
        lzma_ret status;
        Kv_BEGIN_ALLOW_THREADS
        status = lzma_code(strm, action);
        Kv_END_ALLOW_THREADS
        // Nothing to do is no error.
        if (status == LZMA_BUF_ERROR && length == 0 && strm->avail_out > 0) status = LZMA_OK;
        if (raiseForStatus(st, status)) break;
        if ((action == LZMA_RUN && strm->avail_in == 0) || (action == LZMA_FINISH && status == LZMA_STREAM_END))
            return _BlocksOutputBuffer_Complete(&out, static_cast<int64_t>(strm->avail_out));
        if (strm->avail_out == 0 && !takeBlock(strm, _BlocksOutputBuffer_Grow(&out, &next, 0), &next)) break;
    }
    _BlocksOutputBuffer_Discard(&out);
    return nullptr;
}

KvMethodEntry compressorMethods[] = {
    {"compress", KV_CFUNC((codecstream::compressMethod<CompressorObject, lzma_action, compressStep, LZMA_RUN>)),
     METH_ONEARG,
     codecstream::kCompressDoc},
    {"flush", KV_CFUNC((codecstream::flushMethod<CompressorObject, lzma_action, compressStep, LZMA_FINISH>)),
     METH_ZEROARGS,
     codecstream::kFlushDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The first line names the defaults in words, so no text signature is taken from it.
const char kCompressorDoc[] =
    "LZMACompressor(format=FORMAT_XZ, check=-1, preset=None, filters=None)\n"
    "Create a compressor object for compressing data incrementally.\n\n"
    "format specifies the container format to use for the output. This can\n"
    "be FORMAT_XZ (default), FORMAT_ALONE, or FORMAT_RAW.\n\n"
    "check specifies the integrity check to use. For FORMAT_XZ, the default\n"
    "is CHECK_CRC64. FORMAT_ALONE and FORMAT_RAW do not support integrity\n"
    "checks; for these formats, check must be omitted, or be CHECK_NONE.\n\n"
    "The settings used by the compressor can be specified either as a\n"
    "preset compression level (with the 'preset' argument), or in detail\n"
    "as a custom filter chain (with the 'filters' argument). For FORMAT_XZ\n"
    "and FORMAT_ALONE, the default is to use the PRESET_DEFAULT preset\n"
    "level. For FORMAT_RAW, the caller must always specify a filter chain;\n"
    "the raw compressor does not support preset compression levels.\n\n"
    "preset (if provided) should be an integer in the range 0-9, optionally\n"
    "OR-ed with the constant PRESET_EXTREME.\n\n"
    "filters (if provided) should be a sequence of dicts. Each dict should\n"
    "have an entry for \"id\" indicating the ID of the filter, plus\n"
    "additional entries for options to the filter.\n\n"
    "For one-shot compression, use the compress() function instead.\n";

KvSlotEntry compressorSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(compressorDealloc)},
    {Kv_tp_methods, compressorMethods},
    {Kv_tp_new, reinterpret_cast<void *>(compressorNew)},
    {Kv_tp_doc, const_cast<char *>(kCompressorDoc)},
    {0, nullptr},
};

}  // namespace

KvType_Spec compressorSpec = {"_lzma.LZMACompressor", static_cast<int32_t>(sizeof(CompressorObject)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, compressorSlots};

}  // namespace kv::lzmamod
