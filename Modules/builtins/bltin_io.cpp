// Modules/builtins/bltin_io.cpp: print and input. Both go through the sys stream objects; input uses
// the console line reader only when both standard streams are the process's terminal.

#include "bltin_internal.h"
#include "fileobject.h"
#include "internal/codecs.h"
#include "internal/getargs.h"
#include "internal/ref.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

using kv::Ref;

namespace {

/// Flushes a stream and drops any error: a failing flush must not hide the line read.
void flushQuietly(KvObject *stream) {
    if (_KvFile_CallFlush(stream) < 0) KvErr_Clear();
}

/// 1 when stream.fileno() is `fd` and a terminal, 0 when not, -1 on a bad fileno result.
int isConsoleStream(KvObject *stream, int fd) {
    Ref result{KvObject_CallMethod(stream, "fileno", nullptr)};
    // An object whose fileno() fails, such as an in-memory stream, counts as no console. Its error
    // is dropped so that input() can go on through the stream objects.
    if (!result) {
        KvErr_Clear();
        return 0;
    }
    if (!KvLong_Check(result.get())) {
        KvErr_Format(KvExc_TypeError, "%T.fileno() must return an int, not %T", stream, result.get());
        return -1;
    }
    // A result too large for int gives -1 with an error pending, which is reported. A plain -1
    // without an error falls through and simply fails to match fd.
    int got = KvLong_AsInt(result.get());
    if (got < 0 && KvErr_Occurred()) return -1;
    // Both tests matter: with fd 0, a fileno() of 5 gives 0 even if 5 is a terminal, and a
    // matching descriptor redirected to a regular file fails isatty.
    return got == fd && ::isatty(fd);
}

/// New references to the str attributes `encoding` and `errors` of a stream, or false
/// (error cleared) when either is missing or not a str.
bool textSettings(KvObject *stream, Ref &encoding, Ref &errors) {
    encoding.reset(KvObject_GetAttrString(stream, "encoding"));
    // The second lookup is skipped once the first has failed, so no attribute code runs with an
    // error pending.
    errors.reset(encoding ? KvObject_GetAttrString(stream, "errors") : nullptr);
    if (!encoding || !errors || !KvUnicode_Check(encoding.get()) || !KvUnicode_Check(errors.get())) {
        KvErr_Clear();
        return false;
    }
    return true;
}

/// The console path of input(): 1 with *out set, 0 to fall back to the streams, -1 on error.
int consoleInput(KvObject *prompt, KvObject *in, KvObject *out, KvObject **result) {
    // Nothing has been flushed or written yet, so returning 0 here leaves the stream path a clean
    // start.
    int tty = isConsoleStream(in, fileno(stdin));
    if (tty <= 0) return tty;
    tty = isConsoleStream(out, fileno(stdout));
    if (tty <= 0) return tty;
    Ref inEncoding, inErrors;
    if (!textSettings(in, inEncoding, inErrors)) return 0;
    // These pointers are used as late as the decode call, so inEncoding and inErrors must stay in
    // scope until then.
    const char *encoding = KvUnicode_AsUTF8(inEncoding.get());
    const char *errors = KvUnicode_AsUTF8(inErrors.get());
    if (encoding == nullptr || errors == nullptr) return -1;
    // The prompt goes to C stdout, not through the stream object. Text still buffered in that
    // object would otherwise show up after the prompt.
    flushQuietly(out);
    Ref promptBytes;
    const char *promptText = "";
    if (prompt != nullptr) {
        Ref outEncoding, outErrors;
        // The prompt is encoded with the output stream's settings, not the input's. Giving up here
        // is still harmless, since the prompt has not been written.
        if (!textSettings(out, outEncoding, outErrors)) return 0;
        Ref text{KvObject_Str(prompt)};
        if (!text) return -1;
        promptBytes.reset(KvUnicode_AsEncodedString(text.get(), KvUnicode_AsUTF8(outEncoding.get()),
                                                    KvUnicode_AsUTF8(outErrors.get())));
        if (!promptBytes) return -1;
        promptText = KvBytes_AS_STRING(promptBytes.get());
        // The reader takes a C string and would cut the prompt at an inner zero byte. Bytes 'a',
        // 0, 'b' have size 3 but strlen 1, so they are refused.
        if (std::strlen(promptText) != static_cast<size_t>(KvBytes_GET_SIZE(promptBytes.get()))) {
            KvErr_SetString(KvExc_ValueError, "input: prompt string cannot contain null characters");
            return -1;
        }
    }
    char *line = KvOS_Readline(stdin, stdout, promptText);
    if (line == nullptr) {
        // An exception raised by a signal handler is kept; KeyboardInterrupt is set when the
        // handlers raised nothing.
        if (KvErr_CheckSignals() == 0) KvErr_SetNone(KvExc_KeyboardInterrupt);
        return -1;
    }
    size_t len = std::strlen(line);
    // An empty line typed by the user arrives as "\n" with length 1, so length 0 can only mean end
    // of input.
    if (len == 0) {
        KvMem_Free(line);
        KvErr_SetNone(KvExc_EOFError);
        return -1;
    }
    // The reader keeps the line end; a last line cut off by end of input has none.
    if (line[len - 1] == '\n') {
        // "ab\r\n" shrinks from 4 to 3 to 2 and yields "ab". A lone "\n" shrinks to 0, and the len
        // > 0 test keeps the next lookup from reading before the buffer.
        len--;
        if (len > 0 && line[len - 1] == '\r') len--;
    }
    // The buffer is freed before the result is tested, so success and failure both release it.
    KvObject *decoded = KvUnicode_Decode(line, static_cast<Kv_ssize_t>(len), encoding, errors);
    KvMem_Free(line);
    if (decoded == nullptr) return -1;
    if (KvSys_Audit("builtins.input/result", "O", decoded) < 0) {
        Kv_DECREF(decoded);
        return -1;
    }
    *result = decoded;
    return 1;
}

}  // namespace

namespace kv::bltin {

KvObject *print(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *sep = nullptr, *end = nullptr, *file = nullptr, *flush = nullptr;
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    for (Kv_ssize_t i = 0; i < nkw; i++) {
        KvObject *key = KvTuple_GET_ITEM(kwnames, i);
        // Keyword values follow the positional ones in args: for print(1, 2, end="") nargs is 2
        // and the value of end is args[2].
        KvObject *value = args[nargs + i];
        KvObject **slot = KvUnicode_EqualToUTF8(key, "sep")     ? &sep
                          : KvUnicode_EqualToUTF8(key, "end")   ? &end
                          : KvUnicode_EqualToUTF8(key, "file")  ? &file
                          : KvUnicode_EqualToUTF8(key, "flush") ? &flush
                                                                : nullptr;
        if (slot == nullptr) {
            // The shared complaint proposes the closest of the accepted names.
            static const char *const names[] = {"sep", "end", "file", "flush", nullptr};
            Ref accepted{_KvArgParser_NewKeywordTuple(names, 4, 0)};
            if (accepted) _KvArg_ErrorUnexpectedKeyword(nullptr, kwnames, accepted.get(), "print");
            return nullptr;
        }
        *slot = value;
    }
    Ref stream;
    if (file != nullptr && file != Kv_None) {
        stream = Ref::borrow(file);
    } else {
        stream.reset(sysAttr("stdout"));
        if (!stream) return nullptr;
        // With sys.stdout set to None, print succeeds silently, before sep and end are
        // type-checked.
        if (stream.get() == Kv_None) Kv_RETURN_NONE;
    }
    if (sep == Kv_None) sep = nullptr;
    if (end == Kv_None) end = nullptr;
    if (sep != nullptr && !KvUnicode_Check(sep)) {
        KvErr_Format(KvExc_TypeError, "sep must be None or a string, not %.200s", KV_TYPE(sep)->tp_name);
        return nullptr;
    }
    if (end != nullptr && !KvUnicode_Check(end)) {
        KvErr_Format(KvExc_TypeError, "end must be None or a string, not %.200s", KV_TYPE(end)->tp_name);
        return nullptr;
    }
    // Pieces are written one by one, so an error in the middle leaves the earlier output in the
    // stream.
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        if (i > 0) {
            int rc = sep ? KvFile_WriteObject(sep, stream.get(), Kv_PRINT_RAW) : KvFile_WriteString(" ", stream.get());
            if (rc < 0) return nullptr;
        }
        if (KvFile_WriteObject(args[i], stream.get(), Kv_PRINT_RAW) < 0) return nullptr;
    }
    int rc = end ? KvFile_WriteObject(end, stream.get(), Kv_PRINT_RAW) : KvFile_WriteString("\n", stream.get());
    if (rc < 0) return nullptr;
    if (flush != nullptr) {
        // The truth test may itself raise; by then all the text has been written.
        int doFlush = KvObject_IsTrue(flush);
        if (doFlush < 0) return nullptr;
        if (doFlush && _KvFile_CallFlush(stream.get()) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *input(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("input", nargs, 0, 1)) return nullptr;
    KvObject *prompt = nargs ? args[0] : nullptr;
    Ref in{sysAttr("stdin")}, out, err;
    if (!in) return nullptr;
    if (in.get() == Kv_None) {
        KvErr_SetString(KvExc_RuntimeError, "lost sys.stdin");
        return nullptr;
    }
    out.reset(sysAttr("stdout"));
    if (!out) return nullptr;
    if (out.get() == Kv_None) {
        KvErr_SetString(KvExc_RuntimeError, "lost sys.stdout");
        return nullptr;
    }
    err.reset(sysAttr("stderr"));
    if (!err) return nullptr;
    if (err.get() == Kv_None) {
        KvErr_SetString(KvExc_RuntimeError, "lost sys.stderr");
        return nullptr;
    }
    // The audit call comes before any flush, prompt or read, so a hook that raises stops input()
    // before it consumes anything.
    if (KvSys_Audit("builtins.input", "O", prompt ? prompt : Kv_None) < 0) return nullptr;
    flushQuietly(err.get());
    KvObject *line = nullptr;
    int console = consoleInput(prompt, in.get(), out.get(), &line);
    if (console < 0) return nullptr;
    if (console > 0) return line;
    // A console result of 0 means that the prompt is still unwritten, so it is printed once, here.
    if (prompt != nullptr && KvFile_WriteObject(prompt, out.get(), Kv_PRINT_RAW) < 0) return nullptr;
    flushQuietly(out.get());
    return KvFile_GetLine(in.get(), -1);
}

}  // namespace kv::bltin
