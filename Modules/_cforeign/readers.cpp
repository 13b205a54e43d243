// Modules/_cforeign/readers.cpp: the native helpers that the language-level package calls
// through function-pointer types by their published addresses (reading strings and making
// memoryviews at an address, and the pointer cast), and the COMError exception class.

#include "cforeign.h"

#include <string.h>

namespace kv::cforeign {
namespace {

// Audited before the memory is read, so a hook that objects stops the read. A size of -1 means up
// to the terminating zero byte; a given size is copied whole, zero bytes included.
KvObject *stringAt(const char *address, int32_t size) noexcept {
    if (KvSys_Audit("cforeign.string_at", "ni", reinterpret_cast<Kv_ssize_t>(address), static_cast<int>(size)) < 0)
        return nullptr;
    if (size == -1) return KvBytes_FromStringAndSize(address, static_cast<Kv_ssize_t>(strlen(address)));
    return KvBytes_FromStringAndSize(address, size);
}

// size counts Kv_wchar units, not bytes; -1 measures up to the first zero unit, so the units 'a',
// 'b', 0 give n = 2.
KvObject *wstringAt(const Kv_wchar *address, int32_t size) noexcept {
    if (KvSys_Audit("cforeign.wstring_at", "nn", reinterpret_cast<Kv_ssize_t>(address),
                    static_cast<Kv_ssize_t>(size)) < 0)
        return nullptr;
    Kv_ssize_t n = size;
    if (size == -1)
        for (n = 0; address[n]; n++) {
        }
    return KvUnicode_FromWideChar(address, n);
}

// The view neither copies nor owns the memory: the caller must keep it in place for as long as the
// view is used. A nonzero readonly gives a view that refuses writes.
KvObject *memoryviewAt(char *address, int64_t size, int32_t readonly) noexcept {
    if (KvSys_Audit("cforeign.memoryview_at", "nni", reinterpret_cast<Kv_ssize_t>(address),
                    static_cast<Kv_ssize_t>(size), static_cast<int>(readonly)) < 0)
        return nullptr;
    if (size < 0) {
        KvErr_Format(KvExc_ValueError, "memoryview_at: size is negative (or overflowed): %zd",
                     static_cast<Kv_ssize_t>(size));
        return nullptr;
    }
    return KvMemoryView_FromMemory(address, static_cast<Kv_ssize_t>(size), readonly ? KvBUF_READ : KvBUF_WRITE);
}

// A false result may leave an exception set by a failed conversion; castTo replaces it with its
// own message.
bool castTargetOk(ForeignState *st, KvObject *type) noexcept {
    if (isPointerType(st, type) || KvType_IsSubtype(KV_TYPE(type), st->funcptr_meta)) return true;
    if (!KvType_IsSubtype(KV_TYPE(type), st->simple_meta)) return false;
    StgInfo *info = stginfoOfType(st, type);
    if (!info || !info->item_type || !KvUnicode_Check(info->item_type)) return false;
    const char *code = KvUnicode_AsUTF8AndSize(info->item_type, nullptr);
    // The code[0] test matters because strchr also finds the terminator, so an empty code would
    // otherwise match.
    return code && code[0] && strchr("sPzUZXO", code[0]);
}

// Makes a new instance by calling target without arguments, then stores address in it as given.
// src serves only to keep memory alive; the address is not derived from it here.
KvObject *castTo(void *address, KvObject *src, KvObject *target) noexcept {
    // Only the target's type is asked here: an instance of one of our classes (not a class at
    // all) gets past this and is named in the fuller message below.
    KvObject *module = KvType_GetModuleByDef(KV_TYPE(target), &moduleDef);
    if (!module) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "cast() argument 2 must be a pointer type");
        return nullptr;
    }
    ForeignState *st = stateOfModule(module);
    if (!castTargetOk(st, target)) {
        KvErr_Format(KvExc_TypeError, "cast() argument 2 must be a pointer type, not %s",
                     KvType_Check(target) ? reinterpret_cast<KvTypeObject *>(target)->tp_name
                                          : KV_TYPE(target)->tp_name);
        return nullptr;
    }
    Ref result{KvObject_CallNoArgs(target)};
    if (!result) return nullptr;
    // Source and result share one keep-alive container, so an entry added to it through either is
    // held by both. When that is a dict, src itself goes in under its own address as key, so the
    // result keeps src alive after the caller drops it.
    if (isCData(st, src)) {
        auto *source = reinterpret_cast<CDataObject *>(src);
        if (!cdataRoot(source)) return nullptr;
        if (!source->objects || source->objects == Kv_None) {
            KvObject *dict = KvDict_New();
            if (!dict) return nullptr;
            Kv_XSETREF(source->objects, dict);
        }
        auto *made = reinterpret_cast<CDataObject *>(result.get());
        Kv_XSETREF(made->objects, Kv_NewRef(source->objects));
        if (KvDict_Check(source->objects)) {
            Ref key{KvLong_FromVoidPtr(src)};
            if (!key || KvDict_SetItem(source->objects, key.get(), src) < 0) return nullptr;
        }
    }
    // Stored last, so the address enters the result only after the keep-alive entries are in
    // place.
    memcpy(reinterpret_cast<CDataObject *>(result.get())->data, &address, sizeof address);
    return result.release();
}

// ---- COMError ----

int comErrorInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (kwargs && KvDict_GET_SIZE(kwargs)) {
        KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", KV_TYPE(self)->tp_name);
        return -1;
    }
    KvObject *hresult, *text, *details;
    if (!KvArg_UnpackTuple(args, "COMError", 3, 3, &hresult, &text, &details)) return -1;
    // The base initialiser is not called, so args is set here by hand. Exactly three arguments are
    // needed, and each is also kept as an attribute of its own; a failure part way leaves the
    // earlier ones set.
    if (KvObject_SetAttrString(self, "args", args) < 0) return -1;
    if (KvObject_SetAttrString(self, "hresult", hresult) < 0) return -1;
    if (KvObject_SetAttrString(self, "text", text) < 0) return -1;
    return KvObject_SetAttrString(self, "details", details);
}

// Each instance holds its heap type, so the collector must see that edge before the
// exception fields the base visits.
int comErrorTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    return reinterpret_cast<KvTypeObject *>(KvExc_Exception)->tp_traverse(self, visit, arg);
}

KvSlotEntry comErrorSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(comErrorTraverse)},
    {Kv_tp_init, reinterpret_cast<void *>(comErrorInit)},
    {Kv_tp_doc, const_cast<char *>("Raised when a COM method call failed.")},
    {0, nullptr},
};

}  // namespace

// These four are reached through bare addresses, so the compiler cannot check the calls: a change
// to a parameter's type or order above must be matched in the function types the package declares.
void *const stringAtAddress = reinterpret_cast<void *>(stringAt);
void *const wstringAtAddress = reinterpret_cast<void *>(wstringAt);
void *const memoryviewAtAddress = reinterpret_cast<void *>(memoryviewAt);
void *const castAddress = reinterpret_cast<void *>(castTo);

KvType_Spec comErrorSpec = {"_cforeign.COMError", 0, 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                            comErrorSlots};

}  // namespace kv::cforeign
