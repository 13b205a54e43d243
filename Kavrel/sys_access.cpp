// Kavrel/sys_access.cpp: reading and writing the attributes of the interpreter's sys module
// from native code. These run on error-reporting paths too, so the borrowed-lookup form
// never raises and keeps whatever exception is already pending.

#include "sysmodule.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/sysmodule.h"
#include "internal/initconfig.h"
#include "internal/pathconfig.h"
#include "fileobject.h"
#include "kvmem.h"
#include "traceback.h"


using kv::Ref;

namespace {

// Reaches sys attributes directly through the dict of the current interpreter, and builds option
// handling, path and argv setup and stream output on those lookups. Options given while there is
// no thread state go into plain C lists that can be taken over later; after that they go into the
// sys objects themselves. The option adders swallow their errors, the path and argv setters abort
// the process, and the stream writers fall back to a C stream and put the caller's pending
// exception back.
KvObject *sysDict() { return _KvInterpreterState_GET()->sysdict; }

// Returns -1 so that functions with an int status can return it directly; those returning pointers
// call it and then return null.
int noSysModule() {
    KvErr_SetString(KvExc_RuntimeError, "no sys module");
    return -1;
}

}  // namespace

extern "C" {

// Gives 1 with a new reference, 0 with null when the attribute is absent, or -1 with an exception.
// An interpreter without a sys dict counts as absent, not as an error.
int KvSys_GetOptionalAttr(KvObject *name, KvObject **result) noexcept {
    *result = nullptr;
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%T'", name);
        return -1;
    }
    KvObject *dict = sysDict();
    if (dict == nullptr) return 0;
    return KvDict_GetItemRef(dict, name, result);
}

int KvSys_GetOptionalAttrString(const char *name, KvObject **result) noexcept {
    *result = nullptr;
    KvObject *dict = sysDict();
    if (dict == nullptr) return 0;
    return KvDict_GetItemStringRef(dict, name, result);
}

// Like the optional form, but absence is an error. The sys dict is tested first so that a missing
// module is told apart from a missing attribute. The caller owns the returned reference.
KvObject *KvSys_GetAttr(KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%T'", name);
        return nullptr;
    }
    if (sysDict() == nullptr) {
        noSysModule();
        return nullptr;
    }
    KvObject *value = nullptr;
    int found = KvSys_GetOptionalAttr(name, &value);
    // A negative result already has its own exception, which must not be overwritten; the message
    // is for plain absence.
    if (found == 0) KvErr_Format(KvExc_RuntimeError, "lost sys.%U", name);
    return value;
}

KvObject *KvSys_GetAttrString(const char *name) noexcept {
    if (sysDict() == nullptr) {
        noSysModule();
        return nullptr;
    }
    KvObject *value = nullptr;
    int found = KvSys_GetOptionalAttrString(name, &value);
    if (found == 0) KvErr_Format(KvExc_RuntimeError, "lost sys.%s", name);
    return value;
}

// Returns null for a missing attribute as well as for a failed lookup, so callers cannot tell the
// two apart. The result is borrowed: a caller that runs code able to rebind the attribute must
// take its own reference first.
KvObject *KvSys_GetObject(const char *name) noexcept {
    KvObject *dict = sysDict();
    if (dict == nullptr) return nullptr;
    // Set aside so that the lookup starts without a pending exception and an error of its own can
    // be reported and dropped without losing the caller's.
    KvObject *saved = KvErr_GetRaisedException();
    KvObject *value = nullptr;
    if (KvDict_GetItemStringRef(dict, name, &value) < 0)
        KvErr_FormatUnraisable("Exception ignored in KvSys_GetObject()");
    KvErr_SetRaisedException(saved);
    // Borrowed: the sys dict keeps the value alive.
    Kv_XDECREF(value);
    return value;
}

// A null value means delete. The key is interned only for storing, where it may stay in the dict;
// for a deletion a temporary string will do.
int _KvSys_SetOrDeleteAttrString(KvInterpreterState *interp, const char *name, KvObject *value) noexcept {
    Ref key{value != nullptr ? KvUnicode_InternFromString(name) : KvUnicode_FromString(name)};
    if (!key) return -1;
    KvObject *dict = interp->sysdict;
    if (dict == nullptr) return noSysModule();
    if (value != nullptr) return KvDict_SetItem(dict, key.get(), value);
    KvObject *old = nullptr;
    // Deleting an absent name succeeds: the pop then yields no old value, which Kv_XDECREF
    // accepts.
    return KvDict_Pop(dict, key.get(), &old) < 0 ? -1 : (Kv_XDECREF(old), 0);
}

int KvSys_SetObject(const char *name, KvObject *value) noexcept {
    return _KvSys_SetOrDeleteAttrString(_KvInterpreterState_GET(), name, value);
}

}  // extern "C"

// ---- warning and -X options ----

namespace kv {
namespace {

// Process-wide lists of options registered before the runtime existed; the configuration
// reader takes them in order.
KvPreinitEntry *preinitWarnOptions = nullptr;
KvPreinitEntry *preinitXOptions = nullptr;

// Adds a copy of text at the end of the list, so the caller's buffer need not outlive the call and
// the order of registration is kept. Memory comes from the C library because no thread state
// exists yet. On failure nothing is linked in and the result is -1.
int appendPreinitEntry(KvPreinitEntry **head, const Kv_wchar *text) {
    (void)_KvRuntime_EnsureInitialized();
    auto *node = static_cast<KvPreinitEntry *>(std::calloc(1, sizeof(KvPreinitEntry)));
    if (node == nullptr) return -1;
    node->value = _KvMem_CopyWideStringLibc(text);
    if (node->value == nullptr) {
        std::free(node);
        return -1;
    }
    // Walking a pointer to the link, not to the node, lets an empty list and a filled one be
    // handled alike.
    KvPreinitEntry **tail = head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    return 0;
}

size_t wideLength(const Kv_wchar *s) {
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}

KvObject *wideToStr(const Kv_wchar *s) { return KvUnicode_FromWideChar(s, static_cast<Kv_ssize_t>(wideLength(s))); }

/// sys._xoptions, replaced by a new dict when missing or not a dict; borrowed.
KvObject *xoptionsDict() {
    KvObject *dict = nullptr;
    if (KvSys_GetOptionalAttrString("_xoptions", &dict) < 0) return nullptr;
    if (dict != nullptr && KvDict_Check(dict)) {
        Kv_DECREF(dict);   // sys keeps it alive
        return dict;
    }
    Kv_XDECREF(dict);
    dict = KvDict_New();
    if (dict == nullptr) return nullptr;
    if (KvSys_SetObject("_xoptions", dict) < 0) {
        Kv_DECREF(dict);
        return nullptr;
    }
    // The sys dict now holds its own reference, so dropping this one leaves the caller with a
    // borrowed pointer, as in the branch above.
    Kv_DECREF(dict);
    return dict;
}

// Prints the pending exception first, since it holds the actual cause. Callers carry on without a
// check afterwards, so they rely on the fatal error not returning.
void fatalWithError(const char *origin, const char *message) {
    if (KvErr_Occurred()) KvErr_Print();
    _Kv_FatalErrorFunc(origin, message);
}

// Room for 1000 characters and the terminator.
constexpr size_t kWriteBufferSize = 1001;

/// Writes text to the named sys stream; false when it is missing or refuses the text.
bool writeToSysStream(const char *name, const char *text) {
    // On failure the exception is left pending; writeTo clears it before it turns to the fallback.
    Ref stream{KvSys_GetAttrString(name)};
    if (!stream) return false;
    Ref str{KvUnicode_FromString(text)};
    if (!str) return false;
    return KvFile_WriteObject(str.get(), stream.get(), Kv_PRINT_RAW) == 0;
}

// Formats into a fixed buffer and sends it to the sys stream, or to the C stream if that fails.
// Writing can run arbitrary stream code, so the caller's exception is put aside for the duration.
void writeTo(const char *name, FILE *fallback, const char *format, va_list vargs) {
    KvObject *saved = KvErr_GetRaisedException();
    char buffer[kWriteBufferSize];
    int written = std::vsnprintf(buffer, kWriteBufferSize, format, vargs);
    buffer[kWriteBufferSize - 1] = '\0';
    if (!writeToSysStream(name, buffer)) {
        KvErr_Clear();
        std::fputs(buffer, fallback);
    }
    // The formatter returns the full length the text would have had. A text of 1500 characters
    // prints its first 1000 and then the marker, while one of exactly 1000 fits and gets none.
    if (written < 0 || static_cast<size_t>(written) > kWriteBufferSize - 1) {
        static const char kTruncated[] = "... truncated";
        if (!writeToSysStream(name, kTruncated)) {
            KvErr_Clear();
            std::fputs(kTruncated, fallback);
        }
    }
    KvErr_Clear();
    KvErr_SetRaisedException(saved);
}

}  // namespace
}  // namespace kv

extern "C" {

// Hands the whole list over and leaves it empty, so a second call returns null. The caller now
// owns the nodes and releases them with _KvSys_FreePreinitEntries.
KvPreinitEntry *_KvSys_TakePreinitWarnOptions(void) noexcept {
    KvPreinitEntry *head = kv::preinitWarnOptions;
    kv::preinitWarnOptions = nullptr;
    return head;
}

KvPreinitEntry *_KvSys_TakePreinitXOptions(void) noexcept {
    KvPreinitEntry *head = kv::preinitXOptions;
    kv::preinitXOptions = nullptr;
    return head;
}

void _KvSys_FreePreinitEntries(KvPreinitEntry *head) noexcept {
    while (head != nullptr) {
        // Read before the node is freed, as the link lives inside it.
        KvPreinitEntry *next = head->next;
        std::free(head->value);
        std::free(head);
        head = next;
    }
}

// Returns a borrowed list, installing a new empty one if the attribute is missing or has another
// type. Null means an exception is set.
KvObject *_KvSys_GetWarnOptionsList(KvThreadState *tstate) noexcept {
    KvObject *dict = tstate->interp->sysdict;
    if (dict == nullptr) {
        noSysModule();
        return nullptr;
    }
    KvObject *list = nullptr;
    if (KvDict_GetItemStringRef(dict, "warnoptions", &list) < 0) return nullptr;
    if (list != nullptr && KvList_Check(list)) {
        Kv_DECREF(list);   // borrowed: the sys dict keeps it
        return list;
    }
    Kv_XDECREF(list);
    list = KvList_New(0);
    if (list == nullptr) return nullptr;
    int r = _KvSys_SetOrDeleteAttrString(tstate->interp, "warnoptions", list);
    Kv_DECREF(list);
    return r < 0 ? nullptr : list;
}

// Before a thread state exists this throws away the options registered so far. Afterwards it
// empties the existing list in place, so other holders of that list see the change; a value that
// is not a list is left alone.
void KvSys_ResetWarnOptions(void) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) {
        _KvSys_FreePreinitEntries(_KvSys_TakePreinitWarnOptions());
        return;
    }
    KvObject *list = nullptr;
    if (KvSys_GetOptionalAttrString("warnoptions", &list) < 0) {
        KvErr_Clear();
        return;
    }
    if (list != nullptr && KvList_Check(list)) (void)KvList_SetSlice(list, 0, KvList_GET_SIZE(list), nullptr);
    Kv_XDECREF(list);
    KvErr_Clear();
}

// Needs a thread state, unlike the wide-character form, and aborts without one. A failure to
// append is dropped silently.
void KvSys_AddWarnOptionUnicode(KvObject *option) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) _Kv_FatalErrorFunc("KvSys_AddWarnOptionUnicode", kKvNoTstateMessage);
    KvObject *list = _KvSys_GetWarnOptionsList(tstate);
    if (list == nullptr || KvList_Append(list, option) < 0) KvErr_Clear();
}

void KvSys_AddWarnOption(const Kv_wchar *option) noexcept {
    // Without a thread state no string object can be made, so the raw text is queued instead.
    if (_KvThreadState_GET() == nullptr) {
        (void)kv::appendPreinitEntry(&kv::preinitWarnOptions, option);
        return;
    }
    Ref str{kv::wideToStr(option)};
    if (!str) {
        KvErr_Clear();
        return;
    }
    KvSys_AddWarnOptionUnicode(str.get());
}

// A missing attribute, a value that is not a list and a failed lookup all count as having no
// options.
int KvSys_HasWarnOptions(void) noexcept {
    KvObject *list = nullptr;
    if (KvSys_GetOptionalAttrString("warnoptions", &list) < 0) {
        KvErr_Clear();
        return 0;
    }
    int has = list != nullptr && KvList_Check(list) && KvList_GET_SIZE(list) > 0;
    Kv_XDECREF(list);
    return has;
}

// Splits at the first equals sign: "a=b=c" stores "b=c" under "a", "a=" stores an empty string,
// and a bare "a" stores True. Repeating a key replaces its earlier value. The exception is left
// for the caller, whereas KvSys_AddXOption clears it.
int _KvSys_AddXOptionWithError(const Kv_wchar *option) noexcept {
    KvObject *dict = kv::xoptionsDict();
    if (dict == nullptr) return -1;
    const Kv_wchar *eq = option;
    while (*eq != 0 && *eq != u'=') eq++;
    Ref key, value;
    if (*eq == 0) {
        key.reset(kv::wideToStr(option));
        value.reset(Kv_NewRef(Kv_True));
    } else {
        key.reset(KvUnicode_FromWideChar(option, eq - option));
        value.reset(kv::wideToStr(eq + 1));
    }
    if (!key || !value) return -1;
    return KvDict_SetItem(dict, key.get(), value.get());
}

void KvSys_AddXOption(const Kv_wchar *option) noexcept {
    if (_KvThreadState_GET() == nullptr) {
        (void)kv::appendPreinitEntry(&kv::preinitXOptions, option);
        return;
    }
    if (_KvSys_AddXOptionWithError(option) < 0) KvErr_Clear();
}

// The result is borrowed, and the call may create the dict as a side effect.
KvObject *KvSys_GetXOptions(void) noexcept { return kv::xoptionsDict(); }

// ---- sys.path and sys.argv for embedders ----

void KvSys_SetPath(const Kv_wchar *path) noexcept {
    // One more entry than there are separators: "a;b" gives two, "a;" gives "a" and an empty
    // string, and an empty path gives a single empty entry.
    Kv_ssize_t count = 1;
    for (const Kv_wchar *p = path; *p != 0; p++)
        if (*p == u';') count++;
    Ref list{KvList_New(count)};
    if (!list) kv::fatalWithError("KvSys_SetPath", "can't create sys.path");
    const Kv_wchar *start = path;
    for (Kv_ssize_t i = 0; i < count; i++) {
        const Kv_wchar *end = start;
        while (*end != 0 && *end != u';') end++;
        KvObject *item = KvUnicode_FromWideChar(start, end - start);
        if (item == nullptr) kv::fatalWithError("KvSys_SetPath", "can't create sys.path");
        // The list takes over the reference to item, so there is nothing to release here.
        KvList_SET_ITEM(list.get(), i, item);
        // At the end of the text start stays on the terminator instead of moving past it.
        start = *end != 0 ? end + 1 : end;
    }
    if (KvSys_SetObject("path", list.get()) != 0) kv::fatalWithError("KvSys_SetPath", "can't assign sys.path");
}

// Fills sys.argv and, if updatepath is set, puts the entry computed from the arguments at the
// front of sys.path. Failures end the process, since there is no status to return.
void KvSys_SetArgvEx(int argc, Kv_wchar **argv, int updatepath) noexcept {
    static const Kv_wchar kEmpty[1] = {0};
    const Kv_wchar *emptyArgv[1] = {kEmpty};
    const Kv_wchar *const *args = const_cast<const Kv_wchar *const *>(argv);
    // Guarantees that sys.argv has at least one element, an empty string when no arguments were
    // given.
    if (argc < 1 || argv == nullptr) {
        argc = 1;
        args = emptyArgv;
    }
    Ref list{KvList_New(argc)};
    if (!list) kv::fatalWithError("KvSys_SetArgvEx", "no mem for sys.argv");
    for (int i = 0; i < argc; i++) {
        KvObject *item = kv::wideToStr(args[i]);
        if (item == nullptr) kv::fatalWithError("KvSys_SetArgvEx", "no mem for sys.argv");
        KvList_SET_ITEM(list.get(), i, item);
    }
    if (_KvSys_SetOrDeleteAttrString(_KvInterpreterState_GET(), "argv", list.get()) != 0)
        kv::fatalWithError("KvSys_SetArgvEx", "can't assign sys.argv");
    if (!updatepath) return;
    KvWideStringList wl{argc, const_cast<Kv_wchar **>(args)};
    KvObject *entry = nullptr;
    int r = _KvPathConfig_FirstPathEntry(&wl, &entry);
    // Zero means there is no entry to add, which is not an error; sys.path then stays as it was.
    if (r == 0) return;
    if (r < 0 || entry == nullptr) kv::fatalWithError("KvSys_SetArgvEx", "can't compute path0 from argv");
    Ref path0{entry};
    KvObject *sysPath = nullptr;
    if (KvSys_GetOptionalAttrString("path", &sysPath) < 0)
        kv::fatalWithError("KvSys_SetArgvEx", "can't get sys.path");
    Ref pathRef{sysPath};
    // If sys.path does not exist, the insertion is skipped without complaint.
    if (sysPath != nullptr && KvList_Insert(sysPath, 0, path0.get()) < 0)
        kv::fatalWithError("KvSys_SetArgvEx", "can't prepend path0 to sys.path");
}

// Leaves sys.path alone in isolated mode; with isolated at 0 the first path entry is added.
void KvSys_SetArgv(int argc, Kv_wchar **argv) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    int isolated = tstate == nullptr ? 1 : tstate->interp->config.isolated > 0;
    KvSys_SetArgvEx(argc, argv, !isolated);
}

// ---- writers to the standard streams ----

void KvSys_WriteStdout(const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    kv::writeTo("stdout", stdout, format, vargs);
    va_end(vargs);
}

void KvSys_WriteStderr(const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    kv::writeTo("stderr", stderr, format, vargs);
    va_end(vargs);
}

// Builds a str object instead of using a fixed buffer, so long messages are not cut off and the
// runtime's own format codes work. If the sys stream is missing or refuses, the text goes to the
// fallback as UTF-8; if formatting itself fails, nothing is written. The caller's exception is
// restored in each case.
void _KvSys_FormatTo(const char *name, FILE *fallback, const char *format, va_list vargs) noexcept {
    KvObject *saved = KvErr_GetRaisedException();
    Ref message{KvUnicode_FromFormatV(format, vargs)};
    if (message) {
        bool done = false;
        Ref stream{KvSys_GetAttrString(name)};
        if (stream) done = KvFile_WriteObject(message.get(), stream.get(), Kv_PRINT_RAW) == 0;
        if (!done) {
            KvErr_Clear();
            const char *utf8 = KvUnicode_AsUTF8(message.get());
            if (utf8 != nullptr) std::fputs(utf8, fallback);
        }
    }
    KvErr_Clear();
    KvErr_SetRaisedException(saved);
}

void KvSys_FormatStdout(const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    _KvSys_FormatTo("stdout", stdout, format, vargs);
    va_end(vargs);
}

void KvSys_FormatStderr(const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    _KvSys_FormatTo("stderr", stderr, format, vargs);
    va_end(vargs);
}

// ---- perf maps: not supported on this platform ----

int KvUnstable_PerfMapState_Init(void) noexcept { return 0; }
// Reports success without recording anything, so a caller cannot learn from the result that no
// entry was written.
int KvUnstable_WritePerfMapEntry(const void *, unsigned int, const char *) noexcept { return 0; }
int KvUnstable_CopyPerfMapFile(const char *) noexcept { return 0; }
void KvUnstable_PerfMapState_Fini(void) noexcept {}

}  // extern "C"
