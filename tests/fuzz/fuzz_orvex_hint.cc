// Fuzz target: hint and cache files of category scores, read line by line
// as the daemon reads them; a taken line must write back as a record that
// reads back to the same site and scores.
#include "orvex_text.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* file = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    if (!file) return 0;
    std::string line;
    std::string site;
    OrvScores scores;
    for (OrvLine read; (read = orvex_line_read(file, ORVEX_SCORE_LINE_MAX, line)) != OrvLine::END;) {
        if (line.size() > ORVEX_SCORE_LINE_MAX) abort();
        if (read == OrvLine::TOO_LONG && !line.empty()) abort();
        orvex_feed_host(line);
        if (!orvex_score_line_parse(line, site, scores)) continue;
        if (site.empty() || site.size() > ORVEX_SITE_MAX) abort();
        std::string record = orvex_score_record(site, scores);
        if (record.empty()) continue;  // too long for the file
        std::string back_site;
        OrvScores back;
        if (!orvex_score_line_parse(record.substr(1), back_site, back)) abort();
        if (back_site != site || back != scores) abort();
    }
    fclose(file);
    orvex_range_parse(text);
    return 0;
}
