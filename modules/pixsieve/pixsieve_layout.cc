// The score image's geometry.
#include "pixsieve_layout.h"
#include <algorithm>
#include <cstring>

// Stacks the texts one font row apart from the second row down, stopping at the first that does
// not fit. It then centres the banner across the width, near half height, lowered by a margin that
// grows with the accepted lines up to four rows.
ScoreLayout pixsieve_layout(int width, int height, const LayoutFonts& fonts, const std::vector<std::string>& texts,
                            bool blocked) {
    ScoreLayout layout;
    const long long fw = fonts.width, fh = fonts.height;
    for (size_t index = 0; index < texts.size(); index++) {
        const long long k = (long long)index + 1;
        const long long length = (long long)texts[index].size();
        if ((length + 1) * fw > width - fw || (k + 1) * fh > height) break;
        LayoutLine line;
        line.band_x1 = int(fw / 2);
        line.band_x2 = int((length + 1) * fw);
        line.band_y = int(k * fh + fh / 2);
        line.text_x = int(fw);
        line.text_y = int(k * fh);
        line.text = texts[index];
        layout.lines.push_back(line);
    }
    // With height 200, a 13-pixel font, a 15-pixel giant font and four lines, margin is min(65,
    // 52) = 52 and y is 100 - 7 + 26 = 119.
    const int margin = std::min(fonts.height * (1 + int(layout.lines.size())), 4 * fonts.height);
    const int y = (height / 2 - fonts.giant_height / 2) + margin / 2;
    if (blocked && y / 2 >= fonts.giant_height) {
        layout.banner = true;
        layout.banner_x = width / 2 - int(strlen(PIXSIEVE_BANNER)) * fonts.giant_width / 2;
        layout.banner_y = y;
    }
    return layout;
}
