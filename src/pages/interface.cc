// The web interface: the style sheet shared by its pages and the built-in
// ones, and the answer that carries a page the proxy built itself.
#include "interface.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "template_response.h"
#include "templates.h"

int interface_stylesheet(CONNECTION_T* connection, Filebuf* page) {
    return template_section ? template_section->insert(connection, page, "interface.css") : 0;
}

void interface_send_response(CONNECTION_T* connection, Filebuf* page) {
    HeaderPtr response(header_new());
    response->request_kind = HDR_RESPONSE;
    response->status_code = 200;
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = page->size;
    header_text_set(&response->content_type, "text/html");
    header_text_set(&response->cache_control, "no-cache");
    LogEntry& log = connection->log_entry;
    log.status = 200;
    log.size = page->size;
    log.mime = "text/html";
    template_header_send(response.get(), connection);
    template_body_send(connection, page);
}
