// Parser/tokenizer_source.cpp: the tokenizer's buffer of whole source lines, addressed by absolute
// offsets that stay valid when earlier lines are discarded.
// Every failing append leaves the record exactly as it was.

#include "internal/tokenizer.h"

#include <string.h>

#include "errors.h"
#include "exceptions.h"
#include "kvmem.h"

namespace kv {
namespace {

constexpr int64_t kMaxOffset = INT64_MAX;          // base + used never exceeds this
constexpr int64_t kMaxCapacity = INT64_C(1) << 62;  // growth doubles no further than this
constexpr int32_t kMaxLines = INT32_MAX;

int64_t append(KvTokSourceText *s, const char *bytes, int64_t length, bool addNewline) {
    if (length < 0 || !bytes || (length == 0 && !addNewline)) {
        KvErr_SetString(KvExc_SystemError, "invalid tokenizer source line");
        return -1;
    }
    if (s->lines > 0 && s->data[s->used - 1] != '\n') {
        KvErr_SetString(KvExc_SystemError, "invalid tokenizer source line");
        return -1;
    }
    const void *nl = memchr(bytes, '\n', static_cast<size_t>(length));
    bool endsInNewline = false;
    if (nl) {
        // only the plain form may carry its own newline, and only as its last byte
        if (addNewline || static_cast<const char *>(nl) != bytes + length - 1) {
            KvErr_SetString(KvExc_SystemError, "invalid tokenizer source line");
            return -1;
        }
        endsInNewline = true;
    }
    if (s->lines >= kMaxLines || (s->lines == kMaxLines - 1 && (endsInNewline || addNewline))) {
        KvErr_SetString(KvExc_OverflowError, "too many tokenizer source lines");
        return -1;
    }
    int64_t extra = addNewline ? 1 : 0;
    // overflow-safe forms of used + length + extra > 2^63 - 2 and base + used + ... > 2^63 - 1
    if (length > kMaxOffset - 1 - extra - s->used || s->base > kMaxOffset - s->used - length - extra) {
        KvErr_NoMemory();
        return -1;
    }
    int64_t need = s->used + length + extra + 1;
    if (s->capacity < need) {
        int64_t cap = s->capacity ? s->capacity : 512;
        while (cap < need) {
            // a further doubling would pass the cap (and, from 2^62, wrap to 0 and spin for ever)
            if (cap > kMaxCapacity / 2) {
                KvErr_NoMemory();
                return -1;
            }
            cap *= 2;
        }
        void *grown = KvMem_Realloc(s->data, static_cast<size_t>(cap));
        if (!grown) {
            KvErr_NoMemory();
            return -1;
        }
        s->data = static_cast<char *>(grown);
        s->capacity = cap;
    }
    int64_t offset = s->base + s->used;
    memcpy(s->data + s->used, bytes, static_cast<size_t>(length));
    s->used += length;
    if (addNewline) s->data[s->used++] = '\n';
    s->data[s->used] = '\0';
    s->lines++;
    return offset;
}

}  // namespace
}  // namespace kv

extern "C" {

void _KvTok_SourceInit(KvTokSourceText *source) noexcept {
    *source = KvTokSourceText{};
}

void _KvTok_SourceClear(KvTokSourceText *source) noexcept {
    KvMem_Free(source->data);
    *source = KvTokSourceText{};
}

void _KvTok_SourceDiscard(KvTokSourceText *source) noexcept {
    source->base += source->used;
    source->used = 0;
    source->lines = 0;
    if (source->data) source->data[0] = '\0';
}

int64_t _KvTok_SourceAppendLine(KvTokSourceText *source, const char *bytes, int64_t length) noexcept {
    return kv::append(source, bytes, length, false);
}

int64_t _KvTok_SourceAppendLineWithNewline(KvTokSourceText *source, const char *bytes, int64_t length) noexcept {
    return kv::append(source, bytes, length, true);
}

const char *_KvTok_SourceLineView(const KvTokSourceText *source, int64_t n, int64_t *out_length) noexcept {
    if (!source->data || source->lines == 0 || source->used == 0) {
        if (out_length) *out_length = 0;
        return "";
    }
    if (n < 1) n = 1;
    // Counting stops at the last newline: past a final newline lies the empty line that has not
    // been read yet, past an unterminated last line that line itself.
    if (n > static_cast<int64_t>(source->lines) + 1) n = static_cast<int64_t>(source->lines) + 1;
    const char *p = source->data;
    const char *end = source->data + source->used;
    for (int64_t i = 1; i < n; i++) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) break;
        p = nl + 1;
    }
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (out_length) *out_length = (nl ? nl : end) - p;
    return p;
}

}  // extern "C"
