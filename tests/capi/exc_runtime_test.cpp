// tests/capi/exc_runtime_test.cpp: exceptions made at run time by native code — the
// OSError raisers over errno and Windows codes (subclass, numbers, system texts, file
// names), import errors with their keyword fields, exception classes created by name,
// and the Unicode error family's texts and accessors.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "../../windows/winapi.h"
#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Fixture for the tests below. Its base supplies globals, eval, exec, run and runTable, so objects
// made through the C interface can be stored under a name and then examined by interpreted code.
class ExcRuntime : public kvtest::KavrelCode {
public:
    /// "Class errno winerror strerror filename filename2" of the pending exception (taken).
    std::string describePending() {
        // Taking the exception also clears the error indicator, so the attribute lookups below
        // start without a pending error and the next case begins clean.
        KvObject *exc = KvErr_GetRaisedException();
        if (!exc) return "<nothing pending>";
        std::string s = KV_TYPE(exc)->tp_name;
        for (const char *field : {"errno", "winerror", "strerror", "filename", "filename2"}) {
            // A class without these fields gives null here. repr then returns the lookup error as
            // "<error: ...>" text, which the ValueError and UnicodeDecodeError rows of the table
            // expect five times over.
            KvObject *v = KvObject_GetAttrString(exc, field);
            s += " " + repr(v);
            // The lookup may have failed, so the release has to accept null.
            Kv_XDECREF(v);
        }
        Kv_DECREF(exc);
        return s;
    }
    // Returns a new reference, which callers put straight into a kv::Ref. A failure is recorded,
    // but the null is still returned.
    KvObject *str(const char *text) {
        KvObject *s = KvUnicode_FromString(text);
        EXPECT_NE(s, nullptr);
        return s;
    }
};

TEST_F(ExcRuntime, OSErrorRaisersPickSubclassNumbersAndTexts) {
    // These two must outlive the table, since the lambdas that use them capture by reference and
    // run only in the loop at the end.
    kv::Ref a{str("a")}, b{str("b")};
    const struct {
        const char *what;
        // The raise is kept as a callable so that errno or the last-error value is set immediately
        // before the call that reads it. Run while the table was being built, every row would
        // overwrite the state of the one before.
        std::function<void()> raise;
        // The class name, then errno, winerror, strerror and the two file names. "PermissionError
        // 13 5 ..." means Windows code 5 translated to errno 13. Raisers that work from errno
        // leave winerror None. Code 0xDEAD has no text or mapping of its own, so it falls back to
        // errno 22, winerror 57005 and a message in hex.
        std::string want;
    } cases[] = {
        {"errno 2", [] { errno = ENOENT; KvErr_SetFromErrno(KvExc_OSError); },
         "FileNotFoundError 2 None 'No such file or directory' None None"},
        // The numbers are the C runtime's, and so are their texts: not the host's text for
        // the same number (36 and 41 are other errors there, 12 reads differently).
        {"errno 41", [] { errno = 41; KvErr_SetFromErrno(KvExc_OSError); },
         "OSError 41 None 'Directory not empty' None None"},
        {"errno 36", [] { errno = 36; KvErr_SetFromErrno(KvExc_OSError); },
         "OSError 36 None 'Resource deadlock avoided' None None"},
        {"errno 12", [] { errno = 12; KvErr_SetFromErrno(KvExc_OSError); },
         "OSError 12 None 'Not enough space' None None"},
        // A code past the C runtime's table is a Windows (socket) code.
        {"errno 10054", [] { errno = 10054; KvErr_SetFromErrno(KvExc_OSError); },
         "ConnectionResetError 10054 None 'An existing connection was forcibly closed by the remote host' None None"},
        {"errno 4", [] { errno = EINTR; KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, nullptr); },
         "InterruptedError 4 None 'Interrupted function call' None None"},
        // Code 0 takes the thread's last error; the text loses its full stop and line end.
        {"last error 5", [] { kv::win::SetLastError(5); KvErr_SetFromWindowsErr(0); },
         "PermissionError 13 5 'Access is denied' None None"},
        {"two names", [&] { KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, 2, a.get(), b.get()); },
         "FileNotFoundError 2 2 'The system cannot find the file specified' 'a' 'b'"},
        // The second name counts only together with the first.
        {"second name alone", [&] { KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, 2, nullptr, b.get()); },
         "FileNotFoundError 2 2 'The system cannot find the file specified' None None"},
        // The last error is read before the name is decoded from the file-system encoding
        // (a name that does not decode fails instead, see the errors tests).
        {"C-string name", [] { kv::win::SetLastError(3); KvErr_SetFromWindowsErrWithFilename(0, "x\xc3\xa9.txt"); },
         "FileNotFoundError 2 3 'The system cannot find the path specified' 'x\xc3\xa9.txt' None"},
        {"undecodable C-string name", [] { kv::win::SetLastError(3); KvErr_SetFromWindowsErrWithFilename(0, "x\xff.txt"); },
         "UnicodeDecodeError <error: AttributeError: 'UnicodeDecodeError' object has no attribute 'errno'> "
         "<error: AttributeError: 'UnicodeDecodeError' object has no attribute 'winerror'> "
         "<error: AttributeError: 'UnicodeDecodeError' object has no attribute 'strerror'> "
         "<error: AttributeError: 'UnicodeDecodeError' object has no attribute 'filename'> "
         "<error: AttributeError: 'UnicodeDecodeError' object has no attribute 'filename2'>"},
        {"unknown code", [] { KvErr_SetExcFromWindowsErr(KvExc_OSError, 0xDEAD); },
         "OSError 22 57005 'Windows Error 0xdead' None None"},
        {"other class", [] { errno = ENOENT; KvErr_SetFromErrno(KvExc_ValueError); },
         "ValueError <error: AttributeError: 'ValueError' object has no attribute 'errno'> "
         "<error: AttributeError: 'ValueError' object has no attribute 'winerror'> "
         "<error: AttributeError: 'ValueError' object has no attribute 'strerror'> "
         "<error: AttributeError: 'ValueError' object has no attribute 'filename'> "
         "<error: AttributeError: 'ValueError' object has no attribute 'filename2'>"},
    };
    for (const auto &c : cases) {
        c.raise();
        // describePending takes the exception as it reads it, so no case can see the error of the
        // previous one.
        EXPECT_EQ(describePending(), c.want) << c.what;
    }
}

TEST_F(ExcRuntime, OSErrorMessagesShowBothForms) {
    kv::Ref a{str("a")}, b{str("b")};
    // errno is set after the strings are built, because any call in between could change it.
    errno = ENOENT;
    // With two names the message joins them with an arrow, in the order they were passed.
    KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, a.get(), b.get());
    EXPECT_EQ(pendingMessage(), "FileNotFoundError: [Errno 2] No such file or directory: 'a' -> 'b'");
    // Once a Windows code is present the message shows it in place of the errno, so the text says
    // WinError 5 although errno is 13.
    KvErr_SetExcFromWindowsErrWithFilenameObject(KvExc_OSError, 5, a.get());
    EXPECT_EQ(pendingMessage(), "PermissionError: [WinError 5] Access is denied: 'a'");
}

TEST_F(ExcRuntime, ImportErrorsCarryTheirKeywordFields) {
    // Four separate texts, so a field filled from the wrong argument shows up in the comparison
    // below.
    kv::Ref msg{str("cannot import")}, name{str("pkg")}, path{str("/p")}, from{str("thing")};
    KvThreadState *tstate = _KvThreadState_GET();
    // _KvErr_MakeImportError returns the exception without raising it. _KvErr_SetImportErrorFull,
    // used further down, raises it and returns null.
    kv::Ref exc{_KvErr_MakeImportError(tstate, KvExc_ModuleNotFoundError, msg.get(), name.get(), path.get(),
                                       from.get())};
    ASSERT_TRUE(exc) << pendingMessage();
    EXPECT_EQ(std::string(KV_TYPE(exc.get())->tp_name), "ModuleNotFoundError");
    // Stored under a name so that interpreted code can read the attributes.
    KvDict_SetItemString(globals, "e", exc.get());
    // Only the message becomes part of args. The name, path and name_from fields live beside it,
    // as with keyword arguments.
    EXPECT_EQ(eval("(e.msg, e.name, e.path, e.name_from, e.args)"),
              "('cannot import', 'pkg', '/p', 'thing', ('cannot import',))");
    // Null fields are allowed and leave the message as it is. The null result is the normal
    // outcome here, as it is for other raising functions.
    EXPECT_EQ(_KvErr_SetImportErrorFull(KvExc_ImportError, msg.get(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "ImportError: cannot import");
}

TEST_F(ExcRuntime, ExceptionClassesMadeByName) {
    // __init_subclass__ leaves a trace in seen. It can only be set if the new class goes through
    // regular class creation, which the Sub row checks.
    exec("class Base(Exception):\n"
         "    def __init_subclass__(cls, **kw):\n"
         "        cls.seen = cls.__name__\n");
    // A borrowed reference that globals keeps alive, so it is not put into a kv::Ref.
    KvObject *base = KvDict_GetItemString(globals, "Base");
    ASSERT_NE(base, nullptr);
    // The name is cut at its last dot: "pkg.mod.Sub" gives module pkg.mod and class name Sub.
    kv::Ref sub{KvErr_NewException("pkg.mod.Sub", base, nullptr)};
    ASSERT_TRUE(sub) << pendingMessage();
    KvDict_SetItemString(globals, "Sub", sub.get());

    // The dictionary already holds __module__, and that value wins over the one from the dotted
    // name: Both reports 'kept', not 'x'.
    kv::Ref dict{KvDict_New()}, keep{str("kept")};
    KvDict_SetItemString(dict.get(), "__module__", keep.get());
    // The base argument may be a single class, as for Sub, or a tuple of classes, whose order is
    // kept in __bases__.
    kv::Ref bases{KvTuple_Pack(2, KvExc_ValueError, KvExc_KeyError)};
    kv::Ref both{KvErr_NewExceptionWithDoc("x.Both", "Two bases.", bases.get(), dict.get())};
    ASSERT_TRUE(both) << pendingMessage();
    KvDict_SetItemString(globals, "Both", both.get());
    // Without a base the class derives from Exception.
    kv::Ref plain{KvErr_NewException("m.Plain", nullptr, nullptr)};
    ASSERT_TRUE(plain) << pendingMessage();
    KvDict_SetItemString(globals, "Plain", plain.get());

    // The wanted texts are reprs of the results, which is why strings appear in an extra pair of
    // quotes.
    const Case cases[] = {
        {"(Sub.__name__, Sub.__module__, Sub.seen, Sub.__bases__ == (Base,))", "('Sub', 'pkg.mod', 'Sub', True)"},
        {"(Both.__module__, Both.__doc__, Both.__bases__)",
         "('kept', 'Two bases.', (<class 'ValueError'>, <class 'KeyError'>))"},
        {"(Plain.__module__, Plain.__bases__)", "('m', (<class 'Exception'>,))"},
        {"str(Plain('boom'))", "'boom'"},
    };
    runTable(cases);
    // Without a dot there is no module part to take, so the call fails before a class is made.
    EXPECT_EQ(KvErr_NewException("nodot", nullptr, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "SystemError: KvErr_NewException: name must be module.class");
}

TEST_F(ExcRuntime, UnicodeErrorTexts) {
    // The end position is exclusive: 0 to 1 names the single byte, 0 to 2 prints as "0-1". An
    // expression of several lines yields the repr of its last line, or "Class: message" when it
    // fails.
    const Case cases[] = {
        {"str(UnicodeDecodeError('utf-8', b'\\xff\\xfe', 0, 1, 'bad'))",
         "\"'utf-8' codec can't decode byte 0xff in position 0: bad\""},
        {"str(UnicodeDecodeError('utf-8', b'\\xff\\xfe', 0, 2, 'bad'))",
         "\"'utf-8' codec can't decode bytes in position 0-1: bad\""},
        {"str(UnicodeTranslateError('ab\\u20ac', 2, 3, 'no'))",
         "\"can't translate character '\\\\u20ac' in position 2: no\""},
        {"str(UnicodeTranslateError('ab', 0, 2, 'no'))", "\"can't translate characters in position 0-1: no\""},
        // Without its object the error has nothing to describe.
        {"e = UnicodeEncodeError('ascii', 'x', 0, 1, 'r')\ndel e.object\nstr(e)", "''"},
        {"e = UnicodeEncodeError('ascii', 'x', 0, 1, 'r')\ne.object = 5\nstr(e)",
         "TypeError: UnicodeError 'object' attribute must be a string"},
        {"e = UnicodeDecodeError('ascii', b'x', 0, 1, 'r')\ne.object = 'text'\nstr(e)",
         "TypeError: UnicodeError 'object' attribute must be a bytes"},
        {"UnicodeDecodeError('ascii', 5, 0, 1, 'r')",
         "TypeError: a bytes-like object is required, not 'int'"},
        {"UnicodeEncodeError('ascii', b'x', 0, 1, 'r')",
         "TypeError: argument 2 must be str, not bytes"},
    };
    for (const Case &c : cases) {
        // runTable is not used here, because the rows whose wanted text begins with "TypeError: a"
        // are compared by class only. The "TypeError: UnicodeError ..." rows do not fit that
        // prefix and are compared in full.
        std::string got = run(c.expr);
        // Argument-parsing texts belong to the parser; only the class is checked there.
        if (std::strncmp(c.want, "TypeError: a", 12) == 0 || std::strncmp(c.want, "TypeError: arg", 14) == 0)
            EXPECT_EQ(got.substr(0, 10), "TypeError:") << c.expr << " gave " << got;
        else
            EXPECT_EQ(got, c.want) << c.expr;
    }
}

TEST_F(ExcRuntime, UnicodeDecodeErrorCreateAndAccessors) {
    // The arguments are encoding, bytes, their length, start, end and reason. The end of 9 lies
    // beyond the three bytes on purpose.
    kv::Ref exc{KvUnicodeDecodeError_Create("utf-8", "ab\xff", 3, 2, 9, "cut")};
    ASSERT_TRUE(exc) << pendingMessage();
    Kv_ssize_t start = -1, end = -1;
    ASSERT_EQ(KvUnicodeDecodeError_GetStart(exc.get(), &start), 0);
    ASSERT_EQ(KvUnicodeDecodeError_GetEnd(exc.get(), &end), 0);
    // Index 2 is the last byte and therefore within range, so it comes back unchanged.
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 3);  // past the object: its length
    // The getters for object, encoding and reason return new references, so each result goes into
    // a kv::Ref.
    kv::Ref object{KvUnicodeDecodeError_GetObject(exc.get())};
    EXPECT_EQ(repr(object.get()), "b'ab\\xff'");
    // The encode family's encoding accessor takes any UnicodeError.
    kv::Ref encoding{KvUnicodeEncodeError_GetEncoding(exc.get())};
    EXPECT_EQ(repr(encoding.get()), "'utf-8'");
    ASSERT_EQ(KvUnicodeDecodeError_SetEnd(exc.get(), 0), 0);
    ASSERT_EQ(KvUnicodeDecodeError_GetEnd(exc.get(), &end), 0);
    // An end below 1 is read as 1, so the range reaches past at least one position.
    EXPECT_EQ(end, 1);
    // A decode error's bytes object is not what the str families expect.
    EXPECT_EQ(KvUnicodeEncodeError_GetObject(exc.get()), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: UnicodeError 'object' attribute must be a string");
    // Even the start getter checks the object's type, because it needs the object's length to
    // bring the position into range.
    EXPECT_EQ(KvUnicodeTranslateError_GetStart(exc.get(), &start), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: UnicodeError 'object' attribute must be a string");
    ASSERT_EQ(KvUnicodeDecodeError_SetReason(exc.get(), "other"), 0);
    kv::Ref reason{KvUnicodeDecodeError_GetReason(exc.get())};
    EXPECT_EQ(repr(reason.get()), "'other'");
    // The argument's class is checked before any field is read, so None gives a TypeError.
    EXPECT_EQ(KvUnicodeDecodeError_GetReason(Kv_None), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: expecting a UnicodeDecodeError object, got NoneType");
}

TEST_F(ExcRuntime, UnicodeDecodeErrorCopiesOtherBuffers) {
    // run returns errors as text, so a missing builtin is recognised by a result that begins with
    // "NameError".
    if (run("bytearray").rfind("NameError", 0) == 0) GTEST_SKIP() << "bytearray is not built yet";
    // The first row checks that the stored object is exact bytes. The second overwrites the source
    // afterwards and still expects b'ab', which holds only if the content was copied.
    const Case cases[] = {
        {"e = UnicodeDecodeError('x', bytearray(b'ab'), 0, 1, 'r')\n(type(e.object).__name__, e.object)",
         "('bytes', b'ab')"},
        {"src = bytearray(b'ab')\ne = UnicodeDecodeError('x', src, 0, 1, 'r')\nsrc[0] = 0x7a\ne.object", "b'ab'"},
    };
    runTable(cases);
}

}  // namespace
