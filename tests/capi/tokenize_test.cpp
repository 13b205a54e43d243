// tests/capi/tokenize_test.cpp: the _tokenize module: token tuples with character columns and
// line texts, the extra-tokens mode, the end of iteration and the constructor's argument errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/tokenizer.h"
#include "test_support.h"

extern "C" KvObject *KvInit__tokenize(void) noexcept;

namespace {

class Tokenize : public ::testing::Test {
protected:
    KvObject *mod = nullptr;
    KvObject *type = nullptr;
    void SetUp() override {
        KvObject *def = KvInit__tokenize();
        ASSERT_NE(def, nullptr);
        KvObject *spec = KvModule_New("spec");
        KvObject *name = KvUnicode_FromString("_tokenize");
        KvObject_SetAttrString(spec, "name", name);
        Kv_DECREF(name);
        mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
        Kv_DECREF(spec);
        ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
        ASSERT_EQ(KvModule_Exec(mod), 0) << kvtest::pendingMessage();
        type = KvObject_GetAttrString(mod, "TokenizerIter");
        ASSERT_NE(type, nullptr) << kvtest::pendingMessage();
    }
    void TearDown() override {
        Kv_XDECREF(type);
        Kv_XDECREF(mod);
    }

    /// A readline callable over the lines of `source` (str lines), or bytes lines.
    KvObject *readlineOver(const std::string &source, bool bytes) {
        KvObject *lines = KvList_New(0);
        size_t i = 0;
        while (i < source.size()) {
            size_t j = source.find('\n', i);
            j = j == std::string::npos ? source.size() : j + 1;
            std::string piece = source.substr(i, j - i);
            KvObject *o = bytes ? KvBytes_FromStringAndSize(piece.data(), static_cast<Kv_ssize_t>(piece.size()))
                                : KvUnicode_FromStringAndSize(piece.data(), static_cast<Kv_ssize_t>(piece.size()));
            KvList_Append(lines, o);
            Kv_DECREF(o);
            i = j;
        }
        KvObject *it = KvObject_GetIter(lines);
        Kv_DECREF(lines);
        KvObject *next = KvObject_GetAttrString(it, "__next__");
        Kv_DECREF(it);
        return next;
    }

    /// The iterator over `source`; null with the error set on failure.
    KvObject *make(const std::string &source, bool extra, const char *encoding = nullptr) {
        KvObject *readline = readlineOver(source, encoding != nullptr);
        if (!readline) return nullptr;
        KvObject *args = KvTuple_Pack(1, readline);
        Kv_DECREF(readline);
        KvObject *kwargs = KvDict_New();
        KvDict_SetItemString(kwargs, "extra_tokens", extra ? Kv_True : Kv_False);
        if (encoding) {
            KvObject *e = KvUnicode_FromString(encoding);
            KvDict_SetItemString(kwargs, "encoding", e);
            Kv_DECREF(e);
        }
        KvObject *r = KvObject_Call(type, args, kwargs);
        Kv_DECREF(args);
        Kv_DECREF(kwargs);
        return r;
    }

    /// Every token as its repr, then "<end: message>".
    std::vector<std::string> tokens(const std::string &source, bool extra, const char *encoding = nullptr) {
        std::vector<std::string> out;
        KvObject *it = make(source, extra, encoding);
        if (!it) {
            out.push_back("<error: " + kvtest::pendingMessage() + ">");
            return out;
        }
        for (int i = 0; i < 200; ++i) {
            KvObject *t = KvIter_Next(it);
            if (!t) {
                out.push_back(KvErr_Occurred() ? "<end: " + kvtest::pendingMessage() + ">" : "<end>");
                break;
            }
            out.push_back(kvtest::repr(t));
            Kv_DECREF(t);
        }
        Kv_DECREF(it);
        return out;
    }
};

TEST_F(Tokenize, TokensWithCharacterColumnsAndLines) {
    std::vector<std::string> want = {
        "(1, 'x', (1, 0), (1, 1), 'x |> f(é, y)\\n')",
        "(54, '|>', (1, 2), (1, 4), 'x |> f(é, y)\\n')",
        "(1, 'f', (1, 5), (1, 6), 'x |> f(é, y)\\n')",
        "(7, '(', (1, 6), (1, 7), 'x |> f(é, y)\\n')",
        "(1, 'é', (1, 7), (1, 8), 'x |> f(é, y)\\n')",
        "(12, ',', (1, 8), (1, 9), 'x |> f(é, y)\\n')",
        "(1, 'y', (1, 10), (1, 11), 'x |> f(é, y)\\n')",
        "(8, ')', (1, 11), (1, 12), 'x |> f(é, y)\\n')",
        "(4, '', (1, 12), (1, 12), 'x |> f(é, y)\\n')",
        // Without extra tokens the end marker keeps the place the tokenizer gives it.
        "(0, '', (1, -1), (1, -1), 'x |> f(é, y)\\n')",
        "<end>",
    };
    std::vector<std::string> got = tokens("x |> f(\xc3\xa9, y)\n", false);
    // The last step raises StopIteration "EOF" only once the end marker was returned.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got, want);
}

TEST_F(Tokenize, ExtraTokensMode) {
    std::vector<std::string> got = tokens("a = b  # c\n\nd\n", true);
    std::vector<std::string> want = {
        "(1, 'a', (1, 0), (1, 1), 'a = b  # c\\n')",
        "(56, '=', (1, 2), (1, 3), 'a = b  # c\\n')",
        "(1, 'b', (1, 4), (1, 5), 'a = b  # c\\n')",
        "(66, '# c', (1, 7), (1, 10), 'a = b  # c\\n')",
        "(4, '\\n', (1, 10), (1, 11), 'a = b  # c\\n')",
        "(67, '\\n', (2, 0), (2, 1), '\\n')",
        "(1, 'd', (3, 0), (3, 1), 'd\\n')",
        "(4, '\\n', (3, 1), (3, 2), 'd\\n')",
        "(0, '', (4, 0), (4, 0), '')",
        "<end>",
    };
    EXPECT_EQ(got, want);
}

TEST_F(Tokenize, ErrorsAndArguments) {
    std::vector<std::string> got = tokens("if x:\n        a\n    b\n", false);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("<end: IndentationError: unindent does not match any outer indentation level", 0), 0u)
        << got.back();
    // Bytes lines need an encoding; str lines must not have one.
    got = tokens("x\n", false, "utf-8");
    EXPECT_EQ(got.front(), "(1, 'x', (1, 0), (1, 1), 'x\\n')");

    KvObject *args = KvTuple_Pack(1, Kv_None);
    KvObject *kwargs = KvDict_New();
    EXPECT_EQ(KvObject_Call(type, args, kwargs), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: tokenizeriter() missing required argument 'extra_tokens' (pos 2)");
    KvDict_SetItemString(kwargs, "extra_tokens", Kv_True);
    KvDict_SetItemString(kwargs, "encoding", Kv_None);
    EXPECT_EQ(KvObject_Call(type, args, kwargs), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: tokenizeriter() argument 'encoding' must be str, not None");
    // An unknown keyword gets the closest accepted name as a suggestion.
    KvObject *kw2 = KvDict_New();
    KvDict_SetItemString(kw2, "extra_tokens", Kv_True);
    KvDict_SetItemString(kw2, "encodng", Kv_None);
    EXPECT_EQ(KvObject_Call(type, args, kw2), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(),
              "TypeError: tokenizeriter() got an unexpected keyword argument 'encodng'. Did you mean 'encoding'?");
    Kv_DECREF(kw2);
    Kv_DECREF(args);
    Kv_DECREF(kwargs);
}

}  // namespace

namespace {

TEST_F(Tokenize, MultiLineStringsCrLfAndTheEnd) {
    // The tokenizer hands lines over with "\r\n" already turned into "\n".
    std::vector<std::string> got = tokens("s = '''a\n\xc3\xa9" "b''' + c\r\n", true);
    ASSERT_GE(got.size(), 6u);
    // The string keeps its first line's start and counts its end on its last line; the line
    // text runs from the start of its first line.
    EXPECT_EQ(got[2], "(3, \"'''a\\n\xc3\xa9" "b'''\", (1, 4), (2, 5), \"s = '''a\\n\xc3\xa9" "b''' + c\\n\")");
    // A later token of the last line reports that line alone.
    EXPECT_EQ(got[3], "(56, '+', (2, 6), (2, 7), \"\xc3\xa9" "b''' + c\\n\")");
    EXPECT_EQ(got[5], "(4, '\\n', (2, 9), (2, 10), \"\xc3\xa9" "b''' + c\\n\")");

    // After the end marker every step raises StopIteration "EOF".
    KvObject *it = make("x\n", false);
    ASSERT_NE(it, nullptr);
    auto next = KV_TYPE(it)->tp_iternext;
    for (int i = 0; i < 3; ++i) Kv_XDECREF(next(it));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(next(it), nullptr);
        EXPECT_EQ(kvtest::pendingMessage(), "StopIteration: EOF");
    }
    Kv_DECREF(it);
}

// The tokenizer itself never stops with status 13 ("invalid token"), so the test sets it on
// the iterator's tokenizer (the first field after the object header) after the first token of
// a line. The error is built like every other status's: the source read so far as its line,
// its column that line's length in characters.
TEST_F(Tokenize, InvalidTokenStatus) {
    struct IterView {
        KvObject ob_base;
        KvTokenizer *tokenizer;
    };
    struct Case {
        const char *source;
        int tokensBefore;
        const char *args;
    };
    const Case cases[] = {
        {"ab\xc3\xa9 = 2\n", 1, "('invalid token', ('<string>', 1, 7, 'ab\xc3\xa9 = 2', None, None))"},
        {"x = 1\n\xc3\xa9\xc3\xa9 + y\n", 5, "('invalid token', ('<string>', 2, 6, '\xc3\xa9\xc3\xa9 + y', None, None))"},
        {"f(1,\n  2)\n", 5, "('invalid token', ('<string>', 2, 4, '  2)', None, None))"},
    };
    for (const Case &c : cases) {
        for (const char *encoding : {static_cast<const char *>(nullptr), "utf-8"}) {
            KvObject *it = make(c.source, false, encoding);
            ASSERT_NE(it, nullptr) << kvtest::pendingMessage();
            auto next = KV_TYPE(it)->tp_iternext;
            for (int i = 0; i < c.tokensBefore; ++i) {
                KvObject *t = next(it);
                ASSERT_NE(t, nullptr) << c.source << ": " << kvtest::pendingMessage();
                Kv_DECREF(t);
            }
            reinterpret_cast<IterView *>(it)->tokenizer->status = 13;
            EXPECT_EQ(next(it), nullptr);
            KvObject *exc = KvErr_GetRaisedException();
            ASSERT_NE(exc, nullptr) << c.source;
            EXPECT_EQ(KV_TYPE(exc), reinterpret_cast<KvTypeObject *>(KvExc_SyntaxError)) << c.source;
            KvObject *args = KvObject_GetAttrString(exc, "args");
            EXPECT_EQ(kvtest::repr(args), c.args) << c.source << (encoding ? " (bytes)" : "");
            Kv_XDECREF(args);
            Kv_DECREF(exc);
            Kv_DECREF(it);
        }
    }
}

}  // namespace
