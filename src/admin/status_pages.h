// The status pages of the web interface: the connections being served, the
// DNS cache, the administrator's own request headers, the idle server
// connections, the recent log lines, the global statistics and a search of
// the URL blacklist's database. Each is a handler of the page table (see
// interface_pages.h).
#ifndef QUORVANEL_STATUS_PAGES_H
#define QUORVANEL_STATUS_PAGES_H
#include <optional>
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

void interface_page_connections(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_dnscache(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_headers(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_pool(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_log(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_stats(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
void interface_page_urlbl(Filebuf* page, CGIMap& form, CONNECTION_T* connection);

// The new capacity a posted "size" asks for: a whole decimal number from 0
// to the largest int, blanks around it allowed; anything else asks for
// nothing, so a stray text never empties and stops the buffer.
std::optional<int> status_log_size(const std::string& text);

#endif
