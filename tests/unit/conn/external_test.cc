// Running outside programs: arguments without a shell, the request variables
// as the whole environment, both input modes, exit codes, and the bounds
// that keep a stuck or flooding program from holding a worker.
#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <memory>
#include <string>

namespace {

// The status starts at a value that no test expects, so a run that never sets it is noticed.
// text() gives "" both for no output object and for an empty one, which is why tests that care
// check the pointer first.
struct ProgramRun {
    std::unique_ptr<Filebuf> output;
    int status = -99;
    std::string text() const { return output && output->size ? std::string(output->data, output->size) : ""; }
};

// A null input is passed on as null and not as an empty buffer. The buffer lives on this stack, so
// it lasts just for the call, while the returned output is owned by the result.
ProgramRun run(CONNECTION_T* connection, const char* command, const std::string* input = nullptr,
        int mode = EXTERNAL_INPUT_STDIN) {
    Filebuf in;
    if (input) in.Add(input->data(), (unsigned)input->size());
    ProgramRun r;
    r.output.reset(external_exec(connection, command, input ? &in : nullptr, mode, &r.status));
    return r;
}

class External : public ::testing::Test {
protected:
    void SetUp() override {
        // Programs here may stop reading their input, and writing to such a pipe must give an
        // error instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        connection = connection_new();
    }
    void TearDown() override {
        EXTERNAL_TIMEOUT = saved_timeout;
        EXTERNAL_OUTPUT_MAX = saved_max;
        connection_free(connection);
    }
    CONNECTION_T* connection = nullptr;
    // Both limits are read when the fixture is built, before a test changes them, and TearDown
    // puts them back for the tests that follow.
    int saved_timeout = EXTERNAL_TIMEOUT;
    uint32_t saved_max = EXTERNAL_OUTPUT_MAX;
};

TEST_F(External, QuotedArgumentsStayWholeAndNoShellRuns) {
    // printf repeats its format for each argument, so the brackets show where one ends. The
    // semicolon and $(id) coming out unchanged show that no shell saw them.
    ProgramRun r = run(connection, "/usr/bin/printf [%s] \"a b\" 'c d' e\\ f ';' '$(id)'");
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.text(), "[a b][c d][e f][;][$(id)]");
    EXPECT_EQ(r.status, 0);
}

TEST_F(External, EnvironmentIsExactlyTheRequestVariables) {
    connection->variables["URL"] = "http://example.com/";
    connection->variables["HOME"] = "/nowhere";
    connection->variables["CLIENT[user-agent]"] = "agent";
    connection->variables["BAD=NAME"] = "dropped";
    ProgramRun r = run(connection, "/usr/bin/env");
    EXPECT_EQ(r.text(), "CLIENT[user-agent]=agent\nHOME=/nowhere\nURL=http://example.com/\n");
    // Without a connection the environment is empty; the program is still
    // found along the proxy's own search path.
    r = run(nullptr, "env");
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(External, StandardInputLargerThanPipeBuffers) {
    std::string input;
    // Comes to 208890 bytes. cat answers while it reads, so writing the whole input before reading
    // any output would leave both sides blocked on full pipes.
    for (int i = 0; i < 20000; i++) input += "line " + std::to_string(i) + "\n";
    ProgramRun r = run(connection, "/bin/cat", &input);
    EXPECT_EQ(r.text(), input);
    EXPECT_EQ(r.status, 0);
}

TEST_F(External, FileInputIsNamedLastAndRemovedAfterwards) {
    std::string input = "abc";
    // The appended file name becomes $0 of the inline script. Standard input yields nothing for x,
    // so the text starts with "|abc|", and the path follows from offset 5.
    ProgramRun r = run(connection, "/bin/sh -c 'read -r x || true; printf \"%s|\" \"$x\"; cat \"$0\"; printf \"|%s\" \"$0\"'",
                &input, EXTERNAL_INPUT_FILE);
    std::string text = r.text();
    ASSERT_EQ(text.rfind("|abc|", 0), 0u) << text;
    std::string path = text.substr(5);
    EXPECT_NE(path.find("/qv"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(External, ExitCodesAndUnrunnablePrograms) {
    // A program that cannot be started gives status 1 with an empty output object, and one killed
    // by a signal gives 0. A blank or null command differs from both: it gives no output object.
    struct Case {
        const char* command;
        int status;
    } cases[] = {
        {"/bin/sh -c 'exit 3'", 3},
        {"/no/such/program", 1},
        {"no-such-program-anywhere", 1},
        {"/bin/sh -c 'kill -9 $$'", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ProgramRun r = run(connection, c.command);
        ASSERT_TRUE(r.output);
        EXPECT_EQ(r.output->size, 0u);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_FALSE(run(connection, "   ").output);
    EXPECT_FALSE(run(connection, nullptr).output);
}

TEST_F(External, ProgramThatStopsReadingEndsTheExchange) {
    // One mebibyte is more than a default pipe holds, so input is still pending when the program
    // closes its end. What it printed before that is kept.
    std::string input(1 << 20, 'x');
    ProgramRun r = run(connection, "/bin/sh -c 'printf early; exec 0<&-'", &input);
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.text(), "early");
}

TEST_F(External, BoundsOnTimeAndOutput) {
    EXTERNAL_TIMEOUT = 1;
    // The output was still open when time ran out, so the partial text is dropped. In the next run
    // it had already ended, so "done" is kept although the program is killed as well.
    ProgramRun r = run(connection, "/bin/sh -c 'printf partial; exec sleep 30'");
    EXPECT_FALSE(r.output);
    EXPECT_EQ(r.status, 0);  // killed by a signal
    // A program that closes its output but goes on running is not waited for
    // beyond the bound either.
    r = run(connection, "/bin/sh -c 'printf done; exec 1>&-; exec sleep 30'");
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.text(), "done");

    // Raised again so that the size limit and not the clock ends this run. Going over 1000 bytes
    // gives no output at all, not a shortened one.
    EXTERNAL_TIMEOUT = 30;
    EXTERNAL_OUTPUT_MAX = 1000;
    r = run(connection, "/usr/bin/head -c 100000 /dev/zero");
    EXPECT_FALSE(r.output);
}

}  // namespace
