// Modules/_io/stringio.cpp: `_io.StringIO`, a text stream kept in memory.
// Invariant: while only appended to (accumulating mode) the text lives in a string
// writer holding exactly `length` characters, so building a text from many writes joins
// it once; anything needing random access switches for good to an array of code points
// (realized mode), whose first `length` entries are the content. Content is stored after
// newline translation, so reads return it as stored.

#include <string.h>

#include "textio_impl.h"

namespace kv::io {
namespace {

// Keeps the text, the position and the newline settings of one in-memory stream. stringioInit()
// and stringioSetstate() both go through initWith(), which picks the newline handling and the
// first storage mode and sets `ready` near its end. Writes pass through writeText(), which
// translates line ends, then appends to the writer or stores into the array. Reading a line or
// part of the text, and cutting it, call realize() first. Methods that use the text check `ready`
// and `closed` beforehand, because closing drops the writer and the settings.
enum Mode { kRealized = 1, kAccumulating = 2 };

// `chars` and `writer` hold the text by turns, depending on `mode`; the array does not grow while
// the stream accumulates, and realize() sizes it later. `decoder` is set for newline None or "",
// `write_newline` for "\r" or "\r\n". `read_newline` is null for None. `state` is a plain pointer,
// neither counted nor visited.
struct StringIOObject {
    KvObject ob_base;
    Kv_UCS4 *chars;
    Kv_ssize_t pos;  // may lie beyond length
    Kv_ssize_t length;
    Kv_ssize_t capacity;  // characters; at least length + 1 once initialised
    int mode;
    KvUnicodeWriter *writer;
    char ready;
    char closed;
    char read_universal;
    char read_translate;
    KvObject *decoder;
    KvObject *read_newline;
    KvObject *write_newline;
    KvObject *dict;
    KvObject *weakreflist;
    KvIOModuleState *state;
};

StringIOObject *asS(KvObject *o) noexcept { return reinterpret_cast<StringIOObject *>(o); }

bool checkReady(StringIOObject *self) noexcept {
    if (self->ready) return true;
    KvErr_SetString(KvExc_ValueError, "I/O operation on uninitialized object");
    return false;
}

bool checkOpen(StringIOObject *self) noexcept {
    if (!self->closed) return true;
    KvErr_SetString(KvExc_ValueError, "I/O operation on closed file");
    return false;
}

bool guards(StringIOObject *self) noexcept { return checkReady(self) && checkOpen(self); }

/// Makes room for n characters plus the one past the content.
bool resizeChars(StringIOObject *self, Kv_ssize_t n) noexcept {
    if (n >= KV_SSIZE_T_MAX) {
        KvErr_SetString(KvExc_OverflowError, "new buffer size too large");
        return false;
    }
    Kv_ssize_t m = n + 1;
    Kv_ssize_t cap = self->capacity;
    Kv_ssize_t fresh;
    // With a capacity of 100: n = 10 needs 11, under half, and shrinks the array to 12; n = 60
    // needs 61 and changes nothing; n = 100 needs 101, within an eighth, and takes 101 + 12 + 6 =
    // 119, so that a run of small writes does not reallocate each time; n = 200 is a big jump and
    // takes 202.
    if (m < cap / 2) fresh = m + 1;
    else if (m < cap) return true;
    else if (static_cast<double>(m) <= static_cast<double>(cap) * 1.125) fresh = m + m / 8 + (m < 9 ? 3 : 6);
    else fresh = m + 1;
    // `fresh` counts characters, so it is compared with the limit for four-byte elements before
    // the multiplication below.
    if (fresh > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4))) {
        KvErr_SetString(KvExc_OverflowError, "new buffer size too large");
        return false;
    }
    auto *p = static_cast<Kv_UCS4 *>(KvMem_Realloc(self->chars, static_cast<size_t>(fresh) * sizeof(Kv_UCS4)));
    // A failed realloc leaves the old array valid, and `chars` and `capacity` still describe it.
    if (!p) {
        KvErr_NoMemory();
        return false;
    }
    self->chars = p;
    self->capacity = fresh;
    return true;
}

/// Leaves accumulating mode for good. On failure the text stays in a fresh writer.
bool realize(StringIOObject *self) noexcept {
    if (self->mode == kRealized) return true;
    // Finishing uses up the writer, so the field is cleared and the mode changed first. If it
    // fails, the stream is left realized and empty and does not point to a spent writer.
    KvUnicodeWriter *w = self->writer;
    self->writer = nullptr;
    self->mode = kRealized;
    Ref text(KvUnicodeWriter_Finish(w));
    if (!text) {
        self->length = 0;
        return false;
    }
    Kv_ssize_t n = KvUnicode_GET_LENGTH(text.get());
    if (!resizeChars(self, n) || !KvUnicode_AsUCS4(text.get(), self->chars, self->capacity, 0)) {
        // Keep the content reachable: back to a writer holding it.
        KvObject *exc = KvErr_GetRaisedException();
        self->writer = KvUnicodeWriter_Create(0);
        if (self->writer && KvUnicodeWriter_WriteStr(self->writer, text.get()) == 0) self->mode = kAccumulating;
        KvErr_SetRaisedException(exc);
        return false;
    }
    self->length = n;
    return true;
}

/// The whole content of an accumulating stream, which stays accumulating.
KvObject *intermediateValue(StringIOObject *self) noexcept {
    // Finishing the writer yields the text but uses the writer up, so a new one is made and given
    // the same text back. Each call therefore handles the whole content, however little was added
    // since the last.
    KvUnicodeWriter *w = self->writer;
    self->writer = nullptr;
    Ref text(KvUnicodeWriter_Finish(w));
    self->writer = KvUnicodeWriter_Create(0);
    if (!self->writer) return nullptr;
    if (!text) {
        self->length = 0;
        return nullptr;
    }
    if (KvUnicodeWriter_WriteStr(self->writer, text.get()) < 0) return nullptr;
    return text.release();
}

/// Writes text at pos (translating line ends); false with the error set.
bool writeText(StringIOObject *self, KvObject *obj) noexcept {
    Ref text = Ref::borrow(obj);
    // Each write is decoded as final, so a "\r" at its end is not held back for the next one. With
    // newline=None, writing "a\r" and then "\n" stores "a\n" and "\n", two line ends.
    if (self->decoder) {
        text.reset(_KvNewlineDecoder_Translate(self->decoder, text.get(), 1));
        if (!text) return false;
    }
    // With newline="\r\n", "a\nb" becomes "a\r\nb": the position moves by four although write()
    // reports three. `decoder` and `write_newline` are not set together, so text goes through one
    // translation at most.
    if (self->write_newline) {
        Ref lf(KvUnicode_FromString("\n"));
        if (!lf) return false;
        text.reset(KvUnicode_Replace(text.get(), lf.get(), self->write_newline, -1));
        if (!text) return false;
    }
    Kv_ssize_t n = KvUnicode_GET_LENGTH(text.get());
    if (self->pos > KV_SSIZE_T_MAX - n) {
        KvErr_SetString(KvExc_OverflowError, "new position too large");
        return false;
    }
    // Writing nothing does not extend the stream, even when the position lies beyond the end.
    if (n == 0) return true;
    if (self->mode == kAccumulating) {
        // An append stays in the writer; a write at another position needs the array and ends
        // accumulating mode.
        if (self->pos == self->length) {
            if (KvUnicodeWriter_WriteStr(self->writer, text.get()) < 0) return false;
            self->pos += n;
            self->length = self->pos;
            return true;
        }
        if (!realize(self)) return false;
    }
    if (self->pos + n > self->length && !resizeChars(self, self->pos + n)) return false;
    // A seek may have left the position past the end, and the gap becomes zero characters. With
    // "ab" and position 5, writing "c" zeroes indexes 2 to 4, stores at 5 and makes the length 6.
    for (Kv_ssize_t i = self->length; i < self->pos; i++) self->chars[i] = 0;
    for (Kv_ssize_t i = 0; i < n; i++) self->chars[self->pos + i] = KvUnicode_READ_CHAR(text.get(), i);
    self->pos += n;
    if (self->pos > self->length) self->length = self->pos;
    return true;
}

// Makes a str from the array, so callers have to be in realized mode; while accumulating, the
// array does not hold the text.
KvObject *fromChars(StringIOObject *self, Kv_ssize_t start, Kv_ssize_t n) noexcept {
    return KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, self->chars + start, n);
}

void dropSettings(StringIOObject *self) noexcept {
    Kv_CLEAR(self->read_newline);
    Kv_CLEAR(self->write_newline);
    Kv_CLEAR(self->decoder);
}

void discardWriter(StringIOObject *self) noexcept {
    if (self->writer) KvUnicodeWriter_Discard(self->writer);
    self->writer = nullptr;
}

/* ---- construction ---- */

KvObject *stringioNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    KvObject *o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    StringIOObject *self = asS(o);
    // A zero-byte allocation is expected to return a pointer, so null means failure. `ready` stays
    // 0 until initWith() succeeds, which is how a skipped __init__ is noticed.
    self->chars = static_cast<Kv_UCS4 *>(KvMem_Malloc(0));
    if (!self->chars) {
        Kv_DECREF(o);
        return KvErr_NoMemory();
    }
    self->capacity = 0;
    return o;
}

// Sets up a fresh or an already used object. The arguments are checked while the old content is
// intact; after that `ready` is 0 until the end, so a failure on the way leaves an object that
// refuses use instead of one with mixed settings.
int initWith(StringIOObject *self, KvObject *value, KvObject *newlineObj) noexcept {
    const char *newline = "\n";
    if (newlineObj == Kv_None) {
        newline = nullptr;
    } else if (newlineObj) {
        if (!KvUnicode_Check(newlineObj)) {
            KvErr_Format(KvExc_TypeError, "newline must be str or None, not %.200s", KV_TYPE(newlineObj)->tp_name);
            return -1;
        }
        newline = KvUnicode_AsUTF8(newlineObj);
        if (!newline) return -1;
        bool legal = KvUnicode_GET_LENGTH(newlineObj) <= 2 &&
                     (newline[0] == '\0' || strcmp(newline, "\n") == 0 || strcmp(newline, "\r") == 0 ||
                      strcmp(newline, "\r\n") == 0);
        if (!legal) {
            KvErr_Format(KvExc_ValueError, "illegal newline value: %R", newlineObj);
            return -1;
        }
    }
    if (value && value != Kv_None && !KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "initial_value must be str or None, not %.200s", KV_TYPE(value)->tp_name);
        return -1;
    }
    self->ready = 0;
    discardWriter(self);
    dropSettings(self);
    if (newline) {
        self->read_newline = KvUnicode_FromString(newline);
        if (!self->read_newline) return -1;
    }
    // None turns on both flags, "" the first alone, and "\n", "\r" or "\r\n" neither. An omitted
    // argument was set to "\n" above, so it differs from None.
    self->read_universal = !newline || newline[0] == '\0';
    self->read_translate = !newline;
    if (newline && newline[0] == '\r') self->write_newline = Kv_NewRef(self->read_newline);
    // The state is fetched before the decoder because it supplies the decoder class. The decoder
    // gets None as its inner decoder, as its input is already text.
    self->state = _KvIO_StateOfType(KV_TYPE(self));
    if (!self->state) return -1;
    if (self->read_universal) {
        self->decoder = KvObject_CallFunction(reinterpret_cast<KvObject *>(self->state->IncrementalNewlineDecoder),
                                              "OO", Kv_None, self->read_translate ? Kv_True : Kv_False);
        if (!self->decoder) return -1;
    }
    self->length = 0;
    self->pos = 0;
    if (!value || value == Kv_None || KvUnicode_GET_LENGTH(value) == 0) {
        if (!resizeChars(self, 0)) return -1;
        self->writer = KvUnicodeWriter_Create(0);
        if (!self->writer) return -1;
        self->mode = kAccumulating;
    } else {
        if (!resizeChars(self, 0)) return -1;
        self->mode = kRealized;
        // Initial text gets the same translation as later writes. The position then goes back to
        // 0, so a following write overwrites: StringIO("abc") after writing "X" holds "Xbc".
        if (!writeText(self, value)) return -1;
    }
    self->pos = 0;
    self->ready = 1;
    self->closed = 0;
    return 0;
}

int stringioInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"initial_value", "newline", nullptr};
    KvObject *value = nullptr, *newline = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OO:StringIO", kwlist, &value, &newline)) return -1;
    return initWith(asS(op), value, newline);
}

/* ---- methods ---- */

KvObject *stringioClose(KvObject *op, KvObject *) noexcept {
    StringIOObject *self = asS(op);
    // Neither flag is tested, so closing twice works. `closed` is what keeps the other methods
    // away from the dropped writer and the shrunken array; `length` is left as it was.
    self->closed = 1;
    if (!resizeChars(self, 0)) KvErr_Clear();  // shrinking only: a failure keeps the old array
    discardWriter(self);
    dropSettings(self);
    Kv_RETURN_NONE;
}

KvObject *stringioGetvalue(KvObject *op, KvObject *) noexcept {
    StringIOObject *self = asS(op);
    if (!guards(self)) return nullptr;
    if (self->mode == kAccumulating) return intermediateValue(self);
    return fromChars(self, 0, self->length);
}

// Returns up to `size` characters from the position, or the rest for a negative size. With "hello"
// at position 2, read(10) finds 3 available and returns "llo". A position past the end gives an
// empty string and does not move.
KvObject *stringioRead(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    StringIOObject *self = asS(op);
    if (!checkPositional("read", nargs, 0, 1)) return nullptr;
    Kv_ssize_t size = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &size)) return nullptr;
    if (!guards(self)) return nullptr;
    Kv_ssize_t avail = self->pos < self->length ? self->length - self->pos : 0;
    if (size < 0 || size > avail) size = avail;
    // Reading the whole text from the start is served by the writer, so write, seek(0), read()
    // stays in accumulating mode.
    if (self->mode == kAccumulating && self->pos == 0 && size == avail) {
        KvObject *r = intermediateValue(self);
        if (r) self->pos = self->length;
        return r;
    }
    if (!realize(self)) return nullptr;
    KvObject *r = fromChars(self, self->pos, size);
    if (r) self->pos += size;
    return r;
}

/// One line from pos, at most limit characters (negative: no limit); realized mode only.
KvObject *readlineCore(StringIOObject *self, Kv_ssize_t limit) noexcept {
    if (self->pos >= self->length) return KvUnicode_FromStringAndSize("", 0);
    Kv_ssize_t avail = self->length - self->pos;
    if (limit < 0 || limit > avail) limit = avail;
    const char *start = reinterpret_cast<const char *>(self->chars + self->pos);
    Kv_ssize_t ignored = 0;
    // The limit cuts the range that is scanned, so a line end beyond it is not seen and `n` falls
    // back to `limit`: readline(2) on "ab\n" gives "ab", and the next call gives "\n".
    Kv_ssize_t n = _KvIO_ScanLineEnd(self->read_translate, self->read_universal, self->read_newline, 4, start,
                                     start + limit * 4, &ignored);
    if (n < 0) n = limit;
    KvObject *r = fromChars(self, self->pos, n);
    if (r) self->pos += n;
    return r;
}

KvObject *stringioReadline(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    StringIOObject *self = asS(op);
    if (!checkPositional("readline", nargs, 0, 1)) return nullptr;
    Kv_ssize_t size = -1;
    if (nargs == 1 && !sizeOrNone(args[0], &size)) return nullptr;
    if (!guards(self) || !realize(self)) return nullptr;
    return readlineCore(self, size);
}

KvObject *stringioIternext(KvObject *op) noexcept {
    StringIOObject *self = asS(op);
    if (!guards(self) || !realize(self)) return nullptr;
    Ref line;
    // The exact class takes the direct path. A subclass may override readline(), so there it is
    // called by name and its result is checked.
    if (KV_TYPE(op) == self->state->StringIO) {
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
    // An empty string marks the end of the text, since a blank line still holds its line end. Null
    // with no exception set ends the iteration.
    if (KvUnicode_GET_LENGTH(line.get()) == 0) return nullptr;
    return line.release();
}

KvObject *stringioTell(KvObject *op, KvObject *) noexcept {
    if (!guards(asS(op))) return nullptr;
    return KvLong_FromSsize_t(asS(op)->pos);
}

// Moves the position without looking at the content, so it may land past the end; writeText()
// fills the gap later. With whence 1 or 2 the offset has to be 0, which leaves "stay here" and "go
// to the end". The resulting position is returned.
KvObject *stringioSeek(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    StringIOObject *self = asS(op);
    if (!checkPositional("seek", nargs, 1, 2)) return nullptr;
    Kv_ssize_t pos = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
    if (pos == -1 && KvErr_Occurred()) return nullptr;
    int whence = 0;
    if (nargs == 2) {
        whence = KvLong_AsInt(args[1]);
        if (whence == -1 && KvErr_Occurred()) return nullptr;
    }
    if (!guards(self)) return nullptr;
    if (whence < 0 || whence > 2) {
        KvErr_Format(KvExc_ValueError, "Invalid whence (%i, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    if (whence == 0 && pos < 0) {
        KvErr_Format(KvExc_ValueError, "Negative seek position %zd", pos);
        return nullptr;
    }
    if (whence != 0 && pos != 0) {
        KvErr_SetString(KvExc_OSError, "Can't do nonzero cur-relative seeks");
        return nullptr;
    }
    if (whence == 0) self->pos = pos;
    else if (whence == 2) self->pos = self->length;
    return KvLong_FromSsize_t(self->pos);
}

// Cuts the text to `size`, by default the current position. It neither lengthens the text nor
// moves the position: truncate(2) on "hello" at position 5 leaves "he" and position 5, and a later
// write there fills the gap with zeros.
KvObject *stringioTruncate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    StringIOObject *self = asS(op);
    if (!checkPositional("truncate", nargs, 0, 1)) return nullptr;
    if (!guards(self)) return nullptr;
    Kv_ssize_t size = self->pos;
    if (nargs == 1 && args[0] != Kv_None) {
        size = KvNumber_AsSsize_t(args[0], KvExc_OverflowError);
        if (size == -1 && KvErr_Occurred()) return nullptr;
        if (size < 0) {
            KvErr_Format(KvExc_ValueError, "negative pos value %zd", size);
            return nullptr;
        }
        if (!guards(self)) return nullptr;  // the conversion may have run Kavrel code
    }
    if (size < self->length) {
        if (!realize(self) || !resizeChars(self, size)) return nullptr;
        self->length = size;
    }
    return KvLong_FromSsize_t(size);
}

// Returns the length of the argument as given, before line ends are translated. The type check
// sits between the two guards, so a wrong type raises TypeError even on a closed stream.
KvObject *stringioWrite(KvObject *op, KvObject *arg) noexcept {
    StringIOObject *self = asS(op);
    if (!checkReady(self)) return nullptr;
    if (!KvUnicode_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "string argument expected, got '%s'", KV_TYPE(arg)->tp_name);
        return nullptr;
    }
    if (!checkOpen(self)) return nullptr;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(arg);
    if (n > 0 && !writeText(self, arg)) return nullptr;
    return KvLong_FromSsize_t(n);
}

KvObject *stringioTrue(KvObject *op, KvObject *) noexcept {
    if (!guards(asS(op))) return nullptr;
    Kv_RETURN_TRUE;
}

// Builds (content, newline, position, dict) for stringioSetstate(); the guards run inside
// stringioGetvalue(). The dict is copied so that the saved state does not change with the live
// object.
KvObject *stringioGetstate(KvObject *op, KvObject *) noexcept {
    StringIOObject *self = asS(op);
    Ref value(stringioGetvalue(op, nullptr));
    if (!value) return nullptr;
    Ref dict;
    if (self->dict) {
        dict.reset(KvDict_Copy(self->dict));
        if (!dict) return nullptr;
    }
    return Kv_BuildValue("(OOnO)", value.get(), self->read_newline ? self->read_newline : Kv_None, self->pos,
                         dict ? dict.get() : Kv_None);
}

// Does not test `ready`, since the object may not have been through __init__; initWith() prepares
// it here.
KvObject *stringioSetstate(KvObject *op, KvObject *state) noexcept {
    StringIOObject *self = asS(op);
    if (!checkOpen(self)) return nullptr;
    if (!KvTuple_Check(state) || KvTuple_GET_SIZE(state) < 4) {
        KvErr_Format(KvExc_TypeError, "%.200s.__setstate__ argument should be 4-tuple, got %.200s",
                     KV_TYPE(op)->tp_name, KV_TYPE(state)->tp_name);
        return nullptr;
    }
    KvObject *value = KvTuple_GET_ITEM(state, 0);
    // Called for its checks and newline settings; the text it stores is replaced below. With
    // newline "\r\n", a saved "a\r\nb" would otherwise gain a second "\r" and become "a\r\r\nb".
    if (initWith(self, value, KvTuple_GET_ITEM(state, 1)) < 0) return nullptr;
    // The saved content is already translated: store it as it is.
    if (KvUnicode_Check(value) && KvUnicode_GET_LENGTH(value) > 0) {
        discardWriter(self);
        self->mode = kRealized;
        Kv_ssize_t n = KvUnicode_GET_LENGTH(value);
        if (!resizeChars(self, n) || !KvUnicode_AsUCS4(value, self->chars, self->capacity, 0)) return nullptr;
        self->length = n;
    } else if (self->mode == kRealized) {
        self->length = 0;
    }
    // The position has to come after initWith(), which sets it to 0.
    if (restorePositionAndDict(KvTuple_GET_ITEM(state, 2), "third item of state must be an integer, got %.200s",
                               KvTuple_GET_ITEM(state, 3), "fourth", &self->pos, &self->dict) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

KvObject *stringioClosed(KvObject *op, void *) noexcept {
    if (!checkReady(asS(op))) return nullptr;
    return KvBool_FromLong(asS(op)->closed);
}

KvObject *stringioNewlines(KvObject *op, void *) noexcept {
    StringIOObject *self = asS(op);
    if (!guards(self)) return nullptr;
    if (!self->decoder) Kv_RETURN_NONE;
    return KvObject_GetAttrString(self->decoder, "newlines");
}

KvObject *stringioLineBuffering(KvObject *op, void *) noexcept {
    if (!guards(asS(op))) return nullptr;
    Kv_RETURN_FALSE;
}

// The array, the writer and `state` are not reported: the first two hold text, and `state` is not
// a counted reference.
int stringioTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    StringIOObject *self = asS(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->read_newline);
    Kv_VISIT(self->write_newline);
    Kv_VISIT(self->decoder);
    Kv_VISIT(self->dict);
    return 0;
}

int stringioClear(KvObject *op) noexcept {
    dropSettings(asS(op));
    Kv_CLEAR(asS(op)->dict);
    return 0;
}

// Untracks the object first so that the collector does not meet it half torn down. The type is
// read beforehand, because the memory of the object is gone when the type reference is dropped.
void stringioDealloc(KvObject *op) noexcept {
    StringIOObject *self = asS(op);
    KvTypeObject *tp = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    self->ready = 0;
    KvMem_Free(self->chars);
    self->chars = nullptr;
    discardWriter(self);
    stringioClear(op);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry stringioMethods[] = {
    {"close", KV_CFUNC(stringioClose), METH_ZEROARGS, nullptr},
    {"getvalue", KV_CFUNC(stringioGetvalue), METH_ZEROARGS, nullptr},
    {"read", KV_CFUNC(stringioRead), METH_VECTOR, nullptr},
    {"readline", KV_CFUNC(stringioReadline), METH_VECTOR, nullptr},
    {"tell", KV_CFUNC(stringioTell), METH_ZEROARGS, nullptr},
    {"truncate", KV_CFUNC(stringioTruncate), METH_VECTOR, nullptr},
    {"seek", KV_CFUNC(stringioSeek), METH_VECTOR, nullptr},
    {"write", KV_CFUNC(stringioWrite), METH_ONEARG, nullptr},
    {"seekable", KV_CFUNC(stringioTrue), METH_ZEROARGS, nullptr},
    {"readable", KV_CFUNC(stringioTrue), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(stringioTrue), METH_ZEROARGS, nullptr},
    {"__getstate__", KV_CFUNC(stringioGetstate), METH_ZEROARGS, nullptr},
    {"__setstate__", KV_CFUNC(stringioSetstate), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry stringioGetset[] = {
    {"closed", stringioClosed, nullptr, nullptr, nullptr},
    {"newlines", stringioNewlines, nullptr, nullptr, nullptr},
    {"line_buffering", stringioLineBuffering, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMemberEntry stringioMembers[] = {
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(StringIOObject, dict), Kv_READONLY, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(StringIOObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry stringioSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(stringioNew)},
    {Kv_tp_init, reinterpret_cast<void *>(stringioInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(stringioDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(stringioTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(stringioClear)},
    {Kv_tp_iternext, reinterpret_cast<void *>(stringioIternext)},
    {Kv_tp_methods, stringioMethods},
    {Kv_tp_members, stringioMembers},
    {Kv_tp_getset, stringioGetset},
    {0, nullptr},
};

}  // namespace

// Subclassing is allowed, which is why stringioIternext() tests for the exact class.
KvType_Spec stringIOSpec = {"_io.StringIO", static_cast<int32_t>(sizeof(StringIOObject)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                            stringioSlots};

}  // namespace kv::io
