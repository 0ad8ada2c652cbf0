// Code tables, system error texts, host lookup and the system-call wrappers.
#include "test_files.h"
#include "compat.h"
#include "log.h"
#include "log_throttle.h"
#include "settings.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool is_dir(const std::string& path) {
    // stat follows symbolic links, so a link to a directory counts as one, and a missing path
    // gives false.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CodeTables, ReasonPhrases) {
    struct {
        int code;
        const char* phrase;
    } cases[] = {
        {200, "OK"}, {204, "No Content"}, {301, "Document Moved"}, {302, "Found"}, {304, "Not Modified"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {407, "Proxy Authentication Required"}, {500, "Internal Error"}, {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"}, {503, "Connection Failed"}, {530, "Login incorrect"},
        {418, "Unknown"}, {0, "Unknown"}, {-1, "Unknown"},
    };
    // A code without an entry, including zero and negative ones, still gets a printable phrase and
    // not a null pointer.
    for (const auto& c : cases) EXPECT_STREQ(code_to_error(c.code), c.phrase) << c.code;
}

// The proxy answers a cut request header, a silent server and a request of
// another HTTP version with these itself: their status lines must not say
// "Unknown".
TEST(CodeTables, PhrasesOfOurOwnAnswers) {
    EXPECT_STREQ(code_to_error(408), "Request Timeout");
    EXPECT_STREQ(code_to_error(504), "Gateway Timeout");
    EXPECT_STREQ(code_to_error(505), "HTTP Version Not Supported");
}

TEST(CodeTables, FailurePagesAndLdapResults) {
    struct {
        int code;
        const char* page;
    } pages[] = {{-4, "badauth"}, {-3, "nodns"}, {-2, "noconnect"}, {-1, "unknown"}, {0, "unknown"}, {7, "unknown"}};
    // Codes -4 to -2 have pages of their own. The other values tried, -1 and positive ones among
    // them, share the page "unknown".
    for (const auto& c : pages) EXPECT_STREQ(error_to_template(c.code), c.page) << c.code;

    struct {
        int result;
        const char* text;
    } ldap[] = {{0, "Authentication failed"},
                {1, "Authentication successful"},
                {-1, "Authentication could not be performed"},
                {2, "OK"},
                {-2, "OK"}};
    // The result is three-valued: 1 is success, 0 a refusal and -1 a check that could not be made.
    // Values outside that range fall through to "OK", so a caller must not take that text as proof
    // of a login.
    for (const auto& c : ldap) EXPECT_STREQ(qvanel_ldaperror(c.result), c.text) << c.result;
}

TEST(CodeTables, SystemErrorTexts) {
    struct {
        int number;
        const char* text;
    } cases[] = {
        {0, ""},
        {4, "EINTR: Interrupted function call ."},
        {12, "ENOMEM: Not enough space"},
        {18, "EXDEV: Improper link"},
        {25, "ENOTTY: Inappropriate I/O control operation"},
        {29, "ESPIPE: Invalid seek"},
        {35, "EDEADLOCK: Resource deadlock avoided"},
        {36, "ENAMETOOLONG: Filename too long"},
        {102, "ENETRESET: Connection aborted by network"},
        {104, "ECONNRESET: Connection reset"},
        {105, "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))"},
        {107, "ENOTCONN: The socket is not connected"},
        {110, "ETIMEDOUT: Connection timed out"},
        {111, "ECONNREFUSED: Connection refused"},
        {113, "EHOSTUNREACH: Host is unreachable"},
        {115, "EINPROGRESS: Operation in progress"},
        {129, "EKEYREJECTED: Key was rejected by service"},
        {-5, "OK"},
        {130, "OK"},
        {100000, "OK"},
    };
    // Zero gives an empty text, while negative numbers and numbers past the last row, 129, give
    // "OK".
    for (const auto& c : cases) EXPECT_STREQ(wsa_strerror(c.number), c.text) << c.number;

    // These twelve numbers lie inside the table's range but have no row, so they read like numbers
    // outside it.
    const int missing[] = {41, 48, 50, 55, 58, 59, 68, 69, 73, 109, 118, 119};
    for (int number : missing) EXPECT_STREQ(wsa_strerror(number), "OK") << number;

    // Every other row names the number the system gives that name.
    int rows = 0;
    for (int number = 1; number < 130; number++) {
        std::string text = wsa_strerror(number);
        if (text == "OK") continue;
        rows++;
        // Without a colon the name would be the whole text, and the substr below would then be
        // empty, so the check fails without throwing.
        std::string name = text.substr(0, text.find(':'));
        EXPECT_EQ(text.substr(name.size(), 2), ": ") << number;
        EXPECT_GT(text.size(), name.size() + 2) << number;
    }
    // The loop visits 129 numbers, and the 12 without a row are skipped: 129 - 12 = 117. Adding or
    // dropping a row means changing this count and the list above.
    EXPECT_EQ(rows, 117);  // 118 rows with row 0
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. It
    // ties the row to the platform's own constant and not to a number typed here.
    EXPECT_EQ(std::string(wsa_strerror(ECONNREFUSED)).rfind("ECONNREFUSED", 0), 0u);
    EXPECT_EQ(std::string(wsa_strerror(EOPNOTSUPP)).rfind("EOPNOTSUPP", 0), 0u);
    EXPECT_EQ(std::string(wsa_strerror(EHOSTDOWN)).rfind("EHOSTDOWN", 0), 0u);
}

// Captures activity-log lines written during one test.
class CompatLog : public ::testing::Test {
protected:
    std::string dir, log;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/qcompattestXXXXXX";
        dir = mkdtemp(tmpl);
        log = dir + "/activity.log";
        // An already open descriptor would keep sending lines to the earlier file, so it is closed
        // and reset before logfile names the new one.
        if (logfd != -1) close(logfd);
        logfd = -1;
        snprintf(logfile, sizeof logfile, "%s", log.c_str());
        // Tests here log into a fresh file and look for particular lines, so repeat counts from an
        // earlier test must not carry over.
        log_repeats_forget();
    }
    void TearDown() override {
        if (logfd != -1) close(logfd);
        logfd = -1;
        // The directory is about to vanish, so the name is cleared to keep later tests from
        // logging into it.
        logfile[0] = 0;
        // Write permission is restored first, because rm cannot empty a directory that its owner
        // may not write to.
        std::system(("chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'").c_str());
    }
    std::string logged() const { return read_file(log); }
};

TEST_F(CompatLog, RecursiveDirectoryCreatesEveryMissingLevel) {
    std::string deep = dir + "/a/b/c";
    EXPECT_EQ(create_recursive_directory(deep.c_str()), 1);
    EXPECT_TRUE(is_dir(deep));
    EXPECT_EQ(create_recursive_directory((deep + "/").c_str()), 1);  // existing levels are fine
    // substr(1) drops the leading slash of dir, so the path starts with exactly two slashes and
    // has doubled ones further in. Empty components must be passed over and not treated as names.
    EXPECT_EQ(create_recursive_directory(("//" + dir.substr(1) + "//a//d").c_str()), 1);
    EXPECT_TRUE(is_dir(dir + "/a/d"));
    // Neither the root nor an empty path has a level to create, and both count as success.
    EXPECT_EQ(create_recursive_directory("/"), 1);
    EXPECT_EQ(create_recursive_directory(""), 1);
    EXPECT_EQ(logged(), "");
}

TEST_F(CompatLog, RecursiveDirectoryStopsAtTheFirstFailure) {
    std::string blocker = dir + "/file";
    FILE* f = fopen(blocker.c_str(), "w");
    fclose(f);
    // mkdir below a regular file fails with ENOTDIR, number 20, which is the number and name
    // expected in the log line.
    std::string path = blocker + "/x/y";
    EXPECT_EQ(create_recursive_directory(path.c_str()), -1);
    std::string text = logged();
    // The message carries the path as the caller passed it, and the system error in front of it
    // comes from mkdir.
    EXPECT_NE(text.find("] error: advice: [system: mkdir:20:ENOTDIR: Not a directory], in create_recursive_directory, "
                        "failed to create directory " + path + "\n"),
              std::string::npos)
        << text;
    // Going on after the failure to try y as well would add a second line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
}

TEST_F(CompatLog, RecursiveDirectoryRefusesPathsBeyond255Characters) {
    // The temporary directory's name has 22 characters, so the first level ends at 22 + 1 + 200 =
    // 223 and fits, while the whole path has 324. Levels made before the refusal stay on disk.
    std::string path = dir + "/" + std::string(200, 'a') + "/" + std::string(100, 'b');
    EXPECT_EQ(create_recursive_directory(path.c_str()), -1);
    EXPECT_TRUE(is_dir(dir + "/" + std::string(200, 'a')));
    EXPECT_FALSE(is_dir(path));
}

TEST_F(CompatLog, OpenFailuresOtherThanFileTableAreNotLogged) {
    std::string missing = dir + "/missing/file";
    // Clearing errno first proves that ENOENT was set by this call and that the wrapper hands it
    // on to its caller.
    errno = 0;
    EXPECT_EQ(s_open(missing.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_open64(missing.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(s_fopen(missing.c_str(), "r"), nullptr);
    EXPECT_EQ(s_opendir(missing.c_str()), nullptr);
    // An address family of -1 is refused by the system, which gives a socket failure that has
    // nothing to do with descriptors running out.
    EXPECT_EQ(s_socket(-1, SOCK_STREAM, 0), -1);
    EXPECT_EQ(logged(), "");

    // The same wrappers must also hand back usable results when the call succeeds.
    int fd = s_open((dir + "/made").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    FILE* file = s_fopen((dir + "/made").c_str(), "r");
    ASSERT_NE(file, nullptr);
    fclose(file);
    DIR* d = s_opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    closedir(d);
}

// Descriptor exhaustion is simulated by a file table limit in a child:
// EMFILE, the process limit, must not start the pool recovery.
TEST_F(CompatLog, ProcessDescriptorLimitStartsNoRecovery) {
    // The limit is lowered in a child so that the test process keeps its own descriptors.
    pid_t child = fork();
    if (child == 0) {
        // This opens the log before the limit is set. Otherwise an absent recovery line could just
        // mean that the log could not be opened.
        putlog(LOG_ADVICE, "log held open");
        struct rlimit limit = {8, 8};
        setrlimit(RLIMIT_NOFILE, &limit);
        // With a limit of 8 only the numbers 0 to 7 can be handed out, so at least half of these
        // 16 calls fail with EMFILE.
        for (int i = 0; i < 16; i++) s_socket(AF_INET, SOCK_STREAM, 0);
        // _exit skips exit handlers and the flushing of output buffers copied from the parent.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A crash would read as exit status 0 without the first check.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(logged().find("failure opening file descriptor"), std::string::npos) << logged();
}

TEST_F(CompatLog, AcceptLogsEveryFailureButNotASocket) {
    // A regular file stands in for a descriptor that is not a socket. It is the log itself,
    // created empty, so any line written would show.
    int fd = open(log.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(s_accept(fd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    close(fd);
    EXPECT_EQ(logged(), "");

    int unbound = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(s_accept(unbound, nullptr, nullptr), -1);
    // errno must still hold the error of accept after the log line was written, and it is checked
    // before close can change it.
    EXPECT_EQ(errno, EINVAL);
    close(unbound);
    EXPECT_NE(logged().find("] error: advice: [system: accept:22:EINVAL: Invalid argument], in s_accept, unable to "
                            "connect on a socket\n"),
              std::string::npos)
        << logged();
}

TEST_F(CompatLog, FdFailureLogsItsRecovery) {
    fd_failure();
    EXPECT_NE(logged().find("] error: network: failure opening file descriptor, attempting to free resources\n"),
              std::string::npos);
}

TEST(HostLookup, FirstIpv4AddressOfName) {
    HOSTENT* host = p_gethostbyname("127.0.0.9");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->length, 4);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, host->address, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.9");
    hostent_free(host);

    host = p_gethostbyname("localhost");
    ASSERT_NE(host, nullptr);
    // Only the first byte is compared, so any address of the loopback network is accepted for this
    // name.
    EXPECT_EQ((unsigned char)host->address[0], 127);
    hostent_free(host);
}

TEST(HostLookup, RecordWithoutAddressIsAnInconsistency) {
    char tmpl[] = "/tmp/qhosttestXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log = dir + "/activity.log";
    pid_t child = fork();
    // The failed check ends the process, so it runs in a child, and the changes to logfd and
    // logfile there do not touch the parent.
    if (child == 0) {
        if (logfd != -1) close(logfd);
        logfd = -1;
        snprintf(logfile, sizeof logfile, "%s", log.c_str());
        freopen("/dev/null", "w", stdout);
        // calloc leaves the address pointer null, which is the state hostent_free must refuse.
        HOSTENT* broken = static_cast<HOSTENT*>(calloc(1, sizeof(HOSTENT)));
        hostent_free(broken);
        // Reached only if hostent_free returns. 99 cannot be confused with the exit status 1
        // expected below.
        _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(read_file(log).find("ASSERTION: src/misc:"), std::string::npos);
    EXPECT_NE(read_file(log).find(" in function hostent_free\n"), std::string::npos);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(PassThrough, MremapMayMoveAndEnvironmentCalls) {
    long page = sysconf(_SC_PAGESIZE);
    void* block = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    static_cast<char*>(block)[0] = 'q';
    // Growing 64-fold may not fit in place, and then the kernel has to move the block. The byte
    // written before must be found at the new address.
    void* grown = p_mremap(block, page, 64 * page, 0);  // flags ignored: moving is allowed
    ASSERT_NE(grown, MAP_FAILED);
    EXPECT_EQ(static_cast<char*>(grown)[0], 'q');
    // Only the returned address is unmapped, since the old one may no longer be mapped.
    munmap(grown, 64 * page);

    EXPECT_EQ(p_setenv("QUORVANEL_COMPAT_TEST", "1", 1), 0);
    EXPECT_STREQ(getenv("QUORVANEL_COMPAT_TEST"), "1");
    unsetenv("QUORVANEL_COMPAT_TEST");

    // poll ignores negative descriptors, and with a zero timeout it returns 0 at once.
    struct pollfd none[1] = {{-1, POLLIN, 0}};
    EXPECT_EQ(p_poll(none, 1, 0), 0);
}

}  // namespace
