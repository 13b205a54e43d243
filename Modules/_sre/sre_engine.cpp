// Modules/_sre/sre_engine.cpp: the regular-expression engine: a backtracking matcher that keeps
// every point it may return to as a frame on an explicit stack inside the match state,
// the search driver that uses a program's information block to skip hopeless starts, and
// the repeat counter of the single-character repeats. One template over the character
// type gives the 1-, 2- and 4-byte instances.
//
// Frames refer to each other by byte offset, never by address: growing the stack may move
// it. Between a frame and its child the stack holds the saved data of the parent (a copy
// of the marks, a repeat's previous last_pos), pushed and popped strictly last in, first out.

#include <cctype>
#include <cstddef>
#include <cstring>

#include "internal/unicode_ctype.h"
#include "sre_internal.h"

namespace kv::sre {
namespace {

// Tells the parent frame which code to run when a child is popped. The order matters: push takes a
// kind from RESUME_ASSERT upwards as a sub-pattern whose OP_SUCCEED does not end the whole match,
// and clears is_top for it.
enum ResumeKind : uint32_t {
    RESUME_NONE = 0,
    RESUME_GREEDY_BODY_MIN = 1,
    RESUME_GREEDY_BODY_MORE = 2,
    RESUME_GREEDY_REST = 3,
    RESUME_LAZY_BODY_MIN = 4,
    RESUME_LAZY_REST = 5,
    RESUME_LAZY_BODY_MORE = 6,
    RESUME_REPEAT_OPEN = 7,
    RESUME_SINGLE_LITERAL = 8,
    RESUME_SINGLE = 9,
    RESUME_SINGLE_LAZY = 10,
    RESUME_ALTERNATIVE = 11,
    RESUME_ASSERT = 12,
    RESUME_ASSERT_NOT = 13,
    RESUME_POSSESSIVE_MIN = 14,
    RESUME_POSSESSIVE_MORE = 15,
    RESUME_ATOMIC = 16,
};

// One suspended call of the matcher. resume_code and resume_pos say where this frame goes on and
// are written when it pushes a child, whereas resume_kind belongs to the frame's parent, which
// reads it once this frame has been popped.
struct RegexFrame {
    int64_t iter_count;
    RegexRepeat *repeat_ref;
    uint32_t saved_char;
    int32_t saved_top_mark;
    int32_t saved_last_group;
    uint32_t marks_copied;       // a copy of the marks sits above this frame
    const uint32_t *resume_code;
    Kv_ssize_t resume_pos;
    Kv_ssize_t prev_pos;         // the possessive repeat's previous iteration start
    uint32_t is_top;
    uint32_t resume_kind;
    int64_t parent_offset;
};

// Rounded up to a multiple of 8, so that a frame pushed after another starts on an 8-byte
// boundary: 70 would give 72, and 72 stays 72.
constexpr Kv_ssize_t kFrameBytes = (sizeof(RegexFrame) + 7) & ~static_cast<size_t>(7);
// How many characters a scan for a prefix passes between two polls for signals.
constexpr Kv_ssize_t kScanChunk = 1 << 16;

// The subtraction is unsigned, so one comparison checks both ends: 'Q' (81) gives 16 and becomes
// 113, while '@' (64) wraps to a huge value and stays as it is.
inline uint32_t asciiLower(uint32_t c) noexcept { return c - 'A' < 26 ? c + 32 : c; }
// tolower is defined only for the values of an unsigned char (and EOF), so larger characters are
// returned unchanged instead of being passed to it.
inline uint32_t localeLower(uint32_t c) noexcept { return c < 256 ? static_cast<uint32_t>(tolower(static_cast<int>(c))) : c; }
inline uint32_t localeUpper(uint32_t c) noexcept { return c < 256 ? static_cast<uint32_t>(toupper(static_cast<int>(c))) : c; }
inline uint32_t uniLower(uint32_t c) noexcept { return _KvUnicode_ToLowercase(c); }
inline uint32_t uniUpper(uint32_t c) noexcept { return _KvUnicode_ToUppercase(c); }

// Setting bit 32 folds the capitals onto the small letters before the range test: 'Z' (90) becomes
// 122, which is 25 past 'a' and so still inside.
inline bool asciiWord(uint32_t c) noexcept {
    return c < 128 && (c == '_' || (c - '0' < 10) || ((c | 32) - 'a' < 26));
}
// Below 128 the whitespace is 9 to 13 and 28 to 32, each range tested by one unsigned subtraction.
inline bool uniSpace(uint32_t c) noexcept {
    return c < 128 ? (c - 9 < 5 || c - 28 < 5) : _KvUnicode_IsWhitespace(c) != 0;
}
inline bool alnum(uint32_t c) noexcept {
    return _KvUnicode_IsAlpha(c) || _KvUnicode_IsDecimalDigit(c) || _KvUnicode_IsDigit(c) || _KvUnicode_IsNumeric(c);
}
inline bool control(uint32_t c) noexcept { return c <= 31 || (c >= 127 && c <= 159); }
inline bool surrogate(uint32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }
inline bool privateUse(uint32_t c) noexcept {
    return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}
// Whitespace such as tab or U+0085 is a control character as well and is kept out here, while the
// plain space (32) stays in.
inline bool separator(uint32_t c) noexcept { return uniSpace(c) && !control(c); }
inline bool spaceSeparator(uint32_t c) noexcept { return separator(c) && c != 0x2028 && c != 0x2029; }
inline bool graph(uint32_t c) noexcept {
    return !uniSpace(c) && !control(c) && !surrogate(c) &&
           (_KvUnicode_IsPrintable(c) || privateUse(c) || _KvUnicode_HasCaseIgnorableFlag(c));
}
// What is left when the other classes have had their turn, so a change to one of those tests moves
// characters in or out of this one.
inline bool unclassified(uint32_t c) noexcept {
    return !_KvUnicode_IsPrintable(c) && !uniSpace(c) && !control(c) && !surrogate(c) && !privateUse(c) &&
           !_KvUnicode_HasCaseIgnorableFlag(c);
}

/// The even (positive) member of a category pair.
bool categoryBase(uint32_t code, uint32_t c) noexcept {
    // Only even codes arrive here, as regex_category_test clears the lowest bit and applies the
    // negation itself. It also answers 58 to 61 before calling, which is why they have no case.
    switch (code) {
    case 0: return c - '0' < 10;
    case 2: return c == 32 || c - 9 < 5;
    case 4: return asciiWord(c);
    case 6: return c == 10;
    case 8: return c == '_' || (c < 256 && isalnum(static_cast<int>(c)));
    case 10: return _KvUnicode_IsDecimalDigit(c);
    case 12: return uniSpace(c);
    case 14: return alnum(c) || c == '_';
    case 16: return _KvUnicode_IsLinebreak(c);
    case 18: return _KvUnicode_IsAlpha(c);
    case 20: return _KvUnicode_IsLowercase(c);
    case 22: return _KvUnicode_IsUppercase(c);
    case 24: return _KvUnicode_IsNumeric(c);
    case 26: return _KvUnicode_IsPrintable(c);
    case 28: return alnum(c);
    case 30: return _KvUnicode_IsXidStart(c);
    case 32: return _KvUnicode_IsXidContinue(c);
    case 34: return _KvUnicode_IsTitlecase(c);
    case 36: return _KvUnicode_HasCasedFlag(c);
    case 38: return _KvUnicode_HasCaseIgnorableFlag(c);
    case 40: return _KvUnicode_IsUppercase(c) && _KvUnicode_IsAlpha(c);
    case 42: return alnum(c) && !_KvUnicode_IsAlpha(c);
    case 44: return _KvUnicode_IsAlpha(c) && _KvUnicode_HasCaseIgnorableFlag(c);
    case 46: return alnum(c) && !_KvUnicode_IsAlpha(c) && _KvUnicode_IsXidStart(c);
    case 48:
        return alnum(c) && !_KvUnicode_IsAlpha(c) && !_KvUnicode_IsDecimalDigit(c) && !_KvUnicode_IsXidStart(c);
    case 50: return _KvUnicode_HasCaseIgnorableFlag(c) && !_KvUnicode_IsPrintable(c);
    case 52: return separator(c);
    case 54: return spaceSeparator(c);
    case 56: return !_KvUnicode_IsPrintable(c) && !separator(c);
    case 62: return c == 9 || spaceSeparator(c);
    case 64: return graph(c);
    case 66: return graph(c) || spaceSeparator(c);
    default: return false;
    }
}

// The 256 block numbers are packed four to a word, lowest byte first: i = 5 reads bits 8 to 15 of
// word 1.
inline uint32_t bigBitmapIndex(const uint32_t *index, uint32_t i) noexcept {
    return (index[i / 4] >> (8 * (i % 4))) & 0xFF;
}

// ---- frame stack ---------------------------------------------------------------------

/// Room for `bytes` more on the stack: 0, or kErrMemory with the whole buffer freed.
int64_t reserve(MatchState *st, Kv_ssize_t bytes) noexcept {
    // A quarter more than needed plus 1024 is taken, so that deep matches seldom reallocate: a
    // need of 4072 bytes gives 4072 + 1018 + 1024 = 6114. After a failure no offset into the stack
    // means anything, so callers must return at once without touching a frame.
    if (st->frame_stack_cap - st->frame_stack_used >= bytes) return 0;
    Kv_ssize_t n = st->frame_stack_used + bytes;
    Kv_ssize_t cap = n + n / 4 + 1024;
    void *grown = cap < 0 ? nullptr : KvMem_Realloc(st->frame_stack, static_cast<size_t>(cap));
    if (!grown) {
        KvMem_Free(st->frame_stack);
        st->frame_stack = nullptr;
        st->frame_stack_cap = st->frame_stack_used = 0;
        return kErrMemory;
    }
    st->frame_stack = static_cast<char *>(grown);
    st->frame_stack_cap = cap;
    return 0;
}

// The pointer holds only until the next reserve, which may move the buffer. Keep the offset and
// ask again after anything that pushes.
inline RegexFrame *frameAt(MatchState *st, int64_t offset) noexcept {
    return reinterpret_cast<RegexFrame *>(st->frame_stack + offset);
}

// A top of -1 means that no mark is set and gives 0 bytes; a top of 3 covers the four marks 0 to
// 3.
inline Kv_ssize_t marksBytes(int32_t top) noexcept { return static_cast<Kv_ssize_t>(top + 1) * sizeof(Kv_ssize_t); }

/// Pushes a copy of marks 0..top_mark (nothing when none is set).
int64_t pushMarks(MatchState *st) noexcept {
    // The size comes from the current top_mark, while restoreMarks and dropMarks take it from the
    // frame's saved_top_mark. The two agree only because saveMarks records the level just before
    // it pushes.
    Kv_ssize_t bytes = marksBytes(st->top_mark);
    if (bytes == 0) return 0;
    if (reserve(st, bytes) < 0) return kErrMemory;
    memcpy(st->frame_stack + st->frame_stack_used, st->marks, static_cast<size_t>(bytes));
    st->frame_stack_used += bytes;
    return 0;
}

/// Writes back the copy of marks 0..top (top being the saved mark level) from the stack
/// top; `pop` also takes it off.
void restoreMarks(MatchState *st, int32_t top, bool pop) noexcept {
    // Reads the bytes that end at the stack top, so whatever was pushed after the copy has to be
    // gone first.
    Kv_ssize_t bytes = marksBytes(top);
    if (bytes == 0) return;
    memcpy(st->marks, st->frame_stack + st->frame_stack_used - bytes, static_cast<size_t>(bytes));
    if (pop) st->frame_stack_used -= bytes;
}

inline void dropMarks(MatchState *st, int32_t top) noexcept { st->frame_stack_used -= marksBytes(top); }

int64_t pushPos(MatchState *st, Kv_ssize_t pos) noexcept {
    if (reserve(st, sizeof(Kv_ssize_t)) < 0) return kErrMemory;
    memcpy(st->frame_stack + st->frame_stack_used, &pos, sizeof pos);
    st->frame_stack_used += sizeof(Kv_ssize_t);
    return 0;
}

// A saved position lies above the copy of the marks pushed before it, so it must be popped before
// that copy is restored or dropped.
Kv_ssize_t popPos(MatchState *st) noexcept {
    Kv_ssize_t pos;
    st->frame_stack_used -= sizeof(Kv_ssize_t);
    memcpy(&pos, st->frame_stack + st->frame_stack_used, sizeof pos);
    return pos;
}

// Takes a record from the free list or the heap and links it at the head of the live list. The
// caller must set iter_count, head, last_pos and outer, since a reused record still holds its old
// values. The live list lets regex_state_release find the records that a match ended by an error
// never gave back.
RegexRepeat *repeatAlloc(MatchState *st) noexcept {
    RegexRepeat *r = st->repeat_free_list;
    if (r) {
        st->repeat_free_list = r->live_next;
    } else {
        r = static_cast<RegexRepeat *>(KvMem_Malloc(sizeof(RegexRepeat)));
        if (!r) return nullptr;
    }
    r->live_prev = nullptr;
    r->live_next = st->repeat_live_list;
    if (r->live_next) r->live_next->live_prev = r;
    st->repeat_live_list = r;
    return r;
}

// Unlinks the record from anywhere in the live list and keeps it for the next repeatAlloc. The
// free list is linked through live_next alone.
void repeatRelease(MatchState *st, RegexRepeat *r) noexcept {
    if (r->live_prev) r->live_prev->live_next = r->live_next;
    else st->repeat_live_list = r->live_next;
    if (r->live_next) r->live_next->live_prev = r->live_prev;
    r->live_prev = nullptr;
    r->live_next = st->repeat_free_list;
    st->repeat_free_list = r;
}

void freeRepeatList(RegexRepeat *r) noexcept {
    while (r) {
        RegexRepeat *next = r->live_next;
        KvMem_Free(r);
        r = next;
    }
}

// ---- the engine, once per character type ---------------------------------------------

template <typename CharT>
struct Engine {
    // A pattern character above 255 cannot occur in 1-byte text, nor one above 65535 in 2-byte
    // text. Without this test, callers would scan the whole text for it in vain.
    static bool fits(uint32_t c) noexcept { return sizeof(CharT) == 4 || c <= static_cast<uint32_t>(static_cast<CharT>(~0u)); }

    // Positions outside the text count as non-word, so a word that touches the start or the end of
    // the text has an edge there.
    static bool isWordAt(const CharT *text, Kv_ssize_t i, Kv_ssize_t end, uint32_t kind) noexcept {
        if (i < 0 || i >= end) return false;
        uint32_t c = text[i];
        if (kind == 0) return asciiWord(c);
        return regex_category_test(kind, c) != 0;
    }

    // Positions count from the start of the text, not from where the search began: AT_START fails
    // at position 3 even when the search starts there. The end anchors use text_end, which is the
    // clamped endpos.
    static bool atPosition(const MatchState *st, Kv_ssize_t pos, uint32_t code) noexcept {
        const CharT *text = static_cast<const CharT *>(st->text_begin);
        Kv_ssize_t end = st->text_end;
        bool edge;
        uint32_t kind;
        switch (code) {
        case AT_START:
        case AT_TEXT_START: return pos == 0;
        case AT_LINE_START: return pos == 0 || (pos - 1 < end && text[pos - 1] == '\n');
        // Holds at the very end and also just before a final newline: in "ab\n", with end 3, both
        // 2 and 3 pass.
        case AT_END: return pos == end || (pos + 1 == end && text[pos] == '\n');
        case AT_LINE_END: return pos == end || (pos >= 0 && pos < end && text[pos] == '\n');
        case AT_TEXT_END: return pos == end;
        case AT_WORD_EDGE:
        case AT_NOT_WORD_EDGE: kind = 0; break;
        case AT_LOCALE_WORD_EDGE:
        case AT_LOCALE_NOT_WORD_EDGE: kind = CAT_LOCALE_WORD; break;
        case AT_UNI_WORD_EDGE:
        case AT_UNI_NOT_WORD_EDGE: kind = CAT_UNI_WORD; break;
        default: return false;
        }
        // An edge lies where exactly one of the two neighbours is a word character. In an empty
        // text neither is, so the plain edge codes fail and their NOT forms hold.
        edge = isWordAt(text, pos, end, kind) != isWordAt(text, pos - 1, end, kind);
        bool wantEdge = code == AT_WORD_EDGE || code == AT_LOCALE_WORD_EDGE || code == AT_UNI_WORD_EDGE;
        return edge == wantEdge;
    }

    /// The end of the run from p, before `end`, of characters the single-character item
    /// matches (one that fits the width when the item names a character).
    static Kv_ssize_t run(const CharT *text, const uint32_t *item, Kv_ssize_t p, Kv_ssize_t end) noexcept {
        uint32_t x = item[1];
        switch (item[0]) {
        case OP_ANY_NOT_NL:
            while (p < end && text[p] != '\n') ++p;
            break;
        case OP_CATEGORY:
            while (p < end && regex_category_test(x, text[p])) ++p;
            break;
        // item[1] is the set's skip word, so the set's own instructions begin at item + 2.
        case OP_IN_SET:
            while (p < end && regex_set_contains(item + 2, text[p])) ++p;
            break;
        case OP_CHAR:
            while (p < end && text[p] == x) ++p;
            break;
        case OP_NOT_CHAR:
            while (p < end && text[p] != x) ++p;
            break;
        case OP_CHAR_ASCII_NOCASE:
            while (p < end && asciiLower(text[p]) == x) ++p;
            break;
        case OP_NOT_CHAR_ASCII_NOCASE:
            while (p < end && asciiLower(text[p]) != x) ++p;
            break;
        case OP_CHAR_LOCALE_NOCASE:
            while (p < end && localeCharIs(text[p], x)) ++p;
            break;
        case OP_NOT_CHAR_LOCALE_NOCASE:
            while (p < end && !localeCharIs(text[p], x)) ++p;
            break;
        case OP_CHAR_UNI_NOCASE:
            while (p < end && uniLower(text[p]) == x) ++p;
            break;
        case OP_NOT_CHAR_UNI_NOCASE:
            while (p < end && uniLower(text[p]) != x) ++p;
            break;
        default: break;
        }
        return p;
    }

    // Counts how many characters from the cursor the item matches in a row, at most `limit`, or
    // returns a negative error. The cursor may have moved afterwards, since items run through the
    // matcher change it, so callers work from the returned count and set the cursor again.
    static int64_t count(MatchState *st, const uint32_t *item, uint32_t limit) noexcept {
        const CharT *text = static_cast<const CharT *>(st->text_begin);
        Kv_ssize_t start = st->cursor;
        Kv_ssize_t end = st->text_end;
        if (start >= end) return 0;
        // Shortening `end` enforces the limit for every branch below: start 10, end 100 and limit
        // 5 give an end of 15.
        if (limit != kMaxRepeat && static_cast<Kv_ssize_t>(limit) < end - start) end = start + limit;
        Kv_ssize_t p = start;
        uint32_t x = item[1];
        switch (item[0]) {
        case OP_ANY: return end - start;
        case OP_CHAR:
            if (!fits(x)) return 0;
            break;
        case OP_NOT_CHAR:
            // A character too wide for this text differs from every character in it, so the whole
            // stretch matches.
            if (!fits(x)) return end - start;
            break;
        case OP_ANY_NOT_NL:
        case OP_CATEGORY:
        case OP_IN_SET:
        case OP_CHAR_ASCII_NOCASE:
        case OP_NOT_CHAR_ASCII_NOCASE:
        case OP_CHAR_LOCALE_NOCASE:
        case OP_NOT_CHAR_LOCALE_NOCASE:
        case OP_CHAR_UNI_NOCASE:
        case OP_NOT_CHAR_UNI_NOCASE: break;
        default:
            // Any other item runs through the matcher. An item that succeeds without
            // consuming would never reach `end`, so a step that does not advance ends the count.
            while (p < end) {
                st->cursor = p;
                // The nested call puts its frames above those of the running match and takes them
                // off again when it returns 0 or 1, but it may have moved the stack.
                int64_t r = match(st, item, 0);
                if (r < 0) return r;
                if (r == 0 || st->cursor <= p) break;
                p = st->cursor;
            }
            st->cursor = p;
            return p - start;
        }
        // The matcher counts a repeat as one instruction: a count through a long text runs
        // in chunks, with pending signals handled between them.
        for (;;) {
            // With 150000 characters to go the chunks stop at 65536, 131072 and 150000, and
            // signals are polled after the first two.
            Kv_ssize_t stop = end - p > kScanChunk ? p + kScanChunk : end;
            p = run(text, item, p, stop);
            // Stopping short of `stop` means that a character did not match. Only a full chunk
            // with text still left goes round again.
            if (p < stop || p == end) return p - start;
            if (KvErr_CheckSignals() != 0) return kErrInterrupted;
        }
    }

    // The pattern's character is not folded beforehand, so both cases of the text's character are
    // tried: 'k' in the text meets 'K' in the pattern through localeUpper.
    static bool localeCharIs(uint32_t c, uint32_t x) noexcept {
        return c == x || localeLower(c) == x || localeUpper(c) == x;
    }

    /// The marks of group operand g if the group has matched: start and end in *s, *e.
    static bool groupMatched(const MatchState *st, uint32_t g, Kv_ssize_t *s, Kv_ssize_t *e) noexcept {
        // Marks above top_mark may hold values from abandoned branches and must not be read. Group
        // 1 owns marks 2 and 3, so it needs a top_mark of at least 3.
        if (2 * static_cast<int64_t>(g) >= st->top_mark) return false;
        *s = st->marks[2 * g];
        *e = st->marks[2 * g + 1];
        // While a group is being matched again, its start is new and its end still dates from the
        // previous pass. An end before the start therefore counts as not matched.
        return *s >= 0 && *e >= 0 && *e >= *s;
    }

    static uint32_t fold(uint32_t op, uint32_t c) noexcept {
        switch (op) {
        case OP_BACKREF_ASCII_NOCASE: return asciiLower(c);
        case OP_BACKREF_LOCALE_NOCASE: return localeLower(c);
        case OP_BACKREF_UNI_NOCASE: return uniLower(c);
        default: return c;
        }
    }

    static int64_t match(MatchState *st, const uint32_t *pattern, int toplevel) noexcept;
    static int64_t search(MatchState *st, const uint32_t *pattern) noexcept;
    /// The first position from ptr before end holding x, or end; -1 when a signal handler
    /// raised, which it is given the chance to between chunks of the text.
    static Kv_ssize_t find(const CharT *text, Kv_ssize_t ptr, Kv_ssize_t end, uint32_t x) noexcept;
};

// Runs a program from the cursor and returns 1 with the cursor at the end of the match, 0, or a
// negative error. A nested attempt is a push followed by a jump to `entrance`, and its return is
// the code at `leave`, so nesting uses the explicit stack and not the C++ one. An error returns at
// once, leaving frames and repeat records in the state for regex_state_reset and
// regex_state_release.
template <typename CharT>
int64_t Engine<CharT>::match(MatchState *st, const uint32_t *pattern, int toplevel) noexcept {
    const CharT *text = static_cast<const CharT *>(st->text_begin);
    const Kv_ssize_t end = st->text_end;
    // Carried over from one call to the next through step_count, so that the many short matches of
    // a search still reach the poll at every 4096th step.
    uint32_t steps = static_cast<uint32_t>(st->step_count);
    int64_t ret = 0;
    int64_t here;                 // offset of the running frame
    int64_t child;                // offset of the frame just popped
    uint32_t kind;                // resume kind of the frame just popped
    const uint32_t *pc = pattern;
    Kv_ssize_t pos = st->cursor;
    RegexRepeat *rep;
    int64_t n;
    uint32_t op;
    uint32_t c;
    Kv_ssize_t s, e;

    // The running frame; re-read after every push, which may move the stack.
    auto F = [&]() noexcept { return frameAt(st, here); };
    // Saves where this frame continues and starts a child at `code` from the cursor.
    auto push = [&](uint32_t childKind, const uint32_t *code) noexcept -> bool {
        // Saved before reserve, while pc and pos still belong to the parent; from here on the
        // lambda turns them into the child's.
        F()->resume_code = pc;
        F()->resume_pos = pos;
        uint32_t top = F()->is_top;
        if (reserve(st, kFrameBytes) < 0) return false;
        int64_t at = st->frame_stack_used;
        st->frame_stack_used += kFrameBytes;
        RegexFrame *f = frameAt(st, at);
        f->resume_kind = childKind;
        f->parent_offset = here;
        // Inside an assertion, an atomic group or a possessive body, OP_SUCCEED ends only that
        // part. Keeping is_top there would apply the require_full and require_advance tests at the
        // wrong place.
        f->is_top = childKind >= RESUME_ASSERT ? 0 : top;
        f->marks_copied = 0;
        here = at;
        pc = code;
        // The child starts from st->cursor, not from the parent's pos, so the cursor must be right
        // before every push.
        pos = st->cursor;
        return true;
    };
    auto saveLevel = [&]() noexcept {
        F()->saved_top_mark = st->top_mark;
        F()->saved_last_group = st->last_group;
    };
    // Lowering top_mark is enough to make the marks set since then count as unset. Marks at or
    // below the level can have been overwritten by another pass of a repeat's body, which is why
    // saveMarks also takes a copy while a repeat is open.
    auto restoreLevel = [&]() noexcept {
        st->top_mark = F()->saved_top_mark;
        st->last_group = F()->saved_last_group;
    };
    // Saves the mark level, and the marks themselves when `copy`.
    auto saveMarks = [&](bool copy) noexcept -> bool {
        saveLevel();
        F()->marks_copied = copy ? 1 : 0;
        return !copy || pushMarks(st) == 0;
    };
    // With `pop` false the copy stays on the stack, so that the next alternative or the next
    // shorter repeat can be undone from it again.
    auto restoreAll = [&](bool pop) noexcept {
        if (F()->marks_copied) restoreMarks(st, F()->saved_top_mark, pop);
        if (pop) F()->marks_copied = 0;
        restoreLevel();
    };
    auto dropCopy = [&]() noexcept {
        if (F()->marks_copied) dropMarks(st, F()->saved_top_mark);
        F()->marks_copied = 0;
    };

    if (reserve(st, kFrameBytes) < 0) return kErrMemory;
    here = st->frame_stack_used;
    st->frame_stack_used += kFrameBytes;
    F()->resume_kind = RESUME_NONE;
    // A negative parent marks the frame at which this call returns. It need not be at offset 0,
    // because a call made by count starts above the frames of the outer match.
    F()->parent_offset = -1;
    F()->is_top = toplevel ? 1 : 0;
    F()->marks_copied = 0;

entrance:
    if (pc[0] == OP_INFO) {
        // pc[3] is the least number of characters the program needs; with 5 needed and 4 left it
        // fails without running an instruction.
        if (pc[3] != 0 && end - pos < static_cast<Kv_ssize_t>(pc[3])) goto fail;
        pc += pc[1] + 1;
    }
loop:
    for (;;) {
        if ((++steps & 0xFFF) == 0 && KvErr_CheckSignals() != 0) return kErrInterrupted;
        op = *pc++;
        switch (op) {
        case OP_FAIL: goto fail;
        case OP_SUCCEED:
            // Failing here instead of ending the match sends the matcher back for another way:
            // a|ab, required to cover all of "ab", reaches this point at position 1, fails, and
            // then succeeds at 2 by the second branch.
            if (F()->is_top && ((st->require_full && pos != end) || (st->require_advance && pos == st->match_start)))
                goto fail;
            st->cursor = pos;
            goto succeed;
        case OP_ANY_NOT_NL:
            if (pos >= end || text[pos] == '\n') goto fail;
            ++pos;
            break;
        case OP_ANY:
            if (pos >= end) goto fail;
            ++pos;
            break;
        case OP_AT:
            if (!atPosition(st, pos, *pc)) goto fail;
            ++pc;
            break;
        case OP_CATEGORY:
            if (pos >= end || !regex_category_test(*pc, text[pos])) goto fail;
            ++pc;
            ++pos;
            break;
        case OP_CHAR:
        case OP_NOT_CHAR:
        case OP_CHAR_ASCII_NOCASE:
        case OP_NOT_CHAR_ASCII_NOCASE:
        case OP_CHAR_UNI_NOCASE:
        case OP_NOT_CHAR_UNI_NOCASE:
        case OP_CHAR_LOCALE_NOCASE:
        case OP_NOT_CHAR_LOCALE_NOCASE: {
            if (pos >= end) goto fail;
            c = text[pos];
            bool same;
            // For the ASCII and Unicode forms only the text's character is folded, so the operand
            // must already be in lower case: an operand 'K' would never equal the folded 'k'.
            if (op == OP_CHAR || op == OP_NOT_CHAR) same = c == *pc;
            else if (op == OP_CHAR_ASCII_NOCASE || op == OP_NOT_CHAR_ASCII_NOCASE) same = asciiLower(c) == *pc;
            else if (op == OP_CHAR_UNI_NOCASE || op == OP_NOT_CHAR_UNI_NOCASE) same = uniLower(c) == *pc;
            else same = localeCharIs(c, *pc);
            bool wanted = op == OP_CHAR || op == OP_CHAR_ASCII_NOCASE || op == OP_CHAR_UNI_NOCASE ||
                          op == OP_CHAR_LOCALE_NOCASE;
            if (same != wanted) goto fail;
            ++pc;
            ++pos;
            break;
        }
        case OP_IN_SET:
        case OP_IN_SET_ASCII_NOCASE:
        case OP_IN_SET_UNI_NOCASE:
        case OP_IN_SET_LOCALE_NOCASE: {
            if (pos >= end) goto fail;
            c = text[pos];
            int in;
            if (op == OP_IN_SET) in = regex_set_contains(pc + 1, c);
            else if (op == OP_IN_SET_ASCII_NOCASE) in = regex_set_contains(pc + 1, asciiLower(c));
            else if (op == OP_IN_SET_UNI_NOCASE) in = regex_set_contains(pc + 1, uniLower(c));
            else in = regex_set_contains_locale_nocase(pc + 1, c);
            if (!in) goto fail;
            // A skip counts from the skip word itself: at index 10 with the value 4 it leads to
            // index 14.
            pc += pc[0];
            ++pos;
            break;
        }
        case OP_JUMP:
        case OP_INFO: pc += pc[0]; break;
        case OP_MARK: {
            uint32_t m = *pc++;
            int32_t mi = static_cast<int32_t>(m);
            // Odd marks close a group: mark 3 gives 3 / 2 + 1 = 2, the group's number counted from
            // 1.
            if (m & 1) st->last_group = mi / 2 + 1;
            if (mi > st->top_mark) {
                // Groups passed over must read as unset, but their slots may hold leftovers of a
                // failed branch. Going from a top_mark of 1 to mark 4 writes -1 into marks 2 and
                // 3.
                for (int32_t j = st->top_mark + 1; j < mi; ++j) st->marks[j] = -1;
                st->top_mark = mi;
            }
            st->marks[m] = pos;
            break;
        }
        case OP_BACKREF:
        case OP_BACKREF_ASCII_NOCASE:
        case OP_BACKREF_LOCALE_NOCASE:
        case OP_BACKREF_UNI_NOCASE:
            if (!groupMatched(st, *pc, &s, &e)) goto fail;
            // An empty group matches at once, even where no text is left to compare.
            if (e > s && end - pos < e - s) goto fail;
            // A group may be as long as the text: pending signals are handled on the way.
            for (Kv_ssize_t done = 1; s < e; ++s, ++pos, ++done) {
                if (fold(op, text[s]) != fold(op, text[pos])) goto fail;
                if (done % kScanChunk == 0 && KvErr_CheckSignals() != 0) return kErrInterrupted;
            }
            ++pc;
            break;
        case OP_IF_GROUP:
            // Both ways count from the group operand: past the two operands when the group has
            // matched, else by the skip in pc[1].
            if (groupMatched(st, pc[0], &s, &e)) pc += 2;
            else pc += pc[1];
            break;

        case OP_ALTERNATE:
            if (!saveMarks(st->open_repeats != 0)) return kErrMemory;
            goto alternative;
        case OP_REPEAT:
            rep = repeatAlloc(st);
            if (!rep) return kErrMemory;
            // The tail instruction adds one on arrival, so starting at -1 makes its first visit
            // count zero finished iterations. A last_pos of -1 equals no real position, so the
            // first iteration is never taken for an empty one.
            rep->iter_count = -1;
            rep->head = pc;
            rep->last_pos = -1;
            rep->outer = st->active_repeat;
            st->active_repeat = rep;
            st->open_repeats++;
            st->cursor = pos;
            F()->repeat_ref = rep;
            // Starts at the tail, not the body, so that the minimum is checked before the first
            // iteration and a repeat that allows zero iterations can go straight on. pc[1] and
            // pc[2] are the bounds and the body begins at pc + 3.
            if (!push(RESUME_REPEAT_OPEN, pc + pc[0])) return kErrMemory;
            goto entrance;
        case OP_REPEAT_TAIL_GREEDY:
        case OP_REPEAT_TAIL_LAZY:
            rep = st->active_repeat;
            if (!rep) return kErrNoRepeat;
            st->cursor = pos;
            F()->repeat_ref = rep;
            // n is the number of iterations finished so far. The frame keeps its own copy, because
            // deeper frames change the record and this one has to put the old count back on
            // failure.
            F()->iter_count = n = rep->iter_count + 1;
            if (n < rep->head[1]) {
                rep->iter_count = n;
                if (!push(op == OP_REPEAT_TAIL_GREEDY ? RESUME_GREEDY_BODY_MIN : RESUME_LAZY_BODY_MIN, rep->head + 3))
                    return kErrMemory;
                goto entrance;
            }
            if (op == OP_REPEAT_TAIL_LAZY) goto lazyRest;
            // An iteration that ended where it began would repeat for ever, so the body is tried
            // again only after progress, whatever the maximum allows.
            if ((n < rep->head[2] || rep->head[2] == kMaxRepeat) && pos != rep->last_pos) {
                rep->iter_count = n;
                // The marks go first and the old last_pos above them; RESUME_GREEDY_BODY_MORE
                // takes them off in the reverse order.
                if (!saveMarks(true) || pushPos(st, rep->last_pos) < 0) return kErrMemory;
                rep->last_pos = pos;
                if (!push(RESUME_GREEDY_BODY_MORE, rep->head + 3)) return kErrMemory;
                goto entrance;
            }
            goto greedyRest;
        case OP_REPEAT_SINGLE:
        case OP_REPEAT_SINGLE_POSSESSIVE:
            if (end - pos < static_cast<Kv_ssize_t>(pc[1])) goto fail;
            st->cursor = pos;
            n = count(st, pc + 3, pc[2]);
            if (n < 0) return n;
            if (n < pc[1]) goto fail;
            pos += n;
            // When nothing but OP_SUCCEED follows and the text is used up, the longest run is
            // already the answer and needs no child frame. Only an empty match where the caller
            // demands progress is kept from this short cut.
            if (pc[pc[0]] == OP_SUCCEED && pos == end &&
                !(F()->is_top && st->require_advance && pos == st->match_start)) {
                st->cursor = pos;
                goto succeed;
            }
            // Goes on without leaving a way back, so a later failure cannot make the run shorter.
            if (op == OP_REPEAT_SINGLE_POSSESSIVE) {
                pc += pc[0];
                break;
            }
            if (!saveMarks(st->open_repeats != 0)) return kErrMemory;
            F()->iter_count = n;
            if (pc[pc[0]] == OP_CHAR) {
                F()->saved_char = pc[pc[0] + 1];
                goto singleLiteral;
            }
            goto singleAny;
        case OP_REPEAT_SINGLE_LAZY:
            if (end - pos < static_cast<Kv_ssize_t>(pc[1])) goto fail;
            st->cursor = pos;
            n = 0;
            if (pc[1] != 0) {
                n = count(st, pc + 3, pc[1]);
                if (n < 0) return n;
                if (n < pc[1]) goto fail;
                pos += n;
            }
            // Here the run may stop before the end of the text, so require_full has to be tested
            // as well, unlike in the greedy short cut.
            if (pc[pc[0]] == OP_SUCCEED &&
                !(F()->is_top && ((st->require_full && pos != end) || (st->require_advance && pos == st->match_start)))) {
                st->cursor = pos;
                goto succeed;
            }
            if (!saveMarks(st->open_repeats != 0)) return kErrMemory;
            F()->iter_count = n;
            goto singleLazy;
        case OP_REPEAT_POSSESSIVE:
            // No repeat record is made: the count lives in the frame. Raising open_repeats still
            // makes the instructions inside the body save copies of the marks.
            st->open_repeats++;
            st->cursor = pos;
            F()->iter_count = 0;
            goto possessiveMin;
        case OP_ATOMIC:
            st->cursor = pos;
            if (!push(RESUME_ATOMIC, pc + 1)) return kErrMemory;
            goto entrance;
        case OP_ASSERT:
            if (pos < static_cast<Kv_ssize_t>(pc[1])) goto fail;
            // pc[1] is how far back the body starts, 0 for a look ahead. With pos 5 and a width of
            // 2 the body runs from 3.
            st->cursor = pos - pc[1];
            if (!push(RESUME_ASSERT, pc + 2)) return kErrMemory;
            goto entrance;
        case OP_ASSERT_NOT:
            // With too few characters before pos the body cannot match, so the negative assertion
            // holds and the program goes on behind it.
            if (pos < static_cast<Kv_ssize_t>(pc[1])) {
                pc += pc[0];
                break;
            }
            st->cursor = pos - pc[1];
            if (!saveMarks(st->open_repeats != 0)) return kErrMemory;
            if (!push(RESUME_ASSERT_NOT, pc + 2)) return kErrMemory;
            goto entrance;
        default: return kErrIllegalOpcode;
        }
    }

    // ---- instructions that continue after a child -----------------------------------

alternative:
    // pc: the skip word of the next alternative.
    while (pc[0] != 0) {
        // A branch that begins with a literal or a set is ruled out by looking at one character,
        // which saves a frame. A skip word of 0 ends the list.
        if (pc[1] == OP_CHAR && (pos >= end || text[pos] != pc[2])) {
            pc += pc[0];
            continue;
        }
        if (pc[1] == OP_IN_SET && (pos >= end || !regex_set_contains(pc + 3, text[pos]))) {
            pc += pc[0];
            continue;
        }
        st->cursor = pos;
        if (!push(RESUME_ALTERNATIVE, pc + 1)) return kErrMemory;
        goto entrance;
    resumeAlternative:
        if (ret) goto succeed;
        // Takes back the groups the failed branch had set, since the next branch must not see
        // them, and keeps the copy for the branches after it.
        restoreAll(false);
        pc += pc[0];
    }
    dropCopy();
    goto fail;

greedyRest:
    rep = F()->repeat_ref;
    // What follows the repeat belongs to the enclosing one, so a tail instruction met there must
    // find the outer record. RESUME_GREEDY_REST makes this record active again when the attempt
    // returns.
    st->active_repeat = rep->outer;
    st->open_repeats--;
    if (!push(RESUME_GREEDY_REST, pc)) return kErrMemory;
    goto entrance;

lazyRest:
    rep = F()->repeat_ref;
    st->active_repeat = rep->outer;
    st->open_repeats--;
    // Comes after open_repeats has been lowered, so a copy is made only when an outer repeat is
    // open.
    if (!saveMarks(st->open_repeats != 0)) return kErrMemory;
    if (!push(RESUME_LAZY_REST, pc)) return kErrMemory;
    goto entrance;

singleLiteral:
    // The frame's iter_count is n, pos the position after n items; back off to a position
    // holding the literal that the continuation starts with.
    n = F()->iter_count;
    c = F()->saved_char;
    // As long as the count before it, so it handles pending signals as the count does.
    for (Kv_ssize_t back = 1; n >= pc[1] && (pos >= end || text[pos] != c); ++back) {
        if (back % kScanChunk == 0 && KvErr_CheckSignals() != 0) return kErrInterrupted;
        --pos;
        --n;
    }
    if (n < pc[1]) {
        dropCopy();
        goto fail;
    }
    F()->iter_count = n;
    st->cursor = pos;
    if (!push(RESUME_SINGLE_LITERAL, pc + pc[0])) return kErrMemory;
    goto entrance;

singleAny:
    if (F()->iter_count < pc[1]) {
        dropCopy();
        goto fail;
    }
    st->cursor = pos;
    if (!push(RESUME_SINGLE, pc + pc[0])) return kErrMemory;
    goto entrance;

singleLazy:
    // The rest is tried after the minimum, then after each further item: x{1,3}? tries 1, 2 and 3
    // items, and a count of 4 ends here.
    if (pc[2] != kMaxRepeat && F()->iter_count > pc[2]) {
        dropCopy();
        goto fail;
    }
    st->cursor = pos;
    if (!push(RESUME_SINGLE_LAZY, pc + pc[0])) return kErrMemory;
    goto entrance;

possessiveMin:
    // Each iteration starts at the cursor where the last one ended. pos stays at the start of the
    // whole repeat, for the way back should the minimum not be reached.
    if (F()->iter_count < pc[1]) {
        if (!push(RESUME_POSSESSIVE_MIN, pc + 3)) return kErrMemory;
        goto entrance;
    }
    F()->prev_pos = -1;
possessiveMore:
    // Goes on until the maximum, a failed iteration or one that consumed nothing. The -1 in
    // prev_pos lets the first optional iteration through.
    if ((F()->iter_count < pc[2] || pc[2] == kMaxRepeat) && st->cursor != F()->prev_pos) {
        if (!saveMarks(true)) return kErrMemory;
        F()->prev_pos = st->cursor;
        if (!push(RESUME_POSSESSIVE_MORE, pc + 3)) return kErrMemory;
        goto entrance;
    }
    st->open_repeats--;
    pos = st->cursor;
    // Lands one word beyond the place the skip leads to, unlike the other skips here; the exit
    // after a failed iteration does the same.
    pc += pc[0] + 1;
    goto loop;

fail:
    ret = 0;
    goto leave;
succeed:
    ret = 1;
leave:
    // Pop the running frame; its parent continues according to the popped frame's kind.
    kind = F()->resume_kind;
    child = here;
    here = F()->parent_offset;
    // Cutting the stack at the popped frame's own offset also removes anything it still had above
    // it, such as a copy of marks. The parent's saved data is then at the top, where its resume
    // code expects it.
    st->frame_stack_used = child;
    if (here < 0) {
        st->step_count = static_cast<int32_t>(steps);
        return ret;
    }
    pc = F()->resume_code;
    pos = F()->resume_pos;
    switch (kind) {
    case RESUME_ALTERNATIVE: goto resumeAlternative;
    // Reached on success and on failure alike. By now each attempt at the rest has made the record
    // active again, so closing it hands control back to the outer repeat.
    case RESUME_REPEAT_OPEN:
        rep = F()->repeat_ref;
        st->active_repeat = rep->outer;
        st->open_repeats--;
        repeatRelease(st, rep);
        goto leave_with_ret;
    case RESUME_GREEDY_BODY_MIN:
    case RESUME_LAZY_BODY_MIN:
        if (ret) goto succeed;
        // Puts back the count found on arrival, n - 1, so that an earlier iteration, when it tries
        // another way, reaches the tail with the right number.
        F()->repeat_ref->iter_count = F()->iter_count - 1;
        st->cursor = pos;
        goto fail;
    case RESUME_GREEDY_BODY_MORE:
        rep = F()->repeat_ref;
        rep->last_pos = popPos(st);
        if (ret) {
            dropCopy();
            goto succeed;
        }
        // Undoes the failed extra iteration completely before the rest is tried with the n
        // iterations that did succeed.
        restoreAll(true);
        rep->iter_count = F()->iter_count - 1;
        st->cursor = pos;
        goto greedyRest;
    case RESUME_GREEDY_REST:
        st->active_repeat = F()->repeat_ref;
        st->open_repeats++;
        if (ret) goto succeed;
        st->cursor = pos;
        goto fail;
    case RESUME_LAZY_REST:
        rep = F()->repeat_ref;
        st->active_repeat = rep;
        st->open_repeats++;
        if (ret) {
            dropCopy();
            goto succeed;
        }
        restoreAll(true);
        st->cursor = pos;
        n = F()->iter_count;
        // The rest has failed, so one more iteration is the only way on. There is none at the
        // maximum, nor when the last iteration consumed nothing, as the next would start at the
        // same place.
        if ((rep->head[2] != kMaxRepeat && n >= rep->head[2]) || pos == rep->last_pos) goto fail;
        rep->iter_count = n;
        if (pushPos(st, rep->last_pos) < 0) return kErrMemory;
        rep->last_pos = pos;
        if (!push(RESUME_LAZY_BODY_MORE, rep->head + 3)) return kErrMemory;
        goto entrance;
    case RESUME_LAZY_BODY_MORE:
        rep = F()->repeat_ref;
        rep->last_pos = popPos(st);
        if (ret) goto succeed;
        rep->iter_count = F()->iter_count - 1;
        st->cursor = pos;
        goto fail;
    case RESUME_SINGLE_LITERAL:
    case RESUME_SINGLE:
        if (ret) goto succeed;
        restoreAll(false);
        // Gives one character back and tries the rest again, down to the minimum.
        --pos;
        F()->iter_count--;
        if (kind == RESUME_SINGLE_LITERAL) goto singleLiteral;
        goto singleAny;
    case RESUME_SINGLE_LAZY:
        if (ret) goto succeed;
        restoreAll(false);
        st->cursor = pos;
        // Takes exactly one more item. When the character does not match, no longer run is
        // possible either, and the repeat fails.
        n = count(st, pc + 3, 1);
        if (n < 0) return n;
        if (n == 0) {
            dropCopy();
            goto fail;
        }
        pos += n;
        F()->iter_count += n;
        goto singleLazy;
    case RESUME_ASSERT:
        if (!ret) goto fail;
        // pos still comes from this frame and the child's cursor is ignored, so the assertion
        // consumes nothing. The groups it set remain.
        pc += pc[0];
        goto loop;
    case RESUME_ASSERT_NOT:
        if (ret) {
            dropCopy();
            goto fail;
        }
        // The body failed, so the assertion holds, but groups set on the way must not stay
        // visible.
        restoreAll(true);
        pc += pc[0];
        goto loop;
    case RESUME_POSSESSIVE_MIN:
        if (!ret) {
            st->open_repeats--;
            st->cursor = pos;
            goto fail;
        }
        F()->iter_count++;
        goto possessiveMin;
    case RESUME_POSSESSIVE_MORE:
        if (ret) {
            dropCopy();
            F()->iter_count++;
            goto possessiveMore;
        }
        restoreAll(true);
        // The last good iteration ended at prev_pos. The failed one is dropped and the program
        // goes on from there, and no fewer iterations are ever tried.
        st->cursor = F()->prev_pos;
        st->open_repeats--;
        pos = st->cursor;
        pc += pc[0] + 1;
        goto loop;
    case RESUME_ATOMIC:
        if (!ret) {
            st->cursor = pos;
            goto fail;
        }
        // The body's frames have been popped by now, so only its end position is left and none of
        // its other ways can be tried later.
        pos = st->cursor;
        pc += pc[0];
        goto loop;
    default: return kErrIllegalOpcode;
    }

leave_with_ret:
    if (ret) goto succeed;
    goto fail;

}

template <typename CharT>
Kv_ssize_t Engine<CharT>::find(const CharT *text, Kv_ssize_t ptr, Kv_ssize_t end, uint32_t x) noexcept {
    while (ptr < end) {
        Kv_ssize_t stop = end - ptr > kScanChunk ? ptr + kScanChunk : end;
        while (ptr < stop && text[ptr] != x) ++ptr;
        if (ptr < stop) return ptr;
        if (ptr < end && KvErr_CheckSignals() != 0) return -1;
    }
    return end;
}

// Tries start positions from match_start on and returns 1 with match_start and cursor around the
// match, 0, or a negative error. It takes the narrowest scan the information block allows: a
// one-character prefix, a longer prefix with its overlap table, a set of first characters, or else
// every position in turn.
template <typename CharT>
int64_t Engine<CharT>::search(MatchState *st, const uint32_t *pattern) noexcept {
    const CharT *text = static_cast<const CharT *>(st->text_begin);
    Kv_ssize_t ptr = st->match_start;
    const Kv_ssize_t end = st->text_end;
    if (ptr > end) return 0;
    // After an empty match the caller demands progress: no match may then be empty and
    // start where the previous one ended. The matcher checks that only at the top level,
    // where the general scan runs its first position; the prefix and set scans run it
    // below, so a candidate of theirs starting at that position runs at the top level too,
    // and a literal candidate, which needs no matcher, is checked here.
    const Kv_ssize_t from = ptr;
    const bool advance = st->require_advance != 0;
    Kv_ssize_t lastStart = end;
    uint32_t flags = 0;
    uint32_t prefixLen = 0, prefixSkip = 0;
    const uint32_t *prefix = nullptr, *overlap = nullptr, *charset = nullptr;
    uint32_t scanned = 0;
    int64_t r;

    // The matcher from the cursor on the program at `code` for a candidate starting at
    // match_start; a candidate where the previous empty match ended must not be empty.
    auto attempt = [&](const uint32_t *code) noexcept -> int64_t {
        bool again = advance && st->match_start == from;
        st->require_advance = again ? 1 : 0;
        int64_t result = match(st, code, again ? 1 : 0);
        st->require_advance = 0;
        return result;
    };
    // A literal needs no matcher; its match is empty only with a prefix skip of 0.
    auto literalTaken = [&]() noexcept { return !(advance && st->match_start == from && st->cursor == from); };
    // The set and overlap scans poll for signals every 4096 characters (find, between its
    // chunks), as the matcher does every 4096 instructions, so that an interrupt ends a
    // search through a long text soon.
    auto interrupted = [&]() noexcept { return (++scanned & 0xFFF) == 0 && KvErr_CheckSignals() != 0; };

    if (pattern[0] == OP_INFO) {
        flags = pattern[2];
        uint32_t min = pattern[3];
        if (min != 0) {
            if (end - ptr < static_cast<Kv_ssize_t>(min)) return 0;
            if (min > 1) {
                // With end 10 and a least width of 3 this gives 8, so the general scan leaves out
                // starts 9 and 10, which have at most one character to offer.
                lastStart = end - (min - 1);
                if (lastStart < ptr) lastStart = ptr;
            }
        }
        if (flags & INFO_PREFIX) {
            prefixLen = pattern[5];
            prefixSkip = pattern[6];
            prefix = pattern + 7;
            overlap = prefix + prefixLen;
        } else if (flags & INFO_CHARSET) {
            charset = pattern + 5;
        }
        // Leaves the information block behind, so the matcher does not check the least width again
        // for each candidate.
        pattern += pattern[1] + 1;
    }

    // Cleared for the scans; attempt and the first step of the general scan switch it on again
    // only for a candidate at the old position.
    st->require_advance = 0;
    if (prefixLen == 1) {
        uint32_t x = prefix[0];
        if (!fits(x)) return 0;
        for (;;) {
            ptr = find(text, ptr, end, x);
            if (ptr < 0) return kErrInterrupted;
            if (ptr >= end) return 0;
            st->match_start = ptr;
            // The first prefixSkip characters are known to match, so the matcher starts after
            // them. Each takes two words of program, the opcode and the character, hence the
            // pattern + 2 * prefixSkip below: a skip of 3 passes six words.
            st->cursor = ptr + prefixSkip;
            if (flags & INFO_LITERAL) {
                if (literalTaken()) return 1;
            } else {
                r = attempt(pattern + 2 * prefixSkip);
                if (r != 0) return r;
            }
            if (++ptr >= end) return 0;
            // A failed candidate may have set groups, and the next one must start with none.
            st->top_mark = st->last_group = -1;
        }
    }

    if (prefixLen > 1) {
        if (end - ptr < static_cast<Kv_ssize_t>(prefixLen)) return 0;
        for (uint32_t i = 0; i < prefixLen; ++i)
            if (!fits(prefix[i])) return 0;
        uint32_t i;
        for (;;) {
            // Find the first prefix character, then extend with the overlap table. Every
            // step either moves ptr on or falls back to a shorter partial match.
            ptr = find(text, ptr, end, prefix[0]);
            if (ptr < 0) return kErrInterrupted;
            if (ptr >= end) return 0;
            if (++ptr >= end) return 0;
            i = 1;
            for (;;) {
                if (interrupted()) return kErrInterrupted;
                if (text[ptr] == prefix[i]) {
                    if (++i < prefixLen) {
                        if (++ptr >= end) return 0;
                        continue;
                    }
                    // ptr is on the prefix's last character. For a length of 3 ending at 7 the
                    // match starts at 5; the cursor becomes 8 with a skip of 3 and 5 with a skip
                    // of 0.
                    st->match_start = ptr - (prefixLen - 1);
                    st->cursor = ptr - (static_cast<Kv_ssize_t>(prefixLen) - prefixSkip - 1);
                    if (flags & INFO_LITERAL) {
                        if (literalTaken()) return 1;
                    } else {
                        r = attempt(pattern + 2 * prefixSkip);
                        if (r != 0) return r;
                    }
                    if (++ptr >= end) return 0;
                    st->top_mark = st->last_group = -1;
                    // The end of one occurrence can be the beginning of the next. After "abab" two
                    // characters are matched already, so the comparison goes on at index 2 without
                    // moving back in the text.
                    i = overlap[prefixLen - 1];
                    if (i == 0) break;
                    continue;
                }
                // Falls back to the longest shorter partial match. For "aab" with "aa" matched and
                // another 'a' next, i drops to 1, and the same character is compared again and
                // fits. At 0 find starts again on this character, which may itself begin the
                // prefix.
                i = overlap[i - 1];
                if (i == 0) break;
            }
        }
    }

    if (charset) {
        for (; ptr < end; ++ptr) {
            if (interrupted()) return kErrInterrupted;
            if (!regex_set_contains(charset, text[ptr])) continue;
            // Every match must begin with a character of the set, so no start at the end of the
            // text is tried.
            st->match_start = st->cursor = ptr;
            r = attempt(pattern);
            if (r != 0) return r;
            st->top_mark = st->last_group = -1;
        }
        return 0;
    }

    st->cursor = ptr;
    st->require_advance = advance ? 1 : 0;
    r = match(st, pattern, 1);
    st->require_advance = 0;
    if (r != 0) return r;
    // These anchors hold only at position 0, so once the first start has failed no later one can
    // match and the scan is skipped.
    if (pattern[0] == OP_AT && (pattern[1] == AT_START || pattern[1] == AT_TEXT_START)) {
        st->match_start = st->cursor = lastStart;
        return 0;
    }
    // Runs up to lastStart inclusive. When that is the end of the text, a pattern that can match
    // nothing still gets its chance there.
    while (ptr < lastStart) {
        ++ptr;
        st->top_mark = st->last_group = -1;
        st->match_start = st->cursor = ptr;
        r = match(st, pattern, 0);
        if (r != 0) return r;
    }
    return 0;
}

}  // namespace

// ---- shared tests, state and dispatch ------------------------------------------------

int regex_category_test(uint32_t category, uint32_t ch) noexcept {
    if (category > kLastCategory) return 0;
    if (category >= 58 && category <= 61) {
        bool u = unclassified(ch);
        // In this group the positive members are 58 and 61, so the rule that the odd code negates
        // the even one does not fit and the four are answered here.
        return (category == 58 || category == 61) ? u : !u;
    }
    // An odd code flips the result of the even one below it: 3 asks for category 2, which is true
    // for a space, and so answers 0.
    return categoryBase(category & ~1u, ch) != ((category & 1) != 0);
}

// Walks the items until one contains ch; a hit returns ok and the end of the list the opposite. In
// a set made of OP_NEGATE and the character 'a', ok becomes false, so 'a' gives 0 and 'b',
// reaching OP_FAIL, gives 1. An unknown item gives 0 whatever the negation.
int regex_set_contains(const uint32_t *set, uint32_t ch) noexcept {
    bool ok = true;
    for (;;) {
        switch (*set++) {
        case OP_FAIL: return !ok;
        case OP_CHAR:
            if (ch == set[0]) return ok;
            set += 1;
            break;
        case OP_CATEGORY:
            if (regex_category_test(set[0], ch)) return ok;
            set += 1;
            break;
        case OP_BITMAP:
            // Eight words hold a bit for each character below 256: 97 is bit 1 of word 3.
            if (ch < 256 && ((set[ch / 32] >> (ch % 32)) & 1)) return ok;
            set += 8;
            break;
        case OP_RANGE:
            if (set[0] <= ch && ch <= set[1]) return ok;
            set += 2;
            break;
        case OP_RANGE_UNI_NOCASE: {
            if (set[0] <= ch && ch <= set[1]) return ok;
            // The matcher passes the lower-case form for a case-insensitive set, so a range
            // written in capitals can only be met through the upper-case form.
            uint32_t up = uniUpper(ch);
            if (set[0] <= up && up <= set[1]) return ok;
            set += 2;
            break;
        }
        case OP_NEGATE: ok = !ok; break;
        case OP_BIG_BITMAP: {
            uint32_t blocks = set[0];
            if (ch < 65536) {
                // After the block count come 64 words of block numbers, one byte for each high
                // byte of ch, and then blocks of 8 words. 0x1234 takes the number at 0x12 and
                // tests bit 20 of word 1 in that block.
                uint32_t k = bigBitmapIndex(set + 1, ch >> 8);
                const uint32_t *block = set + 65 + 8 * static_cast<size_t>(k);
                if ((block[(ch / 32) % 8] >> (ch % 32)) & 1) return ok;
            }
            set += 65 + 8 * static_cast<size_t>(blocks);
            break;
        }
        default: return 0;
        }
    }
}

int regex_set_contains_locale_nocase(const uint32_t *set, uint32_t ch) noexcept {
    uint32_t lo = localeLower(ch), up = localeUpper(ch);
    // Without two distinct cases one ordinary lookup is enough.
    if (ch >= 256 || lo == up) return regex_set_contains(set, lo);
    // Both cases are tested in a single walk, because a negated set must reject the character when
    // either case is listed. Two separate lookups joined by "or" would let 'A' through a set that
    // excludes 'a'.
    bool ok = true;
    for (;;) {
        switch (*set++) {
        case OP_FAIL: return !ok;
        case OP_CHAR:
            if (lo == set[0] || up == set[0]) return ok;
            set += 1;
            break;
        case OP_CATEGORY:
            if (regex_category_test(set[0], lo) || regex_category_test(set[0], up)) return ok;
            set += 1;
            break;
        case OP_BITMAP:
            if ((lo < 256 && ((set[lo / 32] >> (lo % 32)) & 1)) || (up < 256 && ((set[up / 32] >> (up % 32)) & 1)))
                return ok;
            set += 8;
            break;
        case OP_RANGE:
            if ((set[0] <= lo && lo <= set[1]) || (set[0] <= up && up <= set[1])) return ok;
            set += 2;
            break;
        case OP_NEGATE: ok = !ok; break;
        default: return 0;
        }
    }
}

// Prepares a state over text that is referred to, not copied, so `data` must outlive its use. It
// returns -1 with a memory error set when the marks cannot be allocated. The zeroing leaves the
// pointers that regex_state_release frees as null until they are filled.
int regex_state_init_raw(MatchState *st, const void *data, Kv_ssize_t length, int32_t width, Kv_ssize_t groups,
                         Kv_ssize_t pos, Kv_ssize_t endpos) noexcept {
    memset(st, 0, sizeof *st);
    st->top_mark = st->last_group = -1;
    if (groups > 0) {
        // Checked before multiplying, as the size in bytes of two marks per group could overflow.
        if (groups > KV_SSIZE_T_MAX / 2 / static_cast<Kv_ssize_t>(sizeof(Kv_ssize_t))) {
            KvErr_NoMemory();
            return -1;
        }
        st->mark_count = 2 * groups;
        st->marks = static_cast<Kv_ssize_t *>(KvMem_Malloc(static_cast<size_t>(st->mark_count) * sizeof(Kv_ssize_t)));
        if (!st->marks) {
            KvErr_NoMemory();
            return -1;
        }
        for (Kv_ssize_t i = 0; i < st->mark_count; ++i) st->marks[i] = -1;
    }
    // Out-of-range bounds are pulled into the text: for length 10, -1 becomes 0 and 12 becomes 10.
    // endpos may still end up before pos, in which case regex_search finds nothing.
    if (pos < 0) pos = 0;
    else if (pos > length) pos = length;
    if (endpos < 0) endpos = 0;
    else if (endpos > length) endpos = length;
    st->pos = pos;
    st->endpos = endpos;
    st->char_width = width;
    st->text_begin = data;
    st->match_start = st->cursor = pos;
    st->text_end = endpos;
    return 0;
}

// Readies the state for another match on the same text. The old mark values stay in place, but a
// top_mark of -1 makes them count as unset. match_start and cursor are not touched, so the next
// start is the caller's to set.
void regex_state_reset(MatchState *st) noexcept {
    st->top_mark = st->last_group = -1;
    st->active_repeat = nullptr;
    st->open_repeats = 0;
    KvMem_Free(st->frame_stack);
    st->frame_stack = nullptr;
    st->frame_stack_cap = st->frame_stack_used = 0;
}

void regex_state_release(MatchState *st) noexcept {
    if (st->buffer_held) {
        KvBuffer_Release(&st->text_buffer);
        st->buffer_held = 0;
    }
    Kv_CLEAR(st->text_object);
    KvMem_Free(st->frame_stack);
    st->frame_stack = nullptr;
    st->frame_stack_cap = st->frame_stack_used = 0;
    KvMem_Free(st->marks);
    st->marks = nullptr;
    // Records still on the live list come from matches that ended in an error, so both lists have
    // to be freed.
    freeRepeatList(st->repeat_live_list);
    freeRepeatList(st->repeat_free_list);
    st->repeat_live_list = st->repeat_free_list = st->active_repeat = nullptr;
}

// The instance must agree with the width of the stored characters, since the text is read through
// a cast pointer. A width other than 1 or 2 is taken as 4.
int64_t regex_match(MatchState *st, const uint32_t *code, int toplevel) noexcept {
    if (st->char_width == 1) return Engine<uint8_t>::match(st, code, toplevel);
    if (st->char_width == 2) return Engine<uint16_t>::match(st, code, toplevel);
    return Engine<uint32_t>::match(st, code, toplevel);
}

int64_t regex_search(MatchState *st, const uint32_t *code) noexcept {
    if (st->char_width == 1) return Engine<uint8_t>::search(st, code);
    if (st->char_width == 2) return Engine<uint16_t>::search(st, code);
    return Engine<uint32_t>::search(st, code);
}

int64_t regex_count(MatchState *st, const uint32_t *code, uint32_t limit) noexcept {
    if (st->char_width == 1) return Engine<uint8_t>::count(st, code, limit);
    if (st->char_width == 2) return Engine<uint16_t>::count(st, code, limit);
    return Engine<uint32_t>::count(st, code, limit);
}

}  // namespace kv::sre
