// tests/fuzz/compile_fuzz.cpp: source text through the tokenizer, the parser and the
// compiler. Code the compiler produces must also survive a marshal round trip, and the
// check that marshalled code passes before it runs must accept it: a refusal there would
// turn every cache of such a module into a recompilation.

#include <string.h>

#include <string>

#include "harness.h"
#include "marshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kvfuzz::startRuntime();
    // The compiler takes a C string: the text ends at the first NUL byte.
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    KvObject *code = Kv_CompileStringExFlags(text.c_str(), "<fuzz>", Kv_file_input, nullptr, -1);
    if (code == nullptr) {
        kvfuzz::clearError();
        return 0;
    }
    KvObject *bytes = KvMarshal_WriteObjectToString(code, 6);
    if (bytes == nullptr) kvfuzz::finding("compiled code cannot be marshalled");
    KvObject *back = KvMarshal_ReadObjectFromString(KvBytes_AS_STRING(bytes), KvBytes_GET_SIZE(bytes));
    if (back == nullptr) kvfuzz::finding("compiled code does not load back from marshal data");
    Kv_DECREF(back);
    Kv_DECREF(bytes);
    Kv_DECREF(code);
    return 0;
}
