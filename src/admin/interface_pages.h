// The page table of the web interface: which handler writes the content of
// each page path, and the contract every handler follows.
#ifndef QUORVANEL_INTERFACE_PAGES_H
#define QUORVANEL_INTERFACE_PAGES_H
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// A page handler appends an HTML fragment to `page`; it lands inside a cell of
// the frame's outer table. It takes its arguments from `form` only (never from
// the query or body itself), takes the locks of whatever it shows, and sends
// nothing to the client: the dispatch sends the frame around it.
using interface_page_handler = void (*)(Filebuf* page, CGIMap& form, CONNECTION_T* connection);

struct interface_page_t {
    const char* path;                // begins with "/"; NULL ends the table
    interface_page_handler handler;  // NULL until a higher layer sets it: the frame shows the menu only
};

// Every page in menu order; ends with a row whose path is NULL. Handlers of
// higher layers are set at start-up, before the first connection, and the
// table is only read afterwards.
extern interface_page_t pages[];

// The row whose path equals `path` ignoring case, or NULL.
const interface_page_t* interface_page_find(const std::string& path);

// Sets the handler of the page `path` (a page a higher layer builds, such as
// "/prefetch"); false when the table has no such page.
bool interface_page_set(const char* path, interface_page_handler handler);

#endif
