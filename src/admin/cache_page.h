// The web interface's "/cache" page: how full the object cache is, and the
// search that lists or deletes cached objects by URL pattern, the times they
// were stored and read, and their size. The decisions it is made of are
// plain functions over the form.
#ifndef QUORVANEL_CACHE_PAGE_H
#define QUORVANEL_CACHE_PAGE_H
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

void interface_page_cache(Filebuf* page, CGIMap& form, CONNECTION_T* connection);

// One date chooser of the search form as it is in force.
struct CacheDate {
    int month = 1;  // 1 to 12; 13 for a name that is no month (carried into January)
    int day = 1;
    int year = 1970;
    int hour = 0;
    int minute = 0;
};

// The chooser whose fields begin with `prefix` ("ma", "mb", "aa", "ab"):
// posted fields, each empty one (and every one when `box` is ticked) taken
// from `fallback`.
CacheDate cache_page_date(const CGIMap& form, const char* prefix, const char* box, const CacheDate& fallback);
// The two defaults: 1 January 1970, 00:00, and the local minute of `now`.
CacheDate cache_page_epoch();
CacheDate cache_page_now(time_t now);
// The date read as local time, seconds 0, on the cache's clock (utc_time),
// where the objects' stored and accessed times are; out of range fields
// carry over as the time conversion does.
time_t cache_page_time(const CacheDate& date);
// 1 to 12 for an English month name (any case), 13 for anything else.
int cache_page_month(const std::string& name);

// A size bound: a whole number with an optional unit (k, kb, kbit, m, mb,
// mbit, g, gb, gbit; any case), saturated at the largest 32-bit size; empty
// gives `fallback`; nothing for a text that is not a size.
std::optional<uint32_t> cache_page_size(const std::string& text, uint32_t fallback);

#endif
