// Modules/_io/iomodule.cpp: the `_io` module: its per-interpreter state, the class
// objects made at exec, `UnsupportedOperation`, open() with its mode grammar and choice of
// raw/buffered/text layers, text_encoding() and open_code().

#include <string.h>

#include "_iomodule.h"
#include "internal/getargs.h"
#include "internal/initconfig.h"
#include "internal/state.h"
#include "textio_impl.h"


namespace kv::io {
namespace {

// Builds the `_io` module and opens files as a stack of stream objects. The exec slot runs
// ioExec(), which creates the exception and the stream classes and stores them in the module
// state. _KvIO_Open() later takes its classes from that state, so exec has to have run. A call to
// open() enters ioOpenFunction(), which checks argument types, then _KvIO_Open(), which parses the
// mode, makes a raw object and wraps it in a buffer and a text layer as asked. The collector hooks
// walk the class pointers of the same state as one contiguous range.
KvIOModuleState *moduleState(KvObject *module) noexcept {
    return static_cast<KvIOModuleState *>(KvModule_GetState(module));
}

KvObject *fsPath(KvObject *path) noexcept {
    return KvOS_FSPath(path);
}

/// Closes `obj` while keeping the pending exception (a close failure gets it as context).
void closeKeepingError(KvObject *obj) noexcept {
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *r = KvObject_CallMethod(obj, "close", nullptr);
    if (r) {
        Kv_DECREF(r);
        KvErr_SetRaisedException(exc);
    } else {
        _KvErr_ChainExceptions1(exc);
    }
}

// Turns an optional str argument into a C string. None gives true with a null `*out`, which
// _KvIO_Open() takes as "not given", so callers have to test the result and not the pointer.
bool optionalText(const char *what, KvObject *arg, const char **out) noexcept {
    *out = nullptr;
    if (arg == Kv_None) return true;
    if (!KvUnicode_Check(arg)) {
        badArgument("open", what, "str or None", arg);
        return false;
    }
    *out = _KvUnicode_AsUTF8NoNUL(arg);
    return *out != nullptr;
}

// Parses the arguments of open() and leaves the checks on their combinations to _KvIO_Open().
// `mode` starts as null, not None: leaving it out means "r", while an explicit None fails the str
// check below.
KvObject *ioOpenFunction(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"file", "mode", "buffering", "encoding", "errors",
                                         "newline", "closefd", "opener", nullptr};
    KvObject *file, *mode = nullptr, *encoding = Kv_None, *errors = Kv_None, *newline = Kv_None;
    KvObject *opener = Kv_None;
    int buffering = -1, closefd = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OO&OOOpO:open", kwlist, &file, &mode, _KvArg_IntConverter,
                                     &buffering, &encoding, &errors, &newline, &closefd, &opener))
        return nullptr;
    const char *modeText = "r";
    if (mode) {
        if (!KvUnicode_Check(mode)) {
            badArgument("open", "argument 'mode'", "str", mode);
            return nullptr;
        }
        modeText = _KvUnicode_AsUTF8NoNUL(mode);
        if (!modeText) return nullptr;
    }
    const char *enc, *err, *nl;
    if (!optionalText("argument 'encoding'", encoding, &enc) || !optionalText("argument 'errors'", errors, &err) ||
        !optionalText("argument 'newline'", newline, &nl))
        return nullptr;
    return _KvIO_Open(module, file, modeText, buffering, enc, err, nl, closefd, opener);
}

// Returns a given encoding unchanged and picks a name for None. The stack level is converted
// first, so a bad second argument fails even when an encoding is given.
KvObject *ioTextEncoding(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!checkPositional("text_encoding", nargs, 1, 2)) return nullptr;
    int stacklevel = 2;
    if (nargs == 2) {
        stacklevel = KvLong_AsInt(args[1]);
        if (stacklevel == -1 && KvErr_Occurred()) return nullptr;
    }
    if (args[0] != Kv_None) return Kv_NewRef(args[0]);
    // A caller that leaves the encoding out is told so here, at the frame it names, as the
    // wrapper's constructor tells its own callers.
    if (_KvInterpreterState_GET()->config.warn_default_encoding &&
        KvErr_WarnFormat(KvExc_EncodingWarning, stacklevel, "'encoding' argument not specified") < 0)
        return nullptr;
    return KvUnicode_FromString(_KvRuntime.preconfig.utf8_mode ? "utf-8" : "locale");
}

KvObject *ioOpenCode(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *path;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:open_code", kwlist, &path)) return nullptr;
    if (!KvUnicode_Check(path)) {
        badArgument("open_code", "argument 'path'", "str", path);
        return nullptr;
    }
    return KvFile_OpenCodeObject(path);
}

// One class to create at exec. The member pointers name the state slot that receives the class and
// the slot its base is read from when the row is processed.
struct ClassRow {
    KvType_Spec *spec;
    KvTypeObject *KvIOModuleState::*field;
    KvTypeObject *KvIOModuleState::*base;  // null: no base
    bool exported;
};

// Fills the state and the module namespace; -1 means an exception is set. Nothing is undone on
// failure, because ioClear() releases what was stored and accepts null slots.
int ioExec(KvObject *module) noexcept {
    KvIOModuleState *st = moduleState(module);
    if (!st) return -1;
    if (KvModule_AddIntConstant(module, "DEFAULT_BUFFER_SIZE", KV_IO_DEFAULT_BUFFER_SIZE) < 0) return -1;

    Ref bases(KvTuple_Pack(2, KvExc_OSError, KvExc_ValueError));
    Ref ns(KvDict_New());
    Ref moduleName(KvUnicode_FromString("io"));
    // The module name goes into the namespace, which is what setting __module__ afterwards would do.
    if (!bases || !ns || !moduleName || KvDict_SetItemString(ns.get(), "__module__", moduleName.get()) < 0) return -1;
    st->unsupported_operation = KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvType_Type), "sOO",
                                                      "UnsupportedOperation", bases.get(), ns.get());
    if (!st->unsupported_operation) return -1;
    if (KvModule_AddObjectRef(module, "UnsupportedOperation", st->unsupported_operation) < 0) return -1;
    if (KvModule_AddObjectRef(module, "BlockingIOError", KvExc_BlockingIOError) < 0) return -1;

    // Order matters: a base has to be stored by an earlier row. TextIOBase reads the IOBase slot
    // filled just above it. Placed before its base, a row would find the slot of a fresh state
    // still null and the class would be created without that base. Rows marked false stay in the
    // state and are not added to the module.
    const ClassRow rows[] = {
        {&newlineDecoderSpec, &KvIOModuleState::IncrementalNewlineDecoder, nullptr, true},
        {&bytesIOBufferSpec, &KvIOModuleState::BytesIOBuffer, nullptr, true},
        {&ioBaseSpec, &KvIOModuleState::IOBase, nullptr, true},
        {&textIOBaseSpec, &KvIOModuleState::TextIOBase, &KvIOModuleState::IOBase, true},
        {&bufferedIOBaseSpec, &KvIOModuleState::BufferedIOBase, &KvIOModuleState::IOBase, true},
        {&rawIOBaseSpec, &KvIOModuleState::RawIOBase, &KvIOModuleState::IOBase, true},
        {&bytesIOSpec, &KvIOModuleState::BytesIO, &KvIOModuleState::BufferedIOBase, true},
        {&bufferedWriterSpec, &KvIOModuleState::BufferedWriter, &KvIOModuleState::BufferedIOBase, true},
        {&bufferedReaderSpec, &KvIOModuleState::BufferedReader, &KvIOModuleState::BufferedIOBase, true},
        {&bufferedRWPairSpec, &KvIOModuleState::BufferedRWPair, &KvIOModuleState::BufferedIOBase, true},
        {&bufferedRandomSpec, &KvIOModuleState::BufferedRandom, &KvIOModuleState::BufferedIOBase, true},
        {&fileIOSpec, &KvIOModuleState::FileIO, &KvIOModuleState::RawIOBase, true},
        {&winConsoleIOSpec, &KvIOModuleState::WindowsConsoleIO, &KvIOModuleState::RawIOBase, true},
        {&stringIOSpec, &KvIOModuleState::StringIO, &KvIOModuleState::TextIOBase, true},
        {&textIOWrapperSpec, &KvIOModuleState::TextIOWrapper, &KvIOModuleState::TextIOBase, true},
        {&bufferWindowSpec, &KvIOModuleState::BufferWindow, nullptr, false},
        {&nativeCodecSpec, &KvIOModuleState::NativeCodec, nullptr, false},
    };
    for (const ClassRow &row : rows) {
        KvObject *base = row.base ? reinterpret_cast<KvObject *>(st->*(row.base)) : nullptr;
        KvObject *cls = KvType_FromModuleAndSpec(module, row.spec, base);
        if (!cls) return -1;
        // Stored before the export, so that ioClear() releases the class even if the export fails.
        st->*(row.field) = reinterpret_cast<KvTypeObject *>(cls);
        if (row.exported && KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(cls)) < 0) return -1;
    }
    return 0;
}

// Reports the references held by the state. The loop treats the fields from IOBase to NativeCodec
// as an array, so in KvIOModuleState they have to be adjacent pointers of one type with those two
// at the ends. A class field outside the range would be neither visited here nor released by
// ioClear().
int ioTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<KvIOModuleState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    Kv_VISIT(st->unsupported_operation);
    KvTypeObject **types = &st->IOBase;
    for (KvTypeObject **t = types; t <= &st->NativeCodec; t++) Kv_VISIT(reinterpret_cast<KvObject *>(*t));
    return 0;
}

// Drops what ioTraverse() reports, over the same range. A second run finds null slots and does
// nothing, so ioFree() can call it after the collector has.
int ioClear(KvObject *module) noexcept {
    KvIOModuleState *st = moduleState(module);
    if (!st) return 0;
    Kv_CLEAR(st->unsupported_operation);
    for (KvTypeObject **t = &st->IOBase; t <= &st->NativeCodec; t++) {
        // The slot is emptied before the reference is dropped, since destroying a class can run
        // other code, which must not find a dangling pointer.
        KvObject *o = reinterpret_cast<KvObject *>(*t);
        *t = nullptr;
        Kv_XDECREF(o);
    }
    return 0;
}

void ioFree(void *module) noexcept { ioClear(static_cast<KvObject *>(module)); }

KvMethodEntry ioFunctions[] = {
    {"open", KV_CFUNC(ioOpenFunction), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"text_encoding", KV_CFUNC(ioTextEncoding), METH_VECTOR, nullptr},
    {"open_code", KV_CFUNC(ioOpenCode), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo ioAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry ioSlots[] = {
    {Kv_mod_abi, &ioAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(ioExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// Restores the last two items of a saved stream state, for methods such as stringioSetstate().
// `posError` must be a format with one place for a type name. The position is stored before the
// dict is checked, so a bad dict item returns -1 with `*pos` already changed.
int restorePositionAndDict(KvObject *posItem, const char *posError, KvObject *dictItem,
                           const char *dictOrdinal, Kv_ssize_t *pos, KvObject **dict) noexcept {
    if (!KvLong_Check(posItem)) {
        KvErr_Format(KvExc_TypeError, posError, KV_TYPE(posItem)->tp_name);
        return -1;
    }
    Kv_ssize_t p = KvLong_AsSsize_t(posItem);
    if (p == -1 && KvErr_Occurred()) return -1;
    if (p < 0) {
        KvErr_SetString(KvExc_ValueError, "position value cannot be negative");
        return -1;
    }
    *pos = p;
    if (dictItem == Kv_None) return 0;
    if (!KvDict_Check(dictItem)) {
        KvErr_Format(KvExc_TypeError, "%s item of state should be a dict, got a %.200s", dictOrdinal,
                     KV_TYPE(dictItem)->tp_name);
        return -1;
    }
    // An existing dict is kept and the saved entries are merged in, replacing equal keys;
    // otherwise the saved dict itself is adopted, without a copy.
    if (*dict) return KvDict_Update(*dict, dictItem);
    *dict = Kv_NewRef(dictItem);
    return 0;
}
}  // namespace kv::io

extern "C" {

KvModuleDef _KvIO_ModuleDef = {KvModuleDef_HEAD_INIT,
                               "io",
                               "The I/O stack: raw, buffered and text streams, and open().",
                               sizeof(KvIOModuleState),
                               kv::io::ioFunctions,
                               kv::io::ioSlots,
                               kv::io::ioTraverse,
                               kv::io::ioClear,
                               kv::io::ioFree};

KvObject *KvInit__io(void) KV_NOEXCEPT { return KvModuleDef_Init(&_KvIO_ModuleDef); }

KvIOModuleState *_KvIO_StateOfModule(KvObject *module) KV_NOEXCEPT {
    return static_cast<KvIOModuleState *>(KvModule_GetState(module));
}

// Finds the state from a class, for code that has an instance but no module at hand, as initWith()
// in stringio.cpp does.
KvIOModuleState *_KvIO_StateOfType(KvTypeObject *type) KV_NOEXCEPT {
    KvObject *module = KvType_GetModuleByDef(type, &_KvIO_ModuleDef);
    if (!module) return nullptr;
    return static_cast<KvIOModuleState *>(KvModule_GetState(module));
}

// Converts an integer-like object to a 64-bit offset. -1 is both the error value and a possible
// result, so callers must check the error indicator. 2**63 - 1 is returned; 2**63 sets `overflow`
// and raises ValueError.
int64_t KvNumber_AsFileOffset(KvObject *obj) KV_NOEXCEPT {
    KvObject *value = KvNumber_Index(obj);
    if (!value) return -1;
    int overflow = 0;
    long long r = KvLong_AsLongLongAndOverflow(value, &overflow);
    Kv_DECREF(value);
    if (overflow) {
        KvErr_Format(KvExc_ValueError, "cannot fit '%.200s' into an offset-sized integer", KV_TYPE(obj)->tp_name);
        return -1;
    }
    return r;
}

// Returns the outermost layer as a new reference: the raw object for unbuffered binary, a buffered
// object for other binary modes, a text wrapper otherwise. The mode checks come before the raw
// object is made, since making it can create or truncate a file. Later errors go through `fail`,
// which closes what was opened.
KvObject *_KvIO_Open(KvObject *module, KvObject *file, const char *mode, int buffering, const char *encoding,
                     const char *errors, const char *newline, int closefd, KvObject *opener) KV_NOEXCEPT {
    using kv::Ref;
    KvIOModuleState *st = _KvIO_StateOfModule(module);
    if (!st) return nullptr;
    Ref path;
    if (KvNumber_Check(file)) {
        path = Ref::borrow(file);
    } else {
        path.reset(kv::io::fsPath(file));
        if (!path) return nullptr;
    }
    bool creating = false, reading = false, writing = false, appending = false, updating = false, text = false,
         binary = false;
    // An unknown letter leaves `flag` null and a repeated one finds its flag already set, so "rz"
    // and "rr" are refused by the same test.
    for (const char *p = mode; *p; p++) {
        bool *flag = nullptr;
        switch (*p) {
            case 'x': flag = &creating; break;
            case 'r': flag = &reading; break;
            case 'w': flag = &writing; break;
            case 'a': flag = &appending; break;
            case '+': flag = &updating; break;
            case 't': flag = &text; break;
            case 'b': flag = &binary; break;
            default: break;
        }
        if (!flag || *flag) {
            KvErr_Format(KvExc_ValueError, "invalid mode: '%s'", mode);
            return nullptr;
        }
        *flag = true;
    }
    // Room for five letters and the terminator: the conflict checks come later, so "xrwa+" still
    // writes five letters here. 't' and 'b' are left out because they choose layers in this
    // function; "w+b" becomes "w+".
    char rawMode[6];
    size_t n = 0;
    if (creating) rawMode[n++] = 'x';
    if (reading) rawMode[n++] = 'r';
    if (writing) rawMode[n++] = 'w';
    if (appending) rawMode[n++] = 'a';
    if (updating) rawMode[n++] = '+';
    rawMode[n] = '\0';
    if (text && binary) {
        KvErr_SetString(KvExc_ValueError, "can't have text and binary mode at once");
        return nullptr;
    }
    if (creating + reading + writing + appending > 1) {
        KvErr_SetString(KvExc_ValueError, "must have exactly one of create/read/write/append mode");
        return nullptr;
    }
    if (binary && encoding) {
        KvErr_SetString(KvExc_ValueError, "binary mode doesn't take an encoding argument");
        return nullptr;
    }
    if (binary && errors) {
        KvErr_SetString(KvExc_ValueError, "binary mode doesn't take an errors argument");
        return nullptr;
    }
    if (binary && newline) {
        KvErr_SetString(KvExc_ValueError, "binary mode doesn't take a newline argument");
        return nullptr;
    }
    // A negative result means the filters turned the warning into an exception; the open then
    // stops before the raw object exists.
    if (binary && buffering == 1 &&
        KvErr_WarnFormat(KvExc_RuntimeWarning, 1,
                         "line buffering (buffering=1) isn't supported in binary mode, the default buffer size will be used") < 0)
        return nullptr;
    // Until the text layer registers TextIOWrapper, a text stream cannot be built; refuse
    // before anything is created on disk.
    if (!binary && !st->TextIOWrapper) {
        kv::io::raiseUnsupported(st, "text mode is not available yet; open the file in binary mode");
        return nullptr;
    }

    // A console gets the console stream, which carries UTF-8 whatever the console's code page.
    KvTypeObject *rawClass = st->FileIO;
    if (!_Kv_GetConfig()->legacy_windows_stdio && _KvIO_ProbeConsoleFile(path.get())) {
        rawClass = st->WindowsConsoleIO;
        encoding = "utf-8";
    }
    Ref raw(KvObject_CallFunction(reinterpret_cast<KvObject *>(rawClass), "OsOO", path.get(), rawMode,
                                  closefd ? Kv_True : Kv_False, opener));
    if (!raw) return nullptr;
    // It moves up as layers are added, so `fail` closes the buffer rather than the raw object once
    // there is one.
    Ref result = Ref::borrow(raw.get());  // the outermost object so far
    bool lineBuffering = false;
    {
        // The inner block ends the scope of these locals before `fail`, since a goto may not jump
        // into a scope past an initialisation.
        bool isatty = false;
        if (buffering < 0) {
            KvObject *r = KvObject_CallMethod(raw.get(), "_isatty_open_only", nullptr);
            if (!r) goto fail;
            int t = KvObject_IsTrue(r);
            Kv_DECREF(r);
            if (t < 0) goto fail;
            isatty = t;
        }
        lineBuffering = buffering == 1 || isatty;
        // buffering == 1 asks for line buffering, not a one-byte buffer, so it gets the default
        // size too. That is the block size reported by the raw object, held between
        // KV_IO_DEFAULT_BUFFER_SIZE and 8388608 (8 MiB): a report of 16777216 gives 8388608. The
        // upper limit also keeps the cast to int in range.
        if (buffering == 1 || isatty || buffering < 0) {
            KvObject *bs = KvObject_GetAttrString(raw.get(), "_blksize");
            if (!bs) goto fail;
            long v = KvLong_AsLong(bs);
            Kv_DECREF(bs);
            if (v == -1 && KvErr_Occurred()) goto fail;
            if (v > 8388608) v = 8388608;
            if (v < KV_IO_DEFAULT_BUFFER_SIZE) v = KV_IO_DEFAULT_BUFFER_SIZE;
            buffering = static_cast<int>(v);
        }
        // Zero means no buffer layer. Text needs one, and as the raw object is already open here,
        // the error has to go through `fail`.
        if (buffering == 0) {
            if (binary) return result.release();
            KvErr_SetString(KvExc_ValueError, "can't have unbuffered text I/O");
            goto fail;
        }
        // '+' is tested first: "r+" and "w+" both need one object that reads and writes, whatever
        // the other letter is.
        KvTypeObject *bufferedClass = updating ? st->BufferedRandom
                                      : (creating || writing || appending) ? st->BufferedWriter
                                                                           : st->BufferedReader;
        KvObject *buffer = KvObject_CallFunction(reinterpret_cast<KvObject *>(bufferedClass), "Oi", raw.get(), buffering);
        if (!buffer) goto fail;
        result.reset(buffer);
        if (binary) return result.release();
        KvObject *wrapper = KvObject_CallFunction(reinterpret_cast<KvObject *>(st->TextIOWrapper), "OsssO", buffer,
                                                  encoding, errors, newline, lineBuffering ? Kv_True : Kv_False);
        if (!wrapper) goto fail;
        result.reset(wrapper);
        Ref modeObj(KvUnicode_FromString(mode));
        if (!modeObj || KvObject_SetAttrString(wrapper, "mode", modeObj.get()) < 0) goto fail;
        return result.release();
    }
fail:
    kv::io::closeKeepingError(result.get());
    return nullptr;
}

}  // extern "C"
