// Modules/_io/bufferedwriter.cpp: the write side of the buffered classes: how write()
// fills the buffer, how pending data is written back to the raw stream, how a raw stream
// that cannot take data now is reported (BlockingIOError with the count accepted), the
// constructors of BufferedWriter and BufferedRandom, and BufferedRWPair.

#include <errno.h>
#include <string.h>

#include "_iomodule.h"
#include "internal/thread.h"

namespace kv::io {
namespace {

// Data moves from bufferedWrite through writeLocked into one buffer, and writeBack later hands it
// to the raw stream through rawWrite. The methods share a set of buffer indexes: pos is the
// logical position, raw_pos is where the raw stream stands, and [write_pos, write_end) is the
// range still pending. writeLocked needs the lock held, so bufferedWrite enters it first.
// bufferedCarryStranded pushes the writes of waiting threads through the same path. The pair type
// at the end has no buffer of its own: it builds a reader and a writer and forwards calls to them.
BufferedObject *asBuf(KvObject *o) noexcept { return reinterpret_cast<BufferedObject *>(o); }
KvObject *asObj(BufferedObject *b) noexcept { return reinterpret_cast<KvObject *>(b); }

/// One raw.write of [start, start+len): count, -2 when raw would block, -1 on error.
Kv_ssize_t rawWrite(BufferedObject *self, const char *start, Kv_ssize_t len) noexcept {
    KvIOModuleState *st = stateOf(asObj(self));
    if (!st) return -1;
    KvObject *window = newWindow(st, const_cast<char *>(start), len, false);
    if (!window) return -1;
    KvObject *res;
    int saved;
    // errno is zeroed before each attempt and copied straight after it, so the saved value belongs
    // to the last raw.write and not to an earlier call.
    do {
        errno = 0;
        res = KvObject_CallMethod(self->raw, "write", "O", window);
        saved = errno;
    } while (!res && _KvIO_RetryOnInterrupt());
    // Raw code may have kept a reference to the window, in which case the decref alone would not
    // end its view of the buffer. That is why the release is a separate step, done on the failure
    // path too.
    releaseWindow(window);
    Kv_DECREF(window);
    if (!res) return -1;
    if (res == Kv_None) {
        Kv_DECREF(res);
        errno = saved;  // a finaliser run by the drops may have changed it
        return -2;
    }
    Kv_ssize_t n = KvNumber_AsSsize_t(res, KvExc_ValueError);
    Kv_DECREF(res);
    // A failed conversion also lands here, because it gives -1; its own exception is cleared and
    // replaced by the OSError. For a len of 10, counts from 0 to 10 pass and 11 is refused.
    if (n < 0 || n > len) {
        if (KvErr_Occurred()) KvErr_Clear();
        KvErr_Format(KvExc_OSError, "raw write() returned invalid length %zd (should have been between 0 and %zd)", n,
                     len);
        return -1;
    }
    self->abs_pos += n;
    return n;
}

// Reads errno before anything else, since clearing the old exception or building the new one may
// change it. The count passed in becomes the exception's third argument. If the exception can't be
// built, the error from that attempt stays set instead.
void raiseBlocking(Kv_ssize_t written) noexcept {
    int err = errno;
    KvErr_Clear();
    KvObject *exc = KvObject_CallFunction(KvExc_BlockingIOError, "isn", err,
                                          "write could not complete without blocking", written);
    if (exc) {
        KvErr_SetObject(KvExc_BlockingIOError, exc);
        Kv_DECREF(exc);
    }
}

// Writes out the pending range and then drops it. On failure it returns false with an exception
// set, and write_pos has already moved past whatever raw took, so a later call resumes there
// without sending those bytes twice.
bool writeBack(BufferedObject *self) noexcept {
    if (bufferedValidWrite(self) && self->write_pos != self->write_end) {
        // Distance from where raw stands back to the first pending byte. With raw_pos 10, pos 6
        // and write_pos 2 it is (10 - 6) + (6 - 2) = 8, and raw_pos becomes 2, equal to write_pos.
        // A negative raw_pos adds nothing to the sum.
        int64_t rewind = (self->raw_pos >= 0 ? self->raw_pos - self->pos : 0) + (self->pos - self->write_pos);
        if (rewind != 0) {
            if (bufferedRawSeek(self, -rewind, 1) < 0) return false;
            self->raw_pos -= rewind;
        }
        while (self->write_pos < self->write_end) {
            self->writing_back = 1;
            Kv_ssize_t n = rawWrite(self, self->buffer + self->write_pos, self->write_end - self->write_pos);
            // Cleared before the result is looked at, so none of the returns below leaves the flag
            // set.
            self->writing_back = 0;
            if (n == -1) return false;
            if (n == -2) {
                // The count is 0 because no caller's new data has been accepted at this point;
                // writeLocked replaces this error with its own count when it takes part of a
                // write.
                raiseBlocking(0);
                return false;
            }
            self->write_pos += n;
            self->raw_pos = self->write_pos;
            // A partial write interrupted by a signal must not block again before the
            // handlers ran.
            if (KvErr_CheckSignals() < 0) return false;
        }
    }
    bufferedResetWrite(self);
    return true;
}

// Shared constructor body: the format string carries the type name used in argument errors, and
// readable selects both the mode and the type object handed to bufferedInitCommon.
int randomOrWriterInit(KvObject *op, KvObject *args, KvObject *kwargs, const char *format, bool readable) noexcept {
    static const char *const kwlist[] = {"raw", "buffer_size", nullptr};
    KvObject *raw;
    Kv_ssize_t size = KV_IO_DEFAULT_BUFFER_SIZE;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &raw, &size)) return -1;
    KvIOModuleState *st = stateOf(op);
    if (!st) return -1;
    return bufferedInitCommon(asBuf(op), raw, size, readable, true,
                              readable ? st->BufferedRandom : st->BufferedWriter);
}

}  // namespace

int bufferedWriterInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    return randomOrWriterInit(op, args, kwargs, "O|n:BufferedWriter", false);
}

int bufferedRandomInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    return randomOrWriterInit(op, args, kwargs, "O|n:BufferedRandom", true);
}

namespace {

/// The write of [data, data+len) with the lock held: the count accepted, or null with the
/// error set.
KvObject *writeLocked(BufferedObject *self, const char *data, const Kv_ssize_t len) noexcept {
    KvObject *result = nullptr;
    // Tested here, under the lock, because the stream may be closed while a thread waits to enter.
    // A negative result means that the test itself raised, and that error is kept.
    int closed = bufferedIsClosed(self);
    if (closed != 0) {
        if (closed > 0) KvErr_SetString(KvExc_ValueError, "write to closed file");
        goto done;
    }
    // With neither a valid read range nor a valid write range the old indexes mean nothing, so
    // filling restarts at the front of the buffer.
    if (!bufferedValidRead(self) && !bufferedValidWrite(self)) {
        self->pos = 0;
        self->raw_pos = 0;
    }
    // Fast path without a raw call. With a buffer of 8 and pos 5, 3 bytes fit and fill it, while 4
    // do not. The second test sends a write of 8 or more to the slow path even when the buffer is
    // empty.
    if (len <= self->buffer_size - self->pos && len < self->buffer_size) {
        memcpy(self->buffer + self->pos, data, static_cast<size_t>(len));
        // Pending data is a single range, so a write that starts before it pulls write_pos down.
        // With [4, 6) pending and pos 1, writing 2 bytes makes the range [1, 6); write_end stays
        // at 6.
        if (!bufferedValidWrite(self) || self->write_pos > self->pos) self->write_pos = self->pos;
        bufferedAdjustPosition(self, self->pos + len);
        if (self->pos > self->write_end) self->write_end = self->pos;
        result = KvLong_FromSsize_t(len);
        goto done;
    }
    if (!writeBack(self)) {
        if (!KvErr_ExceptionMatches(KvExc_BlockingIOError)) goto done;
        // Raw cannot take data now: keep what is pending and accept what fits after it.
        if (self->readable) bufferedResetRead(self);
        // Moves the unsent bytes to the front, with every index shifted by the same amount. Say
        // the buffer is 8 and full, and raw took 3 bytes before blocking: 5 bytes move down,
        // raw_pos goes from 3 to 0, pos from 8 to 5, and avail is 3. memmove is needed because the
        // two ranges can overlap.
        int64_t shift = self->write_pos;
        memmove(self->buffer, self->buffer + shift, static_cast<size_t>(self->write_end - shift));
        self->write_end -= shift;
        self->raw_pos -= shift;
        self->pos -= shift;
        self->write_pos = 0;
        int64_t avail = self->buffer_size - self->write_end;
        if (len <= avail) {
            KvErr_Clear();
            memcpy(self->buffer + self->write_end, data, static_cast<size_t>(len));
            self->write_end += len;
            self->pos += len;
            result = KvLong_FromSsize_t(len);
            goto done;
        }
        memcpy(self->buffer + self->write_end, data, static_cast<size_t>(avail));
        self->write_end += avail;
        self->pos += avail;
        // Counts only bytes from this call, not those pending earlier. In the case above, a write
        // of 5 stores 3 and reports 3, so the caller still has the last 2 to send.
        raiseBlocking(avail);
        goto done;
    }
    {
        // The data below goes straight to raw, which must therefore stand at the logical position.
        // An offset of 5, as after reading ahead, moves it back 5 bytes first.
        int64_t offset = bufferedRawOffset(self);
        if (offset != 0) {
            if (bufferedRawSeek(self, -offset, 1) < 0) goto done;
            self->raw_pos -= offset;
        }
        Kv_ssize_t written = 0, remaining = len;
        // Sends data directly until less than one buffer is left. With a buffer of 8 and 20 bytes,
        // if raw takes 13, the remaining 7 leave the loop and are buffered below.
        while (remaining >= self->buffer_size) {
            Kv_ssize_t n = rawWrite(self, data + written, remaining);
            if (n == -1) goto done;
            if (n == -2) {
                // Raw blocked with more left than the buffer holds: one bufferful is kept and the
                // rest refused. If 4 of 20 bytes were written, 8 are stored and the error reports
                // 12. When exactly 8 remain they all fit, so the loop ends and the write succeeds.
                if (remaining > self->buffer_size) {
                    memcpy(self->buffer, data + written, static_cast<size_t>(self->buffer_size));
                    self->raw_pos = 0;
                    self->write_pos = 0;
                    bufferedAdjustPosition(self, self->buffer_size);
                    self->write_end = self->buffer_size;
                    raiseBlocking(written + self->buffer_size);
                    goto done;
                }
                KvErr_Clear();
                break;
            }
            written += n;
            remaining -= n;
            if (KvErr_CheckSignals() < 0) goto done;
        }
        if (self->readable) bufferedResetRead(self);
        if (remaining > 0) memcpy(self->buffer, data + written, static_cast<size_t>(remaining));
        self->write_pos = 0;
        self->write_end = remaining;
        bufferedAdjustPosition(self, remaining);
        // Raw stands where the buffered tail begins, which is index 0. With 7 bytes buffered,
        // writeBack then computes (0 - 7) + (7 - 0) = 0 and does no seek.
        self->raw_pos = 0;
        result = KvLong_FromSsize_t(len);
    }
done:
    return result;
}

}  // namespace

KvObject *bufferedWrite(KvObject *op, KvObject *b) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(b, &view, KvBUF_SIMPLE) < 0) {
        // Its own TypeError for an object without buffers; an exporter's error as it is.
        return nullptr;
    }
    // The request lives in this stack frame and points into the view, so the view has to stay held
    // until the lock has been left.
    WaitingWrite request{nullptr, static_cast<const char *>(view.data), view.byte_len, 0};
    if (!bufferedEnterLock(self, &request)) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    KvObject *result = writeLocked(self, request.data, request.len);
    bufferedLeaveLock(self);
    KvBuffer_Release(&view);
    return result;
}

// Carries out queued writes on behalf of their threads, in two passes over the list. With A and C
// merely waiting and B parked forever, the order is B, A, C. A failure stops it with the error
// set; the failed entry is already unlinked, and the ones not yet reached stay queued.
bool bufferedCarryStranded(BufferedObject *self) noexcept {
    // A parked holder took the lock before the others waiting, so its write goes first.
    for (int parkedPass = 1; parkedPass >= 0; parkedPass--) {
        WaitingWrite **at = &self->waiting_writes;
        while (*at) {
            WaitingWrite *w = *at;
            if ((_KvThread_IsParkedForever(w->thread) != 0) != (parkedPass != 0)) {
                at = &w->next;
                continue;
            }
            *at = w->next;  // written at most once, whatever happens below
            KvObject *r = writeLocked(self, w->data, w->len);
            if (!r) return false;
            Kv_DECREF(r);
        }
    }
    return true;
}

KvObject *bufferedFlush(KvObject *op, KvObject *) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    int closed = bufferedIsClosed(self);
    if (closed < 0) return nullptr;
    // A closed stream that still has read-ahead data does not raise here and goes on to the flush.
    if (closed && bufferedReadAhead(self) == 0) {
        KvErr_SetString(KvExc_ValueError, "flush of closed file");
        return nullptr;
    }
    if (!bufferedEnterLock(self)) return nullptr;
    KvObject *r = bufferedFlushAndRewind(self);
    bufferedLeaveLock(self);
    return r;
}

/* ---- BufferedRWPair ---- */

namespace {

RWPairObject *asPair(KvObject *o) noexcept { return reinterpret_cast<RWPairObject *>(o); }

// Only allocates. The reader and writer are set by pairInit, and a forwarded call made before that
// gets the ValueError from pairSide.
KvObject *pairNew(KvTypeObject *type, KvObject *, KvObject *kwargs) noexcept {
    KvIOModuleState *st = _KvIO_StateOfType(type);
    if (!st) return nullptr;
    if ((type == st->BufferedRWPair || type->tp_new == st->BufferedRWPair->tp_new) && kwargs &&
        KvDict_GET_SIZE(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "BufferedRWPair");
        return nullptr;
    }
    return type->tp_alloc(type, 0);
}

int pairInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    KvIOModuleState *st = stateOf(op);
    if (!st) return -1;
    if (KV_TYPE(op) == st->BufferedRWPair && kwargs && KvDict_GET_SIZE(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "BufferedRWPair");
        return -1;
    }
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!checkPositional("BufferedRWPair", nargs, 2, 3)) return -1;
    KvObject *reader = KvTuple_GET_ITEM(args, 0), *writer = KvTuple_GET_ITEM(args, 1);
    Kv_ssize_t size = KV_IO_DEFAULT_BUFFER_SIZE;
    if (nargs == 3) {
        size = KvNumber_AsSsize_t(KvTuple_GET_ITEM(args, 2), KvExc_OverflowError);
        // -1 is also a legitimate converted value, so only a pending exception marks failure.
        if (size == -1 && KvErr_Occurred()) return -1;
    }
    if (!_KvIOBase_CheckReadable(st, reader, Kv_True)) return -1;
    if (!_KvIOBase_CheckWritable(st, writer, Kv_True)) return -1;
    RWPairObject *self = asPair(op);
    // Both wrappers are built before either is stored. If the second fails, the first is dropped
    // by its Ref, and an object being initialised again keeps its old pair.
    Ref r(KvObject_CallFunction(reinterpret_cast<KvObject *>(st->BufferedReader), "On", reader, size));
    if (!r) return -1;
    Ref w(KvObject_CallFunction(reinterpret_cast<KvObject *>(st->BufferedWriter), "On", writer, size));
    if (!w) return -1;
    Kv_XSETREF(self->reader, r.release());
    Kv_XSETREF(self->writer, w.release());
    return 0;
}

// Forwards one call to a side, which is null before initialisation and after pairClear. At most
// one argument is passed on, so callers must limit nargs to 1. With none given, the side's method
// is called without arguments and applies its own default.
KvObject *pairSide(KvObject *side, const char *method, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!side) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on uninitialized object");
        return nullptr;
    }
    if (nargs == 0) return KvObject_CallMethod(side, method, nullptr);
    return KvObject_CallMethod(side, method, "O", args[0]);
}

KvObject *pairRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("read", nargs, 0, 1)) return nullptr;
    return pairSide(asPair(op)->reader, "read", args, nargs);
}
KvObject *pairPeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("peek", nargs, 0, 1)) return nullptr;
    return pairSide(asPair(op)->reader, "peek", args, nargs);
}
KvObject *pairRead1(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("read1", nargs, 0, 1)) return nullptr;
    return pairSide(asPair(op)->reader, "read1", args, nargs);
}
// The reader's own line read, rather than the base class's loop of peeks and reads: when a
// raw read fails partway through a line (Ctrl+C, say), the reader keeps the part it had
// collected for the next read, where the loop would drop it.
KvObject *pairReadline(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("readline", nargs, 0, 1)) return nullptr;
    return pairSide(asPair(op)->reader, "readline", args, nargs);
}
// For these one-argument methods, the address of the parameter serves as the one-element array
// pairSide expects.
KvObject *pairReadinto(KvObject *op, KvObject *b) noexcept { return pairSide(asPair(op)->reader, "readinto", &b, 1); }
KvObject *pairReadinto1(KvObject *op, KvObject *b) noexcept { return pairSide(asPair(op)->reader, "readinto1", &b, 1); }
KvObject *pairWrite(KvObject *op, KvObject *b) noexcept { return pairSide(asPair(op)->writer, "write", &b, 1); }
KvObject *pairFlush(KvObject *op, KvObject *) noexcept { return pairSide(asPair(op)->writer, "flush", nullptr, 0); }
KvObject *pairReadable(KvObject *op, KvObject *) noexcept { return pairSide(asPair(op)->reader, "readable", nullptr, 0); }
KvObject *pairWritable(KvObject *op, KvObject *) noexcept { return pairSide(asPair(op)->writer, "writable", nullptr, 0); }

KvObject *pairIsatty(KvObject *op, KvObject *) noexcept {
    KvObject *r = pairSide(asPair(op)->writer, "isatty", nullptr, 0);
    // The reader is asked only when the writer answered exactly False. Any other result is
    // returned as it is, including null for an error.
    if (r != Kv_False) return r;
    Kv_DECREF(r);
    return pairSide(asPair(op)->reader, "isatty", nullptr, 0);
}

// Closes the writer first and then the reader, even if the writer failed. The writer's exception
// is set aside so that the reader's close does not run with an error pending.
KvObject *pairClose(KvObject *op, KvObject *) noexcept {
    KvObject *w = pairSide(asPair(op)->writer, "close", nullptr, 0);
    KvObject *exc = w ? nullptr : KvErr_GetRaisedException();
    Kv_XDECREF(w);
    KvObject *r = pairSide(asPair(op)->reader, "close", nullptr, 0);
    if (exc) {
        if (r) {
            Kv_DECREF(r);
            KvErr_SetRaisedException(exc);
        } else {
            // Both sides failed: the reader's exception is the one raised, with the writer's
            // attached as its context.
            _KvErr_ChainExceptions1(exc);
        }
        return nullptr;
    }
    return r;
}

// Reports the writer's state alone; the reader is not consulted.
KvObject *pairClosedGet(KvObject *op, void *) noexcept {
    KvObject *writer = asPair(op)->writer;
    if (!writer) {
        KvErr_SetString(KvExc_RuntimeError, "the BufferedRWPair object is being garbage-collected");
        return nullptr;
    }
    return KvObject_GetAttrString(writer, "closed");
}

int pairTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // Instances of a heap type own a reference to their type, so the collector must be shown it as
    // well.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asPair(op)->dict);
    Kv_VISIT(asPair(op)->reader);
    Kv_VISIT(asPair(op)->writer);
    return 0;
}

int pairClear(KvObject *op) noexcept {
    Kv_CLEAR(asPair(op)->reader);
    Kv_CLEAR(asPair(op)->writer);
    Kv_CLEAR(asPair(op)->dict);
    return 0;
}

// Untracking comes first so the collector can't visit a half-cleared object. The type is saved up
// front and released last, because its tp_free is still needed and op can't be read once freed.
void pairDealloc(KvObject *op) noexcept {
    KvTypeObject *tp = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (asPair(op)->weakreflist) KvObject_ClearWeakRefs(op);
    pairClear(op);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry pairMethods[] = {
    {"read", KV_CFUNC(pairRead), METH_VECTOR, nullptr},
    {"peek", KV_CFUNC(pairPeek), METH_VECTOR, nullptr},
    {"read1", KV_CFUNC(pairRead1), METH_VECTOR, nullptr},
    {"readline", KV_CFUNC(pairReadline), METH_VECTOR, nullptr},
    {"readinto", KV_CFUNC(pairReadinto), METH_ONEARG, nullptr},
    {"readinto1", KV_CFUNC(pairReadinto1), METH_ONEARG, nullptr},
    {"write", KV_CFUNC(pairWrite), METH_ONEARG, nullptr},
    {"flush", KV_CFUNC(pairFlush), METH_ZEROARGS, nullptr},
    {"readable", KV_CFUNC(pairReadable), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(pairWritable), METH_ZEROARGS, nullptr},
    {"close", KV_CFUNC(pairClose), METH_ZEROARGS, nullptr},
    {"isatty", KV_CFUNC(pairIsatty), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry pairGetset[] = {
    {"closed", pairClosedGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These two special names tell the type machinery where instances keep their weak reference list
// and attribute dictionary.
KvMemberEntry pairMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(RWPairObject, weakreflist), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(RWPairObject, dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry pairSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(pairNew)},
    {Kv_tp_init, reinterpret_cast<void *>(pairInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(pairDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(pairTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(pairClear)},
    {Kv_tp_methods, pairMethods},
    {Kv_tp_members, pairMembers},
    {Kv_tp_getset, pairGetset},
    {0, nullptr},
};

}  // namespace

KvType_Spec bufferedRWPairSpec = {"_io.BufferedRWPair", static_cast<int32_t>(sizeof(RWPairObject)), 0,
                                  Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                      Kv_TPFLAGS_IMMUTABLETYPE,
                                  pairSlots};

}  // namespace kv::io

// C entry point for writeBack. It neither checks initialisation nor enters the lock, so both are
// up to the caller.
extern "C" KvObject *_KvBufferedWriter_WriteBack(KvObject *self) KV_NOEXCEPT {
    if (!kv::io::writeBack(reinterpret_cast<kv::io::BufferedObject *>(self))) return nullptr;
    Kv_RETURN_NONE;
}
