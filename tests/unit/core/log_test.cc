// Activity log: line format and level mask, the buffer of recent lines,
// rotation by size and on request, and gzip compression of rotated logs.
#include "log.h"
#include "log_file.h"
#include "settings.h"
#include "test_files.h"
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// Each instance owns a fresh directory under /tmp and removes it with all its contents when it
// goes, so a test can compare the directory's whole listing without cleaning up first.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the unique suffix over the six X characters in place, so the template has
        // to be a writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qlogtestXXXXXX";
        path = mkdtemp(tmpl);
    }
    // The recursive removal also takes what tests leave besides plain files, such as a FIFO. The
    // single quotes keep the path one shell word.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Returns the entries in sorted order. The test on the first character drops "." and "..", and
    // with them every hidden file, so a name starting with a dot would go unnoticed here.
    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR* dir = opendir(path.c_str());
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(dir);
        return out;
    }
};

// lstat looks at the entry itself and does not follow links. A symbolic link therefore counts as
// existing whatever it points to, which the test with the /dev/full link relies on.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Opening with "wb" truncates, so a second call on the same path replaces the content and does not
// add to it.
void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Unpacks an archive for comparison. Failures come back as marker texts that no test uses as a
// payload, so they show up in the failed comparison. An empty archive gives "", which differs from
// both markers. The loop stops once 1 MiB has been gathered, so a runaway archive cannot fill
// memory.
std::string gunzip(const std::string& path) {
    std::string out;
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return "<unreadable>";
    char block[4096];
    int n = 0;
    while (out.size() < (1u << 20) && (n = gzread(in, block, sizeof block)) > 0) out.append(block, n);
    if (n < 0) out = "<corrupt>";
    gzclose(in);
    return out;
}

// Takes the descriptor by address because -1 is how the logging globals say "not open". Resetting
// it makes a second call do nothing and stops a later close from hitting a reused number.
void close_log(int* fd) {
    if (*fd != -1) close(*fd);
    *fd = -1;
}

// Points the activity log at a fresh directory and restores the settings.
class LogFixture : public ::testing::Test {
protected:
    // Being a member, the directory outlives TearDown, so the logs are closed before their
    // directory is removed.
    TempDir dir;
    std::string log;
    // These initializers run when the fixture is constructed, before SetUp changes anything, so
    // they hold the values from before the test.
    int saved_level = loglevel, saved_daemonize = daemonize, saved_limit = LOG_SIZE_LIMIT,
        saved_old = PROCESS_OLD_LOGS;

    // Closes a descriptor left by an earlier test first; otherwise putlog would go on writing to
    // that file and never open the new path. With daemonize at 1 nothing is printed to stdout, and
    // a size limit of 0 switches rotation by size off until a test sets its own limit.
    void SetUp() override {
        close_log(&logfd);
        log = dir.file("activity.log");
        snprintf(logfile, sizeof logfile, "%s", log.c_str());
        daemonize = 1;
        LOG_SIZE_LIMIT = 0;
    }
    // Clears all three paths as well as the descriptors, so that no later test can reopen a log in
    // a directory that is about to vanish.
    void TearDown() override {
        close_log(&logfd);
        close_log(&slogfd);
        close_log(&elogfd);
        logfile[0] = slogfile[0] = elogfile[0] = 0;
        loglevel = saved_level;
        daemonize = saved_daemonize;
        LOG_SIZE_LIMIT = saved_limit;
        PROCESS_OLD_LOGS = saved_old;
    }
    // Starts the next case with an empty, closed log.
    void fresh_log() {
        // The close has to come with the unlink: through a descriptor still open, the next line
        // would go into the deleted file and reading the path would find nothing.
        close_log(&logfd);
        unlink(log.c_str());
    }
    // Lists the rotated copies of one log: fourteen digits, a dash, the log's name and perhaps a
    // numeric suffix, as in 20240101000000-activity.log.1. The whole name must match, so neither
    // the live log nor a .gz archive is counted.
    std::vector<std::string> stamped(const std::string& name) const {
        std::vector<std::string> out;
        const std::regex pattern("[0-9]{14}-" + name + "(\\.[0-9]+)?");
        for (const std::string& n : dir.names())
            if (std::regex_match(n, pattern)) out.push_back(n);
        return out;
    }
};

// This is 2^27 - 1, the lowest 27 bits set. LOG_DEBUG is not among them, which is why the cases
// that expect debug lines add it explicitly.
const int DEFAULT_MASK = 134217727;

// One call of putlog under a given mask, with the text expected after the time and client id.
struct LineCase {
    const char* what;
    int level;
    int mask;
    const char* tail;  // what follows the client id; nullptr: nothing written
};

// The rows fix two sets of rules. For the label, no category bit gives "advice: ", one gives that
// category's own label and two give none. For the mask, a debug line needs LOG_DEBUG and another
// of its bits in the mask. For example, LOG_DEBUG | LOG_CACHE under DEFAULT_MASK shares only the
// cache bit and is dropped, while adding LOG_DEBUG to the mask lets it through.
const LineCase line_cases[] = {
    {"errors alone get the advice label", LOG_ERROR, DEFAULT_MASK, "error: advice: x"},
    {"errors with one category", LOG_ERROR | LOG_SYNC, DEFAULT_MASK, "error: sync: x"},
    {"two categories get no label", LOG_REQUEST | LOG_NETWORK, DEFAULT_MASK, "x"},
    {"prefixes in order debug, error, warn", LOG_DEBUG | LOG_ERROR | LOG_WARNING | LOG_CACHE,
     DEFAULT_MASK | LOG_DEBUG, "debug: error: warn: cache: x"},
    {"debug and caching need both bits", LOG_DEBUG | LOG_CACHE, DEFAULT_MASK, nullptr},
    {"debug and caching with both bits", LOG_DEBUG | LOG_CACHE, DEFAULT_MASK | LOG_DEBUG, "debug: cache: x"},
    {"debug alone is never written", LOG_DEBUG, -1, nullptr},
    {"debug needs another shared bit", LOG_DEBUG | LOG_CACHE, LOG_DEBUG | LOG_ICP, nullptr},
    {"level 0 whatever the mask", LOG_ADVICE, 0, "advice: x"},
    {"category outside the mask", LOG_CACHE, DEFAULT_MASK & ~LOG_CACHE, nullptr},
    {"category in the mask", LOG_ICP, LOG_ICP, "ICP: x"},
    {"warnings alone", LOG_WARNING, DEFAULT_MASK, "warn: advice: x"},
    {"verify has its label", LOG_VERIFY, LOG_VERIFY, "verify: x"},
    {"URL blacklist label", LOG_URLBL, DEFAULT_MASK, "URL blacklist: x"},
};

TEST_F(LogFixture, LineFormatAndMaskTable) {
    // The fixed part is 24 characters long: 19 for the time, a space, "[0]" and a space. Since the
    // dot does not match a line feed and the whole text must match, a second line in the file
    // would fail too.
    const std::regex head("[0-9]{4} [0-9]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[0\\] (.*)\n");
    for (const LineCase& c : line_cases) {
        SCOPED_TRACE(c.what);
        // Starting each row with a deleted log means the text read back can only come from this
        // row's call.
        fresh_log();
        loglevel = c.mask;
        putlog(c.level, "%s", "x");
        std::string written = read_file(log);
        if (!c.tail) {
            EXPECT_EQ(written, "");
            continue;
        }
        // The match keeps iterators into the text it was made from, so that text must be a named
        // string that outlives it, not a temporary.
        std::smatch m;
        ASSERT_TRUE(std::regex_match(written, m, head)) << written;
        EXPECT_EQ(m[1].str(), c.tail);
    }
}

// The limit covers the whole line, not just the message: 24 characters of time and client id and 8
// of "advice: " leave 8159 of the 10000 'm', and the line feed comes on top as character 8192.
// Finding the first line feed at 8191 shows that the cut did not drop it.
TEST_F(LogFixture, LongMessageIsCutTo8191CharactersAndOneLineFeed) {
    std::string message(10000, 'm');
    putlog(LOG_ADVICE, "%s", message.c_str());
    std::string written = read_file(log);
    ASSERT_EQ(written.size(), 8192u);
    EXPECT_EQ(written.back(), '\n');
    EXPECT_EQ(written.find('\n'), 8191u);
}

// The two calls cover both sides: the first message brings its own line feed and must not gain
// another, the second brings none and must get one.
TEST_F(LogFixture, LineEndingInLineFeedGetsNoSecond) {
    putlog(LOG_ADVICE, "one\n");
    putlog(LOG_ADVICE, "two");
    std::string written = read_file(log);
    EXPECT_NE(written.find("one\n"), std::string::npos);
    EXPECT_EQ(written.find("\n\n"), std::string::npos);
    EXPECT_EQ(written.back(), '\n');
}

// Printed text and file must be equal byte for byte, so the console gets the same time, id and
// label, and the mask applies to both. The mask holds only LOG_ICP, so the LOG_CACHE line must
// appear in neither.
TEST_F(LogFixture, ForegroundAlsoPrintsWrittenLines) {
    daemonize = 0;
    loglevel = LOG_ICP;
    testing::internal::CaptureStdout();
    putlog(LOG_ICP, "shown");
    putlog(LOG_CACHE, "masked");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, read_file(log));
    EXPECT_NE(printed.find("] ICP: shown\n"), std::string::npos);
    EXPECT_EQ(printed.find("masked"), std::string::npos);
}

// The parent directory does not exist, so the open fails. The descriptor must stay -1, so that a
// later line can try again, and the directory must not be created on the way.
TEST_F(LogFixture, LogThatCannotBeOpenedDropsTheLineQuietly) {
    snprintf(logfile, sizeof logfile, "%s", dir.file("missing/activity.log").c_str());
    putlog(LOG_ADVICE, "lost");
    EXPECT_EQ(logfd, -1);
    EXPECT_FALSE(exists(dir.file("missing")));
}

// With room for three, adding "d" drops "a" from the old end. The list is walked both ways because
// every entry is linked in two directions, and a mistake in one chain would not show in the other.
TEST(LogBuffer, KeepsNewestLinesUpToCapacity) {
    LOGBUFFER buffer;
    logbuffer_resize(&buffer, 3);
    for (const char* line : {"a", "b", "c", "d"}) logbuffer_add(&buffer, line);
    ASSERT_EQ(buffer.count, 3);
    std::vector<std::string> newest_first;
    for (LOGBUFFER_ENTRY* e = buffer.newest; e; e = e->older) newest_first.push_back(e->line);
    EXPECT_EQ(newest_first, (std::vector<std::string>{"d", "c", "b"}));
    std::vector<std::string> oldest_first;
    for (LOGBUFFER_ENTRY* e = buffer.oldest; e; e = e->newer) oldest_first.push_back(e->line);
    EXPECT_EQ(oldest_first, (std::vector<std::string>{"b", "c", "d"}));

    logbuffer_resize(&buffer, -1);  // ignored
    EXPECT_EQ(buffer.capacity, 3);
    // Shrinking drops from the old end, leaving only "d" out of b, c, d. Both ends must then be
    // the same entry, and its older link must be null, or a walk would run into freed entries.
    logbuffer_resize(&buffer, 1);
    ASSERT_EQ(buffer.count, 1);
    EXPECT_STREQ(buffer.newest->line, "d");
    EXPECT_EQ(buffer.newest, buffer.oldest);
    EXPECT_EQ(buffer.newest->older, nullptr);

    // At capacity 1 each new line replaces the only entry, so both ends of the list change at
    // once.
    logbuffer_add(&buffer, "e");
    EXPECT_EQ(buffer.count, 1);
    EXPECT_STREQ(buffer.oldest->line, "e");
}

// Separates two ways of emptying the buffer: clearing leaves the capacity at 1000 and the next
// line is kept, while a capacity of 0 discards the lines and refuses new ones.
TEST(LogBuffer, ClearKeepsCapacityAndZeroStopsCollecting) {
    LOGBUFFER buffer;
    EXPECT_EQ(buffer.capacity, 1000);
    logbuffer_add(&buffer, "a");
    logbuffer_add(&buffer, "b");
    logbuffer_clear(&buffer);
    EXPECT_EQ(buffer.count, 0);
    EXPECT_EQ(buffer.newest, nullptr);
    EXPECT_EQ(buffer.oldest, nullptr);
    EXPECT_EQ(buffer.capacity, 1000);
    // Adding after a clear checks that the list can be started again from null ends.
    logbuffer_add(&buffer, "c");
    EXPECT_EQ(buffer.count, 1);

    logbuffer_resize(&buffer, 0);
    EXPECT_EQ(buffer.count, 0);
    logbuffer_add(&buffer, "d");
    EXPECT_EQ(buffer.count, 0);
    EXPECT_EQ(buffer.newest, nullptr);
}

// Lines added while the lock is held elsewhere wait, and none is lost or
// kept twice, in order per thread, once a reader settles the buffer.
TEST(LogBuffer, ConcurrentLinesAreAllLinkedInOrderOnceSettled) {
    LOGBUFFER buffer;
    logbuffer_resize(&buffer, 5000);
    // 8 threads of 500 lines and the one line below make 4001, under the capacity of 5000, so a
    // missing line is lost and not merely pushed out.
    const int threads = 8, lines = 500;
    {
        // A reader holds the lock while a line arrives.
        std::shared_lock<std::shared_mutex> reading(buffer.lock);
        // This thread holds the lock itself, so the call would never return if adding waited for
        // it. The line is set aside instead, which is why the count is still 0.
        logbuffer_add(&buffer, "while reading");
        EXPECT_EQ(buffer.count, 0);
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&buffer, t] {
            for (int i = 0; i < lines; i++)
                logbuffer_add(&buffer, ("w" + std::to_string(t) + " " + std::to_string(i)).c_str());
        });
    for (std::thread& w : writers) w.join();
    // Links whatever lines are still waiting. It comes after the joins, so no writer can add
    // another line between this and the count.
    logbuffer_settle(&buffer);
    ASSERT_EQ(buffer.count, threads * lines + 1);
    EXPECT_STREQ(buffer.oldest->line, "while reading");
    std::vector<int> next(threads, 0);
    for (LOGBUFFER_ENTRY* e = buffer.oldest; e; e = e->newer) {
        // Checks the backward link of every neighbouring pair during the forward walk, so one pass
        // covers both chains.
        if (e->newer) {
            ASSERT_EQ(e->newer->older, e);
        }
        int t = -1, i = -1;
        // The line "while reading" also starts with a w, but no number follows, so it is not
        // converted and is passed over.
        if (sscanf(e->line, "w%d %d", &t, &i) != 2) continue;
        ASSERT_EQ(i, next[t]) << e->line;
        next[t]++;
    }
    for (int count : next) EXPECT_EQ(count, lines);

    // Drops the 3001 oldest of the 4001 lines. The 4000 lines that follow are four times the new
    // capacity, so all the earlier ones must be pushed out and even the oldest entry reads
    // "again".
    logbuffer_resize(&buffer, 1000);
    EXPECT_EQ(buffer.count, 1000);
    // Assigning over these thread objects is allowed only because they were joined above;
    // assigning to one still joinable would end the program.
    for (int t = 0; t < threads; t++)
        writers[t] = std::thread([&buffer] {
            for (int i = 0; i < lines; i++) logbuffer_add(&buffer, "again");
        });
    for (std::thread& w : writers) w.join();
    logbuffer_settle(&buffer);
    EXPECT_EQ(buffer.count, 1000);
    EXPECT_STREQ(buffer.oldest->line, "again");
}

TEST_F(LogFixture, PutlogFillsTheBufferWithMaskedLinesButNoDebugLines) {
    // Creating the buffer this way makes it one that putlog fills. The smart pointer hands it back
    // through logbuffer_free even when an ASSERT leaves the test early.
    std::unique_ptr<LOGBUFFER, decltype(&logbuffer_free)> made(logbuffer_create(), logbuffer_free);
    LOGBUFFER* buffer = made.get();
    ASSERT_NE(buffer, nullptr);
    loglevel = LOG_DEBUG | LOG_CACHE;
    putlog(LOG_ICP, "buffered %d", 1);  // outside the mask: buffered, not written
    ASSERT_GT(buffer->count, 0);
    std::string newest = buffer->newest->line;
    EXPECT_NE(newest.find("] ICP: buffered 1"), std::string::npos) << newest;
    // The buffered copy carries the time and label but no line feed, unlike the line in the file.
    EXPECT_EQ(newest.back(), '1');
    EXPECT_EQ(read_file(log), "");

    int before = buffer->count;
    // The mask has both bits, so this line does reach the file. The unchanged count therefore
    // shows that debug lines are kept out of the buffer as such and not by the mask.
    putlog(LOG_DEBUG | LOG_CACHE, "debug line");
    EXPECT_EQ(buffer->count, before);
    EXPECT_NE(read_file(log).find("debug: cache: debug line"), std::string::npos);
}

// Bytes of one line written by write_until_rotation: time and client id
// (24), "advice: " (8), the message (48) and the line feed.
const off_t PADDED_LINE = 81;

// Writes lines until the activity log rotates; false when it never does.
bool write_until_rotation(std::vector<std::string>* lines) {
    // A hundred lines of 81 bytes are 8100 bytes, far beyond the 1000 the callers set, so running
    // out of lines means that rotation does not work.
    for (int i = 0; i < 100; i++) {
        putlog(LOG_ADVICE, "line %03d padding padding padding padding padding", i);
        // Adding 1000 and dropping the first digit pads with zeros: 7 becomes "1007" and then
        // "007", the same text that %03d gives in the logged line.
        lines->push_back("line " + std::to_string(1000 + i).substr(1));
        // putlog opens the log when it needs it, so a descriptor of -1 right after a line shows
        // that this line set off the rotation.
        if (logfd == -1) return true;
    }
    return false;
}

TEST_F(LogFixture, SizeRotationDeletesWithJ0) {
    LOG_SIZE_LIMIT = 1000;
    PROCESS_OLD_LOGS = 0;
    // Opens the log, so that the loop's test on the descriptor holds at the start and stat finds a
    // file.
    putlog(LOG_ADVICE, "first");
    off_t size_before = 0;
    for (int i = 0; i < 100 && logfd != -1; i++) {
        struct stat st;
        // Measured before each line, so when the loop ends size_before is what the file held just
        // ahead of the line that rotated it.
        stat(log.c_str(), &st);
        size_before = st.st_size;
        putlog(LOG_ADVICE, "line %03d padding padding padding padding padding", i);
    }
    ASSERT_EQ(logfd, -1) << "never rotated";
    EXPECT_LT(size_before, 1000);  // not rotated early
    EXPECT_GE(size_before + PADDED_LINE, 1000);  // but by the first line that reached the limit
    EXPECT_TRUE(dir.names().empty());  // deleted, nothing kept
    putlog(LOG_ADVICE, "after");
    std::string fresh = read_file(log);
    EXPECT_NE(fresh.find("after"), std::string::npos);
    EXPECT_EQ(fresh.find("first"), std::string::npos);
}

// With 2 the full log is moved to a time-stamped name and left uncompressed. All lines written so
// far, including the one that reached the limit, must be in it, and the log's own path stays free
// until the next line.
TEST_F(LogFixture, SizeRotationKeepsTimeStampedFileWithJ2) {
    LOG_SIZE_LIMIT = 1000;
    PROCESS_OLD_LOGS = 2;
    // The times taken before and after enclose the rotation, so a second that ticks over in
    // between does no harm. The stamps can be compared as text because they have a fixed width and
    // run from year to second.
    time_t before = time(nullptr);
    std::vector<std::string> lines;
    ASSERT_TRUE(write_until_rotation(&lines));
    time_t after = time(nullptr);
    std::vector<std::string> kept = stamped("activity.log");
    ASSERT_EQ(kept.size(), 1u);
    char low[32], high[32];
    strftime(low, sizeof low, "%Y%m%d%H%M%S", localtime(&before));
    strftime(high, sizeof high, "%Y%m%d%H%M%S", localtime(&after));
    std::string stamp = kept[0].substr(0, 14);
    EXPECT_GE(stamp, std::string(low));
    EXPECT_LE(stamp, std::string(high));
    std::string content = read_file(dir.file(kept[0]));
    EXPECT_GE(content.size(), 1000u);
    for (const std::string& line : lines) EXPECT_NE(content.find(line), std::string::npos) << line;
    EXPECT_FALSE(exists(log));
}

// With 1 the rotated log is only queued; the compression happens when zip_files runs.
TEST_F(LogFixture, SizeRotationQueuesForGzipWithJ1) {
    LOG_SIZE_LIMIT = 1000;
    PROCESS_OLD_LOGS = 1;
    std::vector<std::string> lines;
    ASSERT_TRUE(write_until_rotation(&lines));
    std::vector<std::string> kept = stamped("activity.log");
    ASSERT_EQ(kept.size(), 1u);
    // Has to be read before zip_files, which removes the source once its archive is complete.
    std::string original = read_file(dir.file(kept[0]));
    zip_files(nullptr);
    EXPECT_FALSE(exists(dir.file(kept[0])));
    EXPECT_EQ(gunzip(dir.file(kept[0] + ".gz")), original);
}

namespace {

// Whether the condition came true within five seconds.
template <class Condition>
bool wait_until(Condition condition) {
    for (int i = 0; i < 5000; i++) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the final pause, so that a change during that pause is not missed.
    return condition();
}

// Each of `threads` threads logs "NAME T line I" for every I below `lines`.
void log_from_threads(int threads, int lines, const std::string& name = "writer") {
    // Returns only after every thread has finished, so each putlog call made here is over when the
    // caller reads the files.
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([t, lines, name] {
            for (int i = 0; i < lines; i++) putlog(LOG_ADVICE, "%s %d line %d", name.c_str(), t, i);
        });
    for (std::thread& w : writers) w.join();
}

}  // namespace

TEST_F(LogFixture, ConcurrentWritersLoseNoLineAcrossRotations) {
    // Many rotations fall into the same second here; none may replace another.
    LOG_SIZE_LIMIT = 4000;
    // Keeps every rotated file as plain text, so all the lines can be searched for afterwards.
    PROCESS_OLD_LOGS = 2;
    // Lines queued together are written together, so how many rotations a
    // round brings depends on the threads' timing: rounds go on until
    // enough rotations fell into the same second.
    const int threads = 8, lines = 150;
    int rounds = 0;
    // Each round has its own name, so a line lost in one round cannot be covered by the same line
    // of another. A round writes some 59,000 bytes against a limit of 4000, and the loop stops
    // after twenty rounds even when the rotations never come.
    while (rounds < 20 && stamped("activity.log").size() <= 5u)
        log_from_threads(threads, lines, "round" + std::to_string(rounds++));
    // Without enough rotated files the search below would prove nothing about rotation, so the
    // test stops here.
    ASSERT_GT(stamped("activity.log").size(), 5u);
    std::string all;
    // The listing holds the rotated files and the current log if there is one. The order in which
    // they are joined does not matter, since each line is looked up by itself.
    for (const std::string& name : dir.names()) all += read_file(dir.file(name));
    for (int r = 0; r < rounds; r++)
        for (int t = 0; t < threads; t++)
            for (int i = 0; i < lines; i++) {
                std::string line =
                    "round" + std::to_string(r) + " " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                ASSERT_NE(all.find(line), std::string::npos) << line;
            }
}

TEST_F(LogFixture, ConcurrentWritersLinesStayWholeAndInEachThreadsOrder) {
    // Threads leave lines for whichever of them is writing; the file must
    // get each line once, whole, and every thread's lines in its order.
    const int threads = 8, lines = 2000;
    log_from_threads(threads, lines);
    std::vector<int> next(threads, 0);
    std::regex shape(".* writer (\\d+) line (\\d+)");
    std::string text = read_file(log);
    size_t start = 0, count = 0;
    // Takes one line per turn and stops when no line feed is left, so start ends up just behind
    // the last complete line.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        ASSERT_EQ(i, next[t]) << line;
        next[t]++;
        count++;
    }
    // Equal only when the file ends in a line feed, so a partial last line is caught here.
    EXPECT_EQ(start, text.size());
    // All 16000 lines must be there. The count also catches a line feed lost between two lines,
    // since the leading .* of the pattern would swallow the first of them.
    EXPECT_EQ(count, (size_t)threads * lines);
}

// Three moves made one after another will usually share a second and thus a stamp. Three distinct
// names, each still holding its own content, show that none replaced an earlier one.
TEST_F(LogFixture, TimeStampedNamesNeverReplaceEachOther) {
    std::set<std::string> names;
    for (const char* content : {"one", "two", "three"}) {
        write_file(log, content);
        std::string moved = time_stamped_rename(log.c_str());
        ASSERT_FALSE(moved.empty());
        EXPECT_EQ(read_file(moved), content);
        names.insert(moved);
    }
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(LogFixture, TakenNameOrItsArchiveGetsASuffix) {
    // Every name this rotation could pick within the next minute is taken,
    // once by a kept log and once by a compressed one.
    for (const char* taken_as : {"", ".gz"}) {
        SCOPED_TRACE(taken_as);
        // A directory for each round keeps the plain files of the first from taking names in the
        // second.
        TempDir here;
        std::string path = here.file("access.log");
        time_t now = time(nullptr);
        std::set<std::string> taken;
        // Covers the stamps from one second before now to 59 after it, so the move below meets a
        // taken name in whichever of these seconds it happens.
        for (int s = -1; s < 60; s++) {
            time_t t = now + s;
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", localtime(&t));
            std::string name = here.file(std::string(stamp) + "-access.log");
            write_file(name + taken_as, "older");
            // Stored without ".gz" in both rounds, because the new name must avoid the name that a
            // compressed log came from, too. Otherwise compressing the new log later would collide
            // with the older archive.
            taken.insert(name);
        }
        write_file(path, "newer");
        std::string moved = time_stamped_rename(path.c_str());
        // Guards the substr calls below: for an empty name, size() - 2 would wrap around to a huge
        // position and substr would throw.
        ASSERT_GT(moved.size(), 2u);
        EXPECT_EQ(moved.substr(moved.size() - 2), ".1");
        // The part before ".1" must be one of the taken names, which shows that the suffix was
        // added because of a real collision.
        EXPECT_EQ(taken.count(moved.substr(0, moved.size() - 2)), 1u);
        EXPECT_EQ(read_file(moved), "newer");
        for (const std::string& name : taken) EXPECT_EQ(read_file(name + taken_as), "older");
    }
}

// Only EXPECT checks stand between the two chdir calls, so a failed one still reaches the return
// to the old directory and later tests do not run in a deleted one. The returned name must be as
// bare as the one passed in.
TEST_F(LogFixture, PathWithoutDirectoryStaysInWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    write_file("plain.log", "x");
    std::string moved = time_stamped_rename("plain.log");
    EXPECT_TRUE(std::regex_match(moved, std::regex("[0-9]{14}-plain\\.log"))) << moved;
    EXPECT_EQ(read_file(dir.file(moved)), "x");
    ASSERT_EQ(chdir(cwd), 0);
}

// A failed write happens in a child whose file-size limit makes it fail.
int failed_write_child(const std::string& dir_path, rlim_t size_limit) {
    // The limit set below applies to the whole process and its hard part cannot be raised again
    // without privileges, so it goes to a child. The child inherits the logging globals and so
    // writes to the same path.
    pid_t pid = fork();
    if (pid == 0) {
        // Going over the file-size limit raises SIGXFSZ, which by default kills the process.
        // Ignored, it lets the write return an error, which is the case under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {size_limit, size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        for (int i = 0; i < 20; i++) putlog(LOG_ADVICE, "line %02d of the log that must survive", i);
        // Leaves at once, without the exit handlers and buffered output copied from the test
        // program, which would otherwise run or print twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The raw status is 0 only for a normal exit with code 0, so callers comparing it with 0 also
    // notice a child killed by a signal.
    return status;
}

// A value of 0 deletes logs rotated by size, but a log given up after a failed write must be kept.
// Each line takes 69 bytes, so four fit into the 300 allowed (276) and the fifth fails. The first
// line must still be found in one of the kept files.
TEST_F(LogFixture, FailedWriteNeverDeletesTheLog) {
    PROCESS_OLD_LOGS = 0;
    EXPECT_EQ(failed_write_child(dir.path, 300), 0);
    std::vector<std::string> kept = stamped("activity.log");
    ASSERT_FALSE(kept.empty());
    std::string first;
    for (const std::string& name : kept) first += read_file(dir.file(name));
    EXPECT_NE(first.find("line 00 of the log that must survive"), std::string::npos);
}

// With a limit of 0 the file can be created but takes no byte, so all twenty lines fail. If every
// failure moved the empty file aside, copies would pile up; only the empty log itself may remain.
TEST_F(LogFixture, FailedWriteOnEmptyFileLeavesNoPileOfCopies) {
    PROCESS_OLD_LOGS = 2;
    EXPECT_EQ(failed_write_child(dir.path, 0), 0);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"activity.log"}));
    EXPECT_EQ(read_file(log), "");
}

TEST_F(LogFixture, LogrotateRotatesOnlyOpenLogs) {
    PROCESS_OLD_LOGS = 2;
    std::string slog = dir.file("access.log"), elog = dir.file("extended.log");
    snprintf(slogfile, sizeof slogfile, "%s", slog.c_str());
    snprintf(elogfile, sizeof elogfile, "%s", elog.c_str());
    // These files exist under the configured paths but are not open, so the first logrotate has
    // something that it could wrongly move.
    write_file(slog, "native");
    write_file(elog, "extended");

    logrotate();  // nothing open: nothing moves
    EXPECT_EQ(dir.names(), (std::set<std::string>{"access.log", "extended.log"}));

    // Opens the activity log through putlog; the other two are opened by hand below, so all three
    // are open for the second logrotate.
    putlog(LOG_ADVICE, "activity");
    slogfd = open(slog.c_str(), O_RDWR | O_APPEND);
    elogfd = open(elog.c_str(), O_RDWR | O_APPEND);
    logrotate();
    EXPECT_EQ(logfd, -1);
    EXPECT_EQ(slogfd, -1);
    EXPECT_EQ(elogfd, -1);
    EXPECT_EQ(stamped("activity.log").size(), 1u);
    ASSERT_EQ(stamped("access.log").size(), 1u);
    ASSERT_EQ(stamped("extended.log").size(), 1u);
    EXPECT_EQ(read_file(dir.file(stamped("access.log")[0])), "native");
    // Exactly the three stamped files: no log is left at its old path and nothing was compressed.
    EXPECT_EQ(dir.names().size(), 3u);
}

// A rotation leaves the descriptor open for the caller to close after the
// lock: the file is already gone from its path (or moved), so a line logged
// in between opens a new one.
TEST_F(LogFixture, RotationHandsTheOldDescriptorBackOpen) {
    // The deleting case comes first and leaves no stamped file, so the count at the end of the
    // second turn is exactly 1.
    for (int kept : {0, 2}) {
        PROCESS_OLD_LOGS = kept;
        std::string path = dir.file("access.log");
        write_file(path, "old lines");
        int fd = open(path.c_str(), O_RDWR | O_APPEND);
        ASSERT_NE(fd, -1);
        // The rotation resets fd to -1, so the number is remembered here to check that the same
        // descriptor is handed back and is closed by the release.
        int held = fd;
        RotatedLog rotated = log_file_rotate(path.c_str(), &fd, 0);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(rotated.fd, held);
        EXPECT_EQ(rotated.kept, kept != 0);
        EXPECT_FALSE(exists(path));
        EXPECT_NE(fcntl(rotated.fd, F_GETFD), -1);  // still open
        log_file_release(rotated);
        // fcntl fails on a number that is not open, so -1 here means the release closed it.
        EXPECT_EQ(fcntl(held, F_GETFD), -1);
        EXPECT_EQ(stamped("access.log").size(), kept ? 1u : 0u);
    }
}

// A log that cannot be read must give no archive and must not leave the queue. The path is added
// once only; the second attempt succeeds because the first one left it queued.
TEST_F(LogFixture, UnreadableQueuedLogStaysQueuedAndKeepsItsSource) {
    std::string path = dir.file("20240101000000-activity.log");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // opens, but cannot be read
    add_to_ziplist(path);
    logrotate();  // one attempt, then returns
    EXPECT_FALSE(exists(path + ".gz"));
    // Swaps the directory for a real file at the same path, which takes away the cause of the
    // failure without touching the queue.
    rmdir(path.c_str());
    write_file(path, "now readable");
    zip_files(nullptr);  // the same queued path, second attempt
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(gunzip(path + ".gz"), "now readable");
}

// A directory in the archive's place makes creating it fail. The source must stay whole and
// queued, so that the next run compresses it once the directory is gone, without a second
// add_to_ziplist.
TEST_F(LogFixture, ArchiveThatCannotBeCreatedKeepsTheSourceQueued) {
    std::string path = dir.file("20240101000000-access.log");
    write_file(path, "payload");
    ASSERT_EQ(mkdir((path + ".gz").c_str(), 0755), 0);
    add_to_ziplist(path);
    testing::internal::CaptureStdout();
    zip_files(nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "fopen failed to get outfile[" + path + ".gz] pointer");
    EXPECT_EQ(read_file(path), "payload");
    rmdir((path + ".gz").c_str());
    zip_files(nullptr);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(gunzip(path + ".gz"), "payload");
}

TEST_F(LogFixture, IncompleteArchiveNeverCostsTheSource) {
    std::string path = dir.file("20240101000000-extended.log");
    // So many equal bytes shrink to a very small archive, so the write error may surface only when
    // buffered output is flushed. The source may be removed only after that has succeeded.
    std::string payload(20000, 'p');
    write_file(path, payload);
    // The archive lands on a device that accepts the open and fails the writes.
    ASSERT_EQ(symlink("/dev/full", (path + ".gz").c_str()), 0);
    add_to_ziplist(path);
    zip_files(nullptr);
    EXPECT_EQ(read_file(path), payload);
    // exists does not follow links, so this checks that the link itself was removed. The next run
    // can then create a real file under that name instead of meeting the full device again.
    EXPECT_FALSE(exists(path + ".gz"));
    zip_files(nullptr);  // still queued; now it succeeds
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(gunzip(path + ".gz"), payload);
}

// The missing log is queued first, so the later one is compressed only if the pass goes on after a
// failure. The exact output also shows that the missing one was tried just once in this pass.
TEST_F(LogFixture, VanishedQueuedLogDoesNotStallLaterOnes) {
    std::string gone = dir.file("20240101000000-gone.log");
    std::string real = dir.file("20240101000001-real.log");
    write_file(real, "real");
    add_to_ziplist(gone);
    add_to_ziplist(real);
    testing::internal::CaptureStdout();
    logrotate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fopen failed to get infile[" + gone + "] pointer");
    EXPECT_FALSE(exists(real));
    EXPECT_EQ(gunzip(real + ".gz"), "real");
}

// An empty log gets a valid archive that unpacks to nothing, yet its source stays, unlike that of
// a log with content. It must still leave the queue, which the second file checks.
TEST_F(LogFixture, EmptyRotatedLogIsCompressedButKept) {
    std::string path = dir.file("20240101000000-empty.log");
    write_file(path, "");
    add_to_ziplist(path);
    zip_files(nullptr);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(gunzip(path + ".gz"), "");
    std::string other = dir.file("20240101000001-other.log");
    write_file(other, "other");
    add_to_ziplist(other);
    zip_files(nullptr);  // the empty one left the queue
    EXPECT_FALSE(exists(other));
}

namespace {

// A log whose file is a FIFO nobody reads yet: a stalled disk. Rotation is
// off while it lives.
struct StalledLog {
    // The order of the members matters: the path is built from the directory, and the log
    // description at the end takes the addresses of the members before it.
    TempDir dir;
    std::string path = dir.file("stalled");
    // Kept as a flag because a constructor cannot use ASSERT; each test checks it before going on.
    bool made = mkfifo(path.c_str(), 0600) == 0;
    int saved_limit = LOG_SIZE_LIMIT;
    ShardLock lock;
    int fd = -1;
    std::atomic<uint32_t> size{0};
    std::atomic<unsigned> opens{0};
    LogQueue queue;
    // Holds pointers to the members above and to the characters of the path, so the path must not
    // change while the log is in use. The atomics keep the struct from being copied, so these
    // pointers cannot end up referring to another instance.
    const LogFile log{path.c_str(), &lock, &fd, &size, &opens, nullptr, &queue};

    // Switches rotation off because the FIFO must stay at its path, where the tests open it for
    // reading.
    StalledLog() { LOG_SIZE_LIMIT = 0; }
    ~StalledLog() {
        if (fd != -1) close(fd);
        LOG_SIZE_LIMIT = saved_limit;
    }
};

}  // namespace

TEST(LogQueue, AStalledWriterHoldsTheOthersAtTheLimitAndLosesNoLine) {
    // A FIFO nobody reads stands for a stalled disk: the first writer blocks
    // in its write once the pipe is full, and the other threads must then
    // wait at the queue's limit rather than queue without end.
    StalledLog stalled;
    ASSERT_TRUE(stalled.made);
    LogQueue& queue = stalled.queue;
    // Small on purpose: the 400,000 bytes the threads want to write are far more than the pipe and
    // the queue can hold, so the writers are bound to be stopped.
    queue.limit = 16 * 1024;
    const LogFile& log = stalled.log;

    const int threads = 4, lines = 1000;
    const size_t line_length = 100;
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines; i++) {
                char line[line_length + 1];
                // Pads each line to 99 characters and a line feed, 100 bytes in all. The fixed
                // length lets the reader cut the stream by position.
                snprintf(line, sizeof line, "%-99s\n",
                         ("writer " + std::to_string(t) + " line " + std::to_string(i)).c_str());
                log_file_append(log, line, line_length);
                // Counted only after the append returns, so a thread held at the limit, or the one
                // stuck in its write, does not count its current line.
                accepted++;
            }
        });
    // Until the count stops moving: everyone is held.
    int seen = -1;
    // Samples every 20 ms and ends after five samples in a row without change, about 100 ms of
    // standstill, or after 250 samples, about 5 seconds.
    for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 250; rounds++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = accepted.load();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    // The bound below comes to 65536 + 32768 + 400 = 98704 bytes, so at most 987 of the 4000 lines
    // can have been accepted by now.
    size_t held = (size_t)seen * line_length;
    EXPECT_LT(seen, threads * lines);
    // The pipe's 64 KiB, the batch in the blocked write and the queue, each
    // thread one line past the limit at most.
    EXPECT_LE(held, 64 * 1024 + 2 * queue.limit + threads * line_length);

    std::string text;
    // Opened without blocking, so that neither the open nor a read from an empty pipe can hang the
    // test.
    int reader = open(stalled.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const size_t total = (size_t)threads * lines * line_length;
    // Ends the reading even when a line was lost and the total is never reached; the size check
    // below then reports it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.size() < total && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {reader, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char block[65536];
        ssize_t got = read(reader, block, sizeof block);
        if (got > 0) text.append(block, (size_t)got);
    }
    // The joins must come after the reading, since the writers can finish only once the pipe is
    // emptied.
    for (std::thread& w : writers) w.join();
    close(reader);
    ASSERT_EQ(text.size(), total);
    std::vector<int> next(threads, 0);
    std::regex shape("writer (\\d+) line (\\d+) *");
    // Steps through the text in slices of 100 bytes. A torn or interleaved line would shift or
    // spoil a slice, so it would not match or would carry the wrong number.
    for (size_t start = 0; start < text.size(); start += line_length) {
        std::string line = text.substr(start, line_length - 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), next[t]) << line;
        next[t]++;
    }
}

TEST(LogQueue, DrainWaitsForTheWriterAtWorkUntilEveryQueuedLineIsWritten) {
    // The exit drains the queue: a line left for a writer held up in its
    // write must be written before the drain returns.
    StalledLog stalled;
    ASSERT_TRUE(stalled.made);
    LogQueue& queue = stalled.queue;
    const LogFile& log = stalled.log;
    std::string filler(70000, 'x');  // more than the pipe holds: its writer blocks
    filler.back() = '\n';
    std::thread writer([&] { log_file_append(log, filler.data(), filler.size()); });
    // Waits until the first thread is really at work, so that the next line has to be queued
    // behind it and is not written by its own thread.
    ASSERT_TRUE(wait_until([&] { return queue.writing.load(); }));
    std::thread late([&] { log_file_append(log, "late line\n", 10); });
    // The drain starts only once the late line is waiting, so both cases are in place: one write
    // held up and one line behind it.
    ASSERT_TRUE(wait_until([&] { return queue.pending.load() != nullptr; }));

    int reader = open(stalled.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string text;
    std::atomic<bool> reading{true};
    bool left_pending = true, left_writing = true;
    // Runs in its own thread because the drain waits for the blocked writer, and that one waits
    // for this thread to read the pipe. Called here directly, it would stall.
    std::thread drainer([&] {
        log_file_drain(log, 10000);
        // Both flags are read right after the drain returns and before the reading loop is told,
        // so they show the state the drain left behind.
        left_pending = queue.pending.load() != nullptr;
        left_writing = queue.writing.load();
        reading = false;
    });
    while (reading.load() || text.size() < filler.size() + 10) {
        struct pollfd pfd = {reader, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            // Once the drain is over, 100 ms without input end the loop, so a lost line fails the
            // comparison below and does not hang the test.
            if (!reading.load()) break;
            continue;
        }
        char block[65536];
        ssize_t got = read(reader, block, sizeof block);
        if (got > 0) text.append(block, (size_t)got);
    }
    drainer.join();
    writer.join();
    late.join();
    close(reader);
    // Nothing waited or was being written when the drain returned.
    EXPECT_FALSE(left_pending);
    EXPECT_FALSE(left_writing);
    // The order counts too: the late line must come after the whole filler, 70010 bytes in all,
    // and not in the middle of it.
    EXPECT_EQ(text, filler + "late line\n");
}

TEST(LogLevels, UsageNamesAndLabels) {
    // Stops the test when the table has another size, since the checks below use fixed positions
    // up to 29.
    ASSERT_EQ(LOG_LEVEL_NAMES, 30);
    int expected = 1;
    // Entry i must hold the bit 2^(i-1): entry 1 is 1, entry 16 is 32768 and entry 29 is
    // 268435456. An entry inserted or left out in the middle would shift all the later ones and
    // fail here.
    for (int i = 1; i < LOG_LEVEL_NAMES; i++, expected <<= 1) EXPECT_EQ(log_level_names[i].level, expected);
    EXPECT_STREQ(log_level_names[16].usage, "config syncronization");
    EXPECT_STREQ(log_level_names[16].label, "sync: ");
    // The last entry has no usage text, so code that walks the table to print usages has to allow
    // for a null pointer.
    EXPECT_EQ(log_level_names[29].usage, nullptr);
}

}  // namespace
