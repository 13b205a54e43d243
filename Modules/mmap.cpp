// Modules/mmap.cpp: the `mmap` module, a file or paging-file memory seen as a mutable
// byte sequence with a file position.
//
// Every access to the view's bytes runs inside the fault guard of the Windows layer: the
// file behind a view may shrink under it (another process truncates it) and its pages
// then fault; the guard turns that into OSError and the object stays usable. Searches
// take only faults inside the view, so a bad needle buffer is not blamed on the map.

#include "Kavrel.h"
#include "internal/bytes.h"
#include "internal/fileutils.h"
#include "structmember.h"
#include "winapi.h"
#include "winapi_handles.h"
#include "winapi_mapping.h"

#include <cstring>

namespace kv {
namespace {


// These numbers are what callers pass as access and what mmapExec publishes, and mmapRepr uses
// them as indexes into its table of names, so they have to stay in step. Default and write behave
// alike: both map read-write and both allow resize().
constexpr int kAccessDefault = 0, kAccessRead = 1, kAccessWrite = 2, kAccessCopy = 3;

// State of one map. A null mappingHandle is what marks it closed, whether by close() or by a
// resize() that could not build a new mapping. ob_base has to stay first, because the object
// pointer is cast straight to this struct.
struct MmapObject {
    KvObject ob_base;
    // Start of the view, which corresponds to byte `offset` of the file rather than to its first
    // byte. Null once the map is closed, so it is to be used after a check, not before.
    char *data;
    // Length of the view. The mapping behind it is created with offset + size bytes.
    int64_t size;
    // File position. seek() keeps it within 0 and size, but a resize() to a smaller size leaves it
    // alone, so it can lie past the end and users of it have to allow for that.
    int64_t pos;
    int64_t offset;
    // Number of buffers handed out and not yet released. While it is above zero, close() and
    // resize() refuse, since the buffers point straight into the view.
    int64_t exportCount;
    HANDLE mappingHandle;
    // The map's own duplicate of the caller's handle, or INVALID_HANDLE_VALUE for paging-file
    // memory and for maps made with trackfd=False.
    HANDLE fileHandle;
    // Owned copy of the tag name, or null. It is kept for the life of the object because resize()
    // has to create the new mapping under the same name.
    Kv_wchar *tagname;
    // Head of the weak reference list, whose place in the struct is told to the type through
    // mmapMembers.
    KvObject *weakrefList;
    int32_t access;
    // Tells the two reasons for having no file handle apart: false means the caller asked for none
    // to be kept, so size() and resize() refuse.
    bool trackfd;
};

MmapObject *self(KvObject *o) noexcept { return reinterpret_cast<MmapObject *>(o); }

bool closedCheck(MmapObject *m) noexcept {
    // Tests the mapping handle, not data, because resize() can drop the mapping and fail before
    // the view pointer is cleared.
    if (m->mappingHandle == nullptr) {
        KvErr_SetString(KvExc_ValueError, "mmap closed or invalid");
        return false;
    }
    return true;
}

bool writableCheck(MmapObject *m) noexcept {
    // Copy-on-write maps pass: their changes are allowed and stay private to the process.
    if (m->access == kAccessRead) {
        KvErr_SetString(KvExc_TypeError, "mmap can't modify a readonly memory map.");
        return false;
    }
    return true;
}

// Callers that return an object pass this result straight on as their failure value, while bool
// callers ignore it and return false. The code has to be fetched before other calls can overwrite
// the last error.
KvObject *winError(DWORD code) noexcept {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, static_cast<int>(code), nullptr, nullptr);
}

// The view lost pages to a file that shrank under it, found by a consumer of the map's
// buffer: zero pages stand in for them now, which are not the file's, so every access to
// the data fails from then on with the in-page error a guarded access to a vanished page
// gives, and so do flush() and close(), since what was written to those pages is lost.
bool viewCheck(MmapObject *m) noexcept {
    // The closed test comes first because a closed map has a null data pointer and so no view to
    // ask about.
    if (!closedCheck(m)) return false;
    if (win::ViewLostPages(m->data)) {
        winError(ERROR_SWAPERROR);
        return false;
    }
    return true;
}

// Whether what was written through the map may not reach the file: its view lost pages,
// or the file now ends before the view does (another process cut it, which drops whatever
// was written to the pages past its new end, touched since or not). Within the runtime a
// file is never made shorter than a view of it, so neither happens otherwise. A map made
// with a tag name in use maps that name's mapping, which need not be of its own file.
bool lostPages(MmapObject *m) noexcept {
    if (!m->data) return false;
    if (win::ViewLostPages(m->data)) return true;
    int64_t fileSize = 0;
    // A map without a file handle, or whose file size cannot be read, counts as not lost. With
    // offset 65536 and size 4096 the view ends at 69632, so a file cut to 68000 bytes is reported,
    // provided that the view really maps that file.
    return m->fileHandle != INVALID_HANDLE_VALUE && win::GetFileSizeEx(m->fileHandle, &fileSize) &&
           fileSize < m->offset + m->size && win::ViewMapsFile(m->data, m->fileHandle);
}

// ---- guarded memory operations ----

// Runs op inside the guard; false with OSError set when a fault was caught.
template <typename Op>
bool guarded(Op &&op, MmapObject *viewOnly = nullptr) noexcept {
    // The guard takes a plain function and a context pointer. A lambda without captures converts
    // to the former, and op travels by address as the latter, which is enough because op outlives
    // the call.
    auto trampoline = [](void *ctx) noexcept { (*static_cast<Op *>(ctx))(); };
    win::GuardedFault fault{};
    // With viewOnly the guard is given the bounds of that map's view, and without it a null
    // address and zero length, which set no such limit. Copies use the second form because their
    // other side may be a caller's buffer or another map.
    DWORD code = viewOnly ? win::RunFaultGuarded(trampoline, &op, viewOnly->data, static_cast<size_t>(viewOnly->size),
                                                 &fault)
                          : win::RunFaultGuarded(trampoline, &op, nullptr, 0, &fault);
    // Zero means op ran to its end. After a fault op has stopped partway, so whatever it was
    // writing may be partly changed.
    if (code == 0) return true;
    // A page that could not be brought in is the in-page error of a vanished file page.
    winError(code == EXCEPTION_IN_PAGE_ERROR ? ERROR_SWAPERROR : ERROR_NOACCESS);
    return false;
}

// A failed copy can leave the first part of dst already written, so callers discard dst or, when
// dst is the view, report the error without moving the position.
bool safeCopy(void *dst, const void *src, size_t n) noexcept {
    return guarded([&]() noexcept { memcpy(dst, src, n); });
}

KvObject *bytesFromView(const char *start, Kv_ssize_t n) noexcept {
    // One byte is read into a local first, so the bytes object is made from finished data and a
    // fault leaves nothing to release.
    if (n == 1) {
        unsigned char byte = 0;
        if (!safeCopy(&byte, start, 1)) return nullptr;
        return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(&byte), 1);
    }
    // A null source asks for an object with room for n bytes, which is then filled in place. That
    // is allowed because nobody else holds it yet, and a fault drops it before it can be seen half
    // filled.
    KvObject *out = KvBytes_FromStringAndSize(nullptr, n);
    if (!out) return nullptr;
    if (!safeCopy(KvBytes_AS_STRING(out), start, static_cast<size_t>(n))) {
        Kv_DECREF(out);
        return nullptr;
    }
    return out;
}

// With size 10 and pos 8 this gives 2. If the map is then resized to 5, pos is still 8 and the
// result is 0 rather than -3.
int64_t remaining(MmapObject *m) noexcept { return m->pos >= m->size ? 0 : m->size - m->pos; }

// Accepts whatever converts through the index protocol, so floats are refused. The conversion can
// run the argument's own code, which may close or resize the map. Callers therefore convert first
// and check the map afterwards.
bool int64Arg(KvObject *v, int64_t *out) noexcept {
    KvObject *i = _KvNumber_Index(v);
    if (!i) return false;
    long long value = KvLong_AsLongLong(i);
    Kv_DECREF(i);
    // -1 is a valid number, so it counts as failure only with an exception pending. *out is left
    // untouched in that case.
    if (value == -1 && KvErr_Occurred()) return false;
    *out = value;
    return true;
}

bool countArgs(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    return _KvArg_CheckPositional(name, nargs, min, max) != 0;
}

bool simpleBuffer(KvObject *o, KvBufferView *view) noexcept {
    if (KvObject_GetBuffer(o, view, KvBUF_SIMPLE) != 0) {
        // The exporter's own error is replaced by one uniform TypeError. On success the caller
        // owes a KvBuffer_Release, which is why the users of this helper leave through a single
        // exit after it.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(o)->tp_name);
        return false;
    }
    return true;
}

// ---- methods ----

void releaseView(char *data, HANDLE mapping, HANDLE file) noexcept {
    // Takes plain values instead of the object, so it can run without the interpreter lock after
    // the fields have been cleared. Missing pieces, null or INVALID_HANDLE_VALUE, are skipped,
    // which lets it serve half-built and closed maps too.
    if (data) win::UnmapViewOfFile(data);
    if (mapping) win::CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) win::CloseFileHandle(file);
}

KvObject *mmapClose(KvObject *o, KvObject *) noexcept {
    MmapObject *m = self(o);
    // Unmapping would leave the exported buffers pointing at nothing. On a map closed earlier the
    // count is zero and the handles are empty, so a second close() does nothing and returns None.
    if (m->exportCount > 0) {
        KvErr_SetString(KvExc_BufferError, "cannot close exported pointers exist");
        return nullptr;
    }
    char *data = m->data;
    HANDLE mapping = m->mappingHandle, file = m->fileHandle;
    // Asked before the view goes: writes made to pages that stood in for vanished ones
    // never reached the file, and closing is the last chance to say so.
    bool lost = lostPages(m);
    // The fields are emptied before the interpreter lock is released, so another thread that runs
    // meanwhile finds a closed map and cannot use the view or release the handles again.
    m->data = nullptr;
    m->mappingHandle = nullptr;
    m->fileHandle = INVALID_HANDLE_VALUE;
    KvThreadState *save = KvEval_SaveThread();
    releaseView(data, mapping, file);
    // Taking the lock back may change the thread's last error, so the value left by the release is
    // saved here and put back afterwards.
    DWORD err = win::GetLastError();
    KvEval_RestoreThread(save);
    win::SetLastError(err);
    if (lost) return winError(ERROR_SWAPERROR);   // closed all the same
    Kv_RETURN_NONE;
}

KvObject *mmapReadByte(KvObject *o, KvObject *) noexcept {
    MmapObject *m = self(o);
    if (!viewCheck(m)) return nullptr;
    // Reading at the end is an error here, while read() and readline() return empty bytes. A
    // position past the end after a shrinking resize() is caught by the same test.
    if (m->pos >= m->size) {
        KvErr_SetString(KvExc_ValueError, "read byte out of range");
        return nullptr;
    }
    unsigned char byte = 0;
    if (!safeCopy(&byte, m->data + m->pos, 1)) return nullptr;
    // Moves only after the copy succeeded, so a fault leaves the position where it was.
    m->pos++;
    return KvLong_FromLong(byte);
}

KvObject *mmapReadline(KvObject *o, KvObject *) noexcept {
    MmapObject *m = self(o);
    if (!viewCheck(m)) return nullptr;
    int64_t left = remaining(m);
    if (left == 0) return KvBytes_FromStringAndSize("", 0);
    const char *start = m->data + m->pos;
    const void *eol = nullptr;
    // The search for the newline touches file pages just as a copy does, so it needs the guard as
    // well.
    if (!guarded([&]() noexcept { eol = memchr(start, '\n', static_cast<size_t>(left)); })) return nullptr;
    // The newline belongs to the line. On "ab\ncd" from position 0 the newline is at 2, so n is 3
    // and the result is "ab\n". The next call finds none and takes the 2 bytes that are left.
    int64_t n = eol ? static_cast<const char *>(eol) - start + 1 : left;
    KvObject *r = bytesFromView(start, n);
    if (r) m->pos += n;
    return r;
}

KvObject *mmapRead(KvObject *o, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    MmapObject *m = self(o);
    if (!countArgs("read", nargs, 0, 1)) return nullptr;
    // -1 stands for everything up to the end. A None argument leaves it in place, and the clamp
    // below treats other negative counts the same way.
    Kv_ssize_t n = -1;
    if (nargs == 1 && !_Kv_convert_optional_to_ssize_t(args[0], &n)) return nullptr;
    // Checked after the argument is converted, because that conversion can run code that closes
    // the map.
    if (!viewCheck(m)) return nullptr;
    int64_t left = remaining(m);
    // With size 10 and pos 7, read(5) finds 3 bytes left and returns those 3. At the end the count
    // is 0 and the result is empty bytes.
    if (n < 0 || n > left) n = left;
    KvObject *r = bytesFromView(m->data + m->pos, n);
    if (r) m->pos += n;
    return r;
}

KvObject *findCommon(KvObject *o, KvObject *const *args, Kv_ssize_t nargs, bool reverse) noexcept {
    MmapObject *m = self(o);
    if (!countArgs(reverse ? "rfind" : "find", nargs, 1, 3)) return nullptr;
    KvBufferView view;
    // The needle's buffer is held from here to the release at the bottom, so failures inside the
    // block break out instead of returning.
    if (!simpleBuffer(args[0], &view)) return nullptr;
    KvObject *result = nullptr;
    do {
        if (!viewCheck(m)) break;
        // Without arguments the search covers the current position to the end, for rfind() as
        // well. The position itself is not moved by a search.
        int64_t end = m->size, start = m->pos;
        if (nargs > 1 && args[1] != Kv_None) {
            Kv_ssize_t s;
            if (!_KvEval_SliceIndexNotNone(args[1], &s)) break;
            start = s;
            // An end given with no start is not used.
            if (nargs > 2 && args[2] != Kv_None) {
                Kv_ssize_t e;
                if (!_KvEval_SliceIndexNotNone(args[2], &e)) break;
                end = e;
            }
        }
        // Negative bounds count from the end, as in slices: with size 10 a start of -3 becomes 7.
        // One that is still negative, such as -20, is raised to 0 further down.
        if (start < 0) start += m->size;
        if (end < 0) {
            end += m->size;
            if (end < 0) end = 0;
        }
        // Uses the size as it stands after the arguments were converted, so an end taken earlier
        // cannot reach past a map that shrank in between.
        if (end > m->size) end = m->size;
        // Converting the bounds can run code that closes the map, so the first check no longer
        // vouches for data.
        if (!viewCheck(m)) break;
        int64_t s = start < 0 ? 0 : start;
        Kv_ssize_t found = -1;
        // Equality is let through so that an empty needle can still be looked for at the very end.
        // With the start beyond the end, found stays -1, the ordinary answer for no match.
        if (end >= s) {
            const char *hay = m->data + s;
            Kv_ssize_t hn = end - s;
            const char *needle = static_cast<const char *>(view.data);
            Kv_ssize_t nn = view.byte_len;
            bool ok = guarded(
                [&]() noexcept {
                    // The searches run on a pointer already advanced by s, and s is passed along
                    // so that the position returned counts from the start of the map.
                    found = reverse ? _KvBytes_ReverseFind(hay, hn, needle, nn, s)
                                    : _KvBytes_Find(hay, hn, needle, nn, s);
                },
                m);
            if (!ok) break;
        }
        result = KvLong_FromSsize_t(found);
    } while (false);
    KvBuffer_Release(&view);
    return result;
}

KvObject *mmapFind(KvObject *o, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return findCommon(o, args, nargs, false);
}

KvObject *mmapRfind(KvObject *o, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return findCommon(o, args, nargs, true);
}

KvObject *mmapWrite(KvObject *o, KvObject *arg) noexcept {
    MmapObject *m = self(o);
    KvBufferView view;
    if (!simpleBuffer(arg, &view)) return nullptr;
    KvObject *result = nullptr;
    if (viewCheck(m) && writableCheck(m)) {
        // A write goes in whole or not at all and does not grow the map. With size 10 and pos 8,
        // three bytes raise ValueError, nothing is stored and the position stays 8.
        if (m->pos > m->size || view.byte_len > m->size - m->pos) {
            KvErr_SetString(KvExc_ValueError, "data out of range");
        } else if (safeCopy(m->data + m->pos, view.data, static_cast<size_t>(view.byte_len))) {
            m->pos += view.byte_len;
            result = KvLong_FromSsize_t(view.byte_len);
        }
    }
    KvBuffer_Release(&view);
    return result;
}

KvObject *mmapWriteByte(KvObject *o, KvObject *arg) noexcept {
    MmapObject *m = self(o);
    KvObject *i = _KvNumber_Index(arg);
    if (!i) return nullptr;
    int overflow = 0;
    long long value = KvLong_AsLongLongAndOverflow(i, &overflow);
    Kv_DECREF(i);
    if (value == -1 && KvErr_Occurred()) return nullptr;
    // The range is tested in steps, for a separate message each: 2**40 does not fit a C long,
    // which has 32 bits on Windows, -1 is below the minimum and 300 above the maximum.
    if (overflow || value > INT32_MAX || value < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C long");
        return nullptr;
    }
    if (value < 0) {
        KvErr_SetString(KvExc_OverflowError, "unsigned byte integer is less than minimum");
        return nullptr;
    }
    if (value > 255) {
        KvErr_SetString(KvExc_OverflowError, "unsigned byte integer is greater than maximum");
        return nullptr;
    }
    // The number is converted before this point, so code run by the conversion cannot close the
    // map between the check and the store.
    if (!viewCheck(m) || !writableCheck(m)) return nullptr;
    if (m->pos >= m->size) {
        KvErr_SetString(KvExc_ValueError, "write byte out of range");
        return nullptr;
    }
    auto byte = static_cast<unsigned char>(value);
    if (!safeCopy(m->data + m->pos, &byte, 1)) return nullptr;
    m->pos++;
    Kv_RETURN_NONE;
}

KvObject *mmapSeek(KvObject *o, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    MmapObject *m = self(o);
    if (!countArgs("seek", nargs, 1, 2)) return nullptr;
    int64_t dist;
    if (!int64Arg(args[0], &dist)) return nullptr;
    int whence = 0;
    if (nargs > 1) {
        whence = KvLong_AsInt(args[1]);
        if (whence == -1 && KvErr_Occurred()) return nullptr;
    }
    // The closed test is enough, since moving the position touches none of the view's bytes.
    if (!closedCheck(m)) return nullptr;
    int64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = m->pos; break;
    case 2: base = m->size; break;
    default: KvErr_SetString(KvExc_ValueError, "unknown seek type"); return nullptr;
    }
    int64_t where;
    // The sum is checked for overflow before its range. A target equal to size is allowed as the
    // end position: with size 100, seek(-10, 2) gives 90 and seek(0, 2) gives 100, while seek(1,
    // 2) fails and leaves pos unchanged.
    if (__builtin_add_overflow(base, dist, &where) || where < 0 || where > m->size) {
        KvErr_SetString(KvExc_ValueError, "seek out of range");
        return nullptr;
    }
    m->pos = where;
    return KvLong_FromLongLong(where);
}

KvObject *mmapTell(KvObject *o, KvObject *) noexcept {
    MmapObject *m = self(o);
    if (!closedCheck(m)) return nullptr;
    return KvLong_FromLongLong(m->pos);
}

KvObject *mmapSeekable(KvObject *, KvObject *) noexcept { Kv_RETURN_TRUE; }

KvObject *mmapSize(KvObject *o, KvObject *) noexcept {
    MmapObject *m = self(o);
    if (!closedCheck(m)) return nullptr;
    // With a file this is the current length of the whole file, not of the view: a 4096-byte map
    // of a 1 MiB file reports 1048576. len() gives the view's length.
    if (m->fileHandle != INVALID_HANDLE_VALUE) {
        int64_t size;
        if (!win::GetFileSizeEx(m->fileHandle, &size)) return winError(win::GetLastError());
        return KvLong_FromLongLong(size);
    }
    // Without a file handle the view's length is the answer for paging-file memory, but with
    // trackfd=False there may be a file whose size cannot be asked, so an error is raised instead.
    if (!m->trackfd) {
        KvErr_SetString(KvExc_ValueError, "can't get size with trackfd=False");
        return nullptr;
    }
    return KvLong_FromLongLong(m->size);
}

KvObject *mmapMove(KvObject *o, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    MmapObject *m = self(o);
    if (!countArgs("move", nargs, 3, 3)) return nullptr;
    int64_t dest, src, count;
    if (!int64Arg(args[0], &dest) || !int64Arg(args[1], &src) || !int64Arg(args[2], &count)) return nullptr;
    if (!viewCheck(m) || !writableCheck(m)) return nullptr;
    // The limits are tested by subtraction because dest + count could overflow. The sign tests
    // come first, so the differences cannot overflow either. With size 10, dest 7 and count 4,
    // only 3 bytes are left and the move is refused.
    if (dest < 0 || src < 0 || count < 0 || m->size - dest < count || m->size - src < count) {
        KvErr_SetString(KvExc_ValueError, "source, destination, or count out of range");
        return nullptr;
    }
    char *base = m->data;
    // memmove, because the source and destination ranges may overlap. The file position plays no
    // part.
    if (!guarded([&]() noexcept { memmove(base + dest, base + src, static_cast<size_t>(count)); })) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *mmapFlush(KvObject *o, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The two empty names make offset and size positional, so flags is the one argument that can
    // be given by keyword.
    static const char *const keywords[] = {"", "", "flags", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "flush", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {};
    KvObject *const *argv = args;
    Kv_ssize_t total = nargs;
    // Up to two plain positional arguments are read straight from args. Other calls are unpacked
    // into buf, where an argument that was not given is null. That is why total becomes 3 and the
    // tests below also look at the pointer.
    if (kwnames || nargs > 2) {
        argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 2, 0, 0, buf);
        if (!argv) return nullptr;
        total = 3;
    }
    MmapObject *m = self(o);
    int64_t offset = 0, size = -1;
    if (total > 0 && argv[0] && !int64Arg(argv[0], &offset)) return nullptr;
    if (total > 1 && argv[1] && !int64Arg(argv[1], &size)) return nullptr;
    if (total > 2 && argv[2]) {
        int flags = KvLong_AsInt(argv[2]);  // accepted and not used on this platform
        if (flags == -1 && KvErr_Occurred()) return nullptr;
    }
    // A map that lost pages has nothing sound to write back, whatever its access.
    if (!viewCheck(m)) return nullptr;
    if (lostPages(m)) return winError(ERROR_SWAPERROR);
    // -1 means up to the end of the view: with size 100, flush(40) covers 60 bytes. An offset of
    // 120 makes it -20, which the range test below refuses.
    if (size == -1) size = m->size - offset;
    if (size < 0 || offset < 0 || m->size - offset < size) {
        KvErr_SetString(KvExc_ValueError, "flush values out of range");
        return nullptr;
    }
    // Neither kind has changes to carry to the file. The test stands after the range checks, so
    // bad arguments are reported for these maps too.
    if (m->access == kAccessRead || m->access == kAccessCopy) Kv_RETURN_NONE;
    // Windows takes a length of 0 to mean up to the end of the mapping, so an empty range must not
    // reach the call or it would flush more than was asked.
    if (size > 0 && !win::FlushViewOfFile(m->data + offset, static_cast<size_t>(size)))
        return winError(win::GetLastError());
    Kv_RETURN_NONE;
}

KvObject *mmapResize(KvObject *o, KvObject *arg) noexcept {
    MmapObject *m = self(o);
    int64_t newSize;
    if (!int64Arg(arg, &newSize)) return nullptr;
    if (!closedCheck(m)) return nullptr;
    // A resize replaces the view, which would leave exported buffers pointing at memory that has
    // been unmapped.
    if (m->exportCount > 0) {
        KvErr_SetString(KvExc_BufferError, "mmap can't resize with extant buffers exported.");
        return nullptr;
    }
    // Such a map has no file handle, and creating a mapping without one would give paging-file
    // memory in place of the file's contents.
    if (!m->trackfd) {
        KvErr_SetString(KvExc_ValueError, "mmap can't resize with trackfd=False.");
        return nullptr;
    }
    if (m->access != kAccessWrite && m->access != kAccessDefault) {
        KvErr_SetString(KvExc_TypeError, "mmap can't resize a readonly or copy-on-write memory map.");
        return nullptr;
    }
    // Written as a subtraction so that the test itself cannot overflow. It guarantees that offset
    // + newSize fits when the mapping size is computed.
    if (newSize < 0 || INT64_MAX - newSize < m->offset) {
        KvErr_SetString(KvExc_ValueError, "new size out of range");
        return nullptr;
    }
    char *oldData = m->data;
    // The map's own handle is given up before the name is looked up, so that a mapping found under
    // the name belongs to another holder. From here until a new handle is stored the object counts
    // as closed, which is also its state if a later step fails.
    win::CloseHandle(m->mappingHandle);
    m->mappingHandle = nullptr;
    if (m->tagname) {
        HANDLE other = win::OpenFileMappingW(FILE_MAP_WRITE, 0, m->tagname);
        if (other) {
            // Another handle, here or in another process, keeps the name: its memory cannot
            // change size under that holder, and the map goes on with its view and this handle.
            m->mappingHandle = other;
            return winError(ERROR_USER_MAPPED_FILE);
        }
    }
    DWORD error = 0, fileError = 0;
    int64_t mappingSize = m->offset + newSize;
    if (m->fileHandle != INVALID_HANDLE_VALUE) {
        // Windows refuses to cut a file while a view of it is mapped, so the view goes before the
        // length changes. Paging-file memory has no file to hold its contents, so its old view
        // stays mapped until they have been copied.
        if (!win::UnmapViewOfFile(oldData)) return winError(win::GetLastError());
        m->data = nullptr;
        oldData = nullptr;
        // If the length cannot be set, the old size is mapped again so that the object stays
        // usable, and the error is kept to be raised at the end.
        if (!win::SetFileLengthByHandle(m->fileHandle, mappingSize)) {
            fileError = win::GetLastError();
            newSize = m->size;
            mappingSize = m->offset + m->size;
        }
    }
    // The size is passed as two 32-bit halves: 0x100002000 goes in as 1 and 0x2000. For
    // paging-file memory the file handle is INVALID_HANDLE_VALUE, which is how Windows is asked
    // for it.
    m->mappingHandle = win::CreateFileMappingW(m->fileHandle, nullptr, PAGE_READWRITE,
                                               static_cast<DWORD>(static_cast<uint64_t>(mappingSize) >> 32),
                                               static_cast<DWORD>(mappingSize), m->tagname);
    error = win::GetLastError();
    // Windows returns a valid handle together with this code when the name is already taken. That
    // mapping keeps the size its creator gave it, so the handle is dropped and the map ends up
    // closed.
    if (error == ERROR_ALREADY_EXISTS) {
        win::CloseHandle(m->mappingHandle);
        m->mappingHandle = nullptr;
    } else if (m->mappingHandle) {
        // A successful call may leave an older value as the last error, so it is cleared to keep
        // it from being raised below.
        error = 0;
        char *fresh = static_cast<char *>(win::MapViewOfFile(m->mappingHandle, FILE_MAP_WRITE,
                                                              static_cast<DWORD>(static_cast<uint64_t>(m->offset) >> 32),
                                                              static_cast<DWORD>(m->offset), static_cast<size_t>(newSize)));
        if (fresh) {
            // Still set for paging-file memory alone, where the contents have to be carried over
            // by hand.
            if (oldData) {
                // Copies what fits both sizes: going from 100 to 40 bytes or from 40 to 100 takes
                // 40 either way. In the larger map the rest is zeros, as new paging-file memory
                // starts out.
                int64_t keep = m->size < newSize ? m->size : newSize;
                if (!safeCopy(fresh, oldData, static_cast<size_t>(keep))) KvErr_Clear();
                if (!win::UnmapViewOfFile(oldData)) error = win::GetLastError();
            }
            // data and size change together, after the new view exists. pos is not adjusted, so
            // after a shrink it can lie past the end.
            m->data = fresh;
            m->size = newSize;
        } else {
            error = win::GetLastError();
            win::CloseHandle(m->mappingHandle);
            m->mappingHandle = nullptr;
        }
    }
    if (!m->mappingHandle && oldData) {
        // The old view of paging-file memory has no mapping left to belong to.
        win::UnmapViewOfFile(oldData);
        m->data = nullptr;
    }
    // An error from mapping goes first because it describes the state the object is left in. With
    // fileError alone the map is open again at its old size.
    if (error) return winError(error);
    if (fileError) return winError(fileError);
    Kv_RETURN_NONE;
}

KvObject *mmapSetName(KvObject *, KvObject *arg) noexcept {
    // The argument is checked in full although the call ends in NotImplementedError, so a wrong
    // type or an embedded null gets its own exception.
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("set_name", "argument", "str", arg);
        return nullptr;
    }
    Kv_ssize_t len;
    const char *text = KvUnicode_AsUTF8AndSize(arg, &len);
    if (!text) return nullptr;
    // strlen stops at the first null: "a\0b" measures 1 against a length of 3.
    if (strlen(text) != static_cast<size_t>(len)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    KvErr_SetString(KvExc_NotImplementedError, "Annotation of mmap is not supported on this platform");
    return nullptr;
}

KvObject *mmapEnter(KvObject *o, KvObject *) noexcept {
    if (!closedCheck(self(o))) return nullptr;
    // The with statement gets the map itself, as a new reference of its own.
    return Kv_NewRef(o);
}

KvObject *mmapExit(KvObject *o, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!countArgs("__exit__", nargs, 3, 3)) return nullptr;
    // The exception details are ignored. On success the result is None, which is not true, so an
    // exception raised in the with block carries on.
    return mmapClose(o, nullptr);
}

KvObject *mmapSizeof(KvObject *o, KvObject *) noexcept {
    MmapObject *m = self(o);
    size_t n = static_cast<size_t>(KV_TYPE(o)->tp_basicsize);
    if (m->tagname) {
        size_t units = 0;
        while (m->tagname[units]) ++units;
        // Counts the terminating null and two bytes a unit, so the tag "abc" adds 8. The mapped
        // memory is not included.
        n += (units + 1) * 2;
    }
    return KvLong_FromSize_t(n);
}

KvObject *mmapClosedGet(KvObject *o, void *) noexcept { return KvBool_FromLong(self(o)->mappingHandle == nullptr); }

// ---- slots ----

KvObject *mmapRepr(KvObject *o) noexcept {
    MmapObject *m = self(o);
    const char *name = KV_TYPE(o)->tp_name;
    if (!m->mappingHandle) return KvUnicode_FromFormat("<%s closed=True>", name);
    static const char *const modes[] = {"ACCESS_DEFAULT", "ACCESS_READ", "ACCESS_WRITE", "ACCESS_COPY"};
    // The value 3 and whatever lies outside 0 to 2 use the last name, so the index cannot leave
    // the table.
    const char *mode = m->access >= 0 && m->access <= 2 ? modes[m->access] : modes[3];
    return KvUnicode_FromFormat("<%s closed=False, access=%s, length=%zd, pos=%zd, offset=%lld>", name, mode,
                                static_cast<Kv_ssize_t>(m->size), static_cast<Kv_ssize_t>(m->pos),
                                static_cast<long long>(m->offset));
}

Kv_ssize_t mmapLength(KvObject *o) noexcept {
    MmapObject *m = self(o);
    if (!closedCheck(m)) return -1;
    return m->size;
}

// The sequence form of indexing gives a bytes object of length one, while mmapSubscript gives an
// int for the same position.
KvObject *mmapItem(KvObject *o, Kv_ssize_t i) noexcept {
    MmapObject *m = self(o);
    if (!viewCheck(m)) return nullptr;
    if (i < 0 || i >= m->size) {
        KvErr_SetString(KvExc_IndexError, "mmap index out of range");
        return nullptr;
    }
    return bytesFromView(m->data + i, 1);
}

int mmapAssItem(KvObject *o, Kv_ssize_t i, KvObject *v) noexcept {
    MmapObject *m = self(o);
    if (!viewCheck(m)) return -1;
    if (i < 0 || i >= m->size) {
        KvErr_SetString(KvExc_IndexError, "mmap index out of range");
        return -1;
    }
    // A null value is how the item slot is told to delete, which a map of fixed length cannot do.
    if (!v) {
        KvErr_SetString(KvExc_TypeError, "mmap object doesn't support item deletion");
        return -1;
    }
    // Takes a bytes object of length one, matching what mmapItem returns. Assignment through
    // mmapAssSubscript takes an int instead.
    if (!KvBytes_Check(v) || KvBytes_GET_SIZE(v) != 1) {
        KvErr_SetString(KvExc_IndexError, "mmap assignment must be length-1 bytes()");
        return -1;
    }
    if (!writableCheck(m)) return -1;
    return safeCopy(m->data + i, KvBytes_AS_STRING(v), 1) ? 0 : -1;
}

KvObject *mmapSubscript(KvObject *o, KvObject *key) noexcept {
    MmapObject *m = self(o);
    if (!viewCheck(m)) return nullptr;
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        if (i < 0) i += m->size;
        if (i < 0 || i >= m->size) {
            KvErr_SetString(KvExc_IndexError, "mmap index out of range");
            return nullptr;
        }
        // The index conversion can run code that closes the map, so the view is checked again
        // before data is used.
        if (!viewCheck(m)) return nullptr;
        unsigned char byte = 0;
        if (!safeCopy(&byte, m->data + i, 1)) return nullptr;
        return KvLong_FromLong(byte);
    }
    if (KvSlice_Check(key)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        // Clips the bounds to the current size and returns the number of items. With size 10,
        // [::-3] gives start 9, step -3 and n = 4, which reads offsets 9, 6, 3 and 0.
        Kv_ssize_t n = KvSlice_AdjustIndices(m->size, &start, &stop, step);
        if (!viewCheck(m)) return nullptr;
        if (n <= 0) return KvBytes_FromStringAndSize("", 0);
        if (step == 1) return bytesFromView(m->data + start, n);
        // Stepped slices are gathered into plain memory inside the guard, and the bytes object is
        // built outside it. The buffer is freed on both outcomes.
        char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n)));
        if (!buf) return KvErr_NoMemory();
        const char *base = m->data;
        bool ok = guarded([&]() noexcept {
            for (Kv_ssize_t k = 0; k < n; ++k) buf[k] = base[start + k * step];
        });
        KvObject *r = ok ? KvBytes_FromStringAndSize(buf, n) : nullptr;
        KvMem_Free(buf);
        return r;
    }
    KvErr_SetString(KvExc_TypeError, "mmap indices must be integers");
    return nullptr;
}

int mmapAssSubscript(KvObject *o, KvObject *key, KvObject *value) noexcept {
    MmapObject *m = self(o);
    // Asked before the key and value are looked at, so a read-only map gives the same TypeError
    // whatever is being assigned.
    if (!writableCheck(m)) return -1;
    if (KvIndex_Check(key)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        if (!value) {
            KvErr_SetString(KvExc_TypeError, "mmap doesn't support item deletion");
            return -1;
        }
        if (!KvIndex_Check(value)) {
            KvErr_SetString(KvExc_TypeError, "mmap item value must be an int");
            return -1;
        }
        Kv_ssize_t v = KvNumber_AsSsize_t(value, KvExc_TypeError);
        if (v == -1 && KvErr_Occurred()) return -1;
        if (v < 0 || v > 255) {
            KvErr_SetString(KvExc_ValueError, "mmap item value must be in range(0, 256)");
            return -1;
        }
        // Stands after both conversions because either can run code that closes or resizes the
        // map. The negative index is resolved below it, against the size that holds now.
        if (!viewCheck(m)) return -1;
        if (i < 0) i += m->size;
        if (i < 0 || i >= m->size) {
            KvErr_SetString(KvExc_IndexError, "mmap index out of range");
            return -1;
        }
        auto byte = static_cast<unsigned char>(v);
        return safeCopy(m->data + i, &byte, 1) ? 0 : -1;
    }
    if (KvSlice_Check(key)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
        if (!value) {
            KvErr_SetString(KvExc_TypeError, "mmap object doesn't support slice deletion");
            return -1;
        }
        KvBufferView view;
        // Obtaining the buffer can run the value's own code, so the check of the view and the
        // clipping of the bounds wait until it is held.
        if (!simpleBuffer(value, &view)) return -1;
        int rc = -1;
        do {
            if (!viewCheck(m)) break;
            Kv_ssize_t n = KvSlice_AdjustIndices(m->size, &start, &stop, step);
            // The map cannot grow or shrink through a slice, so the lengths must agree: [1:8:3] on
            // 10 bytes covers offsets 1, 4 and 7 and needs exactly 3 bytes.
            if (view.byte_len != n) {
                KvErr_SetString(KvExc_IndexError, "mmap slice assignment is wrong size");
                break;
            }
            if (n == 0) {
                rc = 0;
                break;
            }
            char *base = m->data;
            const char *src = static_cast<const char *>(view.data);
            // A contiguous slice is one copy, and others are stored byte by byte. A fault in
            // either leaves the bytes already stored in place.
            bool ok = step == 1 ? safeCopy(base + start, src, static_cast<size_t>(n)) : guarded([&]() noexcept {
                for (Kv_ssize_t k = 0; k < n; ++k) base[start + k * step] = src[k];
            });
            rc = ok ? 0 : -1;
        } while (false);
        KvBuffer_Release(&view);
        return rc;
    }
    KvErr_SetString(KvExc_TypeError, "mmap indices must be integer");
    return -1;
}

int mmapGetBuffer(KvObject *o, KvBufferView *view, int flags) noexcept {
    MmapObject *m = self(o);
    if (!viewCheck(m)) return -1;
    // A map opened for reading is offered as a read-only buffer, so a request for a writable one
    // fails here, before the export is counted.
    if (KvBuffer_FillInfo(view, o, m->data, m->size, m->access == kAccessRead, flags) < 0) return -1;
    m->exportCount++;
    return 0;
}

// Undoes the increment in mmapGetBuffer. When the count is back at zero, close() and resize() work
// again.
void mmapReleaseBuffer(KvObject *o, KvBufferView *) noexcept { self(o)->exportCount--; }

void mmapDealloc(KvObject *o) noexcept {
    MmapObject *m = self(o);
    KvTypeObject *type = KV_TYPE(o);
    // Taken out of the collector's sight first, so that a collection cannot visit the object while
    // it is being torn down. mmapNew also gets here when it drops a half-built map.
    KvObject_GC_UnTrack(o);
    char *data = m->data;
    HANDLE mapping = m->mappingHandle, file = m->fileHandle;
    m->data = nullptr;
    m->mappingHandle = nullptr;
    m->fileHandle = INVALID_HANDLE_VALUE;
    KvThreadState *save = KvEval_SaveThread();
    releaseView(data, mapping, file);
    KvEval_RestoreThread(save);
    if (m->tagname) KvMem_Free(m->tagname);
    if (m->weakrefList) KvObject_ClearWeakRefs(o);
    type->tp_free(o);
    // An instance of a type made at run time holds a reference to that type. It is dropped last,
    // through the pointer saved above, because o is gone after tp_free.
    Kv_DECREF(type);
}

// ---- construction ----

KvObject *mmapNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"fileno", "length", "tagname", "access", "offset", "trackfd", nullptr};
    int fileno;
    Kv_ssize_t length;
    KvObject *tagnameObj = Kv_None;
    int access = kAccessDefault;
    long long offset = 0;
    int trackfd = 1;
    // fileno and length are required, and the $ makes trackfd keyword-only. The defaults set above
    // stay for whatever is not given.
    if (!_KvArg_ParseTupleAndKeywords_SizeT(args, kwargs, "in|OiL$p:mmap", keywords, &fileno, &length, &tagnameObj,
                                            &access, &offset, &trackfd))
        return nullptr;
    // The audit hooks are told before a handle is touched, and one that raises stops the call with
    // nothing to undo.
    if (KvSys_Audit("mmap.__new__", "iniL", fileno, length, access, offset) < 0) return nullptr;
    DWORD protect, viewAccess;
    // Page protection and view access have to agree, so they are chosen together. Copy access
    // gives private pages whose changes do not reach the file.
    switch (access) {
    case kAccessRead: protect = PAGE_READONLY; viewAccess = FILE_MAP_READ; break;
    case kAccessDefault:
    case kAccessWrite: protect = PAGE_READWRITE; viewAccess = FILE_MAP_WRITE; break;
    case kAccessCopy: protect = PAGE_WRITECOPY; viewAccess = FILE_MAP_COPY; break;
    default: KvErr_SetString(KvExc_ValueError, "mmap invalid access parameter."); return nullptr;
    }
    if (length < 0) {
        KvErr_SetString(KvExc_OverflowError, "memory mapped length must be positive");
        return nullptr;
    }
    if (offset < 0) {
        KvErr_SetString(KvExc_OverflowError, "memory mapped offset must be positive");
        return nullptr;
    }
    HANDLE fh = INVALID_HANDLE_VALUE;
    // Both -1 and 0 ask for paging-file memory, which the untouched INVALID_HANDLE_VALUE in fh
    // stands for from here on.
    if (fileno != -1 && fileno != 0) {
        intptr_t h = _Kv_get_osfhandle(fileno);
        if (h == -1) return nullptr;
        fh = reinterpret_cast<HANDLE>(h);
    }
    auto *m = reinterpret_cast<MmapObject *>(type->tp_alloc(type, 0));
    if (!m) return nullptr;
    // The fields that mmapDealloc reads are set before the first step that can fail, since
    // dropping mo runs it. Zeroed memory would not do for fileHandle, whose empty value is
    // INVALID_HANDLE_VALUE and not null.
    m->data = nullptr;
    m->fileHandle = INVALID_HANDLE_VALUE;
    m->mappingHandle = nullptr;
    m->tagname = nullptr;
    m->offset = offset;
    m->trackfd = trackfd != 0;
    m->pos = 0;
    m->weakrefList = nullptr;
    m->exportCount = 0;
    KvObject *mo = reinterpret_cast<KvObject *>(m);
    int64_t mappingSize;
    if (fh == INVALID_HANDLE_VALUE) {
        m->size = length;
        mappingSize = length + offset;
    } else {
        // With a duplicate the map does not depend on the caller keeping its descriptor open.
        // Otherwise the caller's handle is used just for this call and is not stored.
        if (m->trackfd) {
            HANDLE dup;
            if (!win::DuplicateFileHandle(fh, &dup)) {
                Kv_DECREF(mo);
                return winError(win::GetLastError());
            }
            m->fileHandle = dup;
            fh = dup;
        }
        // A given length is taken as it is. Where it reaches past the end of the file, a
        // read-write mapping makes the file longer.
        if (length > 0) {
            m->size = length;
            mappingSize = length + offset;
        } else {
            int64_t fileSize;
            if (!win::GetFileSizeEx(fh, &fileSize)) {
                Kv_DECREF(mo);
                return winError(win::GetLastError());
            }
            if (fileSize == 0) {
                Kv_DECREF(mo);
                KvErr_SetString(KvExc_ValueError, "cannot mmap an empty file");
                return nullptr;
            }
            if (offset >= fileSize) {
                Kv_DECREF(mo);
                KvErr_SetString(KvExc_ValueError, "mmap offset is greater than file size");
                return nullptr;
            }
            // Length 0 maps from the offset to the end: a file of 100000 bytes with offset 65536
            // gives a view of 34464 bytes on a mapping of 100000.
            m->size = fileSize - offset;
            mappingSize = fileSize;
        }
    }
    if (tagnameObj != Kv_None) {
        if (!KvUnicode_Check(tagnameObj)) {
            Kv_DECREF(mo);
            KvErr_Format(KvExc_TypeError, "expected str or None for 'tagname', not %.200s", KV_TYPE(tagnameObj)->tp_name);
            return nullptr;
        }
        Kv_ssize_t n;
        Kv_wchar *w = KvUnicode_AsWideCharString(tagnameObj, &n);
        if (!w) {
            Kv_DECREF(mo);
            return nullptr;
        }
        // Windows reads the name up to the first null, so an embedded one would silently select a
        // different, shorter name.
        for (Kv_ssize_t k = 0; k < n; ++k) {
            if (w[k] == 0) {
                KvMem_Free(w);
                Kv_DECREF(mo);
                KvErr_SetString(KvExc_ValueError, "embedded null character");
                return nullptr;
            }
        }
        // The object owns the string from here, and mmapDealloc frees it on the later failure
        // paths.
        m->tagname = w;
    }
    m->access = access;
    m->mappingHandle =
        win::CreateFileMappingW(fh, nullptr, protect, static_cast<DWORD>(static_cast<uint64_t>(mappingSize) >> 32),
                                static_cast<DWORD>(mappingSize), m->tagname);
    if (m->mappingHandle) {
        // Windows requires the offset to be a multiple of the allocation granularity, which the
        // module publishes as ALLOCATIONGRANULARITY. Other offsets make this call fail.
        m->data = static_cast<char *>(win::MapViewOfFile(m->mappingHandle, viewAccess,
                                                          static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32),
                                                          static_cast<DWORD>(offset), static_cast<size_t>(m->size)));
        if (m->data) return mo;
    }
    // Read before the clean-up, whose own Windows calls could replace it.
    DWORD err = win::GetLastError();
    if (m->mappingHandle) {
        win::CloseHandle(m->mappingHandle);
        m->mappingHandle = nullptr;
    }
    Kv_DECREF(mo);
    return winError(err);
}

// The flags must match the parameters of the function beside them: the vector methods get an array
// and a count, and flush() alone also receives keyword names.
KvMethodEntry mmapMethods[] = {
    {"close", KV_CFUNC(mmapClose), METH_ZEROARGS, nullptr},
    {"find", KV_CFUNC(mmapFind), METH_VECTOR, nullptr},
    {"rfind", KV_CFUNC(mmapRfind), METH_VECTOR, nullptr},
    {"flush", KV_CFUNC(mmapFlush), METH_VECTOR | METH_KWARGS, nullptr},
    {"move", KV_CFUNC(mmapMove), METH_VECTOR, nullptr},
    {"read", KV_CFUNC(mmapRead), METH_VECTOR, nullptr},
    {"read_byte", KV_CFUNC(mmapReadByte), METH_ZEROARGS, nullptr},
    {"readline", KV_CFUNC(mmapReadline), METH_ZEROARGS, nullptr},
    {"resize", KV_CFUNC(mmapResize), METH_ONEARG, nullptr},
    {"seek", KV_CFUNC(mmapSeek), METH_VECTOR, nullptr},
    {"seekable", KV_CFUNC(mmapSeekable), METH_ZEROARGS, nullptr},
    {"set_name", KV_CFUNC(mmapSetName), METH_ONEARG, nullptr},
    {"size", KV_CFUNC(mmapSize), METH_ZEROARGS, nullptr},
    {"tell", KV_CFUNC(mmapTell), METH_ZEROARGS, nullptr},
    {"write", KV_CFUNC(mmapWrite), METH_ONEARG, nullptr},
    {"write_byte", KV_CFUNC(mmapWriteByte), METH_ONEARG, nullptr},
    {"__enter__", KV_CFUNC(mmapEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(mmapExit), METH_VECTOR, nullptr},
    {"__sizeof__", KV_CFUNC(mmapSizeof), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// closed has no setter, so it is read-only, and it is answered without a check so that it works on
// a closed map.
KvGetSetEntry mmapGetSets[] = {
    {"closed", mmapClosedGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type takes the position of its weak reference list from this specially named entry, so it
// has to follow weakrefList if the struct changes.
KvMemberEntry mmapMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(MmapObject, weakrefList), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The Windows signature is the one mmapNew parses. The Unix parameters flags and prot are not
// among its keywords.
constexpr const char kMmapDoc[] =
    "Windows: mmap(fileno, length[, tagname[, access[, offset[, trackfd]]]])\n\n"
    "Maps length bytes from the file specified by the file handle fileno,\n"
    "and returns a mmap object.  If length is larger than the current size\n"
    "of the file, the file is extended to contain length bytes.  If length\n"
    "is 0, the maximum length of the map is the current size of the file,\n"
    "except that if the file is empty Windows raises an exception (you cannot\n"
    "create an empty mapping on Windows).\n\n"
    "Unix: mmap(fileno, length[, flags[, prot[, access[, offset[, trackfd]]]]])\n\n"
    "Maps length bytes from the file specified by the file descriptor fileno,\n"
    "and returns a mmap object.  If length is 0, the maximum length of the map\n"
    "will be the current size of the file when mmap is called.\n"
    "flags specifies the nature of the mapping. MAP_PRIVATE creates a\n"
    "private copy-on-write mapping, so changes to the contents of the mmap\n"
    "object will be private to this process, and MAP_SHARED creates a mapping\n"
    "that's shared with all other processes mapping the same areas of the file.\n"
    "The default value is MAP_SHARED.\n\n"
    "To map anonymous memory, pass -1 as the fileno (both versions).";

// Both the sequence and the mapping slots are filled, and they differ in what an item is: bytes of
// length one in the former, an int in the latter. Traversal visits just the type, because the
// struct owns no other object reference that could form a cycle.
KvSlotEntry mmapSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(mmapNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(mmapDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(mmapRepr)},
    {Kv_tp_doc, const_cast<char *>(kMmapDoc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_methods, mmapMethods},
    {Kv_tp_members, mmapMembers},
    {Kv_tp_getset, mmapGetSets},
    {Kv_tp_traverse, reinterpret_cast<void *>(_KvObject_VisitType)},
    {Kv_sq_length, reinterpret_cast<void *>(mmapLength)},
    {Kv_sq_item, reinterpret_cast<void *>(mmapItem)},
    {Kv_sq_ass_item, reinterpret_cast<void *>(mmapAssItem)},
    {Kv_mp_length, reinterpret_cast<void *>(mmapLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(mmapSubscript)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(mmapAssSubscript)},
    {Kv_bf_getbuffer, reinterpret_cast<void *>(mmapGetBuffer)},
    {Kv_bf_releasebuffer, reinterpret_cast<void *>(mmapReleaseBuffer)},
    {0, nullptr},
};

// The type can be subclassed, so mmapNew allocates through the type it is given, and mmapSizeof
// and mmapRepr ask the object's own type.
KvType_Spec mmapSpec = {"mmap.mmap", static_cast<int32_t>(sizeof(MmapObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                        mmapSlots};

int mmapExec(KvObject *module) noexcept {
    // mmap.error is another name for OSError, so handlers written for either catch the same
    // exceptions.
    if (KvModule_AddObjectRef(module, "error", KvExc_OSError) < 0) return -1;
    KvObject *type = KvType_FromModuleAndSpec(module, &mmapSpec, nullptr);
    if (!type) return -1;
    int rc = KvModule_AddObjectRef(module, "mmap", type);
    // The module took its own reference, so the one from creating the type is dropped whether or
    // not adding it worked.
    Kv_DECREF(type);
    if (rc < 0) return -1;
    // PAGESIZE and ALLOCATIONGRANULARITY get the same value, the mapping granularity, so an offset
    // that is a multiple of either suits mmapNew.
    const struct {
        const char *name;
        Kv_long value;
    } constants[] = {
        {"PAGESIZE", static_cast<Kv_long>(win::MappingGranularity())},
        {"ALLOCATIONGRANULARITY", static_cast<Kv_long>(win::MappingGranularity())},
        {"ACCESS_DEFAULT", kAccessDefault},
        {"ACCESS_READ", kAccessRead},
        {"ACCESS_WRITE", kAccessWrite},
        {"ACCESS_COPY", kAccessCopy},
    };
    for (const auto &c : constants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    return 0;
}

KvABIInfo mmapAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The type is created in the exec step, once for a module object, so interpreters that import the
// module do not share it.
KvSlotEntry mmapModuleSlots[] = {
    {Kv_mod_abi, &mmapAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(mmapExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef mmapModuleDef = {KvModuleDef_HEAD_INIT, "mmap", nullptr, 0, nullptr, mmapModuleSlots,
                             nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Returns the definition rather than a finished module. The import code creates the module from it
// and then runs mmapExec.
extern "C" KV_EXPORT KvObject *KvInit_mmap(void) noexcept { return KvModuleDef_Init(&kv::mmapModuleDef); }
