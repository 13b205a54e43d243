// Kavrel/exc_display.cpp: showing an exception to a human at the top level: the pending
// exception through sys.excepthook, and the display of one exception with its traceback
// and its chain of causes and contexts. The display first offers the exception to the
// standard library's printer and falls back to its own when that is missing or fails.
// Nothing here propagates an error: every failure is cleared, and the last resort is a raw
// dump on the C standard error stream.

#include "internal/traceback.h"

#include <stdio.h>

#include "Kavrel.h"
#include "fileobject.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/ref.h"

namespace kv {

namespace {

/// Writes a C string to the file; -1 on failure.
int writeStr(KvObject *file, const char *text) { return KvFile_WriteString(text, file); }

// Raw printing writes the object's str() instead of its repr(), so names and messages appear
// without quotes.
int writeObj(KvObject *file, KvObject *obj) { return KvFile_WriteObject(obj, file, Kv_PRINT_RAW); }

// One context serves the whole recursion over a chain. _KvErr_DisplayToFile creates the set and
// releases it.
struct PrintContext {
    KvObject *file;  // borrowed
    KvObject *seen;  // set of identities, or null: chains are then left out
};

/// True when the exception was visited already; failures count as seen (it is skipped).
bool alreadySeen(PrintContext &ctx, KvObject *exc) {
    // The address stands for the exception, so a class with its own __eq__ or __hash__ cannot
    // disturb the lookup.
    Ref id{KvLong_FromVoidPtr(exc)};
    if (!id) {
        KvErr_Clear();
        return true;
    }
    int r = KvSet_Contains(ctx.seen, id.get());
    if (r < 0) {
        KvErr_Clear();
        return true;
    }
    return r == 1;
}

// A MemoryError fails at once, leaving the display to the raw dump: this printer is the last
// resort, and it would need memory for every name and text it writes.
int printMessageLine(PrintContext &ctx, KvObject *value) {
    KvObject *file = ctx.file;
    if (KvErr_GivenExceptionMatches(value, KvExc_MemoryError)) return -1;
    KvTypeObject *type = KV_TYPE(value);
    KvObject *moduleObj = nullptr;
    if (KvObject_GetOptionalAttrString(reinterpret_cast<KvObject *>(type), "__module__", &moduleObj) < 0)
        KvErr_Clear();
    Ref module{moduleObj};
    // A class C in module m prints as "m.C", one from builtins or __main__ as plain "C". A failed
    // lookup or a module that is no string gives "<unknown>.C".
    if (!module || !KvUnicode_Check(module.get())) {
        if (writeStr(file, "<unknown>.") < 0) return -1;
    } else if (!_KvUnicode_EqualToASCIIString(module.get(), "builtins") &&
               !_KvUnicode_EqualToASCIIString(module.get(), "__main__")) {
        if (writeObj(file, module.get()) < 0 || writeStr(file, ".") < 0) return -1;
    }
    Ref qualname{KvType_GetQualName(type)};
    if (!qualname || !KvUnicode_Check(qualname.get())) {
        KvErr_Clear();
        if (writeStr(file, "<unknown>") < 0) return -1;
    } else if (writeObj(file, qualname.get()) < 0) {
        return -1;
    }
    // str() can run Kavrel code and raise; a placeholder then replaces the text and the display
    // goes on. An empty text leaves the name alone, without a colon.
    Ref text{KvObject_Str(value)};
    if (!text) {
        KvErr_Clear();
        if (writeStr(file, ": <exception str() failed>") < 0) return -1;
    } else if (KvUnicode_GetLength(text.get()) != 0) {
        if (writeStr(file, ": ") < 0 || writeObj(file, text.get()) < 0) return -1;
    }
    return 0;
}

// Prints the traceback, an optional file line and the message line. A result of -1 abandons the
// whole display and leads to the raw dump.
int printOne(PrintContext &ctx, KvObject *value) {
    KvObject *file = ctx.file;
    if (!KvExceptionInstance_Check(value)) {
        if (writeStr(file, "TypeError: print_exception(): Exception expected for value, ") < 0 ||
            writeStr(file, KV_TYPE(value)->tp_name) < 0 || writeStr(file, " found\n") < 0)
            return -1;
        return 0;
    }
    // Buffered C output goes out first, so that it appears ahead of the traceback.
    fflush(stdout);
    Ref tb{KvException_GetTraceback(value)};
    if (tb && tb.get() != Kv_None && _KvTraceBack_PrintWithHeader(tb.get(), file) < 0) return -1;
    KvObject *marker = nullptr;
    if (KvObject_GetOptionalAttrString(value, "print_file_and_line", &marker) < 0) KvErr_Clear();
    // Only the presence of the attribute counts; its value is dropped at once.
    if (marker != nullptr) {
        Kv_DECREF(marker);
        Ref filename{KvObject_GetAttrString(value, "filename")};
        // Unlike a missing lineno, a missing filename fails the display.
        if (!filename) return -1;
        if (filename.get() == Kv_None) filename = Ref(KvUnicode_FromString("<string>"));
        if (!filename) return -1;
        // The fallback shows the error's own line, which is what a reader needs here.
        Kv_ssize_t line = 0;
        KvObject *linenoObj = nullptr;
        if (KvObject_GetOptionalAttrString(value, "lineno", &linenoObj) < 0) KvErr_Clear();
        if (linenoObj != nullptr && KvLong_Check(linenoObj)) {
            line = KvLong_AsSsize_t(linenoObj);
            if (line == -1) KvErr_Clear();
        }
        Kv_XDECREF(linenoObj);
        Ref text{KvUnicode_FromFormat("  File \"%S\", line %zd\n", filename.get(), line)};
        if (!text || writeObj(file, text.get()) < 0) return -1;
    }
    if (printMessageLine(ctx, value) < 0) return -1;
    return writeStr(file, "\n");
}

int printRecursive(PrintContext &ctx, KvObject *value);

// Prints the older exception before the message that links it to the newer one, which the caller
// prints afterwards.
int printChained(PrintContext &ctx, KvObject *chained, const char *message) {
    if (Kv_EnterRecursiveCall(" in print_chained") != 0) return -1;
    int r = printRecursive(ctx, chained);
    // The level is left before the result is tested, so that a failure also keeps the recursion
    // count balanced.
    Kv_LeaveRecursiveCall();
    if (r < 0) return -1;
    if (writeStr(ctx.file, "\n") < 0 || writeStr(ctx.file, message) < 0 || writeStr(ctx.file, "\n") < 0) return -1;
    return 0;
}

// Prints whatever led to this exception, but not the exception itself. Returning 0 lets
// printRecursive go on with it, even when the chain had to be cut.
int printChain(PrintContext &ctx, KvObject *value) {
    Ref id{KvLong_FromVoidPtr(value)};
    // The exception enters the set before its links are followed, which ends cycles: if A has
    // context B and B has context A, B finds A already seen and stops there.
    if (!id || KvSet_Add(ctx.seen, id.get()) < 0) {
        KvErr_Clear();
        return 0;
    }
    // The cast below is valid only for exception instances; other values have no cause or context
    // fields.
    if (!KvExceptionInstance_Check(value)) return 0;
    auto *exc = reinterpret_cast<KvBaseExceptionObject *>(value);
    // A cause takes precedence over the context. When the cause was already seen, the context is
    // not tried either.
    if (KvObject *cause = exc->cause) {
        if (alreadySeen(ctx, cause)) return 0;
        // Printing can run Kavrel code that replaces the cause, so a reference is held until the
        // printing ends.
        Ref hold = Ref::borrow(cause);
        return printChained(ctx, cause, "The above exception was the direct cause of the following exception:\n");
    }
    if (exc->suppress_context) return 0;
    if (KvObject *context = exc->context) {
        if (alreadySeen(ctx, context)) return 0;
        Ref hold = Ref::borrow(context);
        return printChained(ctx, context, "During handling of the above exception, another exception occurred:\n");
    }
    return 0;
}

// The chain comes first, so the oldest exception is printed at the top and the one being displayed
// last. Each link uses two recursion levels, one here and one in printChained; passing the limit
// fails the display.
int printRecursive(PrintContext &ctx, KvObject *value) {
    if (Kv_EnterRecursiveCall(" in print_exception_recursive") != 0) return -1;
    int r = 0;
    if (ctx.seen != nullptr) r = printChain(ctx, value);
    if (r == 0) r = printOne(ctx, value);
    Kv_LeaveRecursiveCall();
    return r;
}

// This may follow a display that failed midway, so part of the text can already be in the file.
void rawDump(KvObject *value) {
    KvObject_Dump(value);
    fputs("lost sys.stderr\n", stderr);
}

/// The standard library's printer; true when it took the exception.
bool primaryPrinter(KvObject *value) {
    Ref print{KvImport_ImportModuleAttrString("traceback", "_print_exception_bltin")};
    if (!print || !KvCallable_Check(print.get())) {
        KvErr_Clear();
        return false;
    }
    // The printer receives only the exception, so the file given to _KvErr_DisplayToFile plays no
    // part on this path.
    Ref result{KvObject_CallOneArg(print.get(), value)};
    if (!result) {
        KvErr_Clear();
        return false;
    }
    return true;
}

/// sys.stderr for writing: new reference, null with *lookupError set when the lookup raised.
KvObject *sysStderr(KvThreadState *tstate, bool *missing) {
    *missing = false;
    KvObject *sysdict = tstate->interp->sysdict;
    if (sysdict == nullptr) {
        *missing = true;
        return nullptr;
    }
    KvObject *file = nullptr;
    // Null with *missing false means an error is still pending, which the caller must take; null
    // with *missing true means there is simply no entry.
    if (KvDict_GetItemStringRef(sysdict, "stderr", &file) < 0) return nullptr;
    if (file == nullptr) *missing = true;
    return file;
}

// A failed store is cleared, so the remaining names are still attempted.
void storeSysLast(KvThreadState *tstate, const char *name, KvObject *value) {
    KvObject *sysdict = tstate->interp->sysdict;
    if (sysdict == nullptr || KvDict_SetItemString(sysdict, name, value) < 0) _KvErr_Clear(tstate);
}

void writeStderr(const char *text) {
    // The fixed format keeps percent signs in the text from being read as conversions.
    KvSys_WriteStderr("%s", text);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

void _KvErr_DisplayToFile(KvObject *file, KvObject *value, KvObject *tb) noexcept {
    // Both objects are held because the printers can run Kavrel code, which may drop other
    // references to them, for instance by rebinding sys.stderr.
    Ref hold = Ref::borrow(value);
    Ref holdFile = Ref::borrow(file);
    // Both printers read the traceback from the exception, so tb reaches them only by being
    // attached here. A traceback the exception already has is kept.
    if (KvExceptionInstance_Check(value) && tb != nullptr && KvTraceBack_Check(tb)) {
        Ref current{KvException_GetTraceback(value)};
        if (!current || current.get() == Kv_None) {
            if (KvException_SetTraceback(value, tb) < 0) KvErr_Clear();
        }
    }
    if (primaryPrinter(value)) return;
    PrintContext ctx{file, KvSet_New(nullptr)};
    // Without the set the display still runs, but printRecursive skips causes and contexts.
    if (ctx.seen == nullptr) KvErr_Clear();
    if (printRecursive(ctx, value) < 0) {
        KvErr_Clear();
        rawDump(value);
    }
    Kv_XDECREF(ctx.seen);
    if (_KvFile_CallFlush(file) < 0) KvErr_Clear();
}

// The first argument is ignored; the type is taken from the value itself.
void KvErr_Display(KvObject *, KvObject *value, KvObject *tb) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    bool missing = false;
    Ref file{sysStderr(tstate, &missing)};
    if (!file && !missing) {
        // The lookup error is taken out before dumping, so the dump runs with no error pending and
        // both exceptions are shown.
        Ref lookupError{_KvErr_GetRaisedException(tstate)};
        rawDump(value);
        if (lookupError) KvObject_Dump(lookupError.get());
        return;
    }
    if (!file) {
        rawDump(value);
        return;
    }
    // A sys.stderr of None turns the display off, without even a raw dump.
    if (file.get() == Kv_None) return;
    _KvErr_DisplayToFile(file.get(), value, tb);
}

void KvErr_DisplayException(KvObject *value) noexcept { KvErr_Display(nullptr, value, nullptr); }

void KvErr_PrintEx(int setSysLastVars) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    int code = 0;
    // An exit request is handled before the exception is fetched, so it is neither stored in sys
    // nor passed to the hook.
    if (_KvErr_TakeExitRequest(&code)) Kv_Exit(code);
    Ref exc{_KvErr_GetRaisedException(tstate)};
    if (!exc) return;
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(exc.get()));
    Ref tb{KvException_GetTraceback(exc.get())};
    // The hook, the audit event and sys.last_traceback need a real object, so a missing traceback
    // becomes None.
    if (!tb) tb = Ref::borrow(Kv_None);
    // These are stored before the hook runs, so the hook can already read them.
    if (setSysLastVars) {
        storeSysLast(tstate, "last_exc", exc.get());
        storeSysLast(tstate, "last_type", type);
        storeSysLast(tstate, "last_value", exc.get());
        storeSysLast(tstate, "last_traceback", tb.get());
    }
    Ref hook;
    if (KvObject *sysdict = tstate->interp->sysdict) {
        KvObject *found = nullptr;
        // A failed lookup is treated like a missing hook, and the default display takes over.
        if (KvDict_GetItemStringRef(sysdict, "excepthook", &found) < 0) _KvErr_Clear(tstate);
        hook = Ref(found);
    }
    if (KvSys_Audit("sys.excepthook", "OOOO", hook ? hook.get() : Kv_None, type, exc.get(), tb.get()) < 0) {
        // A RuntimeError from an audit hook cancels the display silently. Any other error is
        // reported as unraisable and the display continues.
        if (KvErr_ExceptionMatches(KvExc_RuntimeError)) {
            _KvErr_Clear(tstate);
            return;
        }
        KvErr_FormatUnraisable("Exception ignored in audit hook");
    }
    if (hook) {
        KvObject *args[] = {type, exc.get(), tb.get()};
        Ref result{KvObject_Vectorcall(hook.get(), args, 3, nullptr)};
        if (!result) {
            // The hook may itself ask to exit, which is honoured before its failure is reported.
            if (_KvErr_TakeExitRequest(&code)) Kv_Exit(code);
            // The hook's exception is taken out first, so that the writes below run with no error
            // pending. It is shown before the original one, which would otherwise be lost with the
            // failed hook.
            Ref hookExc{_KvErr_GetRaisedException(tstate)};
            fflush(stdout);
            writeStderr("Error in sys.excepthook:\n");
            if (hookExc) KvErr_Display(nullptr, hookExc.get(), nullptr);
            writeStderr("\nOriginal exception was:\n");
            KvErr_Display(nullptr, exc.get(), nullptr);
        }
    } else {
        writeStderr("sys.excepthook is missing\n");
        KvErr_Display(nullptr, exc.get(), nullptr);
    }
}

void KvErr_Print(void) noexcept { KvErr_PrintEx(1); }

}  // extern "C"
