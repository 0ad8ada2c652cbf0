// The FTP listing page: server names escaped in text and attributes, link
// targets percent-encoded, sizes and dates as listed, the manage form.
#include "show_dirlist.h"
#include "dirlist.h"
#include "filebuf.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Takes a raw listing through the parser and the page builder, as one string in and one out. The
// parsed list is owned here and freed once the page is built; it may be null when the listing
// holds no entries.
std::string page_of(const std::string& listing, const char* path) {
    Filebuf text;
    text.Add(listing.data(), unsigned(listing.size()));
    dir_t* entries = dir_list_parse(&text);
    Filebuf page;
    dirlist_page_build(&page, nullptr, "ftp.example", 21, path, entries);
    if (entries) dir_list_free(entries);
    return std::string(page.data, page.size);
}

}  // namespace

// One name needs two encodings: entities in the form value, percent codes in the link. Encoding
// the colon as %3A keeps "javascript" from being read as a scheme, so the link stays a relative
// file name.
TEST(ShowDirlist, ServerNamesCannotBecomeMarkupOrLinks) {
    std::string page = page_of(
        "-rw-r--r-- 1 u g 5 Jan 5 2020 <img src=x onerror=alert(1)>\"q.txt\n"
        "-rw-r--r-- 1 u g 5 Jan 5 2020 javascript:alert(1)\n",
        "/pub/");
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("value=\"&lt;img src=x onerror=alert(1)&gt;&quot;q.txt\""), std::string::npos);
    EXPECT_NE(page.find("href=\"%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%22q.txt\""), std::string::npos);
    EXPECT_NE(page.find("href=\"javascript%3Aalert%281%29\""), std::string::npos);
}

// Sizes are divided by 1024 per step and rounded to one decimal: 1536 gives 1.5 KB and 5000000000
// gives 4.7 GB. A directory shows DIR instead of its 4096, and a date listed without a time
// becomes midnight GMT.
TEST(ShowDirlist, RowsShowSizeOrDirAndTheListedDate) {
    std::string page = page_of(
        "drwxr-xr-x 2 u g 4096 Jan 15 2020 docs\n"
        "-rw-r--r-- 1 u g 5000000000 Jan 15 2020 huge.iso\n"
        "-rw-r--r-- 1 u g 1536 Jan 15 2020 a.txt\n",
        "/pub/");
    EXPECT_NE(page.find("Directory listing for ftp://ftp.example:21/pub/"), std::string::npos);
    EXPECT_NE(page.find(">docs/</a></td><td>DIR</td><td>Wed, 15 Jan 2020 00:00:00 GMT<"), std::string::npos);
    EXPECT_NE(page.find(">4.7 GB<"), std::string::npos);
    EXPECT_NE(page.find(">1.5 KB<"), std::string::npos);
    EXPECT_NE(page.find("<form method=\"GET\" action=\"/pub/\">"), std::string::npos);
    for (const char* action : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"})
        EXPECT_NE(page.find(std::string("name=\"action\" value=\"") + action + "\""), std::string::npos) << action;
    EXPECT_NE(page.find("?order=descending&amp;field=size"), std::string::npos);
}

// The "total" line is no entry, so no row offers a file name to select, yet the form and its
// argument box remain.
TEST(ShowDirlist, EmptyDirectoryShowsHeadAndForm) {
    std::string page = page_of("total 0\n", "/");
    EXPECT_EQ(page.find("name=\"filename\""), std::string::npos);
    EXPECT_NE(page.find("class=\"dialoghead\""), std::string::npos);
    EXPECT_NE(page.find("name=\"argument\" size=\"80\""), std::string::npos);
}
