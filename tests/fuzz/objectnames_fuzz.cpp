// tests/fuzz/objectnames_fuzz.cpp: arbitrary bytes as an object file that a process maps,
// whose loader names are read when a socket is shared with that process: any file a user's
// process maps reaches the reader. Its headers, dynamic entries and string table may name any
// offset and size; the reader must stay within the file and its own blocks and give back only
// whole names: each ended within the block, no longer than a library's name can be, and the
// libraries asked for by their file names alone.

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "winapi_socket_share.h"

namespace {

/// Checks the names in text[0..size): each ends with a zero byte within the block.
void checkNames(const char *text, size_t size, bool fileNames) {
    if ((text == nullptr) != (size == 0)) kvfuzz::finding("a block that disagrees with its size");
    for (size_t at = 0; at < size;) {
        const void *end = memchr(text + at, '\0', size - at);
        if (!end) kvfuzz::finding("a name not ended within its block");
        size_t length = static_cast<size_t>(static_cast<const char *>(end) - (text + at));
        if (length >= 256) kvfuzz::finding("a name longer than the reader takes");
        if (fileNames && memchr(text + at, '/', length)) kvfuzz::finding("a library asked for by a path");
        at += length + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One file for the whole run, in a folder of its own in the temporary folder, written
    // anew for each input; both go with the run.
    struct InputFile {
        std::string folder, path;
        InputFile() {
            const char *tmp = getenv("TMPDIR");
            folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfuzz-object-XXXXXX";
            if (!mkdtemp(folder.data())) kvfuzz::finding("no folder to write the input to");
            path = folder + "/object";
        }
        ~InputFile() {
            unlink(path.c_str());
            rmdir(folder.c_str());
        }
    };
    static InputFile file;
    const std::string &path = file.path;
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) kvfuzz::finding("the input file cannot be written");
    if (size && fwrite(data, 1, size, out) != size) kvfuzz::finding("the input file cannot be written");
    fclose(out);
    char *known = nullptr, *needed = nullptr;
    size_t knownSize = 0, neededSize = 0;
    kv::win::LoaderNamesOf(path.c_str(), &known, &knownSize, &needed, &neededSize);
    checkNames(known, knownSize, false);
    checkNames(needed, neededSize, true);
    // The file name always comes first.
    const char *base = strrchr(path.c_str(), '/') + 1;
    if (!known || strcmp(known, base) != 0) kvfuzz::finding("the file's own name missing");
    free(known);
    free(needed);
    return 0;
}
