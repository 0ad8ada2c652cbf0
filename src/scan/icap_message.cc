// ICAP messages as plain data, apart from the sockets that carry them.
#include "icap_message.h"
#include "base64.h"
#include "misc.h"
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// atoi's reading of a decimal number, held within int instead of overflowing.
int offset_parse(const char* text, size_t length) {
    std::string digits(text, length);
    // Reading stops at the first character that is not a digit, and a value without digits gives
    // 0, so a bare "req-hdr=" announces offset 0.
    long value = strtol(digits.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

struct PartName {
    const char* prefix;
    // A pointer to member lets one loop in part_apply fill whichever field the matched name stands
    // for.
    int encapsulated_t::*offset;
};

constexpr PartName kParts[] = {
    {"req-hdr=", &encapsulated_t::req_hdr},     {"res-hdr=", &encapsulated_t::res_hdr},
    {"req-body=", &encapsulated_t::req_body},   {"res-body=", &encapsulated_t::res_body},
    {"null-body=", &encapsulated_t::null_body},
};

// Takes one comma-separated piece, which is not null-terminated at its length. Names match in any
// case but need the "=" directly after them. An unknown name is ignored, and a repeated one
// overwrites the earlier offset.
void part_apply(encapsulated_t& parsed, const char* part, size_t length) {
    while (length > 0 && (*part == ' ' || *part == '\t')) part++, length--;
    for (const PartName& name : kParts) {
        size_t prefix = strlen(name.prefix);
        if (length >= prefix && strncasecmp(part, name.prefix, prefix) == 0) {
            parsed.*name.offset = offset_parse(part + prefix, length - prefix);
            // -1 also marks a part that was not announced, so a sent "res-body=-1" would pass for
            // a missing one. The flag keeps the difference, and a later valid offset does not
            // clear it.
            if (parsed.*name.offset < 0) parsed.negative = true;
            return;
        }
    }
}

// An announced part (offset not -1) read where it was announced.
bool part_fits(int announced, int64_t read) {
    return announced == -1 || announced == read;
}

}  // namespace

// "req-hdr=0, res-hdr=120, res-body=200" sets those three offsets and leaves the others at their
// defaults. Empty pieces between commas are skipped, and a null value gives the defaults.
encapsulated_t encapsulation_parse(const char* value) {
    encapsulated_t parsed;
    if (!value) return parsed;
    const char* p = value;
    while (*p) {
        while (*p == ',') p++;
        const char* start = p;
        while (*p && *p != ',') p++;
        if (p > start) part_apply(parsed, start, size_t(p - start));
    }
    return parsed;
}

// The three body kinds are compared with the same position, the end of the headers. With headers
// of 120 and 80 bytes, a body announced at 200 fits and one at 190 does not.
bool icap_offsets_fit(const encapsulated_t& parts, const IcapPartsRead& read) {
    if (parts.negative) return false;
    return part_fits(parts.req_hdr, read.request_header) && part_fits(parts.res_hdr, read.response_header) &&
           part_fits(parts.req_body, read.body) && part_fits(parts.res_body, read.body) &&
           part_fits(parts.null_body, read.body);
}

uint64_t icap_reply_body_bound(unsigned download_buffer, uint64_t body_sent) {
    return std::max<uint64_t>(download_buffer, body_sent);
}

// A timeout of zero or less keeps the default timing. Only a positive one sets whole_reply, which
// makes reply_wait_begin fix a single deadline.
IcapReplyTiming icap_reply_timing(int rule_timeout) {
    IcapReplyTiming timing;
    if (rule_timeout > 0) {
        timing.seconds = rule_timeout;
        timing.whole_reply = true;
    }
    return timing;
}

bool icap_head_bare_lf(const char* text) {
    if (!text) return false;
    // A line feed as the very first character counts as bare; testing that first also keeps p[-1]
    // from reading before the text.
    for (const char* p = text; (p = strchr(p, '\n')) != nullptr; p++)
        if (p == text || p[-1] != '\r') return true;
    return false;
}

const char* icap_method_label(int methods) { return (methods & ICAP_RESPMOD) ? "RESPMOD" : "REQMOD"; }

// Each offset is the sum of the header lengths before it, so the lengths must be those of the
// exact text sent. A request header of 120 bytes and a response header of 80 give "req-hdr=0,
// res-hdr=120, res-body=200"; REQMOD with the same request gives "req-hdr=0, req-body=120".
std::string icap_encapsulated_value(bool respmod, size_t request_header_length, size_t response_header_length,
                                    bool body_empty) {
    char value[128];
    const char* body = body_empty ? "null-body" : "res-body";
    if (respmod)
        snprintf(value, sizeof value, "req-hdr=0, res-hdr=%zu, %s=%zu", request_header_length, body,
                 request_header_length + response_header_length);
    else
        snprintf(value, sizeof value, "req-hdr=0, %s=%zu", body_empty ? "null-body" : "req-body",
                 request_header_length);
    return value;
}

std::string icap_user_value(const char* user) {
    char local[256];
    // The buffer cuts a user name after 247 bytes, since the prefix takes 8 and the terminator
    // one.
    snprintf(local, sizeof local, "Local://%s", user ? user : "");
    size_t length = strlen(local);
    std::vector<char> encoded(4 * ((length + 2) / 3) + 1);
    to64frombits(encoded.data(), local, int(length));
    return encoded.data();
}

HeaderPtr icap_request_header(const IcapRequestSpec& spec) {
    HeaderPtr header(header_new());
    header->request_kind = HDR_ICAP_REQUEST;
    header_text_set(&header->method, spec.respmod ? "RESPMOD" : "REQMOD");
    header_text_set(&header->scheme, "icap");
    header_text_set(&header->host, spec.host.c_str());
    header_text_set(&header->path, spec.service.c_str());
    header->port = spec.port;
    header->header_list.push_back(HTTP_HEADER{1, "X-Client-IP", spec.client_ip});
    if (spec.user) header->header_list.push_back(HTTP_HEADER{1, "X-Authenticated-User", icap_user_value(spec.user)});
    // The header names the preview limit, not the bytes that will be sent: a body of 100 under a
    // limit of 1024 still announces 1024.
    if (spec.body_size > 0)
        header->header_list.push_back(HTTP_HEADER{1, "Preview", std::to_string(size_t(spec.preview))});
    // Permits a 204 reply, which reply_evaluate takes as leaving the content unchanged.
    header->header_list.push_back(HTTP_HEADER{1, "Allow", "204"});
    header_text_set(&header->encapsulated, spec.encapsulated.c_str());
    header_complete(header.get());
    return header;
}

// A body exactly as long as the preview counts as whole, so request_send ends it with "ieof" and
// no rest is left. A body of 5000 with a preview of 1024 sends 1024 first and leaves 3976 for
// rest_send.
IcapPreviewPlan icap_preview_plan(uint64_t body_size, unsigned preview) {
    IcapPreviewPlan plan;
    plan.whole = body_size <= preview;
    plan.preview_bytes = plan.whole ? body_size : preview;
    return plan;
}

std::string icap_options_request(const std::string& host, unsigned port, const std::string& service,
                                 const char* version) {
    // The service follows the port without a separator, so it has to bring its own leading slash.
    std::string text = "OPTIONS icap://" + host + ":" + std::to_string(port) + service + " ICAP/1.0\r\n";
    text += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    text += std::string("User-Agent: Quorvanel ICAP Client/") + (version ? version : "") + "\r\n";
    text += "Connection: keep-alive\r\n\r\n";
    return text;
}

std::string icap_value_clean(const std::string& text) {
    std::string clean = text.substr(0, 1023);
    for (char& c : clean) {
        if (c == '"') c = '\'';
        else if (c == ' ') c = '_';
    }
    return clean;
}

std::string icap_reason(const char* virus_id) {
    return virus_id ? icap_value_clean(virus_id) : "Missing_X-Virus-ID_header";
}

std::string icap_infection_threat(const char* value) {
    if (!value) return std::string();
    // A match inside a longer field name is passed over by its 7 characters and the search goes
    // on. "Type=0; Threat=Eicar Test;" gives "Eicar Test". The first real field decides even when
    // its value is empty, which verdict_set treats as no threat found.
    for (const char* p = value; (p = s_strcasestr(p, "Threat=")) != nullptr; p += 7) {
        // The name of the field, not the tail of another one.
        if (p != value && p[-1] != ';' && p[-1] != ' ' && p[-1] != '\t') continue;
        const char* start = p + 7;
        const char* end = strchr(start, ';');
        std::string threat = end ? std::string(start, size_t(end - start)) : std::string(start);
        while (!threat.empty() && (threat.back() == ' ' || threat.back() == '\t')) threat.pop_back();
        return threat;
    }
    return std::string();
}

std::string icap_filter(const char* istag, const char* method) {
    if (!istag) return "Missing_ISTag_header";
    // The cleaning covers the joined text, so the limit of 1023 bytes can cut off the method after
    // a very long tag.
    return icap_value_clean(std::string("ICAP/") + istag + "/" + (method ? method : ""));
}

// The first line of that name wins, in any case. The result points into the header's own list and
// must not outlive it.
const char* icap_line_find(const HEADER* header, const char* name) {
    if (!header) return nullptr;
    for (const HTTP_HEADER& line : header->header_list)
        if (strcasecmp(line.name.c_str(), name) == 0) return line.value.c_str();
    return nullptr;
}

// Wants a slash after at least one character, then a space, both on the first line, then a digit.
// "ICAP/1.0 200 OK" and "HTTP/1.1 403 Forbidden" pass, "ICAP/1.0 OK" does not; header_take relies
// on this for encapsulated HTTP responses too.
bool icap_reply_shaped(const char* text) {
    if (!text) return false;
    const char* slash = strchr(text, '/');
    const char* end = strpbrk(text, "\r\n");
    if (!slash || slash == text || (end && slash > end)) return false;
    const char* blank = strchr(slash, ' ');
    if (!blank || (end && blank > end)) return false;
    while (*blank == ' ') blank++;
    return isdigit((unsigned char)*blank) != 0;
}
