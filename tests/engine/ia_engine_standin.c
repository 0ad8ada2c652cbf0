/* A stand-in for the image-analysis engine, for the tests: the raw result
 * is the number of the "IASCORE:" marker the stand-in reader carried into
 * the pixel buffer, else a hash of the pixels in 0 to 10000. With
 * IA_STANDIN_INIT set, InitializeEngine answers that number instead of 1.
 * Built once more without CheckForVisualVirusFromBGRBuffer2
 * (STANDIN_LACKS_CHECK), as an engine the plug-in cannot use. */
#include "ia_engine.h"
#include "standin_record.h"
#include <stdlib.h>
#include <string.h>

#define SCORE_MARKER "IASCORE:"

int InitializeEngine(void) {
    const char* answer = getenv("IA_STANDIN_INIT");
    int result = answer && *answer ? atoi(answer) : 1;
    standin_record("InitializeEngine result=%d", result);
    return result;
}

int DeInitializeEngine(void) {
    standin_record("DeInitializeEngine");
    return 1;
}

#ifndef STANDIN_LACKS_CHECK
int CheckForVisualVirusFromBGRBuffer2(const unsigned char* buffer, int buffer_size, int width, int height,
                                      int sensitivity, int reserved) {
    int raw = 0;
    size_t marker = strlen(SCORE_MARKER);
    if (buffer && buffer_size > (int)marker && memcmp(buffer, SCORE_MARKER, marker) == 0) {
        raw = atoi((const char*)buffer + marker);
    } else if (buffer) {
        unsigned hash = 2166136261u;
        for (int k = 0; k < buffer_size; k++) hash = (hash ^ buffer[k]) * 16777619u;
        raw = (int)(hash % 10001u);
    }
    standin_record("CheckForVisualVirusFromBGRBuffer2 size=%d width=%d height=%d sensitivity=%d reserved=%d raw=%d",
                   buffer_size, width, height, sensitivity, reserved, raw);
    return raw;
}
#endif
