// Modules/_sre/sre_objects.h: the object layer of _sre: the module state, the pattern, match,
// scanner and template records, and the operations their files call across.
#pragma once

#include <cstdint>

#include "Kavrel.h"
#include "sre_internal.h"

namespace kv::sre {

struct RegexModuleState {
    KvTypeObject *pattern_type;
    KvTypeObject *match_type;
    KvTypeObject *scanner_type;
    KvTypeObject *template_type;
    KvObject *compile_template;   // re._compile_template, null until first needed
};

struct PatternObject {
    KvVarSizeObject ob_base;
    Kv_ssize_t groups;
    KvObject *groupindex;         // null unless a non-empty dict was given
    KvObject *indexgroup;         // null unless groupindex was kept and this is not empty
    KvObject *pattern;
    int32_t flags;
    KvObject *weakreflist;
    int32_t is_bytes;             // 0 str, 1 bytes-like, -1 None
    Kv_ssize_t code_size;
    uint32_t code[1];
};

struct MatchObject {
    KvVarSizeObject ob_base;
    KvObject *string;
    KvObject *regs;
    KvObject *re;                 // the pattern
    Kv_ssize_t pos, endpos;
    Kv_ssize_t lastindex;
    Kv_ssize_t groups;            // the pattern's groups + 1
    Kv_ssize_t spans[1];          // 2 x groups entries
};

struct ScannerObject {
    KvObject ob_base;
    KvObject *pattern;
    MatchState state;
    int32_t executing;
};

struct TemplateItem {
    Kv_ssize_t index;
    KvObject *literal;            // null for an empty literal
};

struct TemplateObject {
    KvVarSizeObject ob_base;
    Kv_ssize_t chunks;
    KvObject *literal;
    TemplateItem items[1];
};

inline PatternObject *asPattern(KvObject *op) noexcept { return reinterpret_cast<PatternObject *>(op); }
inline MatchObject *asMatch(KvObject *op) noexcept { return reinterpret_cast<MatchObject *>(op); }
inline ScannerObject *asScanner(KvObject *op) noexcept { return reinterpret_cast<ScannerObject *>(op); }
inline TemplateObject *asTemplate(KvObject *op) noexcept { return reinterpret_cast<TemplateObject *>(op); }

extern KvModuleDef sreModuleDef;

RegexModuleState *stateOfModule(KvObject *module) noexcept;
/// The module state reached through an object of one of the module's types.
RegexModuleState *stateOfObject(KvObject *self) noexcept;

KvTypeObject *makePatternType(KvObject *module) noexcept;
KvTypeObject *makeMatchType(KvObject *module) noexcept;
KvTypeObject *makeScannerType(KvObject *module) noexcept;
KvTypeObject *makeTemplateType(KvObject *module) noexcept;

/// _sre.compile. New pattern, or null with the error set.
KvObject *compilePattern(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
/// _sre.template. New template, or null with the error set.
KvObject *templateFromList(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;

/// Sets a state up over a str or bytes-like text for a pattern; 0, or -1 with the error set.
int regex_state_setup(MatchState *st, PatternObject *pattern, KvObject *text, Kv_ssize_t pos,
                      Kv_ssize_t endpos) noexcept;
/// The text slice [i, j) of a state's text object.
KvObject *regex_text_slice(KvObject *text, int32_t is_bytes, const void *data, Kv_ssize_t i, Kv_ssize_t j) noexcept;
/// The exception for a failed engine call: 0 when none is pending and status is not
/// negative; else -1 with the error set.
int regex_status_error(int64_t status) noexcept;

/// A match object from a state after an engine call: None for status 0. May raise.
KvObject *regex_match_from_state(RegexModuleState *mst, PatternObject *pattern, MatchState *st, int64_t status) noexcept;
KvObject *regex_scanner_create(RegexModuleState *mst, PatternObject *pattern, KvObject *text, Kv_ssize_t pos,
                               Kv_ssize_t endpos) noexcept;
/// Compiles a replacement through re._compile_template. May run Kavrel code.
KvObject *regex_compile_template(RegexModuleState *mst, PatternObject *pattern, KvObject *repl) noexcept;
/// The template expanded with a match's groups. May run Kavrel code.
KvObject *regex_expand_template(TemplateObject *tmpl, MatchObject *match) noexcept;
/// The text of group `index` of a match, or `def` when it did not take part.
KvObject *regex_match_group_text(MatchObject *m, Kv_ssize_t index, KvObject *def) noexcept;

}  // namespace kv::sre

namespace kv::sre {

/// A simple buffer of a bytes-like text: 0, or -1 with TypeError (no buffer) or
/// ValueError (a null data pointer, the view already released).
int regex_text_buffer(KvObject *text, KvBufferView *view) noexcept;

/// The deallocation shared by the module's collected types: untrack, clear, free, drop the type.
inline void regex_dealloc(KvObject *self, int (*clear)(KvObject *)) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

}  // namespace kv::sre
