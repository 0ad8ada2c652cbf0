// Reading and judging the tune file's lines.
#include "pixsieve_tune_file.h"
#include "misc.h"
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// One list of a T or E line; `overlong` when it holds more values than the
// table has room for.
struct TuneList {
    bool present = false;
    bool overlong = false;
    std::vector<int> values;
};

// A decimal integer at the start of the text; what follows it is ignored,
// and a value beyond int is held at int's bound.
int tune_value(const char* text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

TuneList tune_list(const std::string& line) {
    TuneList list;
    std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) return list;
    list.present = true;
    char** parts = string_break(line.c_str() + equals + 1, ':');
    int count = parts ? array_length(parts) : 0;
    if (count > PIXSIEVE_TUNE_MAX) list.overlong = true;
    for (int k = 0; k < count && k < PIXSIEVE_TUNE_MAX; k++) list.values.push_back(tune_value(parts[k]));
    if (parts) array_free(parts);
    return list;
}

}  // namespace

std::vector<std::string> pixsieve_tune_lines(FILE* file) {
    std::vector<std::string> lines;
    char buffer[PIXSIEVE_TUNE_LINE_MAX + 1];
    bool continuing = false;  // inside the dropped rest of a long line
    while (fgets(buffer, sizeof buffer, file)) {
        size_t length = strlen(buffer);
        bool complete = length > 0 && buffer[length - 1] == '\n';
        if (!continuing) lines.emplace_back(buffer, length);
        continuing = !complete;
    }
    return lines;
}

TuneVerdict pixsieve_tune_parse(const std::vector<std::string>& lines) {
    TuneList thresholds, sensitivities;
    for (const std::string& line : lines) {
        if (line.empty() || (line[0] != 'T' && line[0] != 'E')) continue;
        TuneList list = tune_list(line);
        if (!list.present) continue;
        (line[0] == 'T' ? thresholds : sensitivities) = list;
    }
    TuneVerdict verdict;
    if (!thresholds.present || !sensitivities.present || thresholds.overlong || sensitivities.overlong ||
        thresholds.values.size() != sensitivities.values.size() || thresholds.values.empty())
        return verdict;
    const int count = int(thresholds.values.size());
    for (int i = 0; i + 1 < count; i++) {
        if (thresholds.values[i] >= thresholds.values[i + 1]) {
            verdict.kind = TuneVerdict::NOT_ASCENDING;
            verdict.index = i;
            verdict.value = thresholds.values[i];
            verdict.next = thresholds.values[i + 1];
            return verdict;
        }
    }
    for (int i = 0; i + 1 < count; i++) {
        if (sensitivities.values[i] <= sensitivities.values[i + 1]) {
            verdict.kind = TuneVerdict::NOT_DESCENDING;
            return verdict;
        }
    }
    verdict.kind = TuneVerdict::TUNED;
    verdict.table.count = count;
    for (int i = 0; i < count; i++) {
        verdict.table.thresholds[i] = thresholds.values[i];
        verdict.table.sensitivities[i] = sensitivities.values[i];
    }
    return verdict;
}
