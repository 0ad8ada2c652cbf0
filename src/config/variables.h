// Request variables: names written between two at signs in templates and
// substitution results are replaced by their values from a request's map.
#ifndef QUORVANEL_VARIABLES_H
#define QUORVANEL_VARIABLES_H
#include <map>
#include <string>

class Filebuf;

// Name to value, ordered byte-wise; names are case-sensitive.
typedef std::map<std::string, std::string> VARIABLES;

// Replaces the buffer's bytes by their expansion. "@@" gives one at sign; a
// name missing from the map expands to nothing and is added with an empty
// value; inserted values are not expanded again.
void variables_parse(VARIABLES& variables, Filebuf* buffer);

#endif
