// Modules/_decimal/decimal_internal.h: the records and internal operations shared by the files
// of the _decimal extension module (decimal arithmetic over libmpdec).
#pragma once

#include <mpdecimal.h>

#include <cstddef>
#include <cstdint>

#include "Kavrel.h"
#include "structmember.h"

namespace kv::decimal {

// Status bits of our own conversions; they never reach a context.
inline constexpr uint32_t kInvalidSignalKey = 0x8000;
inline constexpr uint32_t kKavrelError = 0x10000;
inline constexpr uint32_t kConversionFailed = kInvalidSignalKey | kKavrelError;
// The largest trap or status word a context accepts.
inline constexpr uint32_t kMaxStatus = 0x7FFF;
inline constexpr uint32_t kInvalidOperationBits = 0x3BA;
// libmpdec's "not implemented" bit, which this module uses for the mixing of floats.
inline constexpr uint32_t MPD_Float_operation = MPD_Not_implemented;

struct SignalMapEntry {
    const char *name;
    const char *qualifiedName;
    uint32_t flag;
    KvObject *exception;
};

inline constexpr int kSignalCount = 9;
inline constexpr int kConditionCount = 5;

struct ModuleState {
    KvTypeObject *contextManagerType;
    KvTypeObject *contextType;
    KvTypeObject *signalDictMixinType;
    KvTypeObject *decimalType;
    KvTypeObject *signalDictType;
    KvTypeObject *decimalTupleType;
    KvObject *decimalException;
    KvObject *contextVariable;
    KvObject *defaultTemplate;
    KvObject *basicTemplate;
    KvObject *extendedTemplate;
    KvObject *roundNames[MPD_ROUND_TRUNC];
    KvObject *rationalType;
    KvObject *fallbackDecimalType;
    KvObject *signalTuple;
    SignalMapEntry *signalTable;
    SignalMapEntry *conditionTable;
    KvBinaryFn longMultiply;
    KvBinaryFn longFloorDivide;
    KvTernaryFn longPower;
    KvUnaryFn floatAbsolute;
    KvCFunction longBitLength;
    KvCFunction floatAsIntegerRatio;
};

struct SignalDictObject {
    KvObject ob_base;
    uint32_t *statusFlags;
};

struct ContextObject {
    KvObject ob_base;
    mpd_context_t ctx;
    KvObject *traps;
    KvObject *flags;
    int32_t capitals;
    void *threadState;
    ModuleState *state;
};

struct DecimalObject {
    KvObject ob_base;
    Kv_hash_t hash;
    mpd_t number;
    mpd_uint_t inlineWords[4];
};

struct ContextManagerObject {
    KvObject ob_base;
    KvObject *localContext;
    KvObject *savedContext;
};

inline mpd_context_t *ctxOf(KvObject *c) noexcept { return &reinterpret_cast<ContextObject *>(c)->ctx; }
inline mpd_t *mpdOf(KvObject *d) noexcept { return &reinterpret_cast<DecimalObject *>(d)->number; }

extern KvModuleDef moduleDef;
extern KvType_Spec decimalSpec;
extern KvType_Spec contextSpec;
extern KvType_Spec contextManagerSpec;
extern KvType_Spec signalDictMixinSpec;
extern KvMethodEntry contextArithmeticMethods[];

ModuleState *stateOfType(KvTypeObject *type) noexcept;
ModuleState *stateOfDefining(KvTypeObject *cls) noexcept;

inline bool isDecimal(ModuleState *st, KvObject *v) noexcept {
    return KV_TYPE(v) == st->decimalType || KvType_IsSubtype(KV_TYPE(v), st->decimalType);
}
inline bool isContext(ModuleState *st, KvObject *v) noexcept {
    return KV_TYPE(v) == st->contextType || KvType_IsSubtype(KV_TYPE(v), st->contextType);
}

// ---- signals and status (decimal_signals.cpp) ----------------------------------------------
int recordStatus(KvObject *context, uint32_t status) noexcept;
uint32_t signalListToStatus(ModuleState *st, KvObject *list) noexcept;
uint32_t signalDictToStatus(ModuleState *st, KvObject *val) noexcept;
KvObject *statusToSignalList(ModuleState *st, uint32_t status) noexcept;
int createSignalClasses(KvObject *module, ModuleState *st) noexcept;
void clearSignalTables(ModuleState *st) noexcept;
int traverseSignalTables(ModuleState *st, KvVisitFn visit, void *arg) noexcept;

// ---- contexts (decimal_context.cpp) --------------------------------------------------------
int roundingFromName(ModuleState *st, KvObject *name) noexcept;
/// A new Context of the module's type with src's record; the status word is kept or cleared.
KvObject *contextCopy(ModuleState *st, KvObject *src, bool keepStatus) noexcept;
KvObject *currentContext(ModuleState *st) noexcept;
KvObject *setCurrentContext(ModuleState *st, KvObject *v) noexcept;
/// The given context (a new reference), or the current one when it is None or absent.
KvObject *resolveContext(ModuleState *st, KvObject *v) noexcept;
void initDefaultRecord(mpd_context_t *ctx) noexcept;
KvObject *getcontextFunction(KvObject *module, KvObject *) noexcept;
KvObject *setcontextFunction(KvObject *module, KvObject *v) noexcept;
KvObject *localcontextFunction(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *ieeeContextFunction(KvObject *module, KvObject *arg) noexcept;

// ---- Decimal objects and conversion (decimal_convert.cpp) ----------------------------------
KvObject *newDecimal(ModuleState *st, KvTypeObject *type) noexcept;
inline KvObject *newDecimal(ModuleState *st) noexcept { return newDecimal(st, st->decimalType); }
KvObject *decimalFromObjectExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept;
KvObject *decimalFromObject(ModuleState *st, KvObject *v, KvObject *context) noexcept;
KvObject *decimalFromIntExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept;
KvObject *decimalFromFloatExact(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept;
KvObject *decimalFromFloatContext(ModuleState *st, KvTypeObject *type, KvObject *v, KvObject *context) noexcept;
KvObject *decimalApplyContext(ModuleState *st, KvObject *v, KvObject *context) noexcept;
/// 1 with a new Decimal in *out; 0 with an error set, or (without raising) NotImplemented in *out.
int convertOperand(ModuleState *st, bool raise, KvObject *v, KvObject **out, KvObject *context) noexcept;
/// 1 with both operands in *a and *b (new references); 0 with *b NotImplemented or null.
int convertComparisonOperand(ModuleState *st, KvObject *v, KvObject *w, int op, KvObject *context,
                             KvObject **a, KvObject **b) noexcept;
KvObject *decimalText(KvObject *dec, bool capitals, bool engineering) noexcept;
KvObject *decimalFromFloatMethod(KvObject *cls, KvObject *f) noexcept;
KvObject *decimalFromNumberMethod(KvObject *cls, KvObject *number) noexcept;

// ---- Decimal arithmetic, comparison, hashing, formatting, conversion out ------------------
KvObject *decimalToInt(ModuleState *st, KvObject *dec, KvObject *context, int round) noexcept;
KvObject *decimalRichCompare(KvObject *v, KvObject *w, int op) noexcept;
Kv_hash_t decimalHash(KvObject *v) noexcept;
KvObject *decimalFormat(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;

}  // namespace kv::decimal

namespace kv::decimal {

// The Context methods that are not arithmetic (decimal_context.cpp); the method table of the
// type lists them with the operations (decimal_context_ops.cpp).
KvObject *contextEtiny(KvObject *self, KvObject *) noexcept;
KvObject *contextEtop(KvObject *self, KvObject *) noexcept;
KvObject *contextClearFlags(KvObject *self, KvObject *) noexcept;
KvObject *contextClearTraps(KvObject *self, KvObject *) noexcept;
KvObject *contextCopyMethod(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                            KvObject *kwnames) noexcept;
KvObject *contextCopyDunder(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                            KvObject *kwnames) noexcept;
KvObject *contextReduce(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs,
                        KvObject *kwnames) noexcept;
KvObject *contextReplace(KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                         KvObject *kwnames) noexcept;
/// TypeError with the message when any argument is given.
bool noArguments(const char *message, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

}  // namespace kv::decimal

namespace kv::decimal {

using UnaryOp = void (*)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);
using BinaryOp = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);
using TernaryOp = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);

// One libmpdec operation on converted operands (references borrowed) under a context whose
// status it records: a new Decimal of the exact type, or null with the error set.
KvObject *applyUnary(ModuleState *st, UnaryOp op, KvObject *a, KvObject *context) noexcept;
KvObject *applyBinary(ModuleState *st, BinaryOp op, KvObject *a, KvObject *b, KvObject *context) noexcept;
KvObject *applyTernary(ModuleState *st, TernaryOp op, KvObject *a, KvObject *b, KvObject *c,
                       KvObject *context) noexcept;
/// applyBinary with both results of a division: the pair (quotient, remainder).
KvObject *applyDivmod(ModuleState *st, KvObject *a, KvObject *b, KvObject *context) noexcept;
/// Converts count operands with the raise flag; on failure releases those converted.
bool convertOperands(ModuleState *st, KvObject *const *in, int count, KvObject **out, KvObject *context) noexcept;
void releaseOperands(KvObject **ops, int count) noexcept;
/// The class name of mpd_class, the predicates and same_quantum on a libmpdec number.
KvObject *numberClass(KvObject *dec, KvObject *context) noexcept;
bool isNormal(const mpd_t *m, const mpd_context_t *ctx) noexcept;
bool isSubnormal(const mpd_t *m, const mpd_context_t *ctx) noexcept;
KvObject *quietCompareTotal(ModuleState *st, KvObject *a, KvObject *b, bool magnitude) noexcept;
KvObject *newRadix(ModuleState *st) noexcept;

KvObject *decimalNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept;
KvObject *decimalVectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept;
void decimalRelease(KvObject *self) noexcept;

}  // namespace kv::decimal

namespace kv::decimal {

// The libmpdec operations whose form differs from UnaryOp or BinaryOp (no context, or a
// result code), in the form of the others.
inline void copyAbs(mpd_t *r, const mpd_t *a, const mpd_context_t *, uint32_t *status) noexcept {
    mpd_qcopy_abs(r, a, status);
}
inline void copyNegate(mpd_t *r, const mpd_t *a, const mpd_context_t *, uint32_t *status) noexcept {
    mpd_qcopy_negate(r, a, status);
}
inline void copySign(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *, uint32_t *status) noexcept {
    mpd_qcopy_sign(r, a, b, status);
}
inline void compare(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *c, uint32_t *status) noexcept {
    mpd_qcompare(r, a, b, c, status);
}
inline void compareSignal(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *c,
                          uint32_t *status) noexcept {
    mpd_qcompare_signal(r, a, b, c, status);
}

}  // namespace kv::decimal
