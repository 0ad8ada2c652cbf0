// Whether a request addresses the built-in web interface, so that request
// processors can leave such requests alone.
#ifndef QUORVANEL_INTERFACE_REQUEST_H
#define QUORVANEL_INTERFACE_REQUEST_H

struct CONNECTION_T;

// The reserved host name of the web interface.
extern const char INTERFACE_HOST[];

// 1 when the current request of the connection is for the web interface;
// an origin-form request named by its Host header becomes absolute-form.
int isthis_interface_request(CONNECTION_T* connection);

#endif
