// What the auth stage records and answers with: the access error codes in
// the request variables and the access-log record, and the "noaccess" and
// "password" pages prepared as the request's answer.
#include "access.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "templates.h"
#include <memory>

namespace {

struct AccessErrorRow {
    const char* reason;      // variable REASON
    const char* log_reason;  // access log
    int status;
};

AccessErrorRow access_error_row(int code) {
    switch (code) {
    case ACCESS_DENIED: return {"Access Policy Denied", "Access Policy Denied", 403};
    case ACCESS_PROXY_AUTH: return {"Proxy Authentication Required", "Proxy Authentication Required", 407};
    case ACCESS_WWW_AUTH: return {"WWW Authentication Required", "WWW Authentication Required", 401};
    case ACCESS_BAD_LENGTH: return {"unacceptable credential length", "unacceptable credential length", 401};
    case ACCESS_NEGATIVE_CACHED: return {"negative in password cache", "negative in password cache", 403};
    case ACCESS_INVALID_LSA: return {"Invalid LSA Auth", "Invalid LSA Auth", 403};
    case ACCESS_INVALID_LDAP: return {"Invalid LDAP Auth", "Invalid LDAP Auth", 403};
    case ACCESS_INVALID_SSO: return {"Invalid SSO Auth", "Invalid SSO Auth", 403};
    default: return {"Access Policy Denied", "Unspecified", 403};
    }
}

// The template's page as the answer, with its configured status or 200.
void page_prepare(CONNECTION_T* connection, const char* name) {
    int code = -1;
    std::unique_ptr<Filebuf> page(template_section ? template_section->get(connection, name, &code) : nullptr);
    HEADER* answer = header_new();
    answer->request_kind = HDR_RESPONSE;
    answer->status_code = code != -1 ? code : 200;
    if (page && page->extra) header_text_set(&answer->content_type, page->extra);
    http_header_free(connection->rheader);
    connection->rheader = answer;
    if (!connection->body) connection->body = new Filebuf();
    // The request body that was read must not go back as the answer.
    connection->body->Swap(page.get());
}

}  // namespace

int set_access_error_code(CONNECTION_T* connection, int code) {
    VARIABLES& variables = connection->variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables["FILTER"] = "access-restrictions";
    AccessErrorRow row = access_error_row(code);
    variables["REASON"] = row.reason;
    LogEntry& log = connection->log_entry;
    log.filter_name = "access-restrictions";
    log.size = 0;
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.set_cachecode(TCP_DENIED);
    log.status = row.status;
    log.filter_reason = row.log_reason;
    return code;
}

void unset_access_error_code(CONNECTION_T* connection) {
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    LogEntry& log = connection->log_entry;
    log.set_cachecode(0);
    log.set_peercode(0);
    log.peer = "-";
    log.size = 0;
    log.status = 200;
    log.filter_name = "-";
    log.filter_reason = "-";
}

void access_block(CONNECTION_T* connection) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions", connection->client_ip);
    page_prepare(connection, "noaccess");
}

void report_password_change(CONNECTION_T* connection) { page_prepare(connection, "password"); }
