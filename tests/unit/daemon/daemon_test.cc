/*
 * Tests how pid_check claims a pid file, using a fresh temporary directory for each test and real
 * child processes as owners. It returns 0 once the file holds the caller's own pid, 1 when the
 * file cannot be written, and otherwise the pid of the running process that owns it.
 */
#include "test_files.h"
#include "daemon.h"
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void write_file(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before
    // pid_check reads it.
    std::ofstream(path) << text;
}

class PidCheck : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in dir_ in place, so path_ can only be built after it.
        ASSERT_TRUE(mkdtemp(dir_));
        path_ = std::string(dir_) + "/quorvanel.pid";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_);
    }
    std::string own_pid() { return std::to_string(getpid()) + "\n"; }

    char dir_[32] = "/tmp/qv-pid-XXXXXX";
    std::string path_;
};

// A process that exists for the test's duration, and one that has ended.
pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        // pause returns after a handled signal, hence the loop; the caller has to kill and reap
        // the child.
        for (;;) pause();
    }
    return pid;
}

pid_t ended_process() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Until it is reaped, an ended child still exists as a zombie and would look like a running
    // owner.
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(PidCheck, TakesAFreeOrStaleFile) {
    struct {
        const char* name;
        std::string content;  // "" with present false: no file at all
        bool present;
    } cases[] = {
        {"no file", "", false},
        {"empty file", "", true},
        {"no number", "quorvanel\n", true},
        {"ended process", std::to_string(ended_process()) + "\n", true},
        {"zero would probe the process group", "0\n", true},
        {"negative would probe every process", "-1\n", true},
        {"own pid left from an earlier run", std::to_string(getpid()) + "\n", true},
        {"beyond any pid", "99999999999\n", true},
    };
    for (const auto& c : cases) {
        // The case before left our own pid in the file, which would hide what "no file" is meant
        // to test.
        unlink(path_.c_str());
        if (c.present) write_file(path_, c.content);
        EXPECT_EQ(pid_check(path_.c_str()), 0u) << c.name;
        EXPECT_EQ(read_file(path_), own_pid()) << c.name;
    }
}

TEST_F(PidCheck, ReportsARunningOwner) {
    pid_t other = start_sleeper();
    ASSERT_GT(other, 0);
    write_file(path_, std::to_string(other) + "\n");
    EXPECT_EQ(pid_check(path_.c_str()), (unsigned)other);
    EXPECT_EQ(read_file(path_), std::to_string(other) + "\n");  // left alone
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST_F(PidCheck, UnwritablePlace) {
    std::string path = std::string(dir_) + "/missing-dir/quorvanel.pid";
    EXPECT_EQ(pid_check(path.c_str()), 1u);
}

}  // namespace
