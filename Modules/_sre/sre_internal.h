// Modules/_sre/sre_internal.h: the regular-expression engine shared by the files of _sre: the
// program's word format (opcodes, at-codes, categories, information-block flags), the
// match state the engine runs on, and the engine, validator and state entry points.
// Text positions are character indices from character 0 of the text; -1 means unset.
#pragma once

#include <cstdint>

#include "Kavrel.h"

namespace kv::sre {

inline constexpr uint32_t kMagic = 20260622;
inline constexpr uint32_t kMaxRepeat = 0xFFFFFFFFu;
inline constexpr Kv_ssize_t kMaxGroups = 0x3FFFFFFF;

enum Opcode : uint32_t {
    OP_FAIL = 0,
    OP_SUCCEED = 1,
    OP_ANY_NOT_NL = 2,
    OP_ANY = 3,
    OP_ASSERT = 4,
    OP_ASSERT_NOT = 5,
    OP_AT = 6,
    OP_ALTERNATE = 7,
    OP_CATEGORY = 8,
    OP_BITMAP = 9,
    OP_BIG_BITMAP = 10,
    OP_BACKREF = 11,
    OP_IF_GROUP = 12,
    OP_IN_SET = 13,
    OP_INFO = 14,
    OP_JUMP = 15,
    OP_CHAR = 16,
    OP_MARK = 17,
    OP_REPEAT_TAIL_GREEDY = 18,
    OP_REPEAT_TAIL_LAZY = 19,
    OP_NOT_CHAR = 20,
    OP_NEGATE = 21,
    OP_RANGE = 22,
    OP_REPEAT = 23,
    OP_REPEAT_SINGLE = 24,
    OP_REPEAT_SINGLE_LAZY = 26,
    OP_ATOMIC = 27,
    OP_REPEAT_POSSESSIVE = 28,
    OP_REPEAT_SINGLE_POSSESSIVE = 29,
    OP_BACKREF_ASCII_NOCASE = 30,
    OP_IN_SET_ASCII_NOCASE = 31,
    OP_CHAR_ASCII_NOCASE = 32,
    OP_NOT_CHAR_ASCII_NOCASE = 33,
    OP_BACKREF_LOCALE_NOCASE = 34,
    OP_IN_SET_LOCALE_NOCASE = 35,
    OP_CHAR_LOCALE_NOCASE = 36,
    OP_NOT_CHAR_LOCALE_NOCASE = 37,
    OP_BACKREF_UNI_NOCASE = 38,
    OP_IN_SET_UNI_NOCASE = 39,
    OP_CHAR_UNI_NOCASE = 40,
    OP_NOT_CHAR_UNI_NOCASE = 41,
    OP_RANGE_UNI_NOCASE = 42,
};

enum AtCode : uint32_t {
    AT_START = 0,
    AT_LINE_START = 1,
    AT_TEXT_START = 2,
    AT_WORD_EDGE = 3,
    AT_NOT_WORD_EDGE = 4,
    AT_END = 5,
    AT_LINE_END = 6,
    AT_TEXT_END = 7,
    AT_LOCALE_WORD_EDGE = 8,
    AT_LOCALE_NOT_WORD_EDGE = 9,
    AT_UNI_WORD_EDGE = 10,
    AT_UNI_NOT_WORD_EDGE = 11,
};

inline constexpr uint32_t kLastAtCode = 11;
inline constexpr uint32_t kLastCategory = 67;
inline constexpr uint32_t CAT_LOCALE_WORD = 8;
inline constexpr uint32_t CAT_UNI_WORD = 14;

inline constexpr uint32_t INFO_PREFIX = 1;
inline constexpr uint32_t INFO_LITERAL = 2;
inline constexpr uint32_t INFO_CHARSET = 4;

// Engine status codes below 0.
inline constexpr int64_t kErrIllegalOpcode = -1;
inline constexpr int64_t kErrNoRepeat = -2;
inline constexpr int64_t kErrMemory = -9;
inline constexpr int64_t kErrInterrupted = -10;

struct RegexRepeat {
    int64_t iter_count;          // -1 before the first iteration
    const uint32_t *head;        // the OP_REPEAT skip word; min and max follow, the body at head + 3
    Kv_ssize_t last_pos;         // where the latest iteration began, -1 at first (zero-width guard)
    RegexRepeat *outer;
    RegexRepeat *live_prev;
    RegexRepeat *live_next;
};

struct MatchState {
    Kv_ssize_t cursor;
    const void *text_begin;      // character 0 of the text, whatever pos says
    Kv_ssize_t match_start;      // -1: a scanner that is exhausted
    Kv_ssize_t text_end;         // the clamped endpos; nothing from here on is read
    KvObject *text_object;
    KvBufferView text_buffer;
    int32_t buffer_held;
    Kv_ssize_t pos, endpos;
    int32_t is_bytes;
    int32_t char_width;
    uint32_t require_full;
    uint32_t require_advance;
    int32_t top_mark;
    int32_t last_group;
    Kv_ssize_t *marks;           // 2 x groups entries, -1 when unset
    Kv_ssize_t mark_count;
    int32_t open_repeats;
    char *frame_stack;
    Kv_ssize_t frame_stack_cap, frame_stack_used;
    RegexRepeat *active_repeat;
    RegexRepeat *repeat_live_list;
    RegexRepeat *repeat_free_list;
    int32_t step_count;
};

/// Fills a state over raw text of the given width (1, 2 or 4) with room for the marks of
/// `groups` groups; pos and endpos are clamped to 0..length. The text object stays null.
/// 0, or -1 with MemoryError.
KV_EXPORT int regex_state_init_raw(MatchState *st, const void *data, Kv_ssize_t length, int32_t width,
                                   Kv_ssize_t groups, Kv_ssize_t pos, Kv_ssize_t endpos) noexcept;
/// Frees the marks, the frame stack and every repeat record, drops the text and its buffer.
KV_EXPORT void regex_state_release(MatchState *st) noexcept;
/// Between matching steps on one state: no marks, no open repeat, no frame stack.
KV_EXPORT void regex_state_reset(MatchState *st) noexcept;

/// 1 when the program at `code` matches at the state's cursor, 0 when not, or a negative
/// status. Runs Kavrel signal handlers every 4096 instructions.
KV_EXPORT int64_t regex_match(MatchState *st, const uint32_t *code, int toplevel) noexcept;
/// The leftmost match at or after match_start: 1, 0 or a negative status. With
/// require_advance set, no match may be empty and start at match_start. Its scans run
/// Kavrel signal handlers every few thousand characters, as the matcher does per instruction.
KV_EXPORT int64_t regex_search(MatchState *st, const uint32_t *code) noexcept;
/// How many successive characters from the cursor the item at `code` matches, at most `limit`.
KV_EXPORT int64_t regex_count(MatchState *st, const uint32_t *code, uint32_t limit) noexcept;

KV_EXPORT int regex_category_test(uint32_t category, uint32_t ch) noexcept;
KV_EXPORT int regex_set_contains(const uint32_t *set, uint32_t ch) noexcept;
KV_EXPORT int regex_set_contains_locale_nocase(const uint32_t *set, uint32_t ch) noexcept;

/// Whether the words [start, end) form a valid region: 0, 1 (valid and ending in OP_JUMP)
/// or -1. Never raises.
KV_EXPORT int regex_validate_program(const uint32_t *code, Kv_ssize_t start, Kv_ssize_t end,
                                     Kv_ssize_t groups) noexcept;
/// A whole program as compile takes it: not empty, ending in OP_SUCCEED, the rest valid.
KV_EXPORT bool regex_program_is_valid(const uint32_t *code, Kv_ssize_t size, Kv_ssize_t groups) noexcept;

}  // namespace kv::sre
