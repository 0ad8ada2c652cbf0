// Whether a request addresses the web interface, for the filters below the
// interface that leave such requests alone. The interface registers its own
// test at start-up, since it sits above them.
#ifndef QUORVANEL_INTERFACE_TEST_H
#define QUORVANEL_INTERFACE_TEST_H

struct CONNECTION_T;

typedef int (*interface_test_fn)(CONNECTION_T*);

void connection_interface_test_set(interface_test_fn test);
// 1 when the registered test says so; 0 when none is registered.
int connection_for_interface(CONNECTION_T* connection);

#endif
