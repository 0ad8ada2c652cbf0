// Reading HTTP dates, the last few remembered per thread by their text (the
// value depends on nothing else): every cache hit reads its object's dates
// again, and timegm takes the C library's time-zone lock each time.
#include "http_date.h"
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char HTTP_DATE_FORMAT[] = "%a, %d %b %Y %T GMT";
// The form every date of that pattern has: 'A' stands for a letter, '0' for
// a digit, anything else for itself. strptime alone takes one-digit fields
// and full names, and stops where the text stops matching.
constexpr char HTTP_DATE_SHAPE[] = "AAA, 00 AAA 0000 00:00:00 GMT";

bool date_shaped(const char* text) {
    size_t i = 0;
    for (; HTTP_DATE_SHAPE[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        char want = HTTP_DATE_SHAPE[i];
        bool fits = want == 'A' ? isalpha(c) != 0 : want == '0' ? isdigit(c) != 0 : c == (unsigned char)want;
        if (!fits) return false;
    }
    return text[i + strspn(text + i, " \t")] == '\0';
}

// A text that is not a whole date converts as a zeroed date, never as the
// part of it that matched: "... 2050 02:01:18 UTC" must not be read as a
// date in 2050.
time_t date_convert_uncached(const char* text, bool* complete) {
    struct tm broken;
    memset(&broken, 0, sizeof broken);
    bool whole = text && date_shaped(text) && strptime(text, HTTP_DATE_FORMAT, &broken) != nullptr;
    if (!whole) memset(&broken, 0, sizeof broken);
    if (complete) *complete = whole;
    return timegm(&broken);
}

// A fixed buffer: a date text that does not fit is simply not remembered.
struct RememberedDate {
    char text[40];
    bool used = false;
    time_t value = 0;
    bool complete = false;
};
constexpr size_t REMEMBERED_DATES = 4;

}  // namespace

time_t http_date_convert(const char* text, bool* complete) {
    thread_local RememberedDate remembered[REMEMBERED_DATES];
    thread_local size_t next = 0;
    if (!text) return date_convert_uncached(text, complete);
    for (const RememberedDate& entry : remembered) {
        if (entry.used && strcmp(entry.text, text) == 0) {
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
        slot.used = true;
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
