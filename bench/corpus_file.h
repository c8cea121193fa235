// Where the benchmark corpora are and how one is read: whole UCS-2LE files
// that bench/corpora.sh makes in the build tree.
#ifndef BENCH_CORPUS_FILE_H
#define BENCH_CORPUS_FILE_H

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

inline std::string corpus_dir()
{
    const char *dir = getenv("GI_BENCH_CORPORA");
    return dir && *dir ? dir : GI_MODULE_DIR "/../bench-corpora";
}

// Reads <dir>/<name>.ucs2le into bytes, cut to whole units. Says why on
// standard error (prefixed with prog) and returns false when there is none.
inline bool read_corpus_bytes(const char *prog, const std::string &dir, const char *name,
                              std::vector<char> &bytes)
{
    const std::string path = dir + "/" + name + ".ucs2le";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "%s: no corpus %s (bench/corpora.sh builds it); skipping %s\n", prog,
                path.c_str(), name);
        return false;
    }
    bytes.clear();
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    bytes.resize(bytes.size() & ~size_t{1});
    return !bytes.empty();
}

#endif
