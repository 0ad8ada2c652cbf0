// The scanners' replies read as plain data: clamd's reply line, Kaspersky's
// numbered lines, Sophie's answer, F-Prot's option text and XML report.
// No sockets here, so every reply shape is tested from a table.
#ifndef QUORVANEL_SCAN_REPLY_H
#define QUORVANEL_SCAN_REPLY_H
#include <string>

enum ScanVerdict { SCAN_CLEAN, SCAN_VIRUS, SCAN_ERROR };

struct ScanReply {
    ScanVerdict verdict = SCAN_ERROR;
    std::string virus;  // the signature alone, without status word or line end
};

// One clamd reply line of a session ("<id>: stream: OK", "<id>: stream:
// <name> FOUND"); fewer than three colon-separated parts or an ERROR status
// is an error.
ScanReply clamav_reply_parse(const char* line);

// What a Kaspersky reply line asks of the exchange.
enum KasperskyStep { KASPERSKY_NEXT, KASPERSKY_NAME, KASPERSKY_CLEAN, KASPERSKY_INFECTED, KASPERSKY_UNKNOWN };
KasperskyStep kaspersky_step(const char* line);
// The virus name of a 322 line: the word after the code and its separator,
// at most 127 characters; empty when the line ends before it.
std::string kaspersky_virus_name(const char* line);

// Sophie's answer: "1" and a separator before the name is a virus; "-1"
// (local socket) or any leading minus (TCP) an error; anything else clean.
// An empty answer is an error.
ScanReply sophie_reply_parse(const char* reply, bool over_tcp);

// The option text of an F-Prot request for the rule's option bits.
std::string fprot_options(int bits, int archive_depth);

struct FprotReport {
    bool parsed = false;    // an "fprot-results" root with a "summary"
    bool infected = false;  // the summary reads "infected", in any case
    bool detected = false;  // a "detected" element is present
    std::string virus;      // the text of detected/name; empty when none
};
FprotReport fprot_report_parse(const std::string& text);

#endif
