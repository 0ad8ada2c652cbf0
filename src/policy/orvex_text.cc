// Texts of the category feature: score lines, records, hint-file names,
// feed lines, the bounded line reader, ranges and query names.
#include "orvex_text.h"
#include "dnsbl_query.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Parses and formats the feature's texts without touching the cache or its lock. orvex_line_read
// hands out bounded lines, orvex_score_line_parse takes a score line apart through score_read, and
// orvex_score_record writes the form that the parser reads back. Ranges go through leading_int,
// where text without digits counts as 0, while a score without digits rejects its whole line.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One integer as scanf's "%d" reads it: blanks, a sign, at least one digit.
// Values past the int range are clamped.
bool score_read(const char*& at, int& value) {
    while (blank(*at)) at++;
    // strtoll gives 0 for text without digits, so a missing score has to be caught here.
    const char* digits = at + (*at == '+' || *at == '-');
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    errno = 0;
    long long read = strtoll(at, &end, 10);
    // strtoll itself stops at the long long limits, so even longer numbers end up clamped here.
    if (read > INT_MAX) read = INT_MAX;
    if (read < INT_MIN) read = INT_MIN;
    value = int(read);
    at = end;
    return true;
}

// The leading integer of a text, as atoi reads it but clamped.
int leading_int(const std::string& text) {
    const char* at = text.c_str();
    while (*at == ' ' || *at == '\t') at++;
    const char* digits = at + (*at == '+' || *at == '-');
    if (*digits < '0' || *digits > '9') return 0;
    long long value = strtoll(at, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

}  // namespace

bool orvex_score_line_parse(const std::string& line, std::string& site, OrvScores& scores) {
    // Text after a NUL is not read, as a C-string reader would not.
    const char* at = line.c_str();
    while (blank(*at)) at++;
    const char* start = at;
    while (*at && !blank(*at)) at++;
    size_t length = size_t(at - start);
    if (length == 0 || length > ORVEX_SITE_MAX) return false;
    // Filled apart, so a line that fails midway leaves the caller's site and scores untouched.
    OrvScores read{};
    for (int i = 0; i < ORVEX_SCORES; i++) {
        // score_read stops right behind the digits, so "1, 2" is accepted and "1 ,2" is not.
        if (i > 0 && *at++ != ',') return false;
        if (!score_read(at, read[i])) return false;
    }
    site.assign(start, length);
    scores = read;
    return true;
}

std::string orvex_score_record(const std::string& site, const OrvScores& scores) {
    // With the newline in front, a file of records opens with an empty line, which the parser
    // turns down.
    std::string record = "\n" + site + "\t";
    for (int i = 0; i < ORVEX_SCORES; i++) {
        if (i > 0) record += ',';
        record += std::to_string(scores[i]);
    }
    return record.size() > ORVEX_RECORD_MAX ? std::string() : record;
}

bool orvex_hint_file(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".orvex") == 0;
}

std::string orvex_feed_host(const std::string& line) {
    size_t end = line.find_first_of("\r\n");
    std::string host = line.substr(0, end);
    return host.size() > ORVEX_SITE_MAX ? std::string() : host;
}

OrvLine orvex_line_read(FILE* file, size_t limit, std::string& line) {
    line.clear();
    // Tells an empty line from the end of the file; a last line without a newline still counts.
    bool any = false;
    bool too_long = false;
    int c;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < limit) line.push_back(char(c));
        else too_long = true;
    }
    if (!any) return OrvLine::END;
    if (!too_long) return OrvLine::LINE;
    line.clear();
    return OrvLine::TOO_LONG;
}

OrvRange orvex_range_parse(const std::string& text) {
    // Splitting at the last dash leaves a sign on the low bound intact: "-5-10" gives -5 to 10.
    // "30-" gives 30 to 0, which no score meets.
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) {
        int both = leading_int(text);
        return {both, both};
    }
    return {leading_int(text.substr(0, dash)), leading_int(text.substr(dash + 1))};
}

std::string orvex_site_plain(const std::string& site) {
    // A site of dots alone becomes empty, which orvex_query_name refuses.
    size_t end = site.find_last_not_of('.');
    return end == std::string::npos ? std::string() : site.substr(0, end + 1);
}

std::optional<std::string> orvex_query_name(const std::string& site, const std::string& zone) {
    std::string plain = orvex_site_plain(site);
    if (plain.empty() || zone.empty() || dnsbl_host_is_address(plain)) return std::nullopt;
    std::string name = plain + "." + zone;
    if (name.size() > ORVEX_QUERY_MAX) return std::nullopt;
    return name;
}
