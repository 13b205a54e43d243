// windows/winapi_wmi.cpp: the WMI service stand-in (see winapi_wmi.h). A test may make the
// connection slow (KAVREL_WMI_DELAY_MS) or make every answer one object whose single
// property Data pads the result to a given number of characters (KAVREL_WMI_RESULT_SIZE).

#include "winapi_wmi.h"

#include "internal/alloc_guard.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <new>

namespace kv::win {
namespace {

std::u16string widen(const std::string &text) {
    std::u16string out;
    // The unsigned loop variable matters: as a signed char, a byte such as 0xC3 would be negative
    // and pass the c < 0x80 test.
    for (unsigned char c : text) out += static_cast<char16_t>(c < 0x80 ? c : u'?');
    return out;
}

// A unit outside ASCII turns into '?', which tokens accepts only inside a quoted text; anywhere
// else it makes the query invalid.
std::string narrow(const std::u16string &text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

bool sameName(const std::string &a, const std::string &b) {
    // The sizes are compared first because std::equal takes its length from a alone and would run
    // past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

// The value of KEY=VALUE lines in /etc/os-release, quotes removed.
std::string osRelease(const char *key) {
    std::ifstream in("/etc/os-release");
    std::string line, prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        // The prefix includes the '=' and must stand at the start of the line, so asking for NAME
        // matches neither PRETTY_NAME= nor NAME_X=.
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = line.substr(prefix.size());
        // The size test keeps size() - 2 from wrapping around when the value is a single
        // character.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}

// The first "key : value" line of /proc/cpuinfo with that key.
std::string cpuInfo(const char *key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        while (!name.empty() && isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        if (name == key) {
            // A key with nothing after its colon gives npos here; passing that to substr would
            // throw out_of_range, so it is answered with an empty text.
            size_t start = line.find_first_not_of(" \t", colon + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::string hostName() {
    char name[256] = {};
    // The last byte is held back from the call and stays zero from the initializer, so even a cut
    // name is terminated.
    gethostname(name, sizeof name - 1);
    std::string out = name;
    for (char &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

using Row = std::vector<std::pair<std::string, std::string>>;

// The one object of a class, its properties in alphabetical order; false for an unknown class.
bool classObject(const std::string &cls, std::string *canonical, Row *row) {
    struct utsname u {};
    uname(&u);
    struct sysinfo si {};
    sysinfo(&si);
    // The memory fields of sysinfo count blocks of mem_unit bytes. With unit 4096, a freeram of
    // 1000 is 4096000 bytes, reported as 4000 after the division by 1024. The 64-bit type carries
    // the multiplication.
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    const std::string logical = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    if (sameName(cls, "Win32_OperatingSystem")) {
        *canonical = "Win32_OperatingSystem";
        std::string caption = osRelease("PRETTY_NAME");
        *row = {{"BuildNumber", u.release},
                {"Caption", caption},
                {"CSName", hostName()},
                {"FreePhysicalMemory", std::to_string(si.freeram * unit / 1024)},
                {"Name", caption + "|C:\\"},
                {"NumberOfProcesses", std::to_string(si.procs)},
                {"OSArchitecture", "64-bit"},
                {"TotalVisibleMemorySize", std::to_string(si.totalram * unit / 1024)},
                {"Version", u.release}};
    } else if (sameName(cls, "Win32_ComputerSystem")) {
        *canonical = "Win32_ComputerSystem";
        *row = {{"Name", hostName()},
                {"NumberOfLogicalProcessors", logical},
                {"NumberOfProcessors", "1"},
                {"SystemType", "x64-based PC"},
                {"TotalPhysicalMemory", std::to_string(si.totalram * unit)}};
    } else if (sameName(cls, "Win32_Processor")) {
        *canonical = "Win32_Processor";
        // Not every /proc/cpuinfo has this key; without it the number of online processors stands
        // in for the core count below.
        std::string cores = cpuInfo("cpu cores");
        *row = {{"Architecture", "9"},
                {"DeviceID", "CPU0"},
                {"Manufacturer", cpuInfo("vendor_id")},
                {"Name", cpuInfo("model name")},
                {"NumberOfCores", cores.empty() ? logical : cores},
                {"NumberOfLogicalProcessors", logical}};
    } else {
        return false;
    }
    return true;
}

// Splits WQL into words, a quoted text ('...' or "...") and the signs "," "=" "*" each a word.
bool tokens(const std::string &text, std::vector<std::string> *out) {
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (isspace(static_cast<unsigned char>(c))) {
            i++;
        } else if (c == ',' || c == '=' || c == '*') {
            out->push_back(std::string(1, c));
            i++;
        } else if (c == '\'' || c == '"') {
            size_t end = text.find(c, i + 1);
            if (end == std::string::npos) return false;
            // The quotes stay on the word so that execQuery can tell a literal from a name: Name =
            // 'a b' gives the three words Name, = and 'a b'. There is no escape character; the
            // next quote of the same kind ends the text.
            out->push_back(text.substr(i, end - i + 1));
            i = end + 1;
        } else if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = i;
            while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) end++;
            out->push_back(text.substr(i, end - i));
            i = end;
        } else {
            return false;
        }
    }
    return true;
}

// Gives -1 for an unset or empty variable, while text that atoi can't read counts as 0. The
// callers treat 0 differently: no delay in WmiConnect, but padding switched on in execQuery.
int envNumber(const char *name) {
    const char *value = getenv(name);
    return value && *value ? atoi(value) : -1;
}

}  // namespace

void WmiConnect() noexcept {
    int delay = envNumber("KAVREL_WMI_DELAY_MS");
    if (delay <= 0) return;
    // Split because tv_nsec must stay below one second: 1500 becomes 1 s and 500000000 ns.
    timespec rest{delay / 1000, static_cast<long>(delay % 1000) * 1000000L};
    // An interrupted nanosleep writes the time still left into rest, so the retry sleeps only for
    // the remainder.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

namespace {

// The query's answer; its copies may throw bad_alloc, the query being the caller's, of any length.
uint32_t execQuery(const std::u16string &query, std::vector<WmiObject> *objects) {
    {
        std::vector<std::string> t;
        // Four words is the shortest valid query (SELECT * FROM class), and it keeps the read of
        // t[1] below within the list.
        if (!tokens(narrow(query), &t) || t.size() < 4 || !sameName(t[0], "SELECT")) return WBEM_E_INVALID_QUERY;
        // The property list: "*" or names separated by commas, then FROM and the class.
        std::vector<std::string> wanted;
        size_t i = 1;
        bool all = false;
        if (t[i] == "*") {
            all = true;
            i++;
        } else {
            for (;;) {
                if (i >= t.size() || !(isalpha(static_cast<unsigned char>(t[i][0])) || t[i][0] == '_'))
                    return WBEM_E_INVALID_QUERY;
                // Keywords aren't reserved here. In "SELECT a, FROM X" the word FROM is taken as a
                // second property, and the query then fails because X is not FROM.
                wanted.push_back(t[i++]);
                if (i < t.size() && t[i] == ",") {
                    i++;
                    continue;
                }
                break;
            }
        }
        if (i + 1 >= t.size() || !sameName(t[i], "FROM")) return WBEM_E_INVALID_QUERY;
        std::string cls = t[i + 1];
        i += 2;
        std::string whereName, whereValue;
        bool filtered = false;
        if (i < t.size()) {
            // Exactly four words may remain: WHERE, a name, = and a quoted text. A second
            // condition with AND is therefore refused.
            if (i + 4 != t.size() || !sameName(t[i], "WHERE") || t[i + 2] != "=" ||
                (t[i + 3][0] != '\'' && t[i + 3][0] != '"'))
                return WBEM_E_INVALID_QUERY;
            filtered = true;
            whereName = t[i + 1];
            whereValue = t[i + 3].substr(1, t[i + 3].size() - 2);
        }
        std::string canonical;
        Row row;
        // Reached only once the syntax has passed, so a malformed query reports
        // WBEM_E_INVALID_QUERY even if its class is unknown too.
        if (!classObject(cls, &canonical, &row)) return WBEM_E_INVALID_CLASS;
        auto find = [&](const std::string &name) -> const std::pair<std::string, std::string> * {
            for (const auto &p : row)
                if (sameName(p.first, name)) return &p;
            return nullptr;
        };
        for (const std::string &name : wanted)
            if (!find(name)) return WBEM_E_INVALID_QUERY;
        if (filtered) {
            // The filter looks in the whole row, so its property needn't be among the selected
            // ones.
            const auto *p = find(whereName);
            if (!p) return WBEM_E_INVALID_QUERY;
            if (!sameName(p->second, whereValue)) return 0;   // a known class, no matching row
        }
        WmiObject object;
        // Read after all checks, so a bad query or a filter that doesn't match gives the same
        // answer with padding on. A setting of 20 yields 15 characters of value; 5 or less yields
        // an empty one.
        int padTo = envNumber("KAVREL_WMI_RESULT_SIZE");
        if (padTo >= 0) {
            // The whole result text (without its final NUL) is padTo characters.
            object.emplace_back(u"Data", std::u16string(padTo > 5 ? static_cast<size_t>(padTo - 5) : 0, u'x'));
        } else {
            // Walking the row rather than the wanted names keeps the properties in row order and
            // returns a name that was selected twice only once.
            for (const auto &p : row)
                if (all || std::any_of(wanted.begin(), wanted.end(),
                                       [&](const std::string &w) { return sameName(w, p.first); }))
                    object.emplace_back(widen(p.first), widen(p.second));
        }
        // The answer is appended, and the earlier returns leave the caller's list untouched.
        objects->push_back(std::move(object));
        return 0;
    }
}

}  // namespace

uint32_t WmiExecQuery(const std::u16string &query, std::vector<WmiObject> *objects) noexcept {
    uint32_t rc = 0;
    // execQuery may throw bad_alloc, which must not leave this noexcept function; its own result
    // comes back through rc.
    if (!kv::fitsInMemory([&] { rc = execQuery(query, objects); })) return 0x80070008u;  // not enough memory
    return rc;
}

}  // namespace kv::win
