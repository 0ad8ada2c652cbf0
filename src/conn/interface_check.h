// Whether a request addresses the web interface, for the filters below the
// interface that leave such requests alone. The interface sits above them,
// so it registers its test at start-up.
#ifndef QUORVANEL_INTERFACE_CHECK_H
#define QUORVANEL_INTERFACE_CHECK_H

struct CONNECTION_T;

typedef int (*interface_check_fn)(CONNECTION_T*);

void interface_check_register(interface_check_fn check);
// 1 when the registered test says so; 0 before anything is registered.
int interface_check(CONNECTION_T* connection);

#endif
