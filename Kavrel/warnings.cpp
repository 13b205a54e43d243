// Kavrel/warnings.cpp: the warnings engine. For each warning it finds the first matching
// filter, consults and updates the registries, and either raises, drops or shows it.
// Invariants: the engine runs with the warnings lock held; every registry entry is
// trusted only while the registry's "version" equals the state's version, which every
// filter mutation bumps, so stale "already shown" marks reset themselves lazily.
// The Kavrel `warnings` module may replace filters, once registry and default action at
// any time; the engine re-reads them from the module (when imported) before each use.

#include "internal/warnings.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "internal/errors.h"
#include "internal/eval_names.h"
#include "internal/ref.h"
#include "internal/traceback.h"

extern "C" {
// RecursiveLock::lock uses this pair around a blocking wait: the thread state returned here must
// be passed to KvEval_RestoreThread by the same thread.
KV_EXPORT KvThreadState *KvEval_SaveThread(void) KV_NOEXCEPT;
KV_EXPORT void KvEval_RestoreThread(KvThreadState *tstate) KV_NOEXCEPT;
}


using kv::Ref;

// ---- the warnings lock -----------------------------------------------------------------

namespace kv::warn {
namespace {

// The address of a thread-local byte identifies the running thread while it lives.
uintptr_t currentThreadMark() noexcept {
    // Only the address matters, the byte is never read. Two live threads cannot share it and it is
    // never null, which leaves 0 free to mean "no owner" in owner_.
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

}  // namespace

// Takes the lock, or goes one level deeper when the calling thread already holds it. Nesting does
// happen: code called while a warning is shown may warn again, taking level_ from 1 to 2, and only
// the release that brings it back to 0 lets other threads in. Comparing owner_ without the mutex
// works because a thread's own mark is stored there by that thread alone.
void RecursiveLock::lock() noexcept {
    uintptr_t me = currentThreadMark();
    if (owner_.load(std::memory_order_acquire) == me) {
        level_.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // The uncontended case ends here without giving up the interpreter lock, so no other Kavrel
    // code gets to run between the caller's earlier checks and the locked section.
    if (!mutex_.try_lock()) {
        // The holder may need the interpreter lock to finish: never wait while holding it.
        KvThreadState *saved = _KvThreadState_GET() ? KvEval_SaveThread() : nullptr;
        mutex_.lock();
        // The interpreter lock is taken back while the mutex is already held. This cannot deadlock
        // with another thread in this function, because such a thread fails try_lock and gives up
        // the interpreter lock before it waits.
        if (saved) KvEval_RestoreThread(saved);
    }
    // owner_ and level_ are set only once the mutex is held, so the previous holder can no longer
    // be writing to them.
    owner_.store(me, std::memory_order_release);
    level_.store(1, std::memory_order_release);
}

// Undoes one lock() call. A thread that does not hold the lock gets false and changes nothing, so
// the caller can report the misuse.
bool RecursiveLock::release() noexcept {
    if (owner_.load(std::memory_order_acquire) != currentThreadMark() || level_.load() <= 0) return false;
    if (level_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The owner must be cleared before the mutex is unlocked. In the other order a new holder
        // could store its mark first and have it overwritten with 0, after which its own nested
        // lock() would wait for itself.
        owner_.store(0, std::memory_order_release);
        mutex_.unlock();
    }
    return true;
}

// The answer stays true or false for the calling thread until that thread itself locks or
// releases; other threads cannot change it.
bool RecursiveLock::ownedByMe() const noexcept {
    return owner_.load(std::memory_order_acquire) == currentThreadMark() && level_.load() > 0;
}

}  // namespace kv::warn

namespace kv {
namespace {

// ---- state ---------------------------------------------------------------------------

KvObject *makeFilter(const char *action, KvObject *category, KvObject *module) noexcept {
    // Builds the 5-tuple that searchFilters takes apart by position: action, message, category,
    // module, line number. None in the message or module field and 0 as the line number match
    // everything.
    Ref act{KvUnicode_InternFromString(action)};
    Ref zero{KvLong_FromLong(0)};
    if (!act || !zero) return nullptr;
    return KvTuple_Pack(5, act.get(), Kv_None, category, module ? module : Kv_None, zero.get());
}

// The filters the interpreter starts with: deprecations shown only for __main__, the
// noisy categories silenced.
KvObject *defaultFilters() noexcept {
    Ref mainName{KvUnicode_InternFromString("__main__")};
    if (!mainName) return nullptr;
    // The order counts, because the first matching row wins. The __main__ row for
    // DeprecationWarning has to come before the "ignore" row of the same category, or it would
    // never be reached. A category that no row covers gets the default action.
    struct Row {
        const char *action;
        KvObject *category;
        KvObject *module;
    } rows[] = {
        {"default", KvExc_DeprecationWarning, mainName.get()},
        {"ignore", KvExc_DeprecationWarning, nullptr},
        {"ignore", KvExc_PendingDeprecationWarning, nullptr},
        {"ignore", KvExc_ImportWarning, nullptr},
        {"ignore", KvExc_ResourceWarning, nullptr},
    };
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    for (const Row &row : rows) {
        Ref item{makeFilter(row.action, row.category, row.module)};
        if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// Fills only the slots that are still null, so a repeated call keeps existing objects, and a call
// after a failure carries on where the last one stopped. Returns -1 when an object could not be
// made.
int fillState(_KvInterpWarningState *st) noexcept {
    if (!st->filters) {
        st->filters = defaultFilters();
        if (!st->filters) return -1;
    }
    if (!st->onceregistry) {
        st->onceregistry = KvDict_New();
        if (!st->onceregistry) return -1;
    }
    if (!st->defaultaction) {
        st->defaultaction = KvUnicode_InternFromString("default");
        if (!st->defaultaction) return -1;
    }
    // The variable has no default value, so outside a warnings context the lookup in findAction
    // yields null and the interpreter-wide filters are used.
    if (!st->context) {
        st->context = KvContextVar_New("_warnings_context", nullptr);
        if (!st->context) return -1;
    }
    // Zero is a usable version: a registry without a "version" entry does not count as current in
    // checkRegistry, so a fresh dictionary is never mistaken for one stamped with 0.
    st->version = 0;
    return 0;
}

// ---- the Kavrel `warnings` module -----------------------------------------------------------

bool finalizing(KvInterpreterState *interp) noexcept {
    // True when either the whole runtime or just this interpreter is shutting down. moduleAttr
    // then stops importing and uses only what is already loaded.
    return _KvRuntime.finalizing.load() != nullptr || interp->finalizing;
}

// An attribute of `warnings` (new reference), importing the module first when allowed.
// Null without an error when the module or the attribute is absent.
KvObject *moduleAttr(KvInterpreterState *interp, const char *attr, bool tryImport) noexcept {
    // Null has two meanings here, so callers must ask KvErr_Occurred whether it was a failure or a
    // plain absence. The sync functions pass tryImport as false so that consulting the settings
    // never triggers an import; only show() asks for one.
    Ref name{KvUnicode_InternFromString("warnings")};
    if (!name) return nullptr;
    Ref module;
    if (!interp->modules) return nullptr;
    if (tryImport && !finalizing(interp)) {
        module.reset(KvImport_Import(name.get()));
        if (!module) {
            // Only an ImportError counts as "module absent", which lets show() fall back to the
            // built-in writer. Any other exception raised while importing stays set and reaches
            // the caller.
            if (KvErr_ExceptionMatches(KvExc_ImportError)) KvErr_Clear();
            return nullptr;
        }
    } else {
        module.reset(KvImport_GetModule(name.get()));
        if (!module) return nullptr;
        // A None entry in the module table is the usual way to block an import, so it is treated
        // like a missing module.
        if (module.get() == Kv_None) return nullptr;
    }
    KvObject *value = nullptr;
    if (KvObject_GetOptionalAttrString(module.get(), attr, &value) < 0) return nullptr;
    return value;
}

// Adopts `warnings.onceregistry`; -1 with an error.
int syncOnceRegistry(KvInterpreterState *interp, _KvInterpWarningState *st) noexcept {
    // When the module or its attribute is missing, the dictionary already in the state stays in
    // use and the result is 0.
    Ref reg{moduleAttr(interp, "onceregistry", false)};
    if (!reg) return KvErr_Occurred() ? -1 : 0;
    if (!KvDict_Check(reg.get())) {
        KvErr_Format(KvExc_TypeError, "_warnings.onceregistry must be a dict, not '%.200s'",
                     KV_TYPE(reg.get())->tp_name);
        return -1;
    }
    // The state takes over the reference held by reg, and the old dictionary is dropped.
    Kv_SETREF(st->onceregistry, reg.release());
    return 0;
}

// Works like syncOnceRegistry for the action used when no filter matches. Only the type is checked
// here; an unknown spelling is reported later, when parseAction turns it down.
int syncDefaultAction(KvInterpreterState *interp, _KvInterpWarningState *st) noexcept {
    Ref action{moduleAttr(interp, "defaultaction", false)};
    if (!action) return KvErr_Occurred() ? -1 : 0;
    if (!KvUnicode_Check(action.get())) {
        KvErr_Format(KvExc_TypeError, "_warnings.defaultaction must be a string, not '%.200s'",
                     KV_TYPE(action.get())->tp_name);
        return -1;
    }
    Kv_SETREF(st->defaultaction, action.release());
    return 0;
}

// Unlike the other two, this stores the attribute whatever its type. findAction therefore has to
// check for a list after each call and before it searches.
int syncFilters(KvInterpreterState *interp, _KvInterpWarningState *st) noexcept {
    Ref filters{moduleAttr(interp, "filters", false)};
    if (!filters) return KvErr_Occurred() ? -1 : 0;
    Kv_SETREF(st->filters, filters.release());
    return 0;
}

// ---- filters ---------------------------------------------------------------------------

// 1 when a filter's message or module field accepts the value; -1 with an error. A null
// value (no module known) lets the standard library match the pattern against the file.
// May run Kavrel code.
int fieldMatches(KvObject *field, KvObject *value, KvObject *filename) noexcept {
    // There are three kinds of field: None accepts everything, an exact string must equal the
    // whole value, and any other object is asked through its match method, as a compiled regular
    // expression would be. A subclass of str is not an exact string and so takes the last path.
    if (field == Kv_None) return 1;
    if (KvUnicode_CheckExact(field)) {
        if (!value) return 0;
        if (!KvUnicode_Check(value)) return 0;
        int r = KvUnicode_Compare(field, value);
        // -1 is also the ordinary result for "sorts before", so only a pending exception tells an
        // error from a mismatch.
        if (r == -1 && KvErr_Occurred()) return -1;
        return r == 0;
    }
    Ref result;
    if (value) {
        result.reset(KvObject_CallMethod(field, "match", "O", value));
    } else {
        Ref helper{KvImport_ImportModuleAttrString("_kv_warnings", "_match_filename")};
        if (!helper) return -1;
        result.reset(KvObject_CallFunctionObjArgs(helper.get(), field, filename ? filename : Kv_None, nullptr));
    }
    if (!result) return -1;
    return KvObject_IsTrue(result.get());
}

// The first item of the list that matches (borrowed through *item, with a new reference
// to its action); 0 when none matched, -1 with an error.
int searchFilters(KvObject *list, const char *listName, KvObject *category, KvObject *text, Kv_ssize_t lineno,
                  KvObject *module, KvObject *filename, KvObject **action, KvObject **item) noexcept {
    // The list may shrink while `match` methods run: re-read the size every round.
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list); ++i) {
        // A new reference is needed because match methods run below may remove this tuple from the
        // list while its fields are still in use.
        Ref tmp{KvList_GetItemRef(list, i)};
        if (!tmp) return -1;
        if (!KvTuple_Check(tmp.get()) || KvTuple_GET_SIZE(tmp.get()) != 5) {
            KvErr_Format(KvExc_ValueError, "warnings.%s item %zd isn't a 5-tuple", listName, i);
            return -1;
        }
        KvObject *f = tmp.get();
        KvObject *act = KvTuple_GET_ITEM(f, 0);
        if (!KvUnicode_Check(act)) {
            KvErr_Format(KvExc_TypeError, "action must be a string, not '%.200s'", KV_TYPE(act)->tp_name);
            return -1;
        }
        // All the fields are evaluated before the verdict, even when the first one already fails,
        // so a broken later field raises an error instead of being passed over.
        int good = fieldMatches(KvTuple_GET_ITEM(f, 1), text, nullptr);
        if (good < 0) return -1;
        int goodMod = fieldMatches(KvTuple_GET_ITEM(f, 3), module, filename);
        if (goodMod < 0) return -1;
        int isSub = KvObject_IsSubclass(category, KvTuple_GET_ITEM(f, 2));
        if (isSub < 0) return -1;
        int64_t ln = KvLong_AsLongLong(KvTuple_GET_ITEM(f, 4));
        if (ln == -1 && KvErr_Occurred()) return -1;
        if (good && goodMod && isSub && (ln == 0 || ln == lineno)) {
            *action = Kv_NewRef(act);
            *item = tmp.release();
            return 1;
        }
    }
    return 0;
}

// The action for a warning (new reference) and the filter that gave it (new reference,
// None when the default action applies); null with an error.
KvObject *findAction(KvInterpreterState *interp, _KvInterpWarningState *st, KvObject *category, KvObject *text,
                     Kv_ssize_t lineno, KvObject *module, KvObject *filename, KvObject **item) noexcept {
    *item = nullptr;
    // An active warnings context replaces the interpreter-wide filters altogether: its _filters
    // list is searched and the module's list is not consulted. If nothing in it matches, the
    // shared default action below still applies.
    KvObject *ctxValue = nullptr;
    if (KvContextVar_Get(st->context, nullptr, &ctxValue) < 0) return nullptr;
    Ref ctx{ctxValue};
    KvObject *action = nullptr;
    int found;
    if (ctx && ctx.get() != Kv_None) {
        Ref filters;
        {
            KvObject *f = nullptr;
            if (KvObject_GetOptionalAttrString(ctx.get(), "_filters", &f) < 0) return nullptr;
            filters.reset(f);
        }
        if (!filters || !KvList_Check(filters.get())) {
            if (!KvErr_Occurred())
                KvErr_SetString(KvExc_ValueError, "_filters of warnings._warnings_context must be a list");
            return nullptr;
        }
        found = searchFilters(filters.get(), "_warnings_context _filters", category, text, lineno, module,
                              filename, &action, item);
    } else {
        // Picks up a list that was assigned to warnings.filters since the last warning. Without
        // this the search would use the old list.
        if (syncFilters(interp, st) < 0) return nullptr;
        if (!KvList_Check(st->filters)) {
            KvErr_SetString(KvExc_ValueError, "_warnings.filters must be a list");
            return nullptr;
        }
        // The list is held for the search: Kavrel code run by `match` may replace it.
        Ref filters = Ref::borrow(st->filters);
        found = searchFilters(filters.get(), "filters", category, text, lineno, module, filename, &action, item);
    }
    if (found < 0) return nullptr;
    if (found > 0) return action;
    // Reached only when the search found nothing, whichever list was used. None is handed back as
    // the filter, so an error message can still print something for it.
    if (syncDefaultAction(interp, st) < 0) return nullptr;
    *item = Kv_NewRef(Kv_None);
    return Kv_NewRef(st->defaultaction);
}

// ---- registries -----------------------------------------------------------------------

// 1 when the key is recorded (and true), 0 when not (stored first when `set`), -1 on error.
int checkRegistry(_KvInterpWarningState *st, KvObject *registry, KvObject *key, bool set) noexcept {
    // The version has to be compared before the key is looked up, since marks made under older
    // filters no longer count.
    KvObject *versionObj = nullptr;
    if (KvDict_GetItemStringRef(registry, "version", &versionObj) < 0) return -1;
    Ref version{versionObj};
    bool current = false;
    if (version && KvLong_CheckExact(version.get())) {
        Kv_long v = KvLong_AsLong(version.get());
        // An integer too large for Kv_long ends up here. The error is cleared and the registry is
        // treated as out of date, not as a failure.
        if (v == -1 && KvErr_Occurred()) {
            KvErr_Clear();
        } else {
            current = v == st->version;
        }
    }
    if (!current) {
        // A stale registry is emptied completely, even when `set` is false. With a stored version
        // of 3 and a state version of 4, all marks go, 4 is written, and the key counts as not
        // seen.
        KvDict_Clear(registry);
        Ref now{KvLong_FromLong(st->version)};
        if (!now || KvDict_SetItemString(registry, "version", now.get()) < 0) return -1;
    } else {
        KvObject *seen = nullptr;
        if (KvDict_GetItemRef(registry, key, &seen) < 0) return -1;
        if (seen) {
            int truth = KvObject_IsTrue(seen);
            Kv_DECREF(seen);
            // A false value counts as not recorded and falls through; 1 and the error value -1 are
            // returned as they are.
            if (truth != 0) return truth;
        }
    }
    // The first recording returns 0, not 1, so the caller goes on to show the warning. The next
    // call with the same key returns 1.
    if (set) return KvDict_SetItem(registry, key, Kv_True) < 0 ? -1 : 0;
    return 0;
}

int recordPair(_KvInterpWarningState *st, KvObject *registry, KvObject *text, KvObject *category) noexcept {
    Ref key{KvTuple_Pack(2, text, category)};
    if (!key) return -1;
    return checkRegistry(st, registry, key.get(), true);
}

// ---- showing ----------------------------------------------------------------------------

// The writer used without the Kavrel `warnings` module. It never fails: whatever goes
// wrong while writing is dropped, since a warning must not break the code that issued it.
void writeToStderr(KvObject *filename, int lineno, KvObject *text, KvObject *category,
                   KvObject *sourceline) noexcept {
    char lineText[128];
    std::snprintf(lineText, sizeof lineText, ":%d: ", lineno);
    // The category name is fetched before anything is written, so a failure here leaves no
    // half-written line behind.
    Ref name{KvObject_GetAttrString(category, "__name__")};
    if (!name) {
        KvErr_Clear();
        return;
    }
    KvObject *stream = nullptr;
    // Covers both a missing sys.stderr and an error while fetching it. The C stream is the last
    // resort for leaving some trace.
    if (KvSys_GetOptionalAttrString("stderr", &stream) <= 0) {
        KvErr_Clear();
        std::fputs("lost sys.stderr\n", stderr);
        return;
    }
    Ref file{stream};
    KvFile_WriteObject(filename, file.get(), Kv_PRINT_RAW);
    KvFile_WriteString(lineText, file.get());
    KvFile_WriteObject(name.get(), file.get(), Kv_PRINT_RAW);
    KvFile_WriteString(": ", file.get());
    KvFile_WriteObject(text, file.get(), Kv_PRINT_RAW);
    KvFile_WriteString("\n", file.get());
    // The writes above are not checked one by one; a pending exception shows that at least one
    // failed, and the source line is then left out.
    if (!KvErr_Occurred()) {
        if (sourceline && KvUnicode_Check(sourceline)) {
            // Strips leading spaces, tabs and form feeds, so a deeply indented line is printed
            // from its first visible character. A line of blanks gives an empty string.
            Kv_ssize_t len = KvUnicode_GET_LENGTH(sourceline), i = 0;
            while (i < len) {
                Kv_UCS4 c = KvUnicode_READ_CHAR(sourceline, i);
                if (c != ' ' && c != '\t' && c != '\f') break;
                ++i;
            }
            Ref stripped{KvUnicode_Substring(sourceline, i, len)};
            if (stripped) {
                KvFile_WriteObject(stripped.get(), file.get(), Kv_PRINT_RAW);
                KvFile_WriteString("\n", file.get());
            }
        } else {
            // Without a text line from the caller, the line is looked up by file name and line
            // number.
            _Kv_DisplaySourceLine(file.get(), filename, lineno, 2, nullptr, nullptr);
        }
    }
    KvErr_Clear();
}

// 0, or -1 with an error. May run Kavrel code.
int show(KvInterpreterState *interp, KvObject *category, KvObject *text, KvObject *message, KvObject *filename,
         int lineno, KvObject *linenoObj, KvObject *sourceline, KvObject *source, KvObject *module) noexcept {
    // The hook is fetched anew for each warning, so a replacement assigned to
    // warnings._showwarnmsg takes effect at once. An absent module or hook is not an error and
    // leads to the built-in writer.
    Ref showFn{moduleAttr(interp, "_showwarnmsg", true)};
    if (!showFn) {
        if (KvErr_Occurred()) return -1;
        writeToStderr(filename, lineno, text, category, sourceline);
        return 0;
    }
    if (!KvCallable_Check(showFn.get())) {
        KvErr_SetString(KvExc_TypeError, "warnings._showwarnmsg() must be set to a callable");
        return -1;
    }
    Ref msgClass{moduleAttr(interp, "WarningMessage", false)};
    if (!msgClass) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "unable to get warnings.WarningMessage");
        return -1;
    }
    // The positions must match the parameters of WarningMessage. Unused ones are filled with None,
    // since a null in the array would not be a valid argument.
    KvObject *args[8] = {message, category, filename, linenoObj, Kv_None,
                         sourceline ? sourceline : Kv_None, source ? source : Kv_None, module};
    // The module is the last argument and is left off when unknown, so the class applies its own
    // default for it.
    size_t nargs = module ? 8 : 7;
    Ref msg{KvObject_Vectorcall(msgClass.get(), args, nargs, nullptr)};
    if (!msg) return -1;
    Ref res{KvObject_CallOneArg(showFn.get(), msg.get())};
    return res ? 0 : -1;
}

// Unknown has no behaviour of its own: it ends in the default branch of the switch in
// _KvWarnings_Explicit, which raises RuntimeError.
enum class Action { Error, Ignore, Always, Default, Module, Once, Unknown };

// Maps the action text to the enum. Spellings must match exactly, including case, so "Ignore"
// gives Unknown; "all" is a second name for "always".
Action parseAction(KvObject *action) noexcept {
    struct Row {
        const char *name;
        Action value;
    } static constexpr rows[] = {
        {"error", Action::Error},   {"ignore", Action::Ignore}, {"always", Action::Always},
        {"all", Action::Always},    {"default", Action::Default}, {"module", Action::Module},
        {"once", Action::Once},
    };
    // Only ASCII spellings name an action; anything else is reported as unrecognised.
    if (!KvUnicode_Check(action) || !_KvUnicode_IS_ASCII(action)) return Action::Unknown;
    for (const Row &row : rows) {
        if (KvUnicode_EqualToUTF8(action, row.name)) return row.value;
    }
    return Action::Unknown;
}

// The main interpreter's record is reused by a later start-up: the state must not
// survive finalisation, or the next run would see objects of the previous one.
void releaseStateAtExit(void *interp) noexcept {
    // Registered by _KvWarnings_SetUpState with the interpreter as its argument, hence the cast
    // back from void *.
    _KvWarnings_FiniState(static_cast<KvInterpreterState *>(interp));
}

// ---- attributing a warning to a frame -----------------------------------------------------

bool containsText(KvObject *str, const char *needle) noexcept {
    // A yes-or-no test that leaves no exception of its own behind. A failure counts as "not
    // found", so the frame is treated as ordinary user code.
    Ref sub{KvUnicode_FromString(needle)};
    if (!sub) {
        KvErr_Clear();
        return false;
    }
    Kv_ssize_t r = KvUnicode_Find(str, sub.get(), 0, KvUnicode_GET_LENGTH(str), 1);
    // The search returns -1 for "not found" and -2 for an error, so only -2 has an exception to
    // clear.
    if (r == -2) KvErr_Clear();
    return r >= 0;
}

// The frames of the import machinery never count as a warning's origin.
bool isInternalFile(KvObject *filename) noexcept {
    // Both parts must occur in the name. "<frozen importlib._bootstrap>" qualifies, while a file
    // that merely has "importlib" in its path does not.
    return filename && KvUnicode_Check(filename) && containsText(filename, "importlib") &&
           containsText(filename, "_bootstrap");
}

// The code's file name (new reference; may be anything the code object holds).
KvObject *frameFilename(KvFrameObj *frame) noexcept {
    // The code object comes as a new reference. The name gets its own reference before the code is
    // released, so it stays valid afterwards.
    KvCodeObj *code = KvFrame_GetCode(frame);
    if (!code) return nullptr;
    KvObject *name = Kv_XNewRef(code->co_filename);
    Kv_DECREF(reinterpret_cast<KvObject *>(code));
    return name;
}

bool isInternalFrame(KvFrameObj *frame) noexcept {
    Ref name{frameFilename(frame)};
    return isInternalFile(name.get());
}

// 1 when the frame is to be skipped while counting levels; 0 stops; -1 on error.
int skippedFrame(KvFrameObj *frame, KvObject *prefixes) noexcept {
    // A frame whose file name is not a string cannot be tested and so is counted as a normal one.
    // The prefixes must already be known to be strings; _KvWarnings_FrameContext checks that
    // before it starts walking.
    Ref name{frameFilename(frame)};
    if (!name || !KvUnicode_Check(name.get())) return 0;
    if (isInternalFile(name.get())) return 1;
    if (!prefixes) return 0;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(prefixes); ++i) {
        KvObject *prefix = KvTuple_GET_ITEM(prefixes, i);
        // The final -1 selects matching at the start of the name; a positive value would compare
        // the end.
        Kv_ssize_t r = KvUnicode_Tailmatch(name.get(), prefix, 0, KV_SSIZE_T_MAX, -1);
        if (r < 0) return -1;
        if (r > 0) return 1;
    }
    return 0;
}

// The caller of the frame (new reference or null), consuming the reference to frame.
KvFrameObj *stepBack(KvFrameObj *frame) noexcept {
    // The caller has to be fetched before the release, because that may drop the last reference to
    // the frame.
    KvFrameObj *back = KvFrame_GetBack(frame);
    Kv_DECREF(reinterpret_cast<KvObject *>(frame));
    return back;
}

}  // namespace
}  // namespace kv

// ---- exported -----------------------------------------------------------------------------

extern "C" {

// Returns the state, creating it on first use. Null without an exception means the warning should
// be quietly dropped, and callers turn it into None; null with an exception is a real failure.
_KvInterpWarningState *_KvWarnings_GetState(KvInterpreterState *interp) KV_NOEXCEPT {
    if (!interp) return nullptr;
    if (!interp->warnings) {
        // Once finalisation has released the state, late warnings (from finalisers) are
        // dropped: a state made now would outlive the objects it refers to.
        if (_KvRuntime.finalizing.load() != nullptr) return nullptr;
        if (_KvWarnings_SetUpState(interp) < 0) return nullptr;
    }
    return interp->warnings;
}

int _KvWarnings_SetUpState(KvInterpreterState *interp) KV_NOEXCEPT {
    if (!interp->warnings) {
        // The raw allocator is paired with KvMem_RawFree in _KvWarnings_FiniState, and the object
        // is built in place, so its destructor has to be called by hand there.
        void *mem = KvMem_RawMalloc(sizeof(_KvInterpWarningState));
        if (!mem) {
            KvErr_NoMemory();
            return -1;
        }
        interp->warnings = new (mem) _KvInterpWarningState();
        // Released with the interpreter's native exit callbacks, which run while the
        // interpreter is cleared; start-up may also release it itself (idempotent).
        if (KvUnstable_AtExit(interp, kv::releaseStateAtExit, interp) < 0) KvErr_Clear();
    }
    if (kv::fillState(interp->warnings) < 0) {
        if (!KvErr_Occurred()) KvErr_NoMemory();
        return -1;
    }
    return 0;
}

// Drops the objects but keeps the structure itself, with its lock and version. Each slot becomes
// null, which is what fillState looks for when it fills the state again.
void _KvWarnings_ClearState(_KvInterpWarningState *st) KV_NOEXCEPT {
    if (!st) return;
    Kv_CLEAR(st->filters);
    Kv_CLEAR(st->onceregistry);
    Kv_CLEAR(st->defaultaction);
    Kv_CLEAR(st->context);
}

// Start-up form of _KvWarnings_SetUpState: the exception is replaced by a status value, and every
// failure is reported as out of memory.
KvStatus _KvWarnings_InitState(KvInterpreterState *interp) KV_NOEXCEPT {
    if (_KvWarnings_SetUpState(interp) < 0) {
        KvErr_Clear();
        KvStatus st = KvStatus_NoMemory();
        st.origin = "_KvWarnings_InitState";
        return st;
    }
    return KvStatus_Ok();
}

// Releases the objects first, then detaches the state, then destroys and frees it. A second call
// finds no state and returns, so the exit callback and an explicit call can both happen.
void _KvWarnings_FiniState(KvInterpreterState *interp) KV_NOEXCEPT {
    _KvInterpWarningState *st = interp ? interp->warnings : nullptr;
    if (!st) return;
    _KvWarnings_ClearState(st);
    interp->warnings = nullptr;
    st->~_KvInterpWarningState();
    KvMem_RawFree(st);
}

// Decides the fate of one warning whose origin is already known. It normalises message and
// category, leaves early if the registry has the warning, finds the action, and raises, drops or
// shows. The result is None both for shown and for dropped warnings, and null only with an
// exception set. The caller must hold the warnings lock, as _KvWarnings_Warn does.
KvObject *_KvWarnings_Explicit(KvThreadState *tstate, KvObject *category, KvObject *message, KvObject *filename,
                               int lineno, KvObject *module, KvObject *registry, KvObject *sourceline,
                               KvObject *source) KV_NOEXCEPT {
    using kv::Action;
    KvInterpreterState *interp = tstate->interp;
    _KvInterpWarningState *st = _KvWarnings_GetState(interp);
    if (!st) return KvErr_Occurred() ? nullptr : Kv_NewRef(Kv_None);  // dropped after teardown
    if (module == Kv_None) Kv_RETURN_NONE;
    if (registry && registry != Kv_None && !KvDict_Check(registry)) {
        KvErr_SetString(KvExc_TypeError, "'registry' must be a dict or None");
        return nullptr;
    }
    bool haveRegistry = registry && registry != Kv_None;

    Ref text, warning;
    int isWarning = KvObject_IsInstance(message, KvExc_Warning);
    if (isWarning < 0) return nullptr;
    if (isWarning) {
        text.reset(KvObject_Str(message));
        if (!text) return nullptr;
        // A warning instance brings its own class, which overrides whatever category the caller
        // passed. Otherwise the category is called with the message to make the instance.
        category = reinterpret_cast<KvObject *>(KV_TYPE(message));
        warning = Ref::borrow(message);
    } else {
        text = Ref::borrow(message);
        warning.reset(KvObject_CallOneArg(category, message));
        if (!warning) return nullptr;
    }
    // The category must outlive Kavrel code that could drop the message's last reference.
    Ref categoryRef = Ref::borrow(category);
    Ref linenoObj{KvLong_FromLong(lineno)};
    if (!linenoObj) return nullptr;
    if (source == Kv_None) source = nullptr;
    Ref key{KvTuple_Pack(3, text.get(), category, linenoObj.get())};
    if (!key) return nullptr;

    if (haveRegistry) {
        // This only looks up and does not record, because the action is not known yet. A hit
        // avoids the whole filter search.
        int already = kv::checkRegistry(st, registry, key.get(), false);
        if (already < 0) return nullptr;
        if (already > 0) Kv_RETURN_NONE;
    }

    KvObject *itemObj = nullptr;
    Ref action{kv::findAction(interp, st, category, text.get(), lineno, module, filename, &itemObj)};
    Ref item{itemObj};
    if (!action) return nullptr;

    Action kind = kv::parseAction(action.get());
    // "error" and "ignore" return before the registry is marked, so a warning turned into an
    // exception raises again the next time the line runs.
    if (kind == Action::Error) {
        _KvErr_SetObject(tstate, category, warning.get());
        return nullptr;
    }
    if (kind == Action::Ignore) Kv_RETURN_NONE;
    if (kind != Action::Always) {
        // The mark is set before the warning is shown, so if showing it leads to the same warning
        // from the same place, the check above drops the repeat.
        if (haveRegistry && KvDict_SetItem(registry, key.get(), Kv_True) < 0) return nullptr;
        int seen = 0;
        switch (kind) {
        case Action::Once:
            if (haveRegistry) {
                // With a registry, "once" means once per registry. The shared once dictionary is
                // used only when the caller gave none.
                seen = kv::recordPair(st, registry, text.get(), category);
            } else {
                if (kv::syncOnceRegistry(interp, st) < 0) return nullptr;
                // Holds the dictionary while it is used, since hashing or comparing keys may run
                // code that replaces the one in the state.
                Ref once = Ref::borrow(st->onceregistry);
                seen = kv::recordPair(st, once.get(), text.get(), category);
            }
            break;
        case Action::Module:
            if (haveRegistry) seen = kv::recordPair(st, registry, text.get(), category);
            break;
        // Nothing more to check: repeats are stopped by the 3-part key recorded above. Without a
        // registry there is no such memory and the warning is shown each time.
        case Action::Default:
            break;
        default:
            KvErr_Format(KvExc_RuntimeError, "Unrecognized action (%R) in warnings.filters:\n %R", action.get(),
                         item.get());
            return nullptr;
        }
        if (seen < 0) return nullptr;
        if (seen > 0) Kv_RETURN_NONE;
    }
    if (kv::show(interp, category, text.get(), warning.get(), filename, lineno, linenoObj.get(), sourceline, source,
                 module) < 0)
        return nullptr;
    Kv_RETURN_NONE;
}

// Finds the frame a warning is blamed on. Returns 1 with new references in filename, module and
// registry, or 0 with an exception and all three null. Level 1 is the current frame and level 3 is
// two callers up.
int _KvWarnings_FrameContext(Kv_ssize_t stack_level, KvObject *skip_prefixes, KvObject **filename, int *lineno,
                             KvObject **module, KvObject **registry) KV_NOEXCEPT {
    *filename = *module = *registry = nullptr;
    *lineno = 0;
    if (skip_prefixes) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(skip_prefixes); ++i) {
            KvObject *p = KvTuple_GET_ITEM(skip_prefixes, i);
            if (!KvUnicode_Check(p)) {
                KvErr_Format(KvExc_TypeError, "Found non-str '%s' in skip_file_prefixes.", KV_TYPE(p)->tp_name);
                return 0;
            }
        }
    }
    KvThreadState *tstate = _KvThreadState_GET();
    KvInterpreterState *interp = tstate->interp;
    auto *frame = reinterpret_cast<KvFrameObj *>(KvEval_GetFrame());
    Kv_XINCREF(reinterpret_cast<KvObject *>(frame));
    // When the warning starts inside the import machinery, or the level is 0 or less, frames are
    // counted plainly and skip_prefixes has no effect. Otherwise the skipping would pass over the
    // very frames that are being asked about.
    if (frame && (stack_level <= 0 || kv::isInternalFrame(frame))) {
        while (--stack_level > 0 && frame) frame = kv::stepBack(frame);
    } else {
        while (--stack_level > 0 && frame) {
            frame = kv::stepBack(frame);
            // Skipped frames do not use up a level: after each counted step, the walk goes on
            // until it reaches a frame that counts or the end of the stack.
            while (frame) {
                int skip = kv::skippedFrame(frame, skip_prefixes);
                if (skip < 0) {
                    Kv_DECREF(reinterpret_cast<KvObject *>(frame));
                    return 0;
                }
                if (!skip) break;
                frame = kv::stepBack(frame);
            }
        }
    }
    if (KvErr_Occurred()) {
        Kv_XDECREF(reinterpret_cast<KvObject *>(frame));
        return 0;
    }
    Ref globals;
    if (frame) {
        globals.reset(KvFrame_GetGlobals(frame));
        *filename = kv::frameFilename(frame);
        *lineno = KvFrame_GetLineNumber(frame);
        Kv_DECREF(reinterpret_cast<KvObject *>(frame));
        if (!globals || !*filename) {
            Kv_CLEAR(*filename);
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "frame without globals or code");
            return 0;
        }
    } else {
        globals = Ref::borrow(interp->sysdict);
        *filename = KvUnicode_FromString("<sys>");
        *lineno = 0;
        if (!globals || !*filename) {
            Kv_CLEAR(*filename);
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "no sys dictionary");
            return 0;
        }
    }
    if (!KvDict_Check(globals.get())) {
        KvErr_SetString(KvExc_SystemError, "warning attributed to a frame whose globals are not a dict");
        Kv_CLEAR(*filename);
        return 0;
    }
    KvObject *reg = nullptr;
    if (KvDict_GetItemStringRef(globals.get(), "__warningregistry__", &reg) < 0) {
        Kv_CLEAR(*filename);
        return 0;
    }
    if (!reg) {
        // The registry is created on the first warning and kept in the module's globals, so its
        // marks are shared by all the code using those globals.
        reg = KvDict_New();
        if (!reg || KvDict_SetItemString(globals.get(), "__warningregistry__", reg) < 0) {
            Kv_XDECREF(reg);
            Kv_CLEAR(*filename);
            return 0;
        }
    }
    *registry = reg;
    KvObject *name = nullptr;
    if (KvDict_GetItemStringRef(globals.get(), "__name__", &name) < 0) {
        Kv_CLEAR(*filename);
        Kv_CLEAR(*registry);
        return 0;
    }
    // None is passed on unchanged, and _KvWarnings_Explicit then drops the warning. A missing name
    // or one of another type is replaced by "<string>".
    if (name && (name == Kv_None || KvUnicode_Check(name))) {
        *module = name;
    } else {
        Kv_XDECREF(name);
        *module = KvUnicode_FromString("<string>");
        if (!*module) {
            Kv_CLEAR(*filename);
            Kv_CLEAR(*registry);
            return 0;
        }
    }
    return 1;
}

// Entry point for a warning whose origin comes from the call stack. The state is checked first, so
// late warnings during shutdown end before any frame is examined.
KvObject *_KvWarnings_Warn(KvObject *message, KvObject *category, Kv_ssize_t stack_level, KvObject *source,
                           KvObject *skip_prefixes) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _KvInterpWarningState *st = _KvWarnings_GetState(tstate->interp);
    if (!st) return KvErr_Occurred() ? nullptr : Kv_NewRef(Kv_None);
    KvObject *filename, *module, *registry;
    int lineno;
    if (!_KvWarnings_FrameContext(stack_level, skip_prefixes, &filename, &lineno, &module, &registry))
        return nullptr;
    Ref f{filename}, m{module}, r{registry};
    // Declared after the three references and therefore destroyed before them, so objects freed by
    // their release are not finalised under this guard.
    kv::warn::LockGuard guard(st->lock);
    return _KvWarnings_Explicit(tstate, category, message, filename, lineno, module, registry, nullptr, source);
}

// Asks the module's loader for its source and returns one line as a new reference. Null without an
// exception means no line is available, for instance with no loader or no get_source; null with an
// exception is a failure.
KvObject *_KvWarnings_SourceLineFromLoader(KvInterpreterState *interp, KvObject *globals, int lineno) KV_NOEXCEPT {
    KvObject *external = nullptr;
    {
        Ref name{KvUnicode_InternFromString("_frozen_importlib_external")};
        if (!name) return nullptr;
        if (!interp->modules) return nullptr;
        external = KvImport_GetModule(name.get());
        if (!external) return nullptr;
    }
    Ref ext{external};
    Ref loader{KvObject_CallMethod(ext.get(), "_bless_my_loader", "O", globals)};
    if (!loader) return nullptr;
    if (loader.get() == Kv_None) return nullptr;
    Ref moduleName;
    KvObject *spec = nullptr;
    if (KvDict_GetItemStringRef(globals, "__spec__", &spec) < 0) return nullptr;
    Ref specRef{spec};
    // The name in __spec__ is preferred because __name__ may be "__main__" for a module run as a
    // script, and the loader does not know it by that name.
    if (spec && spec != Kv_None) {
        moduleName.reset(KvObject_GetAttrString(spec, "name"));
        if (!moduleName) return nullptr;
    } else {
        KvObject *n = nullptr;
        if (KvDict_GetItemStringRef(globals, "__name__", &n) < 0) return nullptr;
        moduleName.reset(n);
        if (!moduleName) return nullptr;
    }
    KvObject *getSource = nullptr;
    if (KvObject_GetOptionalAttrString(loader.get(), "get_source", &getSource) < 0) return nullptr;
    Ref getSourceRef{getSource};
    if (!getSource) return nullptr;
    Ref source{KvObject_CallOneArg(getSource, moduleName.get())};
    if (!source) {
        // An ImportError from get_source only means that there is no source to show; other
        // exceptions are passed on.
        if (KvErr_ExceptionMatches(KvExc_ImportError)) KvErr_Clear();
        return nullptr;
    }
    if (source.get() == Kv_None) return nullptr;
    Ref lines{KvUnicode_Splitlines(source.get(), 0)};
    if (!lines) return nullptr;
    if (lineno < 1 || lineno > KvList_GET_SIZE(lines.get())) return nullptr;
    return Kv_NewRef(KvList_GET_ITEM(lines.get(), lineno - 1));
}

}  // extern "C"
