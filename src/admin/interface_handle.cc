// The dispatch of a web-interface request, in order: templates, permission,
// the path form's redirect, the two exports, then an HTML page in the frame,
// with the login asked first when the access rule has interface credentials.
#include "interface_handle.h"
#include "cgimap.h"
#include "config_pages.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_header.h"
#include "filebuf.h"
#include "header.h"
#include "http_date.h"
#include "interface_frame.h"
#include "interface_pages.h"
#include "interface_request.h"
#include "interface_token.h"
#include "ldap_cache_export.h"
#include "log.h"
#include "stats.h"
#include "templates.h"
#include <strings.h>

namespace {

const char TEMPLATE_PREFIX[] = "/template/";
const size_t TEMPLATE_PREFIX_LENGTH = sizeof TEMPLATE_PREFIX - 1;

bool path_is(const std::string& path, const char* name) { return strcasecmp(path.c_str(), name) == 0; }

bool permitted(const CONNECTION_T* connection) { return (connection->permissions & PERM_INTERFACE) != 0; }

void log_record(CONNECTION_T* connection, int cache_code, int status) {
    LogEntry& log = connection->log_entry;
    log.set_cachecode(cache_code);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = status;
}

void template_answer(CONNECTION_T* connection, const std::string& path) {
    std::string name = path.substr(TEMPLATE_PREFIX_LENGTH);
    if (!template_section || template_section->send(name.c_str(), connection, 200)) return;
    // Without an answer the client would wait for one until it gives up.
    template_section->send("nofile", connection, 404);
}

HeaderPtr response_new(int status) {
    HeaderPtr response(header_new());
    response->request_kind = HDR_RESPONSE;
    response->status_code = status;
    return response;
}

void redirect_send(CONNECTION_T* connection) {
    HeaderPtr response = response_new(302);
    header_text_set(&response->location, "quorvanel.cfg/");
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = 0;
    connection->log_entry.status = 302;
    connection->log_entry.size = 0;
    header_send(response.get(), connection, SIDE_CLIENT, SEND_CLIENT);
}

void ldapcache_send(CONNECTION_T* connection) {
    connection->keepalive = 0;
    Filebuf body;
    interface_page_sendldap(&body);
    HeaderPtr response = response_new(200);
    header_text_set(&response->content_type, "text/xml");
    header_text_set(&response->cache_control, "no-cache");
    header_text_set(&response->last_modified, http_date_text(time(nullptr)).c_str());
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = body.size;
    connection->log_entry.size = body.size;
    connection->log_entry.mime = "text/xml";
    header_send(response.get(), connection, SIDE_CLIENT, SEND_CLIENT);
    http_send_body(connection, &body);
}

// A body beyond the upload buffer limit was left on the wire: it is read and
// dropped, never held (a form needs no more), so that the answer reaches the
// client and the rest of the body is not taken for a request.
void form_body_refused(CONNECTION_T* connection) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] web interface form larger than the upload buffer limit ignored",
           connection->client_ip ? connection->client_ip : "-");
    http_transfer_discard(connection, SIDE_CLIENT);
}

// Fills the form from the body of a POST or the query of any other method;
// the position of the query's "?" in the interface path, or npos.
std::string::size_type form_read(CONNECTION_T* connection, const std::string& path, CGIMap& form) {
    HEADER* request = connection->header;
    if (request->method && strcasecmp(request->method, "POST") == 0) {
        if (connection->flags & CONN_DIRECT_POST) {
            form_body_refused(connection);
        } else if (connection->body && connection->body->size > 0) {
            std::string text(connection->body->data, connection->body->size);
            form.parse(text.c_str());
        }
        return std::string::npos;
    }
    std::string::size_type question = path.find('?');
    if (question != std::string::npos) form.parse(path.c_str() + question + 1);
    return question;
}

// The page's content; false when it would have changed something without
// the form token, and a refusal was written instead.
bool page_content(Filebuf* page, CGIMap& form, CONNECTION_T* connection, const std::string& path,
                  std::string::size_type question) {
    std::string page_path = question == std::string::npos ? path : path.substr(0, question);
    const interface_page_t* row = interface_page_find(page_path);
    if (!row || !row->handler) return true;
    if (interface_form_changes(row->path, form) && !interface_token_valid(connection, form)) {
        interface_token_refusal(page, connection, row->path);
        return false;
    }
    row->handler(page, form, connection);
    return true;
}

void html_page_send(CONNECTION_T* connection, const std::string& path) {
    HeaderPtr response = response_new(200);
    response->header_list.push_back(HTTP_HEADER{1, "Date", http_date_text(time(nullptr))});
    header_text_set(&response->content_type, INTERFACE_PAGE_TYPE);

    CGIMap form;
    std::string::size_type question = std::string::npos;
    bool honoured = interface_check_referer(connection) == 1;
    if (honoured) question = form_read(connection, path, form);
    else if (connection->flags & CONN_DIRECT_POST) form_body_refused(connection);

    Filebuf page;
    interface_frame_open(&page, connection);
    if (path_is(connection->header->path ? connection->header->path : "", "/userstats")) {
        // The client's own rule's figures: no permission and no login needed.
        page.Addf("<table>\n");
        if (connection->atom) connection->atom->Display(&page);
        page.Addf("</table>\n");
    } else if (interface_login(connection, form, response.get(), &page)) {
        interface_frame_menu(&page);
        if (!page_content(&page, form, connection, path, question)) response->status_code = 403;
    }
    interface_frame_close(&page);

    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = page.size;
    LogEntry& log = connection->log_entry;
    log.status = response->status_code;
    log.size = page.size;
    log.mime = "text/html";
    header_send(response.get(), connection, SIDE_CLIENT, SEND_CLIENT);
    http_send_body(connection, &page);
}

}  // namespace

bool interface_redirect_needed(uint32_t request_kind, const std::string& interface_path) {
    return request_kind == HDR_ORIGIN && (interface_path.empty() || interface_path[0] != '/');
}

void interface_handle_request(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    std::string path = interface_path(request);
    if (strncasecmp(path.c_str(), TEMPLATE_PREFIX, TEMPLATE_PREFIX_LENGTH) == 0) {
        template_answer(connection, path);
        return;
    }
    log_record(connection, TCP_MISS, 200);
    if (!path_is(request->path ? request->path : "", "/userstats") && !permitted(connection)) {
        if (template_section) template_section->send("noaccess", connection, 200);
        log_record(connection, TCP_DENIED, 403);
        return;
    }
    if (interface_redirect_needed(request->request_kind, path)) {
        redirect_send(connection);
        return;
    }
    if (path_is(path, "/ldapcache")) {
        ldapcache_send(connection);
        return;
    }
    // The export carries every rule's interface credentials: it needs the
    // login of a rule that has them (a slave's rule has none).
    if (path_is(path, "/xml") && (!interface_login_required(connection) || interface_login_cookie_valid(connection))) {
        interface_xml_send(connection);
        return;
    }
    html_page_send(connection, path);
}
