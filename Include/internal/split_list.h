// Include/internal/split_list.h: the result list of the split operations of str, bytes and
// bytearray. It starts with room for a few pieces, so that a common split never grows the
// list; that first size shows through __sizeof__, so every split family builds it here.
#pragma once

#include "Kavrel.h"

namespace kv {

/// Pieces stored straight into the slots a split list is created with.
constexpr Kv_ssize_t kSplitPrealloc = 12;

class SplitList {
public:
    /// Room for min(maxcount + 1, kSplitPrealloc) pieces; a negative maxcount gets none.
    explicit SplitList(Kv_ssize_t maxcount) noexcept {
        Kv_ssize_t slots = maxcount < 0 ? 0 : maxcount < kSplitPrealloc - 1 ? maxcount + 1 : kSplitPrealloc;
        list_ = KvList_New(slots);
    }
    SplitList(const SplitList &) = delete;
    SplitList &operator=(const SplitList &) = delete;
    ~SplitList() { fail(); }

    bool ok() const noexcept { return list_ != nullptr; }

    /// Takes a new reference; false (list released) when it is null or growing fails.
    bool add(KvObject *item) noexcept {
        if (!item) return fail();
        auto *list = reinterpret_cast<KvListObject *>(list_);
        if (count_ < KvList_GET_SIZE(list_)) {
            list->ob_elems[count_++] = item;
            return true;
        }
        if (count_ < list->ob_capacity) {
            list->ob_elems[count_++] = item;
            KV_SET_SIZE(list_, count_);
            return true;
        }
        KV_SET_SIZE(list_, count_);
        if (_KvList_AppendTakeRefListResize(list_, item) < 0) return fail();
        ++count_;
        return true;
    }

    /// The finished list (length set to the pieces stored), reversed when asked; null with
    /// the error set when reversing fails.
    KvObject *finish(bool reverse) noexcept {
        if (!list_) return nullptr;
        KV_SET_SIZE(list_, count_);
        if (reverse && KvList_Reverse(list_) < 0) {
            fail();
            return nullptr;
        }
        KvObject *r = list_;
        list_ = nullptr;
        return r;
    }

private:
    // The slots past count_ are still null: the length is cut back before the release.
    bool fail() noexcept {
        if (list_) {
            KV_SET_SIZE(list_, count_);
            Kv_CLEAR(list_);
        }
        return false;
    }

    KvObject *list_ = nullptr;
    Kv_ssize_t count_ = 0;
};

}  // namespace kv
