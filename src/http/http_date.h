// Reading HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") onto the cache's
// clock scale (the text is converted as local time, as stored objects' dates
// always have been), and writing the current time as one.
#ifndef QUORVANEL_HTTP_DATE_H
#define QUORVANEL_HTTP_DATE_H
#include <ctime>
#include <string>

// The date's value. *complete (when given) says whether the text was a
// whole date: exactly "%a, %d %b %Y %T GMT" with two-digit fields, blanks
// after it aside. Any other text converts as a zeroed date, which lies long
// past. Allocates nothing, so it may run under the cache lock.
time_t http_date_convert(const char* text, bool* complete = nullptr);

// The date's value, or 0 when the text is not a whole date: for dates that
// count for nothing when unreadable, such as a Last-Modified.
time_t http_date_or_zero(const char* text);

// The time as an HTTP date in UTC, such as our own answers' Date and
// Last-Modified lines carry.
std::string http_date_text(time_t when);

#endif
