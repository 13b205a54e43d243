// Modules/_decimal/decimal_context.cpp: the Context type (settings, signal words, text form,
// copies and pickling), the current context kept in a context variable, localcontext with its
// context manager, and IEEEContext.

#include <cstring>

#include "decimal_internal.h"

namespace kv::decimal {

// Looks the module up through the type's bases, so a subclass of Context made in user code still
// reaches the state. The result is null when no module matches, and callers must test for that
// before using it.
ModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    return module ? static_cast<ModuleState *>(KvModule_GetState(module)) : nullptr;
}

// Takes the class that defines the method, not the type of self: a subclass written by a user
// carries no module state of its own, so KV_TYPE(self) would be the wrong argument here.
ModuleState *stateOfDefining(KvTypeObject *cls) noexcept {
    return static_cast<ModuleState *>(KvType_GetModuleState(cls));
}

// Fills a record from nothing. contextNew falls back on it while no default template is set, which
// lets the first Context objects be built before there is anything to copy from. The memset also
// zeroes the fields not named below, status and newtrap among them.
void initDefaultRecord(mpd_context_t *ctx) noexcept {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->prec = 28;
    ctx->emax = 999999;
    ctx->emin = -999999;
    ctx->traps = MPD_IEEE_Invalid_operation | MPD_Division_by_zero | MPD_Overflow;
    ctx->round = MPD_ROUND_HALF_EVEN;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

namespace {

ContextObject *asCtx(KvObject *c) noexcept { return reinterpret_cast<ContextObject *>(c); }

// The mapping objects are owned by their context alone; they are pointed back at nothing
// before the context lets go of them, so one that outlives it fails instead of writing freed memory.
void unbindMaps(ContextObject *c) noexcept {
    // Either pointer can be null here, because contextNew may fail between creating the two
    // mappings, and because contextDealloc runs the clearing again on an object the collector has
    // already cleared.
    if (c->traps) reinterpret_cast<SignalDictObject *>(c->traps)->statusFlags = nullptr;
    if (c->flags) reinterpret_cast<SignalDictObject *>(c->flags)->statusFlags = nullptr;
}

// ---- settings -----------------------------------------------------------------------------

bool readSize(KvObject *value, mpd_ssize_t *out) noexcept {
    Kv_ssize_t x = KvLong_AsSsize_t(value);
    // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
    // Emin = -1 must get through, while a non-integer or an integer too large for the type must
    // not.
    if (x == -1 && KvErr_Occurred()) return false;
    *out = x;
    return true;
}

/// An integer setting within [lo, hi] into *field; ValueError with the message otherwise.
int setRanged(KvObject *value, mpd_ssize_t lo, mpd_ssize_t hi, const char *message, mpd_ssize_t *field) noexcept {
    mpd_ssize_t x;
    if (!readSize(value, &x)) return -1;
    // Both bounds are inclusive. For prec the range starts at 1, so 0 is refused and 1 is stored.
    // The field is written only after the check, so a refused value leaves the old setting in
    // place.
    if (x < lo || x > hi) {
        KvErr_SetString(KvExc_ValueError, message);
        return -1;
    }
    *field = x;
    return 0;
}

// The limits for prec, Emax and Emin are checked one setting at a time; none of the three setters
// looks at the other two, so the order in which they are assigned does not matter.
int setPrec(ContextObject *c, KvObject *value) noexcept {
    return setRanged(value, 1, MPD_MAX_PREC, "valid range for prec is [1, MAX_PREC]", &c->ctx.prec);
}

int setEmax(ContextObject *c, KvObject *value) noexcept {
    return setRanged(value, 0, MPD_MAX_EMAX, "valid range for Emax is [0, MAX_EMAX]", &c->ctx.emax);
}

int setEmin(ContextObject *c, KvObject *value) noexcept {
    return setRanged(value, MPD_MIN_EMIN, 0, "valid range for Emin is [MIN_EMIN, 0]", &c->ctx.emin);
}

// The index of the name in roundNames is stored directly as the library's rounding mode.
// getRounding and mpd_round_string index by the same number, so the three must stay in the same
// order.
int setRounding(ContextObject *c, KvObject *value) noexcept {
    int mode = roundingFromName(c->state, value);
    if (mode < 0) return -1;
    c->ctx.round = mode;
    return 0;
}

// Reads into a wide temporary first and narrows to int only after the range check, so a large
// value cannot be cut down to something that looks like 0 or 1.
int setZeroOrOne(KvObject *value, int *out, const char *message) noexcept {
    mpd_ssize_t x;
    if (setRanged(value, 0, 1, message, &x) < 0) return -1;
    *out = static_cast<int>(x);
    return 0;
}

// capitals lives in the ContextObject itself and not in the library's record, so code that copies
// ctx has to copy it separately, as contextCopy does.
int setCapitals(ContextObject *c, KvObject *value) noexcept {
    int x;
    if (setZeroOrOne(value, &x, "valid values for capitals are 0 or 1") < 0) return -1;
    c->capitals = x;
    return 0;
}

int setClamp(ContextObject *c, KvObject *value) noexcept {
    int x;
    if (setZeroOrOne(value, &x, "valid values for clamp are 0 or 1") < 0) return -1;
    c->ctx.clamp = x;
    return 0;
}

/// The word of a signal mapping or of a dict of signals, for assignment to traps or flags.
int signalWordFrom(ContextObject *c, KvObject *value, const char *internal, uint32_t *out) noexcept {
    ModuleState *st = c->state;
    uint32_t x;
    // An exact type match allows the word to be read straight from the owning context. Other
    // values, including instances of a subclass of the mapping type, take the slower conversion
    // below.
    if (KV_TYPE(value) == st->signalDictType) {
        uint32_t *word = reinterpret_cast<SignalDictObject *>(value)->statusFlags;
        // A mapping whose context has been cleared points at nothing, see unbindMaps, and is
        // reported here instead of being followed.
        if (!word) {
            KvErr_SetString(KvExc_ValueError, "invalid signal dict");
            return -1;
        }
        // The bits are copied, not shared: after a.flags = b.flags the two contexts have equal
        // words but go on changing independently.
        x = *word;
    } else {
        x = signalDictToStatus(st, value);
        // The failure mark must be tested before the range check, since it travels in the same
        // word as the signals. The exception is expected to be set already by the conversion, so
        // none is raised here.
        if (x & kConversionFailed) return -1;
    }
    if (x > kMaxStatus) {
        KvErr_SetString(KvExc_RuntimeError, internal);
        return -1;
    }
    *out = x;
    return 0;
}

/// traps or flags from the constructor, __replace__ or localcontext: a list or a mapping.
int applySignals(ContextObject *c, KvObject *value, uint32_t *word, const char *listInternal,
                 const char *dictInternal) noexcept {
    uint32_t x;
    // Lists are accepted only on this path, not by plain assignment to c.traps or c.flags.
    // Pickling relies on it, because contextReduce hands both words to the constructor as lists.
    if (KvList_Check(value)) {
        x = signalListToStatus(c->state, value);
        if (x & kConversionFailed) return -1;
        if (x > kMaxStatus) {
            KvErr_SetString(KvExc_RuntimeError, listInternal);
            return -1;
        }
    } else if (signalWordFrom(c, value, dictInternal, &x) < 0) {
        return -1;
    }
    *word = x;
    return 0;
}

// The order is shared by kSettingNames, the keywords and format of contextInit, the keywords of
// localcontextFunction after ctx, and the tuple built in contextReduce. Values are matched by
// position, so a new or moved setting has to change in all of them together.
enum Setting { kPrec, kRounding, kEmin, kEmax, kCapitals, kClamp, kFlags, kTraps, kSettingCount };
constexpr const char *kSettingNames[kSettingCount + 1] = {"prec",     "rounding", "Emin",  "Emax", "capitals",
                                                           "clamp",    "flags",    "traps", nullptr};

/// Applies the given settings (null: not given) in a fixed order, stopping at the first failure.
int applySettings(KvObject *context, KvObject *const v[kSettingCount]) noexcept {
    // Settings applied before a failing one stay applied. contextReplace and localcontextFunction
    // work on a fresh copy and drop it on failure, so there the caller's context is never left
    // half changed; contextInit works on self directly.
    ContextObject *c = asCtx(context);
    if (v[kPrec] && setPrec(c, v[kPrec]) < 0) return -1;
    if (v[kRounding] && setRounding(c, v[kRounding]) < 0) return -1;
    if (v[kEmin] && setEmin(c, v[kEmin]) < 0) return -1;
    if (v[kEmax] && setEmax(c, v[kEmax]) < 0) return -1;
    if (v[kCapitals] && setCapitals(c, v[kCapitals]) < 0) return -1;
    if (v[kClamp] && setClamp(c, v[kClamp]) < 0) return -1;
    // applySignals writes the library's words directly, so the mappings already bound to this
    // context show the new bits without being replaced.
    if (v[kTraps] && applySignals(c, v[kTraps], &c->ctx.traps, "internal error in context_settraps_list",
                                  "internal error in context_settraps_dict") < 0)
        return -1;
    if (v[kFlags] && applySignals(c, v[kFlags], &c->ctx.status, "internal error in context_setstatus_list",
                                  "internal error in context_setstatus_dict") < 0)
        return -1;
    return 0;
}

/// The settings given to localcontext (after its one positional-or-keyword ctx) or to
/// __replace__ (keywords only), unpacked by the shared parser so that a misplaced or unknown
/// argument is refused in the same words as by every other function. A setting not given is
/// null, and so is *ctxOut when ctx is absent.
bool unpackSettings(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                    KvObject **ctxOut, KvObject *v[kSettingCount]) noexcept {
    // With ctx present, slot 0 is ctx and the settings start at slot 1; otherwise they start at 0.
    // The same number is the count of positional arguments allowed, so localcontext(c, 5) is
    // refused while localcontext(c, prec=5) puts 5 in slot 1, which is v[kPrec].
    const int first = ctxOut ? 1 : 0;
    KvObject *buf[kSettingCount + 1] = {};  // slots the parser leaves untouched read as absent
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 0, first, 0, 0, buf);
    if (!argv) return false;
    // The parser may return the caller's own array when no rearranging was needed, and that array
    // has only nargs valid entries. Reading slot 1 after localcontext(c) would run past its end,
    // so the index is checked in that case; buf is full length and needs no check.
    auto at = [&](int i) { return argv != args || i < nargs ? argv[i] : nullptr; };
    // The pointers handed out are borrowed from the call's arguments, so they must not be released
    // and are good only while the call lasts.
    if (ctxOut) *ctxOut = at(0);
    for (int i = 0; i < kSettingCount; ++i) v[i] = at(first + i);
    return true;
}

// ---- creation -----------------------------------------------------------------------------

KvObject *contextNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    ModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    ContextObject *c;
    // The exact type is allocated without being tracked by the collector, while tp_alloc, used for
    // subclasses, is expected to track the object itself. That is why the tracking calls below are
    // made for the exact type only.
    if (type == st->contextType) c = KvObject_GC_New(ContextObject, type);
    else c = reinterpret_cast<ContextObject *>(type->tp_alloc(type, 0));
    if (!c) return nullptr;
    // Both pointers are nulled before any further allocation, since a collection started by the
    // calls below may already traverse a subclass instance, and a failure sends the object through
    // contextDealloc.
    c->traps = nullptr;
    c->flags = nullptr;
    c->state = st;
    c->threadState = nullptr;
    c->capitals = 1;
    // The whole record is taken from the template, so changes made to DefaultContext reach
    // contexts created later, but not those that exist already. capitals is not part of that
    // record and starts at 1.
    if (st->defaultTemplate) c->ctx = asCtx(st->defaultTemplate)->ctx;
    else initDefaultRecord(&c->ctx);
    c->traps = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->signalDictType));
    if (c->traps) c->flags = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->signalDictType));
    // One test covers both failures: flags stays null when creating traps failed, because the
    // second call is then skipped.
    if (!c->flags) {
        // Tracked before release so that contextDealloc, which untracks first, meets the object in
        // the same state as a finished one.
        if (type == st->contextType) KvObject_GC_Track(c);
        Kv_DECREF(c);
        return nullptr;
    }
    // The mappings point into this object's own record, so writing c.flags[X] changes the word the
    // library tests. The addresses stay good because the object does not move and contextClear
    // resets them before it goes.
    reinterpret_cast<SignalDictObject *>(c->traps)->statusFlags = &c->ctx.traps;
    reinterpret_cast<SignalDictObject *>(c->flags)->statusFlags = &c->ctx.status;
    if (type == st->contextType) KvObject_GC_Track(c);
    return reinterpret_cast<KvObject *>(c);
}

// Runs on an object contextNew has already filled, so a setting left out, or passed as None, keeps
// the value it has. A second call to __init__ therefore changes only what it is given.
int contextInit(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    static const char *const keywords[] = {"prec", "rounding", "Emin", "Emax", "capitals", "clamp", "flags", "traps",
                                           nullptr};
    KvObject *a[8] = {};
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|OOOOOOOO:Context", keywords, &a[0], &a[1], &a[2], &a[3], &a[4],
                                     &a[5], &a[6], &a[7]))
        return -1;
    KvObject *v[kSettingCount];
    for (int i = 0; i < kSettingCount; ++i) v[i] = a[i] == Kv_None ? nullptr : a[i];
    return applySettings(self, v);
}

int contextTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // An instance of a heap type owns a reference to its type, which contextDealloc gives back;
    // the collector has to see it to find cycles that run through the type.
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(asCtx(self)->traps);
    Kv_VISIT(asCtx(self)->flags);
    return 0;
}

int contextClear(KvObject *self) noexcept {
    // Has to come before the two clears: afterwards the pointers are null and a mapping still held
    // elsewhere could no longer be reached to unbind it.
    unbindMaps(asCtx(self));
    Kv_CLEAR(asCtx(self)->traps);
    Kv_CLEAR(asCtx(self)->flags);
    return 0;
}

void contextDealloc(KvObject *self) noexcept {
    // The type is read first because self is gone after tp_free, and it is released last because
    // tp_free is looked up through it.
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    contextClear(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// ---- attributes ---------------------------------------------------------------------------

KvObject *getPrec(KvObject *self, void *) noexcept { return KvLong_FromSsize_t(asCtx(self)->ctx.prec); }
KvObject *getEmax(KvObject *self, void *) noexcept { return KvLong_FromSsize_t(asCtx(self)->ctx.emax); }
KvObject *getEmin(KvObject *self, void *) noexcept { return KvLong_FromSsize_t(asCtx(self)->ctx.emin); }
KvObject *getCapitals(KvObject *self, void *) noexcept { return KvLong_FromLong(asCtx(self)->capitals); }
KvObject *getClamp(KvObject *self, void *) noexcept { return KvLong_FromLong(asCtx(self)->ctx.clamp); }
KvObject *getRounding(KvObject *self, void *) noexcept {
    return Kv_NewRef(asCtx(self)->state->roundNames[asCtx(self)->ctx.round]);
}

// Makes one plain function per setting, as the table below needs function pointers. contextSetAttr
// already refuses deletion, so the null check here serves callers that reach the descriptor
// directly, such as Context.prec.__delete__(c).
template <int (*Set)(ContextObject *, KvObject *)>
int setter(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "context attributes cannot be deleted");
        return -1;
    }
    return Set(asCtx(self), value);
}

KvGetSetEntry contextGetSet[] = {
    {"prec", getPrec, setter<setPrec>, nullptr, nullptr},
    {"Emax", getEmax, setter<setEmax>, nullptr, nullptr},
    {"Emin", getEmin, setter<setEmin>, nullptr, nullptr},
    {"rounding", getRounding, setter<setRounding>, nullptr, nullptr},
    {"capitals", getCapitals, setter<setCapitals>, nullptr, nullptr},
    {"clamp", getClamp, setter<setClamp>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool nameIs(KvObject *name, const char *text) noexcept {
    return KvUnicode_Check(name) && KvUnicode_CompareWithASCIIString(name, text) == 0;
}

// traps and flags are not in contextGetSet and are answered here by name. What comes back is the
// live mapping, not a snapshot, so editing it edits the context.
KvObject *contextGetAttr(KvObject *self, KvObject *name) noexcept {
    if (nameIs(name, "traps")) return Kv_NewRef(asCtx(self)->traps);
    if (nameIs(name, "flags")) return Kv_NewRef(asCtx(self)->flags);
    return KvObject_GenericGetAttr(self, name);
}

int contextSetAttr(KvObject *self, KvObject *name, KvObject *value) noexcept {
    if (!value) {
        KvErr_SetString(KvExc_AttributeError, "context attributes cannot be deleted");
        return -1;
    }
    // Assignment overwrites the word and keeps the mapping object. A reference to c.flags taken
    // earlier therefore shows the new bits after c.flags = {...}.
    ContextObject *c = asCtx(self);
    if (nameIs(name, "traps"))
        return signalWordFrom(c, value, "internal error in context_settraps_dict", &c->ctx.traps);
    if (nameIs(name, "flags"))
        return signalWordFrom(c, value, "internal error in context_setstatus_dict", &c->ctx.status);
    return KvObject_GenericSetAttr(self, name, value);
}

// ---- text form ----------------------------------------------------------------------------

constexpr const char *kBitNames[15] = {
    "Clamped",          "InvalidOperation", "DivisionByZero",   "InvalidOperation", "InvalidOperation",
    "InvalidOperation", "Inexact",          "InvalidOperation", "InvalidOperation", "InvalidOperation",
    "FloatOperation",   "Overflow",         "Rounded",          "Subnormal",        "Underflow"};

// Writes the names of the set bits in bit order: 0x804 has bits 2 and 11 set and gives
// [DivisionByZero, Overflow]. Returns false instead of writing past the buffer.
bool signalListText(uint32_t word, char *buf, size_t size) noexcept {
    size_t len = 0;
    buf[len++] = '[';
    bool invalidDone = false;
    for (int bit = 0; bit < 15; ++bit) {
        uint32_t mask = 1u << bit;
        if (!(word & mask)) continue;
        // Seven entries of kBitNames read InvalidOperation, since several library conditions map
        // to that one signal. The first one set is printed and the others are skipped.
        if (mask & kInvalidOperationBits) {
            if (invalidDone) continue;
            invalidDone = true;
        }
        size_t n = std::strlen(kBitNames[bit]);
        // The 2 leaves room for the comma and space. With each name printed once, the longest list
        // needs 1 + 91 + 9 * 2 = 110 bytes before trimming, which fits the 121 that contextRepr
        // provides.
        if (len + n + 2 >= size) return false;
        std::memcpy(buf + len, kBitNames[bit], n);
        len += n;
        buf[len++] = ',';
        buf[len++] = ' ';
    }
    // Drops the last comma and space. For an empty word len is still 1, so nothing is removed and
    // the result is [].
    if (len > 1) len -= 2;
    buf[len++] = ']';
    buf[len] = '\0';
    return true;
}

KvObject *contextRepr(KvObject *self) noexcept {
    ContextObject *c = asCtx(self);
    char flags[121], traps[121];
    if (!signalListText(c->ctx.status, flags, sizeof flags) || !signalListText(c->ctx.traps, traps, sizeof traps)) {
        KvErr_SetString(KvExc_RuntimeError, "internal error in context_repr");
        return nullptr;
    }
    return KvUnicode_FromFormat(
        "Context(prec=%zd, rounding=%s, Emin=%zd, Emax=%zd, capitals=%d, clamp=%d, flags=%s, traps=%s)",
        static_cast<Kv_ssize_t>(c->ctx.prec), mpd_round_string[c->ctx.round], static_cast<Kv_ssize_t>(c->ctx.emin),
        static_cast<Kv_ssize_t>(c->ctx.emax), c->capitals, c->ctx.clamp, flags, traps);
}

// ---- methods ------------------------------------------------------------------------------

}  // namespace

// The exponent of the smallest subnormal, Emin - (prec - 1). With the values of initDefaultRecord
// this is -999999 - 27 = -1000026.
KvObject *contextEtiny(KvObject *self, KvObject *) noexcept {
    return KvLong_FromSsize_t(mpd_etiny(ctxOf(self)));
}

// The largest exponent a full-length coefficient can have, Emax - (prec - 1): 999999 - 27 = 999972
// for the same values.
KvObject *contextEtop(KvObject *self, KvObject *) noexcept { return KvLong_FromSsize_t(mpd_etop(ctxOf(self))); }

// Zeroing the word is enough to empty the flags mapping as well, since it reads this same word.
// The traps are left as they are.
KvObject *contextClearFlags(KvObject *self, KvObject *) noexcept {
    ctxOf(self)->status = 0;
    Kv_RETURN_NONE;
}

KvObject *contextClearTraps(KvObject *self, KvObject *) noexcept {
    ctxOf(self)->traps = 0;
    Kv_RETURN_NONE;
}

// These methods use the calling convention that passes the defining class, which lets arguments
// through, so the check is made by hand. kwnames may be null or an empty tuple when there are no
// keywords.
bool noArguments(const char *message, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, message);
        return false;
    }
    return true;
}

// Keeps the flags already raised. The result comes from contextCopy and so is a plain Context,
// even when self is a subclass instance.
KvObject *contextCopyMethod(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                            KvObject *kwnames) noexcept {
    if (!noArguments("copy() takes no arguments", nargs, kwnames)) return nullptr;
    return contextCopy(stateOfDefining(cls), self, true);
}

KvObject *contextCopyDunder(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                            KvObject *kwnames) noexcept {
    if (!noArguments("__copy__() takes no arguments", nargs, kwnames)) return nullptr;
    return contextCopy(stateOfDefining(cls), self, true);
}

KvObject *contextReduce(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                        KvObject *kwnames) noexcept {
    if (!noArguments("__reduce__() takes no arguments", nargs, kwnames)) return nullptr;
    ModuleState *st = stateOfDefining(cls);
    ContextObject *c = asCtx(self);
    // The words are stored as lists of signals and not as numbers, so that a pickle does not
    // depend on the library's bit values.
    KvObject *flags = statusToSignalList(st, c->ctx.status);
    if (!flags) return nullptr;
    KvObject *traps = statusToSignalList(st, c->ctx.traps);
    if (!traps) {
        Kv_DECREF(flags);
        return nullptr;
    }
    // The tuple follows the positional order of the constructor, so unpickling is an ordinary call
    // of the type. Using KV_TYPE(self) keeps a subclass, unlike contextCopy. The O codes take
    // their own references, hence the two releases below.
    KvObject *r = Kv_BuildValue("O(nsnniiOO)", KV_TYPE(self), static_cast<Kv_ssize_t>(c->ctx.prec),
                                mpd_round_string[c->ctx.round], static_cast<Kv_ssize_t>(c->ctx.emin),
                                static_cast<Kv_ssize_t>(c->ctx.emax), c->capitals, c->ctx.clamp, flags, traps);
    Kv_DECREF(flags);
    Kv_DECREF(traps);
    return r;
}

KvObject *contextReplace(KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                         KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kSettingNames, "__replace__", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *v[kSettingCount];
    // Arguments are checked before the copy is made, so a misspelled keyword costs no allocation
    // and leaves nothing to release.
    if (!unpackSettings(&parser, args, nargs, kwnames, nullptr, v)) return nullptr;
    KvObject *copy = contextCopy(stateOfDefining(cls), self, true);
    if (!copy) return nullptr;
    if (applySettings(copy, v) < 0) {
        Kv_DECREF(copy);
        return nullptr;
    }
    return copy;
}



int roundingFromName(ModuleState *st, KvObject *name) noexcept {
    if (KvUnicode_Check(name)) {
        // A first pass by identity settles the usual case, where the caller passes the module's
        // own constant. The second pass compares text, for equal strings that are other objects,
        // such as one read from a pickle. Modes from MPD_ROUND_TRUNC on are not offered.
        for (int i = 0; i < MPD_ROUND_TRUNC; ++i)
            if (st->roundNames[i] == name) return i;
        for (int i = 0; i < MPD_ROUND_TRUNC; ++i)
            if (KvUnicode_Compare(st->roundNames[i], name) == 0) return i;
        // The comparison gives a nonzero result both for unequal text and for an error, so an
        // error shows only as a pending exception. It is kept instead of being replaced by the
        // message below.
        if (KvErr_Occurred()) return -1;
    }
    KvErr_SetString(KvExc_TypeError,
                    "valid values for rounding are:\n"
                    "  [ROUND_CEILING, ROUND_FLOOR, ROUND_UP, ROUND_DOWN,\n"
                    "   ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_HALF_EVEN,\n"
                    "   ROUND_05UP]");
    return -1;
}

KvObject *contextCopy(ModuleState *st, KvObject *src, bool keepStatus) noexcept {
    KvObject *copy = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->contextType));
    if (!copy) return nullptr;
    // The words are copied by value into the new object, and its mappings, bound by contextNew to
    // its own record, show them at once. Nothing is shared with the source afterwards.
    asCtx(copy)->ctx = asCtx(src)->ctx;
    asCtx(copy)->ctx.newtrap = 0;
    if (!keepStatus) asCtx(copy)->ctx.status = 0;
    asCtx(copy)->capitals = asCtx(src)->capitals;
    return copy;
}

// ---- the current context ------------------------------------------------------------------

KvObject *currentContext(ModuleState *st) noexcept {
    KvObject *c = nullptr;
    // Success with c still null means that no context has been set in this execution context yet;
    // only a negative result is an error.
    if (KvContextVar_Get(st->contextVariable, nullptr, &c) < 0) return nullptr;
    if (c) return c;
    // The first use installs a private copy of the default template with its flags cleared, so
    // flags raised by arithmetic never land in the template. The caller owns the returned
    // reference on both paths.
    c = contextCopy(st, st->defaultTemplate, false);
    if (!c) return nullptr;
    KvObject *token = KvContextVar_Set(st->contextVariable, c);
    if (!token) {
        Kv_DECREF(c);
        return nullptr;
    }
    Kv_DECREF(token);
    return c;
}

KvObject *setCurrentContext(ModuleState *st, KvObject *v) noexcept {
    if (!isContext(st, v)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a context");
        return nullptr;
    }
    KvObject *c;
    // The three templates are shared by the whole module, so a copy is installed in their place,
    // without flags. After setcontext(DefaultContext), getcontext() is therefore a different
    // object, while for any other context it is the very object passed in.
    if (v == st->defaultTemplate || v == st->basicTemplate || v == st->extendedTemplate) {
        c = contextCopy(st, v, false);
        if (!c) return nullptr;
    } else {
        c = Kv_NewRef(v);
    }
    KvObject *token = KvContextVar_Set(st->contextVariable, c);
    // The variable holds its own reference by now, so ours is released whether or not the call
    // succeeded. The token would only serve to undo the change and is dropped as well.
    Kv_DECREF(c);
    if (!token) return nullptr;
    Kv_DECREF(token);
    Kv_RETURN_NONE;
}

KvObject *resolveContext(ModuleState *st, KvObject *v) noexcept {
    // Null and None both mean the current context. In each successful case the caller gets a
    // reference it must release.
    if (!v || v == Kv_None) return currentContext(st);
    if (!isContext(st, v)) {
        KvErr_SetString(KvExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    return Kv_NewRef(v);
}

namespace {

// ---- localcontext and its manager ---------------------------------------------------------

ContextManagerObject *asManager(KvObject *m) noexcept { return reinterpret_cast<ContextManagerObject *>(m); }

KvObject *managerEnter(KvObject *self, KvObject *) noexcept {
    ModuleState *st = stateOfType(KV_TYPE(self));
    if (!st) return nullptr;
    // localContext is a private copy and never one of the templates, so setCurrentContext installs
    // it as it is and the object returned to the with statement is the current context itself.
    KvObject *r = setCurrentContext(st, asManager(self)->localContext);
    if (!r) return nullptr;
    Kv_DECREF(r);
    return Kv_NewRef(asManager(self)->localContext);
}

// Puts back the context saved when localcontext() was called, not the one current at __enter__.
// The None returned on success is false, so an exception from the with block goes on to the
// caller, and the exception arguments need not be read.
KvObject *managerExit(KvObject *self, KvObject *const *, Kv_ssize_t) noexcept {
    ModuleState *st = stateOfType(KV_TYPE(self));
    if (!st) return nullptr;
    return setCurrentContext(st, asManager(self)->savedContext);
}

int managerTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(KV_TYPE(self));
    Kv_VISIT(asManager(self)->localContext);
    Kv_VISIT(asManager(self)->savedContext);
    return 0;
}

int managerClear(KvObject *self) noexcept {
    Kv_CLEAR(asManager(self)->localContext);
    Kv_CLEAR(asManager(self)->savedContext);
    return 0;
}

void managerDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject_GC_UnTrack(self);
    managerClear(self);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry managerMethods[] = {
    {"__enter__", KV_CFUNC(managerEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(managerExit), METH_VECTOR, "__exit__($self, /, *exc_info)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry managerSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(managerDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(managerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(managerClear)},
    {Kv_tp_methods, managerMethods},
    {0, nullptr},
};

}  // namespace

KvObject *getcontextFunction(KvObject *module, KvObject *) noexcept {
    return currentContext(static_cast<ModuleState *>(KvModule_GetState(module)));
}

KvObject *setcontextFunction(KvObject *module, KvObject *v) noexcept {
    return setCurrentContext(static_cast<ModuleState *>(KvModule_GetState(module)), v);
}

KvObject *localcontextFunction(KvObject *module, KvObject *const *args, Kv_ssize_t nargs,
                               KvObject *kwnames) noexcept {
    ModuleState *st = static_cast<ModuleState *>(KvModule_GetState(module));
    static const char *const keywords[] = {"ctx",      "prec",  "rounding", "Emin",  "Emax",
                                           "capitals", "clamp", "flags",    "traps", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "localcontext", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *source;
    KvObject *v[kSettingCount];
    if (!unpackSettings(&parser, args, nargs, kwnames, &source, v)) return nullptr;
    // A new reference, which later moves into the manager. It is fetched even when ctx is given,
    // since __exit__ needs it in either case.
    KvObject *saved = currentContext(st);
    if (!saved) return nullptr;
    if (!source || source == Kv_None) {
        // Borrowed from saved, which lives until the end of the function, so source is never
        // released on its own.
        source = saved;
    } else if (!isContext(st, source)) {
        Kv_DECREF(saved);
        KvErr_SetString(KvExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    // The copy keeps the flags of its source and the settings are applied to it, so neither the
    // current context nor a ctx argument is changed by this call.
    KvObject *local = contextCopy(st, source, true);
    if (!local || applySettings(local, v) < 0) {
        Kv_XDECREF(local);
        Kv_DECREF(saved);
        return nullptr;
    }
    ContextManagerObject *m = KvObject_GC_New(ContextManagerObject, st->contextManagerType);
    if (!m) {
        Kv_DECREF(local);
        Kv_DECREF(saved);
        return nullptr;
    }
    // Both references pass to the manager here, and managerClear gives them back. Tracking comes
    // after the fields are filled, so the collector cannot visit unset pointers.
    m->localContext = local;
    m->savedContext = saved;
    KvObject_GC_Track(m);
    return reinterpret_cast<KvObject *>(m);
}

KvObject *ieeeContextFunction(KvObject *module, KvObject *arg) noexcept {
    ModuleState *st = static_cast<ModuleState *>(KvModule_GetState(module));
    // Goes through the index protocol, so integer-like objects are accepted and a float is
    // refused.
    KvObject *index = _KvNumber_Index(arg);
    if (!index) return nullptr;
    Kv_ssize_t bits = KvLong_AsSsize_t(index);
    Kv_DECREF(index);
    if (bits == -1 && KvErr_Occurred()) return nullptr;
    // 32, 64, 96 and 128 pass, 48 does not. The upper limit also makes the later cast to int
    // lossless.
    if (bits <= 0 || bits > MPD_IEEE_CONTEXT_MAX_BITS || bits % 32) {
        KvErr_Format(KvExc_ValueError, "argument must be a multiple of 32, with a maximum of %d",
                     MPD_IEEE_CONTEXT_MAX_BITS);
        return nullptr;
    }
    KvObject *c = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->contextType));
    if (!c) return nullptr;
    mpd_context_t *ctx = ctxOf(c);
    // Replaces the record inherited from the default template with the parameters of the
    // interchange format; for 64 bits these are prec 16, Emax 384 and Emin -383.
    if (mpd_ieee_context(ctx, static_cast<int>(bits)) < 0) {
        Kv_DECREF(c);
        KvErr_SetString(KvExc_RuntimeError, "internal error in IEEEContext");
        return nullptr;
    }
    // Starts with no traps, so exceptional results come back as special values and raise flags
    // instead of exceptions.
    ctx->traps = 0;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->allcr = 1;
    return c;
}

KvSlotEntry contextSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(contextDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(contextTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(contextClear)},
    {Kv_tp_repr, reinterpret_cast<void *>(contextRepr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(contextGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(contextSetAttr)},
    {Kv_tp_doc, const_cast<char *>("Context(prec=None, rounding=None, Emin=None, Emax=None, capitals=None,\n"
                                   "        clamp=None, flags=None, traps=None)\n--\n\n"
                                   "The context affects almost all operations and controls rounding,\n"
                                   "Over/Underflow, raising of exceptions and much more.")},
    {Kv_tp_methods, contextArithmeticMethods},
    {Kv_tp_getset, contextGetSet},
    {Kv_tp_init, reinterpret_cast<void *>(contextInit)},
    {Kv_tp_new, reinterpret_cast<void *>(contextNew)},
    {Kv_tp_token, Kv_TP_USE_SPEC},
    {0, nullptr},
};

// Subclassing is allowed, which is why contextNew has a second allocation path and why methods
// receive their defining class.
KvType_Spec contextSpec = {"decimal.Context", static_cast<int32_t>(sizeof(ContextObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           contextSlots};

// Scripts cannot create a manager directly; localcontextFunction builds it with both contexts set,
// so __enter__ and __exit__ need no check for a half-made one.
KvType_Spec contextManagerSpec = {"decimal.ContextManager", static_cast<int32_t>(sizeof(ContextManagerObject)), 0,
                                  Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                      Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                                  managerSlots};

}  // namespace kv::decimal
