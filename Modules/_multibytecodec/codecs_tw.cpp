// Modules/_multibytecodec/codecs_tw.cpp: _codecs_tw, the Traditional Chinese codecs: big5 and
// cp950 (Big5 with the code-page additions looked up first). Both are stateless.

#include "cjk_module.h"
#include "internal/module_slots.h"

#include "cjk/cjk_maps_tw.h"
#include "../../Generated/cjk/cjk_maps_cp950.h"

namespace kv::cjk {
namespace {

using Out = unsigned char **;

/// Shared by both codecs: `ext` is tried before Big5 when given.
Kv_ssize_t encodeBig5(const KvEncodeIndex *ext, int kind, const void *data, Kv_ssize_t *pos, Kv_ssize_t length,
                      Out out, Kv_ssize_t outleft) noexcept {
    // On any non-zero return, `*pos` still names the character at fault and everything before it
    // has been written, so the caller can grow the output or apply an error policy and call again.
    while (*pos < length) {
        uint32_t c = KvUnicode_READ(kind, data, *pos);
        if (c < 0x80) {
            if (outleft < 1) return kMbErrTooSmall;
            *(*out)++ = static_cast<unsigned char>(c);
            --outleft;
            ++*pos;
            continue;
        }
        // One character is reported as illegal here, before the room check, so no output growth is
        // asked for on its behalf.
        if (c > 0xFFFF) return 1;
        // Room is checked before the lookup, so an unmappable character at a full buffer first
        // asks for growth and is reported as illegal on the next call.
        if (outleft < 2) return kMbErrTooSmall;
        uint16_t code = ext ? encodeLookup(ext, c) : kNoEncode;
        // The code holds the lead byte on top: 0xA440 goes out as 0xA4, then 0x40.
        if (code == kNoEncode) code = encodeLookup(big5_encmap, c);
        if (code == kNoEncode) return 1;
        (*out)[0] = static_cast<unsigned char>(code >> 8);
        (*out)[1] = static_cast<unsigned char>(code & 0xFF);
        *out += 2;
        outleft -= 2;
        ++*pos;
    }
    return 0;
}

Kv_ssize_t decodeBig5(const KvDecodeIndex *ext, const unsigned char **in, Kv_ssize_t inleft,
                      _KvUnicodeWriter *writer) noexcept {
    while (inleft > 0) {
        unsigned b1 = (*in)[0];
        if (b1 < 0x80) {
            if (writeChar(writer, b1)) return kMbErrException;
            ++*in;
            --inleft;
            continue;
        }
        // A lead byte at the end of the input stays unread, since `*in` has not moved past it.
        if (inleft < 2) return kMbErrToFew;
        unsigned b2 = (*in)[1];
        uint16_t c = ext ? decodeLookup(ext, b1, b2) : kNoDecode;
        if (c == kNoDecode) c = decodeLookup(big5_decmap, b1, b2);
        // Only the lead byte is blamed. If the policy skips it, the second byte is read afresh, so
        // an ASCII byte after a bad lead byte survives.
        if (c == kNoDecode) return 1;
        if (writeChar(writer, c)) return kMbErrException;
        *in += 2;
        inleft -= 2;
    }
    return 0;
}

Kv_ssize_t big5Encode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                      Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    return encodeBig5(nullptr, kind, data, pos, length, out, outleft);
}

Kv_ssize_t big5Decode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                      _KvUnicodeWriter *writer) noexcept {
    return decodeBig5(nullptr, in, inleft, writer);
}

Kv_ssize_t cp950Encode(KvMultibyteState *, const KvMultibyteCodecDef *, int kind, const void *data, Kv_ssize_t *pos,
                       Kv_ssize_t length, Out out, Kv_ssize_t outleft, int) noexcept {
    return encodeBig5(cp950ext_encmap, kind, data, pos, length, out, outleft);
}

Kv_ssize_t cp950Decode(KvMultibyteState *, const KvMultibyteCodecDef *, const unsigned char **in, Kv_ssize_t inleft,
                       _KvUnicodeWriter *writer) noexcept {
    return decodeBig5(cp950ext_decmap, in, inleft, writer);
}

const KvCodecMapEntry kMaps[] = {
    {"big5", big5_encmap, big5_decmap},
    {"cp950ext", cp950ext_encmap, cp950ext_decmap},
};

// The null entries are hooks that a stateless codec does without; the engines test the optional
// hooks they use before calling them.
const KvMultibyteCodecDef kCodecs[] = {
    {"big5", nullptr, nullptr, big5Encode, nullptr, nullptr, big5Decode, nullptr, nullptr, nullptr},
    {"cp950", nullptr, nullptr, cp950Encode, nullptr, nullptr, cp950Decode, nullptr, nullptr, nullptr},
};

// Both counts must be kept in step with the arrays above when an entry is added or removed.
constexpr ModuleSpec kSpec{kMaps, 2, kCodecs, 2};

KvModuleDef moduleDef = codecModuleDef<kSpec>("_codecs_tw", sizeof(KvCJKModuleState));

}  // namespace
}  // namespace kv::cjk

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__codecs_tw(void) noexcept {
    return KvModuleDef_Init(&kv::cjk::moduleDef);
}
