// Modules/_bz2/bz2module.cpp: the _bz2 extension module: incremental bzip2 compression and
// decompression over libbzip2. BZ2Compressor is open until its one flush; BZ2Decompressor
// keeps input the library has not consumed for the next call, reports the end of the stream
// with the bytes behind it, and refuses further work after a library error. Each object
// serialises its methods with its own mutex; every library call runs without the interpreter
// lock.

#include "Kavrel.h"
#include "internal/module_slots.h"
#include "../codec_stream.h"
#include "internal/blocks_output_buffer.h"

#include <bzlib.h>
#include <new>
#include <stdio.h>

namespace kv::bz2mod {
namespace {

using codecstream::BufferArg;
using codecstream::InputStore;
using codecstream::kMaxSlice32;
using codecstream::MutexGuard;
using codecstream::takeBlock;

// Turns calls on two classes into libbzip2 calls that fill a growing output buffer. compressStep
// runs the loop for both compress and flush, told apart by the action it is given.
// decompressorDecompress joins new input to leftover input, has decompressOutput run the library
// over it, then settles what remains. Both loops cut 64-bit lengths into slices that fit the
// library's 32-bit counts and pass its results to raiseForStatus. moduleExec creates the classes
// for each module and keeps them in the module state, which the garbage collector hooks visit and
// clear.
struct Bz2State {
    KvTypeObject *compressor_type;
    KvTypeObject *decompressor_type;
};

struct CompressorObject {
    KvObject ob_base;
    // libbzip2 keeps a pointer back to this struct in its own state and checks it on later calls,
    // so the stream must not be copied or moved after init.
    bz_stream stream;
    int32_t flush_done;
    KvMutex lock;
};

struct DecompressorObject {
    KvObject ob_base;
    bz_stream stream;        // next_in is null exactly when no input is pending
    int32_t error_status;    // the first coding error, for good
    char eof;
    KvObject *unused_data;
    char needs_input;
    InputStore input;
    uint64_t pending_length;  // the stream's own count only carries one call's slice
    KvMutex lock;
};

// 0, or 1 with the exception for a library result set.
int raiseForStatus(int status) noexcept {
    // BZ_STREAM_END counts as success here; the loops that care about the end test for it
    // themselves afterwards. A code without its own case, such as BZ_OUTBUFF_FULL, reaches the
    // default and is reported by number.
    switch (status) {
        case BZ_OK:
        case BZ_RUN_OK:
        case BZ_FLUSH_OK:
        case BZ_FINISH_OK:
        case BZ_STREAM_END:
            return 0;
        case BZ_CONFIG_ERROR:
            KvErr_SetString(KvExc_SystemError, "libbzip2 was not compiled correctly");
            return 1;
        case BZ_PARAM_ERROR:
            KvErr_SetString(KvExc_ValueError, "Internal error - invalid parameters passed to libbzip2");
            return 1;
        case BZ_MEM_ERROR:
            KvErr_NoMemory();
            return 1;
        case BZ_DATA_ERROR:
        case BZ_DATA_ERROR_MAGIC:
            KvErr_SetString(KvExc_OSError, "Invalid data stream");
            return 1;
        case BZ_IO_ERROR:
            KvErr_SetString(KvExc_OSError, "Unknown I/O error");
            return 1;
        case BZ_UNEXPECTED_EOF:
            KvErr_SetString(KvExc_EOFError, "Compressed file ended before the logical end-of-stream was detected");
            return 1;
        case BZ_SEQUENCE_ERROR:
            KvErr_SetString(KvExc_RuntimeError, "Internal error - Invalid sequence of commands sent to libbzip2");
            return 1;
        default:
            KvErr_Format(KvExc_OSError, "Unrecognized error from libbzip2: %d", status);
            return 1;
    }
}

// The raw allocator needs no interpreter lock, and the library calls these without it.
void *bz2Alloc(void *, int count, int size) noexcept {
    if (count < 0 || size < 0) return nullptr;
    // Dividing the limit instead of multiplying the operands keeps the test itself from
    // overflowing. A size of 0 skips it because it would divide by zero.
    if (size != 0 && static_cast<uint64_t>(count) > static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(size))
        return nullptr;
    return KvMem_RawMalloc(static_cast<size_t>(count) * static_cast<size_t>(size));
}

void bz2Free(void *, void *ptr) noexcept { KvMem_RawFree(ptr); }

// --- BZ2Compressor ---

KvObject *compressStep(CompressorObject *self, const uint8_t *data, uint64_t length, int action) noexcept {
    // With BZ_RUN the loop ends once all input has been taken, though the library may still hold
    // data back for later output. With BZ_FINISH it runs until BZ_STREAM_END, since that held data
    // may need several blocks.
    bz_stream *bzs = &self->stream;
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    if (!takeBlock(bzs, _BlocksOutputBuffer_Begin(&out, -1, &next), &next)) return nullptr;
    bzs->next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(data));
    bzs->avail_in = 0;
    uint64_t remaining = length;
    for (;;) {
        // The library counts input in 32 bits, so a length of kMaxSlice32 + 10 is fed as
        // kMaxSlice32 bytes and then 10. next_in is not set again between slices because the
        // library advances it as it reads.
        if (bzs->avail_in == 0 && remaining > 0) {
            uint64_t slice = remaining < kMaxSlice32 ? remaining : kMaxSlice32;
            bzs->avail_in = static_cast<unsigned>(slice);
            remaining -= slice;
        }
        // An empty compress call leaves here without reaching the library, which answers a BZ_RUN
        // that makes no progress with BZ_PARAM_ERROR.
        if (action == BZ_RUN && bzs->avail_in == 0) break;
        if (bzs->avail_out == 0 && !takeBlock(bzs, _BlocksOutputBuffer_Grow(&out, &next, 0), &next)) {
            _BlocksOutputBuffer_Discard(&out);
            return nullptr;
        }
        int status;
        Kv_BEGIN_ALLOW_THREADS
        status = BZ2_bzCompress(bzs, action);
        Kv_END_ALLOW_THREADS
        if (raiseForStatus(status)) {
            _BlocksOutputBuffer_Discard(&out);
            return nullptr;
        }
        if (action == BZ_FINISH && status == BZ_STREAM_END) break;
    }
    return _BlocksOutputBuffer_Complete(&out, bzs->avail_out);
}

KvObject *compressorNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (!_KvArg_NoKeywords("BZ2Compressor", kwargs)) return nullptr;
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("BZ2Compressor", nargs, 0, 1)) return nullptr;
    int level = 9;
    if (nargs == 1) {
        level = KvLong_AsInt(KvTuple_GET_ITEM(args, 0));
        // -1 is both a possible conversion result and the failure mark, so the pending exception
        // tells them apart. A real -1 goes on to the range check and gets its ValueError.
        if (level == -1 && KvErr_Occurred()) return nullptr;
    }
    if (level < 1 || level > 9) {
        KvErr_SetString(KvExc_ValueError, "compresslevel must be between 1 and 9");
        return nullptr;
    }
    auto *self = reinterpret_cast<CompressorObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Ref owner{self};
    self->lock = KvMutex{};
    self->flush_done = 0;
    // Init allocates through these hooks, so they must be in place first; a null hook would make
    // the library use its own malloc and free.
    self->stream.bzalloc = bz2Alloc;
    self->stream.bzfree = bz2Free;
    self->stream.opaque = nullptr;
    if (raiseForStatus(BZ2_bzCompressInit(&self->stream, level, 0, 0))) return nullptr;
    return owner.release();
}

void compressorDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<CompressorObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    // If init failed, the zero-filled stream has no library state, and this call returns an error
    // code without doing anything. The result is ignored because a deallocator cannot report it.
    BZ2_bzCompressEnd(&self->stream);
    type->tp_free(op);
    // An instance of a heap type owns a reference to its type, so type is read before the object
    // is freed and released after.
    Kv_DECREF(type);
}

KvMethodEntry compressorMethods[] = {
    {"compress", KV_CFUNC((codecstream::compressMethod<CompressorObject, int, compressStep, BZ_RUN>)),
     METH_ONEARG,
     codecstream::kCompressDoc},
    {"flush", KV_CFUNC((codecstream::flushMethod<CompressorObject, int, compressStep, BZ_FINISH>)),
     METH_ZEROARGS,
     codecstream::kFlushDoc},
    {nullptr, nullptr, 0, nullptr},
};

const char kCompressorDoc[] =
    "BZ2Compressor(compresslevel=9, /)\n--\n\n"
    "Create a compressor object for compressing data incrementally.\n\n"
    "  compresslevel\n"
    "    Compression level, as a number between 1 and 9.\n\n"
    "For one-shot compression, use the compress() function instead.";

KvSlotEntry compressorSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(compressorDealloc)},
    {Kv_tp_methods, compressorMethods},
    {Kv_tp_new, reinterpret_cast<void *>(compressorNew)},
    {Kv_tp_doc, const_cast<char *>(kCompressorDoc)},
    {0, nullptr},
};

KvType_Spec compressorSpec = {"_bz2.BZ2Compressor", static_cast<int32_t>(sizeof(CompressorObject)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, compressorSlots};

// --- BZ2Decompressor ---

KvObject *decompressorNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    if (!_KvArg_NoPositional("BZ2Decompressor", args) || !_KvArg_NoKeywords("BZ2Decompressor", kwargs))
        return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Ref owner{self};
    // The allocation is zero-filled, so the stream uses the library's own allocation.
    self->lock = KvMutex{};
    self->error_status = 0;
    self->needs_input = 1;
    self->pending_length = 0;
    // Built before the first return that can follow a failure, because decompressorDealloc runs
    // this member's destructor unconditionally and would otherwise destroy something that was not
    // constructed.
    new (&self->input) InputStore();
    if (!(self->unused_data = KvBytes_FromStringAndSize(nullptr, 0))) return nullptr;
    // The zeros turn off progress messages and choose the normal algorithm over the slower one
    // that needs less memory.
    if (raiseForStatus(BZ2_bzDecompressInit(&self->stream, 0, 0))) return nullptr;
    return owner.release();
}

void decompressorDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<DecompressorObject *>(op);
    KvTypeObject *type = KV_TYPE(op);
    self->input.~InputStore();
    BZ2_bzDecompressEnd(&self->stream);
    Kv_XDECREF(self->unused_data);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *decompressOutput(DecompressorObject *self, int64_t maxLength) noexcept {
    bz_stream *bzs = &self->stream;
    _BlocksOutputBuffer out{};
    void *next = nullptr;
    if (!takeBlock(bzs, _BlocksOutputBuffer_Begin(&out, maxLength, &next), &next)) return nullptr;
    for (;;) {
        // The slice is taken off pending_length before the call and the unread rest is added back
        // after it. With 100 bytes pending of which the library reads 60, pending_length goes from
        // 100 to 0 and then to 40, while next_in moves on by 60.
        uint64_t slice = self->pending_length < kMaxSlice32 ? self->pending_length : kMaxSlice32;
        bzs->avail_in = static_cast<unsigned>(slice);
        self->pending_length -= slice;
        int status;
        Kv_BEGIN_ALLOW_THREADS
        status = BZ2_bzDecompress(bzs);
        Kv_END_ALLOW_THREADS
        self->pending_length += bzs->avail_in;
        if (raiseForStatus(status)) {
            self->error_status = status;
            self->needs_input = 0;
            _BlocksOutputBuffer_Discard(&out);
            return nullptr;
        }
        if (status == BZ_STREAM_END) {
            self->eof = 1;
            break;
        }
        if (self->pending_length == 0) break;
        // Input left over together with room left over means the call used up its slice, so the
        // next round feeds another without growing the buffer.
        if (bzs->avail_out != 0) continue;
        // The last block is full here, so 0 unused bytes are passed and the result is the total
        // output so far. Reaching maxLength stops the loop with input still pending; a negative
        // maxLength cannot equal a size and so sets no limit here.
        if (_BlocksOutputBuffer_UsedSize(&out, 0) == maxLength) break;
        if (!takeBlock(bzs, _BlocksOutputBuffer_Grow(&out, &next, 0), &next)) {
            _BlocksOutputBuffer_Discard(&out);
            return nullptr;
        }
    }
    return _BlocksOutputBuffer_Complete(&out, bzs->avail_out);
}

KvObject *decompressorDecompress(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // Declared before the guard, so the lock is released first and the caller's bytes stay held
    // for as long as the library may read them.
    BufferArg data;
    int64_t maxLength;
    if (!codecstream::decompressArgs(args, nargs, kwnames, &data, &maxLength)) return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(op);
    bz_stream *bzs = &self->stream;
    MutexGuard guard(&self->lock);
    // This check and the next run under the lock, because a call in another thread may just have
    // set either field.
    if (self->eof) {
        KvErr_SetString(KvExc_EOFError, "End of stream already reached");
        return nullptr;
    }
    if (self->error_status) {
        KvErr_SetString(KvExc_ValueError, "Decompressor is unusable after a previous error");
        return nullptr;
    }
    bool usingStore;
    if (self->input.assemble(bzs->next_in, self->pending_length, data.data(), data.len(), &usingStore) < 0)
        return nullptr;
    Ref result{decompressOutput(self, maxLength)};
    // Once all input is consumed the library wants more, whether or not output is held back.
    if (!result || self->input.settle(bzs->next_in, self->pending_length, usingStore, self->eof, false,
                                      &self->needs_input, &self->unused_data) < 0) {
        // Both fields are reset together to keep the rule that next_in is null exactly when
        // nothing is pending. Leftover input is dropped, so no pointer to this call's bytes
        // outlives the call.
        bzs->next_in = nullptr;
        self->pending_length = 0;
        return nullptr;
    }
    return result.release();
}

KvMethodEntry decompressorMethods[] = {
    {"decompress", KV_CFUNC(decompressorDecompress), METH_VECTOR | METH_KWARGS,
     codecstream::kDecompressDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The type code reads a single byte at the given offset, so eof and needs_input must stay one byte
// wide.
KvMemberEntry decompressorMembers[] = {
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
    "BZ2Decompressor()\n--\n\n"
    "Create a decompressor object for decompressing data incrementally.\n\n"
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

KvType_Spec decompressorSpec = {"_bz2.BZ2Decompressor", static_cast<int32_t>(sizeof(DecompressorObject)), 0,
                                Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, decompressorSlots};

// --- the module ---

Bz2State *moduleState(KvObject *module) noexcept { return static_cast<Bz2State *>(KvModule_GetState(module)); }

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"patch", "Patch release number"},
    {nullptr, nullptr},
};

KvStructSequence_Description versionDesc = {
    "_bz2.bzlib_version_info", "_bz2.bzlib_version_info\n\nBzlib version information as a named tuple.",
    versionFields, 3};

int moduleExec(KvObject *module) noexcept {
    Bz2State *st = moduleState(module);
    // Stores the new type in the module state before adding it to the module, so the state owns a
    // reference that moduleClear can release even if the add fails.
    auto addType = [&](KvType_Spec *spec, KvTypeObject **slot) {
        *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
        return *slot && KvModule_AddType(module, *slot) == 0;
    };
    if (!addType(&compressorSpec, &st->compressor_type) || !addType(&decompressorSpec, &st->decompressor_type))
        return -1;
    const char *version = BZ2_bzlibVersion();
    if (KvModule_AddStringConstant(module, "bzlib_version", version) < 0) return -1;
    Ref type{_KvStructSequence_NewType(&versionDesc, 0)};
    if (!type) return -1;
    // The parts start at 0 and sscanf stops at the first mismatch, so text it cannot parse leaves
    // zeros instead of raising. A string beginning with 3.2.1 gives 3, 2 and 1.
    unsigned parts[3] = {};
    sscanf(version, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
    Ref info{KvStructSequence_New(reinterpret_cast<KvTypeObject *>(type.get()))};
    if (!info) return -1;
    for (int i = 0; i < 3; ++i) {
        KvObject *v = KvLong_FromUnsignedLong(parts[i]);
        if (!v) return -1;
        KvStructSequence_SetItem(info.get(), i, v);
    }
    return KvModule_Add(module, "bzlib_version_info", info.release());
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<Bz2State *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->compressor_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->decompressor_type));
    }
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // Kv_CLEAR nulls each slot as it releases it, so moduleFree can run this again after the
    // collector already has.
    if (Bz2State *st = moduleState(module)) {
        Kv_CLEAR(st->compressor_type);
        Kv_CLEAR(st->decompressor_type);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT, "_bz2", nullptr,     static_cast<Kv_ssize_t>(sizeof(Bz2State)), nullptr, moduleSlots,
    moduleTraverse,        moduleClear, moduleFree,
};

}  // namespace
}  // namespace kv::bz2mod

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__bz2(void) noexcept {
    // Returning the definition instead of a module selects multi-phase initialisation: the import
    // machinery creates the module first and runs moduleExec on it afterwards.
    return KvModuleDef_Init(&kv::bz2mod::moduleDef);
}
