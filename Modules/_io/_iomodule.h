// Modules/_io/_iomodule.h: what the stream classes of the `_io` module share privately:
// instance layouts, type specs, argument helpers and the buffer window.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include "Kavrel.h"
#include "internal/fileutils.h"
#include "internal/io.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::io {

struct IOBaseObject {
    KvObject ob_base;
    KvObject *dict;
    KvObject *weakreflist;
};

struct FileIOObject {
    KvObject ob_base;
    int fd;
    unsigned created : 1;
    unsigned readable : 1;
    unsigned writable : 1;
    unsigned appending : 1;
    signed seekable : 2;  // -1 not yet known
    unsigned truncate : 1;
    unsigned closefd : 1;
    char finalizing;
    KvStatRecord *stat_at_open;
    KvObject *weakreflist;
    KvObject *dict;
    int closers;  // layers above that close this stream (see setInner)
};

/// The kernel's id of the calling thread: what the buffered lock names as its owner and what
/// the shutdown checks against the threads parked for good. Not cached: a forked child's
/// thread has a new one.
inline uint32_t currentThreadId() noexcept { return static_cast<uint32_t>(syscall(SYS_gettid)); }

/// The queues of waiting writes and flush turns are short lists linked through `next`, kept
/// in arrival order: a node goes at the end and leaves from wherever it stands.
template <class Node>
void appendToQueue(Node **head, Node *node) noexcept {
    node->next = nullptr;
    while (*head) head = &(*head)->next;
    *head = node;
}
template <class Node>
void removeFromQueue(Node **head, Node *node) noexcept {
    for (; *head; head = &(*head)->next) {
        if (*head == node) {
            *head = node->next;
            return;
        }
    }
}

// A write that waits for a buffered stream's lock, kept on its thread's stack while it waits.
// At shutdown its thread may never get to run again (parked for good, or stuck behind a holder
// that is): the thread that finalises writes it in its place, so that what was written before
// the exit began still comes out.
struct WaitingWrite {
    WaitingWrite *next;
    const char *data;
    Kv_ssize_t len;
    uint32_t thread;  // gettid of the writer
};

struct BufferedObject {
    KvObject ob_base;
    KvObject *raw;
    int ok;
    int detached;
    int readable;
    int writable;
    char finalizing;
    int fast_closed_checks;
    int64_t abs_pos;
    char *buffer;
    int64_t pos;
    int64_t raw_pos;
    int64_t read_end;
    int64_t write_pos;
    int64_t write_end;
    void *lock;  // a host mutex (raw allocator)
    uint32_t owner;
    uint32_t lock_waiters;  // threads waiting for the lock without the interpreter lock
    int64_t buffer_size;
    int64_t buffer_mask;
    KvObject *dict;
    KvObject *weakreflist;
    int closers;  // layers above that close this stream (see setInner)
    // Set while a raw write of [write_pos, write_end) is under way: a thread that takes the
    // lock over from a holder parked for good counts that write as done.
    char writing_back;
    WaitingWrite *waiting_writes;  // in the order the writers began to wait
};

struct RWPairObject {
    KvObject ob_base;
    KvObject *reader;
    KvObject *writer;
    KvObject *dict;
    KvObject *weakreflist;
};

extern KvType_Spec ioBaseSpec, rawIOBaseSpec, bufferedIOBaseSpec, fileIOSpec, bufferedReaderSpec,
    bufferedWriterSpec, bufferedRandomSpec, bufferedRWPairSpec, bufferWindowSpec, bytesIOSpec, bytesIOBufferSpec,
    newlineDecoderSpec, winConsoleIOSpec;

/// The module state reached from an object's type (TypeError when it has none).
KvIOModuleState *stateOf(KvObject *self) noexcept;
/// Raises the module's UnsupportedOperation with `message`; returns null.
KvObject *raiseUnsupported(KvIOModuleState *st, const char *message) noexcept;

/// "%.200s expected %s%zd argument%s, got %zd" for positional counts outside [min, max].
bool checkPositional(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept;
/// An int or None (-1) size argument; TypeError otherwise.
bool sizeOrNone(KvObject *arg, Kv_ssize_t *out) noexcept;
/// TypeError "%.200s() %.200s must be %.50s, not %.50s".
void badArgument(const char *fname, const char *what, const char *expected, KvObject *arg) noexcept;
/// A path argument (str, bytes or path-like) as a NUL-free wide string (KvMem_Free); null
/// with TypeError or ValueError.
Kv_wchar *widePath(KvObject *file) noexcept;

/// A window over caller-owned memory offering the buffer protocol (writable or not). It
/// stands for a memory view that owns nothing; releaseWindow() empties it so that a stream
/// which kept it can no longer reach the memory.
KvObject *newWindow(KvIOModuleState *st, void *data, Kv_ssize_t len, bool writable) noexcept;
void releaseWindow(KvObject *window) noexcept;

/// A buffered stream closes its raw stream, and a text wrapper its buffer, after flushing
/// into them. While such a layer holds a FileIO or buffered stream, that stream's finaliser
/// leaves the closing to the layer: the collector finalises the objects of a garbage cycle
/// in no set order, and a raw file closed first would lose what the layers above still hold.
/// setInner stores a new reference to `inner` (may be null) in *slot and drops the old one;
/// takeInner empties *slot and returns its reference.
void setInner(KvObject **slot, KvObject *inner) noexcept;
KvObject *takeInner(KvObject **slot) noexcept;
/// Instances of these types (or of their subclasses)?
bool isFileIO(KvObject *op) noexcept;
bool isBuffered(KvObject *op) noexcept;
/// Gives bytes that reads of `raw` returned and that a failing read cannot hand on back to
/// raw's descriptor, ahead of what it reads next; false when raw is not a plain FileIO or
/// they could not all be kept. Any raised exception stands.
bool rawGiveBack(KvObject *raw, const char *data, Kv_ssize_t n) noexcept;
/// Kv_None (borrowed) when no argument, positional or keyword, was passed; else null with
/// TypeError `message`. Methods that name only themselves in that error use it.
KvObject *refuseArguments(const char *message, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
/// Is `method` the `readall` that `_io._RawIOBase` gives its subclasses (bound to anything)?
bool isBaseRawReadall(KvObject *method) noexcept;

/// The `close` of `_io._IOBase` (flush, then mark closed); FileIO and others call it.
KvObject *iobaseClose(KvObject *self, KvObject *unused) noexcept;

/// Is the buffered object closed? 1, 0 or -1.
int bufferedIsClosed(BufferedObject *self) noexcept;

/// Buffered-object plumbing shared by the read and write sides.
/// Takes the lock; false with the error set. `request`, when given, is the caller's write,
/// published while it waits. At shutdown the writes of other threads that will never run
/// again are written first, under the lock; their failure fails the call.
bool bufferedEnterLock(BufferedObject *self, WaitingWrite *request = nullptr) noexcept;
void bufferedLeaveLock(BufferedObject *self) noexcept;
/// With the lock held at shutdown: writes the waiting writes of other threads, parked holders
/// first; false with the error set when one fails (the ones after it stay waiting).
bool bufferedCarryStranded(BufferedObject *self) noexcept;
bool bufferedCheckInit(BufferedObject *self) noexcept;
int64_t bufferedRawOffset(BufferedObject *self) noexcept;
bool bufferedValidRead(BufferedObject *self) noexcept;
bool bufferedValidWrite(BufferedObject *self) noexcept;
int64_t bufferedReadAhead(BufferedObject *self) noexcept;
void bufferedAdjustPosition(BufferedObject *self, int64_t pos) noexcept;
void bufferedResetRead(BufferedObject *self) noexcept;
void bufferedResetWrite(BufferedObject *self) noexcept;
int64_t bufferedRawSeek(BufferedObject *self, int64_t target, int whence) noexcept;
int64_t bufferedRawTell(BufferedObject *self) noexcept;
KvObject *bufferedFlushAndRewind(BufferedObject *self) noexcept;
bool bufferedInitBuffer(BufferedObject *self) noexcept;
int64_t bufferedFastClosedFd(BufferedObject *self) noexcept;
/// Initialises a buffered object over raw; `reader`/`writer` select the checks.
int bufferedInitCommon(BufferedObject *self, KvObject *raw, Kv_ssize_t buffer_size, bool readable,
                       bool writable, KvTypeObject *exactType) noexcept;
KvObject *bufferedWrite(KvObject *self, KvObject *arg) noexcept;
KvObject *bufferedFlush(KvObject *self, KvObject *unused) noexcept;
/// The tail an in-memory stream's __setstate__ shares: the position item (an int, not
/// negative; `posError` formats the type error with the type name) into *pos, and the dict
/// item (None or a dict; `dictOrdinal` names it in the message) merged into *dict. 0 or -1.
int restorePositionAndDict(KvObject *posItem, const char *posError, KvObject *dictItem,
                           const char *dictOrdinal, Kv_ssize_t *pos, KvObject **dict) noexcept;

}  // namespace kv::io
