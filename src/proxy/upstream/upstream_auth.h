// Answers to authentication challenges from upstream: Basic and NTLM towards
// an upstream proxy's 407, and Basic with the URL's credentials towards an
// origin server's 401 for internal fetches.
#ifndef QUORVANEL_UPSTREAM_AUTH_H
#define QUORVANEL_UPSTREAM_AUTH_H

struct CONNECTION_T;

// Longest credentials value ("Basic ..." or "NTLM ...") we send.
constexpr unsigned UPSTREAM_CREDENTIALS_MAX = 4094;

// Answers the upstream proxy's 407 held in `rheader` with the scheme of its
// (last) Proxy-Authenticate value: 1 when the request went out again with
// credentials, 0 when nothing could be offered. NTLM replaces `rheader` with
// the challenge response; callers must read it afresh afterwards.
int proxy_authenticate(CONNECTION_T* connection);
// Drops the 407's body and sends the request again (to the proxy) with the
// forward credentials as Basic. 1, or 0 when they are too long to send.
int send_basic_response(CONNECTION_T* connection);
// The NTLM handshake on the connection to the upstream proxy: type 1 message,
// challenge, type 3 message with the real request. 1 on success, else 0. The
// authenticated connection stays private to this client.
int send_ntlm_response(CONNECTION_T* connection);
// Sends the request again to the origin with the URL's user and password as
// Basic credentials. 1, or 0 when they are too long to send.
int authenicate_basic_response(CONNECTION_T* connection);

#endif
