// Modules/_cforeign/callproc.cpp: the parameter object through which foreign values describe
// themselves as arguments of a native call, and the error-prefixing routine that argument
// conversion and value stores share. The call machinery itself joins this file.

#include "cforeign.h"

#include <stdarg.h>
#include <utility>

namespace kv::cforeign {
namespace {

CArgObject *asParam(KvObject *op) noexcept { return reinterpret_cast<CArgObject *>(op); }

int cargTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asParam(op)->obj);
    return 0;
}

int cargClear(KvObject *op) noexcept {
    Kv_CLEAR(asParam(op)->obj);
    return 0;
}

void cargDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    cargClear(op);
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *cargRepr(KvObject *op) noexcept {
    CArgObject *self = asParam(op);
    const char *tag = self->tag ? self->tag : "";
    if (tag[0] && !tag[1]) {
        switch (tag[0]) {
            case 'b': case 'B':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.b));
            case 'h': case 'H':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.h));
            case 'i': case 'I':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.i));
            case 'l': case 'L':
                return KvUnicode_FromFormat("<cparam '%s' (%d)>", tag, static_cast<int>(self->value.i));
            case 'q': case 'Q':
                return KvUnicode_FromFormat("<cparam '%s' (%lld)>", tag, static_cast<long long>(self->value.q));
            case 'd': case 'f': {
                Ref f{KvFloat_FromDouble(tag[0] == 'f' ? static_cast<double>(self->value.f) : self->value.d)};
                if (!f) return nullptr;
                return KvUnicode_FromFormat("<cparam '%s' (%R)>", tag, f.get());
            }
            case 'c': {
                auto c = static_cast<unsigned char>(self->value.b);
                if (c < 128 && _KvUnicode_IsPrintable(c) && c != '\\' && c != '\'')
                    return KvUnicode_FromFormat("<cparam '%s' ('%c')>", tag, static_cast<int>(c));
                return KvUnicode_FromFormat("<cparam '%s' ('\\x%02x')>", tag, static_cast<unsigned>(c));
            }
            case 'P': case 'z': case 'Z':
                return KvUnicode_FromFormat("<cparam '%s' (%p)>", tag, self->value.p);
            default:
                break;
        }
    }
    return KvUnicode_FromFormat("<cparam '%s' at %p>", tag, op);
}

KvMemberEntry cargMembers[] = {
    {"_obj", Kv_T_OBJREF_OR_NONE, offsetof(CArgObject, obj), Kv_READONLY, "the wrapped object"},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry cargSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(cargTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(cargClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(cargDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(cargRepr)},
    {Kv_tp_members, cargMembers},
    {0, nullptr},
};

}  // namespace

KvType_Spec cargSpec = {"_cforeign.CArgObject", static_cast<int32_t>(sizeof(CArgObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                        cargSlots};

CArgObject *newCallParam(ForeignState *st) noexcept {
    auto *param = reinterpret_cast<CArgObject *>(st->carg_type->tp_alloc(st->carg_type, 0));
    if (!param) return nullptr;
    param->arg_ffi_type = nullptr;
    param->tag = "";
    param->obj = nullptr;
    param->struct_size = 0;
    return param;
}

void prefixCurrentError(KvObject *cls, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    Ref prefix{KvUnicode_FromFormatV(format, va)};
    va_end(va);
    if (!prefix) return;
    Ref exc{KvErr_GetRaisedException()};
    Ref text{Kv_NewRef(prefix.get())};
    if (exc) {
        Ref name{KvType_GetName(KV_TYPE(exc.get()))};
        if (name) {
            Ref joined{KvUnicode_FromFormat("%U%U: ", text.get(), name.get())};
            if (!joined) return;
            text = std::move(joined);
        } else {
            KvErr_Clear();
        }
        Ref str{KvObject_Str(exc.get())};
        Ref joined{str ? KvUnicode_Concat(text.get(), str.get()) : KvUnicode_FromFormat("%U???", text.get())};
        if (!str) KvErr_Clear();
        if (!joined) return;
        text = std::move(joined);
    }
    KvErr_SetObject(cls, text.get());
}

}  // namespace kv::cforeign
