// Small file helpers shared by the unit tests.
#ifndef QUORVANEL_TESTS_TEST_FILES_H
#define QUORVANEL_TESTS_TEST_FILES_H
#include <cstdio>
#include <string>

// The whole file, or the empty text when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
    fclose(f);
    return out;
}

#endif
