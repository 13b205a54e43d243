// Modules/hashframe.h: what the built-in digest modules share: how data to hash is
// accepted, the data/string constructor arguments, the per-object lock around the kit
// state, and when the interpreter lock is released around hashing.
#ifndef KV_HASHFRAME_H
#define KV_HASHFRAME_H

#include "Kavrel.h"

#include <cstdint>

namespace kv::hashframe {

/// Inputs longer than this are hashed with the interpreter lock released.
constexpr Kv_ssize_t kGilMinSize = 2048;

/// Fills `view` with a simple read-only view of `obj`, refusing text, objects without
/// the buffer interface and multi-dimensional buffers. 0, or -1 with the error set.
int hashInputView(KvObject *obj, KvBufferView *view) noexcept;

/// Applies the rules for a constructor's `data` and `string` arguments (null: not given)
/// and stores the chosen object in *out (null: start empty). False with the error set.
bool pickHashData(KvObject *data, KvObject *string, KvObject **out) noexcept;

/// Feeds `len` bytes to a kit update taking a 32-bit length, in pieces of 2^32 - 1 bytes.
/// Stops at the first piece whose result is not success and returns that result.
template <typename State, typename Update>
int feedKit(Update update, State *state, const uint8_t *data, uint64_t len) noexcept {
    constexpr uint64_t kPiece = 0xFFFFFFFFu;
    while (len > kPiece) {
        int rc = update(state, data, static_cast<uint32_t>(kPiece));
        if (rc != 0) return rc;
        data += kPiece;
        len -= kPiece;
    }
    return update(state, data, static_cast<uint32_t>(len));
}

/// Runs `feed()` over a view of `len` bytes: with the interpreter lock held for short input,
/// released for long input. With `lock` (null for constructors) taken around the feed, and
/// always after the interpreter lock is released, so a thread never holds `lock` while
/// waiting for the interpreter lock.
template <typename Feed>
auto lockedFeed(KvMutex *lock, Kv_ssize_t len, Feed feed) noexcept {
    if (len <= kGilMinSize) {
        if (lock) KvMutex_Lock(lock);
        auto rc = feed();
        if (lock) KvMutex_Unlock(lock);
        return rc;
    }
    KvThreadState *save = KvEval_SaveThread();
    if (lock) KvMutex_Lock(lock);
    auto rc = feed();
    if (lock) KvMutex_Unlock(lock);
    KvEval_RestoreThread(save);
    return rc;
}

/// The arguments of a digest constructor, from a vector call (kwnames) or a type call
/// (kwargs dict); the parser names the function.
struct CtorArgs {
    KvObject *data;     // null: not given
    KvObject *string;   // null: not given
    bool usedForSecurity = true;
};
bool parseCtorArgs(_KvArg_Parser *parser, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwargs, KvObject *kwnames,
                   CtorArgs &out) noexcept;
extern const char *const kCtorKeywords[];

/// "copy() takes no arguments" when any argument is given.
bool checkNoCopyArgs(Kv_ssize_t nargs, KvObject *kwnames) noexcept;

int visitTypeOnly(KvObject *self, KvVisitFn visit, void *arg) noexcept;

/// The digest, hexdigest and update methods of a digest object `Obj`, which has `lock`,
/// `kit_state` and `digest_size` (at most 64 bytes); `Finish` writes the digest under the
/// lock (false with the error set) and `Update` feeds the kit up to 2^32 - 1 bytes.
template <typename Obj, bool (*Finish)(Obj *, uint8_t *)>
KvObject *digestMethod(KvObject *op, KvObject *) noexcept {
    uint8_t out[64];
    Obj *self = reinterpret_cast<Obj *>(op);
    if (!Finish(self, out)) return nullptr;
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), self->digest_size);
}

template <typename Obj, bool (*Finish)(Obj *, uint8_t *)>
KvObject *hexdigestMethod(KvObject *op, KvObject *) noexcept {
    uint8_t out[64];
    Obj *self = reinterpret_cast<Obj *>(op);
    if (!Finish(self, out)) return nullptr;
    return _Kv_strhex(reinterpret_cast<const char *>(out), self->digest_size);
}

template <typename Obj, auto Update>
KvObject *updateMethod(KvObject *op, KvObject *obj) noexcept {
    KvBufferView view{};
    if (hashInputView(obj, &view) < 0) return nullptr;
    Obj *self = reinterpret_cast<Obj *>(op);
    lockedFeed(&self->lock, view.byte_len, [&] {
        return feedKit(Update, self->kit_state, static_cast<const uint8_t *>(view.data),
                       static_cast<uint64_t>(view.byte_len));
    });
    KvBuffer_Release(&view);
    Kv_RETURN_NONE;
}

}  // namespace kv::hashframe

#endif  // KV_HASHFRAME_H
