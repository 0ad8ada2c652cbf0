// The Negotiate and NTLM exchange with a client: challenges sent and the
// client's next requests read here, leg by leg, first against the Kerberos
// acceptor, then relayed to the outside authentication service over a
// connection of its own. Log lines never show a client's token.
#include "ntlm_talk.h"
#include "access_credentials.h"
#include "access_section.h"
#include "auth_service.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_continue.h"
#include "connection_header.h"
#include "header.h"
#include "header_mask.h"
#include "kerberos_accept.h"
#include "ldap_profile.h"
#include "log.h"
#include "net_connect.h"
#include "settings.h"
#include "socket.h"
#include "urlcommand.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Connect time limit towards the service, in seconds.
constexpr int AUTH_SERVICE_CONNECT_TIMEOUT = 10;
// Longest scheme word taken from a Kerberos leg's value, and longest challenge.
constexpr size_t KERBEROS_SCHEME_MAX = 15;
constexpr size_t CHALLENGE_MAX = 65534;

NtlmRequestSteps request_steps = nullptr;

// Requests of the client read by the exchange running in this thread; the
// whole exchange runs in the worker of its connection.
thread_local int requests_read = 0;

struct TextFree {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

bool origin_form(const CONNECTION_T* connection) {
    return connection->header && connection->header->request_kind == HDR_ORIGIN;
}

// The value of the exchange's credentials header, or null.
const char* credentials_of(const CONNECTION_T* connection) {
    if (!connection->header) return nullptr;
    return origin_form(connection) ? connection->header->authorization : connection->header->proxy_authorization;
}

const char* scheme_name(const CONNECTION_T* connection) {
    return connection->auth_scheme == AUTH_NTLM ? "NTLM" : "Negotiate";
}

void text_replace(char** member, const std::string& value) {
    free(*member);
    *member = strdup(value.c_str());
}

// Header text fit for a log line: credentials cut to their scheme word.
std::string masked(const char* text) { return header_text_mask(text ? text : ""); }

// The request body still on the wire goes nowhere: read and dropped, streamed,
// chunked or not. A body the road already read is not waited for.
void unread_body_discard(CONNECTION_T* connection) {
    const HEADER* request = connection->header;
    bool unread = request && (request->hdr_flags & HDR_HAS_BODY) &&
                  (request->chunked || ((request->hdr_flags & HDR_HAS_LENGTH) && request->content_length != 0));
    if (!unread) return;
    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "send_auth_request_to_client",
           __LINE__);
    // A client waiting for "100 Continue" is not sending it.
    if (connection_continue_withheld(connection)) {
        connection->keepalive = 0;
        return;
    }
    http_transfer_discard(connection, SIDE_CLIENT);
}

// 0 when the client answered the challenge with a new request carrying
// credentials, -1 otherwise.
int send_auth_request_to_client(CONNECTION_T* connection) {
    const bool www = origin_form(connection);
    HeaderPtr challenge(header_new());
    challenge->request_kind = HDR_RESPONSE;
    challenge->status_code = www ? 401 : 407;
    challenge->hdr_flags |= HDR_HAS_LENGTH;
    challenge->content_length = 0;
    challenge->chunked = 0;
    challenge->header_list.push_back(HTTP_HEADER{1, www ? "WWW-Authenticate" : "Proxy-Authenticate",
                                                 connection->auth_challenge ? connection->auth_challenge : ""});
    connection->keepalive = 1;
    unread_body_discard(connection);
    if (connection->keepalive == 0 || (connection->flags & CONN_TRANSFER_FAILED)) {
        // The connection cannot carry another request after this answer.
        connection->keepalive = 0;
        header_send(challenge.get(), connection, SIDE_CLIENT, SEND_CLIENT);
        return -1;
    }
    header_send(challenge.get(), connection, SIDE_CLIENT, SEND_CLIENT);
    challenge.reset();

    Text text(header_get(connection, SIDE_CLIENT, connection->timeout));
    if (!text) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] no response from client", connection->client_ip);
        connection->keepalive = 0;
        return -1;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] client authentication response headers:\n%s", connection->client_ip,
           masked(text.get()).c_str());
    HEADER* next = http_header_parse_request(text.get());
    if (!next) {
        connection->keepalive = 0;
        return -1;
    }
    http_header_free(connection->header);
    connection->header = next;
    requests_read++;
    if (!credentials_of(connection)) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s",
               connection->client_ip, connection->requests, masked(text.get()).c_str());
        connection->keepalive = 0;
        return -1;
    }
    return 0;
}

// Too many legs: logged, and the exchange ends unauthenticated.
bool legs_exhausted(CONNECTION_T* connection, int legs, const char* who) {
    if (legs < NTLM_EXCHANGE_LEGS_MAX) return false;
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] [%s:%d] %s: exchange given up after %d legs", connection->client_ip,
           scheme_name(connection), connection->requests, who, legs);
    connection->keepalive = 0;
    return true;
}

int try_kerberos_authentication(CONNECTION_T* connection) {
    GSS_AUTH gss;
    for (int legs = 0;; ++legs) {
        if (legs_exhausted(connection, legs, "kerberos")) return 407;
        const HEADER* header = connection->header;
        putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: request:%d auth_header:\n%s", "try_kerberos_authentication", __LINE__,
               connection->requests, masked(header ? header->raw_header : nullptr).c_str());
        const char* value = credentials_of(connection);
        const char* blank = value ? strchr(value, ' ') : nullptr;
        if (!blank) return 407;
        std::string scheme(value, size_t(blank - value));
        if (scheme.size() > KERBEROS_SCHEME_MAX) scheme.resize(KERBEROS_SCHEME_MAX);
        gss.base64_to_input_token(blank + 1);
        int state = gss.validate_security_credentials();
        if (state == GSS_STATE_REFUSED) {
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s", connection->client_ip,
                   "try_kerberos_authentication", __LINE__, scheme.c_str());
            return 407;
        }
        if (state == GSS_STATE_DONE) {
            text_replace(&connection->auth_user, gss.user());
            connection->auth_state = AUTH_STATE_DONE;
            return 200;
        }
        std::string challenge = gss.answer64().empty() ? scheme : scheme + " " + gss.answer64();
        if (challenge.size() > CHALLENGE_MAX) challenge.resize(CHALLENGE_MAX);
        putlog(LOG_WARNING | LOG_SECURITY, "%s:%d: state:%d  challenge:[%s]", "try_kerberos_authentication", __LINE__,
               state, challenge.c_str());
        text_replace(&connection->auth_challenge, challenge);
        if (send_auth_request_to_client(connection) != 0) return 407;
    }
}

int make_new_httpauth_socket(CONNECTION_T* connection) {
    int fd = net_connect(auth_service_host, AUTH_SERVICE_PORT, AUTH_SERVICE_CONNECT_TIMEOUT);
    if (fd == -1) {
        putlog(LOG_ERROR | LOG_SECURITY, "creating new %s connection:%d", auth_service_host, fd);
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] connection failed to %s:%d", connection->client_ip, auth_service_host,
               AUTH_SERVICE_PORT);
        return -1;
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "creating new %s connection:%d", auth_service_host, fd);
    // A connection that was not made shows at the first write.
    connection->server = fd >= 0 ? new Socket(fd) : nullptr;
    return 0;
}

void flush_httpauth_socket(CONNECTION_T* connection) {
    if (connection->server) connection->server->Flush();
}

void close_httpauth_socket(CONNECTION_T* connection) {
    flush_httpauth_socket(connection);
    delete connection->server;
    connection->server = nullptr;
}

void service_failed(CONNECTION_T* connection, const char* what) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:%s", connection->client_ip, scheme_name(connection),
           connection->requests, auth_service_host, what);
    connection->auth_state = -1;
}

// Reads and drops the body the answer announces, so that the next leg reads
// the next answer; false when it cannot be (too long, chunked, cut short).
bool answer_body_drop(CONNECTION_T* connection, const HEADER* answer) {
    if (answer->chunked) return false;
    // Without a length the answer is taken to have no body.
    if (!(answer->hdr_flags & HDR_HAS_LENGTH)) return true;
    if (answer->content_length > AUTH_SERVICE_BODY_MAX) return false;
    char block[4096];
    uint64_t left = answer->content_length;
    while (left > 0) {
        int n = connection->server->Read(block, int(left < sizeof block ? left : sizeof block), connection->timeout);
        if (n <= 0) return false;
        left -= uint64_t(n);
    }
    return true;
}

// One service leg: 200 authenticated, 407 another leg, 500 failed.
int validate_auth_tracking(CONNECTION_T* connection) {
    flush_httpauth_socket(connection);
    const char* credentials = credentials_of(connection);
    std::string address =
        access_section ? access_section->client_address(connection) : std::string(connection->client_ip);
    std::string request;
    if (!auth_service_request(auth_service_host, address, credentials ? credentials : "", request)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:credentials unfit for relaying", connection->client_ip,
               scheme_name(connection), connection->requests, auth_service_host);
        return 500;
    }
    Socket* service = connection->server;
    if (!service || service->Write(request.data(), int(request.size())) < 0 || service->closed) {
        service_failed(connection, "socket write failed");
        return 500;
    }
    service->Flush();
    Text text(header_get(connection, SIDE_SERVER, connection->timeout));
    if (!text) {
        service_failed(connection, "socket read failed");
        return 500;
    }
    // The service's answer carries no client credentials: logged as it came.
    putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] auth service:\n%s", connection->client_ip, text.get());
    HeaderPtr answer(http_header_parse_response(text.get()));
    if (!answer) {
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", connection->client_ip,
               scheme_name(connection), connection->requests, auth_service_host);
        return 500;
    }
    const char* value = answer->proxy_authenticate;
    putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: %s response code:%d challenge: %s", "validate_auth_tracking", __LINE__,
           auth_service_host, answer->status_code, value ? value : "");
    const char* proxy_connection = nullptr;
    for (const HTTP_HEADER& line : answer->header_list)
        if (strcasecmp(line.name.c_str(), "Proxy-Connection") == 0) proxy_connection = line.value.c_str();
    ServiceVerdict verdict = auth_service_verdict(answer->status_code, value, proxy_connection);
    bool drained = answer_body_drop(connection, answer.get());
    switch (verdict) {
    case ServiceVerdict::AUTHENTICATED: {
        text_replace(&connection->auth_user, value);
        connection->auth_state = AUTH_STATE_DONE;
        const char* location = answer->location ? answer->location : "";
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]", connection->client_ip,
               auth_service_host, access_printable(value).c_str(), access_printable(location).c_str());
        DirectoryHint hint = auth_service_location(location);
        if (hint.parts > 0) update_dn_cache(value, hint.domain.c_str(), hint.base_dn.c_str());
        return 200;
    }
    case ServiceVerdict::CHALLENGE:
        if (!drained) break;
        text_replace(&connection->auth_challenge, value ? value : "");
        connection->auth_state = 0;
        return 407;
    case ServiceVerdict::NO_USER:
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s: accepted without naming a user", connection->client_ip,
               scheme_name(connection), connection->requests, auth_service_host);
        return 500;
    case ServiceVerdict::CLOSED: break;
    case ServiceVerdict::REFUSED:
        putlog(LOG_ERROR | LOG_SECURITY, "code:%d challenge: %s", answer->status_code, value ? value : "");
        break;
    }
    free(connection->auth_challenge);
    connection->auth_challenge = nullptr;
    return 500;
}

// The service's legs, on a connection of its own in the server slot.
int service_exchange(CONNECTION_T* connection, int a) {
    HOSTENT* found = auth_service_host[0] ? net_dns(auth_service_host) : nullptr;
    if (!found) {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] alternative authentication at %s CAN NOT be attempted",
               connection->client_ip, auth_service_host[0] ? auth_service_host : "(none)");
        return a;
    }
    hostent_free(found);
    putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] alternative authentication at %s WILL be attempted",
           connection->client_ip, auth_service_host);
    // The server connection the client held stays aside, neither used nor closed.
    Socket* held = connection->server;
    int held_keepalive = connection->server_keepalive;
    connection->server = nullptr;
    if (make_new_httpauth_socket(connection) == 0) {
        for (int legs = 0; a == 407; ++legs) {
            if (legs_exhausted(connection, legs, auth_service_host)) break;
            a = validate_auth_tracking(connection);
            if (a != 407) break;
            if (send_auth_request_to_client(connection) != 0) break;
        }
    }
    close_httpauth_socket(connection);
    connection->server = held;
    connection->server_keepalive = held_keepalive;
    return a;
}

// The request that ends the exchange takes the road's header and body steps
// it missed; one they answer or end is dropped here.
void request_steps_catch_up(CONNECTION_T* connection) {
    if (requests_read == 0 || !connection->header || !request_steps) return;
    if (request_steps(connection) == 0 && connection->header) return;
    http_header_free(connection->header);
    connection->header = nullptr;
}

}  // namespace

void ntlm_request_steps_register(NtlmRequestSteps steps) { request_steps = steps; }

int ntlm_communicate(CONNECTION_T* connection, char*) {
    requests_read = 0;
    if (kerberos_is_ready()) {
        try_kerberos_authentication(connection);
    } else {
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] kerberos: not setup", connection->client_ip);
    }
    if (connection->auth_state == AUTH_STATE_DONE) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", connection->client_ip, scheme_name(connection),
               connection->requests, access_printable(connection->auth_user).c_str());
        request_steps_catch_up(connection);
        return 200;
    }
    int a = service_exchange(connection, 407);
    // Only a request read here still holds its URL commands: the road took
    // them out of the first one already, and extracting again would lose them.
    if (requests_read > 0 && connection->header && url_command_extract(connection) == 0) {
        http_header_free(connection->header);
        connection->header = nullptr;
        // The client has its answer; the record says why.
        LogEntry& log = connection->log_entry;
        log.cache_code = 9;
        log.peer_code = 1;
        log.peer = "quorvanel";
        log.size = 0;
        log.status = 400;
        log.filter_name = "security-restrictions";
        log.filter_reason = "invalid url command";
    }
    if (a == 200) request_steps_catch_up(connection);
    return a == 200 ? 200 : 407;
}
