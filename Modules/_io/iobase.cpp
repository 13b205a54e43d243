// Modules/_io/iobase.cpp: the abstract stream classes `_io._IOBase`, `_io._RawIOBase` and
// `_io._BufferedIOBase`, the closed protocol and capability checks every stream shares,
// and the buffer window handed to raw streams. The methods here talk to the object only
// through its own methods and attributes, so Kavrel subclasses that override them are
// honoured.

#include <string.h>

#include "_iomodule.h"

namespace kv::io {

KvIOModuleState *stateOf(KvObject *self) noexcept { return _KvIO_StateOfType(KV_TYPE(self)); }

// The result is always null, so a method can refuse an operation in a single return statement.
KvObject *raiseUnsupported(KvIOModuleState *st, const char *message) noexcept {
    if (st && st->unsupported_operation) KvErr_SetString(st->unsupported_operation, message);
    return nullptr;
}

// Bounds are inclusive on both ends. On failure the exception is set and the caller only has to
// return its own error value.
bool checkPositional(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    if (nargs >= min && nargs <= max) return true;
    // The bound that was broken goes into the message and also decides the plural. With min 1 and
    // max 2, a seek() without arguments gives "seek expected at least 1 argument, got 0", and
    // three arguments give "at most 2 arguments, got 3". When min equals max the qualifier is
    // dropped.
    Kv_ssize_t bound = nargs < min ? min : max;
    const char *qualifier = min == max ? "" : nargs < min ? "at least " : "at most ";
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, qualifier, bound,
                 bound == 1 ? "" : "s", nargs);
    return false;
}

// Reads an optional size: None becomes -1, which the readline and readlines callers take as "no
// limit". On false the exception is set and *out is left as it was, so callers should give it a
// default first.
bool sizeOrNone(KvObject *arg, Kv_ssize_t *out) noexcept {
    if (arg == Kv_None) {
        *out = -1;
        return true;
    }
    // Checked up front so that the message can mention None as an accepted value, which the
    // conversion below would not do.
    if (!KvIndex_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "argument should be integer or None, not '%.200s'", KV_TYPE(arg)->tp_name);
        return false;
    }
    Kv_ssize_t v = KvNumber_AsSsize_t(arg, KvExc_OverflowError);
    // -1 is both a legal size and the conversion's error value, so only a pending exception tells
    // them apart.
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

// Only sets the TypeError; the caller still has to return its error value. None is spelled out as
// "None" instead of by its type name.
void badArgument(const char *fname, const char *what, const char *expected, KvObject *arg) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, what, expected,
                 arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name);
}

namespace {

KvObject *asObj(void *p) noexcept { return static_cast<KvObject *>(p); }

/// Calls obj.<check>() and insists on the True object.
KvObject *checkCapability(KvIOModuleState *state, KvObject *obj, KvObject *marker, const char *method,
                          const char *message) noexcept {
    KvObject *r = KvObject_CallMethod(obj, method, nullptr);
    if (!r) return nullptr;
    // This is an identity test, not a truth test: a method that returns 1 or a non-empty string is
    // refused just like one that returns False.
    if (r != Kv_True) {
        Kv_DECREF(r);
        // The state is only needed to raise the exception, so a caller without one pays for the
        // lookup on the failing path alone.
        if (!state) state = stateOf(obj);
        if (state) raiseUnsupported(state, message);
        return nullptr;
    }
    // Passing True as the marker says that the caller wants a yes or no and will not own the
    // result. Such a caller must not drop a reference on it, while one that passes null gets a new
    // reference it has to release.
    if (marker == Kv_True) {
        Kv_DECREF(r);
        return Kv_True;  // a non-null sentinel, no reference
    }
    return r;
}

/* ---- _io._IOBase ---- */

KvObject *iobaseUnsupported(KvObject *self, const char *what) noexcept {
    return raiseUnsupported(stateOf(self), what);
}

// Arguments are checked before the refusal, so seek("x") raises TypeError while a well-formed
// seek(0) raises the unsupported-operation error.
KvObject *iobaseSeek(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("seek", nargs, 1, 2)) return nullptr;
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        if (!KvLong_Check(args[i])) {
            KvErr_Format(KvExc_TypeError, "'%.200s' object cannot be interpreted as an integer", KV_TYPE(args[i])->tp_name);
            return nullptr;
        }
        // The converted value is thrown away; the call is there to report integers that do not fit
        // a C int.
        if (KvLong_AsInt(args[i]) == -1 && KvErr_Occurred()) return nullptr;
    }
    return iobaseUnsupported(self, "seek");
}

// Asks for a move of 0 bytes relative to the current position (whence 1) and passes on what seek()
// returns. A subclass that implements seek() therefore gets tell() with it, and one that does not
// gets the error that seek() raises.
KvObject *iobaseTell(KvObject *self, KvObject *) noexcept { return KvObject_CallMethod(self, "seek", "ii", 0, 1); }

KvObject *iobaseTruncate(KvObject *self, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("truncate", nargs, 0, 1)) return nullptr;
    return iobaseUnsupported(self, "truncate");
}

// There is nothing to write out at this level, so only the closed state is tested. It looks at the
// marker attribute and not at the overridable "closed", and iobaseClose relies on this: it flushes
// before it sets the marker, so its own flush still gets through.
KvObject *iobaseFlush(KvObject *self, KvObject *) noexcept {
    int closed = _KvIOBase_IsClosed(self);
    if (closed < 0) return nullptr;
    if (closed) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on closed file.");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// Shared by seekable(), readable() and writable(): a stream has no capability until a subclass
// overrides the method to say so.
KvObject *iobaseFalse(KvObject *, KvObject *) noexcept { Kv_RETURN_FALSE; }

KvObject *iobaseCheckClosedMethod(KvObject *self, KvObject *) noexcept {
    if (_KvIOBase_CheckClosed(self) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The null marker makes the helper return an owned reference, which can go straight back to the
// Kavrel caller. The two methods below depend on the same rule.
KvObject *iobaseCheckSeekableMethod(KvObject *self, KvObject *) noexcept {
    return _KvIOBase_CheckSeekable(stateOf(self), self, nullptr);
}
KvObject *iobaseCheckReadableMethod(KvObject *self, KvObject *) noexcept {
    return _KvIOBase_CheckReadable(stateOf(self), self, nullptr);
}
KvObject *iobaseCheckWritableMethod(KvObject *self, KvObject *) noexcept {
    return _KvIOBase_CheckWritable(stateOf(self), self, nullptr);
}

KvObject *iobaseFileno(KvObject *self, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The non-null result is only a success token and carries no reference, so it is tested and
    // then dropped.
    if (!refuseArguments("fileno() takes no arguments", nargs, kwnames)) return nullptr;
    return iobaseUnsupported(self, "fileno");
}

KvObject *iobaseIsatty(KvObject *self, KvObject *) noexcept {
    if (_KvIOBase_CheckClosed(self) < 0) return nullptr;
    Kv_RETURN_FALSE;
}

// Entering a closed stream raises ValueError. Otherwise the with statement gets the stream itself,
// as a new reference.
KvObject *iobaseEnter(KvObject *self, KvObject *) noexcept {
    if (_KvIOBase_CheckClosed(self) < 0) return nullptr;
    return Kv_NewRef(self);
}

// The exception details are ignored, and close() is looked up on the object so that an override
// runs. Its result becomes the result of __exit__.
KvObject *iobaseExit(KvObject *self, KvObject *const *, Kv_ssize_t) noexcept {
    return KvObject_CallMethod(self, "close", nullptr);
}

enum class Got { Bytes, Retry, Error };

// Takes the result of a call that must give bytes: Retry when it was interrupted and may be
// made again, Error (exception set) when it failed or gave something else.
Got takeBytes(KvObject *result, const char *method, Ref *out) noexcept {
    if (!result) return _KvIO_RetryOnInterrupt() ? Got::Retry : Got::Error;
    // Ownership moves to the caller's holder before the type is checked, so a result of the wrong
    // type is also released when that holder goes out of scope, and its type name can still be
    // read for the message.
    out->reset(result);
    if (KvBytes_Check(result)) return Got::Bytes;
    KvErr_Format(KvExc_OSError, "%s() should have returned a bytes object, not '%.200s'", method,
                 KV_TYPE(result)->tp_name);
    return Got::Error;
}

// Builds a line from calls to self.read(). Without peek() it must read one byte at a time, because
// it cannot push back what lies after the newline. With peek() it first looks ahead to learn how
// many bytes belong to the line and then reads that many in one call. The line ends after a
// newline, at the limit, or at end of stream, and keeps its newline.
KvObject *iobaseReadline(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("readline", nargs, 0, 1)) return nullptr;
    Kv_ssize_t limit = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &limit)) return nullptr;
    // The attribute is optional: only a lookup that fails with an error ends the call, while a
    // missing peek leaves the pointer null and selects the byte-by-byte path.
    KvObject *peek = nullptr;
    if (KvObject_GetOptionalAttrString(self, "peek", &peek) < 0) return nullptr;
    Ref peekRef(peek);
    // From here on each exit must either finish the writer or discard it.
    KvBytesWriter *writer = KvBytesWriter_Create(0);
    if (!writer) return nullptr;
    Kv_ssize_t have = 0;
    // A negative limit means none. With limit 0 the loop never runs and the result is an empty
    // bytes object, without a call to read().
    while (limit < 0 || have < limit) {
        // One byte is the fallback when there is no peek() or it returned nothing. An empty peek
        // is not taken as end of stream; only an empty read() is.
        Kv_ssize_t n = 1;
        if (peek) {
            Ref aheadRef;
            Got got = takeBytes(KvObject_CallFunction(peek, "i", 1), "peek", &aheadRef);
            // Nothing has been consumed or stored yet in this round, so starting it again after an
            // interrupt loses no data.
            if (got == Got::Retry) continue;
            if (got == Got::Error) {
                KvBytesWriter_Discard(writer);
                return nullptr;
            }
            KvObject *ahead = aheadRef.get();
            Kv_ssize_t len = KvBytes_GET_SIZE(ahead);
            if (len > 0) {
                Kv_ssize_t scan = len;
                // Keeps the search, and so the read, inside the limit. The loop condition
                // guarantees that limit - have is at least 1 here, so n cannot become 0.
                if (limit >= 0 && scan > limit - have) scan = limit - have;
                const char *data = KvBytes_AS_STRING(ahead);
                const void *nl = memchr(data, '\n', static_cast<size_t>(scan));
                // The +1 takes the newline along. If peek() gives "ab\ncd" with no limit, the
                // newline is at offset 2 and n is 3; with limit 2 only "ab" is searched, nothing
                // is found, and n is 2.
                n = nl ? static_cast<const char *>(nl) - data + 1 : scan;
            }
        }
        Ref chunkRef;
        Got got = takeBytes(KvObject_CallMethod(self, "read", "n", n), "read", &chunkRef);
        if (got == Got::Retry) continue;
        if (got == Got::Error) {
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        KvObject *chunk = chunkRef.get();
        Kv_ssize_t len = KvBytes_GET_SIZE(chunk);
        // An empty read marks the end of the stream. Leaving here also protects the look at the
        // last byte below, which needs at least one.
        if (len == 0) break;
        if (KvBytesWriter_WriteBytes(writer, KvBytes_AS_STRING(chunk), len) < 0) {
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        have += len;
        // Testing the last byte is enough, since a read of n bytes was sized to stop right after
        // the first newline seen.
        if (KvBytes_AS_STRING(chunk)[len - 1] == '\n') break;
    }
    return KvBytesWriter_Finish(writer);
}

// The hint is a soft limit on the total length: lines are never cut, and the one that crosses the
// limit is still returned.
KvObject *iobaseReadlines(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("readlines", nargs, 0, 1)) return nullptr;
    Kv_ssize_t hint = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &hint)) return nullptr;
    Ref result(KvList_New(0));
    if (!result) return nullptr;
    // No hint, None, zero and negative numbers all mean "read everything", so list.extend does the
    // work by iterating over the stream.
    if (hint <= 0) {
        KvObject *r = KvObject_CallMethod(result.get(), "extend", "O", self);
        if (!r) return nullptr;
        Kv_DECREF(r);
        return result.release();
    }
    Ref it(KvObject_GetIter(self));
    if (!it) return nullptr;
    Kv_ssize_t total = 0;
    for (;;) {
        KvObject *line = KvIter_Next(it.get());
        if (!line) {
            // A null from the iterator means either exhaustion or failure; the pending exception
            // decides which.
            if (KvErr_Occurred()) return nullptr;
            break;
        }
        Ref lineRef(line);
        if (KvList_Append(result.get(), line) < 0) return nullptr;
        Kv_ssize_t len = KvObject_Size(line);
        if (len < 0) return nullptr;
        // The line is already in the list when this is tested. With hint 10 and lines of 6 bytes,
        // the first passes (6 > 10 is false) and the second stops the loop (6 > 4), giving two
        // lines. Since total never exceeds hint, the subtraction cannot overflow, which adding len
        // to total first could.
        if (len > hint - total) break;
        total += len;
    }
    return result.release();
}

// The closed check comes first, so a closed stream raises before the iterator of lines is touched.
// Lines are written as they are, with no separator added.
KvObject *iobaseWritelines(KvObject *self, KvObject *lines) noexcept {
    if (_KvIOBase_CheckClosed(self) < 0) return nullptr;
    Ref it(KvObject_GetIter(lines));
    if (!it) return nullptr;
    for (;;) {
        KvObject *line = KvIter_Next(it.get());
        if (!line) {
            if (KvErr_Occurred()) return nullptr;
            break;
        }
        Ref lineRef(line);
        KvObject *r;
        // An interrupted write() is repeated with the same line. Other errors leave the loop with
        // the exception still set and end the call; lines written before that stay written.
        do {
            r = KvObject_CallMethod(self, "write", "O", line);
        } while (!r && _KvIO_RetryOnInterrupt());
        if (!r) return nullptr;
        Kv_DECREF(r);
    }
    Kv_RETURN_NONE;
}

// Reports whether the marker set by iobaseClose is present. There is no setter, so a subclass that
// tracks closing in its own way overrides the property.
KvObject *iobaseClosedGet(KvObject *self, void *) noexcept {
    int closed = _KvIOBase_IsClosed(self);
    if (closed < 0) return nullptr;
    return KvBool_FromLong(closed);
}

// A stream is its own iterator, so two loops over the same stream share one position.
KvObject *iobaseIter(KvObject *self) noexcept {
    if (_KvIOBase_CheckClosed(self) < 0) return nullptr;
    return Kv_NewRef(self);
}

// Goes through self.readline(), so an override decides what a line is. An empty line can only mean
// end of stream, as a blank line still holds its newline.
KvObject *iobaseIternext(KvObject *self) noexcept {
    KvObject *line = KvObject_CallMethod(self, "readline", nullptr);
    if (!line) return nullptr;
    Kv_ssize_t len = KvObject_Size(line);
    if (len <= 0) {
        Kv_DECREF(line);
        return nullptr;  // length 0 ends the iteration; a failing length propagates
    }
    return line;
}

// Finds the count of layers that hold this stream and will close it. Only the two native stream
// kinds have one; null for the others means that setInner and takeInner track nothing for them.
int *closersOf(KvObject *stream) noexcept {
    if (isFileIO(stream)) return &reinterpret_cast<FileIOObject *>(stream)->closers;
    if (isBuffered(stream)) return &reinterpret_cast<BufferedObject *>(stream)->closers;
    return nullptr;
}

// A stream held by a layer that will close it; the collector finalises that layer too.
bool closedByLayerAbove(KvObject *stream) noexcept {
    int *n = closersOf(stream);
    return n != nullptr && *n > 0;
}

// Closes a stream that was dropped while still open. It runs during deallocation or garbage
// collection, where no caller could receive an error, so nothing may escape and an exception
// already in flight must come out unchanged.
void iobaseFinalize(KvObject *self) noexcept {
    // Closing here would pull the stream from under the layer that owns the closing, for example
    // before a buffered writer has flushed its data into it.
    if (closedByLayerAbove(self)) return;
    // Set aside because the attribute lookups and close() below run code that must not start with
    // an exception pending; it is put back on the last line.
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *closedObj = nullptr;
    int found = KvObject_GetOptionalAttrString(self, "closed", &closedObj);
    // If "closed" is missing or cannot be read, the object may be only half built, so close() is
    // not attempted.
    if (found <= 0) {
        KvErr_Clear();
    } else {
        int closed = KvObject_IsTrue(closedObj);
        Kv_DECREF(closedObj);
        if (closed < 0) {
            KvErr_Clear();
        } else if (closed == 0) {
            // Lets close() implementations see that they are called from a finalizer. It is a hint
            // only, so an object that refuses the attribute is still closed.
            if (KvObject_SetAttrString(self, "_finalizing", Kv_True) < 0) KvErr_Clear();
            KvObject *r = KvObject_CallMethod(self, "close", nullptr);
            if (r) Kv_DECREF(r);
            else KvErr_FormatUnraisable("Exception ignored while finalizing file %R", self);
        }
    }
    KvErr_SetRaisedException(saved);
}

// The type is visited along with the dict because instances of heap types own a reference to their
// type.
int iobaseTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asObj(KV_TYPE(self)));
    Kv_VISIT(reinterpret_cast<IOBaseObject *>(self)->dict);
    return 0;
}

int iobaseClear(KvObject *self) noexcept {
    Kv_CLEAR(reinterpret_cast<IOBaseObject *>(self)->dict);
    return 0;
}

void iobaseDealloc(KvObject *self) noexcept {
    // Must come before the teardown: the finalizer calls close() on the object, which needs the
    // instance dict and attributes intact. A negative result means close() stored a new reference
    // somewhere, so the object has to stay alive.
    if (_KvIOBase_Finalize(self) < 0) return;  // resurrected
    auto *o = reinterpret_cast<IOBaseObject *>(self);
    // Kept in a local because the type is needed after the object's memory is gone; the instance's
    // reference to it is dropped last.
    KvTypeObject *tp = KV_TYPE(self);
    // Untracked before fields are cleared, so the collector cannot walk a half-dismantled object.
    KvObject_GC_UnTrack(self);
    if (o->weakreflist) KvObject_ClearWeakRefs(self);
    Kv_CLEAR(o->dict);
    tp->tp_free(self);
    Kv_DECREF(tp);
}

KvMethodEntry iobaseMethods[] = {
    {"seek", KV_CFUNC(iobaseSeek), METH_VECTOR, nullptr},
    {"tell", KV_CFUNC(iobaseTell), METH_ZEROARGS, nullptr},
    {"truncate", KV_CFUNC(iobaseTruncate), METH_VECTOR, nullptr},
    {"flush", KV_CFUNC(iobaseFlush), METH_ZEROARGS, nullptr},
    {"close", KV_CFUNC(iobaseClose), METH_ZEROARGS, nullptr},
    {"seekable", KV_CFUNC(iobaseFalse), METH_ZEROARGS, nullptr},
    {"readable", KV_CFUNC(iobaseFalse), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(iobaseFalse), METH_ZEROARGS, nullptr},
    {"_checkClosed", KV_CFUNC(iobaseCheckClosedMethod), METH_ZEROARGS, nullptr},
    {"_checkSeekable", KV_CFUNC(iobaseCheckSeekableMethod), METH_ZEROARGS, nullptr},
    {"_checkReadable", KV_CFUNC(iobaseCheckReadableMethod), METH_ZEROARGS, nullptr},
    {"_checkWritable", KV_CFUNC(iobaseCheckWritableMethod), METH_ZEROARGS, nullptr},
    {"fileno", KV_CFUNC(iobaseFileno), METH_VECTOR | METH_KWARGS, nullptr},
    {"isatty", KV_CFUNC(iobaseIsatty), METH_ZEROARGS, nullptr},
    {"__enter__", KV_CFUNC(iobaseEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(iobaseExit), METH_VECTOR, nullptr},
    {"readline", KV_CFUNC(iobaseReadline), METH_VECTOR, nullptr},
    {"readlines", KV_CFUNC(iobaseReadlines), METH_VECTOR, nullptr},
    {"writelines", KV_CFUNC(iobaseWritelines), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry iobaseGetset[] = {
    {"__dict__", KvObject_GenericGetDict, nullptr, nullptr, nullptr},
    {"closed", iobaseClosedGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These entries tell the runtime where in the C struct the instance dict and the weak reference
// list live. They must follow the struct if its fields move.
KvMemberEntry iobaseMembers[] = {
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(IOBaseObject, dict), Kv_READONLY, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(IOBaseObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry iobaseSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iobaseDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iobaseTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(iobaseClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(iobaseIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iobaseIternext)},
    {Kv_tp_finalize, reinterpret_cast<void *>(iobaseFinalize)},
    {Kv_tp_methods, iobaseMethods},
    {Kv_tp_members, iobaseMembers},
    {Kv_tp_getset, iobaseGetset},
    {0, nullptr},
};

/* ---- _io._RawIOBase ---- */

KvObject *rawRead(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("read", nargs, 0, 1)) return nullptr;
    Kv_ssize_t size = -1;
    if (nargs == 1) {
        size = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
        if (size == -1 && KvErr_Occurred()) return nullptr;
    }
    if (size < 0) return KvObject_CallMethod(self, "readall", nullptr);
    KvIOModuleState *st = stateOf(self);
    if (!st) return nullptr;
    // The bytes object stays private until it is returned, so filling it through a window
    // that is emptied right after the call keeps bytes immutable for everyone else.
    Ref data(KvBytes_FromStringAndSize(nullptr, size));
    if (!data) return nullptr;
    KvObject *window = newWindow(st, KvBytes_AS_STRING(data.get()), size, true);
    if (!window) return nullptr;
    KvObject *r = KvObject_CallMethod(self, "readinto", "O", window);
    releaseWindow(window);
    Kv_DECREF(window);
    if (!r) return nullptr;
    // None from a raw stream means that no data is available right now. It is passed on with the
    // reference just received, and the unused bytes object is freed by its holder.
    if (r == Kv_None) return r;
    Kv_ssize_t n = KvNumber_AsSsize_t(r, KvExc_ValueError);
    Kv_DECREF(r);
    if (n == -1 && KvErr_Occurred()) return nullptr;
    // The count comes from code that a subclass can write, so it is not believed until it lies in
    // 0..size. Without this check a larger count would make the result claim more bytes than were
    // allocated.
    if (n < 0 || n > size) {
        KvErr_Format(KvExc_ValueError, "readinto returned %zd outside buffer size %zd", n, size);
        return nullptr;
    }
    KvObject *out = data.release();
    // For read(100) with a count of 30, the object shrinks to 30 bytes. Resizing needs sole
    // ownership, which is why the reference was released from its holder just before.
    if (n != size && _KvBytes_Resize(&out, n) < 0) return nullptr;
    return out;
}

// Calls read() with a fixed positive size until it returns nothing. As the size is not negative,
// rawRead does not come back here, so the two defaults do not recurse into each other.
KvObject *rawReadall(KvObject *self, KvObject *) noexcept {
    KvBytesWriter *writer = KvBytesWriter_Create(0);
    if (!writer) return nullptr;
    Kv_ssize_t have = 0;
    for (;;) {
        KvObject *chunk = KvObject_CallMethod(self, "read", "i", KV_IO_DEFAULT_BUFFER_SIZE);
        if (!chunk) {
            // An interrupted read is made again; the data collected so far stays in the writer.
            if (_KvIO_RetryOnInterrupt()) continue;
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        if (chunk == Kv_None) {
            // "No data right now" is only reported as None if nothing was read before it. After
            // some data it acts like the end, so the bytes already taken from the stream are
            // returned and not lost.
            if (have == 0) {
                KvBytesWriter_Discard(writer);
                return chunk;
            }
            Kv_DECREF(chunk);
            break;
        }
        if (!KvBytes_Check(chunk)) {
            Kv_DECREF(chunk);
            KvBytesWriter_Discard(writer);
            KvErr_SetString(KvExc_TypeError, "read() should return bytes");
            return nullptr;
        }
        Kv_ssize_t len = KvBytes_GET_SIZE(chunk);
        if (len == 0) {
            Kv_DECREF(chunk);
            break;
        }
        int w = KvBytesWriter_WriteBytes(writer, KvBytes_AS_STRING(chunk), len);
        Kv_DECREF(chunk);
        if (w < 0) {
            KvBytesWriter_Discard(writer);
            return nullptr;
        }
        have += len;
    }
    return KvBytesWriter_Finish(writer);
}

// Stands in for readinto() and write(), which a concrete raw stream has to provide.
// NotImplementedError marks a gap in the subclass, unlike the unsupported-operation error used for
// things a stream may rightly lack.
KvObject *rawNotImplemented(KvObject *, KvObject *) noexcept {
    KvErr_SetNone(KvExc_NotImplementedError);
    return nullptr;
}

KvMethodEntry rawMethods[] = {
    {"read", KV_CFUNC(rawRead), METH_VECTOR, nullptr},
    {"readall", KV_CFUNC(rawReadall), METH_ZEROARGS, nullptr},
    {"readinto", KV_CFUNC(rawNotImplemented), METH_ONEARG, nullptr},
    {"write", KV_CFUNC(rawNotImplemented), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry rawSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(iobaseTraverse)},
    {Kv_tp_methods, rawMethods},
    {0, nullptr},
};

/* ---- _io._BufferedIOBase ---- */

KvObject *bufbaseDetach(KvObject *self, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!refuseArguments("detach() takes no arguments", nargs, kwnames)) return nullptr;
    return iobaseUnsupported(self, "detach");
}

// Shared by read() and read1(); the name appears both in the argument errors and in the refusal.
// The size is validated although it is never used, so wrong arguments are reported as such.
KvObject *bufbaseReadN(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, const char *name) noexcept {
    if (!checkPositional(name, nargs, 0, 1)) return nullptr;
    if (nargs == 1) {
        if (!KvLong_Check(args[0])) {
            KvErr_Format(KvExc_TypeError, "'%.200s' object cannot be interpreted as an integer", KV_TYPE(args[0])->tp_name);
            return nullptr;
        }
        if (KvLong_AsInt(args[0]) == -1 && KvErr_Occurred()) return nullptr;
    }
    return iobaseUnsupported(self, name);
}

KvObject *bufbaseRead(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return bufbaseReadN(self, args, nargs, "read");
}
KvObject *bufbaseRead1(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return bufbaseReadN(self, args, nargs, "read1");
}
KvObject *bufbaseWrite(KvObject *self, KvObject *) noexcept { return iobaseUnsupported(self, "write"); }

// Implements readinto() and readinto1() by calling read() or read1() for as many bytes as the
// target holds and copying the result. It is the reverse of the raw class, where read() is built
// on readinto().
KvObject *bufbaseReadintoCommon(KvObject *self, KvObject *buffer, bool one) noexcept {
    const char *name = one ? "readinto1" : "readinto";
    KvBufferView view;
    if (KvObject_GetBuffer(buffer, &view, KvBUF_WRITABLE) < 0) {
        // The original error is replaced by a TypeError that names the method and the kind of
        // object it expects.
        KvErr_Clear();
        badArgument(name, "argument", "read-write bytes-like object", buffer);
        return nullptr;
    }
    // The view stays held while Kavrel code runs in the call below, so each exit from here on has
    // to release it.
    Kv_ssize_t len = view.byte_len;
    KvObject *data = KvObject_CallMethod(self, one ? "read1" : "read", "n", len);
    if (!data) {
        KvBuffer_Release(&view);
        return nullptr;
    }
    if (!KvBytes_Check(data)) {
        Kv_DECREF(data);
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_TypeError, "read() should return bytes");
        return nullptr;
    }
    Kv_ssize_t got = KvBytes_GET_SIZE(data);
    // An overridden read() may ignore the requested size; this check keeps the copy below from
    // running past the end of the target. Fewer bytes are fine: only that many are copied, and the
    // count is returned.
    if (got > len) {
        KvErr_Format(KvExc_ValueError, "read() returned too much data: %zd bytes requested, %zd returned", len, got);
        Kv_DECREF(data);
        KvBuffer_Release(&view);
        return nullptr;
    }
    memcpy(view.data, KvBytes_AS_STRING(data), static_cast<size_t>(got));
    Kv_DECREF(data);
    KvBuffer_Release(&view);
    return KvLong_FromSsize_t(got);
}

KvObject *bufbaseReadinto(KvObject *self, KvObject *buffer) noexcept { return bufbaseReadintoCommon(self, buffer, false); }
KvObject *bufbaseReadinto1(KvObject *self, KvObject *buffer) noexcept { return bufbaseReadintoCommon(self, buffer, true); }

KvMethodEntry bufbaseMethods[] = {
    {"detach", KV_CFUNC(bufbaseDetach), METH_VECTOR | METH_KWARGS, nullptr},
    {"read", KV_CFUNC(bufbaseRead), METH_VECTOR, nullptr},
    {"read1", KV_CFUNC(bufbaseRead1), METH_VECTOR, nullptr},
    {"readinto", KV_CFUNC(bufbaseReadinto), METH_ONEARG, nullptr},
    {"readinto1", KV_CFUNC(bufbaseReadinto1), METH_ONEARG, nullptr},
    {"write", KV_CFUNC(bufbaseWrite), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry bufbaseSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(iobaseTraverse)},
    {Kv_tp_methods, bufbaseMethods},
    {0, nullptr},
};

/* ---- the buffer window ---- */

struct WindowObject {
    KvObject ob_base;
    char *data;
    Kv_ssize_t len;
    int readonly;
    Kv_ssize_t exports;
};

// Sets the exception itself, so callers just return their error value. It has to be asked again
// after a step that can run Kavrel code, since that code may call release().
bool windowAlive(WindowObject *w) noexcept {
    if (w->data) return true;
    KvErr_SetString(KvExc_ValueError, "operation forbidden on released memoryview object");
    return false;
}

int windowGetBuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    auto *w = reinterpret_cast<WindowObject *>(self);
    if (!windowAlive(w)) return -1;
    if (KvBuffer_FillInfo(view, self, w->data, w->len, w->readonly, flags) < 0) return -1;
    w->exports++;
    return 0;
}

void windowReleaseBuffer(KvObject *self, KvBufferView *) noexcept { reinterpret_cast<WindowObject *>(self)->exports--; }

Kv_ssize_t windowLength(KvObject *self) noexcept {
    auto *w = reinterpret_cast<WindowObject *>(self);
    if (!windowAlive(w)) return -1;
    return w->len;
}

// A slice gives a bytes copy and an integer gives one byte as a number. Both use positions counted
// from the window's start.
KvObject *windowSubscript(KvObject *self, KvObject *key) noexcept {
    auto *w = reinterpret_cast<WindowObject *>(self);
    if (!windowAlive(w)) return nullptr;
    if (KvSlice_Check(key)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        Kv_ssize_t n = KvSlice_AdjustIndices(w->len, &start, &stop, step);
        Ref out(KvBytes_FromStringAndSize(nullptr, n));
        if (!out) return nullptr;
        // Walks in steps that may be negative: for "abcd" and [::-1], start is 3, step is -1 and n
        // is 4, so offsets 3, 2, 1, 0 give "dcba".
        for (Kv_ssize_t i = 0; i < n; i++) KvBytes_AS_STRING(out.get())[i] = w->data[start + i * step];
        return out.release();
    }
    // The conversion can run the key's own code, which may release the window. The length is read
    // after it, and a released window has length 0, so the range check below then rejects the
    // index before data is used.
    Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
    if (i == -1 && KvErr_Occurred()) return nullptr;
    // Negative indices count from the end: with length 4, -1 becomes 3, while -5 becomes -1 and is
    // refused.
    if (i < 0) i += w->len;
    if (i < 0 || i >= w->len) {
        KvErr_SetString(KvExc_IndexError, "index out of bounds on dimension 1");
        return nullptr;
    }
    // Goes through unsigned char so that a byte such as 0xFF reads as 255 and not as -1 where char
    // is signed.
    return KvLong_FromLong(static_cast<unsigned char>(w->data[i]));
}

// Handles item and slice assignment. The window has a fixed size, so deletion is refused and a
// slice must be given exactly as many bytes as it covers.
int windowAssign(KvObject *self, KvObject *key, KvObject *value) noexcept {
    auto *w = reinterpret_cast<WindowObject *>(self);
    if (!windowAlive(w)) return -1;
    if (w->readonly) {
        KvErr_SetString(KvExc_TypeError, "cannot modify read-only memory");
        return -1;
    }
    // A null value is how the runtime asks for deletion.
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "cannot delete memory");
        return -1;
    }
    if (KvSlice_Check(key)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
        Kv_ssize_t n = KvSlice_AdjustIndices(w->len, &start, &stop, step);
        KvBufferView src;
        if (KvObject_GetBuffer(value, &src, KvBUF_SIMPLE) < 0) return -1;
        // No growing or shrinking as with a bytearray: assigning 3 bytes to [0:4] fails before a
        // byte is changed.
        if (src.byte_len != n) {
            KvBuffer_Release(&src);
            KvErr_SetString(KvExc_ValueError, "memoryview assignment: lvalue and rvalue have different structures");
            return -1;
        }
        if (!windowAlive(w)) {  // the source's exporter may have run Kavrel code
            KvBuffer_Release(&src);
            return -1;
        }
        for (Kv_ssize_t i = 0; i < n; i++) w->data[start + i * step] = static_cast<const char *>(src.data)[i];
        KvBuffer_Release(&src);
        return 0;
    }
    Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
    if (i == -1 && KvErr_Occurred()) return -1;
    long v = KvLong_AsLong(value);
    if (v == -1 && KvErr_Occurred()) return -1;
    // Converting the key and the value may both have run Kavrel code, so the window is tested
    // again before its length and memory are used.
    if (!windowAlive(w)) return -1;
    if (i < 0) i += w->len;
    if (i < 0 || i >= w->len) {
        KvErr_SetString(KvExc_IndexError, "index out of bounds on dimension 1");
        return -1;
    }
    if (v < 0 || v > 255) {
        KvErr_SetString(KvExc_ValueError, "memoryview: invalid value for format 'B'");
        return -1;
    }
    w->data[i] = static_cast<char>(v);
    return 0;
}

// Copies the content, so the result stays valid after the window is released.
KvObject *windowTobytes(KvObject *self, KvObject *) noexcept {
    auto *w = reinterpret_cast<WindowObject *>(self);
    if (!windowAlive(w)) return nullptr;
    return KvBytes_FromStringAndSize(w->data, w->len);
}

KvObject *windowRelease(KvObject *self, KvObject *) noexcept {
    releaseWindow(self);
    Kv_RETURN_NONE;
}

// The memory behind the window is borrowed and is not freed here. The type is kept in a local
// because its reference is dropped after the object is gone.
void windowDealloc(KvObject *self) noexcept {
    KvTypeObject *tp = KV_TYPE(self);
    tp->tp_free(self);
    Kv_DECREF(tp);
}

KvMethodEntry windowMethods[] = {
    {"tobytes", KV_CFUNC(windowTobytes), METH_ZEROARGS, nullptr},
    {"release", KV_CFUNC(windowRelease), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry windowSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(windowDealloc)},
    {Kv_bf_getbuffer, reinterpret_cast<void *>(windowGetBuffer)},
    {Kv_bf_releasebuffer, reinterpret_cast<void *>(windowReleaseBuffer)},
    {Kv_sq_length, reinterpret_cast<void *>(windowLength)},
    {Kv_mp_length, reinterpret_cast<void *>(windowLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(windowSubscript)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(windowAssign)},
    {Kv_tp_methods, windowMethods},
    {0, nullptr},
};

}  // namespace

// None is returned as a non-null "go on" token without a new reference, so it must not be released
// or passed on as a result. An empty keyword tuple counts the same as no keywords.
KvObject *refuseArguments(const char *message, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs == 0 && (kwnames == nullptr || KvTuple_GET_SIZE(kwnames) == 0)) return Kv_None;
    KvErr_SetString(KvExc_TypeError, message);
    return nullptr;
}

// True when the method is still the default readall() defined here, so a caller can tell it from
// an override. It compares C function pointers, because rawReadall itself is not visible outside.
bool isBaseRawReadall(KvObject *method) noexcept {
    return KvCFunction_Check(method) && KvCFunction_GetFunction(method) == KV_CFUNC(rawReadall);
}

// Puts a stream into a layer's slot and counts that layer as one that will close it, which makes
// iobaseFinalize leave the stream alone. Passing null empties the slot. Slots should only be
// changed through this function or takeInner, or the count goes wrong.
void setInner(KvObject **slot, KvObject *inner) noexcept {
    KvObject *old = *slot;
    if (inner) {
        if (int *n = closersOf(inner)) ++*n;
        *slot = Kv_NewRef(inner);
    } else {
        *slot = nullptr;
    }
    // The old stream is let go last: the slot already holds its new value if dropping the
    // reference runs a finalizer, and setting the same stream again cannot free it midway.
    if (old) {
        if (int *n = closersOf(old)) --*n;
        Kv_DECREF(old);
    }
}

// Empties the slot and hands its reference to the caller, who must release it. The layer no longer
// counts as a closer, so the stream is again closed by its own finalizer if it is dropped.
KvObject *takeInner(KvObject **slot) noexcept {
    KvObject *inner = *slot;
    *slot = nullptr;
    if (inner)
        if (int *n = closersOf(inner)) --*n;
    return inner;
}

// Flushes, then sets the marker that means closed. Calling it again does nothing, as a marker
// already present ends it early.
KvObject *iobaseClose(KvObject *self, KvObject *) noexcept {
    int closed = _KvIOBase_IsClosed(self);
    if (closed < 0) return nullptr;
    if (closed) Kv_RETURN_NONE;
    // The flush has to precede the marker, since flush() raises ValueError once the marker exists.
    int flushFailed = _KvFile_CallFlush(self) < 0;
    // Taken out of the way so that the attribute can be set with no exception pending. The stream
    // counts as closed even if the flush failed.
    KvObject *flushExc = flushFailed ? KvErr_GetRaisedException() : nullptr;
    int setFailed = KvObject_SetAttrString(self, "__IOBase_closed", Kv_True) < 0;
    if (flushExc) {
        // If both steps failed, the two errors are chained so that neither is lost; otherwise the
        // flush error is put back alone.
        if (setFailed) _KvErr_ChainExceptions1(flushExc);
        else KvErr_SetRaisedException(flushExc);
    }
    if (flushFailed || setFailed) return nullptr;
    Kv_RETURN_NONE;
}

// Makes a window over the caller's memory without copying it; the caller must keep that memory
// valid until it calls releaseWindow. Returns a new reference, or null with an exception set.
KvObject *newWindow(KvIOModuleState *st, void *data, Kv_ssize_t len, bool writable) noexcept {
    if (!st || !st->BufferWindow) {
        KvErr_SetString(KvExc_SystemError, "the I/O module is not initialised");
        return nullptr;
    }
    KvObject *o = KvType_GenericAlloc(st->BufferWindow, 0);
    if (!o) return nullptr;
    auto *w = reinterpret_cast<WindowObject *>(o);
    static char empty[1];
    // A zero-length window points at a static byte, so it counts as live even if the caller passed
    // a null pointer. With length 0 that byte is never read or written.
    w->data = len > 0 ? static_cast<char *>(data) : empty;  // null means released
    w->len = len;
    w->readonly = writable ? 0 : 1;
    w->exports = 0;
    return o;
}

void releaseWindow(KvObject *window) noexcept {
    auto *w = reinterpret_cast<WindowObject *>(window);
    w->data = nullptr;
    w->len = 0;
}

KvType_Spec ioBaseSpec = {"_io._IOBase", static_cast<int32_t>(sizeof(IOBaseObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                              Kv_TPFLAGS_HAVE_FINALIZE,
                          iobaseSlots};
KvType_Spec rawIOBaseSpec = {"_io._RawIOBase", 0, 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                 Kv_TPFLAGS_HAVE_FINALIZE,
                             rawSlots};
KvType_Spec bufferedIOBaseSpec = {"_io._BufferedIOBase", 0, 0,
                                  Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                      Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_FINALIZE,
                                  bufbaseSlots};
// Instances cannot be made from Kavrel code; newWindow is what fills in the pointer and the
// length, which a plain constructor call would leave unset.
KvType_Spec bufferWindowSpec = {"_io._BufferWindow", static_cast<int32_t>(sizeof(WindowObject)), 0,
                                Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                                windowSlots};

}  // namespace kv::io

extern "C" {

// Returns 1, 0 or -1 for closed, open or failed lookup. Only the presence of the marker counts,
// not its value, and an overridden "closed" property is not consulted.
int _KvIOBase_IsClosed(KvObject *obj) KV_NOEXCEPT {
    KvObject *marker = nullptr;
    int r = KvObject_GetOptionalAttrString(obj, "__IOBase_closed", &marker);
    Kv_XDECREF(marker);
    return r;
}

// Returns 0 if the stream may be used and -1 with an exception set if not. Unlike the marker test
// above, it reads the public "closed" attribute by truth value, so a subclass override decides. An
// object without the attribute counts as open.
int _KvIOBase_CheckClosed(KvObject *obj) KV_NOEXCEPT {
    KvObject *closed = nullptr;
    int r = KvObject_GetOptionalAttrString(obj, "closed", &closed);
    if (r <= 0) return r;
    int t = KvObject_IsTrue(closed);
    Kv_DECREF(closed);
    if (t < 0) return -1;
    if (t) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on closed file.");
        return -1;
    }
    return 0;
}

KvObject *_KvIOBase_CheckSeekable(KvIOModuleState *state, KvObject *obj, KvObject *marker) KV_NOEXCEPT {
    return kv::io::checkCapability(state, obj, marker, "seekable", "File or stream is not seekable.");
}

KvObject *_KvIOBase_CheckReadable(KvIOModuleState *state, KvObject *obj, KvObject *marker) KV_NOEXCEPT {
    return kv::io::checkCapability(state, obj, marker, "readable", "File or stream is not readable.");
}

KvObject *_KvIOBase_CheckWritable(KvIOModuleState *state, KvObject *obj, KvObject *marker) KV_NOEXCEPT {
    return kv::io::checkCapability(state, obj, marker, "writable", "File or stream is not writable.");
}

// Returns a negative value only when called from deallocation and the finalizer brought the object
// back to life; the caller must then stop tearing it down. A reference count of zero is what
// identifies that case.
int _KvIOBase_Finalize(KvObject *obj) KV_NOEXCEPT {
    if (KV_REFCNT(obj) == 0) return KvObject_CallFinalizerFromDealloc(obj);
    KvObject_CallFinalizer(obj);
    return 0;
}

// Call this only after a failed call, with its exception still set. If that is an OSError with
// errno EINTR it is cleared and 1 is returned, so the call can be made again; otherwise 0 is
// returned and the exception is still pending.
int _KvIO_RetryOnInterrupt(void) KV_NOEXCEPT {
    if (!KvErr_ExceptionMatches(KvExc_OSError)) return 0;
    KvObject *exc = KvErr_GetRaisedException();
    auto *os = reinterpret_cast<KvOSErrorObject *>(exc);
    // -1 stands for "no usable errno": a missing, non-integer or overflowing value keeps it, so it
    // does not match EINTR and the exception is put back.
    int err = -1;
    if (os->myerrno && KvLong_Check(os->myerrno)) {
        int overflow = 0;
        long long v = KvLong_AsLongLongAndOverflow(os->myerrno, &overflow);
        if (v == -1 && KvErr_Occurred()) KvErr_Clear();
        else if (!overflow) err = static_cast<int>(v);
    }
    if (err == KV_EINTR) {
        Kv_DECREF(exc);
        return 1;
    }
    KvErr_SetRaisedException(exc);
    return 0;
}

// Always raises TypeError, so pickling fails with a clear message. The module prefix is cut off at
// the last dot: "_io._RawIOBase" is shown as "_RawIOBase", and a name without a dot is shown
// whole.
KvObject *_KvIOBase_GetStateRefusal(KvObject *self, KvObject *) KV_NOEXCEPT {
    const char *name = KV_TYPE(self)->tp_name;
    const char *dot = strrchr(name, '.');
    KvErr_Format(KvExc_TypeError, "cannot pickle '%.100s' instances", dot ? dot + 1 : name);
    return nullptr;
}

}  // extern "C"
