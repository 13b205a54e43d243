// Modules/zlib/zlib_module.cpp: the zlib module: its state, constants and version records, the
// error rule every part shares, the raw-allocator hooks, the Adler-32 and CRC-32 checksums
// and the one-shot compress and decompress.

#include "zlib_internal.h"

#include <stdlib.h>

namespace kv::zlibmod {

// Computes checksums and compresses or decompresses whole buffers by calling the zlib library, and
// sets up the module that offers these functions. Both one-shot functions follow one path: parse
// the arguments, hold the input buffer, start the output blocks, prepare the stream, initialise
// the library, then feed input slices and add output room until the stream ends. The interpreter
// lock is given up around long library calls on the data and is held again before an exception is
// raised. Types and the error class live in per-module state, filled by the exec step, and
// reportError takes the class from there.
void reportError(ZlibState *st, z_stream *zst, int code, const char *context) noexcept {
    // A version mismatch leaves the message field unset.
    const char *msg = code == Z_VERSION_ERROR ? "library version mismatch" : zst->msg;
    if (!msg) {
        if (code == Z_BUF_ERROR) msg = "incomplete or truncated stream";
        else if (code == Z_STREAM_ERROR) msg = "inconsistent stream state";
        else if (code == Z_DATA_ERROR) msg = "invalid input data";
    }
    if (msg) KvErr_Format(st->zlib_error, "Error %d %s: %.200s", code, context, msg);
    else KvErr_Format(st->zlib_error, "Error %d %s", code, context);
}

namespace {

// The raw allocator needs no interpreter lock, so the library may allocate while it is released.
voidpf zlibAlloc(voidpf, uInt items, uInt size) noexcept {
    // The product of two 32-bit counts can exceed INT64_MAX, so it is tested by division first; a
    // zero size skips the test because it would divide by zero.
    if (size != 0 && static_cast<uint64_t>(items) > static_cast<uint64_t>(INT64_MAX) / size) return nullptr;
    // Widening before the multiplication matters: 65536 items of 65536 bytes would wrap to 0 in 32
    // bits.
    return KvMem_RawMalloc(static_cast<size_t>(items) * size);
}

void zlibFree(voidpf, voidpf ptr) noexcept { KvMem_RawFree(ptr); }

}  // namespace

// Must run before the library's init call, which uses these hooks for its own state. It also
// clears the input pointer, so callers set next_in afterwards.
void prepareStream(z_stream *zst) noexcept {
    zst->opaque = nullptr;
    zst->zalloc = zlibAlloc;
    zst->zfree = zlibFree;
    zst->next_in = nullptr;
    zst->avail_in = 0;
}

// Only avail_in is set, since the library itself moves next_in forward; the previous slice must
// therefore be used up. With 5368709120 bytes the first call hands over 4294967295 and returns
// Z_NO_FLUSH, the second hands over the other 1073741825 and returns Z_FINISH. Empty input gives a
// zero slice and Z_FINISH at once.
int nextSlice(z_stream *zst, Kv_ssize_t *remaining) noexcept {
    uInt slice = *remaining > static_cast<Kv_ssize_t>(kMaxSlice) ? kMaxSlice : static_cast<uInt>(*remaining);
    zst->avail_in = slice;
    *remaining -= slice;
    return *remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
}

bool intArg(KvObject *o, int *out) noexcept {
    *out = KvLong_AsInt(o);
    // -1 is both a legal value and the error mark, so the pending exception decides; level=-1
    // passes.
    return !(*out == -1 && KvErr_Occurred());
}

bool ssizeArg(KvObject *o, Kv_ssize_t *out) noexcept {
    Ref index{_KvNumber_Index(o)};
    if (!index) return false;
    *out = KvLong_AsSsize_t(index.get());
    return !(*out == -1 && KvErr_Occurred());
}

namespace {

// Checksums: a longer input is summed without the interpreter lock.
constexpr Kv_ssize_t kLockFreeThreshold = 5120;

// The low 32 bits of any integer; wider values warn first.
bool checksumArg(KvObject *o, uint32_t *out) noexcept {
    // The return value is the number of bytes the integer needs, while out receives just the low
    // four. 4294967303 needs five bytes and is stored as 7, so the warning below is issued.
    Kv_ssize_t need = KvLong_AsNativeBytes(o, out, 4, KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK | KV_NB_USE_INDEX);
    if (need < 0) return false;
    return !(need > 4 && KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0);
}

using ChecksumFn = uLong (*)(uLong, const Bytef *, uInt);

KvObject *checksum(const char *name, ChecksumFn fn, uint32_t start, Kv_ssize_t piece, KvObject *const *args,
                   Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional(name, nargs, 1, 2)) return nullptr;
    BufferArg data;
    if (data.get(args[0]) < 0) return nullptr;
    // start comes in as the algorithm's default and is overwritten only when the caller gives a
    // second argument.
    if (nargs > 1 && !checksumArg(args[1], &start)) return nullptr;
    uLong r = start;
    const Bytef *p = data.data();
    Kv_ssize_t left = data.len();
    // Short input keeps the lock; at most 5120 bytes also fit the uInt length without slicing.
    if (left <= kLockFreeThreshold) {
        r = fn(r, p, static_cast<uInt>(left));
    } else {
        // The buffer stays exported, so its owner cannot resize it meanwhile.
        Kv_BEGIN_ALLOW_THREADS
        for (; left > piece; left -= piece, p += piece) r = fn(r, p, static_cast<uInt>(piece));
        // The loop stops with between 1 and piece bytes left, which this call adds. Each call
        // starts from the running sum, so the pieces give the same result as one pass; 2.5 GiB of
        // CRC input takes two 1 GiB pieces and a 0.5 GiB rest.
        r = fn(r, p, static_cast<uInt>(left));
        Kv_END_ALLOW_THREADS
    }
    return KvLong_FromUnsignedLong(static_cast<Kv_ulong>(r & 0xFFFFFFFFu));
}

// The leading :: picks the library's function over this wrapper of the same name. The start value
// 1 is the Adler-32 of empty input.
KvObject *adler32(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return checksum("adler32", ::adler32, 1, static_cast<Kv_ssize_t>(kMaxSlice), args, nargs);
}

KvObject *crc32(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return checksum("crc32", ::crc32, 0, Kv_ssize_t{1} << 30, args, nargs);
}

using CombineFn = uLong (*)(uLong, uLong, z_off_t);

KvObject *combine(const char *name, CombineFn fn, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional(name, nargs, 3, 3)) return nullptr;
    uint32_t a, b;
    if (!checksumArg(args[0], &a) || !checksumArg(args[1], &b)) return nullptr;
    if (!KvLong_Check(args[2])) {
        _KvArg_BadArgument(name, "argument 3", "int", args[2]);
        return nullptr;
    }
    int overflow = 0;
    Kv_long len2 = KvLong_AsLongAndOverflow(args[2], &overflow);
    // Overflow is tested before the sign, so a huge negative length reports overflow too.
    if (overflow) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
        return nullptr;
    }
    // -1 can also mean a failed conversion; an exception already set is kept.
    if (len2 < 0) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "len2 must be non-negative");
        return nullptr;
    }
    uLong r = fn(a, b, static_cast<z_off_t>(len2));
    return KvLong_FromUnsignedLong(static_cast<Kv_ulong>(r & 0xFFFFFFFFu));
}

KvObject *adler32Combine(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return combine("adler32_combine", ::adler32_combine, args, nargs);
}

KvObject *crc32Combine(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return combine("crc32_combine", ::crc32_combine, args, nargs);
}

// One-shot compression: the whole input in one call.
KvObject *compress(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"", "level", "wbits", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "compress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // The buffer is held until the function returns, because deflate reads it while the
    // interpreter lock is released.
    BufferArg data;
    if (data.get(argv[0]) < 0) return nullptr;
    KvObject *o;
    int level = Z_DEFAULT_COMPRESSION, wbits = MAX_WBITS;
    if ((o = argAt(argv, args, nargs, 1)) && !intArg(o, &level)) return nullptr;
    if ((o = argAt(argv, args, nargs, 2)) && !intArg(o, &wbits)) return nullptr;
    ZlibState *st = moduleState(module);

    _BlocksOutputBuffer out{};
    z_stream zst{};
    void *next = nullptr;
    int64_t first = _BlocksOutputBuffer_Begin(&out, -1, &next);
    if (first < 0) return nullptr;
    zst.next_out = static_cast<Bytef *>(next);
    zst.avail_out = static_cast<uInt>(first);
    prepareStream(&zst);
    zst.next_in = data.data();
    int err = deflateInit2(&zst, level, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
    // After a failed init there is no library state to end, so these two branches free just the
    // output blocks.
    if (err == Z_MEM_ERROR) {
        KvErr_SetString(KvExc_MemoryError, "Out of memory while compressing data");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    if (err == Z_STREAM_ERROR) {
        KvErr_SetString(st->zlib_error, "Bad compression level");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    // Code 0 means an exception is already set and must not be replaced. Otherwise the error is
    // raised before the stream is ended, while its message can still be read.
    auto fail = [&](int code, const char *context) -> KvObject * {
        if (code) reportError(st, &zst, code, context);
        deflateEnd(&zst);
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    };
    if (err != Z_OK) return fail(err, "while compressing data");
    Kv_ssize_t remaining = data.len();
    int flush;
    // The outer loop takes one input slice per pass and runs at least once, so empty input still
    // gets Z_FINISH and yields a complete stream. The inner loop repeats while deflate fills the
    // output to the last byte, as more may be waiting; spare room means the slice is used up,
    // which nextSlice relies on.
    do {
        flush = nextSlice(&zst, &remaining);
        do {
            if (zst.avail_out == 0) {
                int64_t grown = _BlocksOutputBuffer_Grow(&out, &next, 0);
                if (grown < 0) return fail(0, nullptr);
                zst.next_out = static_cast<Bytef *>(next);
                zst.avail_out = static_cast<uInt>(grown);
            }
            Kv_BEGIN_ALLOW_THREADS
            err = deflate(&zst, flush);
            Kv_END_ALLOW_THREADS
            if (err == Z_STREAM_ERROR) return fail(err, "while compressing data");
        } while (zst.avail_out == 0);
    } while (flush != Z_FINISH);
    // The stream is ended here, so a failure is handled in place; fail would end it a second time.
    err = deflateEnd(&zst);
    if (err != Z_OK) {
        reportError(st, &zst, err, "while finishing compression");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    // avail_out is the unused tail of the last block, which is left out of the result.
    return _BlocksOutputBuffer_Complete(&out, zst.avail_out);
}

// Mirrors compress, but sizes its output through a window that starts at bufsize, and takes the
// end of the stream, not the end of the input, as success.
KvObject *decompress(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"", "wbits", "bufsize", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "decompress", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 3, 0, 0, buf);
    if (!argv) return nullptr;
    BufferArg data;
    if (data.get(argv[0]) < 0) return nullptr;
    KvObject *o;
    int wbits = MAX_WBITS;
    Kv_ssize_t bufsize = DEF_BUF_SIZE;
    if ((o = argAt(argv, args, nargs, 1)) && !intArg(o, &wbits)) return nullptr;
    if ((o = argAt(argv, args, nargs, 2))) {
        if (!ssizeArg(o, &bufsize)) return nullptr;
        if (bufsize < 0) {
            KvErr_SetString(KvExc_ValueError, "bufsize cannot be negative");
            return nullptr;
        }
    }
    ZlibState *st = moduleState(module);
    // Zero is accepted but raised to 1, so that the first output window has room for at least one
    // byte.
    if (bufsize == 0) bufsize = 1;

    _BlocksOutputBuffer out{};
    _BlocksOutputWindow window{};
    z_stream zst{};
    void *next = nullptr;
    uInt free32 = 0;
    if (_BlocksOutputWindow_Begin(&out, &window, bufsize, &next, &free32) < 0) return nullptr;
    zst.next_out = static_cast<Bytef *>(next);
    zst.avail_out = free32;
    prepareStream(&zst);
    zst.next_in = data.data();
    int err = inflateInit2(&zst, wbits);
    if (err == Z_MEM_ERROR) {
        KvErr_SetString(KvExc_MemoryError, "Out of memory while decompressing data");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    // inflate can allocate while decoding, so Z_MEM_ERROR may arrive after init as well and
    // becomes MemoryError rather than zlib.error.
    auto fail = [&](int code, const char *context) -> KvObject * {
        if (code == Z_MEM_ERROR) KvErr_SetString(KvExc_MemoryError, "Out of memory while decompressing data");
        else if (code) reportError(st, &zst, code, context);
        inflateEnd(&zst);
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    };
    if (err != Z_OK) return fail(err, "while preparing to decompress data");
    Kv_ssize_t remaining = data.len();
    // Z_BUF_ERROR is tolerated inside the loop because it may only mean that the output is full;
    // the inner loop then adds room and goes on. The outer loop stops at the end of the stream, so
    // bytes following it are ignored without an error.
    do {
        int flush = nextSlice(&zst, &remaining);
        do {
            if (zst.avail_out == 0) {
                free32 = 0;
                if (_BlocksOutputWindow_Grow(&out, &window, &next, &free32) < 0) return fail(0, nullptr);
                zst.next_out = static_cast<Bytef *>(next);
                zst.avail_out = free32;
            }
            Kv_BEGIN_ALLOW_THREADS
            err = inflate(&zst, flush);
            Kv_END_ALLOW_THREADS
            if (err != Z_OK && err != Z_STREAM_END && err != Z_BUF_ERROR)
                return fail(err, "while decompressing data");
        } while (zst.avail_out == 0);
    } while (err != Z_STREAM_END && remaining > 0);
    // The input ran out first. For a cut-off stream inflate, called with Z_FINISH, ends with
    // Z_BUF_ERROR (-5), so the text reads: Error -5 while decompressing data: incomplete or
    // truncated stream.
    if (err != Z_STREAM_END) return fail(err, "while decompressing data");
    err = inflateEnd(&zst);
    if (err != Z_OK) {
        reportError(st, &zst, err, "while finishing decompression");
        _BlocksOutputBuffer_Discard(&out);
        return nullptr;
    }
    return _BlocksOutputWindow_Complete(&out, &window, zst.avail_out);
}

// Reached for names the module does not define. __version__ is therefore kept out of the constants
// in moduleExec, or the warning would not appear.
KvObject *moduleGetattr(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("__getattr__", nargs, 1, 1)) return nullptr;
    KvObject *name = args[0];
    if (KvUnicode_Check(name) && KvUnicode_EqualToUTF8(name, "__version__")) {
        if (KvErr_WarnEx(KvExc_DeprecationWarning,
                         "'__version__' is deprecated and slated for removal in Kavrel 3.20", 1) < 0)
            return nullptr;
        return KvUnicode_FromString("1.0");
    }
    KvErr_Format(KvExc_AttributeError, "module 'zlib' has no attribute %R", name);
    return nullptr;
}

// The flags must fit each function's signature: those with METH_KWARGS take a kwnames parameter,
// the others end at nargs.
KvMethodEntry moduleMethods[] = {
    {"adler32", KV_CFUNC(adler32), METH_VECTOR,
     "adler32($module, data, value=1, /)\n--\n\nCompute an Adler-32 checksum of data.\n\n"
     "  value\n    Starting value of the checksum.\n\nThe returned checksum is an integer."},
    {"adler32_combine", KV_CFUNC(adler32Combine), METH_VECTOR,
     "adler32_combine($module, adler1, adler2, len2, /)\n--\n\n"
     "Combine two Adler-32 check values into one.\n\n  adler1\n    Adler-32 check value for sequence A\n"
     "  adler2\n    Adler-32 check value for sequence B\n  len2\n    Length of sequence B\n\n"
     "Given the Adler-32 check values of two sequences A and B and the length of B, return the\n"
     "Adler-32 check value of A and B concatenated."},
    {"compress", KV_CFUNC(compress), METH_VECTOR | METH_KWARGS,
     "compress($module, data, /, level=Z_DEFAULT_COMPRESSION, wbits=MAX_WBITS)\n--\n\n"
     "Returns a bytes object containing compressed data.\n\n  data\n    Binary data to be compressed.\n"
     "  level\n    Compression level, in 0-9 or -1.\n  wbits\n    The window buffer size and container format."},
    {"compressobj", KV_CFUNC(compressobj), METH_VECTOR | METH_KWARGS,
     "compressobj($module, /, level=Z_DEFAULT_COMPRESSION, method=DEFLATED,\n            wbits=MAX_WBITS, "
     "memLevel=DEF_MEM_LEVEL,\n            strategy=Z_DEFAULT_STRATEGY, zdict=<unrepresentable>)\n--\n\n"
     "Return a compressor object."},
    {"crc32", KV_CFUNC(crc32), METH_VECTOR,
     "crc32($module, data, value=0, /)\n--\n\nCompute a CRC-32 checksum of data.\n\n"
     "  value\n    Starting value of the checksum.\n\nThe returned checksum is an integer."},
    {"crc32_combine", KV_CFUNC(crc32Combine), METH_VECTOR,
     "crc32_combine($module, crc1, crc2, len2, /)\n--\n\n"
     "Combine two CRC-32 check values into one.\n\n  crc1\n    CRC-32 check value for sequence A\n"
     "  crc2\n    CRC-32 check value for sequence B\n  len2\n    Length of sequence B\n\n"
     "Given the CRC-32 check values of two sequences A and B and the length of B, return the\n"
     "CRC-32 check value of A and B concatenated."},
    {"decompress", KV_CFUNC(decompress), METH_VECTOR | METH_KWARGS,
     "decompress($module, data, /, wbits=MAX_WBITS, bufsize=DEF_BUF_SIZE)\n--\n\n"
     "Returns a bytes object containing the uncompressed data.\n\n  data\n    Compressed data.\n"
     "  wbits\n    The window buffer size and container format.\n  bufsize\n    The initial output buffer size."},
    {"decompressobj", KV_CFUNC(decompressobj), METH_VECTOR | METH_KWARGS,
     "decompressobj($module, /, wbits=MAX_WBITS, zdict=b'')\n--\n\nReturn a decompressor object."},
    {"__getattr__", KV_CFUNC(moduleGetattr), METH_VECTOR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"revision", "Revision release number"},
    {"subversion", "Subversion release number"},
    {nullptr, nullptr},
};

// The final 4 must match the number of named fields and the size of parts in versionInfo.
KvStructSequence_Description versionDesc = {
    "zlib.zlib_version_info", "zlib.zlib_version_info\n\nZlib version information as a named tuple.",
    versionFields, 4};

// Up to four dotted numbers; scanning stops at the first character that does not fit.
KvObject *versionInfo(KvTypeObject *type, const char *text) noexcept {
    // Parts that are missing stay 0: "1.3.1" gives (1, 3, 1, 0), and "1.2.x" gives (1, 2, 0, 0).
    unsigned long parts[4] = {};
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        // strtoul would accept leading spaces or a sign, so a digit is required first.
        if (*p < '0' || *p > '9') break;
        char *end;
        parts[i] = strtoul(p, &end, 10);
        p = end;
        if (*p != '.') break;
        ++p;
    }
    Ref info{KvStructSequence_New(type)};
    if (!info) return nullptr;
    for (int i = 0; i < 4; ++i) {
        KvObject *v = KvLong_FromUnsignedLong(static_cast<Kv_ulong>(parts[i]));
        if (!v) return nullptr;
        KvStructSequence_SetItem(info.get(), i, v);
    }
    return info.release();
}

int moduleExec(KvObject *module) noexcept {
    ZlibState *st = moduleState(module);
    // Stores each new type straight into the module state, so after a later failure moduleClear
    // can still drop it.
    auto makeType = [&](KvType_Spec *spec, KvTypeObject **slot) {
        *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
        return *slot != nullptr;
    };
    if (!makeType(&compSpec, &st->comp_type) || !makeType(&decompSpec, &st->decomp_type) ||
        !makeType(&zdecompSpec, &st->zdecomp_type))
        return -1;
    if (!(st->zlib_error = KvErr_NewException("zlib.error", nullptr, nullptr))) return -1;
    if (KvModule_AddObjectRef(module, "error", st->zlib_error) < 0) return -1;
    // Of the three types only this one is added to the module by name; the other two are kept just
    // in the state.
    if (KvModule_AddObjectRef(module, "_ZlibDecompressor", reinterpret_cast<KvObject *>(st->zdecomp_type)) < 0)
        return -1;
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"MAX_WBITS", MAX_WBITS},       {"DEFLATED", Z_DEFLATED},
        {"DEF_MEM_LEVEL", 8},           {"DEF_BUF_SIZE", DEF_BUF_SIZE},
        {"Z_NO_COMPRESSION", 0},        {"Z_BEST_SPEED", 1},
        {"Z_BEST_COMPRESSION", 9},      {"Z_DEFAULT_COMPRESSION", -1},
        {"Z_FILTERED", 1},              {"Z_HUFFMAN_ONLY", 2},
        {"Z_RLE", 3},                   {"Z_FIXED", 4},
        {"Z_DEFAULT_STRATEGY", 0},      {"Z_NO_FLUSH", 0},
        {"Z_PARTIAL_FLUSH", 1},         {"Z_SYNC_FLUSH", 2},
        {"Z_FULL_FLUSH", 3},            {"Z_FINISH", 4},
        {"Z_BLOCK", 5},                 {"Z_TREES", 6},
    };
    for (const auto &c : constants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    // ZLIB_VERSION is fixed by the header at build time, while zlibVersion() asks the library in
    // use, so the two strings can differ.
    if (KvModule_AddStringConstant(module, "ZLIB_VERSION", ZLIB_VERSION) < 0 ||
        KvModule_AddStringConstant(module, "ZLIB_RUNTIME_VERSION", zlibVersion()) < 0 ||
        KvModule_AddStringConstant(module, "zlib_version", ZLIB_VERSION) < 0)
        return -1;
    Ref type{_KvStructSequence_NewType(&versionDesc, 0)};
    if (!type) return -1;
    auto *vt = reinterpret_cast<KvTypeObject *>(type.get());
    if (KvModule_Add(module, "ZLIB_VERSION_INFO", versionInfo(vt, ZLIB_VERSION)) < 0) return -1;
    return KvModule_Add(module, "zlib_version_info", versionInfo(vt, ZLIB_VERSION));
}

// Reports the references that moduleClear drops; a new object field in ZlibState has to be added
// to both. The state can be null, in which case there is nothing to visit.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<ZlibState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->comp_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->decomp_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->zdecomp_type));
        Kv_VISIT(st->zlib_error);
    }
    return 0;
}

// Kv_CLEAR leaves each field null, so a second run, through moduleFree after a collection, does no
// harm.
int moduleClear(KvObject *module) noexcept {
    if (ZlibState *st = moduleState(module)) {
        Kv_CLEAR(st->comp_type);
        Kv_CLEAR(st->decomp_type);
        Kv_CLEAR(st->zdecomp_type);
        Kv_CLEAR(st->zlib_error);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo zlibAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &zlibAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

const char kModuleDoc[] =
    "The functions in this module allow compression and decompression using the\n"
    "zlib library, which is based on GNU zip.\n\n"
    "adler32(string[, start]) -- Compute an Adler-32 checksum.\n"
    "compress(data[, level]) -- Compress data, with compression level 0-9 or -1.\n"
    "compressobj([level[, ...]]) -- Return a compressor object.\n"
    "crc32(string[, start]) -- Compute a CRC-32 checksum.\n"
    "decompress(string,[wbits],[bufsize]) -- Decompresses a compressed string.\n"
    "decompressobj([wbits[, zdict]]) -- Return a decompressor object.\n\n"
    "'wbits' is window buffer size and container format.\n"
    "Compressor objects support compress() and flush() methods; decompressor\n"
    "objects support decompress() and flush().";

}  // namespace

// sizeof(ZlibState) gives each module object its own state, so separate interpreters do not share
// these types or the error class.
KvModuleDef zlibModuleDef = {
    KvModuleDef_HEAD_INIT, "zlib", kModuleDoc, sizeof(ZlibState), moduleMethods, moduleSlots,
    moduleTraverse,        moduleClear, moduleFree,
};

}  // namespace kv::zlibmod

extern "C" KV_EXPORT KvObject *KvInit_zlib(void) noexcept { return KvModuleDef_Init(&kv::zlibmod::zlibModuleDef); }
