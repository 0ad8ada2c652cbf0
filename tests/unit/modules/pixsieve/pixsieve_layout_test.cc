// Where the score image's texts and banner go.
#include "pixsieve_layout.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// GD's Tiny, MediumBold and Giant fonts.
const LayoutFonts TINY = {5, 8, 9, 15};
// The last pair matches TINY's: the banner keeps its 9 by 15 characters whichever font the lines
// use.
const LayoutFonts BOLD = {7, 13, 9, 15};

// Their lengths of 13, 17, 15 and 16 characters decide the widths at which lines drop out.
const std::vector<std::string> TEXTS = {"Score +1.2345", "Threshold +0.0000", "eSensitivity 75", "Scan Result 6234"};

// In the tiny font the first line needs 13 * 5 = 65 pixels, too many for 60, and the second 17 * 5
// = 85, too many for 80. Line n starts at n * 8, so a height of 32 just holds the third, which
// covers 24 to 32.
TEST(PixsieveLayout, LinesAreDrawnWhileTheyFit) {
    struct Case {
        const char* name;
        int width, height;
        LayoutFonts fonts;
        size_t lines;
    } cases[] = {
        {"large", 400, 400, BOLD, 4},
        {"120 by 300, tiny font", 120, 300, TINY, 4},
        {"too narrow for the first line", 60, 60, TINY, 0},
        {"wide enough for the first line only", 80, 300, TINY, 1},
        {"low: one row", 200, 20, TINY, 1},
        {"low: three rows", 200, 32, TINY, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixsieve_layout(c.width, c.height, c.fonts, TEXTS, false).lines.size(), c.lines) << c.name;
}

TEST(PixsieveLayout, ALineSitsOnItsBand) {
    ScoreLayout layout = pixsieve_layout(400, 400, BOLD, TEXTS, false);
    // An assertion, since lines[1] is read next.
    ASSERT_EQ(layout.lines.size(), 4u);
    const LayoutLine& second = layout.lines[1];
    EXPECT_EQ(second.text, "Threshold +0.0000");
    EXPECT_EQ(second.text_x, 7);
    EXPECT_EQ(second.text_y, 26);
    EXPECT_EQ(second.band_x1, 3);
    // Seventeen characters and one more as margin, each 7 wide.
    EXPECT_EQ(second.band_x2, 18 * 7);
    // Half of the line height 13, rounded down.
    EXPECT_EQ(second.band_y, 26 + 6);
}

// The banner is 117 pixels wide, centred, and starts two text lines below the middle. At height 50
// it covers 34 to 49 and fits; at 40 it would end at 44.
TEST(PixsieveLayout, TheBannerShowsForABlockedImageWithRoomForIt) {
    struct Case {
        const char* name;
        int width, height;
        LayoutFonts fonts;
        bool blocked, banner;
        int x, y;
    } cases[] = {
        {"large, blocked", 400, 400, BOLD, true, true, 200 - 117 / 2, 193 + 26},
        {"large, allowed", 400, 400, BOLD, false, false, 0, 0},
        {"just room", 200, 50, TINY, true, true, 100 - 58, 18 + 16},
        {"no room", 200, 40, TINY, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        ScoreLayout layout = pixsieve_layout(c.width, c.height, c.fonts, TEXTS, c.blocked);
        EXPECT_EQ(layout.banner, c.banner) << c.name;
        // Without a banner its position is not checked.
        if (!c.banner) continue;
        EXPECT_EQ(layout.banner_x, c.x) << c.name;
        EXPECT_EQ(layout.banner_y, c.y) << c.name;
    }
}

}  // namespace
