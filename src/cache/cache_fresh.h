// Cache decisions as plain functions over plain data: which requests and
// responses may use the shared cache, when a stored object stops being
// fresh, and whether a request's own Cache-Control asks for revalidation.
#ifndef QUORVANEL_CACHE_FRESH_H
#define QUORVANEL_CACHE_FRESH_H
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct HEADER;

// 1 when the request or response may use the cache, else 0. A response must
// also be fit for a shared cache: not "private", no Set-Cookie, and a Vary
// that names nothing but Accept-Encoding.
int cacheable(HEADER* header);
// The shared-cache part of the response test alone.
bool response_shareable(const HEADER* header);

// The directives of a Cache-Control value, split at commas, blanks trimmed.
std::vector<std::string> cache_control_split(const char* value);

// An HTTP date "%a, %d %b %Y %T GMT" on the scale the cache's clock
// (utc_time) uses: its GMT seconds plus gmtoffset. Read as local time it
// would fall an hour off for a date across a daylight-saving change from
// start-up. Unreadable text converts a zeroed date, which lies long past.
time_t http_date_parse(const char* text);

// The same for dates that count for nothing when unreadable, such as a
// Last-Modified: 0 when the text is not a whole date.
time_t http_date_or_zero(const char* text);

// What an object's response headers and refresh values say.
struct FreshnessInput {
    time_t now = 0;
    time_t stored = 0;
    const char* expires = nullptr;        // Expires text or null
    unsigned expires_lines = 0;           // Expires lines the response carried, when known
    const char* last_modified = nullptr;  // Last-Modified text or null
    const char* cache_control = nullptr;  // Cache-Control text or null
    uint64_t received_age = 0;            // seconds old when it arrived (header_age_received)
    uint32_t minmod = 0;
    uint32_t maxage = 0;
    uint32_t defaultage = 0;
    uint32_t lmfactor = 0;  // percent
};

struct Freshness {
    time_t expires = 0;    // explicit expiry, 0 none
    time_t heuristic = 0;  // guessed expiry, 0 none
    time_t lastmod = 0;    // 0 none
    bool expired = false;
    bool violation = false;  // the response said no-cache or no-store
};

// Every lifetime (max-age, Expires, the rule's maxage and defaultage, the
// heuristic) is held against the response's age: received_age plus its
// time here since `stored`.
Freshness freshness_compute(const FreshnessInput& in);

struct CACHEMAP;
// An object's freshness input at `now`; the object has a stored header.
FreshnessInput freshness_input(const CACHEMAP* object, time_t now);

// Whether a request's Cache-Control makes a cached object stale.
// `expired` is the object's own verdict; `received_age` the age its
// response arrived with.
bool request_wants_revalidation(const char* cache_control, bool expired, time_t now, time_t stored,
                                time_t expires, time_t heuristic, uint64_t received_age);

#endif
