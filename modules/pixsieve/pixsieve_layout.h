// Where the score image's texts go: up to four lines of text on bands, and
// the "!! BLOCKED !!" banner below them. Geometry only, from the image's
// size and the fonts' cell sizes, so that it is tested without drawing.
#ifndef PIXSIEVE_LAYOUT_H
#define PIXSIEVE_LAYOUT_H
#include <string>
#include <vector>

struct LayoutFonts {
    int width, height;              // the text font's character cell
    int giant_width, giant_height;  // the banner font's
};

struct LayoutLine {
    int band_x1, band_x2, band_y;  // a horizontal band as thick as the font
    int text_x, text_y;
    std::string text;
};

struct ScoreLayout {
    std::vector<LayoutLine> lines;  // in drawing order
    bool banner = false;
    int banner_x = 0, banner_y = 0;
};

constexpr const char* PIXSIEVE_BANNER = "!! BLOCKED !!";

// Lines are taken in order while each fits the width (one character of
// margin) and its row fits the height; the first that does not ends them.
// The banner is shown for a blocked image when there is room below them.
ScoreLayout pixsieve_layout(int width, int height, const LayoutFonts& fonts, const std::vector<std::string>& texts,
                            bool blocked);

#endif
