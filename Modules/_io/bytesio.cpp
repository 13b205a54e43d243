// Modules/_io/bytesio.cpp: `_io.BytesIO`, a byte stream kept in memory, and its buffer
// exporter `_io._BytesIOBuffer`. The contents live in one bytes object shared with callers
// wherever possible (initial value, getvalue, a full read) and copied only before a shared
// object would be modified. While views from getbuffer() live, nothing may move or resize
// the storage.

#include <string.h>

#include "_iomodule.h"

// Implements a seekable in-memory byte stream whose methods share one bytes object, a position and
// a logical length that may be smaller than the object's size. Writes all go through writeBytes,
// which makes the storage private and large enough before copying; most reads compute a length and
// let handOut either copy or lend the storage itself. getbuffer() creates a small exporter object
// that holds the stream and raises its export count for each live view. While that count is above
// zero, writes of data, truncate, __setstate__ and re-initialisation are refused, and handOut and
// getvalue copy instead of sharing.
extern "C" KV_EXPORT KvObject *KvMemoryView_FromObject(KvObject *base) KV_NOEXCEPT;

namespace kv::io {
namespace {

struct BytesIOObject {
    KvObject ob_base;
    KvObject *buf;  // null when closed
    // May lie beyond length, after a seek or a truncate. Reads there yield nothing, and a write
    // there fills the gap with zeros first.
    Kv_ssize_t pos;
    // Logical size of the content, at most capacity(). Bytes from length up to the capacity are
    // spare and may be uninitialised, so they must not reach a reader.
    Kv_ssize_t length;
    KvObject *dict;
    KvObject *weakreflist;
    // Number of live views taken through the exporter, raised in eGetBuffer and lowered in
    // eReleaseBuffer.
    Kv_ssize_t exports;
};

struct BytesIOBufferObject {
    KvObject ob_base;
    KvObject *source;
};

BytesIOObject *asB(KvObject *o) noexcept { return reinterpret_cast<BytesIOObject *>(o); }
char *storage(BytesIOObject *self) noexcept { return KvBytes_AS_STRING(self->buf); }
Kv_ssize_t capacity(BytesIOObject *self) noexcept { return KvBytes_GET_SIZE(self->buf); }

// The storage may be changed in place only when this is false. A second reference means somebody
// else sees the same bytes object, and a cached hash other than -1 would go stale if the bytes
// changed, even with a single reference left. A live view also holds a reference, so this is true
// during an export as well.
bool isShared(BytesIOObject *self) noexcept {
    return KV_REFCNT(self->buf) > 1 || reinterpret_cast<KvBytesObject *>(self->buf)->ob_cachedhash != -1;
}

bool checkClosed(BytesIOObject *self) noexcept {
    if (self->buf) return true;
    KvErr_SetString(KvExc_ValueError, "I/O operation on closed file.");
    return false;
}

bool checkExports(BytesIOObject *self) noexcept {
    if (self->exports == 0) return true;
    KvErr_SetString(KvExc_BufferError, "Existing exports of data: object cannot be re-sized");
    return false;
}

// Replaces the storage with a private copy of n bytes. The caller must ensure n is at least
// length, since length bytes are copied whatever n is. On failure the old storage stays in place.
bool unshare(BytesIOObject *self, Kv_ssize_t n) noexcept {
    KvObject *fresh = KvBytes_FromStringAndSize(nullptr, n);
    if (!fresh) return false;
    memcpy(KvBytes_AS_STRING(fresh), storage(self), static_cast<size_t>(self->length));
    Kv_SETREF(self->buf, fresh);
    return true;
}

// Makes the storage fit n bytes, growing or shrinking it, without touching length. When the
// storage is shared, unshare copies length bytes, so a caller that shrinks must lower length
// first, as bTruncate does.
bool resizeFor(BytesIOObject *self, Kv_ssize_t n) noexcept {
    const Kv_ssize_t maxSize = INT64_MAX - 64;  // room for the bytes header
    if (n > maxSize) {
        KvErr_SetString(KvExc_OverflowError, "new buffer size too large");
        return false;
    }
    Kv_ssize_t alloc = capacity(self), size;
    // With a capacity of 100: n = 40 is under half and shrinks to 41; n = 60 keeps the storage; n
    // = 101 is within 12.5 percent and grows to 101 + 12 + 6 = 119, so that runs of small appends
    // do not reallocate each time; n = 200 is a big jump and gets 201.
    if (n < alloc / 2) size = n + 1;
    else if (n < alloc) return true;
    else if (static_cast<double>(n) <= static_cast<double>(alloc) * 1.125) size = n + n / 8 + (n < 9 ? 3 : 6);
    else size = n + 1;
    if (size > maxSize || size < n) {
        KvErr_SetString(KvExc_OverflowError, "new buffer size too large");
        return false;
    }
    // A shared object must not be resized under its other holders, so it is replaced by a copy of
    // the new size.
    if (isShared(self)) return unshare(self, size);
    // A failed grow must leave the stream open with its content intact.
    return _KvBytes_ResizeKeepOnError(&self->buf, size) == 0;
}

// Common path for write, writelines, __setstate__ and the initial value. Returns the number of
// bytes written as an integer object, or null with an error set and pos and length unchanged.
KvObject *writeBytes(BytesIOObject *self, KvObject *obj) noexcept {
    KvBufferView view;
    if (KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) < 0) {
        // Its own TypeError for an object without buffers; an exporter's error as it is.
        return nullptr;
    }
    KvObject *result = nullptr;
    Kv_ssize_t n = view.byte_len;
    // Checked only after the buffer is taken, because taking it can change the stream: if obj is a
    // view from this stream's own getbuffer(), the export count is already above zero and the
    // write is refused.
    if (!checkClosed(self) || !checkExports(self)) goto done;
    // An empty write changes nothing: it neither unshares the storage nor pads the gap when pos is
    // past the end.
    if (n > 0) {
        // Tested by subtraction so that pos + n cannot overflow; seek allows positions up to the
        // maximum.
        if (self->pos > INT64_MAX - n) {
            KvErr_SetString(KvExc_OverflowError, "new buffer size too large");
            goto done;
        }
        Kv_ssize_t endpos = self->pos + n;
        if (endpos > capacity(self)) {
            if (!resizeFor(self, endpos)) goto done;
        } else if (isShared(self)) {
            // The capacity is enough but the storage is shared, so copy it. The larger of the two
            // sizes is needed: overwriting 2 bytes at 0 in a 10-byte stream must keep all 10,
            // while writing up to 12 in it needs 12.
            if (!unshare(self, self->length > endpos ? self->length : endpos)) goto done;
        }
        // After a seek past the end, the bytes between the old content and pos are spare storage
        // with undefined values. With length 3 and pos 5, bytes 3 and 4 are zeroed here.
        if (self->pos > self->length)
            memset(storage(self) + self->length, 0, static_cast<size_t>(self->pos - self->length));
        memcpy(storage(self) + self->pos, view.data, static_cast<size_t>(n));
        self->pos = endpos;
        if (endpos > self->length) self->length = endpos;
    }
    result = KvLong_FromSsize_t(n);
done:
    KvBuffer_Release(&view);
    return result;
}

/// n bytes from pos (not advancing); the storage itself when it is exactly the content.
KvObject *handOut(BytesIOObject *self, Kv_ssize_t n) noexcept {
    // Also covers a position past the end, where callers pass zero and storage plus pos must not
    // be read.
    if (n <= 0) return KvBytes_FromStringAndSize(nullptr, 0);
    // Sharing needs the request to span the entire bytes object, spare capacity included, or the
    // receiver would get extra bytes. It is refused during an export because a view could still
    // write into the object. After sharing, isShared is true, so the next write copies first.
    // Results of 0 or 1 byte are built separately.
    if (n >= 2 && self->pos == 0 && n == capacity(self) && self->exports == 0) return Kv_NewRef(self->buf);
    return KvBytes_FromStringAndSize(storage(self) + self->pos, n);
}

// Parses the optional size of read and readline. With no argument the result is -1, which both
// callers take as no limit.
bool sizeArg(KvObject *const *args, Kv_ssize_t nargs, const char *name, Kv_ssize_t *out) noexcept {
    if (!checkPositional(name, nargs, 0, 1)) return false;
    *out = -1;
    return nargs == 0 || sizeOrNone(args[0], out);
}

KvObject *bRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BytesIOObject *self = asB(op);
    Kv_ssize_t size;
    // The argument is converted before the closed check, because the conversion may run code that
    // closes the stream.
    if (!sizeArg(args, nargs, "read", &size) || !checkClosed(self)) return nullptr;
    Kv_ssize_t avail = self->length - self->pos;
    // Position past the end, for example length 3 and pos 5: an empty result, and pos stays at 5
    // rather than being pulled back.
    if (avail < 0) return KvBytes_FromStringAndSize(nullptr, 0);
    if (size < 0 || size > avail) size = avail;
    KvObject *r = handOut(self, size);
    // Advance only once the result exists, so a failed allocation consumes nothing.
    if (r) self->pos += size;
    return r;
}

// Same as read, since there is no raw stream underneath to limit; arguments are checked here first
// so that errors name read1.
KvObject *bRead1(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("read1", nargs, 0, 1)) return nullptr;
    return bRead(op, args, nargs);
}

// Like read but leaves pos alone. A size below 1, or none at all, asks for the default buffer
// size; either way the result is cut to what remains.
KvObject *bPeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkPositional("peek", nargs, 0, 1)) return nullptr;
    Kv_ssize_t size = 0;
    if (nargs == 1) {
        size = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
        if (size == -1 && KvErr_Occurred()) return nullptr;
    }
    if (!checkClosed(self)) return nullptr;
    if (size < 1) size = KV_IO_DEFAULT_BUFFER_SIZE;
    Kv_ssize_t avail = self->length - self->pos;
    if (avail <= 0) return KvBytes_FromStringAndSize(nullptr, 0);
    return handOut(self, size < avail ? size : avail);
}

// Length of the line starting at pos, newline included, or of the rest if no newline follows. A
// negative limit means none. For "ab\ncd" at position 0 the result is 3, with limit 2 it is 2, and
// with limit 0 it is 0.
Kv_ssize_t lineLength(BytesIOObject *self, Kv_ssize_t limit) noexcept {
    if (self->pos >= self->length) return 0;
    Kv_ssize_t avail = self->length - self->pos;
    if (limit >= 0 && limit < avail) avail = limit;
    const char *start = storage(self) + self->pos;
    const void *nl = memchr(start, '\n', static_cast<size_t>(avail));
    return nl ? static_cast<const char *>(nl) - start + 1 : avail;
}

KvObject *bReadline(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BytesIOObject *self = asB(op);
    Kv_ssize_t limit;
    if (!sizeArg(args, nargs, "readline", &limit) || !checkClosed(self)) return nullptr;
    Kv_ssize_t n = lineLength(self, limit);
    KvObject *r = handOut(self, n);
    if (r) self->pos += n;
    return r;
}

KvObject *bIternext(KvObject *op) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkClosed(self)) return nullptr;
    // Null without an error set is how an iterator signals its end. The check is needed because
    // handOut would return an empty bytes object at the end and the loop would never stop.
    if (self->pos >= self->length) return nullptr;
    Kv_ssize_t n = lineLength(self, -1);
    KvObject *r = handOut(self, n);
    if (r) self->pos += n;
    return r;
}

KvObject *bReadlines(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkPositional("readlines", nargs, 0, 1)) return nullptr;
    if (!checkClosed(self)) return nullptr;
    // Absent, None, zero and negative hints all mean no limit, as the loop tests for hint > 0.
    Kv_ssize_t hint = -1;
    if (nargs == 1 && args[0] != Kv_None) {
        if (!KvLong_Check(args[0])) {
            KvErr_Format(KvExc_TypeError, "integer argument expected, got '%s'", KV_TYPE(args[0])->tp_name);
            return nullptr;
        }
        hint = KvLong_AsSsize_t(args[0]);
        if (hint == -1 && KvErr_Occurred()) return nullptr;
    }
    Ref result(KvList_New(0));
    if (!result) return nullptr;
    Kv_ssize_t total = 0;
    while (self->pos < self->length) {
        Kv_ssize_t n = lineLength(self, -1);
        Ref line(KvBytes_FromStringAndSize(storage(self) + self->pos, n));
        if (!line || KvList_Append(result.get(), line.get()) < 0) return nullptr;
        self->pos += n;
        total += n;
        // The hint is tested after a whole line is added, so lines are never split and the total
        // may exceed it. With two 3-byte lines and hint 4, the total goes 3, then 6, and both are
        // returned.
        if (hint > 0 && total >= hint) break;
    }
    return result.release();
}

KvObject *bReadinto(KvObject *op, KvObject *target) noexcept {
    BytesIOObject *self = asB(op);
    KvBufferView view;
    if (KvObject_GetBuffer(target, &view, KvBUF_WRITABLE) < 0) {
        KvErr_Clear();
        badArgument("readinto", "argument", "read-write bytes-like object", target);
        return nullptr;
    }
    // Checked after the target's buffer is taken, since that may run code that closes the stream.
    // The view must be released on this path too.
    if (!checkClosed(self)) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    // Clamped to zero when pos is past the end, as a negative count turned into size_t would be
    // huge.
    Kv_ssize_t avail = self->pos >= self->length ? 0 : self->length - self->pos;
    Kv_ssize_t n = view.byte_len < avail ? view.byte_len : avail;
    memmove(view.data, storage(self) + self->pos, static_cast<size_t>(n));  // the target may be our own buffer
    self->pos += n;
    KvBuffer_Release(&view);
    return KvLong_FromSsize_t(n);
}

KvObject *bSeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkPositional("seek", nargs, 1, 2)) return nullptr;
    Kv_ssize_t pos = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
    // -1 is also a valid converted value, so only a pending error tells a failure from a real -1.
    if (pos == -1 && KvErr_Occurred()) return nullptr;
    int whence = 0;
    if (nargs == 2) {
        whence = KvLong_AsInt(args[1]);
        if (whence == -1 && KvErr_Occurred()) return nullptr;
    }
    if (!checkClosed(self)) return nullptr;
    // Only an absolute seek rejects negative values; relative ones are clamped below.
    if (pos < 0 && whence == 0) {
        KvErr_Format(KvExc_ValueError, "negative seek value %zd", pos);
        return nullptr;
    }
    if (whence == 1 || whence == 2) {
        Kv_ssize_t base = whence == 1 ? self->pos : self->length;
        // Only a positive offset can overflow, since base is never negative.
        if (pos > 0 && base > INT64_MAX - pos) {
            KvErr_SetString(KvExc_OverflowError, "new position too large");
            return nullptr;
        }
        pos += base;
        // Moving before the start lands on 0: with length 5, seek(-10, 2) gives 0. There is no
        // upper clamp, so a position past the end is accepted.
        if (pos < 0) pos = 0;
    } else if (whence != 0) {
        KvErr_Format(KvExc_ValueError, "invalid whence (%i, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    self->pos = pos;
    return KvLong_FromSsize_t(pos);
}

// Cuts the content to the given size, or to pos by default. It never extends the stream, and pos
// is left where it was even if that is now past the end. The requested size is returned even when
// it exceeds length.
KvObject *bTruncate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkPositional("truncate", nargs, 0, 1)) return nullptr;
    if (!checkClosed(self) || !checkExports(self)) return nullptr;
    Kv_ssize_t size = self->pos;
    if (nargs == 1 && args[0] != Kv_None) {
        size = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
        if (size == -1 && KvErr_Occurred()) return nullptr;
        if (size < 0) {
            KvErr_Format(KvExc_ValueError, "negative size value %zd", size);
            return nullptr;
        }
        if (!checkClosed(self) || !checkExports(self)) return nullptr;  // the conversion may run Kavrel code
    }
    if (size < self->length) {
        Kv_ssize_t old = self->length;
        // Lowered before resizing because unshare inside resizeFor copies length bytes into the
        // new, smaller object. The old value is put back if that fails.
        self->length = size;
        if (!resizeFor(self, size)) {
            self->length = old;
            return nullptr;
        }
    }
    return KvLong_FromSsize_t(size);
}

KvObject *bWrite(KvObject *op, KvObject *b) noexcept { return writeBytes(asB(op), b); }

// Items are written one by one, so those written before an error stay in the stream. writeBytes
// repeats the closed and export checks for each item, which matters because the iterator can run
// code that closes or exports the stream.
KvObject *bWritelines(KvObject *op, KvObject *lines) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkClosed(self)) return nullptr;
    Ref it(KvObject_GetIter(lines));
    if (!it) return nullptr;
    for (;;) {
        KvObject *item = KvIter_Next(it.get());
        if (!item) {
            // A null item means either the end of the iteration or an error raised by the
            // iterator; the pending error tells them apart.
            if (KvErr_Occurred()) return nullptr;
            Kv_RETURN_NONE;
        }
        KvObject *r = writeBytes(self, item);
        Kv_DECREF(item);
        if (!r) return nullptr;
        Kv_DECREF(r);
    }
}

// Returns the full content regardless of pos, normally by trimming the storage to its exact length
// and sharing it, so repeated calls without a write in between do not copy again.
KvObject *bGetvalue(KvObject *op, KvObject *) noexcept {
    BytesIOObject *self = asB(op);
    if (!checkClosed(self)) return nullptr;
    // During an export the storage can neither be trimmed nor shared, as a view may write into it,
    // so a copy is returned.
    if (self->length <= 1 || self->exports > 0) return KvBytes_FromStringAndSize(storage(self), self->length);
    if (capacity(self) > self->length) {
        // Spare capacity has to go before sharing, or the caller would see it. Shared storage is
        // copied at the exact size, private storage is shrunk in place.
        if (isShared(self)) {
            if (!unshare(self, self->length)) return nullptr;
        } else if (_KvBytes_ResizeKeepOnError(&self->buf, self->length) < 0) {
            return nullptr;
        }
    }
    return Kv_NewRef(self->buf);
}

KvObject *bGetbuffer(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!refuseArguments("getbuffer() takes no arguments", nargs, kwnames)) return nullptr;
    BytesIOObject *self = asB(op);
    if (!checkClosed(self)) return nullptr;
    KvIOModuleState *st = stateOf(op);
    if (!st || !st->BytesIOBuffer) return nullptr;
    KvObject *exporter = KvType_GenericAlloc(st->BytesIOBuffer, 0);
    if (!exporter) return nullptr;
    auto *e = reinterpret_cast<BytesIOBufferObject *>(exporter);
    // This reference keeps the stream alive as long as the exporter, so eReleaseBuffer can still
    // lower the export count.
    e->source = Kv_NewRef(op);
    KvObject *view = KvMemoryView_FromObject(exporter);
    // The memoryview holds the exporter from here on; if making the view failed, this drops the
    // last reference and frees it.
    Kv_DECREF(exporter);
    return view;
}

// May be called repeatedly, and also while views exist: each view holds its own reference to the
// bytes. The null buf is what marks the stream as closed.
KvObject *bClose(KvObject *op, KvObject *) noexcept {
    Kv_CLEAR(asB(op)->buf);
    Kv_RETURN_NONE;
}

KvObject *bTrue(KvObject *op, KvObject *) noexcept {
    if (!checkClosed(asB(op))) return nullptr;
    Kv_RETURN_TRUE;
}

KvObject *bNone(KvObject *op, KvObject *) noexcept {
    if (!checkClosed(asB(op))) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *bFalse(KvObject *op, KvObject *) noexcept {
    if (!checkClosed(asB(op))) return nullptr;
    Kv_RETURN_FALSE;
}

KvObject *bTell(KvObject *op, KvObject *) noexcept {
    if (!checkClosed(asB(op))) return nullptr;
    return KvLong_FromSsize_t(asB(op)->pos);
}

// Builds the (content, position, dict) tuple that bSetstate takes. The closed check comes from
// bGetvalue, and the dict is copied so that later attribute changes do not alter the state.
KvObject *bGetstate(KvObject *op, KvObject *) noexcept {
    BytesIOObject *self = asB(op);
    Ref value(bGetvalue(op, nullptr));
    if (!value) return nullptr;
    Ref dict;
    if (self->dict) {
        dict.reset(KvDict_Copy(self->dict));
        if (!dict) return nullptr;
    } else {
        dict = Ref::borrow(Kv_None);
    }
    return Kv_BuildValue("(OnO)", value.get(), self->pos, dict.get());
}

KvObject *bSetstate(KvObject *op, KvObject *state) noexcept {
    BytesIOObject *self = asB(op);
    // Longer tuples are accepted, and items after the third are ignored.
    if (!KvTuple_Check(state) || KvTuple_GET_SIZE(state) < 3) {
        KvErr_Format(KvExc_TypeError, "%.200s.__setstate__ argument should be 3-tuple, got %.200s", KV_TYPE(op)->tp_name,
                     KV_TYPE(state)->tp_name);
        return nullptr;
    }
    if (!checkExports(self)) return nullptr;
    // With both at zero, writeBytes replaces the content instead of adding to it. It also leaves
    // pos at the end of the data, so the saved position is restored afterwards.
    self->length = 0;
    self->pos = 0;
    KvObject *r = writeBytes(self, KvTuple_GET_ITEM(state, 0));
    if (!r) return nullptr;
    Kv_DECREF(r);
    if (restorePositionAndDict(KvTuple_GET_ITEM(state, 1), "second item of state must be an integer, not %.200s",
                               KvTuple_GET_ITEM(state, 2), "third", &self->pos, &self->dict) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

// Shared storage is left out because it also belongs to other holders.
KvObject *bSizeof(KvObject *op, KvObject *) noexcept {
    BytesIOObject *self = asB(op);
    Kv_ssize_t n = KV_TYPE(op)->tp_basicsize;
    if (self->buf && !isShared(self)) n += KV_TYPE(self->buf)->tp_basicsize + capacity(self);
    return KvLong_FromSsize_t(n);
}

KvObject *bClosedGet(KvObject *op, void *) noexcept { return KvBool_FromLong(asB(op)->buf == nullptr); }

// Can run again on a live stream, so it starts by discarding the old content, and refuses to do so
// while views exist.
int bInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"initial_bytes", nullptr};
    KvObject *initial = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O:BytesIO", kwlist, &initial)) return -1;
    BytesIOObject *self = asB(op);
    if (!checkExports(self)) return -1;
    self->length = 0;
    self->pos = 0;
    if (!initial || initial == Kv_None) return 0;
    // Exact bytes objects are adopted without copying; the extra reference makes isShared true, so
    // the first write copies. Subclasses and other buffer objects go through writeBytes.
    // Kv_XSETREF is used because buf is null on a closed stream.
    if (KvBytes_CheckExact(initial)) {
        Kv_XSETREF(self->buf, Kv_NewRef(initial));
        self->length = KvBytes_GET_SIZE(initial);
        return 0;
    }
    KvObject *r = writeBytes(self, initial);
    if (!r) return -1;
    Kv_DECREF(r);
    // writeBytes left pos at the end, but a new stream starts reading at 0.
    self->pos = 0;
    return 0;
}

// Gives the object an empty buffer at once, so a stream whose initialiser has not run counts as
// open and methods can use buf.
KvObject *bNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    asB(o)->buf = KvBytes_FromStringAndSize(nullptr, 0);
    if (!asB(o)->buf) {
        Kv_DECREF(o);
        return nullptr;
    }
    return o;
}

int bTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asB(op)->dict);
    Kv_VISIT(asB(op)->buf);
    return 0;
}

int bClear(KvObject *op) noexcept {
    Kv_CLEAR(asB(op)->dict);
    // While views exist the storage stays, since the stream's methods and exporter still refer to
    // it.
    if (asB(op)->exports == 0) Kv_CLEAR(asB(op)->buf);
    return 0;
}

void bDealloc(KvObject *op) noexcept {
    BytesIOObject *self = asB(op);
    KvTypeObject *tp = KV_TYPE(op);
    // Untracked first, so that a collection started during teardown does not traverse a
    // half-cleared object.
    KvObject_GC_UnTrack(op);
    if (self->exports > 0) {
        KvErr_SetString(KvExc_SystemError, "deallocated BytesIO object has exported buffers");
        KvErr_Print();
    }
    Kv_CLEAR(self->buf);
    Kv_CLEAR(self->dict);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    // Instances of these types own a reference to their type, so tp is saved beforehand and
    // released only after the memory is freed.
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry bytesioMethods[] = {
    {"readable", KV_CFUNC(bTrue), METH_ZEROARGS, nullptr},
    {"seekable", KV_CFUNC(bTrue), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(bTrue), METH_ZEROARGS, nullptr},
    {"close", KV_CFUNC(bClose), METH_ZEROARGS, nullptr},
    {"flush", KV_CFUNC(bNone), METH_ZEROARGS, nullptr},
    {"isatty", KV_CFUNC(bFalse), METH_ZEROARGS, nullptr},
    {"tell", KV_CFUNC(bTell), METH_ZEROARGS, nullptr},
    {"write", KV_CFUNC(bWrite), METH_ONEARG, nullptr},
    {"writelines", KV_CFUNC(bWritelines), METH_ONEARG, nullptr},
    {"read1", KV_CFUNC(bRead1), METH_VECTOR, nullptr},
    {"readinto", KV_CFUNC(bReadinto), METH_ONEARG, nullptr},
    {"readline", KV_CFUNC(bReadline), METH_VECTOR, nullptr},
    {"readlines", KV_CFUNC(bReadlines), METH_VECTOR, nullptr},
    {"read", KV_CFUNC(bRead), METH_VECTOR, nullptr},
    {"peek", KV_CFUNC(bPeek), METH_VECTOR, nullptr},
    {"getbuffer", KV_CFUNC(bGetbuffer), METH_VECTOR | METH_KWARGS, nullptr},
    {"getvalue", KV_CFUNC(bGetvalue), METH_ZEROARGS, nullptr},
    {"seek", KV_CFUNC(bSeek), METH_VECTOR, nullptr},
    {"truncate", KV_CFUNC(bTruncate), METH_VECTOR, nullptr},
    {"__getstate__", KV_CFUNC(bGetstate), METH_ZEROARGS, nullptr},
    {"__setstate__", KV_CFUNC(bSetstate), METH_ONEARG, nullptr},
    {"__sizeof__", KV_CFUNC(bSizeof), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry bytesioGetset[] = {
    {"closed", bClosedGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMemberEntry bytesioMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(BytesIOObject, weakreflist), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(BytesIOObject, dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry bytesioSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(bNew)},
    {Kv_tp_init, reinterpret_cast<void *>(bInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(bDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(bTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(bClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(bIternext)},
    {Kv_tp_methods, bytesioMethods},
    {Kv_tp_members, bytesioMembers},
    {Kv_tp_getset, bytesioGetset},
    {0, nullptr},
};

/* ---- the exporter ---- */

BytesIOBufferObject *asE(KvObject *o) noexcept { return reinterpret_cast<BytesIOBufferObject *>(o); }

// Fills a writable view over the content, without the spare capacity. Storage that is shared is
// copied first, because writes through the view would otherwise change bytes that callers hold.
int eGetBuffer(KvObject *op, KvBufferView *view, int flags) noexcept {
    if (!view) {
        KvErr_SetString(KvExc_BufferError, "bytesiobuf_getbuffer: view==NULL argument is obsolete");
        return -1;
    }
    BytesIOObject *src = asB(asE(op)->source);
    if (!src->buf) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on closed file.");
        return -1;
    }
    // Only the first export may unshare. Later ones find the storage shared because of the earlier
    // view's own reference, and must use the same memory so that the views see each other's
    // writes.
    if (src->exports == 0 && isShared(src) && !unshare(src, src->length)) return -1;
    if (KvBuffer_FillInfo(view, op, storage(src), src->length, 0, flags) < 0) return -1;
    view->private_slot = Kv_NewRef(src->buf);  // the view keeps its bytes alive past close()
    // Counted only after the view is filled, because a failed call is never matched by a release.
    src->exports++;
    return 0;
}

// Undoes eGetBuffer: once the count is back to zero the stream can be written and resized again.
// The held reference may be the last one to the bytes if the stream was closed in the meantime.
void eReleaseBuffer(KvObject *op, KvBufferView *view) noexcept {
    asB(asE(op)->source)->exports--;
    KvObject *held = static_cast<KvObject *>(view->private_slot);
    view->private_slot = nullptr;
    Kv_XDECREF(held);
}

int eTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asE(op)->source);
    return 0;
}

void eDealloc(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asE(op)->source);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvSlotEntry exporterSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(eDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(eTraverse)},
    {Kv_bf_getbuffer, reinterpret_cast<void *>(eGetBuffer)},
    {Kv_bf_releasebuffer, reinterpret_cast<void *>(eReleaseBuffer)},
    {0, nullptr},
};

}  // namespace

KvType_Spec bytesIOSpec = {"_io.BytesIO", static_cast<int32_t>(sizeof(BytesIOObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                           bytesioSlots};
// Cannot be instantiated from Kavrel code, because the buffer functions use source without a null
// check and only bGetbuffer sets it.
KvType_Spec bytesIOBufferSpec = {"_io._BytesIOBuffer", static_cast<int32_t>(sizeof(BytesIOBufferObject)), 0,
                                 Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                     Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                                 exporterSlots};

}  // namespace kv::io
