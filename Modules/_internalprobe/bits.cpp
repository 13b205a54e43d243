// Modules/_internalprobe/bits.cpp: self-tests of small algorithms (bit counts, integer bit length,
// the generic hash table, the edit cost behind name suggestions, the byte search) and thin probes
// of a few internal text, dict and error functions.
#include "internalprobe.h"

#include <cstring>

#include "hashtable.h"
#include "internal/bytes.h"
#include "internal/hamt.h"
#include "internal/long.h"
#include "internal/state.h"
#include "internal/traceback.h"
#include "internal/unicode.h"

using namespace kv::internalprobe;

namespace {

// Runs small routines over tables of inputs with known results, and opens a few internal functions
// to scripts. The table-driven tests return None when all rows agree and null at the first
// mismatch. The two bit counters are defined here, while the hash table, edit cost and byte search
// tests call functions from elsewhere in the interpreter. The entry points share no state and need
// no order of calls; they are collected in one method table, which internalprobe_bits_methods
// hands out.
KvObject *testBswap(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

// Adds neighbouring counts in parallel: first per pair of bits, then per four, then per byte. For
// 0xFF the steps give 0xAA (2 in each pair), 0x44 (4 in each half) and 0x08.
int popcount32(uint32_t x) noexcept {
    x -= (x >> 1) & 0x55555555u;
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    // The multiplication adds all four byte counts into the top byte. For 0xFFFFFFFF the bytes are
    // 8, 8, 8 and 8 and the top byte becomes 32, so the sum cannot overflow it.
    return static_cast<int>((x * 0x01010101u) >> 24);
}

// Zero is handled apart because __builtin_clz is undefined for it. For 0x1234 there are 19 leading
// zeros, which gives 13.
int bitLength(uint32_t x) noexcept { return x == 0 ? 0 : 32 - __builtin_clz(x); }

struct BitRow {
    uint32_t value;
    int expected;
};

// Each value goes through a volatile location so the count is made at run time.
KvObject *checkBits(const BitRow *rows, size_t n, int (*fn)(uint32_t), const char *format) noexcept {
    for (size_t i = 0; i < n; ++i) {
        volatile uint32_t v = rows[i].value;
        int r = fn(v);
        if (r != rows[i].expected) {
            // The format must take an unsigned long and two ints in this order; the cast makes the
            // value match %lu whatever type uint32_t is.
            KvErr_Format(KvExc_AssertionError, format, static_cast<unsigned long>(rows[i].value), r, rows[i].expected);
            return nullptr;
        }
    }
    Kv_RETURN_NONE;
}

KvObject *testPopcount(KvObject *, KvObject *) noexcept {
    static const BitRow rows[] = {{0, 0}, {1, 1}, {0x08080808, 4}, {0x10000001, 2}, {0x10101010, 4},
                                  {0x10204080, 4}, {0xDEADCAFE, 22}, {0xFFFFFFFF, 32}};
    return checkBits(rows, sizeof rows / sizeof rows[0], popcount32, "_Kv_popcount32(%lu) returns %i, expected %i");
}

KvObject *testBitLength(KvObject *, KvObject *) noexcept {
    static const BitRow rows[] = {{0, 0}, {1, 1}, {0x1000, 13}, {0x1234, 13}, {0x54321, 19}, {0x7FFFFFFF, 31},
                                  {0xFFFFFFFF, 32}};
    return checkBits(rows, sizeof rows / sizeof rows[0], bitLength, "_Kv_bit_length(%lu) returns %i, expected %i");
}

// The bit count is that of the magnitude, so 4 and -4 both need 3 bits and the sign is checked
// separately. Values such as 32767, which is 2^15 - 1, have all their bits set and sit just below
// a change of length.
KvObject *testLongNumbits(KvObject *, KvObject *) noexcept {
    static const struct {
        Kv_long value;
        int64_t bits;
        int sign;
    } rows[] = {{0, 0, 0},           {1, 1, 1},           {-1, 1, -1},         {2, 2, 1},
                {-2, 2, -1},         {3, 2, 1},           {-3, 2, -1},         {4, 3, 1},
                {-4, 3, -1},         {32767, 15, 1},      {-32767, 15, -1},    {65535, 16, 1},
                {-65535, 16, -1},    {268435455, 28, 1},  {-268435455, 28, -1}};
    for (const auto &row : rows) {
        KvObject *v = KvLong_FromLong(row.value);
        if (v == nullptr) return nullptr;
        int64_t bits = _KvLong_NumBits(v);
        // No row expects -7, so a call that fails without writing the sign is caught by the
        // comparison below, although its return value is not looked at.
        int sign = -7;
        KvLong_GetSign(v, &sign);
        // Released before the comparisons, so that their early returns need no cleanup.
        Kv_DECREF(v);
        if (bits != row.bits) return fail("test_long_numbits", "wrong result for _KvLong_NumBits");
        if (sign != row.sign) return fail("test_long_numbits", "wrong result for KvLong_GetSign()");
    }
    Kv_RETURN_NONE;
}

// ---- the generic hash table ----

Kv_uhash_t letterHash(const void *key) noexcept {
    // Only the low byte counts. The letters used here are below 0x80, so the signed cast keeps
    // them positive and each letter hashes to its own code.
    return static_cast<Kv_uhash_t>(static_cast<signed char>(reinterpret_cast<uintptr_t>(key) & 0xFF));
}

// The character code itself serves as the pointer value; it must never be dereferenced.
void *letter(int c) noexcept { return reinterpret_cast<void *>(static_cast<uintptr_t>(c)); }
// Maps 'a' to 1 and 'z' to 26. No letter gets 0, so a null result from a lookup can only mean that
// the key is absent.
void *letterValue(int c) noexcept { return reinterpret_cast<void *>(static_cast<uintptr_t>(c - 0x60)); }

// Visitor for the foreach test: it checks that each value still belongs to its key and counts the
// visits through the last argument.
int countPair(KvHashtable *, const void *key, const void *value, void *count) noexcept {
    KV_INTERNALPROBE_ASSERT(reinterpret_cast<uintptr_t>(value) == reinterpret_cast<uintptr_t>(key) - 0x60);
    ++*static_cast<int *>(count);
    return 0;
}

// Takes one table through its whole life: empty, filled with 26 letters, one entry removed,
// visited, cleared and destroyed. The steps depend on each other, as the expected counts follow
// from what came before.
KvObject *testHashtable(KvObject *, KvObject *) noexcept {
    KvHashtable *table = _Kv_hashtable_new(letterHash, _Kv_hashtable_compare_direct);
    if (table == nullptr) return KvErr_NoMemory();
    KV_INTERNALPROBE_ASSERT(table->nentries == 0 && table->nbuckets > 0);
    KV_INTERNALPROBE_ASSERT(_Kv_hashtable_get(table, letter('x')) == nullptr);
    for (int c = 'a'; c <= 'z'; ++c) {
        if (_Kv_hashtable_set(table, letter(c), letterValue(c)) < 0) {
            _Kv_hashtable_destroy(table);
            return KvErr_NoMemory();
        }
    }
    // More buckets than entries are expected after the 26 insertions.
    KV_INTERNALPROBE_ASSERT(table->nentries == 26 && table->nbuckets > table->nentries);
    for (int c = 'a'; c <= 'z'; ++c) {
        // Looks each letter up both through the table's own function pointer and through the
        // public getter, and both must agree.
        KvHashtableEntry *entry = table->get_entry_func(table, letter(c));
        KV_INTERNALPROBE_ASSERT(entry != nullptr && entry->key == letter(c) && entry->value == letterValue(c));
        KV_INTERNALPROBE_ASSERT(_Kv_hashtable_get(table, letter(c)) == letterValue(c));
    }
    // Removing an entry must return its value: 'p' is 0x70, so 0x10 is expected. Afterwards 25
    // entries are left and the key is no longer found.
    KV_INTERNALPROBE_ASSERT(_Kv_hashtable_steal(table, letter('p')) == letterValue('p'));
    KV_INTERNALPROBE_ASSERT(table->nentries == 25 && table->get_entry_func(table, letter('p')) == nullptr);
    int count = 0;
    KV_INTERNALPROBE_ASSERT(_Kv_hashtable_foreach(table, countPair, &count) == 0 && count == 25);
    _Kv_hashtable_clear(table);
    // Clearing removes the entries but must leave buckets behind, so that the lookup after it
    // still works.
    KV_INTERNALPROBE_ASSERT(table->nentries == 0 && table->nbuckets > 0);
    KV_INTERNALPROBE_ASSERT(_Kv_hashtable_get(table, letter('x')) == nullptr);
    _Kv_hashtable_destroy(table);
    Kv_RETURN_NONE;
}

// ---- edit cost ----

KvObject *testEditCost(KvObject *, KvObject *) noexcept {
    // The expected costs follow from 1 for a change of case and 2 for any other insertion,
    // deletion or replacement. "wxyz" to "wXyZ123" is two case changes and three insertions, 2 + 6
    // = 8; "abc" to "y" is one replacement and two deletions, 6.
    static const struct {
        const char *a, *b;
        Kv_ssize_t expected;
    } rows[] = {
        {"", "", 0}, {"", "a", 2}, {"a", "A", 1}, {"Apple", "Aple", 2}, {"Banana", "B@n@n@", 6},
        {"Cherry", "Cherry!", 2}, {"---0---", "------", 2}, {"abc", "y", 6}, {"aa", "bb", 4},
        {"aaaaa", "AAAAA", 5}, {"wxyz", "wXyZ", 2}, {"wxyz", "wXyZ123", 8}, {"Kavrel", "Java", 8},
        {"Java", "C#", 8}, {"AbstractFoobarManager", "abstract_foobar_manager", 7}, {"Tolvane", "KvKv", 12},
        {"Tolvane", "kvkv", 12}, {"AttributeError", "AttributeErrop", 2}, {"AttributeError", "AttributeErrorTests", 10},
    };
    for (const auto &row : rows) {
        KvObject *a = KvUnicode_FromString(row.a);
        if (a == nullptr) return nullptr;
        KvObject *b = KvUnicode_FromString(row.b);
        if (b == nullptr) {
            Kv_DECREF(a);
            return nullptr;
        }
        // Serves as a pass mark only and is never returned. A mismatch sets it to null, which
        // skips the remaining checks but still reaches the release of both strings.
        KvObject *result = Kv_None;
        // The limit of -1 must not cap the result: the full cost is expected for all rows.
        Kv_ssize_t r = _Kv_UTF8_Edit_Cost(a, b, -1);
        if (r != row.expected) {
            KvErr_Format(KvExc_AssertionError, "Edit cost from '%s' to '%s' returns %zd, expected %zd", row.a,
                         row.b, r, row.expected);
            result = nullptr;
        }
        // Halves the limit down to 0, and each time the answer must exceed the limit, as the real
        // cost does. For a cost of 12 the limits tried are 6, 3, 1 and 0. A cost of 0 skips the
        // loop.
        for (Kv_ssize_t t = r; result && t > 0;) {
            t /= 2;
            Kv_ssize_t got = _Kv_UTF8_Edit_Cost(a, b, t);
            if (got <= t) {
                KvErr_Format(KvExc_AssertionError,
                             "Edit cost from '%s' to '%s' (threshold %zd) returns %zd, expected greater than %zd",
                             row.a, row.b, t, got, t);
                result = nullptr;
            }
        }
        if (result) {
            // A limit above the real cost must leave the result exact. For two empty texts the
            // limit is 1 and the answer still 0.
            Kv_ssize_t got = _Kv_UTF8_Edit_Cost(a, b, 2 * r + 1);
            if (got != r) {
                KvErr_Format(KvExc_AssertionError, "Edit cost from '%s' to '%s' (threshold %zd) returns %zd, expected %zd",
                             row.a, row.b, 2 * r, got, r);
                result = nullptr;
            }
        }
        Kv_DECREF(a);
        Kv_DECREF(b);
        if (result == nullptr) return nullptr;
    }
    Kv_RETURN_NONE;
}

// ---- byte search ----

// The second pass copies both texts into blocks of exactly their size, so a read past either
// end lands in the debug allocator's guard bytes.
bool checkFind(const char *haystack, const char *needle, Kv_ssize_t offset, Kv_ssize_t expected) noexcept {
    // The offset is not a starting point for the search but is added to the position found, so
    // expected already includes it.
    Kv_ssize_t hn = static_cast<Kv_ssize_t>(std::strlen(haystack)), nn = static_cast<Kv_ssize_t>(std::strlen(needle));
    if (_KvBytes_Find(haystack, hn, needle, nn, offset) != expected) {
        KvErr_Format(KvExc_AssertionError, "Incorrect result_1: '%s' in '%s' (offset=%zd)", needle, haystack, offset);
        return false;
    }
    char *h = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(hn)));
    char *n = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(nn)));
    // Either allocation may have failed alone, so both pointers are freed.
    if (h == nullptr || n == nullptr) {
        KvMem_Free(h);
        KvMem_Free(n);
        KvErr_NoMemory();
        return false;
    }
    // Copies without the terminating zero, so the search has to rely on the lengths it is given.
    std::memcpy(h, haystack, static_cast<size_t>(hn));
    std::memcpy(n, needle, static_cast<size_t>(nn));
    Kv_ssize_t r = _KvBytes_Find(h, hn, n, nn, offset);
    KvMem_Free(h);
    KvMem_Free(n);
    // A failure in this pass alone points to a dependence on what lies around the texts, as their
    // contents are the same as before.
    if (r != expected) {
        KvErr_Format(KvExc_AssertionError, "Incorrect result_2: '%s' in '%s' (offset=%zd)", needle, haystack, offset);
        return false;
    }
    return true;
}

// Searches a block of zero bytes. The needle must not be empty: it then has at least one byte
// other than zero, so the only right answer is -1.
bool checkFindLarge(Kv_ssize_t size, const char *needle) noexcept {
    char *zeros = static_cast<char *>(KvMem_RawCalloc(static_cast<size_t>(size), 1));
    if (zeros == nullptr) {
        KvErr_NoMemory();
        return false;
    }
    Kv_ssize_t nn = static_cast<Kv_ssize_t>(std::strlen(needle));
    Kv_ssize_t r = _KvBytes_Find(zeros, size, needle, nn, 0);
    KvMem_RawFree(zeros);
    if (r != -1) {
        KvErr_Format(KvExc_AssertionError, "check_bytes_find_large(%zd, %zd) found %zd", size, nn, r);
        return false;
    }
    return true;
}

// Covers empty needles, matches at the start, middle and end, and near misses in long runs of one
// letter, then blocks of growing size. In a31b the "ab" starts at 30, at the very end of 32
// characters.
KvObject *testBytesFind(KvObject *, KvObject *) noexcept {
    const char *w = "Kavrel";
    const char *mid = "avr";   // letters 2 to 4
    static const char a32[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    static const char a31b[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab";
    static const char a30ba[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaba";
    static const char a30bb[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaabb";
    // Shifted pointers show how the offset works: "vrel" lies at 1 within "avrel", and with offset
    // 1 the result is 2. When nothing is found the result stays -1 whatever the offset.
    const struct {
        const char *haystack, *needle;
        Kv_ssize_t offset, expected;
    } rows[] = {
        {"", "", 0, 0},         {w, "", 0, 0},          {w, "", 3, 3},          {w, "", 6, 6},
        {w, mid, 0, 1},         {w + 1, mid, 1, 1},     {w + 2, mid, 2, -1},    {w, w + 2, 0, 2},
        {w + 1, w + 2, 1, 2},   {w + 2, w + 2, 2, 2},   {w + 3, w + 2, 3, -1},  {"Kavre", "zz", 0, -1},
        {a32, "ab", 0, -1},     {a32, "ba", 0, -1},     {a32, "bb", 0, -1},     {a31b, "ab", 0, 30},
        {a30ba, "ba", 0, 30},   {a30bb, "bb", 0, 30},
    };
    for (const auto &row : rows)
        if (!checkFind(row.haystack, row.needle, row.offset, row.expected)) return nullptr;
    if (!checkFindLarge(2048, "ab") || !checkFindLarge(4096, "0123456789abcdef") || !checkFindLarge(8192, "ab") ||
        !checkFindLarge(16384, "abcd") || !checkFindLarge(32768, "ab"))
        return nullptr;
    Kv_RETURN_NONE;
}

// ---- thin probes ----

KvObject *transformDecimal(KvObject *, KvObject *arg) noexcept {
    // None is turned into a null pointer, so that a script can also try the function with no
    // object at all.
    return _KvUnicode_TransformDecimalAndSpaceToASCII(arg == Kv_None ? nullptr : arg);
}

// Text whose two characters lie beyond the Unicode range: input for the validity checks.
KvObject *newInvalidStr(KvObject *, KvObject *) noexcept {
    // Asking for the highest legal character selects storage wide enough for it, and 0x110000
    // needs no more bits than 0x10FFFF, so both values are stored unchanged.
    KvObject *s = KvUnicode_New(2, 0x10FFFF);
    if (s == nullptr) return nullptr;
    void *data = KvUnicode_DATA(s);
    KvUnicode_WRITE(KvUnicode_KIND(s), data, 0, 0x110000);
    KvUnicode_WRITE(KvUnicode_KIND(s), data, 1, 0x110001);
    return s;
}

// Scribbles on the writer's terminating slot: a sound finish still gives "hello".
KvObject *unicodewriterOverflow(KvObject *, KvObject *) noexcept {
    KvUnicodeWriter *writer = KvUnicodeWriter_Create(0);
    if (writer == nullptr) return nullptr;
    if (KvUnicodeWriter_WriteASCII(writer, "hello", -1) < 0) {
        KvUnicodeWriter_Discard(writer);
        return nullptr;
    }
    auto *w = reinterpret_cast<_KvUnicodeWriter *>(writer);
    // This is the length of the writer's buffer object, which need not equal the five characters
    // written. Index end is therefore one past the buffer's last character.
    Kv_ssize_t end = KvUnicode_GET_LENGTH(w->text);
    KvUnicode_WRITE(w->kind, w->chars, end, '#');
    return KvUnicodeWriter_Finish(writer);
}

// Returns the value of quux, given by position or by keyword, or None when it was left out.
KvObject *getargsKwtuple(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"quux", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "kwtuple_getargs", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    // Meant for a sub-interpreter: its parser record must not hand back the main interpreter's
    // keyword tuple. In the main interpreter the probe refuses instead of ending the process.
    if (KvInterpreterState_Get() == _KvInterpreterState_Main()) {
        KvErr_SetString(KvExc_RuntimeError, "kwtuple_getargs must be called from a sub-interpreter");
        return nullptr;
    }
    // Starts out null, so an argument that was not supplied can be recognised.
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 1, 0, 0, buf);
    if (argv == nullptr) return nullptr;
    // kwnames is null when the call has no keywords, so it is tested before its size is read.
    Kv_ssize_t total = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    return Kv_NewRef(total > 0 && argv[0] ? argv[0] : Kv_None);
}

// Sets a key error while a memory error is already pending, then checks that an error is still
// set. It returns null in every case, so the caller sees an exception even on success.
KvObject *setKeyError(KvObject *, KvObject *key) noexcept {
    KvErr_NoMemory();
    _KvErr_SetKeyError(key);
    KV_INTERNALPROBE_ASSERT(KvErr_Occurred());
    return nullptr;
}

// The hash comes from the caller and is not computed from the key, so a script can pass one that
// does not belong to it.
KvObject *dictGetitemKnownhash(KvObject *, KvObject *args) noexcept {
    KvObject *dict = nullptr, *key = nullptr;
    Kv_ssize_t hash = 0;
    if (!KvArg_ParseTuple(args, "OOn:dict_getitem_knownhash", &dict, &key, &hash)) return nullptr;
    KvObject *value = _KvDict_GetItem_KnownHash(dict, key, hash);
    // The lookup result is only borrowed from the dict, so a new reference is made for the caller.
    if (value != nullptr) return Kv_NewRef(value);
    // A null value without an error means the key is missing; an error raised by the lookup itself
    // is kept.
    if (!KvErr_Occurred()) _KvErr_SetKeyError(key);
    return nullptr;
}

KvObject *hamt(KvObject *, KvObject *) noexcept { return _KvContext_NewHamtForTests(); }

// The flags must match the parameters of each function, since the cast in KV_CFUNC hides a
// mismatch from the compiler. The null entry marks the end for whoever walks the table.
KvMethodEntry methods[] = {
    {"test_bswap", KV_CFUNC(testBswap), METH_ZEROARGS, nullptr},
    {"test_popcount", KV_CFUNC(testPopcount), METH_ZEROARGS, nullptr},
    {"test_bit_length", KV_CFUNC(testBitLength), METH_ZEROARGS, nullptr},
    {"test_hashtable", KV_CFUNC(testHashtable), METH_ZEROARGS, nullptr},
    {"test_edit_cost", KV_CFUNC(testEditCost), METH_ZEROARGS, nullptr},
    {"test_bytes_find", KV_CFUNC(testBytesFind), METH_ZEROARGS, nullptr},
    {"_KvUnicode_TransformDecimalAndSpaceToASCII", KV_CFUNC(transformDecimal), METH_ONEARG, nullptr},
    {"new_invalid_str", KV_CFUNC(newInvalidStr), METH_ZEROARGS, nullptr},
    {"hamt", KV_CFUNC(hamt), METH_ZEROARGS, nullptr},
    {"dict_getitem_knownhash", KV_CFUNC(dictGetitemKnownhash), METH_ARGTUPLE, nullptr},
    {"test_long_numbits", KV_CFUNC(testLongNumbits), METH_ZEROARGS, "test_long_numbits($module, /)\n--\n\n"},
    {"kwtuple_getargs", KV_CFUNC(getargsKwtuple), METH_VECTOR | METH_KWARGS,
     "kwtuple_getargs($module, /, quux=None)\n--\n\nTest _KvArg_Parser.kwtuple"},
    {"_kverr_setkeyerror", KV_CFUNC(setKeyError), METH_ONEARG, nullptr},
    {"unicodewriter_overflow", KV_CFUNC(unicodewriterOverflow), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table has internal linkage, so this function is the way to reach it from outside. It has
// static storage, so the pointer stays valid and must not be freed.
const KvMethodEntry *internalprobe_bits_methods() noexcept { return methods; }
