/*
 * Tests how a Section builds its fields and subsections from the XML description that the global
 * sectionxml points to, and how it then registers, locks, loads and looks up entries. Building
 * comes first: the base constructor reads the description, and a derived class can then compare
 * its own field table with the result through layout_check. Faults in the description or the table
 * end the process, whereas looking up an unknown entry id throws ConfigError. Tests that swap
 * sectionxml rely on the fixture to set up the description again.
 */
#include "regexp.h"
#include "section_fixture.h"
#include "fatal_death.h"
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>

namespace {


class SectionTest : public ::testing::Test {
protected:
    void SetUp() override { test_description(); }
    // Some tests leave sectionxml null or pointing at a document local to the test body, so the
    // call is repeated once the body is over.
    void TearDown() override { test_description(); }
};

TEST_F(SectionTest, BuildsFromItsDescription) {
    TestSection section;
    SecondSection second;
    EXPECT_EQ(section.comment_get(), "Unit test section");
    EXPECT_EQ(section.desc, "One field of every type, two subsections and one without template.");
    EXPECT_TRUE(section.is_enabled());
    EXPECT_FALSE(second.is_enabled());  // "yes" is not "true"
    EXPECT_EQ(section.name_get(), "unittest");
    EXPECT_EQ(section.fields.size(), 18u);
    ASSERT_EQ(section.subsections.size(), 3u);
    EXPECT_TRUE(section.subsections[0].enabled);
    EXPECT_FALSE(section.subsections[1].enabled);
    EXPECT_EQ(section.subsections[1].comment, "Peers");
    EXPECT_EQ(section.subsections[2].element_name, "bare");
    EXPECT_TRUE(section.subsections[2].fields.empty());  // undeclared template
    // The result points into the section's own vector, and names are compared with case, so "Peer"
    // finds nothing.
    EXPECT_EQ(section.subsection_get("peer"), &section.subsections[1]);
    EXPECT_EQ(section.subsection_get("Peer"), nullptr);
    EXPECT_TRUE(section.subsections[0].items.empty());
}

TEST_F(SectionTest, RegistryByNameKeepsTheLatest) {
    auto first = std::make_unique<TestSection>();
    EXPECT_EQ(Section::map["unittest"], first.get());
    auto later = std::make_unique<TestSection>();
    EXPECT_EQ(Section::map["unittest"], later.get());
    // Destroying a section may remove the registry entry only if that entry still points to it.
    // Otherwise this reset would unregister the later section of the same name.
    first.reset();  // an older section leaves the registry as it is
    EXPECT_EQ(Section::map["unittest"], later.get());
    later.reset();
    // Uses count() because operator[] would insert a null entry and hide whether the name was
    // removed.
    EXPECT_EQ(Section::map.count("unittest"), 0u);
}

TEST_F(SectionTest, LockKinds) {
    TestSection rw;
    SecondSection mutexed;
    mutexed.read_lock();  // a reader of a mutex section holds the mutex
    // EBUSY shows that read_lock took the mutex itself, so readers of such a section shut each
    // other out.
    EXPECT_EQ(pthread_mutex_trylock(&mutexed.mutex), EBUSY);
    mutexed.unlock();
    EXPECT_EQ(mutexed.mutex_lock(), 0);
    mutexed.unlock();
    rw.read_lock();
    EXPECT_FALSE(rw.rwlock.try_lock());
    rw.unlock();
    EXPECT_EQ(rw.write_lock(), 0);  // the one unlock tells the writer from a reader
    EXPECT_FALSE(rw.rwlock.try_lock_shared());
    rw.unlock();
    // An exclusive lock succeeds only if both the reader and the writer above were fully released.
    // It was taken past the section's own methods, so it is given back directly too.
    ASSERT_TRUE(rw.rwlock.try_lock());
    rw.rwlock.unlock();
    EXPECT_EQ(rw.atomic_read(rw.number), 7);
    EXPECT_EQ(mutexed.atomic_read(&mutexed.fields[0].int_value), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // A section built on the read-write lock has no mutex to offer, so these three calls end the
    // process instead of returning an error.
    EXPECT_FATAL("section", "mutex_lock", rw.mutex_lock());
    EXPECT_FATAL("section", "cond_wait", rw.cond_wait(&cond));
    EXPECT_FATAL("section", "cond_timedwait", rw.cond_timedwait(&cond, nullptr));
}

TEST_F(SectionTest, EntriesByIdAcrossSubsections) {
    TestSection section;
    auto doc = unittest_config(UNITTEST_REQUIRED "<rule><port>1</port></rule><peer><host>h</host></peer>");
    ASSERT_EQ(section.load(doc.get(), 1), 1);
    int peer_id = section.subsections[1].items.front().id_get();
    // The id alone is enough: the entry sits in the second subsection and is found without naming
    // it.
    EXPECT_EQ(section.item_get(peer_id).fields[TestSection::PEER_HOST].text, "h");
    EXPECT_EQ(section.item_iterator_get(peer_id), section.subsections[1].items.begin());
    EXPECT_THROW(section.item_get(-1), ConfigError);
    // An id that belongs to no entry throws instead of giving an end iterator, so callers have
    // nothing to compare the result with.
    EXPECT_THROW(section.item_iterator_get(peer_id + 1000), ConfigError);
}

TEST_F(SectionTest, EveryEntryAndCopyTakesANewId) {
    TestSection section;
    Subsection& rules = section.subsections[0];
    for (int i = 0; i < 3; i++) rules.items.emplace_back(rules);
    std::set<int> ids;
    for (const Item& item : rules.items) ids.insert(item.id);
    // Copying a subsection copies its entries, and the copies must not share ids with the
    // originals, since entries are looked up by id alone. The insert below reports false for an id
    // already seen.
    Subsection copy(rules);
    ASSERT_EQ(copy.items.size(), 3u);
    for (const Item& item : copy.items) EXPECT_TRUE(ids.insert(item.id).second) << item.id;
    Item a(rules.items.front()), b(rules.items.front());
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(ids.insert(a.id).second && ids.insert(b.id).second);
}

TEST_F(SectionTest, NewEntryCarriesTemplateDefaults) {
    TestSection section;
    Item entry(*section.subsection_get("rule"));
    EXPECT_EQ(entry.section_name, "unittest");
    EXPECT_EQ(entry.element_name, "rule");
    EXPECT_EQ(entry.fields[TestSection::RULE_PATTERN].text, ".*");
    EXPECT_EQ(entry.fields[TestSection::RULE_PORT].int_value, 80);
    EXPECT_EQ(entry.fields[TestSection::RULE_NOTE].text, "none");
    // An inactive field still carries its default text, so the text being present does not tell
    // whether the field is in use.
    EXPECT_FALSE(entry.fields[TestSection::RULE_NOTE].active);
}

TEST_F(SectionTest, EntryMatchByNameAndValuePatterns) {
    TestSection section;
    Item entry(*section.subsection_get("rule"));
    Item empty(*section.subsection_get("bare"));
    regex_t* port = reg_compile("^PORT$", 1);
    regex_t* eighty = reg_compile("^80$", 1);
    regex_t* nothing = reg_compile("zzz", 1);
    ASSERT_TRUE(port && eighty && nothing);
    // Null stands for "no condition". With both null, an entry matches if it has a field at all,
    // which the bare one does not.
    EXPECT_TRUE(entry.match(nullptr, nullptr));
    EXPECT_FALSE(empty.match(nullptr, nullptr));
    EXPECT_TRUE(entry.match(port, nullptr));
    EXPECT_TRUE(entry.match(nullptr, eighty));
    EXPECT_TRUE(entry.match(port, eighty));
    EXPECT_FALSE(entry.match(nothing, nullptr));
    // The name fits but the value does not, so one pattern out of two is not enough.
    EXPECT_FALSE(entry.match(port, nothing));
    reg_free(port);
    reg_free(eighty);
    reg_free(nothing);
}

// A section whose table does not agree with its description.
class MisdescribedSection : public Section {
public:
    // The base constructor has run by the time the body starts, so the fields read from the
    // description are there to compare.
    explicit MisdescribedSection(const FieldSpec (&table)[2]) : Section("second", 0) { layout_check(table); }
    void update() override {}
};

TEST_F(SectionTest, TableThatDisagreesWithTheDescriptionStopsStartUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The description of "second" holds a single INT field called "level", so the extra row alone
    // is the fault here. The cases below change just the type or the case of the name.
    static const FieldSpec too_many[2] = {{0, "level", FIELD_INT}, {1, "other", FIELD_INT}};
    EXPECT_FATAL("section", "Section", MisdescribedSection{too_many});
    struct OneWrong : Section {
        explicit OneWrong(const FieldSpec& spec) : Section("second", 0) { layout_check(&spec, 1); }
        void update() override {}
    };
    EXPECT_FATAL("section", "Section", OneWrong({0, "level", FIELD_UINT}));
    EXPECT_FATAL("section", "Section", OneWrong({0, "Level", FIELD_INT}));
    // The control case: the exact table passes, so the failures above come from the one detail
    // changed in each.
    OneWrong fine({0, "level", FIELD_INT});
    EXPECT_EQ(fine.fields.size(), 1u);
}

class BrokenSection : public Section {
public:
    // Calls no layout_check, so whatever stops it comes from the base constructor reading the
    // description.
    BrokenSection() : Section("broken", 0) {}
    void update() override {}
};

TEST_F(SectionTest, DescriptionFaultsStopStartUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A complete field and a complete head, so that a body built from them departs from a sound
    // description in one respect. The n attributes must count up from 0 in document order: 0 then
    // 2 fails, and so does 1 then 0.
    const std::string field = "<comment>C</comment><value>1</value><type>INT</type><desc/>";
    const std::string head = "<comment>Broken</comment><desc>D</desc>";
    struct Case {
        const char* what;
        const char* unit;      // where the fault is found
        const char* function;
        std::string body;      // inside <broken>
    } cases[] = {
        {"gap in n", "field", "parse", head + "<global><a n=\"0\">" + field + "</a><b n=\"2\">" + field + "</b></global>"},
        {"swapped n", "field", "parse", head + "<global><a n=\"1\">" + field + "</a><b n=\"0\">" + field + "</b></global>"},
        {"missing n", "field", "parse", head + "<global><a>" + field + "</a></global>"},
        {"lower-case type", "field", "type_get", head + "<global><a n=\"0\"><comment>C</comment><value>1</value><type>int</type><desc/></a></global>"},
        {"no value", "field", "parse", head + "<global><a n=\"0\"><comment>C</comment><type>INT</type><desc/></a></global>"},
        {"no field comment", "field", "parse", head + "<global><a n=\"0\"><value>1</value><type>INT</type><desc/></a></global>"},
        {"empty enabled", "section", "Section", head + "<enabled/><global/>"},
        {"no global", "section", "Section", head},
        {"no comment", "section", "Section", "<desc>D</desc><global/>"},
        {"no desc", "section", "Section", "<comment>C</comment><global/>"},
        {"default does not convert", "section", "Section", head + "<global><a n=\"0\"><comment>C</comment><value>abc</value><type>INT</type><desc/></a></global>"},
        {"subsection without template", "section", "Section", head + "<global/><subsection><s><comment>C</comment><desc>D</desc></s></subsection>"},
        {"option with empty comment", "section", "Section", head + "<select><set><o><comment/></o></set></select><global/>"},
    };
    TiXmlDocument broken;
    for (const Case& c : cases) {
        broken.Clear();
        broken.Parse(("<section><broken>" + c.body + "</broken></section>").c_str());
        // The XML has to be well formed, or the section would stop for a parse error and not for
        // the fault under test.
        ASSERT_FALSE(broken.Error()) << c.what;
        sectionxml = &broken;
        // The section is built in a child process, so the loop carries on after the fatal exit.
        EXPECT_FATAL(c.unit, c.function, BrokenSection{}) << c.what;
    }
    broken.Clear();
    broken.Parse("<section><other/></section>");
    sectionxml = &broken;
    EXPECT_FATAL("section", "Section", BrokenSection{}) << "section not described";
    sectionxml = nullptr;
    EXPECT_FATAL("section", "Section", BrokenSection{}) << "no description at all";
}

TEST_F(SectionTest, SoundMinimalDescriptionBuilds) {
    TiXmlDocument minimal;
    minimal.Parse("<section><broken><comment>C</comment><desc>D</desc><enabled>True</enabled><global/>"
                  "<select><s><o/></s><s><p/><q/></s></select></broken></section>");
    sectionxml = &minimal;
    BrokenSection section;
    // "True" enables the section although "yes" does not in the first test, so the case of the
    // word does not matter. An option without a comment element and a repeated set name are also
    // accepted, unlike the empty comment element refused above.
    EXPECT_TRUE(section.enabled);
    EXPECT_TRUE(section.fields.empty());
    EXPECT_TRUE(section.subsections.empty());
}

}  // namespace
