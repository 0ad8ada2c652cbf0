// Credentials towards upstream: a 407 from an upstream proxy is answered once
// with Basic or NTLM (the forward rule's credentials), and internal fetches
// answer an origin's 401 with the URL's own user and password. Credentials
// are held only for the one sending that carries them and never logged.
#include "upstream_auth.h"
#include "base64.h"
#include "compat.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_header.h"
#include "fetch_failure.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "protocol.h"
#include "socket.h"
#include "templates.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ntlm.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// libntlm keeps no promise about running in several threads at once.
std::mutex ntlm_lock;

// Seconds the upstream proxy gets to send its NTLM challenge.
constexpr int NTLM_CHALLENGE_TIMEOUT = 1;

// "<scheme> <base64 of bytes>", or "" when it would not fit our limit.
std::string credentials_value(const char* scheme, const void* bytes, size_t length) {
    size_t encoded = 4 * ((length + 2) / 3);
    if (strlen(scheme) + 1 + encoded > UPSTREAM_CREDENTIALS_MAX) return "";
    std::vector<char> text(encoded + 1);
    to64frombits(text.data(), bytes, int(length));
    return std::string(scheme) + " " + text.data();
}

// The credentials go out with exactly one sending of the request.
void send_with(CONNECTION_T* connection, const std::string& value) {
    free(connection->proxy_authorization);
    connection->proxy_authorization = xstrdup(value.c_str());
    header_send(connection->header, connection, SIDE_SERVER, SEND_PROXY);
    free(connection->proxy_authorization);
    connection->proxy_authorization = nullptr;
}

const char* or_empty(const char* text) {
    return text ? text : "";
}

// The 407's body is read and dropped on a connection that goes on, or left
// unread with one that is closed; a 407 passed on after all has none left.
void refusal_body_drop(CONNECTION_T* connection, bool left_behind) {
    if (!left_behind) http_transfer_discard(connection, SIDE_SERVER);
    HEADER* response = connection->rheader;
    if (!response) return;
    response->chunked = 0;
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = 0;
}

// The connection the answer to the 407 goes on. A new one leaves the old
// socket closed with whatever it still holds; the 407's body there is not
// worth reading. False when none could be made: the client has the error
// page and the connection no server.
bool answer_connection_ready(CONNECTION_T* connection, ResendConnection where) {
    if (where == ResendConnection::SAME) return true;
    putlog(LOG_NETWORK, "[IP:%s] the request goes to upstream proxy %s again with credentials, on a new connection",
           connection_client_name(connection), or_empty(connection->forward_host));
    int result = protocol_reconnect(connection);
    if (result < 0) {
        protocol_connect_failed(connection, result);
        return false;
    }
    // As for any request written to a server: its answer decides again.
    connection->server_keepalive = 1;
    return true;
}

// The request's body-related state and the connection's keep-alive, put
// back however the handshake ends.
class NtlmRequestState {
public:
    explicit NtlmRequestState(CONNECTION_T* connection)
        : connection_(connection), header_(connection->header), method_(header_->method),
          content_length_(header_->content_length), hdr_flags_(header_->hdr_flags),
          server_keepalive_(connection->server_keepalive) {
        // The handshake messages go out as a bodiless GET on a kept connection.
        connection->server_keepalive = 1;
        header_->method = xstrdup("GET");
        header_->hdr_flags &= ~HDR_HAS_LENGTH;
    }
    ~NtlmRequestState() { Restore(); }
    void Restore() {
        if (restored_) return;
        restored_ = true;
        free(header_->method);
        header_->method = method_;
        header_->content_length = content_length_;
        header_->hdr_flags = hdr_flags_;
        connection_->server_keepalive = server_keepalive_;
    }
    NtlmRequestState(const NtlmRequestState&) = delete;
    NtlmRequestState& operator=(const NtlmRequestState&) = delete;

private:
    CONNECTION_T* connection_;
    HEADER* header_;
    char* method_;
    uint64_t content_length_;
    uint32_t hdr_flags_;
    int server_keepalive_;
    bool restored_ = false;
};

std::string ntlm_type1(const CONNECTION_T* connection) {
    tSmbNtlmAuthRequest request;
    memset(&request, 0, sizeof request);
    {
        std::lock_guard<std::mutex> guard(ntlm_lock);
        buildSmbNtlmAuthRequest(&request, or_empty(connection->forward_user), or_empty(connection->forward_domain));
    }
    return credentials_value("NTLM", &request, SmbLength(&request));
}

uint32_t little_endian32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t little_endian16(const unsigned char* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Decodes the base64 challenge into libntlm's record. false for text that
// does not decode, is no type 2 message, does not fit the record, or names
// a domain outside the bytes received.
bool ntlm_challenge_decode(const char* text, tSmbNtlmAuthChallenge& challenge) {
    static const unsigned char signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    const size_t header_size = offsetof(tSmbNtlmAuthChallenge, buffer);
    std::vector<char> bytes(strlen(text) / 4 * 3 + 4);
    int length = from64tobits(bytes.data(), text);
    if (length < 32 || size_t(length) > header_size + sizeof challenge.buffer) return false;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    if (memcmp(raw, signature, sizeof signature) != 0 || little_endian32(raw + 8) != 2) return false;
    uint16_t domain_length = little_endian16(raw + 12);
    uint32_t domain_offset = little_endian32(raw + 16);
    if (domain_length && (domain_offset < header_size || uint64_t(domain_offset) + domain_length > uint64_t(length)))
        return false;
    memset(&challenge, 0, sizeof challenge);
    memcpy(&challenge, raw, size_t(length));
    challenge.bufIndex = 0;
    return true;
}

std::string ntlm_type3(const CONNECTION_T* connection, tSmbNtlmAuthChallenge& challenge) {
    tSmbNtlmAuthResponse response;
    memset(&response, 0, sizeof response);
    {
        std::lock_guard<std::mutex> guard(ntlm_lock);
        buildSmbNtlmAuthResponse(&challenge, &response, or_empty(connection->forward_user),
                                 or_empty(connection->forward_password));
    }
    std::string value = credentials_value("NTLM", &response, SmbLength(&response));
    memset(&response, 0, sizeof response);
    return value;
}

// The rest of an "NTLM <challenge>" value, or null when it is not one.
const char* ntlm_challenge_text(const HEADER* response) {
    if (!response || !response->proxy_authenticate) return nullptr;
    const char* value = response->proxy_authenticate;
    if (strncasecmp(value, "NTLM ", 5) != 0) return nullptr;
    value += 5;
    while (*value == ' ' || *value == '\t') value++;
    return value;
}

// The challenge answer. A silent upstream gets no retry and the client no
// page from here: the caller still holds the 407 to deliver.
bool ntlm_challenge_read(CONNECTION_T* connection) {
    char* text = header_get(connection, SIDE_SERVER, NTLM_CHALLENGE_TIMEOUT);
    if (!text) return false;
    HEADER* answer = http_header_parse_response(text);
    free(text);
    if (!answer) {
        // The 407 stays, so that the caller still has an answer to pass on.
        putlog(LOG_ERROR, "[IP:%s] failed to parse header received from upstream proxy server",
               connection_client_name(connection));
        return false;
    }
    http_header_free(connection->rheader);
    connection->rheader = answer;
    return true;
}

}  // namespace

RefusedConnection upstream_refused_connection(const CONNECTION_T* connection) {
    const HEADER* request = connection->header;
    RefusedConnection refused;
    refused.http_proxy = connection->forward_mode == FORWARD_HTTP;
    refused.open = connection->server && !connection->server->closed;
    refused.kept_alive = connection->server_keepalive != 0;
    refused.body_announced = request->chunked || ((request->hdr_flags & HDR_HAS_LENGTH) && request->content_length > 0);
    return refused;
}

ResendConnection upstream_resend_connection(const RefusedConnection& refused) {
    if (!refused.http_proxy) return ResendConnection::SAME;
    if (!refused.open || !refused.kept_alive || refused.body_announced) return ResendConnection::NEW;
    return ResendConnection::SAME;
}

int proxy_authenticate(CONNECTION_T* connection, ResendConnection where) {
    if (!connection || !connection->header || !connection->rheader) return 0;
    const char* value = connection->rheader->proxy_authenticate;
    if (!value) return 0;
    if (strncmp(value, "NTLM", 4) == 0) {
        putlog(LOG_ADVICE, "[IP:%s] got NTLM header", connection_client_name(connection));
        return send_ntlm_response(connection, where);
    }
    if (strncasecmp(value, "Basic", 5) == 0) return send_basic_response(connection, where);
    return 0;
}

int proxy_authenticate(CONNECTION_T* connection) {
    if (!connection || !connection->header || !connection->rheader) return 0;
    return proxy_authenticate(connection, upstream_resend_connection(upstream_refused_connection(connection)));
}

int send_basic_response(CONNECTION_T* connection, ResendConnection where) {
    if (!connection || !connection->header) return 0;
    std::string plain = std::string(or_empty(connection->forward_user)) + ":" + or_empty(connection->forward_password);
    std::string value = credentials_value("Basic", plain.data(), plain.size());
    std::fill(plain.begin(), plain.end(), '\0');
    if (value.empty()) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] upstream proxy credentials are too long to send",
               connection_client_name(connection));
        // The 407 goes to the client from the connection it came on.
        refusal_body_drop(connection, false);
        return 0;
    }
    if (!answer_connection_ready(connection, where)) return 0;
    refusal_body_drop(connection, where == ResendConnection::NEW);
    send_with(connection, value);
    return 1;
}

int send_ntlm_response(CONNECTION_T* connection, ResendConnection where) {
    if (!connection || !connection->header) return 0;
    std::string type1 = ntlm_type1(connection);
    // Without a type 1 message nothing goes again: the 407 stays on its connection.
    bool renewed = !type1.empty() && where == ResendConnection::NEW;
    if (renewed && !answer_connection_ready(connection, where)) return 0;
    refusal_body_drop(connection, renewed);
    NtlmRequestState state(connection);
    const char* challenge_text = nullptr;
    if (!type1.empty() && connection->server && !connection->server->closed) {
        send_with(connection, type1);
        if (ntlm_challenge_read(connection)) challenge_text = ntlm_challenge_text(connection->rheader);
    }
    tSmbNtlmAuthChallenge challenge;
    std::string type3;
    if (challenge_text) {
        refusal_body_drop(connection, false);
        if (ntlm_challenge_decode(challenge_text, challenge)) type3 = ntlm_type3(connection, challenge);
    }
    state.Restore();
    if (type3.empty()) {
        putlog(LOG_ADVICE, "error in NTLM forwarding");
        return 0;
    }
    send_with(connection, type3);
    // The upstream proxy now knows this TCP connection as our forward user:
    // no other client may be served over it.
    connection->pool_owner = connection->client_id;
    return 1;
}

int authenicate_basic_response(CONNECTION_T* connection) {
    if (!connection || !connection->header) return 0;
    HEADER* header = connection->header;
    std::string plain = std::string(or_empty(header->url_username)) + ":" + or_empty(header->url_password);
    std::string value = credentials_value("Basic", plain.data(), plain.size());
    std::fill(plain.begin(), plain.end(), '\0');
    if (value.empty()) return 0;
    header_text_set(&header->authorization, value.c_str());
    header_send(header, connection, SIDE_SERVER, SEND_ORIGIN);
    header_text_set(&header->authorization, nullptr);
    return 1;
}
