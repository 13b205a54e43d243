// Kavrel/crossinterp_forms.cpp: the serialised record forms of cross-interpreter data:
// marshalled values, code objects, stateless functions, scripts, and pickled values with
// the sender's __main__ file name so that classes of the sender's script can be found.
// All of them are the bytes form over a serialised bytes object that the record holds.

#include "internal/crossinterp.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/eval_names.h"
#include "internal/import.h"
#include "internal/code.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

constexpr int kMarshalVersion = 6;
constexpr size_t kMaxMainFileName = 256;
constexpr const char kMainAttrErrorPrefix[] = "module '__main__' has no attribute '";
constexpr const char kCachedMainKey[] = "CACHED_MODULE_NS___main__";

/// Re-raises the pending exception as the cause of a not-shareable error with `message`.
void wrapPending(KvThreadState *tstate, const char *message) noexcept {
    KvObject *cause = _KvErr_GetRaisedException(tstate);
    xiRaiseNotShareable(tstate, cause, "%s", message);
}

/// The marshal form of obj with the given rebuild function. 0, or -1 with the error set.
int marshalForm(KvThreadState *tstate, KvObject *obj, KvXIData_NewObjectFn new_object, KvXIData *xidata) noexcept {
    kv::Ref bytes{_KvMarshal_DumpToBytes(obj, kMarshalVersion, 1)};
    if (!bytes) {
        wrapPending(tstate, "object could not be marshalled");
        return -1;
    }
    if (!KvBytes_Check(bytes.get())) {
        KvErr_Format(KvExc_TypeError, "expected bytes, got %R", bytes.get());
        return -1;
    }
    return _KvBytes_GetXIDataWrapped(tstate, bytes.get(), sizeof(KvBytesXIData), new_object, xidata) ? 0 : -1;
}

KvObject *unmarshal(KvXIData *xidata) noexcept {
    auto *data = static_cast<KvBytesXIData *>(xidata->data);
    KvObject *obj = KvMarshal_ReadObjectFromString(data->bytes, data->len);
    if (!obj) wrapPending(_KvThreadState_GET(), "object could not be unmarshalled");
    return obj;
}

bool isScriptText(KvObject *obj) noexcept {
    return KvUnicode_Check(obj) || KvBytes_Check(obj) || KvByteArray_Check(obj) || KvObject_CheckBuffer(obj);
}

/// Steps 1-3 of the script forms: the code object of a valid script (new reference), or
/// null with the first error pending.
KvObject *scriptCode(KvThreadState *tstate, KvObject *obj, bool pure) noexcept {
    kv::Ref code;
    bool verified = false;
    bool plainText = false;
    if (KV_TYPE(obj) == &KvCode_Type) {
        code = kv::Ref::borrow(obj);
    } else if (KV_TYPE(obj) == &KvFunction_Type) {
        if (pure) {
            if (_KvFunction_VerifyStateless(tstate, obj) < 0) return nullptr;
            verified = true;
        }
        code = kv::Ref::borrow(reinterpret_cast<KvFunctionObj *>(obj)->func_code);
    } else {
        KvCompileFlags flags{0x100, 16};
        KvObject *owner = nullptr;
        const char *text = _Kv_SourceTextFromObject(obj, "exec", "string, bytes or code", &flags, &owner);
        if (!text) {
            Kv_XDECREF(owner);
            if (!isScriptText(obj)) {
                _KvErr_Clear(tstate);
                KvErr_Format(KvExc_TypeError, "unsupported script %R", obj);
            }
            return nullptr;
        }
        code.reset(Kv_CompileStringExFlags(text, "<script>", Kv_file_input, &flags, -1));
        Kv_XDECREF(owner);
        if (!code) return nullptr;
        plainText = !pure;
    }
    auto *co = reinterpret_cast<KvCodeObj *>(code.get());
    if (!plainText && !verified) {
        KvObject *builtins = pure ? KvEval_GetBuiltins() : nullptr;
        if (_KvCode_VerifyStateless(tstate, co, nullptr, nullptr, builtins) < 0) return nullptr;
    }
    if (co->co_argcount > 0 || co->co_posonlyargcount > 0 || co->co_kwonlyargcount > 0 ||
        (co->co_flags & (KV_CO_VARARGS | KV_CO_VARKEYWORDS))) {
        KvErr_SetString(KvExc_ValueError, "code with args not supported");
        return nullptr;
    }
    if (!_KvCode_ReturnsOnlyNone(co)) {
        KvErr_SetString(KvExc_ValueError, "code that returns a value is not a script");
        return nullptr;
    }
    return code.release();
}

int scriptForm(KvThreadState *tstate, KvObject *obj, bool pure, KvXIData *xidata) noexcept {
    kv::Ref code{scriptCode(tstate, obj, pure)};
    if (!code) {
        wrapPending(tstate, "object not a valid script");
        return -1;
    }
    return marshalForm(tstate, code.get(), _KvCode_FromXIData, xidata);
}

// ---- pickling ----

// Pickle payload: the bytes form first (so the generic bytes helpers apply), then the
// sender's __main__ file name.
struct PickleData {
    KvBytesXIData pickled;
    const char *filename;              // points at filenamebuf, or null when unknown
    Kv_ssize_t filenamelen;
    char filenamebuf[kMaxMainFileName + 1];
};

/// The cached pickle.dumps / pickle.loads of the current interpreter (new reference),
/// imported on first use; null with the import error pending.
KvObject *pickleFunction(KvThreadState *tstate, bool load) noexcept {
    KvXIState *st = _KvXI_GetState(tstate->interp);
    KvObject **slot = st ? (load ? &st->pickle_loads : &st->pickle_dumps) : nullptr;
    if (slot && *slot) return Kv_NewRef(*slot);
    KvObject *fn = KvImport_ImportModuleAttrString("pickle", load ? "loads" : "dumps");
    if (!fn || !slot) return fn;
    // The import may let another thread of this interpreter run and fill the slot first:
    // its entry stays, so that neither reference is lost.
    if (*slot) {
        Kv_DECREF(fn);
        return Kv_NewRef(*slot);
    }
    *slot = Kv_NewRef(fn);
    return fn;
}

/// Records the sender's __main__ file name when it has a usable one; never fails.
void recordMainFileName(KvThreadState *tstate, PickleData *data) noexcept {
    KvObject *pending = _KvErr_GetRaisedException(tstate);
    kv::Ref main{_KvImport_FetchMainModule(tstate)};
    if (main && KvModule_Check(main.get())) {
        Kv_ssize_t n = _KvModule_CopyFileName(main.get(), data->filenamebuf);
        if (n > 0 && static_cast<size_t>(n) <= kMaxMainFileName) {
            data->filename = data->filenamebuf;
            data->filenamelen = n;
        }
    }
    _KvErr_Clear(tstate);
    _KvErr_SetRaisedException(tstate, pending);
}

/// True for an AttributeError about a name missing from __main__.
bool isMissingMainAttribute(KvObject *exc) noexcept {
    if (!exc || !KvErr_GivenExceptionMatches(exc, KvExc_AttributeError)) return false;
    kv::Ref args{KvException_GetArgs(exc)};
    if (!args || !KvTuple_Check(args.get()) || KvTuple_GET_SIZE(args.get()) == 0) return false;
    KvObject *first = KvTuple_GET_ITEM(args.get(), 0);
    kv::Ref text = kv::Ref::borrow(first);
    if (!KvUnicode_Check(first)) {
        if (!KvSequence_Check(first) || KvSequence_Size(first) <= 0) {
            KvErr_Clear();
            return false;
        }
        text.reset(KvSequence_GetItem(first, 0));
        if (!text || !KvUnicode_Check(text.get())) {
            KvErr_Clear();
            return false;
        }
    }
    const char *s = KvUnicode_AsUTF8(text.get());
    if (!s) {
        KvErr_Clear();
        return false;
    }
    return std::strncmp(s, kMainAttrErrorPrefix, sizeof kMainAttrErrorPrefix - 1) == 0;
}

/// The substitute __main__ made by running the sender's script, cached in the receiving
/// interpreter's dict. New reference or null. Runs Kavrel code.
KvObject *fakeMainModule(KvThreadState *tstate, const PickleData *data) noexcept {
    KvObject *idict = KvInterpreterState_GetDict(tstate->interp);
    if (!idict) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "no per-interpreter dict");
        return nullptr;
    }
    KvObject *cached = nullptr;
    if (KvDict_GetItemStringRef(idict, kCachedMainKey, &cached) < 0) return nullptr;
    if (cached) return cached;
    kv::Ref module{KvModule_New("__main__")};
    if (!module) return nullptr;
    kv::Ref runPath{KvImport_ImportModuleAttrString("runpy", "run_path")};
    if (!runPath) return nullptr;
    kv::Ref filename{KvUnicode_FromStringAndSize(data->filename, data->filenamelen)};
    if (!filename) return nullptr;
    kv::Ref ns{KvObject_CallFunction(runPath.get(), "OOs", filename.get(), Kv_None, "<fake __main__>")};
    if (!ns) return nullptr;
    KvObject *mdict = KvModule_GetDict(module.get());
    if (!mdict || KvDict_Update(mdict, ns.get()) < 0) return nullptr;
    if (KvDict_SetItemString(idict, kCachedMainKey, module.get()) < 0) return nullptr;
    return module.release();
}

/// One more load with the sender's script standing in as __main__. New reference, or null
/// with some error pending (the caller drops it).
KvObject *loadWithFakeMain(KvThreadState *tstate, const PickleData *data, KvObject *view) noexcept {
    if (!data->filename) return nullptr;
    kv::Ref ownMain{_KvImport_FetchMainModule(tstate)};
    if (!ownMain || _KvImport_ValidateMainModule(ownMain.get()) < 0) return nullptr;
    KvObject *modules = tstate->interp->modules;
    if (!modules) return nullptr;
    kv::Ref fake{fakeMainModule(tstate, data)};
    if (!fake) return nullptr;
    if (KvMapping_SetItemString(modules, "__main__", fake.get()) < 0) return nullptr;
    kv::Ref loads{pickleFunction(tstate, true)};
    kv::Ref result;
    if (loads) result.reset(KvObject_CallOneArg(loads.get(), view));
    KvObject *failure = _KvErr_GetRaisedException(tstate);
    if (KvMapping_SetItemString(modules, "__main__", ownMain.get()) < 0) {
        KvErr_FormatUnraisable("Exception ignored while restoring __main__");
    }
    _KvErr_SetRaisedException(tstate, failure);
    return result.release();
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvMarshal_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    return kv::marshalForm(tstate, obj, _KvMarshal_ReadObjectFromXIData, xidata);
}

KvObject *_KvMarshal_ReadObjectFromXIData(KvXIData *xidata) KV_NOEXCEPT { return kv::unmarshal(xidata); }

int _KvCode_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    if (KV_TYPE(obj) != &KvCode_Type) {
        kv::xiRaiseNotShareable(tstate, nullptr, "expected code, got %R", obj);
        return -1;
    }
    return kv::marshalForm(tstate, obj, _KvCode_FromXIData, xidata);
}

KvObject *_KvCode_FromXIData(KvXIData *xidata) KV_NOEXCEPT { return kv::unmarshal(xidata); }

int _KvFunction_GetXIData(KvThreadState *tstate, KvObject *func, KvXIData *xidata) KV_NOEXCEPT {
    if (KV_TYPE(func) != &KvFunction_Type) {
        kv::xiRaiseNotShareable(tstate, nullptr, "expected a function, got %R", func);
        return -1;
    }
    if (_KvFunction_VerifyStateless(tstate, func) < 0) {
        kv::wrapPending(tstate, "only stateless functions are shareable");
        return -1;
    }
    KvObject *code = reinterpret_cast<KvFunctionObj *>(func)->func_code;
    return kv::marshalForm(tstate, code, _KvFunction_FromXIData, xidata);
}

KvObject *_KvFunction_FromXIData(KvXIData *xidata) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    kv::Ref code{kv::unmarshal(xidata)};
    if (!code) return nullptr;
    kv::Ref globals = kv::Ref::borrow(_KvEval_MainGlobalsIfRunningMain());
    if (!globals) {
        if (KvErr_Occurred()) return nullptr;
        globals.reset(KvDict_New());
        if (!globals) return nullptr;
    }
    if (_KvEval_SetDefaultBuiltins(tstate, globals.get()) < 0) return nullptr;
    return KvFunction_New(code.get(), globals.get());
}

int _KvCode_GetScriptXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    return kv::scriptForm(tstate, obj, false, xidata);
}

int _KvCode_GetPureScriptXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    return kv::scriptForm(tstate, obj, true, xidata);
}

int _KvPickle_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    kv::Ref dumps{kv::pickleFunction(tstate, false)};
    kv::Ref pickled;
    if (dumps) pickled.reset(KvObject_CallOneArg(dumps.get(), obj));
    if (!pickled) {
        kv::wrapPending(tstate, "object could not be pickled");
        return -1;
    }
    if (!KvBytes_Check(pickled.get())) {
        KvErr_Format(KvExc_TypeError, "expected bytes, got %R", pickled.get());
        return -1;
    }
    auto *data = reinterpret_cast<kv::PickleData *>(_KvBytes_GetXIDataWrapped(
        tstate, pickled.get(), sizeof(kv::PickleData), _KvPickle_LoadFromXIData, xidata));
    if (!data) return -1;
    kv::recordMainFileName(tstate, data);
    return 0;
}

KvObject *_KvPickle_LoadFromXIData(KvXIData *xidata) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    auto *data = static_cast<kv::PickleData *>(xidata->data);
    kv::Ref view{KvMemoryView_FromMemory(const_cast<char *>(data->pickled.bytes), data->pickled.len, KvBUF_READ)};
    if (view) {
        if (kv::Ref loads{kv::pickleFunction(tstate, true)}) {
            if (KvObject *obj = KvObject_CallOneArg(loads.get(), view.get())) return obj;
        }
    }
    KvObject *first = _KvErr_GetRaisedException(tstate);
    if (view && kv::isMissingMainAttribute(first)) {
        if (KvObject *obj = kv::loadWithFakeMain(tstate, data, view.get())) {
            Kv_XDECREF(first);
            return obj;
        }
        _KvErr_Clear(tstate);
    }
    kv::xiRaiseNotShareable(tstate, first, "object could not be unpickled");
    return nullptr;
}

}  // extern "C"
