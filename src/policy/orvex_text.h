// The category feature's texts over plain data: score lines of the hint and
// cache files, their file names, host-feed lines, the line reader that
// drops over-long lines whole, score ranges and the query name of a site.
#ifndef QUORVANEL_ORVEX_TEXT_H
#define QUORVANEL_ORVEX_TEXT_H
#include "orvex_keywords.h"
#include <cstdio>
#include <optional>
#include <string>

// Longest site of a score line or the feed.
constexpr size_t ORVEX_SITE_MAX = 1023;
// Longest score line and feed line read; longer ones are skipped whole.
constexpr size_t ORVEX_SCORE_LINE_MAX = 2047;
constexpr size_t ORVEX_FEED_LINE_MAX = 4095;
// Longest cache-file record and query name.
constexpr size_t ORVEX_RECORD_MAX = 1022;
constexpr size_t ORVEX_QUERY_MAX = 1022;

// A score line: a site (the first run of non-blank characters, at most
// ORVEX_SITE_MAX), any blanks, then 32 decimal integers (each optionally
// signed and preceded by blanks) separated by single commas. Text after
// the 32nd is ignored. False unless all 33 fields are there.
bool orvex_score_line_parse(const std::string& line, std::string& site, OrvScores& scores);

// The cache-file record of a site: a newline, the site, a tab and the 32
// scores joined by commas. Empty when it would be longer than
// ORVEX_RECORD_MAX: a cut record would read back with a wrong last score.
std::string orvex_score_record(const std::string& site, const OrvScores& scores);

// A hint file: a name whose text after its last "." is exactly "orvex".
bool orvex_hint_file(const std::string& name);

// The host of a feed line: its text up to the first CR or LF. Empty for an
// empty line or a host longer than ORVEX_SITE_MAX.
std::string orvex_feed_host(const std::string& line);

enum class OrvLine { LINE, TOO_LONG, END };
// Reads one line (without its newline) of at most `limit` characters. A
// longer line is read to its end and reported TOO_LONG with `line` empty, so
// no piece of it is taken for a line of its own.
OrvLine orvex_line_read(FILE* file, size_t limit, std::string& line);

struct OrvRange {
    int low;
    int high;
};
// "min-max" split at the last "-", or one score for both bounds; each bound
// is the leading integer of its text (blanks, a sign, digits; none gives 0).
OrvRange orvex_range_parse(const std::string& text);

// A site without its final dots, the form the cache and the query use.
std::string orvex_site_plain(const std::string& site);

// "<site>.<zone>" for a site to look up, or nothing when no query makes
// sense: an empty site or zone, an address literal, or a name longer than
// ORVEX_QUERY_MAX (a cut name would be another site's).
std::optional<std::string> orvex_query_name(const std::string& site, const std::string& zone);

#endif
