// Modules/_sre/sre_validate.cpp: the program validator that stands between compile and the
// engine. The engine trusts every skip and operand of a program, so everything it reads
// without checking is checked here once: skips stay inside their sub-program, sub-programs
// end with the word the engine stops at, operands index only existing marks and groups.
// Nesting is limited so that a hostile program cannot exhaust the machine stack here or in
// the engine's repeat counter, which descends once per nested single-character repeat.

#include "sre_internal.h"

namespace kv::sre {
namespace {

constexpr int kMaxNesting = 200;

using Words = const uint32_t *;

/// The items of a set without its closing OP_FAIL.
bool validSet(Words code, int64_t p, int64_t end) noexcept {
    while (p < end) {
        switch (code[p++]) {
        case OP_NEGATE: break;
        case OP_CHAR:
            if (p >= end) return false;
            ++p;
            break;
        case OP_CATEGORY:
            if (p >= end || code[p] > kLastCategory) return false;
            ++p;
            break;
        case OP_RANGE:
        case OP_RANGE_UNI_NOCASE:
            if (end - p < 2) return false;
            p += 2;
            break;
        case OP_BITMAP:
            if (end - p < 8) return false;
            p += 8;
            break;
        case OP_BIG_BITMAP: {
            if (p >= end) return false;
            uint32_t blocks = code[p++];
            if (end - p < 64) return false;
            for (uint32_t i = 0; i < 256; ++i)
                if (((code[p + i / 4] >> (8 * (i % 4))) & 0xFF) >= blocks) return false;
            p += 64;
            if (static_cast<uint64_t>(end - p) < 8 * static_cast<uint64_t>(blocks)) return false;
            p += 8 * static_cast<int64_t>(blocks);
            break;
        }
        default: return false;
        }
    }
    return true;
}

class Validator {
public:
    Validator(Words code, int64_t groups) noexcept : code_(code), groups_(groups) {}

    /// 0 valid, 1 valid and ending with OP_JUMP, -1 invalid.
    int region(int64_t start, int64_t end) noexcept {
        if (end < start) return -1;
        if (start == end) return 0;
        if (++depth_ > kMaxNesting) return -1;
        int r = walk(start, end);
        --depth_;
        return r;
    }

private:
    Words code_;
    int64_t groups_;
    int depth_ = 0;

    /// The skip word at s: its value, when it stays inside the region (an extra allowance
    /// for the conditional's skip, which counts from the group word before it).
    bool skip(int64_t s, int64_t end, int64_t allowance, int64_t *k) const noexcept {
        if (s >= end) return false;
        *k = code_[s];
        return *k - allowance <= end - s;
    }

    bool sub(int64_t start, int64_t end) noexcept { return region(start, end) == 0; }

    int walk(int64_t p, int64_t end) noexcept {
        int64_t k;
        while (p < end) {
            uint32_t op = code_[p++];
            switch (op) {
            case OP_FAIL:
            case OP_SUCCEED:
            case OP_ANY_NOT_NL:
            case OP_ANY: break;
            case OP_CHAR:
            case OP_NOT_CHAR:
            case OP_CHAR_ASCII_NOCASE:
            case OP_NOT_CHAR_ASCII_NOCASE:
            case OP_CHAR_LOCALE_NOCASE:
            case OP_NOT_CHAR_LOCALE_NOCASE:
            case OP_CHAR_UNI_NOCASE:
            case OP_NOT_CHAR_UNI_NOCASE:
                if (p >= end) return -1;
                ++p;
                break;
            case OP_AT:
                if (p >= end || code_[p] > kLastAtCode) return -1;
                ++p;
                break;
            case OP_CATEGORY:
                if (p >= end || code_[p] > kLastCategory) return -1;
                ++p;
                break;
            case OP_MARK:
                if (p >= end || code_[p] >= 2 * groups_) return -1;
                ++p;
                break;
            case OP_BACKREF:
            case OP_BACKREF_ASCII_NOCASE:
            case OP_BACKREF_LOCALE_NOCASE:
            case OP_BACKREF_UNI_NOCASE:
                if (p >= end || code_[p] >= groups_) return -1;
                ++p;
                break;
            case OP_IN_SET:
            case OP_IN_SET_ASCII_NOCASE:
            case OP_IN_SET_LOCALE_NOCASE:
            case OP_IN_SET_UNI_NOCASE:
                if (!skip(p, end, 0, &k) || k < 2) return -1;
                if (!validSet(code_, p + 1, p + k - 1) || code_[p + k - 1] != OP_FAIL) return -1;
                p += k;
                break;
            case OP_INFO:
                if (!info(p, end, &p)) return -1;
                break;
            case OP_ALTERNATE:
                if (!alternatives(p, end, &p)) return -1;
                break;
            case OP_REPEAT_SINGLE:
            case OP_REPEAT_SINGLE_LAZY:
            case OP_REPEAT_SINGLE_POSSESSIVE:
                if (!skip(p, end, 0, &k) || end - p < 3 || code_[p + 1] > code_[p + 2]) return -1;
                if (!sub(p + 3, p + k - 1) || code_[p + k - 1] != OP_SUCCEED) return -1;
                p += k;
                break;
            case OP_REPEAT:
            case OP_REPEAT_POSSESSIVE:
                if (!skip(p, end, 0, &k) || end - p < 3 || code_[p + 1] > code_[p + 2]) return -1;
                if (!sub(p + 3, p + k) || p + k >= end) return -1;
                if (op == OP_REPEAT) {
                    if (code_[p + k] != OP_REPEAT_TAIL_GREEDY && code_[p + k] != OP_REPEAT_TAIL_LAZY) return -1;
                } else if (code_[p + k] != OP_SUCCEED) {
                    return -1;
                }
                p += k + 1;
                break;
            case OP_ATOMIC:
                if (!skip(p, end, 0, &k) || !sub(p + 1, p + k - 1) || code_[p + k - 1] != OP_SUCCEED) return -1;
                p += k;
                break;
            case OP_ASSERT:
            case OP_ASSERT_NOT:
                if (!skip(p, end, 0, &k) || end - p < 2) return -1;
                if (!sub(p + 2, p + k - 1) || code_[p + k - 1] != OP_SUCCEED) return -1;
                p += k;
                break;
            case OP_IF_GROUP: {
                if (p >= end || code_[p] >= groups_) return -1;
                int64_t s = p + 1;
                if (!skip(s, end, 1, &k)) return -1;
                int then = region(s + 1, s + k - 1);
                if (then < 0) return -1;
                if (then == 0) {
                    p = s + k - 1;
                    break;
                }
                int64_t j = code_[s + k - 2];
                if (j > end - (s + k - 2) || !sub(s + k - 1, s + k - 2 + j)) return -1;
                p = s + k - 2 + j;
                break;
            }
            case OP_JUMP:
                if (p + 1 != end) return -1;
                return 1;
            default: return -1;
            }
        }
        return p == end ? 0 : -1;
    }

    /// OP_INFO with its skip word at s; *next is where the block ends.
    bool info(int64_t s, int64_t end, int64_t *next) const noexcept {
        int64_t k;
        if (!skip(s, end, 0, &k)) return false;
        int64_t e = s + k;
        int64_t p = s + 1;
        if (end - p < 3) return false;
        uint32_t flags = code_[p], n;
        p += 3;
        if (flags >= 8 || ((flags & INFO_PREFIX) && (flags & INFO_CHARSET)) ||
            ((flags & INFO_LITERAL) && !(flags & INFO_PREFIX)))
            return false;
        if (flags & INFO_PREFIX) {
            if (end - p < 2) return false;
            n = code_[p];
            uint32_t prefixSkip = code_[p + 1];
            p += 2;
            if (n > (e > p ? e - p : 0)) return false;
            p += n;
            if (n > (e > p ? e - p : 0)) return false;
            // Entry i is how much of the prefix stays matched when the character after
            // its first i + 1 fails: less than i + 1, so that every miss in the search
            // falls back to a shorter match and the scan moves on. An entry of i + 1 or
            // more would compare the same text character again for ever.
            for (uint32_t i = 0; i < n; ++i)
                if (code_[p + i] > i) return false;
            p += n;
            if (p != e) return false;
            // The search resumes prefixSkip characters into the prefix at word 2 x skip
            // after the block: those words must be the prefix's own OP_CHAR instructions.
            if (prefixSkip > n || static_cast<uint64_t>(end - e) < 2 * static_cast<uint64_t>(prefixSkip)) return false;
            for (uint32_t i = 0; i < prefixSkip; ++i)
                if (code_[e + 2 * i] != OP_CHAR) return false;
        } else if (flags & INFO_CHARSET) {
            if (e - 1 < p || !validSet(code_, p, e - 1) || code_[e - 1] != OP_FAIL) return false;
        } else if (p != e) {
            return false;
        }
        *next = e;
        return true;
    }

    /// OP_ALTERNATE with the first alternative's skip word at p.
    bool alternatives(int64_t p, int64_t end, int64_t *next) noexcept {
        int64_t target = -1;
        for (;;) {
            int64_t k;
            if (!skip(p, end, 0, &k)) return false;
            if (k == 0) {
                ++p;
                break;
            }
            if (k < 3 || region(p + 1, p + k - 2) != 0 || code_[p + k - 2] != OP_JUMP) return false;
            int64_t j;
            if (!skip(p + k - 1, end, 0, &j)) return false;
            int64_t t = p + k - 1 + j;
            if (target >= 0 && t != target) return false;
            target = t;
            p += k;
        }
        if (target < 0 || p != target) return false;
        *next = target;
        return true;
    }
};

}  // namespace

int regex_validate_program(const uint32_t *code, Kv_ssize_t start, Kv_ssize_t end, Kv_ssize_t groups) noexcept {
    return Validator(code, groups).region(start, end);
}

bool regex_program_is_valid(const uint32_t *code, Kv_ssize_t size, Kv_ssize_t groups) noexcept {
    if (groups < 0 || groups > kMaxGroups || size <= 0 || code[size - 1] != OP_SUCCEED) return false;
    return regex_validate_program(code, 0, size - 1, groups) == 0;
}

}  // namespace kv::sre
