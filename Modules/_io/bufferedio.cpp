// Modules/_io/bufferedio.cpp: the buffered object shared by `_io.BufferedReader`,
// `_io.BufferedWriter` and `_io.BufferedRandom`: positions and their invariants, the
// per-object lock with its re-entrancy check, initialisation, closing, detaching, seeking,
// telling and truncating, the forwarding methods, and the whole read side. The write side
// is in bufferedwriter.cpp.

#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "_iomodule.h"
#include "internal/state.h"
#include "internal/thread.h"

namespace kv::io {

namespace {

BufferedObject *asBuf(KvObject *o) noexcept { return reinterpret_cast<BufferedObject *>(o); }
KvObject *asObj(BufferedObject *b) noexcept { return reinterpret_cast<KvObject *>(b); }


// The lock pointer is read afresh at each call because takeOverFromParked can swap in another
// mutex. Code that waits with the interpreter lock released therefore keeps its own copy, so that
// it knows which mutex it got.
pthread_mutex_t *mutexOf(BufferedObject *self) noexcept { return static_cast<pthread_mutex_t *>(self->lock); }

/// The mask that rounds a position down to a whole buffer, for a buffer size that is a power
/// of two; 0 for any other size, which then takes a division.
int64_t bufferMaskFor(int64_t size) noexcept { return (size & (size - 1)) == 0 ? size - 1 : 0; }

}  // namespace

/* ---- positions ---- */

bool bufferedValidRead(BufferedObject *self) noexcept { return self->readable && self->read_end != -1; }
// The value -1 in write_end, like -1 in read_end, means that the window is not in use. A window
// that is valid but empty has an end of 0 or more, so the two states stay distinct.
bool bufferedValidWrite(BufferedObject *self) noexcept { return self->writable && self->write_end != -1; }
// Counts the bytes already fetched and not yet handed out. With read_end 4096 and pos 100 that is
// 3996. It gives 0 when no read window is valid, so callers need not test for that first.
int64_t bufferedReadAhead(BufferedObject *self) noexcept {
    return bufferedValidRead(self) ? self->read_end - self->pos : 0;
}
// Tells how far raw stands past the position the caller sees, both measured inside the buffer.
// After a refill of 4096 bytes of which 100 were consumed it is 4096 - 100 = 3996. When pos has
// moved beyond raw_pos the result is negative. A raw_pos of -1 means the relation is unknown, and
// the offset then counts as 0.
int64_t bufferedRawOffset(BufferedObject *self) noexcept {
    return ((bufferedValidRead(self) || bufferedValidWrite(self)) && self->raw_pos >= 0) ? self->raw_pos - self->pos : 0;
}
// Keeps the rule that a valid read_end is not below pos. Without the extension a move past the
// window would make bufferedReadAhead negative.
void bufferedAdjustPosition(BufferedObject *self, int64_t pos) noexcept {
    self->pos = pos;
    if (bufferedValidRead(self) && self->read_end < pos) self->read_end = pos;
}
// Drops the read-ahead without touching pos or raw_pos, so a caller that needs the raw offset must
// work it out before this call. With read_end at -1 the next refill starts at the front of the
// buffer.
void bufferedResetRead(BufferedObject *self) noexcept { self->read_end = -1; }
void bufferedResetWrite(BufferedObject *self) noexcept {
    self->write_pos = 0;
    self->write_end = -1;
}

// The cast holds only for a raw stream that is exactly a FileIO, so call this only when
// fast_closed_checks is set.
int64_t bufferedFastClosedFd(BufferedObject *self) noexcept {
    return reinterpret_cast<FileIOObject *>(self->raw)->fd;
}

// A missing buffer means closed, because bufClose frees it. Otherwise raw decides: through its
// descriptor when fast_closed_checks allows it, else through its `closed` attribute, whose lookup
// can run arbitrary code and fail with -1.
int bufferedIsClosed(BufferedObject *self) noexcept {
    if (!self->buffer) return 1;
    if (self->fast_closed_checks) return bufferedFastClosedFd(self) < 0;
    KvObject *closed = KvObject_GetAttrString(self->raw, "closed");
    if (!closed) return -1;
    int r = KvObject_IsTrue(closed);
    Kv_DECREF(closed);
    return r;
}

// Every method that uses raw goes through this test first, since raw may be null once ok is 0. The
// detached flag only selects the message.
bool bufferedCheckInit(BufferedObject *self) noexcept {
    if (self->ok > 0) return true;
    KvErr_SetString(KvExc_ValueError,
                    self->detached ? "raw stream has been detached" : "I/O operation on uninitialized object");
    return false;
}

namespace {

/// The closed check: closed with nothing buffered to read. False with the error set.
bool checkClosed(BufferedObject *self, const char *message) noexcept {
    // A closed raw stream alone is not an error here: bytes that were fetched before it closed can
    // still be read. After bufClose pos and read_end are both 0, so the read-ahead is 0 and the
    // error is raised.
    int closed = bufferedIsClosed(self);
    if (closed < 0) return false;
    if (closed && bufferedReadAhead(self) == 0) {
        KvErr_SetString(KvExc_ValueError, message);
        return false;
    }
    return true;
}

}  // namespace

/* ---- lock ---- */

namespace {

// At shutdown the holder may be a daemon thread that finalisation has parked for good, in the
// middle of a call on this stream: it will never let go, and waiting for it would hang the
// exit. Such a lock is taken over with a fresh mutex (the old one stays locked by the parked
// thread and is left alone). A holder that still runs gets a second to let go.
constexpr int kShutdownSlices = 100;
// A slice is 10 ms, and 100 of them make the one second that a running holder is given.
constexpr long kShutdownSliceNs = 10 * 1000 * 1000;

// Call this with the interpreter lock held and after finding the owner parked. It leaves `owner`
// as it was; bufferedEnterLock names the new owner once enterAtShutdown has returned.
void takeOverFromParked(BufferedObject *self) noexcept {
    auto *fresh = static_cast<pthread_mutex_t *>(KvMem_RawMalloc(sizeof(pthread_mutex_t)));
    if (!fresh || pthread_mutex_init(fresh, nullptr) != 0) {
        KvMem_RawFree(fresh);
        _Kv_FatalErrorFunc("_enter_buffered_busy", "could not replace the lock of a thread parked at shutdown");
    }
    // The new mutex is locked before it is published in self->lock, so no other thread can take it
    // in between.
    pthread_mutex_lock(fresh);
    self->lock = fresh;
    // The holder was stopped on its way back from raw: what it was writing went out.
    if (self->writing_back) {
        // Moving write_pos up to write_end leaves nothing pending, so the bytes are not sent a
        // second time. raw_pos follows because raw has advanced past them.
        self->write_pos = self->write_end;
        self->raw_pos = self->write_pos;
        self->writing_back = 0;
    }
}

// Ends the process with a message naming the stream. Building the text runs the object's repr,
// which may fail; the error is then cleared and a fixed text stands in. Nothing is released, as
// control does not come back.
[[noreturn]] void busyAtShutdown(BufferedObject *self) noexcept {
    KvObject *text = KvObject_ASCII(asObj(self));
    const char *shown = text ? KvUnicode_AsUTF8(text) : nullptr;
    if (!shown) KvErr_Clear();
    char message[512];
    snprintf(message, sizeof message,
             "could not acquire lock for %s at interpreter shutdown, possibly due to daemon threads",
             shown ? shown : "<ascii(self) failed>");
    _Kv_FatalErrorFunc("_enter_buffered_busy", message);
}

/// Waits for the lock while the interpreter or the runtime is finalising; the interpreter
/// lock is held on entry and on return.
void enterAtShutdown(BufferedObject *self) noexcept {
    // Each round looks again whether the owner is parked, because a holder that was running at
    // first can be parked while this thread waits. Waiting in short slices is what makes that
    // second look possible.
    for (int slice = 0; slice < kShutdownSlices; slice++) {
        if (_KvThread_IsParkedForever(self->owner)) {
            takeOverFromParked(self);
            return;
        }
        // This copy is the mutex that is waited for and, if need be, unlocked again. self->lock
        // may name another one by the time the wait ends.
        pthread_mutex_t *m = mutexOf(self);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += kShutdownSliceNs;
        // pthread_mutex_timedlock takes an absolute time whose nanoseconds must stay below one
        // billion. For example 995,000,000 + 10,000,000 gives 1,005,000,000, which becomes one
        // more second and 5,000,000 ns.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        int rc;
        // The count is raised while the interpreter lock is still held, so bufferedInitCommon sees
        // the waiter and refuses to free the mutex under it.
        self->lock_waiters++;
        Kv_BEGIN_ALLOW_THREADS
        rc = pthread_mutex_timedlock(m, &until);
        if (rc == 0) self->owner = currentThreadId();   // before this thread can be parked
        Kv_END_ALLOW_THREADS
        self->lock_waiters--;
        if (rc == 0) {
            if (m == mutexOf(self)) return;
            self->owner = 0;
            pthread_mutex_unlock(m);   // a lock replaced meanwhile: wait for the new one
        }
    }
    // Reached when a whole second has passed and the holder neither let go nor was found parked.
    busyAtShutdown(self);
}

// Puts the caller's request at the end of the queue. The node lives on the caller's stack, so it
// must be unlinked before that frame ends. The recorded thread id tells whose write it is.
void linkWaiting(BufferedObject *self, WaitingWrite *request) noexcept {
    request->thread = currentThreadId();
    appendToQueue(&self->waiting_writes, request);
}

// Searches the queue for the node, so it may stand anywhere in it. A node that is no longer listed
// is left alone, which makes the call harmless after someone else has removed it.
void unlinkWaiting(BufferedObject *self, WaitingWrite *request) noexcept {
    removeFromQueue(&self->waiting_writes, request);
}

}  // namespace

// Tries the mutex without waiting first, so an uncontended call keeps the interpreter lock
// throughout. Only when that fails does it tell apart re-entry, shutdown, an ordinary wait, and a
// thread without a thread state. On success the caller must pair it with bufferedLeaveLock; on
// failure the lock is not held.
bool bufferedEnterLock(BufferedObject *self, WaitingWrite *request) noexcept {
    pthread_mutex_t *m = mutexOf(self);
    if (!m) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on uninitialized object");
        return false;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    if (pthread_mutex_trylock(m) != 0) {
        // A signal handler or finaliser re-entering the same stream on this thread would
        // wait for itself forever.
        if (self->owner == currentThreadId()) {
            KvErr_Format(KvExc_RuntimeError, "reentrant call inside %R", asObj(self));
            return false;
        }
        // The holder may be waiting for the interpreter lock (its raw call released it):
        // wait without holding it, or both threads wait forever.
        if (tstate && _Kv_IsInterpreterFinalizing(tstate->interp)) {
            enterAtShutdown(self);
        } else if (tstate) {
            // Published under the interpreter lock, and taken back under it once this thread
            // runs again: if it never does, the request is still listed for shutdown to write.
            if (request) linkWaiting(self, request);
            // Counted before the interpreter lock is released, so that a re-initialisation by
            // another thread is refused while this one is blocked on the mutex.
            self->lock_waiters++;
            Kv_BEGIN_ALLOW_THREADS
            pthread_mutex_lock(m);
            // Named before the interpreter lock is taken back: finalisation may park this
            // thread there for good, and a lock without an owner could not be taken over.
            self->owner = currentThreadId();
            Kv_END_ALLOW_THREADS
            self->lock_waiters--;
            if (request) unlinkWaiting(self, request);
        } else {
            // Without a thread state there is no interpreter lock to release, so the thread can
            // simply block.
            pthread_mutex_lock(m);
        }
    }
    // Covers the paths that did not name the owner yet: the first try, the takeover and the plain
    // wait. The re-entrancy test above depends on this being set for as long as the lock is held.
    self->owner = currentThreadId();
    // Only the finalising thread runs now; any other writer still listed never will.
    if (self->waiting_writes && tstate && _Kv_IsInterpreterFinalizing(tstate->interp) &&
        !bufferedCarryStranded(self)) {
        // The caller gets false and will not unlock, so the lock has to be given back here.
        bufferedLeaveLock(self);
        return false;
    }
    return true;
}

void bufferedLeaveLock(BufferedObject *self) noexcept {
    // Cleared while the mutex is still held. After the unlock another thread may already have
    // written its own id, and a late 0 would wipe it out.
    self->owner = 0;
    pthread_mutex_unlock(mutexOf(self));
}

/* ---- raw calls ---- */

namespace {

// Takes over the reference to `res`, the result of a raw tell or seek, and accepts null as a call
// that failed. A negative number without an error set becomes an OSError. abs_pos changes only
// when the answer is valid, so a failure leaves the last known position.
int64_t checkedPosition(BufferedObject *self, KvObject *res) noexcept {
    if (!res) return -1;
    int64_t n = KvNumber_AsFileOffset(res);
    Kv_DECREF(res);
    if (n < 0) {
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_OSError, "Raw stream returned invalid position %lld", static_cast<long long>(n));
        return -1;
    }
    self->abs_pos = n;
    return n;
}

}  // namespace

int64_t bufferedRawTell(BufferedObject *self) noexcept {
    return checkedPosition(self, KvObject_CallMethod(self->raw, "tell", nullptr));
}

// Updates abs_pos from what raw answers, not from the target, so relative seeks come out right
// too. The buffer positions pos and raw_pos are the caller's to adjust.
int64_t bufferedRawSeek(BufferedObject *self, int64_t target, int whence) noexcept {
    return checkedPosition(self, KvObject_CallMethod(self->raw, "seek", "Li", static_cast<long long>(target), whence));
}

namespace {

/// One raw.readinto of [start, start+len): count, 0 at end, -2 no data now, -1 error.
Kv_ssize_t rawRead(BufferedObject *self, char *start, Kv_ssize_t len) noexcept {
    // Hands raw a window over the destination, so the bytes land there without a copy in between.
    // The destination can be the buffer or the caller's own memory, which is why only abs_pos is
    // updated here and raw_pos is left to refill.
    KvIOModuleState *st = stateOf(asObj(self));
    if (!st) return -1;
    KvObject *window = newWindow(st, start, len, true);
    if (!window) return -1;
    KvObject *res;
    do {
        res = KvObject_CallMethod(self->raw, "readinto", "O", window);
    } while (!res && _KvIO_RetryOnInterrupt());
    // The window is emptied on success and failure alike, before the result is looked at. From
    // here on raw cannot write into memory that may soon be freed or reused.
    releaseWindow(window);
    Kv_DECREF(window);
    if (!res) return -1;
    if (res == Kv_None) {
        Kv_DECREF(res);
        return -2;
    }
    Kv_ssize_t n = KvNumber_AsSsize_t(res, KvExc_ValueError);
    Kv_DECREF(res);
    // A result of -1 is ambiguous: it may be a failed conversion or a real -1 from raw. Only the
    // first has an exception set; the second falls through to the range check.
    if (n == -1 && KvErr_Occurred()) {
        _KvErr_FormatFromCause(KvExc_OSError, "raw readinto() failed");
        return -1;
    }
    // The count comes from a raw stream that may be user code. A value above len would make
    // read_end point past what was read, so it is refused before any position moves.
    if (n < 0 || n > len) {
        KvErr_Format(KvExc_OSError, "raw readinto() returned invalid length %zd (should have been between 0 and %zd)",
                     n, len);
        return -1;
    }
    self->abs_pos += n;
    return n;
}

// Appends to a valid read window, or starts at 0 when there is none. With a buffer of 8192 and
// read_end 3000 it asks for 5192 bytes; if 1000 arrive, read_end and raw_pos become 4000. On end,
// no data or error nothing changes. It does not set pos, so callers that reset the window set it
// themselves.
Kv_ssize_t refill(BufferedObject *self) noexcept {
    int64_t start = bufferedValidRead(self) ? self->read_end : 0;
    Kv_ssize_t n = rawRead(self, self->buffer + start, self->buffer_size - start);
    if (n > 0) self->read_end = self->raw_pos = start + n;
    return n;
}

// Rounds n down to a multiple of the buffer size. For size 8192 and n 20000 the mask 8191 gives
// 16384; for size 3000 the mask is 0 and the division gives 3000 * 6 = 18000. The result is 0 when
// n is smaller than one buffer.
int64_t wholeBlocks(BufferedObject *self, int64_t n) noexcept {
    return self->buffer_mask ? (n & ~self->buffer_mask) : self->buffer_size * (n / self->buffer_size);
}

// The caller must make sure that n is not more than bufferedReadAhead. pos advances only once the
// bytes object exists, so running out of memory loses no data.
KvObject *copyAhead(BufferedObject *self, Kv_ssize_t n) noexcept {
    KvObject *r = KvBytes_FromStringAndSize(self->buffer + self->pos, n);
    if (r) self->pos += n;
    return r;
}

/// Makes [taken, taken+n) this reader's read-ahead, with raw standing just after it; the buffer
/// grows when they do not fit. False when it could not grow; any raised exception stands.
bool keepAhead(BufferedObject *self, const char *taken, Kv_ssize_t n) noexcept {
    // Growing changes buffer_size for good, so the mask must be worked out again. Keeping 10000
    // bytes in a buffer of 8192 sets the size to 10000 and the mask to 0, and wholeBlocks divides
    // from then on.
    if (n > self->buffer_size) {
        char *bigger = static_cast<char *>(KvMem_Realloc(self->buffer, static_cast<size_t>(n)));
        // A failed realloc leaves the old block allocated, so self->buffer still points to valid
        // memory.
        if (!bigger) return false;
        self->buffer = bigger;
        self->buffer_size = n;
        self->buffer_mask = bufferMaskFor(n);
    }
    memmove(self->buffer, taken, static_cast<size_t>(n));
    self->pos = 0;
    self->read_end = self->raw_pos = n;
    return true;
}

/// After a read that fails having taken `n` bytes into `taken`, which its caller will never
/// see: they go back to a plain FileIO's descriptor, ahead of what it gives next; with any
/// other raw stream the stream keeps them as its read-ahead. The buffer holds nothing by
/// then, and a stream that also writes wrote back what it had pending before it read, so raw
/// stands just after the taken bytes for readers and random streams alike.
void giveBackTaken(BufferedObject *self, const char *taken, Kv_ssize_t n) noexcept {
    if (n <= 0) return;
    if (rawGiveBack(self->raw, taken, n)) {
        bufferedResetRead(self);
        // raw will deliver these n bytes again, so its counted position steps back by the same
        // amount.
        self->abs_pos -= n;
        return;
    }
    (void)keepAhead(self, taken, n);
}

}  // namespace

// Brings raw to the position the caller sees. Pending writes go out first; then a readable stream
// seeks raw back over the unread bytes. With raw_pos 4096 and pos 100 it seeks by -3996, sets
// raw_pos to 100 and drops the read-ahead. If the seek fails the read-ahead stays valid. A stream
// that only writes needs no seek.
KvObject *bufferedFlushAndRewind(BufferedObject *self) noexcept {
    KvObject *r = _KvBufferedWriter_WriteBack(asObj(self));
    if (!r) return nullptr;
    Kv_DECREF(r);
    if (self->readable) {
        int64_t rewind = bufferedRawOffset(self);
        if (bufferedRawSeek(self, -rewind, 1) < 0) return nullptr;
        self->raw_pos -= rewind;
        bufferedResetRead(self);
    }
    Kv_RETURN_NONE;
}

bool bufferedInitBuffer(BufferedObject *self) noexcept {
    // Tested before anything is freed, and before wholeBlocks could ever divide by the size.
    if (self->buffer_size <= 0) {
        KvErr_SetString(KvExc_ValueError, "buffer size must be strictly positive");
        return false;
    }
    // A second __init__ on the same object finds the buffer and the lock of the first and replaces
    // both. bufferedInitCommon has checked by then that nobody holds or awaits that lock.
    if (self->buffer) KvMem_Free(self->buffer);
    self->buffer = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(self->buffer_size)));
    if (!self->buffer) {
        KvErr_NoMemory();
        return false;
    }
    if (self->lock) {
        pthread_mutex_destroy(mutexOf(self));
        KvMem_RawFree(self->lock);
    }
    self->lock = KvMem_RawMalloc(sizeof(pthread_mutex_t));
    if (!self->lock || pthread_mutex_init(mutexOf(self), nullptr) != 0) {
        KvMem_RawFree(self->lock);
        self->lock = nullptr;
        KvErr_SetString(KvExc_RuntimeError, "can't allocate read lock");
        return false;
    }
    self->owner = 0;
    self->buffer_mask = bufferMaskFor(self->buffer_size);
    // The call is made for its side effect: it sets abs_pos, the base for the arithmetic in
    // bufSeek.
    if (bufferedRawTell(self) < 0) KvErr_Clear();  // unseekable raw streams are fine
    return true;
}

int bufferedInitCommon(BufferedObject *self, KvObject *raw, Kv_ssize_t buffer_size, bool readable, bool writable,
                       KvTypeObject *exactType) noexcept {
    if (self->lock && (self->owner != 0 || self->lock_waiters != 0)) {
        // Re-initialising while a call holds (or waits for) the lock would free the buffer
        // and the lock that call uses, whether the call is on this thread or another one.
        KvErr_Format(KvExc_RuntimeError, "reentrant call inside %R", asObj(self));
        return -1;
    }
    // Cleared first and set again on the last step, so an initialisation that fails on the way
    // leaves an object whose methods raise an error instead of using half-set fields.
    self->ok = 0;
    self->detached = 0;
    KvIOModuleState *st = stateOf(asObj(self));
    if (!st) return -1;
    // A stream that both reads and writes moves raw backwards when it turns from one to the other,
    // so raw must be able to seek.
    if (readable && writable) {
        if (!_KvIOBase_CheckSeekable(st, raw, Kv_True)) return -1;
    }
    if (readable && !_KvIOBase_CheckReadable(st, raw, Kv_True)) return -1;
    if (writable && !_KvIOBase_CheckWritable(st, raw, Kv_True)) return -1;
    // raw has to be in place before bufferedInitBuffer runs, because that asks raw for its
    // position.
    setInner(&self->raw, raw);
    self->buffer_size = buffer_size;
    self->readable = readable;
    self->writable = writable;
    if (!bufferedInitBuffer(self)) return -1;
    bufferedResetRead(self);
    bufferedResetWrite(self);
    self->pos = 0;
    // The shortcut needs exact types on both levels. A subclass may define its own `closed`, which
    // reading the descriptor directly would bypass.
    self->fast_closed_checks = KV_TYPE(asObj(self)) == exactType && KV_TYPE(raw) == st->FileIO;
    self->ok = 1;
    return 0;
}

namespace {

/* ---- read side ---- */

KvObject *readAll(BufferedObject *self) noexcept {
    // Returns the read-ahead followed by everything raw still gives. It uses raw's `readall` when
    // there is one of its own, and otherwise loops over `read`. The lock must be held.
    Ref data;
    int64_t ahead = bufferedReadAhead(self);
    // copyAhead moves pos past these bytes, so the old window is noted here in case a failing
    // readall requires it to be restored.
    const int64_t aheadFrom = self->pos, aheadEnd = self->read_end;
    if (ahead > 0) {
        data.reset(copyAhead(self, ahead));
        if (!data) return nullptr;
    }
    if (self->writable) {
        KvObject *r = bufferedFlushAndRewind(self);
        if (!r) return nullptr;
        Kv_DECREF(r);
    }
    bufferedResetRead(self);
    KvObject *readall = nullptr;
    if (KvObject_GetOptionalAttrString(self->raw, "readall", &readall) < 0) return nullptr;
    // When raw's readall is _RawIOBase's own, its loop of sized reads runs here instead: what
    // the earlier reads gave then stays with this reader when a later one fails, where raw's
    // loop would drop it.
    const bool baseLoop = readall && isBaseRawReadall(readall);
    if (readall && !baseLoop) {
        KvObject *tmp = KvObject_CallNoArgs(readall);
        Kv_DECREF(readall);
        if (!tmp) {
            // What the buffer held comes first still: back in the buffer where the raw
            // stream has not moved since; a stream that writes has rewound raw to just after
            // those bytes, and keeps them as any failed read does.
            if (data && !self->writable) {
                self->pos = aheadFrom;
                self->read_end = aheadEnd;
            } else if (data) {
                giveBackTaken(self, KvBytes_AS_STRING(data.get()), KvBytes_GET_SIZE(data.get()));
            }
            return nullptr;
        }
        if (tmp != Kv_None && !KvBytes_Check(tmp)) {
            Kv_DECREF(tmp);
            KvErr_SetString(KvExc_TypeError, "readall() should return bytes");
            return nullptr;
        }
        // With nothing buffered raw's answer is passed on as it is, None included. None after
        // buffered bytes just means that no more is available now, so those bytes are returned
        // alone.
        if (!data) return tmp;
        if (tmp == Kv_None) {
            Kv_DECREF(tmp);
            return data.release();
        }
        KvObject *joined = data.release();
        KvBytes_ConcatAndDel(&joined, tmp);
        return joined;
    }
    Kv_XDECREF(readall);
    Ref chunks(KvList_New(0));
    if (!chunks) return nullptr;
    // The read-ahead goes in as the first chunk, which keeps stream order both for the result and
    // for what keepCollected hands back.
    if (data && KvList_Append(chunks.get(), data.get()) < 0) return nullptr;
    Ref empty(KvBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return nullptr;
    // The pending exception is set aside first, because joining the chunks calls into the runtime
    // and could replace it.
    auto keepCollected = [&]() noexcept {
        KvObject *exc = KvErr_GetRaisedException();
        Ref taken(KvBytes_Join(empty.get(), chunks.get()));
        if (taken) giveBackTaken(self, KvBytes_AS_STRING(taken.get()), KvBytes_GET_SIZE(taken.get()));
        KvErr_SetRaisedException(exc);  // the read's own error, whatever the join did
    };
    for (;;) {
        KvObject *tmp = baseLoop ? KvObject_CallMethod(self->raw, "read", "n", Kv_ssize_t{KV_IO_DEFAULT_BUFFER_SIZE})
                                 : KvObject_CallMethod(self->raw, "read", nullptr);
        if (!tmp) {
            if (baseLoop && _KvIO_RetryOnInterrupt()) continue;
            keepCollected();
            return nullptr;
        }
        if (tmp != Kv_None && !KvBytes_Check(tmp)) {
            Kv_DECREF(tmp);
            KvErr_SetString(KvExc_TypeError, "read() should return bytes");
            keepCollected();
            return nullptr;
        }
        // None and empty bytes both end the loop. If nothing was collected the object itself is
        // returned, so the caller can tell "no data now" (None) from the end of the stream (empty
        // bytes).
        if (tmp == Kv_None || KvBytes_GET_SIZE(tmp) == 0) {
            if (KvList_GET_SIZE(chunks.get()) == 0) return tmp;
            Kv_DECREF(tmp);
            return KvBytes_Join(empty.get(), chunks.get());
        }
        // raw's own readall would have moved raw without this reader counting it.
        if (!baseLoop) self->abs_pos += KvBytes_GET_SIZE(tmp);
        int a = KvList_Append(chunks.get(), tmp);
        Kv_DECREF(tmp);
        if (a < 0) {
            keepCollected();
            return nullptr;
        }
    }
}

// Serves a request in three steps: the read-ahead, whole buffers read straight into the result,
// then the rest through the buffer. With size 8192, 1000 bytes ahead and n 20000: copy 1000, ask
// raw for 16384 directly, then refill and take 2616, leaving the surplus as read-ahead. A short
// raw read just goes round the loop again.
KvObject *readGeneric(BufferedObject *self, Kv_ssize_t n) noexcept {
    int64_t current = bufferedReadAhead(self);
    // Tested again under the lock, since another thread may have filled the buffer while this one
    // waited.
    if (n <= current) return copyAhead(self, n);
    KvBytesWriter *writer = KvBytesWriter_Create(n);
    if (!writer) return nullptr;
    char *out = static_cast<char *>(KvBytesWriter_GetData(writer));
    Kv_ssize_t written = 0, remaining = n;
    if (current > 0) {
        memcpy(out, self->buffer + self->pos, static_cast<size_t>(current));
        written = current;
        remaining -= current;
        self->pos += current;
    }
    // Ends the read early. None is returned only when raw had no data and nothing was gathered;
    // otherwise the result is cut to the bytes that did arrive.
    auto finish = [&](Kv_ssize_t r) noexcept -> KvObject * {
        if (r == -2 && written == 0) {
            KvBytesWriter_Discard(writer);
            Kv_RETURN_NONE;
        }
        return KvBytesWriter_FinishWithSize(writer, written);
    };
    if (self->writable) {
        KvObject *r = bufferedFlushAndRewind(self);
        if (!r) {
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        Kv_DECREF(r);
    }
    bufferedResetRead(self);
    while (remaining > 0) {
        int64_t r = wholeBlocks(self, remaining);
        // Less than one buffer is still wanted, so the rest goes through the buffer, where bytes
        // beyond the request can be kept.
        if (r == 0) break;
        Kv_ssize_t got = rawRead(self, out + written, r);
        if (got == -1) {
            giveBackTaken(self, out, written);
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        if (got == 0 || got == -2) return finish(got);
        written += got;
        remaining -= got;
    }
    // Opens a window that is valid but empty, so successive refills append one after another
    // instead of each starting at 0.
    self->pos = self->raw_pos = self->read_end = 0;
    while (remaining > 0 && self->read_end < self->buffer_size) {
        Kv_ssize_t got = refill(self);
        if (got == -1) {
            giveBackTaken(self, out, written);
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        if (got == 0 || got == -2) return finish(got);
        // When a refill brings less than is wanted, all of it is taken and pos catches up with
        // read_end, so the next round copies from the right place.
        Kv_ssize_t take = got < remaining ? got : remaining;
        memcpy(out + written, self->buffer + self->pos, static_cast<size_t>(take));
        written += take;
        remaining -= take;
        self->pos += take;
    }
    return KvBytesWriter_FinishWithSize(writer, written);
}

// Requests that the read-ahead covers are answered without the stream lock. All others take it and
// go to readAll (size -1 or None) or readGeneric.
KvObject *bufRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BufferedObject *self = asBuf(op);
    if (!checkPositional("read", nargs, 0, 1)) return nullptr;
    if (!bufferedCheckInit(self)) return nullptr;
    Kv_ssize_t n = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &n)) return nullptr;
    if (n < -1) {
        KvErr_SetString(KvExc_ValueError, "read length must be non-negative or -1");
        return nullptr;
    }
    if (!checkClosed(self, "read of closed file")) return nullptr;
    if (n != -1 && n <= bufferedReadAhead(self)) return copyAhead(self, n);
    if (!bufferedEnterLock(self)) return nullptr;
    KvObject *r = n == -1 ? readAll(self) : readGeneric(self, n);
    bufferedLeaveLock(self);
    return r;
}

KvObject *bufPeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BufferedObject *self = asBuf(op);
    if (!checkPositional("peek", nargs, 0, 1)) return nullptr;
    // The argument is only checked for being an integer; its value has no effect on how much is
    // returned.
    if (nargs == 1 && KvNumber_AsSsize_t(args[0], KvExc_OverflowError) == -1 && KvErr_Occurred()) return nullptr;
    if (!bufferedCheckInit(self)) return nullptr;
    if (!checkClosed(self, "peek of closed file")) return nullptr;
    if (!bufferedEnterLock(self)) return nullptr;
    KvObject *result = nullptr;
    if (self->writable) {
        KvObject *r = bufferedFlushAndRewind(self);
        if (!r) goto done;
        Kv_DECREF(r);
    }
    {
        // For a stream that also writes, the rewind above has dropped the read-ahead, so this is 0
        // and the buffer is filled anew.
        int64_t ahead = bufferedReadAhead(self);
        if (ahead > 0) {
            result = KvBytes_FromStringAndSize(self->buffer + self->pos, ahead);
            goto done;
        }
        bufferedResetRead(self);
        Kv_ssize_t got = refill(self);
        if (got == -1) goto done;
        if (got == -2) got = 0;
        // The window was reset, so refill put the bytes at the front. Leaving pos at 0 means a
        // later read returns the same bytes.
        self->pos = 0;
        result = KvBytes_FromStringAndSize(self->buffer, got);
    }
done:
    bufferedLeaveLock(self);
    return result;
}

KvObject *bufRead1(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BufferedObject *self = asBuf(op);
    if (!checkPositional("read1", nargs, 0, 1)) return nullptr;
    if (!bufferedCheckInit(self)) return nullptr;
    Kv_ssize_t n = -1;
    if (nargs == 1) {
        n = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
        if (n == -1 && KvErr_Occurred()) return nullptr;
    }
    // Any negative size stands for one buffer's worth.
    if (n < 0) n = self->buffer_size;
    if (!checkClosed(self, "read of closed file")) return nullptr;
    if (n == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    int64_t ahead = bufferedReadAhead(self);
    // Whatever is buffered satisfies the call, even if it is less than n, because raw must not be
    // read when bytes are at hand.
    if (ahead > 0) return copyAhead(self, n < ahead ? n : ahead);
    if (!bufferedEnterLock(self)) return nullptr;
    KvObject *result = nullptr;
    if (self->writable) {
        KvObject *r = bufferedFlushAndRewind(self);
        if (!r) {
            bufferedLeaveLock(self);
            return nullptr;
        }
        Kv_DECREF(r);
    }
    bufferedResetRead(self);
    KvBytesWriter *writer = KvBytesWriter_Create(n);
    if (writer) {
        // The single raw read goes straight into the result and leaves the buffer unused. No data
        // now (-2) gives empty bytes here, not None.
        Kv_ssize_t got = rawRead(self, static_cast<char *>(KvBytesWriter_GetData(writer)), n);
        if (got == -1) KvBytesWriter_Discard(writer);
        else result = KvBytesWriter_FinishWithSize(writer, got == -2 ? 0 : got);
    }
    bufferedLeaveLock(self);
    return result;
}

// Shared by readinto and readinto1. It copies the read-ahead first, then fills the rest from raw:
// directly while more than a buffer is wanted, else through the buffer. With `one` set it stops
// after one raw read. The view stays held until the end and is released on each path out.
KvObject *readintoCommon(KvObject *op, KvObject *buffer, bool one) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(buffer, &view, KvBUF_WRITABLE) < 0) {
        KvErr_Clear();
        badArgument(one ? "readinto1" : "readinto", "argument", "read-write bytes-like object", buffer);
        return nullptr;
    }
    KvObject *result = nullptr;
    char *dst = static_cast<char *>(view.data);
    Kv_ssize_t len = view.byte_len, written = 0;
    if (!checkClosed(self, "readinto of closed file")) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    int64_t ahead = bufferedReadAhead(self);
    if (ahead > 0) {
        written = ahead < len ? ahead : len;
        memcpy(dst, self->buffer + self->pos, static_cast<size_t>(written));
        self->pos += written;
        // The request was covered by the buffer alone, so neither the lock nor raw is needed.
        if (written == len) {
            KvBuffer_Release(&view);
            return KvLong_FromSsize_t(written);
        }
    }
    if (!bufferedEnterLock(self)) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    if (self->writable) {
        KvObject *r = bufferedFlushAndRewind(self);
        if (!r) goto done;
        Kv_DECREF(r);
    }
    bufferedResetRead(self);
    // The window is gone, so refill will write from offset 0; pos has to start there too for the
    // copies below.
    self->pos = 0;
    for (Kv_ssize_t remaining = len - written; remaining > 0; remaining = len - written) {
        Kv_ssize_t n;
        // Example with a buffer of 8192 and 10000 wanted: the first read goes directly to the
        // destination; if it brings 4000, the remaining 6000 go through the buffer.
        if (remaining > self->buffer_size) {
            n = rawRead(self, dst + written, remaining);
            if (n > 0) written += n;
        } else if (one && written > 0) {
            break;
        } else {
            n = refill(self);
            if (n > 0) {
                Kv_ssize_t take = n < remaining ? n : remaining;
                memcpy(dst + written, self->buffer + self->pos, static_cast<size_t>(take));
                self->pos += take;
                written += take;
            }
        }
        // Bytes already copied are reported as a count, even when raw has nothing more for now.
        // None is returned only if nothing was copied.
        if (n == 0 || (n == -2 && written > 0)) break;
        if (n == -2) {
            result = Kv_NewRef(Kv_None);
            goto done;
        }
        if (n == -1) {
            giveBackTaken(self, dst, written);
            goto done;
        }
        if (one) break;
    }
    result = KvLong_FromSsize_t(written);
done:
    bufferedLeaveLock(self);
    KvBuffer_Release(&view);
    return result;
}

KvObject *bufReadinto(KvObject *op, KvObject *buffer) noexcept { return readintoCommon(op, buffer, false); }
KvObject *bufReadinto1(KvObject *op, KvObject *buffer) noexcept { return readintoCommon(op, buffer, true); }

// Looks for the newline in the read-ahead without the lock, then collects refill after refill
// until a newline, the limit or the end. A limit of -1 means none. The result may lack a newline
// at the limit or at the end of the stream.
KvObject *readLine(BufferedObject *self, Kv_ssize_t limit) noexcept {
    if (!checkClosed(self, "readline of closed file")) return nullptr;
    int64_t n = bufferedReadAhead(self);
    if (limit >= 0 && n > limit) n = limit;
    const char *start = self->buffer ? self->buffer + self->pos : nullptr;
    if (n > 0) {
        const char *nl = static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(n)));
        if (nl) return copyAhead(self, nl - start + 1);
    }
    // True when the limit cuts the line inside the read-ahead, and for a limit of 0, which gives
    // empty bytes. A limit of -1 cannot match, as n is not negative.
    if (n == limit) return copyAhead(self, n);
    if (!bufferedEnterLock(self)) return nullptr;
    KvBytesWriter *writer = KvBytesWriter_Create(0);
    KvObject *result = nullptr;
    if (!writer) goto done;
    if (n > 0) {
        if (KvBytesWriter_WriteBytes(writer, start, n) < 0) goto fail;
        self->pos += n;
        if (limit >= 0) limit -= n;
    }
    if (self->writable) {
        KvObject *r = bufferedFlushAndRewind(self);
        if (!r) goto fail;
        Kv_DECREF(r);
    }
    bufferedResetRead(self);
    for (;;) {
        Kv_ssize_t got = refill(self);
        if (got == -1) {
            giveBackTaken(self, static_cast<const char *>(KvBytesWriter_GetData(writer)), KvBytesWriter_GetSize(writer));
            goto fail;
        }
        if (got <= 0) break;
        // Bytes past the limit are hidden from the search but stay in the buffer. With limit 10
        // and 4 bytes ahead, 6 remain; a refill of 100 is looked at up to 6, pos becomes 6 and 94
        // bytes stay for the next call.
        if (limit >= 0 && got > limit) got = limit;
        const char *nl = static_cast<const char *>(memchr(self->buffer, '\n', static_cast<size_t>(got)));
        if (nl) {
            Kv_ssize_t upto = nl - self->buffer + 1;
            if (KvBytesWriter_WriteBytes(writer, self->buffer, upto) < 0) goto fail;
            self->pos = upto;
            break;
        }
        if (KvBytesWriter_WriteBytes(writer, self->buffer, got) < 0) goto fail;
        if (got == limit) {
            self->pos = got;
            break;
        }
        // The whole refill was used up, so the window is dropped and the next refill starts at the
        // front instead of running out of room.
        bufferedResetRead(self);
        if (limit >= 0) limit -= got;
    }
    result = KvBytesWriter_Finish(writer);
    goto done;
fail:
    KvBytesWriter_Discard(writer);
done:
    bufferedLeaveLock(self);
    return result;
}

KvObject *bufReadline(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BufferedObject *self = asBuf(op);
    if (!checkPositional("readline", nargs, 0, 1)) return nullptr;
    if (!bufferedCheckInit(self)) return nullptr;
    Kv_ssize_t limit = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &limit)) return nullptr;
    return readLine(self, limit);
}

KvObject *bufIternext(KvObject *op) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    KvIOModuleState *st = stateOf(op);
    if (!st) return nullptr;
    KvObject *line;
    // The exact types go straight to readLine. A subclass may override `readline`, so it is called
    // as a method, and its result is checked before it is treated as bytes.
    if (KV_TYPE(op) == st->BufferedReader || KV_TYPE(op) == st->BufferedRandom) {
        line = readLine(self, -1);
    } else {
        line = KvObject_CallMethod(op, "readline", nullptr);
        if (line && !KvBytes_Check(line)) {
            KvErr_Format(KvExc_OSError, "readline() should have returned a bytes object, not '%.200s'",
                         KV_TYPE(line)->tp_name);
            Kv_DECREF(line);
            return nullptr;
        }
    }
    // An empty line means the end of the stream. Returning null without an exception set is how an
    // iterator says it is finished.
    if (line && KvBytes_GET_SIZE(line) == 0) {
        Kv_DECREF(line);
        return nullptr;
    }
    return line;
}

/* ---- shared methods ---- */

KvObject *bufSeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BufferedObject *self = asBuf(op);
    if (!checkPositional("seek", nargs, 1, 2)) return nullptr;
    if (!bufferedCheckInit(self)) return nullptr;
    int whence = 0;
    if (nargs == 2) {
        whence = KvLong_AsInt(args[1]);
        if (whence == -1 && KvErr_Occurred()) return nullptr;
    }
    if (whence < 0 || whence > 2) {
        KvErr_Format(KvExc_ValueError, "whence value %d unsupported", whence);
        return nullptr;
    }
    if (!checkClosed(self, "seek of closed file")) return nullptr;
    KvIOModuleState *st = stateOf(op);
    if (!st || !_KvIOBase_CheckSeekable(st, self->raw, Kv_True)) return nullptr;
    int64_t target = KvNumber_AsFileOffset(args[0]);
    if (target == -1 && KvErr_Occurred()) return nullptr;
    // A target within the read-ahead is reached by moving pos alone, without lock or raw seek.
    // Seeking from the end (whence 2) is left out because the end is known only to raw.
    if (whence != 2 && self->readable) {
        int64_t current = self->abs_pos;
        int64_t avail = bufferedReadAhead(self);
        if (avail > 0) {
            // Turns an absolute target into a distance from the visible position. With abs_pos,
            // raw_pos and read_end all 8192 and pos 100, that position is 100; seek(5000) gives
            // offset 4900, within the 8092 available. pos becomes 5000 and the result is 8192 -
            // 8092 + 4900 = 5000.
            int64_t offset = whence == 0 ? target - (current - bufferedRawOffset(self)) : target;
            // The move may go back as far as the start of the buffer and forward up to the end of
            // the read-ahead.
            if (offset >= -self->pos && offset <= avail) {
                self->pos += offset;
                int64_t r = current - avail + offset;
                return KvLong_FromLongLong(r < 0 ? 0 : r);
            }
        }
    }
    if (!bufferedEnterLock(self)) return nullptr;
    KvObject *result = nullptr;
    // Pending bytes belong to the old position and must go out before raw moves.
    if (self->writable) {
        KvObject *r = _KvBufferedWriter_WriteBack(op);
        if (!r) goto done;
        Kv_DECREF(r);
    }
    // raw stands ahead of the visible position, so a relative move must be reduced by that
    // distance. With 3996 unread bytes, seek(10, 1) becomes a raw seek of -3986.
    if (whence == 1) target -= bufferedRawOffset(self);
    {
        int64_t n = bufferedRawSeek(self, target, whence);
        if (n < 0) goto done;
        // raw no longer corresponds to any place in the buffer. The -1 makes bufferedRawOffset
        // return 0 until a refill or write sets raw_pos again.
        self->raw_pos = -1;
        result = KvLong_FromLongLong(n);
        if (result && self->readable) bufferedResetRead(self);
    }
done:
    bufferedLeaveLock(self);
    return result;
}

// Asks raw for its position and subtracts the raw offset: raw at 4096 with 3996 unread bytes gives
// 100. A result below 0 is reported as 0.
KvObject *bufTell(KvObject *op, KvObject *) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    int64_t pos = bufferedRawTell(self);
    if (pos == -1) return nullptr;
    pos -= bufferedRawOffset(self);
    return KvLong_FromLongLong(pos < 0 ? 0 : pos);
}

KvObject *bufTruncate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    BufferedObject *self = asBuf(op);
    if (!checkPositional("truncate", nargs, 0, 1)) return nullptr;
    if (!bufferedCheckInit(self)) return nullptr;
    if (!checkClosed(self, "truncate of closed file")) return nullptr;
    if (!self->writable) return raiseUnsupported(stateOf(op), "truncate");
    if (!bufferedEnterLock(self)) return nullptr;
    // raw must stand at the visible position before it is called, since a truncate with None cuts
    // at the current position.
    KvObject *result = bufferedFlushAndRewind(self);
    if (result) {
        Kv_DECREF(result);
        result = KvObject_CallMethod(self->raw, "truncate", "O", nargs ? args[0] : Kv_None);
        // Refreshes abs_pos after the change. A raw stream that cannot tell is tolerated, as the
        // truncation itself succeeded.
        if (result && bufferedRawTell(self) < 0) KvErr_Clear();
    }
    bufferedLeaveLock(self);
    return result;
}

// Passes the warning down to raw with `source` as the object to name. An error on the way is
// dropped, because this runs while the stream is being finalised.
KvObject *bufDeallocWarn(KvObject *op, KvObject *source) noexcept {
    BufferedObject *self = asBuf(op);
    if (self->ok > 0 && self->raw) {
        KvObject *r = KvObject_CallMethod(self->raw, "_dealloc_warn", "O", source);
        if (r) Kv_DECREF(r);
        else KvErr_Clear();
    }
    Kv_RETURN_NONE;
}

// Flushes, closes raw and frees the buffer, in that order, and does nothing on a stream that is
// already closed. raw is closed even if the flush failed.
KvObject *bufClose(KvObject *op, KvObject *) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    if (!bufferedEnterLock(self)) return nullptr;
    int closed = bufferedIsClosed(self);
    if (closed != 0) {
        bufferedLeaveLock(self);
        if (closed < 0) return nullptr;
        Kv_RETURN_NONE;
    }
    if (self->finalizing) {
        KvObject *r = bufDeallocWarn(op, op);
        Kv_XDECREF(r);
    }
    // The flush is called as a method and may need this same lock; held here, it would be reported
    // as a re-entrant call. The lock is taken again for the closing itself.
    bufferedLeaveLock(self);
    int flushFailed = _KvFile_CallFlush(op) < 0;
    // The flush error is set aside so that raw's close can run without an exception pending, and
    // is raised again afterwards.
    KvObject *exc = flushFailed ? KvErr_GetRaisedException() : nullptr;
    if (!bufferedEnterLock(self)) {
        Kv_XDECREF(exc);
        return nullptr;
    }
    KvObject *res = KvObject_CallMethod(self->raw, "close", nullptr);
    if (self->buffer) {
        KvMem_Free(self->buffer);
        self->buffer = nullptr;
    }
    // Before any return: a read-ahead left standing would let the lock-free read paths copy
    // from the freed buffer, also when the flush failed.
    self->read_end = 0;
    self->pos = 0;
    // If only the flush failed, its error is raised and the result of close is dropped. If both
    // failed, the two exceptions are chained so that neither is lost.
    if (exc) {
        if (res) {
            Kv_DECREF(res);
            KvErr_SetRaisedException(exc);
        } else {
            _KvErr_ChainExceptions1(exc);
        }
        bufferedLeaveLock(self);
        return nullptr;
    }
    bufferedLeaveLock(self);
    return res;
}

KvObject *bufDetach(KvObject *op, KvObject *) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    if (self->owner == currentThreadId()) {
        // The operation holding the lock still needs raw.
        KvErr_Format(KvExc_RuntimeError, "reentrant call inside %R", op);
        return nullptr;
    }
    // A failed flush returns before anything changes, so the stream stays attached and the data
    // can be flushed again.
    if (_KvFile_CallFlush(op) < 0) return nullptr;
    // The slot's reference passes to the caller. With ok at 0 and detached at 1, later calls raise
    // the "detached" message from bufferedCheckInit.
    KvObject *raw = takeInner(&self->raw);
    self->detached = 1;
    self->ok = 0;
    return raw;
}

// Asks raw without taking the lock, as none of the buffer's fields are used.
KvObject *forward(KvObject *op, const char *method) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    return KvObject_CallMethod(self->raw, method, nullptr);
}

KvObject *bufSeekable(KvObject *op, KvObject *) noexcept { return forward(op, "seekable"); }
KvObject *bufReadable(KvObject *op, KvObject *) noexcept { return forward(op, "readable"); }
KvObject *bufWritable(KvObject *op, KvObject *) noexcept { return forward(op, "writable"); }
KvObject *bufFileno(KvObject *op, KvObject *) noexcept { return forward(op, "fileno"); }
KvObject *bufIsatty(KvObject *op, KvObject *) noexcept { return forward(op, "isatty"); }
// Used only in the reader's table: a reader holds no pending writes, so the call goes directly to
// raw.
KvObject *bufReaderFlush(KvObject *op, KvObject *) noexcept { return forward(op, "flush"); }

KvObject *bufSizeof(KvObject *op, KvObject *) noexcept {
    BufferedObject *self = asBuf(op);
    Kv_ssize_t n = KV_TYPE(op)->tp_basicsize;
    // The buffer is a separate allocation, and buffer_size may have grown in keepAhead, so the
    // current size is added.
    if (self->buffer) n += self->buffer_size;
    return KvLong_FromSsize_t(n);
}

KvObject *rawAttribute(KvObject *op, const char *name) noexcept {
    BufferedObject *self = asBuf(op);
    if (!bufferedCheckInit(self)) return nullptr;
    return KvObject_GetAttrString(self->raw, name);
}

KvObject *bufClosedGet(KvObject *op, void *) noexcept { return rawAttribute(op, "closed"); }
KvObject *bufNameGet(KvObject *op, void *) noexcept { return rawAttribute(op, "name"); }
KvObject *bufModeGet(KvObject *op, void *) noexcept { return rawAttribute(op, "mode"); }

KvObject *bufRepr(KvObject *op) noexcept {
    const char *type = KV_TYPE(op)->tp_name;
    KvObject *name = nullptr;
    if (KvObject_GetOptionalAttrString(op, "name", &name) < 0) {
        // A ValueError, as bufferedCheckInit raises for a detached or uninitialised stream, still
        // allows a plain repr. Other errors are passed on.
        if (!KvErr_ExceptionMatches(KvExc_ValueError)) return nullptr;
        KvErr_Clear();  // a detached stream has no name to show
        name = nullptr;
    }
    if (!name) return KvUnicode_FromFormat("<%s>", type);
    KvObject *r = nullptr;
    // The name's own repr could lead back to this stream. A positive status means its repr is
    // already under way, which is turned into an error instead of endless recursion; a negative
    // one leaves r null.
    int status = Kv_ReprEnter(op);
    if (status == 0) {
        r = KvUnicode_FromFormat("<%s name=%R>", type, name);
        Kv_ReprLeave(op);
    } else if (status > 0) {
        KvErr_Format(KvExc_RuntimeError, "reentrant call inside %s.__repr__", type);
    }
    Kv_DECREF(name);
    return r;
}

// Visits the references the object owns, its type included, as instances of heap types hold one to
// their type.
int bufTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asBuf(op)->raw);
    Kv_VISIT(asBuf(op)->dict);
    return 0;
}

int bufClear(KvObject *op) noexcept {
    BufferedObject *self = asBuf(op);
    // Switched off before raw goes, so that code run by dropping the references gets an error
    // instead of a null raw.
    self->ok = 0;
    setInner(&self->raw, nullptr);
    Kv_CLEAR(self->dict);
    return 0;
}

void bufDealloc(KvObject *op) noexcept {
    BufferedObject *self = asBuf(op);
    // Set before finalising, so that a close run from there reaches the warning branch in
    // bufClose.
    self->finalizing = 1;
    // A negative result stops the teardown here, while every field is still intact.
    if (_KvIOBase_Finalize(op) < 0) return;
    KvTypeObject *tp = KV_TYPE(op);
    // Taken from the collector before any field is dismantled, so it cannot traverse a
    // half-cleared object.
    KvObject_GC_UnTrack(op);
    self->ok = 0;
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    if (self->buffer) {
        KvMem_Free(self->buffer);
        self->buffer = nullptr;
    }
    if (self->lock) {
        pthread_mutex_destroy(mutexOf(self));
        KvMem_RawFree(self->lock);
        self->lock = nullptr;
    }
    setInner(&self->raw, nullptr);
    Kv_CLEAR(self->dict);
    tp->tp_free(op);
    // The instance's reference to its type goes last, through the saved pointer, because tp_free
    // is still needed after the fields are cleared and `op` is gone by now.
    Kv_DECREF(tp);
}

int readerInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"raw", "buffer_size", nullptr};
    KvObject *raw;
    Kv_ssize_t size = KV_IO_DEFAULT_BUFFER_SIZE;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|n:BufferedReader", kwlist, &raw, &size)) return -1;
    KvIOModuleState *st = stateOf(op);
    if (!st) return -1;
    // Passing the exact type lets bufferedInitCommon enable the descriptor shortcut for plain
    // readers and withhold it from subclasses.
    return bufferedInitCommon(asBuf(op), raw, size, true, false, st->BufferedReader);
}

}  // namespace

// Declared outside the unnamed namespace so that they have external linkage; the slot tables below
// take their addresses.
int bufferedWriterInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept;
int bufferedRandomInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept;

namespace {

// The three tables list their methods in one shared order (a class leaves out what it lacks),
// so that the attribute order of each class reads the same way.
#define KV_BUF_HEAD_METHODS(flushFn)                                                           \
    {"detach", KV_CFUNC(bufDetach), METH_ZEROARGS, nullptr},                                    \
        {"flush", KV_CFUNC(flushFn), METH_ZEROARGS, nullptr},                                   \
        {"close", KV_CFUNC(bufClose), METH_ZEROARGS, nullptr},                                  \
        {"seekable", KV_CFUNC(bufSeekable), METH_ZEROARGS, nullptr},                            \
        {"fileno", KV_CFUNC(bufFileno), METH_ZEROARGS, nullptr},                                \
        {"isatty", KV_CFUNC(bufIsatty), METH_ZEROARGS, nullptr}

#define KV_BUF_DEALLOC_WARN_METHOD {"_dealloc_warn", KV_CFUNC(bufDeallocWarn), METH_ONEARG, nullptr}

#define KV_BUF_READ_METHODS                                                                    \
    {"read", KV_CFUNC(bufRead), METH_VECTOR, nullptr}, {"peek", KV_CFUNC(bufPeek), METH_VECTOR, nullptr}, \
        {"read1", KV_CFUNC(bufRead1), METH_VECTOR, nullptr},                                    \
        {"readinto", KV_CFUNC(bufReadinto), METH_ONEARG, nullptr},                              \
        {"readinto1", KV_CFUNC(bufReadinto1), METH_ONEARG, nullptr},                            \
        {"readline", KV_CFUNC(bufReadline), METH_VECTOR, nullptr}

#define KV_BUF_TAIL_METHODS                                                                    \
    {"seek", KV_CFUNC(bufSeek), METH_VECTOR, nullptr}, {"tell", KV_CFUNC(bufTell), METH_ZEROARGS, nullptr}, \
        {"truncate", KV_CFUNC(bufTruncate), METH_VECTOR, nullptr},                              \
        {"__sizeof__", KV_CFUNC(bufSizeof), METH_ZEROARGS, nullptr},                            \
        {"__getstate__", KV_CFUNC(_KvIOBase_GetStateRefusal), METH_ZEROARGS, nullptr}

KvMethodEntry readerMethods[] = {
    KV_BUF_HEAD_METHODS(bufReaderFlush),
    {"readable", KV_CFUNC(bufReadable), METH_ZEROARGS, nullptr},
    KV_BUF_DEALLOC_WARN_METHOD,
    KV_BUF_READ_METHODS,
    KV_BUF_TAIL_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// Here flush is bufferedFlush, which deals with this stream's own pending bytes, unlike the
// forwarding version in the reader's table.
KvMethodEntry writerMethods[] = {
    KV_BUF_HEAD_METHODS(bufferedFlush),
    {"writable", KV_CFUNC(bufWritable), METH_ZEROARGS, nullptr},
    KV_BUF_DEALLOC_WARN_METHOD,
    {"write", KV_CFUNC(bufferedWrite), METH_ONEARG, nullptr},
    KV_BUF_TAIL_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry randomMethods[] = {
    KV_BUF_HEAD_METHODS(bufferedFlush),
    {"readable", KV_CFUNC(bufReadable), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(bufWritable), METH_ZEROARGS, nullptr},
    KV_BUF_DEALLOC_WARN_METHOD,
    KV_BUF_READ_METHODS,
    {"write", KV_CFUNC(bufferedWrite), METH_ONEARG, nullptr},
    KV_BUF_TAIL_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// raw is read-only because replacing it from outside would bypass setInner and the cached
// fast_closed_checks. The two offset entries tell the type machinery where the weak reference list
// and the dict live in the instance.
KvMemberEntry bufMembers[] = {
    {"raw", Kv_T_OBJREF, offsetof(BufferedObject, raw), Kv_READONLY, nullptr},
    {"_finalizing", Kv_T_BOOLBYTE, offsetof(BufferedObject, finalizing), 0, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(BufferedObject, weakreflist), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(BufferedObject, dict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry bufGetset[] = {
    {"closed", bufClosedGet, nullptr, nullptr, nullptr},
    {"name", bufNameGet, nullptr, nullptr, nullptr},
    {"mode", bufModeGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry readerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_init, reinterpret_cast<void *>(readerInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(bufDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(bufTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(bufClear)},
    {Kv_tp_repr, reinterpret_cast<void *>(bufRepr)},
    {Kv_tp_iternext, reinterpret_cast<void *>(bufIternext)},
    {Kv_tp_methods, readerMethods},
    {Kv_tp_members, bufMembers},
    {Kv_tp_getset, bufGetset},
    {0, nullptr},
};

// Has no iternext slot, as a stream that only writes has no lines to give.
KvSlotEntry writerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_init, reinterpret_cast<void *>(bufferedWriterInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(bufDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(bufTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(bufClear)},
    {Kv_tp_repr, reinterpret_cast<void *>(bufRepr)},
    {Kv_tp_methods, writerMethods},
    {Kv_tp_members, bufMembers},
    {Kv_tp_getset, bufGetset},
    {0, nullptr},
};

KvSlotEntry randomSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_init, reinterpret_cast<void *>(bufferedRandomInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(bufDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(bufTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(bufClear)},
    {Kv_tp_repr, reinterpret_cast<void *>(bufRepr)},
    {Kv_tp_iternext, reinterpret_cast<void *>(bufIternext)},
    {Kv_tp_methods, randomMethods},
    {Kv_tp_members, bufMembers},
    {Kv_tp_getset, bufGetset},
    {0, nullptr},
};

// HAVE_GC requires the traverse and clear slots that all three tables supply. BASETYPE allows
// subclasses, which is why several places above test for the exact type.
constexpr uint32_t kBufferedFlags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                    Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_FINALIZE;

}  // namespace

// Recognises a buffered stream by its deallocator, which the three types share, and so needs no
// module state. A subclass may have a deallocator of its own, hence the walk up the chain of
// bases.
bool isBuffered(KvObject *op) noexcept {
    for (KvTypeObject *t = KV_TYPE(op); t != nullptr; t = t->tp_base)
        if (t->tp_dealloc == bufDealloc) return true;
    return false;
}

// The three specs share one instance layout and the same flags; they differ in name and slots,
// which is what lets the functions above serve each of them.
KvType_Spec bufferedReaderSpec = {"_io.BufferedReader", static_cast<int32_t>(sizeof(BufferedObject)), 0,
                                  kBufferedFlags, readerSlots};
KvType_Spec bufferedWriterSpec = {"_io.BufferedWriter", static_cast<int32_t>(sizeof(BufferedObject)), 0,
                                  kBufferedFlags, writerSlots};
KvType_Spec bufferedRandomSpec = {"_io.BufferedRandom", static_cast<int32_t>(sizeof(BufferedObject)), 0,
                                  kBufferedFlags, randomSlots};

}  // namespace kv::io
