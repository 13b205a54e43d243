// Modules/_sqlite3/sqlite_blob.cpp: the Blob type: incremental reading and writing of one
// BLOB value through SQLite's BLOB handle, as a fixed-size file and as a mutable byte
// sequence. The connection keeps weak references to its Blobs so that closing it closes them.
#include "sqlite_internal.h"

#include <climits>
#include <cstring>
#include <vector>

namespace kv::sqlite {
namespace {

Blob *asBlob(KvObject *op) noexcept { return reinterpret_cast<Blob *>(op); }

// Tests the connection and the calling thread before the handle, so a closed connection is
// reported as such and not as a closed blob. Callers that touch the handle directly run this
// first.
bool checkBlob(Blob *self) noexcept {
    if (!checkConnection(self->connection) || !checkThread(self->connection)) return false;
    if (!self->blob) {
        KvErr_SetString(self->connection->state->ProgrammingError, "Cannot operate on a closed blob.");
        return false;
    }
    return true;
}

// Repeats the handle test for readAt and writeAt once they hold the connection lock: another
// thread may have closed the blob after checkBlob passed.
bool blobStillOpen(Blob *self) noexcept {
    if (self->blob) return true;
    KvErr_SetString(self->connection->state->ProgrammingError, "Cannot operate on a closed blob.");
    return false;
}

// Holds the connection lock for the whole SQLite call. The interpreter lock is released meanwhile,
// so the connection lock is what keeps blobCloseHandle from closing the handle during the read.
bool readAt(Blob *self, void *buf, int n, int offset) noexcept {
    ConnLock lock(self->connection);
    if (!blobStillOpen(self)) return false;
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_blob_read(self->blob, buf, n, offset);
    Kv_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        raiseFromCode(self->connection->state, rc);
        return false;
    }
    return true;
}

// Rejects data that would run past the end, since a BLOB handle cannot change the value's size.
// With 10 bytes and offset 8, two bytes fit and three raise ValueError.
bool writeAt(Blob *self, const void *buf, Kv_ssize_t n, int offset) noexcept {
    ConnLock lock(self->connection);
    if (!blobStillOpen(self)) return false;
    // Subtracting the offset avoids the overflow that adding it to n could cause. Passing this
    // test also proves that n fits the int cast below.
    if (n > sqlite3_blob_bytes(self->blob) - offset) {
        KvErr_SetString(KvExc_ValueError, "data longer than blob length");
        return false;
    }
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_blob_write(self->blob, buf, static_cast<int>(n), offset);
    Kv_END_ALLOW_THREADS
    if (rc != SQLITE_OK) {
        raiseFromCode(self->connection->state, rc);
        return false;
    }
    return true;
}

// Allocates the bytes object first and reads straight into its buffer; if the read fails, Ref
// drops the unfinished object.
KvObject *readBytes(Blob *self, int n, int offset) noexcept {
    Ref out{KvBytes_FromStringAndSize(nullptr, n)};
    if (!out || !readAt(self, KvBytes_AS_STRING(out.get()), n, offset)) return nullptr;
    return out.release();
}

// Drops only the connection and leaves the handle open, which is why blobCloseHandle has a branch
// for a null connection.
int blobClear(KvObject *op) noexcept {
    Kv_CLEAR(asBlob(op)->connection);
    return 0;
}

// Visits the two references a Blob owns, its heap type and its connection, matching what
// blobDealloc gives back.
int blobTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asBlob(op)->connection);
    return 0;
}

// The handle is closed while the connection is still referenced, because closing takes that
// connection's lock. blobClear must therefore come after it, and the type is released last, once
// tp_free has run.
void blobDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    blobCloseHandle(asBlob(op));
    if (asBlob(op)->weakreflist) KvObject_ClearWeakRefs(op);
    blobClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Does not ask for an open handle, so closing a blob twice succeeds. The connection must still be
// open and the thread the right one.
KvObject *blobClose(KvObject *op, KvObject *) noexcept {
    Blob *self = asBlob(op);
    if (!checkConnection(self->connection) || !checkThread(self->connection)) return nullptr;
    blobCloseHandle(self);
    Kv_RETURN_NONE;
}

KvObject *blobRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Blob *self = asBlob(op);
    if (!_KvArg_CheckPositional("read", nargs, 0, 1)) return nullptr;
    int length = -1;
    if (nargs > 0 && !intArg(args[0], &length)) return nullptr;
    if (!checkBlob(self)) return nullptr;
    // The offset stays between 0 and the size, so this is never negative.
    int available = sqlite3_blob_bytes(self->blob) - self->offset;
    // A negative length means everything that is left, and a longer one is cut. With 10 bytes and
    // offset 7, both read() and read(50) return 3 bytes.
    if (length < 0 || length > available) length = available;
    if (length == 0) return KvBytes_FromStringAndSize(nullptr, 0);
    KvObject *out = readBytes(self, length, self->offset);
    // The position moves only after a successful read, so a failed one can be repeated from the
    // same place.
    if (out) self->offset += length;
    return out;
}

// Writes at the current position and advances past the data. A write that does not fit is refused
// whole, and the position stays.
KvObject *blobWrite(KvObject *op, KvObject *data) noexcept {
    Blob *self = asBlob(op);
    KvBufferView view;
    if (KvObject_GetBuffer(data, &view, KvBUF_SIMPLE) < 0) return nullptr;
    // The blob is checked after the buffer has been obtained, so whatever the exporter did to the
    // blob is seen here.
    bool ok = checkBlob(self) && writeAt(self, view.data, view.byte_len, self->offset);
    if (ok) self->offset += static_cast<int32_t>(view.byte_len);
    // Reached on success and failure alike, since the view must be released in both cases.
    KvBuffer_Release(&view);
    if (!ok) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *blobSeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Blob *self = asBlob(op);
    if (!_KvArg_CheckPositional("seek", nargs, 1, 2)) return nullptr;
    int offset, origin = 0;
    if (!intArg(args[0], &offset)) return nullptr;
    if (nargs > 1 && !intArg(args[1], &origin)) return nullptr;
    // Comes after the arguments are converted, so the size below is read from a handle just found
    // open.
    if (!checkBlob(self)) return nullptr;
    int size = sqlite3_blob_bytes(self->blob);
    switch (origin) {
    case 0:
        break;
    case 1:
        // The current position is never negative, so the subtraction cannot overflow, and adding
        // it to a negative offset cannot underflow. The same holds for the size in the next case.
        if (offset > INT_MAX - self->offset) goto overflow;
        offset += self->offset;
        break;
    case 2:
        if (offset > INT_MAX - size) goto overflow;
        offset += size;
        break;
    default:
        KvErr_SetString(KvExc_ValueError, "'origin' should be os.SEEK_SET, os.SEEK_CUR, or os.SEEK_END");
        return nullptr;
    }
    // A position equal to the size is allowed; reading there gives empty bytes. With 10 bytes,
    // seek(-3, 2) moves to 7, seek(10) is accepted and seek(11) raises ValueError.
    if (offset < 0 || offset > size) {
        KvErr_SetString(KvExc_ValueError, "offset out of blob range");
        return nullptr;
    }
    self->offset = offset;
    Kv_RETURN_NONE;
overflow:
    KvErr_SetString(KvExc_OverflowError, "seek offset results in overflow");
    return nullptr;
}

KvObject *blobTell(KvObject *op, KvObject *) noexcept {
    if (!checkBlob(asBlob(op))) return nullptr;
    return KvLong_FromLong(asBlob(op)->offset);
}

KvObject *blobEnter(KvObject *op, KvObject *) noexcept {
    if (!checkBlob(asBlob(op))) return nullptr;
    return Kv_NEWREF(op);
}

// Unlike blobClose, this requires an open blob, so a with block that closed its blob itself gets
// ProgrammingError on leaving. Returning False lets an exception from the block carry on.
KvObject *blobExit(KvObject *op, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("__exit__", nargs, 3, 3)) return nullptr;
    if (!checkBlob(asBlob(op))) return nullptr;
    blobCloseHandle(asBlob(op));
    Kv_RETURN_FALSE;
}

// Returns the size of the whole value whatever the current position; -1 reports a failure with the
// exception set.
Kv_ssize_t blobLength(KvObject *op) noexcept {
    if (!checkBlob(asBlob(op))) return -1;
    return sqlite3_blob_bytes(asBlob(op)->blob);
}

/// Resolves an index against the size; -1 with IndexError set when out of range.
Kv_ssize_t resolveIndex(Blob *self, KvObject *item) noexcept {
    Kv_ssize_t i = KvNumber_AsSsize_t(item, KvExc_IndexError);
    // -1 is also a valid index, so only a pending exception marks it as a failure.
    if (i == -1 && KvErr_Occurred()) return -1;
    Kv_ssize_t size = sqlite3_blob_bytes(self->blob);
    // Negative indices count from the end: with 10 bytes, -1 becomes 9, while -11 becomes -1 and
    // is rejected.
    if (i < 0) i += size;
    if (i < 0 || i >= size) {
        KvErr_SetString(KvExc_IndexError, "Blob index out of range");
        return -1;
    }
    return i;
}

// Reads by index or slice without using or moving the current position. An index gives an int from
// 0 to 255 and a slice gives bytes.
KvObject *blobSubscript(KvObject *op, KvObject *item) noexcept {
    Blob *self = asBlob(op);
    if (!checkBlob(self)) return nullptr;
    if (KvIndex_Check(item)) {
        Kv_ssize_t i = resolveIndex(self, item);
        if (i < 0) return nullptr;
        unsigned char byte;
        if (!readAt(self, &byte, 1, static_cast<int>(i))) return nullptr;
        return KvLong_FromLong(byte);
    }
    if (KvSlice_Check(item)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
        Kv_ssize_t count = KvSlice_AdjustIndices(sqlite3_blob_bytes(self->blob), &start, &stop, step);
        if (count <= 0) return KvBytes_FromStringAndSize(nullptr, 0);
        // A contiguous slice needs no rearranging, so it is read directly into the result.
        if (step == 1) return readBytes(self, static_cast<int>(count), static_cast<int>(start));
        // For other steps, the range from the lowest to the highest selected byte is read in one
        // call and picked apart in memory. With 10 bytes, blob[8:1:-3] selects 8, 5 and 2: count
        // is 3 and span is 3 * 2 + 1 = 7.
        Kv_ssize_t span = (step > 0 ? step : -step) * (count - 1) + 1;
        // With a negative step the last selected index is the lowest: 8 - 3 * 2 = 2 in that
        // example.
        Kv_ssize_t low = step > 0 ? start : start + step * (count - 1);
        Ref raw{readBytes(self, static_cast<int>(span), static_cast<int>(low))};
        if (!raw) return nullptr;
        Ref out{KvBytes_FromStringAndSize(nullptr, count)};
        if (!out) return nullptr;
        const char *src = KvBytes_AS_STRING(raw.get());
        char *dst = KvBytes_AS_STRING(out.get());
        // Positions are relative to low, so the example copies from 6, 3 and 0, which keeps the
        // slice's own order.
        for (Kv_ssize_t k = 0, pos = start - low; k < count; k++, pos += step) dst[k] = src[pos];
        return out.release();
    }
    KvErr_SetString(KvExc_TypeError, "Blob indices must be integers");
    return nullptr;
}

// Stores one byte or a slice of unchanged length, independently of the current position. A null
// value is a deletion request, refused because the size is fixed.
int blobAssSubscript(KvObject *op, KvObject *item, KvObject *value) noexcept {
    Blob *self = asBlob(op);
    if (!checkBlob(self)) return -1;
    if (KvIndex_Check(item)) {
        if (!value) {
            KvErr_SetString(KvExc_TypeError, "Blob doesn't support item deletion");
            return -1;
        }
        if (!KvLong_Check(value)) {
            KvErr_Format(KvExc_TypeError, "'%s' object cannot be interpreted as an integer", KV_TYPE(value)->tp_name);
            return -1;
        }
        Kv_ssize_t i = resolveIndex(self, item);
        if (i < 0) return -1;
        Kv_long v = KvLong_AsLong(value);
        // An integer too large to convert leaves v at -1, so dropping the overflow error makes the
        // range test below report it as ValueError, just like 256 or -1.
        if (v == -1 && KvErr_Occurred()) KvErr_Clear();
        if (v < 0 || v > 255) {
            KvErr_SetString(KvExc_ValueError, "byte must be in range(0, 256)");
            return -1;
        }
        unsigned char byte = static_cast<unsigned char>(v);
        return writeAt(self, &byte, 1, static_cast<int>(i)) ? 0 : -1;
    }
    if (KvSlice_Check(item)) {
        if (!value) {
            KvErr_SetString(KvExc_TypeError, "Blob doesn't support slice deletion");
            return -1;
        }
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(item, &start, &stop, &step) < 0) return -1;
        Kv_ssize_t count = KvSlice_AdjustIndices(sqlite3_blob_bytes(self->blob), &start, &stop, step);
        KvBufferView view;
        if (KvObject_GetBuffer(value, &view, KvBUF_SIMPLE) < 0) return -1;
        int rc = -1;
        // The lengths must match exactly, because an assignment cannot grow or shrink the value.
        // An empty slice thus accepts only empty data, and then nothing is written.
        if (view.byte_len != count) {
            KvErr_SetString(KvExc_IndexError, "Blob slice assignment is wrong size");
        } else if (count == 0) {
            rc = 0;
        } else if (step == 1) {
            rc = writeAt(self, view.data, count, static_cast<int>(start)) ? 0 : -1;
        } else {
            // A stepped assignment reads the enclosing range, replaces the selected bytes and
            // writes the range back. For blob[1:8:3] the indices are 1, 4 and 7, so 7 bytes are
            // read from 1 and positions 0, 3 and 6 replaced.
            Kv_ssize_t span = (step > 0 ? step : -step) * (count - 1) + 1;
            Kv_ssize_t low = step > 0 ? start : start + step * (count - 1);
            auto *tmp = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(span)));
            if (!tmp) {
                KvErr_NoMemory();
            } else {
                // The bytes between the selected ones have to be loaded first, since the write
                // below covers them too.
                if (readAt(self, tmp, static_cast<int>(span), static_cast<int>(low))) {
                    const char *src = static_cast<const char *>(view.data);
                    for (Kv_ssize_t k = 0, pos = start - low; k < count; k++, pos += step) tmp[pos] = src[k];
                    rc = writeAt(self, tmp, span, static_cast<int>(low)) ? 0 : -1;
                }
                KvMem_Free(tmp);
            }
        }
        KvBuffer_Release(&view);
        return rc;
    }
    KvErr_SetString(KvExc_TypeError, "Blob indices must be integers");
    return -1;
}

KvMethodEntry blobMethods[] = {
    {"close", KV_CFUNC(blobClose), METH_ZEROARGS, "close($self, /)\n--\n\nClose the blob."},
    {"read", KV_CFUNC(blobRead), METH_VECTOR, "read($self, length=-1, /)\n--\n\nRead data at the current offset "
                                              "position."},
    {"write", KV_CFUNC(blobWrite), METH_ONEARG, "write($self, data, /)\n--\n\nWrite data at the current offset "
                                                "position."},
    {"seek", KV_CFUNC(blobSeek), METH_VECTOR, "seek($self, offset, origin=0, /)\n--\n\nSet the current access "
                                              "position to offset."},
    {"tell", KV_CFUNC(blobTell), METH_ZEROARGS, "tell($self, /)\n--\n\nReturn the current access position for the "
                                                "blob."},
    {"__enter__", KV_CFUNC(blobEnter), METH_ZEROARGS, "__enter__($self, /)\n--\n\nBlob context manager enter."},
    {"__exit__", KV_CFUNC(blobExit), METH_VECTOR, "__exit__($self, type, val, tb, /)\n--\n\nBlob context manager "
                                                  "exit."},
    {nullptr, nullptr, 0, nullptr},
};

// Tells the type where the weak reference list lives, which the weak reference taken in
// connBlobOpen depends on.
KvMemberEntry blobMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(Blob, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry blobSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(blobDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(blobTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(blobClear)},
    {Kv_tp_methods, blobMethods},
    {Kv_tp_members, blobMembers},
    {Kv_mp_length, reinterpret_cast<void *>(blobLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(blobSubscript)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(blobAssSubscript)},
    {0, nullptr},
};

// The three unnamed entries, table, column and row id, can be given by position only.
const char *const kBlobOpenKeywords[] = {"", "", "", "readonly", "name", nullptr};
_KvArg_Parser blobOpenParser = {nullptr, kBlobOpenKeywords, "blobopen", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

/// Drops the dead weak references once the list has doubled since the last sweep, so a
/// connection that opens many BLOBs in turn keeps a list as long as the live ones.
int pruneBlobList(Connection *conn) noexcept {
    KvObject *list = conn->blobs;
    Kv_ssize_t n = KvList_GET_SIZE(list);
    // n & (n - 1) is zero just for powers of two, so a sweep happens at 8, 16, 32 and so on, and
    // the other calls cost almost nothing. If 5 of 8 references are dead, 3 remain and the next
    // sweep comes at 8 again.
    if (n < 8 || (n & (n - 1)) != 0) return 0;
    Ref kept{KvList_New(0)};
    if (!kept) return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *ref = KvList_GET_ITEM(list, i);
        KvObject *obj;
        int alive = KvWeakref_GetRef(ref, &obj);
        if (alive < 0) return -1;
        if (alive) {
            // A live result comes with a reference to the Blob, needed only for the test; the list
            // must go on holding it weakly.
            Kv_DECREF(obj);
            if (KvList_Append(kept.get(), ref) < 0) return -1;
        }
    }
    // Replaces the contents in place, so the connection keeps the same list object.
    return KvList_SetSlice(list, 0, n, kept.get());
}

}  // namespace

// Blobs cannot be constructed by calling the type; connBlobOpen allocates them and fills in the
// connection and handle.
KvType_Spec blobSpec = {"sqlite3.Blob", static_cast<int32_t>(sizeof(Blob)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                        blobSlots};

namespace {

void closeHandleNow(Blob *self) noexcept {
    sqlite3_blob *handle = self->blob;
    if (!handle) return;
    // Cleared before the interpreter lock is released, so a thread that runs during the close sees
    // a closed blob and cannot close the handle again.
    self->blob = nullptr;
    Kv_BEGIN_ALLOW_THREADS
    sqlite3_blob_close(handle);
    Kv_END_ALLOW_THREADS
}

}  // namespace

void blobCloseHandle(Blob *self) noexcept {
    if (!self->blob) return;
    // The cycle collector may have dropped the connection already: nothing else can reach
    // the handle then.
    if (!self->connection) return closeHandleNow(self);
    ConnLock lock(self->connection);
    closeHandleNow(self);  // rereads the handle: another thread may have closed it meanwhile
}

// Converts the arguments, opens the handle under the connection lock, wraps it in a Blob and
// registers a weak reference with the connection. Until the Blob holds the handle, error paths
// must close it by hand.
KvObject *connBlobOpen(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    auto *conn = reinterpret_cast<Connection *>(op);
    KvObject *argv[5];
    if (!unpackArgs(&blobOpenParser, args, nargs, nullptr, kwnames, 3, 3, 0, argv, 5)) return nullptr;
    const char *table = textArg(argv[0], "blobopen", "argument 1");
    if (!table) return nullptr;
    const char *column = textArg(argv[1], "blobopen", "argument 2");
    if (!column) return nullptr;
    if (!KvLong_Check(argv[2])) {
        KvErr_SetString(KvExc_TypeError, "expected 'int'");
        return nullptr;
    }
    long long rowid = KvLong_AsLongLong(argv[2]);
    // -1 is a legal row id, so the pending exception decides. Only an overflow gets the SQLite
    // wording; other errors pass unchanged.
    if (rowid == -1 && KvErr_Occurred()) {
        if (KvErr_ExceptionMatches(KvExc_OverflowError))
            KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to SQLite INTEGER");
        return nullptr;
    }
    int readonly = 0;
    // An omitted readonly leaves its slot null and the blob writable.
    if (argv[3] && (readonly = KvObject_IsTrue(argv[3])) < 0) return nullptr;
    const char *name = "main";
    if (argv[4] && !(name = textArg(argv[4], "blobopen", "argument 'name'"))) return nullptr;
    // Comes after the conversions, because testing the truth of readonly can run code that changes
    // the connection.
    if (!checkUsable(conn)) return nullptr;
    ConnLock lock(conn);
    if (!lock.open()) return nullptr;
    sqlite3_blob *handle = nullptr;
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = sqlite3_blob_open(conn->db, name, table, column, rowid, readonly ? 0 : 1, &handle);
    Kv_END_ALLOW_THREADS
    if (rc == SQLITE_MISUSE) {
        raiseFromCode(conn->state, rc);
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        raiseFromDb(conn->state, conn->db);
        return nullptr;
    }
    KvTypeObject *type = conn->state->BlobType;
    auto *self = reinterpret_cast<Blob *>(type->tp_alloc(type, 0));
    if (!self) {
        Kv_BEGIN_ALLOW_THREADS
        sqlite3_blob_close(handle);
        Kv_END_ALLOW_THREADS
        return nullptr;
    }
    self->connection = reinterpret_cast<Connection *>(Kv_NEWREF(op));
    // From here on the Blob owns the handle, and dropping the Blob closes it through blobDealloc.
    self->blob = handle;
    self->offset = 0;
    KvObject *blob = reinterpret_cast<KvObject *>(self);
    // A strong reference in the list would keep the blob alive as long as its connection; the weak
    // one still lets the connection find it.
    Ref weak{KvWeakref_NewRef(blob, nullptr)};
    if (!weak || KvList_Append(conn->blobs, weak.get()) < 0 || pruneBlobList(conn) < 0) {
        Kv_DECREF(blob);
        return nullptr;
    }
    return blob;
}

}  // namespace kv::sqlite
