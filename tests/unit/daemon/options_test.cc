/*
 * Checks how the daemon's command line turns into global settings, how bad values are refused, and
 * what the usage, version and file checks report. The option tests go through parse, which resets
 * the settings, builds an argument vector, runs options_parse with standard error captured and
 * leaves the globals for the caller to compare. A table drives the plain option cases; separate
 * tests cover the system's stack limit, output texts, file checks, absolute paths and the wiping
 * of arguments. The settings are shared by the whole process, so a test that changes them resets
 * them at its end.
 */
#include "options.h"
#include "settings.h"
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the option reader on a fresh set of settings, as main would.
OptionsResult parse(std::vector<std::string> args, std::string* err = nullptr) {
    // Drops what an earlier parse left, so a global holds its default unless this call's arguments
    // change it. There is no reset after the parse, because callers compare the globals next.
    settings_reset();
    args.insert(args.begin(), "quorvanel");
    // Each argument gets its own writable, NUL-terminated buffer, because argv holds char* and not
    // const char*. The buffers must outlive options_parse, as argv only points into them.
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (auto& a : args) storage.emplace_back(a.begin(), a.end()), storage.back().push_back(0);
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Captured even when the caller passes no err, which keeps usage texts and warnings out of the
    // test log.
    testing::internal::CaptureStderr();
    // The count includes the program name put in front but not the closing null pointer: {"-t",
    // "100"} gives 3, with argv[3] null.
    OptionsResult r = options_parse((int)args.size(), argv.data());
    std::string captured = testing::internal::GetCapturedStderr();
    if (err) *err = captured;
    return r;
}

// One command line and what must come of it. The name labels failures and, through case_name,
// becomes part of the test's name.
struct Case {
    const char* name;
    std::vector<std::string> args;
    OptionsResult result;
    // Compares globals after the parse; null where the result alone is tested.
    std::function<void()> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it the
// failure text would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OptionsTable : public testing::TestWithParam<Case> {};

// Runs one row of CASES: the result first, then the row's own check on the globals that parse left
// behind.
TEST_P(OptionsTable, SetsOrRefuses) {
    const Case& c = GetParam();
    std::string err;
    EXPECT_EQ(parse(c.args, &err), c.result) << c.name;
    // A refusal must also explain itself: the usage text goes to standard error, with the program
    // name taken from argv[0].
    if (c.result == OPTIONS_EXIT_FAIL) {
        EXPECT_NE(err.find("Usage: quorvanel [options]"), std::string::npos);
    }
    if (c.check) c.check();
    settings_reset();
}

// Rows that expect an unchanged value spell out the default, such as 16384 threads or 8192 for
// both buffers. -z is a power of two, so 16 gives 1 << 16 = 65536. BLOCKSIZE follows the larger
// buffer: 1000:20000 gives 20000, while 4096 alone leaves the receive side at 8192 and BLOCKSIZE
// with it. A refused pair changes neither half, so 4096:-8 leaves SND_BUF at 8192. Order matters
// for -l, which derives the feed file from the access log read so far: -a after it yields just
// ".orvfeed".
const Case CASES[] = {
    {"threads above the table keep it", {"-t", "20000"}, OPTIONS_RUN, [] { EXPECT_EQ(MAXTHREADS, 16384); }},
    {"threads within", {"-t", "100"}, OPTIONS_RUN, [] { EXPECT_EQ(MAXTHREADS, 100); }},
    {"threads too many after a good value", {"-t", "100", "-t", "20000"}, OPTIONS_RUN,
     [] { EXPECT_EQ(MAXTHREADS, 100); }},
    {"threads zero refused", {"-t", "0"}, OPTIONS_EXIT_FAIL, [] { EXPECT_EQ(MAXTHREADS, 16384); }},
    {"threads negative refused", {"-t", "-4"}, OPTIONS_EXIT_FAIL, nullptr},
    {"threads not a number refused", {"-t", "many"}, OPTIONS_EXIT_FAIL, nullptr},

    {"stack 16", {"-z", "16"}, OPTIONS_RUN, [] { EXPECT_EQ(max_opt_stack, 65536); }},
    {"stack 30", {"-z", "30"}, OPTIONS_RUN, [] { EXPECT_EQ(max_opt_stack, 1 << 30); }},
    {"stack 31 refused", {"-z", "31"}, OPTIONS_EXIT_FAIL, [] { EXPECT_EQ(max_opt_stack, 1048576); }},
    {"stack 2 refused", {"-z", "2"}, OPTIONS_EXIT_FAIL, nullptr},
    {"stack 0 refused", {"-z", "0"}, OPTIONS_EXIT_FAIL, nullptr},

    {"buffers both", {"-b", "16384:4096"}, OPTIONS_RUN,
     [] { EXPECT_EQ(SND_BUF, 16384); EXPECT_EQ(RCV_BUF, 4096); EXPECT_EQ(BLOCKSIZE, 16384); }},
    {"buffers empty first part", {"-b", ":4096"}, OPTIONS_RUN,
     [] { EXPECT_EQ(SND_BUF, 8192); EXPECT_EQ(RCV_BUF, 4096); EXPECT_EQ(BLOCKSIZE, 8192); }},
    {"buffers first part only", {"-b", "4096"}, OPTIONS_RUN,
     [] { EXPECT_EQ(SND_BUF, 4096); EXPECT_EQ(RCV_BUF, 8192); EXPECT_EQ(BLOCKSIZE, 8192); }},
    {"buffers larger receive", {"-b", "1000:20000"}, OPTIONS_RUN, [] { EXPECT_EQ(BLOCKSIZE, 20000); }},
    {"buffers negative send refused", {"-b", "-1:4096"}, OPTIONS_EXIT_FAIL,
     [] { EXPECT_EQ(SND_BUF, 8192); EXPECT_EQ(RCV_BUF, 8192); EXPECT_EQ(BLOCKSIZE, 8192); }},
    {"buffers negative receive refused", {"-b", "4096:-8"}, OPTIONS_EXIT_FAIL,
     [] { EXPECT_EQ(SND_BUF, 8192); EXPECT_EQ(BLOCKSIZE, 8192); }},

    {"password cache off", {"-P", "0:0"}, OPTIONS_RUN,
     [] { EXPECT_EQ(authflag, 1); EXPECT_EQ(password_cachesize, 8111); EXPECT_EQ(password_cachexpire, 600); }},
    {"password cache age 0", {"-P", "100:0"}, OPTIONS_RUN,
     [] { EXPECT_EQ(authflag, 0); EXPECT_EQ(password_cachesize, 100); EXPECT_EQ(password_cachexpire, 0); }},
    {"password cache negative pair ignored", {"-P", "-1:-1"}, OPTIONS_RUN,
     [] { EXPECT_EQ(authflag, 0); EXPECT_EQ(password_cachesize, 8111); EXPECT_EQ(password_cachexpire, 600); }},
    {"password cache on again", {"-P", "0:0", "-P", "50:60"}, OPTIONS_RUN,
     [] { EXPECT_EQ(authflag, 0); EXPECT_EQ(password_cachesize, 50); EXPECT_EQ(password_cachexpire, 60); }},
    {"password cache without buckets is off", {"-P", "0:600"}, OPTIONS_RUN,
     [] { EXPECT_EQ(authflag, 1); EXPECT_EQ(password_cachesize, 8111); }},
    {"password cache without colon refused", {"-P", "100"}, OPTIONS_EXIT_FAIL, nullptr},
    {"trusted forwarders", {"-F", "10.0.0.1,10.1.0.0-10.1.255.255"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(trusted_forwarders, "10.0.0.1,10.1.0.0-10.1.255.255"); }},
    {"no trusted forwarders by default", {}, OPTIONS_RUN, [] { EXPECT_STREQ(trusted_forwarders, ""); }},
    {"installation key file", {"-y", "/etc/quorvanel/installation.key"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(installation_key_file, "/etc/quorvanel/installation.key"); }},
    {"no installation key by default", {}, OPTIONS_RUN, [] { EXPECT_STREQ(installation_key_file, ""); }},
    {"unreadable forwarders refused", {"-F", "10.0.0.1,proxy.example"}, OPTIONS_EXIT_FAIL, nullptr},

    {"master without colon ignored", {"-M", "master.example"}, OPTIONS_RUN,
     [] { EXPECT_EQ(slave, 0); EXPECT_STREQ(masterhost, ""); }},
    {"master with port", {"-M", "master.example:8080"}, OPTIONS_RUN,
     [] { EXPECT_EQ(slave, 1); EXPECT_STREQ(masterhost, "master.example"); EXPECT_EQ(masterport, 8080); }},
    {"master host too long refused", {"-M", std::string(256, 'h') + ":1"}, OPTIONS_EXIT_FAIL,
     [] { EXPECT_EQ(slave, 0); }},

    {"listener without colon refused", {"-L", "10.0.0.1"}, OPTIONS_EXIT_FAIL, nullptr},
    {"listener", {"-L", "10.0.0.1:3128"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(listenip, "10.0.0.1"); EXPECT_EQ(listenport, 3128); }},
    {"listener address of 15", {"-L", "255.255.255.255:1"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(listenip, "255.255.255.255"); }},
    {"listener address of 16 refused", {"-L", "255.255.255.2550:1"}, OPTIONS_EXIT_FAIL, nullptr},

    {"module dir gets its slash", {"-m", "/srv/modules"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(moduledir, "/srv/modules/"); }},
    {"module dir keeps its slash", {"-m", "/srv/modules/"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(moduledir, "/srv/modules/"); }},

    {"feed file after the access log", {"-a", "/var/log/access.log", "-l", "/var/log/q.log"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(orvfeed, "/var/log/access.log.orvfeed"); EXPECT_STREQ(logfile, "/var/log/q.log"); }},
    {"feed file before the access log", {"-l", "/var/log/q.log", "-a", "/var/log/access.log"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(orvfeed, ".orvfeed"); EXPECT_STREQ(slogfile, "/var/log/access.log"); }},
    {"no feed file without the activity log", {"-a", "/var/log/access.log"}, OPTIONS_RUN,
     [] { EXPECT_STREQ(orvfeed, ""); }},

    {"keep-alive partly", {"-k", "1::3"}, OPTIONS_RUN,
     [] { EXPECT_EQ(TCP_KEEPIDLE_TIME, 1); EXPECT_EQ(TCP_KEEPINTVL_TIME, 75); EXPECT_EQ(TCP_KEEPCNT_COUNTS, 3); }},
    {"keep-alive first only", {"-k", "10"}, OPTIONS_RUN,
     [] { EXPECT_EQ(TCP_KEEPIDLE_TIME, 10); EXPECT_EQ(TCP_KEEPCNT_COUNTS, 9); }},
    {"plain numbers and flags", {"-f", "-d", "5", "-j", "2", "-J", "1000", "-T", "3", "-C", "4", "-o", "2", "-I", "30"},
     OPTIONS_RUN,
     [] {
         // -f takes no value and turns daemonize off; the others are checked in the order their
         // options stand on the command line.
         EXPECT_EQ(daemonize, 0); EXPECT_EQ(loglevel, 5); EXPECT_EQ(PROCESS_OLD_LOGS, 2);
         EXPECT_EQ(LOG_SIZE_LIMIT, 1000); EXPECT_EQ(THREAD_TIMEOUT, 3); EXPECT_EQ(CLIENT_POOL_TIMEOUT, 4);
         EXPECT_EQ(overload_factor, 2); EXPECT_EQ(syncinterval, 30);
     }},
    {"numbers read like atoi", {"-T", "12abc", "-C", "abc"}, OPTIONS_RUN,
     [] { EXPECT_EQ(THREAD_TIMEOUT, 12); EXPECT_EQ(CLIENT_POOL_TIMEOUT, 0); }},
    {"long text is cut", {"-c", std::string(300, 'c')}, OPTIONS_RUN,
     [] { EXPECT_EQ(strlen(configfile), 255u); }},
    {"last value wins", {"-s", "a.xml", "-s", "b.xml"}, OPTIONS_RUN, [] { EXPECT_STREQ(sectionfile, "b.xml"); }},
    {"unknown option ignored", {"-Q", "-c", "x.xml"}, OPTIONS_RUN, [] { EXPECT_STREQ(configfile, "x.xml"); }},
    {"texts", {"-x", "pam", "-K", "HTTP/proxy@REALM", "-r", "/tmp/perf.log", "-H", "proxy.example", "-S", "a,b",
               "-E", "c", "-u", "nobody", "-g", "nogroup", "-p", "/run/q.pid", "-e", "/var/log/ext.log"},
     OPTIONS_RUN,
     [] {
         // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
         EXPECT_STREQ(pamfile, "pam"); EXPECT_STREQ(krbSrvPrinc, "HTTP/proxy@REALM");
         EXPECT_STREQ(plogfile, "/tmp/perf.log"); EXPECT_STREQ(proxyhost, "proxy.example");
         EXPECT_STREQ(syncsections, "a,b"); EXPECT_STREQ(nosyncsections, "c"); EXPECT_STREQ(username, "nobody");
         EXPECT_STREQ(group, "nogroup"); EXPECT_STREQ(pidfile, "/run/q.pid"); EXPECT_STREQ(elogfile, "/var/log/ext.log");
     }},
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, and each must be
// unique in the suite. "stack 16" becomes "stack_16"; two rows whose names differ only in
// punctuation would collide.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    for (const char* p = info.param.name; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

// A single row can be run by its full name, for example
// Options/OptionsTable.SetsOrRefuses/stack_16.
INSTANTIATE_TEST_SUITE_P(Options, OptionsTable, testing::ValuesIn(CASES), case_name);

// The lowest exponent accepted by -z depends on the system, so it is checked against sysconf and
// not a fixed number. With a minimum of 16384 bytes the answer is 14: 1 << 14 reaches it and 1 <<
// 13 = 8192 does not.
TEST(Options, StackMinimumFitsTheSystem) {
    int n = stack_exponent_min();
    EXPECT_GE(1L << n, sysconf(_SC_THREAD_STACK_MIN));
    EXPECT_LT(1L << (n - 1), sysconf(_SC_THREAD_STACK_MIN));
    EXPECT_EQ(parse({"-z", std::to_string(n)}), OPTIONS_RUN);
    // One below the minimum is refused, which ties the parser's limit to the same function.
    EXPECT_EQ(parse({"-z", std::to_string(n - 1)}), OPTIONS_EXIT_FAIL);
    settings_reset();
}

TEST(Options, HelpAndVersionEndTheRun) {
    std::string err;
    // Reading ends at -h: the first -T has set 7 by then, and the 9 is never reached.
    EXPECT_EQ(parse({"-T", "7", "-h", "-T", "9"}, &err), OPTIONS_EXIT_OK);
    // Options read before -h show in the usage text, later ones are not read.
    EXPECT_NE(err.find("another connection (default: 7)\n"), std::string::npos);
    EXPECT_EQ(THREAD_TIMEOUT, 7);
    // The version goes to standard output, which parse does not capture, so the capture is set up
    // around the call here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-v"}), OPTIONS_EXIT_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), version_line() + "\n");
    settings_reset();
}

// The usage text shows the current settings as defaults, so two are changed first: SND_BUF at
// 16384 beside the untouched RCV_BUF gives "16384:8192".
TEST(Options, UsageText) {
    settings_reset();
    SND_BUF = 16384;
    loglevel = 42;
    std::string text = usage_text("/usr/sbin/quorvanel");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("\nVelmora Edition - VERSION - ", 0), 0u);
    EXPECT_NE(text.find(" - BUILD - 20130528\nUsage: /usr/sbin/quorvanel [options]\n\n -c <file>"), std::string::npos);
    EXPECT_NE(text.find("(default: 16384:8192)\n"), std::string::npos);
    EXPECT_NE(text.find(" -d <level>           : set log level (default: 42)\n\n"), std::string::npos);
    EXPECT_NE(text.find(" -P <size:age>        : set the maximum size and age of the password_cache (default: 8111:600)\n"),
              std::string::npos);
    EXPECT_NE(text.find(" -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: 16384)\n"),
              std::string::npos);
    EXPECT_NE(text.find(" Add any of the following to specify logging detail:\n         1 = requests\n"),
              std::string::npos);
    EXPECT_NE(text.find("     32768 = config syncronization\n"), std::string::npos);
    size_t debug = text.find(" 134217728 = debug\n");
    // Stops here when the line is absent, as the sum below would mean nothing with npos.
    ASSERT_NE(debug, std::string::npos);
    // The debug line must be the last one: its offset plus its length is the size of the text.
    EXPECT_EQ(debug + strlen(" 134217728 = debug\n"), text.size());
    EXPECT_NE(text.find(" -y <file>            : file holding the installation key"), std::string::npos);
    // -r and -K are read by the parser, as the "texts" row shows, but the usage text leaves them
    // out.
    EXPECT_EQ(text.find(" -r "), std::string::npos);
    EXPECT_EQ(text.find(" -K "), std::string::npos);
    settings_reset();
}

// The build number appears in the version line and as an integer; a change to it must reach both,
// and the usage test above.
TEST(Options, VersionLine) {
    EXPECT_EQ(version_line(), std::string("Velmora Edition - VERSION - ") + QUORVANEL_VERSION + " - BUILD - 20130528");
    EXPECT_EQ(get_my_release_build(), 20130528);
}

TEST(Options, FileChecks) {
    // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qv-options-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string existing = std::string(dir) + "/section.xml";
    // An empty file is enough, since the last row passes with it as both config and section.
    FILE* f = fopen(existing.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    // The config file is looked at before the section file, so the first row, with both missing,
    // reports only the config. In slave mode a missing config file is accepted.
    struct {
        const char* config;
        const char* section;
        int slave_mode;
        int result;
        const char* message;
    } cases[] = {
        {"", "", 0, 1, "config file option missing\n"},
        {"", existing.c_str(), 1, 0, ""},
        {existing.c_str(), "", 0, 1, "section file option missing\n"},
        {"/nonexistent/q.xml", existing.c_str(), 0, 1, "couldn't stat /nonexistent/q.xml\n"},
        {existing.c_str(), "/nonexistent/s.xml", 0, 1, "couldn't stat /nonexistent/s.xml\n"},
        {existing.c_str(), existing.c_str(), 0, 0, ""},
    };
    for (const auto& c : cases) {
        settings_reset();
        setting_set(configfile, sizeof configfile, c.config);
        setting_set(sectionfile, sizeof sectionfile, c.section);
        slave = c.slave_mode;
        testing::internal::CaptureStderr();
        EXPECT_EQ(options_check_files(), c.result) << c.config << " " << c.section;
        // The whole output is compared, so a passing row must print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // rmdir removes only an empty directory, so the file goes first.
    unlink(existing.c_str());
    rmdir(dir);
    settings_reset();
}

// Relative paths get the working directory in front; absolute and empty ones stay as they are, and
// moduledir keeps its closing slash.
TEST(Options, RelativePathsBecomeAbsolute) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    settings_reset();
    setting_set(configfile, sizeof configfile, "conf/q.xml");
    setting_set(sectionfile, sizeof sectionfile, "/etc/section.xml");
    setting_set(pidfile, sizeof pidfile, "q.pid");
    setting_set(moduledir, sizeof moduledir, "modules/");
    setting_set(installation_key_file, sizeof installation_key_file, "installation.key");
    EXPECT_EQ(options_make_absolute(), 0);
    EXPECT_EQ(std::string(configfile), std::string(cwd) + "/conf/q.xml");
    EXPECT_STREQ(sectionfile, "/etc/section.xml");
    EXPECT_EQ(std::string(pidfile), std::string(cwd) + "/q.pid");
    EXPECT_EQ(std::string(moduledir), std::string(cwd) + "/modules/");
    // Read after the daemon has moved to "/", like the others.
    EXPECT_EQ(std::string(installation_key_file), std::string(cwd) + "/installation.key");
    EXPECT_STREQ(logfile, "");  // unset stays unset

    // The name is expected to outgrow its setting once the directory goes in front. The paths
    // converted above are absolute by now, so logfile is the one under test.
    setting_set(logfile, sizeof logfile, std::string(250, 'l').c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(options_make_absolute(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be made absolute"), std::string::npos);
    settings_reset();
}

// A limit above the table is ignored with a warning, and the value in force stays: 100 after "-t
// 100", otherwise 16384. The number is quoted as typed, even 99999999999, which does not fit a
// 32-bit int. Exactly 16384 is accepted silently.
TEST(Options, ThreadsAboveTheTableAreNamedInAWarning) {
    const struct {
        std::vector<std::string> args;
        int threads;
        const char* warning;  // null: none
    } cases[] = {
        {{"-t", "20000"}, 16384, "-t 20000 is more threads than the table holds; ignored, the limit stays 16384\n"},
        {{"-t", "100", "-t", "99999999999"},
         100,
         "-t 99999999999 is more threads than the table holds; ignored, the limit stays 100\n"},
        {{"-t", "16384"}, 16384, nullptr},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(parse(c.args, &err), OPTIONS_RUN) << c.args.back();
        EXPECT_EQ(MAXTHREADS, c.threads) << c.args.back();
        EXPECT_EQ(err, c.warning ? c.warning : "") << c.args.back();
    }
    settings_reset();
}

TEST(Options, WipeHidesTheArguments) {
    // Arrays and not literals, because options_wipe writes into the arguments.
    char program[] = "quorvanel", option[] = "-c", value[] = "/etc/secret.xml";
    char* argv[] = {program, option, value, nullptr};
    options_wipe(3, argv);
    EXPECT_STREQ(argv[0], "quorvanel");
    // Compares all 15 characters by length; a C string comparison would stop at the first NUL and
    // miss text left behind it.
    EXPECT_EQ(std::string(value, sizeof value - 1), std::string(sizeof value - 1, '\0'));
}

}  // namespace
