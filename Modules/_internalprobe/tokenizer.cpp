// Modules/_internalprobe/tokenizer.cpp: the tokenizer's source-text record driven through its
// own functions: offsets, line views, the errors at its limits, and discarding held lines.
#include "internalprobe.h"

#include <cstring>

#include "internal/tokenizer.h"

namespace {

// Drives a source-text record through appends, line views, clears and discards, and checks each
// result against offsets worked out by hand. Each test owns a record on its own stack, initialises
// it first and clears it on every way out. A call that has to fail goes through failsWith, which
// swallows the expected exception, while any other surprise goes through stepFailed, which clears
// the record and raises AssertionError. The steps build on each other, since an offset depends on
// all the bytes appended or discarded before it.
constexpr char kBeta[] = "\xCE\xB2\n";

// Reports a failed step: the record is cleared and AssertionError raised with the step's text.
KvObject *stepFailed(KvTokSourceText *src, const char *message) noexcept {
    // The record lives in the caller's frame, so its buffer has to be released before the caller
    // returns.
    _KvTok_SourceClear(src);
    KvErr_SetString(KvExc_AssertionError, message);
    return nullptr;
}

// A step that must fail with exc: the error is expected, checked and cleared.
bool failsWith(int64_t rc, KvObject *exc) noexcept {
    // The return code is tested first, so the exception is looked at only after a reported
    // failure. On a mismatch the exception stays pending and stepFailed replaces it with its own.
    if (rc != -1 || !KvErr_ExceptionMatches(exc)) return false;
    KvErr_Clear();
    return true;
}

bool viewIs(KvTokSourceText *src, int64_t n, const char *expected, int64_t length) noexcept {
    // Starting at -1 means that a call which leaves the length unset cannot pass for an empty
    // view.
    int64_t got = -1;
    const char *p = _KvTok_SourceLineView(src, n, &got);
    if (got != length) return false;
    // For an empty view the pointer is not examined, so null is accepted there.
    return length == 0 || (p != nullptr && std::memcmp(p, expected, static_cast<size_t>(length)) == 0);
}

// Returns the offset at which the line starts, or -1 with an exception set. The length comes from
// strlen, so the closing NUL is not counted.
int64_t append(KvTokSourceText *src, const char *line) noexcept {
    return _KvTok_SourceAppendLine(src, line, static_cast<int64_t>(std::strlen(line)));
}

int64_t appendWithNewline(KvTokSourceText *src, const char *line) noexcept {
    return _KvTok_SourceAppendLineWithNewline(src, line, static_cast<int64_t>(std::strlen(line)));
}

KvObject *testTokenizerSource(KvObject *, KvObject *) noexcept {
    KvTokSourceText src;
    _KvTok_SourceInit(&src);
    const char *wrongView = "wrong source line view";
    if (!viewIs(&src, 1, "", 0)) return stepFailed(&src, wrongView);
    if (!failsWith(append(&src, ""), KvExc_SystemError)) return stepFailed(&src, "accepted empty source line");
    if (!failsWith(append(&src, "a\nb\n"), KvExc_SystemError))
        return stepFailed(&src, "accepted multiple source lines");
    if (append(&src, "alpha\n") != 0) return stepFailed(&src, "wrong first source offset");
    // "alpha\n" takes bytes 0 to 5, so the second line starts at 6.
    if (append(&src, kBeta) != 6) return stepFailed(&src, "wrong second source offset");
    // Line numbers below 1 give the first line, and a view leaves out the newline: 5 bytes, not 6.
    if (!viewIs(&src, INT64_MIN, "alpha", 5) || !viewIs(&src, 1, "alpha", 5)) return stepFailed(&src, wrongView);
    // Views count bytes, so the one two-byte letter has length 2.
    if (!viewIs(&src, 2, kBeta, 2)) return stepFailed(&src, wrongView);
    // The last line is terminated, so what follows it reads as empty, however large the number.
    if (!viewIs(&src, 3, "", 0) || !viewIs(&src, INT64_MAX, "", 0)) return stepFailed(&src, wrongView);
    if (src.used != 9 || std::memcmp(src.data, "alpha\n\xCE\xB2\n", 9) != 0)
        return stepFailed(&src, "wrong source contents");

    _KvTok_SourceClear(&src);
    // A failure here passes on the append's own exception instead of an AssertionError.
    if (append(&src, "tail") < 0) {
        _KvTok_SourceClear(&src);
        return nullptr;
    }
    // An unterminated line has to stay the last one, otherwise two lines would run together.
    if (!failsWith(append(&src, "x\n"), KvExc_SystemError))
        return stepFailed(&src, "appended after unterminated source line");
    // With no final newline, numbers past the end give the last line rather than an empty one.
    if (!viewIs(&src, 1, "tail", 4) || !viewIs(&src, INT64_MAX, "tail", 4)) return stepFailed(&src, wrongView);

    _KvTok_SourceClear(&src);
    if (appendWithNewline(&src, "") != 0) return stepFailed(&src, "cannot append empty terminated line");
    // The empty line was stored as a single newline, so this one starts at 1 and the total is 1 +
    // 5 = 6.
    if (appendWithNewline(&src, "tail") != 1) return stepFailed(&src, "wrong terminated line offset");
    // Seven bytes are compared for six used, which also checks the NUL after the text.
    if (src.used != 6 || src.lines != 2 || std::memcmp(src.data, "\ntail\n", 7) != 0)
        return stepFailed(&src, "wrong terminated source contents");
    if (!failsWith(appendWithNewline(&src, "x\n"), KvExc_SystemError))
        return stepFailed(&src, "accepted newline in line payload");
    // Base plus used is now INT64_MAX, so even the one byte of a newline would overflow the
    // offset.
    src.base = INT64_MAX - src.used;
    if (!failsWith(appendWithNewline(&src, ""), KvExc_MemoryError))
        return stepFailed(&src, "accepted overflowing appended newline");
    // The base goes back to 0 first, so that the line count is what makes the next append fail.
    src.base = 0;
    src.lines = 0x7FFFFFFE;
    if (!failsWith(appendWithNewline(&src, ""), KvExc_OverflowError))
        return stepFailed(&src, "accepted overflowing newline count");
    _KvTok_SourceClear(&src);
    Kv_RETURN_NONE;
}

KvObject *testTokenizerSourceDiscard(KvObject *, KvObject *) noexcept {
    KvTokSourceText src;
    _KvTok_SourceInit(&src);
    for (int i = 0; i < 2; ++i) {
        if (append(&src, "x\n") < 0) {
            _KvTok_SourceClear(&src);
            return nullptr;
        }
    }
    // Kept to show later that a discard holds on to the same allocation.
    char *buffer = src.data;
    int64_t capacity = src.capacity;
    _KvTok_SourceDiscard(&src);
    // Two lines of 2 bytes were dropped, so the base moves from 0 to 4 while the buffer is emptied
    // in place.
    if (src.base != 4 || src.used != 0 || src.lines != 0 || src.data != buffer || src.capacity != capacity ||
        src.data[0] != '\0')
        return stepFailed(&src, "discard did not preserve source allocation");
    // An offset is base plus used: 4 + 0, then 4 + 2.
    if (append(&src, "y\n") != 4 || append(&src, "y\n") != 6)
        return stepFailed(&src, "wrong source offset after discard");
    if (src.data != buffer || src.capacity != capacity) return stepFailed(&src, "discarded allocation was not reused");
    _KvTok_SourceDiscard(&src);
    if (append(&src, "tail") != 8) return stepFailed(&src, "wrong source offset after repeated discard");
    _KvTok_SourceDiscard(&src);
    // Discarding "tail" moves the base from 8 to 12 and also lifts the ban on appending after an
    // unterminated line.
    if (append(&src, "z\n") != 12) return stepFailed(&src, "cannot append after discarding unterminated line");
    _KvTok_SourceDiscard(&src);
    // This is INT64_MAX - 1 and the buffer is empty, so a 2-byte line would pass the limit by one.
    src.base = 0x7FFFFFFFFFFFFFFE;
    if (!failsWith(append(&src, "z\n"), KvExc_MemoryError))
        return stepFailed(&src, "accepted overflowing logical source offset");
    // A refused append has to leave the record as it was.
    if (src.used != 0 || src.lines != 0 || src.base != 0x7FFFFFFFFFFFFFFE)
        return stepFailed(&src, "overflow changed retained source");
    _KvTok_SourceClear(&src);
    Kv_RETURN_NONE;
}

KvMethodEntry methods[] = {
    {"test_tokenizer_source", KV_CFUNC(testTokenizerSource), METH_ZEROARGS, nullptr},
    {"test_tokenizer_source_discard", KV_CFUNC(testTokenizerSourceDiscard), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int internalprobe_init_tokenizer(KvObject *m) noexcept { return KvModule_AddFunctions(m, methods); }
