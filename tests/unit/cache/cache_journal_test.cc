// Store journals over temporary directories: the records appended and
// rewritten, the index rebuilt from them (both forms, last record wins,
// impossible final states), a restart that finds its objects again, the
// deletion thread and the shutdown step, also while the cache lock is taken.
#include "shipped_description.h"
#include "cache.h"
#include "connection_link.h"
#include "filebuf.h"
#include "hash.h"
#include "misc.h"
#include "settings.h"
#include "xml.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Long enough for any lock wait of the shutdown step; a deadlock never ends.
constexpr auto DEADLOCK_BOUND = std::chrono::seconds(60);

// The directory goes into the XML unescaped, so it must hold no markup characters; the temporary
// paths used here have none.
std::string store_entry(const std::string& directory) {
    return "<store><enabled>1</enabled><comment/><profiles/><directory>" + directory +
           "</directory><size>1G</size><cleanamount>10M</cleanamount><md5>0</md5></store>";
}

// Only the enabled flag, the profiles and maxage vary, so an object's maxage tells which of
// several rules was applied to it.
std::string refresh_entry(int enabled, const std::string& profiles, unsigned maxage) {
    return "<refresh><enabled>" + std::to_string(enabled) + "</enabled><comment/><profiles>" + profiles +
           "</profiles><cache>1</cache><minmod>5</minmod><maxage>" + std::to_string(maxage) +
           "</maxage><defaultage>60</defaultage><lmfactor>20</lmfactor></refresh>";
}

// Rules where only the third may serve an object read back from a journal.
const std::string REFRESH_RULES =
    refresh_entry(0, "", 111) + refresh_entry(1, "staff", 222) + refresh_entry(1, "", 777);

// A file that is missing or unreadable gives an empty string, the same as an empty file; tests
// that need the difference ask exists().
std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void file_write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every failure of stat counts as absent, including a missing parent directory.
bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// A final line end adds no empty line, so "a\n" gives one line. A leading one does: "\na" gives an
// empty line and then "a", which is why appended journals are cut by one character before they are
// split.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Two tabs in a row give an empty field here, unlike in the journal reader, which takes them as
// one separator. This strictness makes an empty column show up in the field count.
std::vector<std::string> tab_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// Each test works in its own temporary directory with two empty store directories and a section
// that is constructed but not loaded. A test first writes whatever journals it needs and then
// calls load(), because loading is what reads them.
class CacheJournalTest : public ::testing::Test {
protected:
    // Some tests replace the section midway; Store references and CACHEMAP pointers taken from the
    // old one must not be used after that.
    std::unique_ptr<CacheSection> cache;
    // Used when an object is opened for writing; lookups pass a null connection instead. TearDown
    // drops the section first, so the link outlives it.
    std::unique_ptr<ConnectionLink> link;
    std::string base;
    std::string directory;  // the first store
    std::string second;     // another store

    void SetUp() override {
        shipped_description();
        gmtoffset = 0;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/cache_journal_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base = templ;
        directory = base + "/one";
        second = base + "/two";
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
        cache = std::make_unique<CacheSection>();
        link = std::make_unique<ConnectionLink>(false);
    }
    void TearDown() override {
        // The section is destroyed while its directories still exist; only then is the tree
        // removed.
        cache.reset();
        std::string command = "rm -rf '" + base + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Wraps the given store and refresh entries in a complete configuration and loads it. The
    // ASSERT at the end leaves only this helper when it fails: the calling test runs on with the
    // failure recorded.
    void load(const std::string& entries, unsigned journal_limit = 0) {
        std::string text = "<quorvanel><cache><enabled>1</enabled><violations>0</violations>"
                           "<memorysize>64M</memorysize><memoryextra>1M</memoryextra><minsize>0</minsize>"
                           "<maxsize>0</maxsize><prefetchwindow>60</prefetchwindow><icpport>0</icpport>"
                           "<icptimeout>2</icptimeout><storeselection>0</storeselection><journallimit>" +
                           std::to_string(journal_limit) + "</journallimit><cleaninterval>0</cleaninterval>" +
                           entries + "</cache></quorvanel>";
        auto doc = document_from(text);
        ASSERT_EQ(cache->load(doc.get(), 1), 1);
    }
    // The daemon's stop and start on the same configuration.
    void restart(const std::string& entries) {
        // The exit step has to come first, as it brings the journals up to date for the new
        // section to read. The new section is built from the same entries but with the default
        // journal limit of 0.
        cache->graceful_exit();
        cache = std::make_unique<CacheSection>();
        load(entries);
    }
    // Writes an object in one piece: open for writing, add the body, close. Content-Length is the
    // exact body size, so "one" is announced as 3. The result is false both when the cache refuses
    // the object and when adding the body fails.
    bool store(const std::string& url, const std::string& body) {
        std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nCache-Control: max-age=3600\r\n\r\n";
        CACHEMAP* object = cache->cache_open(link->connection, url.c_str(), header.c_str(), CACHE_WRITING);
        if (!object) return false;
        // add() returns 0 on success. The object is closed either way, and the second argument
        // tells cache_close whether it was completed.
        bool kept = cache->add(object, body.data(), (unsigned)body.size()) == 0;
        cache->cache_close(object, kept);
        return kept;
    }
    std::string body_of(const std::string& url) {
        CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        if (!object) return "<absent>";
        // The buffer is taken while the object is still open and is owned here, so the text can be
        // built after the close.
        std::unique_ptr<Filebuf> body(cache->read_filebuf(object));
        cache->cache_close(object, false);
        return body ? std::string(body->data ? body->data : "", body->size) : "<none>";
    }
    // Rebuilds the file name from the URL: store directory, a two-digit hex subdirectory from the
    // hash reduced to 256 values, then the MD5 of the URL. A hash value of 10 gives "0a". The
    // digest array holds 32 hex digits and the terminating zero.
    std::string path_of(const std::string& store_directory, const std::string& url) {
        char digest[33];
        md5_string(url.c_str(), digest);
        char path[1024];
        snprintf(path, sizeof path, "%s/%.2x/%s", store_directory.c_str(), hash_key(256, url.c_str()), digest);
        return path;
    }
    // The reference points into the section's own list and ends with that section. An unknown
    // directory throws, which googletest reports as a failure of the running test.
    Store& store_of(const std::string& store_directory) {
        for (Store& s : cache->stores)
            if (*s.directory == store_directory) return s;
        throw std::runtime_error("no store " + store_directory);
    }
};

// Record of an object as the journal carries it.
std::string record(unsigned flags, const std::string& url, unsigned size, unsigned long stored,
                   const std::string& rest = "\t0\t3600\t60\t10\t0") {
    // The order is flags, URL, size, stored time, access time, then the four refresh values and
    // the MD5 text. The access time is the stored time plus one, so a reader that mixed up the two
    // would be caught. No line end is added: callers put "\n" in front for the appended form or
    // behind for the rewritten one.
    return std::to_string(flags) + "\t" + url + "\t" + std::to_string(size) + "\t" + std::to_string(stored) + "\t" +
           std::to_string(stored + 1) + rest;
}

TEST_F(CacheJournalTest, AppendedAndRewrittenRecordsCarryEveryField) {
    load(store_entry(directory) + REFRESH_RULES);
    ASSERT_TRUE(store("http://a.example/one", "first body"));
    std::string appended = file_contents(directory + "/journal");
    // Appended records start with their line end.
    ASSERT_EQ(appended.substr(0, 1), "\n");
    // Without the cut the leading line end would count as an empty first line.
    std::vector<std::string> lines = lines_of(appended.substr(1));
    ASSERT_GE(lines.size(), 2u);  // created, then finished
    std::vector<std::string> last = tab_fields(lines.back());
    ASSERT_EQ(last.size(), 10u) << lines.back();
    // Of these three flags only the disk one may remain once the object is finished; other flags
    // are masked out and not judged.
    EXPECT_EQ(std::stoul(last[0]) & (CACHE_DISK | CACHE_WRITING | CACHE_INVALID), (unsigned long)CACHE_DISK);
    EXPECT_EQ(last[1], "http://a.example/one");
    // The recorded size is that of the whole file, response header included, not just the ten
    // bytes of the body.
    EXPECT_EQ(std::stoul(last[2]), file_contents(path_of(directory, "http://a.example/one")).size());
    // The value 777 shows that the third rule was applied: the first is disabled and the second is
    // bound to a profile.
    EXPECT_EQ(last[5] + "/" + last[6] + "/" + last[7] + "/" + last[8], "5/777/60/20");
    EXPECT_EQ(last[9], "0");

    // journal_write is called directly here, so the test takes the section lock itself, and lets
    // go before it reads the file back.
    std::unique_lock<Section> guard(*cache);
    Store& s = store_of(directory);
    EXPECT_GE(s.journal_fd, 0);
    s.journal_written = 0;
    cache->journal_write(&s);
    // The new journal is moved over the old one, so a descriptor kept open would go on appending
    // to the replaced file. It is closed, and the record count starts again from zero.
    EXPECT_EQ(s.journal_fd, -1);
    EXPECT_EQ(s.journal_records, 0);
    guard.unlock();
    std::string rewritten = file_contents(directory + "/journal");
    EXPECT_FALSE(exists(directory + "/journal.new"));
    // One record per object, each ending with its line end.
    ASSERT_EQ(rewritten.back(), '\n');
    ASSERT_EQ(lines_of(rewritten).size(), 1u) << rewritten;
    // The created and finished records collapse into one line that equals the last appended record
    // field by field.
    EXPECT_EQ(tab_fields(lines_of(rewritten)[0]), last);
}

TEST_F(CacheJournalTest, RecordLimitTriggersARewrite) {
    load(store_entry(directory) + REFRESH_RULES, 3);
    {
        // The read at loading was a rewrite; the next may follow at once.
        std::unique_lock<Section> guard(*cache);
        store_of(directory).journal_written = 1;
    }
    ASSERT_TRUE(store("http://a.example/1", "one"));  // two records: created, finished
    ASSERT_TRUE(store("http://a.example/2", "two"));  // the third triggers the rewrite
    std::string text = file_contents(directory + "/journal");
    // After a rewrite the journal begins with a record, not with a line end.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '\n');
    // The first object was finished before the rewrite, so its record has to be carried over. The
    // tab in the search makes it match a whole URL field and not just a prefix.
    EXPECT_NE(text.find("http://a.example/1\t"), std::string::npos);
}

// One journal text and the state expected after loading it. When present is false the size, times,
// refresh value and MD5 text are not looked at.
struct ReadCase {
    const char* name;
    std::string journal;        // text of the journal file
    bool present;               // the URL is indexed afterwards
    unsigned size;              // ... with this size
    unsigned long stored;       // ... stored time
    unsigned maxage;            // ... and refresh value
    const char* md5;            // ... and MD5 text
    int entries;                // objects the store counts
    bool file_queued;           // the object's file waits for deletion
};

// All cases share this URL, so the object's file name can be computed once the store directory is
// known.
const std::string U = "http://read.example/x";

// The cases cover both record forms, malformed lines, which must leave earlier records in force,
// and final states that cannot be served, which must drop the object even if an earlier record was
// good.
std::vector<ReadCase> read_cases() {
    // In "last record wins" size 100 at 5000 is followed by 250 at 6000, and one entry of 250
    // remains. In "half written" the later record still carries the writing flag, so the finished
    // one before it does not save the object. In "oversized size" 99999999999 does not fit 32
    // bits, the line is dropped and size 100 stays. Five fields end after the access time, so
    // maxage comes from the matching rule, 777, instead of the usual 3600.
    return {
        {"appended form", "\n" + record(CACHE_DISK, U, 100, 5000), true, 100, 5000, 3600, "0", 1, false},
        {"rewritten form", record(CACHE_DISK, U, 100, 5000) + "\n", true, 100, 5000, 3600, "0", 1, false},
        {"last record wins", "\n" + record(CACHE_DISK, U, 100, 5000) + "\n" + record(CACHE_DISK, U, 250, 6000),
         true, 250, 6000, 3600, "0", 1, false},
        {"last record without line end", record(CACHE_DISK, "http://other/", 7, 1) + "\n" +
                                             record(CACHE_DISK, U, 300, 7000, "\t0\t3600\t60\t10\t0123456789abcdef0123456789abcdef"),
         true, 300, 7000, 3600, "0123456789abcdef0123456789abcdef", 2, false},
        {"crlf line ends", record(CACHE_DISK, U, 100, 5000, "\t0\t3600\t60\t10\tffffffffffffffffffffffffffffffff") +
                               "\r\n",
         true, 100, 5000, 3600, "ffffffffffffffffffffffffffffffff", 1, false},
        {"five fields take the refresh rule", record(CACHE_DISK, U, 100, 5000, "") + "\n", true, 100, 5000, 777,
         "0", 1, false},
        {"runs of tabs are one separator", "128\t\t" + U + "\t100\t\t5000\t5001\t0\t3600\t60\t10\t0\n", true, 100,
         5000, 3600, "0", 1, false},
        {"four fields are no record", "128\t" + U + "\t100\t5000\n", false, 0, 0, 0, "", 0, false},
        {"half written object goes with its file",
         "\n" + record(CACHE_DISK, U, 100, 5000) + "\n" + record(CACHE_DISK | CACHE_WRITING, U, 200, 6000), false, 0,
         0, 0, "", 0, true},
        {"invalidated object goes with its file", "\n" + record(CACHE_DISK | CACHE_INVALID | CACHE_MEM, U, 100, 5000),
         false, 0, 0, 0, "", 0, true},
        {"buffering aid goes with its file", "\n" + record(CACHE_DISK | CACHE_DISCARD, U, 100, 5000), false, 0, 0, 0,
         "", 0, true},
        {"object without a file goes", "\n" + record(CACHE_MEM, U, 100, 5000), false, 0, 0, 0, "", 0, false},
        {"oversized size is no record", "\n" + record(CACHE_DISK, U, 100, 5000) + "\n128\t" + U +
                                            "\t99999999999\t6000\t6000\t0\t3600\t60\t10\t0",
         true, 100, 5000, 3600, "0", 1, false},
        // Longer than any record: read whole, its tail could otherwise pass
        // for a record of its own.
        {"overlong line is skipped whole", "\n" + record(CACHE_DISK, U, 100, 5000) + "\n" + std::string(8191, 'z') +
                                               record(CACHE_DISK | CACHE_INVALID, U, 1, 1) + "\n",
         true, 100, 5000, 3600, "0", 1, false},
    };
}

// Loads each journal into a fresh section and checks the index, the store's counters, the deletion
// queue and the journal left behind.
TEST_F(CacheJournalTest, ReaderRebuildsTheIndex) {
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.name);
        cache = std::make_unique<CacheSection>();
        // The quotes end before the star so that the shell expands it; this removes journal.new as
        // well, which could otherwise be read in a later case. With -f it is no error when nothing
        // matches.
        std::string command = "rm -f '" + directory + "'/journal*";
        ASSERT_EQ(system(command.c_str()), 0);
        file_write(directory + "/journal", c.journal);
        load(store_entry(directory) + REFRESH_RULES);
        std::unique_lock<Section> guard(*cache);
        CACHEMAP* object = cache->hash_find(U.c_str());
        // A mismatch here ends the whole test, so the cases after it do not run.
        ASSERT_EQ(object != nullptr, c.present);
        if (object) {
            EXPECT_EQ(object->size, c.size);
            EXPECT_EQ((unsigned long)object->stored, c.stored);
            EXPECT_EQ((unsigned long)object->accessed, c.stored + 1);
            EXPECT_EQ(object->maxage, c.maxage);
            EXPECT_STREQ(object->md5, c.md5);
            // The clean flag may be set or not. Apart from it the disk flag has to stand alone,
            // also when the journal held more than one record for the object.
            EXPECT_EQ(object->flags & ~CACHE_CLEAN, (unsigned)CACHE_DISK);
            EXPECT_EQ(object->store, &store_of(directory));
            // Loading restores the index only; the object's file is not mapped yet.
            EXPECT_EQ(object->map, nullptr);
        }
        Store& s = store_of(directory);
        EXPECT_EQ(s.entries, c.entries);
        // This test starts no deletion thread, so whatever loading queued is still in the list.
        std::vector<std::string> files(cache->unlink_list.begin(), cache->unlink_list.end());
        EXPECT_EQ(files == std::vector<std::string>{path_of(directory, U)}, c.file_queued);
        // The comparison above would also accept a wrong file name when none is expected, so the
        // list has to be empty in that case.
        if (!c.file_queued) {
            EXPECT_TRUE(files.empty());
        }
        // Read back, the store's journal is rewritten at once.
        EXPECT_FALSE(exists(directory + "/journal.new"));
        std::string rewritten = file_contents(directory + "/journal");
        // An empty journal is right when no object survived; otherwise a line end in front would
        // mean the appended form is still there.
        EXPECT_TRUE(rewritten.empty() || rewritten[0] != '\n') << rewritten;
    }
}

TEST_F(CacheJournalTest, NewJournalIsReadWhenTheJournalIsMissing) {
    // A crash between writing the new journal and moving it into place.
    file_write(directory + "/journal.new", record(CACHE_DISK, U, 42, 9000) + "\n");
    load(store_entry(directory) + REFRESH_RULES);
    std::unique_lock<Section> guard(*cache);
    CACHEMAP* object = cache->hash_find(U.c_str());
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->size, 42u);
    // No object file was created in this test, so the 42 bytes come from the record alone.
    EXPECT_EQ(store_of(directory).bytes_used, 42u);
    EXPECT_TRUE(exists(directory + "/journal"));
    EXPECT_FALSE(exists(directory + "/journal.new"));
}

TEST_F(CacheJournalTest, MissingJournalIsAnEmptyStore) {
    load(store_entry(directory) + REFRESH_RULES);
    std::unique_lock<Section> guard(*cache);
    EXPECT_EQ(store_of(directory).entries, 0);
    // Loading leaves a journal file in place even when there was nothing to read.
    EXPECT_TRUE(exists(directory + "/journal"));
}

// Both stores name the same URL with different sizes, 10 in the first and 20 in the second, so the
// size shows which record won. At equal times, 1500 and 1500, the store configured later wins.
TEST_F(CacheJournalTest, NewerRecordWinsAcrossStores) {
    struct Case {
        unsigned long first_stored, second_stored;
        bool second_wins;
    };
    for (const Case& c : {Case{1000, 2000, true}, Case{2000, 1000, false}, Case{1500, 1500, true}}) {
        SCOPED_TRACE(std::to_string(c.first_stored) + " vs " + std::to_string(c.second_stored));
        // The section of the previous round goes first; then both journals are overwritten with
        // this round's records.
        cache = std::make_unique<CacheSection>();
        file_write(directory + "/journal", record(CACHE_DISK, U, 10, c.first_stored) + "\n");
        file_write(second + "/journal", record(CACHE_DISK, U, 20, c.second_stored) + "\n");
        load(store_entry(directory) + store_entry(second) + REFRESH_RULES);
        std::unique_lock<Section> guard(*cache);
        CACHEMAP* object = cache->hash_find(U.c_str());
        ASSERT_NE(object, nullptr);
        Store& one = store_of(directory);
        Store& two = store_of(second);
        EXPECT_EQ(object->store, c.second_wins ? &two : &one);
        EXPECT_EQ(object->size, c.second_wins ? 20u : 10u);
        // The object counts in the store that won it, only there.
        EXPECT_EQ(one.entries + two.entries, 1);
        // The sum is 10 or 20 but not 30: the losing record must not stay in its store's byte
        // count.
        EXPECT_EQ(one.bytes_used + two.bytes_used, object->size);
        // The queue is expected to hold a file only when the second store wins. When the first one
        // wins, the older copy in the second store is not queued.
        std::vector<std::string> files(cache->unlink_list.begin(), cache->unlink_list.end());
        // The losing older copy in the first store is nobody's file any more,
        // and its journal no longer names it.
        EXPECT_EQ(files, c.second_wins ? std::vector<std::string>{path_of(directory, U)} : std::vector<std::string>{});
        // Checked in both directions: the winner's journal still names the URL and the loser's
        // does not.
        EXPECT_EQ(file_contents(directory + "/journal").find(U) != std::string::npos, !c.second_wins);
        EXPECT_EQ(file_contents(second + "/journal").find(U) != std::string::npos, c.second_wins);
    }
}

TEST_F(CacheJournalTest, RestartFindsStoredObjects) {
    const std::string config = store_entry(directory) + REFRESH_RULES;
    load(config);
    ASSERT_TRUE(store("http://a.example/kept", "kept across a restart"));
    ASSERT_TRUE(store("http://a.example/gone", "invalidated before the stop"));
    {
        CACHEMAP* object = cache->cache_open(nullptr, "http://a.example/gone", nullptr, 0);
        ASSERT_NE(object, nullptr);
        cache->invalidate(object);
    }
    restart(config);
    // The new section has nothing in memory, so this body has to come from the object's file.
    EXPECT_EQ(body_of("http://a.example/kept"), "kept across a restart");
    EXPECT_EQ(body_of("http://a.example/gone"), "<absent>");
    EXPECT_FALSE(exists(path_of(directory, "http://a.example/gone")));
    std::unique_lock<Section> guard(*cache);
    EXPECT_EQ(store_of(directory).entries, 1);
    // The invalidated object must leave no trace in the counters: the bytes are exactly those of
    // the one remaining file, header included.
    EXPECT_EQ(store_of(directory).bytes_used, file_contents(path_of(directory, "http://a.example/kept")).size());
}

// A tab inside a URL would split it into two fields, and the second URL, 8117 characters long,
// stands for one that is too long for a record. Both objects must still be accepted, but without a
// store or the disk flag.
TEST_F(CacheJournalTest, UrlsAJournalCannotCarryStayInMemory) {
    load(store_entry(directory) + REFRESH_RULES);
    for (const std::string& url : {std::string("http://a.example/with\ttab"), "http://a.example/" + std::string(8100, 'l')}) {
        ASSERT_TRUE(store(url, "body"));
        std::unique_lock<Section> guard(*cache);
        CACHEMAP* object = cache->hash_find(url.c_str());
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->store, nullptr);
        EXPECT_FALSE(object->flags & CACHE_DISK);
    }
    // The part of the first URL before its tab is enough to find it, however the line might have
    // been split.
    EXPECT_EQ(file_contents(directory + "/journal").find("with"), std::string::npos);
}

// Only the last level of a store directory is created: "made" lies in an existing directory, while
// the other path lacks its parents. The load has to succeed all the same.
TEST_F(CacheJournalTest, MissingStoreDirectoryIsMadeOrReported) {
    std::string made = base + "/made";
    std::string impossible = base + "/no/such/parent";
    load(store_entry(made) + store_entry(impossible) + REFRESH_RULES);
    struct stat status;
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process; a file created by another thread in between would get the wrong mode.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022 the mode is 0755, with 077 it is 0700.
    EXPECT_EQ(status.st_mode & 0777, 0755u & ~mask);
    EXPECT_FALSE(exists(impossible));
    // Objects still go to the store that exists, and are served.
    ASSERT_TRUE(store("http://a.example/made", "in the made store"));
    EXPECT_TRUE(exists(path_of(made, "http://a.example/made")));
}

TEST_F(CacheJournalTest, DeletionThreadDeletesQueuedFiles) {
    load(store_entry(directory) + REFRESH_RULES);
    // unlink_thread runs until unlink_thread_stop() is called, so it needs a thread of its own
    // here.
    std::thread deleter([this] { cache->unlink_thread(); });
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        paths.push_back(directory + "/queued" + std::to_string(i));
        file_write(paths.back(), "x");
        cache->unlink_list_add(paths.back());
    }
    // A name without a file must not hold up the queue: it has to be taken off like the others.
    cache->unlink_list_add(directory + "/never-existed");
    // List and counter are read under the queue's lock, so they are seen as one consistent state
    // while the thread works on them.
    auto drained = [this] {
        pthread_mutex_lock(&cache->unlink_mutex);
        bool empty = cache->unlink_list.empty() && cache->unlink_count == 0;
        pthread_mutex_unlock(&cache->unlink_mutex);
        return empty;
    };
    auto deadline = std::chrono::steady_clock::now() + DEADLOCK_BOUND;
    // Polling up to a deadline turns a stuck queue into a failed check below instead of a test
    // that hangs.
    while (!drained() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The stop has to come before the join, which would otherwise wait for a thread that does not
    // end.
    cache->unlink_thread_stop();
    deleter.join();
    EXPECT_TRUE(drained());
    for (const std::string& path : paths) EXPECT_FALSE(exists(path)) << path;
}

// No deletion thread runs in this test, so the queued file can only be removed by the exit step
// itself.
TEST_F(CacheJournalTest, GracefulExitDeletesTheQueueAndRewritesJournals) {
    load(store_entry(directory) + store_entry(second) + REFRESH_RULES);
    ASSERT_TRUE(store("http://a.example/saved", "saved"));
    std::string queued_file = directory + "/queued";
    file_write(queued_file, "x");
    cache->unlink_list_add(queued_file);
    // Taken after loading, which has already rewritten both journals once.
    std::string untouched = file_contents(second + "/journal");
    cache->graceful_exit();
    EXPECT_FALSE(exists(queued_file));
    EXPECT_TRUE(cache->unlink_list.empty());
    EXPECT_EQ(cache->unlink_count, 0);
    // The store with appended records got a rewritten journal; the other
    // one, without records since its last rewrite, was left alone.
    std::string text = file_contents(directory + "/journal");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], '\n');
    // Storing the object appended at least two records, created and finished; the rewrite leaves
    // one.
    EXPECT_EQ(lines_of(text).size(), 1u);
    EXPECT_EQ(store_of(directory).journal_fd, -1);
    EXPECT_EQ(file_contents(second + "/journal"), untouched);
}

// The exit can start from a fatal assertion or a crash in a thread that
// holds the cache lock or the deletion queue: the step must end anyway.
TEST_F(CacheJournalTest, GracefulExitEndsWhileLocksAreHeld) {
    load(store_entry(directory) + REFRESH_RULES);
    ASSERT_TRUE(store("http://a.example/held", "held"));
    std::string queued_file = directory + "/queued";
    file_write(queued_file, "x");
    cache->unlink_list_add(queued_file);
    // Taken before any lock is held, as the reference for a journal that must not change.
    std::string appended = file_contents(directory + "/journal");

    // The thread that asserts holds the cache lock itself.
    std::promise<void> same_thread_done;
    // The exit step runs on the thread that already holds the write lock, so waiting for that lock
    // without limit would never end. The promise is there because a join cannot be given a time
    // limit.
    std::thread asserting([&] {
        cache->write_lock();
        cache->graceful_exit();
        cache->unlock();
        same_thread_done.set_value();
    });
    if (same_thread_done.get_future().wait_for(DEADLOCK_BOUND) != std::future_status::ready) {
        ADD_FAILURE() << "the exit step deadlocked on its own thread's cache lock";
        std::abort();  // the stuck thread still uses the section
    }
    asserting.join();
    // Files need only the queue's lock: they are gone all the same.
    EXPECT_FALSE(exists(queued_file));
    // Without the lock the journal is not rewritten; it stays as appended.
    EXPECT_EQ(file_contents(directory + "/journal"), appended);

    // Another thread holds both locks and does not let go while the exit runs.
    file_write(queued_file, "x");
    cache->unlink_list_add(queued_file);
    // The first promise tells that both locks are held before the exit starts; the second keeps
    // them held until its outcome is known.
    std::promise<void> taken, release;
    std::thread holder([&] {
        cache->write_lock();
        pthread_mutex_lock(&cache->unlink_mutex);
        taken.set_value();
        release.get_future().wait();
        pthread_mutex_unlock(&cache->unlink_mutex);
        cache->unlock();
    });
    taken.get_future().wait();
    // The async policy forces a thread of its own. A deferred task would not start during
    // wait_for, which would then report neither ready nor timeout.
    auto exit_step = std::async(std::launch::async, [this] { cache->graceful_exit(); });
    // The outcome is stored and checked only after the locks are released and the holder is
    // joined. An early return would destroy a thread that is still joinable, which ends the
    // program, and the future's destructor would wait for an exit step that might still be
    // blocked.
    bool ended = exit_step.wait_for(DEADLOCK_BOUND) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(ended);
    // Left for the deletion thread, which a restart no longer has: the file
    // stays, as any file no journal names.
    EXPECT_TRUE(exists(queued_file));
}

}  // namespace
