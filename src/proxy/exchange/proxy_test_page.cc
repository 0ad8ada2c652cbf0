// The proxy test page. The header that came back went out with whatever the
// forward rule added, so its credentials are masked before it is shown.
#include "proxy_test_page.h"
#include "connection.h"
#include "diagnostic_page.h"
#include "filebuf.h"
#include "header.h"
#include "interface_html.h"
#include "proto_connect.h"
#include <string>

void show_proxytest(CONNECTION_T* connection) {
    if (!connection || !connection->header) return;
    // The test points the request at this proxy, so the name comes first.
    std::string title = "Proxy test for " + diagnostic_request_name(connection);
    Filebuf page;
    diagnostic_page_open(&page, connection, title);
    page.Addf("<table class=\"centerdialog\">\n<tr><td>");
    std::string peer = interface_html(connection->forward_host) + ":" + std::to_string(connection->forward_port);
    if (connection->forward_mode != FORWARD_HTTP) {
        page.Addf("Not forwarding through HTTP proxy");
    } else {
        proxy_test(connection);
        const HEADER* received = connection->rheader;
        if (received && received->raw_header) {
            interface_add(&page, "Headers received from " + peer + "</td></tr>\n<tr><td><pre>" +
                                     interface_html(diagnostic_credentials_masked(received->raw_header)) + "</pre>");
        } else {
            interface_add(&page, peer + " failed to connect back");
        }
    }
    page.Addf("</td></tr>\n</table>\n");
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
    diagnostic_page_send(&page, connection);
}
