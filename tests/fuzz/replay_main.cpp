// tests/fuzz/replay_main.cpp: a plain main() for a harness, for builds without libFuzzer.
// It feeds the harness every file named on the command line (folders: every file in them,
// in name order), so the kept crashers are replayed by the ordinary build as well.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

void collect(const std::string &path, std::vector<std::string> &files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) collect(path + "/" + n, files);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    for (const std::string &name : files) {
        FILE *f = fopen(name.c_str(), "rb");
        if (f == nullptr) {
            fprintf(stderr, "replay: cannot open %s\n", name.c_str());
            return 2;
        }
        std::string data;
        char buf[65536];
        for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, got);
        fclose(f);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }
    printf("replayed %zu inputs\n", files.size());
    return Kv_IsInitialized() && Kv_FinalizeEx() != 0 ? 1 : 0;
}
