// The "Orvex" section built from the shipped description: rules built only
// while enabled, the two passes, the score files read into the cache, and
// the cache file written only after a change, through its temporary file,
// and never waited for on a crashing thread.
#include "connection.h"
#include "header.h"
#include "orvex.h"
#include "settings.h"
#include "shipped_description.h"
#include "test_files.h"
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// With the default empty profiles list the rule can act in pass 0; a given list keeps it for pass
// 1.
std::string rule(const std::string& categories, const std::string& range, const std::string& add,
                 const std::string& profiles = "") {
    return "<rule><enabled>true</enabled><comment/><log>false</log><ldap_profiles/><profiles>" + profiles +
           "</profiles><categories>" + categories + "</categories><score_range>" + range +
           "</score_range><add_profiles>" + add + "</add_profiles><remove_profiles/></rule>";
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> names(const StringList& list) { return std::vector<std::string>(list.begin(), list.end()); }

// GoogleTest builds a new fixture for each test, so the section, connection and directory are not
// shared between tests. load() gives the section its rules and the temporary directory, and
// scores() sets what those rules will see.
class OrvexSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<ORVEX_Section> section;
    CONNECTION_T* connection = nullptr;
    std::string hints;

    void SetUp() override {
        shipped_description();
        category_zone[0] = 0;  // never the machine's resolver
        section = std::make_unique<ORVEX_Section>();
        connection = connection_new();
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char made[] = "/tmp/orvex-unit-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        hints = made;
        std::string request = "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n";
        connection->header = http_header_parse_request(&request[0]);
        ASSERT_NE(connection->header, nullptr);
    }
    // The header is freed on its own and its pointer cleared first, so connection_free is not
    // handed a dangling pointer.
    void TearDown() override {
        http_header_free(connection->header);
        connection->header = nullptr;
        connection_free(connection);
        std::string command = "rm -rf '" + hints + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // May be called again on the same section, which then follows the new settings. A failed
    // ASSERT leaves only this helper; the test body still runs on.
    void load(bool enabled, const std::string& rules) {
        auto doc = document_from("<quorvanel><Orvex><enabled>" + std::string(enabled ? "true" : "false") +
                                 "</enabled><hints_directory>" + hints + "</hints_directory>" + rules +
                                 "</Orvex></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    // The other scores go to 0, so a range such as 50-100 can match only the given index.
    void scores(int index, int value) {
        for (int& score : connection->category_scores) score = 0;
        connection->category_scores[index] = value;
    }
    std::string cache_file() const { return hints + "/orvex.cache"; }
};

}  // namespace

TEST_F(OrvexSectionTest, RulesOnlyWhileEnabled) {
    load(false, rule("porn", "50-100", "adult_block"));
    // The score would match the rule, so the empty profile list below shows that a disabled
    // section applies none.
    scores(22, 80);
    section->check_profiles(connection, 0);
    EXPECT_TRUE(connection->profiles.empty());

    load(true, rule("porn", "50-100", "adult_block"));
    section->check_profiles(connection, 0);
    EXPECT_EQ(names(connection->profiles), std::vector<std::string>{"adult_block"});
}

TEST_F(OrvexSectionTest, PassZeroOnlyRulesWithoutProfileLists) {
    // The third rule's list names plain, which the second rule has already added by the time the
    // third is reached. Pass 0 must still skip it, because it has a list at all and not because
    // the list fails to match.
    load(true, rule("porn", "50-100", "listed", "early") + rule("porn", "50-100", "plain") +
                   rule("porn", "50-100", "after_plain", "plain"));
    scores(22, 80);
    section->check_profiles(connection, 0);
    EXPECT_EQ(names(connection->profiles), std::vector<std::string>{"plain"});
    // Pass 1 tests the lists against the profiles as the earlier rules of
    // the same pass left them.
    connection->profiles.clear();
    // early is not held yet, so the first rule stays out; the second adds plain, which lets the
    // third match.
    section->check_profiles(connection, 1);
    EXPECT_EQ(names(connection->profiles), (std::vector<std::string>{"plain", "after_plain"}));
    connection->profiles.push_back("early");
    // With early held, the first rule adds listed at the end, and the other two add nothing twice.
    section->check_profiles(connection, 1);
    EXPECT_EQ(names(connection->profiles), (std::vector<std::string>{"plain", "after_plain", "early", "listed"}));
}

TEST_F(OrvexSectionTest, ScoreFilesFillTheCacheAndTheDumpWritesOnlyAfterAChange) {
    load(true, "");
    // Each score equals its index, so found[22] == 22 tells the hint file's line from the cache
    // file's row of fives.
    const std::string all = "\t0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before the section reads them.
    std::ofstream(hints + "/sites.orvex") << "hinted.test" << all << "\nbroken.test\t1,2\n";
    std::ofstream(hints + "/sites.orvex.old") << "old.test" << all << "\n";
    std::ofstream(cache_file()) << "\nhinted.test\t5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5"
                                << "\ncached.test" << all;
    section->orvex_filetocache_insert();

    OrvScores found{};
    ASSERT_TRUE(section->orv_cache_search("HINTED.test", found));
    EXPECT_EQ(found[22], 22);  // the hint file wins over the cache file
    ASSERT_TRUE(section->orv_cache_search("cached.test", found));
    // No zone is set: what is not cached is not found, and nothing is asked.
    EXPECT_FALSE(section->orv_cache_search("old.test", found));
    EXPECT_FALSE(section->orv_cache_search("broken.test", found));

    // A stale temporary file from a failed dump is emptied first.
    std::ofstream(cache_file() + ".new") << "\nstale.test" << all;
    // Sites read in from files count as a change, so this dump writes although update_orv_cache
    // was not called.
    section->orvex_dnstofile_insert();
    std::string written = read_file(cache_file());
    EXPECT_NE(written.find("\nhinted.test\t0,1,2,"), std::string::npos) << written;
    EXPECT_NE(written.find("\ncached.test\t0,1,2,"), std::string::npos) << written;
    EXPECT_EQ(written.find("stale.test"), std::string::npos) << written;
    EXPECT_FALSE(exists(cache_file() + ".new"));

    // Nothing changed: no file is written, no temporary one left.
    unlink(cache_file().c_str());
    section->orvex_dnstofile_insert();
    EXPECT_FALSE(exists(cache_file()));
    EXPECT_FALSE(exists(cache_file() + ".new"));
    // A dropped site goes with the next change.
    section->orv_cache_purge("cached.test");
    // This update is the change that makes the next dump write.
    section->update_orv_cache("new.test", OrvScores{});
    section->orvex_dnstofile_insert();
    written = read_file(cache_file());
    EXPECT_EQ(written.find("cached.test"), std::string::npos) << written;
    EXPECT_NE(written.find("\nnew.test\t"), std::string::npos) << written;
}

TEST_F(OrvexSectionTest, DisabledSectionWritesAndReadsNothing) {
    load(false, "");
    std::ofstream(hints + "/sites.orvex")
        << "hinted.test\t0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
    section->orvex_filetocache_insert();
    OrvScores found{};
    EXPECT_FALSE(section->orv_cache_search("hinted.test", found));
    // Offers the dump something to save, so the absent file is not merely the result of having no
    // change.
    section->update_orv_cache("new.test", OrvScores{});
    section->orvex_dnstofile_insert();
    EXPECT_FALSE(exists(cache_file()));
}

TEST_F(OrvexSectionTest, ACrashingThreadSkipsTheSaveWhenALockIsBusy) {
    load(true, "");
    section->update_orv_cache("new.test", OrvScores{});
    // held reports that the lock is taken, and release lets it go. Without the wait for held, the
    // save could run before the lock was taken and write the file.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        section->write_lock();
        held.set_value();
        release.get_future().wait();
        section->unlock();
    });
    held.get_future().wait();
    // Returns at once instead of waiting for the lock.
    auto saved = std::async(std::launch::async, [&] { section->orvex_dnstofile_insert(true); });
    // The ten seconds turn a blocked save into a failure instead of a hang. This is EXPECT and not
    // ASSERT because returning here would destroy a joinable thread, which ends the program.
    EXPECT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(exists(cache_file()));
    // Must come before the join, or the holder would wait forever on the promise.
    release.set_value();
    holder.join();
    saved.wait();
    // Free again, the crash path writes.
    section->orvex_dnstofile_insert(true);
    EXPECT_NE(read_file(cache_file()).find("\nnew.test\t"), std::string::npos);
}
