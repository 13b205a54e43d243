// Kavrel/getargs.cpp: argument parsing by format units, keyword matching (format-driven,
// record-driven and the unpacking core of generated wrappers), and the parser records.
// Invariant: every unit that acquires a resource (buffer view, allocated block, "O&"
// result with cleanup) records it in the cleanup list before the next unit runs, so a
// failure anywhere undoes all of them.

#include "internal/getargs.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/gil.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

extern "C" {
KV_EXPORT_DATA(KvTypeObject) KvByteArray_Type;
KV_EXPORT_DATA(KvTypeObject) KvBytes_Type;
KV_EXPORT KvObject *KvUnicode_AsEncodedString(KvObject *unicode, const char *encoding,
                                              const char *errors) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_CalculateSuggestions(KvObject *candidates, KvObject *name) KV_NOEXCEPT;
}
// Owned by subsystems that may land later; every use tests the address first.

namespace kv {
namespace {

constexpr int kFlagCompat = 1;      // single-argument form
constexpr int kMaxGroupLevels = 30; // nesting depth a format may reach
constexpr int kNestingRecord = 32;
constexpr int kSmallCleanup = 8;
constexpr size_t kMsgBuf = 256;
constexpr size_t kKwMsgBuf = 512;

// Destructor and Converter have the same shape, which lets CleanupList::finish call an "O&"
// converter as a destructor.
typedef int (*Destructor)(KvObject *, void *);
typedef int (*Converter)(KvObject *, void *);

// The destructor gets a null object and item as its second argument. For an "O&" unit it is the
// converter itself, called a second time to undo what it stored at item.
struct CleanupEntry {
    void *item;
    Destructor destructor;
};

/// What a partial parse must undo; lives in the parse call's frame.
struct CleanupList {
    // Points at small until init needs more room. Because it can point into the object itself, a
    // CleanupList must not be copied or moved.
    CleanupEntry *entries = small;
    int firstAvailable = 0;
    bool allocated = false;
    CleanupEntry small[kSmallCleanup];

    /// False with MemoryError when the entry array cannot be had.
    bool init(int units) {
        // A unit records at most one entry, so the unit count is an upper limit for add. Up to 8
        // units need no allocation; the ninth moves the whole array to the heap.
        if (units <= kSmallCleanup) return true;
        entries = static_cast<CleanupEntry *>(KvMem_Malloc(sizeof(CleanupEntry) * static_cast<size_t>(units)));
        if (entries == nullptr) {
            entries = small;
            KvErr_NoMemory();
            return false;
        }
        allocated = true;
        return true;
    }
    // There is no bounds check: this relies on init having been given countUnits of the same
    // format.
    void add(void *item, Destructor d) { entries[firstAvailable++] = {item, d}; }
    /// Runs the destructors on failure (in order of recording); returns `ok`.
    int finish(int ok) {
        // On success the entries are simply forgotten, and the buffers and views then belong to
        // the caller. On failure the destructors run with the parse error already set.
        if (!ok)
            for (int i = 0; i < firstAvailable; i++) entries[i].destructor(nullptr, entries[i].item);
        if (allocated) KvMem_Free(entries);
        allocated = false;
        entries = small;
        return ok;
    }
};

// A function name or message follows ':' or ';', and its letters must not be read as units.
bool isEndOfFormat(char c) { return c == '\0' || c == ':' || c == ';'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Units of a format at every depth (the size of the cleanup list).
int countUnits(const char *format) {
    int n = 0;
    for (const char *p = format; !isEndOfFormat(*p); p++) {
        // Marks such as '*', '#', '!' and '&' belong to the letter before them, and "es" or "et"
        // is a single unit. So "s*(iO&)|es#" counts 4: s*, i, O& and es#.
        if (!isLetter(*p)) continue;
        n++;
        if (*p == 'e' && (p[1] == 's' || p[1] == 't')) p++;
    }
    return n;
}

const char *typeNameOf(KvObject *arg) { return arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name; }

// Returns msgbuf as the complaint; throughout the converters a null result means success. An
// expected text that starts with '(' reports misuse by the calling C code rather than a wrong
// argument: it is copied as it stands, and setError sees the parenthesis and raises SystemError
// instead of TypeError.
const char *converterr(const char *expected, KvObject *arg, char *msgbuf, size_t bufsize) {
    if (expected[0] == '(')
        snprintf(msgbuf, bufsize, "%.100s", expected);
    else
        snprintf(msgbuf, bufsize, "must be %.50s, not %.50s", expected, typeNameOf(arg));
    return msgbuf;
}

/// The complaint returned when a conversion routine already set the error.
const char *failed(char *msgbuf, size_t bufsize) {
    // setError returns early when an exception is pending, so this text only has to be non-null;
    // it does not replace the routine's own error.
    snprintf(msgbuf, bufsize, "(conversion failed)");
    return msgbuf;
}

bool isBytes(KvObject *op) { return KvType_FastSubclass(KV_TYPE(op), Kv_TPFLAGS_BYTES_SUBCLASS); }

bool typeDerivesFrom(KvTypeObject *t, KvTypeObject *base) {
    if (t == base) return true;
    KvObject *mro = t->tp_mro;
    // The tp_base chain is the fallback for a type that has no tuple of bases in tp_mro. It
    // follows a single base per type, so the mro is preferred where there is one.
    if (mro != nullptr && KvTuple_Check(mro)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(mro); i++)
            if (KvTuple_GET_ITEM(mro, i) == reinterpret_cast<KvObject *>(base)) return true;
        return false;
    }
    for (KvTypeObject *b = t->tp_base; b != nullptr; b = b->tp_base)
        if (b == base) return true;
    return false;
}

bool isByteArray(KvObject *op) {
    return typeDerivesFrom(KV_TYPE(op), &KvByteArray_Type);
}

bool isSequence(KvObject *op) {
    // Dicts are ruled out explicitly so that a nested group does not unpack a dict into its keys.
    if (KvDict_Check(op)) return false;
    KvSequenceSuite *sq = KV_TYPE(op)->tp_as_seq;
    return sq != nullptr && sq->sq_item != nullptr;
}

// Returns -1 when the text cannot be made or the warning has been turned into an exception. An
// exception is then pending, so the caller must fail the parse.
int warnDeprecated(const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    Ref text{KvUnicode_FromFormatV(fmt, va)};
    va_end(va);
    if (!text) return -1;
    return KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "%s", KvUnicode_AsUTF8(text.get()));
}

void setError(Kv_ssize_t iarg, const char *msg, const int *levels, const char *fname, const char *message) {
    if (KvErr_Occurred()) return;  // a conversion routine's own error wins
    char buf[512];
    if (message == nullptr) {
        size_t len = 0;
        buf[0] = '\0';
        if (fname != nullptr) len += snprintf(buf, sizeof buf, "%.200s() ", fname);
        // iarg counts from 1, and 0 leaves the number out. levels holds positions counted from 1
        // and ends at the first 0, but they are printed counted from 0: iarg 2 with levels 1, 3, 0
        // gives "argument 2, item 0, item 2".
        if (iarg != 0) {
            len += snprintf(buf + len, sizeof buf - len, "argument %zd", static_cast<ssize_t>(iarg));
            // Stopping at 220 characters leaves room in the 512-byte buffer for a complaint of up
            // to 256.
            for (int i = 0; i < kNestingRecord && levels[i] > 0 && len < 220; i++)
                len += snprintf(buf + len, sizeof buf - len, ", item %d", levels[i] - 1);
        } else {
            len += snprintf(buf + len, sizeof buf - len, "argument");
        }
        if (len < sizeof buf) snprintf(buf + len, sizeof buf - len, " %.256s", msg);
        message = buf;
    }
    // The first character of msg picks the exception type even when a custom message has replaced
    // the text.
    KvErr_SetString(msg[0] == '(' ? KvExc_SystemError : KvExc_TypeError, message);
}

/// Borrowing length of a read-only bytes-like object; -1 with *errmsg set.
Kv_ssize_t convertBuffer(KvObject *arg, const void **p, const char **errmsg) {
    *p = nullptr;
    KvBufferSuite *pb = KV_TYPE(arg)->tp_as_buf;
    // The view is released below while its pointer is kept. An exporter with a release hook may
    // free or move its memory at that moment, so such objects are refused. No exception is set
    // here; the complaint built from errmsg names the type.
    if (pb != nullptr && pb->bf_releasebuffer != nullptr) {
        *errmsg = "read-only bytes-like object";
        return -1;
    }
    if (pb == nullptr || pb->bf_getbuffer == nullptr) {
        // Raises its own error, so errmsg merely tells the caller that the conversion failed.
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", KV_TYPE(arg)->tp_name);
        *errmsg = "bytes-like object";
        return -1;
    }
    KvBufferView view;
    if (KvObject_GetBuffer(arg, &view, 0) < 0) {
        *errmsg = "bytes-like object";
        return -1;
    }
    Kv_ssize_t count = view.byte_len;
    *p = view.data;  // valid while the argument lives
    KvBuffer_Release(&view);
    return count;
}

// Describes plain memory as a one-dimensional read-only view of bytes. The reference taken on a
// non-null owner keeps the data alive for as long as the view is held, whatever happens to the
// argument itself.
void fillPlainView(KvBufferView *view, KvObject *owner, void *data, Kv_ssize_t len) {
    view->data = data;
    view->obj = Kv_XNEWREF(owner);
    view->byte_len = len;
    view->itemsize = 1;
    view->readonly = 1;
    view->ndim = 1;
    view->format = nullptr;
    view->shape = nullptr;
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
}

int cleanupPointer(KvObject *, void *ptr) {
    // ptr is the address of the caller's pointer variable, not of the block. The variable is
    // nulled after the free, so a failed parse does not leave a dangling pointer behind.
    void **p = static_cast<void **>(ptr);
    KvMem_Free(*p);
    *p = nullptr;
    return 0;
}

int cleanupBuffer(KvObject *, void *ptr) {
    if (ptr != nullptr) KvBuffer_Release(static_cast<KvBufferView *>(ptr));
    return 0;
}

/// Native integer via the byte conversion ("B", "H", "I", "k", "K"): the truncated value
/// is stored and a DeprecationWarning issued when the int needs more bytes.
const char *convertNative(KvObject *arg, void *p, Kv_ssize_t size, char *msgbuf, size_t bufsize) {
    // native order (3) + unsigned buffer (4) + allow __index__ (16)
    Kv_ssize_t needed = KvLong_AsNativeBytes(arg, p, size, 23);
    if (needed < 0) return failed(msgbuf, bufsize);
    // needed is the number of bytes the value would take. For "B" and 300 the byte 44 has already
    // been stored and needed is 2, which is more than 1, so the warning is issued. The parse fails
    // only if that warning is raised as an exception.
    if (needed > size && warnDeprecated("integer value out of range") < 0) return failed(msgbuf, bufsize);
    return nullptr;
}

// Lets "k" and "K" refuse an object without __index__ with a message naming its type, before any
// conversion is tried.
bool hasIndexSlot(KvObject *arg) {
    KvNumberSuite *nb = KV_TYPE(arg)->tp_as_num;
    return nb != nullptr && nb->nb_index != nullptr;
}

// Entered with the cursor just after the 'e'. It takes from va the encoding name, the address of
// the caller's buffer pointer and, with '#', the address of the length, in that order; skipItem
// has to consume the same. The caller's cursor moves only on success.
const char *convertEncoded(KvObject *arg, const char **p_format, va_list *va, char *msgbuf, size_t bufsize,
                           CleanupList *freelist) {
    const char *format = *p_format;
    const char *encoding = va_arg(*va, const char *);
    if (encoding == nullptr) encoding = "utf-8";
    bool recode;
    if (*format == 's')
        recode = true;
    else if (*format == 't')
        recode = false;
    else
        return converterr("(unknown parser marker combination)", arg, msgbuf, bufsize);
    format++;
    char **buffer = va_arg(*va, char **);
    if (buffer == nullptr) return converterr("(buffer is NULL)", arg, msgbuf, bufsize);

    Ref source;
    // "es" takes only str and encodes it. "et" also lets bytes and bytearray through with no
    // recoding, on the assumption that they are in the wanted encoding already.
    if (!recode && (isBytes(arg) || isByteArray(arg))) {
        source = Ref::borrow(arg);
    } else if (KvUnicode_Check(arg)) {
        source.reset(KvUnicode_AsEncodedString(arg, encoding, nullptr));
        if (!source) return converterr("(encoding failed)", arg, msgbuf, bufsize);
    } else {
        return converterr(recode ? "str" : "str, bytes or bytearray", arg, msgbuf, bufsize);
    }
    // source may be the only owner of the encoded bytes and is dropped on return, so the code
    // below copies them into memory that outlives this call.
    KvBufferView view;
    if (KvObject_GetBuffer(source.get(), &view, 0) < 0) return converterr("(encoding failed)", arg, msgbuf, bufsize);
    const char *data = static_cast<const char *>(view.data);
    Kv_ssize_t size = view.byte_len;
    const char *complaint = nullptr;

    if (*format == '#') {
        format++;
        // With '#', a null *buffer asks for a new block, while a non-null one is the caller's own
        // memory with its capacity in *psize. One byte goes to the terminator, so a *psize of 16
        // takes at most 15 encoded bytes. On success *psize becomes the length without the
        // terminator.
        Kv_ssize_t *psize = va_arg(*va, Kv_ssize_t *);
        if (psize == nullptr) {
            complaint = converterr("(buffer_len is NULL)", arg, msgbuf, bufsize);
        } else if (*buffer == nullptr) {
            *buffer = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size) + 1));
            if (*buffer == nullptr) {
                KvErr_NoMemory();
                complaint = failed(msgbuf, bufsize);
            } else {
                // Recorded before anything else can fail, so that a later unit's failure frees the
                // block and nulls the caller's pointer. Memory supplied by the caller is not
                // recorded.
                freelist->add(buffer, cleanupPointer);
            }
        } else if (size + 1 > *psize) {
            KvErr_Format(KvExc_ValueError, "encoded string too long (%zd, maximum length %zd)", size, *psize - 1);
            complaint = failed(msgbuf, bufsize);
        }
        if (complaint == nullptr) {
            std::memcpy(*buffer, data, static_cast<size_t>(size));
            (*buffer)[size] = '\0';
            *psize = size;
        }
    } else {
        // Without a length the caller can find the end only by the terminator, so an embedded zero
        // byte is refused. The previous value of *buffer is ignored: a new block is allocated, and
        // after success the caller has to free it.
        if (static_cast<Kv_ssize_t>(strnlen(data, static_cast<size_t>(size))) != size) {
            complaint = converterr("encoded string without null bytes", arg, msgbuf, bufsize);
        } else {
            *buffer = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size) + 1));
            if (*buffer == nullptr) {
                KvErr_NoMemory();
                complaint = failed(msgbuf, bufsize);
            } else {
                freelist->add(buffer, cleanupPointer);
                std::memcpy(*buffer, data, static_cast<size_t>(size));
                (*buffer)[size] = '\0';
            }
        }
    }
    // Both branches come through here with their complaint instead of returning, so the view is
    // released on failure as well.
    KvBuffer_Release(&view);
    if (complaint == nullptr) *p_format = format;
    return complaint;
}

// Converts the one unit at *p_format, taking its destinations from va. Null means success, any
// other result is the complaint. Modifier characters after the letter are consumed through the
// local cursor, which is written back at the end so that the next unit starts in the right place.
const char *convertSimple(KvObject *arg, const char **p_format, va_list *va, int flags, char *msgbuf,
                          size_t bufsize, CleanupList *freelist) {
    const char *format = *p_format;
    char c = *format++;
    switch (c) {
    case 'b': {
        uint8_t *p = va_arg(*va, uint8_t *);
        Kv_long v = KvLong_AsLong(arg);
        // -1 is also a valid value, so it counts as a failure only with an exception pending. For
        // the same reason no exception may be pending when a parse starts: a plain -1 would then
        // be taken for an error.
        if (v == -1 && KvErr_Occurred()) return failed(msgbuf, bufsize);
        // "b" refuses everything outside 0 to 255, whereas "B" stores the low byte and warns: 256
        // fails here but gives 0 there.
        if (v < 0) {
            KvErr_SetString(KvExc_OverflowError, "unsigned byte integer is less than minimum");
            return failed(msgbuf, bufsize);
        }
        if (v > UINT8_MAX) {
            KvErr_SetString(KvExc_OverflowError, "unsigned byte integer is greater than maximum");
            return failed(msgbuf, bufsize);
        }
        *p = static_cast<uint8_t>(v);
        break;
    }
    case 'B': {
        void *p = va_arg(*va, uint8_t *);
        if (const char *m = convertNative(arg, p, 1, msgbuf, bufsize)) return m;
        break;
    }
    case 'h': {
        int16_t *p = va_arg(*va, int16_t *);
        Kv_long v = KvLong_AsLong(arg);
        if (v == -1 && KvErr_Occurred()) return failed(msgbuf, bufsize);
        if (v < INT16_MIN) {
            KvErr_SetString(KvExc_OverflowError, "signed short integer is less than minimum");
            return failed(msgbuf, bufsize);
        }
        if (v > INT16_MAX) {
            KvErr_SetString(KvExc_OverflowError, "signed short integer is greater than maximum");
            return failed(msgbuf, bufsize);
        }
        *p = static_cast<int16_t>(v);
        break;
    }
    case 'H': {
        void *p = va_arg(*va, uint16_t *);
        if (const char *m = convertNative(arg, p, 2, msgbuf, bufsize)) return m;
        break;
    }
    case 'i':
    case 'l': {
        // "l" shares this case with "i" and writes 32 bits, so its destination must be an int32_t
        // as well.
        int32_t *p = va_arg(*va, int32_t *);
        Kv_long v = KvLong_AsLong(arg);
        if (v == -1 && KvErr_Occurred()) return failed(msgbuf, bufsize);
        *p = v;
        break;
    }
    case 'I': {
        void *p = va_arg(*va, uint32_t *);
        if (const char *m = convertNative(arg, p, 4, msgbuf, bufsize)) return m;
        break;
    }
    case 'k':
    case 'K': {
        void *p = va_arg(*va, void *);
        if (!hasIndexSlot(arg)) return converterr("int", arg, msgbuf, bufsize);
        // The width follows the letter: "k" writes 4 bytes and "K" writes 8, so the destination
        // has to match the letter exactly.
        if (const char *m = convertNative(arg, p, c == 'k' ? 4 : 8, msgbuf, bufsize)) return m;
        break;
    }
    case 'L': {
        int64_t *p = va_arg(*va, int64_t *);
        long long v = KvLong_AsLongLong(arg);
        if (v == -1 && KvErr_Occurred()) return failed(msgbuf, bufsize);
        *p = v;
        break;
    }
    case 'n': {
        Kv_ssize_t *p = va_arg(*va, Kv_ssize_t *);
        // idx owns the integer made by the index conversion until its value has been read.
        Ref idx{_KvNumber_Index(arg)};
        if (!idx) return failed(msgbuf, bufsize);
        Kv_ssize_t v = KvLong_AsSsize_t(idx.get());
        if (v == -1 && KvErr_Occurred()) return failed(msgbuf, bufsize);
        *p = v;
        break;
    }
    case 'c': {
        char *p = va_arg(*va, char *);
        bool bytes = isBytes(arg);
        if (!bytes && !isByteArray(arg)) return converterr("a byte string of length 1", arg, msgbuf, bufsize);
        KvBufferView view;
        if (KvObject_GetBuffer(arg, &view, 0) < 0) return failed(msgbuf, bufsize);
        Kv_ssize_t len = view.byte_len;
        // The byte is copied out before the release, and the complaint about the length waits
        // until after it, so that one release covers both outcomes.
        if (len == 1) *p = *static_cast<const char *>(view.data);
        KvBuffer_Release(&view);
        if (len != 1) {
            snprintf(msgbuf, bufsize, "must be %.50s, not %.50s of length %zd", "a byte string of length 1",
                     bytes ? "a bytes object" : "a bytearray object", static_cast<ssize_t>(len));
            return msgbuf;
        }
        break;
    }
    case 'C': {
        int32_t *p = va_arg(*va, int32_t *);
        if (!KvUnicode_Check(arg)) return converterr("a unicode character", arg, msgbuf, bufsize);
        Kv_ssize_t len = KvUnicode_GetLength(arg);
        if (len != 1) {
            snprintf(msgbuf, bufsize, "must be %.50s, not %.50s of length %zd", "a unicode character", "a string",
                     static_cast<ssize_t>(len));
            return msgbuf;
        }
        *p = static_cast<int32_t>(KvUnicode_ReadChar(arg, 0));
        break;
    }
    case 'p': {
        int32_t *p = va_arg(*va, int32_t *);
        // The truth test can run the object's own code and fail, which is what a negative result
        // reports.
        int v = KvObject_IsTrue(arg);
        if (v < 0) return failed(msgbuf, bufsize);
        *p = v;
        break;
    }
    case 'f':
    case 'd': {
        void *p = va_arg(*va, void *);
        double v = KvFloat_AsDouble(arg);
        if (v == -1.0 && KvErr_Occurred()) return failed(msgbuf, bufsize);
        if (c == 'f')
            *static_cast<float *>(p) = static_cast<float>(v);
        else
            *static_cast<double *>(p) = v;
        break;
    }
    case 'D': {
        double *p = va_arg(*va, double *);  // real, then imaginary
        KvComplexValue v = KvComplex_AsCComplex(arg);
        // No return value is set aside to signal failure here, so the exception state alone is
        // tested.
        if (KvErr_Occurred()) return failed(msgbuf, bufsize);
        p[0] = v.real;
        p[1] = v.imag;
        break;
    }
    case 's':
    case 'z': {
        // Each letter has three forms: '*' fills a view, '#' gives a pointer and a length, and the
        // bare letter gives a terminated string. "z" differs from "s" only in accepting None, as a
        // null pointer and, where there is one, a length of 0.
        bool none = c == 'z' && arg == Kv_None;
        if (*format == '*') {
            KvBufferView *p = va_arg(*va, KvBufferView *);
            if (none) {
                fillPlainView(p, nullptr, nullptr, 0);
            } else if (KvUnicode_Check(arg)) {
                Kv_ssize_t len;
                const char *s = KvUnicode_AsUTF8AndSize(arg, &len);
                if (s == nullptr) return converterr("(unicode conversion error)", arg, msgbuf, bufsize);
                // The text belongs to the str object, so the view takes a reference to it.
                fillPlainView(p, arg, const_cast<char *>(s), len);
            } else if (KvObject_GetBuffer(arg, p, 0) < 0) {
                return converterr("bytes-like object", arg, msgbuf, bufsize);
            }
            // The views made for None and for str are recorded too, so that cleanup treats all
            // three kinds alike.
            freelist->add(p, cleanupBuffer);
            format++;
        } else if (*format == '#') {
            // Both this form and the bare one store a pointer borrowed from the argument. Nothing
            // is recorded for cleanup, and the pointer must not be used after the argument is
            // gone. Embedded zero bytes are allowed here because the length goes with the pointer.
            const void **p = va_arg(*va, const void **);
            Kv_ssize_t *psize = va_arg(*va, Kv_ssize_t *);
            if (none) {
                *p = nullptr;
                *psize = 0;
            } else if (KvUnicode_Check(arg)) {
                Kv_ssize_t len;
                const char *s = KvUnicode_AsUTF8AndSize(arg, &len);
                if (s == nullptr) return converterr("(unicode conversion error)", arg, msgbuf, bufsize);
                *p = s;
                *psize = len;
            } else {
                const char *buf;
                Kv_ssize_t count = convertBuffer(arg, p, &buf);
                if (count < 0) return converterr(buf, arg, msgbuf, bufsize);
                *psize = count;
            }
            format++;
        } else {
            const char **p = va_arg(*va, const char **);
            if (none) {
                *p = nullptr;
            } else if (KvUnicode_Check(arg)) {
                Kv_ssize_t len;
                const char *s = KvUnicode_AsUTF8AndSize(arg, &len);
                if (s == nullptr) return converterr("(unicode conversion error)", arg, msgbuf, bufsize);
                // A shorter strlen means there is a zero byte inside the text, which a caller
                // without a length would take for the end.
                if (static_cast<Kv_ssize_t>(strlen(s)) != len) {
                    KvErr_SetString(KvExc_ValueError, "embedded null character");
                    return failed(msgbuf, bufsize);
                }
                *p = s;
            } else {
                return converterr(c == 'z' ? "str or None" : "str", arg, msgbuf, bufsize);
            }
        }
        break;
    }
    case 'y': {
        if (*format == '*') {
            KvBufferView *p = va_arg(*va, KvBufferView *);
            if (KvObject_GetBuffer(arg, p, 0) < 0) return converterr("bytes-like object", arg, msgbuf, bufsize);
            freelist->add(p, cleanupBuffer);
            format++;
            break;
        }
        // "y" and "y#" keep only a pointer, so they go through convertBuffer and refuse exporters
        // with a release hook, such as a resizable buffer. Those can be passed to "y*", where the
        // view stays open until the caller releases it.
        const void **p = va_arg(*va, const void **);
        const char *buf;
        Kv_ssize_t count = convertBuffer(arg, p, &buf);
        if (count < 0) return converterr(buf, arg, msgbuf, bufsize);
        if (*format == '#') {
            Kv_ssize_t *psize = va_arg(*va, Kv_ssize_t *);
            *psize = count;
            format++;
        } else if (static_cast<Kv_ssize_t>(strnlen(static_cast<const char *>(*p), static_cast<size_t>(count))) !=
                   count) {
            KvErr_SetString(KvExc_ValueError, "embedded null byte");
            return failed(msgbuf, bufsize);
        }
        break;
    }
    case 'e': {
        *p_format = format;
        const char *m = convertEncoded(arg, p_format, va, msgbuf, bufsize, freelist);
        if (m != nullptr) return m;
        // convertEncoded has moved the cursor past the marker and a possible '#', so the local
        // copy is reloaded before it is written back below.
        format = *p_format;
        break;
    }
    case 'S':
    case 'Y':
    case 'U': {
        // The reference stored is borrowed: the caller must not drop it, and must take its own to
        // keep the object beyond the call.
        KvObject **p = va_arg(*va, KvObject **);
        bool ok = c == 'S' ? isBytes(arg) : c == 'Y' ? isByteArray(arg) : KvUnicode_Check(arg) != 0;
        if (!ok) return converterr(c == 'S' ? "bytes" : c == 'Y' ? "bytearray" : "str", arg, msgbuf, bufsize);
        *p = arg;
        break;
    }
    case 'O': {
        if (*format == '!') {
            KvTypeObject *type = va_arg(*va, KvTypeObject *);
            KvObject **p = va_arg(*va, KvObject **);
            format++;
            if (!KvType_IsSubtype(KV_TYPE(arg), type)) return converterr(type->tp_name, arg, msgbuf, bufsize);
            *p = arg;
        } else if (*format == '&') {
            // The converter returns 0 for failure. Returning Kv_CLEANUP_SUPPORTED is its promise
            // to accept a later call with a null object and undo its work at addr, so only then is
            // it recorded. If it fails without setting an exception, the leading parenthesis of
            // "(unspecified)" makes the error a SystemError.
            Converter convert = va_arg(*va, Converter);
            void *addr = va_arg(*va, void *);
            format++;
            int res = convert(arg, addr);
            if (res == 0) return converterr("(unspecified)", arg, msgbuf, bufsize);
            if (res == Kv_CLEANUP_SUPPORTED) freelist->add(addr, convert);
        } else {
            KvObject **p = va_arg(*va, KvObject **);
            *p = arg;
        }
        break;
    }
    case 'w': {
        if (*format != '*') return converterr("(invalid use of 'w' format character)", arg, msgbuf, bufsize);
        format++;
        KvBufferView *p = va_arg(*va, KvBufferView *);
        if (KvObject_GetBuffer(arg, p, 1) < 0) {
            // Drops the exporter's own error, since setError would otherwise keep it instead of
            // naming the expected kind of object.
            KvErr_Clear();
            return converterr("read-write bytes-like object", arg, msgbuf, bufsize);
        }
        freelist->add(p, cleanupBuffer);
        break;
    }
    default: return converterr("(impossible<bad format char>)", arg, msgbuf, bufsize);
    }
    (void)flags;
    *p_format = format;
    return nullptr;
}

const char *convertItem(KvObject *arg, const char **p_format, va_list *va, int flags, int *levels, char *msgbuf,
                        size_t bufsize, CleanupList *freelist);

/// A nested group; the cursor stands just after "(" and ends at its ")".
const char *convertTuple(KvObject *arg, const char **p_format, va_list *va, int flags, int *levels, char *msgbuf,
                         size_t bufsize, CleanupList *freelist) {
    // The first pass only measures the group and touches no destination. n counts the units
    // directly inside it, and a deeper group counts once through its '('. For "(i(ss)O&)" n is 3.
    const char *format = *p_format;
    int level = 0;
    int n = 0;
    // Also set below when a unit of the group stores a pointer borrowed from its item. The items
    // of some other sequence may be held by temp alone, which is dropped on return, so for such
    // groups a non-tuple draws a deprecation warning. Units that copy their value or open a view
    // do not set it.
    bool mustBeTuple = KvTuple_Check(arg);
    for (;;) {
        char c = *format++;
        if (c == '(') {
            if (level == 0) n++;
            level++;
        } else if (c == ')') {
            if (level == 0) break;
            level--;
        } else if (isEndOfFormat(c)) {
            break;
        } else if (isLetter(c)) {
            if (level == 0) n++;
            if (c == 'e' && (*format == 's' || *format == 't')) {
                // Steps over the marker so that "es" is not taken for a bare "s" by the tests
                // below.
                format++;
            } else if (c == 'S' || c == 'U' || c == 'Y') {
                mustBeTuple = true;
            } else if ((c == 's' || c == 'y' || c == 'z') && *format != '*') {
                mustBeTuple = true;
            } else if (c == 'O' && *format != '&') {
                mustBeTuple = true;
            }
        }
    }

    Ref temp;
    KvObject *tuple = arg;
    if (!KvTuple_Check(arg)) {
        // Text and byte strings have items too but are refused, so that a two-character string
        // does not fill a group of two.
        if (!isSequence(arg) || KvUnicode_Check(arg) || isBytes(arg) || isByteArray(arg)) {
            levels[0] = 0;
            snprintf(msgbuf, bufsize, "must be %d-item tuple, not %.50s", n, typeNameOf(arg));
            return msgbuf;
        }
        if (mustBeTuple && warnDeprecated("argument must be %d-item tuple, not %T", n, arg) < 0) {
            levels[0] = 0;
            return failed(msgbuf, bufsize);
        }
        Kv_ssize_t len = KvSequence_Size(arg);
        // A result of -1 cannot equal n either, so a failed size call also ends here, and its
        // exception wins over this message in setError.
        if (len != n) {
            levels[0] = 0;
            snprintf(msgbuf, bufsize, "must be %s of length %d, not %zd", mustBeTuple ? "tuple" : "sequence", n,
                     static_cast<ssize_t>(len));
            return msgbuf;
        }
        // The tuple fixes the items for the loop below. Its size is compared with n again
        // afterwards, because iterating may yield another number of items than the size call
        // announced.
        temp.reset(KvSequence_Tuple(arg));
        if (!temp) return failed(msgbuf, bufsize);
        tuple = temp.get();
    }
    Kv_ssize_t size = KvTuple_GET_SIZE(tuple);
    if (size != n) {
        levels[0] = 0;
        snprintf(msgbuf, bufsize, "must be tuple of length %d, not %zd", n, static_cast<ssize_t>(size));
        return msgbuf;
    }
    // The second pass starts again at the first unit of the group. After n items the cursor stands
    // on the closing ')', which convertItem steps over.
    format = *p_format;
    for (int i = 0; i < n; i++) {
        const char *msg = convertItem(KvTuple_GET_ITEM(tuple, i), &format, va, flags, levels + 1, msgbuf, bufsize,
                                      freelist);
        if (msg != nullptr) {
            // The position is recorded on the way out, while levels + 1 was filled by the failing
            // item. If the third item of a group fails and is a plain unit, the record reads 3, 0.
            levels[0] = i + 1;
            return msg;
        }
    }
    *p_format = format;
    return nullptr;
}

const char *convertItem(KvObject *arg, const char **p_format, va_list *va, int flags, int *levels, char *msgbuf,
                        size_t bufsize, CleanupList *freelist) {
    const char *format = *p_format;
    const char *msg;
    // Groups and plain units meet here, and convertTuple calls back into this method for its
    // items. A failing plain unit writes 0 at its depth to end the record for setError. On failure
    // the caller's cursor stays where it was.
    if (*format == '(') {
        format++;
        msg = convertTuple(arg, &format, va, flags, levels, msgbuf, bufsize, freelist);
        if (msg == nullptr) format++;
    } else {
        msg = convertSimple(arg, &format, va, flags, msgbuf, bufsize, freelist);
        if (msg != nullptr) levels[0] = 0;
    }
    if (msg == nullptr) *p_format = format;
    return msg;
}

/// Steps over one unit, consuming its destinations when a handle is given.
const char *skipItem(const char **p_format, va_list *va) {
    // The destinations consumed must agree in number and order with what convertSimple takes for
    // the same unit; one too many or too few would shift the ones that follow. With a null va only
    // the spelling is checked, which is how parseFormat uses this.
    const char *format = *p_format;
    char c = *format++;
    switch (c) {
    case 'b': case 'B': case 'h': case 'H': case 'i': case 'I': case 'l': case 'k':
    case 'L': case 'K': case 'n': case 'f': case 'd': case 'D': case 'c': case 'C':
    case 'p': case 'S': case 'Y': case 'U':
        if (va) (void)va_arg(*va, void *);
        break;
    case 'e':
        // The encoding name comes first. The fall-through then takes the buffer address and, with
        // '#', the length address, so "es#" consumes three pointers.
        if (va) (void)va_arg(*va, const char *);
        if (*format != 's' && *format != 't') return "impossible<bad format char>";
        format++;
        [[fallthrough]];
    case 's': case 'z': case 'y':
        if (va) (void)va_arg(*va, void *);
        if (*format == '#') {
            if (va) (void)va_arg(*va, Kv_ssize_t *);
            format++;
        } else if ((c == 's' || c == 'z' || c == 'y') && *format == '*') {
            format++;
        }
        break;
    case 'w':
        if (va) (void)va_arg(*va, void *);
        if (*format != '*') return "impossible<bad format char>";
        format++;
        break;
    case 'O':
        if (*format == '!' || *format == '&') {
            format++;
            // Two pointers in both cases: type and destination for "O!", converter and address for
            // "O&".
            if (va) {
                (void)va_arg(*va, void *);
                (void)va_arg(*va, void *);
            }
        } else if (va) {
            (void)va_arg(*va, KvObject **);
        }
        break;
    case '(': {
        // Steps over the units of the group, recursing for inner groups, until its own ')'. A '|'
        // or '$' in here falls to the default case and is reported as a bad character.
        for (;;) {
            if (*format == ')') break;
            if (isEndOfFormat(*format)) return "Unmatched left paren in format string";
            const char *msg = skipItem(&format, va);
            if (msg) return msg;
        }
        format++;
        break;
    }
    case ')': return "Unmatched right paren in format string";
    default: return "impossible<bad format char>";
    }
    *p_format = format;
    return nullptr;
}

// Used together with parens in the messages: a format with a name gives "name()", one without
// gives "function" and no parentheses.
const char *displayName(const char *fname) { return fname ? fname : "function"; }
const char *parens(const char *fname) { return fname ? "()" : ""; }

// Positional parsing in two modes. With kFlagCompat, compatArg is the only argument and stack is
// not read; otherwise the nargs entries of stack are matched to the units in order. Destinations
// of optional units that got no argument are not written, so the caller must give them defaults
// beforehand.
int vgetargs1Impl(KvObject *compatArg, KvObject *const *stack, Kv_ssize_t nargs, const char *format, va_list *va,
                  int flags) {
    const char *fname = nullptr;
    const char *message = nullptr;
    int min = -1;
    int max = 0;
    int level = 0;
    const char *formatsave = format;
    // Counts the top-level units before anything is converted, so that a wrong number of arguments
    // is reported first. "O|i(ss)es:name" gives min 1, max 4 and the name "name": a group counts
    // once, and "es" counts through its 's' because the 'e' is passed over.
    for (bool end = false; !end;) {
        char c = *format++;
        switch (c) {
        case '(':
            if (level == 0) max++;
            level++;
            // Nesting stays below 30, so the 32 entries of levels have room for one position per
            // group and the closing 0.
            if (level >= kMaxGroupLevels)
                _Kv_FatalErrorFunc("vgetargs1_impl", "too many tuple nesting levels in argument format string");
            break;
        case ')':
            if (level == 0) _Kv_FatalErrorFunc("vgetargs1_impl", "excess ')' in getargs format");
            level--;
            break;
        case '\0': end = true; break;
        case ':': fname = format; end = true; break;
        case ';': message = format; end = true; break;
        case '|':
            if (level == 0 && min < 0) min = max;
            break;
        default:
            if (level == 0 && isLetter(c) && c != 'e') max++;
            break;
        }
    }
    if (level != 0) _Kv_FatalErrorFunc("vgetargs1_impl", "missing ')' in getargs format");
    if (min < 0) min = max;
    format = formatsave;

    CleanupList freelist;
    if (!freelist.init(countUnits(format))) return 0;
    char msgbuf[kMsgBuf];
    int levels[kNestingRecord] = {};

    if (flags & kFlagCompat) {
        // An empty format goes with a null argument; any object given to it is one too many.
        if (max == 0) {
            if (compatArg == nullptr) return freelist.finish(1);
            KvErr_Format(KvExc_TypeError, "%.200s%s takes no arguments", displayName(fname), parens(fname));
            return freelist.finish(0);
        }
        if (min == 1 && max == 1) {
            if (compatArg == nullptr) {
                KvErr_Format(KvExc_TypeError, "%.200s%s takes at least one argument", displayName(fname),
                             parens(fname));
                return freelist.finish(0);
            }
            const char *msg = convertItem(compatArg, &format, va, flags, levels, msgbuf, sizeof msgbuf, &freelist);
            if (msg == nullptr) return freelist.finish(1);
            // In this mode the position inside a group takes the place of the argument number,
            // hence the shift by one. When the format is a single plain unit, levels[0] is 0 and
            // the text just says "argument".
            setError(levels[0], msg, levels + 1, fname, message);
            return freelist.finish(0);
        }
        KvErr_SetString(KvExc_SystemError, "old style getargs format uses new features");
        return freelist.finish(0);
    }

    if (nargs < min || max < nargs) {
        // A custom message, the text after ';', replaces the generated wording for a wrong count
        // as it does in setError for a failed conversion.
        if (message == nullptr) {
            int bound = nargs < min ? min : max;
            KvErr_Format(KvExc_TypeError, "%.150s%s takes %s %d argument%s (%zd given)", displayName(fname),
                         parens(fname), min == max ? "exactly" : nargs < min ? "at least" : "at most", bound,
                         bound == 1 ? "" : "s", nargs);
        } else {
            KvErr_SetString(KvExc_TypeError, message);
        }
        return freelist.finish(0);
    }
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        if (*format == '|') format++;
        const char *msg = convertItem(stack[i], &format, va, flags, levels, msgbuf, sizeof msgbuf, &freelist);
        if (msg != nullptr) {
            setError(i + 1, msg, levels, fname, message);
            return freelist.finish(0);
        }
    }
    // Looks at what follows the last converted unit. With "i#" and one argument the '#' is left
    // over and reported as a bad format, and the conversions already made are undone as for other
    // failures.
    if (*format != '\0' && !isLetter(*format) && *format != '(' && *format != '|' && *format != ':' &&
        *format != ';') {
        KvErr_Format(KvExc_SystemError, "bad format string: %.200s", formatsave);
        return freelist.finish(0);
    }
    return freelist.finish(1);
}

/// Name and custom message of a format (the text after ":" or ";").
void formatNameAndMessage(const char *format, const char **fname, const char **custom) {
    *fname = nullptr;
    *custom = nullptr;
    // The first ':' or ';' decides, so a later ':' inside a custom message is ordinary text. The
    // results point into the format string, which must outlive them, and both stay null when it
    // has neither mark.
    for (const char *p = format; *p; p++) {
        if (*p == ':') {
            *fname = p + 1;
            return;
        }
        if (*p == ';') {
            *custom = p + 1;
            return;
        }
    }
}

Kv_ssize_t keywordCount(KvObject *kwargs, KvObject *kwnames) {
    // Keywords arrive either in a dict or as a tuple of names with their values elsewhere. If both
    // were given, only the dict would be counted.
    if (kwargs) return KvDict_GET_SIZE(kwargs);
    if (kwnames) return KvTuple_GET_SIZE(kwnames);
    return 0;
}

// Walks names, units and destinations in step: positional values first, then keywords looked up by
// name. nkwargs counts the keywords not matched yet, so anything left at the end is an error to be
// explained. There is no record behind this path, so the format is checked again on each call.
int parseKeywordsByFormat(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs, KvObject *kwnames,
                          const char *format, const char *const *kwlist, va_list *va) {
    const char *fname;
    const char *custom;
    formatNameAndMessage(format, &fname, &custom);

    int pos = 0;
    int len = 0;
    for (; kwlist[len]; len++) {
        // Empty names mark positional-only parameters and have to come first. The names "", "",
        // "key" give pos 2 and len 3, while "key" followed by "" is refused.
        if (*kwlist[len] == '\0') {
            if (len != pos) {
                KvErr_SetString(KvExc_SystemError, "Empty keyword parameter name");
                return 0;
            }
            pos++;
        }
    }

    CleanupList freelist;
    if (!freelist.init(countUnits(format))) return 0;
    char msgbuf[kKwMsgBuf];
    int levels[kNestingRecord] = {};

    Kv_ssize_t nkwargs = keywordCount(kwargs, kwnames);
    // In the array form the keyword values stand right behind the positional ones, in the order of
    // kwnames.
    KvObject *const *kwstack = kwnames ? args + nargs : nullptr;
    if (nargs + nkwargs > len) {
        KvErr_Format(KvExc_TypeError, "%.200s%s takes at most %d %sargument%s (%zd given)", displayName(fname),
                     parens(fname), len, nargs == 0 ? "keyword " : "", len == 1 ? "" : "s", nargs + nkwargs);
        return freelist.finish(0);
    }

    // The limits are discovered during the walk: min becomes the parameter index at '|' and max
    // the index at '$'. INT_MAX stands for a mark not seen yet, so until '|' turns up each
    // parameter counts as required.
    int min = INT_MAX;
    int max = INT_MAX;
    bool missingPosOnly = false;
    int i;
    for (i = 0; i < len; i++) {
        if (*format == '|') {
            if (min != INT_MAX) {
                KvErr_SetString(KvExc_SystemError, "Invalid format string (| specified twice)");
                return freelist.finish(0);
            }
            if (max != INT_MAX) {
                KvErr_SetString(KvExc_SystemError, "Invalid format string ($ before |)");
                return freelist.finish(0);
            }
            min = i;
            format++;
        }
        if (*format == '$') {
            if (max != INT_MAX) {
                KvErr_SetString(KvExc_SystemError, "Invalid format string ($ specified twice)");
                return freelist.finish(0);
            }
            max = i;
            format++;
            // Parameters after '$' can be given only by keyword, which one without a name cannot
            // be, so the mark must not come before the last empty name.
            if (max < pos) {
                KvErr_SetString(KvExc_SystemError, "Empty parameter name after $");
                return freelist.finish(0);
            }
            // The scan for the error text can stop here: a '|' after '$' is refused, so min cannot
            // change any more.
            if (missingPosOnly) break;
            if (max < nargs) {
                if (max == 0)
                    KvErr_Format(KvExc_TypeError, "%.200s%s takes no positional arguments", displayName(fname),
                                 parens(fname));
                else
                    KvErr_Format(KvExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)",
                                 displayName(fname), parens(fname), min != INT_MAX ? "at most" : "exactly", max,
                                 max == 1 ? "" : "s", nargs);
                return freelist.finish(0);
            }
        }
        if (isEndOfFormat(*format)) {
            KvErr_Format(KvExc_SystemError, "More keyword list entries (%d) than format specifiers (%d)", len, i);
            return freelist.finish(0);
        }
        if (!missingPosOnly) {
            KvObject *current = nullptr;
            if (i < nargs) {
                // An own reference is held during the conversion, which may run code that removes
                // the value from its container.
                current = Kv_NEWREF(args[i]);
            } else if (nkwargs && i >= pos) {
                if (kwargs) {
                    if (KvDict_GetItemStringRef(kwargs, kwlist[i], &current) < 0) return freelist.finish(0);
                } else {
                    current = _KvArg_FindKeywordByUTF8(kwnames, kwstack, kwlist[i]);
                }
                if (current) --nkwargs;
            }
            if (current) {
                const char *msg = convertItem(current, &format, va, 0, levels, msgbuf, sizeof msgbuf, &freelist);
                // From here on, pointers the unit has borrowed from the value depend on the
                // argument tuple, array or dict still holding it.
                Kv_DECREF(current);
                if (msg) {
                    setError(i + 1, msg, levels, fname, custom);
                    return freelist.finish(0);
                }
                continue;
            }
            if (i < min) {
                if (i < pos) {
                    // The error is put off until the rest of the format has been scanned, because
                    // min and the choice between "at least" and "exactly" are not known yet.
                    missingPosOnly = true;
                } else {
                    KvErr_Format(KvExc_TypeError, "%.200s%s missing required argument '%s' (pos %d)",
                                 displayName(fname), parens(fname), kwlist[i], i + 1);
                    return freelist.finish(0);
                }
            }
            // All parameters from here on are optional and no keyword is left for them, so their
            // destinations keep the caller's defaults. The rest of the format is not examined in
            // this case.
            if (!nkwargs && !missingPosOnly) return freelist.finish(1);
        }
        // The destination of an absent argument has to be consumed, or the next unit would write
        // through this one's pointer.
        const char *msg = skipItem(&format, va);
        if (msg) {
            KvErr_Format(KvExc_SystemError, "%s: '%s'", msg, format);
            return freelist.finish(0);
        }
    }

    if (missingPosOnly) {
        // With "OO|O", the names "", "", "k" and one argument, the scan ends with min 2 and i 3. m
        // is then 2, which is less than 3, so the text reads "takes at least 2 positional
        // arguments (1 given)".
        int m = pos < min ? pos : min;
        KvErr_Format(KvExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)", displayName(fname),
                     parens(fname), m < i ? "at least" : "exactly", m, m == 1 ? "" : "s", nargs);
        return freelist.finish(0);
    }
    if (!isEndOfFormat(*format) && *format != '|' && *format != '$') {
        KvErr_Format(KvExc_SystemError, "more argument specifiers than keyword list entries (remaining format:'%s')",
                     format);
        return freelist.finish(0);
    }
    if (nkwargs > 0) {
        // A leftover keyword either repeats a parameter already filled by position or matches no
        // parameter at all. The first kind is looked for here, among the named parameters below
        // nargs.
        for (int j = pos; j < nargs && j < len; j++) {
            KvObject *current = nullptr;
            if (kwargs) {
                if (KvDict_GetItemStringRef(kwargs, kwlist[j], &current) < 0) return freelist.finish(0);
            } else {
                current = _KvArg_FindKeywordByUTF8(kwnames, kwstack, kwlist[j]);
            }
            if (current) {
                Kv_DECREF(current);
                KvErr_Format(KvExc_TypeError, "argument for %.200s%s given by name ('%s') and position (%d)",
                             displayName(fname), parens(fname), kwlist[j], j + 1);
                return freelist.finish(0);
            }
        }
        // The tuple of names is built only to word the error. If building it fails, the exception
        // raised by that attempt stands instead.
        Ref kwtuple{_KvArgParser_NewKeywordTuple(kwlist, len, pos)};
        if (kwtuple) _KvArg_ErrorUnexpectedKeyword(kwargs, kwnames, kwtuple.get(), fname);
        return freelist.finish(0);
    }
    return freelist.finish(1);
}

// Checks a record's format once, by the rules parseKeywordsByFormat applies, but without arguments
// or destinations. "O|O$i" with three names gives *pmin 1 and *pmax 2; a mark that is absent
// leaves its limit at total.
int parseFormat(const char *format, int total, int npos, const char **pfname, const char **pcustom, int *pmin,
                int *pmax) {
    formatNameAndMessage(format, pfname, pcustom);
    int min = INT_MAX;
    int max = INT_MAX;
    for (int i = 0; i < total; i++) {
        if (*format == '|') {
            if (min != INT_MAX) {
                KvErr_SetString(KvExc_SystemError, "Invalid format string (| specified twice)");
                return -1;
            }
            if (max != INT_MAX) {
                KvErr_SetString(KvExc_SystemError, "Invalid format string ($ before |)");
                return -1;
            }
            min = i;
            format++;
        }
        if (*format == '$') {
            if (max != INT_MAX) {
                KvErr_SetString(KvExc_SystemError, "Invalid format string ($ specified twice)");
                return -1;
            }
            if (i < npos) {
                KvErr_SetString(KvExc_SystemError, "Empty parameter name after $");
                return -1;
            }
            max = i;
            format++;
        }
        if (isEndOfFormat(*format)) {
            KvErr_Format(KvExc_SystemError, "More keyword list entries (%d) than format specifiers (%d)", total, i);
            return -1;
        }
        const char *msg = skipItem(&format, nullptr);
        if (msg) {
            KvErr_Format(KvExc_SystemError, "%s: '%s'", msg, format);
            return -1;
        }
    }
    *pmin = min < total ? min : total;
    *pmax = max < total ? max : total;
    if (!isEndOfFormat(*format) && *format != '|' && *format != '$') {
        KvErr_Format(KvExc_SystemError, "more argument specifiers than keyword list entries (remaining format:'%s')",
                     format);
        return -1;
    }
    return 0;
}

/// Head of the runtime-wide list of initialised parser records.
std::atomic<_KvArg_Parser *> parserListHead{nullptr};

// kOnceNew is 0, so a zero-filled record starts out as not initialised. ensureParser moves it to
// running and then to done, or back to new after a failure, and _KvArg_Fini resets it to new.
enum : uint8_t { kOnceNew = 0, kOnceDone = 1, kOnceRunning = 2 };

/// Frees a tuple made by newDetachedKeywordTuple, names included.
void freeDetachedKeywordTuple(KvObject *tuple) {
    auto *t = reinterpret_cast<KvTupleObject *>(tuple);
    // Also used on a half-built tuple, whose remaining slots are still null. The allocated block
    // begins at the collector link, so that is the address to free, not the tuple's.
    for (Kv_ssize_t i = 0; i < t->ob_base.ob_size; i++) KvMem_RawFree(t->ob_elems[i]);
    KvMem_RawFree(reinterpret_cast<char *>(tuple) - sizeof(KvGCLink));
}

/// A keyword tuple for a parser first used by an interpreter with its own allocator: made on
/// the process's C heap, outside every interpreter, so that no other lock is needed and any
/// interpreter may use it for as long as the parser lives. The tuple and its names are
/// immortal and never tracked (a zeroed collector link precedes the tuple); the names are
/// plain compact ASCII texts with their hashes made. Null (nothing raised) when a name is
/// not ASCII or memory ran out: the caller then takes the main interpreter's way.
KvObject *newDetachedKeywordTuple(const char *const *kwlist, int total, int pos) {
    // The leading positional-only names are empty and left out. With no names remaining, the size
    // still includes one slot.
    const Kv_ssize_t n = total - pos;
    const size_t tupleBytes =
        offsetof(KvTupleObject, ob_elems) + static_cast<size_t>(n > 0 ? n : 1) * sizeof(KvObject *);
    auto *block = static_cast<char *>(KvMem_RawCalloc(1, sizeof(KvGCLink) + tupleBytes));
    if (block == nullptr) return nullptr;
    auto *tuple = reinterpret_cast<KvTupleObject *>(block + sizeof(KvGCLink));
    const KvObject head = KvObject_HEAD_INIT(&KvTuple_Type);
    tuple->ob_base.ob_base = head;
    tuple->ob_base.ob_size = n;
    tuple->ob_cachedhash = -1;
    auto *result = reinterpret_cast<KvObject *>(tuple);
    for (Kv_ssize_t i = 0; i < n; i++) {
        const char *text = kwlist[pos + i];
        size_t len = std::strlen(text);
        bool ascii = true;
        for (size_t k = 0; k < len; k++) ascii = ascii && static_cast<unsigned char>(text[k]) < 0x80;
        // The memory is zeroed, so the extra byte already ends the text. A name with a byte of
        // 0x80 or above gets no memory and leaves by the same way as a failed allocation.
        auto *mem = ascii ? static_cast<char *>(KvMem_RawCalloc(1, sizeof(KvAsciiStrHeader) + len + 1)) : nullptr;
        if (mem == nullptr) {
            freeDetachedKeywordTuple(result);
            return nullptr;
        }
        auto *str = reinterpret_cast<KvAsciiStrHeader *>(mem);
        const KvObject strHead = KvObject_HEAD_INIT(&KvUnicode_Type);
        str->ob_base = strHead;
        str->length = static_cast<Kv_ssize_t>(len);
        str->hash = -1;
        // One byte per character, stored directly behind the header, which is where the copy below
        // puts the text.
        str->state = (1u << KV_STR_KIND_SHIFT) | KV_STR_COMPACT | KV_STR_ASCII;
        std::memcpy(mem + sizeof(KvAsciiStrHeader), text, len);
        tuple->ob_elems[i] = &str->ob_base;
        // The hash is made while this thread alone can reach the string, so that later lookups
        // from other interpreters find it ready and need not write to shared memory.
        if (KvObject_Hash(&str->ob_base) == -1) KvErr_Clear();
    }
    return result;
}
/// Builds the keyword tuple so that it belongs to the main interpreter. A thread of an
/// interpreter with its own lock takes the main lock for it (dropping its own meanwhile);
/// the only failure is a memory shortage, raised again in the caller's interpreter.
KvObject *newKeywordTupleInMain(const char *const *kwlist, int total, int pos) {
    KvMainInterpreterStay stay;
    if (_KvThreadState_EnterMain(_KvThreadState_GET(), &stay) < 0) return nullptr;
    // No switch took place, so the tuple is built directly and an error stays in the thread state
    // where it was raised.
    if (stay.temp == nullptr) return _KvArgParser_NewKeywordTuple(kwlist, total, pos);
    KvObject *tuple = _KvArgParser_NewKeywordTuple(kwlist, total, pos);
    // The error belongs to the temporary thread state of the main interpreter, which is about to
    // be left. It is cleared there and raised again once the caller's own state is back.
    if (tuple == nullptr) KvErr_Clear();
    _KvThreadState_LeaveMain(&stay);
    if (tuple == nullptr) KvErr_NoMemory();
    return tuple;
}

// The record is not written to until all steps that can fail are over, so after a failure
// ensureParser can offer it unchanged for another try.
int parserInitCore(_KvArg_Parser *parser) {
    const char *const *names = parser->keyword_names;
    int pos = 0;
    int len = 0;
    for (; names && names[len]; len++) {
        if (*names[len] == '\0') {
            if (len != pos) {
                KvErr_SetString(KvExc_SystemError, "Empty keyword parameter name");
                return -1;
            }
            pos++;
        }
    }
    const char *fname;
    const char *custom;
    int min;
    int max;
    if (parser->format_string) {
        if (parseFormat(parser->format_string, len, pos, &fname, &custom, &min, &max) < 0) return -1;
    } else {
        // A record without a format serves _KvArg_UnpackKeywords, which receives its limits as
        // arguments, so the ones here stay 0.
        fname = parser->function_name;
        custom = nullptr;
        min = max = 0;
    }
    KvObject *kwtuple = parser->kwtuple;
    // Tells _KvArg_Fini how to dispose of the tuple: 0 for one that came with the record and is
    // left alone, 1 for a counted reference, 2 for a detached block from the raw heap.
    int owned = 0;
    if (kwtuple == nullptr && _KvUnicode_HasOwnInterned()) {
        // An interpreter under its own lock must not wait for the main one.
        kwtuple = newDetachedKeywordTuple(names, len, pos);
        if (kwtuple != nullptr) owned = 2;
    }
    if (kwtuple == nullptr) {
        kwtuple = newKeywordTupleInMain(names, len, pos);
        if (kwtuple == nullptr) return -1;
        owned = 1;
    }
    parser->positional_only = pos;
    parser->function_name = fname;
    parser->custom_message = custom;
    parser->min_args = min;
    parser->max_positional = max;
    parser->kwtuple = kwtuple;
    parser->owns_kwtuple = owned;
    _KvArg_Parser *head = parserListHead.load(std::memory_order_relaxed);
    // A failed exchange reloads head, so next_parser is set anew in each round. The release order
    // makes the fields written above visible to whoever reaches the record through the list.
    do {
        parser->next_parser = head;
    } while (!parserListHead.compare_exchange_weak(head, parser, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return 0;
}

int ensureParser(_KvArg_Parser *parser) {
    std::atomic_ref<uint8_t> flag(parser->init_once);
    // The acquire load pairs with the release store below: a thread that sees kOnceDone also sees
    // the finished fields.
    if (flag.load(std::memory_order_acquire) == kOnceDone) return 0;
    for (;;) {
        uint8_t expected = kOnceNew;
        // One thread wins this exchange and does the work. If it fails, the flag returns to new,
        // and a waiting thread then makes its own attempt and gets its own exception.
        if (flag.compare_exchange_strong(expected, kOnceRunning, std::memory_order_acquire)) {
            int rc = parserInitCore(parser);
            flag.store(rc == 0 ? kOnceDone : kOnceNew, std::memory_order_release);
            return rc;
        }
        if (expected == kOnceDone) return 0;
        // Another thread is initialising this record, and may need this thread's lock (the
        // main one) to finish: wait without holding it.
        KvThreadState *ts = _KvThreadState_GET();
        if (ts != nullptr && ts->holds_gil) {
            _KvThreadState_Detach(ts);
            std::this_thread::yield();
            _KvThreadState_Attach(ts);
        } else {
            std::this_thread::yield();
        }
    }
}

// Matches arguments like parseKeywordsByFormat, but takes the limits and the checked format from
// the record, so too many positional arguments are reported before anything is converted. The
// record must have a format string, since countUnits reads it at once.
int parseKeywordsFast(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs, KvObject *kwnames,
                      _KvArg_Parser *parser, va_list *va) {
    if (parser == nullptr || (kwnames != nullptr && !KvTuple_Check(kwnames))) {
        KvErr_BadInternalCall();
        return 0;
    }
    if (ensureParser(parser) < 0) return 0;
    const char *format = parser->format_string;
    const char *fname = parser->function_name;
    const char *custom = parser->custom_message;
    KvObject *kwtuple = parser->kwtuple;
    int pos = parser->positional_only;
    // The tuple leaves out positional-only parameters, so parameter i finds its name at index i -
    // pos.
    int len = pos + static_cast<int>(KvTuple_GET_SIZE(kwtuple));

    CleanupList freelist;
    if (!freelist.init(countUnits(format))) return 0;
    char msgbuf[kKwMsgBuf];
    int levels[kNestingRecord] = {};

    Kv_ssize_t nkwargs = keywordCount(kwargs, kwnames);
    KvObject *const *kwstack = kwnames ? args + nargs : nullptr;
    if (nargs + nkwargs > len) {
        KvErr_Format(KvExc_TypeError, "%.200s%s takes at most %d %sargument%s (%zd given)", displayName(fname),
                     parens(fname), len, nargs == 0 ? "keyword " : "", len == 1 ? "" : "s", nargs + nkwargs);
        return freelist.finish(0);
    }
    if (parser->max_positional < nargs) {
        if (parser->max_positional == 0)
            KvErr_Format(KvExc_TypeError, "%.200s%s takes no positional arguments", displayName(fname),
                         parens(fname));
        else
            KvErr_Format(KvExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)",
                         displayName(fname), parens(fname),
                         parser->min_args < parser->max_positional ? "at most" : "exactly", parser->max_positional,
                         parser->max_positional == 1 ? "" : "s", nargs);
        return freelist.finish(0);
    }
    for (int i = 0; i < len; i++) {
        // The marks need no checks here, as parseFormat has already refused repeated or misplaced
        // ones. When both stand at the same place, '|' comes first.
        if (*format == '|') format++;
        if (*format == '$') format++;
        KvObject *current = nullptr;
        if (i < nargs) {
            // Takes a reference in each of the three ways of finding a value, so that the single
            // Kv_DECREF after the conversion fits them all.
            current = Kv_NEWREF(args[i]);
        } else if (nkwargs && i >= pos) {
            KvObject *keyword = KvTuple_GET_ITEM(kwtuple, i - pos);
            if (kwargs) {
                if (KvDict_GetItemRef(kwargs, keyword, &current) < 0) return freelist.finish(0);
            } else {
                current = _KvArg_FindKeyword(kwnames, kwstack, keyword);
            }
            if (current) --nkwargs;
        }
        if (current) {
            const char *msg = convertItem(current, &format, va, 0, levels, msgbuf, sizeof msgbuf, &freelist);
            Kv_DECREF(current);
            if (msg) {
                setError(i + 1, msg, levels, fname, custom);
                return freelist.finish(0);
            }
            continue;
        }
        // min_args is known from the start, so a missing argument is reported at once, with no
        // need to scan the rest of the format for the wording.
        if (i < parser->min_args) {
            if (i < pos) {
                int m = pos < parser->min_args ? pos : parser->min_args;
                KvErr_Format(KvExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)",
                             displayName(fname), parens(fname), m < parser->max_positional ? "at least" : "exactly",
                             m, m == 1 ? "" : "s", nargs);
            } else {
                KvErr_Format(KvExc_TypeError, "%.200s%s missing required argument '%U' (pos %zd)",
                             displayName(fname), parens(fname), KvTuple_GET_ITEM(kwtuple, i - pos),
                             static_cast<Kv_ssize_t>(i + 1));
            }
            return freelist.finish(0);
        }
        // No keyword is left and the remaining parameters are optional, so the parse is complete
        // and their destinations stay untouched.
        if (!nkwargs) return freelist.finish(1);
        const char *msg = skipItem(&format, va);
        if (msg) {
            KvErr_Format(KvExc_SystemError, "%s: '%s'", msg, format);
            return freelist.finish(0);
        }
    }
    if (nkwargs > 0) {
        // Looks for a keyword that names a parameter already filled by position. Only if there is
        // none is the leftover keyword reported as unexpected.
        for (Kv_ssize_t i = pos; i < nargs; i++) {
            KvObject *keyword = KvTuple_GET_ITEM(kwtuple, i - pos);
            KvObject *current = nullptr;
            if (kwargs) {
                if (KvDict_GetItemRef(kwargs, keyword, &current) < 0) return freelist.finish(0);
            } else {
                current = _KvArg_FindKeyword(kwnames, kwstack, keyword);
            }
            if (current) {
                Kv_DECREF(current);
                KvErr_Format(KvExc_TypeError, "argument for %.200s%s given by name ('%U') and position (%zd)",
                             displayName(fname), parens(fname), keyword, i + 1);
                return freelist.finish(0);
            }
        }
        _KvArg_ErrorUnexpectedKeyword(kwargs, kwnames, kwtuple, fname);
        return freelist.finish(0);
    }
    return freelist.finish(1);
}

bool checkKeywordArgs(KvObject *args, KvObject *kwargs, const char *format, const char *const *kwlist) {
    if (args == nullptr || !KvTuple_Check(args) || (kwargs != nullptr && !KvDict_Check(kwargs)) ||
        format == nullptr || kwlist == nullptr) {
        KvErr_BadInternalCall();
        return false;
    }
    return true;
}

// A missing or wrong args object is a mistake of the calling C code, hence SystemError rather than
// TypeError.
int parseTupleVa(KvObject *args, const char *format, va_list *va) {
    if (args == nullptr || !KvTuple_Check(args)) {
        KvErr_SetString(KvExc_SystemError, "new style getargs format but argument is not a tuple");
        return 0;
    }
    return vgetargs1Impl(nullptr, KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), format, va, 0);
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvArg_CleanupPointer(KvObject *unused, void *ptr) noexcept { return kv::cleanupPointer(unused, ptr); }
int _KvArg_CleanupBuffer(KvObject *unused, void *ptr) noexcept { return kv::cleanupBuffer(unused, ptr); }
int _KvArg_IsByteArray(KvObject *op) noexcept { return kv::isByteArray(op); }
// Follows the "O&" contract: 1 for success, 0 with an exception set. It acquires nothing, so it
// does not ask for cleanup.
int _KvArg_IntConverter(KvObject *obj, void *out) noexcept {
    int value = KvLong_AsInt(obj);
    if (value == -1 && KvErr_Occurred()) return 0;
    *static_cast<int *>(out) = value;
    return 1;
}

int KvArg_Parse(KvObject *arg, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    // The address of va is passed down so that the nested helpers all advance one list. Handed
    // over by value, its position would be indeterminate after the first helper had read from it.
    int rc = kv::vgetargs1Impl(arg, nullptr, 0, format, &va, kv::kFlagCompat);
    va_end(va);
    return rc;
}

// Behaves exactly like KvArg_Parse: the lengths stored for '#' are Kv_ssize_t under either name.
int _KvArg_Parse_SizeT(KvObject *arg, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int rc = kv::vgetargs1Impl(arg, nullptr, 0, format, &va, kv::kFlagCompat);
    va_end(va);
    return rc;
}

int KvArg_ParseTuple(KvObject *args, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int rc = kv::parseTupleVa(args, format, &va);
    va_end(va);
    return rc;
}

int _KvArg_ParseTuple_SizeT(KvObject *args, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int rc = kv::parseTupleVa(args, format, &va);
    va_end(va);
    return rc;
}

int KvArg_VaParse(KvObject *args, const char *format, va_list va) noexcept {
    va_list lva;
    // Where va_list is an array type, the parameter has become a pointer and its address would
    // have the wrong type. The local copy avoids that and leaves the caller's list where it was.
    va_copy(lva, va);
    int rc = kv::parseTupleVa(args, format, &lva);
    va_end(lva);
    return rc;
}

int _KvArg_VaParse_SizeT(KvObject *args, const char *format, va_list va) noexcept {
    return KvArg_VaParse(args, format, va);
}

int KvArg_ParseArray(KvObject *const *args, Kv_ssize_t nargs, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int rc = kv::vgetargs1Impl(nullptr, args, nargs, format, &va, 0);
    va_end(va);
    return rc;
}

int KvArg_VaParseTupleAndKeywords(KvObject *args, KvObject *kwargs, const char *format, const char *const *kwlist,
                                  va_list va) noexcept {
    if (!kv::checkKeywordArgs(args, kwargs, format, kwlist)) return 0;
    va_list lva;
    va_copy(lva, va);
    int rc = kv::parseKeywordsByFormat(KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), kwargs, nullptr, format, kwlist,
                                       &lva);
    va_end(lva);
    return rc;
}

int _KvArg_VaParseTupleAndKeywords_SizeT(KvObject *args, KvObject *kwargs, const char *format,
                                         const char *const *kwlist, va_list va) noexcept {
    return KvArg_VaParseTupleAndKeywords(args, kwargs, format, kwlist, va);
}

int KvArg_ParseTupleAndKeywords(KvObject *args, KvObject *kwargs, const char *format, const char *const *kwlist,
                                ...) noexcept {
    va_list va;
    va_start(va, kwlist);
    int rc = KvArg_VaParseTupleAndKeywords(args, kwargs, format, kwlist, va);
    va_end(va);
    return rc;
}

int _KvArg_ParseTupleAndKeywords_SizeT(KvObject *args, KvObject *kwargs, const char *format,
                                       const char *const *kwlist, ...) noexcept {
    va_list va;
    va_start(va, kwlist);
    int rc = KvArg_VaParseTupleAndKeywords(args, kwargs, format, kwlist, va);
    va_end(va);
    return rc;
}

// nargs counts the positional values alone; the values belonging to kwnames must follow them in
// args.
int KvArg_ParseArrayAndKeywords(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, const char *format,
                                const char *const *kwlist, ...) noexcept {
    if ((args == nullptr && nargs != 0) || (kwnames != nullptr && !KvTuple_Check(kwnames)) || format == nullptr ||
        kwlist == nullptr) {
        KvErr_BadInternalCall();
        return 0;
    }
    va_list va;
    va_start(va, kwlist);
    int rc = kv::parseKeywordsByFormat(args, nargs, nullptr, kwnames, format, kwlist, &va);
    va_end(va);
    return rc;
}

// The type checks guard KvTuple_ITEMS and the dict lookups; parser itself is checked in
// parseKeywordsFast.
int _KvArg_ParseTupleAndKeywordsFast(KvObject *args, KvObject *kwargs, _KvArg_Parser *parser, ...) noexcept {
    if (args == nullptr || !KvTuple_Check(args) || (kwargs != nullptr && !KvDict_Check(kwargs))) {
        KvErr_BadInternalCall();
        return 0;
    }
    va_list va;
    va_start(va, parser);
    int rc = kv::parseKeywordsFast(KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), kwargs, nullptr, parser, &va);
    va_end(va);
    return rc;
}

int _KvArg_ParseStackAndKeywords(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser,
                                 ...) noexcept {
    va_list va;
    va_start(va, parser);
    int rc = kv::parseKeywordsFast(args, nargs, nullptr, kwnames, parser, &va);
    va_end(va);
    return rc;
}

// Sorts the arguments into one slot per parameter without converting them; null means failure with
// an exception set. The references in the result are borrowed. buf needs room for one entry per
// parameter of the record, positional-only ones included.
KvObject *const *_KvArg_UnpackKeywords(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs, KvObject *kwnames,
                                       _KvArg_Parser *parser, int minpos, int maxpos, int minkw, int varpos,
                                       KvObject **buf) noexcept {
    using kv::displayName;
    using kv::parens;
    if (parser == nullptr || (kwnames != nullptr && !KvTuple_Check(kwnames))) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Null is the sign of failure, so a call with no arguments and no array gets buf as its
    // non-null result.
    if (args == nullptr && nargs == 0) args = buf;
    if (kv::ensureParser(parser) < 0) return nullptr;
    const char *fname = parser->function_name;
    KvObject *kwtuple = parser->kwtuple;
    int posonly = parser->positional_only;
    int maxargs = posonly + static_cast<int>(KvTuple_GET_SIZE(kwtuple));
    Kv_ssize_t nkwargs = kv::keywordCount(kwargs, kwnames);
    // Must be computed before nargs is cut down to maxpos below; afterwards it would point at
    // surplus positional values instead of the keyword values.
    KvObject *const *kwstack = kwnames ? args + nargs : nullptr;

    // Nothing needs sorting, so the caller's own array is returned. It holds just nargs entries,
    // so the caller has to look at nargs before reading an optional one.
    if (nkwargs == 0 && minkw == 0 && minpos <= nargs && (varpos || nargs <= maxpos)) return args;

    if (!varpos && nargs + nkwargs > maxargs) {
        KvErr_Format(KvExc_TypeError, "%.200s%s takes at most %d %sargument%s (%zd given)", displayName(fname),
                     parens(fname), maxargs, nargs == 0 ? "keyword " : "", maxargs == 1 ? "" : "s",
                     nargs + nkwargs);
        return nullptr;
    }
    if (!varpos && nargs > maxpos) {
        if (maxpos == 0)
            KvErr_Format(KvExc_TypeError, "%.200s%s takes no positional arguments", displayName(fname),
                         parens(fname));
        else
            KvErr_Format(KvExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)",
                         displayName(fname), parens(fname), minpos < maxpos ? "at most" : "exactly", maxpos,
                         maxpos == 1 ? "" : "s", nargs);
        return nullptr;
    }
    // Only the positional-only parameters can be declared missing by count alone, since the others
    // may still arrive by keyword.
    int m = posonly < minpos ? posonly : minpos;
    if (nargs < m) {
        KvErr_Format(KvExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)", displayName(fname),
                     parens(fname), (varpos || m < maxpos) ? "at least" : "exactly", m, m == 1 ? "" : "s", nargs);
        return nullptr;
    }
    // Positional values past maxpos are not copied to buf; the caller finds them in its own args
    // array.
    if (varpos && nargs > maxpos) nargs = maxpos;
    for (Kv_ssize_t i = 0; i < nargs; i++) buf[i] = args[i];
    // Optional positional-only parameters not given by position have no name to be found by:
    // their slots stay absent.
    for (Kv_ssize_t i = nargs; i < posonly; i++) buf[i] = nullptr;

    // With minpos 1, maxpos 2 and minkw 1 the limit is 3: slot 0 is required, slot 1 optional and
    // slot 2 a required keyword-only parameter. With minkw 0 nothing past minpos is required.
    int reqlimit = minkw ? maxpos + minkw : minpos;
    for (int i = static_cast<int>(nargs > posonly ? nargs : posonly); i < maxargs; i++) {
        KvObject *current = nullptr;
        if (nkwargs) {
            KvObject *keyword = KvTuple_GET_ITEM(kwtuple, i - posonly);
            if (kwargs) {
                if (KvDict_GetItemRef(kwargs, keyword, &current) < 0) return nullptr;
            } else {
                current = _KvArg_FindKeyword(kwnames, kwstack, keyword);
            }
        } else if (i >= reqlimit) {
            // No keyword is left and nothing required lies ahead. The slots from here on are not
            // written, so the caller must work out from the argument counts how far to read.
            break;
        }
        buf[i] = current;
        if (current) {
            Kv_DECREF(current);  // the dict or the caller's array keeps it alive
            --nkwargs;
        } else if (i < minpos || (maxpos <= i && i < reqlimit)) {
            // Reached for a gap below minpos or among the required keyword-only parameters, but
            // not for an absent optional one in between, whose slot holds null.
            KvErr_Format(KvExc_TypeError, "%.200s%s missing required argument '%U' (pos %d)", displayName(fname),
                         parens(fname), KvTuple_GET_ITEM(kwtuple, i - posonly), i + 1);
            return nullptr;
        }
    }
    if (nkwargs > 0) {
        // Covers the parameters that were filled by position and also have a name; one of them
        // given again by keyword explains the leftover.
        for (Kv_ssize_t i = posonly; i < nargs; i++) {
            KvObject *keyword = KvTuple_GET_ITEM(kwtuple, i - posonly);
            KvObject *current = nullptr;
            if (kwargs) {
                if (KvDict_GetItemRef(kwargs, keyword, &current) < 0) return nullptr;
            } else {
                current = _KvArg_FindKeyword(kwnames, kwstack, keyword);
            }
            if (current) {
                Kv_DECREF(current);
                KvErr_Format(KvExc_TypeError, "argument for %.200s%s given by name ('%U') and position (%d)",
                             displayName(fname), parens(fname), keyword, static_cast<int>(i + 1));
                return nullptr;
            }
        }
        _KvArg_ErrorUnexpectedKeyword(kwargs, kwnames, kwtuple, fname);
        return nullptr;
    }
    return buf;
}

int KvArg_ValidateKeywordArguments(KvObject *kwargs) noexcept {
    if (kwargs == nullptr || !KvDict_Check(kwargs)) {
        KvErr_BadInternalCall();
        return 0;
    }
    // Only the type of the keys is checked, so an empty dict passes.
    Kv_ssize_t pos = 0;
    KvObject *key;
    KvObject *value;
    while (KvDict_Next(kwargs, &pos, &key, &value)) {
        if (!KvUnicode_Check(key)) {
            KvErr_SetString(KvExc_TypeError, "keywords must be strings");
            return 0;
        }
    }
    return 1;
}

int _KvArgParser_Init(_KvArg_Parser *parser) noexcept { return kv::ensureParser(parser); }

// Interned names let _KvArg_FindKeyword succeed by address in its first pass. The first pos names
// are empty and are skipped. KvTuple_SET_ITEM takes over the reference to each name, and after a
// failure midway the tuple's owner releases what has been stored so far.
KvObject *_KvArgParser_NewKeywordTuple(const char *const *kwlist, int total, int pos) noexcept {
    kv::Ref tuple{KvTuple_New(total - pos)};
    if (!tuple) return nullptr;
    for (int i = pos; i < total; i++) {
        KvObject *name = KvUnicode_FromString(kwlist[i]);
        if (name == nullptr) return nullptr;
        KvUnicode_InternImmortal(&name);
        KvTuple_SET_ITEM(tuple.get(), i - pos, name);
    }
    return tuple.release();
}

KvObject *_KvArg_FindKeyword(KvObject *kwnames, KvObject *const *kwstack, KvObject *key) noexcept {
    // Looks for the same object among all names before comparing any text, so an interned name
    // costs only pointer comparisons. The result is a new reference, or null with no exception
    // when the name is absent.
    Kv_ssize_t n = KvTuple_GET_SIZE(kwnames);
    for (Kv_ssize_t i = 0; i < n; i++)
        if (KvTuple_GET_ITEM(kwnames, i) == key) return Kv_NEWREF(kwstack[i]);
    for (Kv_ssize_t i = 0; i < n; i++)
        if (_KvUnicode_SameContents(KvTuple_GET_ITEM(kwnames, i), key)) return Kv_NEWREF(kwstack[i]);
    return nullptr;
}

KvObject *_KvArg_FindKeywordByUTF8(KvObject *kwnames, KvObject *const *kwstack, const char *key) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(kwnames);
    Kv_ssize_t keylen = static_cast<Kv_ssize_t>(strlen(key));
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *name = KvTuple_GET_ITEM(kwnames, i);
        // A name that is not a str is passed over and so stays unmatched;
        // _KvArg_ErrorUnexpectedKeyword then reports it.
        if (KvUnicode_Check(name) && KvUnicode_EqualToUTF8AndSize(name, key, keylen)) return Kv_NEWREF(kwstack[i]);
    }
    return nullptr;
}

void _KvArg_ErrorUnexpectedKeyword(KvObject *kwargs, KvObject *kwnames, KvObject *kwtuple,
                                   const char *fname) noexcept {
    const char *name = fname ? fname : "this function";
    const char *suffix = fname ? "()" : "";
    Kv_ssize_t pos = 0;
    Kv_ssize_t index = 0;
    KvObject *key = nullptr;
    // Searches the given keywords for the first that kwtuple does not contain. key ends up null
    // when all of them are known, which leads to the general message below.
    for (;;) {
        KvObject *value;
        if (kwargs) {
            if (!KvDict_Next(kwargs, &pos, &key, &value)) {
                key = nullptr;
                break;
            }
        } else {
            if (kwnames == nullptr || index >= KvTuple_GET_SIZE(kwnames)) {
                key = nullptr;
                break;
            }
            key = KvTuple_GET_ITEM(kwnames, index++);
        }
        if (!KvUnicode_Check(key)) {
            KvErr_SetString(KvExc_TypeError, "keywords must be strings");
            return;
        }
        // The keyword tuple may belong to another interpreter: only its immortal names are
        // touched, never the tuple's own count.
        bool contained = false;
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(kwtuple) && !contained; i++)
            contained = _KvUnicode_SameContents(KvTuple_GET_ITEM(kwtuple, i), key);
        if (!contained) break;
    }
    if (key == nullptr) {
        KvErr_Format(KvExc_TypeError, "invalid keyword argument for %.200s%s", name, suffix);
        return;
    }
    kv::Ref keyRef = kv::Ref::borrow(key);  // a dict key could go away under a comparison
    kv::Ref suggestion;
    // The candidates go into a fresh list with references of its own, because the tuple itself may
    // be shared between interpreters.
    kv::Ref candidates{KvList_New(KvTuple_GET_SIZE(kwtuple))};
    if (!candidates) return;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(kwtuple); i++)
        KvList_SET_ITEM(candidates.get(), i, Kv_NEWREF(KvTuple_GET_ITEM(kwtuple, i)));
    suggestion.reset(_Kv_CalculateSuggestions(candidates.get(), key));
    if (suggestion)
        KvErr_Format(KvExc_TypeError, "%.200s%s got an unexpected keyword argument '%S'. Did you mean '%S'?", name,
                     suffix, key, suggestion.get());
    else
        KvErr_Format(KvExc_TypeError, "%.200s%s got an unexpected keyword argument '%S'", name, suffix, key);
}

void _KvArg_Fini(void) noexcept {
    // Taking the whole list in one exchange leaves it empty, so a record initialised later starts
    // a new one.
    _KvArg_Parser *p = kv::parserListHead.exchange(nullptr);
    while (p != nullptr) {
        // Read now, because next_parser is cleared further down.
        _KvArg_Parser *next = p->next_parser;
        // A detached tuple is immortal and lives on the raw heap, so dropping a reference would
        // not free it.
        if (p->owns_kwtuple == 2) {
            kv::freeDetachedKeywordTuple(p->kwtuple);
            p->kwtuple = nullptr;
        } else if (p->owns_kwtuple) {
            Kv_XDECREF(p->kwtuple);
            p->kwtuple = nullptr;
        }
        // With a format, function_name was derived from it and will be again on the next use.
        // Without one, the name was supplied with the record and has to survive for a later
        // initialisation.
        if (p->format_string) p->function_name = nullptr;
        p->custom_message = nullptr;
        p->positional_only = 0;
        p->min_args = 0;
        p->max_positional = 0;
        p->owns_kwtuple = 0;
        p->next_parser = nullptr;
        // This comes last, as from here on ensureParser may initialise the record afresh.
        std::atomic_ref<uint8_t>(p->init_once).store(kv::kOnceNew, std::memory_order_release);
        p = next;
    }
}

}  // extern "C"
