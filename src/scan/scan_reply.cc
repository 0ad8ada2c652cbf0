// Reading the scanners' replies: each function takes the bytes a daemon sent
// and says what they mean, checking lengths before every read so that a short
// or cut reply never reads past its end.
#include "scan_reply.h"
#include "filebuf.h"
#include "misc.h"
#include "regexp.h"
#include "xml_read.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <strings.h>
#include <tinyxml.h>

namespace {

// The text without trailing blanks and line ends.
std::string trimmed_end(std::string text) {
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

bool ends_with(const std::string& text, const char* tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

struct ArrayFree {
    void operator()(char** array) const { array_free(array); }
};

}  // namespace

ScanReply clamav_reply_parse(const char* line) {
    ScanReply reply;
    // The status word ends the line; an ERROR may carry colons of its own.
    std::string whole = trimmed_end(line ? line : "");
    if (ends_with(whole, " ERROR")) return reply;
    std::unique_ptr<char*, ArrayFree> parts(string_break(line ? line : "", ':'));
    if (!parts || array_length(parts.get()) < 3) return reply;
    const char* third = parts.get()[2];
    const char* blank = strchr(third, ' ');
    std::string verdict = trimmed_end(blank ? blank + 1 : third);
    if (strncasecmp(verdict.c_str(), "OK", 2) == 0) {
        reply.verdict = SCAN_CLEAN;
        return reply;
    }
    if (ends_with(verdict, " FOUND")) verdict = trimmed_end(verdict.substr(0, verdict.size() - 6));
    reply.verdict = SCAN_VIRUS;
    reply.virus = verdict;
    return reply;
}

KasperskyStep kaspersky_step(const char* line) {
    char* end = nullptr;
    long code = strtol(line ? line : "", &end, 10);
    if (!line || end == line) return KASPERSKY_UNKNOWN;
    switch (code) {
    case 201:
    case 321:
    case 325: return KASPERSKY_NEXT;
    case 322: return KASPERSKY_NAME;
    case 220: return KASPERSKY_CLEAN;
    case 230: return KASPERSKY_INFECTED;
    default: return KASPERSKY_UNKNOWN;
    }
}

std::string kaspersky_virus_name(const char* line) {
    if (!line) return "";
    char* end = nullptr;
    strtol(line, &end, 10);
    if (end == line || *end == '\0' || end[1] == '\0') return "";  // nothing after the code and separator
    const char* name = end + 1;
    size_t length = strcspn(name, " \t\r\n");
    return std::string(name, std::min<size_t>(length, 127));
}

ScanReply sophie_reply_parse(const char* reply, bool over_tcp) {
    ScanReply result;
    if (!reply || !*reply) return result;
    if (reply[0] == '1') {
        result.verdict = SCAN_VIRUS;
        // The name follows the digit and its separator; a bare "1" names none.
        result.virus = reply[1] != '\0' ? trimmed_end(reply + 2) : std::string();
        return result;
    }
    bool error = over_tcp ? reply[0] == '-' : strncmp(reply, "-1", 2) == 0;
    result.verdict = error ? SCAN_ERROR : SCAN_CLEAN;
    return result;
}

std::string fprot_options(int bits, int archive_depth) {
    static const char* const texts[] = {nullptr, "-packed%20", "-ai%20", "-noheur%20", "-nomacro%20", "-onlymacro%20"};
    std::string options;
    if (bits & 1) options += "-archive=" + std::to_string(archive_depth) + "%20";
    for (int bit = 1; bit < 6; ++bit)
        if (bits & (1 << bit)) options += texts[bit];
    return options;
}

FprotReport fprot_report_parse(const std::string& text) {
    FprotReport report;
    // A document type with an internal subset would make the parser fetch
    // nothing but still fail; it says nothing about the scan.
    Filebuf buffer;
    buffer.Add(text.data(), unsigned(text.size()));
    buffer.Add("", 1);
    std::map<std::string, std::string> no_variables;
    if (regex_sub_t* doctype = reg_sub_compile("<!DOCTYPE[^\\]]*\\]>", 1)) {
        reg_replace(&buffer, doctype, nullptr, no_variables);
        reg_sub_free(doctype);
    }
    TiXmlDocument document;
    if (!xml_parse(&document, buffer.data, nullptr)) return report;
    const TiXmlElement* root = document.RootElement();
    if (!root || strcmp(root->Value(), "fprot-results") != 0) return report;
    const TiXmlElement* summary = root->FirstChildElement("summary");
    if (!summary) return report;
    report.parsed = true;
    const char* summary_text = summary->GetText();
    report.infected = summary_text && strcasecmp(summary_text, "infected") == 0;
    const TiXmlElement* detected = root->FirstChildElement("detected");
    report.detected = detected != nullptr;
    const TiXmlElement* name = detected ? detected->FirstChildElement("name") : nullptr;
    if (name && name->GetText()) report.virus = name->GetText();
    return report;
}
