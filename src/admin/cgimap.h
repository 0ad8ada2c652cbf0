// The form arguments of one web-interface request: a query string or a posted
// form body parsed into URL-decoded names and values, and reading a number
// out of one.
#ifndef QUORVANEL_CGIMAP_H
#define QUORVANEL_CGIMAP_H
#include <map>
#include <string>

// Names compare byte by byte. Pages read with operator[], which gives a
// missing name an empty value: a missing argument and an empty one mean the
// same to every page.
class CGIMap : public std::map<std::string, std::string> {
public:
    CGIMap() = default;
    explicit CGIMap(const char* arguments) { parse(arguments); }
    // Adds the items of "name=value&name=value..."; in an item the last "="
    // separates name and value, an item without "=" is ignored, and a later
    // item of the same name replaces an earlier one. NULL or empty adds
    // nothing. Only the names are logged: forms carry passwords.
    void parse(const char* arguments);
};

// -1 for an empty text, else the leading decimal number as atoi reads it.
int xatoi(const std::string& value);

#endif
