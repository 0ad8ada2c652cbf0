// The ICAP messages as plain data: the Encapsulated value of a reply, the
// request header with its own lines and Encapsulated value, the split of a
// body into preview and rest, the OPTIONS query, and the REASON and FILTER
// texts made from a reply's X-Virus-ID and ISTag.
#ifndef QUORVANEL_ICAP_MESSAGE_H
#define QUORVANEL_ICAP_MESSAGE_H
#include "header.h"
#include <cstdint>
#include <string>

// Offsets of the parts of an encapsulated message; -1: the part is absent.
struct encapsulated_t {
    int req_hdr = -1;
    int res_hdr = -1;
    int req_body = -1;
    int res_body = -1;
    int null_body = -1;
    bool negative = false;  // some part's offset was written below zero ("-1" included)
};

// Parses an Encapsulated value: comma-separated "name=offset" parts, blanks
// before a name skipped, unknown names ignored, the last of a repeated name
// counting. Null reads as empty.
encapsulated_t encapsulation_parse(const char* value);

// Where the parts of a reply's encapsulated message began as they were
// read, in bytes from its start; -1 for a header that was not read.
struct IcapPartsRead {
    int64_t request_header = -1;
    int64_t response_header = -1;
    int64_t body = 0;  // the end of the headers read
};

// Whether the offsets a reply announced are those of the bytes that
// arrived: none written below zero, every announced header read at its
// offset, every body offset at the end of the headers. Anything else means
// the reply is framed otherwise than it was read, and what was read as its
// header or body may be the other's bytes.
bool icap_offsets_fit(const encapsulated_t& parts, const IcapPartsRead& read);

// The most body data a reply may bring back: the download buffer, or the
// size of the body sent when that is larger (it is held already, and a
// service may return it as it came).
uint64_t icap_reply_body_bound(unsigned download_buffer, uint64_t body_sent);

// Seconds one send or receive on an ICAP connection may block, and each
// read of an exchange's reply under a rule without a read limit.
constexpr int ICAP_REPLY_WAIT = 60;

// How an exchange waits for its reply under the rule's read timeout.
struct IcapReplyTiming {
    int seconds = ICAP_REPLY_WAIT;
    // true: `seconds` bound the whole reply, however it trickles in; false:
    // each read, for a rule without a limit, which the client's leaving
    // still ends.
    bool whole_reply = false;
};

// A positive read timeout bounds the whole reply; 0 or -1 (no limit)
// leaves each read the exchange's own ICAP_REPLY_WAIT.
IcapReplyTiming icap_reply_timing(int rule_timeout);

// Whether an encapsulated header block has a line ended by a bare LF: a
// reader that takes it for a line end and one that does not see different
// headers, and different bytes after them.
bool icap_head_bare_lf(const char* text);

// Method bits of an entry and of an exchange.
enum : int { ICAP_REQMOD = 1, ICAP_RESPMOD = 2 };

// "RESPMOD" when the bits hold RESPMOD, else "REQMOD".
const char* icap_method_label(int methods);

// The Encapsulated value of a request: the request header A at 0, for
// RESPMOD the response header B after it, then the body (or null-body when
// it is empty) after both.
std::string icap_encapsulated_value(bool respmod, size_t request_header_length, size_t response_header_length,
                                    bool body_empty);

// The X-Authenticated-User value for a user: the base64 form of
// "Local://<user>", the text cut to 255 characters before encoding.
std::string icap_user_value(const char* user);

// What one exchange sends before its encapsulated parts.
struct IcapRequestSpec {
    bool respmod = false;
    std::string host;
    unsigned port = 0;
    std::string service;  // appended after host and port as it stands
    std::string client_ip;
    const char* user = nullptr;  // null: no X-Authenticated-User line
    uint64_t body_size = 0;
    unsigned preview = unsigned(-1);  // -1: unknown, the whole body is the preview
    std::string encapsulated;
};

// The ICAP request header (kind HDR_ICAP_REQUEST) with its own lines in
// order: X-Client-IP, X-Authenticated-User, Preview (only for a body), Allow.
HeaderPtr icap_request_header(const IcapRequestSpec& spec);

// How much of a body goes in the preview, and whether that is all of it
// ("0; ieof" ends the preview then).
struct IcapPreviewPlan {
    uint64_t preview_bytes = 0;
    bool whole = false;
};
IcapPreviewPlan icap_preview_plan(uint64_t body_size, unsigned preview);

// The OPTIONS query for a service, its Host line right after the request line.
std::string icap_options_request(const std::string& host, unsigned port, const std::string& service,
                                 const char* version);

// A value for a request variable and the log record: cut to 1023
// characters, double quotes turned into apostrophes, blanks into "_".
std::string icap_value_clean(const std::string& text);
// REASON from the reply's X-Virus-ID value (null: the line is missing).
std::string icap_reason(const char* virus_id);
// The threat an X-Infection-Found value names ("Type=0; Resolution=2;
// Threat=<name>;"), empty when it names none. Servers that report viruses
// this way send no X-Virus-ID.
std::string icap_infection_threat(const char* value);
// FILTER from the reply's ISTag value (null: the line is missing):
// "ICAP/<tag>/<method>".
std::string icap_filter(const char* istag, const char* method);

// The value of the first line of that name (compared without case), or null.
const char* icap_line_find(const HEADER* header, const char* name);

// True for a reply whose first line names a protocol version and a status:
// the parser takes a line without one for an HTTP/0.9 answer, which no ICAP
// server sends.
bool icap_reply_shaped(const char* text);

#endif
