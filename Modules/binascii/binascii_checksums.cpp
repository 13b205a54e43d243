// Modules/binascii/binascii_checksums.cpp: the running checksums of binascii: a 16-bit CRC with the
// generator 0x1021 (not reflected, no final inversion) from a table of our own, and CRC-32
// from zlib, computed without the interpreter lock for long inputs.

#include "binascii_internal.h"

#include <zlib.h>

namespace kv::binascii {
namespace {

struct Crc16Table {
    uint16_t v[256];
    constexpr Crc16Table() : v{} {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = i << 8;
            for (int k = 0; k < 8; ++k) r = (r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1) & 0xFFFF;
            v[i] = static_cast<uint16_t>(r);
        }
    }
};
constexpr Crc16Table kCrc16;

// Releasing the lock costs more than summing this much.
constexpr Kv_ssize_t kLockFreeThreshold = 5120;
// zlib takes 32-bit lengths.
constexpr Kv_ssize_t kPiece = Kv_ssize_t{1} << 30;

}  // namespace

KvObject *crcHqx(KvObject *const *args) noexcept {
    ByteArg data;
    uint32_t start;
    if (data.fromBuffer(args[0]) < 0 || uint32Arg(args[1], &start) < 0) return nullptr;
    unsigned r = start & 0xFFFF;
    for (Kv_ssize_t i = 0; i < data.len; ++i) r = kCrc16.v[(r >> 8) ^ data.data[i]] ^ ((r << 8) & 0xFFFF);
    return KvLong_FromUnsignedLong(r);
}

KvObject *crc32(KvObject *const *args, Kv_ssize_t nargs) noexcept {
    ByteArg data;
    uint32_t start = 0;
    if (data.fromBuffer(args[0]) < 0 || (nargs > 1 && uint32Arg(args[1], &start) < 0)) return nullptr;
    if (!data.data) return KvLong_FromLong(0);
    uLong r = start;
    const Bytef *p = data.data;
    Kv_ssize_t left = data.len;
    if (left <= kLockFreeThreshold) {
        r = ::crc32(r, p, static_cast<uInt>(left));
    } else {
        // The buffer stays exported, so its exporter cannot resize or free it meanwhile.
        Kv_BEGIN_ALLOW_THREADS
        for (; left > kPiece; left -= kPiece, p += kPiece) r = ::crc32(r, p, static_cast<uInt>(kPiece));
        r = ::crc32(r, p, static_cast<uInt>(left));
        Kv_END_ALLOW_THREADS
    }
    return KvLong_FromUnsignedLong(static_cast<Kv_ulong>(r));
}

}  // namespace kv::binascii
