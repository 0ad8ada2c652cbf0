// Reading HTTP dates, remembered per thread for the current second: every
// cache hit reads its object's dates again, and mktime consults the time zone
// under the C library's lock each time.
#include "http_date.h"
#include <cstdlib>
#include <cstring>

namespace {

constexpr char HTTP_DATE_FORMAT[] = "%a, %d %b %Y %T GMT";

time_t date_convert_uncached(const char* text, bool* complete) {
    struct tm broken;
    memset(&broken, 0, sizeof broken);
    bool whole = text && strptime(text, HTTP_DATE_FORMAT, &broken) != nullptr;
    broken.tm_isdst = -1;
    if (complete) *complete = whole;
    return mktime(&broken);
}

// Fixed buffers: a date or zone text that does not fit is simply not
// remembered.
struct RememberedDate {
    char text[40];
    char zone[64];
    time_t second = (time_t)-1;
    time_t value = 0;
    bool complete = false;
};
constexpr size_t REMEMBERED_DATES = 4;

bool fits(const char* text, size_t size) { return strlen(text) < size; }

}  // namespace

time_t http_date_convert(const char* text, bool* complete) {
    thread_local RememberedDate remembered[REMEMBERED_DATES];
    thread_local size_t next = 0;
    if (!text) return date_convert_uncached(text, complete);
    const char* zone_env = getenv("TZ");
    const char* zone = zone_env ? zone_env : "";
    time_t now = time(nullptr);
    for (const RememberedDate& entry : remembered) {
        if (entry.second == now && strcmp(entry.text, text) == 0 && strcmp(entry.zone, zone) == 0) {
            if (complete) *complete = entry.complete;
            return entry.value;
        }
    }
    bool whole = false;
    time_t value = date_convert_uncached(text, &whole);
    if (complete) *complete = whole;
    if (fits(text, sizeof remembered[0].text) && fits(zone, sizeof remembered[0].zone)) {
        RememberedDate& slot = remembered[next];
        next = (next + 1) % REMEMBERED_DATES;
        strcpy(slot.text, text);
        strcpy(slot.zone, zone);
        slot.second = now;
        slot.value = value;
        slot.complete = whole;
    }
    return value;
}

std::string http_date_text(time_t when) {
    struct tm parts;
    char text[64];
    if (!gmtime_r(&when, &parts) || strftime(text, sizeof text, HTTP_DATE_FORMAT, &parts) == 0) return "";
    return text;
}
