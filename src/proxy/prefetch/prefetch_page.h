// The web interface's "/prefetch" page: the queue of URLs waiting to be
// fetched and the form that adds one. It lives beside the queue and is set
// into the interface's page table at start-up.
#ifndef QUORVANEL_PREFETCH_PAGE_H
#define QUORVANEL_PREFETCH_PAGE_H

class CGIMap;
class Filebuf;
struct CONNECTION_T;

void interface_page_prefetch(Filebuf* page, CGIMap& form, CONNECTION_T* connection);
// Sets the page into the interface's page table; once, at start-up.
void prefetch_page_register();

#endif
