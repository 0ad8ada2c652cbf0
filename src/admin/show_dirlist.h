// The FTP directory listing page: the path as links, the entries with sort
// links, and the manage form whose arguments the next request carries.
#ifndef QUORVANEL_SHOW_DIRLIST_H
#define QUORVANEL_SHOW_DIRLIST_H

struct CONNECTION_T;
struct dir_t;
class Filebuf;

// Builds the page for the request's directory and sends it as the answer.
void show_dirlist(CONNECTION_T* connection, dir_t* entries);
// The page's HTML for a host, port and path (the part show_dirlist sends).
void dirlist_page_build(Filebuf* page, CONNECTION_T* connection, const char* host, int port, const char* path,
                        dir_t* entries);

#endif
