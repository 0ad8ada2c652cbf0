// TLS library set-up and the client side of TLS sessions: one shared client
// context, verified handshakes and record I/O that completes partial records.
#ifndef QUORVANEL_SSL_H
#define QUORVANEL_SSL_H
#include <chrono>
#include <openssl/types.h>

// Seconds a handshake, or a record that has begun to arrive or to leave, may
// take before the session is given up; keeps a stalled server from holding a
// worker forever.
constexpr int SSL_IO_TIMEOUT = 60;

// Initialises the TLS library once at start-up. The library serialises its own
// state, so no locking callbacks are installed.
void SSL_thread_setup();

// File of trusted certificate authorities for server verification; null or
// empty selects the system store (which also honours SSL_CERT_FILE and
// SSL_CERT_DIR). Sessions already running keep the authorities they started with.
void ssl_set_ca_file(const char* path);

// The shared client context, with a reference the caller gives back with
// SSL_CTX_free; null when it cannot be built (logged).
SSL_CTX* ssl_client_context();

// Runs a client handshake on the connected descriptor and verifies the
// server's chain and its name (or address) against host, waiting at most
// timeout seconds. Returns the session, or null after logging why.
SSL* ssl_client_start(SSL_CTX* context, int fd, const char* host, int timeout);

// Reads or writes through a session, waiting for the rest of a partial
// record. Result: bytes moved; 0 at the end of the session (read only); -1
// with errno set on failure (ETIMEDOUT at the deadline). Neither blocks in
// the descriptor past its deadline (for a read without one, SSL_IO_TIMEOUT
// from now), whatever mode the descriptor is in.
int ssl_read(SSL* session, int fd, char* buf, int len, std::chrono::steady_clock::time_point deadline);
int ssl_read(SSL* session, int fd, char* buf, int len);
int ssl_write(SSL* session, int fd, const char* data, int len, std::chrono::steady_clock::time_point deadline);
// One read that never waits: what the session can give from what has
// arrived. Result as a non-blocking recv's: bytes read; 0 when the peer has
// closed (its closing alert, or the stream ended without one); -1 with errno
// EAGAIN when no application data is there yet (nothing arrived, a record
// still partial, or records such as session tickets or a key update that
// carry none); -1 with errno set on any other failure.
int ssl_read_now(SSL* session, int fd, char* buf, int len);
// Decrypted bytes held by the session and not yet read.
int ssl_pending(SSL* session);

// Sends the closing alert (unless the peer is gone) without waiting for the
// peer's, and frees the session.
void ssl_session_end(SSL* session, int fd, bool peer_gone);

#endif
