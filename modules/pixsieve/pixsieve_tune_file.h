// The tune file "pixsieve.tune": a line "T=" with the threshold points and a
// line "E=" with the engine sensitivities, values separated by ":". Reading
// its lines and judging them are kept apart from opening it, so that both
// are tested from tables.
#ifndef PIXSIEVE_TUNE_FILE_H
#define PIXSIEVE_TUNE_FILE_H
#include "pixsieve_score.h"
#include <cstdio>
#include <string>
#include <vector>

// Longest line kept, without its end; the rest of a longer line is dropped,
// never read as a line of its own.
constexpr int PIXSIEVE_TUNE_LINE_MAX = 255;

struct TuneVerdict {
    enum Kind {
        TUNED,           // `table` holds the file's points
        BAD,             // a list missing, counts differing, empty, or longer than the table
        NOT_ASCENDING,   // thresholds[index] is not below thresholds[index + 1]
        NOT_DESCENDING,  // the sensitivities do not fall strictly
    };
    Kind kind = BAD;
    int index = 0;
    int value = 0;  // thresholds[index]
    int next = 0;   // thresholds[index + 1]
    TuneTable table;
};

// The lines of an open file, each cut to PIXSIEVE_TUNE_LINE_MAX characters.
std::vector<std::string> pixsieve_tune_lines(FILE* file);
// Judges the lines: lines beginning "T" or "E" and holding "=" count, a
// later one replacing an earlier one of its letter.
TuneVerdict pixsieve_tune_parse(const std::vector<std::string>& lines);

#endif
