// The "/urlbl" page over a database written here: every category ticked
// and nothing listed on a first visit, eight boxes to a row, the listing of
// the ticked categories with their row classes restarting, and names,
// domains and paths from the files escaped wherever they land.
#include "cgimap.h"
#include "filebuf.h"
#include "shipped_description.h"
#include "status_pages.h"
#include "urlbl.h"
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class UrlblPage : public ::testing::Test {
protected:
    std::unique_ptr<URLBLSection> section;
    URLBLSection* saved = nullptr;
    std::string root;

    void SetUp() override {
        char pattern[] = "/tmp/qv-urlbl-page-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (int n = 1; n <= 9; n++) category("c" + std::to_string(n), "d" + std::to_string(n) + ".test\n", "");
        category("c1", "", "x.test/p<q\nx.test/two\n");
        category("a\"<b", "<i>.test\n", "");
        shipped_description();
        section = std::make_unique<URLBLSection>();
        auto doc = document_from(
            "<quorvanel><urlblacklist><enabled>false</enabled><policy>0</policy>"
            "<database_directory>" +
            root +
            "</database_directory><template/>"
            "</urlblacklist></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
        section->load();
        saved = urlbl_section;
        urlbl_section = section.get();
    }
    void TearDown() override {
        urlbl_section = saved;
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }

    void category(const std::string& name, const std::string& domains, const std::string& urls) {
        std::string dir = root + "/" + name;
        mkdir(dir.c_str(), 0755);
        if (!domains.empty()) std::ofstream(dir + "/domains") << domains;
        if (!urls.empty()) std::ofstream(dir + "/urls") << urls;
    }

    std::string page(const char* arguments) {
        CGIMap form(arguments);
        Filebuf out;
        interface_page_urlbl(&out, form, nullptr);
        return std::string(out.data, out.size);
    }
};

TEST_F(UrlblPage, AFirstVisitTicksEveryCategoryEightToARowAndListsNothing) {
    std::string html = page("");
    EXPECT_NE(html.find("Search URL blacklist"), std::string::npos);
    EXPECT_EQ(count(html, "type=\"checkbox\""), 10u);
    EXPECT_EQ(count(html, " checked>"), 10u);
    size_t table = html.find("class=\"checklist\"");
    ASSERT_NE(table, std::string::npos);
    std::string boxes = html.substr(table, html.find("</table>", table) - table);
    EXPECT_EQ(count(boxes, "<tr>"), 2u);  // ten categories: a row of eight, then two
    EXPECT_EQ(html.find("<td>Category</td>"), std::string::npos);
    EXPECT_EQ(html.find("a\"<b"), std::string::npos);
    EXPECT_NE(html.find("name=\"a&quot;&lt;b\""), std::string::npos);
}

TEST_F(UrlblPage, ASearchListsTheTickedCategoriesWithTheirOwnRowClasses) {
    std::string html = page("show=true&c1=on&c2=on&domain=&file=");
    EXPECT_EQ(count(html, " checked>"), 2u);
    EXPECT_NE(html.find("<tr class=\"listeven\"><td>c1</td><td>d1.test</td><td>/</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr class=\"listodd\"><td>c1</td><td>x.test</td><td>/p&lt;q</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr class=\"listeven\"><td>c1</td><td>x.test</td><td>/two</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<tr class=\"listeven\"><td>c2</td><td>d2.test</td><td>/</td></tr>"), std::string::npos);
    EXPECT_EQ(html.find("d3.test"), std::string::npos);

    html = page("show=true&a%22%3Cb=on&file=%5E%2F%24");
    EXPECT_NE(html.find("<td>a&quot;&lt;b</td><td>&lt;i&gt;.test</td><td>/</td>"), std::string::npos);
    EXPECT_NE(html.find("value=\"^/$\""), std::string::npos);
    html = page("show=true&c1=on&file=two");
    EXPECT_EQ(html.find("d1.test"), std::string::npos);  // "/" does not match the path pattern
    EXPECT_NE(html.find("<td>/two</td>"), std::string::npos);
}

}  // namespace
