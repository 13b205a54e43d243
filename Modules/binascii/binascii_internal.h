// Modules/binascii/binascii_internal.h: what the files of the binascii module share: its state, the
// argument kinds every function converts, the decode-table cache for custom alphabets, the
// set of ignored input bytes, the result buffer and the in-place line wrapper.
#pragma once

#include <cstdint>

#include "Kavrel.h"

namespace kv::binascii {

struct BinasciiModuleState {
    KvObject *error_class;        // binascii.Error
    KvObject *incomplete_class;   // binascii.Incomplete
    KvObject *decode_tables;      // alphabet (bytes) -> 256-byte decode table
};

inline BinasciiModuleState *stateOf(KvObject *module) noexcept {
    return static_cast<BinasciiModuleState *>(KvModule_GetState(module));
}

/// binascii.Error with a message; returns null for the callers' convenience.
KvObject *codecError(BinasciiModuleState *st, const char *message) noexcept;

/// A byte range taken from an argument, released when the call ends.
struct ByteArg {
    const unsigned char *data = nullptr;
    Kv_ssize_t len = 0;
    bool given = false;   // false for an absent optional argument
    ByteArg() = default;
    ByteArg(const ByteArg &) = delete;
    ByteArg &operator=(const ByteArg &) = delete;
    ~ByteArg() {
        if (held_) KvBuffer_Release(&view_);
    }
    /// "ASCII data": an ASCII str, or any simple buffer. 0, or -1 with the error set.
    int fromAscii(KvObject *o) noexcept;
    /// "byte buffer": any simple buffer. 0, or -1 with the error set.
    int fromBuffer(KvObject *o) noexcept;

private:
    KvBufferView view_{};
    bool held_ = false;
};

/// A truth argument; absent gives the default. 0, or -1 with the error set.
int truthArg(KvObject *o, bool dflt, bool *out) noexcept;
/// A size argument (0 to 2**64-1); absent gives 0. 0, or -1 with the error set.
int sizeArg(KvObject *o, uint64_t *out) noexcept;
/// A 32-bit value (the low bits, with a DeprecationWarning out of range). 0, or -1.
int uint32Arg(KvObject *o, uint32_t *out) noexcept;
/// The `alphabet` of a decoder: a bytes object (or subclass). 0, or -1 with TypeError.
int alphabetArg(const char *fname, KvObject *o) noexcept;

/// The cached decode table of a custom alphabet: a new reference to 256 bytes, or null with
/// the error set.
KvObject *decodeTableFor(BinasciiModuleState *st, KvObject *alphabet, int length, int pad) noexcept;

/// The set of bytes a decoder skips. Each distinct byte is looked up in the list at most
/// once per call.
class IgnoreSet {
public:
    IgnoreSet(const ByteArg &chars, bool active) noexcept : chars_(chars.data), n_(active ? chars.len : 0) {}
    bool contains(unsigned char c) noexcept;

private:
    const unsigned char *chars_;
    Kv_ssize_t n_;
    uint64_t found_[4] = {};
};

/// A result of at most `bound` bytes; the unfinished buffer is dropped with the object.
class Output {
public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() {
        if (writer_) KvBytesWriter_Discard(writer_);
    }
    /// The buffer, or null with the error set.
    unsigned char *open(Kv_ssize_t bound) noexcept;
    /// The bytes object of the first `used` bytes, or null with the error set.
    KvObject *finish(Kv_ssize_t used) noexcept;

private:
    KvBytesWriter *writer_ = nullptr;
};

/// Cuts `used` bytes into lines of `width` bytes joined by newlines, inside `buf`, which
/// has room for them. Returns the new number of bytes.
Kv_ssize_t wrapLinesInPlace(unsigned char *buf, Kv_ssize_t used, uint64_t width) noexcept;

/// The length of an encoded text of `chars` characters wrapped at `width` (0: unwrapped).
inline uint64_t wrappedLength(uint64_t chars, uint64_t width) noexcept {
    return width && chars ? chars + (chars - 1) / width : chars;
}

/// The codecs, one per module function; each returns a new bytes object or null.
KvObject *base64Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *base64Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *base32Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *base32Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *ascii85Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *ascii85Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *base85Decode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *base85Encode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *hexDecode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *hexEncode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *qpDecode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *qpEncode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *uuDecode(BinasciiModuleState *st, KvObject *data) noexcept;
KvObject *uuEncode(BinasciiModuleState *st, KvObject *const *argv) noexcept;
KvObject *crcHqx(KvObject *const *args) noexcept;
KvObject *crc32(KvObject *const *args, Kv_ssize_t nargs) noexcept;

}  // namespace kv::binascii
