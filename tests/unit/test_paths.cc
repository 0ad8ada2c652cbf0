/*
 * Puts a compiled-in directory before `relative`, which brings its own slash.
 */
#include "test_paths.h"

std::string source_path(const char* relative) { return std::string(SOURCE_DIR) + relative; }

std::string test_data_path(const char* relative) { return std::string(TEST_DATA_DIR) + relative; }
