// The diagnostic pages that URL commands ask for in place of an object: the
// document around each, and the pages over the request's own data (HTML
// tree, variables, profiles, headers) and over its cache object.
#ifndef QUORVANEL_DIAGNOSTIC_PAGE_H
#define QUORVANEL_DIAGNOSTIC_PAGE_H
#include <string>

class Filebuf;
struct CONNECTION_T;
struct htmlstream_node;

// The request's host followed by its path as received, escaped: the name a
// page's title gives the request.
std::string diagnostic_request_name(const CONNECTION_T* connection);
// The document type, the head titled `title` (escaped already), the style
// sheet and the opening of the centred layout cell.
void diagnostic_page_open(Filebuf* page, CONNECTION_T* connection, const std::string& title);
// Closes the layout and the document and sends the page as the answer.
void diagnostic_page_send(Filebuf* page, CONNECTION_T* connection);

// A header text with the values of Authorization and Proxy-Authorization
// lines replaced, for pages that show a header the proxy itself added
// credentials to.
std::string diagnostic_credentials_masked(const std::string& header_text);

// "htmltree": the tree built over the response body; `body` is scanned when
// the response has no HTML stream of its own.
void show_htmltree(CONNECTION_T* connection, Filebuf* body = nullptr);
// One node, its following siblings and, recursively, their children.
void show_htmltree_node(Filebuf* page, const htmlstream_node* node, int depth);
// "variables": the request variables in name order.
void show_variables(CONNECTION_T* connection);
// "profiles" and "mimeprofiles": the active and LDAP profiles.
void show_profiles(CONNECTION_T* connection);
// "headers": the request header as received and the response header.
void show_headers(CONNECTION_T* connection);
// "cache": the cache object of the request's URL, opened read-only with the
// offline flag (nothing fetched or created) and closed again.
void cache_show(CONNECTION_T* connection);

#endif
