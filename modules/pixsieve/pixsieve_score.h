// The plug-in's arithmetic: the engine's raw result on the -10 to +10
// score scale, the tune table that turns a rule's threshold into the
// engine's sensitivity, and the bounds an image must keep to be decoded.
// Plain functions over plain data, shared with the unit tests.
#ifndef PIXSIEVE_SCORE_H
#define PIXSIEVE_SCORE_H

// A score that means "not scorable": no body, an image the reader refuses,
// one too small or too large.
constexpr float PIXSIEVE_UNSCORABLE = -11.0f;
// Images narrower or lower than this are never scored.
constexpr int PIXSIEVE_MIN_SIDE = 50;
// The largest image decoded, in pixels, and the largest decode buffer the
// reader may ask for: a header claiming 30000 x 30000 would otherwise make
// every worker allocate gigabytes.
constexpr long long PIXSIEVE_MAX_PIXELS = 4096LL * 4096LL;
constexpr int PIXSIEVE_MAX_BUFFER = 64 * 1024 * 1024;

constexpr int PIXSIEVE_TUNE_MAX = 50;

// Threshold points and their engine sensitivities; `count` points in use,
// thresholds strictly rising, sensitivities strictly falling.
struct TuneTable {
    int count = 5;
    int thresholds[PIXSIEVE_TUNE_MAX] = {-10, -2, 0, 2, 10};
    int sensitivities[PIXSIEVE_TUNE_MAX] = {100, 85, 75, 65, 50};
};

// Piecewise linear through (0, -10), (300, -2), (600, 0), (6000, +2),
// (10000, +10), flat beyond both ends.
float pixsieve_score_map(float raw);
// The sensitivity for a threshold, interpolated between the table's points
// and truncated toward zero; the end values beyond the ends. A threshold
// that is not a number gets the last sensitivity.
int pixsieve_engine_tune(const TuneTable& table, float threshold);
// Whether a score blocks at a threshold: a scorable one at or above it. A
// threshold that is no number blocks nothing.
bool pixsieve_blocks(float score, float threshold);
// Whether a decode buffer the reader asked for may be allocated for an
// image of that size.
bool pixsieve_image_bounded(int width, int height, int buffer_size);

#endif
