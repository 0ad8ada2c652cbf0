/*
 * Drives the section editor the way a browser would and checks what each request does to an
 * in-memory section. The fixture builds a section with three rule entries, A, B and C; its helpers
 * turn a map of form values into an action, a section page or an entry dialog. Several tests close
 * the loop: they render a page, let form_submit read back the fields it would send, alter some and
 * pass them to the action. Results are read from the returned errors, the order and ids of the
 * entries, the field values and the section's update count. The last tests cover the enable switch
 * and the form token.
 */
#include "section_editor.h"
#include "config_file.h"
#include "filebuf.h"
#include "form_submit.h"
#include "log_capture.h"
#include "section_fixture.h"
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Texts;

const char TOKEN[] = "f00d";

// A buffer nothing was written to may have null data, which std::string must not be given, so that
// case becomes an empty string.
std::string text_of(const Filebuf& page) { return std::string(page.data ? page.data : "", page.size); }

class SectionEditorTest : public ::testing::Test {
protected:
    // Besides the framework, a table test calls this by hand to start a case over. It replaces the
    // whole section, so entries, ids and the update count begin afresh, and any reference or id
    // taken earlier no longer applies.
    void SetUp() override {
        test_description();
        section = std::make_unique<TestSection>();
        // Range values a form may send back (the description gives bounds only).
        Field& window = section->fields[TestSection::WINDOW];
        window.int_value = 1, window.int_value2 = 10;
        for (const char* pattern : {"A", "B", "C"}) rule_add(pattern);
    }
    Subsection& rules() { return *section->subsection_get("rule"); }
    // Builds the entry from its subsection, so the fields other than the pattern keep the
    // template's defaults, such as port 80.
    void rule_add(const std::string& pattern) {
        Item entry(rules());
        entry.fields[TestSection::RULE_PATTERN].text = pattern;
        rules().items.push_back(entry);
    }
    Texts patterns() {
        Texts out;
        for (const Item& entry : rules().items) out.push_back(entry.fields[TestSection::RULE_PATTERN].text);
        return out;
    }
    // Returns the first match in list order, which matters once a clone has made two entries with
    // one pattern. The fallback of -100 stands for "no such entry".
    int id_of(const std::string& pattern) {
        for (const Item& entry : rules().items)
            if (entry.fields[TestSection::RULE_PATTERN].text == pattern) return entry.id;
        return -100;
    }
    // Runs one request: the form is parsed for the action and its target, and the same values are
    // passed again as a lookup for the submitted fields. An empty result means nothing was
    // refused, not that something changed.
    Texts act(const FormValues& form) {
        StringList errors = editor_action(*section, editor_form_get(lookup_of(form)), lookup_of(form));
        return Texts(errors.begin(), errors.end());
    }
    std::string section_page(const FormValues& form, const StringList& errors = StringList()) {
        Filebuf page;
        editor_section_page(*section, &page, editor_form_get(lookup_of(form)), errors, TOKEN);
        return text_of(page);
    }
    std::string dialog(const FormValues& form, const StringList& errors = StringList()) {
        Filebuf page;
        editor_entry_dialog(*section, &page, editor_form_get(lookup_of(form)), errors, TOKEN);
        return text_of(page);
    }
    std::unique_ptr<TestSection> section;
};

// Every row succeeds without errors and updates the section once, even when the order stays as it
// was, as for moving A up from the first place. A real move gives only the moved entry a new id:
// shifting C to the top yields C, A, B, where A and B keep theirs.
TEST_F(SectionEditorTest, EntryActionsReorderCopyAndRemoveByTable) {
    struct Case {
        const char* action;
        const char* entry;
        const char* direction;
        Texts order;
        const char* recreated;  // the entry that comes back with a new id, if any
    } cases[] = {
        {"shift", "A", "up", {"A", "B", "C"}, nullptr},
        {"shift", "C", "down", {"A", "B", "C"}, nullptr},
        {"shift", "A", "top", {"A", "B", "C"}, nullptr},
        {"shift", "C", "bottom", {"A", "B", "C"}, nullptr},
        {"shift", "B", "sideways", {"A", "B", "C"}, nullptr},
        {"shift", "B", "up", {"B", "A", "C"}, "B"},
        {"shift", "A", "down", {"B", "A", "C"}, "A"},
        {"shift", "C", "top", {"C", "A", "B"}, "C"},
        {"shift", "A", "bottom", {"B", "C", "A"}, "A"},
        {"clone", "B", "", {"A", "B", "B", "C"}, nullptr},
        {"delete", "B", "", {"A", "C"}, nullptr},
        {"frobnicate", "B", "", {"A", "B", "C"}, nullptr},  // names nothing: no change, yet updated
    };
    for (const Case& c : cases) {
        // Each row expects to start from A, B, C with no updates counted; without this the
        // previous row's order and count would carry over.
        SetUp();
        SCOPED_TRACE(std::string(c.action) + " " + c.entry + " " + c.direction);
        std::map<std::string, int> before = {{"A", id_of("A")}, {"B", id_of("B")}, {"C", id_of("C")}};
        // This time is shared beyond the section, so it is zeroed first; a positive value
        // afterwards can then only come from this action.
        documentsynctime = 0;
        Texts errors = act({{"action", c.action},
                            {"subsection", "rule"},
                            {"id", std::to_string(id_of(c.entry))},
                            {"direction", c.direction}});
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(patterns(), c.order);
        EXPECT_EQ(section->updates, 1);
        EXPECT_GT(documentsynctime.load(), 0);
        for (const auto& kv : before) {
            bool gone_or_twice = std::string(c.action) == "delete" || std::string(c.action) == "clone";
            // A pattern lookup can't judge these two. After a delete it gives -100, and after a
            // clone it finds the copy, which stands before its source.
            if (gone_or_twice && kv.first == c.entry) continue;
            bool recreated = c.recreated && kv.first == c.recreated;
            // Compares two truths, so it fails both when a moved entry keeps its id and when a
            // bystander loses its own.
            EXPECT_EQ(id_of(kv.first) != kv.second, recreated) << kv.first;
        }
        if (std::string(c.action) == "clone") {
            std::set<int> ids;
            for (const Item& entry : rules().items) ids.insert(entry.id);
            EXPECT_EQ(ids.size(), 4u) << "the copy has an id of its own";
            // The list is now A, copy, B, C, so the entry at index 2 must still carry the id B had
            // before.
            EXPECT_EQ(std::next(rules().items.begin(), 2)->id, before["B"]) << "the copy goes before its source";
        }
    }
}

// Without an id that names an entry, no action but "global" and "add"
// changes anything, and none of them touches the global fields.
TEST_F(SectionEditorTest, EntryActionsWithoutAnEntryAreRefused) {
    rules();
    Item other(*section->subsection_get("bare"));
    section->subsection_get("bare")->items.push_back(other);
    // An id that does exist, but under another subsection. It must not be found when the request
    // names "rule".
    int bare_id = section->subsection_get("bare")->items.front().id;
    for (const char* action : {"delete", "edit", "clone", "shift", "frobnicate"}) {
        // Covers an empty id, text, a negative number, digits with a tail, a number no entry has,
        // and an entry of the wrong subsection. As no request may change anything, all
        // combinations share one section.
        for (const std::string& id : {std::string(), std::string("abc"), std::string("-3"), std::string("12x"),
                                      std::string("999999"), std::to_string(bare_id)}) {
            for (const char* subsection : {"rule", "", "nosuch"}) {
                SCOPED_TRACE(std::string(action) + " id=" + id + " subsection=" + subsection);
                // F0 is also the form name of the global number, so a request that slipped through
                // to the global fields would turn its 7 into 99.
                Texts errors = act(
                    {{"action", action}, {"id", id}, {"subsection", subsection}, {"F0", "99"}, {"direction", "top"}});
                EXPECT_EQ(errors, Texts{"Entry ID doesn't exist"});
                EXPECT_EQ(*section->number, 7);
                EXPECT_EQ(patterns(), (Texts{"A", "B", "C"}));
                EXPECT_EQ(section->updates, 0);
            }
        }
    }
}

TEST_F(SectionEditorTest, GlobalFieldsChangeFromTheirFormOrNotAtAll) {
    FormValues form = form_submit(section_page({}));
    ASSERT_EQ(form["action"], "global");
    ASSERT_EQ(form["section"], "unittest");
    form["F0"] = "99";
    form["F4"] = "new title";
    EXPECT_EQ(act(form), Texts{});
    EXPECT_EQ(*section->number, 99);
    EXPECT_EQ(*section->title, "new title");
    EXPECT_EQ(section->updates, 1);

    form["id"] = std::to_string(id_of("A"));  // an id plays no part
    form["F0"] = "100";
    EXPECT_EQ(act(form), Texts{});
    EXPECT_EQ(*section->number, 100);

    // One good value between two bad ones: both errors are reported, in field order, and the valid
    // title is held back too, since a form is applied whole or not at all.
    form["F0"] = "1x";
    form["F4"] = "not applied";
    form["F13"] = "big";
    EXPECT_EQ(act(form), (Texts{"Number must be an integer", "Limit must be a file size (for example 120, 10K, 1M)"}));
    EXPECT_EQ(*section->number, 100);
    EXPECT_EQ(*section->title, "new title");
    EXPECT_EQ(section->updates, 3) << "a refused change still updates";
}

TEST_F(SectionEditorTest, EntriesAreAddedAndEditedThroughTheirDialogs) {
    FormValues added = form_submit(dialog({{"subsection", "rule"}, {"dialog", "show"}}));
    EXPECT_EQ(added["action"], "add");
    EXPECT_EQ(added["subsection"], "rule");
    EXPECT_EQ(added["F1"], "80");  // the template's default
    added["F0"] = "D";
    added["id"] = std::to_string(id_of("A"));  // ignored by an add
    EXPECT_EQ(act(added), Texts{});
    EXPECT_EQ(patterns(), (Texts{"A", "B", "C", "D"}));

    // Giving an id, without asking for a new entry, opens the dialog filled from that entry, so
    // the form comes back as an edit of B.
    FormValues edited = form_submit(dialog({{"subsection", "rule"}, {"id", std::to_string(id_of("B"))}}));
    EXPECT_EQ(edited["action"], "edit");
    EXPECT_EQ(edited["id"], std::to_string(id_of("B")));
    edited["F1"] = "8080";
    EXPECT_EQ(act(edited), Texts{});
    EXPECT_EQ(rules().items.begin()->fields[TestSection::RULE_PORT].int_value, 80);
    EXPECT_EQ(std::next(rules().items.begin())->fields[TestSection::RULE_PORT].int_value, 8080);

    const Texts refused{"Port must be an integer between -1 and 65535 inclusive"};
    // The pattern sent along is valid, so finding B still in place shows that a bad port blocks
    // the whole edit.
    edited["F0"] = "not applied";
    for (const char* port : {"port", "70000", "-2"}) {
        edited["F1"] = port;
        EXPECT_EQ(act(edited), refused) << port;
        EXPECT_EQ(patterns(), (Texts{"A", "B", "C", "D"})) << port;
        EXPECT_EQ(std::next(rules().items.begin())->fields[TestSection::RULE_PORT].int_value, 8080) << port;
    }
    added["F1"] = "port";
    EXPECT_EQ(act(added), refused);
    added["F1"] = "65536";
    EXPECT_EQ(act(added), refused);
    EXPECT_EQ(patterns().size(), 4u);
    // One add, one edit, three refused edits and two refused adds make seven: refusals count as
    // updates here as well.
    EXPECT_EQ(section->updates, 7);
}

// Unlike an action on an unknown entry, these requests are dropped silently: no error and no
// update. A global action that names the disabled subsection is dropped as well, so the number
// stays 7 despite the 99 sent.
TEST_F(SectionEditorTest, DisabledOrMissingSubsectionsTakeNoAdd) {
    for (const char* subsection : {"peer", "nosuch", ""}) {
        SCOPED_TRACE(subsection);
        EXPECT_EQ(act({{"action", "add"}, {"subsection", subsection}, {"F0", "x"}}), Texts{});
        EXPECT_EQ(act({{"action", "global"}, {"subsection", "peer"}, {"F0", "99"}}), Texts{});
    }
    EXPECT_EQ(*section->number, 7);
    EXPECT_EQ(section->subsection_get("peer")->items.size(), 0u);
    EXPECT_EQ(section->updates, 0);
}

TEST_F(SectionEditorTest, SectionPageListsWhatTheSearchMatches) {
    std::string page = section_page({});
    for (const char* part :
         {"unittest section", "value=\"global\"", "<b>Rules</b>", "<b>Bare</b>",
          "config?section=unittest&amp;subsection=rule&amp;dialog=show\">Add</a>", "direction=bottom"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    EXPECT_EQ(page.find("<b>Peers</b>"), std::string::npos) << "a disabled subsection is not shown";

    // Any search value hides the global form, even one that restricts nothing. Matching ignores
    // case: "^b$" finds the entry B. An unknown field name matches no entry, while a pattern that
    // does not compile leaves all three listed.
    struct Case {
        FormValues form;
        int entries;
        bool globals;
    } cases[] = {
        {{}, 3, true},
        {{{"matchvalue", "^b$"}}, 1, false},
        {{{"matchname", "pattern"}, {"matchvalue", "c"}}, 1, false},
        {{{"matchname", "nosuchfield"}}, 0, false},
        {{{"matchvalue", "("}}, 3, false},  // does not compile: no condition
    };
    for (const Case& c : cases) {
        std::string html = section_page(c.form);
        int tables = 0;
        // Counts the entry tables; stepping one character past each hit keeps the search from
        // finding the same one again.
        for (size_t at = 0; (at = html.find("class=\"entrydialog\"", at)) != std::string::npos; at++) tables++;
        EXPECT_EQ(tables, c.entries) << html;
        EXPECT_EQ(html.find("value=\"global\"") != std::string::npos, c.globals);
    }
    std::string with_errors = section_page({}, [] {
        StringList errors;
        errors.push_back("Number must be <an integer>");
        return errors;
    }());
    EXPECT_NE(with_errors.find("color: rgb(102, 0, 0);\"><ul><li>Number must be &lt;an integer&gt;</li>"),
              std::string::npos);
}

TEST_F(SectionEditorTest, DialogOfNoEntryWritesNothingAndLogsABadRequest) {
    struct Case {
        FormValues form;
    } cases[] = {
        {{{"subsection", "rule"}, {"id", "999999"}}},
        {{{"subsection", "rule"}, {"id", "abc"}}},
        {{{"subsection", "nosuch"}}},
        {{{"subsection", "bare"}, {"id", std::to_string(id_of("A"))}}},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a message logged by an earlier one cannot satisfy
        // this check.
        LogCapture log;
        EXPECT_EQ(dialog(c.form), "");
        EXPECT_TRUE(log.has("interface: Bad Request"));
    }
    LogCapture log;
    EXPECT_EQ(dialog({{"subsection", "peer"}}), "") << "a disabled subsection shows nothing";
    StringList errors;
    errors.push_back("Port must be an integer");
    // With errors to show, the dialog of an existing entry holds only their list and no form. The
    // capture above also confirms that neither this nor the disabled subsection counts as a bad
    // request.
    std::string refused = dialog({{"subsection", "rule"}, {"id", std::to_string(id_of("A"))}}, errors);
    EXPECT_NE(refused.find("<li>Port must be an integer</li>"), std::string::npos);
    EXPECT_EQ(refused.find("<form"), std::string::npos);
    EXPECT_FALSE(log.has("Bad Request"));
}

}  // namespace

namespace {

TEST(SectionSwitchTest, OnlyASectionLedByAnEnabledFieldHasASwitch) {
    test_description();
    TestSection section;
    Filebuf none;
    section_display_enabled(section, &none);
    EXPECT_EQ(none.size, 0u);

    // The switch depends on the first field's name: the same section wrote nothing until now. Only
    // the value 1 ticks "on"; 2 is shown as off, like 0.
    section.fields[0].name = "enabled";
    struct Case {
        int value;
        const char* ticked;
    } cases[] = {{1, "value=\"on\" checked"}, {0, "value=\"off\" checked"}, {2, "value=\"off\" checked"}};
    for (const Case& c : cases) {
        section.fields[0].int_value = c.value;
        Filebuf page;
        section_display_enabled(section, &page);
        std::string html = text_of(page);
        EXPECT_NE(html.find("<td>Unit test section</td>"), std::string::npos) << html;
        EXPECT_NE(html.find(std::string("name=\"unittest\" ") + c.ticked), std::string::npos) << html;
    }
}

}  // namespace

TEST_F(SectionEditorTest, ChangingFormsAndLinksCarryTheFormToken) {
    // What a browser sends back from each form carries the token.
    EXPECT_EQ(form_submit(section_page({}))["token"], TOKEN);
    EXPECT_EQ(form_submit(dialog({{"subsection", "rule"}, {"dialog", "show"}}))["token"], TOKEN);
    EXPECT_EQ(form_submit(dialog({{"subsection", "rule"}, {"id", std::to_string(id_of("B"))}}))["token"], TOKEN);
    // So does every link that changes an entry; the one that opens its
    // dialog changes nothing and needs none.
    std::string page = section_page({});
    // The closing quote ends the match at the full id, so 5 is not found inside 51, and it
    // requires the id to be the link's last parameter.
    std::string id = "&amp;id=" + std::to_string(id_of("B")) + "\"";
    for (const char* action :
         {"action=delete", "action=clone", "action=shift&amp;direction=up", "action=shift&amp;direction=bottom"})
        EXPECT_NE(page.find(std::string(action) + "&amp;token=" + TOKEN + id), std::string::npos) << action;
    // The id follows directly after "dialog=show", so this also proves that no token stands
    // between them.
    EXPECT_NE(page.find("dialog=show" + id), std::string::npos);
}
