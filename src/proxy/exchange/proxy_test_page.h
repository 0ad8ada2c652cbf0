// The "proxytest" command's page: whether a request sent through the
// upstream HTTP proxy comes back to this proxy, and as what.
#ifndef QUORVANEL_PROXY_TEST_PAGE_H
#define QUORVANEL_PROXY_TEST_PAGE_H

struct CONNECTION_T;

// Runs proxy_test when the request is forwarded through an HTTP proxy and
// answers with the page; leaves no response header on the connection.
void show_proxytest(CONNECTION_T* connection);

#endif
