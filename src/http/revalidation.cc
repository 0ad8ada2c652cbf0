// Revalidation conditions as plain functions over the stored response's
// validators; the request gets them as its If-Modified-Since member and an
// ordinary If-None-Match line.
#include "revalidation.h"
#include "header.h"
#include "http_date.h"
#include <strings.h>

namespace {

bool named(const HTTP_HEADER& line, const char* name) { return strcasecmp(line.name.c_str(), name) == 0; }

void lines_drop(HTTP_HEADER_LIST& lines, const char* name) {
    lines.remove_if([name](const HTTP_HEADER& line) { return named(line, name); });
}

// etagc of RFC 9110: visible characters but the double quote, and
// obs-text.
bool etag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

// The opaque part of a tag for the weak comparison: without its W/.
std::string etag_opaque(const char* etag) { return std::string(etag[0] == 'W' && etag[1] == '/' ? etag + 2 : etag); }

}  // namespace

const char* revalidation_etag_of(const HEADER* header) {
    if (!header) return nullptr;
    for (const HTTP_HEADER& line : header->header_list)
        if (named(line, "ETag")) return line.value.c_str();
    return nullptr;
}

bool revalidation_confirmed(int status, bool same_last_modified, const char* stored_etag, const char* answer_etag) {
    if (status == 304) return true;
    if (!same_last_modified) return false;
    if (!stored_etag || !answer_etag) return true;
    return etag_opaque(stored_etag) == etag_opaque(answer_etag);
}

bool revalidation_etag_valid(const char* etag) {
    if (!etag) return false;
    const char* p = etag;
    if (p[0] == 'W' && p[1] == '/') p += 2;
    if (*p++ != '"') return false;
    while (etag_char((unsigned char)*p)) p++;
    return p[0] == '"' && p[1] == '\0';
}

RevalidationConditions revalidation_conditions(const char* last_modified, const char* etag, time_t stored) {
    RevalidationConditions conditions;
    bool complete = false;
    if (last_modified && last_modified[0]) http_date_convert(last_modified, &complete);
    conditions.if_modified_since = complete ? std::string(last_modified) : http_date_text(stored);
    if (revalidation_etag_valid(etag)) conditions.if_none_match = etag;
    return conditions;
}

void revalidation_conditions_apply(HEADER* request, const RevalidationConditions& conditions) {
    if (!request) return;
    header_text_set(&request->if_modified_since, conditions.if_modified_since.c_str());
    // The writer takes the filtered lines once the header filter ran.
    HTTP_HEADER_LIST& lines = (request->hdr_flags & HDR_FILTERED) ? request->filtered_list : request->header_list;
    lines_drop(request->header_list, "If-None-Match");
    lines_drop(request->filtered_list, "If-None-Match");
    if (!conditions.if_none_match.empty()) lines.push_back(HTTP_HEADER{1, "If-None-Match", conditions.if_none_match});
}
