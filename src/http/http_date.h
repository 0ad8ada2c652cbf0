// Reading HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") onto the cache's
// clock scale (the text is converted as local time, as stored objects' dates
// always have been), and writing the current time as one.
#ifndef QUORVANEL_HTTP_DATE_H
#define QUORVANEL_HTTP_DATE_H
#include <ctime>
#include <string>

// The date's value. *complete (when given) says whether the whole date was
// read; text that cannot be read converts what was read of it over a zeroed
// date, which lies long past. Allocates nothing, so it may run under the
// cache lock.
time_t http_date_convert(const char* text, bool* complete = nullptr);

// The time as an HTTP date in UTC, such as our own answers' Date and
// Last-Modified lines carry.
std::string http_date_text(time_t when);

#endif
