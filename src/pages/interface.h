// The web interface's entry points used by the proxy engine.
#ifndef QUORVANEL_INTERFACE_H
#define QUORVANEL_INTERFACE_H

struct CONNECTION_T;
class Filebuf;

// Appends the style sheet of the proxy's pages (template "interface.css").
int interface_stylesheet(CONNECTION_T* connection, Filebuf* page);

#endif
