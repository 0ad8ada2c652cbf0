// Signals and the orderly exit, each run in a forked child so that handlers,
// exits and crashes stay out of the test process.
#include "signals.h"
#include "fatal.h"
#include "log.h"
#include "log_throttle.h"
#include "settings.h"
#include "test_files.h"
#include "threads.h"
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <glob.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits, within a bound, until the file holds the text.
bool wait_for_text(const std::string& path, const std::string& text) {
    for (int i = 0; i < 1000; i++) {
        if (read_file(path).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

class SignalChild : public ::testing::Test {
protected:
    std::string dir, log, pid, out;

    void SetUp() override {
        char tmpl[] = "/tmp/qsigtestXXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/activity.log";
        pid = dir + "/quorvanel.pid";
        out = dir + "/stdout";
        log_repeats_forget();
        FILE* f = fopen(pid.c_str(), "w");
        fprintf(f, "%u\n", 1u);
        fclose(f);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs body in a child with its own log, pid file and standard output;
    // returns the wait status. A body that returns exits with status 99.
    int run(const std::function<void()>& body) {
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            close(fd);
            if (logfd != -1) close(logfd);
            logfd = -1;
            snprintf(logfile, sizeof logfile, "%s", log.c_str());
            snprintf(pidfile, sizeof pidfile, "%s", pid.c_str());
            daemonize = 1;
            body();
            _exit(99);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }
    std::string logged() const { return read_file(log); }
};

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

const int fatal_check_line = __LINE__ + 1;
void fatal_check() { FATAL_ASSERT(getpid() == 0, "fatal_check"); }

TEST_F(SignalChild, FatalAssertionLogsStopsAndExitsWithFailure) {
    int status = run(fatal_check);
    EXPECT_EQ(exit_code(status), 1);
    std::string text = logged();
    size_t unstable = text.find("] advice: System Unstable: Please Restart\n");
    size_t assertion = text.find("] advice: ASSERTION: ");
    size_t termination = text.find("] advice: Received Signal for Termination\n");
    ASSERT_NE(unstable, std::string::npos) << text;
    ASSERT_NE(assertion, std::string::npos) << text;
    ASSERT_NE(termination, std::string::npos) << text;
    EXPECT_LT(unstable, assertion);
    EXPECT_LT(assertion, termination);
    EXPECT_NE(text.find("signals_test:" + std::to_string(fatal_check_line) + " in function fatal_check\n"), std::string::npos)
        << text;
    EXPECT_EQ(read_file(out), "\nSystem Unstable: Please Restart\n");
    EXPECT_FALSE(exists(pid));
}

TEST_F(SignalChild, FailedAllocationNamesItsSize) {
    int status = run([] { fatal_assertion("src/log", 42, "logbuffer_add", 1234); });
    EXPECT_EQ(exit_code(status), 1);
    std::string text = logged();
    EXPECT_NE(text.find("] advice: ASSERTION: src/log:42 in function logbuffer_add\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] advice: Failed to allocate 1234 bytes of memory\n"), std::string::npos) << text;
}

TEST_F(SignalChild, SigtermExitsCleanlyAndRemovesPidFile) {
    int status = run([] {
        signal_setup();
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 1000; i++) usleep(10000);
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_NE(logged().find("] advice: Received TERM Signal to EXIT\n"), std::string::npos) << logged();
    EXPECT_FALSE(exists(pid));
}

TEST_F(SignalChild, SigtermOnAThreadStartedBeforeSetupIsHandedOver) {
    // A thread that existed before the handlers were installed does not block
    // SIGTERM; the signal it takes must still end in the orderly exit.
    int status = run([] {
        std::mutex m;
        std::condition_variable cv;
        bool go = false;
        std::thread early([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return go; });
            raise(SIGTERM);  // directed at this thread only
            for (int i = 0; i < 1000; i++) usleep(10000);
        });
        signal_setup();
        {
            std::lock_guard<std::mutex> lock(m);
            go = true;
        }
        cv.notify_all();
        early.join();
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_NE(logged().find("Received TERM Signal to EXIT"), std::string::npos);
    EXPECT_FALSE(exists(pid));
}

TEST_F(SignalChild, SegmentationFaultTracesAndExitsWithFailure) {
    int status = run([] {
        signal_setup();
        putlog(LOG_ADVICE, "opened");  // the trace goes to the open activity log
        raise(SIGSEGV);
    });
    EXPECT_EQ(exit_code(status), 1);
    std::string text = logged();
    size_t trace = text.find("[0x");
    size_t line = text.find("] advice: Received Signal for Segmentation violation\n");
    ASSERT_NE(trace, std::string::npos) << text;
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_LT(trace, line);
    EXPECT_FALSE(exists(pid));
}

TEST_F(SignalChild, TraceGoesToStandardErrorWhileLogIsClosed) {
    std::string err = dir + "/stderr";
    int status = run([&err] {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
        qvanel_trace();
        _exit(0);
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_NE(read_file(err).find("[0x"), std::string::npos);
    EXPECT_EQ(logged(), "");
}

TEST_F(SignalChild, AbortExitsWithFailure) {
    int status = run([] {
        signal_setup();
        putlog(LOG_ADVICE, "opened");
        abort();
    });
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_NE(logged().find("] error: advice: Received Signal for IOT trap \n"), std::string::npos) << logged();
    EXPECT_FALSE(exists(pid));
}

// Recurses until the thread's stack is gone, as the parser did on a document
// nested far enough. The floor is never reached; it only keeps the compiler
// from calling the recursion endless.
volatile int recursion_floor = -1;
int stack_exhaust(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == recursion_floor) return 0;
    return stack_exhaust(depth + 1) + frame[0];
}
void* stack_exhaust_thread(void*) {
    stack_exhaust(0);
    return nullptr;
}

// The state the exit saves, written the way the cache writes its journals:
// through a block on the stack, here the stack the crash handler runs on.
std::string saved_state_path;
void state_save() {
    char block[16384];
    memset(block, 's', sizeof block);
    int fd = open(saved_state_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block) _exit(6);
    close(fd);
}

// A thread that runs off its stack has no stack left for the handler: the
// crash path runs on a stack of its own, on every kind of thread.
TEST_F(SignalChild, StackOverflowLeavesTheCrashRecordOnEveryThread) {
    enum Where { WORKER, SERVICE, MAIN };
    for (Where where : {WORKER, SERVICE, MAIN}) {
        SCOPED_TRACE(where == WORKER ? "worker" : where == SERVICE ? "service thread" : "main thread");
        saved_state_path = dir + "/saved";
        unlink(saved_state_path.c_str());
        unlink(log.c_str());
        int status = run([where] {
            threads_init();
            signal_setup();
            signals_register_shutdown({nullptr, state_save, nullptr});
            putlog(LOG_ADVICE, "opened");
            if (where == MAIN) stack_exhaust(0);
            if (where == WORKER) thread_create(stack_exhaust_thread, nullptr);
            if (where == SERVICE) thread_create_internal(stack_exhaust_thread, nullptr);
            for (int i = 0; i < 1000; i++) usleep(10000);
        });
        EXPECT_EQ(exit_code(status), 1);
        std::string text = logged();
        EXPECT_NE(text.find("[0x"), std::string::npos) << text;
        EXPECT_NE(text.find("] advice: Received Signal for Segmentation violation\n"), std::string::npos) << text;
        EXPECT_EQ(read_file(saved_state_path).size(), 16384u);
        EXPECT_FALSE(exists(pid));
    }
}

struct LiveSignal {
    int signo;
    const char* line;
};

TEST_F(SignalChild, SignalsThatKeepTheProcessRunning) {
    const LiveSignal cases[] = {
        {SIGUSR2, "] advice: Received Test Signal for USR2\n"},
        {SIGHUP, "] advice: Received HUP Signal for cleaning cache and closing all FDs\n"},
        {SIGHUP, "] error: network: failure opening file descriptor, attempting to free resources\n"},
        {SIGPIPE, "] error: advice: Received Signal for Broken pipe\n"},
    };
    for (const LiveSignal& c : cases) {
        SCOPED_TRACE(c.line);
        unlink(log.c_str());
        std::string logpath = log;
        int status = run([&c, &logpath] {
            signal_setup();
            kill(getpid(), c.signo);
            _exit(wait_for_text(logpath, c.line) ? 0 : 3);
        });
        EXPECT_EQ(exit_code(status), 0) << logged();
        EXPECT_TRUE(exists(pid));
    }
}

TEST_F(SignalChild, SignalsHeldBeforeSetupWaitForTheSignalThread) {
    // Sent while start-up has not reached the set-up yet: held, not fatal,
    // and acted on once the signal thread runs.
    const LiveSignal cases[] = {
        {SIGUSR2, "] advice: Received Test Signal for USR2\n"},
        {SIGUSR1, "] advice: Recieved Signal for Log Rotation\n"},
        {SIGHUP, "new connections are refused until restart\n"},
    };
    for (const LiveSignal& c : cases) {
        SCOPED_TRACE(c.line);
        unlink(log.c_str());
        std::string logpath = log, rotated = dir + "/" + std::string(14, '?') + "-activity.log";
        int status = run([&c, &logpath, &rotated] {
            PROCESS_OLD_LOGS = 2;
            signals_hold();
            kill(getpid(), c.signo);
            signal_setup();
            // A rotation writes its line into the log it rotates away.
            for (int i = 0; i < 1000; i++) {
                std::string text = read_file(logpath);
                glob_t found;
                if (glob(rotated.c_str(), 0, nullptr, &found) == 0)
                    for (size_t n = 0; n < found.gl_pathc; n++) text += read_file(found.gl_pathv[n]);
                globfree(&found);
                if (text.find(c.line) != std::string::npos) _exit(0);
                usleep(10000);
            }
            _exit(3);
        });
        EXPECT_EQ(exit_code(status), 0) << logged();
        EXPECT_TRUE(exists(pid));
    }
}

TEST_F(SignalChild, HeldSigtermEndsInTheOrderlyExit) {
    int status = run([] {
        signals_hold();
        kill(getpid(), SIGTERM);
        signal_setup();
        for (int i = 0; i < 1000; i++) usleep(10000);
    });
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_NE(logged().find("] advice: Received TERM Signal to EXIT\n"), std::string::npos) << logged();
    EXPECT_FALSE(exists(pid));
}

// Written by a handler registered with atexit: static destructors run
// where it runs, under whichever threads still run.
std::string exit_handlers_path;
void exit_handlers_mark() {
    int fd = open(exit_handlers_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
}

TEST_F(SignalChild, StartUpFailureLeavesWithoutExitHandlers) {
    exit_handlers_path = dir + "/exit-handlers-ran";
    int status = run([] {
        signal_setup();
        atexit(exit_handlers_mark);
        putlog(LOG_ADVICE, "configuration refused");
        signals_startup_failed(1);
    });
    EXPECT_EQ(exit_code(status), 1);
    EXPECT_FALSE(exists(exit_handlers_path));
    EXPECT_NE(logged().find("] advice: configuration refused\n"), std::string::npos) << logged();
    EXPECT_FALSE(exists(pid));
}

std::atomic<bool> saving{false}, startup_failing{false};
// A save still at work when start-up fails: once the failure has begun it
// watches a while for the exit handlers (which must not run under it; if
// they do, it ends the child with 7), then writes its state.
void save_while_startup_fails() {
    saving = true;
    for (int i = 0; i < 1000 && !startup_failing; i++) usleep(10000);
    for (int i = 0; i < 20; i++) {
        if (exists(exit_handlers_path)) _exit(7);
        usleep(10000);
    }
    state_save();
}

TEST_F(SignalChild, StartUpFailureDuringASigtermLetsItsExitFinish) {
    exit_handlers_path = dir + "/exit-handlers-ran";
    saved_state_path = dir + "/saved";
    int status = run([] {
        signal_setup();
        atexit(exit_handlers_mark);
        signals_register_shutdown({nullptr, save_while_startup_fails, nullptr});
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 1000 && !saving; i++) usleep(10000);
        if (!saving) _exit(3);
        startup_failing = true;
        signals_startup_failed(1);
    });
    EXPECT_EQ(exit_code(status), 0) << logged();
    EXPECT_FALSE(exists(exit_handlers_path));
    EXPECT_EQ(read_file(saved_state_path).size(), 16384u);
    EXPECT_NE(logged().find("] advice: Received TERM Signal to EXIT\n"), std::string::npos) << logged();
    EXPECT_FALSE(exists(pid));
}

int listeners_opened = 0;
void listeners_open_count() { listeners_opened++; }

TEST_F(SignalChild, HupKeepsListenersFromOpeningUntilRestart) {
    std::string logpath = log;
    int status = run([&logpath] {
        signal_setup();
        if (!signals_listeners_open(listeners_open_count) || listeners_opened != 1) _exit(4);
        kill(getpid(), SIGHUP);
        if (!wait_for_text(logpath,
                           "] advice: HUP: listeners closed; open connections are served, new connections "
                           "are refused until restart\n"))
            _exit(3);
        // Start-up reaching its listeners after a HUP leaves them closed.
        _exit(!signals_listeners_open(listeners_open_count) && listeners_opened == 1 ? 0 : 5);
    });
    EXPECT_EQ(exit_code(status), 0) << logged();
}

TEST_F(SignalChild, BrokenPipeOnAWorkerIsLoggedAndSurvived) {
    std::string logpath = log;
    int status = run([&logpath] {
        signal_setup();
        int ends[2];
        if (pipe(ends) != 0) _exit(4);
        close(ends[0]);
        int error = 0;
        std::thread worker([&] {
            if (write(ends[1], "x", 1) < 0) error = errno;
        });
        worker.join();
        if (error != EPIPE) _exit(5);
        _exit(wait_for_text(logpath, "Received Signal for Broken pipe") ? 0 : 3);
    });
    EXPECT_EQ(exit_code(status), 0) << logged();
}

TEST_F(SignalChild, Sigusr1RotatesTheLogAndKeepsRunning) {
    int status = run([] {
        PROCESS_OLD_LOGS = 2;
        signal_setup();
        putlog(LOG_ADVICE, "before rotation");
        kill(getpid(), SIGUSR1);
        for (int i = 0; i < 1000 && logfd != -1; i++) usleep(10000);
        putlog(LOG_ADVICE, "after rotation");
        _exit(0);
    });
    EXPECT_EQ(exit_code(status), 0);
    std::string rotated;
    FILE* ls = popen(("ls '" + dir + "'").c_str(), "r");
    char name[512];
    while (fgets(name, sizeof name, ls)) {
        std::string n(name);
        n.pop_back();
        if (n.size() > 15 && n.substr(14) == "-activity.log") rotated = dir + "/" + n;
    }
    pclose(ls);
    ASSERT_FALSE(rotated.empty());
    std::string old_text = read_file(rotated);
    EXPECT_NE(old_text.find("before rotation"), std::string::npos);
    EXPECT_NE(old_text.find("Recieved Signal for Log Rotation"), std::string::npos);
    EXPECT_NE(logged().find("after rotation"), std::string::npos);
    EXPECT_EQ(logged().find("before rotation"), std::string::npos);
}

TEST_F(SignalChild, InterruptKeepsItsDefaultAction) {
    int status = run([] {
        // A test run started in the background inherits SIGINT ignored; the
        // point is that the set-up leaves the default action alone.
        signal(SIGINT, SIG_DFL);
        signal_setup();
        raise(SIGINT);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(exists(pid));
}

TEST(FatalUnitName, TakesTheLastSourceDirectory) {
    struct {
        const char* path;
        const char* unit;
    } cases[] = {
        {"/build/quorvanel/src/log.cc", "src/log"},
        {"/home/src/quorvanel/src/compat.cc", "src/compat"},
        {"/work/modules/icap/icap.cc", "modules/icap/icap"},
        {"src/main.cc", "src/main"},
        {"/work/mysrc/log.cc", "/work/mysrc/log"},
        {"/work/src.d/x/src/timers.cc", "src/timers"},
    };
    for (const auto& c : cases) {
        char out[256];
        EXPECT_STREQ(fatal_unit_name(c.path, out, sizeof out), c.unit) << c.path;
    }
}

}  // namespace
