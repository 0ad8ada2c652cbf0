/*
 * Checks that configuration XML loads into sections and saves back without loss, and that a failed
 * load or save leaves the earlier state alone. The fixture gives each test a temporary directory
 * and two new sections; a test writes a small file there, runs config_load or config_save, and
 * compares field values, snapshots of both sections or the saved text. Rebuilding the sections
 * between a save and a load shows that the values came from the file and not from memory. The
 * loaded document, its encoding and its time stamp are globals that outlive a test, so they are
 * reset by the fixture or by the tests that change them.
 */
#include "config_file.h"
#include "log_capture.h"
#include "section_fixture.h"
#include "settings.h"
#include "test_paths.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every value of a section, global fields and entries, as one text.
std::string snapshot(const Section& section) {
    // Each field gives one line with its text, its typed form and its active flag, so two
    // snapshots differ when any of the three does, even if the text alone is equal.
    std::string out;
    auto fields_of = [&](const FieldVector& fields) {
        for (const Field& f : fields)
            out += f.name + "=" + f.text + "|" + field_typed(f) + "|" + (f.active ? "on" : "off") + "\n";
    };
    fields_of(section.fields);
    for (const Subsection& subsection : section.subsections)
        for (const Item& item : subsection.items) {
            out += "<" + item.element_name + ">\n";
            fields_of(item.fields);
        }
    return out;
}

// A missing file reads as an empty string, in which a search for unwanted text would also find
// nothing; the tests therefore assert that the save succeeded before they read.
std::string file_read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

// Owns the directory and both sections for one test. Tests that need a clean start halfway call
// sections_make, and reset document as well when the earlier document must not play a part.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The description is set up before sections_make builds the sections. The document and its
        // time are cleared because an earlier test may have left them set.
        test_description();
        document.reset();
        documentsynctime = 0;
        char pattern[] = "/tmp/quorvanel-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        sections_make();
    }
    void TearDown() override {
        // The sections and the document go first, then the directory with all the files the test
        // wrote.
        section.reset();
        second.reset();
        document.reset();
        std::filesystem::remove_all(dir);
    }
    void sections_make() {
        // Both old sections are destroyed before a new one is built. Assigning make_unique
        // straight away would construct the new section while the old one still existed. Pointers
        // and references into the old sections are dangling after this call.
        section.reset();
        second.reset();
        section = std::make_unique<TestSection>();
        second = std::make_unique<SecondSection>();
    }
    std::string file_write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned. An existing file of that name is overwritten.
        std::ofstream(path) << text;
        return path;
    }
    // The separator line keeps the end of one section's fields from running into the start of the
    // other's.
    std::string both() { return snapshot(*section) + "---\n" + snapshot(*second); }

    std::string dir;
    std::unique_ptr<TestSection> section;
    std::unique_ptr<SecondSection> second;
};

// Initialized with the program's other statics, before a test body runs, so test_data_path must
// work without any fixture.
const std::string SAMPLE = test_data_path("/config.xml");

// The full round trip: load the sample, check values of each kind, save, load the saved file into
// new sections, then save once more. The second save must equal the first byte for byte, which
// shows that saving settles at once and does not drift.
TEST_F(ConfigFileTest, LoadsEveryValueAndSavesThemBack) {
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, SAMPLE), 1);
    EXPECT_EQ(*section->number, -12);  // read through a pointer kept since construction
    EXPECT_EQ(*section->title, "Tom & Jerry <b> \"caf\xC3\xA9\" caf\xC3\xA9");
    EXPECT_EQ(section->fields[TestSection::NOTES].text, "line one\nline two\ttabbed");
    // 4000000000 is past the largest signed 32-bit value, 2147483647, so it survives only if the
    // field is handled as unsigned.
    EXPECT_EQ(section->fields[TestSection::COUNT].uint_value, 4000000000u);
    EXPECT_EQ(section->fields[TestSection::EXTRA].int_value, 42);
    EXPECT_EQ(section->fields[TestSection::HIDDEN].text, "secret");  // disabled: not loaded
    ASSERT_EQ(section->subsections[0].items.size(), 2u);
    const Item& first_rule = section->subsections[0].items.front();
    EXPECT_EQ(first_rule.fields[TestSection::RULE_PORT].int_value, 8080);
    // An inactive entry field still takes its text from the file, unlike the disabled global field
    // checked above, which keeps the value it had.
    EXPECT_FALSE(first_rule.fields[TestSection::RULE_NOTE].active);
    EXPECT_EQ(first_rule.fields[TestSection::RULE_NOTE].text, "n1");
    EXPECT_EQ(section->subsections[1].items.size(), 1u);
    EXPECT_EQ(second->fields[0].int_value, 9);
    // One load calls for one update of each section, however many fields and entries it brought.
    EXPECT_EQ(section->updates, 1);
    EXPECT_EQ(second->updates, 1);
    const std::string loaded = both();

    const std::string saved = dir + "/saved.xml";
    ASSERT_TRUE(config_save(saved));
    std::string text = file_read(saved);
    EXPECT_NE(text.find("<!-- kept between sections -->"), std::string::npos) << text;
    EXPECT_NE(text.find("<!-- second comment -->"), std::string::npos) << text;
    EXPECT_NE(text.find("<anything>left alone</anything>"), std::string::npos) << text;
    EXPECT_LT(text.find("<othersection>"), text.find("<unittest>"));  // sections keep their places

    // Fresh sections loaded from the saved file hold the same values.
    sections_make();
    // With the document gone as well, nothing but the saved file can supply the values compared
    // below.
    document.reset();
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
    EXPECT_EQ(both(), loaded);
    // And a second save writes the same file.
    const std::string again = dir + "/again.xml";
    ASSERT_TRUE(config_save(again));
    EXPECT_EQ(file_read(again), text);
}

// The reader condenses literal white space, so the writer puts down each
// space it would drop or merge as a reference: every text reads back as it
// was, white space and all.
TEST_F(ConfigFileTest, EditedTextsSurviveSaveAndLoad) {
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, SAMPLE), 1);
    // Besides white space, the list holds texts that look like markup or references. "&#x41;
    // literal" must come back as those characters and not as "A literal", so the writer has to
    // escape the ampersand.
    const std::string texts[] = {"a<b>&\"c'd",
                                 "x\ny\tz",
                                 "line\r\nbreaks\n",
                                 "&#x41; literal",
                                 "@VAR@ $1",
                                 "a b",
                                 "a  b",
                                 " lead and trail ",
                                 "trailing ",
                                 " ",
                                 "   ",
                                 "a     b",
                                 "\t mixed \n  tabs\r\n and  \t lines \t",
                                 "a \t b",
                                 " &#x20; ",
                                 "\n",
                                 " \t\n "};
    for (const std::string& value : texts) {
        SCOPED_TRACE(value);
        LogCapture log;
        {
            // The braces release the lock before config_save reads the section.
            std::unique_lock<Section> guard(*section);
            section->fields[TestSection::NOTES].text = value;
        }
        const std::string saved = dir + "/edited.xml";
        ASSERT_TRUE(config_save(saved)) << log.all();
        // New sections drop the edited value, so the comparison below can only pass on what the
        // file holds.
        sections_make();
        ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
        EXPECT_EQ(section->fields[TestSection::NOTES].text, value);
    }
}

// A hand-written unsigned value with a minus sign loads wrapped, and what a
// save (or the export, built the same way) writes of it loads again as the
// same value and the same text.
TEST_F(ConfigFileTest, WrappedUnsignedValueSavesAndLoadsAsItself) {
    // In 32 bits, -1 wraps to 4294967295 and -2 to 4294967294. One value is a global field and the
    // other belongs to an entry, so both ways of loading are covered.
    const std::string path = file_write("wrapped.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED
                                                       "<count>-1</count><peer><host>h</host><weight>-2</weight>"
                                                       "</peer></unittest></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, path), 1);
    // Looks the fields up afresh at each call, so it can be used again after sections_make has
    // replaced the section.
    auto wrapped = [&] {
        const Field& weight = section->subsections[1].items.front().fields[TestSection::PEER_WEIGHT];
        return std::make_pair(section->fields[TestSection::COUNT].uint_value, weight.uint_value);
    };
    EXPECT_EQ(wrapped(), std::make_pair(4294967295u, 4294967294u));
    const std::string loaded = both();

    const std::string saved = dir + "/saved.xml";
    ASSERT_TRUE(config_save(saved));
    // The text is saved as it was written, not as the wrapped number 4294967295.
    EXPECT_NE(file_read(saved).find("<count>-1</count>"), std::string::npos);
    sections_make();
    document.reset();
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
    EXPECT_EQ(wrapped(), std::make_pair(4294967295u, 4294967294u));
    EXPECT_EQ(both(), loaded);
}

// A load applies everything or nothing. After one good load, each bad file is tried with each
// flag, and the document object, all values and the update counts must stay as that load left
// them.
TEST_F(ConfigFileTest, FailedLoadKeepsDocumentAndValues) {
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, SAMPLE), 1);
    // Kept only to compare addresses: a failed load must leave the same document object in place,
    // not an equal copy.
    const TiXmlDocument* previous = document.get();
    const std::string before = both();
    // Several files pair a good value with a bad one. In flawed.xml the first section's number 99
    // is fine and the second section's level is not; in entry.xml the good section comes first and
    // the flaw is in an entry. Neither good value may be applied. 99999999999 does not fit a
    // 32-bit integer, while 70000 does and fails on the field's bounds.
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing file", dir + "/absent.xml"},
        {"empty file", file_write("empty.xml", "")},
        {"not well-formed", file_write("broken.xml", "<quorvanel><unittest><number>1</number>")},
        {"no root", file_write("rootless.xml", "<other><unittest><number>1</number></unittest></other>")},
        {"flawed value in a later section",
         file_write("flawed.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED "<number>99</number></unittest>"
                                  "<second><level>nine</level></second></quorvanel>")},
        {"flawed entry value",
         file_write("entry.xml", "<quorvanel><second><level>3</level></second><unittest>" UNITTEST_REQUIRED
                                 "<rule><port>eighty</port></rule></unittest></quorvanel>")},
        {"value past what its type holds",
         file_write("wide.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED "<number>99999999999</number></unittest>"
                                "</quorvanel>")},
        {"entry value outside its field's bounds",
         file_write("bounds.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED
                                  "<rule><port>70000</port></rule></unittest></quorvanel>")},
        {"directory", dir},
        {"nested too deeply", file_write("deep.xml", nested_config(2000))},
    };
    // The casts give the list a single element type; the combined flags are already an int.
    for (int flag : {CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, (int)CONFIG_LOAD_REPLACE, (int)CONFIG_LOAD_APPEND}) {
        for (const Case& c : cases) {
            EXPECT_EQ(config_load(flag, c.path), 0) << c.what;
            EXPECT_EQ(document.get(), previous) << c.what;
            EXPECT_EQ(both(), before) << c.what;
            // The count of 1 comes from the good load at the start, so a failed load must not
            // announce an update.
            EXPECT_EQ(section->updates, 1) << c.what;
            EXPECT_EQ(second->updates, 1) << c.what;
        }
    }
    // The document still has its root: a save after the failures works.
    const std::string saved = dir + "/after.xml";
    ASSERT_TRUE(config_save(saved));
    EXPECT_NE(file_read(saved).find("<number>-12</number>"), std::string::npos);
}

// A document nested deeper than any configuration is refused before the
// parser's recursion reaches it, with the line of one that does not parse.
TEST_F(ConfigFileTest, DeeplyNestedFileIsRefusedWithTheParseErrorLine) {
    const std::string broken = file_write("broken.xml", "<quorvanel><unittest>");
    const std::string deep = file_write("deep.xml", nested_config(2000));
    // Capture begins before the loads so that both of their lines are caught. The checks below
    // stop at the colon and leave the reason after it open.
    LogCapture log;
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, broken), 0);
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, deep), 0);
    EXPECT_TRUE(log.has("unable to load configuration file " + broken + ": ")) << log.all();
    EXPECT_TRUE(log.has("unable to load configuration file " + deep + ": ")) << log.all();
    // No load has succeeded in this test, so the count is still zero.
    EXPECT_EQ(section->updates, 0);
}

// Replacing twice leaves the file's two rules, where appending afterwards makes four. The last one
// has port 2, which shows that appended entries go to the end in the file's order.
TEST_F(ConfigFileTest, ClearingFlagReplacesEntriesElseAppends) {
    std::string path = file_write("rules.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED
                                               "<rule><port>1</port></rule><rule><port>2</port></rule>"
                                               "</unittest></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    EXPECT_EQ(section->subsections[0].items.size(), 2u);
    ASSERT_EQ(config_load(CONFIG_LOAD_APPEND, path), 1);
    EXPECT_EQ(section->subsections[0].items.size(), 4u);
    EXPECT_EQ(section->subsections[0].items.back().fields[TestSection::RULE_PORT].int_value, 2);
}

// A section that the file lacks, or whose switchable field cannot be read, is skipped as a whole,
// and the load still returns 1 for the rest.
TEST_F(ConfigFileTest, SectionsMissingOrUnreadableKeepTheirValues) {
    std::string only_second = file_write("second.xml", "<quorvanel><second><level>4</level></second></quorvanel>");
    const std::string untouched = snapshot(*section);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, only_second), 1);
    EXPECT_EQ(snapshot(*section), untouched);
    EXPECT_EQ(section->updates, 0);
    EXPECT_EQ(second->fields[0].int_value, 4);

    // A switchable global field without its element: that section is left
    // whole, the others load, and its lock is free.
    std::string no_switch = file_write(
        "noswitch.xml", "<quorvanel><second><level>5</level></second><unittest><number>55</number>"
                        "<switch>true</switch><span>low,high</span><window>1,2</window><limit>1</limit>"
                        "<quota>1</quota><rule/></unittest></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, no_switch), 1);
    EXPECT_EQ(snapshot(*section), untouched);
    EXPECT_EQ(section->updates, 0);
    EXPECT_EQ(second->fields[0].int_value, 5);
    // Taking the lock would fail if the load had skipped the section without releasing it. It is
    // given back at once so that later loads can take it.
    ASSERT_TRUE(section->rwlock.try_lock());
    section->rwlock.unlock();

    std::string bad_switch = file_write(
        "badswitch.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED "<number>55</number></unittest></quorvanel>");
    std::string text = file_read(bad_switch);
    // 7 is the length of "<extra>". Were that text absent, find would return npos and replace
    // would throw, so the test cannot quietly run on an unchanged file.
    text.replace(text.find("<extra>"), 7, "<extra active=\"no\">");
    file_write("badswitch.xml", text);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, bad_switch), 1);
    // 7 is the default; the file's 55 is refused together with the unreadable active value.
    EXPECT_EQ(*section->number, 7);
}

// Entries are gathered wherever they stand among the global fields, in document order. The three
// rules here are separated by a number and by a wrapper element, and the title inside that wrapper
// is too deep to count as the section's own.
TEST_F(ConfigFileTest, EntriesAndFieldsAsTheDocumentPlacesThem) {
    std::string path = file_write(
        "placed.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED
                      "<rule><port>1</port></rule><number>3</number><rule><port>2</port><note active=\"true\">x</note>"
                      "</rule><wrapper><title>nested</title></wrapper><rule><note/></rule></unittest></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    const ItemList& rules = section->subsections[0].items;
    ASSERT_EQ(rules.size(), 3u);
    auto rule = rules.begin();
    EXPECT_EQ(rule->fields[TestSection::RULE_PORT].int_value, 1);
    EXPECT_FALSE(rule->fields[TestSection::RULE_NOTE].active);  // no element: inactive, empty text
    EXPECT_EQ(rule->fields[TestSection::RULE_NOTE].text, "");
    ++rule;
    EXPECT_TRUE(rule->fields[TestSection::RULE_NOTE].active);
    EXPECT_EQ(rule->fields[TestSection::RULE_NOTE].text, "x");
    ++rule;
    EXPECT_EQ(rule->fields[TestSection::RULE_PORT].int_value, 0);  // missing INT loads as 0
    EXPECT_EQ(*section->number, 3);
    EXPECT_EQ(*section->title, "");  // a nested element is not the field's
}

// A section found in the document is rewritten where it stands, while one that is absent goes to
// the end. What the rewritten section held beyond its fields is lost, but comments between
// sections stay.
TEST_F(ConfigFileTest, SaveAppendsAMissingSectionAndReplacesInPlace) {
    std::string path = file_write("partial.xml",
                                  "<?xml version=\"1.0\" ?>\n<quorvanel><second><!-- inside -->"
                                  "<level>6</level><stray>x</stray></second><!-- after --></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, path), 1);
    const std::string saved = dir + "/saved.xml";
    ASSERT_TRUE(config_save(saved));
    std::string text = file_read(saved);
    EXPECT_EQ(text.find("inside"), std::string::npos) << text;  // dropped with the section's content
    EXPECT_EQ(text.find("stray"), std::string::npos) << text;
    EXPECT_NE(text.find("<!-- after -->"), std::string::npos) << text;
    EXPECT_LT(text.find("</second>"), text.find("<unittest>"));
    EXPECT_LT(text.find("<!-- after -->"), text.find("<unittest>"));  // appended as the last child
    // The first save has put the missing section into the document, so a second one must find it
    // there and not append another.
    ASSERT_TRUE(config_save(saved));
    EXPECT_EQ(occurrences(file_read(saved), "<unittest>"), 1u);
    EXPECT_EQ(file_read(saved), text);
}

// SetUp leaves no document, so the save has to build the root and both sections itself.
TEST_F(ConfigFileTest, SaveWithoutAnyDocumentMakesOne) {
    const std::string saved = dir + "/fresh.xml";
    ASSERT_TRUE(config_save(saved));
    std::string text = file_read(saved);
    EXPECT_NE(text.find("<quorvanel>"), std::string::npos) << text;
    EXPECT_NE(text.find("<second>"), std::string::npos) << text;
    sections_make();
    EXPECT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);  // the defaults load back
    EXPECT_EQ(*section->number, 7);
}

// The new content must take the place of the old without changing the file's mode, leaving the
// ".new" file behind or turning a symbolic link into a plain file.
TEST_F(ConfigFileTest, SaveReplacesTheFileWhole) {
    EXPECT_FALSE(config_save(dir + "/no/such/dir/config.xml"));
    EXPECT_FALSE(config_save(""));
    const std::string kept = file_write("kept.xml", "old");
    // A mode narrower than new files usually get, so a save that did not carry it over would show
    // in the check below.
    chmod(kept.c_str(), 0600);
    ASSERT_TRUE(config_save(kept));
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(kept + ".new"));
    const std::string link = dir + "/link.xml";
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
    {
        std::unique_lock<Section> guard(*second);
        // Only the text is changed here, not the typed value, and the saved file shows 77: the
        // save writes from the text.
        second->fields[0].text = "77";
    }
    // Saving through the link must write to the file it points to, which is why the new value is
    // looked for in kept.
    ASSERT_TRUE(config_save(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(file_read(kept).find("<level>77</level>"), std::string::npos);
}

// A save puts in place only a file that loads again. The document's
// declaration names no encoding, so the file reads as UTF-8, where a
// Latin-1 letter swallows the end tag after it: the old file stays, whether
// the save writes beside it or, when it cannot, in place.
TEST_F(ConfigFileTest, SaveThatWouldNotLoadAgainKeepsTheOldFile) {
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, SAMPLE), 1);
    {
        std::unique_lock<Section> guard(*section);
        // In UTF-8, 0xE9 opens a three-byte sequence, so the reader takes the "</" of the end tag
        // as its other two bytes and the title has no end.
        section->fields[TestSection::TITLE].text = "Caf\xE9";
    }
    const std::string kept = file_write("kept.xml", "old");
    LogCapture log;
    EXPECT_FALSE(config_save(kept));
    EXPECT_EQ(file_read(kept), "old");
    EXPECT_FALSE(std::filesystem::exists(kept + ".new"));
    EXPECT_TRUE(log.has("unable to save configuration file " + kept + ": it would not load again")) << log.all();
    // A directory with the ".new" name keeps the save from writing a file there, which forces it
    // to the in-place way. The old content must survive that too.
    ASSERT_TRUE(std::filesystem::create_directory(kept + ".new"));
    EXPECT_FALSE(config_save(kept));
    EXPECT_EQ(file_read(kept), "old");
    std::filesystem::remove(kept + ".new");

    // The same letter in UTF-8 saves and loads again.
    {
        std::unique_lock<Section> guard(*section);
        // 0xC3 opens a two-byte sequence that 0xA9 completes, so the end tag after it is left
        // whole.
        section->fields[TestSection::TITLE].text = "Caf\xC3\xA9";
    }
    ASSERT_TRUE(config_save(kept));
    sections_make();
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, kept), 1);
    EXPECT_EQ(*section->title, "Caf\xC3\xA9");
}

// The save's read-back compares what it reads with what it wrote, not only
// that the file loads: a value that would read back otherwise (a zero byte
// ends a text for the reader) keeps the old file, and names the value.
TEST_F(ConfigFileTest, SaveWhoseValueWouldReadBackOtherwiseKeepsTheOldFile) {
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, SAMPLE), 1);
    {
        std::unique_lock<Section> guard(*section);
        // The explicit length, 3 + 1 + 4 = 8, keeps the part after the zero byte; built from the
        // literal alone, the string would end at "cut".
        section->fields[TestSection::TITLE].text = std::string("cut\0here", 8);
    }
    const std::string kept = file_write("kept.xml", "old");
    LogCapture log;
    EXPECT_FALSE(config_save(kept));
    EXPECT_EQ(file_read(kept), "old");
    EXPECT_FALSE(std::filesystem::exists(kept + ".new"));
    EXPECT_TRUE(log.has("unable to save configuration file " + kept +
                        ": it would not load again (section unittest, field title reads back otherwise)"))
        << log.all();
    // Within an entry too.
    {
        std::unique_lock<Section> guard(*section);
        // The title is made good again so that the entry's note is the only value left to complain
        // about. The message counts entries from 1, so the front entry is "rule 1".
        section->fields[TestSection::TITLE].text = "whole";
        section->subsections[0].items.front().fields[TestSection::RULE_NOTE].text = std::string("n\0", 2);
    }
    EXPECT_FALSE(config_save(kept));
    EXPECT_TRUE(log.has("(section unittest, entry rule 1, field note reads back otherwise)")) << log.all();
    EXPECT_EQ(file_read(kept), "old");
}

// A value the file cannot carry as XML (xml_value_refusal), as an older save
// or a hand could bring it, loads, but a save refuses to write it and names
// the field in what it tells its caller; the old file stays. The bytes of
// U+FEFF are letters in a file that declares Latin-1.
TEST_F(ConfigFileTest, SaveOfAValueTheFileCannotCarryNamesTheField) {
    // The form feed is written as a character reference, which the reader accepts and turns into
    // the byte itself; only the save refuses it.
    const std::string path = file_write("control.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED
                                                       "<title>form&#x0C;feed</title><rule><note>n</note></rule>"
                                                       "</unittest></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, path), 1);
    EXPECT_EQ(*section->title, "form\ffeed");
    const std::string kept = file_write("kept.xml", "old");
    std::string why;
    LogCapture log;
    EXPECT_FALSE(config_save(kept, &why));
    const std::string reason =
        "it would not load again (section unittest, field title must be text without "
        "control characters other than tab and line breaks)";
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    EXPECT_TRUE(log.has("unable to save configuration file " + kept + ": " + reason)) << log.all();
    EXPECT_EQ(file_read(kept), "old");
    EXPECT_FALSE(std::filesystem::exists(kept + ".new"));
    {
        std::unique_lock<Section> guard(*section);
        section->fields[TestSection::TITLE].text = "whole";
        // EF BF BF is U+FFFF in UTF-8.
        section->subsections[0].items.front().fields[TestSection::RULE_NOTE].text = "x\xEF\xBF\xBF";
    }
    EXPECT_FALSE(config_save(kept, &why));
    EXPECT_NE(why.find("(section unittest, entry rule 1, field note must be text without the characters U+FFFE and "
                       "U+FFFF)"),
              std::string::npos)
        << why;
    // What keeps a save from writing is told as well.
    {
        std::unique_lock<Section> guard(*section);
        section->subsections[0].items.front().fields[TestSection::RULE_NOTE].text = "n";
    }
    // All values are good again, so the path is the only obstacle. Comparing with strerror keeps
    // the check free of the system's exact wording.
    EXPECT_FALSE(config_save(dir + "/no/such/dir/config.xml", &why));
    EXPECT_NE(why.find(strerror(ENOENT)), std::string::npos) << why;

    // Read as UTF-8, the title's last three bytes would be U+FFFE, one of the characters refused
    // above. Under a Latin-1 declaration each byte is a letter of its own, so the same bytes save
    // and load unchanged.
    const std::string latin1 = file_write(
        "latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><quorvanel><unittest>" UNITTEST_REQUIRED
                      "<title>\xEF\xBB\xBFx\xEF\xBF\xBE</title></unittest></quorvanel>");
    sections_make();
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, latin1), 1);
    ASSERT_TRUE(config_save(kept, &why)) << why;
    sections_make();
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, kept), 1);
    EXPECT_EQ(*section->title, "\xEF\xBB\xBFx\xEF\xBF\xBE");
    // SetUp does not reset the encoding, and the Latin-1 file has changed it, so it is put back
    // for the tests that follow.
    documentencoding = TEXT_AS_IS;
}

// A file written by hand without a declaration is read byte by byte: its
// Latin-1 letters load, save as they are, and load again.
TEST_F(ConfigFileTest, UndeclaredLatin1FileLoadsSavesAndLoadsAgain) {
    const std::string hand = file_write("hand.xml", "<quorvanel><unittest>" UNITTEST_REQUIRED
                                                    "<title>Caf\xE9</title></unittest></quorvanel>");
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE | CONFIG_LOAD_STARTUP, hand), 1);
    EXPECT_EQ(*section->title, "Caf\xE9");
    const std::string saved = dir + "/saved.xml";
    ASSERT_TRUE(config_save(saved));
    // The save must not add a declaration: one without an encoding would make the file read as
    // UTF-8, where this letter breaks the title.
    EXPECT_EQ(file_read(saved).find("<?xml"), std::string::npos);
    EXPECT_NE(file_read(saved).find("<title>Caf\xE9</title>"), std::string::npos);
    sections_make();
    document.reset();
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
    EXPECT_EQ(*section->title, "Caf\xE9");
}

// A file that declares Latin-1 or windows-1252 is read byte by byte and
// keeps its declaration through a save; the encoding it declares is the one
// the web interface writes its values in. Any other declaration, or none,
// leaves the values as they come.
TEST_F(ConfigFileTest, DeclaredEncodingIsKeptAndNamesTheValuesEncoding) {
    // Each title uses bytes that suit its declaration. 0x80 is the euro sign in windows-1252 but a
    // control code in Latin-1. ISO-8859-15 is not one of the recognized names, so its values stay
    // as they come, even though the byte matches the Latin-1 one.
    struct Case {
        const char* declaration;
        const char* kept;  // the declared name, as the saved file writes it
        TextEncoding encoding;
        const char* title;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "ISO-8859-1", TEXT_LATIN1, "Cr\xE8me"},
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>", "iso-8859-1", TEXT_LATIN1, "Cr\xE8me"},
        {"<?xml version=\"1.0\" encoding=\"latin1\"?>", "latin1", TEXT_LATIN1, "Cr\xE8me"},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "windows-1252", TEXT_WINDOWS_1252, "5 \x80"},
        {"<?xml version=\"1.0\" encoding=\"CP1252\"?>", "CP1252", TEXT_WINDOWS_1252, "5 \x80"},
        {"<!-- first -->\n<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "ISO-8859-1", TEXT_LATIN1, "Cr\xE8me"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "UTF-8", TEXT_AS_IS, "Cr\xC3\xA8me"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>", "ISO-8859-15", TEXT_AS_IS, "Cr\xE8me"},
        {"<?xml version=\"1.0\"?>", nullptr, TEXT_AS_IS, "Cr\xC3\xA8me"},
        {"", nullptr, TEXT_AS_IS, "Cr\xE8me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declaration);
        // Starts from an encoding other than the expected one, so the check after the load passes
        // only if the load set it. The UTF-8 case, for example, starts at TEXT_LATIN1 and must end
        // at TEXT_AS_IS.
        documentencoding = c.encoding == TEXT_LATIN1 ? TEXT_WINDOWS_1252 : TEXT_LATIN1;  // from an earlier load
        const std::string hand =
            file_write("declared.xml", std::string(c.declaration) + "<quorvanel><unittest>" +
                                           UNITTEST_REQUIRED "<title>" + c.title + "</title></unittest></quorvanel>");
        ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, hand), 1);
        EXPECT_EQ(documentencoding.load(), c.encoding);
        EXPECT_EQ(*section->title, c.title);
        const std::string saved = dir + "/saved.xml";
        ASSERT_TRUE(config_save(saved));
        std::string text = file_read(saved);
        // Null marks the cases whose file names no encoding, where there is no name to look for.
        if (c.kept) {
            EXPECT_NE(text.find(std::string("encoding=\"") + c.kept + "\""), std::string::npos) << text;
        }
        EXPECT_NE(text.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << text;
        sections_make();
        // The saved file must lead to the same encoding again, so a save and a reload do not
        // change how the values are understood.
        ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
        EXPECT_EQ(*section->title, c.title);
        EXPECT_EQ(documentencoding.load(), c.encoding);
    }
    // The document a save makes when none was loaded is UTF-8.
    document.reset();
    ASSERT_TRUE(config_save(dir + "/fresh.xml"));
    EXPECT_EQ(documentencoding.load(), TEXT_AS_IS);
}

// Only a load that succeeds outside slave mode sets the time. The missing file leaves it at 0, and
// so does a good load while slave is 1.
TEST_F(ConfigFileTest, LoadStampsTheConfigurationTimeOutsideSlaveMode) {
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, dir + "/absent.xml"), 0);
    EXPECT_EQ(documentsynctime.load(), 0);
    // Taken before the load, so the stamp cannot be smaller even when both fall within the same
    // second.
    time_t before = time(nullptr);
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, SAMPLE), 1);
    EXPECT_GE(documentsynctime.load(), before);
    // Back to zero, so that a stamp made by the slave-mode load would be seen.
    documentsynctime = 0;
    int was = slave;
    slave = 1;
    ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, SAMPLE), 1);
    slave = was;
    EXPECT_EQ(documentsynctime.load(), 0);
}

// Needs no fixture, since the answer depends on the path text alone. For "::", one side is empty
// whichever colon is taken as the divider, so it is not a URL, while the short "a:b" is enough to
// be one.
TEST(ConfigPath, UrlNeedsTwoNonEmptyPartsAroundAColon) {
    struct Case {
        const char* path;
        bool url;
    } cases[] = {
        {"/etc/quorvanel/quorvanel.xml", false}, {"http://master:8080/quorvanel.cfg/xml", true},
        {"a:b", true}, {"a:", false}, {":b", false}, {"::", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(config_path_is_url(c.path), c.url) << c.path;
}

}  // namespace
