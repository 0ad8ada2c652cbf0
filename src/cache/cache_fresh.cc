// Cacheability and freshness decisions; no locks, no sockets, no clock of
// their own: callers pass the time in.
#include "cache_fresh.h"
#include "http_date.h"
#include "header.h"
#include "log.h"
#include "timeutil.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

// One directive of a Cache-Control value: a piece of the value itself,
// blanks trimmed, followed (beyond `length`) by the rest of the value.
struct Directive {
    const char* text;
    size_t length;

    bool is(const char* word) const { return length == strlen(word) && strncasecmp(text, word, length) == 0; }
    bool starts(const char* prefix) const {
        size_t n = strlen(prefix);
        return length >= n && strncasecmp(text, prefix, n) == 0;
    }
    // The number after a prefix of n characters; digits never run past the
    // directive's comma, so the rest of the value does not change it.
    long number_after(size_t n) const { return atol(text + n); }
};

// Calls visit for each directive in order, without copying the value: the
// cache tests run on every hit, under the cache lock.
template <typename Visit>
void directives_each(const char* value, Visit visit) {
    if (!value) return;
    const char* p = value;
    for (;;) {
        const char* comma = strchr(p, ',');
        const char* end = comma ? comma : p + strlen(p);
        const char* b = p;
        while (b < end && (*b == ' ' || *b == '\t')) b++;
        const char* e = end;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) e--;
        visit(Directive{b, (size_t)(e - b)});
        if (!comma) break;
        p = comma + 1;
    }
}

// A Vary value a shared cache can honour: only Accept-Encoding, whose
// variants the proxy recodes itself.
bool vary_acceptable(const std::string& value) {
    bool acceptable = true;
    directives_each(value.c_str(), [&](const Directive& d) {
        if (d.length != 0 && !d.is("Accept-Encoding")) acceptable = false;
    });
    return acceptable;
}

// The clock moved on by the age a response arrived with: the time at which
// a response that old when stored is judged, against dates counted from its
// arrival here. An age is taken as at most 2^31 seconds, as it is sent.
time_t aged_now(time_t now, uint64_t received_age) {
    return now + (time_t)std::min<uint64_t>(received_age, uint64_t(1) << 31);
}

bool response_cacheable(HEADER* header) {
    if (header->status_code != 200 && header->status_code != 302) return false;
    if (header->location || header->chunked) return false;
    if (!(header->hdr_flags & HDR_HAS_LENGTH) || header->content_length == 0) return false;
    return response_shareable(header);
}

bool request_cacheable(HEADER* header) {
    if (!header->method || strcasecmp(header->method, "GET") != 0) return false;
    if (header->authorization || header->range) return false;
    if (header->url_username && strcasecmp(header->url_username, "anonymous") != 0) return false;
    return !(header->hdr_flags & HDR_CREDENTIALS);
}

}  // namespace

std::vector<std::string> cache_control_split(const char* value) {
    std::vector<std::string> out;
    directives_each(value, [&](const Directive& d) { out.emplace_back(d.text, d.length); });
    return out;
}

bool response_shareable(const HEADER* header) {
    bool shared = true;
    directives_each(header->cache_control, [&](const Directive& d) {
        if (d.is("private") || d.starts("private=")) shared = false;
    });
    if (!shared) return false;
    for (const HTTP_HEADER& line : header->header_list) {
        if (strcasecmp(line.name.c_str(), "Set-Cookie") == 0 || strcasecmp(line.name.c_str(), "Set-Cookie2") == 0)
            return false;
        if (strcasecmp(line.name.c_str(), "Vary") == 0 && !vary_acceptable(line.value)) return false;
    }
    return true;
}

int cacheable(HEADER* header) {
    if (!header) return 0;
    switch (header->request_kind) {
    case HDR_RESPONSE:
        return response_cacheable(header) ? 1 : 0;
    case HDR_ABSOLUTE:
        return request_cacheable(header) ? 1 : 0;
    default:
        return 0;
    }
}

time_t http_date_parse(const char* text) { return utc_time_from_clock(http_date_convert(text)); }

time_t http_date_or_zero(const char* text) {
    bool complete = false;
    time_t value = http_date_convert(text, &complete);
    return complete && value != (time_t)-1 ? utc_time_from_clock(value) : 0;
}

Freshness freshness_compute(const FreshnessInput& in) {
    Freshness out;
    if (in.expires) {
        putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", in.expires);
        // Expires is one date: two lines are read as a date that does not
        // read, whatever each says.
        out.expires = http_date_parse(in.expires_lines > 1 ? nullptr : in.expires);
    }
    if (in.last_modified) {
        putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", in.last_modified);
        // Unlike an unreadable Expires, which makes the object stale, an
        // unreadable Last-Modified says nothing: as a date long past it
        // would give a heuristic lifetime of years.
        out.lastmod = http_date_or_zero(in.last_modified);
    }
    if (in.cache_control) {
        putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", in.cache_control);
        directives_each(in.cache_control, [&](const Directive& d) {
            if (d.starts("max-age=")) {
                out.expires = in.stored + atoi(d.text + 8);
            } else if (d.is("must-revalidate")) {
                out.expired = true;
            } else if (d.is("no-cache") || d.is("no-store")) {
                out.expired = true;
                out.violation = true;
            }
        });
    }
    if (out.lastmod != 0 && out.lastmod < in.stored) {
        // 64-bit: a Last-Modified years back times a percentage overflows 32 bits.
        uint64_t factor = (uint64_t)(in.stored - out.lastmod) * in.lmfactor / 100;
        out.heuristic = in.stored + (time_t)factor;
        putlog(LOG_DEBUG | LOG_CACHE, "lmtime factor: %lu", (unsigned long)factor);
    }
    // Every lifetime is held against the response's whole age (RFC 9111
    // 4.2.3): what it was old when it arrived plus its time here. How young
    // its Last-Modified is stays a matter of the clock.
    time_t aged = aged_now(in.now, in.received_age);
    bool fresh = (out.expires != 0 || out.heuristic != 0) && aged <= in.stored + (time_t)in.maxage &&
                 (out.expires == 0 || aged <= out.expires) && (out.expires != 0 || aged <= out.heuristic) &&
                 (out.lastmod == 0 || in.now >= out.lastmod + (time_t)in.minmod) &&
                 (out.expires != 0 || aged <= in.stored + (time_t)in.defaultage);
    if (!fresh) out.expired = true;
    return out;
}

bool request_wants_revalidation(const char* cache_control, bool expired, time_t now, time_t stored,
                                time_t expires, time_t heuristic, uint64_t received_age) {
    bool stale = expired;
    if (!cache_control) return stale;
    putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s", cache_control);
    // The request's bounds, too, weigh the response's whole age.
    time_t aged = aged_now(now, received_age);
    directives_each(cache_control, [&](const Directive& d) {
        if (d.is("no-cache") || d.is("no-store")) {
            stale = true;
        } else if (d.starts("max-age=")) {
            if (d.number_after(8) < aged - stored) stale = true;
        } else if (d.starts("min-fresh=")) {
            long n = d.number_after(10);
            if (expires != 0 ? expires < aged + n : heuristic != 0 && heuristic < aged + n) stale = true;
        } else if (d.starts("max-stale=")) {
            long n = d.number_after(10);
            if (expires != 0 ? n >= aged - expires : heuristic != 0 && n >= aged - heuristic) stale = false;
        }
    });
    return stale;
}
