// Request variables: names written between two at signs in templates and
// substitution results are replaced by their values from a request's map.
#ifndef QUORVANEL_VARIABLES_H
#define QUORVANEL_VARIABLES_H
#include <map>
#include <string>
#include <string_view>

class Filebuf;

// Name to value, ordered byte-wise; names are case-sensitive.
typedef std::map<std::string, std::string> VARIABLES;

// Replaces the buffer's bytes by their expansion. "@@" gives one at sign; a
// name missing from the map expands to nothing and is added with an empty
// value; inserted values are not expanded again.
void variables_parse(VARIABLES& variables, Filebuf* buffer);

// Every request fills the same dozens of variables; a thread keeps the map
// nodes of its last request (never shared with another thread) so that the
// next request takes them, with their strings' storage, instead of
// allocating anew.
// Empties the map, keeping its nodes for this thread's next variables_set.
void variables_recycle(VARIABLES& variables);
// variables[name] = value, in a kept node when the name is new.
void variables_set(VARIABLES& variables, std::string_view name, std::string_view value);
// Frees the nodes the calling thread keeps: a thread about to idle holds none.
void variables_spares_release();

#endif
