// The page "/ldap": what the DN cache holds for given logins, or for every
// user.
#ifndef QUORVANEL_LDAP_PAGE_H
#define QUORVANEL_LDAP_PAGE_H

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// Form arguments: "upn", comma-separated logins; "show", "yes" to list the
// whole cache. Takes the DN-cache read lock and no other.
void interface_page_ldap(Filebuf* page, CGIMap& args, CONNECTION_T* connection);

#endif
