// FTP listings: Unix and DOS lines into entries, link names, skipped lines,
// 64-bit sizes, pattern filtering and the stable sort orders.
#include "dirlist.h"
#include "filebuf.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Noon on 10 March 2031, local time: the year of "Mon dd hh:mm" dates.
time_t march_2031() {
    // Fields of tm count from fixed bases: tm_year 131 is 1900 + 131 = 2031, and tm_mon 2 is March
    // because January is 0.
    struct tm when {};
    when.tm_year = 131;
    when.tm_mon = 2;
    when.tm_mday = 10;
    when.tm_hour = 12;
    // A negative value makes mktime work out daylight saving for the local zone, so noon stays
    // noon wherever the test runs.
    when.tm_isdst = -1;
    return mktime(&when);
}

// Owns the parsed entries and frees them from head. A test that filters or sorts has to store the
// returned pointer back in head, or the destructor would start from an outdated entry.
struct List {
    dir_t* head = nullptr;
    explicit List(const std::string& text) {
        Filebuf buffer;
        if (!text.empty()) buffer.Add(text.data(), unsigned(text.size()));
        // The fixed time makes dates without a year repeatable: "Jan 5 12:30" is expected in year
        // 131 whatever the real date is.
        head = dir_list_parse_at(&buffer, march_2031());
    }
    ~List() {
        if (head) dir_list_free(head);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (dir_t* e = head; e; e = e->next) out.push_back(e->name);
        return out;
    }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(DirList, ParsesUnixAndDosLines) {
    // Expected fields use the tm bases, so "Feb 14 2019" is 119, 1, 14. Directories gain a
    // trailing slash, a link loses its target, and a run of spaces in a name becomes one. DOS
    // lines give owner "0" and a 24-hour time, 03:45PM being 15:45. The 5000000000 size would not
    // fit in 32 bits.
    struct Case {
        const char* line;
        const char* name;
        int type;
        uint64_t size;
        int year, mon, mday, hour, min;
        const char* owner;
    } cases[] = {
        {"drwxr-xr-x 2 ftp ftp 4096 Jan 5 12:30 pub", "pub/", 1, 4096, 131, 0, 5, 12, 30, "ftp"},
        {"-rw-r--r-- 1 alice staff 1024 Feb 14 2019 notes.txt\r", "notes.txt", 0, 1024, 119, 1, 14, 0, 0, "alice"},
        {"lrwxrwxrwx 1 root root 7 Jan 5 12:30 latest -> notes.txt", "latest", 0, 7, 131, 0, 5, 12, 30, "root"},
        {"-rw-r--r-- 1 u g 5 Mar 1 2020 two  words.txt", "two words.txt", 0, 5, 120, 2, 1, 0, 0, "u"},
        {"-rw-r--r-- 1 u g 5000000000 Mar 1 2020 huge.iso", "huge.iso", 0, 5000000000ull, 120, 2, 1, 0, 0, "u"},
        {"01-15-20  03:45PM       <DIR>          docs", "docs/", 1, 0, 120, 0, 15, 15, 45, "0"},
        {"01-15-20  03:45AM                 1024 a.txt\r", "a.txt", 0, 1024, 120, 0, 15, 3, 45, "0"},
    };
    for (const Case& c : cases) {
        List list(std::string(c.line) + "\n");
        // Has to be fatal, since the checks below read through the pointer.
        ASSERT_NE(list.head, nullptr) << c.line;
        dir_t* e = list.head;
        EXPECT_EQ(e->next, nullptr) << c.line;
        EXPECT_STREQ(e->name, c.name) << c.line;
        EXPECT_EQ(e->type, c.type) << c.line;
        EXPECT_EQ(e->size, c.size) << c.line;
        EXPECT_EQ(e->tm.tm_year, c.year) << c.line;
        EXPECT_EQ(e->tm.tm_mon, c.mon) << c.line;
        EXPECT_EQ(e->tm.tm_mday, c.mday) << c.line;
        EXPECT_EQ(e->tm.tm_hour, c.hour) << c.line;
        EXPECT_EQ(e->tm.tm_min, c.min) << c.line;
        EXPECT_STREQ(e->owner, c.owner) << c.line;
    }
}

TEST(DirList, SkipsTotalsBlanksAndOtherLayouts) {
    // The DOS line is passed over because its name holds a space, while the Unix line after the
    // unknown text is still parsed, so a bad line does not end the listing.
    List list(
        "total 12\r\n\r\n01-15-20  03:45PM  1024 my file.txt\r\nsomething odd\r\n"
        "-rw-r--r-- 1 u g 3 Jan 5 2020 kept\r\n");
    EXPECT_EQ(list.names(), Names({"kept"}));
    // With no entries the result is a null head, not an empty entry.
    EXPECT_EQ(List("total 0\r\n").head, nullptr);
    EXPECT_EQ(List("").head, nullptr);
}

TEST(DirList, FilterKeepsCaseBlindMatches) {
    List list(
        "-rw-r--r-- 1 u g 1 Jan 5 2020 apple\n-rw-r--r-- 1 u g 1 Jan 5 2020 Avocado\n"
        "-rw-r--r-- 1 u g 1 Jan 5 2020 banana\ndrwxr-xr-x 2 u g 1 Jan 5 2020 archive\n");
    list.head = dir_list_filter(list.head, "^a");
    EXPECT_EQ(list.names(), Names({"apple", "Avocado", "archive/"}));
    // A pattern that does not compile leaves the list as it was instead of emptying it.
    list.head = dir_list_filter(list.head, "([unclosed");
    EXPECT_EQ(list.names(), Names({"apple", "Avocado", "archive/"}));
    list.head = dir_list_filter(list.head, "zzz");
    EXPECT_EQ(list.head, nullptr);
}

TEST(DirList, SortsStablyByEachField) {
    const char* text =
        "-rw-r--r-- 1 u g 10 Jan 5 2021 ten\n"
        "drwxr-xr-x 2 u g 4096 Jan 5 2019 Dir\n"
        "-rw-r--r-- 1 u g 5 Jan 5 2020 five\n"
        "-rw-r--r-- 1 u g 5 Jan 5 2018 alsofive\n";
    // Order 0 ascends and 1 descends. By size, Dir/ comes before the 5-byte files despite its
    // 4096. The two 5-byte files stay in listing order both ways, so descending is not ascending
    // reversed. Names compare without case, or "Dir/" would precede "alsofive".
    struct Case {
        int order, field;
        Names want;
    } cases[] = {
        {0, DIR_SORT_SIZE, {"Dir/", "five", "alsofive", "ten"}},
        {1, DIR_SORT_SIZE, {"ten", "five", "alsofive", "Dir/"}},
        {0, DIR_SORT_NAME, {"alsofive", "Dir/", "five", "ten"}},
        {1, DIR_SORT_NAME, {"ten", "five", "Dir/", "alsofive"}},
        {0, DIR_SORT_DATE, {"alsofive", "Dir/", "five", "ten"}},
        {1, DIR_SORT_DATE, {"ten", "five", "Dir/", "alsofive"}},
        {0, DIR_SORT_NONE, {"ten", "Dir/", "five", "alsofive"}},
    };
    for (const Case& c : cases) {
        // A fresh list for each case keeps one sort from starting with the order left by another.
        List list(text);
        list.head = dir_list_sort(list.head, c.order, c.field);
        EXPECT_EQ(list.names(), c.want) << c.order << " " << c.field;
    }
}

TEST(DirList, SortOfManyEntriesKeepsEqualKeysInListingOrder) {
    std::string text;
    // Sizes cycle through 0, 1, 2, giving 1000 entries of each. Sorted, f0, f3 and so on fill
    // places 0 to 999, f1 opens the next group at 1000, and f2999 ends the last.
    for (int i = 0; i < 3000; i++)
        text += "-rw-r--r-- 1 u g " + std::to_string(i % 3) + " Jan 5 2020 f" + std::to_string(i) + "\n";
    List list(text);
    list.head = dir_list_sort(list.head, 0, DIR_SORT_SIZE);
    Names names = list.names();
    ASSERT_EQ(names.size(), 3000u);
    EXPECT_EQ(names[0], "f0");
    EXPECT_EQ(names[1], "f3");
    EXPECT_EQ(names[1000], "f1");
    EXPECT_EQ(names[2999], "f2999");
}
