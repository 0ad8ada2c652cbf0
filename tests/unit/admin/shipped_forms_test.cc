#include "field_form.h"
#include "filebuf.h"
#include "form_submit.h"
#include "section.h"
#include "shipped_description.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Any section of the description, as the editor sees it: fields and
// subsections only.
class DescribedSection : public Section {
public:
    explicit DescribedSection(const std::string& name) : Section(name, 0) {}
    void update() override {}
};

// What the form of these fields sends back unchanged, read again.
StringList taken_as_shown(const FieldVector& fields) {
    Filebuf page;
    fieldvector_dialog_rows(fields, &page);
    FormValues shown = form_submit(std::string(page.data ? page.data : "", page.size));
    FieldVector copy = fields;
    return fieldvector_form_read(copy, lookup_of(shown));
}

// The shipped defaults are values the editor's own forms take: a new entry
// can be added as its form comes, and a section's global form sent back
// unchanged changes nothing.
TEST(ShippedFormsTest, EveryFormOfTheShippedDescriptionIsTakenAsShown) {
    const TiXmlElement* root = shipped_description()->FirstChildElement("section");
    ASSERT_NE(root, nullptr);
    int sections = 0;
    for (const TiXmlElement* own = root->FirstChildElement(); own; own = own->NextSiblingElement(), sections++) {
        DescribedSection section(own->Value());
        SCOPED_TRACE(section.name);
        StringList refused = taken_as_shown(section.fields);
        EXPECT_TRUE(refused.empty()) << "global: " << *refused.begin();
        for (const Subsection& subsection : section.subsections) {
            StringList refused_entry = taken_as_shown(subsection.fields);
            EXPECT_TRUE(refused_entry.empty()) << subsection.element_name << ": " << *refused_entry.begin();
        }
    }
    EXPECT_GT(sections, 0);
}

}  // namespace
