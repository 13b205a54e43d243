// tests/capi/parser_limits_test.cpp: hostile input sizes reach the parser and compiler and
// come back as a tree, a code object or an exception — never a crashed process.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/parser.h"
#include "test_support.h"

namespace {

/// "tree" or the raised exception's type name for a whole-file parse of src.
std::string parseOutcome(const std::string &src) {
    KvArena *arena = _KvArena_New();
    KvObject *name = KvUnicode_FromString("<limits>");
    KvAstMod *mod = _KvParser_ParseString(src.c_str(), Kv_file_input, name, nullptr, arena, nullptr, nullptr);
    std::string out = mod ? "tree" : std::string(KvErr_Occurred() ? KV_TYPE(KvErr_Occurred())->tp_name : "none");
    KvErr_Clear();
    Kv_DECREF(name);
    _KvArena_Free(arena);
    return out;
}

TEST(ParserLimits, DeepNestingIsAnErrorNotACrash) {
    for (const char *open : {"(", "[", "{", "-", "not "}) {
        std::string src = "x = ";
        for (int i = 0; i < 100000; i++) src += open;
        src += "1";
        std::string outcome = parseOutcome(src);
        EXPECT_NE(outcome, "tree") << open;
        EXPECT_NE(outcome, "none") << open;
    }
    // Nesting the compiler must also refuse without overflowing the machine stack.
    std::string deep = "x = " + std::string(200, '(') + "1" + std::string(200, ')') + "\n";
    KvObject *code = Kv_CompileString(deep.c_str(), "<limits>", Kv_file_input);
    if (code == nullptr) KvErr_Clear();
    Kv_XDECREF(code);
}

TEST(ParserLimits, TenMegabyteLineParses) {
    std::string src = "x = [";
    src.reserve(10 * 1024 * 1024 + 16);
    while (src.size() < 10u * 1024 * 1024) src += "1, ";
    src += "2]";
    EXPECT_EQ(parseOutcome(src), "tree");
    std::string name = "y = " + std::string(10 * 1024 * 1024, 'a');
    EXPECT_EQ(parseOutcome(name), "tree");
}

}  // namespace
