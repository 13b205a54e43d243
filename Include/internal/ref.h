// Include/internal/ref.h: kv::Ref, an owning object reference for runtime code.
#pragma once

#include "object.h"

namespace kv {

/// Owns one strong reference (or none). Moves transfer it; the destructor drops it.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(KvObject *owned) noexcept : obj_(owned) {}
    template <class T>
    explicit Ref(T *owned) noexcept : obj_(reinterpret_cast<KvObject *>(owned)) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Ref() { Kv_XDECREF(obj_); }

    /// Takes a new reference to a borrowed object.
    static Ref borrow(KvObject *borrowed) noexcept {
        Kv_XINCREF(borrowed);
        return Ref(borrowed);
    }

    KvObject *get() const noexcept { return obj_; }
    KvObject *release() noexcept {
        KvObject *o = obj_;
        obj_ = nullptr;
        return o;
    }
    void reset(KvObject *owned = nullptr) noexcept {
        KvObject *old = obj_;
        obj_ = owned;
        Kv_XDECREF(old);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    KvObject *operator->() const noexcept { return obj_; }

private:
    KvObject *obj_ = nullptr;
};

}  // namespace kv
