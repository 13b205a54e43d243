// Modules/chardb/chardb_normalize.cpp: the four normalization forms: full decomposition with
// canonical ordering, then canonical composition for NFC and NFKC; a quick-check pass over the
// property records answers most calls without normalizing.
// Working stacks start small on the C stack and move to the heap when a text needs more (a
// decomposition pushes up to 18 code points, and any number of marks can compose into one
// starter), so no input writes past them.

#include <cstring>

#include "chardb_internal.h"

namespace kv::chardb {
namespace {

constexpr Kv_UCS4 kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr Kv_UCS4 kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

/// A stack of code points: 20 in place, then a heap buffer that grows as needed.
template <typename T>
class SmallStack {
public:
    SmallStack() = default;
    SmallStack(const SmallStack &) = delete;
    SmallStack &operator=(const SmallStack &) = delete;
    ~SmallStack() {
        if (data_ != inline_) KvMem_Free(data_);
    }
    /// false with MemoryError set when the stack cannot grow.
    bool push(T v) noexcept {
        if (size_ == cap_ && !grow()) return false;
        data_[size_++] = v;
        return true;
    }
    T pop() noexcept { return data_[--size_]; }
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    T &operator[](size_t i) noexcept { return data_[i]; }
    /// Removes item i; the last item takes its place.
    void removeAt(size_t i) noexcept { data_[i] = data_[--size_]; }

private:
    bool grow() noexcept {
        size_t cap = cap_ * 2;
        T *p = static_cast<T *>(KvMem_Malloc(cap * sizeof(T)));
        if (!p) {
            KvErr_NoMemory();
            return false;
        }
        std::memcpy(p, data_, size_ * sizeof(T));
        if (data_ != inline_) KvMem_Free(data_);
        data_ = p;
        cap_ = cap;
        return true;
    }
    T inline_[20];
    T *data_ = inline_;
    size_t size_ = 0, cap_ = 20;
};

enum class Form { NFC, NFKC, NFD, NFKD };

bool composes(Form f) { return f == Form::NFC || f == Form::NFKC; }
bool compat(Form f) { return f == Form::NFKC || f == Form::NFKD; }

int combiningOf(const UcdObject *view, Kv_UCS4 c) noexcept { return unassignedIn(view, c) ? 0 : record(c).combining; }

/// The next capacity of the decomposition buffer: half as much again (at least 10 more), so
/// that a text whose decomposition keeps outgrowing the buffer costs linear time in copies;
/// capped where the byte size stops fitting a signed size. 0 when even 3 more places do not fit.
Kv_ssize_t grownCapacity(Kv_ssize_t cap) noexcept {
    constexpr Kv_ssize_t limit = KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4));
    if (cap > limit - 3) return 0;
    Kv_ssize_t extra = cap / 2 < 10 ? 10 : cap / 2;
    return extra > limit - cap ? limit : cap + extra;
}

/// Decomposes the text into a new str of 32-bit code points, canonically ordered.
KvObject *decompose(const UcdObject *view, KvObject *input, bool compatibility) noexcept {
    Kv_ssize_t n = KvUnicode_GET_LENGTH(input);
    Kv_ssize_t cap = n < 11 ? 2 * n : (n > KV_SSIZE_T_MAX - 10 ? n : n + 10);
    if (cap < 3) cap = 3;
    if (static_cast<size_t>(cap) > KV_SSIZE_T_MAX / sizeof(Kv_UCS4)) return KvErr_NoMemory();
    auto *out = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(cap) * sizeof(Kv_UCS4)));
    if (!out) return KvErr_NoMemory();
    Kv_ssize_t o = 0;
    auto fail = [&]() -> KvObject * {
        KvMem_Free(out);
        return nullptr;
    };
    SmallStack<Kv_UCS4> stack;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (!stack.push(KvUnicode_READ_CHAR(input, i))) return fail();
        while (!stack.empty()) {
            Kv_UCS4 c = stack.pop();
            if (cap - o < 3) {
                Kv_ssize_t larger = grownCapacity(cap);
                auto *grown = larger ? static_cast<Kv_UCS4 *>(
                                           KvMem_Realloc(out, static_cast<size_t>(larger) * sizeof(Kv_UCS4)))
                                     : nullptr;
                if (!grown) {
                    KvErr_NoMemory();
                    return fail();
                }
                out = grown;
                cap = larger;
            }
            if (c - kSBase < kSCount) {
                Kv_UCS4 s = c - kSBase;
                out[o++] = kLBase + s / kNCount;
                out[o++] = kVBase + (s % kNCount) / kTCount;
                if (s % kTCount) out[o++] = kTBase + s % kTCount;
                continue;
            }
            if (view) {
                if (Kv_UCS4 r = view->normalization(c)) {
                    if (!stack.push(r)) return fail();
                    continue;
                }
            }
            const uint32_t *d = decompositionOf(view, c);
            if (!d || ((d[0] & 0xFF) && !compatibility)) {
                out[o++] = c;
                continue;
            }
            for (uint32_t k = d[0] >> 8; k > 0; --k)
                if (!stack.push(d[k])) return fail();
        }
    }

    // Canonical ordering: every run of non-starters sorted stably by class.
    Kv_UCS4 *scratch = nullptr;
    Kv_ssize_t scratchCap = 0;
    for (Kv_ssize_t i = 0; i < o;) {
        if (!combiningOf(view, out[i])) {
            ++i;
            continue;
        }
        Kv_ssize_t end = i;
        bool sorted = true;
        int prev = 0;
        while (end < o) {
            int cc = combiningOf(view, out[end]);
            if (!cc) break;
            if (cc < prev) sorted = false;
            prev = cc;
            ++end;
        }
        Kv_ssize_t len = end - i;
        if (!sorted && len >= 20) {
            if (scratchCap < len) {
                auto *p = static_cast<Kv_UCS4 *>(KvMem_Realloc(scratch, static_cast<size_t>(len) * sizeof(Kv_UCS4)));
                if (!p) {
                    KvMem_Free(scratch);
                    KvErr_NoMemory();
                    return fail();
                }
                scratch = p;
                scratchCap = len;
            }
            Kv_ssize_t counts[257] = {};
            for (Kv_ssize_t k = i; k < end; ++k) counts[combiningOf(view, out[k]) + 1]++;
            for (int k = 1; k <= 256; ++k) counts[k] += counts[k - 1];
            for (Kv_ssize_t k = i; k < end; ++k) scratch[counts[combiningOf(view, out[k])]++] = out[k];
            std::memcpy(out + i, scratch, static_cast<size_t>(len) * sizeof(Kv_UCS4));
        } else if (!sorted) {
            for (Kv_ssize_t k = i + 1; k < end; ++k) {
                Kv_UCS4 c = out[k];
                int cc = combiningOf(view, c);
                Kv_ssize_t j = k;
                while (j > i && combiningOf(view, out[j - 1]) > cc) {
                    out[j] = out[j - 1];
                    --j;
                }
                out[j] = c;
            }
        }
        i = end;
    }
    KvMem_Free(scratch);
    KvObject *result = KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, out, o);
    KvMem_Free(out);
    return result;
}

/// Index of c in a range table, or -1.
int rangeIndex(const CompRange *table, Kv_UCS4 c) noexcept {
    if (static_cast<int32_t>(c) < table[0].first) return -1;
    int i = 0;
    while (table[i + 1].first <= static_cast<int32_t>(c)) ++i;
    if (static_cast<int32_t>(c) > table[i].first + table[i].count) return -1;
    return table[i].base + static_cast<int>(c) - table[i].first;
}

Kv_UCS4 pairComposite(int first, int last) noexcept {
    uint32_t key = static_cast<uint32_t>(first) * static_cast<uint32_t>(kCompLastCount) + static_cast<uint32_t>(last);
    return kPairData[(static_cast<uint32_t>(kPairIndex[key >> 2]) << 2) + (key & 3)];
}

KvObject *compose(const UcdObject *view, KvObject *input, bool compatibility) noexcept {
    KvObject *decomposed = decompose(view, input, compatibility);
    if (!decomposed) return nullptr;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(decomposed);
    if (n == 0) return decomposed;
    auto *out = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(Kv_UCS4)));
    if (!out) {
        Kv_DECREF(decomposed);
        return KvErr_NoMemory();
    }
    auto at = [&](Kv_ssize_t k) { return KvUnicode_READ_CHAR(decomposed, k); };
    SmallStack<Kv_ssize_t> skipped;
    Kv_ssize_t o = 0;
    for (Kv_ssize_t i = 0; i < n;) {
        bool skip = false;
        for (size_t k = 0; k < skipped.size(); ++k) {
            if (skipped[k] == i) {
                skipped.removeAt(k);
                skip = true;
                break;
            }
        }
        if (skip) {
            ++i;
            continue;
        }
        Kv_UCS4 c = at(i);
        if (c - kLBase < kLCount && i + 1 < n && at(i + 1) - kVBase < kVCount) {
            Kv_UCS4 s = kSBase + ((c - kLBase) * kVCount + (at(i + 1) - kVBase)) * kTCount;
            i += 2;
            if (i < n && at(i) > kTBase && at(i) < kTBase + kTCount) s += at(i++) - kTBase;
            out[o++] = s;
            continue;
        }
        int f = rangeIndex(kCompFirst, c);
        if (f < 0) {
            out[o++] = c;
            ++i;
            continue;
        }
        out[o] = c;
        int cc = 0;
        for (Kv_ssize_t j = i + 1; j < n;) {
            Kv_UCS4 d = at(j);
            int cj = combiningOf(view, d);
            if (cc) {
                if (!cj) break;
                if (cj <= cc) {  // blocked by a mark of the same or a higher class
                    ++j;
                    continue;
                }
            }
            int l = rangeIndex(kCompLast, d);
            Kv_UCS4 composite = l >= 0 ? pairComposite(f, l) : 0;
            // A pair whose composite came later than the view's release stays apart there: the
            // composite is unassigned in that release and must not appear in its normal forms.
            if (composite && unassignedIn(view, composite)) composite = 0;
            if (composite) {
                out[o] = composite;
                if (!skipped.push(j)) {
                    KvMem_Free(out);
                    Kv_DECREF(decomposed);
                    return nullptr;
                }
                ++j;
                f = rangeIndex(kCompFirst, composite);
                if (f < 0) break;
                continue;
            }
            if (!cj) break;
            cc = cj;
            ++j;
        }
        ++o;
        ++i;
    }
    if (o == n) {
        KvMem_Free(out);
        return decomposed;
    }
    Kv_DECREF(decomposed);
    KvObject *result = KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, out, o);
    KvMem_Free(out);
    return result;
}

KvObject *fullAlgorithm(const UcdObject *view, KvObject *input, Form form) noexcept {
    return composes(form) ? compose(view, input, compat(form)) : decompose(view, input, compat(form));
}

/// The form named by `form`, or false with ValueError set.
bool formOf(KvObject *form, Form *out) noexcept {
    static constexpr struct {
        const char *name;
        Form form;
    } kForms[] = {{"NFC", Form::NFC}, {"NFKC", Form::NFKC}, {"NFD", Form::NFD}, {"NFKD", Form::NFKD}};
    for (const auto &f : kForms) {
        if (KvUnicode_CompareWithASCIIString(form, f.name) == 0) {
            *out = f.form;
            return true;
        }
    }
    KvErr_SetString(KvExc_ValueError, "invalid normalization form");
    return false;
}

enum class Quick { Yes, Maybe, No };

/// The quick-check answer for the current data: a mark out of order counts as "no".
Quick quickCheck(KvObject *s, Form form, bool stopAtMaybe) noexcept {
    int shift = (2 * (composes(form) ? 1 : 0) + (compat(form) ? 1 : 0)) * 2;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(s);
    int prev = 0;
    Quick result = Quick::Yes;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        const PropRecord &r = record(KvUnicode_READ_CHAR(s, i));
        if (r.combining && r.combining < prev) return Quick::No;
        prev = r.combining;
        int q = (r.quickCheck >> shift) & 3;
        if (q == 2) return Quick::No;
        if (q == 1) {
            if (stopAtMaybe) return Quick::Maybe;
            result = Quick::Maybe;
        }
    }
    return result;
}

bool strArgs(const char *fname, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional(fname, nargs, 2, 2)) return false;
    for (int i = 0; i < 2; ++i) {
        if (!KvUnicode_Check(args[i])) {
            _KvArg_BadArgument(fname, i ? "argument 2" : "argument 1", "str", args[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

KvObject *normalize(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!strArgs("normalize", args, nargs)) return nullptr;
    KvObject *input = args[1];
    if (KvUnicode_GET_LENGTH(input) == 0) return KvUnicode_FromObject(input);
    Form form;
    if (!formOf(args[0], &form)) return nullptr;
    const UcdObject *view = viewOf(self);
    if (!view && (_KvUnicode_IS_ASCII(input) || quickCheck(input, form, true) == Quick::Yes))
        return KvUnicode_FromObject(input);
    return fullAlgorithm(view, input, form);
}

KvObject *isNormalized(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!strArgs("is_normalized", args, nargs)) return nullptr;
    KvObject *input = args[1];
    if (KvUnicode_GET_LENGTH(input) == 0) Kv_RETURN_TRUE;
    Form form;
    if (!formOf(args[0], &form)) return nullptr;
    const UcdObject *view = viewOf(self);
    if (!view) {
        if (_KvUnicode_IS_ASCII(input)) Kv_RETURN_TRUE;
        Quick q = quickCheck(input, form, false);
        if (q == Quick::Yes) Kv_RETURN_TRUE;
        if (q == Quick::No) Kv_RETURN_FALSE;
    }
    KvObject *normal = fullAlgorithm(view, input, form);
    if (!normal) return nullptr;
    int cmp = KvUnicode_Compare(normal, input);
    Kv_DECREF(normal);
    if (cmp == -1 && KvErr_Occurred()) return nullptr;
    return KvBool_FromLong(cmp == 0);
}

}  // namespace kv::chardb
