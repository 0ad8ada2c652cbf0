// The client keep-alive decision over the parsed request alone: the request
// driver takes it before any response exists and the HTTP exchange again
// before it answers, so both must give the same answer.
#ifndef QUORVANEL_KEEPALIVE_H
#define QUORVANEL_KEEPALIVE_H

struct HEADER;

// Whether the client's connection may carry another request after this one:
// never for CONNECT or when Connection or Proxy-Connection says close; else
// an HTTP/1.1 request by default, and an older one only when it asked for
// keep-alive. What the server said concerns its own hop, not the client's.
bool keepalive_client_wanted(const HEADER& request);

#endif
