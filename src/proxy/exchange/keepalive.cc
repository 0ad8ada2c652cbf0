// HTTP/1.1 connections are persistent unless closed; HTTP/1.0 and older ones
// only when the client asks (RFC 9112, section 9.3).
#include "keepalive.h"
#include "header.h"

bool keepalive_client_wanted(const HEADER& request) {
    if (request.request_kind == HDR_CONNECT) return false;
    if (request.keepalive == 0 || request.proxy_keepalive == 0) return false;
    bool asked = request.keepalive == 1 || request.proxy_keepalive == 1;
    return asked || request.http_version == 2;
}
