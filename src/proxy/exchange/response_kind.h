// What a response header read from the server is to the exchange: an interim
// answer to drop, the final answer, or nothing a client could be given.
#ifndef QUORVANEL_RESPONSE_KIND_H
#define QUORVANEL_RESPONSE_KIND_H

enum class ResponseKind { INTERIM, FINAL, UNREADABLE };

// status and http_version as parsed (version 0: HTTP/0.9, no status line);
// interim_before: the interim answers this request already had.
//  - Every 1xx but 101 is interim, up to EXCHANGE_INTERIM_MAX of them.
//  - A 101 is a switch to a protocol nobody asked for: a request's Upgrade
//    never reaches the server (it is hop-by-hop), and the client would be
//    left on a connection speaking what we do not carry.
//  - After an interim answer only a status line can be the final one: what
//    does not begin with one is an interim answer's body or garbage, not an
//    HTTP/0.9 answer.
ResponseKind response_kind(int status, int http_version, int interim_before);

#endif
