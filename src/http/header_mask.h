// Header text as log lines may show it: credentials and cookies are
// reduced to their scheme word or their names, so that no secret or
// session reaches the activity log.
#ifndef QUORVANEL_HEADER_MASK_H
#define QUORVANEL_HEADER_MASK_H
#include <string>

// The header block (request or status line, then "Name: value" lines) with
// the values of Authorization, Proxy-Authorization, WWW-Authenticate and
// Proxy-Authenticate cut to their first word, and of Cookie and Set-Cookie
// lines (and their "2" forms) cut to the cookie names. Line ends stay.
std::string header_text_mask(const std::string& text);

// One value of the named line as header_text_mask shows it.
std::string header_value_mask(const std::string& name, const std::string& value);

#endif
