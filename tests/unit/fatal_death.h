// Death tests of the fatal-assertion path: they check the exit status and
// the ASSERTION line that names where the invariant broke, not only that
// the process ended.
#ifndef QUORVANEL_TEST_FATAL_DEATH_H
#define QUORVANEL_TEST_FATAL_DEATH_H
#include "settings.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// The status a fatal assertion ends the process with.
constexpr int FATAL_EXIT_STATUS = 1;

// Runs body in the dying child with its log and printed lines sent where
// EXPECT_EXIT reads: a process that is not a daemon logs to standard output,
// which goes to standard error here.
template <class Body>
void fatal_run(Body body) {
    daemonize = 0;
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    body();
}

// What the dying child writes: the notice, then the ASSERTION line for
// `function` in the source unit `name` under src/ (its layer folder, when
// it has one, comes between).
inline std::string fatal_message(const std::string& name, const std::string& function) {
    return "System Unstable: Please Restart\n(.|\n)*ASSERTION: src/([a-z]+/)?" + name + ":[0-9]+ in function " +
           function + "\n";
}

// Expects the statements (the last argument, commas and all) to end the
// process through the fatal assertion raised in `function` of unit `name`.
#define EXPECT_FATAL(name, function, ...)                                                             \
    EXPECT_EXIT(fatal_run([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(FATAL_EXIT_STATUS), \
                fatal_message(name, function))

#endif
