// The "raw" page: a body (a processed response, or an FTP listing as the
// server sent it) shown escaped in a preformatted block.
#ifndef QUORVANEL_SHOW_FILEBUF_H
#define QUORVANEL_SHOW_FILEBUF_H

struct CONNECTION_T;
class Filebuf;

// Sends the page as the answer; the body is left as it was.
void show_filebuf(CONNECTION_T* connection, Filebuf* body);

#endif
