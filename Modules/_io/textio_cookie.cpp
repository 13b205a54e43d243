// Modules/_io/textio_cookie.cpp: tell() and seek() of `_io.TextIOWrapper`. A text
// position is an opaque integer, the cookie, packing a byte position where the decoder had
// nothing buffered, the decoder's flags there, how many bytes to feed from there and how
// many decoded characters to skip. tell() searches for the nearest such safe point behind
// the current character; seek() replays from it.

#include <string.h>

#include "textio_impl.h"

namespace kv::io {
namespace {

// To return to a position, seek to start_offset, set the decoder to decoder_flags with nothing
// buffered, feed it feed_bytes bytes and pass over skip_chars characters of the result. A default
// cookie is the start of the stream.
struct Cookie {
    int64_t start_offset = 0;
    int32_t decoder_flags = 0;
    int32_t feed_bytes = 0;
    int32_t skip_chars = 0;
    // 1 when the characters to skip appear only after the decoder is told that input has ended.
    uint8_t final_flag = 0;
};

// 8 + 4 + 4 + 4 + 1 bytes, the packed size of the fields without padding. Both conversions below
// depend on the same offsets.
constexpr size_t kCookieBytes = 21;

/// The cookie as one unsigned integer: the fields' bit patterns, little-endian, in order.
KvObject *buildCookie(const Cookie &c) noexcept {
    unsigned char buf[kCookieBytes];
    auto put = [&buf](size_t at, uint64_t v, size_t n) noexcept {
        for (size_t i = 0; i < n; i++) buf[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    // The offset takes the lowest eight bytes, so a cookie whose other fields are zero equals the
    // plain byte position: offset 10 gives 10. With skip_chars 1, stored at byte 16, it gives 10 +
    // 2^128.
    put(0, static_cast<uint64_t>(c.start_offset), 8);
    put(8, static_cast<uint32_t>(c.decoder_flags), 4);
    put(12, static_cast<uint32_t>(c.feed_bytes), 4);
    put(16, static_cast<uint32_t>(c.skip_chars), 4);
    buf[20] = c.final_flag;
    return _KvLong_FromByteArray(buf, kCookieBytes, 1, 0);
}

// The inverse of buildCookie(). Returns false with an error set when obj is not convertible to an
// integer or the conversion to 21 bytes fails.
bool parseCookie(KvObject *obj, Cookie *c) noexcept {
    Ref value(KvNumber_Long(obj));
    if (!value) return false;
    unsigned char buf[kCookieBytes];
    if (_KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(value.get()), buf, kCookieBytes, 1, 0, 1) < 0)
        return false;
    auto get = [&buf](size_t at, size_t n) noexcept {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(buf[at + i]) << (8 * i);
        return v;
    };
    // Each field is read as unsigned and then cast, which brings back a negative flags value from
    // its bit pattern.
    c->start_offset = static_cast<int64_t>(get(0, 8));
    c->decoder_flags = static_cast<int32_t>(static_cast<uint32_t>(get(8, 4)));
    c->feed_bytes = static_cast<int32_t>(static_cast<uint32_t>(get(12, 4)));
    c->skip_chars = static_cast<int32_t>(static_cast<uint32_t>(get(16, 4)));
    c->final_flag = buf[20];
    return true;
}

/// Puts the decoder in the state the cookie's safe point had.
bool restoreDecoder(TextIOObject *self, const Cookie &c) noexcept {
    // reset() asks for the decoder's initial state. That need not equal setstate() with empty
    // bytes and flags 0, because a decoder that watches for a byte-order mark may report nonzero
    // flags before it has seen one.
    if (c.start_offset == 0 && c.decoder_flags == 0) return callMethodVoid(self->decoder, "reset");
    // The buffered part is empty by definition: a safe point is a place where the decoder holds no
    // bytes.
    Ref state(Kv_BuildValue("(y#i)", "", static_cast<Kv_ssize_t>(0), static_cast<int>(c.decoder_flags)));
    return state && callMethodVoid(self->decoder, "setstate", state.get());
}

/// The encoder after a seek: a byte-order mark is due again only at the stream's start.
bool resetEncoder(TextIOObject *self, bool atStart) noexcept {
    bool ok;
    if (atStart) {
        ok = callMethodVoid(self->encoder, "reset");
    } else {
        // State 0 stands for an encoder already past the start, so it writes no second mark in the
        // middle of the stream.
        Ref zero(KvLong_FromLong(0));
        ok = zero && callMethodVoid(self->encoder, "setstate", zero.get());
    }
    self->at_stream_start = atStart ? 1 : 0;
    return ok;
}

/// The decoder's buffered byte count and flags; false with the error set.
bool decoderPoint(TextIOObject *self, Kv_ssize_t *buffered, int *flags) noexcept {
    Ref state(callMethod(self->decoder, "getstate"));
    if (!state) return false;
    if (!KvTuple_Check(state.get())) {
        KvErr_SetString(KvExc_TypeError, "illegal decoder state");
        return false;
    }
    // Borrowed from the state tuple, so only its size leaves this function.
    KvObject *b;
    if (!KvArg_ParseTuple(state.get(), "Oi;illegal decoder state", &b, flags)) return false;
    if (!KvBytes_Check(b)) {
        KvErr_Format(KvExc_TypeError, "illegal decoder state: the first item should be a bytes object, not '%.200s'",
                     KV_TYPE(b)->tp_name);
        return false;
    }
    *buffered = KvBytes_GET_SIZE(b);
    return true;
}

/// Length of decoder.decode(data[0:n]) (one argument); -1 with the error set.
Kv_ssize_t decodedLength(TextIOObject *self, const char *data, Kv_ssize_t n) noexcept {
    // The call also advances the decoder, and findSafePoint() relies on that: its byte loop
    // continues from the state the previous call left.
    Ref chunk(KvBytes_FromStringAndSize(data, n));
    if (!chunk) return -1;
    Ref text(callMethod(self->decoder, "decode", chunk.get()));
    if (!text) return -1;
    if (!KvUnicode_Check(text.get())) {
        KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                     KV_TYPE(text.get())->tp_name);
        return -1;
    }
    return KvUnicode_GET_LENGTH(text.get());
}

/// The search of tell() from the read snapshot to a safe point behind the current
/// character; leaves the decoder in a replay state (the caller restores it).
bool findSafePoint(TextIOObject *self, KvObject *nextInput, Cookie *cookie, Kv_ssize_t skip) noexcept {
    const char *input = KvBytes_AS_STRING(nextInput);
    Kv_ssize_t inputLen = KvBytes_GET_SIZE(nextInput);
    // Jump to the estimated byte offset and back off exponentially on overshoot, so that
    // fixed-width text needs a single decode of the consumed prefix.
    Kv_ssize_t skipBytes = static_cast<Kv_ssize_t>(self->bytes_per_char * static_cast<double>(skip));
    Kv_ssize_t skipBack = 1;
    if (skipBytes > inputLen) skipBytes = inputLen;
    while (skipBytes > 0) {
        // Each attempt decodes from the start of the snapshot, so the state left by the previous
        // attempt has to be undone first. The cookie itself does not change until an attempt
        // succeeds.
        if (!restoreDecoder(self, *cookie)) return false;
        Kv_ssize_t n = decodedLength(self, input, skipBytes);
        if (n < 0) return false;
        if (n <= skip) {
            Kv_ssize_t buffered;
            int flags;
            if (!decoderPoint(self, &buffered, &flags)) return false;
            if (buffered == 0) {
                cookie->decoder_flags = flags;
                skip -= n;
                break;
            }
            // The prefix ended inside a character. Dropping the held bytes moves the cut back to
            // where that character began, and the next attempt tests it there.
            skipBytes -= buffered;
            skipBack = 1;
        } else {
            // Too many characters came out, so the cut moves back by 1, 2, 4 and so on: from 20 it
            // goes to 19, 17, 13.
            skipBytes -= skipBack;
            skipBack *= 2;
        }
    }
    // No prefix qualified, and backing off may have gone below zero. The start of the snapshot is
    // the fallback, with the decoder put back there for the byte loop.
    if (skipBytes <= 0) {
        skipBytes = 0;
        if (!restoreDecoder(self, *cookie)) return false;
    }
    cookie->start_offset += skipBytes;
    cookie->skip_chars = static_cast<int32_t>(skip);
    if (skip == 0) return true;
    // Feed the rest one byte at a time, moving the safe point forward whenever the decoder
    // is empty again.
    Kv_ssize_t charsDecoded = 0;
    bool reached = false;
    for (Kv_ssize_t i = skipBytes; i < inputLen; i++) {
        Kv_ssize_t n = decodedLength(self, input + i, 1);
        if (n < 0) return false;
        charsDecoded += n;
        cookie->feed_bytes++;
        Kv_ssize_t buffered;
        int flags;
        if (!decoderPoint(self, &buffered, &flags)) return false;
        // Both conditions matter. Held bytes would be lost if seek() started here, and a point
        // beyond the target cannot be reached by skipping forward. If one byte yields 2 characters
        // and only 1 is wanted, the old point stays with feed_bytes 1 and skip_chars 1.
        if (buffered == 0 && charsDecoded <= skip) {
            cookie->start_offset += cookie->feed_bytes;
            skip -= charsDecoded;
            cookie->decoder_flags = flags;
            cookie->feed_bytes = 0;
            charsDecoded = 0;
        }
        // Also true right after the safe point has landed on the target, where both counts are 0.
        if (charsDecoded >= skip) {
            reached = true;
            break;
        }
    }
    // The input ran out while the decoder still owed characters. An empty final call makes it give
    // up what it holds back, and final_flag tells seek() to repeat that.
    if (!reached) {
        Ref empty(KvBytes_FromStringAndSize(nullptr, 0));
        if (!empty) return false;
        Ref text(callMethod(self->decoder, "decode", empty.get(), Kv_True));
        if (!text) return false;
        if (!KvUnicode_Check(text.get())) {
            KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                         KV_TYPE(text.get())->tp_name);
            return false;
        }
        charsDecoded += KvUnicode_GET_LENGTH(text.get());
        cookie->final_flag = 1;
        if (charsDecoded < skip) {
            KvErr_SetString(KvExc_OSError, "can't reconstruct logical file position");
            return false;
        }
    }
    cookie->skip_chars = static_cast<int32_t>(skip);
    return true;
}

// Goes through the object's method by name, so an override of tell() or flush() in a subclass
// takes part.
KvObject *callOwn(KvObject *op, const char *name) noexcept { return callMethod(op, name); }

}  // namespace

KvObject *textTell(KvObject *op, KvObject *) noexcept {
    TextIOObject *self = asText(op);
    if (!textCheckAttached(self) || !textCheckClosed(self)) return nullptr;
    if (!self->can_seek) return raiseUnsupported(self->state, "underlying stream is not seekable");
    if (!self->tell_enabled) {
        KvErr_SetString(KvExc_OSError, "telling position disabled by next() call");
        return nullptr;
    }
    // Pending writes must reach the buffer first, or its position would not include them. Flushing
    // may run other code that detaches the buffer, hence the second check.
    if (!textFlushPending(self) || _KvFile_CallFlush(op) < 0) return nullptr;
    if (!textCheckAttached(self)) return nullptr;
    Ref pos(callMethod(self->buffer, "tell"));
    if (!pos) return nullptr;
    if (self->decoder && !self->read_snapshot && self->decoded_text) {
        // Text read while iterating has no snapshot. Once all of it has been handed out and
        // the decoder holds nothing back, the buffer's position is the text's own; before
        // that, reporting it would send a later seek() to the wrong place.
        bool unread = self->decoded_consumed < KvUnicode_GET_LENGTH(self->decoded_text);
        if (!unread) {
            Kv_ssize_t buffered;
            int flags;
            if (!decoderPoint(self, &buffered, &flags)) return nullptr;
            unread = buffered > 0;
        }
        if (unread) {
            KvErr_SetString(KvExc_OSError, "can't reconstruct logical file position");
            return nullptr;
        }
        return pos.release();
    }
    // Without a decoder or a snapshot no decoded text has to be accounted for, and a plain
    // position is already a valid cookie.
    if (!self->decoder || !self->read_snapshot) return pos.release();
    Cookie cookie;
    cookie.start_offset = KvLong_AsLongLong(pos.get());
    if (cookie.start_offset == -1 && KvErr_Occurred()) return nullptr;
    int flags;
    KvObject *next;
    if (!KvArg_ParseTuple(self->read_snapshot, "iO", &flags, &next)) return nullptr;
    if (!KvBytes_Check(next)) {
        KvErr_SetString(KvExc_TypeError, "illegal decoder state");
        return nullptr;
    }
    Ref nextInput = Ref::borrow(next);  // decoder calls may replace the snapshot
    cookie.decoder_flags = flags;
    // The buffer stands after the chunk last read, so the chunk's length is taken off to find
    // where it began: position 100 with a 20-byte snapshot gives 80.
    cookie.start_offset -= KvBytes_GET_SIZE(next);
    Kv_ssize_t skip = self->decoded_consumed;
    // Nothing of the chunk has been handed out, so its start is the answer and the decoder need
    // not be touched.
    if (skip == 0) return buildCookie(cookie);
    // The search drives the live decoder through trial inputs. This state is put back afterwards
    // so that the next read continues as if tell() had not run.
    Ref saved(callMethod(self->decoder, "getstate"));
    if (!saved) return nullptr;
    bool found = findSafePoint(self, nextInput.get(), &cookie, skip);
    // The decoder never stays in a replay state, whatever happened above.
    KvObject *held = found ? nullptr : KvErr_GetRaisedException();
    bool restored = self->decoder && callMethodVoid(self->decoder, "setstate", saved.get());
    if (held) {
        if (restored) KvErr_SetRaisedException(held);
        else _KvErr_ChainExceptions1(held);
        return nullptr;
    }
    if (!restored) return nullptr;
    return buildCookie(cookie);
}

KvObject *textSeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TextIOObject *self = asText(op);
    if (!checkPositional("seek", nargs, 1, 2)) return nullptr;
    int whence = 0;
    if (nargs == 2) {
        whence = KvLong_AsInt(args[1]);
        if (whence == -1 && KvErr_Occurred()) return nullptr;
    }
    if (!textCheckAttached(self) || !textCheckClosed(self)) return nullptr;
    Ref cookieObj = Ref::borrow(args[0]);
    if (!self->can_seek) return raiseUnsupported(self->state, "underlying stream is not seekable");
    Ref zero(KvLong_FromLong(0));
    if (!zero) return nullptr;
    if (whence == 1 || whence == 2) {
        int isZero = KvObject_RichCompareBool(cookieObj.get(), zero.get(), KvCmp_EQUAL);
        if (isZero < 0) return nullptr;
        if (!isZero)
            return raiseUnsupported(self->state, whence == 1 ? "can't do nonzero cur-relative seeks"
                                                             : "can't do nonzero end-relative seeks");
        if (whence == 1) {
            // A zero relative seek becomes an absolute seek to the current cookie and goes on
            // through the code below, including the flush and the replay.
            cookieObj.reset(callOwn(op, "tell"));
            if (!cookieObj) return nullptr;
        } else {
            Ref r(callOwn(op, "flush"));
            if (!r) return nullptr;
            // Text decoded ahead and its snapshot belong to the old position and would otherwise
            // be returned by the next read.
            Kv_CLEAR(self->decoded_text);
            self->decoded_consumed = 0;
            Kv_CLEAR(self->read_snapshot);
            if (self->decoder && !callMethodVoid(self->decoder, "reset")) return nullptr;
            Ref two(KvLong_FromLong(2));
            if (!two) return nullptr;
            Ref res(callMethod(self->buffer, "seek", zero.get(), two.get()));
            if (!res) return nullptr;
            if (self->encoder) {
                // The end can be position 0 when the stream is empty, and then the encoder owes a
                // byte-order mark again.
                int atZero = KvObject_RichCompareBool(res.get(), zero.get(), KvCmp_EQUAL);
                if (atZero < 0 || !resetEncoder(self, atZero == 1)) return nullptr;
            }
            return res.release();
        }
    } else if (whence != 0) {
        KvErr_Format(KvExc_ValueError, "invalid whence (%d, should be %d, %d or %d)", whence, 0, 1, 2);
        return nullptr;
    }
    // Checked before parsing, since the packed form is unsigned and has no room for a sign.
    int negative = KvObject_RichCompareBool(cookieObj.get(), zero.get(), KvCmp_LESS);
    if (negative < 0) return nullptr;
    if (negative) {
        KvErr_Format(KvExc_ValueError, "negative seek position %R", cookieObj.get());
        return nullptr;
    }
    {
        // Flushed before the buffer moves, so that pending text is written at the old position and
        // not at the new one.
        Ref r(callOwn(op, "flush"));
        if (!r) return nullptr;
    }
    Cookie cookie;
    if (!parseCookie(cookieObj.get(), &cookie)) return nullptr;
    // The flush may have run code that detached the buffer.
    if (!textCheckAttached(self)) return nullptr;
    Ref startObj(KvLong_FromLongLong(cookie.start_offset));
    if (!startObj) return nullptr;
    {
        Ref r(callMethod(self->buffer, "seek", startObj.get()));
        if (!r) return nullptr;
    }
    Kv_CLEAR(self->decoded_text);
    self->decoded_consumed = 0;
    Kv_CLEAR(self->read_snapshot);
    // The decoder is set only after the buffer has moved to start_offset, so its state and the
    // next byte to be read belong together.
    if (self->decoder && !restoreDecoder(self, cookie)) return nullptr;
    // Replays the stretch from the safe point to the character wanted: read feed_bytes bytes,
    // decode them, and mark the first skip_chars characters as already handed out.
    if (cookie.skip_chars != 0) {
        if (!self->decoder) return raiseUnsupported(self->state, "not readable");
        Ref feed(KvLong_FromLong(cookie.feed_bytes));
        if (!feed) return nullptr;
        Ref input(callMethod(self->buffer, "read", feed.get()));
        if (!input) return nullptr;
        if (!KvBytes_Check(input.get())) {
            KvErr_Format(KvExc_TypeError, "underlying read() should have returned a bytes object, not '%.200s'",
                         KV_TYPE(input.get())->tp_name);
            return nullptr;
        }
        // Records the flags before this input and the input itself, as tell() expects. With start
        // 80 and 3 bytes fed the buffer stands at 83, and a later tell() gets back to 80 by
        // subtracting the 3.
        self->read_snapshot = Kv_BuildValue("(iO)", static_cast<int>(cookie.decoder_flags), input.get());
        if (!self->read_snapshot) return nullptr;
        Ref text(callMethod(self->decoder, "decode", input.get(), cookie.final_flag ? Kv_True : Kv_False));
        if (!text) return nullptr;
        if (!KvUnicode_Check(text.get())) {
            KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                         KV_TYPE(text.get())->tp_name);
            return nullptr;
        }
        Kv_ssize_t len = KvUnicode_GET_LENGTH(text.get());
        Kv_XSETREF(self->decoded_text, text.release());
        // Fewer characters than the cookie promises, for example because the stream's content has
        // changed since tell() or the read came back short.
        if (len < cookie.skip_chars) {
            KvErr_SetString(KvExc_OSError, "can't restore logical file position");
            return nullptr;
        }
        self->decoded_consumed = cookie.skip_chars;
    } else {
        // An empty snapshot still lets tell() work: it subtracts 0 bytes, finds nothing consumed
        // and returns the buffer's position with these flags.
        self->read_snapshot = Kv_BuildValue("(iy#)", static_cast<int>(cookie.decoder_flags), "",
                                            static_cast<Kv_ssize_t>(0));
        if (!self->read_snapshot) return nullptr;
    }
    // The same test for the start of the stream as in restoreDecoder(), so encoder and decoder
    // agree on whether a byte-order mark is due.
    if (self->encoder && !resetEncoder(self, cookie.start_offset == 0 && cookie.decoder_flags == 0)) return nullptr;
    return cookieObj.release();
}

}  // namespace kv::io
