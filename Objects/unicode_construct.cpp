// Objects/unicode_construct.cpp: constructors from C data (unit arrays of each width,
// kind and data, UTF-16 wide characters, one code point, another object) and the
// static identifiers. Every result is in canonical kind, with the singletons for
// empty and one-character results below U+0100.

#include "internal/unicode.h"

#include <atomic>
#include <cstring>

#include "Kavrel.h"
#include "internal/state.h"
#include "unicode_shortcopy.h"

namespace kv {
namespace {

// The two ranges do not overlap, so a unit is a high surrogate, a low surrogate or neither. Only a
// high unit directly followed by a low one is joined into one code point.
inline bool isHigh(Kv_UCS4 u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLow(Kv_UCS4 u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

// The width of the new object follows from bound, so bound must not be lower than any unit in the
// buffer, or units would be cut when stored. Callers deal with sizes 0 and 1 first, so shared
// singletons are never written to here.
template <class Src>
KvObject *fromUnits(const Src *buffer, Kv_ssize_t size, Kv_UCS4 bound) noexcept {
    KvObject *r = KvUnicode_New(size, bound);
    if (!r) return nullptr;
    int kind = strKind(r);
    void *d = strData(r);
    // Equal widths allow a block copy. Otherwise each unit is converted on its own: a four-byte
    // buffer whose text fits one byte per character is narrowed unit by unit.
    if (kind == static_cast<int>(sizeof(Src))) {
        std::memcpy(d, buffer, static_cast<size_t>(size) * sizeof(Src));
    } else {
        for (Kv_ssize_t i = 0; i < size; ++i) KvUnicode_WRITE(kind, d, i, buffer[i]);
    }
    return r;
}

// Identifier indexes are handed out once per process.
std::atomic<uint8_t> idMutex{0};
// A plain integer, so it may only be read or raised while idMutex is held.
Kv_ssize_t nextIdIndex = 0;

// Spins until the byte changes from 0 to 1. A thread that already holds the byte would wait for
// itself forever, so the lock must not be taken twice. The acquire here pairs with the release
// store in unlockByte, which makes the previous holder's writes visible.
void lockByte(uint8_t *m) noexcept {
    auto *a = reinterpret_cast<std::atomic<uint8_t> *>(m);
    // A failed exchange overwrites expected with the value it saw, so the loop sets it back to 0
    // before each new try; otherwise it could "succeed" on a byte that is already 1.
    uint8_t expected = 0;
    while (!a->compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}
void unlockByte(uint8_t *m) noexcept {
    reinterpret_cast<std::atomic<uint8_t> *>(m)->store(0, std::memory_order_release);
}

}  // namespace
}  // namespace kv

// The caller guarantees that all bytes are below 0x80, because the object is created as ASCII
// before any byte is looked at. The cast through unsigned char keeps a single byte from being
// sign-extended.
KvObject *_KvUnicode_FromASCIIBuffer(const char *buffer, Kv_ssize_t size) noexcept {
    if (size == 1) return _KvUnicode_LatinSingleton(static_cast<unsigned char>(buffer[0]));
    KvObject *r = _KvUnicode_NewAscii(size);
    if (!r) return nullptr;
    kv::copyShortBytes(kv::strData(r), buffer, static_cast<size_t>(size));
    return r;
}

KvObject *_KvUnicode_FromLatin1Buffer(const Kv_UCS1 *buffer, Kv_ssize_t size) noexcept {
    if (size == 0) return _Kv_EMPTY_STR();
    if (size == 1) return _KvUnicode_LatinSingleton(buffer[0]);
    return kv::fromUnits(buffer, size, _KvUCS1_MaxCharBound(buffer, buffer + size));
}

// Units are taken as code points one by one: surrogate pairs stay two characters here, unlike in
// KvUnicode_FromWideChar. A single unit may lie above 0xFF, so it goes through
// _KvUnicode_CharObject and not the Latin-1 singletons.
KvObject *_KvUnicode_FromUCS2Buffer(const Kv_UCS2 *buffer, Kv_ssize_t size) noexcept {
    if (size == 0) return _Kv_EMPTY_STR();
    if (size == 1) return _KvUnicode_CharObject(buffer[0]);
    return kv::fromUnits(buffer, size, _KvUCS2_MaxCharBound(buffer, buffer + size));
}

KvObject *_KvUnicode_FromUCS4Buffer(const Kv_UCS4 *buffer, Kv_ssize_t size) noexcept {
    if (size == 0) return _Kv_EMPTY_STR();
    if (size == 1) {
        if (buffer[0] > KV_UNICODE_MAXCHAR) {
            KvErr_Format(KvExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]", buffer[0]);
            return nullptr;
        }
        return _KvUnicode_CharObject(buffer[0]);
    }
    Kv_UCS4 bound = _KvUCS4_MaxCharBound(buffer, buffer + size);
    // The scan for units out of range is paid for only when the bound is the top code point; text
    // with a lower bound skips it.
    if (bound == KV_UNICODE_MAXCHAR) {
        // A unit beyond the code space would make an invalid str.
        for (Kv_ssize_t i = 0; i < size; ++i) {
            if (buffer[i] > KV_UNICODE_MAXCHAR) {
                KvErr_Format(KvExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]", buffer[i]);
                return nullptr;
            }
        }
    }
    return kv::fromUnits(buffer, size, bound);
}

// A size of 0 is valid, and the buffer is then not read, but the kind must still be one of the
// three.
KvObject *KvUnicode_FromKindAndData(int kind, const void *buffer, Kv_ssize_t size) noexcept {
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "size must be positive");
        return nullptr;
    }
    switch (kind) {
    case KvUnicode_1BYTE_KIND: return _KvUnicode_FromLatin1Buffer(static_cast<const Kv_UCS1 *>(buffer), size);
    case KvUnicode_2BYTE_KIND: return _KvUnicode_FromUCS2Buffer(static_cast<const Kv_UCS2 *>(buffer), size);
    case KvUnicode_4BYTE_KIND: return _KvUnicode_FromUCS4Buffer(static_cast<const Kv_UCS4 *>(buffer), size);
    default: KvErr_SetString(KvExc_SystemError, "invalid kind"); return nullptr;
    }
}

// A size of -1 means that w ends with a zero unit and is measured here. A null w is accepted only
// with size 0, so the measuring loop never starts on null.
KvObject *KvUnicode_FromWideChar(const Kv_wchar *w, Kv_ssize_t size) noexcept {
    if (!w && size != 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (size == -1) {
        size = 0;
        while (w[size]) ++size;
    }
    if (size == 0) return _Kv_EMPTY_STR();
    if (size == 1 && w[0] < 256) return _KvUnicode_LatinSingleton(w[0]);
    // The first pass finds the largest code point and the number of pairs, since both are needed
    // to allocate. The units D83D DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600 and count as
    // one pair, so two units become a string of length 1. A surrogate without its partner is kept
    // as it is.
    Kv_UCS4 maxc = 0;
    Kv_ssize_t pairs = 0;
    for (Kv_ssize_t i = 0; i < size; ++i) {
        Kv_UCS4 c = w[i];
        if (kv::isHigh(c) && i + 1 < size && kv::isLow(w[i + 1])) {
            c = (((c & 0x3FF) << 10) | (w[i + 1] & 0x3FF)) + 0x10000;
            ++pairs;
            ++i;
        }
        if (c > maxc) maxc = c;
    }
    KvObject *r = KvUnicode_New(size - pairs, maxc);
    if (!r) return nullptr;
    const int kind = kv::strKind(r);
    void *d = kv::strData(r);
    // A joined pair is at least 0x10000 and needs four bytes, so in the two narrower kinds there
    // were no pairs and the units map one to one to characters.
    if (kind == 2) {
        std::memcpy(d, w, static_cast<size_t>(size) * 2);
    } else if (kind == 1) {
        for (Kv_ssize_t i = 0; i < size; ++i) static_cast<Kv_UCS1 *>(d)[i] = static_cast<Kv_UCS1>(w[i]);
    } else {
        // This pass must join pairs by exactly the same test as the first one: only then does o
        // end at size - pairs, the allocated length.
        Kv_ssize_t o = 0;
        for (Kv_ssize_t i = 0; i < size; ++i) {
            Kv_UCS4 c = w[i];
            if (kv::isHigh(c) && i + 1 < size && kv::isLow(w[i + 1])) {
                c = (((c & 0x3FF) << 10) | (w[i + 1] & 0x3FF)) + 0x10000;
                ++i;
            }
            static_cast<Kv_UCS4 *>(d)[o++] = c;
        }
    }
    return _KvUnicode_ResultSingleton(r);
}

// Only the upper limit is tested, so surrogate code points are accepted as characters.
KvObject *KvUnicode_FromOrdinal(Kv_UCS4 ordinal) noexcept {
    if (ordinal > KV_UNICODE_MAXCHAR) {
        KvErr_SetString(KvExc_ValueError, "chr() arg not in range(0x110000)");
        return nullptr;
    }
    return _KvUnicode_CharObject(ordinal);
}

KvObject *KvUnicode_FromObject(KvObject *obj) noexcept {
    // An exact str is returned itself with a new reference. An instance of a subclass goes on
    // below and is replaced by a singleton or a copy.
    if (KvUnicode_CheckExact(obj)) return Kv_NEWREF(obj);
    if (KvUnicode_Check(obj)) {
        Kv_ssize_t len = kv::strLength(obj);
        if (len == 0) return _Kv_EMPTY_STR();
        if (len == 1 && kv::strKind(obj) == 1) return _KvUnicode_LatinSingleton(KvUnicode_READ_CHAR(obj, 0));
        return _KvUnicode_Copy(obj);
    }
    KvErr_Format(KvExc_TypeError, "Can't convert '%.100s' object to str implicitly", KV_TYPE(obj)->tp_name);
    return nullptr;
}

// Holding the record's mutex to the end keeps two threads from creating the string for the same
// record at once. The result is returned without adding a reference, so the caller must not
// release it.
KvObject *_KvUnicode_FromId(KvIdentifierRecord *id) noexcept {
    kv::lockByte(&id->mutex);
    Kv_ssize_t index = __atomic_load_n(&id->index, __ATOMIC_ACQUIRE);
    // A negative index means that none has been assigned. It is read again under idMutex before a
    // number is taken, and once set it stays, even if creating the string fails below; a later
    // call then tries again with the same index.
    if (index < 0) {
        kv::lockByte(reinterpret_cast<uint8_t *>(&kv::idMutex));
        index = id->index;
        if (index < 0) {
            index = kv::nextIdIndex++;
            __atomic_store_n(&id->index, index, __ATOMIC_RELEASE);
        }
        kv::unlockByte(reinterpret_cast<uint8_t *>(&kv::idMutex));
    }
    auto &st = kv::unicodeState();
    KvObject *result = nullptr;
    if (index < st.idsSize && st.ids[index]) {
        result = st.ids[index];
    } else {
        KvObject *s = KvUnicode_FromString(id->string);
        if (s) {
            KvInterpreterState *interp = _KvInterpreterState_GET();
            _KvUnicode_InternImmortal(interp, &s);
            if (index >= st.idsSize) {
                // Index 3 in an empty table gives 16 slots, and index 16 gives 32.
                Kv_ssize_t newSize = 2 * index > 16 ? 2 * index : 16;
                if (newSize <= index) newSize = index + 1;
                if (static_cast<size_t>(newSize) > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(KvObject *)) {
                    KvErr_NoMemory();
                    s = nullptr;
                } else {
                    auto **ids = static_cast<KvObject **>(
                        KvMem_Realloc(st.ids, static_cast<size_t>(newSize) * sizeof(KvObject *)));
                    if (!ids) {
                        KvErr_NoMemory();
                        s = nullptr;
                    } else {
                        // A null slot is what tells the lookup above that the string does not
                        // exist yet, so the added slots must be cleared before the new size is
                        // stored.
                        for (Kv_ssize_t i = st.idsSize; i < newSize; ++i) ids[i] = nullptr;
                        st.ids = ids;
                        st.idsSize = newSize;
                    }
                }
            }
            if (s) {
                st.ids[index] = s;
                result = s;
            }
        }
    }
    kv::unlockByte(&id->mutex);
    return result;
}
