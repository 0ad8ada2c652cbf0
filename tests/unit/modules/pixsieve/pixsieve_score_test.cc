// The image filter's arithmetic: raw results on the score scale, thresholds
// to engine sensitivities, the block decision and the decode bounds.
#include "pixsieve_score.h"
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

// NaN compares false with everything, so the cases using it show which way each comparison falls.
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Scores run in straight lines between the points 0, 300, 600, 6000 and 10000, and stay at -10 and
// 10 outside them. Raw 150 is halfway from -10 to -2, hence -6; 8000 is halfway from 2 to 10,
// hence 6.
TEST(PixsieveScore, RawResultsMapOntoTheScale) {
    struct Case {
        float raw, score;
    } cases[] = {
        {-5, -10}, {0, -10},  {150, -6}, {300, -2},   {450, -1},   {600, 0},
        {3300, 1}, {6000, 2}, {8000, 6}, {10000, 10}, {12000, 10},
    };
    // This comparison allows a few units of rounding, which is why some points are compared again
    // exactly below.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(pixsieve_score_map(c.raw), c.score) << "raw " << c.raw;
    // The points themselves are exact, so that equal-to-threshold blocks.
    EXPECT_EQ(pixsieve_score_map(300), -2.0f);
    EXPECT_EQ(pixsieve_score_map(600), 0.0f);
    EXPECT_EQ(pixsieve_score_map(6000), 2.0f);
}

// Values between points are interpolated and truncated: -6 gives 92.5 and so 92, and 5 gives 65 -
// 15 * 3 / 8 = 59.375 and so 59. Beyond the ends the end values hold, and NaN takes the last one.
TEST(PixsieveScore, ThresholdsChooseSensitivitiesFromTheDefaultTable) {
    TuneTable defaults;
    struct Case {
        float threshold;
        int sensitivity;
    } cases[] = {
        {0, 75},    {1, 70},  {-10, 100},  {10, 50},  {-6, 92},  {1.9f, 65}, {-2, 85},
        {-20, 100}, {20, 50}, {-INF, 100}, {INF, 50}, {NaN, 50}, {5, 59},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixsieve_engine_tune(defaults, c.threshold), c.sensitivity) << "threshold " << c.threshold;
}

TEST(PixsieveScore, ATunedTableOfTwoPointsInterpolatesBetweenThem) {
    TuneTable table;
    table.count = 2;
    table.thresholds[0] = -4, table.thresholds[1] = 4;
    table.sensitivities[0] = 90, table.sensitivities[1] = 10;
    EXPECT_EQ(pixsieve_engine_tune(table, -4), 90);
    EXPECT_EQ(pixsieve_engine_tune(table, 0), 50);
    EXPECT_EQ(pixsieve_engine_tune(table, 3.99f), 10);  // 10.1 truncated
    EXPECT_EQ(pixsieve_engine_tune(table, 8), 10);
    // With one point there is no span to interpolate over, so every threshold, NaN included, gives
    // its sensitivity.
    TuneTable single;
    single.count = 1;
    single.thresholds[0] = 0, single.sensitivities[0] = 33;
    for (float threshold : {-1.0f, 0.0f, 1.0f, NaN}) EXPECT_EQ(pixsieve_engine_tune(single, threshold), 33);
}

// An unscorable image must not block even at -20, below the scale's lowest score.
TEST(PixsieveScore, AScoreBlocksAtOrAboveTheThreshold) {
    struct Case {
        float score, threshold;
        bool blocks;
    } cases[] = {
        {0, 0, true},     {-0.001f, 0, false}, {2, 1.9f, true},
        {-10, -9, false}, {-10, -10, true},    {PIXSIEVE_UNSCORABLE, -20, false},
        {10, NaN, false}, {10, INF, false},    {-10, -INF, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixsieve_blocks(c.score, c.threshold), c.blocks) << c.score << " at " << c.threshold;
}

// Pixels and buffer size are checked independently. The unsigned product 30000 * 30000 * 3 =
// 2700000000 becomes -1594967296 as an int, so a test against an upper cap alone would let it
// through.
TEST(PixsieveScore, OnlyBoundedImagesAreDecoded) {
    struct Case {
        int width, height, size;
        bool bounded;
    } cases[] = {
        {50, 50, 7500, true},
        {4096, 4096, 4096 * 4096 * 3, true},
        {4097, 4096, 4097 * 4096 * 3, false},              // too many pixels
        {30000, 30000, int(30000u * 30000u * 3u), false},  // a wrapped, negative size
        {20000, 20000, 1200000000, false},                 // a size beyond the cap
        {100, 100, 0, false},
        {100, 100, PIXSIEVE_MAX_BUFFER + 1, false},
        {65535, 65535, 300, false},  // a small size does not hide the pixels
        {-100, 100, 30000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixsieve_image_bounded(c.width, c.height, c.size), c.bounded)
            << c.width << " x " << c.height << " size " << c.size;
}

}  // namespace
