// bench/native/file_listing.cpp: reading a folder and the status of a name, timed with
// Google Benchmark: a whole directory search through FindFirstFileW and FindNextFileW (every
// entry read and told the Windows way, in the file system's order), a search whose pattern
// picks a few names, the search for names alone that a listing makes, GetFileInformationByName
// on a file and on a folder, and nt.listdir and nt.stat as Kavrel code reaches them, beside
// the host's own readdir of the same folder: nt.listdir of 10,000 names should cost at most
// about four times that. The folders hold files and a tenth as many subfolders, whose marks
// are read by name.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Kavrel.h"
#include "../../windows/winapi.h"

namespace {

using namespace kv::win;

std::u16string wide(const std::string &host) { return std::u16string(host.begin(), host.end()); }

/// A scratch folder of `entries` names (a tenth of them folders), removed with the object.
struct Folder {
    explicit Folder(int64_t entries) {
        const char *tmp = getenv("TMPDIR");
        path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-bench-listing-" + std::to_string(getpid()) + "-" +
               std::to_string(entries);
        mkdir(path.c_str(), 0777);
        for (int64_t i = 0; i < entries; ++i) {
            std::string name = path + (i % 10 == 9 ? "/Folder_" : "/file_") + std::to_string(i);
            if (i % 10 == 9) {
                mkdir(name.c_str(), 0777);
            } else if (FILE *f = fopen((name + ".txt").c_str(), "w")) {
                fclose(f);
            }
        }
    }
    ~Folder() {
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string path;
};

using FindFirst = HANDLE (*)(const Kv_wchar *, WIN32_FIND_DATAW *) noexcept;

// Searches the folder made for the benchmark with `first`, as a listing would.
void searchAll(benchmark::State &state, const char *pattern, FindFirst first = FindFirstFileW) {
    Folder folder(state.range(0));
    std::u16string search = wide(folder.path + "/" + pattern);
    int64_t found = 0;
    for (auto _ : state) {
        WIN32_FIND_DATAW data;
        HANDLE h = first(search.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) {
            state.SkipWithError("search failed");
            break;
        }
        do found++;
        while (FindNextFileW(h, &data));
        FindClose(h);
    }
    state.SetItemsProcessed(found);
}

void searchEveryName(benchmark::State &state) { searchAll(state, "*.*"); }
BENCHMARK(searchEveryName)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void searchSomeNames(benchmark::State &state) { searchAll(state, "Folder_?9"); }
BENCHMARK(searchSomeNames)->Arg(500)->Unit(benchmark::kMicrosecond);

// The same search for names alone, as a listing makes it.
void searchNamesOnly(benchmark::State &state) { searchAll(state, "*.*", FindFirstFileNamesW); }
BENCHMARK(searchNamesOnly)->Arg(500)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What a listing is weighed against: the host reading the same folder, names only.
void hostReaddir(benchmark::State &state) {
    Folder folder(state.range(0));
    int64_t found = 0;
    for (auto _ : state) {
        DIR *d = opendir(folder.path.c_str());
        if (!d) {
            state.SkipWithError("opendir failed");
            break;
        }
        while (struct dirent *e = readdir(d)) benchmark::DoNotOptimize(e->d_name), found++;
        closedir(d);
    }
    state.SetItemsProcessed(found);
}
BENCHMARK(hostReaddir)->Arg(500)->Arg(10000)->Unit(benchmark::kMicrosecond);

void nameStatus(benchmark::State &state) {
    Folder folder(10);
    std::u16string name = wide(folder.path + (state.range(0) ? "/Folder_9" : "/file_0.txt"));
    for (auto _ : state) {
        FILE_STAT_BASIC_INFORMATION info;
        if (!GetFileInformationByName(name.c_str(), FileStatBasicByNameInfo, &info, sizeof info))
            state.SkipWithError("status failed");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(nameStatus)->Arg(0)->Arg(1);

// The nt functions as Kavrel code calls them, the interpreter lock released around each
// system call as theirs is.
struct Runtime {
    Runtime() {
        Kv_Initialize();
        nt = KvImport_ImportModule("nt");
    }
    KvObject *nt = nullptr;
};

Runtime &runtime() {
    static Runtime rt;
    return rt;
}

void callNt(benchmark::State &state, const char *function, const std::string &path) {
    Runtime &rt = runtime();
    KvObject *fn = rt.nt ? KvObject_GetAttrString(rt.nt, function) : nullptr;
    KvObject *arg = KvUnicode_FromString(path.c_str());
    if (!fn || !arg) {
        state.SkipWithError("nt is missing");
        return;
    }
    for (auto _ : state) {
        KvObject *result = KvObject_CallOneArg(fn, arg);
        if (!result) {
            KvErr_Print();
            state.SkipWithError("call failed");
            break;
        }
        Kv_DECREF(result);
    }
    Kv_DECREF(arg);
    Kv_DECREF(fn);
}

void ntListdir(benchmark::State &state) {
    Folder folder(state.range(0));
    callNt(state, "listdir", folder.path);
}
BENCHMARK(ntListdir)->Arg(50)->Arg(500)->Arg(10000)->Unit(benchmark::kMicrosecond);

void ntStat(benchmark::State &state) {
    Folder folder(10);
    callNt(state, "stat", folder.path + "/file_0.txt");
}
BENCHMARK(ntStat);

}  // namespace

BENCHMARK_MAIN();
