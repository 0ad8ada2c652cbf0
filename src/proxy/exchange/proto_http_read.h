// The exchange's part in reading a response body from the server: the
// reader on the server socket that feeds the cache object, counts the bytes
// and spends the download allowance, and the choice to go on storing when
// the client leaves.
#ifndef QUORVANEL_PROTO_HTTP_READ_H
#define QUORVANEL_PROTO_HTTP_READ_H

struct CONNECTION_T;

// Read callback of the server socket for response bodies: feeds the cache
// object, counts bytes_in, enforces the download allowance and the buffer
// deadline. 0 to go on, -1 to stop the read.
int protocol_http_read_callback(void* connection, unsigned len, const char* data);
// True when the response is going into a cache object that another reader
// also holds, so it may go on without its client.
bool protocol_http_cache_shared(CONNECTION_T* connection);
// Hands both to the connection's body transfers; once, at start-up.
void protocol_http_read_register();

#endif
