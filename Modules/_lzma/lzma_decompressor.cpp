// Modules/_lzma/lzma_decompressor.cpp: LZMADecompressor, which decodes one XZ, LZMA-alone or raw
// stream from input in pieces of any size: input the library has not consumed waits in a
// store of the object's own, an exact limit bounds each call's output, and the end of the
// stream leaves the bytes behind it in unused_data and the stream's check id in check.

#include "lzma_internal.h"

#include <new>

namespace kv::lzmamod {
namespace {

using codecstream::BufferArg;
using codecstream::InputStore;
using codecstream::MutexGuard;
using codecstream::takeBlock;

struct DecompressorObject {
    KvObject ob_base;
    lzma_allocator memory_hooks;
    lzma_stream stream;   // next_in is null exactly when no input is pending
    int32_t check;
    char eof;
    KvObject *unused_data;
    char needs_input;
    InputStore input;
    KvMutex lock;
};

constexpr uint32_t kDecoderFlags = LZMA_TELL_NO_CHECK | LZMA_TELL_ANY_CHECK;

KvObject *decompressorNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"format", "memlimit", "filters", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "LZMADecompressor", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv =
        _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 0, 3, 0, 0, buf);
    if (!argv) return nullptr;
    auto given = [&](int i) -> KvObject * {
        KvObject *o = argv != KvTuple_ITEMS(args) || i < nargs ? argv[i] : nullptr;
        return o == Kv_None ? nullptr : o;
    };
    int format = FORMAT_AUTO;
    if (KvObject *o = argv != KvTuple_ITEMS(args) || nargs > 0 ? argv[0] : nullptr) {
        format = KvLong_AsInt(o);
        if (format == -1 && KvErr_Occurred()) return nullptr;
    }
    KvObject *memlimitObj = given(1), *filters = given(2);
    uint64_t memlimit = UINT64_MAX;
    if (memlimitObj) {
        if (format == FORMAT_RAW) {
            KvErr_SetString(KvExc_ValueError, "Cannot specify memory limit with FORMAT_RAW");
            return nullptr;
        }
        if (!_KvLong_UInt64_Converter(memlimitObj, &memlimit)) return nullptr;
    }
    if (format == FORMAT_RAW && !filters) {
        KvErr_SetString(KvExc_ValueError, "Must specify filters for FORMAT_RAW");
        return nullptr;
    }
    if (format != FORMAT_RAW && filters) {
        KvErr_SetString(KvExc_ValueError, "Cannot specify filters except with FORMAT_RAW");
        return nullptr;
    }
    LzmaState *st = typeState(type);
    auto *self = reinterpret_cast<DecompressorObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Ref owner{self};
    self->memory_hooks = memoryHooks();
    self->stream.allocator = &self->memory_hooks;
    self->stream.next_in = nullptr;
    self->lock = KvMutex{};
    self->check = LZMA_CHECK_ID_MAX + 1;
    self->needs_input = 1;
    new (&self->input) InputStore();
    if (!(self->unused_data = KvBytes_FromStringAndSize(nullptr, 0))) return nullptr;
    lzma_ret status;
    switch (format) {
        case FORMAT_AUTO:
            status = lzma_auto_decoder(&self->stream, memlimit, kDecoderFlags);
            break;
        case FORMAT_XZ:
            status = lzma_stream_decoder(&self->stream, memlimit, kDecoderFlags);
            break;
        case FORMAT_ALONE:
            self->check = LZMA_CHECK_NONE;
            status = lzma_alone_decoder(&self->stream, memlimit);
            break;
        case FORMAT_RAW: {
            self->check = LZMA_CHECK_NONE;
            lzma_filter chain[kMaxFilters + 1];
            if (filterChainFromSpecs(st, chain, filters) < 0) return nullptr;
            status = lzma_raw_decoder(&self->stream, chain);
            releaseFilterChain(chain);
            break;
        }
        default:
            KvErr_Format(KvExc_ValueError, "Invalid container format: %d", format);
            return nullptr;
    }
    if (raiseForStatus(st, status)) return nullptr;
    return owner.release();
}

void decompressorDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<DecompressorObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    self->input.~InputStore();
    lzma_end(&self->stream);
    Kv_XDECREF(self->unused_data);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *decompressOutput(DecompressorObject *self, LzmaState *st, int64_t maxLength) noexcept {
    lzma_stream *strm = &self->stream;
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    if (!takeBlock(strm, _BlocksOutputBuffer_Begin(&out, maxLength, &next), &next)) return nullptr;
    for (;;) {
        lzma_ret status;
        Kv_BEGIN_ALLOW_THREADS
        status = lzma_code(strm, LZMA_RUN);
        Kv_END_ALLOW_THREADS
        // No input and room to spare: no progress was possible, which is no error.
        if (status == LZMA_BUF_ERROR && strm->avail_in == 0 && strm->avail_out > 0) status = LZMA_OK;
        if (raiseForStatus(st, status)) break;
        if (status == LZMA_GET_CHECK || status == LZMA_NO_CHECK) self->check = lzma_get_check(strm);
        if (status == LZMA_STREAM_END) {
            self->eof = 1;
        } else if (strm->avail_out == 0) {
            if (_BlocksOutputBuffer_UsedSize(&out, 0) != maxLength) {
                if (!takeBlock(strm, _BlocksOutputBuffer_Grow(&out, &next, 0), &next)) break;
                continue;
            }
        } else if (strm->avail_in != 0) {
            continue;
        }
        return _BlocksOutputBuffer_Complete(&out, static_cast<int64_t>(strm->avail_out));
    }
    _BlocksOutputBuffer_Discard(&out);
    return nullptr;
}

KvObject *decompressorDecompress(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    BufferArg data;
    int64_t maxLength;
    if (!codecstream::decompressArgs(args, nargs, kwnames, &data, &maxLength)) return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(op);
    lzma_stream *strm = &self->stream;
    MutexGuard guard(&self->lock);
    if (self->eof) {
        KvErr_SetString(KvExc_EOFError, "Already at end of stream");
        return nullptr;
    }
    bool usingStore;
    if (self->input.assemble(strm->next_in, strm->avail_in, data.data(), data.len(), &usingStore) < 0) return nullptr;
    Ref result{decompressOutput(self, typeState(KV_TYPE(op)), maxLength)};
    // Output that filled the limit exactly may not be all: the library can go on without input.
    if (!result || self->input.settle(strm->next_in, strm->avail_in, usingStore, self->eof, strm->avail_out == 0,
                                      &self->needs_input, &self->unused_data) < 0) {
        strm->next_in = nullptr;
        strm->avail_in = 0;
        return nullptr;
    }
    return result.release();
}

KvMethodEntry decompressorMethods[] = {
    {"decompress", KV_CFUNC(decompressorDecompress), METH_VECTOR | METH_KWARGS,
     codecstream::kDecompressDoc},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry decompressorMembers[] = {
    {"check", Kv_T_INT, offsetof(DecompressorObject, check), Kv_READONLY,
     "ID of the integrity check used by the input stream."},
    {"eof", Kv_T_BOOLBYTE, offsetof(DecompressorObject, eof), Kv_READONLY,
     "True if the end-of-stream marker has been reached."},
    {"needs_input", Kv_T_BOOLBYTE, offsetof(DecompressorObject, needs_input), Kv_READONLY,
     "True if more input is needed before more decompressed data can be produced."},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry decompressorGetSets[] = {
    {"unused_data", codecstream::unusedDataGetter<DecompressorObject>, nullptr,
     "Data found after the end of the compressed stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDecompressorDoc[] =
    "LZMADecompressor(format=FORMAT_AUTO, memlimit=None, filters=None)\n--\n\n"
    "Create a decompressor object for decompressing data incrementally.\n\n"
    "  format\n"
    "    Specifies the container format of the input stream.  If this is\n"
    "    FORMAT_AUTO (the default), the decompressor will automatically detect\n"
    "    whether the input is FORMAT_XZ or FORMAT_ALONE.  Streams created with\n"
    "    FORMAT_RAW cannot be autodetected.\n"
    "  memlimit\n"
    "    Limit the amount of memory used by the decompressor.  This will cause\n"
    "    decompression to fail if the input cannot be decompressed within the\n"
    "    given limit.\n"
    "  filters\n"
    "    A custom filter chain.  This argument is required for FORMAT_RAW, and\n"
    "    not accepted with any other format.  When provided, this should be a\n"
    "    sequence of dicts, each indicating the ID and options for a single\n"
    "    filter.\n\n"
    "For one-shot decompression, use the decompress() function instead.";

KvSlotEntry decompressorSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(decompressorDealloc)},
    {Kv_tp_methods, decompressorMethods},
    {Kv_tp_members, decompressorMembers},
    {Kv_tp_getset, decompressorGetSets},
    {Kv_tp_new, reinterpret_cast<void *>(decompressorNew)},
    {Kv_tp_doc, const_cast<char *>(kDecompressorDoc)},
    {0, nullptr},
};

}  // namespace

KvType_Spec decompressorSpec = {"_lzma.LZMADecompressor", static_cast<int32_t>(sizeof(DecompressorObject)), 0,
                                Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, decompressorSlots};

}  // namespace kv::lzmamod
