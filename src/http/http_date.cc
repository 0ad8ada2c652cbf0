// Reading HTTP dates, remembered per thread for the current second: every
// cache hit reads its object's dates again, and timegm takes the C library's
// time-zone lock each time.
#include "http_date.h"
#include <cstring>

namespace {

constexpr char HTTP_DATE_FORMAT[] = "%a, %d %b %Y %T GMT";

time_t date_convert_uncached(const char* text, bool* complete) {
    struct tm broken;
    memset(&broken, 0, sizeof broken);
    bool whole = text && strptime(text, HTTP_DATE_FORMAT, &broken) != nullptr;
    if (complete) *complete = whole;
    return timegm(&broken);
}

// A fixed buffer: a date text that does not fit is simply not remembered.
struct RememberedDate {
    char text[40];
    time_t second = (time_t)-1;
    time_t value = 0;
    bool complete = false;
};
constexpr size_t REMEMBERED_DATES = 4;

}  // namespace

time_t http_date_convert(const char* text, bool* complete) {
    thread_local RememberedDate remembered[REMEMBERED_DATES];
    thread_local size_t next = 0;
    if (!text) return date_convert_uncached(text, complete);
    time_t now = time(nullptr);
    for (const RememberedDate& entry : remembered) {
        if (entry.second == now && strcmp(entry.text, text) == 0) {
            if (complete) *complete = entry.complete;
            return entry.value;
        }
    }
    bool whole = false;
    time_t value = date_convert_uncached(text, &whole);
    if (complete) *complete = whole;
    if (strlen(text) < sizeof remembered[0].text) {
        RememberedDate& slot = remembered[next];
        next = (next + 1) % REMEMBERED_DATES;
        strcpy(slot.text, text);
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
