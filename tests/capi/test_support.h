// tests/capi/test_support.h: small helpers the native-interface tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "Kavrel.h"

namespace kvtest {

/// Takes the pending exception and renders it as "Type: message" ("<none>" when none).
inline std::string pendingMessage() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    std::string s = std::string(KV_TYPE(exc)->tp_name) + ": ";
    KvObject *str = KvObject_Str(exc);
    s += str ? KvUnicode_AsUTF8(str) : "?";
    Kv_XDECREF(str);
    Kv_DECREF(exc);
    return s;
}

/// Takes the pending exception and renders its repr ("" when none).
inline std::string pendingRepr() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "";
    KvObject *s = KvObject_Repr(exc);
    std::string out = s ? KvUnicode_AsUTF8(s) : "?";
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    return out;
}

/// Inserts each folder at the front of sys.path in turn, so the last one ends up first: false
/// when sys.path is missing or refuses the insertion.
inline bool prependToPath(std::initializer_list<const char *> dirs) {
    KvObject *path = KvSys_GetObject("path");
    if (path == nullptr) return false;
    for (const char *dir : dirs) {
        KvObject *d = KvUnicode_FromString(dir);
        int rc = d ? KvList_Insert(path, 0, d) : -1;
        Kv_XDECREF(d);
        if (rc != 0) return false;
    }
    return true;
}

/// The repr as UTF-8, or "<error: ...>" with the pending exception taken.
inline std::string repr(KvObject *o) {
    if (!o) return "<error: " + pendingMessage() + ">";
    KvObject *r = KvObject_Repr(o);
    if (!r) return "<error: " + pendingMessage() + ">";
    std::string s = KvUnicode_AsUTF8(r);
    Kv_DECREF(r);
    return s;
}

}  // namespace kvtest

namespace kvtest {

/// Shows every warning while alive: the default filters hide some categories, and warnings
/// raised from native code with no Kavrel frame count as coming from module 'sys'.
class ShowAllWarnings {
public:
    ShowAllWarnings() {
        KvRun_SimpleString("import _warnings\n_warnings.filters.insert(0, ('always', None, Warning, None, 0))\n");
    }
    ~ShowAllWarnings() { KvRun_SimpleString("import _warnings\ndel _warnings.filters[0]\n"); }
    ShowAllWarnings(const ShowAllWarnings &) = delete;
    ShowAllWarnings &operator=(const ShowAllWarnings &) = delete;
};

/// The temporary folder: TMPDIR, else /tmp. test_main.cpp points TMPDIR at a folder of the
/// test program's own for the program's whole run, so whatever its tests and the programs
/// they start write there goes with it.
inline std::string tempFolder() {
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

/// NAME in the temporary folder: a template for mkstemp or mkdtemp when it ends in XXXXXX.
inline std::string tempPath(const char *name) { return tempFolder() + "/" + name; }

/// A fresh folder in `parent` (the temporary folder unless given), removed with everything in
/// it at the end by the process that made it (a forked child that ends normally leaves it).
/// Ends the program when no folder can be made, rather than let a test write elsewhere.
class TempDir {
public:
    explicit TempDir(const char *prefix = "kvtest", const std::string &parent = tempFolder()) : owner_(getpid()) {
        std::string templ = parent + (parent.empty() || parent.back() != '/' ? "/" : "") + prefix + "_XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            fprintf(stderr, "no temporary folder in %s: %s\n", parent.c_str(), strerror(errno));
            abort();
        }
        path_ = templ;
    }
    ~TempDir() {
        if (getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const char *name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};

/// Writes `text` to a file made or emptied at `path`, with exactly `mode`: whether it did.
inline bool writeFile(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok && chmod(path.c_str(), mode) == 0;
}

/// Pushes what sys.stderr buffered to the process's standard error, where tests capture it.
inline void flushStderr() {
    KvRun_SimpleString("import sys\nif sys.stderr is not None: sys.stderr.flush()\n");
}

}  // namespace kvtest

#if defined(__SANITIZE_ADDRESS__)
#define KV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_SANITIZED 1
#endif
#endif
#ifndef KV_TEST_SANITIZED
#define KV_TEST_SANITIZED 0
#endif

namespace kvtest {

/// Whether a test may fork while other threads of the process run. Built with
/// AddressSanitizer only when test_main.cpp could hold that runtime's own locks across
/// fork(): without them a child forked while another thread is inside malloc (or starting
/// or ending) waits there for good, whatever the runtime under test does.
bool forkSafeAllocator();
inline constexpr const char *kNotForkSafe = "the sanitizer's allocator is not fork-safe";

/// Called first in a forked child that lives as long as its test needs it: the child ends when
/// the test process does, however long a loaded machine makes the test run. A fixed alarm
/// would end a holder the test still needs, and its next write to it would then kill the test.
inline void endWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);   // the parent ended before the mark was set
}

/// Milliseconds the calling thread has so far waited for a processor, as the host counts them
/// (0 where it does not). A loaded machine adds such waits to any call: a bound on how long a
/// call takes leaves them out, and so holds however busy the machine is.
inline int64_t queuedMs() {
    std::ifstream in("/proc/thread-self/schedstat");
    uint64_t ran = 0, queued = 0;
    return in >> ran >> queued ? static_cast<int64_t>(queued / 1000000) : 0;
}

}  // namespace kvtest

namespace kvtest {

/// The leaf of the shared-memory file that holds a named event's, mutex's or mapping's record:
/// "kvname-", the user, "-" and the name's UTF-16 units in hex.
inline std::string nameFileLeaf(const std::u16string &name) {
    std::string leaf = "kvname-" + std::to_string(geteuid()) + "-";
    static constexpr char kHex[] = "0123456789abcdef";
    for (char16_t u : name)
        for (int shift = 12; shift >= 0; shift -= 4) leaf += kHex[(u >> shift) & 0xF];
    return leaf;
}

}  // namespace kvtest
