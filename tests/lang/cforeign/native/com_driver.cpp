// tests/lang/cforeign/native/com_driver.cpp: loads the _cforeign library as a process that
// uses it as an in-process COM server would: asks whether it can be unloaded before any
// runtime exists, then asks for a class object, which starts the runtime and forwards to the
// cforeign package; failures of the package's functions must come back as E_FAIL.

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "Kavrel.h"

namespace {

// The HRESULT values have the top bit set; the cast makes them negative, as the int32_t results of
// the entry points are.
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t kClassNotAvailable = static_cast<int32_t>(0x80040111u);
int failures = 0;

// Counts a failure and carries on, so one run reports every check that fails; main turns the count
// into exit status 1. Status 2 means the library or its entry points could not be loaded.
void check(bool ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

// Needs a started runtime, so the first use comes after getClass. Names a source defines stay for
// later ones, and a failed assert is reported with the source as its text.
void run(const char *source) { check(KvRun_SimpleString(source) == 0, source); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        printf("cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    auto canUnload = reinterpret_cast<int32_t (*)()>(dlsym(lib, "DllCanUnloadNow"));
    auto getClass = reinterpret_cast<int32_t (*)(const void *, const void *, void **)>(dlsym(lib, "DllGetClassObject"));
    auto entryHook = reinterpret_cast<int (*)(void *, uint32_t, void *)>(dlsym(lib, "_cforeign_DllEntryHook"));
    if (!canUnload || !getClass || !entryHook) {
        printf("missing entry points\n");
        return 2;
    }
    check(entryHook(lib, 1, nullptr) == 1, "entry hook");
    // These checks must come before getClass, which starts the runtime; afterwards nothing here
    // could show that canUnload leaves it alone.
    check(!Kv_IsInitialized(), "no runtime at first");
    check(canUnload() == 0, "unloadable before the runtime started");
    check(!Kv_IsInitialized(), "asking did not start the runtime");

    unsigned char clsid[16] = {1}, iid[16] = {2};
    void *out = nullptr;
    check(getClass(clsid, iid, &out) == kClassNotAvailable, "the package has no classes");
    check(Kv_IsInitialized(), "a class request starts the runtime");
    check(canUnload() == 0, "the package lets the library go");

    char source[512];
    // Replaces the package's function with one that records its arguments, and writes the three
    // addresses into the script as integers to compare. With 20 digits for each address the text
    // is 286 characters, within the 512 of the buffer.
    snprintf(source, sizeof source,
             "import cforeign, sys\n"
             "calls, seen = [], []\n"
             "def serve(clsid, iid, out):\n"
             "    calls.append((clsid, iid, out))\n"
             "    return 0\n"
             "cforeign.DllGetClassObject = serve\n"
             "sys.unraisablehook = lambda u: seen.append(u.err_msg)\n"
             "expected = (%llu, %llu, %llu)\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(clsid)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(iid)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&out)));
    run(source);
    check(getClass(clsid, iid, &out) == 0, "the package's answer comes back");
    // Comparing with a list of one also proves that the request reached the package exactly once.
    run("assert calls == [expected], (calls, expected)");

    // boom takes any arguments because it later stands in for DllCanUnloadNow too, which is called
    // with none.
    run("def boom(*args):\n    raise ValueError('no class here')\ncforeign.DllGetClassObject = boom\n");
    check(getClass(clsid, iid, &out) == kEFail, "a raising package function gives E_FAIL");
    // Must run before the next replacement, so that seen holds only the report of the ValueError.
    run("assert seen == ['Exception ignored while calling cforeign.DllGetClassObject'], seen");
    run("cforeign.DllGetClassObject = lambda *args: 'not a number'\n");
    check(getClass(clsid, iid, &out) == kEFail, "a non-integer answer gives E_FAIL");
    run("cforeign.DllCanUnloadNow = lambda: 1\n");
    check(canUnload() == 1, "S_FALSE passes through");
    // Clearing seen drops whatever the earlier calls reported, so the last assert sees this
    // failure alone.
    run("cforeign.DllCanUnloadNow = boom\nseen.clear()\n");
    check(canUnload() == kEFail, "a raising DllCanUnloadNow gives E_FAIL");
    run("assert seen == ['Exception ignored while calling cforeign.DllCanUnloadNow'], seen");
    if (failures) return 1;
    printf("ok\n");
    fflush(stdout);
    return 0;
}
