// The web interface's services for pages the proxy builds outside the
// interface itself (the diagnostic pages of URL commands and the filters):
// the style sheet and sending a finished page as the whole answer.
#ifndef QUORVANEL_INTERFACE_H
#define QUORVANEL_INTERFACE_H

struct CONNECTION_T;
class Filebuf;

// Appends the style sheet of the proxy's pages (template "interface.css").
int interface_stylesheet(CONNECTION_T* connection, Filebuf* page);

// Sends the page as a 200 "text/html" answer with Cache-Control "no-cache"
// and its Content-Length, and records it in the access-log record. The page
// stays the caller's.
void interface_send_response(CONNECTION_T* connection, Filebuf* page);

#endif
