// Modules/_interpchannels/channels_module.cpp: the built-in module _interpchannels, the
// Kavrel face of the channels: channel-ID objects, the info record, the channel errors and
// the module functions, and the sharing of channel IDs and channel ends between
// interpreters.

#include <cstring>

#include "channels.h"
#include "internal/module_slots.h"
#include "internal/errors.h"
#include "internal/kvtime.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "kvatexit.h"
#include "structseq.h"

namespace kv::channels {
namespace {

// Turns Kavrel-level calls into operations on the channel registry, converting arguments, result
// codes and objects at the boundary. A typical function reduces its ID argument to an integer with
// channelIdArg, calls the registry, and hands a non-zero result to raiseCode, which picks the
// exception from this per-module state. Creating an ID object takes a count on its channel through
// idIncref and deallocation gives it back through idDecref. An ID or channel end crosses
// interpreters as the plain integers of SharedChannelId and is rebuilt with the receiving
// interpreter's own module state. moduleExec starts the registry before it makes any type, and
// moduleFree stops it again.
struct ModState {
    KvObject *send_channel_type;
    KvObject *recv_channel_type;
    KvObject *ChannelInfoType;
    KvObject *ChannelIDType;
    KvObject *ChannelError;
    KvObject *ChannelNotFoundError;
    KvObject *ChannelClosedError;
    KvObject *ChannelEmptyError;
    KvObject *ChannelNotEmptyError;
    int32_t started;                   // this module counts in the registry start
};
// Number of object pointers at the front of ModState. clearState and moduleTraverse walk the
// struct as an array of this length, so a new object field must go before started and raise this
// count, or it is neither visited nor released.
constexpr int kStateObjects = 9;

ModState *stateOf(KvObject *module) noexcept { return static_cast<ModState *>(KvModule_GetState(module)); }

/// The state of the current interpreter's module (importing it); kept alive by `hold`.
ModState *currentState(Ref &hold) noexcept {
    // Going through the import system finds the state of whichever interpreter is running, which
    // the sharing callbacks need because they are given no module. The returned pointer is valid
    // as long as the caller's hold keeps the module alive.
    hold.reset(KvImport_ImportModule("_interpchannels"));
    return hold ? stateOf(hold.get()) : nullptr;
}

/// Raises a channel result code; -1 and unknown codes leave the pending error.
void raiseCode(ModState *st, int code, int64_t cid) noexcept {
    long long id = static_cast<long long>(cid);
    // The switch covers the registry's result codes; the caller has already established that the
    // code is non-zero and returns its own failure value afterwards.
    switch (code) {
    case kErrNotFound:
        KvErr_Format(st->ChannelNotFoundError, "channel %lld not found", id);
        break;
    case kErrClosed:
        KvErr_Format(st->ChannelClosedError, "channel %lld is closed", id);
        break;
    case kErrClosedWaiting:
        KvErr_Format(st->ChannelClosedError, "channel %lld has closed", id);
        break;
    case kErrAlreadyClosed:
        // An exception that is already pending is kept here, since it says more than the generic
        // message would.
        if (!KvErr_Occurred()) KvErr_Format(st->ChannelClosedError, "channel %lld is already closed", id);
        break;
    case kErrEmpty:
        KvErr_Format(st->ChannelEmptyError, "channel %lld is empty", id);
        break;
    case kErrNotEmpty:
        KvErr_Format(st->ChannelNotEmptyError, "channel %lld may not be closed if not empty (try force=True)", id);
        break;
    case kErrMutexInit:
        KvErr_SetString(st->ChannelError, "can't initialize mutex for channel management");
        break;
    case kErrNoNextId:
        KvErr_SetString(st->ChannelError, "failed to get a channel ID");
        break;
    default:
        // A code of -1 normally arrives with an exception set. The SystemError makes sure that a
        // failure without one still raises something, because returning null with no exception is
        // itself an error.
        if (!KvErr_Occurred()) KvErr_Format(KvExc_SystemError, "unexpected channel result %d", code);
        break;
    }
}

// ---- channel-ID objects -----------------------------------------------------------------------

struct ChannelIdObj {
    // The object header has to come first, so that a KvObject pointer and a ChannelIdObj pointer
    // can be cast into each other.
    KvObject ob_base;
    int64_t cid;
    int32_t end;                       // 1 send, -1 receive, 0 both
    // When non-zero, and end names one side, sharing this ID with another interpreter tries to
    // deliver a send or receive object there instead of a bare ID; see channelIdFromShared.
    int32_t resolve;
};

// Accepts subclasses too. The null check covers the time before execBody has stored the type and
// after clearState has dropped it; then nothing counts as a channel ID.
bool isChannelId(ModState *st, KvObject *obj) noexcept {
    return st->ChannelIDType && KvType_IsSubtype(KV_TYPE(obj), reinterpret_cast<KvTypeObject *>(st->ChannelIDType));
}

/// A new ID object; with `force` an unknown channel is no error (nothing is counted then).
KvObject *newChannelId(ModState *st, KvTypeObject *type, int64_t cid, int end, bool force, bool resolve) noexcept {
    // The count is taken before the object exists, so the object is not created for a channel that
    // was refused.
    int rc = idIncref(cid, force);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    auto *obj = reinterpret_cast<ChannelIdObj *>(type->tp_alloc(type, 0));
    if (!obj) {
        // No object was made, so channelIdDealloc will not run for it and the count must be given
        // back here.
        idDecref(cid);
        return nullptr;
    }
    obj->cid = cid;
    obj->end = end;
    obj->resolve = resolve ? 1 : 0;
    return reinterpret_cast<KvObject *>(obj);
}

// The channel ID and the type are read before tp_free, as the object's memory is gone afterwards.
// The type is a heap type whose instances each own a reference to it, so that reference is dropped
// once the instance is freed. The channel's count goes last and needs just the saved integer.
void channelIdDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<ChannelIdObj *>(op);
    int64_t cid = self->cid;
    KvTypeObject *type = KV_TYPE(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
    idDecref(cid);
}

KvObject *channelIdRepr(KvObject *op) noexcept {
    auto *self = reinterpret_cast<ChannelIdObj *>(op);
    const char *name = KV_TYPE(op)->tp_name;
    // Strips the module prefix, so "_interpchannels.ChannelID" is shown as "ChannelID" and a send
    // ID for channel 5 reads ChannelID(5, send=True).
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    long long id = static_cast<long long>(self->cid);
    if (self->end == 1) return KvUnicode_FromFormat("%s(%lld, send=True)", name, id);
    if (self->end == -1) return KvUnicode_FromFormat("%s(%lld, recv=True)", name, id);
    return KvUnicode_FromFormat("%s(%lld)", name, id);
}

KvObject *channelIdStr(KvObject *op) noexcept {
    return KvUnicode_FromFormat("%lld", static_cast<long long>(reinterpret_cast<ChannelIdObj *>(op)->cid));
}

// Serves both nb_int and nb_index, and channelIdHash builds on it as well, so the three agree on
// the same integer.
KvObject *channelIdInt(KvObject *op) noexcept {
    return KvLong_FromLongLong(reinterpret_cast<ChannelIdObj *>(op)->cid);
}

// Hashes the ID as the equal integer would hash, because channelIdRichCompare lets an ID equal an
// int; equal keys must have equal hashes to work in dicts and sets. The end is left out, so the
// send and receive IDs of one channel share a hash yet compare unequal.
Kv_hash_t channelIdHash(KvObject *op) noexcept {
    Ref id{channelIdInt(op)};
    return id ? KvObject_Hash(id.get()) : -1;
}

KvObject *channelIdRichCompare(KvObject *self, KvObject *other, int op) noexcept {
    // IDs have no order. NotImplemented lets the other operand try, after which the interpreter
    // raises a TypeError for an ordering comparison.
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return nullptr;
    if (!isChannelId(st, self)) Kv_RETURN_NOTIMPLEMENTED;
    auto *a = reinterpret_cast<ChannelIdObj *>(self);
    bool equal;
    if (isChannelId(st, other)) {
        auto *b = reinterpret_cast<ChannelIdObj *>(other);
        // Two IDs must agree on the end as well as the number: the send ID of channel 5 differs
        // from its receive ID, although each equals the int 5.
        equal = a->end == b->end && a->cid == b->cid;
    } else if (KvLong_Check(other)) {
        int overflow = 0;
        long long v = KvLong_AsLongLongAndOverflow(other, &overflow);
        // On overflow the conversion also returns -1 but sets the overflow flag and no exception,
        // so this test catches real errors while a huge int falls through and simply compares
        // unequal.
        if (v == -1 && KvErr_Occurred()) return nullptr;
        equal = !overflow && v >= 0 && v == a->cid;
    } else if (KvNumber_Check(other)) {
        // Other number types, such as floats, are left to the integer's own comparison, so an ID
        // for channel 5 equals 5.0. The operator is passed on, which means the result already
        // answers the equal or not-equal question.
        Ref id{KvLong_FromLongLong(a->cid)};
        if (!id) return nullptr;
        return KvObject_RichCompare(id.get(), other, op);
    } else {
        Kv_RETURN_NOTIMPLEMENTED;
    }
    // Folds both operators into one test: with equal true, the equality operator gives True and
    // the inequality operator False; with equal false, the reverse.
    if ((op == KvCmp_EQUAL) == equal) Kv_RETURN_TRUE;
    Kv_RETURN_FALSE;
}

KvObject *channelIdEnd(KvObject *op, void *) noexcept {
    int end = reinterpret_cast<ChannelIdObj *>(op)->end;
    return KvUnicode_InternFromString(end == 1 ? "send" : end == -1 ? "recv" : "both");
}

// Makes a new ID for the same channel with a chosen end, keeping the object's own type and its
// resolve flag. Creation is forced, so reading the attribute still works when the channel no
// longer exists.
KvObject *channelIdSide(KvObject *op, int end) noexcept {
    auto *self = reinterpret_cast<ChannelIdObj *>(op);
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return nullptr;
    return newChannelId(st, KV_TYPE(op), self->cid, end, true, self->resolve != 0);
}

KvObject *channelIdSend(KvObject *op, void *) noexcept { return channelIdSide(op, 1); }
KvObject *channelIdRecv(KvObject *op, void *) noexcept { return channelIdSide(op, -1); }

// The setter column is null throughout, which makes the attributes read-only. The send and recv
// entries build a fresh object on each access.
KvGetSetEntry channelIdGetset[] = {
    {"end", channelIdEnd, nullptr, "'send', 'recv', or 'both'", nullptr},
    {"send", channelIdSend, nullptr, "the 'send' end of the channel", nullptr},
    {"recv", channelIdRecv, nullptr, "the 'recv' end of the channel", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hash and rich comparison have to stay together and consistent, see channelIdHash. The type needs
// no traverse slot because its instances hold integers and no object references.
KvSlotEntry channelIdSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(channelIdDealloc)},
    {Kv_tp_doc, const_cast<char *>("A channel ID identifies a channel and may be used as an int.")},
    {Kv_tp_repr, reinterpret_cast<void *>(channelIdRepr)},
    {Kv_tp_str, reinterpret_cast<void *>(channelIdStr)},
    {Kv_tp_hash, reinterpret_cast<void *>(channelIdHash)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(channelIdRichCompare)},
    {Kv_tp_getset, channelIdGetset},
    {Kv_nb_int, reinterpret_cast<void *>(channelIdInt)},
    {Kv_nb_index, reinterpret_cast<void *>(channelIdInt)},
    {0, nullptr},
};

// Calling the type directly is disallowed, so scripts obtain IDs through _channel_id, create and
// the other functions that go through newChannelId, which keeps the channel's count in step. The
// type can be subclassed, which is why isChannelId tests for subtypes.
KvType_Spec channelIdSpec = {"_interpchannels.ChannelID", static_cast<int32_t>(sizeof(ChannelIdObj)), 0,
                             Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_DISALLOW_INSTANTIATION | Kv_TPFLAGS_IMMUTABLETYPE |
                                 Kv_TPFLAGS_BASETYPE,
                             channelIdSlots};

/// A channel-ID argument: an ID object, or a non-negative int; -1 with the error set.
int64_t channelIdArg(ModState *st, KvObject *obj, int *end = nullptr) noexcept {
    // Set first, so that a plain integer argument and the error paths all report both ends.
    if (end) *end = 0;
    if (isChannelId(st, obj)) {
        auto *id = reinterpret_cast<ChannelIdObj *>(obj);
        if (end) *end = id->end;
        return id->cid;
    }
    // Objects with an index conversion are accepted, not just ints; a float or a string is refused
    // here with a TypeError.
    if (!KvIndex_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "channel ID must be an int, got %.100s", KV_TYPE(obj)->tp_name);
        return -1;
    }
    Ref index{KvNumber_Index(obj)};
    if (!index) return -1;
    long long v = KvLong_AsLongLong(index.get());
    // -1 is also a legal conversion result, so the pending exception tells failure apart from a
    // real -1, which the range check below refuses. A value too large for 64 bits fails here with
    // the conversion's own error.
    if (v == -1 && KvErr_Occurred()) return -1;
    // Keeping negative numbers out lets callers treat any result below zero as a failure with the
    // exception already set.
    if (v < 0) {
        KvErr_Format(KvExc_ValueError, "channel ID must be a non-negative int, got %R", obj);
        return -1;
    }
    return v;
}

// ---- sharing channel IDs and channel ends --------------------------------------------------------

struct SharedChannelId {
    // Plain integers with no object pointers, so the receiving interpreter can rebuild the ID
    // without touching an object that belongs to the sender.
    int64_t cid;
    int32_t end;
    int32_t resolve;
};

/// The registered send or receive class, importing the module that registers them.
KvObject *endType(Ref &hold, int end) noexcept {
    // The result is a borrowed reference owned by the module state, so the caller's hold has to
    // outlive every use of the type.
    ModState *st = currentState(hold);
    if (!st) return nullptr;
    // Any end other than 1 selects the receive class; channelIdFromShared sends IDs for both ends
    // away before it gets here.
    KvObject *type = end == 1 ? st->send_channel_type : st->recv_channel_type;
    if (type) return type;
    Ref mod{KvImport_ImportModule("concurrent.interpreters._channels")};
    // If the first module cannot be imported, its error is dropped and a second module that may
    // register the classes is tried. When that import fails too, its own error is the one the
    // caller sees.
    if (!mod) {
        KvErr_Clear();
        mod.reset(KvImport_ImportModule("test.support.channels"));
        if (!mod) return nullptr;
    }
    // The slot has to be read again: the import may have run _register_end_types on this very
    // state and filled it. The import can also succeed without registering anything, hence the
    // check that follows.
    type = end == 1 ? st->send_channel_type : st->recv_channel_type;
    if (!type) KvErr_SetString(KvExc_RuntimeError, "the channel end classes are not registered");
    return type;
}

// Runs in the receiving interpreter. It builds a plain ID first and replaces it with a channel end
// if the sender asked for that and the ID names a single side.
KvObject *channelIdFromShared(KvXIData *xidata) noexcept {
    auto *shared = static_cast<SharedChannelId *>(xidata->data);
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return nullptr;
    // Creation is not forced, so receiving an ID for a channel that is gone raises an error. The
    // new ID has its resolve flag off, so sharing it onward gives a bare ID.
    KvObject *id = newChannelId(st, reinterpret_cast<KvTypeObject *>(st->ChannelIDType), shared->cid, shared->end,
                                false, false);
    if (!id || shared->end == 0 || !shared->resolve) return id;
    // From here the reference belongs to idRef. Returning the end object drops it, leaving alive
    // whatever reference the end took, while the fallback below releases it to the caller.
    Ref idRef{id};
    Ref typeHold;
    KvObject *type = endType(typeHold, shared->end);
    KvObject *result = type ? KvObject_CallOneArg(type, id) : nullptr;
    // Turning the ID into an end is best effort: if the class cannot be found or its constructor
    // fails, the error is cleared and the receiver gets the bare ID.
    if (!result) {
        KvErr_Clear();
        return idRef.release();
    }
    return result;
}

// Shared by both kinds of object: idobj must already be known to be a channel ID, since it is cast
// without a check, and rebuild decides what the receiver gets.
int fillSharedId(KvThreadState *tstate, KvObject *idobj, KvXIData *xidata, KvXIData_NewObjectFn rebuild) noexcept {
    auto *id = reinterpret_cast<ChannelIdObj *>(idobj);
    if (_KvXIData_InitWithSize(xidata, tstate->interp, sizeof(SharedChannelId), idobj, rebuild) < 0) {
        // Clears whatever the failed initialisation left in the record, so the caller gets back an
        // empty one along with the error.
        _KvXIData_Clear(tstate->interp, xidata);
        return -1;
    }
    auto *shared = static_cast<SharedChannelId *>(xidata->data);
    *shared = SharedChannelId{id->cid, id->end, id->resolve};
    return 0;
}

int shareChannelId(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return -1;
    // The callback is registered for the ID type, but the object is checked against the current
    // module state before its fields are read as a ChannelIdObj.
    if (!isChannelId(st, obj)) {
        KvErr_Format(KvExc_TypeError, "'_id' attribute must be an %N object, not %T", st->ChannelIDType, obj);
        return -1;
    }
    return fillSharedId(tstate, obj, xidata, channelIdFromShared);
}

// Counterpart of shareChannelEnd in the receiving interpreter. In contrast to channelIdFromShared
// there is no fallback: if the ID, the class or the construction fails, the error goes to the
// receiver.
KvObject *channelEndFromShared(KvXIData *xidata) noexcept {
    auto *shared = static_cast<SharedChannelId *>(xidata->data);
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return nullptr;
    Ref id{newChannelId(st, reinterpret_cast<KvTypeObject *>(st->ChannelIDType), shared->cid, shared->end, false,
                        false)};
    if (!id) return nullptr;
    Ref typeHold;
    KvObject *type = endType(typeHold, shared->end);
    if (!type) return nullptr;
    return KvObject_CallOneArg(type, id.get());
}

int shareChannelEnd(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    // An end object is shared through its _id attribute. What crosses is that ID's number and
    // side, and any other state of the end object stays behind.
    Ref idobj{KvObject_GetAttrString(obj, "_id")};
    if (!idobj) return -1;
    Ref hold;
    ModState *st = currentState(hold);
    if (!st) return -1;
    // The attribute can hold anything a script put there, so its type is checked before
    // fillSharedId casts it.
    if (!isChannelId(st, idobj.get())) {
        KvErr_Format(KvExc_TypeError, "'_id' attribute must be an %N object, not %T", st->ChannelIDType,
                     idobj.get());
        return -1;
    }
    return fillSharedId(tstate, idobj.get(), xidata, channelEndFromShared);
}

// ---- module functions ----------------------------------------------------------------------------

#define KV_KWFUNC(fn) reinterpret_cast<KvCFunction>(reinterpret_cast<void (*)()>(fn))

// The accepted operations are 1 to 3, so 0 and 4 both raise ValueError.
int checkUnboundOp(int op) noexcept {
    if (op < 1 || op > 3) {
        KvErr_Format(KvExc_ValueError, "unsupported unboundop %d", op);
        return -1;
    }
    return 0;
}

int checkFallback(int fallback) noexcept {
    if (fallback != 0 && fallback != 1) {
        KvErr_Format(KvExc_ValueError, "unsupported fallback %d", fallback);
        return -1;
    }
    return 0;
}

KvObject *chCreate(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"unboundop", "fallback", nullptr};
    // -1 stands for an argument that was not given and selects the default; other values go
    // through the range checks, so -2 is refused.
    int unboundop = -1, fallback = -1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|ii:create", const_cast<char **>(keywords), &unboundop,
                                     &fallback)) {
        return nullptr;
    }
    if (unboundop == -1) unboundop = kDefaultUnboundOp;
    else if (checkUnboundOp(unboundop) < 0) return nullptr;
    if (fallback == -1) fallback = kDefaultFallback;
    else if (checkFallback(fallback) < 0) return nullptr;
    ModState *st = stateOf(module);
    int64_t cid = 0;
    int rc = create(unboundop, fallback, &cid);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    KvObject *id = newChannelId(st, reinterpret_cast<KvTypeObject *>(st->ChannelIDType), cid, 0, false, false);
    if (!id) {
        // Without an ID object the caller could not name the new channel, so it is destroyed
        // again. The exception is set aside around the call, so that destroy starts without one
        // pending and the original reason reaches the caller.
        KvObject *exc = KvErr_GetRaisedException();
        (void)destroy(cid);
        KvErr_SetRaisedException(exc);
    }
    return id;
}

/// Parses a lone channel ID argument.
bool cidOnly(KvObject *module, KvObject *args, KvObject *kwargs, const char *format, int64_t *cid) noexcept {
    static const char *keywords[] = {"cid", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &obj)) return false;
    *cid = channelIdArg(stateOf(module), obj);
    // Valid IDs are not negative, so a value below zero means channelIdArg failed and has set the
    // exception.
    return *cid >= 0;
}

KvObject *chDestroy(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t cid;
    if (!cidOnly(module, args, kwargs, "O:channel_destroy", &cid)) return nullptr;
    int rc = destroy(cid);
    if (rc) {
        raiseCode(stateOf(module), rc, cid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *chListAll(KvObject *module, KvObject *) noexcept {
    ModState *st = stateOf(module);
    size_t n = 0;
    // The rows are a copy made before any object is created. The local struct frees the array on
    // every way out of the function.
    ChannelSummary *rows = listAll(&n);
    struct Freer {
        ChannelSummary *p;
        ~Freer() { KvMem_RawFree(p); }
    } freer{rows};
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (size_t i = 0; i < n; i++) {
        // Creation is forced because a channel can be destroyed after the rows were copied; its
        // entry is then still listed instead of failing the whole call.
        Ref id{newChannelId(st, reinterpret_cast<KvTypeObject *>(st->ChannelIDType), rows[i].cid, 0, true, false)};
        if (!id) return nullptr;
        Ref item{Kv_BuildValue("(Oii)", id.get(), rows[i].unboundop, rows[i].fallback)};
        if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

KvObject *chListInterpreters(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"cid", "send", nullptr};
    KvObject *cidObj = nullptr;
    int send = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O$p:channel_list_interpreters", const_cast<char **>(keywords),
                                     &cidObj, &send)) {
        return nullptr;
    }
    ModState *st = stateOf(module);
    int64_t cid = channelIdArg(st, cidObj);
    if (cid < 0) return nullptr;
    // Interpreter IDs are gathered under the runtime's list lock, objects made after it.
    int64_t *ids = nullptr;
    // The result array starts empty and grows 8, 16, 32 and so on, through the raw allocator, as
    // the interpreter list stays locked during the loop.
    size_t n = 0, cap = 0;
    int rc = 0;
    _KvRuntime.interpreters_mutex.lock();
    for (KvInterpreterState *i = _KvRuntime.interpreters_head; i && rc == 0; i = i->next) {
        if (i->end_claimed == kKvEndFinal || i->creating) continue;   // gone, or not there yet
        bool open = false;
        rc = hasOpenEnd(cid, i->id, send != 0, &open);
        // An error leaves the loop through its rc test, so the unlock below is reached on every
        // path.
        if (rc || !open) continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 8;
            // A failed reallocation leaves the old block intact and ids unchanged, so the old
            // array is still freed further down.
            auto *grown = static_cast<int64_t *>(KvMem_RawRealloc(ids, cap * sizeof(int64_t)));
            if (!grown) {
                rc = -1;
                break;
            }
            ids = grown;
        }
        ids[n++] = i->id;
    }
    _KvRuntime.interpreters_mutex.unlock();
    struct Freer {
        int64_t *p;
        ~Freer() { KvMem_RawFree(p); }
    } freer{ids};
    // Running out of memory in the loop only records -1. The exception is an object, so it is
    // raised here, after the unlock, unless one is already pending; raiseCode then leaves it in
    // place.
    if (rc == -1 && !KvErr_Occurred()) KvErr_NoMemory();
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    // The interpreter list runs newest first; the result from the oldest.
    for (size_t k = n; k-- > 0;) {
        Ref id{KvLong_FromLongLong(ids[k])};
        if (!id || KvList_Append(list.get(), id.get()) < 0) return nullptr;
    }
    return list.release();
}

// Does the work of send and send_buffer, which differ in the format string, and thus the name in
// argument errors, and in whether the object is wrapped in a memory view.
KvObject *sendCommon(KvObject *module, KvObject *args, KvObject *kwargs, const char *format, bool buffer) noexcept {
    static const char *keywords[] = {"cid", "obj", "unboundop", "fallback", "blocking", "timeout", nullptr};
    KvObject *cidObj = nullptr, *obj = nullptr, *timeoutObj = Kv_None;
    int unboundop = -1, fallback = -1, blocking = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords), &cidObj, &obj, &unboundop,
                                     &fallback, &blocking, &timeoutObj)) {
        return nullptr;
    }
    ModState *st = stateOf(module);
    int64_t cid = channelIdArg(st, cidObj);
    if (cid < 0) return nullptr;
    // A negative timeout stands for waiting without limit. It cannot be confused with a caller's
    // value, since negative timeouts are rejected below.
    int64_t timeout = blocking ? -1000000000LL : 0;
    if (timeoutObj != Kv_None) {
        // A timeout has no meaning for a call that does not wait, so the pair is refused, even for
        // a timeout of 0.
        if (!blocking) {
            KvErr_SetString(KvExc_ValueError, "can't specify a timeout for a non-blocking call");
            return nullptr;
        }
        KvTime_t t = 0;
        if (_KvTime_FromSecondsObject(&t, timeoutObj, KvTime_ROUND_TIMEOUT) < 0) return nullptr;
        if (t < 0) {
            KvErr_SetString(KvExc_ValueError, "timeout value must be a non-negative number");
            return nullptr;
        }
        // Rounds up to whole microseconds, so 1500 becomes 2 and 2000 stays 2. The rounded figure
        // serves the limit check alone; the unrounded time is what gets passed on.
        int64_t us = t / 1000 + (t % 1000 != 0 ? 1 : 0);
        if (us > 4294967294000LL) {
            KvErr_SetString(KvExc_OverflowError, "timeout value is too large");
            return nullptr;
        }
        timeout = t;
    }
    // Any negative value counts as not given here and takes the setting the channel was created
    // with. The lookup is skipped when both were given, in which case a missing channel is
    // reported by send itself.
    if (unboundop < 0 || fallback < 0) {
        int defOp = 0, defFallback = 0;
        int rc = defaults(cid, &defOp, &defFallback);
        if (rc) {
            raiseCode(st, rc, cid);
            return nullptr;
        }
        if (unboundop < 0) unboundop = defOp;
        if (fallback < 0) fallback = defFallback;
    }
    // Checked after the defaults are filled in, so a value given by the caller, such as 4, is
    // refused before anything is queued.
    if (checkUnboundOp(unboundop) < 0 || checkFallback(fallback) < 0) return nullptr;
    // Holds a reference for the whole call, which may block for a long time. In buffer mode the
    // view takes the object's place, so the receiver is offered the view and not the object.
    Ref value = Ref::borrow(obj);
    if (buffer) {
        value.reset(_KvMemoryView_ViewOfObject(obj, 0x11C));
        if (!value) return nullptr;
    }
    int rc = send(cid, value.get(), unboundop, fallback, blocking != 0, timeout);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *chSend(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    return sendCommon(module, args, kwargs, "OO|ii$pO:channel_send", false);
}

KvObject *chSendBuffer(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    return sendCommon(module, args, kwargs, "OO|ii$pO:channel_send_buffer", true);
}

KvObject *chRecv(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"cid", "default", nullptr};
    KvObject *cidObj = nullptr, *dflt = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:channel_recv", const_cast<char **>(keywords), &cidObj,
                                     &dflt)) {
        return nullptr;
    }
    ModState *st = stateOf(module);
    int64_t cid = channelIdArg(st, cidObj);
    if (cid < 0) return nullptr;
    KvObject *value = nullptr;
    int unboundop = 0;
    int rc = recv(cid, &value, &unboundop);
    // The default stands in for an empty channel and nothing else; a closed or unknown channel
    // still raises.
    if (rc == kErrEmpty && dflt) return KvTuple_Pack(2, dflt, Kv_None);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    // Success without a value means that the item's object is no longer available; the caller then
    // gets None plus the operation that says how to treat it. A second element of None marks a
    // real object, so a sent None comes back as (None, None) and stays distinguishable.
    if (!value) return Kv_BuildValue("(Oi)", Kv_None, unboundop);
    // The received reference is owned here. The tuple takes its own, so this one is released on
    // return, also when building the tuple fails.
    Ref hold{value};
    return KvTuple_Pack(2, value, Kv_None);
}

KvObject *chClose(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"cid", "send", "recv", "force", nullptr};
    KvObject *cidObj = nullptr;
    int send = 0, recvSide = 0, force = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$ppp:channel_close", const_cast<char **>(keywords), &cidObj,
                                     &send, &recvSide, &force)) {
        return nullptr;
    }
    ModState *st = stateOf(module);
    int64_t cid = channelIdArg(st, cidObj);
    if (cid < 0) return nullptr;
    // The side is encoded as a difference: send alone gives 1, recv alone gives -1, and both or
    // neither give 0, meaning both ends.
    int rc = close(cid, send - recvSide, force);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *chRelease(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"cid", "send", "recv", "force", nullptr};
    KvObject *cidObj = nullptr;
    int send = 0, recvSide = 0, force = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$ppp:channel_release", const_cast<char **>(keywords), &cidObj,
                                     &send, &recvSide, &force)) {
        return nullptr;
    }
    ModState *st = stateOf(module);
    int64_t cid = channelIdArg(st, cidObj);
    if (cid < 0) return nullptr;
    if (!send && !recvSide) send = recvSide = 1;
    // Uses the same encoding as chClose: 1 for send, -1 for receive, and 0 for both, which is also
    // the outcome when no side was named.
    int rc = release(cid, send - recvSide);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *chGetCount(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t cid;
    if (!cidOnly(module, args, kwargs, "O:get_count", &cid)) return nullptr;
    int64_t n = 0;
    int rc = count(cid, &n);
    if (rc) {
        raiseCode(stateOf(module), rc, cid);
        return nullptr;
    }
    return KvLong_FromLongLong(n);
}

KvObject *chGetInfo(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t cid;
    if (!cidOnly(module, args, kwargs, "O:_get_info", &cid)) return nullptr;
    ModState *st = stateOf(module);
    ChannelInfo ci{};
    int rc = info(cid, &ci);
    if (rc) {
        raiseCode(st, rc, cid);
        return nullptr;
    }
    Ref rec{KvStructSequence_New(reinterpret_cast<KvTypeObject *>(st->ChannelInfoType))};
    if (!rec) return nullptr;
    // The order has to match infoFields entry by entry, since items are stored by position. All
    // sixteen objects are created before any is checked, so the loop below must take care of every
    // one.
    KvObject *values[16] = {
        KvBool_FromLong(ci.status == 1),
        KvBool_FromLong(ci.status == 2),
        KvBool_FromLong(ci.status == 3),
        KvLong_FromLongLong(ci.count),
        KvLong_FromLongLong(ci.nsend_only),
        KvLong_FromLongLong(ci.nsend_only_released),
        KvLong_FromLongLong(ci.nrecv_only),
        KvLong_FromLongLong(ci.nrecv_only_released),
        KvLong_FromLongLong(ci.nboth),
        KvLong_FromLongLong(ci.nboth_released),
        KvLong_FromLongLong(ci.nboth_send_released),
        KvLong_FromLongLong(ci.nboth_recv_released),
        KvBool_FromLong(ci.cur_send == 1),
        KvBool_FromLong(ci.cur_send == -1),
        KvBool_FromLong(ci.cur_recv == 1),
        KvBool_FromLong(ci.cur_recv == -1),
    };
    bool failed = false;
    // The record takes over each reference it is given, so the loop runs to the end even after a
    // failure; stopping early would leak the remaining values. None fills the place of a value
    // that could not be made, and the record is then discarded as a whole.
    for (int i = 0; i < 16; i++) {
        if (!values[i]) failed = true;
        KvStructSequence_SetItem(rec.get(), i, values[i] ? values[i] : Kv_NewRef(Kv_None));
    }
    if (failed) return nullptr;
    return rec.release();
}

KvObject *chGetDefaults(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    int64_t cid;
    if (!cidOnly(module, args, kwargs, "O:get_channel_defaults", &cid)) return nullptr;
    int unboundop = 0, fallback = 0;
    int rc = defaults(cid, &unboundop, &fallback);
    if (rc) {
        raiseCode(stateOf(module), rc, cid);
        return nullptr;
    }
    return Kv_BuildValue("(ii)", unboundop, fallback);
}

KvObject *chChannelId(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"id", "send", "recv", "force", "_resolve", nullptr};
    KvObject *idObj = nullptr, *sendObj = nullptr, *recvObj = nullptr;
    int force = 0, resolve = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|$OOpp:ChannelID.__new__", const_cast<char **>(keywords), &idObj,
                                     &sendObj, &recvObj, &force, &resolve)) {
        return nullptr;
    }
    // Truth tests give 0 or 1, so -1 can mark an argument that was left out. The same tests return
    // a negative number when they raise, which is caught at once.
    int send = -1, recvSide = -1;   // -1: not given
    if (sendObj && (send = KvObject_IsTrue(sendObj)) < 0) return nullptr;
    if (recvObj && (recvSide = KvObject_IsTrue(recvObj)) < 0) return nullptr;
    ModState *st = stateOf(module);
    int64_t cid = channelIdArg(st, idObj);
    if (cid < 0) return nullptr;
    int end = 0;
    if (send == 0 && recvSide == 0) {
        KvErr_SetString(KvExc_ValueError, "'send' and 'recv' cannot both be False");
        return nullptr;
    }
    // With send and recv both true the ID covers both ends (0); send alone gives 1 and recv alone
    // gives -1. With neither given, end keeps its initial 0.
    if (send == 1) end = recvSide == 1 ? 0 : 1;
    else if (recvSide == 1) end = -1;
    return newChannelId(st, reinterpret_cast<KvTypeObject *>(st->ChannelIDType), cid, end, force != 0, resolve != 0);
}

// Takes a class out of the cross-interpreter registry and drops the state's reference to it. An
// empty slot is skipped and a used one ends up null, so repeated calls do no harm.
void unregisterType(KvObject **slot) noexcept {
    if (!*slot) return;
    // During late teardown there may be no current thread state; then the unregistering is skipped
    // and the reference is still dropped.
    if (KvThreadState *tstate = _KvThreadState_GET()) {
        // Cleanup can run while an exception is on its way, for instance from a failed moduleExec.
        // It is set aside so that a failure to unregister can be cleared without losing it.
        KvObject *pending = KvErr_GetRaisedException();
        if (_KvXIData_UnregisterClass(tstate, reinterpret_cast<KvTypeObject *>(*slot)) < 0) KvErr_Clear();
        KvErr_SetRaisedException(pending);
    }
    Kv_CLEAR(*slot);
}

KvObject *chRegisterEndTypes(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"send", "recv", nullptr};
    KvObject *sendType = nullptr, *recvType = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO:_register_end_types", const_cast<char **>(keywords),
                                     &sendType, &recvType)) {
        return nullptr;
    }
    if (!KvType_Check(sendType)) {
        KvErr_SetString(KvExc_TypeError, "expected a type for 'send'");
        return nullptr;
    }
    if (!KvType_Check(recvType)) {
        KvErr_SetString(KvExc_TypeError, "expected a type for 'recv'");
        return nullptr;
    }
    ModState *st = stateOf(module);
    // Registering again replaces the earlier pair. The old classes go first, after both arguments
    // have passed their type checks, so a call with a wrong argument leaves the existing
    // registration alone.
    unregisterType(&st->send_channel_type);
    unregisterType(&st->recv_channel_type);
    KvThreadState *tstate = _KvThreadState_GET();
    if (_KvXIData_RegisterClass(tstate, reinterpret_cast<KvTypeObject *>(sendType), {shareChannelEnd, nullptr}) < 0) {
        return nullptr;
    }
    // The slot is filled after registration succeeds, so a class in the slot is one that
    // unregisterType has to unregister.
    st->send_channel_type = Kv_NewRef(sendType);
    if (_KvXIData_RegisterClass(tstate, reinterpret_cast<KvTypeObject *>(recvType), {shareChannelEnd, nullptr}) < 0) {
        // The classes are registered as a pair: if the receive class fails, the send class is
        // withdrawn, and both slots are empty when the error is raised.
        unregisterType(&st->send_channel_type);
        return nullptr;
    }
    st->recv_channel_type = Kv_NewRef(recvType);
    Kv_RETURN_NONE;
}

// Functions wrapped in KV_KWFUNC take three arguments and must carry METH_KWARGS. The cast hides
// the real signature from the compiler, so a wrong flag would show up as a call with the wrong
// arguments at run time.
KvMethodEntry methods[] = {
    {"create", KV_KWFUNC(chCreate), METH_ARGTUPLE | METH_KWARGS,
     "channel_create(unboundop) -> cid\n\nMake a channel and return its ID object."},
    {"destroy", KV_KWFUNC(chDestroy), METH_ARGTUPLE | METH_KWARGS,
     "channel_destroy(cid)\n\nRemove the channel and drop whatever it still holds."},
    {"list_all", chListAll, METH_ZEROARGS,
     "channel_list_all() -> [cid]\n\nList (ID, unbound operation, fallback) for every channel, newest first."},
    {"list_interpreters", KV_KWFUNC(chListInterpreters), METH_ARGTUPLE | METH_KWARGS,
     "channel_list_interpreters(cid, *, send) -> [id]\n\n"
     "List the interpreters with an open end on the chosen side (send true: the sending side)."},
    {"send", KV_KWFUNC(chSend), METH_ARGTUPLE | METH_KWARGS,
     "channel_send(cid, obj, *, blocking=True, timeout=None)\n\n"
     "Queue the object; a blocking send returns once a receiver has it."},
    {"send_buffer", KV_KWFUNC(chSendBuffer), METH_ARGTUPLE | METH_KWARGS,
     "channel_send_buffer(cid, obj, *, blocking=True, timeout=None)\n\n"
     "Queue a view of the object's buffer; a blocking send returns once a receiver has it."},
    {"recv", KV_KWFUNC(chRecv), METH_ARGTUPLE | METH_KWARGS,
     "channel_recv(cid, [default]) -> (obj, unboundop)\n\n"
     "Take the oldest item; an empty channel gives the default, or ChannelEmptyError."},
    {"close", KV_KWFUNC(chClose), METH_ARGTUPLE | METH_KWARGS,
     "channel_close(cid, *, send=None, recv=None, force=False)\n\n"
     "Close the channel for every interpreter. Closing only the send side of a channel that\n"
     "still holds items lets receivers drain it first; force drops the items."},
    {"release", KV_KWFUNC(chRelease), METH_ARGTUPLE | METH_KWARGS,
     "channel_release(cid, *, send=None, recv=None, force=True)\n\n"
     "Give up this interpreter's ends of the channel (both unless one side is named)."},
    {"get_count", KV_KWFUNC(chGetCount), METH_ARGTUPLE | METH_KWARGS,
     "get_count(cid)\n\nThe number of queued items."},
    {"get_info", KV_KWFUNC(chGetInfo), METH_ARGTUPLE | METH_KWARGS,
     "get_info(cid)\n\nA ChannelInfo record of the channel's state."},
    {"get_channel_defaults", KV_KWFUNC(chGetDefaults), METH_ARGTUPLE | METH_KWARGS,
     "get_channel_defaults(cid)\n\nThe (unbound operation, fallback) the channel was made with."},
    {"_channel_id", KV_KWFUNC(chChannelId), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"_register_end_types", KV_KWFUNC(chRegisterEndTypes), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The order is the one in which chGetInfo fills its values array; adding, moving or removing a
// field means changing both, along with the count of 16 there.
KvStructSequence_FieldDef infoFields[] = {
    {"open", "both ends are open"},
    {"closing", "send is closed, recv is non-empty"},
    {"closed", "both ends are closed"},
    {"count", "queued objects"},
    {"num_interp_send", "interpreters bound to the send end"},
    {"num_interp_send_released", "interpreters bound to the send end and released"},
    {"num_interp_recv", "interpreters bound to the send end"},
    {"num_interp_recv_released", "interpreters bound to the send end and released"},
    {"num_interp_both", "interpreters bound to both ends"},
    {"num_interp_both_released", "interpreters bound to both ends and released_from_both"},
    {"num_interp_both_send_released", "interpreters bound to both ends and released_from_the send end"},
    {"num_interp_both_recv_released", "interpreters bound to both ends and released_from_the recv end"},
    {"send_associated", "current interpreter is bound to the send end"},
    {"send_released", "current interpreter *was* bound to the send end"},
    {"recv_associated", "current interpreter is bound to the recv end"},
    {"recv_released", "current interpreter *was* bound to the recv end"},
    {nullptr, nullptr},
};

// The first eight fields, open to num_interp_recv_released, make up the visible tuple. The other
// eight can be reached by attribute name.
KvStructSequence_Description infoDesc = {"_interpchannels.ChannelInfo",
                                         "ChannelInfo\n\nA named tuple of a channel's state.", infoFields, 8};

// Used by a failed moduleExec, moduleClear and moduleFree, and may run more than once on the same
// state, since each slot is null afterwards.
void clearState(ModState *st) noexcept {
    // The three classes known to the cross-interpreter registry are unregistered before the
    // general loop, which would otherwise drop the references and leave the registrations behind.
    unregisterType(&st->send_channel_type);
    unregisterType(&st->recv_channel_type);
    unregisterType(&st->ChannelIDType);
    KvObject **fields = reinterpret_cast<KvObject **>(st);
    for (int i = 0; i < kStateObjects; i++) Kv_CLEAR(fields[i]);
}

int addException(KvObject *module, KvObject **slot, const char *name, KvObject *base) noexcept {
    char full[64];
    // The longest name used, "_interpchannels.ChannelNotFoundError", has 36 characters and fits
    // the buffer with room to spare.
    std::snprintf(full, sizeof full, "_interpchannels.%s", name);
    *slot = KvErr_NewException(full, base, nullptr);
    // The slot keeps its own reference and the module gets another, so raiseCode still works if a
    // script deletes the name from the module.
    return *slot ? KvModule_AddObjectRef(module, name, *slot) : -1;
}

int execBody(KvObject *module, ModState *st) noexcept {
    // ChannelError has to be created first because the other four use it as their base. The chain
    // stops at the first failure, so a null base is not used.
    if (addException(module, &st->ChannelError, "ChannelError", KvExc_RuntimeError) < 0 ||
        addException(module, &st->ChannelNotFoundError, "ChannelNotFoundError", st->ChannelError) < 0 ||
        addException(module, &st->ChannelClosedError, "ChannelClosedError", st->ChannelError) < 0 ||
        addException(module, &st->ChannelEmptyError, "ChannelEmptyError", st->ChannelError) < 0 ||
        addException(module, &st->ChannelNotEmptyError, "ChannelNotEmptyError", st->ChannelError) < 0) {
        return -1;
    }
    st->ChannelInfoType = reinterpret_cast<KvObject *>(_KvStructSequence_NewType(&infoDesc, 0));
    if (!st->ChannelInfoType ||
        KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(st->ChannelInfoType)) < 0) {
        return -1;
    }
    KvObject *idType = KvType_FromModuleAndSpec(module, &channelIdSpec, nullptr);
    if (!idType) return -1;
    // The type is stored in the state only after both steps succeed. On failure it is released
    // directly, and clearState finds an empty slot and does not try to unregister it.
    if (KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(idType)) < 0 ||
        _KvXIData_RegisterClass(_KvThreadState_GET(), reinterpret_cast<KvTypeObject *>(idType),
                                {shareChannelId, nullptr}) < 0) {
        Kv_DECREF(idType);
        return -1;
    }
    st->ChannelIDType = idType;
    // Has clearInterpreter run when this interpreter exits. If this step fails, the types are
    // already in the state, and clearState in moduleExec undoes their registration.
    return KvUnstable_AtExit(KvInterpreterState_Get(), clearInterpreter, nullptr);
}

int moduleExec(KvObject *module) noexcept {
    ModState *st = stateOf(module);
    // Comes first, and is the one step whose failure needs no undoing.
    if (startRegistry() != 0) {
        KvErr_SetString(KvExc_RuntimeError, "can't initialize mutex for channel management");
        return -1;
    }
    // Records that this module owes one stopRegistry call. Each place that makes the call resets
    // the flag first, so moduleFree does not stop the registry a second time after a failed start.
    st->started = 1;
    if (execBody(module, st) < 0) {
        clearState(st);
        st->started = 0;
        stopRegistry();
        return -1;
    }
    return 0;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // The collector needs the variant meant for use during a collection. A module whose state is
    // not allocated yet has nothing to visit.
    auto *st = static_cast<ModState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    KvObject **fields = reinterpret_cast<KvObject **>(st);
    for (int i = 0; i < kStateObjects; i++) Kv_VISIT(fields[i]);
    return 0;
}

// Breaks reference cycles by dropping the objects. The registry stays started, since stopping it
// is left to moduleFree.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = stateOf(module)) clearState(st);
    return 0;
}

void moduleFree(void *module) noexcept {
    auto *st = stateOf(static_cast<KvObject *>(module));
    if (!st) return;
    // The state may not have been cleared by the collector before, and clearing it twice is
    // harmless. It comes before stopRegistry, so the types are gone from the module before its
    // share of the registry is given up.
    clearState(st);
    if (st->started) {
        st->started = 0;
        stopRegistry();
    }
}

constexpr KvSlotEntry *slots = standardModuleSlots<moduleExec>;

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT,
                         "_interpchannels",
                         "This module provides primitive operations to manage Kavrel interpreters.\n"
                         "The 'interpreters' module provides a more convenient interface.",
                         sizeof(ModState),
                         methods,
                         slots,
                         moduleTraverse,
                         moduleClear,
                         moduleFree};

}  // namespace
}  // namespace kv::channels

// Returns the definition for multi-phase initialisation; the state is set up later by moduleExec,
// separately for each module object, so each interpreter gets its own types and exceptions.
extern "C" KV_EXPORT KvObject *KvInit__interpchannels(void) noexcept {
    return KvModuleDef_Init(&kv::channels::moduleDef);
}
