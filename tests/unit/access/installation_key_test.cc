// The installation key file named by -y: what counts as a key, and that
// every fault gives no key and one error line that never shows the file's
// content.
#include "installation_key.h"
#include "log_capture.h"
#include "settings.h"
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests the installation key in two layers: first the check of a text in memory, then the reading
// of a real file named in the settings. The file tests go through the fixture below, which makes a
// directory for each test, writes the key file and sets its name. A key that is read comes back
// without a log line, a file that is at fault gives one error line and an empty key, and naming no
// file is no fault at all.
TEST(InstallationKey, CheckOfTheText) {
    struct {
        const char* name;
        // Held as std::string so that the NUL row keeps its five characters. The longest row shows
        // the order of the steps: 1022 characters and a newline pass because the newline is
        // removed before the length is measured, while 1023 characters fail.
        std::string text;
        InstallationKeyFault fault;
        std::string key;
    } cases[] = {
        {"plain", "Key_2026", InstallationKeyFault::NONE, "Key_2026"},
        {"one newline stripped", "Key_2026\n", InstallationKeyFault::NONE, "Key_2026"},
        {"only one newline stripped", "Key_2026\n\n", InstallationKeyFault::CHARACTERS, ""},
        {"carriage return", "Key_2026\r\n", InstallationKeyFault::CHARACTERS, ""},
        {"empty", "", InstallationKeyFault::EMPTY, ""},
        {"newline only", "\n", InstallationKeyFault::EMPTY, ""},
        {"blank", "Key 2026", InstallationKeyFault::CHARACTERS, ""},
        {"dash", "Key-2026", InstallationKeyFault::CHARACTERS, ""},
        {"leading blank", " Key", InstallationKeyFault::CHARACTERS, ""},
        {"NUL", std::string("Key\0x", 5), InstallationKeyFault::CHARACTERS, ""},
        {"byte above 0x7f", "Key\xc3\xa9", InstallationKeyFault::CHARACTERS, ""},
        {"longest", std::string(1022, 'k') + "\n", InstallationKeyFault::NONE, std::string(1022, 'k')},
        {"too long", std::string(1023, 'k'), InstallationKeyFault::TOO_LONG, ""},
    };
    for (const auto& c : cases) {
        // A copy, because the check strips the newline from the text it is given.
        std::string text = c.text;
        EXPECT_EQ(installation_key_check(text), c.fault) << c.name;
        // Only an accepted text is compared; what a refused one looks like afterwards is left
        // open.
        if (c.fault == InstallationKeyFault::NONE) {
            EXPECT_EQ(text, c.key) << c.name;
        }
    }
}

// Gives each test a directory of its own with the path of a key file that does not exist until
// write is called.
class InstallationKeyFile : public testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array, since mkdtemp puts the chosen name into it.
        char templ[] = "/tmp/qv-keyXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        path = dir + "/key";
    }
    void TearDown() override {
        // The contents go first because rmdir removes only empty directories. Most tests make no
        // sub directory or key file for every case, and the failing calls are simply ignored.
        unlink(path.c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
        // Takes back the file name, on which the test without a named file relies.
        settings_reset();
    }
    void write(const std::string& content) {
        // Mode "wb" empties an existing file, so a shorter key leaves nothing of the longer one
        // before it.
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    void name(const std::string& file) {
        setting_set(installation_key_file, sizeof installation_key_file, file.c_str());
    }

    std::string dir, path;
};

TEST_F(InstallationKeyFile, KeyFromTheFile) {
    write("Secret_Key_77\n");
    name(path);
    LogCapture log;
    // A value from before the call must be replaced on success and, in the tests below, emptied on
    // failure.
    std::string key = "stale";
    EXPECT_TRUE(installation_key_read(key));
    EXPECT_EQ(key, "Secret_Key_77");
    EXPECT_EQ(log.all(), "");
    // Read anew at every call: a changed file gives the new key.
    write("Other_Key");
    EXPECT_TRUE(installation_key_read(key));
    EXPECT_EQ(key, "Other_Key");
}

TEST_F(InstallationKeyFile, NoFileNamedIsNoKeyQuietly) {
    LogCapture log;
    std::string key = "stale";
    EXPECT_FALSE(installation_key_read(key));
    EXPECT_EQ(key, "");
    EXPECT_EQ(log.all(), "");
}

TEST_F(InstallationKeyFile, FaultsGiveNoKeyAndOneErrorWithoutTheContent) {
    mkdir((dir + "/sub").c_str(), 0700);
    struct {
        const char* name;
        bool written;
        std::string content;
        std::string file;
        const char* reason;
    } cases[] = {
        {"absent", false, "", path, "does not exist"},
        {"a directory", false, "", dir + "/sub", "is not a regular file"},
        {"empty", true, "", path, "is empty"},
        {"newline only", true, "\n", path, "is empty"},
        {"another character", true, "Leaky-Secret-Value\n", path, "holds a character other than"},
        {"too long", true, std::string(5000, 'L'), path, "holds more than 1022 characters"},
    };
    for (const auto& c : cases) {
        // Removes the file of the row before, so that a row which writes none does not find one.
        unlink(path.c_str());
        if (c.written) write(c.content);
        name(c.file);
        LogCapture log;
        std::string key = "stale";
        EXPECT_FALSE(installation_key_read(key)) << c.name;
        EXPECT_EQ(key, "") << c.name;
        std::string lines = log.all();
        // Three counts of one together mean a single error line that names the file and the reason
        // once.
        EXPECT_EQ(log.count("installation key file"), 1) << c.name << ": " << lines;
        EXPECT_EQ(log.count(c.file.c_str()), 1) << c.name << ": " << lines;
        EXPECT_EQ(log.count(c.reason), 1) << c.name << ": " << lines;
        // Short fragments are searched for, so quoting even a part of the content would fail the
        // test.
        EXPECT_EQ(lines.find("Leaky"), std::string::npos) << c.name;
        EXPECT_EQ(lines.find("LLLL"), std::string::npos) << c.name;
    }
}

TEST_F(InstallationKeyFile, UnreadableFile) {
    if (geteuid() == 0) {
        // root reads whatever the mode says; a FIFO stands in for a file
        // that cannot be read as a key.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
        write("Secret_Key");
        // Mode 0 does not hinder the clean-up, because unlink needs rights on the directory and
        // not on the file.
        chmod(path.c_str(), 0);
    }
    name(path);
    LogCapture log;
    std::string key;
    // With the FIFO the call must also return: a blocking open for reading would wait for a
    // writer, and there is none.
    EXPECT_FALSE(installation_key_read(key));
    EXPECT_EQ(log.count("installation key file"), 1) << log.all();
}

}  // namespace
