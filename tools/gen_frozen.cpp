// tools/gen_frozen.cpp: compiles the frozen modules with our own compiler and writes
// their marshalled code objects as C++ tables.
//
//   gen_frozen MANIFEST OUTPUT.cpp
//
// Manifest lines (fields separated by single spaces; '#' starts a comment line):
//   module TABLE NAME PKG SOURCE FILENAME   compile SOURCE; co_filename "<frozen FILENAME>"
//   share  TABLE NAME PKG BASE              a record that reuses the data of record BASE
//   alias  NAME ORIG                        alias-table row; ORIG "-" means none
// TABLE is bootstrap, stdlib, test or getpath. A source that does not compile fails the
// tool with the compiler's message, so a broken frozen module fails the build.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/import.h"

#include <dlfcn.h>

namespace {

struct Record {
    std::string table, name, source, filename, base;
    bool package = false;
    bool shared = false;
};

struct Alias {
    std::string name, orig;
};

std::string pendingText() {
    KvObject *exc = KvErr_GetRaisedException();
    if (exc == nullptr) return "unknown error";
    std::string s = KV_TYPE(exc)->tp_name;
    KvObject *str = KvObject_Str(exc);
    if (str != nullptr) {
        const char *u = KvUnicode_AsUTF8(str);
        if (u != nullptr) s += std::string(": ") + u;
        Kv_DECREF(str);
    }
    KvErr_Clear();
    // Syntax errors carry the place: show it like a compiler would.
    KvObject *line = KvObject_GetAttrString(exc, "lineno");
    if (line != nullptr && KvLong_Check(line)) s += " (line " + std::to_string(KvLong_AsLong(line)) + ")";
    Kv_XDECREF(line);
    KvErr_Clear();
    Kv_DECREF(exc);
    return s;
}

/// Starts a runtime without the import machinery: the frozen modules being built here
/// cannot be a precondition of building them. Falls back to the plain start-up while the
/// configuration interface is not in the library.
void startRuntime() {
    using InitConfigFn = void (*)(KvConfig *) noexcept;
    using InitFromFn = KvStatus (*)(const KvConfig *) noexcept;
    using ClearFn = void (*)(KvConfig *) noexcept;
    auto initConfig = reinterpret_cast<InitConfigFn>(dlsym(RTLD_DEFAULT, "KvConfig_InitIsolatedConfig"));
    auto initFrom = reinterpret_cast<InitFromFn>(dlsym(RTLD_DEFAULT, "Kv_InitializeFromConfig"));
    auto clear = reinterpret_cast<ClearFn>(dlsym(RTLD_DEFAULT, "KvConfig_Clear"));
    if (initConfig == nullptr || initFrom == nullptr) {
        Kv_Initialize();
        return;
    }
    KvConfig config;
    initConfig(&config);
    config._install_importlib = 0;
    config.site_import = 0;
    KvStatus status = initFrom(&config);
    if (clear != nullptr) clear(&config);
    if (status.kind != 0) {
        std::fprintf(stderr, "gen_frozen: cannot start the runtime: %s: %s\n", status.origin ? status.origin : "",
                     status.message ? status.message : "");
        std::exit(1);
    }
}

bool readFile(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

/// The marshalled module code, or empty with a message on stderr.
std::string compileModule(const Record &r) {
    std::string source;
    if (!readFile(r.source, &source)) {
        std::fprintf(stderr, "gen_frozen: cannot read %s\n", r.source.c_str());
        return {};
    }
    std::string shown = "<frozen " + r.filename + ">";
    KvObject *filename = KvUnicode_FromString(shown.c_str());
    if (filename == nullptr) return {};
    KvObject *code = Kv_CompileStringObject(source.c_str(), filename, Kv_file_input, nullptr, -1);
    Kv_DECREF(filename);
    if (code == nullptr) {
        std::fprintf(stderr, "%s: error: frozen module %s does not compile: %s\n", r.source.c_str(), r.name.c_str(),
                     pendingText().c_str());
        return {};
    }
    KvObject *data = _KvMarshal_DumpToBytes(code, Kv_MARSHAL_VERSION, 1);
    Kv_DECREF(code);
    if (data == nullptr) {
        std::fprintf(stderr, "gen_frozen: cannot marshal %s: %s\n", r.name.c_str(), pendingText().c_str());
        return {};
    }
    std::string bytes(KvBytes_AS_STRING(data), static_cast<size_t>(KvBytes_GET_SIZE(data)));
    Kv_DECREF(data);
    // The reader must give back exactly one code object from exactly these bytes.
    KvObject *back = KvMarshal_ReadObjectFromString(bytes.data(), static_cast<Kv_ssize_t>(bytes.size()));
    bool ok = back != nullptr && KvCode_Check(back);
    Kv_XDECREF(back);
    if (!ok) {
        std::fprintf(stderr, "gen_frozen: marshalled %s does not read back as code: %s\n", r.name.c_str(),
                     pendingText().c_str());
        return {};
    }
    return bytes;
}

std::string cString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void writeBytes(std::ostringstream &os, const std::string &var, const std::string &data) {
    os << "alignas(8) const unsigned char " << var << "[] = {";
    for (size_t i = 0; i < data.size(); i++) {
        if (i % 20 == 0) os << "\n   ";
        os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ',';
    }
    if (data.empty()) os << "0";
    os << "\n};\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_frozen MANIFEST OUTPUT.cpp\n");
        return 2;
    }
    std::vector<Record> records;
    std::vector<Alias> aliases;
    {
        std::ifstream in(argv[1]);
        if (!in) {
            std::fprintf(stderr, "gen_frozen: cannot read %s\n", argv[1]);
            return 2;
        }
        std::string line;
        int lineno = 0;
        while (std::getline(in, line)) {
            lineno++;
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ls(line);
            std::string kind;
            ls >> kind;
            if (kind == "module" || kind == "share") {
                Record r;
                std::string pkg;
                ls >> r.table >> r.name >> pkg;
                r.package = pkg == "1";
                r.shared = kind == "share";
                if (r.shared) ls >> r.base;
                else ls >> r.source >> r.filename;
                if (r.name.empty() || (r.shared ? r.base.empty() : r.filename.empty())) {
                    std::fprintf(stderr, "%s:%d: malformed line\n", argv[1], lineno);
                    return 2;
                }
                records.push_back(r);
            } else if (kind == "alias") {
                Alias a;
                ls >> a.name >> a.orig;
                aliases.push_back(a);
            } else {
                std::fprintf(stderr, "%s:%d: unknown line kind '%s'\n", argv[1], lineno, kind.c_str());
                return 2;
            }
        }
    }

    startRuntime();
    std::map<std::string, std::string> varOf;  // record name -> its data array
    std::ostringstream os;
    os << "// Generated by tools/gen_frozen.cpp from the frozen-module manifest. Do not edit.\n"
       << "#include \"internal/import.h\"\n\nnamespace {\n\n";
    int failures = 0;
    int counter = 0;
    for (const Record &r : records) {
        if (r.shared) continue;
        std::string data = compileModule(r);
        if (data.empty()) {
            failures++;
            continue;
        }
        std::string var = "frozen_" + std::to_string(counter++);
        varOf[r.name] = var;
        os << "// " << r.name << " (" << data.size() << " bytes)\n";
        writeBytes(os, var, data);
    }
    if (failures) {
        Kv_FinalizeEx();
        return 1;
    }
    auto writeTable = [&](const char *table, const char *var) {
        os << "\nconst KvFrozenModule " << var << "[] = {\n";
        for (const Record &r : records) {
            if (r.table != table) continue;
            auto it = varOf.find(r.shared ? r.base : r.name);
            if (it == varOf.end()) continue;  // its base was not frozen
            os << "    {" << cString(r.name) << ", " << it->second << ", static_cast<int32_t>(sizeof " << it->second
               << "), " << (r.package ? 1 : 0) << "},\n";
        }
        os << "    {nullptr, nullptr, 0, 0},\n};\n";
    };
    writeTable("bootstrap", "bootstrapTable");
    writeTable("stdlib", "stdlibTable");
    writeTable("test", "testTable");
    os << "\nconst KvFrozenAlias aliasTable[] = {\n";
    for (const Alias &a : aliases)
        os << "    {" << cString(a.name) << ", " << (a.orig == "-" ? std::string("nullptr") : cString(a.orig))
           << "},\n";
    os << "    {nullptr, nullptr},\n};\n";
    std::string getpathVar;
    for (const Record &r : records)
        if (r.table == "getpath" && varOf.count(r.name)) getpathVar = varOf[r.name];
    os << "\nconst KvFrozenDataTables tables = {kKvFrozenDataMagic, bootstrapTable, stdlibTable, testTable, "
          "aliasTable, "
       << (getpathVar.empty() ? "nullptr, 0" : getpathVar + ", static_cast<Kv_ssize_t>(sizeof " + getpathVar + ")")
       << "};\n\n}  // namespace\n\n"
       << "extern \"C\" __attribute__((visibility(\"default\"))) const KvFrozenDataTables *_KvFrozenData_Tables() {\n"
       << "    return &tables;\n}\n";
    Kv_FinalizeEx();

    // Rewrite only on change, so an unchanged table does not recompile the data library.
    std::string text = os.str();
    std::string old;
    if (readFile(argv[2], &old) && old == text) return 0;
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "gen_frozen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
