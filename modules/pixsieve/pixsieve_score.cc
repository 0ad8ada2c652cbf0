// Score mapping, threshold tuning and image bounds.
#include "pixsieve_score.h"
#include <cmath>

// Pure functions without state: the two mappings clamp at both ends first and interpolate linearly
// in between, and the two tests rule out special or non-positive values before they compare.
float pixsieve_score_map(float raw) {
    if (raw <= 0) return -10.0f;
    if (raw >= 10000) return 10.0f;
    if (raw < 300) return -10.0f + 8.0f * raw / 300.0f;
    if (raw < 600) return -2.0f + 2.0f * (raw - 300.0f) / 300.0f;
    if (raw < 6000) return 2.0f * (raw - 600.0f) / 5400.0f;
    return 2.0f + 8.0f * (raw - 6000.0f) / 4000.0f;
}

int pixsieve_engine_tune(const TuneTable& table, float threshold) {
    const int n = table.count;
    const int* t = table.thresholds;
    const int* e = table.sensitivities;
    if (threshold <= t[0]) return e[0];
    if (threshold >= t[n - 1]) return e[n - 1];
    for (int i = 1; i < n; i++) {
        if (t[i - 1] <= threshold && threshold <= t[i]) {
            // With the default table, threshold -6 lies between -10 and -2: span is 15 * 4 / 8 =
            // 7.5, and 100 - 7.5 truncates to 92.
            float span = float(e[i - 1] - e[i]) * (threshold - float(t[i - 1])) / float(t[i] - t[i - 1]);
            return int(std::trunc(float(e[i - 1]) - span));
        }
    }
    // Only a NaN threshold falls between no two points.
    return e[n - 1];
}

bool pixsieve_blocks(float score, float threshold) { return score != PIXSIEVE_UNSCORABLE && score >= threshold; }

bool pixsieve_image_bounded(int width, int height, int buffer_size) {
    if (width <= 0 || height <= 0) return false;
    if (buffer_size <= 0 || buffer_size > PIXSIEVE_MAX_BUFFER) return false;
    // Widened before multiplying, as 65536 x 65536 would overflow a 32-bit int.
    return (long long)width * (long long)height <= PIXSIEVE_MAX_PIXELS;
}
