// The configuration from a URL and the slave synchronisation, over a fetcher
// that answers what each case scripts: what is put in force, what is kept
// when the answer is bad, and what the slave records.
#include "config_file.h"
#include "config_sync.h"
#include "config_url.h"
#include "log_capture.h"
#include "section_fixture.h"
#include "settings.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

ConfigFetched scripted;
std::vector<std::string> fetched_urls;
int fetched_deadline = 0;

ConfigFetched scripted_fetch(const std::string& url, int deadline) {
    fetched_urls.push_back(url);
    fetched_deadline = deadline;
    return scripted;
}

ConfigFetched answer(const std::string& body, int status = 200, time_t last_modified = 0) {
    ConfigFetched fetched;
    fetched.result = CONFIG_FETCH_ANSWERED;
    fetched.status = status;
    fetched.body = body;
    fetched.has_last_modified = last_modified != 0;
    fetched.last_modified = last_modified;
    return fetched;
}

ConfigFetched no_response() { return ConfigFetched(); }

std::string export_of(int number, int level) {
    return "<?xml version=\"1.0\" ?><quorvanel><unittest>" UNITTEST_REQUIRED "<number>" + std::to_string(number) +
           "</number></unittest><second><level>" + std::to_string(level) + "</level></second></quorvanel>";
}

const time_t MASTER_TIME = 1700000000;

class ConfigFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_description();
        section = std::make_unique<TestSection>();
        second = std::make_unique<SecondSection>();
        document.reset();
        documentsynctime = 0;
        fetched_urls.clear();
        config_fetcher_set(scripted_fetch);
        char pattern[] = "/tmp/quorvanel-sync-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        slave = 1;
        masterport = 8080;
        setting_set(masterhost, sizeof masterhost, "master.test");
        setting_set(configfile, sizeof configfile, (dir + "/slave.xml").c_str());
    }
    void TearDown() override {
        config_fetcher_set(nullptr);
        slave = 0;
        masterport = 0;
        for (char* setting : {masterhost, configfile, syncsections, nosyncsections}) setting[0] = 0;
        section.reset();
        second.reset();
        document.reset();
        documentsynctime = 0;
        std::filesystem::remove_all(dir);
    }
    int number() { return *section->number; }
    int level() { return second->fields[0].int_value; }

    std::unique_ptr<TestSection> section;
    std::unique_ptr<SecondSection> second;
    std::string dir;
};

TEST_F(ConfigFetchTest, UrlLoadPutsAGoodDocumentInForce) {
    scripted = answer(export_of(17, 3));
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, "http://cfg.test/quorvanel.xml"), 1);
    EXPECT_EQ(number(), 17);
    EXPECT_EQ(level(), 3);
    EXPECT_EQ(fetched_urls, std::vector<std::string>{"http://cfg.test/quorvanel.xml"});
    EXPECT_EQ(fetched_deadline, CONFIG_URL_DEADLINE);
    ASSERT_TRUE(document);
    EXPECT_EQ(documentsynctime.load(), 0);  // a URL load leaves the time alone
}

TEST_F(ConfigFetchTest, FailedUrlLoadReportsItAndKeepsValuesAndDocument) {
    scripted = answer(export_of(17, 3));
    ASSERT_EQ(config_url_load("http://cfg.test/a.xml", CONFIG_LOAD_REPLACE), 1);
    const TiXmlDocument* kept = document.get();
    ConfigFetched bad_url;
    bad_url.result = CONFIG_FETCH_BAD_URL;
    const ConfigFetched cases[] = {
        no_response(),
        bad_url,
        answer(export_of(9, 9), 404),
        answer("<quorvanel><unittest>"),
        answer("<other><unittest><number>9</number></unittest></other>"),
        answer("<quorvanel><unittest>" UNITTEST_REQUIRED "<number>nine</number></unittest></quorvanel>"),
        answer(nested_config(2000)),
    };
    for (const ConfigFetched& c : cases) {
        scripted = c;
        EXPECT_EQ(config_url_load("http://cfg.test/a.xml", CONFIG_LOAD_REPLACE), 0) << c.body;
        EXPECT_EQ(number(), 17) << c.body;
        EXPECT_EQ(level(), 3) << c.body;
        EXPECT_EQ(document.get(), kept) << c.body;
    }
}

TEST_F(ConfigFetchTest, UrlLoadMasksThePasswordInItsLogLines) {
    LogCapture log;
    scripted = no_response();
    EXPECT_EQ(config_url_load("http://admin:s3cret@cfg.test/a.xml", CONFIG_LOAD_REPLACE), 0);
    EXPECT_TRUE(log.has("http://admin:*****@cfg.test/a.xml")) << log.all();
    EXPECT_FALSE(log.has("s3cret")) << log.all();
}

TEST(ConfigUrlMasked, OnlyThePasswordOfTheUserPartIsMasked) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://user:pw@host/x", "http://user:*****@host/x"},
        {"http://user:p:w@host:80/x", "http://user:*****@host:80/x"},
        {"http://user@host/x", "http://user@host/x"},
        {"http://host:80/x", "http://host:80/x"},
        {"http://host/a@b:c", "http://host/a@b:c"},
        {"user:pw@host", "user:*****@host"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_url_masked(c.url), c.shown) << c.url;
}

TEST(ConfigSyncSelects, OnlyListNarrowsExceptListRemovesCaseBlind) {
    const struct {
        const char* name;
        const char* only;
        const char* except;
        bool selected;
    } cases[] = {
        {"access", "", "", true},
        {"access", "access,general", "", true},
        {"access", "Access", "", true},
        {"cache", "access,general", "", false},
        {"cache", "", "cache", false},
        {"cache", "", "network,CACHE", false},
        {"general", "", "network,cache", true},
        {"general", "general", "general", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config_sync_selects(c.name, c.only, c.except), c.selected)
            << c.name << " -S " << c.only << " -E " << c.except;
}

TEST_F(ConfigFetchTest, SyncLoadsAMovedExportSavesItAndRecordsTheMastersTime) {
    LogCapture log;
    scripted = answer(export_of(4, 5), 200, MASTER_TIME);
    config_sync(nullptr);
    EXPECT_EQ(fetched_urls, std::vector<std::string>{"http://master.test:8080/quorvanel.cfg/xml"});
    EXPECT_EQ(fetched_deadline, CONFIG_SYNC_DEADLINE);
    EXPECT_EQ(number(), 4);
    EXPECT_EQ(level(), 5);
    EXPECT_EQ(documentsynctime.load(), MASTER_TIME);
    EXPECT_TRUE(std::filesystem::exists(configfile));
    EXPECT_TRUE(log.has("syncronized section: second")) << log.all();
    EXPECT_TRUE(log.has(std::string("synchronized local configuration file ") + configfile)) << log.all();

    // The same time again: nothing is loaded, whatever the body says.
    scripted = answer(export_of(8, 8), 200, MASTER_TIME);
    config_sync(nullptr);
    EXPECT_EQ(number(), 4);
}

TEST_F(ConfigFetchTest, SyncRefusesHarmfulExportsAndKeepsTheLastGoodOne) {
    scripted = answer(export_of(4, 5), 200, MASTER_TIME);
    config_sync(nullptr);
    ASSERT_EQ(number(), 4);
    const TiXmlDocument* kept = document.get();
    const struct {
        ConfigFetched fetched;
        const char* line;
    } cases[] = {
        {no_response(), "No Response from master.test:8080"},
        {answer(export_of(9, 9), 503, MASTER_TIME + 1), "master.test:8080 responded with 503"},
        {answer(export_of(9, 9), 200, 0), "Cannot estimate last configuration update of master.test"},
        {answer("<quorvanel><unittest>", 200, MASTER_TIME + 1), "invalid data recieved from master.test:8080"},
        {answer("<other/>", 200, MASTER_TIME + 1), "invalid data recieved from master.test:8080"},
        {answer("<quorvanel><unittest>" UNITTEST_REQUIRED "<number>nine</number></unittest></quorvanel>", 200,
                MASTER_TIME + 1),
         "invalid data recieved from master.test:8080"},
        {answer(nested_config(2000), 200, MASTER_TIME + 1), "invalid data recieved from master.test:8080"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        scripted = c.fetched;
        config_sync(nullptr);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_TRUE(log.has("failed to syncronize with master")) << log.all();
        EXPECT_EQ(number(), 4) << c.line;
        EXPECT_EQ(level(), 5) << c.line;
        EXPECT_EQ(document.get(), kept) << c.line;
        EXPECT_EQ(documentsynctime.load(), MASTER_TIME) << c.line;
    }
}

TEST_F(ConfigFetchTest, SyncLoadsOnlyTheChosenSections) {
    const struct {
        const char* only;
        const char* except;
        int number;
        int level;
    } cases[] = {
        {"second", "", 7, 6},  // 7: the description's default
        {"", "SECOND", 6, 1},
        {"", "", 6, 6},
    };
    time_t when = MASTER_TIME;
    for (const auto& c : cases) {
        SetUp();
        setting_set(syncsections, sizeof syncsections, c.only);
        setting_set(nosyncsections, sizeof nosyncsections, c.except);
        scripted = answer(export_of(6, 6), 200, ++when);
        config_sync(nullptr);
        EXPECT_EQ(number(), c.number) << c.only << "/" << c.except;
        EXPECT_EQ(level(), c.level) << c.only << "/" << c.except;
        EXPECT_EQ(documentsynctime.load(), when);
        TearDown();
    }
}

TEST_F(ConfigFetchTest, SectionMissingFromTheExportLeavesTheTimeUnrecorded) {
    LogCapture log;
    scripted = answer("<quorvanel><unittest>" UNITTEST_REQUIRED "<number>3</number></unittest></quorvanel>", 200,
                      MASTER_TIME);
    config_sync(nullptr);
    EXPECT_EQ(number(), 3);
    EXPECT_TRUE(log.has("failed to syncronize section: second ")) << log.all();
    EXPECT_TRUE(log.has("failed to synchronize local configuration file")) << log.all();
    EXPECT_EQ(documentsynctime.load(), 0);  // so the next run loads again
}

TEST_F(ConfigFetchTest, SyncDoesNothingOutsideSlaveMode) {
    slave = 0;
    scripted = answer(export_of(4, 5), 200, MASTER_TIME);
    config_sync(nullptr);
    EXPECT_TRUE(fetched_urls.empty());
    EXPECT_NE(number(), 4);
}

}  // namespace
