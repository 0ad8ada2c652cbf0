// Where the checkout's files are, for tests that read them. The paths are
// compiled into test_paths.cc alone, so that only that file differs between
// two checkouts and the compiler cache serves every other one.
#ifndef QUORVANEL_TESTS_TEST_PATHS_H
#define QUORVANEL_TESTS_TEST_PATHS_H
#include <string>

// The checkout's path followed by `relative` ("/conf/section.xml").
std::string source_path(const char* relative);
// tests/data's path followed by `relative` ("/config.xml").
std::string test_data_path(const char* relative);

#endif
