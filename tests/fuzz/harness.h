// tests/fuzz/harness.h: what every fuzz harness shares. Each harness brings one runtime up
// on its first input and keeps it for the whole run; an input may raise any Kavrel
// exception (that is the normal outcome for most inputs), only a crash or a sanitizer
// report is a finding.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>

#include "Kavrel.h"

namespace kvfuzz {

/// Ends the run as a finding: a check the harness makes on top of the sanitizers failed.
[[noreturn]] inline void finding(const char *what) {
    fprintf(stderr, "fuzz finding: %s\n", what);
    if (KvErr_Occurred()) KvErr_Print();
    abort();
}

/// Starts the runtime once, with the source tree's library folder when none is named.
inline void startRuntime() {
    static bool started = false;
    if (started) return;
    started = true;
    setenv("KAVRELHOME", KV_FUZZ_SOURCE_DIR, 0);
    // The C allocator lets the address sanitizer see every block.
    setenv("KAVRELMALLOC", "malloc", 0);
    // Helpers imported from the source tree leave no cache files there.
    setenv("KAVRELDONTWRITEBYTECODE", "1", 0);
    Kv_Initialize();
    // The extension modules the build writes beside the console program, and the helpers
    // the harness scripts keep beside them.
    KvObject *paths = KvSys_GetObject("path");
    for (const char *folder : {KV_FUZZ_MODULE_DIR, KV_FUZZ_DIR}) {
        KvObject *entry = KvUnicode_FromString(folder);
        if (paths == nullptr || entry == nullptr || KvList_Insert(paths, 0, entry) < 0)
            finding("cannot extend sys.path");
        Kv_DECREF(entry);
    }
}

/// Drops the exception an input left behind.
inline void clearError() {
    if (KvErr_Occurred()) KvErr_Clear();
}

/// The run() function of a Kavrel script under tests/fuzz, run once in __main__; a
/// harness hands it each input. Ends the run as a finding when the script fails.
inline KvObject *loadRunFunction(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) finding("cannot open the harness script");
    std::string text;
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
    fclose(f);
    // Scripts may import the helpers kept beside them.
    KvObject *paths = KvSys_GetObject("path");
    KvObject *folder = KvUnicode_FromString(KV_FUZZ_DIR);
    if (paths == nullptr || folder == nullptr || KvList_Insert(paths, 0, folder) < 0)
        finding("cannot put the harness folder on sys.path");
    Kv_DECREF(folder);
    KvObject *main = KvImport_AddModule("__main__");
    KvObject *globals = main ? KvModule_GetDict(main) : nullptr;
    KvObject *r = globals ? KvRun_String(text.c_str(), Kv_file_input, globals, globals) : nullptr;
    if (r == nullptr) finding("the harness script failed");
    Kv_DECREF(r);
    KvObject *run = KvDict_GetItemString(globals, "run");
    if (run == nullptr) finding("the harness script defines no run()");
    Kv_INCREF(run);
    return run;
}

/// Calls run(data) with the input as bytes; any exception but SystemError is a normal
/// outcome, a SystemError is the finding `what`.
inline int feedBytes(KvObject *run, const uint8_t *data, size_t size, const char *what) {
    KvObject *bytes = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Kv_ssize_t>(size));
    if (bytes == nullptr) finding("no memory for the input");
    KvObject *r = KvObject_CallOneArg(run, bytes);
    Kv_DECREF(bytes);
    if (r == nullptr && KvErr_ExceptionMatches(KvExc_SystemError)) finding(what);
    Kv_XDECREF(r);
    clearError();
    return 0;
}

}  // namespace kvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// libFuzzer calls this once before it times any input. Starting the runtime and loading a
// harness script take seconds under the sanitizers on a busy machine, longer than the
// per-input time limit: the empty input runs here so that the first real input does not
// pay for them and get reported as a timeout.
extern "C" __attribute__((used)) inline int LLVMFuzzerInitialize(int *, char ***) {
    static const uint8_t empty[1] = {0};
    LLVMFuzzerTestOneInput(empty, 0);
    return 0;
}
