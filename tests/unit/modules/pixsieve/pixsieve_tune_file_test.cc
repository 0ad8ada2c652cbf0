// The tune file: which files are taken, and what each refusal reports.
#include "pixsieve_tune_file.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Writes count numbers joined by colons: values(3, -5, 5) gives "-5:0:5". A negative step makes
// the falling lists that sensitivities need.
std::string values(int count, int first, int step) {
    std::string text;
    for (int k = 0; k < count; k++) text += (k ? ":" : "") + std::to_string(first + k * step);
    return text;
}

// Copies the first count entries only, since the table's arrays have room for more.
std::vector<int> thresholds_of(const TuneVerdict& verdict) {
    return std::vector<int>(verdict.table.thresholds, verdict.table.thresholds + verdict.table.count);
}

std::vector<int> sensitivities_of(const TuneVerdict& verdict) {
    return std::vector<int>(verdict.table.sensitivities, verdict.table.sensitivities + verdict.table.count);
}

// Both lists need the same number of points, from one to fifty, thresholds strictly rising and
// sensitivities strictly falling. A single point has no neighbour to be out of order with. Lists
// of 51 are refused even when their counts agree.
TEST(PixsieveTuneFile, FilesAreTakenOrRefusedAsAWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        TuneVerdict::Kind kind;
    } cases[] = {
        {"the defaults", {"T=-10:-2:0:2:10\n", "E=100:85:75:65:50\n"}, TuneVerdict::TUNED},
        {"counts differ", {"T=-5:0:5\n", "E=90:70\n"}, TuneVerdict::BAD},
        {"no E line", {"T=-5:0:5\n"}, TuneVerdict::BAD},
        {"no lines", {}, TuneVerdict::BAD},
        {"an E line without '='", {"T=-5:0:5\n", "E 90:80:70\n"}, TuneVerdict::BAD},
        {"thresholds not rising", {"T=0:0:5\n", "E=90:80:70\n"}, TuneVerdict::NOT_ASCENDING},
        {"sensitivities rising", {"T=-5:0:5\n", "E=50:60:70\n"}, TuneVerdict::NOT_DESCENDING},
        {"sensitivities level", {"T=-5:0:5\n", "E=70:70:60\n"}, TuneVerdict::NOT_DESCENDING},
        {"one point", {"T=3\n", "E=60\n"}, TuneVerdict::TUNED},
        {"fifty points", {"T=" + values(50, -25, 1) + "\n", "E=" + values(50, 100, -1) + "\n"}, TuneVerdict::TUNED},
        // More points than the table holds would be written past it.
        {"fifty-one points", {"T=" + values(51, -25, 1) + "\n", "E=" + values(51, 100, -1) + "\n"}, TuneVerdict::BAD},
        {"fifty-one thresholds only",
         {"T=" + values(51, -25, 1) + "\n", "E=" + values(50, 100, -1) + "\n"},
         TuneVerdict::BAD},
    };
    for (const Case& c : cases) EXPECT_EQ(pixsieve_tune_parse(c.lines).kind, c.kind) << c.name;
}

// "Thresholds=" counts as a T line, so its values replace 1:2. In the E line "90abc" is read as
// 90, and the space and the carriage return do not disturb 60 and 30.
TEST(PixsieveTuneFile, ValuesAreReadAsTheFileWritesThem) {
    // Other lines are ignored, a later T line replaces an earlier one, runs
    // of ":" count as one, and text after a number is ignored.
    TuneVerdict verdict =
        pixsieve_tune_parse({"# comment\n", "T=1:2\n", "X=5\n", "Thresholds=-8::0:::8\n", "E=90abc:60 :30\r\n"});
    ASSERT_EQ(verdict.kind, TuneVerdict::TUNED);
    EXPECT_EQ(thresholds_of(verdict), (std::vector<int>{-8, 0, 8}));
    EXPECT_EQ(sensitivities_of(verdict), (std::vector<int>{90, 60, 30}));
}

// The index is that of the first value in the offending pair, counted from zero: 5 at index 2 is
// followed by 4. The later pair 4:3 is not the one reported, and equal neighbours such as 0:0
// count as out of order.
TEST(PixsieveTuneFile, TheOrderReportNamesTheFirstFaultyIndex) {
    TuneVerdict verdict = pixsieve_tune_parse({"T=-5:0:5:4:3\n", "E=90:80:70:60:50\n"});
    ASSERT_EQ(verdict.kind, TuneVerdict::NOT_ASCENDING);
    EXPECT_EQ(verdict.index, 2);
    EXPECT_EQ(verdict.value, 5);
    EXPECT_EQ(verdict.next, 4);
    verdict = pixsieve_tune_parse({"T=0:0:5\n", "E=90:80:70\n"});
    EXPECT_EQ(verdict.index, 0);
    EXPECT_EQ(verdict.value, 0);
    EXPECT_EQ(verdict.next, 0);
}

TEST(PixsieveTuneFile, TheRestOfALongLineIsNoLineOfItsOwn) {
    // Cut at 255 characters, the rest begins with a T line of its own.
    std::string text = "#" + std::string(254, 'x') + "T=1:2\nT=-3:0:3\nE=9:8:7\n";
    // The stream reads straight from the string's own memory, so text must stay alive and
    // unchanged until the file is closed.
    FILE* file = fmemopen(&text[0], text.size(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<std::string> lines = pixsieve_tune_lines(file);
    fclose(file);
    // The count is what shows that the rest was dropped. Kept as a line it would make four, yet
    // the table would come out the same, because the later T line replaces 1:2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 255u);
    TuneVerdict verdict = pixsieve_tune_parse(lines);
    ASSERT_EQ(verdict.kind, TuneVerdict::TUNED);
    EXPECT_EQ(thresholds_of(verdict), (std::vector<int>{-3, 0, 3}));
}

}  // namespace
