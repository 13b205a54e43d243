// Kavrel/os_errors.cpp: raising operating-system errors from errno or a Windows error
// code, and import errors with their keyword fields.
// Every raiser reads errno / the last error first, before anything can change it, and
// returns null with exactly one exception pending: the requested one or the failure
// that prevented it.

#include "internal/errors.h"


#include <cerrno>
#include <cstring>

#include "abstract.h"
#include "dictobject.h"
#include "longobject.h"
#include "tupleobject.h"
#include "typeobject.h"
#include "unicode_codecs.h"
#include "unicodeobject.h"
#include "internal/ref.h"
#include "winapi.h"

namespace kv {
namespace {

// The system's text for an error code; null (no error set) when it has none.
KvObject *systemMessage(uint32_t code) noexcept {
    // The platform layer fills a caller buffer (it has no allocate-buffer mode); the
    // longest system text is far below this size.
    Kv_wchar buffer[1024];
    DWORD len = kv::win::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                        0x400, buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]), nullptr);
    if (len == 0) return nullptr;
    // Trailing blanks, line ends and full stops are not part of the message.
    while (len > 0 && (buffer[len - 1] <= u' ' || buffer[len - 1] == u'.')) len--;
    return KvUnicode_FromWideChar(buffer, static_cast<Kv_ssize_t>(len));
}

KvObject *errnoMessage(int err) noexcept {
    if (err == 0) return KvUnicode_FromString("Error");
    if (err > 0 && err < kv::win::kCrtMessageCount) return KvUnicode_FromString(kv::win::crtStrerror(err));
    KvObject *msg = systemMessage(static_cast<uint32_t>(err));
    if (msg || KvErr_Occurred()) return msg;
    return KvUnicode_FromFormat("Windows Error 0x%x", static_cast<unsigned>(err));
}

// Calls the class with the tuple and raises the result as a finished instance.
// A missing class is a caller's mistake, reported rather than called.
void raiseCall(KvObject *cls, KvObject *args) noexcept {
    if (!cls) {
        KvErr_BadInternalCall();
        return;
    }
    KvObject *exc = KvObject_Call(cls, args, nullptr);
    if (!exc) return;
    KvErr_SetObject(reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
    Kv_DECREF(exc);
}

// A C-string file name is read in the file-system encoding, whose error handler refuses bytes
// that are not UTF-8; such a name fails here instead of becoming a name the file system never had.
KvObject *decodeFilename(const char *name) noexcept {
    return KvUnicode_DecodeFSDefaultAndSize(name, static_cast<Kv_ssize_t>(std::strlen(name)));
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *KvErr_SetFromErrnoWithFilenameObjects(KvObject *cls, KvObject *filename,
                                                KvObject *filename2) KV_NOEXCEPT {
    int err = errno;
    // An interrupted call: a signal handler's exception takes precedence.
    if (err == EINTR && KvErr_CheckSignals() < 0) return nullptr;
    kv::Ref message{kv::errnoMessage(err)};
    if (!message) return nullptr;
    kv::Ref number{KvLong_FromLong(err)};
    if (!number) return nullptr;
    kv::Ref args;
    if (filename && filename2)
        args.reset(KvTuple_Pack(5, number.get(), message.get(), filename, Kv_None, filename2));
    else if (filename)
        args.reset(KvTuple_Pack(3, number.get(), message.get(), filename));
    else
        args.reset(KvTuple_Pack(2, number.get(), message.get()));
    if (args) kv::raiseCall(cls, args.get());
    return nullptr;
}

KvObject *KvErr_SetFromErrnoWithFilenameObject(KvObject *cls, KvObject *filename) KV_NOEXCEPT {
    return KvErr_SetFromErrnoWithFilenameObjects(cls, filename, nullptr);
}

KvObject *KvErr_SetFromErrno(KvObject *cls) KV_NOEXCEPT {
    return KvErr_SetFromErrnoWithFilenameObjects(cls, nullptr, nullptr);
}

KvObject *KvErr_SetFromErrnoWithFilename(KvObject *cls, const char *filename) KV_NOEXCEPT {
    if (!filename) return KvErr_SetFromErrnoWithFilenameObjects(cls, nullptr, nullptr);
    int err = errno;
    kv::Ref name{kv::decodeFilename(filename)};
    if (!name) return nullptr;
    errno = err;
    return KvErr_SetFromErrnoWithFilenameObjects(cls, name.get(), nullptr);
}

KvObject *KvErr_SetExcFromWindowsErrWithFilenameObjects(KvObject *cls, int code, KvObject *filename,
                                                        KvObject *filename2) KV_NOEXCEPT {
    uint32_t err = code == 0 ? static_cast<uint32_t>(kv::win::GetLastError()) : static_cast<uint32_t>(code);
    kv::Ref message{kv::systemMessage(err)};
    if (!message) {
        if (KvErr_Occurred()) return nullptr;
        message.reset(KvUnicode_FromFormat("Windows Error 0x%x", err));
        if (!message) return nullptr;
    }
    kv::Ref zero{KvLong_FromLong(0)};
    kv::Ref winerror{KvLong_FromLong(static_cast<Kv_long>(err))};
    if (!zero || !winerror) return nullptr;
    KvObject *second = filename && filename2 ? filename2 : Kv_None;
    kv::Ref args{KvTuple_Pack(5, zero.get(), message.get(), filename ? filename : Kv_None, winerror.get(),
                              second)};
    if (args) kv::raiseCall(cls, args.get());
    return nullptr;
}

KvObject *KvErr_SetExcFromWindowsErrWithFilenameObject(KvObject *cls, int code, KvObject *filename) KV_NOEXCEPT {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(cls, code, filename, nullptr);
}

KvObject *KvErr_SetExcFromWindowsErr(KvObject *cls, int code) KV_NOEXCEPT {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(cls, code, nullptr, nullptr);
}

KvObject *KvErr_SetFromWindowsErr(int code) KV_NOEXCEPT {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, code, nullptr, nullptr);
}

KvObject *KvErr_SetExcFromWindowsErrWithFilename(KvObject *cls, int code, const char *filename) KV_NOEXCEPT {
    // The last error is read before decoding the name can change it.
    if (code == 0) code = static_cast<int>(kv::win::GetLastError());
    kv::Ref name;
    if (filename) {
        name.reset(kv::decodeFilename(filename));
        if (!name) return nullptr;
    }
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(cls, code, name.get(), nullptr);
}

KvObject *KvErr_SetFromWindowsErrWithFilename(int code, const char *filename) KV_NOEXCEPT {
    return KvErr_SetExcFromWindowsErrWithFilename(KvExc_OSError, code, filename);
}

KvObject *_KvErr_MakeImportError(KvThreadState *tstate, KvObject *cls, KvObject *msg, KvObject *name,
                                 KvObject *path, KvObject *from_name) KV_NOEXCEPT {
    int sub = _KvObject_IsSubclassWithThread(tstate, cls, KvExc_ImportError);
    if (sub < 0) return nullptr;
    if (sub == 0) {
        KvErr_SetString(KvExc_TypeError, "expected a subclass of ImportError");
        return nullptr;
    }
    if (!msg) {
        KvErr_SetString(KvExc_TypeError, "expected a message argument");
        return nullptr;
    }
    kv::Ref kwargs{KvDict_New()};
    if (!kwargs) return nullptr;
    if (KvDict_SetItemString(kwargs.get(), "name", name ? name : Kv_None) < 0 ||
        KvDict_SetItemString(kwargs.get(), "path", path ? path : Kv_None) < 0 ||
        KvDict_SetItemString(kwargs.get(), "name_from", from_name ? from_name : Kv_None) < 0)
        return nullptr;
    kv::Ref args{KvTuple_Pack(1, msg)};
    if (!args) return nullptr;
    return KvObject_Call(cls, args.get(), kwargs.get());
}

KvObject *_KvErr_SetImportErrorFull(KvObject *cls, KvObject *msg, KvObject *name, KvObject *path,
                                    KvObject *from_name) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *exc = _KvErr_MakeImportError(tstate, cls, msg, name, path, from_name);
    if (exc) {
        _KvErr_SetObject(tstate, reinterpret_cast<KvObject *>(KV_TYPE(exc)), exc);
        Kv_DECREF(exc);
    }
    return nullptr;
}

KvObject *KvErr_SetImportErrorSubclass(KvObject *cls, KvObject *msg, KvObject *name, KvObject *path) KV_NOEXCEPT {
    return _KvErr_SetImportErrorFull(cls, msg, name, path, nullptr);
}

KvObject *KvErr_SetImportError(KvObject *msg, KvObject *name, KvObject *path) KV_NOEXCEPT {
    return _KvErr_SetImportErrorFull(KvExc_ImportError, msg, name, path, nullptr);
}

int _KvErr_RaiseModuleNotFound(KvObject *name) KV_NOEXCEPT {
    if (!name) {
        KvErr_SetString(KvExc_TypeError, "expected a name argument");
        return -1;
    }
    kv::Ref msg{KvUnicode_FromFormat("%S module not found", name)};
    if (!msg) return -1;
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *exc = _KvErr_MakeImportError(tstate, KvExc_ModuleNotFoundError, msg.get(), name, nullptr, nullptr);
    if (!exc) return -1;
    _KvErr_SetObject(tstate, KvExc_ModuleNotFoundError, exc);
    Kv_DECREF(exc);
    return 0;
}

}  // extern "C"
