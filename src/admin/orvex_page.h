// The "/orvex" page of the web interface: a site's category scores, from the
// category section's cache or asked afresh of the category service.
#ifndef QUORVANEL_ORVEX_PAGE_H
#define QUORVANEL_ORVEX_PAGE_H
#include <string>
#include <vector>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

void interface_page_orvex(Filebuf* page, CGIMap& form, CONNECTION_T* connection);

// The names of the "domain" argument: split at commas, empty names dropped,
// nothing trimmed.
std::vector<std::string> orvex_page_names(const std::string& domain);

#endif
