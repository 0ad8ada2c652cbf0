// The parsed form of one Cookie or Set-Cookie header value (its name/value
// pairs and its domain, path, expiry and version attributes) and the value
// rebuilt from it, for the cookie filter and the web-interface login.
#ifndef QUORVANEL_COOKIE_HEADER_H
#define QUORVANEL_COOKIE_HEADER_H
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// A plain value on its user's stack; used by one thread.
class CookieHeader {
public:
    bool expires_set = false;  // expires holds a parsed or caller-set time
    int version = 0;           // 0: no version attribute
    // Every element with a non-empty value that is not a recognised
    // attribute, in the order met; names and values exactly as written.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain;    // the last domain attribute; empty when none
    std::string path;      // the last path attribute; empty when none
    struct tm expires {};  // broken down as the date was written; no zone conversion
    // Elements without "=" (Secure, HttpOnly, ...), as written, in order. A
    // rebuilt Set-Cookie line that dropped them would quietly strip a
    // cookie's protection.
    std::vector<std::string> flags;

    CookieHeader() = default;
    explicit CookieHeader(const std::string& value) { Parse(value); }

    // Fills the record from one header value (without the header name); meant
    // for a fresh record. Only element names are logged: cookies carry logins.
    void Parse(const std::string& value);
    // The header value: the pairs, then domain, path, expires and version
    // where set, then the flags; empty when there are no pairs.
    std::string Build() const;
};

#endif
