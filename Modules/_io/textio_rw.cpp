// Modules/_io/textio_rw.cpp: the data path of `_io.TextIOWrapper`: the queue of encoded
// output handed to the buffer in chunks, write, chunked reading and decoding with the
// snapshot that tell() needs, read, readline, iteration, and the line-end scan shared
// with the in-memory text stream.
//
// Every call into the buffer, codec or a str's own methods may run Kavrel code that
// closes, detaches or re-enters the wrapper, so fields are read again after such calls.

#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "textio_impl.h"
#include "internal/state.h"

namespace kv::io {
namespace {

Kv_ssize_t pieceSize(KvObject *piece) noexcept {
    return KvUnicode_Check(piece) ? KvUnicode_GET_LENGTH(piece) : KvBytes_GET_SIZE(piece);
}

/// Copies one queued piece (bytes, or an ASCII str whose characters are its bytes).
char *copyPiece(char *out, KvObject *piece) noexcept {
    Kv_ssize_t n = pieceSize(piece);
    const void *src = KvUnicode_Check(piece) ? _KvUnicode_DATA_ANY(piece) : KvBytes_AS_STRING(piece);
    memcpy(out, src, static_cast<size_t>(n));
    return out + n;
}

bool writeCheck(TextIOObject *self) noexcept {
    if (!textCheckAttached(self) || !textCheckClosed(self)) return false;
    if (!self->encoder) {
        raiseUnsupported(self->state, "not writable");
        return false;
    }
    return true;
}

bool readCheck(TextIOObject *self) noexcept {
    if (!textCheckAttached(self) || !textCheckClosed(self)) return false;
    if (!self->decoder) {
        raiseUnsupported(self->state, "not readable");
        return false;
    }
    return true;
}

/// Reads the decoder's (buffered bytes, flags) pair for the snapshot.
bool decoderState(TextIOObject *self, Ref *buffered, Ref *flags) noexcept {
    Ref state(callMethod(self->decoder, "getstate"));
    if (!state) return false;
    if (!KvTuple_Check(state.get())) {
        KvErr_SetString(KvExc_TypeError, "illegal decoder state");
        return false;
    }
    KvObject *b, *f;
    if (!KvArg_ParseTuple(state.get(), "OO;illegal decoder state", &b, &f)) return false;
    if (!KvBytes_Check(b)) {
        KvErr_Format(KvExc_TypeError, "illegal decoder state: the first item should be a bytes object, not '%.200s'",
                     KV_TYPE(b)->tp_name);
        return false;
    }
    *buffered = Ref::borrow(b);
    *flags = Ref::borrow(f);
    return true;
}

/// One chunk from the buffer, decoded into decoded_text: 1 data, 0 end of stream, -1 error.
int readChunk(TextIOObject *self, Kv_ssize_t hint) noexcept {
    if (!self->decoder) {
        raiseUnsupported(self->state, "not readable");
        return -1;
    }
    bool tracking = self->tell_enabled;
    Ref decBuffered, decFlags;
    if (tracking && !decoderState(self, &decBuffered, &decFlags)) return -1;
    if (hint > 0) {
        double scale = self->bytes_per_char > 1.0 ? self->bytes_per_char : 1.0;
        double scaled = static_cast<double>(hint) * scale;
        hint = scaled >= static_cast<double>(KV_SSIZE_T_MAX) ? KV_SSIZE_T_MAX : static_cast<Kv_ssize_t>(scaled);
    }
    Kv_ssize_t want = hint > self->chunk_size ? hint : self->chunk_size;
    const char *method = self->use_read1 ? "read1" : "read";
    Ref wantObj(KvLong_FromSsize_t(want));
    if (!wantObj) return -1;
    Ref input(callMethod(self->buffer, method, wantObj.get()));
    if (!input) return -1;
    KvBufferView view;
    if (!KvObject_CheckBuffer(input.get()) || KvObject_GetBuffer(input.get(), &view, KvBUF_SIMPLE) < 0) {
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "underlying %s() should have returned a bytes-like object, not '%.200s'", method,
                     KV_TYPE(input.get())->tp_name);
        return -1;
    }
    Kv_ssize_t nbytes = view.byte_len;
    Ref chunkBytes;
    if (tracking) chunkBytes.reset(KvBytes_FromStringAndSize(static_cast<const char *>(view.data), nbytes));
    KvBuffer_Release(&view);
    if (tracking && !chunkBytes) return -1;
    Ref decoded(textDecode(self, input.get(), nbytes == 0));
    if (!decoded) return -1;
    Kv_ssize_t nchars = KvUnicode_GET_LENGTH(decoded.get());
    Ref snapshot;
    if (tracking) {
        Kv_ssize_t held = KvBytes_GET_SIZE(decBuffered.get());
        Ref joined(KvBytes_FromStringAndSize(nullptr, held + nbytes));
        if (!joined) return -1;
        memcpy(KvBytes_AS_STRING(joined.get()), KvBytes_AS_STRING(decBuffered.get()), static_cast<size_t>(held));
        memcpy(KvBytes_AS_STRING(joined.get()) + held, KvBytes_AS_STRING(chunkBytes.get()), static_cast<size_t>(nbytes));
        snapshot.reset(KvTuple_Pack(2, decFlags.get(), joined.get()));
        if (!snapshot) return -1;
    }
    Kv_XSETREF(self->decoded_text, decoded.release());
    self->decoded_consumed = 0;
    self->bytes_per_char = nchars > 0 ? static_cast<double>(nbytes) / static_cast<double>(nchars) : 0.0;
    // An older snapshot no longer describes the new text: keeping it would make tell()
    // compute a wrong position after an iteration was interrupted by flush().
    if (tracking) Kv_XSETREF(self->read_snapshot, snapshot.release());
    else Kv_CLEAR(self->read_snapshot);
    return (nbytes > 0 || nchars > 0) ? 1 : 0;
}

/// Up to n characters (all when negative) of the read-ahead text; the empty str when none.
KvObject *takeDecoded(TextIOObject *self, Kv_ssize_t n) noexcept {
    if (!self->decoded_text) return KvUnicode_FromStringAndSize("", 0);
    Kv_ssize_t len = KvUnicode_GET_LENGTH(self->decoded_text);
    Kv_ssize_t avail = len - self->decoded_consumed;
    if (avail < 0) avail = 0;
    if (n < 0 || n > avail) n = avail;
    KvObject *r;
    if (self->decoded_consumed == 0 && n == len) r = Kv_NewRef(self->decoded_text);
    else r = KvUnicode_Substring(self->decoded_text, self->decoded_consumed, self->decoded_consumed + n);
    if (r) self->decoded_consumed += n;
    return r;
}

void dropReadAhead(TextIOObject *self) noexcept {
    Kv_CLEAR(self->decoded_text);
    self->decoded_consumed = 0;
    Kv_CLEAR(self->read_snapshot);
}

/// Text a read took from the read-ahead, which it cannot hand on because reading a later
/// chunk failed (a signal handler's exception, say): `parts` (a list, or null) then `last`
/// (or null) go back in front of what is left of it, so the next read starts with them. The
/// snapshot describes no such text, so tell() refuses until it is used up rather than give a
/// wrong position. The raised exception stands; should keeping fail, the text is lost with it.
void keepTaken(TextIOObject *self, KvObject *parts, KvObject *last) noexcept {
    KvObject *exc = KvErr_GetRaisedException();
    Ref all(parts ? KvList_GetSlice(parts, 0, KvList_GET_SIZE(parts)) : KvList_New(0));
    bool ok = all && (!last || KvList_Append(all.get(), last) == 0);
    if (ok && self->decoded_text) {
        Ref left(KvUnicode_Substring(self->decoded_text, self->decoded_consumed,
                                     KvUnicode_GET_LENGTH(self->decoded_text)));
        ok = left && KvList_Append(all.get(), left.get()) == 0;
    }
    Ref empty(ok ? KvUnicode_FromStringAndSize("", 0) : nullptr);
    Ref text(empty ? KvUnicode_Join(empty.get(), all.get()) : nullptr);
    if (text && KvUnicode_GET_LENGTH(text.get()) > 0) {
        Kv_XSETREF(self->decoded_text, text.release());
        self->decoded_consumed = 0;
        Kv_CLEAR(self->read_snapshot);
    }
    KvErr_SetRaisedException(exc);
}

/// The readline algorithm with its guards; limit < 0 means no limit.
KvObject *readlineCore(TextIOObject *self, Kv_ssize_t limit) noexcept {
    if (!textCheckClosed(self) || !textFlushPending(self)) return nullptr;
    Kv_ssize_t chunked = 0, start = 0, endpos = 0, offset = 0;
    Ref remaining, line, parts;
    for (;;) {
        bool eof = false;
        while (!self->decoded_text || KvUnicode_GET_LENGTH(self->decoded_text) == 0) {
            int r = readChunk(self, 0);
            if (r < 0) {
                if (_KvIO_RetryOnInterrupt()) continue;
                keepTaken(self, parts.get(), remaining.get());
                return nullptr;
            }
            if (r == 0) {
                eof = true;
                break;
            }
        }
        if (eof) {
            dropReadAhead(self);
            line.reset();
            break;
        }
        if (!remaining) {
            line = Ref::borrow(self->decoded_text);
            start = self->decoded_consumed;
            offset = 0;
        } else {
            line.reset(KvUnicode_Concat(remaining.get(), self->decoded_text));
            if (!line) return nullptr;
            start = 0;
            offset = KvUnicode_GET_LENGTH(remaining.get());
            remaining.reset();
        }
        Kv_ssize_t len = KvUnicode_GET_LENGTH(line.get());
        int kind = KvUnicode_KIND(line.get());
        const char *data = static_cast<const char *>(KvUnicode_DATA(line.get()));
        Kv_ssize_t clean = 0;
        Kv_ssize_t found = _KvIO_ScanLineEnd(self->read_translate, self->read_universal, self->read_newline, kind,
                                             data + start * kind, data + len * kind, &clean);
        if (found >= 0) {
            endpos = start + found;
            if (limit >= 0 && (endpos - start) + chunked >= limit) endpos = start + limit - chunked;
            break;
        }
        endpos = start + clean;
        if (limit >= 0 && (endpos - start) + chunked >= limit) {
            endpos = start + limit - chunked;
            break;
        }
        if (endpos > start) {
            if (!parts) {
                parts.reset(KvList_New(0));
                if (!parts) return nullptr;
            }
            Ref piece(KvUnicode_Substring(line.get(), start, endpos));
            if (!piece || KvList_Append(parts.get(), piece.get()) < 0) return nullptr;
            chunked += endpos - start;
        }
        if (endpos < len) {
            remaining.reset(KvUnicode_Substring(line.get(), endpos, len));
            if (!remaining) return nullptr;
        }
        line.reset();
        Kv_CLEAR(self->decoded_text);
        self->decoded_consumed = 0;
    }
    Ref result;
    if (line) {
        self->decoded_consumed = endpos - offset;
        result.reset(KvUnicode_Substring(line.get(), start, endpos));
        if (!result) return nullptr;
    }
    if (remaining) {
        if (!parts) {
            parts.reset(KvList_New(0));
            if (!parts) return nullptr;
        }
        if (KvList_Append(parts.get(), remaining.get()) < 0) return nullptr;
    }
    if (parts) {
        if (result && KvList_Append(parts.get(), result.get()) < 0) return nullptr;
        Ref empty(KvUnicode_FromStringAndSize("", 0));
        if (!empty) return nullptr;
        return KvUnicode_Join(empty.get(), parts.get());
    }
    return result ? result.release() : KvUnicode_FromStringAndSize("", 0);
}

/* ---- the order of flushes ---- */

// The flushes of every wrapper wait on one condition: a hand-over is rare next to the writes
// themselves, and each waiter looks again at its own wrapper's list.
pthread_mutex_t turnMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turnCond = PTHREAD_COND_INITIALIZER;
uint64_t turnEpoch;  // under turnMutex; moved on by a hand-over that has someone waiting
// Counted up with the interpreter lock held, before the waiter reads the epoch: a hand-over,
// which holds that lock too, sees it and moves the epoch on.
std::atomic<int> turnWaiters;
// Moved on in each child made by fork, whose parent's other threads did not come along.
uint64_t forkCount;

void lockTurnsForFork() noexcept { pthread_mutex_lock(&turnMutex); }
void unlockTurnsInParent() noexcept { pthread_mutex_unlock(&turnMutex); }
void resetTurnsInChild() noexcept {
    // The other threads, waiters included, did not come along.
    pthread_mutex_init(&turnMutex, nullptr);
    pthread_cond_init(&turnCond, nullptr);
    turnWaiters = 0;
    forkCount++;
}
struct TurnForkHook {
    TurnForkHook() noexcept { pthread_atfork(lockTurnsForFork, unlockTurnsInParent, resetTurnsInChild); }
} turnForkHook;


void linkTurn(TextIOObject *self, FlushTurn *turn) noexcept {
    appendToQueue(&self->flush_turns, turn);
}

void unlinkTurn(TextIOObject *self, FlushTurn *turn) noexcept {
    removeFromQueue(&self->flush_turns, turn);
    if (turnWaiters.load() == 0) return;
    pthread_mutex_lock(&turnMutex);
    turnEpoch++;
    pthread_cond_broadcast(&turnCond);
    pthread_mutex_unlock(&turnMutex);
}

/// Flushes a forked child finds listed belong to its parent's threads, which the child does
/// not have: waiting for them would never end, and writing their text would double it.
void dropParentTurns(TextIOObject *self) noexcept {
    for (FlushTurn **at = &self->flush_turns; *at;) {
        if ((*at)->forks != forkCount) *at = (*at)->next;
        else at = &(*at)->next;
    }
}

/// A flush that waited here would wait for itself: one issued from inside this thread's own
/// write to the buffer (the buffer's or the raw stream's code, a signal handler), or while
/// this thread holds the buffer's lock, which the first flush may be waiting for. It goes
/// ahead and meets the buffer's own re-entrance check.
bool waitsForItself(TextIOObject *self, FlushTurn *turn) noexcept {
    for (FlushTurn *t = self->flush_turns; t && t != turn; t = t->next)
        if (t->thread == turn->thread) return true;
    KvIOModuleState *st = self->state;
    if (st && self->buffer &&
        (KvType_IsSubtype(KV_TYPE(self->buffer), st->BufferedWriter) ||
         KvType_IsSubtype(KV_TYPE(self->buffer), st->BufferedRandom)))
        return reinterpret_cast<BufferedObject *>(self->buffer)->owner == turn->thread;
    return false;
}

/// Hands the bytes to the buffer, again after EINTR; false with the error set.
bool writeToBuffer(TextIOObject *self, KvObject *bytes) noexcept {
    for (;;) {
        if (!self->buffer) {
            KvErr_SetString(KvExc_ValueError, "underlying buffer has been detached");
            return false;
        }
        KvObject *r = callMethod(self->buffer, "write", bytes);
        if (r) {
            Kv_DECREF(r);
            return true;
        }
        if (!_KvIO_RetryOnInterrupt()) return false;
    }
}

/// At shutdown only this thread runs: the flushes ahead of `turn` (all, when null) that have
/// not begun their write never will, so their text is written here, in their order and once.
/// Those that began left it with the buffer, which writes a stranded write before any later
/// one. False with the first failure set; the flushes after a failed one are written all the
/// same.
bool writeAheadAtShutdown(TextIOObject *self, FlushTurn *turn) noexcept {
    dropParentTurns(self);
    KvObject *failure = nullptr;
    for (;;) {
        // Looked up again each time: the write below may run code that flushes this wrapper.
        FlushTurn **at = &self->flush_turns;
        while (*at && *at != turn && (*at)->writing) at = &(*at)->next;
        if (!*at || *at == turn) break;
        FlushTurn *t = *at;
        *at = t->next;
        t->done = true;
        if (!writeToBuffer(self, t->bytes)) {
            if (failure) KvErr_Clear();
            else failure = KvErr_GetRaisedException();
        }
    }
    if (!failure) return true;
    KvErr_SetRaisedException(failure);
    return false;
}

/// Waits, without the interpreter lock, until `turn` may write: once it is the first flush
/// listed, at once when waiting would be waiting for itself, and at shutdown once the text
/// of those ahead of it that never will is written. False with the error set, only then.
bool awaitTurn(TextIOObject *self, FlushTurn *turn) noexcept {
    for (;;) {
        if (turn->done || self->flush_turns == turn) return true;
        dropParentTurns(self);
        if (self->flush_turns == turn || waitsForItself(self, turn)) return true;
        KvThreadState *tstate = _KvThreadState_GET();
        if (!tstate) return true;
        if (_Kv_IsInterpreterFinalizing(tstate->interp)) return writeAheadAtShutdown(self, turn);
        // Read with the interpreter lock held, which a hand-over needs: none is missed.
        pthread_mutex_lock(&turnMutex);
        uint64_t seen = turnEpoch;
        turnWaiters++;
        pthread_mutex_unlock(&turnMutex);
        Kv_BEGIN_ALLOW_THREADS
        pthread_mutex_lock(&turnMutex);
        while (turnEpoch == seen) pthread_cond_wait(&turnCond, &turnMutex);
        turnWaiters--;
        pthread_mutex_unlock(&turnMutex);
        Kv_END_ALLOW_THREADS
    }
}

}  // namespace

KvObject *textDecode(TextIOObject *self, KvObject *input, bool final) noexcept {
    KvObject *r;
    if (self->state && KV_TYPE(self->decoder) == self->state->IncrementalNewlineDecoder) {
        r = _KvNewlineDecoder_Translate(self->decoder, input, final ? 1 : 0);
    } else {
        r = callMethod(self->decoder, "decode", input, final ? Kv_True : Kv_False);
    }
    if (r && !KvUnicode_Check(r)) {
        KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'", KV_TYPE(r)->tp_name);
        Kv_CLEAR(r);
    }
    return r;
}

bool textFlushPending(TextIOObject *self) noexcept {
    if (!self->pending_output) {
        // Nothing of its own, but at shutdown the text of flushes stopped before their turn
        // is this flush's to write (a flush of the buffer alone would leave it behind).
        KvThreadState *tstate = self->flush_turns ? _KvThreadState_GET() : nullptr;
        if (tstate && _Kv_IsInterpreterFinalizing(tstate->interp)) return writeAheadAtShutdown(self, nullptr);
        return true;
    }
    KvObject *pending = self->pending_output;
    Ref bytes;
    if (KvBytes_Check(pending)) {
        bytes = Ref::borrow(pending);
    } else {
        bytes.reset(KvBytes_FromStringAndSize(nullptr, self->pending_size));
        if (!bytes) return false;
        char *out = KvBytes_AS_STRING(bytes.get());
        if (KvList_Check(pending)) {
            for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(pending); i++) out = copyPiece(out, KvList_GET_ITEM(pending, i));
        } else {
            copyPiece(out, pending);
        }
    }
    // Emptied before the write: a write issued from inside the buffer starts a fresh queue.
    self->pending_output = nullptr;
    self->pending_size = 0;
    Kv_DECREF(pending);
    // Listed in the same step as the take: the text of a thread that keeps writing goes out
    // through later flushes, which must not pass this one.
    FlushTurn turn{nullptr, bytes.get(), currentThreadId(), forkCount, false, false};
    linkTurn(self, &turn);
    bool ok = awaitTurn(self, &turn);
    KvObject *failure = ok ? nullptr : KvErr_GetRaisedException();
    if (!turn.done) {
        turn.writing = true;
        ok = writeToBuffer(self, bytes.get());
    }
    unlinkTurn(self, &turn);
    if (failure) {
        // What others left failed to go out; this flush's own text went on regardless.
        if (!ok) KvErr_Clear();
        KvErr_SetRaisedException(failure);
        return false;
    }
    return ok;
}

KvObject *textWrite(KvObject *op, KvObject *arg) noexcept {
    TextIOObject *self = asText(op);
    if (!KvUnicode_Check(arg)) {
        badArgument("write", "argument", "str", arg);
        return nullptr;
    }
    if (!writeCheck(self)) return nullptr;
    Ref text = Ref::borrow(arg);
    Kv_ssize_t textlen = KvUnicode_GET_LENGTH(arg);
    bool hasLF = false;
    if ((self->write_translate && self->write_newline) || self->line_buffering)
        hasLF = KvUnicode_FindChar(arg, '\n', 0, textlen, 1) >= 0;
    if (hasLF && self->write_translate && self->write_newline) {
        Ref lf(KvUnicode_FromString("\n")), nl(KvUnicode_FromString(self->write_newline));
        if (!lf || !nl) return nullptr;
        // The text's own replace: a str subclass may override it.
        text.reset(callMethod(arg, "replace", lf.get(), nl.get()));
        if (!text) return nullptr;
        if (!KvUnicode_Check(text.get())) {
            KvErr_Format(KvExc_TypeError, "replace() should return a str, not %T", text.get());
            return nullptr;
        }
        if (!writeCheck(self)) return nullptr;
    }
    bool flushAfter = self->write_through;
    bool lineFlush = self->line_buffering &&
                     (hasLF || KvUnicode_FindChar(text.get(), '\r', 0, KvUnicode_GET_LENGTH(text.get()), 1) >= 0);
    Ref piece;
    if (self->fast_encoder) {
        if (self->fast_ascii_compatible && _KvUnicode_IS_ASCII(text.get()) &&
            KvUnicode_GET_LENGTH(text.get()) <= self->chunk_size) {
            piece = Ref::borrow(text.get());
        } else {
            const char *errors = KvUnicode_AsUTF8(self->errors);
            if (!errors) return nullptr;
            piece.reset(self->fast_encoder(text.get(), errors, self->at_stream_start));
        }
        self->at_stream_start = 0;
    } else {
        piece.reset(callMethod(self->encoder, "encode", text.get()));
    }
    if (!piece) return nullptr;
    if (piece.get() != text.get() && !KvBytes_Check(piece.get())) {
        KvErr_Format(KvExc_TypeError, "encoder should return a bytes object, not '%.200s'", KV_TYPE(piece.get())->tp_name);
        return nullptr;
    }
    Kv_ssize_t bytelen = pieceSize(piece.get());
    if (bytelen >= self->chunk_size) {
        while (self->pending_output)
            if (!textFlushPending(self)) return nullptr;
    }
    if (bytelen > 0) {
        if (!self->pending_output) {
            self->pending_output = piece.release();
        } else if (KvList_CheckExact(self->pending_output)) {
            if (KvList_Append(self->pending_output, piece.get()) < 0) return nullptr;
        } else {
            KvObject *list = KvList_New(2);
            if (!list) return nullptr;
            KvList_SET_ITEM(list, 0, self->pending_output);
            KvList_SET_ITEM(list, 1, piece.release());
            self->pending_output = list;
        }
        self->pending_size += bytelen;
    }
    if (self->pending_size >= self->chunk_size || lineFlush || flushAfter) {
        if (!textFlushPending(self)) return nullptr;
        if (lineFlush && _KvFile_CallFlush(self->buffer) < 0) return nullptr;
    }
    if (self->read_snapshot) dropReadAhead(self);
    if (self->decoder && !callMethodVoid(self->decoder, "reset")) return nullptr;
    return KvLong_FromSsize_t(textlen);
}

KvObject *textRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TextIOObject *self = asText(op);
    if (!checkPositional("read", nargs, 0, 1)) return nullptr;
    Kv_ssize_t size = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &size)) return nullptr;
    if (!textCheckAttached(self) || !readCheck(self) || !textFlushPending(self)) return nullptr;
    if (size < 0) {
        Ref bytes(callMethod(self->buffer, "read"));
        if (!bytes) return nullptr;
        if (bytes.get() == Kv_None) {
            KvErr_SetString(KvExc_BlockingIOError, "Read returned None.");
            return nullptr;
        }
        Ref decoded(textDecode(self, bytes.get(), true));
        if (!decoded) return nullptr;
        Ref head(takeDecoded(self, -1));
        if (!head) return nullptr;
        KvObject *result = KvUnicode_Concat(head.get(), decoded.get());
        if (result && self->read_snapshot) dropReadAhead(self);
        return result;
    }
    Ref result(takeDecoded(self, size));
    if (!result) return nullptr;
    Kv_ssize_t missing = size - KvUnicode_GET_LENGTH(result.get());
    Ref parts;
    while (missing > 0) {
        int r = readChunk(self, missing);
        if (r < 0) {
            if (_KvIO_RetryOnInterrupt()) continue;
            keepTaken(self, parts.get(), result.get());
            return nullptr;
        }
        if (r == 0) break;
        if (KvUnicode_GET_LENGTH(result.get()) > 0) {
            if (!parts) {
                parts.reset(KvList_New(0));
                if (!parts) return nullptr;
            }
            if (KvList_Append(parts.get(), result.get()) < 0) return nullptr;
        }
        result.reset(takeDecoded(self, missing));
        if (!result) return nullptr;
        missing -= KvUnicode_GET_LENGTH(result.get());
    }
    if (!parts) return result.release();
    if (KvList_Append(parts.get(), result.get()) < 0) return nullptr;
    Ref empty(KvUnicode_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    return KvUnicode_Join(empty.get(), parts.get());
}

KvObject *textReadline(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TextIOObject *self = asText(op);
    if (!checkPositional("readline", nargs, 0, 1)) return nullptr;
    Kv_ssize_t limit = -1;
    if (nargs == 1) {
        limit = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
        if (limit == -1 && KvErr_Occurred()) return nullptr;
    }
    if (!textCheckAttached(self)) return nullptr;
    return readlineCore(self, limit);
}

KvObject *textIternext(KvObject *op) noexcept {
    TextIOObject *self = asText(op);
    if (!textCheckAttached(self)) return nullptr;
    self->tell_enabled = 0;
    Ref line;
    if (self->state && KV_TYPE(op) == self->state->TextIOWrapper) {
        line.reset(readlineCore(self, -1));
        if (!line) return nullptr;
    } else {
        line.reset(callMethod(op, "readline"));
        if (!line) return nullptr;
        if (!KvUnicode_Check(line.get())) {
            KvErr_Format(KvExc_OSError, "readline() should have returned a str object, not '%.200s'",
                         KV_TYPE(line.get())->tp_name);
            return nullptr;
        }
    }
    if (KvUnicode_GET_LENGTH(line.get()) == 0) {
        Kv_CLEAR(self->read_snapshot);
        self->tell_enabled = self->can_seek;
        return nullptr;
    }
    return line.release();
}

}  // namespace kv::io

extern "C" {

const char *_KvIO_FindCodeUnit(int kind, const char *s, const char *end, Kv_UCS4 ch) KV_NOEXCEPT {
    if (kind == 1) {
        if (ch > 0xFF || s >= end) return nullptr;
        return static_cast<const char *>(memchr(s, static_cast<int>(ch), static_cast<size_t>(end - s)));
    }
    for (; s < end; s += kind)
        if (KvUnicode_READ(kind, s, 0) == ch) return s;
    return nullptr;
}

Kv_ssize_t _KvIO_ScanLineEnd(int translated, int universal, KvObject *readnl, int kind, const char *start,
                             const char *end, Kv_ssize_t *consumed) KV_NOEXCEPT {
    Kv_ssize_t len = (end - start) / kind;
    auto at = [&](Kv_ssize_t i) noexcept { return KvUnicode_READ(kind, start, i); };
    if (translated) {
        const char *p = _KvIO_FindCodeUnit(kind, start, end, '\n');
        if (p) return (p - start) / kind + 1;
        *consumed = len;
        return -1;
    }
    if (universal) {
        for (Kv_ssize_t i = 0; i < len; i++) {
            Kv_UCS4 c = at(i);
            if (c == '\n') return i + 1;
            if (c == '\r') return (i + 1 < len && at(i + 1) == '\n') ? i + 2 : i + 1;
        }
        *consumed = len;
        return -1;
    }
    Kv_ssize_t nlLen = readnl ? KvUnicode_GET_LENGTH(readnl) : 0;
    if (nlLen == 1) {
        const char *p = _KvIO_FindCodeUnit(kind, start, end, KvUnicode_READ_CHAR(readnl, 0));
        if (p) return (p - start) / kind + 1;
        *consumed = len;
        return -1;
    }
    Kv_UCS4 first = nlLen > 0 ? KvUnicode_READ_CHAR(readnl, 0) : '\r';
    Kv_UCS4 second = nlLen > 1 ? KvUnicode_READ_CHAR(readnl, 1) : '\n';
    for (Kv_ssize_t i = 0; i + 1 < len; i++)
        if (at(i) == first && at(i + 1) == second) return i + 2;
    // A final "\r" may begin a "\r\n" that the next pass completes.
    *consumed = (len > 0 && at(len - 1) == first) ? len - 1 : len;
    return -1;
}

}  // extern "C"
