// Modules/_multibytecodec/multibytecodec.h: what the multibyte codec framework and the CJK
// codec modules share: the codec definition record, the codec state, the result codes of the
// codec functions, the error policy word and the engines the stateful classes reuse.
#pragma once

#include "Kavrel.h"

#include <cstdint>

/// The 8 bytes a codec keeps between calls; the framework only copies them.
struct KvMultibyteState {
    unsigned char c[8];
};

struct KvMultibyteCodecDef;

using KvMbCodecInitFn = int (*)(const KvMultibyteCodecDef *def);
using KvMbEncodeFn = Kv_ssize_t (*)(KvMultibyteState *state, const KvMultibyteCodecDef *def, int kind,
                                    const void *data, Kv_ssize_t *pos, Kv_ssize_t length, unsigned char **out,
                                    Kv_ssize_t outleft, int flags);
using KvMbInitFn = int (*)(KvMultibyteState *state, const KvMultibyteCodecDef *def);
using KvMbEncodeResetFn = Kv_ssize_t (*)(KvMultibyteState *state, const KvMultibyteCodecDef *def, unsigned char **out,
                                         Kv_ssize_t outleft);
using KvMbDecodeFn = Kv_ssize_t (*)(KvMultibyteState *state, const KvMultibyteCodecDef *def,
                                    const unsigned char **in, Kv_ssize_t inleft, _KvUnicodeWriter *writer);
using KvMbDecodeResetFn = Kv_ssize_t (*)(KvMultibyteState *state, const KvMultibyteCodecDef *def);

struct KvMultibyteCodecDef {
    const char *encoding;
    const void *config;
    KvMbCodecInitFn codec_init;
    KvMbEncodeFn encode;
    KvMbInitFn encoder_init;
    KvMbEncodeResetFn encoder_reset;
    KvMbDecodeFn decode;
    KvMbInitFn decoder_init;
    KvMbDecodeResetFn decoder_reset;
    void *module_state;
};

// Result codes of the codec functions; a positive value n means the next n units failed.
constexpr Kv_ssize_t kMbErrTooSmall = -1;    // output full: grow and call again
constexpr Kv_ssize_t kMbErrToFew = -2;       // input ends inside a sequence
constexpr Kv_ssize_t kMbErrInternal = -3;    // a state the codec cannot handle
constexpr Kv_ssize_t kMbErrException = -4;   // an exception is already set

constexpr int kMbFlush = 1;   // the input ends here
constexpr int kMbReset = 2;   // end in the initial shift state

constexpr Kv_ssize_t kMbMaxEncoderPending = 2;
constexpr Kv_ssize_t kMbMaxDecoderPending = 16;

namespace kv::mbcs {

/// The error policy word: one of the three built-in policies, or an owned str naming a
/// handler registered with the codec registry.
using ErrorPolicy = KvObject *;
inline ErrorPolicy policyStrict() noexcept { return reinterpret_cast<KvObject *>(1); }
inline ErrorPolicy policyIgnore() noexcept { return reinterpret_cast<KvObject *>(2); }
inline ErrorPolicy policyReplace() noexcept { return reinterpret_cast<KvObject *>(3); }
inline bool policyIsNamed(ErrorPolicy p) noexcept { return reinterpret_cast<uintptr_t>(p) > 3; }
inline void policyRelease(ErrorPolicy p) noexcept {
    if (policyIsNamed(p)) Kv_DECREF(p);
}

/// The policy of a name (null means strict); null with MemoryError on failure.
ErrorPolicy parseErrors(const char *name) noexcept;

struct DecodeBuffer {
    const unsigned char *cursor;
    const unsigned char *start;
    const unsigned char *end;
    _KvUnicodeWriter *writer;
    KvObject *exception;
};

/// The encoding engine: bytes, or null. `consumed` may be null. May run Kavrel code (handlers).
KvObject *encodeText(const KvMultibyteCodecDef *def, KvMultibyteState *state, KvObject *text,
                     Kv_ssize_t *consumed, ErrorPolicy errors, int flags) noexcept;
/// The decoding error step: 0 to go on, -1 with an exception. May run Kavrel code.
int decodeError(const KvMultibyteCodecDef *def, DecodeBuffer *buf, ErrorPolicy errors, Kv_ssize_t r) noexcept;

/// The state of _multibytecodec, found from one of its classes.
struct ModuleState {
    KvTypeObject *incremental_encoder_type;
    KvTypeObject *incremental_decoder_type;
    KvTypeObject *stream_reader_type;
    KvTypeObject *stream_writer_type;
    KvTypeObject *codec_type;
    KvObject *str_write;
};

extern KvModuleDef moduleDef;

struct CodecObject {
    KvObject ob_base;
    const KvMultibyteCodecDef *definition;
    KvObject *module;
};

// The four stateful classes (multibytecodec_classes.cpp).
extern KvType_Spec incrementalEncoderSpec;
extern KvType_Spec incrementalDecoderSpec;
extern KvType_Spec streamReaderSpec;
extern KvType_Spec streamWriterSpec;

}  // namespace kv::mbcs
