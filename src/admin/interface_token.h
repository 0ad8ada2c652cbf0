// The form token of the web interface: which requests change something and
// so must carry it, how a page writes it into its changing forms and links,
// and the check the dispatch makes before a page handler may act.
#ifndef QUORVANEL_INTERFACE_TOKEN_H
#define QUORVANEL_INTERFACE_TOKEN_H
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// The form argument that carries the token.
extern const char INTERFACE_TOKEN_ARGUMENT[];

// Whether a request for the page `page_path` with these form arguments
// changes something (an editor action, a load, a save, a cache deletion, a
// prefetch, a change of the log buffer); viewing and searching do not.
bool interface_form_changes(const std::string& page_path, const CGIMap& form);
// Whether the form carries the token of this request's login.
bool interface_token_valid(const CONNECTION_T* connection, const CGIMap& form);

// The hidden input that a changing form carries.
void interface_token_input(Filebuf* page, const CONNECTION_T* connection);

// The answer in place of a page that would have changed something without
// the right token; logged as a security warning.
void interface_token_refusal(Filebuf* page, const CONNECTION_T* connection, const std::string& page_path);

#endif
