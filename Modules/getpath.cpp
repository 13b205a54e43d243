// Modules/getpath.cpp: the path calculation. It finds the installation (prefix, executable,
// standard library, module search path) from the configuration, a few environment values
// and the places of the executable and of the core library, and writes the results into
// the configuration. The calculation works on a dict of inputs ("config" plus the values
// named below) so that an embedding program and the tests can run it on made-up inputs;
// the same file-system helpers are also installed as native functions into such a dict.
//
// Host conventions: components are separated by "/" (the host's only separator), PATH is
// split at ":", while the search-path texts of the runtime (KAVRELPATH, Kv_SetPath, the
// calculated path) keep ";" as their delimiter.

#include "internal/loaded_object.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/initconfig.h"
#include "internal/pathconfig.h"
#include "internal/state.h"

namespace kv {
namespace getpath {
namespace {

constexpr KvStatus ok() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
constexpr KvStatus fail(const char *message) noexcept { return KvStatus{1, nullptr, message, 0}; }

constexpr const char kBuildDirTxt[] = "kvbuilddir.txt";
constexpr const char kStdlibSubdir[] = "Lib";
constexpr const char *const kStdlibLandmarks[] = {"Lib/os.kv", "Lib/os.kvc"};
constexpr const char kVenvLandmark[] = "kvvenv.cfg";
constexpr const char kZipLandmark[] = "kavrel316.zip";
constexpr const char kVpath[] = "../..";
constexpr const char kDefaultPlatlib[] = "DLLs";
constexpr size_t kMaxReadBytes = 32768;

// A text that may be absent (None) as opposed to empty.
struct Text {
    bool set = false;
    std::string v;
    Text() = default;
    Text(const std::string &s) : set(true), v(s) {}
    explicit operator bool() const { return set && !v.empty(); }
};

// ---- path helpers (lexical, host separator) ----

// Path texts given to the program in the platform's own notation ("C:\dir", "dir\sub",
// ';'-separated lists) name the host file system mounted as drive C:, so each piece is
// turned into the host notation the calculation works in. Host paths pass unchanged.
std::string hostForm(const std::string &text) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(';', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.size() >= 3 && (piece[0] == 'C' || piece[0] == 'c') && piece[1] == ':' &&
            (piece[2] == '\\' || piece[2] == '/'))
            piece.erase(0, 2);
        for (char &ch : piece)
            if (ch == '\\') ch = '/';
        out += piece;
        if (end == std::string::npos) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

bool isAbs(const std::string &p) { return !p.empty() && p[0] == '/'; }

// The results name host paths the way the platform does (the host file system is drive C:),
// like os.getcwd() and the module paths the import system reports.
std::string platformForm(const std::string &host) {
    std::string out = isAbs(host) ? "C:" + host : host;
    for (char &c : out)
        if (c == '/') c = '\\';
    return out;
}

// Collapses "//", "." and ".." lexically; an absolute path never climbs above the root.
std::string normalise(const std::string &p) {
    if (p.empty()) return p;
    bool abs = isAbs(p);
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!abs)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = abs ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string currentFolder() {
    size_t size = 256;
    for (;;) {
        std::string buf(size, '\0');
        if (::getcwd(buf.data(), size)) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE || size > (1u << 20)) return std::string();
        size *= 2;
    }
}

std::string absPath(const std::string &p) {
    if (isAbs(p)) return normalise(p);
    std::string cwd = currentFolder();
    return normalise(p.empty() ? cwd : cwd + "/" + p);
}

std::string baseName(const std::string &p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string dirName(const std::string &p) {
    size_t s = p.rfind('/');
    if (s == std::string::npos) return std::string();
    if (s == 0) return p.size() > 1 ? "/" : std::string();   // the root's folder is nothing
    return p.substr(0, s);
}

std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &c : parts) {
        if (c.empty()) continue;
        if (isAbs(c) || out.empty())
            out = c;
        else
            out += (out.back() == '/' ? "" : "/") + c;
    }
    return out.empty() ? out : normalise(out);
}
std::string join(const std::string &a, const std::string &b) { return join(std::vector<std::string>{a, b}); }

bool statOk(const std::string &p, struct stat *st) { return !p.empty() && ::stat(p.c_str(), st) == 0; }
bool isDir(const std::string &p) {
    struct stat st;
    return statOk(p, &st) && S_ISDIR(st.st_mode);
}
bool isFile(const std::string &p) {
    struct stat st;
    return statOk(p, &st) && !S_ISDIR(st.st_mode);
}
// An executable file: on this host the execute permission, not a suffix, marks it.
bool isXFile(const std::string &p) { return isFile(p) && ::access(p.c_str(), X_OK) == 0; }

bool hasSuffixNoCase(const std::string &p, const std::string &suffix) {
    if (suffix.size() > p.size()) return false;
    for (size_t i = 0; i < suffix.size(); i++) {
        char a = p[p.size() - suffix.size() + i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

// Resolved name of an existing file; errno set and false when it cannot be resolved.
bool realPath(const std::string &p, std::string *out) {
    char *r = ::realpath(p.c_str(), nullptr);
    if (!r) return false;
    *out = r;
    std::free(r);
    return true;
}

std::string strip(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n' || s[a] == '\f' || s[a] == '\v')) a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n' ||
                     s[b - 1] == '\f' || s[b - 1] == '\v'))
        b--;
    return s.substr(a, b - a);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        size_t j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

enum class ReadResult { Ok, Missing, TooLarge };

// Lines of a small file, without their line ends. Files of 32 KiB or more are refused:
// start-up reads only tiny configuration files.
ReadResult readLines(const std::string &p, std::vector<std::string> *lines, int *err) {
    lines->clear();
    FILE *f = p.empty() ? nullptr : std::fopen(p.c_str(), "rb");
    if (!f) {
        *err = errno;
        return ReadResult::Missing;
    }
    // Read in small steps: a buffer of the largest size, cleared first, would touch pages
    // that a file of a few lines never needs.
    std::string data;
    char chunk[4096];
    while (data.size() < kMaxReadBytes) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n == 0) break;
        data.append(chunk, n);
    }
    std::fclose(f);
    if (data.size() >= kMaxReadBytes) return ReadResult::TooLarge;
    size_t i = 0;
    while (i < data.size()) {
        size_t j = data.find('\n', i);
        std::string line = data.substr(i, j == std::string::npos ? std::string::npos : j - i);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (j == std::string::npos) {
            if (!line.empty()) lines->push_back(line);
            break;
        }
        lines->push_back(line);
        i = j + 1;
    }
    return ReadResult::Ok;
}

Text searchUp(const std::string &start, const std::vector<std::string> &landmarks) {
    std::string dir = start;
    while (!dir.empty()) {
        for (const std::string &l : landmarks)
            if (isFile(join(dir, l))) return Text(dir);
        std::string up = dirName(dir);
        if (up == dir) break;
        dir = up;
    }
    return Text();
}

// ---- conversions between the dict and C++ texts ----

// Host text of a str. Code units U+DC80..U+DCFF stand for bytes of the command line or the
// environment that were not UTF-8; they become those bytes again, so such arguments and
// names never stop the calculation. Any other lone surrogate keeps its three-byte form.
bool hostText(KvObject *s, std::string *out) {
    KvObject *b = _KvUnicode_AsUTF8String(s, "surrogateescape");
    if (!b) {
        KvErr_Clear();
        b = _KvUnicode_AsUTF8String(s, "surrogatepass");
    }
    if (!b) return false;
    out->assign(KvBytes_AS_STRING(b), static_cast<size_t>(KvBytes_GET_SIZE(b)));
    Kv_DECREF(b);
    return true;
}

KvObject *strFromUtf8(const std::string &s) {
    return KvUnicode_DecodeUTF8(s.data(), static_cast<Kv_ssize_t>(s.size()), "surrogateescape");
}

// None or missing -> unset; a str -> its text. -1 with an error for other types.
int readText(KvObject *dict, const char *key, Text *out) {
    *out = Text();
    KvObject *v = KvDict_GetItemString(dict, key);
    if (!v || v == Kv_None) return 0;
    if (!KvUnicode_Check(v)) {
        KvErr_Format(KvExc_TypeError, "getpath: %s must be str or None", key);
        return -1;
    }
    std::string text;
    if (!hostText(v, &text)) return -1;
    *out = Text(text);
    return 0;
}

long readInt(KvObject *dict, const char *key, long dflt) {
    KvObject *v = KvDict_GetItemString(dict, key);
    if (!v || v == Kv_None || !KvLong_Check(v)) return dflt;
    long r = KvLong_AsLong(v);
    if (r == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return dflt;
    }
    return r;
}

int readList(KvObject *dict, const char *key, std::vector<std::string> *out) {
    out->clear();
    KvObject *v = KvDict_GetItemString(dict, key);
    if (!v || v == Kv_None) return 0;
    // The configuration gives text lists as tuples; a list is accepted as well.
    bool isList = KvList_Check(v);
    if (!isList && !KvTuple_Check(v)) return 0;
    Kv_ssize_t n = isList ? KvList_GET_SIZE(v) : KvTuple_GET_SIZE(v);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *item = isList ? KvList_GET_ITEM(v, i) : KvTuple_GET_ITEM(v, i);
        if (!KvUnicode_Check(item)) continue;
        std::string text;
        if (!hostText(item, &text)) return -1;
        out->push_back(text);
    }
    return 0;
}

int writeText(KvObject *dict, const char *key, const Text &t, bool emptyWhenUnset = false) {
    KvObject *v = t.set ? strFromUtf8(t.v) : (emptyWhenUnset ? strFromUtf8("") : Kv_NewRef(Kv_None));
    if (!v) return -1;
    int rc = KvDict_SetItemString(dict, key, v);
    Kv_DECREF(v);
    return rc;
}

int writeInt(KvObject *dict, const char *key, long value) {
    KvObject *v = KvLong_FromLong(value);
    if (!v) return -1;
    int rc = KvDict_SetItemString(dict, key, v);
    Kv_DECREF(v);
    return rc;
}

int writeList(KvObject *dict, const char *key, const std::vector<std::string> &items) {
    KvObject *list = KvList_New(0);
    if (!list) return -1;
    for (const std::string &s : items) {
        KvObject *v = strFromUtf8(s);
        if (!v || KvList_Append(list, v) < 0) {
            Kv_XDECREF(v);
            Kv_DECREF(list);
            return -1;
        }
        Kv_DECREF(v);
    }
    int rc = KvDict_SetItemString(dict, key, list);
    Kv_DECREF(list);
    return rc;
}

// ---- the calculation ----

struct Calc {
    KvObject *globals;
    KvObject *config;
    bool warnings = true;

    void warn(const std::string &msg) const {
        if (!warnings) return;
        std::fprintf(stderr, "%s\n", msg.c_str());
    }

    int run();
};

int Calc::run() {
    Text programName, home, executable, baseExecutable, prefix, execPrefix, basePrefix, baseExecPrefix,
        kavrelpathEnv, stdlibDir, platlibdirCfg;
    Text envPath, envHome, envExecutable, envLauncher, realExecutable, library, kvSetpath;
    struct {
        const char *key;
        Text *slot;
    } const configTexts[] = {{"program_name", &programName},     {"home", &home},
                             {"executable", &executable},         {"base_executable", &baseExecutable},
                             {"prefix", &prefix},                 {"exec_prefix", &execPrefix},
                             {"base_prefix", &basePrefix},        {"base_exec_prefix", &baseExecPrefix},
                             {"kavrelpath_env", &kavrelpathEnv},  {"stdlib_dir", &stdlibDir},
                             {"platlibdir", &platlibdirCfg}};
    for (const auto &c : configTexts)
        if (readText(config, c.key, c.slot) < 0) return -1;
    for (Text *t : {&home, &executable, &baseExecutable, &prefix, &execPrefix, &basePrefix, &baseExecPrefix,
                    &kavrelpathEnv, &stdlibDir})
        if (t->set) t->v = hostForm(t->v);
    struct {
        const char *key;
        Text *slot;
    } const inputs[] = {{"ENV_PATH", &envPath},
                        {"ENV_KAVRELHOME", &envHome},
                        {"ENV_KAVRELEXECUTABLE", &envExecutable},
                        {"ENV___KVVENV_LAUNCHER__", &envLauncher},
                        {"real_executable", &realExecutable},
                        {"library", &library},
                        {"kv_setpath", &kvSetpath}};
    for (const auto &c : inputs)
        if (readText(globals, c.key, c.slot) < 0) return -1;
    for (Text *t : {&envHome, &envExecutable, &envLauncher, &realExecutable, &library, &kvSetpath})
        if (t->set) t->v = hostForm(t->v);
    long useEnvironment = readInt(config, "use_environment", 1);
    long searchPathsSet = readInt(config, "module_search_paths_set", 0);
    long isBuild = readInt(config, "_is_kavrel_build", 0);
    std::vector<std::string> configSearchPaths, origArgv;
    if (readList(config, "module_search_paths", &configSearchPaths) < 0) return -1;
    for (std::string &p : configSearchPaths) p = hostForm(p);
    if (readList(config, "orig_argv", &origArgv) < 0) return -1;
    const bool stdlibSetByConfig = stdlibDir.set && !stdlibDir.v.empty();

    std::string platlibdir = platlibdirCfg ? platlibdirCfg.v : kDefaultPlatlib;
    std::vector<std::string> stdlibLandmarks(std::begin(kStdlibLandmarks), std::end(kStdlibLandmarks));

    // 1. Program name.
    if (!programName) programName = Text(!origArgv.empty() && !origArgv[0].empty() ? origArgv[0] : "kavrel");
    if (!hasSuffixNoCase(programName.v, ".exe") && isXFile(programName.v + ".exe")) programName.v += ".exe";

    // 2. Executable.
    Text executableDir, realExecutableDir;
    if (kvSetpath && !executable) executable = realExecutable;
    if (!executable && programName.v.find('/') != std::string::npos) executable = Text(absPath(programName.v));
    if (!executable) executable = realExecutable;
    if (!executable && envPath) {
        for (const std::string &dir : split(envPath.v, ':')) {
            if (dir.empty()) continue;
            std::string candidate = join(dir, programName.v);
            if (isXFile(candidate)) {
                executable = Text(absPath(candidate));
                break;
            }
        }
    }
    if (!executable) {
        executable = Text(std::string());
        executableDir = realExecutableDir = Text(absPath("."));
    }

    // 3. Launchers name the executable the program should report.
    if (envExecutable || envLauncher) {
        baseExecutable = realExecutable ? realExecutable : executable;
        if (!realExecutable) realExecutable = baseExecutable;
        executable = envExecutable ? envExecutable : envLauncher;
        executableDir = Text(dirName(executable.v));
    }

    // 4. Home.
    bool homeWasSet = static_cast<bool>(home);
    if (!homeWasSet && useEnvironment == 1 && envHome && !kvSetpath) home = envHome;

    // 5. Virtual environment.
    Text venvPrefix;
    if (!kvSetpath) {
        std::string exeDir = executableDir ? executableDir.v : dirName(executable.v);
        std::vector<std::string> lines;
        int err = 0;
        std::string venvDir = dirName(exeDir);
        ReadResult r = readLines(join(venvDir, kVenvLandmark), &lines, &err);
        if (r != ReadResult::Ok) {
            venvDir = exeDir;
            r = readLines(join(venvDir, kVenvLandmark), &lines, &err);
        }
        if (r == ReadResult::Ok) {
            venvPrefix = Text(venvDir);
            for (const std::string &line : lines) {
                size_t eq = line.find('=');
                if (eq == std::string::npos) continue;
                std::string key = strip(line.substr(0, eq));
                for (char &ch : key)
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
                if (key != "home") continue;
                if (!home) {
                    std::string value = strip(line.substr(eq + 1));
                    executableDir = realExecutableDir = Text(value);
                    if (!baseExecutable) {
                        std::string resolved;
                        if (realPath(executable.v, &resolved) && resolved != executable.v)
                            baseExecutable = Text(resolved);
                        else
                            baseExecutable = Text(join(value, baseName(executable.v)));
                    }
                    if (isFile(baseExecutable.v)) {
                        std::string d = dirName(baseExecutable.v);
                        std::vector<std::string> marks = stdlibLandmarks;
                        marks.insert(marks.begin(), kZipLandmark);
                        if (isFile(join(d, kBuildDirTxt)) || searchUp(d, marks))
                            executableDir = realExecutableDir = Text(d);
                    }
                }
                break;
            }
        }
    }

    // 6. Base and real executables.
    if (!baseExecutable) baseExecutable = executable ? executable : (realExecutable ? realExecutable : Text(""));
    if (!realExecutable) realExecutable = baseExecutable;
    if (realExecutable) {
        std::string resolved;
        if (realPath(realExecutable.v, &resolved))
            realExecutable = Text(resolved);
        else if (isFile(realExecutable.v))
            warn("Failed to find real location of " + realExecutable.v);
    }
    if (!executableDir) executableDir = Text(dirName(realExecutable.v));
    if (!realExecutableDir) realExecutableDir = Text(dirName(realExecutable.v));

    // 7. A "._pth" file next to the library or an executable isolates the process.
    std::vector<std::string> pthLines;
    Text pthDir;
    std::vector<std::string> searchPath;
    bool searchPathFinal = false;
    if (!kvSetpath && !homeWasSet) {
        for (const Text *t : {&library, &executable, &realExecutable}) {
            if (!*t) continue;
            std::string name = t->v;
            for (const char *ext : {".exe", ".dll", ".so"}) {
                if (hasSuffixNoCase(name, ext)) {
                    name.resize(name.size() - std::strlen(ext));
                    break;
                }
            }
            int err = 0;
            ReadResult r = readLines(name + "._pth", &pthLines, &err);
            if (r == ReadResult::TooLarge) {
                KvErr_SetString(KvExc_MemoryError, "cannot read file larger than 32KB during initialization");
                return -1;
            }
            if (r == ReadResult::Ok) {
                pthDir = Text(dirName(name + "._pth"));
                break;
            }
        }
        if (pthDir.set) {
            useEnvironment = 0;
            home = pthDir;
            searchPath.clear();
        }
    }

    // 8. A build tree is marked by kvbuilddir.txt next to the real executable.
    Text platstdlibDir, buildPrefix;
    if ((!homeWasSet && realExecutableDir && !kvSetpath) || isBuild > 0) {
        std::vector<std::string> lines;
        int err = 0;
        if (realExecutableDir &&
            readLines(join(realExecutableDir.v, kBuildDirTxt), &lines, &err) == ReadResult::Ok) {
            platstdlibDir = Text(lines.empty() ? realExecutableDir.v : join(realExecutableDir.v, strip(lines[0])));
            buildPrefix = Text(join(platstdlibDir.v, kVpath));
        }
    }
    if (buildPrefix) {
        if (!stdlibSetByConfig) stdlibDir = Text(join(buildPrefix.v, kStdlibSubdir));
        if (!prefix) prefix = buildPrefix;
        if (!execPrefix) execPrefix = buildPrefix;
        isBuild = 1;
    }

    if (kvSetpath) {
        // 9. An explicit search path: no prefixes are looked for.
        prefix = execPrefix = Text(std::string());
    } else {
        // 10. Home.
        if (home) {
            size_t semi = home.v.find(';');
            if (semi == std::string::npos) {
                prefix = execPrefix = home;
            } else {
                prefix = Text(home.v.substr(0, semi));
                execPrefix = Text(home.v.substr(semi + 1));
            }
            if (!stdlibSetByConfig) stdlibDir = Text();
        }
        // 11. Beside the library.
        if (library && !prefix) {
            std::string libDir = dirName(library.v);
            if (isFile(join(libDir, kZipLandmark))) {
                prefix = Text(libDir);
            } else {
                for (const std::string &l : stdlibLandmarks) {
                    if (isFile(join(libDir, l))) {
                        prefix = Text(libDir);
                        if (!stdlibSetByConfig) stdlibDir = Text(join(libDir, kStdlibSubdir));
                        break;
                    }
                }
            }
        }
        // 12. Beside the executable, as a zipped library.
        if (executableDir && !prefix && isFile(join(executableDir.v, kZipLandmark))) {
            prefix = executableDir;
            if (!stdlibSetByConfig) {
                stdlibDir = Text(join(prefix.v, kStdlibSubdir));
                if (!isDir(stdlibDir.v)) stdlibDir = Text();
            }
        }
        // 13. In the executable's folder or above it.
        if (executableDir && !prefix) {
            prefix = searchUp(executableDir.v, stdlibLandmarks);
            if (prefix && !stdlibDir) stdlibDir = Text(join(prefix.v, kStdlibSubdir));
        }
        // 14. Nothing found.
        if (!prefix) {
            prefix = Text(absPath(""));
            warn("Could not find platform independent libraries " + prefix.v);
        }
        // 15. Exec prefix and the platform library folder.
        if (!execPrefix) execPrefix = prefix;
        if (!isDir(join(execPrefix.v, platlibdir)) && !platstdlibDir) platstdlibDir = execPrefix;
        if (!prefix || !execPrefix) {
            std::string hint = prefix.v;
            if (!execPrefix.v.empty() && execPrefix.v != prefix.v) hint += ":" + execPrefix.v;
            warn("Consider setting $KAVRELHOME to " + hint);
        }
    }

    // 16. A virtual environment reports its own folder as prefix.
    if (venvPrefix) {
        if (!basePrefix) basePrefix = prefix;
        if (!baseExecPrefix) baseExecPrefix = execPrefix;
        prefix = execPrefix = venvPrefix;
    }
    if (!basePrefix) basePrefix = prefix;
    if (!baseExecPrefix) baseExecPrefix = execPrefix;

    // 17. Module search path.
    Text stdlibZip;
    if (kvSetpath) {
        searchPath = split(kvSetpath.v, ';');
        searchPathFinal = true;
    } else if (searchPathsSet > 0) {
        searchPath = configSearchPaths;
        searchPathFinal = true;
    } else {
        searchPath.clear();
        if (useEnvironment == 1 && kavrelpathEnv) {
            for (const std::string &p : split(kavrelpathEnv.v, ';'))
                if (!p.empty()) searchPath.push_back(absPath(p));
        }
        std::string zipBase = library ? dirName(library.v) : executableDir.v;
        stdlibZip = Text(join(zipBase, kZipLandmark));
        searchPath.push_back(stdlibZip.v);
        if (!stdlibDir) stdlibDir = Text(join(basePrefix.v, kStdlibSubdir));
        if (!platstdlibDir) platstdlibDir = Text(join(baseExecPrefix.v, kDefaultPlatlib));
        searchPath.push_back(platstdlibDir.v);
        searchPath.push_back(stdlibDir.v);
        bool present = false;
        for (const std::string &p : searchPath) present = present || p == executableDir.v;
        if (executableDir && !present) searchPath.push_back(executableDir.v);
    }

    // 18. Warnings about a missing standard library.
    if (!kvSetpath && !searchPathFinal && !pthDir.set) {
        std::string hint = home ? "The Kavrel 'home' directory was set to '" + home.v + "', is this correct?"
                                : "sys.prefix is set to " + prefix.v + ", is this correct?";
        if (!isFile(stdlibZip.v) && !isDir(stdlibDir.v)) {
            warn("WARN: Could not find the standard library directory! " + hint);
        } else if (platstdlibDir && !isDir(platstdlibDir.v)) {
            if (!home) hint = "sys.exec_prefix is set to " + execPrefix.v + ", is this correct?";
            warn("WARN: Could not find the platform standard library directory! " + hint);
        }
    }

    // 19. The "._pth" file lists the whole search path.
    if (pthDir.set) {
        if (writeInt(config, "isolated", 1) < 0 || writeInt(config, "use_environment", 0) < 0 ||
            writeInt(config, "site_import", 0) < 0 || writeInt(config, "user_site_directory", 0) < 0 ||
            writeInt(config, "safe_path", 1) < 0)
            return -1;
        searchPath.clear();
        for (const std::string &raw : pthLines) {
            std::string line = raw;
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            line = strip(line);
            if (line.empty()) continue;
            if (line == "import site") {
                if (writeInt(config, "site_import", 1) < 0) return -1;
            } else if (line.rfind("import ", 0) == 0) {
                warn("unsupported 'import' line in ._pth file");
            } else {
                searchPath.push_back(join(pthDir.v, line));
            }
        }
        searchPathFinal = true;
    }

    // 20. Results, in the platform's notation.
    for (std::string &p : searchPath) p = platformForm(p);
    for (Text *t : {&home, &executable, &baseExecutable, &prefix, &execPrefix, &basePrefix, &baseExecPrefix,
                    &stdlibDir, &platstdlibDir})
        if (t->set) t->v = platformForm(t->v);
    if (writeList(config, "module_search_paths", searchPath) < 0 ||
        writeInt(config, "module_search_paths_set", 1) < 0 || writeInt(config, "_is_kavrel_build", isBuild) < 0)
        return -1;
    struct {
        const char *key;
        const Text *value;
        bool emptyWhenUnset;
    } const results[] = {{"program_name", &programName, false},   {"home", &home, false},
                         {"executable", &executable, false},      {"base_executable", &baseExecutable, false},
                         {"prefix", &prefix, false},              {"exec_prefix", &execPrefix, false},
                         {"base_prefix", &basePrefix, false},     {"base_exec_prefix", &baseExecPrefix, false},
                         {"stdlib_dir", &stdlibDir, true}};
    for (const auto &r : results)
        if (writeText(config, r.key, *r.value, r.emptyWhenUnset) < 0) return -1;
    if (writeText(config, "platlibdir", Text(platlibdir)) < 0) return -1;
    if (writeText(globals, "platstdlib_dir", platstdlibDir, true) < 0) return -1;
    return 0;
}

// ---- native functions ----

// The str argument `i` as UTF-8, or null with the conversion error raised.
const char *pathArg(const char *fname, KvObject *const *args, Kv_ssize_t i, Kv_ssize_t nargs) {
    KvObject *a = args[i];
    if (!KvUnicode_Check(a)) {
        char which[32];
        if (nargs > 1)
            std::snprintf(which, sizeof which, "argument %zd", static_cast<size_t>(i + 1));
        else
            std::snprintf(which, sizeof which, "argument");
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, which, "str",
                     a == Kv_None ? "None" : KV_TYPE(a)->tp_name);
        return nullptr;
    }
    return KvUnicode_AsUTF8(a);
}

bool checkCount(const char *fname, Kv_ssize_t nargs, Kv_ssize_t want) {
    if (nargs == want) return true;
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", fname, "", want,
                 want == 1 ? "" : "s", nargs);
    return false;
}

KvObject *boolResult(bool b) { return Kv_NewRef(b ? Kv_True : Kv_False); }

#define KV_GETPATH_ONE(fname)                                        \
    if (!checkCount(fname "()", nargs, 1)) return nullptr;           \
    const char *p = pathArg(fname, args, 0, nargs);                  \
    if (!p) return nullptr;

KvObject *gpAbspath(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("abspath")
    std::string r = absPath(p);
    if (r.empty()) {
        KvErr_SetString(KvExc_OSError, "failed to make path absolute");
        return nullptr;
    }
    return strFromUtf8(r);
}
KvObject *gpBasename(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("basename")
    return strFromUtf8(baseName(p));
}
KvObject *gpDirname(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("dirname")
    return strFromUtf8(dirName(p));
}
KvObject *gpIsabs(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("isabs")
    return boolResult(isAbs(p));
}
KvObject *gpIsdir(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("isdir")
    return boolResult(isDir(p));
}
KvObject *gpIsfile(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("isfile")
    return boolResult(isFile(p));
}
KvObject *gpIsxfile(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("isxfile")
    return boolResult(isXFile(p));
}
KvObject *gpHassuffix(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!checkCount("hassuffix", nargs, 2)) return nullptr;
    const char *p = pathArg("hassuffix", args, 0, nargs);
    if (!p) return nullptr;
    const char *s = pathArg("hassuffix", args, 1, nargs);
    if (!s) return nullptr;
    return boolResult(hasSuffixNoCase(p, s));
}
KvObject *gpJoinpath(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    std::vector<std::string> parts;
    for (Kv_ssize_t i = 0; i < nargs; i++) {
        if (args[i] == Kv_None) continue;
        if (!KvUnicode_Check(args[i])) {
            KvErr_SetString(KvExc_TypeError, "all arguments to joinpath() must be str or None");
            return nullptr;
        }
        std::string text;
        if (!hostText(args[i], &text)) return nullptr;
        parts.push_back(text);
    }
    return strFromUtf8(join(parts));
}
KvObject *gpReadlines(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("readlines")
    std::vector<std::string> lines;
    int err = 0;
    ReadResult r = readLines(p, &lines, &err);
    if (r == ReadResult::TooLarge) {
        KvErr_SetString(KvExc_MemoryError, "cannot read file larger than 32KB during initialization");
        return nullptr;
    }
    if (r == ReadResult::Missing) {
        errno = err;
        return KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, args[0]);
    }
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    for (const std::string &l : lines) {
        KvObject *s = KvUnicode_DecodeUTF8(l.data(), static_cast<Kv_ssize_t>(l.size()), "replace");
        if (!s || KvList_Append(list, s) < 0) {
            Kv_XDECREF(s);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(s);
    }
    return list;
}
KvObject *gpRealpath(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("realpath")
    Kv_ssize_t len = 0;
    (void)KvUnicode_AsUTF8AndSize(args[0], &len);
    if (std::strlen(p) != static_cast<size_t>(len)) {
        KvErr_SetString(KvExc_ValueError, "path contains embedded nulls");
        return nullptr;
    }
    std::string r;
    if (!realPath(p, &r)) return KvErr_SetFromErrnoWithFilenameObject(KvExc_OSError, args[0]);
    if (r == p) return Kv_NewRef(args[0]);
    return strFromUtf8(r);
}
KvObject *gpWarn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    KV_GETPATH_ONE("warn")
    std::fprintf(stderr, "%s\n", p);
    return Kv_NewRef(Kv_None);
}
KvObject *gpWarnIgnored(KvObject *, KvObject *const *, Kv_ssize_t) { return Kv_NewRef(Kv_None); }

KvMethodEntry kNatives[] = {
    {"abspath", KV_CFUNC(gpAbspath), METH_VECTOR, "abspath($module, path, /)\n--\n\nReturn the absolute path."},
    {"basename", KV_CFUNC(gpBasename), METH_VECTOR,
     "basename($module, path, /)\n--\n\nReturn the last component of the path."},
    {"dirname", KV_CFUNC(gpDirname), METH_VECTOR,
     "dirname($module, path, /)\n--\n\nReturn the path without its last component."},
    {"hassuffix", KV_CFUNC(gpHassuffix), METH_VECTOR,
     "hassuffix($module, path, suffix, /)\n--\n\nReturn True if the path ends with the suffix, ignoring the case."},
    {"isabs", KV_CFUNC(gpIsabs), METH_VECTOR, "isabs($module, path, /)\n--\n\nReturn True if the path is absolute."},
    {"isdir", KV_CFUNC(gpIsdir), METH_VECTOR, "isdir($module, path, /)\n--\n\nReturn True if the path is a folder."},
    {"isfile", KV_CFUNC(gpIsfile), METH_VECTOR, "isfile($module, path, /)\n--\n\nReturn True if the path is a file."},
    {"isxfile", KV_CFUNC(gpIsxfile), METH_VECTOR,
     "isxfile($module, path, /)\n--\n\nReturn True if the path is an executable file."},
    {"joinpath", KV_CFUNC(gpJoinpath), METH_VECTOR, "joinpath($module, /, *args)\n--\n\nJoin the path components."},
    {"readlines", KV_CFUNC(gpReadlines), METH_VECTOR,
     "readlines($module, path, /)\n--\n\nReturn the lines of a small file."},
    {"realpath", KV_CFUNC(gpRealpath), METH_VECTOR, "realpath($module, path, /)\n--\n\nResolve a symlinked file."},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry kWarn = {"warn", KV_CFUNC(gpWarn), METH_VECTOR, "warn($module, message, /)\n--\n\nPrint a warning."};
KvMethodEntry kWarnIgnored = {"warn", KV_CFUNC(gpWarnIgnored), METH_VECTOR,
                              "warn($module, message, /)\n--\n\nIgnore a warning."};

int setItem(KvObject *dict, const char *key, KvObject *value) {
    if (!value) return -1;
    int rc = KvDict_SetItemString(dict, key, value);
    Kv_DECREF(value);
    return rc;
}

// The text of an environment variable as str, None when unset.
KvObject *envValue(const char *name) {
    const char *v = std::getenv(name);
    if (!v || !*v) return Kv_NewRef(Kv_None);
    KvObject *s = KvUnicode_DecodeUTF8(v, static_cast<Kv_ssize_t>(std::strlen(v)), nullptr);
    if (!s) {
        KvErr_Clear();
        return Kv_NewRef(Kv_None);
    }
    return s;
}

KvObject *textOrNone(const std::string &s) { return s.empty() ? Kv_NewRef(Kv_None) : strFromUtf8(s); }

std::string processExecutable() {
    size_t size = 256;
    for (;;) {
        std::string buf(size, '\0');
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), size);
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < size) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (size > (1u << 20)) return std::string();
        size *= 2;
    }
}

std::string libraryPath() {
    const char *path = nullptr;
    void *base = nullptr;
    if (kv::loadedObjectOf(reinterpret_cast<void *>(&_KvPathConfig_Calculate), &path, &base)) {
        std::string r;
        if (realPath(path, &r)) return r;
        return path;
    }
    return std::string();
}

// Fills the globals of one calculation in the order of the inputs table.
int prepareInputs(KvObject *g, const KvConfig *config) {
    // The registry is optional input: without the module the calculation goes on.
    KvObject *winreg = KvImport_ImportModule("winreg");
    if (!winreg) KvErr_Clear();
    if (setItem(g, "winreg", winreg ? winreg : Kv_NewRef(Kv_None)) < 0) return -1;
    if (setItem(g, "os_name", KvUnicode_FromString("nt")) < 0 || setItem(g, "WITH_NEXT_FRAMEWORK", KvLong_FromLong(0)) < 0 ||
        setItem(g, "PREFIX", Kv_NewRef(Kv_None)) < 0 || setItem(g, "EXEC_PREFIX", Kv_NewRef(Kv_None)) < 0 ||
        setItem(g, "KAVRELPATH", Kv_NewRef(Kv_None)) < 0 || setItem(g, "VPATH", KvUnicode_FromString(kVpath)) < 0 ||
        setItem(g, "PLATLIBDIR", KvUnicode_FromString(kDefaultPlatlib)) < 0 ||
        setItem(g, "KVDEBUGEXT", Kv_NewRef(Kv_None)) < 0 || setItem(g, "VERSION_MAJOR", KvLong_FromLong(3)) < 0 ||
        setItem(g, "VERSION_MINOR", KvLong_FromLong(16)) < 0 || setItem(g, "KVWINVER", KvUnicode_FromString("3.16")) < 0 ||
        setItem(g, "EXE_SUFFIX", KvUnicode_FromString(".exe")) < 0)
        return -1;
    for (const char *name : {"PATH", "KAVRELHOME", "KAVRELEXECUTABLE", "__KVVENV_LAUNCHER__"}) {
        std::string key = std::string("ENV_") + name;
        if (setItem(g, key.c_str(), envValue(name)) < 0) return -1;
    }
    ::unsetenv("__KVVENV_LAUNCHER__");
    if (setItem(g, "real_executable", textOrNone(processExecutable())) < 0) return -1;
    const Kv_wchar *lib = _KvPathConfig_LibraryPath();
    if (setItem(g, "library", lib ? KvUnicode_FromWideChar(lib, -1) : Kv_NewRef(Kv_None)) < 0) return -1;
    if (setItem(g, "executable_dir", Kv_NewRef(Kv_None)) < 0) return -1;
    const Kv_wchar *setpath = _KvPathConfig_GetSetPath();
    if (setItem(g, "kv_setpath", setpath ? KvUnicode_FromWideChar(setpath, -1) : Kv_NewRef(Kv_None)) < 0) return -1;
    if (_KvGetpath_InstallNatives(g, config->pathconfig_warnings == 1) < 0) return -1;
    if (setItem(g, "ABI_THREAD", Kv_NewRef(Kv_None)) < 0) return -1;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->builtins && KvDict_SetItemString(g, "__builtins__", interp->builtins) < 0) return -1;
    return 0;
}

void reportUnraisable(const char *msg) {
    KvErr_FormatUnraisable("%s", msg);
}

}  // namespace
}  // namespace getpath
}  // namespace kv

extern "C" {

const Kv_wchar *_KvPathConfig_LibraryPath(void) KV_NOEXCEPT {
    // The library's own file, found once from the address of one of its functions.
    static Kv_wchar *path = []() noexcept -> Kv_wchar * {
        std::string p = kv::getpath::libraryPath();
        if (p.empty()) return nullptr;
        KvObject *s = KvUnicode_DecodeUTF8(p.data(), static_cast<Kv_ssize_t>(p.size()), nullptr);
        if (!s) {
            KvErr_Clear();
            return nullptr;
        }
        Kv_wchar *w = KvUnicode_AsWideCharString(s, nullptr);
        Kv_DECREF(s);
        if (!w) {
            KvErr_Clear();
            return nullptr;
        }
        Kv_wchar *copy = _KvMem_CopyWideStringLibc(w);
        KvMem_Free(w);
        return copy;
    }();
    return path;
}

int _KvGetpath_InstallNatives(KvObject *globals, int warnings) KV_NOEXCEPT {
    for (KvMethodEntry *m = kv::getpath::kNatives; m->ml_name; m++) {
        if (kv::getpath::setItem(globals, m->ml_name, KvCFunction_New(m, nullptr)) < 0) return -1;
    }
    KvMethodEntry *warn = warnings ? &kv::getpath::kWarn : &kv::getpath::kWarnIgnored;
    return kv::getpath::setItem(globals, "warn", KvCFunction_New(warn, nullptr));
}

int _KvGetpath_Run(KvObject *globals) KV_NOEXCEPT {
    KvObject *config = KvDict_GetItemString(globals, "config");
    if (!config || !KvDict_Check(config)) {
        KvErr_SetString(KvExc_TypeError, "getpath: \"config\" must be a dict");
        return -1;
    }
    kv::getpath::Calc calc{globals, config};
    calc.warnings = kv::getpath::readInt(config, "pathconfig_warnings", 1) == 1;
    return calc.run();
}

KvObject *_Kv_Get_Getpath_CodeObject(void) KV_NOEXCEPT {
    KvErr_SetString(KvExc_NotImplementedError, "path calculation is native in this build");
    return nullptr;
}

KvStatus _KvPathConfig_Calculate(KvConfig *config, int compute) KV_NOEXCEPT {
    using namespace kv::getpath;
    KvStatus st = _KvPathConfig_ApplyGlobals(config);
    if (st.kind != 0 || !compute) return st;
    if (!_KvThreadState_GET()) return fail("cannot calculate path configuration without GIL");
    KvObject *cdict = _KvConfig_AsDict(config);
    KvObject *globals = cdict ? KvDict_New() : nullptr;
    if (!globals || KvDict_SetItemString(globals, "config", cdict) < 0) {
        Kv_XDECREF(cdict);
        Kv_XDECREF(globals);
        KvErr_Clear();
        return fail("memory allocation failed");
    }
    if (prepareInputs(globals, config) < 0) {
        reportUnraisable("Exception ignored while preparing getpath");
        Kv_DECREF(cdict);
        Kv_DECREF(globals);
        return fail("error evaluating initial values");
    }
    if (_KvGetpath_Run(globals) < 0) {
        reportUnraisable("Exception ignored while running getpath");
        Kv_DECREF(cdict);
        Kv_DECREF(globals);
        return fail("error evaluating path");
    }
    int rc = _KvConfig_FromDict(config, cdict);
    if (rc < 0) reportUnraisable("Exception ignored while reading getpath results");
    KvDict_Clear(globals);
    Kv_DECREF(cdict);
    Kv_DECREF(globals);
    return rc < 0 ? fail("error getting getpath results") : ok();
}

}  // extern "C"
