// Kavrel/suggestions.cpp: "did you mean" name suggestions: a weighted edit distance over
// UTF-8 bytes in which a change of case costs half of any other edit, a cost limit that
// grows with the lengths of the names, and a bounded scan over the candidates.

#include "internal/traceback.h"

#include <stdint.h>
#include <string.h>

#include <utility>

#include "Kavrel.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Two exported functions share one distance routine: one picks the closest name from a list, the
// other returns the bare cost between two strings. Both check their arguments, fetch the UTF-8
// text, allocate one scratch row and free it on every path after that. The list scan passes a
// limit that shrinks with each better match, so a later candidate has to be strictly closer to
// win. It returns null both for "no suggestion" and for failure, and only the exception state
// tells the two apart.
constexpr Kv_ssize_t kMoveCost = 2;
constexpr Kv_ssize_t kCaseCost = 1;
constexpr Kv_ssize_t kMaxCandidates = 750;   // lists of this size or more give no suggestion
constexpr Kv_ssize_t kMaxMiddle = 40;         // longest differing middle part compared
// The row is indexed by the shorter string, cut to at most kMaxMiddle bytes by then, so 40 * 8 =
// 320 bytes fit every call.
constexpr size_t kRowBytes = kMaxMiddle * sizeof(uint64_t);

// The two cases of a letter share their low five bits ('A' is 65, 'a' is 97, both give 1), so a
// mismatch there settles the cost early. Equal low bits prove little, since '!' is 33 and also
// gives 1; hence the folded comparison at the end.
inline Kv_ssize_t substitutionCost(unsigned char x, unsigned char y) {
    if ((x & 31) != (y & 31)) return kMoveCost;
    if (x == y) return 0;
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    return x == y ? kCaseCost : kMoveCost;
}

/// Distance of two byte strings, or maxCost + 1 once it is known to exceed maxCost.
Kv_ssize_t levenshtein(const char *a, Kv_ssize_t aLen, const char *b, Kv_ssize_t bLen, size_t maxCost,
                       uint64_t *row) {
    if (a == b && aLen == bLen) return 0;
    while (aLen && bLen && a[0] == b[0]) {
        ++a, ++b;
        --aLen, --bLen;
    }
    while (aLen && bLen && a[aLen - 1] == b[bLen - 1]) --aLen, --bLen;
    if (aLen == 0 || bLen == 0) return (aLen + bLen) * kMoveCost;
    if (aLen > kMaxMiddle || bLen > kMaxMiddle) return static_cast<Kv_ssize_t>(maxCost) + 1;
    if (bLen < aLen) {
        std::swap(a, b);
        std::swap(aLen, bLen);
    }
    if (static_cast<size_t>((bLen - aLen) * kMoveCost) > maxCost) return static_cast<Kv_ssize_t>(maxCost) + 1;
    // Before any byte of b is used, row[i] is the cost of deleting the first i + 1 bytes of a: 2,
    // 4, 6 and so on.
    for (Kv_ssize_t i = 0; i < aLen; ++i) row[i] = static_cast<uint64_t>((i + 1) * kMoveCost);
    size_t result = 0;
    for (Kv_ssize_t j = 0; j < bLen; ++j) {
        unsigned char bj = static_cast<unsigned char>(b[j]);
        size_t distance = static_cast<size_t>(j * kMoveCost);
        result = distance;
        size_t minimum = SIZE_MAX;
        for (Kv_ssize_t i = 0; i < aLen; ++i) {
            size_t substitute = distance + static_cast<size_t>(substitutionCost(bj, static_cast<unsigned char>(a[i])));
            // The old row[i] is saved before it is overwritten: it is the cell above now and the
            // diagonal for the next i.
            distance = row[i];
            size_t insertDelete = (result < distance ? result : distance) + kMoveCost;
            result = insertDelete < substitute ? insertDelete : substitute;
            row[i] = result;
            if (result < minimum) minimum = result;
        }
        // Costs are never negative, so no later row can fall below this row's minimum.
        if (minimum > maxCost) return static_cast<Kv_ssize_t>(maxCost) + 1;
    }
    return static_cast<Kv_ssize_t>(result);
}

void badArgument() { KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation"); }

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KvObject *_Kv_CalculateSuggestions(KvObject *candidates, KvObject *name) noexcept {
    if (candidates == nullptr || !KvList_Check(candidates)) {
        badArgument();
        return nullptr;
    }
    Kv_ssize_t count = KvList_GET_SIZE(candidates);
    if (count >= kMaxCandidates) return nullptr;
    if (name == nullptr || !KvUnicode_Check(name)) {
        badArgument();
        return nullptr;
    }
    Kv_ssize_t nameLen = 0;
    const char *nameText = KvUnicode_AsUTF8AndSize(name, &nameLen);
    if (nameText == nullptr) return nullptr;
    auto *row = static_cast<uint64_t *>(KvMem_Malloc(kRowBytes));
    if (row == nullptr) return KvErr_NoMemory();
    Kv_ssize_t bestDistance = INT64_MAX;
    KvObject *suggestion = nullptr;
    // The size is read again on each turn, so the index stays in range if the list shrinks during
    // the scan.
    for (Kv_ssize_t i = 0; i < count && i < KvList_GET_SIZE(candidates); ++i) {
        KvObject *item = KvList_GET_ITEM(candidates, i);
        if (item == name) continue;
        if (!KvUnicode_Check(item)) {
            KvMem_Free(row);
            badArgument();
            return nullptr;
        }
        if (KvUnicode_Compare(name, item) == 0) continue;
        Kv_ssize_t itemLen = 0;
        const char *itemText = KvUnicode_AsUTF8AndSize(item, &itemLen);
        if (itemText == nullptr) {
            KvMem_Free(row);
            return nullptr;
        }
        // For lengths 4 and 5 this gives (4 + 5 + 3) * 2 / 6 = 4, which allows two full edits or
        // four case changes.
        Kv_ssize_t maxCost = (nameLen + itemLen + 3) * kMoveCost / 6;
        if (bestDistance - 1 < maxCost) maxCost = bestDistance - 1;
        if (maxCost < 0) continue;
        Kv_ssize_t d = levenshtein(nameText, nameLen, itemText, itemLen, static_cast<size_t>(maxCost), row);
        if (d > maxCost) continue;
        if (suggestion == nullptr || d < bestDistance) {
            suggestion = item;
            bestDistance = d;
        }
    }
    KvMem_Free(row);
    return Kv_XNewRef(suggestion);
}

Kv_ssize_t _Kv_UTF8_Edit_Cost(KvObject *a, KvObject *b, Kv_ssize_t maxCost) noexcept {
    if (a == nullptr || b == nullptr || !KvUnicode_Check(a) || !KvUnicode_Check(b)) {
        badArgument();
        return -1;
    }
    Kv_ssize_t aLen = 0, bLen = 0;
    const char *aText = KvUnicode_AsUTF8AndSize(a, &aLen);
    if (aText == nullptr) return -1;
    const char *bText = KvUnicode_AsUTF8AndSize(b, &bLen);
    if (bText == nullptr) return -1;
    auto *row = static_cast<uint64_t *>(KvMem_Malloc(kRowBytes));
    if (row == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    // A limit of -1 stands for "no limit": replacing every byte of the longer string is the most a
    // distance can cost.
    if (maxCost == -1) maxCost = kMoveCost * (aLen > bLen ? aLen : bLen);
    Kv_ssize_t d = levenshtein(aText, aLen, bText, bLen, static_cast<size_t>(maxCost), row);
    KvMem_Free(row);
    return d;
}

}  // extern "C"
