// The DN cache as text lines, the body of "/ldapcache".
#ifndef QUORVANEL_LDAP_CACHE_EXPORT_H
#define QUORVANEL_LDAP_CACHE_EXPORT_H
#include <string>

struct DN_CACHE_ENTRY;
class Filebuf;

// Writes the whole DN cache into body, under the DN-cache read lock.
void interface_page_sendldap(Filebuf* body);

// "login\tDN\n", or "login\tDN\tprofile,profile...\n" for an entry with
// profiles; control bytes a directory chose become blanks, so that no value
// starts a line of its own.
std::string ldap_cache_line(const DN_CACHE_ENTRY& entry);

#endif
