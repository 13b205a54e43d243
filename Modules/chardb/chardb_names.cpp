// Modules/chardb/chardb_names.cpp: character names and back: Hangul syllable names by
// arithmetic, prefix-and-hex names for the large ideograph ranges, and a packed word graph for
// every other name, alias and named sequence. The capsule hands the same two mappings to the
// core (the \N{...} escape decoder and the "namereplace" error handler).
// Graph layout: a node is a number (word count << 1 | ends-a-word) followed by its edges; an
// edge is a number (target delta << 2 | one-letter label << 1 | last edge), then the label's
// length unless it is one letter, then the label. Targets run forward from the first edge.

#include <cstdio>
#include <cstring>

#include "chardb_internal.h"

namespace kv::chardb {
namespace {

uint32_t readNumber(const uint8_t *&p) noexcept {
    uint32_t v = 0;
    int shift = 0;
    while (true) {
        uint8_t b = *p++;
        v |= static_cast<uint32_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
        shift += 7;
    }
}

uint32_t wordsBelow(uint32_t offset) noexcept {
    const uint8_t *p = kNameGraph + offset;
    return readNumber(p) >> 1;
}

struct Edge {
    uint32_t target;
    const uint8_t *label;
    uint32_t length;
    bool last;
};

/// Walks the edges of the node whose edges start at p; false when the node has none.
class EdgeReader {
public:
    explicit EdgeReader(const uint8_t *p) : p_(p), running_(static_cast<uint32_t>(p - kNameGraph)) {}
    bool next(Edge *e) noexcept {
        uint32_t v = readNumber(p_);
        if (first_ && v == 0) return false;
        first_ = false;
        running_ += v >> 2;
        e->target = running_;
        e->last = v & 1;
        e->length = (v & 2) ? 1 : *p_++;
        e->label = p_;
        p_ += e->length;
        return true;
    }

private:
    const uint8_t *p_;
    uint32_t running_;
    bool first_ = true;
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

/// The word at position pos, NUL-terminated into buf.
bool wordAt(uint32_t pos, char *buf, int buflen) noexcept {
    uint32_t offset = 0;
    int len = 0;
    while (true) {
        const uint8_t *p = kNameGraph + offset;
        uint32_t v = readNumber(p);
        if (v & 1) {
            if (pos == 0) {
                if (len + 1 >= buflen) return false;
                buf[len] = '\0';
                return true;
            }
            --pos;
        }
        EdgeReader edges(p);
        Edge e;
        while (true) {
            if (!edges.next(&e)) return false;
            uint32_t below = wordsBelow(e.target);
            if (pos < below) break;
            if (e.last) return false;
            pos -= below;
        }
        if (len + static_cast<int>(e.length) >= buflen) return false;
        std::memcpy(buf + len, e.label, e.length);
        len += static_cast<int>(e.length);
        offset = e.target;
    }
}

/// The position of a name in the graph (compared upper-cased), or false.
bool positionOf(const char *name, int n, uint32_t *out) noexcept {
    uint32_t offset = 0, pos = 0;
    int i = 0;
    while (i < n) {
        const uint8_t *p = kNameGraph + offset;
        bool ends = readNumber(p) & 1;
        EdgeReader edges(p);
        Edge e;
        while (true) {
            if (!edges.next(&e)) return false;
            if (upper(name[i]) == static_cast<char>(e.label[0])) break;
            pos += wordsBelow(e.target);
            if (e.last) return false;
        }
        if (static_cast<int>(e.length) > n - i) return false;
        for (uint32_t k = 1; k < e.length; ++k)
            if (upper(name[i + static_cast<int>(k)]) != static_cast<char>(e.label[k])) return false;
        if (ends) ++pos;
        i += static_cast<int>(e.length);
        offset = e.target;
    }
    const uint8_t *p = kNameGraph + offset;
    if (!(readNumber(p) & 1)) return false;
    *out = pos;
    return true;
}

bool startsWithNoCase(const char *s, int n, const char *prefix, int *len) noexcept {
    int k = static_cast<int>(std::strlen(prefix));
    if (k > n) return false;
    for (int i = 0; i < k; ++i)
        if (upper(s[i]) != prefix[i]) return false;
    *len = k;
    return true;
}

/// Length of the longest Jamo name of series `which` at s (the empty name matches), or -1.
int longestJamo(const char *s, int n, int which, int count, int *index) noexcept {
    int best = -1;
    for (int i = 0; i < count; ++i) {
        int len = 0;
        if (startsWithNoCase(s, n, kJamoNames[i][which], &len) && len > best) {
            best = len;
            *index = i;
        }
    }
    return best;
}

bool findName(const UcdObject *view, Kv_UCS4 c, char *buf, int buflen, bool withAliases) noexcept {
    if (c >= 0x110000) return false;
    bool special = isAliasCode(c) || isNamedSeqCode(c);
    if (special && !withAliases) return false;
    if (view && (special || unassignedIn(view, c))) return false;
    for (int i = 0; i < kGeneratedRangeCount && c >= kGeneratedRanges[i].first; ++i) {
        const GeneratedRange &r = kGeneratedRanges[i];
        if (c > r.last) continue;
        if (r.prefix == 0) {
            if (buflen < 27) return false;
            Kv_UCS4 s = c - 0xAC00;
            std::snprintf(buf, static_cast<size_t>(buflen), "%s%s%s%s", kGeneratedPrefixes[0], kJamoNames[s / 588][0],
                          kJamoNames[(s % 588) / 28][1], kJamoNames[s % 28][2]);
            return true;
        }
        if (r.prefix > 0) {
            int len = std::snprintf(buf, static_cast<size_t>(buflen), "%s%04X", kGeneratedPrefixes[r.prefix], c);
            return len >= 0 && len < buflen;
        }
        break;
    }
    uint32_t pos = kNameIndex2[(static_cast<uint32_t>(kNameIndex1[c >> 8]) << 8) + (c & 255)];
    return pos != kNameCount && wordAt(pos, buf, buflen);
}

bool findCode(const char *name, int n, Kv_UCS4 *code) noexcept {
    constexpr int kPrefixes = static_cast<int>(sizeof kGeneratedPrefixes / sizeof kGeneratedPrefixes[0]);
    for (int prefix = 0; prefix < kPrefixes; ++prefix) {
        int len = 0;
        if (!startsWithNoCase(name, n, kGeneratedPrefixes[prefix], &len)) continue;
        const char *rest = name + len;
        int left = n - len;
        if (prefix == 0) {
            int l = 0, v = 0, t = 0;
            int a = longestJamo(rest, left, 0, 19, &l);
            if (a < 0) return false;
            int b = longestJamo(rest + a, left - a, 1, 21, &v);
            if (b < 0) return false;
            int c = longestJamo(rest + a + b, left - a - b, 2, 28, &t);
            if (c < 0 || a + b + c != left) return false;
            *code = 0xAC00 + static_cast<Kv_UCS4>(l * 588 + v * 28 + t);
            return true;
        }
        if (left < 4 || left > 6 || rest[0] == '0') return false;
        Kv_UCS4 v = 0;
        for (int i = 0; i < left; ++i) {
            char ch = upper(rest[i]);
            int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<Kv_UCS4>(d);
        }
        if (v >= 0x110000) return false;
        for (int i = 0; i < kGeneratedRangeCount; ++i) {
            const GeneratedRange &r = kGeneratedRanges[i];
            if (r.prefix == prefix && v >= r.first && v <= r.last) {
                *code = v;
                return true;
            }
        }
        return false;
    }
    uint32_t pos;
    if (!positionOf(name, n, &pos)) return false;
    *code = kNamePosToCode[pos];
    return true;
}

// ---- the capsule ------------------------------------------------------------------------

int capsuleGetName(Kv_UCS4 code, char *buffer, int buflen, int withAliases) noexcept {
    return findName(nullptr, code, buffer, buflen, withAliases != 0);
}

int capsuleGetCode(const char *name, int namelen, Kv_UCS4 *code, int withNamedSeq) noexcept {
    Kv_UCS4 c;
    if (!findCode(name, namelen, &c)) return 0;
    if (isNamedSeqCode(c) && !withNamedSeq) return 0;
    if (isAliasCode(c)) c = kAliasTargets[c - kAliasBase];
    *code = c;
    return 1;
}

struct NameInterface {
    int (*getname)(Kv_UCS4 code, char *buffer, int buflen, int withAliases);
    int (*getcode)(const char *name, int namelen, Kv_UCS4 *code, int withNamedSeq);
};

NameInterface nameInterface = {capsuleGetName, capsuleGetCode};

}  // namespace

KvObject *newNameCapsule() noexcept { return KvCapsule_New(&nameInterface, "chardb._ucnhash_CAPI", nullptr); }

KvObject *name(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    Kv_UCS4 c;
    if (!_KvArg_CheckPositional("name", nargs, 1, 2) || !charArg("name", args[0], true, &c)) return nullptr;
    char buf[256];
    if (findName(viewOf(self), c, buf, sizeof buf, false)) return KvUnicode_FromString(buf);
    if (nargs > 1) return Kv_NewRef(args[1]);
    KvErr_SetString(KvExc_ValueError, "no such name");
    return nullptr;
}

KvObject *lookup(KvObject *self, KvObject *arg) noexcept {
    // The core parser refuses mutable buffers (bytearray), whose data could change under the
    // lookup, and words its complaints the same way as every other byte-text argument.
    const char *text;
    Kv_ssize_t len;
    if (!KvArg_Parse(arg, "s#:lookup", &text, &len)) return nullptr;
    KvObject *result = nullptr;
    Kv_UCS4 c = 0;
    if (len > 256) {
        KvErr_SetString(KvExc_KeyError, "name too long");
    } else if (!findCode(text, static_cast<int>(len), &c) || (viewOf(self) && (isAliasCode(c) || isNamedSeqCode(c)))) {
        char shown[257];  // len is at most 256 here
        std::memcpy(shown, text, static_cast<size_t>(len));
        shown[len] = '\0';
        KvErr_Format(KvExc_KeyError, "undefined character name '%s'", shown);
    } else if (isNamedSeqCode(c)) {
        const NamedSeq &s = kNamedSeqs[c - kNamedSeqBase];
        result = KvUnicode_FromKindAndData(KvUnicode_2BYTE_KIND, s.chars, s.length);
    } else {
        result = KvUnicode_FromOrdinal(static_cast<int>(isAliasCode(c) ? kAliasTargets[c - kAliasBase] : c));
    }
    return result;
}

}  // namespace kv::chardb
