// The conditions the proxy puts on a request that revalidates a stored
// response: which validators of the stored response it sends, and how they
// take the place of the client's own.
#ifndef QUORVANEL_REVALIDATION_H
#define QUORVANEL_REVALIDATION_H
#include <ctime>
#include <string>

struct HEADER;

struct RevalidationConditions {
    std::string if_modified_since;  // always given
    std::string if_none_match;      // empty: no If-None-Match is sent
};

// From the stored response's Last-Modified and ETag values (null when it
// had none) and the time it was stored or last validated, on the system
// clock (not the cache's). The server's own Last-Modified is what it
// compares against: the store time can lie in the same second as a later
// change, which then never shows. An ETag catches changes finer than a
// second, when the server gave one.
RevalidationConditions revalidation_conditions(const char* last_modified, const char* etag, time_t stored);

// Whether a value is one entity tag ("..." or W/"..."), the only thing an
// If-None-Match of ours may carry.
bool revalidation_etag_valid(const char* etag);

// The ETag line's value of a header, null when it has none.
const char* revalidation_etag_of(const HEADER* header);

// Whether a server's answer to a revalidation confirms the stored response:
// a 304, or an answer that carries the stored Last-Modified, unless both
// carry ETags that differ (weak comparison): a change within the second of
// the last one keeps the date and changes the tag.
bool revalidation_confirmed(int status, bool same_last_modified, const char* stored_etag, const char* answer_etag);

// Puts the conditions on the request. Any If-None-Match the client sent
// goes: its tags name the client's copy, not ours, and a server matching
// one of them would confirm a stored response it never compared.
void revalidation_conditions_apply(HEADER* request, const RevalidationConditions& conditions);

#endif
