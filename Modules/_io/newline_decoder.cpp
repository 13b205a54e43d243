// Modules/_io/newline_decoder.cpp: `_io.IncrementalNewlineDecoder`: keeps a "\r\n" pair
// from being split between two outputs, records which line ends went past and, when
// asked, turns "\r\n" and lone "\r" into "\n". It wraps an inner incremental decoder, or
// none when its input is already text.

#include <string.h>

#include <utility>

#include "_iomodule.h"

namespace kv::io {
namespace {

// Passes text from an inner decoder to the caller chunk by chunk and remembers line ends between
// chunks. decDecode() parses the arguments and _KvNewlineDecoder_Translate() does the work;
// writeText() in stringio.cpp calls the latter directly. A "\r" at the end of a chunk is held back
// in `pendingcr` until more text or the final call shows whether "\n" follows. The kinds of line
// end met are gathered as bits in `seennl`, which decNewlines() reports. decInit() has to run
// first, which the Kavrel-visible methods test through `errors`.
constexpr uint8_t kSeenCR = 1, kSeenLF = 2, kSeenCRLF = 4, kSeenAll = 7;

// `decoder` is None when the input is already text, and null before decInit(). `seennl` is an or
// of the kSeen bits, so three bits hold its full range up to kSeenAll, 7.
struct NLDecoderObject {
    KvObject ob_base;
    KvObject *decoder;
    KvObject *errors;  // present once initialised
    unsigned pendingcr : 1;
    unsigned translate : 1;
    unsigned seennl : 3;
};

NLDecoderObject *asDec(KvObject *o) noexcept { return reinterpret_cast<NLDecoderObject *>(o); }

bool checkInitialised(NLDecoderObject *self) noexcept {
    if (self->errors) return true;
    KvErr_SetString(KvExc_ValueError, "IncrementalNewlineDecoder.__init__() not called");
    return false;
}

int decInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"decoder", "translate", "errors", nullptr};
    KvObject *decoder, *translate, *errors = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O:IncrementalNewlineDecoder", kwlist, &decoder, &translate,
                                     &errors))
        return -1;
    // What can fail comes before the object is changed, so a failed second __init__ keeps the
    // earlier settings.
    int t = KvObject_IsTrue(translate);
    if (t < 0) return -1;
    NLDecoderObject *self = asDec(op);
    Ref err(errors ? Kv_NewRef(errors) : KvUnicode_FromString("strict"));
    if (!err) return -1;
    Kv_XSETREF(self->decoder, Kv_NewRef(decoder));
    Kv_XSETREF(self->errors, err.release());
    self->translate = t ? 1 : 0;
    self->seennl = 0;
    self->pendingcr = 0;
    return 0;
}

}  // namespace
}  // namespace kv::io



// Returns one decoded chunk as a new reference. `op` is cast without a type check, so callers must
// pass a decoder object. With translation on, a non-final "a\r" returns "a" and sets `pendingcr`;
// a following "\nb" is joined to "\r\nb" and returned as "\nb", so the pair counts as one line
// end.
KvObject *_KvNewlineDecoder_Translate(KvObject *op, KvObject *input, int final) KV_NOEXCEPT {
    using namespace kv::io;
    NLDecoderObject *self = asDec(op);
    if (!checkInitialised(self)) return nullptr;
    kv::Ref output;
    if (self->decoder == Kv_None) {
        output = kv::Ref::borrow(input);
    } else {
        output.reset(KvObject_CallMethod(self->decoder, "decode", "OO", input, final ? Kv_True : Kv_False));
        if (!output) return nullptr;
    }
    if (!KvUnicode_Check(output.get())) {
        KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                     KV_TYPE(output.get())->tp_name);
        return nullptr;
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(output.get());
    // With no new text and more to come, the held "\r" stays held. The final call puts it out even
    // when the chunk is empty.
    if (self->pendingcr && (final || len > 0)) {
        kv::Ref cr(KvUnicode_FromOrdinal('\r'));
        if (!cr) return nullptr;
        kv::Ref joined(KvUnicode_Concat(cr.get(), output.get()));
        if (!joined) return nullptr;
        output = std::move(joined);
        self->pendingcr = 0;
        len++;
    }
    // This applies to a "\r" that was just joined as well: a held "\r" and a new "\r" make "\r\r",
    // of which one is returned and one is held again.
    if (!final && len > 0 && KvUnicode_ReadChar(output.get(), len - 1) == '\r') {
        kv::Ref cut(KvUnicode_Substring(output.get(), 0, len - 1));
        if (!cut) return nullptr;
        output = std::move(cut);
        self->pendingcr = 1;
        len--;
    }
    if (len == 0) return output.release();
    int kind = KvUnicode_KIND(output.get());
    const void *data = KvUnicode_DATA(output.get());
    auto at = [&](Kv_ssize_t i) noexcept { return KvUnicode_READ(kind, data, i); };
    bool hasCR = false, hasLF = false;
    for (Kv_ssize_t i = 0; i < len && !hasCR; i++) {
        Kv_UCS4 c = at(i);
        if (c == '\r') hasCR = true;
        else if (c == '\n') hasLF = true;
    }
    unsigned seen = 0;
    // Shortcut for text with plain "\n" ends: without a "\r" there is nothing to translate, and
    // "\n" is the one kind that can be new. The scan above stops at the first "\r", so `hasLF` is
    // complete exactly when this branch reads it.
    if ((self->seennl == 0 || self->seennl == kSeenLF) && !hasCR) {
        if (self->seennl == 0 && hasLF) seen |= kSeenLF;
    } else if (self->translate) {
        // Translation can shorten the text but not lengthen it, so `len` code points are enough.
        // `data` points into `output`, which therefore has to stay in place until the loop is
        // done.
        auto *buf = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(len) * sizeof(Kv_UCS4)));
        if (!buf) return KvErr_NoMemory();
        Kv_ssize_t o = 0;
        for (Kv_ssize_t i = 0; i < len; i++) {
            Kv_UCS4 c = at(i);
            if (c == '\r') {
                if (i + 1 < len && at(i + 1) == '\n') {
                    seen |= kSeenCRLF;
                    i++;
                } else {
                    seen |= kSeenCR;
                }
                c = '\n';
            } else if (c == '\n') {
                seen |= kSeenLF;
            }
            buf[o++] = c;
        }
        KvObject *translated = KvUnicode_FromKindAndData(4, buf, o);
        KvMem_Free(buf);
        if (!translated) return nullptr;
        output.reset(translated);
    } else if (self->seennl != kSeenAll) {
        // The text goes out as it came and the loop just notes the kinds, stopping once this chunk
        // has shown all three. "a\r\nb\n" gives 4 | 2 = 6, which decNewlines() reports as ("\n",
        // "\r\n").
        for (Kv_ssize_t i = 0; i < len && seen != kSeenAll; i++) {
            Kv_UCS4 c = at(i);
            if (c == '\r') {
                if (i + 1 < len && at(i + 1) == '\n') {
                    seen |= kSeenCRLF;
                    i++;
                } else {
                    seen |= kSeenCR;
                }
            } else if (c == '\n') {
                seen |= kSeenLF;
            }
        }
    }
    self->seennl |= seen;
    return output.release();
}

namespace kv::io {
namespace {

KvObject *decDecode(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"input", "final", nullptr};
    KvObject *input, *finalObj = Kv_False;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:decode", kwlist, &input, &finalObj)) return nullptr;
    int final = KvObject_IsTrue(finalObj);
    if (final < 0) return nullptr;
    return _KvNewlineDecoder_Translate(op, input, final);
}

// The state is that of the inner decoder with `pendingcr` packed below its flags: inner flags 3
// and a held "\r" give 3 << 1 | 1 = 7. `seennl` and `translate` are not part of it.
KvObject *decGetstate(KvObject *op, KvObject *) noexcept {
    NLDecoderObject *self = asDec(op);
    if (!checkInitialised(self)) return nullptr;
    Ref buffer;
    unsigned long long flags = 0;
    if (self->decoder != Kv_None) {
        Ref state(KvObject_CallMethod(self->decoder, "getstate", nullptr));
        if (!state) return nullptr;
        if (!KvTuple_Check(state.get())) {
            KvErr_SetString(KvExc_TypeError, "illegal decoder state");
            return nullptr;
        }
        KvObject *b;
        if (!KvArg_ParseTuple(state.get(), "OK;illegal decoder state", &b, &flags)) return nullptr;
        // `b` is borrowed from the tuple, which is released at the end of this block, so the
        // buffer needs a reference of its own.
        buffer = Ref::borrow(b);
    } else {
        buffer.reset(KvBytes_FromStringAndSize(nullptr, 0));
        if (!buffer) return nullptr;
    }
    flags = (flags << 1) | self->pendingcr;
    return Kv_BuildValue("(OK)", buffer.get(), flags);
}

// Undoes the packing of decGetstate(): 7 sets `pendingcr` and passes 3 on. Without an inner
// decoder the buffer is ignored. `seennl` keeps its value, so `newlines` can still report ends met
// before the call.
KvObject *decSetstate(KvObject *op, KvObject *state) noexcept {
    NLDecoderObject *self = asDec(op);
    if (!checkInitialised(self)) return nullptr;
    if (!KvTuple_Check(state)) {
        KvErr_SetString(KvExc_TypeError, "state argument must be a tuple");
        return nullptr;
    }
    KvObject *buffer;
    unsigned long long flags;
    if (!KvArg_ParseTuple(state, "OK;setstate(): illegal state argument", &buffer, &flags)) return nullptr;
    self->pendingcr = flags & 1;
    if (self->decoder != Kv_None) return KvObject_CallMethod(self->decoder, "setstate", "((OK))", buffer, flags >> 1);
    Kv_RETURN_NONE;
}

KvObject *decReset(KvObject *op, KvObject *) noexcept {
    NLDecoderObject *self = asDec(op);
    if (!checkInitialised(self)) return nullptr;
    self->seennl = 0;
    self->pendingcr = 0;
    if (self->decoder != Kv_None) return KvObject_CallMethod(self->decoder, "reset", nullptr);
    Kv_RETURN_NONE;
}

// Gives None, one string, or a tuple in the fixed order "\r", "\n", "\r\n", whatever order the
// ends were met in.
KvObject *decNewlines(KvObject *op, void *) noexcept {
    NLDecoderObject *self = asDec(op);
    if (!checkInitialised(self)) return nullptr;
    switch (self->seennl) {
        case kSeenCR: return KvUnicode_FromString("\r");
        case kSeenLF: return KvUnicode_FromString("\n");
        case kSeenCR | kSeenLF: return Kv_BuildValue("ss", "\r", "\n");
        case kSeenCRLF: return KvUnicode_FromString("\r\n");
        case kSeenCR | kSeenCRLF: return Kv_BuildValue("ss", "\r", "\r\n");
        case kSeenLF | kSeenCRLF: return Kv_BuildValue("ss", "\n", "\r\n");
        case kSeenAll: return Kv_BuildValue("sss", "\r", "\n", "\r\n");
        default: Kv_RETURN_NONE;
    }
}

int decTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asDec(op)->decoder);
    Kv_VISIT(asDec(op)->errors);
    return 0;
}

int decClear(KvObject *op) noexcept {
    Kv_CLEAR(asDec(op)->decoder);
    Kv_CLEAR(asDec(op)->errors);
    return 0;
}

// Untracking comes first so that the collector does not visit a half-cleared object. The type is
// read before the object is freed and released last, because the instance holds a reference to it.
void decDealloc(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    decClear(op);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry decMethods[] = {
    {"decode", KV_CFUNC(decDecode), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"getstate", KV_CFUNC(decGetstate), METH_ZEROARGS, nullptr},
    {"setstate", KV_CFUNC(decSetstate), METH_ONEARG, nullptr},
    {"reset", KV_CFUNC(decReset), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry decGetset[] = {
    {"newlines", decNewlines, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry decSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_init, reinterpret_cast<void *>(decInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(decDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(decTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(decClear)},
    {Kv_tp_methods, decMethods},
    {Kv_tp_getset, decGetset},
    {0, nullptr},
};

}  // namespace

KvType_Spec newlineDecoderSpec = {"_io.IncrementalNewlineDecoder", static_cast<int32_t>(sizeof(NLDecoderObject)), 0,
                                  Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                      Kv_TPFLAGS_IMMUTABLETYPE,
                                  decSlots};

}  // namespace kv::io
