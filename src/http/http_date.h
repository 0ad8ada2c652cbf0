// Reading HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds of the
// system clock, and writing such a time as one.
#ifndef QUORVANEL_HTTP_DATE_H
#define QUORVANEL_HTTP_DATE_H
#include <ctime>
#include <string>

// The date's value in seconds since the epoch. *complete (when given) says
// whether the text was a whole date: exactly "%a, %d %b %Y %T GMT" with
// two-digit fields, blanks after it aside. Any other text converts as a
// zeroed date, which lies long past. Allocates nothing, so it may run under
// the cache lock. The cache's times differ from it by gmtoffset
// (utc_time_from_clock).
time_t http_date_convert(const char* text, bool* complete = nullptr);

// A time of the system clock as an HTTP date, such as our own answers'
// Date and Last-Modified lines carry; a cache time is taken back to the
// system clock first (utc_time_to_clock).
std::string http_date_text(time_t when);

#endif
